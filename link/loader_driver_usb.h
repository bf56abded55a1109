// LoaderDriverUSB: the family of links that reach a handheld over USB. It
// adds no operation visible to callers; DesktopLoaderDriverUSB is the one
// member, reaching the handheld through the device manager component.
#ifndef MODHAUL_LINK_LOADER_DRIVER_USB_H_
#define MODHAUL_LINK_LOADER_DRIVER_USB_H_

#include "link/loader_driver.h"

namespace modhaul {

class LoaderDriverUSB : public LoaderDriver {
 protected:
  ~LoaderDriverUSB() = default;
};

}  // namespace modhaul

#endif  // MODHAUL_LINK_LOADER_DRIVER_USB_H_
