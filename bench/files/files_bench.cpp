// Uploads and downloads through the real fendal-api: its resident size while
// transfers run at once and after them, beside what they carry. Rounds
// alternate one transfer alone and N at once (each of S MiB); uploads are sent
// in messages of 256 KiB, and of N downloads at once one is read slowly (a
// pause after each message while the others run). The growth is shown in MiB
// and in stored chunks (255 KiB) per transfer.
//
//   files_bench [--at-once N] [--mib S] [--rounds R] [--bin PATH]
//
// The database is a MongoDB test server of the bench's own (node), which
// keeps every upload in its memory until the bench ends.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/shell/process.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "mongo-server/own_server.h"

namespace {

namespace pb = fendal::store::v1;
using Clock = std::chrono::steady_clock;
constexpr double kChunk = 261120;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

int64_t Resident(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  int64_t kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %" SCNd64, &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// The stored file's id, or empty when the upload failed.
std::string Upload(pb::Store::Stub& stub, const std::string& name, const std::string& contents) {
  constexpr size_t kPiece = 256 * 1024;
  grpc::ClientContext ctx;
  pb::StreamUploadedFileResponse resp;
  auto writer = stub.StreamUploadedFile(&ctx, &resp);
  pb::StreamUploadedFileRequest msg;
  msg.mutable_file_info()->set_filename(name);
  msg.mutable_file_info()->set_size(static_cast<uint32_t>(contents.size()));
  for (size_t at = 0; at < contents.size(); at += kPiece) {
    msg.set_chunk(contents.data() + at, std::min(kPiece, contents.size() - at));
    if (!writer->Write(msg)) break;
    msg.clear_file_info();
  }
  writer->WritesDone();
  grpc::Status s = writer->Finish();
  if (!s.ok()) std::fprintf(stderr, "upload %s: %s\n", name.c_str(), s.error_message().c_str());
  return s.ok() && resp.file_info().size() == contents.size() ? resp.file_info().id() : "";
}

// Whether the download gave `contents`; `after_each` runs after every message.
bool Download(pb::Store::Stub& stub, const std::string& id, const std::string& contents,
              const std::function<void()>& after_each) {
  grpc::ClientContext ctx;
  pb::StreamDownloadedFileRequest req;
  req.set_id(id);
  auto reader = stub.StreamDownloadedFile(&ctx, req);
  pb::StreamDownloadedFileResponse msg;
  size_t at = 0;
  bool equal = true;
  while (reader->Read(&msg)) {
    equal = equal && contents.compare(at, msg.chunk().size(), msg.chunk()) == 0;
    at += msg.chunk().size();
    if (after_each) after_each();
  }
  grpc::Status s = reader->Finish();
  if (!s.ok()) std::fprintf(stderr, "download %s: %s\n", id.c_str(), s.error_message().c_str());
  return s.ok() && equal && at == contents.size();
}

struct Figures {
  double before, peak, after, seconds;  // MiB, MiB, MiB, s
};

// `n` transfers at once, the i-th by transfer(i).
Figures Round(pid_t pid, int n, const std::function<bool(int)>& transfer) {
  const int64_t before = Resident(pid);
  std::atomic<int64_t> peak{before};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), Resident(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  std::atomic<bool> ok{true};
  std::vector<std::thread> transfers;
  for (int i = 0; i < n; i++)
    transfers.emplace_back([&, i] {
      if (!transfer(i)) ok = false;
    });
  for (auto& t : transfers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  if (!ok) Die("a transfer failed");
  const double mib = 1 << 20;
  return {before / mib, peak / mib, Resident(pid) / mib, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  int at_once = 4, mib = 300, rounds = 2;
  std::string bin = FENDAL_API_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--at-once") at_once = std::atoi(value.c_str());
    else if (flag == "--mib") mib = std::atoi(value.c_str());
    else if (flag == "--rounds") rounds = std::atoi(value.c_str());
    else if (flag == "--bin") bin = value;
    else Die("unknown flag " + flag);
  }
  if (at_once < 1 || mib < 1 || mib > 4095 || rounds < 1)
    Die("--at-once, --mib (up to 4095) and --rounds must be positive");

  mongotest::OwnServer db({"--replset", "rs0"});
  if (db.Port() <= 0) Die("the MongoDB test server did not start");
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(db.Port()) + "/fendal?replicaSet=rs0";
  fendal::e2e::Process api(bin, {"--port", "0"}, {{"MONGO_URL", url}});
  const int port = api.WaitUntilServing();
  if (port <= 0) Die("fendal-api did not start:\n" + api.Stderr());
  grpc::ChannelArguments args;
  auto stub = pb::Store::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));

  // Every upload has a name of its own, so none matches a stored one and the
  // contents can be the same.
  const std::string contents(static_cast<size_t>(mib) << 20, 'u');
  // A first small upload and its download make the bucket and warm the process.
  const std::string warm = contents.substr(0, 1 << 20);
  const std::string warm_id = Upload(*stub, "warm-up", warm);
  if (warm_id.empty() || !Download(*stub, warm_id, warm, nullptr)) Die("the warm-up transfers failed");

  std::printf("transfers of %d MiB (uploads in messages of 256 KiB); fendal-api pid %d\n", mib, api.Pid());
  std::printf("%-10s %-4s %8s %8s %8s %12s %16s %8s %8s\n", "transfer", "n", "rss MiB", "peak", "after",
              "peak growth", "chunks/transfer", "s", "MiB/s");
  // Largest peak growth: [upload, download][alone, at once].
  double growth[2][2] = {{0, 0}, {0, 0}};
  std::string stored;
  for (int kind = 0; kind < 2; kind++) {
    for (int r = 0; r < rounds; r++) {
      for (int side = 0; side < 2; side++) {
        const int n = ((r + side) % 2 == 0) ? 1 : at_once;
        std::atomic<int> fast_done{0};
        auto upload = [&](int i) {
          const std::string id =
              Upload(*stub, "r" + std::to_string(r) + "-" + std::to_string(n) + "-" + std::to_string(i), contents);
          if (i == 0 && !id.empty()) stored = id;
          return !id.empty();
        };
        // Of several at once, the first waits after each message while the
        // others run.
        auto download = [&](int i) {
          if (n == 1 || i > 0) {
            const bool ok = Download(*stub, stored, contents, nullptr);
            ++fast_done;
            return ok;
          }
          return Download(*stub, stored, contents, [&] {
            if (fast_done < n - 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          });
        };
        const Figures f = kind == 0 ? Round(api.Pid(), n, upload) : Round(api.Pid(), n, download);
        const double grew = f.peak - f.before;
        double& largest = growth[kind][n == 1 ? 0 : 1];
        largest = std::max(largest, grew);
        std::printf("%-10s %-4d %8.1f %8.1f %8.1f %12.1f %16.1f %8.2f %8.1f\n", kind == 0 ? "upload" : "download", n,
                    f.before, f.peak, f.after, grew, grew * (1 << 20) / kChunk / n, f.seconds,
                    double(n) * mib / f.seconds);
      }
    }
  }
  for (int kind = 0; kind < 2; kind++)
    std::printf("largest peak growth of %ss: %.1f MiB for one, %.1f MiB for %d (%.1f%% of the %d MiB they carried)\n",
                kind == 0 ? "upload" : "download", growth[kind][0], growth[kind][1], at_once,
                100.0 * growth[kind][1] / (double(at_once) * mib), at_once * mib);
  api.Signal(SIGINT);
  api.Wait(std::chrono::seconds(10));
  return 0;
}
