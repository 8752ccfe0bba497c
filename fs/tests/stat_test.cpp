// File status and filesystem statistics: the byte layouts and their
// overflow rules, the old-stat warning, the stat, statx, statfs, ustat and
// readlink calls on a toyfs instance, the type conversions and the byte
// count.
#include "call_scene.h"
#include "vfs_fixture.h"
#include "nolvo/errno.h"
#include "nolvo/fs_super.h"
#include "nolvo/namei.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

// The call numbers are passed to syscall, so these cases cover argument checks and user copies as
// well as the layout code; errors come back as negative errno values in a long.
enum : unsigned long {
  NR_OLDSTAT = 18, NR_OLDFSTAT = 28, NR_USTAT = 62, NR_OLDLSTAT = 84, NR_READLINK = 85, NR_STATFS = 99,
  NR_FSTATFS = 100, NR_STAT = 106, NR_LSTAT = 107, NR_FSTAT = 108, NR_STAT64 = 195, NR_LSTAT64 = 196,
  NR_FSTAT64 = 197, NR_STATFS64 = 268, NR_FSTATFS64 = 269, NR_FSTATAT64 = 300, NR_READLINKAT = 305,
  NR_STATX = 383, NR_OPEN = 5,
};

// The values are picked to sit at or past field limits: size 2^31 is one more than a signed 32-bit
// field holds, and 4194304 blocks are that size in units of 512. Each time has its own seconds and
// nanoseconds, so a swapped field shows.
struct stat_record big_record(void) {
  struct stat_record st = {};
  st.result_mask = STATX_BASIC_STATS;
  st.mode = S_IFREG | 0644;
  st.nlink = 3;
  st.blksize = 4096;
  st.ino = 77;
  // Both parts need more than 8 bits, so an encoding that keeps one byte for each would lose some.
  st.dev = MKDEV(0x123, 0x45678);
  st.rdev = MKDEV(4, 0x301);
  st.uid = 70000;  // beyond 16 bits
  st.gid = 5;
  st.size = 2147483648ll;
  st.atime = {1000, 1};
  st.mtime = {2000, 2};
  st.ctime = {3000, 3};
  st.btime = {4000, 4};
  st.blocks = 4194304;
  st.mnt_id = 9;
  return st;
}

// A size of 2^31 overflows the 32- and 64-byte layouts only; the byte
// places and encodings of the others.
void t_layouts(struct ktest *t) {
  ktest_user_window win(t, call_scene::UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  struct stat_record st = big_record();
  auto *ubuf = (void *)call_scene::UADDR;
  KT_EXPECT_EQ(t, stat_copy_old(&st, (struct old_stat_layout *)ubuf), -EOVERFLOW);
  KT_EXPECT_EQ(t, stat_copy_new(&st, (struct stat_layout *)ubuf), -EOVERFLOW);
  KT_EXPECT_EQ(t, stat_copy_64(&st, (struct stat64_layout *)ubuf), 0);
  // b looks at the same bytes the copies write through ubuf, so each group of checks must run
  // before the next copy overwrites them.
  const u8 *b = &win.obj<u8>(0);
  auto u32_at = [&](unsigned int off) { return *(const u32 *)(b + off); };
  auto u64_at = [&](unsigned int off) { return *(const u64 *)(b + off); };
  // The low minor byte stays at the bottom, the major starts at bit 8 and the rest of the minor
  // moves up by 12: 0x78, 0x12300 and 0x45600000 give 0x45612378.
  u32 new_dev = (0x78) | (0x123 << 8) | (0x45600 << 12);
  KT_EXPECT_EQ(t, new_encode_dev(st.dev), new_dev);
  KT_EXPECT_EQ(t, new_decode_dev(new_dev), st.dev);
  KT_EXPECT_EQ(t, u64_at(0), (u64)new_dev);
  KT_EXPECT_EQ(t, u32_at(12), 77u);
  KT_EXPECT_EQ(t, u32_at(16), (u32)(S_IFREG | 0644));
  KT_EXPECT_EQ(t, u32_at(24), 70000u);
  // Offset 44 is no multiple of 8, so the layout must keep its 64-bit fields without natural
  // alignment padding.
  KT_EXPECT_EQ(t, u64_at(44), 2147483648ull);
  KT_EXPECT_EQ(t, u64_at(56), 4194304ull);
  KT_EXPECT_EQ(t, u32_at(80), 3000u);
  // The inode number appears twice: a 32-bit word at 12 and the full 64-bit value here.
  KT_EXPECT_EQ(t, u64_at(88), 77ull);
  KT_EXPECT_EQ(t, stat_copy_statx(&st, (struct statx_layout *)ubuf), 0);
  KT_EXPECT_EQ(t, u32_at(0), STATX_BASIC_STATS);
  KT_EXPECT_EQ(t, u64_at(40), 2147483648ull);
  KT_EXPECT_EQ(t, u64_at(80), 4000ull);  // birth time
  // Unlike the packed form above, statx stores major and minor as separate words, first for rdev
  // and then for dev.
  KT_EXPECT_EQ(t, u32_at(128), 4u);
  KT_EXPECT_EQ(t, u32_at(132), 0x301u);
  KT_EXPECT_EQ(t, u32_at(136), 0x123u);
  KT_EXPECT_EQ(t, u32_at(140), 0x45678u);
  KT_EXPECT_EQ(t, u64_at(144), 9ull);
  // The rest of the 256-byte record, 26 words from offset 152 on, must read as zero.
  for (unsigned int off = 152; off < 256; off += 4) KT_EXPECT_EQ(t, u32_at(off), 0u);
  // One byte below 2^31 fits; the 16-bit uid field gets the overflow id.
  st.size = 2147483647;
  KT_EXPECT_EQ(t, stat_copy_new(&st, (struct stat_layout *)ubuf), 0);
  // Plain truncation of 70000 would give 4464, which could be another user's id; 65534 is stored
  // instead and the copy still succeeds.
  KT_EXPECT_EQ(t, *(const u16 *)(b + 12), (u16)65534);
  KT_EXPECT_EQ(t, u32_at(20), 2147483647u);
  // For rdev, major 4 and minor 0x301 encode to 0x400 | 1 | 0x300000 = 0x300401.
  KT_EXPECT_EQ(t, u32_at(16), (u32)((4 << 8) | 1 | (0x300 << 12)));
  // Inode numbers and link counts beyond the fields.
  st.ino = 1ull << 32;
  KT_EXPECT_EQ(t, stat_copy_new(&st, (struct stat_layout *)ubuf), -EOVERFLOW);
  st.ino = 0x10000;
  // 0x10000 needs 17 bits, one more than the oldest layout has for an inode number.
  KT_EXPECT_EQ(t, stat_copy_old(&st, (struct old_stat_layout *)ubuf), -EOVERFLOW);
  // The inode number fits again, so the link count of 0x10000 is the one cause left for the next
  // refusal.
  st.ino = 1;
  st.nlink = 0x10000;
  KT_EXPECT_EQ(t, stat_copy_new(&st, (struct stat_layout *)ubuf), -EOVERFLOW);
  // Only 64 bytes lie between this address and 0xc0000000, while the layout has a 64-bit field at
  // offset 88, so the copy cannot complete.
  KT_EXPECT_EQ(t, stat_copy_64(&st, (struct stat64_layout *)0xbfffffc0), -EFAULT);
}

// The old calls warn for their first five uses in the system's life.
void t_old_stat_warning(struct ktest *t) {
  ktest_user_window win(t, call_scene::UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  struct stat_record st = big_record();
  // With a small size the copy returns 0 although uid 70000 is still there: of the values in
  // big_record, only the size stops this layout.
  st.size = 1;
  int printed = 0;
  for (int i = 0; i < 7; i++) {
    // The mark is taken anew in each round; otherwise the text of an earlier round would be found
    // again and counted as this one's.
    u64 mark = vfs_fixture::log_mark();
    KT_EXPECT_EQ(t, stat_copy_old(&st, (struct old_stat_layout *)call_scene::UADDR), 0);
    bool seen = vfs_fixture::log_has_since(mark, "using old stat() call. Recompile your binary.");
    if (seen) printed++;
    if (i >= 5) KT_EXPECT_FALSE(t, seen);
  }
  // Five in total, with none from round 5 on, means that rounds 0 to 4 each printed. The count is
  // not reset here, so a second run in the same boot would see none.
  KT_EXPECT_EQ(t, printed, 5);
}

void t_stat_calls(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *big = toyfs::mkfile(s.root, "big");
  KT_ASSERT_TRUE(t, big && toyfs::mklink(s.root, "l", "big"));
  // Only the size is set and no data is written, which is enough because the calls report the
  // inode's size.
  i_size_write(d_inode(big), 2147483648ll);
  // One area serves all the calls below, so a result has to be checked before the next call
  // replaces it.
  unsigned long buf = s.area(256), big_name = s.str("/big"), link = s.str("/l");
  KT_EXPECT_EQ(t, syscall(NR_STAT, big_name, buf), (long)-EOVERFLOW);
  KT_EXPECT_EQ(t, syscall(NR_OLDSTAT, big_name, buf), (long)-EOVERFLOW);
  KT_EXPECT_EQ(t, syscall(NR_STAT64, big_name, buf), 0l);
  KT_EXPECT_EQ(t, s.at<u64>(buf + 44), 2147483648ull);
  KT_EXPECT_EQ(t, s.at<u64>(buf + 88), (u64)d_inode(big)->i_ino);
  // lstat reports the link itself, stat what it names.
  KT_EXPECT_EQ(t, syscall(NR_LSTAT64, link, buf), 0l);
  KT_EXPECT_EQ(t, s.at<u32>(buf + 16) & S_IFMT, S_IFLNK);
  // A link's size is the length of its target text, 3 for "big".
  KT_EXPECT_EQ(t, s.at<u64>(buf + 44), 3ull);
  KT_EXPECT_EQ(t, syscall(NR_LSTAT, link, buf), 0l);
  // In the 32-bit layout the mode is a 16-bit field at offset 8, not the word at 16 used by the
  // 64-bit one.
  KT_EXPECT_EQ(t, s.at<u16>(buf + 8) & S_IFMT, S_IFLNK);
  KT_EXPECT_EQ(t, syscall(NR_FSTATAT64, (unsigned long)AT_FDCWD, link, buf, 0), 0l);
  KT_EXPECT_EQ(t, s.at<u32>(buf + 16) & S_IFMT, S_IFREG);
  KT_EXPECT_EQ(t, syscall(NR_FSTATAT64, (unsigned long)AT_FDCWD, link, buf, 0x8000), (long)-EINVAL);
  // By descriptor, path-only files too.
  long fd = syscall(NR_OPEN, link, O_PATH | O_NOFOLLOW, 0);
  KT_ASSERT_GE(t, fd, 0l);
  // O_NOFOLLOW made the descriptor refer to the link itself, so the status is the link's and not
  // that of big.
  KT_EXPECT_EQ(t, syscall(NR_FSTAT64, (unsigned long)fd, buf), 0l);
  KT_EXPECT_EQ(t, s.at<u32>(buf + 16) & S_IFMT, S_IFLNK);
  KT_EXPECT_EQ(t, syscall(NR_FSTAT, (unsigned long)fd, buf), 0l);
  KT_EXPECT_EQ(t, syscall(NR_OLDFSTAT, 60, buf), (long)-EBADF);
  // statx: the checks, the mount id and the mount-root attribute.
  KT_EXPECT_EQ(t, syscall(NR_STATX, (unsigned long)AT_FDCWD, big_name, 0x6000, STATX_BASIC_STATS, buf),
               (long)-EINVAL);
  // The flags are valid here and the mask was valid in the call before, so each -EINVAL has a
  // single cause.
  KT_EXPECT_EQ(t, syscall(NR_STATX, (unsigned long)AT_FDCWD, big_name, 0, 0x80000000u, buf), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_STATX, (unsigned long)AT_FDCWD, big_name, 0, STATX_BASIC_STATS, buf), 0l);
  // The mount id is reported although the request did not ask for it.
  KT_EXPECT_EQ(t, s.at<u32>(buf), STATX_BASIC_STATS | STATX_MNT_ID);
  KT_EXPECT_EQ(t, s.at<u64>(buf + 144), (u64)s.mnt->mnt_id);
  KT_EXPECT_EQ(t, s.at<u64>(buf + 8) & STATX_ATTR_MOUNT_ROOT, 0ull);
  // This word tells which attributes are supported, so the clear bit at offset 8 means "not a
  // mount root" and not "unknown".
  KT_EXPECT_EQ(t, s.at<u64>(buf + 56), (u64)(STATX_ATTR_AUTOMOUNT | STATX_ATTR_MOUNT_ROOT | STATX_ATTR_DAX));
  KT_EXPECT_EQ(t, syscall(NR_STATX, (unsigned long)AT_FDCWD, s.str("/"), 0, 0, buf), 0l);
  KT_EXPECT_EQ(t, s.at<u64>(buf + 8) & STATX_ATTR_MOUNT_ROOT, (u64)STATX_ATTR_MOUNT_ROOT);
  KT_EXPECT_EQ(t, syscall(NR_STATX, (unsigned long)fd, s.str(""), AT_EMPTY_PATH, 0, buf), 0l);
  KT_EXPECT_EQ(t, s.at<u16>(buf + 28) & S_IFMT, S_IFLNK);
}

void t_statfs(struct ktest *t) {
  scene s(t, SB_RDONLY);
  KT_ASSERT_TRUE(t, s);
  unsigned long buf = s.area(128), root = s.str("/");
  // The caller states the size of its record; 84 is accepted and 88 is refused.
  KT_EXPECT_EQ(t, syscall(NR_STATFS64, root, 88, buf), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_STATFS64, root, 84, buf), 0l);
  // r refers to the user area itself, so its fields must be checked before the next call writes
  // there.
  const struct statfs_record &r = s.at<struct statfs_record>(buf);
  KT_EXPECT_EQ(t, r.f_type, toyfs::TOYFS_MAGIC);
  KT_EXPECT_EQ(t, r.f_bsize, 4096u);
  KT_EXPECT_EQ(t, r.f_frsize, 4096u);  // left 0 by the filesystem
  KT_EXPECT_EQ(t, r.f_namelen, 255u);
  KT_EXPECT_EQ(t, r.f_flags, ST_VALID | ST_RDONLY);
  KT_EXPECT_EQ(t, syscall(NR_STATFS, root, buf), 0l);
  KT_EXPECT_EQ(t, s.at<u32>(buf), toyfs::TOYFS_MAGIC);
  KT_EXPECT_EQ(t, s.at<u32>(buf + 40), 4096u);
  long fd = syscall(NR_OPEN, root, O_PATH, 0);
  KT_ASSERT_GE(t, fd, 0l);
  KT_EXPECT_EQ(t, syscall(NR_FSTATFS64, (unsigned long)fd, 84, buf), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FSTATFS, (unsigned long)fd, buf), 0l);
  KT_EXPECT_EQ(t, syscall(NR_FSTATFS, 60, buf), (long)-EBADF);
  // The old call by device number.
  KT_EXPECT_EQ(t, syscall(NR_USTAT, new_encode_dev(s.mnt->mnt_sb->s_dev), buf), 0l);
  // No mounted filesystem has this device number, which gives -EINVAL.
  KT_EXPECT_EQ(t, syscall(NR_USTAT, new_encode_dev(MKDEV(0, 0xfffff)), buf), (long)-EINVAL);
  // The 32-bit layout refuses counts it cannot hold; all ones passes as unknown.
  struct statfs_record st = {};
  st.f_files = ~0ull;
  st.f_ffree = 7;
  KT_EXPECT_EQ(t, statfs_copy_user(&st, (struct statfs_layout *)buf), 0);
  KT_EXPECT_EQ(t, s.at<u32>(buf + 20), 0xffffffffu);
  // Cut to 32 bits, 2^32 would read as 0 files, so the copy must fail instead.
  st.f_files = 1ull << 32;
  KT_EXPECT_EQ(t, statfs_copy_user(&st, (struct statfs_layout *)buf), -EOVERFLOW);
  // f_files is cleared so that f_bavail alone can cause the refusal.
  st.f_files = 0;
  st.f_bavail = 1ull << 32;
  KT_EXPECT_EQ(t, statfs_copy_user(&st, (struct statfs_layout *)buf), -EOVERFLOW);
  // Seven flags come from the mount and two from the superblock; noatime is given on both sides
  // and still yields one bit. ST_VALID has no input flag of its own.
  KT_EXPECT_EQ(t, statfs_flags_of(mnt_nosuid | mnt_nodev | mnt_noexec | mnt_noatime | mnt_nodiratime |
                                      mnt_relatime | mnt_nosymfollow,
                                  SB_SYNCHRONOUS | SB_MANDLOCK | SB_NOATIME),
               ST_VALID | ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_NOATIME | ST_NODIRATIME | ST_RELATIME |
                   ST_NOSYMFOLLOW | ST_SYNCHRONOUS | ST_MANDLOCK);
}

void t_readlink(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "f") && toyfs::mklink(s.root, "l", "f"));
  unsigned long buf = s.area(64), link = s.str("/l");
  KT_EXPECT_EQ(t, syscall(NR_READLINK, link, buf, 0), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_READLINK, s.str("/f"), buf, 64), (long)-EINVAL);
  // The result is the length of the target, without a terminator.
  KT_EXPECT_EQ(t, syscall(NR_READLINK, link, buf, 64), 1l);
  KT_EXPECT_EQ(t, s.at<char>(buf), 'f');
  long ffd = syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0);
  long lfd = syscall(NR_OPEN, link, O_PATH | O_NOFOLLOW, 0);
  KT_ASSERT_TRUE(t, ffd >= 0 && lfd >= 0);
  // Through a descriptor of the plain file the error is -ENOENT, where the call by path above gave
  // -EINVAL for the same file.
  KT_EXPECT_EQ(t, syscall(NR_READLINKAT, (unsigned long)ffd, s.str(""), buf, 64), (long)-ENOENT);
  KT_EXPECT_EQ(t, syscall(NR_READLINKAT, (unsigned long)lfd, s.str(""), buf, 64), 1l);
}

void t_types_and_bytes(struct ktest *t) {
  // Only the top four mode bits choose the type: 0xc1ff carries permission bits and is still a
  // socket. 0x3000 and 0xe000 name no type, so they must not come out as a bare 3 or 14.
  static const struct {
    unsigned int mode;
    unsigned char dtype;
  } types[] = {{0xc1ff, DT_SOCK}, {S_IFREG, DT_REG}, {S_IFDIR, DT_DIR}, {S_IFLNK, DT_LNK}, {S_IFCHR, DT_CHR},
               {S_IFBLK, DT_BLK}, {S_IFIFO, DT_FIFO}, {0x3000, DT_UNKNOWN}, {0xe000, DT_UNKNOWN}};
  for (const auto &c : types) KT_EXPECT_EQ(t, fs_umode_to_dtype(c.mode), c.dtype);
  KT_EXPECT_EQ(t, fs_ftype_to_dtype(8), 0);
  struct inode inode = {};
  inode_add_bytes(&inode, 1000);
  // Bytes are kept as whole blocks of 512 plus a remainder: 1000 = 512 + 488. Adding 30 makes the
  // remainder 518, so one block carries and 6 stay; taking 10 from 6 borrows a block and leaves
  // 508.
  KT_EXPECT_EQ(t, inode.i_blocks, 1ull);
  KT_EXPECT_EQ(t, inode.i_bytes, 488);
  inode_add_bytes(&inode, 30);  // the remainder carries
  KT_EXPECT_EQ(t, inode.i_blocks, 2ull);
  KT_EXPECT_EQ(t, inode.i_bytes, 6);
  inode_sub_bytes(&inode, 10);  // borrows
  KT_EXPECT_EQ(t, inode.i_blocks, 1ull);
  KT_EXPECT_EQ(t, inode.i_bytes, 508);
  KT_EXPECT_EQ(t, inode_get_bytes(&inode), 1020ll);
  // A total above 32 bits must survive the split into 5 * 2^23 blocks and 3 bytes.
  inode_set_bytes(&inode, (5ll << 32) + 3);
  KT_EXPECT_EQ(t, inode_get_bytes(&inode), (5ll << 32) + 3);
}

// t_layouts and t_stat_calls reach the old copy too, so moving either ahead would use up warnings
// that t_old_stat_warning expects to see.
const struct ktest_case stat_cases[] = {
    // The warning case first: every old copy counts towards the five.
    KTEST_CASE(t_old_stat_warning), KTEST_CASE(t_layouts), KTEST_CASE(t_stat_calls),
    KTEST_CASE(t_statfs),  KTEST_CASE(t_readlink),         KTEST_CASE(t_types_and_bytes),
};

} // namespace

KTEST_SUITE(stat, stat_cases);
