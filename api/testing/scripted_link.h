// A LoaderDriver for tests of the device operations: it records every
// channel message sent (a packet's header and payload are two messages)
// and plays scripted reply messages in order. Install it with
// ScopedSessionLink, which also uninstalls it.
#ifndef MODHAUL_API_TESTING_SCRIPTED_LINK_H_
#define MODHAUL_API_TESTING_SCRIPTED_LINK_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "api/session.h"
#include "link/loader_driver.h"
#include "link/testing/quiet_link.h"

namespace modhaul::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes header(uint8_t code, uint8_t subcode = 0, uint16_t length = 0) {
  return Bytes{code, subcode, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}
inline Bytes be16(uint32_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
}
inline Bytes text(const char* s, bool withNul = true) {
  Bytes b(s, s + std::char_traits<char>::length(s));
  if (withNul) b.push_back(0);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ScriptedLink final : public QuietLink {
 public:
  // Queues one reply packet: its header message and, when not empty, its
  // payload message.
  ScriptedLink& reply(uint8_t code, const Bytes& payload = {}) {
    incoming.push_back(header(code, 0, static_cast<uint16_t>(payload.size())));
    if (!payload.empty()) incoming.push_back(payload);
    return *this;
  }
  // Queues a reply packet whose header announces `length` but whose payload
  // message is `payload` (for lying replies).
  ScriptedLink& rawReply(uint8_t code, uint16_t length, const Bytes& payload) {
    incoming.push_back(header(code, 0, length));
    if (!payload.empty()) incoming.push_back(payload);
    return *this;
  }

  // Request packets sent, each as {header, payload} (payload empty when the
  // packet was the header alone).
  std::vector<std::pair<Bytes, Bytes>> packets() const {
    std::vector<std::pair<Bytes, Bytes>> out;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Bytes& h = sent[i];
      const uint16_t length = h.size() == 4 ? static_cast<uint16_t>(h[2] | (h[3] << 8)) : 0;
      if (length > 0 && i + 1 < sent.size()) {
        out.emplace_back(h, sent[i + 1]);
        ++i;
      } else {
        out.emplace_back(h, Bytes{});
      }
    }
    return out;
  }
  // The codes of the request packets sent, in order.
  std::vector<int> codes() const {
    std::vector<int> out;
    for (const auto& p : packets()) out.push_back(p.first.at(0));
    return out;
  }

  bool open(int32_t, int32_t) override { return true; }
  void close(bool) override {}
  bool sendRaw(const uint8_t* bytes, int32_t count) override {
    sent.emplace_back(bytes, bytes + count);
    if (onSend) onSend(sent.back());
    return true;
  }
  bool receiveRaw(uint8_t* buffer, int32_t count) override {
    if (incoming.empty()) return false;
    Bytes message = std::move(incoming.front());
    incoming.pop_front();
    std::copy_n(message.begin(), std::min<size_t>(message.size(), static_cast<size_t>(count)), buffer);
    return message.size() == static_cast<size_t>(count);
  }
  void prepare() override { ++prepares; }

  std::deque<Bytes> incoming;
  std::vector<Bytes> sent;
  int prepares = 0;
  std::function<void(const Bytes&)> onSend;
};

// Records progress reports (with the number of channel messages sent so
// far, to place them among the requests) and cancels at a chosen report.
struct ProgressLog {
  struct Call {
    int32_t total;
    int32_t done;
    size_t messagesSent;
  };
  static inline std::vector<Call> calls;
  static inline int32_t cancelAtDone = -1;  // a report with this `done` returns 0
  static inline int32_t cancelAfterCalls = -1;  // or the report after this many
  static inline const ScriptedLink* link = nullptr;

  static void reset(const ScriptedLink* watched) {
    calls.clear();
    cancelAtDone = -1;
    cancelAfterCalls = -1;
    link = watched;
  }
  static int32_t callback(int32_t total, int32_t done) {
    calls.push_back(Call{total, done, link != nullptr ? link->sent.size() : 0});
    if (done == cancelAtDone) return 0;
    if (cancelAfterCalls >= 0 && static_cast<int32_t>(calls.size()) > cancelAfterCalls) return 0;
    return 1;
  }
  static std::vector<std::pair<int32_t, int32_t>> pairs() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const Call& c : calls) out.emplace_back(c.total, c.done);
    return out;
  }
};

// Installs a link in the session for the scope of a test.
class ScopedSessionLink {
 public:
  explicit ScopedSessionLink(LoaderDriver* link) { setSessionLinkForTesting(link); }
  ~ScopedSessionLink() { setSessionLinkForTesting(nullptr); }
  ScopedSessionLink(const ScopedSessionLink&) = delete;
  ScopedSessionLink& operator=(const ScopedSessionLink&) = delete;
};

}  // namespace modhaul::testing

#endif  // MODHAUL_API_TESTING_SCRIPTED_LINK_H_
