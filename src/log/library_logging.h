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

// libmongoc keeps its performance counters in a shared-memory segment named
// after the process id ("/mongoc-<pid>"), removed only by mongoc_cleanup(). A
// process that ends without it (fendal-api ends with _Exit, or is killed)
// would leave the segment in /dev/shm, and a later process with the same id
// would find the name taken and print a warning of its own before main().
// This removes the name at start-up; the counters keep working.
void UnlinkMongocCounters();

}  // namespace fendal::log
