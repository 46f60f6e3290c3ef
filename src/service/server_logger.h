#pragma once
// The component logger of the request handlers ("component" =
// "StoreGrpcServer"), in a header of its own so that handler logic kept apart
// from the gRPC service class can log without the generated service code.
#include "log/logger.h"

namespace fendal::service {

const log::Logger& ServerLogger();

}  // namespace fendal::service
