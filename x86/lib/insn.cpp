// The instruction decoder: the stages that split one instruction into its
// parts and measure it.  A stage reads an n-byte field only when it ends at
// or before `end`; otherwise it gives -ENODATA and leaves its part unparsed,
// so that a later call with the same record fails the same way.
#include "nolvo/x86/insn.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

// The hypervisor forced-emulation prefixes: UD2 and three letters.
constexpr u8 emulation_prefixes[2][5] = {{0x0f, 0x0b, 0x78, 0x65, 0x6e}, {0x0f, 0x0b, 0x6b, 0x76, 0x6d}};

inline bool can_read(const insn_decoder *d, int n) { return d->cursor + n <= d->end; }

inline u32 read_le(const u8 *p, int n) {
  u32 v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Reads a little-endian field of n bytes (1, 2 or 4) into part, sign-extended.
inline bool read_signed(insn_decoder *d, insn_part *part, int n) {
  if (!can_read(d, n)) return false;
  u32 v = read_le(d->cursor, n);
  if (n == 1) part->value = (s8)v;
  else if (n == 2) part->value = (s16)v;
  else part->value = (s32)v;
  part->count = (u8)n;
  d->cursor += n;
  return true;
}

inline bool read_unsigned16(insn_decoder *d, insn_part *part) {
  if (!can_read(d, 2)) return false;
  part->value = (s32)read_le(d->cursor, 2);
  part->count = 2;
  d->cursor += 2;
  return true;
}

} // namespace

void insn_decoder_setup(struct insn_decoder *d, const void *buffer, int length, int long_mode) {
  memset(d, 0, sizeof(*d));
  if (length < 0) length = 0;
  if (length > INSN_MAX_LENGTH) length = INSN_MAX_LENGTH;
  d->start = d->cursor = (const u8 *)buffer;
  d->end = d->start + length;
  d->long_mode = long_mode ? 1 : 0;
  d->operand_size = 4;
  d->address_size = long_mode ? 8 : 4;
}

int insn_last_prefix_id(const struct insn_decoder *d) {
  if (d->vex.count) return d->vex.count == 2 ? (d->vex.bytes[1] & 3) : (d->vex.bytes[2] & 3);
  if (d->prefixes.bytes[3]) return opcode_attr_last_prefix_id(d->prefixes.bytes[3]);
  return 0;
}

namespace {

int decode_prefixes(struct insn_decoder *d) {
  // Forced-emulation prefix.
  if (can_read(d, 5)) {
    for (const auto &seq : emulation_prefixes) {
      if (!memcmp(d->cursor, seq, 5)) {
        d->emulation_prefix_len = 5;
        d->cursor += 5;
        break;
      }
    }
  }

  // Legacy prefixes.
  insn_part *p = &d->prefixes;
  int distinct = 0;
  u8 last = 0;
  for (;;) {
    if (!can_read(d, 1)) return -ENODATA;
    u8 b = *d->cursor;
    u32 kind = insn_attr_prefix(opcode_attr_primary(b));
    if (kind < INSN_PFX_OPNDSZ || kind > INSN_PFX_ADDRSZ) break;
    bool seen = false;
    for (int i = 0; i < distinct; i++) seen |= p->bytes[i] == b;
    if (!seen) {
      if (distinct == 4) break;
      p->bytes[distinct++] = b;
      if (kind == INSN_PFX_ADDRSZ) d->address_size ^= d->long_mode ? 12 : 6;
      else if (kind == INSN_PFX_OPNDSZ) d->operand_size ^= 6;
    }
    last = b;
    p->count++;
    d->cursor++;
  }
  // Byte 3 holds the last prefix consumed.
  if (p->count && last != p->bytes[3]) {
    u8 old = p->bytes[3];
    if (old)
      for (int i = 0; i < 3; i++)
        if (p->bytes[i] == last) p->bytes[i] = old;
    p->bytes[3] = last;
  }

  // REX (64-bit code only).
  if (d->long_mode) {
    if (!can_read(d, 1)) return -ENODATA;
    u8 b = *d->cursor;
    if (insn_attr_prefix(opcode_attr_primary(b)) == INSN_PFX_REX) {
      d->rex.value = b;
      d->rex.count = 1;
      if (b & 0x08) d->operand_size = 8;
      d->cursor++;
    }
  }
  d->rex.parsed = 1;

  // VEX and EVEX.  In 32-bit code C4, C5 and 62 are LES, LDS and BOUND
  // unless the next byte has both top bits set (a register form there).
  if (!can_read(d, 1)) return -ENODATA;
  u32 kind = insn_attr_prefix(opcode_attr_primary(*d->cursor));
  if (kind >= INSN_PFX_VEX2 && kind <= INSN_PFX_EVEX) {
    if (!can_read(d, 2)) return -ENODATA;
    u8 b1 = d->cursor[1];
    if (d->long_mode || (b1 & 0xc0) == 0xc0) {
      int n = kind == INSN_PFX_EVEX ? 4 : kind == INSN_PFX_VEX3 ? 3 : 2;
      if (!can_read(d, n)) return -ENODATA;
      d->vex.bytes[0] = d->cursor[0];
      d->vex.bytes[1] = b1;
      if (kind == INSN_PFX_EVEX) {
        d->vex.bytes[2] = d->cursor[2];
        d->vex.bytes[3] = d->cursor[3];
      } else if (kind == INSN_PFX_VEX3) {
        d->vex.bytes[2] = d->cursor[2];
        if (d->long_mode && (d->cursor[2] & 0x80)) d->operand_size = 8;
      } else {
        d->vex.bytes[2] = b1 & 0x7f;
      }
      d->vex.count = (u8)n;
      d->cursor += n;
    }
  }
  d->vex.parsed = 1;
  d->prefixes.parsed = 1;
  return 0;
}

} // namespace

int insn_decode_prefixes(struct insn_decoder *d) {
  if (d->prefixes.parsed) return 0;
  // A short buffer leaves the record as it was.
  struct insn_decoder before = *d;
  int err = decode_prefixes(d);
  if (err) *d = before;
  return err;
}

// A rejected instruction: attributes 0, and the opcode unread again, so
// that asking for any later part rejects it the same way.
static void reject_opcode(struct insn_decoder *d) {
  d->cursor -= d->opcode.count;
  d->opcode.value = 0;
  d->opcode.count = 0;
  d->opcode.parsed = 0;
  d->attributes = 0;
}

int insn_decode_opcode(struct insn_decoder *d) {
  if (d->opcode.parsed) return 0;
  int err = insn_decode_prefixes(d);
  if (err) return err;
  insn_part *op = &d->opcode;
  if (!can_read(d, 1)) return -ENODATA;
  u8 b = *d->cursor;
  int pfx = insn_last_prefix_id(d);

  if (insn_has_vex(d)) {
    u32 map_select = d->vex.count == 2 ? 1 : d->vex.count == 3 ? (d->vex.bytes[1] & 0x1fu) : (d->vex.bytes[1] & 3u);
    opcode_attr a = opcode_attr_vex(b, map_select, (u32)pfx);
    if (((a & INSN_ATTR_EVEXONLY) && d->vex.count != 4) || !(a & (INSN_ATTR_VEXOK | INSN_ATTR_GRP_MASK))) {
      d->attributes = 0;
      return -EINVAL;
    }
    d->attributes = a;
    op->bytes[0] = b;
    op->count = 1;
    d->cursor++;
    op->parsed = 1;
    return 0;
  }

  opcode_attr a = opcode_attr_primary(b);
  op->bytes[0] = b;
  op->count = 1;
  d->cursor++;
  while (insn_attr_escape(a)) {
    if (!can_read(d, 1)) {
      // Leave the whole opcode unparsed, to be read again from its start.
      d->cursor -= op->count;
      op->value = 0;
      op->count = 0;
      return -ENODATA;
    }
    b = *d->cursor++;
    op->bytes[op->count++] = b;
    a = opcode_attr_escaped(b, pfx, a);
  }
  if (a & (INSN_ATTR_VEXONLY | INSN_ATTR_EVEXONLY)) {
    reject_opcode(d);
    return -EINVAL;
  }
  d->attributes = a;
  op->parsed = 1;
  return 0;
}

int insn_decode_modrm(struct insn_decoder *d) {
  if (d->modrm.parsed) return 0;
  int err = insn_decode_opcode(d);
  if (err) return err;
  if (d->attributes & INSN_ATTR_MODRM) {
    if (!can_read(d, 1)) return -ENODATA;
    u8 m = *d->cursor;
    if (insn_attr_group(d->attributes)) {
      opcode_attr a = opcode_attr_group(m, insn_last_prefix_id(d), d->attributes);
      if (insn_has_vex(d) && !(a & INSN_ATTR_VEXOK)) {
        reject_opcode(d);
        return -EINVAL;
      }
      d->attributes = a;
    }
    d->modrm.value = m;
    d->modrm.count = 1;
    d->cursor++;
  }
  if (d->long_mode && (d->attributes & INSN_ATTR_FORCE64)) d->operand_size = 8;
  d->modrm.parsed = 1;
  return 0;
}

int insn_decode_sib(struct insn_decoder *d) {
  if (d->sib.parsed) return 0;
  int err = insn_decode_modrm(d);
  if (err) return err;
  if (d->modrm.count && d->address_size != 2 && insn_modrm_mod(d) != 3 && insn_modrm_rm(d) == 4) {
    if (!can_read(d, 1)) return -ENODATA;
    d->sib.value = *d->cursor++;
    d->sib.count = 1;
  }
  d->sib.parsed = 1;
  return 0;
}

int insn_decode_displacement(struct insn_decoder *d) {
  if (d->displacement.parsed) return 0;
  int err = insn_decode_sib(d);
  if (err) return err;
  if (d->modrm.count && insn_modrm_mod(d) != 3) {
    u8 mod = insn_modrm_mod(d), rm = insn_modrm_rm(d);
    int n = 0;
    if (mod == 1) n = 1;
    else if (d->address_size == 2) n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && d->sib.count && insn_sib_base(d) == 5)) n = 4;
    if (n && !read_signed(d, &d->displacement, n)) return -ENODATA;
  }
  d->displacement.parsed = 1;
  return 0;
}

namespace {

// Two 4-byte halves into immediate and immediate2.
bool read_two_halves(insn_decoder *d) {
  if (!can_read(d, 8)) return false;
  read_signed(d, &d->immediate, 4);
  read_signed(d, &d->immediate2, 4);
  return true;
}

// The immediates proper; false when the bytes or the operand size do not fit.
bool read_immediates(insn_decoder *d) {
  opcode_attr a = d->attributes;
  if (a & INSN_ATTR_MOFFSET) {
    switch (d->address_size) {
    case 2: return read_signed(d, &d->immediate, 2);
    case 4: return read_signed(d, &d->immediate, 4);
    case 8: return read_two_halves(d);
    default: return false;
    }
  }
  switch (insn_attr_imm(a)) {
  case 0: break;
  case INSN_IMM_BYTE:
    if (!read_signed(d, &d->immediate, 1)) return false;
    break;
  case INSN_IMM_WORD:
    if (!read_signed(d, &d->immediate, 2)) return false;
    break;
  case INSN_IMM_DWORD:
    if (!read_signed(d, &d->immediate, 4)) return false;
    break;
  case INSN_IMM_QWORD:
    if (!read_two_halves(d)) return false;
    break;
  case INSN_IMM_PTR:
    if (d->operand_size != 2 && d->operand_size != 4) return false;
    if (!can_read(d, d->operand_size + 2)) return false;
    read_signed(d, &d->immediate, d->operand_size);
    read_unsigned16(d, &d->immediate2);
    break;
  case INSN_IMM_VWORD32:
    if (d->operand_size == 2) {
      if (!read_signed(d, &d->immediate, 2)) return false;
    } else if (d->operand_size == 4 || d->operand_size == 8) {
      if (!read_signed(d, &d->immediate, 4)) return false;
    } else {
      return false;
    }
    break;
  case INSN_IMM_VWORD:
    if (d->operand_size == 2) {
      if (!read_signed(d, &d->immediate, 2)) return false;
    } else if (d->operand_size == 4) {
      if (!read_signed(d, &d->immediate, 4)) return false;
    } else if (d->operand_size == 8) {
      if (!read_two_halves(d)) return false;
    } else {
      return false;
    }
    break;
  default:
    return false;
  }
  if ((a & INSN_ATTR_SCNDIMM) && !read_signed(d, &d->immediate2, 1)) return false;
  return true;
}

} // namespace

int insn_decode_immediates(struct insn_decoder *d) {
  if (d->immediate.parsed) return 0;
  int err = insn_decode_displacement(d);
  if (err) return err;
  const u8 *cursor = d->cursor;
  if (!read_immediates(d)) {
    d->cursor = cursor;
    d->immediate.value = d->immediate2.value = 0;
    d->immediate.count = d->immediate2.count = 0;
    return -ENODATA;
  }
  d->immediate.parsed = d->immediate2.parsed = 1;
  return 0;
}

int insn_decode_length(struct insn_decoder *d) {
  if (d->length) return 0;
  int err = insn_decode_immediates(d);
  if (err) return err;
  d->length = (u8)(d->cursor - d->start);
  return 0;
}

int insn_decode_full(struct insn_decoder *d, const void *buffer, int length, enum insn_mode mode) {
  insn_decoder_setup(d, buffer, length, mode == INSN_MODE_64);
  if (mode == INSN_MODE_KERNEL) d->operand_size = d->address_size = 4;
  int err = insn_decode_length(d);
  if (err) return err;
  if (!d->opcode.parsed || !d->modrm.parsed || !d->sib.parsed || !d->displacement.parsed ||
      !d->immediate.parsed)
    return -EINVAL;
  return 0;
}
