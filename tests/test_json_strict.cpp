// The one JSON reader: what nlohmann lets through on its own (a byte-order
// mark, a NUL byte taken for the end of the text) is refused, trailing bytes
// and duplicate keys as each reader asks.
#include "json_strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(JsonStrict, StrictReading) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // the start of the description
  };
  const Case cases[] = {
      {R"({"a":[1,{"b":null}]} )", true, ""},
      {"\xEF\xBB\xBF{\"a\":1}", false, "parse error at line 1, column 1: syntax error - unexpected byte-order mark"},
      {"{\"a\":1}\0"s, false, "parse error at line 1, column 8: syntax error - unexpected NUL byte"},
      {"{\"a\":1}\0junk"s, false, "parse error at line 1, column 8: syntax error - unexpected NUL byte"},
      {"{\"a\":\n\0}"s, false, "parse error at line 2, column 1: syntax error - unexpected NUL byte"},
      {"{\"a\":\"x\0y\"}"s, false, "parse error at line 1, column 8: syntax error - unexpected NUL byte"},
      {"\0"s, false, "parse error at line 1, column 1: syntax error - unexpected NUL byte"},
      // A fault before the NUL is reported as it is.
      {"{x\0"s, false, "parse error at line 1, column 2: syntax error while parsing object key"},
      {R"({"a":1} x)", false, "parse error at line 1, column 9: syntax error while parsing value"},
      {"", false, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"x":{"a":1,"a":2}})", true, ""},  // only the document's own keys count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json_strict::parse(c.text);
    EXPECT_EQ(r.value.has_value(), c.ok);
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
  }
}

TEST(JsonStrict, TrailingBytesAndDuplicateKeysWhenAllowed) {
  const json_strict::Options trailing{.allow_trailing = true};
  // Bytes after the first complete value are not examined, a NUL among them too.
  EXPECT_EQ(json_strict::parse("{\"a\":1}\0junk"s, trailing).value, json({{"a", 1}}));
  EXPECT_EQ(json_strict::parse(R"([true] x)", trailing).value, json({true}));
  // A NUL before the value is complete is still a fault, and the first key twice too.
  auto cut = json_strict::parse("{\"a\":\0 1}"s, trailing);
  EXPECT_FALSE(cut.value);
  EXPECT_EQ(cut.error, "parse error at line 1, column 6: syntax error - unexpected NUL byte");
  EXPECT_TRUE(json_strict::parse(R"({"a":1,"a":2} x)", trailing).duplicate_key);
  EXPECT_FALSE(json_strict::parse("\xEF\xBB\xBF[]", trailing).value);

  auto last = json_strict::parse(R"({"a":1,"a":2})", {.allow_duplicate_keys = true});
  EXPECT_EQ(last.value, json({{"a", 2}}));
}

}  // namespace
