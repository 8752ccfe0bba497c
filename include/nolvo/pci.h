// The PCI core: functions (`pci_dev`), buses and host bridges, the
// configuration-access layers, the fixup table, bus scanning, enabling,
// BAR claiming and assignment, capability searches and driver binding.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/device.h"
#include "nolvo/ioport.h"
#include "nolvo/list.h"
#include "nolvo/pci_regs.h"
#include "nolvo/rwsem.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"

struct pci_bus;
struct pci_dev;
struct pci_host_bridge;
struct pci_driver_record;
struct proc_dir_entry;
struct pci_slot_record;
struct vpd_state;
struct sriov_state;
struct uevent_env;

// ---- PCI BIOS result codes (the currency of the configuration layers) ---------------------------
enum : int {
  PCIBIOS_SUCCESSFUL = 0x00,
  PCIBIOS_FUNC_NOT_SUPPORTED = 0x81,
  PCIBIOS_BAD_VENDOR_ID = 0x83,
  PCIBIOS_DEVICE_NOT_FOUND = 0x86,
  PCIBIOS_BAD_REGISTER_NUMBER = 0x87,
  PCIBIOS_SET_FAILED = 0x88,
  PCIBIOS_BUFFER_TOO_SMALL = 0x89,
};
// A PCI BIOS code as an error number; 0 and negative values pass.
int pci_code_to_errno(int code);

// The configuration-access table of a bus.
struct pci_config_ops {
  int (*add_bus)(struct pci_bus *bus);
  void (*remove_bus)(struct pci_bus *bus);
  void *(*map_bus)(struct pci_bus *bus, unsigned int devfn, int where);
  int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
  int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

// ---- resources ---------------------------------------------------------------------------------
enum : int {
  PCI_STD_RESOURCE_END = 5,
  PCI_ROM_RESOURCE = 6,
  PCI_IOV_RESOURCES = 7,
  PCI_IOV_RESOURCE_END = 12,
  PCI_BRIDGE_RESOURCES = 13,
  PCI_BRIDGE_RESOURCE_END = 16,
  PCI_NUM_RESOURCES = 17,
  PCI_BRIDGE_RESOURCE_NUM = 4,
};
// Flag bits of PCI resources beyond the generic ones.
#define IORESOURCE_PCI_FIXED 0x00000010
#define IORESOURCE_PCI_EA_BEI 0x00000020
#define IORESOURCE_ROM_ENABLE 0x00000001
#define IORESOURCE_ROM_SHADOW 0x00000002
#define IORESOURCE_READONLY 0x00004000

// ---- power states and channel states -----------------------------------------------------------
enum : int {
  PCI_D0 = 0,
  PCI_D1 = 1,
  PCI_D2 = 2,
  PCI_D3hot = 3,
  PCI_D3cold = 4,
  PCI_POWER_UNKNOWN = 5,
};
enum : int {
  pci_channel_io_normal = 1,
  pci_channel_io_frozen = 2,
  pci_channel_io_perm_failure = 3,
};

// Bits of the device flags word that fixups set.
enum : u16 {
  PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG = 0x0001,
  PCI_DEV_FLAGS_NO_D3 = 0x0002,
  PCI_DEV_FLAGS_ASSIGNED = 0x0004,
  PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS = 0x0020,
  PCI_DEV_FLAGS_NO_BUS_RESET = 0x0040,
  PCI_DEV_FLAGS_NO_PM_RESET = 0x0080,
  PCI_DEV_FLAGS_VPD_REF_F0 = 0x0100,
  PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT = 0x0200,
  PCI_DEV_FLAGS_NO_FLR_RESET = 0x0400,
  PCI_DEV_FLAGS_NO_RELAXED_ORDERING = 0x0800,
  PCI_DEV_FLAGS_HAS_MSI_MASKING = 0x1000,
};

// ---- one function ------------------------------------------------------------------------------
struct pci_dev {
  struct list_head bus_node;  // in bus->device_list, under pci_topology_lock
  struct pci_bus *bus;
  struct pci_bus *subordinate;
  void *host_sysdata;
  struct proc_dir_entry *proc_entry;
  struct pci_slot_record *slot;  // the slot of its device number, if one is registered
  unsigned int devfn;
  u16 vendor, device;
  u16 subsystem_vendor, subsystem_device;
  u32 class_code;  // base class, sub-class, programming interface
  u8 revision;
  u8 header_type;
  u8 pcie_cap_offset, msi_cap_offset, msix_cap_offset;
  u8 mps_supported;
  u8 rom_bar_offset;
  u8 intx_pin;
  u16 pcie_caps_reg;
  unsigned long *dma_alias_devfns;
  struct pci_driver_record *bound_driver;
  u64 dma_addr_mask;
  struct {
    unsigned int max_segment_size;
    unsigned long segment_boundary_mask;
  } dma_limits;
  int power_state;
  // Power management.
  bool immediate_ready : 1;
  u8 pm_cap_offset;
  u8 pme_states : 5;
  bool pme_polled : 1, has_d1 : 1, has_d2 : 1, d1d2_forbidden : 1, d3cold_forbidden : 1, bridge_may_d3 : 1,
      d3cold_permitted : 1, keep_decoding_on : 1, wake_armed : 1, hotplug_ignored : 1;
  u32 d3hot_wait_ms, d3cold_wait_ms;
  int channel_state;
  struct device dev;
  int config_space_size;
  unsigned int irq;
  struct resource resource[PCI_NUM_RESOURCES];
  u8 may_bind;
  bool subtractive_decode : 1, has_io_window : 1, has_pref_window : 1, has_pref64_window : 1,
      is_multifunction : 1, bus_master_on : 1, msi_forbidden : 1, msi64_broken : 1;
  bool cfg_access_blocked : 1, broken_parity_status : 1;
  u8 irq_reroute_variant : 2;
  bool msi_on : 1, msix_on : 1, ari_enabled : 1, ats_active : 1;
  bool managed : 1, config_saved : 1, is_pf : 1, is_vf : 1, reset_supported : 1;
  bool hotplug_bridge : 1, thunderbolt_port : 1, not_trusted : 1, external_port : 1, intx_mask_broken : 1,
      io_window_1k_granular : 1, irq_routed : 1;
  bool bars_noncompliant : 1, probing : 1, reports_link_active : 1, skip_vf_scan : 1, command_memory_absent : 1,
      shpc_managed : 1;
  bool retrain_link_clear_quirk : 1;  // a link retrain must be followed by clearing Retrain
  u16 dev_flags;
  int enable_count;
  u32 saved_header[16];
  struct list_head saved_caps;
  u16 acs_cap_offset;
  const char *driver_override;
  unsigned long core_flags;  // bit 0: added (offered to drivers)
  void *platform_data;       // the platform's per-function record
  void *msi_sysfs;           // the "msi_irqs" group while MSI or MSI-X is on
  void *sysfs_files;         // the binary sysfs files while published
  struct vpd_state *vpd; // the VPD capability's state, if it has one
  union {
    struct sriov_state *pf_state;  // is_pf: the SR-IOV state it owns
    struct pci_dev *parent_pf;     // is_vf: its PF, with a reference
  };
  u16 ats_cap_offset;        // 0 when ATS is absent or disabled
  u8 ats_stu_shift;          // the Smallest Translation Unit a PF was given
  bool rom_read_enabled;     // the "rom" file may be read
};
#define PCI_DEV_ADDED 0

static inline struct pci_dev *to_pci_dev(struct device *dev) { return container_of(dev, struct pci_dev, dev); }
static inline const char *pci_name(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }
static inline bool pci_dev_is_added(const struct pci_dev *pdev) { return pdev->core_flags & 1; }
static inline void pci_dev_assign_added(struct pci_dev *pdev, bool added) {
  pdev->core_flags = added ? (pdev->core_flags | 1) : (pdev->core_flags & ~1ul);
}
static inline bool pci_is_pcie(const struct pci_dev *pdev) { return pdev->pcie_cap_offset != 0; }
static inline int pci_pcie_type(const struct pci_dev *pdev) { return (pdev->pcie_caps_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
static inline int pcie_cap_version(const struct pci_dev *pdev) { return pdev->pcie_caps_reg & PCI_EXP_FLAGS_VERS; }
static inline bool pcie_port_has_link_regs(int type) { return (0x1f3 >> type) & 1; }
static inline bool pcie_port_has_root_regs(int type) { return (0x410 >> type) & 1; }
static inline bool pci_is_bridge(const struct pci_dev *pdev) {
  return pdev->header_type == PCI_HEADER_TYPE_BRIDGE || pdev->header_type == PCI_HEADER_TYPE_CARDBUS;
}
static inline bool pci_msi_or_msix_on(const struct pci_dev *pdev) { return pdev->msi_on || pdev->msix_on; }

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
// Length of a resource: 0 when it is empty (start and end 0, or end below start).
static inline resource_size_t pci_resource_len(const struct pci_dev *dev, int bar) {
  const struct resource *r = &dev->resource[bar];
  if (r->start == 0 && r->end == 0) return 0;
  if (r->end < r->start) return 0;
  return r->end - r->start + 1;
}

// ---- buses and host bridges --------------------------------------------------------------------

// One entry of a bus's extra windows.
struct pci_bus_window {
  struct list_head node;
  struct resource *res;
  unsigned int flags;  // PCI_WINDOW_SUBTRACTIVE
};
#define PCI_WINDOW_SUBTRACTIVE 1

enum : u16 {
  PCI_BUS_FLAGS_NO_MSI = 0x1,
  PCI_BUS_FLAGS_NO_MMRBC = 0x2,
  PCI_BUS_FLAGS_NO_EXTCFG = 0x8,
};

struct pci_bus {
  struct list_head sibling_node;
  struct pci_bus *parent;
  struct list_head child_buses;
  struct list_head device_list;
  struct pci_dev *bridge_dev;
  struct list_head slot_list;
  struct resource *windows[PCI_BRIDGE_RESOURCE_NUM];
  struct list_head extra_windows;
  struct resource bus_numbers;
  struct pci_config_ops *ops;
  void *msi;
  void *host_sysdata;
  struct proc_dir_entry *proc_dir;
  u8 number, primary_number, max_speed, current_speed;
  char name[48];
  u16 bridge_control;
  u16 restriction_flags;
  struct device *bridge;
  struct device dev;
  bool fixed_up : 1, rw1c_warned : 1;
};
static inline struct pci_bus *to_pci_bus(struct device *dev) { return container_of(dev, struct pci_bus, dev); }
static inline bool pci_is_root_bus(const struct pci_bus *bus) { return !bus->parent; }
// The first word of a bus's platform data is its domain number.
static inline int pci_domain_nr(const struct pci_bus *bus) { return bus->host_sysdata ? *(int *)bus->host_sysdata : 0; }

struct pci_host_bridge {
  struct device dev;
  struct pci_bus *bus;
  struct pci_config_ops *ops;
  struct pci_config_ops *child_config_ops;
  void *host_sysdata;
  int first_bus;
  struct list_head windows;          // resource_list_entry
  struct list_head inbound_windows;  // resource_list_entry
  void (*release_hook)(struct pci_host_bridge *bridge);
  void *release_hook_data;
  u8 (*pin_swizzle)(struct pci_dev *dev, u8 *pin);
  int (*irq_map)(const struct pci_dev *dev, u8 slot, u8 pin);
  bool sizes_root_windows : 1;  // the root bus's windows are sized like a bridge's
  bool skip_reset_delay : 1, forbid_ext_tags : 1, own_aer : 1, own_pcie_hotplug : 1, own_shpc_hotplug : 1,
      own_pme : 1, own_ltr : 1, own_dpc : 1, needs_msi_domain : 1, keep_firmware_config : 1;
  unsigned long priv[] __aligned(8);
};
static inline struct pci_host_bridge *to_pci_host_bridge(struct device *dev) {
  return container_of(dev, struct pci_host_bridge, dev);
}
static inline void *pci_host_bridge_priv(struct pci_host_bridge *bridge) { return (void *)bridge->priv; }
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);

// ---- global state ------------------------------------------------------------------------------
extern struct list_head pci_root_buses;
extern struct rwsem pci_topology_lock;
extern struct bus_type pci_bus_type;
extern struct device_class pcibus_class;
extern const struct device_type pci_dev_type;
extern unsigned int pci_scan_flags;
#define PCI_SCAN_PROBE_ONLY 0x4
#define PCI_SCAN_ALL_PCIE_DEVS 0x40
extern unsigned long hotplug_bus_reserve;
extern int pcie_tuning_mode;
enum : int { PCIE_BUS_TUNE_OFF = 0, PCIE_BUS_DEFAULT = 1, PCIE_BUS_SAFE = 2, PCIE_BUS_PERFORMANCE = 3, PCIE_BUS_PEER2PEER = 4 };
extern bool pci_early_dump;
extern bool pci_ari_disabled;
extern bool pci_ats_off;
extern bool pci_domains_unsupported;
extern int pci_realloc_setting;  // -1 undecided, 0 disabled by option, 2 enabled by option
extern unsigned long pci_cardbus_io_size, pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size, pci_hotplug_mmio_size, pci_hotplug_mmio_pref_size;
extern const char *pci_alignment_request_text;
extern const char *pci_acs_redirect_text;
extern u8 pci_cache_line_units;
extern u8 pci_default_cache_line_units;
extern u8 pci_max_latency_timer;

// ---- configuration access ------------------------------------------------------------------------
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val);
void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);
struct pci_config_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_config_ops *ops);
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
void pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);
bool pcie_cap_reg_present(struct pci_dev *dev, int pos);

// ---- devices and their discovery -----------------------------------------------------------------
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout_ms);
bool pci_bus_generic_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout_ms);
bool pci_device_is_present(struct pci_dev *pdev);
int pci_dev_read_header(struct pci_dev *dev);
void pci_dev_register_new(struct pci_dev *dev, struct pci_bus *bus);
int pci_bar_probe(struct pci_dev *dev, bool rom, struct resource *res, unsigned int pos);
bool pcie_relaxed_ordering_enabled(struct pci_dev *dev);
const char *pci_speed_string(unsigned int speed);
void pcie_update_link_speed(struct pci_bus *bus, u16 link_status);
unsigned int pcie_link_speed_value(unsigned int field);
enum : u8 {
  PCI_SPEED_33MHz = 0, PCI_SPEED_66MHz = 1, PCI_SPEED_66MHz_PCIX = 2, PCI_SPEED_100MHz_PCIX = 3,
  PCI_SPEED_133MHz_PCIX = 4, PCI_SPEED_66MHz_PCIX_ECC = 5, PCI_SPEED_100MHz_PCIX_ECC = 6,
  PCI_SPEED_133MHz_PCIX_ECC = 7, PCI_SPEED_66MHz_PCIX_266 = 9, PCI_SPEED_100MHz_PCIX_266 = 10,
  PCI_SPEED_133MHz_PCIX_266 = 11, AGP_UNKNOWN = 12, AGP_1X = 13, AGP_2X = 14, AGP_4X = 15, AGP_8X = 16,
  PCI_SPEED_66MHz_PCIX_533 = 17, PCI_SPEED_100MHz_PCIX_533 = 18, PCI_SPEED_133MHz_PCIX_533 = 19,
  PCIE_SPEED_2_5GT = 20, PCIE_SPEED_5_0GT = 21, PCIE_SPEED_8_0GT = 22, PCIE_SPEED_16_0GT = 23,
  PCIE_SPEED_32_0GT = 24, PCI_SPEED_UNKNOWN = 0xff,
};

// ---- the fixup table ---------------------------------------------------------------------------
enum pci_fixup_stage : int {
  pci_fixup_early = 0,
  pci_fixup_header = 1,
  pci_fixup_final = 2,
  pci_fixup_enable = 3,
  pci_fixup_resume = 4,
  pci_fixup_suspend = 5,
  pci_fixup_resume_early = 6,
  pci_fixup_suspend_late = 7,
};
struct pci_fixup_entry {
  u16 vendor;
  u16 device;
  u32 class_code;
  u32 class_shift;
  s32 hook_offset;  // from this field to the hook
};
static_assert(sizeof(pci_fixup_entry) == 16);
static_assert(__builtin_offsetof(pci_fixup_entry, class_code) == 4);
static_assert(__builtin_offsetof(pci_fixup_entry, class_shift) == 8);
static_assert(__builtin_offsetof(pci_fixup_entry, hook_offset) == 12);
typedef void (*pci_fixup_hook)(struct pci_dev *dev);
static inline pci_fixup_hook pci_fixup_hook_of(const struct pci_fixup_entry *e) {
  return (pci_fixup_hook)((unsigned long)&e->hook_offset + (unsigned long)(long)e->hook_offset);
}
void pci_fixup_device(enum pci_fixup_stage stage, struct pci_dev *dev);
extern bool pci_final_fixups_ready;
// The slices of the table, one section per stage, in stage-table order.
extern "C" const struct pci_fixup_entry __start_pci_fixups_early[], __end_pci_fixups_early[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_header[], __end_pci_fixups_header[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_final[], __end_pci_fixups_final[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
extern "C" const struct pci_fixup_entry __start_pci_fixups_suspend_late[], __end_pci_fixups_suspend_late[];

#define PCI_ANY_FIXUP_ID 0xffff
#define PCI_ANY_FIXUP_CLASS 0xffffffffu
// An entry of stage `stage` (early, header, final, enable, ...) for the ids,
// class and shift given.
#define DECLARE_PCI_FIXUP_SECTION(stage, vendor, device, cls, shift, hook)                                   \
  DECLARE_PCI_FIXUP_SECTION_1(stage, vendor, device, cls, shift, hook, __COUNTER__)
#define DECLARE_PCI_FIXUP_SECTION_1(stage, vendor, device, cls, shift, hook, n) \
  DECLARE_PCI_FIXUP_SECTION_2(stage, vendor, device, cls, shift, hook, n)
// The entry is written from the body of an emitter function that the link
// discards (top-level asm takes no operands), as with the init calls.
#define DECLARE_PCI_FIXUP_SECTION_2(stage, vendor, device, cls, shift, hook, n)                          \
  static_assert(__is_same(decltype(&(hook)), void (*)(struct pci_dev *)), "a fixup hook is void fn(pci_dev *)"); \
  __attribute__((used, no_reorder, section(".discard.pci_fixup"))) static void __concat(__pci_fixup_emit_, n)(void) { \
    __asm__(".pushsection .pci_fixups_" #stage ",\"a\"\n\t.balign 4\n\t.short %c0, %c1\n\t.long %c2, %c3\n\t" \
            ".long %c4 - .\n\t.popsection" ::"i"((u16)(vendor)),                                            \
            "i"((u16)(device)), "i"((u32)(cls)), "i"((u32)(shift)), "i"(hook));                              \
  }
#define DECLARE_PCI_FIXUP_CLASS(stage, vendor, device, cls, shift, hook) \
  DECLARE_PCI_FIXUP_SECTION(stage, vendor, device, cls, shift, hook)
#define DECLARE_PCI_FIXUP(stage, vendor, device, hook) \
  DECLARE_PCI_FIXUP_SECTION(stage, vendor, device, PCI_ANY_FIXUP_CLASS, 0, hook)

// ---- device quirks -------------------------------------------------------------------------------
// Chipset limits on direct transfers, for peer-to-peer drivers.
extern unsigned int pci_pci_problems;
enum : unsigned int {
  PCIPCI_FAIL = 0x01,
  PCIPCI_TRITON = 0x02,
  PCIPCI_NATOMA = 0x04,
  PCIPCI_VIAETBF = 0x08,
  PCIPCI_VSFX = 0x10,
  PCIPCI_ALIMAGIK = 0x20,
  PCIAGP_FAIL = 0x40,
};
// The device-specific reset of the quirk table: 0 (done, or available when
// probing), -ENOTTY when no entry matches or the method does not apply.
int pci_quirk_reset(struct pci_dev *dev, bool probe);
// The device-specific way to turn ACS request redirection off: 0, or
// -ENOTTY (the caller clears the standard redirect bits itself).
int pci_quirk_disable_acs_redirect(struct pci_dev *dev);
// The vendor-id read behind the 111d:80b5 switch.
bool pci_idt_vendor_id_read(struct pci_bus *bus, int devfn, u32 *l, int timeout_ms);
// Calls fn for every requester id the function's DMA may carry towards
// the host; a non-zero answer stops the walk and is returned.
int pci_walk_dma_aliases(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data), void *data);

// ---- host bridges, buses and the scan ----------------------------------------------------------
struct pci_host_bridge *pci_alloc_host_bridge(size_t priv);
struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv);
void pci_free_host_bridge(struct pci_host_bridge *bridge);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release)(struct pci_host_bridge *),
                                 void *data);
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset);
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_free_resource_list(struct list_head *resources);
int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources);
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_config_ops *ops, void *sysdata,
                                    struct list_head *resources);
int pci_scan_root_bus_bridge(struct pci_host_bridge *bridge);
int pci_host_probe(struct pci_host_bridge *bridge);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_config_ops *ops, void *sysdata,
                                  struct list_head *resources);
struct pci_bus *pci_scan_bus(int bus, struct pci_config_ops *ops, void *sysdata);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_slot(struct pci_bus *bus, int devfn);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_below_bridge(struct pci_dev *bridge);
int pci_hp_add_bridge(struct pci_dev *dev);
void pcie_bus_configure_settings(struct pci_bus *bus);
void pci_read_bridge_bases(struct pci_bus *child);
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max);
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max);
void pci_bus_release_busn_res(struct pci_bus *b);

void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
void pci_bus_add_device(struct pci_dev *dev);
void pci_bus_add_devices(const struct pci_bus *bus);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
void pci_bus_add_window(struct pci_bus *bus, struct resource *res, unsigned int flags);
void pci_bus_remove_windows(struct pci_bus *bus);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data);
struct pci_bus_region {
  u64 start;
  u64 end;
};
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region);
bool pci_dev_clip_to_bus(struct pci_dev *dev, int idx);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
bool no_pci_devices(void);
// Re-sorts the bus's devices by domain, bus number and devfn.
void pci_sort_breadthfirst(void);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
void pci_remove_bus(struct pci_bus *bus);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);
// The "pci=" words of the core: the x86 words are tried first.
void pci_core_option(char *word);

#define for_each_pci_bridge(dev, bus) \
  list_for_each_entry(dev, &(bus)->device_list, bus_node) if (!pci_is_bridge(dev)) {} else

// ---- capabilities and PCI Express link services --------------------------------------------------
u8 pci_find_capability(struct pci_dev *dev, int cap);
u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
u8 pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
u16 pci_find_ext_capability(struct pci_dev *dev, int cap);
u16 pci_find_next_ext_capability(struct pci_dev *dev, u16 pos, int cap);
u8 pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
u8 pci_find_next_ht_capability(struct pci_dev *dev, u8 pos, int ht_cap);
u64 pci_get_dsn(struct pci_dev *dev);
int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
unsigned int pcie_get_speed_cap(struct pci_dev *dev);
unsigned int pcie_get_width_cap(struct pci_dev *dev);
u32 pcie_bandwidth_available(struct pci_dev *dev, struct pci_dev **limiting_dev, unsigned int *speed,
                             unsigned int *width);
void pcie_print_link_status(struct pci_dev *dev);
void pcie_report_downtraining(struct pci_dev *dev);
int pci_enable_atomic_ops_to_root(struct pci_dev *dev, u32 cap_mask);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
u8 pci_swizzle_pin(struct pci_dev *dev, u8 pin);
int pci_pin_at_root(struct pci_dev *dev, struct pci_dev **bridge);
void pci_ari_setup(struct pci_dev *dev);
void pci_acs_setup(struct pci_dev *dev);
void pci_acs_apply(struct pci_dev *dev);
void pci_dma_alias_add(struct pci_dev *dev, u8 devfn_from, unsigned int nr_devfns);
int pci_dev_spec_match(struct pci_dev *dev, const char *p, const char **endptr);
struct pci_dev *pci_upstream_bridge(struct pci_dev *dev);
struct pci_dev *pcie_find_root_port(struct pci_dev *dev);

// ---- BAR claiming and assignment, ROM, interrupts ------------------------------------------------
int pci_claim_resource(struct pci_dev *dev, int resno);
int pci_assign_resource(struct pci_dev *dev, int resno);
int pci_grow_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
void pci_release_resource(struct pci_dev *dev, int resno);
int pci_resize_resource(struct pci_dev *dev, int resno, int size);
void pci_write_bar(struct pci_dev *dev, int resno);
int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
void *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void *rom);
size_t pci_rom_image_size(struct pci_dev *pdev, void *rom, size_t size);
void pci_route_legacy_irq(struct pci_dev *dev);
int pci_request_irq(struct pci_dev *dev, unsigned int nr, int (*handler)(int, void *), int (*thread_fn)(int, void *),
                    void *dev_id, const char *fmt, ...) __printf(6, 7);
void pci_free_irq(struct pci_dev *dev, unsigned int nr, void *dev_id);
int pci_irq_vector(struct pci_dev *dev, unsigned int nr);
int pci_decode_enable(struct pci_dev *dev, int mask);
void pci_ea_setup(struct pci_dev *dev);
void pci_apply_alignment_request(struct pci_dev *dev);
void pci_user_range(struct pci_dev *dev, int bar, const struct resource *rsrc, resource_size_t *start,
                    resource_size_t *end);
struct vm_area_struct;
int pci_mmap_resource_range(struct pci_dev *pdev, int bar, struct vm_area_struct *vma, bool write_combine,
                            bool absolute);
int pci_bus_assign_on(struct pci_bus *bus, struct pci_dev *dev, struct resource *res, int resno,
                      resource_size_t size, resource_size_t align);

// ---- enabling, command register and regions ------------------------------------------------------
int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_io(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
int pcim_enable_device(struct pci_dev *dev);
int pci_reenable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pcim_pin_device(struct pci_dev *dev);
bool pci_is_managed(struct pci_dev *dev);
bool pci_is_enabled(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
int pcim_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);
int pci_status_get_and_clear_errors(struct pci_dev *dev);
int pci_request_region(struct pci_dev *dev, int bar, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);
int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name);
int pci_request_selected_regions_exclusive(struct pci_dev *dev, int bars, const char *name);
int pci_request_regions(struct pci_dev *dev, const char *name);
int pci_request_regions_exclusive(struct pci_dev *dev, const char *name);
void pci_release_selected_regions(struct pci_dev *dev, int bars);
void pci_release_regions(struct pci_dev *dev);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
void *pci_ioremap_bar(struct pci_dev *pdev, int bar);
void *pci_ioremap_wc_bar(struct pci_dev *pdev, int bar);
void *devm_pci_remap_cfgspace(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_pci_remap_cfg_resource(struct device *dev, struct resource *res);
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr);
int devm_pci_remap_iospace(struct device *dev, const struct resource *res, phys_addr_t phys_addr);
void pci_unmap_iospace(struct resource *res);
unsigned long pci_pio_to_address(unsigned long pio);
// The managed record of a device (created on first use), or null.
struct pci_managed_state;
struct pci_managed_state *pcim_state_get(struct pci_dev *pdev);
struct pci_managed_state *pcim_state_find(struct pci_dev *pdev);
bool pcim_bar_requested(struct pci_dev *pdev, int bar);

// ---- power states and wake-up --------------------------------------------------------------------
// The platform's power control beyond the function's own registers.
struct pci_platform_power_ops {
  bool (*bridge_d3_ok)(struct pci_dev *dev);
  bool (*manageable)(struct pci_dev *dev);
  int (*set_power)(struct pci_dev *dev, int state);
  int (*get_power)(struct pci_dev *dev);
  void (*refresh_power)(struct pci_dev *dev);
  int (*choose_power)(struct pci_dev *dev);
  int (*set_wake)(struct pci_dev *dev, bool enable);
  bool (*needs_resume)(struct pci_dev *dev);
};
int pci_set_platform_power_ops(const struct pci_platform_power_ops *ops);
// Suspend events given to pci_choose_state.
enum : int { PM_EVENT_ON = 0, PM_EVENT_FREEZE = 1, PM_EVENT_SUSPEND = 2, PM_EVENT_HIBERNATE = 4,
             PM_EVENT_PRETHAW = 8 };
extern bool pci_bridge_d3_disabled, pci_bridge_d3_forced;
// The least D3hot delay any quirk asks for (ms).
extern unsigned int pci_d3hot_min_delay_ms;
const char *pci_power_name(int state);
int pci_set_power_state(struct pci_dev *dev, int state);
int pci_raw_set_power_state(struct pci_dev *dev, int state);
int pci_platform_power_transition(struct pci_dev *dev, int state);
void pci_update_power_state(struct pci_dev *dev, int fallback);
int pci_pick_low_power_state(struct pci_dev *dev, bool wakeup);
int pci_choose_state(struct pci_dev *dev, int event);
bool pci_pme_capable(struct pci_dev *dev, int state);
void pci_pme_active(struct pci_dev *dev, bool enable);
bool pci_pme_status_take(struct pci_dev *dev);
int pci_enable_wake(struct pci_dev *dev, int state, bool enable);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
bool pci_dev_run_wake(struct pci_dev *dev);
bool pci_bridge_can_d3(struct pci_dev *bridge);
// A device below the bridge was added (or removed): may the bridge still go to D3?
void pci_bridge_d3_recheck(struct pci_dev *dev, bool remove);
void pci_d3cold_enable(struct pci_dev *dev);
void pci_d3cold_disable(struct pci_dev *dev);
bool pci_pr3_present(struct pci_dev *dev);
void pci_ignore_hotplug(struct pci_dev *dev);
// ---- configuration save/restore and function reset -----------------------------------------------
// One capability's saved registers, kept on the function's `saved_caps`.
struct pci_cap_save_buffer {
  struct list_head node;
  u16 cap_id;
  u8 is_extended;  // 0 conventional, 1 extended
  u32 size;        // bytes of data
  u32 data[];
};
// A detached copy of the saved state for a driver to keep: the 64-byte
// header, then entries {cap_id, is_extended, pad, size, data} packed one
// after another, ended by an all-zero 8-byte entry.
struct pci_saved_cap_entry {
  u16 cap_id;
  u8 is_extended;
  u8 pad;
  u32 size;
};
static_assert(sizeof(pci_saved_cap_entry) == 8);
struct pci_state_snapshot {
  u32 header[16];
  u8 caps[];
};
static_assert(sizeof(pci_state_snapshot) == 64);
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
struct pci_state_snapshot *pci_store_saved_state(struct pci_dev *dev);
int pci_load_saved_state(struct pci_dev *dev, struct pci_state_snapshot *state);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_state_snapshot **state);
bool pcie_has_flr(struct pci_dev *dev);
int pcie_flr(struct pci_dev *dev);
int pci_wait_for_pending_transaction(struct pci_dev *dev);
int pci_bridge_secondary_bus_reset(struct pci_dev *bridge);
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_reset_function(struct pci_dev *dev);
int pci_reset_function_locked(struct pci_dev *dev);
int pci_try_reset_function(struct pci_dev *dev);
int pci_probe_reset_slot(struct pci_slot_record *slot);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_reset_bus(struct pci_dev *dev);
int pci_set_pcie_reset_state(struct pci_dev *dev, int state);

// ---- MSI and MSI-X -------------------------------------------------------------------------------
struct msi_desc;
struct msi_msg;
struct msi_domain_params;
struct irq_data;
struct irq_domain;
struct fwnode_handle;
// One requested MSI-X entry: the table index in, the interrupt number out.
struct msix_entry {
  u32 vector;
  u16 entry;
};
// How vectors are spread over processors (one processor here: nothing to spread).
struct irq_affinity {
  unsigned int pre_vectors, post_vectors;
};
#define PCI_IRQ_LEGACY 0x1u
#define PCI_IRQ_MSI 0x2u
#define PCI_IRQ_MSIX 0x4u
#define PCI_IRQ_AFFINITY 0x8u
#define PCI_IRQ_VIRTUAL 0x10u
#define PCI_IRQ_ALL_TYPES (PCI_IRQ_LEGACY | PCI_IRQ_MSI | PCI_IRQ_MSIX)
int pci_msi_enabled(void);
void pci_msi_forbid_all(void);
int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_enable_msi(struct pci_dev *dev);
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec);
int pci_alloc_irq_vectors_affinity(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs,
                                   unsigned int flags, struct irq_affinity *affd);
static inline int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs,
                                        unsigned int flags) {
  return pci_alloc_irq_vectors_affinity(dev, min_vecs, max_vecs, flags, nullptr);
}
void pci_free_irq_vectors(struct pci_dev *dev);
const unsigned long *pci_irq_get_affinity(struct pci_dev *dev, unsigned int nr);
void pci_disable_msi(struct pci_dev *dev);
void pci_disable_msix(struct pci_dev *dev);
void pci_restore_msi_state(struct pci_dev *dev);
void pci_write_msi_msg(unsigned int irq, struct msi_msg *msg);
// The message a vector's capability or table entry holds now; the function
// must be in D0, and an entry beyond the table has none.
void pci_read_msi_msg(struct msi_desc *desc, struct msi_msg *msg);
void pci_msi_mask_irq(struct irq_data *data);
void pci_msi_unmask_irq(struct irq_data *data);
struct pci_dev *msi_desc_to_pci_dev(struct msi_desc *desc);
void *msi_desc_to_pci_sysdata(struct msi_desc *desc);
struct irq_domain *pci_msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_params *info,
                                             struct irq_domain *parent);
u32 pci_msi_requester_id(struct irq_domain *domain, struct pci_dev *dev);
struct irq_domain *pci_msi_device_domain(struct pci_dev *dev);
bool pci_has_special_msi_domain(struct pci_dev *dev);
extern struct irq_domain *pci_msi_platform_domain;

// ---- drivers, binding and searches ---------------------------------------------------------------
#define PCI_ANY_ID 0xffffffffu
struct pci_id_entry {
  u32 vendor, device;
  u32 subsys_vendor, subsys_device;
  u32 class_code, class_select;
  unsigned long driver_value;
};
#define PCI_DEVICE_ID_ENTRY(vend, dev) {(vend), (dev), PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}

struct pci_dynamic_id {
  struct list_head node;
  struct pci_id_entry id;
};

struct pci_driver_record {
  struct list_head node;
  const char *name;
  const struct pci_id_entry *id_table;
  int (*probe)(struct pci_dev *dev, const struct pci_id_entry *id);
  void (*remove)(struct pci_dev *dev);
  int (*suspend)(struct pci_dev *dev, int event);
  int (*resume)(struct pci_dev *dev);
  void (*shutdown)(struct pci_dev *dev);
  int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
  const void *error_handlers;
  const struct sysfs_attribute_group **groups;
  struct device_driver driver;
  struct mutex dynamic_ids_lock;
  struct list_head dynamic_ids;
};
static inline struct pci_driver_record *to_pci_driver(struct device_driver *drv) {
  return container_of(drv, struct pci_driver_record, driver);
}

// A driver's answers to an error on its function's channel (its
// `error_handlers`): what recovery should do next.
enum : int {
  PCI_ERS_RESULT_NONE = 1,
  PCI_ERS_RESULT_CAN_RECOVER = 2,
  PCI_ERS_RESULT_NEED_RESET = 3,
  PCI_ERS_RESULT_DISCONNECT = 4,
  PCI_ERS_RESULT_RECOVERED = 5,
};
struct pci_error_handlers {
  int (*error_detected)(struct pci_dev *dev, int channel_state);
  int (*mmio_enabled)(struct pci_dev *dev);
  int (*slot_reset)(struct pci_dev *dev);
  void (*before_reset)(struct pci_dev *dev);  // a function reset is about to start
  void (*after_reset)(struct pci_dev *dev);   // and is over
  void (*resume)(struct pci_dev *dev);
};

int __pci_register_driver(struct pci_driver_record *drv, struct module *owner, const char *mod_name);
#define pci_register_driver(drv) __pci_register_driver((drv), nullptr, nullptr)
void pci_unregister_driver(struct pci_driver_record *drv);
const struct pci_id_entry *pci_match_id(const struct pci_id_entry *ids, struct pci_dev *dev);
int pci_add_dynid(struct pci_driver_record *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int cls, unsigned int class_mask, unsigned long driver_data);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
struct pci_driver_record *pci_dev_driver(const struct pci_dev *dev);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int cls, struct pci_dev *from);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const struct pci_id_entry *ids);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
struct pci_bus *pci_find_bus(int domain, int busnr);
// The "new_id" and "remove_id" stores of a driver (the files' own handlers).
ssize_t pci_driver_new_id(struct pci_driver_record *pdrv, const char *buf, size_t count);
ssize_t pci_driver_remove_id(struct pci_driver_record *pdrv, const char *buf, size_t count);
// Sets or clears a device's driver override (a copy is kept): 0 or -ENOMEM.
int pci_set_driver_override(struct pci_dev *dev, const char *name);

#define pci_err(pdev, fmt, ...) dev_err(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) dev_warn(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) dev_info(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_printk(level, pdev, fmt, ...) dev_printk(level, &(pdev)->dev, fmt, ##__VA_ARGS__)

// ---- platform hooks the core calls (x86 provides them) --------------------------------------------
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
void pcibios_fixup_bus(struct pci_bus *bus);
int pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
int pcibios_add_device(struct pci_dev *dev);
void pcibios_release_device(struct pci_dev *dev);
void pcibios_bus_add_device(struct pci_dev *dev);
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
bool pcibios_assign_all_busses(void);
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
                                       resource_size_t align);
resource_size_t pcibios_fw_bar_address(struct pci_dev *dev, int idx);
int pcibios_alloc_irq(struct pci_dev *dev);
void pcibios_free_irq(struct pci_dev *dev);
void *pcibios_dev_rom_image(struct pci_dev *dev, size_t *size);
extern unsigned long pcibios_min_mem;
#define PCIBIOS_MIN_IO 0x1000
// ---- SR-IOV and ATS ------------------------------------------------------------------------------
// The SR-IOV state of a physical function (owned by it, freed with it).
struct sriov_state {
  int cap_offset;
  int bar_count;          // VF BARs in use
  u32 capabilities;       // the SR-IOV Capabilities register
  u16 control;            // the Control value last written
  u16 total_vfs, initial_vfs, num_vfs;
  u16 first_offset, vf_stride;  // as last read (they follow NumVFs)
  u16 vf_device;
  u32 page_size;          // the System Page Size bit written
  u8 func_link;           // Function Dependency Link: a devfn on the PF's bus
  u8 vf_bus_max;          // the highest bus number any VF can need
  struct pci_dev *dep_pf; // the PF owning the shared state (a reference), or the PF itself
  u16 driver_vf_limit;
  u32 vf_class;           // class and revision dword of VF 0, used for every VF
  u8 vf_header_type;
  u16 vf_subsystem_vendor, vf_subsystem_device;
  resource_size_t vf_bar_size[6];  // one VF's share of each VF BAR
  bool drivers_autoprobe;
};
int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn);
void pci_disable_sriov(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
int pci_vfs_assigned(struct pci_dev *dev);
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs);
int pci_sriov_get_totalvfs(struct pci_dev *dev);
// For drivers with no VF set-up of their own: the count enabled, 0, or an error.
int pci_sriov_configure_simple(struct pci_dev *dev, int nr_virtfn);
void pci_sriov_set_autoprobe(struct pci_dev *dev, bool auto_probe);
int pci_vf_bus_number(struct pci_dev *dev, int vf_id);
int pci_vf_devfn(struct pci_dev *dev, int vf_id);
// A VF's PF, or the function itself.
static inline struct pci_dev *pci_physfn(struct pci_dev *dev) { return dev->is_vf ? dev->parent_pf : dev; }
bool pci_ats_supported(struct pci_dev *dev);
int pci_enable_ats(struct pci_dev *dev, int ps);
void pci_disable_ats(struct pci_dev *dev);
int pci_ats_invalidate_depth(struct pci_dev *dev);
int pci_ats_requires_page_alignment(struct pci_dev *dev);

// ---- vital product data --------------------------------------------------------------------------
// Bytes of VPD (the count transferred) or -ENODEV, -EINVAL, -EIO, -EINTR, -ETIMEDOUT.
ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_set_vpd_size(struct pci_dev *dev, size_t len);
// The offset of the first item with that tag byte in buf[off, len), or -ENOENT.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
// The offset of the keyword field `kw` (two characters) in buf[off, off + len), or -ENOENT.
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);
int pci_vpd_setup(struct pci_dev *dev);
void pci_vpd_free(struct pci_dev *dev);
int pci_vpd_create_file(struct pci_dev *dev);
void pci_vpd_remove_file(struct pci_dev *dev);

// ---- /proc/bus/pci and slots --------------------------------------------------------------------
// The ioctls of a function file under /proc/bus/pci.
enum : unsigned int {
  PCIIOC_CONTROLLER = 0x50434900,     // the domain number of the function's bus
  PCIIOC_MMAP_IS_MEM = 0x50434902,    // mappings are of memory space
  PCIIOC_WRITE_COMBINE = 0x50434903,  // write-combined mappings on (argument non-zero) or off
};
// The flag bits a "devices" line adds to a BAR's start.
#define PCI_REGION_FLAG_MASK 0x0fu
// Publishing a function's /proc file (its bus directory first): 0, -EACCES
// before /proc/bus/pci exists, -ENOMEM.
int pci_proc_add_function(struct pci_dev *dev);
void pci_proc_remove_function(struct pci_dev *dev);
void pci_proc_remove_bus(struct pci_bus *bus);
extern bool pci_proc_ready;

// A named physical slot on a bus (number 0xff: a placeholder with no number).
struct pci_slot_record {
  struct pci_bus *bus;
  struct list_head list;  // in bus->slot_list, under the slots lock
  void *hotplug;          // the hot-plug controller's record, if one drives it
  u8 number;
  struct kobject kobj;    // in the "slots" set, named after the slot
};
static inline struct pci_slot_record *to_pci_slot(struct kobject *kobj) {
  return container_of(kobj, struct pci_slot_record, kobj);
}
extern struct kset *pci_slots_kset;
// The slot of that number on the bus, made or found (a reference each
// call), or an error pointer: -EBUSY when it already has a hot-plug record.
struct pci_slot_record *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, void *hotplug);
void pci_destroy_slot(struct pci_slot_record *slot);
// Points a new function to its bus's slot of the same device number.
void pci_slot_link_function(struct pci_dev *dev);

// Bus-wide assignment: bridge windows sized for what lies below them,
// then placed and programmed top-down with every BAR inside them.
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_bus_claim_resources(struct pci_bus *bus);
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(const struct pci_bus *bus);
void pci_setup_cardbus(struct pci_bus *bus);
void pci_fixup_cardbus(struct pci_bus *bus);
