#pragma once
// The location of a metrics store ("metrics-store-url"), split into its parts,
// and the form encoding of request parameters. The user part is kept apart
// from the address, so that no request URL, and no error text made from one,
// carries credentials.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fendal::metricsstore {

struct StoreURL {
  std::string scheme;  // lower case
  // The user part, decoded; absent when the URL has none.
  std::optional<std::string> user;
  std::string password;
  std::string host;   // IPv6 addresses in brackets
  std::string port;   // empty when the URL names none
  std::string path;   // as written (percent-encoded); "/" when the URL has none
  std::string query;  // as written, without "?"; empty when none

  // "http://host[:port]": where requests go.
  std::string HTTPBase() const;
};

// Fails with the parser's own text, which never repeats the URL.
Result<StoreURL> ParseStoreURL(const std::string& text);

// Query or form values by key, each key's values in their order; encoding
// writes the keys in sorted order.
using FormValues = std::map<std::string, std::vector<std::string>>;

// The pairs of a query string; a pair that does not decode is left out.
FormValues ParseQuery(std::string_view raw);
// "k=v&k2=v2", keys sorted, keys and values query-escaped.
std::string EncodeForm(const FormValues& values);
// Escapes for a query component: letters, digits and -_.~ stay, a blank
// becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// Escapes for one path segment: letters, digits, -_.~ and $&+:=@ stay.
std::string PathEscape(std::string_view s);

}  // namespace fendal::metricsstore
