// What the page is told when a user's file cannot be used. Every reader of a user's file (a granted
// upload, the check before a run, the DICOM reader, a watched file) answers with these, so a file that
// fails reads the same wherever it failed. Header-only: the DICOM reader has them without the grants.
#pragma once

namespace tarnwick::file_grants {

inline constexpr const char* unknown_grant_text = "Unknown file grant";
inline constexpr const char* not_found_text = "File not found";
inline constexpr const char* changed_text = "File changed since it was added";
inline constexpr const char* unreadable_text = "File could not be read";

}  // namespace tarnwick::file_grants
