// Uploads handed to the HTTP bridge in batches ("upload_send", "upload_cancel"), against the real loopback
// server: the order they go in, one on the wire at a time, the "upload" events the page hears, what the
// kept queue is told as each goes, and the refusals.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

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
  };

  bridge::EventSink sink(std::shared_ptr<RecordingListener> listener) {
    return [this, listener = std::move(listener)](const std::string& name, const Json& detail) {
      const auto at = std::chrono::steady_clock::now();
      std::lock_guard guard(lock_);
      names_.push_back(name);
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
        heard_.push_back({std::move(event), at, marked});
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

TEST_F(UploadRunTest, CancelTakesBackWaitingUploadsButNotTheOneOnTheWire) {
  EXPECT_EQ(client.call("upload_cancel", Json::object()).value, (Json{{"cancelled", Json::array()}}));
  const int hits = LoopbackServer::hits();
  ASSERT_FALSE(send({post("slow", LoopbackServer::url("/slow-upload"), std::string(2u << 20, 's')),
                     post("w1", LoopbackServer::url("/echo"), "1"), post("w2", LoopbackServer::url("/echo"), "2"),
                     post("w3", LoopbackServer::url("/echo"), "3")})
                   .failed());
  ASSERT_TRUE(events.wait_for("slow", "start"));
  for (const Json& wrong : {Json("w1"), Json(1), Json::object()}) {
    const Answer refused = client.call("upload_cancel", {{"ids", wrong}});
    ASSERT_TRUE(refused.failed()) << wrong.dump();
    EXPECT_EQ(refused.failure_text(),
              "invalid args `ids` for command `upload_cancel`: ids must be a list of upload ids");
  }
  EXPECT_EQ(client.call("upload_cancel", {{"ids", {"slow", "w3", "unknown"}}}).value, (Json{{"cancelled", {"w3"}}}));
  EXPECT_EQ(client.call("upload_cancel", Json::object()).value, (Json{{"cancelled", {"w1", "w2"}}}));
  ASSERT_TRUE(events.wait_ended({"slow"}));
  EXPECT_EQ(events.outcome("slow")["kind"], "done");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.story(), (std::vector<std::string>{"slow start", "slow done"}));
  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"started slow", "answered slow 200"}));
  EXPECT_EQ(LoopbackServer::hits(), hits + 1);
  // A new batch after the cancel goes as usual.
  ASSERT_FALSE(send({post("after", LoopbackServer::url("/echo"), "a")}).failed());
  ASSERT_TRUE(events.wait_ended({"after"}));
  EXPECT_EQ(events.outcome("after")["kind"], "done");
}

TEST_F(UploadRunTest, WhenThePageGoesTheUploadOnTheWireRunsToItsEndForTheListenerAndTheRestGoBack) {
  const int hits = LoopbackServer::hits();
  ASSERT_FALSE(send({post("slow", LoopbackServer::url("/slow-upload"), std::string(2u << 20, 's')),
                     post("w1", LoopbackServer::url("/echo"), "1")})
                   .failed());
  ASSERT_TRUE(events.wait_for("slow", "start"));
  // The page's process died: cutting the upload off now could leave a file the service stores later, after
  // the next page looked for it and sent it again.
  module->on_webview_reset(1);
  for (int i = 0; i < 500 && !listener->heard("answered slow 200"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"started slow", "answered slow 200"}));
  EXPECT_EQ(events.story(), (std::vector<std::string>{"slow start"})) << "nothing is told to a page that is gone";
  EXPECT_EQ(LoopbackServer::hits(), hits + 1) << "the waiting upload went with its page";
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

TEST_F(UploadRunTest, OnlyOneUploadIsOnTheWireAtATime) {
  LoopbackServer::most_at_once();
  std::vector<Job> jobs;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("f" + std::to_string(i));
    jobs.push_back(post(ids.back(), LoopbackServer::url("/one-at-a-time"), std::string(1000 + i, 'f')));
  }
  // Two batches, the second handed over while the first is under way.
  ASSERT_FALSE(send({jobs.begin(), jobs.begin() + 3}).failed());
  ASSERT_TRUE(events.wait_for("f0", "start"));
  ASSERT_FALSE(send({jobs.begin() + 3, jobs.end()}).failed());
  ASSERT_TRUE(events.wait_ended(ids));
  EXPECT_EQ(LoopbackServer::most_at_once(), 1);
  std::vector<std::string> order;
  for (const auto& line : events.story()) {
    if (line.ends_with(" start")) order.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(order, ids);
  for (const auto& id : ids) EXPECT_EQ(events.outcome(id)["response"]["status"], 200) << id;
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

}  // namespace
}  // namespace tarnwick::http_bridge::testing
