// The "watch_folders" module on real folders in a temporary place, with real file monitors and the upload
// queue's real database: which files are offered and when, what the ledger keeps from being offered again
// (across restarts too), folders that go and come back, whose folders are watched, and the commands.
// The quiet time is short here; the end-to-end tests run with the real one.
#include "watch_folders/watch_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"
#include "upload_queue/upload_queue.hpp"

namespace tarnwick::watch_folders {
namespace {

namespace fs = std::filesystem;
using bridge::Answer;
using bridge::Json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr Timings fast{.quiet = 300ms, .folder_check = 100ms, .poll = 30s};
constexpr auto patience = 10s;  // how long a test waits for what must come
constexpr const char* ann = "ann@clinic.test";
constexpr const char* bob = "bob@clinic.test";

using tarnwick::testing::TempFolder;

void write(const fs::path& file, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::out | mode) << text;
}

// What the module told the page, as it came.
class Events {
 public:
  bridge::EventSink sink() {
    return [this](const std::string& name, Json detail) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(name, "watch");
      events_.push_back({SteadyClock::now(), std::move(detail)});
      changed_.notify_all();
    };
  }

  // Every file offered so far, each with "at" (the steady clock's ms) added.
  std::vector<Json> files() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> files;
    for (const auto& [at, detail] : events_) {
      for (Json file : detail.value("files", Json::array())) {
        file["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        files.push_back(std::move(file));
      }
    }
    return files;
  }

  std::vector<Json> files_named(const std::string& name) const {
    std::vector<Json> named;
    for (auto& file : files()) {
      if (file["file"]["name"] == name) named.push_back(file);
    }
    return named;
  }

  // The folder list last told, or null.
  Json folders() const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->second.contains("folders")) return it->second["folders"];
    }
    return nullptr;
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience) {
    std::unique_lock lock(mutex_);
    const auto until = SteadyClock::now() + timeout;
    for (;;) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (changed_.wait_until(lock, std::min(until, SteadyClock::now() + 50ms)) == std::cv_status::timeout &&
          SteadyClock::now() >= until) {
        return false;
      }
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<SteadyClock::time_point, Json>> events_;
};

// The desktop's folder chooser, answering what the test says the user picks.
class PickingChooser final : public FolderChooser {
 public:
  std::optional<std::string> pick;
  int shown = 0;
  void choose_folder(std::function<void(std::optional<std::string>)> chosen) override {
    ++shown;
    chosen(pick);
  }
};

std::set<std::string> names_of(const std::vector<Json>& files) {
  std::set<std::string> names;
  for (const auto& file : files) names.insert(file["relativePath"].get<std::string>());
  return names;
}

class WatchFoldersTest : public ::testing::Test {
 public:
  ~WatchFoldersTest() override { end(); }

 protected:
  WatchFoldersTest() { start(); }

  void start() {
    grants = std::make_shared<file_grants::GrantTable>();
    queue = std::make_shared<upload_queue::UploadQueue>(
        upload_queue::QueueFiles{state.path() / "upload-queue.db", state.path() / "upload-queue.json",
                                 state.path() / "file-grants.json"},
        grants);
    watch = std::make_unique<WatchFolders>(queue, grants, timings);
    watch->set_event_sink(events.sink());
    watch->attach(&chooser);
  }
  void end() {
    if (watch) watch->stop();
    if (queue) queue->stop();
    watch.reset();
    queue.reset();
  }
  // The app closed and started again: the same database, nothing else kept.
  void restart() {
    end();
    events.clear();
    start();
  }

  static Answer call(bridge::Module& module, const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    bridge::Call c;
    c.name = name;
    c.args = std::move(args);
    const std::string command = name.substr(name.find('|') + 1);
    if (!module.handle(command, c, {}, [answer](Answer a) { answer->set_value(std::move(a)); })) {
      return Answer::fail("not a command: " + name);
    }
    auto future = answer->get_future();
    if (future.wait_for(patience) != std::future_status::ready) return Answer::fail("no answer to " + name);
    return future.get();
  }
  Answer command(const std::string& name, Json args = Json::object()) {
    return call(*watch, "plugin:watch_folders|" + name, std::move(args));
  }
  void sign_in(const char* owner) { ASSERT_FALSE(command("session", {{"owner", owner}}).failed()); }
  void sign_out() { ASSERT_FALSE(command("session", {{"owner", nullptr}}).failed()); }

  // Adds the folder through the chooser, as "Add folder…" does, taking the files already there too when
  // asked (unless `existing` says otherwise); answers its id.
  std::string add(const fs::path& folder, bool existing = true) {
    chooser.pick = folder.string();
    Answer a = command("add");
    EXPECT_FALSE(a.failed()) << a.failure_text();
    if (!a.failed() && a.value.contains("existing")) {
      a = command("confirm", {{"token", a.value["existing"]["token"]}, {"existing", existing}});
      EXPECT_FALSE(a.failed()) << a.failure_text();
    }
    return a.failed() ? std::string() : a.value["folder"]["id"].get<std::string>();
  }

  // Queues an offered file as the page does: the row with its grant, its folder's name and its key.
  void queue_offered(const Json& offered, const char* owner = ann) {
    Json row = {{"id", "row-" + offered["key"].get<std::string>()},
                {"owner", owner},
                {"patientId", "p1"},
                {"patientName", "Ann Smith"},
                {"grant", offered["file"]["grant"]},
                {"name", offered["file"]["name"]},
                {"size", offered["file"]["size"]},
                {"type", offered["file"]["type"]},
                {"status", "pending"},
                {"addedAt", 1'700'000'000'000},
                {"source", offered["folderName"]},
                {"watchKey", offered["key"]}};
    ASSERT_FALSE(call(*queue, "plugin:upload_queue|add", {{"rows", {row}}}).failed());
  }

  bool offered(const std::string& relative) {
    return events.wait([&] { return names_of(events.files()).contains(relative); });
  }
  // Waits long enough for anything complete to have been offered (several quiet times).
  static void settle() { std::this_thread::sleep_for(fast.quiet * 4); }

  Timings timings = fast;
  TempFolder home;   // where the watched folders are
  TempFolder state;  // the host's state folder
  Events events;
  PickingChooser chooser;
  std::shared_ptr<file_grants::GrantTable> grants;
  std::shared_ptr<upload_queue::UploadQueue> queue;
  std::unique_ptr<WatchFolders> watch;
};

TEST_F(WatchFoldersTest, OffersTheFilesOfAFolderWithTheirPlaceBelowItAndLeavesOutWhatADropWould) {
  const fs::path folder = home.path() / "Scanner export";
  write(folder / "visit 12" / "IM0001.dcm", "DICM one");
  write(folder / "photo.jpg", "jpeg bytes");
  for (const char* skipped :
       {".hidden.dcm", "~lock.dcm", "a.tmp", "b.part", "c.partial", "d.crdownload", "E.TMP", ".cache/inside.dcm"}) {
    write(folder / skipped, "skipped");
  }
  write(home.path() / "outside.pdf", "tax return");
  fs::create_symlink("../outside.pdf", folder / "link-out.pdf");
  fs::create_symlink("photo.jpg", folder / "link-in.jpg");
  sign_in(ann);
  const std::string id = add(folder);

  ASSERT_TRUE(offered("visit 12/IM0001.dcm"));
  settle();
  const auto files = events.files();
  std::set<std::string> keys;
  for (const auto& file : files) keys.insert(file["key"].get<std::string>());
  EXPECT_EQ(keys.size(), files.size()) << "each file is offered once";
  // The photo once, under either name: the link inside the folder leads to the same file.
  const auto names = names_of(files);
  EXPECT_EQ(files.size(), 2u) << Json(files).dump();
  EXPECT_TRUE(names.contains("photo.jpg") || names.contains("link-in.jpg")) << Json(files).dump();
  EXPECT_FALSE(names.contains("link-out.pdf"));

  const Json scan = events.files_named("IM0001.dcm").at(0);
  EXPECT_EQ(scan["folder"], id);
  EXPECT_EQ(scan["folderName"], "Scanner export");
  EXPECT_EQ(scan["file"]["size"], 8);
  EXPECT_EQ(scan["file"]["type"], "application/dicom");
  EXPECT_GT(scan["file"]["lastModified"].get<std::int64_t>(), 1'600'000'000'000);
  // The grant is an ordinary one: the page uploads the file as it would a dropped one.
  const auto grant = grants->find(scan["file"]["grant"].get<std::string>());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->path, (folder / "visit 12" / "IM0001.dcm").string());
  EXPECT_EQ(scan["key"], upload_queue::ledger_key(grant->stamp));

  // New files, in new folders too, are offered as they come; hidden and temporary ones still are not.
  write(folder / "visit 13" / "series 2" / "IM0002.dcm", "DICM two");
  write(folder / "visit 13" / "IM0003.dcm.part", "partial");
  write(folder / ".trash" / "IM0004.dcm", "hidden");
  ASSERT_TRUE(offered("visit 13/series 2/IM0002.dcm"));
  settle();
  EXPECT_EQ(events.files().size(), 3u) << Json(events.files()).dump();
}

TEST_F(WatchFoldersTest, AFileWrittenInPiecesIsOfferedOnceOnlyAfterItStoppedChanging) {
  const fs::path folder = home.path() / "export";
  fs::create_directories(folder);
  sign_in(ann);
  add(folder);

  // Longer than the quiet time in all, with pauses shorter than it.
  const fs::path file = folder / "CBCT.dcm";
  std::string whole;
  SteadyClock::time_point last_write;
  for (int piece = 0; piece < 8; ++piece) {
    const std::string bytes(1000, static_cast<char>('a' + piece));
    write(file, bytes, std::ios::app);
    whole += bytes;
    last_write = SteadyClock::now();
    std::this_thread::sleep_for(fast.quiet / 2);
    EXPECT_TRUE(events.files().empty()) << "offered while still being written, after piece " << piece;
  }
  ASSERT_TRUE(offered("CBCT.dcm"));
  settle();
  const auto files = events.files();
  ASSERT_EQ(files.size(), 1u) << Json(files).dump();
  EXPECT_EQ(files[0]["file"]["size"], whole.size());
  const auto offered_at = std::chrono::milliseconds(files[0]["at"].get<std::int64_t>());
  EXPECT_GE(offered_at - std::chrono::duration_cast<std::chrono::milliseconds>(last_write.time_since_epoch()),
            fast.quiet);
}

TEST_F(WatchFoldersTest, AFileMovedInFromATemporaryNameIsOfferedUnderItsFinalName) {
  const fs::path folder = home.path() / "export";
  write(folder / "visit" / "keep.txt", "");
  sign_in(ann);
  add(folder);
  ASSERT_TRUE(offered("visit/keep.txt"));

  write(folder / "visit" / "IM0001.dcm.part", "DICM whole");
  std::this_thread::sleep_for(fast.quiet * 2);
  fs::rename(folder / "visit" / "IM0001.dcm.part", folder / "visit" / "IM0001.dcm");
  // And one written beside the folder, then moved in.
  write(home.path() / "staging" / "IM0002.dcm", "DICM two");
  fs::rename(home.path() / "staging" / "IM0002.dcm", folder / "IM0002.dcm");
  ASSERT_TRUE(offered("visit/IM0001.dcm"));
  ASSERT_TRUE(offered("IM0002.dcm"));
  settle();
  EXPECT_EQ(names_of(events.files()), (std::set<std::string>{"visit/keep.txt", "visit/IM0001.dcm", "IM0002.dcm"}));
  EXPECT_EQ(events.files().size(), 3u);
}

TEST_F(WatchFoldersTest, TheLedgerKeepsQueuedAndIgnoredFilesFromBeingOfferedAgainAcrossRestarts) {
  const fs::path folder = home.path() / "export";
  write(folder / "queued.dcm", "queued");
  write(folder / "ignored.dcm", "ignored");
  write(folder / "waiting.dcm", "waiting for a patient");
  write(folder / "changed.dcm", "first version");
  sign_in(ann);
  add(folder);
  ASSERT_TRUE(events.wait([&] { return events.files().size() == 4; }));
  queue_offered(events.files_named("queued.dcm").at(0));
  queue_offered(events.files_named("changed.dcm").at(0));
  const std::string ignored_grant = events.files_named("ignored.dcm").at(0)["file"]["grant"];
  ASSERT_FALSE(command("ignore", {{"keys", {events.files_named("ignored.dcm").at(0)["key"], "1:2:3:4"}}}).failed());
  EXPECT_FALSE(grants->find(ignored_grant)) << "the page will not send an ignored file";

  // While the app is closed, one file changes after it was queued and a new one comes.
  end();
  std::this_thread::sleep_for(20ms);  // a later modification time, on any file system
  write(folder / "changed.dcm", " and more", std::ios::app);
  write(folder / "new.dcm", "came while closed");
  events.clear();
  start();
  sign_in(ann);
  ASSERT_TRUE(offered("new.dcm"));
  settle();
  // Not offered again: queued and ignored. Offered again: the file nobody acted on, and the changed one,
  // which is a new file.
  EXPECT_EQ(names_of(events.files()), (std::set<std::string>{"waiting.dcm", "changed.dcm", "new.dcm"}));
  EXPECT_EQ(events.files_named("changed.dcm").at(0)["file"]["size"], 22);

  // The queue row kept its folder's name.
  const Answer load = call(*queue, "plugin:upload_queue|load", {{"owner", ann}});
  ASSERT_FALSE(load.failed());
  ASSERT_EQ(load.value["rows"].size(), 2u);
  EXPECT_EQ(load.value["rows"][0]["source"], "export");

  // Nor does a rename of the folder bring them back: the ledger knows files, not paths.
  queue_offered(events.files_named("waiting.dcm").at(0));
  fs::rename(folder, home.path() / "renamed");
  fs::rename(home.path() / "renamed", folder);
  restart();
  sign_in(ann);
  ASSERT_TRUE(offered("new.dcm"));
  settle();
  EXPECT_EQ(names_of(events.files()), (std::set<std::string>{"changed.dcm", "new.dcm"}));
}

TEST_F(WatchFoldersTest, AFolderThatGoesIsMissingAndIsReadAgainWhenItComesBack) {
  const fs::path folder = home.path() / "share";
  write(folder / "before.dcm", "before");
  sign_in(ann);
  const std::string id = add(folder);
  ASSERT_TRUE(offered("before.dcm"));
  EXPECT_EQ(events.folders(), Json::array({{{"id", id}, {"name", "share"}, {"status", "watching"}}}));

  fs::rename(folder, home.path() / "away");
  ASSERT_TRUE(events.wait(
      [&] { return events.folders() == Json::array({{{"id", id}, {"name", "share"}, {"status", "missing"}}}); }));
  EXPECT_EQ(command("list").value, Json({{"folders", {{{"id", id}, {"name", "share"}, {"status", "missing"}}}}}));

  // Back, with a file that came while it was away.
  write(home.path() / "away" / "while away.dcm", "new");
  fs::rename(home.path() / "away", folder);
  ASSERT_TRUE(events.wait([&] { return events.folders().at(0)["status"] == "watching"; }));
  ASSERT_TRUE(offered("while away.dcm"));
  // And it is watched again.
  write(folder / "after.dcm", "after");
  ASSERT_TRUE(offered("after.dcm"));
  settle();
  EXPECT_EQ(events.files_named("before.dcm").size(), 1u) << "offered once in this session";
}

TEST_F(WatchFoldersTest, OnlyTheSignedInUsersFoldersAreWatched) {
  const fs::path anns = home.path() / "ann", bobs = home.path() / "bob";
  write(anns / "a1.dcm", "a1");
  write(bobs / "b1.dcm", "b1");
  sign_in(ann);
  const std::string ann_id = add(anns);
  ASSERT_TRUE(offered("a1.dcm"));
  sign_in(bob);
  EXPECT_EQ(command("list").value, Json({{"folders", Json::array()}}));
  const std::string bob_id = add(bobs);
  ASSERT_TRUE(offered("b1.dcm"));
  EXPECT_EQ(command("list").value, Json({{"folders", {{{"id", bob_id}, {"name", "bob"}, {"status", "watching"}}}}}));
  // Bob cannot stop Ann's watching.
  ASSERT_FALSE(command("remove", {{"id", ann_id}}).failed());

  write(anns / "a2.dcm", "a2");
  settle();
  EXPECT_TRUE(events.files_named("a2.dcm").empty()) << "Ann is not signed in";

  // Nobody signed in: nothing is offered, nothing listed, nothing added.
  sign_out();
  EXPECT_EQ(events.folders(), Json::array());
  write(bobs / "b2.dcm", "b2");
  settle();
  EXPECT_TRUE(events.files_named("b2.dcm").empty());
  chooser.pick = anns.string();
  EXPECT_EQ(command("add").failure_text(), "Nobody is signed in");
  EXPECT_EQ(chooser.shown, 2) << "the chooser is not shown to nobody";

  // Back again, Ann gets what came for her meanwhile, and what she had not acted on.
  events.clear();
  sign_in(ann);
  ASSERT_TRUE(offered("a2.dcm"));
  settle();
  EXPECT_EQ(names_of(events.files()), (std::set<std::string>{"a1.dcm", "a2.dcm"}));
  EXPECT_EQ(command("list").value, Json({{"folders", {{{"id", ann_id}, {"name", "ann"}, {"status", "watching"}}}}}));

  // A page that goes (reloaded, or the window closed) takes the signed-in user with it.
  watch->on_webview_reset(1);
  ASSERT_TRUE(events.wait([&] { return events.folders() == Json::array(); }));
}

TEST_F(WatchFoldersTest, FoldersAreAddedOnceAndRemovedAndKeptAcrossRestarts) {
  const fs::path folder = home.path() / "export";
  fs::create_directories(folder);
  fs::create_symlink(folder, home.path() / "shortcut");
  sign_in(ann);
  const std::string id = add(folder);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(add(home.path() / "shortcut"), id) << "the same folder, reached through a link";
  EXPECT_EQ(add(folder / "." / ""), id);

  chooser.pick.reset();
  EXPECT_EQ(command("add").value, Json({{"folder", nullptr}})) << "cancelled";
  chooser.pick = (home.path() / "nothing here").string();
  EXPECT_EQ(command("add").failure_text(), "That folder cannot be read");

  restart();
  sign_in(ann);
  EXPECT_EQ(command("list").value, Json({{"folders", {{{"id", id}, {"name", "export"}, {"status", "watching"}}}}}));
  ASSERT_FALSE(command("remove", {{"id", id}}).failed());
  EXPECT_EQ(command("list").value, Json({{"folders", Json::array()}}));
  EXPECT_EQ(events.folders(), Json::array());
  write(folder / "after.dcm", "after");
  settle();
  EXPECT_TRUE(events.files().empty());
  restart();
  sign_in(ann);
  EXPECT_EQ(command("list").value, Json({{"folders", Json::array()}}));
}

TEST_F(WatchFoldersTest, CommandsRefuseMalformedArgumentsWithTheKeyThatIsWrong) {
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"session", Json::object(), "owner"},
           {"session", {{"owner", 7}}, "owner"},
           {"session", {{"owner", ""}}, "owner"},
           {"remove", Json::object(), "id"},
           {"remove", {{"id", Json::array()}}, "id"},
           {"ignore", Json::object(), "keys"},
           {"ignore", {{"keys", "1:2:3:4"}}, "keys"},
       }) {
    const Answer a = command(c.command, c.args);
    ASSERT_TRUE(a.failed()) << c.command << " " << c.args.dump();
    EXPECT_NE(a.failure_text().find("`" + c.key + "`"), std::string::npos) << a.failure_text();
  }
  bridge::Call other;
  EXPECT_FALSE(
      watch->handle("watch", other, {}, [](const Answer&) { ADD_FAILURE() << "answered a command not its own"; }));
  // Without a window there is no chooser to show.
  sign_in(ann);
  watch->attach(nullptr);
  EXPECT_EQ(command("add").failure_text(), "The folder chooser cannot be shown now");
}

TEST_F(WatchFoldersTest, TheCommandLineAddsAReadableFolderForTheSignedInUser) {
  const fs::path folder = home.path() / "export";
  write(folder / "scan.dcm", "scan");
  write(home.path() / "file.pdf", "not a folder");
  auto add_from_command_line = [&](const fs::path& path) {
    std::promise<CommandLineOutcome> outcome;
    watch->add_from_command_line(path.string(), true, [&](CommandLineOutcome o) { outcome.set_value(std::move(o)); });
    return outcome.get_future().get();
  };

  CommandLineOutcome nobody = add_from_command_line(folder);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.message, command_line_nobody_text);

  sign_in(ann);
  for (const fs::path& bad : {home.path() / "file.pdf", home.path() / "nothing here"}) {
    const CommandLineOutcome refused = add_from_command_line(bad);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.message, not_a_readable_folder_text(bad.string()));
  }
  const CommandLineOutcome added = add_from_command_line(folder);
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.message, "Watching " + folder.string());
  EXPECT_EQ(add_from_command_line(folder).message, "Already watching " + folder.string());
  ASSERT_TRUE(offered("scan.dcm"));
  EXPECT_EQ(events.folders().size(), 1u);
}

TEST_F(WatchFoldersTest, AFolderHoldingFilesAsksFirstAndOnlyNewFilesLeaveTheOldOnesForGood) {
  const fs::path folder = home.path() / "Photos";
  write(folder / "a.jpg", "a");
  write(folder / "2019" / "b.pdf", "b");
  write(folder / "2019" / "c.dcm", "c");
  write(folder / ".thumbnails" / "t.png", "not counted");
  write(folder / "d.part", "not counted");
  sign_in(ann);
  chooser.pick = folder.string();
  const Answer asked = command("add");
  ASSERT_FALSE(asked.failed()) << asked.failure_text();
  EXPECT_TRUE(asked.value["folder"].is_null());
  const Json existing = asked.value["existing"];
  EXPECT_EQ(existing["name"], "Photos");
  EXPECT_EQ(existing["files"], 3);
  EXPECT_EQ(existing["more"], false);
  EXPECT_EQ(existing["broad"], false);
  EXPECT_EQ(events.folders(), nullptr) << "not watched before the answer";
  EXPECT_EQ(command("confirm", {{"token", "made up"}, {"existing", false}}).failure_text(),
            "That folder is no longer waiting to be added: add it again");

  const Answer confirmed = command("confirm", {{"token", existing["token"]}, {"existing", false}});
  ASSERT_FALSE(confirmed.failed()) << confirmed.failure_text();
  EXPECT_EQ(confirmed.value["folder"]["name"], "Photos");
  EXPECT_TRUE(command("confirm", {{"token", existing["token"]}, {"existing", false}}).failed()) << "asked once";
  write(folder / "2019" / "new.dcm", "came later");
  ASSERT_TRUE(offered("2019/new.dcm"));
  settle();
  EXPECT_EQ(names_of(events.files()), std::set<std::string>{"2019/new.dcm"});

  // Neither a restart nor a whole new read offers what was there before.
  restart();
  sign_in(ann);
  ASSERT_TRUE(offered("2019/new.dcm"));
  settle();
  EXPECT_EQ(names_of(events.files()), std::set<std::string>{"2019/new.dcm"});

  // Past the limit the count stops and says so.
  const fs::path full = home.path() / "full";
  for (std::size_t i = 0; i <= existing_files_limit + 5; ++i) write(full / ("IM" + std::to_string(i)), "x");
  chooser.pick = full.string();
  const Answer many = command("add");
  ASSERT_FALSE(many.failed());
  EXPECT_EQ(many.value["existing"]["files"], existing_files_limit + 1);
  EXPECT_EQ(many.value["existing"]["more"], true);
  // An empty folder is added at once.
  fs::create_directories(home.path() / "empty");
  chooser.pick = (home.path() / "empty").string();
  EXPECT_EQ(command("add").value["folder"]["name"], "empty");
}

TEST_F(WatchFoldersTest, ANetworkFolderIsLookedAtOnTheTimerAndAFileGoesOnceTwoLooksAgree) {
  end();
  timings.poll = 700ms;
  timings.seems_network = [](const std::string& path) { return fs::path(path).filename() == "share"; };
  start();
  const fs::path folder = home.path() / "share";
  write(folder / "old.dcm", "there before");
  sign_in(ann);
  ASSERT_FALSE(add(folder).empty());
  ASSERT_TRUE(events.wait([&] { return !events.folders().is_null() && events.folders().size() == 1; }));
  EXPECT_EQ(events.folders()[0]["pollSeconds"], 1) << events.folders().dump();
  EXPECT_EQ(events.folders()[0]["status"], "watching");

  // Found at the first read, taken at the look after it.
  const auto added = SteadyClock::now();
  ASSERT_TRUE(offered("old.dcm"));
  EXPECT_GE(SteadyClock::now() - added, timings.poll - timings.poll / 10);

  // Written in the middle of the share, in a folder made since: no monitor hears of it, the timer finds it.
  const auto written = SteadyClock::now();
  write(folder / "visit" / "IM0001.dcm", "a slice");
  ASSERT_TRUE(offered("visit/IM0001.dcm"));
  EXPECT_GE(SteadyClock::now() - written, timings.poll) << "two looks, a poll apart";
  // A file that grows between looks waits for two that agree.
  write(folder / "growing.dcm", "part one");
  std::this_thread::sleep_for(timings.poll + 100ms);
  write(folder / "growing.dcm", " and two", std::ios::app);
  ASSERT_TRUE(offered("growing.dcm"));
  EXPECT_EQ(events.files_named("growing.dcm").at(0)["file"]["size"], 16);
  std::this_thread::sleep_for(timings.poll * 3);
  EXPECT_EQ(events.files().size(), 3u) << "each once: " << Json(events.files()).dump();
}

TEST_F(WatchFoldersTest, AFolderTheKernelWillNotWatchIsLookedAtOnTheTimerAndItsFilesGoOnce) {
  end();
  timings.poll = 500ms;
  // The watches run out at the second folder of the tree, as when fs.inotify.max_user_watches is reached.
  timings.kernel_watches = [](const std::string& path) { return fs::path(path).filename() != "deep"; };
  start();
  const fs::path folder = home.path() / "export";
  write(folder / "deep" / "IM0001.dcm", "one");
  sign_in(ann);
  add(folder);
  ASSERT_TRUE(offered("deep/IM0001.dcm"));
  ASSERT_TRUE(events.wait([&] { return events.folders().size() == 1 && events.folders()[0].contains("pollSeconds"); }))
      << events.folders().dump();
  // Neither folder hears of this one: only the timer finds it, and the local quiet time then takes it.
  write(folder / "deep" / "IM0002.dcm", "two");
  write(folder / "IM0003.dcm", "three");
  ASSERT_TRUE(offered("deep/IM0002.dcm"));
  ASSERT_TRUE(offered("IM0003.dcm"));
  std::this_thread::sleep_for(timings.poll * 4);
  EXPECT_EQ(events.files().size(), 3u) << "each once: " << Json(events.files()).dump();
}

TEST_F(WatchFoldersTest, DecisionsForWholeSeriesAreKeptAcrossRestartsPerUser) {
  sign_in(ann);
  const Json patient = {{"id", "p1"}, {"firstName", "Anna"}, {"lastName", "Smith"}, {"externalId", "TW-1"}};
  ASSERT_FALSE(
      command("decide_series", {{"studyUid", "1.2.3"}, {"seriesUid", "1.2.3.4"}, {"patient", patient}}).failed());
  ASSERT_FALSE(
      command("decide_series", {{"studyUid", "1.2.3"}, {"seriesUid", "1.2.3.5"}, {"patient", nullptr}}).failed());
  EXPECT_EQ(command("decide_series", {{"studyUid", "1.2.3"}, {"patient", nullptr}}).failure_text(),
            bridge::invalid_args_text("seriesUid", "plugin:watch_folders|decide_series",
                                      "command plugin:watch_folders|decide_series missing required key seriesUid"));
  restart();
  sign_in(ann);
  const Json kept = command("series").value["series"];
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0], (Json{{"studyUid", "1.2.3"}, {"seriesUid", "1.2.3.4"}, {"patient", patient}}));
  EXPECT_EQ(kept[1]["patient"], nullptr);
  sign_in(bob);
  EXPECT_EQ(command("series").value["series"], Json::array());
}

TEST(WatchFolderArgument, IsReadInBothFormsAndOnlyAfterTheProgram) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> folder;
  };
  for (const Case& c : std::vector<Case>{
           {{"tarnwick-uploader"}, std::nullopt},
           {{"tarnwick-uploader", "--automation"}, std::nullopt},
           {{"tarnwick-uploader", "--watch-folder", "scans"}, "scans"},
           {{"tarnwick-uploader", "--watch-folder=/srv/x ray"}, "/srv/x ray"},
           {{"tarnwick-uploader", "--watch-folder"}, ""},
           {{"tarnwick-uploader", "--watch-folders", "x"}, std::nullopt},
           {{"--watch-folder", "x"}, std::nullopt},
       }) {
    EXPECT_EQ(watch_folder_argument(c.arguments), c.folder) << Json(c.arguments).dump();
  }
}

}  // namespace
}  // namespace tarnwick::watch_folders
