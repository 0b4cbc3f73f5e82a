// A full disk and a failing one, injected under SQLite (fault_vfs.hpp): every write of the queue's database
// fails cleanly, rolls back whole, leaves no transaction open and nothing half counted, and works again once
// the disk does; the queue module holds what failed and writes it later; the commits of a drop reach the
// disk before the command answers, the marks of a run do not wait for it.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fault_vfs.hpp"
#include "fixtures.hpp"
#include "upload_queue/upload_queue.hpp"

namespace tarnwick::upload_queue::testing {
namespace {

using bridge::Answer;
using bridge::Json;
using namespace std::chrono_literals;

constexpr std::int64_t t0 = 1'700'000'000'000;

class DiskFaultTest : public ::testing::TestWithParam<int> {
 protected:
  // A fresh database with two rows, a watched folder and a known owner; each write path starts from one.
  void SetUp() override {
    vfs.fail_writes(0);
    db.reset();
    folder = std::make_unique<TempFolder>();
    auto opened = QueueDatabase::open(folder->path() / "state" / "upload-queue.db");
    ASSERT_TRUE(opened) << opened.error().detail;
    db = std::move(*opened);
    a = chosen_file(folder->path() / "home" / "a.pdf", "%PDF a");
    b = chosen_file(folder->path() / "home" / "b.pdf", "%PDF b");
    ASSERT_TRUE(db->add({kept_row("r1", "ann", "g1", a), kept_row("r2", "ann", "g2", b)}));
    ASSERT_TRUE(db->add_watched_folder({"f1", "ann", "/srv/scans", "scans", t0}));
    ASSERT_TRUE(db->seen("ann", t0));
  }
  void TearDown() override { vfs.fail_writes(0); }

  // Everything the database holds, as text, to compare before and after a failed write.
  std::string contents() {
    std::string all;
    for (const char* sql : {"SELECT * FROM queue ORDER BY seq", "SELECT * FROM owners ORDER BY owner",
                            "SELECT * FROM watched_folders ORDER BY id", "SELECT * FROM watch_ledger ORDER BY inode"}) {
      sqlite3_stmt* s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db->handle(), sql, -1, &s, nullptr), SQLITE_OK);
      StatementPtr statement(s);
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          const auto* text = sqlite3_column_text(s, c);
          all += text ? reinterpret_cast<const char*>(text) : "null";
          all += "|";
        }
        all += "\n";
      }
    }
    return all;
  }

  FaultVfs& vfs = FaultVfs::install();
  std::unique_ptr<TempFolder> folder;
  std::unique_ptr<QueueDatabase> db;
  file_grants::Grant a, b;
};

struct WritePath {
  const char* name;
  std::function<DbResult<void>(QueueDatabase&, const file_grants::Grant&)> write;
  // What the same write did once the disk worked again, checked on the database's own answers.
  std::function<bool(QueueDatabase&)> done;
};

DbResult<void> as_void(const DbResult<std::vector<std::string>>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

const WritePath write_paths[] = {
    {"add",
     [](QueueDatabase& db, const file_grants::Grant& file) { return db.add({kept_row("r3", "ann", "g3", file)}); },
     [](QueueDatabase& db) { return db.has_row("r3") && db.rows_of("ann")->size() == 3; }},
    {"add a watched file with its ledger row",
     [](QueueDatabase& db, const file_grants::Grant& file) {
       KeptRow row = kept_row("r3", "ann", "g3", file);
       row.watched = true;
       return db.add({row});
     },
     [](QueueDatabase& db) { return db.has_row("r3") && db.in_ledger({1, 2, 3, 4}).has_value(); }},
    {"set a status",
     [](QueueDatabase& db, const file_grants::Grant&) {
       return db.set_status({"r1", "r2"}, failed, "Upload failed", std::nullopt);
     },
     [](QueueDatabase& db) { return db.rows_of("ann")->at(1).status == failed; }},
    {"mark a start", [](QueueDatabase& db, const file_grants::Grant&) { return db.mark_started("r1", t0 + 5); },
     [](QueueDatabase& db) { return db.rows_of("ann")->at(0).started_at == t0 + 5; }},
    {"mark an unanswered try",
     [](QueueDatabase& db, const file_grants::Grant&) { return db.mark_unanswered("r2", true); },
     [](QueueDatabase& db) { return db.rows_of("ann")->at(1).was_in_flight; }},
    {"remove rows", [](QueueDatabase& db, const file_grants::Grant&) { return as_void(db.remove({"r1"})); },
     [](QueueDatabase& db) { return !db.has_row("r1") && db.rows_of("ann")->size() == 1; }},
    {"note an owner seen", [](QueueDatabase& db, const file_grants::Grant&) { return db.seen("ann", t0); },
     [](QueueDatabase&) { return true; }},
    {"forget absent owners",
     [](QueueDatabase& db, const file_grants::Grant&) {
       return as_void(db.forget_absent_owners(t0 + 1000LL * 24 * 3600 * 1000, absent_owner_limit));
     },
     [](QueueDatabase& db) { return !db.has_row("r1") && db.watched_folders()->empty(); }},
    {"add a watched folder",
     [](QueueDatabase& db, const file_grants::Grant&) {
       return db.add_watched_folder({"f2", "ann", "/srv/b", "b", t0});
     },
     [](QueueDatabase& db) { return db.watched_folders()->size() == 2; }},
    {"remove a watched folder",
     [](QueueDatabase& db, const file_grants::Grant&) { return db.remove_watched_folder("f1"); },
     [](QueueDatabase& db) { return db.watched_folders()->empty(); }},
    {"add to the ledger",
     [](QueueDatabase& db, const file_grants::Grant&) {
       return db.add_to_ledger({{{9, 9, 9, 9}, "/srv/scans/x.dcm", "ann", ledger_ignored, t0}});
     },
     [](QueueDatabase& db) { return db.in_ledger({9, 9, 9, 9}).value_or(false); }},
    {"several changes in one transaction",
     [](QueueDatabase& db, const file_grants::Grant& file) -> DbResult<void> {
       return db.transaction(Durability::normal, [&]() -> DbResult<void> {
         if (auto started = db.mark_started("r1", t0 + 7); !started) return started;
         if (auto added = db.add({kept_row("r3", "ann", "g3", file)}); !added) return added;
         return as_void(db.remove({"r2"}));
       });
     },
     [](QueueDatabase& db) { return db.has_row("r3") && !db.has_row("r2"); }},
    {"the clean exit", [](QueueDatabase& db, const file_grants::Grant&) { return db.mark_clean_exit(); },
     [](QueueDatabase&) { return true; }},
};

TEST_P(DiskFaultTest, EachWriteFailsWholeWithItsCauseAndWorksOnceTheDiskDoes) {
  const int fault = GetParam();
  for (const WritePath& path : write_paths) {
    SCOPED_TRACE(path.name);
    SetUp();
    const auto c = chosen_file(folder->path() / "home" / "c.pdf", "%PDF c");
    const std::string before = contents();
    // Inside a transaction of the caller's too: the nesting count must come back to zero all the same.
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(nested ? "inside an open transaction" : "on its own");
      vfs.fail_writes(fault);
      DbResult<void> written;
      if (nested) {
        ASSERT_TRUE(db->begin());
        written = path.write(*db, c);
        const auto committed = db->commit();
        if (written) written = committed;
      } else {
        written = path.write(*db, c);
      }
      vfs.fail_writes(0);
      ASSERT_FALSE(written) << "answered success for a write that did not happen";
      EXPECT_EQ(written.error().code & 0xff, fault & 0xff) << written.error().detail;
      EXPECT_TRUE(written.error().transient());
      EXPECT_FALSE(db->in_transaction());
      EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0) << "a transaction was left open";
      EXPECT_FALSE(db->has_row("r3")) << "a row of a rolled back insert is still counted";
      EXPECT_EQ(contents(), before);
    }
    ASSERT_TRUE(path.write(*db, c)) << "the same write after the disk came back";
    EXPECT_TRUE(path.done(*db));
    // A restart finds it: the commit really happened.
    db.reset();
    auto again = QueueDatabase::open(folder->path() / "state" / "upload-queue.db");
    ASSERT_TRUE(again);
    db = std::move(*again);
    EXPECT_TRUE(path.done(*db));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultTest, ::testing::Values(SQLITE_FULL, SQLITE_IOERR_WRITE),
                         [](const auto& info) { return info.param == SQLITE_FULL ? "DiskFull" : "IoError"; });

TEST(DiskFaultTexts, NameTheCauseInTheUsersWords) {
  EXPECT_EQ(queue_failure_text(db_error(SQLITE_FULL)), "The upload queue could not be saved: the disk is full");
  EXPECT_EQ(not_saved_text(db_error(SQLITE_FULL)), "Not saved: the disk is full");
  EXPECT_EQ(queue_failure_text(db_error(SQLITE_IOERR_FSYNC)),
            "The upload queue could not be saved: the disk could not be written");
  EXPECT_EQ(watch_failure_text(db_error(SQLITE_READONLY)),
            "The watched folders could not be saved: its file is read-only");
  EXPECT_FALSE(db_error(SQLITE_CONSTRAINT).transient());
}

TEST(DiskFaultSyncs, ADropReachesTheDiskBeforeItAnswersAndTheMarksOfARunDoNot) {
  FaultVfs& vfs = FaultVfs::install();
  vfs.fail_writes(0);
  auto folder = std::make_unique<TempFolder>();
  auto db = std::move(*QueueDatabase::open(folder->path() / "upload-queue.db"));
  const auto a = chosen_file(folder->path() / "a.pdf", "%PDF a");
  vfs.reset_syncs();
  ASSERT_TRUE(db->add({kept_row("r1", "ann", "g1", a)}));
  EXPECT_GE(vfs.log_syncs(), 1) << "a drop's rows were not on the disk when add answered";
  vfs.reset_syncs();
  ASSERT_TRUE(db->transaction(Durability::normal, [&]() -> DbResult<void> {
    if (auto started = db->mark_started("r1", t0); !started) return started;
    return db->mark_unanswered("r1", false);
  }));
  ASSERT_TRUE(db->set_status({"r1"}, failed, "Upload failed", std::nullopt));
  ASSERT_TRUE(db->remove({"r1"}));
  EXPECT_EQ(vfs.log_syncs(), 0) << "the marks of a run waited for the disk";
}

// ---- the module: what a failed write does to the page's commands and to what is kept ----

Answer call(UploadQueue& queue, const std::string& command, Json args) {
  auto answer = std::make_shared<std::promise<Answer>>();
  bridge::Call c;
  c.args = std::move(args);
  auto future = answer->get_future();
  queue.handle(command, c, {}, [answer](Answer a) { answer->set_value(std::move(a)); });
  if (future.wait_for(10s) != std::future_status::ready) return Answer::fail("no answer");
  return future.get();
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(DiskFaultQueue, AFailedDropFailsItsCommandIsHeldAndIsWrittenOnceThereIsRoom) {
  FaultVfs& vfs = FaultVfs::install();
  vfs.fail_writes(0);
  auto folder = std::make_unique<TempFolder>();
  QueueFiles files{folder->path() / "state" / "upload-queue.db", folder->path() / "data" / "upload-queue.json",
                   folder->path() / "state" / "file-grants.json"};
  auto grants = std::make_shared<file_grants::GrantTable>();
  auto queue = std::make_unique<UploadQueue>(files, grants);
  std::mutex events_mutex;
  std::vector<Json> events;
  queue->set_event_sink([&](const std::string& name, Json detail) {
    std::lock_guard lock(events_mutex);
    if (name == "queue-saving") events.push_back(std::move(detail));
  });
  ASSERT_FALSE(call(*queue, "load", {{"owner", "ann"}}).failed());
  const auto a = chosen_file(folder->path() / "home" / "a.pdf", "%PDF a");
  const auto b = chosen_file(folder->path() / "home" / "b.pdf", "%PDF b");
  const std::string ga = grants->add(a.path, a.stamp), gb = grants->add(b.path, b.stamp);
  auto row = [](const std::string& id, const std::string& grant) {
    return Json{{"id", id},       {"owner", "ann"},      {"patientId", "p1"},         {"patientName", "Ann Smith"},
                {"grant", grant}, {"name", id + ".pdf"}, {"type", "application/pdf"}, {"status", "pending"},
                {"addedAt", t0}};
  };

  vfs.fail_writes(SQLITE_FULL);
  const Answer added = call(*queue, "add", {{"rows", {row("r1", ga), row("r2", gb)}}});
  ASSERT_TRUE(added.failed());
  EXPECT_EQ(added.failure_text(), "The upload queue could not be saved: the disk is full");
  SavingState state = queue->saving();
  EXPECT_FALSE(state.saved);
  EXPECT_EQ(state.cause, "Not saved: the disk is full");
  EXPECT_EQ(state.files_at_risk, 2U);
  // The uploads go on without the disk: one is sent, and is no longer at risk.
  queue->upload_started("r1");
  queue->upload_answered("r1", 201);
  EXPECT_TRUE(eventually([&] { return queue->saving().files_at_risk == 1; }));
  EXPECT_TRUE(call(*queue, "set", {{"ids", {"r2"}}, {"status", "error"}, {"error", "Upload failed"}}).failed());
  // A watched file whose ledger row could not be written is not offered again.
  auto ledgered = queue->add_to_ledger({{{7, 7, 7, 7}, "/srv/x.dcm", "ann", ledger_ignored, t0}});
  ASSERT_FALSE(ledgered);
  EXPECT_EQ(ledgered.error(), "The watched folders could not be saved: the disk is full");
  EXPECT_EQ(queue->in_ledger({{7, 7, 7, 7}, {8, 8, 8, 8}}), (std::vector<bool>{true, false}));
  // Quitting now would lose r2: tried once more, still refused.
  EXPECT_EQ(queue->save_now().files_at_risk, 1U);

  vfs.fail_writes(0);
  // The retry every few seconds writes what was held, in order, with nothing else asked of the queue.
  EXPECT_TRUE(eventually([&] { return queue->saving().saved; }));
  {
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("cause", ""), "Not saved: the disk is full");
    EXPECT_EQ(events.back(), (Json{{"saved", true}, {"filesAtRisk", 0}}));
  }
  EXPECT_EQ(queue->in_ledger({{7, 7, 7, 7}}), (std::vector<bool>{true}));
  queue->stop();
  // After a restart: r1 went (stored), r2 kept with its failure; the exit was clean.
  queue = std::make_unique<UploadQueue>(files, std::make_shared<file_grants::GrantTable>());
  const Answer loaded = call(*queue, "load", {{"owner", "ann"}});
  ASSERT_FALSE(loaded.failed());
  ASSERT_EQ(loaded.value["rows"].size(), 1U);
  EXPECT_EQ(loaded.value["rows"][0]["id"], "r2");
  EXPECT_EQ(loaded.value["rows"][0]["status"], "error");
  EXPECT_FALSE(loaded.value.contains("uncleanEnd"));
}

TEST(DiskFaultQueue, AStartAfterAnUncleanEndSaysSoAndAFullDiskAtOpenSetsNothingAside) {
  FaultVfs& vfs = FaultVfs::install();
  vfs.fail_writes(0);
  auto folder = std::make_unique<TempFolder>();
  const fs::path file = folder->path() / "upload-queue.db";
  {
    auto db = std::move(*QueueDatabase::open(file));
    EXPECT_FALSE(db->previous_run_clean());  // a new database
    ASSERT_TRUE(db->mark_running());
    const auto a = chosen_file(folder->path() / "a.pdf", "%PDF a");
    ASSERT_TRUE(db->add({kept_row("r1", "ann", "g1", a)}));
    // Ends without mark_clean_exit: a crash.
  }
  vfs.fail_writes(SQLITE_IOERR_WRITE);
  // With writes refused the file cannot be made ready; it is not this queue's verdict on the file.
  auto refused = QueueDatabase::open(file);
  vfs.fail_writes(0);
  if (!refused) {
    EXPECT_TRUE(refused.error().transient()) << refused.error().detail;
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
  }
  refused = {};
  auto db = std::move(*QueueDatabase::open(file));
  EXPECT_FALSE(db->set_aside());
  EXPECT_FALSE(db->previous_run_clean());
  EXPECT_TRUE(db->has_row("r1"));
  ASSERT_TRUE(db->mark_clean_exit());
  db.reset();
  EXPECT_TRUE((*QueueDatabase::open(file))->previous_run_clean());
}

}  // namespace
}  // namespace tarnwick::upload_queue::testing
