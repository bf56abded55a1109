// Password-protected handhelds: the -w password, its SHA-1 form, answers
// typed on a terminal or piped in, the last-attempt warning, and the
// terminal put back however the prompt ends.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

// SHA-1 of "secret".
const char* const kSecretDigest = "e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4";

class CliPassword : public CliEndToEnd {
 protected:
  Handheld& startProtected(int maxAttempts = 10, std::vector<std::string> knobs = {}) {
    HandheldOptions options;
    options.password = "secret";
    options.args = {"--max-attempts", std::to_string(maxAttempts)};
    options.args.insert(options.args.end(), knobs.begin(), knobs.end());
    return startHandheld(options);
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env = sandbox_.environment();
    env.push_back("TZ=UTC");
    return env;
  }
  bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
};

TEST_F(CliPassword, CommandLinePasswordAndDigest) {
  startProtected();
  std::string upper = kSecretDigest;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (const std::string& option : {std::string("-wsecret"), "-wSHA#" + std::string(kSecretDigest), "-WSHA#" + upper}) {
    ToolRun r = tool({option, "dir", "-1"});
    EXPECT_EQ(r.status, 0) << option << "\n" << r.err;
    EXPECT_EQ(r.err, kConnected + kDisconnected) << option;
  }
}

// --password-file: the -w password from a file the owner alone may read, so
// that scripts and fleets never show it among a process's arguments.
TEST_F(CliPassword, PasswordFile) {
  startProtected();
  const std::string file = writeText("pw", "secret\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ToolRun r = tool({"--password-file=" + file, "dir", "-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kConnected + kDisconnected);
  ToolRun fleet = tool({"--all", "--password-file=" + file, "dir", "-1"});
  EXPECT_EQ(fleet.status, 0) << fleet.err;
  ToolRun piped = tool({"--password-file=-", "dir", "-1"}, std::string("secret\n"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, kConnected + kDisconnected);

  const std::string wrong = writeText("wrong", "wrong\n");
  ASSERT_EQ(chmod(wrong.c_str(), 0600), 0);
  r = tool({"--password-file=" + wrong, "dir"});
  EXPECT_EQ(r.status, 29);
  EXPECT_TRUE(endsWith(r.err, "Error: invalid password\n")) << r.err;

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  ASSERT_EQ(chmod(wrong.c_str(), 0644), 0);
  const Refusal refusals[] = {
      {{"--password-file=" + file, "-wsecret", "dir"}, "Error: give -w or --password-file, not both\n"},
      {{"--pins=@-", "--password-file=-", "dir"},
       "Error: --pins and --password-file would both read standard input; give one a file\n"},
      {{"--pins=@/dev/stdin", "--password-file=-", "dir"},
       "Error: --pins and --password-file would both read standard input; give one a file\n"},
      {{"--pins=@-", "--password-file=/dev/stdin", "dir"},
       "Error: --pins and --password-file would both read standard input; give one a file\n"},
      {{"--password-file=" + wrong, "dir"},
       "Error: --password-file=" + wrong + ": others may read it (mode 0644); make it the owner's alone (chmod 600)\n"},
      {{"--password-file=" + path("none"), "dir"},
       "Error: --password-file=" + path("none") + ": cannot open it: No such file or directory\n"},
      // Standard input with nothing on it (used up, or a producer that
      // failed) sends no empty password, which would cost an attempt.
      {{"--password-file=-", "dir"},
       "Error: --password-file=-: it is empty (for an empty password, give a line end alone)\n"},
      // A command line refused for another reason is refused for that one,
      // before the file is read (which on a terminal would ask for nothing).
      {{"--password-file=" + path("none"), "--into=x", "dir"}, "Error: --into applies to save and screenshot, not dir\n"},
      {{"--password-file=" + path("none"), "--all", "-p0x2100000A", "dir"},
       "Error: --all runs on every attached handheld; leave out -p\n"},
  };
  for (const Refusal& c : refusals) {
    ToolRun refused = tool(c.args);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, c.message);
  }
  // A command that never connects does not read it.
  ToolRun local = tool({"--password-file=" + path("none"), "info", "missing.cod"});
  EXPECT_EQ(local.status, 8) << local.err;  // unable to open file
  // One wrong attempt of ten: the right one still works.
  EXPECT_EQ(tool({"-wsecret", "dir"}).status, 0);
}

// --password-file=- on a terminal: the line typed there is the password,
// and it never shows; the echo is back however the line ends.
TEST_F(CliPassword, PasswordFileTypedOnATerminalDoesNotShow) {
  startProtected();
  struct Case {
    const char* name;
    std::string keys;
    int signal;  // what ends the tool; 0: it succeeds
  } cases[] = {
      {"typed", "secret\r", 0},
      {"ctrl-c", "sec\x03", SIGINT},
  };
  for (const Case& c : cases) {
    TerminalRun term({"--password-file=-", "dir", "-1"}, environment(), work_.path());
    ASSERT_TRUE(term.waitFor("Password: ")) << c.name << term.screen();
    EXPECT_FALSE(term.echoOn()) << c.name;
    term.type(c.keys);
    ASSERT_TRUE(term.wait()) << c.name << term.screen();
    if (c.signal != 0) {
      EXPECT_EQ(term.termSignal(), c.signal) << c.name << term.screen();
    } else {
      EXPECT_EQ(term.status(), 0) << c.name << term.screen();
      EXPECT_NE(term.screen().find("Password: \nConnecting to device..."), std::string::npos) << term.screen();
    }
    EXPECT_EQ(term.screen().find("sec"), std::string::npos) << c.name << term.screen();
    EXPECT_TRUE(term.echoOn()) << c.name;
    EXPECT_TRUE(term.lineModeOn()) << c.name;
  }
}

// Stopped at a prompt (Ctrl-Z, kill -TSTP), the tool gives the terminal its
// settings back for the shell, and hides the typing again once it goes on
// (fg): the password typed after it never shows.
TEST_F(CliPassword, PromptStoppedAndContinuedStillHidesTheTyping) {
  startProtected();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* prompt;
  } cases[] = {
      {"password file", {"--password-file=-", "dir", "-1"}, "Password: "},
      {"prompt", {"dir", "-1"}, "Enter password (1/10): "},
  };
  // Waits until the terminal's echo is as wanted; false when it never is.
  auto echoBecomes = [](const TerminalRun& term, bool on) {
    for (int i = 0; i < 200; ++i) {
      if (term.echoOn() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun term(c.args, environment(), work_.path(), /*asShellJob=*/true);
    ASSERT_TRUE(term.waitFor(c.prompt)) << term.screen();
    ASSERT_FALSE(term.echoOn());
    term.signal(SIGTSTP);
    EXPECT_TRUE(echoBecomes(term, true)) << "the stopped tool kept the echo off";
    term.signal(SIGCONT);
    EXPECT_TRUE(echoBecomes(term, false)) << "the typing shows after fg";
    term.type("secret\r");
    ASSERT_TRUE(term.wait()) << term.screen();
    EXPECT_EQ(term.status(), 0) << term.screen();
    EXPECT_EQ(term.screen().find("secret"), std::string::npos) << term.screen();
    EXPECT_TRUE(term.echoOn());
    EXPECT_TRUE(term.lineModeOn());
  }
}

TEST_F(CliPassword, WrongCommandLinePasswordIsOfferedOnce) {
  startProtected();
  for (const std::string& option : {std::string("-wwrong"), std::string("-w"), std::string("-wsha#") + kSecretDigest}) {
    ToolRun r = tool({option, "dir"});
    EXPECT_EQ(r.status, 29) << option;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Connecting to device...", 0), 0u) << r.err;
    EXPECT_TRUE(endsWith(r.err, "Error: invalid password\n")) << r.err;
    // No prompt: the second request was refused without asking.
    EXPECT_EQ(r.err.find("Enter password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kDisconnected), std::string::npos);
  }
  // Three wrong attempts of ten cost three: the right one still works.
  EXPECT_EQ(tool({"-wsecret", "dir"}).status, 0);
}

TEST_F(CliPassword, PasswordFromStandardInputWithoutATerminal) {
  startProtected();
  ToolRun r = tool({"dir", "-1"}, std::string("secret\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Connecting to device...\nEnter password (1/10): \rConnected                 \n" + kDisconnected);
  // Input that ends before any character refuses the request.
  r = tool({"dir"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind("Connecting to device...\nEnter password (1/10): ", 0), 0u) << r.err;
  EXPECT_TRUE(endsWith(r.err, "Error: unable to connect to device\n")) << r.err;
}

TEST_F(CliPassword, WrongUntilTheLastAttemptWarningThenErased) {
  startProtected(3);
  writeModule("app.cod", module("app"));
  ASSERT_EQ(tool({"-wsecret", "load", "app.cod"}).status, 0);
  ToolRun r = tool({"dir"}, std::string("a\nb\nc\n"));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind("Connecting to device...\nEnter password (1/3): \nEnter password (2/3): "
                        "\nThis is your last attempt.  If you enter an incorrect password,\n"
                        "the contents of your device will be erased.  Use Ctrl-Break to quit.\n"
                        "Enter password: ",
                        0),
            0u)
      << r.err;
  // The handheld's last challenge, with no attempt left, reaches the user.
  EXPECT_NE(r.err.find("\nYour device is likely being erased right now.  Please wait.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(kDisconnected), std::string::npos);
  // The handheld erased its user data, the password with it.
  ToolRun after = tool({"dir", "-1"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "");
}

TEST_F(CliPassword, LastAttemptAsksEvenWhenAPasswordWasGiven) {
  startProtected(1);
  writeModule("app.cod", module("app"));
  TerminalRun load({"load", "app.cod"}, environment(), work_.path());
  ASSERT_TRUE(load.waitFor("Enter password: ")) << load.screen();
  load.type("secret\r");
  ASSERT_TRUE(load.wait());
  ASSERT_EQ(load.status(), 0) << load.screen();

  // Without a terminal the last attempt, which -w does not answer, is not
  // taken from standard input (in a script, the next line of its loop):
  // refused, with nothing erased and no attempt used.
  ToolRun r = tool({"-wwrong", "dir", "-1"}, std::string("secret\n"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("This is your last attempt, which -w does not answer; without a terminal it is not asked.\n"),
            std::string::npos)
      << r.err;
  // On a terminal it is asked.
  TerminalRun term({"-wwrong", "dir", "-1"}, environment(), work_.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.waitFor("This is your last attempt.")) << term.screen();
  term.type("secret\r");
  ASSERT_TRUE(term.wait()) << term.screen();
  EXPECT_EQ(term.status(), 0) << term.screen();
  EXPECT_NE(term.screen().find("app"), std::string::npos) << term.screen();
}

TEST_F(CliPassword, CommandLinePasswordIsNotVisibleWhileRunning) {
  startProtected(10, {"--delay", "100"});
  auto run = startTool({"-wsecret", "screenshot", "shot.bmp"});
  // Once the tool reports its connect, the option has been read.
  for (int i = 0; i < 400 && run->err().find("Connecting") == std::string::npos; ++i) usleep(10000);
  std::ifstream in("/proc/" + std::to_string(run->pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(run->wait(30000));
  ASSERT_FALSE(cmdline.empty());
  EXPECT_NE(cmdline.find("screenshot"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
  EXPECT_EQ(run->exitCode(), 0);
}

TEST_F(CliPassword, TypedOnATerminal) {
  startProtected();
  TerminalRun term({"dir", "-1"}, environment(), work_.path());
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.waitFor("Enter password (1/10): ")) << term.screen();
  term.type("wrong\r");
  ASSERT_TRUE(term.waitFor("Enter password (2/10): ")) << term.screen();
  // Backspace (DEL from a terminal) takes a character back.
  term.type("secx\x7fret\r");
  ASSERT_TRUE(term.wait()) << term.screen();
  EXPECT_EQ(term.status(), 0) << term.screen();
  std::string screen = term.screen();
  EXPECT_NE(screen.find("Enter password (1/10): *****"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enter password (2/10): ****\b \b***"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("secret"), std::string::npos);
  EXPECT_TRUE(term.echoOn());
  EXPECT_TRUE(term.lineModeOn());
}

TEST_F(CliPassword, TerminalIsRestoredWhenThePromptEnds) {
  startProtected();
  struct Case {
    const char* name;
    std::string keys;  // empty: a signal ends the prompt
    int signal;
  } cases[] = {
      {"escape", "abc\x1b", 0},
      {"ctrl-c", "abc\x03", 0},
      {"SIGTERM", "", SIGTERM},
      {"SIGINT", "", SIGINT},
      {"SIGPIPE", "", SIGPIPE},  // what writing the prompt to a closed pipe raises
  };
  for (const Case& c : cases) {
    TerminalRun term({"dir"}, environment(), work_.path());
    ASSERT_TRUE(term.waitFor("Enter password (1/10): ")) << c.name << term.screen();
    EXPECT_FALSE(term.echoOn()) << c.name;  // keys are not echoed while typing
    if (c.signal != 0) {
      term.signal(c.signal);
    } else {
      term.type(c.keys);
    }
    ASSERT_TRUE(term.wait()) << c.name << term.screen();
    if (c.signal != 0) {
      EXPECT_EQ(term.termSignal(), c.signal) << c.name;
    } else {
      EXPECT_NE(term.status(), 0) << c.name;
      EXPECT_EQ(term.screen().find("Connected"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(term.echoOn()) << c.name;
    EXPECT_TRUE(term.lineModeOn()) << c.name;
  }
  // Refusals cost no attempts: the next prompt is the first again.
  ToolRun r = tool({"dir"}, std::string("secret\n"));
  EXPECT_NE(r.err.find("Enter password (1/10): "), std::string::npos) << r.err;
}

// A stop signal does not cut the first connect of eventlog --follow short:
// stopped while it waits for the handheld, it still asks for the password.
// When the grace time of the stop then ends the run, the terminal is put
// back as the prompt found it.
TEST_F(CliPassword, FollowStoppedBeforeThePromptPutsTheTerminalBack) {
  TerminalRun term({"--wait", "eventlog", "--follow"}, environment(), work_.path());
  ASSERT_TRUE(term.waitFor("Waiting for a handheld...")) << term.screen();
  term.signal(SIGINT);
  startProtected();
  ASSERT_TRUE(term.wait()) << term.screen();
  EXPECT_EQ(term.termSignal(), SIGINT) << term.screen();
  if (term.screen().find("Enter password (1/10): ") == std::string::npos) {
    GTEST_SKIP() << "the grace time ended before the handheld was ready: " << term.screen();
  }
  EXPECT_TRUE(term.echoOn());
  EXPECT_TRUE(term.lineModeOn());
}

}  // namespace
}  // namespace modhaul::testing
