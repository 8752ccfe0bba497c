// Tests of multi-function devices: one platform device per cell with its
// resources placed at the bases and its properties, removal by level, and
// a failing cell that leaves nothing of the call behind.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/mfd.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

const struct resource b_res[] = {
    {.start = 0x10, .end = 0x1f, .name = "regs", .flags = IORESOURCE_MEM},
    {.start = 3, .end = 3, .name = "irq", .flags = IORESOURCE_IRQ},
};
const struct property_entry a_props[] = {
    {.name = "ktmfd-width", .length = 4, .value_in_place = true, .type = DEV_PROP_U32, .value = {.u32_data = {16}}},
    {},
};
int enables;
int cell_enable(struct platform_device *pdev) { return ++enables; }

const struct mfd_cell cells[] = {
    {.name = "ktmfd-a", .enable = cell_enable, .properties = a_props},
    {.name = "ktmfd-b", .level = 1, .num_resources = 2, .resources = b_res},
};
const struct mfd_cell clashing[] = {{.name = "ktmfd-x"}, {.name = "ktmfd-x"}};

struct platform_device *find(const char *name) {
  struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
  if (!dev) return nullptr;
  put_device(dev);
  return to_platform_device(dev);
}

} // namespace

static void t_cells(struct ktest *t) {
  struct test_device *parent = test_device_new();
  dev_set_name(&parent->dev, "ktmfd");
  KT_ASSERT_EQ(t, device_register(&parent->dev), 0);
  struct resource mem = {.start = 0x1000, .end = 0x1fff, .name = "chip", .flags = IORESOURCE_MEM};
  KT_ASSERT_EQ(t, mfd_add_devices(&parent->dev, PLATFORM_DEVID_NONE, cells, 2, &mem, 32, nullptr), 0);
  struct mount *mnt = sys_mount();
  // No instance number with the base id -1 and cell ids 0.
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-a"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-b"));
  struct platform_device *a = find("ktmfd-a"), *b = find("ktmfd-b");
  KT_ASSERT_TRUE(t, a && b);
  struct resource *r = platform_get_resource(b, IORESOURCE_MEM, 0);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_EQ(t, (u32)r->start, 0x1010u);
  KT_EXPECT_EQ(t, (u32)r->end, 0x101fu);
  KT_EXPECT_EQ(t, platform_get_irq(b, 0), 35);
  u32 width = 0;
  KT_EXPECT_EQ(t, device_property_read_u32(&a->dev, "ktmfd-width", &width), 0);
  KT_EXPECT_EQ(t, width, 16u);
  enables = 0;
  KT_EXPECT_EQ(t, mfd_cell_enable(a), 1);
  KT_EXPECT_EQ(t, mfd_cell_enable(b), 0);
  // Level 0 first; the late removal takes level 1 too.
  mfd_remove_devices(&parent->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-a"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-b"));
  mfd_remove_devices_late(&parent->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-b"));
  // The second cell's name is taken: the first cell's device goes again,
  // and a device of an earlier call stays.
  KT_ASSERT_EQ(t, mfd_add_devices(&parent->dev, 5, cells, 1, nullptr, 0, nullptr), 0);
  KT_EXPECT_EQ(t, mfd_add_devices(&parent->dev, PLATFORM_DEVID_NONE, clashing, 2, nullptr, 0, nullptr), -EEXIST);
  KT_EXPECT_TRUE(t, find("ktmfd-x") == nullptr);
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-a.5"));
  mfd_remove_devices(&parent->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-a.5"));
  // With base id 2 the cell ids are added.
  KT_ASSERT_EQ(t, devm_mfd_add_devices(&parent->dev, 2, cells, 1, nullptr, 0, nullptr), 0);
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-a.2"));
  devres_unwind_device(&parent->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktmfd/ktmfd-a.2"));
  kernfs_fixture::unmount(mnt);
  device_unregister(&parent->dev);
}

// Below a parent whose companion is the PCI root bridge, a cell takes the
// bridge's child its match names (by _ADR: the ISA bridge at slot 1; by
// id), else the bridge itself, and so does a cell without a match.
static void t_acpi_companions(struct ktest *t) {
  struct acpi_device *root = acpi_dev_get_first_match_dev("PNP0A03", nullptr, -1);
  if (!root) {
    ktest_note("no ACPI root bridge: nothing to match");
    return;
  }
  static const struct mfd_cell_acpi_match by_adr = {nullptr, 0x00010000};
  static const struct mfd_cell_acpi_match by_id = {"PNP0A06", 0};
  static const struct mfd_cell_acpi_match no_such = {nullptr, 0x7fff0000};
  static const struct mfd_cell acpi_cells[] = {
      {.name = "ktmfd-adr", .acpi_match = &by_adr},
      {.name = "ktmfd-id", .acpi_match = &by_id},
      {.name = "ktmfd-none", .acpi_match = &no_such},
      {.name = "ktmfd-plain"},
  };
  struct test_device *parent = test_device_new();
  dev_set_name(&parent->dev, "ktmfd-acpi");
  acpi_companion_set(&parent->dev, root);
  KT_ASSERT_EQ(t, device_register(&parent->dev), 0);
  KT_ASSERT_EQ(t, mfd_add_devices(&parent->dev, PLATFORM_DEVID_NONE, acpi_cells, 4, nullptr, 0, nullptr), 0);
  struct platform_device *adr = find("ktmfd-adr"), *id = find("ktmfd-id");
  struct platform_device *none = find("ktmfd-none"), *plain = find("ktmfd-plain");
  KT_ASSERT_TRUE(t, adr && id && none && plain);
  struct acpi_device *c = acpi_companion(&adr->dev);
  KT_ASSERT_TRUE(t, c != nullptr);
  u64 v = 0;
  KT_EXPECT_TRUE(t, c->parent == root);
  KT_EXPECT_EQ(t, acpi_evaluate_integer(c->handle, "_ADR", nullptr, &v), AE_OK);
  KT_EXPECT_EQ(t, v, 0x00010000ull);
  c = acpi_companion(&id->dev);
  KT_ASSERT_TRUE(t, c != nullptr);
  if (c != root) {
    KT_EXPECT_TRUE(t, c->parent == root);
    KT_EXPECT_STREQ(t, acpi_device_hid(c), "PNP0A06");
  } else {
    ktest_note("the root bridge has no PNP0A06 child here");
  }
  KT_EXPECT_TRUE(t, acpi_companion(&none->dev) == root);
  KT_EXPECT_TRUE(t, acpi_companion(&plain->dev) == root);
  mfd_remove_devices(&parent->dev);
  device_unregister(&parent->dev);
}

static const struct ktest_case mfd_cases[] = {
    KTEST_CASE(t_cells),
    KTEST_CASE(t_acpi_companions),
};
KTEST_SUITE(mfd_core, mfd_cases);
