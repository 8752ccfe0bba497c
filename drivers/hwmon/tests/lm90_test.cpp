// Tests of the lm90 driver on register models of the chips behind a model
// adapter, through the hwmon files: detection by identification registers,
// the conversion rate, the conversions (lm99's offset, the extended range),
// limit and hysteresis writes, alarm bits, the second remote channel, PEC,
// the alert hook, and the rate and configuration put back on unbind.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/i2c.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/delay.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/string.h"
#include "lm90_model.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"
using namespace kernfs_fixture;

namespace {

ktest_capture_buffer<2048> cap;
struct i2c_model bus;
struct lm90_model chip;

bool add_bus(struct ktest *t, u32 class_) {
  memset(&bus, 0, sizeof(bus));
  bus.adap.class_ = class_;
  return KT_EXPECT_EQ(t, i2c_model_add(&bus, "lm90 test bus", -1, true), 0);
}

struct i2c_client *new_client(struct ktest *t, const char *type, u16 address) {
  struct i2c_board_record rec = {};
  strscpy(rec.type, type, sizeof(rec.type));
  rec.address = address;
  struct i2c_client *c = i2c_new_client_device(&bus.adap, &rec);
  if (!KT_EXPECT_TRUE(t, !IS_ERR(c))) return nullptr;
  KT_EXPECT_TRUE(t, c->dev.driver != nullptr);
  return c;
}

struct i2c_client *client_at(u16 address) {
  struct find {
    struct i2c_adapter *adap;
    u16 address;
    struct i2c_client *found;
  } wanted = {&bus.adap, address, nullptr};
  i2c_for_each_dev(&wanted, [](struct device *dev, void *p) -> int {
    auto *f = (struct find *)p;
    struct i2c_client *c = i2c_verify_client(dev);
    if (!c || c->adapter != f->adap || c->address != f->address) return 0;
    f->found = c;
    return 1;
  });
  return wanted.found;
}

// The directory of the client's hwmon device below sysfs.
bool hwmon_dir(struct mount *mnt, struct i2c_client *c, char *out, size_t size) {
  char path[96], names[128];
  snprintf(path, sizeof(path), "bus/i2c/devices/%s/hwmon", dev_name(&c->dev));
  if (list_dir(mnt, path, names, sizeof(names)) < 0) return false;
  const char *h = strstr(names, "hwmon");
  if (!h) return false;
  const char *end = strchr(h, ' ');
  snprintf(out, size, "%s/%.*s", path, (int)(end ? end - h : (long)strlen(h)), h);
  return true;
}

long read_attr(struct mount *mnt, const char *dir, const char *name) {
  char path[160], buf[32];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  ssize_t n = read_text(mnt, path, buf, sizeof(buf));
  if (n < 0) return n;
  long v;
  buf[strcspn(buf, "\n")] = 0;
  return kstrtol(buf, 10, &v) ? -99999999 : v;
}

ssize_t write_attr(struct mount *mnt, const char *dir, const char *name, long value) {
  char path[160], buf[24];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  snprintf(buf, sizeof(buf), "%ld", value);
  return write_file(mnt, path, buf);
}

bool has_attr(struct mount *mnt, const char *dir, const char *name) {
  char path[160], buf[32];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  return read_text(mnt, path, buf, sizeof(buf)) >= 0;
}

// The identification registers of each family, and near misses: the name
// detection gives (or none) on a hardware-monitoring bus.
void t_detection(struct ktest *t) {
  static const struct {
    u16 address;
    u8 man, chip, config, rate;
    u8 reg, value;  // one more register
    const char *name;
  } cases[] = {
      {0x4c, 0x01, 0x21, 0x00, 0x08, 0, 0, "lm90"},
      {0x4c, 0x01, 0x11, 0x00, 0x08, 0, 0, "lm86"},
      {0x4d, 0x01, 0x31, 0x00, 0x08, 0, 0, "lm99"},
      {0x4d, 0x01, 0x21, 0x00, 0x08, 0, 0, nullptr},  // lm90's id at 0x4d
      {0x4c, 0x01, 0x21, 0x00, 0x0a, 0, 0, nullptr},  // rate too high
      {0x4c, 0x01, 0x21, 0x00, 0x08, 0xbf, 0x08, nullptr},  // second configuration
      {0x4c, 0x41, 0x41, 0x00, 0x0a, 0, 0, "adm1032"},
      {0x4d, 0x41, 0x51, 0x04, 0x0a, 0, 0, "adt7461"},
      {0x4c, 0x41, 0x57, 0x00, 0x05, 0, 0, "adt7461a"},
      {0x4c, 0x4d, 0x4d, 0x0d, 0x08, 0, 0, "max6657"},
      {0x4e, 0x4d, 0x4d, 0x0d, 0x08, 0, 0, "max6659"},
      {0x18, 0x4d, 0x01, 0x00, 0x07, 0, 0, "max6696"},
      {0x18, 0x4d, 0x01, 0x00, 0x07, 0x12, 0x01, "max6680"},
      {0x4d, 0x4d, 0x59, 0x00, 0x06, 0, 0, "max6646"},
      {0x4c, 0x4d, 0x08, 0x00, 0x07, 0, 0, "max6654"},
      {0x4c, 0x5c, 0x01, 0x00, 0x09, 0, 0, "w83l771"},
      {0x48, 0xa1, 0x00, 0x00, 0x09, 0, 0, "sa56004"},
      {0x4c, 0x47, 0x01, 0x00, 0x08, 0, 0, "g781"},
      {0x4c, 0x55, 0x00, 0x00, 0x08, 0x22, 0x01, "tmp451"},
      {0x4d, 0x55, 0x00, 0x00, 0x08, 0x22, 0x01, "tmp461"},
      {0x4c, 0x55, 0x00, 0x00, 0x08, 0, 0, nullptr},  // 0x22 & 0xf1 must be 1
      {0x4c, 0x12, 0x34, 0x00, 0x08, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    memset(&bus, 0, sizeof(bus));
    lm90_model_init(&chip, &bus.targets[0], c.address, c.man, c.chip, c.config, c.rate);
    if (c.reg) chip.regs[c.reg] = c.value;
    bus.targets[0].append_pec = true;  // for adm1032's receive bytes
    bus.adap.class_ = I2C_CLASS_HWMON_BIT;
    cap.start();
    int r = i2c_model_add(&bus, "lm90 test bus", -1, true);
    cap.stop();
    if (!KT_EXPECT_EQ(t, r, 0)) continue;
    struct i2c_client *client = client_at(c.address);
    if (c.name) {
      if (KT_EXPECT_TRUE(t, client != nullptr)) {
        if (!KT_EXPECT_STREQ(t, client->name, c.name)) ktest_note("man 0x%02x chip 0x%02x", c.man, c.chip);
        KT_EXPECT_TRUE(t, client->dev.driver != nullptr);
        KT_EXPECT_EQ(t, (client->flags & I2C_CF_PEC) != 0, !strcmp(c.name, "adm1032"));
      }
    } else if (!KT_EXPECT_TRUE(t, client == nullptr)) {
      ktest_note("man 0x%02x chip 0x%02x detected as %s", c.man, c.chip, client->name);
    }
    if (!strcmp(c.name ? c.name : "", "lm99")) KT_EXPECT_TRUE(t, cap.has("Assuming LM99 chip at 0x4d"));
    i2c_del_adapter(&bus.adap);
  }
}

// The rate: 500 ms at probe; written intervals by kind; the start-up rate
// and configuration come back on unbind.
void t_update_interval(struct ktest *t) {
  static const struct {
    const char *type;
    long write;
    u8 rate;
    long back;
  } cases[] = {
      {"lm90", 500, 5, 500},   {"max6646", 100, 6, 250}, {"lm90", 200000, 0, 16000},
      {"adm1032", 10, 10, 16}, {"max6657", 1000, 4, 1000},
  };
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  for (const auto &c : cases) {
    if (!add_bus(t, 0)) return;
    lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0xc0, 0x02);  // stopped, ALERT# masked
    struct i2c_client *client = new_client(t, c.type, 0x4c);
    char dir[96];
    if (client && KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
      KT_EXPECT_EQ(t, chip.regs[0x04], 5);
      KT_EXPECT_EQ(t, chip.regs[0x03], 0x80);  // running
      KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "update_interval"), 500);
      KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "update_interval", c.write) > 0);
      KT_EXPECT_EQ(t, chip.regs[0x04], c.rate);
      if (!KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "update_interval"), c.back)) ktest_note("%s", c.type);
      // max6657 pauses conversions around the rate write.
      if (!strcmp(c.type, "max6657")) KT_EXPECT_EQ(t, chip.writes[0x09], 3u);
    }
    i2c_del_adapter(&bus.adap);
    KT_EXPECT_EQ(t, chip.regs[0x04], 0x02);
    KT_EXPECT_EQ(t, chip.regs[0x03], 0xc0);
  }
}

// Conversions and limit writes: lm99's 16 degrees on the remote channel,
// adt7461's extended range, the crit hysteresis, rounding and clamping.
void t_temperatures(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char dir[96];

  // lm99: remote input, limits and crit read 16 degrees above the registers.
  if (!add_bus(t, 0)) return;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0, 8);
  chip.regs[0x00] = 30;
  chip.regs[0x01] = 40;
  chip.regs[0x10] = 0xe0;  // 0.875
  chip.regs[0x19] = 84;
  chip.regs[0x20] = 85;
  chip.regs[0x21] = 10;
  struct i2c_client *client = new_client(t, "lm99", 0x4c);
  if (client && KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_input"), 30000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_input"), 56875);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_crit"), 100000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_crit"), 85000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_crit_hyst"), 90000);
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp2_max", 80000) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x07], 64);
    KT_EXPECT_EQ(t, chip.regs[0x13], 0);  // 11-bit limits: the low byte too
    KT_EXPECT_EQ(t, chip.writes[0x0d], 1u);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_max"), 80000);
    // Hysteresis from the local critical limit; above it gives 0.
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp1_crit_hyst", 80000) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x21], 5);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_crit_hyst"), 80000);
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp1_crit_hyst", 90000) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x21], 0);
    // Local limits round to whole degrees, halves away from zero, and clamp.
    static const struct {
      long value;
      u8 raw;
    } local[] = {{-1500, 0xfe}, {-1499, 0xff}, {70499, 70}, {70500, 71}, {200000, 127}, {-200000, 0x80}};
    for (const auto &l : local) {
      KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp1_min", l.value) > 0);
      if (!KT_EXPECT_EQ(t, chip.regs[0x06], l.raw)) ktest_note("%ld", l.value);
    }
    // The remote offset pair, in eighths of a degree.
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp2_offset", -1125) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x11], 0xfe);
    KT_EXPECT_EQ(t, chip.regs[0x12], 0xe0);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_offset"), -1125);
    KT_EXPECT_FALSE(t, has_attr(s.mnt, dir, "temp3_input"));
    KT_EXPECT_FALSE(t, has_attr(s.mnt, dir, "temp1_emergency"));
  }
  i2c_del_adapter(&bus.adap);

  // adt7461 found in its extended range: offset-64 readings and limits.
  if (!add_bus(t, 0)) return;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0x04, 8);
  chip.regs[0x00] = 0x40 + 25;
  chip.regs[0x01] = 0x40;
  chip.regs[0x05] = 0x40 + 70;
  client = new_client(t, "adt7461", 0x4c);
  if (client && KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_input"), 0);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_input"), 25000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_max"), 70000);
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp1_max", -70000) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x05], 0);
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp2_min", 10000) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x08], 0x4a);
    KT_EXPECT_EQ(t, chip.regs[0x14], 0x00);
    // The offset stays two's complement in the extended range.
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_offset"), 0);
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp2_offset", -1125) > 0);
    KT_EXPECT_EQ(t, chip.regs[0x11], 0xfe);
    KT_EXPECT_EQ(t, chip.regs[0x12], 0xe0);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_offset"), -1125);
  }
  i2c_del_adapter(&bus.adap);
}

// Alarm bits: max6680's swapped critical alarms; the max6696's second
// status register in bits 8-15 with its emergency alarms and third channel.
void t_alarms(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char dir[96];
  if (!add_bus(t, 0)) return;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0, 7);
  chip.regs[0x02] = 0x02;
  struct i2c_client *client = new_client(t, "max6680", 0x4c);
  if (client && KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_crit_alarm"), 1);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_crit_alarm"), 0);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "alarms"), 2);
    KT_EXPECT_EQ(t, chip.regs[0x03], 0x18);
  }
  i2c_del_adapter(&bus.adap);

  if (!add_bus(t, 0)) return;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0, 7);
  chip.banked = true;
  chip.regs[0x02] = 0x04;  // remote diode open
  chip.regs[0x12] = 0xe0;  // three emergency alarms
  chip.regs[0x01] = 50;
  chip.regs2[0x01] = 60;
  chip.regs2[0x10] = 0x40;
  chip.regs[0x07] = 90;
  chip.regs2[0x07] = 95;
  chip.regs2[0x16] = 110;
  client = new_client(t, "max6696", 0x4c);
  if (client && KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "alarms"), 0xe004);
    static const char *const set[] = {"temp1_emergency_alarm", "temp2_emergency_alarm", "temp3_emergency_alarm",
                                      "temp2_fault"};
    for (const char *name : set) KT_EXPECT_EQ(t, read_attr(s.mnt, dir, name), 1);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp3_fault"), 0);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_input"), 50000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp3_input"), 60250);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_max"), 90000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp3_max"), 95000);
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp3_emergency"), 110000);
    KT_EXPECT_TRUE(t, write_attr(s.mnt, dir, "temp3_max", 99000) > 0);
    KT_EXPECT_EQ(t, chip.regs2[0x07], 99);
    KT_EXPECT_EQ(t, chip.regs[0x07], 90);
    KT_EXPECT_EQ(t, chip.regs[0x03] & 0x08, 0);  // the selection undone
    KT_EXPECT_FALSE(t, has_attr(s.mnt, dir, "temp2_offset"));
  }
  i2c_del_adapter(&bus.adap);
}

// adm1032 with PEC: "pec" on the client, reads as a send byte and a
// receive byte with PEC; a corrupt PEC fails the read.
void t_pec(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  if (!add_bus(t, 0)) return;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0x41, 0x41, 0, 8);
  bus.targets[0].append_pec = true;
  chip.regs[0x00] = 33;
  struct i2c_board_record rec = {};
  strscpy(rec.type, "adm1032", sizeof(rec.type));
  rec.address = 0x4c;
  rec.flags = I2C_CF_PEC;
  struct i2c_client *client = i2c_new_client_device(&bus.adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(client));
  char dir[96], path[96], buf[8];
  snprintf(path, sizeof(path), "bus/i2c/devices/%s/pec", dev_name(&client->dev));
  if (KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
    KT_EXPECT_EQ(t, read_text(s.mnt, path, buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "1\n");
    unsigned int before = bus.transfers;
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp1_input"), 33000);
    KT_EXPECT_TRUE(t, bus.transfers > before);  // emulated byte reads
    KT_EXPECT_EQ(t, write_file(s.mnt, path, "2"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(t, write_file(s.mnt, path, "99999999999999999999"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(t, write_file(s.mnt, path, "0"), 1);
    KT_EXPECT_EQ(t, client->flags & I2C_CF_PEC, 0);
  }
  i2c_del_adapter(&bus.adap);
  // Without byte transactions on the adapter, PEC is dropped and there is no "pec".
  if (!add_bus(t, 0)) return;
  bus.caps = I2C_CAP_I2C | I2C_CAP_READ_BYTE_DATA | I2C_CAP_WRITE_BYTE_DATA;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0x41, 0x41, 0, 8);
  client = i2c_new_client_device(&bus.adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(client));
  KT_EXPECT_EQ(t, client->flags & I2C_CF_PEC, 0);
  snprintf(path, sizeof(path), "bus/i2c/devices/%s/pec", dev_name(&client->dev));
  KT_EXPECT_TRUE(t, read_text(s.mnt, path, buf, sizeof(buf)) < 0);
  i2c_del_adapter(&bus.adap);
}

// The SMBus alert hook: a quiet status; out-of-range and open-diode
// warnings; on a chip whose ALERT# stays asserted, the line masked until a
// refresh after the alarm finds it gone. A chip that does not answer fails
// its probe.
void t_alert(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char dir[96];
  if (!add_bus(t, 0)) return;
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0, 7);
  struct i2c_client *client = new_client(t, "max6680", 0x4c);
  if (client && KT_EXPECT_TRUE(t, hwmon_dir(s.mnt, client, dir, sizeof(dir)))) {
    struct i2c_driver_record *drv = to_i2c_driver(client->dev.driver);
    KT_ASSERT_TRUE(t, drv->alert != nullptr);
    cap.start();
    drv->alert(client, 0, 0);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("Everything OK"));
    chip.regs[0x02] = 0x14;  // remote high, remote diode open
    cap.start();
    drv->alert(client, 0, 0);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("temp2 out of range, please check!"));
    KT_EXPECT_TRUE(t, cap.has("temp2 diode open, please check!"));
    KT_EXPECT_FALSE(t, cap.has("temp1 out of range"));
    KT_EXPECT_EQ(t, chip.regs[0x03], 0x98);  // ALERT# masked
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_max_alarm"), 1);
    KT_EXPECT_EQ(t, chip.regs[0x03], 0x98);  // the alarm is still there
    chip.regs[0x02] = 0;
    unsigned int before = chip.writes[0x09];
    cap.start();
    drv->alert(client, 1, 0);  // host notification: not for this driver
    cap.stop();
    KT_EXPECT_FALSE(t, cap.has("Everything OK"));
    msleep(600);  // past the update interval
    KT_EXPECT_EQ(t, read_attr(s.mnt, dir, "temp2_max_alarm"), 0);
    KT_EXPECT_EQ(t, chip.regs[0x03], 0x18);  // re-armed
    KT_EXPECT_EQ(t, chip.writes[0x09], before + 1);
  }
  // Nothing answers at 0x4e: the client stays without a driver.
  struct i2c_board_record rec = {};
  strscpy(rec.type, "lm90", sizeof(rec.type));
  rec.address = 0x4e;
  cap.start();
  struct i2c_client *absent = i2c_new_client_device(&bus.adap, &rec);
  cap.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(absent));
  KT_EXPECT_TRUE(t, absent->dev.driver == nullptr);
  KT_EXPECT_TRUE(t, cap.has("Failed to initialize device"));
  i2c_del_adapter(&bus.adap);
}

// A client with an interrupt: the threaded handler, one-shot and
// low-level triggered, reads the status and warns; the line goes with the
// client.
void t_interrupt(struct ktest *t) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  KT_ASSERT_TRUE(t, irq > 0);
  irq_set_chip_and_handler((unsigned int)irq, &dummy_irq_chip, handle_simple_irq);
  if (!add_bus(t, 0)) {
    irq_free_descs((unsigned int)irq, 1);
    return;
  }
  lm90_model_init(&chip, &bus.targets[0], 0x4c, 0, 0, 0, 8);
  struct i2c_board_record rec = {};
  strscpy(rec.type, "lm90", sizeof(rec.type));
  rec.address = 0x4c;
  rec.irq = irq;
  struct i2c_client *client = i2c_new_client_device(&bus.adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(client));
  KT_EXPECT_TRUE(t, client->dev.driver != nullptr);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  KT_ASSERT_TRUE(t, desc != nullptr && desc->action != nullptr);
  KT_EXPECT_STREQ(t, desc->action->name, "lm90");
  KT_EXPECT_EQ(t, desc->action->flags & 0x2000u, 0x2000u);  // one-shot
  chip.regs[0x02] = 0x41;  // local high and local critical
  cap.start();
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq((unsigned int)irq);
  arch_local_irq_restore(flags);
  for (int i = 0; i < 50 && !cap.has("temp1 out of range"); i++) msleep(10);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("temp1 out of range, please check!"));
  KT_EXPECT_FALSE(t, cap.has("temp2"));
  i2c_del_adapter(&bus.adap);
  KT_EXPECT_TRUE(t, desc->action == nullptr);
  irq_free_descs((unsigned int)irq, 1);
}

const struct ktest_case lm90_cases[] = {
    KTEST_CASE(t_detection),
    KTEST_CASE(t_update_interval),
    KTEST_CASE(t_temperatures),
    KTEST_CASE(t_alarms),
    KTEST_CASE(t_pec),
    KTEST_CASE(t_alert),
    KTEST_CASE(t_interrupt),
};

}  // namespace

KTEST_SUITE(lm90, lm90_cases);
