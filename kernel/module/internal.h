// What the module registry, loader and symbol search share.
#pragma once

#include "nolvo/module.h"
#include "nolvo/notifier.h"
#include "nolvo/wait.h"

struct elf32_hdr;
struct elf32_shdr;
struct dyndbg_descriptor;

// The state of one load.
struct load_info {
  const char *name;  // the module's name (in the image)
  struct elf32_hdr *hdr;
  unsigned long len;
  struct elf32_shdr *sechdrs;
  char *secstrings;
  char *strtab;
  unsigned int strtab_size;
  unsigned int symindex, strindex, modinfo_index, this_module_index, versions_index;
  struct dyndbg_descriptor *dyndbg;
  unsigned int num_dyndbg;
};

extern struct list_head module_list;
extern struct wait_queue_head module_wait;
extern struct blocking_notifier_head module_notifier_chain;
extern struct kset *module_kset;
// /sys/module/<module>/parameters for the image's own parameters (start-up, after the set exists).
int param_sysfs_builtin(void);
// A loaded module's "parameters" directory: added with its /sys/module
// directory, removed before it; the file behind a sysfs attribute of that
// directory, or null when the attribute is not a parameter's.
int param_sysfs_add_module(struct module *mod);
void param_sysfs_remove_module(struct module *mod);
const struct module_attribute *param_sysfs_file(struct module_kobject *mk, struct sysfs_attribute *attr);
extern char module_last_unloaded[MODULE_NAME_LEN];

// Under module_mutex.
struct module *module_find_named(const char *name, size_t len, bool even_unformed);
void module_address_tree_insert(struct module_region *region);
void module_address_tree_remove(struct module_region *region);
void module_address_bounds_widen(const struct module_region *region);

// The sysfs presence: created by the loader, removed by module_release.
int module_sysfs_setup(struct module *mod);
void module_sysfs_teardown(struct module *mod);
void module_unlink_dependencies(struct module *mod);
void module_release(struct module *mod);
// Gives a region's pages back (writable again first).
void module_region_free(struct module_region *r);

// Symbols.
const struct kernel_symbol *symbol_search(const char *name, struct module **owner);
const struct kernel_symbol *symbol_resolve_wait(struct module *mod, const struct load_info *info, const char *name,
                                                char ownername[MODULE_NAME_LEN], int *err);
// The module ".modinfo" value of `tag` after `prev` (null: the first), or null.
const char *module_get_modinfo(const struct load_info *info, const char *tag, const char *prev = nullptr);
