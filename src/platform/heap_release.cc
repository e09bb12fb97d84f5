/*
 * Looks up jemalloc's mallctl in the running process and drives it by control name. Both public
 * functions go through that one cached pointer, so without the symbol they report nullopt or
 * false.
 */
#include "platform/heap_release.h"

#include <dlfcn.h>
#include <sys/types.h>

namespace dz {

namespace {

using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

template <class T>
bool read_ctl(Mallctl ctl, const char* name, T& out) {
  size_t size = sizeof(T);
  // A setting whose stored size differs from T's is refused rather than half read.
  return ctl(name, &out, &size, nullptr, 0) == 0 && size == sizeof(T);
}

// Looked up once: a loop calls release_thread_cache every second.
Mallctl find_mallctl() {
  static const Mallctl ctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return ctl;
}

}  // namespace

std::optional<HeapRelease> heap_release() {
  Mallctl ctl = find_mallctl();
  if (!ctl) return std::nullopt;
  HeapRelease out;
  // jemalloc types decay times as ssize_t, so they are read as such and then widened.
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

bool release_thread_cache() {
  Mallctl ctl = find_mallctl();
  return ctl && ctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0) == 0;
}

}  // namespace dz
