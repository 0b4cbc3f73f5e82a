// The DICOM instances this app has sent, per patient, in the queue's database (table sent_instances): a file's
// identity in a media export is its SOP Instance UID, not its name, since exports name every series' slices
// IMG00001, IMG00002... and slices of one scanner have one size. The checks for files a patient already has,
// and the lookup of a lost answer, ask here which service record is which instance.
//
// Not thread-safe: used on the upload queue's worker thread, on the database it owns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "upload_queue/queue_database.hpp"

namespace tarnwick::upload_queue {

struct SentInstance {
  std::string uid;        // SOP Instance UID
  std::string record_id;  // the service's record of the file; empty while its answer is not known
  std::string name;
  std::uint64_t size = 0;
  std::int64_t sent_at = 0;  // ms since the epoch
};

class SentInstances {
 public:
  // Makes the table in `db` when it is not there. A failure is SQLite's text; `db` outlives this.
  static std::expected<std::unique_ptr<SentInstances>, std::string> open(sqlite3* db);

  // The patient's instances whose UID is one of `uids` or whose record is one of `record_ids`.
  std::expected<std::vector<SentInstance>, std::string> find(const std::string& patient_id,
                                                             const std::vector<std::string>& uids,
                                                             const std::vector<std::string>& record_ids);
  // One transaction; an instance sent again replaces what was kept of it (its newer record and time).
  std::expected<void, std::string> remember(const std::string& patient_id, const std::vector<SentInstance>& sent);

 private:
  explicit SentInstances(sqlite3* db) : db_(db) {}
  std::string failure(const char* what) const;

  sqlite3* db_;
  StatementPtr by_uid_, by_record_, insert_;
};

}  // namespace tarnwick::upload_queue
