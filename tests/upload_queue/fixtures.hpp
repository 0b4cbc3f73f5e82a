// What the upload queue's tests share: a temporary state folder, real files granted the way a drop grants
// them, and kept rows that hold those grants.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "support/temp_folder.hpp"
#include "upload_queue/queue_database.hpp"

namespace tarnwick::upload_queue::testing {

namespace fs = std::filesystem;

using tarnwick::testing::TempFolder;

inline void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A real file, stamped as a drop stamps it.
inline file_grants::Grant chosen_file(const fs::path& file, const std::string& content) {
  write_text(file, content);
  auto walked = file_grants::walk_dropped({file.string()});
  if (walked.files.size() != 1) throw std::runtime_error("the walk did not find " + file.string());
  return {walked.files[0].path, walked.files[0].stamp};
}

inline KeptRow kept_row(const std::string& id, const std::string& owner, const std::string& grant,
                        const file_grants::Grant& file, const std::string& status = pending) {
  KeptRow row;
  row.id = id;
  row.owner = owner;
  row.patient_id = "patient-" + owner;
  row.patient_name = "Ann Smith";
  row.name = fs::path(file.path).filename().string();
  row.size = file.stamp.size;
  row.type = "application/pdf";
  row.status = status;
  row.added_at = 1'700'000'000'000;
  row.grant = grant;
  row.file = file;
  return row;
}

}  // namespace tarnwick::upload_queue::testing
