#include "platform/heap_release.h"

#include <dlfcn.h>
#include <sys/types.h>

namespace dz {

namespace {

using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

template <class T>
bool read_ctl(Mallctl ctl, const char* name, T& out) {
  size_t size = sizeof(T);
  return ctl(name, &out, &size, nullptr, 0) == 0 && size == sizeof(T);
}

}  // namespace

std::optional<HeapRelease> heap_release() {
  auto ctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (!ctl) return std::nullopt;
  HeapRelease out;
  ssize_t dirty = -1;
  ssize_t muzzy = -1;
  if (!read_ctl(ctl, "background_thread", out.background_threads) ||
      !read_ctl(ctl, "arenas.dirty_decay_ms", dirty) || !read_ctl(ctl, "arenas.muzzy_decay_ms", muzzy)) {
    return std::nullopt;
  }
  out.dirty_decay_ms = dirty;
  out.muzzy_decay_ms = muzzy;
  return out;
}

}  // namespace dz
