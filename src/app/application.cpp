#include "app/application.h"

#include <chrono>

#include "app/mongo_probe.h"
#include "dao/contracts.h"
#include "log/logger.h"
#include "model/registry.h"
#include "service/grpc_server.h"

namespace fendal::app {

Application::Application(const Settings& settings) : settings_(settings) {}
Application::~Application() = default;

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

  dao::TagsDAO* tags_dao = nullptr;
  mongo_probe_ = std::make_unique<TagsProbe>(tags_dao);

  store_ = service::NewStoreGrpcServer(
      /*chassisLocator=*/nullptr,
      /*deviceLocator=*/nullptr,
      /*redisClient=*/nullptr,
      /*apiKeysDAO=*/nullptr,
      /*applicationsDAO=*/nullptr,
      /*chassesDAO=*/nullptr,
      /*chassisTypesDAO=*/nullptr,
      /*configsDAO=*/nullptr,
      /*dataSourcesDAO=*/nullptr,
      /*devicesDAO=*/nullptr,
      /*deviceTypesDAO=*/nullptr,
      /*endpointsDAO=*/nullptr,
      /*facilitiesDAO=*/nullptr,
      /*fileGroupsDAO=*/nullptr,
      /*filesDAO=*/nullptr,
      /*hatsDAO=*/nullptr,
      /*hatTypesDAO=*/nullptr,
      /*invitesDAO=*/nullptr,
      /*lambdasDAO=*/nullptr,
      /*lambdaTriggerTypesDAO=*/nullptr,
      /*linkedAccountsDAO=*/nullptr,
      /*metricsDAO=*/nullptr,
      /*plansDAO=*/nullptr,
      /*redfishComputerSystemsDAO=*/nullptr,
      /*redfishEthernetInterfacesDAO=*/nullptr,
      /*rolesDAO=*/nullptr,
      /*serviceInstancesDAO=*/nullptr,
      /*servicesDAO=*/nullptr,
      /*sshKeysDAO=*/nullptr,
      /*stateDAO=*/nullptr,
      /*stripeCheckoutSessionsDAO=*/nullptr,
      /*subscriptionsDAO=*/nullptr,
      tags_dao,
      /*teamsDAO=*/nullptr,
      /*templatesDAO=*/nullptr,
      /*tokensDAO=*/nullptr,
      /*usersDAO=*/nullptr);

  auto grpc_server = service::NewGrpcServer(store_.get());
  if (!grpc_server.ok()) root.WithError(grpc_server.error()).Fatal("Failed building the gRPC server");
  grpc_server_ = std::move(grpc_server).value();
  front_->SetGrpcServer(grpc_server_.get());

  rest_ = rest::RestEndpoint::New(/*redis=*/nullptr, &router_, mongo_probe_.get());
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
