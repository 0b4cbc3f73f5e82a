// One owner type for each GLib handle the host holds, so no function frees by hand. Types of other
// libraries built on GLib (libsecret's SecretValue) keep their owners beside their code.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tarnwick {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A NULL-terminated array of strings (gchar**).
struct GStrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GHashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// A reference on a source. Once attached, the context holds one of its own, so the source lives on (an
// idle job that removes itself when it has run).
struct GSourceUnref {
  void operator()(GSource* s) const { g_source_unref(s); }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;
// A source that lasts as long as its owner: destroyed as well as unreferenced, so that it never fires after
// the owner is gone. Destroying one inside its own callback is safe: GLib holds the callback's data until the
// callback returns.
struct GSourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using OwnedSourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

// Lists that hold a reference on each of their objects.
struct GObjectListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using GObjectListPtr = std::unique_ptr<GList, GObjectListFree>;
struct GObjectSListFree {
  void operator()(GSList* l) const { g_slist_free_full(l, g_object_unref); }
};
using GObjectSListPtr = std::unique_ptr<GSList, GObjectSListFree>;

// Takes a new reference on `p`.
template <typename T>
GObjectPtr<T> ref(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

// Owns a new object whose reference may be floating (a widget before it is put in a container): the
// floating reference becomes the owner's, so the container that takes the widget later adds its own.
template <typename T>
GObjectPtr<T> ref_sink(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr);
}

}  // namespace tarnwick
