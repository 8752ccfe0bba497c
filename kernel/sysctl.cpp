// Sysctl value handlers: strings and int vectors with ranges, on the
// kernel buffers the sysctl tree hands them.  Values are read back
// separated by tabs and ended by a newline; written values are separated
// by white space.
#include "nolvo/kernel.h"
#include "nolvo/ctype.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/jiffies.h"
#include "nolvo/limits.h"
#include "nolvo/mutex.h"
#include "nolvo/once.h"
#include "nolvo/slab.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

// Turns the text of a sysctl read or write into stored values and back. The public handlers are
// thin: most pick a conversion function and a range and hand them to do_proc_vec, which walks the
// array and leaves sign, unit and limits to the conversion. Strings, single unsigned ints and
// bitmaps have loops of their own but share the same small text readers and writers, which advance
// a cursor and shrink a count of bytes left. On success a handler sets *lenp to the bytes used and
// moves *ppos by that amount. sysctl_writes_strict decides what a write at a non-zero position
// does.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;
// Tables point at elements by index (3 for the value 2, 4 for 65535), so new values belong at the
// end; reordering would silently change limits elsewhere.
const int sysctl_vals[] = {0, 1, INT_MAX, 2, 65535};

// Writes start at 0 whatever the position; warns once in the warning mode.
// True when the position is not 0 and strict mode ignores the write.
static bool sysctl_nonzero_pos_ignored(s64 *ppos, const struct sysctl_table *entry) {
  if (!*ppos) return false;
  switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
      return true;
    case SYSCTL_WRITES_WARN:
      pr_warn_once("%s wrote to %s when file position was not 0!\n"
                   "This will not be supported in the future. To silence this\n"
                   "warning, set kernel.sysctl_writes_strict = -1\n",
                   current_task->comm, entry->name);
      return false;
    default:
      return false;
  }
}

// ---- text ------------------------------------------------------------------

static const char wspace_sep[] = {' ', '\t', '\n'};
// The longest output, a minus sign and 20 digits, fits with its terminator.
#define TEXT_NUMBER_MAX 22  // scratch bytes: at most 21 characters are looked at
#define SYSCTL_WRITE_MAX 4095  // bytes of a write looked at

// Returns the count skipped so that callers can take it off their own remaining size.
static size_t skip_spaces_counted(char **buf, size_t size) {
  size_t n = 0;
  while (n < size && isspace((*buf)[n])) n++;
  *buf += n;
  return n;
}

// An unsigned long in automatic base ("0x" hexadecimal, leading "0"
// octal, else decimal) from a terminated string: false on overflow.
static bool parse_ulong_auto(const char *s, const char **end, unsigned long *val) {
  unsigned int base = 10;
  if (s[0] == '0') {
    // A hex digit must follow the x. For "0xg" the octal branch reads just the 0 and stops at the
    // x, which the caller then refuses as a bad terminator.
    if ((s[1] == 'x' || s[1] == 'X') && isxdigit(s[2])) {
      base = 16;
      s += 2;
    } else {
      base = 8;
    }
  }
  u64 v = 0;
  for (;; s++) {
    unsigned int d;
    if (isdigit(*s))
      d = (unsigned int)(*s - '0');
    else if (isxdigit(*s))
      d = (unsigned int)(tolower(*s) - 'a' + 10);
    else
      break;
    // A digit too large for the base ends the number instead of failing here: "08" yields 0 with
    // *end at the 8.
    if (d >= base) break;
    v = v * base + d;
    if (v > ULONG_MAX) return false;
  }
  *end = s;
  *val = (unsigned long)v;
  return true;
}

// Reads one number at *buf (size bytes left): its sign and magnitude, and
// advances past it.  The number must be followed by one of `terms` or the
// end of the text.
static int text_read_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *terms,
                          size_t nterms) {
  if (!*size) return -EINVAL;
  char tmp[TEXT_NUMBER_MAX];
  size_t len = min(*size, (size_t)TEXT_NUMBER_MAX - 1);
  // The input need not be terminated, so a bounded piece is copied and given its own zero byte for
  // the parser.
  memcpy(tmp, *buf, len);
  tmp[len] = 0;
  const char *p = tmp;
  *neg = false;
  if (*p == '-' && *size > 1) {
    *neg = true;
    p++;
  }
  // Insisting on a digit refuses a plus sign, a second minus, a lone minus and leading blanks;
  // callers that allow blanks skip them first.
  if (!isdigit(*p)) return -EINVAL;
  if (!parse_ulong_auto(p, &p, val)) return -EINVAL;
  // The length covers the sign and any base prefix, as it is how far the cursor must move: 3 for
  // "-12", 4 for "0x1f".
  len = (size_t)(p - tmp);
  // A number that fills the scratch buffer may have been cut.
  if (len == TEXT_NUMBER_MAX - 1) return -EINVAL;
  // With text left over, *p is the first character after the number. "12 5" passes because a space
  // is among the terminators, while "12a" fails. An nterms of 0 would accept any follower.
  if (len < *size && nterms && !memchr(terms, *p, nterms)) return -EINVAL;
  *buf += len;
  *size -= len;
  return 0;
}

// Output is cut to the room left: 12345 with 3 bytes remaining comes out as "123" and leaves the
// size at 0.
static void text_write_long(char **buf, size_t *size, unsigned long val, bool neg) {
  char tmp[TEXT_NUMBER_MAX];
  int len = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
  size_t n = min((size_t)len, *size);
  memcpy(*buf, tmp, n);
  *buf += n;
  *size -= n;
}

// A full buffer drops the character, so callers can write separators without checking for room.
static void text_write_char(char **buf, size_t *size, char c) {
  if (!*size) return;
  **buf = c;
  (*buf)++;
  (*size)--;
}

// ---- strings ------------------------------------------------------------------

int proc_dostring(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  char *data = (char *)entry->data;
  size_t maxlen = (size_t)entry->maxlen;
  if (!data || !entry->maxlen || !*lenp) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    // Called just for its warning: the result is dropped because strings handle strict mode
    // themselves below, by continuing at the position rather than ignoring the write.
    sysctl_nonzero_pos_ignored(ppos, entry);
    size_t len = 0;
    // With "hello" stored, a strict write of "abc" at position 5 gives "helloabc", while one at
    // position 7 stores nothing and still returns 0. In the other modes len stays 0 and the string
    // is replaced from its start.
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
      len = min(strlen(data), maxlen - 1);
      // Continue the string where the last write stopped, never past its end.
      if (*ppos < 0 || (u64)*ppos > len) return 0;
      len = (size_t)*ppos;
    }
    *ppos += (s64)*lenp;
    const char *p = (const char *)buffer;
    // Storing ends at a newline, a zero byte or a full string, but the position has already moved
    // by the whole request, so the remainder counts as consumed.
    while ((size_t)(p - (const char *)buffer) < *lenp && len < maxlen - 1) {
      char c = *p++;
      if (c == 0 || c == '\n') break;
      data[len++] = c;
    }
    data[len] = 0;
    return 0;
  }
  size_t len = min(strlen(data), maxlen);
  // Position len itself is still valid, since the newline may be outstanding; anything beyond it
  // is end of file.
  if (*ppos < 0 || (u64)*ppos > len) {
    *lenp = 0;
    return 0;
  }
  data += *ppos;
  len -= (size_t)*ppos;
  len = min(len, *lenp);
  char *out = (char *)buffer;
  if (len) memcpy(out, data, len);
  // The newline needs a spare byte. Reading "abc" with a 3-byte buffer returns "abc", the next
  // read at position 3 returns just the newline, and the one at position 4 returns nothing.
  if (len < *lenp) out[len++] = '\n';
  *lenp = len;
  *ppos += (s64)len;
  return 0;
}

// ---- int vectors ------------------------------------------------------------------

// Converts between a parsed sign and magnitude and an element: 0 or -EINVAL.
template <typename T>
using vec_conv_fn = int (*)(bool *neg, unsigned long *lval, T *valp, int write, const void *param);
typedef vec_conv_fn<int> intvec_conv_fn;

// On a write *neg and *lval are the input and *valp the result; on a read the roles swap.
static int intvec_conv(bool *neg, unsigned long *lval, int *valp, int write, const void *) {
  if (write) {
    if (*neg) {
      // The negative side reaches one further: -2147483648 is accepted, while 2147483648 without a
      // sign is refused.
      if (*lval > (unsigned long)INT_MAX + 1) return -EINVAL;
      // Negating as long long keeps the magnitude 2147483648 from overflowing an int before the
      // cast.
      WRITE_ONCE(*valp, (int)-(long long)*lval);
    } else {
      if (*lval > (unsigned long)INT_MAX) return -EINVAL;
      WRITE_ONCE(*valp, (int)*lval);
    }
    return 0;
  }
  // One snapshot supplies both sign and magnitude, so a concurrent change cannot mix two values.
  // The negation below is done unsigned, which gives INT_MIN its correct magnitude.
  int val = READ_ONCE(*valp);
  *neg = val < 0;
  *lval = val < 0 ? -(unsigned long)val : (unsigned long)val;
  return 0;
}

// Either bound may be null, which leaves that side open.
struct intvec_minmax {
  const int *min, *max;
};

static int intvec_minmax_conv(bool *neg, unsigned long *lval, int *valp, int write, const void *param) {
  const struct intvec_minmax *range = (const struct intvec_minmax *)param;
  if (!write) return intvec_conv(neg, lval, valp, 0, nullptr);
  int tmp;
  // Converting into a local first means that a value outside the range never reaches the live
  // variable, not even briefly.
  if (intvec_conv(neg, lval, &tmp, 1, nullptr)) return -EINVAL;
  if ((range->min && tmp < *range->min) || (range->max && tmp > *range->max)) return -EINVAL;
  WRITE_ONCE(*valp, tmp);
  return 0;
}

// Elements are handled one at a time, so a write that fails on its third number has already
// changed the first two, and a write with fewer numbers than elements leaves the rest as they
// were.
template <typename T>
static int do_proc_vec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos,
                       vec_conv_fn<T> conv, const void *param) {
  T *data = (T *)entry->data;
  // A read at a non-zero position returns zero bytes. The whole vector is therefore delivered by
  // the first read, and the next one signals end of file.
  if (!data || !entry->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  // maxlen is in bytes: 16 bytes of int make 4 elements.
  size_t vleft = (size_t)entry->maxlen / sizeof(T);
  size_t left = *lenp;
  char *p = (char *)buffer;
  int err = 0;
  // Stays true until one element has gone through; it places the tabs on reads and detects writes
  // that set nothing.
  bool first = true;
  if (write) {
    // An ignored write jumps past the length adjustment, so it reports the full request as
    // accepted and moves the position by that much.
    if (sysctl_nonzero_pos_ignored(ppos, entry)) goto out;
    left = min(left, (size_t)SYSCTL_WRITE_MAX);
  }
  for (; left && vleft--; data++, first = false) {
    unsigned long lval;
    bool neg;
    if (write) {
      left -= skip_spaces_counted(&p, left);
      // Only white space was left, so the input is finished; this is not an error once a number
      // has been stored.
      if (!left) break;
      err = text_read_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep));
      if (err) break;
      if (conv(&neg, &lval, data, 1, param)) {
        err = -EINVAL;
        break;
      }
    } else {
      conv(&neg, &lval, data, 0, param);
      // The separator goes before each element but the first, which avoids a trailing tab.
      if (!first) text_write_char(&p, &left, '\t');
      text_write_long(&p, &left, lval, neg);
    }
  }
  if (!write && !first && left && !err) text_write_char(&p, &left, '\n');
  // Trailing blanks are consumed too, so that "5\n" counts as 2 bytes and the writer is not left
  // with a stray newline to send again.
  if (write && !err && left) left -= skip_spaces_counted(&p, left);
  // A write that set nothing fails.
  if (write && first) return err ? err : -EINVAL;
  *lenp -= left;
out:
  *ppos += (s64)*lenp;
  return err;
}

int proc_dointvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct intvec_minmax range = {(const int *)entry->extra1, (const int *)entry->extra2};
  return do_proc_vec<int>(entry, write, buffer, lenp, ppos, intvec_minmax_conv, &range);
}

// ---- unsigned long vectors -----------------------------------------------------------

struct ulongvec_minmax {
  const unsigned long *min, *max;
};

static int ulongvec_minmax_conv(bool *neg, unsigned long *lval, unsigned long *valp, int write, const void *param) {
  if (!write) {
    *neg = false;
    *lval = READ_ONCE(*valp);
    return 0;
  }
  const struct ulongvec_minmax *range = (const struct ulongvec_minmax *)param;
  // Returning 0 makes the loop go on to the next element: writing "-1 7" leaves the first element
  // alone and stores 7 in the second.
  if (*neg) return 0;  // negative numbers are skipped
  if ((range->min && *lval < *range->min) || (range->max && *lval > *range->max)) return -EINVAL;
  WRITE_ONCE(*valp, *lval);
  return 0;
}

int proc_doulongvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct ulongvec_minmax range = {(const unsigned long *)entry->extra1, (const unsigned long *)entry->extra2};
  return do_proc_vec<unsigned long>(entry, write, buffer, lenp, ppos, ulongvec_minmax_conv, &range);
}

// Millisecond values stored as jiffies: written values are scaled by 100/1000, read ones by 1000/100.
struct ulongvec_ms_minmax {
  const unsigned long *min, *max;
};

static int ulongvec_ms_conv(bool *neg, unsigned long *lval, unsigned long *valp, int write, const void *param) {
  if (!write) {
    *neg = false;
    *lval = (unsigned long)((u64)READ_ONCE(*valp) * 1000 / HZ);
    return 0;
  }
  if (*neg) return 0;
  const struct ulongvec_ms_minmax *range = (const struct ulongvec_ms_minmax *)param;
  // Division rounds down: with HZ at 100, a written 255 becomes 25 jiffies and reads back as 250.
  unsigned long val = (unsigned long)((u64)*lval * HZ / 1000);
  if ((range->min && val < *range->min) || (range->max && val > *range->max)) return -EINVAL;
  WRITE_ONCE(*valp, val);
  return 0;
}

int proc_doulongvec_ms_jiffies_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                      s64 *ppos) {
  struct ulongvec_ms_minmax range = {(const unsigned long *)entry->extra1, (const unsigned long *)entry->extra2};
  return do_proc_vec<unsigned long>(entry, write, buffer, lenp, ppos, ulongvec_ms_conv, &range);
}

// ---- plain ints and the time units ------------------------------------------------------------

int proc_dointvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return do_proc_vec<int>(entry, write, buffer, lenp, ppos, intvec_conv, nullptr);
}

// Seconds as jiffies.
static int intvec_jiffies_conv(bool *neg, unsigned long *lval, int *valp, int write, const void *) {
  if (write) {
    // Checked before multiplying so that the product fits an int. With HZ at 100 the largest
    // accepted value is 21474836 seconds.
    if (*lval > (unsigned long)(INT_MAX / HZ)) return -EINVAL;
    int v = (int)(*lval * HZ);
    WRITE_ONCE(*valp, *neg ? -v : v);
    return 0;
  }
  int val = READ_ONCE(*valp);
  *neg = val < 0;
  // Whole seconds only: with HZ at 100, 150 jiffies read as 1.
  unsigned long lv = val < 0 ? -(unsigned long)val : (unsigned long)val;
  *lval = lv / HZ;
  return 0;
}

// Clock ticks as jiffies.
static int intvec_userhz_conv(bool *neg, unsigned long *lval, int *valp, int write, const void *) {
  if (write) {
    unsigned long j = clock_t_to_jiffies(*lval);
    // The limit applies to the jiffies, not to the ticks written, since the jiffies are what the
    // int has to hold.
    if (j > (unsigned long)INT_MAX) return -EINVAL;
    WRITE_ONCE(*valp, *neg ? -(int)j : (int)j);
    return 0;
  }
  int val = READ_ONCE(*valp);
  *neg = val < 0;
  *lval = (unsigned long)jiffies_to_clock_t(val < 0 ? -(long)val : (long)val);
  return 0;
}

// Milliseconds as jiffies.
static int intvec_ms_jiffies_conv(bool *neg, unsigned long *lval, int *valp, int write, const void *) {
  if (write) {
    // The conversion takes an unsigned int. Without this check 4294967296 would be cut to 0 and
    // stored as a valid value.
    if (*lval > 0xffffffffUL) return -EINVAL;
    unsigned long j = __msecs_to_jiffies((unsigned int)*lval);
    if (j > (unsigned long)INT_MAX) return -EINVAL;
    WRITE_ONCE(*valp, *neg ? -(int)j : (int)j);
    return 0;
  }
  int val = READ_ONCE(*valp);
  *neg = val < 0;
  *lval = jiffies_to_msecs(val < 0 ? -(unsigned long)val : (unsigned long)val);
  return 0;
}

int proc_dointvec_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return do_proc_vec<int>(entry, write, buffer, lenp, ppos, intvec_jiffies_conv, nullptr);
}
int proc_dointvec_userhz_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                 s64 *ppos) {
  return do_proc_vec<int>(entry, write, buffer, lenp, ppos, intvec_userhz_conv, nullptr);
}
int proc_dointvec_ms_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return do_proc_vec<int>(entry, write, buffer, lenp, ppos, intvec_ms_jiffies_conv, nullptr);
}

int proc_dointvec_minmax_admin(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // Reads need no capability; a refused write returns before the buffer or the position is
  // touched.
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_plain(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
}

// ---- one unsigned int ---------------------------------------------------------------------------

struct uint_minmax {
  const unsigned int *min, *max;
};

// A null range skips the limits. Failed writes return directly, leaving the stored value, *lenp
// and *ppos as they were.
static int do_proc_uint(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos,
                        const struct uint_minmax *range) {
  unsigned int *data = (unsigned int *)entry->data;
  if (!data || !entry->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  // Only sizes holding exactly one unsigned int pass: 8 bytes would mean a vector, which this
  // function does not walk.
  if (entry->maxlen < 4 || entry->maxlen > 7) {
    *lenp = 0;
    return -EINVAL;
  }
  size_t left = *lenp;
  char *p = (char *)buffer;
  if (write) {
    if (sysctl_nonzero_pos_ignored(ppos, entry)) goto out;
    left = min(left, (size_t)SYSCTL_WRITE_MAX);
    left -= skip_spaces_counted(&p, left);
    unsigned long lval;
    bool neg;
    int err = text_read_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep));
    if (err) return err;
    // Even "-0" is refused, because the sign is tested apart from the magnitude.
    if (neg || lval > UINT_MAX) return -EINVAL;
    unsigned int v = (unsigned int)lval;
    if (range && ((range->min && v < *range->min) || (range->max && v > *range->max))) return -EINVAL;
    WRITE_ONCE(*data, v);
    if (left) left -= skip_spaces_counted(&p, left);
  } else {
    text_write_long(&p, &left, READ_ONCE(*data), false);
    text_write_char(&p, &left, '\n');
  }
  *lenp -= left;
out:
  *ppos += (s64)*lenp;
  return 0;
}

int proc_douintvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  return do_proc_uint(entry, write, buffer, lenp, ppos, nullptr);
}

int proc_douintvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct uint_minmax range = {(const unsigned int *)entry->extra1, (const unsigned int *)entry->extra2};
  return do_proc_uint(entry, write, buffer, lenp, ppos, &range);
}

// ---- large bitmaps ------------------------------------------------------------------------------

int proc_do_large_bitmap(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // data holds the address of a pointer to the bitmap, and maxlen is its length in bits, not
  // bytes.
  unsigned long *bitmap = *(unsigned long **)entry->data;
  unsigned long bitmap_len = (unsigned long)entry->maxlen;
  size_t left = *lenp;
  char *p = (char *)buffer;
  int err = 0;
  if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    left = min(left, (size_t)SYSCTL_WRITE_MAX);
    // The list is collected in a zeroed scratch bitmap, so a mistake late in the text leaves the
    // live one unchanged.
    unsigned long *tmp = bitmap_zalloc((unsigned int)bitmap_len, GFP_KERNEL);
    if (!tmp) return -ENOMEM;
    // A dash may follow the first number but not the second, which makes "1-2-3" an error.
    static const char tr_a[] = {'-', ',', '\n'}, tr_b[] = {',', '\n', 0};
    bool first = true;
    while (!err && left) {
      unsigned long val_a, val_b;
      bool neg;
      char c;
      err = text_read_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a));
      if (err) break;
      if (val_a >= bitmap_len || neg) {
        err = -EINVAL;
        break;
      }
      // A single number is treated as a range that starts and ends on itself.
      val_b = val_a;
      if (left) {
        // Steps over the terminator that text_read_long left in place, and looks back at it to see
        // whether a range follows.
        p++;
        left--;
        c = p[-1];
        if (c == '-') {
          err = text_read_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b));
          if (err) break;
          if (val_b >= bitmap_len || neg || val_a > val_b) {
            err = -EINVAL;
            break;
          }
          if (left) {
            p++;
            left--;
          }
        }
      }
      // Both ends are included: "3-5" sets 5 - 3 + 1 = 3 bits.
      __bitmap_set(tmp, (unsigned int)val_a, (int)(val_b - val_a + 1));
      first = false;
      if (left) left -= skip_spaces_counted(&p, left);
    }
    if (!err && !first) {
      // A write at position 0 replaces the bitmap, while one further on adds its bits, so a long
      // list can arrive in several writes.
      if (*ppos)
        bitmap_or(bitmap, bitmap, tmp, (unsigned int)bitmap_len);
      else
        bitmap_copy(bitmap, tmp, (unsigned int)bitmap_len);
    }
    bitmap_free(tmp);
    if (err) return err;
  } else {
    bool first = true;
    unsigned long bit_a = find_next_bit(bitmap, bitmap_len, 0);
    while (bit_a < bitmap_len) {
      // The run ends just before the next clear bit. If no clear bit follows, the search returns
      // bitmap_len and the run ends on the last bit.
      unsigned long bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
      if (!first) text_write_char(&p, &left, ',');
      text_write_long(&p, &left, bit_a, false);
      if (bit_a != bit_b) {
        text_write_char(&p, &left, '-');
        text_write_long(&p, &left, bit_b, false);
      }
      first = false;
      bit_a = find_next_bit(bitmap, bitmap_len, bit_b + 1);
    }
    // An empty bitmap reads as a bare newline.
    text_write_char(&p, &left, '\n');
  }
  *lenp -= left;
  *ppos += (s64)*lenp;
  return 0;
}

// ---- static switches ---------------------------------------------------------------------------

// A switch shown as 0 or 1: a write (CAP_SYS_ADMIN) of 0 or 1 turns it off
// or on when that changes it, serialised against other writers.
int proc_do_key_toggle(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // One mutex serves every entry that uses this handler, whichever key it names.
  static DEFINE_MUTEX(key_toggle_mutex);
  struct static_key *key = (struct static_key *)entry->data;
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  mutex_lock(&key_toggle_mutex);
  int val = static_key_enabled(key) ? 1 : 0;
  // The int handler works on a copy of the entry that points at the local val, which gives parsing
  // and the 0 to 1 check without exposing the key to them.
  struct sysctl_table copy = *entry;
  copy.data = &val;
  copy.maxlen = sizeof(val);
  copy.extra1 = SYSCTL_ZERO;
  copy.extra2 = SYSCTL_ONE;
  int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  // val still holds the current state after an ignored write, so the comparison leaves the key
  // alone then, as it does when the same value is written again.
  if (write && !ret && val != (static_key_enabled(key) ? 1 : 0)) atomic_set(&key->enabled, val);
  mutex_unlock(&key_toggle_mutex);
  return ret;
}
