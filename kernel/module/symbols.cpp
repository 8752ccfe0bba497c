// Exported symbols: the search through the kernel's and the modules'
// tables, resolution of a loading module's undefined symbols with its
// dependency links, and pinning a module through one of its symbols.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/text_address.h"
#include "internal.h"

namespace {

// Finds exported symbols by name and ties the module that uses one to the module that owns it.
// symbol_search goes through the kernel's tables and then each module's, and its callers here hold
// module_mutex. While a module loads, symbol_resolve_wait calls symbol_resolve, which checks the
// namespace and records the dependency, and it waits while the owner is still starting.
// __symbol_get and its two put functions instead pin the owner directly by its reference count,
// without a link.
struct symbol_table_set {
  const struct kernel_symbol *start, *end;
};

// Binary search of one table sorted by name in byte order.
const struct kernel_symbol *symbol_table_lookup(const struct kernel_symbol *start, unsigned int count,
                                                const char *name) {
  unsigned int lo = 0, hi = count;
  while (lo < hi) {
    unsigned int mid = lo + (hi - lo) / 2;
    // The order of strcmp must be the order in which the table was sorted, or existing names are
    // missed. With 5 entries the first probe is entry 2; a smaller name leaves 0 to 1, a larger
    // one 3 to 4.
    int c = strcmp(name, kernel_symbol_name(&start[mid]));
    if (!c) return &start[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

}  // namespace

// The kernel's tables come first, so a kernel symbol hides a module's symbol of the same name. A
// null owner means the kernel. When nothing is found, *owner is left unset and must not be read.
const struct kernel_symbol *symbol_search(const char *name, struct module **owner) {
  const struct symbol_table_set kernel_sets[] = {{__start___ksymtab, __stop___ksymtab},
                                                 {__start___ksymtab_gpl, __stop___ksymtab_gpl}};
  for (const symbol_table_set &s : kernel_sets) {
    const struct kernel_symbol *sym = symbol_table_lookup(s.start, (unsigned int)(s.end - s.start), name);
    if (sym) {
      *owner = nullptr;
      return sym;
    }
  }
  struct module *mod;
  list_for_each_entry(mod, &module_list, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    const struct kernel_symbol *sym = symbol_table_lookup(mod->syms, mod->num_syms, name);
    if (!sym) sym = symbol_table_lookup(mod->gpl_syms, mod->num_gpl_syms, name);
    if (!sym) sym = symbol_table_lookup(mod->gpl_future_syms, mod->num_gpl_future_syms, name);
    if (sym) {
      *owner = mod;
      return sym;
    }
  }
  return nullptr;
}

static bool module_already_uses(struct module *a, struct module *b) {
  struct module_link *use;
  list_for_each_entry(use, &b->source_list, source_list)
    if (use->source == a) return true;
  return false;
}

// Under module_mutex: records that `a` uses `b`, pinning `b`.
static int module_link_add(struct module *a, struct module *b) {
  // Only one link and one reference exist per pair, however many symbols `a` takes from `b`. The
  // kernel, a null `b`, needs neither.
  if (!b || module_already_uses(a, b)) return 0;
  // This error makes symbol_resolve_wait wait and try again.
  if (b->state == MODULE_STATE_COMING) return -EBUSY;
  if (!try_module_get(b)) return -ENOENT;
  struct module_link *use = (struct module_link *)kmalloc(sizeof(*use), GFP_ATOMIC);
  if (!use) {
    module_put(b);
    return -ENOMEM;
  }
  use->source = a;
  use->target = b;
  // The link sits on two lists: the users of `b` and the dependencies of `a`.
  // module_unlink_dependencies takes it off both.
  list_add(&use->source_list, &b->source_list);
  list_add(&use->target_list, &a->target_list);
  return 0;
}

static bool module_imports_namespace(const struct load_info *info, const char *ns) {
  for (const char *v = module_get_modinfo(info, "import_ns"); v; v = module_get_modinfo(info, "import_ns", v))
    if (!strcmp(v, ns)) return true;
  return false;
}

// The entry (null with *err 0 when nothing exports the name), or null with
// the error in *err.
static const struct kernel_symbol *symbol_resolve(struct module *mod, const struct load_info *info,
                                                  const char *name, char ownername[MODULE_NAME_LEN], int *err) {
  struct module *owner;
  *err = 0;
  mutex_lock(&module_mutex);
  const struct kernel_symbol *sym = symbol_search(name, &owner);
  if (!sym) goto unlock;
  if (const char *ns = kernel_symbol_namespace(sym); ns && !module_imports_namespace(info, ns)) {
    pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name, name, ns);
    *err = -EINVAL;
  }
  if (!*err) *err = module_link_add(mod, owner);
  // Copied while the mutex is held, since the owner's record is not guaranteed to stay once it is
  // released.
  strscpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
unlock:
  mutex_unlock(&module_mutex);
  return *err ? nullptr : sym;
}

const struct kernel_symbol *symbol_resolve_wait(struct module *mod, const struct load_info *info, const char *name,
                                                char ownername[MODULE_NAME_LEN], int *err) {
  // One budget for all rounds: schedule_timeout returns what is left, and the next round goes on
  // with that.
  long left = 30 * HZ;
  for (;;) {
    const struct kernel_symbol *sym = symbol_resolve(mod, info, name, ownername, err);
    if (*err != -EBUSY) return sym;
    // The owner is still initialising: wait for any module to finish.
    struct wait_entry we;
    init_wait_entry(&we, 0);
    long r = prepare_to_wait_event(&module_wait, &we, 0x1);
    if (!r) left = schedule_timeout(left);
    finish_wait(&module_wait, &we);
    if (r || left <= 0) {
      pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, ownername);
      // *err is still -EBUSY here, which tells the caller that this is not a missing symbol.
      return nullptr;
    }
  }
}

void *__symbol_get(const char *name) {
  struct module *owner;
  mutex_lock(&module_mutex);
  const struct kernel_symbol *sym = symbol_search(name, &owner);
  void *addr = nullptr;
  // A symbol of the kernel needs no reference. An owner that is still initialising is refused, as
  // is one that can no longer be pinned; both give null.
  if (sym && (!owner || (owner->state != MODULE_STATE_COMING && try_module_get(owner))))
    addr = (void *)kernel_symbol_value(sym);
  mutex_unlock(&module_mutex);
  return addr;
}
EXPORT_SYMBOL(__symbol_get);

void __symbol_put(const char *name) {
  struct module *owner;
  mutex_lock(&module_mutex);
  const struct kernel_symbol *sym = symbol_search(name, &owner);
  // The reference from __symbol_get keeps the owner loaded, so the name must still be found.
  BUG_ON(!sym);
  module_put(owner);
  mutex_unlock(&module_mutex);
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void *addr) {
  unsigned long a = (unsigned long)addr;
  // The kernel's own text, start-up text included while it is still there.
  if (kernel_core_text_contains(a)) return;
  struct module *mod = module_find_by_text_address(a);
  // Only text addresses are accepted, so the address of a data symbol in a module ends here.
  BUG_ON(!mod);
  module_put(mod);
}
EXPORT_SYMBOL(symbol_put_addr);
