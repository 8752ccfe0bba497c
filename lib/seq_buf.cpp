// Sequence buffers: every append checks the free space first and marks
// the buffer overflowed (len = size + 1) when the piece does not fit.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/path.h"
#include "nolvo/seq_buf.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// Whether len more bytes fit; a zero size warns and counts as full.  The
// free space is compared, so no count can wrap the sum past the test.
static bool seq_buf_can_fit(struct seq_buf *s, size_t len) {
  if (WARN_ON(s->size == 0)) return false;
  return s->len <= s->size && len <= s->size - s->len;
}

int seq_buf_vformat(struct seq_buf *s, const char *fmt, va_list args) {
  if (WARN_ON(s->size == 0)) {
    seq_buf_set_overflow(s);
    return -1;
  }
  if (s->len < s->size) {
    int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
    if (s->len + (u32)len < s->size) {
      s->len += (u32)len;
      return 0;
    }
  }
  seq_buf_set_overflow(s);
  return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ret = seq_buf_vformat(s, fmt, ap);
  va_end(ap);
  return ret;
}

int seq_buf_append_text(struct seq_buf *s, const char *str) {
  size_t len = strlen(str);
  if (!seq_buf_can_fit(s, len + 1)) {
    seq_buf_set_overflow(s);
    return -1;
  }
  memcpy(s->buffer + s->len, str, len + 1);
  s->len += (u32)len;
  return 0;
}

int seq_buf_append_char(struct seq_buf *s, unsigned char c) {
  if (!seq_buf_can_fit(s, 1)) {
    seq_buf_set_overflow(s);
    return -1;
  }
  s->buffer[s->len++] = (char)c;
  return 0;
}

int seq_buf_append_bytes(struct seq_buf *s, const void *mem, u32 len) {
  if (!seq_buf_can_fit(s, len)) {
    seq_buf_set_overflow(s);
    return -1;
  }
  memcpy(s->buffer + s->len, mem, len);
  s->len += len;
  return 0;
}

int seq_buf_append_hex(struct seq_buf *s, const void *mem, u32 len) {
  const unsigned char *data = (const unsigned char *)mem;
  char hex[8 * 2 + 1];
  u32 start = 0;
  while (len) {
    u32 group = len < 8 ? len : 8;
    u32 j = 0;
    for (u32 i = group; i-- > 0;) {
      hex[j++] = hex_asc_hi(data[start + i]);
      hex[j++] = hex_asc_lo(data[start + i]);
    }
    hex[j++] = ' ';
    if (seq_buf_append_bytes(s, hex, j)) return -1;
    start += group;
    len -= group;
  }
  return 0;
}

int seq_buf_append_path(struct seq_buf *s, const struct path *path, const char *esc) {
  size_t size = s->len < s->size ? s->size - s->len : 0;
  char *buf = s->buffer + s->len;
  int res = -1;
  if (WARN_ON(s->size == 0)) size = 0;
  if (size) {
    char *p = d_path(path, buf, (int)size);
    if (!IS_ERR(p)) {
      char *end = mangle_path(buf, p, esc);
      if (end) res = (int)(end - buf);
    }
  }
  if (res > 0) {
    BUG_ON((size_t)res > size);
    s->len += (u32)res;
  } else {
    seq_buf_set_overflow(s);
    return -1;
  }
  return res;
}

int seq_buf_copy_to_user(struct seq_buf *s, char __user *ubuf, int cnt) {
  WARN_ON(s->size == 0);
  if (!cnt) return 0;
  if (WARN_ON_ONCE(cnt < 0)) return 0;
  u32 len = seq_buf_used(s);
  if ((loff_t)len <= s->readpos) return -EBUSY;
  len -= (u32)s->readpos;
  if ((u32)cnt > len) cnt = (int)len;
  unsigned long left = _copy_to_user(ubuf, s->buffer + s->readpos, (unsigned long)cnt);
  if (left == (unsigned long)cnt) return -EFAULT;
  cnt -= (int)left;
  s->readpos += cnt;
  return cnt;
}

int seq_buf_append_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                            const void *buf, size_t len, bool ascii) {
  const u8 *ptr = (const u8 *)buf;
  char linebuf[131];
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len; i += (size_t)rowsize) {
    size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
    int ret;
    switch (prefix_type) {
    case 1:
      ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, (const void *)(ptr + i), linebuf);
      break;
    case 2:
      ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)i, linebuf);
      break;
    default:
      ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
      break;
    }
    if (ret) return ret;
  }
  return 0;
}

int seq_buf_emit(struct seq_file *m, struct seq_buf *s) {
  WARN_ON(s->size == 0);
  return seq_write(m, s->buffer, seq_buf_used(s));
}
