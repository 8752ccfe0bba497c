// hidraw through its file operations: reports read whole or cut, the ring
// of 63 per reader, the ioctls and their records, output and feature
// reports to the transport, power and open counting, unplugging with a
// blocked reader, and the 64-minor limit.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"
#include "nolvo/hidraw.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "test_hid.h"

namespace {

constexpr unsigned long UADDR = 0x30000000;
ktest_capture_buffer<4096> cap;


const struct hid_id_entry ids[] = {{BUS_USB, HID_GROUP_ANY, 0x1234, 0x4321, 0}, {}};
struct hid_driver raw_driver = {};
// The default bind without the input mapping, so that only hidraw opens the transport.
int raw_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_DEFAULT & ~HID_CONN_INPUT);
}

struct test_hid th;

// A bound device with hidraw attached.
struct hid_dev *attach(struct ktest *t) {
  memset(&th, 0, sizeof(th));
  struct hid_dev *hdev = test_hid_create(&th, test_hid_keyboard, sizeof(test_hid_keyboard), 0x1234, 0x4321);
  if (!KT_EXPECT_TRUE(t, hdev != nullptr)) return nullptr;
  strscpy(hdev->name, "A device named with thirty ch.", sizeof(hdev->name));
  if (!KT_EXPECT_EQ(t, hid_add_device(hdev), 0)) return nullptr;
  if (!raw_driver.name) {
    raw_driver.name = "kt-hidraw";
    raw_driver.id_table = ids;
    raw_driver.probe = raw_probe;
    KT_EXPECT_EQ(t, hid_register_driver(&raw_driver), 0);
  }
  if (!KT_EXPECT_TRUE(t, hdev->hidraw != nullptr)) return nullptr;
  return hdev;
}

using node = test_hidraw_node;

void report(struct hid_dev *hdev, u8 first, unsigned int len = 8) {
  u8 r[8] = {first, 0, 4, 5, 6, 7, 8, 9};
  hid_input_report(hdev, HID_INPUT_REPORT, r, len, 1);
}

// Reads: one report per read, cut to the buffer; a non-blocking empty read
// -11; a reader that never reads keeps 63 reports and loses the rest, the
// other reader unaffected; power and open calls around the first and last file.
void t_reports(struct ktest *t) {
  struct hid_dev *hdev = attach(t);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  node a, b;
  KT_ASSERT_EQ(t, a.open(hdev, O_RDONLY | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, th.opens, 1);
  KT_EXPECT_EQ(t, th.last_power, PM_HINT_FULLON);
  KT_ASSERT_EQ(t, b.open(hdev, O_RDONLY | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, th.opens, 1);
  KT_EXPECT_EQ(t, a.read(w.user(0), 16), -11);
  KT_EXPECT_EQ(t, a.poll(), POLLOUT | POLLWRNORM);
  report(hdev, 0x01);
  KT_EXPECT_EQ(t, a.poll(), POLLOUT | POLLWRNORM | POLLIN | POLLRDNORM);
  KT_EXPECT_EQ(t, a.read(w.user(0), 4), 4);  // the other 4 bytes are gone
  KT_EXPECT_EQ(t, w.obj<u8>(0), 0x01);
  KT_EXPECT_EQ(t, w.obj<u8>(3), 5);
  KT_EXPECT_EQ(t, a.read(w.user(0), 16), -11);
  KT_EXPECT_EQ(t, b.read(w.user(0), 16), 8);
  KT_EXPECT_EQ(t, w.obj<u8>(7), 9);
  // 70 reports: reader a reads them all as they come, b none.
  for (int i = 0; i < 70; i++) {
    report(hdev, (u8)i);
    KT_EXPECT_EQ(t, a.read(w.user(0), 8), 8);
  }
  int queued = 0;
  while (b.read(w.user(0), 8) == 8) {
    if (queued == 0) KT_EXPECT_EQ(t, w.obj<u8>(0), 0);
    queued++;
  }
  KT_EXPECT_EQ(t, queued, 63);
  KT_EXPECT_EQ(t, w.obj<u8>(0), 62);
  // A read into a bad buffer: -14, and the report is kept for the next read.
  report(hdev, 0x33);
  KT_EXPECT_EQ(t, a.read(0xbfff0000, 8), -14);
  report(hdev, 0x44);  // b's ring holds both, freed at release
  a.close();
  KT_EXPECT_EQ(t, th.closes, 0);
  b.close();
  KT_EXPECT_EQ(t, th.closes, 1);
  KT_EXPECT_EQ(t, th.last_power, PM_HINT_NORMAL);
  // A failing open of the transport: the power hint is taken back.
  th.open_result = -5;
  KT_EXPECT_EQ(t, a.open(hdev), -5);
  th.open_result = 0;
  hid_destroy_device(hdev);
}

// The ioctls and writes.
void t_ioctls_and_writes(struct ktest *t) {
  struct hid_dev *hdev = attach(t);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  ktest_user_window w(t, UADDR, 3);
  KT_ASSERT_TRUE(t, (bool)w);
  node f;
  KT_ASSERT_EQ(t, f.open(hdev, O_RDWR), 0);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_DESC_SIZE, w.user(0)), 0);
  KT_EXPECT_EQ(t, w.obj<u32>(0), (u32)sizeof(test_hid_keyboard));
  w.obj<u32>(0) = 4096;
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_DESC, w.user(0)), -22);
  w.obj<u32>(0) = 10;
  memset(&w.obj<u8>(4), 0xaa, 16);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_DESC, w.user(0)), 0);
  KT_EXPECT_EQ(t, memcmp(&w.obj<u8>(4), test_hid_keyboard, 10), 0);
  KT_EXPECT_EQ(t, w.obj<u8>(14), 0xaa);
  w.obj<u32>(0) = 4095;
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_DESC, w.user(0)), 0);
  KT_EXPECT_EQ(t, memcmp(&w.obj<u8>(4), test_hid_keyboard, sizeof(test_hid_keyboard)), 0);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_INFO, w.user(0)), 0);
  KT_EXPECT_EQ(t, w.obj<u32>(0), 3u);
  KT_EXPECT_EQ(t, w.obj<s16>(4), 0x1234);
  KT_EXPECT_EQ(t, w.obj<s16>(6), 0x4321);
  memset(&w.obj<u8>(0), 0xaa, 64);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_NAME(16), w.user(0)), 16);
  KT_EXPECT_EQ(t, memcmp(&w.obj<u8>(0), "A device named w", 16), 0);
  KT_EXPECT_EQ(t, w.obj<u8>(16), 0xaa);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_NAME(64), w.user(0)), 31);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_PHYS(64), w.user(0)), 16);
  KT_EXPECT_STREQ(t, (const char *)&w.obj<u8>(0), "test-hid/input0");
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_UNIQ(64), w.user(0)), 1);
  // Unknown requests: a read number -25, others -22, another type -22.
  KT_EXPECT_EQ(t, f.ioctl(hidraw_ioc(2, 9, 4), w.user(0)), -25);
  KT_EXPECT_EQ(t, f.ioctl(hidraw_ioc(1, 9, 4), w.user(0)), -22);
  KT_EXPECT_EQ(t, f.ioctl(0x80045401, w.user(0)), -22);
  // Writes: too short and too long refused; an output report by interrupt;
  // with the quirk, or without output_report, by Set_Report.
  cap.start();
  KT_EXPECT_EQ(t, f.write(w.user(0), 1), -22);
  KT_EXPECT_EQ(t, f.write(w.user(0), 8193), -22);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("passed too short report"));
  KT_EXPECT_TRUE(t, cap.has("passed too large report"));
  w.obj<u8>(0) = 0;
  w.obj<u8>(1) = 0x02;
  KT_EXPECT_EQ(t, f.write(w.user(0), 2), 2);
  KT_EXPECT_EQ(t, th.outputs, 1);
  KT_EXPECT_EQ(t, th.raw_requests, 0);
  hdev->quirks |= HID_Q_NO_OUTPUT_ON_INTERRUPT;
  KT_EXPECT_EQ(t, f.write(w.user(0), 2), 2);
  hdev->quirks &= ~HID_Q_NO_OUTPUT_ON_INTERRUPT;
  KT_EXPECT_EQ(t, th.outputs, 1);
  KT_EXPECT_EQ(t, th.raw_requests, 1);
  KT_EXPECT_EQ(t, th.last_request, HID_REQ_SET_REPORT);
  KT_EXPECT_EQ(t, th.last_kind, (unsigned int)HID_OUTPUT_REPORT);
  th.output_result = -ENOSYS;
  KT_EXPECT_EQ(t, f.write(w.user(0), 2), 2);
  KT_EXPECT_EQ(t, th.raw_requests, 2);
  th.output_result = 0;
  KT_EXPECT_EQ(t, f.write(0xbfff0000, 4), -14);
  // Feature reports: set sends the bytes with request 9; get reads them back.
  w.obj<u8>(0) = 5;
  w.obj<u8>(1) = 0x77;
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_SET_FEATURE(2), w.user(0)), 2);
  KT_EXPECT_EQ(t, th.last_kind, (unsigned int)HID_FEATURE_REPORT);
  KT_EXPECT_EQ(t, th.last_reportnum, 5);
  KT_EXPECT_EQ(t, th.last_bytes[1], 0x77);
  th.answer[0] = 5;
  th.answer[1] = 0x66;
  th.answer[2] = 0x55;
  th.answer_len = 3;
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_FEATURE(16), w.user(0)), 3);
  KT_EXPECT_EQ(t, th.last_request, HID_REQ_GET_REPORT);
  KT_EXPECT_EQ(t, w.obj<u8>(2), 0x55);
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_FEATURE(1), w.user(0)), -22);
  th.answer_len = -32;
  KT_EXPECT_EQ(t, f.ioctl(HIDRAW_GET_FEATURE(16), w.user(0)), -32);
  f.close();
  hid_destroy_device(hdev);
}

struct blocked_read {
  node *f;
  unsigned long ubuf;
  ssize_t result;
  bool done;
};

int reader_fn(void *data) {
  struct blocked_read *r = (struct blocked_read *)data;
  r->result = r->f->read(r->ubuf, 8);
  WRITE_ONCE(r->done, true);
  return 0;
}

// Unplugging with a reader blocked: it returns -5, poll reports error and
// hang-up, new opens -19; the minor comes free only when the file closes.
void t_unplug(struct ktest *t) {
  struct hid_dev *hdev = attach(t);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  unsigned int minor = hdev->hidraw->minor;
  static node f;
  KT_ASSERT_EQ(t, f.open(hdev), 0);
  static struct blocked_read r;
  r = {&f, 0xbfff0000, 0, false};
  struct task_struct *k = kthread_run(reader_fn, &r, "kt-hidraw-rd");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  msleep(50);
  KT_EXPECT_FALSE(t, READ_ONCE(r.done));
  hid_destroy_device(hdev);
  for (int i = 0; i < 200 && !READ_ONCE(r.done); i++) msleep(5);
  KT_EXPECT_TRUE(t, READ_ONCE(r.done));
  KT_EXPECT_EQ(t, r.result, -5);
  KT_EXPECT_EQ(t, f.poll(), POLLOUT | POLLWRNORM | POLLERR | POLLHUP);
  KT_EXPECT_EQ(t, th.closes, 1);
  node g;
  KT_EXPECT_EQ(t, g.open_minor(minor), -19);
  // The minor is still held: a new device takes another one.
  struct hid_dev *next = attach(t);
  KT_ASSERT_TRUE(t, next != nullptr);
  KT_EXPECT_NE(t, next->hidraw->minor, minor);
  hid_destroy_device(next);
  f.close();
  next = attach(t);
  KT_ASSERT_TRUE(t, next != nullptr);
  KT_EXPECT_EQ(t, next->hidraw->minor, minor);
  hid_destroy_device(next);
}

// 64 minors: the 65th device gets no node (-22).
void t_minor_limit(struct ktest *t) {
  static struct test_hid many[HIDRAW_MAX_DEVICES + 1];
  static struct hid_dev *devs[HIDRAW_MAX_DEVICES + 1];
  int connected = 0, ret = 0, n = 0;
  for (; n <= (int)HIDRAW_MAX_DEVICES; n++) {
    memset(&many[n], 0, sizeof(many[n]));
    devs[n] = test_hid_create(&many[n], test_hid_keyboard, sizeof(test_hid_keyboard), 0xbeef, (u32)n);
    KT_ASSERT_TRUE(t, devs[n] != nullptr);
    KT_ASSERT_EQ(t, hid_add_device(devs[n]), 0);
    ret = hidraw_connect(devs[n]);
    if (ret) break;
    connected++;
  }
  KT_EXPECT_EQ(t, connected, (int)HIDRAW_MAX_DEVICES);
  KT_EXPECT_EQ(t, ret, -22);
  for (int i = 0; i <= n && i <= (int)HIDRAW_MAX_DEVICES; i++) {
    if (i < connected) hidraw_disconnect(devs[i]);
    hid_destroy_device(devs[i]);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_reports),
    KTEST_CASE(t_ioctls_and_writes),
    KTEST_CASE(t_unplug),
    KTEST_CASE(t_minor_limit),
};

}  // namespace

KTEST_SUITE(hidraw, cases);
