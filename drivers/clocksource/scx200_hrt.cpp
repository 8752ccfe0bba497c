// "scx200_hrt": the SCx200's free-running 32-bit counter in its
// configuration block, as a clock source (1 MHz, or 27 MHz with
// "scx200_hrt.mhz27", corrected by "scx200_hrt.ppm").
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/iosf_mbi.h"
#include "geode_timers_internal.h"

// Registers a free-running counter as a clock source. At init the port range is claimed, the
// configuration byte is written to start the counter, and the frequency worked out from the module
// parameters is passed to the registration. Port accesses go through scx200_hrt_ports, relative to
// scx200_cb_base.
constexpr u16 SCx200_TIMER_OFFSET = 0x08, SCx200_TIMER_SIZE = 0x06, SCx200_TMCNFG_OFFSET = 0x05;
constexpr u8 HR_TMEN = 1 << 0, HR_TMCLKSEL = 1 << 1;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scx200_hrt."
static bool mhz27;
module_param(mhz27, bool, 0);
static int ppm;
module_param(ppm, int, 0);

static u32 real_inl(u16 port) { return inl(port); }
static void real_outb(u8 v, u16 port) { outb(v, port); }
static const struct scx200_hrt_port_ops real_ports = {real_inl, real_outb};
const struct scx200_hrt_port_ops *scx200_hrt_ports = &real_ports;

static u64 read_hrt(struct clocksource *) {
  return scx200_hrt_ports->inl((u16)(scx200_cb_base + SCx200_TIMER_OFFSET));
}

// With a 32-bit mask the count wraps after about 4295 s at 1 MHz, but after about 159 s at 27 MHz.
struct clocksource cs_hrt = {
    .read = read_hrt,
    .mask = 0xffffffffull,
    .name = "scx200_hrt",
    .rating = 250,
    .flags = CS_CONTINUOUS,
};

// Enables the counter with its clock and returns its frequency.
int scx200_hrt_setup(bool use_27, int correction, u32 *freq) {
  scx200_hrt_ports->outb(use_27 ? (HR_TMEN | HR_TMCLKSEL) : HR_TMEN,
                         (u16)(scx200_cb_base + SCx200_TIMER_OFFSET + SCx200_TMCNFG_OFFSET));
  // On a base of 1000000 one ppm is exactly 1 Hz, so the correction is added before the
  // multiplication: -10 with the 27 MHz clock gives 999990 * 27 = 26999730.
  u32 f = (u32)(1000000 + correction);
  if (use_27) f *= 27;
  *freq = f;
  printk(KERN_INFO "enabling scx200 high-res timer (%s MHz +%d ppm)\n", use_27 ? "27" : "1",
         correction);
  return 0;
}

static int __init init_hrt_clocksource(void) {
  if (!scx200_cb_base) return -ENODEV;
  // Six bytes from offset 0x08 reach offset 0x0d, so the claim covers both the counter and its
  // configuration byte.
  if (!request_region(scx200_cb_base + SCx200_TIMER_OFFSET, SCx200_TIMER_SIZE,
                      "NatSemi SCx200 High-Resolution Timer")) {
    printk(KERN_WARNING "unable to lock timer region\n");
    return -ENODEV;
  }
  u32 freq;
  scx200_hrt_setup(mhz27, ppm, &freq);
  return clocksource_register_hz(&cs_hrt, freq);
}
device_initcall(init_hrt_clocksource);
