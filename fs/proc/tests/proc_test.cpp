// The /proc registry and the proc filesystem: entry names and their
// order, link counts, permanent entries, removal while a read runs and
// with open files; the mount options with their parsing, display and
// remount rules; the root directory's links.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/uio.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu.h"
#include "../internal.h"
#include "../../kernfs/tests/kernfs_fixture.h"
#include "../../tests/call_scene.h"
#include "../../tests/toyfs.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

namespace {

namespace kf = kernfs_fixture;

// Builds a private proc mount by hand: a context is made, each option is fed to it, and the mount
// is taken from it. Options are separated by spaces here, not commas, so that a value such as
// "pid,,pid" reaches the parser whole. The string is cut up in a 64-byte copy, which bounds the
// length of a test's options.
struct mount *proc_mount(const char *opts = nullptr, int *err = nullptr) {
  struct fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
  if (IS_ERR(fc)) return (struct mount *)fc;
  int ret = 0;
  char buf[64];
  if (opts) {
    strlcpy(buf, opts, sizeof(buf));
    char *p = buf;
    // "hidepid=noaccess gid=5" gives two rounds: key "hidepid" with value "noaccess", then key
    // "gid" with value "5". The first option refused ends the loop, and its error becomes the
    // result.
    while (p && !ret) {
      char *next = strchr(p, ' ');
      if (next) *next++ = 0;
      char *eq = strchr(p, '=');
      if (eq) *eq++ = 0;
      // A key without '=' is passed with a null value and length 0.
      ret = vfs_parse_fs_string(fc, p, eq, eq ? strlen(eq) : 0);
      p = next;
    }
  }
  struct mount *mnt = ret ? (struct mount *)ERR_PTR(ret) : fc_mount(fc);
  // The context is dropped on success and on failure alike; a mount that was obtained outlives it.
  put_fs_context(fc);
  if (err) *err = IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
  return mnt;
}

// Calls the superblock's show operation directly on a seq_file set up over the caller's buffer, so
// the text holds proc's own options and none of the generic mount flags.
void show_options(struct mount *mnt, char *out, size_t size) {
  struct seq_file m = {};
  m.buf = out;
  m.size = (u32)size;
  out[0] = 0;
  mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
  // The show operation does not have to leave a terminator, so one is put after the text, or over
  // the last byte when the buffer is full.
  out[m.count < size ? m.count : size - 1] = 0;
}

// Returns the link count, -1 when the path is not found, or the negative error of the attribute
// call. A failure therefore can't be mistaken for a count.
int stat_nlink(struct mount *mnt, const char *path) {
  struct path p;
  if (kf::lookup(mnt, path, &p)) return -1;
  struct stat_record st = {};
  int err = vfs_getattr(&p, &st, 0x7ff, 0);
  path_put(&p);
  return err ? err : (int)st.nlink;
}

// Shared content for the entries made in these tests: six bytes, which is the read length t_names
// expects.
int show_name(struct seq_file *m, void *) {
  seq_puts(m, "hello\n");
  return 0;
}

// Runs a table of names through entry creation, checking the result, the warning and where the
// name is stored, then reads two of the entries back through a mount.
void t_names(struct ktest *t) {
  struct proc_dir_entry *dir = proc_mkdir("ktest_names", nullptr);
  KT_ASSERT_TRUE(t, dir);
  char n255[256], n256[257];
  memset(n255, 'x', 255);
  n255[255] = 0;
  memset(n256, 'y', 256);
  n256[256] = 0;
  struct name_case {
    const char *name;
    struct proc_dir_entry *parent;
    bool ok;
    const char *warning;
  };
  // Order matters: the first "123" under the directory must succeed for the last one there to be
  // refused as a duplicate. In the root the same name is refused because it would hide a process,
  // while "0123" and "4294967280" can't be process names.
  const name_case cases[] = {
      {n255, dir, true, nullptr},
      {n256, dir, false, "name len 256"},
      {"abcdefghijklmnopqrstuvwxyz0", dir, true, nullptr},   // 27 bytes: inline
      {"abcdefghijklmnopqrstuvwxyz01", dir, true, nullptr},  // 28 bytes: its own allocation
      {".", dir, false, "name '.'"},
      {"..", dir, false, "name '..'"},
      {"123", nullptr, false, "create '/proc/123' by hand"},
      {"123", dir, true, nullptr},
      {"ktest_names/missing/b", nullptr, false, "name 'ktest_names/missing/b'"},
      {"123", dir, false, "proc_dir_entry 'ktest_names/123' already registered"},
      // Names that no process lookup takes are free in the root too.
      {"0123", nullptr, true, nullptr},
      {"4294967280", nullptr, true, nullptr},
  };
  for (const name_case &c : cases) {
    // A fresh buffer for each case keeps one case's warning from satisfying the next. Capture
    // stops before the checks, so their failure reports stay out of it.
    ktest_capture_buffer<2048> cap;
    cap.start();
    struct proc_dir_entry *de = proc_create_single_data(c.name, 0, c.parent, show_name, nullptr);
    cap.stop();
    if ((de != nullptr) != c.ok) KT_FAIL(t, "\"%.20s\": created %d, expected %d", c.name, de != nullptr, c.ok);
    if (c.warning && !cap.has(c.warning)) KT_FAIL(t, "\"%.20s\": no warning \"%s\"", c.name, c.warning);
    // The inline array must hold the terminator too, so the 27-byte name fits and the 28-byte one
    // does not.
    if (de && strlen(c.name) < PROC_INLINE_NAME) KT_EXPECT_TRUE(t, de->name == de->inline_name);
    if (de && strlen(c.name) >= PROC_INLINE_NAME) KT_EXPECT_TRUE(t, de->name != de->inline_name);
  }
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char buf[64];
  KT_EXPECT_EQ(t, kf::read_text(mnt, "ktest_names/abcdefghijklmnopqrstuvwxyz01", buf, sizeof(buf)), 6);
  KT_EXPECT_STREQ(t, buf, "hello\n");
  // The longest path needs 12 bytes of prefix, 255 of name and a terminator: 268.
  char path[300];
  snprintf(path, sizeof(path), "ktest_names/%s", n255);
  KT_EXPECT_EQ(t, kf::read_text(mnt, path, buf, sizeof(buf)), 6);
  kf::unmount(mnt);
  KT_EXPECT_EQ(t, remove_proc_subtree("ktest_names", nullptr), 0);
  // These two were registered in the root, so removing the test directory's subtree does not reach
  // them.
  KT_EXPECT_EQ(t, remove_proc_subtree("0123", nullptr), 0);
  KT_EXPECT_EQ(t, remove_proc_subtree("4294967280", nullptr), 0);
}

// The first name a listing of /proc hands out from a position.
struct first_name {
  struct dir_context ctx;
  char name[32];
};
// Directory actor that keeps the first name and turns down later ones. The context is embedded in
// first_name, which is how container_of gets back to the buffer.
int take_first(struct dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int) {
  struct first_name *f = container_of(ctx, struct first_name, ctx);
  // A name already stored means this is the second entry offered; the nonzero return ends the
  // listing there.
  if (f->name[0]) return 1;
  // Longer names are cut to 31 bytes, leaving room for the terminator.
  size_t n = (size_t)namelen < sizeof(f->name) - 1 ? (size_t)namelen : sizeof(f->name) - 1;
  memcpy(f->name, name, n);
  f->name[n] = 0;
  return 0;
}

// A listing of /proc resumed just past the last registered entry goes on
// with the processes, and an empty registered directory lists its two dots.
void t_root_listing_resumed(struct ktest *t) {
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  loff_t entries = 0;
  // Counted from the registry itself, because the number of entries depends on what else has been
  // registered. This has to come before "ktest_empty" is created below.
  for (struct rb_tree_node *n = rb_first(&proc_root_entry.children); n; n = rb_next(n)) entries++;
  struct file *f = kf::open(mnt, ".", O_RDONLY | O_DIRECTORY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // Positions 0 and 1 are the two dots and the registered entries follow from 2. With 10 entries
  // they take 2 to 11, so 12 is the first position past them.
  KT_EXPECT_EQ(t, vfs_llseek(f, 2 + entries, SEEK_SET), 2 + entries);
  struct first_name first = {};
  first.ctx.actor = take_first;
  KT_EXPECT_EQ(t, iterate_dir(f, &first.ctx), 0);
  KT_EXPECT_STREQ(t, first.name, "self");
  kf::close(f);
  KT_ASSERT_TRUE(t, proc_mkdir("ktest_empty", nullptr));
  char list[32];
  KT_EXPECT_EQ(t, kf::list_dir(mnt, "ktest_empty", list, sizeof(list)), 2);
  KT_EXPECT_STREQ(t, list, ". .. ");
  kf::unmount(mnt);
  remove_proc_entry("ktest_empty", nullptr);
}

// Covers three things on one mount: listing order, directory link counts as entries come and go,
// and the bodies of the root's symbolic links.
void t_order_and_links(struct ktest *t) {
  struct proc_dir_entry *dir = proc_mkdir("ktest_order", nullptr);
  KT_ASSERT_TRUE(t, dir);
  const char *names[] = {"ba", "aaa", "ab", "zz"};
  for (const char *n : names) proc_create_single_data(n, 0444, dir, show_name, nullptr);
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char list[128];
  // Shorter names sort first and equal lengths sort by bytes, so "aaa" comes after "zz" although
  // it was registered earlier. The count of 6 is the two dots plus four names.
  KT_EXPECT_EQ(t, kf::list_dir(mnt, "ktest_order", list, sizeof(list), 2), 6);
  KT_EXPECT_STREQ(t, list, ". .. ab ba zz aaa ");
  // One file and one subdirectory: 2 + 2; removing the file keeps 4, the subdirectory 3.
  struct proc_dir_entry *d2 = proc_mkdir("ktest_links", nullptr);
  proc_create_single_data("f", 0444, d2, show_name, nullptr);
  proc_mkdir("sub", d2);
  KT_EXPECT_EQ(t, stat_nlink(mnt, "ktest_links"), 4);
  remove_proc_entry("f", d2);
  KT_EXPECT_EQ(t, stat_nlink(mnt, "ktest_links"), 4);
  remove_proc_entry("sub", d2);
  KT_EXPECT_EQ(t, stat_nlink(mnt, "ktest_links"), 3);
  // The root's links.
  char body[32];
  KT_EXPECT_EQ(t, kf::link_body(mnt, "mounts", body, sizeof(body)), 11);
  KT_EXPECT_STREQ(t, body, "self/mounts");
  char want[16];
  // "self" names the thread group, while "thread-self" needs both the group and the thread. Both
  // are built from the calling task's numbers at run time.
  snprintf(want, sizeof(want), "%d", task_tgid_vnr(current_task));
  KT_EXPECT_GE(t, kf::link_body(mnt, "self", body, sizeof(body)), 1);
  KT_EXPECT_STREQ(t, body, want);
  snprintf(want, sizeof(want), "%d/task/%d", task_tgid_vnr(current_task), task_pid_vnr(current_task));
  KT_EXPECT_GE(t, kf::link_body(mnt, "thread-self", body, sizeof(body)), 1);
  KT_EXPECT_STREQ(t, body, want);
  kf::unmount(mnt);
  remove_proc_subtree("ktest_order", nullptr);
  remove_proc_entry("ktest_links", nullptr);
  // Removing a null entry is accepted and does nothing, so a caller may pass on the result of a
  // failed creation.
  KT_EXPECT_EQ(t, proc_remove(nullptr), 0);
}

const struct proc_entry_ops permanent_ops = {.proc_flags = PROC_ENTRY_PERMANENT, .proc_lseek = default_llseek};

// A permanent entry must survive both ways of removing it. The subtree call reports -EINVAL; the
// single removal is checked by its warning alone. The messages tell the two apart: the first gives
// the path from the root, the second only the entry's name.
void t_permanent(struct ktest *t) {
  struct proc_dir_entry *dir = proc_mkdir("ktest_perm", nullptr);
  KT_ASSERT_TRUE(t, proc_create("keep", 0444, dir, &permanent_ops));
  ktest_capture_buffer<2048> cap;
  cap.start();
  int ret = remove_proc_subtree("ktest_perm", nullptr);
  remove_proc_entry("keep", dir);
  cap.stop();
  KT_EXPECT_EQ(t, ret, -EINVAL);
  KT_EXPECT_TRUE(t, cap.has("removing permanent /proc entry 'ktest_perm/keep'"));
  KT_EXPECT_TRUE(t, cap.has("removing permanent /proc entry 'keep'"));
}

// A read that waits in its callback until released, and a release counter.
struct slow_state {
  // The reader signals "entered" and the test signals "go", which lets the test hold a read inside
  // the callback for as long as it likes. The state is global because the callbacks take no
  // argument for it, so the test resets it at the start.
  struct completion entered, go;
  int releases;
} slow;

// The signal comes before the wait, so once the test sees "entered" the read is known to be inside
// the callback.
ssize_t slow_read(struct kiocb *iocb, struct iov_iter *to) {
  complete(&slow.entered);
  wait_for_completion(&slow.go);
  // A nonzero position means the two bytes were already delivered, so this reports end of file.
  if (iocb->ki_pos) return 0;
  size_t n = copy_to_iter("ok", 2, to);
  iocb->ki_pos += (loff_t)n;
  return (ssize_t)n;
}
int slow_release(struct inode *inode, struct file *file) {
  slow.releases++;
  return 0;
}
const struct proc_entry_ops slow_ops = {.proc_read_iter = slow_read, .proc_lseek = default_llseek,
                                        .proc_release = slow_release};

// What the background reader is given and what it leaves behind. It lives on the test's stack, so
// the test must wait for the thread before reading "got" or returning.
struct reader {
  struct file *file;
  ssize_t got;
  char buf[8];
};
void reader_body(void *arg) {
  struct reader *r = (struct reader *)arg;
  r->got = kf::read_at(r->file, r->buf, sizeof(r->buf), 0);
}
void remover_body(void *arg) { remove_proc_entry("slow", (struct proc_dir_entry *)arg); }

// Opens the file twice, parks one read in the callback, starts the removal, and checks that it
// finishes only after the read does. The second file is never read; it shows that idle open files
// are released too.
void t_removal_waits(struct ktest *t) {
  init_completion(&slow.entered);
  init_completion(&slow.go);
  slow.releases = 0;
  struct proc_dir_entry *dir = proc_mkdir("ktest_slow", nullptr);
  KT_ASSERT_TRUE(t, proc_create("slow", 0444, dir, &slow_ops));
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct file *f1 = kf::open(mnt, "ktest_slow/slow", O_RDONLY);
  struct file *f2 = kf::open(mnt, "ktest_slow/slow", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f1) && !IS_ERR(f2));
  struct reader r = {f1, 0, {}};
  toyfs::background rd, rm;
  rd.start(reader_body, &r);
  // The removal may start only once the read is inside the callback. Started earlier, it could win
  // the race and the read would fail instead of being waited for.
  wait_for_completion(&slow.entered);
  rm.start(remover_body, dir);
  // Gives the remover 20 ticks to run. One that did not wait would most likely be done by then,
  // and the check below would catch it.
  for (int i = 0; i < 20; i++) schedule_timeout_uninterruptible(1);
  // The remover waits for the reader.
  KT_EXPECT_FALSE(t, completion_done(&rm.done));
  // Only now can the read return, which in turn lets the remover finish; waiting for either thread
  // before this would hang.
  complete_all(&slow.go);
  rd.wait();
  rm.wait();
  KT_EXPECT_EQ(t, r.got, 2);
  // Both open files were released by the removal, once each; the second read gets -5.
  KT_EXPECT_EQ(t, slow.releases, 2);
  KT_EXPECT_EQ(t, kf::read_at(f1, r.buf, sizeof(r.buf), 0), -EIO);
  kf::close(f1);
  kf::close(f2);
  // Closing afterwards must not call the release callback again, so the count stays at 2.
  KT_EXPECT_EQ(t, slow.releases, 2);
  kf::unmount(mnt);
  remove_proc_entry("ktest_slow", nullptr);
}

// Each row gives the options, the expected error, the text shown afterwards and any message.
// Values may be names or numbers, hexadecimal included, and are always shown by name: "hidepid=2"
// reads back as "invisible". Empty and repeated subset items are accepted.
void t_options(struct ktest *t) {
  struct opt_case {
    const char *opts;
    int err;
    const char *shown;
    const char *message;
  };
  const opt_case cases[] = {
      {"hidepid=2", 0, ",hidepid=invisible", nullptr},
      {"hidepid=invisible", 0, ",hidepid=invisible", nullptr},
      {"hidepid=0x4", 0, ",hidepid=ptraceable", nullptr},
      {"hidepid=noaccess gid=5", 0, ",gid=5,hidepid=noaccess", nullptr},
      {"hidepid=3", -EINVAL, nullptr, "proc: unknown value of hidepid - 3"},
      {"hidepid=all", -EINVAL, nullptr, "proc: unknown value of hidepid - all"},
      {"subset=pid,,pid", 0, ",subset=pid", nullptr},
      {"subset=pid,sys", -EINVAL, nullptr, "proc: unsupported subset option - sys"},
      {"hidepid=off", 0, "", nullptr},
  };
  for (const opt_case &c : cases) {
    ktest_capture_buffer<2048> cap;
    cap.start();
    int err;
    struct mount *mnt = proc_mount(c.opts, &err);
    cap.stop();
    if (err != c.err) KT_FAIL(t, "\"%s\": %d, expected %d", c.opts, err, c.err);
    if (c.message && !cap.has(c.message)) KT_FAIL(t, "\"%s\": no message \"%s\"", c.opts, c.message);
    // A refused mount has nothing to show or unmount; its error and message were checked above.
    if (IS_ERR(mnt)) continue;
    char shown[64];
    show_options(mnt, shown, sizeof(shown));
    if (c.shown && strcmp(shown, c.shown)) KT_FAIL(t, "\"%s\" shows \"%s\", expected \"%s\"", c.opts, shown, c.shown);
    kf::unmount(mnt);
  }
  // Two mounts are two instances; a remount changes only what it names.
  struct mount *a = proc_mount("gid=7 subset=pid");
  struct mount *b = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  KT_EXPECT_TRUE(t, a->mnt_sb != b->mnt_sb);
  struct fs_context *fc = fs_context_for_reconfigure(a->mnt_root, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "hidepid", "0", 1), 0);
  // The superblock's s_umount is held for writing across the reconfiguration, as super_reconfigure
  // changes state that other users of the superblock read.
  down_write(&a->mnt_sb->s_umount);
  KT_EXPECT_EQ(t, super_reconfigure(fc), 0);
  up_write(&a->mnt_sb->s_umount);
  put_fs_context(fc);
  char shown[64];
  show_options(a, shown, sizeof(shown));
  // hidepid was set to 0, the default, which is not displayed; gid and subset keep their values
  // from the first mount. Mount b shows nothing, so the change did not leak across instances.
  KT_EXPECT_STREQ(t, shown, ",gid=7,subset=pid");
  show_options(b, shown, sizeof(shown));
  KT_EXPECT_STREQ(t, shown, "");
  // With subset=pid the registered entries are hidden.
  struct path p;
  KT_EXPECT_EQ(t, kf::lookup(a, "sys", &p), -ENOENT);
  KT_EXPECT_EQ(t, kf::lookup(b, "sys", &p), 0);
  if (!IS_ERR(b)) path_put(&p);
  kf::unmount(a);
  kf::unmount(b);
}

// No filesystem stacks on proc: an overlay with a proc layer is refused.
void t_no_stacking(struct ktest *t) {
  enum : unsigned long { NR_MOUNT = 21, NR_MKDIR = 39 };
  using task_test::syscall;
  call_scene::scene sc(t);
  KT_ASSERT_TRUE(t, sc && toyfs::mkdir(sc.root, "a"));
  // The tmpfs must be mounted before the directories are made, or it would cover them. It also
  // makes the other lower layer and the mount point ordinary, leaving the proc layer as the reason
  // for refusal.
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0), 0);
  static const char *const dirs[] = {"/a/p", "/a/l", "/a/m"};
  for (const char *d : dirs) KT_ASSERT_EQ(t, syscall(NR_MKDIR, sc.str(d), 0755), 0);
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, sc.str("proc"), sc.str("/a/p"), sc.str("proc"), 0, 0), 0);
  ktest_capture_buffer<2048> cap;
  cap.start();
  long ret = syscall(NR_MOUNT, sc.str("overlay"), sc.str("/a/m"), sc.str("overlay"), 0, sc.str("lowerdir=/a/p:/a/l"));
  cap.stop();
  KT_EXPECT_EQ(t, ret, -EINVAL);
  // -EINVAL has many causes in a mount call, so the message is checked to prove that stacking
  // depth was the one.
  KT_EXPECT_TRUE(t, cap.has("overlayfs: maximum fs stacking depth exceeded"));
}

// Process and thread names: plain decimal, no leading zero, 4294967279 the largest taken.
void t_process_names(struct ktest *t) {
  static const struct {
    const char *name;
    unsigned int value;
  } cases[] = {
      {"0", 0}, {"1", 1}, {"32768", 32768}, {"01", ~0u}, {"", ~0u}, {"12a", ~0u}, {"-1", ~0u},
      {"4294967279", 4294967279u}, {"4294967280", ~0u}, {"9999999999", ~0u},
  };
  // ~0u marks a name that is no process number; it lies above the largest accepted value, so the
  // two can't clash. "9999999999" checks for overflow: wrapped to 32 bits it would come out as
  // 1410065407.
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, proc_name_to_number(c.name, (unsigned int)strlen(c.name)), c.value);
}

// "arch_status" is the FPU's line: on a processor with AVX-512, the time
// since the task last used it (-1: never).
void t_arch_status(struct ktest *t) {
  bool had = boot_cpu_has(X86_FEATURE_AVX512F);
  // The capability is forced on so that the line is printed on any processor, and cleared again
  // below only if it was not there before.
  set_cpu_cap(&boot_cpu_data, X86_FEATURE_AVX512F);
  struct fpu_state *fpu = task_fpu(current_task);
  unsigned long saved = fpu->avx512_last_used;
  // Zero stands for never used, which is shown as -1. The field belongs to the running task, so
  // its old value is put back before any check.
  fpu->avx512_last_used = 0;
  static char buf[64];
  static struct seq_file m;
  memset(buf, 0, sizeof(buf));
  m.buf = buf;
  m.size = sizeof(buf);
  m.count = 0;
  int ret = proc_arch_status_show(&m, nullptr, nullptr, current_task);
  fpu->avx512_last_used = saved;
  if (!had) clear_cpu_cap(&boot_cpu_data, X86_FEATURE_AVX512F);
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_STREQ(t, buf, "AVX512_elapsed_ms:\t-1\n");
  KT_EXPECT_EQ(t, m.count, 22u);
}

// "status" of a task with an address space says whether a core dump of that
// space is under way.  The task is a copy of this thread with a small space
// of its own; nothing in it is written.
void t_status_core_dumping(struct ktest *t) {
  alignas(struct task_struct) static char task_store[sizeof(struct task_struct)];
  alignas(struct mm_struct) static char mm_store[sizeof(struct mm_struct)];
  static char dump_marker;
  static char buf[4096];
  struct task_struct &copy = *(struct task_struct *)task_store;
  struct mm_struct &mm = *(struct mm_struct *)mm_store;
  memcpy(task_store, current_task, sizeof(task_store));
  copy.flags &= ~PF_KTHREAD;
  memset(mm_store, 0, sizeof(mm_store));
  atomic_set(&mm.user_count, 2);  // the show's own hold never drops the last
  copy.mm = &mm;
  for (int dumping = 0; dumping < 2; dumping++) {
    // Only whether this pointer is null matters to the line tested. The marker is a single byte,
    // so nothing may read through it as a core_state.
    mm.core_state = dumping ? (struct core_state *)&dump_marker : nullptr;
    struct seq_file m = {};
    memset(buf, 0, sizeof(buf));
    m.buf = buf;
    // One byte is held back from the seq_file and stays zero, so strstr always finds an end. The
    // count staying below the size shows that the output was not cut off.
    m.size = sizeof(buf) - 1;
    KT_EXPECT_EQ(t, proc_status_show(&m, task_active_pid_ns(current_task), nullptr, &copy), 0);
    KT_EXPECT_TRUE(t, m.count < m.size);
    // The leading newline ties the match to the start of a line; the failure report skips it with
    // line + 1.
    const char *line = dumping ? "\nCoreDumping:\t1\nTHP_enabled:\t0\n" : "\nCoreDumping:\t0\nTHP_enabled:\t0\n";
    if (!strstr(buf, line)) KT_FAIL(t, "dumping %d: no line \"%s\"", dumping, line + 1);
  }
  // The count is back at 2 after both passes, so the show dropped every hold it took on the space.
  KT_EXPECT_EQ(t, atomic_read(&mm.user_count), 2);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_process_names), KTEST_CASE(t_arch_status), KTEST_CASE(t_names), KTEST_CASE(t_order_and_links), KTEST_CASE(t_permanent), KTEST_CASE(t_removal_waits),
    KTEST_CASE(t_options), KTEST_CASE(t_root_listing_resumed), KTEST_CASE(t_no_stacking),
    KTEST_CASE(t_status_core_dumping),
};

} // namespace

KTEST_SUITE(proc, cases);
