/*
 * Hand-built HTTP/2 client bytes are scanned for the path of the first request, and base64url text
 * is decoded, both checked against tables. Frame adds the frame header to a payload, and Block
 * compresses header fields into the payload of a HEADERS frame. The cases join these after the
 * connection preface, then split, pad, truncate or interleave them to show when the scan wants
 * more bytes and when it gives up.
 */
#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;
#include <nghttp2/nghttp2.h>

#include "net/http2.h"

namespace fendal::net {
namespace {

// The nine-byte header is big-endian: a 24-bit payload length, type, flags, then the stream
// number. A 6-byte payload on stream 0 starts 00 00 06 and makes 15 bytes in all.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

// An HPACK block as a real client's encoder makes it (Huffman coding included).
std::string Block(std::vector<std::pair<std::string, std::string>> headers) {
  // A new deflater has an empty dynamic table, so each block decodes without any earlier one.
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::vector<nghttp2_nv> nva;
  // The entries point into `headers`, which must stay alive and unchanged until the deflate call
  // returns.
  for (auto& [n, v] : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  // The bound is a worst case; the length actually written trims the string afterwards.
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(),
                                    nva.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(n);
  return out;
}

// The explicit length keeps the zero bytes, at which a plain literal would end.
const std::string kSettings = Frame(0x4, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6));
const std::string kWindow = Frame(0x8, 0, 0, std::string("\x00\x0f\x00\x01", 4));

TEST(Http2FirstPath, Table) {
  const std::string preface(kHttp2Preface);
  std::string grpc = Block({{":method", "POST"}, {":scheme", "http"}, {":path", "/fendal.store.v1.Store/Noop"},
                            {":authority", "x"}, {"content-type", "application/grpc"}, {"te", "trailers"}});
  std::string nopath = Block({{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}});
  // Pad length 3, five priority bytes, the block, then three zeros of padding; the `s` suffix
  // keeps those zeros.
  std::string padded_priority = std::string(1, '\x03') + std::string("\x00\x00\x00\x00\x10", 5) + grpc + "\0\0\0"s;
  struct Case {
    const char* name;
    std::string bytes;
    bool complete, found;
  } cases[] = {
      {"one headers frame", preface + kSettings + kWindow + Frame(0x1, 0x4 | 0x1, 1, grpc), true, true},
      {"padded with priority", preface + kSettings + Frame(0x1, 0x4 | 0x8 | 0x20, 1, padded_priority), true, true},
      {"continuation", preface + kSettings + Frame(0x1, 0, 1, grpc.substr(0, 7)) +
                           Frame(0x9, 0, 1, grpc.substr(7, 5)) + Frame(0x9, 0x4, 1, grpc.substr(12)),
       true, true},
      {"continuation still missing", preface + kSettings + Frame(0x1, 0, 1, grpc.substr(0, 7)), false, false},
      {"frame cut short", (preface + kSettings + Frame(0x1, 0x4, 1, grpc)).substr(0, 24 + 15 + 9 + 3), false, false},
      {"settings only", preface + kSettings, false, false},
      {"preface only", preface, false, false},
      {"no path", preface + kSettings + Frame(0x1, 0x5, 1, nopath), true, false},
      {"other frame inside a header block", preface + Frame(0x1, 0, 1, grpc.substr(0, 7)) + kWindow, true, false},
      {"padding longer than the frame", preface + Frame(0x1, 0x4 | 0x8, 1, "\xff" + grpc), true, false},
  };
  for (const auto& c : cases) {
    // Incomplete means more bytes could still settle it; complete without found means no path will
    // come, as after a malformed sequence.
    Http2FirstPath got = FindHttp2FirstPath(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(got.complete, c.complete) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(got.path, "/fendal.store.v1.Store/Noop") << c.name;
    }
  }
}

// Padding is optional: "_-8" holds 18 bits, giving ff ef with two zero bits left over. A lone "A"
// has only six bits, too few for a byte, so it yields nullopt, whereas empty input yields an empty
// string.
TEST(Base64Url, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"AAMAAABkAARAAAAAAAIAAAAA", std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x40\x00\x00\x00\x00\x02\x00\x00\x00\x00", 18)},
      {"_-8", std::string("\xff\xef", 2)},
      {"_-8=", std::string("\xff\xef", 2)},
      {"A", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64UrlDecode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fendal::net
