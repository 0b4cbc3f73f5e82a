// The walk over a drop's folders, on trees with links in every direction (back up the tree, to
// themselves, to files twice, out of the dropped folder into a sibling). The input is a list of two-byte steps that
// build the tree; the first two bytes set the depth and file limits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "file_grants/folder_walk.hpp"
#include "fuzz_support.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz::scratch().clear();
  const fs::path root = fuzz::scratch().path() / "drop";
  fs::create_directory(root);

  file_grants::WalkLimits limits;
  limits.max_depth = data[0] % 6;
  limits.max_files = data[1] % 24 + 1;

  std::vector<fs::path> folders{root}, nodes;
  for (std::size_t i = 2; i + 1 < size && nodes.size() < 96; i += 2) {
    const unsigned char kind = data[i] % 5, pick = data[i + 1];
    const fs::path& parent = folders[pick % folders.size()];
    const fs::path made = parent / ("n" + std::to_string(nodes.size()));
    std::error_code ec;
    switch (kind) {
      case 0:
        fs::create_directory(made, ec);
        folders.push_back(made);
        break;
      case 1:
        std::ofstream(made) << std::string(pick % 7, 'x');
        break;
      case 2:  // a link to something made before, possibly an ancestor
        if (nodes.empty()) continue;
        fs::create_symlink(nodes[pick % nodes.size()], made, ec);
        break;
      case 3:
        fs::create_symlink("..", made, ec);
        break;
      default:  // a link that leads nowhere
        fs::create_symlink(parent / "missing", made, ec);
        break;
    }
    nodes.push_back(made);
  }

  // What the user dropped: the top of the tree's entries, one of them twice.
  std::vector<std::string> dropped;
  for (const auto& entry : fs::directory_iterator(root)) dropped.push_back(entry.path().string());
  if (!dropped.empty()) dropped.push_back(dropped.front());

  const auto result = file_grants::walk_dropped(dropped, limits);
  if (result.too_many) FUZZ_CHECK(result.files.empty());
  FUZZ_CHECK(result.files.size() <= limits.max_files);

  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& f : result.files) {
    struct stat st{};
    FUZZ_CHECK(::stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    FUZZ_CHECK(f.stamp.inode == st.st_ino && f.stamp.device == st.st_dev);
    FUZZ_CHECK(f.stamp.size == static_cast<std::uint64_t>(st.st_size));
    FUZZ_CHECK(seen.insert({f.stamp.device, f.stamp.inode}).second);  // each file once
    FUZZ_CHECK(f.path.starts_with(root.string() + "/"));
    FUZZ_CHECK(fs::path(f.path).filename() == f.name);
    if (f.relative_path.empty()) continue;  // dropped itself
    // Inside a dropped folder: "<folder>/.../<name>", no deeper than the limit allows.
    FUZZ_CHECK(f.relative_path.ends_with("/" + f.name));
    const auto levels = std::count(f.relative_path.begin(), f.relative_path.end(), '/');
    FUZZ_CHECK(levels >= 1 && levels <= limits.max_depth + 1);
    const std::string top = f.relative_path.substr(0, f.relative_path.find('/'));
    bool from_dropped_folder = false;
    for (const auto& d : dropped) from_dropped_folder |= fs::path(d).filename() == top;
    FUZZ_CHECK(from_dropped_folder);
    // However the links run, a file below a dropped folder lies inside that folder once resolved.
    const auto folder = file_grants::resolved_path((root / top).string());
    const auto file = file_grants::resolved_path(f.path);
    FUZZ_CHECK(folder && file && (*folder == "/" || file->starts_with(*folder + "/")));
  }
  return 0;
}
