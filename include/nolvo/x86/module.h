// The machine's part of module loading.
#pragma once

struct module;
struct elf32_hdr;
struct elf32_shdr;

// Executable memory in the module window, or null.
void *x86_module_area_alloc(unsigned long size);
// Applies the REL section `relsec` against the symbol table `symindex`: 0 or -ENOEXEC.
int x86_module_relocate_rel(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex,
                            unsigned int relsec, struct module *mod);
int x86_module_patch_sections(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod);
void x86_module_arch_cleanup(struct module *mod);
