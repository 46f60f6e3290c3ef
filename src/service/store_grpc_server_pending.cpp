// The handlers not built yet. Each writes its entry line and answers
// UNIMPLEMENTED "not implemented yet", so a client can tell them from a method
// the service does not have. Building a handler means deleting its line here
// and writing it in the file of its resource group.
#include "service/store_grpc_server.h"

namespace fendal::service {

// Entry line without the request: the create and update shapes, the token,
// tracking and device-tunnel methods and the upload.
#define FENDAL_PENDING_UNARY(M)                                                                      \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext*, const pb::M##Request*, pb::M##Response*) { \
    LogEntry(#M);                                                                                    \
    return NotImplementedYet();                                                                      \
  }
// Entry line with the request under "req": the find, list and delete shapes,
// the Redfish methods and the look-ups that show what they were asked.
#define FENDAL_PENDING_UNARY_REQ(M)                                                                      \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext*, const pb::M##Request* req, pb::M##Response*) { \
    LogEntry(#M, *req);                                                                                  \
    return NotImplementedYet();                                                                          \
  }
// For methods with one request and many responses. M is pasted into both message types and quoted
// for the log: StreamDeviceTunnelOutbox gives pb::StreamDeviceTunnelOutboxRequest,
// pb::StreamDeviceTunnelOutboxResponse and the log text "StreamDeviceTunnelOutbox". The writer is
// left unnamed because nothing is written to it, so the client sees a stream that ends with the
// error status and no message. The request is complete before the handler runs, which is why it
// can go into the entry line, as in the unary form with the request.
#define FENDAL_PENDING_SERVER_STREAM(M)                                                   \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext*, const pb::M##Request* req,    \
                                    ::grpc::ServerWriter<pb::M##Response>*) {             \
    LogEntry(#M, *req);                                                                   \
    return NotImplementedYet();                                                           \
  }
// For methods with many requests and one response. Here the request type sits inside a
// ServerReader, so no single request exists when the handler starts, and the entry line carries
// the method's name alone. The reader is unnamed and never read: the handler answers at once,
// whatever the client has sent or is still sending. The response is unnamed too, since gRPC
// delivers no response message of such a call when its status is an error.
#define FENDAL_PENDING_CLIENT_STREAM(M)                                                              \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext*, ::grpc::ServerReader<pb::M##Request>*, \
                                    pb::M##Response*) {                                              \
    LogEntry(#M);                                                                                    \
    return NotImplementedYet();                                                                      \
  }

// Each line expands to a whole member function, so no semicolon follows it. The macro chosen
// changes the entry line, not the answer: CreateApplication logs its name alone, DeleteApplication
// its name and its request, and both return the same status. Choose by what the request may show
// in a log: FindAccessToken and FindRefreshToken take the form without the request, although the
// look-ups around them take the other. The lines run by verb, create, delete, find one, find many
// and update, with the tunnel, stream and tracking methods in between.
FENDAL_PENDING_UNARY(CreateApplication)
FENDAL_PENDING_UNARY(CreateChassisType)
FENDAL_PENDING_UNARY(CreateDataSource)
FENDAL_PENDING_UNARY(CreateDeviceType)
FENDAL_PENDING_UNARY(CreateEndpoint)
FENDAL_PENDING_UNARY(CreateFileGroup)
FENDAL_PENDING_UNARY(CreateHat)
FENDAL_PENDING_UNARY(CreateHatType)
FENDAL_PENDING_UNARY(CreateLambda)
FENDAL_PENDING_UNARY(CreateLambdaTriggerType)
FENDAL_PENDING_UNARY(CreatePlan)
FENDAL_PENDING_UNARY(CreateService)
FENDAL_PENDING_UNARY(CreateServiceInstance)
FENDAL_PENDING_UNARY(CreateStripeCheckoutSession)
FENDAL_PENDING_UNARY(CreateSubscription)
FENDAL_PENDING_UNARY(CreateTemplate)
FENDAL_PENDING_UNARY(CreateTokens)
FENDAL_PENDING_UNARY_REQ(DeleteApplication)
FENDAL_PENDING_UNARY_REQ(DeleteChassisType)
FENDAL_PENDING_UNARY_REQ(DeleteDataSource)
FENDAL_PENDING_UNARY_REQ(DeleteDeviceType)
FENDAL_PENDING_UNARY_REQ(DeleteEndpoint)
FENDAL_PENDING_UNARY_REQ(DeleteFileGroup)
FENDAL_PENDING_UNARY_REQ(DeleteHat)
FENDAL_PENDING_UNARY_REQ(DeleteHatType)
FENDAL_PENDING_UNARY_REQ(DeleteLambda)
FENDAL_PENDING_UNARY_REQ(DeleteLambdaTriggerType)
FENDAL_PENDING_UNARY_REQ(DeletePlan)
FENDAL_PENDING_UNARY_REQ(DeleteService)
FENDAL_PENDING_UNARY_REQ(DeleteServiceInstance)
FENDAL_PENDING_UNARY_REQ(DeleteSubscription)
FENDAL_PENDING_UNARY_REQ(DeleteTemplate)
FENDAL_PENDING_UNARY(DeviceTunnelEnqueueDeviceReply)
FENDAL_PENDING_UNARY(DeviceTunnelEnqueueToDeviceOutbox)
FENDAL_PENDING_UNARY(DeviceTunnelReceiveReplyFromDevice)
FENDAL_PENDING_UNARY(FindAccessToken)
FENDAL_PENDING_UNARY_REQ(FindApplication)
FENDAL_PENDING_UNARY_REQ(FindChassisType)
FENDAL_PENDING_UNARY_REQ(FindDataSource)
FENDAL_PENDING_UNARY_REQ(FindDeviceType)
FENDAL_PENDING_UNARY_REQ(FindEndpoint)
FENDAL_PENDING_UNARY_REQ(FindFileGroup)
FENDAL_PENDING_UNARY_REQ(FindHat)
FENDAL_PENDING_UNARY_REQ(FindHatType)
FENDAL_PENDING_UNARY_REQ(FindLambda)
FENDAL_PENDING_UNARY_REQ(FindLambdaTriggerType)
FENDAL_PENDING_UNARY_REQ(FindPlan)
FENDAL_PENDING_UNARY(FindRefreshToken)
FENDAL_PENDING_UNARY_REQ(FindService)
FENDAL_PENDING_UNARY_REQ(FindServiceInstance)
FENDAL_PENDING_UNARY_REQ(FindStripeCheckoutSession)
FENDAL_PENDING_UNARY_REQ(FindSubscription)
FENDAL_PENDING_UNARY_REQ(FindTemplate)
// The filter's key text is never written to the log.
FENDAL_PENDING_UNARY_REQ(FindApplications)
FENDAL_PENDING_UNARY_REQ(FindChassisTypes)
FENDAL_PENDING_UNARY_REQ(FindDataSources)
FENDAL_PENDING_UNARY_REQ(FindDeviceTypes)
FENDAL_PENDING_UNARY_REQ(FindEndpoints)
FENDAL_PENDING_UNARY_REQ(FindFileGroups)
FENDAL_PENDING_UNARY_REQ(FindHats)
FENDAL_PENDING_UNARY_REQ(FindHatTypes)
FENDAL_PENDING_UNARY_REQ(FindLambdas)
FENDAL_PENDING_UNARY_REQ(FindLambdaTriggerTypes)
FENDAL_PENDING_UNARY_REQ(FindPlans)
FENDAL_PENDING_UNARY_REQ(FindServiceInstances)
FENDAL_PENDING_UNARY_REQ(FindServices)
FENDAL_PENDING_UNARY_REQ(FindSubscriptions)
FENDAL_PENDING_UNARY_REQ(FindTemplates)
FENDAL_PENDING_SERVER_STREAM(StreamDeviceTunnelOutbox)
FENDAL_PENDING_UNARY(TrackActiveAccount)
FENDAL_PENDING_UNARY(TrackActiveDevice)
FENDAL_PENDING_UNARY(UpdateApplication)
FENDAL_PENDING_UNARY(UpdateChassisType)
FENDAL_PENDING_UNARY(UpdateDataSource)
FENDAL_PENDING_UNARY(UpdateDeviceType)
FENDAL_PENDING_UNARY(UpdateEndpoint)
FENDAL_PENDING_UNARY(UpdateFileGroup)
FENDAL_PENDING_UNARY(UpdateHat)
FENDAL_PENDING_UNARY(UpdateHatType)
FENDAL_PENDING_UNARY(UpdateLambda)
FENDAL_PENDING_UNARY(UpdateLambdaTriggerType)
FENDAL_PENDING_UNARY(UpdatePlan)
FENDAL_PENDING_UNARY(UpdateService)
FENDAL_PENDING_UNARY(UpdateServiceInstance)
FENDAL_PENDING_UNARY(UpdateTemplate)

}  // namespace fendal::service
