#include "app/application.h"

#include <chrono>
#include <functional>
#include <optional>

#include "app/metrics_store_provider.h"
#include "app/mongo_probe.h"
#include "dao/contracts.h"
#include "log/logger.h"
#include "model/registry.h"
#include "redis/caching_daos.h"
#include "redis/client.h"
#include "redis/pool_metrics.h"
#include "redis/state_dao.h"
#include "redis/stripe_checkout_sessions_dao.h"
#include "redis/tokens_dao.h"
#include "rest/metrics.h"
#include "serde/metric_text.h"
#include "service/grpc_server.h"

namespace fendal::app {
namespace {

// Threads that load related records, shared by all calls; past them, loads
// wait their turn.
constexpr size_t kRelatedRecordsThreads = 64;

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

}  // namespace

Application::Application(const Settings& settings) : settings_(settings) {}
// The front goes first: the handlers it runs itself use the store.
Application::~Application() { front_.reset(); }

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

  // MongoDB is required: every record lives there. The attachment proves the
  // server answers through a look-up of an id that no record has.
  const Context app_ctx = Context::Background();
  std::optional<std::string> mongo_url = mongo::DiscoverMongoURL(settings_.Env());
  if (!mongo_url) root.Fatal("A MONGO_URL is required");
  mongo::AttachmentProbe probe;
  mongo_ = mongo::NewMongoDatabase(app_ctx, *mongo_url, *rest::DefaultRegistry(), std::ref(probe));
  mongo_daos_ = mongo::NewMongoDAOs(app_ctx, *mongo_.pool, probe.TakeDevices());

  // Redis is optional: without a URL the process runs without it.
  if (std::string url = redis::DiscoverRedisURL(settings_.Env()); !url.empty()) {
    redis_ = redis::NewRedisClient(Context::Background(), url);
    redis_pool_metrics_ = redis::NewPoolStatsCollector(redis_.get());
    rest::RegisterCollectable(redis_pool_metrics_);
    redis_info_ = std::make_unique<RedisClientInfo>(redis_.get());
  }
  state_dao_ = redis::NewStateDAO(redis_.get());
  tokens_dao_ = redis::NewTokensDAO(redis_.get());
  stripe_checkout_sessions_dao_ = redis::NewStripeCheckoutSessionsDAO(redis_.get());

  // The record cache sits in front of these kinds when Redis is configured
  // and caching is on; then every committed write, of any kind, also evicts
  // the copies of the other records it changed.
  const bool caching = settings_.GetBool(kEnableRedisModelCaching);
  mongo::MongoDAOs& cached = mongo_daos_;
  cached.chasses = redis::CachedChassesDAO(std::move(cached.chasses), redis_.get(), caching);
  cached.devices = redis::CachedDevicesDAO(std::move(cached.devices), redis_.get(), caching);
  cached.hats = redis::CachedHatsDAO(std::move(cached.hats), redis_.get(), caching);
  cached.teams = redis::CachedTeamsDAO(std::move(cached.teams), redis_.get(), caching);
  if (redis_ && caching) mongo_.pool->SetChangeListener(redis::EvictChangedCopies(redis_.get()));

  // The metrics store writes metric families as the conversion layer's
  // Prometheus text.
  metrics_ = NewMetricsDAO(settings_, [](const std::vector<const store::v1::MetricFamily*>& families) {
    std::string text;
    for (const store::v1::MetricFamily* family : families)
      if (Error err = serde::MetricFamilyToStringBuilder(&text, *family)) return Result<std::string>(err);
    return Result<std::string>(std::move(text));
  });

  mongo_probe_ = std::make_unique<TagsProbe>(mongo_daos_.tags.get());
  const mongo::MongoDAOs& m = mongo_daos_;

  service::StoreDeps deps;
  deps.redis_client = redis_.get();
  deps.metrics_dao = metrics_.get();
  deps.state_dao = state_dao_.get();
  deps.stripe_checkout_sessions_dao = stripe_checkout_sessions_dao_.get();
  deps.tokens_dao = tokens_dao_.get();
  deps.api_keys_dao = m.api_keys.get();
  deps.applications_dao = m.applications.get();
  deps.chasses_dao = m.chasses.get();
  deps.chassis_types_dao = m.chassis_types.get();
  deps.configs_dao = m.configs.get();
  deps.data_sources_dao = m.data_sources.get();
  deps.devices_dao = m.devices.get();
  deps.device_types_dao = m.device_types.get();
  deps.endpoints_dao = m.endpoints.get();
  deps.facilities_dao = m.facilities.get();
  deps.file_groups_dao = m.file_groups.get();
  deps.files_dao = m.files.get();
  deps.hats_dao = m.hats.get();
  deps.hat_types_dao = m.hat_types.get();
  deps.invites_dao = m.invites.get();
  deps.lambdas_dao = m.lambdas.get();
  deps.lambda_trigger_types_dao = m.lambda_trigger_types.get();
  deps.linked_accounts_dao = m.linked_accounts.get();
  deps.plans_dao = m.plans.get();
  deps.redfish_computer_systems_dao = m.redfish_computer_systems.get();
  deps.redfish_ethernet_interfaces_dao = m.redfish_ethernet_interfaces.get();
  deps.roles_dao = m.roles.get();
  deps.service_instances_dao = m.service_instances.get();
  deps.services_dao = m.services.get();
  deps.ssh_keys_dao = m.ssh_keys.get();
  deps.subscriptions_dao = m.subscriptions.get();
  deps.tags_dao = m.tags.get();
  deps.teams_dao = m.teams.get();
  deps.templates_dao = m.templates.get();
  deps.users_dao = m.users.get();
  // The locators read the chassis, device, facility (and team) stores.
  chassis_locator_ = locator::NewChassisLocator(deps.chasses_dao, deps.devices_dao, deps.facilities_dao);
  deps.chassis_locator = chassis_locator_.get();
  device_locator_ = locator::NewDeviceLocator(deps.chasses_dao, deps.devices_dao, deps.facilities_dao, deps.teams_dao);
  deps.device_locator = device_locator_.get();
  // Each find with related records runs up to six loads at once.
  related_records_executor_ = std::make_unique<Executor>(kRelatedRecordsThreads);
  deps.related_records_executor = related_records_executor_.get();
  store_ = service::NewStoreGrpcServer(deps);

  auto grpc_server = service::NewGrpcServer(store_.get());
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
  root.Info("Fendal Store service started");
  if (root.Enabled(log::Level::Debug)) root.Debug("Using settings: " + settings_.Render());
}

void Application::Shutdown() {
  front_->Shutdown(std::chrono::seconds(5));  // also closes the listener
  log::Root().Info("HTTP2 endpoint shutdown");
  log::Root().Info("Shutting down");
}

}  // namespace fendal::app
