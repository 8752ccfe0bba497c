// The fixup table: device corrections run at the early, header, final and
// enable stages (and the power-management ones on request), timed, and
// the start-up pass that gives the boot-time devices their final stage
// and settles the system cache-line size.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/timekeeping.h"

// Matches a device against the table of one stage and calls the hooks that fit, in table order.
// Final-stage calls do nothing until pci_apply_final_quirks sets this flag; that start-up pass
// then runs the stage for the devices found so far, and later callers get it directly. The same
// walk picks pci_cache_line_units, which pci_set_cacheline_size needs.
bool pci_final_fixups_ready;

namespace {
struct stage_slice {
  // Half-open: end is one past the last entry.
  const struct pci_fixup_entry *start, *end;
};

stage_slice slice_of(enum pci_fixup_stage stage) {
  switch (stage) {
  case pci_fixup_early: return {__start_pci_fixups_early, __end_pci_fixups_early};
  case pci_fixup_header: return {__start_pci_fixups_header, __end_pci_fixups_header};
  case pci_fixup_final: return {__start_pci_fixups_final, __end_pci_fixups_final};
  case pci_fixup_enable: return {__start_pci_fixups_enable, __end_pci_fixups_enable};
  case pci_fixup_resume: return {__start_pci_fixups_resume, __end_pci_fixups_resume};
  case pci_fixup_suspend: return {__start_pci_fixups_suspend, __end_pci_fixups_suspend};
  case pci_fixup_resume_early: return {__start_pci_fixups_resume_early, __end_pci_fixups_resume_early};
  case pci_fixup_suspend_late: return {__start_pci_fixups_suspend_late, __end_pci_fixups_suspend_late};
  }
  // A stage not listed yields a null start, which pci_fixup_device takes as nothing to run.
  return {nullptr, nullptr};
}

void do_one_fixup_debug(pci_fixup_hook fn, struct pci_dev *dev) {
  if (initcall_debug) pci_info(dev, "calling  %pS @ %i\n", (void *)fn, current_task ? current_task->pid : 0);
  s64 calltime = ktime_get();
  fn(dev);
  s64 delta = ktime_get() - calltime;
  // Shifting by 10 divides nanoseconds by 1024, a cheap near-microsecond. The threshold of 10000
  // is thus about 10.24 ms, past which a hook is reported even without initcall_debug.
  long long duration = (long long)((u64)delta >> 10);
  if (initcall_debug || duration > 10000) pci_info(dev, "%pS took %lld usecs\n", (void *)fn, duration);
}
} // namespace

void pci_fixup_device(enum pci_fixup_stage stage, struct pci_dev *dev) {
  stage_slice s = slice_of(stage);
  if (!s.start) return;
  if (stage == pci_fixup_final && !pci_final_fixups_ready) return;
  for (const struct pci_fixup_entry *f = s.start; f < s.end; f++) {
    // The shift lets an entry match on part of the class: 0x060400 shifted by 8 compares as
    // 0x0604.
    if (f->class_code != PCI_ANY_FIXUP_CLASS && f->class_code != (dev->class_code >> (f->class_shift & 31)))
      continue;
    if (f->vendor != PCI_ANY_FIXUP_ID && f->vendor != dev->vendor) continue;
    if (f->device != PCI_ANY_FIXUP_ID && f->device != dev->device) continue;
    do_one_fixup_debug(pci_fixup_hook_of(f), dev);
  }
}
EXPORT_SYMBOL(pci_fixup_device);

// The final stage for every device found so far, and the cache-line size:
// the one value every function agrees on, else the platform's default.
int __init pci_apply_final_quirks(void) {
  u8 cls = 0;
  if (pci_cache_line_units) printk(KERN_INFO "PCI: CLS %u bytes\n", pci_cache_line_units << 2);
  // Must come before the loop, or pci_fixup_device would turn away each final-stage call below.
  pci_final_fixups_ready = true;
  struct pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
    pci_fixup_device(pci_fixup_final, dev);
    if (!pci_cache_line_units) {
      u8 tmp;
      pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
      // Zero means the device has no size set, so it has no say.
      if (!tmp || cls == tmp) continue;
      if (!cls) {
        cls = tmp;
      } else {
        pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", (unsigned)tmp << 2, (unsigned)cls << 2,
                 (unsigned)pci_default_cache_line_units << 2);
        // A nonzero value also ends the comparison for the devices still to come; their fixups
        // still run.
        pci_cache_line_units = pci_default_cache_line_units;
      }
    }
  }
  if (!pci_cache_line_units) {
    printk(KERN_INFO "PCI: CLS %u bytes, default %u\n", (unsigned)cls << 2, (unsigned)pci_default_cache_line_units << 2);
    pci_cache_line_units = cls ? cls : pci_default_cache_line_units;
  }
  return 0;
}
fs_initcall(pci_apply_final_quirks);
