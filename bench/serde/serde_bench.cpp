// DeviceToPB and DeviceFromPB (the generated uniform part plus the device's
// own rules) against conversions of the same message written out by hand,
// field by field, with the same rules and helpers. Run with and without OEM
// data, since the JSON text of the OEM map costs more than all other fields
// together. Prints the ratio of each pair (medians of interleaved repetitions)
// after the runs.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hand/device_by_hand.h"
#include "model/model.h"
#include "serde/chassis_device.h"
#include "unit/model/fixtures.h"

namespace {

using namespace fendal;
namespace pb = fendal::store::v1;
using bench::HandFromPB;
using bench::HandToPB;

// ---------------------------------------------------------------- samples

model::Device Sample(bool with_oem) {
  model::Device d = model::fixtures::FullDevice();
  if (!with_oem) d.OEM.reset();
  // Both ways must give the very same message and record.
  auto generated = serde::DeviceToPB(d);
  auto hand = HandToPB(d);
  auto back = serde::DeviceFromPB(&*generated);
  auto hand_back = HandFromPB(&*hand);
  using google::protobuf::util::MessageDifferencer;
  if (!generated || !hand || !back || !hand_back || !MessageDifferencer::Equals(*generated, *hand) ||
      !MessageDifferencer::Equals(*serde::DeviceToPB(*back), *serde::DeviceToPB(*hand_back))) {
    std::fprintf(stderr, "generated and hand-written conversions differ\n");
    std::abort();
  }
  return d;
}

template <bool kGenerated>
void BM_ToPB(benchmark::State& state) {
  const model::Device d = Sample(state.range(0) != 0);
  for (auto _ : state) {
    auto m = kGenerated ? serde::DeviceToPB(d) : HandToPB(d);
    benchmark::DoNotOptimize(m->id().data());
  }
}

template <bool kGenerated>
void BM_FromPB(benchmark::State& state) {
  const pb::Device m = *serde::DeviceToPB(Sample(state.range(0) != 0));
  for (auto _ : state) {
    auto d = kGenerated ? serde::DeviceFromPB(&m) : HandFromPB(&m);
    benchmark::DoNotOptimize(d->ID.data());
  }
}

// Remembers each run's time per iteration (the median of the repetitions)
// and prints the generated/hand ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"ToPB", "FromPB"})
      for (const char* oem : {"1", "0"}) {
        const std::string suffix = std::string("/") + oem;
        const double generated = times_["DeviceGenerated" + std::string(op) + suffix];
        const double hand = times_["DeviceHand" + std::string(op) + suffix];
        if (hand > 0)
          std::printf("Device%s %s OEM data: generated %.0f ns, by hand %.0f ns, ratio %.2fx\n", op,
                      *oem == '1' ? "with" : "without", generated, hand, generated / hand);
      }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_ToPB<true>)->Name("DeviceGeneratedToPB")->Arg(1)->Arg(0);
BENCHMARK(BM_ToPB<false>)->Name("DeviceHandToPB")->Arg(1)->Arg(0);
BENCHMARK(BM_FromPB<true>)->Name("DeviceGeneratedFromPB")->Arg(1)->Arg(0);
BENCHMARK(BM_FromPB<false>)->Name("DeviceHandFromPB")->Arg(1)->Arg(0);

int main(int argc, char** argv) {
  // On a shared machine a single run of each is noise: by default the pairs
  // run interleaved, several times, and the medians are compared.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
