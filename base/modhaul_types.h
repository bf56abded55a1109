/* libmodhaul's vocabulary: status codes and the records its functions fill.
 * Included by the chief header (modhaul.h); plain C, no functions. */
#ifndef MODHAUL_BASE_MODHAUL_TYPES_H_
#define MODHAUL_BASE_MODHAUL_TYPES_H_

#include <stdint.h>

/* ---- Status codes ------------------------------------------------------ */

typedef int32_t LoaderStatus;

enum {
  LOADER_OK = 0,
  LOADER_NOT_CONNECTED = 1,
  LOADER_INVALID_BAUD_RATE = 2,
  LOADER_UNABLE_TO_OPEN_PORT = 3,
  LOADER_UNABLE_TO_SEND = 4,
  LOADER_TIMEOUT = 5,
  LOADER_HANDSHAKE_FAILED = 6,
  LOADER_PROTOCOL_MISMATCH = 7,
  LOADER_UNABLE_TO_OPEN_FILE = 8,
  LOADER_UNABLE_TO_READ_FILE = 9,
  LOADER_INVALID_CODE_FILE = 10,
  LOADER_BUFFER_TOO_SMALL = 11,
  LOADER_UNABLE_TO_CONNECT = 12,
  LOADER_FILESYSTEM_FULL = 13,
  LOADER_OUT_OF_MEMORY = 14,
  LOADER_INVALID_HANDLE = 15,
  LOADER_MODULE_IN_USE = 16,
  LOADER_INCOMPATIBLE_FILE = 17,
  LOADER_CANCELLED = 18,
  LOADER_INVALID_SIGNATURE = 19,
  LOADER_ALREADY_CONNECTED = 20,
  LOADER_SHORT_WRITE = 21,
  LOADER_INVALID_PARAMETER = 22,
  LOADER_UNKNOWN_REQUEST = 23,
  LOADER_EXCLUDED_BY_POLICY = 24,
  LOADER_REQUIRED_BY_POLICY = 25,
  LOADER_UNKNOWN_DEVICE_STATUS = 26,
  LOADER_NOT_SIBLING = 27,
  LOADER_NOT_NON_SIBLING = 28,
  LOADER_INVALID_PASSWORD = 29,
  LOADER_VM_NOT_RUNNING = 30,
  LOADER_PENDING = 31,
  LOADER_PATCH_MISMATCH = 32,
  LOADER_JAD_NO_CODE_FILES = 33,
  LOADER_JAD_INVALID_CODE_FILE = 34,
  LOADER_PORT_NOT_FOUND = 35,
  LOADER_MODULE_REJECTED = 36,
  LOADER_ARCHIVE_NOT_LOADABLE = 37,
  LOADER_JAD_TOO_LARGE = 38,
  LOADER_JAD_ATTRIBUTE_TOO_LONG = 39,
  LOADER_BUSY = 40 /* another session call is under way (see modhaul.h) */
};

/* ---- Records ----------------------------------------------------------- */

/* A module file (loaderGetFileInfo) or an installed module
 * (loaderGetModuleInfo fills the first five fields). */
typedef struct FileInfo {
  int32_t size;
  uint32_t created; /* seconds since 1970-01-01 00:00 UTC */
  char name[128];
  char version[64];
  int32_t flags;
  int32_t codeSize;
  int32_t dataSize;
  int32_t literalDataSize;
  int32_t classCount;
} FileInfo;

/* One member of a sibling archive. */
typedef struct SiblingInfo {
  int32_t offset;         /* file position of the member's module image */
  int32_t length;         /* member length */
  unsigned char hash[20]; /* SHA-1 of the module image */
} SiblingInfo;

typedef struct DeviceInfo {
  uint32_t hardwareId;
  uint32_t pin;
  uint32_t osVersion;
  uint32_t vmVersion;
  uint32_t trailingValue;
  uint32_t radioId;
  int32_t vendorId;
  uint32_t activeWafs;
} DeviceInfo;

typedef struct ScreenInfo {
  uint32_t size; /* bytes of screen data */
  int32_t type;
  int32_t width;
  int32_t height;
  int32_t depth; /* bits per pixel */
} ScreenInfo;

/* Attributes of a JAD: pairs of NUL-terminated key and value, in file order,
 * ended by an empty key. Released with free(). */
typedef char JadBookmarks;

#endif /* MODHAUL_BASE_MODHAUL_TYPES_H_ */
