// The ACPI binding on the I2C tests' SSDT: model adapters given the
// controllers' nodes, the clients their registration makes (the first
// connection of a device, ten-bit, "KRVVIDEO" never), the bus speed with
// the "MSSL1680" fix, a client from a later connection, and the interrupt.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "i2c_model.h"

namespace {

struct acpi_device *node(const char *path) {
  acpi_handle h = nullptr;
  struct acpi_device *adev = nullptr;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

struct i2c_model bus0, bus1;

int add_on(struct i2c_model *m, const char *path, int number) {
  memset(m, 0, sizeof(*m));
  struct acpi_device *adev = node(path);
  if (!adev) return -ENODEV;
  acpi_companion_set(&m->adap.dev, adev);
  return i2c_model_add(m, path, number, false);
}

struct i2c_client *client_named(const char *name) {
  struct device *dev = bus_find_device_by_name(&i2c_bus_type, nullptr, name);
  if (!dev) return nullptr;
  put_device(dev);
  return i2c_verify_client(dev);
}

void t_enumeration(struct ktest *t) {
  KT_ASSERT_EQ(t, add_on(&bus0, "\\_SB.I2C0", 110), 0);
  static const struct {
    const char *name;
    bool made;
    u16 address, flags;
  } cases[] = {
      {"i2c-NLV0197:00", true, 0x4c, 0},  // the first of its two connections
      {"i2c-NLV0198:00", true, 0x123, I2C_CF_TENBIT},
      {"i2c-KRVVIDEO:00", false, 0, 0},
      {"i2c-MSSL1680:00", false, 0, 0},   // on the other controller
  };
  for (const auto &c : cases) {
    struct i2c_client *client = client_named(c.name);
    if (!KT_EXPECT_EQ(t, client != nullptr, c.made)) ktest_note("client %s", c.name);
    if (!client) continue;
    KT_EXPECT_EQ(t, client->address, c.address);
    KT_EXPECT_EQ(t, client->flags, c.flags);
    KT_EXPECT_TRUE(t, client->adapter == &bus0.adap);
    KT_EXPECT_TRUE(t, client->name[0] != 0);  // the ACPI modalias
    KT_EXPECT_TRUE(t, acpi_companion(&client->dev) != nullptr);
  }
  // The interrupt of the device's resources.
  struct i2c_client *tmp = client_named("i2c-NLV0197:00");
  KT_ASSERT_TRUE(t, tmp != nullptr);
  KT_EXPECT_GT(t, i2c_acpi_get_irq(tmp), 0);
  struct i2c_client *ten = client_named("i2c-NLV0198:00");
  KT_ASSERT_TRUE(t, ten != nullptr);
  KT_EXPECT_LT(t, i2c_acpi_get_irq(ten), 0);  // none
  // The second connection of TMP0, once the first client is gone.
  struct acpi_device *tmp0 = acpi_companion(&tmp->dev);
  i2c_unregister_device(tmp);
  KT_EXPECT_EQ(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
  struct i2c_board_record rec = {};
  struct device holder = {};
  device_initialize(&holder);
  holder.release = [](struct device *) {};
  acpi_companion_set(&holder, tmp0);
  struct i2c_client *second = i2c_acpi_new_device(&holder, 1, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(second));
  KT_EXPECT_EQ(t, second->address, 0x4du);
  KT_EXPECT_TRUE(t, second->adapter == &bus0.adap);
  struct i2c_client *third = i2c_acpi_new_device(&holder, 2, &rec);
  KT_EXPECT_EQ(t, PTR_ERR(third), (long)-EINVAL);  // no third connection
  put_device(&holder);
  i2c_del_adapter(&bus0.adap);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0198:00") == nullptr);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0197:00") == nullptr);
}

void t_bus_speed(struct ktest *t) {
  KT_ASSERT_EQ(t, add_on(&bus0, "\\_SB.I2C0", 111), 0);
  KT_ASSERT_EQ(t, add_on(&bus1, "\\_SB.I2C1", 112), 0);
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&bus0.adap.dev), 100000u);  // 400 and 100 kHz devices
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&bus1.adap.dev), 400000u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("[Firmware Bug]: DSDT uses known not-working I2C bus speed 100000, forcing it to 400000"));
  KT_EXPECT_TRUE(t, client_named("i2c-MSSL1680:00") != nullptr);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0199:00") != nullptr);
  struct device plain = {};
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&plain), 0u);  // no companion
  i2c_del_adapter(&bus1.adap);
  i2c_del_adapter(&bus0.adap);
}

// A rescan tells the bus of a device again: the client comes back while its
// adapter is there, and nothing happens without one.
void t_reconfiguration(struct ktest *t) {
  KT_ASSERT_EQ(t, add_on(&bus0, "\\_SB.I2C0", 113), 0);
  struct acpi_device *tmp0 = node("\\_SB.TMP0");
  KT_ASSERT_TRUE(t, tmp0 != nullptr);
  struct i2c_client *client = client_named("i2c-NLV0197:00");
  KT_ASSERT_TRUE(t, client != nullptr);
  i2c_unregister_device(client);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0197:00") == nullptr);
  KT_EXPECT_EQ(t, acpi_bus_scan(tmp0->handle), 0);
  client = client_named("i2c-NLV0197:00");
  KT_ASSERT_TRUE(t, client != nullptr);
  KT_EXPECT_TRUE(t, client->adapter == &bus0.adap);
  KT_EXPECT_NE(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
  i2c_del_adapter(&bus0.adap);
  KT_EXPECT_EQ(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
  KT_EXPECT_EQ(t, acpi_bus_scan(tmp0->handle), 0);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0197:00") == nullptr);
  KT_EXPECT_EQ(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_enumeration),
    KTEST_CASE(t_bus_speed),
    KTEST_CASE(t_reconfiguration),
};

}  // namespace

KTEST_SUITE_CONFIGURED(i2c_acpi, cases);
KTEST_CONFIG(i2c_acpi, "ssdt", "-acpitable file=@BUILD@/i2c-test-ssdt.aml", "");
