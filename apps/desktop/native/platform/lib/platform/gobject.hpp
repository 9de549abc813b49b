// Owning pointers for GLib and GObject values. Each holds one reference (or the value itself) and
// gives it back with the function of its type on every path, so early returns leak nothing.
#pragma once

#include <glib-object.h>

#include <utility>

namespace lumox::desktop::platform {

template <class T, void (*Free)(T*)>
class GPtr {
 public:
  GPtr() = default;
  // Takes over `value` (a new reference, or a value the caller owns); null is allowed.
  explicit GPtr(T* value) : p_(value) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  GPtr(GPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GPtr& operator=(GPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~GPtr() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Where a call that hands out an owned value (such as a GError) writes it; what was held
  // before is given back first.
  T** out() {
    reset();
    return &p_;
  }
  void reset(T* value = nullptr) {
    if (p_) Free(p_);
    p_ = value;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
void unref_object(T* object) {
  g_object_unref(object);
}

// One reference to a GObject of type T.
template <class T>
using ObjectPtr = GPtr<T, unref_object<T>>;

// Takes a new reference to `object` and owns it.
template <class T>
ObjectPtr<T> ref_object(T* object) {
  return ObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

using ErrorPtr = GPtr<GError, g_error_free>;

}  // namespace lumox::desktop::platform
