// The completeness rule of watched files, on a clock of the test's own: a file counts as complete only
// once its size and modification time have stayed the same for the quiet time and it opens.
#include "watch_folders/file_settling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::watch_folders {
namespace {

using namespace std::chrono_literals;
using file_grants::FileStamp;
using Clock = std::chrono::steady_clock;

class FileSettlingTest : public ::testing::Test {
 protected:
  // A look at "scan.dcm" as it is at `at` (ms after the start), telling whether the file was asked to open.
  bool look(std::int64_t at, const FileStamp& stamp, bool opens = true) {
    now = start + std::chrono::milliseconds(at);
    return settling.look("/w/scan.dcm", stamp, [&] {
      ++opens_asked;
      return opens;
    });
  }

  Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  int opens_asked = 0;
  FileSettling settling{3s, [this] { return now; }};
};

constexpr FileStamp written{1000, 5'000'000'000, 1, 42};

TEST_F(FileSettlingTest, AFileIsCompleteOnlyAfterTheQuietTimeWithoutAChange) {
  EXPECT_FALSE(look(0, written));
  EXPECT_FALSE(look(2999, written));
  EXPECT_EQ(opens_asked, 0) << "a file is not opened before it could be complete";
  EXPECT_TRUE(look(3000, written));
  EXPECT_FALSE(settling.follows("/w/scan.dcm")) << "a complete file is no longer followed";
}

TEST_F(FileSettlingTest, AnyChangeStartsTheQuietTimeAgain) {
  struct Case {
    const char* what;
    FileStamp changed;
  };
  for (const Case& c : std::vector<Case>{
           {"more bytes", {2000, written.modified_ns, 1, 42}},
           {"a later time", {1000, written.modified_ns + 1, 1, 42}},
           {"an earlier time (a copy keeping its time)", {1000, written.modified_ns - 60'000'000'000, 1, 42}},
           {"another file under the name", {1000, written.modified_ns, 1, 43}},
           {"the same on another device", {1000, written.modified_ns, 2, 42}},
       }) {
    SCOPED_TRACE(c.what);
    settling.clear();
    EXPECT_FALSE(look(0, written));
    EXPECT_FALSE(look(2500, c.changed));
    EXPECT_FALSE(look(3000, c.changed)) << "3 s after the first look, but only 0.5 s after the change";
    EXPECT_FALSE(look(5499, c.changed));
    EXPECT_TRUE(look(5500, c.changed));
  }
}

TEST_F(FileSettlingTest, AFileWrittenInPiecesIsCompleteOnlyOnceTheWritesStop) {
  // A scanner writes a piece every second for five seconds; the looks come whenever the monitor says so.
  FileStamp stamp = written;
  for (int second = 0; second < 5; ++second) {
    stamp.size += 100;
    stamp.modified_ns += 1'000'000'000;
    EXPECT_FALSE(look(second * 1000, stamp));
    EXPECT_FALSE(look(second * 1000 + 900, stamp)) << "second " << second;
  }
  EXPECT_FALSE(look(6999, stamp));
  EXPECT_TRUE(look(7000, stamp));
}

TEST_F(FileSettlingTest, AFileThatDoesNotOpenIsNotCompleteUntilItDoes) {
  EXPECT_FALSE(look(0, written));
  EXPECT_FALSE(look(3000, written, false));
  EXPECT_EQ(opens_asked, 1);
  EXPECT_TRUE(settling.follows("/w/scan.dcm"));
  // It is due again a quiet time later, and needs no new quiet time once it opens.
  now = start + 5999ms;
  EXPECT_TRUE(settling.due().empty());
  now = start + 6000ms;
  EXPECT_EQ(settling.due(), std::vector<std::string>{"/w/scan.dcm"});
  EXPECT_TRUE(look(6000, written, true));
}

TEST_F(FileSettlingTest, TellsWhichFilesAreDueAndForgetsFilesAndFolders) {
  now = start;
  const auto no_open = [] { return true; };
  settling.look("/w/a/1.dcm", written, no_open);
  settling.look("/w/a/b/2.dcm", written, no_open);
  settling.look("/w/ab/3.dcm", written, no_open);
  now = start + 1s;
  settling.look("/w/4.dcm", written, no_open);
  EXPECT_TRUE(settling.due().empty());
  now = start + 3s;
  EXPECT_EQ(settling.due(), (std::vector<std::string>{"/w/a/1.dcm", "/w/a/b/2.dcm", "/w/ab/3.dcm"}));
  settling.forget_below("/w/a");
  settling.forget("/w/ab/3.dcm");
  EXPECT_TRUE(settling.due().empty());
  now = start + 4s;
  EXPECT_EQ(settling.due(), std::vector<std::string>{"/w/4.dcm"});
  EXPECT_FALSE(settling.empty());
}

}  // namespace
}  // namespace tarnwick::watch_folders
