/*
 * Writes the handlers' entry lines and answers Noop. A request to be shown is copied, the copy
 * loses its listed secret fields at every depth and is then printed, so the handler still reads
 * its request intact. The lines share one logger, and none is built unless trace level is on.
 */
#include "service/store_grpc_server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <memory>

namespace fendal::service {
namespace {

// Request fields whose values are secrets, whatever message holds them.
bool IsSecretField(std::string_view name) {
  // Names match exactly, so a new secret field is hidden only once its name is listed here.
  return name == "private_key" || name == "hashed_password" || name == "access_token" || name == "refresh_token";
}

// Clears every secret field of `m` and of the messages inside it.
void ClearSecrets(::google::protobuf::Message* m) {
  const auto* reflection = m->GetReflection();
  std::vector<const ::google::protobuf::FieldDescriptor*> fields;
  // Gives only the fields that are set, so MutableMessage below never creates an absent
  // submessage.
  reflection->ListFields(*m, &fields);
  for (const auto* f : fields) {
    if (IsSecretField(f->name())) {
      // The name is tested before the type, so a match goes whole, even a repeated field.
      reflection->ClearField(m, f);
    } else if (f->cpp_type() == ::google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!f->is_repeated()) {
        ClearSecrets(reflection->MutableMessage(m, f));
      } else {
        for (int i = 0; i < reflection->FieldSize(*m, f); i++)
          ClearSecrets(reflection->MutableRepeatedMessage(m, f, i));
      }
    }
  }
}

}  // namespace

const log::Logger& ServerLogger() {
  static const log::Logger logger = log::Component("StoreGrpcServer");
  return logger;
}

void LogEntry(std::string_view method) {
  const log::Logger& logger = ServerLogger();
  if (!logger.Enabled(log::Level::Trace)) return;
  logger.Trace(std::string(method) + "()");
}

void LogEntry(std::string_view method, const ::google::protobuf::Message& req) {
  const log::Logger& logger = ServerLogger();
  if (!logger.Enabled(log::Level::Trace)) return;
  std::unique_ptr<::google::protobuf::Message> shown(req.New());
  shown->CopyFrom(req);
  ClearSecrets(shown.get());
  logger.WithField("req", shown->ShortDebugString()).Trace(std::string(method) + "()");
}

FENDAL_HANDLER(Noop) {
  LogEntry("Noop", req);
  return ::grpc::Status::OK;
}

void StoreGrpcServer::Shutdown() { LogEntry("Shutdown"); }

}  // namespace fendal::service
