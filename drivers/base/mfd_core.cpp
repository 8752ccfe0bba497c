// Multi-function devices: a parent device and an array of cell
// descriptions become one platform device per function, each with the
// resources of its cell placed at the caller's memory and interrupt bases,
// so that ordinary platform drivers bind to them; and their removal in two
// levels.
#include "nolvo/kernel.h"
#include "nolvo/mfd.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/irq.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"

// Every device made here has this kind; removal touches no other child.
static const struct device_type mfd_dev_type = {.name = "mfd_device"};

const struct mfd_cell *mfd_get_cell(struct platform_device *pdev) { return pdev->cell; }

int mfd_cell_enable(struct platform_device *pdev) {
  const struct mfd_cell *cell = mfd_get_cell(pdev);
  return cell && cell->enable ? cell->enable(pdev) : 0;
}

int mfd_cell_disable(struct platform_device *pdev) {
  const struct mfd_cell *cell = mfd_get_cell(pdev);
  return cell && cell->disable ? cell->disable(pdev) : 0;
}

// Whether an ACPI child is the one a cell's match names: by id text, else
// by its _ADR value.
static bool mfd_acpi_child_matches(struct acpi_device *child, const struct mfd_cell_acpi_match *match) {
  if (match->pnpid) {
    struct acpi_device_id ids[2] = {};
    strscpy(ids[0].id, match->pnpid, sizeof(ids[0].id));
    return acpi_match_device_ids(child, ids) == 0;
  }
  u64 adr;
  return acpi_evaluate_integer(child->handle, "_ADR", nullptr, &adr) == AE_OK && adr == match->adr;
}

// A cell's device takes the ACPI child of its parent's companion that the
// cell's match names, else the parent's companion itself.
static void mfd_acpi_add_device(const struct mfd_cell *cell, struct platform_device *pdev) {
  struct acpi_device *parent = acpi_companion(pdev->dev.parent);
  if (!parent) return;
  struct acpi_device *adev = parent;
  if (cell->acpi_match) {
    struct acpi_device *child;
    list_for_each_entry(child, &parent->children, node) {
      if (mfd_acpi_child_matches(child, cell->acpi_match)) {
        adev = child;
        break;
      }
    }
  }
  acpi_companion_set(&pdev->dev, adev);
}

static int mfd_add_device_one(struct device *parent, int id, const struct mfd_cell *cell, struct resource *mem_base,
                              int irq_base, struct irq_domain *domain) {
  int platform_id = id == PLATFORM_DEVID_AUTO ? PLATFORM_DEVID_AUTO : id + cell->id;
  struct platform_device *pdev = platform_device_alloc(cell->name, platform_id);
  if (!pdev) return -ENOMEM;
  int ret = -ENOMEM;
  struct resource *res = nullptr;
  pdev->cell = (struct mfd_cell *)kmemdup(cell, sizeof(*cell), GFP_KERNEL);
  if (!pdev->cell) goto fail_device;
  pdev->dev.parent = parent;
  pdev->dev.type = &mfd_dev_type;
  pdev->dev.streaming_mask = parent->streaming_mask;
  pdev->dev.coherent_mask = parent->coherent_mask;
  pdev->dev.dma_parameters = parent->dma_parameters;
  mfd_acpi_add_device(cell, pdev);
  if (cell->board_data_size) {
    ret = platform_device_add_data(pdev, cell->cell_board_data, cell->board_data_size);
    if (ret) goto fail_device;
  }
  if (cell->properties) {
    ret = device_add_properties(&pdev->dev, cell->properties);
    if (ret) goto fail_device;
  }
  if (cell->num_resources > 0) {
    res = (struct resource *)kcalloc(cell->num_resources, sizeof(*res), GFP_KERNEL);
    if (!res) {
      ret = -ENOMEM;
      goto fail_props;
    }
  }
  for (int r = 0; r < cell->num_resources; r++) {
    const struct resource *c = &cell->resources[r];
    res[r].name = c->name;
    res[r].flags = c->flags;
    if ((c->flags & IORESOURCE_MEM) && mem_base) {
      res[r].parent = mem_base;
      res[r].start = mem_base->start + c->start;
      res[r].end = mem_base->start + c->end;
    } else if (c->flags & IORESOURCE_IRQ) {
      if (domain) {
        WARN_ON(c->start != c->end);
        res[r].start = res[r].end = irq_create_mapping(domain, c->start);
      } else {
        res[r].start = irq_base + c->start;
        res[r].end = irq_base + c->end;
      }
    } else {
      res[r].parent = c->parent;
      res[r].start = c->start;
      res[r].end = c->end;
    }
  }
  // A resource that lies in an ACPI operation region is the firmware's.
  if (!cell->ignore_resource_conflicts && acpi_companion(&pdev->dev)) {
    for (int r = 0; r < cell->num_resources; r++) {
      ret = acpi_check_resource_conflict(&res[r]);
      if (ret) goto fail_res;
    }
  }
  if (cell->num_resources > 0) {
    ret = platform_device_add_resources(pdev, res, cell->num_resources);
    if (ret) goto fail_res;
  }
  ret = platform_device_add(pdev);
  if (ret) goto fail_res;
  kfree(res);
  return 0;

fail_res:
  kfree(res);
fail_props:
  device_remove_properties(&pdev->dev);
fail_device:
  platform_device_put(pdev);
  return ret;
}

static int mfd_remove_devices_fn(struct device *dev, void *data) {
  int level = *(int *)data;
  if (dev->type != &mfd_dev_type) return 0;
  struct platform_device *pdev = to_platform_device(dev);
  if (level < (pdev->cell ? pdev->cell->level : 0)) return 0;
  // The software node stays until the device has let go of it.
  get_device(dev);
  platform_device_unregister(pdev);
  device_remove_properties(dev);
  put_device(dev);
  return 0;
}

// Unregisters the newest `*left` devices of this kind below the parent:
// those one call of mfd_add_devices made before its failing cell.
static int mfd_remove_newest_fn(struct device *dev, void *data) {
  int *left = (int *)data;
  if (!*left || dev->type != &mfd_dev_type) return 0;
  (*left)--;
  get_device(dev);
  platform_device_unregister(to_platform_device(dev));
  device_remove_properties(dev);
  put_device(dev);
  return 0;
}

void mfd_remove_devices(struct device *parent) {
  int level = 0;
  device_for_each_child_reverse(parent, &level, mfd_remove_devices_fn);
}

void mfd_remove_devices_late(struct device *parent) {
  int level = 1;
  device_for_each_child_reverse(parent, &level, mfd_remove_devices_fn);
}

int mfd_add_devices(struct device *parent, int id, const struct mfd_cell *cells, int n_devs,
                    struct resource *mem_base, int irq_base, struct irq_domain *domain) {
  for (int i = 0; i < n_devs; i++) {
    int ret = mfd_add_device_one(parent, id, &cells[i], mem_base, irq_base, domain);
    if (ret) {
      // Only this call's devices go: others of the parent stay.
      if (i) device_for_each_child_reverse(parent, &i, mfd_remove_newest_fn);
      return ret;
    }
  }
  return 0;
}

static void devm_mfd_dev_release(struct device *dev, void *res) { mfd_remove_devices_late(*(struct device **)res); }

int devm_mfd_add_devices(struct device *dev, int id, const struct mfd_cell *cells, int n_devs,
                         struct resource *mem_base, int irq_base, struct irq_domain *domain) {
  struct device **ptr = (struct device **)devres_alloc(devm_mfd_dev_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = mfd_add_devices(dev, id, cells, n_devs, mem_base, irq_base, domain);
  if (ret < 0) {
    devres_free(ptr);
    return ret;
  }
  *ptr = dev;
  devres_add(dev, ptr);
  return ret;
}
