// The VIA processors' random-number generator, read with the XSTORE
// instruction; older models enable it through MSR 0x110B.
#include "hwrng_internal.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"

// Switches the generator on where that is needed, then hands out its output one byte at a time.
// via_rng_data_present does the actual fetch and leaves the word in rng->priv; via_rng_data_read
// merely passes that word on, so a successful present call has to come before each read. All
// processor accesses go through via_rng_io, which tests replace with a mock.
#define MSR_VIA_RNG 0x110b
#define VIA_RNG_ENABLE 0x40
#define VIA_XSTORE_CNT_MASK 0x0f

static u32 via_hw_xstore(u32 *addr, u32 edx) {
  u32 eax_out;
  __asm__ __volatile__(".byte 0x0f,0xa7,0xc0" /* xstore %%edi (addr=%0) */
                       : "=m"(*addr), "=a"(eax_out), "+d"(edx), "+D"(addr));
  return eax_out;
}

static void via_hw_cpu_id(unsigned int *family, unsigned int *model, unsigned int *stepping, bool *rng_enabled) {
  *family = boot_cpu_data.x86;
  *model = boot_cpu_data.x86_model;
  *stepping = boot_cpu_data.x86_stepping;
  *rng_enabled = boot_cpu_has(X86_FEATURE_RNG_EN);
}

static const struct via_rng_access via_hw = {via_hw_xstore, msr_read_safe, msr_write_safe, via_hw_cpu_id};
const struct via_rng_access *via_rng_io = &via_hw;

int via_rng_data_present(struct hwrng *rng, int wait) {
  u32 buf[8] __attribute__((aligned(16))) = {};
  u32 bytes_out = 0;
  for (int i = 0; i < 20; i++) {
    // The low four bits of EAX count the bytes stored, so 0x10 means no data yet and 0x11 means
    // one byte.
    bytes_out = via_rng_io->xstore(buf, 3) & VIA_XSTORE_CNT_MASK;
    if (bytes_out || !wait) break;
    __udelay(10);
  }
  rng->priv = buf[0];
  return bytes_out ? 1 : 0;
}

int via_rng_data_read(struct hwrng *rng, u32 *data) {
  *data = (u32)rng->priv;
  // Reports one valid byte, whatever count XSTORE gave.
  return 1;
}

int via_rng_init(struct hwrng *) {
  unsigned int family, model, stepping;
  bool rng_en;
  via_rng_io->cpu_id(&family, &model, &stepping, &rng_en);
  // These models have no enable step here: the CPU feature bit alone decides. Family 6 model 10
  // goes on to the MSR, family 7 model 0 does not.
  if ((family == 6 && model >= 0x0f) || family > 6) {
    if (!rng_en) {
      pr_err("via_rng: can't enable hardware RNG if XSTORE is not enabled\n");
      return -ENODEV;
    }
    return 0;
  }
  u64 msr;
  if (via_rng_io->msr_read(MSR_VIA_RNG, &msr)) return -ENODEV;
  u32 old = (u32)msr;
  // The enable bit and the raw-bits mode; later steppings also the string filter.
  bool filter = (model == 9 && stepping > 7) || model > 9;
  // The mask keeps bits 4-12 and 23-31 of the low half and clears the rest. From an MSR of 0,
  // model 9 stepping 7 gets 0x140 and stepping 8 gets 0x340.
  u32 lo = (old & 0xff801ff0u) | (filter ? 0x340u : 0x140u);
  if (lo != old) {
    u64 v = (msr & 0xffffffff00000000ULL) | lo;
    via_rng_io->msr_write(MSR_VIA_RNG, &v);
  }
  // The write's own result is ignored; reading the enable bit back catches both a failed write and
  // one that did not stick.
  if (via_rng_io->msr_read(MSR_VIA_RNG, &msr) || !((u32)msr & VIA_RNG_ENABLE)) {
    pr_err("via_rng: cannot enable VIA C3 RNG, aborting\n");
    return -ENODEV;
  }
  return 0;
}

static struct hwrng via_rng = {
    .name = "via",
    .init = via_rng_init,
    .has_data = via_rng_data_present,
    .read_word = via_rng_data_read,
};

static int __init via_rng_mod_init(void) {
  if (!boot_cpu_has(X86_FEATURE_RNG)) return -ENODEV;
  pr_info("VIA RNG detected\n");
  int err = hwrng_register(&via_rng);
  if (err) pr_err("via_rng: RNG registering failed (%d)\n", err);
  return err;
}
device_initcall(via_rng_mod_init);
