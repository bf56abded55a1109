// Keeps the descriptors the library opens off 0, 1 and 2. A program that
// closed its standard output or error before calling the library (a
// daemon, say) gets those numbers back from the kernel for the library's
// next sockets and files; its own printf, and the library's messages on
// the standard streams, would then land in the handheld's socket or in a
// file being saved.
#ifndef MODHAUL_BASE_HIGH_DESCRIPTOR_H_
#define MODHAUL_BASE_HIGH_DESCRIPTOR_H_

#include <cstdio>

namespace modhaul {

// `fd` itself when it is negative or above 2. Otherwise a copy numbered 3
// or above with close-on-exec set (the open file's flags, such as
// O_NONBLOCK, are shared), and `fd` is closed; -1 with errno set, `fd`
// closed as well, when no copy can be made.
int highDescriptor(int fd);

// The same for a stream opened with `mode` (the mode fdopen takes):
// `file` itself, or a stream on the moved descriptor with `file` closed;
// null when that fails (`file` closed as well).
std::FILE* highDescriptor(std::FILE* file, const char* mode);

}  // namespace modhaul

#endif  // MODHAUL_BASE_HIGH_DESCRIPTOR_H_
