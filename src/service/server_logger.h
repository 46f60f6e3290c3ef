#pragma once
// The component logger of the request handlers ("component" =
// "StoreGrpcServer") and their entry lines, in a header of its own so that
// handler logic kept apart from the gRPC service class can use them without
// the generated service code.
#include <string_view>

#include "log/logger.h"

namespace google::protobuf {
class Message;
}

namespace fendal::service {

const log::Logger& ServerLogger();

// A handler's entry line: its method name followed by "()" at trace level,
// through ServerLogger(). Handlers that show their request attach it under
// "req", with every secret it carries (API keys, hashed passwords, token
// values), at any depth, cleared.
void LogEntry(std::string_view method);
void LogEntry(std::string_view method, const ::google::protobuf::Message& req);

}  // namespace fendal::service
