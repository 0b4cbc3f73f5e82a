// The watched folders and the ledger of the files found in them, kept in the queue's database so that a
// file's ledger row and its queue row can be written in one transaction.
#include <charconv>
#include <system_error>

#include "upload_queue/queue_database.hpp"
#include "upload_queue/statements.hpp"

namespace tarnwick::upload_queue {

using statements::Binder;
using statements::clear;
using statements::prepare_once;
using statements::text_column;

std::string ledger_key(const file_grants::FileStamp& stamp) {
  return std::to_string(stamp.device) + ":" + std::to_string(stamp.inode) + ":" + std::to_string(stamp.size) + ":" +
         std::to_string(stamp.modified_ns);
}

std::optional<file_grants::FileStamp> stamp_of_ledger_key(std::string_view key) {
  file_grants::FileStamp stamp;
  const char* at = key.data();
  const char* end = key.data() + key.size();
  auto number = [&](auto& out, bool last) {
    const auto [next, error] = std::from_chars(at, end, out);
    if (error != std::errc{} || next == at) return false;
    at = next;
    if (last) return at == end;
    if (at == end || *at != ':') return false;
    ++at;
    return true;
  };
  if (!number(stamp.device, false) || !number(stamp.inode, false) || !number(stamp.size, false) ||
      !number(stamp.modified_ns, true)) {
    return std::nullopt;
  }
  return stamp;
}

DbResult<std::vector<WatchedFolder>> QueueDatabase::watched_folders() {
  auto s = prepare_once(db_.get(), "SELECT id, owner, path, name, added_at FROM watched_folders ORDER BY added_at");
  if (!s) return std::unexpected(s.error());
  std::vector<WatchedFolder> folders;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    folders.push_back({text_column(s->get(), 0), text_column(s->get(), 1), text_column(s->get(), 2),
                       text_column(s->get(), 3), sqlite3_column_int64(s->get(), 4)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(failure_of(rc));
  return folders;
}

DbResult<void> QueueDatabase::add_watched_folder(const WatchedFolder& folder) {
  return transaction(Durability::full, [&]() -> DbResult<void> {
    auto s = statement(
        add_folder_, "INSERT OR REPLACE INTO watched_folders (id, owner, path, name, added_at) VALUES (?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    return run(*s, Binder(*s)
                       .text(1, folder.id)
                       .text(2, folder.owner)
                       .text(3, folder.path)
                       .text(4, folder.name)
                       .number(5, folder.added_at)
                       .code());
  });
}

DbResult<void> QueueDatabase::remove_watched_folder(const std::string& id) {
  return transaction(Durability::full, [&]() -> DbResult<void> {
    auto s = statement(remove_folder_, "DELETE FROM watched_folders WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    return run(*s, Binder(*s).text(1, id).code());
  });
}

DbResult<bool> QueueDatabase::in_ledger(const file_grants::FileStamp& stamp) {
  auto s = statement(ledger_find_,
                     "SELECT 1 FROM watch_ledger WHERE device = ? AND inode = ? AND size = ? AND modified_ns = ?");
  if (!s) return std::unexpected(s.error());
  const int bound = Binder(*s)
                        .unsigned_number(1, stamp.device)
                        .unsigned_number(2, stamp.inode)
                        .unsigned_number(3, stamp.size)
                        .number(4, stamp.modified_ns)
                        .code();
  const int rc = bound == SQLITE_OK ? sqlite3_step(*s) : bound;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    DbError error = failure_of(rc);
    clear(*s);
    return std::unexpected(std::move(error));
  }
  clear(*s);
  return rc == SQLITE_ROW;
}

DbResult<void> QueueDatabase::write_ledger_row(const LedgerRow& row) {
  auto s = statement(ledger_add_,
                     "INSERT OR REPLACE INTO watch_ledger (device, inode, size, modified_ns, path, owner, "
                     "outcome, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return std::unexpected(s.error());
  return run(*s, Binder(*s)
                     .unsigned_number(1, row.stamp.device)
                     .unsigned_number(2, row.stamp.inode)
                     .unsigned_number(3, row.stamp.size)
                     .number(4, row.stamp.modified_ns)
                     .text(5, row.path)
                     .text(6, row.owner)
                     .text(7, row.outcome)
                     .number(8, row.at)
                     .code());
}

DbResult<void> QueueDatabase::add_to_ledger(const std::vector<LedgerRow>& rows) {
  return transaction(Durability::full, [&]() -> DbResult<void> {
    for (const LedgerRow& row : rows) {
      if (row.outcome != ledger_queued && row.outcome != ledger_ignored && row.outcome != ledger_baseline) continue;
      if (auto written = write_ledger_row(row); !written) return written;
    }
    return {};
  });
}

}  // namespace tarnwick::upload_queue
