// The ioctl call through the call table: the generic commands on toyfs
// files and on test files with and without the slots they need, the
// hand-over to a file's ioctl slot, the refused clone and deduplicate
// commands, and extent maps made by generic_block_fiemap from a
// block-mapping callback.
#include "call_scene.h"
#include "poll_file.h"
#include "nolvo/buffer_head.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/fs_open.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

using call_scene::file_at;
using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_OPEN = 5, NR_IOCTL = 54 };
constexpr unsigned long MEM = 0xf1000000ul;  // argument: the case's user record

enum : unsigned int {
  FIBMAP = 1, FIGETBSZ = 2, FIONBIO = 0x5421, FIONREAD = 0x541b, FIONCLEX = 0x5450, FIOCLEX = 0x5451,
  FIOASYNC = 0x5452, FIOQSIZE = 0x5460, FIFREEZE = 0xc0045877, FITHAW = 0xc0045878, FS_IOC_FIEMAP = 0xc020660b,
  FICLONE = 0x40049409, FICLONERANGE = 0x4020940d, FIDEDUPERANGE = 0xc0189436, FS_IOC_RESVSP = 0x402c5828,
  FS_IOC_UNRESVSP64 = 0x402c582b, FS_IOC_ZERO_RANGE = 0x402c5839,
};

// The generic commands on a toyfs file of 100 bytes at position 30.
void t_generic_commands(struct ktest *t) {
  // Table row with designated initializers, so whatever a row leaves out keeps its default. An arg
  // equal to MEM is only a marker: the loop below swaps it for the address of the real user
  // record, while other values are passed on as they stand.
  struct ioctl_case {
    const char *what;
    unsigned int cmd;
    unsigned long arg = 0;
    // The commands here read and write 32-bit ints, so they see the low half of the first word. A
    // first word of 0xffffffff therefore reaches FIBMAP as the int -1, and not as a large positive
    // number.
    s64 mem[6] = {};  // the words at MEM
    long result;
    s64 mem0_after = -1;  // the first word at MEM afterwards (-1: not checked)
  };
  // The order of the rows matters, because they share one open file. The first row sets
  // O_NONBLOCK, which is checked after the loops. The failed FIOASYNC 1 must leave O_ASYNC clear
  // for the FIOASYNC 0 row to find nothing to change. Freeze is followed directly by thaw, so that
  // the space reservation calls later run on a thawed instance.
  static const ioctl_case cases[] = {
      {.what = "FIONBIO 1", .cmd = FIONBIO, .arg = MEM, .mem = {1}, .result = 0},
      {.what = "FIONBIO from an unmapped address", .cmd = FIONBIO, .arg = call_scene::UEND, .result = -EFAULT},
      {.what = "FIOASYNC 1 without a fasync slot", .cmd = FIOASYNC, .arg = MEM, .mem = {1}, .result = -ENOTTY},
      {.what = "FIOASYNC 0 with the flag clear", .cmd = FIOASYNC, .arg = MEM, .mem = {0}, .result = 0},
      {.what = "FIONREAD: size - position", .cmd = FIONREAD, .arg = MEM, .result = 0, .mem0_after = 70},
      {.what = "FIGETBSZ with block size 0", .cmd = FIGETBSZ, .arg = MEM, .result = -EINVAL},
      {.what = "unknown command, no ioctl slot", .cmd = 0x1234, .result = -ENOTTY},
      {.what = "FIBMAP of block -1", .cmd = FIBMAP, .arg = MEM, .mem = {0xffffffff}, .result = -EINVAL},
      {.what = "FIBMAP without a block map writes 0", .cmd = FIBMAP, .arg = MEM, .mem = {7}, .result = -EINVAL,
       .mem0_after = 0},
      {.what = "clone from a closed descriptor", .cmd = FICLONE, .arg = 99, .result = -EBADF},
      {.what = "clone range from an unmapped address", .cmd = FICLONERANGE, .arg = call_scene::UEND,
       .result = -EFAULT},
      {.what = "freeze", .cmd = FIFREEZE, .result = 0},
      {.what = "thaw", .cmd = FITHAW, .result = 0},
  };
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "f");
  KT_ASSERT_TRUE(t, d);
  long fd = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  struct file *f = file_at((int)fd);
  // With size 100 and position 30, FIONREAD has to report 100 - 30 = 70. Both are written
  // directly, so no data exists behind the size.
  i_size_write(d_inode(d), 100);
  f->f_pos = 30;
  unsigned long mem = s.area(48);
  for (const auto &c : cases) {
    // All 48 bytes are rewritten before each call, so an answer stored by one row cannot be taken
    // for the answer of the next.
    memcpy(&s.at<char>(mem), c.mem, sizeof(c.mem));
    long r = syscall(NR_IOCTL, (unsigned long)fd, c.cmd, c.arg == MEM ? mem : c.arg);
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
    // The stored word is compared even when the call fails: FIBMAP without a block map returns
    // -EINVAL and still has to replace the 7 with 0.
    if (c.mem0_after >= 0 && s.at<s32>(mem) != c.mem0_after)
      KT_FAIL(t, "%s: wrote %d, expected %lld", c.what, s.at<s32>(mem), c.mem0_after);
  }
  // Space reservation: the origin, and the mode each command asks fallocate for.
  struct resv_case {
    // A row checks which mode arrives at the file's fallocate, not which offset. The row with
    // whence 3 expects mode -1, that is, a refusal before fallocate is reached.
    const char *what;
    unsigned int cmd;
    s16 whence;
    long result;
    int mode;  // -1: fallocate not called
  };
  static const resv_case resv_cases[] = {
      {"reserve with whence 3", FS_IOC_RESVSP, 3, -EINVAL, -1},
      {"reserve from the start", FS_IOC_RESVSP, SEEK_SET, 0, FALLOC_FL_KEEP_SIZE},
      {"unreserve from the end", FS_IOC_UNRESVSP64, SEEK_END, 0, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE},
      {"zero range from the position", FS_IOC_ZERO_RANGE, SEEK_CUR, 0, FALLOC_FL_KEEP_SIZE | FALLOC_FL_ZERO_RANGE},
  };
  for (const auto &c : resv_cases) {
    // Clearing the whole record first leaves the start offset 0 relative to the chosen origin;
    // only the origin and the length of 4096 bytes are then filled in.
    s.at<struct space_resv>(mem) = {};
    s.at<struct space_resv>(mem).l_whence = c.whence;
    s.at<struct space_resv>(mem).l_len = 4096;
    // Reset before each call, since toyfs keeps the mode of the last fallocate. Without this a
    // refused command would show the mode of the row before it.
    toyfs::ctl.fallocate_mode = -1;
    long r = syscall(NR_IOCTL, (unsigned long)fd, c.cmd, mem);
    if (r != c.result || toyfs::ctl.fallocate_mode != c.mode)
      KT_FAIL(t, "%s: %ld with mode %d, expected %ld and %d", c.what, r, toyfs::ctl.fallocate_mode, c.result, c.mode);
  }
  // These two look back at the first table: O_NONBLOCK was left on by the FIONBIO row, and the
  // FIOASYNC 1 row that ended in -ENOTTY must not have left O_ASYNC behind.
  KT_EXPECT_TRUE(t, f->f_flags & O_NONBLOCK);
  KT_EXPECT_EQ(t, f->f_flags & O_ASYNC, 0u);
  // Close-on-exec, set and cleared.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIOCLEX), 0l);
  // Asked of the descriptor and not of the file's flags, because close-on-exec belongs to the
  // descriptor: two descriptors of one file can differ in it.
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned)fd));
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIONCLEX), 0l);
  KT_EXPECT_FALSE(t, fd_get_close_on_exec((unsigned)fd));
  // The allocated size as 8 bytes, and the block size once there is one.
  d_inode(d)->i_blocks = 3;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIOQSIZE, mem), 0l);
  KT_EXPECT_EQ(t, s.at<s64>(mem), (s64)inode_get_bytes(d_inode(d)));
  // i_blocks counts units of 512 bytes whatever the block size is, so 3 gives 1536 bytes. The
  // literal product guards against inode_get_bytes and the command being wrong in the same way.
  KT_EXPECT_EQ(t, s.at<s64>(mem), 3ll * 512);
  // The block size belongs to the superblock and so to the whole instance. It goes back to 0 after
  // the check, the value with which the table above got -EINVAL.
  d_inode(d)->i_sb->s_blocksize = 4096;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIGETBSZ, mem), 0l);
  KT_EXPECT_EQ(t, s.at<s32>(mem), 4096);
  d_inode(d)->i_sb->s_blocksize = 0;
  // Without the privileges: no freezing, no block mapping.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  // prepare_creds returns a private copy, so emptying its effective set does not touch the task's
  // own credentials. The copy takes effect with override_creds and must be reverted before its
  // reference is dropped.
  plain->caps_effective = 0;
  const struct cred *old = override_creds(plain);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIFREEZE), (long)-EPERM);
  // Block 0 is a valid number, and with privileges this file answers FIBMAP with -EINVAL for want
  // of a block map. Getting -EPERM instead shows that the privilege is tested before the mapping
  // is tried.
  s.at<s32>(mem) = 0;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIBMAP, mem), (long)-EPERM);
  revert_creds(old);
  cred_put(plain);
}

// Files other than regular ones: the ioctl slot gets what the core does
// not answer, -ENOIOCTLCMD from it becomes -ENOTTY; the asynchronous mode
// goes through the fasync slot; no freezing without freeze support.
void t_other_files(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  // The record plays the driver behind the file: ioctl_result is what its ioctl slot returns, and
  // fasync is the list head that its fasync slot keeps.
  static poll_file::record r;
  poll_file::init(&r);
  int fd = poll_file::open_fd(&r);
  KT_ASSERT_GE(t, fd, 0);
  unsigned long mem = s.area(8);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, 0x1234), (long)-ENOTTY);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIONREAD, mem), (long)-ENOTTY);
  // The core has no reason to return 7 itself, so a 7 proves that the slot was asked. FIFREEZE
  // below still gives -EOPNOTSUPP while the slot would say 7, which shows that the core answers
  // that command alone.
  r.ioctl_result = 7;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIONREAD, mem), 7l);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, 0x1234), 7l);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIFREEZE), (long)-EOPNOTSUPP);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIBMAP, mem), 7l);  // only regular files map blocks
  s.at<s32>(mem) = 1;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIOASYNC, mem), 0l);
  KT_EXPECT_TRUE(t, file_at(fd)->f_flags & O_ASYNC);
  // Switching the mode on must register an entry that carries this descriptor, and switching it
  // off must remove the entry again, leaving the list empty. The flag alone would not show that
  // the slot was called.
  KT_EXPECT_TRUE(t, r.fasync && r.fasync->fa_fd == fd);
  s.at<s32>(mem) = 0;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIOASYNC, mem), 0l);
  KT_EXPECT_TRUE(t, r.fasync == nullptr);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, 99, FIOCLEX), (long)-EBADF);
}

// Cloning and deduplication: the checks ahead of the refusal (-EOPNOTSUPP).
void t_clone_and_dedupe(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *a = toyfs::mkfile(s.root, "a");
  KT_ASSERT_TRUE(t, a && toyfs::mkfile(s.root, "b"));
  long fa = syscall(NR_OPEN, s.str("/a"), O_RDWR, 0), fb = syscall(NR_OPEN, s.str("/b"), O_RDWR, 0);
  KT_ASSERT_TRUE(t, fa >= 0 && fb >= 0);
  // The ioctl goes to the destination, and the argument is the descriptor of the source. Both
  // files are open for reading and writing on one mount, so the checks pass and the refusal itself
  // is reached.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fb, FICLONE, fa), (long)-EOPNOTSUPP);
  const struct file_clone_range clone = {fa, 0, 4096, 0};
  unsigned long range = s.copy(&clone, sizeof(clone));
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fb, FICLONERANGE, range), (long)-EOPNOTSUPP);
  // The same file through another mount of the same instance.
  struct path p = {s.mnt, s.root};
  // The second mount shares the superblock, so a check that compared only superblocks would let
  // this pair through. The -EXDEV expected below shows that the mounts are compared.
  struct mount *other = clone_private_mount(&p);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  struct path pa = {other, a};
  struct file *fo = dentry_open(&pa, O_RDWR, current_cred());
  // The open file holds its own reference to the mount, so this one can go at once. Dropping it
  // before the assertion means that a failed open does not leak the mount.
  mntput(other);
  KT_ASSERT_TRUE(t, !IS_ERR(fo));
  int fdo = get_unused_fd_flags(0);
  KT_ASSERT_GE(t, fdo, 0);
  // From here on the descriptor table owns the reference to fo, and the file is used through fdo
  // only.
  fd_install((unsigned)fdo, fo);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fb, FICLONE, fdo), (long)-EXDEV);
  // Deduplication: 127 destinations reach the refusal, 128 are too many.
  unsigned long rec = s.area(sizeof(struct file_dedupe_range) + 128 * sizeof(struct file_dedupe_range_info));
  s.at<struct file_dedupe_range>(rec).dest_count = 127;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fa, FIDEDUPERANGE, rec), (long)-EOPNOTSUPP);
  s.at<struct file_dedupe_range>(rec).dest_count = 128;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fa, FIDEDUPERANGE, rec), (long)-ENOMEM);
}

// Block mapping through the mapping's map_block: the block written back,
// and a block number beyond 31 bits refused with its warning.
unsigned long map_block_answer;
// The answer depends on the block asked for, so the test also sees that the number was read from
// user memory: with the base at 1000, block 7 gives 1007.
unsigned long answer_map_block(struct address_space *, unsigned long block) { return map_block_answer + block; }
const struct aops map_block_aops = {.map_block = answer_map_block};

void t_block_mapping(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "f");
  KT_ASSERT_TRUE(t, d);
  long fd = syscall(NR_OPEN, s.str("/f"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  struct address_space *m = d_inode(d)->i_mapping;
  const struct aops *saved = m->aops;
  // The swap is undone at the end of the test, so the inode is torn down with the operations it
  // was created with. The checks in between are of the kind that goes on after a failure, so the
  // restoring line is reached.
  m->aops = &map_block_aops;
  unsigned long mem = s.area(4);
  map_block_answer = 1000;
  s.at<s32>(mem) = 7;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIBMAP, mem), 0l);
  KT_EXPECT_EQ(t, s.at<s32>(mem), 1007);
  // 0x80000000 is one more than the largest signed 32-bit value, 2147483647. With block 0 the
  // callback returns exactly this number, the smallest that no longer fits the int handed back.
  map_block_answer = 0x80000000ul;
  s.at<s32>(mem) = 0;
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FIBMAP, mem), (long)-ERANGE);
  cap.stop();
  // The truncated value would have been negative; a 0 here shows that it was not stored in the
  // user's word.
  KT_EXPECT_EQ(t, s.at<s32>(mem), 0);
  KT_EXPECT_TRUE(t, cap.has(" File: /f would truncate fibmap result"));
  m->aops = saved;
}

// ---- extent maps --------------------------------------------------------------------------------

// Blocks 0-1 at device blocks 100-101, a hole at 2, blocks 3-4 at 200-201.
struct toy_extent {
  // All three are counted in blocks, not bytes; phys is the device block that holds the block
  // numbered first.
  u64 first, count, phys;
};
constexpr toy_extent map_table[] = {{0, 2, 100}, {3, 2, 200}};
int map_calls;

// Follows the contract of a block-mapping callback: b_size comes in as the number of bytes wanted
// and goes out as the number that is contiguous from this block. Block 1 gives device block 100 +
// 1 = 101 and, with 4096-byte blocks, (2 - 1) << 12 = 4096 bytes. A hole returns 0 as well, but
// leaves BH_MAPPED unset. Nothing is allocated, so create is ignored.
int map_blocks(struct inode *inode, u64 block, struct buffer_head *bh, int create) {
  map_calls++;
  for (const auto &e : map_table) {
    if (block < e.first || block >= e.first + e.count) continue;
    bh->b_state |= BH_MAPPED;
    bh->b_blocknr = e.phys + (block - e.first);
    u64 left = (e.count - (block - e.first)) << inode->i_blkbits;
    // The size is only ever lowered: an extent longer than the request must not make the caller
    // believe that more was asked for.
    if (left < bh->b_size) bh->b_size = (u32)left;
    return 0;
  }
  return 0;
}

// The fiemap slot has no parameter for a mapping callback, so this adapter supplies map_blocks.
int toy_block_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  return generic_block_fiemap(inode, info, start, len, map_blocks);
}

const struct inode_ops fiemap_iops = {.setattr = simple_setattr, .getattr = simple_getattr,
                                      .fiemap = toy_block_fiemap};

void t_fiemap(struct ktest *t) {
  // The defaults ask for everything from offset 0 with room for four extents. flags_after and
  // mapped are the header fields expected after the call, also for the rows that fail.
  struct fiemap_case {
    const char *what;
    u64 start = 0, length = ~0ull;
    u32 flags = 0, count = 4;
    long result;
    u32 flags_after, mapped;
  };
  // The mapped counts follow from map_table: blocks 1 to 3 touch both extents, and block 2 alone
  // touches none. With refused flags the header returns just the unsupported ones, so XATTR | SYNC
  // comes back as XATTR. The largest count is the last whose array size fits 32 bits: 76695844 *
  // 56 = 4294967264. It may exceed the four slots of the buffer because only two extents are ever
  // written.
  static const fiemap_case cases[] = {
      {.what = "whole file", .result = 0, .mapped = 2},
      {.what = "count only", .count = 0, .result = 0, .mapped = 2},
      {.what = "array of one", .count = 1, .result = 0, .mapped = 1},
      {.what = "with sync", .flags = FIEMAP_FLAG_SYNC, .result = 0, .flags_after = FIEMAP_FLAG_SYNC, .mapped = 2},
      {.what = "cache flag", .flags = FIEMAP_FLAG_CACHE, .result = -EBADR, .flags_after = FIEMAP_FLAG_CACHE},
      {.what = "attribute tree", .flags = FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC, .result = -EBADR,
       .flags_after = FIEMAP_FLAG_XATTR},
      {.what = "length 0", .length = 0, .result = -EINVAL},
      {.what = "start at the size limit", .start = 0xffffffff000ull, .result = -EFBIG},
      {.what = "too many extents", .count = 76695845, .result = -EINVAL},
      {.what = "the largest extent count", .count = 76695844, .result = 0, .mapped = 2},
      {.what = "blocks 1 to 3", .start = 4096, .length = 3 * 4096, .result = 0, .mapped = 2},
      {.what = "only the hole", .start = 2 * 4096, .length = 4096, .result = 0, .mapped = 0},
  };
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "m");
  KT_ASSERT_TRUE(t, d);
  struct inode *inode = d_inode(d);
  long fd = syscall(NR_OPEN, s.str("/m"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  // Without a fiemap slot.
  unsigned long req = s.area(sizeof(struct fiemap) + 4 * sizeof(struct fiemap_extent));
  // Has to run before the operations are swapped, as it is toyfs's own table that lacks the slot.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FS_IOC_FIEMAP, req), (long)-EOPNOTSUPP);
  const struct inode_ops *saved = inode->i_op;
  inode->i_op = &fiemap_iops;
  // The shift must agree with the 4096-byte units used below, since map_blocks turns block counts
  // into bytes with it. The size of five blocks ends exactly where the second extent ends, which
  // is why that extent can be flagged as the last.
  inode->i_blkbits = 12;
  i_size_write(inode, 5 * 4096);
  // Both names refer to the user memory itself, not to a copy, so they show what the call wrote
  // back without being read again.
  auto &fm = s.at<struct fiemap>(req);
  auto *ext = &s.at<struct fiemap_extent>(req + sizeof(struct fiemap));
  for (const auto &c : cases) {
    memset(&fm, 0, sizeof(fm) + 4 * sizeof(struct fiemap_extent));
    fm.fm_start = c.start;
    fm.fm_length = c.length;
    fm.fm_flags = c.flags;
    fm.fm_extent_count = c.count;
    long r = syscall(NR_IOCTL, fd, FS_IOC_FIEMAP, req);
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
    // The count has to be part of this test: the row with length 0 also returns -EINVAL, and its
    // header is still compared.
    if (r == -EINVAL && c.count > 76695844) continue;  // refused before the slot: the header stays
    if (fm.fm_flags != c.flags_after || fm.fm_mapped_extents != c.mapped)
      KT_FAIL(t, "%s: flags %#x mapped %u", c.what, fm.fm_flags, fm.fm_mapped_extents);
    // With a count of 0 the caller promises no array, so nothing may be stored behind the header.
    // The area was zeroed before the call, so a nonzero length betrays a write.
    if (c.count == 0 && ext[0].fe_length) KT_FAIL(t, "%s: an extent was written", c.what);
  }
  // The whole-file map: two merged extents, the second the last.
  memset(&fm, 0, sizeof(fm) + 4 * sizeof(struct fiemap_extent));
  fm.fm_length = ~0ull;
  fm.fm_extent_count = 4;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, FS_IOC_FIEMAP, req), 0l);
  // Zeroed as a whole because memcmp below compares the reserved fields too, and those have to
  // come back as 0.
  struct fiemap_extent want[2] = {};
  want[0].fe_logical = 0;
  want[0].fe_physical = 100 * 4096;
  want[0].fe_length = 8192;
  want[0].fe_flags = FIEMAP_EXTENT_MERGED;
  want[1].fe_logical = 3 * 4096;
  want[1].fe_physical = 200 * 4096;
  want[1].fe_length = 8192;
  want[1].fe_flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
  KT_EXPECT_EQ(t, memcmp(ext, want, sizeof(want)), 0);
  KT_EXPECT_EQ(t, ext[2].fe_length, 0ull);
  inode->i_op = saved;
}

// The extent filler's flag rules and its stops, on a kernel-built info.
void t_fill_next_extent(struct ktest *t) {
  ktest_user_window w(t, call_scene::UADDR);
  KT_ASSERT_TRUE(t, w);
  // The fields are the request flags, the extents mapped so far, the room in the array and its
  // user address: here an empty array with room for two. The filler returns 0 to go on, 1 to stop
  // and a negative error.
  struct fiemap_extent_info info = {0, 0, 2, (struct fiemap_extent __user *)w.user(0)};
  KT_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 0, 0, 4096, FIEMAP_EXTENT_DELALLOC), 0);
  KT_EXPECT_EQ(t, w.obj<struct fiemap_extent>(0).fe_flags, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN);
  // Returns 1 although the extent was stored, because it took the last slot. The flags gain their
  // general forms: encrypted data is also encoded, and a packed tail is also not aligned.
  KT_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 4096, 0, 4096, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_DATA_TAIL), 1);
  // One extent record is 56 bytes long, so the second starts at offset 56.
  KT_EXPECT_EQ(t, w.obj<struct fiemap_extent>(56).fe_flags,
               FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_TAIL |
                   FIEMAP_EXTENT_NOT_ALIGNED);
  KT_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 8192, 0, 4096, 0), 1);  // full
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 2u);
  // An address outside the memory of the window: the array has room, so the copy is attempted and
  // its failure is what comes back.
  info = {0, 0, 1, (struct fiemap_extent __user *)(call_scene::UADDR + 4096)};
  KT_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 0, 0, 4096, 0), -EFAULT);
  // Room for 0 extents means that they are only counted. The null address is never written to, the
  // count goes on to 2 with no full array to stop it, and only the LAST flag ends the walk.
  info = {0, 0, 0, nullptr};
  KT_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 0, 0, 4096, 0), 0);
  KT_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 0, 0, 4096, FIEMAP_EXTENT_LAST), 1);
  KT_EXPECT_EQ(t, info.fi_extents_mapped, 2u);
}

const struct ktest_case ioctl_cases[] = {
    KTEST_CASE(t_generic_commands), KTEST_CASE(t_other_files),      KTEST_CASE(t_clone_and_dedupe),
    KTEST_CASE(t_block_mapping),    KTEST_CASE(t_fiemap),           KTEST_CASE(t_fill_next_extent),
};

} // namespace

KTEST_SUITE(ioctl_calls, ioctl_cases);
