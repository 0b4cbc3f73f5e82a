// The grant table's file, as a crash or an older version may have left it: reading it at start, the
// checks a granted file must pass before it is served, and writing the table back. The input is the
// content of file-grants.json.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "file_grants/grants.hpp"
#include "fuzz_support.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  fuzz::scratch().clear();
  const fs::path folder = fuzz::scratch().path();
  const fs::path file = folder / "file-grants.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  // A real file the grants may name, so that the checks of an opened file run too.
  const fs::path granted = folder / "scan.pdf";
  std::ofstream(granted) << "%PDF-1.7";

  file_grants::GrantTable table(file);
  // The ids the file names, read independently of the table.
  std::vector<std::string> ids;
  const auto json = nlohmann::json::parse(input, nullptr, false);
  if (json.is_object() && json.contains("grants") && json["grants"].is_object()) {
    for (const auto& [id, value] : json["grants"].items()) ids.push_back(id);
  }
  std::vector<std::string> known;
  for (const auto& id : ids) {
    auto grant = table.find(id);
    if (!grant) continue;
    known.push_back(id);
    FUZZ_CHECK(grant->path.starts_with("/"));
    // Only files in the scratch folder are opened: the paths are the fuzzer's and could name a device.
    if (grant->path.starts_with(folder.string() + "/")) {
      auto opened = table.open(id);
      if (opened) {
        FUZZ_CHECK(!file_grants::check_stamp(opened->fd(), grant->stamp));
        FUZZ_CHECK(opened->size() == grant->stamp.size);
      }
    }
  }
  // A file it could not use is set aside, never left to be read again as grants.
  if (known.empty() && !fs::exists(file)) FUZZ_CHECK(fs::exists(file.string() + ".unreadable"));

  if (!known.empty()) {
    // Releasing one grant writes the table; a table read from that file knows exactly the others.
    table.release({known.front()});
    file_grants::GrantTable reread(file);
    FUZZ_CHECK(!reread.find(known.front()));
    for (std::size_t i = 1; i < known.size(); ++i) {
      auto before = table.find(known[i]);
      auto after = reread.find(known[i]);
      FUZZ_CHECK(before && after);
      FUZZ_CHECK(after->path == before->path);
      FUZZ_CHECK(after->stamp.size == before->stamp.size && after->stamp.inode == before->stamp.inode &&
                 after->stamp.device == before->stamp.device && after->stamp.modified_ns == before->stamp.modified_ns);
    }
  }
  return 0;
}
