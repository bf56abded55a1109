/* A C program built against an installed libmodhaul with pkg-config: lists
 * the attached handhelds, connects to the one whose PIN is given (else the
 * first) and prints its PIN and module count. Exits with the failing status. */
#include <stdio.h>
#include <stdlib.h>

#include <modhaul/modhaul.h>

static const char* noPassword(int32_t maxAttempts, int32_t attemptsLeft) {
  (void)maxAttempts;
  (void)attemptsLeft;
  return NULL;
}

int main(int argc, char** argv) {
  int32_t pins[16];
  int32_t count = 0;
  LoaderStatus status = loaderEnumerateDevices(pins, 16, &count);
  if (status != LOADER_OK || count == 0) {
    fprintf(stderr, "c_consumer: no handheld (%s)\n", loaderStatusText(status));
    return status != LOADER_OK ? status : 1;
  }
  int32_t pin = argc > 1 ? (int32_t)strtoul(argv[1], NULL, 0) : pins[0];
  status = loaderConnect(3, pin, 115200, noPassword);
  if (status != LOADER_OK) {
    fprintf(stderr, "c_consumer: connect: %s\n", loaderStatusText(status));
    return status;
  }
  DeviceInfo info;
  uint16_t handles[64];
  int32_t handleCount = 0;
  status = loaderGetDeviceInfo(&info);
  if (status == LOADER_OK) status = loaderGetModuleHandles(handles, 64, &handleCount);
  loaderDisconnect(0);
  if (status != LOADER_OK) {
    fprintf(stderr, "c_consumer: %s\n", loaderStatusText(status));
    return status;
  }
  printf("c_consumer: PIN 0x%08x, %d modules\n", (unsigned)info.pin, (int)handleCount);
  return 0;
}
