// The handheld's device endpoint: a Unix stream socket
// D/handheld-<pin as 8 hex digits>.sock that speaks the endpoint frames.
//
// Several connections are served at once: any of them may ask for the
// properties, and one at a time holds the loader channel ("QVX_Modhaul").
// run() answers property queries itself; a connection gets a thread of its
// own with its first other request.
// Opening the channel runs the password challenge when the device has a
// password; once open, D frames carry the loader's packets (a header and
// its payload as two messages) to the request handler. A malformed frame or packet closes that connection; a peer of
// another user is disconnected at once; a vanished peer only ends its own
// connection.
#ifndef MODHAUL_HANDHELD_ENDPOINT_SERVER_H_
#define MODHAUL_HANDHELD_ENDPOINT_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "handheld/device.h"
#include "handheld/request_handler.h"

namespace modhaul::handheld {

constexpr const char* kLoaderChannelName = "QVX_Modhaul";

class EndpointServer {
 public:
  EndpointServer(Device& device, const Config& config);
  ~EndpointServer();
  EndpointServer(const EndpointServer&) = delete;
  EndpointServer& operator=(const EndpointServer&) = delete;

  // Creates the endpoint directory (0700) when missing and listens on the
  // socket, replacing a stale file. False with *error otherwise.
  bool start(std::string* error);
  const std::string& socketPath() const { return socketPath_; }

  // Accepts and serves connections until stop() is called; then closes
  // every connection, waits for their threads and removes the socket.
  // After requests, once none has come for kIdleCheckpointMs, it has the
  // store checkpoint (Store::checkpoint) under the device lock.
  // A socket removed meanwhile (its folder cleaned up, or gone with the
  // runtime folder) is made again at once, or every kSocketRetryMs while
  // its folder cannot be made or cannot be watched. False when it ended because another
  // handheld serves the PIN at that path by then.
  bool run();

  static constexpr int kIdleCheckpointMs = 100;
  static constexpr int kSocketRetryMs = 2000;
  // Safe to call from a signal handler.
  void stop();

 private:
  class Connection;
  enum class QuietStep {
    kQuiet,  // nothing more to do now (a property query was answered)
    kServe,  // another request: the connection needs its thread
    kEnd,    // the peer left, or did not take the answer: close it
  };
  // A connection without a thread has something to read: answers a lone
  // property query at once, without blocking.
  QuietStep stepQuiet(int fd) const;
  // Sends the properties frame, blocking.
  bool sendProperties(int fd) const;
  // Serves a connection on a thread of its own; closes it when no thread
  // can be made.
  void startServing(int fd);
  void serve(int fd);
  // A request was served: the store may have changes to checkpoint.
  void noteRequest();
  // Checkpoints when no request came for kIdleCheckpointMs; otherwise
  // returns how many milliseconds remain.
  int checkpointIfIdle();
  // Watches the endpoint folder for the socket's removal (when the system
  // allows it; else the socket is looked at only when a retry is due).
  void watchEndpoint();
  // Notes which file the socket path names now (the socket just made), so
  // that socketIsOurs() can tell it from one made since by another handheld.
  void noteSocket();
  bool socketIsOurs() const;
  // Makes the socket again when its path no longer names it: true when it
  // is there (or a retry is due later), false when another handheld
  // serves the PIN there now.
  bool keepSocket();

  Device& device_;
  const Config& config_;
  RequestHandler handler_;
  const std::vector<uint8_t> propertiesFrame_;  // the whole q frame
  std::mutex deviceMutex_;   // serialises the device and the handler
  int channelOwner_ = -1;    // fd of the connection holding the channel

  std::string endpointDir_;
  std::string socketPath_;
  // The socket file this handheld made: at its end it removes the path
  // only while it still names that file, not one a handheld started since
  // put there (after this one's was deleted).
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  int listenFd_ = -1;
  int watchFd_ = -1;           // inotify on the endpoint folder
  bool watching_ = false;      // the folder is watched; else looked at every kSocketRetryMs
  int64_t nextLookMs_ = 0;     // steady time of the next look while not watching
  int64_t socketRetryMs_ = 0;  // steady time of the next try while the socket is gone; 0: none
  int stopPipe_[2] = {-1, -1};
  int wakePipe_[2] = {-1, -1};  // a request after a checkpoint wakes run()
  std::atomic<bool> checkpointDue_{false};
  std::atomic<int64_t> lastRequestMs_{0};  // steady clock

  std::mutex connectionsMutex_;
  std::condition_variable connectionsDone_;
  std::set<int> connections_;
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_ENDPOINT_SERVER_H_
