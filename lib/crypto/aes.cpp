// AES (FIPS-197) on little-endian column words: the S-boxes are the only
// tables; MixColumns and its inverse multiply four bytes by x at once.
// Decryption runs the equivalent inverse cipher over its own schedule.
#include "nolvo/aes.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/string.h"

namespace {

constexpr u8 rotl8(u8 v, unsigned int s) { return (u8)(v << s | v >> (8 - s)); }

struct sbox_pair {
  u8 fwd[256];
  u8 inv[256];
};

// p walks every non-zero element as powers of 3 while q walks the matching
// powers of 3's inverse; the affine map of q is the S-box entry of p.
constexpr sbox_pair make_sboxes() {
  sbox_pair s{};
  u8 p = 1, q = 1;
  do {
    p = (u8)(p ^ (u8)(p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    q ^= (u8)(q << 1);
    q ^= (u8)(q << 2);
    q ^= (u8)(q << 4);
    if (q & 0x80) q ^= 0x09;
    s.fwd[p] = (u8)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  s.fwd[0] = 0x63;
  for (int i = 0; i < 256; i++) s.inv[s.fwd[i]] = (u8)i;
  return s;
}
constexpr sbox_pair sboxes = make_sboxes();
static_assert(sboxes.fwd[0x00] == 0x63 && sboxes.fwd[0x53] == 0xed && sboxes.fwd[0xff] == 0x16);
static_assert(sboxes.inv[0x63] == 0x00 && sboxes.inv[0x00] == 0x52);

constexpr u32 mul_by_x(u32 w) { return ((w & 0x7f7f7f7fu) << 1) ^ (((w & 0x80808080u) >> 7) * 0x1b); }
constexpr u32 mul_by_x2(u32 w) {
  return ((w & 0x3f3f3f3fu) << 2) ^ (((w & 0x80808080u) >> 7) * 0x36) ^ (((w & 0x40404040u) >> 6) * 0x1b);
}

// Column c of the output: byte r is 2a_r ^ 3a_(r+1) ^ a_(r+2) ^ a_(r+3).
constexpr u32 mix_columns(u32 x) {
  u32 y = mul_by_x(x) ^ ror32(x, 16);
  return y ^ ror32(x ^ y, 8);
}
// The inverse is MixColumns after the factor (5, 0, 4, 0).
constexpr u32 inv_mix_columns(u32 x) {
  u32 y = mul_by_x2(x);
  return mix_columns(x ^ y ^ ror32(y, 16));
}

u32 subw(const u8 *box, u32 w) {
  return (u32)box[w & 0xff] | (u32)box[(w >> 8) & 0xff] << 8 | (u32)box[(w >> 16) & 0xff] << 16 |
         (u32)box[w >> 24] << 24;
}

// SubBytes and ShiftRows for column c: row r comes from column c + r.
u32 subshift(const u8 *box, const u32 *st, int c) {
  return (u32)box[st[c] & 0xff] | (u32)box[(st[(c + 1) & 3] >> 8) & 0xff] << 8 |
         (u32)box[(st[(c + 2) & 3] >> 16) & 0xff] << 16 | (u32)box[st[(c + 3) & 3] >> 24] << 24;
}
// The inverse: row r comes from column c - r.
u32 inv_subshift(const u8 *box, const u32 *st, int c) {
  return (u32)box[st[c] & 0xff] | (u32)box[(st[(c + 3) & 3] >> 8) & 0xff] << 8 |
         (u32)box[(st[(c + 2) & 3] >> 16) & 0xff] << 16 | (u32)box[st[(c + 1) & 3] >> 24] << 24;
}

// Touches every cache line of the box before any data-dependent lookup;
// each group of four entries XORs to zero.
void pretouch(const u8 *box, u32 *st, const u8 (*idx)[4]) {
  const volatile u8 *v = box;
  for (int c = 0; c < 4; c++) st[c] ^= (u32)(v[idx[c][0]] ^ v[idx[c][1]] ^ v[idx[c][2]] ^ v[idx[c][3]]);
}
constexpr u8 enc_touch[4][4] = {{0, 64, 134, 195}, {16, 82, 158, 221}, {32, 96, 160, 234}, {48, 112, 186, 241}};
constexpr u8 dec_touch[4][4] = {{0, 64, 129, 200}, {16, 83, 150, 212}, {32, 96, 160, 236}, {48, 112, 187, 247}};
constexpr bool touch_groups_cancel(const u8 *box, const u8 (*idx)[4]) {
  for (int c = 0; c < 4; c++)
    if ((box[idx[c][0]] ^ box[idx[c][1]] ^ box[idx[c][2]] ^ box[idx[c][3]]) != 0) return false;
  return true;
}
static_assert(touch_groups_cancel(sboxes.fwd, enc_touch) && touch_groups_cancel(sboxes.inv, dec_touch));

} // namespace

const u8 crypto_aes_sbox[256] __aligned(64) = {
#define S4(i) sboxes.fwd[i], sboxes.fwd[i + 1], sboxes.fwd[i + 2], sboxes.fwd[i + 3]
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
#define S64(i) S16(i), S16(i + 16), S16(i + 32), S16(i + 48)
    S64(0), S64(64), S64(128), S64(192),
#undef S4
#define S4(i) sboxes.inv[i], sboxes.inv[i + 1], sboxes.inv[i + 2], sboxes.inv[i + 3]
};
EXPORT_SYMBOL(crypto_aes_sbox);
const u8 crypto_aes_inv_sbox[256] __aligned(64) = {
    S64(0), S64(64), S64(128), S64(192),
#undef S64
#undef S16
#undef S4
};
EXPORT_SYMBOL(crypto_aes_inv_sbox);

int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *key, unsigned int key_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32) return -EINVAL;
  const unsigned int nk = key_len / 4, rounds = 6 + nk, total = 4 * (rounds + 1);
  ctx->key_length = key_len;
  memcpy(ctx->key_enc, key, key_len);
  u32 rc = 1;
  for (unsigned int i = nk; i < total; i++) {
    u32 temp = ctx->key_enc[i - 1];
    if (i % nk == 0) {
      temp = subw(crypto_aes_sbox, ror32(temp, 8)) ^ rc;
      rc = mul_by_x(rc);
    } else if (nk == 8 && i % nk == 4) {
      temp = subw(crypto_aes_sbox, temp);
    }
    ctx->key_enc[i] = ctx->key_enc[i - nk] ^ temp;
  }
  // The equivalent inverse cipher's schedule.
  for (int c = 0; c < 4; c++) {
    ctx->key_dec[c] = ctx->key_enc[4 * rounds + c];
    ctx->key_dec[4 * rounds + c] = ctx->key_enc[c];
  }
  for (unsigned int r = 1; r < rounds; r++)
    for (int c = 0; c < 4; c++) ctx->key_dec[4 * r + c] = inv_mix_columns(ctx->key_enc[4 * (rounds - r) + c]);
  return 0;
}

void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in) {
  const u32 *rk = ctx->key_enc;
  const unsigned int rounds = 6 + ctx->key_length / 4;
  u32 st[4], t[4];
  memcpy(st, in, 16);
  for (int c = 0; c < 4; c++) st[c] ^= rk[c];
  pretouch(crypto_aes_sbox, st, enc_touch);
  for (unsigned int r = 1; r < rounds; r++) {
    rk += 4;
    for (int c = 0; c < 4; c++) t[c] = mix_columns(subshift(crypto_aes_sbox, st, c)) ^ rk[c];
    memcpy(st, t, sizeof(st));
  }
  rk += 4;
  for (int c = 0; c < 4; c++) t[c] = subshift(crypto_aes_sbox, st, c) ^ rk[c];
  memcpy(out, t, 16);
}

void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in) {
  const u32 *rk = ctx->key_dec;
  const unsigned int rounds = 6 + ctx->key_length / 4;
  u32 st[4], t[4];
  memcpy(st, in, 16);
  for (int c = 0; c < 4; c++) st[c] ^= rk[c];
  pretouch(crypto_aes_inv_sbox, st, dec_touch);
  for (unsigned int r = 1; r < rounds; r++) {
    rk += 4;
    for (int c = 0; c < 4; c++) t[c] = inv_mix_columns(inv_subshift(crypto_aes_inv_sbox, st, c)) ^ rk[c];
    memcpy(st, t, sizeof(st));
  }
  rk += 4;
  for (int c = 0; c < 4; c++) t[c] = inv_subshift(crypto_aes_inv_sbox, st, c) ^ rk[c];
  memcpy(out, t, 16);
}
