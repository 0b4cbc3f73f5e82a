#include "file_grants/media_type.hpp"

#include <gio/gio.h>

#include "lib/glib_handles.hpp"

namespace tarnwick::file_grants {

std::string media_type_for(const std::string& name) {
  gboolean uncertain = FALSE;
  GCharPtr content_type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (!content_type || uncertain) return {};
  GCharPtr mime(g_content_type_get_mime_type(content_type.get()));
  if (!mime || std::string(mime.get()) == "application/octet-stream") return {};
  return mime.get();
}

}  // namespace tarnwick::file_grants
