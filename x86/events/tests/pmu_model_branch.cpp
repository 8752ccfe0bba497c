// The register model's taken branches: what a tick that interrupted a
// context saw, fed to the branch trace store and the last-branch records.
#include "pmu_model_branch.h"

#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/ptrace.h"

extern "C" void sysvec_apic_timer_interrupt(struct saved_regs *regs, unsigned long vector);

namespace {

constexpr u64 USER_END = 0xc0000000ull;
constexpr int SCAN_BYTES = 48, LOOP_TAKEN = 32;

// The next direct branch at or after `ip` in `text` (`n` bytes read from
// `ip`): its address, target and kind; false when none is within reach.
bool next_branch(const u8 *text, int n, u64 ip, struct pmu_model_branch *b) {
  int at = 0;
  while (at < n) {
    struct insn_decoder d;
    if (insn_decode_full(&d, text + at, n - at, INSN_MODE_32) < 0 || !d.length) return false;
    u8 op = d.opcode.bytes[0], op2 = d.opcode.count > 1 ? d.opcode.bytes[1] : 0;
    u32 kind = 0;
    if ((op >= 0x70 && op <= 0x7f) || (op >= 0xe0 && op <= 0xe3) || (op == 0x0f && op2 >= 0x80 && op2 <= 0x8f))
      kind = PMU_MODEL_BR_JCC;
    else if (op == 0xe9 || op == 0xeb)
      kind = PMU_MODEL_BR_REL_JMP;
    else if (op == 0xe8)
      kind = PMU_MODEL_BR_REL_CALL;
    if (kind && !d.prefixes.count) {
      u64 from = ip + (u64)at;
      b->from = from;
      b->to = (u32)(from + d.length + (u64)(s64)d.immediate.value);
      b->kind = kind;
      b->predicted = true;
      return true;
    }
    // Other control transfers end the scan: what follows is not reached.
    if (op == 0xc2 || op == 0xc3 || op == 0xca || op == 0xcb || op == 0xcf || op == 0xff || op == 0x9a ||
        (op >= 0xcc && op <= 0xce) || (op == 0x0f && (op2 == 0x05 || op2 == 0x34 || op2 == 0x07 || op2 == 0x35)))
      return false;
    at += d.length;
  }
  return false;
}

}  // namespace

int pmu_model_tick_branches(const struct saved_regs *regs, struct pmu_model_branch *out, int max) {
  if (!regs || max <= 0) return 0;
  int n = 0;
  u64 ip = regs->ip;
  if (user_mode(regs) && ip < USER_END) {
    u8 text[SCAN_BYTES];
    u64 room = USER_END - ip;
    int len = room < sizeof(text) ? (int)room : (int)sizeof(text);
    len -= (int)copy_from_user_nofault(text, (const void __user *)(unsigned long)ip, (size_t)len);
    struct pmu_model_branch loop;
    if (len > 0 && next_branch(text, len, ip, &loop))
      for (int i = 0; i < LOOP_TAKEN && n < max - 1; i++) out[n++] = loop;
  }
  if (n < max) out[n++] = {ip, (u64)(unsigned long)&sysvec_apic_timer_interrupt, PMU_MODEL_BR_FAR, false};
  return n;
}

void pmu_model_branch_tick(void) {
  // Neither branch tracing (bits 6 and 7) nor the last-branch records (bit 0) on.
  if (!(pmu_model_read(MSR_IA32_DEBUGCTL) & 0xc1)) return;
  struct pmu_model_branch b[LOOP_TAKEN + 1];
  int n = pmu_model_tick_branches(get_irq_regs(), b, LOOP_TAKEN + 1);
  pmu_model_bts_branches(b, n);
  pmu_model_lbr_branches(b, n);
}
