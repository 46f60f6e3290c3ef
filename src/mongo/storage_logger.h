#pragma once
#include "log/logger.h"

namespace fendal::mongo {

// The logger of the MongoDB layer: the process logger with "component" =
// "Mongo".
const log::Logger& StorageLogger();

}  // namespace fendal::mongo
