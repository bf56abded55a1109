// Keystrokes for the password prompt. With a controlling terminal, keys are
// read from /dev/tty without echo and without waiting for a line end, and
// the masking "*" is written there; the terminal's settings are put back on
// every way out (normal return, endProcess, SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE; one the process ignores stays ignored), and while a
// SIGTSTP keeps the process stopped. Without a terminal, one line is read
// from standard input.
#ifndef MODHAUL_CLI_TERMINAL_H_
#define MODHAUL_CLI_TERMINAL_H_

namespace modhaul::cli {

// What the password prompt reads keys from and echoes masks to.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Throws away keystrokes typed before the prompt.
  virtual void discardPending() = 0;
  // The next keystroke (0..255), or -1 when no more input can come.
  virtual int readKey() = 0;
  // Shows one masked character, and takes one back.
  virtual void writeMask() = 0;
  virtual void eraseMask() = 0;
  // Whether a person types the keys (a terminal), not a pipe or a file.
  virtual bool interactive() const = 0;
};

// Opens the controlling terminal in raw mode for the life of the object, or
// falls back to standard input when there is none.
class ConsoleKeys final : public KeySource {
 public:
  ConsoleKeys();
  ~ConsoleKeys() override;
  ConsoleKeys(const ConsoleKeys&) = delete;
  ConsoleKeys& operator=(const ConsoleKeys&) = delete;

  void discardPending() override;
  int readKey() override;
  void writeMask() override;
  void eraseMask() override;
  bool interactive() const override { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the terminal, or -1 for standard input
};

// While it lives, a terminal at `fd` (standard input named by
// --password-file=-) shows no typed characters but the line end; lines are
// still edited and Ctrl-C still ends the process. The settings are put back
// on every way out, as ConsoleKeys puts them back. Nothing changes when `fd`
// is no terminal.
class HiddenTyping final {
 public:
  explicit HiddenTyping(int fd);
  ~HiddenTyping();
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

  // Whether `fd` is a terminal whose echo was turned off.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Puts the terminal settings back if a prompt changed them. Safe to call at
// any time, also when nothing was changed.
void restoreTerminal();

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_TERMINAL_H_
