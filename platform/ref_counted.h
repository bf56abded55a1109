// RefCounted<Interface, id>: the base three operations for an object that
// implements one interface of the contract. Starts with one reference, which
// belongs to whoever creates it; frees itself when the count reaches zero.
// The count may be changed from several threads at once.
#ifndef MODHAUL_PLATFORM_REF_COUNTED_H_
#define MODHAUL_PLATFORM_REF_COUNTED_H_

#include <atomic>

#include "platform/object_model.h"

namespace modhaul {

template <class Interface, InterfaceId kId>
class RefCounted : public Interface {
 public:
  HResult QueryInterface(InterfaceId iid, void** out) override {
    if (!out) return kPointer;
    if (iid == InterfaceId::kUnknown || iid == kId) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_REF_COUNTED_H_
