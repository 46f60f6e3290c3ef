// Field-table codec against the same document written and read with
// hand-coded libbson calls, for a fully populated Device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hand/device_by_hand.h"
#include "model/bson_codec.h"
#include "model/field_ops.h"
#include "model/model.h"
#include "mongo/bson.h"
#include "unit/model/fixtures.h"

using namespace fendal::model;
using fendal::bench::HandDecode;
using fendal::bench::HandEncode;
using fendal::mongo::Bson;

namespace {

// The static is built on the first call and then shared, so the cross-check inside it runs once.
// Each benchmark calls Sample before its timed loop, so none reports a figure when the two
// encoders disagree.
const Device& Sample() {
  static const Device d = [] {
    Device d = fixtures::FullDevice();
    // Both encoders must produce the very same bytes.
    Bson a, b;
    // A set error ends the condition at once. Otherwise the comma operator runs HandEncode before
    // b's length is read, and equal lengths keep memcmp within both buffers.
    if (EncodeBson(Device::Info(), &d, a.get()) || (HandEncode(d, b.get()), a.get()->len != b.get()->len) ||
        memcmp(bson_get_data(a.get()), bson_get_data(b.get()), a.get()->len) != 0) {
      std::fprintf(stderr, "hand-coded and table documents differ\n");
      std::abort();
    }
    return d;
  }();
  return d;
}

void BM_EncodeTable(benchmark::State& state) {
  const Device& d = Sample();
  for (auto _ : state) {
    Bson doc;
    fendal::Error err = EncodeBson(Device::Info(), &d, doc.get());
    benchmark::DoNotOptimize(doc.get()->len);
  }
}
void BM_EncodeHand(benchmark::State& state) {
  const Device& d = Sample();
  for (auto _ : state) {
    Bson doc;
    HandEncode(d, doc.get());
    benchmark::DoNotOptimize(doc.get()->len);
  }
}
void BM_DecodeTable(benchmark::State& state) {
  Bson doc;
  // Sample has shown that both encoders give the same bytes, so either can feed the decoders.
  // Encoding ahead of the loop keeps it out of the timing.
  HandEncode(Sample(), doc.get());
  for (auto _ : state) {
    // A new record per iteration, so nothing is decoded into one already filled.
    Device out;
    fendal::Error err = DecodeBson(Device::Info(), doc.get(), &out);
    benchmark::DoNotOptimize(out.ID.data());
  }
}
void BM_DecodeHand(benchmark::State& state) {
  Bson doc;
  HandEncode(Sample(), doc.get());
  for (auto _ : state) {
    Device out;
    HandDecode(doc.get(), &out);
    benchmark::DoNotOptimize(out.ID.data());
  }
}

}  // namespace

BENCHMARK(BM_EncodeTable);
BENCHMARK(BM_EncodeHand);
BENCHMARK(BM_DecodeTable);
BENCHMARK(BM_DecodeHand);
BENCHMARK_MAIN();
