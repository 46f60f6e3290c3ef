#pragma once
// StoreGrpcServer: the one object that answers every method of the Store
// service. The generated service class dispatches each call by its full method
// name to the override of the same name; a name outside the service table is
// answered UNIMPLEMENTED by the gRPC layer without reaching this object.
//
// The handlers live in one file per resource group (store_grpc_server_*.cpp).
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string_view>

#include "dao/contracts.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "service/server_logger.h"
#include "service/store_deps.h"
#include "service/streams.h"

namespace fendal::service {

namespace pb = ::fendal::store::v1;

// The declarations of the three method shapes, as the generated service has them.
#define FENDAL_STORE_UNARY(M) \
  ::grpc::Status M(::grpc::ServerContext* ctx, const pb::M##Request* req, pb::M##Response* resp) override
#define FENDAL_STORE_SERVER_STREAM(M)                                      \
  ::grpc::Status M(::grpc::ServerContext* ctx, const pb::M##Request* req, \
                   ::grpc::ServerWriter<pb::M##Response>* writer) override
#define FENDAL_STORE_CLIENT_STREAM(M)                                                     \
  ::grpc::Status M(::grpc::ServerContext* ctx, ::grpc::ServerReader<pb::M##Request>* reader, \
                   pb::M##Response* resp) override

// The definition of a unary handler, for the files of the resource families:
// FENDAL_HANDLER(FindAccount) { return Find<Accounts>(FENDAL_CALL, *req, resp); }
#define FENDAL_HANDLER(M) \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext* ctx, const pb::M##Request* req,  \
                                    [[maybe_unused]] pb::M##Response* resp)
// The shapes' view of the call being handled (see service/shapes.h).
#define FENDAL_CALL ::fendal::service::Handler{deps_, ctx, __func__}

class StoreGrpcServer final : public pb::Store::Service {
 public:
  // Holds what it is given and nothing else; none of it is owned. Every store
  // must be there (the Redis client and the metrics store may be absent).
  explicit StoreGrpcServer(const StoreDeps& deps) : deps_(deps) {}

  // The 156 methods, in the order of the service table.
  FENDAL_STORE_UNARY(CreateAccount);
  FENDAL_STORE_UNARY(CreateApiKey);
  FENDAL_STORE_UNARY(CreateApplication);
  FENDAL_STORE_UNARY(CreateChassis);
  FENDAL_STORE_UNARY(CreateChassisType);
  FENDAL_STORE_UNARY(CreateDataSource);
  FENDAL_STORE_UNARY(CreateDevice);
  FENDAL_STORE_UNARY(CreateDeviceType);
  FENDAL_STORE_UNARY(CreateEndpoint);
  FENDAL_STORE_UNARY(CreateFacility);
  FENDAL_STORE_UNARY(CreateFileGroup);
  FENDAL_STORE_UNARY(CreateHat);
  FENDAL_STORE_UNARY(CreateHatType);
  FENDAL_STORE_UNARY(CreateInvite);
  FENDAL_STORE_UNARY(CreateLambda);
  FENDAL_STORE_UNARY(CreateLambdaTriggerType);
  FENDAL_STORE_UNARY(CreateLinkedAccount);
  FENDAL_STORE_UNARY(CreatePlan);
  FENDAL_STORE_UNARY(CreateRole);
  FENDAL_STORE_UNARY(CreateService);
  FENDAL_STORE_UNARY(CreateServiceInstance);
  FENDAL_STORE_UNARY(CreateSshKey);
  FENDAL_STORE_UNARY(CreateStripeCheckoutSession);
  FENDAL_STORE_UNARY(CreateSubscription);
  FENDAL_STORE_UNARY(CreateTag);
  FENDAL_STORE_UNARY(CreateTeam);
  FENDAL_STORE_UNARY(CreateTemplate);
  FENDAL_STORE_UNARY(CreateTokens);
  FENDAL_STORE_UNARY(CreateOrFindDeviceConfig);
  FENDAL_STORE_UNARY(DeleteAccount);
  FENDAL_STORE_UNARY(DeleteApiKey);
  FENDAL_STORE_UNARY(DeleteApplication);
  FENDAL_STORE_UNARY(DeleteChassis);
  FENDAL_STORE_UNARY(DeleteChassisType);
  FENDAL_STORE_UNARY(DeleteDataSource);
  FENDAL_STORE_UNARY(DeleteDevice);
  FENDAL_STORE_UNARY(DeleteDeviceType);
  FENDAL_STORE_UNARY(DeleteEndpoint);
  FENDAL_STORE_UNARY(DeleteFacility);
  FENDAL_STORE_UNARY(DeleteFileGroup);
  FENDAL_STORE_UNARY(DeleteHat);
  FENDAL_STORE_UNARY(DeleteHatType);
  FENDAL_STORE_UNARY(DeleteInvite);
  FENDAL_STORE_UNARY(DeleteLambda);
  FENDAL_STORE_UNARY(DeleteLambdaTriggerType);
  FENDAL_STORE_UNARY(DeleteLinkedAccount);
  FENDAL_STORE_UNARY(DeletePlan);
  FENDAL_STORE_UNARY(DeleteRole);
  FENDAL_STORE_UNARY(DeleteService);
  FENDAL_STORE_UNARY(DeleteServiceInstance);
  FENDAL_STORE_UNARY(DeleteSshKey);
  FENDAL_STORE_UNARY(DeleteSubscription);
  FENDAL_STORE_UNARY(DeleteTag);
  FENDAL_STORE_UNARY(DeleteTeam);
  FENDAL_STORE_UNARY(DeleteTemplate);
  FENDAL_STORE_UNARY(DeviceTunnelEnqueueDeviceReply);
  FENDAL_STORE_UNARY(DeviceTunnelEnqueueToDeviceOutbox);
  FENDAL_STORE_UNARY(DeviceTunnelReceiveReplyFromDevice);
  FENDAL_STORE_UNARY(FindAccessToken);
  FENDAL_STORE_UNARY(FindAccount);
  FENDAL_STORE_UNARY(FindApiKey);
  FENDAL_STORE_UNARY(FindApplication);
  FENDAL_STORE_UNARY(FindChassis);
  FENDAL_STORE_UNARY(FindChassisType);
  FENDAL_STORE_UNARY(FindDataSource);
  FENDAL_STORE_UNARY(FindDevice);
  FENDAL_STORE_UNARY(FindDeviceConfig);
  FENDAL_STORE_UNARY(FindDeviceType);
  FENDAL_STORE_UNARY(FindEndpoint);
  FENDAL_STORE_UNARY(FindFacility);
  FENDAL_STORE_UNARY(FindFileGroup);
  FENDAL_STORE_UNARY(FindFileInfo);
  FENDAL_STORE_UNARY(FindHat);
  FENDAL_STORE_UNARY(FindHatType);
  FENDAL_STORE_UNARY(FindInvite);
  FENDAL_STORE_UNARY(FindLambda);
  FENDAL_STORE_UNARY(FindLambdaTriggerType);
  FENDAL_STORE_UNARY(FindLinkedAccount);
  FENDAL_STORE_UNARY(FindPlan);
  FENDAL_STORE_UNARY(FindRedfishComputerSystem);
  FENDAL_STORE_UNARY(FindRefreshToken);
  FENDAL_STORE_UNARY(FindRole);
  FENDAL_STORE_UNARY(FindService);
  FENDAL_STORE_UNARY(FindServiceInstance);
  FENDAL_STORE_UNARY(FindSshKey);
  FENDAL_STORE_UNARY(FindStripeCheckoutSession);
  FENDAL_STORE_UNARY(FindSubscription);
  FENDAL_STORE_UNARY(FindTag);
  FENDAL_STORE_UNARY(FindTeam);
  FENDAL_STORE_UNARY(FindTemplate);
  FENDAL_STORE_UNARY(FindAccounts);
  FENDAL_STORE_UNARY(FindApiKeys);
  FENDAL_STORE_UNARY(FindApplications);
  FENDAL_STORE_UNARY(FindChasses);
  FENDAL_STORE_UNARY(FindChassisTypes);
  FENDAL_STORE_UNARY(FindDataSources);
  FENDAL_STORE_UNARY(FindDevices);
  FENDAL_STORE_UNARY(FindDeviceTypes);
  FENDAL_STORE_UNARY(FindEndpoints);
  FENDAL_STORE_UNARY(FindFacilities);
  FENDAL_STORE_UNARY(FindFileGroups);
  FENDAL_STORE_UNARY(FindFileInfos);
  FENDAL_STORE_UNARY(FindHats);
  FENDAL_STORE_UNARY(FindHatTypes);
  FENDAL_STORE_UNARY(FindInvites);
  FENDAL_STORE_UNARY(FindLambdas);
  FENDAL_STORE_UNARY(FindLambdaTriggerTypes);
  FENDAL_STORE_UNARY(FindLinkedAccounts);
  FENDAL_STORE_UNARY(FindPlans);
  FENDAL_STORE_UNARY(FindRoles);
  FENDAL_STORE_UNARY(FindServiceInstances);
  FENDAL_STORE_UNARY(FindServices);
  FENDAL_STORE_UNARY(FindSshKeys);
  FENDAL_STORE_UNARY(FindSubscriptions);
  FENDAL_STORE_UNARY(FindTags);
  FENDAL_STORE_UNARY(FindTeams);
  FENDAL_STORE_UNARY(FindTemplates);
  FENDAL_STORE_UNARY(LocateDevice);
  FENDAL_STORE_UNARY(Noop);
  FENDAL_STORE_UNARY(StoreMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamAccountMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamChassisMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamDeviceMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamDeviceTunnelOutbox);
  FENDAL_STORE_SERVER_STREAM(StreamFacilityMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamTeamMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamDownloadedFile);
  FENDAL_STORE_CLIENT_STREAM(StreamUploadedFile);
  FENDAL_STORE_UNARY(TrackActiveAccount);
  FENDAL_STORE_UNARY(TrackActiveDevice);
  FENDAL_STORE_UNARY(UpdateAccount);
  FENDAL_STORE_UNARY(UpdateApiKey);
  FENDAL_STORE_UNARY(UpdateApplication);
  FENDAL_STORE_UNARY(UpdateChassis);
  FENDAL_STORE_UNARY(UpdateChassisType);
  FENDAL_STORE_UNARY(UpdateDataSource);
  FENDAL_STORE_UNARY(UpdateDevice);
  FENDAL_STORE_UNARY(UpdateDeviceType);
  FENDAL_STORE_UNARY(UpdateEndpoint);
  FENDAL_STORE_UNARY(UpdateFacility);
  FENDAL_STORE_UNARY(UpdateFileGroup);
  FENDAL_STORE_UNARY(UpdateHat);
  FENDAL_STORE_UNARY(UpdateHatType);
  FENDAL_STORE_UNARY(UpdateLambda);
  FENDAL_STORE_UNARY(UpdateLambdaTriggerType);
  FENDAL_STORE_UNARY(UpdateLinkedAccount);
  FENDAL_STORE_UNARY(UpdatePlan);
  FENDAL_STORE_UNARY(UpdateRole);
  FENDAL_STORE_UNARY(UpdateService);
  FENDAL_STORE_UNARY(UpdateServiceInstance);
  FENDAL_STORE_UNARY(UpdateSshKey);
  FENDAL_STORE_UNARY(UpdateTag);
  FENDAL_STORE_UNARY(UpdateTeam);
  FENDAL_STORE_UNARY(UpdateTemplate);
  FENDAL_STORE_UNARY(UpsertRedfishComputerSystem);
  FENDAL_STORE_UNARY(UpsertRedfishEthernetInterfaces);

  // Has the schema's messages but no entry in the service table, so no call
  // reaches it.
  ::grpc::Status FindRedfishEthernetInterfaces(::grpc::ServerContext* ctx,
                                               const pb::FindRedfishEthernetInterfacesRequest* req,
                                               pb::FindRedfishEthernetInterfacesResponse* resp);
  // Logs "Shutdown()" at trace level and nothing else; the process shutdown
  // does not call it.
  void Shutdown(::grpc::ServerContext* ctx);

 private:
  const StoreDeps deps_;
};

// Builds the service object from what the wiring has. Cannot fail.
inline std::unique_ptr<StoreGrpcServer> NewStoreGrpcServer(const StoreDeps& deps) {
  return std::make_unique<StoreGrpcServer>(deps);
}

}  // namespace fendal::service
