// AMD instruction-based sampling: what its suite and the register model
// reach.
#pragma once

#include "nolvo/types.h"

struct pmu;

enum : u32 {
  MSR_AMD64_IBSFETCHCTL = 0xC0011030,
  MSR_AMD64_IBSOPCTL = 0xC0011033,
  MSR_AMD64_IBSCTL = 0xC001103A,
};

// Capability bits.
enum : u32 {
  IBS_CAPS_AVAIL = 0x1,
  IBS_CAPS_FETCHSAM = 0x2,
  IBS_CAPS_OPSAM = 0x4,
  IBS_CAPS_RDWROPCNT = 0x8,
  IBS_CAPS_OPCNT = 0x10,
  IBS_CAPS_BRNTRGT = 0x20,
  IBS_CAPS_OPCNTEXT = 0x40,
  IBS_CAPS_RIPINVALIDCHK = 0x80,
  IBS_CAPS_FETCHCTLEXTD = 0x200,
  IBS_CAPS_OPDATA4 = 0x400,
  IBS_CAPS_DEFAULT = 0x7,
};

// The extended local-vector-table entry programming (offset, vector,
// message type, mask): the local APIC's, replaced by the register model.
extern int (*ibs_eilvt_setup)(u8 offset, u8 vector, u8 msg_type, u8 mask);
enum : u8 { IBS_EILVT_MSG_FIX = 0, IBS_EILVT_MSG_NMI = 4 };

extern struct pmu *const ibs_fetch_pmu, *const ibs_op_pmu;
// The boot set-up: 0 or a negative error; the tear-down of a successful one.
int amd_ibs_init(void);
void amd_ibs_exit(void);
// The NMI handler "perf_ibs".
int perf_ibs_nmi_handler(unsigned int cls, struct saved_regs *regs);
