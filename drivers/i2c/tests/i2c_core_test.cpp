// Tests of the I2C core: adapter numbers, client addresses and names, the
// new_device and delete_device files, detection on a segment behind a
// parent adapter, binding by the id table, and board entries.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/i2c.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/interrupt.h"
#include "i2c_model.h"
#include "../../base/tests/device_fixture.h"

using device_fixture::sysfs_view;

namespace {

// Runs the I2C core against one or two in-memory adapters and checks the device names, return
// codes, log text and sysfs entries that come out. The two models are shared by the cases, so a
// case zeroes a model with reset() before registering it and deletes a registered adapter before
// the model is used again. Targets, class and capabilities are set between reset() and
// i2c_model_add(), since registration itself can already scan the bus and bind drivers. Expected
// log text is captured between start() and stop() around the call under test.
struct i2c_model model_a, model_b;

// Must not run on a registered adapter, because the device embedded in the model is wiped too.
// Zeroed caps make i2c_model_add() pick its default set, and zeroed target addresses leave the bus
// empty.
void reset(struct i2c_model *m) { memset(m, 0, sizeof(*m)); }

// A successful lookup comes with a reference to the device; it is dropped at once, so that a check
// does not keep a client alive. After that the pointer is only compared with null.
bool client_exists(const char *name) {
  struct device *dev = bus_find_device_by_name(&i2c_bus_type, nullptr, name);
  if (dev) put_device(dev);
  return dev != nullptr;
}

void t_adapter_numbers(struct ktest *t) {
  reset(&model_a);
  reset(&model_b);
  KT_ASSERT_EQ(t, i2c_model_add(&model_a, "model a", -1, false), 0);
  int nr = model_a.adap.number;
  // The bound is read at run time, because board entries for a fixed bus, as in t_board_entries,
  // can move it up.
  KT_EXPECT_GE(t, nr, __i2c_first_dynamic_bus_num);
  char name[16];
  snprintf(name, sizeof(name), "i2c-%d", nr);
  KT_EXPECT_STREQ(t, dev_name(&model_a.adap.dev), name);
  KT_EXPECT_EQ(t, model_a.adap.timeout, 100);  // registered with 0
  {
    ktest_capture_buffer<512> cap;
    cap.start();
    // model_a still holds nr, so asking for the same fixed number has to fail.
    KT_EXPECT_EQ(t, i2c_model_add(&model_b, "model b", nr, false), -EBUSY);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("couldn't get idr"));
  }
  // The refused attempt has already filled in ops, name and number, so the model is zeroed before
  // the next try.
  reset(&model_b);
  KT_ASSERT_EQ(t, i2c_model_add(&model_b, "model b", 60, false), 0);
  KT_EXPECT_STREQ(t, dev_name(&model_b.adap.dev), "i2c-60");
  // This lookup takes a reference, which is given back before the adapter is deleted below.
  struct i2c_adapter *got = i2c_get_adapter(60);
  KT_EXPECT_TRUE(t, got == &model_b.adap);
  i2c_put_adapter(got);
  KT_EXPECT_TRUE(t, i2c_verify_adapter(&model_b.adap.dev) == &model_b.adap);
  i2c_del_adapter(&model_b.adap);
  KT_EXPECT_TRUE(t, i2c_get_adapter(60) == nullptr);
  // The number is free again and the adapter can come back.
  reset(&model_b);
  KT_EXPECT_EQ(t, i2c_model_add(&model_b, "model b", 60, false), 0);
  i2c_del_adapter(&model_b.adap);
  i2c_del_adapter(&model_a.adap);
  // An adapter without a name is refused.
  reset(&model_b);
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_model_add(&model_b, "", 61, false), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("i2c adapter has no name"));
  KT_EXPECT_TRUE(t, i2c_get_adapter(61) == nullptr);
}

void t_client_addresses(struct ktest *t) {
  reset(&model_a);
  KT_ASSERT_EQ(t, i2c_model_add(&model_a, "model a", 62, false), 0);
  // A client is named after the bus number and four hex digits of its address, with 0xa000 added
  // for a ten-bit address and 0x1000 for the target role: 0x3ff becomes a3ff and 0x10 becomes
  // 1010. The rows run in order on one adapter, and the last is refused because the first row's
  // client still holds 0x4c.
  static const struct {
    u16 address, flags;
    int result;
    const char *name;  // the device name, or the message of a refusal
  } cases[] = {
      {0x4c, 0, 0, "62-004c"},
      {0x3ff, I2C_CF_TENBIT, 0, "62-a3ff"},
      {0x10, I2C_CF_TARGET, 0, "62-1010"},
      {0x00, 0, -EINVAL, "Invalid 7-bit I2C address 0x00"},
      {0x80, 0, -EINVAL, "Invalid 7-bit I2C address 0x80"},
      {0x400, I2C_CF_TENBIT, -EINVAL, "Invalid 10-bit I2C address 0x400"},
      {0x4c, 0, -EBUSY, "Failed to register i2c client chip at 0x4c (-16)"},
  };
  struct i2c_client *made[8] = {};
  int i = 0;
  for (const auto &c : cases) {
    struct i2c_board_record rec = {};
    strscpy(rec.type, "chip", sizeof(rec.type));
    rec.address = c.address;
    rec.flags = c.flags;
    ktest_capture_buffer<512> cap;
    cap.start();
    struct i2c_client *client = i2c_new_client_device(&model_a.adap, &rec);
    cap.stop();
    // A refusal comes back as an error pointer, so the code is taken out with PTR_ERR() and the
    // row's text is looked for in the log.
    if (c.result) {
      KT_EXPECT_EQ(t, PTR_ERR(client), (long)c.result);
      if (!KT_EXPECT_TRUE(t, cap.has(c.name))) ktest_note("log: %s", cap.buf);
    } else {
      KT_ASSERT_TRUE(t, !IS_ERR(client));
      KT_EXPECT_STREQ(t, dev_name(&client->dev), c.name);
      KT_EXPECT_TRUE(t, i2c_verify_client(&client->dev) == client);
      made[i++] = client;
    }
  }
  // A dummy reserves its address; removal of the adapter takes every client.
  struct i2c_client *dummy = i2c_new_dummy_device(&model_a.adap, 0x4d);
  KT_ASSERT_TRUE(t, !IS_ERR(dummy));
  KT_EXPECT_TRUE(t, dummy->dev.driver == &i2c_dummy_driver.driver);
  KT_EXPECT_TRUE(t, IS_ERR(i2c_new_dummy_device(&model_a.adap, 0x4d)));
  // made[0] is the 0x4c client of the first row. The other clients and the dummy stay registered,
  // so the checks after i2c_del_adapter() show that it removes them.
  i2c_unregister_device(made[0]);
  KT_EXPECT_FALSE(t, client_exists("62-004c"));
  i2c_del_adapter(&model_a.adap);
  KT_EXPECT_FALSE(t, client_exists("62-a3ff"));
  KT_EXPECT_FALSE(t, client_exists("62-004d"));
}

void t_sysfs_files(struct ktest *t) {
  reset(&model_a);
  KT_ASSERT_EQ(t, i2c_model_add(&model_a, "model a", 63, false), 0);
  sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  const char *nd = "bus/i2c/devices/i2c-63/new_device", *dd = "bus/i2c/devices/i2c-63/delete_device";
  KT_EXPECT_STREQ(t, v.read("bus/i2c/devices/i2c-63/name"), "model a\n");
  // A successful write returns the full length of the text: "eeprom 0x50" and its newline make 6 +
  // 1 + 4 + 1 = 12. The offsets 0xa000 and 0x1000 select ten-bit and target clients, so 0x50,
  // 0xa050 and 0x1050 exist side by side. A name of 19 letters passes and one of 20 is refused.
  // Row order matters: the -EBUSY row needs the first row's client, and the last row deletes the
  // one made from 0xa050.
  static const struct {
    const char *file, *text;
    ssize_t result;
    const char *effect;  // the device made or the message logged
  } cases[] = {
      {nd, "eeprom 0x50\n", 12, "bus/i2c/devices/63-0050/name"},
      {nd, "eeprom 0xa050\n", 14, "bus/i2c/devices/63-a050/name"},
      {nd, "eeprom 0x1050\n", 14, "bus/i2c/devices/63-1050/name"},
      {nd, "abcdefghijklmnopqrs 0x51\n", 25, "bus/i2c/devices/63-0051/name"},
      {nd, "abcdefghijklmnopqrst 0x52\n", -EINVAL, "new_device: Invalid device name"},
      {nd, "eeprom\n", -EINVAL, "new_device: Missing parameters"},
      {nd, "eeprom zz\n", -EINVAL, "new_device: Can't parse I2C address"},
      {nd, "eeprom 0x53 more\n", -EINVAL, "new_device: Extra parameters"},
      {nd, "eeprom 0x50\n", -EBUSY, "Failed to register i2c client eeprom at 0x50 (-16)"},
      {dd, "0x50 more\n", -EINVAL, "delete_device: Extra parameters"},
      {dd, "0x4c\n", -ENOENT, "delete_device: Can't find device in list"},
      {dd, "0xa050\n", 7, "delete_device: Deleting device eeprom at 0x50"},
  };
  for (const auto &c : cases) {
    ktest_capture_buffer<1024> cap;
    cap.start();
    ssize_t r = v.write(c.file, c.text);
    cap.stop();
    if (!KT_EXPECT_EQ(t, r, c.result)) ktest_note("writing %s", c.text);
    // The rows hold the pointer nd itself, so comparing pointers tells the two files apart. Only a
    // successful new_device row has a path in effect; the other rows, the successful deletion
    // included, have log text.
    if (c.result > 0 && c.file == nd)
      KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, c.effect));
    else if (!KT_EXPECT_TRUE(t, cap.has(c.effect)))
      ktest_note("log: %s", cap.buf);
  }
  // The log gives the deleted client's address as 0x50, without the ten-bit offset, so check that
  // the seven-bit client at 0x50 is still there.
  KT_EXPECT_STREQ(t, v.read("bus/i2c/devices/63-0050/modalias"), "i2c:eeprom\n");
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, "bus/i2c/devices/63-a050"));
  // A client made by the kernel cannot be deleted through the file.
  struct i2c_board_record rec = {};
  strscpy(rec.type, "chip", sizeof(rec.type));
  rec.address = 0x4c;
  struct i2c_client *own = i2c_new_client_device(&model_a.adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(own));
  KT_EXPECT_EQ(t, v.write(dd, "0x4c\n"), (ssize_t)-ENOENT);
  KT_EXPECT_TRUE(t, client_exists("63-004c"));
  i2c_del_adapter(&model_a.adap);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, "bus/i2c/devices/63-0050"));
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, "bus/i2c/devices/63-004c"));
}

// ---- detection ------------------------------------------------------------------------------------

unsigned int detect_calls;
// Holds the first eight addresses offered; detect_calls keeps counting beyond that, so a check of
// the count still sees extra calls.
u16 detect_seen[8];
int probe_data;

// The core calls this for an address that answered its probe. The address is recorded before the
// decision, so declined ones show up as well. Only 0x4c is accepted: the type written to rec
// becomes the new client's type, which then matches mon_ids and leads to mon_probe(). -ENODEV
// declines the address without failing the scan.
int mon_detect(struct i2c_client *client, struct i2c_board_record *rec) {
  if (detect_calls < 8) detect_seen[detect_calls] = client->address;
  detect_calls++;
  if (rec->address != 0x4c) return -ENODEV;
  strscpy(rec->type, "testmon", sizeof(rec->type));
  return 0;
}

// Stores the data of the matched entry, so the test can tell which one bound: 7 for testmon, 1 for
// othermon, -1 for a bind without an entry.
int mon_probe(struct i2c_client *, const struct i2c_device_id_entry *id) {
  probe_data = id ? (int)id->data : -1;
  return 0;
}

// The wanted entry is second, so wrongly taking the first would show as 1. The empty name ends the
// table.
const struct i2c_device_id_entry mon_ids[] = {{"othermon", 1}, {"testmon", 7}, {"", 0}};
const unsigned short mon_scan[] = {0x4c, 0x50, 0x51, 0x52, I2C_ADDRESS_END};
// The bad address comes first, so reaching 0x4c at all would show in detect_calls.
const unsigned short bad_scan[] = {0x05, 0x4c, I2C_ADDRESS_END};

struct i2c_driver_record mon_driver = {
    .class_ = I2C_CLASS_HWMON_BIT,
    .probe_with_id = mon_probe,
    .driver = {.name = "testmon"},
    .id_table = mon_ids,
    .detect = mon_detect,
    .scan_addresses = mon_scan,
};

void t_detection(struct ktest *t) {
  reset(&model_a);
  reset(&model_b);
  // model_a is the parent segment with a client at 0x50; model_b sits behind it.
  KT_ASSERT_EQ(t, i2c_model_add(&model_a, "parent", 64, false), 0);
  model_b.adap.class_ = I2C_CLASS_HWMON_BIT;
  model_b.targets[0].address = 0x4c;
  model_b.targets[1].address = 0x50;
  model_b.targets[2].address = 0x51;
  // Passing model_a's device as the parent puts this adapter one level down, which is what makes a
  // client address on model_a count as busy here.
  KT_ASSERT_EQ(t, i2c_model_add(&model_b, "segment", 65, false, &model_a.adap.dev), 0);
  KT_EXPECT_EQ(t, i2c_adapter_depth(&model_b.adap), 1);
  struct i2c_board_record rec = {};
  strscpy(rec.type, "eeprom", sizeof(rec.type));
  rec.address = 0x50;
  KT_ASSERT_TRUE(t, !IS_ERR(i2c_new_client_device(&model_a.adap, &rec)));
  // The built-in hardware-monitoring drivers (lm90) scanned the segment as it came: count from here.
  for (auto &tg : model_b.targets) tg.quick_seen = tg.reads_seen = 0;

  detect_calls = 0;
  probe_data = 0;
  mon_driver.scan_addresses = mon_scan;
  KT_ASSERT_EQ(t, i2c_register_driver(nullptr, &mon_driver), 0);
  KT_EXPECT_EQ(t, detect_calls, 2u);  // 0x4c and 0x51 answer; 0x50 is busy above; 0x52 is absent
  KT_EXPECT_EQ(t, detect_seen[0], 0x4cu);
  KT_EXPECT_EQ(t, detect_seen[1], 0x51u);
  struct i2c_model_target *t4c = i2c_model_target_at(&model_b, 0x4c), *t51 = i2c_model_target_at(&model_b, 0x51);
  // The model counts a zero-length message in quick_seen and a message with the read flag in
  // reads_seen, so 1 and 0 together mean one quick write and no read.
  KT_EXPECT_EQ(t, t4c->quick_seen, 1u);  // a quick write
  KT_EXPECT_EQ(t, t4c->reads_seen, 0u);
  KT_EXPECT_EQ(t, t51->quick_seen, 0u);  // 0x50..0x5f: a byte read
  KT_EXPECT_EQ(t, t51->reads_seen, 1u);
  KT_EXPECT_TRUE(t, client_exists("65-004c"));
  // Getting 7 shows the whole chain worked: detect named the type, a client was created, and the
  // id table matched its second entry.
  KT_EXPECT_EQ(t, probe_data, 7);
  // Deleting the driver also removes the client its detection created, though the adapter stays.
  i2c_del_driver(&mon_driver);
  KT_EXPECT_FALSE(t, client_exists("65-004c"));

  // An invalid address ends the walk.
  detect_calls = 0;
  mon_driver.scan_addresses = bad_scan;
  ktest_capture_buffer<512> cap;
  cap.start();
  // Registration still succeeds: a bad list costs the driver its detection, not its place on the
  // bus.
  KT_ASSERT_EQ(t, i2c_register_driver(nullptr, &mon_driver), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Invalid probe address 0x05"));
  KT_EXPECT_EQ(t, detect_calls, 0u);
  // A driver registered first detects on an adapter that comes later.
  mon_driver.scan_addresses = mon_scan;
  // The driver stays registered from the step above; only its list was changed, and the new one is
  // used when the segment is added again, this time without a parent.
  i2c_del_adapter(&model_b.adap);
  reset(&model_b);
  model_b.adap.class_ = I2C_CLASS_HWMON_BIT;
  model_b.targets[0].address = 0x4c;
  KT_ASSERT_EQ(t, i2c_model_add(&model_b, "segment", 65, false), 0);
  KT_EXPECT_TRUE(t, client_exists("65-004c"));
  // The detected client goes with its adapter even while the driver remains registered.
  i2c_del_adapter(&model_b.adap);
  KT_EXPECT_FALSE(t, client_exists("65-004c"));
  i2c_del_driver(&mon_driver);
  i2c_del_adapter(&model_a.adap);
  KT_EXPECT_FALSE(t, client_exists("64-0050"));
}

// Entries are stored under a bus number before that adapter exists and turned into clients while
// it registers.
void t_board_entries(struct ktest *t) {
  struct i2c_board_record recs[2] = {};
  strscpy(recs[0].type, "eeprom", sizeof(recs[0].type));
  recs[0].address = 0x50;
  strscpy(recs[1].type, "chip", sizeof(recs[1].type));
  recs[1].address = 0x80;  // refused when the adapter comes
  KT_ASSERT_EQ(t, i2c_add_board_entries(70, recs, 2), 0);
  // Numbers up to 70 are now kept for fixed adapters. The bound may be higher than 71 if entries
  // for a higher bus were added before.
  KT_EXPECT_GE(t, __i2c_first_dynamic_bus_num, 71);
  reset(&model_a);
  ktest_capture_buffer<512> cap;
  cap.start();
  // A refused entry is logged and skipped; registration as a whole still returns 0 and the good
  // entry gets its client.
  KT_ASSERT_EQ(t, i2c_model_add(&model_a, "board", 70, false), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, client_exists("70-0050"));
  KT_EXPECT_TRUE(t, cap.has("Can't create device at 0x80"));
  i2c_del_adapter(&model_a.adap);
  KT_EXPECT_FALSE(t, client_exists("70-0050"));
}

// ---- host notify ----------------------------------------------------------------------------------

unsigned int notified;
irqreturn_t notify_handler(int, void *) {
  notified++;
  return IRQ_CLAIMED;
}
// The irq number has to be in the client before probe runs. Without a positive one the probe fails
// with -ENXIO and the client stays unbound, which t_host_notify would see in dev.driver.
int notify_probe(struct i2c_client *client) {
  return client->irq > 0 ? request_irq((unsigned int)client->irq, notify_handler, 0, "kt-notify", client) : -ENXIO;
}
// Number and cookie must be the pair given to request_irq().
void notify_remove(struct i2c_client *client) { free_irq((unsigned int)client->irq, client); }
const struct i2c_device_id_entry notify_ids[] = {{"kt-notify", 0}, {"", 0}};
struct i2c_driver_record notify_driver = {
    .remove = notify_remove,
    .probe = notify_probe,
    .driver = {.name = "kt-notify"},
    .id_table = notify_ids,
};

// A host-notify adapter maps a client's address to an interrupt its driver requests.
void t_host_notify(struct ktest *t) {
  reset(&model_a);
  // i2c_model_add() keeps capabilities that are already non-zero, and the host-notify bit is what
  // gets the adapter its notify_domain.
  model_a.caps = I2C_CAP_I2C | I2C_CAP_HOST_NOTIFY;
  KT_ASSERT_EQ(t, i2c_model_add(&model_a, "notify", 71, false), 0);
  KT_ASSERT_TRUE(t, model_a.adap.notify_domain != nullptr);
  // The driver comes first, so creating the client below binds it at once and requests the
  // interrupt before a notification is sent.
  KT_ASSERT_EQ(t, i2c_register_driver(nullptr, &notify_driver), 0);
  struct i2c_board_record rec = {};
  strscpy(rec.type, "kt-notify", sizeof(rec.type));
  rec.address = 0x2a;
  rec.flags = I2C_CF_HOST_NOTIFY;
  struct i2c_client *client = i2c_new_client_device(&model_a.adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(client));
  KT_EXPECT_TRUE(t, client->dev.driver == &notify_driver.driver);
  KT_EXPECT_GT(t, client->irq, 0);
  notified = 0;
  // The count is checked right after the call, so the handler has to run before the call returns.
  KT_EXPECT_EQ(t, i2c_handle_smbus_host_notify(&model_a.adap, 0x2a), 0);
  KT_EXPECT_EQ(t, notified, 1u);
  KT_EXPECT_EQ(t, i2c_handle_smbus_host_notify(&model_a.adap, 0x2b), -ENXIO);  // nobody mapped there
  KT_EXPECT_EQ(t, i2c_handle_smbus_host_notify(nullptr, 0x2a), -EINVAL);
  // Neither refused call may reach the handler.
  KT_EXPECT_EQ(t, notified, 1u);
  // Deleting the adapter removes the client, so notify_remove() gives the interrupt back while the
  // driver is still registered.
  i2c_del_adapter(&model_a.adap);
  KT_EXPECT_TRUE(t, model_a.adap.notify_domain == nullptr);
  i2c_del_driver(&notify_driver);
}

// Platform code reaches the board list, its lock and the first dynamic bus number.
void t_exports(struct ktest *t) {
  static const struct ktest_export i2c_core_exports[] = {
      KTEST_EXPORT(__i2c_board_list),
      KTEST_EXPORT(__i2c_board_lock),
      KTEST_EXPORT(__i2c_first_dynamic_bus_num),
  };
  ktest_expect_exported(t, i2c_core_exports);
}

// A case runs only when it is listed here, and one that runs to its end has deleted its adapters
// and drivers.
const struct ktest_case i2c_core_cases[] = {
    KTEST_CASE(t_adapter_numbers), KTEST_CASE(t_client_addresses), KTEST_CASE(t_sysfs_files),
    KTEST_CASE(t_detection),       KTEST_CASE(t_board_entries),    KTEST_CASE(t_host_notify),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(i2c_core, i2c_core_cases);
