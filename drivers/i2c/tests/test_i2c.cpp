// The test build's I2C bus ("i2c_test.enable=1"): a model adapter named
// "i2c-test model" with targets at 0x4c and 0x50, and a driver "kt-chip"
// that reads register 0 of the clients it binds.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "i2c_model.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "i2c_test."

namespace {

bool enable;
module_param(enable, bool, 0444);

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

int test_i2c_init(void) {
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
