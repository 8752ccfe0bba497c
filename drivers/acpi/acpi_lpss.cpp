// Intel low-power-subsystem (LPSS) controllers: their scan handler maps
// the private register area, runs the kind's set-up, registers the
// device's clocks below "lpss_clk", makes the platform device, links
// related devices, controls latency tolerance and shows the LTR registers.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_lpss.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/clk-provider.h"
#include "nolvo/device.h"
#include "nolvo/dmi.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/notifier.h"
#include "nolvo/pci.h"
#include "nolvo/platform_data/clk-lpss.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/sysfs.h"

namespace {

// ---- set-up hooks --------------------------------------------------------------------------------

u32 prv_read(struct lpss_private_data *pdata, unsigned int reg) {
  return ioread32((u8 *)pdata->mmio_base + pdata->dev_desc->prv_offset + reg);
}
void prv_write(struct lpss_private_data *pdata, unsigned int reg, u32 val) {
  iowrite32(val, (u8 *)pdata->mmio_base + pdata->dev_desc->prv_offset + reg);
}

void lpss_uart_setup(struct lpss_private_data *pdata) {
  prv_write(pdata, LPSS_TX_INT, prv_read(pdata, LPSS_TX_INT) | LPSS_TX_INT_MASK);
  u32 cpr = ioread32((u8 *)pdata->mmio_base + LPSS_UART_CPR);
  if (!(cpr & LPSS_UART_CPR_AFCE))
    prv_write(pdata, LPSS_GENERAL, prv_read(pdata, LPSS_GENERAL) | LPSS_GENERAL_UART_RTS_OVRD);
}

void lpss_deassert_reset(struct lpss_private_data *pdata) {
  prv_write(pdata, LPSS_RESETS, LPSS_RESETS_RESET_FUNC | LPSS_RESETS_RESET_APB);
}

void byt_i2c_setup(struct lpss_private_data *pdata) {
  prv_write(pdata, LPSS_RESETS, LPSS_RESETS_RESET_FUNC | LPSS_RESETS_RESET_APB);
  if (prv_read(pdata, LPSS_CLK_REG)) pdata->fixed_clk_rate = 133000000;
  iowrite32(0, (u8 *)pdata->mmio_base + LPSS_I2C_ENABLE);
}

// ---- descriptors ---------------------------------------------------------------------------------

const struct property_entry uart_properties[] = {
    {.name = "reg-io-width", .length = 4, .value_in_place = true, .type = DEV_PROP_U32, .value = {.u32_data = {4}}},
    {.name = "reg-shift", .length = 4, .value_in_place = true, .type = DEV_PROP_U32, .value = {.u32_data = {2}}},
    {.name = "snps,uart-16550-compatible", .length = 0, .value_in_place = true, .type = DEV_PROP_U8, .value = {}},
    {},
};

const struct lpss_device_desc lpss_dma_desc = {LPSS_CLK, nullptr, 0, 0, nullptr, nullptr};
const struct lpss_device_desc lpt_spi_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_CLK_DIVIDER | LPSS_LTR, nullptr,
                                                  0x800, 0, nullptr, nullptr};
const struct lpss_device_desc lpt_i2c_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_LTR, nullptr, 0x800, 0, nullptr,
                                                  nullptr};
const struct lpss_device_desc lpt_uart_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_CLK_DIVIDER | LPSS_LTR, "baudclk",
                                                   0x800, 0, uart_properties, lpss_uart_setup};
const struct lpss_device_desc lpt_sdio_dev_desc = {LPSS_LTR, nullptr, 0x1000, 0x1018, nullptr, nullptr};
const struct lpss_device_desc byt_pwm_dev_desc = {0, nullptr, 0x800, 0, nullptr, nullptr};
const struct lpss_device_desc byt_uart_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_CLK_DIVIDER, "baudclk", 0x800, 0,
                                                   uart_properties, lpss_uart_setup};
const struct lpss_device_desc byt_spi_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_CLK_DIVIDER, nullptr, 0x400, 0,
                                                  nullptr, nullptr};
const struct lpss_device_desc byt_sdio_dev_desc = {LPSS_CLK, nullptr, 0, 0, nullptr, nullptr};
const struct lpss_device_desc byt_i2c_dev_desc = {LPSS_CLK, nullptr, 0x800, 0, nullptr, byt_i2c_setup};
const struct lpss_device_desc bsw_pwm_dev_desc = {0, nullptr, 0x800, 0, nullptr, nullptr};
const struct lpss_device_desc bsw_uart_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_CLK_DIVIDER, "baudclk", 0x800, 0,
                                                   uart_properties, lpss_uart_setup};
const struct lpss_device_desc bsw_spi_dev_desc = {LPSS_CLK | LPSS_CLK_GATE | LPSS_CLK_DIVIDER, nullptr, 0x400, 0,
                                                  nullptr, lpss_deassert_reset};
const struct lpss_device_desc bsw_i2c_dev_desc = {LPSS_CLK, nullptr, 0x800, 0, nullptr, byt_i2c_setup};

#define LPSS_ID(id, desc) {id, (unsigned long)(desc), 0, 0}

const struct acpi_device_id acpi_lpss_device_ids[] = {
    LPSS_ID("INTL9C60", &lpss_dma_desc),
    LPSS_ID("INT33C0", &lpt_spi_dev_desc),   LPSS_ID("INT33C1", &lpt_spi_dev_desc),
    LPSS_ID("INT33C2", &lpt_i2c_dev_desc),   LPSS_ID("INT33C3", &lpt_i2c_dev_desc),
    LPSS_ID("INT33C4", &lpt_uart_dev_desc),  LPSS_ID("INT33C5", &lpt_uart_dev_desc),
    LPSS_ID("INT33C6", &lpt_sdio_dev_desc),  LPSS_ID("INT33C7", nullptr),
    LPSS_ID("80860F09", &byt_pwm_dev_desc),  LPSS_ID("80860F0A", &byt_uart_dev_desc),
    LPSS_ID("80860F0E", &byt_spi_dev_desc),  LPSS_ID("80860F14", &byt_sdio_dev_desc),
    LPSS_ID("80860F41", &byt_i2c_dev_desc),  LPSS_ID("INT33B2", nullptr),
    LPSS_ID("INT33FC", nullptr),             LPSS_ID("80862286", &lpss_dma_desc),
    LPSS_ID("80862288", &bsw_pwm_dev_desc),  LPSS_ID("8086228A", &bsw_uart_dev_desc),
    LPSS_ID("8086228E", &bsw_spi_dev_desc),  LPSS_ID("808622C0", &lpss_dma_desc),
    LPSS_ID("808622C1", &bsw_i2c_dev_desc),  LPSS_ID("INT3430", &lpt_spi_dev_desc),
    LPSS_ID("INT3431", &lpt_spi_dev_desc),   LPSS_ID("INT3432", &lpt_i2c_dev_desc),
    LPSS_ID("INT3433", &lpt_i2c_dev_desc),   LPSS_ID("INT3434", &lpt_uart_dev_desc),
    LPSS_ID("INT3435", &lpt_uart_dev_desc),  LPSS_ID("INT3436", &lpt_sdio_dev_desc),
    LPSS_ID("INT3437", nullptr),             LPSS_ID("INT3438", &lpt_spi_dev_desc),
    {"", 0, 0, 0},
};
static_assert(sizeof(acpi_lpss_device_ids) / sizeof(acpi_lpss_device_ids[0]) == 31 + 1);

// ---- the root clock and the device's clocks -------------------------------------------------------

struct platform_device *lpss_clk_dev;

void lpt_register_clock_device(void) {
  struct platform_device *pdev = platform_device_register_simple("clk-lpt", PLATFORM_DEVID_NONE, nullptr, 0);
  if (!IS_ERR(pdev)) lpss_clk_dev = pdev;
}

int register_device_clock(struct acpi_device *adev, struct lpss_private_data *pdata) {
  const struct lpss_device_desc *dev_desc = pdata->dev_desc;
  if (!lpss_clk_dev) lpt_register_clock_device();
  if (IS_ERR_OR_NULL(lpss_clk_dev)) return lpss_clk_dev ? (int)PTR_ERR(lpss_clk_dev) : -ENODEV;
  auto *clk_data = (struct lpss_clk_data *)platform_get_drvdata(lpss_clk_dev);
  if (!clk_data) return -ENODEV;
  struct clk *clk = clk_data->clk;
  if (!pdata->mmio_base || pdata->mmio_size < dev_desc->prv_offset + LPSS_CLK_SIZE) return -ENODATA;

  const char *parent = clk_data->name;
  u8 *prv_base = (u8 *)pdata->mmio_base + dev_desc->prv_offset;
  const char *devname = dev_name(&adev->dev);
  if (pdata->fixed_clk_rate) {
    clk = clk_register_fixed_rate(nullptr, devname, parent, 0, pdata->fixed_clk_rate);
    goto out;
  }
  if (dev_desc->flags & LPSS_CLK_GATE) {
    clk = clk_register_gate(nullptr, devname, parent, 0, prv_base, LPSS_CLK_GATE_BIT, 0, nullptr);
    if (IS_ERR(clk)) goto out;  // no divider below a gate that is not there
    parent = devname;
  }
  if (dev_desc->flags & LPSS_CLK_DIVIDER) {
    // Divider M/N of 1/1 until the driver sets a rate.
    if (!ioread32(prv_base)) iowrite32(0x10002, prv_base);
    char *parent_copy = kstrdup(parent, GFP_KERNEL);
    char *clk_name = kasprintf(GFP_KERNEL, "%s-div", devname);
    if (!parent_copy || !clk_name) {
      kfree(parent_copy);
      kfree(clk_name);
      return -ENOMEM;
    }
    clk = clk_register_fractional_divider(nullptr, clk_name, parent_copy, 0,
                                          prv_base, LPSS_CLK_DIVIDER_M_SHIFT, LPSS_CLK_DIVIDER_M_WIDTH,
                                          LPSS_CLK_DIVIDER_N_SHIFT, LPSS_CLK_DIVIDER_N_WIDTH, 0, nullptr);
    kfree(parent_copy);
    if (IS_ERR(clk)) {
      kfree(clk_name);
      return (int)PTR_ERR(clk);
    }
    char *update_name = kasprintf(GFP_KERNEL, "%s-update", devname);
    if (!update_name) {
      kfree(clk_name);
      return -ENOMEM;
    }
    // Rate changes go to the parent and happen only while gated.
    clk = clk_register_gate(nullptr, update_name, clk_name, CLK_SET_RATE_PARENT | CLK_SET_RATE_GATE, prv_base,
                            LPSS_CLK_UPDATE_BIT, 0, nullptr);
    kfree(clk_name);
    kfree(update_name);
  }
out:
  if (IS_ERR(clk)) return (int)PTR_ERR(clk);
  pdata->clk = clk;
  clk_register_clkdev(clk, dev_desc->clk_con_id, devname);
  return 0;
}

// ---- device links ---------------------------------------------------------------------------------

struct lpss_device_links {
  const char *supplier_hid;
  const char *supplier_uid;
  const char *consumer_hid;
  const char *consumer_uid;  // null: any
  u32 flags;
  const char *dep_missing_vendor;  // machines whose _DEP is not checked, or none
  const char *dep_missing_product;
};

#define DL_FLAG_PM_RUNTIME 0x4u

const struct lpss_device_links lpss_device_links[] = {
    {"808622C1", "7", "80860F14", "3", DL_FLAG_PM_RUNTIME, nullptr, nullptr},
    {"808622C1", "7", "KRVVIDEO", nullptr, DL_FLAG_PM_RUNTIME, nullptr, nullptr},
    {"80860F41", "1", "KRVVIDEO", nullptr, DL_FLAG_PM_RUNTIME, "ASUSTeK COMPUTER INC.", "T200TA"},
    {"80860F41", "5", "KRVVIDEO", nullptr, DL_FLAG_PM_RUNTIME, nullptr, nullptr},
    {"80860F41", "7", "KRVVIDEO", nullptr, DL_FLAG_PM_RUNTIME, nullptr, nullptr},
};

struct hid_uid {
  const char *hid, *uid;
};

int match_hid_uid(struct device *dev, const void *data) {
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  auto *id = static_cast<const struct hid_uid *>(data);
  return adev && acpi_dev_hid_uid_match(adev, id->hid, id->uid);
}

// The platform device, else the PCI device, of that id and uid; referenced.
struct device *acpi_lpss_find_device(const char *hid, const char *uid) {
  struct hid_uid data = {hid, uid};
  struct device *dev = bus_find_device(&platform_bus_type, nullptr, &data, match_hid_uid);
  if (dev) return dev;
  return bus_find_device(&pci_bus_type, nullptr, &data, match_hid_uid);
}

bool acpi_lpss_dep(struct acpi_device *adev, acpi_handle handle) {
  if (!acpi_has_method(adev->handle, "_DEP")) return false;
  struct acpi_handle_list dep_devices;
  if (acpi_evaluate_reference(adev->handle, "_DEP", nullptr, &dep_devices) != AE_OK) {
    return false;
  }
  for (u32 i = 0; i < dep_devices.count; i++)
    if (dep_devices.handles[i] == handle) return true;
  return false;
}

bool dep_check_skipped(const struct lpss_device_links *link) {
  if (!link->dep_missing_vendor) return false;
  const char *vendor = dmi_get_system_info(DMI_SYS_VENDOR);
  const char *product = dmi_get_system_info(DMI_PRODUCT_NAME);
  return vendor && product && strstr(vendor, link->dep_missing_vendor) && strstr(product, link->dep_missing_product);
}

void acpi_lpss_link_consumer(struct device *dev1, const struct lpss_device_links *link) {
  struct device *dev2 = acpi_lpss_find_device(link->consumer_hid, link->consumer_uid);
  if (!dev2) return;
  struct acpi_device *consumer = to_acpi_device_node(dev2->fwnode);
  struct acpi_device *supplier = to_acpi_device_node(dev1->fwnode);
  if (dep_check_skipped(link) || (consumer && supplier && acpi_lpss_dep(consumer, supplier->handle)))
    device_link_add(dev2, dev1, link->flags);
  put_device(dev2);
}

void acpi_lpss_link_supplier(struct device *dev1, const struct lpss_device_links *link) {
  struct device *dev2 = acpi_lpss_find_device(link->supplier_hid, link->supplier_uid);
  if (!dev2) return;
  struct acpi_device *consumer = to_acpi_device_node(dev1->fwnode);
  struct acpi_device *supplier = to_acpi_device_node(dev2->fwnode);
  if (dep_check_skipped(link) || (consumer && supplier && acpi_lpss_dep(consumer, supplier->handle)))
    device_link_add(dev1, dev2, link->flags);
  put_device(dev2);
}

void acpi_lpss_create_device_links(struct acpi_device *adev, struct platform_device *pdev) {
  for (const struct lpss_device_links &link : lpss_device_links) {
    if (acpi_dev_hid_uid_match(adev, link.supplier_hid, link.supplier_uid))
      acpi_lpss_link_consumer(&pdev->dev, &link);
    if (acpi_dev_hid_uid_match(adev, link.consumer_hid, link.consumer_uid))
      acpi_lpss_link_supplier(&pdev->dev, &link);
  }
}

// ---- the scan handler -----------------------------------------------------------------------------

int is_memory(struct acpi_resource *res, void *) {
  struct resource r;
  return !acpi_dev_resource_memory(res, &r);
}

// Tests' register models answer for the area where they serve it.
void *lpss_map(resource_size_t start, resource_size_t size) {
  if (void *model = iomap_model_map(start, (unsigned long)size, IORESOURCE_MEM)) return model;
  return ioremap(start, (unsigned long)size);
}

int acpi_lpss_create_device(struct acpi_device *adev, const struct acpi_device_id *id) {
  const auto *dev_desc = (const struct lpss_device_desc *)id->driver_data;
  if (!dev_desc) {
    struct platform_device *pdev = acpi_create_platform_device(adev, nullptr);
    return IS_ERR_OR_NULL(pdev) ? (int)PTR_ERR(pdev) : 1;
  }
  auto *pdata = (struct lpss_private_data *)kzalloc(sizeof(struct lpss_private_data), GFP_KERNEL);
  if (!pdata) return -ENOMEM;

  struct list_head resource_list;
  INIT_LIST_HEAD(&resource_list);
  int ret = acpi_dev_get_resources(adev, &resource_list, is_memory, nullptr);
  if (ret < 0) {
    kfree(pdata);
    return ret;
  }
  struct resource_list_entry *rentry;
  list_for_each_entry(rentry, &resource_list, node) {
    if (resource_type(rentry->res) == IORESOURCE_MEM) {
      pdata->mmio_size = dev_desc->prv_size_override ? dev_desc->prv_size_override : resource_size(rentry->res);
      pdata->mmio_base = lpss_map(rentry->res->start, pdata->mmio_size);
      break;
    }
  }
  acpi_dev_free_resource_list(&resource_list);

  if (!pdata->mmio_base) {
    // Avoid acpi_bus_attach() instantiating a platform device for this one.
    adev->pnp.type &= ~ACPI_PNP_PLATFORM_ID;
    kfree(pdata);
    return 0;
  }

  pdata->adev = adev;
  pdata->dev_desc = dev_desc;
  if (dev_desc->setup) dev_desc->setup(pdata);

  if (dev_desc->flags & LPSS_CLK) {
    ret = register_device_clock(adev, pdata);
    if (ret) {
      // Skip the device, but continue the scan.
      kfree(pdata);
      return 0;
    }
  }

  // This works around a known issue in ACPI tables where LPSS devices have
  // _PS0 and _PS3 without _PSC (and no power resources), so
  // acpi_bus_init_power() will assume that the BIOS has put them into D0.
  acpi_device_fix_up_power(adev);

  adev->driver_data = pdata;
  struct platform_device *pdev = acpi_create_platform_device(adev, dev_desc->properties);
  if (IS_ERR_OR_NULL(pdev)) {
    adev->driver_data = nullptr;
    kfree(pdata);
    return (int)PTR_ERR(pdev);
  }
  acpi_lpss_create_device_links(adev, pdev);
  return 1;
}

// ---- latency tolerance ----------------------------------------------------------------------------

u32 __lpss_reg_read(struct lpss_private_data *pdata, unsigned int reg) { return prv_read(pdata, reg); }

void __lpss_reg_write(u32 val, struct lpss_private_data *pdata, unsigned int reg) { prv_write(pdata, reg, val); }

int lpss_reg_read(struct device *dev, unsigned int reg, u32 *val) {
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  if (WARN_ON(!adev)) return -ENODEV;
  unsigned long flags;
  local_irq_save(flags);
  auto *pdata = (struct lpss_private_data *)acpi_driver_data(adev);
  int ret = 0;
  if (WARN_ON(!pdata || !pdata->mmio_base)) ret = -ENODEV;
  else *val = __lpss_reg_read(pdata, reg);
  local_irq_restore(flags);
  return ret;
}

ssize_t lpss_ltr_show(struct device *dev, unsigned int reg, char *buf) {
  u32 ltr_value = 0;
  int ret = lpss_reg_read(dev, reg, &ltr_value);
  if (ret) return ret;
  return sysfs_emit(buf, "%08x\n", ltr_value);
}

ssize_t auto_ltr_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return lpss_ltr_show(dev, LPSS_AUTO_LTR, buf);
}
ssize_t sw_ltr_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return lpss_ltr_show(dev, LPSS_SW_LTR, buf);
}
ssize_t ltr_mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u32 ltr_ctrl = 0;
  int ret = lpss_reg_read(dev, LPSS_GENERAL, &ltr_ctrl);
  if (ret) return ret;
  return sysfs_emit(buf, "%s\n", (ltr_ctrl & LPSS_GENERAL_LTR_MODE_SW) ? "sw" : "auto");
}

struct device_attribute_file dev_attr_auto_ltr = {{"auto_ltr", 0400}, auto_ltr_show, nullptr};
struct device_attribute_file dev_attr_sw_ltr = {{"sw_ltr", 0400}, sw_ltr_show, nullptr};
struct device_attribute_file dev_attr_ltr_mode = {{"ltr_mode", 0400}, ltr_mode_show, nullptr};
struct sysfs_attribute *lpss_attrs[] = {&dev_attr_auto_ltr.attr, &dev_attr_sw_ltr.attr, &dev_attr_ltr_mode.attr,
                                        nullptr};
const struct sysfs_attribute_group lpss_attr_group = {"lpss_ltr", nullptr, nullptr, lpss_attrs, nullptr};

void acpi_lpss_set_ltr(struct device *dev, s32 val) {
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  auto *pdata = adev ? (struct lpss_private_data *)acpi_driver_data(adev) : nullptr;
  if (!pdata || !pdata->mmio_base) return;
  u32 ltr_mode = __lpss_reg_read(pdata, LPSS_GENERAL);
  if (val < 0) {
    if (ltr_mode & LPSS_GENERAL_LTR_MODE_SW) {
      ltr_mode &= ~LPSS_GENERAL_LTR_MODE_SW;
      __lpss_reg_write(ltr_mode, pdata, LPSS_GENERAL);
    }
    return;
  }
  u32 ltr_val = __lpss_reg_read(pdata, LPSS_SW_LTR) & 0xFFFF0000u;
  if (val >= LPSS_LTR_SNOOP_LAT_CUTOFF) {
    ltr_val |= LPSS_LTR_SNOOP_LAT_32US;
    val = LPSS_LTR_MAX_VAL;
  } else if (val > LPSS_LTR_MAX_VAL) {
    ltr_val |= LPSS_LTR_SNOOP_LAT_32US | LPSS_LTR_SNOOP_REQ;
    val >>= LPSS_LTR_SNOOP_LAT_SHIFT;
  } else {
    ltr_val |= LPSS_LTR_SNOOP_LAT_1US | LPSS_LTR_SNOOP_REQ;
  }
  ltr_val |= (u32)val;
  __lpss_reg_write(ltr_val, pdata, LPSS_SW_LTR);
  if (!(ltr_mode & LPSS_GENERAL_LTR_MODE_SW)) {
    ltr_mode |= LPSS_GENERAL_LTR_MODE_SW;
    __lpss_reg_write(ltr_mode, pdata, LPSS_GENERAL);
  }
}

// The private data of an LPSS platform device whose MMIO area holds the LTR
// registers, or null (logged when the area is too small).
struct lpss_private_data *lpss_ltr_data(struct device *dev) {
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  auto *pdata = adev ? (struct lpss_private_data *)acpi_driver_data(adev) : nullptr;
  if (!pdata || !pdata->mmio_base) return nullptr;
  if (pdata->mmio_size < pdata->dev_desc->prv_offset + LPSS_LTR_SIZE) {
    dev_err(dev, "MMIO size insufficient to access LTR\n");
    return nullptr;
  }
  return pdata;
}

// The device's entry in the LPSS id table, or null.
const struct acpi_device_id *lpss_match(struct acpi_device *adev) {
  struct acpi_hardware_id *hwid;
  list_for_each_entry(hwid, &adev->pnp.ids, list) {
    for (const struct acpi_device_id *i = acpi_lpss_device_ids; i->id[0]; i++)
      if (!strcmp(hwid->id, i->id)) return i;
  }
  return nullptr;
}

extern struct acpi_scan_handler lpss_handler;

int acpi_lpss_platform_notify(struct notifier_block *, unsigned long action, void *data) {
  auto *dev = static_cast<struct device *>(data);
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  if (!adev) return 0;
  const struct acpi_device_id *id = lpss_match(adev);
  if (!id || !id->driver_data || !acpi_driver_data(adev)) return 0;
  // Another handler's device of the same id has driver data of its own.
  if (adev->handler != &lpss_handler) return 0;
  struct lpss_private_data *pdata = lpss_ltr_data(dev);
  if (!pdata) return 0;
  if (!(pdata->dev_desc->flags & LPSS_LTR)) return 0;
  if (action == bus_event_device_added) sysfs_create_group(&dev->kobj, &lpss_attr_group);
  else if (action == bus_event_device_removing) sysfs_remove_group(&dev->kobj, &lpss_attr_group);
  return 0;
}

struct notifier_block acpi_lpss_nb = {acpi_lpss_platform_notify, nullptr, 0};

void acpi_lpss_bind(struct device *dev) {
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  auto *pdata = adev ? (struct lpss_private_data *)acpi_driver_data(adev) : nullptr;
  if (!pdata || !pdata->mmio_base || !(pdata->dev_desc->flags & LPSS_LTR)) return;
  if (pdata->mmio_size >= pdata->dev_desc->prv_offset + LPSS_LTR_SIZE)
    dev->power.set_latency_tolerance = acpi_lpss_set_ltr;
  else
    dev_err(&adev->dev, "MMIO size insufficient to access LTR\n");
}

void acpi_lpss_unbind(struct device *dev) { dev->power.set_latency_tolerance = nullptr; }

struct acpi_scan_handler lpss_handler = {.ids = acpi_lpss_device_ids, .list_node = {}, .match = nullptr,
                                         .attach = acpi_lpss_create_device, .detach = nullptr,
                                         .bind = acpi_lpss_bind, .unbind = acpi_lpss_unbind, .hotplug = {}};

} // namespace

void acpi_lpss_init(void) {
  if (platform_driver_register(&lpt_clk_driver)) return;
  bus_register_notifier(&platform_bus_type, &acpi_lpss_nb);
  acpi_scan_add_handler(&lpss_handler);
}
