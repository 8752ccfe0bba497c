// PCI host bridges described by ACPI ("PNP0A03"): segment and bus range,
// the _OSC negotiation of PCI features and controls, the address windows
// from _CRS, the MMCONFIG region of the bus range, and the root bus the
// PCI core creates and scans from them.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/pci_acpi.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/quirks.h"

// Registers a scan handler that turns an ACPI host bridge device into a scanned PCI bus.
// acpi_pci_root_init settles the window policy first. For each bridge, acpi_pci_root_add then
// reads segment and bus range, runs _OSC and calls x86_root_scan, which claims configuration
// access and address windows before creating the bus. The acpi_pci_root carries the results
// between these steps and is what later lookups by handle return. A second object, pci_root_info,
// holds the windows and passes to the host bridge, whose release hook undoes the claims. osc_lock
// is held around the _OSC queries and requests, because they build on the bits earlier calls left
// in the root.
static DEFINE_MUTEX(osc_lock);
static const char pci_osc_uuid[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";
// The two masks cover exactly the bits named in the tables of acpi_osc_bits_text;
// acpi_pci_query_osc drops other bits from what its caller passes in.
#define OSC_PCI_SUPPORT_MASKS 0x19fu
#define OSC_PCI_CONTROL_MASKS 0xbfu
#define OSC_PCI_SEGMENT_GROUPS_SUPPORT 0x8u
#define OSC_PCI_HPX_TYPE_3_SUPPORT 0x100u
#define OSC_PCI_EXT_CONFIG_SUPPORT 0x1u
#define OSC_PCI_MSI_SUPPORT 0x10u
#define OSC_PCI_EXPRESS_PME_CONTROL 0x4u

// Starts as true and may be changed by BIOS date, DMI table and command flags in
// pci_acpi_crs_quirks; prepare_windows and x86_root_scan must see the same value, since one drops
// the ACPI windows and the other supplies the replacements.
bool pci_use_crs = true;
bool pci_ignore_segments;

// ---- _OSC ----------------------------------------------------------------------------------------

void acpi_osc_bits_text(char *buf, int size, u32 word, bool control) {
  // Bits without an entry here are left out of the text silently. Control word 0x5, for example,
  // gives "PCIeHotplug PME".
  static const struct {
    u32 bit;
    const char *name;
  } support[] = {{0x1, "ExtendedConfig"}, {0x2, "ASPM"}, {0x4, "ClockPM"}, {0x8, "Segments"},
                 {0x10, "MSI"},           {0x80, "EDR"}, {0x100, "HPX-Type3"}},
    controls[] = {{0x1, "PCIeHotplug"}, {0x2, "SHPCHotplug"}, {0x4, "PME"},  {0x8, "AER"},
                  {0x10, "PCIeCapability"}, {0x20, "LTR"},     {0x80, "DPC"}};
  const auto *table = control ? controls : support;
  int n = control ? (int)ARRAY_SIZE(controls) : (int)ARRAY_SIZE(support);
  int len = 0;
  // Keeps the buffer a valid empty string when no bit matches, so size must be at least 1.
  buf[0] = 0;
  for (int i = 0; i < n; i++) {
    if (!(word & table[i].bit)) continue;
    // scnprintf returns the characters really stored, so len stays below size and a full buffer
    // truncates the list instead of making size - len wrap.
    len += scnprintf(buf + len, (size_t)(size - len), "%s%s", len ? " " : "", table[i].name);
  }
}

static void decode_osc(struct acpi_pci_root *root, const char *msg, u32 word, bool control) {
  // With all bits set either table yields 54 characters including the blanks, so 80 bytes hold the
  // text and its terminator.
  char buf[80];
  acpi_osc_bits_text(buf, sizeof(buf), word, control);
  dev_info(&root->device->dev, "_OSC: %s [%s]\n", msg, buf);
}

static acpi_status acpi_pci_run_osc(acpi_handle handle, const u32 *capbuf, u32 *retval) {
  // The capability buffer is three 32-bit words, 12 bytes: query flag, support bits, control bits.
  // The empty return buffer is filled in by acpi_run_osc.
  struct acpi_osc_context context = {pci_osc_uuid, 1, {3 * sizeof(u32), const_cast<u32 *>(capbuf)}, {0, nullptr}};
  acpi_status s = acpi_run_osc(handle, &context);
  // Only on success is there a returned buffer to read and free. Its third word is the control
  // word as the platform answered it; on failure *retval stays unset, so callers must test the
  // status first.
  if (!s) {
    *retval = ((u32 *)context.ret.pointer)[2];
    kfree(context.ret.pointer);
  }
  return s;
}

// Asks what the platform would grant without taking anything over. With a null control only the
// support bits are negotiated, and the controls already held are sent again unchanged.
static acpi_status acpi_pci_query_osc(struct acpi_pci_root *root, u32 support, u32 *control) {
  // Support announced earlier is added back in, so a later query never withdraws it.
  support = (support & OSC_PCI_SUPPORT_MASKS) | root->osc_support_set;
  u32 capbuf[3] = {OSC_QUERY_ENABLE, support, 0};
  capbuf[2] = control ? ((*control & OSC_PCI_CONTROL_MASKS) | root->osc_control_set) : root->osc_control_set;
  u32 result;
  acpi_status s = acpi_pci_run_osc(root->device->handle, capbuf, &result);
  if (!s) {
    // Recorded only after success: a failed query leaves the root's state and the caller's
    // *control as they were.
    root->osc_support_set = support;
    if (control) *control = result;
  }
  return s;
}

// On entry *mask holds the controls wanted and req the subset the caller cannot do without; on
// success *mask holds the controls owned, which can include ones obtained by earlier calls.
acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req) {
  if (!mask) return AE_BAD_PARAMETER;
  u32 control = *mask & OSC_PCI_CONTROL_MASKS;
  // A required control that is missing from *mask is a caller error and is rejected before any
  // firmware call.
  if ((control & req) != req) return AE_TYPE;
  struct acpi_pci_root *root = acpi_pci_find_root(handle);
  if (!root) return AE_NOT_EXIST;
  acpi_status s = AE_OK;
  mutex_lock(&osc_lock);
  *mask = control | root->osc_control_set;
  // Everything wanted is already owned, so the firmware is not asked again and AE_OK is returned.
  if ((root->osc_control_set & control) == control) goto out;
  // Queries until the answer equals the question, since dropping one control may make the platform
  // drop another. Wanting 0x1d and getting 0x15 logs AER as refused and asks again with 0x15; the
  // same answer ends the loop. An answer of 0 ends it too.
  while (*mask) {
    s = acpi_pci_query_osc(root, root->osc_support_set, mask);
    if (s) goto out;
    if (control == *mask) break;
    decode_osc(root, "platform does not support", control & ~*mask, true);
    control = *mask;
  }
  // The loop may have shrunk control, so the required bits are tested again before anything is
  // requested for real.
  if ((control & req) != req) {
    decode_osc(root, "not requesting control; platform does not support", req & ~control, true);
    s = AE_SUPPORT;
    goto out;
  }
  {
    // A first word of 0 leaves out OSC_QUERY_ENABLE: this call really transfers control, unlike
    // the queries above.
    u32 capbuf[3] = {0, root->osc_support_set, control};
    u32 result;
    s = acpi_pci_run_osc(handle, capbuf, &result);
    // The platform's final answer, not the request, becomes the recorded ownership.
    if (!s) *mask = root->osc_control_set = result;
  }
out:
  mutex_unlock(&osc_lock);
  return s;
}

static void negotiate_os_control(struct acpi_pci_root *root, bool is_pcie) {
  // Apple firmware's _OSC is not asked: the system owns every control
  // but PME.
  if (x86_machine_is_apple) {
    // ~0x4 sets all the other bits, so of the six controls x86_root_scan tests, only PME is
    // cleared on the host bridge.
    root->osc_control_set = ~OSC_PCI_EXPRESS_PME_CONTROL;
    decode_osc(root, "OS assumes control of", root->osc_control_set, true);
    return;
  }
  // These two bits make 0x108; with extended configuration space and MSI both available the word
  // becomes 0x119.
  u32 support = OSC_PCI_SEGMENT_GROUPS_SUPPORT | OSC_PCI_HPX_TYPE_3_SUPPORT;
  if (ext_config_available()) support |= OSC_PCI_EXT_CONFIG_SUPPORT;
  if (pci_msi_enabled()) support |= OSC_PCI_MSI_SUPPORT;
  decode_osc(root, "OS supports", support, false);
  mutex_lock(&osc_lock);
  // The null control means support is announced but no control requested. osc_control_set then
  // keeps its zero from allocation, and x86_root_scan clears the ownership flags it tests.
  acpi_status s = acpi_pci_query_osc(root, support, nullptr);
  mutex_unlock(&osc_lock);
  if (!s) {
    dev_info(&root->device->dev, "PCIe port services disabled; not requesting _OSC control\n");
  } else if (s != AE_NOT_FOUND || is_pcie) {
    // Reached for a conventional PCI bridge only when _OSC exists but fails; a missing _OSC is
    // worth reporting only on PCI Express.
    dev_info(&root->device->dev, "_OSC failed (%s)%s\n", acpi_format_exception(s), "");
  }
}

// ---- lookups -------------------------------------------------------------------------------------

static const struct acpi_device_id root_device_ids[] = {{"PNP0A03", 0, 0, 0}, {"", 0, 0, 0}};

// Both calls return 0 for success, hence the negations: the handle must have a device, and its ids
// must match.
bool acpi_is_root_bridge(acpi_handle handle) {
  struct acpi_device *adev;
  return !acpi_bus_get_device(handle, &adev) && !acpi_match_device_ids(adev, root_device_ids);
}

// Returns null for a handle that is no root bridge, and also for a bridge whose driver data is not
// set, as before acpi_pci_root_add stores it or after removal clears it.
struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle) {
  struct acpi_device *adev;
  if (acpi_bus_get_device(handle, &adev) || acpi_match_device_ids(adev, root_device_ids)) return nullptr;
  return (struct acpi_pci_root *)acpi_driver_data(adev);
}

struct pci_dev *acpi_get_pci_dev(acpi_handle handle) {
  // The path from the root bridge down to the handle, at most 16 deep.
  acpi_handle path[16];
  // The walk goes upwards, so path[0] is the handle itself and path[depth - 1] the device directly
  // on the root bus. A handle that is itself a root bridge leaves depth at 0 and yields null.
  int depth = 0;
  acpi_handle h = handle;
  while (h && !acpi_is_root_bridge(h)) {
    if (depth == (int)ARRAY_SIZE(path)) return nullptr;
    path[depth++] = h;
    acpi_handle parent;
    if (acpi_get_parent(h, &parent)) return nullptr;
    h = parent;
  }
  struct acpi_pci_root *root = h ? acpi_pci_find_root(h) : nullptr;
  // The root is visible to lookups before its bus has been scanned, so a null bus has to be
  // expected.
  if (!root || !root->bus) return nullptr;
  struct pci_bus *bus = root->bus;
  struct pci_dev *pdev = nullptr;
  for (int i = depth - 1; i >= 0; i--) {
    u64 adr;
    if (acpi_evaluate_integer(path[i], "_ADR", nullptr, &adr)) return nullptr;
    // _ADR holds the device number in the high word and the function in the low one: 0x001c0002 is
    // device 0x1c, function 2, which gives devfn 0xe2.
    unsigned int devfn = PCI_DEVFN((unsigned int)(adr >> 16) & 0xffff, (unsigned int)adr & 0xffff);
    pdev = pci_get_slot(bus, devfn);
    if (!pdev) return nullptr;
    // The reference from pci_get_slot passes to the caller, who must drop it with pci_dev_put.
    // References on the bridges along the way are dropped here.
    if (i == 0) return pdev;
    bus = pdev->subordinate;
    pci_dev_put(pdev);
    if (!bus) return nullptr;
  }
  return nullptr;
}

// ---- windows -------------------------------------------------------------------------------------

struct pci_root_info {
  struct acpi_pci_root *root;
  // Handed to the PCI core by address as the bus's sysdata, so this structure must live as long as
  // the bus.
  struct pci_sysdata sd;
  struct list_head windows;  // resource_list_entry, each with its own resource
  // "PCI Bus 0000:00" is 15 characters and fills the array with its terminator. The window
  // resources point at this text, so it may not go away before them.
  char name[16];
  // Set only when this bridge added the region itself; one that already existed is not removed on
  // release.
  bool mmconfig_added;
  u8 start_bus, end_bus;
};

// Frees the entry at once, so it may only be called on the current entry of a
// list_for_each_entry_safe walk.
static void free_window(struct resource_list_entry *e) {
  list_del(&e->node);
  kfree(e);
}

// Cuts what the processor cannot address, and merges windows of one kind
// that overlap into the first of them.
static void validate_windows(struct pci_root_info *info, unsigned long type, resource_size_t limit) {
  struct device *dev = &info->root->device->dev;
  struct resource_list_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &info->windows, node) {
    struct resource *r = e->res;
    if (resource_type(r) != type) continue;
    // A window that begins above the limit is dropped whole; one that merely ends above it is cut
    // to end at the limit further down.
    if (r->start > limit) {
      dev_info(dev, "host bridge window %pR (ignored, not CPU addressable)\n", r);
      free_window(e);
      continue;
    }
    if (r->end > limit) {
      dev_info(dev, "host bridge window %pR ([%#llx-%#llx] ignored, not CPU addressable)\n", r,
               (unsigned long long)limit + 1, (unsigned long long)r->end);
      r->end = limit;
    }
    struct resource_list_entry *k;
    list_for_each_entry(k, &info->windows, node) {
      // Only entries before e are compared, so the earlier window is the one that survives and a
      // window never meets itself.
      if (k == e) break;
      struct resource *kr = k->res;
      // Windows must share an address to merge: 0xa0000-0xbffff and 0xb0000-0xcffff become
      // 0xa0000-0xcffff, while 0xa0000-0xaffff and 0xb0000-0xbffff only touch and stay separate.
      if (resource_type(kr) != type || kr->start > r->end || r->start > kr->end) continue;
      kr->start = kr->start < r->start ? kr->start : r->start;
      kr->end = kr->end > r->end ? kr->end : r->end;
      dev_info(dev, "host bridge window expanded to %pR; %pR ignored\n", kr, r);
      // e is gone after this, so the inner walk, which uses e as its end mark, has to stop here.
      free_window(e);
      break;
    }
  }
}

static int io_or_mem(struct acpi_resource *ares, void *) {
  return acpi_dev_filter_resource_type(ares, IORESOURCE_IO | IORESOURCE_MEM);
}

static int prepare_windows(struct pci_root_info *info) {
  int r = acpi_dev_get_resources(info->root->device, &info->windows, io_or_mem, nullptr);
  if (r < 0) {
    dev_warn(&info->root->device->dev, "failed to parse _CRS method, error code %d\n", r);
    return r;
  }
  struct resource_list_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &info->windows, node) {
    // Disabled windows go before the merging below, which would otherwise widen a live window by
    // addresses that are not in use.
    if (e->res->flags & IORESOURCE_DISABLED) free_window(e);
    else e->res->name = info->name;
  }
  validate_windows(info, IORESOURCE_MEM, iomem_resource.end);
  validate_windows(info, IORESOURCE_IO, ioport_resource.end);
  list_for_each_entry_safe(e, tmp, &info->windows, node) {
    // Applied after the checks, so the log shows the ignored windows in their final form. The list
    // ends up empty, and x86_root_scan falls back to pci_root_bus_resources.
    if (!pci_use_crs) {
      dev_printk(KERN_DEBUG, &info->root->device->dev, "host bridge window %pR (ignored)\n", e->res);
      free_window(e);
    } else if (resource_type(e->res) == IORESOURCE_IO && e->res->start == 0xcf8 && e->res->end == 0xcff) {
      // The configuration ports belong to the configuration mechanism,
      // not to devices below the bridge.
      free_window(e);
    }
  }
  return 0;
}

// ---- MMCONFIG ------------------------------------------------------------------------------------

static int setup_mmconfig(struct pci_root_info *info) {
  struct acpi_pci_root *root = info->root;
  info->start_bus = (u8)root->secondary.start;
  info->end_bus = (u8)root->secondary.end;
  info->mmconfig_added = false;
  // Another extended access method is already installed, so this bridge needs no MMCONFIG region.
  if (ext_config_ops && ext_config_ops != &config_mmio) return 0;
  const char *reason = nullptr;
  if (!(pci_probe_flags & PCI_PROBE_MMCONF)) {
    reason = "MMCONFIG is disabled,";
  } else {
    int r = mmconfig_add_for_bridge(&root->device->dev, root->segment, info->start_bus, info->end_bus,
                                    root->mcfg_addr);
    if (!r) {
      // The first bridge to add a region switches extended configuration access on, unless it is
      // already in place.
      if (!ext_config_ops) ext_config_ops = &config_mmio;
      info->mmconfig_added = true;
    } else if (r != -EEXIST) {
      reason = "fail to add MMCONFIG information,";
    }
  }
  if (!reason) return 0;
  // Legacy port access reaches only segment 0. Another segment has no configuration access at all
  // without MMCONFIG, so the bridge fails; segment 0 merely loses the extended space and goes on.
  if (root->segment) {
    dev_err(&root->device->dev, "%s can't access PCI configuration space under this host bridge.\n", reason);
    return -EIO;
  }
  dev_warn(&root->device->dev, "%s can't access extended PCI configuration space under this bridge.\n", reason);
  return 0;
}

static void pci_root_info_release(struct pci_host_bridge *bridge) {
  struct pci_root_info *info = (struct pci_root_info *)bridge->release_hook_data;
  struct resource_list_entry *e;
  list_for_each_entry(e, &bridge->windows, node) {
    struct resource *r = e->res;
    // A null parent marks a window that was never inserted in the resource tree, such as one
    // spanning the whole space. The bus number range is on this list as well and is skipped by its
    // type.
    if (!r->parent || (resource_type(r) != IORESOURCE_IO && resource_type(r) != IORESOURCE_MEM)) continue;
    release_resource(r);
    if (resource_type(r) == IORESOURCE_IO) pci_unmap_iospace(r);
  }
  // The bridge's list refers to the resources that info->windows holds, so they have to leave the
  // resource tree before this frees them.
  resource_list_free(&info->windows);
  if (info->mmconfig_added) {
    // Reads the segment through info->root, so the root must still exist when the hook runs;
    // acpi_pci_root_remove frees it only after pci_remove_root_bus.
    mmconfig_remove_for_bridge(info->root->segment, info->start_bus, info->end_bus);
    info->mmconfig_added = false;
  }
  kfree(info);
}

// ---- the root bus --------------------------------------------------------------------------------

// The PCI Express fabric settings (payload sizes) of each bus below the root.
static void configure_child_buses(struct pci_bus *bus) {
  struct pci_bus *child;
  list_for_each_entry(child, &bus->child_buses, sibling_node) pcie_bus_configure_settings(child);
}

static struct pci_bus *x86_root_scan(struct acpi_pci_root *root) {
  // The PCI core keeps a domain per root bus: a non-zero segment is
  // scanned like segment 0, through its own MMCONFIG region.
  if (pci_ignore_segments) root->segment = 0;
  int domain = root->segment;
  int busnum = (int)root->secondary.start;
  struct pci_bus *bus = pci_find_bus(domain, busnum);
  // A bus already known to the PCI core is reused: its sysdata is pointed at this ACPI device, and
  // no windows are claimed and no scan is made.
  if (bus) {
    struct pci_sysdata *sd = (struct pci_sysdata *)bus->host_sysdata;
    if (sd) {
      sd->domain = domain;
      // -1 stands for no known NUMA node.
      sd->node = -1;
      sd->companion = root->device;
    }
    configure_child_buses(bus);
    return bus;
  }
  struct pci_root_info *info = (struct pci_root_info *)kzalloc(sizeof(*info), GFP_KERNEL);
  if (!info) {
    pr_err("pci_bus %04x:%02x: ignored (out of memory)\n", domain, busnum);
    return nullptr;
  }
  info->root = root;
  info->sd = {domain, -1, root->device};
  INIT_LIST_HEAD(&info->windows);
  snprintf(info->name, sizeof(info->name), "PCI Bus %04x:%02x", domain, busnum);
  // MMCONFIG comes first, and its failure skips the window parsing. The list is already
  // initialised and mmconfig_added starts false, so the same cleanup serves whichever step failed.
  if (setup_mmconfig(info) || prepare_windows(info)) {
    resource_list_free(&info->windows);
    if (info->mmconfig_added) mmconfig_remove_for_bridge(root->segment, info->start_bus, info->end_bus);
    kfree(info);
    return nullptr;
  }
  LIST_HEAD(resources);
  struct resource_list_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &info->windows, node) {
    struct resource *r = e->res;
    struct resource *rootres = resource_type(r) == IORESOURCE_MEM ? &iomem_resource : &ioport_resource;
    // A window equal to the entire memory or I/O space cannot become a child of it in a useful
    // way, so it is passed on without being inserted; its parent stays null, which the release
    // paths test.
    bool whole = r->start == rootres->start && r->end == rootres->end;
    if (!whole) {
      struct resource *conflict = resource_insert_adopting(rootres, r);
      if (conflict) {
        dev_info(&root->device->dev, "ignoring host bridge window %pR (conflicts with %s %pR)\n", r,
                 conflict->name, conflict);
        // The entry is dropped before it reaches the resources list, so the PCI core never
        // allocates from a conflicting window.
        free_window(e);
        continue;
      }
    }
    pci_add_resource_offset(&resources, r, e->offset);
  }
  pci_add_resource(&resources, &root->secondary);
  // Without the ACPI window policy the chipset-probed windows (or the
  // whole spaces) are used.
  if (!pci_use_crs) pci_root_bus_resources(busnum, &resources);
  bus = pci_create_root_bus(nullptr, busnum, &pci_root_config_ops, &info->sd, &resources);
  if (!bus) {
    pci_free_resource_list(&resources);
    // Takes the inserted windows back out of the tree before their memory is freed. No release
    // hook is set yet, so this path has to undo everything itself.
    list_for_each_entry(e, &info->windows, node) if (e->res->parent) release_resource(e->res);
    resource_list_free(&info->windows);
    if (info->mmconfig_added) mmconfig_remove_for_bridge(root->segment, info->start_bus, info->end_bus);
    kfree(info);
    return nullptr;
  }
  struct pci_host_bridge *host = pci_find_host_bridge(bus);
  // Flags are only cleared here, for controls the system does not hold. With 0x1d, SHPC hotplug,
  // LTR and DPC are cleared, while PCIe hotplug, AER and PME are left as they were.
  u32 ctl = root->osc_control_set;
  if (!(ctl & 0x1)) host->own_pcie_hotplug = false;
  if (!(ctl & 0x2)) host->own_shpc_hotplug = false;
  if (!(ctl & 0x8)) host->own_aer = false;
  if (!(ctl & 0x4)) host->own_pme = false;
  if (!(ctl & 0x20)) host->own_ltr = false;
  if (!(ctl & 0x80)) host->own_dpc = false;
  // Function 5 of the PCI firmware _DSM: 0 means the firmware's
  // configuration must be kept as it is.
  static const u8 pci_fw_guid[16] = {0xd0, 0x37, 0xc9, 0xe5, 0x53, 0x35, 0x7a, 0x4d,
                                     0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d};
  union acpi_object *obj = acpi_evaluate_dsm(root->device->handle, pci_fw_guid, 1, 5, nullptr);
  // Only an integer 0 counts; a missing method or another type leaves the flag alone.
  if (obj && obj->type == ACPI_TYPE_INTEGER && obj->integer.value == 0) host->keep_firmware_config = true;
  kfree(obj);
  pci_scan_child_bus(bus);
  // From here the host bridge owns info, and pci_root_info_release frees it together with the
  // windows and the MMCONFIG region.
  pci_set_host_bridge_release(host, pci_root_info_release, info);
  configure_child_buses(bus);
  return bus;
}

static int acpi_pci_root_add(struct acpi_device *device, const struct acpi_device_id *) {
  acpi_handle handle = device->handle;
  struct acpi_pci_root *root = (struct acpi_pci_root *)kzalloc(sizeof(*root), GFP_KERNEL);
  if (!root) return -ENOMEM;
  u64 seg = 0;
  acpi_status s = acpi_evaluate_integer(handle, "_SEG", nullptr, &seg);
  // A missing _SEG is normal and means segment 0; any other failure rejects the bridge.
  if (s && s != AE_NOT_FOUND) {
    dev_err(&device->dev, "can't evaluate _SEG\n");
    kfree(root);
    return -ENODEV;
  }
  root->secondary.flags = IORESOURCE_BUS;
  // Marks the range as not found; the test after the walk relies on it when no descriptor matches.
  root->secondary.start = 0xffffffffu;
  root->secondary.name = "PCI Bus";
  struct busn_walk {
    static acpi_status cb(struct acpi_resource *res, void *ctx) {
      struct resource *r = (struct resource *)ctx;
      struct acpi_resource_address64 a;
      // Takes the first bus number descriptor that is not empty and ends the walk there. A minimum
      // of 0 with length 0x100 gives buses 0x00-0xff.
      if (!acpi_resource_to_address64(res, &a) && a.resource_type == ACPI_BUS_NUMBER_RANGE && a.address_length) {
        r->start = (resource_size_t)a.minimum;
        r->end = (resource_size_t)(a.minimum + a.address_length - 1);
        return AE_CTRL_TERMINATE;
      }
      return AE_OK;
    }
  };
  s = acpi_walk_resources(handle, "_CRS", busn_walk::cb, &root->secondary);
  if (s || root->secondary.start == 0xffffffffu) {
    // Without a range the last bus is taken as 0xff and the first comes from _BBN, or is 0 when
    // that method is missing too.
    root->secondary.end = 0xff;
    dev_warn(&device->dev, "[Firmware Bug]: no secondary bus range in _CRS\n");
    u64 bbn = 0;
    s = acpi_evaluate_integer(handle, "_BBN", nullptr, &bbn);
    if (s && s != AE_NOT_FOUND) {
      dev_err(&device->dev, "can't evaluate _BBN\n");
      kfree(root);
      return -ENODEV;
    }
    root->secondary.start = (resource_size_t)bbn & 0xff;
  }
  root->device = device;
  root->segment = (u16)(seg & 0xffff);
  strscpy(device->pnp.device_name, "PCI Root Bridge", sizeof(device->pnp.device_name));
  strscpy(device->pnp.device_class, "pci_bridge", sizeof(device->pnp.device_class));
  // Makes the root visible to acpi_pci_find_root, so its device, segment and bus range are filled
  // in beforehand.
  device->driver_data = root;
  pr_info("ACPI: %s [%s] (domain %04x %pR)\n", device->pnp.device_name, acpi_device_bid(device), root->segment,
          &root->secondary);
  root->mcfg_addr = acpi_host_bridge_cba(handle);
  // Must precede the scan, which copies the outcome into the host bridge's ownership flags.
  // PNP0A08 is the PCI Express host bridge id and makes a missing _OSC worth a message.
  negotiate_os_control(root, !strcmp(acpi_device_hid(device), "PNP0A08"));

  pci_lock_rescan_remove();
  root->bus = x86_root_scan(root);
  pci_unlock_rescan_remove();
  if (!root->bus) {
    dev_err(&device->dev, "Bus %04x:%02x not present in PCI namespace\n", root->segment,
            (unsigned int)root->secondary.start);
    // Cleared before the root is freed, so lookups and the detach callback find null instead of a
    // stale pointer.
    device->driver_data = nullptr;
    kfree(root);
    return -ENODEV;
  }
  // Wake notification of root buses is not supported: the answer is ignored.
  pci_acpi_bus_wake_notifier_add(device);
  struct pci_host_bridge *host = pci_find_host_bridge(root->bus);
  if (host) host->dev.power.can_wakeup = (device->wakeup.flags & ACPI_WAKE_VALID) != 0;
  if (system_state == SYSTEM_RUNNING) {
    // Added at run time: firmware left the new bus's resources as they
    // are, so they are surveyed, the rest assigned, and the I/O APICs
    // below registered before any device asks for an interrupt.
    pcibios_resource_survey_bus(root->bus);
    pci_lock_rescan_remove();
    // Bridge windows are sized from the devices below them before addresses are handed out.
    pci_bus_size_bridges(root->bus);
    pci_bus_assign_resources(root->bus);
    pci_unlock_rescan_remove();
    ioapic_hot_add(handle);
  }
  pci_lock_rescan_remove();
  // Comes last because drivers can bind from here on and need the resources in place.
  pci_bus_add_devices(root->bus);
  pci_unlock_rescan_remove();
  // A positive result tells the ACPI scan code that this handler has attached to the device.
  return 1;
}

static void acpi_pci_root_remove(struct acpi_device *device) {
  struct acpi_pci_root *root = (struct acpi_pci_root *)acpi_driver_data(device);
  // Null when attaching failed or the root has already been removed.
  if (!root) return;
  pci_lock_rescan_remove();
  // Drivers are stopped first, while the bus and its I/O APICs still exist; the root itself is
  // freed last because the calls in between still use it.
  pci_stop_root_bus(root->bus);
  ioapic_pci_release(root);
  struct pci_host_bridge *host = pci_find_host_bridge(root->bus);
  if (host) host->dev.power.can_wakeup = false;
  pci_remove_root_bus(root->bus);
  WARN_ON(ioapic_hot_remove(root));
  pci_unlock_rescan_remove();
  device->driver_data = nullptr;
  kfree(root);
}

static int pci_root_scan_dependent(struct acpi_device *) { return 0; }

static struct acpi_scan_handler pci_root_handler = {
    .ids = root_device_ids,
    .list_node = {},
    .match = nullptr,
    .attach = acpi_pci_root_add,
    .detach = acpi_pci_root_remove,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {nullptr, pci_root_scan_dependent, nullptr, true, false},
};

// ---- window policy -------------------------------------------------------------------------------

static int set_use_crs(const struct dmi_system_id *) {
  pci_use_crs = true;
  return 0;
}
static int set_nouse_crs(const struct dmi_system_id *) {
  pci_use_crs = false;
  return 0;
}
static int set_ignore_seg(const struct dmi_system_id *id) {
  pr_info("PCI: %s detected: ignoring ACPI _SEG\n", id->ident);
  // Takes effect in x86_root_scan, which sets the root's segment to 0 before using it.
  pci_ignore_segments = true;
  return 0;
}

// An entry applies only when all its strings match, and the empty entry ends the table. The
// callbacks return 0, so the search goes on to later entries.
static const struct dmi_system_id pci_crs_quirks[] = {
    {set_use_crs, "IBM System x3800", {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "x3800")}, nullptr},
    {set_use_crs, "ASRock ALiveSATA2-GLAN", {DMI_MATCH(DMI_PRODUCT_NAME, "ALiveSATA2-GLAN")}, nullptr},
    {set_use_crs, "ASUS M2V-MX SE",
     {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "M2V-MX SE"),
      DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc.")},
     nullptr},
    {set_use_crs, "MSI MS-7253",
     {DMI_MATCH(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"), DMI_MATCH(DMI_BOARD_NAME, "MS-7253"),
      DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")},
     nullptr},
    {set_use_crs, "Foxconn K8M890-8237A",
     {DMI_MATCH(DMI_BOARD_VENDOR, "Foxconn"), DMI_MATCH(DMI_BOARD_NAME, "K8M890-8237A"),
      DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")},
     nullptr},
    {set_nouse_crs, "Dell Studio 1557",
     {DMI_MATCH(DMI_BOARD_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Studio 1557"),
      DMI_MATCH(DMI_BIOS_VERSION, "A09")},
     nullptr},
    {set_nouse_crs, "Thinkpad SL510",
     {DMI_MATCH(DMI_BOARD_VENDOR, "LENOVO"), DMI_MATCH(DMI_BOARD_NAME, "2847DFG"),
      DMI_MATCH(DMI_BIOS_VERSION, "6JET85WW (1.43 )")},
     nullptr},
    {set_nouse_crs, "Supermicro X8DTH",
     {DMI_MATCH(DMI_SYS_VENDOR, "Supermicro"), DMI_MATCH(DMI_PRODUCT_NAME, "X8DTH-i/6/iF/6F"),
      DMI_MATCH(DMI_BIOS_VERSION, "2.0a")},
     nullptr},
    {set_ignore_seg, "HP xw9300",
     {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP xw9300 Workstation")},
     nullptr},
    {},
};

// Later steps override earlier ones: BIOS date, then DMI table, then command flags. A 2007 BIOS on
// a listed x3800 first turns the ACPI windows off, and the table turns them on again. If both
// flags are set, PCI_ROOT_NO_CRS wins.
static void pci_acpi_crs_quirks(void) {
  int year = dmi_get_bios_year();
  if (year > 0 && year < 2008) pci_use_crs = false;  // 0: no date known
  dmi_check_system(pci_crs_quirks);
  if (pci_probe_flags & PCI_ROOT_NO_CRS) pci_use_crs = false;
  else if (pci_probe_flags & PCI_USE_ACPI_WINDOWS) pci_use_crs = true;
  pr_info("PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and report a bug\n",
          pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");
}

// Host bridges the ACPI glue does not drive are still the PCI core's: they
// are claimed without being attached, so that no platform device takes
// their windows away from the devices' BARs.
static struct acpi_scan_handler pci_root_unused_handler = {.ids = root_device_ids, .list_node = {}, .match = nullptr,
                                                           .attach = nullptr, .detach = nullptr, .bind = nullptr,
                                                           .unbind = nullptr, .hotplug = {}};

void acpi_pci_root_init(void) {
  // Without a configuration mechanism there is no bus to scan.
  if (acpi_pci_disabled || (!base_config_ops && !ext_config_ops)) {
    acpi_scan_add_handler(&pci_root_unused_handler);
    return;
  }
  // The policy has to be final before the handler is registered, because attaching a bridge reads
  // it.
  pci_acpi_crs_quirks();
  acpi_scan_add_handler_with_hotplug(&pci_root_handler, "pci_root");
}
