// The AMD microcode back-end: containers with an equivalence table, patch
// checks, the patch cache, and loading through MSR 0xc0010020.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/firmware.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpu_signature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "internal.h"

// Finds the patch for this processor in container files, loads it, and keeps copies for later. A
// CPUID signature is translated to an equivalence ID, and patches are matched by that ID. Early
// boot scans the initrd in place and stages the loaded patch in amd_early_patch, which secondary
// processors and resume reuse. Later, amd_save_from_initrd or a firmware load copies the table and
// patches into amd_equiv_table and microcode_patch_cache, from which amd_apply takes its patch.
#define MSR_AMD64_PATCH_LEVEL 0x8b
#define MSR_AMD64_PATCH_LOADER 0xc0010020

u32 amd_early_patch_level;

namespace {

struct equiv_table {
  struct equiv_cpu_entry *entry;
  unsigned int num_entries;
} amd_equiv_table;

// Static, so it can be filled before any allocator works. While nothing is staged its patch_id
// reads as zero, which makes amd_reload_after_resume return early.
u8 amd_early_patch[PATCH_MAX_SIZE];
const char amd_path[] = "kernel/x86/microcode/AuthenticAMD.bin";

u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Zero doubles as "not found", so callers treat an ID of 0 as no match.
u16 find_equiv_id(const struct equiv_cpu_entry *e, unsigned int n, u32 sig) {
  for (unsigned int i = 0; i < n; i++)
    if (e[i].installed_cpu == sig) return e[i].equiv_cpu;
  return 0;
}

// Loads the patch; true when the processor reports its level afterwards.
bool amd_apply_patch(const struct microcode_header_amd *mc) {
  ucode_wrmsr(MSR_AMD64_PATCH_LOADER, (u64)(s64)(s32)(uintptr_t)mc);
  // The loader write gives no status of its own, so success is judged by reading the level back.
  return (u32)ucode_rdmsr(MSR_AMD64_PATCH_LEVEL) == mc->patch_id;
}

// Cuts the patch to the buffer size and zeroes the rest, so no bytes of a longer earlier patch
// remain behind it.
void copy_early_patch(const void *mc, u32 size, bool physical) {
  u8 *dst = ucode_ptr(amd_early_patch, physical);
  u32 n = size < PATCH_MAX_SIZE ? size : PATCH_MAX_SIZE;
  memcpy(dst, mc, n);
  memset(dst + n, 0, PATCH_MAX_SIZE - n);
}

// Takes ownership of np and keeps at most one patch per equivalence ID. If the cached patch_id is
// 5, an incoming 4 or 5 is freed and a 6 takes the old node's place. The caller must not touch np
// afterwards, as it may be gone.
void cache_insert(struct ucode_patch *np) {
  struct ucode_patch *p;
  list_for_each_entry(p, &microcode_patch_cache, plist) {
    if (p->equiv_cpu != np->equiv_cpu) continue;
    if (p->patch_id >= np->patch_id) {
      kfree(np->data);
      kfree(np);
      return;
    }
    list_replace(&p->plist, &np->plist);
    kfree(p->data);
    kfree(p);
    return;
  }
  list_add_tail(&np->plist, &microcode_patch_cache);
}

enum ucode_result amd_load_from_user(int cpu, const void __user *buf, size_t size) { return ucode_result_error; }

void amd_forget_cpu(int cpu) { ucode_cpu_info[cpu].mc = nullptr; }

int amd_collect_cpu_info(int cpu, struct cpu_signature *csig) {
  csig->sig = cpuid_eax(1);
  csig->pf = 0;
  csig->rev = boot_cpu_data.microcode;
  // Must be stored before amd_find_patch, which looks the processor up by this signature. The mc
  // pointer set below borrows the cache's data and doesn't own it.
  ucode_cpu_info[cpu].cpu_sig.sig = csig->sig;
  struct ucode_patch *p = amd_find_patch(cpu);
  if (p && p->patch_id == csig->rev) ucode_cpu_info[cpu].mc = p->data;
  pr_info("microcode: CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
  return 0;
}

enum ucode_result amd_apply(int cpu) {
  BUG_ON(cpu != 0);
  struct cpu_microcode_state *uci = &ucode_cpu_info[cpu];
  struct ucode_patch *p = amd_find_patch(cpu);
  if (!p) return ucode_result_none;
  uci->mc = p->data;
  const struct microcode_header_amd *mc = (const struct microcode_header_amd *)p->data;
  u32 level = (u32)ucode_rdmsr(MSR_AMD64_PATCH_LEVEL);
  enum ucode_result r = ucode_result_ok;
  // A patch at or below the running level is not loaded; the result is then ok and the recorded
  // revision is the level just read.
  if (level < mc->patch_id) {
    if (!amd_apply_patch(mc)) {
      pr_err("microcode: CPU%d: update failed for patch_level=0x%08x\n", cpu, mc->patch_id);
      return ucode_result_error;
    }
    level = mc->patch_id;
    pr_info("microcode: CPU%d: new patch_level=0x%08x\n", cpu, level);
    r = ucode_result_updated;
  }
  uci->cpu_sig.rev = level;
  boot_cpu_data.microcode = level;
  return r;
}

enum ucode_result amd_load_from_firmware(int cpu, struct device *device, bool refresh) {
  if (!refresh) return ucode_result_ok;
  unsigned int family = boot_cpu_data.family;
  char name[36];
  // Families up to 0x14 share one file and later ones have their own: 0x15 gives
  // "amd-ucode/microcode_amd_fam15h.bin", 34 characters plus the terminator, which fits in 36.
  if (family <= 0x14) snprintf(name, sizeof(name), "amd-ucode/microcode_amd.bin");
  else snprintf(name, sizeof(name), "amd-ucode/microcode_amd_fam%.2xh.bin", family);
  const struct firmware *fw;
  if (request_firmware_direct(&fw, name, device)) return ucode_result_none;
  enum ucode_result r = ucode_result_error;
  if (fw->size > CONTAINER_HDR_SZ && get32(fw->data) == UCODE_MAGIC) {
    // amd_load_container overwrites the table pointer, so the old table has to be freed first or
    // it would leak.
    amd_free_equiv_table();
    r = amd_load_container(family, fw->data, fw->size);
    // A failed load may have cached some patches already, so the whole cache is dropped, older
    // entries included.
    if (r != ucode_result_ok) amd_free_cache();
    else r = amd_stage_newest_patch(false);
  }
  release_firmware(fw);
  return r;
}

const struct microcode_vendor_ops amd_ops = {
    .load_from_user = amd_load_from_user,
    .load_from_firmware = amd_load_from_firmware,
    .forget_cpu = amd_forget_cpu,
    .apply = amd_apply,
    .read_cpu_signature = amd_collect_cpu_info,
};

} // namespace

// Clearing the pointer makes a second call harmless, as vfree accepts null, and lets
// amd_find_patch see that there is no table.
void amd_free_equiv_table(void) {
  vfree(amd_equiv_table.entry);
  amd_equiv_table.entry = nullptr;
  amd_equiv_table.num_entries = 0;
}

void amd_free_cache(void) {
  struct ucode_patch *p, *n;
  list_for_each_entry_safe(p, n, &microcode_patch_cache, plist) {
    list_del(&p->plist);
    kfree(p->data);
    kfree(p);
  }
}

// Checks one patch section, header included. Zero means usable, 1 a well-formed patch for another
// family, which callers step over using size_out, and -1 a section that must not be stepped over.
// With early set it prints nothing.
int amd_verify_patch(unsigned int family, const u8 *section, size_t remaining, u32 *size_out, bool early) {
  if (remaining < SECTION_HDR_SIZE || get32(section) != UCODE_UCODE_TYPE) return -1;
  u32 sz = get32(section + 4);
  *size_out = sz;
  // The header check above keeps this subtraction from wrapping, and the bound lets callers
  // advance by header plus sz without leaving the buffer.
  if (sz < sizeof(struct microcode_header_amd) || sz > remaining - SECTION_HDR_SIZE) return -1;
  size_t limit = remaining - SECTION_HDR_SIZE;
  if (family >= 0x10 && family <= 0x12) {
    if (limit > 2048) limit = 2048;
  } else if (family == 0x14) {
    if (limit > 0x720) limit = 0x720;
  } else if (family < 0x15) {
    if (!early) pr_warn("%s: WTF family: 0x%x\n", "__verify_patch_size", family);
    return -1;
  }
  if (sz > limit) return -1;
  const struct microcode_header_amd *mc = (const struct microcode_header_amd *)(section + SECTION_HDR_SIZE);
  if (mc->nb_dev_id || mc->sb_dev_id) {
    if (!early) pr_err("microcode: Patch-ID 0x%08x: chipset-specific code unsupported.\n", mc->patch_id);
    return -1;
  }
  // The top four bits of the ID hold the extended family: 0x6012 gives 6 + 0xf = 0x15.
  if (((unsigned int)mc->processor_rev_id >> 12 & 0xf) + 0xf != family) return 1;
  return 0;
}

enum ucode_result amd_load_container(unsigned int family, const u8 *data, size_t size) {
  if (size <= CONTAINER_HDR_SZ || get32(data) != UCODE_MAGIC || get32(data + 4) != UCODE_EQUIV_CPU_TABLE_TYPE)
    return ucode_result_error;
  u32 tsize = get32(data + 8);
  if (tsize < sizeof(struct equiv_cpu_entry) || tsize > size - CONTAINER_HDR_SZ) return ucode_result_error;
  amd_equiv_table.entry = (struct equiv_cpu_entry *)vmalloc(tsize);
  if (!amd_equiv_table.entry) {
    pr_err("microcode: failed to allocate equivalent CPU table\n");
    return ucode_result_error;
  }
  // Copied because the source doesn't last: amd_load_from_firmware releases its buffer after
  // loading.
  memcpy(amd_equiv_table.entry, data + CONTAINER_HDR_SZ, tsize);
  amd_equiv_table.num_entries = tsize / sizeof(struct equiv_cpu_entry);

  const u8 *p = data + CONTAINER_HDR_SZ + tsize;
  size_t left = size - CONTAINER_HDR_SZ - tsize;
  if (left < SECTION_HDR_SIZE || get32(p) != UCODE_UCODE_TYPE) {
    pr_err("microcode: invalid type field in container file section header\n");
    amd_free_equiv_table();
    return ucode_result_error;
  }
  while (left >= SECTION_HDR_SIZE) {
    u32 sz = 0;
    int ret = amd_verify_patch(family, p, left, &sz, false);
    // Patches cached so far stay in the list on this and the later errors; the callers clear them
    // with amd_free_cache.
    if (ret < 0) return ucode_result_error;
    if (ret == 0) {
      const struct microcode_header_amd *mc = (const struct microcode_header_amd *)(p + SECTION_HDR_SIZE);
      struct ucode_patch *np = (struct ucode_patch *)kzalloc(sizeof(*np), GFP_KERNEL);
      if (!np) {
        pr_err("microcode: Patch allocation failure.\n");
        return ucode_result_error;
      }
      np->data = kmemdup(mc, sz, GFP_KERNEL);
      if (!np->data) {
        pr_err("microcode: Patch data allocation failure.\n");
        kfree(np);
        return ucode_result_error;
      }
      np->size = sz;
      np->patch_id = mc->patch_id;
      np->equiv_cpu = mc->processor_rev_id;
      cache_insert(np);
    }
    p += SECTION_HDR_SIZE + sz;
    left -= SECTION_HDR_SIZE + sz;
  }
  return left ? ucode_result_error : ucode_result_ok;
}

// Walks containers laid end to end and stops at the first one holding a patch for this processor.
// desc then points into the caller's buffer, with nothing copied, and data and size span that one
// container. Without a match, desc->mc stays as the caller set it, null in the callers here.
void amd_scan_containers(const u8 *data, size_t size, struct amd_cont_desc *desc) {
  unsigned int family = x86_family(desc->cpuid_1_eax);
  while (size > CONTAINER_HDR_SZ) {
    if (get32(data) != UCODE_MAGIC || get32(data + 4) != UCODE_EQUIV_CPU_TABLE_TYPE) return;
    u32 tsize = get32(data + 8);
    if (tsize < sizeof(struct equiv_cpu_entry) || tsize > size - CONTAINER_HDR_SZ) return;
    u16 eq_id = find_equiv_id((const struct equiv_cpu_entry *)(data + CONTAINER_HDR_SZ),
                              tsize / sizeof(struct equiv_cpu_entry), desc->cpuid_1_eax);
    const u8 *p = data + CONTAINER_HDR_SZ + tsize;
    size_t left = size - CONTAINER_HDR_SZ - tsize;
    const struct microcode_header_amd *found = nullptr;
    u32 found_size = 0;
    while (left >= SECTION_HDR_SIZE) {
      u32 sz = 0;
      if (amd_verify_patch(family, p, left, &sz, true) < 0) break;  // the next container starts here
      const struct microcode_header_amd *mc = (const struct microcode_header_amd *)(p + SECTION_HDR_SIZE);
      // The second check turns away result 1, a patch for another family. A later match in the
      // same container replaces an earlier one.
      if (eq_id && mc->processor_rev_id == eq_id && amd_verify_patch(family, p, left, &sz, true) == 0) {
        found = mc;
        found_size = sz;
      }
      p += SECTION_HDR_SIZE + sz;
      left -= SECTION_HDR_SIZE + sz;
    }
    if (found) {
      desc->mc = found;
      desc->psize = found_size;
      desc->data = data;
      desc->size = (size_t)(p - data);
      return;
    }
    size = left;
    data = p;
  }
}

struct ucode_patch *amd_find_patch(int cpu) {
  u16 eq = amd_equiv_table.entry
               ? find_equiv_id(amd_equiv_table.entry, amd_equiv_table.num_entries, ucode_cpu_info[cpu].cpu_sig.sig)
               : 0;
  if (!eq) return nullptr;
  struct ucode_patch *p;
  list_for_each_entry(p, &microcode_patch_cache, plist)
    if (p->equiv_cpu == eq) return p;
  return nullptr;
}

enum ucode_result amd_stage_newest_patch(bool save) {
  struct ucode_patch *p = amd_find_patch(0);
  // Equal revisions are not new, so just a strictly higher patch is staged or reported.
  if (!p || p->patch_id <= boot_cpu_data.microcode) return ucode_result_ok;
  if (save) copy_early_patch(p->data, (u32)p->size, false);
  return ucode_result_new;
}

const struct microcode_vendor_ops *amd_init_microcode(void) {
  const struct cpu_data *c = &boot_cpu_data;
  if (c->vendor != X86_VENDOR_AMD || c->family < 0x10) {
    pr_warn("microcode: AMD CPU family 0x%x not supported\n", c->family);
    return nullptr;
  }
  if (amd_early_patch_level) pr_info("microcode: microcode updated early to new patch_level=0x%08x\n", amd_early_patch_level);
  return &amd_ops;
}

void amd_load_boot_cpu(bool physical) {
  struct amd_cont_desc desc = {};
  desc.cpuid_1_eax = cpuid_eax(1);
  ucode_ptr(&ucode_cpu_info[0], physical)->cpu_sig.sig = desc.cpuid_1_eax;
  struct ucode_blob blob = microcode_find_in_initrd(ucode_ptr(amd_path, physical), physical);
  if (!blob.data) return;
  amd_scan_containers((const u8 *)blob.data, blob.size, &desc);
  if (!desc.mc) return;
  u32 level = (u32)ucode_rdmsr(MSR_AMD64_PATCH_LEVEL);
  // An equal level still goes ahead and is loaded again, unlike in amd_apply. The staged copy and
  // its level are written after success alone.
  if (desc.mc->patch_id < level) return;
  if (!amd_apply_patch(desc.mc)) return;
  *ucode_ptr(&amd_early_patch_level, physical) = desc.mc->patch_id;
  copy_early_patch(desc.mc, desc.psize, physical);
}

void amd_load_early_secondary(void) {
  const struct microcode_header_amd *staged = (const struct microcode_header_amd *)ucode_ptr(amd_early_patch, true);
  u32 level = (u32)ucode_rdmsr(MSR_AMD64_PATCH_LEVEL);
  // The boot processor's staged patch is tried first, which avoids another initrd scan. If it
  // fails to load, there is no fallback; the scan serves the case where nothing is staged or the
  // staged patch is older than the running level.
  if (*ucode_ptr(&amd_early_patch_level, true) && staged->patch_id >= level) {
    if (amd_apply_patch(staged)) *ucode_ptr(&amd_early_patch_level, true) = staged->patch_id;
    return;
  }
  struct amd_cont_desc desc = {};
  desc.cpuid_1_eax = cpuid_eax(1);
  struct ucode_blob blob = microcode_find_in_initrd(ucode_ptr(amd_path, true), true);
  if (!blob.data) return;
  amd_scan_containers((const u8 *)blob.data, blob.size, &desc);
  if (desc.mc && desc.mc->patch_id >= level) amd_apply_patch(desc.mc);
}

void amd_reload_after_resume(void) {
  const struct microcode_header_amd *staged = (const struct microcode_header_amd *)amd_early_patch;
  u32 level = (u32)ucode_rdmsr(MSR_AMD64_PATCH_LEVEL);
  if (staged->patch_id <= level) return;
  if (!amd_apply_patch(staged)) return;
  amd_early_patch_level = staged->patch_id;
  pr_info("microcode: reload patch_level=0x%08x\n", amd_early_patch_level);
}

int amd_save_from_initrd(void) {
  struct amd_cont_desc desc = {};
  desc.cpuid_1_eax = cpuid_eax(1);
  struct ucode_blob blob = microcode_find_in_initrd(amd_path, false);
  if (!blob.data) return -EINVAL;
  amd_scan_containers((const u8 *)blob.data, blob.size, &desc);
  if (!desc.mc) return -EINVAL;
  // Frees any earlier table, then loads just the container found by the scan, since
  // amd_load_container reports an error when another container follows.
  amd_free_equiv_table();
  if (amd_load_container(boot_cpu_data.family, desc.data, desc.size) != ucode_result_ok) {
    amd_free_equiv_table();
    amd_free_cache();
    return -EINVAL;
  }
  // The lookup inside amd_stage_newest_patch needs this signature. Its result is ignored because
  // the call is made for the copy into amd_early_patch.
  ucode_cpu_info[0].cpu_sig.sig = desc.cpuid_1_eax;
  amd_stage_newest_patch(true);
  return 0;
}
