/* A desktop program in C that drives the library end to end, for the tests
 * that judge the library under what such a program may do to its own
 * process first. It closes the descriptors named in its first argument
 * (a comma-separated list, or "-"), connects to the first handheld,
 * closes those named in its second argument, then loads the JAD of its
 * third argument, checks that its group and a module are on the handheld
 * (fetching the group, reading its name and first module through the C
 * accessors, and releasing it) and saves that module into the path
 * of its fourth argument. Its progress
 * callback prints to both standard streams, as such programs do. Exits 0
 * when every step succeeded, else the number of the failed step (the
 * status text on standard error, when that is open). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <modhaul/modhaul.h>

static void closeListed(const char* list) {
  if (strcmp(list, "-") == 0) return;
  for (const char* at = list; *at != '\0';) {
    char* end = NULL;
    close((int)strtol(at, &end, 10));
    at = *end == ',' ? end + 1 : end;
  }
}

static int32_t report(int32_t total, int32_t done) {
  printf("progress %d of %d\n", (int)done, (int)total);
  fflush(stdout);
  fprintf(stderr, "progress %d of %d\n", (int)done, (int)total);
  return 1;
}

static int failed(int step, const char* what, LoaderStatus status) {
  fprintf(stderr, "c_caller: %s: %s (%d)\n", what, loaderStatusText(status), (int)status);
  return step;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: c_caller CLOSE-BEFORE CLOSE-AFTER-CONNECT JAD SAVE-PATH\n");
    return 1;
  }
  closeListed(argv[1]);
  LoaderStatus status = loaderConnect(3, 0, -1, NULL);
  if (status != LOADER_OK) return failed(2, "connect", status);
  closeListed(argv[2]);
  status = loaderLoadJADFile(argv[3], 0, report);
  if (status != LOADER_OK) return failed(3, "load", status);
  uint16_t handles[16];
  int32_t count = 0;
  status = loaderGetModuleGroupHandles(handles, 16, &count);
  if (status != LOADER_OK || count != 1) return failed(4, "group list", status);
  CodeModuleGroup* group = NULL;
  status = loaderGetModuleGroup(handles[0], &group);
  if (status != LOADER_OK) return failed(4, "group", status);
  /* Read through the C accessors: the group has a name, and its first
   * module is on the handheld. */
  const char* groupName = NULL;
  const char* firstModule = NULL;
  status = loaderGetModuleGroupName(group, &groupName);
  if (status == LOADER_OK) status = loaderGetModuleGroupModule(group, 0, &firstModule);
  if (status != LOADER_OK || groupName[0] == '\0') return failed(4, "group contents", status);
  char moduleName[256];
  snprintf(moduleName, sizeof moduleName, "%s", firstModule);
  uint16_t moduleHandle = 0;
  status = loaderGetModuleHandle(moduleName, &moduleHandle);
  if (status != LOADER_OK) return failed(4, "group's module", status);
  loaderDestroyModuleGroup(group);
  status = loaderGetModuleHandles(handles, 16, &count);
  if (status != LOADER_OK || count < 1) return failed(5, "module list", status);
  status = loaderSaveModule(handles[0], argv[4], report);
  if (status != LOADER_OK) return failed(6, "save", status);
  loaderDisconnect(0);
  return 0;
}
