// The local APIC: the driver record behind `apic` ("default" and "noop"),
// register set-up and shut-down, the error and spurious interrupts, the
// interrupt-mode choice at start-up (8259, virtual wire, symmetric I/O),
// the processors the firmware lists, and the APIC timer as a clock-event
// device with its calibration against the PM timer, the TSC or jiffies.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/bitops.h"
#include "nolvo/clockchips.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/irqdesc.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/x86/x86_init.h"

// ---------------------------------------------------------------------------
// State.

bool lapic_disabled;
int apic_verbosity;
// Chosen by lapic_irq_mode_select and acted on by lapic_irq_mode_setup, so the choice has to come
// first.
int apic_intr_mode;
int pic_mode;
int smp_found_config;
unsigned long lapic_phys_base = APIC_DEFAULT_PHYS_BASE;
// Virtual address of the register page, zero until lapic_map has run. The two accessors below add
// the register offset without a check, so lapic_soft_disable and other functions that may run
// without a mapping test it first.
static unsigned long lapic_mapped;
// Set when this kernel itself switched the APIC on through the MSR. lapic_soft_disable then clears
// the MSR bit again; otherwise it leaves the firmware's setting alone.
static bool lapic_enabled_via_msr;
int boot_cpu_physical_apicid = -1;
EXPORT_SYMBOL(boot_cpu_physical_apicid);
static u8 boot_cpu_apic_version;
// One bit per APIC ID, 256 in all. lapic_register_processor fills it from the firmware's list, and
// lapic_irq_mode_setup later rebuilds it from the ID read from the boot processor itself.
static unsigned long present_apic_map[256 / BITS_PER_LONG];
static unsigned int num_processors;
static unsigned int disabled_cpus;
static unsigned int max_physical_apicid;
static int cpu0_apicid = -1;
static bool boot_cpu_seen;
// 0xff means not known yet. Registration stores the expected value, which lapic_setup_boot_cpu
// compares with the LDR.
static u32 cpu0_logical_id = 0xff;
// 0xff means that the command line named no processor to leave out.
static unsigned int disable_cpu_apicid = 0xff;
static int apic_extnmi;  // 0 bsp, 1 all, 2 none
static bool lapic_timer_disabled;
bool local_apic_timer_c2_ok;
EXPORT_SYMBOL_GPL(local_apic_timer_c2_ok);
static bool apic_driver_chosen;
// CPU 0's APIC ID as the kernel and the firmware know it, and its ACPI
// processor ID.
u16 x86_cpu_to_apicid = 0xffff;
EXPORT_SYMBOL(x86_cpu_to_apicid);
u16 x86_bios_cpu_apicid = 0xffff;
EXPORT_SYMBOL(x86_bios_cpu_apicid);
u32 x86_cpu_to_acpiid = 0xffffffffu;
EXPORT_SYMBOL(x86_cpu_to_acpiid);

// Register accesses have side effects, so volatile keeps the compiler from merging, dropping or
// reordering them among themselves.
static inline u32 mmio_read(u32 reg) { return *(volatile u32 *)(lapic_mapped + reg); }
static inline void mmio_write(u32 reg, u32 v) { *(volatile u32 *)(lapic_mapped + reg) = v; }

// ---------------------------------------------------------------------------
// The drivers.

static void default_eoi(u32 reg, u32 v) { mmio_write(reg, v); }
static void default_write(u32 reg, u32 v) { mmio_write(reg, v); }
static u32 default_read(u32 reg) { return mmio_read(reg); }

static void default_icr_wait(void) {
  while (mmio_read(APIC_ICR) & APIC_ICR_BUSY) __builtin_ia32_pause();
}

// Waits at most 1000 rounds of 100 microseconds, about 100 ms in all, and returns the busy bit, so
// zero means that the ICR is free. The rounds are counted in irq_stat.
static u32 default_icr_wait_timeout(void) {
  for (int i = 0; i < 1000 && (mmio_read(APIC_ICR) & APIC_ICR_BUSY); i++) {
    irq_stat.icr_read_retry_count++;
    __udelay(100);
  }
  return mmio_read(APIC_ICR) & APIC_ICR_BUSY;
}

static void shorthand_send(u32 shorthand, unsigned int vector) {
  // Interrupts stay off so that a handler sending its own IPI cannot get in between the wait and
  // the write.
  unsigned long flags = arch_local_irq_save();
  // Vector 2 is the NMI. It is sent by delivery mode instead of vector number, and its wait is
  // bounded so that a busy bit that stays set cannot hang the sender; other vectors wait without a
  // limit.
  if (vector == 2u)
    default_icr_wait_timeout();
  else
    default_icr_wait();
  mmio_write(APIC_ICR, shorthand | (vector == 2u ? APIC_DM_NMI : vector));
  arch_local_irq_restore(flags);
}

static void default_send_mask(const unsigned long *mask, unsigned int vector) {
  unsigned long m = *mask;
  // Bit 0, CPU 0, is the one valid target here. Other bits are reported once and dropped, and a
  // mask that is then empty sends nothing.
  WARN_ONCE(m & ~1ul, "Sending IPI to offline CPUs %lx\n", m);
  m &= 1ul;
  if (!m) return;
  unsigned long flags = arch_local_irq_save();
  if (vector == 2u)
    default_icr_wait_timeout();
  else
    default_icr_wait();
  // Writing the low ICR word is what sends the IPI, so the destination has to be in ICR2 before
  // it. Here m is 1, which gives 0x01000000, the logical ID that default_ldr_init assigns.
  mmio_write(APIC_ICR2, (u32)m << 24);
  mmio_write(APIC_ICR, APIC_DEST_LOGICAL | (vector == 2u ? APIC_DM_NMI : vector));
  arch_local_irq_restore(flags);
}

static void default_send_cpu(unsigned int cpu, unsigned int vector) {
  unsigned long mask = 1ul << cpu;
  default_send_mask(&mask, vector);
}
static void default_send_mask_others(const unsigned long *, unsigned int) {}
static void default_send_others(unsigned int v) { shorthand_send(APIC_DEST_ALLBUT, v); }
static void default_send_all(unsigned int v) { shorthand_send(APIC_DEST_ALLINC, v); }
static void default_send_self(unsigned int v) { shorthand_send(APIC_DEST_SELF, v); }
static u32 dest_id_of_cpu(unsigned int cpu) { return 1u << cpu; }
static u64 default_command_read(void) { return (u64)mmio_read(APIC_ICR2) << 32 | mmio_read(APIC_ICR); }
static void default_command_write(u32 low, u32 dest) {
  // An IPI sent by an interrupt handler between the two writes would replace the destination, and
  // this command would go to the wrong place.
  unsigned long flags = arch_local_irq_save();
  mmio_write(APIC_ICR2, dest << 24);
  mmio_write(APIC_ICR, low);
  arch_local_irq_restore(flags);
}
static int default_probe(void) { return 1; }
static bool apic_id_ok(unsigned int id) { return id <= 0xfe; }
static bool default_apic_id_present(void) {
  return test_bit(lapic_read_own_id(), present_apic_map);
}
static bool apic_id_in_map(const unsigned long *map, unsigned int id) { return test_bit(id, map); }
static void default_ldr_init(void) {
  mmio_write(APIC_DFR, APIC_DFR_FLAT);
  // In flat mode the logical ID is a bit mask in the top byte. 1 << 24 gives the value 0x01, the
  // same as dest_id_of_cpu(0), and the bits outside the ID field are kept.
  mmio_write(APIC_LDR, (mmio_read(APIC_LDR) & ~APIC_LDR_MASK) | (1u << 24));
}
static void ioapic_id_map(const unsigned long *map, unsigned long *out) { memcpy(out, map, 32); }
static void default_routing_setup(void) {}
// Returns 0xff for a CPU other than 0 and as long as no processor is registered; apic_id_ok
// rejects that value.
static int cpu_to_apic_id(unsigned int cpu) { return cpu == 0 && cpu0_apicid >= 0 ? cpu0_apicid : 0xff; }
static void apic_id_to_present_map(unsigned int id, unsigned long *out) {
  memset(out, 0, 32);
  set_bit(id, out);
}
static bool apic_id_is_present(unsigned int id) { return test_bit(id, present_apic_map); }
static unsigned int default_package_id(unsigned int id, unsigned int shift) { return id >> shift; }
static unsigned int default_apic_id_from_reg(u32 value) {
  unsigned int id = value >> 24;
  // Older APICs have 4-bit IDs. With version 0x11 and no extended-ID feature, a register value of
  // 0x12000000 gives 0x12 & 0xf = 2; with version 0x14 it gives 0x12. The version must therefore
  // be known before an ID is read.
  if ((boot_cpu_apic_version & 0xff) < 0x14 && !boot_cpu_has(X86_FEATURE_EXTD_APICID)) id &= 0xf;
  return id;
}
static void remote_apic_query(unsigned int) {}
static u32 early_logical_id(unsigned int cpu) { return 1u << cpu; }

static struct apic_driver apic_default = {
    .eoi_send = default_eoi,
    .reg_write = default_write,
    .reg_read = default_read,
    .icr_wait_idle = default_icr_wait,
    .icr_wait_idle_timeout = default_icr_wait_timeout,
    .ipi_send_cpu = default_send_cpu,
    .ipi_send_mask = default_send_mask,
    .ipi_send_mask_others = default_send_mask_others,
    .ipi_send_others = default_send_others,
    .ipi_send_all = default_send_all,
    .ipi_send_self = default_send_self,
    .logical_dest_flag = APIC_DEST_LOGICAL,
    .esr_disabled = 0,
    .msi_delivery_mode = 0,
    .msi_dest_logical = 1,
    .dest_id_of_cpu = dest_id_of_cpu,
    .command_read = default_command_read,
    .command_write = default_command_write,
    .probe = default_probe,
    .apic_id_ok = apic_id_ok,
    .apic_id_present = default_apic_id_present,
    .apic_id_in_map = apic_id_in_map,
    .ldr_init = default_ldr_init,
    .ioapic_id_map = ioapic_id_map,
    .routing_setup = default_routing_setup,
    .cpu_to_apic_id = cpu_to_apic_id,
    .apic_id_to_present_map = apic_id_to_present_map,
    .apic_id_is_present = apic_id_is_present,
    .package_id = default_package_id,
    .apic_id_from_reg = default_apic_id_from_reg,
    .remote_apic_query = remote_apic_query,
    .early_logical_id = early_logical_id,
    .name = "default",
};

// The noop driver: a one-time warning when it is used although the
// processor has a local APIC that is not disabled.
static void noop_warn(void) {
  WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !lapic_disabled);
}
static void noop_eoi(u32, u32) { noop_warn(); }
static void noop_write(u32, u32) { noop_warn(); }
// With a zero version register lapic_max_lvt_index answers 2, so code that asks it leaves the
// optional LVT entries alone.
static u32 noop_read(u32) {
  noop_warn();
  return 0;
}
static void noop_void(void) {}
static u32 noop_u32(void) { return 0; }
static void noop_cpu(unsigned int, unsigned int) {}
static void noop_mask(const unsigned long *, unsigned int) {}
static void noop_vec(unsigned int) {}
static u64 noop_command_read(void) { return 0; }
static void noop_command_write(u32, u32) {}
static int noop_probe(void) { return 0; }
static bool noop_apic_id_present(void) { return test_bit(0, present_apic_map); }
static unsigned int noop_package_id(unsigned int, unsigned int) { return 0; }
static unsigned int noop_id_from_reg(u32) { return 0; }
static int noop_wake(unsigned int, unsigned long) { return -1; }
static u32 noop_early_logical_id(unsigned int) { return 0xff; }

// Members not named here are null. routing_setup is one of them, which is why lapic_irq_mode_setup
// tests it before the call.
static struct apic_driver apic_noop = {
    .eoi_send = noop_eoi,
    .reg_write = noop_write,
    .reg_read = noop_read,
    .icr_wait_idle = noop_void,
    .icr_wait_idle_timeout = noop_u32,
    .ipi_send_cpu = noop_cpu,
    .ipi_send_mask = noop_mask,
    .ipi_send_mask_others = noop_mask,
    .ipi_send_others = noop_vec,
    .ipi_send_all = noop_vec,
    .ipi_send_self = noop_vec,
    .logical_dest_flag = APIC_DEST_LOGICAL,
    .esr_disabled = 0,
    .msi_delivery_mode = 0,
    .msi_dest_logical = 1,
    .dest_id_of_cpu = dest_id_of_cpu,
    .command_read = noop_command_read,
    .command_write = noop_command_write,
    .probe = noop_probe,
    .apic_id_ok = apic_id_ok,
    .apic_id_present = noop_apic_id_present,
    .apic_id_in_map = apic_id_in_map,
    .ldr_init = noop_void,
    .ioapic_id_map = ioapic_id_map,
    .cpu_to_apic_id = cpu_to_apic_id,
    .apic_id_to_present_map = apic_id_to_present_map,
    .apic_id_is_present = apic_id_is_present,
    .package_id = noop_package_id,
    .apic_id_from_reg = noop_id_from_reg,
    .wake_secondary = noop_wake,
    .early_logical_id = noop_early_logical_id,
    .name = "noop",
};

// Points at a working driver from the start, because lapic_map reads the boot processor's ID
// through it before a driver has been probed.
struct apic_driver *apic = &apic_default;
EXPORT_SYMBOL_GPL(apic);
// Candidates for the probe and for the "apic=" word. The noop driver is not among them; it is
// installed by apic_use_noop.
static struct apic_driver *const apic_drivers[] = {&apic_default};

// ---------------------------------------------------------------------------
// Services of the rest of the kernel.

void apic_eoi(void) { apic->eoi_send(APIC_EOI, 0); }
u32 apic_reg_read(u32 reg) { return apic->reg_read(reg); }
void apic_reg_write(u32 reg, u32 v) { apic->reg_write(reg, v); }
u32 apic_dest_id_of_cpu(unsigned int cpu) { return apic->dest_id_of_cpu(cpu); }
void apic_ipi_send_cpu(unsigned int cpu, unsigned int vector) { apic->ipi_send_cpu(cpu, vector); }
void apic_send_self_ipi(unsigned int vector) { apic->ipi_send_self(vector); }
void apic_icr_wait_idle(void) { apic->icr_wait_idle(); }

// The local APIC delivers interrupts once it is mapped and the machine left
// PIC mode.
bool x86_local_apic_in_use(void) { return lapic_mapped && apic_intr_mode != APIC_PIC; }

unsigned int lapic_read_own_id(void) { return apic->apic_id_from_reg(apic->reg_read(APIC_ID)); }

// The high nibble of the version tells the two kinds apart: 0x14 is an integrated APIC, 0x04 a
// separate 82489DX, which has no error status register.
static inline bool lapic_is_integrated(void) { return (boot_cpu_apic_version & 0xf0) != 0; }

int lapic_max_lvt_index(void) {
  u32 v = apic_reg_read(APIC_LVR);
  // Bits 16 to 23 hold the index of the last LVT entry: 0x00050014 gives 5. An 82489DX is taken to
  // end at index 2, which covers the timer, LINT0 and LINT1.
  return (v & 0xf0) ? (int)((v >> 16) & 0xff) : 2;
}

unsigned int lapic_physical_broadcast(void) {
  // The broadcast ID has all ID bits set, so it is 0xff where IDs have 8 bits and 0xf where they
  // have 4.
  if ((boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf) ||
      boot_cpu_data.x86_vendor == X86_VENDOR_HYGON || boot_cpu_apic_version >= 0x14)
    return 0xff;
  return 0xf;
}

bool lapic_cpu_id_matches(unsigned int cpu, u64 id) { return cpu == 0 && (u64)cpu0_apicid == id; }

// ---------------------------------------------------------------------------
// Register set-up.

void lapic_mask_all_lvt(void) {
  int n = lapic_max_lvt_index();
  // Masking an entry whose vector is zero can itself raise an APIC error, so the error entry is
  // masked first, and with a valid vector.
  if (n >= 3) apic_reg_write(APIC_LVTERR, APIC_LVT_MASKED | ERROR_APIC_VECTOR);
  apic_reg_write(APIC_LVTT, apic_reg_read(APIC_LVTT) | APIC_LVT_MASKED);
  apic_reg_write(APIC_LVT0, apic_reg_read(APIC_LVT0) | APIC_LVT_MASKED);
  apic_reg_write(APIC_LVT1, apic_reg_read(APIC_LVT1) | APIC_LVT_MASKED);
  if (n >= 4) apic_reg_write(APIC_LVTPC, apic_reg_read(APIC_LVTPC) | APIC_LVT_MASKED);
  // The entries are masked by now, so this second pass can drop their old vectors and modes
  // without letting an interrupt through.
  apic_reg_write(APIC_LVTT, APIC_LVT_MASKED);
  apic_reg_write(APIC_LVT0, APIC_LVT_MASKED);
  apic_reg_write(APIC_LVT1, APIC_LVT_MASKED);
  if (n >= 3) apic_reg_write(APIC_LVTERR, APIC_LVT_MASKED);
  if (n >= 4) apic_reg_write(APIC_LVTPC, APIC_LVT_MASKED);
  if (lapic_is_integrated()) {
    // The zero vectors just written may have been logged as errors. Clearing them here keeps them
    // from being reported later as real ones.
    if (n > 3) apic_reg_write(APIC_ESR, 0);
    apic_reg_read(APIC_ESR);
  }
}

void lapic_soft_disable(void) {
  if (!lapic_mapped) return;
  lapic_mask_all_lvt();
  apic_reg_write(APIC_SPIV, apic_reg_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
  if (lapic_enabled_via_msr) msr_bit_clear_safe(MSR_IA32_APICBASE, 11);
}

void lapic_quiesce(void) {
  if (!boot_cpu_has(X86_FEATURE_APIC) && !smp_found_config) return;
  unsigned long flags = arch_local_irq_save();
  // An APIC that this kernel switched on is turned off completely, MSR bit included. One that the
  // firmware had enabled only has its entries masked.
  if (lapic_enabled_via_msr)
    lapic_soft_disable();
  else if (lapic_mapped)
    lapic_mask_all_lvt();
  arch_local_irq_restore(flags);
}

void lapic_to_legacy_mode(bool virtual_wire_setup) {
  if (pic_mode) {
    if (apic_verbosity) printk(KERN_INFO "disabling APIC mode, entering PIC mode.\n");
    // Port 0x22 selects the interrupt mode register, 0x70, and port 0x23 writes it. 0 connects the
    // 8259 directly to the processor; lapic_irq_mode_setup writes 1 to route it through the APIC.
    outb(0x70, 0x22);
    outb(0x00, 0x23);
    return;
  }
  apic_reg_write(APIC_SPIV, (apic_reg_read(APIC_SPIV) & ~0xffu) | APIC_SPIV_APIC_ENABLED | 0xf);
  // Clears the delivery mode and bits 12 to 16. Bit 16 is the mask bit, so an entry that was
  // masked before, for example by lapic_mask_all_lvt, becomes live again.
  u32 v = apic_reg_read(APIC_LVT0) & ~(0x700u | 0x1f000u);
  // With virtual_wire_setup true LINT0 is masked instead, and just LINT1 below stays in use.
  apic_reg_write(APIC_LVT0, virtual_wire_setup ? APIC_LVT_MASKED : (v | 0x5700u));
  v = apic_reg_read(APIC_LVT1) & ~(0x700u | 0x1f000u);
  apic_reg_write(APIC_LVT1, v | 0x5400u);
}

static void lapic_setup_esr(void) {
  if (!lapic_is_integrated()) {
    printk(KERN_INFO "No ESR for 82489DX.\n");
    return;
  }
  if (apic->esr_disabled) {
    printk(KERN_INFO "Leaving ESR disabled.\n");
    return;
  }
  int n = lapic_max_lvt_index();
  // A write makes the register show the errors collected so far, so it has to come before the read
  // to get a current value.
  if (n > 3) apic_reg_write(APIC_ESR, 0);
  u32 before = apic_reg_read(APIC_ESR);
  apic_reg_write(APIC_LVTERR, ERROR_APIC_VECTOR);
  // Clears the register again now that the error entry has its vector, so that old errors are not
  // taken for new ones.
  if (n > 3) apic_reg_write(APIC_ESR, 0);
  u32 after = apic_reg_read(APIC_ESR);
  if (apic_verbosity && before != after)
    printk(KERN_INFO "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", before, after);
}

void lapic_setup_boot_cpu(void) {
  if (lapic_disabled) {
    ioapic_support_off();
    return;
  }
  // The APIC may still be enabled from before. It is kept software-disabled while its registers
  // change and is enabled again further down, together with the spurious vector.
  apic_reg_write(APIC_SPIV, apic_reg_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
  if (lapic_is_integrated() && apic->esr_disabled)
    for (int i = 0; i < 4; i++) apic_reg_write(APIC_ESR, 0);
  // The processor's own ID must already be in present_apic_map; lapic_irq_mode_setup puts it there
  // shortly before this call.
  BUG_ON(!apic->apic_id_present());
  apic->ldr_init();
  if (apic->msi_dest_logical) {
    u32 ldr = apic_reg_read(APIC_LDR) >> 24;
    // Registration predicted the logical ID with early_logical_id, while ldr_init has just
    // programmed it. With the default driver both give 1, so the warning shows that the two no
    // longer agree.
    WARN_ON(cpu0_logical_id != 0xff && cpu0_logical_id != ldr);
    cpu0_logical_id = ldr;
  }
  // A task priority of 0x10 holds back vectors below 0x20, the range the processor reserves for
  // exceptions.
  apic_reg_write(APIC_TASKPRI, (apic_reg_read(APIC_TASKPRI) & ~0xffu) | 0x10u);
  // Clear in-service bits left from before.
  unsigned long isr[256 / BITS_PER_LONG], irr[256 / BITS_PER_LONG];
  int pass;
  // An EOI retires one in-service interrupt, and a pending one may then take its place, so the
  // scan repeats until both register sets read zero. The limit of 512 passes keeps a source that
  // fires without pause from blocking start-up.
  for (pass = 0; pass < 512; pass++) {
    bool queued = false;
    for (int i = 7; i >= 0; i--) {
      isr[i] = apic_reg_read(APIC_ISR + (u32)i * 0x10);
      irr[i] = apic_reg_read(APIC_IRR + (u32)i * 0x10);
      // b &= b - 1 drops the lowest set bit, so the loop sends one EOI per bit: 0x50 has two bits
      // set and gives two.
      for (unsigned long b = isr[i]; b; b &= b - 1) apic_eoi();
      if (isr[i] || irr[i]) queued = true;
    }
    if (!queued) break;
  }
  if (pass == 512) printk(KERN_WARNING "APIC: Stale IRR: %256pb ISR: %256pb\n", irr, isr);
  // The low byte must be zero before the new vector is ORed in, or leftover bits would turn it
  // into a different vector.
  u32 spiv = apic_reg_read(APIC_SPIV) & ~(0xffu | APIC_SPIV_FOCUS_DISABLED);
  apic_reg_write(APIC_SPIV, spiv | APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR);
  x86_pmu_apic_vector_setup();
  u32 lint0 = apic_reg_read(APIC_LVT0) & APIC_LVT_MASKED;
  // LINT0 carries the 8259's interrupts. It is opened if its entry was unmasked, in PIC mode, or
  // when no I/O APIC is in use, since the 8259 then has to reach the processor. Otherwise it is
  // programmed but masked.
  if (!lint0 || pic_mode || ioapic_support_is_off()) {
    apic_reg_write(APIC_LVT0, APIC_DM_EXTINT);
    if (apic_verbosity) printk(KERN_INFO "enabled ExtINT on CPU#%d\n", 0);
  } else {
    apic_reg_write(APIC_LVT0, APIC_DM_EXTINT | APIC_LVT_MASKED);
    if (apic_verbosity) printk(KERN_INFO "masked ExtINT on CPU#%d\n", 0);
  }
  u32 lint1 = APIC_DM_NMI;
  // The settings "bsp" and "all" both leave the external NMI open on this processor; "none" masks
  // it.
  if (apic_extnmi == 2) lint1 |= APIC_LVT_MASKED;
  if (!lapic_is_integrated()) lint1 |= APIC_LVT_LEVEL_TRIGGER;
  apic_reg_write(APIC_LVT1, lint1);
}

void lapic_finish_setup(void) {
  lapic_setup_esr();
  // The timer entry gets its vector here but stays masked, so no timer interrupt arrives before
  // the entry is unmasked elsewhere.
  apic_reg_write(APIC_LVTT, apic_reg_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
}

// ---------------------------------------------------------------------------
// Error and spurious interrupts.

static const char *const apic_error_reasons[] = {
    "Send CS error",         "Receive CS error",      "Send accept error",        "Receive accept error",
    "Redirectable IPI",      "Send illegal vector",   "Received illegal vector", "Illegal register address",
};

void apic_error_irq_body(void) {
  if (lapic_max_lvt_index() > 3) apic_reg_write(APIC_ESR, 0);
  u32 v = apic_reg_read(APIC_ESR);
  apic_eoi();
  // Errors are counted at any verbosity. The text below needs level 2, which "apic=debug" selects.
  atomic_inc(&x86_irq_error_counter);
  if (apic_verbosity < 2) return;
  printk(KERN_DEBUG "APIC error on CPU%d: %02x", 0, v);
  // Bit i of the value selects reason i, so 0x60 prints both "Send illegal vector" (bit 5) and
  // "Received illegal vector" (bit 6).
  for (int i = 0; i < 8; i++)
    if (v & (1u << i)) printk(KERN_CONT " : %s", apic_error_reasons[i]);
  printk(KERN_CONT "\n");
}

// ---------------------------------------------------------------------------
// Processors found by the firmware tables.

int lapic_register_processor(unsigned int id, unsigned int version) {
  // The test for a known ID keeps the initial -1 from matching as 0xffffffff.
  bool boot = boot_cpu_physical_apicid >= 0 && id == (unsigned int)boot_cpu_physical_apicid;
  // The boot processor is exempt: naming its ID on the command line does not remove it.
  if (disable_cpu_apicid != 0xff && id == disable_cpu_apicid && !boot) {
    printk(KERN_WARNING "APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n", num_processors, id);
    disabled_cpus++;
    return -ENODEV;
  }
  // There is one processor slot. The ID that holds it may register again without raising the
  // count. A different ID gets -ENODEV while the boot processor has not been seen and this is not
  // it, and -EINVAL otherwise.
  if (num_processors >= 1 && cpu0_apicid != (int)id) {
    if (!boot_cpu_seen && !boot) {
      printk(KERN_WARNING
             "APIC: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot for boot cpu.  Processor %d/0x%x ignored.\n",
             1, num_processors, id);
      return -ENODEV;
    }
    printk(KERN_WARNING "APIC: NR_CPUS/possible_cpus limit of %i reached. Processor %d/0x%x ignored.\n", 1,
           num_processors, id);
    return -EINVAL;
  }
  // A zero also arrives from acpi_lapic_register as long as the boot processor's ID is unknown,
  // not just from the tables.
  if (!version) {
    printk(KERN_WARNING "BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n", 0, id);
    version = 0x10;
  }
  if (boot_cpu_apic_version && version != boot_cpu_apic_version)
    printk(KERN_WARNING "BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
           boot_cpu_apic_version, 0, version);
  if (id > max_physical_apicid) max_physical_apicid = id;
  if (boot) boot_cpu_seen = true;
  cpu0_apicid = (int)id;
  x86_cpu_to_apicid = x86_bios_cpu_apicid = (u16)id;
  // Stored before the LDR is programmed, so that lapic_setup_boot_cpu has a value to compare with.
  cpu0_logical_id = apic->early_logical_id(0);
  set_bit(id, present_apic_map);
  if (num_processors == 0) num_processors = 1;
  return 0;
}

void acpi_lapic_register(unsigned int id, u32 acpi_id, bool enabled) {
  // present_apic_map has 256 bits, so a larger ID would set a bit beyond its end.
  if (id > 0xff) {
    printk(KERN_INFO "ACPI: skipped apicid that is too big\n");
    return;
  }
  if (!enabled) {
    disabled_cpus++;
    return;
  }
  int ret = lapic_register_processor(id, boot_cpu_physical_apicid >= 0 ? boot_cpu_apic_version : 0);
  if (!ret) x86_cpu_to_acpiid = acpi_id;
}

unsigned int lapic_processor_count(void) { return num_processors; }
unsigned int lapic_disabled_processor_count(void) { return disabled_cpus; }
void lapic_reset_processors_for_test(void) {
  num_processors = 0;
  memset(present_apic_map, 0, sizeof(present_apic_map));
  cpu0_apicid = -1;
  boot_cpu_seen = false;
}

// ---------------------------------------------------------------------------
// Start-up: mapping, the mode, the set-up of the boot processor.

static bool cpu_may_have_lapic(void) {
  struct cpu_data *c = &boot_cpu_data;
  // Decides by vendor and family, since CPUID may not report an APIC that the firmware switched
  // off. On AMD, family 6 needs model 2 or later, and families from 0xf up qualify.
  switch (c->x86_vendor) {
  case X86_VENDOR_INTEL:
    return c->x86 == 6 || c->x86 == 15 || (c->x86 == 5 && boot_cpu_has(X86_FEATURE_APIC));
  case X86_VENDOR_AMD:
    return (c->x86 == 6 && c->x86_model >= 2) || c->x86 > 0xe;
  case X86_VENDOR_HYGON:
    return true;
  default:
    return false;
  }
}

static bool lapic_force_enable;

static void apic_use_noop(void) {
  printk(KERN_INFO "APIC: disable apic facility\n");
  // These changes belong together: noop_warn stays quiet only if the flag is set or the feature
  // bit is clear, and code that tests either one must come to the same answer.
  lapic_disabled = true;
  setup_clear_cpu_cap(X86_FEATURE_APIC);
  apic = &apic_noop;
  printk(KERN_INFO "APIC: switched to apic NOOP\n");
}

static void lapic_map(void) {
  // PCD and PWT make the page uncached. With caching, reads could return old values and writes
  // might not reach the APIC in time.
  x86_fixmap_map(FIX_APIC_BASE, lapic_phys_base, PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
  lapic_mapped = fix_to_virt(FIX_APIC_BASE);
  if (apic_verbosity)
    printk(KERN_INFO "mapped APIC to %16lx (%16lx)\n", lapic_mapped, lapic_phys_base);
  // The version comes first because lapic_read_own_id needs it to tell a 4-bit ID from an 8-bit
  // one.
  boot_cpu_apic_version = (u8)(mmio_read(APIC_LVR) & 0xff);
  if (boot_cpu_physical_apicid == -1) boot_cpu_physical_apicid = (int)lapic_read_own_id();
}

// The firmware table names the APIC's address: map it now, so that the
// processors it lists are checked against the boot processor's ID.
void __init lapic_register_address(unsigned long address) {
  lapic_phys_base = address;
  if (!lapic_mapped && !lapic_disabled && boot_cpu_has(X86_FEATURE_APIC)) lapic_map();
}

// Maps the APIC page and reads the boot processor's ID.
void lapic_check_deadline_errata(void);

void __init lapic_map_and_detect(void) {
  lapic_check_deadline_errata();
  // A configuration table is taken as evidence of an APIC; without one, the vendor and family have
  // to allow for it.
  if (!smp_found_config) {
    if (lapic_disabled || !cpu_may_have_lapic()) {
      if (!lapic_disabled) printk(KERN_INFO "No local APIC present or hardware disabled\n");
      apic_use_noop();
      return;
    }
  }
  if (lapic_disabled) {
    apic_use_noop();
    return;
  }
  if (!boot_cpu_has(X86_FEATURE_APIC)) {
    if (!lapic_force_enable) {
      printk(KERN_INFO "Local APIC disabled by BIOS -- you can enable it with \"lapic\"\n");
      apic_use_noop();
      return;
    }
    u64 base;
    if (msr_read_safe(MSR_IA32_APICBASE, &base) == 0 && boot_cpu_data.x86 > 5) {
      printk(KERN_INFO "Local APIC disabled by BIOS -- reenabling.\n");
      // Keeps the low 12 bits, sets the default page address and adds enable bit 11, so 0xfee00100
      // becomes 0xfee00900.
      base = (base & 0xfffull) | APIC_DEFAULT_PHYS_BASE | (1u << 11);
      msr_write_safe(MSR_IA32_APICBASE, &base);
      // Recorded so that shut-down clears the enable bit again.
      lapic_enabled_via_msr = true;
    }
    // The processor must now report the APIC.
    if (!(cpuid_edx(1) & (1u << (X86_FEATURE_APIC & 31)))) {
      printk(KERN_WARNING "Could not enable APIC!\n");
      apic_use_noop();
      return;
    }
    // The feature bits were collected while the APIC was off, so the bit has to be set by hand
    // now.
    setup_force_cpu_cap(X86_FEATURE_APIC);
    if (msr_read_safe(MSR_IA32_APICBASE, &base) == 0 && (base & (1u << 11)))
      lapic_phys_base = (unsigned long)(base & 0xfffff000u);
    printk(KERN_INFO "Found and enabled local APIC!\n");
  } else {
    u64 base;
    if (msr_read_safe(MSR_IA32_APICBASE, &base) == 0 && (base & (1u << 11)))
      lapic_phys_base = (unsigned long)(base & 0xfffff000u);
    // Only the memory-mapped mode is driven here.
    if (msr_read_safe(MSR_IA32_APICBASE, &base) == 0 && (base & (1u << 10))) {
      printk(KERN_ERR "BIOS has enabled x2apic but kernel doesn't support x2apic, please disable x2apic in BIOS.\n");
      // In x2APIC mode the registers are reached through MSRs, and the memory page that this
      // driver uses does not respond.
      apic_use_noop();
      return;
    }
  }
  // lapic_register_address may have mapped the page already, and a second mapping is not needed
  // then.
  if (!lapic_mapped) lapic_map();
  if (!apic_driver_chosen) {
    // The pointer is null while the probes run, so a probe function must not go through it. A
    // driver named with "apic=" skips this search.
    apic = nullptr;
    for (struct apic_driver *d : apic_drivers)
      if (d->probe()) {
        apic = d;
        break;
      }
    if (!apic) panic("Didn't find an APIC driver");
  }
  printk(KERN_INFO "Using APIC driver %s\n", apic->name);
}

// Without a configuration table: virtual wire through LINT0.
void lapic_early_virtual_wire_setup(void) {
  if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC) || !lapic_mapped) return;
  // Entries left over from the firmware are masked before the APIC is enabled, so that none of
  // them fires.
  lapic_mask_all_lvt();
  u32 spiv = SPURIOUS_APIC_VECTOR | APIC_SPIV_APIC_ENABLED;
  if (!(boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15))
    spiv |= APIC_SPIV_FOCUS_DISABLED;
  apic_reg_write(APIC_SPIV, spiv);
  // ExtINT mode passes the 8259's interrupts through, and the 8259 supplies the vector, as if
  // there were no APIC.
  apic_reg_write(APIC_LVT0, APIC_DM_EXTINT);
  u32 lint1 = APIC_DM_NMI;
  if (!lapic_is_integrated()) lint1 |= APIC_LVT_LEVEL_TRIGGER;
  if (apic_extnmi == 2) lint1 |= APIC_LVT_MASKED;
  apic_reg_write(APIC_LVT1, lint1);
}

void lapic_irq_mode_select(void) {
  // The checks are ordered and the first match wins. A disabled APIC means PIC mode and a
  // configuration table means symmetric I/O. Without a table the I/O APIC is switched off, and
  // ACPI only decides between the two virtual wire modes.
  if (lapic_disabled) {
    printk(KERN_INFO "APIC disabled via kernel command line\n");
    apic_intr_mode = APIC_PIC;
    return;
  }
  if (!boot_cpu_has(X86_FEATURE_APIC)) {
    if (!smp_found_config) {
      lapic_disabled = true;
      apic_intr_mode = APIC_PIC;
      return;
    }
    // The table promises an APIC that CPUID does not report. For an integrated one that is a
    // firmware error, while an 82489DX is a separate chip that CPUID cannot report, so it goes on
    // to symmetric I/O.
    if (lapic_is_integrated()) {
      printk(KERN_WARNING "[Firmware Bug]: Local APIC %d not detected, force emulation\n",
             boot_cpu_physical_apicid);
      lapic_disabled = true;
      apic_intr_mode = APIC_PIC;
      return;
    }
  }
  if (smp_found_config) {
    apic_intr_mode = APIC_SYMMETRIC_IO;
    return;
  }
  ioapic_support_off();
  if (!acpi_lapic) {
    printk(KERN_INFO "APIC: ACPI MADT or MP tables are not detected\n");
    apic_intr_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
    return;
  }
  apic_intr_mode = APIC_VIRTUAL_WIRE;
}

void lapic_irq_mode_setup(void) {
  switch (apic_intr_mode) {
  case APIC_PIC:
    printk(KERN_INFO "APIC: Keep in PIC mode(8259)\n");
    return;
  case APIC_VIRTUAL_WIRE: printk(KERN_INFO "APIC: Switch to virtual wire mode setup\n"); break;
  case APIC_VIRTUAL_WIRE_NO_CONFIG:
    printk(KERN_INFO "APIC: Switch to virtual wire mode setup with no configuration\n");
    break;
  case APIC_SYMMETRIC_IO: printk(KERN_INFO "APIC: Switch to symmetric I/O mode setup\n"); break;
  case APIC_SYMMETRIC_IO_NO_ROUTING:
    printk(KERN_INFO "APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
    break;
  }
  if (apic_intr_mode != APIC_SYMMETRIC_IO_NO_ROUTING && apic->routing_setup) apic->routing_setup();
  if (x86_platform.apic_post_setup) x86_platform.apic_post_setup();
  if (pic_mode) {
    // The entries are masked before the port writes below route interrupts through the APIC, so
    // that an old entry cannot deliver one.
    if (lapic_mapped) lapic_mask_all_lvt();
    if (apic_verbosity) printk(KERN_INFO "leaving PIC mode, enabling APIC mode.\n");
    outb(0x70, 0x22);
    outb(0x01, 0x23);
  }
  // The ID is read again and the map rebuilt from it, whatever the firmware's tables said. Without
  // this, the BUG_ON in lapic_setup_boot_cpu would stop a machine whose tables leave out the boot
  // processor.
  boot_cpu_physical_apicid = (int)lapic_read_own_id();
  memset(present_apic_map, 0, sizeof(present_apic_map));
  set_bit((unsigned int)boot_cpu_physical_apicid, present_apic_map);
  lapic_setup_boot_cpu();
  ioapic_enable();
  // This opens the error vector, so it stays after ioapic_enable and lapic_setup_boot_cpu.
  lapic_finish_setup();
  if (apic_intr_mode == APIC_SYMMETRIC_IO) ioapic_setup();
  vector_mark_legacy_vectors();
}

// ---------------------------------------------------------------------------
// Command-line words.

static int __init lapic_cmdline(char *value) {
  // This value only takes away the deadline timer; any other, or none, asks for an APIC that the
  // firmware disabled to be switched on.
  if (value && !strcmp(value, "notscdeadline")) {
    setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
    return 0;
  }
  lapic_force_enable = true;
  return 0;
}
early_param("lapic", lapic_cmdline);

static int __init nolapic_cmdline(char *) {
  // Both are needed: some start-up paths test the flag, others the feature bit.
  lapic_disabled = true;
  setup_clear_cpu_cap(X86_FEATURE_APIC);
  return 0;
}
early_param("nolapic", nolapic_cmdline);
static int __init disableapic_cmdline(char *v) { return nolapic_cmdline(v); }
early_param("disableapic", disableapic_cmdline);

static int __init noapictimer_cmdline(char *) {
  lapic_timer_disabled = true;
  return 0;
}
early_param("noapictimer", noapictimer_cmdline);
static int __init nolapic_timer_cmdline(char *v) { return noapictimer_cmdline(v); }
early_param("nolapic_timer", nolapic_timer_cmdline);

static int __init lapic_timer_c2_ok_cmdline(char *) {
  local_apic_timer_c2_ok = true;
  return 0;
}
early_param("lapic_timer_c2_ok", lapic_timer_c2_ok_cmdline);

static int __init apic_cmdline(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "verbose")) {
    apic_verbosity = 1;
  } else if (!strcmp(value, "debug")) {
    apic_verbosity = 2;
  } else {
    // An unknown name is accepted without a message and changes nothing. A match also sets the
    // flag that makes lapic_map_and_detect skip its probe.
    for (struct apic_driver *d : apic_drivers)
      if (!strcmp(d->name, value)) {
        apic = d;
        apic_driver_chosen = true;
      }
  }
  return 0;
}
early_param("apic", apic_cmdline);

static int __init apic_extnmi_cmdline(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "bsp")) apic_extnmi = 0;
  else if (!strcmp(value, "all")) apic_extnmi = 1;
  else if (!strcmp(value, "none")) apic_extnmi = 2;
  else {
    printk(KERN_WARNING "Unknown external NMI delivery mode `%s' ignored\n", value);
    return -EINVAL;
  }
  return 0;
}
early_param("apic_extnmi", apic_extnmi_cmdline);

static int __init disable_cpu_apicid_cmdline(char *value) {
  unsigned int id;
  // Base 0 takes the base from the prefix, so "0x10" and "16" name the same processor.
  if (!value || kstrtouint(value, 0, &id)) return -EINVAL;
  disable_cpu_apicid = id;
  return 0;
}
early_param("disable_cpu_apicid", disable_cpu_apicid_cmdline);

// "show_lapic=": how many processors' local APICs a debug listing covers,
// "all" or a count (one processor here: any value covers it).
static unsigned int show_lapic = 1;
static int __init show_lapic_cmdline(char *value) {
  // A count of zero or text that is not a number falls back to 1.
  if (!strcmp(value, "all")) show_lapic = ~0u;
  else if (kstrtouint(value, 0, &show_lapic) || !show_lapic) show_lapic = 1;
  return 1;
}
__setup("show_lapic=", show_lapic_cmdline);

bool lapic_timer_is_disabled(void) { return lapic_timer_disabled; }

// ---------------------------------------------------------------------------
// Extended LVT entries: one reservation word per offset, shared by callers.

static u32 eilvt_offsets[4];

static bool eilvt_entry_is_changeable(u32 old, u32 fresh) {
  // An entry may change if it is masked, if the new value is the bare mask bit, which releases it,
  // or if the vector stays the same. So 0xf9 may become 0x10000 or 0x4f9, but not 0xfa.
  return (old & APIC_LVT_MASKED) || fresh == APIC_LVT_MASKED || (fresh & 0xffu) == (old & 0xffu);
}

static u32 reserve_eilvt_offset(int offset, u32 fresh) {
  if (offset >= 4) return ~0u;
  // If another caller changes the word after this load, the exchange fails, puts the current value
  // into rsvd, and the loop repeats the conflict test on it.
  u32 rsvd = __atomic_load_n(&eilvt_offsets[offset], __ATOMIC_RELAXED);
  do {
    // Without the mask bit a masked reservation still defends its vector: 0x100f9 is compared as
    // 0xf9 and refuses 0xfa.
    u32 vector = rsvd & ~APIC_LVT_MASKED;
    // Returning the existing reservation instead of the new value is how the caller learns of the
    // conflict and what to print.
    if (vector && !eilvt_entry_is_changeable(vector, fresh)) return rsvd;
  } while (!__atomic_compare_exchange_n(&eilvt_offsets[offset], &rsvd, fresh, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED));
  u32 vector = fresh & ~APIC_LVT_MASKED;
  if (vector && vector != (rsvd & ~APIC_LVT_MASKED))
    printk(KERN_INFO "LVT offset %d assigned for vector 0x%02x\n", offset, vector);
  return fresh;
}

EXPORT_SYMBOL_GPL(setup_APIC_eilvt);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask) {
  unsigned long reg = APIC_EILVT0 + 16ul * offset;
  // Mask 1, message type 0 and vector 0xf9 give 0x100f9.
  u32 fresh = ((u32)mask << 16) | ((u32)msg_type << 8) | vector;
  // Tested before the first register access, so an offset past the four entries does not touch a
  // neighbouring register.
  if (offset > 3) {
    printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
           0, reg, offset, fresh, 0xffffffffu);
    return -EINVAL;
  }
  u32 old = apic_reg_read((u32)reg);
  u32 reserved = reserve_eilvt_offset(offset, fresh);
  if (reserved != fresh) {
    printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
           0, reg, offset, fresh, reserved);
    return -EINVAL;
  }
  // The register is checked besides the reservation, because firmware may have programmed it
  // without reserving anything here.
  if (!eilvt_entry_is_changeable(old, fresh)) {
    printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
           0, reg, offset, fresh, old);
    return -EBUSY;
  }
  apic_reg_write((u32)reg, fresh);
  return 0;
}

// ---------------------------------------------------------------------------
// TSC-deadline errata: Intel family-6 models need a minimum microcode.

struct deadline_erratum {
  u8 model;
  u16 steppings;  // bit n: stepping n
  u32 min_rev;
};

// The entry with steppings 0xffe0 covers steppings 5 to 15 and asks for revision 0. No revision is
// below that, so these steppings keep the timer.
static const struct deadline_erratum deadline_errata[] = {
    {0x3f, 1u << 2, 0x3a},       {0x3f, 1u << 4, 0x0f},       {0x4f, 0xffff, 0x0b000020},
    {0x56, 1u << 2, 0x11},       {0x56, 1u << 3, 0x0700000e}, {0x56, 1u << 4, 0x0f00000c},
    {0x56, 1u << 5, 0x0e000003}, {0x55, 1u << 3, 0x01000136}, {0x55, 1u << 4, 0x02000014},
    {0x55, 0xffe0, 0},           {0x3c, 0xffff, 0x22},        {0x45, 0xffff, 0x20},
    {0x46, 0xffff, 0x17},        {0x3d, 0xffff, 0x25},        {0x47, 0xffff, 0x17},
    {0x4e, 0xffff, 0xb2},        {0x5e, 0xffff, 0xb2},        {0x8e, 0xffff, 0x52},
    {0x9e, 0xffff, 0x52},
};

// The minimum revision for this processor; ~0 when it is not listed.
u32 lapic_deadline_min_microcode(u8 vendor, u8 family, u8 model, u8 stepping) {
  if (vendor != X86_VENDOR_INTEL || family != 6) return ~0u;
  // The stepping selects a bit of the mask: model 0x55 stepping 4 tests 0x10, passes over the
  // entry for stepping 3 and returns 0x02000014.
  for (const auto &e : deadline_errata)
    if (e.model == model && (e.steppings & (1u << (stepping & 15)))) return e.min_rev;
  return ~0u;
}

void __init lapic_check_deadline_errata(void) {
  // Under a hypervisor the microcode revision that a guest sees need not be the real one, so it is
  // not judged.
  if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) || boot_cpu_has(X86_FEATURE_HYPERVISOR)) return;
  u32 rev = lapic_deadline_min_microcode(boot_cpu_data.x86_vendor, boot_cpu_data.x86, boot_cpu_data.x86_model,
                                         boot_cpu_data.x86_stepping);
  // ~0 has to be ruled out before the comparison, because real revisions lie below it and an
  // unlisted processor would lose the timer.
  if (rev != ~0u && boot_cpu_data.microcode < rev) {
    printk(KERN_WARNING "[Firmware Bug]: TSC_DEADLINE disabled due to Errata; please update microcode to version: 0x%x (or later)\n",
           rev);
    setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
    return;
  }
  printk(KERN_INFO "TSC deadline timer available\n");
}

// Old APICs agree on arbitration IDs after an INIT level de-assert to all.
void lapic_sync_arb_ids(void) {
  if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON ||
      boot_cpu_apic_version > 0x13)
    return;
  // A command written while the previous one is still being sent could disturb it, so the ICR must
  // be idle first.
  apic->icr_wait_idle();
  if (apic_verbosity >= 2) printk(KERN_DEBUG "Synchronizing Arb IDs.\n");
  // 0x80000 addresses all processors including this one, 0x8000 selects level trigger and 0x500 is
  // INIT. The level bit, 0x4000, stays clear, which makes this the de-assert.
  apic_reg_write(APIC_ICR, 0x88500u);
}
