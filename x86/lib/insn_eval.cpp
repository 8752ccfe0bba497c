// Operand evaluation of decoded instructions: register operands, segment
// bases and limits from the global descriptor table, effective and linear
// addresses, the way the processor forms them.  Nothing here faults on a
// bad descriptor: every check fails with -EINVAL, all ones or 0.
#include "nolvo/x86/insn.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/ptrace.h"

namespace {

// Register numbers 0-7 in encoding order.
constexpr int register_slots[8] = {PT_AX, PT_CX, PT_DX, PT_BX, PT_SP, PT_BP, PT_SI, PT_DI};

// 16-bit addressing forms by ModRM r/m: first and second register.
constexpr int rm16_slots[8][2] = {
    {PT_BX, PT_SI}, {PT_BX, PT_DI}, {PT_BP, PT_SI}, {PT_BP, PT_DI},
    {PT_SI, INSN_NO_REGISTER}, {PT_DI, INSN_NO_REGISTER}, {PT_BP, INSN_NO_REGISTER}, {PT_BX, INSN_NO_REGISTER},
};

bool is_string_insn(const insn_decoder *d) {
  if (d->opcode.count != 1) return false;
  u8 op = d->opcode.bytes[0];
  return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

u16 frame_selector(const saved_regs *frame, insn_segment seg) {
  switch (seg) {
  case INSN_SEG_CS: return (u16)frame->cs;
  case INSN_SEG_SS: return (u16)frame->ss;
  case INSN_SEG_DS: return (u16)frame->ds;
  case INSN_SEG_ES: return (u16)frame->es;
  case INSN_SEG_FS: return (u16)frame->fs;
  case INSN_SEG_GS: return (u16)frame->gs;
  }
  return 0;
}

// The 8-byte descriptor a selector names in the global descriptor table;
// false for a zero or negative selector or one past the table's limit.
bool gdt_descriptor(u16 selector, u8 desc[8]) {
  if ((s16)selector <= 0) return false;
  struct desc_ptr gdtr;
  __asm__ __volatile__("sgdt %0" : "=m"(gdtr));
  u32 offset = selector & ~7u;
  if (offset + 7 > gdtr.size) return false;
  const u8 *p = (const u8 *)(unsigned long)(gdtr.address + offset);
  for (int i = 0; i < 8; i++) desc[i] = p[i];
  return true;
}

unsigned long descriptor_base(const u8 desc[8]) {
  return (unsigned long)desc[2] | (unsigned long)desc[3] << 8 | (unsigned long)desc[4] << 16 |
         (unsigned long)desc[7] << 24;
}

unsigned long segment_limit(const saved_regs *frame, insn_segment seg) {
  u8 desc[8];
  if (!gdt_descriptor(frame_selector(frame, seg), desc)) return 0;
  unsigned long limit = (unsigned long)desc[0] | (unsigned long)desc[1] << 8 | (unsigned long)(desc[6] & 0xf) << 16;
  if (desc[6] & 0x80) limit = limit * 4096 + 0xfff;
  return limit;
}

// Which segment an operand addressed through `slot` uses, or -EINVAL / -EDOM.
int resolve_segment(insn_decoder *d, int slot) {
  if (slot == PT_IP) return INSN_SEG_CS;
  if (!d) return -EINVAL;
  if (slot == PT_DI && is_string_insn(d)) return INSN_SEG_ES;
  int found = 0, seg = 0;
  for (int i = 0; i < 4; i++) {
    u8 b = d->prefixes.bytes[i];
    if (!b) continue;
    int s = 0;
    switch (insn_attr_prefix(opcode_attr_primary(b))) {
    case INSN_PFX_CS: s = INSN_SEG_CS; break;
    case INSN_PFX_DS: s = INSN_SEG_DS; break;
    case INSN_PFX_ES: s = INSN_SEG_ES; break;
    case INSN_PFX_FS: s = INSN_SEG_FS; break;
    case INSN_PFX_GS: s = INSN_SEG_GS; break;
    case INSN_PFX_SS: s = INSN_SEG_SS; break;
    default: continue;
    }
    // Byte 3 repeats the last prefix: count each segment prefix once.
    if (i == 3 && d->prefixes.count > 0) {
      bool dup = false;
      for (int j = 0; j < 3; j++) dup |= d->prefixes.bytes[j] == b;
      if (dup) continue;
    }
    found++;
    seg = s;
  }
  if (found > 1) return -EINVAL;
  if (found == 1) return seg;
  switch (slot) {
  case INSN_NO_REGISTER: return INSN_SEG_DS;
  case PT_BX:
  case PT_SI: return INSN_SEG_DS;
  case PT_AX:
  case PT_CX:
  case PT_DX: return d->address_size == 2 ? -EINVAL : INSN_SEG_DS;
  case PT_DI: return INSN_SEG_DS;
  case PT_BP:
  case PT_SP: return INSN_SEG_SS;
  default: return -EINVAL;
  }
}

} // namespace

int insn_register_slot(struct insn_decoder *d, enum insn_reg_kind kind) {
  int regno;
  u8 rex = d->rex.count ? (u8)d->rex.value : 0;
  switch (kind) {
  case INSN_REG_RM:
    if (insn_modrm_mod(d) == 0 && insn_modrm_rm(d) == 5) return INSN_NO_REGISTER;
    regno = insn_modrm_rm(d) + ((rex & 1) ? 8 : 0);
    break;
  case INSN_REG_REG:
    regno = insn_modrm_reg(d) + ((rex & 4) ? 8 : 0);
    break;
  case INSN_REG_SIB_INDEX:
    regno = insn_sib_index(d) + ((rex & 2) ? 8 : 0);
    if (insn_modrm_mod(d) != 3 && regno == 4) return INSN_NO_REGISTER;
    break;
  case INSN_REG_SIB_BASE:
    if (insn_modrm_mod(d) == 0 && insn_sib_base(d) == 5) return INSN_NO_REGISTER;
    regno = insn_sib_base(d) + ((rex & 1) ? 8 : 0);
    break;
  default:
    return -EINVAL;
  }
  if (regno >= 8) {
    WARN_ONCE(1, "decoded an instruction with an invalid register");
    return -EINVAL;
  }
  return register_slots[regno];
}

int insn_rm_register_slot(struct insn_decoder *d) { return insn_register_slot(d, INSN_REG_RM); }

unsigned long insn_read_slot(const struct saved_regs *frame, int slot) {
  if (slot < 0 || slot > PT_SS || (slot & 3)) return 0;
  unsigned long v = *(const unsigned long *)((const char *)frame + slot);
  switch (slot) {
  case PT_DS: case PT_ES: case PT_FS: case PT_GS: case PT_CS: case PT_SS: return v & 0xffff;
  }
  return v;
}

int insn_register_operand_value(struct insn_decoder *d, const struct saved_regs *frame, int *slot,
                                unsigned long *value) {
  if (insn_decode_modrm(d) || insn_modrm_mod(d) != 3) return -EINVAL;
  int s = insn_rm_register_slot(d);
  if (s < 0) return -EINVAL;
  unsigned long v = insn_read_slot(frame, s);
  if (d->address_size == 2) v &= 0xffff;
  *slot = s;
  *value = v;
  return 0;
}

unsigned long insn_segment_base(const struct saved_regs *frame, enum insn_segment seg) {
  u8 desc[8];
  if (!gdt_descriptor(frame_selector(frame, seg), desc)) return ~0ul;
  return descriptor_base(desc);
}

int insn_segment_base_and_limit(struct insn_decoder *d, const struct saved_regs *frame, int slot,
                                unsigned long *base, unsigned long *limit) {
  int seg = resolve_segment(d, slot);
  if (seg < 0) return -EINVAL;
  *base = insn_segment_base(frame, (insn_segment)seg);
  if (*base == ~0ul) return -EINVAL;
  *limit = segment_limit(frame, (insn_segment)seg);
  if (!*limit) return -EINVAL;
  return 0;
}

unsigned long insn_effective_address(struct insn_decoder *d, const struct saved_regs *frame) {
  if (!d || !frame || (d->address_size != 2 && d->address_size != 4)) return ~0ul;
  unsigned long base, limit, value;
  int slot;

  if (d->address_size == 2) {
    if (insn_decode_displacement(d)) return ~0ul;
    if (insn_modrm_mod(d) == 3) return insn_register_operand_value(d, frame, &slot, &value) ? ~0ul : value;
    if (!d->modrm.count) return ~0ul;
    const int *regs = rm16_slots[insn_modrm_rm(d)];
    int first = regs[0], second = regs[1];
    if (insn_modrm_mod(d) == 0 && insn_modrm_rm(d) == 6) first = second = INSN_NO_REGISTER;
    u16 sum = (u16)d->displacement.value;
    if (first >= 0) sum = (u16)(sum + insn_read_slot(frame, first));
    if (second >= 0) sum = (u16)(sum + insn_read_slot(frame, second));
    if (insn_segment_base_and_limit(d, frame, first, &base, &limit)) return ~0ul;
    if (sum > limit) return ~0ul;
    return base + sum;
  }

  if (insn_modrm_mod(d) == 3) return insn_register_operand_value(d, frame, &slot, &value) ? ~0ul : value;
  u32 sum;
  if (d->sib.count) {
    int bslot = insn_register_slot(d, INSN_REG_SIB_BASE);
    int islot = insn_register_slot(d, INSN_REG_SIB_INDEX);
    if ((bslot < 0 && bslot != INSN_NO_REGISTER) || (islot < 0 && islot != INSN_NO_REGISTER)) return ~0ul;
    u32 b = bslot >= 0 ? (u32)insn_read_slot(frame, bslot) : 0;
    u32 x = islot >= 0 ? (u32)insn_read_slot(frame, islot) : 0;
    sum = b + (x << insn_sib_scale(d)) + (u32)d->displacement.value;
    slot = bslot;
  } else {
    slot = insn_rm_register_slot(d);
    if (slot < 0 && slot != INSN_NO_REGISTER) return ~0ul;
    sum = (slot >= 0 ? (u32)insn_read_slot(frame, slot) : 0) + (u32)d->displacement.value;
  }
  if (insn_segment_base_and_limit(d, frame, slot, &base, &limit)) return ~0ul;
  if (sum > limit) return ~0ul;
  return base + sum;
}

int insn_code_segment_sizes(const struct saved_regs *frame) {
  u8 desc[8];
  if (!gdt_descriptor((u16)frame->cs, desc)) return -EINVAL;
  if (!(desc[5] & 0x08)) return -EINVAL;
  bool l = desc[6] & 0x20, db = desc[6] & 0x40;
  if (!l && !db) return 2 | 2 << 4;
  if (!l && db) return 4 | 4 << 4;
  if (l && !db) return 4 | 8 << 4;
  return -EINVAL;
}

unsigned long insn_linear_ip(const struct saved_regs *frame) {
  unsigned long base = insn_segment_base(frame, INSN_SEG_CS);
  if (base == ~0ul) return 0;
  return base + frame->ip;
}

int insn_copy_from_user_ip(const struct saved_regs *frame, u8 buffer[INSN_MAX_LENGTH]) {
  unsigned long ip = insn_linear_ip(frame);
  if (!ip) return 0;
  unsigned long left = _copy_from_user(buffer, (const void __user *)ip, INSN_MAX_LENGTH);
  return (int)(INSN_MAX_LENGTH - left);
}

bool insn_decode_for_frame(struct insn_decoder *d, const struct saved_regs *frame, const u8 *buffer, int length) {
  insn_decoder_setup(d, buffer, length, 0);
  int sizes = insn_code_segment_sizes(frame);
  if (sizes < 0) return false;
  d->operand_size = (u8)(sizes & 0xf);
  d->address_size = (u8)((sizes >> 4) & 0xf);
  if (insn_decode_length(d)) return false;
  return d->length <= length;
}
