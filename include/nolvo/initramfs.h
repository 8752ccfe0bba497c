// The initial RAM filesystem and the root device.
#pragma once

#include "nolvo/types.h"

// Unpacks a newc cpio archive (plain, compressed, or several of them one
// after the other) into the current root: null, or the first error message.
const char *cpio_unpack(char *buf, unsigned long len);

// A root device name ("8:1", "801", "/dev/sda1", "PARTUUID=...") as a
// device number (major << 20 | minor), or 0.
u32 name_to_dev_t(const char *name);
