// Disk media events on published test disks whose driver reports what
// the test tells it: the event files, polling at a disk's own interval and
// at the system default, the uevents of new events (once each until they
// are cleared), and the media-change question of the block devices, which
// drops the device cache of the old medium.
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/ktest.h"
#include "nolvo/moduleparam.h"
#include "nolvo/string.h"
#include "nolvo/sprintf.h"
#include "nolvo/workqueue.h"
#include "../../drivers/base/tests/device_fixture.h"
#include "test_disk.h"

namespace {

// What the test driver reports, and how often it was asked.
struct {
  unsigned int report;
  unsigned int calls;
  unsigned int last_clearing;
} drv;

unsigned int test_check_events(struct gendisk *, unsigned int clearing) {
  drv.calls++;
  drv.last_clearing = clearing;
  return drv.report;
}

// A published disk with the event capabilities and modes; no driver check when `check` is false.
int add_event_disk(struct test_disk *td, const char *name, u16 caps, u16 modes, bool check = true) {
  test_disk_shape shape;
  shape.add = false;
  int ret = test_disk_init(td, name, 2048, shape);
  if (ret) return ret;
  if (check) td->ops.check_events = test_check_events;
  td->disk->event_caps = caps;
  td->disk->event_modes = modes;
  add_disk(td->disk);
  flush_workqueue(system_freezable_power_efficient_wq);
  return 0;
}

void settle() { flush_workqueue(system_freezable_power_efficient_wq); }

// sysfs with the path of a disk's file at hand.
struct disk_view : device_fixture::sysfs_view {
  char path[96];
  const char *at(const char *disk, const char *file) {
    snprintf(path, sizeof(path), "class/block/%s/%s", disk, file);
    return path;
  }
};

// Sets the system default interval as the command line or a parameter file would.
int set_default_interval(const char *text) {
  for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
    if (!strcmp(kp->name, "block.events_dfl_poll_msecs")) return kp->ops->set(text, kp);
  return -ENOENT;
}

// The calls made while the disk is left alone for 200 ms.
unsigned int calls_while_idle() {
  settle();
  unsigned int before = drv.calls;
  msleep(200);
  settle();
  return drv.calls - before;
}

// Whether the driver is asked three more times while the disk is left
// alone: a disk polled every 20 ms gets there however slowly the checks
// are run, well within 10 s.
bool polled_again() {
  settle();
  unsigned int before = drv.calls;
  for (int waited = 0; drv.calls - before < 3 && waited < 10000; waited += 20) msleep(20);
  return drv.calls - before >= 3;
}

void t_files_and_polling(struct ktest *t) {
  drv = {};
  static struct test_disk a, b;
  KT_ASSERT_EQ(t, add_event_disk(&a, "evpoll",
                                 DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST,
                                 DISK_EVENT_FLAG_POLL | DISK_EVENT_FLAG_UEVENT),
               0);
  KT_EXPECT_EQ(t, drv.calls, 1u);  // checked once when it was added
  disk_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  KT_EXPECT_STREQ(t, v.read(v.at("evpoll", "events")), "media_change eject_request\n");
  KT_EXPECT_STREQ(t, v.read(v.at("evpoll", "events_async")), "");
  KT_EXPECT_STREQ(t, v.read(v.at("evpoll", "events_poll_msecs")), "-1\n");
  // Polled by default, but the default interval is 0.
  KT_EXPECT_EQ(t, calls_while_idle(), 0u);
  struct row {
    const char *text;
    ssize_t ret;
    const char *reads;
    bool polled;
  };
  static const row rows[] = {
      {"20", 2, "20\n", true},
      {"0", 1, "0\n", false},
      {"-2", -EINVAL, "0\n", false},
      {"often", -EINVAL, "0\n", false},
      {"20\n", 3, "20\n", true},
      {"-1", 2, "-1\n", false},  // back to the default: none
  };
  for (const row &r : rows) {
    KT_EXPECT_EQ(t, v.write(v.at("evpoll", "events_poll_msecs"), r.text), r.ret);
    KT_EXPECT_STREQ(t, v.read(v.at("evpoll", "events_poll_msecs")), r.reads);
    if (r.polled) KT_EXPECT_TRUE(t, polled_again());
    else KT_EXPECT_EQ(t, calls_while_idle(), 0u);
  }
  // A system default polls the disks that have no interval of their own.
  KT_EXPECT_EQ(t, set_default_interval("20"), 0);
  KT_EXPECT_TRUE(t, polled_again());
  KT_EXPECT_EQ(t, set_default_interval("soon"), -EINVAL);
  KT_EXPECT_EQ(t, set_default_interval("0"), 0);
  KT_EXPECT_EQ(t, calls_while_idle(), 0u);
  // A disk whose driver has no check: no event state, nothing to set.
  KT_ASSERT_EQ(t, add_event_disk(&b, "evnone", DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_FLAG_UEVENT, false), 0);
  KT_EXPECT_TRUE(t, b.disk->events_state == nullptr);
  KT_EXPECT_STREQ(t, v.read(v.at("evnone", "events_poll_msecs")), "-1\n");
  KT_EXPECT_EQ(t, v.write(v.at("evnone", "events_poll_msecs"), "100"), -ENODEV);
  test_disk_exit(&b);
  test_disk_exit(&a);
}

// The first byte of block 0 as the device cache has it.
int cached_byte(struct bdev *bdev) {
  struct buffer_head *bh = __bread_gfp(bdev, 0, 512, 0);
  if (!bh) return -1;
  int b = (unsigned char)bh->b_bytes[0];
  brelse(bh);
  return b;
}

// A check asked for now: the uevents it sent.
unsigned int check_now(struct gendisk *disk) {
  device_fixture::listen_uevents();
  disk_events_flush(disk, 0);
  settle();
  device_fixture::stop_uevents();
  return device_fixture::uevents_seen;
}

void t_uevents_and_media_change(struct ktest *t) {
  drv = {};
  static struct test_disk a, quiet;
  KT_ASSERT_EQ(t, add_event_disk(&a, "evchg", DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST,
                                 DISK_EVENT_FLAG_UEVENT),
               0);
  struct bdev *bdev = test_disk_open(&a, BDEV_MODE_READ);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  settle();  // the check the open's end may ask for
  drv.report = DISK_EVENT_MEDIA_CHANGE;
  KT_EXPECT_EQ(t, check_now(a.disk), 1u);
  KT_EXPECT_TRUE(t, device_fixture::uevent_starts("change@"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("DISK_MEDIA_CHANGE=1"));
  KT_EXPECT_FALSE(t, device_fixture::uevent_has("DISK_EJECT_REQUEST=1"));
  // Reported again before anyone cleared it: no second uevent.
  KT_EXPECT_EQ(t, check_now(a.disk), 0u);
  // An eject request is new; the media change is not.
  drv.report = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  KT_EXPECT_EQ(t, check_now(a.disk), 1u);
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("DISK_EJECT_REQUEST=1"));
  KT_EXPECT_FALSE(t, device_fixture::uevent_has("DISK_MEDIA_CHANGE=1"));
  // The media-change question clears both, once, and drops what the
  // device cache held of the old medium.
  drv.report = 0;
  test_disk_data(&a, 0)[0] = 0x11;
  KT_EXPECT_EQ(t, cached_byte(bdev), 0x11);
  test_disk_data(&a, 0)[0] = 0x22;  // the new medium
  KT_EXPECT_EQ(t, cached_byte(bdev), 0x11);
  clear_bit(DISK_STATE_RESCAN_DUE, &a.disk->state_bits);
  KT_EXPECT_TRUE(t, bdev_check_media_change(bdev));
  KT_EXPECT_EQ(t, cached_byte(bdev), 0x22);
  KT_EXPECT_EQ(t, drv.last_clearing, (unsigned int)(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST));
  KT_EXPECT_TRUE(t, test_bit(DISK_STATE_RESCAN_DUE, &a.disk->state_bits));
  KT_EXPECT_FALSE(t, bdev_check_media_change(bdev));
  // Both at once after the clearing: one uevent with both variables.
  drv.report = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  KT_EXPECT_EQ(t, check_now(a.disk), 1u);
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("DISK_MEDIA_CHANGE=1"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("DISK_EJECT_REQUEST=1"));
  drv.report = 0;
  blkdev_put(bdev, BDEV_MODE_READ);
  settle();

  // Without uevents: events still gather and answer the question, silently.
  KT_ASSERT_EQ(t, add_event_disk(&quiet, "evquiet", DISK_EVENT_MEDIA_CHANGE, 0), 0);
  disk_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  KT_EXPECT_STREQ(t, v.read(v.at("evquiet", "events")), "");
  struct bdev *qb = test_disk_open(&quiet, BDEV_MODE_READ);
  KT_ASSERT_TRUE(t, !IS_ERR(qb));
  settle();
  drv.report = DISK_EVENT_MEDIA_CHANGE;
  KT_EXPECT_EQ(t, check_now(quiet.disk), 0u);
  drv.report = 0;
  KT_EXPECT_TRUE(t, bdev_check_media_change(qb));
  KT_EXPECT_FALSE(t, bdev_check_media_change(qb));
  blkdev_put(qb, BDEV_MODE_READ);
  settle();
  test_disk_exit(&quiet);
  test_disk_exit(&a);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_files_and_polling),
    KTEST_CASE(t_uevents_and_media_change),
};

} // namespace

KTEST_SUITE(disk_events, cases);
KTEST_TIMING(disk_events);
