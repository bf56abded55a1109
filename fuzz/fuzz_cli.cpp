// Feeds the front end's parsers with arbitrary input: event-log entries,
// screen data with arbitrary dimensions, command lines and numbers. The
// first byte chooses the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/event_log.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/screen.h"
#include "base/wire.h"

using namespace modhaul::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  switch (mode) {
    case 0:
      formatEventLogEntry(std::string_view(reinterpret_cast<const char*>(data), size));
      break;
    case 1: {
      if (size < 12) return 0;
      int32_t width = static_cast<int32_t>(modhaul::readLE32(data));
      int32_t height = static_cast<int32_t>(modhaul::readLE32(data + 4));
      int32_t depth = static_cast<int32_t>(modhaul::readLE32(data + 8));
      // Copy the screen data so that any read past it is caught.
      std::vector<uint8_t> screen(data + 12, data + size);
      std::vector<uint8_t> pixels;
      int64_t needed = screenDataBytes(width, height, depth);
      bool fits = needed >= 0 && static_cast<uint64_t>(needed) <= screen.size();
      bool made = depth == 1 ? monochromePixels(screen.data(), screen.size(), width, height, &pixels)
                             : rgb565Pixels(screen.data(), screen.size(), width, height, &pixels);
      if (made != fits) __builtin_trap();
      break;
    }
    case 2: {
      // Arguments separated by NUL bytes.
      std::vector<std::string> args = {"Modhaul"};
      std::string current;
      for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
          args.push_back(current);
          current.clear();
        } else {
          current += static_cast<char>(data[i]);
        }
      }
      args.push_back(current);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      Options options;
      int command = parseOptions(static_cast<int>(argv.size()), argv.data(), &options);
      if (command >= static_cast<int>(argv.size())) __builtin_trap();
      resetPasswordState();
      break;
    }
    default: {
      std::string text(reinterpret_cast<const char*>(data), size);
      convertNumber(text.c_str());
      break;
    }
  }
  return 0;
}
