#include "handheld/endpoint_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "handheld/device_data.h"
#include "handheld/log.h"
#include "base/protocol.h"
#include "base/socket_watch.h"
#include "base/wire.h"
#include "platform/endpoint/endpoint_dir.h"
#include "platform/endpoint/endpoint_socket.h"
#include "platform/frame.h"

namespace modhaul::handheld {

namespace {

constexpr size_t kPacketHeaderSize = 4;
constexpr uint8_t kSyncByte = 1;

bool sendText(int fd, FrameType type, const std::string& text) {
  return sendFrame(fd, type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool sendEmpty(int fd, FrameType type) { return sendFrame(fd, type, nullptr, 0); }

// True when the peer of a connection has closed its end: its channel may
// then go to a new connection before the old one's thread has noticed.
bool peerHasLeft(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Fresh random bytes for a challenge; false when the system has none to
// give (a predictable nonce would let an old answer be replayed).
bool fillNonce(uint8_t* nonce, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(nonce + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// One client connection: its place in the connection's life (no channel,
// password challenge, channel open, refused after an erase) and the packet
// being assembled from channel messages.
class EndpointServer::Connection {
 public:
  Connection(EndpointServer& server, int fd) : server_(server), fd_(fd) {}
  ~Connection() { releaseChannel(); }

  // Serves frames until the peer leaves, a frame is malformed or the
  // handheld drops the connection. One read takes whatever has arrived
  // (a request's header and payload frames come in one write), and every
  // whole frame in it is served before the next read.
  void run() {
    auto input = std::make_unique_for_overwrite<uint8_t[]>(kInputSize);
    SocketWatch requestWatch;
    FrameReader frames;
    for (;;) {
      // On an open channel the next request usually follows the reply at
      // once: the watch chooses whether to look for it a moment before
      // sleeping. Before that (a listing's property query, a password
      // challenge) the desktop takes its time, and watching would only
      // burn the CPU.
      const ssize_t got = state_ == State::kOpen ? recvWatched(fd_, input.get(), kInputSize, &requestWatch)
                                                 : recv(fd_, input.get(), kInputSize, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const size_t end = static_cast<size_t>(got);
      for (size_t at = 0; at < end;) {
        at += frames.feed(input.get() + at, end - at);
        if (frames.status() == FrameReader::Status::kNeedMore) continue;
        if (frames.status() != FrameReader::Status::kFrame) {
          logf(1, "malformed frame: connection closed");
          return;
        }
        if (!serveFrame(frames.take())) return;
      }
    }
  }

 private:
  enum class State { kIdle, kChallenge, kOpen, kErased };

  static constexpr size_t kInputSize = 64 * 1024;

  bool serveFrame(const Frame& frame) {
    try {
      return onFrame(frame);
    } catch (const StoreError& e) {
      // The store failed outside a request (password check, session
      // finish): this connection ends, the handheld goes on.
      logf(0, "%s", e.what());
      return false;
    }
  }

  bool onFrame(const Frame& frame) {
    if (frame.type == FrameType::kQuery) return server_.sendProperties(fd_);
    if (state_ == State::kErased) return sendText(fd_, FrameType::kRefused, "device erased");
    switch (frame.type) {
      case FrameType::kOpen:
        return onOpen(std::string(frame.body.begin(), frame.body.end()));
      case FrameType::kAnswer:
        return state_ == State::kChallenge && onAnswer(frame.body);
      case FrameType::kGiveUp:
        if (state_ != State::kChallenge) return false;
        releaseChannel();
        state_ = State::kIdle;
        return sendText(fd_, FrameType::kRefused, "password refused");
      case FrameType::kData:
        return state_ == State::kOpen && onMessage(frame.body);
      case FrameType::kClose:
        releaseChannel();
        state_ = State::kIdle;
        return sendEmpty(fd_, FrameType::kClosed);
      case FrameType::kFinish: {
        {
          // A desktop finishes its session after closing the channel. If
          // another connection holds the channel by then, the pending
          // changes wait for that session's end instead of changing
          // handles under it.
          std::lock_guard<std::mutex> lock(server_.deviceMutex_);
          if (!channelHeldByAnother()) server_.device_.applyPendingChanges();
        }
        return sendEmpty(fd_, FrameType::kFinished);
      }
      default:
        logf(1, "frame of type '%c' not expected from a client: connection closed",
             static_cast<char>(frame.type));
        return false;
    }
  }

  bool onOpen(const std::string& name) {
    if (name != kLoaderChannelName) return sendText(fd_, FrameType::kRefused, "no such channel");
    bool password = false;
    {
      std::lock_guard<std::mutex> lock(server_.deviceMutex_);
      if (state_ != State::kIdle || channelHeldByAnother()) {
        return sendText(fd_, FrameType::kRefused, "channel busy");
      }
      server_.channelOwner_ = fd_;
      password = server_.device_.hasPassword();
    }
    if (!password) return openChannel();
    state_ = State::kChallenge;
    return sendChallenge();
  }

  // The attempts ran out where nothing could be erased: no challenge, and
  // the channel is not opened.
  bool refuseLocked() {
    logf(0, "password attempts used up where the store could not erase anything: channel refused");
    releaseChannel();
    state_ = State::kIdle;
    return sendText(fd_, FrameType::kRefused, "password attempts used up");
  }

  bool sendChallenge() {
    Challenge challenge;
    {
      std::lock_guard<std::mutex> lock(server_.deviceMutex_);
      challenge.maxAttempts = server_.config_.maxAttempts;
      challenge.attemptsLeft = server_.device_.attemptsLeft();
    }
    if (challenge.attemptsLeft == 0) return refuseLocked();
    if (!fillNonce(nonce_, sizeof nonce_)) {
      logf(0, "no random bytes for a password challenge: channel refused");
      releaseChannel();
      state_ = State::kIdle;
      return sendText(fd_, FrameType::kRefused, "password check unavailable");
    }
    std::memcpy(challenge.nonce, nonce_, sizeof nonce_);
    uint8_t body[kChallengeBodySize];
    encodeChallenge(challenge, body);
    return sendFrame(fd_, FrameType::kChallenge, body, sizeof body);
  }

  bool onAnswer(const std::vector<uint8_t>& answer) {
    if (answer.size() != kAnswerBodySize) return false;
    PasswordResult result;
    {
      std::lock_guard<std::mutex> lock(server_.deviceMutex_);
      // The channel went to another connection after this peer left: its
      // answer comes too late to count or to open anything.
      if (server_.channelOwner_ != fd_) return false;
      result = server_.device_.checkPasswordAnswer(nonce_, answer.data());
    }
    if (result == PasswordResult::kAccepted) return openChannel();
    if (result == PasswordResult::kWrong) return sendChallenge();
    if (result == PasswordResult::kLocked) return refuseLocked();
    // The last attempt failed: the user data is gone and this connection
    // never gets the channel.
    logf(1, "last password attempt failed: user data erased");
    releaseChannel();
    state_ = State::kErased;
    Challenge last;
    last.maxAttempts = server_.config_.maxAttempts;
    last.attemptsLeft = 0;
    fillNonce(last.nonce, sizeof last.nonce);  // carries no secret: any bytes do
    uint8_t body[kChallengeBodySize];
    encodeChallenge(last, body);
    return sendFrame(fd_, FrameType::kChallenge, body, sizeof body);
  }

  bool openChannel() {
    {
      std::lock_guard<std::mutex> lock(server_.deviceMutex_);
      // Taken over meanwhile (this peer left): the session is the other's.
      if (server_.channelOwner_ != fd_) return false;
      server_.handler_.reset();
      server_.device_.beginSession();
    }
    state_ = State::kOpen;
    requests_ = 0;
    awaitingPayload_ = false;
    logf(1, "channel opened");
    return sendEmpty(fd_, FrameType::kOpened) &&
           sendFrame(fd_, FrameType::kData, &kSyncByte, 1);
  }

  // One channel message: a 4-byte packet header, or the payload it
  // announced. Anything else breaks the protocol and ends the connection.
  bool onMessage(const std::vector<uint8_t>& message) {
    if (!awaitingPayload_) {
      if (message.size() != kPacketHeaderSize) {
        logf(1, "channel message of %zu bytes where a packet header belongs", message.size());
        return false;
      }
      std::memcpy(header_, message.data(), kPacketHeaderSize);
      if (readLE16(header_ + 2) > 0) {
        awaitingPayload_ = true;
        return true;
      }
      return onPacket(nullptr, 0);
    }
    awaitingPayload_ = false;
    if (message.size() != readLE16(header_ + 2)) {
      logf(1, "payload of %zu bytes after a header announcing %u", message.size(),
           unsigned{readLE16(header_ + 2)});
      return false;
    }
    return onPacket(message.data(), message.size());
  }

  bool onPacket(const uint8_t* payload, size_t length) {
    const Config& config = server_.config_;
    std::vector<Reply> replies;
    {
      std::lock_guard<std::mutex> lock(server_.deviceMutex_);
      // The channel went to another connection after this peer left.
      if (server_.channelOwner_ != fd_) return false;
      logf(2, "request %u subcode %u length %zu", unsigned{header_[0]}, unsigned{header_[1]},
           length);
      server_.handler_.handle(header_[0], header_[1], payload, length, replies);
    }
    for (const Reply& r : replies) {
      if (config.replyDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(config.replyDelayMs));
      }
      uint8_t header[kPacketHeaderSize] = {r.code, 0, 0, 0};
      writeLE16(header + 2, static_cast<uint32_t>(r.payload.size()));
      if (!sendPacketFrames(fd_, header, sizeof header, r.payload.data(), r.payload.size())) {
        return false;
      }
    }
    ++requests_;
    server_.noteRequest();
    if (config.dropAfterRequests > 0 && requests_ >= config.dropAfterRequests) {
      logf(1, "dropping the connection after %" PRId64 " requests", requests_);
      return false;
    }
    return true;
  }

  // Whether another connection, whose peer is still there, holds the
  // channel. Called with deviceMutex_ held.
  bool channelHeldByAnother() const {
    const int owner = server_.channelOwner_;
    return owner != -1 && owner != fd_ && !peerHasLeft(owner);
  }

  void releaseChannel() {
    std::lock_guard<std::mutex> lock(server_.deviceMutex_);
    if (server_.channelOwner_ != fd_) return;
    server_.channelOwner_ = -1;
    server_.handler_.reset();  // a staged upload never outlives its channel
  }

  EndpointServer& server_;
  int fd_;
  State state_ = State::kIdle;
  uint8_t nonce_[kNonceSize] = {};
  uint8_t header_[kPacketHeaderSize] = {};
  bool awaitingPayload_ = false;
  int64_t requests_ = 0;
};

namespace {

std::vector<uint8_t> propertiesFrame(int32_t pin) {
  char text[16];
  std::snprintf(text, sizeof text, "%" PRId32, pin);
  const std::vector<PropertyEntry> entries{{"ZKPIN", text},
                                           {"Description", "Modhaul virtual handheld"},
                                           {"Model", "MH-1"},
                                           {"OSVersion", "4.2.1.0"}};
  std::vector<uint8_t> body;
  std::vector<uint8_t> frame;
  encodeProperties(entries, &body);
  encodeFrame(FrameType::kProperties, body.data(), body.size(), &frame);
  return frame;
}

}  // namespace

EndpointServer::EndpointServer(Device& device, const Config& config)
    : device_(device), config_(config), handler_(device), propertiesFrame_(propertiesFrame(config.pin)) {}

bool EndpointServer::sendProperties(int fd) const {
  return sendAll(fd, propertiesFrame_.data(), propertiesFrame_.size());
}

EndpointServer::QuietStep EndpointServer::stepQuiet(int fd) const {
  uint8_t head[kFrameHeaderSize];
  const ssize_t got = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return QuietStep::kQuiet;
  if (got <= 0) return QuietStep::kEnd;
  if (static_cast<size_t>(got) < sizeof head || readLE32(head) != 1 ||
      head[4] != static_cast<uint8_t>(FrameType::kQuery)) {
    return QuietStep::kServe;
  }
  if (recv(fd, head, sizeof head, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof head)) return QuietStep::kEnd;
  // A peer that does not take the small answer at once is not served.
  const ssize_t sent = send(fd, propertiesFrame_.data(), propertiesFrame_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(propertiesFrame_.size()) ? QuietStep::kQuiet : QuietStep::kEnd;
}

EndpointServer::~EndpointServer() {
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : {watchFd_, stopPipe_[0], stopPipe_[1], wakePipe_[0], wakePipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void EndpointServer::noteRequest() {
  lastRequestMs_.store(steadyMs(), std::memory_order_relaxed);
  // Only the first request after a checkpoint writes to the flag and wakes run().
  if (!checkpointDue_.load() && !checkpointDue_.exchange(true)) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakePipe_[1], &byte, 1);
  }
}

int EndpointServer::checkpointIfIdle() {
  const int64_t idle = steadyMs() - lastRequestMs_.load(std::memory_order_relaxed);
  if (idle < kIdleCheckpointMs) return static_cast<int>(kIdleCheckpointMs - idle);
  std::lock_guard<std::mutex> lock(deviceMutex_);
  // Cleared first: a request from now on marks the next checkpoint due.
  checkpointDue_.store(false);
  device_.store().checkpoint();
  return -1;
}

bool EndpointServer::start(std::string* error) {
  endpointDir_ = endpointDirectory();
  if (!ensureEndpointDirectory(endpointDir_, error)) return false;
  socketPath_ = endpointDir_ + "/" + endpointFileName(config_.pin);
  if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  listenFd_ = listenEndpoint(socketPath_, error);
  if (listenFd_ < 0) return false;
  noteSocket();
  watchEndpoint();
  return true;
}

void EndpointServer::watchEndpoint() {
  // The folder's own watch ends when it goes; a folder made again gets a
  // new one here. Without a watch (the user's inotify instances or watches
  // used up by other programs) the socket is looked at every
  // kSocketRetryMs instead.
  if (watchFd_ < 0) watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watching_ = watchFd_ >= 0 && inotify_add_watch(watchFd_, endpointDir_.c_str(),
                                                 IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                                     IN_MOVE_SELF | IN_ONLYDIR) >= 0;
  if (!watching_) {
    logf(1, "cannot watch the endpoint folder %s (%s): looking at the socket every %d s", endpointDir_.c_str(),
         std::strerror(errno), kSocketRetryMs / 1000);
  }
}

void EndpointServer::noteSocket() {
  struct stat st {};
  if (lstat(socketPath_.c_str(), &st) == 0) {
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
  }
}

bool EndpointServer::socketIsOurs() const {
  struct stat st {};
  return lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice_ &&
         st.st_ino == socketInode_;
}

bool EndpointServer::keepSocket() {
  if (socketIsOurs()) {
    socketRetryMs_ = 0;
    return true;
  }
  // Another handheld started at this PIN once the socket was gone: it
  // serves the PIN now, and this one, which nobody can reach, ends.
  int other = -1;
  std::string error;
  const ConnectResult found = connectEndpoint(socketPath_, &other, &error, kConnectWaitMs);
  if (other >= 0) close(other);
  if (found == ConnectResult::kConnected || found == ConnectResult::kNotAccepting) {
    logf(0, "endpoint %s was removed, and another handheld serves PIN 0x%08x there now: stopping",
         socketPath_.c_str(), static_cast<unsigned>(config_.pin));
    return false;
  }
  const int fd = ensureEndpointDirectory(endpointDir_, &error) ? listenEndpoint(socketPath_, &error) : -1;
  if (fd < 0) {
    if (socketRetryMs_ == 0) {
      logf(0, "endpoint %s was removed and cannot be made again (%s): trying again every %d s",
           socketPath_.c_str(), error.c_str(), kSocketRetryMs / 1000);
    }
    socketRetryMs_ = steadyMs() + kSocketRetryMs;
    return true;
  }
  close(listenFd_);
  listenFd_ = fd;
  noteSocket();
  socketRetryMs_ = 0;
  watchEndpoint();
  logf(0, "endpoint %s was removed: made it again", socketPath_.c_str());
  return true;
}

void EndpointServer::stop() {
  if (stopPipe_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe_[1], &byte, 1);
  }
}

bool EndpointServer::run() {
  int timeoutMs = watching_ ? -1 : kSocketRetryMs;  // the first look, without a watch
  bool endpointKept = true;
  // Accepted connections that have asked for nothing but the properties. A
  // listing connects to every handheld and asks only some for their
  // properties: those answers come from here, and a connection gets its
  // thread with its first other request.
  std::vector<int> quiet;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {watchFd_, POLLIN, 0}});
    constexpr size_t kFirstQuiet = 4;
    for (int fd : quiet) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      logf(0, "poll failed: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      char drain[16];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    // A change in the endpoint folder, or a retry due: the socket is looked
    // at. A new listener takes connections from the next round on.
    bool newListener = false;
    const bool lookDue = !watching_ && steadyMs() >= nextLookMs_;
    if (lookDue) nextLookMs_ = steadyMs() + kSocketRetryMs;
    if (fds[3].revents != 0 || (socketRetryMs_ != 0 && steadyMs() >= socketRetryMs_) || lookDue) {
      alignas(inotify_event) char events[4096];
      while (read(watchFd_, events, sizeof events) > 0) {
      }
      const int before = listenFd_;
      if (!keepSocket()) {
        endpointKept = false;
        break;
      }
      newListener = listenFd_ != before;
    }
    timeoutMs = checkpointDue_.load() ? checkpointIfIdle() : -1;
    for (const int64_t dueMs : {socketRetryMs_, watching_ ? int64_t{0} : nextLookMs_}) {
      if (dueMs == 0) continue;
      const int retryMs = static_cast<int>(std::max<int64_t>(0, dueMs - steadyMs()));
      timeoutMs = timeoutMs < 0 ? retryMs : std::min(timeoutMs, retryMs);
    }
    quiet.clear();
    for (size_t i = kFirstQuiet; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      switch (fds[i].revents == 0 ? QuietStep::kQuiet : stepQuiet(fd)) {
        case QuietStep::kQuiet:
          quiet.push_back(fd);
          break;
        case QuietStep::kServe:
          startServing(fd);
          break;
        case QuietStep::kEnd:
          close(fd);
          break;
      }
    }
    if (fds[0].revents == 0 || newListener) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the open connections a moment to end
      // instead of spinning on a socket that stays readable.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (!peerIsCurrentUser(fd, true)) {
      logf(1, "connection from another user refused");
      close(fd);
      continue;
    }
    quiet.push_back(fd);
  }
  // Closing: no new connections, every open one ended, the socket removed.
  for (int fd : quiet) close(fd);
  close(listenFd_);
  listenFd_ = -1;
  if (socketIsOurs()) unlink(socketPath_.c_str());
  std::unique_lock<std::mutex> lock(connectionsMutex_);
  for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  connectionsDone_.wait(lock, [this] { return connections_.empty(); });
  return endpointKept;
}

void EndpointServer::startServing(int fd) {
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.insert(fd);
  }
  try {
    std::thread([this, fd] { serve(fd); }).detach();
  } catch (const std::exception& e) {
    // No thread to serve it (a task or memory limit): this connection
    // ends, the handheld and the others go on.
    logf(0, "connection refused: no thread for it (%s)", e.what());
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.erase(fd);
    close(fd);
  }
}

void EndpointServer::serve(int fd) {
  {
    Connection connection(*this, fd);
    connection.run();
  }
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  close(fd);
  connections_.erase(fd);
  connectionsDone_.notify_all();
}

}  // namespace modhaul::handheld
