#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brimtrace {
namespace {

using namespace std::string_literals;

// The RFC 4648 test vectors, plus bytes that use every bit of the last group and a zero byte.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF\x00"s, "+/+/AA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
    EXPECT_EQ(base64_decode(c.text, Base64Padding::Optional), c.bytes);
  }
}

TEST(Base64, DecodingRefusesAnythingButWholeBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> required;  // with Base64Padding::Required
    std::optional<std::string> optional;  // with Base64Padding::Optional
  };
  const Case cases[] = {
      // Padding left out: only accepted when it is optional.
      {"Zg", std::nullopt, "f"},
      {"Zm8", std::nullopt, "fo"},
      // Padding that is there must be right, either way.
      {"Zg=", std::nullopt, std::nullopt},
      {"Zm8==", std::nullopt, std::nullopt},
      // A lone character cannot be a whole byte.
      {"Z", std::nullopt, std::nullopt},
      // White space, the URL-safe alphabet and text after the padding are not base64 here.
      {"Zm9v\n", std::nullopt, std::nullopt},
      {" Zm9v", std::nullopt, std::nullopt},
      {"Zm 9v", std::nullopt, std::nullopt},
      {"-_-_", std::nullopt, std::nullopt},
      {"Zg==Zg==", std::nullopt, std::nullopt},
      {"Zm9v!", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.required);
    EXPECT_EQ(base64_decode(c.text, Base64Padding::Optional), c.optional);
  }
}

TEST(Base64, LongInputRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
  for (size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string part = bytes.substr(0, cut);
    const std::string text = base64_encode(part);
    EXPECT_EQ(text.size(), (part.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), part);
  }
}

}  // namespace
}  // namespace brimtrace
