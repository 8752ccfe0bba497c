// The journal's on-disk records: the superblock, the common block header,
// descriptor tags and tail, commit and revoke blocks.  Every multi-byte
// field is big-endian; fields are kept in disk order and read through
// jbd2_be32/jbd2_be64.
#pragma once

#include "nolvo/types.h"

constexpr u32 JBD2_MAGIC = 0xC03B3998u;

// Block types of the common header.
constexpr u32 JBD2_DESCRIPTOR_BLOCK = 1;
constexpr u32 JBD2_COMMIT_BLOCK = 2;
constexpr u32 JBD2_SUPERBLOCK_V1 = 3;
constexpr u32 JBD2_SUPERBLOCK_V2 = 4;
constexpr u32 JBD2_REVOKE_BLOCK = 5;

// Feature bits.
constexpr u32 JBD2_FEATURE_COMPAT_CHECKSUM = 0x1;        // compat_data_crc32: checksum version 1
constexpr u32 JBD2_FEATURE_INCOMPAT_REVOKE = 0x1;
constexpr u32 JBD2_FEATURE_INCOMPAT_64BIT = 0x2;         // wide block numbers
constexpr u32 JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT = 0x4;
constexpr u32 JBD2_FEATURE_INCOMPAT_CSUM_V2 = 0x8;
constexpr u32 JBD2_FEATURE_INCOMPAT_CSUM_V3 = 0x10;
constexpr u32 JBD2_FEATURE_INCOMPAT_FAST_COMMIT = 0x20;
constexpr u32 JBD2_KNOWN_COMPAT_FEATURES = 0x1;
constexpr u32 JBD2_KNOWN_ROCOMPAT_FEATURES = 0x0;
constexpr u32 JBD2_KNOWN_INCOMPAT_FEATURES = 0x3F;

// Tag flags (16 bits at offset 6 of every tag form).
constexpr u16 JBD2_FLAG_ESCAPE = 0x1;
constexpr u16 JBD2_FLAG_SAME_UUID = 0x2;
constexpr u16 JBD2_FLAG_LAST_TAG = 0x8;

constexpr u8 JBD2_CRC32C_CHKSUM = 4;   // the only accepted checksum_kind
constexpr u8 JBD2_CRC32_CHKSUM = 1;    // crc_kind of a version 1 commit block
constexpr u8 JBD2_CRC32_CHKSUM_SIZE = 4;

constexpr u32 JBD2_MIN_JOURNAL_BLOCKS = 1024;
constexpr u32 JBD2_DEFAULT_FC_BLOCKS = 256;   // fc_block_count 0
constexpr u32 JBD2_SUPERBLOCK_SIZE = 1024;    // the bytes the superblock checksum covers

static inline u32 jbd2_be32(u32 v) { return __builtin_bswap32(v); }
static inline u16 jbd2_be16(u16 v) { return __builtin_bswap16(v); }
static inline u64 jbd2_be64(u64 v) { return __builtin_bswap64(v); }

struct jbd2_disk_header {
  __be32 h_magic;
  __be32 h_blocktype;
  __be32 h_sequence;
};
static_assert(sizeof(jbd2_disk_header) == 12);

struct jbd2_disk_super {
  struct jbd2_disk_header s_header;
  __be32 s_blocksize;          // journal_block_size
  __be32 s_maxlen;             // total_blocks
  __be32 s_first;              // first_log_block
  __be32 s_sequence;           // start_sequence
  __be32 s_start;              // log_start; 0: clean
  __be32 s_errno;              // error_code (signed)
  __be32 s_feature_compat;
  __be32 s_feature_incompat;
  __be32 s_feature_ro_compat;
  u8 s_uuid[16];
  __be32 s_nr_users;           // user_count
  __be32 s_reserved_words[3];
  u8 s_checksum_type;          // checksum_kind
  u8 s_padding2[3];
  __be32 s_num_fc_blks;        // fc_block_count; 0 means 256
  __be32 s_padding[41];
  __be32 s_checksum;           // sb_checksum
  u8 s_users[16 * 48];
};
static_assert(sizeof(jbd2_disk_super) == 1024);
static_assert(__builtin_offsetof(jbd2_disk_super, s_feature_compat) == 36);
static_assert(__builtin_offsetof(jbd2_disk_super, s_uuid) == 48);
static_assert(__builtin_offsetof(jbd2_disk_super, s_nr_users) == 64);
static_assert(__builtin_offsetof(jbd2_disk_super, s_checksum_type) == 80);
static_assert(__builtin_offsetof(jbd2_disk_super, s_num_fc_blks) == 84);
static_assert(__builtin_offsetof(jbd2_disk_super, s_checksum) == 252);
static_assert(__builtin_offsetof(jbd2_disk_super, s_users) == 256);

// The largest tag form (checksum version 3); the smaller forms are
// prefixes of the version 2 / plain layouts below and are read through
// jbd2_tag_block / jbd2_tag_flags.
struct jbd2_disk_tag3 {
  __be32 t_blocknr;
  __be32 t_flags;              // flag bits in the low 16 bits (bytes 6 and 7)
  __be32 t_blocknr_high;
  __be32 t_checksum;
};
static_assert(sizeof(jbd2_disk_tag3) == 16);

struct jbd2_disk_tag {
  __be32 t_blocknr;
  __be16 t_checksum;           // low 16 bits of the tag checksum (version 2)
  __be16 t_flags;
  __be32 t_blocknr_high;       // with wide block numbers only
};
static_assert(sizeof(jbd2_disk_tag) == 12);
static_assert(__builtin_offsetof(jbd2_disk_tag, t_flags) == 6);

struct jbd2_disk_tail {
  __be32 t_checksum;
};
static_assert(sizeof(jbd2_disk_tail) == 4);

struct jbd2_disk_commit {
  struct jbd2_disk_header c_header;
  u8 h_chksum_type;            // crc_kind
  u8 h_chksum_size;            // crc_size
  u8 h_padding[2];
  __be32 h_chksum[8];          // crc_words
  __be64 h_commit_sec;
  __be32 h_commit_nsec;
} __attribute__((packed));
static_assert(sizeof(jbd2_disk_commit) == 60);
static_assert(__builtin_offsetof(jbd2_disk_commit, h_commit_sec) == 48);

struct jbd2_disk_revoke_header {
  struct jbd2_disk_header r_header;
  __be32 r_count;              // used_bytes, header included
};
static_assert(sizeof(jbd2_disk_revoke_header) == 16);
