/*
 * Starts a handheld program as a child Process in the sandbox with its PIN and store, then waits
 * for a line containing ready before the test goes on. The sandbox's variables reach only the
 * child. Socket, store and password file names all carry the PIN as eight hex digits.
 */
#include "tests/support/handheld_launcher.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace modhaul::testing {

// Creates root()/data up front so XDG_DATA_HOME names an existing directory.
EndpointSandbox::EndpointSandbox() { mkdir(file("data").c_str(), 0700); }

std::vector<std::string> EndpointSandbox::environment() const {
  return {"XDG_RUNTIME_DIR=" + root(), "XDG_DATA_HOME=" + file("data")};
}

Handheld::Handheld(EndpointSandbox& sandbox, HandheldOptions options)
    : sandbox_(sandbox), options_(std::move(options)) {
  store_ = options_.store;
  if (store_.empty()) {
    char name[48];
    // PIN 0x2A000001 gives handheld-2a000001.db, the same name on every start with that PIN.
    std::snprintf(name, sizeof name, "handheld-%08x.db", static_cast<unsigned>(options_.pin));
    store_ = sandbox_.file(name);
  }
}

Handheld::~Handheld() {
  if (process_ && !process_->exited()) stop();
}

std::string Handheld::socketPath() const {
  char name[48];
  std::snprintf(name, sizeof name, "/handheld-%08x.sock", static_cast<unsigned>(options_.pin));
  return sandbox_.endpointDirectory() + name;
}

bool Handheld::start(int timeoutMs) {
  std::vector<std::string> args{"--pin", std::to_string(options_.pin), "--store", store_};
  if (options_.password) {
    char name[48];
    std::snprintf(name, sizeof name, "password-%08x", static_cast<unsigned>(options_.pin));
    std::string file = sandbox_.file(name);
    // Only the owner can read the password file, which is passed as --password-file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *options_.password << "\n";
    chmod(file.c_str(), 0600);
    args.insert(args.end(), {"--password-file", file});
  }
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  process_ = std::make_unique<Process>(options_.program, args, sandbox_.environment());
  if (!process_->started()) {
    error_ = "cannot run " + options_.program;
    return false;
  }
  std::string line;
  // No line in time, or a first line without ready, is a failure: the child is killed and its
  // stderr goes into error().
  if (!process_->readLine(&line, timeoutMs) || line.find("ready") == std::string::npos) {
    process_->kill();
    process_->wait(timeoutMs);
    error_ = "handheld did not get ready: " + line + "\n" + process_->err();
    return false;
  }
  return true;
}

bool Handheld::stop(int timeoutMs) {
  // A handheld that already ended succeeds only if it exited with 0; one never started gives
  // false.
  if (!process_ || process_->exited()) return process_ && process_->exitCode() == 0;
  process_->kill(SIGTERM);
  if (!process_->wait(timeoutMs)) {
    process_->kill();
    process_->wait(timeoutMs);
    return false;
  }
  return process_->exitCode() == 0;
}

void Handheld::kill() {
  if (!process_) return;
  process_->kill(SIGKILL);
  process_->wait(20000);
}

}  // namespace modhaul::testing
