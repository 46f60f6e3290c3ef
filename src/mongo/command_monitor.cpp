/*
 * Turns the driver's command events into Prometheus series. Events() supplies callbacks for
 * succeeded and failed commands, with this object as their context; they extract the name,
 * duration and outcome and call Observe. Observe finds or creates the command's series under the
 * lock, then records the values after releasing it.
 */
#include "mongo/command_monitor.h"

namespace fendal::mongo {
namespace {

// The driver reports durations in microseconds: 2500 becomes 0.0025.
double Seconds(int64_t micros) { return static_cast<double>(micros) / 1e6; }

}  // namespace

CommandEvents CommandMonitor::Events() {
  CommandEvents events;
  // The callbacks capture nothing and reach the monitor through the context pointer, as the
  // driver's C interface requires.
  events.succeeded = [](const mongoc_apm_command_succeeded_t* event, void* context) {
    static_cast<CommandMonitor*>(context)->Observe(mongoc_apm_command_succeeded_get_command_name(event),
                                                   Seconds(mongoc_apm_command_succeeded_get_duration(event)),
                                                   ReportsWriteErrors(mongoc_apm_command_succeeded_get_reply(event)));
  };
  events.failed = [](const mongoc_apm_command_failed_t* event, void* context) {
    static_cast<CommandMonitor*>(context)->Observe(mongoc_apm_command_failed_get_command_name(event),
                                                   Seconds(mongoc_apm_command_failed_get_duration(event)), true);
  };
  events.context = this;
  return events;
}

CommandMonitor::CommandMonitor(prometheus::Registry& registry, std::string instance)
    : instance_(std::move(instance)),
      commands_(prometheus::BuildHistogram()
                    .Name("mongo_commands")
                    .Help("Histogram of MongoDB commands")
                    .Register(registry)),
      errors_(prometheus::BuildCounter()
                  .Name("mongo_command_errors")
                  .Help("Number of MongoDB commands that have failed")
                  .Register(registry)) {}

void CommandMonitor::Observe(std::string_view command, double seconds, bool failed) {
  // A command of 7 ms falls in the 0.01 bucket; anything slower than 10 ms is counted only in the
  // implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.001, 0.005, 0.01};
  prometheus::Histogram* duration = nullptr;
  prometheus::Counter* errors = nullptr;
  {
    std::lock_guard lock(mu_);
    // The map's transparent comparison allows a lookup by string_view, so a string for the key is
    // built only when a command is first seen.
    auto it = series_.find(command);
    if (it == series_.end()) it = series_.emplace(std::string(command), Series{}).first;
    Series& s = it->second;
    const auto labels = [&] { return prometheus::Labels{{"instance", instance_}, {"command", std::string(command)}}; };
    if (!s.duration) s.duration = &commands_.Add(labels(), kBuckets);
    if (failed && !s.errors) s.errors = &errors_.Add(labels());
    // Copied out so that the metrics, which are thread-safe themselves, can be updated without
    // holding the lock.
    duration = s.duration;
    if (failed) errors = s.errors;
  }
  duration->Observe(seconds);
  if (errors) errors->Increment();
}

bool CommandMonitor::ReportsWriteErrors(const bson_t* reply) {
  if (!reply) return false;
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, "writeConcernError")) return true;
  // Searches again from the start of the reply, so the order of the two fields does not matter.
  if (!bson_iter_init_find(&it, reply, "writeErrors")) return false;
  // An empty list reports nothing.
  bson_iter_t child;
  return BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) && bson_iter_next(&child);
}

}  // namespace fendal::mongo
