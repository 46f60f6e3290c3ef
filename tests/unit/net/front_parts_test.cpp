// The small pieces of the front: the texts of the gRPC wire, the method
// shapes read from the descriptors and the shared budgets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/budgets.h"
#include "net/grpc_stream.h"
#include "net/grpc_wire.h"
#include "net/http2.h"
#include "util/base64.h"

namespace fendal::net {
namespace {

using namespace std::chrono_literals;

TEST(GrpcWire, ShapesComeFromTheDescriptors) {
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
