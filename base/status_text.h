// The message text of each status code, beside the codes themselves.
#ifndef MODHAUL_BASE_STATUS_TEXT_H_
#define MODHAUL_BASE_STATUS_TEXT_H_

#include <cstdint>

#include "base/modhaul_types.h"

namespace modhaul {

// The text printed after "Error: " for `status`. Never null. A code without a
// text of its own gives "unknown error <code>" in a per-thread buffer that
// the thread's next call overwrites.
const char* statusText(int32_t status);

}  // namespace modhaul

#endif  // MODHAUL_BASE_STATUS_TEXT_H_
