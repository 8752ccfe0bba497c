// squashfs on a test disk holding an image built here, every block stored
// uncompressed: the superblock refusals and their messages, block reading
// with its length words and bounds, the xz wrapper on a stream made by the
// host's xz, the compressor options, metadata reads across blocks, the
// cache slots (sleeping for a free slot and for a pending fill), holes,
// short and refused blocks of the file read path, inode types, devices,
// block counts, directory reading positions and lookups, file handles and
// an image with extended attributes.
#include "nolvo/bdev.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/file.h"
#include "nolvo/kthread.h"
#include "nolvo/completion.h"
#include "nolvo/sched.h"
#include "nolvo/libfs.h"
#include "nolvo/fs_super.h"
#include "nolvo/highmem.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm_util.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "../../../block/tests/test_disk.h"
#include "../../tests/toyfs.h"
#include "../squashfs.h"

namespace {

// yes 'squashfs block data' | head -c 6000 | xz -c --check=crc32 --lzma2=dict=8KiB
const u8 block_xz[] = {
    0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x01, 0x69, 0x22, 0xde, 0x36, 0x02, 0x00, 0x21, 0x01, 0x02, 0x00, 0x00,
    0x00, 0xbc, 0xef, 0x9e, 0x7c, 0xe0, 0x17, 0x6f, 0x00, 0x36, 0x5d, 0x00, 0x39, 0x9c, 0x4b, 0x02, 0x08, 0x68, 0x2d,
    0x1c, 0x39, 0x22, 0x48, 0xd7, 0x77, 0x15, 0x48, 0xe6, 0xdb, 0xce, 0xe1, 0x91, 0x09, 0xb1, 0x7c, 0x32, 0x1b, 0x65,
    0x50, 0x91, 0x66, 0xc1, 0x17, 0x9a, 0xab, 0x25, 0x7f, 0x7e, 0x71, 0x77, 0x94, 0x94, 0x91, 0x83, 0x55, 0x97, 0x1f,
    0x2b, 0xc7, 0xae, 0xe6, 0xe5, 0xbf, 0x11, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x36, 0x1b, 0x93, 0x87, 0x00, 0x01, 0x4e,
    0xf0, 0x2e, 0x00, 0x00, 0x00, 0x91, 0x37, 0xde, 0xfe, 0x3e, 0x30, 0x0d, 0x8b, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x59, 0x5a};
constexpr int BLOCK_XZ_OUT = 6000;
char block_text(int i) { return "squashfs block data\n"[i % 20]; }

constexpr u64 DISK_SECTORS = 2048;  // 1 MiB
constexpr u32 SCRATCH = 512 * 1024; // where the block-reading cases put their bytes

// A little-endian byte buffer.
struct bytes {
  u8 b[16384];
  int n;
  int put(const void *p, int len) {
    int at = n;
    memcpy(b + n, p, (size_t)len);
    n += len;
    return at;
  }
  template <typename T> int put(const T &v) { return put(&v, (int)sizeof(v)); }
};

// Offsets of the inode records in the inode block, and the parts of the image.
struct image {
  struct squashfs_super_block sb;
  bytes inodes, listing, data;
  int root_off;
  bool with_export;  // an export table (before the ids) of the inode references below
  bool with_xattr;   // an extended-attribute id table after the id index
  s64 refs[20];      // the inode reference of inode n + 1 (negative: none)
};

// One image record serves every case in turn (it is large), cleared for
// each; it is held only while the suite runs.
image *scratch;

int scratch_alloc(void) {
  scratch = (image *)kvzalloc(sizeof(image), GFP_KERNEL);
  return scratch ? 0 : -ENOMEM;
}

void scratch_free(void) {
  kvfree(scratch);
  scratch = nullptr;
}

image &scratch_image() {
  memset(scratch, 0, sizeof(*scratch));
  return *scratch;
}

// The directory entries of the root, sorted by name.
struct entry_spec {
  const char *name;
  u16 type;
  s16 diff;  // to the run's base inode number 10
};

int add_reg(image &im, u32 ino, u32 size, u32 start, const u32 *words, int nwords) {
  struct squashfs_reg_inode r = {};
  r.base = {SQUASHFS_REG_TYPE, 0644, 0, 1, 1700000000, ino};
  r.start_block = start;
  r.fragment = SQUASHFS_INVALID_FRAG;
  r.file_size = size;
  int at = im.inodes.put(r);
  im.inodes.put(words, nwords * 4);
  return at;
}

// Builds the image onto the disk: superblock, inode block, directory block,
// data, id block and id index, each stored as is.
void build(struct test_disk *td, image &im) {
  u8 *disk = test_disk_data(td, 0);
  memset(disk, 0, DISK_SECTORS * 512);
  // Data first, right after the superblock, so that inodes can name it.
  u32 pos = SQUASHFS_SB_BYTES;
  u32 data_start = pos;
  memcpy(disk + pos, im.data.b, (size_t)im.data.n);
  pos += (u32)im.data.n;
  u32 inode_start = pos;
  u16 w = (u16)(SQUASHFS_METADATA_UNCOMPRESSED | im.inodes.n);
  memcpy(disk + pos, &w, 2);
  memcpy(disk + pos + 2, im.inodes.b, (size_t)im.inodes.n);
  pos += 2 + (u32)im.inodes.n;
  u32 dir_start = pos;
  w = (u16)(SQUASHFS_METADATA_UNCOMPRESSED | im.listing.n);
  memcpy(disk + pos, &w, 2);
  memcpy(disk + pos + 2, im.listing.b, (size_t)im.listing.n);
  pos += 2 + (u32)im.listing.n;
  u32 export_index_start = 0;
  if (im.with_export) {
    u32 export_block = pos;
    w = (u16)(SQUASHFS_METADATA_UNCOMPRESSED | sizeof(im.refs));
    memcpy(disk + pos, &w, 2);
    memcpy(disk + pos + 2, im.refs, sizeof(im.refs));
    pos += 2 + sizeof(im.refs);
    u64 export_index = export_block;
    export_index_start = pos;
    memcpy(disk + pos, &export_index, 8);
    pos += 8;
  }
  u32 id_block = pos;
  const u32 ids[2] = {0, 1000};
  w = (u16)(SQUASHFS_METADATA_UNCOMPRESSED | sizeof(ids));
  memcpy(disk + pos, &w, 2);
  memcpy(disk + pos + 2, ids, sizeof(ids));
  pos += 2 + sizeof(ids);
  u64 id_index = id_block;
  u32 id_index_start = pos;
  memcpy(disk + pos, &id_index, 8);
  pos += 8;
  u32 xattr_index_start = 0;
  if (im.with_xattr) {
    // The id table of extended attributes: where their table starts (here:
    // right after the id index), and a count.
    u64 table[2] = {pos, 1};
    xattr_index_start = pos;
    memcpy(disk + pos, table, sizeof(table));
    pos += sizeof(table);
  }
  (void)data_start;
  struct squashfs_super_block &s = im.sb;
  if (!s.magic) {
    s.magic = SQUASHFS_MAGIC;
    s.block_size = 4096;
    s.block_log = 12;
    s.compressor_id = SQUASHFS_XZ;
    s.version_major = 4;
    s.image_bytes = pos;
    s.xattr_index_start = SQUASHFS_INVALID_BLK;
    s.export_index_start = SQUASHFS_INVALID_BLK;
    s.fragment_index_start = SQUASHFS_INVALID_BLK;
  }
  s.inode_count = 20;
  s.id_count = 2;
  if (im.with_export) s.export_index_start = export_index_start;
  if (im.with_xattr) s.xattr_index_start = xattr_index_start;
  s.id_index_start = id_index_start;
  s.inode_table_start = inode_start;
  s.dir_table_start = dir_start;
  s.root_inode_ref = (u64)im.root_off;
  memcpy(disk, &s, sizeof(s));
}

// The standard image: a root holding files with holes, short and refused
// blocks, an empty file, an extended file, a device, an unknown type and
// an empty directory; the data blocks right after the superblock.
void standard(image &im) {
  memset(&im, 0, sizeof(im));
  // Data of "abc": block 0 of 4096 'a'..., block 2 of 100 bytes; block 1 a hole.
  static u8 block[4096];
  for (int i = 0; i < 4096; i++) block[i] = (u8)('a' + i % 26);
  int b0 = im.data.put(block, 4096);
  int b2 = im.data.put(block, 100);
  int bad0 = im.data.put(block, 1024);
  u32 base = SQUASHFS_SB_BYTES;
  const u32 abc_words[] = {SQUASHFS_DATA_UNCOMPRESSED | 4096, 0, SQUASHFS_DATA_UNCOMPRESSED | 100};
  const u32 bad_words[] = {SQUASHFS_DATA_UNCOMPRESSED | 1024, 0x02000000};
  (void)b2;
  int abc = add_reg(im, 9, 8292, base + (u32)b0, abc_words, 3);
  int bad = add_reg(im, 11, 8192, base + (u32)bad0, bad_words, 2);
  struct squashfs_dev_inode dev = {{SQUASHFS_BLKDEV_TYPE, 0600, 0, 0, 1700000000, 12}, 1, 0x00000801};
  int devo = im.inodes.put(dev);
  int empty = add_reg(im, 13, 0, 0, nullptr, 0);
  struct squashfs_lreg_inode ext = {};
  ext.base = {SQUASHFS_LREG_TYPE, 0644, 1, 0, 1700000000, 14};
  ext.start_block = base;
  ext.file_size = 8192;
  ext.hole_bytes = 4096;
  ext.nlink = 3;
  ext.fragment = SQUASHFS_INVALID_FRAG;
  int exto = im.inodes.put(ext);
  const u32 ext_words[] = {0, 0};
  im.inodes.put(ext_words, 8);
  struct squashfs_base_inode odd = {15, 0644, 0, 0, 1700000000, 15};
  int oddo = im.inodes.put(odd);
  // Its mode word carries stray file-type bits (a regular file's).
  struct squashfs_dir_inode sub = {{SQUASHFS_DIR_TYPE, S_IFREG | 0755, 0, 0, 1700000000, 16}, 0, 2, 3, 0, 1};
  int subo = im.inodes.put(sub);

  // One run of seven entries, base inode number 10.
  struct squashfs_dir_header h = {6, 0, 10};
  im.listing.put(h);
  struct {
    const char *name;
    int off;
    u16 type;
    s16 diff;
  } entries[] = {{"abc", abc, SQUASHFS_REG_TYPE, -1},   {"bad", bad, SQUASHFS_REG_TYPE, 1},
                 {"dev", devo, SQUASHFS_BLKDEV_TYPE, 2}, {"empty", empty, SQUASHFS_REG_TYPE, 3},
                 {"ext", exto, SQUASHFS_REG_TYPE, 4},    {"odd", oddo, SQUASHFS_REG_TYPE, 5},
                 {"sub", subo, SQUASHFS_DIR_TYPE, 6}};
  for (auto &e : entries) {
    struct squashfs_dir_entry de = {(u16)e.off, e.diff, e.type, (u16)(strlen(e.name) - 1)};
    im.listing.put(de);
    im.listing.put(e.name, (int)strlen(e.name));
  }
  struct squashfs_dir_inode root = {{SQUASHFS_DIR_TYPE, 0755, 0, 0, 1700000000, 1},
                                    0, 3, (u16)(im.listing.n + 3), 0, 21};
  im.root_off = im.inodes.put(root);
  for (s64 &r : im.refs) r = -1;
  im.refs[0] = im.root_off;
  im.refs[8] = abc;
  im.refs[15] = subo;
}

struct disk_scene {
  struct test_disk td;
  struct fs_type *type = nullptr;
  bool setup(struct ktest *t) {
    type = get_fs_type("squashfs");
    if (!KT_EXPECT_TRUE(t, type != nullptr)) return false;
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, "tdsq", DISK_SECTORS), 0)) return false;
    init_unlink("tsq");
    return KT_EXPECT_EQ(t, init_mknod("tsq", S_IFBLK | 0600, disk_devt(td.disk)), 0);
  }
  struct mount *mount(unsigned int flags = SB_RDONLY) { return vfs_kern_mount(type, (int)flags, "tsq", nullptr); }
  void teardown(void) {
    init_unlink("tsq");
    toyfs::let_releases_run();
    test_disk_exit(&td);
  }
};

// ---- the superblock -----------------------------------------------------------------------------

struct sb_case {
  const char *what;
  void (*patch)(struct squashfs_super_block *s);
  const char *message;  // expected in the log, or none for a silent refusal
  const char *message2;
};

const sb_case sb_cases[] = {
    {"2048-byte blocks", [](struct squashfs_super_block *s) { s->block_size = 2048, s->block_log = 11; },
     "squashfs: Page size > filesystem block size (2048).  This is currently not supported!", nullptr},
    {"block log disagreeing", [](struct squashfs_super_block *s) { s->block_size = 131072, s->block_log = 16; },
     "squashfs: squashfs image failed sanity check", nullptr},
    {"blocks above 1 MiB", [](struct squashfs_super_block *s) { s->block_size = 2 << 20, s->block_log = 21; },
     "squashfs: squashfs image failed sanity check", nullptr},
    {"block log above 20", [](struct squashfs_super_block *s) { s->block_log = 21; }, nullptr, nullptr},
    {"image larger than the device", [](struct squashfs_super_block *s) { s->image_bytes = DISK_SECTORS * 512 + 1; },
     nullptr, nullptr},
    {"newer minor", [](struct squashfs_super_block *s) { s->version_minor = 1; },
     "squashfs: Major/Minor mismatch, trying to mount newer 4.1 filesystem", "squashfs: Please update your kernel"},
    {"older major", [](struct squashfs_super_block *s) { s->version_major = 3; },
     "squashfs: Major/Minor mismatch, older Squashfs 3.0 filesystems are unsupported", nullptr},
    {"zlib", [](struct squashfs_super_block *s) { s->compressor_id = 1; },
     "squashfs: Filesystem uses \"zlib\" compression. This is not supported", nullptr},
    {"unknown compressor", [](struct squashfs_super_block *s) { s->compressor_id = 7; },
     "squashfs: Filesystem uses \"unknown\" compression. This is not supported", nullptr},
    {"root offset above a block", [](struct squashfs_super_block *s) { s->root_inode_ref = 8193; },
     "squashfs: squashfs image failed sanity check", nullptr},
    {"directory table past the ids", [](struct squashfs_super_block *s) { s->dir_table_start = s->image_bytes; },
     "squashfs: squashfs image failed sanity check", nullptr},
    {"id index not ending at the image's end", [](struct squashfs_super_block *s) { s->image_bytes += 8; },
     "squashfs: unable to read id index table", nullptr},
    {"wrong magic", [](struct squashfs_super_block *s) { s->magic = 0x12345678; },
     "squashfs: Can't find a SQUASHFS superblock on tdsq", nullptr},
};

void t_superblock_refusals(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  for (const sb_case &c : sb_cases) {
    standard(im);
    build(&d.td, im);
    c.patch(&im.sb);
    memcpy(test_disk_data(&d.td, 0), &im.sb, sizeof(im.sb));
    static ktest_capture_buffer<4096> log;
    log.start();
    struct mount *m = d.mount();
    log.stop();
    if (!IS_ERR(m)) mntput(m);
    ktest_note("%s", c.what);
    KT_EXPECT_EQ(t, PTR_ERR(m), -EINVAL);
    if (c.message) KT_EXPECT_TRUE(t, log.has(c.message));
    if (c.message2) KT_EXPECT_TRUE(t, log.has(c.message2));
    if (!c.message) KT_EXPECT_FALSE(t, log.has("squashfs: "));
  }
  // A silent mount of a wrong magic says nothing.
  standard(im);
  build(&d.td, im);
  *(u32 *)test_disk_data(&d.td, 0) = 0;
  static ktest_capture_buffer<1024> quiet;
  quiet.start();
  struct mount *m = d.mount(SB_RDONLY | SB_SILENT);
  quiet.stop();
  KT_EXPECT_EQ(t, PTR_ERR(m), -EINVAL);
  KT_EXPECT_FALSE(t, quiet.has("SQUASHFS superblock"));
  d.teardown();
}

// ---- mounting, inodes, directories, file pages ------------------------------------------------

struct dentry *child(struct dentry *dir, const char *name) {
  inode_lock(dir->d_inode);
  struct dentry *d = lookup_one_len(name, dir, (int)strlen(name));
  inode_unlock(dir->d_inode);
  return d;
}

// The directory's entries from a read position, as "name:ino:type " text.
struct listing {
  struct dir_context ctx;
  char text[512];
  int len;
  int stop_after;
};
int collect(struct dir_context *ctx, const char *name, int namelen, loff_t, u64 ino, unsigned int type) {
  auto *l = container_of(ctx, struct listing, ctx);
  if (l->stop_after-- == 0) return 1;
  l->len += snprintf(l->text + l->len, sizeof(l->text) - (size_t)l->len, "%.*s:%llu:%u ", namelen, name, ino, type);
  return 0;
}
void list_dir(struct inode *dir, loff_t pos, struct listing *l, int stop_after = -1) {
  l->ctx.actor = collect;
  l->ctx.pos = pos;
  l->len = 0;
  l->text[0] = 0;
  l->stop_after = stop_after;
  static struct file f;
  f.f_inode = dir;
  squashfs_dir_ops.iterate_shared(&f, &l->ctx);
}

void t_mounted_image(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  build(&d.td, im);
  struct mount *m = d.mount(0);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct dentry *root = sb->s_root;
  KT_EXPECT_TRUE(t, sb_rdonly(sb));  // asked for read-write, made read-only
  KT_EXPECT_EQ(t, sb->s_magic, SQUASHFS_MAGIC);
  KT_EXPECT_EQ(t, root->d_inode->i_ino, 1ul);

  // Inodes: numbers from the run's base (a difference of 0xFFFF is -1),
  // owners from the id table, block counts, the device number.
  struct dentry *abc = child(root, "abc");
  KT_ASSERT_TRUE(t, !IS_ERR(abc) && abc->d_inode);
  KT_EXPECT_EQ(t, abc->d_inode->i_ino, 9ul);
  KT_EXPECT_EQ(t, abc->d_inode->i_gid, 1000u);
  KT_EXPECT_EQ(t, abc->d_inode->i_mode, (u16)(S_IFREG | 0644));
  struct dentry *dev = child(root, "dev");
  KT_ASSERT_TRUE(t, !IS_ERR(dev) && dev->d_inode);
  KT_EXPECT_EQ(t, dev->d_inode->i_rdev, MKDEV(8, 1));
  KT_EXPECT_TRUE(t, S_ISBLK(dev->d_inode->i_mode));
  struct dentry *empty = child(root, "empty");
  KT_ASSERT_TRUE(t, !IS_ERR(empty) && empty->d_inode);
  KT_EXPECT_EQ(t, empty->d_inode->i_blocks, 0ull);
  struct dentry *ext = child(root, "ext");
  KT_ASSERT_TRUE(t, !IS_ERR(ext) && ext->d_inode);
  KT_EXPECT_EQ(t, ext->d_inode->i_blocks, 8ull);
  KT_EXPECT_EQ(t, ext->d_inode->i_nlink, 3u);
  KT_EXPECT_EQ(t, ext->d_inode->i_uid, 1000u);
  static ktest_capture_buffer<1024> log;
  log.start();
  struct dentry *odd = child(root, "odd");
  log.stop();
  KT_EXPECT_EQ(t, PTR_ERR(odd), -EINVAL);
  KT_EXPECT_TRUE(t, log.has("SQUASHFS error: Unknown inode type 15 in squashfs_iget!"));
  // Absent names: one above every first byte walks the listing, one below stops at once.
  static const char *const absent[] = {"zzz", "aaa", "abd", "ab"};
  for (const char *name : absent) {
    struct dentry *none = child(root, name);
    KT_EXPECT_TRUE(t, !IS_ERR(none) && !none->d_inode);
    if (!IS_ERR(none)) dput(none);
  }

  // Directory reading: the dots, read positions, the empty directory.
  static struct listing l;
  list_dir(root->d_inode, 0, &l);
  KT_EXPECT_STREQ(t, l.text,
                  ".:1:4 ..:21:4 abc:9:8 bad:11:8 dev:12:6 empty:13:8 ext:14:8 odd:15:8 sub:16:4 ");
  list_dir(root->d_inode, 2, &l, 2);
  KT_EXPECT_STREQ(t, l.text, "..:21:4 abc:9:8 ");
  KT_EXPECT_EQ(t, l.ctx.pos, (loff_t)(3 + 12 + 8 + 3));  // after "abc", the run header counted
  list_dir(root->d_inode, l.ctx.pos, &l);
  KT_EXPECT_STREQ(t, l.text, "bad:11:8 dev:12:6 empty:13:8 ext:14:8 odd:15:8 sub:16:4 ");
  struct dentry *sub = child(root, "sub");
  KT_ASSERT_TRUE(t, !IS_ERR(sub) && sub->d_inode);
  KT_EXPECT_EQ(t, sub->d_inode->i_mode, (u16)(S_IFDIR | 0755));  // the type from the record's type only
  list_dir(sub->d_inode, 0, &l);
  KT_EXPECT_STREQ(t, l.text, ".:16:4 ..:1:4 ");

  // File pages: data, a hole, the short tail; a short block and a refused word.
  struct address_space *mapping = abc->d_inode->i_mapping;
  static const struct {
    unsigned long index;
    char first, last;  // of the page
  } pages[] = {{0, 'a', (char)('a' + 4095 % 26)}, {1, 0, 0}, {2, 'a', 0}};
  for (auto &p : pages) {
    struct page *page = read_cache_page_gfp(mapping, p.index, GFP_KERNEL);
    KT_ASSERT_TRUE(t, !IS_ERR(page));
    char *addr = (char *)kmap_atomic(page);
    char first = addr[0], last = addr[4095], tail = addr[99], after = addr[100];
    kunmap_atomic(addr);
    KT_EXPECT_EQ(t, first, p.first);
    KT_EXPECT_EQ(t, last, p.last);
    if (p.index == 2) {
      KT_EXPECT_EQ(t, tail, (char)('a' + 99 % 26));
      KT_EXPECT_EQ(t, after, 0);
    }
    put_page(page);
  }
  struct dentry *badd = child(root, "bad");
  KT_ASSERT_TRUE(t, !IS_ERR(badd) && badd->d_inode);
  struct address_space *bad = badd->d_inode->i_mapping;
  log.start();
  struct page *p0 = read_cache_page_gfp(bad, 0, GFP_KERNEL);
  struct page *p1 = read_cache_page_gfp(bad, 1, GFP_KERNEL);
  log.stop();
  KT_EXPECT_EQ(t, PTR_ERR(p0), -EIO);  // 1024 bytes where 4096 were expected
  KT_EXPECT_EQ(t, PTR_ERR(p1), -EIO);  // a length word of 0x02000000
  struct page *e0 = read_cache_page_gfp(empty->d_inode->i_mapping, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, !IS_ERR(e0));
  KT_EXPECT_TRUE(t, PageUptodate(e0));
  put_page(e0);

  // statfs, and the count of an image of one byte with 128 KiB blocks.
  struct statfs_record st = {};
  KT_EXPECT_EQ(t, sb->s_op->statfs(root, &st), 0);
  KT_EXPECT_EQ(t, st.f_type, SQUASHFS_MAGIC);
  KT_EXPECT_EQ(t, st.f_bsize, 4096u);
  KT_EXPECT_EQ(t, st.f_files, 20ull);
  KT_EXPECT_EQ(t, st.f_namelen, 256u);
  KT_EXPECT_EQ(t, st.f_fsid[0], new_encode_dev(sb->s_dev));
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  s64 bytes = msblk->image_bytes;
  u16 log2 = msblk->block_log;
  msblk->image_bytes = 1;
  msblk->block_log = 17;
  sb->s_op->statfs(root, &st);
  KT_EXPECT_EQ(t, st.f_blocks, 1ull);
  msblk->image_bytes = bytes;
  msblk->block_log = log2;

  struct dentry *held[] = {abc, dev, empty, ext, sub, badd};
  for (struct dentry *x : held) dput(x);
  mntput(m);
  d.teardown();
}

// ---- block reading ------------------------------------------------------------------------------

struct read_case {
  const char *what;
  u32 at;          // position of the bytes in the scratch area
  u8 head[4];      // bytes written there first (a length word)
  int head_len;
  int length_word; // 0: a metadata block
  int payload;     // pattern bytes written after the head
  s64 image_end;   // image_bytes for the case (0: the whole disk)
  int expect;
};

const read_case read_cases[] = {
    {"metadata word 0x8010: 16 bytes as stored", 0, {0x10, 0x80}, 2, 0, 16, 0, 16},
    {"metadata word 0x0000: 32768 bytes", 64, {0x00, 0x00}, 2, 0, 0, 0, -EIO},
    {"metadata word 0x8000: 32768 bytes", 128, {0x00, 0x80}, 2, 0, 0, 0, -EIO},
    {"length word across a page of the bio", 24575, {0x10, 0x80}, 2, 0, 16, 0, 16},
    {"data word 0x01000400: 1024 bytes as stored", 4096, {}, 0, 0x01000400, 1024, 0, 1024},
    {"data word with bit 31", 4096, {}, 0, (int)0x81000400u, 1024, 0, -EIO},
    {"block ending at the image's end", 8192, {}, 0, 0x01000010, 16, SCRATCH + 8192 + 16, 16},
    {"block ending a byte beyond", 8192, {}, 0, 0x01000010, 16, SCRATCH + 8192 + 15, -EIO},
    {"metadata word beyond the image", 12288, {0x10, 0x80}, 2, 0, 16, SCRATCH + 12289, -EIO},
};

void t_read_block(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  build(&d.td, im);
  struct mount *m = d.mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  s64 saved = msblk->image_bytes;
  static u8 page0[4096], page1[4096];
  void *buffers[2] = {page0, page1};
  struct squashfs_output_actor *meta_actor = squashfs_actor_new(buffers, 2, 8192);
  KT_ASSERT_TRUE(t, meta_actor != nullptr);
  u8 *disk = test_disk_data(&d.td, 0);
  for (const read_case &c : read_cases) {
    u8 *p = disk + SCRATCH + c.at;
    memcpy(p, c.head, (size_t)c.head_len);
    for (int i = 0; i < c.payload; i++) p[c.head_len + i] = (u8)(i * 7 + 1);
    msblk->image_bytes = c.image_end ? c.image_end : (s64)(DISK_SECTORS * 512);
    u64 position = SCRATCH + c.at;
    memset(page0, 0, sizeof(page0));
    u64 next = 0;
    static ktest_capture_buffer<1024> log;
    log.start();
    int res = squashfs_read_block(sb, position, c.length_word, &next, meta_actor);
    log.stop();
    ktest_note("%s", c.what);
    KT_EXPECT_EQ(t, res, c.expect);
    if (res > 0) {
      KT_EXPECT_EQ(t, page0[0], 1);
      KT_EXPECT_EQ(t, page0[res - 1], (u8)((res - 1) * 7 + 1));
      KT_EXPECT_EQ(t, next, (u64)SCRATCH + c.at + (u64)c.head_len + (u64)res);
    } else {
      KT_EXPECT_TRUE(t, log.has("SQUASHFS error: Failed to read block 0x"));
    }
  }

  // Compressed blocks through the xz wrapper: a stream that ends before
  // its input, one cut short, and garbage.
  static const struct {
    const char *what;
    int stored;      // bytes given as the block
    bool garbage;
    int expect;
  } xz_cases[] = {
      {"whole stream", (int)sizeof(block_xz), false, BLOCK_XZ_OUT},
      {"stream ending before its input", (int)sizeof(block_xz) + 40, false, BLOCK_XZ_OUT},
      {"input ending before the stream", (int)sizeof(block_xz) - 10, false, -EIO},
      {"not an xz stream", 64, true, -EIO},
  };
  msblk->image_bytes = (s64)(DISK_SECTORS * 512);
  for (auto &c : xz_cases) {
    u8 *p = disk + SCRATCH + 16384;
    memset(p, 0x5a, 4096);
    if (!c.garbage) memcpy(p, block_xz, sizeof(block_xz));
    memset(page0, 0, sizeof(page0));
    memset(page1, 0, sizeof(page1));
    static ktest_capture_buffer<1024> log;
    log.start();
    int res = squashfs_read_block(sb, SCRATCH + 16384, c.stored, nullptr, meta_actor);
    log.stop();
    ktest_note("%s", c.what);
    KT_EXPECT_EQ(t, res, c.expect);
    if (res > 0) {
      bool same = true;
      for (int i = 0; i < BLOCK_XZ_OUT; i++)
        if ((i < 4096 ? page0[i] : page1[i - 4096]) != (u8)block_text(i)) same = false;
      KT_EXPECT_TRUE(t, same);
    } else {
      KT_EXPECT_TRUE(t, log.has("SQUASHFS error: xz decompression failed, data probably corrupt"));
    }
  }
  // A metadata position so near the top of the 64-bit range that adding
  // its length word wraps: refused before any device read.
  static const u64 top_positions[] = {~0ull, ~0ull - 1};
  for (u64 pos : top_positions) {
    unsigned int seen = d.td.md.nseen;
    static ktest_capture_buffer<1024> log;
    log.start();
    KT_EXPECT_EQ(t, squashfs_read_block(sb, pos, 0, nullptr, meta_actor), -EIO);
    log.stop();
    KT_EXPECT_EQ(t, d.td.md.nseen, seen);
    KT_EXPECT_FALSE(t, log.has("beyond end of device"));
  }
  // A compressed block while the image has no stream set.
  void *streams = msblk->decomp_stream;
  msblk->decomp_stream = nullptr;
  KT_EXPECT_EQ(t, squashfs_read_block(sb, SCRATCH + 16384, 0x400, nullptr, meta_actor), -EIO);
  msblk->decomp_stream = streams;
  // The stream used its reservation only.
  msblk->image_bytes = saved;
  kfree(meta_actor);
  mntput(m);
  d.teardown();
}

// Metadata reads that cross into the next block continue at its start.
void t_read_meta_across_blocks(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  build(&d.td, im);
  struct mount *m = d.mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  s64 saved = msblk->image_bytes;
  msblk->image_bytes = (s64)(DISK_SECTORS * 512);
  u8 *p = test_disk_data(&d.td, 0) + SCRATCH;
  // Two stored blocks of 16 and 8 bytes, back to back.
  p[0] = 0x10, p[1] = 0x80;
  for (int i = 0; i < 16; i++) p[2 + i] = (u8)i;
  p[18] = 0x08, p[19] = 0x80;
  for (int i = 0; i < 8; i++) p[20 + i] = (u8)(16 + i);
  u64 block = SCRATCH;
  int offset = 10;
  u8 out[12] = {};
  KT_EXPECT_EQ(t, squashfs_read_meta(sb, out, &block, &offset, 12), 12);
  for (int i = 0; i < 12; i++) KT_EXPECT_EQ(t, out[i], (u8)(10 + i));
  KT_EXPECT_EQ(t, block, (u64)SCRATCH + 18);
  KT_EXPECT_EQ(t, offset, 6);
  // Past the block's end: -EIO; a negative length too.
  block = SCRATCH, offset = 16;
  u64 next_block = SCRATCH;
  int next_offset = 17;
  KT_EXPECT_EQ(t, squashfs_read_meta(sb, out, &next_block, &next_offset, 1), -EIO);
  KT_EXPECT_EQ(t, squashfs_read_meta(sb, out, &block, &offset, -1), -EIO);
  msblk->image_bytes = saved;
  mntput(m);
  d.teardown();
}

// The xz options: the dictionary sizes accepted, and the default.
void t_xz_options(struct ktest *t) {
  static const struct {
    u32 dict;
    int len;
    long long expect;  // the dictionary kept, or an error
  } cases[] = {
      {0x00018000, 8, 0x00018000}, {0x00010000, 8, 0x00010000}, {0x00014000, 8, -EIO},
      {0, 8, -EIO},                {0x00018000, 6, -EIO},       {0x00300000, 8, 0x00300000},
      // The largest forms: 2^31, and 2^30 + 2^31.
      {0x80000000u, 8, 0x80000000u}, {0xC0000000u, 8, 0xC0000000u}, {0xA0000000u, 8, -EIO},
  };
  struct squashfs_sb_info msblk = {};
  msblk.block_size = 4096;
  for (auto &c : cases) {
    struct squashfs_xz_disk_options o = {c.dict, 0};
    void *r = squashfs_xz_ops.parse_options(&msblk, &o, c.len);
    if (c.expect < 0) {
      KT_EXPECT_EQ(t, PTR_ERR(r), (long)c.expect);
    } else {
      KT_ASSERT_TRUE(t, !IS_ERR(r));
      KT_EXPECT_EQ(t, *(u32 *)r, (u32)c.expect);
      kfree(r);
    }
  }
  void *r = squashfs_xz_ops.parse_options(&msblk, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_EXPECT_EQ(t, *(u32 *)r, 8192u);
  kfree(r);
  msblk.block_size = 131072;
  r = squashfs_xz_ops.parse_options(&msblk, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_EXPECT_EQ(t, *(u32 *)r, 131072u);
  kfree(r);
  // The table's names and lookup of unknown ids.
  KT_EXPECT_STREQ(t, squashfs_compressor_find(1)->name, "zlib");
  KT_EXPECT_STREQ(t, squashfs_compressor_find(4)->name, "xz");
  KT_EXPECT_STREQ(t, squashfs_compressor_find(7)->name, "unknown");
  KT_EXPECT_EQ(t, squashfs_compressor_find(4)->readable, 1);
  KT_EXPECT_EQ(t, squashfs_compressor_find(6)->readable, 0);
}

struct ninth_lookup {
  struct super_block *sb;
  struct squashfs_entry_cache *cache;
  u64 position;
  struct squashfs_cache_slot *got;
  struct completion done;
  int length_seen;  // the slot's length when the lookup returned
};

int lookup_ninth(void *arg) {
  auto *nl = (struct ninth_lookup *)arg;
  nl->got = squashfs_cache_lookup(nl->sb, nl->cache, nl->position, 0);
  nl->length_seen = nl->got->length;
  complete(&nl->done);
  return 0;
}

// All eight metadata slots held: a lookup of a ninth block sleeps until
// one is released and then refills it; hits share a slot; a failed fill
// keeps its error.
void t_cache_slots(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  build(&d.td, im);
  struct mount *m = d.mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  s64 saved = msblk->image_bytes;
  msblk->image_bytes = (s64)(DISK_SECTORS * 512);
  u8 *p = test_disk_data(&d.td, 0) + SCRATCH;
  for (int i = 0; i < 9; i++) {
    p[i * 32] = 0x10, p[i * 32 + 1] = 0x80;
    memset(p + i * 32 + 2, 'A' + i, 16);
  }
  struct squashfs_entry_cache *cache = msblk->meta_cache;
  struct squashfs_cache_slot *held[8];
  for (int i = 0; i < 8; i++) held[i] = squashfs_cache_lookup(sb, cache, SCRATCH + i * 32, 0);
  KT_EXPECT_EQ(t, cache->free_count, 0);
  // A hit on a held slot shares it.
  struct squashfs_cache_slot *again = squashfs_cache_lookup(sb, cache, SCRATCH + 3 * 32, 0);
  KT_EXPECT_TRUE(t, again == held[3]);
  KT_EXPECT_EQ(t, again->refcount, 2);
  squashfs_cache_release(again);
  // A lookup of a ninth block sleeps until a slot is released, then refills it.
  static struct ninth_lookup nl;
  nl = {sb, cache, SCRATCH + 8 * 32, nullptr, {}, 0};
  init_completion(&nl.done);
  struct task_struct *k = kthread_run(lookup_ninth, &nl, "sq-ninth");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  schedule_timeout_uninterruptible(2);
  KT_EXPECT_EQ(t, cache->waiter_count, 1);
  KT_EXPECT_TRUE(t, nl.got == nullptr);
  squashfs_cache_release(held[5]);
  wait_for_completion(&nl.done);
  KT_EXPECT_EQ(t, cache->waiter_count, 0);
  struct squashfs_cache_slot *ninth = nl.got;
  KT_EXPECT_TRUE(t, ninth == held[5]);  // the only free slot, refilled
  char c = 0;
  KT_EXPECT_EQ(t, squashfs_copy_out(&c, ninth, 15, 4), 1);
  KT_EXPECT_EQ(t, c, 'I');
  KT_EXPECT_EQ(t, squashfs_copy_out(&c, ninth, 16, 4), 0);
  KT_EXPECT_EQ(t, squashfs_copy_out(nullptr, ninth, 4, 100), 12);
  KT_EXPECT_EQ(t, squashfs_copy_out(&c, ninth, -4, 4), 0);  // a fragment offset above 2 GiB
  squashfs_cache_release(ninth);
  for (int i = 0; i < 8; i++)
    if (i != 5) squashfs_cache_release(held[i]);
  KT_EXPECT_EQ(t, cache->free_count, 8);
  // A failed fill keeps its error for the same position.
  static ktest_capture_buffer<1024> log;
  log.start();
  struct squashfs_cache_slot *bad = squashfs_cache_lookup(sb, cache, (u64)DISK_SECTORS * 512 - 1, 0);
  int e1 = bad->error;
  squashfs_cache_release(bad);
  bad = squashfs_cache_lookup(sb, cache, (u64)DISK_SECTORS * 512 - 1, 0);
  int e2 = bad->error;
  squashfs_cache_release(bad);
  log.stop();
  KT_EXPECT_EQ(t, e1, -EIO);
  KT_EXPECT_EQ(t, e2, -EIO);
  KT_EXPECT_EQ(t, log.count("SQUASHFS error: Unable to read metadata cache entry [fffff]"), 2u);
  KT_EXPECT_EQ(t, log.count("SQUASHFS error: Failed to read block"), 1u);
  msblk->image_bytes = saved;
  mntput(m);
  d.teardown();
}

// Two lookups of one metadata block while the device holds the first
// fill's reads: the second sleeps on the pending slot, and the block is
// read once.
void t_pending_fill_shared(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  build(&d.td, im);
  struct mount *m = d.mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  s64 saved = msblk->image_bytes;
  msblk->image_bytes = (s64)(DISK_SECTORS * 512);
  u8 *p = test_disk_data(&d.td, 0) + SCRATCH;
  p[0] = 0x10, p[1] = 0x80;
  memset(p + 2, 'Q', 16);
  static struct ninth_lookup a, b;
  a = {sb, msblk->meta_cache, SCRATCH, nullptr, {}, 0};
  b = a;
  init_completion(&a.done);
  init_completion(&b.done);
  unsigned int seen = d.td.md.nseen;
  d.td.md.b.hold = true;
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(lookup_ninth, &a, "sq-fill-a")));
  schedule_timeout_uninterruptible(2);
  KT_EXPECT_EQ(t, test_mq_held_count(&d.td.md), 1u);
  KT_ASSERT_TRUE(t, !IS_ERR(kthread_run(lookup_ninth, &b, "sq-fill-b")));
  schedule_timeout_uninterruptible(2);
  d.td.md.b.hold = false;
  test_mq_release_held(&d.td.md, 0);
  wait_for_completion(&a.done);
  wait_for_completion(&b.done);
  KT_EXPECT_TRUE(t, a.got == b.got);
  KT_EXPECT_EQ(t, a.got->error, 0);
  KT_EXPECT_EQ(t, a.got->length, 16);
  KT_EXPECT_EQ(t, a.got->refcount, 2);
  KT_EXPECT_EQ(t, b.length_seen, 16);  // the second returned only after the fill
  KT_EXPECT_EQ(t, d.td.md.nseen - seen, 2u);  // the length word and the block, once
  squashfs_cache_release(a.got);
  squashfs_cache_release(b.got);
  msblk->image_bytes = saved;
  mntput(m);
  d.teardown();
}

// A child of a disconnected directory dentry is unhashed as it is let go,
// so that it does not keep the directory (and its inodes) past the unmount.
void drop_child(struct dentry *x) {
  if (IS_ERR_OR_NULL(x)) return;
  d_drop(x);
  dput(x);
}

// Damaged listing words: a run count of 0xFFFFFFFF (whose "+ 1" wraps)
// ends the listing with the message and fails a lookup, rather than
// reading a run of no entries; an index entry whose name size is
// 0xFFFFFFFF ends the index walk, so the lookup starts at the listing's
// start instead of the position the entry names; an index position of
// 2 GiB ends reads and lookups past the listing instead of reading at a
// negative offset forever.
void t_damaged_listings(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  const int root_listing = im.listing.n;
  struct squashfs_ldir_inode big = {};
  big.base = {SQUASHFS_LDIR_TYPE, 0755, 0, 0, 1700000000, 30};
  big.nlink = 2;
  big.file_size = (u32)root_listing + 3;  // the root's listing
  big.parent_inode = 1;
  big.index_count = 1;
  const int big_off = im.inodes.put(big);
  const struct squashfs_dir_index bad_index = {1000, 0, 0xFFFFFFFFu};
  im.inodes.put(bad_index);
  // An index entry naming a listing position of 2 GiB, before the names
  // looked up: reads and lookups end at once, past the listing.
  struct squashfs_ldir_inode far = big;
  far.base.inode_number = 32;
  const int far_off = im.inodes.put(far);
  const struct squashfs_dir_index far_index = {0x80000000u, 0, 0};
  im.inodes.put(far_index);
  im.inodes.put("a", 1);
  const struct squashfs_dir_header runs[] = {{0xFFFFFFFFu, 0, 10}, {0, 0, 10}};
  const int broken_listing = im.listing.put(runs);
  const struct squashfs_dir_entry abc = {0, -1, SQUASHFS_REG_TYPE, 2};  // "abc", the first inode
  im.listing.put(abc);
  im.listing.put("abc", 3);
  const struct squashfs_dir_inode broken = {{SQUASHFS_DIR_TYPE, 0755, 0, 0, 1700000000, 31},
                                            0, 2, (u16)(im.listing.n - broken_listing + 3), (u16)broken_listing, 1};
  const int broken_off = im.inodes.put(broken);
  build(&d.td, im);
  struct mount *m = d.mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;

  struct inode *dir = squashfs_inode_get(sb, (u64)broken_off, 31);
  KT_ASSERT_TRUE(t, !IS_ERR(dir));
  struct dentry *dd = d_obtain_alias(dir);
  KT_ASSERT_TRUE(t, !IS_ERR(dd));
  static struct listing l;
  static ktest_capture_buffer<1024> log;
  log.start();
  list_dir(dir, 0, &l);
  log.stop();
  KT_EXPECT_STREQ(t, l.text, ".:31:4 ..:1:4 ");
  KT_EXPECT_TRUE(t, log.has("SQUASHFS error: Unable to read directory block ["));
  struct dentry *x = child(dd, "abc");
  KT_EXPECT_EQ(t, PTR_ERR(x), -EIO);
  drop_child(x);
  dput(dd);

  dir = squashfs_inode_get(sb, (u64)big_off, 30);
  KT_ASSERT_TRUE(t, !IS_ERR(dir));
  dd = d_obtain_alias(dir);
  KT_ASSERT_TRUE(t, !IS_ERR(dd));
  x = child(dd, "abc");
  KT_EXPECT_TRUE(t, !IS_ERR(x) && x->d_inode && x->d_inode->i_ino == 9);
  drop_child(x);
  dput(dd);

  dir = squashfs_inode_get(sb, (u64)far_off, 32);
  KT_ASSERT_TRUE(t, !IS_ERR(dir));
  dd = d_obtain_alias(dir);
  KT_ASSERT_TRUE(t, !IS_ERR(dd));
  x = child(dd, "abc");
  KT_EXPECT_TRUE(t, !IS_ERR(x) && !x->d_inode);
  drop_child(x);
  list_dir(dir, 0x80000004ll, &l);
  KT_EXPECT_STREQ(t, l.text, "");
  dput(dd);
  mntput(m);
  d.teardown();
}

// File handles through the export table, and an image with extended
// attributes (mounted, the attributes ignored); without an export table
// handles cannot be decoded.
void t_export_and_xattrs(struct ktest *t) {
  static disk_scene d;
  KT_ASSERT_TRUE(t, d.setup(t));
  image &im = scratch_image();
  standard(im);
  build(&d.td, im);
  struct mount *m = d.mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_EXPECT_FALSE(t, exportfs_can_decode(m->mnt_sb));
  mntput(m);
  toyfs::let_releases_run();

  standard(im);
  im.with_export = im.with_xattr = true;
  build(&d.td, im);
  static ktest_capture_buffer<2048> log;
  log.start();
  m = d.mount();
  log.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_EXPECT_TRUE(t, log.has("squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored"));
  KT_EXPECT_TRUE(t, log.has("squashfs: unable to read xattr id index table"));
  struct super_block *sb = m->mnt_sb;
  KT_ASSERT_TRUE(t, exportfs_can_decode(sb));
  const struct export_ops *ops = (const struct export_ops *)sb->s_export_op;
  static const struct {
    int type, len;
    u32 ino, parent;
    bool parent_side;
    long expect;  // the inode number found, or an error (0: none)
  } cases[] = {
      {FILEID_INO32_GEN, 2, 9, 0, false, 9},          {FILEID_INO32_GEN_PARENT, 4, 9, 16, false, 9},
      {FILEID_INO32_GEN, 1, 9, 0, false, 0},          {FILEID_INO32_GEN, 2, 0, 0, false, -ENOENT},
      {FILEID_INO32_GEN, 2, 21, 0, false, -ENOENT},   {FILEID_INO32_GEN, 2, 5, 0, false, -ENOENT},
      {3, 2, 9, 0, false, 0},                         {FILEID_INO32_GEN_PARENT, 4, 9, 16, true, 16},
      {FILEID_INO32_GEN, 2, 9, 16, true, 0},          {FILEID_INO32_GEN_PARENT, 3, 9, 16, true, 0},
  };
  for (auto &c : cases) {
    struct fid fid = {};
    fid.i32.ino = c.ino;
    fid.i32.parent_ino = c.parent;
    struct dentry *r = c.parent_side ? ops->fh_to_parent(sb, &fid, c.len, c.type) : ops->fh_to_dentry(sb, &fid, c.len, c.type);
    if (c.expect > 0) {
      KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(r) && r->d_inode);
      KT_EXPECT_EQ(t, r->d_inode->i_ino, (unsigned long)c.expect);
    } else if (c.expect < 0) {
      KT_EXPECT_EQ(t, PTR_ERR(r), c.expect);
    } else {
      KT_EXPECT_TRUE(t, r == nullptr);
    }
    if (!IS_ERR_OR_NULL(r)) dput(r);
  }
  // The parent of a directory, from its recorded parent number.
  struct fid fid = {};
  fid.i32.ino = 16;
  struct dentry *sub = ops->fh_to_dentry(sb, &fid, 2, FILEID_INO32_GEN);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(sub));
  struct dentry *parent = ops->get_parent(sub);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(parent));
  KT_EXPECT_TRUE(t, parent == sb->s_root);
  dput(parent);
  dput(sub);
  mntput(m);
  d.teardown();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_superblock_refusals), KTEST_CASE(t_mounted_image), KTEST_CASE(t_read_block),
    KTEST_CASE(t_read_meta_across_blocks), KTEST_CASE(t_xz_options), KTEST_CASE(t_cache_slots),
    KTEST_CASE(t_pending_fill_shared), KTEST_CASE(t_export_and_xattrs), KTEST_CASE(t_damaged_listings),
};

} // namespace

KTEST_SUITE_SETUP(squashfs, cases, scratch_alloc, scratch_free);
