#include "thumbnails.hpp"

#include "pixbuf_handles.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace demo {
namespace {

constexpr std::array<std::string_view, 5> decodable_formats{"png", "jpeg", "gif", "bmp", "tiff"};

// Guards against decompression bombs: a few kilobytes of PNG can claim billions of pixels.
constexpr std::int64_t max_source_pixels = 100'000'000;

// Some image loaders keep global state; decoding one upload at a time costs little here.
std::mutex decode_lock;

}  // namespace

std::optional<std::string> encode_pixbuf(GdkPixbuf* picture, const char* format) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw_error = nullptr;
  const bool jpeg = std::string_view(format) == "jpeg";
  const gboolean ok = jpeg ? gdk_pixbuf_save_to_buffer(picture, &buffer, &size, format, &raw_error, "quality", "85",
                                                       static_cast<char*>(nullptr))
                           : gdk_pixbuf_save_to_buffer(picture, &buffer, &size, format, &raw_error, "compression", "3",
                                                       static_cast<char*>(nullptr));
  ErrorHandle error(raw_error);
  GMemory<gchar> owned(buffer);
  if (!ok) return std::nullopt;
  return std::string(buffer, size);
}

std::optional<EncodedImage> make_thumbnail(const std::filesystem::path& source) {
  std::scoped_lock lock(decode_lock);
  int width = 0;
  int height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(source.c_str(), &width, &height);
  if (!format) return std::nullopt;
  const GMemory<gchar> name(gdk_pixbuf_format_get_name(format));
  if (!name || std::ranges::find(decodable_formats, std::string_view(name.get())) == decodable_formats.end()) {
    return std::nullopt;
  }
  if (width <= 0 || height <= 0 || std::int64_t{width} * height > max_source_pixels) return std::nullopt;

  GError* raw_error = nullptr;
  // Loading at the final size lets the JPEG decoder skip most of the work for large photos.
  PixbufHandle decoded(
      std::max(width, height) > thumbnail_edge
          ? gdk_pixbuf_new_from_file_at_scale(source.c_str(), thumbnail_edge, thumbnail_edge, TRUE, &raw_error)
          : gdk_pixbuf_new_from_file(source.c_str(), &raw_error));
  ErrorHandle error(raw_error);
  if (!decoded) return std::nullopt;
  // Camera photos are often stored sideways with an EXIF note saying how to turn them.
  PixbufHandle upright(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  if (!upright) return std::nullopt;

  const bool alpha = gdk_pixbuf_get_has_alpha(upright.get());
  auto bytes = encode_pixbuf(upright.get(), alpha ? "png" : "jpeg");
  if (!bytes) return std::nullopt;
  return EncodedImage{alpha ? "image/png" : "image/jpeg", std::move(*bytes)};
}

}  // namespace demo
