// The ACPI glue for PCI functions: the ACPI bus type "PCI" that gives
// functions their companions, the platform power operations through the
// companions' power states, the firmware's hot-plug parameters (_HPX,
// _HPP), the PCI firmware _DSM (labels, reset delays, readiness times),
// and the "label" and "acpi_index" (or SMBIOS "label" and "index") files.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/irq.h"
#include "nolvo/mm_types.h"
#include "nolvo/msi.h"
#include "nolvo/pci.h"
#include "nolvo/pci_acpi.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/pci_x86.h"
#include "pci_internal.h"

// Ties PCI functions to their ACPI objects and carries firmware settings over to them.
// acpi_pci_init registers the bus type and then installs the power operations; from there on, most
// work starts from a function's companion and the handle it holds. Setup takes reset delays and
// wake ability from the companion, and the root bus hook must run before it for the bridge's
// skip_reset_delay flag to count. Hot-plug parameters are searched for upwards from the function's
// bus, and each record is checked for shape before its values are used. The label files choose
// between a _DSM and the SMBIOS table for each function.
const u8 pci_acpi_dsm_guid[16] = {0xd0, 0x37, 0xc9, 0xe5, 0x53, 0x35, 0x7a, 0x4d,
                                  0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d};

// Registers the hot-plug records program (offsets and bits of the
// configuration header, the PCI Express capability and AER).
enum : int {
  HP_CMD_PARITY = 0x0040,
  HP_CMD_SERR = 0x0100,
  HP_BRIDGE_CTL_PARITY = 0x0001,
  HP_EXP_DEVCTL_READRQ_PAYLOAD = 0x70e0,  // Max_Read_Request_Size and Max_Payload_Size
  HP_EXP_LNKCTL_RCB = 0x0008,
  HP_EXT_CAP_ID_ERR = 0x01,
  HP_EXT_CAP_ID_SRIOV = 0x10,
  // The offsets here count from the start of the AER capability, not from the start of
  // configuration space. The ECRC values after them are bits of the register at HP_ERR_CAP, in
  // pairs: a capable bit, then its enable bit.
  HP_ERR_UNCOR_MASK = 8,
  HP_ERR_UNCOR_SEVER = 12,
  HP_ERR_COR_MASK = 20,
  HP_ERR_CAP = 24,
  HP_ERR_CAP_ECRC_GENC = 0x20,
  HP_ERR_CAP_ECRC_GENE = 0x40,
  HP_ERR_CAP_ECRC_CHKC = 0x80,
  HP_ERR_CAP_ECRC_CHKE = 0x100,
};

// ---- companions --------------------------------------------------------------------------------

static struct acpi_device *bus_bridge_companion(struct pci_bus *bus) {
  // Null for a null bus, a bus without a bridge device or a bridge without a companion, so callers
  // need only one test.
  return bus && bus->bridge ? acpi_companion(bus->bridge) : nullptr;
}

// The child is looked up below the companion of the bridge leading to the function's bus, by an
// address with the slot in the high half and the function in the low half. For devfn 0x1a, slot 3
// and function 2, that is 0x00030002. Bridges and CardBus bridges also ask for the candidates'
// children to be checked.
static struct acpi_device *acpi_pci_find_companion(struct device *dev) {
  struct pci_dev *pdev = to_pci_dev(dev);
  bool check_children = pdev->header_type == PCI_HEADER_TYPE_BRIDGE || pdev->header_type == PCI_HEADER_TYPE_CARDBUS;
  u64 addr = ((u64)PCI_SLOT(pdev->devfn) << 16) | PCI_FUNC(pdev->devfn);
  return acpi_find_child_device(bus_bridge_companion(pdev->bus), addr, check_children);
}

static bool pci_acpi_bus_match(struct device *dev) { return dev->bus == &pci_bus_type; }

// Readiness times (function 9): a package of five; element 0 is the
// D3cold delay and element 3 the D3hot delay, in microseconds.
void pci_acpi_apply_readiness(struct pci_dev *pdev, const union acpi_object *obj) {
  // Any other shape, null included, changes nothing. The two elements are judged separately, so a
  // bad one leaves its own wait as it was and does not stop the other. Division rounds down: 50000
  // becomes 50 ms and 1500 becomes 1 ms.
  if (!obj || obj->type != ACPI_TYPE_PACKAGE || obj->package.count != 5) return;
  const union acpi_object *e = obj->package.elements;
  if (e[0].type == ACPI_TYPE_INTEGER && e[0].integer.value <= 99999)
    pdev->d3cold_wait_ms = (u32)(e[0].integer.value / 1000);
  if (e[3].type == ACPI_TYPE_INTEGER && e[3].integer.value <= 9999)
    pdev->d3hot_wait_ms = (u32)(e[3].integer.value / 1000);
}

// The order matters: the bridge-wide flag zeroes the D3cold wait first, and a valid readiness
// entry for this very function may then replace that zero. A failed evaluation gives null, which
// both the apply step and kfree accept.
static void pci_acpi_optimize_delay(struct pci_dev *pdev, acpi_handle handle) {
  struct pci_host_bridge *bridge = pci_find_host_bridge(pdev->bus);
  if (bridge && bridge->skip_reset_delay) pdev->d3cold_wait_ms = 0;
  union acpi_object *obj = acpi_evaluate_dsm(handle, pci_acpi_dsm_guid, 3, DSM_PCI_DEVICE_READINESS_DURATIONS, nullptr);
  pci_acpi_apply_readiness(pdev, obj);
  kfree(obj);
}

// True only when the property was read, so callers must test the result before they look at *val;
// both join the two with &&.
static bool companion_u8_property(struct acpi_device *adev, const char *name, u8 *val) {
  return adev && !fwnode_property_read_u8_array(&adev->fwnode, name, val, 1);
}

static void pci_acpi_setup(struct device *dev) {
  struct pci_dev *pdev = to_pci_dev(dev);
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return;
  pci_acpi_optimize_delay(pdev, adev->handle);
  u8 external;
  if (pci_is_pcie(pdev) && pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT &&
      companion_u8_property(adev, "ExternalFacingPort", &external) && external)
    pdev->external_port = true;
  // The delays and the external mark above apply to any function with a companion; the rest needs
  // valid wake data. pci_acpi_cleanup makes the same test, so that it removes only what was added
  // here.
  if (!(adev->wakeup.flags & ACPI_WAKE_VALID)) return;
  dev->power.can_wakeup = true;
  // Bridges that may enter D3 have wake-up switched on from the start; other functions only become
  // capable of it.
  if (pci_is_bridge(pdev) && pdev->bridge_may_d3) dev->power.should_wakeup = true;
  acpi_device_power_add_dependent(adev, dev);
}

// Undoes the wake part of pci_acpi_setup in reverse order, dropping the power dependency first.
// The waits and the external mark stay as they are.
static void pci_acpi_cleanup(struct device *dev) {
  struct pci_dev *pdev = to_pci_dev(dev);
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev || !(adev->wakeup.flags & ACPI_WAKE_VALID)) return;
  acpi_device_power_remove_dependent(adev, dev);
  if (pci_is_bridge(pdev) && pdev->bridge_may_d3) dev->power.should_wakeup = false;
  dev->power.can_wakeup = false;
}

static struct acpi_bus_type acpi_pci_bus = {
    .list = {},
    .name = "PCI",
    .match = pci_acpi_bus_match,
    .find_companion = acpi_pci_find_companion,
    .setup = pci_acpi_setup,
    .cleanup = pci_acpi_cleanup,
};

// ---- platform power operations -----------------------------------------------------------------

static bool acpi_pci_power_manageable(struct pci_dev *dev) {
  struct acpi_device *adev = acpi_companion(&dev->dev);
  return adev && acpi_bus_power_manageable(adev->handle);
}

static int acpi_pci_set_power_state(struct pci_dev *dev, int state) {
  struct acpi_device *adev = acpi_companion(&dev->dev);
  // Ejectable functions are left to hot-plug.
  if (!adev || acpi_has_method(adev->handle, "_EJ0")) return -ENODEV;
  // The PCI state goes to ACPI without conversion, and acpi_pci_get_power_state returns the ACPI
  // state the same way. Both rely on the two numberings agreeing from D0 to D3cold, hence the
  // range checks.
  if (state < PCI_D0 || state > PCI_D3cold) return -EINVAL;
  return acpi_device_set_power(adev, state);
}

static int acpi_pci_get_power_state(struct pci_dev *dev) {
  struct acpi_device *adev = acpi_companion(&dev->dev);
  if (!adev || !acpi_bus_power_manageable(adev->handle)) return PCI_POWER_UNKNOWN;
  // This is the state as last recorded in the companion; nothing is evaluated here.
  // acpi_pci_refresh_power_state is the operation that updates the record.
  int state = adev->power.state;
  if (state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD) return PCI_POWER_UNKNOWN;
  return state;
}

static void acpi_pci_refresh_power_state(struct pci_dev *dev) {
  struct acpi_device *adev = acpi_companion(&dev->dev);
  if (adev && acpi_bus_power_manageable(adev->handle)) acpi_device_update_power(adev, nullptr);
}

// A function the companion cannot power gets no choice from here (-1):
// its own registers decide.
static int acpi_pci_choose_state(struct pci_dev *dev) {
  if (!acpi_pci_power_manageable(dev)) return -1;
  return dev->d3cold_forbidden ? PCI_D3hot : PCI_D3cold;
}

static int acpi_pci_wakeup(struct pci_dev *, bool) { return 0; }

// True when the wake-up wanted and the wake-up prepared disagree, in either direction. A function
// that may wake with a prepare_count of 0 needs a resume, and so does one that may not wake with a
// count of 1. With a count of 2 and wake-up wanted there is nothing to change.
static bool acpi_pci_need_resume(struct pci_dev *dev) {
  struct acpi_device *adev = acpi_companion(&dev->dev);
  if (!adev || !acpi_bus_power_manageable(adev->handle) || !(adev->wakeup.flags & ACPI_WAKE_VALID)) return false;
  bool may_wake = dev->dev.power.can_wakeup && dev->dev.power.should_wakeup;
  return may_wake != (adev->wakeup.prepare_count != 0);
}

// The root port a function's path starts from: a root port is its own.
static struct pci_dev *root_port_of(struct pci_dev *dev) {
  return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT ? dev : pcie_find_root_port(dev);
}

// Answers only for hot-plug bridges. A bridge whose own companion can power it qualifies at once;
// otherwise the root port above it must carry the property with the value 1. Besides answering, it
// may attach a companion to a bridge that is not registered yet.
static bool acpi_pci_bridge_d3(struct pci_dev *dev) {
  if (!dev->hotplug_bridge) return false;
  struct acpi_device *adev = acpi_companion(&dev->dev);
  if (!adev && !pci_dev_is_added(dev)) {
    // Not registered yet: the companion is set now and bound when the
    // device is added.
    adev = acpi_pci_find_companion(&dev->dev);
    if (adev) acpi_companion_set(&dev->dev, adev);
  }
  if (adev && acpi_bus_power_manageable(adev->handle)) return true;
  struct pci_dev *rp = root_port_of(dev);
  if (!rp) return false;
  u8 val;
  return companion_u8_property(acpi_companion(&rp->dev), "HotPlugSupportInD3", &val) && val == 1;
}

const struct pci_platform_power_ops acpi_pci_power_ops = {
    .bridge_d3_ok = acpi_pci_bridge_d3,
    .manageable = acpi_pci_power_manageable,
    .set_power = acpi_pci_set_power_state,
    .get_power = acpi_pci_get_power_state,
    .refresh_power = acpi_pci_refresh_power_state,
    .choose_power = acpi_pci_choose_state,
    .set_wake = acpi_pci_wakeup,
    .needs_resume = acpi_pci_need_resume,
};

// Needs both the power-resources flag and a _PR3 method on the companion; either one alone is not
// enough.
bool pci_pr3_present(struct pci_dev *dev) {
  if (acpi_disabled) return false;
  struct acpi_device *adev = acpi_companion(&dev->dev);
  return adev && (adev->power.flags & ACPI_POWER_RESOURCES) && acpi_has_method(adev->handle, "_PR3");
}

bool pciehp_is_native(struct pci_dev *) { return false; }
bool shpchp_is_native(struct pci_dev *bridge) { return bridge->shpc_managed; }

acpi_status pci_acpi_bus_wake_notifier_add(struct acpi_device *) { return AE_SUPPORT; }
acpi_status pci_acpi_bus_wake_notifier_remove(struct acpi_device *) { return AE_SUPPORT; }

// ---- hot-plug parameters -----------------------------------------------------------------------

struct hpx_type0 {
  // The order of the fields matters, because the initialisers are positional: revision, then
  // elements 2 to 5 of an _HPX type 0 record or elements 0 to 3 of _HPP.
  u32 revision, cache_line_size, latency_timer, enable_serr, enable_perr;
};
// The cache line size register counts 32-bit words, so 8 means 32 bytes. The two zeros enable no
// error reporting.
static const struct hpx_type0 hpx_type0_defaults = {1, 8, 0x40, 0, 0};

static void program_hpx_type0(struct pci_dev *dev, const struct hpx_type0 *hpx) {
  if (hpx->revision > 1) {
    pci_warn(dev, "PCI settings rev %d not supported; using defaults\n", (int)hpx->revision);
    hpx = &hpx_type0_defaults;
  }
  pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, (u8)hpx->cache_line_size);
  pci_write_config_byte(dev, PCI_LATENCY_TIMER, (u8)hpx->latency_timer);
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // The enables only ever add bits. A zero in the record leaves a bit that is already set in the
  // command register alone, and the bridge control register below is treated alike.
  if (hpx->enable_serr) cmd |= HP_CMD_SERR;
  if (hpx->enable_perr) cmd |= HP_CMD_PARITY;
  pci_write_config_word(dev, PCI_COMMAND, cmd);
  // The shift drops the programming interface byte, so class 0x060400 and 0x060401 both count as
  // PCI-to-PCI bridges. These have a second latency timer and parity bit for their secondary side.
  if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_PCI) {
    pci_write_config_byte(dev, PCI_SEC_LATENCY_TIMER, (u8)hpx->latency_timer);
    u16 ctl;
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctl);
    if (hpx->enable_perr) ctl |= HP_BRIDGE_CTL_PARITY;
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctl);
  }
}

struct hpx_type2 {
  // Positional like the type 0 record: revision is element 1 and the rest are elements 2 to 17 in
  // order. In each pair the AND mask says which bits to keep and the OR mask which to set
  // afterwards.
  u32 revision, unc_err_mask_and, unc_err_mask_or, unc_err_sever_and, unc_err_sever_or, cor_err_mask_and,
      cor_err_mask_or, adv_err_cap_and, adv_err_cap_or;
  u16 pci_exp_devctl_and, pci_exp_devctl_or, pci_exp_lnkctl_and, pci_exp_lnkctl_or;
  u32 sec_unc_err_sever_and, sec_unc_err_sever_or, sec_unc_err_mask_and, sec_unc_err_mask_or;
};

// Capability versions above 1 define the link registers for every port type. In version 1 only the
// types named here are taken to have them, so the link control step is skipped for others.
static bool pcie_has_link_registers(struct pci_dev *dev) {
  int type = pci_pcie_type(dev);
  u16 version = dev->pcie_caps_reg & 0xf;
  return version > 1 || type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_ENDPOINT ||
         type == PCI_EXP_TYPE_LEG_END;
}

static void program_hpx_type2(struct pci_dev *dev, struct hpx_type2 *hpx) {
  if (!pci_is_pcie(dev)) return;
  // The payload and read-request sizes are the kernel's to choose.
  hpx->pci_exp_devctl_and |= HP_EXP_DEVCTL_READRQ_PAYLOAD;
  // With the size bits forced on in the AND mask and off in the OR mask, they are neither cleared
  // nor set. The helper takes the bits to clear, so the AND mask is inverted: 0x000f becomes
  // 0x70ef here, and 0x8f10 is cleared.
  hpx->pci_exp_devctl_or &= (u16)~HP_EXP_DEVCTL_READRQ_PAYLOAD;
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, (u16)~hpx->pci_exp_devctl_and, hpx->pci_exp_devctl_or);
  if (pcie_has_link_registers(dev)) {
    // The completion boundary follows the root port's.
    hpx->pci_exp_lnkctl_and |= HP_EXP_LNKCTL_RCB;
    hpx->pci_exp_lnkctl_or &= (u16)~HP_EXP_LNKCTL_RCB;
    struct pci_dev *rp = root_port_of(dev);
    u16 rp_ctl;
    // The record's own wish for this bit was removed above, so only a root port that has it set
    // can turn it on. If the root port lacks it or cannot be read, the function's bit keeps its
    // present value.
    if (rp && !pcie_capability_read_word(rp, PCI_EXP_LNKCTL, &rp_ctl) && (rp_ctl & HP_EXP_LNKCTL_RCB))
      hpx->pci_exp_lnkctl_or |= HP_EXP_LNKCTL_RCB;
    pcie_capability_clear_and_set_word(dev, PCI_EXP_LNKCTL, (u16)~hpx->pci_exp_lnkctl_and, hpx->pci_exp_lnkctl_or);
  }
  // Everything from here on lives in the AER capability, so a function without one is finished.
  u16 pos = pci_find_ext_capability(dev, HP_EXT_CAP_ID_ERR);
  if (!pos) return;
  const struct {
    int off;
    u32 and_mask, or_mask;
  } regs[] = {
      {HP_ERR_UNCOR_MASK, hpx->unc_err_mask_and, hpx->unc_err_mask_or},
      {HP_ERR_UNCOR_SEVER, hpx->unc_err_sever_and, hpx->unc_err_sever_or},
      {HP_ERR_COR_MASK, hpx->cor_err_mask_and, hpx->cor_err_mask_or},
      {HP_ERR_CAP, hpx->adv_err_cap_and, hpx->adv_err_cap_or},
  };
  for (const auto &r : regs) {
    u32 old;
    pci_read_config_dword(dev, pos + r.off, &old);
    // AND comes before OR, so a bit named in both masks ends up set.
    u32 v = (old & r.and_mask) | r.or_mask;
    // An ECRC enable survives only if the old value has its capable bit. With old 0x20, an AND
    // mask of all ones and an OR mask of 0x140, v is 0x160; checking is not capable, so 0x100 is
    // dropped and 0x60 is written.
    if (r.off == HP_ERR_CAP) {
      // The capable bits are the function's, whatever the masks say.
      if (!(old & HP_ERR_CAP_ECRC_GENC)) v &= ~(u32)HP_ERR_CAP_ECRC_GENE;
      if (!(old & HP_ERR_CAP_ECRC_CHKC)) v &= ~(u32)HP_ERR_CAP_ECRC_CHKE;
    }
    pci_write_config_dword(dev, pos + r.off, v);
  }
}

// The device-type bit of a type-3 descriptor, or 0 for no match.
static u32 hpx3_device_type(struct pci_dev *dev) {
  // The index is the PCI Express port type. The zero entries, like a type outside the table, match
  // no descriptor, since zero ANDed with any mask is zero.
  static const u32 bits[] = {0x001, 0x002, 0, 0, 0x010, 0x020, 0x040, 0x080, 0x100, 0x004, 0x008};
  int type = pci_pcie_type(dev);
  return type >= 0 && type < (int)ARRAY_SIZE(bits) ? bits[type] : 0;
}

static u32 hpx3_function_type(struct pci_dev *dev) {
  // Tested first, so a virtual function is 4 whatever capabilities it shows. The results are
  // single bits to be tested against a mask: a descriptor with 6 takes values 2 and 4 but not 1.
  if (dev->is_vf) return 4;
  if (pci_find_ext_capability(dev, HP_EXT_CAP_ID_SRIOV)) return 2;
  return 1;
}

// Applies one descriptor of 14 values, of which 5 to 7 are not read. The device and function types
// are checked first, then the capability is located, then the match register is compared; only
// after that is the target register changed. A descriptor that does not fit is passed over without
// an error, so the record it came from still counts as processed.
static void program_hpx_type3_register(struct pci_dev *dev, const u64 *d) {
  if (!pci_is_pcie(dev)) return;
  u32 device_types = (u32)d[0], function_types = (u32)d[1], location = (u32)d[2], cap_id = (u32)d[3],
      cap_ver = (u32)d[4], match_off = (u32)d[8], match_mask = (u32)d[9], match_value = (u32)d[10],
      reg_off = (u32)d[11], reg_and = (u32)d[12], reg_or = (u32)d[13];
  if (!(hpx3_device_type(dev) & device_types)) return;
  if (!(hpx3_function_type(dev) & function_types)) return;
  int base;
  // Location 0 counts offsets from the start of configuration space, 1 from an ordinary capability
  // and 2 from an extended one. Finding no such capability ends the descriptor.
  if (location == 0) {
    base = 0;
  } else if (location == 1) {
    base = pci_find_capability(dev, (int)cap_id);
    if (!base) return;
  } else if (location == 2) {
    base = pci_find_ext_capability(dev, (int)cap_id);
    if (!base) return;
    u32 header;
    pci_read_config_dword(dev, base, &header);
    u32 version = (header >> 16) & 0xf;
    // Bit 4 turns the wanted version into an upper limit: 0x12 accepts versions 0 to 2, while 0x02
    // accepts version 2 alone.
    bool at_most = cap_ver & 0x10;
    if (at_most ? version > (cap_ver & 0xf) : version != (cap_ver & 0xf)) return;
  } else {
    pci_warn(dev, "Encountered _HPX type 3 with unsupported config space location");
    return;
  }
  // Offsets come from firmware: whole dwords inside the function's space only.
  u32 limit = dev->config_space_size > 0 ? (u32)dev->config_space_size : 256;
  // ORing the offsets tests the alignment of both at once. With 4096 bytes of space and base 0x100
  // the largest offset allowed is 0xefc, which reaches the last dword at 0xffc. A function with no
  // recorded size is held to the first 256 bytes.
  if ((match_off | reg_off) & 3 || match_off > limit - 4 - (u32)base || reg_off > limit - 4 - (u32)base) return;
  u32 v;
  // A mask and value of zero match anything, which makes the change unconditional.
  if (pci_read_config_dword(dev, base + (int)match_off, &v) || (v & match_mask) != match_value) return;
  if (pci_read_config_dword(dev, base + (int)reg_off, &v)) return;
  u32 nv = (v & reg_and) | reg_or;
  // The register is written only when the result differs, so a setting already in place causes no
  // write.
  if (nv != v) pci_write_config_dword(dev, base + (int)reg_off, nv);
}

// Has to pass before ival is used on the same elements, because ival reads the integer member
// without looking at the type. A start at or past the end gives true, so callers check the count
// as well.
static bool all_integers(const union acpi_object *pkg, u32 from) {
  for (u32 i = from; i < pkg->package.count; i++)
    if (pkg->package.elements[i].type != ACPI_TYPE_INTEGER) return false;
  return true;
}

static u64 ival(const union acpi_object *pkg, u32 i) { return pkg->package.elements[i].integer.value; }

// Decodes and applies one _HPX record: 0, or -EINVAL when it is malformed
// or of a kind this system does not know (the next source is tried).
int pci_acpi_hpx_record(struct pci_dev *dev, const union acpi_object *rec) {
  // The count is tested before the elements are touched, as || stops at the first true condition.
  // The type and revision checked here are what every record kind begins with.
  if (rec->type != ACPI_TYPE_PACKAGE || rec->package.count < 2 || rec->package.elements[0].type != ACPI_TYPE_INTEGER ||
      rec->package.elements[1].type != ACPI_TYPE_INTEGER)
    return -EINVAL;
  u32 type = (u32)ival(rec, 0), rev = (u32)ival(rec, 1);
  u32 count = rec->package.count;
  switch (type) {
    case 0: {
      if (rev != 1) {
        pci_warn(dev, "%s: Type 0 Revision %d record not supported\n", "decode_type0_hpx_record", (int)rev);
        return -EINVAL;
      }
      if (count != 6 || !all_integers(rec, 2)) return -EINVAL;
      struct hpx_type0 h = {rev, (u32)ival(rec, 2), (u32)ival(rec, 3), (u32)ival(rec, 4), (u32)ival(rec, 5)};
      program_hpx_type0(dev, &h);
      return 0;
    }
    case 1:
      if (rev != 1) {
        pci_warn(dev, "%s: Type 1 Revision %d record not supported\n", "decode_type1_hpx_record", (int)rev);
        return -EINVAL;
      }
      if (count != 5 || !all_integers(rec, 2)) return -EINVAL;
      // Well-formed PCI-X records are accepted but not applied. Returning 0 lets acpi_run_hpx go
      // on to the records that follow.
      if (pci_find_capability(dev, PCI_CAP_ID_PCIX)) pci_warn(dev, "PCI-X settings not supported\n");
      return 0;
    case 2: {
      if (rev != 1) {
        pci_warn(dev, "%s: Type 2 Revision %d record not supported\n", "decode_type2_hpx_record", (int)rev);
        return -EINVAL;
      }
      // Type and revision plus the 16 masks of the structure make 18 elements.
      if (count != 18 || !all_integers(rec, 2)) return -EINVAL;
      // A local copy, because program_hpx_type2 alters the device and link control masks it is
      // given.
      struct hpx_type2 h = {rev,
                            (u32)ival(rec, 2),  (u32)ival(rec, 3),  (u32)ival(rec, 4),  (u32)ival(rec, 5),
                            (u32)ival(rec, 6),  (u32)ival(rec, 7),  (u32)ival(rec, 8),  (u32)ival(rec, 9),
                            (u16)ival(rec, 10), (u16)ival(rec, 11), (u16)ival(rec, 12), (u16)ival(rec, 13),
                            (u32)ival(rec, 14), (u32)ival(rec, 15), (u32)ival(rec, 16), (u32)ival(rec, 17)};
      program_hpx_type2(dev, &h);
      return 0;
    }
    case 3: {
      if (rev != 1) {
        pci_warn(dev, "%s: Type 3 Revision %d record not supported\n", "program_type3_hpx_record", (int)rev);
        return -EINVAL;
      }
      if (count < 3 || !all_integers(rec, 2)) return -EINVAL;
      u64 n = ival(rec, 2);
      // A record holds three leading elements and 14 for each descriptor, so two descriptors need
      // 31. Bounding n first keeps 14 * n from overflowing, as n is a 64-bit value from firmware,
      // and the earlier test for at least 3 keeps the subtraction from wrapping. Zero descriptors
      // in 3 elements is valid and does nothing.
      if (n > (count - 3) / 14 || count != 3 + 14 * n) return -EINVAL;
      for (u32 i = 0; i < (u32)n; i++) {
        u64 d[14];
        for (u32 k = 0; k < 14; k++) d[k] = ival(rec, 3 + 14 * i + k);
        program_hpx_type3_register(dev, d);
      }
      return 0;
    }
    default:
      pci_err(dev, "%s: Type %d record not supported\n", "acpi_run_hpx", (int)type);
      return -EINVAL;
  }
}

// 0 when an _HPX package was processed to its end.
static int acpi_run_hpx(struct pci_dev *dev, acpi_handle handle) {
  // ACPI allocates the result for this request, and the function must free it on each path once
  // evaluation has succeeded.
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object(handle, "_HPX", nullptr, &b)) return -ENODEV;
  union acpi_object *pkg = (union acpi_object *)b.pointer;
  int r = pkg->type == ACPI_TYPE_PACKAGE ? 0 : -EINVAL;
  // Stops at the first record that fails, but the records before it have already been written to
  // the device. The caller then tries _HPP on the same handle. An empty package counts as success.
  for (u32 i = 0; !r && i < pkg->package.count; i++) r = pci_acpi_hpx_record(dev, &pkg->package.elements[i]);
  kfree(b.pointer);
  return r;
}

// _HPP has the same four values as a type 0 record but no type or revision in front, so they are
// read from element 0 and revision 1 is supplied. Any other shape is -EINVAL, which sends the
// caller further up.
static int acpi_run_hpp(struct pci_dev *dev, acpi_handle handle) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object(handle, "_HPP", nullptr, &b)) return -ENODEV;
  union acpi_object *pkg = (union acpi_object *)b.pointer;
  int r = -EINVAL;
  if (pkg->type == ACPI_TYPE_PACKAGE && pkg->package.count == 4 && all_integers(pkg, 0)) {
    struct hpx_type0 h = {1, (u32)ival(pkg, 0), (u32)ival(pkg, 1), (u32)ival(pkg, 2), (u32)ival(pkg, 3)};
    program_hpx_type0(dev, &h);
    r = 0;
  }
  kfree(b.pointer);
  return r;
}

int pci_acpi_apply_hotplug_params(struct pci_dev *dev) {
  if (acpi_pci_disabled) return -ENODEV;
  acpi_handle handle = nullptr;
  // Starts at the function's own bus and climbs until a bridge with a companion turns up. Bridges
  // without one are skipped.
  for (struct pci_bus *bus = dev->bus; bus && !handle; bus = bus->parent) {
    struct acpi_device *adev = bus_bridge_companion(bus);
    if (adev) handle = adev->handle;
  }
  if (!handle) return -ENODEV;
  // At each level _HPX is preferred to _HPP, and the first to succeed ends the search. A missing
  // method and a malformed result are treated alike: the next source is tried.
  for (;;) {
    if (!acpi_run_hpx(dev, handle)) return 0;
    if (!acpi_run_hpp(dev, handle)) return 0;
    acpi_handle parent;
    // The root bridge is tested after its own methods have been tried, so it is the last level
    // searched. The parent is looked at only when acpi_get_parent succeeded, as || stops earlier
    // otherwise.
    if (acpi_is_root_bridge(handle) || acpi_get_parent(handle, &parent) || !parent) return -ENODEV;
    handle = parent;
  }
}

u64 acpi_host_bridge_cba(acpi_handle handle) {
  u64 cba;
  // A nonzero status means that cba was not obtained, so 0 stands for no base address.
  return acpi_evaluate_integer(handle, "_CBA", nullptr, &cba) ? 0 : cba;
}

// ---- root buses --------------------------------------------------------------------------------

void pci_acpi_root_bus_added(struct pci_bus *bus) {
  if (acpi_pci_disabled || !pci_is_root_bus(bus)) return;
  struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
  struct acpi_device *adev = bridge ? acpi_companion(&bridge->dev) : nullptr;
  if (!adev) return;
  union acpi_object *obj = acpi_evaluate_dsm(adev->handle, pci_acpi_dsm_guid, 3, DSM_PCI_POWER_ON_RESET_DELAY, nullptr);
  // Only the integer 1 sets the flag. pci_acpi_optimize_delay reads it later for functions under
  // this bridge, and no other result clears it.
  if (obj && obj->type == ACPI_TYPE_INTEGER && obj->integer.value == 1) bridge->skip_reset_delay = true;
  kfree(obj);
}

void pci_acpi_root_bus_removed(struct pci_bus *) {}

static struct fwnode_handle *(*pci_msi_fwnode_source)(struct pci_bus *bus);

void pci_msi_set_fwnode_source(struct fwnode_handle *(*source)(struct pci_bus *bus)) { pci_msi_fwnode_source = source; }

struct irq_domain *pci_acpi_bus_msi_domain(struct pci_bus *bus) {
  // Without a registered source, or when the source has no node for this bus, the answer is null
  // and no domain is searched for.
  if (!pci_msi_fwnode_source) return nullptr;
  struct fwnode_handle *fwnode = pci_msi_fwnode_source(bus);
  if (!fwnode) return nullptr;
  struct irq_fwspec spec = {};
  spec.fwnode = fwnode;
  return irq_find_matching_fwspec(&spec, DOMAIN_BUS_PCI_MSI);
}

// ---- label files -------------------------------------------------------------------------------

// UTF-16LE to UTF-8 (unpaired surrogates become U+FFFD): the length.
static size_t utf16_to_utf8(const u8 *in, size_t units, char *out, size_t size) {
  // The size must be at least 1, because the terminator is written in every case. Input ends after
  // the given units or at the first zero unit, whichever comes first.
  size_t n = 0;
  for (size_t i = 0; i < units; i++) {
    u32 c = (u32)in[2 * i] | (u32)in[2 * i + 1] << 8;
    if (!c) break;
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
      u32 lo = (u32)in[2 * i + 2] | (u32)in[2 * i + 3] << 8;
      if (lo >= 0xdc00 && lo < 0xe000) {
        // Each surrogate carries ten bits. The pair 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 =
        // 0x1f600. The extra i++ consumes the low half.
        c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        i++;
      } else {
        // Only the lone high half is replaced. The unit after it is not consumed and is decoded on
        // its own in the next round.
        c = 0xfffd;
      }
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;
    }
    char b[4];
    size_t len;
    if (c < 0x80) {
      b[0] = (char)c;
      len = 1;
    } else if (c < 0x800) {
      // The shift binds tighter than the OR. For 0xe9 the two bytes are 0xc0 | 3 = 0xc3 and 0x80 |
      // 0x29 = 0xa9.
      b[0] = (char)(0xc0 | c >> 6);
      b[1] = (char)(0x80 | (c & 0x3f));
      len = 2;
    } else if (c < 0x10000) {
      b[0] = (char)(0xe0 | c >> 12);
      b[1] = (char)(0x80 | ((c >> 6) & 0x3f));
      b[2] = (char)(0x80 | (c & 0x3f));
      len = 3;
    } else {
      b[0] = (char)(0xf0 | c >> 18);
      b[1] = (char)(0x80 | ((c >> 12) & 0x3f));
      b[2] = (char)(0x80 | ((c >> 6) & 0x3f));
      b[3] = (char)(0x80 | (c & 0x3f));
      len = 4;
    }
    // A character goes in whole or not at all, so a full buffer never ends in half a sequence.
    // Using >= keeps a byte free for the terminator.
    if (n + len >= size) break;
    memcpy(out + n, b, len);
    n += len;
  }
  out[n] = 0;
  return n;
}

static acpi_handle companion_handle(struct device *dev) {
  struct acpi_device *adev = acpi_companion(dev);
  return adev ? adev->handle : nullptr;
}

static bool device_has_dsm(struct device *dev) {
  acpi_handle h = companion_handle(dev);
  // The mask has one bit per function number, so this asks whether revision 2 of the _DSM offers
  // the name function.
  return h && acpi_check_dsm(h, pci_acpi_dsm_guid, 2, 1ull << DSM_PCI_DEVICE_NAME);
}

// Function 7: { index, label as a string or a UTF-16 buffer }.
static ssize_t dsm_label_show(struct device *dev, char *buf, bool index) {
  acpi_handle h = companion_handle(dev);
  if (!h) return -1;
  union acpi_object *obj = acpi_evaluate_dsm(h, pci_acpi_dsm_guid, 2, DSM_PCI_DEVICE_NAME, nullptr);
  if (!obj) return -1;
  // Remains -1 unless the package has the expected shape and, for a label, one of the two known
  // types.
  ssize_t len = -1;
  if (obj->type == ACPI_TYPE_PACKAGE && obj->package.count == 2 &&
      obj->package.elements[0].type == ACPI_TYPE_INTEGER) {
    union acpi_object *label = &obj->package.elements[1];
    if (index) {
      len = sysfs_emit(buf, "%llu\n", (unsigned long long)obj->package.elements[0].integer.value);
    } else if (label->type == ACPI_TYPE_STRING) {
      len = sysfs_emit(buf, "%s\n", label->string.pointer);
    } else if (label->type == ACPI_TYPE_BUFFER) {
      // Passing PAGE_SIZE - 1 caps the text at PAGE_SIZE - 2 bytes, so the newline, which takes
      // the terminator's place, still fits. An odd trailing byte in the buffer is dropped by the
      // division.
      size_t n = utf16_to_utf8(label->buffer.pointer, label->buffer.length / 2, buf, PAGE_SIZE - 1);
      buf[n++] = '\n';
      len = (ssize_t)n;
    }
  }
  kfree(obj);
  return len;
}

static ssize_t acpi_label_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return dsm_label_show(dev, buf, false);
}
static ssize_t acpi_index_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return dsm_label_show(dev, buf, true);
}

static const struct dmi_dev_onboard *smbios_record(struct device *dev) {
  struct pci_dev *pdev = to_pci_dev(dev);
  const struct dmi_device *d = nullptr;
  // Each find continues after the record passed in, starting from null, until none is left. The
  // first record whose segment, bus and devfn all agree is used.
  while ((d = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, nullptr, d))) {
    const struct dmi_dev_onboard *o = (const struct dmi_dev_onboard *)d->device_data;
    if (o && o->segment == pci_domain_nr(pdev->bus) && o->bus == pdev->bus->number && o->devfn == (int)pdev->devfn)
      return o;
  }
  return nullptr;
}

static ssize_t smbios_label_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const struct dmi_dev_onboard *o = smbios_record(dev);
  return o ? sysfs_emit(buf, "%s\n", o->dev.name) : -ENODEV;
}
static ssize_t smbios_index_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const struct dmi_dev_onboard *o = smbios_record(dev);
  return o ? sysfs_emit(buf, "%d\n", o->instance) : -ENODEV;
}

static struct device_attribute_file dev_attr_acpi_label = {{"label", 0444}, acpi_label_show, nullptr};
static struct device_attribute_file dev_attr_acpi_index = {{"acpi_index", 0444}, acpi_index_show, nullptr};
// The name "label" occurs in both sets. That does not clash, since only one of the two groups is
// created for a device.
static struct device_attribute_file dev_attr_smbios_label = {{"label", 0444}, smbios_label_show, nullptr};
static struct device_attribute_file dev_attr_smbios_index = {{"index", 0444}, smbios_index_show, nullptr};

static u16 acpi_label_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  // A mode of 0 keeps sysfs from creating the file.
  return device_has_dsm(container_of(kobj, struct device, kobj)) ? attr->mode : 0;
}
static u16 smbios_label_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  // This group is also the fallback for functions without the _DSM, so one with no SMBIOS record
  // either gets neither file.
  return smbios_record(container_of(kobj, struct device, kobj)) ? attr->mode : 0;
}

static struct sysfs_attribute *acpi_label_attrs[] = {&dev_attr_acpi_label.attr, &dev_attr_acpi_index.attr, nullptr};
static struct sysfs_attribute *smbios_label_attrs[] = {&dev_attr_smbios_label.attr, &dev_attr_smbios_index.attr,
                                                       nullptr};
static const struct sysfs_attribute_group acpi_label_group = {nullptr, acpi_label_visible, nullptr, acpi_label_attrs,
                                                              nullptr};
static const struct sysfs_attribute_group smbios_label_group = {nullptr, smbios_label_visible, nullptr,
                                                                smbios_label_attrs, nullptr};

int pci_acpi_label_files_add(struct pci_dev *dev) {
  const struct sysfs_attribute_group *g = device_has_dsm(&dev->dev) ? &acpi_label_group : &smbios_label_group;
  return sysfs_create_group(&dev->dev.kobj, g);
}

void pci_acpi_label_files_remove(struct pci_dev *dev) {
  // The choice is made again, not remembered, so device_has_dsm must answer as it did when the
  // files were added. The companion therefore has to be still attached at this point.
  const struct sysfs_attribute_group *g = device_has_dsm(&dev->dev) ? &acpi_label_group : &smbios_label_group;
  sysfs_remove_group(&dev->dev.kobj, g);
}

// ---- start-up ----------------------------------------------------------------------------------

#define FADT_BOOT_NO_MSI 0x0008u
#define FADT_BOOT_NO_ASPM 0x0010u

static int __init acpi_pci_init(void) {
  // With ACPI off, neither the bus type nor the power operations are installed.
  if (acpi_disabled) return 0;
  if (acpi_gbl_FADT.boot_flags & FADT_BOOT_NO_MSI) {
    pr_info("ACPI FADT declares the system doesn't support MSI, so disable it\n");
    pci_msi_forbid_all();
  }
  if (acpi_gbl_FADT.boot_flags & FADT_BOOT_NO_ASPM)
    pr_info("ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
  // The power operations depend on companions, so they are installed only once the bus type that
  // supplies these is registered. A failure here is not passed on; the initcall returns 0 either
  // way.
  if (register_acpi_bus_type(&acpi_pci_bus)) return 0;
  pci_set_platform_power_ops(&acpi_pci_power_ops);
  return 0;
}
arch_initcall(acpi_pci_init);
