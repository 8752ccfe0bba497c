// Run-time code patching: alternative instructions, no-operation filler,
// and writes to kernel text.
//
// Alternative instructions.  A site holds default code; a record in the
// section ".altinstructions" names the site, a replacement in
// ".altinstr_replacement" and a feature bit (word * 32 + bit, bit 15 of
// `feature` inverts the test).  At boot, alternatives_boot_apply() rewrites
// every site whose test holds with its replacement, padded with
// no-operations up to the site's length.  A replacement must not be longer
// than its site: such a record is malformed (a fatal trap at boot, and
// tools/check-alternatives.py refuses the image at build time).
//
// Other tables of records.  An image that carries its own records (the
// shared system-call image, a module after relocation) calls
//     alternatives_apply(first, end);
// over them, with the image still writable and not yet running: records
// are applied in table order, a later record may overwrite what an earlier
// one wrote at the same site, and an in-image relative CALL or JMP in a
// replacement is re-aimed at its site.  The system-call image is prepared
// from the processor set-up at boot, after the processor is identified and
// before the kernel's own table is applied; on "sep" processors its records
// turn the 4-byte no-operation sites into MOV %esp,%ebp (89 e5) and
// SYSENTER (0f 34).  In assembly, with the assembler macro below:
//     ALTERNATIVE ".byte 0x0f, 0x1f, 0x40, 0x00", "movl %esp, %ebp; sysenter", X86_FEATURE_SEP
// and in C++ inline assembly ALTERNATIVE("<default>", "<replacement>",
// feature).  The record layout is `alternative_record` below; such an
// image can be checked with tools/check-alternatives.py, which reads its
// ".altinstructions" section.
//
// Writes to running text.  text_poke_int3() and the queued form
// text_poke_enqueue()/text_poke_queue_flush() replace one instruction of 1
// to 5 bytes while other code may run it; callers hold kernel_text_lock.
#pragma once

#define ALT_FEATURE_INVERT 0x8000
#define ALT_FEATURE_MASK 0x7fff
// Feature words and the erratum words after them: 20 words of 32 bits.
#define ALT_FEATURE_LIMIT (20 * 32)
// The work buffer of the boot application holds 254 bytes.
#define ALT_SITE_MAX 254

#define __ALT_STR(x) #x
#define ALT_STR(x) __ALT_STR(x)

#ifdef __ASSEMBLY__

// The assembler's own macro, whose quoted arguments may hold commas and
// several instructions:
//     ALTERNATIVE ".byte 0x0f, 0x1f, 0x40, 0x00", "movl %esp, %ebp; sysenter", X86_FEATURE_SEP
.macro ALTERNATIVE oldinstr, newinstr, feature
661:
	\oldinstr
662:
	.pushsection .altinstructions, "a"
	.long 661b - .
	.long 663f - .
	.word \feature
	.byte 662b - 661b
	.byte 664f - 663f
	.popsection
	.pushsection .altinstr_replacement, "ax"
663:
	\newinstr
664:
	.popsection
.endm

// The same as a preprocessor macro, for use inside other preprocessor
// macros (arguments without commas).
#define ALTERNATIVE_ASM(oldinstr, newinstr, feature) \
  661: oldinstr; 662: ;                                \
  .pushsection .altinstructions, "a";                  \
  .long 661b - .;                                      \
  .long 663f - .;                                      \
  .word feature;                                       \
  .byte 662b - 661b;                                   \
  .byte 664f - 663f;                                   \
  .popsection;                                         \
  .pushsection .altinstr_replacement, "ax";            \
  663: newinstr; 664: ;                                \
  .popsection

#else

#include "nolvo/types.h"

struct mutex;
struct mm_struct;

struct alternative_record {
  s32 site_offset;         // site - &site_offset
  s32 replacement_offset;  // replacement - &replacement_offset
  u16 feature;             // bits 0-14 feature number, bit 15 inverts
  u8 site_len;
  u8 replacement_len;      // 0: the site becomes no-operations
} __attribute__((packed));
static_assert(sizeof(alternative_record) == 12);

#define ALTERNATIVE(oldinstr, newinstr, feature)               \
  "661:\n\t" oldinstr "\n662:\n"                               \
  ".pushsection .altinstructions, \"a\"\n"                     \
  " .long 661b - .\n"                                          \
  " .long 663f - .\n"                                          \
  " .word " ALT_STR(feature) "\n"                              \
  " .byte 662b - 661b\n"                                       \
  " .byte 664f - 663f\n"                                       \
  ".popsection\n"                                              \
  ".pushsection .altinstr_replacement, \"ax\"\n"               \
  "663:\n\t" newinstr "\n664:\n"                               \
  ".popsection\n"

extern "C" struct alternative_record __alt_instructions[], __alt_instructions_end[];

// The no-operation sets: for n = 1 to 8, the bytes of an n-byte no-op.
#define NOP_MAX_LEN 8
typedef const u8 *const nop_set[NOP_MAX_LEN + 1];
extern nop_set nop_set_lea_esi, nop_set_lea_eax, nop_set_osp, nop_set_nopl;
extern const u8 *const *nop_table;

extern int alternatives_debug;
extern int alternatives_done;

void alternatives_apply(struct alternative_record *first, struct alternative_record *end);
void alternatives_boot_apply(void);
void nop_table_select(void);
void fill_with_nops(void *address, unsigned int length);
void merge_nop_runs(u8 *site, unsigned int length);
void patch_thunk_sites(s32 *first, s32 *end);
void patch_return_sites(s32 *first, s32 *end);

// Writes to kernel text.
extern struct mutex kernel_text_lock;
void text_poke_boot(void *address, const void *bytes, size_t length);
void *text_poke_live(void *address, const void *bytes, size_t length);
void *text_poke_debugger(void *address, const void *bytes, size_t length);
void text_poke_serialize_all(void);
void serialize_this_cpu(void);
void text_poke_int3(void *address, const void *bytes, size_t length, const void *emulate);
void text_poke_enqueue(void *address, const void *bytes, size_t length, const void *emulate);
void text_poke_queue_flush(void);
void text_poke_area_init(void);

// The INT3 method's pieces: the record of one location (a fatal trap for
// an instruction the INT3 handler cannot emulate), and the batch writer.
struct text_poke_patch;
void poke_record_init(struct text_poke_patch *p, void *address, const void *bytes, size_t length,
                      const void *emulate);
void text_poke_int3_batch(struct text_poke_patch *records, int count);

enum static_call_kind : int { STATIC_CALL_JMP = 2, STATIC_CALL_RET = 3 };
void static_call_rewrite(void *site, enum static_call_kind kind, const void *function, bool module_init);
// Rewrites a static-call trampoline to jump to `func` (a return without one).
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);
bool static_call_trampoline_fixup(void *tramp, u8 op, void *dest);

// The patching address space and the address its target pages appear at.
#define POKE_ADDRESS 0x40000000UL
extern struct mm_struct *poke_address_space;

#endif
