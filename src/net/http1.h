#pragma once
// HTTP/1.1 on an accepted connection, with the switch to HTTP/2 on
// "Upgrade: h2c".
#include "net/conn_host.h"

namespace fendal::net {

// Serves requests on `fd` until the peer closes, a request asks to close, or
// shutdown finds the connection idle. Does not close `fd`.
void ServeHttp1(int fd, ConnectionHost* host);

}  // namespace fendal::net
