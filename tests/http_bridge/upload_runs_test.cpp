// Uploads handed to the HTTP bridge in batches ("upload_send", "upload_cancel"), against the real loopback
// server: the order they go in, one on the wire at a time, the "upload" events the page hears, what the
// kept queue is told as each goes, and the refusals.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/http_bridge.hpp"
#include "support.hpp"

namespace tarnwick::http_bridge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the kept upload queue hears, as lines in the order heard.
class RecordingListener final : public UploadListener {
 public:
  void upload_started(const std::string& id) override { add("started " + id); }
  void upload_answered(const std::string& id, int status) override {
    add("answered " + id + " " + std::to_string(status));
  }
  void upload_unanswered(const std::string& id, bool body_sent) override {
    add("unanswered " + id + (body_sent ? " after its body" : " before its body"));
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  bool heard(const std::string& line) const {
    std::lock_guard guard(lock_);
    return std::find(calls_.begin(), calls_.end(), line) != calls_.end();
  }

 private:
  void add(std::string line) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

// The events the page would get, one entry per upload event, with when each batch came.
class UploadEvents {
 public:
  struct Heard {
    Json event;
    std::chrono::steady_clock::time_point at;
    bool marked_first;  // the kept queue had heard of this outcome before the page did
    int batch;          // which "upload" event brought it
  };

  bridge::EventSink sink(std::shared_ptr<RecordingListener> listener) {
    return [this, listener = std::move(listener)](const std::string& name, const Json& detail) {
      const auto at = std::chrono::steady_clock::now();
      std::lock_guard guard(lock_);
      names_.push_back(name);
      const int batch = static_cast<int>(names_.size());
      for (auto& event : detail.value("events", Json::array())) {
        const std::string id = event.value("id", "");
        const std::string kind = event.value("kind", "");
        bool marked = true;
        if (kind == "start") marked = listener->heard("started " + id);
        if (kind == "done" || kind == "failed") {
          marked = false;
          for (const auto& line : listener->calls()) {
            marked = marked || line.starts_with("answered " + id + " ") || line.starts_with("unanswered " + id + " ");
          }
        }
        heard_.push_back({std::move(event), at, marked, batch});
      }
      changed_.notify_all();
    };
  }

  // Waits until every id has had its outcome told.
  bool wait_ended(const std::vector<std::string>& ids, std::chrono::seconds limit = 30s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      for (const auto& id : ids) {
        if (!outcome_locked(id)) return false;
      }
      return true;
    });
  }
  bool wait_for(const std::string& id, const std::string& kind, std::chrono::seconds limit = 30s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      for (const auto& h : heard_) {
        if (h.event["id"] == id && h.event["kind"] == kind) return true;
      }
      return false;
    });
  }

  std::vector<Heard> all() const {
    std::lock_guard guard(lock_);
    return heard_;
  }
  std::vector<Heard> of(const std::string& id) const {
    std::vector<Heard> out;
    for (auto& h : all()) {
      if (h.event["id"] == id) out.push_back(h);
    }
    return out;
  }
  // "id kind" for every event but progress, in the order told.
  std::vector<std::string> story() const {
    std::vector<std::string> lines;
    for (auto& h : all()) {
      if (h.event["kind"] != "progress")
        lines.push_back(h.event["id"].get<std::string>() + " " + h.event["kind"].get<std::string>());
    }
    return lines;
  }
  Json outcome(const std::string& id) const {
    std::lock_guard guard(lock_);
    const Json* found = outcome_locked(id);
    return found ? *found : Json();
  }
  std::vector<std::string> names() const {
    std::lock_guard guard(lock_);
    return names_;
  }

 private:
  const Json* outcome_locked(const std::string& id) const {
    for (const auto& h : heard_) {
      if (h.event["id"] == id && (h.event["kind"] == "done" || h.event["kind"] == "failed")) return &h.event;
    }
    return nullptr;
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Heard> heard_;
  std::vector<std::string> names_;
};

struct Job {
  std::string id;
  Json config;
  std::string body;
};

Job post(const std::string& id, const std::string& url, std::string body = "") {
  return {id, config("POST", url, pairs({{"content-type", "text/plain"}})), std::move(body)};
}

ModuleOptions options_with(std::shared_ptr<UploadListener> listener) {
  ModuleOptions options;
  options.uploads = std::move(listener);
  return options;
}

class UploadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module->set_event_sink(events.sink(listener));
    std::string pattern = (fs::temp_directory_path() / "upload-runs-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::pair<Json, std::string> batch(const std::vector<Job>& jobs) {
    Json list = Json::array();
    std::string payload;
    for (const auto& job : jobs) {
      list.push_back({{"id", job.id}, {"clientConfig", job.config}, {"length", job.body.size()}});
      payload += job.body;
    }
    return {Json{{"jobs", std::move(list)}}, std::move(payload)};
  }
  // How many go at once and the speed limit, as the page sets them.
  void set(int files_at_once, Json limit_bits_per_second = nullptr) {
    const Answer a =
        client.call("upload_settings", {{"filesAtOnce", files_at_once}, {"limitBitsPerSecond", limit_bits_per_second}});
    ASSERT_FALSE(a.failed()) << a.failure_text();
  }
  Answer send(const std::vector<Job>& jobs) {
    auto [args, payload] = batch(jobs);
    return client.call("upload_send", std::move(args), std::move(payload));
  }
  // Reads a response body left to the page, to its end.
  std::expected<std::string, std::string> read_body(const Json& rid) {
    std::string body;
    for (;;) {
      Answer chunk = client.call("fetch_read_body", {{"rid", rid}});
      if (chunk.failed()) return std::unexpected(chunk.failure_text());
      if (chunk.kind != Answer::Kind::bytes || chunk.bytes.empty()) return std::unexpected("not a body chunk");
      if (chunk.bytes.back() == '\x01') return body;
      body.append(chunk.bytes, 0, chunk.bytes.size() - 1);
    }
  }
  std::string grant(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    auto walked = file_grants::walk_dropped({(dir / name).string()});
    return grants->add(walked.files.at(0).path, walked.files.at(0).stamp);
  }

  // Declared first: the module's worker, which tells the events, ends before these go.
  UploadEvents events;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<file_grants::GrantTable> grants = std::make_shared<file_grants::GrantTable>();
  std::shared_ptr<bridge::Module> module = make_module("tarnwick://localhost", grants, options_with(listener));
  BridgeClient client{module};
  fs::path dir;
};

TEST_F(UploadRunTest, UploadsGoOneAfterAnotherAndEachIsToldItsStartThenItsOutcome) {
  set(1);
  const Answer queued =
      send({post("j1", LoopbackServer::url("/echo"), "one"), post("j2", LoopbackServer::url("/echo"), "two"),
            post("j3", LoopbackServer::url("/echo"), "three")});
  ASSERT_FALSE(queued.failed()) << queued.failure_text();
  EXPECT_EQ(queued.value, (Json{{"queued", 3}}));
  ASSERT_TRUE(events.wait_ended({"j1", "j2", "j3"}));

  EXPECT_EQ(events.story(),
            (std::vector<std::string>{"j1 start", "j1 done", "j2 start", "j2 done", "j3 start", "j3 done"}));
  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"started j1", "answered j1 200", "started j2",
                                                         "answered j2 200", "started j3", "answered j3 200"}));
  for (const auto& h : events.all()) {
    // The page may change a row as soon as it hears; the kept queue must have its mark by then.
    EXPECT_TRUE(h.marked_first) << h.event.dump();
  }
  for (const auto& name : events.names()) EXPECT_EQ(name, "upload");
  for (const auto& [id, body] : {std::pair{"j1", "one"}, std::pair{"j2", "two"}, std::pair{"j3", "three"}}) {
    const Json response = events.outcome(id)["response"];
    EXPECT_EQ(response["status"], 200) << id;
    EXPECT_EQ(response["statusText"], "OK") << id;
    EXPECT_EQ(response["url"], LoopbackServer::url("/echo")) << id;
    EXPECT_FALSE(response.contains("rid")) << id;
    ASSERT_TRUE(response["body"].is_string()) << id;
    const Json seen = Json::parse(response["body"].get<std::string>());
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["body"], body) << "each upload carries its own share of the payload";
  }
}

TEST_F(UploadRunTest, AResponseComesInsideItsOutcomeOnlyWhenItIsSmallWholeAndText) {
  struct Case {
    std::string path;
    bool inside;
    std::size_t size;
  };
  for (const Case& c : {Case{"/echo", true, 0}, Case{"/bytes/300", false, 300}, Case{"/bytes/70000", false, 70000},
                        Case{"/slow-answer", false, 256 * 1024}}) {
    SCOPED_TRACE(c.path);
    const std::string id = "r" + c.path;
    // An upload follows, so the run is still going while this one's answer arrives.
    ASSERT_FALSE(send({post(id, LoopbackServer::url(c.path), "x"),
                       post(id + " next", LoopbackServer::url("/slow-upload"), std::string(1u << 20, 'n'))})
                     .failed());
    ASSERT_TRUE(events.wait_ended({id, id + " next"}));
    const Json response = events.outcome(id)["response"];
    EXPECT_EQ(response["status"], 200);
    if (c.inside) {
      EXPECT_TRUE(response["body"].is_string());
      EXPECT_FALSE(response.contains("rid"));
      continue;
    }
    EXPECT_FALSE(response.contains("body"));
    ASSERT_TRUE(response.contains("rid"));
    auto body = read_body(response["rid"]);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), c.size);
    if (c.path.starts_with("/bytes/")) {
      for (std::size_t i = 0; i < body->size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>((*body)[i]), i % 251) << "at " << i;
      }
    }
    // The upload ended with its outcome: nothing more is told of it while its answer arrives.
    const auto told = events.of(id);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().event["kind"], "done") << told.back().event.dump();
  }
  EXPECT_EQ(listener->calls().size(), 16u);
}

TEST_F(UploadRunTest, AnAnswerCutOffBeforeItsEndIsNotTakenForAStoredFile) {
  // The head said 200, but the rest of the answer never came: the kept queue must not let the row go.
  ASSERT_FALSE(send({post("cut", LoopbackServer::url("/close-mid-body"), "c")}).failed());
  ASSERT_TRUE(events.wait_ended({"cut"}));
  const Json outcome = events.outcome("cut");
  EXPECT_EQ(outcome["kind"], "done");
  EXPECT_FALSE(outcome["response"].contains("body"));
  ASSERT_TRUE(outcome["response"].contains("rid"));
  auto body = read_body(outcome["response"]["rid"]);
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().empty());
  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"started cut", "unanswered cut after its body"}));
}

TEST_F(UploadRunTest, AFileOfAnotherSizeThanTheOneChosenIsNotSent) {
  const std::string content = "%PDF-1.7 ten";
  struct Case {
    std::string what;
    std::uint64_t size;  // the size the page took the file to have
    bool grown;          // the file on disk grew after it was chosen
    bool sent;
  };
  for (const Case& c :
       {Case{"as chosen", content.size(), false, true}, Case{"the page says larger", content.size() + 1, false, false},
        Case{"the page says smaller", content.size() - 1, false, false}, Case{"the page says empty", 0, false, false},
        Case{"grown on disk", content.size(), true, false}}) {
    SCOPED_TRACE(c.what);
    const std::string id = c.what;
    const std::string g = grant("scan.pdf", content);
    if (c.grown) std::ofstream(dir / "scan.pdf", std::ios::binary | std::ios::app) << " and more";
    Job job = post(id, LoopbackServer::url("/echo"));
    job.config["fileBody"] = {{"grant", g}, {"at", 0u}, {"size", c.size}};
    const int hits = LoopbackServer::hits();
    ASSERT_FALSE(send({job}).failed());
    ASSERT_TRUE(events.wait_ended({id}));
    const Json outcome = events.outcome(id);
    if (c.sent) {
      EXPECT_EQ(outcome["kind"], "done");
      EXPECT_EQ(Json::parse(outcome["response"]["body"].get<std::string>())["body"], content);
      EXPECT_TRUE(listener->heard("answered " + id + " 200"));
      continue;
    }
    EXPECT_EQ(outcome, (Json{{"id", id},
                             {"kind", "failed"},
                             {"text", "File changed since it was added"},
                             {"transient", false},
                             {"bodySent", false}}));
    EXPECT_EQ(LoopbackServer::hits(), hits) << "a refused file reached the server";
    EXPECT_TRUE(listener->heard("unanswered " + id + " before its body"));
  }
}

TEST_F(UploadRunTest, AConnectionThatClosesUnansweredFailsTheUploadAndTheNextOneGoesOn) {
  RawServer closing([](const std::string&) { return std::string(); });
  const std::string url = "http://localhost:" + std::to_string(closing.port()) + "/upload";
  struct Case {
    std::string id;
    std::size_t size;
    bool body_sent;
  };
  // A small body goes out with the head, so the service may hold the file; the server closes long
  // before it could have read 32 MiB.
  for (const Case& c : {Case{"small", 100, true}, Case{"large", 32u << 20, false}}) {
    SCOPED_TRACE(c.id);
    ASSERT_FALSE(
        send({post(c.id, url, std::string(c.size, 'b')), post(c.id + "-next", LoopbackServer::url("/echo"))}).failed());
    ASSERT_TRUE(events.wait_ended({c.id, c.id + "-next"}));
    const Json outcome = events.outcome(c.id);
    EXPECT_EQ(outcome["kind"], "failed");
    EXPECT_TRUE(outcome["text"].is_string() && !outcome["text"].get<std::string>().empty());
    EXPECT_EQ(outcome["transient"], true);
    EXPECT_EQ(outcome["bodySent"], c.body_sent);
    EXPECT_TRUE(listener->heard("unanswered " + c.id + (c.body_sent ? " after its body" : " before its body")));
    EXPECT_EQ(events.outcome(c.id + "-next")["kind"], "done");
  }
}

TEST_F(UploadRunTest, CancelTakesBackWaitingUploadsButNotThoseOnTheWire) {
  EXPECT_EQ(client.call("upload_cancel", Json::object()).value, (Json{{"cancelled", Json::array()}}));
  set(2);
  const int hits = LoopbackServer::hits();
  ASSERT_FALSE(send({post("slow1", LoopbackServer::url("/slow-upload"), std::string(2u << 20, 's')),
                     post("slow2", LoopbackServer::url("/slow-upload"), std::string(2u << 20, 't')),
                     post("w1", LoopbackServer::url("/echo"), "1"), post("w2", LoopbackServer::url("/echo"), "2"),
                     post("w3", LoopbackServer::url("/echo"), "3")})
                   .failed());
  ASSERT_TRUE(events.wait_for("slow2", "start"));
  for (const Json& wrong : {Json("w1"), Json(1), Json::object()}) {
    const Answer refused = client.call("upload_cancel", {{"ids", wrong}});
    ASSERT_TRUE(refused.failed()) << wrong.dump();
    EXPECT_EQ(refused.failure_text(),
              "invalid args `ids` for command `upload_cancel`: ids must be a list of upload ids");
  }
  EXPECT_EQ(client.call("upload_cancel", {{"ids", {"slow1", "w3", "unknown"}}}).value, (Json{{"cancelled", {"w3"}}}));
  EXPECT_EQ(client.call("upload_cancel", Json::object()).value, (Json{{"cancelled", {"w1", "w2"}}}));
  ASSERT_TRUE(events.wait_ended({"slow1", "slow2"}));
  EXPECT_EQ(events.outcome("slow1")["kind"], "done");
  EXPECT_EQ(events.outcome("slow2")["kind"], "done");
  std::this_thread::sleep_for(200ms);
  auto story = events.story();
  ASSERT_EQ(story.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{story[0], story[1]}), (std::vector<std::string>{"slow1 start", "slow2 start"}));
  std::sort(story.begin() + 2, story.end());
  EXPECT_EQ((std::vector<std::string>{story[2], story[3]}), (std::vector<std::string>{"slow1 done", "slow2 done"}));
  EXPECT_TRUE(listener->heard("answered slow1 200"));
  EXPECT_TRUE(listener->heard("answered slow2 200"));
  EXPECT_EQ(listener->calls().size(), 4u);
  EXPECT_EQ(LoopbackServer::hits(), hits + 2);
  // A new batch after the cancel goes as usual.
  ASSERT_FALSE(send({post("after", LoopbackServer::url("/echo"), "a")}).failed());
  ASSERT_TRUE(events.wait_ended({"after"}));
  EXPECT_EQ(events.outcome("after")["kind"], "done");
}

TEST_F(UploadRunTest, WhenThePageGoesTheUploadsOnTheWireRunToTheirEndForTheListenerAndTheRestGoBack) {
  set(2);
  const int hits = LoopbackServer::hits();
  ASSERT_FALSE(send({post("slow1", LoopbackServer::url("/slow-upload"), std::string(2u << 20, 's')),
                     post("slow2", LoopbackServer::url("/slow-upload"), std::string(2u << 20, 't')),
                     post("w1", LoopbackServer::url("/echo"), "1")})
                   .failed());
  ASSERT_TRUE(events.wait_for("slow2", "start"));
  // The page's process died: cutting the uploads off now could leave a file the service stores later, after
  // the next page looked for it and sent it again.
  module->on_webview_reset(1);
  for (int i = 0; i < 500 && !(listener->heard("answered slow1 200") && listener->heard("answered slow2 200")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listener->heard("answered slow1 200"));
  EXPECT_TRUE(listener->heard("answered slow2 200"));
  EXPECT_EQ(listener->calls().size(), 4u);
  EXPECT_EQ(events.story(), (std::vector<std::string>{"slow1 start", "slow2 start"}))
      << "nothing is told to a page that is gone";
  EXPECT_EQ(LoopbackServer::hits(), hits + 2) << "the waiting upload went with its page";
  // The next page's uploads go as usual.
  ASSERT_FALSE(send({post("next", LoopbackServer::url("/echo"), "n")}).failed());
  ASSERT_TRUE(events.wait_ended({"next"}));
  EXPECT_EQ(events.outcome("next")["kind"], "done");
}

TEST(UploadRunProxy, ARunOfUploadsAsksTheDesktopForItsProxyOnceWhileOtherRequestsAskEachTime) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  ModuleOptions options;
  options.desktop_proxy = [asked](const Url&) -> std::optional<std::string> {
    ++*asked;
    return std::nullopt;
  };
  UploadEvents events;
  auto listener = std::make_shared<RecordingListener>();
  options.uploads = listener;
  auto module = make_module("tarnwick://localhost", nullptr, options);
  module->set_event_sink(events.sink(listener));
  BridgeClient client{module};
  Json list = Json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("u" + std::to_string(i));
    list.push_back(
        {{"id", ids.back()},
         {"clientConfig", config("POST", LoopbackServer::url("/echo"), pairs({{"content-type", "text/plain"}}))},
         {"length", std::size_t{1}}});
  }
  ASSERT_FALSE(client.call("upload_send", {{"jobs", list}}, std::string(20, 'x')).failed());
  ASSERT_TRUE(events.wait_ended(ids));
  EXPECT_EQ(asked->load(), 1);
  for (int i = 0; i < 2; ++i) {
    auto r = client.fetch(config("GET", LoopbackServer::url("/echo")));
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(asked->load(), 3) << "a request of the page takes the desktop's settings as they are now";
}

TEST_F(UploadRunTest, AMalformedBatchIsRefusedWholeWithTheReason) {
  const Json good = {{"id", "a"}, {"clientConfig", config("POST", LoopbackServer::url("/echo"))}, {"length", 1u}};
  auto with = [&good](const char* key, Json value) {
    Json job = good;
    if (value.is_null()) {
      job.erase(key);
    } else {
      job[key] = std::move(value);
    }
    return Json{{"jobs", {job}}};
  };
  struct Case {
    Json args;
    std::optional<std::string> payload;
    std::string reason;
  };
  const std::string each = "each job needs an id, a clientConfig and the length of its body";
  for (const Case& c : std::vector<Case>{
           {Json::object(), "x", "command upload_send missing required key jobs"},
           {{{"jobs", "a"}}, "x", "command upload_send missing required key jobs"},
           {{{"jobs", {good, 7}}}, "xx", each},
           {with("id", nullptr), "x", each},
           {with("id", ""), "x", each},
           {with("id", 5), "x", each},
           {with("clientConfig", nullptr), "x", each},
           {with("length", nullptr), "x", each},
           {with("length", -1), "x", each},
           {with("length", 1.5), "x", each},
           {with("length", 2u), "x", "the bodies are longer than the payload"},
           {with("length", 1u), std::nullopt, "the bodies are longer than the payload"},
           {with("length", 1u), "xy", "the payload is longer than the bodies"},
       }) {
    const int hits = LoopbackServer::hits();
    const Answer a = client.call("upload_send", c.args, c.payload);
    ASSERT_TRUE(a.failed()) << c.args.dump();
    EXPECT_EQ(a.failure_text(), "invalid args `jobs` for command `upload_send`: " + c.reason) << c.args.dump();
    EXPECT_EQ(LoopbackServer::hits(), hits);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(listener->calls().empty());

  // A job the bridge cannot make fails alone, told like any failure; the others go.
  ASSERT_FALSE(send({post("outside", "https://example.com/upload", "o"), post("inside", LoopbackServer::url("/echo"))})
                   .failed());
  ASSERT_TRUE(events.wait_ended({"outside", "inside"}));
  const Json outside = events.outcome("outside");
  EXPECT_EQ(outside["kind"], "failed");
  EXPECT_EQ(outside["text"], "url not allowed on the configured scope: https://example.com/upload");
  EXPECT_EQ(outside["transient"], false);
  EXPECT_EQ(outside["bodySent"], false);
  EXPECT_EQ(events.outcome("inside")["kind"], "done");
}

TEST_F(UploadRunTest, AtMostNUploadsAreOnTheWireStartedInTheOrderGivenEachNextToldWithTheEndBeforeIt) {
  for (const int n : {1, 3}) {
    SCOPED_TRACE("files at once: " + std::to_string(n));
    set(n);
    LoopbackServer::most_at_once();
    const std::size_t before = events.all().size();
    std::vector<Job> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
      ids.push_back(std::to_string(n) + "f" + std::to_string(i));
      jobs.push_back(post(ids.back(), LoopbackServer::url("/one-at-a-time"), std::string(1000 + i, 'f')));
    }
    // Two batches, the second handed over while the first is under way.
    ASSERT_FALSE(send({jobs.begin(), jobs.begin() + 5}).failed());
    ASSERT_TRUE(events.wait_for(ids[0], "start"));
    ASSERT_FALSE(send({jobs.begin() + 5, jobs.end()}).failed());
    ASSERT_TRUE(events.wait_ended(ids));
    EXPECT_EQ(LoopbackServer::most_at_once(), n);
    const auto all = events.all();
    std::vector<std::string> order;
    int on_wire = 0;
    int most = 0;
    std::map<int, int> ends_in_batch;  // outcomes told, by batch
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string kind = all[i].event["kind"];
      if (kind == "start") {
        order.push_back(all[i].event["id"]);
        most = std::max(most, ++on_wire);
        // Every start after the first n follows an outcome told in the same batch: the page never sees a
        // moment with fewer on the wire than it could have.
        if (order.size() > static_cast<std::size_t>(n)) {
          EXPECT_GT(ends_in_batch[all[i].batch]--, 0) << all[i].event.dump();
        }
      } else if (kind == "done" || kind == "failed") {
        --on_wire;
        ++ends_in_batch[all[i].batch];
      }
    }
    EXPECT_EQ(order, ids);
    EXPECT_EQ(most, n);
    for (const auto& id : ids) EXPECT_EQ(events.outcome(id)["response"]["status"], 200) << id;
  }
}

TEST_F(UploadRunTest, ALargerNStartsMoreAtOnceAndASmallerOneLetsThoseOnTheWireFinish) {
  set(1);
  LoopbackServer::most_at_once();
  std::vector<Job> jobs;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back("g" + std::to_string(i));
    jobs.push_back(post(ids.back(), LoopbackServer::url("/one-at-a-time"), "g"));
  }
  ASSERT_FALSE(send(jobs).failed());
  ASSERT_TRUE(events.wait_for("g0", "start"));
  set(3);
  // The held ones start at once, without waiting for the one on the wire.
  ASSERT_TRUE(events.wait_for("g2", "start", 1s));
  ASSERT_TRUE(events.wait_for("g5", "start"));
  set(1);
  // Whatever was decided before the change has been told after this.
  std::this_thread::sleep_for(100ms);
  const std::size_t shrunk = events.all().size();
  ASSERT_TRUE(events.wait_ended(ids));
  EXPECT_EQ(LoopbackServer::most_at_once(), 3);
  const auto all = events.all();
  int on_wire = 0;
  std::size_t started_after = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string kind = all[i].event["kind"];
    if (kind == "start") {
      ++on_wire;
      if (i >= shrunk) {
        ++started_after;
        EXPECT_EQ(on_wire, 1) << "started beside others after N became 1: " << all[i].event.dump();
      }
    } else if (kind == "done" || kind == "failed") {
      --on_wire;
    }
  }
  EXPECT_GT(started_after, 0u);
  for (const auto& id : ids) EXPECT_EQ(events.outcome(id)["kind"], "done") << id;
}

TEST_F(UploadRunTest, SettingsOutOfRangeAreRefusedWithTheReason) {
  struct Case {
    Json args;
    std::string text;
  };
  const std::string files =
      "invalid args `filesAtOnce` for command `upload_settings`: expected a whole number from 1 to 6, got ";
  const std::string limit =
      "invalid args `limitBitsPerSecond` for command `upload_settings`: expected a positive whole number or null, got ";
  for (const Case& c : std::vector<Case>{
           {{{"limitBitsPerSecond", nullptr}},
            "invalid args `filesAtOnce` for command `upload_settings`: command upload_settings missing required key "
            "filesAtOnce"},
           {{{"filesAtOnce", 2}},
            "invalid args `limitBitsPerSecond` for command `upload_settings`: command upload_settings missing "
            "required key limitBitsPerSecond"},
           {{{"filesAtOnce", 0}, {"limitBitsPerSecond", nullptr}}, files + "0"},
           {{{"filesAtOnce", 7}, {"limitBitsPerSecond", nullptr}}, files + "7"},
           {{{"filesAtOnce", 2.5}, {"limitBitsPerSecond", nullptr}}, files + "2.5"},
           {{{"filesAtOnce", "3"}, {"limitBitsPerSecond", nullptr}}, files + "\"3\""},
           {{{"filesAtOnce", 2}, {"limitBitsPerSecond", 0}}, limit + "0"},
           {{{"filesAtOnce", 2}, {"limitBitsPerSecond", -8}}, limit + "-8"},
           {{{"filesAtOnce", 2}, {"limitBitsPerSecond", 1e6 + 0.5}}, limit + "1000000.5"},
           {{{"filesAtOnce", 2}, {"limitBitsPerSecond", "10"}}, limit + "\"10\""},
       }) {
    const Answer a = client.call("upload_settings", c.args);
    ASSERT_TRUE(a.failed()) << c.args.dump();
    EXPECT_EQ(a.failure_text(), c.text);
  }
  for (const Json& wrong : {Json::object(), Json{{"paused", "yes"}}}) {
    const Answer a = client.call("upload_pause", wrong);
    ASSERT_TRUE(a.failed()) << wrong.dump();
    EXPECT_EQ(a.failure_text(),
              "invalid args `paused` for command `upload_pause`: command upload_pause missing required key paused");
  }
  const Answer ok = client.call("upload_settings", {{"filesAtOnce", 6}, {"limitBitsPerSecond", 10'000'000}});
  ASSERT_FALSE(ok.failed()) << ok.failure_text();
  EXPECT_TRUE(ok.value.is_null());
}

TEST_F(UploadRunTest, ASlowUploadTellsItsProgressAtMostTenTimesASecond) {
  const std::string body(3u << 20, 'p');
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(send({post("slow", LoopbackServer::url("/slow-upload"), body)}).failed());
  ASSERT_TRUE(events.wait_ended({"slow"}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
  ASSERT_EQ(events.outcome("slow")["kind"], "done");

  std::vector<Json> progress;
  std::vector<std::string> kinds;
  for (const auto& h : events.of("slow")) {
    kinds.push_back(h.event["kind"]);
    if (h.event["kind"] == "progress") progress.push_back(h.event);
  }
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(kinds.back(), "done");
  ASSERT_GE(progress.size(), 3u) << "a second-long upload told almost nothing of its progress";
  EXPECT_LE(static_cast<double>(progress.size()), seconds * 10 + 1) << "in " << seconds << " s";
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["total"], body.size());
    const auto sent = p["sent"].get<std::uint64_t>();
    EXPECT_GE(sent, last);
    EXPECT_LE(sent, body.size());
    last = sent;
  }
  EXPECT_GT(last, 0u);
}

// "Some upload is on the wire", as the engine tells it to keep the computer awake.
class SendingLog {
 public:
  void add(bool sending) {
    std::lock_guard guard(lock_);
    told_.push_back(sending);
    changed_.notify_all();
  }
  std::vector<bool> told() const {
    std::lock_guard guard(lock_);
    return told_;
  }
  bool wait_for(std::size_t count, std::chrono::seconds limit = 10s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return told_.size() >= count; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<bool> told_;
};

class PausedRunTest : public UploadRunTest {
 protected:
  static ModuleOptions with_sending(std::shared_ptr<UploadListener> listener, std::shared_ptr<SendingLog> log) {
    ModuleOptions options = options_with(std::move(listener));
    options.on_sending = [log](bool sending) { log->add(sending); };
    return options;
  }
  void SetUp() override {
    module = make_module("tarnwick://localhost", grants, with_sending(listener, sending));
    client = BridgeClient{module};
    UploadRunTest::SetUp();
    LoopbackServer::forget_stored_uploads();
  }
  Job stored(const std::string& id, std::size_t size) {
    return post(id, LoopbackServer::url("/stored-upload?id=" + id), std::string(size, id.back()));
  }
  bool wait_progress(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& h : events.of(id)) {
        if (h.event["kind"] == "progress" && h.event["sent"].get<std::uint64_t>() > 0) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::shared_ptr<SendingLog> sending = std::make_shared<SendingLog>();
};

TEST_F(PausedRunTest, APauseCutsEveryUploadOnTheWireHoldsTheRestAndResumeStoresEachFileOnceAndWhole) {
  set(3);
  const std::size_t size = 8u << 20;  // more than the sockets hold; about 1.3 s at the route's pace
  std::vector<std::string> ids = {"p1", "p2", "p3", "p4", "p5"};
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  for (const auto& id : ids) jobs.push_back(stored(id, size));
  ASSERT_FALSE(send(jobs).failed());
  for (const auto& id : {"p1", "p2", "p3"}) ASSERT_TRUE(wait_progress(id)) << id;
  ASSERT_TRUE(sending->wait_for(1));

  const Answer paused = client.call("upload_pause", {{"paused", true}});
  ASSERT_FALSE(paused.failed()) << paused.failure_text();
  EXPECT_EQ(paused.value, (Json{{"cut", {"p1", "p2", "p3"}}}));
  ASSERT_TRUE(events.wait_ended({"p1", "p2", "p3"}));
  for (const auto& id : {"p1", "p2", "p3"}) {
    EXPECT_EQ(events.outcome(id), (Json{{"id", id},
                                        {"kind", "failed"},
                                        {"text", "Paused"},
                                        {"transient", true},
                                        {"bodySent", false},
                                        {"paused", true}}));
    EXPECT_TRUE(listener->heard(std::string("unanswered ") + id + " before its body")) << id;
  }
  // Held while paused: the rest of the run, and a batch handed over meanwhile.
  ASSERT_FALSE(send({stored("p6", 1000)}).failed());
  std::this_thread::sleep_for(500ms);
  for (const auto& id : {"p4", "p5", "p6"}) EXPECT_TRUE(events.of(id).empty()) << id << " told while paused";
  EXPECT_EQ(sending->told(), (std::vector<bool>{true, false}));
  // Nothing cut off was stored whole, and nothing more reached the service. The service reads on through
  // what the sockets held before it sees the end.
  for (int i = 0; i < 500 && LoopbackServer::stored_uploads().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto during = LoopbackServer::stored_uploads();
  EXPECT_EQ(during.size(), 3u);
  for (const auto& u : during) EXPECT_FALSE(u.whole()) << u.id << " stored whole although cut off";

  // Resume: the held ones go again in their order, and the page sends the cut ones again after them.
  EXPECT_EQ(client.call("upload_pause", {{"paused", false}}).value, (Json{{"cut", Json::array()}}));
  ASSERT_FALSE(send({stored("p1", size), stored("p2", size), stored("p3", size)}).failed());
  ids.push_back("p6");
  for (const auto& id : ids) ASSERT_TRUE(events.wait_for(id, "done")) << id;
  std::vector<std::string> starts;
  for (const auto& line : events.story()) {
    if (line.ends_with(" start")) starts.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p1", "p2", "p3"}));
  std::map<std::string, int> whole;
  for (const auto& u : LoopbackServer::stored_uploads()) {
    if (u.whole()) ++whole[u.id];
  }
  for (const auto& id : ids) EXPECT_EQ(whole[id], 1) << id;
  ASSERT_TRUE(sending->wait_for(4));
  EXPECT_EQ(sending->told(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(PausedRunTest, UploadsPausedBeforeTheyStartWaitAndAPageThatComesBackStartsUnpaused) {
  ASSERT_FALSE(client.call("upload_pause", {{"paused", true}}).failed());
  ASSERT_FALSE(send({post("held", LoopbackServer::url("/echo"), "h")}).failed());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(sending->told().empty());
  // The page that paused went away (a crash, a reload): its uploads went with it, and the next page, which
  // knows of no pause, is not left waiting.
  module->on_webview_reset(1);
  ASSERT_FALSE(send({post("next", LoopbackServer::url("/echo"), "n")}).failed());
  ASSERT_TRUE(events.wait_ended({"next"}));
  EXPECT_EQ(events.story(), (std::vector<std::string>{"next start", "next done"}));
}

// The rate the server received an upload at, from the progress the page was told.
double rate_between(const std::vector<UploadEvents::Heard>& told, std::uint64_t from, std::uint64_t to) {
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> first, last;
  for (const auto& h : told) {
    if (h.event["kind"] != "progress") continue;
    const auto sent = h.event["sent"].get<std::uint64_t>();
    if (sent >= from && !first) first = {sent, h.at};
    if (sent <= to) last = {sent, h.at};
  }
  if (!first || !last || last->second <= first->second) return 0;
  return static_cast<double>(last->first - first->first) /
         std::chrono::duration<double>(last->second - first->second).count();
}

TEST_F(UploadRunTest, TheSpeedLimitPacesAllUploadsOnTheWireTogetherAndSharesItEvenly) {
  // 8 Mbit/s is 1,000,000 bytes a second, for the two uploads together. The precise figure is the bench's.
  set(2, 8'000'000);
  const std::size_t size = 3u << 19;  // 1.5 MiB each
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(send({post("a", LoopbackServer::url("/counted-upload"), std::string(size, 'a')),
                     post("b", LoopbackServer::url("/counted-upload"), std::string(size, 'b'))})
                   .failed());
  ASSERT_TRUE(events.wait_ended({"a", "b"}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
  const double rate = 2.0 * size / seconds;
  EXPECT_GT(rate, 0.75e6) << "in " << seconds << " s";
  EXPECT_LT(rate, 1.1e6) << "in " << seconds << " s";
  // Shared evenly: both went together, neither waited for the other.
  for (const auto& id : {"a", "b"}) {
    const double own = rate_between(events.of(id), 100'000, size - 100'000);
    EXPECT_GT(own, 0.35e6) << id;
    EXPECT_LT(own, 0.65e6) << id;
    EXPECT_EQ(events.outcome(id)["response"]["body"], std::to_string(size)) << id;
  }
}

TEST_F(UploadRunTest, AChangedLimitCountsForTheUploadAlreadyGoing) {
  set(1, 4'000'000);  // 500,000 bytes a second
  const std::size_t size = 3u << 20;
  ASSERT_FALSE(send({post("x", LoopbackServer::url("/counted-upload"), std::string(size, 'x'))}).failed());
  std::this_thread::sleep_for(1200ms);
  set(1, 40'000'000);  // ten times as fast
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.wait_ended({"x"}));
  std::vector<UploadEvents::Heard> before, after;
  for (const auto& h : events.of("x")) (h.at < changed ? before : after).push_back(h);
  const double slow = rate_between(before, 100'000, size);
  const double fast = rate_between(after, 0, size);
  EXPECT_GT(slow, 0.35e6);
  EXPECT_LT(slow, 0.6e6);
  EXPECT_GT(fast, 3e6) << "the new limit did not count for the upload going";
  EXPECT_EQ(events.outcome("x")["response"]["body"], std::to_string(size));

  // Lifted altogether, and set again, mid-transfer.
  set(1, 4'000'000);
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(send({post("y", LoopbackServer::url("/counted-upload"), std::string(size, 'y'))}).failed());
  std::this_thread::sleep_for(500ms);
  set(1);
  ASSERT_TRUE(events.wait_ended({"y"}));
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 2s) << "still paced after the limit was lifted";
  EXPECT_EQ(events.outcome("y")["response"]["body"], std::to_string(size));
}

}  // namespace
}  // namespace tarnwick::http_bridge::testing
