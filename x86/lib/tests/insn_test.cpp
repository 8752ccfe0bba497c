// The instruction decoder: lengths and parts of a table of encodings
// (prefixes, escapes, VEX against LES/LDS, group immediates, the 15-byte
// limit), operand evaluation against frames, and, booted with the lengths
// that the host objdump gives every instruction of the kernel's text, the
// decoder over that whole text.
#include "nolvo/bootparam.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"

// Declared as arrays so that the bare names yield the addresses of the text's bounds.
extern "C" char _stext[], _etext[];
extern "C" const u8 insn_corpus[];  // instructions of every map, compared with objdump

namespace {

// One encoding and what the decoder must say about it. The byte array has a fixed size and is
// padded with zeros, so buffer_len states how much of it the decoder may read; a cut-off
// instruction is expressed by a smaller buffer_len.
struct decode_case {
  const char *name;
  u8 bytes[20];
  int buffer_len;
  int ret;     // of insn_decode_full
  int length;  // when ret is 0
};

#define E(...) {__VA_ARGS__}
// Each expected length is the sum of the parts. "group 1, Iz" is opcode, ModRM and SIB plus four
// immediate bytes, 1 + 1 + 1 + 4 = 7. "immediate past byte 15" has 11 prefixes, opcode, ModRM and
// four immediate bytes, 17 in all, so it fails although the buffer holds 20. For c4 and c5 the top
// two bits of the next byte decide: 0x06 has them clear and is the ModRM of LES, 0xe2 has both set
// and makes a VEX prefix.
const decode_case decode_cases[] = {
    {"empty buffer", E(), 0, -ENODATA, 0},
    {"nop", E(0x90), 1, 0, 1},
    {"repeated operand-size prefix", E(0x66, 0x66, 0x90), 3, 0, 3},
    {"only prefixes", E(0x66, 0xf3), 2, -ENODATA, 0},
    {"fifth distinct prefix is the opcode", E(0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90), 6, 0, 5},
    {"movupd after f3 66", E(0xf3, 0x66, 0x0f, 0x10, 0xc0), 5, 0, 5},
    {"0f 38 and nothing after", E(0x0f, 0x38), 2, -ENODATA, 0},
    {"0f 38 f2 without VEX", E(0x0f, 0x38, 0xf2, 0xc0), 4, -EINVAL, 0},
    {"jcc rel32", E(0x0f, 0x84, 0, 0, 0, 0), 6, 0, 6},
    {"3DNow! has ModRM and a byte", E(0x0f, 0x0f, 0xc1, 0xb4), 4, 0, 4},
    {"palignr", E(0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08), 6, 0, 6},
    {"popcnt", E(0xf3, 0x0f, 0xb8, 0xc1), 4, 0, 4},
    {"endbr32", E(0xf3, 0x0f, 0x1e, 0xfb), 4, 0, 4},
    // VEX against LES and LDS in 32-bit code.
    {"LES with a memory operand", E(0xc4, 0x06), 2, 0, 2},
    {"LDS with a displacement", E(0xc5, 0x46, 0x08), 3, 0, 3},
    {"vzeroupper", E(0xc5, 0xf8, 0x77), 3, 0, 3},
    {"vmovdqa", E(0xc5, 0xf9, 0x6f, 0xc1), 4, 0, 4},
    {"VEX with the MMX form", E(0xc5, 0xf8, 0x6f, 0xc1), 4, -EINVAL, 0},
    {"vbroadcastss from memory", E(0xc4, 0xe2, 0x79, 0x18, 0x00), 5, 0, 5},
    {"andn", E(0xc4, 0xe2, 0x70, 0xf2, 0xc2), 5, 0, 5},
    {"blsr", E(0xc4, 0xe2, 0x78, 0xf3, 0xc8), 5, 0, 5},
    {"VEX group member without a VEX form", E(0xc4, 0xe2, 0x78, 0xf3, 0xc0), 5, -EINVAL, 0},
    {"VEX opcode cut off", E(0xc4, 0xe2), 2, -ENODATA, 0},
    {"BOUND", E(0x62, 0x04, 0x24), 3, 0, 3},
    // Group immediates.
    {"test al, Ib (f6 /0)", E(0xf6, 0xc0, 0x01), 3, 0, 3},
    {"test Ib (f6 /1)", E(0xf6, 0xc8, 0x01), 3, 0, 3},
    {"not al (f6 /2)", E(0xf6, 0xd0), 2, 0, 2},
    {"test eax, Iz (f7 /0)", E(0xf7, 0xc0, 1, 0, 0, 0), 6, 0, 6},
    {"test ax, Iw", E(0x66, 0xf7, 0xc0, 1, 0), 5, 0, 5},
    {"neg (f7 /3)", E(0xf7, 0xd8), 2, 0, 2},
    {"group 1, Iz", E(0x81, 0x04, 0x24, 1, 0, 0, 0), 7, 0, 7},
    {"group 1, Ib", E(0x83, 0x0c, 0x24, 0x00), 4, 0, 4},
    {"mov Ev, Iz", E(0xc7, 0x00, 1, 0, 0, 0), 6, 0, 6},
    {"bt Ev, Ib (0f ba)", E(0x0f, 0xba, 0xe0, 0x05), 4, 0, 4},
    {"psrlw mm, Ib (0f 71 /2)", E(0x0f, 0x71, 0xd0, 0x05), 4, 0, 4},
    {"psrldq xmm, Ib (66 0f 73 /3)", E(0x66, 0x0f, 0x73, 0xd8, 0x05), 5, 0, 5},
    {"shift by Ib", E(0xc1, 0xe0, 0x04), 3, 0, 3},
    {"call near indirect", E(0xff, 0x15, 0, 0, 0, 0), 6, 0, 6},
    // Immediates and offsets.
    {"mov eax, moffs32", E(0xa1, 0, 0, 0, 0), 5, 0, 5},
    {"mov eax, moffs16", E(0x67, 0xa1, 0, 0), 4, 0, 4},
    {"call far", E(0x9a, 0, 0, 0, 0, 0x08, 0), 7, 0, 7},
    {"call far, 16-bit offset", E(0x66, 0x9a, 0, 0, 0x08, 0), 6, 0, 6},
    {"enter", E(0xc8, 0x10, 0x00, 0x01), 4, 0, 4},
    {"enter cut before its byte", E(0xc8, 0x10, 0x00), 3, -ENODATA, 0},
    {"mov r32, Iv", E(0xb8, 1, 2, 3, 4), 5, 0, 5},
    {"mov r16, Iv", E(0x66, 0xb8, 1, 2), 4, 0, 4},
    {"push Ib", E(0x6a, 0x01), 2, 0, 2},
    {"imul Gv, Ev, Iz", E(0x69, 0xc0, 1, 0, 0, 0), 6, 0, 6},
    // Addressing forms.
    {"16-bit address, disp16 only", E(0x67, 0x8b, 0x06, 0x34, 0x12), 5, 0, 5},
    {"16-bit address, bp+disp8", E(0x67, 0x8b, 0x46, 0x10), 4, 0, 4},
    {"SIB with no base", E(0x8b, 0x04, 0x25, 0, 0, 0, 0), 7, 0, 7},
    {"SIB, disp32", E(0x8b, 0x84, 0x8b, 0, 1, 0, 0), 7, 0, 7},
    {"disp8", E(0x8b, 0x45, 0xfc), 3, 0, 3},
    {"disp32 only", E(0x8b, 0x05, 0, 0, 0, 0), 6, 0, 6},
    {"displacement cut off", E(0x8b, 0x05, 0, 0), 4, -ENODATA, 0},
    {"x87 with memory", E(0xdd, 0x05, 0, 0, 0, 0), 6, 0, 6},
    {"cmpxchg8b", E(0xf0, 0x0f, 0xc7, 0x0e), 4, 0, 4},
    {"long nop", E(0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0), 10, 0, 10},
    // The 15-byte limit.
    {"15 bytes", E(0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90),
     15, 0, 15},
    {"16 bytes in a 20-byte buffer",
     E(0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90, 0x90),
     20, -ENODATA, 0},
    {"immediate past byte 15",
     E(0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00),
     20, -ENODATA, 0},
    {"forced-emulation prefix", E(0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x90), 6, 0, 6},
    {"other forced-emulation prefix", E(0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0xc3), 6, 0, 6},
    {"ud2 with other letters", E(0x0f, 0x0b, 0x78, 0x65, 0x6f), 5, 0, 2},
};
#undef E

void t_decode_table(struct ktest *t) {
  for (const decode_case &c : decode_cases) {
    struct insn_decoder d;
    int ret = insn_decode_full(&d, c.bytes, c.buffer_len, INSN_MODE_KERNEL);
    // The length counts only for a successful decode. A failing row is reported by name and the
    // loop goes on, so one run shows every row that differs.
    if (ret != c.ret || (!ret && d.length != c.length))
      KT_FAIL(t, "%s: returned %d length %d, want %d length %d", c.name, ret, d.length, c.ret, c.length);
  }
}

void t_prefix_records(struct ktest *t) {
  struct insn_decoder d;
  static const u8 osz[] = {0x66, 0x66, 0x90};
  KT_ASSERT_EQ(t, insn_decode_full(&d, osz, sizeof(osz), INSN_MODE_32), 0);
  // The count includes the repeated 0x66, because the instruction's length needs it, while bytes[]
  // records each distinct prefix once and leaves slot 1 at 0.
  KT_EXPECT_EQ(t, d.prefixes.count, 2);
  KT_EXPECT_EQ(t, d.prefixes.bytes[0], 0x66);
  KT_EXPECT_EQ(t, d.prefixes.bytes[1], 0);
  KT_EXPECT_EQ(t, d.operand_size, 2);

  static const u8 movupd[] = {0xf3, 0x66, 0x0f, 0x10, 0xc0};
  KT_ASSERT_EQ(t, insn_decode_full(&d, movupd, sizeof(movupd), INSN_MODE_32), 0);
  // Slots fill in order of appearance, and slot 3 also holds the prefix nearest the opcode. Here
  // that is 0x66, so it appears both in slot 1 and in slot 3.
  static const u8 want1[4] = {0xf3, 0x66, 0, 0x66};
  KT_EXPECT_MEMEQ(t, d.prefixes.bytes, want1, 4);
  KT_EXPECT_EQ(t, insn_last_prefix_id(&d), 1);

  // After f0 f2 66 f3 all four slots are taken. The second f2 is now the last prefix, so it
  // changes places with f3 in slot 3, giving f0 f3 66 f2; the count still rises to 5.
  static const u8 four[] = {0xf0, 0xf2, 0x66, 0xf3, 0xf2, 0x90};
  KT_ASSERT_EQ(t, insn_decode_full(&d, four, sizeof(four), INSN_MODE_32), 0);
  static const u8 want2[4] = {0xf0, 0xf3, 0x66, 0xf2};
  KT_EXPECT_MEMEQ(t, d.prefixes.bytes, want2, 4);
  KT_EXPECT_EQ(t, d.prefixes.count, 5);

  // The four slots are used up by 26 2e 36 3e, so the fifth distinct prefix, 0x64, is taken as the
  // opcode and the 0x90 after it is not part of the instruction.
  static const u8 five[] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90};
  KT_ASSERT_EQ(t, insn_decode_full(&d, five, sizeof(five), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.opcode.bytes[0], 0x64);
  KT_EXPECT_EQ(t, d.prefixes.count, 4);

  // The five bytes 0f 0b 78 65 6e are counted as a prefix of their own, and the opcode is the 0x90
  // behind them. Without this the sequence would decode as a two-byte ud2.
  static const u8 emul[] = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x90};
  KT_ASSERT_EQ(t, insn_decode_full(&d, emul, sizeof(emul), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.emulation_prefix_len, 5);
  KT_EXPECT_EQ(t, d.opcode.bytes[0], 0x90);

  static const u8 les[] = {0xc4, 0x06};
  KT_ASSERT_EQ(t, insn_decode_full(&d, les, sizeof(les), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.vex.count, 0);
  KT_EXPECT_EQ(t, d.modrm.count, 1);
}

// A stage that ran out of bytes leaves its part unparsed: asking again
// fails the same way.
void t_short_buffer_repeats(struct ktest *t) {
  static const u8 cut[] = {0x0f, 0x38};
  struct insn_decoder d;
  // Only setup is run here, not a full decode, so that single stages can be called and then called
  // again on the same decoder state.
  insn_decoder_setup(&d, cut, sizeof(cut), 0);
  KT_EXPECT_EQ(t, insn_decode_opcode(&d), -ENODATA);
  KT_EXPECT_EQ(t, d.opcode.parsed, 0);
  KT_EXPECT_EQ(t, insn_decode_opcode(&d), -ENODATA);
  KT_EXPECT_EQ(t, d.length, 0);
  insn_decoder_setup(&d, cut, 0, 0);
  KT_EXPECT_EQ(t, insn_decode_prefixes(&d), -ENODATA);
  // So does a rejected instruction, whichever stage rejected it.
  static const u8 vex_only[] = {0x0f, 0x38, 0xf2, 0xc0, 0x90};
  // The reg field of the ModRM byte 0xc0 is 0, which has no VEX form in this group; 0xc8, with reg
  // 1, is the valid blsr of the decode table.
  static const u8 vex_group[] = {0xc4, 0xe2, 0x78, 0xf3, 0xc0};
  static const u8 *const rejected[] = {vex_only, vex_group};
  for (const u8 *bytes : rejected) {
    // Both arrays are five bytes long to match this constant, which is why vex_only carries a
    // trailing 0x90. The ModRM stage is called straight after setup and so has to run the earlier
    // stages itself and pass on their error.
    insn_decoder_setup(&d, bytes, 5, 0);
    KT_EXPECT_EQ(t, insn_decode_modrm(&d), -EINVAL);
    KT_EXPECT_EQ(t, d.attributes, 0u);
    KT_EXPECT_EQ(t, insn_decode_length(&d), -EINVAL);
  }
}

void t_parts(struct ktest *t) {
  struct insn_decoder d;
  // The 0x67 prefix switches 32-bit code to 16-bit addressing, where ModRM 0x06 means a bare
  // disp16. Its bytes 34 12 are little-endian, hence 0x1234.
  static const u8 disp16[] = {0x67, 0x8b, 0x06, 0x34, 0x12};
  KT_ASSERT_EQ(t, insn_decode_full(&d, disp16, sizeof(disp16), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.address_size, 2);
  KT_EXPECT_EQ(t, d.displacement.count, 2);
  KT_EXPECT_EQ(t, d.displacement.value, 0x1234);
  // A far pointer is split over two fields: the four offset bytes go into immediate, the two
  // selector bytes after them into immediate2.
  static const u8 far[] = {0x9a, 0x78, 0x56, 0x34, 0x12, 0x60, 0x00};
  KT_ASSERT_EQ(t, insn_decode_full(&d, far, sizeof(far), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.immediate.value, 0x12345678);
  KT_EXPECT_EQ(t, d.immediate2.value, 0x60);
  // ENTER has a 16-bit immediate followed by a byte. The byte 0xff comes out as -1, so the second
  // immediate is sign-extended.
  static const u8 enter[] = {0xc8, 0x10, 0x00, 0xff};
  KT_ASSERT_EQ(t, insn_decode_full(&d, enter, sizeof(enter), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.immediate.value, 0x10);
  KT_EXPECT_EQ(t, d.immediate2.value, -1);
  // ModRM 0x45 is mod 1, reg 0, rm 5: %eax and a byte displacement from %ebp. The displacement
  // 0xfc is sign-extended to -4.
  static const u8 disp8[] = {0x8b, 0x45, 0xfc};
  KT_ASSERT_EQ(t, insn_decode_full(&d, disp8, sizeof(disp8), INSN_MODE_32), 0);
  KT_EXPECT_EQ(t, d.displacement.value, -4);
  KT_EXPECT_EQ(t, insn_register_slot(&d, INSN_REG_RM), PT_BP);
  KT_EXPECT_EQ(t, insn_register_slot(&d, INSN_REG_REG), PT_AX);
}

// ---- operand evaluation ------------------------------------------------------

struct saved_regs flat_frame() {
  struct saved_regs f;
  // Everything starts at 0, so a test sets just the registers its operand uses and the others add
  // nothing to an address.
  memset(&f, 0, sizeof(f));
  f.ds = f.es = f.ss = __USER_DS;
  f.cs = __USER_CS;
  f.fs = __KERNEL_STACK_CANARY;  // a segment whose base is not 0
  // A null selector, which t_segments uses for a segment that has no base.
  f.gs = 0;
  return f;
}

// A decode failure gives 0xdeadbeef, distinct from the ~0 with which insn_effective_address
// refuses an operand. A case that expects ~0 therefore cannot pass merely because its bytes failed
// to decode.
unsigned long ea_of(const u8 *bytes, int len, const struct saved_regs *f) {
  struct insn_decoder d;
  if (insn_decode_full(&d, bytes, len, INSN_MODE_32)) return 0xdeadbeef;
  return insn_effective_address(&d, f);
}

void t_effective_address(struct ktest *t) {
  struct saved_regs f = flat_frame();
  f.bx = 0x1000;
  f.cx = 3;
  f.si = 0x20;
  f.bp = 0x3000;
  unsigned long fs_base = insn_segment_base(&f, INSN_SEG_FS);
  // With a base of 0 the %fs cases below could not be told from plain DS accesses, and ~0 would
  // mean that the lookup had failed.
  KT_EXPECT_NE(t, fs_base, 0ul);
  KT_EXPECT_NE(t, fs_base, ~0ul);

  // SIB byte 0x8b is scale 4, index %ecx, base %ebx, so the address is 0x1000 + 3 * 4 + 8 =
  // 0x1014.
  static const u8 sib[] = {0x8b, 0x44, 0x8b, 0x08};  // 8(%ebx,%ecx,4)
  KT_EXPECT_EQ(t, ea_of(sib, sizeof(sib), &f), 0x1000ul + 12 + 8);
  static const u8 rm[] = {0x8b, 0x46, 0x04};  // 4(%esi)
  KT_EXPECT_EQ(t, ea_of(rm, sizeof(rm), &f), 0x24ul);
  static const u8 abs32[] = {0x8b, 0x05, 0x00, 0x10, 0x00, 0x00};
  KT_EXPECT_EQ(t, ea_of(abs32, sizeof(abs32), &f), 0x1000ul);
  static const u8 fs_abs[] = {0x64, 0x8b, 0x05, 0x04, 0, 0, 0};  // %fs:4
  KT_EXPECT_EQ(t, ea_of(fs_abs, sizeof(fs_abs), &f), fs_base + 4);
  // Past the segment's limit.
  static const u8 fs_far[] = {0x64, 0x8b, 0x05, 0x00, 0x10, 0, 0};
  KT_EXPECT_EQ(t, ea_of(fs_far, sizeof(fs_far), &f), ~0ul);
  // Two different segment overrides leave the segment ambiguous, and the evaluator refuses the
  // operand instead of picking one.
  static const u8 two_overrides[] = {0x64, 0x65, 0x8b, 0x00};
  KT_EXPECT_EQ(t, ea_of(two_overrides, sizeof(two_overrides), &f), ~0ul);

  // 16-bit forms: disp16 alone in DS, and bx+si wrapping at 64 KiB.
  static const u8 a16[] = {0x67, 0x8b, 0x06, 0x34, 0x12};
  KT_EXPECT_EQ(t, ea_of(a16, sizeof(a16), &f), 0x1234ul);
  // 0xffff + 2 is 0x10001, which a 16-bit address cuts to 1.
  f.bx = 0xffff;
  f.si = 0x0002;
  static const u8 bxsi[] = {0x67, 0x8b, 0x00};
  KT_EXPECT_EQ(t, ea_of(bxsi, sizeof(bxsi), &f), 1ul);

  // A register operand gives the register.
  f.ax = 0x5555;
  static const u8 reg[] = {0x89, 0xc0};
  KT_EXPECT_EQ(t, ea_of(reg, sizeof(reg), &f), 0x5555ul);
}

void t_segments(struct ktest *t) {
  struct saved_regs f = flat_frame();
  unsigned long base, limit;
  struct insn_decoder d;
  // MOVS with an FS override: %edi still uses ES, %esi uses FS.
  static const u8 movs[] = {0x64, 0xa5};
  KT_ASSERT_EQ(t, insn_decode_full(&d, movs, sizeof(movs), INSN_MODE_32), 0);
  KT_ASSERT_EQ(t, insn_segment_base_and_limit(&d, &f, PT_DI, &base, &limit), 0);
  KT_EXPECT_EQ(t, base, 0ul);
  KT_EXPECT_EQ(t, limit, 0xfffffffful);
  KT_ASSERT_EQ(t, insn_segment_base_and_limit(&d, &f, PT_SI, &base, &limit), 0);
  KT_EXPECT_EQ(t, base, insn_segment_base(&f, INSN_SEG_FS));
  // A null selector has no base.
  KT_EXPECT_EQ(t, insn_segment_base(&f, INSN_SEG_GS), ~0ul);
  // The instruction pointer is in CS.
  KT_ASSERT_EQ(t, insn_segment_base_and_limit(nullptr, &f, PT_IP, &base, &limit), 0);
  // Without a decoded instruction there are no prefixes to consult. That is enough for PT_IP,
  // whose segment is fixed, but not for a data register, so %esi is refused.
  KT_EXPECT_EQ(t, insn_segment_base_and_limit(nullptr, &f, PT_SI, &base, &limit), -EINVAL);

  // Two default sizes are packed into one byte, four bits each: 4 bytes for addresses and 4 for
  // operands in 32-bit code.
  KT_EXPECT_EQ(t, insn_code_segment_sizes(&f), 0x44);
  f.cs = __USER_DS;  // not a code segment
  KT_EXPECT_EQ(t, insn_code_segment_sizes(&f), -EINVAL);
  f.cs = __USER_CS;
  f.ip = 0x1234;
  KT_EXPECT_EQ(t, insn_linear_ip(&f), 0x1234ul);
  // Two opcode bytes, ModRM, SIB and a byte displacement make exactly 5 bytes, so a buffer of 4
  // cuts off the displacement and the decode must report failure.
  static const u8 nop5[] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
  KT_EXPECT_TRUE(t, insn_decode_for_frame(&d, &f, nop5, 5));
  KT_EXPECT_FALSE(t, insn_decode_for_frame(&d, &f, nop5, 4));
}

// The bytes at a user task's linear instruction pointer, up to 15 and as
// many as are mapped.
void t_copy_from_user_ip(struct ktest *t) {
  constexpr unsigned long code = 0x10000000UL;
  ktest_user_window w(t, code);
  if (!w) return;
  // Sixteen distinct bytes are stored, one more than an instruction may have. A result of 15 thus
  // comes from the length limit, and the value 0x90 + i shows which byte landed in buf[14].
  for (int i = 0; i < 16; i++) w.obj<u8>(i) = (u8)(0x90 + i);
  struct saved_regs f = flat_frame();
  u8 buf[INSN_MAX_LENGTH];
  f.ip = code;
  KT_EXPECT_EQ(t, insn_copy_from_user_ip(&f, buf), 15);
  KT_EXPECT_EQ(t, buf[14], 0x90 + 14);
  // At the end of the mapping the copy stops there (its word moves may
  // leave a few mapped bytes out).
  f.ip = code + PAGE_SIZE - 5;
  int n = insn_copy_from_user_ip(&f, buf);
  KT_EXPECT_LE(t, n, 5);
  KT_EXPECT_GT(t, n, 0);
  f.ip = 0;
  KT_EXPECT_EQ(t, insn_copy_from_user_ip(&f, buf), 0);
  f.ip = code;
  // With a null code selector there is no linear address: insn_linear_ip gives 0 and nothing is
  // copied, even though the page at f.ip is still mapped.
  f.cs = 0;
  KT_EXPECT_EQ(t, insn_copy_from_user_ip(&f, buf), 0);
  KT_EXPECT_EQ(t, insn_linear_ip(&f), 0ul);
}

const struct ktest_case insn_cases[] = {
    KTEST_CASE(t_decode_table), KTEST_CASE(t_prefix_records), KTEST_CASE(t_short_buffer_repeats),
    KTEST_CASE(t_parts),        KTEST_CASE(t_effective_address), KTEST_CASE(t_segments),
    KTEST_CASE(t_copy_from_user_ip),
};

// ---- the kernel's text against the host objdump --------------------------------

struct lengths_header {
  char magic[8];
  // The two bounds tie the data to one kernel image. The header is followed by a stream of 4-bit
  // entries, nibbles of them, which describe the text from text_start on; instructions is the
  // number of lengths among them.
  u32 text_start, text_end, instructions, nibbles;
};
// The header is read by casting the raw ramdisk bytes, so it must have no padding: 8 + 4 * 4 = 24.
static_assert(sizeof(lengths_header) == 24);

void t_kernel_text_lengths(struct ktest *t) {
  const struct boot_block &bp = boot_block;
  KT_ASSERT_GE(t, bp.ramdisk_size, (u32)sizeof(lengths_header));
  // The boot block gives a physical address; adding __PAGE_OFFSET turns it into one the kernel can
  // read through its direct mapping.
  const u8 *blob = (const u8 *)(bp.ramdisk_image + __PAGE_OFFSET);
  const lengths_header *h = (const lengths_header *)blob;
  KT_ASSERT_EQ(t, memcmp(h->magic, "NLVINSL1", 8), 0);
  // Lengths made for another build would be applied at wrong addresses, so both bounds must match
  // before the walk starts.
  KT_ASSERT_EQ(t, h->text_start, (u32)(unsigned long)_stext);
  KT_ASSERT_EQ(t, h->text_end, (u32)(unsigned long)_etext);
  // Two entries share a byte, with an odd last one rounded up. The check keeps the walk's reads of
  // the stream inside the ramdisk.
  KT_ASSERT_GE(t, bp.ramdisk_size, (u32)sizeof(*h) + (h->nibbles + 1) / 2);
  const u8 *stream = blob + sizeof(*h);

  const u8 *pos = (const u8 *)(unsigned long)h->text_start;
  u32 checked = 0, mismatches = 0;
  for (u32 i = 0; i < h->nibbles; i++) {
    // The low half of a byte comes first. An instruction's length of 1 to 15 fits in one entry,
    // which leaves 0 free as an escape: the entry after it, plus 1, is a number of bytes to skip
    // without decoding. The entries 0, 3 skip 4 bytes.
    u8 v = (stream[i / 2] >> ((i & 1) * 4)) & 0xf;
    if (!v) {
      i++;
      pos += ((stream[i / 2] >> ((i & 1) * 4)) & 0xf) + 1;
      continue;
    }
    struct insn_decoder d;
    // The decoder is offered 15 bytes, not v, so it has to find the end of the instruction by
    // itself.
    int err = insn_decode_full(&d, pos, INSN_MAX_LENGTH, INSN_MODE_KERNEL);
    if (err || d.length != v) {
      // Only the first ten mismatches are printed, while all are counted for the check at the end.
      if (mismatches++ < 10)
        KT_FAIL(t, "%px: objdump length %u, decoder %d (error %d): %*ph", pos, v, err ? 0 : d.length, err, v,
                pos);
    }
    checked++;
    // The walk advances by objdump's length, not the decoder's, so a single wrong length does not
    // throw off every comparison after it.
    pos += v;
  }
  // Guards against a stream that ends early or is read out of step, which could otherwise pass
  // with few instructions compared.
  KT_EXPECT_EQ(t, checked, h->instructions);
  // The corpus of instructions the compiler does not emit is part of the text.
  KT_EXPECT_GE(t, (unsigned long)insn_corpus, (unsigned long)h->text_start);
  KT_EXPECT_LT(t, (unsigned long)insn_corpus, (unsigned long)h->text_end);
  KT_EXPECT_EQ(t, mismatches, 0u);
  ktest_note("%u instructions compared", checked);
}

// Kept apart from insn_cases because this test needs the ramdisk with the lengths, which the boot
// configuration below supplies.
const struct ktest_case insn_text_cases[] = {KTEST_CASE(t_kernel_text_lengths)};

} // namespace

KTEST_SUITE(insn_decoder, insn_cases);
KTEST_SUITE_CONFIGURED(insn_kernel_text, insn_text_cases);
// The test reads the ramdisk in place, so its memory has to be retained after boot and not freed
// before the suite runs.
KTEST_CONFIG(insn_kernel_text, "objdump", "-initrd @BUILD@/insn-lengths.img", "retain_initrd");
