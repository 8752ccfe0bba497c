// Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1 in the bit
// orders of the block-cipher modes: lle (the GCM order: x^0 is the top bit
// of byte 0), bbe (a big-endian number, bit i the coefficient of x^i) and
// ble (two little-endian halves, the low half first); bitwise and through
// precomputed tables.
#pragma once

#include "nolvo/types.h"

// 16 bytes, each half stored big-endian.
struct be128 {
  u64 a;
  u64 b;
};
// 16 bytes, each half stored little-endian, the low half first.
struct le128 {
  u64 b;
  u64 a;
};
static_assert(sizeof(be128) == 16 && sizeof(le128) == 16);

// Products of g and every byte-sized polynomial.
struct gf128mul_4k {
  be128 t[256];
};
static_assert(sizeof(gf128mul_4k) == 4096);

// g times x^(8k) times every byte value, k = 0..15.
struct gf128mul_64k {
  struct gf128mul_4k *t[16];
};

extern const u16 gf128mul_table_bbe[256];
extern const u16 gf128mul_table_lle[256];

void gf128mul_lle(be128 *r, const be128 *b);
void gf128mul_bbe(be128 *r, const be128 *b);
void gf128mul_x8_ble(le128 *r, const le128 *x);

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g);
struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g);
void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t);
void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t);
void gf128mul_free_4k(struct gf128mul_4k *t);

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g);
void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t);
void gf128mul_free_64k(struct gf128mul_64k *t);
