// A C++ program built against libmodhaul with CMake (find_package or
// add_subdirectory): stores a module group on the handheld whose PIN is
// given, reads it back through the CodeModuleGroup object and deletes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <modhaul/modhaul.h>

namespace {

// Connects to the handheld whose PIN is the first argument (strtoul base 0, so a 0x prefix works;
// 0 when none is given). It stores a group named consumer-group holding module hello, finds it by
// name, reads it back and deletes it. Each failing step goes through fail, which prints the step
// and status text, disconnects and returns the status as exit code, or 1 when the status is
// LOADER_OK, as for a group that came back different. Each group object is released with destroy
// right after use, before the next status is checked.
const char* noPassword(int32_t, int32_t) { return nullptr; }

int fail(const char* step, LoaderStatus status) {
  std::fprintf(stderr, "cxx_consumer: %s: %s\n", step, loaderStatusText(status));
  loaderDisconnect(0);
  return status != LOADER_OK ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t pin = argc > 1 ? static_cast<int32_t>(std::strtoul(argv[1], nullptr, 0)) : 0;
  LoaderStatus status = loaderConnect(3, pin, 115200, noPassword);
  if (status != LOADER_OK) return fail("connect", status);

  CodeModuleGroup* group = nullptr;
  status = loaderCreateModuleGroup("consumer-group", 0, &group);
  if (status != LOADER_OK) return fail("create group", status);
  group->addModule("hello");
  group->addDescription(0, "made by cxx_consumer");
  status = loaderPutModuleGroup(group);
  group->destroy();
  if (status != LOADER_OK) return fail("put group", status);

  uint16_t handle = 0;
  status = loaderGetModuleGroupHandle("consumer-group", &handle);
  if (status != LOADER_OK) return fail("group handle", status);
  CodeModuleGroup* stored = nullptr;
  status = loaderGetModuleGroup(handle, &stored);
  if (status != LOADER_OK) return fail("get group", status);
  bool same = std::strcmp(stored->getName(), "consumer-group") == 0 && stored->getModule(0) != nullptr &&
              std::strcmp(stored->getModule(0), "hello") == 0;
  stored->destroy();
  status = loaderDeleteModuleGroup(handle);
  if (status != LOADER_OK) return fail("delete group", status);
  if (!same) return fail("the stored group differs", LOADER_OK);
  loaderDisconnect(0);
  std::printf("cxx_consumer: group stored, read back and deleted\n");
  return 0;
}
