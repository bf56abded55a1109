// Keeps exceptions inside the library. Every exported function is one line
// that runs an internal function through guarded() (or guardedOr() when it
// returns something other than a status):
//
//   extern "C" LoaderStatus loaderX(int32_t a) { return guarded([&] { return x(a); }); }
//
// api/export_list_test.cpp checks that every export has this shape.
#ifndef MODHAUL_API_GUARD_H_
#define MODHAUL_API_GUARD_H_

#include <new>

#include "api/modhaul.h"

namespace modhaul {

// Returns body(), or `fallback` when it throws.
template <typename Result, typename Body>
Result guardedOr(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    // Nothing in the library throws on purpose; what can arrive here is an
    // allocation failure of a standard container.
    return fallback;
  }
}

// Returns body(), or LOADER_OUT_OF_MEMORY when it throws.
template <typename Body>
LoaderStatus guarded(Body&& body) noexcept {
  return guardedOr<LoaderStatus>(LOADER_OUT_OF_MEMORY, static_cast<Body&&>(body));
}

}  // namespace modhaul

#endif  // MODHAUL_API_GUARD_H_
