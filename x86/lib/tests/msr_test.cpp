// Tests of the fault-tolerant MSR accessors.
//
// Whether a register is missing is established with a plain RDMSR or WRMSR
// under an expected trap first, so the tests do not depend on one processor
// model.  Under QEMU's TCG no MSR read ever faults (unknown registers read
// as 0), but a write of reserved bits to the PKRS register (0x6e1) does.

#include "nolvo/errno.h"
#include "nolvo/hweight.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"

namespace {

constexpr u32 MSR_TSC = 0x10;
constexpr u32 MSR_APIC_BASE = 0x1b;
constexpr u32 MSR_PKRS = 0x6e1;
constexpr u32 MSR_MTRR_PHYSBASE0 = 0x200;
constexpr u32 MSR_MTRR_PHYSMASK0 = 0x201;

struct probe {
  u32 msr, lo, hi;
};

void plain_rdmsr(void *arg) {
  probe *p = (probe *)arg;
  __asm__ __volatile__("rdmsr" : "=a"(p->lo), "=d"(p->hi) : "c"(p->msr));
}
void plain_wrmsr(void *arg) {
  probe *p = (probe *)arg;
  __asm__ __volatile__("wrmsr" ::"a"(p->lo), "d"(p->hi), "c"(p->msr) : "memory");
}

bool read_faults(u32 msr) {
  probe p = {msr, 0, 0};
  struct ktest_trap_info info;
  return ktest_expect_trap(13, plain_rdmsr, &p, &info);
}
bool write_faults(u32 msr, u64 v) {
  probe p = {msr, (u32)v, (u32)(v >> 32)};
  struct ktest_trap_info info;
  return ktest_expect_trap(13, plain_wrmsr, &p, &info);
}

// Registers that real processors lack; the first one whose read faults.
u32 missing_read_msr() {
  static const u32 candidates[] = {0x12345678, 0x40001000, 0xc0011fff, 0xdeadbeef};
  for (u32 m : candidates)
    if (read_faults(m)) return m;
  return 0;
}

void t_read_present(struct ktest *t) {
  u64 v = 0;
  KT_EXPECT_EQ(t, msr_read_safe(MSR_TSC, &v), 0);
  // The local APIC base register of the boot processor: base 0xfee00000,
  // bit 8 (boot processor) and bit 11 (enabled).
  v = 0;
  KT_ASSERT_EQ(t, msr_read_safe(MSR_APIC_BASE, &v), 0);
  KT_EXPECT_EQ(t, (u32)v & 0xfffff000u, 0xfee00000u);
  KT_EXPECT_EQ(t, (u32)v & 0x900u, 0x900u);

  // The all-register form gives the same value and hands the other
  // registers back as they were.
  u32 regs[MSR_REG_WORDS] = {0x11111111, MSR_APIC_BASE, 0x33333333, 0x44444444,
                             0x55555555, 0x66666666, 0x77777777, 0x88888888};
  KT_ASSERT_EQ(t, rdmsr_safe_regs(regs), 0);
  KT_EXPECT_EQ(t, regs[MSR_REG_AX], (u32)v);
  KT_EXPECT_EQ(t, regs[MSR_REG_DX], (u32)(v >> 32));
  KT_EXPECT_EQ(t, regs[MSR_REG_CX], MSR_APIC_BASE);
  KT_EXPECT_EQ(t, regs[MSR_REG_BX], 0x44444444u);
  KT_EXPECT_EQ(t, regs[MSR_REG_SP_UNUSED], 0x55555555u);
  KT_EXPECT_EQ(t, regs[MSR_REG_BP], 0x66666666u);
  KT_EXPECT_EQ(t, regs[MSR_REG_SI], 0x77777777u);
  KT_EXPECT_EQ(t, regs[MSR_REG_DI], 0x88888888u);
}

void t_read_missing(struct ktest *t) {
  u32 msr = missing_read_msr();
  if (!msr) {
    ktest_note("no probed MSR read faults on this processor; the read fault is not exercised");
    return;
  }
  u64 v = 0x0123456789abcdefull;
  KT_EXPECT_EQ(t, msr_read_safe(msr, &v), -EIO);
  KT_EXPECT_EQ(t, v, 0x0123456789abcdefull);  // left unchanged

  u32 regs[MSR_REG_WORDS] = {0x11111111, msr, 0x33333333, 0x44444444,
                             0x55555555, 0x66666666, 0x77777777, 0x88888888};
  u32 before[MSR_REG_WORDS];
  for (int i = 0; i < MSR_REG_WORDS; i++) before[i] = regs[i];
  KT_EXPECT_EQ(t, rdmsr_safe_regs(regs), -EIO);
  KT_EXPECT_MEMEQ(t, regs, before, sizeof(regs));
  KT_EXPECT_EQ(t, msr_bit_set_safe(msr, 0), -EIO);
  KT_EXPECT_EQ(t, msr_bit_clear_safe(msr, 63), -EIO);
}

// Where no read faults, check at least that each RDMSR of the safe readers
// has an exception-table entry that resumes further on in the same routine
// and leaves the result registers alone (the default kind).
void t_read_fixup_entries(struct ktest *t) {
  static const struct {
    const char *name;
    const u8 *fn;
  } readers[] = {
      {"msr_read_safe", (const u8 *)(void *)msr_read_safe},
      {"rdmsr_safe_regs", (const u8 *)(void *)rdmsr_safe_regs},
  };
  for (const auto &r : readers) {
    int found = 0;
    for (const u8 *p = r.fn; p < r.fn + 128; p++) {
      if (p[0] != 0x0f || p[1] != 0x32) continue;  // RDMSR
      struct saved_regs regs = {};
      regs.ip = (unsigned long)p;
      regs.cs = __KERNEL_CS;
      regs.ax = 0xaaaaaaaa;
      regs.dx = 0xdddddddd;
      if (!x86_fixup_exception(&regs, 13, 0, 0)) continue;
      found++;
      KT_EXPECT_GT(t, regs.ip, (unsigned long)p + 1);
      KT_EXPECT_LT(t, regs.ip, (unsigned long)p + 16);
      KT_EXPECT_EQ(t, regs.ax, 0xaaaaaaaaUL);
      KT_EXPECT_EQ(t, regs.dx, 0xddddddddUL);
    }
    if (!KT_EXPECT_EQ(t, found, 1)) KT_FAIL(t, "%s", r.name);
  }
}

void t_write_fault(struct ktest *t) {
  const u64 bad = 1ull << 63;  // reserved in PKRS
  if (!write_faults(MSR_PKRS, bad)) {
    ktest_note("PKRS accepts reserved bits here; the write fault is not exercised");
    return;
  }
  u64 before = 0;
  bool readable = msr_read_safe(MSR_PKRS, &before) == 0;

  KT_EXPECT_EQ(t, msr_write_safe(MSR_PKRS, &bad), -EIO);

  u32 regs[MSR_REG_WORDS] = {0, MSR_PKRS, 0x80000000u, 0x44444444,
                             0x55555555, 0x66666666, 0x77777777, 0x88888888};
  u32 saved[MSR_REG_WORDS];
  for (int i = 0; i < MSR_REG_WORDS; i++) saved[i] = regs[i];
  KT_EXPECT_EQ(t, wrmsr_safe_regs(regs), -EIO);
  KT_EXPECT_MEMEQ(t, regs, saved, sizeof(regs));

  // The read succeeds, the write of the new value faults.
  if (readable && !(before >> 63)) KT_EXPECT_EQ(t, msr_bit_set_safe(MSR_PKRS, 63), -EIO);

  u64 after = 0;
  if (readable) {
    KT_EXPECT_EQ(t, msr_read_safe(MSR_PKRS, &after), 0);
    KT_EXPECT_EQ(t, after, before);
  }
}

// Bit updates on the first variable-range MTRR base, a full 64-bit register
// under QEMU, while its range is disabled (mask register bit 11 clear); the
// original value is put back.
void t_bit_set_clear(struct ktest *t) {
  u64 mask = 0, orig = 0;
  if (msr_read_safe(MSR_MTRR_PHYSMASK0, &mask) || (mask & 0x800) ||
      msr_read_safe(MSR_MTRR_PHYSBASE0, &orig)) {
    ktest_note("no idle MTRR range to scribble on; bit updates not exercised");
    return;
  }
  const u64 zero = 0, top = 1ull << 63;
  if (msr_write_safe(MSR_MTRR_PHYSBASE0, &top)) {
    ktest_note("MTRR base rejects bit 63; bit updates not exercised");
    return;
  }
  u64 v = 0;
  KT_EXPECT_EQ(t, msr_read_safe(MSR_MTRR_PHYSBASE0, &v), 0);
  if (v != top) {
    ktest_note("MTRR base does not keep bit 63; bit updates not exercised");
    msr_write_safe(MSR_MTRR_PHYSBASE0, &orig);
    return;
  }

  static const struct {
    bool set;
    u8 bit;
    int result;
    u64 after;
  } steps[] = {
      {false, 63, 1, 0},                   // only bit 63 set: clearing writes 0
      {false, 63, 0, 0},                   // already clear
      {true, 5, 1, 0x20},
      {true, 5, 0, 0x20},                  // already set
      {true, 32, 1, 0x100000020ull},       // bits 32-63 land in the high half
      {true, 63, 1, 0x8000000100000020ull},
      {false, 0, 0, 0x8000000100000020ull},
      {false, 32, 1, 0x8000000000000020ull},
      {true, 64, -EINVAL, 0x8000000000000020ull},
      {false, 64, -EINVAL, 0x8000000000000020ull},
      {true, 255, -EINVAL, 0x8000000000000020ull},
  };
  for (const auto &s : steps) {
    int r = s.set ? msr_bit_set_safe(MSR_MTRR_PHYSBASE0, s.bit)
                  : msr_bit_clear_safe(MSR_MTRR_PHYSBASE0, s.bit);
    KT_EXPECT_EQ(t, r, s.result);
    v = ~0ull;
    KT_EXPECT_EQ(t, msr_read_safe(MSR_MTRR_PHYSBASE0, &v), 0);
    if (!KT_EXPECT_EQ(t, v, s.after)) KT_FAIL(t, "%s bit %u", s.set ? "set" : "clear", s.bit);
  }
  KT_EXPECT_EQ(t, msr_write_safe(MSR_MTRR_PHYSBASE0, &zero), 0);
  KT_EXPECT_EQ(t, msr_write_safe(MSR_MTRR_PHYSBASE0, &orig), 0);
}

// The per-processor value records hold one 64-bit value seen as two halves;
// the accessors and the software population count are offered to modules.
void t_msrs_and_exports(struct ktest *t) {
  struct msr_value *msrs = msrs_alloc();
  if (!KT_EXPECT_TRUE(t, msrs != nullptr)) return;
  KT_EXPECT_EQ(t, (unsigned long)msrs % 4, 0ul);
  msrs->q = 0x1122334455667788ull;
  KT_EXPECT_EQ(t, msrs->l, 0x55667788u);
  KT_EXPECT_EQ(t, msrs->h, 0x11223344u);
  msrs_free(msrs);
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(msrs_alloc),      KTEST_EXPORT(msrs_free),      KTEST_EXPORT(rdmsr_safe_regs),
      KTEST_EXPORT(wrmsr_safe_regs), KTEST_EXPORT(__sw_hweight32), KTEST_EXPORT(__sw_hweight64),
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case msr_cases[] = {
    KTEST_CASE(t_msrs_and_exports),
    KTEST_CASE(t_read_present),
    KTEST_CASE(t_read_missing),
    KTEST_CASE(t_read_fixup_entries),
    KTEST_CASE(t_write_fault),
    KTEST_CASE(t_bit_set_clear),
};

}  // namespace

KTEST_SUITE(msr, msr_cases);
