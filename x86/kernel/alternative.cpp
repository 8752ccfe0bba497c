// Alternative instructions: the boot-time rewriting of kernel code for the
// processor it runs on, the no-operation sets used as filler, and the
// merging of single-byte no-operation runs.
#include "nolvo/x86/alternative.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/x86_init.h"

// ---- the no-operation sets ----------------------------------------------------

namespace {
// Patches kernel code at boot to suit the processor and fills the left-over bytes with efficient
// no-operations. nop_table_select picks one of four filler sets, and the patching code reads it
// through nop_table. alternatives_boot_apply first proves that INT3 handling works, then walks the
// alternative records. For a matching record the replacement is copied to a buffer, its relative
// CALL or JMP is re-aimed, and the padded result is written over the site. Runs of single-byte
// no-operations are then merged, at unmatched sites too.
constexpr u8 n1[] = {0x90};
// These load %esi with its own value, so nothing changes in 32-bit code. Rows run from two bytes
// to eight; the zeros that pad a shorter row are not part of it, and users copy just the wanted
// length.
constexpr u8 lea_esi[][8] = {
    {0x89, 0xf6}, {0x8d, 0x76, 0x00}, {0x8d, 0x74, 0x26, 0x00}, {0x90, 0x8d, 0x74, 0x26, 0x00},
    {0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00}, {0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00},
    {0x90, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00},
};
constexpr u8 lea_eax[][8] = {
    {0x8b, 0xc0}, {0x8d, 0x04, 0x20}, {0x8d, 0x44, 0x20, 0x00}, {0x8d, 0x44, 0x20, 0x00, 0x90},
    {0x8d, 0x80, 0x00, 0x00, 0x00, 0x00}, {0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00},
    {0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x90},
};
constexpr u8 osp[][8] = {
    {0x66, 0x90}, {0x66, 0x66, 0x90}, {0x66, 0x66, 0x66, 0x90}, {0x66, 0x66, 0x90, 0x66, 0x90},
    {0x66, 0x66, 0x90, 0x66, 0x66, 0x90}, {0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90},
    {0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90},
};
constexpr u8 nopl[][8] = {
    {0x66, 0x90}, {0x0f, 0x1f, 0x00}, {0x0f, 0x1f, 0x40, 0x00}, {0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}, {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
    {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
};
} // namespace

// Makes the index equal the length: slot 0 is unused, slot 1 is the plain 0x90, and the first row,
// two bytes long, lands in slot 2.
#define NOP_SET(rows) {nullptr, n1, rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6]}
nop_set nop_set_lea_esi = NOP_SET(lea_esi);
nop_set nop_set_lea_eax = NOP_SET(lea_eax);
nop_set nop_set_osp = NOP_SET(osp);
nop_set nop_set_nopl = NOP_SET(nopl);
#undef NOP_SET

// Starts with a set built from basic 32-bit instructions, so filling works before nop_table_select
// has run.
const u8 *const *nop_table = nop_set_lea_esi;

int alternatives_debug;
int alternatives_done;

static int __init debug_alt(char *) {
  alternatives_debug = 1;
  return 1;
}
__setup("debug-alternative", debug_alt);

// Accepted for compatibility: there is one processor, nothing to switch.
static int __init setup_noreplace_smp(char *) { return 1; }
__setup("noreplace-smp", setup_noreplace_smp);

#define DPRINTK(fmt, ...)                                                        \
  do {                                                                           \
    if (alternatives_debug) printk(KERN_DEBUG "SMP alternatives: " fmt "\n", ##__VA_ARGS__); \
  } while (0)

static void debug_bytes(const char *what, const void *at, const u8 *bytes, unsigned int len) {
  // An empty range must stop here, because the last byte is printed on its own through bytes[len -
  // 1].
  if (!alternatives_debug || !len) return;
  printk(KERN_DEBUG "SMP alternatives: %px: %s: ", at, what);
  for (unsigned int i = 0; i + 1 < len; i++) pr_cont("%02hhx ", bytes[i]);
  pr_cont("%02hhx\n", bytes[len - 1]);
}

void __init nop_table_select(void) {
  const struct cpu_data *c = &boot_cpu_data;
  switch (c->vendor) {
  case X86_VENDOR_INTEL:
    if (c->family == 6 && c->model >= 0x0f && c->model <= 0x2f && c->model != 0x1c && c->model != 0x26 &&
        c->model != 0x27)
      nop_table = nop_set_osp;
    else if (boot_cpu_has(X86_FEATURE_NOPL))
      nop_table = nop_set_nopl;
    else
      nop_table = nop_set_lea_esi;
    return;
  case X86_VENDOR_HYGON:
    nop_table = nop_set_nopl;
    return;
  case X86_VENDOR_AMD:
    if (c->family >= 16) {
      nop_table = nop_set_nopl;
      return;
    }
    // Older AMD processors leave the switch and are sorted by the K8 and K7 feature bits, as are
    // vendors without a case.
    break;
  }
  if (boot_cpu_has(X86_FEATURE_K8)) nop_table = nop_set_osp;
  else if (boot_cpu_has(X86_FEATURE_K7)) nop_table = nop_set_lea_eax;
  else nop_table = nop_set_lea_esi;
}

// Takes the longest filler first. With a limit of 8, a gap of 11 bytes gets one of 8 and one of 3.
// A length of 0 writes nothing.
void fill_with_nops(void *address, unsigned int length) {
  u8 *p = (u8 *)address;
  while (length) {
    unsigned int n = length > NOP_MAX_LEN ? NOP_MAX_LEN : length;
    memcpy(p, nop_table[n], n);
    p += n;
    length -= n;
  }
}

// Steps by whole instructions, so a 0x90 inside another instruction's operand is not mistaken for
// filler. Bytes that cannot be decoded end the walk and the rest stays as it is.
void merge_nop_runs(u8 *site, unsigned int length) {
  unsigned int i = 0;
  while (i < length) {
    struct insn_decoder d;
    if (insn_decode_full(&d, site + i, INSN_MAX_LENGTH, INSN_MODE_KERNEL)) return;
    // The length test leaves out prefixed forms such as 0x66 0x90, so filler that is already
    // merged is stepped over.
    if (d.length == 1 && site[i] == 0x90) {
      unsigned int j = i + 1;
      while (j < length && site[j] == 0x90) j++;
      if (j - i > 1) {
        unsigned long flags;
        // Keeps an interrupt on this processor from running code in a half-written run.
        local_irq_save(flags);
        fill_with_nops(site + i, j - i);
        local_irq_restore(flags);
        if (alternatives_debug) {
          printk(KERN_DEBUG "SMP alternatives: %px: [%d:%d) optimized NOPs: ", site, i, j);
          for (unsigned int k = 0; k + 1 < length; k++) pr_cont("%02hhx ", site[k]);
          pr_cont("%02hhx\n", site[length - 1]);
        }
      }
      i = j;
    } else {
      i += d.length;
    }
  }
}

// Copies byte-wise because a displacement inside an instruction need not be aligned.
static inline s32 load_s32(const u8 *p) {
  s32 v;
  memcpy(&v, p, 4);
  return v;
}
static inline void store_s32(u8 *p, s32 v) { memcpy(p, &v, 4); }

// A JMP rel32 replacement re-aimed from the replacement's address at the
// site: a 2-byte JMP and a 3-byte no-operation when the target lies 0 to
// 129 bytes ahead of the site, else a JMP rel32.
static void recompute_jump(u8 *site, u8 *replacement, u8 *buf) {
  // A relative jump counts from the end of its five bytes, hence the 5.
  u8 *target = replacement + 5 + load_s32(buf + 1);
  long d = target - site;
  DPRINTK("target RIP: %px, new_displ: 0x%x", target, (u32)d);
  // The short form reaches 127 bytes past its own two, which gives the limit of 129. A target 16
  // bytes ahead is stored as 14.
  if (d >= 0 && d <= 129) {
    buf[0] = 0xeb;
    buf[1] = (u8)(d - 2);
    // The filler brings the short form back to five bytes, so the buffer keeps the length the
    // caller expects.
    memcpy(buf + 2, nop_table[3], 3);
    DPRINTK("final displ: 0x%08x, JMP 0x%lx", (u32)(d - 2), (unsigned long)site + 2 + (d - 2));
  } else {
    buf[0] = 0xe9;
    store_s32(buf + 1, (s32)(d - 5));
    DPRINTK("final displ: 0x%08x, JMP 0x%lx", (u32)(d - 5), (unsigned long)site + 5 + (d - 5));
  }
}

// Records are applied in table order, so when several name the same site, the last one that
// matches determines its code.
void alternatives_apply(struct alternative_record *first, struct alternative_record *end) {
  u8 buf[ALT_SITE_MAX];
  DPRINTK("alt table %px, -> %px", first, end);
  for (struct alternative_record *a = first; a < end; a++) {
    // Both offsets count from the address of their own field, so the record needs no absolute
    // addresses.
    u8 *site = (u8 *)&a->site_offset + a->site_offset;
    u8 *replacement = (u8 *)&a->replacement_offset + a->replacement_offset;
    unsigned int feature = a->feature & ALT_FEATURE_MASK;
    bool inverted = a->feature & ALT_FEATURE_INVERT;

    // A malformed record is fatal: a site longer than the work buffer, a
    // feature past the feature words, or a replacement longer than its
    // site (it would overwrite the instructions after the site).
    BUG_ON(a->site_len > ALT_SITE_MAX);
    BUG_ON(feature >= ALT_FEATURE_LIMIT);
    BUG_ON(a->replacement_len > a->site_len);

    // Applies when the feature is present, or, for an inverted record, when it is absent.
    if (boot_cpu_has(feature) != inverted) {
      DPRINTK("feat: %s%d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d)", inverted ? "!" : "",
              feature >> 5, feature & 31, site, site, a->site_len, replacement, a->replacement_len);
      debug_bytes("old_insn", site, site, a->site_len);
      debug_bytes("rpl_insn", replacement, replacement, a->replacement_len);

      memcpy(buf, replacement, a->replacement_len);
      if (a->replacement_len == 5 && buf[0] == 0xe8) {
        // Keeps the absolute target when the CALL moves. With the replacement at 0x5000, the site
        // at 0x1000 and a displacement of 0x100, the target is 0x5105; the new displacement 0x4100
        // reaches the same address from 0x1000.
        s32 disp = load_s32(buf + 1) + (s32)(replacement - site);
        store_s32(buf + 1, disp);
        DPRINTK("Fix CALL offset: 0x%x, CALL 0x%lx", (u32)disp, (unsigned long)site + 5 + disp);
      }
      if (a->replacement_len == 5 && (buf[0] == 0xe9 || buf[0] == 0xeb)) recompute_jump(site, replacement, buf);
      // A 5-byte replacement in an 8-byte site gets three single-byte fillers, which
      // merge_nop_runs below turns into one.
      for (unsigned int i = a->replacement_len; i < a->site_len; i++) buf[i] = 0x90;
      debug_bytes("final_insn", site, buf, a->site_len);
      text_poke_boot(site, buf, a->site_len);
    }
    merge_nop_runs(site, a->site_len);
  }
}

void patch_thunk_sites(s32 *first, s32 *end) {}
void patch_return_sites(s32 *first, s32 *end) {}

// ---- the INT3 self-test -------------------------------------------------------

extern "C" void int3_selftest_ip(void);
extern "C" void int3_selftest_magic(void);

// Stores 1 through %eax, called as if from the INT3 site.
__asm__(".pushsection .init.text, \"ax\"\n"
        ".globl int3_selftest_magic\n"
        "int3_selftest_magic:\n"
        "  movl $1, (%eax)\n"
        "  ret\n"
        ".popsection\n");

static int __init int3_selftest_notify(struct notifier_block *, unsigned long event, void *data) {
  struct die_args *args = (struct die_args *)data;
  struct saved_regs *regs = args->regs;
  // Other events and traps from user mode are passed on to the next notifier.
  if (event != DIE_INT3 || !regs || user_mode(regs)) return NOTIFY_DONE;
  // INT3 leaves the saved address just past its one byte, so the trap's own address is one less.
  if (regs->ip - 1 != (unsigned long)int3_selftest_ip) return NOTIFY_DONE;
  // Call the routine as if from after the four no-operations.  A kernel
  // frame's stack pointer is the address right above the frame.
  regs->sp -= 4;
  *(unsigned long *)regs->sp = (unsigned long)int3_selftest_ip + 5;
  // Execution resumes in the routine, whose return takes the address stored above and lands after
  // the INT3 and its four fillers.
  regs->ip = (unsigned long)int3_selftest_magic;
  return NOTIFY_STOP;
}

// An INT3 followed by four no-operations, with %eax pointing at a zero
// word: the notifier must make the word 1.
static noinline void __init int3_trap_selftest(void) {
  static struct notifier_block nb = {int3_selftest_notify, nullptr, 0};
  int val = 0;
  BUG_ON(register_die_notifier(&nb));
  // The memory clobber makes the compiler read val again afterwards, since the store happens in a
  // routine it cannot see.
  __asm__ __volatile__(".globl int3_selftest_ip\n"
                       "int3_selftest_ip:\n"
                       "  int3\n"
                       "  nop; nop; nop; nop\n"
                       : : "a"(&val) : "memory", "cc");
  BUG_ON(val != 1);
  unregister_die_notifier(&nb);
}

void __init alternatives_boot_apply(void) {
  // Comes before any patching, so a broken INT3 path stops the boot while the code is still
  // unmodified.
  int3_trap_selftest();
  // An NMI handler could otherwise run through code that is only partly rewritten.
  nmi_ignore_begin();
  alternatives_apply(__alt_instructions, __alt_instructions_end);
  nmi_ignore_end();
  alternatives_done = 1;
}
