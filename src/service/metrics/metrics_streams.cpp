/*
 * Serves the metrics streams and stores incoming metrics. Stream checks a request and starts a
 * StreamLoop, which calls the loader for the account, team, facility, chassis or device with a
 * callback for the outcome. A loader allocates a state with a cell per figure, starts a Cycle
 * whose tasks query the store side by side, and seals it; the last task to end builds the reply
 * from the cells and passes it to the callback, or passes an error if any figure failed. The state
 * is shared because the loader returns before its tasks are done.
 */
#include "service/metrics/metrics_streams.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "model/inventory.h"
#include "service/grpc_status.h"
#include "service/metrics/metric_queries.h"
#include "status/status.h"
#include "util/status_code.h"

namespace fendal::service::metrics {
namespace {

// Built once, on first use, and shared by all calls; C++ makes that initialization thread-safe.
const Error& Unavailable() {
  static const Error err = Error::Status(code::kUnavailable, "Metrics services are unavailable");
  return err;
}

// One evaluation of a reply's figures: a task per figure, all started at
// once on the executor; each writes only its own cell, and a failing one logs
// its text and records its error (the last one recorded is the cycle's). The
// cells live in the state that `finish` holds; the last task to end (or
// Seal, when none is left) runs it with the recorded error.
class Cycle : public std::enable_shared_from_this<Cycle> {
 public:
  // The only way to make a cycle: the tasks call shared_from_this, which needs an object already
  // owned by a shared_ptr, so the constructor is private.
  static std::shared_ptr<Cycle> New(const Context& ctx, Executor& executor, std::function<void(Error)> finish) {
    return std::shared_ptr<Cycle>(new Cycle(ctx, executor, std::move(finish)));
  }

  // Adds one figure. The cell must lie in the state that the finish function holds, since the task
  // writes it after this call has returned. The failure text is kept as a pointer and must outlive
  // the task, as a literal does. Not to be called after Seal, when the cycle may already have
  // ended.
  template <class T, class Query>
  void Start(T* cell, const char* failure, Query query) {
    {
      // Counted before the task is handed over, because it may end before Submit returns. The lock
      // is needed as earlier tasks may be counting down at the same time.
      std::lock_guard lock(mu_);
      pending_++;
    }
    // The task's own reference keeps the cycle alive after the loader has dropped its pointer.
    std::function<void()> run = [self = shared_from_this(), cell, failure, query] {
      auto value = query(self->ctx_);
      if (value.ok()) {
        *cell = *value;
        // An empty error only counts the task as ended; it does not clear an error recorded by
        // another.
        self->Done({});
        return;
      }
      LogFailure(self->ctx_, ServerLogger(), value.error(), failure);
      self->Done(value.error());
    };
    // A stopped executor: the process is going away; the task runs here.
    if (!executor_.Submit(std::move(run))) run();
  }

  // Every task is started: the cycle ends once they have.
  void Seal() { Done({}); }

 private:
  Cycle(const Context& ctx, Executor& executor, std::function<void(Error)> finish)
      : ctx_(ctx), executor_(executor), finish_(std::move(finish)) {}

  // Counts one task, or Seal, as ended; the call that reaches zero ends the cycle. With five tasks
  // the count goes from 1 to 6, so even if all five end before Seal, one remains and the finish
  // function waits. The lock also makes the cells written by the other tasks visible to the last
  // one.
  void Done(const Error& err) {
    Error result;
    {
      std::lock_guard lock(mu_);
      if (err) err_ = err;
      if (--pending_ > 0) return;
      result = err_;
    }
    // Run outside the lock, so the callback may take its time or start further work. Only one call
    // gets here, so the function can be taken without the lock; taking it out also releases the
    // state and the callback once it has run, even if the cycle lives on a little.
    std::exchange(finish_, nullptr)(result);
  }

  // A copy, as the tasks outlive the caller's reference. The executor below is held by reference
  // and must outlive the cycle.
  const Context ctx_;
  Executor& executor_;
  std::mutex mu_;
  size_t pending_ = 1;  // Seal's
  Error err_;
  std::function<void(Error)> finish_;
};

// Passes an error through and makes a count of a figure, 2.9 becoming 2.
Result<uint64_t> Count(Result<double> value) {
  if (!value.ok()) return value.error();
  return ClampToCount(*value);
}

// The five counts that every reply carries.
struct Counts {
  uint64_t device_count = 0;
  uint64_t online_device_count = 0;
  uint64_t online_cores_count = 0;
  uint64_t online_memory_bytes = 0;
  uint64_t online_filesystem_bytes = 0;
};

// Starts the five count tasks over the series with `label` = `value`; the
// cells and both texts must live until the cycle ends.
void StartCounts(Cycle& cycle, Counts& c, dao::MetricsDAO& store, const std::string& label, const std::string& value) {
  // All five tasks capture the label and value by reference, so a caller must pass strings from
  // its state and not its own parameters or temporaries, which are gone when the tasks run.
  cycle.Start(&c.device_count, "Failed counting provisioned devices", [&store, &label, &value](const Context& ctx) {
    return Count(LoadLatestValueWithAgg(ctx, store, kProvisionedDevices, "sum", label, value));
  });
  cycle.Start(&c.online_device_count, "Failed counting online devices",
              [&store, &label, &value](const Context& ctx) { return CountOnlineDevices(ctx, store, label, value); });
  cycle.Start(&c.online_cores_count, "Failed counting online cores",
              [&store, &label, &value](const Context& ctx) -> Result<uint64_t> {
                auto cores = CountConnectedCores(ctx, store, label, value);
                if (!cores.ok()) return cores.error();
                // The query reads a signed number while the reply's count is unsigned; a negative
                // figure becomes 0 and does not wrap round to a huge count.
                return *cores > 0 ? static_cast<uint64_t>(*cores) : 0;
              });
  cycle.Start(&c.online_memory_bytes, "Failed counting online memory", [&store, &label, &value](const Context& ctx) {
    return Count(LoadLatestValueWithAgg(ctx, store, kMemTotalBytes, "sum", label, value));
  });
  cycle.Start(&c.online_filesystem_bytes, "Failed counting online filesystem size",
              [&store, &label, &value](const Context& ctx) {
                return Count(LoadLatestValueWithAgg(ctx, store, kFilesystemSizeBytes, "sum", label, value));
              });
}

// The replies are separate message types that share these five setters but no common base with
// them, hence the template.
template <class Reply>
void SetCounts(Reply& reply, const Counts& c) {
  reply.set_device_count(c.device_count);
  reply.set_online_device_count(c.online_device_count);
  reply.set_online_cores_count(c.online_cores_count);
  reply.set_online_memory_bytes(c.online_memory_bytes);
  reply.set_online_filesystem_bytes(c.online_filesystem_bytes);
}

void TraceLoader(const char* entry, const char* field, const std::string& id) {
  const log::Logger& logger = ServerLogger();
  // Tested first so that no logger with a field is built when tracing is off.
  if (logger.Enabled(log::Level::Trace)) logger.WithField(field, id).Trace(entry);
}

}  // namespace

MetricsStreams::MetricsStreams(dao::MetricsDAO* metrics, dao::DevicesDAO* devices, dao::HatsDAO* hats,
                               Executor* executor)
    : metrics_(metrics), devices_(devices), hats_(hats), executor_(executor) {}

Error MetricsStreams::StoreMetrics(const Context& ctx, const pb::StoreMetricsRequest& req) {
  if (!metrics_) return Unavailable();
  // The store gets pointers into the request and not copies, so they hold only as long as the
  // request does.
  std::vector<const pb::MetricFamily*> families;
  families.reserve(req.metric_families_size());
  for (const pb::MetricFamily& f : req.metric_families()) families.push_back(&f);
  if (Error err = metrics_->CreateMultiple(ctx, std::nullopt, families)) {
    dao::LogDaoError(ServerLogger(), err, "Failed storing metrics");
    return status::ToGrpcError(err);
  }
  return {};
}

template <class Reply, class Load>
void MetricsStreams::Stream(std::shared_ptr<StreamCall> call, const std::string& id, float frequency, Load load) {
  // Refusals also go through Finish, so the client gets a status on every path. The missing store
  // is tested first and hides a bad frequency.
  if (!metrics_) return call->Finish(ToGrpcStatus(Unavailable()));
  // There is no period when the frequency does not fit the limits named in the message below, so
  // no loop is started for it.
  auto period = StreamPeriod(frequency);
  if (!period) {
    char text[160];
    std::snprintf(text, sizeof text, "Invalid frequency %g: 1/frequency must give 1 to 9223372036 whole seconds",
                  static_cast<double>(frequency));
    return call->Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, text));
  }
  // The id goes on as it is: an empty one selects the series without the
  // label, or looks up a device of no id.
  StreamLoop<Reply>::Start(std::move(call), *period, *executor_,
                           [self = *this, id, load](const Context& c, CycleDone<Reply> done) mutable {
                             (self.*load)(c, id, std::move(done));
                           });
}

void MetricsStreams::StreamAccountMetrics(std::shared_ptr<StreamCall> call,
                                          const pb::StreamAccountMetricsRequest& req) {
  // The member function's address tells Stream which loader to call on each cycle; its reply type
  // must match the one named here.
  Stream<pb::StreamAccountMetricsResponse>(std::move(call), req.account_id(), req.frequency(),
                                           &MetricsStreams::LoadAccountMetrics);
}

void MetricsStreams::StreamTeamMetrics(std::shared_ptr<StreamCall> call, const pb::StreamTeamMetricsRequest& req) {
  Stream<pb::StreamTeamMetricsResponse>(std::move(call), req.team_id(), req.frequency(),
                                        &MetricsStreams::LoadTeamMetrics);
}

void MetricsStreams::StreamFacilityMetrics(std::shared_ptr<StreamCall> call,
                                           const pb::StreamFacilityMetricsRequest& req) {
  Stream<pb::StreamFacilityMetricsResponse>(std::move(call), req.facility_id(), req.frequency(),
                                            &MetricsStreams::LoadFacilityMetrics);
}

void MetricsStreams::StreamChassisMetrics(std::shared_ptr<StreamCall> call,
                                          const pb::StreamChassisMetricsRequest& req) {
  Stream<pb::StreamChassisMetricsResponse>(std::move(call), req.chassis_id(), req.frequency(),
                                           &MetricsStreams::LoadChassisMetrics);
}

void MetricsStreams::StreamDeviceMetrics(std::shared_ptr<StreamCall> call, const pb::StreamDeviceMetricsRequest& req) {
  Stream<pb::StreamDeviceMetricsResponse>(std::move(call), req.device_id(), req.frequency(),
                                          &MetricsStreams::LoadDeviceMetrics);
}

template <class Reply>
void MetricsStreams::LoadCounts(const Context& ctx, const char* entry, const char* field, const char* label,
                                const std::string& id, CycleDone<Reply> done) {
  // The body shared by the account, team and facility loaders, which differ only in reply type,
  // label and trace texts.
  TraceLoader(entry, field, id);
  struct State {
    std::string label, id;
    Counts counts;
  };
  // The label and id are copied into the state because the tasks refer to them after this call has
  // returned.
  auto state = std::make_shared<State>(State{label, id, {}});
  auto cycle = Cycle::New(ctx, *executor_, [state, done = std::move(done)](Error err) {
    // One failed figure fails the whole reply: the figures that did arrive are dropped and not
    // sent with zeros beside them.
    if (err) return done(err);
    Reply reply;
    SetCounts(reply, state->counts);
    done(std::move(reply));
  });
  // The strings passed are those of the state, not the parameters, and the finish function keeps
  // that state alive until the last task has ended.
  StartCounts(*cycle, state->counts, *metrics_, state->label, state->id);
  cycle->Seal();
}

void MetricsStreams::LoadAccountMetrics(const Context& ctx, const std::string& account_id,
                                        CycleDone<pb::StreamAccountMetricsResponse> done) {
  LoadCounts<pb::StreamAccountMetricsResponse>(ctx, "loadAccountMetrics()", "account", kAccountLabel, account_id,
                                               std::move(done));
}

void MetricsStreams::LoadTeamMetrics(const Context& ctx, const std::string& team_id,
                                     CycleDone<pb::StreamTeamMetricsResponse> done) {
  LoadCounts<pb::StreamTeamMetricsResponse>(ctx, "loadTeamMetrics()", "team", kTeamLabel, team_id, std::move(done));
}

void MetricsStreams::LoadFacilityMetrics(const Context& ctx, const std::string& facility_id,
                                         CycleDone<pb::StreamFacilityMetricsResponse> done) {
  LoadCounts<pb::StreamFacilityMetricsResponse>(ctx, "loadFacilityMetrics()", "facility", kFacilityLabel,
                                                facility_id, std::move(done));
}

void MetricsStreams::LoadChassisMetrics(const Context& ctx, const std::string& chassis_id,
                                        CycleDone<pb::StreamChassisMetricsResponse> done) {
  TraceLoader("loadChassisMetrics()", "chassis", chassis_id);
  // The counts cover the series that carry the chassis's flag label, the
  // temperatures those labelled with the chassis.
  struct State {
    std::string chassis_id, flag, one = "1", label = kChassisLabel;
    Counts counts;
    std::map<std::string, double> temps;
    double max_temp = 0, mean_temp = 0, min_temp = 0;
  };
  auto s = std::make_shared<State>();
  s->chassis_id = chassis_id;
  // For the chassis c1 the flag label is fendal_chassisId_c1 and the value sought is 1. That value
  // is a string in the state because the count tasks keep a reference to it.
  s->flag = kChassisFlagPrefix + chassis_id;
  dao::MetricsDAO& store = *metrics_;
  auto cycle = Cycle::New(ctx, *executor_, [s, done = std::move(done)](Error err) {
    if (err) return done(err);
    pb::StreamChassisMetricsResponse reply;
    SetCounts(reply, s->counts);
    reply.mutable_current_temps_by_device_c()->insert(s->temps.begin(), s->temps.end());
    reply.set_devices_max_temp_c(s->max_temp);
    reply.set_devices_mean_temp_c(s->mean_temp);
    reply.set_devices_min_temp_c(s->min_temp);
    done(std::move(reply));
  });
  // Five counts and the four temperature figures below make nine tasks, all under way together.
  StartCounts(*cycle, s->counts, store, s->flag, s->one);
  const std::string& id = s->chassis_id;
  const std::string& label = s->label;
  cycle->Start(&s->temps, "Failed requesting chassis current temps",
               [&store, &id](const Context& c) { return LoadChassisCurrentTempsC(c, store, id); });
  // Maximum, mean and minimum are queries of their own and are not worked out from the map, so
  // they need not agree with it exactly. They also select by the chassis label alone, while the
  // map is limited to the agents' job. Without data they are 0 and the map is empty.
  cycle->Start(&s->max_temp, "Failed requesting chassis max device temp", [&store, &label, &id](const Context& c) {
    return LoadLatestValueWithAgg(c, store, kHwmonTempCelsius, "max", label, id);
  });
  cycle->Start(&s->mean_temp, "Failed requesting chassis mean device temp", [&store, &label, &id](const Context& c) {
    return LoadLatestValueWithAgg(c, store, kHwmonTempCelsius, "avg", label, id);
  });
  cycle->Start(&s->min_temp, "Failed requesting chassis min device temp", [&store, &label, &id](const Context& c) {
    return LoadLatestValueWithAgg(c, store, kHwmonTempCelsius, "min", label, id);
  });
  cycle->Seal();
}

void MetricsStreams::LoadDeviceMetrics(const Context& ctx, const std::string& device_id,
                                       CycleDone<pb::StreamDeviceMetricsResponse> done) {
  TraceLoader("loadDeviceMetrics()", "device", device_id);
  // The look-ups read the record store: a task of their own, then the figures.
  std::function<void()> lookup = [self = *this, ctx, device_id, done = std::move(done)]() mutable {
    // The copies of the context, the id and this object in the task let it run after the loader
    // has returned; the stores behind the copied pointers must still exist.
    auto device = self.devices_->FindByID(ctx, device_id);
    if (!device.ok()) {
      LogFailure(ctx, ServerLogger(), device.error(), "Failed looking up device");
      return done(status::ToGrpcError(device.error()));
    }
    bool ups_hat = false;
    // A device without a HAT is normal and skips the look-up. A HAT id that cannot be found,
    // though, ends the cycle with an error.
    if (!device->HatID.empty()) {
      auto hat = self.hats_->FindByID(ctx, device->HatID);
      if (!hat.ok()) {
        LogFailure(ctx, ServerLogger(), hat.error(), "Failed looking up HAT");
        return done(status::ToGrpcError(hat.error()));
      }
      ups_hat = hat->HatTypeID == kSixfabUpsHatTypeID;
    }
    // The callback is moved on, so from here the figures' cycle alone reports the outcome; each
    // earlier return has reported it itself.
    self.LoadDeviceFigures(ctx, device_id, ups_hat, std::move(done));
  };
  if (!executor_->Submit(std::move(lookup))) lookup();
}

// Second step of the device loader, run once it is known whether the device carries the UPS HAT.
// That decides both which queries are started and whether the reply gets its extra entries.
void MetricsStreams::LoadDeviceFigures(const Context& ctx, const std::string& device_id, bool ups_hat,
                                       CycleDone<pb::StreamDeviceMetricsResponse> done) {
  struct State {
    std::string device_id, label = kDeviceLabel;
    bool ups_hat = false;
    Counts counts;
    double temp = 0;
    double battery_health = 0, battery_level = 0, fan_speed = 0, working_mode = 0;
    SensorTrio current, power, temperature, voltage;
  };
  auto s = std::make_shared<State>();
  s->device_id = device_id;
  s->ups_hat = ups_hat;
  dao::MetricsDAO& store = *metrics_;
  auto cycle = Cycle::New(ctx, *executor_, [s, done = std::move(done)](Error err) {
    if (err) return done(err);
    pb::StreamDeviceMetricsResponse reply;
    SetCounts(reply, s->counts);
    reply.set_device_temp_c(s->temp);
    // Sixteen entries: three sensors for each of four measures, and four single figures. For any
    // other device the map stays empty, so that zeros are not taken for readings.
    if (s->ups_hat) {
      auto& oem = *reply.mutable_oem();
      auto put = [&oem](const char* name, double v) { oem[std::string(kUpsHatKeyPrefix) + name] = v; };
      put("batteryCurrent", s->current.battery);
      put("inputCurrent", s->current.input);
      put("systemCurrent", s->current.system);
      put("batteryPower", s->power.battery);
      put("inputPower", s->power.input);
      put("systemPower", s->power.system);
      put("batteryTempC", s->temperature.battery);
      put("inputTempC", s->temperature.input);
      put("systemTempC", s->temperature.system);
      put("batteryVoltage", s->voltage.battery);
      put("inputVoltage", s->voltage.input);
      put("systemVoltage", s->voltage.system);
      put("batteryHealth", s->battery_health);
      put("batteryLevel", s->battery_level);
      put("fanSpeed", s->fan_speed);
      put("workingMode", s->working_mode);
    }
    done(std::move(reply));
  });
  // These are references into the state, so the tasks that capture them refer to the state's
  // strings and not to this function's variables.
  const std::string& id = s->device_id;
  const std::string& label = s->label;
  StartCounts(*cycle, s->counts, store, label, id);
  cycle->Start(&s->temp, "Failed getting temp", [&store, &label, &id](const Context& c) {
    return LoadLatestValue(c, store, kHwmonTempCelsius, label, id);
  });
  // Both helpers return a query for Start and run nothing themselves. The metric name is kept as a
  // pointer, which the literals below allow.
  auto latest = [&store, &label, &id](const char* metric) {
    return [&store, &label, &id, metric](const Context& c) { return LoadLatestValue(c, store, metric, label, id); };
  };
  auto trio = [&store, &id](UpsHatMeasure measure) {
    return [&store, &id, measure](const Context& c) { return GetSixfabUpsHatTrio(c, store, measure, id); };
  };
  // Eight more tasks, making fourteen in all with the five counts and the temperature; each trio
  // fills three values with one query.
  if (ups_hat) {
    cycle->Start(&s->battery_health, "Failed getting Sixfab UPS HAT battery health",
                 latest("node_hwmon_sixfab_battery_health"));
    cycle->Start(&s->battery_level, "Failed getting Sixfab UPS HAT battery level",
                 latest("node_hwmon_sixfab_battery_level"));
    cycle->Start(&s->current, "Failed getting Sixfab UPS HAT current", trio(UpsHatMeasure::Current));
    cycle->Start(&s->fan_speed, "Failed getting Sixfab UPS HAT fan speed", latest("node_hwmon_sixfab_fan_speed"));
    cycle->Start(&s->power, "Failed getting Sixfab UPS HAT power", trio(UpsHatMeasure::Power));
    cycle->Start(&s->temperature, "Failed getting Sixfab UPS HAT temperature", trio(UpsHatMeasure::Temperature));
    cycle->Start(&s->voltage, "Failed getting Sixfab UPS HAT voltage", trio(UpsHatMeasure::Voltage));
    cycle->Start(&s->working_mode, "Failed getting Sixfab UPS HAT working mode",
                 latest("node_hwmon_sixfab_working_mode"));
  }
  // Must follow the last Start. It gives up the count held since construction, after which the
  // cycle can end at any moment, possibly within this call.
  cycle->Seal();
}

}  // namespace fendal::service::metrics
