#include <gtest/gtest.h>

#include <ostream>

#include "bridge/args.hpp"
#include "bridge/bridge.hpp"
#include "context/context.hpp"

using namespace tarnwick;
using bridge::Answer;
using bridge::Call;
using bridge::Json;

namespace {

// A module that records what reached it and knows only "known".
class RecordingModule : public bridge::Module {
 public:
  std::vector<std::string> seen;
  bridge::Scope scope;
  // Returning false, without having replied, says that the module lacks the command, and the
  // dispatcher then answers "not found" itself. Returning true means the reply has been given;
  // here it echoes the arguments.
  bool handle(const std::string& command, Call& call, const bridge::Scope& s, bridge::Reply reply) override {
    if (command != "get" && command != "known") return false;
    seen.push_back(command);
    scope = s;
    reply(Answer::ok(call.args));
    return true;
  }
};

struct Fixture {
  // Shared with the dispatcher, so a test can still read what the module saw after the call.
  std::shared_ptr<RecordingModule> store = std::make_shared<RecordingModule>();
  std::vector<std::string> own_calls;
  // Declared last so that it is destroyed first, while the list its handler writes to still
  // exists. The handler keeps `this`, so a Fixture must stay where it was built.
  bridge::Dispatcher dispatcher;

  Fixture() : dispatcher(context::build().value().grant) {
    dispatcher.add_module("store", store);
    dispatcher.set_own_handler([this](const Call& call, bridge::Reply reply) {
      if (call.name != "get_credentials" && call.name != "store_credentials") return false;
      const bridge::Args args(call);
      auto email = args.read_text("email");
      if (!email) {
        reply(Answer::fail(email.error()));
        return true;
      }
      if (call.name == "store_credentials") {
        if (auto token = args.read_text("token"); !token) {
          reply(Answer::fail(token.error()));
          return true;
        }
      }
      own_calls.push_back(call.name + ":" + *email);
      reply(Answer::ok(nullptr));
      return true;
    });
  }

  // The defaults describe the caller the grant covers: an own page in the window "main". Tests
  // override one of them to be refused.
  Answer call(const std::string& name, Json args, bool own_page = true, const std::string& window = "main") {
    Call c;
    c.name = name;
    c.args = std::move(args);
    c.caller.own_page = own_page;
    c.caller.window_label = window;
    std::optional<Answer> got;
    // The callback writes to a local by reference, which works because the reply comes during
    // dispatch. A reply kept for later would write to a variable that is gone.
    dispatcher.dispatch(std::move(c), [&](Answer a) { got = std::move(a); });
    EXPECT_TRUE(got.has_value()) << name;
    // A call without an answer has already failed the check above; the stand-by failure lets the
    // test go on without reading an empty optional.
    return got.value_or(Answer::fail("no answer"));
  }
};

}  // namespace

struct DispatchCase {
  std::string test_name;  // the case's name in the test list
  std::string name;
  Json args;
  std::string failure;  // empty: success
};

// What a failure prints for the case: the call.
void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name << " " << c.args.dump(); }

class Dispatching : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatching, AnswersAsTheTableSays) {
  Fixture f;
  const auto& c = GetParam();
  Answer a = f.call(c.name, c.args);
  if (c.failure.empty()) {
    EXPECT_FALSE(a.failed()) << a.failure_text();
  } else {
    // Stops the test here on an unexpected success, since there would be no failure text to
    // compare.
    ASSERT_TRUE(a.failed());
    EXPECT_EQ(a.failure_text(), c.failure);
  }
}

// The two kinds of failure name the command differently. A refusal quotes the full name, as in
// "plugin:window|close", whereas "not found" gives a module command without its prefix:
// plugin:store|values becomes "Command values not found". plugin:window|title passes the
// permission check and fails later, because the fixture registers no module called window.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatching,
    ::testing::Values(
        DispatchCase{"PermittedModuleCommand", "plugin:store|get", Json{{"rid", 1}, {"key", "k"}}, ""},
        DispatchCase{"WindowCloseNotPermitted", "plugin:window|close", Json::object(),
                     "Command plugin:window|close not allowed by ACL"},
        DispatchCase{"WindowSetTitleNotPermitted", "plugin:window|set_title", Json::object(),
                     "Command plugin:window|set_title not allowed by ACL"},
        DispatchCase{"ShellOpenNotPermitted", "plugin:shell|open", Json::object(),
                     "Command plugin:shell|open not allowed by ACL"},
        DispatchCase{"ModuleWithoutCommand", "plugin:store", Json::object(), "Command plugin:store not allowed by ACL"},
        // Permitted, but the module does not have it.
        DispatchCase{"PermittedButUnknownToTheModule", "plugin:store|values", Json::object(),
                     "Command values not found"},
        DispatchCase{"PermittedButNoSuchModule", "plugin:window|title", Json::object(), "Command title not found"},
        DispatchCase{"UnknownOwnCommand", "delete_everything", Json{{"email", "a@b.c"}},
                     "Command delete_everything not found"},
        DispatchCase{"GetCredentialsWithoutEmail", "get_credentials", Json::object(),
                     "invalid args `email` for command `get_credentials`: command get_credentials missing "
                     "required key email"},
        DispatchCase{"StoreCredentialsWithoutEmail", "store_credentials", Json::object(),
                     "invalid args `email` for command `store_credentials`: command store_credentials missing "
                     "required key email"},
        DispatchCase{"StoreCredentialsWithoutToken", "store_credentials", Json{{"email", "a@b.c"}},
                     "invalid args `token` for command `store_credentials`: command store_credentials missing "
                     "required key token"},
        DispatchCase{"ExtraArgumentsIgnored", "store_credentials",
                     Json{{"email", "a@b.c"}, {"token", "t"}, {"extra", 1}}, ""}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.test_name; });

TEST(Dispatching, AWrongTypeGivesTheJsonReadersDescription) {
  Fixture f;
  Answer a = f.call("get_credentials", Json{{"email", 5}});
  ASSERT_TRUE(a.failed());
  EXPECT_TRUE(a.failure_text().starts_with("invalid args `email` for command `get_credentials`: "));
  // Looks for a part of the text, because the JSON library puts wording of its own around it.
  EXPECT_NE(a.failure_text().find("type must be string, but is number"), std::string::npos) << a.failure_text();
  EXPECT_TRUE(f.own_calls.empty());
}

// This command succeeds in the table above, so the page and the window are what refuse it here.
// Each is changed alone, and either is enough. The empty record shows that the refusal came before
// the module was asked.
TEST(Dispatching, ServiceCommandsFromOtherPagesOrWindowsAreRefused) {
  Fixture f;
  EXPECT_EQ(f.call("plugin:store|get", Json::object(), false).failure_text(),
            "Command plugin:store|get not allowed by ACL");
  EXPECT_EQ(f.call("plugin:store|get", Json::object(), true, "other").failure_text(),
            "Command plugin:store|get not allowed by ACL");
  EXPECT_TRUE(f.store->seen.empty());
}

TEST(Dispatching, TheHttpModuleGetsTheServiceScope) {
  auto scope = context::http_scope("https://app.tarnwick.co", "tarnwick.co");
  // The first pattern is fixed and allows any localhost port; the second comes from the first
  // argument and the third from the domain. The lists are compared whole, so order counts.
  EXPECT_EQ(scope.allow,
            (std::vector<std::string>{"http://localhost:*", "https://app.tarnwick.co/*", "https://*.tarnwick.co/*"}));
  EXPECT_TRUE(scope.deny.empty());
}

TEST(Context, IdentityAndWindowAreFixed) {
  auto built = context::build();
  ASSERT_TRUE(built) << built.error();
  const context::AppContext& c = *built;
  EXPECT_EQ(c.package.name, "Tarnwick Uploader");
  EXPECT_EQ(c.package.version_text, PROJECT_VERSION_TEXT);
  EXPECT_EQ(c.package.version.major, PROJECT_VERSION_MAJOR);
  EXPECT_EQ(c.package.version.minor, PROJECT_VERSION_MINOR);
  EXPECT_EQ(c.package.version.patch, PROJECT_VERSION_PATCH);
  EXPECT_EQ(c.identifier, "co.tarnwick.uploader");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 900);
  EXPECT_EQ(c.window.min_height, 500);
  ASSERT_EQ(c.icon.rgba.size(), 4096u);
  for (size_t i = 3; i < c.icon.rgba.size(); i += 4) ASSERT_EQ(c.icon.rgba[i], 255) << "pixel " << i / 4;
  for (const std::string text : {"0.1", "01.1.1"}) {
    const auto version = context::parse_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error(), "invalid version: " + text);
  }
}
