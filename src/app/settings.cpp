/*
 * Turns command-line arguments and environment variables into typed settings, driven by the one
 * table that Flags() holds. Parse checks flag values strictly and keeps them in given_ as
 * canonical text; environment text is not checked then but looked up and converted leniently at
 * each read. Every getter goes through Resolve, which picks the source and says whether the text
 * came from the environment, so the getter knows which conversion applies. Usage and Render walk
 * the same table, and the logging functions at the end read only through the getters.
 */
#include "app/settings.h"

#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace fendal::app {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoresOK(std::string_view s) {
  // The state is the kind of the last character: '^' for none yet, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "0x_1f" and "1_000" pass, while "_1", "1__0"
  // and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer in the literal syntax: decimal, 0x/0o/0b prefixes or a
// bare leading 0 for octal, underscores between digits; fails when malformed or
// above `max`.
enum class ParseFail { Syntax, Range };
// `value` counts only when `fail` is empty. After a Range failure `low16` is still complete, but
// after a Syntax failure it may cover just the digits read so far.
struct Parsed {
  uint64_t value = 0;
  std::optional<ParseFail> fail;
  uint16_t low16 = 0;  // the value modulo 65536, also when it passed `max`
};

Parsed ParseUnsignedLiteral(std::string_view s, uint64_t max) {
  Parsed out;
  if (s.empty()) {
    out.fail = ParseFail::Syntax;
    return out;
  }
  std::string_view digits = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls through to
    // octal, where 'x' is refused as a digit; "0" alone leaves no digits and yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'x') base = 16, digits = s.substr(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'o') base = 8, digits = s.substr(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'b') base = 2, digits = s.substr(2);
    else base = 8, digits = s.substr(1);
  }
  bool underscores = false;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      out.fail = ParseFail::Syntax;
      return out;
    }
    // Letters map to 10 and up whatever the base, so this one test refuses both "08" (8 in octal)
    // and "12a" (10 in decimal).
    if (d >= base) {
      out.fail = ParseFail::Syntax;
      return out;
    }
    // Reducing at each digit gives the same remainder as reducing the whole number, so this stays
    // right after `v` has overflowed: "70000" ends as 70000 - 65536 = 4464.
    out.low16 = static_cast<uint16_t>(out.low16 * base + d);
    // The scan goes on after an overflow, so that a malformed character further along is still
    // reported as Syntax and `low16` takes in the remaining digits.
    if (overflow) continue;
    // The test is rearranged so that it cannot overflow itself: v * base + d fits exactly when v
    // is at most (max - d) / base, rounded down.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(s)) {
    out.fail = ParseFail::Syntax;
    return out;
  }
  if (overflow || v > max) {
    out.fail = ParseFail::Range;
    return out;
  }
  out.value = v;
  return out;
}

// "3002.00" -> "3002": a trailing "." followed only by zeros is dropped.
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the end and gives up at the first character that is neither '0' nor '.'. "3001.50"
  // and "100" come back whole, and so does "3001." because no zero follows the point.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; i--) {
    char c = s[i - 1];
    if (c == '.') {
      if (found_zero) return s.substr(0, i - 1);
      return s;
    }
    if (c != '0') return s;
    found_zero = true;
  }
  return s;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Bool has no type name because its flag can stand without a value; Usage then leaves the word
// out.
std::string TypeName(FlagType type) {
  switch (type) {
    case FlagType::Bool: return "";
    case FlagType::String: return "string";
    case FlagType::Uint16: return "uint16";
  }
  return "";
}

// The flag of that name; null when there is none.
const FlagSpec* FindFlag(std::string_view name) {
  for (const FlagSpec& f : Flags())
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

const std::vector<FlagSpec>& Flags() {
  // Built on first use and never changed afterwards, so the pointers and references that FindFlag
  // and Spec hand out stay valid. The order matters: Usage inserts the help row by position and
  // Render prints in this order.
  static const std::vector<FlagSpec> flags = {
      {std::string(kDebug), FlagType::Bool, "false", "debug logging"},
      {std::string(kEnableRedisModelCaching), FlagType::Bool, "false", "enable Redis-based model caching"},
      {std::string(kMetricsStoreURL), FlagType::String, "",
       "metrics store URL; supported schemes: [victoriametrics://, influx://]"},
      {std::string(kPort), FlagType::Uint16, "3001", "http endpoint listener port"},
      {std::string(kSystemd), FlagType::Bool, "false", "are we running under systemd?"},
      {std::string(kTrace), FlagType::Bool, "false", "trace logging"},
  };
  return flags;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The text is copied at once, since the buffer behind getenv may change when the environment
    // does.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string EnvVarName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '-') out += '_';
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else out += c;
  }
  return out;
}

Result<bool> ParseBoolFlag(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Error::New("parsing " + Quoted(text) + ": invalid syntax");
}

bool EnvToBool(std::string_view text) {
  auto r = ParseBoolFlag(text);
  return r.ok() && *r;
}

// Signs are refused, but base prefixes work: "0xbb9" gives 3001. "65536" is out of range here,
// whereas EnvToUint16 would wrap it to 0.
Result<uint16_t> ParseUint16Flag(std::string_view text) {
  Parsed p = ParseUnsignedLiteral(text, std::numeric_limits<uint16_t>::max());
  if (p.fail == ParseFail::Syntax) return Error::New("parsing " + Quoted(text) + ": invalid syntax");
  if (p.fail == ParseFail::Range) return Error::New("parsing " + Quoted(text) + ": value out of range");
  return static_cast<uint16_t>(p.value);
}

uint16_t EnvToUint16(std::string_view text) {
  // Examples: "3002.00" reads as 3002, "+80" as 80, "010" as octal 8, and "-5", "abc" or an empty
  // text as 0.
  std::string_view s = TrimZeroDecimal(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Every value above 65535 is taken modulo 65536, however large.
  Parsed p = ParseUnsignedLiteral(s, std::numeric_limits<uint16_t>::max());
  if (p.fail == ParseFail::Syntax || negative) return 0;
  return p.low16;
}

std::string WithoutUserInfo(std::string_view url) {
  size_t start = 0;
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) start = scheme_end + 3;
  else if (url.substr(0, 2) == "//") start = 2;
  size_t auth_end = url.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  size_t at = url.substr(start, auth_end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

std::string Usage() {
  std::ostringstream out;
  out << "Usage:\n  " << kCommandName << " [flags]\n\nFlags:\n";
  struct Row {
    std::string left, right;
  };
  std::vector<Row> rows;
  for (const FlagSpec& f : Flags()) {
    std::string left = "      --" + f.name;
    std::string type = TypeName(f.type);
    if (!type.empty()) left += " " + type;
    std::string right = f.usage;
    // Bool defaults and an empty string default are not shown; the port gets " (default 3001)".
    if (f.type == FlagType::Uint16 || (f.type == FlagType::String && !f.default_value.empty()))
      right += " (default " + (f.type == FlagType::String ? Quoted(f.default_value) : f.default_value) + ")";
    rows.push_back({left, right});
  }
  // The help flag sorts among the others, after "enable-redis-model-caching".
  rows.insert(rows.begin() + 2, Row{"  -h, --help", std::string("help for ") + std::string(kCommandName)});
  // The widest left column plus three spaces sets where the descriptions start, so the help row
  // must be in place before this is measured.
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  for (const Row& r : rows) out << r.left << std::string(width - r.left.size() + 3, ' ') << r.right << "\n";
  return out.str();
}

const FlagSpec& Settings::Spec(std::string_view key) {
  if (const FlagSpec* f = FindFlag(key)) return *f;
  // An unknown key is a mistake in the calling code, not in user input, hence an exception instead
  // of an Error.
  throw std::logic_error("unknown settings key " + std::string(key));
}

Result<Settings> Settings::Parse(const std::vector<std::string>& args, EnvLookup env) {
  auto parsed = ParseArgs(args, std::move(env));
  if (parsed.ok()) return parsed;
  // The message repeats arguments, and a mistyped flag may carry the metrics
  // store's URL: every value it repeats loses its URL credentials.
  std::string text = parsed.error().Text();
  for (const std::string& a : args) {
    std::string_view value = a;
    if (size_t eq = value.find('='); eq != std::string_view::npos) value.remove_prefix(eq + 1);
    std::string shown = WithoutUserInfo(value);
    if (value.empty() || shown == value) continue;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + shown.size()))
      text.replace(at, value.size(), shown);
  }
  return Error::New(text);
}

Result<Settings> Settings::ParseArgs(const std::vector<std::string>& args, EnvLookup env) {
  Settings s;
  s.env_ = std::move(env);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      for (size_t j = i + 1; j < args.size(); j++) s.positional_.push_back(args[j]);
      break;
    }
    // A lone "-" is positional, and flags may still follow positional arguments until "--" ends
    // them.
    if (a.size() < 2 || a[0] != '-') {
      s.positional_.push_back(a);
      continue;
    }
    if (a[1] != '-') {
      // One-letter forms: only the help flag has one.
      std::string_view shorts = std::string_view(a).substr(1);
      for (size_t k = 0; k < shorts.size(); k++) {
        if (shorts[k] == 'h') {
          s.help_ = true;
          continue;
        }
        // Letters may repeat, as in "-hh", but "-h=true" fails at '=': the short form takes no
        // value.
        return Error::New(std::string("unknown shorthand flag: '") + shorts[k] + "' in " + a);
      }
      continue;
    }
    std::string_view body = std::string_view(a).substr(2);
    std::string name;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = std::string(body.substr(eq + 1));
    } else {
      name = std::string(body);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + a);
    if (name == "help") {
      if (!value) {
        s.help_ = true;
        continue;
      }
      auto b = ParseBoolFlag(*value);
      if (!b.ok()) return Error::New("invalid argument " + Quoted(*value) + " for \"-h, --help\" flag: " + b.error().Text());
      s.help_ = *b;
      continue;
    }
    const FlagSpec* spec = FindFlag(name);
    if (!spec) return Error::New("unknown flag: --" + name);
    if (spec->type == FlagType::Bool) {
      // A bool flag never takes the next argument: "--debug false" turns debug on and leaves
      // "false" as positional. Only "--debug=false" turns it off.
      if (!value) {
        s.given_[name] = "true";
        continue;
      }
      auto b = ParseBoolFlag(*value);
      if (!b.ok())
        return Error::New("invalid argument " + Quoted(*value) + " for \"--" + name + "\" flag: " + b.error().Text());
      s.given_[name] = *b ? "true" : "false";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error::New("flag needs an argument: --" + name);
      // The next argument is consumed even when it starts with '-', and advancing `i` keeps the
      // loop from parsing it again. A value attached with '=' may be empty.
      value = args[++i];
    }
    if (spec->type == FlagType::Uint16) {
      auto n = ParseUint16Flag(*value);
      if (!n.ok())
        return Error::New("invalid argument " + Quoted(*value) + " for \"--" + name + "\" flag: " + n.error().Text());
      // Stored as plain decimal, so "0xbb9" is kept as "3001" and GetUint16 can parse it again
      // without loss. A repeated flag overwrites the earlier one.
      s.given_[name] = std::to_string(*n);
    } else {
      s.given_[name] = *value;
    }
  }
  return s;
}

Settings::Source Settings::Resolve(std::string_view key) const {
  const FlagSpec& spec = Spec(key);
  // Presence decides, not content: "--metrics-store-url=" stores an empty text that still
  // overrides the variable, while an empty variable falls through to the default.
  if (auto it = given_.find(key); it != given_.end()) return {it->second, false};
  if (env_) {
    auto v = env_(EnvVarName(key));
    if (v && !v->empty()) return {*v, true};
  }
  return {spec.default_value, false};
}

bool Settings::GetBool(std::string_view key) const {
  Source s = Resolve(key);
  // Flag and default texts are already "true" or "false"; only environment text can hold other
  // spellings such as "1" or "T".
  return s.from_env ? EnvToBool(s.text) : s.text == "true";
}

uint16_t Settings::GetUint16(std::string_view key) const {
  Source s = Resolve(key);
  if (s.from_env) return EnvToUint16(s.text);
  auto n = ParseUint16Flag(s.text);
  return n.ok() ? *n : 0;
}

std::string Settings::GetString(std::string_view key) const { return Resolve(key).text; }

std::string Settings::Render() const {
  std::string out = "map[";
  bool first = true;
  for (const FlagSpec& f : Flags()) {
    if (!first) out += ' ';
    first = false;
    // This is the text before conversion, so it can differ from what a getter returns: PORT=70000
    // shows as port:70000 while GetUint16 gives 4464.
    std::string value = Resolve(f.name).text;
    if (f.name == kMetricsStoreURL) value = WithoutUserInfo(value);
    out += f.name + ":" + value;
  }
  return out + "]";
}

log::Level ThresholdFor(const Settings& settings) {
  // Trace is tested first so that it wins when both settings are on.
  if (settings.GetBool(kTrace)) return log::Level::Trace;
  if (settings.GetBool(kDebug)) return log::Level::Debug;
  return log::Level::Info;
}

void ConfigureLogging(const Settings& settings) {
  // The settings are read once here; a later change in the environment reaches the logger only
  // through another call.
  log::SetLevel(ThresholdFor(settings));
  log::SetShowTime(!settings.GetBool(kSystemd));
}

}  // namespace fendal::app
