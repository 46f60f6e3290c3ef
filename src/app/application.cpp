#include "app/application.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/metrics_store_provider.h"
#include "app/mongo_probe.h"
#include "dao/contracts.h"
#include "log/logger.h"
#include "model/registry.h"
#include "mongo/storage_logger.h"
#include "redis/caching_daos.h"
#include "redis/client.h"
#include "redis/pool_metrics.h"
#include "redis/state_dao.h"
#include "redis/stripe_checkout_sessions_dao.h"
#include "redis/tokens_dao.h"
#include "rest/front_metrics.h"
#include "rest/metrics.h"
#include "serde/metric_text.h"
#include "service/grpc_server.h"
#include "service/metrics/metrics_streams.h"

namespace fendal::app {
namespace {

// Threads that load related records, shared by all calls; past them, loads
// wait their turn.
constexpr size_t kRelatedRecordsThreads = 64;

// The threads of the loads that requests fan out to: past a few, those a
// burst made leave once it has been over for a while.
Executor::Options LoadThreads(std::string name) {
  Executor::Options options = Executor::Named(std::move(name));
  options.kept_idle = 2;
  options.idle_time = std::chrono::seconds(10);
  return options;
}

// The health check's question to Redis: INFO of one section.
class RedisClientInfo : public rest::RedisInfo {
 public:
  explicit RedisClientInfo(redis::RedisClient* client) : client_(client) {}
  Error Info(const Context& ctx, std::string_view section) override {
    auto info = client_->Info(ctx, section);
    return info.ok() ? Error() : info.error();
  }

 private:
  redis::RedisClient* client_;
};

// The fatal line of a start-up step that failed: the error's text, with its
// cause when it has one.
[[noreturn]] void FatalOn(const log::Logger& logger, const Error& err) {
  if (err.Cause()) logger.WithError(err.Cause()).Fatal(err.Text());
  logger.Fatal(err.Text());
}

}  // namespace

Application::Application(const Settings& settings) : settings_(settings) {}
// The front goes first: the handlers it runs itself use the store. Its
// metrics drop out before it (a scrape in progress ends before its thread
// is joined).
Application::~Application() {
  front_metrics_.reset();
  front_.reset();
}

uint16_t Application::Port() const { return front_ ? front_->Port() : 0; }

void Application::Build() {
  const log::Logger& root = log::Root();

  // What the field tables declare across two record kinds is checked once,
  // before any component can use them; a bad table is a programming error.
  if (Error err = model::CheckFieldTables()) root.Fatal(err.Text());

  // The listener first, so the port is taken (or refused) before anything
  // else is built; nothing is accepted until Serve().
  auto front = net::Front::Listen(settings_.GetUint16(kPort), &router_);
  if (!front.ok()) root.Fatal("Failed listening");
  front_ = std::move(front).value();
  front_metrics_ = rest::NewFrontStatsCollector(front_.get());
  rest::RegisterCollectable(front_metrics_);

  // MongoDB is required: every record lives there. The attachment proves the
  // server answers: a devices store of its own reconciles the devices indexes
  // and looks up an id that no record has; each step that fails ends the
  // process with its own line.
  const Context app_ctx = Context::Background();
  const log::Logger& storage = mongo::StorageLogger();
  auto mongo_url = mongo::DiscoverMongoURL(settings_.Env());
  if (!mongo_url.ok()) FatalOn(storage, mongo_url.error());
  if (!*mongo_url) root.Fatal("A MONGO_URL is required");
  auto database = mongo::NewMongoDatabase(**mongo_url, *rest::DefaultRegistry());
  if (!database.ok()) FatalOn(storage, database.error());
  mongo_ = std::move(database).value();
  if (Error err = ProveMongoAnswers(app_ctx, *mongo_.pool, **mongo_url)) FatalOn(storage, err);
  auto stores = mongo::NewMongoStores(app_ctx, *mongo_.pool);
  if (!stores.ok()) FatalOn(storage, stores.error());
  stores_ = std::move(stores).value();

  // Redis is optional: without a URL the process runs without it.
  if (std::string url = redis::DiscoverRedisURL(settings_.Env()); !url.empty()) {
    auto client = redis::NewRedisClient(app_ctx, url);
    if (!client.ok()) FatalOn(root, client.error());
    redis_ = std::move(client).value();
    redis_pool_metrics_ = redis::NewPoolStatsCollector(redis_.get());
    rest::RegisterCollectable(redis_pool_metrics_);
    redis_info_ = std::make_unique<RedisClientInfo>(redis_.get());
  }
  stores_.state_dao = redis::NewStateDAO(redis_.get());
  stores_.tokens_dao = redis::NewTokensDAO(redis_.get());
  stores_.stripe_checkout_sessions_dao = redis::NewStripeCheckoutSessionsDAO(redis_.get());

  // The record cache sits in front of the cached kinds when Redis is
  // configured and caching is on; then every committed write, of any kind,
  // also evicts the copies of the other records it changed.
  const bool caching = settings_.GetBool(kEnableRedisModelCaching);
  redis::CacheStores(stores_, redis_.get(), caching);
  if (redis_ && caching) mongo_.pool->SetChangeListener(redis::EvictChangedCopies(redis_.get()));

  // The metrics store writes metric families as the conversion layer's
  // Prometheus text.
  stores_.metrics_dao = NewMetricsDAO(settings_, [](const std::vector<const store::v1::MetricFamily*>& families) {
    std::string text;
    for (const store::v1::MetricFamily* family : families)
      if (Error err = serde::MetricFamilyToStringBuilder(&text, *family)) return Result<std::string>(err);
    return Result<std::string>(std::move(text));
  });

  mongo_probe_ = std::make_unique<TagsProbe>(stores_.tags_dao.get());

  service::StoreDeps deps{dao::Borrow(stores_)};
  deps.redis_client = redis_.get();
  // The locators read the chassis, device, facility (and team) stores.
  chassis_locator_ = locator::NewChassisLocator(deps.chasses_dao, deps.devices_dao, deps.facilities_dao);
  deps.chassis_locator = chassis_locator_.get();
  device_locator_ = locator::NewDeviceLocator(deps.chasses_dao, deps.devices_dao, deps.facilities_dao, deps.teams_dao);
  deps.device_locator = device_locator_.get();
  // Each find with related records runs up to six loads at once.
  related_records_executor_ = std::make_unique<Executor>(kRelatedRecordsThreads, LoadThreads("related-loads"));
  deps.related_records_executor = related_records_executor_.get();
  metrics_executor_ = std::make_unique<Executor>(service::metrics::kCycleThreads, LoadThreads("metrics-cycle"));
  deps.metrics_executor = metrics_executor_.get();
  store_ = service::NewStoreGrpcServer(deps);

  grpc_service_ = std::make_unique<service::GrpcStoreService>(*store_);
  auto grpc_server = service::NewGrpcServer(grpc_service_.get());
  if (!grpc_server.ok()) root.WithError(grpc_server.error()).Fatal("Failed building the gRPC server");
  grpc_server_ = std::move(grpc_server).value();
  front_->SetGrpcServer(grpc_server_.get());
  direct_calls_ = std::make_unique<service::DirectCalls>(store_.get());
  front_->SetDirectCalls(direct_calls_.get());

  rest_ = rest::RestEndpoint::New(redis_info_.get(), &router_, mongo_probe_.get());
}

void Application::Serve() {
  const log::Logger& root = log::Root();
  // The front logs "Failed serving http2 connections" itself when its accept
  // loop fails; the process then stays up until SIGINT.
  if (Error err = front_->Start()) root.WithError(err).Error("Failed serving http2 connections");
  memory_release_ = std::make_unique<MemoryRelease>();
  root.Info("Fendal Store service started");
  if (root.Enabled(log::Level::Debug)) root.Debug("Using settings: " + settings_.Render());
}

void Application::Shutdown() {
  front_->Shutdown(std::chrono::seconds(5));  // also closes the listener
  log::Root().Info("HTTP2 endpoint shutdown");
  log::Root().Info("Shutting down");
}

}  // namespace fendal::app
