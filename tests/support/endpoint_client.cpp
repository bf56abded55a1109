/*
 * Implements the raw client over one socket: frames go out through sendFrame and come back through
 * receiveFrame, each receive bounded by the SO_RCVTIMEO set at connect. A packet rides as a
 * four-byte D frame (code, subcode, little-endian length), followed by one D frame with the
 * payload when the length is not zero. openChannel comes first; packets then flow on that channel.
 */
#include "tests/support/endpoint_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/wire.h"
#include "platform/endpoint/endpoint_socket.h"

namespace modhaul::testing {

EndpointClient::~EndpointClient() { disconnect(); }

bool EndpointClient::connect(const std::string& socketPath) {
  // Drops any earlier connection, so connect may be called again on the same client.
  disconnect();
  std::string error;
  if (connectEndpoint(socketPath, &fd_, &error) != ConnectResult::kConnected) {
    fd_ = -1;
    return false;
  }
  // Splits the time-out for timeval: 10000 ms gives 10 s and 0 µs, 1500 ms gives 1 s and 500000
  // µs.
  timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

void EndpointClient::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool EndpointClient::send(FrameType type, const std::vector<uint8_t>& body) {
  return fd_ >= 0 && sendFrame(fd_, type, body.data(), body.size());
}

bool EndpointClient::send(FrameType type, const std::string& body) {
  return send(type, std::vector<uint8_t>(body.begin(), body.end()));
}

bool EndpointClient::sendRaw(const std::vector<uint8_t>& bytes) {
  return fd_ >= 0 && sendAll(fd_, bytes.data(), bytes.size());
}

bool EndpointClient::receive(Frame* frame) {
  bool malformed = false;
  // A malformed frame is reported only as a plain failure.
  return fd_ >= 0 && receiveFrame(fd_, frame, &malformed);
}

bool EndpointClient::waitForClose() {
  if (fd_ < 0) return true;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Frames still arriving are read and dropped until recv reports end of stream.
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;  // a time-out means it stayed open
  }
}

bool EndpointClient::openChannel(std::string* refusal, const std::string& name) {
  if (!send(FrameType::kOpen, name)) return false;
  Frame frame;
  if (!receive(&frame)) return false;
  if (frame.type != FrameType::kOpened) {
    if (refusal && frame.type == FrameType::kRefused) {
      refusal->assign(frame.body.begin(), frame.body.end());
    }
    return false;
  }
  // After Y the handheld must send one D frame holding the single sync byte 1.
  return receive(&frame) && frame.type == FrameType::kData && frame.body.size() == 1 &&
         frame.body[0] == 1;
}

bool EndpointClient::sendPacket(uint8_t code, const std::vector<uint8_t>& payload,
                                uint8_t subcode) {
  std::vector<uint8_t> header{code, subcode, 0, 0};
  // The length goes in bytes 2 and 3, low byte first: a 300-byte payload gives 0x2C then 0x01.
  writeLE16(header.data() + 2, static_cast<uint32_t>(payload.size()));
  return send(FrameType::kData, header) && (payload.empty() || send(FrameType::kData, payload));
}

std::optional<RawPacket> EndpointClient::receivePacket() {
  Frame frame;
  if (!receive(&frame) || frame.type != FrameType::kData || frame.body.size() != 4) {
    return std::nullopt;
  }
  RawPacket packet;
  packet.code = frame.body[0];
  uint16_t length = readLE16(frame.body.data() + 2);
  if (length > 0) {
    // The payload frame must be exactly the announced length; the subcode byte of the reply is not
    // kept.
    if (!receive(&frame) || frame.type != FrameType::kData || frame.body.size() != length) {
      return std::nullopt;
    }
    packet.payload = std::move(frame.body);
  }
  return packet;
}

std::optional<RawPacket> EndpointClient::request(uint8_t code, const std::vector<uint8_t>& payload,
                                                 uint8_t subcode) {
  if (!sendPacket(code, payload, subcode)) return std::nullopt;
  return receivePacket();
}

bool EndpointClient::handshake() {
  // Packet 100 without payload; only a reply with code 101 counts.
  auto reply = request(100);
  return reply && reply->code == 101;
}

std::optional<std::vector<PropertyEntry>> EndpointClient::queryProperties() {
  Frame frame;
  std::vector<PropertyEntry> properties;
  if (!send(FrameType::kQuery) || !receive(&frame) || frame.type != FrameType::kProperties ||
      !parseProperties(frame.body.data(), frame.body.size(), &properties)) {
    return std::nullopt;
  }
  return properties;
}

}  // namespace modhaul::testing
