// The APD handler of AMD SoC controllers: this configuration knows no such
// controller, so its id table is empty and it claims nothing.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"

namespace {

struct apd_private_data;
// One kind of APD controller.
struct apd_device_desc {
  unsigned int flags;
  int (*setup)(struct apd_private_data *pdata);
  const struct property_entry *properties;
};

struct apd_private_data {
  struct acpi_device *adev;
  const struct apd_device_desc *dev_desc;
};

const struct acpi_device_id acpi_apd_device_ids[] = {{"", 0, 0, 0}};

int acpi_apd_create_device(struct acpi_device *adev, const struct acpi_device_id *id) {
  const auto *dev_desc = (const struct apd_device_desc *)id->driver_data;
  if (!dev_desc) {
    struct platform_device *pdev = acpi_create_platform_device(adev, nullptr);
    return IS_ERR_OR_NULL(pdev) ? (int)PTR_ERR(pdev) : 1;
  }
  auto *pdata = (struct apd_private_data *)kzalloc(sizeof(struct apd_private_data), GFP_KERNEL);
  if (!pdata) return -ENOMEM;
  pdata->adev = adev;
  pdata->dev_desc = dev_desc;
  if (dev_desc->setup) {
    int ret = dev_desc->setup(pdata);
    if (ret) {
      kfree(pdata);
      return ret;
    }
  }
  adev->driver_data = pdata;
  struct platform_device *pdev = acpi_create_platform_device(adev, dev_desc->properties);
  if (!IS_ERR_OR_NULL(pdev)) return 1;
  int ret = (int)PTR_ERR(pdev);
  kfree(pdata);
  adev->driver_data = nullptr;
  return ret;
}

struct acpi_scan_handler apd_handler = {.ids = acpi_apd_device_ids, .list_node = {}, .match = nullptr,
                                        .attach = acpi_apd_create_device, .detach = nullptr, .bind = nullptr,
                                        .unbind = nullptr, .hotplug = {}};

} // namespace

void acpi_apd_init(void) { acpi_scan_add_handler(&apd_handler); }
