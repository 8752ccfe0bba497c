// The MTRR core: variable ranges as a reference-counted resource, checked
// for overlaps and type conflicts before the back-end writes them, the
// start-up choice of back-end, and write-combining ranges for drivers.
#include "nolvo/kernel.h"
#include "nolvo/io.h"
#include "nolvo/dump_stack.h"
#include "nolvo/init.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/processor.h"
#include "../probe.h"

// Null until mtrr_boot_setup finds a match. Start-up sets mtrr_enabled only with a back-end in
// place, so code that has tested the flag may use the pointer.
const struct mtrr_backend *mtrr_backend;
bool mtrr_enabled;
unsigned int mtrr_variable_count;
u64 mtrr_above_width_mask, mtrr_high_page_mask;
// Uses per register. x86_mtrr_add_page and x86_mtrr_del_page change a count and its register
// together under mtrr_lock.
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
static DEFINE_MUTEX(mtrr_lock);

// Indexed by the type number; the "?" entries fill the two numbers that have no name here.
static const char *const mtrr_strings[MTRR_NUM_TYPES] = {
    "uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

const char *mtrr_type_name(unsigned int type) { return type < MTRR_NUM_TYPES ? mtrr_strings[type] : "?"; }

// Decides whether two ranges of different types may overlap: uncachable goes with anything, and
// write-through with write-back. Write-combining inside write-back is refused.
static bool types_compatible(unsigned int a, unsigned int b) {
  return a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE ||
         (a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK) || (a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH);
}

// A size of 0 empties the register. Interrupts stay off on this processor for the length of the
// back-end's write.
static void set_register(int reg, unsigned long base, unsigned long size, u8 type) {
  unsigned long flags = arch_local_irq_save();
  mtrr_backend->set_range((unsigned int)reg, base, size, type);
  arch_local_irq_restore(flags);
}

// Host bridges whose write combining is broken.
static bool chipset_blocks_wc(void) {
  // The lookup takes a reference on the first host bridge found, and it is dropped after the last
  // use of dev.
  struct pci_dev *dev = pci_get_class(0x060000, nullptr);
  if (!dev) return false;
  bool bad = false;
  if (dev->vendor == 0x1166 && dev->device == 0x0009 && dev->revision <= 5) {
    pr_info("Serverworks LE rev < 6 detected. Write-combining disabled.\n");
    bad = true;
  } else if (dev->vendor == 0x8086 && dev->device == 0x84ca) {
    pr_info("Intel 450NX MMC detected. Write-combining disabled.\n");
    bad = true;
  }
  pci_dev_put(dev);
  return bad;
}

// Takes page numbers and returns the register now holding the range, or a negative error. It does
// not test mtrr_enabled or call validate; x86_mtrr_add and x86_mtrr_add_page_validated do that
// first.
int x86_mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment) {
  if (type >= MTRR_NUM_TYPES) {
    pr_warn("type: %u invalid\n", type);
    return -EINVAL;
  }
  if (type == MTRR_TYPE_WRCOMB && (chipset_blocks_wc() || !mtrr_backend->has_wc())) {
    pr_warn("your processor doesn't support write-combining\n");
    return -ENOSYS;
  }
  if (!size) {
    pr_warn("zero sized request\n");
    return -EINVAL;
  }
  // Page numbers are 32 bits wide: with 44 or more address bits only a
  // range that wraps past the last page is too wide.
  unsigned int width = boot_cpu_data.phys_addr_bits - 12u;
  unsigned long last = base + size - 1;
  // With 36 address bits the width is 24, so a last page of 0xffffff passes and 0x1000000 is
  // refused. The test for width < 32 also keeps the shift in range.
  if (last < base || (width < 32 && ((base | last) >> width))) {
    pr_warn("base or size exceeds the MTRR width\n");
    return -EINVAL;
  }
  int replace = -1, error;
  unsigned long end = base + size - 1;
  // Held from the scan to the register write, so that no other add can take the chosen register or
  // create an overlap in between.
  mutex_lock(&mtrr_lock);
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long lbase, lsize;
    u8 ltype;
    mtrr_backend->get_range(i, &lbase, &lsize, &ltype);
    // Empty registers and those wholly below or above the request do not matter.
    if (!lsize || base > lbase + lsize - 1 || end < lbase) continue;
    if (base >= lbase && end <= lbase + lsize - 1) {
      // Inside an existing range.
      if (ltype == type) {
        // The range is already covered, so no register is spent. The caller shares this one and
        // has to delete it by the number returned.
        if (increment) ++mtrr_usage_table[i];
        error = (int)i;
        goto out;
      }
      if (types_compatible(type, ltype)) continue;
      pr_warn("type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size, mtrr_type_name(ltype),
              mtrr_type_name(type));
      error = -EINVAL;
      goto out;
    }
    if (base <= lbase && end >= lbase + lsize - 1) {
      // Encloses an existing range: a single one of the same type is replaced.
      if (ltype == type) {
        // -1 means none found, an index means exactly one, and -2 means several. With registers 1
        // and 3 both enclosed the value ends as -2, and both stay as they are beside the new one.
        replace = replace == -1 ? (int)i : -2;
        continue;
      }
      if (types_compatible(type, ltype)) continue;
    }
    // Reached by a range that straddles an edge, whatever its type, and by one that encloses a
    // register of an incompatible type.
    pr_warn("0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size, lbase, lsize);
    error = -EINVAL;
    goto out;
  }
  {
    int reg = mtrr_backend->pick_register(base, size, replace);
    if (reg < 0) {
      pr_info("no more MTRRs available\n");
      error = reg;
      goto out;
    }
    // The new range is written before the old register is emptied, so the enclosed memory keeps
    // its type throughout.
    set_register(reg, base, size, (u8)type);
    if (replace >= 0 && replace < (int)mtrr_variable_count) {
      // Users of the replaced range still hold their uses, so the count moves along: one use
      // before and an incrementing add make 2.
      mtrr_usage_table[reg] = mtrr_usage_table[replace];
      if (increment) mtrr_usage_table[reg]++;
      // If the back-end chose the replaced register itself, it has just been overwritten, and
      // emptying it would lose the new range.
      if (replace != reg) {
        set_register(replace, 0, 0, 0);
        mtrr_usage_table[replace] = 0;
      }
    } else {
      // A new range starts with one use even when increment is false, as otherwise it could not be
      // deleted.
      mtrr_usage_table[reg] = 1;
    }
    error = reg;
  }
out:
  mutex_unlock(&mtrr_lock);
  return error;
}

int x86_mtrr_add_page_validated(unsigned long base, unsigned long size, unsigned int type, bool increment) {
  // Must come before validate, since mtrr_backend may be null while MTRRs are off.
  if (!mtrr_enabled) return -ENXIO;
  int err = mtrr_backend->validate(base, size, type);
  if (err) return err;
  return x86_mtrr_add_page(base, size, type, increment);
}

// Guards the shift to pages, which would drop the low bits: a size of 0x1800 would silently become
// one page.
static bool mtrr_check(unsigned long base, unsigned long size) {
  if ((base & 0xfff) || (size & 0xfff)) {
    pr_warn("size and base must be multiples of 4 kiB\n");
    pr_debug("size: 0x%lx  base: 0x%lx\n", size, base);
    dump_stack();
    return false;
  }
  return true;
}

int x86_mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment) {
  if (!mtrr_enabled) return -ENODEV;
  if (!mtrr_check(base, size)) return -EINVAL;
  int err = mtrr_backend->validate(base >> 12, size >> 12, type);
  if (err) return err;
  return x86_mtrr_add_page(base >> 12, size >> 12, type, increment);
}

// With reg at 0 or above, base and size are ignored; with a negative reg they are used to search.
// Returns the register, or a negative error.
int x86_mtrr_del_page(int reg, unsigned long base, unsigned long size) {
  if (!mtrr_enabled) return -ENODEV;
  unsigned long lbase, lsize;
  u8 ltype;
  int error = -EINVAL;
  mutex_lock(&mtrr_lock);
  if (reg < 0) {
    for (unsigned int i = 0; i < mtrr_variable_count; i++) {
      mtrr_backend->get_range(i, &lbase, &lsize, &ltype);
      // A search for 0, 0 can match an empty register; the size test further down then refuses it.
      if (lbase == base && lsize == size) {
        reg = (int)i;
        break;
      }
    }
    if (reg < 0) {
      pr_debug("no MTRR for %lx000,%lx000 found\n", base, size);
      goto out;
    }
  }
  if (reg >= (int)mtrr_variable_count) {
    pr_warn("register: %d too big\n", reg);
    goto out;
  }
  mtrr_backend->get_range((unsigned int)reg, &lbase, &lsize, &ltype);
  if (lsize < 1) {
    pr_warn("MTRR %d not used\n", reg);
    goto out;
  }
  if (mtrr_usage_table[reg] < 1) {
    pr_warn("reg: %d has count=0\n", reg);
    goto out;
  }
  // A count of 2 drops to 1 and the range stays. The register is emptied when the last use goes.
  if (--mtrr_usage_table[reg] < 1) set_register(reg, 0, 0, 0);
  error = reg;
out:
  mutex_unlock(&mtrr_lock);
  return error;
}

int x86_mtrr_del(int reg, unsigned long base, unsigned long size) {
  if (!mtrr_enabled) return -ENODEV;
  if (!mtrr_check(base, size)) return -EINVAL;
  return x86_mtrr_del_page(reg, base >> 12, size >> 12);
}

// Keeps handles apart from 0, which means that nothing was added: register 0 gives handle 1000.
#define MTRR_TO_PHYS_WC_OFFSET 1000

int arch_phys_wc_add(unsigned long base, unsigned long size) {
  // With PAT on or MTRRs off no register is spent. The 0 returned is one that arch_phys_wc_del
  // ignores, as it does a negative error, so drivers can pass back whatever they got.
  if (pat_enabled || !mtrr_enabled) return 0;
  int ret = x86_mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
  if (ret < 0) {
    pr_warn("Failed to add WC MTRR for [%p-%p]; performance may suffer.", (void *)base,
            (void *)(base + size - 1));
    return ret;
  }
  return ret + MTRR_TO_PHYS_WC_OFFSET;
}

void arch_phys_wc_del(int handle) {
  if (handle < 1) return;
  // arch_phys_wc_add never returns a value from 1 to 999.
  if (WARN_ON(handle < MTRR_TO_PHYS_WC_OFFSET)) return;
  x86_mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
}

// ---- start-up ----------------------------------------------------------------------------

static const struct mtrr_backend *mtrr_vendor_backends[11];


static void register_backend(const struct mtrr_backend *b) {
  // Slot 0 stays unused, and the bounds match the array's 11 entries. The generic back-end is
  // picked by its feature bit and needs no slot.
  if (b->vendor >= 1 && b->vendor <= 10) mtrr_vendor_backends[b->vendor] = b;
}

static void set_width(unsigned int bits) {
  // Both masks apply to page numbers. For 36 bits w is 24, so the first becomes 0xffffffffff000000
  // and the second 0xf00000; for 32 bits the second is 0.
  unsigned int w = bits - 12;
  mtrr_above_width_mask = ~((1ULL << w) - 1);
  mtrr_high_page_mask = ((1ULL << w) - 1) & 0xfffff00000ULL;
}

void mtrr_boot_setup(void) {
  const struct cpu_data *c = &boot_cpu_data;
  register_backend(&mtrr_k6_backend);
  register_backend(&mtrr_cyrix_backend);
  register_backend(&mtrr_centaur_backend);
  mtrr_backend = nullptr;
  mtrr_enabled = false;
  if (boot_cpu_has(X86_FEATURE_MTRR)) {
    mtrr_backend = &mtrr_generic_backend;
    // The default, replaced below when the processor reports its width or is a Centaur of family
    // 6.
    set_width(36);
    if (probe_cpuid_eax(0x80000000) >= 0x80000008) {
      unsigned int bits = probe_cpuid_eax(0x80000008) & 0xff;
      if (c->vendor == X86_VENDOR_INTEL && c->family == 15 && c->model == 3 &&
          (c->stepping == 3 || c->stepping == 4))
        bits = 36;
      set_width(bits);
    } else if (c->vendor == X86_VENDOR_CENTAUR && c->family == 6) {
      set_width(32);
    }
  } else {
    // The vendor and the feature bit both have to match; otherwise there is no back-end.
    if (c->vendor == X86_VENDOR_AMD && boot_cpu_has(X86_FEATURE_K6_MTRR)) mtrr_backend = mtrr_vendor_backends[X86_VENDOR_AMD];
    else if (c->vendor == X86_VENDOR_CENTAUR && boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
      mtrr_backend = mtrr_vendor_backends[X86_VENDOR_CENTAUR];
    else if (c->vendor == X86_VENDOR_CYRIX && boot_cpu_has(X86_FEATURE_CYRIX_ARR))
      mtrr_backend = mtrr_vendor_backends[X86_VENDOR_CYRIX];
    if (mtrr_backend) set_width(32);
  }
  if (mtrr_backend) {
    mtrr_enabled = true;
    if (mtrr_backend->uses_generic) {
      u64 cap = 0;
      // The low byte of this register is the number of variable ranges.
      probe_msr_read(0xfe, &cap);
      mtrr_variable_count = (unsigned int)(cap & 0xff);
    }
    else if (c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON) mtrr_variable_count = 2;
    else if (c->vendor == X86_VENDOR_CYRIX || c->vendor == X86_VENDOR_CENTAUR) mtrr_variable_count = 8;
    else mtrr_variable_count = 0;
    // Whatever the firmware set up counts as one use. With a count of 0, x86_mtrr_del_page would
    // refuse to remove such a range.
    for (unsigned int i = 0; i < mtrr_variable_count; i++) mtrr_usage_table[i] = 1;
    if (mtrr_backend->uses_generic) {
      mtrr_read_state();
      // The firmware may have left the MTRRs off, so the flag set above is replaced by what the
      // registers say.
      mtrr_enabled = mtrr_state.enabled & 2;
      if (mtrr_enabled) {
        unsigned long flags = arch_local_irq_save();
        mtrr_change_begin();
        x86_pat_init();
        mtrr_change_end();
        arch_local_irq_restore(flags);
      }
    }
  }
  if (!mtrr_enabled) {
    pr_info("Disabled\n");
    x86_pat_disable("MTRRs disabled, skipping PAT initialization too.");
  }
}

static int __init mtrr_late_report(void) {
  if (mtrr_enabled && mtrr_backend->uses_generic) mtrr_report_differences();
  return 0;
}
late_initcall(mtrr_late_report);

// ---- single registers, suspend and resume, processor bring-up ------------------------------

static bool mtrr_aps_delayed_init;

// One register, or with reg -1 a reload of all while later processors'
// loading is deferred.
void x86_mtrr_set(int reg, unsigned long base, unsigned long size, u8 type) {
  unsigned long flags = arch_local_irq_save();
  // Goes straight to the back-end, without taking mtrr_lock or changing a count.
  if (reg >= 0) mtrr_backend->set_range((unsigned int)reg, base, size, type);
  else if (mtrr_aps_delayed_init && mtrr_backend->reload_all) mtrr_backend->reload_all();
  arch_local_irq_restore(flags);
}

static struct {
  unsigned long base, size;
  u8 type;
} mtrr_saved[MTRR_MAX_VAR_RANGES];

// Saves the registers but not the counts, which stay in memory. x86_mtrr_restore skips those saved
// empty, so without an earlier suspend it writes nothing.
int x86_mtrr_suspend(void) {
  if (!mtrr_enabled) return 0;
  for (unsigned int i = 0; i < mtrr_variable_count; i++)
    mtrr_backend->get_range(i, &mtrr_saved[i].base, &mtrr_saved[i].size, &mtrr_saved[i].type);
  return 0;
}

void x86_mtrr_restore(void) {
  if (!mtrr_enabled) return;
  for (unsigned int i = 0; i < mtrr_variable_count; i++)
    if (mtrr_saved[i].size) set_register((int)i, mtrr_saved[i].base, mtrr_saved[i].size, mtrr_saved[i].type);
}

// Callers use reload_all without testing it for null, and rely on this check because a back-end
// that is not generic may lack it.
static bool generic_in_use(void) { return mtrr_enabled && mtrr_backend && mtrr_backend->uses_generic; }

void x86_mtrr_ap_init(void) {
  if (!generic_in_use() || mtrr_aps_delayed_init) return;
  unsigned long flags = arch_local_irq_save();
  mtrr_backend->reload_all();
  arch_local_irq_restore(flags);
}

// Makes x86_mtrr_ap_init return at once on later processors, until x86_mtrr_aps_init loads the
// registers and ends the delay.
void x86_mtrr_aps_delay(void) {
  if (generic_in_use()) mtrr_aps_delayed_init = true;
}

void x86_mtrr_aps_init(void) {
  if (!generic_in_use() || !mtrr_aps_delayed_init) return;
  // Has to run before the flag is cleared, since a reg of -1 reloads only while the delay is on.
  x86_mtrr_set(-1, 0, 0, 0);
  mtrr_aps_delayed_init = false;
}

// Unlike x86_mtrr_ap_init, this reloads even while the delay is on.
void x86_mtrr_bp_restore(void) {
  if (!generic_in_use()) return;
  unsigned long flags = arch_local_irq_save();
  mtrr_backend->reload_all();
  arch_local_irq_restore(flags);
}

void x86_mtrr_save_state(void) {
  if (generic_in_use()) mtrr_save_fixed();
}
