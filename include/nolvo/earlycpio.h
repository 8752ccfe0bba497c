// Finding a regular file in an in-memory "newc" cpio archive (several
// archives may follow each other with zero padding between them), before
// any filesystem exists.
#pragma once

#include "nolvo/types.h"

#define MAX_CPIO_FILE_NAME 18

struct cpio_member {
  void *data;                     // the file's contents in the archive; null when not found
  u32 size;
  char name[MAX_CPIO_FILE_NAME];  // what follows the searched prefix in the member's name
};

// The first regular file whose name begins with `path`.  On success
// *next_offset (when given) receives the offset, from the archive start,
// of the member after the found one.  Never reads beyond `len` bytes.
// `report` false keeps the search silent (before paging nothing can be
// logged).
struct cpio_member cpio_find_member(const char *path, void *data, size_t len, long *next_offset,
                                    bool report = true);
