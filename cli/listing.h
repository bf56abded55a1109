// Lines shared by the listing commands and groupinfo.
#ifndef MODHAUL_CLI_LISTING_H_
#define MODHAUL_CLI_LISTING_H_

#include "api/modhaul.h"
#include "cli/json_output.h"

namespace modhaul::cli {

inline constexpr const char* kShortHeading =
    "Name                                           Version          Size      Created\n";
inline constexpr const char* kShortRule =
    "---------------------------------------------  ---------------  --------  ------------------------\n";
inline constexpr const char* kLongHeading =
    "Name                                           Version          Code      Data      Literal Data  Classes  "
    "Size      Flags  Created\n";
inline constexpr const char* kLongRule =
    "---------------------------------------------  ---------------  --------  --------  ------------  -------  "
    "--------  -----  ------------------------\n";
inline constexpr const char* kSiblingHeading =
    "Name                                           Sibling?  Num Siblings  Hash                                      "
    "Offset     Length\n";
inline constexpr const char* kSiblingRule =
    "---------------------------------------------  --------  ------------  ----------------------------------------  "
    "---------  ---------\n";
inline constexpr const char* kGroupRule = "---------------------------------------------\n";

// Flag of the modules that "-p" keeps.
inline constexpr int32_t kListedFlag = 4;

// A name list (names each ended by NUL, the list by an empty name) under a
// heading, 12 spaces in front of each name; an empty list shows one line of
// 12 spaces.
void printNameList(const char* heading, const char* list);

// Name, modules and (optionally) dependencies of a group.
void printGroupSummary(CodeModuleGroup* group, bool withDependencies);

// Connects and prints `rule`; then, for each group named in argv (every
// group when argc is 0), fetches it, prints it with `print` (which gets
// `flag`), releases it and prints `rule` again. A failing lookup or fetch
// ends the process; pending goes on.
using GroupPrinter = void (*)(CodeModuleGroup* group, bool flag);
void showGroups(int argc, char** argv, const char* rule, GroupPrinter print, bool flag);

// "\t<text>" lines for get(0), get(1), ... up to the first index without a
// text.
void printIndexedTexts(CodeModuleGroup* group, const char* (CodeModuleGroup::*get)(int32_t));

// --json pieces of the listings: a name list as an array, the texts
// get(0), get(1), ... as an array, and the array `key` of the document
// (made empty when missing).
Json nameListJson(const char* list);
Json indexedTextsJson(CodeModuleGroup* group, const char* (CodeModuleGroup::*get)(int32_t));
Json& jsonList(const char* key);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_LISTING_H_
