/*
 * Builds the --json document in one function-local static object and writes it when the process
 * ends. startJson fills in command, status and message, turns result text off, and registers
 * writeDocument and recordItem as the exit and item hooks. jsonItem appends to an "items" array
 * that is created on first use, and recordItem adds the status of the last item. writeDocument
 * gives an unfinished last item the exit status, then sets the document's own status and writes it
 * indented or, in JSON Lines mode, on a single line.
 */
#include "cli/json_output.h"

#include <cstdio>
#include <ctime>

#include "api/modhaul.h"
#include "cli/console.h"

namespace modhaul::cli {
namespace {

bool g_json = false;
bool g_lines = false;  // JSON Lines: each record and the document on one line

std::string lineText(const Json& record) {
  // An indent of -1 writes no newlines inside the record, so each record stays on one line, and
  // invalid UTF-8 is replaced instead of throwing.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json& document() {
  static Json doc = Json::object();
  return doc;
}

Json& items() {
  Json& doc = document();
  if (!doc.contains("items")) doc["items"] = Json::array();
  return doc["items"];
}

void recordItem(LoaderStatus status) {
  if (!g_json || !document().contains("items")) return;
  Json& list = items();
  // An item that already has a status keeps it, so a later finish never overwrites the first.
  if (list.empty() || list.back().contains("status")) return;
  list.back().update(jsonStatus(status));
}

void writeDocument(int* status) {
  Json& doc = document();
  // An item the process ended on has the final status.
  if (doc.contains("items") && !doc["items"].empty() && !doc["items"].back().contains("status")) {
    doc["items"].back().update(jsonStatus(*status));
  }
  doc.update(jsonStatus(*status));
  documentOut(g_lines ? lineText(doc) : jsonText(doc));
}

}  // namespace

bool jsonMode() { return g_json; }

void startJson(const char* command) {
  g_json = true;
  Json& doc = document();
  doc["command"] = command;
  doc["status"] = 0;
  doc["message"] = "Done";
  setResultsOff(true);
  setExitHook(writeDocument);
  setItemHook(recordItem);
}

Json& jsonDocument() { return document(); }

void startJsonLines() { g_lines = true; }

void jsonLine(const Json& record) {
  documentOut(lineText(record));
  flushDocument();
}

std::string isoTime(uint64_t seconds) {
  if (seconds > 253402300799ULL) return "";  // past 9999-12-31
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  if (gmtime_r(&t, &utc) == nullptr) return "";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

Json jsonTime(uint64_t seconds) { return Json{{"iso", isoTime(seconds)}, {"seconds", seconds}}; }

void jsonItem(const std::string& name) {
  if (!g_json) return;
  items().push_back(Json{{"name", name}});
}

void jsonItemField(const char* key, const Json& value) {
  // Before any jsonItem the field is dropped, rather than an items array being created for it.
  if (!g_json || !document().contains("items") || items().empty()) return;
  items().back()[key] = value;
}

Json jsonStatus(int status) {
  Json result{{"status", status}};
  if (status == 0) {
    result["message"] = "Done";
  } else if (status == LOADER_PENDING) {
    result["message"] = "Pending";
  } else if (status == 255) {
    result["message"] = "usage";
  } else if (status == kOutputFailedStatus) {
    result["message"] = "unable to write standard output";
  } else {
    result["message"] = loaderStatusText(static_cast<LoaderStatus>(status));
  }
  return result;
}

std::string jsonText(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace modhaul::cli
