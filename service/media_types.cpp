#include "media_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace demo {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz", while "notes" and "notes." both give an
// empty text.
std::string extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower(file_name.substr(dot + 1));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> extension_types{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"stl", "model/stl"},
    {"dcm", "application/dicom"},
    {"zip", "application/zip"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
}};

bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&^_.+-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only "type/subtype" made of token characters is kept, so a declared type can go back out in a
// Content-Type header unchanged; parameters such as a charset are dropped.
std::string well_formed(std::string_view declared) {
  const auto end = declared.find(';');
  auto type = declared.substr(0, end);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  const auto slash = type.find('/');
  // Both sides of the slash need at least one character. A second slash fails in the loop below,
  // as it is no token character.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() || type.size() > 127) return {};
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !is_token_char(static_cast<unsigned char>(type[i]))) return {};
  }
  return lower(type);
}

}  // namespace

std::string choose_media_type(std::string_view declared, std::string_view file_name) {
  auto type = well_formed(declared);
  // The generic type says nothing about the content, so the extension gets its chance: "scan.stl"
  // sent as application/octet-stream becomes model/stl.
  if (!type.empty() && type != "application/octet-stream") return type;
  const auto ext = extension_of(file_name);
  for (const auto& [known, media] : extension_types) {
    if (known == ext) return std::string(media);
  }
  return "application/octet-stream";
}

std::string file_category(std::string_view media_type, std::string_view file_name) {
  const auto ext = extension_of(file_name);
  if (media_type.starts_with("image/")) return "image";
  if (media_type == "application/pdf") return "pdf";
  if (media_type == "application/msword" ||
      media_type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" ||
      media_type == "text/plain") {
    return "document";
  }
  // The extension also decides here, so an STL or DICOM file declared under some other type still
  // lands in its group. The checks above come first, so "x.dcm" declared as image/png is an image.
  if (media_type == "model/stl" || ext == "stl") return "stl";
  if (media_type == "application/dicom" || ext == "dcm") return "dicom";
  if (media_type == "application/zip" || media_type == "application/x-zip-compressed") return "archive";
  return "other";
}

std::string clean_file_name(std::string_view raw) {
  // Both separators count, whatever the platform: "C:\photos\a.jpg" becomes "a.jpg". A name ending
  // in a separator becomes empty and ends as "file".
  const auto cut = raw.find_last_of("/\\");
  if (cut != std::string_view::npos) raw.remove_prefix(cut + 1);
  std::string name;
  for (const unsigned char c : raw) {
    if (c >= 0x20 && c != 0x7f) name.push_back(static_cast<char>(c));
  }
  if (name.size() > 255) {
    name.resize(255);
    // Never leave half of a UTF-8 sequence at the end.
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    // Removes the lead byte whose continuation bytes were just dropped. A complete multi-byte
    // character ending exactly at the limit goes too, so a shortened UTF-8 name has 251 to 255
    // bytes.
    if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
  }
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

}  // namespace demo
