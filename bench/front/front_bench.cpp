// Noop round trips through the one-port front versus a gRPC server that
// listens on its own port: sequential and with 64 concurrent callers.
//
//   front_bench [--calls N] [--rounds R]   the comparison (plus one call per
//                                          new connection, the front's own cost)
//   front_bench --serve [PORT]             just the front, for trying it by hand
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "net/front.h"
#include "net/router.h"
#include "rest/endpoint.h"

namespace pb = fendal::store::v1;
using Clock = std::chrono::steady_clock;

namespace {

class NoopStore : public pb::Store::Service {
 public:
  grpc::Status Noop(grpc::ServerContext*, const pb::NoopRequest*, pb::NoopResponse*) override {
    return grpc::Status::OK;
  }
};

class AlwaysHealthy : public fendal::rest::MongoProbe {
 public:
  fendal::Error Reachable() override { return {}; }
};

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_sec = 0;
};

Figures Summarise(std::vector<double>& lat_us, double seconds) {
  std::sort(lat_us.begin(), lat_us.end());
  Figures f;
  f.p50_us = lat_us[lat_us.size() / 2];
  f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  f.calls_per_sec = static_cast<double>(lat_us.size()) / seconds;
  return f;
}

// `callers` threads share one channel and make `calls` calls in total.
Figures Run(const std::string& target, int callers, int calls) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = pb::Store::NewStub(channel);
  auto one = [&](std::vector<double>* lat) {
    grpc::ClientContext ctx;
    pb::NoopResponse resp;
    auto start = Clock::now();
    grpc::Status st = stub->Noop(&ctx, pb::NoopRequest(), &resp);
    if (!st.ok()) {
      std::fprintf(stderr, "Noop failed: %s\n", st.error_message().c_str());
      std::exit(1);
    }
    if (lat) lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (int i = 0; i < 500; ++i) one(nullptr);  // connect and warm up
  std::vector<std::vector<double>> per(callers);
  std::vector<std::thread> threads;
  int each = calls / callers;
  auto start = Clock::now();
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      per[t].reserve(each);
      for (int i = 0; i < each; ++i) one(&per[t]);
    });
  for (auto& th : threads) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, seconds);
}

// A fresh channel (so a new TCP connection and HTTP/2 handshake) per call:
// where the front's own work is, since it only classifies connections.
Figures RunConnectEach(const std::string& target, int calls) {
  std::vector<double> lat;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // no sharing of connections between channels
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    auto stub = pb::Store::NewStub(channel);
    grpc::ClientContext ctx;
    pb::NoopResponse resp;
    auto t0 = Clock::now();
    if (!stub->Noop(&ctx, pb::NoopRequest(), &resp).ok()) {
      std::fprintf(stderr, "Noop failed\n");
      std::exit(1);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return Summarise(lat, std::chrono::duration<double>(Clock::now() - start).count());
}

Figures Median(std::vector<Figures> runs) {
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Figures{pick(&Figures::p50_us), pick(&Figures::p99_us), pick(&Figures::calls_per_sec)};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000, rounds = 3;
  bool serve = false;
  int serve_port = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--calls") && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--serve")) {
      serve = true;
      if (i + 1 < argc) serve_port = std::atoi(argv[++i]);
    }
  }

  NoopStore store;
  fendal::net::Router router;
  AlwaysHealthy tags;
  auto endpoint = fendal::rest::RestEndpoint::New(nullptr, &router, &tags);
  auto front = fendal::net::Front::Listen(static_cast<uint16_t>(serve_port), &router);
  if (!front.ok()) {
    std::fprintf(stderr, "listen: %s\n", front.error().Text().c_str());
    return 1;
  }
  grpc::ServerBuilder behind;
  behind.RegisterService(&store);
  auto behind_server = behind.BuildAndStart();
  (*front)->SetGrpcServer(behind_server.get());
  (*front)->Start();

  if (serve) {
    std::printf("%u\n", unsigned((*front)->Port()));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);  // until stdin closes
    (*front)->Shutdown(std::chrono::seconds(5));
    behind_server->Shutdown(std::chrono::system_clock::now());
    return 0;
  }

  fendal::log::SetLevel(fendal::log::Level::Warning);
  grpc::ServerBuilder direct;
  int direct_port = 0;
  direct.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &direct_port);
  direct.RegisterService(&store);
  auto direct_server = direct.BuildAndStart();

  std::string via_front = "127.0.0.1:" + std::to_string((*front)->Port());
  std::string via_direct = "127.0.0.1:" + std::to_string(direct_port);
  std::printf("Noop round trips, %d calls per run, median of %d runs (runs alternate)\n", calls, rounds);
  std::printf("%-22s %10s %10s %12s\n", "", "p50 (us)", "p99 (us)", "calls/s");
  for (int callers : {1, 64}) {
    std::vector<Figures> f_runs, d_runs;
    for (int r = 0; r < rounds; ++r) {
      d_runs.push_back(Run(via_direct, callers, callers == 1 ? calls / 4 : calls));
      f_runs.push_back(Run(via_front, callers, callers == 1 ? calls / 4 : calls));
    }
    Figures d = Median(d_runs), f = Median(f_runs);
    const char* mode = callers == 1 ? "sequential" : "64 concurrent";
    std::printf("%-13s direct  %10.1f %10.1f %12.0f\n", mode, d.p50_us, d.p99_us, d.calls_per_sec);
    std::printf("%-13s front   %10.1f %10.1f %12.0f\n", mode, f.p50_us, f.p99_us, f.calls_per_sec);
    std::printf("%-13s cost    %+9.1f%% %+9.1f%% %+11.1f%%\n", mode, 100 * (f.p50_us / d.p50_us - 1),
                100 * (f.p99_us / d.p99_us - 1), 100 * (1 - f.calls_per_sec / d.calls_per_sec));
  }
  {
    std::vector<Figures> f_runs, d_runs;
    for (int r = 0; r < rounds; ++r) {
      d_runs.push_back(RunConnectEach(via_direct, 300));
      f_runs.push_back(RunConnectEach(via_front, 300));
    }
    Figures d = Median(d_runs), f = Median(f_runs);
    std::printf("%-13s direct  %10.1f %10.1f %12.0f\n", "new conn", d.p50_us, d.p99_us, d.calls_per_sec);
    std::printf("%-13s front   %10.1f %10.1f %12.0f\n", "new conn", f.p50_us, f.p99_us, f.calls_per_sec);
    std::printf("%-13s cost    %+9.1f%% %+9.1f%% %+11.1f%%\n", "new conn", 100 * (f.p50_us / d.p50_us - 1),
                100 * (f.p99_us / d.p99_us - 1), 100 * (1 - f.calls_per_sec / d.calls_per_sec));
  }
  (*front)->Shutdown(std::chrono::seconds(1));
  direct_server->Shutdown(std::chrono::system_clock::now());
  behind_server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
