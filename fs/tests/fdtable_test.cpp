// Descriptor tables: lowest-free allocation, growth and its bounds, the
// duplicate and close-range calls, copies at fork, lookups with and
// without references and the position lock, received files, taking a
// file out, close-on-exec and the release of a whole table.
#include "file_fixture.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mutex.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace file_fixture;

namespace {

struct node n1, n2;

constexpr unsigned long UADDR = 0x32000000;
constexpr unsigned long NR_DUP = 41, NR_DUP2 = 63, NR_DUP3 = 330, NR_CLOSE_RANGE = 436;

struct fd_vector *vec() { return current_task->files->fdv; }
struct file *slot(unsigned int fd) { return fd < vec()->max_fds ? vec()->fd[fd] : nullptr; }
bool allocated(unsigned int fd) { return fd < vec()->max_fds && test_bit(fd, vec()->open_fds); }

// The lowest free descriptor is handed out; the table grows from its 32
// embedded slots to 256 and then 512; the open-file limit bounds it; a
// stale pointer in a free slot is reported and cleared.
void t_lowest_free_and_growth(struct ktest *t) {
  own_table tab(t);
  if (!tab) return;
  struct files_table *ft = tab.table();
  KT_EXPECT_TRUE(t, ft->fdv == &ft->fdv_embedded);
  KT_EXPECT_EQ(t, vec()->max_fds, 32u);
  for (int i = 0; i < 32; i++) KT_ASSERT_EQ(t, get_unused_fd_flags(0), i);
  KT_EXPECT_EQ(t, vec()->max_fds, 32u);
  KT_EXPECT_TRUE(t, test_bit(0, vec()->full_words));
  KT_EXPECT_EQ(t, get_unused_fd_flags(O_CLOEXEC), 32);
  KT_EXPECT_EQ(t, vec()->max_fds, 256u);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec(32));
  KT_EXPECT_FALSE(t, fd_get_close_on_exec(31));
  for (int i = 33; i < 256; i++) KT_ASSERT_EQ(t, get_unused_fd_flags(0), i);
  KT_EXPECT_EQ(t, get_unused_fd_flags(0), 256);
  KT_EXPECT_EQ(t, vec()->max_fds, 512u);
  KT_EXPECT_TRUE(t, allocated(100));  // the bitmaps came along
  put_unused_fd(200);
  put_unused_fd(5);
  KT_EXPECT_FALSE(t, test_bit(0, vec()->full_words));
  KT_EXPECT_EQ(t, get_unused_fd_flags(0), 5);
  KT_EXPECT_EQ(t, get_unused_fd_flags(0), 200);
  KT_EXPECT_EQ(t, get_unused_fd_flags(0), 257);
  current_task->signal_group_ref->rlimits[RLIMIT_NOFILE].rlim_cur = 258;
  KT_EXPECT_EQ(t, get_unused_fd_flags(0), (int)-EMFILE);
  KT_EXPECT_EQ(t, fd_alloc_below_limit(0, 300), 258);

  node_init(&n1, 0);
  struct file *f = open(&n1, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  put_unused_fd(7);
  vec()->fd[7] = f;  // left behind in a free slot
  ktest_capture_buffer<256> log;
  log.start();
  int fd = get_unused_fd_flags(0);
  log.stop();
  KT_EXPECT_EQ(t, fd, 7);
  KT_EXPECT_TRUE(t, log.has("alloc_fd: slot 7 not NULL!"));
  KT_EXPECT_TRUE(t, slot(7) == nullptr);
  fput(f);
  for (unsigned int i = 0; i <= 258; i++) put_unused_fd(i);
}

// No vector holds a descriptor at or beyond nr_open, whatever the limit;
// a vector is cut to nr_open rounded up to 32.
void t_nr_open_bounds(struct ktest *t) {
  own_table tab(t, RLIM_INFINITY);
  if (!tab) return;
  node_init(&n1, 0);
  int fd = tab.open_fd(&n1, O_RDONLY);
  KT_ASSERT_EQ(t, fd, 0);
  struct file *f = slot(0);
  KT_EXPECT_EQ(t, syscall(NR_DUP3, 0, 1048576, 0), (long)-EBADF);
  KT_EXPECT_EQ(t, fd_dup_from(1048576, f, 0), (int)-EMFILE);
  KT_EXPECT_EQ(t, vec()->max_fds, 32u);
  const unsigned int saved = sysctl_nr_open;
  sysctl_nr_open = 300;
  KT_EXPECT_EQ(t, syscall(NR_DUP3, 0, 299, 0), 299L);
  KT_EXPECT_EQ(t, vec()->max_fds, 320u);
  KT_EXPECT_EQ(t, syscall(NR_DUP3, 0, 320, 0), (long)-EBADF);
  KT_EXPECT_EQ(t, fd_dup_from(320, f, 0), (int)-EMFILE);
  sysctl_nr_open = saved;
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 2);
}

// dup, dup2 and dup3 against a table holding A at 0, B at 1, a descriptor
// reserved by an open in progress at 2 and C at 8.
void t_duplicate_calls(struct ktest *t) {
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 0);
  node_init(&n2, 0);
  struct file *a = open(&n1, O_RDONLY), *b = open(&n1, O_RDWR), *c = open(&n2, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  KT_ASSERT_EQ(t, tab.install(a), 0);
  KT_ASSERT_EQ(t, tab.install(b), 1);
  KT_ASSERT_EQ(t, get_unused_fd_flags(0), 2);
  KT_ASSERT_EQ(t, syscall(NR_DUP3, 0, 8, 0), 8L);
  struct file *none = nullptr;
  fd_replace(8, c, 0);  // C goes where A's copy was
  fput(c);              // the table holds the only reference now
  releases_run();
  struct dup_case {
    unsigned long nr, a, b, c;
    long result;
    struct file **in_slot;  // what the descriptor holds afterwards
    bool cloexec;
    const char *calls;      // flushes of files that were replaced
  } const cases[] = {
      {NR_DUP2, 0, 0, 0, 0, &a, false, ""},
      {NR_DUP2, 9, 9, 0, -EBADF, &none, false, ""},
      {NR_DUP3, 0, 0, 0, -EINVAL, &a, false, ""},
      {NR_DUP3, 0, 7, 1, -EINVAL, &none, false, ""},
      {NR_DUP3, 0, 7, O_CLOEXEC | 1, -EINVAL, &none, false, ""},
      {NR_DUP3, 9, 7, 0, -EBADF, &none, false, ""},
      {NR_DUP2, 0, 1024, 0, -EBADF, &none, false, ""},
      {NR_DUP2, 0, 2, 0, -EBUSY, &none, false, ""},
      {NR_DUP, 9, 0, 0, -EBADF, &none, false, ""},
      {NR_DUP, 0, 0, 0, 3, &a, false, ""},
      {NR_DUP3, 0, 7, O_CLOEXEC, 7, &a, true, ""},
      {NR_DUP2, 0, 7, 0, 7, &a, false, "f"},
      {NR_DUP2, 1, 0, 0, 0, &b, false, "f"},
      {NR_DUP2, 3, 8, 0, 8, &a, false, "f"},
  };
  for (const auto &k : cases) {
    calls_reset();
    long r = syscall(k.nr, k.a, k.b, k.c);
    if (!KT_EXPECT_EQ(t, r, k.result)) ktest_note("case %lu (%lu, %lu, %#lx)", k.nr, k.a, k.b, k.c);
    unsigned long fd = r >= 0 ? (unsigned long)r : k.nr == NR_DUP ? k.a : k.b;
    KT_EXPECT_TRUE(t, slot((unsigned int)fd) == *k.in_slot);
    KT_EXPECT_EQ(t, fd_get_close_on_exec((unsigned int)fd), k.cloexec);
    KT_EXPECT_STREQ(t, calls_seen(), k.calls);
  }
  // C lost its last descriptor: its release follows the flush.
  calls_reset();
  releases_run();
  KT_EXPECT_STREQ(t, calls_seen(), "x");
  KT_EXPECT_TRUE(t, allocated(2) && slot(2) == nullptr);
  put_unused_fd(2);
}

// close_range checks its flags and range, closes what lies in it, and with
// the unshare flag gives a shared table's caller a copy of its own first.
void t_close_range(struct ktest *t) {
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 0);
  struct file *f = open(&n1, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  for (int i = 0; i < 6; i++) KT_ASSERT_EQ(t, tab.install(get_file(f)), i);
  fput(f);
  struct range_case {
    unsigned long first, last, flags;
    long result;
    unsigned int left;  // descriptors 0 .. left-1 still open
    const char *calls;
  } const cases[] = {
      {5, 4, 0, -EINVAL, 6, ""},      {0, ~0ul, 0x4, -EINVAL, 6, ""}, {0, ~0ul, 0x6, -EINVAL, 6, ""},
      {40, 50, 0, 0, 6, ""},          {3, ~0ul, 0, 0, 3, "fff"},      {2, 2, CLOSE_RANGE_UNSHARE, 0, 2, "f"},
  };
  for (const auto &k : cases) {
    calls_reset();
    KT_EXPECT_EQ(t, syscall(NR_CLOSE_RANGE, k.first, k.last, k.flags), k.result);
    for (unsigned int fd = 0; fd < 6; fd++) KT_EXPECT_EQ(t, slot(fd) != nullptr, fd < k.left);
    KT_EXPECT_STREQ(t, calls_seen(), k.calls);
  }
  KT_EXPECT_TRUE(t, current_task->files == tab.table());  // not shared: closed in place

  // Shared: the caller gets a copy of its own; the other holder keeps all.
  struct files_table *shared = tab.table();
  refcount_inc(&shared->count);
  calls_reset();
  KT_EXPECT_EQ(t, syscall(NR_CLOSE_RANGE, 1, ~0ul, CLOSE_RANGE_UNSHARE), 0L);
  KT_EXPECT_TRUE(t, current_task->files != shared);
  KT_EXPECT_EQ(t, refcount_read(&shared->count), 1);
  KT_EXPECT_TRUE(t, slot(0) == f && slot(1) == nullptr);
  KT_EXPECT_TRUE(t, shared->fdv->fd[1] == f);
  KT_EXPECT_STREQ(t, calls_seen(), "f");
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 3);
  files_table_put_ref(shared);
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 1);
}

// A forked child's table holds the parent's files with a reference each,
// the close-on-exec bits and a vector large enough for them; a descriptor
// reserved by an open still in progress is free in the child.
void t_fork_copy(struct ktest *t) {
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 0);
  int fd = tab.open_fd(&n1, O_RDONLY);
  KT_ASSERT_EQ(t, fd, 0);
  struct file *f = slot(0);
  KT_ASSERT_EQ(t, syscall(NR_DUP3, 0, 1, O_CLOEXEC), 1L);
  KT_ASSERT_EQ(t, get_unused_fd_flags(0), 2);  // reserved
  KT_ASSERT_EQ(t, syscall(NR_DUP2, 0, 3), 3L);
  KT_ASSERT_EQ(t, syscall(NR_DUP2, 0, 40), 40L);
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 4);

  struct task_struct *p = task_test::build(0);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct files_table *child = p->files;
  KT_EXPECT_TRUE(t, child != tab.table());
  KT_EXPECT_EQ(t, child->fdv->max_fds, 256u);
  const unsigned int held[] = {0, 1, 3, 40};
  for (unsigned int i : held) KT_EXPECT_TRUE(t, child->fdv->fd[i] == f);
  KT_EXPECT_TRUE(t, test_bit(1, child->fdv->close_on_exec));
  KT_EXPECT_FALSE(t, test_bit(0, child->fdv->close_on_exec));
  KT_EXPECT_FALSE(t, test_bit(2, child->fdv->open_fds));
  KT_EXPECT_TRUE(t, test_bit(3, child->fdv->open_fds));
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 8);
  task_test::start_and_reap(p);
  releases_run();
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 4);

  // A copy limited to 32 descriptors leaves the rest behind.
  int err = 0;
  struct files_table *small = files_table_copy(tab.table(), 32, &err);
  KT_ASSERT_TRUE(t, small != nullptr);
  KT_EXPECT_EQ(t, small->fdv->max_fds, 32u);
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 7);
  files_table_put_ref(small);
  releases_run();
  KT_EXPECT_EQ(t, atomic_read(&f->f_count), 4);
  put_unused_fd(2);
}

// fget passes over a path-only file, fget_raw does not; a single-owner
// table's light lookup takes no reference, a shared one's does; the
// position lock is taken only for a file with more than one reference.
void t_lookups(struct ktest *t) {
  ktest_user_window uw(t, UADDR);
  if (!uw) return;
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 64);
  KT_ASSERT_EQ(t, tab.open_fd(&n1, O_RDWR), 0);
  KT_ASSERT_EQ(t, tab.open_fd(&n1, O_PATH), 1);
  struct file *a = slot(0), *p = slot(1);

  KT_EXPECT_TRUE(t, fget(1) == nullptr);
  struct file *raw = fget_raw(1);
  KT_EXPECT_TRUE(t, raw == p);
  if (raw) fput(raw);
  KT_EXPECT_TRUE(t, fget(99) == nullptr && fget(~0u) == nullptr);
  KT_EXPECT_TRUE(t, fget_from_task(current_task, 0) == a);
  KT_EXPECT_TRUE(t, fget_refs(0, 3) == a);
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 5);
  file_put_refs(a, 4);
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 1);

  KT_EXPECT_EQ(t, __fdget(0).word, (unsigned long)a);
  KT_EXPECT_EQ(t, __fdget(1).word, 0ul);
  KT_EXPECT_EQ(t, fdget_raw_light(1).word, (unsigned long)p);
  KT_EXPECT_EQ(t, syscall(3, 1, uw.user(0), 8), (long)-EBADF);
  KT_EXPECT_EQ(t, syscall(NR_DUP, 1), 2L);  // a path-only file can be duplicated

  // Shared: a reference per lookup, and the position lock.
  refcount_inc(&tab.table()->count);
  struct fd_ref r = __fdget(0);
  KT_EXPECT_EQ(t, r.word, (unsigned long)a | FDREF_PUT);
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 2);
  fdput(r);
  r = fdget_pos_lock(0);
  KT_EXPECT_EQ(t, r.word, (unsigned long)a | FDREF_PUT | FDREF_POS_UNLOCK);
  KT_EXPECT_TRUE(t, mutex_is_locked(&a->f_pos_lock));
  fdput_pos(r);
  KT_EXPECT_FALSE(t, mutex_is_locked(&a->f_pos_lock));
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 1);
  refcount_dec(&tab.table()->count);
  releases_run();

  // One owner, a file on two descriptors: the lock without a reference;
  // a file that is not regular has no atomic position.
  KT_ASSERT_EQ(t, syscall(NR_DUP2, 0, 5), 5L);
  r = fdget_pos_lock(0);
  KT_EXPECT_EQ(t, r.word, (unsigned long)a | FDREF_POS_UNLOCK);
  fdput_pos(r);
  a->f_mode &= ~FM_ATOMIC_POS;
  KT_EXPECT_EQ(t, fdget_pos_lock(0).word, (unsigned long)a);
  KT_EXPECT_FALSE(t, mutex_is_locked(&a->f_pos_lock));
}

// Received files: a bad user pointer gives the new descriptor back; a
// given descriptor is replaced.  Taking a file out leaves the descriptor
// free; iteration, replacement, duplicate-from and close-on-exec.
void t_received_and_taken(struct ktest *t) {
  ktest_user_window uw(t, UADDR);
  if (!uw) return;
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 0);
  KT_ASSERT_EQ(t, tab.open_fd(&n1, O_RDONLY), 0);
  struct file *a = slot(0);

  KT_EXPECT_EQ(t, fd_receive_install(-1, a, (int __user *)0xbffffffe, 0), (int)-EFAULT);
  KT_EXPECT_FALSE(t, allocated(1));
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 1);
  int &out = uw.obj<int>(0);
  out = -1;
  KT_EXPECT_EQ(t, fd_receive_install(-1, a, uw.user_addr(&out), O_CLOEXEC), 1);
  KT_EXPECT_EQ(t, out, 1);
  KT_EXPECT_TRUE(t, slot(1) == a && fd_get_close_on_exec(1));
  KT_EXPECT_EQ(t, fd_receive_install(5, a, nullptr, 0), 5);
  KT_EXPECT_TRUE(t, slot(5) == a);
  KT_EXPECT_EQ(t, fd_replace(1024, a, 0), (int)-EBADF);
  KT_EXPECT_EQ(t, fd_replace(6, nullptr, 0), (int)-EBADF);
  KT_EXPECT_EQ(t, fd_dup_from(3, a, 0), 3);
  KT_EXPECT_EQ(t, fd_dup_from(1024, a, 0), (int)-EINVAL);
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 4);

  // Filled slots 0, 1, 3, 5: the iteration sees them in order and stops
  // at the first result that is not 0.
  static unsigned int seen[8];
  static unsigned int nseen;
  nseen = 0;
  auto note = [](const void *stop, struct file *, unsigned int fd) {
    seen[nseen++] = fd;
    return fd == *(const unsigned int *)stop ? 7 : 0;
  };
  unsigned int stop = 3;
  KT_EXPECT_EQ(t, iterate_fd(tab.table(), 1, note, &stop), 7);
  KT_EXPECT_EQ(t, nseen, 2u);
  KT_EXPECT_TRUE(t, seen[0] == 1 && seen[1] == 3);
  stop = 99;
  KT_EXPECT_EQ(t, iterate_fd(nullptr, 0, note, &stop), 0);

  struct file *taken = nullptr;
  KT_EXPECT_EQ(t, fd_take_file(9, &taken), (int)-ENOENT);
  KT_EXPECT_EQ(t, fd_take_file(5, &taken), 0);
  KT_EXPECT_TRUE(t, taken == a);
  KT_EXPECT_FALSE(t, allocated(5));
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 5);
  calls_reset();
  KT_EXPECT_EQ(t, filp_close(a, tab.table()), 0);
  fput(a);
  KT_EXPECT_STREQ(t, calls_seen(), "f");

  // Close-on-exec closes descriptor 1 only.
  fd_set_close_on_exec(3, true);
  fd_set_close_on_exec(3, false);
  calls_reset();
  fd_close_on_exec_all(tab.table());
  KT_EXPECT_STREQ(t, calls_seen(), "f");
  KT_EXPECT_TRUE(t, slot(0) == a && slot(1) == nullptr && slot(3) == a);
  KT_EXPECT_FALSE(t, fd_get_close_on_exec(1));
  KT_EXPECT_EQ(t, atomic_read(&a->f_count), 2);
}

// The last reference to a table closes every file in it, each through
// its flush, and the files are released afterwards.
void t_table_release(struct ktest *t) {
  releases_run();
  node_init(&n1, 0);
  calls_reset();
  {
    own_table tab(t);
    if (!tab) return;
    for (int i = 0; i < 3; i++) KT_ASSERT_EQ(t, tab.open_fd(&n1, O_RDONLY), i);
    KT_ASSERT_EQ(t, syscall(NR_DUP2, 0, 300), 300L);
    KT_EXPECT_EQ(t, get_unused_fd_flags(0), 3);  // reserved: nothing to close
  }
  KT_EXPECT_STREQ(t, calls_seen(), "ffffxxx");
  KT_EXPECT_EQ(t, atomic_read(&n1.inode.i_readcount), 0);
}

} // namespace

static const struct ktest_case fdtable_cases[] = {
    KTEST_CASE(t_lowest_free_and_growth), KTEST_CASE(t_nr_open_bounds), KTEST_CASE(t_duplicate_calls),
    KTEST_CASE(t_close_range),            KTEST_CASE(t_fork_copy),      KTEST_CASE(t_lookups),
    KTEST_CASE(t_received_and_taken),     KTEST_CASE(t_table_release),
};
KTEST_SUITE(fdtable, fdtable_cases);
