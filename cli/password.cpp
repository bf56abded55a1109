#include "cli/password.h"

#include <cstring>
#include <string>

#include "cli/console.h"

namespace modhaul::cli {
namespace {

constexpr int kPasswordCapacity = 256;  // 255 characters and a terminator

bool g_hasCommandLinePassword = false;
const char* g_commandLinePasswordOption = "-w";
std::string g_commandLinePassword;
bool g_handedOut = false;
bool g_keepCommandLinePassword = false;
char g_passwordBuffer[kPasswordCapacity];

void wipe(void* data, size_t size) {
  // A plain memset of a buffer that is not read again may be optimised out.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}

}  // namespace

void setCommandLinePassword(const char* text, const char* option) {
  wipe(g_commandLinePassword.data(), g_commandLinePassword.size());
  g_commandLinePassword.assign(text);
  g_hasCommandLinePassword = true;
  g_commandLinePasswordOption = option;
}

const char* commandLinePasswordOption() { return g_commandLinePasswordOption; }

bool passwordHandedOut() { return g_handedOut; }

namespace {

// The decisions that need no keys: the handed-out and -w rules and the
// erase notice. Returns true when `answer` is decided without reading.
bool answerWithoutKeys(int32_t attemptsLeft, const char** answer) {
  *answer = nullptr;
  if (g_handedOut) return true;
  if (g_hasCommandLinePassword && attemptsLeft != 1) {
    g_handedOut = true;
    *answer = g_commandLinePassword.c_str();
    return true;
  }
  if (attemptsLeft == 0) {
    statusOut("\nYour device is likely being erased right now.  Please wait.\n");
    return true;
  }
  return false;
}

void printPrompt(int32_t maxAttempts, int32_t attemptsLeft) {
  if (attemptsLeft == 1) {
    statusOut("\nThis is your last attempt.  If you enter an incorrect password,\n");
    statusOut("the contents of your device will be erased.  Use Ctrl-Break to quit.\n");
    statusOut("Enter password: ");
  } else if (maxAttempts == -1) {
    statusOut("\nEnter password (%d left): ", static_cast<int>(attemptsLeft));
  } else {
    statusOut("\nEnter password (%d/%d): ", static_cast<int>(maxAttempts - attemptsLeft + 1),
              static_cast<int>(maxAttempts));
  }
}

// Keys typed before the prompt are thrown away before it appears, so that
// nothing typed after it is lost.
const char* readPassword(KeySource& keys, int32_t maxAttempts, int32_t attemptsLeft) {
  // -w gave the password and is held back on the last attempt. Without a
  // terminal the prompt would take whatever standard input holds (the next
  // line of a script's loop) as the last answer, and a wrong one erases
  // the device: refused instead.
  if (attemptsLeft == 1 && g_hasCommandLinePassword && !keys.interactive()) {
    statusOut("\nThis is your last attempt, which %s does not answer; without a terminal it is not asked.\n",
              g_commandLinePasswordOption);
    return nullptr;
  }
  keys.discardPending();
  printPrompt(maxAttempts, attemptsLeft);
  int count = 0;
  for (;;) {
    int key = keys.readKey();
    switch (key) {
      case -1:  // input ended: what was typed counts, nothing typed refuses
        if (count == 0) return nullptr;
        [[fallthrough]];
      case '\r':
      case '\n':
        g_passwordBuffer[count] = '\0';
        return g_passwordBuffer;
      case 27:  // Escape
      case 3:   // Ctrl-C
        wipe(g_passwordBuffer, sizeof g_passwordBuffer);
        return nullptr;
      case '\b':
      case 127:  // the backspace key of most terminals
        if (count > 0) {
          --count;
          keys.eraseMask();
        }
        break;
      default:
        // The count stops at 255: later characters land where the
        // terminator goes and are lost, so the text keeps the first 255.
        g_passwordBuffer[count] = static_cast<char>(key);
        keys.writeMask();
        if (count < kPasswordCapacity - 1) ++count;
        break;
    }
  }
}

}  // namespace

const char* promptForPassword(KeySource& keys, int32_t maxAttempts, int32_t attemptsLeft) {
  const char* answer;
  if (answerWithoutKeys(attemptsLeft, &answer)) return answer;
  return readPassword(keys, maxAttempts, attemptsLeft);
}

const char* passwordPrompt(int32_t maxAttempts, int32_t attemptsLeft) {
  const char* answer;
  if (answerWithoutKeys(attemptsLeft, &answer)) return answer;
  ConsoleKeys keys;
  return readPassword(keys, maxAttempts, attemptsLeft);
}

void wipePasswords() {
  wipe(g_passwordBuffer, sizeof g_passwordBuffer);
  if (!g_keepCommandLinePassword) wipe(g_commandLinePassword.data(), g_commandLinePassword.size());
}

void keepCommandLinePassword(bool keep) {
  g_keepCommandLinePassword = keep;
  if (!keep) wipePasswords();
}

bool hasCommandLinePassword() { return g_hasCommandLinePassword; }

const char* commandLinePasswordOnly(int32_t, int32_t attemptsLeft) {
  if (!g_hasCommandLinePassword || attemptsLeft == 1) return nullptr;
  g_handedOut = true;
  return g_commandLinePassword.c_str();
}

void resetPasswordState() {
  wipePasswords();
  g_commandLinePassword.clear();
  g_hasCommandLinePassword = false;
  g_commandLinePasswordOption = "-w";
  g_handedOut = false;
}

}  // namespace modhaul::cli
