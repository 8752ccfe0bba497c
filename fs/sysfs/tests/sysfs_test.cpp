// Sysfs, mounted with kern_mount and read through the VFS: shows of 4095
// and 4096 bytes, the page contract of sysfs_emit, preallocated
// attributes, a bin attribute of 100 bytes, group visibility and updates,
// group modes, a failing group list, links and their duplicate reports,
// objects with default files and groups, mount points, notification,
// mode and owner changes, stores that remove their own file, show and
// store results passed on as they are, the owner of a mount context, and
// renames onto a sibling's name.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernfs.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/user_namespace.h"
#include "net/net_namespace.h"
#include "../../kernfs/tests/kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

// What the attribute handlers saw.
struct handler_log {
  // Counts calls, so a test can tell whether a handler ran at all and how often.
  int shows, stores;
  size_t store_len;
  int emit_misaligned, emit_at_end;
  bool self_removed;
  loff_t bin_pos;
  size_t bin_count;
};
// One record for the whole suite. The constructor of sysfs_case clears it, so a case starts from
// zero.
handler_log seen;

// The longest text that gets through whole: a page less one byte.
ssize_t show_4095(struct kobject *, struct kobject_attribute *, char *buf) {
  memset(buf, 'a', 4095);
  return 4095;
}
// Fills the page completely, which is one byte too many; t_show_sizes expects 4095 bytes and a
// message in the log.
ssize_t show_4096(struct kobject *, struct kobject_attribute *, char *buf) {
  memset(buf, 'b', 4096);
  return 4096;
}
ssize_t show_emit(struct kobject *, struct kobject_attribute *, char *buf) { return sysfs_emit(buf, "value %d\n", 7); }
// The second call goes on where the first stopped: off is 1 after "a", the next two bytes bring
// the sum to 3.
ssize_t show_emit_at(struct kobject *, struct kobject_attribute *, char *buf) {
  int off = sysfs_emit_at(buf, 0, "a");
  return off + sysfs_emit_at(buf, off, "b\n");
}
// Breaks the page contract twice: buf + 1 does not start a page, and 4096 is one past the last
// offset in it. The results go into the log record because the handler itself returns an empty
// text.
ssize_t show_misaligned(struct kobject *, struct kobject_attribute *, char *buf) {
  seen.emit_misaligned = sysfs_emit(buf + 1, "x");
  seen.emit_at_end = sysfs_emit_at(buf, 4096, "y");
  return 0;
}
// The text is 11 bytes long with its newline, the length the split reads below add up to.
ssize_t show_counted(struct kobject *, struct kobject_attribute *, char *buf) {
  seen.shows++;
  return sysfs_emit(buf, "0123456789\n");
}
// Returning count says that the whole write was taken, and store_len keeps how much arrived in one
// call.
ssize_t store_counted(struct kobject *, struct kobject_attribute *, const char *buf, size_t count) {
  seen.stores++;
  seen.store_len = count;
  return (ssize_t)count;
}

struct kobject_attribute a4095 = {{"s4095", 0444}, show_4095, nullptr};
struct kobject_attribute a4096 = {{"s4096", 0444}, show_4096, nullptr};
struct kobject_attribute aemit = {{"emit", 0444}, show_emit, nullptr};
struct kobject_attribute aemit_at = {{"emit_at", 0444}, show_emit_at, nullptr};
struct kobject_attribute amis = {{"misemit", 0444}, show_misaligned, nullptr};
// Shares its handlers with acnt, so a difference between the two files comes from the
// preallocation bit.
struct kobject_attribute apre = {{"pre", SYSFS_PREALLOC | 0644}, show_counted, store_counted};
struct kobject_attribute acnt = {{"cnt", 0644}, show_counted, store_counted};
struct kobject_attribute aw = {{"w0200", 0200}, show_counted, store_counted};

ssize_t store_remove_self(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t count) {
  // Runs inside a store on the very file being removed; the result tells whether this call did the
  // removal.
  seen.self_removed = sysfs_remove_file_self(kobj, &attr->attr);
  return (ssize_t)count;
}
struct kobject_attribute aself = {{"self", 0200}, nullptr, store_remove_self};

// Removes itself the long way: the removal waits for every operation of
// the file, so the store first lets go of its own protection.
ssize_t store_remove_broken(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t count) {
  struct kernfs_node *kn = sysfs_break_active_protection(kobj, &attr->attr);
  sysfs_remove_file(kobj, &attr->attr);
  // Works on the node returned by the break call, since by now the attribute's name no longer
  // leads to it.
  if (kn) sysfs_unbreak_active_protection(kn);
  return (ssize_t)count;
}
struct kobject_attribute abreak = {{"brk", 0200}, nullptr, store_remove_broken};

// sysfs mounted, and a demo object under /sys/fs, for the length of a case.
struct sysfs_case {
  struct mount *mnt;
  struct kobject *demo;
  sysfs_case() {
    seen = {};
    mnt = kern_mount(&sysfs_fs_type);
    demo = kobject_create_and_add("k32demo", fs_kobj);
  }
  ~sysfs_case() {
    // The object goes before the mount, the reverse of the order in which they were made.
    kobject_put(demo);
    if (!IS_ERR(mnt)) unmount(mnt);
  }
  // The two failures look different: a failed mount is an error pointer, a failed object is null.
  bool ok() const { return !IS_ERR(mnt) && demo; }
};

// Twice a page, so a read that returned more than 4095 bytes would show up and not be cut by the
// buffer. The cases share it, and each read overwrites the last.
char text[8192];

void t_mount(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  KT_EXPECT_EQ(t, s.mnt->mnt_sb->s_magic, 0x62656572u);
  KT_EXPECT_EQ(t, kernfs_tree_of(sysfs_root_node)->flags, (unsigned int)KERNFS_TREE_EXTRA_OPEN_CHECK);
  // Every kernel mount shares the one instance.
  struct mount *again = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(again));
  KT_EXPECT_TRUE(t, again->mnt_sb == s.mnt->mnt_sb);
  unmount(again);
  // At least ".", ".." and one directory.
  KT_EXPECT_GE(t, list_dir(s.mnt, ".", text, sizeof(text)), 3);
  // The listing puts spaces around names, so the pattern matches the whole name "fs" and not a
  // part of a longer one.
  KT_EXPECT_TRUE(t, strstr(text, " fs ") != nullptr);
  // An object without attributes shows just "." and "..", so 2 stands for an empty directory in
  // the listings below too.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo", text, sizeof(text)), 2);
}

void t_show_sizes(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  struct kobject_attribute *attrs[] = {&a4095, &a4096, &aemit, &aemit_at, &amis};
  for (struct kobject_attribute *a : attrs) KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &a->attr), 0);
  // Static to keep the 8 KiB off the stack.
  static ktest_capture_buffer<8192> log;

  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/s4095", text, sizeof(text)), 4095);
  // The last byte of the text, at index 4095 - 1.
  KT_EXPECT_EQ(t, text[4094], 'a');
  // The capture covers this one read, so the messages looked for below come from it.
  log.start();
  ssize_t n = read_text(s.mnt, "fs/k32demo/s4096", text, sizeof(text));
  log.stop();
  KT_EXPECT_EQ(t, n, 4095);  // clipped
  KT_EXPECT_TRUE(t, log.has("fill_read_buffer: 0x"));
  KT_EXPECT_TRUE(t, log.has(" returned bad count"));

  // The show buffer starts a page, as sysfs_emit wants.
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/emit", text, sizeof(text)), 8);
  KT_EXPECT_STREQ(t, text, "value 7\n");
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/emit_at", text, sizeof(text)), 3);
  KT_EXPECT_STREQ(t, text, "ab\n");
  log.start();
  n = read_text(s.mnt, "fs/k32demo/misemit", text, sizeof(text));
  log.stop();
  // The handler returned 0 after its two refused calls, so the read is empty and not an error.
  KT_EXPECT_EQ(t, n, 0);
  KT_EXPECT_EQ(t, seen.emit_misaligned, 0);
  KT_EXPECT_EQ(t, seen.emit_at_end, 0);
  KT_EXPECT_TRUE(t, log.has("invalid sysfs_emit: buf:"));
  KT_EXPECT_TRUE(t, log.has("invalid sysfs_emit_at: buf:"));
  // The offset that was refused is part of the message.
  KT_EXPECT_TRUE(t, log.has(" at:4096"));
}

void t_prealloc_and_writes(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &apre.attr), 0);
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &acnt.attr), 0);
  // Opened for both directions, because the same handle is read and then written.
  struct file *f = open(s.mnt, "fs/k32demo/pre", O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // Two halves, two shows, one text.
  KT_EXPECT_EQ(t, read_at(f, text, 5, 0), 5);
  // Asks for 100 bytes from offset 5 and gets the 6 that are left of 11.
  KT_EXPECT_EQ(t, read_at(f, text + 5, 100, 5), 6);
  // With preallocation each read runs the show again. The halves fit together only because the
  // text is the same each time.
  KT_EXPECT_EQ(t, seen.shows, 2);
  // The reads leave no terminator, and the comparison needs one after the 11 bytes.
  text[11] = 0;
  KT_EXPECT_STREQ(t, text, "0123456789\n");
  // A read at the end of the text returns 0, which is end of file.
  KT_EXPECT_EQ(t, read_at(f, text, 100, 11), 0);
  KT_EXPECT_EQ(t, write_at(f, "abc", 3, 0), 3);
  KT_EXPECT_EQ(t, seen.store_len, 3u);
  close(f);

  // An empty write never reaches the store; a long one arrives as one page.
  f = open(s.mnt, "fs/k32demo/cnt", O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // The earlier write of "abc" already counted, so the empty write is measured against this value
  // and not against zero.
  int stores = seen.stores;
  KT_EXPECT_EQ(t, write_at(f, "x", 0, 0), 0);
  KT_EXPECT_EQ(t, seen.stores, stores);
  static char big[6000];
  // 6000 bytes are offered and 4096 taken. The short result tells the writer how much is left to
  // send.
  KT_EXPECT_EQ(t, write_at(f, big, sizeof(big), 0), 4096);
  KT_EXPECT_EQ(t, seen.store_len, 4096u);
  close(f);
}

// ---- bin attributes -------------------------------------------------------------------------------

ssize_t bin_read(struct file *, struct kobject *, struct sysfs_bin_attribute *, char *buf, loff_t off, size_t count) {
  seen.bin_pos = off;
  seen.bin_count = count;
  // Each byte is its own file position, so a test can see from the data whether the offset reached
  // the handler.
  for (size_t i = 0; i < count; i++) buf[i] = (char)(off + (loff_t)i);
  return (ssize_t)count;
}
ssize_t bin_write(struct file *, struct kobject *, struct sysfs_bin_attribute *, char *buf, loff_t off, size_t count) {
  // Records the range and ignores the data; the clamping to the file's size has been done before
  // this runs.
  seen.bin_pos = off;
  seen.bin_count = count;
  return (ssize_t)count;
}
// The 100 is the file's size, which bounds the reads and writes in the table below.
struct sysfs_bin_attribute bin100 = {{"bin", 0644}, 100, nullptr, bin_read, bin_write, nullptr};

void t_bin_size_100(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  KT_ASSERT_EQ(t, sysfs_create_bin_file(s.demo, &bin100), 0);
  struct file *f = open(s.mnt, "fs/k32demo/bin", O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // The attribute's size is also what the inode reports.
  KT_EXPECT_EQ(t, file_inode(f)->i_size, 100);
  struct bin_case {
    bool write;
    loff_t pos;
    size_t count;
    ssize_t result;
    size_t passed;  // the count the handler got
  };
  // The file ends at 100, so a read of 20 at 90 is cut to 100 - 90 = 10 and a write of 10 at 95 to
  // 5. Starting exactly at 100, a read returns 0 but a write fails with -EFBIG, and neither
  // reaches the handler.
  static const bin_case cases[] = {
      {false, 90, 20, 10, 10}, {false, 100, 20, 0, 0}, {false, 0, 100, 100, 100},
      {true, 100, 1, -EFBIG, 0}, {true, 95, 10, 5, 5}, {true, 0, 200, 100, 100},
  };
  for (const bin_case &c : cases) {
    // Cleared for each round; otherwise the count of the previous round would look like a call
    // when the handler was not reached.
    seen.bin_count = 0;
    ssize_t r = c.write ? write_at(f, text, c.count, c.pos) : read_at(f, text, c.count, c.pos);
    if (r != c.result || seen.bin_count != c.passed)
      KT_FAIL(t, "%s at %lld of %zu: %zd (handler got %zu), expected %zd (%zu)", c.write ? "write" : "read", c.pos,
              c.count, r, seen.bin_count, c.result, c.passed);
  }
  KT_EXPECT_EQ(t, read_at(f, text, 3, 90), 3);
  // Third byte of a read from 90: 90 + 2 = 92.
  KT_EXPECT_EQ(t, text[2], (char)92);
  close(f);
  sysfs_remove_bin_file(s.demo, &bin100);
  // With the attribute removed, the name can no longer be opened.
  KT_EXPECT_EQ(t, PTR_ERR(open(s.mnt, "fs/k32demo/bin", O_RDONLY)), -ENOENT);
}

// ---- groups ---------------------------------------------------------------------------------------

unsigned int hidden_mask;  // bit i hides attribute i
// Returns 0 to hide an attribute and its own mode to show it. The index is the place in grp_attrs:
// a is 0, b is 1 and c is 2.
u16 visible(struct kobject *kobj, struct sysfs_attribute *attr, int index) {
  return (hidden_mask >> index) & 1 ? 0 : attr->mode;
}
struct kobject_attribute ga = {{"a", 0444}, show_emit, nullptr}, gb = {{"b", 0444}, show_emit, nullptr},
                         gc = {{"c", 0444}, show_emit, nullptr};
struct sysfs_attribute *grp_attrs[] = {&ga.attr, &gb.attr, &gc.attr, nullptr};
const struct sysfs_attribute_group grp = {.name = "grp", .attr_visible = visible, .attrs = grp_attrs};

void t_group_visibility(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  // Binary 010 hides b alone.
  hidden_mask = 0x2;
  KT_ASSERT_EQ(t, sysfs_create_group(s.demo, &grp), 0);
  // ".", "..", a and c.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo/grp", text, sizeof(text)), 4);
  KT_EXPECT_TRUE(t, strstr(text, " a ") && strstr(text, " c ") && !strstr(text, " b "));
  // An update follows the new visibility both ways.
  hidden_mask = 0x5;
  // Binary 101 hides a and c. The update removes those two and adds b, which was not there before.
  KT_ASSERT_EQ(t, sysfs_update_group(s.demo, &grp), 0);
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo/grp", text, sizeof(text)), 3);
  KT_EXPECT_TRUE(t, strstr(text, " b ") && !strstr(text, " a ") && !strstr(text, " c "));
  // The file added by the update has to work, not just be listed.
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/grp/b", text, sizeof(text)), 8);
  // Links inside the group.
  KT_EXPECT_EQ(t, sysfs_add_link_to_group(s.demo, "grp", fs_kobj, "up"), 0);
  KT_EXPECT_EQ(t, link_body(s.mnt, "fs/k32demo/grp/up", text, sizeof(text)), 11);
  // The path climbs to the directory that holds the target, here the root: three steps up from
  // grp, then "fs", 3 * 3 + 2 = 11 characters.
  KT_EXPECT_STREQ(t, text, "../../../fs");
  KT_EXPECT_EQ(t, sysfs_add_link_to_group(s.demo, "nogrp", fs_kobj, "up"), -ENOENT);
  sysfs_remove_link_from_group(s.demo, "grp", "up");
  sysfs_remove_group(s.demo, &grp);
  // Removing a named group takes its directory along.
  KT_EXPECT_EQ(t, PTR_ERR(open(s.mnt, "fs/k32demo/grp", O_RDONLY)), -ENOENT);
  // Removing a group that is not there warns and changes nothing.
  static ktest_capture_buffer<4096> log;
  log.start();
  sysfs_remove_group(s.demo, &grp);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("sysfs group 'grp' not found for kobject 'k32demo'"));
  // An update needs the directory to exist; it does not make the group anew.
  KT_EXPECT_EQ(t, sysfs_update_group(s.demo, &grp), -EINVAL);
}

struct kobject_attribute m666 = {{"m666", 0666}, show_emit, store_counted};
struct kobject_attribute m755 = {{"m755", 0755}, show_emit, store_counted};
struct kobject_attribute mpre = {{"mpre", SYSFS_PREALLOC | 0644}, show_counted, store_counted};
struct sysfs_attribute *mode_attrs[] = {&m666.attr, &m755.attr, &mpre.attr, nullptr};
// No name, so the three files land in the demo directory itself, and no callback, so they take the
// modes written above.
const struct sysfs_attribute_group mode_grp = {.attrs = mode_attrs};

void t_group_modes(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  static ktest_capture_buffer<8192> log;
  log.start();
  // Modes outside the mask are reported and cut down, but the group is still created.
  KT_ASSERT_EQ(t, sysfs_create_group(s.demo, &mode_grp), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Attribute m666: Invalid permissions 0666"));
  KT_EXPECT_TRUE(t, log.has("Attribute m755: Invalid permissions 0755"));
  // Preallocation and 0644 both lie inside the mask, so there is nothing to report.
  KT_EXPECT_FALSE(t, log.has("Attribute mpre"));
  struct mode_case {
    const char *path;
    u16 mode;
  };
  // 0666 & 0664 is 0664, and 0755 & 0664 is 0644. The third file reports plain 0644, as the
  // preallocation bit is not part of the mode a stat returns.
  static const mode_case cases[] = {
      {"fs/k32demo/m666", S_IFREG | 0664}, {"fs/k32demo/m755", S_IFREG | 0644}, {"fs/k32demo/mpre", S_IFREG | 0644}};
  for (const mode_case &c : cases) {
    struct path p;
    struct stat_record st;
    KT_ASSERT_EQ(t, lookup(s.mnt, c.path, &p), 0);
    KT_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
    KT_EXPECT_EQ(t, st.mode, c.mode);
    // The successful lookup holds a reference on the path, given back in each round.
    path_put(&p);
  }
  // The preallocation bit survives the mask: its file reads through the handle's buffer.
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/mpre", text, sizeof(text)), 11);
  sysfs_remove_group(s.demo, &mode_grp);
  // An unnamed group takes its files with it and leaves the object's directory empty but in place.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo", text, sizeof(text)), 2);
}

struct kobject_attribute g1a = {{"g1a", 0444}, show_emit, nullptr}, g2a = {{"g2a", 0444}, show_emit, nullptr};
struct sysfs_attribute *g1_attrs[] = {&g1a.attr, nullptr};
struct sysfs_attribute *g2_attrs[] = {&g2a.attr, nullptr};
const struct sysfs_attribute_group g1 = {.name = "g1", .attrs = g1_attrs};
const struct sysfs_attribute_group g2 = {.attrs = g2_attrs};
const struct sysfs_attribute_group g3 = {.name = "g3"};  // neither list
// The broken group comes last, so there is one named and one unnamed group to undo when it fails.
const struct sysfs_attribute_group *const three[] = {&g1, &g2, &g3, nullptr};

void t_failing_third_group(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  static ktest_capture_buffer<4096> log;
  log.start();
  int err = sysfs_create_groups(s.demo, three);
  log.stop();
  // g3 fails at index 2, then g2 and g1 are removed in that order. The error of the failing group
  // is what the caller gets.
  KT_EXPECT_EQ(t, err, -EINVAL);
  KT_EXPECT_TRUE(t, log.has("sysfs: (bin_)attrs not set by subsystem for group: k32demo/g3"));
  // Nothing of the first two is left.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo", text, sizeof(text)), 2);
  // A null list counts as an empty one and succeeds.
  KT_EXPECT_EQ(t, sysfs_create_groups(s.demo, nullptr), 0);
}

// ---- opening --------------------------------------------------------------------------------------

ssize_t kind_show(struct kobject *, struct sysfs_attribute *, char *buf) { return sysfs_emit(buf, "shown\n"); }
// No store, so a write has nowhere to go, whatever the file's mode allows.
const struct sysfs_ops show_only = {.show = kind_show};
// Runs when the last reference is dropped. It suits objects that were allocated on their own with
// kzalloc, as the ones here are.
void free_object(struct kobject *kobj) { kfree(kobj); }
const struct kobject_kind show_only_kind = {.release = free_object, .sysfs_ops = &show_only};
// A bare attribute without handlers of its own, served by the sysfs_ops of the object's kind. Its
// mode includes write permission, so a refused write open can only come from the missing store.
struct sysfs_attribute plain_rw = {"plain", 0644};

void t_open_modes(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &aw.attr), 0);
  struct kobject *ro = (struct kobject *)kzalloc(sizeof(*ro), GFP_KERNEL);
  KT_ASSERT_TRUE(t, ro != nullptr);
  KT_ASSERT_EQ(t, kobject_init_and_add(ro, &show_only_kind, s.demo, "ro"), 0);
  KT_ASSERT_EQ(t, sysfs_create_file(ro, &plain_rw), 0);
  struct open_case {
    const char *path;
    unsigned int flags;
    long error;
  };
  // Each refusal is paired with an open of the same file that works, so a file that is missing or
  // broken outright would not pass.
  static const open_case cases[] = {
      {"fs/k32demo/w0200", O_RDONLY, -EACCES},   // no read bit
      {"fs/k32demo/w0200", O_WRONLY, 0},
      {"fs/k32demo/ro/plain", O_WRONLY, -EACCES},  // the kind has no store
      {"fs/k32demo/ro/plain", O_RDONLY, 0},
  };
  for (const open_case &c : cases) expect_open(t, s.mnt, c.path, c.flags, c.error);
  // "shown" and its newline make 6 bytes, delivered through the kind's own show.
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/ro/plain", text, sizeof(text)), 6);
  // Drops the only reference while its parent, the demo object, still exists.
  kobject_put(ro);
}

// ---- links, objects, mount points -----------------------------------------------------------------

struct kobject_attribute tval = {{"val", 0444}, show_emit, nullptr};

void t_links(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  struct kobject *target = kobject_create_and_add("k32target", fs_kobj);
  KT_ASSERT_TRUE(t, target != nullptr);
  KT_ASSERT_EQ(t, sysfs_create_file(target, &tval.attr), 0);
  KT_ASSERT_EQ(t, sysfs_create_link(s.demo, target, "lnk"), 0);
  // "../" and the nine letters of k32target make 12.
  KT_EXPECT_EQ(t, link_body(s.mnt, "fs/k32demo/lnk", text, sizeof(text)), 12);
  KT_EXPECT_STREQ(t, text, "../k32target");
  // Opening a file through the link shows that it resolves, beyond having the right text.
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/lnk/val", text, sizeof(text)), 8);

  static ktest_capture_buffer<8192> log;
  log.start();
  KT_EXPECT_EQ(t, sysfs_create_link(s.demo, target, "lnk"), -EEXIST);
  KT_EXPECT_EQ(t, sysfs_create_link_nowarn(s.demo, target, "lnk"), -EEXIST);
  log.stop();
  // Both calls above failed with -EEXIST, but only the first may report it, hence exactly one
  // message.
  KT_EXPECT_EQ(t, log.count("sysfs: cannot create duplicate filename '/fs/k32demo/lnk'"), 1u);

  // A link to an entry inside the target's directory.
  KT_ASSERT_EQ(t, compat_only_sysfs_link_entry_to_kobj(s.demo, target, "val", "tv"), 0);
  // Four characters more than the link to the directory, for "/val".
  KT_EXPECT_EQ(t, link_body(s.mnt, "fs/k32demo/tv", text, sizeof(text)), 16);
  KT_EXPECT_STREQ(t, text, "../k32target/val");
  // The entry is looked up before the link gets its name, so the null name plays no part in this
  // failure.
  KT_EXPECT_EQ(t, compat_only_sysfs_link_entry_to_kobj(s.demo, target, "none", nullptr), -ENOENT);
  // Renames check that the entry is a link to that target.
  KT_EXPECT_EQ(t, sysfs_rename_link_ns(s.demo, target, "lnk", "lnk2", nullptr), 0);
  // The entry lnk2 exists but points to another object, which gives -EINVAL; the next call asks
  // for a name that is not there and gets -ENOENT.
  KT_EXPECT_EQ(t, sysfs_rename_link_ns(s.demo, fs_kobj, "lnk2", "lnk3", nullptr), -EINVAL);
  KT_EXPECT_EQ(t, sysfs_rename_link_ns(s.demo, target, "gone", "lnk3", nullptr), -ENOENT);
  KT_EXPECT_EQ(t, sysfs_link_set_owner(s.demo, target, "lnk2", 9, 9), 0);
  sysfs_remove_link(s.demo, "lnk2");
  sysfs_remove_link(s.demo, "tv");
  // Back to an empty directory, so the refused renames left no stray entry.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo", text, sizeof(text)), 2);
  // A link at the top of sysfs, and one from an object without a directory.
  KT_ASSERT_EQ(t, sysfs_create_link(nullptr, target, "k32top"), 0);
  KT_EXPECT_EQ(t, link_body(s.mnt, "k32top", text, sizeof(text)), 12);
  KT_EXPECT_STREQ(t, text, "fs/k32target");
  sysfs_remove_link(nullptr, "k32top");
  // Zeroed, so its node pointer is null and the call fails before it looks at the target.
  struct kobject loose = {};
  KT_EXPECT_EQ(t, sysfs_create_link(&loose, target, "x"), -EFAULT);
  kobject_put(target);
}

// An object whose kind brings default files and a default group.
struct kobject_attribute fa = {{"fa", 0644}, show_emit, store_counted};
struct sysfs_attribute *full_attrs[] = {&fa.attr, nullptr};
struct kobject_attribute fg = {{"fg", 0444}, show_emit_at, nullptr};
struct sysfs_attribute *full_group_attrs[] = {&fg.attr, nullptr};
const struct sysfs_attribute_group full_group = {.name = "stats", .attrs = full_group_attrs};
// Null-terminated, as the loops over group lists expect.
const struct sysfs_attribute_group *full_groups[] = {&full_group, nullptr};
// An owner other than root, so a file that missed the kind's choice would stand out.
void owned_by_7(struct kobject *, u32 *uid, u32 *gid) {
  *uid = 7;
  *gid = 7;
}
const struct kobject_kind full_kind = {
    .release = free_object,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = full_attrs,
    .default_groups = full_groups,
    .get_ownership = owned_by_7,
};

void t_objects_in_sysfs(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  struct kobject *full = (struct kobject *)kzalloc(sizeof(*full), GFP_KERNEL);
  KT_ASSERT_TRUE(t, full != nullptr);
  KT_ASSERT_EQ(t, kobject_init_and_add(full, &full_kind, s.demo, "full"), 0);
  // A link back up to the parent makes a loop, which the read through parent/full/fa below walks
  // once.
  KT_ASSERT_EQ(t, sysfs_create_link(full, s.demo, "parent"), 0);
  KT_ASSERT_EQ(t, sysfs_create_mount_point(full, "mnt"), 0);
  // ".", "..", the default file, the default group, the link and the mount point.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo/full", text, sizeof(text)), 6);
  const char *names[] = {" fa ", " stats ", " parent ", " mnt "};
  for (const char *n : names)
    if (!strstr(text, n)) KT_FAIL(t, "\"%s\" missing from \"%s\"", n, text);
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/full/fa", text, sizeof(text)), 8);
  KT_EXPECT_STREQ(t, text, "value 7\n");
  // Read with show_emit_at, whose "ab" and newline are 3 bytes.
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/full/stats/fg", text, sizeof(text)), 3);
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/full/parent/full/fa", text, sizeof(text)), 8);
  // The files take the kind's owner; a mount point is an empty directory.
  struct path p;
  struct stat_record st;
  KT_ASSERT_EQ(t, lookup(s.mnt, "fs/k32demo/full/stats/fg", &p), 0);
  KT_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
  // The file sits in a group, so the owner reached the group's files as well.
  KT_EXPECT_EQ(t, st.uid, 7u);
  path_put(&p);
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo/full/mnt", text, sizeof(text)), 2);
  KT_EXPECT_EQ(t, sysfs_create_mount_point(full, "mnt"), -EEXIST);
  // Ownership changes reach the directory, the files and the groups.
  KT_EXPECT_EQ(t, sysfs_change_owner(full, 11, 12), 0);
  // Looked up again, as the earlier path was released.
  KT_ASSERT_EQ(t, lookup(s.mnt, "fs/k32demo/full/stats/fg", &p), 0);
  KT_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
  KT_EXPECT_EQ(t, st.uid, 11u);
  KT_EXPECT_EQ(t, st.gid, 12u);
  path_put(&p);
  KT_ASSERT_EQ(t, sysfs_chmod_file(full, &fa.attr, 0600), 0);
  KT_ASSERT_EQ(t, lookup(s.mnt, "fs/k32demo/full/fa", &p), 0);
  KT_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
  KT_EXPECT_EQ(t, st.mode, (u16)(S_IFREG | 0600));
  // The mode change keeps the owner set by the call before it.
  KT_EXPECT_EQ(t, st.uid, 11u);
  path_put(&p);
  sysfs_remove_mount_point(full, "mnt");
  // This is the last reference, so the directory disappears with it and the open below fails.
  kobject_put(full);
  KT_EXPECT_EQ(t, PTR_ERR(open(s.mnt, "fs/k32demo/full", O_RDONLY)), -ENOENT);
}

void t_notify_and_self_removal(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &acnt.attr), 0);
  struct file *f = open(s.mnt, "fs/k32demo/cnt", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, read_at(f, text, sizeof(text), 0), 11);
  // Taken before the notification, to have a state to compare with.
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
  sysfs_notify(s.demo, nullptr, "cnt");
  // The notification adds the bits 0xa to the earlier result: 0x145 | 0xa is 0x14f.
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
  sysfs_notify(s.demo, nullptr, "none");  // nothing to notify: nothing happens
  close(f);

  // A store removes its own file, once directly and once the long way.
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &aself.attr), 0);
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &abreak.attr), 0);
  f = open(s.mnt, "fs/k32demo/self", O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // The write still reports its byte although the file was removed while the store ran.
  KT_EXPECT_EQ(t, write_at(f, "1", 1, 0), 1);
  KT_EXPECT_TRUE(t, seen.self_removed);
  // The handle outlives the file: it can still be closed, but a further write gets -ENODEV and
  // does not reach the store.
  KT_EXPECT_EQ(t, write_at(f, "1", 1, 0), (ssize_t)-ENODEV);
  close(f);
  f = open(s.mnt, "fs/k32demo/brk", O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, write_at(f, "1", 1, 0), 1);
  close(f);
  // ".", ".." and cnt: both self-removing files are gone, and the one beside them is untouched.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo", text, sizeof(text)), 3);
  KT_EXPECT_TRUE(t, strstr(text, " cnt ") != nullptr);
}

// ---- errors ---------------------------------------------------------------------------------------

ssize_t show_eio(struct kobject *, struct kobject_attribute *, char *) { return -EIO; }
// Claims two bytes whatever it is given, to tell a result that is passed on from one that is
// worked out from the length.
ssize_t store_two(struct kobject *, struct kobject_attribute *, const char *, size_t) { return 2; }
ssize_t store_einval(struct kobject *, struct kobject_attribute *, const char *, size_t) { return -EINVAL; }
// Same failing show as the preallocated file below, so the error is checked on both ways a read
// can take.
struct kobject_attribute aeio = {{"eio", 0644}, show_eio, store_two};
struct kobject_attribute aeio_pre = {{"eio_pre", SYSFS_PREALLOC | 0644}, show_eio, store_einval};

// Show and store results reach the caller as they are, in both read modes;
// a text read at a position serves the rest of one show.
void t_handler_results(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &aeio.attr), 0);
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &aeio_pre.attr), 0);
  KT_ASSERT_EQ(t, sysfs_create_file(s.demo, &acnt.attr), 0);
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/eio", text, sizeof(text)), (ssize_t)-EIO);
  KT_EXPECT_EQ(t, read_text(s.mnt, "fs/k32demo/eio_pre", text, sizeof(text)), (ssize_t)-EIO);
  KT_EXPECT_EQ(t, write_file(s.mnt, "fs/k32demo/eio", "abc"), 2);  // the store took two bytes
  KT_EXPECT_EQ(t, write_file(s.mnt, "fs/k32demo/eio_pre", "abc"), (ssize_t)-EINVAL);
  struct file *f = open(s.mnt, "fs/k32demo/cnt", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // An ordinary file this time, read in the same two pieces as the preallocated one.
  KT_EXPECT_EQ(t, read_at(f, text, 5, 0), 5);
  KT_EXPECT_EQ(t, read_at(f, text + 5, 100, 5), 6);
  text[11] = 0;
  KT_EXPECT_STREQ(t, text, "0123456789\n");
  KT_EXPECT_EQ(t, read_at(f, text, 100, 11), 0);
  close(f);
  KT_EXPECT_EQ(t, sysfs_file_change_owner(s.demo, "none", 1, 1), -ENOENT);
  // A null name is refused as a bad argument, unlike the unknown name before it.
  KT_EXPECT_EQ(t, sysfs_file_change_owner(s.demo, nullptr, 1, 1), -EINVAL);
  // The group has to exist before a file can be added to it.
  KT_EXPECT_EQ(t, sysfs_add_file_to_group(s.demo, &aeio.attr, "nogroup"), -ENOENT);
}

// A caller in a user namespace of its own gets a mount context owned by
// the user namespace of its network namespace, which the mount's rights
// are then checked against.
struct user_namespace child_ns;

void t_mount_owner(struct ktest *t) {
  // The namespace is a static object, so its count starts high enough that the puts in this test
  // cannot bring it to zero and have it freed.
  atomic_set(&child_ns.count, 1000);
  child_ns.parent = &init_user_ns;
  child_ns.level = 1;
  struct cred *cred = prepare_creds();
  KT_ASSERT_TRUE(t, cred != nullptr);
  // The copied credentials hold a reference to the old namespace, which has to go before the
  // pointer is replaced.
  put_user_ns(cred->userns);
  cred->userns = get_user_ns(&child_ns);
  // From here to revert_creds the test acts as a caller inside child_ns.
  const struct cred *old = override_creds(cred);
  // SB_KERNMOUNT skips the permission check in sysfs_init_fs_context, so the test depends on the
  // choice of owner alone.
  struct fs_context *fc = fs_context_for_mount(&sysfs_fs_type, SB_KERNMOUNT);
  // Restored before the first check on the result, so that a failing check cannot leave the task
  // with the borrowed credentials.
  revert_creds(old);
  cred_put(cred);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  // The caller's namespace was child_ns, so equality here shows that the context's owner was
  // replaced.
  KT_EXPECT_TRUE(t, fc->user_ns == current_net()->user_ns);
  KT_EXPECT_TRUE(t, fc->global);
  // Nothing was mounted, so freeing the context is what gives back the namespace tag and the
  // request.
  put_fs_context(fc);
}

// Renaming an object's directory onto a sibling's name fails and keeps both.
void t_rename_onto_sibling(struct ktest *t) {
  sysfs_case s;
  KT_ASSERT_TRUE(t, s.ok());
  struct kobject *a = kobject_create_and_add("k32a", s.demo), *b = kobject_create_and_add("k32b", s.demo);
  KT_ASSERT_TRUE(t, a && b);
  // The name is taken by b, so the rename is refused.
  KT_EXPECT_EQ(t, sysfs_rename_kobject_dir(a, "k32b", nullptr), -EEXIST);
  // ".", "..", k32a and k32b.
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo", text, sizeof(text)), 4);
  KT_EXPECT_TRUE(t, strstr(text, " k32a ") && strstr(text, " k32b "));
  // The same object takes a free name afterwards, so the refused rename left it usable.
  KT_EXPECT_EQ(t, sysfs_rename_kobject_dir(a, "k32c", nullptr), 0);
  KT_EXPECT_EQ(t, list_dir(s.mnt, "fs/k32demo/k32c", text, sizeof(text)), 2);
  kobject_put(b);
  kobject_put(a);
}

// A case runs only if it is listed here.
const struct ktest_case sysfs_cases[] = {
    KTEST_CASE(t_mount),
    KTEST_CASE(t_show_sizes),
    KTEST_CASE(t_prealloc_and_writes),
    KTEST_CASE(t_bin_size_100),
    KTEST_CASE(t_group_visibility),
    KTEST_CASE(t_group_modes),
    KTEST_CASE(t_failing_third_group),
    KTEST_CASE(t_open_modes),
    KTEST_CASE(t_links),
    KTEST_CASE(t_objects_in_sysfs),
    KTEST_CASE(t_notify_and_self_removal),
    KTEST_CASE(t_handler_results),
    KTEST_CASE(t_mount_owner),
    KTEST_CASE(t_rename_onto_sibling),
};

} // namespace

KTEST_SUITE(sysfs, sysfs_cases);
