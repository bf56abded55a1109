#include "files/jad_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/module_file.h"

namespace modhaul {
namespace {

// Character classes compare bytes as signed 8-bit values: every byte from
// 0x80 to 0xFF counts as at most space and as below space.
inline bool atMostSpace(char c) { return static_cast<signed char>(c) <= ' '; }
inline bool belowSpace(char c) { return static_cast<signed char>(c) < ' '; }

const char kEmptyText[] = "";

}  // namespace

JadPair firstJadPair(const JadBookmarks* bookmarks) {
  if (bookmarks == nullptr || *bookmarks == '\0') return {};
  return {bookmarks, bookmarks + std::strlen(bookmarks) + 1};
}

JadPair nextJadPair(JadPair pair) {
  if (pair.key == nullptr) return {};
  const char* key = pair.value + std::strlen(pair.value) + 1;
  if (*key == '\0') return {};
  return {key, key + std::strlen(key) + 1};
}

char* codUrlToModuleName(const char* value) {
  const size_t length = std::strlen(value);
  const char* dot = std::strrchr(value, '.');
  const size_t keep = (dot != nullptr && std::strcmp(dot, ".cod") == 0) ? length - 4 : length;
  char* name = static_cast<char*>(std::malloc(keep + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, value, keep);
  name[keep] = '\0';
  return name;
}

char* joinJadPath(const char* directory, int32_t directoryLength, const char* value) {
  if (value[0] == '\\' || value[0] == '/' || std::strchr(value, ':') != nullptr || directoryLength <= 0) {
    return nullptr;
  }
  const size_t dirLength = static_cast<size_t>(directoryLength);
  const size_t valueLength = std::strlen(value);
  char* path = static_cast<char*>(std::malloc(dirLength + valueLength + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, directory, dirLength);
  std::memcpy(path + dirLength, value, valueLength + 1);
  return path;
}

JadBookmarks* indexJadText(const char* text) {
  if (text == nullptr) return nullptr;
  // Never look further than one byte past the longest text accepted.
  const size_t length = strnlen(text, kMaxJadTextLength + 1);
  if (length > static_cast<size_t>(kMaxJadTextLength)) return nullptr;
  // Each output byte comes from its own input byte, except the last value's
  // NUL and the closing empty key: length + 2 always suffices.
  char* out = static_cast<char*>(std::calloc(length + 2, 1));
  if (out == nullptr) return nullptr;
  const char* p = text;
  const char* const end = text + length;
  char* w = out;

  while (p < end) {
    while (p < end && atMostSpace(*p)) ++p;  // key start
    if (p == end) break;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    if (colon == nullptr) break;
    const char* keyEnd = colon;
    while (keyEnd > p && atMostSpace(keyEnd[-1])) --keyEnd;
    std::memcpy(w, p, static_cast<size_t>(keyEnd - p));
    w += keyEnd - p;
    *w++ = '\0';

    p = colon + 1;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    for (;;) {
      const char* lineEnd = p;
      while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
      std::memcpy(w, p, static_cast<size_t>(lineEnd - p));
      w += lineEnd - p;
      p = lineEnd;
      // A line after the break that starts with one space continues the value.
      const char* q = p;
      while (q < end && belowSpace(*q)) ++q;
      if (q < end && *q == ' ') {
        p = q + 1;
        continue;
      }
      break;
    }
    *w++ = '\0';
    while (p < end && atMostSpace(*p)) ++p;
  }
  *w = '\0';  // the empty key that ends the buffer (calloc left it zero too)
  return out;
}

const char* jadValue(const JadBookmarks* bookmarks, const char* name) {
  if (name == nullptr) return kEmptyText;
  const size_t nameLength = std::strlen(name);
  for (JadPair pair = firstJadPair(bookmarks); pair.key != nullptr; pair = nextJadPair(pair)) {
    if (std::strncmp(pair.key, name, nameLength) == 0) return pair.value;
  }
  return kEmptyText;
}

LoaderStatus readJadText(const char* path, JadBookmarks** bookmarks) {
  if (bookmarks == nullptr) return LOADER_INVALID_PARAMETER;
  CodFile file;
  int64_t length = 0;
  if (!openMeasured(path, &file, &length)) return LOADER_UNABLE_TO_OPEN_FILE;
  if (length > kMaxJadTextLength) return LOADER_JAD_TOO_LARGE;

  char text[kMaxJadTextLength + 1];
  const size_t got = std::fread(text, 1, static_cast<size_t>(length), file.get());
  if (got < static_cast<size_t>(length)) return LOADER_INVALID_CODE_FILE;
  file.reset();
  text[got] = '\0';  // a NUL inside the file ends the text there

  JadBookmarks* result = indexJadText(text);
  if (result == nullptr) return LOADER_OUT_OF_MEMORY;
  *bookmarks = result;
  return LOADER_OK;
}

int32_t jadDirectory(char** directory, const char* jadPath) {
  if (directory == nullptr || jadPath == nullptr) return 0;
  const char* back = std::strrchr(jadPath, '\\');
  const char* slash = std::strrchr(jadPath, '/');
  const char* separator = back == nullptr ? slash : (slash == nullptr || back > slash ? back : slash);
  if (separator == nullptr) return 0;
  const size_t length = static_cast<size_t>(separator - jadPath) + 1;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return 0;
  std::memcpy(copy, jadPath, length);
  copy[length] = '\0';
  *directory = copy;
  return static_cast<int32_t>(length);
}

}  // namespace modhaul
