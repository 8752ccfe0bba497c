// Directory blocks over crafted blocks: the name hash against values sload.f2fs stored, the level and
// bucket geometry, entries found among followers and free runs, room for names, the file-type
// conversions, damaged entries that run past the block (one of them ends at a guard page), listing
// positions with a caller's buffer that fills, damaged lengths met while listing, and the inline view.
#include "../dir.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/stat.h"
#include "nolvo/kernel.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

struct dir_fixture {
  f2fs_instance fs;
  f2fs_disk_super super;
  struct super_block sb;
  f2fs_mem_inode dir;
  f2fs_dir_block block;
};
dir_fixture df;

struct inode *test_dir() {
  memset(&df.fs, 0, sizeof(df.fs));
  memset(&df.super, 0, sizeof(df.super));
  memset(&df.sb, 0, sizeof(df.sb));
  memset(&df.dir, 0, sizeof(df.dir));
  df.fs.super_record = &df.super;
  strcpy(df.fs.devname, "dir");
  df.sb.s_fs_private = &df.fs;
  df.dir.vfs_inode.i_sb = &df.sb;
  df.dir.vfs_inode.i_ino = 3;
  df.dir.vfs_inode.i_mode = S_IFDIR | 0755;
  return &df.dir.vfs_inode;
}

f2fs_name_key key_of(struct inode *dir, const char *name, u32 len) {
  f2fs_name_key key;
  f2fs_name_key_setup(dir, (const u8 *)name, len, &key);
  return key;
}

char long_name[F2FS_NAME_LEN + 1];

const char *name_of_length(u32 len, char c) {
  memset(long_name, c, len);
  long_name[len] = 0;
  return long_name;
}

// Hashes as sload.f2fs stored them in a directory block.
void t_name_hash(struct ktest *t) {
  struct inode *dir = test_dir();
  static const struct {
    const char *name;
    u32 hash;
  } cases[] = {
      {".", 0},
      {"..", 0},
      {"...", 0xd96dc3e1},
      {".a", 0xfe4be21f},
      {"a", 0x6d0ea4c1},
      {"12345678", 0xa97108d8},
      {"123456789", 0xdebcef73},
      {"0123456789abcdef", 0x5a0788b2},   // one transform
      {"0123456789abcdefg", 0xfb1a23ec},  // two, the second padded with 1
  };
  for (const auto &c : cases) {
    f2fs_name_key key = key_of(dir, c.name, (u32)strlen(c.name));
    if (!KT_EXPECT_EQ(t, key.hash, c.hash)) ktest_note("name \"%s\"", c.name);
  }
  f2fs_name_key key = key_of(dir, name_of_length(255, 'n'), 255);
  KT_EXPECT_EQ(t, key.hash, 0x04156e7cu);
  KT_EXPECT_EQ(t, f2fs_dir_slots(255), 32u);
  KT_EXPECT_EQ(t, f2fs_dir_slots(8), 1u);
  KT_EXPECT_EQ(t, f2fs_dir_slots(9), 2u);
  // An encrypted directory refuses to prepare names.
  df.dir.advise = FADVISE_ENCRYPT_BIT;
  f2fs_name_key refused;
  KT_EXPECT_EQ(t, f2fs_name_key_setup(dir, (const u8 *)"a", 1, &refused), -EOPNOTSUPP);
}

void t_levels_and_buckets(struct ktest *t) {
  static const struct {
    u32 level, dir_level, buckets, blocks;
    u64 first;  // the level's first block
  } cases[] = {
      {0, 0, 1, 2, 0},
      {1, 0, 2, 2, 2},
      {2, 0, 4, 2, 6},
      {0, 2, 4, 2, 0},
      {1, 2, 8, 2, 8},
      {30, 0, 1u << 30, 2, ((1ull << 30) - 1) * 2},
      {31, 0, 1u << 30, 4, ((1ull << 31) - 1) * 2},
      {29, 5, 1u << 30, 2, 0},  // first filled in below
      {62, 0, 1u << 30, 4, ((1ull << 31) - 1) * 2 + 31ull * (1ull << 30) * 4},
  };
  for (const auto &c : cases) {
    bool ok = KT_EXPECT_EQ(t, f2fs_dir_level_buckets(c.level, c.dir_level), c.buckets) &&
              KT_EXPECT_EQ(t, f2fs_dir_bucket_blocks(c.level), c.blocks);
    if (c.first || !c.level) ok &= KT_EXPECT_EQ(t, f2fs_dir_bucket_first_block(c.level, c.dir_level, 0), c.first);
    if (!ok) ktest_note("level %u dir_level %u", c.level, c.dir_level);
  }
  // A bucket's blocks follow the level's first block.
  KT_EXPECT_EQ(t, f2fs_dir_bucket_first_block(1, 0, 1), 4ull);
  KT_EXPECT_EQ(t, f2fs_dir_bucket_first_block(0, 2, 3), 6ull);
  KT_EXPECT_EQ(t, f2fs_dir_bucket_first_block(31, 0, 2), ((1ull << 31) - 1) * 2 + 8);
}

struct stored {
  const char *name;
  u32 len, slot, ino;
};

void fill_block(struct inode *dir, f2fs_dentry_view *v, const stored *entries, u32 n) {
  memset(&df.block, 0, sizeof(df.block));
  f2fs_block_view(v, dir, &df.block);
  for (u32 i = 0; i < n; i++) {
    f2fs_name_key key = key_of(dir, entries[i].name, entries[i].len);
    f2fs_view_store_entry(entries[i].ino, S_IFREG | 0644, v, key.disk_name, key.disk_name_len, key.hash,
                          entries[i].slot);
  }
}

void t_find_entry(struct ktest *t) {
  struct inode *dir = test_dir();
  f2fs_dentry_view v;
  static char name255[F2FS_NAME_LEN];
  memset(name255, 'z', sizeof(name255));
  const stored entries[] = {
      {"alpha", 5, 2, 10}, {"123456789", 9, 3, 11}, {name255, 255, 40, 12}, {"last", 4, 213, 13},
  };
  fill_block(dir, &v, entries, 4);
  f2fs_view_init_dots(dir, dir, &v);
  for (const stored &e : entries) {
    f2fs_name_key key = key_of(dir, e.name, e.len);
    f2fs_disk_dirent *de = f2fs_view_find_entry(&v, &key, nullptr);
    if (!KT_EXPECT_TRUE(t, de == &df.block.entries[e.slot])) continue;
    KT_EXPECT_EQ(t, de->ino, e.ino);
    KT_EXPECT_EQ(t, (u32)de->type_code, (u32)FT_REG_FILE);
  }
  // The followers of the 255-byte name: 32 bits set, 31 records of length 0.
  KT_EXPECT_EQ(t, f2fs_next_free_slot(df.block.bitmap, NR_DENTRY_IN_BLOCK, 40), 72u);
  KT_EXPECT_EQ(t, (u32)df.block.entries[71].namelen, 0u);
  f2fs_name_key dotdot = key_of(dir, "..", 2);
  f2fs_disk_dirent *dot = f2fs_view_find_entry(&v, &dotdot, nullptr);
  KT_EXPECT_TRUE(t, dot == &df.block.entries[1]);
  // A missing name; the longest free run is 72..212.
  f2fs_name_key missing = key_of(dir, "alphb", 5);
  int run = -1;
  KT_EXPECT_TRUE(t, f2fs_view_find_entry(&v, &missing, &run) == nullptr);
  KT_EXPECT_EQ(t, run, 141);
  // Same hash and length but other bytes never match.
  f2fs_name_key twin = key_of(dir, "alpha", 5);
  twin.disk_name = (const u8 *)"alphX";
  KT_EXPECT_TRUE(t, f2fs_view_find_entry(&v, &twin, nullptr) == nullptr);
  // A set bit over a record of length 0 neither starts an entry nor breaks a free run.
  df.block.bitmap[100 >> 3] |= 1u << (100 & 7);
  KT_EXPECT_TRUE(t, f2fs_view_find_entry(&v, &missing, &run) == nullptr);
  KT_EXPECT_EQ(t, run, 140);
  KT_EXPECT_FALSE(t, f2fs_is_state(&df.fs, SBI_NEED_FSCK));
}

void t_find_room(struct ktest *t) {
  u8 bitmap[DENTRY_BITMAP_BYTES];
  struct room_case {
    u32 used_from, used_to;  // slots [from, to) set
    u32 hole;                // one extra clear slot inside the used range (or ~0)
    u32 slots, want;
  };
  static const room_case cases[] = {
      {0, 0, ~0u, 1, 0},
      {0, 0, ~0u, 32, 0},
      {0, 213, ~0u, 1, 213},   // one free slot at 213: a 1-slot name fits
      {0, 213, ~0u, 2, 214},   // and nothing longer
      {0, 214, ~0u, 1, 214},
      {0, 100, 50, 1, 50},     // the first fitting run wins
      {0, 100, 50, 2, 100},
      {2, 190, ~0u, 24, 190},  // 190..213 is exactly 24 slots
      {2, 190, ~0u, 25, 214},
  };
  for (const room_case &c : cases) {
    memset(bitmap, 0, sizeof(bitmap));
    for (u32 i = c.used_from; i < c.used_to; i++)
      if (i != c.hole) bitmap[i >> 3] |= (u8)(1u << (i & 7));
    if (!KT_EXPECT_EQ(t, f2fs_view_find_room(bitmap, c.slots, NR_DENTRY_IN_BLOCK), c.want))
      ktest_note("used %u..%u hole %u, %u slots", c.used_from, c.used_to, c.hole, c.slots);
  }
}

void t_type_conversions(struct ktest *t) {
  static const struct {
    u16 mode;
    u8 code;
    unsigned char dt;
  } cases[] = {
      {S_IFREG, 1, DT_REG}, {S_IFDIR, 2, DT_DIR},   {S_IFCHR, 3, DT_CHR}, {S_IFBLK, 4, DT_BLK},
      {S_IFIFO, 5, DT_FIFO}, {S_IFSOCK, 6, DT_SOCK}, {S_IFLNK, 7, DT_LNK}, {0xE000, 0, DT_UNKNOWN},
  };
  for (const auto &c : cases) {
    f2fs_disk_dirent de = {};
    de.type_code = f2fs_mode_to_dirent_type(c.mode);
    bool ok = KT_EXPECT_EQ(t, (u32)de.type_code, (u32)c.code) && KT_EXPECT_EQ(t, (u32)f2fs_dirent_type_to_dt(&de), (u32)c.dt);
    if (!ok) ktest_note("mode %o", c.mode);
  }
  f2fs_disk_dirent bad = {};
  bad.type_code = 8;
  KT_EXPECT_EQ(t, (u32)f2fs_dirent_type_to_dt(&bad), 0u);
}

// An entry whose name slots pass the block's last slot never matches; the walk of the block stops
// there with need-fsck. The block sits just before a guard page, where its name would be read from.
void t_entry_past_block(struct ktest *t) {
  static const struct {
    u32 slot, namelen;
  } cases[] = {
      {213, 200},  // the name would start at byte 4088 and run into the guard page
      {212, 17},   // three slots from 212
      {200, 0xFFFF},
  };
  f2fs_dir_block *block = (f2fs_dir_block *)vmalloc(BLKSIZE);
  KT_ASSERT_TRUE(t, block != nullptr);
  for (const auto &c : cases) {
    struct inode *dir = test_dir();
    memset(block, 0, BLKSIZE);
    f2fs_dentry_view v;
    f2fs_block_view(&v, dir, block);
    const char *name = name_of_length(c.namelen > F2FS_NAME_LEN ? F2FS_NAME_LEN : c.namelen, 'q');
    f2fs_name_key key = key_of(dir, name, (u32)strlen(name));
    block->bitmap[c.slot >> 3] |= (u8)(1u << (c.slot & 7));
    block->entries[c.slot].name_hash = key.hash;
    block->entries[c.slot].namelen = (u16)c.namelen;
    block->entries[c.slot].ino = 99;
    // The name bytes that lie inside the block agree with the key, so a compare would go on past it.
    memset(block->names[c.slot], 'q', (NR_DENTRY_IN_BLOCK - c.slot) * DENTRY_SLOT_LEN);
    int run = -1;
    bool ok = KT_EXPECT_TRUE(t, f2fs_view_find_entry(&v, &key, &run) == nullptr) &&
              KT_EXPECT_EQ(t, run, (int)c.slot) && KT_EXPECT_TRUE(t, f2fs_is_state(&df.fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("slot %u namelen %u", c.slot, c.namelen);
  }
  vfree(block);
}

// A listing buffer that takes `room` entries and records them.
struct listed {
  struct dir_context ctx;
  int room, count;
  char names[8][F2FS_NAME_LEN + 1];
  loff_t pos[8];
  u64 ino[8];
  unsigned int type[8];
};

int take(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type) {
  listed *l = container_of(ctx, listed, ctx);
  if (l->count >= l->room || l->count >= 8) return -EINVAL;
  memcpy(l->names[l->count], name, namelen);
  l->names[l->count][namelen] = 0;
  l->pos[l->count] = offset;
  l->ino[l->count] = ino;
  l->type[l->count] = d_type;
  l->count++;
  return 0;
}

void start_listing(listed *l, loff_t pos, int room) {
  memset(l, 0, sizeof(*l));
  l->ctx.actor = take;
  l->ctx.pos = pos;
  l->room = room;
}

void t_fill_positions(struct ktest *t) {
  struct inode *dir = test_dir();
  f2fs_dentry_view v;
  const stored entries[] = {{"alpha", 5, 2, 10}, {"123456789", 9, 5, 11}, {"zz", 2, 200, 12}};
  fill_block(dir, &v, entries, 3);
  f2fs_view_init_dots(dir, dir, &v);
  const u64 start = 3 * NR_DENTRY_IN_BLOCK;  // block 3 of the directory
  static listed l;
  // The buffer takes three entries: the fourth is refused and the position stays just past the third,
  // so the next listing starts with the refused entry. Each entry goes out with the position it was
  // reached from.
  start_listing(&l, (loff_t)start, 3);
  KT_EXPECT_EQ(t, f2fs_fill_dentries(&l.ctx, &v, start), 1);
  KT_ASSERT_EQ(t, l.count, 3);
  KT_EXPECT_STREQ(t, l.names[0], ".");
  KT_EXPECT_STREQ(t, l.names[2], "alpha");
  KT_EXPECT_EQ(t, l.pos[2], (loff_t)(start + 2));
  KT_EXPECT_EQ(t, l.type[0], DT_DIR);
  KT_EXPECT_EQ(t, l.type[2], DT_REG);
  KT_EXPECT_EQ(t, l.ctx.pos, (loff_t)(start + 3));
  // Resumed there: the two-slot name, then the last one; the position ends past it.
  const loff_t resume = l.ctx.pos;
  start_listing(&l, resume, 8);
  KT_EXPECT_EQ(t, f2fs_fill_dentries(&l.ctx, &v, start), 0);
  KT_ASSERT_EQ(t, l.count, 2);
  KT_EXPECT_STREQ(t, l.names[0], "123456789");
  KT_EXPECT_EQ(t, l.ino[1], 12ull);
  KT_EXPECT_EQ(t, l.pos[1], (loff_t)(start + 7));
  KT_EXPECT_EQ(t, l.ctx.pos, (loff_t)(start + 201));
  KT_EXPECT_FALSE(t, f2fs_is_state(&df.fs, SBI_NEED_FSCK));
}

void t_fill_damage(struct ktest *t) {
  struct inode *dir = test_dir();
  f2fs_dentry_view v;
  static listed l;
  // A set bit with a record of length 0 at slot 0 is skipped with need-fsck; the listing goes on.
  const stored one[] = {{"kept", 4, 7, 20}};
  fill_block(dir, &v, one, 1);
  df.block.bitmap[0] |= 1;
  start_listing(&l, 0, 8);
  KT_EXPECT_EQ(t, f2fs_fill_dentries(&l.ctx, &v, 0), 0);
  KT_EXPECT_EQ(t, l.count, 1);
  KT_EXPECT_TRUE(t, f2fs_is_state(&df.fs, SBI_NEED_FSCK));
  // A length that cannot be a name or runs past the block stops the listing with -117 and need-fsck,
  // after the entries before it.
  static const struct {
    u32 slot;
    u16 namelen;
  } bad[] = {{10, 256}, {213, 9}, {200, 120}};  // too long; two slots from 213; 15 slots from 200
  for (const auto &c : bad) {
    dir = test_dir();
    fill_block(dir, &v, one, 1);
    df.block.bitmap[c.slot >> 3] |= (u8)(1u << (c.slot & 7));
    df.block.entries[c.slot].namelen = c.namelen;
    start_listing(&l, 0, 8);
    bool ok = KT_EXPECT_EQ(t, f2fs_fill_dentries(&l.ctx, &v, 0), -EUCLEAN) && KT_EXPECT_EQ(t, l.count, 1) &&
              KT_EXPECT_TRUE(t, f2fs_is_state(&df.fs, SBI_NEED_FSCK));
    if (!ok) ktest_note("slot %u namelen %u", c.slot, c.namelen);
  }
}

// The inline view of an inode's inline area: slot count, bitmap, entry and name offsets.
void t_inline_view(struct ktest *t) {
  static const struct {
    u16 extra, xattr;
    u32 max, slots, bitmap_bytes, entries_at, names_at;
  } cases[] = {
      {0, 0, 3688, 192, 24, 40, 2152},
      {0, 50, 3488, 182, 23, 30, 2032},
      {12, 50, 3476, 181, 23, 37, 2028},
  };
  static u8 area[3688];
  for (const auto &c : cases) {
    struct inode *dir = test_dir();
    df.dir.i_extra_isize = c.extra;
    df.dir.i_inline_xattr_size = c.xattr;
    f2fs_dentry_view v;
    f2fs_inline_view(&v, dir, area);
    bool ok = KT_EXPECT_EQ(t, f2fs_inline_max(dir), c.max) && KT_EXPECT_EQ(t, v.max_slots, c.slots) &&
              KT_EXPECT_EQ(t, v.bitmap_bytes, c.bitmap_bytes) &&
              KT_EXPECT_EQ(t, (u32)((u8 *)v.entries - area), c.entries_at) &&
              KT_EXPECT_EQ(t, (u32)((u8 *)v.names - area), c.names_at) &&
              KT_EXPECT_EQ(t, (u32)((u8 *)v.names[v.max_slots] - area), c.max);
    if (!ok) ktest_note("extra %u xattr %u", c.extra, c.xattr);
  }
  // With 182 slots, 180 one-slot names fit beside the dots and the next finds no room.
  struct inode *dir = test_dir();
  df.dir.i_inline_xattr_size = 50;
  memset(area, 0, sizeof(area));
  f2fs_dentry_view v;
  f2fs_inline_view(&v, dir, area);
  f2fs_view_init_dots(dir, dir, &v);
  char name[8];
  for (u32 i = 0; i < 180; i++) {
    snprintf(name, sizeof(name), "n%u", i);
    const u32 slot = f2fs_view_find_room(v.bitmap, 1, v.max_slots);
    KT_ASSERT_LT(t, slot, v.max_slots);
    f2fs_name_key key = key_of(dir, name, (u32)strlen(name));
    f2fs_view_store_entry(100 + i, S_IFREG, &v, key.disk_name, key.disk_name_len, key.hash, slot);
  }
  KT_EXPECT_EQ(t, f2fs_view_find_room(v.bitmap, 1, v.max_slots), v.max_slots);
  f2fs_name_key last = key_of(dir, "n179", 4);
  f2fs_disk_dirent *de = f2fs_view_find_entry(&v, &last, nullptr);
  KT_EXPECT_TRUE(t, de && de->ino == 279);
  KT_EXPECT_FALSE(t, f2fs_is_state(&df.fs, SBI_NEED_FSCK));
}

// Random blocks just before a guard page: listing, finding names and finding room never read past
// the block, whatever the bitmap and records say.
void t_random_blocks(struct ktest *t) {
  u8 *raw = (u8 *)vmalloc(BLKSIZE);
  KT_ASSERT_TRUE(t, raw != nullptr);
  f2fs_dir_block *block = (f2fs_dir_block *)raw;
  u32 state = 0x9E3779B9u, listed_total = 0, damaged = 0;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static listed l;
  for (u32 round = 0; round < 400; round++) {
    struct inode *dir = test_dir();
    for (u32 i = 0; i < BLKSIZE; i++) raw[i] = (u8)next();
    // Short names most of the time, so that walks get past the first record.
    for (u32 i = 0; i < NR_DENTRY_IN_BLOCK; i++)
      if (next() % 4) block->entries[i].namelen = (u16)(next() % (round % 2 ? 24 : 300));
    f2fs_dentry_view v;
    f2fs_block_view(&v, dir, block);
    start_listing(&l, (loff_t)(next() % NR_DENTRY_IN_BLOCK), 8);
    int r = f2fs_fill_dentries(&l.ctx, &v, 0);
    if (!KT_EXPECT_TRUE(t, r == 0 || r == 1 || r == -EUCLEAN)) ktest_note("round %u: %d", round, r);
    listed_total += (u32)l.count;
    const u32 slot = next() % NR_DENTRY_IN_BLOCK;
    const u32 len = block->entries[slot].namelen % (F2FS_NAME_LEN + 1);
    f2fs_name_key key = {block->names[0], len, block->names[0], len, block->entries[slot].name_hash};
    int run = -1;
    f2fs_disk_dirent *de = f2fs_view_find_entry(&v, &key, &run);
    KT_EXPECT_TRUE(t, run >= 0 && run <= (int)NR_DENTRY_IN_BLOCK);
    if (de) KT_EXPECT_LE(t, (u32)(de - block->entries) + f2fs_dir_slots(de->namelen), NR_DENTRY_IN_BLOCK);
    KT_EXPECT_LE(t, f2fs_view_find_room(block->bitmap, 1 + next() % 32, NR_DENTRY_IN_BLOCK), NR_DENTRY_IN_BLOCK);
    if (f2fs_is_state(&df.fs, SBI_NEED_FSCK)) damaged++;
  }
  ktest_note("random blocks: %u entries listed, %u found damaged", listed_total, damaged);
  KT_EXPECT_GT(t, listed_total, 0u);
  KT_EXPECT_GT(t, damaged, 0u);
  vfree(raw);
}

// The extension match of new files' temperature, with and without a suffix after the extension.
void t_extension_match(struct ktest *t) {
  struct match_case {
    const char *name, *ext;
    bool suffix, want;
  };
  static const match_case cases[] = {
      {"photo.jpg", "jpg", true, true},     {"photo.jpg.part", "jpg", true, true},
      {"jpg", "jpg", true, false},          {".jpg", "jpg", true, false},
      {"clip.mp4.tmp", "mp4", true, true},  {"clip.mp4x", "mp4", true, true},
      {".mp4", "mp4", true, false},         {"clip.mp4x", "mp4", false, false},
      {"CLIP.MP4", "mp4", false, true},     {"a", "*", false, true},
      {"archive.tar", "mp4", true, false},  {"x.mp", "mp4", true, false},
  };
  for (const match_case &c : cases) {
    const bool got = f2fs_extension_matches((const u8 *)c.name, (u32)strlen(c.name), c.ext, c.suffix);
    if (!KT_EXPECT_EQ(t, got, c.want)) ktest_note("%s against %s (suffix %d)", c.name, c.ext, c.suffix);
  }
}

// Adding and removing extensions keeps the cold entries before the hot ones.
void t_extension_lists(struct ktest *t) {
  test_dir();
  f2fs_instance *fs = &df.fs;
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "jpg", false, true), 0);
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "db", true, true), 0);
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "mp4", false, true), 0);
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "jpg", false, true), -EINVAL);  // present already
  KT_EXPECT_EQ(t, df.super.extension_count, 2u);
  KT_EXPECT_EQ(t, df.super.hot_extension_count, 1u);
  KT_EXPECT_STREQ(t, (const char *)df.super.extension_list[0], "jpg");
  KT_EXPECT_STREQ(t, (const char *)df.super.extension_list[1], "mp4");
  KT_EXPECT_STREQ(t, (const char *)df.super.extension_list[2], "db");
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "db", false, false), -EINVAL);  // not a cold one
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "jpg", false, false), 0);
  KT_EXPECT_STREQ(t, (const char *)df.super.extension_list[0], "mp4");
  KT_EXPECT_STREQ(t, (const char *)df.super.extension_list[1], "db");
  KT_EXPECT_EQ(t, df.super.extension_list[2][0], 0);
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "db", true, false), 0);
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "db", true, false), -EINVAL);  // the hot list is empty
  for (u32 i = df.super.extension_count; i < MAX_EXTENSION; i++) {
    char ext[8];
    snprintf(ext, sizeof(ext), "e%u", i);
    KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, ext, false, true), 0);
  }
  KT_EXPECT_EQ(t, f2fs_edit_extension_list(fs, "full", true, true), -EINVAL);
}

const struct ktest_case f2fs_dir_cases[] = {
    KTEST_CASE(t_name_hash),
    KTEST_CASE(t_levels_and_buckets),
    KTEST_CASE(t_find_entry),
    KTEST_CASE(t_find_room),
    KTEST_CASE(t_type_conversions),
    KTEST_CASE(t_entry_past_block),
    KTEST_CASE(t_fill_positions),
    KTEST_CASE(t_fill_damage),
    KTEST_CASE(t_inline_view),
    KTEST_CASE(t_random_blocks),
    KTEST_CASE(t_extension_match),
    KTEST_CASE(t_extension_lists),
};

}  // namespace

KTEST_SUITE(f2fs_dir, f2fs_dir_cases);
