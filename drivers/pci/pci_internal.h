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
// Extended tags of one function against its host bridge's setting.
void pci_configure_extended_tags(struct pci_dev *dev);
// The quirks' shared state and helpers.
extern bool smbus_hidden_by_firmware;
extern void *ich6_rcba_map;
void claim_chipset_io_range(struct pci_dev *dev, int reg, unsigned int size, int slot, const char *label);
void log_piix4_io_range(struct pci_dev *dev, const char *label, int reg, u32 enable);
void log_piix4_mem_range(struct pci_dev *dev, const char *label, int reg);
void switchtec_add_aliases(struct pci_dev *pdev, const char *bar);
int ht_msi_map_is_on(struct pci_dev *dev);
int ht_msi_map_status(struct pci_dev *dev);
void ht_msi_map_turn_on(struct pci_dev *dev);
void ht_msi_map_turn_off(struct pci_dev *dev);
extern int via_vlink_dev_lo, via_vlink_dev_hi;
// SR-IOV and ATS services of the core.
int pci_sriov_setup(struct pci_dev *dev);
void pci_sriov_free(struct pci_dev *dev);
void pci_sriov_driver_gone(struct pci_dev *dev);
void pci_sriov_restore(struct pci_dev *dev);
void pci_sriov_write_vf_bar(struct pci_dev *dev, int resno);
resource_size_t pci_sriov_vf_bar_size(struct pci_dev *dev, int resno);
int pci_sriov_extra_buses(struct pci_bus *bus);
// A VF is offered to drivers only if its PF allows it or it has an override.
bool pci_vf_may_autoprobe(struct pci_dev *dev);
extern const struct sysfs_attribute_group sriov_dev_attr_group;
void pci_ats_setup(struct pci_dev *dev);
void pci_ats_restore(struct pci_dev *dev);
// Bus-wide assignment's own steps: a root bus with its retries, the
// windows above one bridge grown again (-ENOENT, -ENOSPC), a bridge's
// window registers, and the log of every bus's windows.
void pci_assign_root_bus_resources(struct pci_bus *bus);
int pci_rebuild_bridge_windows(struct pci_dev *bridge, unsigned long type);
void pci_program_bridge(struct pci_bus *bus);
void pci_bus_log_windows(struct pci_bus *bus);
// The alignment a resource needs when it is placed (0: none known).
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
// The "resource_alignment=" requests: replaced from the bus file of that name.
int pci_set_alignment_request_text(const char *text, size_t len);
extern struct bus_attribute_file pci_bus_attr_resource_alignment;
// Configuration save/restore and function reset: the save buffers of a
// function, the wait after a reset (-ENOTTY when it never answers), the
// wait for a status bit to clear (true when it did), the probe of the
// reset methods (0 when one exists), and the sleep the waits use (tests
// put a stepped clock there; null restores the real one).
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
// A function's save buffer for capability `cap` (null without one), and a
// new zeroed one of `size` bytes on its list (0 or -ENOMEM).
struct pci_cap_save_buffer *pci_find_saved_cap(struct pci_dev *dev, u16 cap, bool extended);
int pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size);
int pci_wait_ready(struct pci_dev *dev, const char *reset_type, int timeout);
bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
int pci_reset_method_probe(struct pci_dev *dev);
void pci_set_reset_sleep(void (*sleep)(unsigned int ms));
// A slot's reset through its hot-plug controller (-ENOTTY without one).
int pci_hotplug_slot_reset(void *slot, bool probe);
