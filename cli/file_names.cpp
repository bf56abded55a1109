#include "cli/file_names.h"

#include <cstring>
#include <strings.h>

namespace modhaul::cli {

const char* fileNameComponent(const char* path) {
  const char* component = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') component = p + 1;
  }
  return component;
}

const char* extensionOf(const char* path) {
  const char* component = fileNameComponent(path);
  const char* dot = std::strrchr(component, '.');
  return dot ? dot : component + std::strlen(component);
}

std::string baseNameOf(const char* path) {
  const char* component = fileNameComponent(path);
  return std::string(component, extensionOf(path));
}

bool isJadFile(const char* path) { return strcasecmp(extensionOf(path), ".jad") == 0; }

char* codSuffix(char* text) {
  char* dot = std::strrchr(text, '.');
  return dot && std::strcmp(dot, ".cod") == 0 ? dot : nullptr;
}

}  // namespace modhaul::cli
