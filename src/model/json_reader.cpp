/*
 * Turns JSON text into a sequence of handler calls, or into a refusal message in nlohmann's
 * wording. ReadJson asks the Lexer for one token at a time, decides whether that token may stand
 * where it is, and calls the handler, while OpenContainers remembers which arrays and objects are
 * still open. The Lexer checks strings and numbers in full and counts a string's decoded size
 * without decoding it; DecodeJsonString relies on both results and checks nothing again. A message
 * is built from what the Lexer holds about its last token, so it must be made before another token
 * is read.
 */
#include "model/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace fendal::model {
namespace {

// kEnd stands for a NUL byte as well as for the real end of the text. kError means that the
// lexer's error_ holds the reason.
enum class Tok { kEnd, kOpenObject, kCloseObject, kOpenArray, kCloseArray, kColon, kComma, kTrue, kFalse, kNull,
                 kString, kNumber, kError };

// What the parser expected where it stopped: the context and expected token
// its message names.
enum class Place { kValue, kKey, kColon, kInArray, kInObject, kAfterValue };

// kError leaves the switch for the fallback text; Refusal prints the lexer's own error for that
// token instead of asking for a name.
const char* TokName(Tok t) {
  switch (t) {
    case Tok::kTrue: return "true literal";
    case Tok::kFalse: return "false literal";
    case Tok::kNull: return "null literal";
    case Tok::kString: return "string literal";
    case Tok::kNumber: return "number literal";
    case Tok::kOpenArray: return "'['";
    case Tok::kOpenObject: return "'{'";
    case Tok::kCloseArray: return "']'";
    case Tok::kCloseObject: return "'}'";
    case Tok::kColon: return "':'";
    case Tok::kComma: return "','";
    case Tok::kEnd: return "end of input";
    case Tok::kError: break;
  }
  return "<parse error>";
}

// nlohmann's names of the control characters in its messages.
constexpr const char* kControls[32] = {
    "U+0000 (NUL) must be escaped to \\u0000", "U+0001 (SOH) must be escaped to \\u0001",
    "U+0002 (STX) must be escaped to \\u0002", "U+0003 (ETX) must be escaped to \\u0003",
    "U+0004 (EOT) must be escaped to \\u0004", "U+0005 (ENQ) must be escaped to \\u0005",
    "U+0006 (ACK) must be escaped to \\u0006", "U+0007 (BEL) must be escaped to \\u0007",
    "U+0008 (BS) must be escaped to \\u0008 or \\b", "U+0009 (HT) must be escaped to \\u0009 or \\t",
    "U+000A (LF) must be escaped to \\u000A or \\n", "U+000B (VT) must be escaped to \\u000B",
    "U+000C (FF) must be escaped to \\u000C or \\f", "U+000D (CR) must be escaped to \\u000D or \\r",
    "U+000E (SO) must be escaped to \\u000E", "U+000F (SI) must be escaped to \\u000F",
    "U+0010 (DLE) must be escaped to \\u0010", "U+0011 (DC1) must be escaped to \\u0011",
    "U+0012 (DC2) must be escaped to \\u0012", "U+0013 (DC3) must be escaped to \\u0013",
    "U+0014 (DC4) must be escaped to \\u0014", "U+0015 (NAK) must be escaped to \\u0015",
    "U+0016 (SYN) must be escaped to \\u0016", "U+0017 (ETB) must be escaped to \\u0017",
    "U+0018 (CAN) must be escaped to \\u0018", "U+0019 (EM) must be escaped to \\u0019",
    "U+001A (SUB) must be escaped to \\u001A", "U+001B (ESC) must be escaped to \\u001B",
    "U+001C (FS) must be escaped to \\u001C", "U+001D (GS) must be escaped to \\u001D",
    "U+001E (RS) must be escaped to \\u001E", "U+001F (US) must be escaped to \\u001F",
};

// Fail keeps only the pointer it is given, so a message must outlive the call, as these literals
// do.
constexpr const char* kHexDigits = "invalid string: '\\u' must be followed by 4 hex digits";
constexpr const char* kLowMissing = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr const char* kHighMissing = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
constexpr const char* kBadUtf8 = "invalid string: ill-formed UTF-8 byte";
constexpr const char* kBadEscape = "invalid string: forbidden character after backslash";
constexpr const char* kLiteral = "invalid literal";

bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The -1 is what Hex4 tests to refuse a digit. DecodeJsonString ignores it, since its digits have
// passed that test.
int Hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Must agree with AppendUtf8 on every boundary: this one counts the bytes for decoded_size, that
// one writes them into a buffer of that size.
size_t Utf8Size(int cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Where decoded bytes go: a buffer of the decoded size.
struct BufferOut {
  // The next byte to write. It moves forward with each write and nothing here knows the buffer's
  // end, so the counted size has to be exact.
  char* at;
  void push_back(char c) { *at++ = c; }
  void append(const char* p, size_t n) {
    if (n == 0) return;  // an empty view may have no data at all
    std::memcpy(at, p, n);
    at += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
};

// Puts the top bits into the lead byte and six bits into each byte after it. U+20AC takes the
// three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC.
void AppendUtf8(int cp, BufferOut* out) {
  const auto u = static_cast<unsigned>(cp);
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (u >> 12)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (u >> 18)));
    out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// Whether a number that from_chars found out of range lies beyond the
// double range (nlohmann refuses it) rather than below it (nlohmann reads a
// zero): its first significant digit stands at a power of ten of 0 or more.
bool Overflows(std::string_view token) {
  // Expects a token that Number accepted: not empty, with a digit after any exponent mark and
  // sign, so the indexing below stays inside it.
  size_t i = token[0] == '-' ? 1 : 0;
  int64_t power = -1;  // of the digit at i, once a significant digit is seen
  bool significant = false;
  int64_t place = 0;   // the power of ten of the current digit, relative to the point
  size_t int_digits = 0;
  // The count of integer digits gives the first digit's power: 3 digits start at 10^2. Each digit
  // passed lowers it by one, on through the fraction, as the point itself is skipped. In
  // 0.0001e400 the 1 stands at -4, and -4 + 400 is not below 0, so the number overflows; 1e-400
  // gives -400 and does not.
  for (size_t j = i; j < token.size() && Digit(static_cast<unsigned char>(token[j])); ++j) ++int_digits;
  place = static_cast<int64_t>(int_digits) - 1;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '.') continue;
    if (c == 'e' || c == 'E') break;
    if (!significant && c != '0') {
      significant = true;
      power = place;
    }
    --place;
  }
  int64_t exponent = 0;
  if (i < token.size()) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '-' || token[i] == '+') ++i;
    // The cap keeps an exponent of any length from overflowing the int64_t, while staying far
    // beyond the double range.
    for (; i < token.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // Without a significant digit the number is a zero, whatever its exponent says.
  return significant && power + exponent >= 0;
}

// The value of a number token; false for one beyond the double range.
bool NumberValue(std::string_view token, double* out) {
  // Range is the one error left to test for, since the lexer has already checked the token's form.
  // In that case from_chars leaves *out alone, so the zero below has to be stored by hand, with
  // the token's sign.
  if (std::from_chars(token.data(), token.data() + token.size(), *out).ec != std::errc::result_out_of_range)
    return true;
  if (Overflows(token)) return false;
  *out = token[0] == '-' ? -0.0 : 0.0;
  return true;
}

// Reads tokens, and keeps what nlohmann's lexer would know at each: how far
// it has read (a byte it read past and put back is not counted, the end of
// the text read once is) and where its record of the current token begins,
// which is the start of the last string or number (or of the text).
class Lexer {
 public:
  explicit Lexer(std::string_view text)
      : text_(text), t_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

  // Skips white space, then picks the token by its first byte alone. Every path ends in Read or
  // Fail, which move pos_ to just after the last byte looked at and so fix both the next start and
  // the position a message reports.
  Tok Next() {
    size_t p = pos_;
    if (p == 0 && !started_) {
      started_ = true;
      // A byte order mark is passed over; a byte that starts one must end one.
      if (size_ > 0 && t_[0] == 0xEF) {
        constexpr const char* kBom = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
        if (size_ < 2) return Fail(1, true, kBom);
        if (t_[1] != 0xBB) return Fail(2, false, kBom);
        if (size_ < 3) return Fail(2, true, kBom);
        if (t_[2] != 0xBF) return Fail(3, false, kBom);
        p = 3;
      }
    }
    while (p < size_ && (t_[p] == ' ' || t_[p] == '\t' || t_[p] == '\n' || t_[p] == '\r')) ++p;
    // Set for every token, while record_ moves only for strings and numbers. In {"a":1 x the
    // failing token starts at x, but the message quotes "1 x", from the last number on.
    start_ = p;
    if (p == size_) return Read(Tok::kEnd, p, true);
    switch (t_[p]) {
      // Reported as the end but counted as a byte read, unlike the true end above, which sets
      // past_end_ instead.
      case '\0': return Read(Tok::kEnd, p + 1);
      case '{': return Read(Tok::kOpenObject, p + 1);
      case '}': return Read(Tok::kCloseObject, p + 1);
      case '[': return Read(Tok::kOpenArray, p + 1);
      case ']': return Read(Tok::kCloseArray, p + 1);
      case ':': return Read(Tok::kColon, p + 1);
      case ',': return Read(Tok::kComma, p + 1);
      case 't': return Literal(p, "true", Tok::kTrue);
      case 'f': return Literal(p, "false", Tok::kFalse);
      case 'n': return Literal(p, "null", Tok::kNull);
      case '"': return String(p);
      default:
        if (t_[p] == '-' || Digit(t_[p])) return Number(p);
        return Fail(p + 1, false, kLiteral);
    }
  }

  const JsonString& string() const { return string_; }
  // The last token as written. It depends on start_ and pos_, so it has to be taken before the
  // following Next.
  std::string_view token() const { return text_.substr(start_, pos_ - start_); }

  // nlohmann's account of the parser stopping at the last token.
  std::string Refusal(Tok last, Place place) const {
    std::string out = "[json.exception.parse_error.101] parse error at line " + std::to_string(Line()) +
                      ", column " + std::to_string(Column()) + ": syntax error while parsing ";
    static constexpr const char* kContexts[] = {"value", "object key", "object separator", "array", "object", "value"};
    static constexpr const char* kExpected[] = {"'[', '{', or a literal", "string literal", "':'", "']'", "'}'",
                                                "end of input"};
    out += kContexts[static_cast<int>(place)];
    out += " - ";
    if (last == Tok::kError) {
      out += error_;
      out += "; last read: '";
      Quote(text_.substr(record_, pos_ - record_), &out);
      out += '\'';
    } else {
      out += "unexpected ";
      out += TokName(last);
    }
    // A value expected but not even lexed names nothing expected.
    if (place != Place::kValue || last != Tok::kError) {
      out += "; expected ";
      out += kExpected[static_cast<int>(place)];
    }
    return out;
  }
  std::string Overflow() const {
    std::string out = "[json.exception.out_of_range.406] number overflow parsing '";
    Quote(token(), &out);
    return out + "'";
  }

 private:
  // Clears put_back_feed_ for each token, so a line feed noted after one number does not affect
  // the column of a later token.
  Tok Read(Tok tok, size_t end, bool at_end = false) {
    pos_ = end;
    past_end_ = at_end;
    put_back_feed_ = false;
    return tok;
  }
  Tok Fail(size_t end, bool at_end, const char* error) {
    error_ = error;
    return Read(Tok::kError, end, at_end);
  }

  // Starts at the second letter because Next matched the first. What follows the word is not
  // looked at: in truex the x fails as a token of its own.
  Tok Literal(size_t p, std::string_view word, Tok tok) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (p + i == size_) return Fail(size_, true, kLiteral);
      if (t_[p + i] != static_cast<unsigned char>(word[i])) return Fail(p + i + 1, false, kLiteral);
    }
    return Read(tok, p + word.size());
  }

  // The four hex digits at q, into *cp; else the failure, as nlohmann reads
  // them one by one.
  bool Hex4(size_t q, int* cp, Tok* failed) {
    int v = 0;
    for (size_t i = q; i < q + 4; ++i) {
      // The comma operator stores the failure first and then returns false; Utf8 and need_digit
      // use the same form.
      if (i == size_) return *failed = Fail(size_, true, kHexDigits), false;
      const int h = Hex(t_[i]);
      if (h < 0) return *failed = Fail(i + 1, false, kHexDigits), false;
      // Each digit shifts the value by four bits: 20AC goes through 2, 32 and 522 to 8364, which
      // is 0x20AC.
      v = v * 16 + h;
    }
    *cp = v;
    return true;
  }

  // The length of the well-formed UTF-8 sequence at q (RFC 3629, as nlohmann
  // checks it), or 0 with the failure.
  size_t Utf8(size_t q, Tok* failed) {
    struct Range {
      unsigned char lo, hi;
    };
    // Checks the bytes after the lead against one range each and returns the full length, lead
    // included. The failure position covers the offending byte.
    auto follows = [&](std::initializer_list<Range> ranges) -> size_t {
      size_t n = 1;
      for (const Range& r : ranges) {
        if (q + n == size_) return *failed = Fail(size_, true, kBadUtf8), 0;
        if (t_[q + n] < r.lo || t_[q + n] > r.hi) return *failed = Fail(q + n + 1, false, kBadUtf8), 0;
        ++n;
      }
      return n;
    };
    const unsigned char c = t_[q];
    if (c >= 0xC2 && c <= 0xDF) return follows({{0x80, 0xBF}});
    // The narrowed second bytes shut out forms that are well shaped but not allowed: E0 9F BF and
    // F0 8F BF BF are overlong, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would lie
    // above U+10FFFF. Lead bytes C0, C1, F5 and up, and stray continuation bytes, match no line
    // and fail below.
    if (c == 0xE0) return follows({{0xA0, 0xBF}, {0x80, 0xBF}});
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return follows({{0x80, 0xBF}, {0x80, 0xBF}});
    if (c == 0xED) return follows({{0x80, 0x9F}, {0x80, 0xBF}});
    if (c == 0xF0) return follows({{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
    if (c >= 0xF1 && c <= 0xF3) return follows({{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
    if (c == 0xF4) return follows({{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}});
    *failed = Fail(q + 1, false, kBadUtf8);
    return 0;
  }

  Tok String(size_t p) {
    record_ = p;
    size_t q = p + 1, decoded = 0;
    bool escaped = false;
    Tok failed = Tok::kError;
    while (true) {
      if (q == size_) return Fail(size_, true, "invalid string: missing closing quote");
      const unsigned char c = t_[q];
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (q + 1 == size_) return Fail(size_, true, kBadEscape);
        switch (t_[q + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++decoded;
            q += 2;
            continue;
          // Leaves only the switch, for the code point handling below; the continue above goes on
          // with the outer loop.
          case 'u': break;
          default: return Fail(q + 2, false, kBadEscape);
        }
        int cp = 0;
        if (!Hex4(q + 2, &cp, &failed)) return failed;
        q += 6;
        // A low half is acceptable only straight after a high one, and that case is consumed
        // together with its high half below, so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail(q, false, kHighMissing);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (q == size_) return Fail(size_, true, kLowMissing);
          if (t_[q] != '\\') return Fail(q + 1, false, kLowMissing);
          if (q + 1 == size_) return Fail(size_, true, kLowMissing);
          if (t_[q + 1] != 'u') return Fail(q + 2, false, kLowMissing);
          int low = 0;
          if (!Hex4(q + 2, &low, &failed)) return failed;
          if (low < 0xDC00 || low > 0xDFFF) return Fail(q + 6, false, kLowMissing);
          q += 6;
          // A surrogate pair is one code point above U+FFFF, hence four bytes, and not three for
          // each half.
          decoded += 4;
        } else {
          decoded += Utf8Size(cp);
        }
        continue;
      }
      if (c < 0x20) {
        // This message is put together at run time, so a member has to own it while error_ points
        // into it.
        error_text_ = std::string("invalid string: control character ") + kControls[c];
        return Fail(q + 1, false, error_text_.c_str());
      }
      if (c < 0x80) {
        ++decoded;
        ++q;
        continue;
      }
      const size_t n = Utf8(q, &failed);
      if (n == 0) return failed;
      decoded += n;
      q += n;
    }
    // Here q is at the closing quote, so raw leaves out both quotes. The view points into the
    // text, and the next string token replaces string_.
    string_ = JsonString{text_.substr(p + 1, q - p - 1), decoded, escaped};
    return Read(Tok::kString, q + 1);
  }

  // Takes the longest run that fits the JSON number grammar and leaves the value to NumberValue.
  // The first byte is known to be a minus or a digit.
  Tok Number(size_t p) {
    record_ = p;
    size_t q = p;
    auto digits = [&] {
      while (q < size_ && Digit(t_[q])) ++q;
    };
    // The digit that must come next.
    auto need_digit = [&](const char* error) {
      if (q == size_) return Fail(size_, true, error), false;
      if (!Digit(t_[q])) return Fail(q + 1, false, error), false;
      return true;
    };
    if (t_[q] == '-') {
      ++q;
      if (!need_digit("invalid number; expected digit after '-'")) return Tok::kError;
    }
    // A leading zero stands alone, so 01 becomes two number tokens and the parser refuses the
    // second.
    if (t_[q] == '0') ++q;
    else digits();
    if (q < size_ && t_[q] == '.') {
      ++q;
      if (!need_digit("invalid number; expected digit after '.'")) return Tok::kError;
      digits();
    }
    if (q < size_ && (t_[q] == 'e' || t_[q] == 'E')) {
      ++q;
      const bool sign = q < size_ && (t_[q] == '+' || t_[q] == '-');
      if (sign) ++q;
      if (!need_digit(sign ? "invalid number; expected digit after exponent sign"
                           : "invalid number; expected '+', '-', or digit after exponent"))
        return Tok::kError;
      digits();
    }
    // The byte after the number is read and put back; a line feed put back
    // leaves nlohmann at column 0 of the line before.
    Read(Tok::kNumber, q);
    // Has to follow Read, which clears the flag.
    put_back_feed_ = q < size_ && t_[q] == '\n';
    return Tok::kNumber;
  }

  // Counts from the start of the text, a cost paid only when a refusal is worded.
  size_t Line() const {
    size_t feeds = 0;
    for (size_t i = 0; i < pos_; ++i) feeds += t_[i] == '\n';
    return feeds + 1;
  }
  size_t Column() const {
    if (put_back_feed_) return 0;
    size_t from = pos_;
    while (from > 0 && t_[from - 1] != '\n') --from;
    return pos_ - from + (past_end_ ? 1 : 0);
  }
  // The text read, control characters as nlohmann quotes them. Past
  // kQuoteMost bytes only the last ones are quoted (after "..."), so that a
  // message stays short whatever the text.
  static void Quote(std::string_view raw, std::string* out) {
    constexpr size_t kQuoteMost = 4096;
    // The limit applies to raw bytes, before control characters grow to eight characters each.
    // Dropping leading continuation bytes keeps the quote from starting in the middle of a UTF-8
    // sequence.
    if (raw.size() > kQuoteMost) {
      raw.remove_prefix(raw.size() - kQuoteMost);
      while (!raw.empty() && (static_cast<unsigned char>(raw[0]) & 0xC0) == 0x80) raw.remove_prefix(1);
      out->append("...");
    }
    for (char c : raw) {
      if (static_cast<unsigned char>(c) > 0x1F) {
        out->push_back(c);
        continue;
      }
      // Eight characters, such as <U+000A>, and the terminating NUL.
      char code[9];
      std::snprintf(code, sizeof code, "<U+%.4X>", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out->append(code);
    }
  }

  std::string_view text_;
  // The same bytes as text_, read as unsigned so that comparisons with values above 0x7F work
  // where char is signed.
  const unsigned char* t_;
  size_t size_;
  bool started_ = false;
  size_t pos_ = 0;             // what nlohmann has read
  bool past_end_ = false;      // it read the end of the text
  bool put_back_feed_ = false;
  size_t start_ = 0;           // of the last token
  size_t record_ = 0;          // start of nlohmann's record of the token
  JsonString string_;
  const char* error_ = "";
  std::string error_text_;
};

}  // namespace

// Takes only a JsonString that the Lexer produced: escapes are known to be complete and surrogates
// paired, so the reads ahead need no bounds checks, and the bytes written add up to decoded_size.
void DecodeJsonString(const JsonString& s, char* to) {
  BufferOut buffer{to};
  BufferOut* out = &buffer;
  if (!s.escaped) {
    out->append(s.raw);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.raw.data());
  const auto* end = p + s.raw.size();
  auto hex4 = [](const unsigned char* h) { return (Hex(h[0]) << 12) | (Hex(h[1]) << 8) | (Hex(h[2]) << 4) | Hex(h[3]); };
  while (p < end) {
    if (*p != '\\') {
      const unsigned char* run = p;
      while (p < end && *p != '\\') ++p;
      out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      continue;
    }
    // A backslash is never the last byte of raw, because the lexer consumed it together with the
    // byte after it.
    const unsigned char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        int cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
          p += 6;
        }
        AppendUtf8(cp, out);
        break;
      }
      default: out->push_back(static_cast<char>(e)); break;  // " \ /
    }
  }
}

namespace {

// The containers a reading is inside, innermost last: true for an array.
// The first 64 levels take no allocation (a record's fields rarely nest).
class OpenContainers {
 public:
  bool empty() const { return depth_ == 0; }
  // Needs at least one open container, as does pop_back; ReadJson tests empty() first.
  bool back() const { return depth_ <= kInline ? (bits_ >> (depth_ - 1)) & 1 : deeper_.back(); }
  void push_back(bool array) {
    // Clears the bit before setting it, because pop_back leaves the old one behind: an object
    // opened where an array was closed would otherwise read as an array.
    if (depth_ < kInline) bits_ = (bits_ & ~(uint64_t{1} << depth_)) | (uint64_t{array} << depth_);
    else deeper_.push_back(array);
    ++depth_;
  }
  void pop_back() {
    --depth_;
    // Tested after the decrement: a depth still at 64 or more means that the level just closed was
    // kept in deeper_.
    if (depth_ >= kInline) deeper_.pop_back();
  }

 private:
  static constexpr size_t kInline = 64;
  uint64_t bits_ = 0;
  size_t depth_ = 0;
  std::vector<bool> deeper_;
};

}  // namespace

// Works in a loop with its own stack of containers, so deep nesting uses no call stack; limiting
// the depth is up to the handler. For {"a":[1,true]} the handler gets OpenObject, Key, OpenArray,
// Number, Bool, Close, Close. A refusal can come after many such calls, so what the handler has
// gathered by then is incomplete.
JsonStop ReadJson(std::string_view text, JsonHandler& handler) {
  Lexer lex(text);
  auto refused = [&](Tok t, Place place) { return JsonStop{JsonStop::Why::kRefused, lex.Refusal(t, place)}; };
  const JsonStop too_deep{JsonStop::Why::kHandler, {}};
  OpenContainers open;
  Tok t = lex.Next();
  while (true) {
    // `t` starts a value.
    switch (t) {
      case Tok::kOpenObject:
        if (!handler.OpenObject()) return too_deep;
        t = lex.Next();
        // An empty container is closed at once and never pushed, so it goes on like a finished
        // scalar value.
        if (t == Tok::kCloseObject) {
          handler.Close();
          break;
        }
        if (t != Tok::kString) return refused(t, Place::kKey);
        handler.Key(lex.string());
        if (t = lex.Next(); t != Tok::kColon) return refused(t, Place::kColon);
        open.push_back(false);
        t = lex.Next();
        continue;
      case Tok::kOpenArray:
        if (!handler.OpenArray()) return too_deep;
        t = lex.Next();
        if (t == Tok::kCloseArray) {
          handler.Close();
          break;
        }
        // The token in t is already the first element, so the loop goes on without reading
        // another.
        open.push_back(true);
        continue;
      case Tok::kNumber: {
        double v = 0;
        if (!NumberValue(lex.token(), &v)) return JsonStop{JsonStop::Why::kRefused, lex.Overflow()};
        handler.Number(v, lex.token());
        break;
      }
      case Tok::kString: handler.String(lex.string()); break;
      case Tok::kTrue: handler.Bool(true); break;
      case Tok::kFalse: handler.Bool(false); break;
      case Tok::kNull: handler.Null(); break;
      // Catches closers, commas, colons, the end and errors where a value is due, among them the
      // ']' of [1,] and an empty text.
      default: return refused(t, Place::kValue);
    }
    // After a value: what follows it in the containers it closes.
    while (true) {
      if (open.empty()) {
        t = lex.Next();
        return t == Tok::kEnd ? JsonStop{} : refused(t, Place::kAfterValue);
      }
      t = lex.Next();
      if (open.back()) {
        if (t == Tok::kComma) break;
        if (t != Tok::kCloseArray) return refused(t, Place::kInArray);
      } else {
        if (t == Tok::kComma) {
          // After a comma only a key will do, so {"a":1,} is refused here at the closing brace.
          if (t = lex.Next(); t != Tok::kString) return refused(t, Place::kKey);
          handler.Key(lex.string());
          if (t = lex.Next(); t != Tok::kColon) return refused(t, Place::kColon);
          break;
        }
        if (t != Tok::kCloseObject) return refused(t, Place::kInObject);
      }
      handler.Close();
      open.pop_back();
    }
    // Reached only by way of a comma, and in an object its key and colon too, so the token read
    // here has to start a value.
    t = lex.Next();
  }
}

}  // namespace fendal::model
