// The Intel microcode back-end: patch checks, signature matching, the blob
// scan of the early paths, the patch cache, and loading through MSR 0x79.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/firmware.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "internal.h"

#define MSR_IA32_PLATFORM_ID 0x17
#define MSR_IA32_UCODE_WRITE 0x79
#define MSR_IA32_UCODE_REV 0x8b
#define MC_HEADER_SIZE 48

unsigned long intel_early_patch;  // physical address of the cached patch for this processor

namespace {

unsigned int intel_llc_per_core;
u32 intel_last_reported_rev;
bool intel_early_update_pending;
u32 intel_early_update_date;
const char intel_path[] = "kernel/x86/microcode/GenuineIntel.bin";

const struct microcode_header_intel *hdr(const void *p) { return (const struct microcode_header_intel *)p; }

bool sig_pf_match(u32 s1, u32 p1, u32 s2, u32 p2) { return s1 == s2 && ((!p1 && !p2) || (p1 & p2)); }

u32 word_sum(const void *p, size_t bytes) {
  const u32 *w = (const u32 *)p;
  u32 sum = 0;
  for (size_t i = 0; i < bytes / 4; i++) sum += w[i];
  return sum;
}

u32 intel_read_revision() {
  ucode_wrmsr(MSR_IA32_UCODE_REV, 0);
  u32 a, b, c, d;
  ucode_cpuid(1, &a, &b, &c, &d);
  return (u32)(ucode_rdmsr(MSR_IA32_UCODE_REV) >> 32);
}

// The record of the early paths, straight from the processor.
void intel_collect_early(struct cpu_signature *csig) {
  u32 a, b, c, d;
  ucode_cpuid(1, &a, &b, &c, &d);
  csig->sig = a;
  unsigned int family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
  if (family == 0xf) family += (a >> 20) & 0xff;
  if (family == 6 || family == 0xf) model += ((a >> 16) & 0xf) << 4;
  csig->pf = 0;
  if (model >= 5 || family > 6) csig->pf = 1u << ((ucode_rdmsr(MSR_IA32_PLATFORM_ID) >> 50) & 7);
  csig->rev = intel_read_revision();
}

// Applies the patch early: 0, or -1 when the revision did not take.
int intel_apply_early(struct cpu_signature *csig, const void *patch, bool boot, bool physical) {
  if (!patch) return 0;
  const struct microcode_header_intel *h = hdr(patch);
  u32 rev = intel_read_revision();
  if (rev >= h->rev) {
    csig->rev = rev;
    return 0;
  }
  __asm__ __volatile__("wbinvd" ::: "memory");
  ucode_wrmsr(MSR_IA32_UCODE_WRITE, (u32)(uintptr_t)patch + MC_HEADER_SIZE);
  rev = intel_read_revision();
  if (rev != h->rev) return -1;
  csig->rev = rev;
  if (boot) {
    *ucode_ptr(&intel_early_update_pending, physical) = true;
    *ucode_ptr(&intel_early_update_date, physical) = h->date;
  } else {
    static bool reported;
    if (!reported) {
      reported = true;
      pr_info("microcode: microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", rev,
              h->date & 0xffff, h->date >> 24, (h->date >> 16) & 0xff);
    }
  }
  return 0;
}

struct ucode_patch *intel_find_cached_patch(const struct cpu_signature *csig) {
  struct ucode_patch *p;
  list_for_each_entry(p, &microcode_patch_cache, plist) {
    const struct microcode_header_intel *h = hdr(p->data);
    if (h->rev > csig->rev && intel_signature_matches(csig->sig, csig->pf, p->data)) return p;
  }
  return nullptr;
}

// Late loading on the BDF90 processor is refused below revision 0x0b000021.
bool intel_late_load_refused() {
  const struct cpu_data *c = &boot_cpu_data;
  if (c->family != 6 || c->model != 0x4f || c->stepping != 1 || intel_llc_per_core <= 2621440 ||
      c->microcode > 0x0b000020)
    return false;
  static bool reported;
  if (!reported) {
    reported = true;
    pr_err("microcode: Erratum BDF90: late loading with revision < 0x0b000021 (0x%x) disabled.\n", c->microcode);
    pr_err("microcode: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
  }
  return true;
}

enum ucode_result intel_load_from_user(int cpu, const void __user *buf, size_t size) {
  if (intel_late_load_refused()) return ucode_result_none;
  return intel_load_from_buffer(cpu, (const void *)buf, size, true);
}

enum ucode_result intel_load_from_firmware(int cpu, struct device *device, bool refresh) {
  if (intel_late_load_refused()) return ucode_result_none;
  const struct cpu_data *c = &boot_cpu_data;
  char name[32];
  snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", c->family, c->model, c->stepping);
  const struct firmware *fw;
  if (request_firmware_direct(&fw, name, device)) return ucode_result_none;
  enum ucode_result r = intel_load_from_buffer(cpu, fw->data, fw->size, false);
  release_firmware(fw);
  return r;
}

enum ucode_result intel_apply(int cpu) {
  if (cpu != 0) {
    pr_warn("microcode: CPU%d: apply on another CPU refused\n", cpu);
    return ucode_result_error;
  }
  struct cpu_microcode_state *uci = &ucode_cpu_info[cpu];
  struct ucode_patch *cached = intel_find_cached_patch(&uci->cpu_sig);
  const void *patch = cached ? cached->data : uci->mc;
  if (!patch) return ucode_result_none;
  const struct microcode_header_intel *h = hdr(patch);
  u32 rev = intel_read_revision();
  enum ucode_result r = ucode_result_ok;
  if (rev < h->rev) {
    __asm__ __volatile__("wbinvd" ::: "memory");
    ucode_wrmsr(MSR_IA32_UCODE_WRITE, (u32)(uintptr_t)patch + MC_HEADER_SIZE);
    rev = intel_read_revision();
    if (rev != h->rev) {
      pr_err("microcode: CPU%d update to revision 0x%x failed\n", cpu, h->rev);
      return ucode_result_error;
    }
    if (rev != intel_last_reported_rev) {
      pr_info("microcode: updated to revision 0x%x, date = %04x-%02x-%02x\n", rev, h->date & 0xffff,
              h->date >> 24, (h->date >> 16) & 0xff);
      intel_last_reported_rev = rev;
    }
    r = ucode_result_updated;
  }
  uci->cpu_sig.rev = rev;
  boot_cpu_data.microcode = rev;
  return r;
}

int intel_collect_cpu_info(int cpu, struct cpu_signature *csig) {
  static struct cpu_signature last;
  const struct cpu_data *c = &boot_cpu_data;
  csig->sig = cpuid_eax(1);
  csig->pf = 0;
  if (c->model >= 5 || c->family > 6) {
    u64 v = 0;
    msr_read_safe(MSR_IA32_PLATFORM_ID, &v);
    csig->pf = 1u << ((v >> 50) & 7);
  }
  csig->rev = c->microcode;
  if (csig->sig != last.sig || csig->pf != last.pf || csig->rev != last.rev) {
    pr_info("microcode: sig=0x%x, pf=0x%x, revision=0x%x\n", csig->sig, csig->pf, csig->rev);
    last = *csig;
  }
  return 0;
}

const struct microcode_vendor_ops intel_ops = {
    .load_from_user = intel_load_from_user,
    .load_from_firmware = intel_load_from_firmware,
    .forget_cpu = nullptr,
    .apply = intel_apply,
    .read_cpu_signature = intel_collect_cpu_info,
};

} // namespace

bool intel_signature_matches(u32 sig, u32 pf, const void *patch) {
  const struct microcode_header_intel *h = hdr(patch);
  if (sig_pf_match(sig, pf, h->sig, h->pf)) return true;
  u32 data = intel_data_size(h), total = intel_total_size(h);
  if (total <= data + MC_HEADER_SIZE) return false;
  const struct extended_sigtable *t = (const struct extended_sigtable *)((const u8 *)patch + MC_HEADER_SIZE + data);
  const struct extended_signature *e = (const struct extended_signature *)(t + 1);
  for (u32 i = 0; i < t->count; i++)
    if (sig_pf_match(sig, pf, e[i].sig, e[i].pf)) return true;
  return false;
}

int intel_sanity_check(const void *patch, bool report) {
  const struct microcode_header_intel *h = hdr(patch);
  u32 data = intel_data_size(h), total = intel_total_size(h);
  if ((u64)data + MC_HEADER_SIZE > total) {
    if (report) pr_err("microcode: Error: bad microcode data file size.\n");
    return -EINVAL;
  }
  if (h->ldrver != 1 || h->hdrver != 1) {
    if (report) pr_err("microcode: Error: invalid/unknown microcode update format.\n");
    return -EINVAL;
  }
  u32 ext_size = total - data - MC_HEADER_SIZE;
  const struct extended_sigtable *t = nullptr;
  if (ext_size) {
    if (ext_size < sizeof(*t) || (ext_size - sizeof(*t)) % sizeof(struct extended_signature)) {
      if (report) pr_err("microcode: Error: truncated extended signature table.\n");
      return -EINVAL;
    }
    t = (const struct extended_sigtable *)((const u8 *)patch + MC_HEADER_SIZE + data);
    if (sizeof(*t) + (u64)t->count * sizeof(struct extended_signature) != ext_size) {
      if (report) pr_err("microcode: Error: extended signature table size mismatch.\n");
      return -EFAULT;
    }
    if (word_sum(t, ext_size)) {
      if (report) pr_warn("microcode: Bad extended signature table checksum, aborting.\n");
      return -EINVAL;
    }
  }
  if (word_sum(patch, MC_HEADER_SIZE + (size_t)data)) {
    if (report) pr_err("microcode: Bad microcode data checksum, aborting.\n");
    return -EINVAL;
  }
  if (t) {
    const struct extended_signature *e = (const struct extended_signature *)(t + 1);
    u32 own = h->sig + h->pf + h->cksum;
    for (u32 i = 0; i < t->count; i++) {
      if (e[i].sig + e[i].pf + e[i].cksum != own) {
        if (report) pr_err("microcode: Bad extended signature checksum, aborting.\n");
        return -EINVAL;
      }
    }
  }
  return 0;
}

void *intel_scan_blob(void *data, size_t size, struct cpu_signature *csig, bool save) {
  u8 *p = (u8 *)data;
  void *best = nullptr;
  u32 cur_rev = csig->rev;
  while (size) {
    if (size < MC_HEADER_SIZE) return nullptr;
    const struct microcode_header_intel *h = hdr(p);
    u32 total = intel_total_size(h);
    if (!total || total > size || intel_sanity_check(p, false) < 0) return nullptr;
    if (intel_signature_matches(csig->sig, csig->pf, p)) {
      if (save) {
        intel_save_patch(csig, p, total);
      } else if (h->rev > cur_rev) {
        best = p;
        cur_rev = h->rev;
      }
    }
    p += total;
    size -= total;
  }
  return best;
}

void intel_save_patch(const struct cpu_signature *csig, const void *patch, size_t size) {
  const struct microcode_header_intel *h = hdr(patch);
  struct ucode_patch *p, *n;
  void *copy = nullptr;
  bool matched = false;
  list_for_each_entry_safe(p, n, &microcode_patch_cache, plist) {
    const struct microcode_header_intel *ch = hdr(p->data);
    if (!intel_signature_matches(ch->sig, ch->pf, patch)) continue;
    matched = true;
    if (h->rev <= ch->rev) continue;
    copy = kmemdup(patch, size, GFP_KERNEL);
    if (!copy) {
      pr_err("microcode: Error allocating buffer %p\n", patch);
      return;
    }
    kfree(p->data);
    p->data = copy;
    p->size = size;
    p->patch_id = h->rev;
  }
  if (!matched) {
    struct ucode_patch *np = (struct ucode_patch *)kzalloc(sizeof(*np), GFP_KERNEL);
    copy = np ? kmemdup(patch, size, GFP_KERNEL) : nullptr;
    if (!copy) {
      pr_err("microcode: Error allocating buffer for %p\n", patch);
      kfree(np);
      return;
    }
    np->data = copy;
    np->size = size;
    np->patch_id = h->rev;
    list_add_tail(&np->plist, &microcode_patch_cache);
  }
  if (copy && intel_signature_matches(csig->sig, csig->pf, copy)) intel_early_patch = __pa(copy);
}

enum ucode_result intel_load_from_buffer(int cpu, const void *buf, size_t size, bool user) {
  struct cpu_microcode_state *uci = &ucode_cpu_info[cpu];
  if (!size) return ucode_result_none;
  const u8 *src = (const u8 *)buf;
  u8 *scratch = nullptr, *new_mc = nullptr;
  size_t scratch_size = 0;
  u32 best_rev = uci->cpu_sig.rev;
  while (size) {
    struct microcode_header_intel h;
    bool hdr_ok = size >= sizeof(h) &&
                  (user ? !_copy_from_user(&h, (const void __user *)src, sizeof(h)) : (memcpy(&h, src, sizeof(h)), true));
    if (!hdr_ok) {
      pr_err("microcode: error! Truncated or inaccessible header in microcode data file\n");
      break;
    }
    u32 total = intel_total_size(&h);
    if (total < sizeof(h)) {
      pr_err("microcode: error! Bad data in microcode data file (totalsize too small)\n");
      break;
    }
    if (total - sizeof(h) > size - sizeof(h)) {
      pr_err("microcode: error! Bad data in microcode data file (truncated file?)\n");
      break;
    }
    if (total > scratch_size) {
      vfree(scratch);
      scratch = (u8 *)vmalloc(total);
      scratch_size = scratch ? total : 0;
      if (!scratch) break;
    }
    // The header already read is the one checked: only the rest of the
    // patch comes from the stream again.
    memcpy(scratch, &h, sizeof(h));
    const u8 *rest = src + sizeof(h);
    size_t rest_len = total - sizeof(h);
    if (user ? _copy_from_user(scratch + sizeof(h), (const void __user *)rest, rest_len) != 0
             : (memcpy(scratch + sizeof(h), rest, rest_len), false))
      break;
    if (intel_sanity_check(scratch, true) < 0) break;
    src += total;
    size -= total;
    if (h.rev > best_rev && intel_signature_matches(uci->cpu_sig.sig, uci->cpu_sig.pf, scratch)) {
      vfree(new_mc);
      new_mc = scratch;
      best_rev = h.rev;
      scratch = nullptr;
      scratch_size = 0;
    }
  }
  vfree(scratch);
  if (size) {
    vfree(new_mc);
    return ucode_result_error;
  }
  if (!new_mc) return ucode_result_none;
  vfree(uci->mc);
  uci->mc = new_mc;
  mutex_lock(&microcode_cache_lock);
  intel_save_patch(&uci->cpu_sig, new_mc, intel_total_size(hdr(new_mc)));
  mutex_unlock(&microcode_cache_lock);
  return ucode_result_new;
}

const struct microcode_vendor_ops *intel_init_microcode(void) {
  const struct cpu_data *c = &boot_cpu_data;
  if (c->vendor != X86_VENDOR_INTEL || c->family < 6 || cpu_has(c, X86_FEATURE_IA64)) {
    pr_err("microcode: Intel CPU family 0x%x not supported\n", c->family);
    return nullptr;
  }
  unsigned int cores = c->max_cores ? c->max_cores : 1;
  intel_llc_per_core = c->cache_size_kb * 1024 / cores;
  return &intel_ops;
}

void intel_load_boot_cpu(bool physical) {
  struct cpu_signature csig;
  intel_collect_early(&csig);
  struct ucode_blob blob = microcode_find_in_initrd(ucode_ptr(intel_path, physical), physical);
  if (!blob.data) return;
  void *patch = intel_scan_blob(blob.data, blob.size, &csig, false);
  intel_apply_early(&csig, patch, true, physical);
}

void intel_report_early_update(void) {
  if (!intel_early_update_pending) return;
  intel_early_update_pending = false;
  u32 date = intel_early_update_date;
  pr_info("microcode: microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", intel_read_revision(),
          date & 0xffff, date >> 24, (date >> 16) & 0xff);
}

void intel_load_early_secondary(void) {
  struct cpu_signature csig;
  intel_collect_early(&csig);
  unsigned long patch = *ucode_ptr(&intel_early_patch, true);
  if (patch && !intel_apply_early(&csig, (const void *)patch, false, true)) return;
  *ucode_ptr(&intel_early_patch, true) = 0;
  struct ucode_blob blob = microcode_find_in_initrd(ucode_ptr(intel_path, true), true);
  if (blob.data) intel_apply_early(&csig, intel_scan_blob(blob.data, blob.size, &csig, false), false, true);
}

void intel_reload_after_resume(void) {
  struct cpu_signature csig;
  intel_collect_early(&csig);
  struct ucode_patch *p = intel_find_cached_patch(&csig);
  if (p) intel_apply_early(&csig, p->data, false, false);
}

int intel_save_from_initrd(void) {
  intel_early_patch = 0;
  struct cpu_signature csig;
  intel_collect_early(&csig);
  struct ucode_blob blob = microcode_find_in_initrd(intel_path, false);
  if (!blob.data) return 0;
  mutex_lock(&microcode_cache_lock);
  intel_scan_blob(blob.data, blob.size, &csig, true);
  mutex_unlock(&microcode_cache_lock);
  return 0;
}
