/* The two plain-C peers of bench_transfers.sh, written with no code of the
 * project so that they measure the socket and nothing else:
 *
 *   transfer_peer raw upload|download PIECES
 *     The raw baseline: two processes on a socketpair exchange PIECES loader
 *     pieces as the link frames them, stop and wait. An upload piece is a
 *     data frame with the 4-byte header {104, 0, 2040} and a data frame with
 *     2040 bytes, answered by a 'd' header frame; a download piece is a 104
 *     header frame answered by an 'n' header frame and 2040 bytes. Each side
 *     writes a message's frames in one write and reads whatever has arrived
 *     into one buffer. Prints the wall-clock microseconds of the exchange.
 *
 *   transfer_peer endpoint PIN
 *     The minimal endpoint: listens at $XDG_RUNTIME_DIR/modhaul/bench-<PIN
 *     in hex>.sock (the directory must exist with mode 0700), serves one
 *     connection after another until SIGTERM, and answers the loader as a
 *     handheld that takes every upload: 100 gets 'e', 122 nothing, any
 *     other request 'd'. Prints "ready" when it listens.
 *
 * Frames: u32 little-endian length (type + body), u8 type, body. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kPiece = 2040, kFrameHeader = 5, kMaxFrame = 65537, kBufferSize = 1 << 16 };
enum { kCmdHandshake = 100, kCmdPiece = 104, kCmdCancel = 122 };
enum { kReplyDone = 'd', kReplyHandshake = 'e', kReplyMore = 'n' };

static void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Appends a frame to out at *used; returns the new length. */
static size_t frame(uint8_t* out, size_t used, uint8_t type, const uint8_t* body, size_t size) {
  put32(out + used, (uint32_t)(size + 1));
  out[used + 4] = type;
  if (size > 0) memcpy(out + used + kFrameHeader, body, size);
  return used + kFrameHeader + size;
}

/* Appends a loader packet as its data frames: header, then the payload. */
static size_t packet(uint8_t* out, size_t used, uint8_t code, const uint8_t* payload, size_t size) {
  const uint8_t header[4] = {code, 0, (uint8_t)(size & 0xFF), (uint8_t)(size >> 8)};
  used = frame(out, used, 'D', header, sizeof header);
  return size > 0 ? frame(out, used, 'D', payload, size) : used;
}

static int writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

/* Incoming bytes; frames are taken from the buffer in place. */
struct Input {
  int fd;
  uint8_t bytes[kBufferSize + kMaxFrame];
  size_t at, end;
};

/* Sets *type, *body and *size to the next whole frame, reading when the
 * buffer holds none; 0 at the end of the stream or on a malformed frame. */
static int nextFrame(struct Input* in, uint8_t* type, const uint8_t** body, size_t* size) {
  for (;;) {
    size_t have = in->end - in->at;
    if (have >= kFrameHeader) {
      uint32_t length = get32(in->bytes + in->at);
      if (length == 0 || length > kMaxFrame) return 0;
      if (have >= 4 + (size_t)length) {
        *type = in->bytes[in->at + 4];
        *body = in->bytes + in->at + kFrameHeader;
        *size = length - 1;
        in->at += 4 + length;
        return 1;
      }
    }
    if (in->at > 0) {
      memmove(in->bytes, in->bytes + in->at, have);
      in->at = 0;
      in->end = have;
    }
    ssize_t n = read(in->fd, in->bytes + in->end, sizeof in->bytes - in->end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    in->end += (size_t)n;
  }
}

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* ---- The raw baseline ------------------------------------------------- */

static struct Input g_input;

/* The far end: answers every request as the minimal endpoint's loader does. */
static void rawServe(int fd, int download) {
  static uint8_t out[2 * kFrameHeader + 4 + kPiece];
  static const uint8_t piece[kPiece];
  g_input.fd = fd;
  uint8_t type;
  const uint8_t* body;
  size_t size;
  int payloadDue = 0;
  while (nextFrame(&g_input, &type, &body, &size)) {
    if (type != 'D') return;
    if (!payloadDue && size == 4 && (body[2] | body[3] << 8) > 0) {
      payloadDue = 1;
      continue;
    }
    payloadDue = 0;
    size_t n = download ? packet(out, 0, kReplyMore, piece, kPiece) : packet(out, 0, kReplyDone, NULL, 0);
    if (!writeAll(fd, out, n)) return;
  }
}

static int raw(const char* direction, long pieces) {
  const int download = strcmp(direction, "download") == 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    perror("socketpair");
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    close(fds[0]);
    rawServe(fds[1], download);
    _exit(0);
  }
  close(fds[1]);
  static uint8_t request[2 * kFrameHeader + 4 + kPiece];
  static uint8_t payload[kPiece];
  memset(payload, 0x5A, sizeof payload);
  const size_t requestSize = download ? packet(request, 0, kCmdPiece, NULL, 0)
                                      : packet(request, 0, kCmdPiece, payload, kPiece);
  const size_t answerFrames = download ? 2 : 1;
  g_input.fd = fds[0];
  const double start = nowUs();
  for (long i = 0; i < pieces; ++i) {
    if (!writeAll(fds[0], request, requestSize)) return 1;
    for (size_t f = 0; f < answerFrames; ++f) {
      uint8_t type;
      const uint8_t* body;
      size_t size;
      if (!nextFrame(&g_input, &type, &body, &size)) {
        fprintf(stderr, "transfer_peer: the raw peer stopped answering\n");
        return 1;
      }
    }
  }
  const double elapsed = nowUs() - start;
  close(fds[0]);
  waitpid(child, NULL, 0);
  printf("%.0f\n", elapsed);
  return 0;
}

/* ---- The minimal endpoint --------------------------------------------- */

static volatile sig_atomic_t g_stop = 0;
static void onTerm(int signal) {
  (void)signal;
  g_stop = 1;
}

static int sameUser(int fd) {
  struct ucred cred;
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
         (cred.uid == getuid() || cred.uid == 0);
}

static void serve(int fd, int32_t pin) {
  static uint8_t out[256];
  g_input.fd = fd;
  g_input.at = g_input.end = 0;
  uint8_t type;
  const uint8_t* body;
  size_t size;
  uint8_t header[4];
  int payloadDue = 0;
  while (nextFrame(&g_input, &type, &body, &size)) {
    size_t n = 0;
    switch (type) {
      case 'Q': { /* properties: ZKPIN = the PIN in decimal */
        char value[16];
        int length = snprintf(value, sizeof value, "%" PRId32, pin);
        uint8_t props[32] = {5, 0, 'Z', 'K', 'P', 'I', 'N', (uint8_t)length, 0};
        memcpy(props + 9, value, (size_t)length);
        n = frame(out, 0, 'q', props, 9 + (size_t)length);
        break;
      }
      case 'O': {
        const uint8_t sync = 1;
        n = frame(out, 0, 'Y', NULL, 0);
        n = frame(out, n, 'D', &sync, 1);
        payloadDue = 0;
        break;
      }
      case 'C':
        n = frame(out, 0, 'Z', NULL, 0);
        break;
      case 'F':
        n = frame(out, 0, 'f', NULL, 0);
        break;
      case 'D': {
        if (!payloadDue) {
          if (size != 4) return;
          memcpy(header, body, 4);
          if ((header[2] | header[3] << 8) > 0) {
            payloadDue = 1;
            break;
          }
        }
        payloadDue = 0;
        if (header[0] == kCmdCancel) break;
        n = packet(out, 0, header[0] == kCmdHandshake ? kReplyHandshake : kReplyDone, NULL, 0);
        break;
      }
      default:
        return;
    }
    if (n > 0 && !writeAll(fd, out, n)) return;
  }
}

static int endpoint(const char* pinText) {
  const int32_t pin = (int32_t)strtoul(pinText, NULL, 0);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (runtime == NULL ||
      snprintf(address.sun_path, sizeof address.sun_path, "%s/modhaul/bench-%08" PRIx32 ".sock", runtime,
               (uint32_t)pin) >= (int)sizeof address.sun_path) {
    fprintf(stderr, "transfer_peer: XDG_RUNTIME_DIR unset or too long\n");
    return 1;
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(address.sun_path);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    fprintf(stderr, "transfer_peer: cannot listen at %s: %s\n", address.sun_path, strerror(errno));
    return 1;
  }
  struct sigaction action = {.sa_handler = onTerm};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  printf("ready\n");
  fflush(stdout);
  while (!g_stop) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (sameUser(fd)) serve(fd, pin);
    close(fd);
  }
  unlink(address.sun_path);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "raw") == 0) return raw(argv[2], atol(argv[3]));
  if (argc == 3 && strcmp(argv[1], "endpoint") == 0) return endpoint(argv[2]);
  fprintf(stderr, "usage: transfer_peer raw upload|download PIECES | transfer_peer endpoint PIN\n");
  return 2;
}
