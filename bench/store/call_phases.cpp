/*
 * Turns a kernel trace into per-call timings and counts, and prints them as a table. System calls
 * are first rebuilt from their entry and exit events and given a role by the socket they touch.
 * PhasesOf then walks them call by call between the client's marks, finds the reads and writes
 * that carry the request, the store commands and the answer, and cuts the time there. Sums
 * gathered over the calls become per-call means at the end, while phase times stay as one value
 * per call, from which PrintPhases takes medians and means.
 */
#include "store/call_phases.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace fendal::bench {
namespace {

// A system call from its entry to its exit.
struct Syscall {
  pid_t pid = 0, tid = 0;
  long nr = 0;
  uint64_t fd = 0;
  // Both in the trace's nanoseconds; the phases become microseconds only in Us and Covered.
  int64_t enter = 0, exit = 0;
  long ret = 0;
  bool slept = false;  // its thread went to sleep inside it
  // For reads and writes of a socket between the parties:
  enum Role { kNone, kClientToServer, kServerFromClient, kServerToStore, kAtStore } role = kNone;
  int port = 0;  // for kServerToStore and kAtStore: the server's end's port, naming the connection
};

std::vector<Syscall> SyscallsOf(const KernelTrace& trace, const CallParties& parties) {
  std::vector<Syscall> out;
  // Keyed by thread, since a thread is inside one system call at a time; a sleep event of that
  // thread therefore belongs to the call open here.
  std::map<pid_t, Syscall> open;
  for (const KernelEvent& e : trace.events()) {
    if (e.kind == KernelEvent::kEnter) {
      Syscall s;
      s.pid = e.pid;
      s.tid = e.tid;
      s.nr = e.nr;
      s.fd = e.arg0;
      s.enter = e.ns;
      open[e.tid] = s;
    } else if (e.kind == KernelEvent::kSleep) {
      if (auto it = open.find(e.tid); it != open.end()) it->second.slept = true;
    } else if (e.kind == KernelEvent::kExit) {
      auto it = open.find(e.tid);
      // An exit whose entry came before the trace began has no partner and is dropped, and so is
      // one whose number differs from the open entry's.
      if (it == open.end() || it->second.nr != e.nr) continue;
      Syscall s = it->second;
      open.erase(it);
      s.exit = e.ns;
      s.ret = e.ret;
      if (Reads(s.nr) || Writes(s.nr)) {
        if (auto ends = trace.Socket(s.pid, s.fd)) {
          if (s.pid == parties.client && ends->remote_port == parties.server_port) s.role = Syscall::kClientToServer;
          if (s.pid == parties.server && ends->local_port == parties.server_port) s.role = Syscall::kServerFromClient;
          for (const auto& store : parties.stores) {
            if (s.pid == parties.server && ends->remote_port == store.port) {
              s.role = Syscall::kServerToStore;
              // The server's own port names the connection at both ends: if the server's port
              // 40000 talks to a store on 5000, the server sees 40000 as local and the store sees
              // it as remote. PhasesOf matches commands to replies by this number.
              s.port = ends->local_port;
            }
            if (store.pid && s.pid == store.pid && ends->local_port == store.port) {
              s.role = Syscall::kAtStore;
              s.port = ends->remote_port;
            }
          }
        }
      }
      out.push_back(s);
    }
  }
  // Calls were added in order of exit. PhasesOf needs them by entry, because its loops stop at the
  // first call entered past their limit.
  std::stable_sort(out.begin(), out.end(), [](const Syscall& a, const Syscall& b) { return a.enter < b.enter; });
  return out;
}

// The length of the union of [from, to) intervals.
double Covered(std::vector<std::pair<int64_t, int64_t>> spans) {
  // Sorted by start, each span adds only what lies past the furthest end so far. For [0,1000),
  // [500,2000) and [600,700) that is 1000 + 1000 + 0 ns, so the result is 2.0 µs.
  std::sort(spans.begin(), spans.end());
  int64_t total = 0, end = INT64_MIN;
  for (auto [from, to] : spans) {
    if (to <= end) continue;
    total += to - std::max(from, end);
    end = to;
  }
  return static_cast<double>(total) / 1000;
}

double Us(int64_t from, int64_t to) { return static_cast<double>(to - from) / 1000; }

}  // namespace

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 3 for {1, 2, 3, 4}.
  return v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

CallPhases PhasesOf(const KernelTrace& trace, const CallParties& parties) {
  CallPhases out;
  out.phase_us.resize(kPhases);
  const std::vector<Syscall> calls = SyscallsOf(trace, parties);
  // The marks, and which thread is whose.
  std::vector<int64_t> starts, ends;
  std::map<pid_t, pid_t> process_of;
  for (const KernelEvent& e : trace.events()) {
    process_of[e.tid] = e.pid;
    if (e.pid != parties.client) continue;
    if (IsCallStart(e)) starts.push_back(e.ns);
    // An end counts only while a start is waiting for it, so an end whose start came before the
    // trace does not shift the pairing of starts[i] with ends[i].
    if (IsCallEnd(e) && ends.size() < starts.size()) ends.push_back(e.ns);
  }
  // Each call but the last, whose cycle the trace does not hold whole.
  std::map<std::pair<int, pid_t>, bool> ran;  // (call, server thread)
  // Only moves forward over the whole trace, as the starts ascend; the loops below begin here
  // instead of at the first system call.
  size_t from = 0;
  for (size_t i = 0; i + 1 < starts.size() && i < ends.size(); ++i) {
    const int64_t start = starts[i], end = ends[i], next = starts[i + 1];
    while (from < calls.size() && calls[from].enter < start) ++from;
    std::optional<Syscall> sent, read, first_answer, answer, received;
    std::vector<std::pair<int64_t, int64_t>> waits, own;
    std::optional<int64_t> first_command;
    int round_trips = 0;
    for (size_t k = from; k < calls.size() && calls[k].enter < end; ++k) {
      const Syscall& s = calls[k];
      // Each of the four steps is looked for only once the one before it is found. Reads must
      // return more than 0, since an empty or failed read carried no data.
      if (!sent && s.role == Syscall::kClientToServer && Writes(s.nr)) sent = s;
      if (sent && !read && s.role == Syscall::kServerFromClient && Reads(s.nr) && s.ret > 0) read = s;
      if (read && !first_answer && s.role == Syscall::kServerFromClient && Writes(s.nr)) first_answer = s;
      if (first_answer && !received && s.role == Syscall::kClientToServer && Reads(s.nr) && s.ret > 0 &&
          s.exit >= first_answer->enter)
        received = s;
    }
    // A call lacking one of the steps is left out entirely: it adds to neither the phases nor the
    // counts, and out.calls does not include it.
    if (!sent || !read || !first_answer || !received) continue;
    // An answer may take several writes. The last one entered before the client's read finished
    // marks the end of the server's work, so the earlier ones fall into the server's time.
    for (size_t k = from; k < calls.size() && calls[k].enter < received->exit; ++k)
      if (calls[k].role == Syscall::kServerFromClient && Writes(calls[k].nr)) answer = calls[k];
    // The store round trips between the request read and the answer written.
    for (size_t k = from; k < calls.size() && calls[k].enter < answer->enter; ++k) {
      const Syscall& w = calls[k];
      // Commands written before the request was read cannot be on its behalf.
      if (w.role != Syscall::kServerToStore || !Writes(w.nr) || w.enter < read->exit) continue;
      const Syscall* reply = nullptr;
      const Syscall* got = nullptr;
      const Syscall* wrote = nullptr;
      for (size_t j = k + 1; j < calls.size() && calls[j].enter < end; ++j) {
        const Syscall& r = calls[j];
        // Only the same connection can hold the reply; commands on other connections may be out at
        // the same time.
        if (r.port != w.port) continue;
        if (!reply && r.role == Syscall::kServerToStore && Reads(r.nr) && r.ret > 0 && r.exit >= w.enter) reply = &r;
        if (!got && r.role == Syscall::kAtStore && Reads(r.nr) && r.ret > 0 && r.exit >= w.enter) got = &r;
        if (got && !wrote && r.role == Syscall::kAtStore && Writes(r.nr) && r.enter >= got->exit) wrote = &r;
        if (reply && wrote) break;
      }
      // A command whose reply is not read within the call is no round trip, and it does not set
      // first_command either.
      if (!reply) continue;
      ++round_trips;
      if (!first_command) first_command = w.enter;
      // Spans may overlap. Two commands written at 10 and 20 µs whose replies are both read at 50
      // are two round trips, but Covered makes them 40 µs of waiting, not 70.
      waits.emplace_back(w.enter, reply->exit);
      if (got && wrote && wrote->enter <= reply->exit) own.emplace_back(got->exit, wrote->enter);
    }
    const double wait = Covered(waits);
    // Of the wait, what the server's own system calls took: writing the
    // command, looking for the reply, reading it.
    double wait_syscalls = 0;
    for (size_t k = from; k < calls.size() && calls[k].enter < answer->enter; ++k) {
      const Syscall& s = calls[k];
      // Calls that slept are left out, as their length is mostly the waiting itself.
      if (s.pid != parties.server || s.slept) continue;
      // The call must lie wholly inside one wait; the break keeps it from counting twice where
      // waits overlap.
      for (auto [from_ns, to_ns] : waits)
        if (s.enter >= from_ns && s.exit <= to_ns) {
          wait_syscalls += Us(s.enter, s.exit);
          break;
        }
    }
    double phase[kPhases];
    // Neighbouring phases share their boundary, so they add up to the call. With the request
    // written at 5, read at 30, the first command at 40, 50 of waiting, the answer at 110, read at
    // 130 and the end at 135, they are 5, 25, 10, 50, 20, 20 and 5. Without a command,
    // kServerBefore runs to the answer, and the wait and kServerAfter are 0.
    phase[kClientSends] = Us(start, sent->enter);
    phase[kRequestFlight] = Us(sent->enter, read->exit);
    phase[kServerBefore] = Us(read->exit, first_command.value_or(answer->enter));
    phase[kStoreWait] = wait;
    phase[kServerAfter] = first_command ? Us(*first_command, answer->enter) - wait : 0;
    phase[kAnswerFlight] = Us(answer->enter, received->exit);
    phase[kClientReturns] = Us(received->exit, end);
    for (int p = 0; p < kPhases; ++p) out.phase_us[static_cast<size_t>(p)].push_back(phase[p]);
    out.total_us.push_back(Us(start, end));
    out.store_own_us.push_back(Covered(own));
    out.store_wait_syscall_us.push_back(wait_syscalls);
    out.round_trips += round_trips;
    ++out.calls;

    // What the server did from this call's start to the next's.
    const int call = out.calls;
    // This window runs on to the next call's start, so it includes what the server still does
    // after the client has its answer; the phases above stop at the call's end.
    for (size_t k = from; k < calls.size() && calls[k].enter < next; ++k) {
      const Syscall& s = calls[k];
      // The marks are system calls of the benchmark itself and would inflate the client's count.
      if (s.pid == parties.client && !IsMark(s.nr, s.fd)) ++out.client_syscalls;
      for (const auto& store : parties.stores)
        if (store.pid && s.pid == store.pid) ++out.store_syscalls;
      if (s.pid != parties.server) continue;
      ++out.syscalls;
      ++out.syscalls_by_name[SyscallName(s.nr)];
      if (Polls(s.nr)) ++out.polls;
      if (!s.slept) out.syscall_us += Us(s.enter, s.exit);
    }
    // The binary search relies on the events being in time order.
    auto first = std::lower_bound(trace.events().begin(), trace.events().end(), start,
                                  [](const KernelEvent& e, int64_t t) { return e.ns < t; });
    std::set<int> cpus;
    for (auto it = first; it != trace.events().end() && it->ns < next; ++it) {
      const KernelEvent& e = *it;
      cpus.insert(e.cpu);
      // One entry per thread and call, however many events it has. Three threads in one call and
      // one in the next give 4 entries, a mean of 2.
      if (e.pid == parties.server) ran[{call, e.tid}] = true;
      if (e.kind == KernelEvent::kSleep && e.pid == parties.client) ++out.client_wakes;
      if (e.kind == KernelEvent::kSleep && e.pid == parties.server) {
        ++out.wakes;
        ++out.wakes_by_thread[trace.Name(e)];
      }
      if (e.kind == KernelEvent::kPreempted && e.pid == parties.server) ++out.preempted;
      // The woken thread's process is known only if that thread has an event of its own somewhere
      // in the trace; otherwise the lookup gives 0 and the wake-up is not attributed.
      if (e.kind == KernelEvent::kWaking && process_of[e.woken] == parties.server) {
        if (e.pid == parties.client) ++out.woken_by_client;
        else if (e.pid == parties.server && e.tid != e.woken) ++out.handed_off;
        else
          for (const auto& store : parties.stores)
            if (store.pid && e.pid == store.pid) ++out.woken_by_store;
      }
    }
    out.cpus += static_cast<double>(cpus.size());
  }
  out.server_threads = static_cast<double>(ran.size());
  // The remainder after the known wakers: 5 sleeps with 2, 1 and 1 attributed leave 1. Sleeps and
  // wake-ups are separate events and can fall on different sides of a window's edge, hence the
  // floor at 0.
  out.woken_otherwise = std::max(0.0, out.wakes - out.woken_by_client - out.woken_by_store - out.handed_off);
  // Up to here the fields hold sums over the calls. With no whole call found they stay 0 instead
  // of being divided by 0.
  if (out.calls > 0) {
    const double n = out.calls;
    for (double* x : {&out.round_trips, &out.server_threads, &out.wakes, &out.woken_by_client, &out.woken_by_store,
                      &out.handed_off, &out.woken_otherwise, &out.preempted, &out.cpus, &out.syscalls, &out.polls, &out.syscall_us,
                      &out.client_wakes, &out.client_syscalls, &out.store_syscalls})
      *x /= n;
    for (auto& [name, v] : out.wakes_by_thread) v /= n;
    for (auto& [name, v] : out.syscalls_by_name) v /= n;
  }
  return out;
}

// The three vectors run in parallel: index i is the same side in each.
void PrintPhases(const std::vector<std::string>& sides, const std::vector<CallPhases>& phases,
                 const std::vector<double>& untraced_p50, const std::string& store_name) {
  std::printf("  %-52s", "");
  for (const auto& s : sides) std::printf(" %19s", s.substr(0, 19).c_str());
  std::printf("\n  %-52s", "µs per call");
  for (size_t i = 0; i < sides.size(); ++i) std::printf(" %9s %9s", "p50", "mean");
  std::printf("\n");
  // A negative figure prints as a blank cell of the same width; rows with only a p50 or only a
  // mean pass -1 for the other.
  auto row = [&](const char* label, auto p50, auto mean) {
    std::printf("  %-52s", label);
    for (size_t i = 0; i < phases.size(); ++i) {
      const double a = p50(i), b = mean(i);
      if (a < 0) std::printf(" %9s", "");
      else std::printf(" %9.1f", a);
      if (b < 0) std::printf(" %9s", "");
      else std::printf(" %9.1f", b);
    }
    std::printf("\n");
  };
  row("call, untraced (p50 of its block)", [&](size_t i) { return untraced_p50[i]; }, [](size_t) { return -1.0; });
  row("call, traced (mark to mark)", [&](size_t i) { return Median(phases[i].total_us); },
      [&](size_t i) { return Mean(phases[i].total_us); });
  // These strings must outlive labels, which keeps only pointers into them.
  const std::string store_wait = "  " + store_name + ": commands written -> replies read";
  const std::string store_own = "    of which " + store_name + "'s own: read -> reply written";
  std::vector<const char*> labels = {"  client: call start -> request written",
                                 "  request: written -> read by the server",
                                 "  server: request read -> first command (or answer)",
                                 store_wait.c_str(),
                                 "  server: the rest, to its answer written",
                                 "  answer: written -> read by the client",
                                 "  client: answer read -> call returns"};
  bool round_trips = false;
  // One side with store round trips is enough to keep the store's rows for all, so that the
  // columns stay comparable.
  for (const CallPhases& p : phases) round_trips = round_trips || p.round_trips > 0;
  if (!round_trips) labels[kServerBefore] = "  server: request read -> answer written";
  for (int p = 0; p < kPhases; ++p) {
    if (!round_trips && (p == kStoreWait || p == kServerAfter)) continue;
    row(labels[p], [&](size_t i) { return Median(phases[i].phase_us[static_cast<size_t>(p)]); },
        [&](size_t i) { return Mean(phases[i].phase_us[static_cast<size_t>(p)]); });
    if (p == kStoreWait) {
      row(store_own.c_str(), [&](size_t i) { return Median(phases[i].store_own_us); },
          [&](size_t i) { return Mean(phases[i].store_own_us); });
      row("    of which the server's system calls (not asleep)", [&](size_t i) { return Median(phases[i].store_wait_syscall_us); },
          [&](size_t i) { return Mean(phases[i].store_wait_syscall_us); });
    }
  }
  std::printf("  %-52s", "per call (means)");
  for (size_t i = 0; i < sides.size(); ++i) std::printf(" %19s", "");
  std::printf("\n");
  auto count = [&](const char* label, double CallPhases::*field) {
    // Only the mean column is filled, as these fields hold one mean per side and no value per
    // call.
    row(label, [](size_t) { return -1.0; }, [&](size_t i) { return phases[i].*field; });
  };
  if (round_trips) count("  round trips to the store", &CallPhases::round_trips);
  count("  server threads that ran", &CallPhases::server_threads);
  count("  wake-ups of the server's threads", &CallPhases::wakes);
  count("    woken by the client", &CallPhases::woken_by_client);
  if (round_trips) count("    woken by the store", &CallPhases::woken_by_store);
  count("    woken by another of its threads (hand-offs)", &CallPhases::handed_off);
  count("    woken otherwise (timers, processes not traced)", &CallPhases::woken_otherwise);
  count("  preemptions of the server's threads", &CallPhases::preempted);
  count("  CPUs the call ran on (one: its parties took turns)", &CallPhases::cpus);
  count("  system calls of the server", &CallPhases::syscalls);
  count("    polls among them", &CallPhases::polls);
  count("    µs in those that did not sleep", &CallPhases::syscall_us);
  count("  wake-ups of the client", &CallPhases::client_wakes);
  count("  system calls of the client", &CallPhases::client_syscalls);
  if (round_trips) count("  system calls of the store", &CallPhases::store_syscalls);
  for (size_t i = 0; i < sides.size(); ++i) {
    std::printf("  %s, wake-ups by thread:", sides[i].c_str());
    for (const auto& [name, n] : phases[i].wakes_by_thread)
      if (n >= 0.01) std::printf(" %s %.2f;", name.c_str(), n);
    std::printf("\n  %s, system calls:", sides[i].c_str());
    // Counts are negated so that the plain ascending sort puts the most frequent call first and
    // orders ties by name; the sign is turned back for printing.
    std::vector<std::pair<double, std::string>> by;
    for (const auto& [name, n] : phases[i].syscalls_by_name) by.emplace_back(-n, name);
    std::sort(by.begin(), by.end());
    for (const auto& [n, name] : by)
      if (-n >= 0.01) std::printf(" %s %.2f;", name.c_str(), -n);
    std::printf("\n");
  }
}

}  // namespace fendal::bench
