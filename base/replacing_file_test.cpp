#include "base/replacing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace modhaul {
namespace {

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/replacing-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    useUnnamedTemporaries(true);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  std::string dir_;
};

// How temporary files come to be: unnamed until the commit where the file
// system allows, else named from the start.
struct TemporaryKind {
  const char* name;
  bool unnamed;
  size_t shown;  // the temporary files each writer at work adds to its directory
};
constexpr TemporaryKind kTemporaryKinds[] = {{"unnamed", true, 0}, {"named", false, 1}};

TEST_F(ReplacingFileTest, NothingReachesTheTargetBeforeCommit) {
  for (const TemporaryKind& kind : kTemporaryKinds) {
    SCOPED_TRACE(kind.name);
    useUnnamedTemporaries(kind.unnamed);
    put("out", "old");
    {
      ReplacingFile file;
      ASSERT_TRUE(file.open(path("out")));
      ASSERT_TRUE(file.write("new", 3));
      EXPECT_EQ(get("out"), "old");
      EXPECT_EQ(entries(), 1u + kind.shown);  // the target and the temporary file, if named
    }  // never committed
    EXPECT_EQ(get("out"), "old");
    EXPECT_EQ(entries(), 1u);

    ReplacingFile file;
    ASSERT_TRUE(file.open(path("out")));
    ASSERT_TRUE(file.write("new contents", 12));
    // What was written can be read back and patched before the commit.
    ASSERT_EQ(std::fseek(file.file(), 0, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("NEW", 1, 3, file.file()), 3u);
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(get("out"), "NEW contents");
    EXPECT_EQ(entries(), 1u);
  }
}

// A writer killed before its commit (a save stopped with kill -9, a
// handheld fleet's run ended by its parent) leaves the old file as it was
// and no temporary file beside it.
TEST_F(ReplacingFileTest, AWriterKilledBeforeCommitLeavesNothingBehind) {
  put("out", "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplacingFile file;
    if (file.open(path("out")) && file.write("new", 3) && std::fflush(file.file()) == 0) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer could not write";
  EXPECT_EQ(get("out"), "old");
  EXPECT_EQ(entries(), 1u) << "a temporary file was left";
}

// A file written in place (its directory is closed to new files) keeps its
// old contents when the new ones do not fit (a full disk; here the file
// size limit, lowered once the bytes are staged), and holds exactly the new
// ones when they do, shorter or longer.
TEST_F(ReplacingFileTest, AFileWrittenInPlaceIsNeverLeftHalfWritten) {
  struct Case {
    const char* name;
    size_t length;  // of the new contents
    bool fits;      // within the file size limit
  } cases[] = {{"longer, not fitting", 100000, false}, {"shorter", 5, true}, {"longer", 3000, true}};
  constexpr rlim_t kLimit = 4096;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("closed").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = "old contents of the file";
    put("closed/out", old);
    ASSERT_EQ(chmod(path("closed/out").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("closed").c_str(), 0555), 0);
    std::string data(c.length, 'n');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Without the power to override permissions, as an ordinary user.
      if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(2);
      signal(SIGXFSZ, SIG_IGN);
      ReplacingFile file;
      // Written, then patched at the start, as a dump's fix-ups are.
      if (!file.open(path("closed/out")) || !file.write(data.data(), data.size()) ||
          std::fseek(file.file(), 0, SEEK_SET) != 0 || !file.write("N", 1) || std::fflush(file.file()) != 0) {
        _exit(3);
      }
      // Nothing beside the target: the file is written in place.
      if (entries() != 1u || std::distance(std::filesystem::directory_iterator(path("closed")), {}) != 1) _exit(4);
      const rlimit small{kLimit, kLimit};
      if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(5);
      _exit(file.commit() ? 0 : 1);
    }
    data[0] = 'N';
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(chmod(path("closed").c_str(), 0755), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.fits ? 0 : 1);
    const std::string& expected = c.fits ? data : old;
    const std::string got = get("closed/out");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

// Two writers of one target at once (as parallel runs writing the same
// file name): the second one's clean-up of stale temporary files must not
// take the first one's, which is still being written; a file left by a
// writer that is gone is removed.
TEST_F(ReplacingFileTest, CleanUpLeavesTheTemporaryFileOfAWriterAtWork) {
  for (const TemporaryKind& kind : kTemporaryKinds) {
    SCOPED_TRACE(kind.name);
    useUnnamedTemporaries(kind.unnamed);
    put(".out.modhaul-Ab3dE9", "left by a killed writer");
    ReplacingFile first;
    ASSERT_TRUE(first.open(path("out")));
    ASSERT_TRUE(first.write("first", 5));
    EXPECT_EQ(entries(), kind.shown);  // the stale file went, the first one's came if named
    ReplacingFile second;
    ASSERT_TRUE(second.open(path("out")));
    ASSERT_TRUE(second.write("second", 6));
    EXPECT_EQ(entries(), 2 * kind.shown);
    EXPECT_TRUE(first.commit());
    EXPECT_EQ(get("out"), "first");
    EXPECT_TRUE(second.commit());
    EXPECT_EQ(get("out"), "second");
    EXPECT_EQ(entries(), 1u);
    ASSERT_EQ(unlink(path("out").c_str()), 0);
  }
}

TEST_F(ReplacingFileTest, TargetsThatCannotBeOpened) {
  ASSERT_EQ(mkdir(path("adir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
  ASSERT_EQ(symlink("adir", path("to-dir").c_str()), 0);
  for (const char* name : {"adir", "loop-a", "to-dir", "missing/out", "adir/"}) {
    SCOPED_TRACE(name);
    ReplacingFile file;
    EXPECT_FALSE(file.open(path(name)));
    EXPECT_FALSE(file.commit());
  }
  EXPECT_EQ(entries(), 4u);
}

// Devices are written in place, when the bytes are complete.
TEST_F(ReplacingFileTest, DevicesAreWrittenInPlace) {
  struct Case {
    const char* device;
    bool committed;
  };
  for (const Case& c : {Case{"/dev/null", true}, Case{"/dev/full", false}}) {
    SCOPED_TRACE(c.device);
    struct stat st;
    if (stat(c.device, &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no " << c.device;
    ReplacingFile file;
    ASSERT_TRUE(file.open(c.device));
    EXPECT_EQ(file.finalTarget(), c.device);
    const std::string data(100000, 'x');
    ASSERT_TRUE(file.write(data.data(), data.size()));
    EXPECT_EQ(file.commit(), c.committed);
    ASSERT_EQ(stat(c.device, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

TEST_F(ReplacingFileTest, LinksAreFollowedToTheirFinalTarget) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub/second", path("first").c_str()), 0);
  ASSERT_EQ(symlink("../final", path("sub/second").c_str()), 0);  // relative to sub/
  ReplacingFile file;
  ASSERT_TRUE(file.open(path("first")));
  EXPECT_EQ(file.finalTarget(), path("sub/../final"));
  ASSERT_TRUE(file.write("data", 4));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(get("final"), "data");
  struct stat st;
  ASSERT_EQ(lstat(path("first").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Opening a file leaves the process's umask alone: another thread that
// creates a file meanwhile gets it masked as usual.
TEST_F(ReplacingFileTest, OpenLeavesTheUmaskOfOtherThreadsAlone) {
  const mode_t old = umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> unmasked{0};
  std::thread other([&] {
    const std::string name = path("other-thread-file");
    while (!done.load() && unmasked.load() == 0) {
      const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && (st.st_mode & 0022) != 0) unmasked.fetch_add(1);
      ::close(fd);
      ::unlink(name.c_str());
    }
  });
  for (int i = 0; i < 5000 && unmasked.load() == 0; ++i) {
    ReplacingFile file;
    if (!file.open(path("out"))) break;
  }
  done = true;
  other.join();
  umask(old);
  EXPECT_EQ(unmasked.load(), 0) << "another thread created a file with no umask";
  ReplacingFile file;
  ASSERT_TRUE(file.open(path("masked")));
  ASSERT_TRUE(file.commit());
  struct stat st;
  ASSERT_EQ(stat(path("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A target that names a descriptor is written through it: a pipe gets the
// bytes, a file opened for appending keeps what it held.
TEST_F(ReplacingFileTest, DescriptorsNamedAsFilesAreWrittenThroughInPlace) {
  const auto writeTo = [](const std::string& name, const char* text) {
    ReplacingFile file;
    if (!file.open(name) || !file.write(text, std::strlen(text))) return false;
    return file.commit();
  };
  for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    SCOPED_TRACE(prefix);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(writeTo(prefix + std::to_string(fds[1]), "data"));
    char got[8] = {};
    EXPECT_EQ(read(fds[0], got, sizeof got), 4);
    EXPECT_STREQ(got, "data");
    close(fds[0]);
    close(fds[1]);

    put("log", "old ");
    const int appending = ::open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    EXPECT_TRUE(writeTo(prefix + std::to_string(appending), "new"));
    close(appending);
    EXPECT_EQ(get("log"), "old new");
    EXPECT_EQ(entries(), 1u);  // nothing left beside it
  }
  // A link to such a descriptor leads to it as well.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), path("to-pipe").c_str()), 0);
  EXPECT_TRUE(writeTo(path("to-pipe"), "via"));
  char got[8] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 3);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(writeTo("/dev/fd/987654", "x")) << "a descriptor that is not open";
}

// Names up to the file system's limit can be written, though the temporary
// file's name adds 16 bytes.
TEST_F(ReplacingFileTest, NamesUpToTheFileSystemLimitCanBeWritten) {
  for (size_t length : {239u, 240u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'a');
    put(name, "old");
    ASSERT_EQ(get(name), "old");
    ReplacingFile file;
    ASSERT_TRUE(file.open(path(name)));
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(get(name), "new");
  }
}

// Paths up to the system's limit can be written too, though the temporary
// file's path beside the target is longer than the target's own.
TEST_F(ReplacingFileTest, PathsUpToTheSystemLimitCanBeWritten) {
  struct Case {
    size_t length;  // of the target's path, without its terminator
    bool exists;
  } cases[] = {{PATH_MAX - 1, false}, {PATH_MAX - 1, true}, {PATH_MAX - 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.exists ? ", replacing a file" : ", a new file"));
    // Folders of up to 200 bytes, then a short name that fills the path.
    std::string folder = dir_ + "/" + std::to_string(c.length) + (c.exists ? "r" : "n");
    while (folder.size() + 1 + 200 + 1 + 8 < c.length) folder += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::string target = folder + "/" + std::string(c.length - folder.size() - 1, 'f');
    ASSERT_EQ(target.size(), c.length);
    if (c.exists) std::ofstream(target) << "old";

    ReplacingFile file;
    ASSERT_TRUE(file.open(target));
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.commit());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "a temporary file was left";
  }
}

}  // namespace
}  // namespace modhaul
