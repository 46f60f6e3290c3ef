/*
 * Checks how errors become gRPC status errors: known errors map by identity to a fixed code, other
 * plain errors become internal ones with their text kept, and errors that already carry a status
 * pass through.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao/errors.h"
#include "util/status_code.h"

namespace fendal::status {
namespace {

using dao::ErrForeignKeyNotFound;
using dao::ErrNotFound;
using dao::ErrUnsupportedOperation;

struct GrpcCase {
  const char* name;
  Error err;
  int code;
  std::string message;
};

// The cases that share a text with a known error, or wrap one, come out as kInternal: neither the
// text nor the cause is enough to match.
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
    // Fatal, because the code is dereferenced on the next line.
    ASSERT_TRUE(got.IsStatus());
    EXPECT_EQ(*got.StatusCode(), c.code);
    EXPECT_EQ(got.Text(), c.message);
    // The original error is not attached to the result; only its text survives.
    EXPECT_FALSE(got.Cause());
  }
}

TEST(ToGrpcError, EmptyStaysEmpty) { EXPECT_FALSE(ToGrpcError(Error())); }

TEST(ToGrpcError, StatusErrorsPassUnchanged) {
  Error denied = Error::Status(code::kPermissionDenied, "go away");
  EXPECT_TRUE(ToGrpcError(denied).Is(denied));
  // A wrapper around a status error counts as one too, and comes back itself, with its longer
  // text, rather than the error inside it.
  Error wrapping = Error::Wrap(denied, "while deleting: go away");
  EXPECT_TRUE(ToGrpcError(wrapping).Is(wrapping));
}

}  // namespace
}  // namespace fendal::status
