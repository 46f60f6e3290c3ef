#pragma once
// How the client reaches Redis and how its pool behaves, read from the Redis
// URL: "redis://[user[:password]@]host[:port][/db][?option=value&...]",
// "rediss://..." (TLS), "unix://[user[:password]@]/socket/path[?...]", or
// "redis-sentinel://sentinel-host:port/master-name".
#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/url.h"

namespace fendal::redis {

using Duration = std::chrono::nanoseconds;

struct Options {
  enum class Network { kTcp, kUnix };
  Network network = Network::kTcp;
  // "host:port" (IPv6 in brackets) or the socket path.
  std::string addr;
  // The host alone: the TLS server name that the certificate must match.
  std::string host;
  bool tls = false;

  std::string username;
  std::string password;
  int db = 0;
  // Accepted for compatibility with other clients' URLs; connections always
  // speak RESP2, which every command of this process is read in.
  int protocol = 0;
  std::string client_name;

  // As read from a URL, 0 is "not given" and a negative value "switched
  // off" (the URL wrote 0 or a negative number); WithDefaults() gives the
  // values not given their defaults and makes the switched-off ones 0. After
  // that 0 means none: no retries, no backoff, no time limit, no age limit,
  // and for pool_timeout no waiting for a free connection.
  int max_retries = 0;
  Duration min_retry_backoff{0};
  Duration max_retry_backoff{0};
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};

  bool pool_fifo = false;
  int pool_size = 0;
  Duration pool_timeout{0};
  int min_idle_conns = 0;
  int max_idle_conns = 0;    // 0: no limit
  int max_active_conns = 0;  // 0: no limit
  Duration conn_max_idle_time{0};
  Duration conn_max_lifetime{0};
};

// A URL of the sentinel form: the master's name and the one sentinel asked.
struct SentinelOptions {
  std::string master_name;
  std::string sentinel_addr;  // host and port exactly as the URL writes them
};

// The options of a "redis", "rediss" or "unix" URL, defaults applied. Any
// other scheme, an unknown option, a bad number, duration or flag, or a path
// of more than one segment is an error (whose text never holds the URL's
// user part).
Result<Options> OptionsFromURL(const util::URL& url);

// Defaults of every client: 5 s to dial, 3 s to read and write, 3 retries
// with 8 to 512 ms of backoff, 10 connections per CPU, 30 minutes of idle
// time.
Options WithDefaults(Options options);

// Go-style durations ("1.5s", "300ms", "1h2m"), or a whole number of seconds.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace fendal::redis
