// The command table and the procedures of the commands. Each procedure gets
// the arguments after the command word (argv[0] is the first of them; the
// texts may be changed in place) and returns when the command has run to
// its end; failures that end the process do so through endProcess.
#ifndef MODHAUL_CLI_COMMANDS_H_
#define MODHAUL_CLI_COMMANDS_H_

namespace modhaul::cli {

using CommandProc = void (*)(int argc, char** argv);

struct CommandEntry {
  const char* name;
  CommandProc run;
};

// The command whose name equals `word` ignoring case, or null.
const CommandEntry* findCommand(const char* word);

// Whether the command connects to a handheld (all but enum, info and
// siblinginfo).
bool commandConnects(const char* command);

// Listing and inspection (cmd_listing.cpp).
void runDir(int argc, char** argv);
void runInfo(int argc, char** argv);
void runSiblingInfo(int argc, char** argv);

// Transfers (cmd_transfer.cpp).
void runLoad(int argc, char** argv);
void runSave(int argc, char** argv);
void runErase(int argc, char** argv);
void runWipe(int argc, char** argv);

// Device commands (cmd_device.cpp).
void runDeviceInfo(int argc, char** argv);
void runEventLog(int argc, char** argv);
void runClearEventLog(int argc, char** argv);
void runResetToFactory(int argc, char** argv);
void runDebugMode(int argc, char** argv);
void runSetTime(int argc, char** argv);
void runRadio(int argc, char** argv);
void runEnum(int argc, char** argv);
void runRecoverFlash(int argc, char** argv);
void runLogStackTraces(int argc, char** argv);
void runForcePendingUpdates(int argc, char** argv);
void runSupportsHotSwap(int argc, char** argv);
void runScreenshot(int argc, char** argv);

// Module groups (cmd_group.cpp).
void runGroupInfo(int argc, char** argv);
void runCreateGroup(int argc, char** argv);
void runDeleteGroup(int argc, char** argv);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_COMMANDS_H_
