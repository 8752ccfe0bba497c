// The choice of the configuration mechanisms at start-up, the routing of
// raw accesses to them, the root buses' access table, the platform's
// "pci=" words and the machine quirks that set some of them.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/x86_init.h"

// Chooses how PCI configuration space is reached and routes raw accesses to the chosen mechanism.
// The "pci=" words fill a set of flags and small settings; pci_mechanism_setup, an arch initcall,
// then probes the mechanisms and applies the DMI quirks to the same settings last. The two ops
// pointers are the shared state: the root buses' read and write go through raw_config_read and
// raw_config_write, which pick one pointer for each access. Either pointer may be null, and with
// both null an access fails with -EINVAL.
const struct raw_config_ops *base_config_ops;
const struct raw_config_ops *ext_config_ops;
// The four mechanism bits start set. Words such as nobios clear one bit, while off, bios, conf1
// and conf2 overwrite the whole value. Unrelated options live in the same word, so an overwriting
// word also drops what was parsed before it: norom followed by conf1 ends without
// PCI_NOASSIGN_ROMS.
u32 pci_probe_flags = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
// -1 means that no last bus is set. pirq_setup puts it back to -1 once it has a routing table.
int pcibios_last_bus = -1;
int pcibios_irq_mask = 0xfff8;  // IRQs 0-2 are never PCI's
// Physical address from pirqaddr=; 0 means none was given, and pirq_setup then goes straight to
// the ROM scan.
u32 pirq_table_address;
// 0 is undecided, 1 is refused by nobfsort, 2 is asked for by bfsort and 3 is set by a machine
// quirk. Quirks act only on 0, so the user's word wins either way.
int pci_breadth_first_sort;
int pci_route_all_irqs;
int ioapic_quirk_off;
// A value of -1 is a lock: neither ioapicreroute nor noioapicreroute changes it.
int ioapic_reroute_off;
bool reboot_cf9_allowed;

int raw_config_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val) {
  // The base mechanism serves only domain 0 and registers 0-255. Register 0x100 in domain 0, or
  // register 0x10 in domain 1, goes to the extended one. Without a base mechanism the extended one
  // serves the low registers too.
  if (domain == 0 && reg >= 0 && reg < 256 && base_config_ops)
    return base_config_ops->read(domain, bus, devfn, reg, len, val);
  if (ext_config_ops) return ext_config_ops->read(domain, bus, devfn, reg, len, val);
  return -EINVAL;
}

int raw_config_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val) {
  // Must use the same test as raw_config_read, or a read-modify-write could read through one
  // mechanism and write through the other.
  if (domain == 0 && reg >= 0 && reg < 256 && base_config_ops)
    return base_config_ops->write(domain, bus, devfn, reg, len, val);
  if (ext_config_ops) return ext_config_ops->write(domain, bus, devfn, reg, len, val);
  return -EINVAL;
}

bool ext_config_available(void) { return ext_config_ops != nullptr; }

static int root_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value) {
  return raw_config_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int root_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  return raw_config_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

// Only the read and write hooks are filled in; both take the domain and bus number from the bus
// they are called on.
struct pci_config_ops pci_root_config_ops = {nullptr, nullptr, nullptr, root_read, root_write};

// ---- "pci=" words of the platform ----------------------------------------------------------------

char *pci_option_parse(char *str) {
  // Each branch returns nullptr for a word it has consumed. An unknown word comes back unchanged
  // at the end, so the caller can tell that it was not handled here.
  if (!strcmp(str, "off")) {
    pci_probe_flags = 0;
    return nullptr;
  }
  if (!strcmp(str, "bfsort")) {
    pci_breadth_first_sort = 2;
    return nullptr;
  }
  if (!strcmp(str, "nobfsort")) {
    pci_breadth_first_sort = 1;
    return nullptr;
  }
  if (!strcmp(str, "bios")) {
    pci_probe_flags = PCI_PROBE_BIOS;
    return nullptr;
  }
  if (!strcmp(str, "nobios")) {
    pci_probe_flags &= ~PCI_PROBE_BIOS;
    return nullptr;
  }
  if (!strcmp(str, "biosirq")) {
    pci_probe_flags |= PCI_BIOS_IRQ_SCAN;
    return nullptr;
  }
  if (!strncmp(str, "pirqaddr=", 9)) {
    // Base 0 accepts 0x-prefixed hex as well as decimal. Text that is not a number gives 0, which
    // pirq_setup treats as no address at all.
    pirq_table_address = (u32)simple_strtoul(str + 9, nullptr, 0);
    return nullptr;
  }
  if (!strcmp(str, "conf1")) {
    // PCI_NO_CHECKS goes in together with the single mechanism bit; the same holds for conf2
    // below.
    pci_probe_flags = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
    return nullptr;
  }
  if (!strcmp(str, "conf2")) {
    pci_probe_flags = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
    return nullptr;
  }
  if (!strcmp(str, "nommconf")) {
    pci_probe_flags &= ~PCI_PROBE_MMCONF;
    return nullptr;
  }
  if (!strcmp(str, "check_enable_amd_mmconf")) {
    pci_probe_flags |= PCI_CHECK_ENABLE_AMD_MMCONF;
    return nullptr;
  }
  if (!strcmp(str, "noacpi")) {
    acpi_noirq = 1;
    return nullptr;
  }
  if (!strcmp(str, "noearly")) {
    pci_probe_flags |= PCI_PROBE_NOEARLY;
    return nullptr;
  }
  if (!strcmp(str, "usepirqmask")) {
    pci_probe_flags |= PCI_USE_PIRQ_MASK;
    return nullptr;
  }
  if (!strncmp(str, "irqmask=", 8)) {
    // Replaces the default mask instead of narrowing it. Bit n stands for IRQ n, so irqmask=0x0c00
    // leaves only IRQs 10 and 11 for pirq_lookup_irq to choose from.
    pcibios_irq_mask = (int)simple_strtol(str + 8, nullptr, 0);
    return nullptr;
  }
  if (!strncmp(str, "lastbus=", 8)) {
    pcibios_last_bus = (int)simple_strtol(str + 8, nullptr, 0);
    return nullptr;
  }
  if (!strcmp(str, "rom")) {
    // With this flag pcibios_assign_resources skips claiming the ROM addresses that firmware left.
    // norom sets a flag of its own and does not clear this one.
    pci_probe_flags |= PCI_ASSIGN_ROMS;
    return nullptr;
  }
  if (!strcmp(str, "norom")) {
    pci_probe_flags |= PCI_NOASSIGN_ROMS;
    return nullptr;
  }
  if (!strcmp(str, "nobar")) {
    pci_probe_flags |= PCI_NOASSIGN_BARS;
    return nullptr;
  }
  if (!strcmp(str, "assign-busses")) {
    pci_probe_flags |= PCI_ASSIGN_ALL_BUSSES;
    return nullptr;
  }
  if (!strcmp(str, "use_crs")) {
    pci_probe_flags |= PCI_USE_ACPI_WINDOWS;
    return nullptr;
  }
  if (!strcmp(str, "nocrs")) {
    pci_probe_flags |= PCI_ROOT_NO_CRS;
    return nullptr;
  }
  if (!strcmp(str, "routeirq")) {
    pci_route_all_irqs = 1;
    return nullptr;
  }
  if (!strcmp(str, "skip_isa_align")) {
    // Lets pcibios_align_resource keep an I/O start such as 0x1100, which it would otherwise round
    // up to 0x1400. It applies only behind bridges whose ISA enable bit is clear.
    pci_probe_flags |= PCI_CAN_SKIP_ISA_ALIGN;
    return nullptr;
  }
  if (!strcmp(str, "noioapicquirk")) {
    ioapic_quirk_off = 1;
    return nullptr;
  }
  if (!strcmp(str, "ioapicreroute")) {
    if (ioapic_reroute_off != -1) ioapic_reroute_off = 0;
    return nullptr;
  }
  if (!strcmp(str, "noioapicreroute")) {
    if (ioapic_reroute_off != -1) ioapic_reroute_off = 1;
    return nullptr;
  }
  return str;
}

// ---- machine quirks ------------------------------------------------------------------------------

static int __init renumber_busses_quirk(const struct dmi_system_id *d) {
  pci_probe_flags |= PCI_ASSIGN_ALL_BUSSES;
  printk(KERN_INFO "%s detected: enabling PCI bus# renumbering (pci=assign-busses)\n", d->ident);
  return 0;
}

static int __init breadth_first_quirk(const struct dmi_system_id *d) {
  // Anything but 0 means that the user or an earlier quirk has decided already.
  if (pci_breadth_first_sort == 0) {
    pci_breadth_first_sort = 3;
    printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", d->ident);
  }
  return 0;
}

static int __init scan_all_quirk(const struct dmi_system_id *d) {
  pci_scan_flags |= PCI_SCAN_ALL_PCIE_DEVS;
  printk(KERN_INFO "PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
  return 0;
}

static int __init skip_isa_align_quirk(const struct dmi_system_id *d) {
  pci_probe_flags |= PCI_CAN_SKIP_ISA_ALIGN;
  printk(KERN_INFO "PCI: %s detected, can skip ISA alignment\n", d->ident);
  return 0;
}

// The OEM record (type 0xb1) of a Dell system asks for the sort when
// bits 9-10 of its dword at offset 4 are 1.
static void __init dell_oem_record(const struct dmi_header *dm, void *) {
  // The dword read below covers bytes 4 to 7, so a record shorter than 8 bytes is skipped.
  if (dm->type != 0xb1 || dm->length < 8) return;
  u32 word;
  // Copied out because the record gives no promise of 4-byte alignment.
  memcpy(&word, (const u8 *)dm + 4, 4);
  // A dword of 0x200 gives 1 and turns the sort on; 0x400 gives 2 and 0x600 gives 3, and both
  // leave it alone.
  if (((word >> 9) & 3) == 1 && pci_breadth_first_sort == 0) {
    pci_breadth_first_sort = 3;
    printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", "Dell System");
  }
}

static int __init dell_oem_quirk(const struct dmi_system_id *) {
  dmi_walk(dell_oem_record, nullptr);
  return 0;
}

// An entry built this way needs both the vendor and the product name to match.
#define SYSTEM(fn, name, vendor, product) {fn, name, {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}, nullptr}
#define BFSORT(name, vendor, product) SYSTEM(breadth_first_quirk, name, vendor, product)

// The empty entry ends the table. A PowerEdge listed by name may also meet the general Dell entry;
// if both callbacks run, the second finds the sort no longer 0 and changes nothing.
static const struct dmi_system_id pci_probe_quirks[] __initconst = {
    SYSTEM(renumber_busses_quirk, "Samsung X20 Laptop", "Samsung", "SX20S"),
    SYSTEM(renumber_busses_quirk, "Compaq EVO N800c", "Compaq", "EVO N800c"),
    BFSORT("Dell PowerEdge 1950", "Dell", "PowerEdge 1950"),
    BFSORT("Dell PowerEdge 1955", "Dell", "PowerEdge 1955"),
    BFSORT("Dell PowerEdge 2900", "Dell", "PowerEdge 2900"),
    BFSORT("Dell PowerEdge 2950", "Dell", "PowerEdge 2950"),
    BFSORT("Dell PowerEdge R900", "Dell", "PowerEdge R900"),
    BFSORT("HP ProLiant BL20p G3", "HP", "ProLiant BL20p G3"),
    BFSORT("HP ProLiant BL20p G4", "HP", "ProLiant BL20p G4"),
    BFSORT("HP ProLiant BL30p G1", "HP", "ProLiant BL30p G1"),
    BFSORT("HP ProLiant BL25p G1", "HP", "ProLiant BL25p G1"),
    BFSORT("HP ProLiant BL35p G1", "HP", "ProLiant BL35p G1"),
    BFSORT("HP ProLiant BL45p G1", "HP", "ProLiant BL45p G1"),
    BFSORT("HP ProLiant BL45p G2", "HP", "ProLiant BL45p G2"),
    BFSORT("HP ProLiant BL460c G1", "HP", "ProLiant BL460c G1"),
    BFSORT("HP ProLiant BL465c G1", "HP", "ProLiant BL465c G1"),
    BFSORT("HP ProLiant BL480c G1", "HP", "ProLiant BL480c G1"),
    BFSORT("HP ProLiant BL685c G1", "HP", "ProLiant BL685c G1"),
    BFSORT("HP ProLiant DL360", "HP", "ProLiant DL360"),
    BFSORT("HP ProLiant DL380", "HP", "ProLiant DL380"),
    BFSORT("HP ProLiant DL385 G2", "HP", "ProLiant DL385 G2"),
    BFSORT("HP ProLiant DL585 G2", "HP", "ProLiant DL585 G2"),
    {dell_oem_quirk, "Dell System", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc")}, nullptr},
    SYSTEM(scan_all_quirk, "Stratus/NEC ftServer", "Stratus", "ftServer"),
    SYSTEM(scan_all_quirk, "Stratus/NEC ftServer", "NEC", "Express5800/R32"),
    SYSTEM(scan_all_quirk, "Stratus/NEC ftServer", "NEC", "Express5800/R31"),
    {},
};

static const struct dmi_system_id skip_isa_align_quirks[] __initconst = {
    SYSTEM(skip_isa_align_quirk, "IBM System x3800", "IBM", "x3800"),
    SYSTEM(skip_isa_align_quirk, "IBM System x3850", "IBM", "x3850"),
    SYSTEM(skip_isa_align_quirk, "IBM System x3950", "IBM", "x3950"),
    {},
};

void __init pci_dmi_probe_quirks(void) {
  dmi_check_system(pci_probe_quirks);
  dmi_check_system(skip_isa_align_quirks);
}

// ---- the choice ----------------------------------------------------------------------------------

int __init pci_mechanism_setup(void) {
  // The probe result is kept for pci_direct_init, which runs only after the early MMCONFIG step,
  // the arch hook and the BIOS search.
  int type = pci_direct_probe();
  if (!(pci_probe_flags & PCI_PROBE_NOEARLY)) pci_mmcfg_early_init();
  // An arch hook that answers 0 has set up configuration access itself;
  // the PCI-MSI domain is still created for it.
  bool arch_done = x86_setup_hooks.pci_arch_setup && !x86_setup_hooks.pci_arch_setup();
  // Runs before the early return, so that a platform with its own configuration access gets its
  // MSI domain too.
  if (x86_setup_hooks.pci_msi_domain_create) x86_setup_hooks.pci_msi_domain_create();
  // Leaves both ops pointers as they are and skips the DMI quirks below.
  if (arch_done) return 0;
  if (pci_probe_flags & PCI_PROBE_BIOS) {
    base_config_ops = pci_bios_find();
    if (base_config_ops) pcibios_present = true;
  }
  pci_direct_init(type);
  // Only logged: start-up goes on, and raw accesses then return -EINVAL.
  if (!base_config_ops && !ext_config_ops) printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
  pci_dmi_probe_quirks();
  return 0;
}
arch_initcall(pci_mechanism_setup);
