// The register model's client uncore MSRs.
#include "pmu_model_uncore.h"

namespace {

constexpr u64 bits_mask(int bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

void add(u32 msr, int bits) {
  struct pmu_model_msr *m = pmu_model_msr_add(msr, 0);
  if (m) m->write_mask = bits_mask(bits);
}

// A Nehalem-EX box's registers after its box control (`extra` companions)
// and `n` pairs of event control and 48-bit counter from `first_ctl`.
void add_nhmex_regs(u32 box_ctl, int extra, u32 first_ctl, int n) {
  for (int i = 1; i <= extra; i++) add(box_ctl + (u32)i, 64);
  for (int i = 0; i < n; i++) {
    add(first_ctl + 2 * (u32)i, 64);
    add(first_ctl + 2 * (u32)i + 1, 48);
  }
}

// The global control, every box control, and (the model's MSR file is
// small) the registers of the ubox, both rboxes, the first mbox, the last
// cbox and the wbox.
void add_nhmex(void) {
  add(0xC00, 64);
  static const u32 box_ctls[] = {0xC20, 0xC60, 0xC40, 0xE40, 0xCA0, 0xCE0, 0xE00, 0xE20, 0xC80,
                                 0xD00, 0xD20, 0xD40, 0xD60, 0xD80, 0xDA0, 0xDC0, 0xDE0, 0xF40, 0xFC0};
  for (u32 ctl : box_ctls) add(ctl, 64);
  add_nhmex_regs(0, 0, 0xC10, 1);         // ubox
  add_nhmex_regs(0xE00, 0xA, 0xE10, 8);   // rbox 0, its link and crossbar configurations
  add_nhmex_regs(0xE20, 0xA, 0xE30, 8);   // rbox 1
  add_nhmex_regs(0xCA0, 0x6, 0xCB0, 6);   // mbox 0, its companion and address matcher
  add_nhmex_regs(0xFC0, 0, 0xFD0, 6);     // cbox 9
  add_nhmex_regs(0xC80, 0, 0xC90, 4);     // wbox
  add(0x394, 48);                          // the wbox's fixed counter
  add(0x395, 64);                          // and its control
}

}  // namespace

void pmu_model_uncore_msr(u32 msr, int bits) { add(msr, bits); }

void pmu_model_uncore_cpu(u8 model, int cores) {
  pmu_model_reset(0, 0, 48);
  u32 fms = (6u << 8) | ((u32)(model & 0xF) << 4) | ((u32)(model >> 4) << 16);
  pmu_model_set_cpuid(0, 0, 0xB, 0x756E6547, 0x6C65746E, 0x49656E69);
  pmu_model_set_cpuid(1, 0, fms, 0, 0, 0);
  pmu_model_set_cpuid(4, 0, (u32)(cores - 1) << 26, 0, 0, 0);
}

void pmu_model_uncore_reset(u8 model, int cores) {
  pmu_model_uncore_cpu(model, cores);
  pmu_model_uncore_add(model);
}

namespace {

bool nehalem_class(u8 model) { return model == 0x1A || model == 0x1E || model == 0x25 || model == 0x2C; }

}  // namespace

void pmu_model_uncore_add(u8 model) {
  if (model == 0x2E || model == 0x2F) {
    add_nhmex();
    return;
  }
  add(0x391, 64);  // global control (up to Broadwell, and Nehalem)
  add(0xE01, 64);  // global control (Skylake and later)
  add(0x394, 48);
  add(0x395, 48);
  for (int box = 0; box < 7; box++)
    for (int i = 0; i < 4; i++) {
      add(0x700 + 0x10 * (u32)box + (u32)i, 32);
      add(0x706 + 0x10 * (u32)box + (u32)i, 44);
    }
  for (int i = 0; i < 4; i++) {
    add(0xF70 + (u32)i, 32);
    add(0xF76 + (u32)i, 44);
  }
  if (nehalem_class(model)) {
    for (int i = 0; i < 8; i++) {
      add(0x3B0 + (u32)i, 48);
      add(0x3C0 + (u32)i, 32);
    }
    return;
  }
  for (int i = 0; i < 2; i++) {
    add(0x3B0 + (u32)i, 44);
    add(0x3B2 + (u32)i, 32);
  }
}

void pmu_model_uncore_count(u32 ctl, u32 ctr, u64 delta) {
  struct pmu_model_msr *c = pmu_model_msr_find(ctl), *v = pmu_model_msr_find(ctr);
  if (!c || !v || !(c->value & ((1ull << 22) | 1))) return;
  v->value = (v->value + delta) & v->write_mask;
}

void pmu_model_uncore_tick(u8 model, u64 delta) {
  if (nehalem_class(model)) return;  // the client boxes of the SandyBridge class and later only
  // The global enable, in whichever of the two global controls the class uses.
  if (!((pmu_model_read(0x391) | pmu_model_read(0xE01)) & (1ull << 29))) return;
  pmu_model_uncore_count(0x394, 0x395, delta);
  for (u32 box = 0; box < 8; box++) {
    u32 block = box < 7 ? 0x700 + 0x10 * box : 0xF70;
    for (u32 i = 0; i < 4; i++) pmu_model_uncore_count(block + i, block + 6 + i, delta);
  }
  for (u32 i = 0; i < 2; i++) pmu_model_uncore_count(0x3B2 + i, 0x3B0 + i, delta);
}
