// Bitmaps: word-wise set operations, ranges, shifts, free areas and
// power-of-two regions, allocation, and the mask and list text forms.
//
// Every routine takes the map length n in bits and touches only words
// 0 to (n - 1) / 32.  Results never depend on the tail bits above n in the
// last word; the whole-word operations (complement, or, xor, replace) compute
// them along with the rest, the others leave them as they find them or clear
// them as documented.

#include "nolvo/bitmap.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

#if __has_include("nolvo/device.h")
#include "nolvo/device.h"
#define BITMAP_HAVE_DEVRES 1
#endif

#include "nolvo/uaccess.h"

namespace {

constexpr unsigned int word_bits = BITS_PER_LONG;

// Number of whole words, and the mask of the valid bits of the partial last
// word (only meaningful when nbits % 32 != 0).
constexpr unsigned int full_words(unsigned int nbits) { return nbits / word_bits; }
constexpr unsigned int all_words(unsigned int nbits) { return BITS_TO_LONGS(nbits); }
constexpr bool has_partial(unsigned int nbits) { return nbits % word_bits != 0; }

} // namespace

// ---------------------------------------------------------------------------
// Word-wise operations.

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if (a[k] != b[k]) return false;
  if (has_partial(nbits) && ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))) return false;
  return true;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  for (unsigned int k = 0, lim = all_words(nbits); k < lim; k++) dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & b[k]);
  if (has_partial(nbits)) any |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits) {
  for (unsigned int k = 0, lim = all_words(nbits); k < lim; k++) dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits) {
  for (unsigned int k = 0, lim = all_words(nbits); k < lim; k++) dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                     unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & ~b[k]);
  if (has_partial(nbits)) any |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
                      const unsigned long *mask, unsigned int nbits) {
  for (unsigned int k = 0, lim = all_words(nbits); k < lim; k++)
    dst[k] = (old[k] & ~mask[k]) | (new_[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if (a[k] & b[k]) return true;
  if (has_partial(nbits) && (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits))) return true;
  return false;
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if (a[k] & ~b[k]) return false;
  if (has_partial(nbits) && (a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits))) return false;
  return true;
}

bool bitmap_union_equals(const unsigned long *x, const unsigned long *y, const unsigned long *z,
                         unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if ((x[k] | y[k]) != z[k]) return false;
  if (has_partial(nbits) && (((x[k] | y[k]) ^ z[k]) & BITMAP_LAST_WORD_MASK(nbits)))
    return false;
  return true;
}

unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits), w = 0;
  for (k = 0; k < lim; k++) w += hweight32(map[k]);
  if (has_partial(nbits)) w += hweight32(map[k] & BITMAP_LAST_WORD_MASK(nbits));
  return w;
}

// Ranges: a partial first word masked from the start bit upward, whole words,
// then a partial last word masked up to the end bit.
void __bitmap_set(unsigned long *map, unsigned int start, int len) {
  if (len <= 0) return;
  unsigned long *p = map + BIT_WORD(start);
  unsigned int remaining = (unsigned int)len;
  unsigned int bits_to_set = word_bits - start % word_bits;
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (remaining >= bits_to_set) {
    *p++ |= mask;
    remaining -= bits_to_set;
    bits_to_set = word_bits;
    mask = ~0UL;
  }
  if (remaining) {
    mask &= BITMAP_LAST_WORD_MASK(start + (unsigned int)len);
    *p |= mask;
  }
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len) {
  if (len <= 0) return;
  unsigned long *p = map + BIT_WORD(start);
  unsigned int remaining = (unsigned int)len;
  unsigned int bits_to_clear = word_bits - start % word_bits;
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (remaining >= bits_to_clear) {
    *p++ &= ~mask;
    remaining -= bits_to_clear;
    bits_to_clear = word_bits;
    mask = ~0UL;
  }
  if (remaining) {
    mask &= BITMAP_LAST_WORD_MASK(start + (unsigned int)len);
    *p &= ~mask;
  }
}

// dst = src >> shift over nbits.  Each destination word is put together
// from two source words; the tail bits of src are masked off first so that
// they never move down into the map.  Words left without source data are
// zeroed.  dst may equal src (every source word read lies at or above the
// word written).
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits) {
  unsigned int lim = all_words(nbits);
  unsigned int off = shift / word_bits, rem = shift % word_bits;
  unsigned long last_mask = BITMAP_LAST_WORD_MASK(nbits);
  unsigned int k;

  for (k = 0; off < lim && k < lim - off; k++) {
    unsigned int lo = off + k;
    unsigned long lower = src[lo], upper = 0;
    if (lo == lim - 1) lower &= last_mask;
    lower >>= rem;
    if (rem && lo + 1 < lim) {
      upper = src[lo + 1];
      if (lo + 1 == lim - 1) upper &= last_mask;
      upper <<= word_bits - rem;
    }
    dst[k] = lower | upper;
  }
  // k words hold shifted data; the rest (all of them when the shift reaches
  // past the map) become zero.
  if (k < lim) memset(&dst[k], 0, (lim - k) * sizeof(unsigned long));
}

// dst = src << shift over nbits, working down from the top word so that dst
// may equal src.  Bits moved past the last word are lost; the words below
// the shift distance are zeroed.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits) {
  unsigned int lim = all_words(nbits);
  unsigned int off = shift / word_bits, rem = shift % word_bits;

  if (off >= lim) {
    memset(dst, 0, lim * sizeof(unsigned long));
    return;
  }
  for (unsigned int k = lim - off; k-- > 0;) {
    unsigned long upper = src[k] << rem, lower = 0;
    if (rem && k > 0) lower = src[k - 1] >> (word_bits - rem);
    dst[k + off] = upper | lower;
  }
  if (off) memset(dst, 0, off * sizeof(unsigned long));
}

// Remove bits first .. first + cut - 1 and move everything above them down by
// cut.  Bits below `first` are kept.  Each word from the one holding `first`
// upward is rebuilt from the source bits `cut` positions higher (zero past
// the last word); reading always happens at or above the word being written,
// so dst may equal src.
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first,
                unsigned int cut, unsigned int nbits) {
  unsigned int len = all_words(nbits);
  unsigned int first_word = first / word_bits;

  if (dst != src) memmove(dst, src, len * sizeof(unsigned long));
  if (first_word >= len) return;

  unsigned long keep = 0;
  if (first % word_bits) keep = dst[first_word] & ~BITMAP_FIRST_WORD_MASK(first);

  unsigned int off = cut / word_bits, rem = cut % word_bits;
  for (unsigned int i = first_word; i < len; i++) {
    // Source word index i + off may lie beyond the map (or wrap for a huge
    // cut): compare against the remaining distance instead of adding.
    unsigned long lower = 0, upper = 0;
    if (off < len - i) {
      unsigned int j = i + off;
      lower = dst[j] >> rem;
      if (rem && j + 1 < len) upper = dst[j + 1] << (word_bits - rem);
    }
    dst[i] = lower | upper;
  }

  dst[first_word] &= BITMAP_FIRST_WORD_MASK(first);
  dst[first_word] |= keep;
}

// ---------------------------------------------------------------------------
// Free areas.

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset) {
  for (;;) {
    unsigned long index = find_next_zero_bit(map, size, start);

    // Move up to the next position p with (p + align_offset) aligned.  Done
    // in 64 bits: near the top of the range the candidate's end must not
    // wrap round to a small value and pass as a fit.
    u64 p = (((u64)index + align_offset + align_mask) & ~(u64)align_mask) - align_offset;
    u64 end = p + nr;
    if (end > size) return end > ~0UL ? ~0UL : (unsigned long)end;

    unsigned long i = find_next_bit(map, (unsigned long)end, (unsigned long)p);
    if (i < end) {
      start = i + 1;
      continue;
    }
    return (unsigned long)p;
  }
}

// ---------------------------------------------------------------------------
// Power-of-two regions.  A region of 2^order bits at a multiple of 2^order
// covers ceil(2^order / 32) words; within each of them its mask is
// min(2^order, 32) one-bits at the region's offset in the word.

namespace {

enum class region_op { is_free, allocate, release };

bool region_order_ok(int order) { return order >= 0 && order < (int)BITS_PER_LONG; }

int region_apply(unsigned long *bitmap, unsigned int pos, int order, region_op op) {
  unsigned long nbits_reg = 1UL << order;
  unsigned int index = pos / word_bits;
  unsigned int offset = pos % word_bits;
  unsigned long nwords = BITS_TO_LONGS(nbits_reg);
  unsigned long inword = nbits_reg < word_bits ? nbits_reg : word_bits;
  // inword one-bits, built without a shift by 32.
  unsigned long mask = (~0UL >> (word_bits - inword)) << offset;

  switch (op) {
  case region_op::is_free:
    for (unsigned long i = 0; i < nwords; i++)
      if (bitmap[index + i] & mask) return 0;
    return 1;
  case region_op::allocate:
    for (unsigned long i = 0; i < nwords; i++) bitmap[index + i] |= mask;
    return 0;
  case region_op::release:
    for (unsigned long i = 0; i < nwords; i++) bitmap[index + i] &= ~mask;
    return 0;
  }
  return 0;
}

} // namespace

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order) {
  if (!region_order_ok(order)) return -ENOMEM;  // no such region fits any map
  unsigned long step = 1UL << order;
  for (u64 pos = 0; pos + step <= bits; pos += step) {
    if (!region_apply(bitmap, (unsigned int)pos, order, region_op::is_free)) continue;
    region_apply(bitmap, (unsigned int)pos, order, region_op::allocate);
    return (int)pos;
  }
  return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order) {
  if (WARN_ON_ONCE(!region_order_ok(order))) return -EINVAL;
  if (!region_apply(bitmap, pos, order, region_op::is_free)) return -EBUSY;
  return region_apply(bitmap, pos, order, region_op::allocate);
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order) {
  if (WARN_ON_ONCE(!region_order_ok(order))) return;
  region_apply(bitmap, pos, order, region_op::release);
}

// ---------------------------------------------------------------------------
// Allocation.

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags) {
  return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags) {
  return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap) { kfree(bitmap); }

#ifdef BITMAP_HAVE_DEVRES
static void devm_bitmap_free(void *data) { bitmap_free((const unsigned long *)data); }

unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags) {
  unsigned long *bitmap = bitmap_alloc(nbits, flags);
  if (!bitmap) return nullptr;
  if (devm_add_action(dev, devm_bitmap_free, bitmap)) {
    bitmap_free(bitmap);
    return nullptr;
  }
  return bitmap;
}

unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags) {
  return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}
#endif

// ---------------------------------------------------------------------------
// Text forms.

namespace {

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Between mask groups: whitespace and commas.
constexpr bool is_group_separator(char c) { return c == ',' || is_space(c); }

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// Mask text: groups of up to 8 hex digits, most significant group first.
// The text is read from its end backwards so that the last group fills word
// 0, the one before it word 1, and so on.
int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits) {
  if (WARN_ON_ONCE(nmaskbits < 0)) return -EINVAL;
  unsigned int nbits = (unsigned int)nmaskbits;
  unsigned int nwords = BITS_TO_U32(nbits);

  // The text ends at buflen, a zero byte or the first newline.
  unsigned int end = 0;
  while (end < buflen && buf[end] && buf[end] != '\n') end++;

  unsigned int words = 0;
  unsigned int pos = end;  // one past the next character to read
  for (;;) {
    while (pos > 0 && is_group_separator(buf[pos - 1])) pos--;
    if (pos == 0) break;
    if (words == nwords) return -EOVERFLOW;

    u32 value = 0;
    unsigned int digits = 0;
    while (pos > 0 && !is_group_separator(buf[pos - 1])) {
      int v = hex_value(buf[pos - 1]);
      if (v < 0) return -EINVAL;
      if (digits == 8) return -EOVERFLOW;
      value |= (u32)v << (4 * digits);
      digits++;
      pos--;
    }
    maskp[words++] = value;
  }

  // Clear what the groups did not reach, up to bit n; bits the groups set at
  // or above n make the mask too large for the map.
  unsigned int filled = words * 32;
  if (filled < nbits) {
    __bitmap_clear(maskp, filled, (int)(nbits - filled));
    return 0;
  }
  if (find_next_bit(maskp, filled, nbits) != filled) return -EOVERFLOW;
  return 0;
}

namespace {

// A region of list text: bits start..end, `used` of every `group` bits.
// Kept in 64 bits so that the implied group of the simple forms (end + 1)
// and the group steps cannot wrap.
struct list_region {
  u64 start, end, used, group;
};

constexpr bool list_text_end(char c) { return c == '\0' || c == '\n'; }
constexpr bool list_separator(char c) { return c == ',' || (is_space(c) && c != '\n'); }

// Reads a decimal number that must fit 32 bits; moves *s past its digits.
int list_number(const char **s, u64 *out) {
  const char *p = *s;
  u64 v = 0;
  if (*p < '0' || *p > '9') return -EINVAL;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (u64)(*p - '0');
    if (v > 0xffffffffULL) return -EOVERFLOW;
    p++;
  }
  *s = p;
  *out = v;
  return 0;
}

// Parses one region at *s.  On success *s is just after it.
int list_region_parse(const char **s, list_region *r) {
  const char *p = *s;
  int err = list_number(&p, &r->start);
  if (err) return err;

  if (list_text_end(*p) || list_separator(*p)) {
    r->end = r->start;
    r->used = r->group = r->end + 1;
    *s = p;
    return 0;
  }
  if (*p != '-') return -EINVAL;
  p++;
  if ((err = list_number(&p, &r->end))) return err;

  if (list_text_end(*p) || list_separator(*p)) {
    r->used = r->group = r->end + 1;
    *s = p;
    return 0;
  }
  if (*p != ':') return -EINVAL;
  p++;
  if ((err = list_number(&p, &r->used))) return err;
  if (*p != '/') return -EINVAL;
  p++;
  if ((err = list_number(&p, &r->group))) return err;
  // The next region is looked for directly after the group size.
  *s = p;
  return 0;
}

} // namespace

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits) {
  if (WARN_ON_ONCE(nmaskbits < 0)) return -EINVAL;
  unsigned int nbits = (unsigned int)nmaskbits;

  bitmap_zero(maskp, nbits);
  if (!buf) return 0;

  const char *p = buf;
  for (;;) {
    while (list_separator(*p)) p++;
    if (list_text_end(*p)) return 0;

    list_region r;
    int err = list_region_parse(&p, &r);
    if (err) return err;
    if (r.start > r.end || r.group == 0 || r.used > r.group) return -EINVAL;
    if (r.end >= nbits) return -ERANGE;

    // Every group from start to end gets its first `used` bits (cut at end).
    for (u64 g = r.start; g <= r.end; g += r.group) {
      u64 left = r.end - g + 1;
      u64 n = r.used < left ? r.used : left;
      __bitmap_set(maskp, (unsigned int)g, (int)n);
    }
  }
}

// Copies ulen bytes of user text into a terminated kernel buffer.
static char *bitmap_copy_user_text(const char __user *ubuf, unsigned int ulen) {
  if (ulen == ~0u) return (char *)ERR_PTR(-ENOMEM);  // ulen + 1 would wrap
  char *text = (char *)kmalloc((size_t)ulen + 1, GFP_KERNEL);
  if (!text) return (char *)ERR_PTR(-ENOMEM);
  if (_copy_from_user(text, ubuf, ulen)) {
    kfree(text);
    return (char *)ERR_PTR(-EFAULT);
  }
  text[ulen] = '\0';
  return text;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                      int nmaskbits) {
  char *text = bitmap_copy_user_text(ubuf, ulen);
  if (IS_ERR(text)) return (int)PTR_ERR(text);
  int ret = bitmap_parse(text, ulen, maskp, nmaskbits);
  kfree(text);
  return ret;
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits) {
  char *text = bitmap_copy_user_text(ubuf, ulen);
  if (IS_ERR(text)) return (int)PTR_ERR(text);
  int ret = bitmap_parselist(text, maskp, nmaskbits);
  kfree(text);
  return ret;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits) {
  constexpr unsigned long page_size = 4096;
  size_t room = page_size - ((unsigned long)buf & (page_size - 1));
  return list ? scnprintf(buf, room, "%*pbl\n", nmaskbits, maskp)
              : scnprintf(buf, room, "%*pb\n", nmaskbits, maskp);
}
