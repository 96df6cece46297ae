#pragma once

// Owning handles for the GLib, GObject and WebKit values the shell keeps.

#include <glib-object.h>

#include <memory>

namespace lirra::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes != nullptr) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GSourceUnref {
  void operator()(GSource* source) const {
    if (source != nullptr) g_source_unref(source);
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

}  // namespace lirra::shell::gtk
