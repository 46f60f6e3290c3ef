#pragma once
// StoreGrpcServer: the one object that answers every method of the Store
// service. The generated service class dispatches each call by its full method
// name to the override of the same name; a name outside the service table is
// answered UNIMPLEMENTED by the gRPC layer without reaching this object.
//
// The handlers live in one file per resource group (store_grpc_server_*.cpp).
// The front serves the Store methods itself (service/direct_calls.h): a unary
// one with a ServerContext that gRPC never filled in, so a unary handler learns
// of its call only through CallContext (metadata, deadline, cancellation) and
// sends no metadata of its own; a streaming one through its StreamCall
// (service/stream_call.h), the one way into the streaming handlers, which the
// overrides of gRPC's own server go through too.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string_view>

#include "dao/contracts.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "service/call_context.h"
#include "service/server_logger.h"
#include "service/stream_call.h"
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

// The unary methods of the service, in the order of its table (the streams
// come between StoreMetrics and TrackActiveAccount), as a list for the
// declarations below and for the calls the front serves itself.
#define FENDAL_STORE_UNARY_METHODS(X)    \
  X(CreateAccount)                       \
  X(CreateApiKey)                        \
  X(CreateApplication)                   \
  X(CreateChassis)                       \
  X(CreateChassisType)                   \
  X(CreateDataSource)                    \
  X(CreateDevice)                        \
  X(CreateDeviceType)                    \
  X(CreateEndpoint)                      \
  X(CreateFacility)                      \
  X(CreateFileGroup)                     \
  X(CreateHat)                           \
  X(CreateHatType)                       \
  X(CreateInvite)                        \
  X(CreateLambda)                        \
  X(CreateLambdaTriggerType)             \
  X(CreateLinkedAccount)                 \
  X(CreatePlan)                          \
  X(CreateRole)                          \
  X(CreateService)                       \
  X(CreateServiceInstance)               \
  X(CreateSshKey)                        \
  X(CreateStripeCheckoutSession)         \
  X(CreateSubscription)                  \
  X(CreateTag)                           \
  X(CreateTeam)                          \
  X(CreateTemplate)                      \
  X(CreateTokens)                        \
  X(CreateOrFindDeviceConfig)            \
  X(DeleteAccount)                       \
  X(DeleteApiKey)                        \
  X(DeleteApplication)                   \
  X(DeleteChassis)                       \
  X(DeleteChassisType)                   \
  X(DeleteDataSource)                    \
  X(DeleteDevice)                        \
  X(DeleteDeviceType)                    \
  X(DeleteEndpoint)                      \
  X(DeleteFacility)                      \
  X(DeleteFileGroup)                     \
  X(DeleteHat)                           \
  X(DeleteHatType)                       \
  X(DeleteInvite)                        \
  X(DeleteLambda)                        \
  X(DeleteLambdaTriggerType)             \
  X(DeleteLinkedAccount)                 \
  X(DeletePlan)                          \
  X(DeleteRole)                          \
  X(DeleteService)                       \
  X(DeleteServiceInstance)               \
  X(DeleteSshKey)                        \
  X(DeleteSubscription)                  \
  X(DeleteTag)                           \
  X(DeleteTeam)                          \
  X(DeleteTemplate)                      \
  X(DeviceTunnelEnqueueDeviceReply)      \
  X(DeviceTunnelEnqueueToDeviceOutbox)   \
  X(DeviceTunnelReceiveReplyFromDevice)  \
  X(FindAccessToken)                     \
  X(FindAccount)                         \
  X(FindApiKey)                          \
  X(FindApplication)                     \
  X(FindChassis)                         \
  X(FindChassisType)                     \
  X(FindDataSource)                      \
  X(FindDevice)                          \
  X(FindDeviceConfig)                    \
  X(FindDeviceType)                      \
  X(FindEndpoint)                        \
  X(FindFacility)                        \
  X(FindFileGroup)                       \
  X(FindFileInfo)                        \
  X(FindHat)                             \
  X(FindHatType)                         \
  X(FindInvite)                          \
  X(FindLambda)                          \
  X(FindLambdaTriggerType)               \
  X(FindLinkedAccount)                   \
  X(FindPlan)                            \
  X(FindRedfishComputerSystem)           \
  X(FindRefreshToken)                    \
  X(FindRole)                            \
  X(FindService)                         \
  X(FindServiceInstance)                 \
  X(FindSshKey)                          \
  X(FindStripeCheckoutSession)           \
  X(FindSubscription)                    \
  X(FindTag)                             \
  X(FindTeam)                            \
  X(FindTemplate)                        \
  X(FindAccounts)                        \
  X(FindApiKeys)                         \
  X(FindApplications)                    \
  X(FindChasses)                         \
  X(FindChassisTypes)                    \
  X(FindDataSources)                     \
  X(FindDevices)                         \
  X(FindDeviceTypes)                     \
  X(FindEndpoints)                       \
  X(FindFacilities)                      \
  X(FindFileGroups)                      \
  X(FindFileInfos)                       \
  X(FindHats)                            \
  X(FindHatTypes)                        \
  X(FindInvites)                         \
  X(FindLambdas)                         \
  X(FindLambdaTriggerTypes)              \
  X(FindLinkedAccounts)                  \
  X(FindPlans)                           \
  X(FindRoles)                           \
  X(FindServiceInstances)                \
  X(FindServices)                        \
  X(FindSshKeys)                         \
  X(FindSubscriptions)                   \
  X(FindTags)                            \
  X(FindTeams)                           \
  X(FindTemplates)                       \
  X(LocateDevice)                        \
  X(Noop)                                \
  X(StoreMetrics)                        \
  X(TrackActiveAccount)                  \
  X(TrackActiveDevice)                   \
  X(UpdateAccount)                       \
  X(UpdateApiKey)                        \
  X(UpdateApplication)                   \
  X(UpdateChassis)                       \
  X(UpdateChassisType)                   \
  X(UpdateDataSource)                    \
  X(UpdateDevice)                        \
  X(UpdateDeviceType)                    \
  X(UpdateEndpoint)                      \
  X(UpdateFacility)                      \
  X(UpdateFileGroup)                     \
  X(UpdateHat)                           \
  X(UpdateHatType)                       \
  X(UpdateLambda)                        \
  X(UpdateLambdaTriggerType)             \
  X(UpdateLinkedAccount)                 \
  X(UpdatePlan)                          \
  X(UpdateRole)                          \
  X(UpdateService)                       \
  X(UpdateServiceInstance)               \
  X(UpdateSshKey)                        \
  X(UpdateTag)                           \
  X(UpdateTeam)                          \
  X(UpdateTemplate)                      \
  X(UpsertRedfishComputerSystem)         \
  X(UpsertRedfishEthernetInterfaces)

// The definition of a unary handler, for the files of the resource families:
// FENDAL_HANDLER(FindAccount) { return Find<Accounts>(FENDAL_CALL, *req, resp); }
#define FENDAL_HANDLER(M) \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext* ctx, const pb::M##Request* req,  \
                                    [[maybe_unused]] pb::M##Response* resp)
// The shapes' view of the call being handled (see service/shapes.h).
#define FENDAL_CALL ::fendal::service::Handler{deps_, ctx, __func__, watcher_}

class StoreGrpcServer final : public pb::Store::Service {
 public:
  // Holds what it is given and nothing else; none of it is owned. Every store
  // must be there (the Redis client and the metrics store may be absent).
  explicit StoreGrpcServer(const StoreDeps& deps) : deps_(deps) {}

  // The 156 methods: the unary ones, then the streams.
#define FENDAL_STORE_DECLARE_UNARY(M) FENDAL_STORE_UNARY(M);
  FENDAL_STORE_UNARY_METHODS(FENDAL_STORE_DECLARE_UNARY)
#undef FENDAL_STORE_DECLARE_UNARY
  FENDAL_STORE_SERVER_STREAM(StreamAccountMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamChassisMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamDeviceMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamDeviceTunnelOutbox);
  FENDAL_STORE_SERVER_STREAM(StreamFacilityMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamTeamMetrics);
  FENDAL_STORE_SERVER_STREAM(StreamDownloadedFile);
  FENDAL_STORE_CLIENT_STREAM(StreamUploadedFile);

  // The streams as every transport runs them. Those that wait (for the next
  // period, for a Redis message) return at once and finish their call
  // themselves; the file transfers run on the calling thread while they move
  // bytes, and answer their status.
#define FENDAL_STORE_WAITING_STREAM(M) void M(std::shared_ptr<StreamCall> call, const pb::M##Request& req)
  FENDAL_STORE_WAITING_STREAM(StreamAccountMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamChassisMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamDeviceMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamDeviceTunnelOutbox);
  FENDAL_STORE_WAITING_STREAM(StreamFacilityMetrics);
  FENDAL_STORE_WAITING_STREAM(StreamTeamMetrics);
#undef FENDAL_STORE_WAITING_STREAM
  ::grpc::Status StreamDownloadedFile(StreamCall& call, const pb::StreamDownloadedFileRequest& req);
  ::grpc::Status StreamUploadedFile(StreamCall& call);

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
  // Last: it stops after the handlers, which the server that runs them has
  // ended before this object goes.
  CallWatcher watcher_;
};

// Builds the service object from what the wiring has. Cannot fail.
inline std::unique_ptr<StoreGrpcServer> NewStoreGrpcServer(const StoreDeps& deps) {
  return std::make_unique<StoreGrpcServer>(deps);
}

}  // namespace fendal::service
