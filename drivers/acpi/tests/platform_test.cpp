// Platform devices for ACPI devices over the platform SSDT
// (tools/make-platform-ssdt.py) on pc: which devices get one (forbidden and
// PnP-table ids do not), a "PRP0001" device bound by "compatible", and the
// LPSS glue on a register model of the controllers' MMIO areas that
// answers from boot when the SSDT is there: the SDIO map of 0x1018 bytes,
// latency tolerance, the UART and I2C set-up, and the clocks below
// "lpss_clk".
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_lpss.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clk.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_device.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../base/tests/device_fixture.h"

namespace {

constexpr resource_size_t MODEL_BASE = 0xFED80000;
constexpr unsigned long MODEL_LEN = 0x6000;
constexpr unsigned long SDIO = 0x0000, UART = 0x2000, I2C = 0x4000;

// The controllers' registers: 32-bit cells the glue reads and writes.
u32 regs[MODEL_LEN / 4];
alignas(4096) u8 model_window[MODEL_LEN];

u32 model_read(struct iomap_model *, unsigned long offset, unsigned int) { return regs[offset / 4]; }
void model_write(struct iomap_model *, unsigned long offset, u32 val, unsigned int) { regs[offset / 4] = val; }

struct iomap_model lpss_model = {IORESOURCE_MEM, MODEL_BASE, MODEL_LEN, model_window, model_read, model_write};

u32 &reg(unsigned long area, unsigned long offset) { return regs[(area + offset) / 4]; }

int platform_model_init(void) {
  bool ours = false;
  for (u32 i = 1; i <= 4 && !ours; i++) {
    struct acpi_table_header *h;
    if (acpi_get_table("SSDT", i, &h)) continue;
    ours = !memcmp(h->oem_table_id, "NOLVPLAT", 8);
    acpi_put_table(h);
  }
  if (!ours) return 0;
  reg(SDIO, 0x1000 + LPSS_SW_LTR) = 0xABCD0000u;  // the upper half survives LTR writes
  reg(I2C, 0x800 + LPSS_CLK_REG) = 1;             // a running clock: the fixed 133 MHz rate
  reg(I2C, LPSS_I2C_ENABLE) = 1;
  return iomap_model_add(&lpss_model);
}
arch_initcall(platform_model_init);

struct acpi_device *adev_at(const char *path) {
  acpi_handle h;
  struct acpi_device *adev;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

int match_fwnode(struct device *dev, const void *data) { return dev->fwnode == data; }

// The platform device made for the ACPI device, referenced, or null.
struct platform_device *pdev_of(struct acpi_device *adev) {
  struct device *dev = adev ? bus_find_device(&platform_bus_type, nullptr, &adev->fwnode, match_fwnode) : nullptr;
  return dev ? to_platform_device(dev) : nullptr;
}

int probed;
int plat_probe(struct platform_device *) {
  probed++;
  return 0;
}
const struct of_compatible_id plat_ids[] = {{"nolvo,platform-test", nullptr}, {nullptr, nullptr}};
struct platform_driver plat_driver = {.probe = plat_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                                      .resume = nullptr, .driver = {}, .id_table = nullptr, .no_deferral = false};

} // namespace

// Devices without a handler get a platform device named after the ACPI
// device with its resources; forbidden ids and the PnP table's do not
// ("X" digits match any hexadecimal digit, the first three characters
// compare exactly).
static void t_which_devices(struct ktest *t) {
  static const struct {
    const char *path;
    bool platform;
    bool pnp;
  } cases[] = {
      {"\\_SB.PLT0", true, false},   // NLV0110
      {"\\_SB.PLT1", false, false},  // PNP0100: forbidden
      {"\\_SB.PLT2", false, true},   // WACF00A: "WACFXXX"
      {"\\_SB.PLT3", true, false},   // WACG00A
      {"\\_SB.PLT4", false, true},   // PNP0F13: "PNP0f13"
      {"\\_SB.PLT5", true, false},   // pnp0f13
  };
  for (const auto &c : cases) {
    struct acpi_device *adev = adev_at(c.path);
    KT_ASSERT_TRUE(t, adev != nullptr);
    struct platform_device *pdev = pdev_of(adev);
    KT_EXPECT_EQ(t, pdev != nullptr, c.platform);
    KT_EXPECT_EQ(t, acpi_is_pnp_device(adev), c.pnp);
    KT_EXPECT_TRUE(t, adev->flags & ACPI_DEV_VISITED);
    if (pdev) {
      KT_EXPECT_STREQ(t, dev_name(&pdev->dev), dev_name(&adev->dev));
      KT_EXPECT_EQ(t, adev->physical_node_count, 1u);
      put_device(&pdev->dev);
    }
  }
  struct platform_device *pdev = pdev_of(adev_at("\\_SB.PLT0"));
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_EQ(t, r->start, MODEL_BASE + 0x8000);
  KT_EXPECT_EQ(t, resource_size(r), (resource_size_t)0x100);
  KT_EXPECT_EQ(t, *pdev->dev.streaming_mask, 0xffffffffULL);
  // A device that already has a physical node gets none; a forbidden id gives -EINVAL.
  KT_EXPECT_TRUE(t, acpi_create_platform_device(adev_at("\\_SB.PLT0"), nullptr) == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(acpi_create_platform_device(adev_at("\\_SB.PLT1"), nullptr)), -EINVAL);
  put_device(&pdev->dev);
}

// The "PRP0001" device's platform device binds a driver by "compatible".
static void t_prp0001(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_SB.PLTP");
  KT_ASSERT_TRUE(t, adev != nullptr);
  struct platform_device *pdev = pdev_of(adev);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  plat_driver.driver.name = "nolvo-platform-test";
  plat_driver.driver.of_match_table = plat_ids;
  probed = 0;
  KT_ASSERT_EQ(t, platform_driver_register(&plat_driver), 0);
  KT_EXPECT_EQ(t, probed, 1);
  KT_EXPECT_TRUE(t, pdev->dev.driver == &plat_driver.driver);
  platform_driver_unregister(&plat_driver);
  put_device(&pdev->dev);
}

// A platform device made for an ACPI device carries the ACPI alias, in its
// "modalias" file and its uevent; an interrupt the ACPI device lists as
// disabled is refused, the same resource on a device without ACPI is used.
static void t_acpi_alias_and_irqs(struct ktest *t) {
  struct platform_device *pdev = pdev_of(adev_at("\\_SB.PLT0"));
  KT_ASSERT_TRUE(t, pdev != nullptr);
  {
    device_fixture::sysfs_view sys;
    char path[96];
    snprintf(path, sizeof(path), "bus/platform/devices/%s/modalias", dev_name(&pdev->dev));
    KT_EXPECT_STREQ(t, sys.read(path), "acpi:NLV0110:");
  }
  device_fixture::listen_uevents();
  kobject_uevent(&pdev->dev.kobj, KOBJ_CHANGE);
  device_fixture::stop_uevents();
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("MODALIAS=acpi:NLV0110:"));
  KT_EXPECT_FALSE(t, device_fixture::uevent_has("MODALIAS=platform:NLV0110:00"));

  const struct resource res[] = {
      {9, 9, nullptr, IORESOURCE_IRQ | IORESOURCE_DISABLED, 0, nullptr, nullptr, nullptr},
      {10, 10, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
  };
  struct platform_device *probe = platform_device_alloc("ktacpiirq", PLATFORM_DEVID_NONE);
  KT_ASSERT_TRUE(t, probe != nullptr);
  KT_EXPECT_EQ(t, platform_device_add_resources(probe, res, 2), 0);
  probe->dev.fwnode = pdev->dev.fwnode;
  KT_EXPECT_EQ(t, platform_get_irq_optional(probe, 0), -EINVAL);
  KT_EXPECT_EQ(t, platform_get_irq_optional(probe, 1), 10);
  KT_EXPECT_EQ(t, platform_get_irq_optional(probe, 2), -ENXIO);
  probe->dev.fwnode = nullptr;
  KT_EXPECT_EQ(t, platform_get_irq_optional(probe, 0), 9);
  platform_device_put(probe);
  put_device(&pdev->dev);
}

// The LPT SDIO controller is mapped with 0x1018 bytes whatever its
// resource size; its latency tolerance goes to the software LTR register.
static void t_lpss_sdio_ltr(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_SB.SDI0");
  KT_ASSERT_TRUE(t, adev != nullptr);
  auto *pdata = (struct lpss_private_data *)acpi_driver_data(adev);
  KT_ASSERT_TRUE(t, pdata != nullptr);
  KT_EXPECT_EQ(t, pdata->mmio_size, (resource_size_t)0x1018);
  KT_EXPECT_TRUE(t, pdata->clk == nullptr);
  struct platform_device *pdev = pdev_of(adev);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  void (*set)(struct device *, s32) = pdev->dev.power.set_latency_tolerance;
  KT_ASSERT_TRUE(t, set != nullptr);
  static const struct {
    s32 us;
    u32 low;
  } cases[] = {
      {2000, 0x8C00 | 62}, {500, 0x8800 | 500}, {1023, 0x8800 | 1023}, {1024, 0x8C00 | 32},
      {2999, 0x8C00 | 93}, {3000, 0x0C00 | 1023}, {100000, 0x0C00 | 1023},
  };
  u32 &sw = reg(SDIO, 0x1000 + LPSS_SW_LTR), &general = reg(SDIO, 0x1000 + LPSS_GENERAL);
  for (const auto &c : cases) {
    set(&pdev->dev, c.us);
    KT_EXPECT_EQ(t, sw, 0xABCD0000u | c.low);
    KT_EXPECT_TRUE(t, general & LPSS_GENERAL_LTR_MODE_SW);
  }
  // No requirement: back to automatic mode, the value left alone.
  set(&pdev->dev, -1);
  KT_EXPECT_FALSE(t, general & LPSS_GENERAL_LTR_MODE_SW);
  KT_EXPECT_EQ(t, sw, 0xABCD0000u | 0x0C00 | 1023);
  put_device(&pdev->dev);
}

// The "lpss_ltr" files of controllers with latency-tolerance control show
// the mode and the two LTR registers.
static void t_lpss_ltr_files(struct ktest *t) {
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  struct platform_device *pdev = pdev_of(adev_at("\\_SB.SDI0"));
  KT_ASSERT_TRUE(t, pdev != nullptr);
  reg(SDIO, 0x1000 + LPSS_AUTO_LTR) = 0x1234;
  pdev->dev.power.set_latency_tolerance(&pdev->dev, -1);
  KT_EXPECT_STREQ(t, v.read("devices/platform/INT33C6:00/lpss_ltr/ltr_mode"), "auto\n");
  pdev->dev.power.set_latency_tolerance(&pdev->dev, 2000);
  KT_EXPECT_STREQ(t, v.read("devices/platform/INT33C6:00/lpss_ltr/ltr_mode"), "sw\n");
  KT_EXPECT_STREQ(t, v.read("devices/platform/INT33C6:00/lpss_ltr/sw_ltr"), "abcd8c3e\n");
  KT_EXPECT_STREQ(t, v.read("devices/platform/INT33C6:00/lpss_ltr/auto_ltr"), "00001234\n");
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, "devices/platform/INT33C4:00/lpss_ltr/sw_ltr"));
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, "devices/platform/80860F41:00/lpss_ltr"));
  put_device(&pdev->dev);
}

// The LPT UART: its set-up masks the TX interrupt and overrides RTS
// without automatic flow control; its clock is gate, divider (M/N set to
// 1/1) and update gate below "lpss_clk"; its platform device carries the
// UART properties.
static void t_lpss_uart(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_SB.UAR0");
  KT_ASSERT_TRUE(t, adev != nullptr);
  auto *pdata = (struct lpss_private_data *)acpi_driver_data(adev);
  KT_ASSERT_TRUE(t, pdata != nullptr);
  KT_EXPECT_EQ(t, pdata->mmio_size, (resource_size_t)0x1000);
  KT_EXPECT_TRUE(t, reg(UART, 0x800 + LPSS_TX_INT) & LPSS_TX_INT_MASK);
  KT_EXPECT_TRUE(t, reg(UART, 0x800 + LPSS_GENERAL) & LPSS_GENERAL_UART_RTS_OVRD);
  KT_EXPECT_EQ(t, reg(UART, 0x800 + LPSS_CLK_REG), 0x10002u);
  struct clk *c = pdata->clk;
  static const char *const chain[] = {"INT33C4:00-update", "INT33C4:00-div", "INT33C4:00", "lpss_clk"};
  for (const char *name : chain) {
    KT_ASSERT_TRUE(t, c != nullptr);
    KT_EXPECT_STREQ(t, __clk_get_name(c), name);
    c = clk_get_parent(c);
  }
  KT_EXPECT_TRUE(t, c == nullptr);
  struct platform_device *pdev = pdev_of(adev);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  u32 v = 0;
  KT_EXPECT_EQ(t, device_property_read_u32(&pdev->dev, "reg-shift", &v), 0);
  KT_EXPECT_EQ(t, v, 2u);
  KT_EXPECT_EQ(t, device_property_read_u32(&pdev->dev, "reg-io-width", &v), 0);
  KT_EXPECT_EQ(t, v, 4u);
  KT_EXPECT_TRUE(t, device_property_present(&pdev->dev, "snps,uart-16550-compatible"));
  KT_EXPECT_TRUE(t, pdev->dev.power.set_latency_tolerance != nullptr);
  put_device(&pdev->dev);
}

// The BYT I2C controller: reset released, the controller disabled, and a
// running clock becomes a fixed 133 MHz clock below "lpss_clk"; it has no
// latency-tolerance control.
static void t_lpss_i2c(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_SB.I2C1");
  KT_ASSERT_TRUE(t, adev != nullptr);
  auto *pdata = (struct lpss_private_data *)acpi_driver_data(adev);
  KT_ASSERT_TRUE(t, pdata != nullptr);
  KT_EXPECT_EQ(t, reg(I2C, 0x800 + LPSS_RESETS), 3u);
  KT_EXPECT_EQ(t, reg(I2C, LPSS_I2C_ENABLE), 0u);
  KT_EXPECT_EQ(t, pdata->fixed_clk_rate, 133000000u);
  KT_ASSERT_TRUE(t, pdata->clk != nullptr);
  KT_EXPECT_STREQ(t, __clk_get_name(pdata->clk), "80860F41:00");
  KT_EXPECT_EQ(t, clk_get_rate(pdata->clk), 133000000ul);
  KT_EXPECT_STREQ(t, __clk_get_name(clk_get_parent(pdata->clk)), "lpss_clk");
  KT_EXPECT_EQ(t, clk_get_rate(clk_get_parent(pdata->clk)), 100000000ul);
  struct platform_device *pdev = pdev_of(adev);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_EXPECT_TRUE(t, pdev->dev.power.set_latency_tolerance == nullptr);
  put_device(&pdev->dev);
}

static const struct ktest_case acpi_platform_cases[] = {
    KTEST_CASE(t_which_devices), KTEST_CASE(t_prp0001), KTEST_CASE(t_lpss_sdio_ltr), KTEST_CASE(t_lpss_ltr_files),
    KTEST_CASE(t_lpss_uart),     KTEST_CASE(t_lpss_i2c),
    KTEST_CASE(t_acpi_alias_and_irqs),
};
KTEST_SUITE_CONFIGURED(acpi_platform, acpi_platform_cases);
KTEST_CONFIG(acpi_platform, "pc", "-acpitable file=@BUILD@/platform-test-ssdt.aml", "");
