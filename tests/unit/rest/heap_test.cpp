// Runs on tcmalloc (this binary links it), so the heap profile exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "rest/pprof.h"

namespace fendal::rest {
namespace {

TEST(PprofHeap, SampleOnTcmalloc) {
  net::Router router;
  RegisterProfilingRoutes(router);
  std::vector<std::unique_ptr<char[]>> keep;
  // Keeps 64 blocks of 1 MiB alive during the request, so that a sampling allocator has live
  // memory to report.
  for (int i = 0; i < 64; ++i) keep.emplace_back(new char[1 << 20]);
  net::Request req;
  req.method = "GET";
  req.path = "/debug/pprof/heap";
  net::Response resp;
  router.Serve(req, resp);
  const char* sampling = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  // The environment decides which answer is right: a positive sampling parameter must give a
  // profile, anything else a 503 that names the variable to set.
  if (sampling && std::atoll(sampling) > 0) {
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.rfind("heap profile:", 0), 0u) << resp.body.substr(0, 80);
  } else {
    EXPECT_EQ(resp.status, 503);
    EXPECT_NE(resp.body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos);
  }
}

}  // namespace
}  // namespace fendal::rest
