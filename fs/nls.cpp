// Character sets: the registry with its always-present "default" table
// (an identity map of the first 256 code points, ASCII case tables),
// lookups that load "nls_NAME" on demand, and the Unicode converters.
#include "nolvo/nls.h"

#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// ---- the built-in table -----------------------------------------------------------------------------

struct identity_tables {
  // page00 serves both directions, as byte and code point are equal here.
  unsigned char page00[256], lower[256], upper[256];
};

constexpr identity_tables make_identity() {
  identity_tables t{};
  for (int i = 0; i < 256; i++) {
    t.page00[i] = (unsigned char)i;
    // Only ASCII letters change: 'A' (65) becomes 97, which is 'a', while 0xc0 stays 0xc0.
    t.lower[i] = (unsigned char)(i >= 'A' && i <= 'Z' ? i + 32 : i);
    t.upper[i] = (unsigned char)(i >= 'a' && i <= 'z' ? i - 32 : i);
  }
  return t;
}
constexpr identity_tables identity = make_identity();
// Pages of the code point's high byte: only page 0 exists.
const unsigned char *const page_uni2charset[256] = {identity.page00};

// The high byte picks the page and the low byte the entry. 0x00e9 finds page 0 and gives byte
// 0xe9; 0x20ac finds no page 0x20 and gives -EINVAL. An entry of 0 means "no mapping", so code
// point 0 is refused too.
int default_uni2char(wchar_t16 uni, unsigned char *out, int boundlen) {
  if (boundlen <= 0) return -ENAMETOOLONG;
  const unsigned char *page = page_uni2charset[uni >> 8];
  if (!page || !page[uni & 0xff]) return -EINVAL;
  out[0] = page[uni & 0xff];
  return 1;
}

// Consumes one byte and does not consult boundlen, so the caller must supply at least one. Byte 0
// yields -EINVAL, though *uni has been written by then.
int default_char2uni(const unsigned char *raw, int boundlen, wchar_t16 *uni) {
  *uni = identity.page00[raw[0]];
  if (*uni == 0) return -EINVAL;
  return 1;
}

struct nls_table default_table = {
    .charset = "default", .alias = nullptr, .uni2char = default_uni2char, .char2uni = default_char2uni,
    .charset2lower = identity.lower, .charset2upper = identity.upper, .owner = nullptr, .next = nullptr};

// Newest first; the built-in table is always in it.
struct nls_table *tables = &default_table;
// Guards the list head and the next links of the registered tables.
DEFINE_SPINLOCK(nls_lock);

struct nls_table *find_nls(const char *name) {
  spin_lock(&nls_lock);
  struct nls_table *nls = tables;
  for (; nls; nls = nls->next) {
    if (!strcmp(nls->charset, name) || (nls->alias && !strcmp(nls->alias, name))) break;
  }
  // The module is pinned while the lock still keeps the table listed; afterwards it could be
  // unregistered and unloaded. A module that can no longer be pinned counts as not found.
  if (nls && !try_module_get(nls->owner)) nls = nullptr;
  spin_unlock(&nls_lock);
  return nls;
}

// ---- UTF-8 ------------------------------------------------------------------------------------------

struct utf8_rule {
  // The lead byte matches when its bits under lead_mask equal lead_value; shift is the position of
  // the bits that the lead byte carries.
  int lead_mask, lead_value, shift;
  long value_mask, min_value;
};
// Row n describes sequences of n bytes. min_value rejects overlong forms. The last two rows start
// above MAX_UNICODE, so decoding recognises such sequences only to refuse them.
constexpr utf8_rule utf8_rules[] = {
    {0x80, 0x00, 0, 0x7f, 0},
    {0xe0, 0xc0, 6, 0x7ff, 0x80},
    {0xf0, 0xe0, 12, 0xffff, 0x800},
    {0xf8, 0xf0, 18, 0x1fffff, 0x10000},
    {0xfc, 0xf8, 24, 0x3ffffff, 0x200000},
    {0xfe, 0xfc, 30, 0x7fffffff, 0x4000000},
};

constexpr long MAX_UNICODE = 0x10ffff;
inline bool is_surrogate(long u) { return u >= 0xd800 && u <= 0xdfff; }

// Big-endian units are byte-swapped; any other endian value leaves the unit in machine order.
inline wchar_t16 get_unit(const wchar_t16 *p, enum utf16_endian endian) {
  return endian == UTF16_BIG_ENDIAN ? (wchar_t16)__builtin_bswap16(*p) : *p;
}
inline void put_unit(wchar_t16 *p, wchar_t16 v, enum utf16_endian endian) {
  *p = endian == UTF16_BIG_ENDIAN ? (wchar_t16)__builtin_bswap16(v) : v;
}

} // namespace

int __register_nls(struct nls_table *nls, struct module *owner) {
  if (nls->next) return -EBUSY;
  spin_lock(&nls_lock);
  // The test of next misses a registered table at the end of the list, whose next is null, so the
  // list is searched as well.
  for (struct nls_table *t = tables; t; t = t->next) {
    if (t == nls) {
      spin_unlock(&nls_lock);
      return -EBUSY;
    }
  }
  nls->owner = owner;
  // Insertion at the head lets a newer table win over an older one of the same name.
  nls->next = tables;
  tables = nls;
  spin_unlock(&nls_lock);
  return 0;
}

int unregister_nls(struct nls_table *nls) {
  spin_lock(&nls_lock);
  // p points at the link itself, so removing the head needs no special case.
  for (struct nls_table **p = &tables; *p; p = &(*p)->next) {
    if (*p == nls) {
      *p = nls->next;
      // Cleared so that __register_nls accepts the table again.
      nls->next = nullptr;
      spin_unlock(&nls_lock);
      return 0;
    }
  }
  spin_unlock(&nls_lock);
  return -EINVAL;
}

struct nls_table *load_nls(const char *name) {
  struct nls_table *nls = find_nls(name);
  if (nls) return nls;
  // The result is ignored, because the second lookup decides whether a usable table has appeared.
  request_module("nls_%s", name);
  return find_nls(name);
}

// Does not return null: the built-in table stands in when iso8859-1 is unavailable.
struct nls_table *load_nls_default(void) {
  struct nls_table *nls = load_nls("iso8859-1");
  return nls ? nls : &default_table;
}

void unload_nls(struct nls_table *nls) {
  if (nls) module_put(nls->owner);
}

// Returns the bytes used, or -1. For c3 a9, l starts as 0xc3; the second byte contributes 0x29,
// giving 0x30e9; row 2 matches and its mask leaves 0xe9, with 2 returned.
int utf8_to_utf32(const u8 *s, int len, unicode_t *pu) {
  if (len <= 0) return -1;
  int c0 = *s;
  long l = c0;
  int nc = 0;
  for (const utf8_rule &t : utf8_rules) {
    nc++;
    if ((c0 & t.lead_mask) == t.lead_value) {
      l &= t.value_mask;
      // c0 80 decodes to 0, below row 2's minimum of 0x80, and is rejected as overlong.
      if (l < t.min_value || l > MAX_UNICODE || is_surrogate(l)) return -1;
      *pu = (unicode_t)l;
      return nc;
    }
    if (len <= nc) return -1;
    s++;
    // The XOR turns a continuation byte 10xxxxxx into 00xxxxxx, so any bit left in 0xc0 marks a
    // bad byte. A terminating NUL fails this way too.
    int c = (*s ^ 0x80) & 0xff;
    if (c & 0xc0) return -1;
    l = (l << 6) | c;
  }
  return -1;
}

int utf32_to_utf8(unicode_t u, u8 *s, int maxlen) {
  if (!s) return 0;
  long l = u;
  if (l > MAX_UNICODE || is_surrogate(l) || maxlen <= 0) return -1;
  int nc = 0;
  for (const utf8_rule &t : utf8_rules) {
    nc++;
    // Checked before the first store, so a character that does not fit leaves the buffer
    // untouched.
    if (nc > maxlen) return -1;
    if (l <= t.value_mask) {
      // For 0x20ac in row 3, the lead is 0xe0 | 2 = e2, then shifts 6 and 0 give 82 and ac.
      int c = t.shift;
      *s = (u8)(t.lead_value | (l >> c));
      while (c > 0) {
        c -= 6;
        s++;
        *s = (u8)(0x80 | ((l >> c) & 0x3f));
      }
      return nc;
    }
  }
  return -1;
}

// Returns the number of units written, without adding a terminator. A malformed sequence gives
// -EINVAL even if earlier units were already stored.
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar_t16 *pwcs, int maxout) {
  wchar_t16 *op = pwcs;
  while (inlen > 0 && maxout > 0 && *s) {
    if (*s & 0x80) {
      unicode_t u;
      int size = utf8_to_utf32(s, inlen, &u);
      if (size < 0) return -EINVAL;
      s += size;
      inlen -= size;
      if (u >= 0x10000) {
        // A pair is not split: with room for one unit, the output ends before this character.
        if (maxout < 2) break;
        // 0x1f600 becomes 0xf600, whose upper ten bits give d83d and lower ten de00.
        u -= 0x10000;
        put_unit(op++, (wchar_t16)(0xd800 | (u >> 10)), endian);
        put_unit(op++, (wchar_t16)(0xdc00 | (u & 0x3ff)), endian);
        maxout -= 2;
      } else {
        put_unit(op++, (wchar_t16)u, endian);
        maxout--;
      }
    } else {
      put_unit(op++, *s++, endian);
      inlen--;
      maxout--;
    }
  }
  return (int)(op - pwcs);
}

int utf16s_to_utf8s(const wchar_t16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout) {
  u8 *op = s;
  while (inlen > 0 && maxout > 0) {
    unicode_t u = get_unit(pwcs, endian);
    if (!u) break;
    pwcs++;
    inlen--;
    if (u > 0x7f) {
      if ((u & 0xfc00) == 0xd800) {
        // A high surrogate: needs a low one next; last in the input ends the string.
        if (inlen <= 0) break;
        unicode_t v = get_unit(pwcs, endian);
        // pwcs still points at v, so the next round judges v on its own.
        if ((v & 0xfc00) != 0xdc00) continue;  // unpaired: skipped
        u = 0x10000 + (((u & 0x3ff) << 10) | (v & 0x3ff));
        pwcs++;
        inlen--;
      } else if ((u & 0xfc00) == 0xdc00) {
        continue;  // a lone low surrogate: skipped
      }
      int size = utf32_to_utf8(u, op, maxout);
      if (size == -1) continue;  // too little room or unencodable: nothing written
      op += size;
      maxout -= size;
    } else {
      *op++ = (u8)u;
      maxout--;
    }
  }
  return (int)(op - s);
}
