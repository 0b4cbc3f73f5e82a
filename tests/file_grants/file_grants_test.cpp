// The folder walk of a drop and the grant table, on real folders in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "file_grants/access.hpp"
#include "file_grants/chooser_filter.hpp"
#include "file_grants/file_types.hpp"
#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "file_grants/module.hpp"

namespace fs = std::filesystem;
using namespace tarnwick::file_grants;

namespace {

// A fresh directory for one test, removed when the object goes out of scope, which also happens
// when a failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "grants-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Errors go into `ec`, since a destructor must not throw. Tests that have no locked.pdf simply
    // get an error here that is ignored.
    std::error_code ec;
    fs::permissions(path_ / "visit" / "locked.pdf", fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is closed before the next statement looks at it.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Touches of entries named `name` block at the gate until release(), as on a mount that stopped answering.
// The state outlives the test, for threads still held.
class HangingEntry {
 public:
  HangingEntry(Access access, std::string name) : state_(std::make_shared<State>()) {
    set_access_gate([state = state_, access, name = std::move(name)](Access a, const std::string& path) {
      if (a != access || fs::path(path).filename() != name) return;
      std::unique_lock lock(state->lock);
      ++state->held;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~HangingEntry() {
    set_access_gate({});
    release();
  }
  bool holds() {
    std::unique_lock lock(state_->lock);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held > 0; });
  }
  void release() {
    std::lock_guard lock(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// One call of a grants command, answered within `within`.
std::optional<tarnwick::bridge::Answer> call(tarnwick::bridge::Module& module, const std::string& command,
                                             const std::vector<std::string>& ids, std::chrono::milliseconds within,
                                             tarnwick::bridge::Json more = tarnwick::bridge::Json::object()) {
  auto promise = std::make_shared<std::promise<tarnwick::bridge::Answer>>();
  auto answer = promise->get_future();
  tarnwick::bridge::Call c;
  c.name = "plugin:file_grants|" + command;
  c.args = {{"ids", ids}};
  c.args.update(more);
  module.handle(command, c, {}, [promise](tarnwick::bridge::Answer a) { promise->set_value(std::move(a)); });
  if (answer.wait_for(within) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::vector<std::string> relative_paths(const WalkResult& r) {
  std::vector<std::string> out;
  out.reserve(r.files.size());
  for (const auto& f : r.files) out.push_back(f.relative_path.empty() ? "=" + f.name : f.relative_path);
  return out;
}

}  // namespace

TEST(FolderWalk, TakesEveryRealFileOnceThroughLinksAndLoopsWithoutHiddenOrTemporaryNames) {
  TempDir dir;
  const fs::path visit = dir.path() / "visit";
  write(visit / "a.png", "a");
  write(visit / "xrays" / "b.dcm", "b");
  write(visit / ".hidden.pdf", "h");
  write(visit / ".cache" / "c.pdf", "c");
  write(visit / "~$report.docx", "lock");
  write(visit / "Thumbs.db", "clutter");
  write(dir.path() / ".named.pdf", "a dropped file is the user's own choice");
  fs::create_directories(visit / "empty");
  fs::create_symlink("..", visit / "xrays" / "loop");              // back up the tree
  fs::create_symlink("../a.png", visit / "xrays" / "a-link.png");  // a second way to the same file
  fs::create_symlink("xrays/b.dcm", visit / "b-link.dcm");
  fs::create_symlink("missing.pdf", visit / "dangling.pdf");
  write(visit / "locked.pdf", "secret");
  ::chmod((visit / "locked.pdf").c_str(), 0);  // unreadable, except to root
  write(dir.path() / "top.pdf", "top");

  WalkResult r =
      walk_dropped({(dir.path() / "top.pdf").string(), visit.string(), (dir.path() / ".named.pdf").string()});
  ASSERT_FALSE(r.too_many);
  std::vector<std::string> got = relative_paths(r);
  // A folder's order is the system's; the dropped files come where they were dropped.
  std::sort(got.begin() + 1, got.end() - 1);
  // b.dcm comes once, through the link or through its folder, whichever the listing reached first.
  for (auto& path : got) {
    if (path == "visit/b-link.dcm") path = "visit/xrays/b.dcm";
  }
  std::sort(got.begin() + 1, got.end() - 1);
  std::vector<std::string> expected{"=top.pdf", "visit/a.png", "visit/locked.pdf", "visit/xrays/b.dcm", "=.named.pdf"};
  if (::geteuid() != 0) expected.erase(expected.begin() + 2);
  EXPECT_EQ(got, expected);
  for (const auto& f : r.files) {
    if (f.name == "b-link.dcm") {
      EXPECT_EQ(f.stamp.size, 1u);  // the link is taken as the file it points to
      EXPECT_EQ(f.path, (visit / "b-link.dcm").string());
    }
  }
}

// Links met inside a dropped folder are followed only when they lead to a place inside it. Each case drops
// "drop", whose own files sit too deep to be read directly (max_depth 1 reads drop/sub but not
// drop/sub/deep), so whatever the walk takes came through the case's link.
TEST(FolderWalk, FollowsOnlyLinksThatStayInsideTheDroppedFolder) {
  struct Case {
    const char* what;
    std::string link;    // where the link lies, inside "drop"
    std::string target;  // what it says; "@" stands for the temporary folder's absolute path
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"relative, to a file inside", "l.pdf", "sub/deep/in.pdf", {"drop/l.pdf"}},
      {"absolute, to a file inside", "l.pdf", "@/drop/sub/deep/in.pdf", {"drop/l.pdf"}},
      {"relative, to a file outside", "l.pdf", "../outside.pdf", {}},
      {"absolute, to a file outside", "l.pdf", "@/outside.pdf", {}},
      {"through .. and back in", "sub/l.pdf", "../../drop/sub/deep/in.pdf", {"drop/sub/l.pdf"}},
      {"through .. out of the folder", "sub/l.pdf", "../../private/secret.pdf", {}},
      {"through .. to a folder named like it", "l.pdf", "../drop-twin/in.pdf", {}},
      {"chained: inside, then outside", "l.pdf", "hop-out", {}},
      {"chained: outside, then back inside", "l.pdf", "../relay-in", {"drop/l.pdf"}},
      {"relative, to a folder inside", "more", "sub/deep", {"drop/more/in.pdf"}},
      {"absolute, to a folder outside", "more", "@/private", {}},
      {"to the folder itself", "self", ".", {}},
      {"absolute, to the folder itself", "self", "@/drop", {}},
      {"to the folder above", "up", "..", {}},
      {"leading nowhere", "l.pdf", "sub/missing.pdf", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path drop = dir.path() / "drop";
    write(drop / "sub" / "deep" / "in.pdf", "inside");
    write(dir.path() / "outside.pdf", "tax return");
    write(dir.path() / "private" / "secret.pdf", "private");
    write(dir.path() / "drop-twin" / "in.pdf", "twin");
    fs::create_symlink(drop / "sub" / "deep" / "in.pdf", dir.path() / "relay-in");
    fs::create_symlink("../outside.pdf", drop / "hop-out");
    std::string target = c.target;
    if (target.starts_with("@")) target = dir.path().string() + target.substr(1);
    fs::create_symlink(target, drop / c.link);

    const WalkResult r = walk_dropped({drop.string()}, {.max_depth = 1, .max_files = 100});
    EXPECT_EQ(relative_paths(r), c.taken) << c.what;
    for (const auto& f : r.files) {
      struct stat st{};
      ASSERT_EQ(::stat((drop / "sub" / "deep" / "in.pdf").c_str(), &st), 0);
      EXPECT_EQ(f.stamp.inode, st.st_ino) << c.what;
    }
  }
}

TEST(FolderWalk, TakesWhatTheUserDroppedEvenThroughALinkAndJudgesLinksBelowItWhereItLeads) {
  TempDir dir;
  write(dir.path() / "outside.pdf", "tax return");
  write(dir.path() / "private" / "secret.pdf", "private");
  fs::create_symlink("../outside.pdf", dir.path() / "private" / "back-out.pdf");
  fs::create_symlink("secret.pdf", dir.path() / "private" / "again.pdf");
  fs::create_directories(dir.path() / "desk");
  fs::create_symlink("../outside.pdf", dir.path() / "desk" / "chosen.pdf");
  fs::create_symlink("../private", dir.path() / "desk" / "more");

  const WalkResult r =
      walk_dropped({(dir.path() / "desk" / "chosen.pdf").string(), (dir.path() / "desk" / "more").string()});
  std::vector<std::string> got = relative_paths(r);
  // The folder's own link to its file counts once; which name comes first is the listing's order.
  if (got.size() == 2 && got[1] == "more/again.pdf") got[1] = "more/secret.pdf";
  EXPECT_EQ(got, (std::vector<std::string>{"=chosen.pdf", "more/secret.pdf"}));
  EXPECT_EQ(walk_folder((dir.path() / "desk" / "more").string()).files.size(), 1u);

  EXPECT_EQ(resolved_path((dir.path() / "desk" / "more" / "..").string()), fs::canonical(dir.path()).string());
  EXPECT_FALSE(resolved_path((dir.path() / "nothing").string()));
  EXPECT_TRUE(link_stays_inside((dir.path() / "desk" / "chosen.pdf").string(), "/"));
  EXPECT_FALSE(link_stays_inside((dir.path() / "desk" / "chosen.pdf").string(), ""));
}

// A folder read on its own within a larger folder it must not leave (one that appeared inside a watched
// folder): its links may lead anywhere inside the larger folder, and nowhere else.
TEST(FolderWalk, ReadsAFolderWithinTheLargerOneItMustNotLeave) {
  TempDir dir;
  write(dir.path() / "outside.pdf", "tax return");
  write(dir.path() / "private" / "secret.pdf", "private");
  write(dir.path() / "watched" / "visit-1" / "scan.pdf", "scan");
  fs::create_directories(dir.path() / "watched" / "visit-2");
  fs::create_symlink("../visit-1/scan.pdf", dir.path() / "watched" / "visit-2" / "same-scan.pdf");
  fs::create_symlink("../../outside.pdf", dir.path() / "watched" / "visit-2" / "tax.pdf");
  const std::string watched = fs::canonical(dir.path() / "watched").string();
  const std::string visit = (dir.path() / "watched" / "visit-2").string();
  EXPECT_EQ(relative_paths(walk_folder(visit, watched)), (std::vector<std::string>{"visit-2/same-scan.pdf"}));
  EXPECT_TRUE(walk_folder(visit).files.empty());
  EXPECT_TRUE(walk_folder((dir.path() / "private").string(), watched).files.empty());
}

// A watcher's walk: names it leaves out, with all a left-out folder holds, and each folder told right
// before it is read, with its place in the walk.
TEST(FolderWalk, LeavesOutWhatTheReaderSaysAndTellsEachFolderBeforeItIsRead) {
  TempDir dir;
  write(dir.path() / "watched" / "scan.dcm", "scan");
  write(dir.path() / "watched" / "scan.dcm.part", "partial");
  write(dir.path() / "watched" / ".git" / "config.dcm", "hidden");
  write(dir.path() / "watched" / "visit" / "2" / "photo.jpg", "photo");
  fs::create_symlink("scan.dcm", dir.path() / "watched" / "visit" / ".again.dcm");
  fs::create_symlink("scan.dcm", dir.path() / "watched" / "visit" / "again.dcm");
  std::vector<std::pair<std::string, std::string>> listed;
  WalkHooks hooks;
  hooks.leave_out = [](const std::string& name, bool folder) {
    return name.starts_with('.') || (!folder && name.ends_with(".part"));
  };
  hooks.listing = [&](const std::string& path, const std::string& relative) {
    listed.emplace_back(fs::relative(path, dir.path()).string(), relative);
  };
  const std::string watched = (dir.path() / "watched").string();
  const WalkResult r = walk_folder(watched, fs::canonical(watched).string(), {}, hooks);
  std::vector<std::string> got = relative_paths(r);
  std::sort(got.begin(), got.end());
  // The hidden link does not take the file's place: the file comes once, under a name that is not left out.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == "watched/scan.dcm" || got[0] == "watched/visit/again.dcm") << got[0];
  EXPECT_EQ(got[1], "watched/visit/2/photo.jpg");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::string, std::string>>{
                {"watched", "watched"}, {"watched/visit", "watched/visit"}, {"watched/visit/2", "watched/visit/2"}}));
}

TEST(FolderWalk, KeepsDepthFirstOrderOfTheListing) {
  TempDir dir;
  write(dir.path() / "d" / "sub" / "x.pdf", "x");
  write(dir.path() / "d" / "y.pdf", "y");
  WalkResult r = walk_dropped({(dir.path() / "d").string()});
  // Whatever order the system lists "d" in, "sub"'s file comes right where "sub" stands.
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_TRUE((relative_paths(r) == std::vector<std::string>{"d/sub/x.pdf", "d/y.pdf"}) ||
              (relative_paths(r) == std::vector<std::string>{"d/y.pdf", "d/sub/x.pdf"}));
}

TEST(FolderWalk, StopsRunawayTrees) {
  TempDir dir;
  fs::path deep = dir.path() / "deep";
  // Puts one file in each of 40 nested folders: f0.pdf in deep itself, f1.pdf one level down, and
  // so on.
  for (int i = 0; i < 40; ++i) {
    write(deep / ("f" + std::to_string(i) + ".pdf"), "x");
    deep /= "d";
  }
  WalkResult limited = walk_dropped({(dir.path() / "deep").string()});
  // Levels 0 to 32 give f0.pdf to f32.pdf. The deeper files are left out and the ones above are
  // kept.
  EXPECT_EQ(limited.files.size(), 33u);  // the dropped folder and 32 levels below it

  for (int i = 0; i < 12; ++i) write(dir.path() / "many" / ("f" + std::to_string(i) + ".pdf"), "x");
  // The file limit is inclusive: 12 files pass a limit of 12. With a limit of 11 the drop is
  // refused as a whole, so the list comes back empty and not cut to the first 11.
  WalkResult ok = walk_dropped({(dir.path() / "many").string()}, {.max_depth = 32, .max_files = 12});
  EXPECT_EQ(ok.files.size(), 12u);
  EXPECT_FALSE(ok.too_many);
  WalkResult refused = walk_dropped({(dir.path() / "many").string()}, {.max_depth = 32, .max_files = 11});
  EXPECT_TRUE(refused.too_many);
  EXPECT_TRUE(refused.files.empty());

  // A dropped link to the root would lead through the whole file system, so the file limit has to
  // end the walk.
  fs::create_symlink("/", dir.path() / "root-link");
  WalkResult root = walk_dropped({(dir.path() / "root-link").string()}, {.max_depth = 32, .max_files = 200});
  EXPECT_TRUE(root.too_many);
}

TEST(GrantTable, OpensOnlyUnchangedFilesItGranted) {
  TempDir dir;
  write(dir.path() / "a.pdf", "hello");
  write(dir.path() / "b.pdf", "bytes");
  write(dir.path() / "c.pdf", "gone soon");
  WalkResult r =
      walk_dropped({(dir.path() / "a.pdf").string(), (dir.path() / "b.pdf").string(), (dir.path() / "c.pdf").string()});
  ASSERT_EQ(r.files.size(), 3u);
  GrantTable table;
  const std::string a = table.add(r.files[0].path, r.files[0].stamp);
  const std::string b = table.add(r.files[1].path, r.files[1].stamp);
  const std::string c = table.add(r.files[2].path, r.files[2].stamp);
  EXPECT_EQ(a.size(), 32u);

  auto opened = table.open(a);
  ASSERT_TRUE(opened);
  char buf[16];
  EXPECT_EQ(::read(opened->fd(), buf, sizeof buf), 5);

  write(dir.path() / "b.pdf", "bytez");  // same size, new modification time
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write(dir.path() / "b.pdf", "bytez");
  fs::remove(dir.path() / "c.pdf");
  struct Case {
    std::string id;
    GrantError error;
  };
  for (const Case& c_ : {Case{b, GrantError::changed}, Case{c, GrantError::not_found},
                         Case{"0123456789abcdef0123456789abcdef", GrantError::unknown}, Case{"", GrantError::unknown},
                         Case{(dir.path() / "a.pdf").string(), GrantError::unknown}}) {
    auto result = table.open(c_.id);
    ASSERT_FALSE(result) << c_.id;
    EXPECT_EQ(result.error(), c_.error) << c_.id;
  }
  EXPECT_EQ(error_text(GrantError::changed), "File changed since it was added");
  EXPECT_EQ(error_text(GrantError::not_found), "File not found");
}

TEST(GrantFile, ReadsTheUsableGrantsOfAnEarlierVersionsFileAndRefusesAnythingElse) {
  TempDir dir;
  const fs::path file = dir.path() / "file-grants.json";
  write(file, R"({"version": 1, "grants": {
    "kept": {"path": "/home/ann/scan.pdf", "size": 5, "modifiedNs": 7, "device": 1, "inode": 2},
    "relative": {"path": "scan.pdf", "size": 5, "modifiedNs": 7, "device": 1, "inode": 2},
    "partial": {"path": "/home/ann/x.pdf"}}})");
  auto read = read_grant_file(file);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at("kept").path, "/home/ann/scan.pdf");
  EXPECT_EQ(read->at("kept").stamp.inode, 2u);
  // The version in another type was found by fuzzing: reading it threw, and the app could not start.
  for (const char* bad : {"{\"version\": 7}", "{\"version\": {\"a\": 1}, \"grants\": {}}", "{\"version\": \"1\"}",
                          "[1]", "{\"version\": 1, \"grants\": [", ""}) {
    write(file, bad);
    EXPECT_FALSE(read_grant_file(file)) << bad;
  }
}

TEST(ChooserFilter, TurnsTheAcceptListIntoMediaTypesAndCaselessExtensionPatterns) {
  struct Case {
    std::string accept;
    std::vector<std::string> types, patterns;
  };
  // Types are trimmed and put in lower case, and an extension allows both cases of each letter:
  // .jpg becomes *.[jJ][pP][gG]. The second .stl adds nothing, and order follows first appearance.
  // A lone dot, "/x", "text/" and empty items are dropped. The star in .a*b goes into brackets so
  // that the pattern matches a real star and not any text.
  const Case cases[] = {
      {"image/*,.jpg,.jpeg,application/pdf,.pdf,model/stl,.stl,application/octet-stream,.stl",
       {"image/*", "application/pdf", "model/stl", "application/octet-stream"},
       {"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[pP][dD][fF]", "*.[sS][tT][lL]"}},
      {" Image/PNG , .Dcm ,, . , /x, text/, .a*b", {"image/png"}, {"*.[dD][cC][mM]", "*.[aA][*][bB]"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    const ChooserFilter filter = chooser_filter(c.accept);
    EXPECT_EQ(filter.media_types, c.types) << c.accept;
    EXPECT_EQ(filter.patterns, c.patterns) << c.accept;
  }
}

TEST(FolderWalk, AWalkHeldAtAnEntryStopsCountingStepsAndGoesOnOnceLetGo) {
  TempDir dir;
  write(dir.path() / "visit" / "a.pdf", "a");
  write(dir.path() / "visit" / "share" / "b.pdf", "b");
  write(dir.path() / "visit" / "z.pdf", "z");
  HangingEntry hanging(Access::walk, "share");
  std::atomic<std::uint64_t> steps{0};
  auto walked =
      std::async(std::launch::async, [&] { return walk_dropped({(dir.path() / "visit").string()}, {}, &steps); });
  ASSERT_TRUE(hanging.holds());
  const std::uint64_t held_at = steps.load();
  EXPECT_GT(held_at, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(steps.load(), held_at) << "a held walk made progress";
  // The window has given up on it by now (see gtk_drop.cpp); what the walk brings back late is dropped there.
  hanging.release();
  const WalkResult result = walked.get();
  EXPECT_EQ(result.files.size(), 3u);
}

TEST(GrantChecks, AFileWhoseOpenHangsHoldsNeitherTheOtherChecksNorADicomRead) {
  TempDir dir;
  auto table = std::make_shared<GrantTable>();
  std::vector<std::string> ids;
  for (const std::string name : {"hung.pdf", "ok.pdf", "gone.pdf"}) {
    write(dir.path() / name, name);
    const WalkResult walked = walk_dropped({(dir.path() / name).string()});
    ids.push_back(table->add(walked.files.at(0).path, walked.files.at(0).stamp));
  }
  fs::remove(dir.path() / "gone.pdf");
  HangingEntry hanging(Access::read, "hung.pdf");
  const auto limit = std::chrono::milliseconds(300);
  auto module = make_module(table, limit);
  const auto started = std::chrono::steady_clock::now();
  const auto checked = call(*module, "check", ids, std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->value, (tarnwick::bridge::Json{
                                {ids[0], "File could not be read"}, {ids[1], nullptr}, {ids[2], "File not found"}}));
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::milliseconds(700));
  ASSERT_TRUE(hanging.holds());
  // DICOM facts are read on threads of their own, which the hanging check does not hold.
  const auto facts = call(*module, "dicom_facts", {ids[1]}, std::chrono::seconds(1));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->value, tarnwick::bridge::Json::parse(R"([{"kind": "not-dicom"}])"));
  hanging.release();
  module->on_exit();
}

namespace {

// A DICOM file as scanners write it: preamble, "DICM", a file meta group in explicit little endian, then a
// data set with a patient's name. `media_class` is the Media Storage SOP Class (a DICOMDIR's marks an index).
std::string dicom_file(const std::string& media_class) {
  const auto element = [](std::uint16_t group, std::uint16_t tag, const char* vr, std::string value) {
    if (value.size() % 2) value += vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ';
    std::string out;
    for (const std::uint16_t word : {group, tag}) out += {static_cast<char>(word & 0xff), static_cast<char>(word >> 8)};
    out += vr;
    out += {static_cast<char>(value.size() & 0xff), static_cast<char>(value.size() >> 8)};
    return out + value;
  };
  std::string meta = element(0x0002, 0x0002, "UI", media_class) + element(0x0002, 0x0003, "UI", "1.2.3.4.5") +
                     element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  std::string length(4, '\0');
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>((meta.size() >> (8 * i)) & 0xff);
  using namespace std::string_literals;
  const std::string group_length = "\x02\x00\x00\x00UL\x04\x00"s + length;
  return std::string(128, '\0') + "DICM" + group_length + meta + element(0x0008, 0x0018, "UI", "1.2.3.4.5") +
         element(0x0010, 0x0010, "PN", "DOE^JANE") + element(0x0010, 0x0020, "LO", "P-1");
}

}  // namespace

// One table for host and page: the host types by extension as the page does, and by content only what the
// table leaves untyped.
TEST(FileTypes, TypesByTheSharedTableAndKnowsDicomByContentWhateverItsName) {
  TempDir dir;
  const std::string image = dicom_file("1.2.840.10008.5.1.4.1.1.2");
  const std::string index = dicom_file("1.2.840.10008.1.3.10");
  struct Case {
    const char* name;
    std::string content;
    const char* type;
    bool index;
  };
  const Case cases[] = {
      {"PHOTO.JPG", "not really a photo", "image/jpeg", false},
      {"jaw.stl", "solid", "model/stl", false},
      {"scan.ply", "ply", "application/octet-stream", false},
      {"viewer.exe", "MZ", "application/x-msdownload", false},
      {"head.dcm", "a .dcm is typed by its name", "application/dicom", false},
      {"IMG00001", image, "application/dicom", false},
      {"IM000001", image, "application/dicom", false},
      {"1.2.840.113619.2.55.3.604688119.968.1249921557.320", image, "application/dicom", false},
      {"EXPORT.001", image, "application/dicom", false},
      {"slice.dicom", image, "application/dicom", false},
      {"slice.dic", image, "application/dicom", false},
      {"slice.IMA", image, "application/dicom", false},
      {"DICOMDIR", index, "application/dicom", true},
      {"INDEX", index, "application/dicom", true},
      {"LICENSE", "Permission is hereby granted", "", false},
      {"README.md", std::string(200, 'x') + "DICM", "text/markdown", false},  // typed by name: never read
      {"EMPTY", "", "", false},
  };
  for (const Case& c : cases) {
    write(dir.path() / c.name, c.content);
    const FileType got = file_type((dir.path() / c.name).string(), c.name);
    EXPECT_EQ(got.type, c.type) << c.name;
    EXPECT_EQ(got.index, c.index) << c.name;
  }
  // A file that cannot be read stays untyped: the page then tells the user it was left out.
  EXPECT_EQ(file_type((dir.path() / "gone").string(), "gone").type, "");
}

TEST(FileTypes, OneWalkRuleLeavesOutHiddenAndTemporaryNamesOnly) {
  struct Case {
    const char* name;
    bool folder, left_out;
  };
  const Case cases[] = {
      {".DS_Store", false, true}, {"Thumbs.db", false, true},     {"desktop.ini", false, true},
      {".git", true, true},       {"~$report.docx", false, true}, {"~old", true, false},
      {"scan.part", false, true}, {"SCAN.TMP", false, true},      {"x.crdownload", false, true},
      {"scan.part", true, false}, {"DICOMDIR", false, false},     {"IMG00001", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(walk_leaves_out(c.name, c.folder), c.left_out) << c.name;
}

TEST(FileTypes, AHostFileIsOneShapeForDropsPicksAndWatchedFolders) {
  WalkedFile file{"/x/DICOMDIR", "DICOMDIR", "export/DICOMDIR", {500, 2'000'000'000, 1, 2}, "application/dicom", true};
  EXPECT_EQ(host_file_json(file, "g1"), (tarnwick::bridge::Json{{"name", "DICOMDIR"},
                                                                {"type", "application/dicom"},
                                                                {"size", 500},
                                                                {"lastModified", 2000},
                                                                {"relativePath", "export/DICOMDIR"},
                                                                {"grant", "g1"},
                                                                {"index", true}}));
  file.index = false;
  EXPECT_FALSE(host_file_json(file, "g1").contains("index"));
}
