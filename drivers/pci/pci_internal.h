// What the files of the PCI core share among themselves.
#pragma once

#include "nolvo/pci.h"

int pci_cfg_space_size(struct pci_dev *dev);
void pci_pm_setup(struct pci_dev *dev);
struct pci_bus *pci_alloc_bus(struct pci_bus *parent);
unsigned int pci_scan_child_bus_extend(struct pci_bus *bus, unsigned int available_buses);
int pci_register_host_bridge(struct pci_host_bridge *bridge);
// The domain's root of bus-number ranges (created on first use).
struct resource *pci_domain_busn_res(int domain);
bool pci_ea_fixed_busnrs(struct pci_dev *dev, u8 *sec, u8 *sub);
void pci_stop_bus_device(struct pci_dev *dev);
void pci_remove_bus_device(struct pci_dev *dev);
void pci_release_dev_resources(struct pci_dev *dev);
// Offers one device to the drivers of the bus.
void pci_bus_attach_driver(struct pci_dev *dev);
// Sysfs binary files and /proc entries of a function.
int pci_sysfs_add_device_files(struct pci_dev *dev);
void pci_sysfs_remove_device_files(struct pci_dev *dev);
// Attribute groups of functions, of bus directories and of the bus type.
extern const struct sysfs_attribute_group *pci_dev_groups[];
extern const struct sysfs_attribute_group *pcibus_groups[];
extern const struct sysfs_attribute_group *pci_bus_type_groups[];
void pci_proc_attach_device(struct pci_dev *dev);
void pci_proc_detach_device(struct pci_dev *dev);
void pci_proc_detach_bus(struct pci_bus *bus);
// The managed release of a device whose driver detaches.
void pcim_release(struct device *gendev, void *res);
// The enable work shared by the enabling calls (mask of resources).
int pci_enable_resources_mask(struct pci_dev *dev, unsigned long flags);
// The lowest memory address for assignment (the platform's), and the
// alignment hook wrapper used by the allocator.
resource_size_t pci_min_mem_address(void);
// The managed record's bookkeeping.
void pcim_state_clear_enabled(struct pci_managed_state *dr);
void pcim_state_note_intx(struct pci_managed_state *dr, int enable);
void pcim_state_note_bar(struct pci_managed_state *dr, int bar, bool requested);
// The start-up pass of the final fixup stage and the cache-line size.
int pci_apply_final_quirks(void);
// Bus-wide assignment's own steps: a root bus with its retries, the
// windows above one bridge grown again (-ENOENT, -ENOSPC), a bridge's
// window registers, and the log of every bus's windows.
void pci_assign_root_bus_resources(struct pci_bus *bus);
int pci_rebuild_bridge_windows(struct pci_dev *bridge, unsigned long type);
void pci_program_bridge(struct pci_bus *bus);
void pci_bus_log_windows(struct pci_bus *bus);
// The alignment a resource needs when it is placed (0: none known).
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
// Configuration save/restore and function reset: the save buffers of a
// function, the wait after a reset (-ENOTTY when it never answers), the
// wait for a status bit to clear (true when it did), the probe of the
// reset methods (0 when one exists), and the sleep the waits use (tests
// put a stepped clock there; null restores the real one).
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
int pci_wait_ready(struct pci_dev *dev, const char *reset_type, int timeout);
bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
int pci_reset_method_probe(struct pci_dev *dev);
void pci_set_reset_sleep(void (*sleep)(unsigned int ms));
// The device-specific reset table: 0 when done (or, probing, available),
// -ENOTTY when no entry matches.
int pci_quirk_reset(struct pci_dev *dev, bool probe);
// A slot's reset through its hot-plug controller (-ENOTTY without one).
int pci_hotplug_slot_reset(void *slot, bool probe);
// ATS and SR-IOV state put back after a reset.
void pci_ats_restore(struct pci_dev *dev);
void pci_sriov_restore(struct pci_dev *dev);
