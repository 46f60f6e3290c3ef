#pragma once
// Counts and times every command the clients of a pool finish:
// "mongo_commands" (histogram, seconds) and "mongo_command_errors" (counter),
// both labelled {instance: the database name, command: the command's name}.
// A reply that reports write errors or a write-concern error counts as a
// failure, though the server answered ok (a duplicate key on insert).
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "mongo/pool.h"

namespace fendal::mongo {

class CommandMonitor {
 public:
  // Registers both families in `registry`, or takes them from it when they
  // are there already.
  CommandMonitor(prometheus::Registry& registry, std::string instance);
  CommandMonitor(const CommandMonitor&) = delete;
  CommandMonitor& operator=(const CommandMonitor&) = delete;

  // What a pool tells the monitor of its commands (Pool::New); the monitor
  // must outlive the pool.
  CommandEvents Events();

  void Observe(std::string_view command, double seconds, bool failed);

  // Whether a succeeded command's reply carries write errors.
  static bool ReportsWriteErrors(const bson_t* reply);

 private:
  // The series of one command, looked up in the families once rather than
  // on every command.
  struct Series {
    prometheus::Histogram* duration = nullptr;
    prometheus::Counter* errors = nullptr;  // made with the command's first failure
  };

  std::string instance_;
  prometheus::Family<prometheus::Histogram>& commands_;
  prometheus::Family<prometheus::Counter>& errors_;
  std::mutex mu_;  // guards series_
  std::map<std::string, Series, std::less<>> series_;
};

}  // namespace fendal::mongo
