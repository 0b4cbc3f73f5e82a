// The store service against real temporary data folders. Debounced writes are observed through the write
// hook and a clock the tests move by hand, never by sleeping through a timing window.
#include "stores/stores.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::bridge::Answer;
using tarnwick::bridge::Call;
using tarnwick::bridge::Json;
namespace stores = tarnwick::stores;

using tarnwick::testing::TempFolder;

// Time stands still until a test calls advance, so a debounce delay passes exactly when the test
// says so.
class ManualClock final : public stores::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  // The answer ignores the deadline: the distance to it on this clock says nothing about real
  // time, since advance can jump past it at any moment.
  std::chrono::nanoseconds longest_sleep(time_point) const override { return 1ms; }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  // Atomic because the test thread advances the time while the service may read it from its worker
  // thread.
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // a service started next sees the full content.
  std::ofstream(file, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A store service over a temporary data folder, with its writes counted.
class Service {
 public:
  explicit Service(fs::path folder, std::shared_ptr<stores::Clock> clock = nullptr) : folder_(std::move(folder)) {
    stores::ModuleOptions options;
    options.clock = std::move(clock);
    // Both hooks capture this. The mutex member makes Service impossible to copy or move, so the
    // captured pointer keeps its meaning while the object lives.
    options.on_write = [this](const stores::WriteReport& report) {
      std::lock_guard lock(mutex_);
      writes_.push_back(report);
    };
    options.on_change = [this](const stores::ChangeEvent& event) {
      std::lock_guard lock(mutex_);
      changes_.push_back(event);
    };
    module_ = stores::make_module(folder_, std::move(options));
  }

  // Turns the asynchronous handler into a blocking call: the callback fulfils a promise and the
  // test thread waits on its future. When it returns, the command has been answered, so tests can
  // check its effects in order.
  Answer call(const std::string& command, Json args) {
    Call call;
    call.name = "plugin:store|" + command;
    call.args = std::move(args);
    // A promise cannot be copied, so it is held through a shared pointer to keep the callback
    // copyable.
    auto answer = std::make_shared<std::promise<Answer>>();
    bool known = module_->handle(command, call, {}, [answer](Answer a) { answer->set_value(std::move(a)); });
    // A command that is not taken gets no answer, so waiting on the future would never end;
    // throwing fails the test at once.
    if (!known) throw std::runtime_error("unknown store command " + command);
    return answer->get_future().get();
  }

  // For commands expected to succeed. A failure is recorded with its text but does not stop the
  // test, which goes on with whatever value the answer holds.
  Json value(const std::string& command, Json args) {
    Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.failed()) << command << ": " << answer.failure_text();
    return answer.value;
  }

  std::uint32_t open(const std::string& name, Json options = Json::object()) {
    return value("load", {{"path", name}, {"options", std::move(options)}}).get<std::uint32_t>();
  }

  // Waits until the worker has run everything before this call, timers that are due included.
  void settle() { (void)call("length", {{"rid", 0}}); }

  std::size_t write_count() {
    std::lock_guard lock(mutex_);
    return writes_.size();
  }
  // Returns a copy made under the lock, so a test can index into it while the hook appends further
  // reports.
  std::vector<stores::WriteReport> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::vector<stores::ChangeEvent> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  tarnwick::bridge::Module& module() { return *module_; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  std::shared_ptr<tarnwick::bridge::Module> module_;
  std::mutex mutex_;
  std::vector<stores::WriteReport> writes_;
  std::vector<stores::ChangeEvent> changes_;
};

// Throws on text that is not JSON, including the empty text read_text gives for a missing file, so
// either case fails the test.
Json parse_file(const fs::path& file) { return Json::parse(read_text(file)); }

// Builds from the inside out: nested(2) is {"k":{"k":"bottom"}}, so depth counts the objects
// around the string.
Json nested(int depth) {
  Json value = "bottom";
  for (int i = 0; i < depth; ++i) value = Json{{"k", std::move(value)}};
  return value;
}

// Counts a name with a leading dot as a temporary; none of the stores opened in these tests has
// such a name. Subfolders are not searched, and a missing folder throws.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".")) found.push_back(name);
  }
  return found;
}

// Shared by the writer process, the quick check for a whole file and the final size check, which
// must agree. The size makes each write long enough for a reader or a kill to fall inside it.
constexpr std::size_t blob_size = 1024 * 1024;

class StoresTest : public ::testing::Test {
 protected:
  TempFolder temp;
  // Only temp.path() exists at the start of a test. Everything below it is left for the service to
  // create, which the permission and refusal tests rely on. temp must stay declared above, since
  // this initializer reads it.
  fs::path data = temp.path() / "share" / "co.tarnwick.uploader";
};

TEST_F(StoresTest, EntriesAnswerInTheirShapesAndChangesAreAnnounced) {
  Service service(data);
  auto rid = service.open("settings.json");
  // The second element says whether the key exists, which tells a missing key from one stored with
  // a null value.
  EXPECT_EQ(service.value("get", {{"rid", rid}, {"key", "email"}}), Json::array({nullptr, false}));
  EXPECT_EQ(service.value("set", {{"rid", rid}, {"key", "email"}, {"value", "a@b.co"}}), nullptr);
  EXPECT_EQ(service.value("get", {{"rid", rid}, {"key", "email"}}), Json::array({"a@b.co", true}));
  EXPECT_EQ(service.value("has", {{"rid", rid}, {"key", "email"}}), true);
  EXPECT_EQ(service.value("keys", {{"rid", rid}}), Json::array({"email"}));
  EXPECT_EQ(service.value("values", {{"rid", rid}}), Json::array({"a@b.co"}));
  EXPECT_EQ(service.value("entries", {{"rid", rid}}), Json::parse(R"([["email","a@b.co"]])"));
  EXPECT_EQ(service.value("length", {{"rid", rid}}), 1);
  EXPECT_EQ(service.value("delete", {{"rid", rid}, {"key", "email"}}), true);
  EXPECT_EQ(service.value("delete", {{"rid", rid}, {"key", "email"}}), false);
  EXPECT_EQ(service.value("get_store", {{"path", "settings.json"}}), rid);
  // Looking up a store that is not open gives null and does not open it.
  EXPECT_EQ(service.value("get_store", {{"path", "other.json"}}), nullptr);

  // One event for the set and one for the first delete; the second delete answered false and must
  // add nothing.
  auto changes = service.changes();
  ASSERT_EQ(changes.size(), 2u) << "a delete that removed nothing is no change";
  EXPECT_EQ(changes[0].key, "email");
  EXPECT_EQ(changes[0].value, "a@b.co");
  EXPECT_TRUE(changes[0].exists);
  EXPECT_EQ(changes[0].path, data / "settings.json");
  EXPECT_EQ(changes[0].resource_id, rid);
  EXPECT_FALSE(changes[1].exists);
  EXPECT_EQ(changes[1].value, nullptr);
}

TEST_F(StoresTest, EveryOpenOfOneFileReachesTheSameEntries) {
  write_text(data / "settings.json", R"({"email":"from@file.co"})");
  Service service(data);
  auto first = service.open("settings.json", {{"defaults", {{"email", "default"}, {"theme", "dark"}}}});
  EXPECT_EQ(service.value("get", {{"rid", first}, {"key", "email"}}), Json::array({"from@file.co", true}))
      << "file members replace defaults";
  EXPECT_EQ(service.value("get", {{"rid", first}, {"key", "theme"}}), Json::array({"dark", true}));

  // The file is not read again and the later options do not apply.
  write_text(data / "settings.json", R"({"email":"changed@file.co"})");
  // The leading "./" must not produce a second store: both spellings have to lead to one resource
  // id.
  auto second = service.open("./settings.json", {{"defaults", {{"extra", 1}}}, {"autoSave", false}});
  EXPECT_EQ(second, first);
  service.value("set", {{"rid", second}, {"key", "email"}, {"value", "new@b.co"}});
  EXPECT_EQ(service.value("get", {{"rid", first}, {"key", "email"}}), Json::array({"new@b.co", true}));
  EXPECT_EQ(service.value("has", {{"rid", first}, {"key", "extra"}}), false);
  EXPECT_NE(service.open("patient-cache.json"), first);
}

TEST_F(StoresTest, ABurstOfDeletesGivesOneWriteAFullDelayAfterTheLast) {
  auto clock = std::make_shared<ManualClock>();
  Service service(data, clock);
  Json defaults = Json::object();
  // The entries come from defaults, so all ten deletes remove something and each one restarts the
  // delay without any set beforehand.
  for (int i = 0; i < 10; ++i) defaults["k" + std::to_string(i)] = i;
  auto rid = service.open("file-cache.json", {{"autoSave", true}, {"defaults", defaults}});

  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(service.value("delete", {{"rid", rid}, {"key", "k" + std::to_string(i)}}), true);
    // The deletes happen at 0, 50, up to 450 ms. A delay counted from the first delete would write
    // at 100 ms, so a count still at zero shows that each delete restarts it.
    clock->advance(50ms);
    // Without settling, the count could be read before the worker has run a timer that is already
    // due, and a wrong early write would go unnoticed.
    service.settle();
    EXPECT_EQ(service.write_count(), 0u) << "after delete " << i;
  }
  clock->advance(49ms);  // 99 ms after the last delete
  service.settle();
  EXPECT_EQ(service.write_count(), 0u);
  // The clock now stands at 550 ms, exactly 100 ms after the delete at 450 ms, so the write is
  // due.
  clock->advance(1ms);
  service.settle();
  EXPECT_EQ(service.write_count(), 1u);
  // A long further wait shows that the timer fires once and does not repeat.
  clock->advance(10s);
  service.settle();
  EXPECT_EQ(service.write_count(), 1u);
  EXPECT_EQ(read_text(data / "file-cache.json"), "{}");
}

TEST_F(StoresTest, AutoSaveOptionSetsTheDelay) {
  // The expected counts are totals so far, not writes per step. An absent option and true both
  // write before 249 ms, 250 writes only at the full 250 ms, 0 writes before the set is answered,
  // and false does not write in the time observed.
  struct Case {
    Json auto_save;
    std::size_t writes_at_once, writes_after_249ms, writes_after_250ms;
  };
  const std::vector<Case> cases{
      {nullptr, 0, 1, 1}, {true, 0, 1, 1}, {250, 0, 0, 1}, {0, 1, 1, 1}, {false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("autoSave " + c.auto_save.dump());
    TempFolder folder;
    auto clock = std::make_shared<ManualClock>();
    Service service(folder.path(), clock);
    Json options = Json::object();
    // The null case leaves the option out altogether instead of passing null.
    if (!c.auto_save.is_null()) options["autoSave"] = c.auto_save;
    auto rid = service.open("s.json", options);
    service.value("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
    EXPECT_EQ(service.write_count(), c.writes_at_once);
    clock->advance(249ms);
    service.settle();
    EXPECT_EQ(service.write_count(), c.writes_after_249ms);
    clock->advance(1ms);
    service.settle();
    EXPECT_EQ(service.write_count(), c.writes_after_250ms);
  }
}

TEST_F(StoresTest, FileLayoutIsPrettySortedAndEndsAtTheBrace) {
  Service service(data);
  auto rid = service.open("settings.json", {{"autoSave", 0}});
  // Keys are given out of order to show sorting by bytes: "B" comes before "a", and "é" after "z"
  // because its first UTF-8 byte is above all ASCII letters. With autoSave 0 the write is done
  // when set returns, so the file can be read without settling.
  service.value("set", {{"rid", rid},
                        {"key", "b"},
                        {"value", Json::parse(R"({"z":1,"a":[],"m":{},"é":[1,{"y":null,"B":2.5}],"B":true})")}});
  service.value("set", {{"rid", rid}, {"key", "a"}, {"value", "x"}});
  // The comparison is on raw text because parsing would hide the layout: two spaces per level,
  // empty containers on one line, and no newline after the last brace.
  EXPECT_EQ(read_text(data / "settings.json"),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": {\n"
            "    \"B\": true,\n"
            "    \"a\": [],\n"
            "    \"m\": {},\n"
            "    \"z\": 1,\n"
            "    \"é\": [\n"
            "      1,\n"
            "      {\n"
            "        \"B\": 2.5,\n"
            "        \"y\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST_F(StoresTest, UnusableFileIsSetAsideAndGivesAnEmptyStoreThatTheNextWriteReplaces) {
  // Array, number and null are valid JSON but not objects, so they cannot hold entries. The last
  // case is a well-formed object that is turned down for its depth alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"malformed", R"({"email": "a@b.co",)"},
      {"array", "[1, 2]"},
      {"number", "42"},
      {"null", "null"},
      {"empty", ""},
      {"invalid UTF-8", "{\"email\": \"\xff\xfe\"}"},
      {"too deep", nested(3000).dump()},
  };
  for (const auto& [label, content] : cases) {
    SCOPED_TRACE(label);
    TempFolder folder;
    write_text(folder.path() / "patient-cache.json", content);
    Service service(folder.path());
    auto rid = service.open("patient-cache.json", {{"autoSave", 0}});
    EXPECT_EQ(service.value("keys", {{"rid", rid}}), Json::array());
    service.value("set", {{"rid", rid}, {"key", "page"}, {"value", 1}});
    EXPECT_EQ(parse_file(folder.path() / "patient-cache.json"), Json({{"page", 1}}));
    // The set-aside copy is compared as raw text, since most of these contents would not survive a
    // parse.
    EXPECT_EQ(read_text(folder.path() / "patient-cache.json.unreadable"), content);
  }
}

// Set-aside files are kept 30 days for a look, counted from when they were set aside, then go at a start.
TEST_F(StoresTest, ClearsOutFilesSetAsideMoreThanThirtyDaysAgoAtStart) {
  using std::chrono::days;
  const fs::path elsewhere = temp.path() / "state";
  const auto aged = [](const fs::path& file, days age) {
    write_text(file, "{");
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  };
  struct Case {
    fs::path file;
    days age;
    bool kept;
  };
  const Case cases[] = {
      {data / "patient-cache.json.unreadable", days(31), false},
      {data / "file-cache.json.unreadable", days(29), true},
      {data / "visits" / "old.json.unreadable", days(400), false},
      {elsewhere / "file-grants.json.unreadable", days(31), false},
      {elsewhere / "queue.json.unreadable", days(2), true},
      {data / "settings.json", days(90), true},  // a store, however old, is not a set-aside file
      {data / "notes.unreadable.txt", days(90), true},
      {temp.path() / "outside" / "x.unreadable", days(90), true},
  };
  for (const Case& c : cases) aged(c.file, c.age);
  fs::create_directories(data / "links");
  fs::create_directory_symlink(temp.path() / "outside", data / "links" / "to-outside");
  // Set aside just now, from a store last written long ago: its 30 days start today.
  aged(data / "upload-queue.json", days(60));
  {
    stores::ModuleOptions options;
    options.set_aside_elsewhere = {elsewhere, temp.path() / "missing"};
    auto module = stores::make_module(data, std::move(options));
    Call call;
    call.name = "plugin:store|load";
    call.args = {{"path", "upload-queue.json"}};
    std::promise<Answer> answered;
    module->handle("load", call, {}, [&](Answer a) { answered.set_value(std::move(a)); });
    EXPECT_FALSE(answered.get_future().get().failed());
  }
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.file), c.kept) << c.file;
  EXPECT_TRUE(fs::exists(data / "upload-queue.json.unreadable"));
  {
    Service restarted(data);
    restarted.settle();
  }
  EXPECT_TRUE(fs::exists(data / "upload-queue.json.unreadable"));
}

TEST_F(StoresTest, ExitWritesEveryOpenStoreAndSkipsFailures) {
  auto clock = std::make_shared<ManualClock>();  // stands still: no debounced write can come first
  Service service(data, clock);
  auto settings = service.open("settings.json");
  auto untouched = service.open("file-cache.json");
  auto blocked = service.open("blocked.json");
  (void)untouched;
  // Created after the store is open, so opening succeeds and only the write fails: a regular file
  // cannot take the place of a folder.
  fs::create_directories(data / "blocked.json");  // a folder where the file should go
  service.value("set", {{"rid", blocked}, {"key", "a"}, {"value", 1}});
  service.value("set", {{"rid", settings}, {"key", "email"}, {"value", "a@b.co"}});
  service.module().on_exit();

  EXPECT_EQ(parse_file(data / "settings.json"), Json({{"email", "a@b.co"}}));
  // A store that was opened but never changed is written as well, which gives an empty object.
  EXPECT_EQ(read_text(data / "file-cache.json"), "{}");
  auto writes = service.writes();
  ASSERT_EQ(writes.size(), 3u);
  // One check covers both outcomes: ok must be false for the blocked path and true for the other
  // two, whatever the order of the writes.
  for (const auto& write : writes) EXPECT_EQ(write.ok, write.path != data / "blocked.json") << write.path;

  // A call after the stop must still be answered, with a failure; otherwise the wait inside call
  // would never end.
  Answer late = service.call("get", {{"rid", settings}, {"key", "email"}});
  EXPECT_EQ(late.failure_text(), "The store service has stopped");
}

TEST_F(StoresTest, WritesAreOwnerOnlyAndLeaveNoTemporaryFiles) {
  Service service(data);
  auto rid = service.open("settings.json", {{"autoSave", 0}});
  // The name contains a folder, so the service has to create one inside the data folder too.
  auto nested_rid = service.open("caches/pages.json", {{"autoSave", 0}});
  service.value("set", {{"rid", rid}, {"key", "email"}, {"value", "a@b.co"}});
  service.value("set", {{"rid", nested_rid}, {"key", "p"}, {"value", 1}});
  EXPECT_EQ(mode_of(temp.path() / "share"), 0700u) << "missing parents are created owner-only too";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "caches"), 0700u);
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(data / "caches" / "pages.json"), 0600u);
  EXPECT_TRUE(temporaries_in(data).empty());

  // A data folder that an earlier run left open to others is closed at the next write.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  service.value("set", {{"rid", rid}, {"key", "email"}, {"value", "c@d.co"}});
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(StoresTest, NamesOutsideTheDataFolderAreRefused) {
  Service service(data);
  // An absolute path is refused even when it points into the data folder, and so is "a/../b.json",
  // which would end up inside it. The explicit length 8 keeps the zero byte within the last name;
  // without it the string would stop at "a".
  const std::vector<std::string> refused{
      "/etc/passwd", (data / "settings.json").string(), "../settings.json", "a/../../x.json", "a/../b.json", "", ".",
      "sub/",        std::string("a\0b.json", 8),
  };
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    Answer answer = service.call("load", {{"path", name}});
    ASSERT_TRUE(answer.failed());
    EXPECT_EQ(
        answer.failure_text(),
        "Store name \"" + name + "\" is refused: it must be a relative file path inside the application data folder");
    EXPECT_TRUE(service.call("get_store", {{"path", name}}).failed());
  }
  // Exit writes every open store, so running it first would bring to light a store that a refused
  // name had opened after all.
  service.module().on_exit();
  // This is where "../settings.json" would have landed.
  EXPECT_FALSE(fs::exists(temp.path() / "share" / "settings.json"));
  EXPECT_FALSE(fs::exists(data)) << "nothing was opened, so nothing was written";
}

TEST_F(StoresTest, ArgumentsThatDoNotBindFailWithTheirText) {
  Service service(data);
  auto rid = service.open("s.json");
  const std::string get = "plugin:store|get";
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  // The texts are compared in full, so any change of wording shows here. Resource id 99 has the
  // right form but belongs to no store, hence a message without the "invalid args" prefix. The set
  // case with 2100 levels lies past the limit of 2048 that its message names.
  const std::vector<Case> cases{
      {"get",
       {{"key", "a"}},
       "invalid args `rid` for command `" + get + "`: command " + get + " missing required key rid"},
      {"get",
       {{"rid", "1"}, {"key", "a"}},
       "invalid args `rid` for command `" + get + "`: invalid value: \"1\", expected a resource id"},
      {"get",
       {{"rid", -1}, {"key", "a"}},
       "invalid args `rid` for command `" + get + "`: invalid value: -1, expected a resource id"},
      {"get", {{"rid", 99}, {"key", "a"}}, "Store resource id 99 is not open"},
      {"get",
       {{"rid", rid}},
       "invalid args `key` for command `" + get + "`: command " + get + " missing required key key"},
      {"get",
       {{"rid", rid}, {"key", 5}},
       "invalid args `key` for command `" + get +
           "`: [json.exception.type_error.302] type must be string, but is number"},
      {"set",
       {{"rid", rid}, {"key", "a"}},
       "invalid args `value` for command `plugin:store|set`: command plugin:store|set missing required key value"},
      {"set",
       {{"rid", rid}, {"key", "a"}, {"value", nested(2100)}},
       "invalid args `value` for command `plugin:store|set`: value nested deeper than 2048 levels"},
      {"load", Json::object(),
       "invalid args `path` for command `plugin:store|load`: command plugin:store|load missing required key path"},
      {"load",
       {{"path", "x.json"}, {"options", {{"autoSave", "soon"}}}},
       "invalid args `options` for command `plugin:store|load`: autoSave must be true, false or a number of "
       "milliseconds"},
      {"load",
       {{"path", "x.json"}, {"options", {{"defaults", {1, 2}}}}},
       "invalid args `options` for command `plugin:store|load`: defaults must be an object"},
  };
  for (const auto& c : cases) {
    // The arguments are cut to 80 characters because the deeply nested case prints more than ten
    // thousand.
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 80));
    EXPECT_EQ(service.call(c.command, c.args).failure_text(), c.text);
  }
  // Built by hand because Service::call throws when the module does not take a command, and that
  // refusal is what is tested here.
  Call call;
  call.name = "plugin:store|close";
  EXPECT_FALSE(service.module().handle("close", call, {}, [](Answer) {})) << "unknown commands are left to the caller";
  EXPECT_EQ(service.value("keys", {{"rid", rid}}), Json::array()) << "no failed call changed the store";
}

TEST_F(StoresTest, OddKeysAndDeepValuesRoundTrip) {
  const std::string long_key(100'000, 'k');
  {
    // This service is gone at the end of the block, so the values read afterwards can only have
    // come from the file.
    Service service(data);
    auto rid = service.open("odd.json", {{"autoSave", 0}});
    service.value("set", {{"rid", rid}, {"key", ""}, {"value", "empty key"}});
    service.value("set", {{"rid", rid}, {"key", long_key}, {"value", "long key"}});
    // A depth of 1000 is below the limit of 2048 levels, so it must be accepted, written and read
    // back whole.
    service.value("set", {{"rid", rid}, {"key", "deep"}, {"value", nested(1000)}});
    EXPECT_EQ(service.value("get", {{"rid", rid}, {"key", "deep"}}), Json::array({nested(1000), true}));
  }
  Service reopened(data);
  auto rid = reopened.open("odd.json");
  EXPECT_EQ(reopened.value("get", {{"rid", rid}, {"key", ""}}), Json::array({"empty key", true}));
  EXPECT_EQ(reopened.value("get", {{"rid", rid}, {"key", long_key}}), Json::array({"long key", true}));
  EXPECT_EQ(reopened.value("get", {{"rid", rid}, {"key", "deep"}}), Json::array({nested(1000), true}));
}

TEST_F(StoresTest, FailedWritesAreSilentAndKeepTheOldFile) {
  // The store's data folder cannot be created: a plain file holds its place.
  {
    TempFolder folder;
    write_text(folder.path() / "data", "not a folder");
    Service service(folder.path() / "data");
    auto rid = service.open("s.json", {{"autoSave", 0}});
    EXPECT_EQ(service.value("set", {{"rid", rid}, {"key", "a"}, {"value", 1}}), nullptr);
    EXPECT_EQ(service.value("get", {{"rid", rid}, {"key", "a"}}), Json::array({1, true}));
    ASSERT_EQ(service.write_count(), 1u);
    EXPECT_FALSE(service.writes()[0].ok);
    EXPECT_FALSE(service.call("save", {{"rid", rid}}).failure_text().empty()) << "an explicit save reports it";
  }
  // A full disk: the file-size limit makes the write of a large value fail part-way.
  {
    Service service(data);
    auto rid = service.open("s.json", {{"autoSave", 0}});
    service.value("set", {{"rid", rid}, {"key", "small"}, {"value", 1}});
    const std::string before = read_text(data / "s.json");

    struct rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    tight.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    service.value("set", {{"rid", rid}, {"key", "big"}, {"value", std::string(100'000, 'x')}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous_handler);

    ASSERT_EQ(service.write_count(), 2u);
    EXPECT_FALSE(service.writes()[1].ok);
    EXPECT_EQ(read_text(data / "s.json"), before);
    EXPECT_TRUE(temporaries_in(data).empty());
    EXPECT_EQ(service.value("length", {{"rid", rid}}), 2);
    service.value("delete", {{"rid", rid}, {"key", "big"}});
    EXPECT_EQ(parse_file(data / "s.json"), Json({{"small", 1}}));
  }
  // A read-only data folder (root writes anyway, so only checked for other users).
  if (::geteuid() != 0) {
    TempFolder folder;
    write_text(folder.path() / "s.json", R"({"a":1})");
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Service service(folder.path());
    auto rid = service.open("s.json", {{"autoSave", 0}});
    service.value("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
    EXPECT_FALSE(service.writes().at(0).ok);
    EXPECT_EQ(service.value("length", {{"rid", rid}}), 2);
    EXPECT_EQ(parse_file(folder.path() / "s.json"), Json({{"a", 1}}));
  }
}

TEST_F(StoresTest, AFailedWriteIsTriedAgainByItselfAndAtTheNextChange) {
  TempFolder folder;
  auto clock = std::make_shared<ManualClock>();
  write_text(folder.path() / "data", "not a folder");
  Service service(folder.path() / "data", clock);
  auto rid = service.open("s.json", {{"autoSave", 0}});
  service.value("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  ASSERT_EQ(service.write_count(), 1u);
  EXPECT_FALSE(service.writes()[0].ok);
  // Still refused a few seconds later: tried again, and again after that.
  clock->advance(3s);
  service.value("get", {{"rid", rid}, {"key", "a"}});
  ASSERT_EQ(service.write_count(), 2u);
  EXPECT_FALSE(service.writes()[1].ok);
  // Room again: the next retry writes what the store holds, and nothing more is written after it.
  fs::remove(folder.path() / "data");
  clock->advance(3s);
  service.value("get", {{"rid", rid}, {"key", "a"}});
  ASSERT_EQ(service.write_count(), 3u);
  EXPECT_TRUE(service.writes()[2].ok);
  EXPECT_EQ(parse_file(folder.path() / "data" / "s.json"), Json({{"a", 1}}));
  clock->advance(10s);
  service.value("get", {{"rid", rid}, {"key", "a"}});
  EXPECT_EQ(service.write_count(), 3u);
  // A change while the disk refuses is written at the next change once it takes it.
  fs::remove_all(folder.path() / "data");
  write_text(folder.path() / "data", "not a folder");
  service.value("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  EXPECT_FALSE(service.writes().back().ok);
  fs::remove(folder.path() / "data");
  service.value("set", {{"rid", rid}, {"key", "c"}, {"value", 3}});
  EXPECT_TRUE(service.writes().back().ok);
  EXPECT_EQ(parse_file(folder.path() / "data" / "s.json"), Json({{"a", 1}, {"b", 2}, {"c", 3}}));
}

// The child side of the kill test: writes one store as fast as it can until it is killed, and tells the
// parent through `ready_fd` once its first write is done.
[[noreturn]] void run_writer(const fs::path& folder, int ready_fd) {
  Service service(folder);
  auto rid = service.open("stress.json", {{"autoSave", 0}});
  const std::string blob(blob_size, 'p');
  // With autoSave 0 each set returns after its write, so when n is 1 a whole file is in place
  // before the parent is told to start reading.
  for (std::int64_t n = 1;; ++n) {
    service.value("set", {{"rid", rid}, {"key", "state"}, {"value", {{"n", n}, {"blob", blob}}}});
    if (n == 1) {
      (void)!::write(ready_fd, "r", 1);
      ::close(ready_fd);
    }
  }
}

// Whether `text` is a whole file of the writer below, judged without a slow parse.
bool whole_writer_file(const std::string& text) { return text.size() > blob_size && text.back() == '}'; }

TEST_F(StoresTest, AWriterKilledMidWriteNeverLeavesATruncatedFile) {
  const fs::path file = data / "stress.json";
  std::mt19937 random(12345);  // NOLINT(cert-msc51-cpp): the same kill points on every run
  std::uniform_int_distribution<int> watch_us(0, 100'000);
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      ::execl("/proc/self/exe", "stores_test", "--store-writer", data.c_str(), fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // While the writer runs, every read must find a whole file; then it is killed at that random moment.
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(watch_us(random));
    std::size_t partial_reads = 0;
    while (std::chrono::steady_clock::now() < kill_at) {
      if (!whole_writer_file(read_text(file))) ++partial_reads;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started && WIFSIGNALED(status)) << "the writer failed on its own in round " << round;
    EXPECT_EQ(partial_reads, 0u) << "round " << round;

    Json content;
    ASSERT_NO_THROW(content = parse_file(file)) << "round " << round;
    ASSERT_TRUE(content.contains("state")) << "round " << round;
    EXPECT_EQ(content["state"]["blob"].get<std::string>().size(), blob_size);
    EXPECT_GE(content["state"]["n"].get<std::int64_t>(), 1);
  }
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_LE(temporaries_in(data).size(), 1u) << "each new writer clears what the killed one left";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc == 4 && std::string(argv[1]) == "--store-writer") {
    int writer = 0;
    std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), writer);
    run_writer(argv[2], writer);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
} catch (const std::exception& error) {
  std::fprintf(stderr, "stores_test: %s\n", error.what());
  return 1;
}
