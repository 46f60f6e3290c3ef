#pragma once
// What the kernel saw of a few processes while calls ran: their system calls
// and their threads' sleeps and wake-ups, from perf's tracepoints (Debian
// package linux-perf), and where each TCP socket they used leads. perf
// writes the events in its own buffers, so the processes pay a microsecond
// or so per event and change nothing else.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fendal::bench {

struct KernelEvent {
  enum Kind { kEnter, kExit, kSleep, kPreempted, kWaking };
  int64_t ns = 0;  // CLOCK_MONOTONIC
  pid_t pid = 0, tid = 0;
  Kind kind = kEnter;
  long nr = 0;        // kEnter, kExit: the system call
  uint64_t arg0 = 0;  // kEnter: its first argument (the descriptor of reads and writes)
  long ret = 0;       // kExit
  pid_t woken = 0;    // kWaking: the thread woken, by this one
  int name = 0;       // the thread's name at the time (KernelTrace::Name)
  int cpu = 0;
};

// The two ports of a TCP connection, as seen from one end.
struct SocketEnds {
  int local_port = 0, remote_port = 0;
};

class KernelTrace {
 public:
  // Why perf cannot record here; empty when it can.
  static std::string Unusable();

  // Starts recording `pids` (and the threads they start meanwhile).
  explicit KernelTrace(const std::vector<pid_t>& pids);
  ~KernelTrace();
  KernelTrace(const KernelTrace&) = delete;
  KernelTrace& operator=(const KernelTrace&) = delete;

  // Ends the recording and reads it; false (with `error()`) when it failed.
  bool Stop();
  const std::string& error() const { return error_; }
  pid_t Pid() const { return perf_; }  // perf's own process while it records

  // In time order.
  const std::vector<KernelEvent>& events() const { return events_; }
  // Where descriptor `fd` of `pid` leads, when it was a TCP socket at the stop.
  std::optional<SocketEnds> Socket(pid_t pid, uint64_t fd) const;
  // The name of the thread of `e` as it was then.
  const std::string& Name(const KernelEvent& e) const { return names_[static_cast<size_t>(e.name)]; }

 private:
  std::vector<pid_t> pids_;
  std::string path_;
  pid_t perf_ = -1;
  int ctl_ = -1, ack_ = -1;  // perf's control pipe and its answers
  std::string error_;
  std::vector<KernelEvent> events_;
  std::map<std::pair<pid_t, uint64_t>, SocketEnds> sockets_;
  std::vector<std::string> names_;
};

// Marks the calling thread leaves in the trace around each call measured: a
// close() of a descriptor that cannot exist, -2 as the call starts and -3 as
// it has returned.
void MarkCallStart();
void MarkCallEnd();
bool IsCallStart(const KernelEvent& e);  // the start mark's entry
bool IsCallEnd(const KernelEvent& e);    // the end mark's entry
bool IsMark(long nr, uint64_t fd);      // a system call that is either mark

// What a system call does with its first argument's descriptor.
bool Reads(long nr);   // read, readv, recvfrom, recvmsg
bool Writes(long nr);  // write, writev, sendto, sendmsg
bool Polls(long nr);   // poll, ppoll, select, epoll_wait and their kin
std::string SyscallName(long nr);

}  // namespace fendal::bench
