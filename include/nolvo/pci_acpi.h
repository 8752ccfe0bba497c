// The ACPI glue for PCI functions: companions, the platform power
// operations, the firmware's hot-plug parameters, the PCI firmware _DSM
// and the firmware label files.
#pragma once

#include "nolvo/types.h"
#include "nolvo/acpi_interp.h"

struct pci_dev;
struct pci_bus;
struct acpi_device;
struct fwnode_handle;
struct irq_domain;

// The PCI firmware _DSM (E5C937D0-3553-4D7A-9117-EA4D19C3434D) and its functions.
extern const u8 pci_acpi_dsm_guid[16];
#define DSM_PCI_DEVICE_NAME 7
#define DSM_PCI_POWER_ON_RESET_DELAY 8
#define DSM_PCI_DEVICE_READINESS_DURATIONS 9

// 0 when parameters were applied, -ENODEV when no firmware object gave any.
int pci_acpi_apply_hotplug_params(struct pci_dev *dev);
// _CBA of a host bridge, or 0.
u64 acpi_host_bridge_cba(acpi_handle handle);
void pci_acpi_root_bus_added(struct pci_bus *bus);
void pci_acpi_root_bus_removed(struct pci_bus *bus);
void pci_msi_set_fwnode_source(struct fwnode_handle *(*source)(struct pci_bus *bus));
struct irq_domain *pci_acpi_bus_msi_domain(struct pci_bus *bus);
int pci_acpi_label_files_add(struct pci_dev *dev);
void pci_acpi_label_files_remove(struct pci_dev *dev);
bool pciehp_is_native(struct pci_dev *bridge);
bool shpchp_is_native(struct pci_dev *bridge);
// Wake notification of root buses is not supported: both answer AE_SUPPORT.
acpi_status pci_acpi_bus_wake_notifier_add(struct acpi_device *companion);
acpi_status pci_acpi_bus_wake_notifier_remove(struct acpi_device *companion);

struct pci_platform_power_ops;
extern const struct pci_platform_power_ops acpi_pci_power_ops;
// One _HPX record applied to the function: 0, or -EINVAL when it is
// malformed or of an unsupported kind or revision.
int pci_acpi_hpx_record(struct pci_dev *dev, const union acpi_object *rec);
// The readiness times of _DSM function 9 (a package of five) as delays.
void pci_acpi_apply_readiness(struct pci_dev *dev, const union acpi_object *obj);
