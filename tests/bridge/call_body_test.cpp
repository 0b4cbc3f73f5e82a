// The framing of a call's body: length of the JSON arguments, the arguments, then any payload.
#include <gtest/gtest.h>

#include <string>

#include "bridge/call_body.hpp"

namespace tarnwick::bridge {
namespace {

// Writes the length as four bytes, highest first, and counts the JSON alone: "{}" gives 0, 0, 0, 2
// and then the two characters. The payload has no length of its own; it is whatever follows.
std::string framed(const std::string& json, const std::string& payload = "") {
  const auto n = json.size();
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         json + payload;
}

// `has_payload` is passed separately because the bytes alone cannot tell an empty payload from
// none.
auto parse(const std::string& body, bool has_payload) {
  return parse_call_body(reinterpret_cast<const unsigned char*>(body.data()), body.size(), has_payload);
}

TEST(CallBodyTest, RefusesWhatIsNotOneFramedObject) {
  struct Case {
    const char* what;
    std::string body;
    const char* failure;
  };
  // The explicit length 3 keeps the zero bytes, which would otherwise end the string. The
  // truncated body has its four length bytes and "{", so one of the two promised bytes is missing.
  // The nested lists are valid JSON and are refused for their depth alone.
  const Case cases[] = {
      {"no body", "", "invalid command call: the body is missing"},
      {"a cut length", std::string("\0\0\0", 3), "invalid command call: the body is missing"},
      {"a length past the end", framed("{}").substr(0, 5), "invalid command call: the body is truncated"},
      {"a list", framed("[1]"), "invalid command arguments: expected a JSON object"},
      {"not JSON", framed("{x}"), "invalid command arguments: "},
      {"nesting past the limit", framed("{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}"),
       "invalid command arguments: arguments nested too deeply"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.body, false);
    ASSERT_FALSE(parsed) << c.what;
    // Compares the beginning only, as the JSON reader's own description may follow.
    EXPECT_TRUE(parsed.error().starts_with(c.failure)) << c.what << ": " << parsed.error();
  }
}

TEST(CallBodyTest, SplitsArgumentsFromPayload) {
  // A zero byte and FF must come through unchanged, so the payload is handled as raw bytes.
  auto with = parse(framed(R"({"rid":1})", std::string("\0\xff", 2)), true);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->args, Json({{"rid", 1}}));
  EXPECT_EQ(with->payload, std::string("\0\xff", 2));
  // Bytes after the arguments of a call that attached nothing are not a payload.
  auto without = parse(framed("{}", "tail"), false);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->payload);
  auto empty = parse(framed("{}"), true);
  ASSERT_TRUE(empty);
  // Attached but empty: the payload is present with no bytes, unlike the call above that has none.
  EXPECT_EQ(empty->payload, "");
}

}  // namespace
}  // namespace tarnwick::bridge
