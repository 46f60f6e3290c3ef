#pragma once
// HTTP/1.1 on a connection: requests one at a time through the router (their
// handlers on the pool), keep-alive, "Expect: 100-continue", and the switch
// to HTTP/2 on "Upgrade: h2c".
#include <memory>

#include "net/connection.h"

namespace fendal::net {

// The refusal for a gRPC path over HTTP/1.1.
inline constexpr const char* kGrpcOverHttp1Text = "gRPC calls need HTTP/2";

std::unique_ptr<Session> NewHttp1Session(Connection& conn);

}  // namespace fendal::net
