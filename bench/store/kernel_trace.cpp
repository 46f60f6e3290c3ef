/*
 * Records system calls and scheduler events of given processes by running perf as a child, and
 * turns its text output into a sorted list of events. The constructor starts perf with its events
 * off and returns once perf has confirmed over a pipe that they are on. Stop turns them off, notes
 * where the TCP sockets lead while the processes still have them open, ends perf, and feeds each
 * line of perf script through Parse. Events and sockets can be read after that. The marks are
 * close() calls on impossible descriptors, which show up in the same trace and so delimit a call
 * without any other channel.
 */
#include "store/kernel_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fendal::bench {
namespace {

// The tracepoints, as perf names them: every system call's entry and exit,
// each switch of a thread off its CPU, and each wake-up where its waker runs.
constexpr const char* kEvents[] = {"raw_syscalls:sys_enter", "raw_syscalls:sys_exit", "sched:sched_switch",
                                   "sched:sched_waking"};

// Writes `command` to perf's control pipe and waits for its "ack".
bool Tell(int ctl, int ack, const char* command, pid_t perf) {
  const std::string line = std::string(command) + "\n";
  // A short write counts as a failure, since perf would see half a command.
  if (::write(ctl, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  for (int i = 0; i < 100; ++i) {  // 10 s
    pollfd p{ack, POLLIN, 0};
    // Any answer is taken as the "ack"; its text is not compared.
    if (::poll(&p, 1, 100) > 0) {
      char buf[64];
      return ::read(ack, buf, sizeof buf) > 0;
    }
    // Ends the wait early when perf has exited, for instance because it may not record. This reaps
    // the child, so the destructor's own waitpid no longer returns 0 and it sends no signal.
    if (::waitpid(perf, nullptr, WNOHANG) == perf) return false;
  }
  return false;
}

// The TCP sockets of a process's namespace by inode: "/proc/PID/net/tcp" and tcp6.
std::map<std::string, SocketEnds> TcpByInode(pid_t pid) {
  std::map<std::string, SocketEnds> out;
  // An IPv4 connection on a dual-stack socket is listed in tcp6, so both tables are needed.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The columns are split at blanks; the inode is the tenth, so the ones before it are read
      // only to get past them.
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto port = [](const std::string& addr) {
        // The port is the hexadecimal number after the last colon: "0100007F:1F90" gives 8080.
        const size_t colon = addr.rfind(':');
        return colon == std::string::npos ? 0 : static_cast<int>(std::strtol(addr.c_str() + colon + 1, nullptr, 16));
      };
      // Connections that no longer belong to a descriptor, such as those in TIME_WAIT, show inode
      // 0 and would all fall on one key.
      if (!inode.empty() && inode != "0") out[inode] = {port(local), port(remote)};
    }
  }
  return out;
}

// "key=value" in a tracepoint's text, from `from` on.
std::string Field(const std::string& text, const char* key, size_t from = 0) {
  const std::string k = std::string(key) + "=";
  // The key must start a word: "pid" in "prev_pid=5 pid=7" skips the first place, which follows
  // "_", and gives 7.
  size_t at = text.find(k, from);
  while (at != std::string::npos && at > 0 && text[at - 1] != ' ') at = text.find(k, at + 1);
  if (at == std::string::npos) return {};
  at += k.size();
  // The value ends at the next blank. For the last field find returns npos, and substr then takes
  // the rest of the text, with its newline.
  return text.substr(at, text.find(' ', at) - at);
}

// One line of `perf script -F comm,pid,tid,cpu,time,event,trace --ns`:
//   "  front-loop 21802/21851 [004]  6386.748734123:  raw_syscalls:sys_exit: NR 271 = 1"
bool Parse(const std::string& line, KernelEvent* e, std::string* comm) {
  // The order is that of the cases in the switch below, which go by the index found here.
  static const char* kinds[] = {" raw_syscalls:sys_enter:", " raw_syscalls:sys_exit:", " sched:sched_switch:",
                                " sched:sched_waking:"};
  size_t at = std::string::npos;
  int kind = 0;
  for (; kind < 4; ++kind)
    if ((at = line.find(kinds[kind])) != std::string::npos) break;
  if (kind == 4) return false;
  const std::string text = line.substr(at + std::strlen(kinds[kind]));
  // From the right of the head: the time, then pid/tid, then the name.
  std::string head = line.substr(0, at);
  while (!head.empty() && (head.back() == ' ' || head.back() == ':')) head.pop_back();
  // Taken apart from the right because a thread's name may hold blanks itself, while the fields
  // after it do not.
  const size_t time_at = head.rfind(' ');
  if (time_at == std::string::npos) return false;
  const std::string time = head.substr(time_at + 1);
  head.resize(time_at);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  // The CPU is optional; without it the event keeps CPU 0.
  if (!head.empty() && head.back() == ']') {  // "[003]"
    const size_t open = head.rfind('[');
    if (open == std::string::npos) return false;
    e->cpu = std::atoi(head.c_str() + open + 1);
    head.resize(open);
    while (!head.empty() && head.back() == ' ') head.pop_back();
  }
  const size_t ids_at = head.rfind(' ');
  const std::string ids = head.substr(ids_at == std::string::npos ? 0 : ids_at + 1);
  const size_t slash = ids.find('/');
  if (slash == std::string::npos) return false;
  e->pid = std::atoi(ids.c_str());
  e->tid = std::atoi(ids.c_str() + slash + 1);
  const size_t dot = time.find('.');
  if (dot == std::string::npos) return false;
  // "6386.748734123" gives 6386 * 1000000000 + 748734123 = 6386748734123. The fraction is read as
  // a whole number, so it needs the nine digits that --ns asks perf for.
  e->ns = std::atoll(time.c_str()) * 1000000000LL + std::atoll(time.c_str() + dot + 1);
  *comm = ids_at == std::string::npos ? std::string() : head.substr(0, ids_at);
  // Strips the padding before the name; for a blank name the search gives npos, and erase then
  // empties the string.
  comm->erase(0, comm->find_first_not_of(' '));
  switch (kind) {
    case 0:  // "NR 46 (d, 7ffdb8d88db0, ...)"
      e->kind = KernelEvent::kEnter;
      // The text begins with a blank, so three characters on lies the blank after "NR", which atol
      // skips.
      e->nr = std::atol(text.c_str() + 3);
      // The arguments are hexadecimal without a prefix: "(d, ..." is descriptor 13.
      if (size_t paren = text.find('('); paren != std::string::npos)
        e->arg0 = std::strtoull(text.c_str() + paren + 1, nullptr, 16);
      return true;
    case 1:  // "NR 46 = 79"
      e->kind = KernelEvent::kExit;
      e->nr = std::atol(text.c_str() + 3);
      // Signed, since a failed call returns its error as a negative number, such as -11.
      if (size_t eq = text.find(" = "); eq != std::string::npos) e->ret = std::atol(text.c_str() + eq + 3);
      return true;
    case 2: {  // "prev_comm=... prev_pid=N prev_prio=120 prev_state=S ==> next_comm=..."
      const std::string state = Field(text, "prev_state");
      // A state of "R" or "R+" means the thread could have run on and was taken off its CPU;
      // others, such as "S" and "D", mean that it waits. An absent state counts as preempted.
      e->kind = state.empty() || state[0] == 'R' ? KernelEvent::kPreempted : KernelEvent::kSleep;
      return true;
    }
    default:  // "comm=front-loop pid=21766 prio=120 target_cpu=003"
      e->kind = KernelEvent::kWaking;
      // The kernel's "pid" is a thread's id, so this compares with tid, not pid; the event's own
      // tid is the waker.
      e->woken = std::atoi(Field(text, "pid").c_str());
      return true;
  }
}

}  // namespace

std::string KernelTrace::Unusable() {
  // perf counts what it can and says what it cannot.
  const int counted = std::system(
      "perf stat -x, -e raw_syscalls:sys_enter,sched:sched_switch true 2>&1 | grep -q -e 'not supported' -e rror "
      "-e denied -e 'not found'");
  // grep succeeds when it finds one of the complaints, so a result of 0 is the bad case here;
  // "rror" takes both "Error" and "error".
  if (std::system("perf --version >/dev/null 2>&1") != 0 || counted == 0)
    return "perf cannot read the system-call and scheduler tracepoints here (Debian package linux-perf, run as root)";
  return {};
}

KernelTrace::KernelTrace(const std::vector<pid_t>& pids) : pids_(pids) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/store_bench_trace_XXXXXX";
  if (!::mkdtemp(dir)) {
    error_ = "no folder for the trace";
    return;
  }
  path_ = dir;
  const std::string ctl = path_ + "/ctl", ack = path_ + "/ack";
  // Both pipes must exist before perf starts, as it opens them by name. After a failure here the
  // destructor still removes the folder.
  if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) {
    error_ = "no control pipes for perf";
    return;
  }
  std::string list;
  for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  // "-D -1" starts perf with its events off until "enable" arrives, so its own start-up is not in
  // the trace.
  std::vector<std::string> args = {"perf", "record", "-q", "-D", "-1", "--control", "fifo:" + ctl + "," + ack,
                                   "-k", "CLOCK_MONOTONIC", "-m", "8M", "-p", list, "-o", path_ + "/perf.data"};
  for (const char* e : kEvents) {
    args.push_back("-e");
    args.push_back(e);
  }
  perf_ = ::fork();
  // In the child the output goes to perf.log, from which the error messages are made. If exec
  // fails, _exit leaves without running the parent's exit handlers, and Tell notices that the
  // child is gone.
  if (perf_ == 0) {
    const int log = ::open((path_ + "/perf.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    std::vector<char*> argv;
    // The pointers lead into args, which therefore must stay unchanged until exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("perf", argv.data());
    ::_exit(127);
  }
  // Read and write, so that neither open waits for perf.
  const int ctl_fd = ::open(ctl.c_str(), O_RDWR | O_CLOEXEC), ack_fd = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
  // Waiting for the answer to "enable" means that calls made after the constructor are recorded
  // from the first.
  if (perf_ < 0 || ctl_fd < 0 || ack_fd < 0 || !Tell(ctl_fd, ack_fd, "enable", perf_)) {
    std::ifstream log(path_ + "/perf.log");
    error_ = "perf did not start recording: " + std::string(std::istreambuf_iterator<char>(log), {});
  }
  // Kept after a failure too, so that the destructor closes them.
  ctl_ = ctl_fd;
  ack_ = ack_fd;
}

KernelTrace::~KernelTrace() {
  // A result of 0 means perf is still running, as when Stop was not called; it is killed and
  // reaped so that no zombie stays behind.
  if (perf_ > 0 && ::waitpid(perf_, nullptr, WNOHANG) == 0) {
    ::kill(perf_, SIGKILL);
    ::waitpid(perf_, nullptr, 0);
  }
  if (ctl_ >= 0) ::close(ctl_);
  if (ack_ >= 0) ::close(ack_);
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

bool KernelTrace::Stop() {
  if (!error_.empty()) return false;
  (void)Tell(ctl_, ack_, "disable", perf_);
  // Where the sockets lead, while they last.
  for (pid_t pid : pids_) {
    // Read afresh for each process, since the table is that of its network namespace.
    const auto tcp = TcpByInode(pid);
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (target.rfind("socket:[", 0) != 0) continue;
      // Cuts the inode out of the link: "socket:[12345]" has 14 characters, so 5 are taken from
      // position 8.
      auto it = tcp.find(target.substr(8, target.size() - 9));
      if (it != tcp.end()) sockets_[{pid, std::strtoull(fd.path().filename().c_str(), nullptr, 10)}] = it->second;
    }
  }
  ::kill(perf_, SIGINT);
  int status = 0;
  // perf ends at SIGINT by raising it again once it has written its file.
  const bool ended = ::waitpid(perf_, &status, 0) == perf_;
  // Both endings count as success: killed by its own SIGINT, or an exit with status 0.
  if (!ended || !((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))) {
    std::ifstream log(path_ + "/perf.log");
    error_ = "perf failed: " + std::string(std::istreambuf_iterator<char>(log), {});
    perf_ = -1;
    return false;
  }
  // The child is reaped, and its number may go to another process; -1 keeps the destructor from
  // signalling it.
  perf_ = -1;
  FILE* script = ::popen(("perf script --ns -F comm,pid,tid,cpu,time,event,trace -i " + path_ + "/perf.data 2>/dev/null").c_str(), "r");
  if (!script) {
    error_ = "perf script did not run";
    return false;
  }
  char buf[4096];
  std::string comm;
  std::map<std::string, int> named;
  while (std::fgets(buf, sizeof buf, script)) {
    KernelEvent e;
    if (!Parse(buf, &e, &comm)) continue;
    // Each distinct thread name is stored once, and events carry its index: the size before the
    // push is the place the new name gets.
    auto [it, added] = named.emplace(comm, static_cast<int>(names_.size()));
    if (added) names_.push_back(comm);
    e.name = it->second;
    events_.push_back(e);
  }
  ::pclose(script);
  // perf script's order is kept for events with the same time, so such a pair is not swapped.
  std::stable_sort(events_.begin(), events_.end(), [](const KernelEvent& a, const KernelEvent& b) { return a.ns < b.ns; });
  // An empty trace is treated as a failure, so a caller that saw Stop succeed has at least one
  // event.
  if (events_.empty()) error_ = "perf recorded nothing";
  return error_.empty();
}

// Nothing is returned for other kinds of descriptor, nor for a socket closed before Stop looked.
std::optional<SocketEnds> KernelTrace::Socket(pid_t pid, uint64_t fd) const {
  auto it = sockets_.find({pid, fd});
  if (it == sockets_.end()) return std::nullopt;
  return it->second;
}

// The kernel refuses the descriptor and closes nothing, but the entry is traced with its argument.
// The result is dropped, though errno is changed.
void MarkCallStart() { (void)::syscall(SYS_close, -2); }
void MarkCallEnd() { (void)::syscall(SYS_close, -3); }

// close() takes an unsigned int: the descriptor's upper half is not its own.
bool IsCallStart(const KernelEvent& e) {
  // Comparing the lower 32 bits makes 0xfffffffe and 0xfffffffffffffffe the same mark.
  return e.kind == KernelEvent::kEnter && e.nr == SYS_close && static_cast<uint32_t>(e.arg0) == static_cast<uint32_t>(-2);
}
bool IsCallEnd(const KernelEvent& e) {
  return e.kind == KernelEvent::kEnter && e.nr == SYS_close && static_cast<uint32_t>(e.arg0) == static_cast<uint32_t>(-3);
}
bool IsMark(long nr, uint64_t fd) {
  // As unsigned numbers -3, -2 and -1 are the three largest, so a close(-1) is taken for a mark
  // here as well.
  return nr == SYS_close && static_cast<uint32_t>(fd) >= static_cast<uint32_t>(-3);
}

// Calls outside these three groups, such as pread64 or sendfile, belong to none of them.
bool Reads(long nr) { return nr == SYS_read || nr == SYS_readv || nr == SYS_recvfrom || nr == SYS_recvmsg; }
bool Writes(long nr) { return nr == SYS_write || nr == SYS_writev || nr == SYS_sendto || nr == SYS_sendmsg; }
bool Polls(long nr) {
  return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_select || nr == SYS_pselect6 || nr == SYS_epoll_wait ||
         nr == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
         || nr == SYS_epoll_pwait2
#endif
      ;
}

std::string SyscallName(long nr) {
#define FENDAL_SYSCALL(name) {SYS_##name, #name},
  // Built on first use. Every name listed must have its SYS_ constant, as on x86-64; some other
  // architectures lack poll or select.
  static const std::map<long, const char*> names = {
      FENDAL_SYSCALL(read) FENDAL_SYSCALL(write) FENDAL_SYSCALL(readv) FENDAL_SYSCALL(writev)
      FENDAL_SYSCALL(recvfrom) FENDAL_SYSCALL(sendto) FENDAL_SYSCALL(recvmsg) FENDAL_SYSCALL(sendmsg)
      FENDAL_SYSCALL(poll) FENDAL_SYSCALL(ppoll) FENDAL_SYSCALL(select) FENDAL_SYSCALL(pselect6)
      FENDAL_SYSCALL(epoll_wait) FENDAL_SYSCALL(epoll_pwait) FENDAL_SYSCALL(epoll_ctl) FENDAL_SYSCALL(futex)
      FENDAL_SYSCALL(nanosleep) FENDAL_SYSCALL(clock_nanosleep) FENDAL_SYSCALL(sched_yield) FENDAL_SYSCALL(prctl)
      FENDAL_SYSCALL(close) FENDAL_SYSCALL(openat) FENDAL_SYSCALL(mmap) FENDAL_SYSCALL(munmap)
      FENDAL_SYSCALL(madvise) FENDAL_SYSCALL(mprotect) FENDAL_SYSCALL(brk) FENDAL_SYSCALL(getpid)
      FENDAL_SYSCALL(gettid) FENDAL_SYSCALL(getrusage) FENDAL_SYSCALL(clock_gettime) FENDAL_SYSCALL(timerfd_settime)
      FENDAL_SYSCALL(eventfd2) FENDAL_SYSCALL(accept4) FENDAL_SYSCALL(connect) FENDAL_SYSCALL(socket)
      FENDAL_SYSCALL(setsockopt) FENDAL_SYSCALL(getsockopt) FENDAL_SYSCALL(ioctl) FENDAL_SYSCALL(fcntl)
      FENDAL_SYSCALL(rt_sigprocmask) FENDAL_SYSCALL(rt_sigaction) FENDAL_SYSCALL(tgkill) FENDAL_SYSCALL(getrandom)
      FENDAL_SYSCALL(newfstatat) FENDAL_SYSCALL(fstat) FENDAL_SYSCALL(lseek) FENDAL_SYSCALL(statx)
      FENDAL_SYSCALL(times) FENDAL_SYSCALL(getsockname) FENDAL_SYSCALL(getpeername) FENDAL_SYSCALL(shutdown)
      FENDAL_SYSCALL(pipe2) FENDAL_SYSCALL(dup) FENDAL_SYSCALL(clone3) FENDAL_SYSCALL(clone)
      FENDAL_SYSCALL(exit) FENDAL_SYSCALL(set_robust_list) FENDAL_SYSCALL(rseq) FENDAL_SYSCALL(sched_getaffinity)
      FENDAL_SYSCALL(uname) FENDAL_SYSCALL(sysinfo) FENDAL_SYSCALL(getuid) FENDAL_SYSCALL(getppid)
  };
#undef FENDAL_SYSCALL
  auto it = names.find(nr);
  // A number not in the table is still told apart: 999 gives "syscall 999".
  return it == names.end() ? "syscall " + std::to_string(nr) : it->second;
}

}  // namespace fendal::bench
