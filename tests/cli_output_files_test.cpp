// The files the tool writes (saved modules, saved sibling sets, bitmaps)
// follow one rule, whatever stands at the target: a missing or regular file
// is replaced whole and keeps its mode, a symbolic link stays a link to the
// replaced file, a FIFO is written in place, a directory is refused with 8,
// a closed directory holding a writable file gets the file written in
// place, and no temporary file is left behind (stale ones are removed), not
// even by a save stopped with a signal. A picture sent to standard output
// keeps it to itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// One command that writes one file in the work directory.
struct Writer {
  const char* name;
  std::vector<std::string> args;
  std::string file;                         // the target, relative to the work directory
  std::function<bool(const Bytes&)> valid;  // the written contents are what the command makes
  const char* failure;                      // the error line of a file that cannot be written
};

bool startsWith(const Bytes& bytes, const std::string& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Whether process `pid` holds a file in `folder` open (the file being
// written, named or not).
bool holdsFileIn(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0) holds = true;
  }
  ::closedir(dir);
  return holds;
}

class CliOutputFiles : public CliEndToEnd {
 protected:
  void SetUp() override {
    writeAppAndLibrary();
    appImage_ = readFileBytes(path("app.cod"));
    std::vector<ModuleParams> members = {module("game"), module("game-1")};
    for (auto& m : members) m.siblings = {"game", "game-1"};
    writeArchive("game-in.cod", members);
    startHandheld();
    ASSERT_EQ(tool({"load", "app.cod", "game-in.cod"}).status, 0);
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  }
  void TearDown() override { ::chmod(work_.path().c_str(), 0755); }

  std::vector<Writer> writers() const {
    const Bytes app = appImage_;
    return {
        {"module save", {"save", "app"}, "app.cod", [app](const Bytes& b) { return b == app; }, nullptr},
        {"sibling set save", {"save", "game"}, "game.cod", [](const Bytes& b) { return startsWith(b, "PK\3\4"); },
         nullptr},
        {"screenshot", {"screenshot", "shot.bmp"}, "shot.bmp", [](const Bytes& b) { return startsWith(b, "BM"); },
         "Error: unable to write shot.bmp\n"},
        {"PNG screenshot", {"screenshot", "shot.png"}, "shot.png",
         [](const Bytes& b) { return b.size() > 8 && Bytes(b.begin(), b.begin() + 8) == Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }, "Error: unable to write shot.png\n"},
    };
  }

  // The names in the work directory (temporary files would show here).
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR* dir = ::opendir(work_.path().c_str());
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
  }

  // Runs the tool in the work directory without the power to override file
  // permissions, as an ordinary user runs it (tests may run as root).
  ToolRun toolWithoutOverride(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"-w", "/usr/bin/env", "-C", work_.path()};
    if (::geteuid() == 0) {
      command.insert(command.end(), {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    }
    command.push_back(MODHAUL_TOOL);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> env = sandbox_.environment();
    env.push_back("TZ=UTC");
    ProcessResult r = runProcess("/usr/bin/setsid", command, env);
    EXPECT_FALSE(r.timedOut);
    return ToolRun{r.timedOut, r.exitCode, r.out, r.err};
  }

  Bytes appImage_;
};

TEST_F(CliOutputFiles, NewAndExistingRegularFiles) {
  const std::set<std::string> before = entries();
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    // A new file: 0666 less the umask.
    ::unlink(path(w.file).c_str());
    ToolRun r = tool(w.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.valid(readFileBytes(path(w.file))));
    EXPECT_EQ(modeOf(path(w.file)) & 07777, 0666 & ~currentUmask());
    // An existing file is replaced and keeps its mode.
    writeText(w.file, "old contents");
    ASSERT_EQ(::chmod(path(w.file).c_str(), 0604), 0);
    r = tool(w.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.valid(readFileBytes(path(w.file))));
    EXPECT_EQ(modeOf(path(w.file)) & 07777, 0604u);
  }
  std::set<std::string> expected = before;
  expected.insert({"game.cod", "shot.bmp", "shot.png"});
  EXPECT_EQ(entries(), expected);  // nothing else, no temporary file
}

TEST_F(CliOutputFiles, SymbolicLinksStayLinks) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
      const std::string real = path("elsewhere/" + w.file);
      ::unlink(real.c_str());
      if (!dangling) writeText("elsewhere/" + w.file, "old contents");
      ::unlink(path(w.file).c_str());
      // A chain of two links, the second relative to its own directory.
      ASSERT_EQ(::symlink(w.file.c_str(), path("elsewhere/link").c_str()), 0);
      ASSERT_EQ(::symlink("elsewhere/link", path(w.file).c_str()), 0);
      ToolRun r = tool(w.args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(S_ISLNK(modeOf(path(w.file))));
      EXPECT_TRUE(S_ISLNK(modeOf(path("elsewhere/link"))));
      EXPECT_TRUE(S_ISREG(modeOf(real)));
      EXPECT_TRUE(w.valid(readFileBytes(real)));
      ::unlink(path("elsewhere/link").c_str());
    }
  }
}

TEST_F(CliOutputFiles, FifoIsWrittenInPlace) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    ::unlink(path(w.file).c_str());
    ASSERT_EQ(::mkfifo(path(w.file).c_str(), 0600), 0);
    const std::string fifo = path(w.file);
    auto reader = std::async(std::launch::async, [fifo] {
      // Opening for reading waits for the writer; the read ends with it.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      Bytes bytes;
      uint8_t buffer[4096];
      ssize_t n;
      while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
      if (fd >= 0) ::close(fd);
      return bytes;
    });
    ToolRun r = tool(w.args, std::nullopt, 30000);
    if (r.timedOut) {  // unblock the reader
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.valid(reader.get()));
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
    ::unlink(fifo.c_str());
  }
}

TEST_F(CliOutputFiles, DirectoryIsRefusedWithEight) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    ::unlink(path(w.file).c_str());
    ASSERT_EQ(::mkdir(path(w.file).c_str(), 0755), 0);
    ToolRun r = tool(w.args);
    EXPECT_EQ(r.status, 8);
    const std::string line = w.failure ? w.failure : "Error: unable to open file\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_TRUE(S_ISDIR(modeOf(path(w.file))));
    EXPECT_EQ(::rmdir(path(w.file).c_str()), 0);  // still empty
  }
}

TEST_F(CliOutputFiles, ClosedDirectoryGetsAWritableFileWrittenInPlace) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    writeText(w.file, "old contents");
    ASSERT_EQ(::chmod(path(w.file).c_str(), 0644), 0);
    ::unlink(path("fresh.bmp").c_str());
    ASSERT_EQ(::chmod(work_.path().c_str(), 0555), 0);
    const std::set<std::string> before = entries();
    ToolRun r = toolWithoutOverride(w.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.valid(readFileBytes(path(w.file))));
    EXPECT_EQ(entries(), before);
    // A new file cannot be made there at all.
    if (w.failure != nullptr) {
      r = toolWithoutOverride({"screenshot", "fresh.bmp"});
      EXPECT_EQ(r.status, 8);
      EXPECT_NE(r.err.find("Error: unable to write fresh.bmp\n"), std::string::npos) << r.err;
      EXPECT_EQ(entries(), before);
    }
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
  }
}

TEST_F(CliOutputFiles, StaleTemporaryFilesOfTheTargetAreRemoved) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    // What a tool killed between write and rename leaves, and look-alikes
    // that are not ours to remove.
    const std::string stale = "." + w.file + ".modhaul-Ab3dE9";
    const std::vector<std::string> kept = {"." + w.file + ".modhaul-toolong7", "." + w.file + ".other-Ab3dE9",
                                           w.file + ".modhaul-Ab3dE9"};
    writeText(stale, "partial");
    for (const std::string& k : kept) writeText(k, "keep");
    ToolRun r = tool(w.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.valid(readFileBytes(path(w.file))));
    EXPECT_NE(::access(path(stale).c_str(), F_OK), 0);
    for (const std::string& k : kept) {
      EXPECT_EQ(::access(path(k).c_str(), F_OK), 0) << k;
      ::unlink(path(k).c_str());
    }
  }
}

// A save stopped by a signal while it writes (Ctrl-C, kill, the end of the
// --all run it belongs to) leaves the old file as it was and no temporary
// file beside it.
TEST_F(CliOutputFiles, SaveStoppedBySignalLeavesNothingBehind) {
  // A slow handheld: each reply waits, so the save is caught mid-way.
  ASSERT_TRUE(handhelds_.back()->stop());
  startHandheld({"--delay", "300"});
  ASSERT_EQ(tool({"load", "game-in.cod"}).status, 0);
  const std::string old = "old contents";
  writeText("game.cod", old);
  const std::set<std::string> before = entries();
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    auto run = startTool({"save", "game"});
    // The file is open once the set's first module has arrived.
    bool writing = false;
    for (int i = 0; i < 6000 && !writing && !run->wait(10); ++i) writing = holdsFileIn(run->pid(), work_.path());
    ASSERT_TRUE(writing) << run->err();
    run->kill(sig);
    ASSERT_TRUE(run->wait(30000));
    EXPECT_EQ(run->termSignal(), sig);
    EXPECT_EQ(readFileBytes(path("game.cod")), Bytes(old.begin(), old.end()));
    EXPECT_EQ(entries(), before);
  }
}

// A picture written to standard output has it to itself: the result lines
// go to standard error, so that `screenshot /dev/stdout > shot.bmp` makes
// a whole bitmap. A JSON document could not follow it there: refused.
TEST_F(CliOutputFiles, PictureToStandardOutputHasItToItself) {
  ToolRun file = tool({"screenshot", "shot.bmp"});
  ASSERT_EQ(file.status, 0) << file.err;
  const Bytes picture = readFileBytes(path("shot.bmp"));
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    ToolRun r = tool({"screenshot", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), picture);
    EXPECT_NE(r.err.find("Screen width:    240\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(name) + " created\n"), std::string::npos) << r.err;
  }
  // On standard error the picture would follow the reports: only with -q.
  ToolRun reported = tool({"screenshot", "/dev/stderr"});
  EXPECT_EQ(reported.status, 255);
  EXPECT_EQ(reported.err, "Error: /dev/stderr is standard error, where the reports go: give -q, or another file\n");
  ToolRun quiet = tool({"-q", "screenshot", "/dev/stderr"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(Bytes(quiet.err.begin(), quiet.err.end()), picture);
  EXPECT_EQ(quiet.out, "");
  ToolRun json = tool({"--json", "screenshot", "/dev/stdout"});
  EXPECT_EQ(json.status, 255);
  EXPECT_EQ(json.err.find("Connect"), std::string::npos) << json.err;
  EXPECT_NE(json.err.find("Error: /dev/stdout is standard output, where the JSON document goes"), std::string::npos)
      << json.err;
}

}  // namespace
}  // namespace modhaul::testing
