// POSIX clock devices: a fake clock behind a descriptor answers the clock
// calls through the id (~fd << 3) | 3; setting needs a descriptor open for
// writing; empty slots give -EOPNOTSUPP, other descriptors -EINVAL, and
// after the driver is gone every call gives -ENODEV.
#include "nolvo/kernel.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/poll.h"
#include "nolvo/posix-clock.h"
#include "nolvo/posix-timers.h"
#include "nolvo/sched.h"
#include "nolvo/timex.h"

namespace {

int fake_gettime(struct posix_clock_dev *, struct sec_nsec64 *ts) {
  *ts = {1234, 5678};
  return 0;
}
int settime_calls;
int fake_settime(struct posix_clock_dev *, const struct sec_nsec64 *) {
  settime_calls++;
  return 0;
}

s32 id_of(int fd) { return (s32)((~(u32)fd << 3) | 3); }

}  // namespace

static void t_fake_clock_device(struct ktest *t) {
  static struct posix_clock_dev clk;
  clk = {};
  clk.ops.dev_gettime = fake_gettime;
  clk.ops.dev_settime = fake_settime;
  init_rwsem(&clk.rwsem);
  int ro = anon_inode_getfd("ptp", &posix_clock_file_ops, &clk, O_RDONLY);
  int rw = anon_inode_getfd("ptp", &posix_clock_file_ops, &clk, O_RDWR);
  int other = anon_inode_getfd("other", &posix_clock_file_ops, nullptr, O_RDWR);
  KT_ASSERT_TRUE(t, ro >= 0 && rw >= 0 && other >= 0);

  const struct clock_kind_ops *ops = clock_ops_for_id(id_of(ro));
  KT_ASSERT_TRUE(t, ops != nullptr);
  struct sec_nsec64 ts = {};
  KT_EXPECT_EQ(t, ops->op_gettime(id_of(ro), &ts), 0);
  KT_EXPECT_TRUE(t, ts.tv_sec == 1234 && ts.tv_nsec == 5678);
  KT_EXPECT_EQ(t, ops->op_getres(id_of(ro), &ts), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, ops->op_settime(id_of(ro), &ts), -EACCES);
  KT_EXPECT_EQ(t, ops->op_settime(id_of(rw), &ts), 0);
  KT_EXPECT_EQ(t, settime_calls, 1);
  struct timex_record tx = {};
  KT_EXPECT_EQ(t, ops->op_adjtime(id_of(rw), &tx), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, ops->op_gettime(id_of(other), &ts), -EINVAL);  // no clock behind it
  KT_EXPECT_EQ(t, ops->op_gettime(id_of(1000), &ts), -EINVAL);   // no descriptor
  KT_EXPECT_TRUE(t, ops->op_timer_create == nullptr && ops->op_nanosleep == nullptr);

  // The driver went away: the open files stay, the calls fail.
  down_write(&clk.rwsem);
  clk.zombie = true;
  up_write(&clk.rwsem);
  KT_EXPECT_EQ(t, ops->op_gettime(id_of(ro), &ts), -ENODEV);
  KT_EXPECT_EQ(t, ops->op_settime(id_of(rw), &ts), -ENODEV);
  struct file *f = fget((unsigned)ro);
  KT_ASSERT_TRUE(t, f != nullptr);
  char buf[8];
  KT_EXPECT_EQ(t, f->f_op->read(f, buf, sizeof(buf), nullptr), (ssize_t)-ENODEV);
  KT_EXPECT_EQ(t, f->f_op->ioctl(f, 1, 0), -ENODEV);
  KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLERR);
  fput(f);
  __close_fd(current_task->files, (unsigned)ro);
  __close_fd(current_task->files, (unsigned)rw);
  __close_fd(current_task->files, (unsigned)other);
}

static const struct ktest_case posix_clock_cases[] = {KTEST_CASE(t_fake_clock_device)};
KTEST_SUITE(posix_clock, posix_clock_cases);
