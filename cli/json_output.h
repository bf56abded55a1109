// --json: the results of one command as one JSON document on standard
// output, written when the process ends (whatever way it ends), with the
// exit status in it. Meanwhile result text is off; reports, progress and
// errors stay on standard error. The field names are documented in
// docs/json.md.
#ifndef MODHAUL_CLI_JSON_OUTPUT_H_
#define MODHAUL_CLI_JSON_OUTPUT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace modhaul::cli {

using Json = nlohmann::ordered_json;

bool jsonMode();

// Turns JSON mode on for `command`: {"command": ..., "status": ...} begins
// the document; results off; the document is written at endProcess.
void startJson(const char* command);

// The document being built (an object).
Json& jsonDocument();

// For a command that runs until it is stopped (eventlog --follow): JSON
// Lines instead of one document. Each jsonLine record goes out at once, as
// one line; the document, with the exit status, ends the output as one more
// line.
void startJsonLines();
void jsonLine(const Json& record);

// Seconds since 1970 UTC as "YYYY-MM-DDThh:mm:ssZ" ("" when out of range).
std::string isoTime(uint64_t seconds);
// {"iso": isoTime, "seconds": seconds}.
Json jsonTime(uint64_t seconds);

// The next item (module, group, JAD file) of an item command; finishItem
// adds its status and message. An item the process ends on before
// finishItem gets the final status.
void jsonItem(const std::string& name);

// Sets `key` on the current item (the last jsonItem), when JSON is on.
void jsonItemField(const char* key, const Json& value);

// The status object of a result: {"status": n, "message": text}.
Json jsonStatus(int status);

// A document as written: two-space indents, a line end; invalid UTF-8 in
// names becomes U+FFFD instead of failing.
std::string jsonText(const Json& document);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_JSON_OUTPUT_H_
