/*
 * Turns a Redis URL into the client's Options in two steps. The first reads host, path and query
 * as written, keeping 0 for a value not given and a negative one for a limit switched off; the
 * second, WithDefaults, resolves both and so has to come last. Query options are taken out of a
 * map one by one, and what remains in it at the end is reported as unknown.
 */
#include "redis/options.h"

#include <charconv>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

namespace fendal::redis {
namespace {

using namespace std::chrono_literals;

// Marks a limit as switched off until WithDefaults turns it into 0; a plain 0 would read as not
// given and be replaced by the default.
constexpr Duration kSwitchedOff{-1};

// Takes the whole text or fails: "+12" gives 12, while "12s" leaves p short of the end. from_chars
// accepts no plus sign, hence the skip.
Result<int> ParseInt(std::string_view s) {
  int v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data() + (!s.empty() && s[0] == '+' ? 1 : 0), end, v);
  if (s.empty() || ec != std::errc() || p != end) return Error::New("invalid syntax");
  return v;
}

// Reads the client options of a URL's query; each name is taken once (the
// last value wins) so that what is left over is unknown.
class QueryOptions {
 public:
  explicit QueryOptions(std::map<std::string, std::vector<std::string>> q) : q_(std::move(q)) {}

  bool Has(const std::string& name) const { return q_.count(name) > 0; }

  // An absent option and an empty one both give an empty text, which the typed readers take as not
  // given. The erase lets Finish tell known names from unknown ones.
  std::string String(const std::string& name) {
    auto it = q_.find(name);
    if (it == q_.end()) return {};
    std::string v = it->second.empty() ? std::string() : it->second.back();
    q_.erase(it);
    return v;
  }

  // A written 0 reads the same as no option: max_retries=0 ends up as the default 3, and only a
  // negative number gives no retries.
  int Int(const std::string& name) {
    const std::string s = String(name);
    if (s.empty()) return 0;
    auto v = ParseInt(s);
    if (!v.ok()) Fail("invalid " + name + " number: " + s);
    return v.ok() ? *v : 0;
  }

  // A whole number of seconds (0 or less switches the limit off) or a
  // duration text.
  Duration Dur(const std::string& name) {
    const std::string s = String(name);
    if (s.empty()) return Duration(0);
    // Whole numbers are tried first, so "30" is 30 seconds and "0" is switched off, while "0s"
    // fails here and goes on to ParseDuration.
    if (auto secs = ParseInt(s); secs.ok()) return *secs <= 0 ? kSwitchedOff : Duration(std::chrono::seconds(*secs));
    auto d = ParseDuration(s);
    if (!d.ok()) {
      Fail("invalid " + name + " duration: " + s);
      return Duration(0);
    }
    // "0s" counts as not given; a negative duration switches the limit off.
    return *d < Duration(0) ? kSwitchedOff : *d;
  }

  bool Bool(const std::string& name) {
    const std::string s = String(name);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0" || s.empty()) return false;
    Fail("invalid " + name + " boolean: expected true/false/1/0 or an empty text, got " + s);
    return false;
  }

  Error Finish() {
    if (err_) return err_;
    if (q_.empty()) return {};
    std::string names;
    for (const auto& [name, _] : q_) names += (names.empty() ? "" : ", ") + name;
    return Error::New("redis: unexpected option: " + names);
  }

 private:
  void Fail(const std::string& text) {
    if (!err_) err_ = Error::New("redis: " + text);
  }
  std::map<std::string, std::vector<std::string>> q_;
  Error err_;
};

// Every known option has to be read before Finish, which refuses any name still in the map. A db
// in the query replaces the one from the path, so /1?db=3 selects 3.
Error ReadConnParams(const util::URL& url, Options* o) {
  QueryOptions q(url.Query());
  if (std::string db = q.String("db"); !db.empty()) {
    auto n = ParseInt(db);
    if (!n.ok()) return Error::New("redis: invalid database number: " + db);
    o->db = *n;
  }
  o->protocol = q.Int("protocol");
  o->client_name = q.String("client_name");
  o->max_retries = q.Int("max_retries");
  o->min_retry_backoff = q.Dur("min_retry_backoff");
  o->max_retry_backoff = q.Dur("max_retry_backoff");
  o->dial_timeout = q.Dur("dial_timeout");
  o->read_timeout = q.Dur("read_timeout");
  o->write_timeout = q.Dur("write_timeout");
  o->pool_fifo = q.Bool("pool_fifo");
  o->pool_size = q.Int("pool_size");
  o->pool_timeout = q.Dur("pool_timeout");
  o->min_idle_conns = q.Int("min_idle_conns");
  o->max_idle_conns = q.Int("max_idle_conns");
  o->max_active_conns = q.Int("max_active_conns");
  // The newer names win over the older ones.
  o->conn_max_idle_time = q.Has("conn_max_idle_time") ? q.Dur("conn_max_idle_time") : q.Dur("idle_timeout");
  o->conn_max_lifetime = q.Has("conn_max_lifetime") ? q.Dur("conn_max_lifetime") : q.Dur("max_conn_age");
  return q.Finish();
}

void SetCredentials(const util::URL& url, Options* o) {
  o->username = url.username.value_or("");
  o->password = url.password.value_or("");
}

}  // namespace

// Adds up pairs of number and unit in nanoseconds: "1h2m" is 3600e9 + 120e9, or 3720 seconds. A
// sign stands once, in front of the whole, and a number without a unit is refused unless it is a
// lone 0.
Result<Duration> ParseDuration(std::string_view text) {
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  const Error invalid = Error::New("invalid duration");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string number(s.substr(0, i));
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return invalid;
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "ms" is compared whole and not as "m".
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    for (const auto& [name, ns] : kUnits)
      if (unit == name) scale = ns;
    if (scale == 0) return invalid;
    total += std::strtold(number.c_str(), nullptr) * scale;
    if (total > static_cast<long double>(INT64_MAX)) return invalid;
  }
  const auto ns = static_cast<int64_t>(total);
  return Duration(negative ? -ns : ns);
}

Result<Options> OptionsFromURL(const util::URL& url) {
  Options o;
  if (url.scheme == "redis" || url.scheme == "rediss") {
    SetCredentials(url, &o);
    std::string host = url.Hostname(), port = url.Port();
    if (host.empty()) host = "localhost";
    if (port.empty()) port = "6379";
    o.host = host;
    // An IPv6 host is put in brackets, or its colons would run into the port: ::1 becomes
    // [::1]:6379.
    o.addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    std::vector<std::string_view> segments;
    std::string_view path = url.path;
    while (!path.empty()) {
      const size_t slash = path.find('/');
      // Empty segments are dropped, so "/2" and "/2/" both give database 2.
      if (slash != 0) segments.push_back(path.substr(0, slash));
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    if (segments.size() > 1) return Error::New("redis: invalid URL path: " + url.path);
    if (segments.size() == 1) {
      auto db = ParseInt(segments[0]);
      if (!db.ok()) return Error::New("redis: invalid database number: " + std::string(segments[0]));
      o.db = *db;
    }
    o.tls = url.scheme == "rediss";
  } else if (url.scheme == "unix") {
    if (url.path.find_first_not_of(" \t\r\n") == std::string::npos) return Error::New("redis: empty unix socket path");
    o.network = Options::Network::kUnix;
    o.addr = url.path;
    SetCredentials(url, &o);
  } else {
    return Error::New("redis: invalid URL scheme: " + url.scheme);
  }
  if (Error err = ReadConnParams(url, &o)) return err;
  return WithDefaults(std::move(o));
}

// Not to be run twice on the same options: the first run turns a switched-off limit into 0, which
// a second would take as not given and fill in.
Options WithDefaults(Options o) {
  auto resolve = [](Duration* d, Duration fallback) {
    if (*d == Duration(0)) *d = fallback;
    else if (*d < Duration(0)) *d = Duration(0);
  };
  resolve(&o.dial_timeout, 5s);
  resolve(&o.read_timeout, 3s);
  // read_timeout is settled first because this and pool_timeout derive from it: 3 s gives 3 s to
  // write and 4 s to wait for a connection; switched off, it gives no write limit and a 30 s wait.
  resolve(&o.write_timeout, o.read_timeout);
  resolve(&o.pool_timeout, o.read_timeout > Duration(0) ? o.read_timeout + 1s : Duration(30s));
  resolve(&o.conn_max_idle_time, 30min);
  resolve(&o.conn_max_lifetime, Duration(0));
  resolve(&o.min_retry_backoff, 8ms);
  resolve(&o.max_retry_backoff, 512ms);
  if (o.max_retries == 0) o.max_retries = 3;
  else if (o.max_retries < 0) o.max_retries = 0;
  if (o.pool_size <= 0) o.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return o;
}

}  // namespace fendal::redis
