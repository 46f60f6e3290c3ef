#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "log/expected_warning.h"
#include "log/library_logging.h"
#include "log/logger.h"

namespace fendal::log {
namespace {

void FromMongoc(mongoc_log_level_t mongoc_level, const char* domain, const char* message, void*) {
  Level level = Level::Info;
  switch (mongoc_level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: level = Level::Error; break;
    case MONGOC_LOG_LEVEL_WARNING:
      level = message && ExpectedWarning::Expected(message) ? Level::Debug : Level::Warning;
      break;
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

void UnlinkMongocCounters() {
  // Initialises libmongoc if its library constructor did not, so that the
  // segment exists now; the mapping stays valid once the name is gone.
  mongoc_init();
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
  ::shm_unlink(name);
}

}  // namespace fendal::log
