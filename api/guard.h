// Keeps exceptions inside the library. Every exported function is one line
// that runs an internal function through guarded() (sessionGuarded() when
// it uses the session, guardedOr() when it returns something other than a
// status):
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

// Marks the one session call under way, process-wide: false (and nothing
// marked) when another is under way already. Defined in session.cpp.
bool enterSessionCall() noexcept;
void leaveSessionCall() noexcept;

// guarded() for the exports that use the session's link (connect,
// disconnect, every device operation): LOADER_BUSY,
// without running body, while another such call is under way. That is a
// call made from one of the callbacks the running call runs (the password
// callback on its own thread included) or from a second thread; either
// would free or interleave on the link the running call still uses.
template <typename Body>
LoaderStatus sessionGuarded(Body&& body) noexcept {
  if (!enterSessionCall()) return LOADER_BUSY;
  const LoaderStatus status = guarded(static_cast<Body&&>(body));
  leaveSessionCall();
  return status;
}

}  // namespace modhaul

#endif  // MODHAUL_API_GUARD_H_
