// Sequence buffers: formatted text collected in a caller's fixed buffer,
// with one overflow mark tested once at the end.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/uaccess.h"
#include "nolvo/types.h"
#include <stdarg.h>

struct seq_file;
struct path;

struct seq_buf {
  char *buffer;
  u32 size;      // never 0
  u32 len;       // size + 1 marks an overflow
  loff_t readpos;
};

static inline void seq_buf_init(struct seq_buf *s, char *buf, u32 size) {
  s->buffer = buf;
  s->size = size;
  s->len = 0;
  s->readpos = 0;
}
static inline bool seq_buf_has_overflowed(const struct seq_buf *s) { return s->len > s->size; }
static inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }
// Bytes used, never past the size.
static inline u32 seq_buf_used(const struct seq_buf *s) { return s->len < s->size ? s->len : s->size; }

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vformat(struct seq_buf *s, const char *fmt, va_list args) __printf(2, 0);
int seq_buf_append_text(struct seq_buf *s, const char *str);
int seq_buf_append_char(struct seq_buf *s, unsigned char c);
int seq_buf_append_bytes(struct seq_buf *s, const void *mem, u32 len);
int seq_buf_append_hex(struct seq_buf *s, const void *mem, u32 len);
int seq_buf_append_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_copy_to_user(struct seq_buf *s, char __user *ubuf, int cnt);
int seq_buf_append_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                            const void *buf, size_t len, bool ascii);
int seq_buf_emit(struct seq_file *m, struct seq_buf *s);
