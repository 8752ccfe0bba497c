// The vendor set-up code's view of the processor (see probe.h).
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "probe.h"

// Routes processor accesses either to the hardware or to an installed table of answers. Every
// accessor looks at this one pointer on each call: null means the real instruction or port,
// anything else means a lookup in the table. Writes change the table itself, so later reads see
// them and the installer can inspect the result afterwards.
static struct probe_table *probe_active;

// Only the pointer is kept, so the table must stay alive while installed. Handing the returned
// value back to this function restores the earlier state.
struct probe_table *cpu_probe_install(struct probe_table *table) {
  struct probe_table *old = probe_active;
  probe_active = table;
  return old;
}

// The result points into the table, so changes through it last; with duplicate numbers the first
// entry wins. The table must not be null.
struct probe_msr *cpu_probe_find_msr(struct probe_table *t, u32 msr) {
  for (unsigned int i = 0; i < t->nmsrs; i++)
    if (t->msrs[i].msr == msr) return &t->msrs[i];
  return nullptr;
}

void probe_cpuid_count(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d) {
  struct probe_table *t = probe_active;
  if (!t) return cpuid_count(leaf, sub, a, b, c, d);
  *a = *b = *c = *d = 0;
  for (unsigned int i = 0; i < t->nleaves; i++) {
    const struct probe_cpuid_leaf *l = &t->leaves[i];
    // Both numbers must match: a leaf listed only with subleaf 1 is not found by probe_cpuid,
    // which asks for subleaf 0.
    if (l->leaf != leaf || l->sub != sub) continue;
    *a = l->regs[0];
    *b = l->regs[1];
    *c = l->regs[2];
    *d = l->regs[3];
    return;
  }
}

u32 probe_cpuid_eax(u32 leaf) { u32 a, b, c, d; probe_cpuid(leaf, &a, &b, &c, &d); return a; }
u32 probe_cpuid_ebx(u32 leaf) { u32 a, b, c, d; probe_cpuid(leaf, &a, &b, &c, &d); return b; }
u32 probe_cpuid_ecx(u32 leaf) { u32 a, b, c, d; probe_cpuid(leaf, &a, &b, &c, &d); return c; }
u32 probe_cpuid_edx(u32 leaf) { u32 a, b, c, d; probe_cpuid(leaf, &a, &b, &c, &d); return d; }

int probe_msr_read(u32 msr, u64 *value) {
  struct probe_table *t = probe_active;
  if (!t) return msr_read_safe(msr, value);
  struct probe_msr *m = cpu_probe_find_msr(t, msr);
  if (!m) return -EIO;
  *value = m->value;
  return 0;
}

int probe_msr_write(u32 msr, u64 value) {
  struct probe_table *t = probe_active;
  if (!t) return msr_write_safe(msr, &value);
  struct probe_msr *m = cpu_probe_find_msr(t, msr);
  // A refused write changes neither the value nor the write count, so the count holds accepted
  // writes only.
  if (!m || m->read_only) return -EIO;
  m->value = value;
  m->writes++;
  return 0;
}

// With a table, returns 1 if the bit changed, 0 if it already had the wanted state, or a negative
// error. For value 5, setting bit 1 writes 7 and gives 1; setting bit 2 gives 0.
static int probe_msr_bit(u32 msr, u8 bit, bool set) {
  if (!probe_active) return set ? msr_bit_set_safe(msr, bit) : msr_bit_clear_safe(msr, bit);
  // Shifting a 64-bit value by 64 or more is undefined, so this must come before the mask is
  // built.
  if (bit > 63) return -EINVAL;
  u64 v;
  int err = probe_msr_read(msr, &v);
  if (err) return err;
  u64 nv = set ? v | (1ULL << bit) : v & ~(1ULL << bit);
  // Skipping the write keeps the count unchanged and lets a read-only register that already has
  // the wanted state succeed.
  if (nv == v) return 0;
  err = probe_msr_write(msr, nv);
  return err ? err : 1;
}

int probe_msr_bit_set(u32 msr, u8 bit) { return probe_msr_bit(msr, bit, true); }
int probe_msr_bit_clear(u32 msr, u8 bit) { return probe_msr_bit(msr, bit, false); }

int probe_rdmsr_regs(u32 regs[8]) {
  if (!probe_active) return rdmsr_safe_regs(regs);
  u64 v;
  if (probe_msr_read(regs[MSR_REG_CX], &v)) return -EIO;
  regs[MSR_REG_AX] = (u32)v;
  regs[MSR_REG_DX] = (u32)(v >> 32);
  return 0;
}

int probe_wrmsr_regs(u32 regs[8]) {
  if (!probe_active) return wrmsr_safe_regs(regs);
  // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32.
  return probe_msr_write(regs[MSR_REG_CX], ((u64)regs[MSR_REG_DX] << 32) | regs[MSR_REG_AX]);
}

u8 probe_cyrix_read(u8 reg) {
  struct probe_table *t = probe_active;
  if (!t) {
    // The index port selects the register that the data port then reaches, so the order is fixed.
    outb(reg, 0x22);
    return inb(0x23);
  }
  return t->cyrix_ports ? t->cyrix_regs[reg] : 0xff;
}

void probe_cyrix_write(u8 reg, u8 value) {
  struct probe_table *t = probe_active;
  if (!t) {
    outb(reg, 0x22);
    outb(value, 0x23);
    return;
  }
  // Dropped writes are silent; a caller learns of them only by reading back.
  if (t->cyrix_ports && !t->cyrix_fixed[reg]) t->cyrix_regs[reg] = value;
}

u32 probe_pci_read32(u8 bus, u8 dev, u8 fn, u16 offset) {
  struct probe_table *t = probe_active;
  if (t) {
    for (unsigned int i = 0; i < t->npci; i++) {
      const struct probe_pci_reg *r = &t->pci[i];
      // Table entries must carry offsets that are multiples of 4: a request for 0x0a matches the
      // entry at 0x08.
      if (r->bus == bus && r->dev == dev && r->fn == fn && r->offset == (offset & ~3u)) return r->value;
    }
    return 0xffffffff;
  }
  // Device 2, function 1, offset 0x44 on bus 0 gives 0x80001144. The address must go out before
  // the data port is read.
  outl(0x80000000u | (u32)bus << 16 | (u32)dev << 11 | (u32)fn << 8 | (offset & 0xfc), 0xcf8);
  return inl(0xcfc);
}

u16 probe_pci_read16(u8 bus, u8 dev, u8 fn, u16 offset) {
  // Offset 0x0a has bit 1 set, so the dword at 0x08 is shifted by 16 and its upper half returned.
  return (u16)(probe_pci_read32(bus, dev, fn, offset) >> (8 * (offset & 2)));
}

// With a table the bits only accumulate in it, and the running processor's CR0 stays as it is.
void probe_cr0_set(unsigned long bits) {
  if (probe_active) probe_active->cr0_set |= bits;
  else native_write_cr0(read_cr0() | bits);
}
