// How a gRPC stream tells the shape of its call: from the descriptors of
// the services linked in.
#include "net/grpc_stream.h"

#include <gtest/gtest.h>

namespace fendal::net {
namespace {

TEST(GrpcStream, ShapesComeFromTheDescriptors) {
  struct Case {
    const char* path;
    CallShape shape;
  } cases[] = {
      {"/fendal.store.v1.Store/Noop", CallShape::Unary},
      {"/fendal.store.v1.Store/StreamDeviceMetrics", CallShape::ServerStreaming},
      {"/fendal.store.v1.Store/StreamUploadedFile", CallShape::ClientStreaming},
      {"/fendal.store.v1.Store/Bogus", CallShape::Unknown},
      {"/no.such.Service/Noop", CallShape::Unknown},
      {"/fendal.store.v1.Store", CallShape::Unknown},
      {"", CallShape::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ShapeOf(c.path), c.shape) << c.path;
}

}  // namespace
}  // namespace fendal::net
