// ext4's hashed directory index on a host-made image (mkfs.ext4 -d, then
// e2fsck -fyD; tools/make-ext4-dir-images.py): "d" holds 3 000 names under
// a root with two interior nodes (blocks 189 and 190) over 189 leaves, with
// metadata checksums, and "coll", one block listed by the legacy hash with
// two names of the same hash.  Each case edits the cached root or node block,
// descends, and puts the bytes back: every refusal of the descent with its
// warning, the reads it refuses outright, block numbers with high bits, a
// third level built from a leaf, and the index checksum; then lookups
// through the index and the linear fall-back, a name refused when the
// whole path of an index at its deepest is full, the emptiness test of a
// damaged empty directory, the link counts of very full ones, what link,
// rename and mkdir refuse before changing anything, and a one-block
// directory whose damaged records keep it from becoming indexed.
#include "../ext4.h"
#include "../ext4_dir.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/fs_super.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../../tests/toyfs.h"

namespace {

ktest_capture_buffer<8192> log;
constexpr u32 NODE0 = 189, NODE1 = 190, DIR_BLOCKS = 191;

struct mount *mnt;
struct inode *dir;

bool setup(struct ktest *t) {
  if (dir) return true;
  struct fs_type *type = get_fs_type("ext4");
  if (!KT_EXPECT_TRUE(t, type != nullptr)) return false;
  init_unlink("e4htree");
  if (!KT_EXPECT_EQ(t, init_mknod("e4htree", S_IFBLK | 0600, MKDEV(8, 0)), 0)) return false;
  for (int tries = 0; tries < 100; tries++) {
    mnt = vfs_kern_mount(type, SB_RDONLY, "e4htree", (char *)"");
    if (!IS_ERR(mnt)) break;
    msleep(100);
  }
  if (!KT_EXPECT_FALSE(t, IS_ERR(mnt))) return false;
  struct super_block *sb = mnt->mnt_sb;
  // Every case's messages are read back: no burst limit.
  ratelimit_record_init(&EXT4_SB(sb)->s_warning_ratelimit, 0, 0);
  ratelimit_record_init(&EXT4_SB(sb)->s_error_ratelimit, 0, 0);
  struct inode *root = d_inode(sb->s_root);
  static const struct hashed_name d_name = HASHED_NAME_INIT("d", 1);
  struct ext4_disk_dir_entry *de;
  struct buffer_head *bh = __ext4_find_entry(root, &d_name, &de, nullptr);
  if (!KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) return false;
  u32 ino = de->inode;
  brelse(bh);
  dir = ext4_iget(sb, ino, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(dir))) {
    dir = nullptr;
    return false;
  }
  KT_EXPECT_EQ(t, (u32)(dir->i_size >> 10), DIR_BLOCKS);
  return true;
}

// The cached directory block, read (and so verified) once.
char *block_bytes(struct ktest *t, u32 block, struct buffer_head **bhp) {
  struct buffer_head *bh = ext4_bread(nullptr, dir, block, 0);
  if (!KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) return nullptr;
  *bhp = bh;
  return bh->b_bytes;
}

enum class where : u8 { root, node0, none };
enum class want : u8 { found, bad_index, corrupt, bad_crc };

void t_dx_probe(struct ktest *t) {
  if (!setup(t)) return;
  struct ext4_fs_info *sbi = EXT4_SB(dir->i_sb);
  // Root: info at 24 (hash version 28, indirect levels 30, flags 31), limit
  // 32, count 34, entry 0's block 36, entry 1 at 40.  Node: limit 8, count
  // 10, entry 0's block 12.
  static const struct {
    const char *label;
    where block;
    unsigned int offset, width;
    u32 value;
    bool largedir;
    u32 hash;
    want result;
    const char *message;
    u32 leaf;  // found: the leaf the path ends at
  } cases[] = {
      {"intact", where::none, 0, 0, 0, false, 0, want::found, nullptr, 1},
      {"last leaf", where::none, 0, 0, 0, false, 0xFFFFFFF0, want::found, nullptr, NODE0 - 1},
      {"hash version 3", where::root, 28, 1, 3, false, 0, want::bad_index, "Unrecognised inode hash code 3", 0},
      {"hash flags", where::root, 31, 1, 1, false, 0, want::bad_index, "Unimplemented hash flags: 0x0001", 0},
      {"two levels, small dirs", where::root, 30, 1, 2, false, 0, want::bad_index,
       "Directory (ino: 12) htree depth 0x0002 exceedsupported value", 0},
      {"three levels, large dirs", where::root, 30, 1, 3, true, 0, want::bad_index,
       "Directory (ino: 12) htree depth 0x0003 exceedsupported value", 0},
      {"root limit", where::root, 32, 2, 122, false, 0, want::bad_index, "dx entry: limit 122 != root limit 123", 0},
      {"root count 0", where::root, 34, 2, 0, false, 0, want::bad_index, "dx entry: count 0 beyond limit 123", 0},
      {"root count over", where::root, 34, 2, 124, false, 0, want::bad_index, "dx entry: count 124 beyond limit 123", 0},
      {"root to itself", where::root, 36, 4, 0, false, 0, want::bad_index,
       "dx entry: tree cycle block 0 points back to block 0", 0},
      {"node to itself", where::node0, 12, 4, NODE0, false, 0, want::bad_index,
       "dx entry: tree cycle block 189 points back to block 189", 0},
      {"node to root", where::node0, 12, 4, 0, false, 0, want::bad_index,
       "dx entry: tree cycle block 189 points back to block 0", 0},
      {"node limit", where::node0, 8, 2, 125, false, 0, want::bad_index, "dx entry: limit 125 != node limit 126", 0},
      {"node count over", where::node0, 10, 2, 127, false, 0, want::bad_index, "dx entry: count 127 beyond limit 126", 0},
      {"high block bits", where::root, 36, 4, 0xF0000000 | NODE0, false, 0, want::found, nullptr, 1},
      {"node high block bits", where::node0, 12, 4, 0xA0000000 | 1, false, 0, want::found, nullptr, 1},
      {"root to a leaf", where::root, 36, 4, 5, false, 0, want::corrupt,
       "directory leaf block found instead of index block", 0},
      {"root past the end", where::root, 36, 4, 500, false, 0, want::corrupt,
       "Attempting to read directory block (500) that is past i_size (195584)", 0},
  };
  struct buffer_head *root_bh, *node_bh;
  char *root = block_bytes(t, 0, &root_bh);
  char *node = block_bytes(t, NODE0, &node_bh);
  if (!root || !node) return;
  for (const auto &c : cases) {
    char *at = c.block == where::root ? root + c.offset : node + c.offset;
    u8 saved[4];
    if (c.block != where::none) {
      memcpy(saved, at, c.width);
      memcpy(at, &c.value, c.width);
    }
    const u32 features = sbi->s_disk_super->s_incompat_features;
    if (c.largedir) sbi->s_disk_super->s_incompat_features |= EXT4_FEATURE_INCOMPAT_LARGEDIR;
    struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
    struct ext4_dx_hash_info hinfo = {.hash = c.hash, .minor_hash = 0, .hash_version = 0, .seed = nullptr};
    log.start();
    struct ext4_dx_frame *frame = dx_probe(nullptr, dir, &hinfo, frames);
    log.stop();
    sbi->s_disk_super->s_incompat_features = features;
    if (c.block != where::none) memcpy(at, saved, c.width);
    bool ok;
    switch (c.result) {
      case want::found:
        ok = KT_EXPECT_TRUE(t, frame == frames + 1) && KT_EXPECT_EQ(t, frame->at->block & 0x0FFFFFFF, c.leaf);
        if (!IS_ERR(frame)) dx_release(frames);
        break;
      case want::bad_index:
        ok = KT_EXPECT_EQ(t, PTR_ERR(frame), (long)ERR_BAD_DX_DIR) &&
             KT_EXPECT_TRUE(t, log.has("Corrupt directory, running e2fsck is recommended"));
        break;
      default:
        ok = KT_EXPECT_EQ(t, PTR_ERR(frame), (long)-EFSCORRUPTED) &&
             KT_EXPECT_FALSE(t, log.has("Corrupt directory"));
        break;
    }
    if (c.message) ok = KT_EXPECT_TRUE(t, log.has(c.message)) && ok;
    if (!ok) printk(KERN_INFO "case %s:\n%s\n", c.label, log.buf);
  }
  // Without the large-directory feature the depth warning says how to get it.
  root[30] = 2;
  struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
  struct ext4_dx_hash_info hinfo = {};
  log.start();
  dx_probe(nullptr, dir, &hinfo, frames);
  log.stop();
  root[30] = 1;
  KT_EXPECT_TRUE(t, log.has("Enable large directory feature to access it"));

  // A third level: with large directories and two interior levels, node 189
  // leads to leaf 1 rewritten as a node over leaf 2.
  struct buffer_head *leaf_bh;
  char *leaf = block_bytes(t, 1, &leaf_bh);
  if (leaf) {
    static char saved_leaf[1024];
    memcpy(saved_leaf, leaf, 1024);
    memset(leaf, 0, 1024);
    const u16 node_head[] = {0, 0, 1024, 0, 126, 1};  // inode 0, rec_len 1024, limit 126, count 1
    memcpy(leaf, node_head, sizeof(node_head));
    const u32 child = 2;
    memcpy(leaf + 12, &child, 4);
    set_bit(BH_BITMAP_VERIFIED, &leaf_bh->b_state);
    sbi->s_disk_super->s_incompat_features |= EXT4_FEATURE_INCOMPAT_LARGEDIR;
    root[30] = 2;
    hinfo = {};
    struct ext4_dx_frame *frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (KT_EXPECT_TRUE(t, frame == frames + 2)) {
      KT_EXPECT_EQ(t, frames[1].at->block, 1u);
      KT_EXPECT_EQ(t, frame->at->block, child);
      dx_release(frames);
    }
    root[30] = 1;
    sbi->s_disk_super->s_incompat_features &= ~EXT4_FEATURE_INCOMPAT_LARGEDIR;
    memcpy(leaf, saved_leaf, 1024);
    brelse(leaf_bh);
  }

  // The index checksum is checked when the root is read unverified.
  clear_bit(BH_BITMAP_VERIFIED, &root_bh->b_state);
  root[40] ^= 0x10;
  log.start();
  struct ext4_dx_frame *frame = dx_probe(nullptr, dir, &hinfo, frames);
  log.stop();
  root[40] ^= 0x10;
  KT_EXPECT_EQ(t, PTR_ERR(frame), (long)-EFSBADCRC);
  KT_EXPECT_TRUE(t, log.has("Directory index failed checksum"));
  KT_EXPECT_TRUE(t, ext4_dx_csum_verify(dir, (struct ext4_disk_dir_entry *)root) == 1);
  // A count beyond the limit cannot be checksummed.
  root[34] = 124;
  KT_EXPECT_EQ(t, ext4_dx_csum_verify(dir, (struct ext4_disk_dir_entry *)root), 0);
  root[34] = 2;
  // Setting the index checksum after a change makes the root verify again.
  root[41] ^= 1;
  KT_EXPECT_EQ(t, ext4_dx_csum_verify(dir, (struct ext4_disk_dir_entry *)root), 0);
  ext4_dx_csum_set(dir, (struct ext4_disk_dir_entry *)root);
  KT_EXPECT_EQ(t, ext4_dx_csum_verify(dir, (struct ext4_disk_dir_entry *)root), 1);
  root[41] ^= 1;
  ext4_dx_csum_set(dir, (struct ext4_disk_dir_entry *)root);
  set_bit(BH_BITMAP_VERIFIED, &root_bh->b_state);
  brelse(root_bh);
  brelse(node_bh);
}

void t_find_entry(struct ktest *t) {
  if (!setup(t)) return;
  char names[3][48];
  static const int which[] = {0, 1500, 2999};
  for (unsigned int i = 0; i < ARRAY_SIZE(which); i++)
    snprintf(names[i], sizeof(names[i]), "name-%04d-yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", which[i]);
  struct buffer_head *root_bh;
  char *root = block_bytes(t, 0, &root_bh);
  if (!root) return;
  // Through the index, and with an index the descent refuses (the linear walk).
  static const u8 versions[] = {1, 3};
  for (u8 version : versions) {
    const u8 saved = root[28];
    root[28] = version;
    for (auto &n : names) {
      struct hashed_name name = HASHED_NAME_INIT(n, (u32)strlen(n));
      struct ext4_disk_dir_entry *de = nullptr;
      log.start();
      struct buffer_head *bh = __ext4_find_entry(dir, &name, &de, nullptr);
      log.stop();
      if (KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) {
        KT_EXPECT_EQ(t, (u32)de->name_len, (u32)strlen(n));
        KT_EXPECT_EQ(t, memcmp(de->name, n, de->name_len), 0);
        KT_EXPECT_NE(t, de->inode, 0u);
        brelse(bh);
      }
      KT_EXPECT_EQ(t, log.has("Unrecognised inode hash code 3"), version == 3);
    }
    struct hashed_name missing = HASHED_NAME_INIT("name-3000", 9);
    struct ext4_disk_dir_entry *de;
    log.start();
    KT_EXPECT_TRUE(t, __ext4_find_entry(dir, &missing, &de, nullptr) == nullptr);
    log.stop();
    root[28] = saved;
  }
  brelse(root_bh);
  // ".." comes from block 0 and names the root.
  static const struct hashed_name dotdot = HASHED_NAME_INIT("..", 2);
  struct ext4_disk_dir_entry *de;
  struct buffer_head *bh = __ext4_find_entry(dir, &dotdot, &de, nullptr);
  if (KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) {
    KT_EXPECT_EQ(t, de->inode, EXT4_ROOT_INO);
    KT_EXPECT_EQ(t, bh->b_bytes, (char *)de - 12);
    brelse(bh);
  }
  // The parent of a directory known only by its inode is found through "..".
  struct dentry *child = d_obtain_alias(igrab(dir));
  if (KT_EXPECT_FALSE(t, IS_ERR(child))) {
    struct dentry *parent = ext4_get_parent(child);
    if (KT_EXPECT_FALSE(t, IS_ERR(parent))) {
      KT_EXPECT_EQ(t, d_inode(parent)->i_ino, (unsigned long)EXT4_ROOT_INO);
      dput(parent);
    }
    dput(child);
  }
  // A name longer than 255 bytes is refused before any search.
  static char long_name[257];
  memset(long_name, 'a', 256);
  struct dentry fake = {};
  fake.d_name = HASHED_NAME_INIT(long_name, 256);
  KT_EXPECT_EQ(t, PTR_ERR(ext4_lookup(dir, &fake, 0)), (long)-ENAMETOOLONG);
}


// What a run of readdir calls handed out.
struct listing {
  struct dir_context ctx;
  unsigned int per_call;  // refuse after this many names in one call (0: never)
  unsigned int in_call;
  unsigned int count, dups, unknown_types;
  loff_t first_pos[2];
  loff_t last_pos;
  bool descending;
  u8 seen[3000 / 8 + 1];
};

int collect(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64, unsigned int d_type) {
  struct listing *l = container_of(ctx, struct listing, ctx);
  if (l->per_call && l->in_call >= l->per_call) return 1;
  l->in_call++;
  if (l->count < 2) l->first_pos[l->count] = offset;
  if (l->count && offset < l->last_pos) l->descending = true;
  l->last_pos = offset;
  l->count++;
  if (d_type == DT_UNKNOWN) l->unknown_types++;
  if (namelen > 9 && !memcmp(name, "name-", 5)) {
    unsigned int n = (unsigned int)(name[5] - '0') * 1000 + (name[6] - '0') * 100 + (name[7] - '0') * 10 + (name[8] - '0');
    if (n < 3000) {
      if (l->seen[n / 8] & (1u << (n % 8))) l->dups++;
      l->seen[n / 8] |= (u8)(1u << (n % 8));
    }
  }
  return 0;
}

// Reads the open directory to its end: the last call's result.
int list_all(struct file *f, struct listing *l, unsigned int per_call) {
  memset(l, 0, sizeof(*l));
  l->ctx.actor = collect;
  l->per_call = per_call;
  int ret = 0;
  for (int calls = 0; calls < 5000; calls++) {
    l->in_call = 0;
    ret = iterate_dir(f, &l->ctx);
    if (ret < 0 || l->in_call == 0) break;
  }
  return ret;
}

struct file *open_d(struct ktest *t) {
  struct file *f = file_open_root(mnt->mnt_root, mnt, "d", O_RDONLY | O_DIRECTORY, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  return f;
}

void close_d(struct file *f) {
  fput(f);
  toyfs::let_releases_run();
}

void t_readdir(struct ktest *t) {
  if (!setup(t)) return;
  struct ext4_fs_info *sbi = EXT4_SB(dir->i_sb);
  static struct listing l;
  struct file *f = open_d(t);
  if (!f) return;
  // Hash order: "." and ".." first (hashes 0 and 2), then every name once,
  // positions never going back; the same in small bites.
  static const unsigned int bites[] = {0, 7, 1};
  for (unsigned int bite : bites) {
    KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_SET), 0);
    KT_EXPECT_EQ(t, list_all(f, &l, bite), 0);
    KT_EXPECT_EQ(t, l.count, 3002u);
    KT_EXPECT_EQ(t, l.dups, 0u);
    KT_EXPECT_EQ(t, l.first_pos[0], 0);
    KT_EXPECT_EQ(t, l.first_pos[1], 1);
    KT_EXPECT_FALSE(t, l.descending);
    KT_EXPECT_EQ(t, l.unknown_types, 0u);
  }
  // The end-of-directory position of 32-bit cookies lists nothing.
  KT_EXPECT_EQ(t, vfs_llseek(f, 0x7FFFFFFF, SEEK_SET), 0x7FFFFFFF);
  KT_EXPECT_EQ(t, list_all(f, &l, 0), 0);
  KT_EXPECT_EQ(t, l.count, 0u);
  // Without the filetype feature every entry's type is unknown.
  sbi->s_disk_super->s_incompat_features &= ~EXT4_FEATURE_INCOMPAT_FILETYPE;
  vfs_llseek(f, 0, SEEK_SET);
  list_all(f, &l, 0);
  sbi->s_disk_super->s_incompat_features |= EXT4_FEATURE_INCOMPAT_FILETYPE;
  KT_EXPECT_EQ(t, l.unknown_types, 3002u);
  close_d(f);

  struct buffer_head *root_bh;
  char *root = block_bytes(t, 0, &root_bh);
  if (!root) return;
  // An index the descent refuses is listed in file order instead; only
  // without checksums is the index flag dropped (in memory).
  static const bool csum_cases[] = {true, false};
  for (bool csum : csum_cases) {
    root[28] = 3;
    if (!csum) sbi->s_disk_super->s_ro_compat_features &= ~EXT4_FEATURE_RO_COMPAT_METADATA_CSUM;
    f = open_d(t);
    if (f) {
      log.start();
      KT_EXPECT_EQ(t, list_all(f, &l, 0), 0);
      log.stop();
      KT_EXPECT_EQ(t, l.count, 3002u);
      KT_EXPECT_EQ(t, l.dups, 0u);
      KT_EXPECT_TRUE(t, log.has("Unrecognised inode hash code 3"));
      KT_EXPECT_EQ(t, (EXT4_I(dir)->i_flags & EXT4_INDEX_FL) != 0, csum);
      close_d(f);
    }
    sbi->s_disk_super->s_ro_compat_features |= EXT4_FEATURE_RO_COMPAT_METADATA_CSUM;
    EXT4_I(dir)->i_flags |= EXT4_INDEX_FL;
    root[28] = 1;
  }
  brelse(root_bh);

  // A leaf failing its checksum: a hard error in hash order, a skipped block in file order.
  struct buffer_head *leaf_bh;
  char *leaf = block_bytes(t, 1, &leaf_bh);
  if (!leaf) return;
  unsigned int in_leaf = 0;
  for (unsigned int off = 0; off < 1024 - 12;) {
    auto *de = (struct ext4_disk_dir_entry *)(leaf + off);
    if (de->inode) in_leaf++;
    off += de->rec_len;
  }
  clear_bit(BH_BITMAP_VERIFIED, &leaf_bh->b_state);
  leaf[20] ^= 1;
  f = open_d(t);
  if (f) {
    log.start();
    KT_EXPECT_EQ(t, list_all(f, &l, 0), -EFSBADCRC);
    log.stop();
    KT_EXPECT_TRUE(t, log.has("Directory block failed checksum"));
    close_d(f);
  }
  EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
  f = open_d(t);
  if (f) {
    log.start();
    KT_EXPECT_EQ(t, list_all(f, &l, 0), 0);
    log.stop();
    KT_EXPECT_EQ(t, l.count, 3002u - in_leaf);
    KT_EXPECT_TRUE(t, log.has("directory fails checksum at offset 1024"));
    close_d(f);
  }
  EXT4_I(dir)->i_flags |= EXT4_INDEX_FL;
  leaf[20] ^= 1;
  KT_EXPECT_EQ(t, ext4_dirblock_csum_verify(dir, leaf_bh), 1);
  // Setting the checksum after a change makes the block verify again.
  leaf[20] ^= 1;
  KT_EXPECT_EQ(t, ext4_dirblock_csum_verify(dir, leaf_bh), 0);
  ext4_dirblock_csum_set(dir, leaf_bh);
  KT_EXPECT_EQ(t, ext4_dirblock_csum_verify(dir, leaf_bh), 1);
  leaf[20] ^= 1;
  ext4_dirblock_csum_set(dir, leaf_bh);
  // A block whose last 12 bytes are no tail fails after the warning.
  leaf[1023 - 4] ^= 0xFF;
  log.start();
  KT_EXPECT_EQ(t, ext4_dirblock_csum_verify(dir, leaf_bh), 0);
  log.stop();
  leaf[1023 - 4] ^= 0xFF;
  KT_EXPECT_TRUE(t, log.has("No space for directory leaf checksum. Please run e2fsck -D."));
  // The warning names the routine that met the missing tail.
  KT_EXPECT_TRUE(t, log.has("ext4_dirblock_csum_verify:"));
  set_bit(BH_BITMAP_VERIFIED, &leaf_bh->b_state);
  brelse(leaf_bh);
}

// Names of one collision chain share a position; a buffer that fills after
// the first gets the second first on the next call.
struct chain_listing {
  struct dir_context ctx;
  bool took_one;
  unsigned int count;
  char names[8][12];
  loff_t pos[8];
};

int take_one(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64, unsigned int) {
  struct chain_listing *l = container_of(ctx, struct chain_listing, ctx);
  if (l->took_one || l->count >= 8) return 1;
  l->took_one = true;
  snprintf(l->names[l->count], sizeof(l->names[0]), "%.*s", namelen, name);
  l->pos[l->count++] = offset;
  return 0;
}

void t_collision_chain(struct ktest *t) {
  if (!setup(t)) return;
  struct file *f = file_open_root(mnt->mnt_root, mnt, "coll", O_RDONLY | O_DIRECTORY, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return;
  static struct chain_listing l;
  memset(&l, 0, sizeof(l));
  l.ctx.actor = take_one;
  for (int calls = 0; calls < 20; calls++) {
    l.took_one = false;
    if (!KT_EXPECT_EQ(t, iterate_dir(f, &l.ctx), 0) || !l.took_one) break;
  }
  fput(f);
  toyfs::let_releases_run();
  KT_EXPECT_EQ(t, l.count, 6u);
  int first = -1;
  for (unsigned int i = 0; i < l.count; i++)
    if (!strcmp(l.names[i], "c0009203") || !strcmp(l.names[i], "c0009503")) {
      if (first < 0) first = (int)i;
    }
  if (KT_EXPECT_TRUE(t, first >= 0 && first + 1 < (int)l.count)) {
    KT_EXPECT_EQ(t, l.pos[first], l.pos[first + 1]);
    KT_EXPECT_EQ(t, l.pos[first], (loff_t)(0x9c5383d4u >> 1));
    KT_EXPECT_NE(t, strcmp(l.names[first], l.names[first + 1]), 0);
    KT_EXPECT_TRUE(t, !strncmp(l.names[first + 1], "c0009", 5));
  }
}

// At the deepest index the filesystem allows (two levels without the
// large-directory feature), with the root, the node and the leaf of a name
// all full, the name is refused with ENOSPC after both warnings and nothing
// is written.  The cached blocks are filled for the case and put back.
void t_index_full(struct ktest *t) {
  if (!setup(t)) return;
  static const struct hashed_name name = HASHED_NAME_INIT("one-name-too-many", 17);
  static const struct hashed_name d_name = HASHED_NAME_INIT("d", 1);
  static char saved_root[1024], saved_node[1024], saved_leaf[1024];
  struct buffer_head *root_bh, *node_bh = nullptr, *leaf_bh = nullptr;
  char *root = block_bytes(t, 0, &root_bh);
  if (!root) return;
  memcpy(saved_root, root, 1024);
  auto *root_entries = (struct ext4_disk_dx_entry *)(root + 32);
  const u16 root_count = ((u16 *)root)[17];
  for (u32 i = root_count; i < 123; i++) root_entries[i] = {0xFFFFFF00u + i, NODE1};
  ((u16 *)root)[17] = 123;
  struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
  struct ext4_dx_hash_info hinfo = {};
  struct ext4_dx_frame *frame = dx_probe(&name, dir, &hinfo, frames);
  u32 node_block = 0, leaf_block = 0;
  if (KT_EXPECT_TRUE(t, frame == frames + 1)) {
    node_block = frames[0].at->block & EXT4_DX_BLOCK_MASK;
    leaf_block = frame->at->block & EXT4_DX_BLOCK_MASK;
    dx_release(frames);
  }
  char *node = node_block ? block_bytes(t, node_block, &node_bh) : nullptr;
  char *leaf = leaf_block ? block_bytes(t, leaf_block, &leaf_bh) : nullptr;
  if (node && leaf) {
    memcpy(saved_node, node, 1024);
    memcpy(saved_leaf, leaf, 1024);
    auto *node_entries = (struct ext4_disk_dx_entry *)(node + 8);
    const u16 node_count = ((u16 *)node)[5];
    const u32 last = node_entries[node_count - 1].block;
    for (u32 i = node_count; i < 126; i++) node_entries[i] = {0xFFFFFE00u + i, last};
    ((u16 *)node)[5] = 126;
    // The leaf: 83 records of 12 bytes and one of 16 before the tail, no
    // room for another name.
    for (unsigned int off = 0; off < 1012; off += 12) {
      auto *de = (struct ext4_disk_dir_entry *)(leaf + off);
      de->inode = (u32)dir->i_ino;
      de->rec_len = off + 12 + 12 > 1012 ? (u16)(1012 - off) : 12;
      de->name_len = 4;
      de->file_type = 1;
      memcpy(de->name, "fill", 4);
      if (de->rec_len != 12) break;
    }
    struct dentry *dd = d_alloc(mnt->mnt_root, &d_name);
    struct dentry *child = dd ? d_alloc(dd, &name) : nullptr;
    if (KT_EXPECT_TRUE(t, child != nullptr)) {
      ihold(dir);
      d_instantiate(dd, dir);
      log.start();
      int err = ext4_add_entry(nullptr, child, dir);
      log.stop();
      KT_EXPECT_EQ(t, err, -ENOSPC);
      KT_EXPECT_TRUE(t, log.has("Directory (ino: 12) index full, reach max htree level :2"));
      KT_EXPECT_TRUE(t, log.has("Large directory feature is not enabled on this filesystem"));
      KT_EXPECT_EQ(t, (u32)(dir->i_size >> 10), DIR_BLOCKS);
      KT_EXPECT_FALSE(t, buffer_dirty(root_bh) || buffer_dirty(node_bh) || buffer_dirty(leaf_bh));
    }
    if (child) dput(child);
    if (dd) dput(dd);
    memcpy(node, saved_node, 1024);
    memcpy(leaf, saved_leaf, 1024);
  }
  memcpy(root, saved_root, 1024);
  brelse(leaf_bh);
  brelse(node_bh);
  brelse(root_bh);
}

struct inode *child_of(struct ktest *t, struct inode *parent, const char *name) {
  struct hashed_name qname = HASHED_NAME_INIT(name, (u32)strlen(name));
  struct ext4_disk_dir_entry *de;
  struct buffer_head *bh = __ext4_find_entry(parent, &qname, &de, nullptr);
  if (!KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) return nullptr;
  const u32 ino = de->inode;
  brelse(bh);
  struct inode *inode = ext4_iget(parent->i_sb, ino, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(inode))) return nullptr;
  return inode;
}

struct inode *child_dir(struct ktest *t, const char *name) {
  return child_of(t, d_inode(mnt->mnt_sb->s_root), name);
}

// The emptiness test rmdir and rename rely on: a damaged "." or "..", or a
// size too small for both, answers "not empty" with its message; and the
// link counts of directories with many subdirectories.
void t_empty_dir_and_links(struct ktest *t) {
  if (!setup(t)) return;
  struct inode *empty = child_dir(t, "empty"), *coll = child_dir(t, "coll");
  if (!empty || !coll) {
    if (empty) iput(empty);
    if (coll) iput(coll);
    return;
  }
  KT_EXPECT_TRUE(t, ext4_empty_dir(empty));
  KT_EXPECT_FALSE(t, ext4_empty_dir(coll));
  KT_EXPECT_FALSE(t, ext4_empty_dir(dir));
  struct buffer_head *bh = ext4_bread(nullptr, empty, 0, 0);
  if (KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) {
    // byte offset, its damaged value, the message.
    static const struct {
      unsigned int offset;
      u8 value;
      const char *message;
    } cases[] = {
        {9, 'x', "directory missing '.'"},    // "." followed by a non-zero byte
        {0, 0, "directory missing '.'"},      // "." naming another inode
        {8, ',', "directory missing '.'"},    // no "." at all
        {22, 'y', "directory missing '..'"},  // ".." followed by a non-zero byte
        {12, 0, "directory missing '..'"},    // ".." naming no inode
    };
    for (const auto &c : cases) {
      const u8 saved = (u8)bh->b_bytes[c.offset];
      bh->b_bytes[c.offset] = (char)c.value;
      if (c.offset == 0 || c.offset == 12) memset(bh->b_bytes + c.offset, 0, 4);
      log.start();
      const bool result = ext4_empty_dir(empty);
      log.stop();
      if (c.offset == 12) {
        const u32 parent = EXT4_ROOT_INO;
        memcpy(bh->b_bytes + 12, &parent, 4);
      } else if (c.offset == 0) {
        const u32 self = (u32)empty->i_ino;
        memcpy(bh->b_bytes, &self, 4);
      } else {
        bh->b_bytes[c.offset] = (char)saved;
      }
      if (!KT_EXPECT_FALSE(t, result) || !KT_EXPECT_TRUE(t, log.has(c.message)))
        printk(KERN_INFO "empty-dir case at %u:\n%s\n", c.offset, log.buf);
    }
    brelse(bh);
    KT_EXPECT_TRUE(t, ext4_empty_dir(empty));
  }
  const loff_t size = empty->i_size;
  empty->i_size = 0;
  log.start();
  KT_EXPECT_FALSE(t, ext4_empty_dir(empty));
  log.stop();
  empty->i_size = size;
  KT_EXPECT_TRUE(t, log.has("invalid size"));

  // At 65 000 links only an indexed directory on a dir_nlink filesystem
  // takes another subdirectory, and its count then reads 1 ("many").
  struct ext4_fs_info *sbi = EXT4_SB(dir->i_sb);
  KT_EXPECT_TRUE(t, ext4_has_ro_compat(dir->i_sb, EXT4_FEATURE_RO_COMPAT_DIR_NLINK));
  const unsigned int links[2] = {dir->i_nlink, empty->i_nlink};
  set_nlink(dir, EXT4_LINK_MAX - 1);
  KT_EXPECT_FALSE(t, ext4_dir_refuses_subdir(dir));
  ext4_dir_link_inc(dir);
  KT_EXPECT_EQ(t, dir->i_nlink, EXT4_LINK_MAX);
  KT_EXPECT_FALSE(t, ext4_dir_refuses_subdir(dir));
  ext4_dir_link_inc(dir);
  KT_EXPECT_EQ(t, dir->i_nlink, 1u);
  ext4_dir_link_inc(dir);
  KT_EXPECT_EQ(t, dir->i_nlink, 1u);
  ext4_dir_link_dec(dir);
  KT_EXPECT_EQ(t, dir->i_nlink, 1u);
  set_nlink(empty, EXT4_LINK_MAX);
  KT_EXPECT_TRUE(t, ext4_dir_refuses_subdir(empty));
  sbi->s_disk_super->s_ro_compat_features &= ~EXT4_FEATURE_RO_COMPAT_DIR_NLINK;
  set_nlink(dir, EXT4_LINK_MAX);
  KT_EXPECT_TRUE(t, ext4_dir_refuses_subdir(dir));
  sbi->s_disk_super->s_ro_compat_features |= EXT4_FEATURE_RO_COMPAT_DIR_NLINK;
  set_nlink(empty, 3);
  ext4_dir_link_inc(empty);
  KT_EXPECT_EQ(t, empty->i_nlink, 4u);
  ext4_dir_link_dec(empty);
  set_nlink(empty, 2);
  ext4_dir_link_dec(empty);
  KT_EXPECT_EQ(t, empty->i_nlink, 2u);
  set_nlink(dir, links[0]);
  set_nlink(empty, links[1]);
  iput(empty);
  iput(coll);
}

// A one-block directory that overflows is turned into an indexed one only
// when every record that moves to the new leaf holds: a damaged record in
// the last bytes of the block (where no search for room looked) fails the
// add with EFSCORRUPTED and leaves the directory unindexed at one block.
void t_index_conversion_refused(struct ktest *t) {
  if (!setup(t)) return;
  static const struct hashed_name coll_name = HASHED_NAME_INIT("coll", 4);
  static char long_name[201], saved[1024];
  memset(long_name, 'q', 200);
  const struct hashed_name name = HASHED_NAME_INIT(long_name, 200);
  struct inode *coll = child_dir(t, "coll");
  if (!coll) return;
  struct buffer_head *bh = ext4_bread(nullptr, coll, 0, 0);
  if (!KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) {
    iput(coll);
    return;
  }
  memcpy(saved, bh->b_bytes, 1024);
  // ".", "..", then 12-byte records up to the tail at 1012; the one at 900
  // names an inode past the inode count.
  for (unsigned int off = 24; off < 1012; off += 12) {
    auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + off);
    de->inode = off == 900 ? 0xFFFFFF00u : (u32)coll->i_ino;
    de->rec_len = 12;
    de->name_len = 4;
    de->file_type = 1;
    memcpy(de->name, "fill", 4);
  }
  ((struct ext4_disk_dir_entry *)(bh->b_bytes + 12))->rec_len = 12;
  set_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  const u32 flags = EXT4_I(coll)->i_flags;
  const loff_t size = coll->i_size;
  struct dentry *dcoll = d_alloc(mnt->mnt_root, &coll_name);
  struct dentry *child = dcoll ? d_alloc(dcoll, &name) : nullptr;
  if (KT_EXPECT_TRUE(t, child != nullptr)) {
    ihold(coll);
    d_instantiate(dcoll, coll);
    log.start();
    int err = ext4_add_entry(nullptr, child, coll);
    log.stop();
    KT_EXPECT_EQ(t, err, -EFSCORRUPTED);
    KT_EXPECT_TRUE(t, log.has("inode out of bounds"));
    KT_EXPECT_EQ(t, (u32)coll->i_size, 1024u);
    KT_EXPECT_FALSE(t, EXT4_I(coll)->i_flags & EXT4_INDEX_FL);
    KT_EXPECT_FALSE(t, buffer_dirty(bh));
  }
  if (child) dput(child);
  if (dcoll) dput(dcoll);
  memcpy(bh->b_bytes, saved, 1024);
  EXT4_I(coll)->i_flags = flags;
  coll->i_size = size;
  brelse(bh);
  iput(coll);
  toyfs::let_releases_run();
}

// What link, rename and mkdir refuse before they change anything: another
// project's inode under a directory that hands its project down, names of
// an encrypted directory, a target inode already without links, and a
// subdirectory of an unindexed directory at 65 000 links.
void t_namespace_refusals(struct ktest *t) {
  if (!setup(t)) return;
  struct inode *coll = child_dir(t, "coll"), *empty = child_dir(t, "empty");
  struct inode *x1 = coll ? child_of(t, coll, "x1") : nullptr, *x2 = coll ? child_of(t, coll, "x2") : nullptr;
  static const struct hashed_name coll_name = HASHED_NAME_INIT("coll", 4), empty_name = HASHED_NAME_INIT("empty", 5);
  static const struct hashed_name x1_name = HASHED_NAME_INIT("x1", 2), x2_name = HASHED_NAME_INIT("x2", 2),
                                  x3_name = HASHED_NAME_INIT("x3", 2);
  struct dentry *dcoll = nullptr, *dempty = nullptr, *d1 = nullptr, *d2 = nullptr, *d3 = nullptr, *dsub = nullptr;
  if (coll && empty && x1 && x2) {
    dcoll = d_alloc(mnt->mnt_root, &coll_name);
    dempty = d_alloc(mnt->mnt_root, &empty_name);
  }
  if (dcoll && dempty) {
    d_instantiate(dcoll, coll);
    d_instantiate(dempty, empty);
    coll = empty = nullptr;  // the dentries hold them now
    d1 = d_alloc(dcoll, &x1_name);
    d2 = d_alloc(dcoll, &x2_name);
    d3 = d_alloc(dcoll, &x3_name);
    dsub = d_alloc(dempty, &x3_name);
  }
  if (KT_EXPECT_TRUE(t, d1 && d2 && d3 && dsub)) {
    d_instantiate(d1, x1);
    d_instantiate(d2, x2);
    x1 = x2 = nullptr;
    struct inode *cdir = d_inode(dcoll), *edir = d_inode(dempty), *f1 = d_inode(d1), *f2 = d_inode(d2);
    const struct inode_ops *ops = cdir->i_op;
    struct ext4_incore_inode *ci = EXT4_I(cdir);
    const u32 flags = ci->i_flags, project = ci->i_project_id;
    ci->i_flags |= 0x20000000;  // project inherit
    ci->i_project_id = EXT4_I(f1)->i_project_id + 7;
    KT_EXPECT_EQ(t, ops->link(d1, cdir, d3), -EXDEV);
    KT_EXPECT_EQ(t, ops->rename(cdir, d1, cdir, d3, 0), -EXDEV);
    ci->i_flags = flags | EXT4_ENCRYPT_FL;
    ci->i_project_id = project;
    KT_EXPECT_EQ(t, ops->link(d1, cdir, d3), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, ops->rename(cdir, d1, cdir, d3, 0), -EOPNOTSUPP);
    ci->i_flags = flags;
    const unsigned int links = f2->i_nlink;
    set_nlink(f2, 0);
    log.start();
    KT_EXPECT_EQ(t, ops->rename(cdir, d1, cdir, d2, 0), -EFSCORRUPTED);
    log.stop();
    set_nlink(f2, links);
    KT_EXPECT_TRUE(t, log.has("target of rename is already freed"));
    const unsigned int elinks = edir->i_nlink;
    set_nlink(edir, EXT4_LINK_MAX);
    KT_EXPECT_EQ(t, ops->mkdir(edir, dsub, 0755), -EMLINK);
    set_nlink(edir, elinks);
    KT_EXPECT_EQ(t, (u32)cdir->i_size, 1024u);
  }
  if (dsub) dput(dsub);
  if (d3) dput(d3);
  if (d2) dput(d2);
  if (d1) dput(d1);
  if (dempty) dput(dempty);
  if (dcoll) dput(dcoll);
  if (x1) iput(x1);
  if (x2) iput(x2);
  if (coll) iput(coll);
  if (empty) iput(empty);
  toyfs::let_releases_run();
}

void t_teardown(struct ktest *) {
  if (dir) iput(dir);
  dir = nullptr;
  if (mnt && !IS_ERR(mnt)) mntput(mnt);
  mnt = nullptr;
  toyfs::let_releases_run();
  init_unlink("e4htree");
}

const struct ktest_case ext4_htree_cases[] = {
    KTEST_CASE(t_dx_probe),
    KTEST_CASE(t_find_entry),
    KTEST_CASE(t_readdir),
    KTEST_CASE(t_collision_chain),
    KTEST_CASE(t_index_full),
    KTEST_CASE(t_empty_dir_and_links),
    KTEST_CASE(t_namespace_refusals),
    KTEST_CASE(t_index_conversion_refused),
    KTEST_CASE(t_teardown),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_htree, ext4_htree_cases);
KTEST_CONFIG(ext4_htree, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-dir-images/dxcases.img,format=raw,if=ide,index=0,snapshot=on",
             "ata_generic.all_generic_ide=1");
