// Device commands against a virtual handheld: device data, event log,
// clock, radio, debug mode, maintenance requests, groups, screenshots,
// enumeration and the choice between handhelds.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/endpoint/testing/scripted_endpoint.h"
#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

using CliDevice = CliEndToEnd;

// The run ended normally after connecting, with nothing on standard error
// but the connect and disconnect lines and `between`.
void expectQuietSuccess(const ToolRun& r, const std::string& between = "") {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kConnected + between + kDisconnected);
}

TEST_F(CliDevice, DeviceInfoLinesAndMetrics) {
  startHandheld();
  ToolRun r = tool({"deviceinfo"});
  expectQuietSuccess(r);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Hardware Id:     0x[0-9a-f]+\n"
                                                 "PIN:             0x2a000001\n"
                                                 "OS Version:      0x[0-9a-f]+\n"
                                                 "VM Version:      0x[0-9a-f]+\n"
                                                 "Radio ID:        0x[0-9a-f]+\n"
                                                 "Vendor ID:       -?[0-9]+\n"
                                                 "Active WAFs:     0x[0-9a-f]+\n"
                                                 "OS Metrics: (0x[0-9a-f]+ )*\n"
                                                 "Bootrom Metrics: (0x[0-9a-f]+ )*\n")))
      << r.out;
}

TEST_F(CliDevice, DeviceInfoLeavesOutWhatTheHandheldDoesNotDeliver) {
  startHandheld({"--unknown", "113", "--unknown", "121"});
  ToolRun r = tool({"deviceinfo"});
  expectQuietSuccess(r);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("OS Metrics: (0x[0-9a-f]+ )*\n"))) << r.out;
}

TEST_F(CliDevice, EventLogShowsTimesAsText) {
  startHandheld();
  ToolRun set = tool({"settime", "0x10"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "16\n");
  ToolRun r = tool({"eventlog"});
  expectQuietSuccess(r);
  ASSERT_FALSE(r.out.empty());
  // Every line with a time field shows it as "Www Mmm dd hh:mm:ss yyyy".
  std::regex timed("time: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4} ");
  size_t lines = 0;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    std::string line = r.out.substr(at, end - at);
    if (line.find("time:") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, timed)) << line;
    }
  }
  EXPECT_GT(lines, 0u);
  // The clock now runs from 16 seconds after the epoch.
  EXPECT_NE(r.out.find("Thu Jan 01 00:00:1"), std::string::npos) << r.out;

  ToolRun cleared = tool({"cleareventlog"});
  expectQuietSuccess(cleared);
  ToolRun after = tool({"eventlog"});
  EXPECT_LT(after.out.size(), r.out.size());
  EXPECT_EQ(after.out.find("clock set"), std::string::npos) << after.out;
}

TEST_F(CliDevice, SetTimeEchoesEvenInQuietMode) {
  startHandheld();
  ToolRun r = tool({"-q", "settime", "010"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "8\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliDevice, RadioOnAndOff) {
  startHandheld();
  expectQuietSuccess(tool({"radio", "OFF"}));
  EXPECT_NE(tool({"deviceinfo"}).out.find("Active WAFs:     0x0\n"), std::string::npos);
  expectQuietSuccess(tool({"radio", "on"}));
  EXPECT_EQ(tool({"deviceinfo"}).out.find("Active WAFs:     0x0\n"), std::string::npos);
}

TEST_F(CliDevice, RadioFallsBackOnOlderHandhelds) {
  startHandheld({"--unknown", "143", "--unknown", "144"});
  expectQuietSuccess(tool({"radio", "off"}));
  EXPECT_NE(tool({"deviceinfo"}).out.find("Active WAFs:     0x0\n"), std::string::npos);
}

TEST_F(CliDevice, SimpleRequests) {
  startHandheld();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-d1", "debugmode"}, {"debugmode"}, {"logstacktraces"}, {"recoverflash", "0x100"}, {"resettofactory"},
           {"forcePendingUpdates"}}) {
    ToolRun r = tool(args);
    expectQuietSuccess(r);
    EXPECT_EQ(r.out, "") << args[0];
  }
  expectQuietSuccess(tool({"supportsHotSwap"}), "HotSwap: YES\n");
}

TEST_F(CliDevice, RefusedRequests) {
  // 112 (VM debug mode) answered 'y', 142 'y', 150 unknown, 149 unknown.
  startHandheld({"--answer", "112=y", "--answer", "142=o", "--unknown", "150", "--unknown", "149"});
  ToolRun r = tool({"debugmode"});
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.err, kConnected + "Error: invalid parameter\n");
  // Every connecting command sets the debug mode first.
  r = tool({"logstacktraces"});
  EXPECT_EQ(r.status, 22);
  r = tool({"enum"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0x2a000001\n");
}

TEST_F(CliDevice, RefusalsOfSingleRequests) {
  startHandheld({"--answer", "142=o", "--unknown", "150", "--unknown", "149", "--answer", "137=j"});
  ToolRun r = tool({"logstacktraces"});
  EXPECT_EQ(r.status, 19);
  EXPECT_EQ(r.err, kConnected + "Error: invalid signature\n");
  r = tool({"recoverflash", "5"});
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.err, kConnected + "Error: device filesystem is full\n");
  expectQuietSuccess(tool({"supportsHotSwap"}), "HotSwap: NO\n");
  expectQuietSuccess(tool({"forcePendingUpdates"}), "Error: not supported\n");
}

TEST_F(CliDevice, Groups) {
  startHandheld();
  const std::string rule =
      "---------------------------------------------  ---------------  --------  ------------------------\n";
  expectQuietSuccess(tool({"creategroup", "g", "Desc", "mod1", "mod2", "k=v"}));
  expectQuietSuccess(tool({"creategroup", "bare"}));
  ToolRun r = tool({"groupinfo", "g", "bare"});
  expectQuietSuccess(r);
  EXPECT_EQ(r.out, rule +
                       "Flags: 0\nName: g\nModules:\n\tmod1\n\tmod2\nDependencies:\nFriendly name: (null)\n"
                       "Description: Desc\nVersion: (null)\nVendor: (null)\nCopyright: (null)\nProperties:\n\tk=v\n" +
                       rule +
                       "Flags: 0\nName: bare\nModules:\nDependencies:\nFriendly name: (null)\n"
                       "Description: (null)\nVersion: (null)\nVendor: (null)\nCopyright: (null)\nProperties:\n" +
                       rule);
  // All groups without names; the image dump 8 bytes a line.
  EXPECT_EQ(tool({"groupinfo"}).out, r.out);
  ToolRun hex = tool({"groupinfo", "-H", "bare"});
  EXPECT_TRUE(std::regex_match(hex.out, std::regex(rule + "Name: bare\n\n((0x[0-9a-f]{1,2},){8}\n)*(0x[0-9a-f]{1,2},){1,8}\n" + rule)))
      << hex.out;

  r = tool({"deletegroup", "g", "nosuch"});
  EXPECT_EQ(r.status, 15);  // the failed item's status; the others went on
  EXPECT_EQ(screenText(r.err), "Connected\n" + format("Deleting %-30s Done\n", "g") +
                                   format("Deleting %-30s Error: invalid handle\n", "nosuch") + "Disconnected\n");
  r = tool({"groupinfo", "g"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.out, rule);
}

std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

TEST_F(CliDevice, ScreenshotsAreBitmaps) {
  startHandheld();
  struct Case {
    std::vector<std::string> args;
    std::string screen;
    std::string file;
  } cases[] = {
      {{"screenshot", "shot.bmp"}, "active", "shot.bmp"},
      {{"screenshot", "PRIMARY", "primary.bmp", "ignored"}, "PRIMARY", "primary.bmp"},
      {{"screenshot", "auxiliary", "aux.bmp"}, "auxiliary", "aux.bmp"},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(screenText(r.err),
              "Connected\n" + format("Retrieving screen (%s) data... Done\n", c.screen.c_str()) + "Disconnected\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("Screen type:     (\\d+)\nScreen width:    (\\d+)\nScreen height:   (\\d+)\n"
                                            "Screen depth:    (\\d+)\n(.*) created\n")))
        << r.out;
    EXPECT_EQ(m[5], c.file);
    const uint32_t width = std::stoul(m[2]), height = std::stoul(m[3]);
    std::string bmp = fileBytes(path(c.file));
    ASSERT_EQ(bmp.size(), 54u + width * height * 4);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(le32(bmp, 18), width);
    EXPECT_EQ(le32(bmp, 22), height);
    EXPECT_EQ(le32(bmp, 28) & 0xFFFF, 32u);
    // An independent reader takes the file as a 32-bit bitmap of that size.
    ProcessResult py = runProcess(
        "/usr/bin/python3",
        {"-c",
         "import struct,sys\n"
         "d=open(sys.argv[1],'rb').read()\n"
         "assert d[:2]==b'BM'\n"
         "size,_,_,off,hs,w,h,planes,bpp,comp,isz=struct.unpack('<IHHIIiiHHII',d[2:38])\n"
         "assert size==len(d) and off==54 and hs==40 and planes==1 and bpp==32 and comp==0\n"
         "assert isz==w*h*4==len(d)-off\n"
         "print(w,h)\n",
         path(c.file)});
    if (py.started && py.exitCode != 127) {
      EXPECT_EQ(py.exitCode, 0) << py.err;
      EXPECT_EQ(py.out, format("%u %u\n", width, height));
    }
  }
  // The colour screen of the virtual handheld: 240 x 160 makes 153654 bytes.
  EXPECT_EQ(fileBytes(path("primary.bmp")).size(), 153654u);
}

TEST_F(CliDevice, ScreenshotFailures) {
  startHandheld();
  ToolRun r = tool({"screenshot", "foo", "x.bmp"});
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(screenText(r.err), "Connected\nRetrieving screen (foo) data... Error: invalid parameter\nDisconnected\n");
  EXPECT_EQ(tool({"-q", "screenshot", "foo", "x.bmp"}).status, 22);

  // A target that cannot be written: reported, never "created".
  ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
  r = tool({"screenshot", "adir"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Disconnected\nError: unable to write adir\n"), std::string::npos) << r.err;
  r = tool({"screenshot", "missing-dir/x.bmp"});
  EXPECT_NE(r.err.find("Error: unable to write missing-dir/x.bmp\n"), std::string::npos) << r.err;
}

TEST_F(CliDevice, EnumWithNoneOneAndTwoHandhelds) {
  ToolRun none = tool({"enum"});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: unable to open port\n");
  HandheldOptions second;
  second.pin = 0x2100000A;
  startHandheld();
  startHandheld(second);
  ToolRun two = tool({"enum"});
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.err, "");
  // Ordered by endpoint name.
  EXPECT_EQ(two.out, "0x2100000a\n0x2a000001\n");
}

// `count` endpoints in `directory`, named for PINs from 0x2b000000 on, that
// stand in for handhelds: each answers the property query with its PIN and
// opens and closes its channel when asked. *listing gets their PINs as enum
// lists them. Fewer come back when one cannot listen (a failure is noted).
std::vector<std::unique_ptr<ScriptedEndpoint>> scriptedFleet(const std::string& directory, int count,
                                                             std::string* listing) {
  ScriptedEndpointOptions options;
  options.connections = kServeUntilStopped;
  std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints;
  for (int i = 0; i < count; ++i) {
    const int32_t pin = 0x2b000000 + i;
    const std::vector<PropertyEntry> properties = {{"ZKPIN", std::to_string(pin)}};
    auto endpoint = std::make_unique<ScriptedEndpoint>(
        directory + format("/handheld-%08x.sock", pin),
        [properties](ScriptedEndpoint::Peer& peer) {
          for (Frame frame; peer.receive(&frame);) {
            if (frame.type == FrameType::kQuery) peer.sendProperties(properties);
            if (frame.type == FrameType::kOpen) peer.send(FrameType::kOpened);
            if (frame.type == FrameType::kClose) peer.send(FrameType::kClosed);
          }
        },
        options);
    if (!endpoint->ok()) {
      ADD_FAILURE() << "endpoint " << i << " does not listen";
      break;
    }
    endpoints.push_back(std::move(endpoint));
    *listing += format("0x%x\n", pin);
  }
  return endpoints;
}

// enum --long opens and closes every handheld's channel; a probed handheld's
// connection is let go once it is probed, so a fleet's probes fit in a
// descriptor limit that holds the listing's sockets with room to spare.
// Held until the walk ended, they took two descriptors a handheld, and the
// probes past the limit reported the channels unknown.
TEST_F(CliDevice, EnumLongProbesAFleetWithinTheDescriptorLimit) {
  constexpr int kHandhelds = 100;
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  std::string listing;
  auto endpoints = scriptedFleet(sandbox_.endpointDirectory(), kHandhelds, &listing);
  ASSERT_EQ(endpoints.size(), static_cast<size_t>(kHandhelds));
  ProcessResult r = runProcess("/bin/sh", {"-c", "ulimit -n 160 && exec \"$0\" enum --long", MODHAUL_TOOL},
                               sandbox_.environment());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  size_t free = 0;
  for (size_t at = 0; (at = r.out.find("channel: free\n", at)) != std::string::npos; ++at) ++free;
  EXPECT_EQ(free, static_cast<size_t>(kHandhelds)) << r.out;
}

// More handhelds than enum's table of 255, or than a low soft limit on open
// files allows: every one is listed, not "buffer too small". Endpoints that only answer the property query stand in
// for them.
TEST_F(CliDevice, EnumListsMoreThan255Handhelds) {
  constexpr int kHandhelds = 300;
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  std::string expected;
  auto endpoints = scriptedFleet(sandbox_.endpointDirectory(), kHandhelds, &expected);
  ASSERT_EQ(endpoints.size(), static_cast<size_t>(kHandhelds));
  ToolRun r = tool({"enum"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  // The listing holds a socket for each handheld. Below a soft limit of 100
  // descriptors the tool takes what the hard limit allows; when the hard
  // limit itself is too low, the listing fails rather than come back short.
  struct Case {
    const char* limit;
    bool listed;
  };
  for (const Case& c : {Case{"ulimit -S -n 100", true}, Case{"ulimit -n 100", false}}) {
    SCOPED_TRACE(c.limit);
    ProcessResult limited = runProcess(
        "/bin/sh", {"-c", std::string(c.limit) + " && exec \"$0\" enum", MODHAUL_TOOL}, sandbox_.environment());
    if (c.listed) {
      EXPECT_EQ(limited.exitCode, 0) << limited.err;
      EXPECT_EQ(limited.out, expected);
    } else {
      EXPECT_NE(limited.exitCode, 0);
      EXPECT_EQ(limited.out, "");
      EXPECT_EQ(limited.err, "Error: unable to open port\n");
    }
  }
}

// Texts an endpoint sends (a property's value, the reason it refuses the
// channel, which the link's debug line carries) reach a terminal with their
// control characters as '?'.
TEST_F(CliDevice, EndpointTextsReachNoTerminalAsEscapes) {
  ASSERT_EQ(mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  ScriptedEndpointOptions options;
  options.connections = kServeUntilStopped;
  ScriptedEndpoint endpoint(sandbox_.endpointDirectory() + "/handheld-0000007b.sock",
                            [](ScriptedEndpoint::Peer& peer) {
                              Frame frame;
                              while (peer.receive(&frame)) {
                                if (frame.type == FrameType::kQuery) {
                                  peer.sendProperties({{"ZKPIN", "123"}, {"Model", "x\x1b[2Jy"}});
                                } else if (frame.type == FrameType::kOpen) {
                                  peer.sendText(FrameType::kRefused, "no\x1b]0;T\x07way");
                                }
                              }
                            },
                            options);
  ASSERT_TRUE(endpoint.ok());
  std::vector<std::string> env = sandbox_.environment();
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"enum", "--long"}, "Model: x?[2Jy"},
      {{"-p123", "dir"}, "no?]0;T?way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TerminalRun term(c.args, env, work_.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait());
    const std::string screen = term.screen();
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  }
}

TEST_F(CliDevice, PinChoosesTheHandheld) {
  HandheldOptions second;
  second.pin = 0x2100000A;
  startHandheld();
  startHandheld(second);
  writeModule("app.cod", module("app"));
  ASSERT_EQ(tool({"-p0x2100000A", "load", "app.cod"}).status, 0);
  EXPECT_EQ(tool({"-p0x2100000a", "dir", "-1"}).out, "app\n");
  EXPECT_EQ(tool({"-p0x2A000001", "dir", "-1"}).out, "");
  EXPECT_NE(tool({"-p553648138", "deviceinfo"}).out.find("PIN:             0x2100000a\n"), std::string::npos);
  // Without -p the first handheld listed is used.
  EXPECT_NE(tool({"deviceinfo"}).out.find("PIN:             0x2100000a\n"), std::string::npos);
}

}  // namespace
}  // namespace modhaul::testing
