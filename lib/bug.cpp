// Trap-site reports: the invalid-opcode trap asks here whether a UD2 is an
// assertion or a warning site, and the report of either is printed here
// (the warning's body by the warning reporter).
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/elf.h"
#include "nolvo/mm.h"
#include "nolvo/x86/segment.h"

namespace {

static_assert(__builtin_offsetof(elf32_hdr, e_shnum) == 48);

struct elf32_section_view {
  u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(elf32_section_view) == 40);

// Registered module tables, newest first.  Readers walk it without a lock
// (the trap may hit anywhere, interrupts included); the module loader
// serialises the writers.
bug_table_module *bug_modules;

#define BUG_LIST_POISON ((bug_table_module **)0x122)

bug_table_entry *find_in(bug_table_entry *first, unsigned int num, unsigned long addr) {
  for (unsigned int i = 0; i < num; i++)
    if (first[i].addr == addr) return &first[i];
  return nullptr;
}

void clear_once_in(bug_table_entry *first, unsigned int num) {
  for (unsigned int i = 0; i < num; i++) {
    u16 flags = READ_ONCE(first[i].flags);
    if (flags & BUGFLAG_DONE) WRITE_ONCE(first[i].flags, (u16)(flags & ~BUGFLAG_DONE));
  }
}

} // namespace

struct bug_table_entry *bug_table_find(unsigned long addr) {
  bug_table_entry *bug =
      find_in(__start___bug_table, (unsigned int)(__stop___bug_table - __start___bug_table), addr);
  if (bug) return bug;
  for (bug_table_module *mod = READ_ONCE(bug_modules); mod; mod = READ_ONCE(mod->next)) {
    bug = find_in(mod->table, mod->num, addr);
    if (bug) return bug;
  }
  return nullptr;
}

int bug_table_report(unsigned long addr, struct saved_regs *regs) {
  if (addr < __PAGE_OFFSET) return BUG_TRAP_TYPE_NONE;
  u16 insn;
  if (copy_from_kernel_nofault(&insn, (const void *)addr, sizeof(insn)) || insn != BUG_INSN_OPCODE)
    return BUG_TRAP_TYPE_NONE;

  bug_table_entry *bug = bug_table_find(addr);
  if (!bug) return BUG_TRAP_TYPE_NONE;

  u16 flags = READ_ONCE(bug->flags);
  bool warning = flags & BUGFLAG_WARNING;
  if (warning && (flags & BUGFLAG_ONCE)) {
    if (flags & BUGFLAG_DONE) return BUG_TRAP_TYPE_WARN;
    // A plain store: two first reports at the same time may both print.
    WRITE_ONCE(bug->flags, (u16)(flags | BUGFLAG_DONE));
  }

  if (!(flags & BUGFLAG_NO_CUT_HERE)) printk(KERN_DEFAULT "------------[ cut here ]------------\n");

  if (warning) {
    warning_report(nullptr, 0, addr, BUGFLAG_TAINT_OF(flags), regs, nullptr, nullptr);
    return BUG_TRAP_TYPE_WARN;
  }
  printk(KERN_CRIT "Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)addr);
  return BUG_TRAP_TYPE_BUG;
}

void bug_table_module_add(const void *ehdr, const void *sechdrs, const char *secstrings,
                          struct bug_table_module *mod) {
  const elf32_hdr *hdr = (const elf32_hdr *)ehdr;
  const elf32_section_view *sec = (const elf32_section_view *)sechdrs;
  mod->table = nullptr;
  mod->num = 0;
  for (unsigned int i = 1; i < hdr->e_shnum; i++) {
    if (strcmp(secstrings + sec[i].name, "__bug_table") != 0) continue;
    mod->table = (bug_table_entry *)(unsigned long)sec[i].addr;
    mod->num = sec[i].size / sizeof(bug_table_entry);
    break;
  }
  // Publish at the head: the record is complete before readers can see it.
  mod->pprev = &bug_modules;
  mod->next = bug_modules;
  if (mod->next) mod->next->pprev = &mod->next;
  barrier();
  WRITE_ONCE(bug_modules, mod);
}

void bug_table_module_remove(struct bug_table_module *mod) {
  // Readers standing on the record may still follow its next link.
  WRITE_ONCE(*mod->pprev, mod->next);
  if (mod->next) mod->next->pprev = mod->pprev;
  mod->pprev = BUG_LIST_POISON;
}

void bug_table_clear_once(void) {
  clear_once_in(__start___bug_table, (unsigned int)(__stop___bug_table - __start___bug_table));
  for (bug_table_module *mod = READ_ONCE(bug_modules); mod; mod = READ_ONCE(mod->next))
    clear_once_in(mod->table, mod->num);
}
