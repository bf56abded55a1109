// A SQLite file system (VFS) that is the default one, except for how a
// write-ahead log is written: SQLite writes each log frame as two writes (a
// 24-byte frame header, then the page), so a transaction that adds a 128 KiB
// module costs some 70 system calls. Here the frames a transaction appends
// are gathered and handed to the system together (a write per 128 KiB), with
// the transaction's commit frame.
//
// What a commit promises is unchanged: when the write of the commit frame's
// page returns, every frame of the transaction has been handed to the system
// (a killed process loses nothing committed), and a failure to hand them over
// is that write's error, so the commit fails. The log's contents, byte for
// byte, are those SQLite asked for. Only non-commit frames appended in order
// wait; every other write, and every other call on the log (a read, a sync,
// its size, a truncation, closing it), first writes what waits.
#ifndef MODHAUL_HANDHELD_LOG_BATCHING_VFS_H_
#define MODHAUL_HANDHELD_LOG_BATCHING_VFS_H_

namespace modhaul::handheld {

// The name to open a connection with (sqlite3_open_v2's zVfs). Registers the
// VFS, on top of the default one, at the first call; safe from any thread.
// Null when it cannot be registered (then open with the default VFS).
const char* logBatchingVfs();

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_LOG_BATCHING_VFS_H_
