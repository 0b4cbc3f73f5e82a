// The ledger's part of the watching: which of the files a walk found are new (neither in the ledger nor
// offered since the session began), what a folder added with "only new files" records as already there, and
// the offer of complete files to the page, each granted and typed as a drop's, with its ledger key; and the
// files the page left out, which go into the ledger as ignored.
#include <glib.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_grants/file_types.hpp"
#include "upload_queue/upload_queue.hpp"
#include "watch_folders/watcher.hpp"

namespace tarnwick::watch_folders {

using bridge::Json;
using file_grants::FileStamp;

namespace {

// Files offered in one event at most: a first walk of a full folder hands them over in a few events.
constexpr std::size_t files_per_event = 500;

}  // namespace

void WatchFolders::Watcher::take_walked(Folder& folder, const std::vector<file_grants::WalkedFile>& walked,
                                        const std::string& relative, std::unordered_set<std::string>* seen) {
  // Files the ledger holds are never followed: a walk of a folder of old files costs a look-up each, and a
  // polled folder's looks after the first cost none, its ledgered files being remembered.
  const bool network = folder.kind == FolderKind::network;
  std::vector<const file_grants::WalkedFile*> fresh;
  std::vector<FileStamp> stamps;
  for (const auto& file : walked) {
    if (seen) seen->insert(file.path);
    // A network folder's followed files are looked at by the polls themselves; a local one's by the tick.
    if (!network && settling_.follows(file.path)) continue;
    const std::string key = upload_queue::ledger_key(file.stamp);
    if (offered_.contains(key) || folder.settled.contains(key)) continue;
    fresh.push_back(&file);
    stamps.push_back(file.stamp);
  }
  const std::vector<bool> ledgered = queue_->in_ledger(stamps);
  std::vector<upload_queue::LedgerRow> baseline;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (ledgered[i] || folder.baseline) {
      if (polled(folder)) folder.settled.insert(upload_queue::ledger_key(fresh[i]->stamp));
      if (!ledgered[i]) {
        baseline.push_back({fresh[i]->stamp, fresh[i]->path, folder.saved.owner, upload_queue::ledger_baseline,
                            folder.saved.added_at});
      }
      continue;
    }
    follow(folder, fresh[i]->path, below(relative, fresh[i]->relative_path), fresh[i]->stamp);
  }
  // One not written now is held and written later, and counts as in the ledger meanwhile.
  if (!baseline.empty()) {
    if (auto kept = queue_->add_to_ledger(std::move(baseline)); !kept) {
      g_log("tarnwick-watch", G_LOG_LEVEL_WARNING, "%s", kept.error().c_str());
    }
  }
}

void WatchFolders::Watcher::ignore(const std::vector<std::string>& keys) {
  if (!owner_) return;
  std::vector<upload_queue::LedgerRow> rows;
  std::vector<std::string> grants;
  for (const auto& key : keys) {
    const auto it = offered_.find(key);
    if (it == offered_.end() || it->second.grant.empty()) continue;
    rows.push_back({it->second.stamp, it->second.path, *owner_, upload_queue::ledger_ignored, now_ms()});
    // The page will not send it: its grant is of no more use.
    grants.push_back(std::exchange(it->second.grant, {}));
  }
  if (rows.empty()) return;
  queue_->add_to_ledger(std::move(rows));
  grants_->release(grants);
}

void WatchFolders::Watcher::offer(std::vector<Complete> complete) {
  // One file reached by two paths (a link kept inside the folder) is offered once.
  std::vector<Complete> fresh;
  std::vector<FileStamp> stamps;
  std::unordered_map<std::string, bool> keys;
  for (auto& file : complete) {
    const std::string key = upload_queue::ledger_key(file.stamp);
    if (offered_.contains(key) || !keys.emplace(key, true).second || !found_.contains(file.path)) continue;
    stamps.push_back(file.stamp);
    fresh.push_back(std::move(file));
  }
  const std::vector<bool> ledgered = queue_->in_ledger(stamps);
  Json files = Json::array();
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const auto found = found_.find(fresh[i].path);
    const Found where = found->second;
    found_.erase(found);
    if (ledgered[i]) continue;
    const Folder* folder = owned_folder(where.folder_id);
    if (!folder || !active(*folder)) continue;
    const FileStamp& stamp = fresh[i].stamp;
    const std::string key = upload_queue::ledger_key(stamp);
    const std::string grant = grants_->add(fresh[i].path, stamp);
    offered_[key] = {fresh[i].path, stamp, grant};
    // Typed only now, complete: a file still being written could not be told by its content.
    file_grants::WalkedFile file{fresh[i].path, where.name, where.relative_path, stamp, {}, false};
    file_grants::type_file(file);
    files.push_back({{"key", key},
                     {"folder", folder->saved.id},
                     {"folderName", folder->saved.name},
                     {"relativePath", where.relative_path},
                     {"file", file_grants::host_file_json(file, grant)}});
    if (files.size() == files_per_event) emit({{"files", std::exchange(files, Json::array())}});
  }
  if (!files.empty()) emit({{"files", std::move(files)}});
}

}  // namespace tarnwick::watch_folders
