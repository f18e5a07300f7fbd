// The one Base64 codec and the one UTF-8 check of the program.
#include "framework/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Turns the bytes into a string for easy comparison. A refused text gives nullopt, which stays
// distinct from the empty string that an empty input decodes to.
std::optional<std::string> decoded(std::string_view text, std::string_view skip = {}) {
  auto bytes = fw::base64_decode(text, skip);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

TEST(Base64, TheStandardVectorsEncodeAndDecodeWithOrWithoutPadding) {
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fw::base64_encode(c.bytes), c.text);
    EXPECT_EQ(decoded(c.text), c.bytes) << c.text;
    // Cuts off the padding: Zg== becomes Zg. Without an = find returns npos, and substr then keeps
    // the whole text.
    std::string bare = c.text.substr(0, c.text.find('='));
    EXPECT_EQ(decoded(bare), c.bytes) << bare;
  }
  std::string all;
  // Covers each byte value, including NUL and those above 127, where a signed char would be
  // negative.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Six bytes make eight characters, so this prefix stands for the bytes 0 to 5.
  EXPECT_EQ(fw::base64_encode(all).substr(0, 8), "AAECAwQF");
  EXPECT_EQ(decoded(fw::base64_encode(all)), all);
}

// Covers impossible lengths, too little or too much padding, data after padding, foreign
// characters and the URL variant with - and _. Whitespace is refused too unless the caller asks to
// skip it.
TEST(Base64, AnythingButStandardBase64IsRefused) {
  for (std::string_view bad : {"Z", "Zm9vY", "Zg=", "Zg===", "Zm8==", "Zm9v=", "Zm9v====", "Zg==Zg==", "Z=g=",
                               "Zm9v!", "Zm 9v", "Zm9v\n", "-_8=", "Zm9\xffv"}) {
    EXPECT_EQ(decoded(bad), std::nullopt) << bad;
  }
}

TEST(Base64, TheCharactersToSkipArePassedOverAnywhere) {
  EXPECT_EQ(decoded(" Zm9v\nYmFy\r\n", " \n\r\t"), "foobar");
  // Skipping also works between two padding characters.
  EXPECT_EQ(decoded("Zg=\n=", " \n\r\t"), "f");
  EXPECT_EQ(decoded("Zm9v\n!", " \n\r\t"), std::nullopt);
}

TEST(Utf8, OnlyWellFormedTextPasses) {
  // The last two sit right at a limit: U+10FFFF is the highest code point and U+D7FF the last
  // before the surrogates.
  for (std::string_view good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5", "\xf4\x8f\xbf\xbf",
                                "\xed\x9f\xbf"}) {
    EXPECT_TRUE(fw::valid_utf8(good)) << good;
  }
  const std::string_view bad[] = {
      "\xff",              // never in UTF-8
      "\x80",              // a continuation with no lead
      "caf\xc3",           // cut at the end
      "\xe2\x82",          // cut
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf8\x88\x80\x80\x80",
      "a\xc3(b",
  };
  for (std::string_view b : bad) EXPECT_FALSE(fw::valid_utf8(b)) << b;
  // The length is given because a view made from the bare literal would end at the NUL and test a
  // cut sequence instead.
  EXPECT_FALSE(fw::valid_utf8(std::string_view("\xc3\0", 2))) << "a NUL is no continuation";
}
