#pragma once
// The runtime profiler over HTTP, on gperftools: a CPU profile
// (libprofiler), a heap sample (tcmalloc, when the process runs on it), the
// command line and symbol look-up for the pprof tool. Profiles without an
// equivalent here answer 501.
#include <string>

#include "net/router.h"

namespace fendal::rest {

// The longest CPU profile "/debug/pprof/profile?seconds=" may ask for; a
// profile also ends early when its client goes away.
inline constexpr long long kMaxProfileSeconds = 300;

// Adds "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile",
// "/debug/pprof/symbol", "/debug/pprof/trace" and "/debug/pprof/{cmd}".
void RegisterProfilingRoutes(net::Router& router);

// `arg` with the user part ("user:password@") of every URL in it removed.
std::string WithoutUrlCredentials(std::string arg);

void PprofIndex(net::Request& req, net::Response& resp);
void PprofCmdline(net::Request& req, net::Response& resp);
void PprofProfile(net::Request& req, net::Response& resp);
void PprofSymbol(net::Request& req, net::Response& resp);
void PprofTrace(net::Request& req, net::Response& resp);

}  // namespace fendal::rest
