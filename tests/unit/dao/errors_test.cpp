/*
 * Checks at which level LogDaoError reports each kind of store error, and that the line is written
 * only if the logging threshold lets it through. Each error is logged at five thresholds while the
 * fixture captures the output, which is then checked for level, message, error text and component.
 */
#include "dao/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace fendal::dao {
namespace {

// Each test gets its own fixture object, so capturing starts anew with it.
class LogDaoErrorTest : public ::testing::Test {
 protected:
  fendal::testing::LogCapture log_{log::Level::Info};
};

struct LogCase {
  const char* name;
  Error err;
  // Level at which the line is written; nullopt: never written.
  std::optional<log::Level> level;
};

// Wrapping changes the outcome: a wrapped not-found or canceled error is logged as Error, while a
// separate error whose text is "context canceled" still counts as canceled.
TEST_F(LogDaoErrorTest, LevelByKind) {
  const std::vector<LogCase> cases = {
      {"not found", ErrNotFound, std::nullopt},
      {"foreign key", ErrForeignKeyNotFound, log::Level::Debug},
      {"unsupported", ErrUnsupportedOperation, log::Level::Warning},
      {"canceled", ErrCanceled, log::Level::Debug},
      {"eof", ErrEOF, log::Level::Debug},
      {"other layer canceled", Error::New("context canceled"), log::Level::Debug},
      {"wrapped canceled", Error::Wrap(ErrCanceled, "rpc error: context canceled"), log::Level::Error},
      {"wrapped not found", Error::Wrap(ErrNotFound, "x: not found"), log::Level::Error},
      {"plain", Error::New("boom"), log::Level::Error},
  };
  const log::Level levels[] = {log::Level::Error, log::Level::Warning, log::Level::Info, log::Level::Debug,
                               log::Level::Trace};
  for (const auto& c : cases) {
    for (log::Level threshold : levels) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::string(log::LevelName(threshold)));
      // Drops earlier output so that the count below covers this one call.
      log_.Clear();
      log::SetLevel(threshold);
      LogDaoError(log::Component("StoreGrpcServer"), c.err, "Failed creating new device");
      const auto lines = log_.Take();
      // A smaller level number is more severe. ErrForeignKeyNotFound has level Debug, so it
      // appears at the Debug and Trace thresholds and at none of the other three.
      bool expected = c.level && static_cast<int>(*c.level) <= static_cast<int>(threshold);
      // Stops the test on a wrong count, so lines[0] below exists.
      ASSERT_EQ(lines.size(), expected ? 1u : 0u);
      if (!expected) continue;
      const std::string& line = lines[0];
      EXPECT_NE(line.find("level=" + std::string(log::LevelName(*c.level))), std::string::npos) << line;
      EXPECT_NE(line.find("Failed creating new device"), std::string::npos) << line;
      EXPECT_NE(line.find("error=" + log::QuoteValue(c.err.Text())), std::string::npos) << line;
      EXPECT_NE(line.find("component=StoreGrpcServer"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace fendal::dao
