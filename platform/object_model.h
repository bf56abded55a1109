// The small object model that the device manager contract is written in:
// 32-bit result codes, a reference-counted base interface with interface
// queries, per-thread error information, wide text and a two-kind variant.
#ifndef MODHAUL_PLATFORM_OBJECT_MODEL_H_
#define MODHAUL_PLATFORM_OBJECT_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace modhaul {

// ---- Result codes ------------------------------------------------------
// Negative means failure; zero and positive values are success.
using HResult = int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;  // success, but nothing was done
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003u);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFFu);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kTypeMismatch = static_cast<HResult>(0x80020005u);

inline constexpr bool succeeded(HResult hr) { return hr >= 0; }
inline constexpr bool failed(HResult hr) { return hr < 0; }

// Initialises the object runtime for the calling thread. Nothing needs
// initialising on this platform; always returns kOk.
HResult initializeObjectRuntime();

// ---- Interfaces --------------------------------------------------------
// Identifies an interface in queryInterface. Every interface of the device
// manager contract has one.
enum class InterfaceId : uint32_t {
  kUnknown = 0,  // the base interface
  kDeviceManager,
  kDeviceCollection,
  kDevice,
  kDevicePropertyCollection,
  kDeviceProperty,
  kChannel,
  kChannelEvents,
  kChannelEventsEx,
  kChannelEx,
  kDeviceManagerEx,
};

// The base interface. QueryInterface hands out the object as the asked
// interface (adding a reference) or fails with kNoInterface and sets *out to
// null. AddRef and Release return the new count; at zero the object frees
// itself. Objects are not deleted through this interface.
class Unknown {
 public:
  virtual HResult QueryInterface(InterfaceId iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~Unknown() = default;
};

// A counted reference: holds one reference on a T (any class with AddRef and
// Release) and drops it when replaced or destroyed.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }

  // Takes over a reference the caller already owns (e.g. from an out-param).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Releases what is held and returns the slot for an out-parameter.
  T** put() {
    reset();
    return &p_;
  }
  // Gives up the reference without releasing it.
  T* detach() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// ---- Error information -------------------------------------------------
// Each thread has one error description slot. A component sets it when an
// operation fails; the caller reads it right after the failing call.
void setErrorDescription(std::string description);
// The description of the last failure on this thread, empty when none.
const std::string& errorDescription();
void clearErrorDescription();
// Sets the description and returns hr, for `return failWith(kFail, "...")`.
HResult failWith(HResult hr, std::string description);

// ---- Wide text ---------------------------------------------------------
// UTF-16 text, as the contract's names and values are passed.
using WideString = std::u16string;

// UTF-8 <-> UTF-16. Ill-formed input becomes U+FFFD; nothing fails.
std::string toNarrow(std::u16string_view text);
WideString toWide(std::string_view text);

// ---- Variant -----------------------------------------------------------
// Empty, a 32-bit signed integer, or wide text.
class Variant {
 public:
  enum class Kind { kEmpty, kInt32, kText };

  Variant() = default;
  explicit Variant(int32_t value) : kind_(Kind::kInt32), int_(value) {}
  explicit Variant(WideString text) : kind_(Kind::kText), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  int32_t asInt32() const { return int_; }          // meaningful for kInt32
  const WideString& asText() const { return text_; }  // meaningful for kText

  // Text form: the text itself, or the integer in decimal. An empty variant
  // cannot become text: kTypeMismatch.
  HResult toText(WideString* out) const;

 private:
  Kind kind_ = Kind::kEmpty;
  int32_t int_ = 0;
  WideString text_;
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_OBJECT_MODEL_H_
