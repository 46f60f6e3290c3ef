#pragma once
// Sends the libraries' own log lines through the process logger, so standard
// error carries one line format only. Each line keeps the library's level and
// names the library under the field "library".
namespace fendal::log {

// gRPC core (what it prints is still chosen by GRPC_VERBOSITY).
void RouteGrpcLogging();

// libmongoc; declared here, defined in the fendal_log_mongoc library so that
// only binaries that use MongoDB link it.
void RouteMongocLogging();

}  // namespace fendal::log
