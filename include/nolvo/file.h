// Open files.
#pragma once

#include "nolvo/path.h"

struct file {
  struct path f_path;  // where the file was opened
};
