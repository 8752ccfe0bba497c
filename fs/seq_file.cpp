// Sequential files: the printing helpers.  Opening, reading and seeking come
// with the file operations of the VFS.
#include "nolvo/kernel.h"
#include "nolvo/seq_file.h"

int seq_write(struct seq_file *m, const void *data, size_t len) {
  if (m->count < m->size && len < m->size - m->count) {
    memcpy(m->buf + m->count, data, len);
    m->count += (u32)len;
    return 0;
  }
  m->count = m->size;
  return -1;
}

void seq_puts(struct seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }
