// groupinfo, creategroup and deletegroup: module groups on the handheld.
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "api/modhaul.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/listing.h"

namespace modhaul::cli {
namespace {

constexpr int32_t kGroupHandles = LOADER_MAX_HANDLES;  // every handle a handheld can report

const char* orEmpty(const char* text) { return text ? text : ""; }

// Builds one JSON entry for a group. With hexMode it holds only the name and the serialized image;
// otherwise it holds flags, module and dependency lists, the texts at index 0 and the properties.
Json groupJson(CodeModuleGroup* group, bool hexMode) {
  Json entry{{"name", orEmpty(group->getName())}};
  if (hexMode) {
    int32_t size = 0;
    // The image may come back null; the loop guard then leaves `hex` empty, so "image" is an empty
    // string.
    const unsigned char* image = group->serialize(&size);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two lower-case digits, high nibble first: byte 0xA7 gives "a7", byte 0x05
    // gives "05".
    for (int32_t i = 0; image != nullptr && i < size; ++i) {
      hex += kHex[image[i] >> 4];
      hex += kHex[image[i] & 15];
    }
    entry["image"] = hex;
    return entry;
  }
  entry["flags"] = group->getFlags();
  entry["modules"] = indexedTextsJson(group, &CodeModuleGroup::getModule);
  entry["dependencies"] = indexedTextsJson(group, &CodeModuleGroup::getDependency);
  entry["friendlyName"] = orEmpty(group->getFriendlyName(0));
  entry["description"] = orEmpty(group->getDescription(0));
  entry["version"] = orEmpty(group->getVersion(0));
  entry["vendor"] = orEmpty(group->getVendor(0));
  entry["copyright"] = orEmpty(group->getCopyright(0));
  // Properties are read by index from 0 until getProperty returns false. Assigning through
  // operator[] means a later duplicate key replaces the earlier value.
  Json properties = Json::object();
  for (int32_t i = 0;; ++i) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (!group->getProperty(i, &key, &value)) break;
    properties[orEmpty(key)] = orEmpty(value);
  }
  entry["properties"] = properties;
  return entry;
}

// In JSON mode the entry is added to "groups", and the console text below is still printed in
// either mode.
void printGroupDetails(CodeModuleGroup* group, bool hexMode) {
  if (jsonMode()) jsonList("groups").push_back(groupJson(group, hexMode));
  if (hexMode) {
    consoleOut("Name: %s\n", shownText(group->getName()).c_str());
    int32_t size = 0;
    const unsigned char* image = group->serialize(&size);
    // A line break comes before byte 0 and every eighth byte after it, so the bytes start on a
    // fresh line. Each byte is printed as "0x%x,", for example 0x7,0xff,
    for (int32_t i = 0; image != nullptr && i < size; ++i) {
      if (i % 8 == 0) consoleOut("\n");
      consoleOut("0x%x,", image[i]);
    }
    consoleOut("\n");
    return;
  }
  consoleOut("Flags: %d\n", static_cast<int>(group->getFlags()));
  consoleOut("Name: %s\n", shownText(group->getName()).c_str());
  consoleOut("Modules:\n");
  printIndexedTexts(group, &CodeModuleGroup::getModule);
  consoleOut("Dependencies:\n");
  printIndexedTexts(group, &CodeModuleGroup::getDependency);
  consoleOut("Friendly name: %s\n", shownText(group->getFriendlyName(0)).c_str());
  consoleOut("Description: %s\n", shownText(group->getDescription(0)).c_str());
  consoleOut("Version: %s\n", shownText(group->getVersion(0)).c_str());
  consoleOut("Vendor: %s\n", shownText(group->getVendor(0)).c_str());
  consoleOut("Copyright: %s\n", shownText(group->getCopyright(0)).c_str());
  consoleOut("Properties:\n");
  for (int32_t i = 0;; ++i) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (!group->getProperty(i, &key, &value)) break;
    consoleOut("\t%s=%s\n", shownText(key).c_str(), shownText(value).c_str());
  }
}

// The group is fetched by handle, printed, then destroyed, so `print` must not keep the pointer. A
// null group prints nothing, not even the rule.
void showGroup(uint16_t handle, const char* rule, GroupPrinter print, bool flag) {
  CodeModuleGroup* group = nullptr;
  requireSuccess(loaderGetModuleGroup(handle, &group));
  if (group == nullptr) return;  // pending: no group to show
  print(group, flag);
  group->destroy();
  consoleOut("%s", rule);
}

}  // namespace

// With no names, every group handle on the handheld is shown; otherwise each name is looked up and
// shown in order. The rule is printed once before the first group and once after each shown group.
void showGroups(int argc, char** argv, const char* rule, GroupPrinter print, bool flag) {
  connectDevice();
  consoleOut("%s", rule);
  if (argc == 0) {
    auto handles = std::make_unique<uint16_t[]>(kGroupHandles);
    int32_t count = 0;
    requireSuccess(loaderGetModuleGroupHandles(handles.get(), kGroupHandles, &count));
    // Both bounds apply, so a reported count larger than the buffer never reads past it.
    for (int32_t i = 0; i < count && i < kGroupHandles; ++i) showGroup(handles[i], rule, print, flag);
    return;
  }
  for (int i = 0; i < argc; ++i) {
    uint16_t handle = 0;
    requireSuccess(loaderGetModuleGroupHandle(argv[i], &handle));
    showGroup(handle, rule, print, flag);
  }
}

void runGroupInfo(int argc, char** argv) {
  bool hexMode = false;
  // The hex option is recognised only as the first argument, matched without regard to case, and
  // is removed before the group names.
  if (argc > 0 && strcasecmp(argv[0], "-h") == 0) {
    hexMode = true;
    --argc;
    ++argv;
  }
  // This creates an empty "groups" array, so the document holds the key even when no group is
  // shown.
  if (jsonMode()) jsonList("groups");
  showGroups(argc, argv, kShortRule, printGroupDetails, hexMode);
}

// argv[0] names the group and argv[1], if given, is its description. Each later argument is a
// key=value property when it holds '=', otherwise a module name.
void runCreateGroup(int argc, char** argv) {
  if (argc == 0) printUsage();
  connectDevice();
  CodeModuleGroup* group = nullptr;
  requireSuccess(loaderCreateModuleGroup(argv[0], 0, &group));
  if (group == nullptr) return;
  if (argc > 1) group->addDescription(0, argv[1]);
  for (int i = 2; i < argc; ++i) {
    // The argument is split in place at its first '=': "a=b=c" gives key "a" and value "b=c".
    if (char* equals = std::strchr(argv[i], '=')) {
      *equals = '\0';
      group->addProperty(argv[i], equals + 1);
    } else {
      group->addModule(argv[i]);
    }
  }
  requireSuccess(loaderPutModuleGroup(group));
  group->destroy();
}

// A failed lookup skips the delete; finishItem reports the status and the loop goes on with the
// next name.
void runDeleteGroup(int argc, char** argv) {
  if (argc == 0) printUsage();
  connectDevice();
  for (int i = 0; i < argc; ++i) {
    beginItem("Deleting %-30s ", argv[i]);
    uint16_t handle = 0;
    LoaderStatus status = loaderGetModuleGroupHandle(argv[i], &handle);
    if (status == LOADER_OK) status = loaderDeleteModuleGroup(handle);
    finishItem(status);
  }
}

}  // namespace modhaul::cli
