// Debugfs: names taken twice, lookups, a read from a descriptor opened
// before removal, removal waiting for a read in progress, the width of
// integer files, automount points, and the creation notices of each kind.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/delay.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/fsnotify_backend.h"
#include "nolvo/kthread.h"
#include "nolvo/libfs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../debugfs_internal.h"

namespace {

// Exercises the debugfs calls from inside the kernel, opening entries through the internal mount
// and calling their file operations directly. User buffers come from a window mapped at this fixed
// address. The owner, automount and notice callbacks record what happened in globals, which the
// tests that use them reset at their start. Each test makes its own "kt_" entries at the root and
// removes them at the end, so the tests do not depend on one another.
constexpr unsigned long UADDR = 0x30000000;

// Holds the kernel messages printed between capture begin and end, so that their exact wording can
// be checked.
char capture_buf[1024];
struct ktest_capture capture_rec;

// The path needs a live mount, and debugfs_internal_mount returns one only while at least one
// entry exists. The caller closes the file with __fput_sync.
struct file *open_entry(struct dentry *dentry, unsigned int flags) {
  struct path p = {debugfs_internal_mount(), dentry};
  return dentry_open(&p, flags, current_cred());
}

void t_names_and_lookup(struct ktest *t) {
  struct dentry *dir = debugfs_create_dir("kt_names", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dir));
  KT_EXPECT_FALSE(t, IS_ERR(debugfs_create_file("f", 0444, dir, nullptr, nullptr)));
  // The two failing creations print errors on purpose; capturing them lets the test compare the
  // text.
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  struct dentry *again = debugfs_create_file("f", 0444, dir, nullptr, nullptr);
  struct dentry *dir_again = debugfs_create_dir("kt_names", nullptr);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_EQ(t, PTR_ERR(again), -EEXIST);
  KT_EXPECT_EQ(t, PTR_ERR(dir_again), -EEXIST);
  KT_EXPECT_TRUE(t, strstr(capture_buf, "debugfs: File 'f' in directory 'kt_names' already present!\n"));
  KT_EXPECT_TRUE(t, strstr(capture_buf, "debugfs: Directory 'kt_names' with parent '/' already present!\n"));
  KT_EXPECT_TRUE(t, debugfs_lookup("missing", dir) == nullptr);
  struct dentry *found = debugfs_lookup("f", dir);
  KT_EXPECT_TRUE(t, found != nullptr);
  // debugfs_lookup returned a reference of its own, which must go before the directory is removed.
  if (found) dput(found);
  // An error parent comes back unchanged.
  KT_EXPECT_EQ(t, PTR_ERR(debugfs_create_dir("x", (struct dentry *)ERR_PTR(-ENOMEM))), -ENOMEM);
  // Takes the file "f" along with the directory; the lookup that follows shows that the name is
  // gone.
  debugfs_remove(dir);
  KT_EXPECT_TRUE(t, debugfs_lookup("kt_names", nullptr) == nullptr);
}

// An owner file: reads "abc", or blocks in the read until released.
struct owner_state {
  int releases;
  bool block;
  // Written by the reader thread and polled by the test, so volatile makes the wait loop load the
  // flag afresh each time.
  volatile bool in_read, read_done;
} owner;

ssize_t owner_read(struct file *, char *buf, size_t count, loff_t *pos) {
  if (owner.block) {
    owner.in_read = true;
    // Long enough for the test to see in_read and start the removal while this call is still
    // running.
    msleep(200);
    owner.read_done = true;
  }
  return simple_read_from_buffer(buf, count, pos, "abc", 3);
}
int owner_release(struct inode *, struct file *) {
  owner.releases++;
  return 0;
}
const struct file_ops owner_fops = {.read = owner_read, .open = simple_open, .release = owner_release};

void t_read_after_remove(struct ktest *t) {
  ktest_user_window win(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)win);
  // The state is shared between tests, so the release count and flags of an earlier one are
  // cleared first.
  owner = {};
  struct dentry *f = debugfs_create_file("kt_gone", 0444, nullptr, nullptr, &owner_fops);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct file *file = open_entry(f, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  loff_t pos = 0;
  // Eight bytes are asked for, but the owner has only the three of "abc".
  KT_EXPECT_EQ(t, file->f_op->read(file, (char *)win.user(0), 8, &pos), 3);
  debugfs_remove(f);
  // Back to the start, so that a read reaching the owner would return 3 again. The -EIO must
  // therefore come from the removed entry and not from the end of the data.
  pos = 0;
  KT_EXPECT_EQ(t, file->f_op->read(file, (char *)win.user(0), 8, &pos), -EIO);
  __fput_sync(file);
  KT_EXPECT_EQ(t, owner.releases, 1);  // the owner's release still runs
}

int blocked_reader(void *arg) {
  struct file *file = (struct file *)arg;
  loff_t pos = 0;
  char buf[4];
  // A kernel buffer: the read fails its copy but runs the owner's read.
  file->f_op->read(file, buf, sizeof(buf), &pos);
  return 0;
}

// Starts a slow read in another thread, removes the directory above the file and checks that the
// removal did not return before the read had ended.
void t_remove_waits_for_read(struct ktest *t) {
  owner = {};
  owner.block = true;
  struct dentry *dir = debugfs_create_dir("kt_wait", nullptr);
  struct dentry *f = debugfs_create_file("slow", 0444, dir, nullptr, &owner_fops);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct file *file = open_entry(f, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  struct task_struct *k = kthread_run(blocked_reader, file, "kt_debugfs_reader");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  // Waits up to 100 times 5 ms, half a second, for the reader to enter the owner's read. Removing
  // earlier could find no call in progress and prove nothing.
  for (int i = 0; i < 100 && !owner.in_read; i++) msleep(5);
  KT_ASSERT_TRUE(t, owner.in_read);
  debugfs_remove(dir);
  // read_done is set only after the 200 ms sleep, so it would still be false had the removal not
  // waited.
  KT_EXPECT_TRUE(t, owner.read_done);  // removal returned only after the read
  __fput_sync(file);
}

void t_integer_widths(struct ktest *t) {
  ktest_user_window win(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)win);
  // The files read and write these variables through their addresses. Being static, they stay in
  // place for as long as the entries exist.
  static u8 small;
  static u32 word;
  struct dentry *dir = debugfs_create_dir("kt_ints", nullptr);
  debugfs_create_u8("u8", 0644, dir, &small);
  debugfs_create_x32("x32", 0644, dir, &word);
  // Values too wide for the variable are cut, not refused. 300 is 256 + 44, so the u8 keeps 44;
  // 4294967297 is 2^32 + 1, so the u32 keeps 1, shown as eight hex digits.
  struct {
    const char *name, *written, *read;
  } const cases[] = {
      {"u8", "300", "44\n"},
      {"x32", "4294967297", "0x00000001\n"},
  };
  for (auto &c : cases) {
    struct dentry *d = debugfs_lookup(c.name, dir);
    KT_ASSERT_TRUE(t, d != nullptr);
    struct file *file = open_entry(d, O_RDWR);
    // The open file holds its own reference, so the one from the lookup can go at once, before the
    // assertion that might leave the test.
    dput(d);
    KT_ASSERT_TRUE(t, !IS_ERR(file));
    // win.obj is the kernel's view of the memory that win.user names by its user address, so the
    // text placed here is what the write call reads.
    memcpy(&win.obj<char>(0), c.written, strlen(c.written));
    loff_t pos = 0;
    // The whole length is reported as written even though the stored value was cut.
    KT_EXPECT_EQ(t, file->f_op->write(file, (const char *)win.user(0), strlen(c.written), &pos),
                 (long)strlen(c.written));
    pos = 0;
    // Clears the written text, so that the result ends in a zero byte and can be compared as a
    // string.
    memset(&win.obj<char>(0), 0, 32);
    KT_EXPECT_EQ(t, file->f_op->read(file, (char *)win.user(0), 32, &pos), (long)strlen(c.read));
    KT_EXPECT_STREQ(t, &win.obj<char>(0), c.read);
    __fput_sync(file);
  }
  debugfs_remove(dir);
}

// An automount point: following it calls the function with its data, and
// removing it releases the entry without touching the function.
int automount_calls;
void *automount_data;
// Returns an error in place of a mount, so the test can check the call and its argument without
// building a filesystem.
struct mount *automount_fn(struct dentry *, void *data) {
  automount_calls++;
  automount_data = data;
  return (struct mount *)ERR_PTR(-ENODEV);
}

void t_automount(struct ktest *t) {
  static int cookie;
  automount_calls = 0;
  struct dentry *dir = debugfs_create_dir("kt_auto", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dir));
  struct dentry *a = debugfs_create_automount("am", dir, automount_fn, &cookie);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_TRUE(t, d_inode(a)->i_flags & IF_AUTOMOUNT);
  // Calls the dentry's automount operation directly, without a path walk. The -ENODEV coming back
  // shows that the slot led to automount_fn.
  struct path p = {debugfs_internal_mount(), a};
  KT_ASSERT_TRUE(t, a->d_op && a->d_op->automount);
  KT_EXPECT_EQ(t, PTR_ERR(a->d_op->automount(&p)), -ENODEV);
  KT_EXPECT_EQ(t, automount_calls, 1);
  KT_EXPECT_TRUE(t, automount_data == &cookie);
  // Releases the automount entry too, and with it the slot allocated for the function pointer.
  debugfs_remove(dir);
  KT_EXPECT_TRUE(t, debugfs_lookup("kt_auto", nullptr) == nullptr);
  // The same name can be made again once the first one went.
  a = debugfs_create_automount("kt_auto", nullptr, automount_fn, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  debugfs_remove(a);
}

// Watchers of a directory hear of every kind of entry made in it.
struct created_log {
  // Counts every notice, including those beyond the four that are stored, so an unexpected fifth
  // one fails the count check.
  int count;
  u32 masks[4];
  char names[4][8];
} created;

int note_create(struct fsnotify_mark *, u32 mask, struct inode *, struct inode *, const struct hashed_name *name,
                u32) {
  if (created.count < 4) {
    created.masks[created.count] = mask;
    // Copies at most 7 of the 8 bytes. As the log was zeroed beforehand, the name always ends in a
    // zero byte: "f" fills one byte and leaves seven zeros.
    memcpy(created.names[created.count], name->name, name->len < 7 ? name->len : 7);
  }
  created.count++;
  return 0;
}
// Matches the kmalloc of the mark in t_creation_notices; the group calls it once the last
// reference is gone.
void free_create_mark(struct fsnotify_mark *mark) { kfree(mark); }
void free_create_event(struct fsnotify_event *event) { kfree(event); }
const struct fsnotify_ops create_ops = {nullptr, note_create, nullptr, nullptr, free_create_event, free_create_mark};

void t_creation_notices(struct ktest *t) {
  created = {};
  struct dentry *dir = debugfs_create_dir("kt_notes", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dir));
  struct fsnotify_group *group = fsnotify_alloc_group(&create_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(group));
  auto *mark = (struct fsnotify_mark *)kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL);
  KT_ASSERT_TRUE(t, mark != nullptr);
  fsnotify_init_mark(mark, group);
  // Only creations are asked for, so other events on the directory are not logged.
  mark->mask = FSN_CREATE;
  KT_ASSERT_EQ(t, fsnotify_add_mark(mark, &d_inode(dir)->i_fsnotify_marks, FSN_OBJ_INODE, false, nullptr), 0);
  // Drops the test's own reference; the attached mark is kept by the one that adding it took.
  fsnotify_put_mark(mark);
  // One entry of each kind, in the same order as the table below, because the log is compared by
  // position.
  debugfs_create_file("f", 0444, dir, nullptr, nullptr);
  debugfs_create_dir("d", dir);
  debugfs_create_symlink("l", dir, "f");
  debugfs_create_automount("a", dir, automount_fn, nullptr);
  // An automount point is announced as a directory, like the entry made by debugfs_create_dir,
  // while files and symlinks carry the plain create mask.
  struct {
    const char *name;
    u32 mask;
  } const cases[] = {{"f", FSN_CREATE}, {"d", FSN_CREATE | FSN_IS_DIR}, {"l", FSN_CREATE},
                     {"a", FSN_CREATE | FSN_IS_DIR}};
  KT_EXPECT_EQ(t, created.count, 4);
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_STREQ(t, created.names[i], cases[i].name);
    KT_EXPECT_EQ(t, created.masks[i], cases[i].mask);
  }
  // Detaches the mark and lets it be freed through free_create_mark before the watched directory
  // goes away.
  fsnotify_group_destroy(group);
  debugfs_remove(dir);
}

const struct ktest_case debugfs_cases[] = {
    KTEST_CASE(t_names_and_lookup),
    KTEST_CASE(t_read_after_remove),
    KTEST_CASE(t_remove_waits_for_read),
    KTEST_CASE(t_integer_widths),
    KTEST_CASE(t_automount),
    KTEST_CASE(t_creation_notices),
};

}  // namespace

KTEST_SUITE(debugfs, debugfs_cases);
