#include "util/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace fendal {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(MD5HasherTest, PiecesGiveTheDigestOfTheWhole) {
  const std::string text(250001, 'x');
  MD5Hasher pieces;
  for (size_t at = 0; at < text.size(); at += 99991) pieces.Update(std::string_view(text).substr(at, 99991));
  EXPECT_EQ(Hex(pieces.Final()), Hex(MD5Digest(text)));

  MD5Hasher nothing;
  EXPECT_EQ(Hex(nothing.Final()), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace fendal
