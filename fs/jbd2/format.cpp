// The journal's block formats: feature tests, tag sizes and forms, the
// log wrap, and the block checksums (CRC32C, and the big-endian CRC-32 of
// version 1 commit blocks, which is computed by recovery and the commit).
#include "nolvo/jbd2.h"

#include "crypto/hash.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/string.h"

// Derives the journal's on-disk layout from its feature bits and computes and checks its block
// checksums. The feature tests choose tag and tail sizes, which in turn fix how many records a
// block holds and where its checksum lies. Each set and verify pair shares one helper that counts
// the checksum field as zero, so both sides hash the same bytes. Stored values are big-endian.
bool jbd2_has_feature_compat(const journal_t *j, u32 bit) {
  return j->j_version >= 2 && j->j_super && (jbd2_be32(j->j_super->s_feature_compat) & bit);
}

bool jbd2_has_feature_incompat(const journal_t *j, u32 bit) {
  return j->j_version >= 2 && j->j_super && (jbd2_be32(j->j_super->s_feature_incompat) & bit);
}

// Either bit is enough, but without a loaded CRC32C transform the journal counts as having no
// checksums: no tail is reserved, setters do nothing and verifiers accept.
bool jbd2_journal_has_csum_v2or3(const journal_t *j) {
  return j->j_crc32c &&
         jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3);
}

static u32 tail_size(const journal_t *j) { return jbd2_journal_has_csum_v2or3(j) ? sizeof(jbd2_disk_tail) : 0; }

int jbd2_tag_size(const journal_t *j) {
  if (j->j_version < 2) return 8;
  // Tested first because this tag has one size with or without 64BIT. The older 12-byte tag
  // varies: CSUM_V2 without 64BIT gives 12 + 2 - 4 = 10.
  if (jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3)) return sizeof(jbd2_disk_tag3);
  int sz = sizeof(jbd2_disk_tag);
  if (jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V2)) sz += 2;
  if (!jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT)) sz -= 4;
  return sz;
}

int jbd2_revokes_per_block(const journal_t *j) {
  int record = jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT) ? 8 : 4;
  // Rounds down to whole records: a 4096-byte block with 64BIT and a 4-byte tail holds (4096 - 16
  // - 4) / 8 = 509.
  return (j->j_block_size - (int)sizeof(jbd2_disk_revoke_header) - (int)tail_size(j)) / record;
}

int jbd2_tags_per_block(const journal_t *j) {
  int space = j->j_block_size - (int)sizeof(jbd2_disk_header) - 16 - (int)tail_size(j) - 16;
  return space / jbd2_tag_size(j);
}

// j_log_end is exclusive: with first 1 and end 1024, block 1023 is followed by 1.
u32 jbd2_log_next(const journal_t *j, u32 b) { return b + 1 == j->j_log_end ? j->j_log_first : b + 1; }

// The CRC is placed directly in the descriptor's context and read back without a final inversion,
// so a result can be passed in as `crc` to continue over the next piece.
u32 jbd2_chksum(const journal_t *j, u32 crc, const void *data, size_t len) {
  SHASH_DESC_ON_STACK(desc, j->j_crc32c);
  desc->tfm = j->j_crc32c;
  *(u32 *)shash_desc_ctx(desc) = crc;
  int err = crypto_shash_update(desc, (const u8 *)data, (unsigned int)len);
  WARN_ON(err);
  return *(u32 *)shash_desc_ctx(desc);
}

u32 jbd2_superblock_csum(const journal_t *j, const struct jbd2_disk_super *sb) {
  // The checksum field counts as zero.
  constexpr size_t off = __builtin_offsetof(jbd2_disk_super, s_checksum);
  const u32 zero = 0;
  // Starts from all ones, not from j_crc_seed as the other blocks do.
  u32 crc = jbd2_chksum(j, ~0u, sb, off);
  crc = jbd2_chksum(j, crc, &zero, sizeof(zero));
  return jbd2_chksum(j, crc, (const u8 *)sb + off + 4, JBD2_SUPERBLOCK_SIZE - off - 4);
}

// CRC32C from the seed over a whole block whose 4 bytes at `field` count as zero.
static u32 block_csum_zeroed(const journal_t *j, const void *buf, size_t field, size_t width) {
  // Limits `width` to 8 bytes.
  const u8 zeros[8] = {};
  size_t bs = (size_t)j->j_block_size;
  u32 crc = jbd2_chksum(j, j->j_crc_seed, buf, field);
  crc = jbd2_chksum(j, crc, zeros, width);
  return jbd2_chksum(j, crc, (const u8 *)buf + field + width, bs - field - width);
}

bool jbd2_descriptor_block_csum_verify(const journal_t *j, const void *buf) {
  if (!jbd2_journal_has_csum_v2or3(j)) return true;
  size_t field = (size_t)j->j_block_size - sizeof(jbd2_disk_tail);
  u32 stored;
  memcpy(&stored, (const u8 *)buf + field, 4);
  return jbd2_be32(stored) == block_csum_zeroed(j, buf, field, 4);
}

void jbd2_descriptor_block_csum_set(const journal_t *j, struct buffer_head *bh) {
  if (!jbd2_journal_has_csum_v2or3(j)) return;
  size_t field = (size_t)j->j_block_size - sizeof(jbd2_disk_tail);
  u32 v = jbd2_be32(block_csum_zeroed(j, bh->b_bytes, field, 4));
  memcpy((u8 *)bh->b_bytes + field, &v, 4);
}

// The commit checksum treats crc_kind, crc_size (and the pad) and word 0 as zero.
static u32 commit_csum(const journal_t *j, const void *buf) {
  // Fields are zeroed in a copy, so verifying leaves the caller's block unchanged.
  struct jbd2_disk_commit c;
  memcpy(&c, buf, sizeof(c));
  c.h_chksum_type = 0;
  c.h_chksum_size = 0;
  c.h_chksum[0] = 0;
  u32 crc = jbd2_chksum(j, j->j_crc_seed, &c, sizeof(c));
  return jbd2_chksum(j, crc, (const u8 *)buf + sizeof(c), (size_t)j->j_block_size - sizeof(c));
}

bool jbd2_commit_block_csum_verify(const journal_t *j, const void *buf) {
  if (!jbd2_journal_has_csum_v2or3(j)) return true;
  const struct jbd2_disk_commit *c = (const struct jbd2_disk_commit *)buf;
  u32 stored;
  memcpy(&stored, &c->h_chksum[0], 4);
  return jbd2_be32(stored) == commit_csum(j, buf);
}

// Must be the last change to the block, since the checksum covers all of it. Without v2 or v3
// checksums the fields keep what they hold.
void jbd2_commit_block_csum_set(const journal_t *j, struct buffer_head *bh) {
  if (!jbd2_journal_has_csum_v2or3(j)) return;
  struct jbd2_disk_commit *c = (struct jbd2_disk_commit *)bh->b_bytes;
  c->h_chksum_type = 0;
  c->h_chksum_size = 0;
  c->h_chksum[0] = 0;
  u32 v = jbd2_be32(commit_csum(j, bh->b_bytes));
  memcpy(&c->h_chksum[0], &v, 4);
}

u32 jbd2_tag_csum(const journal_t *j, tid_t tid, const void *logged, size_t len) {
  // Hashing the transaction id first makes a stale copy from an earlier transaction fail even when
  // its contents are identical. Big-endian form gives the same sum on every machine.
  u32 seq = jbd2_be32(tid);
  u32 crc = jbd2_chksum(j, j->j_crc_seed, &seq, sizeof(seq));
  return jbd2_chksum(j, crc, logged, len);
}

bool jbd2_block_tag_csum_verify(const journal_t *j, const void *tag, const void *logged, tid_t tid) {
  if (!jbd2_journal_has_csum_v2or3(j)) return true;
  u32 csum = jbd2_tag_csum(j, tid, logged, (size_t)j->j_block_size);
  if (jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3)) {
    u32 stored;
    memcpy(&stored, (const u8 *)tag + __builtin_offsetof(jbd2_disk_tag3, t_checksum), 4);
    return jbd2_be32(stored) == csum;
  }
  // The older tag has room for only the low half: a sum of 0x12345678 is compared as 0x5678.
  u16 stored;
  memcpy(&stored, (const u8 *)tag + __builtin_offsetof(jbd2_disk_tag, t_checksum), 2);
  return jbd2_be16(stored) == (u16)csum;
}

void jbd2_block_tag_csum_set(const journal_t *j, void *tag, const void *logged, tid_t tid) {
  if (!jbd2_journal_has_csum_v2or3(j)) return;
  u32 csum = jbd2_tag_csum(j, tid, logged, (size_t)j->j_block_size);
  if (jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V3)) {
    u32 v = jbd2_be32(csum);
    memcpy((u8 *)tag + __builtin_offsetof(jbd2_disk_tag3, t_checksum), &v, 4);
  } else {
    u16 v = jbd2_be16((u16)csum);
    memcpy((u8 *)tag + __builtin_offsetof(jbd2_disk_tag, t_checksum), &v, 2);
  }
}

u64 jbd2_tag_block(const journal_t *j, const void *tag) {
  u32 lo, hi = 0;
  // Tags of 10 bytes are not 4-byte aligned, hence memcpy instead of a direct load.
  memcpy(&lo, tag, 4);
  u64 block = jbd2_be32(lo);
  if (jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_64BIT)) {
    // Read only with 64BIT; in an 8-byte tag, offset 8 already belongs to what follows.
    memcpy(&hi, (const u8 *)tag + 8, 4);
    block |= (u64)jbd2_be32(hi) << 32;
  }
  return block;
}

u16 jbd2_tag_flags(const journal_t *, const void *tag) {
  u16 flags;
  // Offset 6 suits both forms: the older tag keeps 16-bit flags there, and the CSUM_V3 tag has the
  // low half of its big-endian 32-bit flags.
  memcpy(&flags, (const u8 *)tag + 6, 2);
  return jbd2_be16(flags);
}
