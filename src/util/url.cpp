#include "util/url.h"

namespace fendal::util {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::optional<std::string> out = PercentDecode(s, plus_is_space);
  if (!out) return Error::New("invalid URL escape");
  return std::move(*out);
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Characters allowed in the user part: unreserved, sub-delimiters, ":" and
// escapes.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ":digits" or empty.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host:port", "[v6]:port", "host" at the port colon.
void SplitHostPort(std::string_view host_port, std::string_view* host, std::string_view* port) {
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon)) &&
      host_port.find(']', colon) == std::string_view::npos) {
    *host = host_port.substr(0, colon);
    *port = host_port.substr(colon + 1);
  } else {
    *host = host_port;
    *port = {};
  }
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = HexValue(s[i + 1]), b = HexValue(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, &h, &p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(host, &h, &p);
  return std::string(p);
}

std::map<std::string, std::vector<std::string>> URL::Query() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Pairs with a semicolon or a bad escape are dropped, as most URL
    // libraries do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) continue;
    out[*key].push_back(*value);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  URL u;
  std::string_view rest = text.substr(0, text.find('#'));

  // Scheme: letters first, up to the first ":" (none when a character that a
  // scheme cannot hold comes first).
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      for (char c : rest.substr(0, i)) u.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(rest[i], i == 0)) break;
  }

  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Error::New("invalid userinfo");
      const size_t colon = userinfo.find(':');
      auto name = Unescape(userinfo.substr(0, colon), false);
      if (!name.ok()) return name.error();
      u.username = std::move(name).value();
      if (colon != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), false);
        if (!password.ok()) return password.error();
        u.password = std::move(password).value();
      }
    }
    // The port, when written, is digits after the last colon (after the
    // closing bracket of an IPv6 address).
    size_t port_from = authority.rfind(':');
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return Error::New("missing ']' in host");
      port_from = close + 1 < authority.size() ? close + 1 : std::string_view::npos;
      if (port_from != std::string_view::npos && authority[port_from] != ':')
        return Error::New("invalid character after the IPv6 address in host");
    }
    if (port_from != std::string_view::npos && !ValidOptionalPort(authority.substr(port_from)))
      return Error::New("invalid port after host");
    u.host = std::string(authority);
  }

  auto path = Unescape(rest, false);
  if (!path.ok()) return path.error();
  u.path = std::move(path).value();
  return u;
}

}  // namespace fendal::util
