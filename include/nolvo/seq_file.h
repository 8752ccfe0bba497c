// Sequential files: text files printed record by record into a buffer that
// reads copy out.  The printing helpers append to the buffer or mark it
// overflowed (count = size), so that the reader retries with a larger one.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/mutex.h"

struct file;
struct seq_ops;

struct seq_file {
  char *buf;
  u32 size;
  u32 read_from;  // the first byte not yet copied to the reader
  u32 count;      // bytes of text from read_from; size means overflowed
  u32 pad_to;
  s64 index;
  s64 file_pos;
  struct mutex lock;
  const struct seq_ops *op;
  int poll_event;
  struct file *file;
  void *private_data;
};

static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }

// Appends the string, or marks the buffer overflowed when it would not fit
// with a byte to spare.
void seq_puts(struct seq_file *m, const char *s);
// Appends len bytes by the same rule: 0, or -1 on overflow.
int seq_write(struct seq_file *m, const void *data, size_t len);
