// The "upload_queue" module as the page and the HTTP bridge use it, on a real database in a temporary
// state folder, with a clock of the test's own: the page's commands, the marks the bridge makes as uploads
// start and end, their order, and what a restart brings back.
#include "upload_queue/upload_queue.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures.hpp"

namespace tarnwick::upload_queue::testing {
namespace {

using bridge::Answer;
using bridge::Json;
using namespace std::chrono_literals;

constexpr std::int64_t t0 = 1'700'000'000'000;
constexpr std::int64_t day = 24LL * 3600 * 1000;

// Hands the command to the queue as the dispatcher does; the queue has taken it when this returns.
std::future<Answer> start_call(UploadQueue& queue, const std::string& command, Json args) {
  auto answer = std::make_shared<std::promise<Answer>>();
  bridge::Call c;
  c.name = "plugin:upload_queue|" + command;
  c.args = std::move(args);
  auto future = answer->get_future();
  if (!queue.handle(command, c, {}, [answer](Answer a) { answer->set_value(std::move(a)); })) {
    answer->set_value(Answer::fail("not a command of the upload queue: " + command));
  }
  return future;
}

Answer call(UploadQueue& queue, const std::string& command, Json args) {
  auto future = start_call(queue, command, std::move(args));
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << command << " got no answer";
    return Answer::fail("no answer");
  }
  return future.get();
}

class UploadQueueTest : public ::testing::Test {
 protected:
  QueueFiles files() const {
    return {state.path() / "state" / "upload-queue.db", state.path() / "data" / "upload-queue.json",
            state.path() / "state" / "file-grants.json"};
  }
  std::unique_ptr<UploadQueue> start(std::shared_ptr<file_grants::GrantTable> table) {
    return std::make_unique<UploadQueue>(files(), std::move(table), [this] { return now.load(); });
  }
  // A file the user dropped: on disk, and granted in `table`.
  std::string grant(const std::string& name, file_grants::GrantTable& table) {
    const auto chosen = chosen_file(home.path() / name, "%PDF-1.7 " + name);
    return table.add(chosen.path, chosen.stamp);
  }
  static Json page_row(const std::string& id, const std::string& owner, const std::string& grant) {
    return {{"id", id},
            {"owner", owner},
            {"patientId", "p1"},
            {"patientName", "Ann Smith"},
            {"grant", grant},
            {"name", id + ".pdf"},
            {"size", 99},
            {"type", "application/pdf"},
            {"status", "pending"},
            {"addedAt", t0}};
  }
  Json rows_of(UploadQueue& q, const std::string& owner) {
    const Answer a = call(q, "load", {{"owner", owner}});
    EXPECT_FALSE(a.failed()) << a.failure_text();
    return a.value.value("rows", Json::array());
  }
  static std::vector<std::string> ids_of(const Json& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row["id"]);
    return ids;
  }
  static Json row_of(const Json& rows, const std::string& id) {
    for (const auto& row : rows) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }

  TempFolder home;
  TempFolder state;
  std::atomic<std::int64_t> now{t0};
  std::shared_ptr<file_grants::GrantTable> grants = std::make_shared<file_grants::GrantTable>();
  std::unique_ptr<UploadQueue> queue = start(grants);
};

TEST_F(UploadQueueTest, MalformedCommandsAreRefusedWithTheKeyThatIsWrong) {
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"load", Json::object(), "owner"},
           {"load", {{"owner", 7}}, "owner"},
           {"add", Json::object(), "rows"},
           {"add", {{"rows", {{"id", "r1"}}}}, "rows"},
           {"set", {{"ids", {"r1"}}}, "status"},
           {"set", {{"ids", {"r1"}}, {"status", "completed"}}, "status"},
           {"sent_instances", {{"uids", {"2.25.1"}}}, "patientId"},
           {"remember_sent", {{"patientId", "p1"}}, "instances"},
       }) {
    const Answer a = call(*queue, c.command, c.args);
    ASSERT_TRUE(a.failed()) << c.command << " " << c.args.dump();
    EXPECT_NE(a.failure_text().find("`" + c.key + "`"), std::string::npos) << a.failure_text();
  }
  bridge::Call other;
  EXPECT_FALSE(queue->handle("retain", other, {}, [](Answer) { ADD_FAILURE() << "answered a command not its own"; }));
}

TEST_F(UploadQueueTest, KeepsWhatThePageAddsSetsAndRemoves) {
  const std::string g1 = grant("a.pdf", *grants), g2 = grant("b.pdf", *grants), g3 = grant("c.pdf", *grants);
  Json without_time = page_row("r4", "ann", g3);
  without_time.erase("addedAt");
  Json added = {{"rows",
                 {page_row("r1", "ann", g1),
                  page_row("r2", "ann", "0123456789abcdef0123456789abcdef"),  // not a grant of the host's
                  page_row("r3", "", g1),                                     // nobody's
                  without_time,                                               //
                  page_row("r5", "bob", g2),                                  //
                  page_row("r6", "ann", g2),                                  //
                  "not a row"}}};
  added["rows"][5]["status"] = "completed";  // not a status the queue keeps
  ASSERT_FALSE(call(*queue, "add", added).failed());

  Json anns = rows_of(*queue, "ann");
  EXPECT_EQ(ids_of(anns), (std::vector<std::string>{"r1", "r4"}));
  const Json r1 = row_of(anns, "r1");
  EXPECT_EQ(r1["grant"], g1);
  EXPECT_EQ(r1["size"], grants->find(g1)->stamp.size) << "the size is the granted file's, not the page's";
  EXPECT_EQ(r1["status"], "pending");
  EXPECT_EQ(r1["patientId"], "p1");
  EXPECT_EQ(r1["addedAt"], t0);
  EXPECT_EQ(r1["wasInFlight"], false);
  EXPECT_FALSE(r1.contains("error"));
  EXPECT_FALSE(r1.contains("startedAt"));
  EXPECT_EQ(row_of(anns, "r4")["addedAt"], 0);
  EXPECT_EQ(ids_of(rows_of(*queue, "bob")), (std::vector<std::string>{"r5"}));

  ASSERT_FALSE(call(*queue, "set", {{"ids", {"r1"}}, {"status", "error"}, {"error", "Upload failed"}}).failed());
  EXPECT_EQ(row_of(rows_of(*queue, "ann"), "r1")["error"], "Upload failed");
  ASSERT_FALSE(call(*queue, "set", {{"ids", {"r1", "r4"}}, {"status", "pending"}, {"wasInFlight", true}}).failed());
  anns = rows_of(*queue, "ann");
  for (const char* id : {"r1", "r4"}) {
    EXPECT_EQ(row_of(anns, id)["status"], "pending") << id;
    EXPECT_EQ(row_of(anns, id)["wasInFlight"], true) << id;
    EXPECT_FALSE(row_of(anns, id).contains("error")) << id;
  }

  ASSERT_FALSE(call(*queue, "remove", {{"ids", {"r1", "nope"}}}).failed());
  EXPECT_EQ(ids_of(rows_of(*queue, "ann")), (std::vector<std::string>{"r4"}));
  EXPECT_FALSE(grants->find(g1)) << "a removed row's grant was kept";
  EXPECT_TRUE(grants->find(g2));
  EXPECT_TRUE(grants->find(g3));
}

TEST_F(UploadQueueTest, AnUploadTheServiceTookDeletesItsRowAndLetsItsFileGo) {
  struct Case {
    int status;
    bool stored;
  };
  for (const Case& c : {Case{200, true}, Case{201, true}, Case{299, true}, Case{0, false}, Case{304, false},
                        Case{409, false}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    const std::string id = "r" + std::to_string(c.status);
    const std::string g = grant(id + ".pdf", *grants);
    ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row(id, "ann", g)}}}).failed());
    now += 1000;
    queue->upload_started(id);
    queue->upload_answered(id, c.status);
    // The marks are written before the next command of the page.
    const Json row = row_of(rows_of(*queue, "ann"), id);
    EXPECT_EQ(row.is_null(), c.stored);
    EXPECT_EQ(!grants->find(g), c.stored);
    if (!c.stored) {
      // Refused or not taken now: it waits for the page's decision, and its first try is remembered.
      EXPECT_EQ(row["status"], "pending");
      EXPECT_EQ(row["startedAt"], now.load());
      EXPECT_EQ(row["wasInFlight"], false);
    }
  }
}

TEST_F(UploadQueueTest, AnUnansweredUploadWaitsAndRemembersWhetherItsBodyWentOut) {
  const std::string g = grant("a.pdf", *grants);
  ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row("r1", "ann", g), page_row("r2", "ann", g)}}}).failed());
  queue->upload_started("r1");
  queue->upload_unanswered("r1", true);
  queue->upload_started("r2");
  // Written by themselves, without a command of the page to push them out.
  std::this_thread::sleep_for(marks_delay * 4);
  queue->stop();
  queue = start(std::make_shared<file_grants::GrantTable>());
  const Json rows = rows_of(*queue, "ann");
  EXPECT_EQ(row_of(rows, "r1")["status"], "pending");
  EXPECT_EQ(row_of(rows, "r1")["wasInFlight"], true);
  EXPECT_EQ(row_of(rows, "r2")["status"], "uploading");
  EXPECT_EQ(row_of(rows, "r2")["startedAt"], t0);
}

TEST_F(UploadQueueTest, SettledAnswersOnceNoneOfTheUploadsIsOnTheWire) {
  // None on the wire, or ids it never heard of: at once.
  EXPECT_FALSE(call(*queue, "settled", {{"ids", {"r1", "unknown"}}}).failed());
  queue->upload_started("r1");
  queue->upload_started("r2");
  auto both = start_call(*queue, "settled", {{"ids", {"r1", "r2"}}});
  auto second = start_call(*queue, "settled", {{"ids", {"r2"}}});
  queue->upload_answered("r1", 201);
  EXPECT_EQ(both.wait_for(100ms), std::future_status::timeout) << "r2 is still on the wire";
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  queue->upload_unanswered("r2", true);
  ASSERT_EQ(both.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(both.get().failed());
  EXPECT_FALSE(second.get().failed());
}

TEST_F(UploadQueueTest, APageDecisionAfterAMarkIsTheOneKept) {
  const std::string g = grant("a.pdf", *grants);
  // The page hears of an outcome only after the host marked it: its "error" must not be undone by the
  // mark, whether the mark was written already or still waits to be.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "mark written" : "mark waiting");
    const std::string id = written ? "w" : "v";
    ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row(id, "ann", g)}}}).failed());
    queue->upload_started(id);
    queue->upload_unanswered(id, true);
    if (written) std::this_thread::sleep_for(marks_delay * 4);
    ASSERT_FALSE(call(*queue, "set", {{"ids", {id}}, {"status", "error"}, {"error", "Upload failed"}}).failed());
    std::this_thread::sleep_for(marks_delay * 2);
    const Json row = row_of(rows_of(*queue, "ann"), id);
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["error"], "Upload failed");
    EXPECT_EQ(row["wasInFlight"], true);
  }
}

TEST_F(UploadQueueTest, AMarkMadeAfterAPageCommandIsWrittenAfterIt) {
  // The queue's worker is held inside a command (in its clock) while the page sends a failed row again
  // and the host starts sending it: the start came last, and is what the row must say.
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false, held = false;
  const auto test_thread = std::this_thread::get_id();
  queue->stop();
  queue = std::make_unique<UploadQueue>(files(), grants, [&] {
    std::unique_lock guard(lock);
    if (hold && std::this_thread::get_id() != test_thread) {
      held = true;
      changed.notify_all();
      changed.wait(guard, [&] { return !hold; });
    }
    return now.load();
  });
  const std::string g = grant("a.pdf", *grants);
  ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row("r1", "ann", g)}}}).failed());
  ASSERT_FALSE(call(*queue, "set", {{"ids", {"r1"}}, {"status", "error"}, {"error", "Upload failed"}}).failed());

  {
    std::lock_guard guard(lock);
    hold = true;
  }
  auto busy = start_call(*queue, "load", {{"owner", "bob"}});
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return held; }));
  }
  auto again = start_call(*queue, "set", {{"ids", {"r1"}}, {"status", "pending"}});
  now += 5000;
  queue->upload_started("r1");
  {
    std::lock_guard guard(lock);
    hold = false;
  }
  changed.notify_all();
  ASSERT_EQ(busy.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(busy.get().failed());
  EXPECT_FALSE(again.get().failed());
  const Json row = row_of(rows_of(*queue, "ann"), "r1");
  EXPECT_EQ(row["status"], "uploading");
  EXPECT_EQ(row["startedAt"], t0 + 5000);
}

TEST_F(UploadQueueTest, KeptRowsBringTheirGrantsBackAfterARestart) {
  const std::string g1 = grant("a.pdf", *grants), g2 = grant("b.pdf", *grants);
  ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row("r1", "ann", g1), page_row("r2", "ann", g2)}}}).failed());
  ASSERT_FALSE(call(*queue, "remove", {{"ids", {"r2"}}}).failed());
  const auto before = grants->find(g1);
  ASSERT_TRUE(before);
  queue->stop();

  auto fresh = std::make_shared<file_grants::GrantTable>();
  queue = start(fresh);
  EXPECT_EQ(ids_of(rows_of(*queue, "ann")), (std::vector<std::string>{"r1"}));
  const auto after = fresh->find(g1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->path, before->path);
  EXPECT_EQ(after->stamp.inode, before->stamp.inode);
  EXPECT_EQ(after->stamp.modified_ns, before->stamp.modified_ns);
  EXPECT_TRUE(fresh->open(g1)) << "the restored grant does not open its unchanged file";
  EXPECT_FALSE(fresh->find(g2));
}

TEST_F(UploadQueueTest, TheFilesOfAnEarlierVersionAreImportedAtStart) {
  queue->stop();
  fs::remove_all(state.path() / "state");
  const auto chosen = chosen_file(home.path() / "a.pdf", "%PDF-1.7 a");
  const Json grant = {{"path", chosen.path},
                      {"size", chosen.stamp.size},
                      {"modifiedNs", chosen.stamp.modified_ns},
                      {"device", chosen.stamp.device},
                      {"inode", chosen.stamp.inode}};
  write_text(files().old_grants, Json{{"version", 1}, {"grants", {{"g-old", grant}}}}.dump());
  Json row = page_row("old", "ann", "g-old");
  row["size"] = chosen.stamp.size;
  row["status"] = "uploading";
  write_text(files().old_queue, Json{{"queue", {{"version", 1}, {"rows", {row}}}}}.dump());

  auto fresh = std::make_shared<file_grants::GrantTable>();
  queue = start(fresh);
  const Json rows = rows_of(*queue, "ann");
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"old"}));
  EXPECT_EQ(row_of(rows, "old")["status"], "uploading");
  EXPECT_TRUE(fresh->open("g-old")) << "the imported grant is not in the table";
  EXPECT_TRUE(fs::exists(files().old_queue.string() + ".imported"));
  EXPECT_TRUE(fs::exists(files().old_grants.string() + ".imported"));
}

TEST_F(UploadQueueTest, AUserAbsentForThirtyDaysFindsNothingAtTheNextStart) {
  const std::string ga = grant("a.pdf", *grants), gb = grant("b.pdf", *grants);
  ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row("ra", "ann", ga), page_row("rb", "bob", gb)}}}).failed());
  rows_of(*queue, "ann");  // signed in now
  now = t0 + 20 * day;
  rows_of(*queue, "bob");
  queue->stop();

  struct Start {
    std::int64_t at;
    bool ann_kept, bob_kept;
  };
  for (const Start& s :
       {Start{t0 + 30 * day, true, true}, Start{t0 + 31 * day, false, true}, Start{t0 + 51 * day, false, false}}) {
    SCOPED_TRACE((s.at - t0) / day);
    now = s.at;
    auto fresh = std::make_shared<file_grants::GrantTable>();
    queue = start(fresh);
    // Looked at without signing anyone in: a load counts as the owner being seen.
    queue->stop();
    EXPECT_EQ(fresh->find(ga).has_value(), s.ann_kept);
    EXPECT_EQ(fresh->find(gb).has_value(), s.bob_kept);
  }
}

TEST_F(UploadQueueTest, AnUnreadableDatabaseIsToldOnceAndTheQueueGoesOn) {
  queue->stop();
  write_text(files().database, "this was never a database");
  queue = start(grants);
  Answer first = call(*queue, "load", {{"owner", "ann"}});
  ASSERT_FALSE(first.failed()) << first.failure_text();
  EXPECT_EQ(first.value.value("setAside", false), true);
  EXPECT_EQ(first.value["rows"], Json::array());
  EXPECT_FALSE(call(*queue, "load", {{"owner", "ann"}}).value.contains("setAside"));
  const std::string g = grant("a.pdf", *grants);
  ASSERT_FALSE(call(*queue, "add", {{"rows", {page_row("r1", "ann", g)}}}).failed());
  EXPECT_EQ(ids_of(rows_of(*queue, "ann")), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(read_text(files().database.string() + ".unreadable"), "this was never a database");
}

TEST_F(UploadQueueTest, WithNoPlaceForTheDatabaseEveryCommandFailsAndNothingHangs) {
  queue->stop();
  fs::remove_all(state.path() / "state");
  write_text(state.path() / "state", "a file where the state folder should be");
  queue = start(grants);
  queue->upload_started("r1");
  for (const char* command : {"load", "add", "set", "remove"}) {
    const Answer a = call(*queue, command, {{"owner", "ann"}, {"rows", Json::array()}, {"status", "pending"}});
    ASSERT_TRUE(a.failed()) << command;
    EXPECT_TRUE(a.failure_text().starts_with("The upload queue could not be saved: ")) << a.failure_text();
  }
  // Without a ledger to look in, no watched file may be offered: each counts as ledgered.
  EXPECT_FALSE(queue->add_watched_folder({"f1", "ann", "/srv/a", "a", t0}));
  EXPECT_TRUE(queue->watched_folders().empty());
  EXPECT_EQ(queue->in_ledger({{1, 2, 3, 4}, {5, 6, 7, 8}}), (std::vector<bool>{true, true}));
  // Nor once the queue has stopped.
  queue->stop();
  EXPECT_EQ(queue->in_ledger({{1, 2, 3, 4}}), (std::vector<bool>{true}));
}

TEST_F(UploadQueueTest, AWatchedFileIsQueuedWithItsLedgerRowOnlyUnderItsOwnKey) {
  const auto scan = chosen_file(home.path() / "export" / "scan.dcm", "DICM");
  const auto other = chosen_file(home.path() / "export" / "other.dcm", "DICM other");
  const std::string g_scan = grants->add(scan.path, scan.stamp), g_other = grants->add(other.path, other.stamp);
  Json watched = page_row("r1", "ann", g_scan);
  watched["source"] = "export";
  watched["watchKey"] = ledger_key(scan.stamp);
  // The key of another file than the grant's: not the file that was offered.
  Json mismatched = page_row("r2", "ann", g_other);
  mismatched["watchKey"] = ledger_key(scan.stamp);
  Json dropped = page_row("r3", "ann", g_other);
  ASSERT_FALSE(call(*queue, "add", {{"rows", {watched, mismatched, dropped}}}).failed());

  const Json anns = rows_of(*queue, "ann");
  EXPECT_EQ(ids_of(anns), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(row_of(anns, "r1")["source"], "export");
  EXPECT_FALSE(row_of(anns, "r3").contains("source"));
  EXPECT_EQ(queue->in_ledger({scan.stamp, other.stamp}), (std::vector<bool>{true, false}));

  // The module's side of the same database.
  ASSERT_TRUE(queue->add_watched_folder({"f1", "ann", home.path().string(), "export", t0}));
  queue->add_to_ledger({{other.stamp, other.path, "ann", ledger_ignored, t0}});
  queue->stop();
  queue = start(grants);
  ASSERT_EQ(queue->watched_folders().size(), 1u);
  EXPECT_EQ(queue->watched_folders()[0].id, "f1");
  EXPECT_EQ(queue->in_ledger({scan.stamp, other.stamp}), (std::vector<bool>{true, true}));
  queue->remove_watched_folder("f1");
  EXPECT_TRUE(queue->watched_folders().empty());
}

// Exports name every series' slices alike; what tells them apart is the SOP Instance UID kept per patient
// with the record the service made of it.
TEST_F(UploadQueueTest, KeepsTheInstancesSentToEachPatientAcrossARestart) {
  const Json sent = {{"patientId", "p1"},
                     {"instances",
                      {{{"uid", "2.25.11"}, {"recordId", "f1"}, {"name", "IMG00001"}, {"size", 5000}},
                       {{"uid", "2.25.12"}, {"recordId", "f2"}, {"name", "IMG00002"}, {"size", 5000}},
                       {{"uid", "2.25.13"}, {"recordId", ""}, {"name", "IMG00003"}, {"size", 5000}},
                       {{"name", "no uid: not kept"}}}}};
  ASSERT_FALSE(call(*queue, "remember_sent", sent).failed());
  ASSERT_FALSE(call(*queue, "remember_sent",
                    {{"patientId", "p2"}, {"instances", {{{"uid", "2.25.11"}, {"recordId", "g1"}, {"name", "X"}}}}})
                   .failed());
  queue.reset();
  queue = start(grants);
  struct Case {
    const char* what;
    Json ask;
    std::vector<std::pair<std::string, std::string>> found;  // uid, record
  };
  const Case cases[] = {
      {"by UID", {{"patientId", "p1"}, {"uids", {"2.25.12", "2.25.99"}}}, {{"2.25.12", "f2"}}},
      {"by record", {{"patientId", "p1"}, {"recordIds", {"f1", "g1"}}}, {{"2.25.11", "f1"}}},
      {"by both, once each",
       {{"patientId", "p1"}, {"uids", {"2.25.11", "2.25.13"}}, {"recordIds", {"f1"}}},
       {{"2.25.11", "f1"}, {"2.25.13", ""}}},
      {"another patient's", {{"patientId", "p2"}, {"uids", {"2.25.11", "2.25.12"}}}, {{"2.25.11", "g1"}}},
      {"nobody's", {{"patientId", "p3"}, {"uids", {"2.25.11"}}}, {}},
  };
  for (const Case& c : cases) {
    const Answer a = call(*queue, "sent_instances", c.ask);
    ASSERT_FALSE(a.failed()) << c.what << ": " << a.failure_text();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& i : a.value["instances"]) got.emplace_back(i["uid"], i["recordId"]);
    EXPECT_EQ(got, c.found) << c.what;
  }
  // Sent again (a lost answer found on the service): the record it now has replaces the unknown one.
  ASSERT_FALSE(
      call(*queue, "remember_sent",
           {{"patientId", "p1"}, {"instances", {{{"uid", "2.25.13"}, {"recordId", "f3"}, {"name", "IMG00003"}}}}})
          .failed());
  const Answer again = call(*queue, "sent_instances", {{"patientId", "p1"}, {"recordIds", {"f3"}}});
  ASSERT_EQ(again.value["instances"].size(), 1u);
  EXPECT_EQ(again.value["instances"][0]["uid"], "2.25.13");
}

TEST_F(UploadQueueTest, ATableThatFailsUnderneathIsReportedNotTakenForEmpty) {
  ASSERT_FALSE(call(*queue, "remember_sent",
                    {{"patientId", "p1"}, {"instances", {{{"uid", "2.25.1"}, {"recordId", "f1"}, {"name", "A"}}}}})
                   .failed());
  // Another connection takes the table away, as a damaged or foreign file would.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(files().database.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE sent_instances", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"sent_instances", {{"patientId", "p1"}, {"uids", {"2.25.1"}}}},
           {"remember_sent", {{"patientId", "p1"}, {"instances", {{{"uid", "2.25.2"}, {"name", "B"}}}}}}}) {
    const Answer a = call(*queue, command, args);
    ASSERT_TRUE(a.failed()) << command;
    EXPECT_NE(a.failure_text().find("sent_instances"), std::string::npos) << a.failure_text();
  }
}
}  // namespace
}  // namespace tarnwick::upload_queue::testing
