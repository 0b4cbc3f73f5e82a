// The run notification's own command: its texts, and when a notification is due.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "notifications/notifications.hpp"

namespace tarnwick::notifications {
namespace {

using bridge::Answer;
using bridge::Json;

// Covers the wordings chosen by the two counts: with no failures the text says files, or file for
// exactly 1, and a single failure switches to listing both counts, even when nothing was uploaded.
// An empty name drops the whole "for ..." ending.
TEST(RunFinishedText, SaysWhatHappenedAndForWhom) {
  struct Case {
    RunOutcome outcome;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{12, 0, "Anna Haddad"}, "12 files uploaded for Anna Haddad"},
      {{1, 0, "Anna Haddad"}, "1 file uploaded for Anna Haddad"},
      {{10, 2, "Anna Haddad"}, "10 uploaded, 2 failed for Anna Haddad"},
      {{0, 1, "Anna Haddad"}, "0 uploaded, 1 failed for Anna Haddad"},
      {{3, 0, ""}, "3 files uploaded"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_finished_text(c.outcome), c.text);
}

// The desktop as a test sees it: a focus flag, and the notifications shown and withdrawn.
class FakeDesktop : public Desktop {
 public:
  bool focused = false;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> withdrawn;
  bool window_focused() override { return focused; }
  void show(const std::string& id, const std::string& title) override { shown.emplace_back(id, title); }
  void withdraw(const std::string& id) override { withdrawn.push_back(id); }
};

class RunNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { notifier.attach(&desktop); }

  // The answer to one call, or nullopt when the notifier left the name to others.
  std::optional<Answer> call(const std::string& name, Json args) {
    bridge::Call c;
    c.name = name;
    c.args = std::move(args);
    std::optional<Answer> answer;
    int replies = 0;
    // The callback writes to locals of this method, so it must run before start_command returns.
    // The check below enforces this: a handled name needs exactly one reply by then, and a name
    // left to others needs none.
    const bool handled = notifier.start_command(c, [&](Answer a) {
      ++replies;
      answer = std::move(a);
    });
    EXPECT_EQ(replies, handled ? 1 : 0);
    return answer;
  }

  // Declared before the notifier, which is given its address in SetUp, so the desktop is destroyed
  // after it.
  FakeDesktop desktop;
  RunNotifier notifier;
};

TEST_F(RunNotifierTest, NotifiesOnlyWhenTheWindowHasNoFocusAndTheRunEndedSomething) {
  struct Case {
    const char* what;
    bool focused;
    bool attached;
    Json args;
    bool shown;
  };
  const Json run = {{"uploaded", 10}, {"failed", 2}, {"patientName", "Anna Haddad"}};
  const std::vector<Case> cases = {
      {"away from the window", false, true, run, true},
      {"looking at the window", true, true, run, false},
      {"a run that ended nothing",
       false,
       true,
       {{"uploaded", 0}, {"failed", 0}, {"patientName", "Anna Haddad"}},
       false},
      {"the window is gone", false, false, run, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.focused = c.focused;
    desktop.shown.clear();
    notifier.attach(c.attached ? &desktop : nullptr);
    auto answer = call("notify_run_finished", c.args);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->failed()) << answer->failure_text();
    EXPECT_EQ(answer->value, Json(c.shown));
    if (c.shown) {
      EXPECT_EQ(desktop.shown, (std::vector<std::pair<std::string, std::string>>{
                                   {"run-finished", "10 uploaded, 2 failed for Anna Haddad"}}));
    } else {
      EXPECT_TRUE(desktop.shown.empty());
    }
  }
}

TEST_F(RunNotifierTest, BadArgumentsFailWithTheUsualTextAndShowNothing) {
  struct Case {
    Json args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{{"failed", 0}, {"patientName", "A"}},
       "invalid args `uploaded` for command `notify_run_finished`: command notify_run_finished missing required key "
       "uploaded"},
      {{{"uploaded", -1}, {"failed", 0}, {"patientName", "A"}},
       "invalid args `uploaded` for command `notify_run_finished`: expected a whole number from 0, got -1"},
      {{{"uploaded", 1}, {"failed", "2"}, {"patientName", "A"}},
       "invalid args `failed` for command `notify_run_finished`: expected a whole number from 0, got \"2\""},
      {{{"uploaded", 1.5}, {"failed", 0}, {"patientName", "A"}},
       "invalid args `uploaded` for command `notify_run_finished`: expected a whole number from 0, got 1.5"},
      {{{"uploaded", 1}, {"failed", 0}},
       "invalid args `patientName` for command `notify_run_finished`: command notify_run_finished missing required "
       "key patientName"},
  };
  for (const Case& c : cases) {
    auto answer = call("notify_run_finished", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->failure_text(), c.failure) << c.args.dump();
  }
  EXPECT_TRUE(desktop.shown.empty());
  EXPECT_FALSE(call("get_credentials", {{"email", "a@b.c"}}));
}

TEST_F(RunNotifierTest, TheNoticeNamingAPatientIsWithdrawnWhenTheUserIsBackOrSignsOut) {
  const Json run = {{"uploaded", 3}, {"failed", 0}, {"patientName", "Anna Haddad"}};
  struct Case {
    const char* what;
    bool shown_first;
    std::function<std::optional<Answer>()> then;  // what ends the notice's use
    std::vector<std::string> withdrawn;
    Json answer;  // the clear command's answer, when it was the one called
  };
  const std::vector<Case> cases = {
      {"back at the window",
       true,
       [&] {
         notifier.window_focused();
         return std::optional<Answer>();
       },
       {"run-finished"},
       nullptr},
      {"back at the window, no notice out",
       false,
       [&] {
         notifier.window_focused();
         return std::optional<Answer>();
       },
       {},
       nullptr},
      {"signed out", true, [&] { return call("clear_run_notification", Json::object()); }, {"run-finished"}, true},
      {"signed out, no notice out", false, [&] { return call("clear_run_notification", Json::object()); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.focused = false;
    desktop.withdrawn.clear();
    if (c.shown_first) {
      const auto shown = call("notify_run_finished", run);
      ASSERT_TRUE(shown);
      ASSERT_EQ(shown->value, Json(true));
    }
    const auto answer = c.then();
    EXPECT_EQ(desktop.withdrawn, c.withdrawn);
    if (answer) {
      EXPECT_EQ(answer->value, c.answer);
    }
    // Withdrawn once: a second focus or sign-out has nothing left to take away.
    notifier.window_focused();
    EXPECT_EQ(desktop.withdrawn, c.withdrawn);
  }
  // Without the window the command still answers: the interface signs out all the same.
  notifier.attach(nullptr);
  const auto detached = call("clear_run_notification", Json::object());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->value, Json(false));
}

}  // namespace
}  // namespace tarnwick::notifications
