/*
 * Turns an accept list into the two lists of a file dialog filter. Each comma-separated entry is
 * trimmed and then taken as an extension, as a media type, or dropped when it has the form of
 * neither. Both kinds are brought to one spelling first, so entries differing only in case are
 * listed once.
 */
#include "file_grants/chooser_filter.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwick::file_grants {

namespace {

// The casts to unsigned char are required: isspace is undefined for negative values, which bytes
// of UTF-8 text can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Letters become [xX] classes; characters a glob would read as syntax are put in a class of their own.
std::string caseless_pattern(std::string_view extension) {
  // The extension brings its own dot: ".7z" becomes "*.7[zZ]".
  std::string pattern = "*";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace

ChooserFilter chooser_filter(std::string_view accept) {
  ChooserFilter filter;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const std::string_view entry = trim(accept.substr(0, comma));
    // Without a comma this was the last entry, and the empty view ends the loop.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    // A lone "." is dropped, as its pattern would name no extension.
    if (entry.size() > 1 && entry.front() == '.') {
      std::string pattern = caseless_pattern(entry);
      // ".jpg" and ".JPG" give the same pattern, so the second is skipped. The linear search keeps
      // the given order.
      if (std::find(filter.patterns.begin(), filter.patterns.end(), pattern) == filter.patterns.end()) {
        filter.patterns.push_back(std::move(pattern));
      }
    } else if (entry.find('/') != std::string_view::npos && entry.find('/') > 0 && entry.back() != '/') {
      // The slash is neither first nor last here, so "image/", "/png" and "pdf" never get this
      // far.
      std::string type(entry);
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
      if (std::find(filter.media_types.begin(), filter.media_types.end(), type) == filter.media_types.end()) {
        filter.media_types.push_back(std::move(type));
      }
    }
  }
  return filter;
}

}  // namespace tarnwick::file_grants
