#pragma once

#include <string>
#include <string_view>

namespace demo {

// Largest upload the service accepts, as the clinic software has always enforced it: 25 MiB.
inline constexpr std::uint64_t max_upload_bytes = 25ull * 1024 * 1024;

// The media type of a stored file: the one the client declared when it is a well-formed type naming
// something more precise than "application/octet-stream", otherwise the one its file name suggests.
std::string choose_media_type(std::string_view declared, std::string_view file_name);

// The coarse kind of a file shown beside it in listings ("image", "pdf", "document", "stl", "dicom",
// "archive" or "other").
std::string file_category(std::string_view media_type, std::string_view file_name);

// A file name fit for storing and for a Content-Disposition header: no folders, no control characters,
// at most 255 bytes, never empty.
std::string clean_file_name(std::string_view raw);

}  // namespace demo
