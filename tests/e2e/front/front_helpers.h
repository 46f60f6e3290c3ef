#pragma once
// What the front's tests share: curl runs, raw sockets, gRPC calls, the
// checks that every HTTP flavour answers alike, and a process's resources.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace fendal::testing {

struct CurlResult {
  int code = 0;
  std::string version;
  std::string body;
  std::string headers;
  std::string err;
  int exit = 0;
};
// Runs curl with `args` (already quoted for the shell).
CurlResult Curl(const std::string& args);

// Reads until the peer closes or `limit` passes.
std::string ReadAll(int fd, std::chrono::milliseconds limit);

grpc::Status NoopAt(uint16_t port, std::shared_ptr<grpc::Channel> channel = nullptr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));
// A call with raw request bytes.
grpc::Status CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method, const std::string& body,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10));

// HTTP/1.1, h2c with prior knowledge and h2c upgrade give the same answers.
// `health` is the health check's status (it depends on the stores).
void ExpectSameAnswersOverEveryFlavour(const std::string& url, int health);
void ExpectGrpcPathOverHttp1Refused(const std::string& url);

struct ProcessResources {
  long rss_kib = 0;
  int threads = 0;
  int descriptors = 0;
  double cpu_seconds = 0;  // user and system time so far
};
ProcessResources ResourcesOf(pid_t pid);
int ThreadCount(pid_t pid);

bool HaveNode();

}  // namespace fendal::testing
