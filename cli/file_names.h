// File-name parts as the transfer commands see them. Paths follow the
// handheld desktop's rules: "/", "\" and a drive ":" all end a directory
// part.
#ifndef MODHAUL_CLI_FILE_NAMES_H_
#define MODHAUL_CLI_FILE_NAMES_H_

#include <string>

namespace modhaul::cli {

// The text after the last directory separator or drive colon.
const char* fileNameComponent(const char* path);
// The file-name component from its last "." on ("" without one).
const char* extensionOf(const char* path);
// The file-name component without its extension.
std::string baseNameOf(const char* path);
// True when the extension is ".jad", ignoring case.
bool isJadFile(const char* path);
// Whether reading `path` reads this process's standard input: "-", or a
// name of the file standard input is open on (/dev/stdin, /dev/fd/0, the
// file it was redirected from).
bool namesStandardInput(const char* path);
// Whether `path` names this process's standard output as a descriptor
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1): a file written there shares
// standard output with the results.
bool namesStandardOutput(const char* path);
// The same for standard error (/dev/stderr, /dev/fd/2, /proc/self/fd/2),
// where the reports go.
bool namesStandardError(const char* path);
// The position of a trailing ".cod" (exact case) found at the last "." of
// the whole text, or null.
char* codSuffix(char* text);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_FILE_NAMES_H_
