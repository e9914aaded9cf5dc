/*
 * Checks base64 with fixed pairs of input and expected result. The encoder takes an alphabet and a
 * padding flag. The decoder takes an alphabet and a padding rule, and throws Error for text it
 * refuses. One table covers what decodes and what is refused, a second pins the exact refusal
 * texts, and the last test covers the more lenient util::base64url_decode.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/error.hpp"

using namespace kor;
using base64::Alphabet;
using base64::Padding;

TEST(Base64, EncodesBothAlphabets) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two values on which the
  // alphabets differ, so every output symbol shows which alphabet was used.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(b, Alphabet::Standard, true), "+/+/");
  EXPECT_EQ(base64::encode(b, Alphabet::UrlSafe, false), "-_-_");
  EXPECT_EQ(base64::encode(to_bytes("f"), Alphabet::Standard, true), "Zg==");
  EXPECT_EQ(base64::encode(to_bytes("fo"), Alphabet::Standard, true), "Zm8=");
  EXPECT_EQ(base64::encode(to_bytes("fo"), Alphabet::UrlSafe, false), "Zm8");
  EXPECT_EQ(base64::encode(Bytes{}, Alphabet::Standard, true), "");
}

struct DecodeCase {
  const char* text;
  Alphabet alphabet;
  Padding padding;
  const char* want;  // nullptr: must fail
};

TEST(Base64, DecodeTable) {
  // "Zg==" and "Zh==" would both yield the byte 0x66: g is 100000 and h is 100001, and the low
  // four bits are left over. Requiring them to be zero leaves one spelling per value.
  const DecodeCase cases[] = {
      {"Zm9vYmFy", Alphabet::Standard, Padding::Canonical, "foobar"},
      {"Zg==", Alphabet::Standard, Padding::Canonical, "f"},
      {"Zg", Alphabet::Standard, Padding::Canonical, nullptr},      // padding missing
      {"Zg=", Alphabet::Standard, Padding::Canonical, nullptr},     // padding short
      {"Zh==", Alphabet::Standard, Padding::Canonical, nullptr},    // stray trailing bits
      {"Zg===", Alphabet::Standard, Padding::Canonical, nullptr},
      {"Zm8=", Alphabet::Standard, Padding::Optional, "fo"},
      {"Zm8", Alphabet::Standard, Padding::Optional, "fo"},
      {"Zm8=", Alphabet::UrlSafe, Padding::None, nullptr},
      {"Zm8", Alphabet::UrlSafe, Padding::None, "fo"},
      {"-_-_", Alphabet::UrlSafe, Padding::None, "\xfb\xff\xbf"},
      {"+/+/", Alphabet::UrlSafe, Padding::None, nullptr},
      {"-_-_", Alphabet::Standard, Padding::Canonical, nullptr},
      {"Z", Alphabet::UrlSafe, Padding::None, nullptr},             // impossible length
      {"Zm 9v", Alphabet::Standard, Padding::Optional, nullptr},    // white space
      {"", Alphabet::Standard, Padding::Canonical, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty string is a non-null pointer, so the empty input is checked as a success.
    if (c.want) {
      EXPECT_EQ(to_string(base64::decode(c.text, c.alphabet, c.padding)), c.want);
    } else {
      EXPECT_THROW(base64::decode(c.text, c.alphabet, c.padding), Error);
    }
  }
}

// Five symbols leave one over after a group of four, and its six bits cannot fill a byte, so the
// length is blamed. "Zg=" has enough symbols, but optional padding still has to be complete when
// present.
TEST(Base64, RefusalTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg=", "Invalid padding"},
  };
  for (const auto& c : cases) {
    try {
      base64::decode(c.text, Alphabet::Standard, Padding::Optional);
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(Base64, UrlDecodeIgnoresTrailingPaddingAndNamesTheCause) {
  EXPECT_EQ(util::base64url_decode("Zm8=="), util::base64url_decode("Zm8"));
  try {
    // The plus sign belongs to the standard alphabet only.
    util::base64url_decode("Zm+v");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid base64url");
    ASSERT_EQ(e.chain().size(), 2u);
  }
}
