// The per-user directory D that holds the device endpoints:
// $XDG_RUNTIME_DIR/modhaul when XDG_RUNTIME_DIR is an absolute path, else
// /tmp/modhaul-<uid>. D must be a real directory (not a symlink) owned by the
// current user with no group or other permission bits. Each handheld is a
// socket D/<name>.sock. The socket helpers live in endpoint_socket.h.
#ifndef MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DIR_H_
#define MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DIR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/endpoint/endpoint_socket.h"

namespace modhaul {

// D for the current user and environment.
std::string endpointDirectory();

// The file name of the endpoint that plays the handheld with this PIN:
// "handheld-<pin as 8 lower-case hex digits>.sock". The virtual handheld
// listens there; a connect by PIN tries it before listing every endpoint.
std::string endpointFileName(int32_t pin);

enum class DirectoryState {
  kUsable,   // exists and passes the checks
  kMissing,  // does not exist: no handheld is attached
  kRefused,  // wrong owner or mode, a symlink, not a directory, unreadable
};

// Checks dir against the rules; on kRefused *error names the path and the
// reason, with the directory's mode and owner, for example
// "endpoint directory /run/user/1000/modhaul has mode 0755 and owner 1000;
// it must be 0700 and yours (user 1000)".
DirectoryState checkEndpointDirectory(const std::string& dir, std::string* error);

// The endpoint side: creates dir with mode 0700 when it is missing (its
// parent must exist), then checks it. False with *error when it is unusable.
bool ensureEndpointDirectory(const std::string& dir, std::string* error);

// Sets *paths to the full paths of the sockets named *.sock directly in dir,
// ordered by file name (byte order). Entries that are not sockets are left
// out; a directory that does not exist gives an empty list. False with
// *error when dir exists but cannot be read (out of descriptors, say): a
// short list would look like fewer handhelds.
bool listEndpointSockets(const std::string& dir, std::vector<std::string>* paths,
                         std::string* error);

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_ENDPOINT_DIR_H_
