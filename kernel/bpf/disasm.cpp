// The instruction printer: one line of text per instruction, as the
// verifier log and the precision walk show them.
#include "nolvo/bpf_disasm.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// Indexed by bits 4 to 7 of the opcode: 0xb7 gives 11, which is "=". Negation and byte swaps have
// branches of their own in print_insn_text, so "neg" and "endian" only keep the later entries in
// position.
const char *const alu_text[16] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=",
                                  "neg", "%=", "^=", "=", "s>>=", "endian", "BUG", "BUG"};
const char *const jump_text[16] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=",
                                   "call", "exit", "<", "<=", "s<", "s<=", "BUG", "BUG"};
// Indexed by opcode bits 3 and 4, whose encoding does not follow width: 0 is four bytes and 3 is
// eight.
const char *const size_text[4] = {"u32", "u16", "u8", "u64"};

constexpr u8 CLASS_MASK = 0x07;

// The result may be buf, a helper's name or the callback's own string, so buf must live until the
// text has been printed.
const char *call_text(const struct insn_print_cbs *cbs, const struct bpf_insn *insn, char *buf, size_t len) {
  strscpy(buf, "unknown", len);
  // With src_reg 1 the immediate is a call offset, not a helper id, so it must not be looked up
  // here. The range test has to come before helper_name is called.
  if (insn->src_reg != 1 && insn->imm >= 0 && insn->imm < HELPER_ID_COUNT &&
      strcmp(helper_name(insn->imm), "unknown") != 0)
    return helper_name(insn->imm);
  if (cbs->call_name) return cbs->call_name(cbs->private_data, insn);
  // The forced sign completes the caller's "call pc%s": an offset of 5 prints as "call pc+5".
  if (insn->src_reg == 1) snprintf(buf, len, "%+d", insn->imm);
  return buf;
}

} // namespace

// A 64-bit immediate load spans two instructions and insn[1] is read for it, so insn must point
// into the program with its second half readable.
void print_insn_text(const struct insn_print_cbs *cbs, const struct bpf_insn *insn, bool show_pointers) {
  void *pd = cbs->private_data;
  // The op bits overlap the size and mode bits, so the class decides which fields mean anything.
  // For 0x61 the class is BPF_LDX, size 0 is "u32" and mode 0x60 is BPF_MEM.
  u8 code = insn->code, cls = code & CLASS_MASK, op = (code >> 4) & 0xf, size = (code >> 3) & 3, mode = code & 0xe0;
  char letter = (cls == BPF_ALU || cls == BPF_JMP32) ? 'w' : 'r';
  if (cls == BPF_ALU || cls == BPF_ALU64) {
    // Tested before BPF_X, because in a byte swap that bit selects "be" or "le" rather than a
    // register operand.
    if ((code & 0xf0) == BPF_END) {
      if (cls == BPF_ALU64)
        cbs->print(pd, "BUG_alu64_%02x\n", code);
      else
        cbs->print(pd, "(%02x) r%d = %s%d r%d\n", code, insn->dst_reg, (code & BPF_X) ? "be" : "le", insn->imm,
                   insn->dst_reg);
    } else if ((code & 0xf0) == BPF_NEG) {
      cbs->print(pd, "(%02x) %c%d = -%c%d\n", code, letter, insn->dst_reg, letter, insn->dst_reg);
    } else if (code & BPF_X) {
      cbs->print(pd, "(%02x) %c%d %s %c%d\n", code, letter, insn->dst_reg, alu_text[op], letter, insn->src_reg);
    } else {
      cbs->print(pd, "(%02x) %c%d %s %d\n", code, letter, insn->dst_reg, alu_text[op], insn->imm);
    }
  } else if (cls == BPF_STX) {
    if (mode == BPF_MEM)
      cbs->print(pd, "(%02x) *(%s *)(r%d %+d) = r%d\n", code, size_text[size], insn->dst_reg, insn->off, insn->src_reg);
    else if (mode == BPF_XADD)
      cbs->print(pd, "(%02x) lock *(%s *)(r%d %+d) += r%d\n", code, size_text[size], insn->dst_reg, insn->off,
                 insn->src_reg);
    else
      cbs->print(pd, "BUG_%02x\n", code);
  } else if (cls == BPF_ST) {
    if (mode == BPF_MEM)
      cbs->print(pd, "(%02x) *(%s *)(r%d %+d) = %d\n", code, size_text[size], insn->dst_reg, insn->off, insn->imm);
    else if (mode == 0xc0)
      cbs->print(pd, "(%02x) nospec\n", code);
    else
      cbs->print(pd, "BUG_st_%02x\n", code);
  } else if (cls == BPF_LDX) {
    if (mode == BPF_MEM)
      cbs->print(pd, "(%02x) r%d = *(%s *)(r%d %+d)\n", code, insn->dst_reg, size_text[size], insn->src_reg, insn->off);
    else
      cbs->print(pd, "BUG_ldx_%02x\n", code);
  } else if (cls == BPF_LD) {
    // These packet loads leave their result in r0 implicitly, so dst_reg is not printed.
    if (mode == BPF_ABS) {
      cbs->print(pd, "(%02x) r0 = *(%s *)skb[%d]\n", code, size_text[size], insn->imm);
    } else if (mode == BPF_IND) {
      cbs->print(pd, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", code, size_text[size], insn->src_reg, insn->imm);
    } else if (mode == BPF_IMM && size == 3) {
      // The u32 casts stop a negative low half from spreading into the high one: halves -1 and 1
      // give 0x1ffffffff.
      u64 imm = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
      // Zeroed before either formatter sees it, so an address held here is shown only on request.
      if ((insn->src_reg == 1 || insn->src_reg == 2) && !show_pointers) imm = 0;
      char buf[64];
      const char *text = buf;
      if (cbs->imm_name)
        text = cbs->imm_name(pd, insn, imm);
      else
        snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)imm);
      cbs->print(pd, "(%02x) r%d = %s\n", code, insn->dst_reg, text);
    } else {
      cbs->print(pd, "BUG_ld_%02x\n", code);
    }
  } else {
    // jmp and jmp32
    char buf[64];
    if ((code & 0xf0) == BPF_CALL) {
      if (insn->src_reg == 1)
        cbs->print(pd, "(%02x) call pc%s\n", code, call_text(cbs, insn, buf, sizeof(buf)));
      else
        cbs->print(pd, "(%02x) call %s#%d\n", code, call_text(cbs, insn, buf, sizeof(buf)), insn->imm);
    } else if (code == (BPF_JMP | BPF_JA)) {
      // The jump and exit tests compare the whole opcode byte, so a BPF_JMP32 opcode with the same
      // upper bits goes on to the conditional forms.
      cbs->print(pd, "(%02x) goto pc%+d\n", code, insn->off);
    } else if (code == (BPF_JMP | BPF_EXIT)) {
      cbs->print(pd, "(%02x) exit\n", code);
    } else if (code & BPF_X) {
      cbs->print(pd, "(%02x) if %c%d %s %c%d goto pc%+d\n", code, letter, insn->dst_reg, jump_text[op], letter,
                 insn->src_reg, insn->off);
    } else {
      // Printed as unsigned hex, unlike arithmetic immediates: -1 appears as 0xffffffff.
      cbs->print(pd, "(%02x) if %c%d %s 0x%x goto pc%+d\n", code, letter, insn->dst_reg, jump_text[op],
                 (u32)insn->imm, insn->off);
    }
  }
}
