// The sysctl tree under /proc/sys: name order, the table checks,
// duplicates, nested tables, the size and permission limits of reads,
// poll events, unregistration during a read, and the value handlers
// through the files (vectors, jiffies, unsigned values, large bitmaps).
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/kobject.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/traps.h"
#include "nolvo/fs_context.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/panic.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/ratelimit.h"
#include "nolvo/jiffies.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uio.h"
#include "nolvo/cred.h"
#include "nolvo/capability.h"
#include "nolvo/mman.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "../../kernfs/tests/kernfs_fixture.h"
#include "../../tests/toyfs.h"
#include "../internal.h"

namespace {

namespace kf = kernfs_fixture;

// Registers small sysctl tables over the variables below, uses their entries as files of a mounted
// /proc, and compares both the text and the variables behind it. Later tests do the same with the
// kernel's own settings, and the last one sets a value the way the command line does. ival2 is
// shared by several tests, each of which sets it before relying on it, while ival and uval must
// still hold their initial values when t_handlers starts. One test also runs a read and an
// unregistration in the background, kept in step by two completions.
int ival[3] = {1, 2, 3};
int ival2, ival3;
unsigned int uval = 7;
unsigned long bits_store[65536 / (8 * sizeof(unsigned long))];
// The bitmap entry's data is the address of this pointer, not of the bits themselves, and its
// maxlen of 65536 counts bits rather than bytes.
unsigned long *bits = bits_store;

struct mount *proc_mount() { return kern_mount(&proc_fs_type); }

// Writes the whole text at position 0 through a fresh open. An error of the open and an error of
// the write come back the same way, so callers can't tell which step refused.
ssize_t write_text(struct mount *mnt, const char *path, const char *text) {
  struct file *f = kf::open(mnt, path, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t r = kf::write_at(f, text, strlen(text), 0);
  kf::close(f);
  return r;
}

void t_order_and_checks(struct ktest *t) {
  // The names come from two registrations, with "ab" added last, yet it must be listed first: a
  // name sorts before a longer one that it begins.
  struct sysctl_table abc[] = {
      {.name = "abc", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
      {.name = "b", .data = &ival3, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
      {}};
  struct sysctl_table ab[] = {{.name = "ab", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec}, {}};
  struct sysctl_table_header *h1 = register_sysctl("ktest/order", abc);
  struct sysctl_table_header *h2 = register_sysctl("ktest/order", ab);
  KT_ASSERT_TRUE(t, h1 && h2);
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  char list[64];
  KT_EXPECT_EQ(t, kf::list_dir(mnt, "sys/ktest/order", list, sizeof(list), 1), 5);
  KT_EXPECT_STREQ(t, list, ". .. ab abc b ");
  // The table checks and duplicates.
  struct check_case {
    struct sysctl_table entry;
    const char *message;
  };
  // Each entry has one thing wrong, except "n", which lacks both data and length and so appears
  // twice, once for each message. For "u" a length of 8 would mean two unsigned values, which the
  // check refuses for this handler.
  const check_case checks[] = {
      {{.name = "m", .data = &ival2, .maxlen = 4, .mode = 0755, .handler = proc_dointvec}, "bogus .mode 0755"},
      {{.name = "u", .data = &uval, .maxlen = 8, .mode = 0644, .handler = proc_douintvec}, "array not allowed"},
      {{.name = "d", .maxlen = 4, .mode = 0644, .handler = proc_dointvec}, "No data"},
      {{.name = "l", .data = &ival2, .mode = 0644, .handler = proc_dointvec}, "No maxlen"},
      {{.name = "h", .data = &ival2, .maxlen = 4, .mode = 0644}, "No proc_handler"},
      // Neither data nor length: both are reported.
      {{.name = "n", .mode = 0644, .handler = proc_dointvec}, "/n No data"},
      {{.name = "n", .mode = 0644, .handler = proc_dointvec}, "/n No maxlen"},
      {{.name = "abc", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
       "sysctl duplicate entry: /ktest/order//abc"},
  };
  for (const check_case &c : checks) {
    // Every case gets its own table, closed by an empty entry, so that one refusal can't hide
    // another.
    struct sysctl_table table[2] = {c.entry, {}};
    ktest_capture_buffer<4096> cap;
    cap.start();
    struct sysctl_table_header *h = register_sysctl("ktest/order", table);
    cap.stop();
    // A table accepted by mistake is taken out again, so it can't disturb the cases after it.
    if (h) {
      KT_FAIL(t, "%s: registered", c.entry.name);
      unregister_sysctl_table(h);
    }
    if (!cap.has(c.message)) KT_FAIL(t, "%s: no \"%s\" in \"%.200s\"", c.entry.name, c.message, cap.buf);
  }
  // 0644 is accepted; the first "abc" stayed.
  char buf[32];
  ival2 = 42;
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/ktest/order/abc", buf, sizeof(buf)), 3);
  KT_EXPECT_STREQ(t, buf, "42\n");
  kf::unmount(mnt);
  unregister_sysctl_table(h2);
  unregister_sysctl_table(h1);
  mnt = proc_mount();
  struct path p;
  // Both registrations shared the directory, so it must vanish once the second of them is gone,
  // along with the parent "ktest" that was made for the path.
  KT_EXPECT_EQ(t, kf::lookup(mnt, "sys/ktest", &p), -ENOENT);
  kf::unmount(mnt);
}

void t_nested(struct ktest *t) {
  // The tables are declared from the innermost outwards, since each is the child of an entry in
  // the next. Files and a sub-directory may be mixed in one table, as in inner.
  struct sysctl_table leaf[] = {{.name = "x", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec}, {}};
  struct sysctl_table inner[] = {{.name = "y", .data = &ival3, .maxlen = 4, .mode = 0644, .handler = proc_dointvec},
                                 {.name = "deeper", .mode = 0555, .child = leaf},
                                 {}};
  struct sysctl_table top[] = {{.name = "ktest_nest", .mode = 0555, .child = inner}, {}};
  // One header covers the whole tree: the single unregister call below removes the files of both
  // levels.
  struct sysctl_table_header *h = register_sysctl_table(top);
  KT_ASSERT_TRUE(t, h);
  struct mount *mnt = proc_mount();
  char buf[32];
  ival2 = 5;
  ival3 = 6;
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/ktest_nest/y", buf, sizeof(buf)), 2);
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/ktest_nest/deeper/x", buf, sizeof(buf)), 2);
  KT_EXPECT_STREQ(t, buf, "5\n");
  unregister_sysctl_table(h);
  struct path p;
  // Looked up through the mount that has just read the files, so the removal must be visible to a
  // mount already in use.
  KT_EXPECT_EQ(t, kf::lookup(mnt, "sys/ktest_nest", &p), -ENOENT);
  // A single directory entry "net" with a sub-table: its files go straight under "net".
  struct sysctl_table net_files[] = {
      {.name = "ktest_net_file", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec}, {}};
  struct sysctl_table net[] = {{.name = "net", .mode = 0555, .child = net_files}, {}};
  h = register_sysctl_table(net);
  KT_ASSERT_TRUE(t, h);
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/net/ktest_net_file", buf, sizeof(buf)), 2);
  unregister_sysctl_table(h);
  kf::unmount(mnt);
}

struct sysctl_poll ktest_poll = SYSCTL_POLL_INIT(ktest_poll);
struct completion in_handler, leave_handler;

// Stops a read at a known point: it reports that the handler was entered, waits for permission to
// go on, and only then fetches the value. The test can thus start an unregistration while the
// handler is certain to be running.
int slow_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  complete(&in_handler);
  wait_for_completion(&leave_handler);
  return proc_dointvec(entry, write, buffer, lenp, ppos);
}

// Lives on the stack of the test, which must wait for the reader before it returns; got and buf
// are valid only after that wait.
struct read_job {
  struct file *file;
  ssize_t got;
  char buf[16];
};
void read_body(void *arg) {
  struct read_job *r = (struct read_job *)arg;
  r->got = kf::read_at(r->file, r->buf, sizeof(r->buf), 0);
}
void unregister_body(void *arg) { unregister_sysctl_table((struct sysctl_table_header *)arg); }

void t_files(struct ktest *t) {
  struct sysctl_table table[] = {
      {.name = "wo", .data = &ival2, .maxlen = 4, .mode = 0200, .handler = proc_dointvec},
      {.name = "polled", .data = &ival3, .maxlen = 4, .mode = 0644, .handler = proc_dointvec, .poll = &ktest_poll},
      {.name = "slow", .data = &ival2, .maxlen = 4, .mode = 0444, .handler = slow_handler},
      {}};
  struct sysctl_table_header *h = register_sysctl("ktest_files", table);
  KT_ASSERT_TRUE(t, h);
  struct mount *mnt = proc_mount();
  // A read of 4 MiB or more, and reading a write-only entry.
  struct file *f = kf::open(mnt, "sys/ktest_files/polled", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char buf[16];
  loff_t pos = 0;
  // The size is refused before anything is copied, so the 16-byte buffer is enough for this call.
  KT_EXPECT_EQ(t, kernel_read(f, buf, 0x400000, &pos), -ENOMEM);
  // Poll: the event once, then the default.
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
  sysctl_poll_notify(&ktest_poll);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x4bu);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
  kf::close(f);
  // Opening it for reading is refused; the file's own read refuses with -1.
  KT_EXPECT_EQ(t, PTR_ERR(kf::open(mnt, "sys/ktest_files/wo", O_RDWR)), -EACCES);
  struct file *w = kf::open(mnt, "sys/ktest_files/wo", O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, w);
  struct kvec kv = {buf, sizeof(buf)};
  struct iov_iter iter;
  iov_iter_kvec(&iter, READ, &kv, 1, sizeof(buf));
  // Called through the file operations directly, because the normal read path turns away a file
  // not opened for reading before it gets here.
  KT_EXPECT_EQ(t, w->f_op->read_iter(&kiocb, &iter), -EPERM);
  kf::close(w);
  // Unregistering waits for the read in the handler, which gets its data.
  init_completion(&in_handler);
  init_completion(&leave_handler);
  ival2 = 77;
  // Opened before the unregistration starts, so that the same open file can be tried again once
  // its entry has gone.
  struct read_job r = {kf::open(mnt, "sys/ktest_files/slow", O_RDONLY), 0, {}};
  KT_ASSERT_TRUE(t, !IS_ERR(r.file));
  toyfs::background rd, un;
  rd.start(read_body, &r);
  // Without this wait the unregistration could run first, and the read would find no entry instead
  // of being caught inside the handler.
  wait_for_completion(&in_handler);
  un.start(unregister_body, h);
  // Gives the unregistration 20 ticks in which it could finish too early; it must still be waiting
  // afterwards.
  for (int i = 0; i < 20; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_FALSE(t, completion_done(&un.done));
  complete(&leave_handler);
  rd.wait();
  // The background task has now unregistered the table, so the test must not do it again at its
  // end.
  un.wait();
  KT_EXPECT_EQ(t, r.got, 3);
  KT_EXPECT_EQ(t, memcmp(r.buf, "77\n", 3), 0);
  // The file is still open, but its entry no longer exists.
  KT_EXPECT_EQ(t, kf::read_at(r.file, r.buf, sizeof(r.buf), 0), -ENOENT);
  kf::close(r.file);
  kf::unmount(mnt);
}

void t_handlers(struct ktest *t) {
  static int jiff;
  // The table stores the address of this limit, not its value. The entry has no lower bound, and
  // 10 itself is allowed while 11 is refused.
  static const unsigned int umax = 10;
  struct sysctl_table table[] = {
      {.name = "vec", .data = ival, .maxlen = sizeof(ival), .mode = 0644, .handler = proc_dointvec},
      {.name = "jiffies", .data = &jiff, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_jiffies},
      {.name = "uint", .data = &uval, .maxlen = 4, .mode = 0644, .handler = proc_douintvec_minmax,
       .extra2 = (void *)&umax},
      {.name = "bits", .data = &bits, .maxlen = 65536, .mode = 0644, .handler = proc_do_large_bitmap},
      {.name = "onoff", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec_minmax,
       .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
      {}};
  struct sysctl_table_header *h = register_sysctl("ktest_handlers", table);
  KT_ASSERT_TRUE(t, h);
  struct mount *mnt = proc_mount();
  struct handler_case {
    const char *file, *write;
    ssize_t write_result;
    const char *read;
  };
  // The rows depend on their order: each expected text is the state after all writes so far, and a
  // refused write must leave it unchanged. Writing "9" replaces the first number only, so 4 5 6
  // becomes 9 5 6. The result counts the characters consumed, spaces and newline included: "4 5 6
  // 7" gives 6, as the three numbers and their separators end before the 7. "0x10 010" is read as
  // hexadecimal and octal, 16 and 8. For the bitmap, 65536 is one past the last bit.
  const handler_case cases[] = {
      {"vec", "4 5 6 7", 6, "4\t5\t6\n"},  // the fourth number is left unconsumed
      {"vec", "9", 1, "9\t5\t6\n"},
      {"vec", "  12\n", 5, "12\t5\t6\n"},
      {"vec", "12abc", -EINVAL, "12\t5\t6\n"},
      {"vec", "-", -EINVAL, "12\t5\t6\n"},
      {"vec", "0x10 010", 8, "16\t8\t6\n"},
      {"jiffies", "100", 3, "100\n"},
      {"jiffies", "21474837", -EINVAL, "100\n"},
      {"uint", "-1", -EINVAL, "7\n"},
      {"uint", "11", -EINVAL, "7\n"},
      {"uint", "10", 2, "10\n"},
      {"bits", "1-3,7\n", 6, "1-3,7\n"},
      {"bits", "5-4", -EINVAL, "1-3,7\n"},
      {"bits", "65536", -EINVAL, "1-3,7\n"},
      {"onoff", "2", -EINVAL, "0\n"},
  };
  // The refused write of "2" to "onoff" must read back as 0, and earlier tests have left another
  // value here.
  ival2 = 0;
  for (const handler_case &c : cases) {
    char path[64], buf[64];
    snprintf(path, sizeof(path), "sys/ktest_handlers/%s", c.file);
    ssize_t r = write_text(mnt, path, c.write);
    if (r != c.write_result) KT_FAIL(t, "%s <- \"%s\": %d, expected %d", c.file, c.write, (int)r, (int)c.write_result);
    kf::read_text(mnt, path, buf, sizeof(buf));
    if (strcmp(buf, c.read)) KT_FAIL(t, "%s after \"%s\" reads \"%s\", expected \"%s\"", c.file, c.write, buf, c.read);
  }
  // The file takes seconds and stores ticks: 100 became 10000. At that rate 21474837 would be
  // 2147483700 ticks, more than the 2147483647 an int can hold, hence its refusal above.
  KT_EXPECT_EQ(t, jiff, 10000);
  // A second write at a non-zero position is swallowed; a read there gives nothing.
  struct file *f = kf::open(mnt, "sys/ktest_handlers/vec", O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // The result of 1 claims the character as written although it is ignored: the first number is
  // still 16, from "0x10", when it is checked below.
  KT_EXPECT_EQ(t, kf::write_at(f, "1", 1, 3), 1);
  char buf[16];
  KT_EXPECT_EQ(t, kf::read_at(f, buf, sizeof(buf), 2), 0);
  kf::close(f);
  KT_EXPECT_EQ(t, ival[0], 16);
  kf::unmount(mnt);
  unregister_sysctl_table(h);
}

void t_registered_tables(struct ktest *t) {
  struct mount *mnt = proc_mount();
  char buf[64];
  const char *files[] = {"sys/fs/file-max", "sys/fs/dentry-state", "sys/fs/protected_symlinks", "sys/fs/mount-max", "sys/kernel/hostname",
                         "sys/kernel/panic", "sys/vm/max_map_count", "sys/kernel/pid_max"};
  for (const char *file : files)
    if (kf::read_text(mnt, file, buf, sizeof(buf)) <= 0) KT_FAIL(t, "%s does not read", file);
  // "tainted" only adds flags; "cad_pid" wants a live process.
  unsigned long before = taint_mask_get();
  KT_EXPECT_EQ(t, write_text(mnt, "sys/kernel/tainted", "0"), 1);
  KT_EXPECT_EQ(t, taint_mask_get(), before);
  // 512 is a single bit, which is added to whatever was set before. It stays set after the test,
  // since this file can't clear flags.
  KT_EXPECT_EQ(t, write_text(mnt, "sys/kernel/tainted", "512"), 3);
  KT_EXPECT_EQ(t, taint_mask_get(), before | 512ul);
  KT_EXPECT_EQ(t, write_text(mnt, "sys/kernel/cad_pid", "999999"), -ESRCH);
  KT_EXPECT_EQ(t, write_text(mnt, "sys/kernel/panic_on_warn", "2"), -EINVAL);
  char list[128];
  // The two dot entries and seven directories. The match is exact, so a directory left behind by
  // another test's table would fail it.
  KT_EXPECT_EQ(t, kf::list_dir(mnt, "sys", list, sizeof(list)), 9);
  KT_EXPECT_STREQ(t, list, ". .. debug dev fs kernel net user vm ");
  // "user" links to the files of the caller's user namespace.
  char want[16];
  snprintf(want, sizeof(want), "%d\n", init_user_ns.limits[0]);
  KT_EXPECT_GE(t, kf::read_text(mnt, "sys/user/max_user_namespaces", buf, sizeof(buf)), 2);
  KT_EXPECT_STREQ(t, buf, want);
  int saved = init_user_ns.limits[0];
  KT_EXPECT_EQ(t, write_text(mnt, "sys/user/max_user_namespaces", "77"), 2);
  KT_EXPECT_EQ(t, init_user_ns.limits[0], 77);
  // The write went to the live limit of the initial namespace, so the saved number is put back.
  init_user_ns.limits[0] = saved;
  KT_EXPECT_EQ(t, kf::list_dir(mnt, "sys/user", list, sizeof(list)), 12);
  // A task of a child namespace sees the child's limits there.
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child);
  KT_ASSERT_EQ(t, userns_create(child), 0);
  // Set directly, so that the child's limit can be told from that of the initial namespace when
  // the same path is read under both credentials.
  child->userns->limits[UCOUNT_PID_NAMESPACES] = 5;
  const struct cred *saved_cred = override_creds(child);
  KT_EXPECT_EQ(t, kf::read_text(mnt, "sys/user/max_pid_namespaces", buf, sizeof(buf)), 2);
  KT_EXPECT_STREQ(t, buf, "5\n");
  revert_creds(saved_cred);
  snprintf(want, sizeof(want), "%d\n", init_user_ns.limits[UCOUNT_PID_NAMESPACES]);
  KT_EXPECT_GE(t, kf::read_text(mnt, "sys/user/max_pid_namespaces", buf, sizeof(buf)), 2);
  KT_EXPECT_STREQ(t, buf, want);
  // The credentials may be given up only now that they are no longer the ones in force.
  abort_creds(child);
  kf::unmount(mnt);
}

// Kernel-table files with fixed or owner-held values: each reads its value,
// and "hotplug" writes the uevent helper's path.
void t_kernel_table_files(struct ktest *t) {
  struct mount *mnt = proc_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  // One byte more than the longest stored path with its terminator, to make room for the newline
  // that a read adds.
  char want[UEVENT_HELPER_PATH_LEN + 1], buf[UEVENT_HELPER_PATH_LEN + 1];
  char saved_helper[UEVENT_HELPER_PATH_LEN];
  memcpy(saved_helper, uevent_helper, sizeof(saved_helper));
  snprintf(want, sizeof(want), "%s\n", uevent_helper);
  // The first row points at want, so that buffer must keep its text until the loop is done; it is
  // reused only after that.
  struct {
    const char *file, *reads;
  } reads[] = {
      {"sys/kernel/hotplug", want},
      {"sys/kernel/ngroups_max", "65536\n"},
      {"sys/kernel/cap_last_cap", "40\n"},
  };
  for (const auto &c : reads) {
    // Emptied first, so that a failed read is compared as an empty text and not as the text of the
    // file before.
    buf[0] = 0;
    kf::read_text(mnt, c.file, buf, sizeof(buf));
    if (strcmp(buf, c.reads)) KT_FAIL(t, "%s reads \"%s\", expected \"%s\"", c.file, buf, c.reads);
  }
  snprintf(want, sizeof(want), "%d\n", randomize_va_space);
  buf[0] = 0;
  kf::read_text(mnt, "sys/kernel/randomize_va_space", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, want);
  // All 11 characters are consumed, but the newline doesn't become part of the stored path.
  KT_EXPECT_EQ(t, write_text(mnt, "sys/kernel/hotplug", "/sbin/mdev\n"), 11);
  KT_EXPECT_STREQ(t, uevent_helper, "/sbin/mdev");
  // The whole array is copied back, including the bytes behind the terminator.
  memcpy(uevent_helper, saved_helper, sizeof(saved_helper));
  kf::unmount(mnt);
}

// Settings whose variables live with their owners: each write either
// reaches the owner's variable or is refused and changes nothing.
void t_owner_settings(struct ktest *t) {
  struct mount *mnt = proc_mount();
  int limit = task_limit;
  // One write to mmap_min_addr changes both the requested minimum and the one in effect, so both
  // are saved and restored separately.
  unsigned long min_addr = dac_mmap_min_addr, effective_min = mmap_min_addr;
  unsigned int child_first = sched_child_runs_first;
  int delay = printk_delay_msec;
  int trace = exception_trace;
  struct ratelimit_record printk_rate = printk_ratelimit_state;
  // A copy of the current credentials without the raw I/O capability, put in force only for the
  // row that expects -EPERM.
  struct cred *no_rawio = prepare_creds();
  KT_ASSERT_TRUE(t, no_rawio);
  no_rawio->caps_effective &= ~cap_bit(CAP_SYS_RAWIO);
  // A null in reads marks a write that must be refused. The file is then compared with the text
  // read just before, so a refusal that still changed the value would show.
  struct {
    const char *file, *text;
    bool without_rawio;
    ssize_t result;
    const char *reads;
  } cases[] = {
      {"sys/kernel/threads-max", "0", false, -EINVAL, nullptr},
      {"sys/kernel/threads-max", "1073741824", false, -EINVAL, nullptr},
      {"sys/kernel/threads-max", "1234", false, 4, "1234\n"},
      {"sys/kernel/sched_child_runs_first", "1", false, 1, "1\n"},
      {"sys/vm/mmap_min_addr", "65536", true, -EPERM, nullptr},
      {"sys/vm/mmap_min_addr", "65536", false, 5, "65536\n"},
      {"sys/kernel/printk_delay", "10001", false, -EINVAL, nullptr},
      {"sys/kernel/printk_delay", "3", false, 1, "3\n"},
      {"sys/kernel/printk_ratelimit", "7", false, 1, "7\n"},
      {"sys/kernel/printk_ratelimit_burst", "12", false, 2, "12\n"},
      {"sys/debug/exception-trace", "0", false, 1, "0\n"},
  };
  char before[32], buf[32];
  for (auto &c : cases) {
    // Left before the credentials are switched, so skipping a row never leaves the reduced ones in
    // force.
    if (!KT_EXPECT_GE(t, kf::read_text(mnt, c.file, before, sizeof(before)), 2)) continue;
    const struct cred *saved = c.without_rawio ? override_creds(no_rawio) : nullptr;
    KT_EXPECT_EQ(t, write_text(mnt, c.file, c.text), c.result);
    // Switched back before the value is read again: only the open and the write run with reduced
    // credentials.
    if (saved) revert_creds(saved);
    KT_EXPECT_GE(t, kf::read_text(mnt, c.file, buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, c.reads ? c.reads : before);
  }
  KT_EXPECT_EQ(t, task_limit, 1234);
  KT_EXPECT_EQ(t, sched_child_runs_first, 1u);
  KT_EXPECT_EQ(t, dac_mmap_min_addr, 65536ul);
  KT_EXPECT_EQ(t, mmap_min_addr, 65536ul);
  KT_EXPECT_EQ(t, printk_delay_msec, 3);
  // Written in seconds but kept in ticks, hence the factor HZ; the burst is a plain number and is
  // stored as written.
  KT_EXPECT_EQ(t, printk_ratelimit_state.interval, 7 * HZ);
  KT_EXPECT_EQ(t, printk_ratelimit_state.burst, 12);
  KT_EXPECT_EQ(t, exception_trace, 0);
  exception_trace = trace;
  printk_delay_msec = delay;
  // Only the two fields that the test changed are put back, not the whole saved record, so the
  // rest of the live state isn't overwritten with old contents.
  printk_ratelimit_state.interval = printk_rate.interval;
  printk_ratelimit_state.burst = printk_rate.burst;
  abort_creds(no_rawio);
  task_limit = limit;
  sched_child_runs_first = child_first;
  dac_mmap_min_addr = min_addr;
  mmap_min_addr = effective_min;
  kf::unmount(mnt);
}

// Command-line settings: the first one mounts proc privately and writes
// through it; after a failed mount every later one is skipped, each with
// the mount's message.
void t_cmdline_args(struct ktest *t) {
  struct sysctl_table table[] = {{.name = "v", .data = &ival2, .maxlen = 4, .mode = 0644, .handler = proc_dointvec}, {}};
  struct sysctl_table_header *h = register_sysctl("ktest_args", table);
  KT_ASSERT_TRUE(t, h);
  char name[] = "sysctl.ktest_args.v", val[] = "5", val2[] = "6";
  ival2 = 1;
  // Null means that nothing is mounted yet. The first call fills it in, and the mount then belongs
  // to the caller, who has to unmount it.
  struct mount *mnt = nullptr;
  KT_EXPECT_EQ(t, process_sysctl_arg(name, val, nullptr, &mnt), 0);
  KT_EXPECT_EQ(t, ival2, 5);
  KT_EXPECT_TRUE(t, mnt && !IS_ERR(mnt));
  // Done before the pointer is overwritten with the error below, which would otherwise lose the
  // mount.
  if (mnt && !IS_ERR(mnt)) kern_unmount(mnt);
  mnt = (struct mount *)ERR_PTR(-ENOMEM);
  ktest_capture_buffer<1024> cap;
  cap.start();
  // The error pointer stands for a mount that failed earlier. The call still returns 0, but "6"
  // must not arrive: the value stays at the 5 written by the first call.
  int ret = process_sysctl_arg(name, val2, nullptr, &mnt);
  cap.stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_EQ(t, ival2, 5);
  if (!cap.has("Failed to mount procfs to set sysctl from command line\n")) KT_FAIL(t, "no message in \"%.200s\"", cap.buf);
  unregister_sysctl_table(h);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_order_and_checks), KTEST_CASE(t_nested),  KTEST_CASE(t_files),
    KTEST_CASE(t_handlers),         KTEST_CASE(t_registered_tables), KTEST_CASE(t_owner_settings),
    KTEST_CASE(t_kernel_table_files), KTEST_CASE(t_cmdline_args),
};

} // namespace

KTEST_SUITE(proc_sysctl, cases);
