// The AT keyboard on a scripted serio port: the port answers PS/2 commands
// like a keyboard, the test feeds scan codes and records the input events.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/input.h"
#include "nolvo/ktest.h"
#include "nolvo/serio.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/mount.h"
#include "nolvo/sysfs.h"
#include "nolvo/swnode.h"
#include "nolvo/err.h"
#include "../atkbd.h"
#include "../../../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

// Runs the keyboard driver end to end without hardware. plug registers a recording input handler
// and then a fake serio port whose write function answers command bytes through serio_interrupt,
// so the driver's own probe runs against it. A test then feeds scan codes into the port or writes
// sysfs attributes, and checks the recorded events and the fields of struct atkbd. The port state,
// the event log and the handler are globals that plug resets, so one keyboard can be plugged at a
// time and unplug must come before the next plug.
constexpr unsigned int KEY_A = 30, KEY_B = 48;

struct fake_keyboard {
  struct serio *port;
  u8 pending;     // the command whose parameter comes next
  u8 repeat;      // the last repeat-rate byte
  unsigned int repeat_writes;
};
fake_keyboard fk;

void answer(u8 b) { serio_interrupt(fk.port, b, 0); }

// Replies arrive before this function returns, on the caller's own stack, so the driver must be
// ready for an answer before it writes. A command with a parameter takes two calls: 0xf3 is
// acknowledged and remembered in pending, then 0x42 is acknowledged and stored in repeat.
int fake_write(struct serio *, unsigned char b) {
  if (fk.pending) {
    u8 cmd = fk.pending;
    // Cleared before the answer, so that a byte written in response to the ACK is taken as a new
    // command and not as another parameter.
    fk.pending = 0;
    answer(0xfa);
    if (cmd == 0xf3) {
      fk.repeat = b;
      fk.repeat_writes++;
    }
    return 0;
  }
  switch (b) {
    // pending is set before the ACK goes out, because the ACK may bring the parameter byte at
    // once.
    case 0xed: case 0xf3: case 0xf0: fk.pending = b; answer(0xfa); break;
    // ACK, then the two id bytes, which the driver joins into the version 0xab83.
    case 0xf2: answer(0xfa); answer(0xab); answer(0x83); break;
    // A reset gets its ACK first and then 0xaa, the self-test result.
    case 0xff: answer(0xfa); answer(0xaa); break;
    case 0xf4: case 0xf5: case 0xf6: answer(0xfa); break;
    // Other commands get a NAK, among them the extended 0xea and 0xeb, so the fake behaves as a
    // keyboard without the extra features.
    default: answer(0xfe); break;
  }
  return 0;
}

// The recorder: events of devices behind the scripted port.
struct input_event_value seen[32];
unsigned int seen_count;

// Sync events are left out, and once the 32 slots are full later events are dropped. Setting
// seen_count to 0 starts a new recording.
void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value) {
  if (type != INPUT_SYN && seen_count < ARRAY_SIZE(seen)) seen[seen_count++] = {(u16)type, (u16)code, value};
}
// Keeps the recorder off the machine's other input devices. The string depends on plug, which
// gives the port the phys "kt".
bool rec_match(struct input_handler *, struct input_dev *dev) { return dev->phys && !strcmp(dev->phys, "kt/input0"); }
int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct input_handle *h = (struct input_handle *)kzalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->dev = dev;
  h->handler = handler;
  h->name = "kt";
  int err = input_register_handle(h);
  if (!err) err = input_open_device(h);
  if (err) kfree(h);
  return err;
}
// Undoes rec_connect in reverse order; the handle is freed last because both calls before it still
// use it.
void rec_disconnect(struct input_handle *h) {
  input_close_device(h);
  input_unregister_handle(h);
  kfree(h);
}
// Matches any device that reports keys; rec_match does the narrowing. The empty entry ends the
// table.
const struct input_device_id any_key[] = {{.flags = 0, .ev_bits = {BIT(INPUT_KEY)}, .driver_info = 1}, {}};
struct input_handler recorder;

// The driver may bind some time after the port is registered, so this polls every 10 ms, 300 times
// at most, or about three seconds. Null means that no driver took the port.
struct atkbd *bound_keyboard(void) {
  for (int i = 0; i < 300 && !fk.port->drv; i++) msleep(10);
  return fk.port->drv ? (struct atkbd *)serio_get_drvdata(fk.port) : nullptr;
}

// Returns the bound keyboard, or null if the allocation or the binding failed. The recorder is
// registered before the port so that it is in place when the driver creates its input device. An
// optional fwnode is attached to the port for the driver to read and is removed by unplug.
struct atkbd *plug(struct ktest *t, u8 type, struct fwnode_handle *fwnode = nullptr) {
  memset(&fk, 0, sizeof(fk));
  seen_count = 0;
  recorder = {};
  recorder.event = rec_event;
  recorder.match = rec_match;
  recorder.connect = rec_connect;
  recorder.disconnect = rec_disconnect;
  recorder.name = "kt-atkbd";
  recorder.id_table = any_key;
  KT_EXPECT_EQ(t, input_register_handler(&recorder), 0);
  struct serio *port = (struct serio *)kzalloc(sizeof(*port), GFP_KERNEL);
  if (!port) return nullptr;
  port->id.type = type;
  port->write = fake_write;
  port->dev.fwnode = fwnode;
  strscpy(port->name, "kt port", sizeof(port->name));
  strscpy(port->phys, "kt", sizeof(port->phys));
  // Must be set before the port is registered, since fake_write answers through fk.port as soon as
  // the driver sends its first byte.
  fk.port = port;
  serio_register_port(port);
  return bound_keyboard();
}

void unplug(void) {
  // Fetched first because the port must not be touched once it is unregistered. The node itself
  // goes last, after the device that refers to it.
  struct fwnode_handle *fwnode = fk.port->dev.fwnode;
  serio_unregister_port(fk.port);
  input_unregister_handler(&recorder);
  if (fwnode) fwnode_remove_software_node(fwnode);
}

// The path of one of the keyboard's attributes below the sysfs root.
const char *attr_path(const char *name) {
  // The buffer is static, so a returned path is valid until the next call.
  static char path[128];
  char *dir = kobject_get_path(&fk.port->dev.kobj, GFP_KERNEL);
  if (!dir) return "";
  // dir starts with a slash; dir + 1 skips it to make the path relative to the sysfs root.
  snprintf(path, sizeof(path), "%s/%s", dir + 1, name);
  kfree(dir);
  return path;
}

// Looks for a matching event anywhere in the recording, without regard to order. Value 1 is a
// press and 0 a release.
bool saw_key(unsigned int code, int value) {
  for (unsigned int i = 0; i < seen_count; i++)
    if (seen[i].type == INPUT_KEY && seen[i].code == code && seen[i].value == value) return true;
  return false;
}

void t_translated_keyboard(struct ktest *t) {
  struct atkbd *kb = plug(t, SERIO_8042_XL);
  KT_ASSERT_TRUE(t, kb != nullptr);
  KT_EXPECT_STREQ(t, kb->dev->name, "AT Translated Set 2 keyboard");
  KT_EXPECT_EQ(t, kb->dev->id.version, (u16)0xab83);
  KT_EXPECT_EQ(t, kb->set, 2);
  // Print screen's make sequence reports key 99 alone.
  static const u8 prtsc[] = {0xe0, 0x2a, 0xe0, 0x37};
  // 0xe0 0x2a is a fake shift that must not show up as a key; 0xe0 0x37 is the key itself.
  for (u8 b : prtsc) serio_interrupt(fk.port, b, 0);
  unsigned int keys = 0, key99 = 0;
  int scan = -1;
  for (unsigned int i = 0; i < seen_count; i++) {
    if (seen[i].type == INPUT_KEY && seen[i].value == 1) {
      keys++;
      key99 += seen[i].code == KEY_SYSRQ;
    }
    if (seen[i].type == INPUT_MSC && seen[i].code == MSC_SCAN) scan = seen[i].value;
  }
  KT_EXPECT_EQ(t, keys, 1u);
  KT_EXPECT_EQ(t, key99, 1u);
  // The 0xe0 prefix is folded into the scan code as bit 7: 0x37 | 0x80 is 0xb7.
  KT_EXPECT_EQ(t, scan, 0xb7);
  unplug();
}

void t_set2_hangeul(struct ktest *t) {
  struct atkbd *kb = plug(t, SERIO_8042);
  KT_ASSERT_TRUE(t, kb != nullptr);
  KT_EXPECT_STREQ(t, kb->dev->name, "AT Raw Set 2 keyboard");
  // This key sends one byte and no release code, so the driver has to report both the press and
  // the release for it.
  serio_interrupt(fk.port, 0xf2, 0);
  bool press = false, release = false;
  for (unsigned int i = 0; i < seen_count; i++) {
    if (seen[i].type != INPUT_KEY || seen[i].code != KEY_HANGEUL) continue;
    if (seen[i].value == 1) press = true;
    // Counts a release only after a press, so the order of the two events is checked too.
    if (seen[i].value == 0 && press) release = true;
  }
  KT_EXPECT_TRUE(t, press);
  KT_EXPECT_TRUE(t, release);
  unplug();
}

void t_repeat_rate(struct ktest *t) {
  struct atkbd *kb = plug(t, SERIO_8042_XL);
  KT_ASSERT_TRUE(t, kb != nullptr);
  unsigned int before = fk.repeat_writes;
  input_event(kb->dev, INPUT_REP, REPEAT_PERIOD, 40);
  input_event(kb->dev, INPUT_REP, REPEAT_DELAY, 600);
  // The driver sends the new rate from delayed work, so wait up to a second for the write.
  for (int i = 0; i < 100 && fk.repeat_writes == before; i++) msleep(10);
  KT_EXPECT_GT(t, fk.repeat_writes, before);
  // The rate byte holds the period's index in bits 0 to 4 and the delay's in bits 5 and 6. 40 ms
  // is rounded up to 42 (index 2) and 600 ms to 750 (index 2), giving 2 | 2 << 5 = 0x42. The
  // rounded values are also written back to the device, as the next two checks show.
  KT_EXPECT_EQ(t, fk.repeat, 0x42);
  KT_EXPECT_EQ(t, kb->dev->rep[REPEAT_PERIOD], 42);
  KT_EXPECT_EQ(t, kb->dev->rep[REPEAT_DELAY], 750);
  unplug();
}

void t_set_on_translated_port(struct ktest *t) {
  struct atkbd *kb = plug(t, SERIO_8042_XL);
  KT_ASSERT_TRUE(t, kb != nullptr);
  // Kept for comparison alone; it is not dereferenced after the write, which replaces the device.
  struct input_dev *old = kb->dev;
  struct mount *sys = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  char *dir = kobject_get_path(&fk.port->dev.kobj, GFP_KERNEL);
  KT_ASSERT_TRUE(t, dir != nullptr);
  static char path[128];
  snprintf(path, sizeof(path), "%s/set", dir + 1);
  kfree(dir);
  struct file *f = kernfs_fixture::open(sys, path, O_WRONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // The write succeeds and consumes its one byte although the port's translation keeps the
  // keyboard in set 2.
  KT_EXPECT_EQ(t, kernfs_fixture::write_at(f, "3", 1, 0), (ssize_t)1);
  kernfs_fixture::close(f);
  kernfs_fixture::unmount(sys);
  // A new input device, still decoding set 2.
  KT_EXPECT_TRUE(t, kb->dev != old);
  KT_EXPECT_EQ(t, kb->set, 2);
  KT_EXPECT_STREQ(t, kb->dev->name, "AT Translated Set 2 keyboard");
  unplug();
}

// Firmware gives the function row and a key map; a key code no input
// device can carry is dropped instead of landing past the key bits.
void t_firmware_properties(struct ktest *t) {
  static const u32 row[] = {0x3b, 0x3c, 0xe0};
  // The scan code is in the upper 16 bits and the key code in the lower. The first entry has too
  // large a key code, the second is valid, and the third names slot 0x600 (1536), past the 512
  // slots of the table, so KEY_B must not appear.
  static const u32 keymap[] = {0x01u << 16 | 0x360, 0x02u << 16 | KEY_A, 0x600u << 16 | KEY_B};
  const struct property_entry props[] = {
      {"function-row-physmap", sizeof(row), false, DEV_PROP_U32, {.pointer = row}},
      {"nolvo,keymap", sizeof(keymap), false, DEV_PROP_U32, {.pointer = keymap}},
      {},
  };
  struct fwnode_handle *node = fwnode_create_software_node(props, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(node));
  struct atkbd *kb = plug(t, SERIO_8042, node);
  KT_ASSERT_TRUE(t, kb != nullptr);
  KT_EXPECT_EQ(t, kb->num_function_row_keys, 3);
  KT_EXPECT_EQ(t, kb->keycode[1], 0);
  KT_EXPECT_EQ(t, kb->keycode[2], KEY_A);
  KT_EXPECT_TRUE(t, test_bit(KEY_A, kb->dev->key_bits));
  KT_EXPECT_FALSE(t, test_bit(KEY_B, kb->dev->key_bits));
  KT_EXPECT_EQ(t, kb->dev->msc_bits[0], 1ul << MSC_SCAN);  // key code 0x360 would be the bit past abs_bits
  {
    kernfs_fixture::sysfs_mount sys;
    KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
    char text[64];
    KT_EXPECT_GT(t, kernfs_fixture::read_text(sys.mnt, attr_path("function_row_physmap"), text, sizeof(text)), 0);
    KT_EXPECT_STREQ(t, text, "3B 3C E0 \n");
  }
  unplug();
}

// Values outside a control's range, numbers too large for any, are -EINVAL.
void t_sysfs_bad_values(struct ktest *t) {
  struct atkbd *kb = plug(t, SERIO_8042);
  KT_ASSERT_TRUE(t, kb != nullptr);
  // 4294967296 is 2^32 and would turn into 0 if cut to 32 bits, a value that a switch accepts. The
  // last row is a valid write, which returns the number of bytes consumed.
  static const struct {
    const char *attr, *text;
    ssize_t ret;
  } cases[] = {
      {"scroll", "4294967296", -EINVAL}, {"set", "4294967296", -EINVAL}, {"softraw", "99999999999", -EINVAL},
      {"extra", "x", -EINVAL},           {"set", "4", -EINVAL},          {"softrepeat", "2", -EINVAL},
      {"softraw", "0", 1},
  };
  kernfs_fixture::sysfs_mount sys;
  KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, kernfs_fixture::write_file(sys.mnt, attr_path(c.attr), c.text), c.ret);
  // Refused writes must leave the earlier settings in place.
  KT_EXPECT_EQ(t, kb->set, 2);
  KT_EXPECT_FALSE(t, kb->scroll);
  KT_EXPECT_FALSE(t, kb->softraw);
  unplug();
}

// A table rebuilt while a prefix is pending still puts Hangeul at its
// unprefixed code.
void t_hangeul_after_rebuild(struct ktest *t) {
  struct atkbd *kb = plug(t, SERIO_8042);
  KT_ASSERT_TRUE(t, kb != nullptr);
  // Leaves the driver in the middle of a two-byte sequence while the sysfs write below rebuilds
  // the table.
  serio_interrupt(fk.port, 0xe0, 0);
  {
    kernfs_fixture::sysfs_mount sys;
    KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
    KT_EXPECT_EQ(t, kernfs_fixture::write_file(sys.mnt, attr_path("scroll"), "1"), (ssize_t)1);
  }
  serio_interrupt(fk.port, 0x70, 0);  // ends the prefixed Insert
  // Drops the Insert events, so that what is found next comes from 0xf2 alone.
  seen_count = 0;
  serio_interrupt(fk.port, 0xf2, 0);
  KT_EXPECT_TRUE(t, saw_key(KEY_HANGEUL, 1));
  KT_EXPECT_TRUE(t, saw_key(KEY_HANGEUL, 0));
  unplug();
}

const struct ktest_case atkbd_cases[] = {
    KTEST_CASE(t_translated_keyboard),
    KTEST_CASE(t_set2_hangeul),
    KTEST_CASE(t_repeat_rate),
    KTEST_CASE(t_set_on_translated_port),
    KTEST_CASE(t_firmware_properties),
    KTEST_CASE(t_sysfs_bad_values),
    KTEST_CASE(t_hangeul_after_rebuild),
};

}  // namespace

KTEST_SUITE(atkbd, atkbd_cases);
