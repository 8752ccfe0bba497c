// The machine's end: shutting the interrupt and timer hardware down, and
// the reset methods the restart tries in turn until one works.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"
#include "nolvo/x86/intel_pt.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/reboot.h"
#include "nolvo/rtc.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/realmode.h"
#include "nolvo/x86/reboot_methods.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/x86_init.h"

// Ends the machine's run by restart, halt, power-off or crash hand-over, each dispatched through
// the replaceable platform_restart_ops table. A restart runs the table's shutdown unless
// reboot_forced is set, then its emergency_restart, whose loop calls reboot_method_step again and
// again; each step tries one method and returns the letter of the next. restart_method holds the
// letter the loop begins with: 'a' by default, replaced at boot from reboot_method_letter and
// then, if reboot_defaults_apply is set, by matching rows of the machine table.
char restart_method = 'a';
// Tells the restart loop whether it must disable interrupts and leave VMX itself.
// reboot_ops_emergency_restart sets it and machine_restart_native clears it.
bool restart_is_emergency;

// ---- the reset methods ----------------------------------------------------------------------

static void native_outb(u8 value, u16 port) { outb(value, port); }
static u8 native_inb(u16 port) { return inb(port); }

// With an empty IDT the breakpoint exception cannot be delivered, nor can the faults that follow
// from it, and the processor shuts down, which a PC turns into a reset.
void x86_triple_fault(void) {
  x86_load_empty_idt(0);
  __asm__ __volatile__("int3");
}

// Back into the BIOS through the real-mode trampoline.
static void native_bios_restart(void) { bios_real_mode_restart(0); }

static void native_acpi_reset(void) { acpi_reboot(); }

static void native_kbd_fixups(void) {
  // Board fixups are skipped when the restart comes from interrupt context.
  if (!in_interrupt()) reboot_fixups_run();
}

const struct reboot_io native_reboot_io = {
    .outb = native_outb,
    .inb = native_inb,
    .udelay = __udelay,
    .acpi_reset = native_acpi_reset,
    .board_fixups = native_kbd_fixups,
    .triple_fault = x86_triple_fault,
    .bios_restart = native_bios_restart,
};

// Runs one method and returns the next letter, for the case that the machine is still running.
// Starting from 'a' the order is a, k, a, k, e, b, t, and then k, e, b, t repeating. All hardware
// access goes through io.
char reboot_method_step(struct reboot_walk *w, const struct reboot_io *io) {
  switch (w->method) {
    case 'a':
      io->acpi_reset();
      return 'k';
    case 'k':
      io->board_fixups();
      for (int n = 0; n < 10; n++) {
        // Waits for the keyboard controller's input buffer to empty, since a command sent while
        // bit 1 is set may be lost. The wait is bounded: 65536 polls of 2 us are about 131 ms per
        // pulse, so a stuck or absent controller cannot hang the restart.
        for (int i = 0; i < 0x10000 && (io->inb(0x64) & 0x02); i++) io->udelay(2);
        io->udelay(50);
        io->outb(0xfe, 0x64);  // pulse the reset line
        io->udelay(50);
      }
      // ACPI gets one second try after the keyboard controller, and only if the walk began with
      // it. Setting attempt prevents a third.
      if (w->attempt == 0 && w->first == 'a') {
        w->attempt = 1;
        return 'a';
      }
      return 'e';
    case 'e':  // no EFI runtime here: treated as the BIOS reset
      return 'b';
    case 'b':
      io->bios_restart();
      return 't';
    case 'p':
      // Choosing 'p' permits the 0xcf9 access by itself, while 'q' depends on the permission the
      // walk was started with.
      w->cf9_allowed = true;
      [[fallthrough]];
    case 'q':
      if (w->cf9_allowed) {
        u8 code = w->warm ? 0x06 : 0x0e;
        // Clears the bits of the chosen code first, so that the second write raises the reset bit
        // from 0 to 1. If the port reads 0, a cold reset writes 0x02 and then 0x0e, a warm one
        // 0x02 and then 0x06.
        u8 cf9 = (u8)(io->inb(0xcf9) & ~code);
        io->outb((u8)(cf9 | 2), 0xcf9);  // request a hard reset
        io->udelay(50);
        io->outb((u8)(cf9 | code), 0xcf9);
        io->udelay(50);
      }
      return 't';
    case 't':
    // An unknown letter is treated as 't', so the walk goes on whatever it was started with.
    default:
      io->triple_fault();
      return 'k';
  }
}

// ---- the operation table --------------------------------------------------------------------

// Interrupt routing back to the state the firmware left it in, the local
// APIC quiet, the interrupt controllers in their boot mode (the 8259 on its
// ExtINT pin, the local APIC in PIC or virtual-wire mode) and the HPET in
// its boot configuration.
static void machine_shutdown_native(void) {
  ioapic_shutdown_for_reboot();
  lapic_quiesce();
  x86_ioapic_hooks.boot_irq_mode_restore();
  hpet_boot_config_restore();
}

static void __noreturn machine_emergency_restart_native_loop(void) {
  if (restart_is_emergency) {
    local_irq_disable();
    // INIT is blocked while the processor is in VMX operation, which could defeat a reset. vmxoff
    // must come before CR4 bit 13 is cleared, because that bit cannot be cleared inside VMX
    // operation.
    if (boot_cpu_has(X86_FEATURE_VMX) && (read_cr4() & 0x2000)) {
      __asm__ __volatile__("vmxoff" ::: "cc", "memory");
      cr4_clear_bits(0x2000);
    }
  }
  // The BIOS warm-boot flag.
  *(volatile u16 *)__va(0x472) = reboot_kind == REBOOT_WARM ? 0x1234 : 0;
  // The current and the first method start out equal; only the current one changes as the loop
  // goes on, and the first decides whether ACPI is tried twice.
  struct reboot_walk w = {restart_method, restart_method, 0, reboot_cf9_allowed, reboot_kind == REBOOT_WARM};
  for (;;) w.method = reboot_method_step(&w, &native_reboot_io);
}

static void machine_emergency_restart_native(void) { machine_emergency_restart_native_loop(); }

static void machine_restart_native(const char *) {
  pr_notice("reboot: machine restart\n");
  // Both calls go through the table, so a replaced shutdown or emergency_restart is used here too.
  if (!reboot_forced) platform_restart_ops.shutdown();
  restart_is_emergency = false;
  platform_restart_ops.emergency_restart();
}

static void machine_halt_native(void) {
  platform_restart_ops.shutdown();
  x86_stop_this_cpu();
}

static void machine_power_off_native(void) {
  // Without a power-off handler this returns before any hardware is shut down, and the machine
  // keeps running.
  if (!pm_power_off) return;
  if (!reboot_forced) platform_restart_ops.shutdown();
  pm_power_off();
}

void (*crash_vmclear_loaded_vmcss)(void);
EXPORT_SYMBOL_GPL(crash_vmclear_loaded_vmcss);

// Before a crash kernel starts: a hypervisor module's loaded control
// structures cleared, virtualisation off (a live VMX or SVM state
// would make the new kernel's first exceptions fatal), the interrupt
// hardware back in its boot state, and this processor's registers saved
// in its crash note for the dump reader.
static void machine_crash_shutdown_native(struct saved_regs *regs) {
  local_irq_disable();
  // Read once, so the pointer tested is the pointer called. The hook has to run before vmxoff, as
  // clearing control structures needs VMX operation.
  void (*vmclear)(void) = READ_ONCE(crash_vmclear_loaded_vmcss);
  if (vmclear) vmclear();
  if (boot_cpu_has(X86_FEATURE_VMX) && (read_cr4() & 0x2000)) {
    __asm__ __volatile__("vmxoff" ::: "cc", "memory");
    cr4_clear_bits(0x2000);
  }
  u8 vendor = boot_cpu_data.x86_vendor;
  // A level above 0x80000009 means that CPUID leaf 0x8000000a, which describes SVM, exists.
  if ((vendor == X86_VENDOR_AMD || vendor == X86_VENDOR_HYGON) && boot_cpu_data.extended_cpuid_level > 0x80000009 &&
      boot_cpu_has(X86_FEATURE_SVM)) {
    u64 zero = 0;
    msr_write_safe(0xc0010117, &zero);  // host save area
    msr_bit_clear_safe(0xc0000080, 12);  // EFER.SVME
  }
  intel_pt_emergency_stop();
  // The crash kernel starts with the interrupt hardware as at boot: the
  // 8259's line through the IO-APIC or the local APIC's LINT0 again.
  machine_shutdown_native();
  crash_save_cpu_note(regs, 0);
}

struct platform_restart_ops platform_restart_ops = {
    .restart = machine_restart_native,
    .halt = machine_halt_native,
    .power_off = machine_power_off_native,
    .shutdown = machine_shutdown_native,
    .crash_shutdown = machine_crash_shutdown_native,
    .emergency_restart = machine_emergency_restart_native,
};

// These wrappers look the member up at each call, so a replacement in platform_restart_ops takes
// effect at once.
void reboot_ops_restart(const char *command) { platform_restart_ops.restart(command); }
void reboot_ops_halt(void) { platform_restart_ops.halt(); }
void reboot_ops_power_off(void) { platform_restart_ops.power_off(); }
void reboot_ops_shutdown(void) { platform_restart_ops.shutdown(); }
void reboot_ops_crash_shutdown(struct saved_regs *regs) { platform_restart_ops.crash_shutdown(regs); }

void reboot_ops_emergency_restart(void) {
  // Must be set before the call, since the restart loop reads it on entry. Should a replaced
  // operation return, the processor halts here for good.
  restart_is_emergency = true;
  platform_restart_ops.emergency_restart();
  for (;;) native_halt();
}

// ---- "reboot=" and the machine table --------------------------------------------------------

static int __init reboot_method_from_setting(void) {
  if (reboot_method_letter) restart_method = reboot_method_letter;
  return 0;
}
early_initcall(reboot_method_from_setting);

static int set_method(const struct dmi_system_id *d) {
  // ROW stores the method letter itself in the pointer-sized driver_data, so it is cast back and
  // not dereferenced.
  char m = (char)(unsigned long)d->driver_data;
  // A zero letter marks a machine whose method is left as it is. A further matching row with the
  // letter already chosen also ends here, so nothing is printed twice.
  if (m == 0 || restart_method == m) return 0;
  restart_method = m;
  const char *name = m == 'a' ? "ACPI" : m == 'b' ? "BIOS" : m == 'p' ? "PCI" : "KBD";
  if (m == 'k')
    pr_info("reboot: %s series board detected. Selecting %s-method for reboot.\n", d->ident, name);
  else
    pr_info("reboot: %s series board detected. Selecting %s-method for reboots.\n", d->ident, name);
  return 0;
}

#define SV(v) DMI_MATCH(DMI_SYS_VENDOR, v)
#define PN(v) DMI_MATCH(DMI_PRODUCT_NAME, v)
#define BV(v) DMI_MATCH(DMI_BOARD_VENDOR, v)
#define BN(v) DMI_MATCH(DMI_BOARD_NAME, v)
#define ROW(name, m, ...) {set_method, name, {__VA_ARGS__}, (void *)(unsigned long)(m)}

// The order of rows matters where several match, as a later one overwrites an earlier one. With
// DMI_MATCH comparing by substring, as in Linux, an "OptiPlex 7450 AIO" also matches the "OptiPlex
// 745" row and gets 'b', until its own later row puts 'a' back.
const struct dmi_system_id reboot_machine_table[] = {
    ROW("Acer Aspire One A110", 'k', SV("Acer"), PN("AOA110")),
    ROW("Acer TravelMate X514-51T", 0, SV("Acer"), PN("TravelMate X514-51T")),
    ROW("Apple MacBook5", 'p', SV("Apple Inc."), PN("MacBook5")),
    ROW("Apple MacBook6,1", 'p', SV("Apple Inc."), PN("MacBook6,1")),
    ROW("Apple MacBookPro5", 'p', SV("Apple Inc."), PN("MacBookPro5")),
    ROW("Apple Macmini3,1", 'p', SV("Apple Inc."), PN("Macmini3,1")),
    ROW("Apple iMac9,1", 'p', SV("Apple Inc."), PN("iMac9,1")),
    ROW("Apple iMac10,1", 'p', SV("Apple Inc."), PN("iMac10,1")),
    ROW("ASRock Q1900DC-ITX", 'p', BV("ASRock"), BN("Q1900DC-ITX")),
    ROW("ASUS P4S800", 'b', BV("ASUSTeK Computer INC."), BN("P4S800")),
    ROW("ASUS EeeBook X205TA", 'a', SV("ASUSTeK COMPUTER INC."), PN("X205TA")),
    ROW("ASUS EeeBook X205TAW", 'a', SV("ASUSTeK COMPUTER INC."), PN("X205TAW")),
    ROW("Certec BPC600", 'p', SV("Certec"), PN("BPC600")),
    ROW("Dell DXP061", 'b', SV("Dell Inc."), PN("Dell DXP061")),
    ROW("Dell E520", 'b', SV("Dell Inc."), PN("Dell DM061")),
    ROW("Dell Latitude E5410", 'p', SV("Dell Inc."), PN("Latitude E5410")),
    ROW("Dell Latitude E5420", 'p', SV("Dell Inc."), PN("Latitude E5420")),
    ROW("Dell Latitude E6320", 'p', SV("Dell Inc."), PN("Latitude E6320")),
    ROW("Dell Latitude E6420", 'p', SV("Dell Inc."), PN("Latitude E6420")),
    ROW("Dell OptiPlex 330", 'b', SV("Dell Inc."), PN("OptiPlex 330"), BN("0KP561")),
    ROW("Dell OptiPlex 360", 'b', SV("Dell Inc."), PN("OptiPlex 360"), BN("0T656F")),
    ROW("Dell OptiPlex 745", 'b', SV("Dell Inc."), PN("OptiPlex 745")),
    ROW("Dell OptiPlex 745", 'b', SV("Dell Inc."), PN("OptiPlex 745"), BN("0MM599")),
    ROW("Dell OptiPlex 745", 'b', SV("Dell Inc."), PN("OptiPlex 745"), BN("0KW626")),
    ROW("Dell OptiPlex 760", 'b', SV("Dell Inc."), PN("OptiPlex 760"), BN("0G919G")),
    ROW("Dell OptiPlex 990 BIOS A0x", 'p', SV("Dell Inc."), PN("OptiPlex 990"), DMI_MATCH(DMI_BIOS_VERSION, "A0")),
    ROW("Dell PowerEdge 300", 'b', SV("Dell Computer Corporation"), PN("PowerEdge 300/")),
    ROW("Dell PowerEdge 1300", 'b', SV("Dell Computer Corporation"), PN("PowerEdge 1300/")),
    ROW("Dell PowerEdge 2400", 'b', SV("Dell Computer Corporation"), PN("PowerEdge 2400")),
    ROW("Dell PowerEdge C6100", 'p', SV("Dell"), PN("C6100")),
    ROW("Dell Precision M6600", 'p', SV("Dell Inc."), PN("Precision M6600")),
    ROW("Dell Precision T5400", 'b', SV("Dell Inc."), PN("Precision WorkStation T5400")),
    ROW("Dell Precision T7400", 'b', SV("Dell Inc."), PN("Precision WorkStation T7400")),
    ROW("Dell XPS710", 'b', SV("Dell Inc."), PN("Dell XPS710")),
    ROW("Dell OptiPlex 7450 AIO", 'a', SV("Dell Inc."), PN("OptiPlex 7450 AIO")),
    ROW("HP Compaq Laptop", 'b', SV("Hewlett-Packard"), PN("HP Compaq")),
    ROW("Zotac ZBOX CI327 nano", 'p', SV("NA"), PN("ZBOX-CI327NANO-GS-01")),
    ROW("Sony VGN-Z540N", 'b', SV("Sony Corporation"), PN("VGN-Z540N")),
    {},
};

static int __init reboot_machine_table_init(void) {
  if (reboot_defaults_apply) dmi_check_system(reboot_machine_table);
  return 0;
}
// Core initcalls run after early ones, so a matching row is applied on top of the letter taken by
// reboot_method_from_setting.
core_initcall(reboot_machine_table_init);
