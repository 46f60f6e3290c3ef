#pragma once
// URLs of store locations ("redis://user:secret@cache:6379/2?dial_timeout=1s"):
// scheme, user part, host, path and query, percent-decoded. Parse errors never
// quote the text, which may hold credentials.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fendal::util {

struct URL {
  std::string scheme;  // lower-cased
  // The user part: a user name and, when written with ":", a password.
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;  // host and port as written ("cache:6379", "[::1]:6379")
  std::string path;  // decoded ("/2")
  std::string raw_query;

  // The host without its port (IPv6 without brackets) and the port ("" when
  // none is written).
  std::string Hostname() const;
  std::string Port() const;
  // Each query name with its values in the order written.
  std::map<std::string, std::vector<std::string>> Query() const;
};

Result<URL> ParseURL(std::string_view text);

// Decodes %XX (and, with `plus_is_space`, "+" as a blank, as in a query);
// nullopt for a "%" without two hex digits after it.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace fendal::util
