// The 32-bit ELF records the program loader reads.
#pragma once

#include "nolvo/types.h"

struct elf32_hdr {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);

struct elf32_phdr {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u16 EM_386 = 3, EM_486 = 6;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;
constexpr u32 PF_X = 0x1, PF_W = 0x2, PF_R = 0x4;
