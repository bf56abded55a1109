// Writes a small set of sample applications into a directory:
//   netlib.cod  a library module
//   hello.cod   a plain module that depends on netlib
//   game.cod    a sibling archive of the modules game, game-1 and game-2
//   game.jad    the descriptor of the game application
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/testing/module_builder.h"

namespace {

using modhaul::testing::ModuleParams;

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

ModuleParams module(const std::string& name, const std::string& version, uint16_t codeSize) {
  ModuleParams params;
  params.name = name;
  params.version = version;
  params.codeSize = codeSize;
  params.classCount = 3;
  params.literalSize = 40;
  return params;
}

}  // namespace

int main(int argc, char** argv) {
  // A folder name that begins with '-' is an option given by mistake
  // (--help), not a place to write the samples.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const std::string dir = argv[1];
  try {
    std::filesystem::create_directories(dir);

    ModuleParams netlib = module("netlib", "2.1.0", 2048);
    ModuleParams hello = module("hello", "1.0.0", 512);
    hello.references = {{"netlib", "2.1.0"}};

    std::vector<ModuleParams> game;
    const std::vector<std::string> members = {"game", "game-1", "game-2"};
    for (size_t i = 0; i < members.size(); ++i) {
      ModuleParams params = module(members[i], "1.2.0", static_cast<uint16_t>(1024 + 256 * i));
      params.siblings = members;
      params.references = {{"netlib", "2.1.0"}};
      if (i > 0) params.references.push_back({"game", "1.2.0"});
      game.push_back(params);
    }

    const std::string jad = modhaul::testing::buildJad({
        {"MIDlet-Name", "Game"},
        {"MIDlet-Vendor", "Modhaul Samples"},
        {"MIDlet-Version", "1.2.0"},
        {"MIDlet-Description", "A sample sibling application"},
        {"QVX-COD-URL", "game.cod"},
        {"QVX-COD-Module-Dependencies", "netlib"},
    });

    const bool ok = writeFile(dir + "/netlib.cod", modhaul::testing::buildModule(netlib)) &&
                    writeFile(dir + "/hello.cod", modhaul::testing::buildModule(hello)) &&
                    writeFile(dir + "/game.cod", modhaul::testing::buildSiblingArchive(game)) &&
                    writeFile(dir + "/game.jad", std::vector<uint8_t>(jad.begin(), jad.end()));
    if (!ok) {
      std::fprintf(stderr, "cannot write the samples into %s\n", dir.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot make the samples: %s\n", e.what());
    return 1;
  }
  std::printf("wrote netlib.cod, hello.cod, game.cod and game.jad into %s\n", dir.c_str());
  return 0;
}
