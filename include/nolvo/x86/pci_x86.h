// x86 PCI: the configuration mechanisms (type 1, type 2, the PCI BIOS and
// MMCONFIG), the "pci=" words of the platform, the root buses' access
// table, and the platform's side of enumeration and resource management.
#pragma once

#include "nolvo/list.h"
#include "nolvo/ioport.h"
#include "nolvo/types.h"

struct pci_bus;
struct pci_dev;
struct pci_config_ops;
struct device;

// One raw mechanism: 0, -EINVAL for a bad address, or a PCI BIOS status.
struct raw_config_ops {
  int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
  int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

extern const struct raw_config_ops config_type1, config_type2, config_bios, config_mmio;
extern const struct raw_config_ops *base_config_ops;  // domain 0, registers 0-255
extern const struct raw_config_ops *ext_config_ops;   // everything else

int raw_config_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_config_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
bool ext_config_available(void);
extern struct pci_config_ops pci_root_config_ops;

// The mechanism and policy bits.
enum : u32 {
  PCI_PROBE_BIOS = 0x1,
  PCI_PROBE_CONF1 = 0x2,
  PCI_PROBE_CONF2 = 0x4,
  PCI_PROBE_MMCONF = 0x8,
  PCI_PROBE_MASK = 0xf,
  PCI_PROBE_NOEARLY = 0x10,
  PCI_NO_CHECKS = 0x400,
  PCI_USE_PIRQ_MASK = 0x800,
  PCI_ASSIGN_ROMS = 0x1000,
  PCI_BIOS_IRQ_SCAN = 0x2000,
  PCI_ASSIGN_ALL_BUSSES = 0x4000,
  PCI_CAN_SKIP_ISA_ALIGN = 0x8000,
  PCI_USE_ACPI_WINDOWS = 0x10000,
  PCI_CHECK_ENABLE_AMD_MMCONF = 0x20000,
  PCI_HAS_IO_ECS = 0x40000,
  PCI_NOASSIGN_ROMS = 0x80000,
  PCI_ROOT_NO_CRS = 0x100000,
  PCI_NOASSIGN_BARS = 0x200000,
};
extern u32 pci_probe_flags;
extern int pcibios_last_bus;
extern int pcibios_irq_mask;
extern u32 pirq_table_address;
extern int pci_breadth_first_sort;
extern int pci_route_all_irqs;
extern int ioapic_quirk_off;
extern int ioapic_reroute_off;
extern bool pcibios_present;
extern bool reboot_cf9_allowed;

// The "pci=" words of the platform: null when the word was taken, else
// the word for the PCI core.
char *pci_option_parse(char *word);

// The platform data of a root bus: its first word is the domain.
struct pci_sysdata {
  int domain;
  int node;
  void *companion;
};

// ---- the mechanisms and their choice ---------------------------------------------------------------
// The direct probe: 0, 1 or 2 (the type found).
int pci_direct_probe(void);
void pci_direct_init(int type);
bool pci_sanity_check(const struct raw_config_ops *o);
// The PCI BIOS through the BIOS32 directory: the mechanism, or null.
const struct raw_config_ops *pci_bios_find(void);
// The arch-level choice of the mechanisms (also run again by tests).
int pci_mechanism_setup(void);
// The DMI quirks of the choice.
void pci_dmi_probe_quirks(void);

// ---- MMCONFIG ------------------------------------------------------------------------------------
struct mmconfig_region {
  struct list_head list;
  struct resource res;
  u64 address;
  u16 segment;
  u8 start_bus;
  u8 end_bus;
  char name[30];
};
extern struct list_head mmconfig_regions;
extern bool mmconfig_known_bridge, mmconfig_arch_failed, mmconfig_running;
struct mmconfig_region *mmconfig_lookup(int segment, int bus);
struct mmconfig_region *mmconfig_add_region(int segment, int start, int end, u64 addr);
void mmconfig_free_regions(void);
int mmconfig_parse_mcfg(const void *table, u32 length);
int mmconfig_add_for_bridge(struct device *dev, u16 seg, u8 start, u8 end, u64 addr);
int mmconfig_remove_for_bridge(u16 seg, u8 start, u8 end);
bool mmconfig_check_reserved(struct device *dev, struct mmconfig_region *cfg, bool early);
// The coverage test against one source (`reserved` answers for [start,
// end)): the region may shrink by halves down to 16 MiB.
bool mmconfig_covered(struct device *dev, struct mmconfig_region *r, bool (*reserved)(u64, u64), const char *source);
void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
// The chipset probes; each returns the name logged, or null.
const char *mmconfig_probe_chipsets(void);

// ---- enumeration and resources --------------------------------------------------------------------
struct pci_bus *scan_root_bus_number(int busnum);
void pcibios_scan_specific_bus(int busn);
// Scans every bus up to the last one firmware knows for peer root buses.
void pcibios_fixup_peer_bridges(void);
void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
// The late E820 reservations and the IO-APIC windows, on request of the survey.
void x86_late_resource_insert(void);
void set_default_cache_line_size(void);
// The firmware addresses of BARs the survey could not claim, kept until
// the assignment closes the list (true from then on).
extern bool fw_bar_addresses_done;
void pcibios_fw_addr_list_del(void);
// The configuration access of buses below Intel root ports 0x3595-0x359a,
// which ignores writes to the ASPM control bits of Link Control; the
// Link Control offsets recorded per (port, function).
extern struct pci_config_ops aspm_masking_config_ops;
extern int aspm_lnkctl_offset[48];
// Platform hooks of the interrupt routing: the routers' own at first, the
// ACPI routing's once that takes over.
extern int (*pci_irq_enable_hook)(struct pci_dev *dev);
extern void (*pci_irq_disable_hook)(struct pci_dev *dev);

// ---- interrupt routing through the routing table and the chipset routers ------------------------
// One slot of the routing table: for pins INTA-INTD the router's link
// (0: not routed) and the IRQs it can take.
struct __packed pirq_slot_entry {
  u8 bus;
  u8 devfn;  // only the slot bits count
  struct __packed {
    u8 link;
    u16 bitmap;
  } pins[4];
  u8 slot;
  u8 reserved;
};
static_assert(sizeof(pirq_slot_entry) == 16);

// The routing table, firmware's layout; a table the BIOS call built has a
// zero signature.
struct __packed pirq_routing_table {
  u32 signature;  // "$PIR"
  u16 version;    // 0x0100
  u16 size;       // whole table, a multiple of 16, at least 32
  u8 router_bus;
  u8 router_devfn;
  u16 exclusive_irqs;  // bit n: IRQ n is used only by PCI
  u16 router_vendor;   // compatible router
  u16 router_device;
  u32 miniport_data;
  u8 reserved[11];
  u8 checksum;
  struct pirq_slot_entry slots[];
};
static_assert(sizeof(pirq_routing_table) == 32);
constexpr u32 PIRQ_SIGNATURE = 0x52495024;
constexpr u16 PIRQ_VERSION = 0x0100;
static inline int pirq_slot_count(const struct pirq_routing_table *rt) { return (rt->size - 32) / 16; }

// A chipset's interrupt router: get gives the IRQ of a link (0: none), set
// programs one (1 when done, else 0); either may be absent.
struct pirq_router {
  const char *name;
  int (*get)(struct pci_dev *router, struct pci_dev *dev, int link);
  int (*set)(struct pci_dev *router, struct pci_dev *dev, int link, int irq);
};

// Port access of the routers that sit behind I/O ports and of the ELCR
// (a register model in tests).
struct pirq_port_ops {
  u8 (*in)(u16 port);
  void (*out)(u8 value, u16 port);
};
extern const struct pirq_port_ops *pirq_ports;

extern struct pirq_routing_table *pirq_table;
extern bool pirq_table_from_bios;
extern struct pci_dev *pirq_router_dev;
extern struct pirq_router pirq_router;
extern int pirq_penalty[16];
extern u16 elcr_level_mask;
extern bool hp_irq9_quirk, acer_tm360_quirk;

// Start-up without ACPI routing, and its fix-up of the firmware's lines.
void pirq_setup(void);
void pirq_fixup_irqs(void);
int pirq_lookup_irq(struct pci_dev *dev, int assign);
int legacy_irq_enable(struct pci_dev *dev);
void legacy_irq_disable(struct pci_dev *dev);
// A legacy (PnP) device's use of an ISA IRQ, for the penalties.
void pcibios_note_isa_irq_use(int irq, bool active);
// The table at a physical address when it checks out (a copy-free pointer
// into the BIOS area), else null; and the scan of 0xf0000-0xfffff.
struct pirq_routing_table *pirq_check_table(unsigned long phys);
// The checks on a table of at most `avail` bytes: signature, version,
// size and checksum.
bool pirq_table_valid(const void *table, unsigned long avail);
struct pirq_routing_table *pirq_scan_rom(void);
// The router for a table and its router function (null: "default").
void pirq_find_router(struct pirq_router *r, const struct pirq_routing_table *rt, struct pci_dev *router_dev);
const struct pirq_slot_entry *pirq_find_entry(struct pci_dev *dev);
int pirq_nibble_read(struct pci_dev *router, unsigned int base, unsigned int n);
void pirq_nibble_write(struct pci_dev *router, unsigned int base, unsigned int n, unsigned int value);
void elcr_mark_level(int irq);
// Whether the IO-APIC hands out PCI interrupts (then the table is not used).
bool io_apic_assign_pci_irqs(void);
// The PCI BIOS's routing calls: the table it builds (kmalloc'ed) or null;
// true when the BIOS set the route.
struct pirq_routing_table *pcibios_get_irq_routing_table(void);
bool pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq);
// Builds a table from a routing-options answer (size bytes of slot
// entries, the exclusive IRQs): null when it cannot.
struct pirq_routing_table *pirq_build_bios_table(const void *slots, unsigned int size, u16 exclusive);

// A root bus found in chipset registers.
struct root_bus_info {
  struct list_head list;
  char name[12];
  struct list_head windows;  // resource_list_entry
  struct resource busn;
  int node;
  int link;
};
extern struct list_head root_bus_infos;
struct root_bus_info *root_bus_info_alloc(int bus_min, int bus_max, int node, int link);
void root_bus_info_add_window(struct root_bus_info *info, resource_size_t start, resource_size_t end,
                              unsigned long flags, bool merge);
void pci_root_bus_resources(int bus, struct list_head *resources);
// The root-bus records and their windows from an AMD northbridge's routing
// registers, read through the processor's stand-in table when one is
// installed; 0.
int early_root_info_init(void);
