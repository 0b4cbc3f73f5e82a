// The kept upload queue's database written without pause, to be killed at a random moment by
// bench/queue_kill.mjs, and the check of what a kill left behind.
//
//   queue_kill_driver write <folder>
// opens <folder>/upload-queue.db as the app does (QueueDatabase::open), discards the rows an earlier run
// left (as Discard does with interrupted rows, one transaction) and prints "discard"; then it writes drop
// after drop the way the upload queue does: the drop's rows added in one transaction, then marks of
// uploads in small batches (started; stored, which deletes the row and its grant; unanswered), failures
// set by the page, and at the end of the drop the page's removal of what is left. After each committed
// transaction it prints "<drop> <transactions of the drop committed>". The first drop's number is the one
// the last check wrote into <folder>/ledger.json. "aside" is printed if the database had to be set aside.
//
//   queue_kill_driver check <folder> <discard printed: 0|1> <last drop printed> <its transactions printed>
// opens the database with SQLite itself (a restart's recovery included, none of the queue's own repairs)
// and prints one JSON line {"problems": [...], "rows": n, "ahead": whether a transaction was found
// committed that had not been announced}. The database must pass PRAGMA integrity_check,
// carry the queue's schema version, hold only rows whose every column is the one written (grant columns
// included) in a status the queue keeps, in queue order, and each drop must be in a state that was
// really committed: the one printed last or the one after it (committed, killed before it was printed),
// never an older one (no deleted row comes back) and never part of a transaction (a drop is all there
// or not there at all). What the run leaves behind goes into the ledger for the next check; after a bad
// state the database is removed and the test goes on from an empty one.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "upload_queue/queue_database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using upload_queue::KeptRow;
using upload_queue::QueueDatabase;
using Json = nlohmann::json;

// ---- the plan of a drop: the same for the writer and the check ----

struct Op {
  enum class Kind { add, started, stored, unanswered, failed, removed } kind;
  std::vector<int> rows;  // row numbers within the drop
  bool body_sent = false;
};
using Transaction = std::vector<Op>;

int rows_in(std::int64_t drop) { return drop % 10 == 0 ? 200 : 1 + static_cast<int>(drop * 7 % 23); }

KeptRow planned_row(std::int64_t drop, int i) {
  const std::string tag = std::to_string(drop) + "-" + std::to_string(i);
  KeptRow row;
  row.id = "d" + tag;
  row.owner = "owner" + std::to_string(drop % 3) + "@clinic.test";
  row.patient_id = "p" + std::to_string(drop % 5);
  row.patient_name = "Patient " + std::to_string(drop % 5);
  row.name = "slice" + std::to_string(i) + ".dcm";
  row.size = 1000 + static_cast<std::uint64_t>(i);
  row.type = "application/dicom";
  row.status = upload_queue::pending;
  row.added_at = drop;
  row.grant = "g" + tag;
  row.file.path = "/home/user/series/" + std::to_string(drop) + "/" + row.name;
  row.file.stamp.size = row.size;
  row.file.stamp.modified_ns = drop * 1'000'000'000 + i;
  row.file.stamp.device = 2049;
  row.file.stamp.inode = static_cast<std::uint64_t>(drop) * 1000 + static_cast<std::uint64_t>(i);
  return row;
}

std::int64_t started_at(std::int64_t drop, int i) { return drop * 1000 + i; }

// Most files are stored; some fail for good, some are discarded, some wait with their body sent.
enum class Fate { stored, failed, discarded, waiting };
Fate fate_of(std::int64_t drop, int i) {
  const auto f = (drop * 31 + std::int64_t{i} * 17) % 20;
  return f < 14 ? Fate::stored : f < 17 ? Fate::failed : f < 19 ? Fate::discarded : Fate::waiting;
}

std::vector<Transaction> plan(std::int64_t drop) {
  const int count = rows_in(drop);
  std::vector<int> all;
  all.reserve(count);
  for (int i = 0; i < count; ++i) all.push_back(i);
  std::vector<Transaction> transactions;
  transactions.push_back({Op{Op::Kind::add, all}});
  std::vector<Op> ops;
  std::vector<int> left;
  for (int i = 0; i < count; ++i) {
    ops.push_back({Op::Kind::started, {i}});
    switch (fate_of(drop, i)) {
      case Fate::stored:
        ops.push_back({Op::Kind::stored, {i}});
        break;
      case Fate::failed:
        ops.push_back({Op::Kind::unanswered, {i}, false});
        ops.push_back({Op::Kind::failed, {i}});
        left.push_back(i);
        break;
      case Fate::discarded:
        left.push_back(i);
        break;
      case Fate::waiting:
        ops.push_back({Op::Kind::unanswered, {i}, true});
        left.push_back(i);
        break;
    }
  }
  // Marks are written a few at a time, as they come within the queue's write delay.
  for (std::size_t at = 0, j = 0; at < ops.size(); ++j) {
    const std::size_t size = std::min<std::size_t>(1 + (drop + j) % 3, ops.size() - at);
    transactions.emplace_back(ops.begin() + static_cast<std::ptrdiff_t>(at),
                              ops.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  if (!left.empty()) transactions.push_back({Op{Op::Kind::removed, left}});
  return transactions;
}

// The drop's rows after its first `done` transactions, in queue order.
std::vector<KeptRow> state_after(std::int64_t drop, std::size_t done) {
  std::map<int, KeptRow> rows;
  const auto transactions = plan(drop);
  for (std::size_t t = 0; t < done && t < transactions.size(); ++t) {
    for (const Op& op : transactions[t]) {
      for (int i : op.rows) {
        switch (op.kind) {
          case Op::Kind::add:
            rows.emplace(i, planned_row(drop, i));
            break;
          case Op::Kind::started:
            rows.at(i).status = upload_queue::uploading;
            if (!rows.at(i).started_at) rows.at(i).started_at = started_at(drop, i);
            break;
          case Op::Kind::unanswered:
            rows.at(i).status = upload_queue::pending;
            rows.at(i).was_in_flight = rows.at(i).was_in_flight || op.body_sent;
            break;
          case Op::Kind::failed:
            rows.at(i).status = upload_queue::failed;
            rows.at(i).error = "Upload failed";
            break;
          case Op::Kind::stored:
          case Op::Kind::removed:
            rows.erase(i);
            break;
        }
      }
    }
  }
  std::vector<KeptRow> out;
  out.reserve(rows.size());
  for (auto& [i, row] : rows) out.push_back(std::move(row));
  return out;
}

std::vector<std::string> ids_of(const std::vector<int>& rows, std::int64_t drop) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (int i : rows) ids.push_back(planned_row(drop, i).id);
  return ids;
}

void run(QueueDatabase& db, std::int64_t drop, const Transaction& transaction) {
  // As the queue writes them: a drop durable, the marks of a run into the log only.
  const bool adds = transaction.front().kind == Op::Kind::add;
  db.begin(adds ? upload_queue::Durability::full : upload_queue::Durability::normal).value();
  for (const Op& op : transaction) {
    switch (op.kind) {
      case Op::Kind::add: {
        std::vector<KeptRow> rows;
        rows.reserve(op.rows.size());
        for (int i : op.rows) rows.push_back(planned_row(drop, i));
        db.add(rows).value();
        break;
      }
      case Op::Kind::started:
        db.mark_started(planned_row(drop, op.rows[0]).id, started_at(drop, op.rows[0])).value();
        break;
      case Op::Kind::unanswered:
        db.mark_unanswered(planned_row(drop, op.rows[0]).id, op.body_sent).value();
        break;
      case Op::Kind::failed:
        db.set_status(ids_of(op.rows, drop), upload_queue::failed, "Upload failed", std::nullopt).value();
        break;
      case Op::Kind::stored:
      case Op::Kind::removed:
        db.remove(ids_of(op.rows, drop)).value();
        break;
    }
  }
  db.commit().value();
}

void announce(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// ---- the ledger: what the last check found, for the next ----

struct Ledger {
  std::map<std::int64_t, std::size_t> leftovers;  // drop -> transactions committed
  std::int64_t next = 1;
};

Ledger read_ledger(const fs::path& folder) {
  Ledger ledger;
  std::ifstream in(folder / "ledger.json");
  const Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) return ledger;
  ledger.next = j.value("next", std::int64_t{1});
  for (const auto& pair : j.value("leftovers", Json::array())) {
    ledger.leftovers[pair[0].get<std::int64_t>()] = pair[1].get<std::size_t>();
  }
  return ledger;
}

void write_ledger(const fs::path& folder, const Ledger& ledger) {
  Json leftovers = Json::array();
  for (const auto& [drop, done] : ledger.leftovers) leftovers.push_back({drop, done});
  const fs::path temp = folder / "ledger.json.tmp";
  std::ofstream(temp) << Json{{"next", ledger.next}, {"leftovers", leftovers}}.dump();
  fs::rename(temp, folder / "ledger.json");
}

int write_drops(const fs::path& folder) {
  const std::int64_t first = read_ledger(folder).next;
  auto opened = QueueDatabase::open(folder / "upload-queue.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().detail.c_str());
    return 1;
  }
  QueueDatabase& db = **opened;
  if (db.set_aside()) announce("aside");
  std::vector<std::string> left;
  const auto kept = db.all_rows();
  if (!kept) {
    std::fprintf(stderr, "read: %s\n", kept.error().detail.c_str());
    return 1;
  }
  for (const auto& row : *kept) left.push_back(row.id);
  db.remove(left).value();
  announce("discard");
  for (std::int64_t drop = first;; ++drop) {
    const auto transactions = plan(drop);
    for (std::size_t t = 0; t < transactions.size(); ++t) {
      run(db, drop, transactions[t]);
      announce(std::to_string(drop) + " " + std::to_string(t + 1));
    }
  }
}

// ---- the cost of durability: a drop of 1,000 files and the marks of its run ----

// Each way of choosing the synchronous mode, timed on the same work: the drop's rows in one transaction,
// then each file's start and storing written as the queue writes them (about 16 files a batch: what comes
// within the 50 ms write delay at 3 ms a file). Prints one line per way, the median of `rounds`.
int measure_cost(const fs::path& folder) {
  using upload_queue::Durability;
  struct Way {
    const char* name;
    Durability drop, marks;
  };
  const Way ways[] = {{"drop FULL, marks NORMAL (chosen)", Durability::full, Durability::normal},
                      {"all NORMAL (before)", Durability::normal, Durability::normal},
                      {"all FULL", Durability::full, Durability::full}};
  constexpr int files = 1000, batch = 16, rounds = 5;
  for (const Way& way : ways) {
    std::vector<double> drop_ms, marks_ms;
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all(folder / "cost");
      auto db = std::move(QueueDatabase::open(folder / "cost" / "upload-queue.db").value());
      std::vector<KeptRow> rows;
      rows.reserve(files);
      for (int i = 0; i < files; ++i) rows.push_back(planned_row(10'000 + round, i));
      const auto t0 = std::chrono::steady_clock::now();
      db->add(rows, way.drop).value();
      const auto t1 = std::chrono::steady_clock::now();
      for (int at = 0; at < files; at += batch) {
        db->begin(way.marks).value();
        for (int i = at; i < std::min(files, at + batch); ++i) {
          db->mark_started(rows[i].id, i).value();
          db->remove({rows[i].id}).value();
        }
        db->commit().value();
      }
      const auto t2 = std::chrono::steady_clock::now();
      drop_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      marks_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::ranges::sort(drop_ms);
    std::ranges::sort(marks_ms);
    std::printf("%-34s drop of %d files: %7.1f ms   marks of its run (%d transactions): %7.1f ms\n", way.name, files,
                drop_ms[rounds / 2], (files + batch - 1) / batch, marks_ms[rounds / 2]);
  }
  fs::remove_all(folder / "cost");
  return 0;
}

// ---- the check ----

struct Found {
  std::vector<std::string> problems;
  std::vector<KeptRow> rows;
};

std::string text_column(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

Found read_database(const fs::path& file) {
  Found found;
  if (!fs::exists(file)) return found;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  upload_queue::SqlitePtr db(raw);
  if (rc != SQLITE_OK) {
    found.problems.push_back(std::string("cannot be opened: ") + sqlite3_errstr(rc));
    return found;
  }
  auto query = [&](const char* sql, auto each) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) != SQLITE_OK) {
      found.problems.push_back(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
      return;
    }
    upload_queue::StatementPtr statement(s);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) each(s);
    if (step != SQLITE_DONE) found.problems.push_back(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
  };
  query("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    if (text_column(s, 0) != "ok") found.problems.push_back("integrity_check: " + text_column(s, 0));
  });
  int version = -1;
  query("PRAGMA user_version", [&](sqlite3_stmt* s) { version = sqlite3_column_int(s, 0); });
  std::string tables;
  query("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
        [&](sqlite3_stmt* s) { tables += text_column(s, 0) + " "; });
  // Killed while the schema was being made, before anything was written to it: the next open finishes it.
  if (version == 0) return found;
  if (version != 1) found.problems.push_back("schema version " + std::to_string(version));
  // The tables this check reads must be there; others (the watch ledger, the run's state) may be beside them.
  for (const char* table : {"owners ", "queue ", "run_state "}) {
    if (!tables.contains(table)) found.problems.push_back("tables: " + tables);
  }
  if (!found.problems.empty()) return found;
  query(
      "SELECT id, owner, patient_id, patient_name, name, size, type, status, error, added_at, started_at, "
      "was_in_flight, grant_id, path, modified_ns, device, inode FROM queue ORDER BY seq",
      [&](sqlite3_stmt* s) {
        KeptRow row;
        row.id = text_column(s, 0);
        row.owner = text_column(s, 1);
        row.patient_id = text_column(s, 2);
        row.patient_name = text_column(s, 3);
        row.name = text_column(s, 4);
        row.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5));
        row.type = text_column(s, 6);
        row.status = text_column(s, 7);
        row.error = text_column(s, 8);
        row.added_at = sqlite3_column_int64(s, 9);
        if (sqlite3_column_type(s, 10) != SQLITE_NULL) row.started_at = sqlite3_column_int64(s, 10);
        row.was_in_flight = sqlite3_column_int(s, 11) != 0;
        row.grant = text_column(s, 12);
        row.file.path = text_column(s, 13);
        row.file.stamp.size = row.size;
        row.file.stamp.modified_ns = sqlite3_column_int64(s, 14);
        row.file.stamp.device = static_cast<std::uint64_t>(sqlite3_column_int64(s, 15));
        row.file.stamp.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 16));
        if (sqlite3_column_type(s, 12) == SQLITE_NULL || sqlite3_column_type(s, 13) == SQLITE_NULL ||
            sqlite3_column_type(s, 14) == SQLITE_NULL || sqlite3_column_type(s, 15) == SQLITE_NULL ||
            sqlite3_column_type(s, 16) == SQLITE_NULL) {
          found.problems.push_back(row.id + " lacks a grant column");
        }
        found.rows.push_back(std::move(row));
      });
  return found;
}

bool same(const KeptRow& a, const KeptRow& b) {
  return a.id == b.id && a.owner == b.owner && a.patient_id == b.patient_id && a.patient_name == b.patient_name &&
         a.name == b.name && a.size == b.size && a.type == b.type && a.status == b.status && a.error == b.error &&
         a.added_at == b.added_at && a.started_at == b.started_at && a.was_in_flight == b.was_in_flight &&
         a.grant == b.grant && a.file.path == b.file.path && a.file.stamp.modified_ns == b.file.stamp.modified_ns &&
         a.file.stamp.device == b.file.stamp.device && a.file.stamp.inode == b.file.stamp.inode;
}

bool same(const std::vector<KeptRow>& a, const std::vector<KeptRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

// The drop a row id belongs to ("d<drop>-<row>"), or -1.
std::int64_t drop_of(const std::string& id) {
  if (id.size() < 4 || id[0] != 'd') return -1;
  const auto dash = id.find('-');
  if (dash == std::string::npos) return -1;
  try {
    return std::stoll(id.substr(1, dash - 1));
  } catch (...) {
    return -1;
  }
}

int check(const fs::path& folder, bool discarded, std::int64_t last_drop, std::size_t last_done) {
  Ledger ledger = read_ledger(folder);
  Found found = read_database(folder / "upload-queue.db");
  std::vector<std::string>& problems = found.problems;

  std::map<std::int64_t, std::vector<KeptRow>> drops;
  std::int64_t previous = -1;
  for (auto& row : found.rows) {
    if (!upload_queue::is_kept_status(row.status)) problems.push_back(row.id + " has status " + row.status);
    if (row.grant.empty() || !row.file.path.starts_with("/")) problems.push_back(row.id + " lacks its grant");
    const std::int64_t drop = drop_of(row.id);
    if (drop < 0) {
      problems.push_back("a row that was never written: " + row.id);
      continue;
    }
    if (drop < previous) problems.push_back(row.id + " is out of queue order");
    previous = drop;
    drops[drop].push_back(std::move(row));
  }

  // Which states each drop may be in, as numbers of its transactions committed.
  std::map<std::int64_t, std::vector<std::size_t>> allowed;
  const bool leftovers_present = [&] {
    for (const auto& [drop, done] : ledger.leftovers) {
      if (drops.contains(drop)) return true;
    }
    return false;
  }();
  if (!discarded && leftovers_present) {
    // The discard of what earlier runs left was not committed: all of it is still there, as it was.
    for (const auto& [drop, done] : ledger.leftovers) allowed[drop] = {done};
  }
  const std::int64_t first = ledger.next;
  std::int64_t newest = first - 1;
  if (last_drop >= first) {
    for (std::int64_t drop = first; drop < last_drop; ++drop) allowed[drop] = {plan(drop).size()};
    const std::size_t total = plan(last_drop).size();
    allowed[last_drop] = {last_done};
    if (last_done < total) {
      allowed[last_drop].push_back(last_done + 1);
    } else {
      allowed[last_drop + 1] = {0, 1};
    }
    newest = last_drop + 1;
  } else if (discarded) {
    allowed[first] = {0, 1};
    newest = first;
  }

  Ledger next;
  next.next = std::max(newest, ledger.next) + 1;
  for (const auto& [drop, rows] : drops) {
    if (!allowed.contains(drop)) {
      problems.push_back("drop " + std::to_string(drop) + " is there (" + rows.front().id +
                         ") but was never written or was removed");
    }
  }
  bool ahead = false;
  for (const auto& [drop, states] : allowed) {
    const auto it = drops.find(drop);
    const std::vector<KeptRow> rows = it == drops.end() ? std::vector<KeptRow>{} : it->second;
    std::optional<std::size_t> matched;
    for (std::size_t done : states) {
      if (same(rows, state_after(drop, done))) matched = done;
    }
    if (!matched) {
      std::string want;
      for (std::size_t done : states) want += " " + std::to_string(done);
      problems.push_back("drop " + std::to_string(drop) + " holds " + std::to_string(rows.size()) +
                         " rows, in no state it was in after" + want + " transactions");
    } else {
      if (!rows.empty()) next.leftovers[drop] = *matched;
      // Killed between a commit and its announcement.
      if (drop >= first && *matched > 0 && ((drop == last_drop && *matched > last_done) || drop > last_drop)) {
        ahead = true;
      }
    }
    next.next = std::max(next.next, drop + 1);
  }

  if (!problems.empty()) {
    // Start again from nothing, so that one bad state is reported once.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(folder / ("upload-queue.db" + std::string(suffix)));
    next.leftovers.clear();
  }
  write_ledger(folder, next);
  std::printf("%s\n", Json{{"problems", problems}, {"rows", found.rows.size()}, {"ahead", ahead}}.dump().c_str());
  return 0;
}

}  // namespace

// An error (a number that does not parse, a folder that cannot be read) ends the run with its message.
int main(int argc, char** argv) try {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 3) return write_drops(argv[2]);
  if (mode == "cost" && argc == 3) return measure_cost(argv[2]);
  if (mode == "check" && argc == 6) {
    return check(argv[2], std::string(argv[3]) == "1", std::stoll(argv[4]), std::stoull(argv[5]));
  }
  std::fprintf(stderr,
               "usage: %s write <folder>\n"
               "       %s check <folder> <discard printed: 0|1> <last drop printed> <its transactions printed>\n",
               argv[0], argv[0]);
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "queue_kill_driver: %s\n", error.what());
  return 1;
}
