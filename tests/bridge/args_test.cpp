// The binder's answers are texts the page has always been shown: each case names the exact text.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>

#include "bridge/args.hpp"

using namespace tarnwick;
using bridge::Args;
using bridge::Empty;
using bridge::Json;

namespace {

const std::string missing_key = "invalid args `k` for command `plugin:m|c`: command plugin:m|c missing required key k";

// One accessor on one argument object: what it answers, as a JSON value, or its failure text.
struct Case {
  const char* name;
  Json args;
  std::function<std::expected<Json, std::string>(const Args&)> bind;
  std::expected<Json, std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

template <typename T>
std::expected<Json, std::string> as_json(const std::expected<T, std::string>& bound) {
  if (!bound) return std::unexpected(bound.error());
  if constexpr (std::is_same_v<T, const Json*>) {
    return **bound;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return *bound ? Json(**bound) : Json(nullptr);
  } else {
    return Json(*bound);
  }
}

auto text(Empty empty = Empty::allowed) {
  return [empty](const Args& a) { return as_json(a.required_text("k", empty)); };
}
auto text_or_null(Empty empty = Empty::allowed) {
  return [empty](const Args& a) { return as_json(a.required_text_or_null("k", empty)); };
}
auto read_text = [](const Args& a) { return as_json(a.read_text("k")); };
auto flag = [](const Args& a) { return as_json(a.required_bool("k")); };
auto object_or_null = [](const Args& a) { return as_json(a.required_object_or_null("k")); };
auto list = [](const Args& a) { return as_json(a.required_list("k")); };
auto texts = [](const Args& a) { return as_json(a.required_list_of_texts("k")); };
auto count = [](const Args& a) { return as_json(a.required_count("k")); };
auto any = [](const Args& a) { return as_json(a.required("k")); };
auto missing = std::unexpected(missing_key);

class Binding : public testing::TestWithParam<Case> {};

TEST_P(Binding, AnswersTheValueOrTheTextThePageReads) {
  const Case& c = GetParam();
  EXPECT_EQ(c.bind(Args(c.args, "plugin:m|c")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Args, Binding,
    testing::Values(
        Case{"text", {{"k", "a"}}, text(), "a"}, Case{"empty text", {{"k", ""}}, text(), ""},
        Case{"empty text refused", {{"k", ""}}, text(Empty::refused), missing},
        Case{"text absent", {{"other", "a"}}, text(), missing},
        Case{"arguments not an object", Json::array({"k"}), text(), missing},
        Case{"text of another kind", {{"k", 3}}, text(), missing}, Case{"null text", {{"k", nullptr}}, text(), missing},
        Case{"text or null: null", {{"k", nullptr}}, text_or_null(Empty::refused), nullptr},
        Case{"text or null: text", {{"k", "a"}}, text_or_null(Empty::refused), "a"},
        Case{"text or null: empty refused", {{"k", ""}}, text_or_null(Empty::refused), missing},
        Case{"text or null: absent", Json::object(), text_or_null(), missing},
        Case{"text or null: a number", {{"k", 1}}, text_or_null(), missing},
        Case{"read text", {{"k", "a"}}, read_text, "a"}, Case{"read text absent", Json::object(), read_text, missing},
        Case{"read text of another kind",
             {{"k", 3}},
             read_text,
             std::unexpected("invalid args `k` for command `plugin:m|c`: [json.exception.type_error.302] type must be "
                             "string, but is number")},
        Case{"read text null",
             {{"k", nullptr}},
             read_text,
             std::unexpected("invalid args `k` for command `plugin:m|c`: [json.exception.type_error.302] type must be "
                             "string, but is null")},
        Case{"bool", {{"k", false}}, flag, false}, Case{"bool as a number", {{"k", 0}}, flag, missing},
        Case{"object", {{"k", {{"a", 1}}}}, object_or_null, Json{{"a", 1}}},
        Case{"object: null", {{"k", nullptr}}, object_or_null, nullptr},
        Case{"object: a list", {{"k", Json::array()}}, object_or_null, missing},
        Case{"list", {{"k", {1, "a"}}}, list, Json{1, "a"}},
        Case{"list as an object", {{"k", Json::object()}}, list, missing},
        Case{"list of texts skips other kinds", {{"k", {"a", 1, nullptr, "b"}}}, texts, Json{"a", "b"}},
        Case{"list of texts absent", Json::object(), texts, missing},
        Case{"list of texts as a text", {{"k", "a"}}, texts, missing}, Case{"count", {{"k", 7}}, count, 7},
        Case{"count zero", {{"k", 0}}, count, 0}, Case{"count absent", Json::object(), count, missing},
        Case{"negative count",
             {{"k", -1}},
             count,
             std::unexpected("invalid args `k` for command `plugin:m|c`: expected a whole number from 0, got -1")},
        Case{"fractional count",
             {{"k", 1.5}},
             count,
             std::unexpected("invalid args `k` for command `plugin:m|c`: expected a whole number from 0, got 1.5")},
        Case{"count as a text",
             {{"k", "1"}},
             count,
             std::unexpected("invalid args `k` for command `plugin:m|c`: expected a whole number from 0, got \"1\"")},
        Case{"any value, null included", {{"k", nullptr}}, any, nullptr},
        Case{"any value absent", Json::object(), any, missing}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(Args, OptionalValuesTakeOnlyTheirKind) {
  const Json args = {{"t", "a"}, {"n", 1}, {"b", true}, {"l", {"x", 2, "y"}}, {"s", "x"}};
  const Args a(args, "load");
  EXPECT_EQ(a.optional_text("t"), "a");
  EXPECT_EQ(a.optional_text("n"), std::nullopt);
  EXPECT_EQ(a.optional_text("absent"), std::nullopt);
  EXPECT_EQ(a.optional_bool("b"), true);
  EXPECT_EQ(a.optional_bool("n"), std::nullopt);
  EXPECT_EQ(a.optional_list_of_texts("l"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(a.optional_list_of_texts("s").empty());
  EXPECT_TRUE(Args(Json("not an object"), "load").optional_list_of_texts("l").empty());
}

TEST(Args, NamesTheCommandAsGiven) {
  const Json args = Json::object();
  EXPECT_EQ(Args(args, "load").missing("owner"),
            "invalid args `owner` for command `load`: command load missing required key owner");
  EXPECT_EQ(Args(args, "fetch").invalid("clientConfig", "why"), "invalid args `clientConfig` for command `fetch`: why");
  bridge::Call call;
  call.name = "get_credentials";
  EXPECT_EQ(Args(call).missing("email"),
            "invalid args `email` for command `get_credentials`: command get_credentials missing required key email");
}

}  // namespace
