/*
 * Picks the MongoDB location from the environment, builds the command monitor and client pool for
 * it, and renders it for display. Each of these steps parses the URL afresh with util::ParseURL,
 * so none relies on another having run. Nothing is kept between calls; the caller owns the
 * results.
 */
#include "mongo/database.h"

#include <algorithm>
#include <cctype>

#include "util/url.h"

namespace fendal::mongo {
namespace {

constexpr const char* kMongoEnvVarNames[] = {"MONGO_URL", "MONGODB_URI"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Options whose values are secrets: TLS key passwords and the properties of
// an authentication mechanism (which can carry tokens).
bool SecretOption(std::string_view name) {
  const std::string lower = Lower(name);
  return lower.find("password") != std::string::npos || lower == "authmechanismproperties";
}

std::string MaskedQuery(std::string_view query) {
  std::string out;
  size_t at = 0;
  // The <= keeps an empty last part: for "a=1&" the second pass starts at 4, the size, and appends
  // the trailing "&". The next start, 5, ends the loop.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(at, end - at);
    if (!out.empty() || at > 0) out += '&';
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && SecretOption(part.substr(0, eq))) {
      out.append(part.substr(0, eq + 1));
      out += "xxxxx";
    } else {
      out.append(part);
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string MaskedMongoURL(const std::string& url) {
  auto parsed = util::ParseURL(url);
  // A location that cannot be split into parts yields an empty string rather than its raw text.
  if (!parsed.ok()) return "";
  std::string out = parsed->scheme + "://" + parsed->host + parsed->path;
  if (!parsed->raw_query.empty()) out += "?" + MaskedQuery(parsed->raw_query);
  return out;
}

Result<std::optional<std::string>> DiscoverMongoURL(const EnvLookup& env) {
  for (const char* name : kMongoEnvVarNames) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) continue;
    auto parsed = util::ParseURL(*value);
    if (!parsed.ok()) return Error::Wrap(parsed.error(), std::string("Failed parsing ") + name);
    return value;
  }
  return std::optional<std::string>();
}

Result<MongoDatabase> NewMongoDatabase(const std::string& url, prometheus::Registry& registry) {
  auto parsed = util::ParseURL(url);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "Malformed Mongo URL");
  if (parsed->path.empty()) return Error::New("The Mongo URL names no database (its path is empty)");
  const std::string name = parsed->path.substr(1);

  MongoDatabase db;
  // The monitor comes first because Pool::New needs its Events(); for the path "/fleet" both get
  // the name "fleet".
  db.monitor = std::make_unique<CommandMonitor>(registry, name);
  auto pool = Pool::New(url, name, db.monitor->Events());
  if (!pool.ok()) return Error::New("Failed connecting to MongoDB");
  db.pool = std::move(pool).value();
  return db;
}

}  // namespace fendal::mongo
