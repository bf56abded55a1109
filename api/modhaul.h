/* libmodhaul: manages the Java code modules of a wireless handheld.
 *
 * The chief header of the library. It declares every exported function,
 * record and callback type. Every exported function returns a LoaderStatus
 * (0 is success) except loaderSetNoResetMode, loaderStatusText,
 * loaderVersion and the JAD helpers bookmarkJad, getJadValue and setPath.
 * No function lets an exception out.
 *
 * Buffers that the library hands to the caller (JadBookmarks, the setPath
 * string, the references of loaderSetModuleGroup) are allocated with
 * malloc: release them with free(). Module group objects are released with
 * their destroy operation, or from C with loaderDestroyModuleGroup.
 *
 * The header compiles as C; the CodeModuleGroup class with its virtual
 * operations is visible only to C++ callers (C sees an opaque type).
 */
#ifndef MODHAUL_API_MODHAUL_H_
#define MODHAUL_API_MODHAUL_H_

#include <stdint.h>

#include "modhaul_types.h"

#ifdef __GNUC__
#define MODHAUL_API __attribute__((visibility("default")))
#else
#define MODHAUL_API
#endif

/* ---- Callbacks --------------------------------------------------------- */

/* A callback runs inside the call that triggers it, which is not finished:
 * it must not call the library's other functions (loaderStatusText
 * excepted). Disconnecting from a progress callback, say, would free the
 * link the running transfer still uses; to cancel a transfer where it can be
 * cancelled, return 0 from the progress callback. A call that would use the
 * session (loaderConnect, loaderDisconnect, every device operation) made
 * while another such call is under way, from a callback of it or from
 * another thread, returns LOADER_BUSY at once and does nothing. */

/* Asked for the handheld's password: (maximum attempts or -1, attempts left).
 * Returns the password, or "SHA#" and 40 hex digits of its SHA-1 digest, or
 * NULL to give up. The text stays the caller's; it is read at once. */
typedef const char* (*PasswordCallback)(int32_t maxAttempts, int32_t attemptsLeft);

/* Receives one diagnostic text of the link (no line end). Result ignored. */
typedef int32_t (*DebugCallback)(const char* text);

/* Transfer progress (total, done); return 0 to cancel where cancelling is
 * possible, anything else to go on. */
typedef int32_t (*ProgressCallback)(int32_t total, int32_t done);

/* ---- Module groups ----------------------------------------------------- */

#ifdef __cplusplus
/* A module group, kept in its wire form. The order of the virtual
 * operations is part of the library's interface: callers outside the
 * library call them through the object. Texts returned point into the
 * group and stay valid until the next add or destroy. */
class CodeModuleGroup {
 public:
  virtual void destroy() = 0;
  virtual int32_t getFlags() = 0;
  virtual const char* getName() = 0;
  virtual const char* getModule(int32_t index) = 0;
  virtual bool addModule(const char* name) = 0;
  virtual const char* getDependency(int32_t index) = 0;
  virtual bool addDependency(const char* text) = 0;
  virtual const char* getFriendlyName(int32_t languageId) = 0;
  virtual bool addFriendlyName(int32_t languageId, const char* text) = 0;
  virtual const char* getDescription(int32_t languageId) = 0;
  virtual bool addDescription(int32_t languageId, const char* text) = 0;
  virtual const char* getVersion(int32_t languageId) = 0;
  virtual bool addVersion(int32_t languageId, const char* text) = 0;
  virtual const char* getVendor(int32_t languageId) = 0;
  virtual bool addVendor(int32_t languageId, const char* text) = 0;
  virtual const char* getCopyright(int32_t languageId) = 0;
  virtual bool addCopyright(int32_t languageId, const char* text) = 0;
  virtual const char* findProperty(const char* key) = 0;
  virtual bool getProperty(int32_t index, const char** key, const char** value) = 0;
  virtual bool addProperty(const char* key, const char* value) = 0;
  virtual const unsigned char* serialize(int32_t* size) = 0;

 protected:
  ~CodeModuleGroup() = default; /* end a group with destroy() */
};
#else
typedef struct CodeModuleGroup CodeModuleGroup;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status texts ----------------------------------------------------- */

/* The message text of a status: the text the command-line tool prints after
 * "Error: ". Never NULL; a code without a text of its own gives
 * "unknown error <code>" (kept until the thread's next call). */
MODHAUL_API const char* loaderStatusText(LoaderStatus status);

/* The library's version, "<major>.<minor>.<patch>"; a static text. */
MODHAUL_API const char* loaderVersion(void);

/* ---- Session ----------------------------------------------------------- */

/* One session per process: a child forked while connected starts without
 * one (its device operations give LOADER_NOT_CONNECTED, its
 * loaderDisconnect sends nothing), and the parent's session goes on. */
MODHAUL_API LoaderStatus loaderConnect(int32_t connectionType, int32_t pin, int32_t speed,
                                       PasswordCallback passwordCallback);
MODHAUL_API LoaderStatus loaderDisconnect(int32_t forceFinish);
/* Returns the new load command, 148 (no reset) or 103. */
MODHAUL_API int32_t loaderSetNoResetMode(int32_t noResetMode);
MODHAUL_API LoaderStatus loaderSetDebugCallback(DebugCallback callback);
/* How long every operation waits for each packet from the handheld, in
 * milliseconds; 0 (the start) waits without a limit. It also bounds the
 * wait for a handheld's properties and for its channel to open (connecting,
 * listing), which is otherwise 15 s, to no less than 1 s. When a handheld that
 * stays connected stops answering, the operation waiting then fails as
 * when no reply arrives (LOADER_TIMEOUT in most), and the channel is closed:
 * a late reply could only be taken for the answer to a later request, so
 * the calls that follow fail until loaderDisconnect and a new
 * loaderConnect. Takes effect at the next wait, for this process's session.
 * LOADER_INVALID_PARAMETER for a negative value. */
MODHAUL_API LoaderStatus loaderSetReplyTimeout(int32_t milliseconds);

/* Lists the PINs of the attached handhelds; needs no connection. */
MODHAUL_API LoaderStatus loaderEnumerateDevices(int32_t* pins, uint32_t capacity, int32_t* count);
/* As loaderEnumerateDevices, but a handheld whose properties cannot be read
 * (one that has stopped answering, say) does not fail the listing: its
 * statuses entry gets LOADER_UNABLE_TO_OPEN_PORT and its pins entry 0, and
 * the walk goes on. Every other handheld's statuses entry gets LOADER_OK and
 * its pins entry its PIN (0 when it reports none). The handhelds are asked
 * side by side (up to 32 at a time), so handhelds whose properties do not
 * come cost the component's answer time (15 s on this platform, or what
 * loaderSetReplyTimeout set) about once, not once each. LOADER_UNABLE_TO_OPEN_PORT when no handheld is attached or
 * they cannot be listed, LOADER_BUFFER_TOO_SMALL as loaderEnumerateDevices,
 * LOADER_INVALID_PARAMETER when count is NULL or, with capacity above 0,
 * pins or statuses is. */
MODHAUL_API LoaderStatus loaderEnumerateDevicesEx(int32_t* pins, int32_t* statuses, uint32_t capacity,
                                                  int32_t* count);

/* ---- Attached handhelds in detail (no connection needed) ---------------- */

/* Whether a handheld's loader channel is free, as loaderGetDeviceDetails
 * finds it. */
enum {
  LOADER_CHANNEL_UNKNOWN = 0, /* the handheld gave no clear answer */
  LOADER_CHANNEL_FREE = 1,
  LOADER_CHANNEL_BUSY = 2 /* another program holds it */
};

/* The properties of attached handheld `index` (the order of
 * loaderEnumerateDevices): "name=value" texts each ended by NUL, the list
 * ended by one more NUL (LOADER_BUFFER_TOO_SMALL when it does not fit).
 * *channelState gets a LOADER_CHANNEL_ value: the channel is opened and at
 * once closed again, without sending a request and without answering a
 * password challenge (no attempt is used up). LOADER_INVALID_HANDLE for an
 * index past the last handheld, LOADER_UNABLE_TO_OPEN_PORT when the
 * handhelds cannot be listed. Must not be called while connected. */
MODHAUL_API LoaderStatus loaderGetDeviceDetails(int32_t index, char* properties, uint32_t bufferSize,
                                                int32_t* channelState);

/* Called by loaderListDeviceDetails for attached handheld `index`, with its
 * PIN (read as loaderEnumerateDevices reads it; 0 when it reports none), its
 * properties as loaderGetDeviceDetails gives them (valid during the call
 * only) and its LOADER_CHANNEL_ state. A non-zero return ends the walk. */
typedef int32_t (*DeviceDetailsCallback)(void* context, int32_t index, int32_t pin, const char* properties,
                                         int32_t channelState);

/* The details of every attached handheld from one listing: what
 * loaderEnumerateDevices and loaderGetDeviceDetails for each index give,
 * where those list every handheld again for each call (a walk over N
 * handhelds then connects N x N times). Every handheld's properties are
 * read and its channel probed before the first report (side by side, up to
 * 32 handhelds at a time), so a walk that fails has reported nothing and
 * handhelds that do not answer cost the answer time about once; then
 * `report` is called for each, in enumeration order.
 * A handheld whose properties cannot be read (one that does not answer)
 * does not fail the walk: it is reported with PIN 0, an empty list and
 * LOADER_CHANNEL_UNKNOWN, unprobed (every handheld that answers reports at
 * least its PIN). LOADER_UNABLE_TO_OPEN_PORT when none is attached or they
 * cannot be listed, LOADER_CANCELLED when `report` ended the walk,
 * LOADER_INVALID_PARAMETER for a null `report`. Must not be called while
 * connected (nor may `report` connect). */
MODHAUL_API LoaderStatus loaderListDeviceDetails(DeviceDetailsCallback report, void* context);

/* Waits until a handheld with `pin` (any handheld when pin is 0) is
 * attached, or timeoutMs has passed (negative: no limit). Watches the
 * platform's device list for changes instead of polling. LOADER_OK when the
 * handheld is there, LOADER_TIMEOUT when the time ran out,
 * LOADER_UNABLE_TO_OPEN_PORT at once when handhelds cannot be listed at all
 * (see loaderCheckDevices). */
MODHAUL_API LoaderStatus loaderWaitForDevice(int32_t pin, int32_t timeoutMs);

/* Checks that the handhelds can be listed at all. LOADER_OK when they can
 * (none attached included); otherwise LOADER_UNABLE_TO_OPEN_PORT and, when
 * description is not NULL, the platform's reason (for example a device
 * directory whose owner or mode is unsafe) cut to bufferSize - 1 bytes. */
MODHAUL_API LoaderStatus loaderCheckDevices(char* description, uint32_t bufferSize);

/* ---- Module operations ------------------------------------------------- */

/* Handles are 16 bits: a list of LOADER_MAX_HANDLES entries takes every
 * handle a handheld can report. A list reply that does not fit the caller's
 * array gives LOADER_BUFFER_TOO_SMALL and is still read to its end. */
#define LOADER_MAX_HANDLES 65536

MODHAUL_API LoaderStatus loaderGetModuleHandles(uint16_t* handles, int32_t capacity, int32_t* count);
MODHAUL_API LoaderStatus loaderGetModuleSiblingHandles(int32_t handle, uint16_t* handles,
                                                       int32_t capacity, int32_t* count);
/* Cuts a trailing ".cod" off moduleName in place. */
MODHAUL_API LoaderStatus loaderGetModuleHandle(char* moduleName, uint16_t* handle);
MODHAUL_API LoaderStatus loaderGetModuleInfo(int32_t handle, FileInfo* info, int32_t topLevel);
MODHAUL_API LoaderStatus loaderGetModuleDependencies(int32_t handle, char* buffer, uint32_t bufferSize);
MODHAUL_API LoaderStatus loaderDeleteModule(int32_t handle, int32_t force);
MODHAUL_API LoaderStatus loaderDeleteAllModules(void);
MODHAUL_API LoaderStatus loaderLoadModule(const char* fileName, int32_t extraFlag, ProgressCallback progress);
MODHAUL_API LoaderStatus loaderSaveModule(int32_t handle, const char* fileName, ProgressCallback progress);
/* Whether every module that loading fileName would install (a plain module
 * file's module, or each valid member of a sibling archive) is on the
 * handheld already: a module of its name with the same version, creation
 * time and size. *installed gets 1 when so, else 0; loading the file again
 * would then change nothing that these show. The file's failures are those
 * of loaderLoadModule (8, 9, 10, 37). Sends only look-ups, and stops at the
 * first module that differs. An erase or replacement that waits for the
 * handheld's reset (a module in use) is not seen: the module counts as the
 * handheld holds it until then. */
MODHAUL_API LoaderStatus loaderIsFileInstalled(const char* fileName, int32_t* installed);

/* ---- Device operations ------------------------------------------------- */

MODHAUL_API LoaderStatus loaderGetDeviceInfo(DeviceInfo* info);
MODHAUL_API LoaderStatus loaderGetOSMetrics(unsigned char* buffer, uint32_t bufferSize, uint32_t* length);
MODHAUL_API LoaderStatus loaderGetBootromMetrics(unsigned char* buffer, uint32_t bufferSize, uint32_t* length);
MODHAUL_API LoaderStatus loaderGetEventLogSize(int32_t* count);
MODHAUL_API LoaderStatus loaderGetEventLogEntry(int32_t index, char* buffer, uint32_t bufferSize);
MODHAUL_API LoaderStatus loaderClearEventLog(void);
MODHAUL_API LoaderStatus loaderSetTime(int32_t time);
MODHAUL_API LoaderStatus loaderActivateWAFs(int32_t mask);
MODHAUL_API LoaderStatus loaderDeactivateWAFs(int32_t mask);
MODHAUL_API LoaderStatus loaderResetToFactory(void);
MODHAUL_API LoaderStatus loaderDebugMode(int32_t enable);
MODHAUL_API LoaderStatus loaderRecoverFlash(int32_t value);
MODHAUL_API LoaderStatus loaderLogStackTraces(void);
MODHAUL_API LoaderStatus loaderDeletePersistentStore(void);
MODHAUL_API LoaderStatus loaderForcePendingUpdates(char* buffer, uint32_t bufferSize);
MODHAUL_API LoaderStatus loaderSupportsHotSwap(void);
MODHAUL_API LoaderStatus loaderScreenDump(const char* screenName, ScreenInfo* info, unsigned char* buffer,
                                          uint32_t bufferSize, ProgressCallback progress);
MODHAUL_API LoaderStatus loaderNvStoreDump(uint32_t* size, unsigned char* buffer, uint32_t bufferSize,
                                           ProgressCallback progress);
MODHAUL_API LoaderStatus loaderJavaDump(const char* fileName);
MODHAUL_API LoaderStatus loaderLoadOTASLStream(const char* streamName, const char* fileName,
                                               const char* streamInfo, ProgressCallback progress);
MODHAUL_API LoaderStatus loaderPurgeOTASLStream(const char* streamName);
MODHAUL_API LoaderStatus loaderSetOTASLState(int32_t state);

/* ---- Module groups ----------------------------------------------------- */

MODHAUL_API LoaderStatus loaderCreateModuleGroup(const char* name, int32_t flags, CodeModuleGroup** group);
MODHAUL_API LoaderStatus loaderGetModuleGroupHandles(uint16_t* handles, int32_t capacity, int32_t* count);
MODHAUL_API LoaderStatus loaderGetModuleGroupHandle(const char* name, uint16_t* handle);
MODHAUL_API LoaderStatus loaderGetModuleGroup(int32_t handle, CodeModuleGroup** group);
MODHAUL_API LoaderStatus loaderPutModuleGroup(CodeModuleGroup* group);
MODHAUL_API LoaderStatus loaderDeleteModuleGroup(int32_t handle);
MODHAUL_API LoaderStatus loaderReplaceModuleGroup(CodeModuleGroup* group);
/* Releases a group as its destroy operation does, for callers in C, which
 * cannot call it; the group must not be used again. NULL does nothing.
 * Always LOADER_OK. */
MODHAUL_API LoaderStatus loaderDestroyModuleGroup(CodeModuleGroup* group);

/* Reading and building a group from C, as its operations do from C++. Texts
 * handed out point into the group and stay valid until its next add or its
 * release. Each returns LOADER_INVALID_PARAMETER for a NULL group, out
 * pointer or text, or an unknown kind; the getters give
 * LOADER_INVALID_HANDLE when the group has no such entry (an index past the
 * last, a key or text it does not hold), leaving the out pointers alone;
 * the adds give LOADER_OUT_OF_MEMORY when the group cannot grow (it stays
 * as it was). */
enum {
  LOADER_GROUP_FRIENDLY_NAME = 0,
  LOADER_GROUP_DESCRIPTION = 1,
  LOADER_GROUP_VERSION = 2,
  LOADER_GROUP_VENDOR = 3,
  LOADER_GROUP_COPYRIGHT = 4
};
MODHAUL_API LoaderStatus loaderGetModuleGroupName(CodeModuleGroup* group, const char** name);
MODHAUL_API LoaderStatus loaderGetModuleGroupFlags(CodeModuleGroup* group, int32_t* flags);
/* The index-th module name (from 0). */
MODHAUL_API LoaderStatus loaderGetModuleGroupModule(CodeModuleGroup* group, int32_t index, const char** name);
/* The index-th dependency text (from 0). */
MODHAUL_API LoaderStatus loaderGetModuleGroupDependency(CodeModuleGroup* group, int32_t index,
                                                        const char** text);
/* The text of a LOADER_GROUP_ kind for a language identifier (0: the text
 * for every language); a group without one for that language gives its
 * text for every language, when it has one. */
MODHAUL_API LoaderStatus loaderGetModuleGroupText(CodeModuleGroup* group, int32_t kind, int32_t languageId,
                                                  const char** text);
/* The index-th property (from 0), or the value of the first with `key`. */
MODHAUL_API LoaderStatus loaderGetModuleGroupProperty(CodeModuleGroup* group, int32_t index, const char** key,
                                                      const char** value);
MODHAUL_API LoaderStatus loaderFindModuleGroupProperty(CodeModuleGroup* group, const char* key,
                                                       const char** value);
MODHAUL_API LoaderStatus loaderAddModuleGroupModule(CodeModuleGroup* group, const char* name);
MODHAUL_API LoaderStatus loaderAddModuleGroupDependency(CodeModuleGroup* group, const char* text);
MODHAUL_API LoaderStatus loaderAddModuleGroupText(CodeModuleGroup* group, int32_t kind, int32_t languageId,
                                                  const char* text);
MODHAUL_API LoaderStatus loaderAddModuleGroupProperty(CodeModuleGroup* group, const char* key,
                                                      const char* value);
/* The group's image as the handheld stores it (finished: padded and
 * checksummed), *size bytes. */
MODHAUL_API LoaderStatus loaderGetModuleGroupImage(CodeModuleGroup* group, const unsigned char** image,
                                                   int32_t* size);

/* ---- Module files (no connection needed) -------------------------------- */

MODHAUL_API LoaderStatus loaderGetFileInfo(const char* path, FileInfo* info);
/* Name lists: names each ended by NUL, the list ended by one more NUL. */
MODHAUL_API LoaderStatus loaderGetFileDependencies(const char* path, char* buffer, uint32_t bufferSize);
MODHAUL_API LoaderStatus loaderIsSibling(const char* path, unsigned char* isSibling);
MODHAUL_API LoaderStatus loaderGetNumSiblings(const char* path, int32_t* count);
MODHAUL_API LoaderStatus loaderGetFileSiblings(const char* path, char* buffer, uint32_t bufferSize);
MODHAUL_API LoaderStatus loaderGetAllSiblingInfo(const char* path, SiblingInfo* infos, int32_t capacity);
MODHAUL_API LoaderStatus loaderGetModuleHash(const char* path, unsigned char* hash /* 20 bytes */);

/* ---- JAD descriptors --------------------------------------------------- */

MODHAUL_API LoaderStatus readJadFile(const char* path, JadBookmarks** bookmarks);
/* NULL when the text is longer than 16383 bytes or memory runs out. */
MODHAUL_API JadBookmarks* bookmarkJad(const char* text);
/* Never NULL: an absent attribute gives "". */
MODHAUL_API const char* getJadValue(const JadBookmarks* bookmarks, const char* name);
/* Returns the length of the directory part of jadPath (separator included)
 * and stores a malloc'ed copy of it; 0 and nothing stored when there is none. */
MODHAUL_API int32_t setPath(char** directory, const char* jadPath);

/* ---- JAD applications and named groups --------------------------------- */

/* references: caller's array of 1024 pointers; *count is entries used (pass 0).
 * Once the group is created it is stored in *group whatever the status (33
 * for a JAD without module references, say), and the caller destroys it.
 * The malloc'ed reference strings are the caller's on success only: a
 * failure frees those it stored and puts *count back. */
MODHAUL_API LoaderStatus loaderSetModuleGroup(const JadBookmarks* bookmarks, CodeModuleGroup** group,
                                              char** references, int32_t* count);
/* Loads each module file the JAD names, from the JAD's folder, and writes
 * " <reference> loaded\n" to stdout for each one loaded, "Could not load:
 * <reference>\n" to stderr for each one that failed (going on with the next).
 * When at least one loaded, replaces the JAD's group on the handheld and
 * returns the status of the first module file that failed, else that of
 * the group's replacement (LOADER_OK when every part went in);
 * LOADER_JAD_NO_CODE_FILES when none loaded. */
MODHAUL_API LoaderStatus loaderLoadJADFile(const char* jadPath, int32_t extraFlag, ProgressCallback progress);
/* Whether loading the JAD would change nothing: every module file it names
 * is installed (as loaderIsFileInstalled tells), and the handheld holds the
 * JAD's group with the image the load would put. *installed gets 1 when so,
 * else 0. The JAD's failures are those of loaderLoadJADFile; a module file
 * that cannot be read gives its status. Sends only look-ups and the group
 * fetch, and stops at the first module that differs. */
MODHAUL_API LoaderStatus loaderIsJADFileInstalled(const char* jadPath, int32_t* installed);
MODHAUL_API LoaderStatus loaderSaveJADFile(const char* jadPath, ProgressCallback progress);
MODHAUL_API LoaderStatus loaderDeleteJADFile(const char* jadPath, int32_t force);
/* Saves every module of the group into the current directory, each as
 * <name>.cod. A failed save does not stop the others; the result is the first
 * failure, or LOADER_OK when every module was saved. */
MODHAUL_API LoaderStatus loaderSaveGroup(const char* groupName, ProgressCallback progress);
MODHAUL_API LoaderStatus loaderDeleteGroup(const char* groupName, int32_t force);

#ifdef __cplusplus
}
#endif

#endif /* MODHAUL_API_MODHAUL_H_ */
