// The watchdog core with a fake driver: open starts it, 'V' then close
// stops it, a close without 'V' or with nowayout leaves it running and
// pinged, the timeout checks, the worker's pings for short hardware periods
// and postponed pings, and the misc device on minor 130 (id 1 when a legacy
// driver holds it).
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/watchdog.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/miscdevice.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../watchdog_internal.h"

namespace {

int starts, stops, pings;
int fake_start(struct watchdog_device *) { return ++starts, 0; }
int fake_stop(struct watchdog_device *) { return ++stops, 0; }
int fake_ping(struct watchdog_device *) { return ++pings, 0; }
const struct watchdog_driver_ops fake_ops = {
    .start = fake_start,
    .stop = fake_stop,
    .ping = fake_ping,
};
const struct watchdog_ident fake_info = {WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE | WDIOF_SETTIMEOUT, 1, "fake watchdog"};

constexpr unsigned long UADDR = 0x30000000;

// One watchdog, registered for the case, and a file on it.
struct fixture {
  struct watchdog_device wdd = {};
  struct inode inode = {};
  struct file file = {};
  int reg;
  fixture(unsigned int min_hw = 0, unsigned int max_hw = 0) {
    starts = stops = pings = 0;
    wdd.info = &fake_info;
    wdd.ops = &fake_ops;
    wdd.timeout = 30;
    wdd.min_hw_heartbeat_ms = min_hw;
    wdd.max_hw_heartbeat_ms = max_hw;
    reg = watchdog_register_device(&wdd);
    if (!reg) {
      inode.i_rdev = MKDEV(MAJOR(watchdog_devt), (unsigned int)wdd.id);
      inode.i_cdev = &wdd.cdev_state->cdev;
    }
  }
  ~fixture() {
    if (!reg) watchdog_unregister_device(&wdd);
  }
  int open() { return watchdog_fops.open(&inode, &file); }
  int close() { return watchdog_fops.release(&inode, &file); }
  long ioctl(unsigned int cmd, unsigned long arg) { return watchdog_fops.ioctl(&file, cmd, arg); }
};

ssize_t write_text(ktest_user_window &w, struct file *f, const char *text) {
  size_t n = strlen(text);
  memcpy(&w.obj<char>(0), text, n);
  loff_t pos = 0;
  return watchdog_fops.write(f, (const char *)w.user(0), n, &pos);
}

}  // namespace

static void t_magic_close(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  fixture f;
  KT_ASSERT_EQ(t, f.reg, 0);
  KT_EXPECT_EQ(t, f.wdd.id, 0);
  KT_ASSERT_EQ(t, f.open(), 0);
  KT_EXPECT_EQ(t, starts, 1);
  struct file second = {};
  KT_EXPECT_EQ(t, watchdog_fops.open(&f.inode, &second), -EBUSY);
  // 'V' anywhere in a write allows the close to stop it.
  KT_EXPECT_EQ(t, write_text(w, &f.file, "xVy"), 3);
  KT_EXPECT_EQ(t, pings, 1);
  KT_EXPECT_EQ(t, f.close(), 0);
  KT_EXPECT_EQ(t, stops, 1);
  KT_EXPECT_FALSE(t, watchdog_active(&f.wdd));

  // Without 'V' (a later write clears it) the watchdog keeps running, pinged once more.
  KT_ASSERT_EQ(t, f.open(), 0);
  KT_EXPECT_EQ(t, write_text(w, &f.file, "V"), 1);
  KT_EXPECT_EQ(t, write_text(w, &f.file, "x"), 1);
  int before = pings;
  KT_EXPECT_EQ(t, f.close(), 0);
  KT_EXPECT_EQ(t, stops, 1);
  KT_EXPECT_EQ(t, pings, before + 1);
  KT_EXPECT_TRUE(t, watchdog_active(&f.wdd));
  // Reopened, the status shows the keepalive; 'V' then stops it.
  KT_ASSERT_EQ(t, f.open(), 0);
  KT_EXPECT_EQ(t, starts, 2);  // already active: not started again
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_KEEPALIVE, 0), 0);
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_GETSTATUS, w.user(64)), 0);
  KT_EXPECT_EQ(t, w.obj<int>(64) & WDIOF_KEEPALIVEPING, WDIOF_KEEPALIVEPING);
  KT_EXPECT_EQ(t, write_text(w, &f.file, "V"), 1);
  KT_EXPECT_EQ(t, f.close(), 0);
  KT_EXPECT_EQ(t, stops, 2);
}

static void t_nowayout_and_timeouts(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  fixture f;
  KT_ASSERT_EQ(t, f.reg, 0);
  f.wdd.min_timeout = 5;
  KT_ASSERT_EQ(t, f.open(), 0);
  static const struct {
    int value;
    long ret;
  } rows[] = {{4294968, -EINVAL}, {4, -EINVAL}, {10, 0}, {4294967, 0}};
  for (const auto &r : rows) {
    w.obj<int>(0) = r.value;
    KT_EXPECT_EQ(t, f.ioctl(WDIOC_SETTIMEOUT, w.user(0)), r.ret);
    if (!r.ret) KT_EXPECT_EQ(t, w.obj<int>(0), r.value);  // read back as the timeout
  }
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_GETTIMELEFT, w.user(0)), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_SETPRETIMEOUT, w.user(0)), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, f.ioctl(0x12345678, 0), -ENOTTY);
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_GETSUPPORT, w.user(0)), 0);
  KT_EXPECT_STREQ(t, &w.obj<char>(8), "fake watchdog");

  // nowayout: neither the disable option nor 'V' stops it.
  watchdog_set_nowayout(&f.wdd, true);
  w.obj<int>(0) = WDIOS_DISABLECARD;
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_SETOPTIONS, w.user(0)), -EBUSY);
  KT_EXPECT_EQ(t, write_text(w, &f.file, "V"), 1);
  KT_EXPECT_EQ(t, f.close(), 0);
  KT_EXPECT_EQ(t, stops, 0);
  KT_EXPECT_TRUE(t, watchdog_active(&f.wdd));
  f.wdd.status &= ~(1ul << WDOG_NO_WAY_OUT);
  KT_ASSERT_EQ(t, f.open(), 0);
  w.obj<int>(0) = WDIOS_DISABLECARD;
  KT_EXPECT_EQ(t, f.ioctl(WDIOC_SETOPTIONS, w.user(0)), 0);
  KT_EXPECT_EQ(t, stops, 1);
  KT_EXPECT_EQ(t, f.close(), 0);
}

static void t_worker_pings(struct ktest *t) {
  {
    // A hardware period of 1 s under a 30 s timeout: the worker pings every 0.5 s.
    fixture f(0, 1000);
    KT_ASSERT_EQ(t, f.reg, 0);
    KT_ASSERT_EQ(t, f.open(), 0);
    msleep(1300);
    KT_EXPECT_GE(t, pings, 2);
    KT_EXPECT_LE(t, pings, 3);
    f.wdd.status &= ~(1ul << WDOG_NO_WAY_OUT);
    ktest_user_window w(t, UADDR);
    KT_ASSERT_TRUE(t, (bool)w);
    KT_EXPECT_EQ(t, write_text(w, &f.file, "V"), 1);
    KT_EXPECT_EQ(t, f.close(), 0);
    int after = pings;
    msleep(700);
    KT_EXPECT_EQ(t, pings, after);  // stopped: no more pings
  }
  {
    // A minimum of 1 s between hardware pings: the second is postponed.
    fixture f(1000, 0);
    KT_ASSERT_EQ(t, f.reg, 0);
    KT_ASSERT_EQ(t, f.open(), 0);
    KT_EXPECT_EQ(t, f.ioctl(WDIOC_KEEPALIVE, 0), 0);
    KT_EXPECT_EQ(t, pings, 0);  // within 1 s of the start
    unsigned long end = jiffies + 3 * HZ;
    while (pings == 0 && time_before(jiffies, end)) msleep(20);
    KT_EXPECT_EQ(t, pings, 1);
    ktest_user_window w(t, UADDR);
    KT_ASSERT_TRUE(t, (bool)w);
    KT_EXPECT_EQ(t, write_text(w, &f.file, "V"), 1);
    KT_EXPECT_EQ(t, f.close(), 0);
  }
}

static void t_legacy_minor(struct ktest *t) {
  {
    fixture f;
    KT_ASSERT_EQ(t, f.reg, 0);
    KT_EXPECT_EQ(t, f.wdd.id, 0);
    // The misc node reaches watchdog 0.
    struct inode misc = {};
    misc.i_rdev = MKDEV(MISC_MAJOR, WATCHDOG_MINOR);
    KT_ASSERT_EQ(t, watchdog_fops.open(&misc, &f.file), 0);
    KT_EXPECT_EQ(t, starts, 1);
    KT_EXPECT_EQ(t, watchdog_fops.release(&misc, &f.file), 0);  // no magic close yet: stays running
    KT_EXPECT_TRUE(t, watchdog_active(&f.wdd));
    f.wdd.ops->stop(&f.wdd);
  }
  static const struct file_ops none = {};
  static struct misc_device legacy = {WATCHDOG_MINOR, "legacy-wdt", &none, {}, nullptr, nullptr, nullptr, nullptr, 0};
  KT_ASSERT_EQ(t, misc_register(&legacy), 0);
  {
    fixture f;
    KT_EXPECT_EQ(t, f.reg, 0);
    KT_EXPECT_EQ(t, f.wdd.id, 1);
  }
  misc_deregister(&legacy);
}

// Drivers reach the registration and timeout calls.
static void t_exports(struct ktest *t) {
  static const struct ktest_export watchdog_exports[] = {
      KTEST_EXPORT(watchdog_register_device),
      KTEST_EXPORT(devm_watchdog_register_device),
      KTEST_EXPORT(watchdog_unregister_device),
      KTEST_EXPORT(watchdog_init_timeout),
      KTEST_EXPORT(watchdog_set_restart_priority),
      KTEST_EXPORT(watchdog_set_last_hw_keepalive),
  };
  ktest_expect_exported(t, watchdog_exports);
}

static const struct ktest_case watchdog_cases[] = {
    KTEST_CASE(t_magic_close),
    KTEST_CASE(t_nowayout_and_timeouts),
    KTEST_CASE(t_worker_pings),
    KTEST_CASE(t_legacy_minor),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(watchdog, watchdog_cases);
KTEST_TIMING(watchdog);
