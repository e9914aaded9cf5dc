/*
 * Checks the strict JSON reader: what it accepts, whether key order survives, and the exact text
 * and position of each refusal.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/json.hpp"

using namespace kor;

TEST(StrictJson, ReadsValidDocuments) {
  auto v = json::parse(" {\"a\": [1, -2, 3.5, true, null], \"b\": \"\\u00e9\\ud83d\\ude00\"} ");
  EXPECT_EQ(v["a"][1].get<int>(), -2);
  // The escapes d83d and de00 form one surrogate pair, U+1F600, which becomes four UTF-8 bytes.
  EXPECT_EQ(v["b"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  // The largest 64-bit unsigned value fits neither a signed integer nor a double exactly.
  EXPECT_EQ(json::parse("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(StrictJson, KeepsKeyOrderWhenAsked) {
  auto v = json::parse_ordered("{\"z\":1,\"a\":2}");
  EXPECT_EQ(json::dump(v), "{\"z\":1,\"a\":2}");
}

struct BadCase {
  const char* text;
  const char* message;  // the full error text
};

TEST(StrictJson, RefusesWithLineAndColumn) {
  // Lines and columns count from 1. A duplicate is reported at the opening quote of the second
  // key, and a lone surrogate just after its escape, here the closing quote in column 8.
  const BadCase cases[] = {
      {"{\"a\":1,\n \"a\":2}", "duplicate field `a` at line 2 column 2"},
      {"{\"o\":{\"k\":1,\"k\":1}}", "duplicate field `k` at line 1 column 13"},
      {"[1,]", "unexpected character at line 1 column 4"},
      {"{} {}", "trailing characters after the JSON value at line 1 column 4"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"01", "trailing characters after the JSON value at line 1 column 2"},
      {"\"\\ud800\"", "unpaired surrogate at line 1 column 8"},
      {"nul", "invalid literal at line 1 column 1"},
      {"", "unexpected end of input at line 1 column 1"},
      {"\"a\nb\"", "control character in string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      json::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.message);
    }
  }
}

TEST(StrictJson, DeepNestingIsAnErrorNotACrash) {
  // Recursing once per bracket without a limit could exhaust the stack before the missing end is
  // noticed.
  std::string deep(100000, '[');
  EXPECT_THROW(json::parse(deep), Error);
}
