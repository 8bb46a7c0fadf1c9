/*
 * Checks splitting, trimming and Base64 conversion on plain strings. Every test is a table of
 * inputs with expected results, and the Base64 tests run each text through both the strict and the
 * lenient decoder to show where the two part.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Base64Input;
using Pieces = std::vector<std::string>;

// There is one more piece than there are separators, so empty text gives one empty piece and
// "a:b:" gives three.
TEST(Split, EverySeparatorEndsAPiece) {
  struct Case {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {":", {"", ""}},
      {"a:b", {"a", "b"}},
      {"a::b", {"a", "", "b"}},
      {":a:", {"", "a", ""}},
      {"a:b:", {"a", "b", ""}},
  };
  // The quotes in the message make empty text and outer white space visible.
  for (const Case& c : cases) EXPECT_EQ(platform::split(c.text, ':'), c.pieces) << '"' << c.text << '"';
}

TEST(Trim, WhiteSpaceOnEitherEnd) {
  struct Case {
    std::string text, trimmed, end_trimmed;
  } cases[] = {
      {"", "", ""}, {" \t\r\n\v\f", "", ""}, {"a", "a", "a"}, {"  a b  ", "a b", "  a b"}, {"\na\r\n", "a", "\na"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::trim(c.text), c.trimmed) << '"' << c.text << '"';
    EXPECT_EQ(platform::trim_end(c.text), c.end_trimmed) << '"' << c.text << '"';
  }
}

// RFC 4648's test vectors, both ways.
TEST(Base64, StandardVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(platform::base64_encode(plain), encoded);
    EXPECT_EQ(platform::base64_decode(encoded), plain) << encoded;
    EXPECT_EQ(platform::base64_decode(encoded, Base64Input::Lenient), plain) << encoded;
  }
  // Covers the zero byte and the bytes from 128 up, which code that stops at a terminator or
  // mishandles signed characters would spoil.
  const std::string every_byte = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(platform::base64_decode(platform::base64_encode(every_byte)), every_byte);
  // The 16 bits split into 62, 63 and, after two zero bits are added, 60: the characters +, / and
  // 8, then one padding sign.
  EXPECT_EQ(platform::base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

// Strict decoding refuses every row. Lenient decoding forgives white space and short padding, but
// not padding inside the text, foreign characters or a group with three padding signs.
TEST(Base64, StrictAndLenientInput) {
  struct Case {
    std::string text;
    std::optional<std::string> strict, lenient;
  } cases[] = {
      {"Zm9v\nYmFy", std::nullopt, "foobar"},  // wrapped lines
      {" Zm8= ", std::nullopt, "fo"},
      {"Zm8", std::nullopt, "fo"},  // padding left out
      {"Zg=", std::nullopt, "f"},
      {"Zm9vY", std::nullopt, "foo"},            // a lone character carries no byte
      {"Zg==Zg==", std::nullopt, std::nullopt},  // padding inside
      {"Z===", std::nullopt, std::nullopt},
      {"Zm9v@mFy", std::nullopt, std::nullopt},
      {"Zm9v-_Fy", std::nullopt, std::nullopt},  // the URL alphabet is another one
      {"====", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::base64_decode(c.text), c.strict) << '"' << c.text << '"';
    EXPECT_EQ(platform::base64_decode(c.text, Base64Input::Lenient), c.lenient) << '"' << c.text << '"';
  }
}

}  // namespace
