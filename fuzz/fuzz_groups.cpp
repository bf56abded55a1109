// Builds a module group from arbitrary bytes, as loaderGetModuleGroup does
// with an image downloaded from a handheld, and calls every getter, the
// property lookups, the adds and serialize on it. Texts handed out must lie
// inside the group's image and be terminated there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/module_group.h"

using namespace modhaul;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A text from the group: inside the image (or a static "") and ended there.
void checkText(DesktopCodeModuleGroupImpl* group, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  const auto* begin = group->image();
  const auto* at = reinterpret_cast<const uint8_t*>(text);
  check(at >= begin && at < begin + group->imageSize());
  check(std::memchr(at, 0, static_cast<size_t>(begin + group->imageSize() - at)) != nullptr);
}

constexpr int32_t kLanguageIds[] = {0, 9, 0x409, 0x809, 0x40C, 0x411, -1, 0x7FFFFFFF};

void readEverything(DesktopCodeModuleGroupImpl* group) {
  group->getFlags();
  checkText(group, group->getName());
  std::vector<const char*> modules;
  for (int32_t i = 0; i < 1 << 16; ++i) {
    const char* module = group->getModule(i);
    if (module == nullptr) break;
    checkText(group, module);
    modules.push_back(module);
  }
  // Looked up in any order, the same entries come back.
  for (size_t i = modules.size(); i-- > 0;) check(group->getModule(static_cast<int32_t>(i)) == modules[i]);
  if (!modules.empty()) {
    group->getDependency(0);
    check(group->getModule(static_cast<int32_t>(modules.size() - 1)) == modules.back());
  }
  for (int32_t i = 0; i < 1 << 16; ++i) {
    const char* dependency = group->getDependency(i);
    if (dependency == nullptr) break;
    checkText(group, dependency);
  }
  for (int32_t language : kLanguageIds) {
    checkText(group, group->getFriendlyName(language));
    checkText(group, group->getDescription(language));
    checkText(group, group->getVersion(language));
    checkText(group, group->getVendor(language));
    checkText(group, group->getCopyright(language));
  }
  std::string firstKey;
  const char* key = nullptr;
  const char* value = nullptr;
  for (int32_t i = 0; group->getProperty(i, &key, &value); ++i) {
    checkText(group, key);
    checkText(group, value);
    if (i == 0) firstKey = key;
  }
  if (!firstKey.empty()) check(group->findProperty(firstKey.c_str()) != nullptr);
  checkText(group, group->findProperty("QVX-Missing-Key"));
  check(group->getProperty(-1, &key, &value) == false);
  check(group->getModule(-1) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  DesktopCodeModuleGroupImpl* group = DesktopCodeModuleGroupImpl::forImage(static_cast<uint32_t>(size));
  if (group == nullptr) return 0;
  if (size > 0) std::memcpy(group->image(), data, size);
  readEverything(group);

  // Finished for the handheld, then extended and finished again.
  int32_t serialized = -1;
  check(group->serialize(&serialized) != nullptr);
  check(serialized >= 0 && serialized % 4 == 0);
  readEverything(group);
  group->addModule("extra");
  group->addDependency("netlib");
  group->addFriendlyName(0x409, "Friendly");
  group->addVendor(0, "Vendor");
  group->addProperty("QVX-Key", "value");
  readEverything(group);
  check(group->serialize(&serialized) != nullptr);
  check(serialized % 4 == 0);
  group->destroy();
  return 0;
}
