// Directory reading through the three directory-entry calls: on a listed
// directory whose entries a table gives (names, inode numbers, types), and
// on a toyfs directory listed by the library's cursor.
#include "call_scene.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/libfs.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_OLD_READDIR = 89, NR_GETDENTS = 141, NR_GETDENTS64 = 220, NR_LSEEK = 19, NR_OPEN = 5 };

struct entry {
  const char *name;
  u64 ino;
};
// The listed directory's entries: position i is entry i.
const struct entry *listing;
unsigned int listing_len;

int list_iterate(struct file *file, struct dir_context *ctx) {
  for (; ctx->pos < (loff_t)listing_len; ctx->pos++) {
    const struct entry &e = listing[ctx->pos];
    if (!dir_emit(ctx, e.name, (int)strlen(e.name), e.ino, DT_REG)) break;
  }
  return 0;
}

const struct file_ops list_ops = {.iterate_shared = list_iterate};
const struct file_ops exclusive_list_ops = {.iterate = list_iterate};

// The test file has no mount: its opens never update the access time.
file_fixture::node dir_node;

// The node is used again only after its file is released.
void close_and_release(int fd) {
  syscall(6, (unsigned long)fd);
  file_fixture::releases_run();
}

// 64-bit record length of a name.
constexpr unsigned int reclen64(unsigned int n) { return (19 + n + 1 + 7) & ~7u; }

void t_getdents64(struct ktest *t) {
  static const entry entries[] = {{"a", 1}, {"bb", 2}, {"ccc", 3}, {"dddd", 4}};
  listing = entries;
  listing_len = 4;
  file_fixture::own_table table(t);
  ktest_user_window win(t, call_scene::UADDR, 1);
  KT_ASSERT_TRUE(t, table && win);
  file_fixture::node_init(&dir_node, 0, S_IFDIR | 0755);
  int fd = table.open_fd(&dir_node, O_RDONLY | O_NOATIME, &list_ops);
  KT_ASSERT_GE(t, fd, 0);
  unsigned long buf = call_scene::UADDR;
  auto rec = [&](unsigned long off) -> struct dirent64_layout & {
    return win.obj<struct dirent64_layout>(off);
  };
  // Smaller than the first record.
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)fd, buf, reclen64(1) - 1), (long)-EINVAL);
  // Exactly one record: it comes, the rest waits.
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)fd, buf, reclen64(1)), (long)reclen64(1));
  KT_EXPECT_EQ(t, rec(0).d_ino, 1ull);
  KT_EXPECT_EQ(t, rec(0).d_reclen, reclen64(1));
  KT_EXPECT_EQ(t, rec(0).d_type, DT_REG);
  KT_EXPECT_STREQ(t, rec(0).d_name, "a");
  KT_EXPECT_EQ(t, rec(0).d_off, 1ll);
  // The rest, each next-offset field the position after it.
  long n = syscall(NR_GETDENTS64, (unsigned long)fd, buf, 4096);
  KT_EXPECT_EQ(t, n, (long)(reclen64(2) + reclen64(3) + reclen64(4)));
  KT_EXPECT_STREQ(t, rec(0).d_name, "bb");
  KT_EXPECT_EQ(t, rec(0).d_off, 2ll);
  KT_EXPECT_STREQ(t, rec(reclen64(2)).d_name, "ccc");
  KT_EXPECT_EQ(t, rec(reclen64(2) + reclen64(3)).d_off, 4ll);
  // At the end nothing changes.
  memset(&win.obj<u8>(0), 0x5a, 64);
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)fd, buf, 4096), 0l);
  KT_EXPECT_EQ(t, win.obj<u8>(0), 0x5a);
  // A buffer running into kernel space, and a closed descriptor.
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)fd, 0xbfffffe0ul, 4096), 0l);  // at the end: nothing written
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, 60, buf, 4096), (long)-EBADF);
}

// What stops a run part-way: a bad name, a 64-bit inode number (only for
// the 32-bit layout), a pending signal; and what the run has written counts.
void t_stops(struct ktest *t) {
  static const entry bad_name[] = {{"a", 1}, {"x/y", 2}, {"c", 3}};
  static const entry wide[] = {{"a", 1}, {"big", 1ull << 32}};
  file_fixture::own_table table(t);
  ktest_user_window win(t, call_scene::UADDR, 1);
  KT_ASSERT_TRUE(t, table && win);
  unsigned long buf = call_scene::UADDR;
  struct {
    const char *what;
    const entry *entries;
    unsigned int n;
    unsigned long nr;
    bool signal;
    long first, second;  // results of two calls
  } cases[] = {
      {"'/' in a name, 64-bit", bad_name, 3, NR_GETDENTS64, false, (long)reclen64(1), -EIO},
      {"'/' in a name, 32-bit", bad_name, 3, NR_GETDENTS, false, 16, -EIO},
      {"64-bit inode number, 32-bit layout", wide, 2, NR_GETDENTS, false, 16, -EOVERFLOW},
      {"64-bit inode number, 64-bit layout", wide, 2, NR_GETDENTS64, false, (long)(reclen64(1) + reclen64(3)), 0},
      {"pending signal after one record", wide, 2, NR_GETDENTS64, true, (long)reclen64(1), (long)reclen64(3)},
  };
  for (const auto &c : cases) {
    listing = c.entries;
    listing_len = c.n;
    file_fixture::node_init(&dir_node, 0, S_IFDIR | 0755);
    int fd = table.open_fd(&dir_node, O_RDONLY | O_NOATIME, &list_ops);
    KT_ASSERT_GE(t, fd, 0);
    if (c.signal) set_task_thread_flag(current_task, TIF_SIGPENDING);
    long r1 = syscall(c.nr, (unsigned long)fd, buf, 4096);
    if (c.signal) clear_task_thread_flag(current_task, TIF_SIGPENDING);
    long r2 = syscall(c.nr, (unsigned long)fd, buf, 4096);
    if (r1 != c.first || r2 != c.second) KT_FAIL(t, "%s: %ld, %ld; expected %ld, %ld", c.what, r1, r2, c.first, c.second);
    close_and_release(fd);
  }
  // The 32-bit layout: the type in the record's last byte.
  listing = wide;
  listing_len = 1;
  file_fixture::node_init(&dir_node, 0, S_IFDIR | 0755);
  int fd = table.open_fd(&dir_node, O_RDONLY | O_NOATIME, &list_ops);
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS, (unsigned long)fd, buf, 4096), 16l);
  const auto &r = win.obj<struct dirent_layout>(0);
  KT_EXPECT_EQ(t, r.d_ino, 1u);
  KT_EXPECT_EQ(t, r.d_off, 1u);
  KT_EXPECT_EQ(t, r.d_reclen, 16);
  KT_EXPECT_STREQ(t, r.d_name, "a");
  KT_EXPECT_EQ(t, win.obj<u8>(15), DT_REG);
  // A record that would run past user space.
  close_and_release(fd);
  listing_len = 1;
  file_fixture::node_init(&dir_node, 0, S_IFDIR | 0755);
  fd = table.open_fd(&dir_node, O_RDONLY | O_NOATIME, &list_ops);
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)fd, 0xbffffff0ul, 64), (long)-EFAULT);
}

void t_old_readdir_and_refusals(struct ktest *t) {
  static const entry entries[] = {{"one", 1}, {"two", 2}};
  listing = entries;
  listing_len = 2;
  file_fixture::own_table table(t);
  ktest_user_window win(t, call_scene::UADDR, 1);
  KT_ASSERT_TRUE(t, table && win);
  unsigned long buf = call_scene::UADDR;
  file_fixture::node_init(&dir_node, 0, S_IFDIR | 0755);
  int fd = table.open_fd(&dir_node, O_RDONLY | O_NOATIME, &exclusive_list_ops);
  KT_ASSERT_GE(t, fd, 0);
  const auto &r = win.obj<struct old_dirent_layout>(0);
  KT_EXPECT_EQ(t, syscall(NR_OLD_READDIR, (unsigned long)fd, buf, 0), 1l);
  KT_EXPECT_STREQ(t, r.d_name, "one");
  KT_EXPECT_EQ(t, r.d_offset, 0u);
  KT_EXPECT_EQ(t, r.d_namlen, 3);
  KT_EXPECT_EQ(t, syscall(NR_OLD_READDIR, (unsigned long)fd, buf, 0), 1l);
  KT_EXPECT_STREQ(t, r.d_name, "two");
  KT_EXPECT_EQ(t, r.d_offset, 1u);
  KT_EXPECT_EQ(t, syscall(NR_OLD_READDIR, (unsigned long)fd, buf, 0), 0l);
  // A removed directory, and a file without directory slots.
  dir_node.inode.i_flags |= IF_DEAD;
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)fd, buf, 4096), (long)-ENOENT);
  int plain = table.open_fd(&dir_node, O_RDONLY | O_NOATIME, &file_fixture::plain_ops);
  KT_EXPECT_EQ(t, syscall(NR_GETDENTS64, (unsigned long)plain, buf, 4096), (long)-ENOTDIR);
}

// The library's cursor: survivors are neither skipped nor repeated while
// entries come and go, and a seek parks the cursor after a positive child.
void t_cursor_listing(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkdir(s.root, "d");
  KT_ASSERT_TRUE(t, d);
  static const char *const names[] = {"a", "b", "c", "e", "f"};
  struct dentry *child[5];
  for (int i = 0; i < 5; i++) KT_ASSERT_TRUE(t, (child[i] = toyfs::mkfile(d, names[i])));
  long fd = syscall(NR_OPEN, s.str("/d"), O_RDONLY | O_DIRECTORY, 0);
  KT_ASSERT_GE(t, fd, 0l);
  unsigned long buf = s.area(4096);
  // One record per call: ".", "..", then the first child in list order.
  auto next_name = [&](char *out) {
    long n = syscall(NR_GETDENTS64, (unsigned long)fd, buf, reclen64(1));
    if (n <= 0) return n;
    strscpy(out, s.at<struct dirent64_layout>(buf).d_name, 8);
    return n;
  };
  char name[8];
  KT_EXPECT_GT(t, next_name(name), 0l);
  KT_EXPECT_STREQ(t, name, ".");
  KT_EXPECT_GT(t, next_name(name), 0l);
  KT_EXPECT_STREQ(t, name, "..");
  KT_EXPECT_GT(t, next_name(name), 0l);
  char first[8];
  strscpy(first, name, sizeof(first));
  // Between calls: one not yet listed goes, a new one comes.
  int gone = -1;
  for (int i = 0; i < 5; i++)
    if (strcmp(names[i], first) != 0 && gone < 0) gone = i;
  // As an unlink does: the caller's reference, the filesystem's step, the dentry turned negative.
  inode_lock(d_inode(d));
  dget(child[gone]);
  simple_unlink(d_inode(d), child[gone]);
  d_delete(child[gone]);
  dput(child[gone]);
  inode_unlock(d_inode(d));
  KT_ASSERT_TRUE(t, toyfs::mkfile(d, "g"));
  unsigned int seen = 0;
  while (next_name(name) > 0) {
    for (int i = 0; i < 5; i++)
      if (strcmp(name, names[i]) == 0) {
        if (seen & (1u << i)) KT_FAIL(t, "%s listed twice", name);
        seen |= 1u << i;
      }
    if (strcmp(name, first) == 0) KT_FAIL(t, "%s listed again", name);
  }
  for (int i = 0; i < 5; i++) {
    bool want = i != gone && strcmp(names[i], first) != 0;
    if (((seen >> i) & 1) != want) KT_FAIL(t, "%s %s", names[i], want ? "skipped" : "listed after removal");
  }
  // Position 5: after the third positive child in list order; the fourth comes next.
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, 5, SEEK_SET), 5l);
  const char *order[8];
  int n = 0;
  struct dentry *c;
  list_for_each_entry(c, &d->d_subdirs, d_child) if (simple_positive(c) && n < 8) order[n++] = (const char *)c->d_name.name;
  KT_ASSERT_GE(t, n, 4);
  KT_EXPECT_GT(t, next_name(name), 0l);
  KT_EXPECT_STREQ(t, name, order[3]);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, (unsigned long)-1, SEEK_SET), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, 0, SEEK_END), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd, 0, SEEK_SET), 0l);
  KT_EXPECT_GT(t, next_name(name), 0l);
  KT_EXPECT_STREQ(t, name, ".");
}

const struct ktest_case readdir_cases[] = {
    KTEST_CASE(t_getdents64),
    KTEST_CASE(t_stops),
    KTEST_CASE(t_old_readdir_and_refusals),
    KTEST_CASE(t_cursor_listing),
};

} // namespace

KTEST_SUITE(readdir, readdir_cases);
