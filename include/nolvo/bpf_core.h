// The BPF program core's reshaping and code services: patching with jump
// repair, removal, the program tag, constant blinding, the compiled-image
// memory and its limit, program symbols and the line-to-code table.
#pragma once

#include "nolvo/filter.h"

// Replaces instruction off by len instructions: the program (perhaps
// moved) or an error pointer (-ERANGE when a jump would no longer reach,
// -ENOMEM).
struct bpf_prog *bpf_prog_patch_insn(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len);
// Removes cnt instructions at off: 0, or 1 when the jumps could not be repaired.
int bpf_prog_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt);
// The first 8 bytes of the SHA-1 of the instructions, map references zeroed.
int bpf_prog_compute_tag(struct bpf_prog *prog);
// The program, or a clone with every constant hidden behind a random mask.
struct bpf_prog *bpf_prog_blind_constants(struct bpf_prog *prog);
void bpf_prog_promote_clone(struct bpf_prog *kept, struct bpf_prog *dropped);
bool bpf_opcode_is_valid(u8 code);

// Settings: "bpf_jit_enable", "bpf_jit_harden" (0 off, 1 for loaders
// without CAP_SYS_ADMIN, 2 for all), "bpf_jit_limit" (bytes).
extern int bpf_jit_enable;
extern int bpf_jit_harden;
extern long bpf_jit_limit;
extern long bpf_jit_limit_max;

struct bpf_jit_image {
  u32 pages;
  u32 reserved;
  u8 image[];
};
static_assert(sizeof(struct bpf_jit_image) == 8, "image area starts 8 bytes in");

typedef void (*bpf_jit_fill_fn)(void *area, unsigned int size);
struct bpf_jit_image *bpf_jit_image_alloc(unsigned int code_len, u8 **code, unsigned int align,
                                          bpf_jit_fill_fn fill);
void bpf_jit_image_free(struct bpf_jit_image *hdr);
int bpf_jit_charge_pages(u32 pages);
void bpf_jit_uncharge_pages(u32 pages);
long bpf_jit_pages_in_use(void);
void *bpf_jit_exec_alloc(unsigned long size);
void bpf_jit_exec_free(void *addr);

// The x86-32 compiler: the program to keep, compiled or (on any problem)
// still interpreted; a blinded copy may take the place of the one passed in.
struct bpf_prog *bpf_jit_compile_prog(struct bpf_prog *prog);
// Fills image bytes no instruction occupies with the breakpoint (0xcc).
void bpf_jit_fill_hole(void *area, unsigned int size);
// The x86 condition code (0x70 + cc) of a BPF compare, 0 for none; the low
// halves of a signed 64-bit compare use the unsigned codes.
u8 bpf_jit_cond_opcode(u8 op, bool low_half);
// The compiler leaves the upper half of 32-bit results to the verifier's zero extensions.
bool bpf_jit_wants_zext(void);

// Frees a program and, when it is compiled, its image.
void bpf_jit_prog_free(struct bpf_prog *prog);
// The new patch site's index: -ENOSPC past 1024, -EINVAL without a map or
// with a compiler field set, -ENOMEM.
int bpf_jit_poke_register(struct bpf_prog *prog, const struct bpf_jit_poke *poke);
// The address a call instruction reaches: helpers at a fixed offset from
// __bpf_call_base; program functions known in the final pass only.
int bpf_jit_call_target(const struct bpf_prog *prog, const struct bpf_insn *insn, bool final_pass,
                        u64 *addr, bool *fixed);
// The setting "bpf_jit_kallsyms": 1 lists compiled code in the kernel symbols.
extern int bpf_jit_kallsyms;

void bpf_symbol_add(struct bpf_symbol *sym);
void bpf_symbol_remove(struct bpf_symbol *sym);
struct bpf_symbol *bpf_symbol_find(unsigned long addr);
void bpf_prog_symbols_add(struct bpf_prog *prog);
void bpf_prog_symbol_remove(struct bpf_prog *prog);
void bpf_prog_symbols_remove_all(struct bpf_prog *prog);
bool bpf_addr_in_jit_image(unsigned long addr);
const char *bpf_symbol_lookup_name(unsigned long addr, unsigned long *size, unsigned long *off, char *name);
int bpf_symbol_enumerate(unsigned int index, unsigned long *value, char *type, char *name);

int bpf_prog_jited_linfo_alloc(struct bpf_prog *prog);
void bpf_prog_jited_linfo_free(struct bpf_prog *prog);
void bpf_prog_jited_linfo_trim(struct bpf_prog *prog);
void bpf_prog_jited_linfo_fill(struct bpf_prog *prog, const u32 *insn_to_code);
void bpf_prog_linfo_free(struct bpf_prog *prog);

// Services the interpreter and helpers reach that this system does not offer.
int bpf_event_output(void);
int bpf_read_kernel_memory(void *dst, u32 size, const void *src);
