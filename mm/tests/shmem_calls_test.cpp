// The shared-memory filesystem and sealed memory files through the
// system-call table on user pages: a limited tmpfs mount (space, inodes,
// statistics, a refused remount, preallocation, truncation), seeking for
// data and holes, memory-file names and seals, shared anonymous memory
// across a fork, percentage sizes, and the tmpfs root of the boot.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/libfs.h"
#include "nolvo/xattr.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/memfd.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/mmzone.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/nsproxy.h"
#include "nolvo/ramfs.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/signal.h"
#include "nolvo/startup.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/jiffies.h"
#include "nolvo/pagemap.h"
#include "nolvo/user_pages.h"
#include "../../fs/tests/call_scene.h"
#include "../../fs/tests/toyfs.h"
#include "../../fs/mount_internal.h"
#include "../../kernel/tasks/tests/task_test_util.h"
#include "../memory/tests/fault_space.h"

using task_test::syscall;

namespace {

constexpr unsigned long P = PAGE_SIZE;
enum : unsigned long {
  NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_LSEEK = 19, NR_MOUNT = 21,
  NR_FCNTL = 55, NR_FTRUNCATE = 93, NR_STATFS = 99, NR_FALLOCATE = 324, NR_MEMFD_CREATE = 356,
};

// The file-control call, which routes the seal commands to the memory files.
long fcntl(long fd, unsigned long cmd, unsigned long arg) { return syscall(NR_FCNTL, (unsigned long)fd, cmd, arg); }

// A scene with a tmpfs instance mounted on /a by the mount call.
struct tmpfs_scene {
  call_scene::scene sc;
  struct dentry *a = nullptr;
  long mounted = -1;
  tmpfs_scene(struct ktest *t, const char *options) : sc(t) {
    if (!sc) return;
    a = toyfs::mkdir(sc.root, "a");
    if (a) mounted = syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, sc.str(options));
  }
  explicit operator bool() const { return sc && a && mounted == 0; }
  long open(const char *path, unsigned long flags = O_CREAT | O_RDWR) {
    return syscall(NR_OPEN, sc.str(path), flags, 0644);
  }
  long statfs(struct statfs_layout *out) {
    unsigned long u = sc.area(sizeof(*out));
    long r = syscall(NR_STATFS, sc.str("/a"), u);
    memcpy(out, &sc.at<struct statfs_layout>(u), sizeof(*out));
    return r;
  }
  long fallocate(long fd, int mode, u64 off, u64 len) {
    return syscall(NR_FALLOCATE, (unsigned long)fd, (unsigned long)mode, (u32)off, (u32)(off >> 32), (u32)len,
                   (u32)(len >> 32));
  }
};

} // namespace

// mount -t tmpfs -o size=64k,nr_inodes=4,mode=0700: the space and the
// inodes run out with -ENOSPC, statfs tells the type and the counts, a
// remount below the current use is refused with its message.
static void t_limited_mount(struct ktest *t) {
  tmpfs_scene s(t, "size=64k,nr_inodes=4,mode=0700");
  KT_ASSERT_TRUE(t, s);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/a", LF_FOLLOW, &p), 0);
  KT_EXPECT_EQ(t, p.dentry->d_inode->i_mode, (u16)(S_IFDIR | 0700));
  KT_EXPECT_EQ(t, p.dentry->d_sb->s_magic, TMPFS_MAGIC);
  path_put(&p);

  long fd = s.open("/a/f");
  KT_ASSERT_GE(t, fd, 0L);
  // Every tmpfs file has a seal word; only memory files made sealable start without the lock.
  KT_EXPECT_EQ(t, fcntl(fd, F_GET_SEALS, 0), (long)SEAL_LOCK_SEALS);
  unsigned long buf = s.sc.area(P);
  memset(&s.sc.at<char>(buf), 'y', P);
  long r = 0;
  int pages = 0;
  while ((r = syscall(NR_WRITE, (unsigned long)fd, buf, P)) == (long)P) pages++;
  KT_EXPECT_EQ(t, pages, 16);
  KT_EXPECT_EQ(t, r, (long)-ENOSPC);

  struct statfs_layout st;
  KT_ASSERT_EQ(t, s.statfs(&st), 0L);
  KT_EXPECT_EQ(t, st.f_type, 0x01021994u);
  KT_EXPECT_EQ(t, st.f_bsize, 4096u);
  KT_EXPECT_EQ(t, st.f_blocks, 16u);
  KT_EXPECT_EQ(t, st.f_bfree, 0u);
  KT_EXPECT_EQ(t, st.f_files, 4u);
  KT_EXPECT_EQ(t, st.f_ffree, 2u);  // the root and f

  // Two more inodes, then none.
  KT_EXPECT_GE(t, s.open("/a/g"), 0L);
  KT_EXPECT_GE(t, s.open("/a/h"), 0L);
  KT_EXPECT_EQ(t, s.open("/a/i"), (long)-ENOSPC);
  KT_EXPECT_EQ(t, syscall(39, s.sc.str("/a/d"), 0755), (long)-ENOSPC);  // mkdir

  // Remounting below the current use is refused and changes nothing.
  {
    ktest_capture_buffer<512> log;
    log.start();
    long rr = syscall(NR_MOUNT, 0, s.sc.str("/a"), 0, MS_REMOUNT, s.sc.str("size=32k"));
    log.stop();
    KT_EXPECT_EQ(t, rr, (long)-EINVAL);
    KT_EXPECT_TRUE(t, log.has("tmpfs: Too small a size for current use"));
    KT_ASSERT_EQ(t, s.statfs(&st), 0L);
    KT_EXPECT_EQ(t, st.f_blocks, 16u);
  }
  // Growing works; the inode limit follows its use.
  KT_EXPECT_EQ(t, syscall(NR_MOUNT, 0, s.sc.str("/a"), 0, MS_REMOUNT, s.sc.str("size=128k,nr_inodes=8")), 0L);
  KT_ASSERT_EQ(t, s.statfs(&st), 0L);
  KT_EXPECT_EQ(t, st.f_blocks, 32u);
  KT_EXPECT_EQ(t, st.f_bfree, 16u);
  KT_EXPECT_EQ(t, st.f_ffree, 4u);

  // Truncation gives the pages back; preallocation takes them.
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)fd, 4 * P), 0L);
  KT_ASSERT_EQ(t, s.statfs(&st), 0L);
  KT_EXPECT_EQ(t, st.f_bfree, 28u);
  KT_EXPECT_EQ(t, s.fallocate(fd, 0, 8 * P, 8 * P), 0L);
  KT_ASSERT_EQ(t, s.statfs(&st), 0L);
  KT_EXPECT_EQ(t, st.f_bfree, 20u);
  struct file *f = call_scene::file_at((int)fd);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, file_inode(f)->i_size, (loff_t)(16 * P));
  KT_EXPECT_EQ(t, s.fallocate(fd, 0, 0, 64 * P), (long)-ENOSPC);  // more than the limit: at once
  KT_EXPECT_EQ(t, s.fallocate(fd, 0x8, 0, P), (long)-EOPNOTSUPP);
  // Reading a hole through user memory allocates nothing.
  unsigned long before = file_inode(f)->i_mapping->nr_cached_pages;
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, 5 * P, SEEK_SET), (long)(5 * P));
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, buf, 100), 100L);
  KT_EXPECT_EQ(t, s.sc.at<char>(buf + 50), 0);
  KT_EXPECT_EQ(t, file_inode(f)->i_mapping->nr_cached_pages, before);
  // Truncating past a fully used mount is not a charge.
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)fd, 0), 0L);
  KT_ASSERT_EQ(t, s.statfs(&st), 0L);
  KT_EXPECT_EQ(t, st.f_bfree, 32u);
}

// Names: directory sizes of 40 + 20 per entry, every extra hard link
// costing an inode, short and long symbolic links, renames with their
// flags, and file handles.
static void t_names_and_handles(struct ktest *t) {
  tmpfs_scene s(t, "nr_inodes=5");
  KT_ASSERT_TRUE(t, s);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/a", LF_FOLLOW, &p), 0);
  struct inode *root = p.dentry->d_inode;
  struct shmem_sb *sbinfo = SHMEM_SB(p.dentry->d_sb);
  KT_EXPECT_EQ(t, syscall(39, s.sc.str("/a/d"), 0755), 0L);
  KT_EXPECT_EQ(t, root->i_size, 60ll);
  KT_EXPECT_EQ(t, root->i_nlink, 3u);
  KT_EXPECT_GE(t, s.open("/a/f"), 0L);
  KT_EXPECT_EQ(t, sbinfo->inodes_left, 2u);
  KT_EXPECT_EQ(t, syscall(9, s.sc.str("/a/f"), s.sc.str("/a/g")), 0L);  // a second name: one inode
  KT_EXPECT_EQ(t, sbinfo->inodes_left, 1u);
  KT_EXPECT_EQ(t, root->i_size, 100ll);
  KT_EXPECT_EQ(t, syscall(10, s.sc.str("/a/g")), 0L);
  KT_EXPECT_EQ(t, sbinfo->inodes_left, 2u);
  // A short and a long symbolic link.
  char target[300];
  memset(target, 't', sizeof(target));
  target[299] = 0;
  unsigned long buf = s.sc.area(512);
  KT_EXPECT_EQ(t, syscall(83, s.sc.str("short"), s.sc.str("/a/s")), 0L);
  KT_EXPECT_EQ(t, syscall(83, s.sc.str(target), s.sc.str("/a/l")), 0L);
  KT_EXPECT_EQ(t, sbinfo->inodes_left, 0u);
  KT_EXPECT_EQ(t, syscall(83, s.sc.str("x"), s.sc.str("/a/m")), (long)-ENOSPC);
  KT_EXPECT_EQ(t, syscall(85, s.sc.str("/a/s"), buf, 512), 5L);
  KT_EXPECT_EQ(t, memcmp(&s.sc.at<char>(buf), "short", 5), 0);
  KT_EXPECT_EQ(t, syscall(85, s.sc.str("/a/l"), buf, 512), 299L);
  KT_EXPECT_EQ(t, memcmp(&s.sc.at<char>(buf), target, 299), 0);
  // Renames: into the directory, refused flags, a non-empty target directory.
  KT_EXPECT_EQ(t, syscall(38, s.sc.str("/a/f"), s.sc.str("/a/d/f")), 0L);
  struct path d;
  KT_ASSERT_EQ(t, kern_path("/a/d", LF_FOLLOW, &d), 0);
  KT_EXPECT_EQ(t, d.dentry->d_inode->i_size, 60ll);
  KT_EXPECT_EQ(t, root->i_size, 100ll);  // d, s and l
  KT_EXPECT_EQ(t, syscall(353, AT_FDCWD, s.sc.str("/a/s"), AT_FDCWD, s.sc.str("/a/q"), 0x8), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(40, s.sc.str("/a/d")), (long)-ENOTEMPTY);
  // Exchange of a directory and a link under one parent: nothing moves in the counts.
  KT_EXPECT_EQ(t, syscall(353, AT_FDCWD, s.sc.str("/a/d"), AT_FDCWD, s.sc.str("/a/s"), 0x2), 0L);
  KT_EXPECT_EQ(t, root->i_nlink, 3u);
  KT_EXPECT_EQ(t, root->i_size, 100ll);
  // File handles: the inode again, none with the wrong generation, no parent.
  struct path fp;
  KT_ASSERT_EQ(t, kern_path("/a/s/f", LF_FOLLOW, &fp), 0);
  const struct export_ops *ops = (const struct export_ops *)fp.dentry->d_sb->s_export_op;
  KT_ASSERT_TRUE(t, ops != nullptr);
  struct fid fid = {};
  int len = 2;
  KT_EXPECT_EQ(t, ops->encode_fh(fp.dentry->d_inode, fid.raw, &len, nullptr), FILEID_INVALID);
  KT_EXPECT_EQ(t, len, 3);
  KT_EXPECT_EQ(t, ops->encode_fh(fp.dentry->d_inode, fid.raw, &len, nullptr), 1);
  KT_EXPECT_EQ(t, fid.raw[1], (u32)fp.dentry->d_inode->i_ino);
  struct dentry *back = ops->fh_to_dentry(fp.dentry->d_sb, &fid, 3, 1);
  KT_EXPECT_TRUE(t, back == fp.dentry);
  if (back) dput(back);
  KT_EXPECT_TRUE(t, ops->fh_to_dentry(fp.dentry->d_sb, &fid, 2, 1) == nullptr);
  fid.raw[0]++;
  KT_EXPECT_TRUE(t, ops->fh_to_dentry(fp.dentry->d_sb, &fid, 3, 1) == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(ops->get_parent(fp.dentry)), (long)-ESTALE);
  // The security and trusted attributes live in the inode's list.
  const struct xattr_ns_handler *const *handlers = (const struct xattr_ns_handler *const *)fp.dentry->d_sb->s_xattr_handlers;
  KT_ASSERT_TRUE(t, handlers && handlers[0] && handlers[1] && !handlers[2]);
  KT_EXPECT_STREQ(t, handlers[0]->prefix, "security.");
  KT_EXPECT_STREQ(t, handlers[1]->prefix, "trusted.");
  // The handlers get the part after the prefix, inside the full name.
  static const char security_name[] = "security.label", trusted_name[] = "trusted.label";
  KT_EXPECT_EQ(t, handlers[0]->set(handlers[0], fp.dentry, fp.dentry->d_inode, security_name + 9, "abc", 3, 0), 0);
  char value[8] = {};
  KT_EXPECT_EQ(t, handlers[0]->get(handlers[0], fp.dentry, fp.dentry->d_inode, security_name + 9, value, 8), 3);
  KT_EXPECT_EQ(t, memcmp(value, "abc", 3), 0);
  KT_EXPECT_EQ(t, handlers[1]->get(handlers[1], fp.dentry, fp.dentry->d_inode, trusted_name + 8, value, 8), -ENODATA);
  char names[64];
  KT_EXPECT_EQ(t, fp.dentry->d_inode->i_op->listxattr(fp.dentry, names, sizeof(names)), 15L);
  KT_EXPECT_STREQ(t, names, "security.label");
  path_put(&fp);
  path_put(&d);
  path_put(&p);
}

// SEEK_DATA and SEEK_HOLE over written pages, holes and preallocated pages.
static void t_seek_data_and_holes(struct ktest *t) {
  tmpfs_scene s(t, "size=1m");
  KT_ASSERT_TRUE(t, s);
  long fd = s.open("/a/f");
  KT_ASSERT_GE(t, fd, 0L);
  unsigned long buf = s.sc.area(16);
  // Data at pages 0 and 5, a preallocated page 3, holes elsewhere; size 6 pages + 10.
  KT_ASSERT_EQ(t, syscall(NR_WRITE, (unsigned long)fd, buf, 16), 16L);
  KT_ASSERT_EQ(t, s.fallocate(fd, 0, 3 * P, P), 0L);
  KT_ASSERT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, 5 * P + 10, SEEK_SET), (long)(5 * P + 10));
  KT_ASSERT_EQ(t, syscall(NR_WRITE, (unsigned long)fd, buf, 10), 10L);
  const long size = 5 * P + 20;
  struct {
    long offset;
    unsigned long whence;
    long result;
  } cases[] = {
      {0, SEEK_DATA, 0},
      {10, SEEK_DATA, 10},                  // inside data: unchanged
      {0, SEEK_HOLE, (long)P},
      {(long)P + 5, SEEK_HOLE, (long)P + 5},
      {(long)P, SEEK_DATA, (long)(5 * P)},  // the preallocated page is skipped
      {(long)(3 * P), SEEK_HOLE, (long)(3 * P)},
      {(long)(5 * P), SEEK_HOLE, size},     // no hole before the end: the size
      {(long)(5 * P) + 19, SEEK_DATA, (long)(5 * P) + 19},
      {size, SEEK_DATA, -ENXIO},
      {size, SEEK_HOLE, -ENXIO},
      {-1, SEEK_DATA, -ENXIO},
  };
  for (const auto &c : cases) {
    long r = syscall(NR_LSEEK, (unsigned long)fd, (unsigned long)c.offset, c.whence);
    if (r != c.result) KT_FAIL(t, "seek %lu from %ld: %ld, want %ld", c.whence, c.offset, r, c.result);
  }
  // Data past the preallocation only: seeking data from there gives -ENXIO.
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)fd, 4 * P), 0L);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, P, SEEK_DATA), (long)-ENXIO);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, P, SEEK_HOLE), (long)P);
}

// memfd names: up to 249 bytes and the zero; flags checked first.
static void t_memfd_names(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc);
  char name[252];
  memset(name, 'n', sizeof(name));
  name[249] = 0;
  unsigned long u249 = sc.str(name);
  name[249] = 'n';
  name[250] = 0;
  unsigned long u250 = sc.str(name);
  long fd = syscall(NR_MEMFD_CREATE, u249, MFD_CLOEXEC);
  KT_ASSERT_GE(t, fd, 0L);
  struct file *f = call_scene::file_at((int)fd);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, strncmp((const char *)f->f_path.dentry->d_name.name, "memfd:nnn", 9), 0);
  KT_EXPECT_EQ(t, strlen((const char *)f->f_path.dentry->d_name.name), (size_t)255);
  KT_EXPECT_TRUE(t, file_is_shmem(f));
  KT_EXPECT_TRUE(t, (f->f_mode & (FM_SEEK | FM_PREAD | FM_PWRITE | FM_WRITE)) ==
                        (FM_SEEK | FM_PREAD | FM_PWRITE | FM_WRITE));
  KT_EXPECT_TRUE(t, f->f_flags & O_LARGEFILE);
  KT_EXPECT_EQ(t, fcntl(fd, F_GET_SEALS, 0), (long)SEAL_LOCK_SEALS);  // sealing not allowed
  KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, SEAL_NO_GROW), (long)-EPERM);
  KT_EXPECT_EQ(t, memfd_fcntl(f, F_GET_SEALS + 1, 0), (long)-EINVAL);  // only the two seal commands
  KT_EXPECT_EQ(t, SHMEM_I(file_inode(f))->area_flags, (u32)SHMEM_CHARGE_PER_PAGE);
  struct {
    unsigned long name, flags;
    long result;
  } cases[] = {
      {u250, 0, -EINVAL},
      {u249, 0x8, -EINVAL},
      {u249, MFD_HUGETLB, -ENOSYS},
      {u249, MFD_HUGETLB | (21u << 26), -ENOSYS},  // a page-size code is let through
      {u249, MFD_HUGETLB | 0x100, -EINVAL},
      {call_scene::UEND, 0, -EFAULT},
      {call_scene::UEND - 1, 0, -EFAULT},           // no terminator before the end of the pages
  };
  sc.at<char>(call_scene::UEND - 1) = 'x';
  for (const auto &c : cases) {
    long r = syscall(NR_MEMFD_CREATE, c.name, c.flags);
    if (r != c.result) KT_FAIL(t, "memfd_create(%#lx, %#lx): %ld, want %ld", c.name, c.flags, r, c.result);
    if (r >= 0) syscall(NR_CLOSE, (unsigned long)r);
  }
  KT_EXPECT_GE(t, syscall(NR_MEMFD_CREATE, sc.str(""), MFD_ALLOW_SEALING), 0L);  // an empty name
}

namespace {

// A memfd with sealing allowed: its descriptor and file.
struct sealable {
  long fd;
  struct file *f;
  sealable(call_scene::scene &sc) {
    fd = syscall(NR_MEMFD_CREATE, sc.str("seal"), MFD_ALLOW_SEALING);
    f = fd >= 0 ? call_scene::file_at((int)fd) : nullptr;
  }
};

} // namespace

// Seals: shrinking and growing refused with -EPERM; a write seal with a
// writable shared mapping -EBUSY, and after the unmap writes and new
// writable mappings are refused; after SEAL_LOCK_SEALS nothing is added.
static void t_memfd_seals(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc);
  sealable m(sc);
  KT_ASSERT_TRUE(t, m.f != nullptr);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_GET_SEALS, 0), 0L);
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, 2 * P), 0L);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, 0x20), (long)-EINVAL);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_NO_SHRINK | SEAL_NO_GROW), 0L);
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, P), (long)-EPERM);
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, 3 * P), (long)-EPERM);
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, 2 * P), 0L);  // no change
  unsigned long buf = sc.area(16);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)m.fd, 2 * P - 8, SEEK_SET), (long)(2 * P - 8));
  // The page inside the size is written, the one past it refused.
  KT_EXPECT_EQ(t, syscall(NR_WRITE, (unsigned long)m.fd, buf, 16), 8L);
  KT_EXPECT_EQ(t, syscall(NR_WRITE, (unsigned long)m.fd, buf, 8), (long)-EPERM);

  // A writable shared mapping blocks the write seal.
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  unsigned long addr = 0;
  auto map = [&] {
    addr = vm_mmap(m.f, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT_TRUE(t, fault_space::user_fill(addr, 0x33, 2 * P));
  };
  fault_space::run_in(mm, map);
  KT_ASSERT_TRUE(t, !IS_ERR_VALUE(addr));
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_NO_WRITE), (long)-EBUSY);
  auto unmap = [&] { KT_EXPECT_EQ(t, vm_munmap(addr, 2 * P), 0); };
  fault_space::run_in(mm, unmap);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_NO_WRITE), 0L);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_GET_SEALS, 0), (long)(SEAL_NO_SHRINK | SEAL_NO_GROW | SEAL_NO_WRITE));
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)m.fd, 0, SEEK_SET), 0L);
  KT_EXPECT_EQ(t, syscall(NR_WRITE, (unsigned long)m.fd, buf, 8), (long)-EPERM);
  auto remap = [&] {
    KT_EXPECT_EQ(t, (long)vm_mmap(m.f, 0, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0), (long)-EPERM);
    // The data written through the mapping stays.
    unsigned long ro = vm_mmap(m.f, 0, P, PROT_READ, MAP_PRIVATE, 0);
    u8 b = 0;
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(ro) && fault_space::user_read(ro + 100, &b, 1) && b == 0x33);
  };
  fault_space::run_in(mm, remap);

  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_LOCK_SEALS), 0L);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_NO_FUTURE_WRITE), (long)-EPERM);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, 0), (long)-EPERM);

  // The future-write seal refuses new writable shared mappings only.
  sealable w(sc);
  KT_ASSERT_TRUE(t, w.f != nullptr);
  KT_EXPECT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)w.fd, P), 0L);
  KT_EXPECT_EQ(t, fcntl(w.fd, F_ADD_SEALS, SEAL_NO_FUTURE_WRITE), 0L);
  auto future = [&] {
    KT_EXPECT_EQ(t, (long)vm_mmap(w.f, 0, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0), (long)-EPERM);
    unsigned long ro = vm_mmap(w.f, 0, P, PROT_READ, MAP_SHARED, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(ro));
    struct vm_area_struct *area = find_vma(current_task->mm, ro);
    KT_EXPECT_TRUE(t, area && !(area->flags & VM_MAYWRITE));
  };
  fault_space::run_in(mm, future);
}

// A write seal waits for pinned pages of the file: a page pinned through a
// private mapping keeps it -EBUSY (after the waiting rounds), and the
// writable mappings are allowed again; once unpinned the seal is added.
static void t_write_seal_waits_for_pins(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc);
  sealable m(sc);
  KT_ASSERT_TRUE(t, m.f != nullptr);
  KT_ASSERT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, 2 * P), 0L);
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  struct page *pinned = nullptr;
  auto pin = [&] {
    unsigned long ro = vm_mmap(m.f, 0, 2 * P, PROT_READ, MAP_PRIVATE, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(ro));
    KT_EXPECT_EQ(t, pin_user_pages_fast(ro + P, 1, 0, &pinned), 1);
  };
  fault_space::run_in(mm, pin);
  KT_ASSERT_TRUE(t, pinned != nullptr);
  unsigned long start = jiffies;
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_NO_WRITE), (long)-EBUSY);
  KT_EXPECT_GE(t, jiffies - start, 11ul);  // rounds of 1, 2, 4 and 8 ticks, each at least one tick less
  KT_EXPECT_EQ(t, atomic_read(&m.f->f_mapping->writable_map_count), 0);
  KT_EXPECT_FALSE(t, mapping_tagged(m.f->f_mapping, XA_MARK_2));
  unpin_user_page(pinned);
  KT_EXPECT_EQ(t, fcntl(m.fd, F_ADD_SEALS, SEAL_NO_WRITE), 0L);
  KT_EXPECT_EQ(t, atomic_read(&m.f->f_mapping->writable_map_count), -1);
}

// Shared anonymous memory: one "dev/zero" file behind the area, seen by
// parent and child after the fork.
static void t_shared_anonymous_after_fork(struct ktest *t) {
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  unsigned long addr = 0;
  auto parent_map = [&] {
    addr = vm_mmap(nullptr, 0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(addr));
    KT_EXPECT_TRUE(t, fault_space::user_fill(addr, 0x5a, 3 * P));
    struct vm_area_struct *area = find_vma(current_task->mm, addr);
    KT_ASSERT_TRUE(t, area && area->file);
    KT_EXPECT_STREQ(t, (const char *)area->file->f_path.dentry->d_name.name, "dev/zero");
    KT_EXPECT_EQ(t, area->file->f_path.mnt, shmem_internal_mount);
    KT_EXPECT_TRUE(t, file_inode(area->file)->i_flags & IF_PRIVATE);
    KT_EXPECT_EQ(t, file_inode(area->file)->i_size, (loff_t)(3 * P));
    KT_EXPECT_TRUE(t, area->ops == &shmem_vm_ops);
  };
  fault_space::run_in(mm, parent_map);
  struct mm_struct *child = mm_duplicate(current_task, mm);
  KT_ASSERT_TRUE(t, child != nullptr);
  auto child_body = [&] {
    u8 b = 0;
    KT_EXPECT_TRUE(t, fault_space::user_read(addr + P + 7, &b, 1) && b == 0x5a);
    KT_EXPECT_TRUE(t, fault_space::user_fill(addr + 2 * P, 0xa5, 16));
  };
  fault_space::run_in(child, child_body);
  fault_space::space_put(child);
  auto parent_read = [&] {
    u8 b = 0;
    KT_EXPECT_TRUE(t, fault_space::user_read(addr + 2 * P + 3, &b, 1) && b == 0xa5);
    KT_EXPECT_EQ(t, vm_munmap(addr, 3 * P), 0);
  };
  fault_space::run_in(mm, parent_read);
}

// Shrinking a mapped file unmaps the pages past the new end: an access
// there is a bus error; the pages before it stay.
static void t_truncate_unmaps(struct ktest *t) {
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc);
  sealable m(sc);
  KT_ASSERT_TRUE(t, m.f != nullptr);
  KT_ASSERT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, 3 * P), 0L);
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  fault_space::layout_install(mm);
  unsigned long addr = 0;
  auto map = [&] {
    addr = vm_mmap(m.f, 0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(addr));
    KT_EXPECT_TRUE(t, fault_space::user_fill(addr, 0x44, 3 * P));
  };
  fault_space::run_in(mm, map);
  KT_ASSERT_TRUE(t, fault_space::page_of(mm, addr + 2 * P) != nullptr);
  KT_ASSERT_EQ(t, syscall(NR_FTRUNCATE, (unsigned long)m.fd, P + 10), 0L);
  KT_EXPECT_TRUE(t, fault_space::page_of(mm, addr + 2 * P) == nullptr);
  KT_EXPECT_TRUE(t, fault_space::page_of(mm, addr + P) != nullptr);  // it still holds bytes of the file
  auto after = [&] {
    u8 b = 0;
    KT_EXPECT_EQ(t, fault_space::user_mode_fault(addr + 2 * P, false), SIGBUS);
    KT_EXPECT_TRUE(t, fault_space::user_read(addr + P + 9, &b, 1) && b == 0x44);
    KT_EXPECT_TRUE(t, fault_space::user_read(addr + P + 10, &b, 1) && b == 0);  // zeroed past the end
  };
  fault_space::run_in(mm, after);
}

// size=50% is half of the managed RAM (the suite runs under -m 1G too).
static void t_percent_of_ram(struct ktest *t) {
  tmpfs_scene s(t, "size=50%,nr_inodes=100");
  KT_ASSERT_TRUE(t, s);
  struct statfs_layout st;
  KT_ASSERT_EQ(t, s.statfs(&st), 0L);
  // value x 4096 x pages / 100 bytes, rounded up to pages.
  KT_EXPECT_EQ(t, (unsigned long)st.f_blocks, (totalram_pages() + 1) / 2);
  KT_EXPECT_EQ(t, st.f_files, 100u);
}

// Limits on remount: an unlimited mount shows no blocks and no files and
// cannot be limited afterwards (each refusal with its message, nothing
// changed); a limited one has its limits lifted by size=0 and nr_inodes=0.
static void t_remount_limits(struct ktest *t) {
  struct statfs_layout st;
  {
    tmpfs_scene s(t, "size=0,nr_inodes=0");
    KT_ASSERT_TRUE(t, s);
    KT_ASSERT_EQ(t, s.statfs(&st), 0L);
    KT_EXPECT_EQ(t, st.f_blocks, 0u);
    KT_EXPECT_EQ(t, st.f_bfree, 0u);
    KT_EXPECT_EQ(t, st.f_files, 0u);
    KT_EXPECT_EQ(t, st.f_ffree, 0u);
    struct {
      const char *options, *message;
    } refused[] = {
        {"size=1M", "tmpfs: Cannot retroactively limit size"},
        {"nr_inodes=10", "tmpfs: Cannot retroactively limit inodes"},
    };
    for (const auto &c : refused) {
      ktest_capture_buffer<512> log;
      log.start();
      long r = syscall(NR_MOUNT, 0, s.sc.str("/a"), 0, MS_REMOUNT, s.sc.str(c.options));
      log.stop();
      KT_EXPECT_EQ(t, r, (long)-EINVAL);
      if (!log.has(c.message)) KT_FAIL(t, "%s: no \"%s\" in \"%s\"", c.options, c.message, log.buf);
      KT_ASSERT_EQ(t, s.statfs(&st), 0L);
      KT_EXPECT_EQ(t, st.f_blocks, 0u);
      KT_EXPECT_EQ(t, st.f_files, 0u);
    }
  }
  tmpfs_scene l(t, "size=64k,nr_inodes=3");
  KT_ASSERT_TRUE(t, l);
  KT_EXPECT_GE(t, l.open("/a/f"), 0L);
  KT_EXPECT_GE(t, l.open("/a/g"), 0L);
  KT_EXPECT_EQ(t, l.open("/a/h"), (long)-ENOSPC);  // the root uses the third
  KT_EXPECT_EQ(t, syscall(NR_MOUNT, 0, l.sc.str("/a"), 0, MS_REMOUNT, l.sc.str("size=0,nr_inodes=0")), 0L);
  KT_ASSERT_EQ(t, l.statfs(&st), 0L);
  KT_EXPECT_EQ(t, st.f_blocks, 0u);
  KT_EXPECT_EQ(t, st.f_files, 0u);
  KT_EXPECT_GE(t, l.open("/a/h"), 0L);
  // A 127-byte target is kept in the inode, a 128-byte one in a page.
  char target[129];
  memset(target, 'q', sizeof(target));
  static const unsigned int lengths[] = {127, 128};
  for (unsigned int len : lengths) {
    target[len] = 0;
    KT_ASSERT_EQ(t, syscall(83, l.sc.str(target), l.sc.str(len == 127 ? "/a/s127" : "/a/s128")), 0L);
    target[len] = 'q';
    struct path p;
    KT_ASSERT_EQ(t, kern_path(len == 127 ? "/a/s127" : "/a/s128", 0, &p), 0);
    struct inode *inode = p.dentry->d_inode;
    KT_EXPECT_EQ(t, inode->i_size, (loff_t)len);
    KT_EXPECT_EQ(t, inode->i_link != nullptr, len == 127);
    KT_EXPECT_EQ(t, inode->i_mapping->nr_cached_pages, len == 127 ? 0ul : 1ul);
    path_put(&p);
  }
}

// A boot without root= and rootfstype= has a tmpfs root; rootfstype=
// without "tmpfs" in it gives ramfs.
static void t_boot_root_type(struct ktest *t) {
  struct mount *root = initial_nsproxy.mount_space->root;
  KT_EXPECT_STREQ(t, root->mnt_sb->s_type->name, "rootfs");
  if (strstr(saved_cmdline, "rootfstype=ramfs")) {
    KT_EXPECT_EQ(t, root->mnt_sb->s_magic, RAMFS_MAGIC);
    return;
  }
  KT_EXPECT_EQ(t, root->mnt_sb->s_magic, TMPFS_MAGIC);
  KT_EXPECT_EQ(t, (unsigned long)SHMEM_SB(root->mnt_sb)->page_limit, totalram_pages() / 2);
}

static const struct ktest_case shmem_calls_cases[] = {
    KTEST_CASE(t_limited_mount),
    KTEST_CASE(t_names_and_handles),
    KTEST_CASE(t_seek_data_and_holes),
    KTEST_CASE(t_memfd_names),
    KTEST_CASE(t_memfd_seals),
    KTEST_CASE(t_write_seal_waits_for_pins),
    KTEST_CASE(t_shared_anonymous_after_fork),
    KTEST_CASE(t_percent_of_ram),
    KTEST_CASE(t_truncate_unmaps),
    KTEST_CASE(t_boot_root_type),
    KTEST_CASE(t_remount_limits),
};
KTEST_SUITE(shmem_calls, shmem_calls_cases);
KTEST_CONFIG(shmem_calls, "1G", "-m 1G", "");
KTEST_CONFIG(shmem_calls, "ramfs_root", "", "rootfstype=ramfs");
