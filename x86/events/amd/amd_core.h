// What the AMD core PMU's files and its suite share: the northbridge
// record, the selection the boot set-up calls, the virtualisation switches
// and the IBS capability word.
#pragma once

#include "nolvo/x86/pmu.h"

// AMD event-select bits beyond the generic ones.
enum : u64 {
  AMD64_EVENTSEL_EVENT = 0xFFull | (0xFull << 32),  // event bits 7-0 and 11-8
  AMD64_EVENTSEL_GUESTONLY = 1ull << 40,
  AMD64_EVENTSEL_HOSTONLY = 1ull << 41,
  AMD64_RAW_EVENT_MASK = 0xFFF84FFFFull,
  AMD64_NB_EVENT_GROUP = 0xE0ull,                   // select bits 7-5 all set: a northbridge event
};

enum : u32 {
  MSR_K7_EVNTSEL0 = 0xC0010000,
  MSR_K7_PERFCTR0 = 0xC0010004,
  MSR_F15H_PERF_CTL = 0xC0010200,
  MSR_F15H_PERF_CTR = 0xC0010201,
};

// The northbridge record: one per northbridge, shared by the cores of the node.
struct amd_nb {
  int nb_id;     // -1 until known
  int refcnt;
  struct perf_event *owners[X86_PMC_IDX_MAX];
  struct counter_constraint event_constraints[X86_PMC_IDX_MAX];  // counter i alone
};

// The AMD selection of the boot set-up (Hygon's too): 0, or -ENODEV.
int amd_pmu_init(void);
// The 12-bit event code of a configuration.
static inline u64 amd_get_event_code(u64 config) { return ((config >> 24) & 0xF00) | (config & 0xFF); }
// A fresh northbridge record (id -1), or none.
struct amd_nb *amd_alloc_nb(void);
// The NMI window end (jiffies) of this CPU, for the suite.
extern unsigned long amd_nmi_window_end;

// For the hypervisor: count in the guest too (enable) or the host only (disable).
void amd_pmu_enable_virt(void);
void amd_pmu_disable_virt(void);

// The IBS capability word: 0 before its boot set-up or without IBS.
u32 get_ibs_caps(void);
