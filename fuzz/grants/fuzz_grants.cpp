// The grants file of earlier versions (file-grants.json), as a crash or an older version may have left it:
// reading it, the checks a grant read from it must pass before its file is served, and its import into the
// upload queue's database with the queue file beside it. The input is the grants file's content; after a
// NUL byte, the queue file's (upload-queue.json). Without one the queue file names every grant of the
// input, so that the import has rows to bring over.
#include <fstream>

#include <nlohmann/json.hpp>

#include "file_grants/grants.hpp"
#include "fuzz_support.hpp"
#include "upload_queue/queue_database.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

void write(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A queue file with one pending row per grant id the grants file names, each with the size it claims.
std::string queue_naming_every_grant(const Json& grants) {
  Json rows = Json::array();
  if (grants.is_object() && grants.contains("grants") && grants["grants"].is_object()) {
    for (const auto& [id, value] : grants["grants"].items()) {
      Json row = {{"id", "row-" + id}, {"owner", "ann@clinic.test"}, {"patientId", "p1"}, {"patientName", "Ann"},
                  {"grant", id},       {"name", "scan.pdf"},         {"type", ""},        {"status", "pending"}};
      if (value.is_object() && value.contains("size")) row["size"] = value["size"];
      rows.push_back(std::move(row));
    }
  }
  return Json{{"queue", {{"version", 1}, {"rows", std::move(rows)}}}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto [grants_text, queue_part] = fuzz::split_at_nul(fuzz::text_of(data, size));
  const bool queue_given = grants_text.size() < size;
  fuzz::scratch().clear();
  const fs::path folder = fuzz::scratch().path();
  const fs::path grants_file = folder / "file-grants.json";
  const fs::path queue_file = folder / "upload-queue.json";
  write(grants_file, grants_text);
  const Json parsed = Json::parse(grants_text, nullptr, false);
  write(queue_file, queue_given ? std::string(queue_part) : queue_naming_every_grant(parsed));
  // A real file the grants may name, so that the checks of an opened file run too.
  const fs::path granted = folder / "scan.pdf";
  std::ofstream(granted) << "%PDF-1.7";

  const auto read = file_grants::read_grant_file(grants_file);
  if (read) {
    // Only what the file names, and only absolute paths.
    FUZZ_CHECK(parsed.is_object() && parsed.contains("grants") && parsed["grants"].is_object());
    file_grants::GrantTable table;
    for (const auto& [id, grant] : *read) {
      FUZZ_CHECK(parsed["grants"].contains(id));
      FUZZ_CHECK(grant.path.starts_with("/"));
      table.restore(id, grant);
      // Only files in the scratch folder are opened: the paths are the fuzzer's and could name a device.
      if (!grant.path.starts_with(folder.string() + "/")) continue;
      if (auto opened = table.open(id)) {
        FUZZ_CHECK(!file_grants::check_stamp(opened->fd(), grant.stamp));
        FUZZ_CHECK(opened->size() == grant.stamp.size);
      }
    }
  }

  auto db = upload_queue::QueueDatabase::open(folder / "state" / "upload-queue.db");
  FUZZ_CHECK(db.has_value());
  FUZZ_CHECK(!(*db)->set_aside());
  FUZZ_CHECK((*db)->import_json_files(queue_file, grants_file).has_value());
  // Both files are set aside, readable or not, so that they are never imported again.
  FUZZ_CHECK(!fs::exists(queue_file) && fs::exists(queue_file.string() + ".imported"));
  FUZZ_CHECK(!fs::exists(grants_file) && fs::exists(grants_file.string() + ".imported"));
  // Every row brought over holds a grant the file really had, whole, for a file of the size it says, in a
  // status the queue keeps.
  const auto kept = (*db)->all_rows();
  FUZZ_CHECK(kept.has_value());
  const auto& rows = *kept;
  if (!read) FUZZ_CHECK(rows.empty());
  for (const auto& row : rows) {
    FUZZ_CHECK(!row.id.empty() && !row.owner.empty() && !row.patient_id.empty());
    FUZZ_CHECK(upload_queue::is_kept_status(row.status));
    const auto it = read->find(row.grant);
    FUZZ_CHECK(it != read->end());
    FUZZ_CHECK(row.file.path == it->second.path);
    FUZZ_CHECK(row.size == it->second.stamp.size && row.file.stamp.size == it->second.stamp.size);
    FUZZ_CHECK(row.file.stamp.modified_ns == it->second.stamp.modified_ns);
    FUZZ_CHECK(row.file.stamp.device == it->second.stamp.device && row.file.stamp.inode == it->second.stamp.inode);
  }
  return 0;
}
