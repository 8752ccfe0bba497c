// AES as a single-block cipher, table driven: four round tables per
// direction (the S-box or inverse S-box combined with the column mixing,
// rotated to each byte position) and four last-round tables, over the
// library's key schedules.
#include "bytes.h"
#include "crypto/aes.h"
#include "internal.h"
#include "nolvo/export.h"
#include "nolvo/aes.h"
#include "nolvo/bitops.h"

namespace {

struct aes_tables {
  u32 t[4][256];
};

// Doubles in AES's field of 256 elements. A bit shifted out of the top is folded back with 0x1b:
// 0x57 gives 0xae, and 0x80 gives 0x1b.
constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Shift-and-add multiplication with XOR as the addition: 0x57 times 0x13 is 0x57 ^ 0xae ^ 0x07 =
// 0xfe.
constexpr u8 gmul(u8 a, u8 b) {
  u8 p = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

struct sbox_pair {
  u8 fwd[256];
  u8 inv[256];
};

// The S-box from the multiplicative inverse and the affine map.
constexpr sbox_pair make_sboxes() {
  sbox_pair s{};
  for (unsigned int x = 0; x < 256; x++) {
    u8 inv = 0;
    if (x)
      for (unsigned int y = 1; y < 256; y++)
        if (gmul((u8)x, (u8)y) == 1) {
          // The inverse is found by trial, which costs nothing at run time since the tables are
          // built by constexpr evaluation. Zero has no inverse and keeps 0.
          inv = (u8)y;
          break;
        }
    u8 b = inv, r = 0x63;
    // XORs the inverse and its rotations by 1 to 4 bits into 0x63. For x = 1 that is 0x01 ^ 0x02 ^
    // 0x04 ^ 0x08 ^ 0x10 = 0x1f, giving 0x7c.
    for (int i = 0; i < 5; i++) {
      r ^= b;
      b = (u8)((b << 1) | (b >> 7));
    }
    s.fwd[x] = r;
  }
  // Needs the forward table complete; as that is a permutation, every inverse slot gets filled.
  for (unsigned int x = 0; x < 256; x++) s.inv[s.fwd[x]] = (u8)x;
  return s;
}

constexpr sbox_pair sboxes = make_sboxes();
// Stops the build if the derivation above is altered so that these known S-box values no longer
// come out.
static_assert(sboxes.fwd[0] == 0x63 && sboxes.fwd[0x53] == 0xed && sboxes.inv[0] == 0x52);

// Zero is handled apart because shifting a 32-bit value by 32 is undefined.
constexpr u32 rot8(u32 w, int n) { return n ? (w << (8 * n)) | (w >> (32 - 8 * n)) : w; }

constexpr aes_tables make_round(bool enc) {
  aes_tables t{};
  for (unsigned int x = 0; x < 256; x++) {
    u32 w;
    if (enc) {
      u8 s = sboxes.fwd[x];
      // The low byte is row 0 of the column, matching the little-endian loads. For x = 0, s is
      // 0x63 and the word is 0xa56363c6.
      w = (u32)gmul(s, 2) | (u32)s << 8 | (u32)s << 16 | (u32)gmul(s, 3) << 24;
    } else {
      u8 s = sboxes.inv[x];
      w = (u32)gmul(s, 14) | (u32)gmul(s, 9) << 8 | (u32)gmul(s, 13) << 16 | (u32)gmul(s, 11) << 24;
    }
    for (int i = 0; i < 4; i++) t.t[i][x] = rot8(w, i);
  }
  return t;
}

// The last round has no column mixing, so an entry is the bare S-box byte moved to its row.
constexpr aes_tables make_last(bool enc) {
  aes_tables t{};
  for (unsigned int x = 0; x < 256; x++) {
    u32 s = enc ? sboxes.fwd[x] : sboxes.inv[x];
    for (int i = 0; i < 4; i++) t.t[i][x] = s << (8 * i);
  }
  return t;
}

constexpr aes_tables ft = make_round(true), it = make_round(false), fl = make_last(true), il = make_last(false);

} // namespace

// C++ cannot initialize one array from another, so the macros spell out all 256 elements of each
// table.
#define TABLE_COPY(src) \
  { COPY256(src.t[0]), COPY256(src.t[1]), COPY256(src.t[2]), COPY256(src.t[3]) }
#define C4(a, i) a[i], a[i + 1], a[i + 2], a[i + 3]
#define C16(a, i) C4(a, i), C4(a, i + 4), C4(a, i + 8), C4(a, i + 12)
#define COPY256(a)                                                                                     \
  {C16(a, 0), C16(a, 16), C16(a, 32), C16(a, 48), C16(a, 64), C16(a, 80), C16(a, 96), C16(a, 112), \
   C16(a, 128), C16(a, 144), C16(a, 160), C16(a, 176), C16(a, 192), C16(a, 208), C16(a, 224), C16(a, 240)}

const u32 crypto_ft_tab[4][256] __attribute__((aligned(64))) = TABLE_COPY(ft);
const u32 crypto_it_tab[4][256] __attribute__((aligned(64))) = TABLE_COPY(it);
static const u32 crypto_fl_tab[4][256] __attribute__((aligned(64))) = TABLE_COPY(fl);
static const u32 crypto_il_tab[4][256] __attribute__((aligned(64))) = TABLE_COPY(il);

static inline u32 byte_of(u32 w, int n) { return (w >> (8 * n)) & 0xff; }

// One column of a forward round: the bytes of the four columns it draws on.
#define F_COL(tab, a, b, c, d) (tab[0][byte_of(a, 0)] ^ tab[1][byte_of(b, 1)] ^ tab[2][byte_of(c, 2)] ^ tab[3][byte_of(d, 3)])

// Fills both key_enc and key_dec, so one call prepares either direction; the result is that of
// aes_expandkey.
int crypto_aes_set_key(struct crypto_transform *tfm, const u8 *in_key, unsigned int key_len) {
  return aes_expandkey((struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), in_key, key_len);
}

static void crypto_aes_encrypt(struct crypto_transform *tfm, u8 *out, const u8 *in) {
  const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
  const u32 *kp = ctx->key_enc;
  // Key lengths of 16, 24 and 32 bytes give 10, 12 and 14 rounds. The loop runs one fewer, leaving
  // the last round to the unmixed tables.
  int rounds = 6 + (int)ctx->key_length / 4;
  u32 s0 = load_le32(in) ^ kp[0], s1 = load_le32(in + 4) ^ kp[1];
  u32 s2 = load_le32(in + 8) ^ kp[2], s3 = load_le32(in + 12) ^ kp[3];
  for (int r = 1; r < rounds; r++) {
    kp += 4;
    // The four columns are computed into temporaries because each one draws on all of the old
    // state. Taking byte n from the column n places further on is the row shift.
    u32 t0 = F_COL(crypto_ft_tab, s0, s1, s2, s3) ^ kp[0];
    u32 t1 = F_COL(crypto_ft_tab, s1, s2, s3, s0) ^ kp[1];
    u32 t2 = F_COL(crypto_ft_tab, s2, s3, s0, s1) ^ kp[2];
    u32 t3 = F_COL(crypto_ft_tab, s3, s0, s1, s2) ^ kp[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  kp += 4;
  // The whole input was loaded before this first store, so out may be the same buffer as in.
  store_le32(out, F_COL(crypto_fl_tab, s0, s1, s2, s3) ^ kp[0]);
  store_le32(out + 4, F_COL(crypto_fl_tab, s1, s2, s3, s0) ^ kp[1]);
  store_le32(out + 8, F_COL(crypto_fl_tab, s2, s3, s0, s1) ^ kp[2]);
  store_le32(out + 12, F_COL(crypto_fl_tab, s3, s0, s1, s2) ^ kp[3]);
}

static void crypto_aes_decrypt(struct crypto_transform *tfm, u8 *out, const u8 *in) {
  const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
  // The tables apply the inverse mixing before the round key is added, so key_dec must hold its
  // keys in decryption order, with the inverse mixing already applied to the middle ones.
  const u32 *kp = ctx->key_dec;
  int rounds = 6 + (int)ctx->key_length / 4;
  u32 s0 = load_le32(in) ^ kp[0], s1 = load_le32(in + 4) ^ kp[1];
  u32 s2 = load_le32(in + 8) ^ kp[2], s3 = load_le32(in + 12) ^ kp[3];
  for (int r = 1; r < rounds; r++) {
    kp += 4;
    // The columns are taken in the opposite order to encryption, which undoes the row shift.
    u32 t0 = F_COL(crypto_it_tab, s0, s3, s2, s1) ^ kp[0];
    u32 t1 = F_COL(crypto_it_tab, s1, s0, s3, s2) ^ kp[1];
    u32 t2 = F_COL(crypto_it_tab, s2, s1, s0, s3) ^ kp[2];
    u32 t3 = F_COL(crypto_it_tab, s3, s2, s1, s0) ^ kp[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  kp += 4;
  store_le32(out, F_COL(crypto_il_tab, s0, s3, s2, s1) ^ kp[0]);
  store_le32(out + 4, F_COL(crypto_il_tab, s1, s0, s3, s2) ^ kp[1]);
  store_le32(out + 8, F_COL(crypto_il_tab, s2, s1, s0, s3) ^ kp[2]);
  store_le32(out + 12, F_COL(crypto_il_tab, s3, s2, s1, s0) ^ kp[3]);
}

static struct crypto_alg aes_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(struct crypto_aes_ctx),
    .cra_priority = 100,
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_u = {.cipher = {.cia_min_keysize = 16,
                         .cia_max_keysize = 32,
                         .cia_setkey = crypto_aes_set_key,
                         .cia_encrypt = crypto_aes_encrypt,
                         .cia_decrypt = crypto_aes_decrypt}},
};

int aes_generic_init(void) { return crypto_register_alg(&aes_alg); }

// Ciphers in modules share the key setting and the round tables.
EXPORT_SYMBOL(crypto_aes_set_key);
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_it_tab);
