#pragma once
// One call's wall time cut into phases at the system calls that move it on,
// as the kernel saw them (store/kernel_trace.h): the client writes the
// request, the server reads it, writes each store command, reads each reply,
// writes the answer, the client reads it. Between these, the phases are the
// caller's own work, the server's, the store's, and the kernel's (each write
// and the wake-up of its reader). Beside them, per call: the server's
// wake-ups by thread and by who woke them, its preemptions, and its system
// calls by name.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "store/kernel_trace.h"

namespace fendal::bench {

// Who took part, to tell the sockets apart.
struct CallParties {
  pid_t client = 0;  // the process that calls (its thread leaves the marks)
  pid_t server = 0;
  int server_port = 0;
  struct Store {
    std::string name;
    int port = 0;
    pid_t pid = 0;  // 0: not traced, the round trip is seen from the server only
  };
  std::vector<Store> stores;
};

// The phases, in order; they add up to the whole call.
enum Phase {
  kClientSends,    // the mark at the call's start -> the client writes the request
  kRequestFlight,  // -> the server has read it (the write itself, the wake-up, the read)
  kServerBefore,   // -> the server writes its first store command (or its answer)
  kStoreWait,      // commands written -> their replies read, while any is out
  kServerAfter,    // the server's time from its first command to its answer, less kStoreWait
  kAnswerFlight,   // the answer written -> the client has read it
  kClientReturns,  // -> the call has returned, the mark at its end
  kPhases
};

// What the calls of a trace cost, by phase and per call.
struct CallPhases {
  int calls = 0;                             // whole calls found in the trace
  std::vector<std::vector<double>> phase_us;  // [Phase][call]
  std::vector<double> total_us, store_own_us;  // store_own: command read -> reply written, at the store
  std::vector<double> store_wait_syscall_us;  // the server's own system calls within kStoreWait that did not sleep
  // Per call, from the call's start to the next call's:
  double round_trips = 0;
  double server_threads = 0;  // that ran
  double wakes = 0;           // sleeps of the server's threads, each ended by a wake-up
  double woken_by_client = 0, woken_by_store = 0, handed_off = 0;  // handed_off: one of its threads woke another
  double woken_otherwise = 0;  // by timers, signals or processes not traced
  double preempted = 0;
  double cpus = 0;  // the CPUs that the client, the server and the stores ran on, together
  double syscalls = 0, polls = 0;
  double syscall_us = 0;  // in system calls that did not sleep: the kernel's work for the server
  double client_wakes = 0, client_syscalls = 0, store_syscalls = 0;
  std::map<std::string, double> wakes_by_thread;  // by the thread's name as it went to sleep
  std::map<std::string, double> syscalls_by_name;
};

CallPhases PhasesOf(const KernelTrace& trace, const CallParties& parties);

double Median(std::vector<double> v);
double Mean(const std::vector<double>& v);

// The phases' table for the sides given, each with its untraced p50 of the
// same calls; then their per-call counts and lists.
void PrintPhases(const std::vector<std::string>& sides, const std::vector<CallPhases>& phases,
                 const std::vector<double>& untraced_p50, const std::string& store_name);

}  // namespace fendal::bench
