#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace demo {

inline constexpr int thumbnail_edge = 256;

struct EncodedImage {
  std::string media_type;
  std::string bytes;
};

// A small version of the image at `source`, at most `thumbnail_edge` pixels on its long side, or nothing
// when the file is not a PNG, JPEG, GIF, BMP or TIFF image that decodes. Other formats the image library
// might read (SVG among them) are never decoded from uploads.
std::optional<EncodedImage> make_thumbnail(const std::filesystem::path& source);

// "png" or "jpeg" bytes of a picture; nothing if the encoder fails.
std::optional<std::string> encode_pixbuf(GdkPixbuf* picture, const char* format);

}  // namespace demo
