#include "repository.hpp"

#include "credentials.hpp"
#include "demo_data.hpp"
#include "media_types.hpp"
#include "pixbuf_handles.hpp"
#include "thumbnails.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace demo {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Seven days, 604,800,000 milliseconds, counted from sign-in; looking a session up does not extend
// it.
constexpr Millis session_lifetime = 7LL * 24 * 60 * 60 * 1000;
constexpr const char* records_file = "service.json";
// begin_upload names its files with this prefix and open deletes leftovers by it, so both must use
// the same one.
constexpr const char* incoming_prefix = ".incoming-";

// Changes A to Z only and ignores the locale. Bytes of multi-byte UTF-8 characters lie outside
// that range and pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Letter case is ignored the Unicode way, so "lucía" finds "LUCÍA" whichever way the accent was typed.
std::string fold(std::string_view text) {
  const GMemory<gchar> normal(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC));
  // Normalizing returns null for text that is not valid UTF-8. Such text is still searchable, with
  // only ASCII letter case ignored.
  if (!normal) return ascii_lower(text);
  const GMemory<gchar> folded(g_utf8_casefold(normal.get(), -1));
  return folded ? std::string(folded.get()) : ascii_lower(text);
}

// `durable` waits for the disk: worth it for the records, not for demo files that a crash would only
// have to make again.
bool write_file(const fs::path& path, std::string_view bytes, bool durable = true) {
  // O_TRUNC empties an existing file at once, so a failure later on has already lost the old
  // contents; save therefore writes to a temporary name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered. If 4096 of 10000 are taken, the next round starts
    // at offset 4096 with 5904 left.
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = !durable || ::fsync(fd) == 0;
  // close is evaluated first, so the descriptor is released even when syncing failed.
  return ::close(fd) == 0 && synced;
}

json listing(json data, const ListingRequest& request, std::size_t total) {
  const auto limit = static_cast<std::size_t>(request.limit);
  return {{"data", std::move(data)},
          {"pagination",
           {{"page", request.page},
            {"limit", request.limit},
            {"total", total},
            {"totalPages", (total + limit - 1) / limit}}}};
}

// The slice of `items` a page asks for, or an empty range beyond the end.
template <typename T>
std::pair<std::size_t, std::size_t> page_bounds(const std::vector<T>& items, const ListingRequest& request) {
  // Pages count from 1, and the product is taken in 64 bits so a huge page number cannot overflow
  // int. With 45 items and a limit of 20, page 3 starts at 40 and ends at 45, while page 4 would
  // start at 60 and gets the empty range 45 to 45.
  const auto start = static_cast<std::uint64_t>(request.page - 1) * static_cast<std::uint64_t>(request.limit);
  if (start >= items.size()) return {items.size(), items.size()};
  return {static_cast<std::size_t>(start),
          std::min(items.size(), static_cast<std::size_t>(start) + static_cast<std::size_t>(request.limit))};
}

}  // namespace

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : path_(std::move(other.path_)),
      stream_(std::exchange(other.stream_, nullptr)),
      size_(other.size_),
      committed_(std::exchange(other.committed_, true)) {}

// The error_code form of remove keeps a failed deletion from throwing out of the destructor.
IncomingFile::~IncomingFile() {
  if (stream_) std::fclose(stream_);
  if (!committed_) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
}

// Counts only pieces that were accepted whole. stdio buffers the data, so a full disk may show up
// only when commit_upload flushes. Also returns false once the stream has been given away.
bool IncomingFile::write(const char* data, std::size_t size) {
  if (!stream_ || std::fwrite(data, 1, size, stream_) != size) return false;
  size_ += size;
  return true;
}

bool IncomingFile::truncate(std::uint64_t size) {
  if (!stream_ || size > size_ || std::fflush(stream_) != 0) return false;
  if (::ftruncate(::fileno(stream_), static_cast<off_t>(size)) != 0) return false;
  if (std::fseek(stream_, 0, SEEK_END) != 0) return false;
  size_ = size;
  return true;
}

// Touches no disk; open does that. The two subfolders are built from folder_, which works because
// folder_ is declared, and so initialised, before them.
Repository::Repository(fs::path folder)
    : folder_(std::move(folder)), files_folder_(folder_ / "files"), thumbnails_folder_(folder_ / "thumbnails") {}

std::expected<void, std::string> Repository::open(bool reset) {
  std::unique_lock guard(lock_);
  std::error_code error;
  const auto records = folder_ / records_file;
  if (reset) {
    // Only what this service put there goes; anything else in the folder is left alone.
    fs::remove(records, error);
    fs::remove_all(files_folder_, error);
    fs::remove_all(thumbnails_folder_, error);
  }
  for (const auto& dir : {folder_, files_folder_, thumbnails_folder_}) {
    fs::create_directories(dir, error);
    if (error) return std::unexpected("cannot create " + dir.string() + ": " + error.message());
    // Owner-only, like the 0600 mode of the files written inside.
    fs::permissions(dir, fs::perms::owner_all, error);
  }
  // Uploads cut short by an earlier stop leave their half-written files behind.
  for (const auto& entry : fs::directory_iterator(files_folder_, error)) {
    if (entry.path().filename().string().starts_with(incoming_prefix)) fs::remove(entry.path(), error);
  }

  const auto now = now_millis();
  // The records file alone decides whether this is a first run, whatever else the folder holds.
  if (!fs::exists(records)) {
    try {
      seed(now);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("cannot create the demo data: ") + e.what());
    }
    created_fresh_ = true;
    // Written after the demo files: if seeding fails there is still no records file, so the next
    // start seeds again.
    if (!write_file(records, to_saved(state_).dump())) return std::unexpected("cannot write " + records.string());
    return {};
  }

  std::ifstream in(records, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    // state_ is replaced only once parsing and conversion have both succeeded.
    state_ = from_saved(json::parse(text.str()));
  } catch (const json::exception& e) {
    return std::unexpected(records.string() + " is damaged (" + e.what() + "); start with --reset to begin afresh");
  }
  // Expired sessions are dropped from memory here and leave the file with the next save.
  std::erase_if(state_.sessions, [now](const Session& s) { return s.expires_at <= now; });
  return {};
}

// Runs under the lock held by open. contents[i] must belong to files[i], as the two lists are
// matched by index alone. Throws when a demo file cannot be written.
void Repository::seed(Millis now) {
  auto demo = build_demo_data(now);
  state_ = std::move(demo.state);
  for (std::size_t i = 0; i < state_.files.size(); ++i) {
    auto& file = state_.files[i];
    const auto path = files_folder_ / file.id;
    if (!write_file(path, demo.contents[i].second, false)) throw std::runtime_error("cannot write " + path.string());
    store_contents(file, path);
  }
}

// Needs media_type and id already set. A thumbnail is optional: when none can be made or written,
// thumbnail_media_type stays empty and the file is kept without one. Takes no lock, so `file` must
// not yet be visible to other threads unless the caller holds it.
void Repository::store_contents(StoredFile& file, const fs::path& source) {
  if (!file.media_type.starts_with("image/")) return;
  auto small = make_thumbnail(source);
  if (small && write_file(thumbnails_folder_ / file.id, small->bytes)) file.thumbnail_media_type = small->media_type;
}

// Rewrites the complete state each time. write_file syncs the temporary file before the rename, so
// the final name never points at data still on its way to disk. Throws on failure, leaving the
// caller to undo its change in memory.
void Repository::save() const {
  const auto records = folder_ / records_file;
  const auto temporary = folder_ / (std::string(records_file) + ".tmp");
  // Written beside and renamed over, so a crash leaves either the old or the new records, never half.
  if (!write_file(temporary, to_saved(state_).dump()) || std::rename(temporary.c_str(), records.c_str()) != 0) {
    throw std::runtime_error("cannot save " + records.string());
  }
}

void Repository::changed() {
  if (deferred_) {
    unsaved_ = true;
  } else {
    save();
  }
}

bool Repository::flush() {
  std::unique_lock guard(lock_);
  if (!unsaved_) return true;
  try {
    save();
  } catch (const std::exception&) {
    return false;
  }
  unsaved_ = false;
  return true;
}

// Takes no lock itself because callers already hold it and shared_mutex must not be locked twice
// by one thread. The pointer leads into state_.patients, so it must not outlive that lock.
const Patient* Repository::find_patient(std::string_view id) const {
  const auto it = std::ranges::find(state_.patients, id, &Patient::id);
  return it == state_.patients.end() ? nullptr : &*it;
}

// Returns a copy, which stays valid after the lock is released.
std::optional<User> Repository::user_with_email(std::string_view email) const {
  std::shared_lock guard(lock_);
  const auto wanted = ascii_lower(email);
  for (const auto& user : state_.users) {
    if (ascii_lower(user.email) == wanted) return user;
  }
  return std::nullopt;
}

std::pair<Session, std::string> Repository::start_session(const std::string& user_id) {
  auto token = credentials::new_token();
  const auto now = now_millis();
  Session session{credentials::new_id("session"), credentials::token_digest(token), user_id, now,
                  now + session_lifetime};
  std::unique_lock guard(lock_);
  std::erase_if(state_.sessions, [now](const Session& s) { return s.expires_at <= now; });
  state_.sessions.push_back(session);
  changed();
  return {std::move(session), std::move(token)};
}

// The token is digested the same way as in start_session and the digests are compared. A session
// counts as expired from the very millisecond of expires_at, and one whose user is gone is treated
// as not signed in.
std::optional<Repository::SignedIn> Repository::session_for_token(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const auto digest = credentials::token_digest(token);
  const auto now = now_millis();
  std::shared_lock guard(lock_);
  const auto session = std::ranges::find(state_.sessions, digest, &Session::token_digest);
  if (session == state_.sessions.end() || session->expires_at <= now) return std::nullopt;
  const auto user = std::ranges::find(state_.users, session->user_id, &User::id);
  if (user == state_.users.end()) return std::nullopt;
  return SignedIn{*session, *user};
}

json Repository::organization_of(const User& user) const {
  std::shared_lock guard(lock_);
  std::vector<User> members;
  std::ranges::copy_if(state_.users, std::back_inserter(members),
                       [&](const User& u) { return u.organization_id == user.organization_id; });
  return public_organization(state_.organization, members);
}

json Repository::patients(const PatientQuery& query) const {
  const auto term = fold(query.search);
  std::shared_lock guard(lock_);
  std::vector<const Patient*> matches;
  for (const auto& p : state_.patients) {
    if (term.empty() || fold(p.first_name).find(term) != std::string::npos ||
        fold(p.last_name).find(term) != std::string::npos || fold(p.full_name()).find(term) != std::string::npos ||
        (!search_names_only_ && p.external_id && fold(*p.external_id).find(term) != std::string::npos)) {
      matches.push_back(&p);
    }
  }
  std::ranges::sort(matches, [](const Patient* a, const Patient* b) {
    return std::tuple(fold(a->last_name), fold(a->first_name), a->id) <
           std::tuple(fold(b->last_name), fold(b->first_name), b->id);
  });
  const auto [begin, end] = page_bounds(matches, query.listing);
  json data = json::array();
  for (auto i = begin; i < end; ++i) data.push_back(public_patient(*matches[i], state_.organization));
  return listing(std::move(data), query.listing, matches.size());
}

// Both filters must match; an empty one lets any file through.
json Repository::files(const FileQuery& query) const {
  std::shared_lock guard(lock_);
  std::vector<const StoredFile*> matches;
  for (const auto& f : state_.files) {
    if ((query.patient_id.empty() || f.patient_id == query.patient_id) &&
        (query.category.empty() || f.category == query.category)) {
      matches.push_back(&f);
    }
  }
  // Comparing with > puts the newest first, and the id settles files created in the same
  // millisecond.
  std::ranges::sort(matches, [](const StoredFile* a, const StoredFile* b) {
    return std::tie(a->created_at, a->id) > std::tie(b->created_at, b->id);
  });
  const auto [begin, end] = page_bounds(matches, query.listing);
  json data = json::array();
  // A file whose patient is not found is still listed, just without patientName.
  for (auto i = begin; i < end; ++i) data.push_back(public_file(*matches[i], find_patient(matches[i]->patient_id)));
  return listing(std::move(data), query.listing, matches.size());
}

// The hidden file lives in the files folder so that commit_upload can rename it into place without
// copying. O_EXCL refuses a path that already exists instead of overwriting it.
std::expected<IncomingFile, std::string> Repository::begin_upload() {
  auto path = files_folder_ / (incoming_prefix + credentials::new_id("upload"));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string());
  std::FILE* stream = ::fdopen(fd, "wb");
  // No IncomingFile exists yet to clean up, so the descriptor and the empty file are dealt with
  // here.
  if (!stream) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected("cannot open " + path.string());
  }
  return IncomingFile(std::move(path), stream);
}

std::expected<json, CommitError> Repository::commit_upload(IncomingFile incoming, std::string_view file_name,
                                                           std::string_view declared_type,
                                                           std::string_view patient_id) {
  {
    std::shared_lock guard(lock_);
    if (!find_patient(patient_id)) return std::unexpected(CommitError::unknown_patient);
  }
  const bool flushed = std::fflush(incoming.stream_) == 0 && ::fsync(::fileno(incoming.stream_)) == 0;
  const bool closed = std::fclose(std::exchange(incoming.stream_, nullptr)) == 0;
  if (!flushed || !closed) return std::unexpected(CommitError::storage_failed);

  StoredFile file;
  file.id = credentials::new_id("file");
  file.name = clean_file_name(file_name);
  file.media_type = choose_media_type(declared_type, file.name);
  file.category = file_category(file.media_type, file.name);
  file.patient_id = std::string(patient_id);
  file.size = incoming.size();
  const auto path = files_folder_ / file.id;
  if (std::rename(incoming.path_.c_str(), path.c_str()) != 0) return std::unexpected(CommitError::storage_failed);
  incoming.committed_ = true;
  // Made outside the lock: decoding a large photo takes a while and listings need not wait for it.
  store_contents(file, path);

  std::unique_lock guard(lock_);
  file.organization_id = state_.organization.id;
  file.created_at = now_millis();
  state_.files.push_back(file);
  try {
    changed();
  } catch (const std::exception&) {
    state_.files.pop_back();
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::remove(thumbnails_folder_ / file.id, ignored);
    return std::unexpected(CommitError::storage_failed);
  }
  return public_file(file, find_patient(file.patient_id));
}

// Hands back a path rather than the bytes. Asking for a thumbnail that does not exist gives the
// full file, and the name stays that of the upload in either case.
std::optional<Repository::Download> Repository::download(std::string_view file_id, bool thumbnail) const {
  std::shared_lock guard(lock_);
  const auto file = std::ranges::find(state_.files, file_id, &StoredFile::id);
  if (file == state_.files.end()) return std::nullopt;
  Download answer{files_folder_ / file->id, file->media_type, file->name, 0};
  if (thumbnail && file->thumbnail_media_type) {
    answer.path = thumbnails_folder_ / file->id;
    answer.media_type = *file->thumbnail_media_type;
  }
  std::error_code error;
  // Measured on disk because the recorded size describes the upload, not its thumbnail. A missing
  // file makes the answer empty.
  answer.size = fs::file_size(answer.path, error);
  if (error) return std::nullopt;
  return answer;
}

}  // namespace demo
