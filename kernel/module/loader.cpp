// The module loader: init_module and finit_module, the image checks, the
// layout of a module's core and init regions, symbol resolution and
// relocation, registration, parameters, and the run of its init function.
#include "nolvo/kernel_read_file.h"
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/dump_stack.h"
#include "nolvo/dynamic_debug.h"
#include "nolvo/elf.h"
#include "nolvo/extable.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/async.h"
#include "nolvo/llist.h"
#include "nolvo/mm_util.h"
#include "nolvo/panic.h"
#include "nolvo/read_write.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/module.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/set_memory.h"
#include "internal.h"

// The loader's marks in its copy of the section headers.
constexpr u32 SHF_RO_AFTER_INIT = 0x200000;
constexpr u32 INIT_OFFSET_MASK = 1u << 31;
constexpr u32 NOT_PLACED = ~0u;
constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1, MODULE_INIT_IGNORE_VERMAGIC = 2;

static char *module_blacklist;
core_param(module_blacklist, module_blacklist, charp, 0400);

static bool module_blacklisted(const char *name) {
  if (!module_blacklist) return false;
  size_t len = strlen(name);
  for (const char *p = module_blacklist; *p;) {
    size_t n = strcspn(p, ",");
    if (n == len && !memcmp(p, name, len)) return true;
    p += n;
    if (*p == ',') p++;
  }
  return false;
}

// ---- image checks ---------------------------------------------------------------------------------

static bool inside(unsigned long off, unsigned long size, unsigned long len) {
  return off <= len && size <= len - off;
}

static int module_image_check(struct load_info *info) {
  struct elf32_hdr *hdr = info->hdr;
  unsigned long len = info->len;
  if (len < sizeof(*hdr)) return -ENOEXEC;
  if (memcmp(hdr->e_ident, "\x7f" "ELF", 4) || hdr->e_type != ET_REL ||
      (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) || hdr->e_shentsize != sizeof(struct elf32_shdr))
    goto bad;
  if (hdr->e_shoff >= len || (unsigned long)hdr->e_shnum * sizeof(struct elf32_shdr) > len - hdr->e_shoff) goto bad;
  info->sechdrs = (struct elf32_shdr *)((char *)hdr + hdr->e_shoff);
  if (!hdr->e_shstrndx || hdr->e_shstrndx >= hdr->e_shnum) goto bad;
  {
    struct elf32_shdr *strhdr = &info->sechdrs[hdr->e_shstrndx];
    if (!inside(strhdr->sh_offset, strhdr->sh_size, len) || !strhdr->sh_size) goto bad;
    info->secstrings = (char *)hdr + strhdr->sh_offset;
    if (info->secstrings[strhdr->sh_size - 1] != '\0') goto bad;
    struct elf32_shdr *s0 = &info->sechdrs[0];
    if (s0->sh_type != SHT_NULL || s0->sh_size || s0->sh_addr) goto bad;
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
      struct elf32_shdr *s = &info->sechdrs[i];
      // A null section past the first is read like any other when a name
      // or a link leads to it (the symbol strings, ".modinfo", an allocated
      // one is copied): it must lie inside the image too.
      if (s->sh_type != SHT_NOBITS) {
        if (s->sh_type == SHT_SYMTAB && (!s->sh_link || s->sh_link >= hdr->e_shnum)) goto bad;
        if (!inside(s->sh_offset, s->sh_size, len)) {
          pr_err("Invalid ELF section in module (section %u type %u)\n", i, s->sh_type);
          goto bad;
        }
      }
      // Every section's name is read (the search for ".modinfo", the
      // layout's ".init" test, the architecture's patching), those without
      // file bytes or the allocate flag too: each must lie in the table.
      if (s->sh_name >= strhdr->sh_size) {
        pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s->sh_type);
        goto bad;
      }
    }
  }
  return 0;
bad:
  pr_err("Module has invalid ELF structures\n");
  return -ENOEXEC;
}

// ---- load information -----------------------------------------------------------------------------

static unsigned int find_sec(const struct load_info *info, const char *name) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const struct elf32_shdr *s = &info->sechdrs[i];
    if ((s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name)) return i;
  }
  return 0;
}

// The next "tag=value" string of ".modinfo" after `prev`.
const char *module_get_modinfo(const struct load_info *info, const char *tag, const char *prev) {
  if (!info->modinfo_index) return nullptr;
  const struct elf32_shdr *s = &info->sechdrs[info->modinfo_index];
  const char *p = (const char *)info->hdr + s->sh_offset, *end = p + s->sh_size;
  size_t taglen = strlen(tag);
  if (prev) p = prev + strnlen(prev, (size_t)(end - prev)) + 1;
  while (p < end) {
    while (p < end && !*p) p++;
    if (p >= end) break;
    size_t n = strnlen(p, (size_t)(end - p));
    if (n == (size_t)(end - p)) break;  // not terminated inside the section
    if (n > taglen && !memcmp(p, tag, taglen) && p[taglen] == '=') return p + taglen + 1;
    p += n + 1;
  }
  return nullptr;
}

static int module_setup_load_info(struct load_info *info, int flags) {
  struct elf32_hdr *hdr = info->hdr;
  for (unsigned int i = 1; i < hdr->e_shnum; i++)
    if (!strcmp(info->secstrings + info->sechdrs[i].sh_name, ".modinfo") && info->sechdrs[i].sh_type != SHT_NOBITS)
      info->modinfo_index = i;
  info->name = module_get_modinfo(info, "name");
  for (unsigned int i = 1; i < hdr->e_shnum; i++) {
    if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
      info->symindex = i;
      info->strindex = info->sechdrs[i].sh_link;
      break;
    }
  }
  if (!info->symindex) {
    pr_warn("%s: module has no symbols (stripped?)\n", info->name ?: "(missing .modinfo section or name field)");
    return -ENOEXEC;
  }
  // The symbol strings must end inside their section.
  struct elf32_shdr *str = &info->sechdrs[info->strindex];
  if (str->sh_type == SHT_NOBITS || !str->sh_size) return -ENOEXEC;
  info->strtab = (char *)hdr + str->sh_offset;
  info->strtab_size = str->sh_size;
  if (info->strtab[info->strtab_size - 1] != '\0') {
    pr_err("%s: symbol strings not terminated\n", info->name ?: "module");
    return -ENOEXEC;
  }
  info->this_module_index = find_sec(info, ".gnu.linkonce.this_module");
  if (!info->this_module_index) {
    pr_warn("%s: No module found in object\n", info->name ?: "(missing .modinfo name field)");
    return -ENOEXEC;
  }
  // The record is taken as the live record: it must be exactly one.
  struct elf32_shdr *rec = &info->sechdrs[info->this_module_index];
  if (rec->sh_size != sizeof(struct module) || rec->sh_type == SHT_NOBITS) {
    pr_err("%s: module record of %u bytes, not %u\n", info->name ?: "module", rec->sh_size,
           (unsigned int)sizeof(struct module));
    return -ENOEXEC;
  }
  if (!info->name) info->name = ((struct module *)((char *)hdr + rec->sh_offset))->name;
  if (strnlen(info->name, MODULE_NAME_LEN) >= MODULE_NAME_LEN) return -ENOEXEC;
  if (!(flags & MODULE_INIT_IGNORE_MODVERSIONS)) info->versions_index = find_sec(info, "__versions");
  return 0;
}

// ---- layout ---------------------------------------------------------------------------------------

// Places one section at the end of the region: false when the size or the
// offset would not fit in 32 bits or the alignment is not a power of two.
static bool place_section(u32 *size, struct elf32_shdr *s) {
  u32 align = s->sh_addralign ? s->sh_addralign : 1;
  if (align & (align - 1)) return false;
  u32 offset = (*size + align - 1) & ~(align - 1);
  if (offset < *size || s->sh_size > 0x7fffffffu - offset) return false;
  s->sh_entsize = offset;
  *size = offset + s->sh_size;
  return true;
}

static bool round_page(u32 *size) {
  if (*size > 0x7ffff000u) return false;
  *size = (*size + 4095u) & ~4095u;
  return true;
}

static int module_layout_sections(struct module *mod, struct load_info *info) {
  static const u32 masks[][2] = {
      {SHF_EXECINSTR | SHF_ALLOC, 0},
      {SHF_ALLOC, SHF_WRITE},
      {SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
      {SHF_WRITE | SHF_ALLOC, 0},
      {SHF_ALLOC, 0},
  };
  unsigned int shnum = info->hdr->e_shnum;
  for (unsigned int i = 0; i < shnum; i++) info->sechdrs[i].sh_entsize = NOT_PLACED;
  for (int init = 0; init < 2; init++) {
    struct module_region *r = init ? &mod->init_region : &mod->core;
    u32 size = 0;
    for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
      for (unsigned int i = 1; i < shnum; i++) {
        struct elf32_shdr *s = &info->sechdrs[i];
        const char *name = info->secstrings + s->sh_name;
        if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
            s->sh_entsize != NOT_PLACED || (strncmp(name, ".init", 5) == 0) != (init == 1))
          continue;
        if (!place_section(&size, s)) return -ENOEXEC;
        if (init) s->sh_entsize |= INIT_OFFSET_MASK;
      }
      switch (m) {
        case 0:
          if (!round_page(&size)) return -ENOEXEC;
          r->text_size = size;
          break;
        case 1:
          if (!round_page(&size)) return -ENOEXEC;
          r->ro_size = size;
          break;
        case 2:
          if (init) {
            r->ro_after_init_size = r->ro_size;
          } else {
            if (!round_page(&size)) return -ENOEXEC;
            r->ro_after_init_size = size;
          }
          break;
        case 4:
          if (!round_page(&size)) return -ENOEXEC;
          r->size = size;
          break;
      }
    }
  }
  return 0;
}

void module_region_free(struct module_region *r) {
  if (!r->base) return;
  // The core region's record lives in the region itself: read and clear it
  // before the pages go.
  void *base = r->base;
  u32 size = r->size;
  r->base = nullptr;
  // Writable again before the pages go back.
  x86_pages_make_writable((unsigned long)base, (int)(size >> 12));
  vfree(base);
}

// Copies the sections into freshly allocated regions: the record in the
// core region, or an error pointer.
static struct module *module_layout_and_allocate(struct load_info *info, int flags) {
  struct module *tmp = (struct module *)info->sechdrs[info->this_module_index].sh_addr;
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    struct elf32_shdr *s = &info->sechdrs[i];
    if ((s->sh_flags & SHF_WRITE) && (s->sh_flags & SHF_EXECINSTR)) {
      pr_err("%s: section %s (index %d) has invalid WRITE|EXEC flags\n", info->name, info->secstrings + s->sh_name,
             i);
      return (struct module *)ERR_PTR(-ENOEXEC);
    }
  }
  unsigned int ro = find_sec(info, ".data..ro_after_init");
  if (ro) info->sechdrs[ro].sh_flags |= SHF_RO_AFTER_INIT;
  unsigned int jt = find_sec(info, "__jump_table");
  if (jt) info->sechdrs[jt].sh_flags |= SHF_RO_AFTER_INIT;

  int err = module_layout_sections(tmp, info);
  if (err) return (struct module *)ERR_PTR(err);

  tmp->core.base = x86_module_area_alloc(tmp->core.size);
  if (!tmp->core.base) return (struct module *)ERR_PTR(-ENOMEM);
  memset(tmp->core.base, 0, tmp->core.size);
  if (tmp->init_region.size) {
    tmp->init_region.base = x86_module_area_alloc(tmp->init_region.size);
    if (!tmp->init_region.base) {
      vfree(tmp->core.base);
      return (struct module *)ERR_PTR(-ENOMEM);
    }
    memset(tmp->init_region.base, 0, tmp->init_region.size);
  } else {
    tmp->init_region.base = nullptr;
  }
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    struct elf32_shdr *s = &info->sechdrs[i];
    if (!(s->sh_flags & SHF_ALLOC) || s->sh_entsize == NOT_PLACED) continue;
    char *base = (char *)((s->sh_entsize & INIT_OFFSET_MASK) ? tmp->init_region.base : tmp->core.base);
    char *dest = base + (s->sh_entsize & ~INIT_OFFSET_MASK);
    if (s->sh_type != SHT_NOBITS) memcpy(dest, (void *)s->sh_addr, s->sh_size);
    s->sh_addr = (u32)(unsigned long)dest;
  }
  struct module *mod = (struct module *)info->sechdrs[info->this_module_index].sh_addr;
  mod->core.mod = mod->init_region.mod = mod;
  return mod;
}

// ---- registration of the name ---------------------------------------------------------------------

static bool finished_loading(const char *name) {
  mutex_lock(&module_mutex);
  struct module *mod = module_find_named(name, strlen(name), true);
  bool done = !mod || mod->state == MODULE_STATE_LIVE;
  mutex_unlock(&module_mutex);
  return done;
}

static int module_add_unformed(struct module *mod) {
  mod->state = MODULE_STATE_UNFORMED;
  for (;;) {
    mutex_lock(&module_mutex);
    struct module *old = module_find_named(mod->name, strlen(mod->name), true);
    if (!old) break;
    if (old->state == MODULE_STATE_LIVE) {
      mutex_unlock(&module_mutex);
      return -EEXIST;
    }
    mutex_unlock(&module_mutex);
    // Wait until the other load or removal of that name is over.
    struct wait_entry we;
    init_wait_entry(&we, 0);
    long r = 0;
    for (;;) {
      r = prepare_to_wait_event(&module_wait, &we, 0x1);
      if (finished_loading(mod->name) || r) break;
      schedule();
    }
    finish_wait(&module_wait, &we);
    if (r) return (int)r;
  }
  module_address_bounds_widen(&mod->core);
  if (mod->init_region.base) module_address_bounds_widen(&mod->init_region);
  list_add(&mod->list, &module_list);
  module_address_tree_insert(&mod->core);
  if (mod->init_region.base) module_address_tree_insert(&mod->init_region);
  mutex_unlock(&module_mutex);
  return 0;
}

static void module_remove_unformed(struct module *mod) {
  mutex_lock(&module_mutex);
  list_del(&mod->list);
  module_address_tree_remove(&mod->core);
  if (mod->init_region.base) module_address_tree_remove(&mod->init_region);
  wake_up_all(&module_wait);
  mutex_unlock(&module_mutex);
  synchronize_rcu();
}

// ---- sections the record points at ----------------------------------------------------------------

static void *section_objs(const struct load_info *info, const char *name, size_t object_size, unsigned int *num) {
  unsigned int sec = find_sec(info, name);
  *num = sec ? info->sechdrs[sec].sh_size / (unsigned int)object_size : 0;
  return sec ? (void *)info->sechdrs[sec].sh_addr : nullptr;
}

static void module_find_sections(struct module *mod, struct load_info *info) {
  unsigned int n;
  mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(struct kernel_param), &mod->num_kp);
  mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab", sizeof(struct kernel_symbol),
                                                         &mod->num_syms);
  mod->crcs = (const s32 *)section_objs(info, "__kcrctab", 4, &n);
  mod->gpl_syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab_gpl", sizeof(struct kernel_symbol),
                                                             &mod->num_gpl_syms);
  mod->gpl_crcs = (const s32 *)section_objs(info, "__kcrctab_gpl", 4, &n);
  mod->gpl_future_syms = (const struct kernel_symbol *)section_objs(
      info, "__ksymtab_gpl_future", sizeof(struct kernel_symbol), &mod->num_gpl_future_syms);
  mod->gpl_future_crcs = (const s32 *)section_objs(info, "__kcrctab_gpl_future", 4, &n);
  mod->noinstr_text_start = section_objs(info, ".noinstr.text", 1, &mod->noinstr_text_size);
  mod->extable = (struct extable_entry *)section_objs(info, "__ex_table", sizeof(struct extable_entry),
                                                      &mod->num_exentries);
  info->dyndbg = (struct dyndbg_descriptor *)section_objs(info, "__dyndbg", sizeof(struct dyndbg_descriptor),
                                                         &info->num_dyndbg);
  if (find_sec(info, "__obsparm")) pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

static int module_copy_modinfo(struct module *mod, struct load_info *info) {
  const char *v = module_get_modinfo(info, "version");
  if (v && !(mod->version = kstrdup(v, GFP_KERNEL))) return -ENOMEM;
  v = module_get_modinfo(info, "srcversion");
  if (v && !(mod->srcversion = kstrdup(v, GFP_KERNEL))) return -ENOMEM;
  return 0;
}

// ---- symbols and relocations ----------------------------------------------------------------------

static int module_resolve_symbols(struct module *mod, struct load_info *info) {
  struct elf32_shdr *symsec = &info->sechdrs[info->symindex];
  struct elf32_sym *sym = (struct elf32_sym *)symsec->sh_addr;
  unsigned int count = symsec->sh_size / sizeof(*sym);
  int ret = 0;
  for (unsigned int i = 1; i < count; i++) {
    // Names and section indices come from the image: check them first.
    if (sym[i].st_name >= info->strtab_size) {
      pr_err("%s: symbol %u has a bad name\n", mod->name, i);
      return -ENOEXEC;
    }
    const char *name = info->strtab + sym[i].st_name;
    switch (sym[i].st_shndx) {
      case SHN_COMMON:
        if (!strncmp(name, "__gnu_lto", 9)) break;
        pr_warn("%s: please compile with -fno-common\n", mod->name);
        ret = -ENOEXEC;
        break;
      case SHN_ABS:
      case SHN_LIVEPATCH: break;
      case SHN_UNDEF: {
        char owner[MODULE_NAME_LEN] = "";
        int err;
        const struct kernel_symbol *ks = symbol_resolve_wait(mod, info, name, owner, &err);
        if (ks) {
          sym[i].st_value = (u32)kernel_symbol_value(ks);
          break;
        }
        if (!err && ((sym[i].st_info >> 4) == STB_WEAK ||
                     (info->hdr->e_machine == EM_386 && !strcmp(name, "_GLOBAL_OFFSET_TABLE_"))))
          break;
        ret = err ? err : -ENOENT;
        pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, ret);
        break;
      }
      default:
        if (sym[i].st_shndx >= info->hdr->e_shnum) {
          pr_err("%s: symbol %s in section %u of %u\n", mod->name, name, sym[i].st_shndx, info->hdr->e_shnum);
          return -ENOEXEC;
        }
        sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
        break;
    }
  }
  return ret;
}

static int module_apply_relocations(struct module *mod, struct load_info *info) {
  unsigned int symcount = info->sechdrs[info->symindex].sh_size / sizeof(struct elf32_sym);
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    struct elf32_shdr *s = &info->sechdrs[i];
    unsigned int target = s->sh_info;
    if (s->sh_type != SHT_REL && s->sh_type != SHT_RELA) continue;
    if (target >= info->hdr->e_shnum || !(info->sechdrs[target].sh_flags & SHF_ALLOC)) continue;
    if (s->sh_flags & SHF_RELA_LIVEPATCH) continue;
    if (s->sh_type == SHT_RELA) {
      pr_err("module %s: REL relocation unsupported\n", mod->name);
      return -ENOEXEC;
    }
    // Every entry must name a symbol of the table and a word inside its target.
    if (s->sh_link != info->symindex) return -ENOEXEC;
    const struct elf32_rel *rel = (const struct elf32_rel *)s->sh_addr;
    u32 target_size = info->sechdrs[target].sh_size;
    if (info->sechdrs[target].sh_type == SHT_NOBITS) target_size = 0;
    for (u32 r = 0; r < s->sh_size / sizeof(*rel); r++) {
      if ((rel[r].r_info >> 8) >= symcount || target_size < 4 || rel[r].r_offset > target_size - 4) {
        pr_err("%s: relocation %u of section %u out of range\n", mod->name, r, i);
        return -ENOEXEC;
      }
    }
    int err = x86_module_relocate_rel(info->sechdrs, info->strtab, info->symindex, i, mod);
    if (err) return err;
  }
  return 0;
}

// ---- formation ------------------------------------------------------------------------------------

static void module_protect(struct module_region *r, bool after_init) {
  if (!r->base) return;
  unsigned long base = (unsigned long)r->base;
  u32 ro_end = after_init ? r->ro_after_init_size : r->ro_size;
  BUG_ON((base | ro_end) & 4095);
  if (ro_end) x86_pages_make_readonly(base, (int)(ro_end >> 12));
}

static int module_complete_formation(struct module *mod, const struct load_info *info) {
  mutex_lock(&module_mutex);
  const struct kernel_symbol *tables[] = {mod->syms, mod->gpl_syms, mod->gpl_future_syms};
  unsigned int counts[] = {mod->num_syms, mod->num_gpl_syms, mod->num_gpl_future_syms};
  for (int t = 0; t < 3; t++) {
    for (unsigned int i = 0; i < counts[t]; i++) {
      struct module *owner;
      const char *name = kernel_symbol_name(&tables[t][i]);
      if (symbol_search(name, &owner)) {
        pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, name, owner ? owner->name : "kernel");
        mutex_unlock(&module_mutex);
        return -ENOEXEC;
      }
    }
  }
  // Its warnings and assertions are reported as such, not as bad opcodes.
  bug_table_module_add(info->hdr, info->sechdrs, info->secstrings, &mod->bugs);
  module_protect(&mod->core, false);
  module_protect(&mod->init_region, false);
  mod->state = MODULE_STATE_COMING;
  mutex_unlock(&module_mutex);
  return 0;
}

// Parameters nobody in the module declares.
static int module_unknown_param(char *param, char *val, const char *modname, void *arg) {
  struct module *mod = (struct module *)arg;
  if (!strcmp(param, "async_probe")) {
    mod->async_probe_requested = true;
    return 0;
  }
  if (!dyndbg_module_param(param, val, modname)) return 0;
  pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
  return 0;
}

// ---- init -----------------------------------------------------------------------------------------

struct module_init_free {
  struct llist_node node;
  void *base;
  u32 size;
};

static struct llist_head init_free_list;

static void module_init_memory_free_work_fn(struct work_item *work) {
  struct llist_node *list = llist_del_all(&init_free_list);
  synchronize_rcu();
  while (list) {
    struct module_init_free *f = container_of(list, struct module_init_free, node);
    list = list->next;
    x86_pages_make_writable((unsigned long)f->base, (int)(f->size >> 12));
    vfree(f->base);
    kfree(f);
  }
}
static DECLARE_WORK(module_init_memory_free_work, module_init_memory_free_work_fn);

static int module_run_init(struct module *mod) {
  int ret = 0;
  struct module_init_free *freeinit = (struct module_init_free *)kmalloc(sizeof(*freeinit), GFP_KERNEL);
  if (!freeinit) {
    ret = -ENOMEM;
    goto fail;
  }
  freeinit->base = mod->init_region.base;
  freeinit->size = mod->init_region.size;

  // Through the init-call runner: it puts back what the function left
  // unbalanced (preemption, interrupts off) and warns about it.
  if (mod->init) ret = run_one_init_call(mod->init);
  if (ret < 0) goto fail_free;
  if (ret > 0) {
    pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
            "%s: loading module anyway...\n",
            "do_init_module", mod->name, ret, "do_init_module");
    dump_stack();
  }

  mod->state = MODULE_STATE_LIVE;
  blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_LIVE, mod);
  kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
  if (!mod->async_probe_requested) async_synchronize_full();

  mutex_lock(&module_mutex);
  module_put(mod);
  if (mod->init_region.base) {
    exception_table_trim_init(&mod->extable, &mod->num_exentries, (unsigned long)mod->init_region.base,
                              mod->init_region.size);
  }
  module_protect(&mod->core, true);
  if (mod->init_region.base) module_address_tree_remove(&mod->init_region);
  mod->init_region.base = nullptr;
  mod->init_region.size = mod->init_region.text_size = mod->init_region.ro_size = 0;
  mod->init_region.ro_after_init_size = 0;
  if (freeinit->base) {
    if (llist_add(&freeinit->node, &init_free_list)) schedule_work(&module_init_memory_free_work);
  } else {
    kfree(freeinit);
  }
  mutex_unlock(&module_mutex);
  wake_up_all(&module_wait);
  return 0;

fail_free:
  kfree(freeinit);
fail:
  mod->state = MODULE_STATE_GOING;
  synchronize_rcu();
  module_put(mod);
  blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_GOING, mod);
  module_release(mod);
  wake_up_all(&module_wait);
  return ret;
}

// ---- the load -------------------------------------------------------------------------------------

int module_load(void *image, unsigned long len, const char __user *uargs, int flags) {
  struct load_info info = {};
  info.hdr = (struct elf32_hdr *)image;
  info.len = len;
  struct module *mod;
  char *after_dashes;
  int err = module_image_check(&info);
  if (err) goto free_copy;
  err = module_setup_load_info(&info, flags);
  if (err) goto free_copy;
  if (module_blacklisted(info.name)) {
    pr_err("Module %s is blacklisted\n", info.name);
    err = -EPERM;
    goto free_copy;
  }
  info.sechdrs[0].sh_addr = 0;
  for (unsigned int i = 1; i < info.hdr->e_shnum; i++) {
    struct elf32_shdr *s = &info.sechdrs[i];
    s->sh_addr = (u32)(unsigned long)info.hdr + s->sh_offset;
  }
  if (info.versions_index) info.sechdrs[info.versions_index].sh_flags &= ~SHF_ALLOC;
  info.sechdrs[info.modinfo_index].sh_flags &= ~SHF_ALLOC;

  {
    struct module *rec = (struct module *)info.sechdrs[info.this_module_index].sh_addr;
    // The record's name is what lookups use: it must be the load's name.
    strscpy(rec->name, info.name, sizeof(rec->name));
    if (!module_get_modinfo(&info, "retpoline") && !x86_module_thunk_check(false))
      pr_warn("%s: loading module not compiled with retpoline compiler.\n", info.name);
    if (module_get_modinfo(&info, "staging")) {
      rec->taints |= 1ul << TAINT_STAGING;
      add_taint(TAINT_STAGING, LOCKDEP_STILL_OK);
      pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
              info.name);
    }
    if (module_get_modinfo(&info, "livepatch")) {
      pr_err("%s: module is marked as livepatch module, but livepatch support is disabled", info.name);
      err = -ENOEXEC;
      goto free_copy;
    }
  }

  mod = module_layout_and_allocate(&info, flags);
  if (IS_ERR(mod)) {
    err = (int)PTR_ERR(mod);
    goto free_copy;
  }
  err = module_add_unformed(mod);
  if (err) goto free_module;

  atomic_set(&mod->refcnt, 2);
  INIT_LIST_HEAD(&mod->source_list);
  INIT_LIST_HEAD(&mod->target_list);
  mutex_init(&mod->param_lock);
  mod->version = mod->srcversion = nullptr;
  mod->args = nullptr;
  mod->holders_dir = nullptr;
  memset(&mod->mkobj, 0, sizeof(mod->mkobj));

  module_find_sections(mod, &info);
  err = module_copy_modinfo(mod, &info);
  if (err) goto free_modinfo;
  err = module_resolve_symbols(mod, &info);
  if (err) goto free_modinfo;
  err = module_apply_relocations(mod, &info);
  if (err) goto free_modinfo;
  if (mod->num_exentries) exception_table_sort(mod->extable, mod->extable + mod->num_exentries);
  err = x86_module_patch_sections(info.hdr, info.sechdrs, mod);
  if (err) goto free_modinfo;

  mod->args = strndup_user(uargs, ~0ul >> 1);
  if (IS_ERR(mod->args)) {
    err = (int)PTR_ERR(mod->args);
    mod->args = nullptr;
    goto free_arch;
  }
  if (info.num_dyndbg) dyndbg_table_register(info.dyndbg, info.num_dyndbg, mod->name);

  err = module_complete_formation(mod, &info);
  if (err) goto ddebug_cleanup;

  err = notifier_to_errno(blocking_notifier_call_chain_robust(&module_notifier_chain, MODULE_STATE_COMING,
                                                              MODULE_STATE_GOING, mod));
  if (err) goto coming_cleanup;

  after_dashes = parse_kernel_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
                                   module_unknown_param);
  if (IS_ERR(after_dashes)) {
    err = (int)PTR_ERR(after_dashes);
    goto bug_cleanup;
  } else if (after_dashes) {
    pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
  }
  err = module_sysfs_setup(mod);
  if (err) goto bug_cleanup;

  vfree(info.hdr);
  return module_run_init(mod);

bug_cleanup:
  mod->state = MODULE_STATE_GOING;
  destroy_params(mod->kp, mod->num_kp);
  blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_GOING, mod);
coming_cleanup:
  mod->state = MODULE_STATE_GOING;
  mutex_lock(&module_mutex);
  bug_table_module_remove(&mod->bugs);
  mutex_unlock(&module_mutex);
ddebug_cleanup:
  dyndbg_table_unregister(mod->name);
  synchronize_rcu();
  kfree(mod->args);
  mod->args = nullptr;
free_arch:
  x86_module_arch_cleanup(mod);
free_modinfo:
  kfree(mod->version);
  kfree(mod->srcversion);
  module_unlink_dependencies(mod);
  module_remove_unformed(mod);
free_module:
  module_region_free(&mod->init_region);
  module_region_free(&mod->core);
free_copy:
  vfree(info.hdr);
  return err;
}

// ---- the system calls -----------------------------------------------------------------------------

static int may_init_module(void) {
  if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
  return 0;
}

extern "C" long sys_init_module(struct saved_regs *regs) {
  const void __user *umod = (const void __user *)regs->bx;
  unsigned long len = regs->cx;
  const char __user *uargs = (const char __user *)regs->dx;
  int err = may_init_module();
  if (err) return err;
  if (len < sizeof(struct elf32_hdr)) return -ENOEXEC;
  char *image = (char *)__vmalloc(len, GFP_KERNEL | __GFP_NOWARN);
  if (!image) return -ENOMEM;
  for (unsigned long done = 0; done < len;) {
    unsigned long n = min(len - done, 65536ul);
    if (_copy_from_user(image + done, (const char __user *)umod + done, n)) {
      vfree(image);
      return -EFAULT;
    }
    done += n;
    _cond_resched();
  }
  return module_load(image, len, uargs, 0);
}

// Reads a whole regular file into a new vmalloc buffer (writers refused meanwhile).
static long module_read_file(struct file *file, void **buf) {
  if (!(file->f_mode & FM_READ)) return -EBADF;
  *buf = nullptr;
  return kernel_read_file(file, 0, buf, 0x7fffffff, nullptr, kernel_read_file_id::module);
}

extern "C" long sys_finit_module(struct saved_regs *regs) {
  int fd = (int)regs->bx;
  const char __user *uargs = (const char __user *)regs->cx;
  int flags = (int)regs->dx;
  int err = may_init_module();
  if (err) return err;
  if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC)) return -EINVAL;
  struct fd_ref f = __fdget((unsigned int)fd);
  if (!fd_file(f)) return -EBADF;
  void *image = nullptr;
  long len = module_read_file(fd_file(f), &image);
  fdput(f);
  if (len < 0) return len;
  return module_load(image, (unsigned long)len, uargs, flags);
}
