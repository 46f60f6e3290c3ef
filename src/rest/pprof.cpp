/*
 * Answers the /debug/pprof/ requests of the pprof tool and of a browser. RegisterProfilingRoutes
 * binds the paths; PprofIndex either draws the list of profiles or hands a named one to the same
 * handlers that the fixed paths use. A CPU profile is taken inside its request: recorded to a
 * temporary file for the asked time, stopped, read back and sent. The profiler is one per process,
 * so cpu_profile_mu admits one recording at a time.
 */
#include "rest/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>

#include "log/logger.h"

namespace fendal::rest {

namespace {

// The name goes into the quoted header value unescaped; the callers here pass only the literals
// "heap" and "profile".
void Binary(net::Response& resp, const std::string& name, std::string body) {
  resp.status = 200;
  resp.SetHeader("content-type", "application/octet-stream");
  resp.SetHeader("x-content-type-options", "nosniff");
  resp.SetHeader("content-disposition", "attachment; filename=\"" + name + "\"");
  resp.body = std::move(body);
}

// Reads up to end of file rather than by size, since files under /proc report a size of zero. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// MallocExtension is only present when the process runs on tcmalloc; looked
// up at run time so that linking this library does not replace malloc.
MallocExtension* Tcmalloc() {
  using InstanceFn = MallocExtension* (*)();
  // Looked up once and kept, a null result included. The string is the mangled name of the static
  // MallocExtension::instance(); calling that function directly would make it a link-time
  // dependency.
  static InstanceFn fn = reinterpret_cast<InstanceFn>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return fn ? fn() : nullptr;
}

// Judged by the environment variable alone: unset, "0" or text without a leading number, such as
// "on", counts as off, while "524288" counts as on.
bool HeapSamplingOn() {
  const char* v = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  return v && std::strtoll(v, nullptr, 10) > 0;
}

void Heap(net::Request&, net::Response& resp) {
  MallocExtension* ext = Tcmalloc();
  if (!ext) {
    net::PlainText(resp, 501, "heap profile not available: the process does not run on tcmalloc\n");
    return;
  }
  if (!HeapSamplingOn()) {
    net::PlainText(resp, 503,
         "heap profile not available: heap sampling is off; start the process with "
         "TCMALLOC_SAMPLE_PARAMETER=524288\n");
    return;
  }
  std::string sample;
  ext->GetHeapSample(&sample);
  Binary(resp, "heap", std::move(sample));
}

// The available flag only changes the text of the index page. PprofIndex dispatches by name, so a
// profile marked true here also needs its own line there, or it still answers 501.
struct Profile {
  const char* name;
  const char* help;
  bool available;
};

// The profile names a Go-style pprof client may ask for; those without an
// equivalent here answer 501.
constexpr Profile kProfiles[] = {
    {"allocs", "A sampling of all past memory allocations", false},
    {"block", "Stack traces that led to blocking on synchronization primitives", false},
    {"cmdline", "The command line invocation of the current program", true},
    {"goroutine", "Stack traces of all current goroutines", false},
    {"heap", "A sampling of memory allocations of live objects (tcmalloc)", true},
    {"mutex", "Stack traces of holders of contended mutexes", false},
    {"profile", "CPU profile (gperftools). Use the seconds parameter to set the duration", true},
    {"symbol", "Symbol look-up for the pprof tool", true},
    {"threadcreate", "Stack traces that led to the creation of new OS threads", false},
    {"trace", "A trace of execution of the current program", false},
};

// The name is echoed into the body; callers pass only names that stand in kProfiles.
void NotAvailable(net::Response& resp, const std::string& name) {
  net::PlainText(resp, 501, "profile \"" + name + "\" is not available in this server (no equivalent outside the Go runtime)\n");
}

// PprofProfile holds this from before the temporary file is made until it returns, so it also
// serialises the calls to StopProfiler, whose buffer and swap of stderr are process-wide.
std::mutex cpu_profile_mu;

// Stops the CPU profiler. gperftools then reports "PROFILE: interrupts/
// evictions/bytes = ..." on the C library's standard error; for that call
// the stream is a buffer of ours (made once and never closed, so a stray
// writer elsewhere cannot reach freed memory), and its lines go through the
// process logger.
void StopProfiler() {
  static char buffer[1024];
  static FILE* capture = ::fmemopen(buffer, sizeof buffer, "w");
  FILE* saved = stderr;
  if (capture) {
    // Each stop writes from the start of the buffer again, so the position that ftell gives below
    // is the length of this report alone.
    std::rewind(capture);
    stderr = capture;
  }
  ProfilerStop();
  if (!capture) return;
  // The stream is buffered, so the text is sure to be in the array only after this flush. The real
  // stderr is put back before any line is logged.
  std::fflush(capture);
  stderr = saved;
  long used = std::ftell(capture);
  // A failed ftell gives -1, which the clamp turns into an empty text. What an earlier, longer
  // report left behind is not read: after one of 130 bytes, a report of 120 takes just the first
  // 120.
  std::string text(buffer, static_cast<size_t>(std::clamp(used, 0L, static_cast<long>(sizeof buffer))));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty()) log::Root().WithField("library", "gperftools").Debug(line);
  }
}

}  // namespace

void PprofIndex(net::Request& req, net::Response& resp) {
  auto it = req.vars.find("cmd");
  if (it != req.vars.end()) {
    const std::string& name = it->second;
    if (name == "heap") return Heap(req, resp);
    if (name == "cmdline") return PprofCmdline(req, resp);
    if (name == "profile") return PprofProfile(req, resp);
    if (name == "symbol") return PprofSymbol(req, resp);
    // The four served names have returned above, so a match here is a known profile without an
    // equivalent, and a name outside the table is a 404.
    for (const Profile& p : kProfiles)
      if (name == p.name) return NotAvailable(resp, name);
    net::PlainText(resp, 404, "Unknown profile\n");
    return;
  }
  std::ostringstream html;
  html << "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n<p>Profiles:</p>\n"
          "<table>\n";
  for (const Profile& p : kProfiles) {
    html << "<tr><td><a href=\"" << p.name << "\">" << p.name << "</a></td><td>" << p.help
         << (p.available ? "" : " (not available here)") << "</td></tr>\n";
  }
  html << "</table>\n</body>\n</html>\n";
  resp.status = 200;
  resp.SetHeader("content-type", "text/html; charset=utf-8");
  resp.body = html.str();
}

std::string WithoutUrlCredentials(std::string arg) {
  // Erasing starts after the "://", so the scheme position stays valid and the search goes on from
  // there to further URLs in the same argument.
  for (size_t scheme = arg.find("://"); scheme != std::string::npos; scheme = arg.find("://", scheme + 3)) {
    size_t start = scheme + 3;
    size_t end = arg.find_first_of("/?#", start);
    size_t at = arg.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) arg.erase(start, at + 1 - start);
  }
  return arg;
}

void PprofCmdline(net::Request&, net::Response& resp) {
  std::string raw = ReadFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL. Dropping just the last one avoids an extra empty
  // argument at the end, while an argument that really is empty survives.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // Arguments joined by NUL bytes; a URL given on the command line (the
  // metrics store's) is shown without its credentials.
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nul = raw.find('\0', pos);
    out += WithoutUrlCredentials(raw.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
    if (nul == std::string::npos) break;
    out += '\0';
    pos = nul + 1;
  }
  net::PlainText(resp, 200, std::move(out));
}

void PprofProfile(net::Request& req, net::Response& resp) {
  long long seconds = 0;
  std::string text = req.QueryParam("seconds");
  char* end = nullptr;
  errno = 0;
  if (!text.empty()) seconds = std::strtoll(text.c_str(), &end, 10);
  // A missing, malformed or non-positive value falls back to 30, as "10s" and "-5" do. The empty
  // test must come first, because end is still null then.
  if (text.empty() || *end != '\0' || seconds <= 0) seconds = 30;
  // For a number too large strtoll returns the limit and sets ERANGE without ever clearing errno,
  // hence the reset above. A value of 300 passes and 301 is refused.
  if (errno == ERANGE || seconds > kMaxProfileSeconds) {
    net::PlainText(resp, 400,
                   "profile duration exceeds the limit of " + std::to_string(kMaxProfileSeconds) + " seconds\n");
    return;
  }
  // Only tried, so that a second request is refused at once instead of waiting out a recording of
  // up to kMaxProfileSeconds.
  std::unique_lock<std::mutex> lock(cpu_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    net::PlainText(resp, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  char path[] = "/tmp/fendal-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    net::PlainText(resp, 500, "Could not enable CPU profiling: cannot create the profile file\n");
    return;
  }
  ::close(fd);
  // The profiler opens the file by its name, so the descriptor from mkstemp is already closed.
  // Zero means it could not start, for example because other code in the process started it.
  if (!ProfilerStart(path)) {
    ::unlink(path);
    net::PlainText(resp, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  // Until the time is up, or the client has gone: nobody would read the profile.
  (void)req.context.SleepFor(std::chrono::seconds(seconds));  // its end is looked at below
  StopProfiler();
  // Read only after the stop, which writes out the samples still held in memory. The file is
  // removed before the client is checked, so both outcomes leave none behind.
  std::string profile = ReadFile(path);
  ::unlink(path);
  if (req.context.Done()) {
    net::PlainText(resp, 500, "Could not finish CPU profiling: the client went away\n");
    return;
  }
  Binary(resp, "profile", std::move(profile));
}

void PprofSymbol(net::Request& req, net::Response& resp) {
  // The pprof tool asks with GET whether symbols are served, then POSTs
  // addresses joined by "+".
  std::string out = "num_symbols: 1\n";
  std::string words = req.method == "POST" ? req.body : req.query;
  size_t pos = 0;
  while (pos < words.size()) {
    size_t plus = words.find('+', pos);
    std::string word = words.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    pos = plus == std::string::npos ? words.size() : plus + 1;
    char* end = nullptr;
    // Base 0 takes "0x1000" as hexadecimal and "4096" as decimal. An empty word or one with
    // trailing characters is skipped without failing the request.
    unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0') continue;
    Dl_info info{};
    // dladdr sees only dynamic symbols; an address that it cannot name is left out of the reply.
    if (!::dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_sname) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char line[64];
    std::snprintf(line, sizeof line, "%#llx ", addr);
    out += line;
    // A plain C name does not demangle and is shown as it is. The demangled text comes from
    // malloc, and free accepts the null of a failure.
    out += status == 0 && demangled ? demangled : info.dli_sname;
    out += "\n";
    std::free(demangled);
  }
  net::PlainText(resp, 200, std::move(out));
}

void PprofTrace(net::Request&, net::Response& resp) { NotAvailable(resp, "trace"); }

// The fixed paths answer as "{cmd}" does with the same name, since PprofIndex dispatches to the
// same handlers, so the result does not hang on which pattern the router prefers.
void RegisterProfilingRoutes(net::Router& router) {
  router.Handle("/debug/pprof/", PprofIndex);
  router.Handle("/debug/pprof/cmdline", PprofCmdline);
  router.Handle("/debug/pprof/profile", PprofProfile);
  router.Handle("/debug/pprof/symbol", PprofSymbol);
  router.Handle("/debug/pprof/trace", PprofTrace);
  router.Handle("/debug/pprof/{cmd}", PprofIndex);
}

}  // namespace fendal::rest
