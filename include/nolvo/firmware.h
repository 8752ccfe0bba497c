// Firmware files requested by drivers by name.
#pragma once

#include "nolvo/types.h"

struct device;

struct firmware {
  size_t size;
  const u8 *data;
};

// Looks the file up without the user-space fallback: 0 with *fw set, or a
// negative error number (-ENOENT when there is no such file).
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
void release_firmware(const struct firmware *fw);
