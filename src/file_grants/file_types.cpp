#include "file_grants/file_types.hpp"

#include <algorithm>

#include "dicom/dicom.hpp"
#include "file_grants/file_types_table.hpp"
#include "lib/text.hpp"

namespace tarnwick::file_grants {

namespace {

struct Table {
  bridge::Json media_types;  // extension (no dot, lower case) -> type
  std::string sniffed_type;
  std::vector<std::string> any_starting, files_starting, files_ending, file_names;
};

std::vector<std::string> strings(const bridge::Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.get<std::string>());
  return out;
}

// Parsed at first use: the text is part of the program, so a fault in it is the build's, and shows in
// the first test that types a file.
const Table& table() {
  static const Table parsed = [] {
    const bridge::Json json = bridge::Json::parse(file_types_json);
    const bridge::Json& skips = json.at("walkSkips");
    return Table{json.at("mediaTypes"),
                 json.at("sniffedType").get<std::string>(),
                 strings(skips.at("namesStartingWith")),
                 strings(skips.at("fileNamesStartingWith")),
                 strings(skips.at("fileNamesEndingWith")),
                 strings(skips.at("fileNames"))};
  }();
  return parsed;
}

}  // namespace

std::string type_by_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string extension = text::ascii_lowercase(name.substr(dot + 1));
  const auto found = table().media_types.find(extension);
  return found == table().media_types.end() ? std::string() : found->get<std::string>();
}

bool walk_leaves_out(std::string_view name, bool folder) {
  const Table& t = table();
  const auto starts = [&](const std::vector<std::string>& prefixes) {
    return std::ranges::any_of(prefixes, [&](const std::string& p) { return name.starts_with(p); });
  };
  if (starts(t.any_starting)) return true;
  if (folder) return false;
  if (starts(t.files_starting)) return true;
  const std::string lower = text::ascii_lowercase(name);
  return std::ranges::any_of(t.files_ending, [&](const std::string& e) { return lower.ends_with(e); }) ||
         std::ranges::find(t.file_names, lower) != t.file_names.end();
}

FileType file_type(const std::string& path, const std::string& name) {
  if (std::string by_name = type_by_name(name); !by_name.empty()) return {std::move(by_name), false};
  // Scanners and media exports name DICOM files as they like (IMG00001, EXPORT.001, a UID): only the
  // content tells. A file that cannot be read stays untyped, and the page says it was left out.
  const auto kind = dicom::sniff_file(path);
  if (!kind || *kind == dicom::Kind::not_dicom) return {};
  return {table().sniffed_type, *kind == dicom::Kind::index};
}

void type_file(WalkedFile& file) {
  FileType kind = file_type(file.path, file.name);
  file.type = std::move(kind.type);
  file.index = kind.index;
}

void type_files(std::vector<WalkedFile>& files, std::atomic<std::uint64_t>* steps) {
  for (WalkedFile& file : files) {
    type_file(file);
    if (steps) steps->fetch_add(1, std::memory_order_relaxed);
  }
}

bridge::Json host_file_json(const WalkedFile& file, const std::string& grant) {
  bridge::Json json = {{"name", file.name},
                       {"type", file.type},
                       {"size", file.stamp.size},
                       {"lastModified", file.stamp.modified_ns / 1000000},
                       {"relativePath", file.relative_path},
                       {"grant", grant}};
  if (file.index) json["index"] = true;
  return json;
}

}  // namespace tarnwick::file_grants
