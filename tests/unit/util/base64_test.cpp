/*
 * Checks Base64 in both directions: the standard and URL-safe alphabets, with and without padding,
 * and the malformed texts that decoding refuses with nullopt.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fendal::util {
namespace {

TEST(Base64, EncodesInEitherAlphabetPaddedOrNot) {
  struct Case {
    std::string bytes, standard, url_safe_unpadded;
  };
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, giving "+/8" in the standard
  // alphabet and "-_8" in the other, so this case covers both characters that differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x3e\x3f", 3), "AD4/", "AD4_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(Base64Encode(c.bytes, Base64Alphabet::kUrlSafe, /*padded=*/false), c.url_safe_unpadded) << c.standard;
    EXPECT_EQ(Base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(Base64Decode(c.url_safe_unpadded), c.bytes) << c.url_safe_unpadded;
  }
}

// A single character left after the groups of four, as in "Zm9vY", carries six bits and can't make
// a byte. Spaces and a trailing newline are refused, not skipped.
TEST(Base64, RefusesForeignCharactersAndALoneLastCharacter) {
  for (const char* text : {"Zm9v!", "Zm 9v", "Zm9vY", "Z", "Zm9v\n"})
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
}

TEST(Base64, DecodesBothAlphabetsAndEncodesUnpadded) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"AAMAAABkAARAAAAAAAIAAAAA", std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x40\x00\x00\x00\x00\x02\x00\x00\x00\x00", 18)},
      {"_-8", std::string("\xff\xef", 2)},
      {"/+8=", std::string("\xff\xef", 2)},
      {"A", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
  // Lengths 0 to 3 cover every remainder modulo 3, and so each amount of padding that can be left
  // off.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("\xff\x00\x10", 3)}) {
    std::string text = Base64Encode(bytes, Base64Alphabet::kStandard, /*padded=*/false);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
}

}  // namespace
}  // namespace fendal::util
