#include "mongo/command_monitor.h"

#include "util/handle.h"

namespace fendal::mongo {
namespace {

using ApmCallbacks = Handle<mongoc_apm_callbacks_t, mongoc_apm_callbacks_destroy>;

double Seconds(int64_t micros) { return static_cast<double>(micros) / 1e6; }

void Succeeded(const mongoc_apm_command_succeeded_t* event) {
  auto* monitor = static_cast<CommandMonitor*>(mongoc_apm_command_succeeded_get_context(event));
  monitor->Observe(mongoc_apm_command_succeeded_get_command_name(event),
                   Seconds(mongoc_apm_command_succeeded_get_duration(event)),
                   CommandMonitor::ReportsWriteErrors(mongoc_apm_command_succeeded_get_reply(event)));
}

void Failed(const mongoc_apm_command_failed_t* event) {
  auto* monitor = static_cast<CommandMonitor*>(mongoc_apm_command_failed_get_context(event));
  monitor->Observe(mongoc_apm_command_failed_get_command_name(event),
                   Seconds(mongoc_apm_command_failed_get_duration(event)), true);
}

}  // namespace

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

bool CommandMonitor::Attach(mongoc_client_pool_t* pool) {
  ApmCallbacks callbacks(mongoc_apm_callbacks_new());
  mongoc_apm_set_command_succeeded_cb(callbacks.get(), Succeeded);
  mongoc_apm_set_command_failed_cb(callbacks.get(), Failed);
  return mongoc_client_pool_set_apm_callbacks(pool, callbacks.get(), this);
}

void CommandMonitor::Observe(std::string_view command, double seconds, bool failed) {
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.001, 0.005, 0.01};
  prometheus::Histogram* duration = nullptr;
  prometheus::Counter* errors = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = series_.find(command);
    if (it == series_.end()) it = series_.emplace(std::string(command), Series{}).first;
    Series& s = it->second;
    const auto labels = [&] { return prometheus::Labels{{"instance", instance_}, {"command", std::string(command)}}; };
    if (!s.duration) s.duration = &commands_.Add(labels(), kBuckets);
    if (failed && !s.errors) s.errors = &errors_.Add(labels());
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
  if (!bson_iter_init_find(&it, reply, "writeErrors")) return false;
  // An empty list reports nothing.
  bson_iter_t child;
  return BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) && bson_iter_next(&child);
}

}  // namespace fendal::mongo
