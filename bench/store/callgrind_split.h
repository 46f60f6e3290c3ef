#pragma once
// The instructions a server runs for a block of calls, by the part of the
// program that runs them, with the calls into the allocator and into
// memcpy/memmove: the server runs under callgrind (Debian package valgrind),
// whose counts are zeroed before the block and dumped after it. Instruction
// counts do not depend on the machine's load, so they show what a change
// saves where timings cannot; the server runs some 50 times slower, so its
// loop is handed on by the watch more often than at full speed.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fendal::bench {

// Per call.
struct InstructionSplit {
  double total = 0;
  std::vector<std::pair<std::string, double>> by_part;  // largest first
  std::vector<std::pair<std::string, double>> by_function;  // in the function itself, largest first
  double allocs = 0;  // calls into the allocator from outside it
  std::vector<std::pair<std::string, double>> alloc_callers;  // the functions making them, most first
  double copies = 0, copy_instructions = 0;  // calls to memcpy/memmove/memset, and what they ran
  std::map<std::string, double> inclusive;  // by function, with what it calls

  // The instructions of `function` with its callees (the sum over its
  // template instances): "fendal::net::Connection::ReadSome".
  double With(const std::string& function) const;
};

class Callgrind {
 public:
  // Why callgrind cannot run here; empty when it can.
  static std::string Unusable();

  // The path and arguments of valgrind that run a program under callgrind,
  // dumping into `dir`: the program's own command line follows them.
  static std::vector<std::string> Command(const std::string& dir);

  Callgrind(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}

  bool Zero() const;
  // Dumps the counts since the last Zero, and reads them as `calls` calls'.
  std::optional<InstructionSplit> Dump(int calls) const;

 private:
  pid_t pid_;
  std::string dir_;
};

// The split; first the instructions of each of `steps` (a label and a
// function, see With), those that ran.
void PrintSplit(const InstructionSplit& split, int calls, const std::vector<std::pair<std::string, std::string>>& steps);

}  // namespace fendal::bench
