// The x86 instruction decoder and operand evaluator.
//
// A decoding splits one instruction held in a byte buffer into prefixes,
// opcode, ModRM, SIB, displacement and immediates, and measures its length.
// Each stage runs on demand and first runs the stages before it; a stage
// that already ran returns 0 at once.  Stages return 0, -ENODATA when the
// bytes up to `end` do not hold the part (the part stays unparsed), or
// -EINVAL for an instruction the opcode tables reject.  The evaluator turns
// a decoded memory operand into a linear address through the segment
// registers of a saved frame and the global descriptor table.
#pragma once

#include "nolvo/types.h"

struct saved_regs;

#define INSN_MAX_LENGTH 15

// ---------------------------------------------------------------------------
// Opcode attribute words.

typedef u32 opcode_attr;

// Bits 0-3: the prefix kind of the byte itself.
enum : u32 {
  INSN_PFX_OPNDSZ = 1,  // 0x66
  INSN_PFX_REPE = 2,    // 0xf3
  INSN_PFX_REPNE = 3,   // 0xf2
  INSN_PFX_LOCK = 4,    // 0xf0
  INSN_PFX_CS = 5,
  INSN_PFX_DS = 6,
  INSN_PFX_ES = 7,
  INSN_PFX_FS = 8,
  INSN_PFX_GS = 9,
  INSN_PFX_SS = 10,
  INSN_PFX_ADDRSZ = 11,  // 0x67
  INSN_PFX_REX = 12,     // 0x40-0x4f, 64-bit mode only
  INSN_PFX_VEX2 = 13,    // 0xc5
  INSN_PFX_VEX3 = 14,    // 0xc4
  INSN_PFX_EVEX = 15,    // 0x62
};
#define INSN_ATTR_PFX_MASK 0xfu
#define INSN_LAST_PFX_MAX 3

// Bits 4-5: escape identifier (1: 0f, 2: 0f 38, 3: 0f 3a).
#define INSN_ATTR_ESC_SHIFT 4
#define INSN_ATTR_ESC_MASK (3u << INSN_ATTR_ESC_SHIFT)
#define INSN_ESC_MAX 3
// Bits 6-10: opcode-extension group identifier.
#define INSN_ATTR_GRP_SHIFT 6
#define INSN_ATTR_GRP_MASK (0x1fu << INSN_ATTR_GRP_SHIFT)
#define INSN_GRP_MAX 31
// Bits 11-13: immediate kind.
#define INSN_ATTR_IMM_SHIFT 11
#define INSN_ATTR_IMM_MASK (7u << INSN_ATTR_IMM_SHIFT)
enum : u32 {
  INSN_IMM_BYTE = 1,
  INSN_IMM_WORD = 2,
  INSN_IMM_DWORD = 3,
  INSN_IMM_QWORD = 4,    // two 4-byte halves
  INSN_IMM_PTR = 5,      // offset of operand size, then a 2-byte segment
  INSN_IMM_VWORD32 = 6,  // 2 or 4 bytes by operand size
  INSN_IMM_VWORD = 7,    // 2, 4 or 8 bytes by operand size
};
#define INSN_ATTR_MODRM (1u << 14)
#define INSN_ATTR_FORCE64 (1u << 15)
#define INSN_ATTR_SCNDIMM (1u << 16)
#define INSN_ATTR_MOFFSET (1u << 17)
#define INSN_ATTR_VARIANT (1u << 18)
#define INSN_ATTR_VEXOK (1u << 19)
#define INSN_ATTR_VEXONLY (1u << 20)
#define INSN_ATTR_EVEXONLY (1u << 21)

constexpr u32 insn_attr_escape(opcode_attr a) { return (a & INSN_ATTR_ESC_MASK) >> INSN_ATTR_ESC_SHIFT; }
constexpr u32 insn_attr_group(opcode_attr a) { return (a & INSN_ATTR_GRP_MASK) >> INSN_ATTR_GRP_SHIFT; }
constexpr u32 insn_attr_imm(opcode_attr a) { return (a & INSN_ATTR_IMM_MASK) >> INSN_ATTR_IMM_SHIFT; }
constexpr u32 insn_attr_prefix(opcode_attr a) { return a & INSN_ATTR_PFX_MASK; }

// Lookups in the attribute tables.
opcode_attr opcode_attr_primary(u8 byte);
int opcode_attr_last_prefix_id(u8 byte);
opcode_attr opcode_attr_escaped(u8 byte, int last_prefix_id, opcode_attr escape_attr);
opcode_attr opcode_attr_group(u8 modrm, int last_prefix_id, opcode_attr group_attr);
opcode_attr opcode_attr_vex(u8 byte, u32 map_select, u32 pp);

// ---------------------------------------------------------------------------
// The decoding record.

struct insn_part {
  union {
    s32 value;
    u8 bytes[4];
  };
  u8 parsed;  // the stage for this part ran (also when the part is absent)
  u8 count;   // instruction bytes the part occupies
};

struct insn_decoder {
  struct insn_part prefixes;  // distinct legacy prefixes; byte 3 the last one
  struct insn_part rex;
  struct insn_part vex;
  struct insn_part opcode;
  struct insn_part modrm;
  struct insn_part sib;
  struct insn_part displacement;
  struct insn_part immediate;
  struct insn_part immediate2;
  int emulation_prefix_len;
  opcode_attr attributes;
  u8 operand_size;
  u8 address_size;
  u8 length;
  u8 long_mode;
  const u8 *start;
  const u8 *end;
  const u8 *cursor;
};

enum insn_mode : int { INSN_MODE_32 = 0, INSN_MODE_64 = 1, INSN_MODE_KERNEL = 2 };

void insn_decoder_setup(struct insn_decoder *d, const void *buffer, int length, int long_mode);
int insn_decode_prefixes(struct insn_decoder *d);
int insn_decode_opcode(struct insn_decoder *d);
int insn_decode_modrm(struct insn_decoder *d);
int insn_decode_sib(struct insn_decoder *d);
int insn_decode_displacement(struct insn_decoder *d);
int insn_decode_immediates(struct insn_decoder *d);
int insn_decode_length(struct insn_decoder *d);
int insn_decode_full(struct insn_decoder *d, const void *buffer, int length, enum insn_mode mode);

// The last-prefix identifier (0 none, 1 0x66, 2 0xf3, 3 0xf2): the VEX pp
// field, or the kind of legacy prefix byte 3.
int insn_last_prefix_id(const struct insn_decoder *d);
static inline bool insn_has_vex(const struct insn_decoder *d) { return d->vex.count != 0; }
static inline u8 insn_modrm_mod(const struct insn_decoder *d) { return (u8)(d->modrm.bytes[0] >> 6); }
static inline u8 insn_modrm_reg(const struct insn_decoder *d) { return (u8)((d->modrm.bytes[0] >> 3) & 7); }
static inline u8 insn_modrm_rm(const struct insn_decoder *d) { return (u8)(d->modrm.bytes[0] & 7); }
static inline u8 insn_sib_scale(const struct insn_decoder *d) { return (u8)(d->sib.bytes[0] >> 6); }
static inline u8 insn_sib_index(const struct insn_decoder *d) { return (u8)((d->sib.bytes[0] >> 3) & 7); }
static inline u8 insn_sib_base(const struct insn_decoder *d) { return (u8)(d->sib.bytes[0] & 7); }

// ---------------------------------------------------------------------------
// Operand evaluation.  A register slot is the byte offset of the register
// in struct saved_regs; INSN_NO_REGISTER (-EDOM) means no register takes
// part.

#define INSN_NO_REGISTER (-33)

enum insn_reg_kind : int { INSN_REG_RM = 0, INSN_REG_REG = 1, INSN_REG_SIB_INDEX = 2, INSN_REG_SIB_BASE = 3 };
enum insn_segment : int { INSN_SEG_CS = 2, INSN_SEG_SS = 3, INSN_SEG_DS = 4, INSN_SEG_ES = 5, INSN_SEG_FS = 6, INSN_SEG_GS = 7 };

int insn_register_slot(struct insn_decoder *d, enum insn_reg_kind kind);
int insn_rm_register_slot(struct insn_decoder *d);
unsigned long insn_read_slot(const struct saved_regs *frame, int slot);
int insn_register_operand_value(struct insn_decoder *d, const struct saved_regs *frame, int *slot,
                                unsigned long *value);
unsigned long insn_segment_base(const struct saved_regs *frame, enum insn_segment seg);
int insn_segment_base_and_limit(struct insn_decoder *d, const struct saved_regs *frame, int slot,
                                unsigned long *base, unsigned long *limit);
unsigned long insn_effective_address(struct insn_decoder *d, const struct saved_regs *frame);
int insn_code_segment_sizes(const struct saved_regs *frame);
unsigned long insn_linear_ip(const struct saved_regs *frame);
int insn_copy_from_user_ip(const struct saved_regs *frame, u8 buffer[INSN_MAX_LENGTH]);
bool insn_decode_for_frame(struct insn_decoder *d, const struct saved_regs *frame, const u8 *buffer, int length);
