#pragma once

#include "records.hpp"

#include <cstdio>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace demo {

struct ListingRequest {
  int page = 1;
  int limit = 20;
};

struct PatientQuery {
  ListingRequest listing;
  std::string search;
};

struct FileQuery {
  ListingRequest listing;
  std::string patient_id;
  std::string category;
};

// The bytes of one upload on their way to disk, in a hidden file of the files folder. The file is
// removed again unless the upload is committed.
class IncomingFile {
 public:
  IncomingFile(std::filesystem::path path, std::FILE* stream) : path_(std::move(path)), stream_(stream) {}
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  ~IncomingFile();

  bool write(const char* data, std::size_t size);
  // Keeps only the first `size` bytes (the "partial" fault: a service that stored part of a file).
  bool truncate(std::uint64_t size);
  std::uint64_t size() const { return size_; }

 private:
  friend class Repository;
  std::filesystem::path path_;
  std::FILE* stream_ = nullptr;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

enum class CommitError { unknown_patient, storage_failed };

// Everything the service knows, kept in `folder`: "service.json" with the records, "files/" with the
// uploaded bytes and "thumbnails/" with the small versions of images. Safe to use from many threads.
class Repository {
 public:
  explicit Repository(std::filesystem::path folder);

  // Loads what an earlier run saved, or creates the demo data when there is nothing (or `reset` asks to
  // start afresh). Returns the failure text when the folder cannot be used.
  std::expected<void, std::string> open(bool reset);
  bool created_fresh() const { return created_fresh_; }

  std::optional<User> user_with_email(std::string_view email) const;

  // A new session for the user; the answer holds the token, which is never stored.
  std::pair<Session, std::string> start_session(const std::string& user_id);

  struct SignedIn {
    Session session;
    User user;
  };
  std::optional<SignedIn> session_for_token(std::string_view token) const;

  nlohmann::json organization_of(const User& user) const;
  nlohmann::json patients(const PatientQuery& query) const;
  // The patient search then matches names only, not external IDs: the contract promises neither.
  void set_search_names_only(bool names_only) { search_names_only_ = names_only; }
  nlohmann::json files(const FileQuery& query) const;

  std::expected<IncomingFile, std::string> begin_upload();
  std::expected<nlohmann::json, CommitError> commit_upload(IncomingFile incoming, std::string_view file_name,
                                                           std::string_view declared_type, std::string_view patient_id);

  struct Download {
    std::filesystem::path path;
    std::string media_type;
    std::string name;
    std::uint64_t size = 0;
  };
  // The stored bytes of a file, or its small version when `thumbnail` is set and one exists.
  std::optional<Download> download(std::string_view file_id, bool thumbnail) const;

  // By default the records are written after every change, before the change is answered. Deferred, a
  // change only marks them unsaved and flush() writes them: a benchmark's thousands of uploads would
  // otherwise each rewrite records that grow with every file, and measure that instead of the client.
  void defer_saving() { deferred_ = true; }
  // Writes the records if a deferred change is unsaved; false when they could not be written.
  bool flush();

 private:
  void seed(Millis now);
  void store_contents(StoredFile& file, const std::filesystem::path& source);
  void save() const;  // callers hold the lock
  void changed();     // callers hold the lock; saves now unless saving is deferred
  const Patient* find_patient(std::string_view id) const;

  std::filesystem::path folder_;
  bool search_names_only_ = false;  // set before the server starts
  std::filesystem::path files_folder_;
  std::filesystem::path thumbnails_folder_;
  mutable std::shared_mutex lock_;
  State state_;
  bool created_fresh_ = false;
  bool deferred_ = false;
  bool unsaved_ = false;
};

}  // namespace demo
