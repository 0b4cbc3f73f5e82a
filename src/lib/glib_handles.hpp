// One owner type for each GLib handle the host holds, so no function frees by hand. Types of other
// libraries built on GLib (libsecret's SecretValue) keep their owners beside their code.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tarnwick {

// A deleter that hands the pointer to `release`, the GLib function that lets that kind of handle go.
template <auto release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* p) const {
    release(p);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using GCharPtr = std::unique_ptr<gchar, ReleaseWith<g_free>>;
// A NULL-terminated array of strings (gchar**).
using GStrvPtr = std::unique_ptr<gchar*, ReleaseWith<g_strfreev>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, ReleaseWith<g_variant_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, ReleaseWith<g_hash_table_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, ReleaseWith<g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, ReleaseWith<g_main_loop_unref>>;
// A reference on a source. Once attached, the context holds one of its own, so the source lives on (an
// idle job that removes itself when it has run).
using GSourcePtr = std::unique_ptr<GSource, ReleaseWith<g_source_unref>>;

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
