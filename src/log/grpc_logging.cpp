/*
 * Installs a process-wide gRPC log handler that passes each message on to the root logger's
 * "library" = "grpc" child, keeping its severity and source position.
 */
#include <grpc/support/log.h>

#include <string>

#include "log/library_logging.h"
#include "log/logger.h"

namespace fendal::log {
namespace {

void FromGrpc(gpr_log_func_args* args) {
  // Stays in force for a severity that none of the cases names.
  Level level = Level::Info;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = Level::Debug; break;
    case GPR_LOG_SEVERITY_INFO: level = Level::Info; break;
    case GPR_LOG_SEVERITY_ERROR: level = Level::Error; break;
  }
  static const Logger grpc = Root().WithField("library", "grpc");
  if (!grpc.Enabled(level)) return;
  // A null file or message becomes empty text, since building a string from null is undefined.
  std::string caller = std::string(args->file ? args->file : "") + ":" + std::to_string(args->line);
  grpc.WithField("caller", caller).Log(level, args->message ? args->message : "");
}

}  // namespace

void RouteGrpcLogging() { gpr_set_log_function(FromGrpc); }

}  // namespace fendal::log
