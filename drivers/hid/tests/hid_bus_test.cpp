// The "hid" bus: adding devices (names, modalias, refusals), binding by id
// table and "new_id", the default bind with its connect line, failing
// probes, listeners, special drivers taking devices from yielding ones, the
// parameters; and the quirk tables, rules and dynamic list.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/hid.h"
#include "nolvo/hidraw.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "test_hid.h"

namespace {

ktest_capture_buffer<8192> cap;


bool sysfs_ready() {
  init_mkdir("/kt-sys", 0755);
  int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
  return !m || m == -EBUSY;
}

// Reads a sysfs file into buf (NUL-terminated): the length or an error.
ssize_t read_file(const char *path, char *buf, size_t size) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, size - 1, &pos);
  filp_close(f, nullptr);
  if (n >= 0) buf[n] = 0;
  return n;
}

ssize_t write_file(const char *path, const char *text) {
  struct file *f = filp_open(path, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return n;
}

// ---- the drivers of the cases ---------------------------------------------------------------------

int probes, removes, probe_result;
bool yield_now;  // what the generic test driver's match answers: false while true

int counting_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  probes++;
  if (probe_result) return probe_result;
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_DEFAULT);
}
void counting_remove(struct hid_dev *hdev) {
  removes++;
  hid_hw_stop(hdev);
}
bool generic_match(struct hid_dev *, bool) { return !yield_now; }

const struct hid_id_entry kbd_ids[] = {{BUS_USB, HID_GROUP_ANY, 0x1234, 0x5678, 0}, {}};
const struct hid_id_entry any_ids[] = {{HID_BUS_ANY, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0}, {}};

struct test_hid a, b;

struct hid_dev *add(struct ktest *t, struct test_hid *th, u32 vendor, u32 product) {
  memset(th, 0, sizeof(*th));
  struct hid_dev *hdev = test_hid_create(th, test_hid_keyboard, sizeof(test_hid_keyboard), vendor, product);
  if (!KT_EXPECT_TRUE(t, hdev != nullptr)) return nullptr;
  cap.start();
  int ret = hid_add_device(hdev);
  cap.stop();
  if (!KT_EXPECT_EQ(t, ret, 0)) {
    hid_destroy_device(hdev);
    th->hdev = nullptr;
    return nullptr;
  }
  return hdev;
}

// Adding: the name, the group from the pre-scan, modalias and uevent text,
// the descriptor file empty until a parse; a second add -16; transports
// without raw_request -22; an ignored device -19.
void t_add_devices(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  struct hid_dev *hdev = add(t, &a, 0x1234, 0x5678);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  const char *name = dev_name(&hdev->dev);
  KT_EXPECT_EQ(t, (int)strlen(name), 19);
  KT_EXPECT_EQ(t, strncmp(name, "0003:1234:5678.", 15), 0);
  KT_EXPECT_TRUE(t, hdev->status & HID_ST_ADDED);
  KT_EXPECT_EQ(t, hdev->group, HID_GROUP_GENERIC);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);
  char path[128], buf[256];
  snprintf(path, sizeof(path), "/kt-sys/bus/hid/devices/%s/modalias", name);
  KT_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "hid:b0003g0001v00001234p00005678\n");
  snprintf(path, sizeof(path), "/kt-sys/bus/hid/devices/%s/report_descriptor", name);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), 0);
  cap.start();
  KT_EXPECT_EQ(t, hid_add_device(hdev), -16);
  cap.stop();
  hid_destroy_device(hdev);

  memset(&b, 0, sizeof(b));
  struct hid_dev *no_raw = test_hid_create(&b, test_hid_keyboard, sizeof(test_hid_keyboard), 0x1234, 0x5678);
  KT_ASSERT_TRUE(t, no_raw != nullptr);
  no_raw->transport = &test_hid_ops_no_raw;
  cap.start();
  KT_EXPECT_EQ(t, hid_add_device(no_raw), -22);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("transport driver missing .raw_request()"));
  hid_destroy_device(no_raw);

  struct hid_dev *ignored = test_hid_create(&b, test_hid_keyboard, sizeof(test_hid_keyboard), 0x0460, 0x0004);
  KT_ASSERT_TRUE(t, ignored != nullptr);
  KT_EXPECT_EQ(t, hid_add_device(ignored), -19);
  KT_EXPECT_EQ(t, ignored->quirks, (u32)HID_Q_IGNORE);
  hid_destroy_device(ignored);

  // A transport whose parse fails passes its error on.
  struct hid_dev *bad = test_hid_create(&b, test_hid_keyboard, sizeof(test_hid_keyboard), 0x1234, 0x5678);
  KT_ASSERT_TRUE(t, bad != nullptr);
  b.parse_result = -71;
  KT_EXPECT_EQ(t, hid_add_device(bad), -71);
  hid_destroy_device(bad);
}

// The default bind (a driver without probe): parsed, started, input and
// hidraw attached and the connect line; unbinding stops the transport and
// discards the model. A failing probe leaves the device unbound and unparsed.
void t_bind_default_and_failing(struct ktest *t) {
  static struct hid_driver plain = {};
  plain.name = "kt-hid-plain";
  plain.id_table = kbd_ids;
  struct hid_dev *hdev = add(t, &a, 0x1234, 0x5678);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  cap.start();
  int ret = hid_register_driver(&plain);
  cap.stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, hdev->driver == &plain);
  KT_EXPECT_TRUE(t, hdev->status & HID_ST_PARSED);
  KT_EXPECT_EQ(t, a.starts, 1);
  KT_EXPECT_EQ(t, hdev->claimed, (unsigned int)(HID_CLAIM_INPUT | HID_CLAIM_HIDRAW));
  KT_ASSERT_TRUE(t, hdev->hidraw != nullptr);
  char line[128];
  snprintf(line, sizeof(line), "hidraw%u: USB HID v1.11 Keyboard [Test HID device] on test-hid/input0",
           hdev->hidraw->minor);
  if (!KT_EXPECT_TRUE(t, cap.has(line))) ktest_note("wanted \"%s\"", line);
  char path[128], buf[256];
  snprintf(path, sizeof(path), "/kt-sys/bus/hid/devices/%s/report_descriptor", dev_name(&hdev->dev));
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), (ssize_t)sizeof(test_hid_keyboard));
  KT_EXPECT_EQ(t, memcmp(buf, test_hid_keyboard, sizeof(test_hid_keyboard)), 0);
  snprintf(path, sizeof(path), "/kt-sys/bus/hid/devices/%s/country", dev_name(&hdev->dev));
  hdev->country = 0x121;
  KT_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "21\n");
  hid_unregister_driver(&plain);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);
  KT_EXPECT_EQ(t, a.stops, 1);
  KT_EXPECT_FALSE(t, hdev->status & HID_ST_PARSED);
  KT_EXPECT_EQ(t, hdev->claimed, 0u);
  KT_EXPECT_LT(t, read_file(path, buf, sizeof(buf)), 0);  // "country" went with the listeners

  static struct hid_driver failing = {};
  failing.name = "kt-hid-failing";
  failing.id_table = kbd_ids;
  failing.probe = counting_probe;
  probes = 0;
  probe_result = -5;
  KT_ASSERT_EQ(t, hid_register_driver(&failing), 0);
  KT_EXPECT_EQ(t, probes, 1);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);
  KT_EXPECT_FALSE(t, hdev->status & HID_ST_PARSED);
  hid_unregister_driver(&failing);
  probe_result = 0;
  hid_destroy_device(hdev);
}

// "new_id": three numbers add an id and bind matching devices; two are refused.
void t_new_id(struct ktest *t) {
  static struct hid_driver dyn = {};
  dyn.name = "kt-hid-dyn";
  dyn.probe = counting_probe;
  dyn.remove = counting_remove;
  probes = removes = 0;
  KT_ASSERT_TRUE(t, sysfs_ready());
  struct hid_dev *hdev = add(t, &a, 0x1234, 0x5678);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_ASSERT_EQ(t, hid_register_driver(&dyn), 0);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);
  KT_EXPECT_EQ(t, write_file("/kt-sys/bus/hid/drivers/kt-hid-dyn/new_id", "3 1234"), -22);
  KT_EXPECT_EQ(t, write_file("/kt-sys/bus/hid/drivers/kt-hid-dyn/new_id", "3 1234 5678\n"), 12);
  KT_EXPECT_TRUE(t, hdev->driver == &dyn);
  KT_EXPECT_EQ(t, probes, 1);
  const struct hid_id_entry *id = hid_match_device(hdev, &dyn);
  KT_ASSERT_TRUE(t, id != nullptr);
  KT_EXPECT_EQ(t, id->group, HID_GROUP_ANY);
  KT_EXPECT_EQ(t, id->driver_data, 0u);
  hid_destroy_device(hdev);
  KT_EXPECT_EQ(t, removes, 1);
  hid_unregister_driver(&dyn);
}

// A device whose only listener would be hiddev, on a bus other than USB,
// is refused unless its driver takes raw events; one claimed by hidraw
// alone has no comma in its connect line.
int hiddev_only_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_HIDDEV);
}
int hidraw_only_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_HIDRAW);
}
int take_raw(struct hid_dev *, struct hid_report *, u8 *, int) { return 0; }

void t_no_listeners(struct ktest *t) {
  static struct hid_driver only_hiddev = {};
  only_hiddev.name = "kt-hid-hiddev";
  only_hiddev.id_table = any_ids;
  only_hiddev.probe = hiddev_only_probe;
  memset(&a, 0, sizeof(a));
  struct hid_dev *hdev = test_hid_create(&a, test_hid_keyboard, sizeof(test_hid_keyboard), 0x1234, 0x9999);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  hdev->bus = BUS_I2C;
  KT_ASSERT_EQ(t, hid_add_device(hdev), 0);
  cap.start();
  KT_ASSERT_EQ(t, hid_register_driver(&only_hiddev), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("device has no listeners, quitting"));
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);
  KT_EXPECT_EQ(t, a.stops, 1);  // the transport was stopped again
  hid_unregister_driver(&only_hiddev);
  only_hiddev.raw_event = take_raw;
  cap.start();
  KT_ASSERT_EQ(t, hid_register_driver(&only_hiddev), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, hdev->driver == &only_hiddev);
  KT_EXPECT_TRUE(t, cap.has(": I2C HID v1.11 Keyboard [Test HID device] on test-hid/input0"));
  hid_unregister_driver(&only_hiddev);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);

  static struct hid_driver only_hidraw = {};
  only_hidraw.name = "kt-hid-hidraw";
  only_hidraw.id_table = any_ids;
  only_hidraw.probe = hidraw_only_probe;
  cap.start();
  KT_ASSERT_EQ(t, hid_register_driver(&only_hidraw), 0);
  cap.stop();
  KT_EXPECT_EQ(t, hdev->claimed, (unsigned int)HID_CLAIM_HIDRAW);
  if (KT_EXPECT_TRUE(t, hdev->hidraw != nullptr)) {
    char line[96];
    snprintf(line, sizeof(line), ": hidraw%u: I2C HID v1.11 Keyboard [Test HID device]", hdev->hidraw->minor);
    if (!KT_EXPECT_TRUE(t, cap.has(line))) ktest_note("wanted \"%s\"", line);
  }
  hid_destroy_device(hdev);
  hid_unregister_driver(&only_hidraw);
}

// A generic driver that yields (its match says no) loses the device to a
// special driver registered later; with that one gone it gets it back.
void t_special_driver_takes_over(struct ktest *t) {
  static struct hid_driver generic = {}, special = {};
  generic.name = "kt-hid-generic";
  generic.id_table = any_ids;
  generic.match = generic_match;
  special.name = "kt-hid-special";
  special.id_table = kbd_ids;
  special.probe = counting_probe;
  special.remove = counting_remove;
  yield_now = false;
  probes = 0;
  struct hid_dev *hdev = add(t, &a, 0x1234, 0x5678);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_ASSERT_EQ(t, hid_register_driver(&generic), 0);
  KT_EXPECT_TRUE(t, hdev->driver == &generic);
  yield_now = true;
  KT_ASSERT_EQ(t, hid_register_driver(&special), 0);
  KT_EXPECT_TRUE(t, hdev->driver == &special);
  KT_EXPECT_EQ(t, probes, 1);
  yield_now = false;
  hid_unregister_driver(&special);
  KT_EXPECT_TRUE(t, hdev->driver == &generic);
  hid_destroy_device(hdev);
  hid_unregister_driver(&generic);
}

// hid.ignore_special_drivers: no pre-scan (group generic), and drivers
// without a match hook cannot bind.
void t_ignore_special_drivers(struct ktest *t) {
  static struct hid_driver plain = {};
  plain.name = "kt-hid-plain2";
  plain.id_table = any_ids;
  const u8 touch[] = {0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
  hid_ignore_special_drivers = 1;
  memset(&a, 0, sizeof(a));
  struct hid_dev *hdev = test_hid_create(&a, touch, sizeof(touch), 0x1234, 0x7777);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_EQ(t, hid_add_device(hdev), 0);
  KT_EXPECT_EQ(t, hdev->group, HID_GROUP_GENERIC);
  KT_EXPECT_EQ(t, hid_register_driver(&plain), 0);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);
  hid_unregister_driver(&plain);
  hid_destroy_device(hdev);
  hid_ignore_special_drivers = 0;
  memset(&a, 0, sizeof(a));
  hdev = test_hid_create(&a, touch, sizeof(touch), 0x1234, 0x7777);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_EQ(t, hid_add_device(hdev), 0);
  KT_EXPECT_EQ(t, hdev->group, HID_GROUP_MULTITOUCH);
  hid_destroy_device(hdev);
}

// Open counting: the transport opens on the first user and closes on the last.
void t_open_counting(struct ktest *t) {
  memset(&a, 0, sizeof(a));
  struct hid_dev *hdev = test_hid_create(&a, test_hid_keyboard, sizeof(test_hid_keyboard), 1, 2);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_EQ(t, hid_hw_open(hdev), 0);
  KT_EXPECT_EQ(t, hid_hw_open(hdev), 0);
  KT_EXPECT_EQ(t, a.opens, 1);
  hid_hw_close(hdev);
  KT_EXPECT_EQ(t, a.closes, 0);
  hid_hw_close(hdev);
  KT_EXPECT_EQ(t, a.closes, 1);
  a.open_result = -5;
  KT_EXPECT_EQ(t, hid_hw_open(hdev), -5);
  KT_EXPECT_EQ(t, hdev->open_count, 0);
  // Paths: the same position of the last separator and the same text before it.
  struct test_hid c;
  memset(&c, 0, sizeof(c));
  struct hid_dev *other = test_hid_create(&c, test_hid_keyboard, sizeof(test_hid_keyboard), 1, 2);
  KT_ASSERT_TRUE(t, other != nullptr);
  strscpy(other->phys, "test-hid/input1", sizeof(other->phys));
  KT_EXPECT_TRUE(t, hid_compare_device_paths(hdev, other, '/'));
  strscpy(other->phys, "test-hie/input1", sizeof(other->phys));
  KT_EXPECT_FALSE(t, hid_compare_device_paths(hdev, other, '/'));
  KT_EXPECT_FALSE(t, hid_compare_device_paths(hdev, other, ':'));
  hid_destroy_device(other);
  hid_destroy_device(hdev);
}

// Modules reach the bus record and the debug switch by name.
void t_exports(struct ktest *t) {
  static const struct ktest_export hid_exports[] = {KTEST_EXPORT(hid_bus_type), KTEST_EXPORT(hid_debug)};
  ktest_expect_exported_names(t, hid_exports);
}

// Quirks: the rules first, then the dynamic list (replacing entries and the
// static answer, even with 0), then the tables and the ignore decisions.
void t_quirks(struct ktest *t) {
  struct hid_dev *hdev = hid_allocate_device();
  KT_ASSERT_TRUE(t, !IS_ERR(hdev));
  struct {
    u16 bus;
    u32 vendor, product, version;
    u8 kind;
    const char *name;
    u32 quirks;
    bool ignored;
  } cases[] = {
      {BUS_USB, 0x0404, 0x0350, 0, 0, "", HID_Q_NO_INIT_REPORTS, false},
      {BUS_USB, 0x0b0e, 0x0412, 0x0110, 0, "", HID_Q_IGNORE, true},
      {BUS_USB, 0x0b0e, 0x0412, 0x0111, 0, "", 0, false},
      {BUS_USB, 0x0460, 0x0004, 0, 0, "", HID_Q_IGNORE, true},
      {BUS_BLUETOOTH, 0x0460, 0x0004, 0, 0, "", 0, false},
      {BUS_USB, 0x078c, 0x0105, 0, 0, "", HID_Q_IGNORE, true},
      {BUS_USB, 0x10c4, 0xea90, 0, 0, "", HID_Q_SPECIAL_DRIVER, false},
      {BUS_USB, 0x04f3, 0x0777, 0, 0, "", HID_Q_ALWAYS_POLL, false},
      {BUS_USB, 0x04f3, 0x0400, 0, 0, "ELAN0612:00 04F3:0400", HID_Q_ALWAYS_POLL, true},
      {BUS_USB, 0x1b1c, 0x1b39, 0, 0, "", HID_Q_NO_INIT_REPORTS | HID_Q_ALWAYS_POLL, false},
      {BUS_BLUETOOTH, 0x27f8, 0x0bbe, 0, 0, "", HID_Q_NEXT_FREE_CODE, false},
      {BUS_USB, 0x05ac, 0x020e, 0, HID_KIND_USBMOUSE, "", 0, true},
      {BUS_USB, 0x05ac, 0x020e, 0, HID_KIND_OTHER, "", 0, false},
      {BUS_USB, 0x046d, 0xc120, 0, 0, "", 0, true},
      {BUS_USB, 0x16c0, 0x05df, 0, 0, "www.masterkit.ru MA901", 0, true},
      {BUS_USB, 0x16c0, 0x05df, 0, 0, "something else", 0, false},
      {BUS_USB, 0x0c45, 0x1010, 0, HID_KIND_USBNONE, "", 0, true},
  };
  for (const auto &c : cases) {
    hdev->bus = c.bus;
    hdev->vendor = c.vendor;
    hdev->product = c.product;
    hdev->version = c.version;
    hdev->dev_kind = c.kind;
    strscpy(hdev->name, c.name, sizeof(hdev->name));
    hdev->quirks = hid_lookup_quirk(hdev);
    KT_EXPECT_EQ(t, hdev->quirks, c.quirks);
    if (!KT_EXPECT_EQ(t, hid_ignore(hdev), c.ignored)) ktest_note("device %04x:%04x", c.vendor, c.product);
  }
  // The parameter texts: upper-case digits parse; no "0x" is refused; a
  // later text for the same device replaces the earlier.
  char t0[] = "0x0460:0x0004:0x40000000", t1[] = "1234:5678:0x1", t2[] = "0x0404:0x0350:0x8", t3[] = "0x1B1C:0x1B39:0x40",
       t4[] = "0x1b1c:0x1b39:0x0";
  char *texts[] = {t0, t1, t2, t3, t4};
  cap.start();
  KT_EXPECT_EQ(t, hid_quirks_init(texts, BUS_USB, 5), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Could not parse HID quirk module param 1234:5678:0x1"));
  hdev->bus = BUS_USB;
  hdev->dev_kind = 0;
  hdev->name[0] = 0;
  hdev->vendor = 0x0460, hdev->product = 0x0004;
  hdev->quirks = hid_lookup_quirk(hdev);
  KT_EXPECT_EQ(t, hdev->quirks, (u32)HID_Q_NEVER_IGNORE);
  KT_EXPECT_FALSE(t, hid_ignore(hdev));
  hdev->vendor = 0x0404, hdev->product = 0x0350;
  KT_EXPECT_EQ(t, hid_lookup_quirk(hdev), (u32)HID_Q_NO_INIT_REPORTS);  // the rule before the list
  hdev->vendor = 0x1b1c, hdev->product = 0x1b39;
  KT_EXPECT_EQ(t, hid_lookup_quirk(hdev), 0u);  // 0 replaces the static answer
  hid_quirks_exit(BUS_USB);
  KT_EXPECT_EQ(t, hid_lookup_quirk(hdev), (u32)(HID_Q_NO_INIT_REPORTS | HID_Q_ALWAYS_POLL));
  put_device(&hdev->dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_add_devices),        KTEST_CASE(t_bind_default_and_failing), KTEST_CASE(t_new_id),
    KTEST_CASE(t_no_listeners),       KTEST_CASE(t_special_driver_takes_over), KTEST_CASE(t_ignore_special_drivers),
    KTEST_CASE(t_open_counting),      KTEST_CASE(t_quirks),                   KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(hid_bus, cases);
