// The simple-filesystem library: instances from a table of files, pinned
// internal mounts, attribute and transaction files, the buffer routines,
// renames, anonymous inodes, empty directories, recursive removal, the
// addressability check and the file-handle routines.
#include "call_scene.h"
#include "vfs_fixture.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/fs_super.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/string.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

// "tablefs": an instance built by simple_fill_super from `table_files`.
const struct file_table_entry *table_files;
// The fill callback has no parameter for a table, so the table travels through table_files, which
// must be set before the mount is made.
int table_fill(struct super_block *sb, struct fs_context *fc) { return simple_fill_super(sb, 0x7461626c, table_files); }
// Each mount gets a fresh instance without a device, and get_tree_nodev calls table_fill on it.
// The chain runs from table_init, which installs the context operations, through this function to
// the fill.
int table_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, table_fill); }
const struct fs_context_callbacks table_ctx_ops = {.get_tree = table_get_tree};
int table_init(struct fs_context *fc) {
  fc->ops = &table_ctx_ops;
  return 0;
}
// The files exist only as dentries held by an extra reference, so the type needs
// kill_litter_super, which drops those references at unmount. A plain kill would find the dentries
// still in use.
struct fs_type table_type = {.name = "tablefs", .init_fs_context = table_init, .kill_sb = kill_litter_super};

const struct file_ops dummy_ops = {.open = simple_open};

void t_fill_super(struct ktest *t) {
  // The index in the table becomes the inode number, and an empty name ends the table. The null
  // name at index 2 is skipped but still uses up its number, so "three" gets inode 3. Index 1
  // collides with the root directory's inode number, which is reported in the log while the file
  // is still created.
  static const struct file_table_entry files[] = {
      {"zero", &dummy_ops, 0444}, {"one", &dummy_ops, 0600}, {nullptr, nullptr, 0}, {"three", &dummy_ops, 0640}, {""},
  };
  table_files = files;
  // Taken before the mount, so that a message logged by an earlier mount cannot satisfy the check
  // below.
  u64 mark = vfs_fixture::log_mark();
  struct mount *m = vfs_kern_mount(&table_type, 0, "tablefs", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(mark, "simple_fill_super: tablefs passed in a files arraywith an index of 1!"));
  struct super_block *sb = m->mnt_sb;
  KT_EXPECT_EQ(t, sb->s_magic, 0x7461626cu);
  KT_EXPECT_EQ(t, d_inode(sb->s_root)->i_ino, 1ul);
  KT_EXPECT_EQ(t, (unsigned)d_inode(sb->s_root)->i_mode, S_IFDIR | 0755u);
  static const struct {
    const char *name;
    unsigned long ino;
    unsigned int mode;
  } want[] = {{"zero", 0, 0444}, {"one", 1, 0600}, {"three", 3, 0640}};
  for (const auto &w : want) {
    // The lookup returns a referenced dentry, which can also be negative when the name does not
    // exist; hence the second assertion before the inode is used, and the dput at the end of the
    // loop.
    struct dentry *d = lookup_one_len_unlocked(w.name, sb->s_root, (int)strlen(w.name));
    KT_ASSERT_TRUE(t, !IS_ERR(d));
    KT_ASSERT_TRUE(t, d_really_is_positive(d));
    KT_EXPECT_EQ(t, d_inode(d)->i_ino, w.ino);
    KT_EXPECT_EQ(t, (unsigned)d_inode(d)->i_mode, S_IFREG | w.mode);
    KT_EXPECT_TRUE(t, d_inode(d)->i_fop == &dummy_ops);
    dput(d);
  }
  // The statistics of the library's instances.
  struct statfs_record st;
  KT_EXPECT_EQ(t, statfs_of_dentry(sb->s_root, &st), 0);
  KT_EXPECT_EQ(t, st.f_type, 0x7461626cu);
  KT_EXPECT_EQ(t, st.f_namelen, 255u);
  KT_EXPECT_EQ(t, st.f_frsize, 4096u);
  // This drops the last use of the instance, so sb must not be touched afterwards. The teardown is
  // deferred, and running it here keeps it from reaching into the next test.
  mntput(m);
  toyfs::let_releases_run();
}

void t_pin_fs(struct ktest *t) {
  // Sets the counters of toyfs back, so that fills and kills below count this test alone.
  toyfs::reset();
  struct mount *pinned = nullptr;
  int count = 0;
  // The first call mounts the type and stores the mount, and later calls only raise the count.
  // That is why fills stays at 1 while the count reaches 2.
  KT_ASSERT_EQ(t, simple_pin_fs(&toyfs::toy_type, &pinned, &count), 0);
  struct mount *first = pinned;
  KT_ASSERT_TRUE(t, first);
  KT_EXPECT_EQ(t, simple_pin_fs(&toyfs::toy_type, &pinned, &count), 0);
  KT_EXPECT_TRUE(t, pinned == first);
  KT_EXPECT_EQ(t, count, 2);
  KT_EXPECT_EQ(t, toyfs::ctl.fills, 1);
  KT_EXPECT_TRUE(t, first->mnt_sb->s_flags & SB_KERNMOUNT);
  // Each release undoes one pin. The first takes the count from 2 to 1 and must keep the mount;
  // the second reaches 0, drops the mount and clears the pointer, so that a later pin would mount
  // anew.
  simple_release_fs(&pinned, &count);
  KT_EXPECT_TRUE(t, pinned == first);
  simple_release_fs(&pinned, &count);
  KT_EXPECT_TRUE(t, pinned == nullptr);
  // The superblock is killed by a deferred release, so the kill can be counted only after this has
  // run.
  toyfs::let_releases_run();
  KT_EXPECT_EQ(t, toyfs::ctl.kills, 1);
}

// An attribute file on a toyfs inode whose private data is the value.
u64 attr_value;
// data is the inode's i_private, which simple_attr_open hands on to both callbacks; here it points
// at attr_value.
int attr_get(void *data, u64 *val) {
  *val = *(u64 *)data;
  return 0;
}
int attr_set(void *data, u64 val) {
  *(u64 *)data = val;
  return 0;
}
int attr_open(struct inode *inode, struct file *file) { return simple_attr_open(inode, file, attr_get, attr_set, "%llu\n"); }
// Passing no setter is what makes the file read-only. Its permission bits still allow opening it
// for writing, and the refusal comes at the write.
int attr_open_ro(struct inode *inode, struct file *file) { return simple_attr_open(inode, file, attr_get, nullptr, "%llu\n"); }
// The open allocates the state that read and write work on, and the release frees it, so the two
// have to be installed together.
const struct file_ops attr_ops = {
    .read = simple_attr_read, .write = simple_attr_write, .open = attr_open, .release = simple_attr_release};
// Keeps the write slot on purpose: the write has to reach simple_attr_write for the missing setter
// to be answered with -EACCES.
const struct file_ops attr_ro_ops = {
    .read = simple_attr_read, .write = simple_attr_write, .open = attr_open_ro, .release = simple_attr_release};

// A transaction file: the answer is the request reversed.
ssize_t trans_write(struct file *file, const char *buf, size_t size, loff_t *pos) {
  char *data = simple_transaction_get(file, buf, size);
  if (IS_ERR(data)) return PTR_ERR(data);
  // Swaps from both ends towards the middle: for "abc" the single step exchanges a and c, and b
  // stays where it is. A size of 0 or 1 swaps nothing.
  for (size_t i = 0; i < size / 2; i++) {
    char c = data[i];
    data[i] = data[size - 1 - i];
    data[size - 1 - i] = c;
  }
  // Publishes the length of the answer, and reads return nothing before that. It has to come after
  // the reversal, or a reader could see a half-built answer.
  simple_transaction_set(file, size);
  return (ssize_t)size;
}
const struct file_ops trans_ops = {
    .read = simple_transaction_read, .write = trans_write, .release = simple_transaction_release};

void t_attr_and_transaction_files(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *a = toyfs::mkfile(s.root, "attr", 0600), *r = toyfs::mkfile(s.root, "ro", 0600),
                *x = toyfs::mkfile(s.root, "trans", 0600);
  KT_ASSERT_TRUE(t, a && r && x);
  // The operations are replaced before the files are opened, because an open file takes its
  // operations from the inode at that moment. Both attribute files share attr_value.
  d_inode(a)->i_fop = &attr_ops;
  d_inode(a)->i_private = &attr_value;
  d_inode(r)->i_fop = &attr_ro_ops;
  d_inode(r)->i_private = &attr_value;
  d_inode(x)->i_fop = &trans_ops;
  long fd = syscall(5, s.str("/attr"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  KT_EXPECT_TRUE(t, !(call_scene::file_at((int)fd)->f_mode & FM_SEEK));  // not seekable
  // The base is taken from the prefix: 0x10 is read as hexadecimal and stores 16.
  unsigned long text = s.str("0x10"), buf = s.area(64);
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)fd, text, 4), 4l);
  KT_EXPECT_EQ(t, attr_value, 16ull);
  // 30 bytes: accepted whole, only the first 23 parsed.
  unsigned long longer = s.str("00000000000000000000017xxxxxxx");
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)fd, longer, 30), 30l);
  KT_EXPECT_EQ(t, attr_value, 15ull);  // octal 017
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)fd, s.str("zz"), 2), (long)-EINVAL);
  attr_value = 12345;
  KT_EXPECT_EQ(t, syscall(180, (unsigned long)fd, buf, 3, 0, 0), (long)-ESPIPE);
  // The first read formats the value as text, 6 bytes with the newline, and hands out "123". The
  // second continues at position 3 in that stored text and gets "45" and the newline, 3 bytes,
  // whatever the value has become since.
  KT_EXPECT_EQ(t, syscall(3, (unsigned long)fd, buf, 3), 3l);
  attr_value = 999;  // a read that goes on shows the text the first part showed
  KT_EXPECT_EQ(t, syscall(3, (unsigned long)fd, buf + 3, 10), 3l);
  KT_EXPECT_MEMEQ(t, &s.at<char>(buf), "12345\n", 6);
  long ro = syscall(5, s.str("/ro"), O_RDWR, 0);
  KT_ASSERT_GE(t, ro, 0l);
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)ro, text, 4), (long)-EACCES);
  // One request per open; its answer reads back.
  long tx = syscall(5, s.str("/trans"), O_RDWR, 0);
  KT_ASSERT_GE(t, tx, 0l);
  KT_EXPECT_EQ(t, syscall(3, (unsigned long)tx, buf, 10), 0l);  // nothing asked yet
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)tx, s.str("abc"), 3), 3l);
  // The buffer of this open already holds a request. The answer read next must still be that of
  // "abc", which shows that the refused write did not overwrite it.
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)tx, s.str("def"), 3), (long)-EBUSY);
  KT_EXPECT_EQ(t, syscall(3, (unsigned long)tx, buf, 10), 3l);
  KT_EXPECT_MEMEQ(t, &s.at<char>(buf), "cba", 3);
  // A new open has a buffer of its own, so this write is refused for its size and not with -EBUSY.
  long tx2 = syscall(5, s.str("/trans"), O_RDWR, 0);
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)tx2, buf, 4092), (long)-EFBIG);
}

void t_buffers(struct ktest *t) {
  ktest_user_window win(t, call_scene::UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  static const char data[] = "0123456789";
  void *to = (void *)call_scene::UADDR;
  // The source is 10 bytes long. A read is cut at its end, so 4 bytes at position 8 give 2 and
  // move the position to 10; at or past the end it gives 0. A failed read must leave the position
  // alone, both for the negative position and for the destination outside user space.
  struct {
    loff_t pos;
    size_t count;
    void *to;
    ssize_t result;
    loff_t pos_after;
  } cases[] = {
      {-1, 4, to, -EINVAL, -1},       {0, 4, to, 4, 4},         {8, 4, to, 2, 10},
      {10, 4, to, 0, 10},             {20, 4, to, 0, 20},       {0, 0, to, 0, 0},
      {0, 4, (void *)0xc0000000, -EFAULT, 0},
  };
  for (const auto &c : cases) {
    loff_t pos = c.pos;
    ssize_t r = simple_read_from_buffer(c.to, c.count, &pos, data, 10);
    if (r != c.result || pos != c.pos_after)
      KT_FAIL(t, "read at %lld of %zu: %zd at %lld, expected %zd at %lld", c.pos, c.count, r, pos, c.result,
              c.pos_after);
  }
  char kbuf[10] = {};
  loff_t pos = 3;
  memcpy(&win.obj<char>(0), "abc", 3);
  // The third rule besides count and position is the room given: 5 bytes of room at position 3
  // leave 5 - 3 = 2, so only "ab" of the three bytes is stored.
  KT_EXPECT_EQ(t, simple_write_to_buffer(kbuf, 5, &pos, to, 3), 2l);  // cut at the end
  KT_EXPECT_MEMEQ(t, kbuf + 3, "ab", 2);
  pos = 7;
  // The variant for kernel memory on both sides. Of the 10 bytes asked for, 3 lie beyond position
  // 7.
  KT_EXPECT_EQ(t, memory_read_from_buffer(kbuf, 10, &pos, data, 10), 3l);
  KT_EXPECT_MEMEQ(t, kbuf, "789", 3);
}

void t_rename_and_links(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *a = toyfs::mkdir(s.root, "a"), *b = toyfs::mkdir(s.root, "b"), *f = toyfs::mkfile(a, "f");
  KT_ASSERT_TRUE(t, a && b && f);
  struct inode *root = d_inode(s.root);
  KT_EXPECT_EQ(t, simple_rename(root, a, root, b, 2), -EINVAL);  // exchange is not offered
  // Renaming over a directory needs the target to be empty, and a still holds f. The same rule is
  // behind the failing simple_rmdir below.
  KT_EXPECT_EQ(t, simple_rename(root, b, root, a, 0), -ENOTEMPTY);
  // simple_empty is a truth value and not an error code: 0 means that the directory has entries, 1
  // that it has none.
  KT_EXPECT_EQ(t, simple_empty(a), 0);
  KT_EXPECT_EQ(t, simple_empty(b), 1);
  KT_EXPECT_EQ(t, simple_rmdir(root, a), -ENOTEMPTY);
  // A hard link pins a second entry.
  struct dentry *g = d_alloc_name(b, "g");
  KT_ASSERT_TRUE(t, g);
  // The lookup before a link leaves the name hashed and negative, so that the unmount finds the pin.
  KT_EXPECT_TRUE(t, simple_lookup(d_inode(b), g, 0) == nullptr);
  unsigned int nlink = d_inode(f)->i_nlink;
  KT_EXPECT_EQ(t, simple_link(f, d_inode(b), g), 0);
  KT_EXPECT_EQ(t, d_inode(f)->i_nlink, nlink + 1);
  KT_EXPECT_TRUE(t, d_inode(g) == d_inode(f));
  dput(g);  // the allocation's reference; the link's pin stays
  // Reading g after the dput is valid only because of the reference that simple_link took; the
  // count of 1 is that reference.
  KT_EXPECT_EQ(t, g->d_count, 1);
  // Names beyond 255 bytes are refused by the lookup.
  char longname[260];
  // 256 characters are one more than the longest name allowed. Allocating the dentry accepts them,
  // so the limit is tested in the lookup itself.
  memset(longname, 'x', 256);
  longname[256] = 0;
  struct dentry *too_long = d_alloc_name(s.root, longname);
  KT_ASSERT_TRUE(t, too_long);
  KT_EXPECT_EQ(t, PTR_ERR(simple_lookup(root, too_long, 0)), -ENAMETOOLONG);
  dput(too_long);
}

void t_anon_and_empty_dir(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct inode *anon = alloc_anon_inode(s.mnt->mnt_sb);
  KT_ASSERT_TRUE(t, !IS_ERR(anon));
  // The mode has permission bits but no file type, so a comparison with S_IFREG added would fail.
  KT_EXPECT_EQ(t, (unsigned)anon->i_mode, 0600u);
  KT_EXPECT_TRUE(t, anon->i_flags & IF_PRIVATE);
  // The inode starts out marked dirty, so later marking finds nothing to change and does not queue
  // it for writeback. It is also kept off the superblock's list of inodes, as the next check
  // shows.
  KT_EXPECT_EQ(t, anon->i_state & ISTATE_DIRTY, ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES);
  KT_EXPECT_TRUE(t, list_empty(&anon->i_sb_list));
  KT_EXPECT_EQ(t, anon->i_uid, current_cred()->fsuid);
  KT_EXPECT_TRUE(t, anon->i_mapping->aops == &anon_aops);
  struct inode *other = alloc_anon_inode(s.mnt->mnt_sb);
  KT_EXPECT_NE(t, other->i_ino, anon->i_ino);
  iput(other);
  iput(anon);
  // A permanently empty directory: "." and ".." only, no lookups, no changes.
  struct dentry *e = toyfs::mkdir(s.root, "empty");
  KT_ASSERT_TRUE(t, e);
  // Replaces the operations of the inode, so it has to come before the directory is opened below.
  inode_make_empty_dir(d_inode(e));
  KT_EXPECT_TRUE(t, inode_is_empty_dir(d_inode(e)));
  KT_EXPECT_FALSE(t, inode_is_empty_dir(d_inode(s.root)));
  long fd = syscall(5, s.str("/empty"), O_RDONLY | O_DIRECTORY, 0);
  KT_ASSERT_GE(t, fd, 0l);
  unsigned long buf = s.area(256);
  // A directory record has 19 bytes ahead of the name, then the name with its terminator, rounded
  // up to a multiple of 8. That is 21 for "." and 22 for "..", each rounded to 24, together 48.
  // The second call finds the end and returns 0.
  KT_EXPECT_EQ(t, syscall(220, (unsigned long)fd, buf, 256), 48l);  // "." and ".."
  KT_EXPECT_EQ(t, syscall(220, (unsigned long)fd, buf, 256), 0l);
  // There are two entries, so position 2 is the end and 3 is the first one refused.
  KT_EXPECT_EQ(t, syscall(19, (unsigned long)fd, 3, SEEK_SET), (long)-EINVAL);
  KT_EXPECT_EQ(t, syscall(5, s.str("/empty/x"), O_RDONLY, 0), (long)-ENOENT);
  KT_EXPECT_EQ(t, syscall(15, s.str("/empty"), 0700), (long)-EPERM);
  // The mode is that of the empty directory and not the 0700 asked for, so the refused change left
  // no trace.
  KT_EXPECT_EQ(t, (unsigned)d_inode(e)->i_mode, S_IFDIR | 0555u);
}

unsigned int removal_calls;
void removal_callback(struct dentry *d) { removal_calls++; }

void t_recursive_removal(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *top = toyfs::mkdir(s.root, "top");
  KT_ASSERT_TRUE(t, top);
  struct dentry *sub = toyfs::mkdir(top, "sub");
  // Five entries in all: top, sub and x inside top, y and z inside sub. The callback count below
  // has to match, with top itself included.
  KT_ASSERT_TRUE(t, sub && toyfs::mkfile(top, "x") && toyfs::mkfile(sub, "y") && toyfs::mkfile(sub, "z"));
  struct inode *top_inode = d_inode(top), *sub_inode = d_inode(sub);
  // The removal drops the dentries and with them their hold on the inodes. These references keep
  // the two inodes readable for the checks afterwards and are given back at the end.
  ihold(top_inode);
  ihold(sub_inode);
  unsigned int root_links = d_inode(s.root)->i_nlink;
  removal_calls = 0;
  // The dentries of the tree are not used after this call, since the removal releases the
  // references that kept them.
  simple_recursive_removal(top, removal_callback);
  KT_EXPECT_EQ(t, removal_calls, 5u);
  KT_EXPECT_TRUE(t, top_inode->i_flags & IF_DEAD);
  KT_EXPECT_TRUE(t, sub_inode->i_flags & IF_DEAD);
  KT_EXPECT_EQ(t, top_inode->i_nlink, 0u);
  // Only top counted as a link of the root, through its ".." entry; sub's entry counted for top.
  KT_EXPECT_EQ(t, d_inode(s.root)->i_nlink, root_links - 1);
  KT_EXPECT_EQ(t, syscall(5, s.str("/top"), O_RDONLY, 0), (long)-ENOENT);
  iput(sub_inode);
  iput(top_inode);
}

struct inode *fh_inode;
u64 fh_ino;
u32 fh_gen;
// Notes which number and generation were decoded, and returns fh_inode whatever they are. The
// reference from igrab passes to the caller; a null fh_inode plays an inode that no longer exists.
struct inode *fh_get(struct super_block *sb, u64 ino, u32 gen) {
  fh_ino = ino;
  fh_gen = gen;
  return fh_inode ? igrab(fh_inode) : nullptr;
}

void t_addressable_and_handles(struct ktest *t) {
  // The limits are those of 4096-byte pages and a 32-bit page index. Block sizes from 9 to 12 bits
  // are accepted, but zero blocks pass with any size. 2^32 blocks of 4096 bytes end at page index
  // 2^32 - 1, the last that fits, and one more does not. 2^35 blocks of 512 bytes reach the same
  // 2^44 bytes.
  static const struct {
    unsigned int bits;
    u64 blocks;
    int result;
  } cases[] = {
      {13, 1, -EINVAL},          {8, 1, -EINVAL},          {12, 0, 0},       {13, 0, 0},
      {12, 1ull << 32, 0},       {12, (1ull << 32) + 1, -EFBIG}, {9, 1ull << 35, 0}, {9, (1ull << 35) + 1, -EFBIG},
  };
  for (const auto &c : cases) {
    int r = generic_check_addressable(c.bits, c.blocks);
    if (r != c.result) KT_FAIL(t, "%u bits, %llu blocks: %d, expected %d", c.bits, c.blocks, r, c.result);
  }
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "h");
  KT_ASSERT_TRUE(t, d);
  struct fid fid = {};
  // The words are the inode number and generation, followed by the parent's number and generation.
  // Four different values show which word each routine picked.
  fid.i32 = {11, 12, 13, 14};
  fh_inode = d_inode(d);
  // A handle of one word is too short to hold a number and a generation, so it is turned down with
  // null and not with an error.
  KT_EXPECT_TRUE(t, generic_fh_to_dentry(s.mnt->mnt_sb, &fid, 1, FILEID_INO32_GEN, fh_get) == nullptr);
  struct dentry *got = generic_fh_to_dentry(s.mnt->mnt_sb, &fid, 2, FILEID_INO32_GEN, fh_get);
  // The inode already has a dentry, and that one is returned with a new reference instead of a
  // second alias; the dput gives the reference back.
  KT_EXPECT_TRUE(t, got == d);
  KT_EXPECT_EQ(t, fh_ino, 11ull);
  KT_EXPECT_EQ(t, fh_gen, 12u);
  if (!IS_ERR_OR_NULL(got)) dput(got);
  // Two words describe only the file, so there is no parent to look up, although the type says
  // that there should be one.
  KT_EXPECT_TRUE(t, generic_fh_to_parent(s.mnt->mnt_sb, &fid, 2, FILEID_INO32_GEN_PARENT, fh_get) == nullptr);
  got = generic_fh_to_parent(s.mnt->mnt_sb, &fid, 3, FILEID_INO32_GEN_PARENT, fh_get);
  KT_EXPECT_EQ(t, fh_ino, 13ull);
  KT_EXPECT_EQ(t, fh_gen, 0u);  // three words: no parent generation
  if (!IS_ERR_OR_NULL(got)) dput(got);
  got = generic_fh_to_parent(s.mnt->mnt_sb, &fid, 4, FILEID_INO32_GEN_PARENT, fh_get);
  KT_EXPECT_EQ(t, fh_gen, 14u);
  if (!IS_ERR_OR_NULL(got)) dput(got);
  // With nothing to be found for a well-formed handle, the answer is -ESTALE, unlike the null for
  // a malformed one.
  fh_inode = nullptr;
  KT_EXPECT_EQ(t, PTR_ERR(generic_fh_to_dentry(s.mnt->mnt_sb, &fid, 2, FILEID_INO32_GEN, fh_get)), -ESTALE);
}

// Files kept in the page cache: partial pages are zeroed around a write,
// the size follows the end of the last write, and the blocks count pages.
void t_memory_files(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *d = toyfs::mkfile(s.root, "m");
  KT_ASSERT_TRUE(t, d);
  long fd = syscall(5, s.str("/m"), O_RDWR, 0);
  KT_ASSERT_GE(t, fd, 0l);
  // Six bytes at 4093 put "hel" at the end of the first page and "lo!" at the start of the second,
  // so one write has to prepare two partial pages. The size becomes 4093 + 6 = 4099.
  unsigned long text = s.str("hello!"), buf = s.area(8192);
  // Across the end of the first page.
  KT_EXPECT_EQ(t, syscall(181, (unsigned long)fd, text, 6, 4093, 0), 6l);
  KT_EXPECT_EQ(t, i_size_read(d_inode(d)), 4099ll);
  // Filled with a nonzero pattern, so the zeros found below must have come from the file and were
  // not lying in the buffer already.
  memset(&s.at<char>(buf), 0x5a, 8192);
  KT_EXPECT_EQ(t, syscall(180, (unsigned long)fd, buf, 8192, 0, 0), 4099l);
  bool zeros = true;
  for (int i = 0; i < 4093; i++) zeros = zeros && s.at<char>(buf + i) == 0;
  KT_EXPECT_TRUE(t, zeros);
  KT_EXPECT_MEMEQ(t, &s.at<char>(buf + 4093), "hello!", 6);
  // A write below the size leaves it.
  KT_EXPECT_EQ(t, syscall(181, (unsigned long)fd, text, 2, 10, 0), 2l);
  KT_EXPECT_EQ(t, i_size_read(d_inode(d)), 4099ll);
  unsigned long st = s.area(96);
  KT_EXPECT_EQ(t, syscall(197, (unsigned long)fd, st), 0l);
  KT_EXPECT_EQ(t, s.at<u64>(st + 56), 16ull);  // two pages of 8 sectors
  // Truncation drops what lies past the new size.
  KT_EXPECT_EQ(t, syscall(93, (unsigned long)fd, 4095), 0l);
  KT_EXPECT_EQ(t, syscall(93, (unsigned long)fd, 4099), 0l);
  KT_EXPECT_EQ(t, syscall(180, (unsigned long)fd, buf, 8, 4093, 0), 6l);
  KT_EXPECT_MEMEQ(t, &s.at<char>(buf), "he\0\0\0\0", 6);
}

const struct ktest_case libfs_cases[] = {
    KTEST_CASE(t_fill_super),       KTEST_CASE(t_pin_fs),          KTEST_CASE(t_attr_and_transaction_files),
    KTEST_CASE(t_buffers),          KTEST_CASE(t_rename_and_links), KTEST_CASE(t_anon_and_empty_dir),
    KTEST_CASE(t_recursive_removal), KTEST_CASE(t_addressable_and_handles), KTEST_CASE(t_memory_files),
};

} // namespace

KTEST_SUITE(libfs, libfs_cases);
