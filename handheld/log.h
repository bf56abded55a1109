// The handheld's diagnostic log on standard error: one line per message,
// shown when its level is at most the chosen verbosity (0 errors, 1 what
// the device does, 2 every packet).
#ifndef MODHAUL_HANDHELD_LOG_H_
#define MODHAUL_HANDHELD_LOG_H_

namespace modhaul::handheld {

void setLogVerbosity(int verbosity);
int logVerbosity();

// printf-style; the line end is added.
void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_LOG_H_
