// Run-time code patching: alternative records applied to scratch sites,
// the merging of no-operation runs, the no-operation set chosen for the
// processor, writes to running text through INT3, and SMAP with the
// patched user-access windows.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/traps.h"

extern "C" {
int poke_site(void);
int poke_site2(void);
void poke_ret1(void);
void poke_ret2(void);
}

// Two 5-byte jumps in kernel text that the cases rewrite and restore.
__asm__(".pushsection .text, \"ax\"\n"
        ".p2align 4\n"
        ".globl poke_site, poke_site2, poke_ret1, poke_ret2\n"
        "poke_site:  .byte 0xe9\n .long poke_ret1 - (poke_site + 5)\n"
        "poke_site2: .byte 0xe9\n .long poke_ret1 - (poke_site2 + 5)\n"
        "poke_ret1:  movl $1, %eax\n ret\n"
        "poke_ret2:  movl $2, %eax\n ret\n"
        ".popsection\n");

// A site like those of the system-call image: a 4-byte no-operation that
// "sep" processors get as MOV %esp,%ebp; SYSENTER from the kernel's own
// table at boot.  It is never run.
extern "C" const u8 sep_site[];
__asm__(".pushsection .text, \"ax\"\n"
        ".globl sep_site\n"
        "sep_site:\n" ALTERNATIVE(".byte 0x0f, 0x1f, 0x40, 0x00", "movl %esp, %ebp; sysenter", X86_FEATURE_SEP)
        "  ud2\n"
        ".popsection\n");

namespace {

void jump_bytes(u8 out[5], const void *site, const void *target) {
  out[0] = 0xe9;
  s32 d = (s32)((unsigned long)target - ((unsigned long)site + 5));
  memcpy(out + 1, &d, 4);
}

void restore_sites() {
  u8 j[5];
  jump_bytes(j, (void *)poke_site, (void *)poke_ret1);
  if (memcmp((void *)poke_site, j, 5)) text_poke_int3((void *)poke_site, j, 5, nullptr);
  jump_bytes(j, (void *)poke_site2, (void *)poke_ret1);
  if (memcmp((void *)poke_site2, j, 5)) text_poke_int3((void *)poke_site2, j, 5, nullptr);
}

// ---- alternative records on scratch sites ----------------------------------------

u8 scratch[160];
u8 replacement[16];
struct alternative_record records[1];

void set_record(const u8 *site_bytes, u8 site_len, const u8 *repl, u8 repl_len, u16 feature) {
  memset(scratch, 0xcc, sizeof(scratch));
  memcpy(scratch + 16, site_bytes, site_len);
  memcpy(replacement, repl, repl_len);
  struct alternative_record *r = &records[0];
  r->site_offset = (s32)((scratch + 16) - (u8 *)&r->site_offset);
  r->replacement_offset = (s32)(replacement - (u8 *)&r->replacement_offset);
  r->feature = feature;
  r->site_len = site_len;
  r->replacement_len = repl_len;
}

void apply_record(void *) { alternatives_apply(records, records + 1); }

void t_apply_cases(struct ktest *t) {
  u8 *site = scratch + 16;
  static const u8 call5[] = {0xe8, 0, 0, 0, 0};
  static const u8 mov5[] = {0xb8, 1, 0, 0, 0};
  static const u8 mov2[] = {0xb8, 2, 0, 0, 0};

  // No replacement for a present feature: one 5-byte no-operation.
  set_record(call5, 5, nullptr, 0, X86_FEATURE_ALWAYS);
  apply_record(nullptr);
  KT_EXPECT_MEMEQ(t, site, nop_table[5], 5);
  KT_EXPECT_EQ(t, site[5], 0xcc);

  // An inverted record for the always-set feature is never applied.
  set_record(mov5, 5, mov2, 5, X86_FEATURE_ALWAYS | ALT_FEATURE_INVERT);
  apply_record(nullptr);
  KT_EXPECT_MEMEQ(t, site, mov5, 5);

  // A shorter replacement is padded, and the padding merged.
  static const u8 site8[] = {0xe9, 0, 0, 0, 0, 0x0f, 0x1f, 0x00};
  set_record(site8, 8, mov2, 5, X86_FEATURE_ALWAYS);
  apply_record(nullptr);
  KT_EXPECT_MEMEQ(t, site, mov2, 5);
  KT_EXPECT_MEMEQ(t, site + 5, nop_table[3], 3);
  KT_EXPECT_EQ(t, site[8], 0xcc);

  // A jump 100 bytes past the site becomes a 2-byte jump and a no-op.
  u8 jmp[5];
  jump_bytes(jmp, replacement, site + 100);
  set_record(call5, 5, jmp, 5, X86_FEATURE_ALWAYS);
  memcpy(replacement, jmp, 5);
  apply_record(nullptr);
  KT_EXPECT_EQ(t, site[0], 0xeb);
  KT_EXPECT_EQ(t, site[1], 0x62);
  KT_EXPECT_MEMEQ(t, site + 2, nop_table[3], 3);

  // A jump before the site stays a 5-byte jump, re-aimed.
  jump_bytes(jmp, replacement, site - 10);
  set_record(call5, 5, jmp, 5, X86_FEATURE_ALWAYS);
  apply_record(nullptr);
  u8 want[5];
  jump_bytes(want, site, site - 10);
  KT_EXPECT_MEMEQ(t, site, want, 5);

  // A call keeps its target.
  u8 call[5];
  jump_bytes(call, replacement, (void *)poke_ret1);
  call[0] = 0xe8;
  set_record(mov5, 5, call, 5, X86_FEATURE_ALWAYS);
  apply_record(nullptr);
  jump_bytes(want, site, (void *)poke_ret1);
  want[0] = 0xe8;
  KT_EXPECT_MEMEQ(t, site, want, 5);
}

void t_boot_table_applied(struct ktest *t) {
  static const u8 sysenter[] = {0x89, 0xe5, 0x0f, 0x34}, nop4[] = {0x0f, 0x1f, 0x40, 0x00};
  KT_EXPECT_MEMEQ(t, sep_site, boot_cpu_has(X86_FEATURE_SEP) ? sysenter : nop4, 4);
  KT_EXPECT_EQ(t, alternatives_done, 1);
}

// Malformed records are fatal and leave the site alone: a replacement
// longer than its site would overwrite the instructions after it.
void t_apply_refuses_malformed(struct ktest *t) {
  static const u8 mov5[] = {0xb8, 1, 0, 0, 0};
  static const u8 mov6[] = {0x66, 0xb8, 2, 0, 0x90, 0x90};
  struct ktest_trap_info info;
  set_record(mov5, 5, mov6, 6, X86_FEATURE_ALWAYS);
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_UD, apply_record, nullptr, &info));
  KT_EXPECT_MEMEQ(t, scratch + 16, mov5, 5);
  KT_EXPECT_EQ(t, scratch[16 + 5], 0xcc);

  set_record(mov5, 5, mov5, 5, ALT_FEATURE_LIMIT);
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_UD, apply_record, nullptr, &info));
  set_record(mov5, 5, mov5, 5, X86_FEATURE_ALWAYS);
  records[0].site_len = 255;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_UD, apply_record, nullptr, &info));
}

void t_merge_nop_runs(struct ktest *t) {
  u8 buf[16];
  static const u8 in[] = {0x90, 0x90, 0x90, 0x90, 0x90, 0xc3, 0x90, 0x90, 0x90, 0x89, 0xc0, 0x90};
  memcpy(buf, in, sizeof(in));
  merge_nop_runs(buf, sizeof(in));
  KT_EXPECT_MEMEQ(t, buf, nop_table[5], 5);
  KT_EXPECT_EQ(t, buf[5], 0xc3);
  KT_EXPECT_MEMEQ(t, buf + 6, nop_table[3], 3);
  KT_EXPECT_MEMEQ(t, buf + 9, in + 9, 3);  // a lone 0x90 stays
  // A run is not merged across the end of the site.
  memset(buf, 0x90, 8);
  merge_nop_runs(buf, 3);
  KT_EXPECT_MEMEQ(t, buf, nop_table[3], 3);
  KT_EXPECT_EQ(t, buf[3], 0x90);
}

// The set expected on this boot's processor is named on the command line
// ("nop_expect="); without it, only the table's shape is checked.
void t_nop_table_select(struct ktest *t) {
  static const struct {
    const char *name;
    const u8 *const *set;
  } sets[] = {{"lea_esi", nop_set_lea_esi}, {"lea_eax", nop_set_lea_eax}, {"osp", nop_set_osp}, {"nopl", nop_set_nopl}};
  const u8 *const *before = nop_table;
  nop_table_select();
  KT_EXPECT_TRUE(t, nop_table == before);  // chosen at boot already
  const char *word = strstr(saved_cmdline, "nop_expect=");
  if (word) {
    word += strlen("nop_expect=");
    const char *chosen = "?";
    bool found = false;
    for (const auto &s : sets) {
      if (nop_table == s.set) chosen = s.name;
      if (!strncmp(word, s.name, strlen(s.name)) && (word[strlen(s.name)] == ' ' || !word[strlen(s.name)])) {
        found = true;
        if (nop_table != s.set) KT_FAIL(t, "nop table %s, want %s", chosen, s.name);
      }
    }
    KT_EXPECT_TRUE(t, found);
    ktest_note("family %u model %u: %s", boot_cpu_data.family, boot_cpu_data.model, chosen);
  }
  // Every entry of every set decodes as one instruction of its length.
  for (const auto &s : sets)
    for (int n = 1; n <= NOP_MAX_LEN; n++) {
      const u8 *p = s.set[n];
      int k = 0;
      while (k < n) {
        struct insn_decoder d;
        if (insn_decode_full(&d, p + k, n - k, INSN_MODE_KERNEL)) break;
        k += d.length;
      }
      if (k != n) KT_FAIL(t, "%s[%d] does not decode to %d bytes", s.name, n, n);
    }
}

// ---- writes to running text --------------------------------------------------------

void rewrite_byte(void *p) { *(volatile u8 *)p = *(volatile u8 *)p; }

// The text is write-protected, as it is once start-up is over: the writes
// go through the private address space.
void t_int3_poke(struct ktest *t) {
  KT_ASSERT_EQ(t, poke_site(), 1);
  unsigned long page = (unsigned long)poke_site & ~(PAGE_SIZE - 1);
  KT_ASSERT_EQ(t, x86_pages_make_readonly(page, 2), 0);
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_PF, rewrite_byte, (void *)poke_site, &info));
  u8 j2[5];
  jump_bytes(j2, (void *)poke_site, (void *)poke_ret2);
  text_poke_int3((void *)poke_site, j2, 5, nullptr);
  KT_EXPECT_MEMEQ(t, (void *)poke_site, j2, 5);
  KT_EXPECT_EQ(t, poke_site(), 2);
  KT_EXPECT_EQ(t, poke_site2(), 1);
  restore_sites();
  KT_EXPECT_EQ(t, poke_site(), 1);
  KT_EXPECT_EQ(t, x86_pages_make_writable(page, 2), 0);
}

// Text behind a vmalloc mapping (as module text is), written across a page
// boundary: both pages are mapped at the poke address.
void t_live_write_two_pages(struct ktest *t) {
  u8 *area = (u8 *)vmalloc(2 * PAGE_SIZE);
  KT_ASSERT_TRUE(t, area != nullptr);
  memset(area, 0xcc, 2 * PAGE_SIZE);
  static const u8 bytes[] = {1, 2, 3, 4, 5, 6};
  KT_EXPECT_TRUE(t, text_poke_live(area + PAGE_SIZE - 3, bytes, sizeof(bytes)) == area + PAGE_SIZE - 3);
  KT_EXPECT_MEMEQ(t, area + PAGE_SIZE - 3, bytes, sizeof(bytes));
  KT_EXPECT_EQ(t, area[PAGE_SIZE - 4], 0xcc);
  KT_EXPECT_EQ(t, area[PAGE_SIZE + 3], 0xcc);
  vfree(area);
}

// While the INT3 is in place the handler runs the new instruction.
void t_int3_emulated_meanwhile(struct ktest *t) {
  u8 j2[5];
  jump_bytes(j2, (void *)poke_site, (void *)poke_ret2);
  struct text_poke_patch rec;
  poke_record_init(&rec, (void *)poke_site, j2, 5, nullptr);
  KT_EXPECT_EQ(t, rec.opcode, 0xe9);
  struct text_poke_vector vec = {&rec, 1, 1};
  struct text_poke_vector *saved = text_poke_descriptor;
  text_poke_descriptor = &vec;
  static const u8 int3 = 0xcc, jmp = 0xe9;
  text_poke_live((void *)poke_site, &int3, 1);
  int r = poke_site();
  text_poke_live((void *)poke_site, &jmp, 1);
  vec.users = 0;
  text_poke_descriptor = saved;
  KT_EXPECT_EQ(t, r, 2);
  KT_EXPECT_EQ(t, poke_site(), 1);
}

struct record_args {
  const u8 *bytes;
  size_t len;
};
void build_record(void *arg) {
  const record_args *a = (const record_args *)arg;
  struct text_poke_patch rec;
  poke_record_init(&rec, (void *)poke_site, a->bytes, a->len, nullptr);
}

void t_poke_record_rules(struct ktest *t) {
  struct text_poke_patch rec;
  poke_record_init(&rec, (void *)poke_site, nop_table[5], 5, nullptr);
  KT_EXPECT_EQ(t, rec.opcode, 0xe9);
  KT_EXPECT_EQ(t, rec.disp, 0);
  KT_EXPECT_EQ(t, rec.rel_addr, (s32)((unsigned long)poke_site - 0xc1000000UL));
  poke_record_init(&rec, (void *)poke_site, nop_table[2], 2, nullptr);
  KT_EXPECT_EQ(t, rec.opcode, 0xeb);
  static const u8 ret[] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
  poke_record_init(&rec, (void *)poke_site, ret, 5, nullptr);
  KT_EXPECT_EQ(t, rec.opcode, 0xc3);
  static const u8 call[] = {0xe8, 0x10, 0, 0, 0};
  poke_record_init(&rec, (void *)poke_site, call, 5, nullptr);
  KT_EXPECT_EQ(t, rec.opcode, 0xe8);
  KT_EXPECT_EQ(t, rec.disp, 0x10);

  static const u8 ret_junk[] = {0xc3, 0x90, 0xcc, 0xcc, 0xcc};
  static const u8 mov[] = {0xb8, 1, 0, 0, 0};
  const record_args fatal[] = {{nop_table[3], 3}, {ret_junk, 5}, {mov, 5}, {call, 4}};
  for (const record_args &a : fatal) {
    struct ktest_trap_info info;
    if (!ktest_expect_trap(X86_TRAP_UD, build_record, (void *)&a, &info))
      KT_FAIL(t, "%zu bytes %*ph accepted", a.len, (int)a.len, a.bytes);
  }
}

void t_enqueue_keeps_order(struct ktest *t) {
  u8 j1[5], j2[5];
  jump_bytes(j2, (void *)poke_site2, (void *)poke_ret2);
  jump_bytes(j1, (void *)poke_site, (void *)poke_ret2);
  text_poke_enqueue((void *)poke_site2, j2, 5, nullptr);
  KT_EXPECT_EQ(t, poke_site2(), 1);  // queued only
  // A lower address writes the queued batch first.
  text_poke_enqueue((void *)poke_site, j1, 5, nullptr);
  KT_EXPECT_EQ(t, poke_site2(), 2);
  KT_EXPECT_EQ(t, poke_site(), 1);
  text_poke_queue_flush();
  KT_EXPECT_EQ(t, poke_site(), 2);
  restore_sites();
}

void t_static_call_rewrite(struct ktest *t) {
  struct text_poke_vector *saved = text_poke_descriptor;
  text_poke_descriptor = nullptr;
  // Already jumping to the function: nothing is written.
  static_call_rewrite((void *)poke_site, STATIC_CALL_JMP, (void *)poke_ret1, false);
  KT_EXPECT_TRUE(t, text_poke_descriptor == nullptr);
  static_call_rewrite((void *)poke_site, STATIC_CALL_JMP, (void *)poke_ret2, false);
  KT_EXPECT_TRUE(t, text_poke_descriptor != nullptr);
  KT_EXPECT_EQ(t, poke_site(), 2);
  static_call_rewrite((void *)poke_site2, STATIC_CALL_RET, nullptr, false);
  if (!boot_cpu_has(X86_FEATURE_RETHUNK)) {
    static const u8 ret[] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
    KT_EXPECT_MEMEQ(t, (void *)poke_site2, ret, 5);
  }
  restore_sites();
  if (!text_poke_descriptor) text_poke_descriptor = saved;
}

// ---- SMAP ---------------------------------------------------------------------------

constexpr unsigned long smap_page = 0x30000000UL;
volatile u32 smap_sink;
void read_user_word(void *p) { smap_sink = *(volatile u32 *)p; }

void t_smap(struct ktest *t) {
  bool smap = boot_cpu_has(X86_FEATURE_SMAP);
  KT_EXPECT_EQ(t, !!(read_cr4() & X86_CR4_SMAP), smap);
  ktest_user_window w(t, smap_page);
  if (!w) return;
  w.obj<u32>(0) = 0x5a5a1234;
  u32 *u = (u32 *)w.user(0);

  // Inside the window the kernel reads the page.
  u32 v = 0;
  KT_EXPECT_EQ(t, _copy_from_user(&v, u, 4), 0ul);
  KT_EXPECT_EQ(t, v, 0x5a5a1234u);
  KT_EXPECT_EQ(t, __get_user_4(&v, u), 0);
  KT_EXPECT_EQ(t, v, 0x5a5a1234u);

  // Outside it a read faults with SMAP: a kernel read of a present page.
  struct ktest_trap_info info = {};
  bool trapped = ktest_expect_trap(X86_TRAP_PF, read_user_word, u, &info);
  KT_EXPECT_EQ(t, trapped, smap);
  if (trapped) {
    KT_EXPECT_EQ(t, info.error_code & 5, 1ul);
    KT_EXPECT_EQ(t, info.cr2, (unsigned long)u);
  } else {
    KT_EXPECT_EQ(t, smap_sink, 0x5a5a1234u);
  }
}

const struct ktest_case alternative_cases[] = {
    KTEST_CASE(t_boot_table_applied), KTEST_CASE(t_apply_cases),       KTEST_CASE(t_apply_refuses_malformed), KTEST_CASE(t_merge_nop_runs),
    KTEST_CASE(t_nop_table_select),  KTEST_CASE(t_int3_poke),               KTEST_CASE(t_live_write_two_pages),               KTEST_CASE(t_int3_emulated_meanwhile),
    KTEST_CASE(t_poke_record_rules), KTEST_CASE(t_enqueue_keeps_order),     KTEST_CASE(t_static_call_rewrite),
    KTEST_CASE(t_smap),
};

} // namespace

KTEST_SUITE(alternative, alternative_cases);
KTEST_CONFIG(alternative, "qemu32", "-cpu qemu32", "nop_expect=lea_esi");
KTEST_CONFIG(alternative, "nosep", "-cpu qemu32,-sep", "nop_expect=lea_esi");
KTEST_CONFIG(alternative, "pentium3", "-cpu pentium3", "nop_expect=lea_esi");
KTEST_CONFIG(alternative, "athlon", "-cpu athlon", "nop_expect=lea_eax");
KTEST_CONFIG(alternative, "core2duo", "-cpu core2duo", "nop_expect=osp");
KTEST_CONFIG(alternative, "max", "-cpu max", "nop_expect=lea_eax");
