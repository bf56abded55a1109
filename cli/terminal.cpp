#include "cli/terminal.h"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace modhaul::cli {
namespace {

// State shared with the signal handler: only plain values that it can read
// safely.
volatile sig_atomic_t g_rawActive = 0;
int g_terminalFd = -1;
struct termios g_saved;
struct termios g_changed;

// SIGPIPE too: the prompt's text going to a pipe whose reader has gone.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void restoreSettings() {
  if (g_rawActive) {
    tcsetattr(g_terminalFd, TCSANOW, &g_saved);
    g_rawActive = 0;
  }
}

void onSignal(int sig) {
  restoreSettings();
  // Let the signal do what it would have done.
  signal(sig, SIG_DFL);
  raise(sig);
}

struct sigaction g_previousStop;

// SIGTSTP (Ctrl-Z at a prompt that reads lines, or kill): the terminal gets
// its settings back while the process is stopped, and the changed ones
// again once it goes on (fg), so that the typing after it is hidden too:
// a shell that puts its own settings back meanwhile would show it.
void onStop(int) {
  const int savedErrno = errno;
  const bool active = g_rawActive != 0;
  restoreSettings();
  struct sigaction stop = {};
  struct sigaction mine = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  raise(SIGTSTP);                           // held: the handler blocks it
  sigprocmask(SIG_UNBLOCK, &set, nullptr);  // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &set, nullptr);
  sigaction(SIGTSTP, &mine, nullptr);
  if (active && tcsetattr(g_terminalFd, TCSANOW, &g_changed) == 0) g_rawActive = 1;
  errno = savedErrno;
}

void installHandlers() {
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    sigaction(kSignals[i], &action, &g_previous[i]);
    // A signal the process was started to ignore (nohup's SIGHUP, a shell's
    // ignored SIGPIPE) stays ignored: it would not end the process.
    if (g_previous[i].sa_handler == SIG_IGN) sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  action.sa_handler = onStop;
  sigaction(SIGTSTP, &action, &g_previousStop);
  if (g_previousStop.sa_handler == SIG_IGN) sigaction(SIGTSTP, &g_previousStop, nullptr);
}

void removeHandlers() {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  sigaction(SIGTSTP, &g_previousStop, nullptr);
}

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Gives terminal `fd` (now set as `saved`) the settings `changed`, with the
// handlers that put `saved` back on a signal. False, with nothing changed,
// when the terminal refuses them.
bool changeSettings(int fd, const struct termios& saved, const struct termios& changed) {
  g_terminalFd = fd;
  g_saved = saved;
  g_changed = changed;
  installHandlers();
  g_rawActive = 1;
  if (tcsetattr(fd, TCSANOW, &changed) == 0) return true;
  g_rawActive = 0;
  removeHandlers();
  g_terminalFd = -1;
  return false;
}

// Puts back what changeSettings changed, and its handlers.
void endChange() {
  restoreSettings();
  removeHandlers();
  g_terminalFd = -1;
}

}  // namespace

ConsoleKeys::ConsoleKeys() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return;
  }
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (!changeSettings(fd, saved, raw)) {
    close(fd);
    return;
  }
  fd_ = fd;
}

ConsoleKeys::~ConsoleKeys() {
  if (fd_ < 0) return;
  endChange();
  close(fd_);
}

void ConsoleKeys::discardPending() {
  // Piped input is the answer itself: only a terminal's type-ahead goes.
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

int ConsoleKeys::readKey() {
  int fd = fd_ >= 0 ? fd_ : STDIN_FILENO;
  unsigned char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

void ConsoleKeys::writeMask() {
  if (fd_ >= 0) writeAll(fd_, "*", 1);
}

void ConsoleKeys::eraseMask() {
  if (fd_ >= 0) writeAll(fd_, "\b \b", 3);
}

HiddenTyping::HiddenTyping(int fd) {
  struct termios saved;
  if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return;
  struct termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;
  active_ = changeSettings(fd, saved, hidden);
}

// The caller's descriptor stays open.
HiddenTyping::~HiddenTyping() {
  if (active_) endChange();
}

void restoreTerminal() { restoreSettings(); }

}  // namespace modhaul::cli
