/*
 * Deleters that let std::unique_ptr give back GLib memory with the call that matches its kind.
 * unique_ptr skips the deleter for null, so none of them checks for it.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace brimtrace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace brimtrace
