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

// Relocatable objects (modules): sections, symbols, REL relocations.
struct elf32_shdr {
  u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);

struct elf32_sym {
  u32 st_name, st_value, st_size;
  u8 st_info, st_other;
  u16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);

struct elf32_rel {
  u32 r_offset, r_info;
};
static_assert(sizeof(elf32_rel) == 8);

constexpr u16 ET_REL = 1;
constexpr u32 SHT_NULL = 0, SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9;
constexpr u32 SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_RELA_LIVEPATCH = 0x100000;
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_LIVEPATCH = 0xff20, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr u8 STB_WEAK = 2;
constexpr u32 R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2, R_386_PLT32 = 4;
