// Tests of the hwmon class: the files generated from a test chip's
// description (names by type and channel, chip bit 4 making none), their
// reads and writes through the driver's hooks, the refused descriptions,
// names, the deprecated and managed registrations, change events, and the
// board fix-up on a register model of the bridge.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/hwmon.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../hwmon_internal.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"
#include "../../pci/tests/fake_pci.h"

using namespace kernfs_fixture;

namespace {

// The test chip: values by type and channel, the last write, a call count.
struct test_chip {
  // Only temp[0] ever reaches a file, as temp1_input: chip_read fails the second channel before it
  // would look at temp[1].
  long temp[2];
  long temp_max;
  long in0;
  // Counts calls of chip_write, the refused ones included.
  int writes;
  u16 max_mode;  // temp1_max's mode
};

// The mode of temp1_max comes from the chip instance, so a test chooses whether that file is
// writable. The update interval is 0644 on any chip, so a description that includes it needs a
// write hook whatever max_mode says.
u16 chip_visible(const void *data, u32 type, u32 attr, int channel) {
  const test_chip *c = (const test_chip *)data;
  if (type == hwmon_temp && attr == hwmon_temp_max) return c->max_mode;
  if (type == hwmon_chip && attr == hwmon_chip_update_interval) return 0644;
  return 0444;
}

// The driver data is the test_chip handed to the registration, so a test that changes its local
// chip changes what the files show.
int chip_read(struct device *dev, u32 type, u32 attr, int channel, long *val) {
  test_chip *c = (test_chip *)dev_get_drvdata(dev);
  switch (type) {
    case hwmon_chip:
      *val = attr == hwmon_chip_update_interval ? 500 : 0;
      return 0;
    case hwmon_temp:
      if (attr == hwmon_temp_max) {
        *val = c->temp_max;
        return 0;
      }
      // Channels count from 0 and the temp files from 1, so this is temp2_input. Its failure lets
      // t_generated_files check that the hook's error reaches the reader.
      if (channel == 1) return -EIO;
      *val = c->temp[channel];
      return 0;
    case hwmon_in:
      *val = c->in0;
      return 0;
    case hwmon_intrusion:
      *val = 1;
      return 0;
  }
  return -EOPNOTSUPP;
}

// Only the type decides the text: temp1_label reads "board" and in0_label "vcore".
int chip_read_string(struct device *dev, u32 type, u32 attr, int channel, const char **str) {
  *str = type == hwmon_temp ? "board" : "vcore";
  return 0;
}

// Neither type nor attribute is looked at, so any write lands in temp_max; the tests write to
// temp1_max alone. The call is counted before the range check: 200000 returns -ERANGE and leaves
// temp_max alone, but still raises the count.
int chip_write(struct device *dev, u32 type, u32 attr, int channel, long val) {
  test_chip *c = (test_chip *)dev_get_drvdata(dev);
  c->writes++;
  if (val > 150000) return -ERANGE;
  c->temp_max = val;
  return 0;
}

const struct hwmon_ops full_ops = {chip_visible, chip_read, chip_read_string, chip_write};
// The two cut-down tables each lack one hook, for the rows of t_refused_descriptions whose
// description needs just that hook.
const struct hwmon_ops no_write_ops = {chip_visible, chip_read, chip_read_string, nullptr};
const struct hwmon_ops no_string_ops = {chip_visible, chip_read, nullptr, chip_write};

// In these tables each entry is the attribute mask of one channel, and a 0 ends the list.
const u32 chip_cfg[] = {HWMON_C_REGISTER_TZ | HWMON_C_UPDATE_INTERVAL | HWMON_C_ALARMS, 0};
// Two channels: the first has an input, a limit and a label, the second an input only, which is
// why temp2_max is expected to be missing.
const u32 temp_cfg[] = {HWMON_T_INPUT | HWMON_T_MAX | HWMON_T_LABEL, HWMON_T_INPUT, 0};
const u32 in_cfg[] = {HWMON_I_INPUT | HWMON_I_LABEL, 0};
const u32 intrusion_cfg[] = {HWMON_INTRUSION_ALARM, 0};
const struct hwmon_channel_info chip_info = {hwmon_chip, chip_cfg};
const struct hwmon_channel_info temp_info = {hwmon_temp, temp_cfg};
const struct hwmon_channel_info in_info = {hwmon_in, in_cfg};
const struct hwmon_channel_info intrusion_info = {hwmon_intrusion, intrusion_cfg};
// One entry for each sensor type, ended by a null pointer.
const struct hwmon_channel_info *const test_infos[] = {&chip_info, &temp_info, &in_info, &intrusion_info, nullptr};
const struct hwmon_chip_info test_chip_info = {&full_ops, test_infos};

// A parent device for the chips.
struct parent_dev {
  struct device dev;
  // True only when both the naming and the adding worked. The tests assert it first, and the
  // destructor unregisters only then.
  bool added = false;
  parent_dev() {
    // Has to come before device_initialize, as it would wipe what that sets up.
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    // The device is a member of this object, so there is nothing to free when its last reference
    // goes.
    dev.release = [](struct device *) {};
    if (!dev_set_name(&dev, "ktest_hwmon_parent")) added = device_add(&dev) == 0;
  }
  ~parent_dev() {
    if (added) device_unregister(&dev);
  }
};

void t_generated_files(struct ktest *t) {
  // Declared before the mount and the chip, so it is destroyed after them; the hwmon device has to
  // be unregistered by then.
  parent_dev parent;
  KT_ASSERT_TRUE(t, parent.added);
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  test_chip chip = {{42000, 0}, 80000, 1200, 0, 0644};
  struct device *hw = hwmon_device_register_with_info(&parent.dev, "ktest_chip", &chip, &test_chip_info, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  char dir[48], path[96], buf[64];
  // The directory ends in a slash, so file names are appended as they are. It is also a copy of
  // the device's name that outlives the device.
  snprintf(dir, sizeof(dir), "class/hwmon/%s/", dev_name(hw));
  struct {
    const char *file, *want;  // want null: no such file
  } reads[] = {
      {"name", "ktest_chip\n"},
      {"update_interval", "500\n"},
      {"alarms", "0\n"},
      {"temp1_input", "42000\n"},
      {"temp1_max", "80000\n"},
      {"temp1_label", "board\n"},
      {"in0_input", "1200\n"},
      {"in0_label", "vcore\n"},
      {"intrusion0_alarm", "1\n"},
      {"temp_reset_history", nullptr},
      {"temp0_input", nullptr},
      {"in1_input", nullptr},
      {"intrusion1_alarm", nullptr},
      {"temp2_max", nullptr},
  };
  for (const auto &r : reads) {
    snprintf(path, sizeof(path), "%s%s", dir, r.file);
    ssize_t n = read_text(s.mnt, path, buf, sizeof(buf));
    // With an expected text, a failed read or a different text is a failure; with null, a read
    // that succeeds is. The sign of n is tested before buf is compared, as a failed read leaves no
    // text to rely on.
    if (r.want ? (n < 0 || strcmp(buf, r.want)) : n >= 0)
      KT_FAIL(t, "%s: %zd \"%s\", not \"%s\"", path, n, n >= 0 ? buf : "", r.want ? r.want : "(none)");
  }
  // The driver's read error is the read's.
  snprintf(path, sizeof(path), "%stemp2_input", dir);
  KT_EXPECT_EQ(t, read_text(s.mnt, path, buf, sizeof(buf)), -EIO);

  snprintf(path, sizeof(path), "%stemp1_max", dir);
  // The rows build on each other: the limit and the count are those after all writes so far.
  // "-5000" returns its 5 bytes and makes the count 2, the two malformed texts leave both values
  // alone, and 200000 raises the count to 3 with the limit still at -5000.
  struct {
    const char *value;
    long want;
    long max_after;
    int writes_after;
  } writes[] = {
      {"65000\n", 6, 65000, 1},
      {"-5000", 5, -5000, 2},
      {"hot\n", -EINVAL, -5000, 2},   // not a number: the driver is not called
      {"0x10\n", -EINVAL, -5000, 2},  // decimal only
      {"200000\n", -ERANGE, -5000, 3},
  };
  for (const auto &w : writes) {
    long got = (long)write_file(s.mnt, path, w.value);
    // The chip's state is compared along with the result, so a write that reports success without
    // reaching the driver is caught too.
    if (got != w.want || chip.temp_max != w.max_after || chip.writes != w.writes_after)
      KT_FAIL(t, "temp1_max <- \"%s\": %ld max %ld writes %d", w.value, got, chip.temp_max, chip.writes);
  }
  KT_EXPECT_EQ(t, hwmon_notify_event(hw, hwmon_temp, hwmon_temp_input, 0), 0);
  // An event for a type or an attribute out of range is refused: hwmon_max as a type here,
  // attribute 2 of intrusion below.
  KT_EXPECT_EQ(t, hwmon_notify_event(hw, hwmon_max, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, hwmon_notify_event(hw, hwmon_intrusion, 2, 0), -EINVAL);
  hwmon_device_unregister(hw);
  // The path comes from the saved directory, so hw is not touched after it was given up.
  snprintf(path, sizeof(path), "%sname", dir);
  KT_EXPECT_LT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
}

// Each row is meant to fail for one reason, named in its first field, and has to give -EINVAL. The
// probe devices around the loop check that a refusal keeps no id.
void t_refused_descriptions(struct ktest *t) {
  parent_dev parent;
  KT_ASSERT_TRUE(t, parent.added);
  test_chip chip = {{0, 0}, 0, 0, 0, 0644};
  static const u32 zero_cfg[] = {0};
  static const u32 wide_temp_cfg[] = {1u << 27, 0};
  static const struct hwmon_channel_info zero_info = {hwmon_temp, zero_cfg};
  // The channel masks are valid ones, so only the type number can be the reason. In bad_types it
  // follows a good entry, so the refusal comes after part of the list was accepted.
  static const struct hwmon_channel_info bad_type = {10, temp_cfg};
  static const struct hwmon_channel_info wide_temp = {hwmon_temp, wide_temp_cfg};
  static const struct hwmon_channel_info *const empty[] = {nullptr};
  static const struct hwmon_channel_info *const zeros[] = {&zero_info, nullptr};
  static const struct hwmon_channel_info *const bad_types[] = {&temp_info, &bad_type, nullptr};
  static const struct hwmon_channel_info *const wide[] = {&wide_temp, nullptr};
  // Holds only the voltage channel, whose files are all 0444, so the label is all that the missing
  // read_string can affect.
  static const struct hwmon_channel_info *const labels[] = {&in_info, nullptr};
  static const struct hwmon_ops no_visible = {nullptr, chip_read, chip_read_string, chip_write};
  struct row {
    const char *what;
    const char *name;
    bool with_parent;
    struct hwmon_chip_info info;
  } rows[] = {
      {"null name", nullptr, true, {&full_ops, test_infos}},
      {"no parent", "ktest_chip", false, {&full_ops, test_infos}},
      {"no ops", "ktest_chip", true, {nullptr, test_infos}},
      {"no is_visible", "ktest_chip", true, {&no_visible, test_infos}},
      {"no info", "ktest_chip", true, {&full_ops, nullptr}},
      {"empty info", "ktest_chip", true, {&full_ops, empty}},
      {"all masks zero", "ktest_chip", true, {&full_ops, zeros}},
      {"type 10", "ktest_chip", true, {&full_ops, bad_types}},
      {"attribute 27 of temp", "ktest_chip", true, {&full_ops, wide}},
      {"0644 without write", "ktest_chip", true, {&no_write_ops, test_infos}},
      {"label without read_string", "ktest_chip", true, {&no_string_ops, labels}},
  };
  // The lowest free id before and after: nothing is left behind.
  struct device *probe = hwmon_device_register_with_groups(nullptr, "ktest_probe", nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(probe));
  char first[16];
  // Copied because the name goes away with the probe.
  strscpy(first, dev_name(probe), sizeof(first));
  hwmon_device_unregister(probe);
  for (const auto &r : rows) {
    struct device *hw =
        hwmon_device_register_with_info(r.with_parent ? &parent.dev : nullptr, r.name, &chip, &r.info, nullptr);
    // A device registered by mistake is taken down again, so that it does not hold an id and spoil
    // the comparison after the loop as well.
    if (!IS_ERR(hw)) {
      KT_FAIL(t, "%s: registered", r.what);
      hwmon_device_unregister(hw);
    } else if (PTR_ERR(hw) != -EINVAL) {
      KT_FAIL(t, "%s: %ld, not -EINVAL", r.what, PTR_ERR(hw));
    }
  }
  probe = hwmon_device_register_with_groups(nullptr, "ktest_probe", nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(probe));
  // Had a refused row kept its id, the probe would get another name, say hwmon4 where it was
  // hwmon3 before.
  KT_EXPECT_STREQ(t, dev_name(probe), first);
  hwmon_device_unregister(probe);
  KT_EXPECT_EQ(t, PTR_ERR(hwmon_device_register_with_groups(nullptr, nullptr, nullptr, nullptr)), -EINVAL);
}

void t_names_and_managed(struct ktest *t) {
  parent_dev parent;
  KT_ASSERT_TRUE(t, parent.added);
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char path[96], buf[64];
  // With 0444 here temp1_max is read-only; this test writes to no file.
  test_chip chip = {{1000, 0}, 0, 0, 0, 0444};

  // A dash is only warned about.
  struct device *hw = hwmon_device_register_with_info(&parent.dev, "ktest-chip", &chip, &test_chip_info, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  snprintf(path, sizeof(path), "class/hwmon/%s/name", dev_name(hw));
  KT_EXPECT_GT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "ktest-chip\n");
  hwmon_device_unregister(hw);

  // The deprecated form has no name, so no "name" file.
  hw = hwmon_device_register(&parent.dev);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  snprintf(path, sizeof(path), "class/hwmon/%s/name", dev_name(hw));
  KT_EXPECT_LT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
  snprintf(path, sizeof(path), "class/hwmon/%s/uevent", dev_name(hw));
  // The uevent file can be read, so the directory exists and the failed read of "name" above is
  // not down to a wrong path.
  KT_EXPECT_GE(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
  hwmon_device_unregister(hw);

  // Managed: the registration goes with the resource.
  KT_EXPECT_EQ(t, PTR_ERR(devm_hwmon_device_register_with_info(nullptr, "ktest_chip", &chip, &test_chip_info,
                                                               nullptr)),
               -EINVAL);
  // The call above has a name but no device, this one a device but no name; either is refused.
  KT_EXPECT_EQ(t, PTR_ERR(devm_hwmon_device_register_with_groups(&parent.dev, nullptr, nullptr, nullptr)),
               -EINVAL);
  hw = devm_hwmon_device_register_with_info(&parent.dev, "ktest_devm", &chip, &test_chip_info, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  snprintf(path, sizeof(path), "class/hwmon/%s/temp1_input", dev_name(hw));
  KT_EXPECT_GT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "1000\n");
  // Gives the registration up early, while the parent stays; the same path must then fail to read.
  devm_hwmon_device_unregister(&parent.dev, hw);
  KT_EXPECT_LT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
  // Released with the parent's other resources when it goes.
  hw = devm_hwmon_device_register_with_groups(&parent.dev, "ktest_devm2", nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  // Built before the unwind, since hw is gone after it.
  snprintf(path, sizeof(path), "class/hwmon/%s/name", dev_name(hw));
  devres_unwind_device(&parent.dev);
  KT_EXPECT_LT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
}

// Unregistering a device that is not "hwmon%d" does nothing, silently; any
// number of extra groups that fits one allocation is taken.
void t_unregister_and_groups(struct ktest *t) {
  parent_dev parent;
  KT_ASSERT_TRUE(t, parent.added);
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char path[96], buf[64];

  static ktest_capture_buffer<1024> cap;
  cap.start();
  hwmon_device_unregister(&parent.dev);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("hwmon_device_unregister"));
  // The parent must still be registered here also because its destructor unregisters it.
  KT_EXPECT_TRUE(t, device_is_registered(&parent.dev));

  // 1025 extra groups, all without a name and without files.
  static struct sysfs_attribute *no_attrs[] = {nullptr};
  static const struct sysfs_attribute_group empty_group = {nullptr, nullptr, nullptr, no_attrs, nullptr};
  // 1025 groups and the null that ends the list.
  static const struct sysfs_attribute_group *extra[1026];
  // The same group can be repeated because it has neither a name nor files that could collide.
  for (size_t i = 0; i < 1025; i++) extra[i] = &empty_group;
  extra[1025] = nullptr;
  test_chip chip = {{1000, 0}, 0, 0, 0, 0444};
  struct device *hw = hwmon_device_register_with_info(&parent.dev, "ktest_groups", &chip, &test_chip_info, extra);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  snprintf(path, sizeof(path), "class/hwmon/%s/temp1_input", dev_name(hw));
  // The chip's own files have to appear beside the extra groups.
  KT_EXPECT_GT(t, read_text(s.mnt, path, buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "1000\n");
  hwmon_device_unregister(hw);
}

// The fix-up acts only on board 1462:0031, with bit 0x04 of register 0x48 clear and the word at
// 0x64 zero. It then sets that bit and writes 0x0295, so 0x81 becomes 0x85; in the other rows both
// registers must stay as they were.
void t_board_fixup(struct ktest *t) {
  static struct fake_pci f;
  // The model is static, so a second run would otherwise start with what the first one left.
  memset(&f, 0, sizeof(f));
  fake_pci_begin(&f);
  struct {
    u16 sub_vendor, sub_device;
    u8 byte48;
    u16 word64;
    u8 want48;
    u16 want64;
  } rows[] = {
      {0x1462, 0x0031, 0x00, 0x0000, 0x04, 0x0295},  // closed: opened
      {0x1462, 0x0031, 0x81, 0x0000, 0x85, 0x0295},  // other bits kept
      {0x1462, 0x0031, 0x04, 0x0000, 0x04, 0x0000},  // already enabled
      {0x1462, 0x0031, 0x00, 0x0300, 0x00, 0x0300},  // a base already set
      {0x1462, 0x0032, 0x00, 0x0000, 0x00, 0x0000},  // another board
      {0x1043, 0x0031, 0x00, 0x0000, 0x00, 0x0000},
  };
  for (const auto &r : rows) {
    // The first row adds the function and later rows find it again; the pokes below give both
    // registers fresh values each time.
    struct fake_fn *fn = fake_fn_find(&f, 0, 0x20);
    if (!fn) fn = fake_fn_add(&f, 0, 0x20, 0x1002, 0x436c, 0x060100, 0);
    fake_set_wmask(fn, 0x48, 0xffffffffu);
    fake_set_wmask(fn, 0x64, 0xffffffffu);
    fake_poke(fn, 0x48, 1, r.byte48);
    fake_poke(fn, 0x64, 2, r.word64);
    struct pci_dev *dev = fake_bare_dev(&f, fn);
    KT_ASSERT_TRUE(t, dev != nullptr);
    // The board is recognised by these ids, so they are set before the fix-up runs.
    dev->subsystem_vendor = r.sub_vendor;
    dev->subsystem_device = r.sub_device;
    hwmon_pci_quirk_apply(dev);
    u8 b = (u8)(fake_read32(fn, 0x48) & 0xff);
    u16 w = (u16)(fake_read32(fn, 0x64) & 0xffff);
    // Both registers are compared, so a fix-up that changes only one of them fails.
    if (b != r.want48 || w != r.want64)
      KT_FAIL(t, "%04x:%04x %#x/%#x: %#x/%#x, not %#x/%#x", r.sub_vendor, r.sub_device, r.byte48, r.word64, b, w,
              r.want48, r.want64);
    fake_bare_dev_free(dev);
  }
  fake_pci_end(&f);
}

const struct ktest_case hwmon_cases[] = {
    {"generated_files", t_generated_files},
    {"refused_descriptions", t_refused_descriptions},
    {"names_and_managed", t_names_and_managed},
    {"unregister_and_groups", t_unregister_and_groups},
    {"board_fixup", t_board_fixup},
};

}  // namespace

KTEST_SUITE(hwmon, hwmon_cases);
