// Test support: the base of the in-memory links that tests, benchmarks and
// fuzzers play a handheld's transport with. It answers the transport
// hooks that only a real device needs the way the socket link does
// (nothing to prepare, every speed accepted), so that a test link writes
// only its own sends and receives.
#ifndef MODHAUL_LINK_TESTING_QUIET_LINK_H_
#define MODHAUL_LINK_TESTING_QUIET_LINK_H_

#include <cstdint>

#include "link/loader_driver.h"

namespace modhaul::testing {

class QuietLink : public LoaderDriver {
 public:
  void prepare() override {}
  void reservedHook(int32_t) override {}
  bool setSpeed(int32_t) override { return true; }
  bool reservedQueryA() override { return false; }
  bool reservedQueryB() override { return true; }
};

}  // namespace modhaul::testing

#endif  // MODHAUL_LINK_TESTING_QUIET_LINK_H_
