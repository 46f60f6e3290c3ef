// The one-port front side by side with the same gRPC server on a port of its
// own, in one run:
//   - Noop, sequential and with 64 concurrent callers, p50, p99 and calls/s:
//     with the gRPC C++ client (a connection that only carries gRPC), and with
//     an HTTP/2 client whose connection to the front began with an HTTP request;
//   - one server-streaming call of 1,000 messages (and one of 100 file-sized ones);
//   - /v1/health over HTTP/1.1 and HTTP/2 through the front (requests/s);
//   - capacity with h2load, 8 connections x 32 streams of Noop (when h2load
//     is installed).
//
//   front_bench [--calls N] [--rounds R]
//   front_bench --serve [PORT]     just the front, for trying it by hand
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "e2e/front/h2_client.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "log/logger.h"
#include "net/front.h"
#include "net/router.h"
#include "rest/endpoint.h"
#include "service/grpc_server.h"

namespace pb = fendal::store::v1;
using Clock = std::chrono::steady_clock;
using fendal::testing::GrpcFrame;
using fendal::testing::H2Client;

namespace {

// The HTTP/2 client and h2load need the method's path spelled out as /package.Service/Method; the
// generated stub supplies it by itself. It has to match the service BenchStore implements.
const char* kNoop = "/fendal.store.v1.Store/Noop";

class BenchStore : public pb::Store::Service {
 public:
  // Does no work, so the measured time is that of the transport and the gRPC library. Both servers
  // share one BenchStore, which has no state and so needs no lock.
  grpc::Status Noop(grpc::ServerContext*, const pb::NoopRequest*, pb::NoopResponse*) override {
    return grpc::Status::OK;
  }
  // "COUNT:SIZE": that many chunks of that size.
  grpc::Status StreamDownloadedFile(grpc::ServerContext*, const pb::StreamDownloadedFileRequest* req,
                                    grpc::ServerWriter<pb::StreamDownloadedFileResponse>* writer) override {
    // An id that does not parse leaves the zeros in place, and the call ends OK without a message.
    // "1000:100" gives 1,000 messages of 100 bytes.
    int count = 0, size = 0;
    std::sscanf(req->id().c_str(), "%d:%d", &count, &size);
    pb::StreamDownloadedFileResponse msg;
    // The message is built once and written again each time, so filling the chunk is not part of
    // the cost per message.
    msg.set_chunk(std::string(size, 'c'));
    for (int i = 0; i < count; ++i)
      if (!writer->Write(msg)) return grpc::Status::CANCELLED;
    return grpc::Status::OK;
  }
};

class AlwaysHealthy : public fendal::rest::MongoProbe {
 public:
  // An empty Error means success, so /v1/health can be measured without a database behind it.
  fendal::Error Reachable(const fendal::Context&) override { return {}; }
};

struct Figures {
  double p50_us = 0, p99_us = 0, per_sec = 0;
};

// Sorts the latencies in place and needs at least one: with none, the subscript below would be out
// of range. The rate uses the number of samples, so it must match the calls made in `seconds`.
Figures Summarise(std::vector<double>& lat_us, double seconds) {
  std::sort(lat_us.begin(), lat_us.end());
  Figures f;
  f.p50_us = lat_us[lat_us.size() / 2];
  // For 5,000 samples this is element 4,950. For 10 it is element 9, so the p99 of a short series
  // is simply its slowest call.
  f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  f.per_sec = static_cast<double>(lat_us.size()) / seconds;
  return f;
}

// Takes the median of each field by itself, so the p50 and the rate of one row can come from
// different runs. Three runs give element 1, four give element 2, the upper of the middle pair;
// there must be at least one.
Figures Median(const std::vector<Figures>& runs) {
  auto pick = [&](double Figures::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Figures{pick(&Figures::p50_us), pick(&Figures::p99_us), pick(&Figures::per_sec)};
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// std::exit ends the whole process, also when a caller's thread gets here, so a failed call never
// ends up in the figures.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The gRPC C++ client: `callers` threads share one channel.
Figures GrpcNoops(const std::string& target, int callers, int calls) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = pb::Store::NewStub(channel);
  // A null `lat` runs the call without recording it, as the warm-up does. Each call makes its own
  // ClientContext because gRPC does not allow one to be reused.
  auto one = [&](std::vector<double>* lat) {
    grpc::ClientContext ctx;
    pb::NoopResponse resp;
    auto start = Clock::now();
    grpc::Status st = stub->Noop(&ctx, pb::NoopRequest(), &resp);
    if (!st.ok()) Die("Noop failed: " + st.error_message());
    if (lat) lat->push_back(Micros(Clock::now() - start));
  };
  // A channel connects on first use, so these calls keep the connection set-up out of the
  // latencies.
  for (int i = 0; i < 500; ++i) one(nullptr);  // connect and warm up
  std::vector<std::vector<double>> per(callers);
  std::vector<std::thread> threads;
  // Integer division drops the remainder: 20,000 calls for 64 callers make 312 each, 19,968 in
  // all. The rate stays right because it counts the recorded samples.
  int each = calls / callers;
  auto start = Clock::now();
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only to its own vector, so no lock is needed. The vectors are joined
      // once the threads have ended.
      per[t].reserve(each);
      for (int i = 0; i < each; ++i) one(&per[t]);
    });
  for (auto& th : threads) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, seconds);
}

// An HTTP/2 client of our own, `depth` calls in flight on one connection;
// with `http_first` the connection's first request is GET /v1/health.
Figures H2Noops(uint16_t port, bool http_first, int depth, int calls) {
  H2Client c(port);
  if (!c.Start()) Die("connect failed");
  if (http_first) {
    // Sent on the connection that the Noops will use and awaited first, so the front has already
    // served plain HTTP there before it sees a gRPC call.
    int32_t id = c.Get("/v1/health");
    if (!c.WaitClosed(id) || c.Response(id).Status() != 200) Die("health failed");
  }
  std::vector<double> lat;
  lat.reserve(calls);
  std::vector<std::pair<int32_t, Clock::time_point>> flight;
  int started = 0, warm = 200;
  auto begin = Clock::now();
  while (started < calls + warm || !flight.empty()) {
    while (started < calls + warm && static_cast<int>(flight.size()) < depth) {
      if (started == warm && flight.empty()) begin = Clock::now();
      flight.emplace_back(c.GrpcCall(kNoop, ""), Clock::now());
      ++started;
      if (started == warm) break;  // let the warm-up drain
    }
    // Drives the connection until at least one call in flight has closed. The loop below then
    // collects every call closed by that time, and the freed places are filled on the next pass.
    if (!c.RunUntil([&] {
          for (auto& [id, t] : flight)
            if (c.Response(id).closed) return true;
          return false;
        }))
      Die("HTTP/2 Noop timed out");
    // One reading serves all the calls collected in this pass, so those that closed together share
    // the same end time.
    auto now = Clock::now();
    for (auto it = flight.begin(); it != flight.end();) {
      auto& r = c.Response(it->first);
      if (!r.closed) {
        ++it;
        continue;
      }
      // gRPC reports its result in grpc-status, where 0 is OK. The HTTP status can be 200 even for
      // a failed call, so it would prove nothing.
      if (r.Header("grpc-status") != "0") Die("HTTP/2 Noop failed");
      if (started > warm) lat.push_back(Micros(now - it->second));
      it = flight.erase(it);
    }
  }
  lat.resize(std::min(lat.size(), static_cast<size_t>(calls)));
  return Summarise(lat, std::chrono::duration<double>(Clock::now() - begin).count());
}

// One server-streaming call of `count` messages of `size` bytes; its duration.
Figures Stream(const std::string& target, int count, int size, int rounds) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = pb::Store::NewStub(channel);
  std::vector<double> lat;
  // Three extra calls come first and go unrecorded, among them the one that connects: rounds = 10
  // makes 13 calls and 10 samples.
  for (int r = 0; r < rounds + 3; ++r) {
    grpc::ClientContext ctx;
    pb::StreamDownloadedFileRequest req;
    // The format that BenchStore::StreamDownloadedFile parses, so the two have to change together.
    req.set_id(std::to_string(count) + ":" + std::to_string(size));
    auto start = Clock::now();
    auto reader = stub->StreamDownloadedFile(&ctx, req);
    pb::StreamDownloadedFileResponse msg;
    int got = 0;
    while (reader->Read(&msg)) ++got;
    // The count is checked beside the status, so a stream that ends early cannot pass for a fast
    // one.
    if (!reader->Finish().ok() || got != count) Die("stream failed");
    if (r >= 3) lat.push_back(Micros(Clock::now() - start));
  }
  // The 1 is a placeholder, as the rate it gives is replaced on the next line. With a median of
  // 2,000 us for 1,000 messages that line yields 500,000 per second.
  Figures f = Summarise(lat, 1);
  f.per_sec = count / (f.p50_us / 1e6);  // messages per second at the median
  return f;
}

// Sequential GET /v1/health on one keep-alive HTTP/1.1 connection.
Figures Http1Health(uint16_t port, int calls) {
  int fd = fendal::testing::ConnectLoopback(port);
  // HTTP/1.1 keeps a connection open unless told otherwise, so one socket carries the whole
  // series.
  const std::string get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<double> lat;
  char buf[4096];
  auto begin = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    // With MSG_NOSIGNAL a connection closed by the peer makes send fail and reaches Die; otherwise
    // SIGPIPE would end the process without a message.
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) Die("send failed");
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed the connection before the headers were complete, which is as
      // much a failure as an error.
      if (n <= 0) Die("HTTP/1.1 health failed");
      got.append(buf, static_cast<size_t>(n));
    }
    lat.push_back(Micros(Clock::now() - start));
  }
  ::close(fd);
  return Summarise(lat, std::chrono::duration<double>(Clock::now() - begin).count());
}

Figures H2Health(uint16_t port, int depth, int calls) {
  H2Client c(port);
  if (!c.Start()) Die("connect failed");
  std::vector<double> lat;
  std::vector<std::pair<int32_t, Clock::time_point>> flight;
  int started = 0;
  auto begin = Clock::now();
  while (started < calls || !flight.empty()) {
    // Tops the connection up to `depth` requests before each wait. At depth 1 this makes the
    // requests strictly sequential.
    while (started < calls && static_cast<int>(flight.size()) < depth) {
      flight.emplace_back(c.Get("/v1/health"), Clock::now());
      ++started;
    }
    c.RunUntil([&] {
      for (auto& [id, t] : flight)
        if (c.Response(id).closed) return true;
      return false;
    });
    auto now = Clock::now();
    for (auto it = flight.begin(); it != flight.end();) {
      if (!c.Response(it->first).closed) {
        ++it;
        continue;
      }
      lat.push_back(Micros(now - it->second));
      it = flight.erase(it);
    }
  }
  return Summarise(lat, std::chrono::duration<double>(Clock::now() - begin).count());
}

// h2load's requests per second for Noop, 8 connections x 32 streams; 0 when
// h2load is missing.
double Capacity(uint16_t port, int calls) {
  // Written once per process and reused by later runs; the process id in the name keeps two
  // benches apart.
  static const std::string body = [] {
    std::string path = "/tmp/front-bench-noop-" + std::to_string(::getpid());
    // Five zero bytes form a complete gRPC frame around an empty message: an uncompressed flag and
    // a four-byte length of 0. An empty body would not be a message at all.
    std::ofstream(path, std::ios::binary) << std::string(5, '\0');
    return path;
  }();
  std::string out = fendal::testing::RunCommand(
      "h2load -n " + std::to_string(calls) + " -c 8 -m 32 -t 2 -d " + body +
      " -H 'content-type: application/grpc' -H 'te: trailers' http://127.0.0.1:" + std::to_string(port) + kNoop +
      " 2>/dev/null");
  // h2load's summary reads like "finished in 1.00s, 50000.00 req/s, ...", so the rate is the
  // number after the first comma. atof skips the space and stops at the unit.
  size_t at = out.find("finished in");
  // When h2load is missing the shell's complaint is discarded and the output has no summary, so
  // the caller sees 0.
  if (at == std::string::npos) return 0;
  size_t comma = out.find(',', at);
  if (out.find("succeeded", at) == std::string::npos) return 0;
  return std::atof(out.c_str() + comma + 1);
}

void Row(const char* what, const char* side, const Figures& f, const char* unit = "calls/s") {
  std::printf("%-30s %-7s %10.1f %10.1f %12.0f %s\n", what, side, f.p50_us, f.p99_us, f.per_sec, unit);
}

void Compare(const char* what, const Figures& direct, const Figures& front, const char* unit = "calls/s") {
  Row(what, "direct", direct, unit);
  Row(what, "front", front, unit);
  // Front divided by direct: latencies above 1 or a rate below 1 mean that the front costs
  // something.
  std::printf("%-30s %-7s %9.3fx %9.3fx %11.3fx\n", what, "ratio", front.p50_us / direct.p50_us,
              front.p99_us / direct.p99_us, front.per_sec / direct.per_sec);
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
  fendal::log::SetLevel(fendal::log::Level::Warning);

  BenchStore store;
  fendal::net::Router router;
  AlwaysHealthy tags;
  auto endpoint = fendal::rest::RestEndpoint::New(nullptr, &router, &tags);
  // Port 0, the default, lets the system choose a free one, so the real number is asked for
  // further down with Port().
  auto front = fendal::net::Front::Listen(static_cast<uint16_t>(serve_port), &router);
  if (!front.ok()) Die("listen: " + front.error().Text());
  // The process's gRPC server behind the front, and the same on a port of its own.
  auto behind = fendal::service::NewGrpcServer(&store);
  int direct_port = 0;
  fendal::service::GrpcServerOptions direct_options;
  direct_options.listen_address = "127.0.0.1:0";
  // gRPC writes the port it was given through this pointer while the server starts, so direct_port
  // holds it only after NewGrpcServer has returned.
  direct_options.selected_port = &direct_port;
  auto direct = fendal::service::NewGrpcServer(&store, direct_options);
  if (!behind.ok() || !direct.ok()) Die("gRPC server failed");
  (*front)->SetGrpcServer(behind->get());
  // Starting comes after SetGrpcServer, so the front has its gRPC server before it begins to
  // serve.
  if (fendal::Error err = (*front)->Start()) Die("start: " + err.Text());
  uint16_t front_port = (*front)->Port();

  if (serve) {
    std::printf("%u\n", unsigned(front_port));
    // When stdout is a pipe it is buffered, and without the flush a script waiting for the port
    // would see nothing while the front runs.
    std::fflush(stdout);
    std::string line;
    // A line of input ends the wait too, not just the end of the stream.
    std::getline(std::cin, line);  // until stdin closes
  } else {
    std::string via_front = "127.0.0.1:" + std::to_string(front_port);
    std::string via_direct = "127.0.0.1:" + std::to_string(direct_port);
    std::printf("%d calls per run, median of %d runs (runs alternate between the two sides)\n", calls, rounds);
    std::printf("%-30s %-7s %10s %10s %12s\n", "", "", "p50 (us)", "p99 (us)", "per second");
    for (int callers : {1, 64}) {
      std::vector<Figures> d, f;
      for (int r = 0; r < rounds; ++r) {
        // Sequential runs make a quarter of the calls, 5,000 of the default 20,000. Taking direct
        // and front in turn lets a change in the machine's load touch both sides.
        d.push_back(GrpcNoops(via_direct, callers, callers == 1 ? calls / 4 : calls));
        f.push_back(GrpcNoops(via_front, callers, callers == 1 ? calls / 4 : calls));
      }
      Compare(callers == 1 ? "Noop gRPC-only, sequential" : "Noop gRPC-only, 64 callers", Median(d), Median(f));
    }
    for (int depth : {1, 64}) {
      std::vector<Figures> d, f;
      for (int r = 0; r < rounds; ++r) {
        d.push_back(H2Noops(static_cast<uint16_t>(direct_port), false, depth, depth == 1 ? calls / 4 : calls));
        // Only this side starts with an HTTP request: the direct port is a bare gRPC server, which
        // has no /v1/health to offer.
        f.push_back(H2Noops(front_port, true, depth, depth == 1 ? calls / 4 : calls));
      }
      Compare(depth == 1 ? "Noop after HTTP, sequential" : "Noop after HTTP, 64 streams", Median(d), Median(f));
    }
    // Small messages show the cost per message; file chunks are 100,000 bytes.
    for (auto [count, size, name] : {std::tuple{1000, 100, "stream of 1000 x 100 B"},
                                     std::tuple{100, 100000, "stream of 100 x 100 kB"}}) {
      std::vector<Figures> d, f;
      for (int r = 0; r < rounds; ++r) {
        // Each Stream result is already the median of 10 recorded calls, and the row shows the
        // median of those over the rounds.
        d.push_back(Stream(via_direct, count, size, 10));
        f.push_back(Stream(via_front, count, size, 10));
      }
      Compare(name, Median(d), Median(f), "messages/s");
    }
    {
      // These rows have no ratio, as health is served by the front alone.
      std::vector<Figures> h1, h2, h2m;
      for (int r = 0; r < rounds; ++r) {
        h1.push_back(Http1Health(front_port, calls / 4));
        h2.push_back(H2Health(front_port, 1, calls / 4));
        h2m.push_back(H2Health(front_port, 64, calls));
      }
      Row("/v1/health HTTP/1.1", "front", Median(h1), "requests/s");
      Row("/v1/health HTTP/2", "front", Median(h2), "requests/s");
      Row("/v1/health HTTP/2, 64 streams", "front", Median(h2m), "requests/s");
    }
    {
      std::vector<double> d, f;
      for (int r = 0; r < rounds; ++r) {
        d.push_back(Capacity(static_cast<uint16_t>(direct_port), calls * 5));
        f.push_back(Capacity(front_port, calls * 5));
      }
      // Sorting puts the median at rounds / 2. The two sides are sorted separately, so their
      // medians need not come from the same round.
      std::sort(d.begin(), d.end());
      std::sort(f.begin(), f.end());
      // Zero is Capacity's sign for no result, and testing it here also keeps it from becoming the
      // divisor of the ratio.
      if (d[rounds / 2] > 0) {
        std::printf("%-30s %-7s %34.0f calls/s\n", "h2load 8 conns x 32 streams", "direct", d[rounds / 2]);
        std::printf("%-30s %-7s %34.0f calls/s\n", "h2load 8 conns x 32 streams", "front", f[rounds / 2]);
        std::printf("%-30s %-7s %33.3fx\n", "h2load 8 conns x 32 streams", "ratio", f[rounds / 2] / d[rounds / 2]);
      } else {
        std::printf("capacity: h2load not installed (Debian package nghttp2-client)\n");
      }
    }
  }
  (*front)->Shutdown(std::chrono::seconds(1));
  (*direct)->Shutdown(std::chrono::system_clock::now());
  (*behind)->Shutdown(std::chrono::system_clock::now());
  // `behind` was declared after `front` and would be destroyed first at the end of main. Resetting
  // here destroys the front while the gRPC server it was given still exists.
  front->reset();
  return 0;
}
