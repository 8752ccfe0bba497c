// The 8237 DMA controllers' resume: master clear of both, every channel's
// page, address and count registers zeroed, the cascade unmasked.
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/spinlock.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/x86/i8237.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/x86_init.h"

namespace {
constexpr u16 DMA1_CLEAR = 0x0d, DMA2_CLEAR = 0xda, DMA2_MASK = 0xd4;
// Page registers of channels 0-7; channel 4 has none.
constexpr u16 page_port[8] = {0x87, 0x83, 0x81, 0x82, 0, 0x8b, 0x89, 0x8a};

u16 addr_port(unsigned int ch) { return ch < 4 ? (u16)(2 * ch) : (u16)(0xc0 + 4 * (ch - 4)); }
u16 count_port(unsigned int ch) { return ch < 4 ? (u16)(2 * ch + 1) : (u16)(0xc2 + 4 * (ch - 4)); }
} // namespace

void dma8237_resume(void) {
  unsigned long flags;
  local_irq_save(flags);
  outb(0, DMA1_CLEAR);
  outb(0, DMA2_CLEAR);
  for (unsigned int ch = 0; ch < 8; ch++) {
    if (page_port[ch]) outb(0, page_port[ch]);
    outb(0, addr_port(ch));
    outb(0, addr_port(ch));
    outb(0, count_port(ch));
    outb(0, count_port(ch));
  }
  outb(0, DMA2_MASK);
  local_irq_restore(flags);
}

static struct syscore_ops i8237_syscore_ops = {{nullptr, nullptr}, nullptr, dma8237_resume, nullptr};

int __init dma8237_init(void) {
  if (inb(page_port[0]) == 0xff) return -ENODEV;
  if (pnp_bios_disabled() && dmi_get_bios_year() > 2016) return -ENODEV;
  register_syscore_ops(&i8237_syscore_ops);
  return 0;
}
device_initcall(dma8237_init);
