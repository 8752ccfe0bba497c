// The program core's reshaping: jump and line-record repair across the
// 16-bit jump range, removal, the tag against the host's sha1sum, constant
// blinding under the interpreter, and images and symbols of compiled code.
#include "bpf_tag_fixture.h"
#include "../../perf/tests/ring_listener.h"
#include "nolvo/bpf.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/btf.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/perf_event.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "test_insn.h"

namespace {

using bpf_test::insn;

// Checks the program core from inside the kernel: hand-written instruction arrays become programs
// through make_prog, go through one core operation, and their fields, run results or symbol
// lookups are compared with values worked out by hand. Compiled code is imitated by trap-filled
// images that are never run, so the interpreter does the executing here. Several tests change
// state shared by the whole kernel, such as the hardening level, the listing switch, the page
// limit and the symbol list, and put it back before they end. The load test instead goes through
// the real load command with instructions in user memory and reads the perf events that result.
constexpr u8 JA = BPF_JMP | BPF_JA, CALL = BPF_JMP | BPF_CALL, EXIT = BPF_JMP | BPF_EXIT;
constexpr u8 MOV64_K = BPF_ALU64 | BPF_MOV | BPF_K;

// Sizes the allocation for n instructions and sets len to match. With null insns the caller fills
// the slots, or leaves them alone when the test never looks at them. Returns null if allocation
// fails; otherwise the caller must free the program.
struct bpf_prog *make_prog(const struct bpf_insn *insns, u32 n) {
  struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!p) return nullptr;
  p->len = n;
  if (insns) memcpy(p->insnsi, insns, n * sizeof(*insns));
  return p;
}

// 32768 instructions: a forward jump and a program call from the start to
// the end, and a backward jump from the end to the start, all one step
// from the edge of their range after one two-instruction patch.
void patch_across_jump_range(struct ktest *t) {
  // Targets are relative to the next instruction: 0 + 1 + 32765 and 1 + 1 + 32764 both reach
  // 32766, which is N - 2, and from there 32766 + 1 - 32767 leads back to 0.
  constexpr u32 N = 32768;
  struct bpf_prog *p = make_prog(nullptr, N);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->insnsi[0] = insn(JA, 0, 0, 32765, 0);
  p->insnsi[1] = insn(CALL, 0, 1, 0, 32764);
  // Each filler carries its own index as immediate, so after a shift its value tells where it came
  // from: slot 102 must later hold 101.
  for (u32 i = 2; i < N - 2; i++) p->insnsi[i] = insn(MOV64_K, 0, 0, 0, (s32)i);
  p->insnsi[N - 2] = insn(JA, 0, 0, -32767, 0);
  p->insnsi[N - 1] = insn(EXIT, 0, 0, 0, 0);
  // The records sit before the patched instruction, on it, right behind it and on the last
  // instruction, which covers both those that stay and those that move.
  static struct bpf_line_info lines[4] = {{0, 0, 0, 0}, {100, 1, 1, 1}, {101, 2, 2, 2}, {N - 1, 3, 3, 3}};
  p->aux->linfo = (struct bpf_line_info *)kmemdup(lines, sizeof(lines), GFP_KERNEL);
  p->aux->nr_linfo = 4;
  const struct bpf_insn two[2] = {insn(MOV64_K, 1, 0, 0, 1), insn(MOV64_K, 2, 0, 0, 2)};

  // Growing a program may move it, so the result replaces p and the old pointer must not be used
  // after success.
  p = bpf_prog_patch_insn(p, 100, two, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, p->len, N + 1);
  KT_EXPECT_EQ(t, p->insnsi[0].off, 32766);
  KT_EXPECT_EQ(t, p->insnsi[1].imm, 32765);
  // The backward jump moved up one slot and has one more instruction to cross; -32768 is the
  // lowest value a 16-bit offset holds.
  KT_EXPECT_EQ(t, p->insnsi[N - 1].off, -32768);
  KT_EXPECT_EQ(t, p->insnsi[100].imm, 1);
  KT_EXPECT_EQ(t, p->insnsi[101].imm, 2);
  KT_EXPECT_EQ(t, p->insnsi[102].imm, 101);
  // The record on 100 stays with the first of the two new instructions, while those behind it move
  // by one: 101 to 102 and N - 1 to N.
  const u32 want_lines[4] = {0, 100, 102, N};
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, p->aux->linfo[i].insn_off, want_lines[i]);

  // One more instruction would put the backward jump out of reach: refused
  // with nothing changed.
  struct bpf_prog *r = bpf_prog_patch_insn(p, 100, two, 2);
  // The forward jump would still fit with 32767, but the backward one would need -32769. The
  // result goes into r so that p, still valid after a refusal, is not overwritten by an error
  // pointer.
  KT_EXPECT_EQ(t, PTR_ERR(r), -ERANGE);
  KT_EXPECT_EQ(t, p->len, N + 1);
  KT_EXPECT_EQ(t, p->insnsi[0].off, 32766);
  KT_EXPECT_EQ(t, p->insnsi[N - 1].off, -32768);

  // Removing the patch's extra instruction takes every jump back.
  KT_EXPECT_EQ(t, bpf_prog_remove_insns(p, 101, 1), 0);
  // Removal works in place and returns a status, so p stays the same pointer, unlike with a
  // growing patch.
  KT_EXPECT_EQ(t, p->len, N);
  KT_EXPECT_EQ(t, p->insnsi[0].off, 32765);
  KT_EXPECT_EQ(t, p->insnsi[1].imm, 32764);
  KT_EXPECT_EQ(t, p->insnsi[N - 2].off, -32767);
  bpf_prog_free_memory(p);
}

// Short programs: jumps before, inside and after the patched range.
void patch_small_programs(struct ktest *t) {
  const struct bpf_insn prog[] = {
      insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2, 0),  // 0 -> 3, over the patch
      insn(MOV64_K, 0, 0, 0, 1),                    // 1: patched into three
      insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, -3, 0), // 2 -> 0, back over the patch
      insn(EXIT, 0, 0, 0, 0),                       // 3
  };
  struct bpf_prog *p = make_prog(prog, 4);
  KT_ASSERT_TRUE(t, p != nullptr);
  const struct bpf_insn three[3] = {insn(MOV64_K, 0, 0, 0, 7), insn(MOV64_K, 0, 0, 0, 8), insn(MOV64_K, 0, 0, 0, 9)};
  p = bpf_prog_patch_insn(p, 1, three, 3);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, p->len, 6u);
  // The exit moved from 3 to 5, so the jump at 0 needs 5 - 1 = 4.
  KT_EXPECT_EQ(t, p->insnsi[0].off, 4);
  // The backward jump moved from 2 to 4, and 4 + 1 - 5 is again 0.
  KT_EXPECT_EQ(t, p->insnsi[4].off, -5);
  // A one-instruction patch only overwrites.
  const struct bpf_insn one = insn(MOV64_K, 3, 0, 0, 3);
  // Nothing has to move when one instruction replaces another, so the same pointer must come back
  // and no offset changes.
  KT_EXPECT_TRUE(t, bpf_prog_patch_insn(p, 2, &one, 1) == p);
  KT_EXPECT_EQ(t, p->insnsi[2].dst_reg, 3);
  bpf_prog_free_memory(p);
}

// Treats the fixture's bytes as 8-byte instructions and compares the 8-byte tag, printed as 16 hex
// digits, with the expected text. Each snprintf writes two digits and a NUL that the next one
// overwrites, hence 17 characters in all.
void tag_matches_sha1sum(struct ktest *t) {
  u32 n = sizeof(bpf_tag_fixture_insns) / 8;
  struct bpf_prog *p = make_prog((const struct bpf_insn *)bpf_tag_fixture_insns, n);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_ASSERT_EQ(t, bpf_prog_compute_tag(p), 0);
  char hex[17];
  for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", p->tag[i]);
  KT_EXPECT_STREQ(t, hex, BPF_TAG_FIXTURE);
  // The program itself keeps its descriptors.
  KT_EXPECT_EQ(t, p->insnsi[1].imm, 5);
  // Shortening the program to nothing checks the tag of empty input; the instructions stay
  // allocated, as just the length changes.
  p->len = 0;
  KT_ASSERT_EQ(t, bpf_prog_compute_tag(p), 0);
  for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", p->tag[i]);
  KT_EXPECT_STREQ(t, hex, BPF_TAG_FIXTURE_EMPTY);
  bpf_prog_free_memory(p);
}

// Every blinded form, a loop with a backward jump among them.
void blinding_keeps_results(struct ktest *t) {
  // Register 1 becomes 7, 107, then 321, so the JNE falls through and 1000 is added. Register 4
  // counts 3, 6 and so on up to 21, the first value not below 20. The half-word store of -2 reads
  // back zero-extended as 0xfffe.
  const struct bpf_insn prog[] = {
      insn(MOV64_K, 0, 0, 0, 0),
      insn(BPF_ALU | BPF_MOV | BPF_K, 1, 0, 0, 7),
      insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, 100),
      insn(BPF_ALU | BPF_MUL | BPF_K, 1, 0, 0, 3),
      insn(BPF_LD | BPF_IMM | BPF_DW, 2, 0, 0, 0x55667788),
      insn(0, 0, 0, 0, 0x11223344),
      insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0x55aa),
      insn(BPF_ST | BPF_MEM | BPF_H, 10, 0, -16, -2),
      insn(BPF_LDX | BPF_MEM | BPF_DW, 3, 10, -8, 0),
      insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 3, 0, 0),
      insn(BPF_LDX | BPF_MEM | BPF_H, 3, 10, -16, 0),
      insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 3, 0, 0),
      insn(BPF_JMP | BPF_JNE | BPF_K, 1, 0, 1, 321),
      insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1000),
      insn(MOV64_K, 4, 0, 0, 0),
      insn(BPF_ALU64 | BPF_ADD | BPF_K, 4, 0, 0, 3),
      insn(BPF_JMP32 | BPF_JLT | BPF_K, 4, 0, -2, 20),
      insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 4, 0, 0),
      insn(BPF_ALU64 | BPF_XOR | BPF_X, 0, 2, 0, 0),
      insn(BPF_ALU | BPF_DIV | BPF_K, 1, 0, 0, 7),
      insn(BPF_ALU64 | BPF_MOD | BPF_K, 1, 0, 0, 5),
      insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0),
      // The run entry returns 32 bits: fold the upper half in.
      insn(BPF_ALU64 | BPF_MOV | BPF_X, 5, 2, 0, 0),
      insn(BPF_ALU64 | BPF_RSH | BPF_K, 5, 0, 0, 32),
      insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 5, 0, 0),
      insn(EXIT, 0, 0, 0, 0),
  };
  constexpr u32 n = sizeof(prog) / sizeof(prog[0]);
  struct bpf_prog *plain = make_prog(prog, n);
  KT_ASSERT_TRUE(t, plain != nullptr);
  // A null context is fine because the program overwrites register 1 before it reads it.
  u64 want = bpf_interp_run_table[0](nullptr, plain->insnsi);
  // The stores and the loop give 0x55aa + 0xfffe + 1000 + 21, then the
  // wide constant's both halves; (321 / 7) % 5 adds 0.
  KT_EXPECT_EQ(t, want, (u32)((((u64)0x55aa + 0xfffe + 1000 + 21) ^ 0x1122334455667788ULL) + 0x11223344));

  // The hardening level is global, so it is saved here and restored after each change. Level 2 is
  // needed because level 1 would let this privileged task's program through unblinded.
  int harden = bpf_jit_harden;
  bpf_jit_harden = 2;
  plain->jit_requested = 1;
  struct bpf_prog *blinded = bpf_prog_blind_constants(plain);
  // Restored ahead of the assertion, so that a failure there does not leave hardening on for later
  // tests.
  bpf_jit_harden = harden;
  KT_ASSERT_TRUE(t, !IS_ERR(blinded) && blinded != plain);
  KT_EXPECT_TRUE(t, blinded->blinded);
  // Hiding an immediate takes extra instructions, so the blinded program must be longer; its
  // jumps, the loop's among them, have to be repaired on the way.
  KT_EXPECT_GT(t, blinded->len, n);
  // Immediates taken from the program above. The scan covers the whole blinded program, so a value
  // that survives in an inserted instruction is reported too.
  const s32 hidden[] = {7, 100, 3, 0x55667788, 0x11223344, 0x55aa, 321, 1000, 20};
  for (u32 i = 0; i < blinded->len; i++)
    for (s32 h : hidden)
      if (blinded->insnsi[i].imm == h && blinded->insnsi[i].code != (BPF_ALU64 | BPF_LSH | BPF_K))
        KT_FAIL(t, "constant %d still visible at %u", h, i);
  KT_EXPECT_EQ(t, bpf_interp_run_table[0](nullptr, blinded->insnsi), want);
  // Level 1 spares loaders with CAP_SYS_ADMIN, as the suite's task is.
  bpf_jit_harden = 1;
  KT_EXPECT_TRUE(t, bpf_prog_blind_constants(blinded) == blinded);
  bpf_jit_harden = harden;
  // A blinded program is not blinded again.
  bpf_jit_harden = 2;
  KT_EXPECT_TRUE(t, bpf_prog_blind_constants(blinded) == blinded);
  bpf_jit_harden = harden;
  // The compiler keeps the blinded clone and drops the original.
  bpf_prog_promote_clone(blinded, plain);
  // The back pointer in aux must name the surviving program. From here on plain is gone and must
  // not be touched.
  KT_EXPECT_TRUE(t, blinded->aux->prog == blinded);
  bpf_prog_free_memory(blinded);
}

// 0xcc is the one-byte x86 breakpoint, so a stray jump into unused image bytes traps instead of
// running leftovers.
void fill_traps(void *area, unsigned int size) { memset(area, 0xcc, size); }

// Takes one image and two symbols through their whole life: placement and page count, lookup by
// address, listing, removal and release.
void images_and_symbols(struct ktest *t) {
  long before = bpf_jit_pages_in_use();
  u8 *code = nullptr;
  struct bpf_jit_image *hdr = bpf_jit_image_alloc(100, &code, 4, fill_traps);
  KT_ASSERT_TRUE(t, hdr != nullptr);
  KT_EXPECT_EQ(t, hdr->pages, 1u);
  KT_EXPECT_EQ(t, bpf_jit_pages_in_use(), before + 1);
  unsigned long at = (unsigned long)(code - hdr->image);
  // A 4096-byte page leaves 4088 bytes behind the header, so 100 bytes of code can start at offset
  // 3988 at the latest. The start varies within that range, which is why a bound is checked and
  // not a fixed value.
  KT_EXPECT_LT(t, at, 4088u - 100u + 1);
  KT_EXPECT_EQ(t, at % 4, 0u);
  KT_EXPECT_EQ(t, code[0], 0xcc);
  // An alignment of 3, not a power of two, is refused.
  KT_EXPECT_TRUE(t, bpf_jit_image_alloc(100, &code, 3, fill_traps) == nullptr);

  // Static storage outlives the test while the symbols are linked into global lists, but it also
  // keeps old contents, hence the reset and the fresh list heads.
  static struct bpf_symbol a, b;
  a = {};
  b = {};
  INIT_LIST_HEAD(&a.lnode);
  INIT_LIST_HEAD(&b.lnode);
  a.start = (unsigned long)code;
  a.end = a.start + 100;
  strscpy(a.name, "bpf_prog_0123456789abcdef_a", sizeof(a.name));
  b.start = a.start + 200;
  b.end = b.start + 16;
  strscpy(b.name, "bpf_trampoline_b", sizeof(b.name));
  // Added against address order, b before a, so that the listing test below can tell insertion
  // order from address order.
  bpf_symbol_add(&b);
  bpf_symbol_add(&a);
  KT_EXPECT_TRUE(t, bpf_symbol_find(a.start + 50) == &a);
  // Ranges are half open: a.end itself is already outside, while b.end - 1 is still inside.
  KT_EXPECT_TRUE(t, bpf_symbol_find(a.end) == nullptr);
  KT_EXPECT_TRUE(t, bpf_symbol_find(b.start) == &b);
  KT_EXPECT_TRUE(t, bpf_jit_text_contains(b.end - 1));
  char name[128];
  unsigned long size = 0, off = 0;
  // A hit returns the caller's own buffer and fills in the symbol's size and the offset of the
  // address within it.
  KT_EXPECT_TRUE(t, bpf_symbol_lookup_name(a.start + 9, &size, &off, name) == name);
  KT_EXPECT_STREQ(t, name, a.name);
  KT_EXPECT_EQ(t, size, 100u);
  KT_EXPECT_EQ(t, off, 9u);
  KT_EXPECT_TRUE(t, bpf_symbol_lookup_name(a.end + 1, nullptr, nullptr, name) == nullptr);
  // The listing keeps insertion order and ends with -ERANGE; it shows
  // nothing unless compiled code is listed and not hardened.
  unsigned long value;
  char type;
  int mine = 0, first = -1;
  // Both symbols are already added, so this expects the listing to be switched off when the test
  // starts.
  KT_EXPECT_EQ(t, bpf_symbol_enumerate(0, &value, &type, name), -ERANGE);
  int kallsyms = bpf_jit_kallsyms;
  bpf_jit_kallsyms = 1;
  // Other symbols may be listed as well, so just these two are counted. The variable first records
  // how many of them came before b; 0 means b was listed ahead of a.
  for (unsigned int i = 0;; i++) {
    if (bpf_symbol_enumerate(i, &value, &type, name)) break;
    if (value == b.start && first < 0) first = mine;
    if (value == a.start || value == b.start) mine++;
  }
  KT_EXPECT_EQ(t, mine, 2);
  KT_EXPECT_EQ(t, first, 0);
  bpf_jit_harden = 1;
  KT_EXPECT_EQ(t, bpf_symbol_enumerate(0, &value, &type, name), -ERANGE);
  bpf_jit_harden = 0;
  bpf_jit_kallsyms = kallsyms;
  // Symbols go before their image, so that no lookup can name memory already given back.
  bpf_symbol_remove(&a);
  bpf_symbol_remove(&b);
  // A second removal checks that a symbol no longer listed is left alone.
  bpf_symbol_remove(&b);
  KT_EXPECT_TRUE(t, bpf_symbol_find(a.start) == nullptr);
  KT_EXPECT_FALSE(t, bpf_addr_in_jit_image(b.start));
  bpf_jit_image_free(hdr);
  KT_EXPECT_EQ(t, bpf_jit_pages_in_use(), before);
}

// The image limit binds loaders without CAP_BPF and CAP_SYS_ADMIN only.
void image_limit(struct ktest *t) {
  long saved = bpf_jit_limit;
  // The limit is in bytes and leaves room for exactly one page beyond those in use.
  bpf_jit_limit = (bpf_jit_pages_in_use() + 1) * 4096;
  struct cred *none = prepare_creds();
  KT_ASSERT_TRUE(t, none != nullptr);
  // With all capability sets empty the task counts as an ordinary loader once these credentials
  // override its own.
  none->caps_effective = none->caps_permitted = none->caps_inheritable = none->caps_ambient = 0;
  const struct cred *old = override_creds(none);
  KT_EXPECT_EQ(t, bpf_jit_charge_pages(1), 0);
  KT_EXPECT_EQ(t, bpf_jit_charge_pages(1), -EPERM);
  u8 *code;
  KT_EXPECT_TRUE(t, bpf_jit_image_alloc(16, &code, 1, fill_traps) == nullptr);
  revert_creds(old);
  cred_put(none);
  // The same charge that was just refused passes with the original credentials back, even though
  // the limit is used up.
  KT_EXPECT_EQ(t, bpf_jit_charge_pages(1), 0);
  // Gives back the two charges that succeeded, one under each set of credentials; the refused one
  // must not have been counted.
  bpf_jit_uncharge_pages(2);
  bpf_jit_limit = saved;
}

// A compiled program's symbol: its tag and name, over its whole image.
void program_symbols(struct ktest *t) {
  struct bpf_prog *p = make_prog(nullptr, 1);
  KT_ASSERT_TRUE(t, p != nullptr);
  u8 *code = nullptr;
  struct bpf_jit_image *hdr = bpf_jit_image_alloc(64, &code, 1, fill_traps);
  KT_ASSERT_TRUE(t, hdr != nullptr);
  const u8 tag[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  memcpy(p->tag, tag, 8);
  p->type = BPF_PROG_TYPE_SOCKET_FILTER;
  // Setting jited and bpf_func by hand makes the program look compiled, which is enough for the
  // symbol code; the bytes are never run.
  p->jited = 1;
  p->bpf_func = (bpf_run_fn)(void *)code;
  bpf_prog_symbols_add(p);
  KT_EXPECT_STREQ(t, p->aux->ksym.name, "bpf_prog_0123456789abcdef");
  // The symbol covers the full page from the header on, not just the 64 bytes asked for.
  KT_EXPECT_EQ(t, p->aux->ksym.end, (unsigned long)hdr + 4096);
  KT_EXPECT_TRUE(t, bpf_symbol_find((unsigned long)code + 63) == &p->aux->ksym);
  // The name is built when the symbol is added, so it has to be removed and added again for the
  // new program name to show.
  bpf_prog_symbol_remove(p);
  strscpy(p->aux->name, "filter", sizeof(p->aux->name));
  bpf_prog_symbols_add(p);
  KT_EXPECT_STREQ(t, p->aux->ksym.name, "bpf_prog_0123456789abcdef_filter");
  bpf_prog_symbols_remove_all(p);
  KT_EXPECT_TRUE(t, bpf_symbol_find((unsigned long)code) == nullptr);
  // Type 0 programs get no symbol.
  p->type = BPF_PROG_TYPE_UNSPEC;
  bpf_prog_symbols_add(p);
  KT_EXPECT_TRUE(t, bpf_symbol_find((unsigned long)code) == nullptr);
  long pages = bpf_jit_pages_in_use();
  // Frees the image together with the program, hence one page less and no separate free of either.
  bpf_jit_prog_free(p);
  KT_EXPECT_EQ(t, bpf_jit_pages_in_use(), pages - 1);
}

// Covers two services for the compiler: recording tail call sites to be patched later, and
// resolving the address a call instruction goes to.
void patch_sites_and_call_targets(struct ktest *t) {
  struct bpf_prog *p = make_prog(nullptr, 1);
  KT_ASSERT_TRUE(t, p != nullptr);
  struct bpf_map map = {};
  struct bpf_jit_poke poke = {};
  KT_EXPECT_EQ(t, bpf_jit_poke_register(p, &poke), -EINVAL);
  poke.map = &map;
  poke.key = 3;
  // Success returns the slot's index, so the first registration gives 0 and the second 1.
  KT_EXPECT_EQ(t, bpf_jit_poke_register(p, &poke), 0);
  // The tail call's instruction index is the registrant's to give.
  poke.insn_idx = 5;
  KT_EXPECT_EQ(t, bpf_jit_poke_register(p, &poke), 1);
  KT_EXPECT_EQ(t, p->aux->poke_tab[1].key, 3u);
  KT_EXPECT_EQ(t, p->aux->poke_tab[1].insn_idx, 5u);
  // A site must be registered with adj_off zero; the field is reset afterwards so that the loop
  // below can fill the table.
  poke.adj_off = 1;
  KT_EXPECT_EQ(t, bpf_jit_poke_register(p, &poke), -EINVAL);
  poke.adj_off = 0;
  // Slots 0 and 1 are taken, so this fills 2 to 1023 and the next registration finds the table of
  // 1024 full.
  for (int i = 2; i < 1024; i++) bpf_jit_poke_register(p, &poke);
  KT_EXPECT_EQ(t, bpf_jit_poke_register(p, &poke), -ENOSPC);
  u64 addr;
  bool fixed;
  // The source register tells the calls apart: 0 is a helper, whose immediate is an offset from
  // __bpf_call_base, and 1 is a function of the program itself.
  const struct bpf_insn helper = insn(CALL, 0, 0, 0, 12), local = insn(CALL, 0, 1, 0, 4);
  KT_EXPECT_EQ(t, bpf_jit_call_target(p, &helper, false, &addr, &fixed), 0);
  KT_EXPECT_TRUE(t, fixed);
  KT_EXPECT_EQ(t, addr, (u64)((unsigned long)__bpf_call_base + 12));
  KT_EXPECT_EQ(t, bpf_jit_call_target(p, &local, false, &addr, &fixed), 0);
  // A local function's address is not yet known at this stage, so 0 is reported as not fixed. With
  // the third argument true a real address is required, and this program has none to offer.
  KT_EXPECT_FALSE(t, fixed);
  KT_EXPECT_EQ(t, addr, 0u);
  KT_EXPECT_EQ(t, bpf_jit_call_target(p, &local, true, &addr, &fixed), -EINVAL);
  bpf_prog_free_memory(p);
}

// A program described by BTF is named after the type of its function
// record, whatever name it was loaded with.
void program_symbol_btf_name(struct ktest *t) {
  // Names are found by byte offset: 0 is the empty string, 1 is "int" and 5 is "count_packets".
  static const char strings[] = "\0int\0count_packets";
  // Type ids count from 1 in order of appearance and the kind sits from bit 24 up, so the function
  // is type 3 and refers to prototype 2, which returns type 1.
  static const u32 types[] = {
      1, 1u << 24, 4, (1u << 24) | 32,  // INT "int", signed, 32 bits
      0, 13u << 24, 1,                  // FUNC_PROTO int (void)
      5, 12u << 24, 2,                  // FUNC "count_packets"
  };
  u32 size = (u32)(sizeof(btf_header) + sizeof(types) + sizeof(strings));
  u8 *blob = (u8 *)kvmalloc(size, GFP_KERNEL);
  KT_ASSERT_TRUE(t, blob != nullptr);
  btf_header h = {};
  h.magic = 0xeb9f;
  h.version = 1;
  h.hdr_len = sizeof(btf_header);
  h.type_len = sizeof(types);
  // Section offsets count from the end of the header: types start at 0, left zeroed, and strings
  // follow right behind them.
  h.str_off = sizeof(types);
  h.str_len = sizeof(strings);
  memcpy(blob, &h, sizeof(h));
  memcpy(blob + sizeof(h), types, sizeof(types));
  memcpy(blob + sizeof(h) + sizeof(types), strings, sizeof(strings));
  struct btf *btf = btf_parse(blob, size, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(btf));
  struct bpf_prog *p = make_prog(nullptr, 1);
  KT_ASSERT_TRUE(t, p != nullptr);
  u8 *code = nullptr;
  // The header is not kept, since bpf_jit_prog_free at the end releases the image along with the
  // program.
  KT_ASSERT_TRUE(t, bpf_jit_image_alloc(64, &code, 1, fill_traps) != nullptr);
  // Instruction 0 belongs to BTF type 3, the function record.
  static struct bpf_func_info info[1] = {{0, 3}};
  memset(p->tag, 0xa5, 8);
  p->type = BPF_PROG_TYPE_SOCKET_FILTER;
  p->jited = 1;
  p->bpf_func = (bpf_run_fn)(void *)code;
  strscpy(p->aux->name, "loaded_as", sizeof(p->aux->name));
  p->aux->btf = btf;
  p->aux->func_info = info;
  p->aux->func_info_cnt = 1;
  bpf_prog_symbols_add(p);
  KT_EXPECT_STREQ(t, p->aux->ksym.name, "bpf_prog_a5a5a5a5a5a5a5a5_count_packets");
  bpf_prog_symbols_remove_all(p);
  p->aux->func_info = nullptr;  // static: not the program's to free
  bpf_jit_prog_free(p);         // drops the BTF reference too
}

// A load that the verifier refuses was never reported, so nor is its
// unload; a program that loads reports both.
void load_events(struct ktest *t) {
  perf_test::ring_listener l(t, perf_attr_want_bpf_event);
  KT_ASSERT_TRUE(t, l.ok());
  constexpr unsigned long WIN = 0x41800000UL;
  ktest_user_window win(t, WIN);
  KT_ASSERT_TRUE(t, (bool)win);
  const struct {
    struct bpf_insn insns[2];
    u32 n;
    bool loads;
  } progs[] = {
      {{insn(MOV64_K, 0, 0, 0, 1), insn(EXIT, 0, 0, 0, 0)}, 1, false},  // falls off its end
      {{insn(MOV64_K, 0, 0, 0, 1), insn(EXIT, 0, 0, 0, 0)}, 2, true},
  };
  // The refused program has to come first: its check expects an empty ring, which would no longer
  // hold after a successful load.
  for (const auto &c : progs) {
    // Both instructions are copied in either case; with a count of 1 the exit is not part of the
    // program.
    memcpy(&win.obj<u8>(1024), c.insns, sizeof(c.insns));
    union bpf_call_attr attr = {};
    bpf_attr_prog_load &a = *(bpf_attr_prog_load *)attr.raw;
    a.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    a.insn_cnt = c.n;
    a.insns = win.user(1024);
    int fd = (int)bpf_cmd_prog_load(&attr, (void __user *)win.user(0));
    KT_EXPECT_EQ(t, fd >= 0, c.loads);
    if (fd < 0) {
      KT_EXPECT_EQ(t, l.head(), 0ull);
      continue;
    }
    task_test::syscall(6, (unsigned long)fd);
    // The last put of a file can be deferred; flushing runs it now, so the unload is recorded
    // before the ring is read.
    flush_delayed_fput();
    // Two records of 24 bytes each. The loop repeats the check so that it does not read records
    // that never arrived.
    KT_EXPECT_EQ(t, l.head(), 48ull);
    for (int i = 0; i < 2 && l.head() == 48; i++) {
      const u8 *rec = l.data() + 24 * i;
      KT_EXPECT_EQ(t, ((const struct perf_record_header *)rec)->type, 18u);
      // The 16-bit event kind follows the 8-byte record header: 1 for the load, 2 for the unload.
      KT_EXPECT_EQ(t, *(const u16 *)(rec + 8), i + 1);  // load, then unload
    }
  }
}

// Counts the accepted codes among all 256, then probes single ones, because a count alone would
// miss one wrong acceptance offset by one wrong refusal.
void opcode_table(struct ktest *t) {
  int valid = 0;
  for (int c = 0; c < 256; c++) valid += bpf_opcode_is_valid((u8)c);
  KT_EXPECT_EQ(t, valid, 120);
  const struct {
    u8 code;
    bool valid;
  } cases[] = {{0x07, true}, {0x18, true}, {0x95, true}, {0xdb, true}, {0x00, false},
               {0x8f, false}, {0xe5, false}, {0xd7, false}, {0x60, false}};
  for (const auto &c : cases)
    if (bpf_opcode_is_valid(c.code) != c.valid) KT_FAIL(t, "opcode %02x", c.code);
}

// A test runs only if it is entered here.
const struct ktest_case cases[] = {
    KTEST_CASE(patch_across_jump_range),
    KTEST_CASE(patch_small_programs),
    KTEST_CASE(tag_matches_sha1sum),
    KTEST_CASE(blinding_keeps_results),
    KTEST_CASE(images_and_symbols),
    KTEST_CASE(image_limit),
    KTEST_CASE(program_symbols),
    KTEST_CASE(patch_sites_and_call_targets),
    KTEST_CASE(opcode_table),
    KTEST_CASE(program_symbol_btf_name),
    KTEST_CASE(load_events),
};

} // namespace

KTEST_SUITE(bpf_core_patch, cases);
