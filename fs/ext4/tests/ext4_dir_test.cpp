// ext4 directory records on buffers built in memory: the name hashes of
// every family and widening against values the host's debugfs computes
// ("dx_hash -h N [-s SEED] NAME"), the word packing, and the six reasons an
// entry is refused with the message each one prints.
#include "../ext4.h"
#include "../ext4_dir.h"
#include "nolvo/kernel.h"
#include "nolvo/stat.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

ktest_capture_buffer<4096> log;

// The seed 6f1d2b3c-4a5b-6c7d-8e9f-a0b1c2d3e4f5 as the superblock stores it.
constexpr u32 seed[4] = {0x3c2b1d6f, 0x7d6c5b4a, 0xb1a09f8e, 0xf5e4d3c2};

void t_name_hashes(struct ktest *t) {
  // name, version, seeded, hash, minor hash (from debugfs).
  static const struct {
    // The literal "\xff\x80" "abc" is split because a hex escape would otherwise swallow the
    // letters a, b and c as further digits.
    const char *name;
    // Versions 3, 4 and 5 repeat 0, 1 and 2 with name bytes taken as unsigned. "hello" has no byte
    // from 0x80 up, so 0 and 3 both give 0x32252546, while "caf\xe9" gives 0x65f23bce against
    // 0x7c3849d0.
    int version;
    int seeded;
    // The low bit of hash is cleared, that of minor is kept. For the empty name, version 1 turns
    // the starting word 0xefcdab89 into 0xefcdab88, and version 2 turns 0x67452301 into 0x67452300
    // but returns 0xefcdab89 unchanged as minor.
    u32 hash, minor;
  } cases[] = {
      {"a", 0, 0, 0xe74b53e2, 0x00000000},
      {"hello", 0, 0, 0x32252546, 0x00000000},
      {"lost+found", 0, 0, 0x5e2aba24, 0x00000000},
      {"file-00019999", 0, 0, 0xde4daa06, 0x00000000},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, 0, 0xccf8e87c, 0x00000000},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 0, 0, 0x477fb8ce, 0x00000000},
      {"caf\xe9", 0, 0, 0x65f23bce, 0x00000000},
      {"\xff\x80" "abc", 0, 0, 0x3938da74, 0x00000000},
      {"0123456789abcdef0123", 0, 0, 0x9dc4755c, 0x00000000},
      {"a", 1, 0, 0xd5fa7d7a, 0xacb48187},
      {"hello", 1, 0, 0x1746da32, 0x420013b5},
      {"lost+found", 1, 0, 0x591de422, 0x6ffc56e0},
      {"file-00019999", 1, 0, 0xf7f65494, 0x7e7e33ee},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 1, 0, 0xae38ae70, 0x439dc1ad},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 1, 0, 0xcf79e5d6, 0x2a5f92c9},
      {"caf\xe9", 1, 0, 0x9be4a372, 0xc33d4f19},
      {"\xff\x80" "abc", 1, 0, 0x02ca9122, 0xa6b9ef8d},
      {"0123456789abcdef0123", 1, 0, 0xfc390c3c, 0x433052d2},
      {"a", 2, 0, 0x6d0ea4c0, 0xc18922df},
      {"hello", 2, 0, 0x6f5bb1a8, 0x231917c2},
      {"lost+found", 2, 0, 0x2dbf9e80, 0xbfebee4f},
      {"file-00019999", 2, 0, 0xa3c41582, 0x698ee7de},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 2, 0, 0x4235b328, 0xaa22efb7},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 2, 0, 0x62024d76, 0xaecef662},
      {"caf\xe9", 2, 0, 0x84b3a194, 0x1cf71779},
      {"\xff\x80" "abc", 2, 0, 0xf65ec784, 0xdcb07276},
      {"0123456789abcdef0123", 2, 0, 0x5097527e, 0x62869edc},
      {"hello", 3, 0, 0x32252546, 0x00000000},
      {"caf\xe9", 3, 0, 0x7c3849d0, 0x00000000},
      {"\xff\x80" "abc", 3, 0, 0x9c36b672, 0x00000000},
      {"hello", 4, 0, 0x1746da32, 0x420013b5},
      {"caf\xe9", 4, 0, 0xab408964, 0x07893b5c},
      {"\xff\x80" "abc", 4, 0, 0x0a403204, 0x84e07820},
      {"hello", 5, 0, 0x6f5bb1a8, 0x231917c2},
      {"caf\xe9", 5, 0, 0xe665cc26, 0x417d943d},
      {"\xff\x80" "abc", 5, 0, 0x137cfbbc, 0x9e22ec97},
      {"hello", 1, 1, 0xbcea40f4, 0xb3254f86},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 1, 1, 0x310c02a6, 0x3c0e398a},
      {"caf\xe9", 1, 1, 0x41173510, 0xf0f1de86},
      {"hello", 2, 1, 0x6bc0d416, 0x97a2933f},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 2, 1, 0x2998aec2, 0xd93d074d},
      {"caf\xe9", 2, 1, 0x397243bc, 0x0e3c4cef},
      {"hello", 4, 1, 0xbcea40f4, 0xb3254f86},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 4, 1, 0x310c02a6, 0x3c0e398a},
      {"caf\xe9", 4, 1, 0x15780634, 0x81f4ee87},
      {"hello", 5, 1, 0x6bc0d416, 0x97a2933f},
      {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 5, 1, 0x2998aec2, 0xd93d074d},
      {"caf\xe9", 5, 1, 0x14f6a214, 0xd534f328},
      // The empty name: the starting values themselves.
      {"", 0, 0, 0x2547fc5a, 0x0},
      {"", 1, 0, 0xefcdab88, 0x98badcfe},
      {"", 2, 0, 0x67452300, 0xefcdab89},
  };
  for (const auto &c : cases) {
    // Both results start at 1, so an expected 0, as in the minor hash of versions 0 and 3, passes
    // only if the function stores it.
    struct ext4_dx_hash_info h = {.hash = 1, .minor_hash = 1, .hash_version = c.version,
                                  .seed = c.seeded ? seed : nullptr};
    KT_EXPECT_EQ(t, ext4_dir_name_hash(nullptr, (const u8 *)c.name, (int)strlen(c.name), &h), 0);
    // The || skips the minor hash once the hash itself is wrong; either failure prints the row it
    // came from.
    if (!KT_EXPECT_EQ(t, h.hash, c.hash) || !KT_EXPECT_EQ(t, h.minor_hash, c.minor))
      printk(KERN_INFO "hash case \"%s\" version %d seeded %d\n", c.name, c.version, c.seeded);
  }
  // Four zero seed words keep the fixed starting state; an unknown version fails with hash 0.
  static const u32 zero_seed[4] = {};
  struct ext4_dx_hash_info h = {.hash = 0, .minor_hash = 0, .hash_version = 1, .seed = zero_seed};
  ext4_dir_name_hash(nullptr, (const u8 *)"hello", 5, &h);
  KT_EXPECT_EQ(t, h.hash, 0x1746da32u);
  static const int unknown_versions[] = {6, 7, -1};
  for (int version : unknown_versions) {
    // Starts at 8 so that the zero expected below proves a store.
    h = {.hash = 8, .minor_hash = 0, .hash_version = version, .seed = nullptr};
    KT_EXPECT_EQ(t, ext4_dir_name_hash(nullptr, (const u8 *)"hello", 5, &h), -1);
    KT_EXPECT_EQ(t, h.hash, 0u);
  }
}

// A word starts as the remaining length repeated in four bytes; a name byte shifts it left by 8
// and is added, so four bytes push the pattern out completely.
void t_hash_packing(struct ktest *t) {
  // 32 bytes fill eight words exactly; one more byte leaves a word of the byte
  // on the length pattern and padding words of the remaining length.
  u32 w[8];
  u8 name[33];
  // The letters wrap after 26, so byte 28 is 'A' + 2 = 'C' and byte 32 is 'A' + 6 = 'G'.
  for (int i = 0; i < 33; i++) name[i] = (u8)('A' + i % 26);
  ext4_hash_pack_signed(name, 33, w, 8);
  KT_EXPECT_EQ(t, w[0], 0x41424344u);
  KT_EXPECT_EQ(t, w[7], 0x43444546u);  // bytes 28..31: "CDEF"
  ext4_hash_pack_signed(name + 32, 1, w, 8);
  KT_EXPECT_EQ(t, w[0], (0x01010101u << 8) + 'G');
  for (int i = 1; i < 8; i++) KT_EXPECT_EQ(t, w[i], 0x01010101u);
  // Bytes from 0x80 widen as negative numbers only in the signed packing.
  const u8 high[2] = {0x80, 0xFF};
  ext4_hash_pack_signed(high, 2, w, 4);
  // The pattern 0x02020202 shifts to 0x02020200; adding -128 gives 0x02020180, the next shift
  // 0x02018000 in 32 bits, and adding -1 gives 0x02017FFF. Unsigned, the same steps end in
  // 0x020280FF.
  KT_EXPECT_EQ(t, w[0], ((0x02020202u << 8) - 0x80) * 256 - 1);
  ext4_hash_pack_unsigned(high, 2, w, 4);
  KT_EXPECT_EQ(t, w[0], 0x020280FFu);
  KT_EXPECT_EQ(t, w[1], 0x02020202u);
}

// A directory inode on a 1 KiB-block filesystem of 100 inodes.
struct fake_dir {
  struct fs_type type;
  struct super_block sb;
  struct ext4_fs_info sbi;
  struct ext4_disk_super es;
  struct ext4_incore_inode ei;
  struct buffer_head bh;
};
fake_dir fd;

// Rebuilds the one shared fd from zero and returns the inode embedded in it, so a call also resets
// what an earlier test set, such as the feature bits.
struct inode *fake_dir_inode() {
  memset(&fd, 0, sizeof(fd));
  fd.type.name = "ext4";
  fd.sb.s_type = &fd.type;
  fd.sb.s_blocksize = 1024;
  fd.sb.s_blocksize_bits = 10;
  fd.sb.s_flags = SB_RDONLY;
  strcpy(fd.sb.s_id, "fakedir");
  fd.sb.s_fs_private = &fd.sbi;
  fd.sbi.s_sb = &fd.sb;
  fd.sbi.s_disk_super = &fd.es;
  // t_entry_checks provokes errors on purpose, so an error has to be reported and then let the run
  // go on.
  fd.sbi.s_mount_opt = EXT4_MOUNT_ERRORS_CONT;
  // Each refused row of t_entry_checks expects its own message, so none may be dropped by rate
  // limiting.
  ratelimit_record_init(&fd.sbi.s_error_ratelimit, 0, 0);
  ratelimit_record_init(&fd.sbi.s_warning_ratelimit, 0, 0);
  // The highest valid inode number: t_entry_checks has 100 accepted and 101 refused.
  fd.es.s_inode_count = 100;
  fd.es.s_error_count = 1;  // no daily report timer to arm
  fd.ei.vfs_inode.i_sb = &fd.sb;
  // This number and block 77 below reappear in the message t_entry_checks expects, "inode #12:
  // block 77".
  fd.ei.vfs_inode.i_ino = 12;
  fd.bh.b_blocknr = 77;
  return &fd.ei.vfs_inode;
}

// Stores the values unchecked so that broken records can be made. The caller has to leave 8 +
// name_len bytes after p.
void put_entry(char *p, u32 ino, u16 rec_len, u8 name_len) {
  auto *de = (struct ext4_disk_dir_entry *)p;
  de->inode = ino;
  de->rec_len = rec_len;
  de->name_len = name_len;
  de->file_type = 1;
  memset(de->name, 'n', name_len);
}

void t_entry_checks(struct ktest *t) {
  struct inode *dir = fake_dir_inode();
  static char block[1024] __attribute__((aligned(4)));
  // An entry at `at` in a 1024-byte area; null reason: sound.
  static const struct {
    unsigned int at;
    u32 ino;
    // A record needs its 8-byte header plus the name, rounded up to 4: name_len 5 needs 16, 9
    // needs 20 and 255 needs 264, so 260 is refused. It must end at the block's end or leave at
    // least 12 bytes: 1000 + 16 leaves 8 and is refused.
    u16 rec_len;
    u8 name_len;
    // A row that breaks several rules expects the first one checked: rec_len 10 is no multiple of
    // 4, yet it is reported as smaller than minimal.
    const char *reason;
  } cases[] = {
      {0, 11, 8, 1, "rec_len is smaller than minimal"},
      {0, 11, 4, 0, "rec_len is smaller than minimal"},
      {0, 11, 10, 1, "rec_len is smaller than minimal"},
      {0, 11, 14, 1, "rec_len % 4 != 0"},
      {0, 11, 1022, 1, "rec_len % 4 != 0"},
      {0, 11, 12, 5, "rec_len is too small for name_len"},
      {0, 11, 16, 9, "rec_len is too small for name_len"},
      {0, 11, 260, 255, "rec_len is too small for name_len"},
      {1000, 11, 28, 1, "directory entry overrun"},
      {0, 11, 1028, 1, "directory entry overrun"},
      {1000, 11, 16, 1, "directory entry too close to block end"},
      {0, 11, 1020, 1, "directory entry too close to block end"},
      {0, 11, 1016, 1, "directory entry too close to block end"},
      {0, 101, 12, 1, "inode out of bounds"},
      {0, 0xFFFFFFFF, 12, 1, "inode out of bounds"},
      {0, 11, 1024, 1, nullptr},   // ends exactly at the end
      {1000, 11, 24, 1, nullptr},
      {1012, 0, 12, 0, nullptr},   // an unused record closing the block
      {0, 100, 12, 4, nullptr},
      {0, 11, 264, 255, nullptr},
      {0, 11, 1012, 1, nullptr},   // leaves exactly one minimal record
  };
  for (const auto &c : cases) {
    memset(block, 0, sizeof(block));
    put_entry(block + c.at, c.ino, c.rec_len, c.name_len);
    log.start();
    // The offset argument is deliberately 5 off the real position. The message has to print it,
    // 1005 for the record at 1000, while the bounds must come from the pointers: the record at
    // 1012 ends exactly at 1024 and has to pass.
    int bad = ext4_validate_dir_entry(dir, nullptr, (const struct ext4_disk_dir_entry *)(block + c.at), &fd.bh,
                                      block, 1024, c.at + 5);
    log.stop();
    KT_EXPECT_EQ(t, bad, c.reason ? 1 : 0);
    if (!c.reason) {
      KT_EXPECT_FALSE(t, log.has("bad entry"));
      continue;
    }
    char want[200];
    snprintf(want, sizeof(want),
             "inode #12: block 77: comm %s: bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, "
             "name_len=%d, size=1024",
             current_task->comm, c.reason, c.at + 5, c.ino, c.rec_len, c.name_len);
    if (!KT_EXPECT_TRUE(t, log.has(want))) printk(KERN_INFO "want: %s\ngot: %s\n", want, log.buf);
  }
  // Every record of an area, and an area the records do not fill exactly.
  memset(block, 0, sizeof(block));
  put_entry(block, 11, 12, 1);
  put_entry(block + 12, 12, 1012, 2);
  KT_EXPECT_EQ(t, ext4_check_all_de(dir, &fd.bh, block, 1024), 0);
  log.start();
  // The second record now ends at 1012, where the zeroed bytes read as a record with rec_len 0 and
  // are refused. With a size of 1016 the second record itself fails, leaving 4 bytes where 12 are
  // needed.
  put_entry(block + 12, 12, 1000, 2);
  KT_EXPECT_EQ(t, ext4_check_all_de(dir, &fd.bh, block, 1024), -EFSCORRUPTED);
  KT_EXPECT_EQ(t, ext4_check_all_de(dir, &fd.bh, block, 1016), -EFSCORRUPTED);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("ext4_check_all_de"));
}

void t_listing_types(struct ktest *t) {
  struct inode *dir = fake_dir_inode();
  // Indexed by the file type code stored in the entry; 8 and 9 lie past the last known code and
  // must give DT_UNKNOWN.
  static const unsigned char want[] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK,
                                       DT_UNKNOWN, DT_UNKNOWN};
  // Set after fake_dir_inode, which clears the feature word. The type byte counts only with this
  // feature, so code 2 gives DT_DIR here and DT_UNKNOWN once the word is zero again below.
  fd.es.s_incompat_features = EXT4_FEATURE_INCOMPAT_FILETYPE;
  for (unsigned int code = 0; code < ARRAY_SIZE(want); code++)
    KT_EXPECT_EQ(t, ext4_filetype_to_dtype(dir->i_sb, (u8)code), want[code]);
  KT_EXPECT_EQ(t, ext4_filetype_to_dtype(dir->i_sb, EXT4_FT_DIR_CSUM), DT_UNKNOWN);
  fd.es.s_incompat_features = 0;
  KT_EXPECT_EQ(t, ext4_filetype_to_dtype(dir->i_sb, 2), DT_UNKNOWN);
}

const struct ktest_case ext4_dir_cases[] = {
    KTEST_CASE(t_name_hashes),
    KTEST_CASE(t_hash_packing),
    KTEST_CASE(t_entry_checks),
    KTEST_CASE(t_listing_types),
};

}  // namespace

KTEST_SUITE(ext4_dir, ext4_dir_cases);
