// ext4 directory name hashes: the legacy, half-MD4 and TEA families, each in
// a variant that widens name bytes as signed chars and one that widens them
// as unsigned chars.  The hash orders the names of an indexed directory on
// disk, so every bit of it is fixed: changing it breaks existing indexes.
#include "ext4.h"
#include "ext4_dir.h"
#include "nolvo/bitops.h"

namespace {

constexpr u32 legacy_hash(const u8 *name, int len, bool unsigned_bytes) {
  u32 h0 = 0x12A3FE2D, h1 = 0x37ABE8F9;
  for (int i = 0; i < len; i++) {
    u32 b = unsigned_bytes ? (u32)name[i] : (u32)(s32)(s8)name[i];
    u32 x = h1 + (h0 ^ (b * 7152373u));
    if (x & 0x80000000u) x -= 0x7FFFFFFF;
    h1 = h0;
    h0 = x;
  }
  return h0 << 1;
}

// Packs up to `num` * 4 of the `len` remaining name bytes into `num` words;
// the words the name does not reach are filled with the length pattern.
void pack(const u8 *msg, int len, u32 *buf, int num, bool unsigned_bytes) {
  u32 pad = (u32)len | ((u32)len << 8);
  pad |= pad << 16;
  u32 val = pad;
  int use = len < num * 4 ? len : num * 4;
  for (int i = 0; i < use; i++) {
    u32 b = unsigned_bytes ? (u32)msg[i] : (u32)(s32)(s8)msg[i];
    val = (val << 8) + b;
    if (i % 4 == 3) {
      *buf++ = val;
      val = pad;
      num--;
    }
  }
  if (--num >= 0) *buf++ = val;
  while (--num >= 0) *buf++ = pad;
}

constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))
constexpr u32 K1 = 0, K2 = 0x5A827999, K3 = 0x6ED9EBA1;

void half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  ROUND(F, a, b, c, d, in[0] + K1, 3);
  ROUND(F, d, a, b, c, in[1] + K1, 7);
  ROUND(F, c, d, a, b, in[2] + K1, 11);
  ROUND(F, b, c, d, a, in[3] + K1, 19);
  ROUND(F, a, b, c, d, in[4] + K1, 3);
  ROUND(F, d, a, b, c, in[5] + K1, 7);
  ROUND(F, c, d, a, b, in[6] + K1, 11);
  ROUND(F, b, c, d, a, in[7] + K1, 19);
  ROUND(G, a, b, c, d, in[1] + K2, 3);
  ROUND(G, d, a, b, c, in[3] + K2, 5);
  ROUND(G, c, d, a, b, in[5] + K2, 9);
  ROUND(G, b, c, d, a, in[7] + K2, 13);
  ROUND(G, a, b, c, d, in[0] + K2, 3);
  ROUND(G, d, a, b, c, in[2] + K2, 5);
  ROUND(G, c, d, a, b, in[4] + K2, 9);
  ROUND(G, b, c, d, a, in[6] + K2, 13);
  ROUND(H, a, b, c, d, in[3] + K3, 3);
  ROUND(H, d, a, b, c, in[7] + K3, 9);
  ROUND(H, c, d, a, b, in[2] + K3, 11);
  ROUND(H, b, c, d, a, in[6] + K3, 15);
  ROUND(H, a, b, c, d, in[1] + K3, 3);
  ROUND(H, d, a, b, c, in[5] + K3, 9);
  ROUND(H, c, d, a, b, in[0] + K3, 11);
  ROUND(H, b, c, d, a, in[4] + K3, 15);
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}
#undef ROUND

void tea_transform(u32 buf[4], const u32 in[4]) {
  u32 sum = 0, x = buf[0], y = buf[1];
  const u32 a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 16; n > 0; n--) {
    sum += 0x9E3779B9;
    x += ((y << 4) + a) ^ (y + sum) ^ ((y >> 5) + b);
    y += ((x << 4) + c) ^ (x + sum) ^ ((x >> 5) + d);
  }
  buf[0] += x;
  buf[1] += y;
}

}  // namespace

void ext4_hash_pack_signed(const u8 *msg, int len, u32 *buf, int num) { pack(msg, len, buf, num, false); }
void ext4_hash_pack_unsigned(const u8 *msg, int len, u32 *buf, int num) { pack(msg, len, buf, num, true); }

int ext4_dir_name_hash(const struct inode *, const u8 *name, int len, struct ext4_dx_hash_info *hinfo) {
  u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  u32 in[8];
  u32 hash, minor_hash = 0;
  // A seed of four zero words leaves the fixed starting state.
  if (hinfo->seed) {
    int i;
    for (i = 0; i < 4; i++)
      if (hinfo->seed[i]) break;
    if (i < 4)
      for (i = 0; i < 4; i++) buf[i] = hinfo->seed[i];
  }
  const bool unsigned_bytes = hinfo->hash_version >= EXT4_DX_HASH_LEGACY_UNSIGNED;
  switch (hinfo->hash_version) {
    case EXT4_DX_HASH_LEGACY:
    case EXT4_DX_HASH_LEGACY_UNSIGNED:
      hash = legacy_hash(name, len, unsigned_bytes);
      break;
    case EXT4_DX_HASH_HALF_MD4:
    case EXT4_DX_HASH_HALF_MD4_UNSIGNED:
      for (const u8 *p = name; len > 0; p += 32, len -= 32) {
        pack(p, len, in, 8, unsigned_bytes);
        half_md4_transform(buf, in);
      }
      hash = buf[1];
      minor_hash = buf[2];
      break;
    case EXT4_DX_HASH_TEA:
    case EXT4_DX_HASH_TEA_UNSIGNED:
      for (const u8 *p = name; len > 0; p += 16, len -= 16) {
        pack(p, len, in, 4, unsigned_bytes);
        tea_transform(buf, in);
      }
      hash = buf[0];
      minor_hash = buf[1];
      break;
    default:
      hinfo->hash = 0;
      return -1;
  }
  // Bit 0 is the index's continuation marker, and the 32-bit end-of-directory
  // position (0x7FFFFFFF) must never be a name's position.
  hash &= ~1u;
  if (hash == (EXT4_HTREE_EOF_32BIT << 1)) hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
  hinfo->hash = hash;
  hinfo->minor_hash = minor_hash;
  return 0;
}
