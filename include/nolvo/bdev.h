// Block-device objects: one per whole disk or partition in use.
#pragma once

#include "nolvo/compiler.h"

struct gendisk;

struct bdev {
  u8 bd_part_number;          // partition number, 0 for the whole disk
  struct gendisk *bd_gendisk;  // the disk while open
};
