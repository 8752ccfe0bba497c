// The HID debug output: usage names, the "rdesc" dump with units and the
// mapping, the "events" trace of a report and its values, and the 512-byte
// reader queue.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../hid_internal.h"
#include "test_hid.h"

namespace {

constexpr unsigned long UADDR = 0x30000000;
struct test_hid th;

// A vendor application: three 8-bit input values, two features with units 0xe011 and 7.
const u8 vendor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0x09, 0x02, 0x09, 0x03, 0x15, 0x00,
                     0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02, 0x09, 0x04, 0x66, 0x11, 0xe0, 0x95,
                     0x01, 0xb1, 0x02, 0x09, 0x05, 0x65, 0x07, 0xb1, 0x02, 0xc0};

int driver_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_DRIVER);
}
const struct hid_id_entry ids[] = {{BUS_USB, HID_GROUP_ANY, 0x4343, HID_ANY_ID, 0}, {}};
struct hid_driver driver = {};

struct hid_dev *attach(struct ktest *t) {
  if (!driver.name) {
    driver.name = "kt-hid-debug";
    driver.id_table = ids;
    driver.probe = driver_probe;
    if (!KT_EXPECT_EQ(t, hid_register_driver(&driver), 0)) return nullptr;
  }
  memset(&th, 0, sizeof(th));
  struct hid_dev *hdev = test_hid_create(&th, vendor, sizeof(vendor), 0x4343, 0x0001);
  if (!KT_EXPECT_TRUE(t, hdev != nullptr)) return nullptr;
  if (!KT_EXPECT_EQ(t, hid_add_device(hdev), 0)) return nullptr;
  KT_EXPECT_TRUE(t, hdev->driver == &driver);
  return hdev;
}

struct debug_file {
  struct inode inode;
  struct file file;
  int open(struct hid_dev *hdev, const struct file_ops *ops) {
    memset(this, 0, sizeof(*this));
    inode.i_private = hdev;
    file.f_inode = &inode;
    file.f_flags = O_RDONLY | O_NONBLOCK;
    file.f_op = ops;
    return ops->open(&inode, &file);
  }
  ssize_t read(unsigned long ubuf, size_t n) {
    loff_t pos = 0;
    return file.f_op->read(&file, (char *)ubuf, n, &pos);
  }
  void close() { file.f_op->release(&inode, &file); }
};

// Usage names: a named usage, an unnamed one of a named page, an unknown
// page; the Sensor page's id 0x91, listed with three names, takes the first.
void t_usage_names(struct ktest *t) {
  struct {
    u32 usage;
    const char *text;
  } cases[] = {{0x00010030, "GenericDesktop.X"}, {0x00090001, "Button.0001"}, {0xff000001, "ff00.0001"},
               {0x000d0042, "Digitizers.TipSwitch"}, {0x00840002, "Power Device.PresentStatus"},
               {0x00200091, "Sensor.ScannerBarcode"}, {0x00200090, "Sensor.Scanner"}};
  for (auto &c : cases) {
    char *s = hid_resolv_usage(c.usage, nullptr);
    KT_ASSERT_TRUE(t, s != nullptr);
    KT_EXPECT_STREQ(t, s, c.text);
    kfree(s);
  }
}

// "rdesc": the descriptor bytes, the model with its units, the mapping.
void t_rdesc(struct ktest *t) {
  ktest_user_window w(t, UADDR, 4);
  KT_ASSERT_TRUE(t, (bool)w);
  struct hid_dev *hdev = attach(t);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_EQ(t, (unsigned)hdev->debug, 1u);
  debug_file f;
  KT_ASSERT_EQ(t, f.open(hdev, hid_debug_rdesc_ops), 0);
  ssize_t n = f.read(w.user(0), 16000);
  f.close();
  KT_ASSERT_GE(t, n, (ssize_t)1);
  char *text = &w.obj<char>(0);
  text[n] = 0;
  KT_EXPECT_EQ(t, strncmp(text, "06 00 ff 09 01 a1 01 ", 21), 0);
  const char *want[] = {"  INPUT[INPUT]\n    Field(0)\n      Application(ff00.0001)\n      Usage(3)\n        ff00.0001\n",
                        "      Logical Maximum(255)\n",
                        "      Report Size(8)\n      Report Count(3)\n      Report Offset(0)\n      Flags( Variable Absolute )\n",
                        "      Unit(SI Linear : Centimeter*Seconds^-2)\n",
                        "      Unit(Invalid)\n",
                        "  FEATURE[FEATURE]\n",
                        "ff00.0003 ---> Sync.Report\n"};
  for (const char *s : want)
    if (!KT_EXPECT_TRUE(t, strstr(text, s) != nullptr)) ktest_note("missing \"%s\"", s);
  hid_destroy_device(hdev);
}

// "events": a report traced with its bytes and values; a reader that never
// reads holds at most 512 bytes.
void t_events(struct ktest *t) {
  ktest_user_window w(t, UADDR, 1);
  KT_ASSERT_TRUE(t, (bool)w);
  struct hid_dev *hdev = attach(t);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  debug_file f;
  KT_ASSERT_EQ(t, f.open(hdev, &hid_debug_events_ops), 0);
  KT_EXPECT_EQ(t, f.read(w.user(0), 64), (ssize_t)-EAGAIN);
  u8 report[3] = {0x01, 0x02, 0x03};
  hid_input_report(hdev, HID_INPUT_REPORT, report, 3, 1);
  ssize_t n = f.read(w.user(0), 1024);
  KT_ASSERT_GE(t, n, (ssize_t)1);
  char *text = &w.obj<char>(0);
  text[n] = 0;
  KT_EXPECT_STREQ(t, text, "\nreport (size 3) (unnumbered) =  01 02 03\nff00.0001 = 1\nff00.0002 = 2\nff00.0003 = 3\n");
  for (int i = 0; i < 100; i++) hid_input_report(hdev, HID_INPUT_REPORT, report, 3, 1);
  KT_EXPECT_EQ(t, f.read(w.user(0), 4000), (ssize_t)512);
  KT_EXPECT_EQ(t, f.read(w.user(0), 4000), (ssize_t)-EAGAIN);
  // Destroying the device with the file open: the reader gets -5 and can
  // still close.
  hid_destroy_device(hdev);
  KT_EXPECT_EQ(t, f.read(w.user(0), 64), (ssize_t)-EIO);
  f.close();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_usage_names),
    KTEST_CASE(t_rdesc),
    KTEST_CASE(t_events),
};

}  // namespace

KTEST_SUITE(hid_debug, cases);
