// The machine's reset: the methods the generic restart paths end in.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/reboot.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/processor.h"

void (*pm_power_off_prepare)(void);
void (*pm_power_off)(void);

// Smallest form: the keyboard controller's reset line, then a triple fault; ACPI, BIOS and 0xcf9 resets come with the platform reboot code.
void reboot_ops_emergency_restart(void) {
  local_irq_disable();
  for (int n = 0; n < 10; n++) {
    for (int i = 0; i < 0x10000 && (inb(0x64) & 0x02); i++) __udelay(2);
    __udelay(50);
    outb(0xfe, 0x64);  // pulse the reset line
    __udelay(50);
  }
  struct {
    u16 limit;
    u32 base;
  } __packed empty_idt = {0, 0};
  __asm__ __volatile__("lidt %0; int3" : : "m"(empty_idt));
  for (;;) native_halt();
}
