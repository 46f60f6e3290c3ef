/*
 * Splits a store's URL with libcurl's URL parser and converts request parameters between text and
 * key/value form. ParseStoreURL fills a StoreURL whose HTTPBase gives the request address, while
 * ParseQuery, EncodeForm and the two escape functions build what follows that address. No function
 * keeps state.
 */
#include "metricsstore/store_url.h"

#include <curl/curl.h>

#include "util/handle.h"
#include "util/url.h"

namespace fendal::metricsstore {
namespace {

using URLHandle = Handle<CURLU, curl_url_cleanup>;
using CurlText = Handle<char, curl_free>;

// One part of a parsed URL, or nullopt when the URL lacks it.
std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // libcurl allocates the text it hands out, so CurlText takes it over at once and frees it after
  // the copy.
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte so that values from 0x80 up index the table correctly. "/" is 0x2F: 2 and
// 15 give "%2F".
void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string StoreURL::HTTPBase() const { return "http://" + host + (port.empty() ? "" : ":" + port); }

Result<StoreURL> ParseStoreURL(const std::string& text) {
  URLHandle url(curl_url());
  if (!url) return Error::New("out of memory");
  // The flag admits schemes that libcurl has no protocol for; the scheme is only split off here,
  // and HTTPBase writes http in its place.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::New(curl_url_strerror(rc));
  StoreURL out;
  out.scheme = Part(url.get(), CURLUPART_SCHEME).value_or("");
  out.user = Part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  out.password = Part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  out.host = Part(url.get(), CURLUPART_HOST).value_or("");
  out.port = Part(url.get(), CURLUPART_PORT).value_or("");
  out.path = Part(url.get(), CURLUPART_PATH).value_or("/");
  out.query = Part(url.get(), CURLUPART_QUERY).value_or("");
  if (out.host.empty()) return Error::New("the URL names no host");
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "/" is not kept, so a value stays within one segment: "a/b c" becomes "a%2Fb%20c".
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

FormValues ParseQuery(std::string_view raw) {
  FormValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The rest is cut off before any `continue`, so the loop always advances.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair containing ";" is dropped whole: "a=1&a=2;b&a=3" leaves 1 and 3 under "a".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = util::PercentDecode(pair.substr(0, eq), true);
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a bare "a" an empty value.
    auto value = util::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      // Each pair writes at least its "=", so a non-empty `out` means a pair came before.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace fendal::metricsstore
