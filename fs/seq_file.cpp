// Sequential files: opening and closing, the read loop that prints records
// into a buffer doubled until one record fits, seeking by replay, the
// printing helpers and the list iterators.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/gfp.h"
#include "nolvo/hex.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/ratelimit.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string_helpers.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/vmalloc.h"

// Turns start, next, show and stop callbacks into the text of a readable file. Opening hangs a
// zeroed state object on the file; a read then walks the callbacks, whose show step prints through
// the helpers below into the state's buffer, and copies that text to the reader. The index, the
// buffered text and the file position carry the walk from one read to the next, and reads and
// seeks change them under the state's mutex. A position is a byte offset into generated text, so a
// jump elsewhere prints the records again from the first.
static struct kmem_cache *seq_file_cache;

void __init seq_file_setup(void) {
  // SLAB_PANIC stops the boot when the cache cannot be made, so seq_open never has to ask whether
  // it exists.
  seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 0, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
}

// ---- buffers --------------------------------------------------------------------------------------

static unsigned int seq_buf_order(size_t size) {
  // Finds the smallest power-of-two number of pages that holds size: with 4096-byte pages, 4096
  // gives order 0, 4097 gives order 1 and 10000 gives order 2 (16384 bytes).
  unsigned int order = 0;
  while (((size_t)PAGE_SIZE << order) < size) order++;
  return order;
}

// Whole pages from the page allocator (small buffers) or vmalloc: either
// way the buffer starts a page, as the sysfs show contract needs.
void *seq_buf_alloc(size_t size) {
  // Zero and oversized requests end in null like a failed allocation, so callers need just one
  // test.
  if (WARN_ON_ONCE(!size || size > MAX_RW_COUNT)) return nullptr;
  unsigned int order = seq_buf_order(size);
  // Up to eight pages (order 3) are tried as one contiguous block; larger sizes, and blocks that
  // could not be had, fall to vmalloc, which can use scattered pages.
  if (order <= 3) {
    // A multi-page attempt gives up early because vmalloc can still serve it; a single page gets
    // the normal effort.
    gfp_t gfp = GFP_KERNEL_ACCOUNT | __GFP_NOWARN | (order ? __GFP_NORETRY : 0);
    unsigned long addr = __get_free_pages(gfp, order);
    if (addr) return (void *)addr;
  }
  return __vmalloc(size, GFP_KERNEL_ACCOUNT);
}

// The size must be the one used for the allocation, as the page order is computed from it again.
// The address itself tells which allocator the buffer came from.
void seq_buf_free(void *buf, size_t size) {
  if (!buf) return;
  if (is_vmalloc_addr(buf))
    vfree(buf);
  else
    free_pages((unsigned long)buf, seq_buf_order(size));
}

// A buffer of twice the size for a record that did not fit: false when no
// memory is left or the size would pass the per-call limit.
static bool seq_buf_grow(struct seq_file *m) {
  // The old text is lost here, so the caller has to print the record again. Freeing needs the old
  // size and therefore comes before the doubling.
  seq_buf_free(m->buf, m->size);
  m->buf = nullptr;
  m->count = 0;
  // Comparing with half the limit keeps the shift from passing it. After either failure buf stays
  // null, and seq_buf_first begins with one page again at the next read.
  if (m->size > MAX_RW_COUNT / 2) return false;
  m->size <<= 1;
  m->buf = (char *)seq_buf_alloc(m->size);
  return m->buf != nullptr;
}

// The buffer is allocated at the first read or seek that needs it; one preset by single_open_size
// is kept along with its size.
static bool seq_buf_first(struct seq_file *m) {
  if (m->buf) return true;
  m->size = PAGE_SIZE;
  m->buf = (char *)seq_buf_alloc(m->size);
  return m->buf != nullptr;
}

// ---- opening and closing --------------------------------------------------------------------------

int seq_open(struct file *file, const struct seq_ops *op) {
  // The state object takes this place, so a caller's own data belongs in the seq_file's
  // private_data, set after the open.
  WARN_ON(file->private_data);
  // Zeroes are a valid starting state: no buffer, index 0 and file_pos 0, so a first read at
  // offset 0 needs no replay.
  struct seq_file *p = (struct seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
  if (!p) return -ENOMEM;
  file->private_data = p;
  __mutex_init(&p->lock, "&p->lock", nullptr);
  p->op = op;
  p->file = file;
  // Writes through a sequential file go nowhere a position could name.
  file->f_mode &= ~FM_PWRITE;
  return 0;
}

// Returns a zeroed area of `size` bytes for the iterator's own use, also reachable through the
// seq_file. Null means that one of the two allocations failed, and nothing is left allocated then.
// Pair it with seq_release_private.
void *__seq_open_private(struct file *file, const struct seq_ops *op, int size) {
  void *priv = kzalloc((size_t)size, GFP_KERNEL_ACCOUNT);
  if (!priv) return nullptr;
  if (seq_open(file, op)) {
    kfree(priv);
    return nullptr;
  }
  ((struct seq_file *)file->private_data)->private_data = priv;
  return priv;
}

int seq_open_private(struct file *file, const struct seq_ops *op, int size) {
  return __seq_open_private(file, op, size) ? 0 : -ENOMEM;
}

// Frees the buffer and the state object, but neither the operations table nor m->private_data:
// those are for the matching release forms.
int seq_release(struct inode *inode, struct file *file) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  seq_buf_free(m->buf, m->size);
  kmem_cache_free(seq_file_cache, m);
  return 0;
}

// The private area has to go first, because seq_release frees the object that points to it.
int seq_release_private(struct inode *inode, struct file *file) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  kfree(m->private_data);
  m->private_data = nullptr;
  return seq_release(inode, file);
}

// A walk of exactly one record: position 0 yields a non-null token for show, and every other
// position yields the end.
static void *single_start(struct seq_file *m, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

// The position has to move even though nothing follows; otherwise the next read would start at 0
// and print the record again.
static void *single_next(struct seq_file *m, void *v, loff_t *pos) {
  ++*pos;
  return nullptr;
}

static void single_stop(struct seq_file *m, void *v) {}

// The table is built for this one open around the caller's show, so the file must be closed with
// single_release, which frees it. `data` is only stored and stays the caller's to free.
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data) {
  struct seq_ops *op = (struct seq_ops *)kmalloc(sizeof(*op), GFP_KERNEL_ACCOUNT);
  if (!op) return -ENOMEM;
  op->start = single_start;
  op->next = single_next;
  op->stop = single_stop;
  op->show = show;
  int res = seq_open(file, op);
  if (res) {
    kfree(op);
    return res;
  }
  ((struct seq_file *)file->private_data)->private_data = data;
  return 0;
}

// Presets the buffer so that a show with long output need not go through rounds of overflow and
// doubling. Allocating before the open means that a failure leaves no opened file to undo.
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size) {
  if (size > MAX_RW_COUNT || !size) return -ENOMEM;
  char *buf = (char *)seq_buf_alloc(size);
  if (!buf) return -ENOMEM;
  int ret = single_open(file, show, data);
  if (ret) {
    seq_buf_free(buf, size);
    return ret;
  }
  // From here on the buffer belongs to the seq_file, and seq_release frees it by the size stored
  // here.
  struct seq_file *m = (struct seq_file *)file->private_data;
  m->buf = buf;
  m->size = (u32)size;
  return 0;
}

// The table pointer is read out before seq_release frees the object that holds it.
int single_release(struct inode *inode, struct file *file) {
  const struct seq_ops *op = ((struct seq_file *)file->private_data)->op;
  int res = seq_release(inode, file);
  kfree(op);
  return res;
}

// ---- reading and seeking --------------------------------------------------------------------------

// Positions the iterator at `offset` by printing records from the start:
// 0, -EAGAIN when the buffer had to grow (replay again), or an error.
static int seq_replay_to(struct seq_file *m, loff_t offset) {
  // `pos` counts the text bytes of the records already printed and thrown away.
  loff_t pos = 0;
  int error = 0;
  m->index = 0;
  m->count = m->read_from = 0;
  if (!offset) return 0;
  if (!seq_buf_first(m)) return -ENOMEM;
  void *p = m->op->start(m, &m->index);
  // An offset beyond the text simply runs out of records: the result is still 0, with nothing
  // buffered.
  while (p) {
    error = (int)PTR_ERR(p);
    if (IS_ERR(p)) break;
    error = m->op->show(m, p);
    if (error < 0) break;
    // A positive result from show means skip. The record then counts as zero bytes, just as in
    // seq_read_iter, so both paths agree on offsets.
    if (unlikely(error)) {
      error = 0;
      m->count = 0;
    }
    // Growing loses the text and the walk has been stopped, so the caller's loop starts the whole
    // replay again with the larger buffer.
    if (seq_has_overflowed(m)) {
      m->op->stop(m, p);
      return seq_buf_grow(m) ? -EAGAIN : -ENOMEM;
    }
    p = m->op->next(m, p, &m->index);
    // The offset lies inside this record. With 30-byte records and offset 70, pos is 60 and 90 >
    // 70, so read_from becomes 10 and count 20: the tail that the next read delivers first. The
    // index already names the following record.
    if (pos + m->count > offset) {
      m->read_from = (u32)(offset - pos);
      m->count -= m->read_from;
      break;
    }
    pos += m->count;
    m->count = 0;
    if (pos == offset) break;
  }
  m->op->stop(m, p);
  return error;
}

static DEFINE_RATELIMIT_RECORD(seq_buggy_next_rs, 5 * HZ, 10);

// Between reads, index names the next record to print, and count bytes at read_from are printed
// but not yet delivered. An error is returned only when no byte was copied.
ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct seq_file *m = (struct seq_file *)iocb->ki_file->private_data;
  size_t copied = 0;
  ssize_t ret;
  int err = 0;
  void *p;
  size_t n;

  if (!iov_iter_count(iter)) return 0;
  mutex_lock(&m->lock);

  // A read from the start begins the iteration again.
  if (iocb->ki_pos == 0) {
    m->index = 0;
    m->count = 0;
  }
  // The reader is not where the last read ended, for example after a positioned read, so the
  // buffered text is useless.
  if (unlikely(iocb->ki_pos != m->file_pos)) {
    while ((err = seq_replay_to(m, iocb->ki_pos)) == -EAGAIN) {
    }
    if (err) {
      // A failed replay leaves a half-built state; going back to the start makes the next read at
      // another offset replay from scratch.
      m->read_from = 0;
      m->index = 0;
      m->count = 0;
      m->file_pos = 0;
      goto done;
    }
    m->file_pos = iocb->ki_pos;
  }
  if (!seq_buf_first(m)) goto enomem;

  // Text left over from the previous read goes first.
  if (m->count) {
    n = copy_to_iter(m->buf + m->read_from, m->count, iter);
    m->count -= (u32)n;
    m->read_from += (u32)n;
    copied += n;
    // The reader's room is used up or the copy faulted; the rest waits for the next read.
    if (m->count) goto done;
  }

  // Get one record in whole, growing the buffer until it fits.
  m->read_from = 0;
  p = m->op->start(m, &m->index);
  for (;;) {
    // PTR_ERR of null is 0, so the end of the records leaves err at 0 and the read returns 0.
    err = (int)PTR_ERR(p);
    if (!p || IS_ERR(p)) break;
    err = m->op->show(m, p);
    if (err < 0) break;
    if (unlikely(err)) m->count = 0;
    // Empty and skipped records are passed over within the same read, since a result of 0 bytes
    // would look like the end of the file.
    if (unlikely(!m->count)) {
      p = m->op->next(m, p, &m->index);
      continue;
    }
    if (!seq_has_overflowed(m)) goto fill;
    // The iterator lets go of what start took before the allocation, which may sleep. next has not
    // run yet, so start finds the same record again.
    m->op->stop(m, p);
    if (!seq_buf_grow(m)) goto enomem;
    p = m->op->start(m, &m->index);
  }
  m->op->stop(m, p);
  // Drops partial text of a failed show, which must not reach the reader later.
  m->count = 0;
  goto done;

fill:
  // Then as many whole records as the reader has room for.
  for (;;) {
    // Marks the end of the last whole record; one that is skipped, fails or overflows is cut back
    // to here.
    u32 offs = m->count;
    loff_t pos = m->index;
    p = m->op->next(m, p, &m->index);
    if (pos == m->index) {
      if (___ratelimit(&seq_buggy_next_rs, "seq_read_iter"))
        pr_info("seq_file: buggy .next function %ps did not update position index\n", (void *)m->op->next);
      // An index that stays put would make the next read print the same record again.
      m->index++;
    }
    if (!p || IS_ERR(p)) break;
    // The reader's room is spoken for. Record p is not printed now, and the index already names it
    // for the next read.
    if (m->count >= iov_iter_count(iter)) break;
    err = m->op->show(m, p);
    if (err > 0) {
      m->count = offs;
    } else if (err || seq_has_overflowed(m)) {
      // This read delivers the records before it. The next one starts at this record, growing the
      // buffer or returning its error.
      m->count = offs;
      break;
    }
  }
  m->op->stop(m, p);
  n = copy_to_iter(m->buf, m->count, iter);
  copied += n;
  // What did not fit is kept: a 100-byte record read into 40 bytes leaves count 60 and read_from
  // 40.
  m->count -= (u32)n;
  m->read_from = (u32)n;

done:
  if (unlikely(!copied)) {
    // Text is waiting but none was delivered, so the copy must have faulted.
    ret = m->count ? -EFAULT : err;
  } else {
    iocb->ki_pos += (loff_t)copied;
    m->file_pos += (loff_t)copied;
    ret = (ssize_t)copied;
  }
  mutex_unlock(&m->lock);
  return ret;

enomem:
  err = -ENOMEM;
  goto done;
}

ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos) {
  struct iovec iov = {buf, size};
  struct kiocb kiocb;
  struct iov_iter iter;
  init_sync_kiocb(&kiocb, file);
  iov_iter_init(&iter, READ, &iov, 1, size);
  kiocb.ki_pos = *ppos;
  ssize_t ret = seq_read_iter(&kiocb, &iter);
  *ppos = kiocb.ki_pos;
  return ret;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  // Remains the answer for a negative offset and for SEEK_END, as generated text has no known
  // length.
  loff_t retval = -EINVAL;
  mutex_lock(&m->lock);
  switch (whence) {
  case SEEK_CUR:
    offset += file->f_pos;
    [[fallthrough]];
  case SEEK_SET:
    if (offset < 0) break;
    retval = offset;
    // At an unchanged offset the buffered text still fits, and no record is printed again.
    if (offset != m->file_pos) {
      while ((retval = seq_replay_to(m, offset)) == -EAGAIN) {
      }
      if (retval) {
        file->f_pos = 0;
        m->file_pos = 0;
        m->index = 0;
        m->count = 0;
        m->pad_to = 0;
      } else {
        m->file_pos = offset;
        retval = file->f_pos = offset;
      }
    } else {
      file->f_pos = offset;
    }
  }
  mutex_unlock(&m->lock);
  return retval;
}

// ---- printing -------------------------------------------------------------------------------------

size_t seq_get_buf(struct seq_file *m, char **bufp) {
  // Lends the free tail of the buffer for direct writing; seq_commit must follow with the length
  // used. A full buffer returns 0 and leaves *bufp alone, which is why the callers here preset it
  // to null.
  BUG_ON(m->count > m->size);
  if (m->count < m->size) *bufp = m->buf + m->count;
  return m->size - m->count;
}

void seq_commit(struct seq_file *m, int num) {
  if (num < 0) {
    seq_set_overflow(m);
  } else {
    BUG_ON(m->count + (u32)num > m->size);
    m->count += (u32)num;
  }
}

void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) {
  if (m->count < m->size) {
    // vsnprintf returns the length it wanted even when it cut the text. With 10 bytes left, 9
    // characters fit beside their terminator, while 10 count as overflow.
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (m->count + (u32)len < m->size) {
      m->count += (u32)len;
      return;
    }
  }
  seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  seq_vprintf(m, fmt, args);
  va_end(args);
}

int seq_write(struct seq_file *m, const void *data, size_t len) {
  // One byte more than len must be free, so success leaves count below size. Data that does not
  // fit is not copied in part.
  if (m->count < m->size && len < m->size - m->count) {
    memcpy(m->buf + m->count, data, len);
    m->count += (u32)len;
    return 0;
  }
  seq_set_overflow(m);
  return -1;
}

void seq_puts(struct seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }

void seq_putc(struct seq_file *m, char c) {
  if (m->count >= m->size) return;
  m->buf[m->count++] = c;
}

// pad_to is an offset in the buffer and not a width. Text already beyond it gets no spaces, and a
// `c` of 0 adds nothing.
void seq_pad(struct seq_file *m, char c) {
  if (m->pad_to > m->count) {
    if (m->pad_to > m->size) {
      seq_set_overflow(m);
      return;
    }
    memset(m->buf + m->count, ' ', m->pad_to - m->count);
    m->count = m->pad_to;
  }
  if (c) seq_putc(m, c);
}

static void seq_put_delimiter(struct seq_file *m, const char *delimiter) {
  if (!delimiter || !delimiter[0]) return;
  if (!delimiter[1])
    seq_putc(m, delimiter[0]);
  else
    seq_puts(m, delimiter);
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
                               unsigned int width) {
  if (m->count + 2 >= m->size) goto overflow;
  seq_put_delimiter(m, delimiter);
  if (!width) width = 1;
  // Tests the least width only; a longer number that finds no room makes the conversion return 0,
  // which also ends as overflow.
  if (m->count + width >= m->size) goto overflow;
  {
    int len = u64_to_decimal_padded(m->buf + m->count, m->size - m->count, num, width);
    if (!len) goto overflow;
    m->count += (u32)len;
  }
  return;
overflow:
  seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num) {
  seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num) {
  unsigned long long v = (unsigned long long)num;
  if (m->count + 3 >= m->size) goto overflow;
  seq_put_delimiter(m, delimiter);
  if (m->count + 2 >= m->size) goto overflow;
  if (num < 0) {
    m->buf[m->count++] = '-';
    // Unsigned negation is defined for the smallest value too: -5 becomes 5, and the minimum
    // becomes 2^63.
    v = 0 - v;
  }
  if (v < 10) {
    m->buf[m->count++] = (char)('0' + v);
    return;
  }
  {
    int len = u64_to_decimal_padded(m->buf + m->count, m->size - m->count, v, 0);
    if (!len) goto overflow;
    m->count += (u32)len;
  }
  return;
overflow:
  seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width) {
  seq_put_delimiter(m, delimiter);
  // Four bits make a digit, rounded up: the top bit of 0x1ff is bit 9, and (9 + 3) / 4 gives 3
  // digits. Zero has no top bit yet prints one digit.
  unsigned int len = v ? (unsigned int)(fls64(v) + 3) / 4 : 1;
  if (len < width) len = width;
  if (m->count + len > m->size) {
    seq_set_overflow(m);
    return;
  }
  // Filling from the last digit backwards turns the places beyond the value into leading zeros.
  for (int i = (int)len - 1; i >= 0; i--) {
    m->buf[m->count + (u32)i] = hex_asc[0xf & v];
    v >>= 4;
  }
  m->count += len;
}

void seq_escape(struct seq_file *m, const char *s, const char *esc) {
  char *buf = nullptr;
  size_t size = seq_get_buf(m, &buf);
  int ret = string_escape_str(s, buf, size, ESCAPE_OCTAL, esc);
  // The escape helper reports the length it needed, so a result not below size means that the text
  // was cut and must count as overflow.
  seq_commit(m, (size_t)ret < size ? ret : -1);
}

void seq_escape_mem_ascii(struct seq_file *m, const char *src, size_t isz) {
  char *buf = nullptr;
  size_t size = seq_get_buf(m, &buf);
  int ret = string_escape_mem_ascii(src, isz, buf, size);
  seq_commit(m, (size_t)ret < size ? ret : -1);
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii) {
  const u8 *ptr = (const u8 *)buf;
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  size_t remaining = len;
  for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
    // The last row may be short: 20 bytes at rowsize 16 give rows of 16 and 4.
    size_t linelen = min(remaining, (size_t)rowsize);
    remaining -= linelen;
    switch (prefix_type) {
    case DUMP_PREFIX_ADDRESS:
      seq_printf(m, "%s%p: ", prefix_str, ptr + i);
      break;
    case DUMP_PREFIX_OFFSET:
      seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
      break;
    default:
      seq_printf(m, "%s", prefix_str);
      break;
    }
    char *out = nullptr;
    size_t size = seq_get_buf(m, &out);
    int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, out, size, ascii);
    seq_commit(m, (size_t)ret < size ? ret : -1);
    seq_putc(m, '\n');
  }
}

// Source and destination share one buffer, with p at or after s, so a write must never pass the
// text still to be read. An escaped character grows to four bytes, a newline becoming \012; null
// is returned when that would overrun. The result points past the last byte written, and no
// terminator is added.
char *mangle_path(char *s, const char *p, const char *esc) {
  while (s <= p) {
    char c = *p++;
    if (!c) return s;
    if (!strchr(esc, c)) {
      *s++ = c;
    } else if (s + 4 > p) {
      break;
    } else {
      *s++ = '\\';
      *s++ = (char)('0' + ((c & 0300) >> 6));
      *s++ = (char)('0' + ((c & 070) >> 3));
      *s++ = (char)('0' + (c & 07));
    }
  }
  return nullptr;
}

// A path text that `fill` builds at the end of the free space, escaped
// into its start: the length written, or -1 (overflow) when nothing fit.
template <typename Fill> static int seq_put_path(struct seq_file *m, const char *esc, Fill fill) {
  char *buf = nullptr;
  size_t size = seq_get_buf(m, &buf);
  int res = -1;
  if (size) {
    char *p = fill(buf, (int)size);
    if (!IS_ERR(p)) {
      char *end = mangle_path(buf, p, esc);
      if (end) res = (int)(end - buf);
    }
  }
  seq_commit(m, res);
  return res;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc) {
  return seq_put_path(m, esc, [&](char *buf, int size) { return d_path(path, buf, size); });
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc) {
  return seq_path(m, &file->f_path, esc);
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc) {
  return seq_put_path(m, esc, [&](char *buf, int size) { return dentry_path_raw(dentry, buf, size); });
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc) {
  char *buf = nullptr;
  size_t size = seq_get_buf(m, &buf);
  int res = -ENAMETOOLONG;
  if (size) {
    char *p = d_path_under_root(path, root, buf, (int)size);
    // The path does not lie under root. Nothing has been committed, and a show callback can pass
    // SEQ_SKIP on to drop the record.
    if (!p) return SEQ_SKIP;
    res = (int)PTR_ERR(p);
    if (!IS_ERR(p)) {
      char *end = mangle_path(buf, p, esc);
      res = end ? (int)(end - buf) : -ENAMETOOLONG;
    }
  }
  seq_commit(m, res);
  // A path that is too long counts as success, because the overflow just marked already leads to a
  // second try in a larger buffer.
  return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

// ---- list walking ---------------------------------------------------------------------------------

struct list_head *seq_list_start(struct list_head *head, loff_t pos) {
  struct list_head *lh;
  // Counts down to the entry: pos 2 passes two entries and returns the third. Each restart walks
  // from the head, and the caller must keep the list from changing until stop.
  list_for_each(lh, head) if (pos-- == 0) return lh;
  return nullptr;
}

// Position 0 is the head itself, which lets show print a title line; the entries follow from
// position 1.
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos) {
  if (!pos) return head;
  return seq_list_start(head, pos - 1);
}

// Given the head as v, it returns the first entry, so it serves both start forms. The position
// advances at the end as well, as the read loop expects.
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos) {
  struct list_head *lh = ((struct list_head *)v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

// The lock-free forms read the links with single loads; the plain ones
// are the same walk.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos) {
  // The caller must stay in an RCU read section for as long as it uses the returned node.
  for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
    if (pos-- == 0) return node;
  return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos) {
  if (!pos) return (struct hlist_node *)SEQ_START_TOKEN;
  return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos) {
  struct hlist_node *node = (struct hlist_node *)v;
  ++*ppos;
  // The token is not a node, so it has to be recognised before the node's next link is read.
  if (v == SEQ_START_TOKEN) return rcu_dereference(head->first);
  return rcu_dereference(node->next);
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos) { return seq_hlist_start_rcu(head, pos); }

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos) {
  return seq_hlist_start_head_rcu(head, pos);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos) {
  return seq_hlist_next_rcu(v, head, ppos);
}

// Walks a single list as CPU 0; a *cpu of 1 tells that the walk went past its end.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos) {
  *cpu = 0;
  for (struct hlist_node *node = head->first; node; node = node->next)
    if (pos-- == 0) return node;
  *cpu = 1;
  return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos) {
  struct hlist_node *node = (struct hlist_node *)v;
  ++*pos;
  if (node->next) return node->next;
  *cpu = 1;
  return nullptr;
}
