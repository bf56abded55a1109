// --password-file=FILE: the -w password read from a file (or a pipe, as
// bash's <(...) gives), so that it never shows among the arguments of a
// running process.
#ifndef MODHAUL_CLI_PASSWORD_FILE_H_
#define MODHAUL_CLI_PASSWORD_FILE_H_

#include <string>

namespace modhaul::cli {

// Reads the password from the first line of the file at `path` ("-":
// standard input) into
// *password: the text before the first line end (a "\r" before it is
// dropped), which may be empty, as -w alone gives; input without even a
// line end is refused. A regular file that its
// group or others may use is refused, as it shares the password. A terminal
// gets a "Password: " prompt on standard error and does not show the line
// typed. Returns what is wrong (the password is then empty), or an empty
// text.
std::string readPasswordFile(const std::string& path, std::string* password);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_PASSWORD_FILE_H_
