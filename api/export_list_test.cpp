// Checks the library boundary against the built files: libmodhaul.so exports
// exactly the functions of the chief header, each is defined in api/'s
// archive and nowhere below it, and each exported body is one call through
// guarded() or guardedOr(), so that no exception crosses the C ABI.
//
// The paths come from the build: MODHAUL_SOURCE_DIR, MODHAUL_LIBRARY (the
// shared library), MODHAUL_API_ARCHIVE and MODHAUL_LOWER_ARCHIVES (the
// archives of the floors below api/, separated by '|').
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the global symbols that `nmArguments` lists as defined code
// (type T), or the output's first line on failure through *error.
std::set<std::string> definedFunctions(const std::string& nmArguments, std::string* error) {
  std::set<std::string> names;
  const std::string command = "nm " + nmArguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "cannot run " + command;
    return names;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name && type == "T") names.insert(name);
  }
  if (pclose(pipe) != 0) *error = "nm failed: " + command;
  return names;
}

// The functions the chief header marks MODHAUL_API.
std::set<std::string> headerFunctions(const std::string& header) {
  std::string text;
  std::istringstream lines(header);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('#') == std::string::npos) text += line + '\n';  // not the macro's own definition
  }
  std::set<std::string> names;
  static const std::regex declaration(R"(MODHAUL_API\s+[\w\s\*]*?\b(\w+)\s*\()");
  for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::string squeezeSpace(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// An exported body that is one call through the guard:
//   { return guarded([&] { return f(a, b); }); }
//   { return sessionGuarded([&] { return f(a, b); }); }
//   { return guardedOr<T>(fallback, [&] { return f(a); }); }
bool runsThroughGuard(const std::string& body) {
  static const std::regex shape(
      R"(\{ return (modhaul::)?(guarded\(|sessionGuarded\(|guardedOr<[^>]+>\([^;\[]*, )\[&?\] \{ return [\w:]+\([^;]*\); \}\); \})");
  return std::regex_match(squeezeSpace(body), shape);
}

struct Definition {
  std::string name;
  std::string file;
  std::string head;  // from the start of its line to the opening brace
  std::string body;  // from the opening brace to the matching one
};

// Every definition in `text` of a function named in `names`: the name, its
// parameter list and an opening brace. Declarations and calls do not match.
std::vector<Definition> definitionsIn(const std::string& file, const std::string& text,
                                      const std::set<std::string>& names) {
  std::string alternatives;
  for (const std::string& name : names) alternatives += (alternatives.empty() ? "" : "|") + name;
  const std::regex definition("\\b(" + alternatives + R"()\s*\(([^()]|\([^()]*\))*\)\s*\{)");
  std::vector<Definition> found;
  for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it) {
    const size_t open = static_cast<size_t>(it->position() + it->length() - 1);
    size_t close = open;
    for (int depth = 0; close < text.size(); ++close) {
      if (text[close] == '{') ++depth;
      if (text[close] == '}' && --depth == 0) break;
    }
    const size_t lineStart = text.rfind('\n', static_cast<size_t>(it->position())) + 1;
    found.push_back({(*it)[1], file, text.substr(lineStart, open - lineStart), text.substr(open, close + 1 - open)});
  }
  return found;
}

std::vector<fs::path> sourcesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if ((ext == ".cpp" || ext == ".c") && name.find("_test.") == std::string::npos) files.push_back(entry.path());
  }
  return files;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, '|');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

class ExportListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    header_ = headerFunctions(readText(fs::path(MODHAUL_SOURCE_DIR) / "api/modhaul.h"));
    ASSERT_GE(header_.size(), 50u) << "the chief header's declarations were not found";
  }
  std::set<std::string> header_;
};

TEST_F(ExportListTest, LibraryExportsExactlyTheChiefHeaderFunctions) {
  std::string error;
  const std::set<std::string> exported = definedFunctions(std::string("-D --defined-only ") + MODHAUL_LIBRARY, &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const std::string& name : exported) EXPECT_TRUE(header_.count(name)) << name << " is exported but not declared";
  for (const std::string& name : header_) EXPECT_TRUE(exported.count(name)) << name << " is declared but not exported";
}

TEST_F(ExportListTest, EveryExportIsDefinedInTheApiArchiveOnly) {
  std::string error;
  const std::set<std::string> api = definedFunctions(std::string("-g --defined-only ") + MODHAUL_API_ARCHIVE, &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const std::string& name : header_) EXPECT_TRUE(api.count(name)) << name << " is not defined in api/";
  for (const std::string& archive : splitList(MODHAUL_LOWER_ARCHIVES)) {
    const std::set<std::string> lower = definedFunctions("-g --defined-only " + archive, &error);
    ASSERT_TRUE(error.empty()) << error;
    for (const std::string& name : header_) EXPECT_FALSE(lower.count(name)) << name << " is defined in " << archive;
  }
}

TEST_F(ExportListTest, EveryExportedBodyRunsThroughTheGuard) {
  std::map<std::string, std::vector<Definition>> definitions;
  const fs::path root(MODHAUL_SOURCE_DIR);
  for (const fs::path& file : sourcesUnder(root / "api")) {
    for (Definition& d : definitionsIn(file.lexically_relative(root).string(), readText(file), header_)) {
      definitions[d.name].push_back(std::move(d));
    }
  }
  for (const std::string& name : header_) {
    const auto& found = definitions[name];
    ASSERT_EQ(found.size(), 1u) << name << ": expected one definition under api/";
    const Definition& d = found.front();
    EXPECT_EQ(d.head.rfind("extern \"C\" ", 0), 0u) << d.file << ": " << name << " is not defined extern \"C\"";
    EXPECT_TRUE(runsThroughGuard(d.body)) << d.file << ": the body of " << name
                                          << " is not one call through guarded():\n" << d.body;
  }
}

// The shape check itself, on bodies written to pass and to fail it.
TEST(GuardShapeTest, AcceptsOneCallThroughTheGuardOnly) {
  struct Case {
    const char* body;
    bool guarded;
  };
  const Case cases[] = {
      {"{ return guarded([&] { return loadJad(jadPath, extraFlag, progress); }); }", true},
      {"{\n  return guarded([] { return simpleRequest(kCmdClearEventLog); });\n}", true},
      {"{ return guardedOr<int32_t>(0, [&] { return jadDirectory(directory, jadPath); }); }", true},
      {"{ return guardedOr<const char*>(\"\", [&] { return jadValue(bookmarks, name); }); }", true},
      {"{ return modhaul::guardedOr<const char*>(\"x\", [&] { return modhaul::statusText(status); }); }", true},
      // A check before the guard runs outside it.
      {"{ if (p == nullptr) return 22; return guarded([&] { return f(p); }); }", false},
      // Work inside the lambda beyond one call.
      {"{ return guarded([&] { g(); return f(p); }); }", false},
      // No guard at all.
      {"{ return f(p); }", false},
      {"{ return requestHandleList(kCmdGetModuleHandles, nullptr, 0, handles, capacity, count); }", false},
      // A guard whose result is dropped.
      {"{ guarded([&] { return f(p); }); return 0; }", false},
  };
  for (const Case& c : cases) EXPECT_EQ(runsThroughGuard(c.body), c.guarded) << c.body;
}

TEST(GuardShapeTest, FindsDefinitionsButNotCallsOrDeclarations) {
  const std::string text =
      "LoaderStatus loaderX(int32_t a);\n"
      "void f() { loaderX(1); if (loaderX(2)) {} }\n"
      "extern \"C\" LoaderStatus loaderX(int32_t a /* (any) */) {\n  return guarded([&] { return x(a); });\n}\n";
  const std::vector<Definition> found = definitionsIn("t.cpp", text, {"loaderX", "loaderY"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].head.rfind("extern \"C\" ", 0), 0u);
  EXPECT_TRUE(runsThroughGuard(found[0].body));
}

}  // namespace
