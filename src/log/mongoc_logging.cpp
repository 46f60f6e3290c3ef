#include <mongoc/mongoc.h>

#include "log/library_logging.h"
#include "log/logger.h"

namespace fendal::log {
namespace {

void FromMongoc(mongoc_log_level_t mongoc_level, const char* domain, const char* message, void*) {
  Level level = Level::Info;
  switch (mongoc_level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: level = Level::Error; break;
    case MONGOC_LOG_LEVEL_WARNING: level = Level::Warning; break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: level = Level::Info; break;
    case MONGOC_LOG_LEVEL_DEBUG: level = Level::Debug; break;
    case MONGOC_LOG_LEVEL_TRACE: level = Level::Trace; break;
  }
  static const Logger mongoc = Root().WithField("library", "mongoc");
  if (!mongoc.Enabled(level)) return;
  mongoc.WithField("domain", domain ? domain : "").Log(level, message ? message : "");
}

}  // namespace

void RouteMongocLogging() { mongoc_log_set_handler(FromMongoc, nullptr); }

}  // namespace fendal::log
