// dir, info and siblinginfo: tables about installed modules and local module
// files.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>

#include "api/modhaul.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/json_output.h"
#include "cli/listing.h"
#include "cli/time_text.h"

namespace modhaul::cli {

// `list` is a run of NUL-terminated names ended by an empty name. For example "a\0b\0\0" prints
// two indented lines, while an empty list prints one indented blank line.
void printNameList(const char* heading, const char* list) {
  consoleOut("%s", heading);
  if (*list == '\0') {
    consoleOut("            \n");
    return;
  }
  for (const char* name = list; *name != '\0'; name += std::strlen(name) + 1) {
    consoleOut("            %s\n", shownText(name).c_str());
  }
}

// The getter is a member pointer called with indexes 0, 1, 2 and so on until it returns null. The
// same walk serves modules and dependencies.
void printIndexedTexts(CodeModuleGroup* group, const char* (CodeModuleGroup::*get)(int32_t)) {
  for (int32_t i = 0;; ++i) {
    const char* text = (group->*get)(i);
    if (text == nullptr) break;
    consoleOut("\t%s\n", shownText(text).c_str());
  }
}

// This reads the same list format as printNameList, but an empty list gives an empty array, and
// the names are stored as they arrive rather than through shownText.
Json nameListJson(const char* list) {
  Json names = Json::array();
  for (const char* name = list; *name != '\0'; name += std::strlen(name) + 1) names.push_back(name);
  return names;
}

Json indexedTextsJson(CodeModuleGroup* group, const char* (CodeModuleGroup::*get)(int32_t)) {
  Json texts = Json::array();
  for (int32_t i = 0;; ++i) {
    const char* text = (group->*get)(i);
    if (text == nullptr) break;
    texts.push_back(text);
  }
  return texts;
}

// The array under `key` is created on first use, and the returned reference lets callers append to
// it in place.
Json& jsonList(const char* key) {
  Json& doc = jsonDocument();
  if (!doc.contains(key)) doc[key] = Json::array();
  return doc[key];
}

// Groups listed by dir -g use this; withDependencies comes from -d and adds dependencies to both
// the JSON entry and the text.
void printGroupSummary(CodeModuleGroup* group, bool withDependencies) {
  const char* name = group->getName();
  if (jsonMode()) {
    Json entry{{"name", name ? name : ""}, {"modules", indexedTextsJson(group, &CodeModuleGroup::getModule)}};
    if (withDependencies) entry["dependencies"] = indexedTextsJson(group, &CodeModuleGroup::getDependency);
    jsonList("groups").push_back(entry);
  }
  consoleOut("Name: %s\n", shownText(name).c_str());
  consoleOut("Modules:\n");
  printIndexedTexts(group, &CodeModuleGroup::getModule);
  if (withDependencies) {
    consoleOut("Dependencies:\n");
    printIndexedTexts(group, &CodeModuleGroup::getDependency);
  }
}

namespace {

// Buffer sizes of the listings. The module list takes every handle a
// handheld can report.
constexpr int32_t kModuleHandles = LOADER_MAX_HANDLES;
// These are the most sibling handles read for one module and the byte size of the buffer that
// receives a dependency or sibling name list.
constexpr int32_t kSiblingHandles = 1024;
constexpr uint32_t kNameListSize = 2048;

// Filled from the command-line flags by runDir and runInfo; `handles` is set by -v.
struct DirOptions {
  bool dependencies = false;
  bool siblings = false;
  bool singleColumn = false;
  bool handles = false;
  bool listedOnly = false;
  bool groups = false;
};

// A text field of a record as results show it (bounded by the field).
template <size_t N>
std::string shownField(const char (&field)[N]) {
  // strnlen stops at the end of the array, so a field with no terminating NUL is read only up to N
  // characters.
  return shownText(std::string_view(field, strnlen(field, N)));
}

// The fields of a module or module file that every listing shows.
Json moduleJson(const FileInfo& info) {
  return Json{{"name", info.name},   {"version", info.version},       {"size", info.size},
              {"flags", info.flags}, {"created", jsonTime(info.created)}};
}

// True when a name list arrived; a list that did not is left out of the
// table without a word but is a failed item of the run (noteFailure).
bool noteListed(LoaderStatus status) {
  noteFailure(status);
  return status == LOADER_OK;
}

// Three layouts are possible: -v (handle, name, version, size, flags, time) takes precedence over
// -1 (name only), and the default is name, version, size and time.
void printModuleEntry(const DirOptions& options, int32_t handle, const FileInfo& info) {
  if (jsonMode()) {
    Json entry{{"handle", handle}};
    entry.update(moduleJson(info));
    jsonList("modules").push_back(entry);
  }
  const std::string name = shownField(info.name);
  const std::string version = shownField(info.version);
  if (options.handles) {
    consoleOut("%d %-45s  %-15s  %-8d  %d  %s", static_cast<int>(handle), name.c_str(), version.c_str(),
               static_cast<int>(info.size), static_cast<int>(info.flags), timeText(info.created).c_str());
  } else if (options.singleColumn) {
    consoleOut("%s\n", name.c_str());
  } else {
    consoleOut("%-45s  %-15s  %-8d  %s", name.c_str(), version.c_str(), static_cast<int>(info.size),
               timeText(info.created).c_str());
  }
}

// Each reported handle gives one row, or with -s one row per sibling. The totals count every row
// tried, including failed ones, but not rows that -p filters out.
void listModules(const DirOptions& options) {
  connectDevice();
  auto handles = std::make_unique<uint16_t[]>(kModuleHandles);
  int32_t count = 0;
  requireSuccess(loaderGetModuleHandles(handles.get(), kModuleHandles, &count));
  if (!options.singleColumn) consoleOut("%s%s", kShortHeading, kShortRule);
  int64_t modules = 0;
  int64_t bytes = 0;
  auto siblings = std::make_unique<uint16_t[]>(kSiblingHandles);
  auto names = std::make_unique<char[]>(kNameListSize);
  for (int32_t i = 0; i < count && i < kModuleHandles; ++i) {
    int32_t handle = handles[i];
    if (options.siblings) {
      // A row that fails here prints nothing, as it always has, but still
      // counts as a failed item for the run's exit status.
      int32_t siblingCount = 0;
      const LoaderStatus listed = loaderGetModuleSiblingHandles(handle, siblings.get(), kSiblingHandles, &siblingCount);
      noteFailure(listed);
      if (listed == LOADER_OK) {
        for (int32_t j = 0; j < siblingCount && j < kSiblingHandles; ++j) {
          FileInfo info = {};
          // A sibling whose info fails gets no row and no JSON entry, but is still counted; its
          // size adds zero unless the failed call filled it.
          if (const LoaderStatus status = loaderGetModuleInfo(siblings[j], &info, 0); status != LOADER_OK) {
            noteFailure(status);
            ++modules;
            bytes += info.size;
            continue;
          }
          // With -p, only entries carrying kListedFlag are shown, and skipped entries are not
          // counted.
          if (options.listedOnly && (info.flags & kListedFlag) == 0) continue;
          printModuleEntry(options, siblings[j], info);
          ++modules;
          bytes += info.size;
        }
      }
    } else {
      FileInfo info = {};
      LoaderStatus status = loaderGetModuleInfo(handle, &info, 1);
      if (status != LOADER_OK) {
        consoleOut("Error: %s\n", statusText(status));
        noteFailure(status);
        // A failed module still gets a JSON entry holding its handle and the status.
        if (jsonMode()) {
          Json entry{{"handle", handle}};
          entry.update(jsonStatus(status));
          jsonList("modules").push_back(entry);
        }
        ++modules;
        bytes += info.size;
      } else {
        // This `continue` belongs to the outer loop, so a filtered-out module also skips its
        // dependency list below.
        if (options.listedOnly && (info.flags & kListedFlag) == 0) continue;
        printModuleEntry(options, handle, info);
        ++modules;
        bytes += info.size;
      }
    }
    // Dependencies are asked for the outer handle even in sibling mode. The JSON list is attached
    // to whichever "modules" entry was pushed last.
    if (options.dependencies && noteListed(loaderGetModuleDependencies(handle, names.get(), kNameListSize))) {
      printNameList("Depends on:\n", names.get());
      if (jsonMode() && !jsonList("modules").empty()) {
        jsonList("modules").back()["dependencies"] = nameListJson(names.get());
      }
    }
  }
  if (jsonMode()) {
    // This makes sure "modules" exists in the document even when no row was added.
    jsonList("modules");
    jsonDocument()["count"] = modules;
    jsonDocument()["bytes"] = bytes;
  }
  if (!options.singleColumn) {
    consoleOut("%s", kShortRule);
    consoleOut("%lld modules; %lld bytes total\n", static_cast<long long>(modules), static_cast<long long>(bytes));
  }
}

}  // namespace

// Flags match without regard to case, except -1. An unknown argument before -g leads to
// printUsage. After -g, the first argument that is not a flag starts the group names, and every
// later argument is passed as a name.
void runDir(int argc, char** argv) {
  DirOptions options;
  int i = 0;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (strcasecmp(a, "-d") == 0) {
      options.dependencies = true;
    } else if (strcasecmp(a, "-s") == 0) {
      options.siblings = true;
    } else if (strcmp(a, "-1") == 0) {
      options.singleColumn = true;
    } else if (strcasecmp(a, "-v") == 0) {
      options.handles = true;
    } else if (strcasecmp(a, "-p") == 0) {
      options.listedOnly = true;
    } else if (strcasecmp(a, "-g") == 0) {
      options.groups = true;
    } else if (options.groups) {
      break;  // the group names begin here
    } else {
      printUsage();
    }
  }
  if (options.groups) {
    if (jsonMode()) jsonList("groups");
    // -d is passed as the flag, so group summaries list dependencies only when it is given.
    showGroups(argc - i, argv + i, kGroupRule, printGroupSummary, options.dependencies);
  } else {
    listModules(options);
  }
}

void runInfo(int argc, char** argv) {
  FileInfo info = {};
  DirOptions options;
  int i = 0;
  for (; i < argc; ++i) {
    // Each argument is echoed before it is parsed, so every option and the first path are echoed,
    // but later paths are not.
    plainOut("%s\n", argv[i]);
    if (argv[i][0] != '-') break;
    // Only the second character is checked, so "-dx" acts as -d and unknown options are ignored.
    // The first argument without a leading '-' ends the options, and if there is none printUsage
    // follows.
    switch (argv[i][1]) {
      case '1': options.singleColumn = true; break;
      case 'd': case 'D': options.dependencies = true; break;
      case 'p': case 'P': options.listedOnly = true; break;
      case 's': case 'S': options.siblings = true; break;
      case 'v': case 'V': options.handles = true; break;
      default: break;
    }
  }
  if (i >= argc) printUsage();
  const bool verbose = options.handles;
  if (verbose) {
    consoleOut("%s%s", kLongHeading, kLongRule);
  } else if (!options.singleColumn) {
    consoleOut("%s%s", kShortHeading, kShortRule);
  }
  auto names = std::make_unique<char[]>(kNameListSize);
  for (; i < argc; ++i) {
    const char* path = argv[i];
    LoaderStatus status = loaderGetFileInfo(path, &info);
    // A JSON entry is made for every failed file, and for every successful one unless -p filters
    // it out.
    if (jsonMode() && (status != LOADER_OK || !options.listedOnly || (info.flags & kListedFlag) != 0)) {
      Json entry{{"file", path}};
      if (status != LOADER_OK) {
        entry.update(jsonStatus(status));
      } else {
        entry.update(moduleJson(info));
        entry.update(Json{{"codeSize", info.codeSize},
                          {"dataSize", info.dataSize},
                          {"literalDataSize", info.literalDataSize},
                          {"classCount", info.classCount}});
        // For JSON, the lists are fetched here without noteFailure and copied before the shared
        // `names` buffer is reused. The console lists below fetch them again and note any failure.
        if (options.dependencies && loaderGetFileDependencies(path, names.get(), kNameListSize) == LOADER_OK) {
          entry["dependencies"] = nameListJson(names.get());
        }
        if (options.siblings && loaderGetFileSiblings(path, names.get(), kNameListSize) == LOADER_OK) {
          entry["siblings"] = nameListJson(names.get());
        }
      }
      jsonList("files").push_back(entry);
    }
    // A file whose info fails still has its dependency and sibling lists tried below; a filtered
    // file skips them through `continue`.
    if (status != LOADER_OK) {
      consoleOut("%-45s  %s\n", path, statusText(status));
      noteFailure(status);
    } else if (options.listedOnly && (info.flags & kListedFlag) == 0) {
      continue;
    } else if (verbose) {
      consoleOut("%-45s  %-15s  %-8d  %-8d  %-12d  %-7d  %-8d  %-5d  %s", shownField(info.name).c_str(),
                 shownField(info.version).c_str(),
                 static_cast<int>(info.codeSize), static_cast<int>(info.dataSize),
                 static_cast<int>(info.literalDataSize), static_cast<int>(info.classCount),
                 static_cast<int>(info.size), static_cast<int>(info.flags), timeText(info.created).c_str());
    } else {
      consoleOut("%-45s  %-15s  %-8d  %s", shownField(info.name).c_str(), shownField(info.version).c_str(),
                 static_cast<int>(info.size), timeText(info.created).c_str());
    }
    if (options.dependencies && noteListed(loaderGetFileDependencies(path, names.get(), kNameListSize))) {
      printNameList("Depends on:\n", names.get());
    }
    if (options.siblings && noteListed(loaderGetFileSiblings(path, names.get(), kNameListSize))) {
      printNameList("Siblings:\n", names.get());
    }
  }
  // The closing rule is the short one in both the short and the long layout.
  consoleOut("%s", kShortRule);
}

namespace {

// 40 lower-case hexadecimal digits.
void hashText(const unsigned char* hash, char* text) {
  // snprintf writes two digits and a NUL each pass; the last pass puts the NUL at text[40], so
  // `text` needs 41 bytes.
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", hash[i]);
}

// One file of siblinginfo; a failure ends the table.
LoaderStatus printSiblingFile(const char* path) {
  unsigned char isArchive = 0;
  // A file that is not a sibling archive gets one row with its hash. An archive gets a header row
  // with its member count, then one row per member.
  LoaderStatus status = loaderIsSibling(path, &isArchive);
  if (status != LOADER_OK) return status;
  char hex[41];
  if (!isArchive) {
    unsigned char hash[20];
    status = loaderGetModuleHash(path, hash);
    if (status != LOADER_OK) return status;
    hashText(hash, hex);
    if (jsonMode()) jsonList("files").push_back(Json{{"file", path}, {"sibling", false}, {"hash", hex}});
    consoleOut("%-45s  %-8s  %-12s  %s\n", path, "No", "", hex);
    return LOADER_OK;
  }
  int32_t members = 0;
  status = loaderGetNumSiblings(path, &members);
  if (status != LOADER_OK) return status;
  if (members < 0) return LOADER_INVALID_CODE_FILE;
  // At least one record is allocated so that zero members is not a zero-length array. With
  // nothrow, a failed allocation yields null and becomes LOADER_OUT_OF_MEMORY.
  std::unique_ptr<SiblingInfo[]> records(new (std::nothrow) SiblingInfo[members > 0 ? members : 1]);
  if (!records) return LOADER_OUT_OF_MEMORY;
  status = loaderGetAllSiblingInfo(path, records.get(), members);
  if (status != LOADER_OK) return status;
  consoleOut("%-45s  %-8s  %-12d  %s\n", path, "Yes", static_cast<int>(members), "");
  Json memberList = Json::array();
  for (int32_t i = 0; i < members; ++i) {
    // Members are labelled with the path indented by three spaces, and from the second member on a
    // suffix is added: "app.cod", "app.cod-1", "app.cod-2".
    std::string name = std::string("   ") + path;
    if (i > 0) name += "-" + std::to_string(i);
    hashText(records[i].hash, hex);
    memberList.push_back(Json{{"hash", hex}, {"offset", records[i].offset}, {"length", records[i].length}});
    consoleOut("%-45s  %-8s  %-12s  %40s  %-9d  %-9d\n", name.c_str(), "No", "", hex, static_cast<int>(records[i].offset),
               static_cast<int>(records[i].length));
  }
  if (jsonMode()) {
    // The file's JSON entry is pushed only once every member has been read and printed.
    jsonList("files").push_back(Json{{"file", path}, {"sibling", true}, {"members", memberList}});
  }
  return LOADER_OK;
}

}  // namespace

// The first file that fails ends the table, so later files are not shown; the closing rule is
// still printed.
void runSiblingInfo(int argc, char** argv) {
  if (jsonMode()) jsonList("files");
  consoleOut("%s%s", kSiblingHeading, kSiblingRule);
  for (int i = 0; i < argc; ++i) {
    const LoaderStatus status = printSiblingFile(argv[i]);
    if (status != LOADER_OK) {
      noteFailure(status);
      break;
    }
  }
  consoleOut("%s", kSiblingRule);
}

}  // namespace modhaul::cli
