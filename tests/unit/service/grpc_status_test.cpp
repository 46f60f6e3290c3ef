/*
 * Checks that ToGrpcStatus turns an empty Error into an OK status and otherwise keeps code and
 * text; a wrapped error gives the code of the inner error and the text of the outer.
 */
#include "service/grpc_status.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "dao/errors.h"
#include "util/status_code.h"

namespace fendal::service {
namespace {

using dao::ErrNotFound;

TEST(ToGrpcStatus, CarriesCodeAndText) {
  EXPECT_TRUE(ToGrpcStatus(Error()).ok());
  grpc::Status s = ToGrpcStatus(ErrNotFound);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "not found");
  s = ToGrpcStatus(Error::Wrap(Error::Status(code::kPermissionDenied, "no"), "outer: no"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "outer: no");
}

}  // namespace
}  // namespace fendal::service
