#pragma once
// The process's components, each built once, after what it needs, and kept
// for the life of the process. Start-up: Build() (the listener is bound first
// but accepts nothing yet), Serve() (accepting starts once everything is
// built), both on a thread of their own while the main thread waits for a
// signal, then, on SIGINT, Shutdown().
#include <grpcpp/grpcpp.h>

#include <memory>

#include "app/memory_release.h"
#include "app/settings.h"
#include "dao/stores.h"
#include "locator/chassis_locator.h"
#include "locator/device_locator.h"
#include "mongo_daos/mongo_daos.h"
#include "mongo/database.h"
#include "net/front.h"
#include "net/router.h"
#include "rest/endpoint.h"
#include "rest/health.h"
#include "service/direct_calls.h"
#include "service/grpc_store_service.h"
#include "service/store_grpc_server.h"
#include "util/executor.h"

namespace prometheus {
class Collectable;
}
namespace fendal::redis {
class RedisClient;
}

namespace fendal::app {

class Application {
 public:
  explicit Application(const Settings& settings);
  ~Application();

  // Builds every component. A component that cannot be built ends the
  // process with a fatal line (exit status 1).
  void Build();

  // Starts accepting connections and logs the start-up lines.
  void Serve();

  // Graceful HTTP shutdown (at most 5 seconds), closes the listener and logs
  // the shutdown lines. gRPC calls in progress are not waited for: they end
  // with the process.
  void Shutdown();

  // The bound port (after Build).
  uint16_t Port() const;

 private:
  const Settings& settings_;
  // Members are declared in build order, so they are destroyed in reverse.
  net::Router router_;
  std::unique_ptr<net::Front> front_;
  std::shared_ptr<prometheus::Collectable> front_metrics_;
  // The MongoDB database; Redis, when a Redis URL is configured, with its
  // pool metrics and the health check's view of it; then every store (those
  // kept in Redis are built also without Redis, and answer UNAVAILABLE then;
  // the metrics store only when one is configured).
  mongo::MongoDatabase mongo_;
  std::unique_ptr<redis::RedisClient> redis_;
  std::shared_ptr<prometheus::Collectable> redis_pool_metrics_;
  std::unique_ptr<rest::RedisInfo> redis_info_;
  dao::OwnedStores stores_;
  std::unique_ptr<rest::MongoProbe> mongo_probe_;
  std::unique_ptr<locator::ChassisLocator> chassis_locator_;
  std::unique_ptr<locator::DeviceLocator> device_locator_;
  // The threads of the related-record loads and of the metrics streams'
  // cycles, joined as the application goes (after the calls that use them).
  std::unique_ptr<Executor> related_records_executor_;
  std::unique_ptr<Executor> metrics_executor_;
  std::unique_ptr<service::StoreGrpcServer> store_;
  std::unique_ptr<service::GrpcStoreService> grpc_service_;  // the handlers as gRPC's server calls them
  std::unique_ptr<::grpc::Server> grpc_server_;
  std::unique_ptr<service::DirectCalls> direct_calls_;  // the unary calls the front serves itself
  std::unique_ptr<rest::RestEndpoint> rest_;
  // Gives freed memory back while serving.
  std::unique_ptr<MemoryRelease> memory_release_;
};

}  // namespace fendal::app
