// Keeps exceptions inside the library: every exported function runs its
// body through guarded(), which turns a failed allocation into status 14.
#ifndef MODHAUL_API_GUARD_H_
#define MODHAUL_API_GUARD_H_

#include <new>

#include "api/modhaul.h"

namespace modhaul {

template <typename Body>
LoaderStatus guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    // Nothing in the library throws on purpose; what can arrive here is an
    // allocation failure of a standard container.
    return LOADER_OUT_OF_MEMORY;
  }
}

}  // namespace modhaul

#endif  // MODHAUL_API_GUARD_H_
