#include "handheld/log_batching_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace modhaul::handheld {
namespace {

constexpr const char* kName = "modhaul-log-batching";
// The log's own header; frames follow it.
constexpr sqlite3_int64 kLogHeaderSize = 32;
// A frame's header: page number, database size after a commit (zero in
// every other frame), salts and checksums. SQLite writes it, then the page.
constexpr int kFrameHeaderSize = 24;
// More than this waiting is written at once (a transaction of many pages).
constexpr size_t kMostWaiting = size_t{4} << 20;
// The default VFS writes at most 128 KiB less one byte per call.
constexpr size_t kMostPerWrite = 0x1ffff;

sqlite3_vfs* g_base = nullptr;  // the default VFS, which does the work
sqlite3_vfs g_vfs;

// The bytes not yet handed to the system: one run, in the order written.
struct Waiting {
  std::vector<uint8_t> bytes;
  sqlite3_int64 at = 0;   // the log offset of bytes[0]
  bool pageDue = false;   // the run ends with a non-commit frame's header
};

// A log file: our methods, then the base VFS's file in the same allocation.
struct LogFile {
  sqlite3_file file;
  Waiting* waiting;
};

constexpr size_t kBaseOffset =
    (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

LogFile* logOf(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }
sqlite3_file* baseOf(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBaseOffset);
}
const sqlite3_io_methods& baseMethods(sqlite3_file* file) { return *baseOf(file)->pMethods; }

// Hands what waits to the system, in as few writes as the base VFS takes.
int flush(sqlite3_file* file) {
  Waiting& w = *logOf(file)->waiting;
  w.pageDue = false;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < w.bytes.size() && rc == SQLITE_OK;) {
    const size_t n = std::min(w.bytes.size() - done, kMostPerWrite);
    rc = baseMethods(file).xWrite(baseOf(file), w.bytes.data() + done, static_cast<int>(n),
                                  w.at + static_cast<sqlite3_int64>(done));
    done += n;
  }
  w.bytes.clear();
  if (w.bytes.capacity() > kMostWaiting) std::vector<uint8_t>().swap(w.bytes);
  return rc;
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int logWrite(sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
  Waiting& w = *logOf(file)->waiting;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!w.bytes.empty() && offset != w.at + static_cast<sqlite3_int64>(w.bytes.size())) {
    if (int rc = flush(file); rc != SQLITE_OK) return rc;
  }
  // Whether this write may wait for the next one: the header of a frame that
  // does not commit (its page follows) and then that page. A commit frame's
  // header is written at once: after a checksum rewrite it is the last write
  // before the commit is published, with no page following it.
  bool wait;
  if (w.pageDue) {
    wait = true;
    w.pageDue = false;
  } else if (size == kFrameHeaderSize && offset >= kLogHeaderSize && get32(bytes + 4) == 0) {
    wait = true;
    w.pageDue = true;
  } else {
    wait = false;
  }
  if (w.bytes.size() + static_cast<size_t>(size) > kMostWaiting) wait = false;
  try {
    if (w.bytes.empty()) w.at = offset;
    w.bytes.insert(w.bytes.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    // No room to gather: write what waits, then this, as they come.
    if (int rc = flush(file); rc != SQLITE_OK) return rc;
    return baseMethods(file).xWrite(baseOf(file), data, size, offset);
  }
  return wait ? SQLITE_OK : flush(file);
}

int logClose(sqlite3_file* file) {
  const int flushed = flush(file);
  const int closed = baseMethods(file).xClose(baseOf(file));
  delete logOf(file)->waiting;
  logOf(file)->waiting = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

// A call on the log that first writes what waits, then passes on to the
// base file's method of the same slot.
template <auto Method, typename... Args>
int flushThen(sqlite3_file* file, Args... args) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return (baseMethods(file).*Method)(baseOf(file), args...);
}

int logCheckReservedLock(sqlite3_file* file, int* out) {
  return baseMethods(file).xCheckReservedLock(baseOf(file), out);
}

int logSectorSize(sqlite3_file* file) { return baseMethods(file).xSectorSize(baseOf(file)); }

int logDeviceCharacteristics(sqlite3_file* file) {
  return baseMethods(file).xDeviceCharacteristics(baseOf(file));
}

// A log is never mapped as shared memory nor memory-mapped for reading, but
// the calls are passed on should SQLite make them.
int logShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  if (baseMethods(file).iVersion < 2) return SQLITE_IOERR;
  return baseMethods(file).xShmMap(baseOf(file), region, size, extend, out);
}
int logShmLock(sqlite3_file* file, int offset, int n, int flags) {
  if (baseMethods(file).iVersion < 2) return SQLITE_IOERR;
  return baseMethods(file).xShmLock(baseOf(file), offset, n, flags);
}
void logShmBarrier(sqlite3_file* file) {
  if (baseMethods(file).iVersion >= 2) baseMethods(file).xShmBarrier(baseOf(file));
}
int logShmUnmap(sqlite3_file* file, int deleteFlag) {
  if (baseMethods(file).iVersion < 2) return SQLITE_OK;
  return baseMethods(file).xShmUnmap(baseOf(file), deleteFlag);
}
int logFetch(sqlite3_file* file, sqlite3_int64 offset, int size, void** out) {
  *out = nullptr;
  if (baseMethods(file).iVersion < 3) return SQLITE_OK;
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return baseMethods(file).xFetch(baseOf(file), offset, size, out);
}
int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  if (baseMethods(file).iVersion < 3) return SQLITE_OK;
  return baseMethods(file).xUnfetch(baseOf(file), offset, page);
}

const sqlite3_io_methods kLogMethods = {
    3,
    logClose,
    flushThen<&sqlite3_io_methods::xRead>,
    logWrite,
    flushThen<&sqlite3_io_methods::xTruncate>,
    flushThen<&sqlite3_io_methods::xSync>,
    flushThen<&sqlite3_io_methods::xFileSize>,
    flushThen<&sqlite3_io_methods::xLock>,
    flushThen<&sqlite3_io_methods::xUnlock>,
    logCheckReservedLock,
    flushThen<&sqlite3_io_methods::xFileControl>,
    logSectorSize,
    logDeviceCharacteristics,
    logShmMap,
    logShmLock,
    logShmBarrier,
    logShmUnmap,
    logFetch,
    logUnfetch,
};

// Files other than a log are the base VFS's own, opened in place: the
// space SQLite allocates (szOsFile) is larger than the base needs.
int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_base->xOpen(g_base, name, file, flags, outFlags);
  file->pMethods = nullptr;
  auto* waiting = new (std::nothrow) Waiting;
  if (waiting == nullptr) return SQLITE_NOMEM;
  sqlite3_file* base = baseOf(file);
  base->pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, base, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (base->pMethods != nullptr) base->pMethods->xClose(base);
    delete waiting;
    return rc;
  }
  logOf(file)->waiting = waiting;
  file->pMethods = &kLogMethods;
  return SQLITE_OK;
}

// The rest is the base VFS's.
int remove(sqlite3_vfs*, const char* name, int syncDir) { return g_base->xDelete(g_base, name, syncDir); }
int access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_base->xFullPathname(g_base, name, size, out);
}
void* dlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void dlError(sqlite3_vfs*, int size, char* out) { g_base->xDlError(g_base, size, out); }
void (*dlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void dlClose(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return g_base->xRandomness(g_base, size, out); }
int sleep(sqlite3_vfs*, int microseconds) { return g_base->xSleep(g_base, microseconds); }
int currentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int lastError(sqlite3_vfs*, int size, char* out) { return g_base->xGetLastError(g_base, size, out); }
int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64 != nullptr) {
    return g_base->xCurrentTimeInt64(g_base, out);
  }
  double days = 0;
  const int rc = g_base->xCurrentTime(g_base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

bool registerVfs() {
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return false;
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(kBaseOffset) + g_base->szOsFile;
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = kName;
  g_vfs.xOpen = open;
  g_vfs.xDelete = remove;
  g_vfs.xAccess = access;
  g_vfs.xFullPathname = fullPathname;
  g_vfs.xDlOpen = dlOpen;
  g_vfs.xDlError = dlError;
  g_vfs.xDlSym = dlSym;
  g_vfs.xDlClose = dlClose;
  g_vfs.xRandomness = randomness;
  g_vfs.xSleep = sleep;
  g_vfs.xCurrentTime = currentTime;
  g_vfs.xGetLastError = lastError;
  g_vfs.xCurrentTimeInt64 = currentTimeInt64;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

const char* logBatchingVfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = registerVfs(); });
  return registered ? kName : nullptr;
}

}  // namespace modhaul::handheld
