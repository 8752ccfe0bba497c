// The "Cyrix" and "NSC" vendor records: the device-id registers behind the
// configuration ports, model names from them, the MediaGX and Geode
// set-up, and the probe that recognises a Cyrix part without CPUID.
#include "nolvo/kernel.h"
#include "nolvo/isa_dma.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/tsc.h"
#include "cpu.h"
#include "probe.h"

#define CX86_PCR0 0x20
#define CX86_CCR0 0xc0
#define CX86_CCR2 0xc2
#define CX86_CCR3 0xc3
#define CX86_CCR4 0xe8
#define CX86_CCR7 0xeb
#define CX86_DIR0 0xfe
#define CX86_DIR1 0xff


u8 cyrix_dir0_family;
char cyrix_clock_text[] = "?.5x Core/Bus Clock";

namespace {

const char cyrix_model_names[8][9] = {"Cx486", "Cx486", "5x86 ", "6x86", "MediaGX ", "6x86MX ", "M II ", "Unknown"};
const char cyrix_486_suffix[8][5] = {"SLC", "DLC", "SLC2", "DLC2", "SRx", "DRx", "SRx2", "DRx2"};
const char cyrix_486s_suffix[4][4] = {"S", "S2", "Se", "S2e"};
const char cyrix_486d_suffix[6][4] = {"DX", "DX2", "?", "?", "?", "DX4"};
const char cyrix_mult_a[] = "12??43";
const char cyrix_mult_b[] = "12233445";

u8 read(u8 reg) { return probe_cyrix_read(reg); }
void write(u8 reg, u8 v) { probe_cyrix_write(reg, v); }

// Opens the extended registers: MAPEN in the high nibble of CCR3.
u8 open_extended() {
  u8 ccr3 = read(CX86_CCR3);
  write(CX86_CCR3, (u8)((ccr3 & 0x0f) | 0x10));
  return ccr3;
}

void geode_configure() {
  unsigned long flags;
  local_irq_save(flags);
  write(CX86_CCR2, read(CX86_CCR2) | 0x88);
  u8 ccr3 = open_extended();
  write(CX86_CCR4, read(CX86_CCR4) | 0x38);
  write(CX86_CCR3, ccr3);

  pr_info("Enable Memory-Write-back mode on Cyrix/NSC processor.\n");
  write(CX86_CCR2, read(CX86_CCR2) & ~0x04);
  probe_cr0_set(0x20000000);
  write(CX86_CCR2, read(CX86_CCR2) | 0x14);

  pr_info("Enable Memory access reorder on Cyrix/NSC processor.\n");
  ccr3 = read(CX86_CCR3);
  open_extended();
  write(CX86_PCR0, read(CX86_PCR0) & 0x7f);
  write(CX86_CCR3, ccr3 | 0xe0);
  local_irq_restore(flags);
}

void cyrix_early_init(struct cpu_data *c) {
  u8 dir0 = 0, dir1 = 0;
  cyrix_read_devid(&dir0, &dir1);
  u8 n = dir0 >> 4;
  if (n == 3 || n == 5) set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
}

void cyrix_init(struct cpu_data *c) {
  clear_cpu_cap(c, X86_FEATURE_PBE);
  if (cpu_has(c, 1 * 32 + 24)) {
    clear_cpu_cap(c, 1 * 32 + 24);
    set_cpu_cap(c, X86_FEATURE_CXMMX);
  }

  u8 dir0 = 0, dir1 = 0;
  unsigned long flags;
  local_irq_save(flags);
  cyrix_read_devid(&dir0, &dir1);
  local_irq_restore(flags);
  u8 n = dir0 >> 4;
  cyrix_dir0_family = n;
  c->model = (u8)((dir1 >> 4) + 1);
  c->stepping = dir1 & 0x0f;

  const char *name = cyrix_model_names[n & 7];
  const char *p = nullptr;
  char *clk = cyrix_clock_text;
  switch (n) {
  case 0:
    p = cyrix_486_suffix[dir0 & 7];
    break;
  case 1:
    p = (dir0 & 0x08) ? cyrix_486d_suffix[dir0 & 5] : cyrix_486s_suffix[dir0 & 3];
    break;
  case 2:
    clk[2] = cyrix_mult_a[dir0 & 5];
    p = clk + 2;
    break;
  case 3:
    clk[1] = ' ';
    clk[2] = cyrix_mult_a[dir0 & 5];
    p = clk + 1;
    if (dir1 > 0x21) {
      c->model++;
      clk[0] = 'L';
      p = clk;
    }
    set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
    set_cpu_bug(c, X86_BUG_COMA);
    break;
  case 4:
  case 11: {
    pr_info("Working around Cyrix MediaGX virtual DMA bugs.\n");
    isa_dma_bridge_buggy = 2;
    u16 vendor = probe_pci_read16(0, 0x12, 0, 0);
    u16 device = probe_pci_read16(0, 0x12, 0, 2);
    if (vendor == 0x1078 && (device == 0 || device == 2)) mark_tsc_unstable("cyrix 5510/5520 detected");
    c->cache_size_kb = 16;
    if (c->cpuid_level == 2) {
      local_irq_save(flags);
      write(CX86_CCR7, read(CX86_CCR7) | 1);
      local_irq_restore(flags);
      if ((dir1 >= 0x30 && dir1 <= 0x6f) || (dir1 >= 0x80 && dir1 <= 0x8f)) geode_configure();
      return;
    }
    clk[2] = (char)('4' - (dir1 & 1));
    c->model = (dir1 & 0x20) ? 1 : 2;
    p = clk + 2;
    break;
  }
  case 5: {
    if (dir1 > 7) {
      name = cyrix_model_names[6];
      local_irq_save(flags);
      write(CX86_CCR7, read(CX86_CCR7) | 1);
      local_irq_restore(flags);
    } else {
      name = cyrix_model_names[5];
      set_cpu_bug(c, X86_BUG_COMA);
    }
    unsigned int t = (dir0 & 7) == 0 ? 2 : (dir0 & 1) * 2;
    clk[t] = cyrix_mult_b[dir0 & 7];
    p = clk + t;
    if ((dir1 & 0x0f) > 4 || (dir1 & 0xf0) == 0x20) c->model++;
    set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
    break;
  }
  case 15:
    name = cyrix_model_names[0];
    switch (dir0 & 0x0f) {
    case 0xd: p = cyrix_486_suffix[1]; break;
    case 0xe: p = cyrix_486s_suffix[0]; break;
    default: name = "Unknown"; break;
    }
    break;
  default:
    name = "Unknown";
    break;
  }
  strscpy(c->model_id, name, sizeof(c->model_id));
  if (p) strlcat(c->model_id, p, sizeof(c->model_id));
}

void nsc_init(struct cpu_data *c) {
  if (c->family == 5 && c->model == 5) cpu_detect_cache_sizes(c);
  else cyrix_init(c);
}

// A Cyrix part leaves the flags alone on a division (5 / 2), where other
// 486-class processors change them.
bool cyrix_flags_test() {
  u8 flags;
  __asm__ __volatile__(
      "movb $0, %%ah\n\t"
      "sahf\n\t"
      "movw $5, %%ax\n\t"
      "movb $2, %%bl\n\t"
      "divb %%bl\n\t"
      "lahf\n\t"
      "movb %%ah, %0"
      : "=q"(flags)
      :
      : "eax", "ebx", "cc");
  return flags == 0x02;
}

void cyrix_identify(struct cpu_data *c) {
  if (c->family != 4 || c->cpuid_level >= 0 || !cyrix_flags_test()) return;
  strscpy(c->vendor_id, "CyrixInstead", sizeof(c->vendor_id));
  c->vendor = X86_VENDOR_CYRIX;
  u8 dir0 = 0, dir1 = 0;
  unsigned long flags;
  local_irq_save(flags);
  cyrix_read_devid(&dir0, &dir1);
  local_irq_restore(flags);
  u8 n = dir0 >> 4;
  if (n == 3 || n == 5) {
    pr_info("Enabling CPUID on Cyrix processor.\n");
    local_irq_save(flags);
    u8 ccr3 = open_extended();
    write(CX86_CCR4, read(CX86_CCR4) | 0x80);
    write(CX86_CCR3, ccr3);
    local_irq_restore(flags);
  }
}

} // namespace

void cyrix_read_devid(u8 *dir0, u8 *dir1) {
  u8 ccr3 = read(CX86_CCR3);
  write(CX86_CCR3, ccr3 ^ 0x80);
  read(CX86_CCR0);
  if (read(CX86_CCR3) != ccr3) {
    write(CX86_CCR3, ccr3);
    *dir0 = read(CX86_DIR0);
    *dir1 = read(CX86_DIR1);
    return;
  }
  u8 ccr2 = read(CX86_CCR2);
  write(CX86_CCR2, ccr2 ^ 0x04);
  read(CX86_CCR0);
  if (read(CX86_CCR2) != ccr2) {
    write(CX86_CCR2, ccr2);
    *dir0 = 0xfe;
  } else {
    *dir0 = 0xfd;
  }
}

const struct cpu_vendor_ops nsc_cpu_vendor = {
    .name = "NSC",
    .ident = {"Geode by NSC", nullptr},
    .early_init = nullptr,
    .bsp_init = nullptr,
    .init = nsc_init,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_NSC,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};

const struct cpu_vendor_ops cyrix_cpu_vendor = {
    .name = "Cyrix",
    .ident = {"CyrixInstead", nullptr},
    .early_init = cyrix_early_init,
    .bsp_init = nullptr,
    .init = cyrix_init,
    .identify = cyrix_identify,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_CYRIX,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};
