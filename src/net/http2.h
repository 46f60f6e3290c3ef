#pragma once
// Cleartext HTTP/2 on a connection (prior knowledge, or after an HTTP/1.1
// "Upgrade: h2c"), terminated by nghttp2. Every stream is routed on its own
// path: gRPC paths to a GrpcStream (the Store calls served by the front
// itself, the others by the gRPC server), everything else to the router,
// whose handlers run on the pool.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "net/request_count.h"

namespace fendal::net {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::unique_ptr<Session> NewHttp2Session(Connection& conn);
// After "Upgrade: h2c": `settings` is the decoded HTTP2-Settings payload and
// `request`, counted as in progress by `count`, becomes stream 1. Null when
// the settings are refused.
std::unique_ptr<Session> NewUpgradedHttp2Session(Connection& conn, const std::string& settings, Request request,
                                                 RequestCount count);

}  // namespace fendal::net
