#include "util/id.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "util/md5.h"

namespace fendal {

namespace {

struct Process {
  uint8_t machine[3];
  uint16_t pid;
};

const Process& ThisProcess() {
  static const Process p = [] {
    Process p{};
    // The machine id hashed, or the host name when there is none.
    std::string source;
    std::ifstream in("/etc/machine-id");
    std::getline(in, source);
    if (source.empty()) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      source = host;
    }
    if (source.empty()) {
      std::random_device rd;
      source = std::to_string(rd());
    }
    auto digest = MD5Digest(source);
    p.machine[0] = digest[0];
    p.machine[1] = digest[1];
    p.machine[2] = digest[2];
    p.pid = static_cast<uint16_t>(getpid());
    return p;
  }();
  return p;
}

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  return counter;
}

}  // namespace

namespace id_internal {

std::array<uint8_t, 12> NewRawID() {
  const Process& p = ThisProcess();
  const uint32_t secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const uint32_t c = Counter().fetch_add(1, std::memory_order_relaxed);
  return {static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16), static_cast<uint8_t>(secs >> 8),
          static_cast<uint8_t>(secs), p.machine[0], p.machine[1], p.machine[2],
          static_cast<uint8_t>(p.pid >> 8), static_cast<uint8_t>(p.pid),
          static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

// Base-32 with the digits 0-9 and a-v, five bits at a time from the most
// significant bit: 19 characters take 95 bits, the last one carries the
// remaining bit followed by four zero bits.
std::string EncodeID(const std::array<uint8_t, 12>& raw) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve(20);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kDigits[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kDigits[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace id_internal

std::string NewID() { return id_internal::EncodeID(id_internal::NewRawID()); }

}  // namespace fendal
