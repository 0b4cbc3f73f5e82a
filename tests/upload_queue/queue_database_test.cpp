// The kept upload queue's database on real files in a temporary state folder: rows and the grants they
// hold, the changes the queue makes to them, files that cannot be read, the JSON files of earlier versions
// and the rule that drops the rows of users gone for 30 days.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace tarnwick::upload_queue::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::int64_t t0 = 1'700'000'000'000;
constexpr std::int64_t day = 24LL * 3600 * 1000;

std::unique_ptr<QueueDatabase> open_database(const fs::path& file) {
  auto db = QueueDatabase::open(file);
  if (!db) {
    ADD_FAILURE() << "open " << file << ": " << db.error().detail;
    return nullptr;
  }
  return std::move(*db);
}

std::vector<std::string> ids_of(const std::vector<KeptRow>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

void expect_same(const KeptRow& got, const KeptRow& want) {
  SCOPED_TRACE(want.id);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.owner, want.owner);
  EXPECT_EQ(got.patient_id, want.patient_id);
  EXPECT_EQ(got.patient_name, want.patient_name);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.added_at, want.added_at);
  EXPECT_EQ(got.started_at, want.started_at);
  EXPECT_EQ(got.was_in_flight, want.was_in_flight);
  EXPECT_EQ(got.grant, want.grant);
  EXPECT_EQ(got.file.path, want.file.path);
  EXPECT_EQ(got.file.stamp.size, want.file.stamp.size);
  EXPECT_EQ(got.file.stamp.modified_ns, want.file.stamp.modified_ns);
  EXPECT_EQ(got.file.stamp.device, want.file.stamp.device);
  EXPECT_EQ(got.file.stamp.inode, want.file.stamp.inode);
}

const KeptRow* find_row(const std::vector<KeptRow>& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

class QueueDatabaseTest : public ::testing::Test {
 protected:
  fs::path database() const { return state.path() / "co.tarnwick.uploader" / "upload-queue.db"; }
  file_grants::Grant file(const std::string& name) { return chosen_file(home.path() / name, "%PDF-1.7 " + name); }

  TempFolder home;   // where the user's files are
  TempFolder state;  // the state folder's parent
};

TEST_F(QueueDatabaseTest, KeepsEachOwnersRowsInTheOrderAddedWithTheirGrants) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->set_aside());
  const auto a = file("a.pdf"), b = file("b.pdf"), c = file("c.pdf");
  KeptRow first = kept_row("r1", "ann@clinic.test", "g1", a);
  first.started_at = t0 + 5;
  first.was_in_flight = true;
  KeptRow failed_row = kept_row("r3", "ann@clinic.test", "g3", c, failed);
  failed_row.error = "File changed since it was added";
  const KeptRow bobs = kept_row("r2", "bob@clinic.test", "g2", b);
  db->add({first, bobs, failed_row, kept_row("r4", "ann@clinic.test", "g4", c, "completed")});
  // A row kept already stays as it was; a second drop adds after the first.
  db->add({kept_row("r1", "ann@clinic.test", "other", b, interrupted), kept_row("r5", "ann@clinic.test", "g5", b)});

  // What comes back after a restart is what was kept.
  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  const auto anns = db->rows_of("ann@clinic.test").value();
  EXPECT_EQ(ids_of(anns), (std::vector<std::string>{"r1", "r3", "r5"}));
  ASSERT_EQ(anns.size(), 3u);
  expect_same(anns[0], first);
  expect_same(anns[1], failed_row);
  const auto bob_rows = db->rows_of("bob@clinic.test").value();
  ASSERT_EQ(bob_rows.size(), 1u);
  expect_same(bob_rows[0], bobs);
  EXPECT_TRUE(db->rows_of("cat@clinic.test").value().empty());
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r1", "r2", "r3", "r5"}));
}

TEST_F(QueueDatabaseTest, EachChangeKeepsWhatTheQueueSaidAndOutlivesARestart) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  const auto a = file("a.pdf");
  db->add({kept_row("r1", "ann", "g1", a), kept_row("r2", "ann", "g2", a)});

  struct Step {
    const char* what;
    std::function<void(QueueDatabase&)> change;
    std::string id;
    std::string status;
    std::string error;
    bool in_flight;
    std::optional<std::int64_t> started_at;
  };
  const std::vector<Step> steps = {
      {"failed for good, unknown ids ignored",
       [](QueueDatabase& d) { d.set_status({"r1", "nope", "r2"}, failed, "Upload failed", std::nullopt); }, "r1",
       failed, "Upload failed", false, std::nullopt},
      {"sent again by hand: the failure goes",
       [](QueueDatabase& d) { d.set_status({"r1"}, pending, "not kept without an error", false); }, "r1", pending, "",
       false, std::nullopt},
      {"a status the queue does not keep changes nothing",
       [](QueueDatabase& d) { d.set_status({"r2"}, "completed", "", std::nullopt); }, "r2", failed, "Upload failed",
       false, std::nullopt},
      {"its upload starts", [](QueueDatabase& d) { d.mark_started("r1", t0 + 100); }, "r1", uploading, "", false,
       t0 + 100},
      {"unanswered after the whole body went out", [](QueueDatabase& d) { d.mark_unanswered("r1", true); }, "r1",
       pending, "", true, t0 + 100},
      {"a second try keeps the time of the first", [](QueueDatabase& d) { d.mark_started("r1", t0 + 900); }, "r1",
       uploading, "", true, t0 + 100},
      {"unanswered before the body went out: the service may still hold the first try",
       [](QueueDatabase& d) { d.mark_unanswered("r1", false); }, "r1", pending, "", true, t0 + 100},
      {"the look on the service found nothing", [](QueueDatabase& d) { d.set_status({"r1"}, pending, "", false); },
       "r1", pending, "", false, t0 + 100},
      {"marks of unknown rows change nothing",
       [](QueueDatabase& d) {
         d.mark_started("nope", 1);
         d.mark_unanswered("nope", true);
       },
       "r1", pending, "", false, t0 + 100},
  };
  auto expect_row = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    const auto rows = db->rows_of("ann").value();
    const KeptRow* row = find_row(rows, step.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, step.status);
    EXPECT_EQ(row->error, step.error);
    EXPECT_EQ(row->was_in_flight, step.in_flight);
    EXPECT_EQ(row->started_at, step.started_at);
  };
  for (const Step& step : steps) {
    step.change(*db);
    expect_row(step);
  }
  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  expect_row(steps.back());
  // The reopened database reaches its rows by id again.
  db->set_status({"r2"}, interrupted, "", std::nullopt);
  expect_row({"changed after the reopen", {}, "r2", interrupted, "", false, std::nullopt});
}

TEST_F(QueueDatabaseTest, RemoveDeletesRowsWithTheirGrantsAndAnswersTheGrantsThatWent) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  const auto a = file("a.pdf");
  db->add({kept_row("r1", "ann", "g1", a), kept_row("r2", "ann", "g2", a), kept_row("r3", "bob", "g3", a)});
  EXPECT_EQ(db->remove({"r3", "nope", "r1"}), (std::vector<std::string>{"g3", "g1"}));
  EXPECT_TRUE(db->remove({"r1"}).value().empty()) << "a row removed twice";
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r2"}));

  // The last row goes and a new one comes: the old id must not reach the new row.
  EXPECT_EQ(db->remove({"r2"}), (std::vector<std::string>{"g2"}));
  db->add({kept_row("r4", "ann", "g4", a)});
  db->set_status({"r2"}, failed, "Upload failed", std::nullopt);
  EXPECT_TRUE(db->remove({"r2"}).value().empty());
  ASSERT_EQ(db->rows_of("ann").value().size(), 1u);
  EXPECT_EQ(db->rows_of("ann").value()[0].status, pending);

  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r4"}));
  EXPECT_EQ(db->remove({"r4"}), (std::vector<std::string>{"g4"}));
  EXPECT_TRUE(db->all_rows().value().empty());
}

TEST_F(QueueDatabaseTest, TheDatabaseItsLogAndItsFolderAreOwnerOnly) {
  // With no umask at all, anything left to the defaults would be open to everyone.
  const mode_t umask_before = ::umask(0);
  const auto a = file("a.pdf");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto db = open_database(database());
    ASSERT_TRUE(db);
    db->add({kept_row("r" + std::to_string(start), "ann", "g", a)});
    EXPECT_EQ(mode_of(database().parent_path()), 0700u);
    EXPECT_EQ(mode_of(database()), 0600u);
    ASSERT_TRUE(fs::exists(database().string() + "-wal"));
    EXPECT_EQ(mode_of(database().string() + "-wal"), 0600u);
    if (fs::exists(database().string() + "-shm")) {
      EXPECT_EQ(mode_of(database().string() + "-shm"), 0600u);
    }
  }
  ::umask(umask_before);
}

// Another program's database, or this queue's from a later version.
void write_foreign_database(const fs::path& file, int user_version) {
  fs::create_directories(file.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE queue (x); INSERT INTO queue VALUES (1); PRAGMA user_version = " + std::to_string(user_version) +
      ";";
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

TEST_F(QueueDatabaseTest, AFileThatIsNotThisQueueIsSetAsideAndANewQueueStartsEmpty) {
  const auto a = file("a.pdf");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"garbage, with a log beside it",
       [](const fs::path& f) {
         write_text(f, std::string("not a database\n") + std::string(4096, '\x7f'));
         write_text(f.string() + "-wal", "not a log either");
       }},
      {"a database of a later schema version", [](const fs::path& f) { write_foreign_database(f, 2); }},
      {"a damaged database",
       [&a](const fs::path& f) {
         {
           auto db = open_database(f);
           ASSERT_TRUE(db);
           std::vector<KeptRow> rows;
           rows.reserve(200);
           for (int i = 0; i < 200; ++i) rows.push_back(kept_row("r" + std::to_string(i), "ann", "g", a));
           db->add(rows);
         }
         // Pages after the first overwritten: the header still says SQLite, the tables are garbage.
         std::string bytes = read_text(f);
         ASSERT_GT(bytes.size(), 8192u);
         for (std::size_t i = 1024; i < 8192; ++i) bytes[i] = static_cast<char>(0x5a);
         write_text(f, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = database();
    fs::remove_all(f.parent_path());
    c.make(f);
    const std::string before = read_text(f);
    const bool had_log = fs::exists(f.string() + "-wal");
    {
      auto db = open_database(f);
      ASSERT_TRUE(db);
      EXPECT_TRUE(db->set_aside());
      EXPECT_EQ(read_text(f.string() + ".unreadable"), before) << "the file was not kept for a look";
      // SQLite itself drops a log it cannot use when it lets go of the file; it must not be left for the
      // new database.
      if (had_log) {
        EXPECT_NE(read_text(f.string() + "-wal"), "not a log either");
      }
      EXPECT_TRUE(db->all_rows().value().empty());
      db->add({kept_row("new", "ann", "g", a)});
      EXPECT_EQ(ids_of(db->rows_of("ann").value()), (std::vector<std::string>{"new"}));
      EXPECT_EQ(mode_of(f), 0600u);
    }
    auto again = open_database(f);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->set_aside());
    EXPECT_EQ(ids_of(again->all_rows().value()), (std::vector<std::string>{"new"}));
  }
}

// ---- the JSON files of earlier versions ----

class ImportTest : public QueueDatabaseTest {
 protected:
  fs::path queue_file() const { return state.path() / "data" / "upload-queue.json"; }
  fs::path grants_file() const { return database().parent_path() / "file-grants.json"; }

  static Json grant_json(const file_grants::Grant& g) {
    return {{"path", g.path},
            {"size", g.stamp.size},
            {"modifiedNs", g.stamp.modified_ns},
            {"device", g.stamp.device},
            {"inode", g.stamp.inode}};
  }
  static Json queue_row(const std::string& id, const std::string& grant, std::uint64_t size,
                        const std::string& status = "pending", const std::string& owner = "ann@clinic.test") {
    Json row = {{"id", id},
                {"patientId", "p1"},
                {"patientName", "Ann Smith"},
                {"grant", grant},
                {"name", id + ".pdf"},
                {"size", size},
                {"type", "application/pdf"},
                {"status", status}};
    if (!owner.empty()) row["owner"] = owner;
    return row;
  }
  static std::string queue_store(Json rows, Json version = 1) {
    return Json{{"queue", {{"version", std::move(version)}, {"rows", std::move(rows)}}}}.dump(2);
  }
};

TEST_F(ImportTest, RowsWhoseGrantIsKnownComeOverInOrderAndBothFilesAreSetAside) {
  const auto a = file("a.pdf"), b = file("b.pdf"), c = file("c.pdf");
  Json grants = {{"g-a", grant_json(a)}, {"g-b", grant_json(b)}, {"g-c", grant_json(c)}};
  grants["g-relative"] = grant_json(c);
  grants["g-relative"]["path"] = "c.pdf";
  write_text(grants_file(), Json{{"version", 1}, {"grants", grants}}.dump(2));

  Json first = queue_row("r1", "g-a", a.stamp.size);
  first["startedAt"] = t0 + 7;
  first["wasInFlight"] = true;
  Json failed_row = queue_row("r3", "g-b", b.stamp.size, "error");
  failed_row["error"] = "File not found";
  Json rows = Json::array({
      first,
      queue_row("r2", "g-missing", a.stamp.size),                // its grant went: never sendable
      failed_row,                                                //
      queue_row("r4", "g-c", c.stamp.size, "completed"),         // a status the queue does not keep
      queue_row("r5", "g-a", a.stamp.size + 1),                  // not the size its grant says
      queue_row("r6", "g-relative", c.stamp.size),               // a grant that is not usable
      queue_row("r7", "g-c", c.stamp.size, "uploading", "bob"),  // another owner's
      queue_row("r8", "g-c", c.stamp.size, "pending", ""),       // nobody's
      42,
  });
  // A time no clock gave: the row comes, the time does not.
  Json far = queue_row("r9", "g-c", c.stamp.size, "pending", "cat");
  far["startedAt"] = 1.5e300;
  rows.push_back(far);
  write_text(queue_file(), queue_store(rows));

  auto db = open_database(database());
  ASSERT_TRUE(db);
  db->import_json_files(queue_file(), grants_file());
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r1", "r3", "r7", "r9"}));
  EXPECT_EQ(db->rows_of("cat").value()[0].started_at, std::nullopt);
  EXPECT_EQ(db->rows_of("cat").value()[0].added_at, 0);
  const auto anns = db->rows_of("ann@clinic.test").value();
  ASSERT_EQ(anns.size(), 2u);
  KeptRow want = kept_row("r1", "ann@clinic.test", "g-a", a);
  want.patient_id = "p1";
  want.name = "r1.pdf";
  want.started_at = t0 + 7;
  want.added_at = t0 + 7;
  want.was_in_flight = true;
  expect_same(anns[0], want);
  EXPECT_EQ(anns[1].status, failed);
  EXPECT_EQ(anns[1].error, "File not found");
  EXPECT_EQ(anns[1].file.path, b.path);
  EXPECT_EQ(db->rows_of("bob").value()[0].status, uploading);

  for (const fs::path& f : {queue_file(), grants_file()}) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(f.string() + ".imported")) << f;
  }
  // Imported once: the next start finds nothing to import and keeps what it has.
  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  db->import_json_files(queue_file(), grants_file());
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r1", "r3", "r7", "r9"}));
}

TEST_F(ImportTest, FilesThatCannotBeReadBringNothingAndAreSetAsideAllTheSame) {
  const auto a = file("a.pdf");
  const std::string good_grants = Json{{"version", 1}, {"grants", {{"g-a", grant_json(a)}}}}.dump();
  const std::string good_queue = queue_store(Json::array({queue_row("r1", "g-a", a.stamp.size)}));
  struct Case {
    const char* what;
    std::optional<std::string> queue, grants;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"both readable", good_queue, good_grants, {"r1"}},
      {"no grants file", good_queue, std::nullopt, {}},
      {"grants of another version", good_queue, Json{{"version", 2}, {"grants", Json::object()}}.dump(), {}},
      {"a queue that is not JSON", std::string("{\"queue\": {"), good_grants, {}},
      {"a queue of another version",
       queue_store(Json::array({queue_row("r1", "g-a", a.stamp.size)}), 2),
       good_grants,
       {}},
      {"a queue version of another type",
       queue_store(Json::array({queue_row("r1", "g-a", a.stamp.size)}), "1"),
       good_grants,
       {}},
      {"rows that are not a list", Json{{"queue", {{"version", 1}, {"rows", {{"r1", 1}}}}}}.dump(), good_grants, {}},
      {"a grants file alone", std::nullopt, good_grants, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state.path());
    fs::create_directories(state.path());
    if (c.queue) write_text(queue_file(), *c.queue);
    if (c.grants) write_text(grants_file(), *c.grants);
    auto db = open_database(database());
    ASSERT_TRUE(db);
    db->import_json_files(queue_file(), grants_file());
    EXPECT_EQ(ids_of(db->all_rows().value()), c.ids);
    EXPECT_FALSE(fs::exists(queue_file()));
    EXPECT_FALSE(fs::exists(grants_file()));
    EXPECT_EQ(fs::exists(queue_file().string() + ".imported"), c.queue.has_value());
    EXPECT_EQ(fs::exists(grants_file().string() + ".imported"), c.grants.has_value());
  }
}

// ---- watched folders and the ledger of watched files ----

TEST(LedgerKey, IsTheStampInTextAndReadsBackOnlyWhole) {
  const file_grants::FileStamp stamp{4096, 1'700'000'000'123'456'789, 2049, 1234567};
  EXPECT_EQ(ledger_key(stamp), "2049:1234567:4096:1700000000123456789");
  const auto back = stamp_of_ledger_key(ledger_key(stamp));
  ASSERT_TRUE(back);
  EXPECT_EQ(ledger_key(*back), ledger_key(stamp));
  EXPECT_EQ(ledger_key(*stamp_of_ledger_key("1:2:3:-5")), "1:2:3:-5") << "a time before 1970";
  for (const char* bad : {"", "1:2:3", "1:2:3:4:5", "1:2:3:4 ", "a:2:3:4", "1::3:4", "-1:2:3:4",
                          "1:2:3:", "18446744073709551616:2:3:4"}) {
    EXPECT_FALSE(stamp_of_ledger_key(bad)) << bad;
  }
}

TEST_F(QueueDatabaseTest, WatchedFoldersAreKeptInTheOrderAddedUntilRemoved) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->watched_folders().value().empty());
  ASSERT_TRUE(db->add_watched_folder({"f1", "ann", "/srv/scanner/export", "export", t0}));
  ASSERT_TRUE(db->add_watched_folder({"f2", "bob", "/srv/xray", "xray", t0 + 1}));
  ASSERT_TRUE(db->add_watched_folder({"f3", "ann", "/home/ann/CBCT", "CBCT", t0 + 2}));
  db->remove_watched_folder("f2");
  db->remove_watched_folder("nope");

  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  const auto folders = db->watched_folders().value();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].id, "f1");
  EXPECT_EQ(folders[0].owner, "ann");
  EXPECT_EQ(folders[0].path, "/srv/scanner/export");
  EXPECT_EQ(folders[0].name, "export");
  EXPECT_EQ(folders[0].added_at, t0);
  EXPECT_EQ(folders[1].id, "f3");
}

TEST_F(QueueDatabaseTest, AWatchedFileGoesIntoTheLedgerWithItsQueueRowAndKeepsItsFolderName) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  const auto a = file("a.dcm"), b = file("b.dcm"), c = file("c.dcm"), d = file("d.dcm");
  KeptRow watched = kept_row("r1", "ann", "g1", a);
  watched.watched = true;
  watched.source = "Scanner export";
  KeptRow dropped = kept_row("r2", "ann", "g2", b);
  KeptRow not_kept = kept_row("r3", "ann", "g3", c, "completed");
  not_kept.watched = true;
  db->add({watched, dropped, not_kept});
  // A row kept already is left as it was, and brings no ledger row of its own file either.
  KeptRow again = kept_row("r1", "ann", "g4", d);
  again.watched = true;
  db->add({again});

  auto expect_ledger = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(db->in_ledger(a.stamp).value());
    EXPECT_FALSE(db->in_ledger(b.stamp).value()) << "a dropped file is not a watched one";
    EXPECT_FALSE(db->in_ledger(c.stamp).value()) << "no ledger row without its queue row";
    EXPECT_FALSE(db->in_ledger(d.stamp).value());
    // The same file changed since, or another file at its path: a new file.
    for (const auto& change : std::vector<std::function<void(file_grants::FileStamp&)>>{
             [](auto& f) { f.size += 1; }, [](auto& f) { f.modified_ns += 1; }, [](auto& f) { f.inode += 1; }}) {
      auto changed = a.stamp;
      change(changed);
      EXPECT_FALSE(db->in_ledger(changed).value());
    }
    const auto rows = db->rows_of("ann").value();
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(rows[0].source, "Scanner export");
    EXPECT_EQ(rows[1].source, "");
  };
  expect_ledger("as written");
  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  expect_ledger("after a restart");

  // Files the user ignored; a row of the same file replaces the earlier one, an unknown outcome is not kept.
  db->add_to_ledger({{b.stamp, b.path, "ann", ledger_ignored, t0},
                     {a.stamp, a.path, "ann", ledger_ignored, t0},
                     {d.stamp, d.path, "ann", "sent", t0}});
  EXPECT_TRUE(db->in_ledger(b.stamp).value());
  EXPECT_TRUE(db->in_ledger(a.stamp).value());
  EXPECT_FALSE(db->in_ledger(d.stamp).value());
  // The queue row's end leaves the ledger as it is: a file sent is not sent again.
  db->remove({"r1"}).value();
  EXPECT_TRUE(db->in_ledger(a.stamp).value());
}

TEST_F(QueueDatabaseTest, AnOwnerGoneThirtyDaysTakesTheirWatchedFoldersButNotTheLedger) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  const auto a = file("a.dcm");
  db->seen("bob", t0 + 20 * day);
  // Ann has folders and no rows: she is counted from now.
  ASSERT_TRUE(db->add_watched_folder({"f1", "ann", "/srv/a", "a", t0}));
  ASSERT_TRUE(db->add_watched_folder({"f2", "bob", "/srv/b", "b", t0}));
  db->add_to_ledger({{a.stamp, a.path, "ann", ledger_queued, t0}});
  const auto limit = std::chrono::milliseconds(30 * day);
  db->forget_absent_owners(t0, limit);
  EXPECT_EQ(db->watched_folders().value().size(), 2u);
  db->forget_absent_owners(t0 + 30 * day + 1, limit);
  ASSERT_EQ(db->watched_folders().value().size(), 1u);
  EXPECT_EQ(db->watched_folders().value()[0].owner, "bob");
  EXPECT_TRUE(db->in_ledger(a.stamp).value());
}

TEST_F(QueueDatabaseTest, AQueueOfAnEarlierBuildWithoutTheWatchTablesIsSetAside) {
  // The first tables of version 1, before watched folders came.
  fs::create_directories(database().parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE queue (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, owner TEXT NOT NULL, "
                         "patient_id TEXT NOT NULL, patient_name TEXT NOT NULL, name TEXT NOT NULL, size INTEGER NOT "
                         "NULL, type TEXT NOT NULL, status TEXT NOT NULL, error TEXT NOT NULL DEFAULT '', added_at "
                         "INTEGER NOT NULL, started_at INTEGER, was_in_flight INTEGER NOT NULL DEFAULT 0, grant_id "
                         "TEXT NOT NULL, path TEXT NOT NULL, modified_ns INTEGER NOT NULL, device INTEGER NOT NULL, "
                         "inode INTEGER NOT NULL); CREATE TABLE owners (owner TEXT PRIMARY KEY, last_seen INTEGER NOT "
                         "NULL); PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = open_database(database());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->set_aside());
  ASSERT_TRUE(db->add_watched_folder({"f1", "ann", "/srv/a", "a", t0}));
  EXPECT_EQ(db->watched_folders().value().size(), 1u);
}

// ---- rows of users who went away ----

TEST_F(QueueDatabaseTest, TheRowsOfAnOwnerNotSeenForThirtyDaysGoWithTheirGrants) {
  auto db = open_database(database());
  ASSERT_TRUE(db);
  const auto a = file("a.pdf");
  db->seen("ann", t0);
  db->seen("bob", t0 + 10 * day);
  db->add({kept_row("r1", "ann", "g1", a), kept_row("r2", "bob", "g2", a), kept_row("r3", "cat", "g3", a),
           kept_row("r4", "ann", "g4", a)});
  const auto limit = std::chrono::milliseconds(30 * day);

  // Thirty days to the millisecond is not more than thirty days. Cat, never seen, is counted from now.
  EXPECT_TRUE(db->forget_absent_owners(t0 + 30 * day, limit).value().empty());
  EXPECT_EQ(db->forget_absent_owners(t0 + 30 * day + 1, limit), (std::vector<std::string>{"g1", "g4"}));
  EXPECT_TRUE(db->rows_of("ann").value().empty());
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r2", "r3"}));

  // What the database knows of its owners outlives a restart.
  db.reset();
  db = open_database(database());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->forget_absent_owners(t0 + 40 * day + 1, limit), (std::vector<std::string>{"g2"}));
  db->seen("cat", t0 + 50 * day);
  EXPECT_TRUE(db->forget_absent_owners(t0 + 80 * day, limit).value().empty());
  EXPECT_EQ(ids_of(db->all_rows().value()), (std::vector<std::string>{"r3"}));
  EXPECT_EQ(db->forget_absent_owners(t0 + 80 * day + 1, limit), (std::vector<std::string>{"g3"}));
  EXPECT_TRUE(db->all_rows().value().empty());
  // A forgotten owner who comes back starts again.
  db->add({kept_row("r5", "ann", "g5", a)});
  db->seen("ann", t0 + 90 * day);
  EXPECT_TRUE(db->forget_absent_owners(t0 + 100 * day, limit).value().empty());
  EXPECT_EQ(ids_of(db->rows_of("ann").value()), (std::vector<std::string>{"r5"}));
}

}  // namespace
}  // namespace tarnwick::upload_queue::testing
