// Test support: a private place for device endpoints and virtual handhelds
// started in it.
//
//   EndpointSandbox sandbox;                       // temp XDG_RUNTIME_DIR (0700)
//   HandheldOptions options;
//   options.program = MODHAUL_HANDHELD;
//   options.args = {"--in-use", "app"};            // any knobs
//   Handheld handheld(sandbox, options);
//   ASSERT_TRUE(handheld.start()) << handheld.error();
//   ProcessResult r = runProcess(MODHAUL_TOOL, {"deviceinfo"}, sandbox.environment());
//   handheld.stop();                               // SIGTERM, socket removed
//
// Several handhelds (different PINs) may run in one sandbox. The sandbox
// never touches the caller's own environment: pass environment() to every
// program that must find the handhelds.
#ifndef MODHAUL_TESTS_SUPPORT_HANDHELD_LAUNCHER_H_
#define MODHAUL_TESTS_SUPPORT_HANDHELD_LAUNCHER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/process.h"

namespace modhaul::testing {

class EndpointSandbox {
 public:
  // Makes a temporary directory (mode 0700) that serves as XDG_RUNTIME_DIR
  // and holds the handhelds' stores; it goes with everything in it when
  // the sandbox does.
  EndpointSandbox();
  EndpointSandbox(const EndpointSandbox&) = delete;
  EndpointSandbox& operator=(const EndpointSandbox&) = delete;

  const std::string& root() const { return root_.path(); }
  // The endpoint directory: root() + "/modhaul".
  std::string endpointDirectory() const { return root() + "/modhaul"; }
  // A path inside the sandbox for a file of the test's own.
  std::string file(const std::string& name) const { return root_.file(name); }
  // {"XDG_RUNTIME_DIR=<root>", "XDG_DATA_HOME=<root>/data"} for Process.
  std::vector<std::string> environment() const;

 private:
  TempDir root_{"/tmp"};
};

// The library in the test process finds a sandbox's handhelds through
// ScopedRuntimeDirectory (base/testing/temp_dir.h) on root().

struct HandheldOptions {
  std::string program;       // path of modhaul-handheld (MODHAUL_HANDHELD in e2e tests)
  int32_t pin = 0x2A000001;
  // Empty: a database file in the sandbox named after the PIN, so a
  // restarted handheld with the same PIN finds its data again.
  // ":memory:" keeps nothing.
  std::string store;
  // Set: the handheld is protected by this password (passed through a
  // file, never on the command line).
  std::optional<std::string> password;
  std::vector<std::string> args;  // further options: knobs, -v, ...
};

class Handheld {
 public:
  Handheld(EndpointSandbox& sandbox, HandheldOptions options);
  // Stops the handheld if it still runs.
  ~Handheld();
  Handheld(const Handheld&) = delete;
  Handheld& operator=(const Handheld&) = delete;

  // Starts the program and waits (at most timeoutMs) for its ready line.
  // False with error() set when it does not get ready.
  bool start(int timeoutMs = 20000);
  // SIGTERM, then waits for a clean exit; true when it exited with 0.
  bool stop(int timeoutMs = 20000);
  // SIGKILL, as a crash or power loss would end it.
  void kill();

  int32_t pin() const { return options_.pin; }
  std::string socketPath() const;
  const std::string& storePath() const { return store_; }
  const std::string& error() const { return error_; }
  // The running (or last) process, for its output.
  Process* process() { return process_.get(); }

 private:
  EndpointSandbox& sandbox_;
  HandheldOptions options_;
  std::string store_;
  std::string error_;
  std::unique_ptr<Process> process_;
};

}  // namespace modhaul::testing

#endif  // MODHAUL_TESTS_SUPPORT_HANDHELD_LAUNCHER_H_
