#pragma once
// An owning GObject reference for objects whose ownership outlives one scope: members, and
// objects passed through callbacks, where g_autoptr cannot follow. A callback's data gets the
// reference with .release() and the callback takes it back into a GObjectPtr, so the object
// is let go on every path out of the callback.

#include <glib-object.h>

#include <memory>

namespace vesmer::shell {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A reference of one's own to an object someone else owns.
template <class T>
GObjectPtr<T> new_ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace vesmer::shell
