// The opcode attribute tables of the instruction decoder, built at compile
// time from the one-, two- and three-byte opcode maps, and their lookups.
//
// Each map is written below as rows of (opcode range, attribute word); the
// variant tables (after 0x66, 0xf3, 0xf2) only list the opcodes that have
// such a form, and the plain table marks those opcodes INSN_ATTR_VARIANT.
#include "nolvo/x86/insn.h"

namespace {

constexpr u32 M = INSN_ATTR_MODRM;
constexpr u32 F64 = INSN_ATTR_FORCE64;
constexpr u32 V = INSN_ATTR_VARIANT;
constexpr u32 VK = INSN_ATTR_VEXOK;
constexpr u32 VO = INSN_ATTR_VEXOK | INSN_ATTR_VEXONLY;
constexpr u32 EO = INSN_ATTR_EVEXONLY;
constexpr u32 imm(u32 kind) { return kind << INSN_ATTR_IMM_SHIFT; }
constexpr u32 Ib = imm(INSN_IMM_BYTE);
constexpr u32 Iw = imm(INSN_IMM_WORD);
constexpr u32 Iz = imm(INSN_IMM_VWORD32);
constexpr u32 Iv = imm(INSN_IMM_VWORD);
constexpr u32 Ap = imm(INSN_IMM_PTR);
constexpr u32 esc(u32 id) { return id << INSN_ATTR_ESC_SHIFT; }
constexpr u32 grp(u32 id) { return id << INSN_ATTR_GRP_SHIFT; }

struct row {
  u8 first, last;
  u32 attr;
};
struct map256 {
  u32 w[256];
};
struct map8 {
  u32 w[8];
};

template <unsigned N> constexpr map256 build(const row (&rows)[N]) {
  map256 m{};
  for (const row &r : rows)
    for (unsigned b = r.first; b <= r.last; b++) m.w[b] |= r.attr;
  return m;
}
template <unsigned N> constexpr map8 build8(const row (&rows)[N]) {
  map8 m{};
  for (const row &r : rows)
    for (unsigned b = r.first; b <= r.last; b++) m.w[b] |= r.attr;
  return m;
}

// ---- one-byte opcodes --------------------------------------------------------

constexpr row primary_rows[] = {
    // ADD OR ADC SBB AND SUB XOR CMP: Eb,Gb  Ev,Gv  Gb,Eb  Gv,Ev  AL,Ib  eAX,Iz
    {0x00, 0x03, M}, {0x04, 0x04, Ib}, {0x05, 0x05, Iz},
    {0x08, 0x0b, M}, {0x0c, 0x0c, Ib}, {0x0d, 0x0d, Iz},
    {0x0f, 0x0f, esc(1)},
    {0x10, 0x13, M}, {0x14, 0x14, Ib}, {0x15, 0x15, Iz},
    {0x18, 0x1b, M}, {0x1c, 0x1c, Ib}, {0x1d, 0x1d, Iz},
    {0x20, 0x23, M}, {0x24, 0x24, Ib}, {0x25, 0x25, Iz}, {0x26, 0x26, INSN_PFX_ES},
    {0x28, 0x2b, M}, {0x2c, 0x2c, Ib}, {0x2d, 0x2d, Iz}, {0x2e, 0x2e, INSN_PFX_CS},
    {0x30, 0x33, M}, {0x34, 0x34, Ib}, {0x35, 0x35, Iz}, {0x36, 0x36, INSN_PFX_SS},
    {0x38, 0x3b, M}, {0x3c, 0x3c, Ib}, {0x3d, 0x3d, Iz}, {0x3e, 0x3e, INSN_PFX_DS},
    {0x40, 0x4f, INSN_PFX_REX},           // INC/DEC; REX in 64-bit code
    {0x50, 0x5f, F64},                    // PUSH/POP register
    {0x62, 0x62, INSN_PFX_EVEX | M},      // BOUND Gv,Ma; EVEX
    {0x63, 0x63, M},                      // ARPL Ew,Gw
    {0x64, 0x64, INSN_PFX_FS}, {0x65, 0x65, INSN_PFX_GS},
    {0x66, 0x66, INSN_PFX_OPNDSZ}, {0x67, 0x67, INSN_PFX_ADDRSZ},
    {0x68, 0x68, Iz | F64},               // PUSH Iz
    {0x69, 0x69, M | Iz},                 // IMUL Gv,Ev,Iz
    {0x6a, 0x6a, Ib | F64},               // PUSH Ib
    {0x6b, 0x6b, M | Ib},                 // IMUL Gv,Ev,Ib
    {0x70, 0x7f, Ib | F64},               // Jcc Jb
    {0x80, 0x80, M | Ib | grp(1)}, {0x81, 0x81, M | Iz | grp(1)},
    {0x82, 0x83, M | Ib | grp(1)},
    {0x84, 0x8e, M},                      // TEST XCHG MOV LEA MOV Sw
    {0x8f, 0x8f, M | grp(2) | F64},       // POP Ev
    {0x9a, 0x9a, Ap},                     // CALLF Ap
    {0x9c, 0x9d, F64},                    // PUSHF POPF
    {0xa0, 0xa3, INSN_ATTR_MOFFSET},      // MOV AL/eAX <-> moffs
    {0xa8, 0xa8, Ib}, {0xa9, 0xa9, Iz},   // TEST
    {0xb0, 0xb7, Ib},                     // MOV r8,Ib
    {0xb8, 0xbf, Iv},                     // MOV r,Iv
    {0xc0, 0xc1, M | Ib | grp(3)},        // shift group, Ib
    {0xc2, 0xc2, Iw | F64},               // RET Iw (RET itself has no attributes)
    {0xc4, 0xc4, INSN_PFX_VEX3 | M},      // LES Gz,Mp; three-byte VEX
    {0xc5, 0xc5, INSN_PFX_VEX2 | M},      // LDS Gz,Mp; two-byte VEX
    {0xc6, 0xc6, M | Ib | grp(4)}, {0xc7, 0xc7, M | Iz | grp(5)},  // MOV Eb,Ib / Ev,Iz
    {0xc8, 0xc8, Iw | INSN_ATTR_SCNDIMM}, // ENTER Iw,Ib
    {0xc9, 0xc9, F64},                    // LEAVE
    {0xca, 0xca, Iw},                     // RETF Iw
    {0xcd, 0xcd, Ib},                     // INT Ib
    {0xd0, 0xd3, M | grp(3)},             // shift group by 1 or CL
    {0xd4, 0xd5, Ib},                     // AAM AAD
    {0xd8, 0xdf, M},                      // x87 escapes
    {0xe0, 0xe3, Ib | F64},               // LOOPcc JCXZ
    {0xe4, 0xe7, Ib},                     // IN OUT Ib
    {0xe8, 0xe9, Iz | F64},               // CALL JMP Jz
    {0xea, 0xea, Ap},                     // JMPF Ap
    {0xeb, 0xeb, Ib | F64},               // JMP Jb
    {0xf0, 0xf0, INSN_PFX_LOCK}, {0xf2, 0xf2, INSN_PFX_REPNE}, {0xf3, 0xf3, INSN_PFX_REPE},
    {0xf6, 0xf6, M | grp(6)}, {0xf7, 0xf7, M | grp(7)},
    {0xfe, 0xfe, M | grp(8)}, {0xff, 0xff, M | grp(9)},
};
constexpr map256 primary = build(primary_rows);

// ---- two-byte opcodes (0f xx) ------------------------------------------------

// MMX forms without VEX in the plain table, with SSE/AVX forms after 0x66.
#define MMX_66 V | M
constexpr row esc1_rows[] = {
    {0x00, 0x00, M | grp(10)}, {0x01, 0x01, M | grp(11)},
    {0x02, 0x03, M},                      // LAR LSL
    {0x0d, 0x0d, M | grp(12)},            // prefetch group
    {0x0f, 0x0f, M | Ib},                 // 3DNow!
    {0x10, 0x11, M | VK | V}, {0x12, 0x12, M | VK | V}, {0x13, 0x13, M | VK | V},
    {0x14, 0x17, M | VK | V},
    {0x18, 0x18, M | grp(13)},
    {0x19, 0x19, M}, {0x1a, 0x1b, M | V}, {0x1c, 0x1c, M | grp(14)}, {0x1d, 0x1d, M},
    {0x1e, 0x1e, M | grp(15)}, {0x1f, 0x1f, M},  // hint no-operations, NOP Ev
    {0x20, 0x23, M},                      // MOV to and from CRn, DRn
    {0x28, 0x29, M | VK | V}, {0x2a, 0x2a, M | V}, {0x2b, 0x2b, M | VK | V},
    {0x2c, 0x2d, M | V}, {0x2e, 0x2f, M | VK | V},
    {0x38, 0x38, esc(2)}, {0x3a, 0x3a, esc(3)},
    {0x40, 0x4f, M},                      // CMOVcc
    {0x50, 0x5f, M | VK | V},
    {0x60, 0x6f, MMX_66},
    {0x70, 0x70, M | Ib | V},             // PSHUFW and variants
    {0x71, 0x71, M | grp(16)}, {0x72, 0x72, M | grp(17)}, {0x73, 0x73, M | grp(18)},
    {0x74, 0x76, MMX_66},
    {0x77, 0x77, VK},                     // EMMS; VZEROUPPER, VZEROALL
    {0x78, 0x79, M},                      // VMREAD VMWRITE
    {0x7c, 0x7d, V}, {0x7e, 0x7f, MMX_66},
    {0x80, 0x8f, Iz | F64},               // Jcc Jz
    {0x90, 0x9f, M},                      // SETcc
    {0xa0, 0xa1, F64},                    // PUSH POP FS
    {0xa3, 0xa3, M}, {0xa4, 0xa4, M | Ib}, {0xa5, 0xa5, M},   // BT SHLD
    {0xa6, 0xa6, M | grp(19)}, {0xa7, 0xa7, M | grp(20)},     // VIA PadLock
    {0xa8, 0xa9, F64},                    // PUSH POP GS
    {0xab, 0xab, M}, {0xac, 0xac, M | Ib}, {0xad, 0xad, M},   // BTS SHRD
    {0xae, 0xae, M | grp(21)}, {0xaf, 0xaf, M},               // Grp15, IMUL
    {0xb0, 0xb7, M},                      // CMPXCHG LSS BTR LFS LGS MOVZX
    {0xb8, 0xb8, V},                      // JMPE; POPCNT after 0xf3
    {0xb9, 0xb9, M | grp(22)}, {0xba, 0xba, M | Ib | grp(23)},
    {0xbb, 0xbb, M}, {0xbc, 0xbd, M | V}, {0xbe, 0xbf, M},    // BTC BSF BSR MOVSX
    {0xc0, 0xc1, M},                      // XADD
    {0xc2, 0xc2, M | Ib | VK | V}, {0xc3, 0xc3, M},
    {0xc4, 0xc5, M | Ib | V}, {0xc6, 0xc6, M | Ib | VK | V},
    {0xc7, 0xc7, M | grp(24)},
    {0xd0, 0xd0, V}, {0xd1, 0xd5, MMX_66}, {0xd6, 0xd6, V}, {0xd7, 0xe5, MMX_66},
    {0xe6, 0xe6, V}, {0xe7, 0xef, MMX_66}, {0xf0, 0xf0, V}, {0xf1, 0xfe, MMX_66},
    {0xff, 0xff, M},                      // UD0
};
constexpr row esc1_66_rows[] = {
    {0x10, 0x17, M | VK}, {0x28, 0x29, M | VK}, {0x2a, 0x2a, M}, {0x2b, 0x2b, M | VK},
    {0x2c, 0x2d, M}, {0x2e, 0x2f, M | VK}, {0x1a, 0x1b, M},
    {0x50, 0x5f, M | VK}, {0x60, 0x6f, M | VK}, {0x70, 0x70, M | Ib | VK}, {0x74, 0x76, M | VK},
    {0x7c, 0x7f, M | VK}, {0xc2, 0xc2, M | Ib | VK}, {0xc4, 0xc6, M | Ib | VK},
    {0xd0, 0xd6, M | VK}, {0xd7, 0xef, M | VK}, {0xf1, 0xfe, M | VK},
};
constexpr row esc1_f3_rows[] = {
    {0x10, 0x12, M | VK}, {0x16, 0x16, M | VK}, {0x1a, 0x1b, M},
    {0x2a, 0x2a, M | VK}, {0x2c, 0x2d, M | VK},
    {0x51, 0x53, M | VK}, {0x58, 0x5f, M | VK}, {0x6f, 0x6f, M | VK}, {0x70, 0x70, M | Ib | VK},
    {0x7e, 0x7f, M | VK}, {0xb8, 0xb8, M}, {0xbc, 0xbd, M}, {0xc2, 0xc2, M | Ib | VK},
    {0xd6, 0xd6, M}, {0xe6, 0xe6, M | VK},
};
constexpr row esc1_f2_rows[] = {
    {0x10, 0x12, M | VK}, {0x1a, 0x1b, M}, {0x2a, 0x2a, M | VK}, {0x2c, 0x2d, M | VK},
    {0x51, 0x51, M | VK}, {0x58, 0x5a, M | VK}, {0x5c, 0x5f, M | VK}, {0x70, 0x70, M | Ib | VK},
    {0x7c, 0x7d, M | VK}, {0xc2, 0xc2, M | Ib | VK}, {0xd0, 0xd0, M | VK}, {0xd6, 0xd6, M},
    {0xe6, 0xe6, M | VK}, {0xf0, 0xf0, M | VK},
};
#undef MMX_66

// ---- three-byte opcodes (0f 38 xx) -------------------------------------------

constexpr row esc2_rows[] = {
    {0x00, 0x0b, M | V}, {0x0c, 0x1b, V}, {0x1c, 0x1e, M | V}, {0x1f, 0xc5, V},
    {0xc8, 0xcd, M},                      // SHA
    {0xcf, 0xdf, V}, {0xf0, 0xf1, M | V}, // MOVBE; CRC32 after 0xf2
    {0xf2, 0xf2, M | VO},                 // ANDN
    {0xf3, 0xf3, M | grp(27)},            // BLSR BLSMSK BLSI (VEX forms)
    {0xf5, 0xf5, M | VO | V}, {0xf6, 0xf6, V}, {0xf7, 0xf7, M | VO | V},
    {0xc6, 0xc6, M | EO | grp(25)}, {0xc7, 0xc7, M | EO | grp(26)},
};
constexpr row esc2_66_rows[] = {
    {0x00, 0x0b, M | VK}, {0x0c, 0x0f, M | VO}, {0x10, 0x10, M}, {0x13, 0x13, M | VO},
    {0x14, 0x15, M}, {0x16, 0x16, M | VO}, {0x17, 0x17, M | VK}, {0x18, 0x1a, M | VO},
    {0x1c, 0x1e, M | VK}, {0x20, 0x25, M | VK}, {0x28, 0x2b, M | VK}, {0x2c, 0x2f, M | VO},
    {0x30, 0x35, M | VK}, {0x36, 0x36, M | VO}, {0x37, 0x41, M | VK}, {0x45, 0x47, M | VO},
    {0x58, 0x5a, M | VO}, {0x78, 0x79, M | VO}, {0x80, 0x82, M} /* INVEPT INVVPID INVPCID */, {0x8c, 0x8c, M | VO}, {0x8e, 0x8e, M | VO},
    {0x90, 0x93, M | VO}, {0x96, 0x9f, M | VO}, {0xa6, 0xaf, M | VO}, {0xb6, 0xbf, M | VO},
    {0xcf, 0xcf, M | VK}, {0xdb, 0xdf, M | VK}, {0xf0, 0xf1, M}, {0xf6, 0xf6, M},
    {0xf7, 0xf7, M | VO},
};
constexpr row esc2_f3_rows[] = {
    {0xf5, 0xf5, M | VO}, {0xf6, 0xf6, M}, {0xf7, 0xf7, M | VO},
};
constexpr row esc2_f2_rows[] = {
    {0xf0, 0xf1, M}, {0xf5, 0xf7, M | VO},
};

// ---- three-byte opcodes (0f 3a xx): every form has a byte immediate -----------

constexpr row esc3_rows[] = {
    {0x00, 0x0e, V}, {0x0f, 0x0f, M | Ib | V}, {0x10, 0xcb, V}, {0xcc, 0xcc, M | Ib},
    {0xcd, 0xef, V}, {0xf0, 0xf0, V},
};
constexpr row esc3_66_rows[] = {
    {0x00, 0x02, M | Ib | VO}, {0x04, 0x06, M | Ib | VO}, {0x08, 0x0f, M | Ib | VK},
    {0x14, 0x17, M | Ib | VK}, {0x18, 0x19, M | Ib | VO}, {0x1d, 0x1d, M | Ib | VO},
    {0x20, 0x22, M | Ib | VK}, {0x38, 0x39, M | Ib | VO}, {0x40, 0x42, M | Ib | VK},
    {0x44, 0x44, M | Ib | VK}, {0x46, 0x46, M | Ib | VO}, {0x4a, 0x4c, M | Ib | VO},
    {0x60, 0x63, M | Ib | VK}, {0xce, 0xcf, M | Ib | VK}, {0xdf, 0xdf, M | Ib | VK},
};
constexpr row esc3_f2_rows[] = {
    {0xf0, 0xf0, M | Ib | VO},  // RORX
};

constexpr map256 esc1 = build(esc1_rows), esc1_66 = build(esc1_66_rows), esc1_f3 = build(esc1_f3_rows),
                 esc1_f2 = build(esc1_f2_rows);
constexpr map256 esc2 = build(esc2_rows), esc2_66 = build(esc2_66_rows), esc2_f3 = build(esc2_f3_rows),
                 esc2_f2 = build(esc2_f2_rows);
constexpr map256 esc3 = build(esc3_rows), esc3_66 = build(esc3_66_rows), esc3_f2 = build(esc3_f2_rows);

// Indexed by escape identifier and last-prefix identifier.
constexpr const map256 *escape_tables[INSN_ESC_MAX + 1][INSN_LAST_PFX_MAX + 1] = {
    {nullptr, nullptr, nullptr, nullptr},
    {&esc1, &esc1_66, &esc1_f3, &esc1_f2},
    {&esc2, &esc2_66, &esc2_f3, &esc2_f2},
    {&esc3, &esc3_66, nullptr, &esc3_f2},
};

// ---- opcode-extension groups, indexed by ModRM.reg ----------------------------

constexpr row grp4_rows[] = {{0, 0, Ib}, {7, 7, Ib}};         // MOV Eb,Ib; XABORT
constexpr row grp5_rows[] = {{0, 0, Iz}, {7, 7, Iz}};         // MOV Ev,Iz; XBEGIN
constexpr row grp6_rows[] = {{0, 1, Ib}};                     // TEST Eb,Ib
constexpr row grp7_rows[] = {{0, 1, Iz}};                     // TEST Ev,Iz
constexpr row grp8_rows[] = {{0, 1, 0}};                      // INC DEC
constexpr row grp9_rows[] = {{2, 2, F64}, {4, 4, F64}, {6, 6, F64}};  // CALL JMP PUSH
constexpr row grp10_rows[] = {{0, 7, 0}};                     // SLDT STR LLDT LTR VERR VERW
constexpr row grp11_rows[] = {{0, 7, 0}};                     // SGDT SIDT LGDT LIDT SMSW LMSW INVLPG
constexpr row grp13_rows[] = {{0, 7, 0}};                     // PREFETCHh
constexpr row grp14_rows[] = {{0, 0, 0}};                     // CLDEMOTE
constexpr row grp15_rows[] = {{1, 1, V}, {7, 7, V}};          // RDSSP, ENDBR after 0xf3
constexpr row grp15_f3_rows[] = {{1, 1, 0}, {7, 7, 0}};
// PSRLW PSRAW PSLLW (and D, Q, DQ) by Ib: MMX forms, SSE/AVX after 0x66.
constexpr row grp16_rows[] = {{2, 2, Ib | V}, {4, 4, Ib | V}, {6, 6, Ib | V}};
constexpr row grp16_66_rows[] = {{2, 2, Ib | VK}, {4, 4, Ib | VK}, {6, 6, Ib | VK}};
constexpr row grp18_rows[] = {{2, 2, Ib | V}, {3, 3, V}, {6, 6, Ib | V}, {7, 7, V}};
constexpr row grp18_66_rows[] = {{2, 3, Ib | VK}, {6, 7, Ib | VK}};
// FXSAVE FXRSTOR LDMXCSR STMXCSR XSAVE XRSTOR XSAVEOPT CLFLUSH; FS/GS base
// reads and writes after 0xf3, CLWB and CLFLUSHOPT after 0x66.
constexpr row grp21_rows[] = {{0, 1, V}, {2, 3, VK | V}, {4, 4, V}, {6, 7, V}};
constexpr row grp21_66_rows[] = {{6, 7, 0}};
constexpr row grp21_f3_rows[] = {{0, 3, 0}, {4, 4, 0}, {6, 6, 0}};
// CMPXCHG8B XRSTORS XSAVEC XSAVES; VMPTRLD/VMCLEAR/VMXON/RDRAND, VMPTRST/RDSEED/RDPID.
constexpr row grp24_rows[] = {{1, 1, 0}, {3, 5, 0}, {6, 7, V}};
constexpr row grp24_66_rows[] = {{6, 6, 0}};
constexpr row grp24_f3_rows[] = {{6, 7, 0}};
constexpr row grp25_rows[] = {{1, 2, 0}, {5, 6, 0}};          // gather/scatter prefetch (EVEX)
constexpr row grp27_rows[] = {{1, 3, VK}};                    // BLSR BLSMSK BLSI

constexpr map8 g4 = build8(grp4_rows), g5 = build8(grp5_rows), g6 = build8(grp6_rows), g7 = build8(grp7_rows),
               g8 = build8(grp8_rows), g9 = build8(grp9_rows), g10 = build8(grp10_rows),
               g11 = build8(grp11_rows), g13 = build8(grp13_rows), g14 = build8(grp14_rows),
               g15 = build8(grp15_rows), g15_f3 = build8(grp15_f3_rows), g16 = build8(grp16_rows),
               g16_66 = build8(grp16_66_rows), g18 = build8(grp18_rows), g18_66 = build8(grp18_66_rows),
               g21 = build8(grp21_rows), g21_66 = build8(grp21_66_rows), g21_f3 = build8(grp21_f3_rows),
               g24 = build8(grp24_rows), g24_66 = build8(grp24_66_rows), g24_f3 = build8(grp24_f3_rows),
               g25 = build8(grp25_rows), g27 = build8(grp27_rows);

// Groups 1, 2, 3, 12, 19, 20, 22 and 23 have no table: their members share
// the attributes of the opcode.  Groups 16 and 17 (0f 71, 0f 72) have the
// same members by ModRM.reg.
constexpr const map8 *group_tables[INSN_GRP_MAX + 1][INSN_LAST_PFX_MAX + 1] = {
    {}, {}, {}, {},
    {&g4}, {&g5}, {&g6}, {&g7}, {&g8}, {&g9}, {&g10}, {&g11}, {}, {&g13}, {&g14},
    {&g15, nullptr, &g15_f3}, {&g16, &g16_66}, {&g16, &g16_66}, {&g18, &g18_66},
    {}, {}, {&g21, &g21_66, &g21_f3}, {}, {}, {&g24, &g24_66, &g24_f3},
    {&g25}, {&g25}, {&g27},
};

// A few rows that the decoder's callers rely on, checked at compile time.
constexpr int nonzero_words(const map256 &m) {
  int n = 0;
  for (u32 w : m.w) n += w != 0;
  return n;
}
static_assert(nonzero_words(primary) == 196);
static_assert(primary.w[0x0f] == esc(1));
static_assert(insn_attr_imm(primary.w[0x9a]) == INSN_IMM_PTR && insn_attr_imm(primary.w[0xea]) == INSN_IMM_PTR);
static_assert(primary.w[0xc8] == (Iw | INSN_ATTR_SCNDIMM));
static_assert(primary.w[0xe8] == (Iz | F64) && primary.w[0x68] == (Iz | F64) && primary.w[0x6a] == (Ib | F64));
static_assert(insn_attr_imm(primary.w[0xb8]) == INSN_IMM_VWORD);
static_assert(esc1.w[0x38] == esc(2) && esc1.w[0x3a] == esc(3));
static_assert(esc1.w[0x0f] == (M | Ib) && esc1.w[0x77] == VK);
static_assert(g6.w[0] == Ib && g6.w[1] == Ib && g6.w[2] == 0);

} // namespace

opcode_attr opcode_attr_primary(u8 byte) { return primary.w[byte]; }

int opcode_attr_last_prefix_id(u8 byte) {
  u32 kind = insn_attr_prefix(primary.w[byte]);
  return kind <= INSN_LAST_PFX_MAX ? (int)kind : 0;
}

opcode_attr opcode_attr_escaped(u8 byte, int last_prefix_id, opcode_attr escape_attr) {
  u32 id = insn_attr_escape(escape_attr);
  const map256 *t = escape_tables[id][0];
  if (!t) return 0;
  opcode_attr a = t->w[byte];
  if ((a & INSN_ATTR_VARIANT) && last_prefix_id > 0 && last_prefix_id <= INSN_LAST_PFX_MAX) {
    t = escape_tables[id][last_prefix_id];
    return t ? t->w[byte] : 0;
  }
  return a;
}

opcode_attr opcode_attr_group(u8 modrm, int last_prefix_id, opcode_attr group_attr) {
  u32 id = insn_attr_group(group_attr);
  opcode_attr common = group_attr & ~INSN_ATTR_GRP_MASK;
  const map8 *t = group_tables[id][0];
  if (!t) return common;
  unsigned reg = (modrm >> 3) & 7;
  opcode_attr a = t->w[reg];
  if ((a & INSN_ATTR_VARIANT) && last_prefix_id > 0 && last_prefix_id <= INSN_LAST_PFX_MAX) {
    t = group_tables[id][last_prefix_id];
    if (!t) return common;
    a = t->w[reg];
  }
  return a | common;
}

opcode_attr opcode_attr_vex(u8 byte, u32 map_select, u32 pp) {
  if (map_select > 31 || pp > 3) return 0;
  if (map_select < 1 || map_select > INSN_ESC_MAX) return 0;
  const map256 *t = escape_tables[map_select][0];
  if (!t) return 0;
  opcode_attr a = t->w[byte];
  if ((a & INSN_ATTR_GRP_MASK) || pp == 0) return a;
  t = escape_tables[map_select][pp];
  return t ? t->w[byte] : 0;
}
