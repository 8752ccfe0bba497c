// Mount propagation and the mount lists of /proc on the toy filesystem:
// peers repeat mounts and unmounts, a slave receives but does not send, a
// lone peer made a slave gives its group up and sets its slaves free, a
// copy in use keeps the original busy, a slave in another namespace gets
// its copy, a covered copy's cover stays when the copy goes, and
// "propagate_from" for a reader that sees no mount of a slave's master
// group; the "mounts", "mountinfo" and "mountstats" lines, a read resumed
// in small pieces and after a change of the list, a mount outside the
// reader's root left out, and the poll report of a changed tree.
#include "nolvo/anon_inodes.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/kdev_t.h"
#include "nolvo/nsproxy.h"
#include "nolvo/ktest.h"
#include "nolvo/poll.h"
#include "nolvo/proc_mounts.h"
#include "nolvo/read_write.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "mount_stage.h"

using mount_stage::stage;
using task_test::syscall;

namespace {

// A mount list of the stage's namespace seen from `root` (the stage's root by default).
struct file *open_list(stage &s, proc_mount_show_fn show, const struct path *root = nullptr) {
  const struct file_ops *ops = show == proc_mountstats_show ? &proc_mountstats_file_ops : &proc_mountinfo_file_ops;
  struct file *f = anon_inode_getfile("[mounts]", ops, nullptr, O_RDONLY);
  if (IS_ERR(f)) return nullptr;
  struct path top = {s.root, s.root->mnt_root};
  if (proc_mount_list_open_ns(f, s.ns, root ? root : &top, show)) {
    fput(f);
    return nullptr;
  }
  return f;
}

void close_list(struct file *f) {
  fput(f);
  toyfs::let_releases_run();
}

// The whole list, read `piece` bytes at a time: its length.
ssize_t read_list(struct file *f, char *buf, size_t size, size_t piece = 4096) {
  loff_t pos = 0;
  size_t len = 0;
  for (;;) {
    size_t want = size - 1 - len < piece ? size - 1 - len : piece;
    ssize_t n = kernel_read(f, buf + len, want, &pos);
    if (n < 0) return n;
    if (n == 0 || want == 0) break;
    len += (size_t)n;
  }
  buf[len] = 0;
  return (ssize_t)len;
}

ssize_t list_text(stage &s, proc_mount_show_fn show, char *buf, size_t size) {
  struct file *f = open_list(s, show);
  if (!f) return -ENOMEM;
  ssize_t n = read_list(f, buf, size);
  close_list(f);
  return n;
}

// The line of `text` that contains `part`, copied to out (without its end), or "".
const char *line_with(const char *text, const char *part, char *out, size_t size) {
  out[0] = 0;
  const char *hit = strstr(text, part);
  if (!hit) return out;
  const char *start = hit;
  while (start > text && start[-1] != '\n') start--;
  const char *end = strchr(hit, '\n');
  size_t len = end ? (size_t)(end - start) : strlen(start);
  if (len >= size) len = size - 1;
  memcpy(out, start, len);
  out[len] = 0;
  return out;
}

// Shared /a with a directory "sub", bound onto /b: two peers.
struct peers {
  struct mount *a = nullptr, *b = nullptr;
  struct dentry *sub = nullptr;
  peers(stage &s) {
    a = s.mount_a(0, &sub);
    if (!a || syscall(21, 0, s("/a"), 0, MS_SHARED, 0) || syscall(21, s("/a"), s("/b"), 0, MS_BIND, 0)) {
      a = nullptr;
      return;
    }
    b = s.on(s.b);
  }
  explicit operator bool() const { return a && b; }
};

void t_peers_repeat_mounts(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  peers p(s);
  KT_ASSERT_TRUE(t, p);
  KT_EXPECT_TRUE(t, p.b->mnt_flags & mnt_shared);
  KT_EXPECT_GT(t, p.a->mnt_group_id, 0);
  KT_EXPECT_EQ(t, p.b->mnt_group_id, p.a->mnt_group_id);
  // A mount under one peer appears under the other, in the same group.
  KT_ASSERT_EQ(t, syscall(21, s("x"), s("/a/sub"), s("toyfs"), 0, 0), 0);
  struct mount *x = s.on(p.sub, p.a), *copy = s.on(p.sub, p.b);
  KT_ASSERT_TRUE(t, x && copy);
  KT_EXPECT_EQ(t, copy->mnt_sb, x->mnt_sb);
  KT_EXPECT_EQ(t, copy->mnt_ns, s.ns);
  KT_EXPECT_TRUE(t, copy->mnt_flags & mnt_shared);
  KT_EXPECT_EQ(t, copy->mnt_group_id, x->mnt_group_id);
  KT_EXPECT_EQ(t, s.ns->mounts, 5u);
  // A copy in use keeps the original busy; unused, both go.
  mntget(copy);
  KT_EXPECT_EQ(t, syscall(52, s("/a/sub"), 0), -EBUSY);
  mntput(copy);
  KT_EXPECT_EQ(t, syscall(52, s("/a/sub"), 0), 0);
  KT_EXPECT_TRUE(t, s.on(p.sub, p.a) == nullptr);
  KT_EXPECT_TRUE(t, s.on(p.sub, p.b) == nullptr);
  KT_EXPECT_EQ(t, s.ns->mounts, 3u);
  KT_EXPECT_EQ(t, toyfs::umount(p.b, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(p.a, 0), 0);
}

void t_slave_receives_only(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  peers p(s);
  KT_ASSERT_TRUE(t, p);
  KT_ASSERT_EQ(t, syscall(21, 0, s("/b"), 0, MS_SLAVE, 0), 0);
  KT_EXPECT_EQ(t, p.b->mnt_master, p.a);
  KT_EXPECT_EQ(t, p.b->mnt_group_id, 0);
  KT_EXPECT_FALSE(t, p.b->mnt_flags & mnt_shared);
  // Master to slave: received, as a slave of the new mount.
  KT_ASSERT_EQ(t, syscall(21, s("x"), s("/a/sub"), s("toyfs"), 0, 0), 0);
  struct mount *x = s.on(p.sub, p.a), *copy = s.on(p.sub, p.b);
  KT_ASSERT_TRUE(t, x && copy);
  KT_EXPECT_EQ(t, copy->mnt_master, x);
  KT_EXPECT_FALSE(t, copy->mnt_flags & mnt_shared);
  // Slave to master: nothing.
  struct dentry *other = toyfs::mkdir(p.b->mnt_root, "other");
  KT_ASSERT_TRUE(t, other != nullptr);
  KT_ASSERT_EQ(t, syscall(21, s("y"), s("/b/other"), s("toyfs"), 0, 0), 0);
  KT_EXPECT_TRUE(t, s.on(other, p.b) != nullptr);
  KT_EXPECT_TRUE(t, s.on(other, p.a) == nullptr);
  // mountinfo: the master's group on the slave, the peer group on the master.
  char text[2048], line[256], want[64];
  KT_ASSERT_GE(t, list_text(s, proc_mountinfo_show, text, sizeof(text)), 1);
  snprintf(want, sizeof(want), " rw,relatime shared:%d - toyfs src rw", p.a->mnt_group_id);
  KT_EXPECT_TRUE(t, strstr(line_with(text, " /a ", line, sizeof(line)), want) != nullptr);
  snprintf(want, sizeof(want), " rw,relatime master:%d - toyfs src rw", p.a->mnt_group_id);
  KT_EXPECT_TRUE(t, strstr(line_with(text, " /b ", line, sizeof(line)), want) != nullptr);
  for (const char *where : (const char *[]){"/b/other", "/b/sub", "/a/sub"}) KT_EXPECT_EQ(t, syscall(52, s(where), 0), 0);
  KT_EXPECT_TRUE(t, s.on(p.sub, p.b) == nullptr);
  // The lone master made a slave: its group goes and its slave is free.
  int group = p.a->mnt_group_id;
  KT_ASSERT_EQ(t, syscall(21, 0, s("/a"), 0, MS_SLAVE, 0), 0);
  KT_EXPECT_EQ(t, p.a->mnt_group_id, 0);
  KT_EXPECT_FALSE(t, p.a->mnt_flags & mnt_shared);
  KT_EXPECT_TRUE(t, p.b->mnt_master == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&p.a->mnt_slave_list));
  KT_ASSERT_GE(t, list_text(s, proc_mountinfo_show, text, sizeof(text)), 1);
  snprintf(want, sizeof(want), "shared:%d", group);
  KT_EXPECT_TRUE(t, strstr(text, want) == nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "master:") == nullptr);
  KT_EXPECT_EQ(t, toyfs::umount(p.b, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(p.a, 0), 0);
}

// A slave in another namespace gets a copy of a mount made under its
// master, as a slave of the new mount; the unmount reaches it too.
void t_slave_in_other_namespace(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *sub;
  struct mount *a = s.mount_a(0, &sub);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_ASSERT_EQ(t, syscall(21, 0, s("/a"), 0, MS_SHARED, 0), 0);
  struct mount_namespace *other = mount_namespace_copy(CLONE_NEW_MNT_NS, s.ns, &init_user_ns, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  struct mount *a2 = mount_hash_lookup_child(other->root, s.a);
  KT_ASSERT_TRUE(t, a2 != nullptr);
  KT_EXPECT_EQ(t, a2->mnt_group_id, a->mnt_group_id);
  mount_tree_lock();
  mount_seq_write_begin();
  mount_set_propagation_type(a2, MS_SLAVE);
  mount_seq_write_end();
  mount_tree_unlock();
  KT_EXPECT_EQ(t, a2->mnt_master, a);
  KT_ASSERT_EQ(t, syscall(21, s("x"), s("/a/sub"), s("toyfs"), 0, 0), 0);
  struct mount *x = s.on(sub, a), *copy = mount_hash_lookup_child(a2, sub);
  KT_ASSERT_TRUE(t, x && copy);
  KT_EXPECT_EQ(t, copy->mnt_ns, other);
  KT_EXPECT_EQ(t, copy->mnt_master, x);
  KT_EXPECT_EQ(t, other->mounts, 3u);
  KT_EXPECT_EQ(t, syscall(52, s("/a/sub"), 0), 0);
  KT_EXPECT_TRUE(t, mount_hash_lookup_child(a2, sub) == nullptr);
  KT_EXPECT_EQ(t, other->mounts, 2u);
  mount_namespace_put(other);
  toyfs::let_releases_run();
  KT_EXPECT_EQ(t, toyfs::umount(a, 0), 0);
}

// A copy that was mounted over in between goes, and what covered it stays,
// moved onto the copy's parent.
void t_covered_copy_unmounted(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  peers p(s);
  KT_ASSERT_TRUE(t, p);
  KT_ASSERT_EQ(t, syscall(21, s("x"), s("/a/sub"), s("toyfs"), 0, 0), 0);
  struct mount *copy = s.on(p.sub, p.b);
  KT_ASSERT_TRUE(t, copy != nullptr);
  KT_ASSERT_EQ(t, syscall(21, 0, s("/b/sub"), 0, MS_PRIVATE, 0), 0);
  KT_ASSERT_EQ(t, syscall(21, s("z"), s("/b/sub"), s("toyfs"), 0, 0), 0);
  struct mount *z = s.on(copy->mnt_root, copy);
  KT_ASSERT_TRUE(t, z != nullptr);
  KT_EXPECT_EQ(t, syscall(52, s("/a/sub"), 0), 0);
  KT_EXPECT_TRUE(t, s.on(p.sub, p.a) == nullptr);
  KT_EXPECT_EQ(t, s.on(p.sub, p.b), z);
  KT_EXPECT_EQ(t, z->mnt_parent, p.b);
  KT_EXPECT_EQ(t, syscall(52, s("/b/sub"), 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(p.b, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(p.a, 0), 0);
}

// mountinfo names the group a slave receives from when the reader's root
// reaches no mount of its master's group: "propagate_from".
void t_mountinfo_propagate_from(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *sub;
  struct mount *a = s.mount_a(0, &sub);
  KT_ASSERT_TRUE(t, a != nullptr);
  // /c: a slave of /a that is shared in a group of its own.
  KT_ASSERT_EQ(t, syscall(21, 0, s("/a"), 0, MS_SHARED, 0), 0);
  KT_ASSERT_EQ(t, syscall(21, s("/a"), s("/c"), 0, MS_BIND, 0), 0);
  KT_ASSERT_EQ(t, syscall(21, 0, s("/c"), 0, MS_SLAVE, 0), 0);
  KT_ASSERT_EQ(t, syscall(21, 0, s("/c"), 0, MS_SHARED, 0), 0);
  struct mount *c = s.on(s.c);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->mnt_master, a);
  // /a/sub: a bind of /c made a slave of it.
  KT_ASSERT_EQ(t, syscall(21, s("/c"), s("/a/sub"), 0, MS_BIND, 0), 0);
  KT_ASSERT_EQ(t, syscall(21, 0, s("/a/sub"), 0, MS_SLAVE, 0), 0);
  struct mount *d = s.on(sub, a);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_EQ(t, d->mnt_master, c);
  char text[2048], line[256], want[64];
  // From the namespace's root /c is in sight: its group only.
  KT_ASSERT_GE(t, list_text(s, proc_mountinfo_show, text, sizeof(text)), 1);
  line_with(text, " /a/sub ", line, sizeof(line));
  snprintf(want, sizeof(want), " master:%d - ", c->mnt_group_id);
  KT_EXPECT_TRUE(t, strstr(line, want) != nullptr);
  // From inside /a only /a is: the group /c receives from is named.
  struct path inside = {a, a->mnt_root};
  struct file *f = open_list(s, proc_mountinfo_show, &inside);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_ASSERT_GE(t, read_list(f, text, sizeof(text)), 1);
  close_list(f);
  line_with(text, " /sub ", line, sizeof(line));
  snprintf(want, sizeof(want), " master:%d propagate_from:%d - ", c->mnt_group_id, a->mnt_group_id);
  KT_EXPECT_TRUE(t, strstr(line, want) != nullptr);
  KT_EXPECT_EQ(t, syscall(52, s("/a/sub"), 0), 0);
  KT_EXPECT_TRUE(t, s.on(sub, c) == nullptr);
  KT_EXPECT_EQ(t, toyfs::umount(c, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(a, 0), 0);
}

// The three line formats, escaping, a resumed read and a mount the reader's root does not reach.
void t_list_lines(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct dentry *sub;
  struct mount *m = s.mount_a(MS_NOSUID | MS_NOEXEC | MS_RDONLY, &sub);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct dentry *odd = toyfs::mkdir(s.root->mnt_root, "sp ace");
  KT_ASSERT_TRUE(t, odd != nullptr);
  KT_ASSERT_EQ(t, syscall(21, s("tab\tsrc"), s("/sp ace"), s("toyfs"), 0, 0), 0);
  char text[2048], line[256], want[160];
  KT_ASSERT_GE(t, list_text(s, proc_mounts_show, text, sizeof(text)), 1);
  KT_EXPECT_STREQ(t, line_with(text, " /a ", line, sizeof(line)), "src /a toyfs ro,nosuid,noexec,relatime 0 0");
  KT_EXPECT_STREQ(t, line_with(text, "/sp", line, sizeof(line)), "tab\\011src /sp\\040ace toyfs rw,relatime 0 0");
  KT_ASSERT_GE(t, list_text(s, proc_mountinfo_show, text, sizeof(text)), 1);
  dev_t dev = m->mnt_sb->s_dev;
  snprintf(want, sizeof(want), "%d %d %u:%u / /a ro,nosuid,noexec,relatime - toyfs src ro", m->mnt_id, s.root->mnt_id,
           MAJOR(dev), MINOR(dev));
  KT_EXPECT_STREQ(t, line_with(text, " /a ", line, sizeof(line)), want);
  ssize_t whole = list_text(s, proc_mountstats_show, text, sizeof(text));
  KT_ASSERT_GE(t, whole, 1);
  KT_EXPECT_STREQ(t, line_with(text, " /a ", line, sizeof(line)), "device src mounted on /a with fstype toyfs");
  // Read seven bytes at a time: the same text.
  char pieces[2048];
  struct file *f = open_list(s, proc_mountstats_show);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, read_list(f, pieces, sizeof(pieces), 7), whole);
  KT_EXPECT_STREQ(t, pieces, text);
  close_list(f);
  // Seen from inside /a, only /a (as "/") is reachable.
  struct path inside = {m, m->mnt_root};
  f = open_list(s, proc_mounts_show, &inside);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_GE(t, read_list(f, text, sizeof(text)), 1);
  KT_EXPECT_STREQ(t, text, "src / toyfs ro,nosuid,noexec,relatime 0 0\n");
  close_list(f);
  KT_EXPECT_EQ(t, syscall(52, s("/sp ace"), 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

// A read that stopped after the line of /a resumes with /c, even when /a
// went in between and /c moved up the list.
void t_list_resumes_at_cursor(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct mount *m = s.mount_a(0);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, syscall(21, s("c"), s("/c"), s("toyfs"), 0, 0), 0);
  char whole[512], text[512];
  KT_ASSERT_GE(t, list_text(s, proc_mounts_show, whole, sizeof(whole)), 1);
  const char *nl = strchr(whole, '\n');
  KT_ASSERT_TRUE(t, nl != nullptr);
  nl = strchr(nl + 1, '\n');  // the root, then /a
  KT_ASSERT_TRUE(t, nl != nullptr);
  size_t first = (size_t)(nl + 1 - whole);
  struct file *f = open_list(s, proc_mounts_show);
  KT_ASSERT_TRUE(t, f != nullptr);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, kernel_read(f, text, first, &pos), (ssize_t)first);
  KT_EXPECT_EQ(t, syscall(52, s("/a"), 0), 0);
  ssize_t n = kernel_read(f, text, sizeof(text) - 1, &pos);
  KT_ASSERT_GE(t, n, 1);
  text[n] = 0;
  KT_EXPECT_STREQ(t, text, "c /c toyfs rw,relatime 0 0\n");
  close_list(f);
  KT_EXPECT_EQ(t, syscall(52, s("/c"), 0), 0);
}

// An instance with a subtype shows "type.subtype" in all three lists; a mount
// without a source name reads "no device" alone in "mountstats".
void t_list_subtype_and_no_device(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct mount *m = s.mount_a(0);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct super_block *sb = m->mnt_sb;
  sb->s_subtype = kstrdup("sub way", GFP_KERNEL);
  KT_ASSERT_TRUE(t, sb->s_subtype != nullptr);
  char text[2048], line[256];
  KT_ASSERT_GE(t, list_text(s, proc_mounts_show, text, sizeof(text)), 1);
  KT_EXPECT_STREQ(t, line_with(text, " /a ", line, sizeof(line)), "src /a toyfs.sub\\040way rw,relatime 0 0");
  KT_ASSERT_GE(t, list_text(s, proc_mountinfo_show, text, sizeof(text)), 1);
  KT_EXPECT_TRUE(t, strstr(line_with(text, " /a ", line, sizeof(line)), " - toyfs.sub\\040way src rw") != nullptr);
  KT_ASSERT_GE(t, list_text(s, proc_mountstats_show, text, sizeof(text)), 1);
  KT_EXPECT_STREQ(t, line_with(text, " /a ", line, sizeof(line)), "device src mounted on /a with fstype toyfs.sub\\040way");
  const char *name = m->mnt_devname;
  m->mnt_devname = nullptr;
  ssize_t n = list_text(s, proc_mountstats_show, text, sizeof(text));
  m->mnt_devname = name;
  KT_ASSERT_GE(t, n, 1);
  KT_EXPECT_STREQ(t, line_with(text, " /a ", line, sizeof(line)), "no device mounted on /a with fstype toyfs.sub\\040way");
  kfree(sb->s_subtype);
  sb->s_subtype = nullptr;
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

// Poll reports a changed tree once; a read from the start shows the new list.
void t_list_poll(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  struct mount *m = s.mount_a(0);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, syscall(21, s("c"), s("/c"), s("toyfs"), 0, 0), 0);
  struct file *f = open_list(s, proc_mounts_show);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLRDNORM);
  // The whole list, then the end.
  char text[512];
  loff_t pos = 0;
  ssize_t first = kernel_read(f, text, sizeof(text) - 1, &pos);
  KT_ASSERT_GE(t, first, 1);
  text[first] = 0;
  KT_EXPECT_TRUE(t, strstr(text, " /c ") != nullptr);
  KT_EXPECT_EQ(t, kernel_read(f, text, sizeof(text), &pos), 0);
  // A change of the tree: error and priority once.
  KT_EXPECT_EQ(t, syscall(52, s("/c"), 0), 0);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLRDNORM);
  // From the start again, /c is gone.
  pos = 0;
  ssize_t again = kernel_read(f, text, sizeof(text) - 1, &pos);
  KT_ASSERT_GE(t, again, 1);
  text[again] = 0;
  KT_EXPECT_TRUE(t, strstr(text, " /c ") == nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " /a ") != nullptr);
  close_list(f);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_peers_repeat_mounts),
    KTEST_CASE(t_slave_receives_only),
    KTEST_CASE(t_slave_in_other_namespace),
    KTEST_CASE(t_covered_copy_unmounted),
    KTEST_CASE(t_mountinfo_propagate_from),
    KTEST_CASE(t_list_lines),
    KTEST_CASE(t_list_resumes_at_cursor),
    KTEST_CASE(t_list_poll),
    KTEST_CASE(t_list_subtype_and_no_device),
};

} // namespace

KTEST_SUITE(mount_propagation, cases);
