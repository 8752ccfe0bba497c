// Multi-function devices: one platform device per function of a chip,
// made from the caller's cell descriptions below the chip's device.
#pragma once

#include "nolvo/types.h"

struct device;
struct platform_device;
struct resource;
struct irq_domain;
struct property_entry;

struct mfd_cell {
  const char *name;  // platform device name
  int id;            // added to the caller's base id
  int level;         // removal level: 0 with mfd_remove_devices, 1 only with the late removal
  int (*enable)(struct platform_device *dev);
  int (*disable)(struct platform_device *dev);
  int (*suspend)(struct platform_device *dev);
  int (*resume)(struct platform_device *dev);
  void *cell_board_data;
  size_t board_data_size;
  const struct property_entry *properties;
  const struct mfd_cell_acpi_match *acpi_match;
  int num_resources;
  const struct resource *resources;  // relative to the memory and IRQ bases
  bool ignore_resource_conflicts;
};

// How a cell picks the ACPI child of its parent: by id text, else by _ADR.
struct mfd_cell_acpi_match {
  const char *pnpid;
  unsigned long long adr;
};

int mfd_add_devices(struct device *parent, int id, const struct mfd_cell *cells, int n_devs,
                    struct resource *mem_base, int irq_base, struct irq_domain *domain);
int devm_mfd_add_devices(struct device *dev, int id, const struct mfd_cell *cells, int n_devs,
                         struct resource *mem_base, int irq_base, struct irq_domain *domain);
void mfd_remove_devices(struct device *parent);
void mfd_remove_devices_late(struct device *parent);
int mfd_cell_enable(struct platform_device *pdev);
int mfd_cell_disable(struct platform_device *pdev);
// The cell a device was made from.
const struct mfd_cell *mfd_get_cell(struct platform_device *pdev);
