#include "dao/errors.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fendal::dao {
namespace {

struct GrpcCase {
  const char* name;
  Error err;
  int code;
  std::string message;
};

TEST(ToGrpcError, MapsByIdentity) {
  const std::vector<GrpcCase> cases = {
      {"not found", ErrNotFound, code::kNotFound, "not found"},
      {"foreign key", ErrForeignKeyNotFound, code::kInvalidArgument, "foreign key not found"},
      {"unsupported", ErrUnsupportedOperation, code::kUnimplemented, "unsupported operation"},
      {"eof", ErrEOF, code::kResourceExhausted, "EOF"},
      {"canceled", ErrCanceled, code::kCancelled, "context canceled"},
      {"deadline", ErrDeadlineExceeded, code::kInternal, "context deadline exceeded"},
      {"same text, other error", Error::New("not found"), code::kInternal, "not found"},
      {"wrapped not found", Error::Wrap(ErrNotFound, "reading device: not found"), code::kInternal,
       "reading device: not found"},
      {"other text canceled", Error::New("context canceled"), code::kInternal, "context canceled"},
      {"plain", Error::New("boom"), code::kInternal, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = ToGrpcError(c.err);
    ASSERT_TRUE(got.IsStatus());
    EXPECT_EQ(*got.StatusCode(), c.code);
    EXPECT_EQ(got.Text(), c.message);
    EXPECT_FALSE(got.Cause());
  }
}

TEST(ToGrpcError, EmptyStaysEmpty) { EXPECT_FALSE(ToGrpcError(Error())); }

TEST(ToGrpcError, StatusErrorsPassUnchanged) {
  Error denied = Error::Status(code::kPermissionDenied, "go away");
  EXPECT_TRUE(ToGrpcError(denied).Is(denied));
  Error wrapping = Error::Wrap(denied, "while deleting: go away");
  EXPECT_TRUE(ToGrpcError(wrapping).Is(wrapping));
}

TEST(ToGrpcStatus, CarriesCodeAndText) {
  EXPECT_TRUE(ToGrpcStatus(Error()).ok());
  grpc::Status s = ToGrpcStatus(ErrNotFound);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "not found");
  s = ToGrpcStatus(Error::Wrap(Error::Status(code::kPermissionDenied, "no"), "outer: no"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "outer: no");
}

class LogDaoErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetShowTime(false);
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::ResetSink();
    log::SetLevel(log::Level::Info);
  }
  std::vector<std::string> lines_;
};

struct LogCase {
  const char* name;
  Error err;
  // Level at which the line is written; nullopt: never written.
  std::optional<log::Level> level;
};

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
      lines_.clear();
      log::SetLevel(threshold);
      LogDaoError(log::Component("StoreGrpcServer"), c.err, "Failed creating new device");
      bool expected = c.level && static_cast<int>(*c.level) <= static_cast<int>(threshold);
      ASSERT_EQ(lines_.size(), expected ? 1u : 0u);
      if (!expected) continue;
      const std::string& line = lines_[0];
      EXPECT_NE(line.find("level=" + std::string(log::LevelName(*c.level))), std::string::npos) << line;
      EXPECT_NE(line.find("Failed creating new device"), std::string::npos) << line;
      EXPECT_NE(line.find("error=" + log::QuoteValue(c.err.Text())), std::string::npos) << line;
      EXPECT_NE(line.find("component=StoreGrpcServer"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace fendal::dao
