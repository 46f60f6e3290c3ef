#pragma once
// The store benchmark's floor: the Store service written by hand, as plainly
// as it can be, built from the same generated code and serving on a port of
// its own (a grpc::Server with the builder's defaults):
//
//   Noop          answers at once
//   FindDevice    pops a pooled libmongoc client, finds by _id with limit 1,
//                 and decodes and converts the document into the answer by
//                 hand; with `cache`, one HGETALL of the record cache's copy
//                 instead, its fields read by hand straight into the answer
//                 (the benchmark checks that both answer what fendal-api does)
//   FindDevices   the service's find (deletedAt null), every document
//                 decoded and converted into the answer by hand
//   CreateDevice  the service's commands in one transaction, by hand: the
//                 device type's and the tags' reference finds, then the insert
//                 of the document written by hand
//
// Reads carry maxTimeMS from the call's deadline, as the service's do. Every
// other call is UNIMPLEMENTED.
#include <string>

namespace fendal::bench {

struct PeerOptions {
  std::string mongo_url;  // with the benchmark's database in its path
  std::string database;
  std::string redis_url;  // "redis://host:port/db"; FindDevice reads Redis when `cache`
  bool cache = false;
  std::string profile_path;  // SIGUSR1 starts and stops a CPU profile written there
};

// Serves until SIGTERM; writes "peer serving on port N" on standard error
// once it serves. SIGUSR2 makes it write "usage N CPU-µs WAKE-UPS" on
// standard output, N counting the answers from 1: its own account, which
// keeps what the threads that gRPC's server has ended used.
int ServePeer(const PeerOptions& options);

}  // namespace fendal::bench
