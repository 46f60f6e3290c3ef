/*
 * Converts between bytes and Base64 text through a bit accumulator: input is shifted in at the low
 * end, and complete groups are read from above the bits still pending. Bits already used stay in
 * acc, where masking hides them until they shift out.
 */
#include "util/base64.h"

#include <cstdint>

namespace fendal::util {

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
  const char* digits = alphabet == Base64Alphabet::kUrlSafe
                           ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += digits[(acc >> bits) & 63];
    }
  }
  // Pads the last 2 or 4 bits with zeros on the right: the byte 77 gives T, then its low bits 01
  // become 010000, or Q, so the padded result is TQ==.
  if (bits > 0) out += digits[(acc << (6 - bits)) & 63];
  if (padded)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Two or three characters in the last group leave 4 or 2 bits, which are dropped whatever their
  // value.
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

}  // namespace fendal::util
