// Shared by the microcode loader's core and its vendor back-ends.
#pragma once

#include "nolvo/x86/microcode.h"
#include "nolvo/x86/segment.h"

// A pointer usable before paging (physical) or after it.
template <typename T> static inline T *ucode_ptr(T *p, bool physical) {
  return physical ? (T *)((uintptr_t)p - __PAGE_OFFSET) : p;
}

static inline void ucode_cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d) {
  __asm__ __volatile__("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

// Plain MSR access for the early paths (no exception table before paging).
static inline u64 ucode_rdmsr(u32 msr) {
  u32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (u64)hi << 32 | lo;
}
static inline void ucode_wrmsr(u32 msr, u64 v) {
  __asm__ __volatile__("wrmsr" ::"c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}

extern struct mutex microcode_cache_lock;

// ---- Intel ----

struct microcode_header_intel {
  u32 hdrver;
  u32 rev;
  u32 date;
  u32 sig;
  u32 cksum;
  u32 ldrver;
  u32 pf;
  u32 datasize;
  u32 totalsize;
  u32 reserved[3];
};
static_assert(sizeof(microcode_header_intel) == 48);

struct extended_sigtable {
  u32 count;
  u32 cksum;
  u32 reserved[3];
};
static_assert(sizeof(extended_sigtable) == 20);

struct extended_signature {
  u32 sig;
  u32 pf;
  u32 cksum;
};
static_assert(sizeof(extended_signature) == 12);

static inline u32 intel_data_size(const struct microcode_header_intel *h) { return h->datasize ? h->datasize : 2000; }
static inline u32 intel_total_size(const struct microcode_header_intel *h) {
  return h->datasize ? h->totalsize : 2048;
}

bool intel_signature_matches(u32 sig, u32 pf, const void *patch);
int intel_sanity_check(const void *patch, bool report);
void *intel_scan_blob(void *data, size_t size, struct cpu_signature *csig, bool save);
void intel_save_patch(const struct cpu_signature *csig, const void *patch, size_t size);
enum ucode_result intel_load_from_buffer(int cpu, const void *buf, size_t size, bool user);
extern unsigned long intel_early_patch;

// ---- AMD ----

#define UCODE_MAGIC 0x00414d44
#define UCODE_EQUIV_CPU_TABLE_TYPE 0
#define UCODE_UCODE_TYPE 1
#define CONTAINER_HDR_SZ 12
#define SECTION_HDR_SIZE 8
#define PATCH_MAX_SIZE 12288

struct equiv_cpu_entry {
  u32 installed_cpu;
  u32 fixed_errata_mask;
  u32 fixed_errata_compare;
  u16 equiv_cpu;
  u16 res;
} __attribute__((packed));
static_assert(sizeof(equiv_cpu_entry) == 16);

struct microcode_header_amd {
  u32 data_code;
  u32 patch_id;
  u16 mc_patch_data_id;
  u8 mc_patch_data_len;
  u8 init_flag;
  u32 mc_patch_data_checksum;
  u32 nb_dev_id;
  u32 sb_dev_id;
  u16 processor_rev_id;
  u8 nb_rev_id;
  u8 sb_rev_id;
  u8 bios_api_rev;
  u8 reserved1[3];
  u32 match_reg[8];
} __attribute__((packed));
static_assert(sizeof(microcode_header_amd) == 64);

// A container found by the early scan, with the patch for this processor.
struct amd_cont_desc {
  const struct microcode_header_amd *mc;
  u32 cpuid_1_eax;
  u32 psize;
  const u8 *data;
  size_t size;
};

int amd_verify_patch(unsigned int family, const u8 *section, size_t remaining, u32 *size_out, bool early);
enum ucode_result amd_load_container(unsigned int family, const u8 *data, size_t size);
void amd_scan_containers(const u8 *data, size_t size, struct amd_cont_desc *desc);
struct ucode_patch *amd_find_patch(int cpu);
void amd_free_equiv_table(void);
void amd_free_cache(void);
enum ucode_result amd_stage_newest_patch(bool save);
extern u32 amd_early_patch_level;
