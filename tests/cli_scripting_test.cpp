// The additions for scripts and fleets, against real virtual handhelds:
// --json (checked field by field, and the examples of docs/json.md checked
// against real output), MODHAUL_PIN and -p, the note naming the chosen
// handheld, --wait, --all, enum --long, eventlog --follow, PNG screenshots,
// the explained connect failures, --help and --version.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/modhaul.h"
#include "platform/endpoint/testing/scripted_endpoint.h"
#include "tests/cli_fixture.h"
#include "tests/support/endpoint_client.h"

namespace modhaul::testing {
namespace {

using Json = nlohmann::json;

constexpr int32_t kPinA = 0x2100000A;
constexpr int32_t kPinB = 0x2100000B;
constexpr int32_t kPinC = 0x2100000C;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Scripted handhelds that count how many of their channels are open at the
// same moment. Each holds a channel it opened for up to kHold, or until one
// more than `expectedMost` channels are open, before serving it: enough
// for children that were let run together to overlap.
//
// A ScriptedEndpoint serves one connection after the other, but every Modhaul
// that connects holds a connection to each handheld it lists before its own:
// each connection is handed to a thread of its own here, so that no client
// waits for another's.
class CountingHandhelds {
 public:
  static constexpr auto kHold = std::chrono::milliseconds(1500);

  CountingHandhelds(const std::string& directory, const std::vector<int32_t>& pins, int expectedMost)
      : expectedMost_(expectedMost) {
    for (size_t i = 0; i < pins.size(); ++i) {
      ScriptedEndpointOptions options;
      options.connections = kServeUntilStopped;
      endpoints_.push_back(std::make_unique<ScriptedEndpoint>(
          directory + format("/handheld-%08x.sock", pins[i]),
          [this, i, pin = pins[i]](ScriptedEndpoint::Peer& peer) { handOver(peer, i, pin); }, options));
      EXPECT_TRUE(endpoints_.back()->ok());
    }
  }
  ~CountingHandhelds() {
    for (auto& endpoint : endpoints_) endpoint->stop();
    for (std::thread& t : threads_) t.join();  // each ends with its client, or at the read time-out
  }

  int most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  std::set<int32_t> served() {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
  }
  std::vector<std::string> failures() {
    std::vector<std::string> all;
    for (auto& endpoint : endpoints_) {
      for (std::string& f : endpoint->failures()) all.push_back(std::move(f));
    }
    return all;
  }

 private:
  void handOver(ScriptedEndpoint::Peer& peer, size_t index, int32_t pin) {
    const int fd = fcntl(peer.fd(), F_DUPFD_CLOEXEC, 0);  // the endpoint closes its own
    if (fd < 0) return peer.fail("cannot duplicate the connection");
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, index, pin, fd] {
      ScriptedEndpoint::Peer own(fd, endpoints_[index].get());
      bool counted = false;
      HandheldScript handheld;
      handheld.properties = {{"ZKPIN", std::to_string(pin)}};
      handheld.onOpen = [&](ScriptedEndpoint::Peer& p, const std::string&) {
        openChannel(p);
        std::unique_lock<std::mutex> held(mutex_);
        counted = true;
        served_.insert(pin);
        most_ = std::max(most_, ++open_);
        changed_.notify_all();
        changed_.wait_for(held, kHold, [&] { return open_ > expectedMost_; });
      };
      // C is seen before Z is sent: the client, which waits for Z before it
      // ends, is never reaped before its channel is counted out.
      handheld.onFrame = [&](const Frame& frame) {
        if (frame.type != FrameType::kClose) return;
        std::lock_guard<std::mutex> held(mutex_);
        if (counted) --open_;
        counted = false;
      };
      serveHandheld(own, handheld);
      {
        std::lock_guard<std::mutex> held(mutex_);
        if (counted) --open_;
      }
      close(fd);
    });
  }

  const int expectedMost_;
  std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints_;
  std::mutex mutex_;  // the members below
  std::condition_variable changed_;
  int open_ = 0;
  int most_ = 0;
  std::set<int32_t> served_;
  std::vector<std::thread> threads_;
};

class CliScripting : public CliEndToEnd {
 protected:
  Handheld& startPin(int32_t pin, std::vector<std::string> knobs = {}) {
    HandheldOptions options;
    options.pin = pin;
    options.args = std::move(knobs);
    return startHandheld(options);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = sandbox_.environment();
    env.push_back("TZ=UTC");
    env.push_back("LC_ALL=C");
    return env;
  }

  // The tool with further environment entries ("NAME=value").
  ToolRun toolWithEnv(const std::vector<std::string>& extra, const std::vector<std::string>& args,
                      int timeoutMs = 60000) {
    std::vector<std::string> command = {"-w", "/usr/bin/env", "-C", work_.path()};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(MODHAUL_TOOL);
    command.insert(command.end(), args.begin(), args.end());
    ProcessResult r = runProcess("/usr/bin/setsid", command, environment(), std::nullopt, timeoutMs);
    EXPECT_FALSE(r.timedOut) << "Modhaul did not end";
    return ToolRun{r.timedOut, r.exitCode, r.out, r.err};
  }

  // The tool, run again while it meets a follow poll that holds the channel
  // for a moment (at most 5 runs).
  ToolRun toolBetweenPolls(const std::vector<std::string>& args) {
    ToolRun r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = tool(args);
      if (r.status != LOADER_UNABLE_TO_OPEN_PORT) break;
    }
    return r;
  }

  // The tool's standard output as JSON; a test failure when it is not.
  Json json(const std::vector<std::string>& args, int expectedStatus = 0) {
    std::vector<std::string> full = {"--json"};
    full.insert(full.end(), args.begin(), args.end());
    ToolRun r = tool(full);
    EXPECT_EQ(r.status, expectedStatus) << r.err;
    Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    if (doc.is_discarded()) return Json::object();
    EXPECT_EQ(doc["status"], expectedStatus) << r.out;
    return doc;
  }

  // Files for the documented command lines: hello (depends on netlib) and
  // netlib, with the builder's creation time.
  void writeHelloAndNetlib() {
    ModuleParams hello = module("hello", "1.0.0");
    hello.references = {{"netlib", "2.1.0"}};
    writeModule("hello.cod", hello);
    writeModule("netlib.cod", module("netlib", "2.1.0"));
  }

  // A terminal run to its end, with the screen text.
  std::string onTerminal(const std::vector<std::string>& args, int* status = nullptr) {
    TerminalRun term(args, environment(), work_.path());
    EXPECT_TRUE(term.started());
    EXPECT_TRUE(term.wait(30000)) << term.screen();
    if (status) *status = term.status();
    return screenText(term.screen());
  }
};

// ---- --json ---------------------------------------------------------------

TEST_F(CliScripting, JsonOfLoadChangedTellsWhatWasLeftOut) {
  startPin(kPinA);
  writeAppAndLibrary();
  Json load = json({"load", "app.cod", "netlib.cod"});
  EXPECT_FALSE(load["items"][0].contains("unchanged"));  // only load --changed tells
  writeModule("app.cod", module("app", "1.1"));
  Json changed = json({"load", "--changed", "app.cod", "netlib.cod"});
  ASSERT_EQ(changed["items"].size(), 2u);
  EXPECT_EQ(changed["items"][0]["unchanged"], false);
  EXPECT_EQ(changed["items"][1]["unchanged"], true);
  EXPECT_EQ(changed["items"][1]["status"], 0);
  Json dryRun = json({"load", "--changed", "--dry-run", "app.cod", "netlib.cod"});
  ASSERT_EQ(dryRun["items"].size(), 2u);
  EXPECT_EQ(dryRun["items"][0]["unchanged"], true);  // loaded by the run before
  EXPECT_EQ(dryRun["items"][1]["unchanged"], true);
  writeModule("app.cod", module("app", "1.2"));
  dryRun = json({"load", "--changed", "--dry-run", "app.cod"});
  EXPECT_EQ(dryRun["items"][0]["unchanged"], false);
  EXPECT_EQ(dryRun["items"][0]["status"], 0);
}

TEST_F(CliScripting, JsonMatchesTheHandheldFieldByField) {
  startPin(kPinA);
  writeAppAndLibrary();

  Json load = json({"load", "app.cod", "netlib.cod"});
  EXPECT_EQ(load["command"], "load");
  ASSERT_EQ(load["items"].size(), 2u);
  EXPECT_EQ(load["items"][0]["name"], "app.cod");
  EXPECT_EQ(load["items"][0]["status"], 0);
  EXPECT_EQ(load["items"][1]["name"], "netlib.cod");

  Json dir = json({"dir", "-d"});
  ASSERT_EQ(dir["modules"].size(), 2u);
  EXPECT_EQ(dir["count"], 2);
  int64_t bytes = 0;
  for (const Json& m : dir["modules"]) {
    // The same facts as the text listing.
    EXPECT_EQ(m["created"]["iso"], "2020-07-04T04:05:20Z");
    EXPECT_EQ(m["created"]["seconds"], 1593835520);
    bytes += m["size"].get<int64_t>();
  }
  EXPECT_EQ(dir["bytes"], bytes);
  EXPECT_EQ(dir["modules"][0]["name"], "app");
  EXPECT_EQ(dir["modules"][0]["version"], "1.0");
  EXPECT_EQ(dir["modules"][0]["dependencies"], Json::array({"netlib"}));
  EXPECT_EQ(dir["modules"][1]["name"], "netlib");
  EXPECT_EQ(dir["modules"][1]["dependencies"], Json::array());
  // The text listing of the same handheld names the same sizes.
  ToolRun text = tool({"dir"});
  for (const Json& m : dir["modules"]) {
    EXPECT_NE(text.out.find(std::to_string(m["size"].get<int>())), std::string::npos) << text.out;
  }

  Json info = json({"deviceinfo"});
  EXPECT_EQ(info["device"]["pin"], "0x2100000a");
  EXPECT_EQ(info["device"]["pinValue"], kPinA);
  EXPECT_TRUE(info["osMetrics"].is_array());

  Json files = json({"info", "-d", "-s", "app.cod"});
  ASSERT_EQ(files["files"].size(), 1u);
  EXPECT_EQ(files["files"][0]["file"], "app.cod");
  EXPECT_EQ(files["files"][0]["name"], "app");
  EXPECT_EQ(files["files"][0]["dependencies"], Json::array({"netlib"}));

  Json hashes = json({"siblinginfo", "app.cod"});
  ASSERT_EQ(hashes["files"].size(), 1u);
  EXPECT_EQ(hashes["files"][0]["sibling"], false);
  EXPECT_TRUE(std::regex_match(hashes["files"][0]["hash"].get<std::string>(), std::regex("[0-9a-f]{40}")));

  ASSERT_EQ(tool({"creategroup", "tools", "the tools", "netlib", "kind=lib"}).status, 0);
  Json groups = json({"groupinfo"});
  ASSERT_EQ(groups["groups"].size(), 1u);
  EXPECT_EQ(groups["groups"][0]["name"], "tools");
  EXPECT_EQ(groups["groups"][0]["description"], "the tools");
  EXPECT_EQ(groups["groups"][0]["modules"], Json::array({"netlib"}));
  EXPECT_EQ(groups["groups"][0]["properties"]["kind"], "lib");

  Json log = json({"eventlog"});
  ASSERT_FALSE(log["entries"].empty());
  bool sawLoad = false;
  for (const Json& e : log["entries"]) {
    EXPECT_TRUE(std::regex_match(e["time"]["iso"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
    if (e["text"].get<std::string>().find("app") != std::string::npos) sawLoad = true;
  }
  EXPECT_TRUE(sawLoad) << log.dump();

  Json shot = json({"screenshot", "primary", "shot.bmp"});
  EXPECT_EQ(shot["screen"]["name"], "primary");
  EXPECT_EQ(shot["screen"]["width"], 240);
  EXPECT_EQ(shot["screen"]["height"], 160);
  EXPECT_EQ(shot["screen"]["file"], "shot.bmp");
  EXPECT_EQ(shot["screen"]["format"], "bmp");
  EXPECT_EQ(shot["screen"]["created"], true);

  Json save = json({"save", "netlib"});
  EXPECT_EQ(save["items"][0]["name"], "netlib");
  EXPECT_EQ(save["items"][0]["status"], 0);
  struct stat saved;
  EXPECT_EQ(stat(path("netlib.cod").c_str(), &saved), 0);

  // The run goes on past the failed item and ends with its status, in the
  // exit status and in the document.
  ToolRun erase = tool({"--json", "erase", "nosuch", "app"});
  EXPECT_EQ(erase.status, LOADER_INVALID_HANDLE) << erase.err;
  Json erased = Json::parse(erase.out);
  EXPECT_EQ(erased["status"], LOADER_INVALID_HANDLE);
  ASSERT_EQ(erased["items"].size(), 2u);
  EXPECT_EQ(erased["items"][0]["name"], "nosuch");
  EXPECT_EQ(erased["items"][0]["status"], LOADER_INVALID_HANDLE);
  EXPECT_EQ(erased["items"][0]["message"], "invalid handle");
  EXPECT_EQ(erased["items"][1]["name"], "app");
  EXPECT_EQ(erased["items"][1]["status"], 0);
  // Progress and errors stay on standard error.
  EXPECT_NE(erase.err.find("Erasing nosuch"), std::string::npos) << erase.err;
  EXPECT_EQ(json({"dir", "-1"})["modules"].size(), 1u);
}

TEST_F(CliScripting, JsonOfFailuresAndOddNames) {
  // No handheld: a document with the failure, nothing else (no empty
  // list of handhelds either).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dir"}, {"enum"}, {"enum", "--long"}}) {
    std::vector<std::string> full = {"--json"};
    full.insert(full.end(), args.begin(), args.end());
    ToolRun none = tool(full);
    EXPECT_EQ(none.status, LOADER_UNABLE_TO_OPEN_PORT) << args.back();
    Json doc = Json::parse(none.out, nullptr, false);
    EXPECT_EQ(doc, Json({{"command", args[0]}, {"status", 3}, {"message", "unable to open port"}})) << none.out;
    EXPECT_NE(none.err.find("Error: unable to open port"), std::string::npos) << args.back();
  }

  // A control character in a name is escaped; the echo info prints
  // without --json is not there.
  ToolRun odd = tool({"--json", "info", "a\x01" "b.cod"});
  EXPECT_EQ(odd.status, LOADER_UNABLE_TO_OPEN_FILE);
  EXPECT_NE(odd.out.find("a\\u0001b.cod"), std::string::npos) << odd.out;
  Json files = Json::parse(odd.out);
  EXPECT_EQ(files["files"][0]["file"], "a\x01" "b.cod");
  EXPECT_EQ(files["files"][0]["status"], LOADER_UNABLE_TO_OPEN_FILE);

  // A bad command line: the usage on standard error, a document with 255;
  // also when a long option is refused, before or after --json.
  const std::vector<std::string> badLines[] = {
      {"--json", "nosuchcommand"},
      {"--json", "--pins=0", "dir"},
      {"--jobs=0", "--json", "-q", "dir", "-1"},
  };
  for (const std::vector<std::string>& args : badLines) {
    ToolRun usage = tool(args);
    EXPECT_EQ(usage.status, 255) << args[1];
    Json doc = Json::parse(usage.out, nullptr, false);
    EXPECT_EQ(doc["status"], 255) << usage.out;
    EXPECT_EQ(doc["message"], "usage");
    EXPECT_EQ(doc["command"], args.back() == "-1" ? "dir" : args.back());
    EXPECT_EQ(usage.err.rfind(kUsageStart, 0), 0u);
  }
}

// Standard output holds the document alone, also when the library prints
// result lines of its own (a JAD load's " app.cod loaded"): they go to
// standard error.
TEST_F(CliScripting, JsonOfAJadLoadIsOneDocument) {
  startPin(kPinA);
  writeAppAndLibrary();
  writeText("app.jad", "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nQVX-COD-URL: app.cod\r\n");
  ToolRun r = tool({"--json", "load", "app.jad"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["status"], 0);
  EXPECT_NE(r.err.find(" app.cod loaded\n"), std::string::npos) << r.err;
}

// Every key of `example` is in `actual` with a value of the same kind, and
// the other way round; arrays compare their first elements.
void expectSameShape(const Json& example, const Json& actual, const std::string& where) {
  ASSERT_EQ(example.type(), actual.type()) << where << ": " << example.dump() << " vs " << actual.dump();
  if (example.is_object()) {
    for (auto& [key, value] : example.items()) {
      ASSERT_TRUE(actual.contains(key)) << where << "." << key << " missing in " << actual.dump();
      expectSameShape(value, actual[key], where + "." + key);
    }
    for (auto& [key, value] : actual.items()) {
      EXPECT_TRUE(example.contains(key)) << where << "." << key << " not documented";
    }
  } else if (example.is_array() && !example.empty() && !actual.empty()) {
    expectSameShape(example[0], actual[0], where + "[0]");
  }
}

TEST_F(CliScripting, DocumentedExamplesParseAndMatchRealOutput) {
  std::ifstream in(MODHAUL_JSON_DOC);
  ASSERT_TRUE(in) << MODHAUL_JSON_DOC;
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  // "### `Modhaul <arguments>`" followed by a json block.
  std::regex example("### `Modhaul ([^`]*)`[\\s\\S]*?```json\n([\\s\\S]*?)```");
  startPin(kPinA);
  writeHelloAndNetlib();
  ASSERT_EQ(tool({"load", "hello.cod", "netlib.cod"}).status, 0);
  int examples = 0;
  bool loaded = false;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), example); it != std::sregex_iterator(); ++it) {
    const std::string commandLine = (*it)[1];
    SCOPED_TRACE(commandLine);
    Json documented = Json::parse((*it)[2].str(), nullptr, false);
    ASSERT_FALSE(documented.is_discarded()) << (*it)[2];
    std::vector<std::string> args;
    std::istringstream words(commandLine);
    for (std::string w; words >> w;) args.push_back(w);
    if (commandLine.find("groupinfo") != std::string::npos || commandLine.find("dir -g") != std::string::npos) {
      tool({"creategroup", "tools", "x", "netlib"});
    }
    if (commandLine.find("load") != std::string::npos && !loaded) {
      tool({"erase", "hello", "netlib"});
      loaded = true;
    }
    ToolRun r = tool(args);
    Json actual = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(actual.is_discarded()) << r.out << r.err;
    expectSameShape(documented, actual, "document");
    // The documented values that do not depend on the moment match.
    EXPECT_EQ(documented["command"], actual["command"]);
    EXPECT_EQ(documented["status"], actual["status"]);
    ++examples;
  }
  EXPECT_GE(examples, 13);
}

// ---- Device choice ----------------------------------------------------------

TEST_F(CliScripting, PinFromEnvironmentAndOption) {
  startPin(kPinA);
  startPin(kPinB);
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> options;
    int status;
    const char* pinLine;  // the deviceinfo line, or null
  };
  const Case cases[] = {
      {{}, {}, 0, "PIN:             0x2100000a"},
      {{"MODHAUL_PIN=0x2100000B"}, {}, 0, "PIN:             0x2100000b"},
      {{"MODHAUL_PIN=553648139"}, {}, 0, "PIN:             0x2100000b"},
      {{"MODHAUL_PIN=0x2100000B"}, {"-p0x2100000A"}, 0, "PIN:             0x2100000a"},
      {{}, {"-p0x2100000B"}, 0, "PIN:             0x2100000b"},
      {{"MODHAUL_PIN="}, {}, 0, "PIN:             0x2100000a"},
      {{"MODHAUL_PIN=0x5"}, {}, LOADER_UNABLE_TO_OPEN_PORT, nullptr},
      {{"MODHAUL_PIN=handheld"}, {}, 255, nullptr},
      {{"MODHAUL_PIN=08"}, {}, 255, nullptr},  // comes to 0 only by stopping early
      {{}, {"-p0x"}, 255, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("deviceinfo");
    ToolRun r = toolWithEnv(c.env, args);
    SCOPED_TRACE(c.env.empty() ? std::string("no MODHAUL_PIN") : c.env[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.pinLine) {
      EXPECT_NE(r.out.find(c.pinLine), std::string::npos) << r.out;
    }
  }
  // Not a terminal: no note, the reports are as they always were.
  ToolRun plain = tool({"radio", "on"});
  EXPECT_EQ(plain.err, kConnected + kDisconnected);
}

TEST_F(CliScripting, NoteNamesTheChosenHandheldOnATerminal) {
  startPin(kPinA);
  std::string one = onTerminal({"radio", "on"});
  EXPECT_EQ(one.find("Note:"), std::string::npos) << one;
  startPin(kPinB);
  startPin(kPinC);
  int status = -1;
  std::string screen = onTerminal({"radio", "on"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(screen.find("Note: using handheld 0x2100000a; 2 others are attached (0x2100000b, 0x2100000c)"),
            std::string::npos)
      << screen;
  // A chosen PIN or quiet mode: no note.
  EXPECT_EQ(onTerminal({"-p0x2100000B", "radio", "on"}).find("Note:"), std::string::npos);
  EXPECT_EQ(onTerminal({"-q", "radio", "on"}).find("Note:"), std::string::npos);
}

TEST_F(CliScripting, EnumLongListsPropertiesAndChannel) {
  Handheld& a = startPin(kPinA);
  startPin(kPinB);
  ToolRun free = tool({"enum", "--long"});
  EXPECT_EQ(free.status, 0);
  EXPECT_NE(free.out.find("0x2100000a\n  ZKPIN: 553648138\n"), std::string::npos) << free.out;
  EXPECT_NE(free.out.find("  Model: MH-1\n"), std::string::npos) << free.out;
  EXPECT_EQ(countOf(free.out, "  channel: free\n"), 2u) << free.out;

  // Another program holds A's channel.
  EndpointClient holder;
  ASSERT_TRUE(holder.connect(a.socketPath()));
  ASSERT_TRUE(holder.openChannel());
  Json doc = json({"enum", "--long"});
  ASSERT_EQ(doc["handhelds"].size(), 2u);
  EXPECT_EQ(doc["handhelds"][0]["pin"], "0x2100000a");
  EXPECT_EQ(doc["handhelds"][0]["channel"], "busy");
  EXPECT_EQ(doc["handhelds"][0]["properties"]["ZKPIN"], "553648138");
  EXPECT_EQ(doc["handhelds"][1]["channel"], "free");
  // Plain enum is unchanged.
  EXPECT_EQ(tool({"enum"}).out, "0x2100000a\n0x2100000b\n");
}

TEST_F(CliScripting, EnumLongDoesNotUseUpPasswordAttempts) {
  HandheldOptions options;
  options.pin = kPinA;
  options.password = "secret";
  options.args = {"--max-attempts", "2"};
  startHandheld(options);
  for (int i = 0; i < 3; ++i) EXPECT_NE(tool({"enum", "--long"}).out.find("channel: free"), std::string::npos);
  // The password still opens it: no attempt was used.
  EXPECT_EQ(tool({"-wsecret", "radio", "on"}).status, 0);
}

// ---- --wait -------------------------------------------------------------------

TEST_F(CliScripting, WaitForAHandheldStartedLater) {
  struct Case {
    std::vector<std::string> args;
    int32_t pin;
  };
  const Case cases[] = {
      {{"--wait", "deviceinfo"}, kPinA},
      {{"--wait=30", "-p0x2100000B", "deviceinfo"}, kPinB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = startTool(c.args);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Before the handheld is there, the tool waits.
    EXPECT_FALSE(run->wait(0));
    if (c.pin == kPinB) startPin(kPinC);  // another handheld does not end the wait
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(run->wait(0));
    startPin(c.pin);
    ASSERT_TRUE(run->wait(30000));
    EXPECT_EQ(run->exitCode(), 0) << run->err();
    EXPECT_NE(run->out().find(format("PIN:             0x%x", static_cast<unsigned>(c.pin))), std::string::npos);
  }
}

TEST_F(CliScripting, WaitEndsAtItsTimeOutAsAFailedConnect) {
  auto started = std::chrono::steady_clock::now();
  ToolRun r = tool({"--wait=1", "deviceinfo"});
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_NE(r.err.find("Error: unable to open port"), std::string::npos) << r.err;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  // A bad time-out is a bad command line.
  for (const char* bad : {"--wait=", "--wait=x", "--wait=-1", "--wait=99999999999"}) {
    EXPECT_EQ(tool({bad, "deviceinfo"}).status, 255) << bad;
  }
}

TEST_F(CliScripting, WaitEndsCleanlyOnInterrupt) {
  TerminalRun term({"--wait", "deviceinfo"}, environment(), work_.path());
  ASSERT_TRUE(term.waitFor("Waiting for a handheld..."));
  term.signal(SIGINT);
  ASSERT_TRUE(term.wait(10000));
  EXPECT_EQ(term.termSignal(), SIGINT);
  EXPECT_TRUE(term.echoOn());
}

// ---- --all ------------------------------------------------------------------------

TEST_F(CliScripting, AllRunsOnEveryHandheld) {
  startPin(kPinA);
  startPin(kPinB);
  startPin(kPinC);
  writeAppAndLibrary();
  // A and C get app; B does not, so saving app fails there.
  ASSERT_EQ(tool({"-p0x2100000A", "load", "app.cod"}).status, 0);
  ASSERT_EQ(tool({"-p0x2100000C", "load", "app.cod"}).status, 0);

  // Results on standard output, prefixed.
  ToolRun info = tool({"--all", "deviceinfo"});
  EXPECT_EQ(info.status, 0);
  for (const char* pin : {"0x2100000a", "0x2100000b", "0x2100000c"}) {
    EXPECT_NE(info.out.find(std::string(pin) + ": PIN:             " + pin + "\n"), std::string::npos) << info.out;
  }
  EXPECT_EQ(lines(info.err).back(), "3 handhelds: 3 succeeded, 0 failed");

  // One document with an entry per handheld.
  Json doc = json({"--all", "dir", "-1"}, 0);
  ASSERT_EQ(doc["handhelds"].size(), 3u);
  EXPECT_EQ(doc["handhelds"][1]["pin"], "0x2100000b");
  EXPECT_EQ(doc["handhelds"][0]["result"]["modules"][0]["name"], "app");
  EXPECT_TRUE(doc["handhelds"][1]["result"]["modules"].empty());
  // One handheld at a time: the same document, entries in enum order.
  EXPECT_EQ(json({"--all", "--jobs=1", "dir", "-1"}, 0), doc);

  ToolRun r = tool({"--all", "erase", "app"});
  EXPECT_EQ(r.status, LOADER_INVALID_HANDLE) << r.err;
  for (const char* pin : {"0x2100000a", "0x2100000b", "0x2100000c"}) {
    EXPECT_NE(r.err.find(std::string(pin) + ": Connecting to device..."), std::string::npos) << r.err;
  }
  EXPECT_NE(r.err.find("0x2100000b: Erasing app"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: invalid handle"), std::string::npos) << r.err;
  // Every line of the children carries a prefix; the summary comes last.
  std::vector<std::string> errLines = lines(r.err);
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.back(), "3 handhelds: 2 succeeded, 1 failed (0x2100000b: status 15)");
  for (size_t i = 0; i + 1 < errLines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(errLines[i], std::regex("^0x2100000[abc]: "))) << errLines[i];
  }

  // One handheld at a time: the same lines (in another interleaving), the
  // same summary and status.
  ASSERT_EQ(tool({"-p0x2100000A", "load", "app.cod"}).status, 0);
  ASSERT_EQ(tool({"-p0x2100000C", "load", "app.cod"}).status, 0);
  ToolRun serial = tool({"--all", "--jobs=1", "erase", "app"});
  EXPECT_EQ(serial.status, r.status);
  std::vector<std::string> serialLines = lines(serial.err);
  std::sort(errLines.begin(), errLines.end());
  std::sort(serialLines.begin(), serialLines.end());
  EXPECT_EQ(serialLines, errLines);
  EXPECT_EQ(lines(serial.err).back(), "3 handhelds: 2 succeeded, 1 failed (0x2100000b: status 15)");
}

// A handheld whose PIN cannot be read when --all lists them (it closes every
// connection at once here; a frozen one does the same after the component's
// answer time) is counted as failed, named by its place in the list; the
// others still run. Alone, it is the only result.
TEST_F(CliScripting, AllRunsOnTheOthersWhenAPinCannotBeRead) {
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  testing::ScriptedEndpoint mute(sandbox_.endpointDirectory() + "/handheld-21000009.sock", [](auto&) {},
                                 {.connections = testing::kServeUntilStopped});
  ASSERT_TRUE(mute.ok());
  ToolRun alone = tool({"--all", "deviceinfo"});
  EXPECT_EQ(alone.status, LOADER_UNABLE_TO_OPEN_PORT) << alone.err;
  EXPECT_EQ(alone.err,
            "handheld 1: Error: its PIN cannot be read (unable to open port); left out\n"
            "1 handheld: 0 succeeded, 1 failed (handheld 1: status 3)\n");

  startPin(kPinA);
  ToolRun info = tool({"--all", "deviceinfo"});
  EXPECT_EQ(info.status, LOADER_UNABLE_TO_OPEN_PORT) << info.err;
  EXPECT_NE(info.out.find("0x2100000a: PIN:             0x2100000a\n"), std::string::npos) << info.out;
  EXPECT_EQ(lines(info.err).front(), "handheld 1: Error: its PIN cannot be read (unable to open port); left out");
  EXPECT_EQ(lines(info.err).back(), "2 handhelds: 1 succeeded, 1 failed (handheld 1: status 3)");

  Json doc = json({"--all", "dir", "-1"}, LOADER_UNABLE_TO_OPEN_PORT);
  ASSERT_EQ(doc["handhelds"].size(), 2u);
  EXPECT_TRUE(doc["handhelds"][0]["pin"].is_null()) << doc;
  EXPECT_EQ(doc["handhelds"][0]["status"], LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_TRUE(doc["handhelds"][0]["result"].is_null()) << doc;
  EXPECT_EQ(doc["handhelds"][1]["pin"], "0x2100000a");
  EXPECT_EQ(doc["handhelds"][1]["status"], 0);

  // enum lists the others, names it by its place on standard error and ends
  // with 3; it used to fail without listing any.
  ToolRun pins = tool({"enum"});
  EXPECT_EQ(pins.status, LOADER_UNABLE_TO_OPEN_PORT) << pins.err;
  EXPECT_EQ(pins.out, "0x2100000a\n");
  EXPECT_EQ(pins.err, "handheld 1: Error: its PIN cannot be read (unable to open port)\n");
  Json pinDoc = json({"enum"}, LOADER_UNABLE_TO_OPEN_PORT);
  ASSERT_EQ(pinDoc["handhelds"].size(), 2u) << pinDoc;
  EXPECT_TRUE(pinDoc["handhelds"][0]["pin"].is_null()) << pinDoc;
  EXPECT_EQ(pinDoc["handhelds"][1]["pin"], "0x2100000a");

  // enum --long shows it by its place too, and ends with 3 after the others.
  ToolRun listed = tool({"enum", "--long"});
  EXPECT_EQ(listed.status, LOADER_UNABLE_TO_OPEN_PORT) << listed.err;
  EXPECT_EQ(listed.out.rfind("handheld 1\n  properties: cannot be read (no answer)\n  channel: unknown\n0x2100000a\n", 0),
            0u)
      << listed.out;
  Json enumDoc = json({"enum", "--long"}, LOADER_UNABLE_TO_OPEN_PORT);
  ASSERT_EQ(enumDoc["handhelds"].size(), 2u);
  EXPECT_TRUE(enumDoc["handhelds"][0]["pin"].is_null()) << enumDoc;
  EXPECT_TRUE(enumDoc["handhelds"][0]["properties"].is_null()) << enumDoc;
  EXPECT_EQ(enumDoc["handhelds"][1]["channel"], "free");
  mute.stop();

  // One that answers without a PIN is left out too: a run by PIN 0 would
  // go to whichever handheld is listed first.
  testing::ScriptedEndpoint pinless(
      sandbox_.endpointDirectory() + "/handheld-21000008.sock",
      [](testing::ScriptedEndpoint::Peer& peer) {
        for (Frame frame; peer.receive(&frame);) {
          if (frame.type == FrameType::kQuery) peer.sendProperties({{"Model", "no PIN"}});
        }
      },
      {.connections = testing::kServeUntilStopped});
  ASSERT_TRUE(pinless.ok());
  ToolRun noPin = tool({"--all", "deviceinfo"});
  EXPECT_EQ(noPin.status, LOADER_UNABLE_TO_OPEN_PORT) << noPin.err;
  EXPECT_EQ(lines(noPin.err).front(), "handheld 1: Error: it reports no PIN; left out");
  EXPECT_EQ(lines(noPin.err).back(), "2 handhelds: 1 succeeded, 1 failed (handheld 1: status 3)");
  pinless.stop();
}

// A child that cannot be started (here: no file descriptors left for its
// pipes) is counted as failed, never as a success that did not run. The
// limit at which that happens depends on what the process holds, so several
// are tried; at each, every success must have printed its handheld's PIN.
TEST_F(CliScripting, AllCountsAChildThatCouldNotStartAsFailed) {
  startPin(kPinA);
  startPin(kPinB);
  startPin(kPinC);
  const std::regex summary("^3 handhelds: ([0-3]) succeeded, ([0-3]) failed");
  bool someFailed = false;
  for (int limit = 6; limit <= 24; ++limit) {
    SCOPED_TRACE(limit);
    ProcessResult r = runProcess(
        "/bin/sh", {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" --all deviceinfo", MODHAUL_TOOL},
        environment());
    std::vector<std::string> errLines = lines(r.err);
    std::smatch m;
    if (errLines.empty() || !std::regex_search(errLines.back(), m, summary)) continue;  // too few to list them
    const int succeeded = std::stoi(m[1]);
    int shown = 0;
    for (const std::string& line : lines(r.out)) shown += std::regex_search(line, std::regex("^0x2100000[abc]: PIN: "));
    EXPECT_EQ(shown, succeeded) << r.out << r.err;
    EXPECT_EQ(r.exitCode == 0, succeeded == 3) << r.err;
    someFailed = someFailed || succeeded < 3;
  }
#ifndef __SANITIZE_ADDRESS__
  // (The sanitizers' own checks need descriptors as well: with them the
  // tool stops at these limits before a child goes without pipes.)
  EXPECT_TRUE(someFailed) << "no limit left a child without its pipes";
#endif
}

// A --jobs larger than the descriptor limit allows: the children that
// cannot get their pipes while others run wait for a free place instead of
// failing, so every handheld is served at every limit at which one child
// can start. At the lowest limits (no child can start) each fails on a line
// that says why. --pins, so that no listing needs descriptors of its own.
TEST_F(CliScripting, JobsBeyondTheDescriptorLimitStillRunEveryHandheld) {
  const std::vector<int32_t> pins = {0x2d000001, 0x2d000002, 0x2d000003, 0x2d000004, 0x2d000005, 0x2d000006};
  std::string list;
  for (int32_t pin : pins) {
    startPin(pin);
    list += (list.empty() ? "" : ",") + format("0x%08x", static_cast<unsigned>(pin));
  }
  // Six children at once need 24 descriptors for their pipes alone. With
  // --json and --retry, a start put off for a free place is no run of its own.
  for (const char* extra : {"", " --json --retry=1"}) {
    SCOPED_TRACE(extra);
    bool served = false;
    for (int limit = 6; limit <= 16; ++limit) {
      SCOPED_TRACE(limit);
      ProcessResult r = runProcess("/bin/sh",
                                   {"-c",
                                    "ulimit -n " + std::to_string(limit) + " && exec \"$0\" --pins=" + list +
                                        " --jobs=100" + extra + " deviceinfo",
                                    MODHAUL_TOOL},
                                   environment());
      const std::vector<std::string> errLines = lines(r.err);
      ASSERT_FALSE(errLines.empty()) << r.out;
      if (r.exitCode == 0) {
        EXPECT_EQ(errLines.back(), "6 handhelds: 6 succeeded, 0 failed") << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)Note: [1-5] handhelds? at once at most \\(")))
            << r.err;
        if (*extra == '\0') {
          int shown = 0;
          for (const std::string& line : lines(r.out)) shown += std::regex_search(line, std::regex("^0x2d00000[1-6]: PIN: "));
          EXPECT_EQ(shown, 6) << r.out;
        } else {
          const Json doc = Json::parse(r.out, nullptr, false);
          ASSERT_TRUE(doc.contains("handhelds")) << r.out;
          ASSERT_EQ(doc["handhelds"].size(), pins.size()) << r.out;
          for (const Json& entry : doc["handhelds"]) {
            EXPECT_EQ(entry["status"], 0) << entry;
            EXPECT_EQ(entry["runs"], 1) << entry;
            EXPECT_TRUE(entry["result"].is_object()) << entry;
          }
        }
        served = true;
        continue;
      }
#ifdef __SANITIZE_ADDRESS__
      // The sanitizers' own checks need descriptors as well: where none is
      // left, they report failures of their own (a check that could not
      // read memory) and stop the tool.
      if (r.err.find("runtime error:") != std::string::npos) continue;
#endif
      // Nothing ran: each says why, and none is counted as a success.
      EXPECT_EQ(errLines.back().rfind("6 handhelds: 0 succeeded, 6 failed", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("0x2d000006: Error: its run could not be started"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(served) << "no limit let a child start";
  }
}

// --jobs=N: never more than N children (channels) at once, every handheld
// served all the same. Without a cap the same handhelds see their channels
// overlap, which shows the count would catch a cap that is not kept.
TEST_F(CliScripting, AllRunsAtMostJobsHandheldsAtOnce) {
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  const std::vector<int32_t> pins = {0x2c000001, 0x2c000002, 0x2c000003, 0x2c000004, 0x2c000005};
  struct Case {
    const char* jobs;
    int most;  // the channels open at once: at most (capped), else at least
    bool capped;
  };
  for (const Case& c : {Case{"--jobs=2", 2, true}, Case{"--jobs=5", 3, false}}) {
    SCOPED_TRACE(c.jobs);
    CountingHandhelds handhelds(sandbox_.endpointDirectory(), pins, 2);
    ToolRun r = tool({"--all", c.jobs, "radio", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err).back(), "5 handhelds: 5 succeeded, 0 failed") << r.err;
    EXPECT_EQ(handhelds.served(), std::set<int32_t>(pins.begin(), pins.end()));
    if (c.capped) {
      EXPECT_LE(handhelds.most(), c.most);
    } else {
      EXPECT_GE(handhelds.most(), c.most);
    }
    EXPECT_TRUE(handhelds.failures().empty()) << handhelds.failures().front();
  }
}

TEST_F(CliScripting, JobsAndRetryRefuseBadValuesAndRunOnlyWithAll) {
  startPin(kPinA);
  for (const char* bad : {"--jobs", "--jobs=", "--jobs=0", "--jobs=-1", "--jobs=two", "--jobs=1.5",
                          "--jobs=2147483648", "--jobs=99999999999999999999", "--retry", "--retry=",
                          "--retry=0", "--retry=-1", "--retry=101", "--retry=once"}) {
    SCOPED_TRACE(bad);
    ToolRun r = tool({"--all", bad, "deviceinfo"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(kUsageStart, 0), 0u) << r.err;
    // The last line says which option is wrong.
    ASSERT_FALSE(lines(r.err).empty());
    EXPECT_EQ(lines(r.err).back().rfind("Error: " + std::string(bad).substr(0, 7), 0), 0u) << r.err;
  }
  for (const char* option : {"--jobs", "--retry"}) {
    SCOPED_TRACE(option);
    ToolRun alone = tool({std::string(option) + "=2", "deviceinfo"});
    EXPECT_EQ(alone.status, 255);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, "Error: " + std::string(option) + " needs --all or --pins\n");
    Json doc = json({std::string(option) + "=2", "deviceinfo"}, 255);
    EXPECT_EQ(doc["command"], "deviceinfo");
  }
}

// --retry starts a run that could not reach its handheld (status 3) again a
// second later: here another program holds B's channel for a while. A run
// that got through, or failed otherwise, is not repeated.
TEST_F(CliScripting, RetryStartsARunThatCouldNotReachItsHandheldAgain) {
  startPin(kPinA);
  Handheld& b = startPin(kPinB);
  auto holder = std::make_unique<EndpointClient>();
  ASSERT_TRUE(holder->connect(b.socketPath()));
  ASSERT_TRUE(holder->openChannel());
  auto run = startTool({"--retry=4", "--json", "--pins=0x2100000A,0x2100000B,0x2100000D", "dir", "-1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  holder.reset();  // B's channel is free again
  ASSERT_TRUE(run->wait(60000)) << run->err();
  EXPECT_EQ(run->exitCode(), LOADER_UNABLE_TO_OPEN_PORT) << run->err();
  Json doc = Json::parse(run->out(), nullptr, false);
  ASSERT_EQ(doc["handhelds"].size(), 3u) << run->out();
  EXPECT_EQ(doc["handhelds"][0]["runs"], 1);
  EXPECT_EQ(doc["handhelds"][0]["status"], 0);
  EXPECT_GE(doc["handhelds"][1]["runs"], 2);
  EXPECT_LE(doc["handhelds"][1]["runs"], 5);
  EXPECT_EQ(doc["handhelds"][1]["status"], 0);
  EXPECT_EQ(doc["handhelds"][2]["runs"], 5);  // never attached: every retry used
  EXPECT_EQ(doc["handhelds"][2]["status"], LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_NE(run->err().find("0x2100000b: Trying again in 1 s (retry 1 of 4)\n"), std::string::npos) << run->err();
  EXPECT_NE(run->err().find("0x2100000d: Trying again in 1 s (retry 4 of 4)\n"), std::string::npos);
  EXPECT_EQ(run->err().find("0x2100000a: Trying again"), std::string::npos);
  EXPECT_EQ(lines(run->err()).back(), "3 handhelds: 2 succeeded, 1 failed (0x2100000d: status 3)");
}

// A stop signal while a retry waits for its second (no run going on) starts
// no more: the run ends by the signal with its summary and document, the
// handheld waited for with its last run's status.
TEST_F(CliScripting, StopDuringARetrysWaitEndsTheRun) {
  startPin(kPinA);
  auto run = startTool({"--retry=100", "--json", "--pins=0x2100000A,0x2100000D", "dir", "-1"});
  const std::string waiting = "0x2100000d: Trying again in 1 s (retry ";
  for (int i = 0; i < 200 && run->err().find(waiting) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(run->err().find(waiting), std::string::npos) << run->err();
  run->kill(SIGTERM);
  ASSERT_TRUE(run->wait(20000)) << run->err();
  EXPECT_EQ(run->termSignal(), SIGTERM);
  EXPECT_EQ(lines(run->err()).back(), "2 handhelds: 1 succeeded, 1 failed (0x2100000d: status 3)") << run->err();
  Json doc = Json::parse(run->out(), nullptr, false);
  ASSERT_EQ(doc["handhelds"].size(), 2u) << run->out();
  EXPECT_EQ(doc["handhelds"][0]["status"], 0);
  EXPECT_EQ(doc["handhelds"][1]["status"], LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_GE(doc["handhelds"][1]["runs"], 1);
  EXPECT_LT(doc["handhelds"][1]["runs"], 101);
}

TEST_F(CliScripting, AllAndPinsRefuseWhatCannotRunPerHandheld) {
  startPin(kPinA);
  Handheld& second = startPin(kPinB);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--all", "enum"}, "Error: --all runs commands that connect to a handheld; enum does not\n"},
      {{"--all", "info", "x.cod"}, "Error: --all runs commands that connect to a handheld; info does not\n"},
      {{"--all", "-p0x2100000A", "radio", "on"}, "Error: --all runs on every attached handheld; leave out -p\n"},
      // Several handhelds would write the same files (one handheld: see below).
      {{"--all", "save", "app"},
       "Error: --all would write the files of every handheld under the same names; give --into=DIR for a folder "
       "each, or run save with -p for each\n"},
      {{"--all", "screenshot", "shot.bmp"},
       "Error: --all would write the files of every handheld under the same names; give --into=DIR for a folder "
       "each, or run screenshot with -p for each\n"},
      {{"--pins=0x2100000A", "enum"}, "Error: --pins runs commands that connect to a handheld; enum does not\n"},
      {{"--pins=0x2100000A", "-p0x2100000A", "radio", "on"}, "Error: --pins names the handhelds; leave out -p\n"},
      {{"--all", "--pins=0x2100000A", "radio", "on"}, "Error: give --all or --pins, not both\n"},
      {{"--pins=0x2100000A,0x2100000B", "save", "app"},
       "Error: --pins would write the files of every handheld under the same names; give --into=DIR for a folder "
       "each, or run save with -p for each\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.message);
  }
  // With one handheld attached nothing can collide.
  ASSERT_TRUE(second.stop());
  ToolRun one = tool({"--all", "screenshot", "shot.bmp"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(lines(one.err).back(), "1 handheld: 1 succeeded, 0 failed");
}

// --into=DIR: save and screenshot write into DIR, and run on several
// handhelds into DIR/<PIN> each, so that no handheld's file takes another's
// place. What they read (a JAD) is still found where the tool started.
TEST_F(CliScripting, IntoGivesEachHandheldItsOwnFolder) {
  startPin(kPinA);
  startPin(kPinB);
  const std::string pinA = "0x2100000a";
  const std::string pinB = "0x2100000b";
  writeModule("app.cod", module("app", "1.0"));
  ASSERT_EQ(tool({"-p" + pinA, "load", "app.cod"}).status, 0);
  const std::vector<uint8_t> appA = readFileBytes(path("app.cod"));
  writeModule("app.cod", module("app", "2.0"));
  ASSERT_EQ(tool({"-p" + pinB, "load", "app.cod"}).status, 0);
  const std::vector<uint8_t> appB = readFileBytes(path("app.cod"));
  ASSERT_NE(appA, appB);

  ToolRun r = tool({"--pins=" + pinA + "," + pinB, "--into=out/fleet", "save", "app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFileBytes(path("out/fleet/" + pinA + "/app.cod")), appA);
  EXPECT_EQ(readFileBytes(path("out/fleet/" + pinB + "/app.cod")), appB);
  r = tool({"--all", "--into=shots/", "screenshot", "primary", "s.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(readFileBytes(path("shots/" + pinA + "/s.bmp")).empty());
  EXPECT_FALSE(readFileBytes(path("shots/" + pinB + "/s.bmp")).empty());
  // Each line names the file where it is.
  EXPECT_NE(r.out.find(pinA + ": shots/" + pinA + "/s.bmp created\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(pinB + ": shots/" + pinB + "/s.bmp created\n"), std::string::npos) << r.out;
  Json shot = json({"-p" + pinA, "--into=shots", "screenshot", "s.png"});
  EXPECT_EQ(shot["screen"]["file"], "shots/s.png");
  EXPECT_FALSE(readFileBytes(path("shots/s.png")).empty());

  // One handheld: DIR itself; a relative JAD is read from where the tool
  // started, and its modules are written into DIR.
  writeText("app.jad", "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nQVX-COD-URL: app.cod\r\n");
  ASSERT_EQ(tool({"-p" + pinB, "load", "app.jad"}).status, 0);
  r = tool({"-p" + pinB, "--into=one", "save", "app.jad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFileBytes(path("one/app.cod")), appB);
  // Its line and its JSON item name it as given.
  EXPECT_EQ(screenText(r.err), "Connected\n" + format("Saving %-30s", "app.jad") + "Done\nDisconnected\n");
  Json saved = json({"-p" + pinB, "--into=two", "save", "app.jad"});
  EXPECT_EQ(saved["items"][0]["name"], "app.jad");
  EXPECT_EQ(saved["items"][0]["status"], 0);

  writeText("afile", "");
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {{"--into=out", "dir"}, 255, "Error: --into applies to save and screenshot, not dir\n"},
      {{"--all", "--into=out", "radio", "on"}, 255, "Error: --into applies to save and screenshot, not radio\n"},
      {{"--into=", "save", "app"}, 255, kUsageStart},
      // A command line refused makes no folder.
      {{"-p" + pinA, "--into=unmade", "save"}, 255, kUsageStart},
      {{"-p" + pinA, "--into=unmade", "screenshot"}, 255, kUsageStart},
      {{"-p" + pinA, "--into=afile/x", "save", "app"}, LOADER_UNABLE_TO_OPEN_FILE,
       "Error: cannot write into folder afile/x: Not a directory\n"},
      // A file outside each handheld's folder would be written by every
      // handheld in turn, each reporting success.
      {{"--all", "--into=out", "screenshot", "primary", path("shared.bmp")}, 255,
       "Error: " + path("shared.bmp") + " lies outside the folder of each handheld (--into); every handheld would "
       "write it\n"},
      {{"--pins=" + pinA + "," + pinB, "--into=out", "screenshot", "../shared.bmp"}, 255,
       "Error: ../shared.bmp lies outside the folder of each handheld (--into); every handheld would write it\n"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path("shared.bmp")));
  EXPECT_FALSE(std::filesystem::exists(path("out/shared.bmp")));
  EXPECT_FALSE(std::filesystem::exists(path("unmade")));
}

// --pins: the handhelds named, in the order named; one that is not attached
// fails on its own line, and with --wait each child waits for its own.
TEST_F(CliScripting, PinsRunsOnTheHandheldsNamed) {
  startPin(kPinA);
  startPin(kPinB);
  ToolRun r = tool({"--pins=0x2100000B,0x2100000D,0x2100000A", "deviceinfo"});
  EXPECT_EQ(r.status, LOADER_UNABLE_TO_OPEN_PORT) << r.err;
  EXPECT_NE(r.out.find("0x2100000a: PIN:             0x2100000a\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x2100000b: PIN:             0x2100000b\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("0x2100000d: Connecting to device...Error: unable to open port\n"), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.err).back(), "3 handhelds: 2 succeeded, 1 failed (0x2100000d: status 3)");

  Json doc = json({"--pins=0x2100000B,0x2100000A", "--jobs=1", "dir", "-1"}, 0);
  ASSERT_EQ(doc["handhelds"].size(), 2u);
  EXPECT_EQ(doc["handhelds"][0]["pin"], "0x2100000b");
  EXPECT_EQ(doc["handhelds"][1]["pin"], "0x2100000a");

  auto waiting = startTool({"--wait=30", "--pins=0x2100000A,0x2100000C", "deviceinfo"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(waiting->wait(0));  // A is done; C's child waits
  startPin(kPinC);
  ASSERT_TRUE(waiting->wait(30000));
  EXPECT_EQ(waiting->exitCode(), 0) << waiting->err();
  EXPECT_NE(waiting->out().find("0x2100000c: PIN:             0x2100000c\n"), std::string::npos) << waiting->out();
  EXPECT_NE(waiting->err().find("0x2100000c: Waiting for handheld 0x2100000c...\n"), std::string::npos)
      << waiting->err();
}

// --pins=@FILE and @-: the PINs that enum printed (or any list of them), so
// that a fleet taken stock of once can be worked on as it was then.
TEST_F(CliScripting, PinsReadsAFileOrStandardInput) {
  startPin(kPinA);
  startPin(kPinB);
  ToolRun listed = tool({"enum"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ToolRun fromInput = tool({"--pins=@-", "--jobs=1", "dir", "-1"}, listed.out);
  EXPECT_EQ(fromInput.status, 0) << fromInput.err;
  EXPECT_EQ(lines(fromInput.err).back(), "2 handhelds: 2 succeeded, 0 failed");

  const std::string fleet = writeText("fleet.txt", "# the bench\n0x2100000b  # B\n\n0x2100000D, 0x2100000a\n");
  Json doc = json({"--pins=@" + fleet, "--jobs=1", "dir", "-1"}, LOADER_UNABLE_TO_OPEN_PORT);
  ASSERT_EQ(doc["handhelds"].size(), 3u) << doc.dump();
  EXPECT_EQ(doc["handhelds"][0]["pin"], "0x2100000b");
  EXPECT_EQ(doc["handhelds"][1]["pin"], "0x2100000d");
  EXPECT_EQ(doc["handhelds"][2]["pin"], "0x2100000a");

  // A list that is not one is refused before anything runs.
  ToolRun wrong = tool({"--pins=@-", "deviceinfo"}, "0x2100000a\nhandheld 2: Error: its PIN cannot be read\n");
  EXPECT_EQ(wrong.status, 255);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(lines(wrong.err).back(),
            "Error: --pins=@-: line 2: \"handheld\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, "
            "not 0, at most 0xFFFFFFFF)");
  // A list of none (what a script found left to do) runs nothing, and fails nothing.
  ToolRun none = tool({"--pins=@-", "deviceinfo"}, "# none left\n");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "0 handhelds: 0 succeeded, 0 failed\n");
  Json noneDoc = json({"--pins=@" + writeText("none.txt", ""), "dir"}, 0);
  EXPECT_EQ(noneDoc["handhelds"], Json::array());
}

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // pid (comm) state ppid ...: the command name may hold blanks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A killed parent leaves no run per handheld behind: one that follows the
// event log would otherwise go on for ever.
TEST_F(CliScripting, RunsPerHandheldEndWithTheParent) {
  startPin(kPinA);
  startPin(kPinB);
  auto follow = startTool({"--all", "eventlog", "--follow"});
  std::string line;
  ASSERT_TRUE(follow->readLine(&line, 20000)) << follow->err();
  const std::vector<pid_t> runs = childrenOf(follow->pid());
  ASSERT_EQ(runs.size(), 2u);
  follow->kill(SIGKILL);
  ASSERT_TRUE(follow->wait(10000));
  for (pid_t run : runs) {
    for (int i = 0; i < 100 && !ended(run); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended(run)) << run;
    if (!ended(run)) ::kill(run, SIGKILL);
  }
}

// A stopped run (kill, or a closed terminal) starts no more handhelds, passes
// the signal on to the running ones and still says what became of each, in
// the summary and in the document; then it ends by the signal.
TEST_F(CliScripting, StoppedRunSaysWhatBecameOfEachHandheld) {
  startPin(kPinA);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A is done, C's run waits for C, which never comes; B is never started.
    auto run = startTool({"--json", "--jobs=1", "--wait", "--pins=0x2100000A,0x2100000C,0x2100000B", "dir", "-1"});
    const std::string waiting = "0x2100000c: Waiting for handheld 0x2100000c...";
    for (int i = 0; i < 200 && run->err().find(waiting) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(run->err().find(waiting), std::string::npos) << run->err();
    run->kill(sig);
    ASSERT_TRUE(run->wait(20000));
    EXPECT_EQ(run->termSignal(), sig);
    const std::string killed = std::to_string(128 + sig);
    std::vector<std::string> errLines = lines(run->err());
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back(),
              "3 handhelds: 1 succeeded, 2 failed (0x2100000c: status " + killed + ", 0x2100000b: status 18)");
    Json doc = Json::parse(run->out(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run->out();
    EXPECT_EQ(doc["status"], 128 + sig);
    ASSERT_EQ(doc["handhelds"].size(), 3u);
    EXPECT_EQ(doc["handhelds"][0]["status"], 0);
    EXPECT_TRUE(doc["handhelds"][0]["result"]["modules"].is_array());
    EXPECT_EQ(doc["handhelds"][1]["status"], 128 + sig);
    EXPECT_TRUE(doc["handhelds"][1]["result"].is_null());
    EXPECT_EQ(doc["handhelds"][2]["status"], LOADER_CANCELLED);
  }
}

// A stop that comes while --all lists the handhelds (one keeps its answer
// back here) ends the run once the listing is over: nothing is started, and
// the summary and the document still say what became of each handheld.
TEST_F(CliScripting, StopWhileListingStillSaysWhatBecameOfEachHandheld) {
  startPin(kPinA);
  std::atomic<bool> asked{false};
  testing::ScriptedEndpoint silent(
      sandbox_.endpointDirectory() + "/handheld-21000009.sock",
      [&](testing::ScriptedEndpoint::Peer& peer) {
        peer.expect(FrameType::kQuery);
        asked = true;
        peer.expectEnd();  // no answer until the tool gives up
      },
      {.connections = testing::kServeUntilStopped});
  ASSERT_TRUE(silent.ok());
  auto run = startTool({"--json", "--timeout=3", "--all", "dir", "-1"});
  for (int i = 0; i < 200 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(asked);
  run->kill(SIGTERM);
  ASSERT_TRUE(run->wait(20000));
  EXPECT_EQ(run->termSignal(), SIGTERM);
  ASSERT_FALSE(lines(run->err()).empty()) << run->err();
  EXPECT_EQ(lines(run->err()).back(), "2 handhelds: 0 succeeded, 2 failed (handheld 1: status 3, 0x2100000a: status 18)");
  Json doc = Json::parse(run->out(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run->out();
  ASSERT_EQ(doc["handhelds"].size(), 2u);
  EXPECT_EQ(doc["handhelds"][0]["status"], LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(doc["handhelds"][1]["status"], LOADER_CANCELLED);
  silent.stop();
}

// Ctrl-C ends eventlog --follow on every handheld as it ends one: each run
// ends cleanly, and so does the whole, with its summary.
TEST_F(CliScripting, CtrlCEndsAFollowOnEveryHandheldCleanly) {
  startPin(kPinA);
  startPin(kPinB);
  TerminalRun term({"--all", "eventlog", "--follow"}, environment(), work_.path());
  ASSERT_TRUE(term.waitFor("0x2100000a: Disconnected"));
  ASSERT_TRUE(term.waitFor("0x2100000b: Disconnected"));
  term.type("\x03");
  ASSERT_TRUE(term.wait(20000));
  EXPECT_EQ(term.termSignal(), 0);
  EXPECT_EQ(term.status(), 0) << term.screen();
  EXPECT_NE(term.screen().find("2 handhelds: 2 succeeded, 0 failed\n"), std::string::npos) << term.screen();
}

// Started with SIGCHLD ignored, as some supervisors leave it, the run still
// learns how each handheld's run ended: none counts as failed for it.
TEST_F(CliScripting, AllLearnsHowEachRunEndedWithChildSignalsIgnored) {
  startPin(kPinA);
  startPin(kPinB);
  ProcessResult r =
      runProcess("/usr/bin/perl", {"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", MODHAUL_TOOL, "--all", "radio", "on"},
                 environment());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(lines(r.err).empty()) << r.err;
  EXPECT_EQ(lines(r.err).back(), "2 handhelds: 2 succeeded, 0 failed") << r.err;
}

TEST_F(CliScripting, AllNeverPromptsForAPassword) {
  startPin(kPinA);
  HandheldOptions options;
  options.pin = kPinB;
  options.password = "secret";
  startHandheld(options);
  ToolRun prompted = tool({"--all", "radio", "on"});
  EXPECT_NE(prompted.status, 0);
  EXPECT_NE(prompted.err.find("Error: the handheld asks for a password; --all does not prompt, give it with -w"),
            std::string::npos)
      << prompted.err;
  EXPECT_NE(prompted.err.find("1 failed (0x2100000b: status"), std::string::npos) << prompted.err;
  // -w works (the unprotected handheld never asks).
  ToolRun given = tool({"--all", "-wsecret", "radio", "on"});
  EXPECT_EQ(given.status, 0) << given.err;
  // A wrong -w is refused as such, without asking for the -w that was given.
  ToolRun wrong = tool({"--all", "-wsecrets", "radio", "on"});
  EXPECT_EQ(wrong.status, LOADER_INVALID_PASSWORD) << wrong.err;
  EXPECT_NE(wrong.err.find("0x2100000b: Error: invalid password\n"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find("give it with -w"), std::string::npos) << wrong.err;
}

// -w never answers a handheld's last password attempt; a fleet run says so
// instead of asking for the -w that was given.
TEST_F(CliScripting, AllSaysWhyTheLastPasswordAttemptIsNotAnswered) {
  HandheldOptions options;
  options.pin = kPinB;
  options.password = "secret";
  options.args = {"--max-attempts", "1"};
  startHandheld(options);
  ToolRun r = tool({"--pins=0x2100000B", "-wsecret", "radio", "on"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Error: the handheld has one password attempt left, which -w does not answer "
                       "and --pins does not prompt for; connect to it alone (-p) on a terminal\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("give it with -w"), std::string::npos) << r.err;
}

TEST_F(CliScripting, AllWithoutHandhelds) {
  ToolRun r = tool({"--all", "radio", "on"});
  EXPECT_EQ(r.status, LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(r.err, "Error: unable to open port\n");
}

// ---- eventlog --follow ------------------------------------------------------------

TEST_F(CliScripting, FollowSeesNewEntriesAndLetsOthersIn) {
  startPin(kPinA);
  auto follow = startTool({"eventlog", "--follow"});
  std::string line;
  ASSERT_TRUE(follow->readLine(&line, 20000));
  EXPECT_NE(line.find("handheld started"), std::string::npos) << line;
  // Another Modhaul uses the handheld between polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ToolRun other = toolBetweenPolls({"radio", "off"});
  EXPECT_EQ(other.status, 0) << other.err;
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    if (!follow->readLine(&line, 500)) continue;
    seen = line.find("radio") != std::string::npos;
  }
  EXPECT_TRUE(seen) << follow->out();

  // Cleared: what comes after is printed, nothing before it again.
  ASSERT_EQ(toolBetweenPolls({"cleareventlog"}).status, 0);
  ASSERT_EQ(toolBetweenPolls({"radio", "on"}).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  follow->kill(SIGINT);
  ASSERT_TRUE(follow->wait(10000));
  EXPECT_EQ(follow->exitCode(), 0) << follow->err();
  EXPECT_EQ(countOf(follow->out(), "handheld started"), 1u) << follow->out();
  EXPECT_EQ(countOf(follow->out(), "radio"), 2u) << follow->out();
  // The first connect reports as usual; later polls are silent, and the
  // entries their connects add to the log are not shown: what is left is the
  // first read's own entry and those of the other runs (the one before the
  // clear may be cleared), not one for each of the four or more polls.
  EXPECT_EQ(countOf(follow->err(), "Connecting to device..."), 1u) << follow->err();
  EXPECT_GE(countOf(follow->out(), "desktop connected"), 2u) << follow->out();
  EXPECT_LE(countOf(follow->out(), "desktop connected"), 4u) << follow->out();
}

// A follow whose results can no longer be written ends, as its next write
// would, instead of following unread for ever: the reader of "| head -n 1"
// has its line and no entry comes after it, or the disk is full. Where
// SIGPIPE is left at its default the run ends by it; where the caller
// ignores it, with status 254 and the error line. A run per handheld meets
// its parent's lost reader in the same way.
TEST_F(CliScripting, FollowEndsWhenItsResultsCannotBeWritten) {
  startPin(kPinA);
  const std::string lost = "Error: unable to write standard output\n";
  struct Case {
    const char* name;
    bool ignorePipe;
    std::vector<std::string> args;
    const char* redirect;  // where standard output goes
    const char* status;    // what the shell reports
    std::string errEnd;
  } cases[] = {
      {"pipe", false, {"eventlog", "--follow"}, "| head -n 1 >/dev/null", "141", kDisconnected},
      {"pipe, SIGPIPE ignored", true, {"eventlog", "--follow"}, "| head -n 1 >/dev/null", "254",
       kDisconnected + lost},
      {"JSON Lines, SIGPIPE ignored", true, {"--json", "eventlog", "--follow"}, "| head -n 1 >/dev/null", "254",
       kDisconnected + lost},
      {"full disk", false, {"eventlog", "--follow"}, ">/dev/full", "254", kDisconnected + lost},
      {"per handheld", false, {"--pins=0x2100000A", "eventlog", "--follow"}, "| head -n 1 >/dev/null", "141",
       "0x2100000a: " + kDisconnected + "1 handheld: 0 succeeded, 1 failed (0x2100000a: status 141)\n"},
      {"per handheld, SIGPIPE ignored", true, {"--pins=0x2100000A", "eventlog", "--follow"},
       "| head -n 1 >/dev/null", "254", "0x2100000a: " + lost + "1 handheld: 0 succeeded, 1 failed (0x2100000a: status 254)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell starts with SIGPIPE at its default (the test ignores it);
    // the time limit only keeps a follow that never ends from outliving the
    // test.
    const std::string script = std::string(c.ignorePipe ? "trap '' PIPE; " : "") +
                               "timeout -s KILL 30 \"$0\" \"$@\" " + c.redirect + "; echo ${PIPESTATUS[0]}";
    std::vector<std::string> args = {"--default-signal=PIPE", "/bin/bash", "-c", script, MODHAUL_TOOL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = runProcess("/usr/bin/env", args, environment());
    EXPECT_EQ(r.out, std::string(c.status) + "\n") << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << r.err;
  }
}

// Started with SIGINT ignored (a script's job in the background, which the
// Ctrl-C for the script's foreground must not reach), a follow goes on
// through SIGINT, as every other command does; SIGTERM still stops it.
TEST_F(CliScripting, FollowKeepsAnIgnoredSigint) {
  startPin(kPinA);
  Process follow("/bin/bash", {"-c", "trap '' INT; exec \"$0\" eventlog --follow", MODHAUL_TOOL}, environment());
  std::string line;
  ASSERT_TRUE(follow.readLine(&line, 20000)) << follow.err();
  follow.kill(SIGINT);
  ASSERT_EQ(toolBetweenPolls({"radio", "off"}).status, 0);
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    if (follow.readLine(&line, 500)) seen = line.find("radio") != std::string::npos;
  }
  EXPECT_TRUE(seen) << follow.out() << follow.err();
  follow.kill(SIGTERM);
  ASSERT_TRUE(follow.wait(10000));
  EXPECT_EQ(follow.exitCode(), 0) << follow.err();
}

// A poll that a frozen handheld holds up does not keep a stopped follow:
// after a short grace time the run ends by the signal, as it would without
// a handler.
TEST_F(CliScripting, StoppedFollowEndsThoughTheHandheldIsFrozen) {
  Handheld& handheld = startPin(kPinA);
  auto follow = startTool({"eventlog", "--follow"});
  std::string line;
  ASSERT_TRUE(follow->readLine(&line, 20000)) << follow->err();
  ::kill(handheld.process()->pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the next poll waits for its reply
  follow->kill(SIGINT);
  const bool ended = follow->wait(20000);
  ::kill(handheld.process()->pid(), SIGCONT);
  ASSERT_TRUE(ended) << follow->err();
  EXPECT_EQ(follow->termSignal(), SIGINT) << follow->err();
}

// A handheld that has stopped answering holds up no connect to another: a
// connect by PIN goes to that handheld's own endpoint instead of asking each
// one listed before it (where the frozen one's silence failed it).
TEST_F(CliScripting, FrozenHandheldHoldsUpNoOther) {
  Handheld& frozen = startPin(kPinA);
  startPin(kPinB);
  ::kill(frozen.process()->pid(), SIGSTOP);
  const ToolRun one = tool({"-p0x2100000B", "deviceinfo"});
  const ToolRun fleet = tool({"--pins=0x2100000B", "dir", "-1"});
  const ToolRun waited = tool({"--wait=20", "-p0x2100000B", "radio", "on"});
  // --timeout also bounds the wait for the frozen one's properties, which
  // is 15 s otherwise.
  const ToolRun own = tool({"--timeout=1", "-p0x2100000A", "deviceinfo"}, std::nullopt, 10000);
  const ToolRun all = tool({"--timeout=1", "--all", "deviceinfo"}, std::nullopt, 10000);
  ::kill(frozen.process()->pid(), SIGCONT);
  EXPECT_FALSE(own.timedOut);
  EXPECT_EQ(own.status, LOADER_UNABLE_TO_OPEN_PORT) << own.err;
  EXPECT_FALSE(all.timedOut);
  EXPECT_EQ(lines(all.err).back(), "2 handhelds: 1 succeeded, 1 failed (handheld 1: status 3)") << all.err;
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.err.find("Waiting"), std::string::npos) << waited.err;
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("PIN:             0x2100000b\n"), std::string::npos) << one.out;
  EXPECT_EQ(fleet.status, 0) << fleet.err;
  EXPECT_EQ(lines(fleet.err).back(), "1 handheld: 1 succeeded, 0 failed") << fleet.err;
}

TEST_F(CliScripting, FollowReconnectsWithTheCommandLinePassword) {
  HandheldOptions options;
  options.pin = kPinA;
  options.password = "secret";
  startHandheld(options);
  auto follow = startTool({"-wsecret", "eventlog", "--follow"});
  std::string line;
  ASSERT_TRUE(follow->readLine(&line, 20000)) << follow->err();
  ToolRun other = toolBetweenPolls({"-wsecret", "radio", "off"});
  ASSERT_EQ(other.status, 0) << other.err;
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    if (follow->readLine(&line, 500)) seen = line.find("radio") != std::string::npos;
  }
  EXPECT_TRUE(seen) << follow->out() << follow->err();
  follow->kill(SIGINT);
  ASSERT_TRUE(follow->wait(10000));
  EXPECT_EQ(follow->exitCode(), 0);
  // No poll was refused, so none used up an attempt.
  EXPECT_EQ(follow->err().find("trying again"), std::string::npos) << follow->err();
}

// --json with --follow: JSON Lines, one object per entry as it comes, and the
// run's status document as the last line. A first read that fails ends with
// that document alone.
// SIGTERM and SIGHUP (a closed terminal, an ended session) stop a follow as
// Ctrl-C does: the poll under way finishes and the status line still comes.
TEST_F(CliScripting, FollowStoppedBySignalStillEndsItsOutput) {
  startPin(kPinA);
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto follow = startTool({"--json", "eventlog", "--follow"});
    std::string line;
    ASSERT_TRUE(follow->readLine(&line, 20000)) << follow->err();
    follow->kill(sig);
    ASSERT_TRUE(follow->wait(10000));
    EXPECT_EQ(follow->exitCode(), 0) << follow->err();
    std::vector<std::string> all = lines(follow->out());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(Json::parse(all.back(), nullptr, false), (Json{{"command", "eventlog"}, {"status", 0}, {"message", "Done"}}))
        << follow->out();
  }
}

TEST_F(CliScripting, FollowWritesJsonLines) {
  startPin(kPinA);
  auto follow = startTool({"--json", "eventlog", "--follow"});
  std::string line;
  ASSERT_TRUE(follow->readLine(&line, 20000)) << follow->err();
  Json first = Json::parse(line, nullptr, false);
  ASSERT_TRUE(first.is_object()) << line;
  EXPECT_NE(first["text"].get<std::string>().find("handheld started"), std::string::npos) << line;
  ASSERT_EQ(toolBetweenPolls({"radio", "off"}).status, 0);
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    if (follow->readLine(&line, 500)) seen = line.find("radio") != std::string::npos;
  }
  EXPECT_TRUE(seen) << follow->out();
  follow->kill(SIGINT);
  ASSERT_TRUE(follow->wait(10000));
  EXPECT_EQ(follow->exitCode(), 0) << follow->err();
  std::vector<std::string> all = lines(follow->out());
  ASSERT_GE(all.size(), 3u);
  for (const std::string& l : all) {
    Json record = Json::parse(l, nullptr, false);
    EXPECT_TRUE(record.is_object()) << l;
  }
  EXPECT_EQ(Json::parse(all.back()), (Json{{"command", "eventlog"}, {"status", 0}, {"message", "Done"}}));
  // The handheld's entries carry a time, given as every document gives it.
  EXPECT_TRUE(Json::parse(all.front())["time"]["iso"].is_string()) << all.front();

  ToolRun none = tool({"--json", "-p0x2100000C", "eventlog", "--follow"});
  EXPECT_EQ(none.status, LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(lines(none.out).size(), 1u) << none.out;
  EXPECT_EQ(Json::parse(none.out)["status"], LOADER_UNABLE_TO_OPEN_PORT);

  // Per handheld, a run's lines would have to make one document in the
  // parent's: refused in each run, never followed and then lost.
  for (const char* perHandheld : {"--all", "--pins=0x2100000A"}) {
    ToolRun fleet = tool({"--json", perHandheld, "eventlog", "--follow"}, std::nullopt, 10000);
    ASSERT_FALSE(fleet.timedOut) << perHandheld;
    EXPECT_EQ(fleet.status, 255) << perHandheld;
    EXPECT_NE(fleet.err.find("0x2100000a: Error: --json eventlog --follow writes the JSON Lines of one handheld; "
                             "run it with -p for each\n"),
              std::string::npos)
        << fleet.err;
    EXPECT_EQ(Json::parse(fleet.out)["handhelds"][0]["status"], 255) << fleet.out;
  }
}

// ---- PNG --------------------------------------------------------------------------

// Pixels of a 32-bit bottom-up bitmap as RGB rows from the top.
std::vector<uint8_t> bitmapRgb(const std::string& file, int* width, int* height) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (data.size() < 54) return {};
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3])) << 24;
  };
  *width = static_cast<int>(le32(18));
  *height = static_cast<int>(le32(22));
  std::vector<uint8_t> rgb;
  for (int y = *height - 1; y >= 0; --y) {
    for (int x = 0; x < *width; ++x) {
      size_t at = 54 + (static_cast<size_t>(y) * static_cast<size_t>(*width) + static_cast<size_t>(x)) * 4;
      rgb.push_back(static_cast<uint8_t>(data[at + 2]));
      rgb.push_back(static_cast<uint8_t>(data[at + 1]));
      rgb.push_back(static_cast<uint8_t>(data[at]));
    }
  }
  return rgb;
}

std::vector<uint8_t> pngRgb(const std::string& file, int* width, int* height) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return rgb;
}

TEST_F(CliScripting, PngHasTheBitmapsPixels) {
  startPin(kPinA);
  writeAppAndLibrary();
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);  // something on the screen
  for (const char* screen : {"primary", "auxiliary"}) {
    SCOPED_TRACE(screen);
    ToolRun bmp = tool({"screenshot", screen, "shot.bmp"});
    ToolRun png = tool({"screenshot", screen, "shot.PNG"});
    ASSERT_EQ(bmp.status, 0);
    ASSERT_EQ(png.status, 0);
    EXPECT_NE(png.out.find("shot.PNG created"), std::string::npos);
    int bw = 0, bh = 0, pw = 0, ph = 0;
    std::vector<uint8_t> fromBmp = bitmapRgb(path("shot.bmp"), &bw, &bh);
    std::vector<uint8_t> fromPng = pngRgb(path("shot.PNG"), &pw, &ph);
    ASSERT_FALSE(fromPng.empty());
    EXPECT_EQ(pw, bw);
    EXPECT_EQ(ph, bh);
    ASSERT_EQ(fromPng.size(), fromBmp.size());
    size_t differing = 0;
    for (size_t i = 0; i < fromPng.size(); ++i) differing += fromPng[i] != fromBmp[i];
    EXPECT_EQ(differing, 0u);
    // Not a flat picture: the comparison says something.
    EXPECT_NE(std::count(fromBmp.begin(), fromBmp.end(), fromBmp[0]), static_cast<long>(fromBmp.size()));
  }
}

// ---- Explained connect failures ---------------------------------------------------

TEST_F(CliScripting, ConnectFailuresExplainThemselvesOnATerminal) {
  // No handheld.
  std::string none = onTerminal({"deviceinfo"});
  EXPECT_NE(none.find("Error: unable to open port\nNo handheld is attached; attach or start one, or add --wait to wait for it"),
            std::string::npos)
      << none;

  Handheld& a = startPin(kPinA);
  startPin(kPinB);
  // No handheld with that PIN.
  std::string wrong = onTerminal({"-p0x5", "deviceinfo"});
  EXPECT_NE(wrong.find("Error: unable to open port\nNo handheld has PIN 0x5; attached: 0x2100000a, 0x2100000b"),
            std::string::npos)
      << wrong;

  // The channel is busy.
  {
    EndpointClient holder;
    ASSERT_TRUE(holder.connect(a.socketPath()));
    ASSERT_TRUE(holder.openChannel());
    std::string busy = onTerminal({"-p0x2100000A", "deviceinfo"});
    EXPECT_NE(busy.find("Handheld 0x2100000a is busy: another program holds its channel"), std::string::npos)
        << busy;
    // Quiet mode prints neither line; without a terminal only the error.
    int status = -1;
    EXPECT_EQ(onTerminal({"-q", "-p0x2100000A", "deviceinfo"}, &status), "");
    EXPECT_NE(status, 0);
    ToolRun piped = tool({"-p0x2100000A", "deviceinfo"});
    EXPECT_NE(piped.err.find("Error: unable to open port\n"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("is busy"), std::string::npos) << piped.err;
  }

  // The endpoint directory is unsafe (and --wait does not wait for that).
  ASSERT_EQ(chmod(sandbox_.endpointDirectory().c_str(), 0755), 0);
  std::string unsafe = onTerminal({"--wait", "deviceinfo"});
  std::string unsafeList = onTerminal({"enum"});
  std::string unsafeDetails = onTerminal({"enum", "--long"});
  ASSERT_EQ(chmod(sandbox_.endpointDirectory().c_str(), 0700), 0);
  for (const std::string& listing : {unsafeList, unsafeDetails}) {
    EXPECT_NE(listing.find("Error: unable to open port\nHandhelds cannot be listed: "), std::string::npos) << listing;
  }
  EXPECT_NE(unsafe.find("Error: unable to open port\nHandhelds cannot be listed: "), std::string::npos) << unsafe;
  EXPECT_NE(unsafe.find(sandbox_.endpointDirectory()), std::string::npos) << unsafe;

  // A handheld that does not answer (it closes every connection at once
  // here) is named by its place; it used to make the listing of the others
  // fail, and the tool said that no handheld was attached.
  testing::ScriptedEndpoint mute(sandbox_.endpointDirectory() + "/handheld-21000009.sock", [](auto&) {},
                                 {.connections = testing::kServeUntilStopped});
  ASSERT_TRUE(mute.ok());
  std::string hidden = onTerminal({"-p0x5", "deviceinfo"});
  EXPECT_NE(hidden.find("No handheld has PIN 0x5; attached: handheld 1 (no answer), 0x2100000a, 0x2100000b"),
            std::string::npos)
      << hidden;
  // Without a PIN, and with PIN 0 (which asks for none), the connect took
  // the first one listed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"deviceinfo"},
                                               std::vector<std::string>{"-p0", "deviceinfo"}}) {
    SCOPED_TRACE(args[0]);
    std::string first = onTerminal(args);
    EXPECT_NE(first.find("The first handheld does not answer; choose another with -p or MODHAUL_PIN (attached: "
                         "handheld 1 (no answer), 0x2100000a, 0x2100000b)"),
              std::string::npos)
        << first;
  }
  mute.stop();
}

// ---- --help and --version ----------------------------------------------------------

TEST_F(CliScripting, HelpAndVersion) {
  ToolRun help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kUsageStart, 0), 0u);
  EXPECT_NE(help.out.find("--json"), std::string::npos);
  EXPECT_EQ(help.err, "");

  ToolRun version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("Modhaul \\d+\\.\\d+\\.\\d+\nlibmodhaul \\d+\\.\\d+\\.\\d+\n")))
      << version.out;

  // Every other bad command line keeps the usage on standard error and 255.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{}, {"--helpme"}, {"-z", "dir"}, {"--"}}) {
    ToolRun r = tool(bad);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(kUsageStart, 0), 0u);
  }
}

}  // namespace
}  // namespace modhaul::testing
