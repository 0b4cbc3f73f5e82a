/*
 * Ties GLib and GdkPixbuf memory to std::unique_ptr with the release function each kind needs, so
 * early returns and exceptions free it too; a null pointer skips the deleter.
 */
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

namespace demo {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};

using PixbufHandle = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using ErrorHandle = std::unique_ptr<GError, GErrorFree>;
template <typename T>
using GMemory = std::unique_ptr<T, GFree>;

}  // namespace demo
