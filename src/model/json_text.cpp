#include "model/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "model/time_text.h"
#include "util/base64.h"

namespace fendal::model {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void JsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<': case '>': case '&':
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

Error JsonTime(const Time& t, std::string* out) {
  std::string s = FormatRFC3339Nano(t);
  if (s.empty()) return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  out->push_back('"');
  out->append(s);
  out->push_back('"');
  return {};
}

Error JsonFloat(double v, int bits, std::string* out) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The bounds are compared at the value's own width: the float nearest 1e-6
  // lies below the double 1e-6 but is not below the float 1e-6.
  bool sci;
  if (bits == 32) {
    const float a = std::fabs(static_cast<float>(v));
    sci = a != 0 && (a < 1e-6f || a >= 1e21f);
  } else {
    const double a = std::fabs(v);
    sci = a != 0 && (a < 1e-6 || a >= 1e21);
  }
  // The shortest digits that read back to the value, and its exponent; the
  // plain form pads them with zeros rather than printing the exact binary
  // value (1.2345678901234567e19 is 12345678901234567000).
  char buf[64];
  const std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                            std::chars_format::scientific)
                                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);  // [-]d[.ddd]e(+|-)dd
  if (text.front() == '-') {
    out->push_back('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exp = 0;
  const char* exp_at = text.data() + e + 1;
  std::from_chars(exp_at + (*exp_at == '+'), text.data() + text.size(), exp);
  if (sci) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    // At least two exponent digits, but a negative one loses its leading zero
    // (1e+21, 1e-7), as encoding/json writes them.
    char exp_text[8];
    std::snprintf(exp_text, sizeof exp_text, exp < 0 ? "e-%d" : "e+%02d", std::abs(exp));
    out->append(exp_text);
  } else if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out->append(digits);
    out->append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out->append(digits, 0, exp + 1);
    out->push_back('.');
    out->append(digits, exp + 1);
  }
  return {};
}

void JsonBase64(const Bytes& b, std::string* out) {
  out->push_back('"');
  out->append(util::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  out->push_back('"');
}

}  // namespace fendal::model
