// The test build's I2C bus ("i2c_test.enable=1"): a model adapter named
// "i2c-test model" with targets at 0x4c and 0x50, and a driver "kt-chip"
// that reads register 0 of the clients it binds. "i2c_test.hwmon=1" adds a
// hardware-monitoring bus "i2c-test hwmon" with a modelled lm90 at 0x4c
// (found by detection) and a sensor at 0x4d that detection does not name;
// the lm90's limit writes are logged.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "i2c_model.h"
#include "../../hwmon/tests/lm90_model.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "i2c_test."

namespace {

bool enable;
module_param(enable, bool, 0444);
bool hwmon;
module_param(hwmon, bool, 0444);

struct i2c_model boot_model;

int kt_chip_probe(struct i2c_client *client) {
  int v = i2c_smbus_read_byte_data(client, 0);
  pr_info("i2c_test: kt-chip bound at 0x%02x, register 0 reads %d\n", client->address, v);
  return v < 0 ? v : 0;
}

void kt_chip_remove(struct i2c_client *client) { pr_info("i2c_test: kt-chip at 0x%02x removed\n", client->address); }

const struct i2c_device_id_entry kt_chip_ids[] = {{"kt-chip", 0}, {"", 0}};

struct i2c_driver_record kt_chip_driver = {
    .remove = kt_chip_remove,
    .probe = kt_chip_probe,
    .driver = {.name = "kt-chip"},
    .id_table = kt_chip_ids,
};

struct i2c_model hwmon_model;
struct lm90_model sensor, second_sensor;

void logged_write(struct i2c_model_target *t, u8 reg, u8 value) {
  pr_info("i2c_test: sensor 0x%02x register 0x%02x written 0x%02x\n", t->address, reg, value);
  lm90_model_write(t, reg, value);
}

int add_hwmon_bus(void) {
  // lm90: local 45 C (limits 5..70, crit 85), remote 52.5 C (10..80, crit
  // 100), hysteresis 10.
  lm90_model_init(&sensor, &hwmon_model.targets[0], 0x4c, 0x01, 0x21, 0x00, 0x08);
  static const u8 values[][2] = {{0x00, 45}, {0x05, 70}, {0x06, 5},  {0x01, 52}, {0x10, 0x80},
                                 {0x07, 80}, {0x08, 10}, {0x20, 85}, {0x19, 100}, {0x21, 10}};
  for (const auto &v : values) sensor.regs[v[0]] = v[1];
  hwmon_model.targets[0].write_reg = logged_write;
  lm90_model_init(&second_sensor, &hwmon_model.targets[1], 0x4d, 0x00, 0x00, 0x00, 0x08);
  second_sensor.regs[0x00] = 38;
  second_sensor.regs[0x01] = 41;
  hwmon_model.adap.class_ = I2C_CLASS_HWMON_BIT;
  return i2c_model_add(&hwmon_model, "i2c-test hwmon", -1, true);
}

int test_i2c_init(void) {
  if (hwmon) {
    int ret = add_hwmon_bus();
    if (ret) return ret;
  }
  if (!enable) return 0;
  boot_model.targets[0].address = 0x4c;
  boot_model.targets[0].regs[0] = 0x4c;
  boot_model.targets[1].address = 0x50;
  boot_model.targets[1].regs[0] = 0x50;
  int ret = i2c_model_add(&boot_model, "i2c-test model", -1, true);
  if (ret) return ret;
  return i2c_register_driver(nullptr, &kt_chip_driver);
}

}  // namespace

device_initcall(test_i2c_init);
