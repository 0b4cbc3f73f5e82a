// A granted file sent from disk in the middle of a request body: the bytes on the wire, and the refusals
// when the file is no longer the one the user chose.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "file_grants/access.hpp"
#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/http_bridge.hpp"
#include "support.hpp"

namespace tarnwick::http_bridge::testing {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// Stands for a file on a mount that stopped answering: opens and reads of the file named `name` pass the gate
// `pass_first` times, then block until release(). Its state outlives the test, for readers still stuck.
class StalledFile {
 public:
  explicit StalledFile(std::string name, int pass_first = 0) : state_(std::make_shared<State>()) {
    file_grants::set_access_gate(
        [state = state_, name = std::move(name), pass_first](file_grants::Access access, const std::string& path) {
          if (access != file_grants::Access::read || fs::path(path).filename() != name) return;
          std::unique_lock lock(state->lock);
          if (++state->passed <= pass_first) return;
          ++state->waiting;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released; });
          --state->waiting;
        });
  }
  ~StalledFile() {
    file_grants::set_access_gate({});
    release();
  }

  // Waits until a reader is held at the gate.
  bool holds_a_reader() {
    std::unique_lock lock(state_->lock);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->waiting > 0; });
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
    int passed = 0, waiting = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class FileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string that ends
    // in them.
    std::string pattern = (fs::temp_directory_path() / "file-body-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes a file, walks it as if it had been dropped, and grants the path with the stamp the walk
  // took. The temporary stream closes at the end of its own statement, so the content is on disk
  // before the walk looks at it.
  std::string grant(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    auto walked = file_grants::walk_dropped({(dir / name).string()});
    return grants->add(walked.files.at(0).path, walked.files.at(0).stamp);
  }

  static Json upload(const std::string& grant, std::size_t at, const std::string& path = "/echo") {
    Json cfg = config("POST", LoopbackServer::url(path), pairs({{"content-type", "application/octet-stream"}}));
    cfg["fileBody"] = {{"grant", grant}, {"at", at}};
    return cfg;
  }

  static std::string random_bytes(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::mt19937 random(seed);
    for (char& c : content) c = static_cast<char>(random());
    return content;
  }

  // Starts sending an upload; the future holds fetch_send's answer.
  std::future<Answer> start_upload(BridgeClient& with, const std::string& grant, const std::string& path) {
    Answer rid = with.call("fetch", {{"clientConfig", upload(grant, 5, path)}}, std::string("head|tail"));
    EXPECT_FALSE(rid.failed()) << rid.failure_text();
    last_rid = rid.value;
    return with.start("fetch_send", {{"rid", rid.value}});
  }

  // What /counted-upload got once the upload ended.
  static LoopbackServer::CountedUpload counted() {
    for (int i = 0; i < 500 && !LoopbackServer::counted_upload(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto seen = LoopbackServer::counted_upload();
    EXPECT_TRUE(seen) << "the upload never ended at the server";
    return seen.value_or(LoopbackServer::CountedUpload{});
  }

  Json last_rid;

  fs::path dir;
  // Declared before `client`, because members are initialised in declaration order and the
  // client's module is built from this table.
  std::shared_ptr<file_grants::GrantTable> grants = std::make_shared<file_grants::GrantTable>();
  BridgeClient client{make_module("tarnwick://localhost", grants)};
};

TEST_F(FileBodyTest, TheFileGoesOnTheWireBetweenThePagesBytesWithOneContentLength) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);  // NOLINT(cert-msc51-cpp): the same bytes on every run
  for (char& c : content) c = static_cast<char>(random());
  const std::string id = grant("scan.stl", content);
  auto r = client.fetch(upload(id, 5), std::string("head|tail"));
  ASSERT_TRUE(r) << r.error();
  const Json seen = Json::parse(r->body);
  EXPECT_EQ(seen["bodySize"], content.size() + 9);
  int lengths = 0;
  for (auto& pair : seen["headers"]) {
    if (pair[0] == "content-length") {
      ++lengths;
      EXPECT_EQ(pair[1], std::to_string(content.size() + 9));
    }
  }
  EXPECT_EQ(lengths, 1);
  // Small enough to be echoed whole: the same file again, spliced at the start of an empty page body.
  const std::string small_id = grant("note.pdf", "%PDF-1.4 note");
  auto small = client.fetch(upload(small_id, 0), std::string("--end"));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(Json::parse(small->body)["body"], "%PDF-1.4 note--end");
}

TEST_F(FileBodyTest, AFileThatChangedOrWentAwayOrWasNeverGrantedSendsNothing) {
  const std::string changed = grant("changed.pdf", "before");
  const std::string gone = grant("gone.pdf", "soon gone");
  // Appending after the grant makes the file differ from the stamp stored with it, while its path
  // stays valid.
  std::ofstream(dir / "changed.pdf", std::ios::binary | std::ios::app) << " and after";
  fs::remove(dir / "gone.pdf");
  struct Case {
    std::string grant;
    std::string failure;
  };
  for (const Case& c : {Case{changed, "File changed since it was added"}, Case{gone, "File not found"},
                        Case{"0123456789abcdef0123456789abcdef", "Unknown file grant"},
                        Case{(dir / "changed.pdf").string(), "Unknown file grant"}}) {
    // The server counts a request before routing it, so an unchanged count shows that not even a
    // request head arrived.
    const int hits = LoopbackServer::hits();
    auto r = client.fetch(upload(c.grant, 0), std::string("x"));
    ASSERT_FALSE(r) << c.grant;
    EXPECT_EQ(r.error(), c.failure);
    EXPECT_EQ(LoopbackServer::hits(), hits) << "a refused file reached the server";
  }
}

TEST_F(FileBodyTest, ASpliceOutsideThePagesBytesIsRefused) {
  const std::string id = grant("a.pdf", "a");
  // The payload has two bytes, so offset 3 lies past its end. The call must fail rather than clamp
  // the offset.
  auto r = client.fetch(upload(id, 3), std::string("xy"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected a file body"), std::string::npos) << r.error();
}

TEST_F(FileBodyTest, AStalledFileHoldsNoOtherRequestNorItsOwnCancelAndIsSentWholeWhenItAnswersAgain) {
  LoopbackServer::forget_counted_upload();
  const std::string content = random_bytes(3 * 1024 * 1024 + 5, 11);
  const std::string id = grant("stalled.stl", content);
  // The open and the first read pass; the upload is then under way, waiting on its file.
  StalledFile stalled("stalled.stl", 2);
  auto sent = start_upload(client, id, "/counted-upload");
  ASSERT_TRUE(stalled.holds_a_reader());

  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    slowest = std::max(slowest, timed([&] {
                         auto listing = client.fetch(config("GET", LoopbackServer::url("/bytes/70000")));
                         ASSERT_TRUE(listing) << listing.error();
                         EXPECT_EQ(listing->body.size(), 70000u);
                         EXPECT_FALSE(client.call("fetch_progress", {{"rid", last_rid}}).failed());
                       }));
  }
  std::printf("slowest other request while a file stalled: %lld ms\n", static_cast<long long>(slowest.count()));
  EXPECT_LT(slowest, std::chrono::milliseconds(1000));
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  stalled.release();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Answer answer = sent.get();
  ASSERT_FALSE(answer.failed()) << answer.failure_text();
  const auto seen = counted();
  EXPECT_EQ(seen.announced, content.size() + 9);
  EXPECT_TRUE(seen.body == "head|" + content + "tail") << "the bytes on the wire are not the file's";
}

TEST_F(FileBodyTest, AnUploadWaitingOnAStalledFileIsCancelledAtOnceAndSendsNothing) {
  const std::string id = grant("hung.pdf", random_bytes(64 * 1024, 3));
  StalledFile stalled("hung.pdf");  // the open itself hangs
  const int hits = LoopbackServer::hits();
  auto sent = start_upload(client, id, "/echo");
  ASSERT_TRUE(stalled.holds_a_reader());
  const auto took = timed([&] { EXPECT_FALSE(client.call("fetch_cancel", {{"rid", last_rid}}).failed()); });
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(sent.get().failure_text(), "Request canceled");
  stalled.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(LoopbackServer::hits(), hits) << "a request went out for a file that never opened";
}

TEST_F(FileBodyTest, AFileThatMakesNoProgressForTheStallLimitFailsItsUploadAndSendsNothingMore) {
  const auto limit = std::chrono::milliseconds(400);
  ModuleOptions options;
  options.file_stall_limit = limit;
  BridgeClient quick{make_module("tarnwick://localhost", grants, options)};
  struct Case {
    const char* what;
    int pass_first;  // gate passes before the file hangs: 0 hangs the open
    bool reaches_server;
  };
  for (const Case& c : {Case{"hanging in its open", 0, false}, Case{"hanging after its first read", 2, true}}) {
    SCOPED_TRACE(c.what);
    LoopbackServer::forget_counted_upload();
    const std::string name = std::string("share-") + std::to_string(c.pass_first) + ".dcm";
    const std::string content = random_bytes(2 * 1024 * 1024, 5);
    const std::string id = grant(name, content);
    StalledFile stalled(name, c.pass_first);
    const int hits = LoopbackServer::hits();
    const auto started = Clock::now();
    auto sent = start_upload(quick, id, "/counted-upload");
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = Clock::now() - started;
    EXPECT_EQ(sent.get().failure_text(), "File could not be read");
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::milliseconds(1500));
    if (c.reaches_server) {
      const auto seen = counted();
      EXPECT_LT(seen.body.size(), seen.announced) << "the upload was not cut short";
      EXPECT_LE(seen.body.size(), 5 + 256u * 1024) << "more of the file went out than was read before it hung";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(LoopbackServer::hits(), hits);
    }
    // Answering again later changes nothing: the reader ends by itself.
    stalled.release();
  }
}

TEST_F(FileBodyTest, AFileChangedWhileItIsReadNeverHasItsEndSent) {
  LoopbackServer::forget_counted_upload();
  const std::string content = random_bytes(1024 * 1024, 9);
  const std::string id = grant("edited.stl", content);
  StalledFile stalled("edited.stl", 2);
  auto sent = start_upload(client, id, "/counted-upload");
  ASSERT_TRUE(stalled.holds_a_reader());
  std::ofstream(dir / "edited.stl", std::ios::binary | std::ios::in | std::ios::out) << "overwritten";
  stalled.release();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sent.get().failure_text(), "File changed since it was added");
  // The request may have been cut before the server took it (the change is met as the file is read ahead
  // of the wire); whatever reached it is short of what was announced.
  for (int i = 0; i < 100 && !LoopbackServer::counted_upload(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (const auto seen = LoopbackServer::counted_upload()) {
    EXPECT_LT(seen->body.size(), seen->announced);
  }
}

}  // namespace
}  // namespace tarnwick::http_bridge::testing
