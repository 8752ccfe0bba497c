// Disks.
#pragma once

#include "nolvo/compiler.h"

#define DISK_NAME_LEN 32

struct gendisk {
  char name[DISK_NAME_LEN];  // NUL-terminated
};
