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
#define FENDAL_PENDING_SERVER_STREAM(M)                                                   \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext*, const pb::M##Request* req,    \
                                    ::grpc::ServerWriter<pb::M##Response>*) {             \
    LogEntry(#M, *req);                                                                   \
    return NotImplementedYet();                                                           \
  }
#define FENDAL_PENDING_CLIENT_STREAM(M)                                                              \
  ::grpc::Status StoreGrpcServer::M(::grpc::ServerContext*, ::grpc::ServerReader<pb::M##Request>*, \
                                    pb::M##Response*) {                                              \
    LogEntry(#M);                                                                                    \
    return NotImplementedYet();                                                                      \
  }

FENDAL_PENDING_UNARY(CreateChassis)
FENDAL_PENDING_UNARY(CreateDevice)
FENDAL_PENDING_UNARY(CreateFacility)
FENDAL_PENDING_UNARY(CreateTag)
FENDAL_PENDING_UNARY(CreateOrFindDeviceConfig)
FENDAL_PENDING_UNARY_REQ(DeleteChassis)
FENDAL_PENDING_UNARY_REQ(DeleteDevice)
FENDAL_PENDING_UNARY_REQ(DeleteFacility)
FENDAL_PENDING_UNARY_REQ(DeleteTag)
FENDAL_PENDING_UNARY_REQ(FindChassis)
FENDAL_PENDING_UNARY_REQ(FindDevice)
FENDAL_PENDING_UNARY_REQ(FindDeviceConfig)
FENDAL_PENDING_UNARY_REQ(FindFacility)
FENDAL_PENDING_UNARY_REQ(FindFileInfo)
FENDAL_PENDING_UNARY_REQ(FindRedfishComputerSystem)
FENDAL_PENDING_UNARY_REQ(FindTag)
// The filter's key text is never written to the log.
FENDAL_PENDING_UNARY_REQ(FindChasses)
FENDAL_PENDING_UNARY_REQ(FindDevices)
FENDAL_PENDING_UNARY_REQ(FindFacilities)
FENDAL_PENDING_UNARY_REQ(FindFileInfos)
FENDAL_PENDING_UNARY_REQ(FindTags)
FENDAL_PENDING_UNARY_REQ(LocateDevice)
FENDAL_PENDING_SERVER_STREAM(StreamDownloadedFile)
FENDAL_PENDING_CLIENT_STREAM(StreamUploadedFile)
FENDAL_PENDING_UNARY(UpdateChassis)
FENDAL_PENDING_UNARY(UpdateDevice)
FENDAL_PENDING_UNARY(UpdateFacility)
FENDAL_PENDING_UNARY(UpdateTag)
FENDAL_PENDING_UNARY_REQ(UpsertRedfishComputerSystem)
FENDAL_PENDING_UNARY_REQ(UpsertRedfishEthernetInterfaces)

::grpc::Status StoreGrpcServer::FindRedfishEthernetInterfaces(::grpc::ServerContext*,
                                                              const pb::FindRedfishEthernetInterfacesRequest* req,
                                                              pb::FindRedfishEthernetInterfacesResponse*) {
  LogEntry("FindRedfishEthernetInterfaces", *req);
  return NotImplementedYet();
}

}  // namespace fendal::service
