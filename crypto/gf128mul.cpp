// GF(2^128) arithmetic: multiplication by x and by x^8 in each bit order,
// the bitwise products, and the 4K and 64K table forms.
#include "crypto/gf128mul.h"

#include "nolvo/export.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Multiplies 128-bit field elements by shifting and folding the bits that fall off the end back
// in, a byte at a time through 256-entry reduction tables built at compile time. The bitwise
// products walk one operand with these shifts, and the init functions use them to precompute
// multiples of a fixed element. A 4K table still needs a byte shift between lookups, while the 64K
// form keeps one table per byte position and needs none. The products only read a table, which its
// owner releases with the matching free function.
struct u16_table {
  u16 v[256];
};

// Carry-less product of a byte and a constant.
constexpr u16_table make_reduction(u16 constant) {
  u16_table t{};
  for (unsigned int i = 0; i < 256; i++) {
    u16 p = 0;
    for (int bit = 0; bit < 8; bit++)
      if (i & (1u << bit)) p = (u16)(p ^ (constant << bit));
    t.v[i] = p;
  }
  return t;
}

constexpr u16_table bbe_table = make_reduction(0x87);
// Bit 7 shifts the 9-bit constant to 0xe100, so each product still fits in a u16.
constexpr u16_table lle_table = make_reduction(0x1c2);
static_assert(lle_table.v[0x80] == 0xe100 && lle_table.v[1] == 0x01c2 && bbe_table.v[0xff] == 0x7d7d);

inline u64 be64(u64 v) { return __builtin_bswap64(v); }

inline void be128_xor(be128 *r, const be128 *p, const be128 *q) {
  r->a = p->a ^ q->a;
  r->b = p->b ^ q->b;
}

// x * element, lle: the big-endian number shifted right by one.
inline void gf128mul_x_lle(be128 *r, const be128 *x) {
  // Both halves are loaded before either is written, so r may be the same object as x.
  u64 a = be64(x->a), b = be64(x->b);
  // The bit shifted out is x^127; times x it reduces to x^7 + x^2 + x + 1. The top bit is x^0 in
  // this order, so those terms are 0xe1 in the top byte.
  u64 carry = (b & 1) ? (u64)0xe1 << 56 : 0;
  r->b = be64((b >> 1) | (a << 63));
  r->a = be64((a >> 1) ^ carry);
}

// x * element, bbe: the big-endian number shifted left by one.
inline void gf128mul_x_bbe(be128 *r, const be128 *x) {
  u64 a = be64(x->a), b = be64(x->b);
  u64 carry = (a >> 63) ? 0x87 : 0;
  r->a = be64((a << 1) | (b >> 63));
  r->b = be64((b << 1) ^ carry);
}

inline void gf128mul_x8_lle(be128 *x) {
  u64 a = be64(x->a), b = be64(x->b);
  // The low byte holds the eight highest powers. A low byte of 0x01 (x^127) becomes x^135, folded
  // in as 0x01c2 at the top: x^7 + x^8 + x^9 + x^14.
  u64 carry = (u64)lle_table.v[b & 0xff] << 48;
  x->b = be64((b >> 8) | (a << 56));
  x->a = be64((a >> 8) ^ carry);
}

inline void gf128mul_x8_bbe(be128 *x) {
  u64 a = be64(x->a), b = be64(x->b);
  u64 carry = bbe_table.v[a >> 56];
  x->a = be64((a << 8) | (b >> 56));
  x->b = be64((b << 8) ^ carry);
}

// The rest of a table from its power-of-two entries.
void fill_xor(struct gf128mul_4k *t) {
  // With j ascending, each t[k] below j is already complete: t[7] is t[4] ^ t[3]. t[0] is not
  // written here and must already be zero, which the init functions get from kzalloc.
  for (unsigned int j = 2; j <= 128; j <<= 1)
    for (unsigned int k = 1; k < j; k++) be128_xor(&t->t[j + k], &t->t[j], &t->t[k]);
}

} // namespace

const u16 gf128mul_table_bbe[256] = {
#define R(i) bbe_table.v[i], bbe_table.v[i + 1], bbe_table.v[i + 2], bbe_table.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R
#define R(i) lle_table.v[i], lle_table.v[i + 1], lle_table.v[i + 2], lle_table.v[i + 3]
};
// R16 picks up R where it is used, so after the redefinition the same rows read lle_table.
const u16 gf128mul_table_lle[256] = {
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

void gf128mul_x8_ble(le128 *r, const le128 *x) {
  u64 a = x->a, b = x->b;  // the high and low halves
  u64 carry = gf128mul_table_bbe[a >> 56];
  r->a = (a << 8) | (b >> 56);
  r->b = (b << 8) ^ carry;
}

// Horner's rule over b, from byte 15 with the highest powers down to byte 0. p[k] is the original
// r times x^k. r is cleared before b is read, so the two must not be the same object.
void gf128mul_lle(be128 *r, const be128 *b) {
  be128 p[8];
  p[0] = *r;
  for (int i = 0; i < 7; i++) gf128mul_x_lle(&p[i + 1], &p[i]);
  const u8 *bytes = (const u8 *)b;
  memset(r, 0, sizeof(*r));
  for (int i = 15;; i--) {
    u8 ch = bytes[i];
    for (int k = 0; k < 8; k++)
      if (ch & (0x80 >> k)) be128_xor(r, r, &p[k]);
    // Leaves before the shift: 16 bytes take only 15 multiplications by x^8.
    if (i == 0) break;
    gf128mul_x8_lle(r);
  }
}

void gf128mul_bbe(be128 *r, const be128 *b) {
  be128 p[8];
  p[0] = *r;
  for (int i = 0; i < 7; i++) gf128mul_x_bbe(&p[i + 1], &p[i]);
  const u8 *bytes = (const u8 *)b;
  memset(r, 0, sizeof(*r));
  // Byte 0 has the highest powers in this order, so the walk goes upward.
  for (int i = 0;; i++) {
    u8 ch = bytes[i];
    for (int k = 0; k < 8; k++)
      if (ch & (1 << k)) be128_xor(r, r, &p[k]);
    if (i == 15) break;
    gf128mul_x8_bbe(r);
  }
}

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g) {
  struct gf128mul_4k *t = (struct gf128mul_4k *)kzalloc(sizeof(*t), GFP_KERNEL);
  if (!t) return nullptr;
  // Index 0x80 stands for x^0 here, and each halving of the index multiplies by x: t[64] is g * x
  // and t[1] is g * x^7.
  t->t[128] = *g;
  for (unsigned int j = 64; j > 0; j >>= 1) gf128mul_x_lle(&t->t[j], &t->t[j + j]);
  fill_xor(t);
  return t;
}

struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g) {
  struct gf128mul_4k *t = (struct gf128mul_4k *)kzalloc(sizeof(*t), GFP_KERNEL);
  if (!t) return nullptr;
  t->t[1] = *g;
  for (unsigned int j = 1; j <= 64; j <<= 1) gf128mul_x_bbe(&t->t[j + j], &t->t[j]);
  fill_xor(t);
  return t;
}

void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t) {
  const u8 *ap = (const u8 *)a;
  // ap points into *a, so the sum is built in r and stored only after the last byte is read.
  be128 r = t->t[ap[15]];
  for (int i = 14; i >= 0; i--) {
    gf128mul_x8_lle(&r);
    be128_xor(&r, &r, &t->t[ap[i]]);
  }
  *a = r;
}

void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t) {
  const u8 *ap = (const u8 *)a;
  be128 r = t->t[ap[0]];
  for (int i = 1; i < 16; i++) {
    gf128mul_x8_bbe(&r);
    be128_xor(&r, &r, &t->t[ap[i]]);
  }
  *a = r;
}

void gf128mul_free_4k(struct gf128mul_4k *t) { kfree_sensitive(t); }

void gf128mul_free_64k(struct gf128mul_64k *t) {
  // Init also calls this on a half-built table, whose remaining slots are still null from kzalloc.
  for (int i = 0; i < 16; i++) kfree_sensitive(t->t[i]);
  kfree_sensitive(t);
}

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g) {
  struct gf128mul_64k *t = (struct gf128mul_64k *)kzalloc(sizeof(*t), GFP_KERNEL);
  if (!t) return nullptr;
  for (int i = 0; i < 16; i++) {
    t->t[i] = (struct gf128mul_4k *)kzalloc(sizeof(*t->t[i]), GFP_KERNEL);
    if (!t->t[i]) {
      gf128mul_free_64k(t);
      return nullptr;
    }
  }
  t->t[0]->t[1] = *g;
  for (unsigned int j = 1; j <= 64; j <<= 1) gf128mul_x_bbe(&t->t[0]->t[j + j], &t->t[0]->t[j]);
  // Table i holds each byte value times g * x^(8i). Only its eight power-of-two entries are
  // derived from table i - 1, by one byte shift each; fill_xor must complete them before the table
  // is used.
  for (int i = 0;;) {
    fill_xor(t->t[i]);
    if (++i >= 16) break;
    for (unsigned int j = 128; j > 0; j >>= 1) {
      t->t[i]->t[j] = t->t[i - 1]->t[j];
      gf128mul_x8_bbe(&t->t[i]->t[j]);
    }
  }
  return t;
}

void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t) {
  const u8 *ap = (const u8 *)a;
  // Byte 15 has the lowest powers and uses table 0; byte 0 uses table 15, whose entries already
  // include x^120.
  be128 r = t->t[0]->t[ap[15]];
  for (int i = 1; i < 16; i++) be128_xor(&r, &r, &t->t[i]->t[ap[15 - i]]);
  *a = r;
}

// Block-cipher modes in modules multiply in any of the three forms.
EXPORT_SYMBOL(gf128mul_x8_ble);
EXPORT_SYMBOL(gf128mul_lle);
EXPORT_SYMBOL(gf128mul_bbe);
EXPORT_SYMBOL(gf128mul_init_4k_lle);
EXPORT_SYMBOL(gf128mul_init_4k_bbe);
EXPORT_SYMBOL(gf128mul_4k_lle);
EXPORT_SYMBOL(gf128mul_4k_bbe);
EXPORT_SYMBOL(gf128mul_free_4k);
EXPORT_SYMBOL(gf128mul_free_64k);
EXPORT_SYMBOL(gf128mul_init_64k_bbe);
EXPORT_SYMBOL(gf128mul_64k_bbe);
