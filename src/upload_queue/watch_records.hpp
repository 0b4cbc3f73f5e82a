// What the database keeps for watched folders, as the upload queue and the watch-folder module share it:
// the folders users watch, and the ledger of every watched file that was queued or ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_grants/folder_walk.hpp"

namespace tarnwick::upload_queue {

// A folder a user watches. `path` is absolute, as the user chose it; the page sees only the id and name.
struct WatchedFolder {
  std::string id;     // a random key
  std::string owner;  // lower-cased e-mail address
  std::string path;
  std::string name;  // the folder's own name
  std::int64_t added_at = 0;
};

// What became of a watched file: queued for upload, or ignored by the user. A file is known by its stamp
// (device, inode, size, modification time), so neither a rescan nor a rename brings it back, and a file
// changed after it was queued is a new file.
inline constexpr const char* ledger_queued = "queued";
inline constexpr const char* ledger_ignored = "ignored";
// Already there when the folder was added with "Only files added from now on": never offered.
inline constexpr const char* ledger_baseline = "baseline";

struct LedgerRow {
  file_grants::FileStamp stamp;
  std::string path;
  std::string owner;
  std::string outcome;  // ledger_queued or ledger_ignored
  std::int64_t at = 0;  // ms since the epoch
};

// What a user decided for a whole DICOM series (one Study and Series Instance UID) that waited for a patient:
// its files, those that come later included, go to that patient, or are ignored.
struct SeriesDecision {
  std::string owner;
  std::string study_uid;
  std::string series_uid;
  std::string patient;  // the chosen patient's record as the page gave it (JSON); empty: ignored
  std::int64_t at = 0;  // ms since the epoch
};

// A stamp as the page sees it, "<device>:<inode>:<size>:<modified_ns>", and back.
std::string ledger_key(const file_grants::FileStamp& stamp);
std::optional<file_grants::FileStamp> stamp_of_ledger_key(std::string_view key);

}  // namespace tarnwick::upload_queue
