// The machine's part of module loading: the memory window for module code,
// REL relocations, patching after relocation, and the clean-up hook.
#include "nolvo/kernel.h"
#include "nolvo/elf.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/module.h"
#include "nolvo/x86/pgtable.h"

// Page-granular executable memory inside the vmalloc area.
void *x86_module_area_alloc(unsigned long size) {
  unsigned long start = KVA_SPACE_START, end = KVA_SPACE_END;
  if (ALIGN_UP(size, 4096ul) < size || ALIGN_UP(size, 4096ul) > end - start) return nullptr;
  return vmalloc_in_range(size, 4096, start, end, GFP_KERNEL, x86_kernel_prot(PAGE_KERNEL), 0, -1,
                          __builtin_return_address(0));
}

// Applies one REL section.  The loader has checked that every entry's
// symbol lies in the symbol table and every place inside the target
// section.
int x86_module_relocate_rel(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex,
                            unsigned int relsec, struct module *mod) {
  const struct elf32_shdr *rel_sec = &sechdrs[relsec];
  const struct elf32_rel *rel = (const struct elf32_rel *)rel_sec->sh_addr;
  const struct elf32_sym *symtab = (const struct elf32_sym *)sechdrs[symindex].sh_addr;
  unsigned long target = sechdrs[rel_sec->sh_info].sh_addr;
  for (u32 i = 0; i < rel_sec->sh_size / sizeof(*rel); i++) {
    u32 *place = (u32 *)(target + rel[i].r_offset);
    u32 value = symtab[rel[i].r_info >> 8].st_value;
    u32 word;
    memcpy(&word, place, 4);
    switch (rel[i].r_info & 0xff) {
      case R_386_32: word += value; break;
      case R_386_PC32:
      case R_386_PLT32: word += value - (u32)(unsigned long)place; break;
      default:
        pr_err("module: %s: Unknown relocation: %u\n", mod->name, rel[i].r_info & 0xff);
        return -ENOEXEC;
    }
    memcpy(place, &word, 4);
  }
  return 0;
}

// The thunk and return sites (which change nothing on this machine) and
// the alternatives are acted on, the last section of each name winning.
int x86_module_patch_sections(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod) {
  const char *secstrings = (const char *)sechdrs[hdr->e_shstrndx].sh_addr;
  const struct elf32_shdr *alt = nullptr, *thunks = nullptr, *returns = nullptr;
  for (unsigned int i = 1; i < hdr->e_shnum; i++) {
    const char *name = secstrings + sechdrs[i].sh_name;
    if (!strcmp(name, ".altinstructions"))
      alt = &sechdrs[i];
    else if (!strcmp(name, ".retpoline_sites"))
      thunks = &sechdrs[i];
    else if (!strcmp(name, ".return_sites"))
      returns = &sechdrs[i];
  }
  if (thunks) patch_thunk_sites((s32 *)thunks->sh_addr, (s32 *)(thunks->sh_addr + thunks->sh_size));
  if (returns) patch_return_sites((s32 *)returns->sh_addr, (s32 *)(returns->sh_addr + returns->sh_size));
  if (alt)
    alternatives_apply((struct alternative_record *)alt->sh_addr,
                       (struct alternative_record *)(alt->sh_addr + alt->sh_size));
  return 0;
}

void x86_module_arch_cleanup(struct module *mod) {}
