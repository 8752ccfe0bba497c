// The microcode loader: the per-CPU signature record, the vendor operation
// table and the early entry points (the boot processor's runs before
// paging, at physical addresses).
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct device;

enum ucode_result {
  ucode_result_ok = 0,       // nothing to do / already current
  ucode_result_new = 1,      // a newer patch was found and selected
  ucode_result_updated = 2,  // a patch was applied
  ucode_result_none = 3,
  ucode_result_error = 4,
};

struct cpu_signature {
  u32 sig;  // CPUID leaf 1 EAX
  u32 pf;   // Intel: 1 << platform id; 0 when not read
  u32 rev;  // revision or AMD patch level
};

struct cpu_microcode_state {
  struct cpu_signature cpu_sig;
  bool valid;
  void *mc;  // the patch selected for this CPU, or null
};

struct microcode_vendor_ops {
  enum ucode_result (*load_from_user)(int cpu, const void __user *buf, size_t size);
  enum ucode_result (*load_from_firmware)(int cpu, struct device *device, bool refresh);
  void (*forget_cpu)(int cpu);
  enum ucode_result (*apply)(int cpu);
  int (*read_cpu_signature)(int cpu, struct cpu_signature *csig);
};

// A cached patch: Intel keeps a whole patch, AMD the patch body with its id
// and equivalence id.
struct ucode_patch {
  struct list_head plist;
  void *data;
  size_t size;
  u32 patch_id;
  u16 equiv_cpu;
};

// A found blob.
struct ucode_blob {
  void *data;
  size_t size;
};

extern struct cpu_microcode_state ucode_cpu_info[1];
extern bool microcode_loader_off;
extern struct list_head microcode_patch_cache;
extern bool initrd_released;

#define MICROCODE_VENDOR_INTEL 0
#define MICROCODE_VENDOR_AMD 2

extern "C" void microcode_load_boot_cpu(void);
void microcode_load_early_secondary(void);
void microcode_reload_early(void);
// Looks "kernel/x86/microcode/<vendor>.bin" up in the initial RAM
// filesystem; `physical` before paging.
struct ucode_blob microcode_find_in_initrd(const char *path, bool physical);
bool builtin_firmware_lookup(struct ucode_blob *blob, const char *name);
unsigned int microcode_cpuid_vendor(void);

// Back-ends.
const struct microcode_vendor_ops *intel_init_microcode(void);
const struct microcode_vendor_ops *amd_init_microcode(void);
void intel_load_boot_cpu(bool physical);
void amd_load_boot_cpu(bool physical);
void intel_load_early_secondary(void);
void amd_load_early_secondary(void);
void intel_reload_after_resume(void);
void amd_reload_after_resume(void);
int intel_save_from_initrd(void);
int amd_save_from_initrd(void);
// The "updated early" message of the boot processor's early update,
// printed once from the per-CPU set-up.
void intel_report_early_update(void);
