// The lock engine on a test file, with owners of the case's own: how far
// the deadlock walk follows a circle of waiting owners.
#include "file_fixture.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/filelock.h"
#include "nolvo/ktest.h"

namespace {

file_fixture::node n1;

constexpr int MAX_OWNERS = 16;
char owners[MAX_OWNERS];  // owner k is &owners[k]

// A write request of owner k on one byte.
struct file_lock *request(struct file *f, int k, s64 byte, unsigned int flags, int type = F_WRLCK) {
  struct file_lock *fl = locks_alloc_lock();
  if (!fl) return nullptr;
  fl->fl_owner = &owners[k];
  fl->fl_pid = 100 + k;
  fl->fl_file = f;
  fl->fl_flags = FL_POSIX | flags;
  fl->fl_type = (unsigned char)type;
  fl->fl_start = fl->fl_end = byte;
  return fl;
}

// Owners 0..n each hold their own byte; owner k (k >= 1) waits for byte
// k + 1, and owner n for byte 0.  Owner 0 then asks for byte 1: a circle
// through n waiting owners, found while n is at most 11.
void t_deadlock_walk_limit(struct ktest *t) {
  static const struct {
    int others;
    int result;
  } cases[] = {
      {1, -EDEADLK}, {2, -EDEADLK}, {11, -EDEADLK}, {12, FILE_LOCK_DEFERRED}, {14, FILE_LOCK_DEFERRED},
  };
  for (const auto &c : cases) {
    file_fixture::node_init(&n1, 64);
    struct file *f = file_fixture::open(&n1, O_RDWR);
    KT_ASSERT_TRUE(t, !IS_ERR(f));
    int n = c.others;
    for (int k = 0; k <= n; k++) {
      struct file_lock *fl = request(f, k, k, 0);
      KT_ASSERT_TRUE(t, fl != nullptr);
      KT_EXPECT_EQ(t, posix_lock_file(f, fl, nullptr), 0);
      locks_free_lock(fl);
    }
    struct file_lock *waiting[MAX_OWNERS] = {};
    for (int k = n; k >= 1; k--) {
      waiting[k] = request(f, k, (k + 1) % (n + 1), FL_SLEEP);
      KT_ASSERT_TRUE(t, waiting[k] != nullptr);
      KT_EXPECT_EQ(t, posix_lock_file(f, waiting[k], nullptr), FILE_LOCK_DEFERRED);
    }
    struct file_lock *last = request(f, 0, 1, FL_SLEEP);
    KT_ASSERT_TRUE(t, last != nullptr);
    if (!KT_EXPECT_EQ(t, posix_lock_file(f, last, nullptr), c.result)) ktest_note("%d waiting owners", n);
    locks_delete_block(last);
    locks_free_lock(last);
    for (int k = 1; k <= n; k++) {
      locks_delete_block(waiting[k]);
      locks_free_lock(waiting[k]);
    }
    for (int k = 0; k <= n; k++) {
      struct file_lock *un = request(f, k, k, 0, F_UNLCK);
      KT_ASSERT_TRUE(t, un != nullptr);
      KT_EXPECT_EQ(t, posix_lock_file(f, un, nullptr), 0);
      locks_free_lock(un);
    }
    fput(f);
    file_fixture::releases_run();
    lock_ctx_free(&n1.inode);
  }
}

const struct ktest_case locks_cases[] = {
    KTEST_CASE(t_deadlock_walk_limit),
};

} // namespace

KTEST_SUITE(locks, locks_cases);
