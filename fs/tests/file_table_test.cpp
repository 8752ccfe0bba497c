// Open files: the limit on open files and its message, the contexts the
// final release runs in (task work, the delayed list and its work item,
// at once for a kernel thread's synchronous put), files that never
// completed their open, path-only files, the open-slot helpers and the
// "file-nr", "file-max" and "nr_open" entries.
#include "file_fixture.h"
#include "nolvo/bottom_half.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/task_work.h"
#include "../../kernel/credentials/tests/cred_test_util.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace file_fixture;

namespace {

struct node n1;

// Runs the body with the credentials of a plain user (no capabilities).
template <typename F> void as_plain_user(F body) {
  struct cred *plain = prepare_creds();
  if (!plain) return;
  cred_test::make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  body();
  revert_creds(saved);
  cred_put(plain);
}

// At the limit a plain user's allocation fails with -ENFILE and the
// message appears only for a count above the highest one reported; an
// administrator's allocation and an uncounted one still succeed.
void t_open_file_limit(struct ktest *t) {
  releases_run();
  node_init(&n1, 0);
  const unsigned long saved_max = files_stat.max_files;
  const s64 start = get_nr_files();
  files_stat.max_files = (unsigned long)start + 1;
  struct file *held[3] = {};
  ktest_capture_buffer<1024> log;
  log.start();
  held[0] = open(&n1, O_RDONLY);  // the last one below the limit
  as_plain_user([&] {
    for (int i = 0; i < 2; i++) KT_EXPECT_EQ(t, PTR_ERR(file_alloc_empty(O_RDONLY, current_cred())), (long)-ENFILE);
    struct file *u = file_alloc_uncounted(O_RDONLY, current_cred());
    if (KT_EXPECT_FALSE(t, IS_ERR(u))) {
      KT_EXPECT_TRUE(t, u->f_mode & FM_NO_ACCOUNT);
      KT_EXPECT_EQ(t, get_nr_files(), start + 1);
      fput(u);
    }
  });
  held[1] = open(&n1, O_RDONLY);  // the administrator passes
  // One more in use: the next failure is a new highest count.
  as_plain_user([&] { KT_EXPECT_EQ(t, PTR_ERR(file_alloc_empty(O_RDONLY, current_cred())), (long)-ENFILE); });
  log.stop();
  files_stat.max_files = saved_max;
  KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(held[0]));
  KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(held[1]));
  KT_EXPECT_EQ(t, get_nr_files(), start + 2);
  char line[64];
  snprintf(line, sizeof(line), "VFS: file-max limit %lu reached\n", (unsigned long)start + 1);
  KT_EXPECT_EQ(t, log.count(line), 2u);
  for (struct file *f : held)
    if (!IS_ERR_OR_NULL(f)) fput(f);
  releases_run();
  KT_EXPECT_EQ(t, get_nr_files(), start);
}

// A kernel thread's last put, and one from interrupt context, go to the
// delayed list: the work item releases the file on a worker, or
// flush_delayed_fput in its caller.  A user task's last put is task work
// run before its return to user mode.  __fput_sync releases at once.
void t_release_contexts(struct ktest *t) {
  releases_run();
  node_init(&n1, 0);
  struct task_struct *me = current_task;

  calls_reset();
  struct file *f = open(&n1, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  fput(f);
  KT_EXPECT_EQ(t, calls.releases, 0u);
  KT_EXPECT_FALSE(t, task_work_pending(me));
  KT_EXPECT_TRUE(t, task_test::run_until([] { return READ_ONCE(calls.releases) == 1; }));
  KT_EXPECT_TRUE(t, calls.release_task != me && (calls.release_task->flags & PF_KTHREAD));
  KT_EXPECT_FALSE(t, calls.release_in_interrupt);

  // On a user task: from interrupt context (bottom halves off) the delayed
  // list, emptied here by flush_delayed_fput; else task work.
  struct {
    bool bh_off;
    void (*run)(void);
  } const user_puts[] = {{true, flush_delayed_fput}, {false, task_work_run_all}};
  for (const auto &c : user_puts) {
    ktest_user_stand_in user;
    calls_reset();
    f = open(&n1, O_RDONLY);
    KT_ASSERT_TRUE(t, !IS_ERR(f));
    if (c.bh_off) local_bh_disable();
    fput(f);
    if (c.bh_off) local_bh_enable();
    KT_EXPECT_EQ(t, task_work_pending(me), !c.bh_off);
    KT_EXPECT_EQ(t, calls.releases, 0u);
    c.run();
    KT_EXPECT_EQ(t, calls.releases, 1u);
    KT_EXPECT_TRUE(t, calls.release_task == me);
  }

  calls_reset();
  f = open(&n1, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  get_file(f);
  __fput_sync(f);
  KT_EXPECT_EQ(t, calls.releases, 0u);
  __fput_sync(f);
  KT_EXPECT_EQ(t, calls.releases, 1u);
  KT_EXPECT_TRUE(t, calls.release_task == me);
  releases_run();
}

// Only opened files run the release steps: a record whose open never
// completed leaves the table's release and the inode's reader count alone;
// an open for reading only counts as a reader until its release.
void t_release_steps(struct ktest *t) {
  releases_run();
  node_init(&n1, 0);
  const s64 start = get_nr_files();
  calls_reset();

  struct file *f = file_alloc_empty(O_RDONLY, current_cred());
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, f->f_mode, FM_READ);
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 1);
  KT_EXPECT_EQ(t, get_nr_files(), start + 1);
  f->f_op = &plain_ops;
  f->f_inode = &n1.inode;
  f->f_path.dentry = &n1.dentry;
  f->f_flags |= O_ASYNC;
  fput(f);
  releases_run();
  KT_EXPECT_STREQ(t, calls_seen(), "");
  KT_EXPECT_EQ(t, atomic_read(&n1.inode.i_readcount), 0);
  KT_EXPECT_EQ(t, get_nr_files(), start);

  // Opened: reading only counts; the asynchronous-notification flag still
  // set at the end turns it off before the release.
  struct {
    unsigned int flags;
    int readers;
    const char *calls;
  } const opens[] = {
      {O_RDONLY, 1, "x"},
      {O_RDWR, 0, "x"},
      {O_WRONLY | O_ASYNC, 0, "ax"},
  };
  for (const auto &o : opens) {
    calls_reset();
    f = open(&n1, o.flags);
    KT_ASSERT_TRUE(t, !IS_ERR(f));
    KT_EXPECT_TRUE(t, f->f_mode & FM_OPENED);
    KT_EXPECT_EQ(t, atomic_read(&n1.inode.i_readcount), o.readers);
    fput(f);
    releases_run();
    KT_EXPECT_STREQ(t, calls_seen(), o.calls);
    KT_EXPECT_EQ(t, atomic_read(&n1.inode.i_readcount), 0);
  }
  KT_EXPECT_EQ(t, calls.fasync_fd, -1);
  KT_EXPECT_EQ(t, calls.fasync_on, 0);

  // The mode bits a table gives: no read slot, no FM_CAN_READ.
  struct {
    const struct file_ops *ops;
    unsigned int flags, can;
  } const tables[] = {
      {&plain_ops, O_RDWR, FM_CAN_READ | FM_CAN_WRITE},
      {&iter_ops, O_RDONLY, FM_CAN_READ},
      {&iter_ops, O_WRONLY, FM_CAN_WRITE},
      {&bare_ops, O_RDWR, 0},
  };
  for (const auto &c : tables) {
    f = open(&n1, c.flags, c.ops);
    KT_ASSERT_TRUE(t, !IS_ERR(f));
    KT_EXPECT_EQ(t, f->f_mode & (FM_CAN_READ | FM_CAN_WRITE), c.can);
    fput(f);
  }
  releases_run();
  KT_EXPECT_EQ(t, get_nr_files(), start);
}

// A path-only file has the empty table and no access mode: nothing of the
// table runs at its release and it never counts as a reader.
void t_path_only_file(struct ktest *t) {
  releases_run();
  node_init(&n1, 0);
  calls_reset();
  struct file *f = open(&n1, O_PATH);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_TRUE(t, f->f_op == &empty_file_ops);
  KT_EXPECT_EQ(t, f->f_mode, FM_PATH | FM_OPENED);
  KT_EXPECT_EQ(t, atomic_read(&n1.inode.i_readcount), 0);
  fput(f);
  releases_run();
  KT_EXPECT_STREQ(t, calls_seen(), "");
}

// nonseekable_open leaves no seeking and no positional I/O; stream_open
// also takes the position away from reads and writes; generic_file_open
// refuses a file above 2^31-1 bytes without the large-file flag.
void t_open_slot_helpers(struct ktest *t) {
  ktest_user_window uw(t, 0x31000000);
  if (!uw) return;
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 64);
  struct file *f = open(&n1, O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, nonseekable_open(&n1.inode, f), 0);
  int fd = tab.install(f);
  KT_ASSERT_GE(t, fd, 0);
  calls_reset();
  KT_EXPECT_EQ(t, syscall(19, (unsigned long)fd, 0, 0), (long)-ESPIPE);
  KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_SET), (loff_t)-ESPIPE);
  KT_EXPECT_EQ(t, syscall(180, (unsigned long)fd, uw.user(0), 8, 0, 0), (long)-ESPIPE);
  KT_EXPECT_EQ(t, syscall(181, (unsigned long)fd, uw.user(0), 8, 0, 0), (long)-ESPIPE);
  KT_EXPECT_EQ(t, syscall(3, (unsigned long)fd, uw.user(0), 8), 8L);
  KT_EXPECT_TRUE(t, calls.last_had_pos);
  KT_EXPECT_EQ(t, f->f_pos, (loff_t)8);
  KT_EXPECT_STREQ(t, calls_seen(), "r");

  f->f_pos = 5;
  KT_EXPECT_EQ(t, stream_open(&n1.inode, f), 0);
  KT_EXPECT_EQ(t, f->f_mode & (FM_ATOMIC_POS | FM_STREAM), FM_STREAM);
  KT_EXPECT_EQ(t, syscall(3, (unsigned long)fd, uw.user(0), 8), 8L);
  KT_EXPECT_FALSE(t, calls.last_had_pos);
  KT_EXPECT_EQ(t, syscall(4, (unsigned long)fd, uw.user(0), 8), 8L);
  KT_EXPECT_FALSE(t, calls.last_had_pos);
  KT_EXPECT_EQ(t, f->f_pos, (loff_t)5);
  KT_EXPECT_EQ(t, syscall(19, (unsigned long)fd, 0, 0), (long)-ESPIPE);

  struct {
    loff_t size;
    unsigned int flags;
    int result;
  } const sizes[] = {
      {0x7fffffff, O_RDONLY, 0},
      {0x80000000LL, O_RDONLY, -EOVERFLOW},
      {0x80000000LL, O_RDONLY | O_LARGEFILE, 0},
  };
  for (const auto &c : sizes) {
    n1.inode.i_size = c.size;
    f->f_flags = c.flags;
    KT_EXPECT_EQ(t, generic_file_open(&n1.inode, f), c.result);
  }
}

const struct sysctl_table *fs_entry(const char *name) {
  for (const struct sysctl_table *e = fs_files_sysctls; e->name; e++)
    if (!strcmp(e->name, name)) return e;
  return nullptr;
}

int entry_write(const char *name, const char *text) {
  const struct sysctl_table *e = fs_entry(name);
  char buf[32];
  size_t len = strlen(text);
  memcpy(buf, text, len);
  s64 pos = 0;
  return e->handler(e, 1, buf, &len, &pos);
}

// "file-nr" shows the count as it is, 0 and the limit; "file-max" takes 0
// to 2^31-1, "nr_open" 32 to 0x3fffffe0.
void t_file_sysctls(struct ktest *t) {
  const struct sysctl_table *nr = fs_entry("file-nr"), *max = fs_entry("file-max"), *open_max = fs_entry("nr_open");
  KT_ASSERT_TRUE(t, nr && max && open_max);
  KT_EXPECT_EQ(t, nr->mode, 0444);
  KT_EXPECT_EQ(t, max->mode, 0644);
  KT_EXPECT_EQ(t, open_max->mode, 0644);
  KT_EXPECT_GE(t, get_max_files(), 8192ul);
  KT_EXPECT_EQ(t, sysctl_nr_open, 1048576u);

  releases_run();
  node_init(&n1, 0);
  struct file *f = open(&n1, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char out[64], want[64];
  size_t len = sizeof(out);
  s64 pos = 0;
  KT_EXPECT_EQ(t, nr->handler(nr, 0, out, &len, &pos), 0);
  snprintf(want, sizeof(want), "%lld\t0\t%lu\n", get_nr_files(), get_max_files());
  KT_EXPECT_EQ(t, len, strlen(want));
  KT_EXPECT_MEMEQ(t, out, want, strlen(want));
  fput(f);
  releases_run();

  const unsigned long saved_max = files_stat.max_files;
  const unsigned int saved_open = sysctl_nr_open;
  struct {
    const char *name, *text;
    int result;
  } const writes[] = {
      {"file-max", "0", 0},          {"file-max", "2147483647", 0}, {"file-max", "2147483648", -EINVAL},
      {"file-max", "-1", 0},   {"nr_open", "31", -EINVAL},    {"nr_open", "32", 0},
      {"nr_open", "1073741792", 0}, {"nr_open", "1073741793", -EINVAL},
  };
  for (const auto &w : writes) KT_EXPECT_EQ(t, entry_write(w.name, w.text), w.result);
  KT_EXPECT_EQ(t, files_stat.max_files, 2147483647ul);
  KT_EXPECT_EQ(t, sysctl_nr_open, 1073741792u);
  files_stat.max_files = saved_max;
  sysctl_nr_open = saved_open;
}

} // namespace

static const struct ktest_case file_table_cases[] = {
    KTEST_CASE(t_open_file_limit),  KTEST_CASE(t_release_contexts),  KTEST_CASE(t_release_steps),
    KTEST_CASE(t_path_only_file),   KTEST_CASE(t_open_slot_helpers), KTEST_CASE(t_file_sysctls),
};
KTEST_SUITE(file_table, file_table_cases);
