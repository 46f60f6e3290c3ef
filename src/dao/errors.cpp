#include "dao/errors.h"

namespace fendal::dao {

void LogDaoError(const log::Logger& logger, const Error& err, std::string_view msg) {
  if (!err || err.Is(ErrNotFound)) return;
  log::Level level = log::Level::Error;
  if (err.Is(ErrForeignKeyNotFound)) {
    level = log::Level::Debug;
  } else if (err.Is(ErrUnsupportedOperation)) {
    level = log::Level::Warning;
  } else if (err.Is(ErrCanceled) || err.Is(ErrEOF) || err.Text() == ErrCanceled.Text()) {
    // The last test is for an error of another layer (a library) that reports
    // a cancelled request only by its text; everything of this house reports
    // it as ErrCanceled itself.
    level = log::Level::Debug;
  }
  logger.WithError(err).Log(level, msg);
}

}  // namespace fendal::dao
