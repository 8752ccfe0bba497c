// PCI interrupt link devices ("PNP0C0F"): programmable router inputs
// whose possible IRQs come from _PRS and whose current one from _CRS; an
// IRQ is chosen by the penalty table shared with the ISA code, set with
// _SRS, and switched off with _DIS until a device uses the link.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sprintf.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/syscore_ops.h"

// Keeps a record for each interrupt link device and decides which IRQ the link delivers. The scan
// handler puts the records on a shared list under acpi_link_lock, after reading the possible and
// current IRQs and before switching the link off. The _PRT code then calls
// acpi_pci_link_allocate_irq, which on first use scores the candidates and programs the winner,
// and later hands out the same IRQ. Penalties for IRQs below 16 accumulate in a table, while those
// for higher IRQs are worked out from the list on every query. On resume the chosen IRQs are
// programmed again through the same set_link path.
#define ACPI_MAX_IRQS 16
// Penalties add up, and each level is 16 times the one below (256, 4096, 0x10000 and so on), so
// one entry of a level outweighs up to fifteen of the next lower. A total of
// PIRQ_PENALTY_ISA_ALWAYS or more rules an IRQ out.
#define PIRQ_PENALTY_PCI_USING 4096
#define PIRQ_PENALTY_PCI_POSSIBLE 256
#define PIRQ_PENALTY_ISA_TYPICAL 0x10000
#define PIRQ_PENALTY_ISA_USED 0x100000
#define PIRQ_PENALTY_ISA_ALWAYS 0x1000000

// Allocated zeroed by acpi_pci_link_add, reachable from both the list and the device's
// driver_data, and freed by acpi_pci_link_remove.
struct acpi_pci_link {
  struct list_head list;
  struct acpi_device *device;
  // 0 means no IRQ, which is why IRQ 0 is refused as a candidate and by set_link.
  u32 active;
  u8 triggering, polarity, resource_type;
  u8 possible_count;
  u32 possible[ACPI_MAX_IRQS];
  // Set once link_allocate has programmed an IRQ; from then on the choice is not made again.
  bool initialized;
  // Counts successful allocations; a nonzero count makes resume program the link again.
  u32 refcnt;
};

static LIST_HEAD(acpi_link_list);
static DEFINE_MUTEX(acpi_link_lock);
// -1 means undecided: acpi_pci_link_init fills in a default only if no command line option has set
// 0 or 1.
int acpi_irq_balance = -1;
static int sci_irq = -1, sci_penalty;

// IRQs 0 to 2 start at the cutoff, so a link cannot get them unless acpi_irq_pci= clears the
// entry. IRQs 9 to 11 start at 0 and are therefore preferred over the other ISA IRQs.
static int acpi_isa_irq_penalty[16] = {
    PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_TYPICAL,
    PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
    PIRQ_PENALTY_ISA_TYPICAL, 0,                        0,                        0,
    PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,
};

// ---- penalties -----------------------------------------------------------------------------------

static int pci_irq_penalty(int irq) {
  int penalty = 0;
  struct acpi_pci_link *link;
  // Walks the list without taking acpi_link_lock, because link_allocate gets here with the mutex
  // already held and taking it again would deadlock.
  list_for_each_entry(link, &acpi_link_list, list) {
    if (link->active && (int)link->active == irq) penalty += PIRQ_PENALTY_PCI_USING;
    for (int i = 0; i < link->possible_count; i++)
      if ((int)link->possible[i] == irq) {
        // A link spreads 256 over its candidates, and the break counts a repeated IRQ once per
        // link. For IRQ 20, a link active on it with four candidates adds 4096 + 64, and an idle
        // link listing it among eight adds 32, giving 4192.
        penalty += PIRQ_PENALTY_PCI_POSSIBLE / link->possible_count;
        break;
      }
  }
  return penalty;
}

int acpi_irq_penalty(int irq) {
  int penalty = 0;
  if (irq == sci_irq) penalty += sci_penalty;
  // For these IRQs the table already includes what PCI links added, so walking the list as well
  // would count them twice.
  if (irq >= 0 && irq < 16) return penalty + acpi_isa_irq_penalty[irq];
  return penalty + pci_irq_penalty(irq);
}

void acpi_irq_add_isa_penalty(int irq, bool active) {
  if (irq >= 0 && irq < 16) acpi_isa_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

void acpi_sci_irq_penalize(int irq, int trigger, int polarity) {
  sci_irq = irq;
  // Only this pair of values gets the light penalty that still lets links share the IRQ; any other
  // setting puts it at the cutoff and link_allocate refuses it.
  sci_penalty = (trigger == 12 && polarity == 3) ? PIRQ_PENALTY_PCI_USING : PIRQ_PENALTY_ISA_ALWAYS;
}

bool acpi_isa_irq_available(int irq) {
  // IRQs from 16 up count as available without a look at their penalty.
  return irq >= 0 && (irq >= 16 || acpi_irq_penalty(irq) < PIRQ_PENALTY_ISA_ALWAYS);
}

// The penalty each link's possible IRQs add, once the links are known.
void acpi_pci_link_prime_penalties(void) {
  mutex_lock(&acpi_link_lock);
  struct acpi_pci_link *link;
  list_for_each_entry(link, &acpi_link_list, list) {
    if (link->possible_count) {
      // With candidates 5, 10 and 11 each table entry grows by 256 / 3 = 85. IRQs from 16 up are
      // left out because pci_irq_penalty derives their share from the list. The additions
      // accumulate, so running this twice would count each link twice.
      for (int i = 0; i < link->possible_count; i++)
        if (link->possible[i] < 16) acpi_isa_irq_penalty[link->possible[i]] += PIRQ_PENALTY_PCI_POSSIBLE / link->possible_count;
    } else if (link->active && link->active < 16) {
      // Without a candidate list the whole share goes to the IRQ the link is using.
      acpi_isa_irq_penalty[link->active] += PIRQ_PENALTY_PCI_POSSIBLE;
    }
  }
  mutex_unlock(&acpi_link_lock);
}

// The candidate: the active IRQ or the last possible one; when balancing
// or without an active IRQ, the lowest penalty wins, ties going to the
// later entry.
int acpi_pci_link_choose(const u32 *possible, int count, u32 active, bool balance) {
  // Returns an index into possible, not an IRQ; -1 means there is nothing to choose from.
  if (!count) return -1;
  int idx = -1;
  if (active)
    for (int i = 0; i < count; i++)
      if (possible[i] == active) idx = i;
  if (idx < 0) idx = count - 1;
  if (balance || !active) {
    // The strict comparison while walking down makes ties stay with the later entry. With
    // candidates 5, 10, 11 and penalties 0x10000, 0, 0, the search starts at 11 and neither 10 nor
    // 5 replaces it.
    for (int i = count - 1; i >= 0; i--)
      if (acpi_irq_penalty((int)possible[i]) < acpi_irq_penalty((int)possible[idx])) idx = i;
  }
  return idx;
}

// ---- _PRS and _CRS -------------------------------------------------------------------------------

static acpi_status check_possible(struct acpi_resource *res, void *context) {
  // Called for each _PRS resource in turn; AE_OK moves on to the next one, and AE_CTRL_TERMINATE
  // ends the walk at the first resource that lists interrupts. So possible is filled from one
  // resource only.
  struct acpi_pci_link *link = (struct acpi_pci_link *)context;
  const u32 *ints32 = nullptr;
  const u8 *ints8 = nullptr;
  u32 count;
  switch (res->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG: return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ:
      count = res->data.irq.interrupt_count;
      if (!count) return AE_OK;
      ints8 = res->data.irq.interrupts;
      link->triggering = res->data.irq.triggering;
      link->polarity = res->data.irq.polarity;
      break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
      count = res->data.extended_irq.interrupt_count;
      if (!count) {
        pr_warn("ACPI: Blank _PRS EXT IRQ resource\n");
        return AE_OK;
      }
      ints32 = res->data.extended_irq.interrupts;
      link->triggering = res->data.extended_irq.triggering;
      link->polarity = res->data.extended_irq.polarity;
      break;
    default: pr_err("ACPI: _PRS resource type 0x%x isn't an IRQ\n", res->type); return AE_OK;
  }
  // The clamp matches the size of possible, which starts empty, so the appends below cannot
  // overrun it.
  if (count > ACPI_MAX_IRQS) count = ACPI_MAX_IRQS;
  for (u32 i = 0; i < count; i++) {
    // The two descriptor kinds hold their interrupts in arrays of different width, and exactly one
    // of the pointers is set here.
    u32 irq = ints8 ? ints8[i] : ints32[i];
    if (!irq) {
      pr_warn("ACPI: Invalid _PRS IRQ %d\n", 0);
      continue;
    }
    link->possible[link->possible_count++] = irq;
  }
  // Remembered so that set_link can hand _SRS the same kind of descriptor that _PRS used.
  link->resource_type = (u8)res->type;
  return AE_CTRL_TERMINATE;
}

static acpi_status check_current(struct acpi_resource *res, void *context) {
  // The caller presets the result to 0, which stays in place if no resource names an interrupt.
  int *irq = (int *)context;
  switch (res->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG: return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ:
      if (!res->data.irq.interrupt_count) return AE_OK;
      *irq = res->data.irq.interrupts[0];
      return AE_CTRL_TERMINATE;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
      if (!res->data.extended_irq.interrupt_count) {
        pr_warn("ACPI: Blank _CRS EXT IRQ resource\n");
        return AE_OK;
      }
      *irq = (int)res->data.extended_irq.interrupts[0];
      return AE_CTRL_TERMINATE;
    default: pr_err("ACPI: _CRS resource type 0x%x isn't an IRQ\n", res->type); return AE_OK;
  }
}

static int get_current(struct acpi_pci_link *link) {
  // Cleared first, so each early return leaves the link with no active IRQ rather than a stale
  // one.
  link->active = 0;
  if (acpi_strict) {
    int r = acpi_bus_get_status(link->device);
    if (r) {
      pr_err("ACPI: Unable to read status\n");
      return r;
    }
    if (!(link->device->status & ACPI_STA_DEVICE_ENABLED)) return 0;
  }
  int irq = 0;
  acpi_status s = acpi_walk_resources(link->device->handle, "_CRS", check_current, &irq);
  if (s) {
    acpi_handle_printk(KERN_ERR, link->device->handle, "Evaluating _CRS: %s\n", acpi_format_exception(s));
    return -ENODEV;
  }
  // Outside strict mode a missing current IRQ is no error: active becomes 0 and link_allocate
  // picks a candidate.
  if (acpi_strict && !irq) {
    pr_err("ACPI: _CRS returned 0\n");
    return -ENODEV;
  }
  link->active = (u32)irq;
  return 0;
}

static int set_link(struct acpi_pci_link *link, int irq) {
  if (!irq) return -EINVAL;
  // _SRS takes a resource list, so the single interrupt is followed by an end tag that closes it.
  struct acpi_resource res[2] = {};
  switch (link->resource_type) {
    case ACPI_RESOURCE_TYPE_IRQ:
      res[0].type = ACPI_RESOURCE_TYPE_IRQ;
      res[0].length = sizeof(struct acpi_resource);
      res[0].data.irq.triggering = link->triggering;
      res[0].data.irq.polarity = link->polarity;
      // Edge-triggered interrupts are claimed exclusively, all others as shared.
      res[0].data.irq.shareable = link->triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
      res[0].data.irq.interrupt_count = 1;
      // The cast loses nothing for a candidate of this resource type, since check_possible read it
      // from a byte array.
      res[0].data.irq.interrupts[0] = (u8)irq;
      break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
      res[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
      res[0].length = sizeof(struct acpi_resource);
      res[0].data.extended_irq.producer_consumer = ACPI_CONSUMER;
      res[0].data.extended_irq.triggering = link->triggering;
      res[0].data.extended_irq.polarity = link->polarity;
      res[0].data.extended_irq.shareable =
          link->triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
      res[0].data.extended_irq.interrupt_count = 1;
      res[0].data.extended_irq.interrupts[0] = (u32)irq;
      break;
    default: pr_err("ACPI: Invalid Resource_type %d\n", link->resource_type); return -EINVAL;
  }
  res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
  res[1].length = sizeof(struct acpi_resource);
  struct acpi_buffer buffer = {sizeof(res), res};
  acpi_status s = acpi_set_current_resources(link->device->handle, &buffer);
  if (s) {
    acpi_handle_printk(KERN_ERR, link->device->handle, "Evaluating _SRS: %s\n", acpi_format_exception(s));
    return -ENODEV;
  }
  // _SRS took the IRQ: what the firmware reports afterwards is only
  // checked, and the IRQ set is kept whatever it says.
  if (acpi_bus_get_status(link->device))
    pr_err("ACPI: Unable to read status\n");
  else if (!(link->device->status & ACPI_STA_DEVICE_ENABLED))
    pr_warn("ACPI: %s [%s] disabled and referenced, BIOS bug\n", link->device->pnp.device_name,
            acpi_device_bid(link->device));
  // The result can be ignored: on failure active is 0, which differs from irq, so the test below
  // restores it. If 11 was set and _CRS reports 0, active ends up as 11.
  get_current(link);
  if ((int)link->active != irq) {
    pr_warn("ACPI: %s [%s] BIOS reported IRQ %d, using IRQ %d\n", link->device->pnp.device_name,
            acpi_device_bid(link->device), link->active, irq);
    link->active = (u32)irq;
  }
  return 0;
}

// ---- allocation ----------------------------------------------------------------------------------

static bool in_possible(struct acpi_pci_link *link, u32 irq) {
  for (int i = 0; i < link->possible_count; i++)
    if (link->possible[i] == irq) return true;
  return false;
}

// Runs with acpi_link_lock held. On failure initialized stays false, so the next request tries
// again.
static int link_allocate(struct acpi_pci_link *link) {
  if (link->initialized) {
    // The IRQ is passed by value, which matters because set_link clears active on the way through
    // get_current.
    if (!link->refcnt) set_link(link, (int)link->active);
    return 0;
  }
  // An active IRQ that is not a candidate is dropped, which forces a choice by penalty from the
  // list.
  if (link->active && !in_possible(link, link->active)) {
    if (acpi_strict) pr_warn("ACPI: _CRS %d not found in _PRS\n", link->active);
    link->active = 0;
  }
  int idx = acpi_pci_link_choose(link->possible, link->possible_count, link->active,
                                 acpi_irq_balance == 1 || !link->active);
  int irq = idx < 0 ? 0 : (int)link->possible[idx];
  // The chosen IRQ has the lowest penalty only when balancing or when none was active, so the
  // cutoff is checked here in either case.
  if (idx < 0 || acpi_irq_penalty(irq) >= PIRQ_PENALTY_ISA_ALWAYS) {
    pr_err("ACPI: No IRQ available for %s [%s]. Try pci=noacpi or acpi=off\n", link->device->pnp.device_name,
           acpi_device_bid(link->device));
    return -ENODEV;
  }
  if (set_link(link, irq)) {
    pr_err("ACPI: Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n", link->device->pnp.device_name,
           acpi_device_bid(link->device));
    return -ENODEV;
  }
  // Recorded in the table for ISA IRQs only; for higher ones pci_irq_penalty sees link->active
  // itself.
  if (link->active < 16) acpi_isa_irq_penalty[link->active] += PIRQ_PENALTY_PCI_USING;
  pr_warn("ACPI: %s [%s] enabled at IRQ %d\n", link->device->pnp.device_name, acpi_device_bid(link->device),
          link->active);
  link->initialized = true;
  return 0;
}

static struct acpi_pci_link *link_of(acpi_handle handle) {
  struct acpi_device *adev;
  if (acpi_bus_get_device(handle, &adev)) {
    pr_err("ACPI: Invalid link device\n");
    return nullptr;
  }
  // Set by acpi_pci_link_add and cleared on removal, so a device without a link record yields null
  // here.
  struct acpi_pci_link *link = (struct acpi_pci_link *)acpi_driver_data(adev);
  if (!link) pr_err("ACPI: Invalid link context\n");
  return link;
}

// Returns the IRQ, or -1 on failure. The three output pointers may be null and are written only on
// success; name receives a pointer to the device's own bus_id, not a copy, so the caller must not
// free it.
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name) {
  struct acpi_pci_link *link = link_of(handle);
  if (!link) return -1;
  // A link has a single interrupt, so only index 0 is accepted.
  if (index) {
    pr_err("ACPI: Invalid index %d\n", index);
    return -1;
  }
  mutex_lock(&acpi_link_lock);
  if (link_allocate(link)) {
    mutex_unlock(&acpi_link_lock);
    return -1;
  }
  if (!link->active) {
    mutex_unlock(&acpi_link_lock);
    pr_err("ACPI: Link active IRQ is 0!\n");
    return -1;
  }
  link->refcnt++;
  mutex_unlock(&acpi_link_lock);
  if (triggering) *triggering = link->triggering;
  if (polarity) *polarity = link->polarity;
  if (name) *name = link->device->pnp.bus_id;
  return (int)link->active;
}

// The reference count is never lowered: a link once enabled stays
// enabled, since firmware often cannot switch a shared line back on.
int acpi_pci_link_free_irq(acpi_handle handle) {
  struct acpi_pci_link *link = link_of(handle);
  if (!link) return -1;
  mutex_lock(&acpi_link_lock);
  if (!link->initialized) {
    mutex_unlock(&acpi_link_lock);
    pr_err("ACPI: Link isn't initialized\n");
    return -1;
  }
  // Each successful allocation raises the count, so this branch is skipped for a link that has
  // been handed out.
  if (!link->refcnt) acpi_evaluate_object(link->device->handle, "_DIS", nullptr, nullptr);
  // The IRQ goes back to the caller, which unregisters it as a GSI.
  int irq = (int)link->active;
  mutex_unlock(&acpi_link_lock);
  return irq;
}

// ---- the scan handler ----------------------------------------------------------------------------

static int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *) {
  struct acpi_pci_link *link = (struct acpi_pci_link *)kzalloc(sizeof(*link), GFP_KERNEL);
  if (!link) return -ENOMEM;
  link->device = device;
  strscpy(device->pnp.device_name, "PCI Interrupt Link", sizeof(device->pnp.device_name));
  strscpy(device->pnp.device_class, "pci_irq_routing", sizeof(device->pnp.device_class));
  device->driver_data = link;
  mutex_lock(&acpi_link_lock);
  // If _PRS yields nothing, the link is still listed with possible_count 0, and a later allocation
  // fails with no IRQ available.
  acpi_walk_resources(device->handle, "_PRS", check_possible, link);
  get_current(link);
  char line[272];  // sixteen 32-bit IRQs, the unlisted active one and the suffix
  // snprintf returns the length it wanted, so len can pass the end of the buffer; the checks
  // before each append keep the remaining size from wrapping. Candidates 5, 10, 11 print as "(IRQs
  // 5 *10 11)" with 10 active and as "(IRQs 5 10 11) *0" with none.
  int len = snprintf(line, sizeof(line), "ACPI: %s [%s] (IRQs", device->pnp.device_name, acpi_device_bid(device));
  bool found = false;
  for (int i = 0; i < link->possible_count && len < (int)sizeof(line); i++) {
    bool active = link->active == link->possible[i];
    found |= active;
    len += snprintf(line + len, sizeof(line) - (size_t)len, active ? " *%u" : " %u", link->possible[i]);
  }
  // The list closes the parenthesis; an active IRQ it does not hold,
  // none (0) included, follows it.
  if (len < (int)sizeof(line)) len += snprintf(line + len, sizeof(line) - (size_t)len, ")");
  if (!found && len < (int)sizeof(line))
    len += snprintf(line + len, sizeof(line) - (size_t)len, " *%u", link->active);
  if (!(device->status & ACPI_STA_DEVICE_ENABLED) && len < (int)sizeof(line))
    len += snprintf(line + len, sizeof(line) - (size_t)len, ", disabled.");
  pr_info("%s\n", line);
  list_add_tail(&link->list, &acpi_link_list);
  // Comes after get_current, so the IRQ the firmware had set is read before the link is switched
  // off, and active keeps it as a preference for link_allocate.
  acpi_evaluate_object(device->handle, "_DIS", nullptr, nullptr);
  mutex_unlock(&acpi_link_lock);
  return 1;
}

static void acpi_pci_link_remove(struct acpi_device *device) {
  struct acpi_pci_link *link = (struct acpi_pci_link *)acpi_driver_data(device);
  mutex_lock(&acpi_link_lock);
  // Unlinked under the lock before the memory is freed, so a walk of the list cannot reach a freed
  // record.
  list_del(&link->list);
  mutex_unlock(&acpi_link_lock);
  device->driver_data = nullptr;
  kfree(link);
}

static const struct acpi_device_id link_device_ids[] = {{"PNP0C0F", 0, 0, 0}, {"", 0, 0, 0}};
static struct acpi_scan_handler pci_link_handler = {
    .ids = link_device_ids,
    .list_node = {},
    .match = nullptr,
    .attach = acpi_pci_link_add,
    .detach = acpi_pci_link_remove,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

// After a system sleep the firmware may have reset the routers: every link
// in use is set to its IRQ again.
static void irqrouter_resume(void) {
  mutex_lock(&acpi_link_lock);
  struct acpi_pci_link *link;
  list_for_each_entry(link, &acpi_link_list, list) {
    // Links that were never handed out are skipped and stay as the firmware left them.
    if (link->refcnt && link->active && link->initialized) set_link(link, (int)link->active);
  }
  mutex_unlock(&acpi_link_lock);
}

// Only the resume hook is filled in; the records in memory already hold what it needs.
static struct syscore_ops irqrouter_syscore_ops = {LIST_HEAD_INIT(irqrouter_syscore_ops.node), nullptr,
                                                   irqrouter_resume, nullptr};

void acpi_pci_link_init(void) {
  // Without the handler no link is attached, so the list stays empty when ACPI interrupt handling
  // is off.
  if (acpi_noirq) return;
  // With an IOAPIC the default is to balance, which lets link_allocate move a link off the IRQ the
  // firmware chose.
  if (acpi_irq_balance == -1) acpi_irq_balance = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 1 : 0;
  register_syscore_ops(&irqrouter_syscore_ops);
  acpi_scan_add_handler(&pci_link_handler);
}

// ---- command line --------------------------------------------------------------------------------

static int __init irq_list_parse(const char *str, bool isa) {
  // Reads at most 16 comma-separated numbers and stops at the first thing that is not one. For
  // "5,20,7" entries 5 and 7 change, and 20 is read but skipped as outside the table.
  for (int n = 0; *str && n < 16; n++) {
    char *end;
    unsigned long irq = simple_strtoul(str, &end, 10);
    if (end == str) break;
    if (irq < 16) {
      // The ISA form adds to the penalty, making links avoid the IRQ; the PCI form wipes it, so
      // even an entry at the cutoff becomes a preferred candidate.
      if (isa) acpi_isa_irq_penalty[irq] += PIRQ_PENALTY_ISA_USED;
      else acpi_isa_irq_penalty[irq] = 0;
    }
    if (*end != ',') break;
    str = end + 1;
  }
  // Returning 1 tells the option parser that the option was handled.
  return 1;
}
static int __init irq_isa_setup(char *str) { return irq_list_parse(str, true); }
static int __init irq_pci_setup(char *str) { return irq_list_parse(str, false); }
static int __init irq_balance_setup(char *) {
  acpi_irq_balance = 1;
  return 1;
}
static int __init irq_nobalance_setup(char *) {
  acpi_irq_balance = 0;
  return 1;
}
__setup("acpi_irq_isa=", irq_isa_setup);
__setup("acpi_irq_pci=", irq_pci_setup);
__setup("acpi_irq_balance", irq_balance_setup);
__setup("acpi_irq_nobalance", irq_nobalance_setup);
