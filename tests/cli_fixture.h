// End-to-end fixture for the command-line tool: a private endpoint sandbox,
// virtual handhelds started in it, a work directory with module files, and
// runs of the real Modhaul binary (TZ=UTC, no controlling terminal, standard
// input from a string or /dev/null) or, for the password prompt, of Modhaul
// on a pseudo-terminal.
#ifndef MODHAUL_TESTS_CLI_FIXTURE_H_
#define MODHAUL_TESTS_CLI_FIXTURE_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/testing/module_builder.h"
#include "tests/support/handheld_launcher.h"
#include "tests/support/process.h"

namespace modhaul::testing {

// What the connect and the disconnect print on standard error.
inline const std::string kConnected = "Connecting to device...\rConnected                 \n";
inline const std::string kDisconnected = "Disconnected\n";
// The usage text's first line, for checks that the usage was printed.
inline constexpr const char* kUsageStart = "Usage: Modhaul [-p<pin>] [-d0|-d1] [-w<password>] [-q] <command>\n";

// What a terminal would show for `raw` output: "\r" returns to the line's
// start, "\b" steps back, later characters overwrite earlier ones; trailing
// blanks of each line are dropped.
std::string screenText(const std::string& raw);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The time text of module files built with the default creation time.
inline constexpr const char* kBuiltTime = "Sat Jul 04 04:05:20 2020";

struct ToolRun {
  bool timedOut = false;
  int status = -1;
  std::string out;
  std::string err;
};

class CliEndToEnd : public ::testing::Test {
 protected:
  // Starts a handheld in the sandbox (in-memory store unless the options
  // name one) and waits for it to be ready.
  Handheld& startHandheld(HandheldOptions options = {});
  Handheld& startHandheld(std::vector<std::string> knobs) {
    HandheldOptions options;
    options.args = std::move(knobs);
    return startHandheld(options);
  }

  // Runs Modhaul with `args` in the work directory.
  ToolRun tool(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
               int timeoutMs = 60000);
  // The same, started and left running (for tests that act meanwhile).
  std::unique_ptr<Process> startTool(const std::vector<std::string>& args);

  // netlib.cod (module netlib 2.1) and app.cod (app 1.0, which depends on
  // netlib) in the work directory.
  void writeAppAndLibrary();
  // Module files in the work directory.
  std::string writeModule(const std::string& file, const ModuleParams& params);
  std::string writeArchive(const std::string& file, const std::vector<ModuleParams>& members);
  std::string writeText(const std::string& file, const std::string& text);
  std::string path(const std::string& file) const { return work_.file(file); }

  // Module parameters with a name and a version, else the builder's defaults.
  static ModuleParams module(const std::string& name, const std::string& version = "1.0");

  EndpointSandbox sandbox_;
  TempDir work_;
  std::vector<std::unique_ptr<Handheld>> handhelds_;
};

// Modhaul on a pseudo-terminal that becomes its controlling terminal: the
// test reads what appears on the screen and types keys.
class TerminalRun {
 public:
  // With `asShellJob`, the tool runs as a job-control shell runs it: in a
  // process group of its own, in the terminal's foreground, under a parent
  // in the same session that waits through its stops. SIGTSTP then stops
  // it (the kernel discards it for a session leader's group, which has no
  // such parent), and signal() goes to that group.
  TerminalRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& directory, bool asShellJob = false);
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until the screen output holds `text` (false on time-out or end).
  bool waitFor(const std::string& text, int timeoutMs = 20000);
  void type(const std::string& keys);
  // Waits for the end; false on time-out.
  bool wait(int timeoutMs = 30000);
  void signal(int sig);
  int status() const { return status_; }
  int termSignal() const { return termSignal_; }
  // Everything shown, with the terminal's "\r\n" line ends turned to "\n".
  std::string screen() const;
  // Echo and line mode of the terminal as the program left it.
  bool echoOn() const;
  bool lineModeOn() const;

 private:
  void readAvailable(int timeoutMs);

  pid_t pid_ = -1;
  bool asShellJob_ = false;
  int master_ = -1;
  int slave_ = -1;  // kept open to read the settings after the end
  std::string output_;
  bool ended_ = false;
  int status_ = -1;
  int termSignal_ = 0;
};

}  // namespace modhaul::testing

#endif  // MODHAUL_TESTS_CLI_FIXTURE_H_
