// The password callback that the front end hands to loaderConnect: offers
// the -w password once, otherwise prompts on the console. Password texts
// are wiped as soon as the connect is over.
#ifndef MODHAUL_CLI_PASSWORD_H_
#define MODHAUL_CLI_PASSWORD_H_

#include <cstdint>

#include "cli/terminal.h"

namespace modhaul::cli {

// Keeps a copy of the -w text (which may be empty); `option` is what gave
// it, for messages ("-w", or "--password-file" for one read from a file).
void setCommandLinePassword(const char* text, const char* option = "-w");
// The option that gave the -w text ("-w" when none did).
const char* commandLinePasswordOption();
// True once the -w text was handed to the library.
bool passwordHandedOut();
// Whether -w gave a password.
bool hasCommandLinePassword();

// The prompt with its keys taken from `keys`. Returns the password (valid
// until the next prompt or wipePasswords) or null to refuse.
const char* promptForPassword(KeySource& keys, int32_t maxAttempts, int32_t attemptsLeft);

// PasswordCallback: promptForPassword on the console.
const char* passwordPrompt(int32_t maxAttempts, int32_t attemptsLeft);

// Overwrites the typed password and the -w copy (the -w copy not while it
// is kept).
void wipePasswords();

// For a command that connects again and again (eventlog --follow): keeps
// the -w copy past wipePasswords until called with false, which wipes it.
void keepCommandLinePassword(bool keep);

// PasswordCallback that never reads keys: the -w text, offered again at
// every connect (never on the last attempt), else null.
const char* commandLinePasswordOnly(int32_t maxAttempts, int32_t attemptsLeft);

// Forgets the -w text and the handed-out mark (tests).
void resetPasswordState();

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_PASSWORD_H_
