// Firmware requests by name.
#include "nolvo/firmware.h"
#include "nolvo/errno.h"

// Smallest form: no firmware file is ever found (no search path, no built-in images); the firmware loader brings them.
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device) {
  *fw = nullptr;
  return -ENOENT;
}

void release_firmware(const struct firmware *fw) {}
