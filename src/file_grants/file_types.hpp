// What kind of file a granted file is, by the one table of file types the host and the page share
// (ui/upload/fileTypes.json, built into this module): its type by extension, DICOM by content when the
// table leaves a file untyped, and the names a walk of a folder leaves out. The page decides acceptance
// with the same table.
#pragma once

#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "file_grants/folder_walk.hpp"

namespace tarnwick::file_grants {

// The type the table gives the name's extension (the text after its last dot, any letter case); empty
// when the name has none or the table does not know it.
std::string type_by_name(std::string_view name);

// Whether a walk of a folder leaves out an entry of this name, with all it holds when it is a folder:
// hidden names, and files being written under a temporary name ("scan.part", "~lock.dcm") that become the
// real file by a rename. Folders are left out only for a hidden name. Only entries found inside a folder
// are judged; a file the user named themselves is theirs to send.
bool walk_leaves_out(std::string_view name, bool folder);

struct FileType {
  std::string type;    // empty when neither the name nor the content tells
  bool index = false;  // a DICOM media export's index (DICOMDIR), whatever its name: never uploaded
};

// The file's type by its name, or, when its name leaves it untyped, "application/dicom" when its content
// is DICOM (a few KiB are read). Reads the file: call it on a worker thread, never the window's.
FileType file_type(const std::string& path, const std::string& name);

// Types a file found by a walk (or a watched folder) in place: its `type` and `index` by file_type.
void type_file(WalkedFile& file);
// Types every file of a walk in place; `steps`, when given, counts each file read, as the walk does.
void type_files(std::vector<WalkedFile>& files, std::atomic<std::uint64_t>* steps = nullptr);

// The page's view of a granted file, the one shape drops, picks and watched folders hand over:
// {name, type, size, lastModified, relativePath, grant} and "index": true for an export's index.
bridge::Json host_file_json(const WalkedFile& file, const std::string& grant);

}  // namespace tarnwick::file_grants
