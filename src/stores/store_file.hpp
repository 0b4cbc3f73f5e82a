// A store's file on disk: where a name from the page may point, how the file is read, laid out and
// replaced. Internal to the store service.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"

namespace tarnwick::stores {

using Json = bridge::Json;

// Values deeper than this are refused: the JSON library copies and prints recursively, and a page could
// otherwise send a value deep enough to overflow a thread's stack.
inline constexpr std::size_t max_value_depth = 2048;

// Levels of arrays and objects in `value` (0 for a scalar), counted without recursion.
std::size_t nesting_depth(const Json& value);

// The file a store name from the page stands for: a relative path that stays inside the data folder.
// Absolute names, ".." components, empty names and names ending in a separator are refused with a text
// the page can show.
std::expected<std::filesystem::path, std::string> resolve_store_name(const std::filesystem::path& data_folder,
                                                                     const std::string& name);

// The members of the store file: an object, or why the file is not usable (missing, unreadable, not
// JSON, not an object, invalid UTF-8, nested too deep).
std::expected<Json, std::string> read_store_file(const std::filesystem::path& file);

// The file layout: pretty-printed with two spaces, members of every object in ascending byte order of
// their names, no newline at the end.
std::string format_store(const Json& entries);

// Replaces `file` with `content` so that a crash leaves either the old or the new file, never a part of
// one: a temporary file in the same folder, flushed to disk, then renamed over the old file. Folders up to
// and including `data_folder` are created owner-only; the file is owner-only.
std::expected<void, std::string> replace_file(const std::filesystem::path& data_folder,
                                              const std::filesystem::path& file, std::string_view content);

// Removes temporary files that a writer killed mid-write left beside `file`.
void remove_stale_temporaries(const std::filesystem::path& file);

// How long a file set aside as unusable is kept for a look before it goes.
inline constexpr std::chrono::days set_aside_kept{30};

// Sets an unusable `file` aside beside it as "<name>.unreadable" (replacing one set aside before), so that the
// next write does not replace what it held. Its modification time becomes now: the time it is kept counts
// from here, not from the last write of the file.
void set_aside(const std::filesystem::path& file);

// Removes the regular files named "*.unreadable" in `folder` and in the folders below it (links are not
// followed) whose modification time is more than `kept` before `now`. Answers how many went.
std::size_t remove_old_set_aside(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                                 std::chrono::seconds kept = set_aside_kept);

}  // namespace tarnwick::stores
