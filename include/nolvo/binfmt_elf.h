// The ELF loader's checks: what it reads of a program before the exec is
// committed.
#pragma once

#include "nolvo/elf.h"

struct bprm;
struct file;

// Executable-stack request from PT_GNU_STACK: none given, not executable, executable.
enum class elf_stack_request : int { none = 0, disable = 1, enable = 2 };

struct elf_load_state {
  struct elf32_hdr *hdr;      // in the record's head
  struct elf32_phdr *phdrs;   // allocated
  struct file *interp;        // the program interpreter, or null
  struct elf32_hdr *interp_hdr;
  struct elf32_phdr *interp_phdrs;
  elf_stack_request stack;
};

// Checks the program in bprm and reads its headers and its interpreter's:
// 0, or -ENOEXEC, -ELIBBAD, -ENOMEM, -EIO or the interpreter's open error,
// with nothing held.
int elf_prepare(struct bprm *bprm, struct elf_load_state *state);
void elf_state_release(struct elf_load_state *state);
