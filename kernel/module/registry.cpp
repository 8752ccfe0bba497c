// The module registry: the list of module records, their address tree,
// reference counts and dependency links, the state-change notifier,
// /proc/modules, the /sys/module directories, removal, and the release of
// a module's memory.
#include "nolvo/kernel.h"
#include "nolvo/async.h"
#include "nolvo/capability.h"
#include "nolvo/completion.h"
#include "nolvo/dynamic_debug.h"
#include "nolvo/extable.h"
#include "nolvo/init.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/module.h"
#include "nolvo/x86/ptrace.h"
#include "internal.h"

// Keeps the records of loaded modules on one list guarded by module_mutex, and takes a module
// apart again when it is removed. Name lookups walk the list, while address lookups search a
// doubled tree and need no lock. A record's state decides how it is treated: find_module passes
// over UNFORMED records, and a GOING module refuses new references. Removal drops the base
// reference, marks the module GOING, runs its exit code and the notifiers without the mutex, and
// then module_release undoes the sysfs, dependency, list and tree entries before it frees the
// memory. The /proc and sysfs code reports from the same records.
DEFINE_MUTEX(module_mutex);
EXPORT_SYMBOL(module_mutex);
constinit LIST_HEAD(module_list);
DECLARE_WAIT_QUEUE_HEAD(module_wait);
struct blocking_notifier_head module_notifier_chain;
// Empty until the first removal, which modules_print_loaded recognises by a zero first byte.
char module_last_unloaded[MODULE_NAME_LEN];
// While this is nonzero, sys_delete_module fails with -EPERM. The sysctl below accepts only 1, so
// it cannot be used to switch the setting back.
int modules_disabled;
// Null until module_registry_init has created it; module_sysfs_setup returns -EINVAL as long as it
// is.
struct kset *module_kset;

// ---- references -----------------------------------------------------------------------------------

bool try_module_get(struct module *mod) {
  // A null module stands for the kernel itself, which is how symbol_search reports a built-in
  // owner. It cannot be unloaded, so there is nothing to count.
  if (!mod) return true;
  if (READ_ONCE(mod->state) == MODULE_STATE_GOING) return false;
  // A count of 0 means that removal has already taken the base reference, so it must not be raised
  // again. An idle loaded module has 1, which becomes 2 here.
  return atomic_inc_not_zero(&mod->refcnt);
}

// Unlike try_module_get, this checks neither the state nor a count of 0, so the caller must
// already know that the module stays, for example by holding a reference.
void __module_get(struct module *mod) {
  if (mod) atomic_inc(&mod->refcnt);
}

// Uses a compare-and-exchange loop instead of a plain decrement, so that a surplus put warns and
// leaves the count at 0 rather than making it negative. A failed exchange reloads `old`, and the
// check runs again on the new value.
void module_put(struct module *mod) {
  if (!mod) return;
  int old = atomic_read(&mod->refcnt);
  do {
    if (old <= 0) {
      WARN(1, "module %s: reference put on a count of 0", mod->name);
      return;
    }
  } while (!atomic_try_cmpxchg(&mod->refcnt, &old, old - 1));
}

// For a thread that runs the module's own code: after the put that code may be freed, so the
// thread ends here in the kernel and never returns to its caller.
void __module_put_and_exit(struct module *mod, long code) {
  module_put(mod);
  do_exit(code);
}

// Leaves out the base reference, so a raw count of 3 is reported as 2 users. Once removal has
// taken the base reference the result is -1.
int module_refcount(struct module *mod) { return atomic_read(&mod->refcnt) - 1; }

// ---- lookups --------------------------------------------------------------------------------------

struct module *module_find_named(const char *name, size_t len, bool even_unformed) {
  struct module *mod;
  list_for_each_entry(mod, &module_list, list) {
    // module_release puts a record into this state while it takes it apart, so ordinary callers
    // must not be handed it. Passing even_unformed still finds the name.
    if (!even_unformed && mod->state == MODULE_STATE_UNFORMED) continue;
    // The lengths must agree, so `name` needs no terminator and a prefix does not match: "abc"
    // with length 3 does not find "abcd".
    if (strlen(mod->name) == len && !memcmp(mod->name, name, len)) return mod;
  }
  return nullptr;
}

struct module *find_module(const char *name) { return module_find_named(name, strlen(name), false); }

// The address tree: two copies of one red-black tree of regions; writers
// change copy 0 while the sequence count is odd and copy 1 while it is
// even, and readers search the copy the count points them to.
static struct rb_tree_root module_address_tree[2];
static unsigned int module_address_seq;
// The starting values form an empty interval, so each address is turned away until the first
// region widens it.
static unsigned long module_address_low = ~0ul, module_address_high;

// Steps back from node[copy] to node[0] and from there to the start of the region, so `copy` must
// be the index of the tree in which `n` was found.
static struct module_region *region_of(struct rb_tree_node *n, int copy) {
  return (struct module_region *)((char *)(n - copy) - __builtin_offsetof(struct module_region, node));
}

static void tree_insert_one(struct module_region *region, int copy) {
  struct rb_tree_node **link = &module_address_tree[copy].node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct module_region *r = region_of(parent, copy);
    // Regions are ordered by base address and must not overlap, because the search goes down one
    // side only after comparing with a single region.
    link = (unsigned long)region->base < (unsigned long)r->base ? &parent->left : &parent->right;
  }
  rb_link_node(&region->node[copy], parent, link);
  rb_insert_color(&region->node[copy], &module_address_tree[copy]);
}

// Bumps the count before each change, which sends readers to the other copy. From a count of 4,
// copy 0 changes under 5 while readers use copy 1, and then copy 1 changes under 6 while readers
// use copy 0. Nothing here keeps a second writer out, so callers must do so.
void module_address_tree_insert(struct module_region *region) {
  for (int copy = 0; copy < 2; copy++) {
    WRITE_ONCE(module_address_seq, module_address_seq + 1);
    barrier();
    tree_insert_one(region, copy);
  }
}

// Follows the same two steps as the insertion. A reader may still stand on the erased nodes, so
// the region's memory must outlive it; module_release calls synchronize_rcu before freeing.
void module_address_tree_remove(struct module_region *region) {
  for (int copy = 0; copy < 2; copy++) {
    WRITE_ONCE(module_address_seq, module_address_seq + 1);
    barrier();
    rb_erase(&region->node[copy], &module_address_tree[copy]);
  }
}

// The bounds only grow and removal does not shrink them. They serve to reject addresses quickly
// and do not prove that an address belongs to a module.
void module_address_bounds_widen(const struct module_region *region) {
  unsigned long base = (unsigned long)region->base;
  if (base < module_address_low) module_address_low = base;
  // The upper bound is one past the last byte: base 0x1000 with size 0x200 gives 0x1200.
  // module_find_by_address lets that one address through, and the tree search then rejects it.
  if (base + region->size > module_address_high) module_address_high = base + region->size;
}

// Takes neither a lock nor a reference, so the caller must make sure that the returned module is
// not released while it is used.
struct module *module_find_by_address(unsigned long addr) {
  if (addr < module_address_low || addr > module_address_high) return nullptr;
  struct module_region *found;
  unsigned int seq;
  do {
    seq = READ_ONCE(module_address_seq);
    barrier();
    int copy = seq & 1;
    // Cleared in each round; otherwise a hit from a discarded round could survive into one that
    // finds nothing.
    found = nullptr;
    for (struct rb_tree_node *n = READ_ONCE(module_address_tree[copy].node); n;) {
      struct module_region *r = region_of(n, copy);
      if (addr < (unsigned long)r->base)
        n = READ_ONCE(n->left);
      else if (addr >= (unsigned long)r->base + r->size)
        n = READ_ONCE(n->right);
      else {
        found = r;
        break;
      }
    }
    // Keeps the tree reads ahead of the second look at the count. If the count has moved, the copy
    // may have changed during the walk, and the result is thrown away.
    barrier();
  } while (seq != READ_ONCE(module_address_seq));
  if (!found || found->mod->state == MODULE_STATE_UNFORMED) return nullptr;
  return found->mod;
}

bool module_contains_address(unsigned long addr) { return module_find_by_address(addr) != nullptr; }

// Only the first text_size bytes of a region count as text. A region with a null base matches
// nothing.
static bool region_text_contains(const struct module_region *r, unsigned long addr) {
  return r->base && addr >= (unsigned long)r->base && addr < (unsigned long)r->base + r->text_size;
}

struct module *module_find_by_text_address(unsigned long addr) {
  struct module *mod = module_find_by_address(addr);
  if (mod && (region_text_contains(&mod->init_region, addr) || region_text_contains(&mod->core, addr)))
    return mod;
  return nullptr;
}

bool module_text_contains_address(unsigned long addr) { return module_find_by_text_address(addr) != nullptr; }

const struct extable_entry *module_exception_search(unsigned long addr) {
  struct module *mod = module_find_by_address(addr);
  if (!mod || !mod->num_exentries) return nullptr;
  return exception_table_search(mod->extable, mod->num_exentries, addr);
}

// ---- the notifier ---------------------------------------------------------------------------------

int register_module_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&module_notifier_chain, nb);
}

int unregister_module_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&module_notifier_chain, nb);
}

// ---- taint letters --------------------------------------------------------------------------------

int module_taint_letters(const struct module *mod, char *buf) {
  // The buffer needs up to TAINT_FLAGS_COUNT + 1 bytes. The returned count leaves out the
  // terminator, so module_flags_text can go on writing at that position.
  int n = 0;
  for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
    if (taint_flags[i].module && (mod->taints & (1ul << i))) buf[n++] = taint_flags[i].c_true;
  buf[n] = '\0';
  return n;
}

// "(letters-+)" for a tainted, coming or going module; else "".
static void module_flags_text(const struct module *mod, char *buf) {
  BUG_ON(mod->state == MODULE_STATE_UNFORMED);
  buf[0] = '\0';
  if (!mod->taints && mod->state == MODULE_STATE_LIVE) return;
  int n = 0;
  // A going module with the letters "AB" gives "(AB-)", and an untainted one that is still coming
  // gives "(+)".
  buf[n++] = '(';
  n += module_taint_letters(mod, buf + n);
  if (mod->state == MODULE_STATE_GOING) buf[n++] = '-';
  if (mod->state == MODULE_STATE_COMING) buf[n++] = '+';
  buf[n++] = ')';
  buf[n] = '\0';
}

// The modules of an oops report, newest first, without taking the mutex
// (the report may come from anywhere).
void modules_print_loaded(void) {
  printk(KERN_DEFAULT "Modules linked in:");
  struct module *mod;
  list_for_each_entry(mod, &module_list, list) {
    // This test has to come first, because module_flags_text hits its BUG_ON for such a record.
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    char flags[24];
    module_flags_text(mod, flags);
    pr_cont(" %s%s", mod->name, flags);
  }
  if (module_last_unloaded[0]) pr_cont(" [last unloaded: %s]", module_last_unloaded);
  pr_cont("\n");
}

// ---- /proc/modules --------------------------------------------------------------------------------

static void *modules_seq_start(struct seq_file *m, loff_t *pos) {
  // Held until modules_seq_stop, so the list cannot change while the entries in between are shown.
  mutex_lock(&module_mutex);
  return seq_list_start(&module_list, *pos);
}

static void *modules_seq_next(struct seq_file *m, void *v, loff_t *pos) {
  return seq_list_next(v, &module_list, pos);
}

static void modules_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&module_mutex); }

static int modules_seq_show(struct seq_file *m, void *v) {
  struct module *mod = list_entry((struct list_head *)v, struct module, list);
  if (mod->state == MODULE_STATE_UNFORMED) return 0;
  seq_printf(m, "%s %u", mod->name, mod->core.size + mod->init_region.size);
  seq_printf(m, " %i ", module_refcount(mod));
  bool printed = false;
  struct module_link *use;
  list_for_each_entry(use, &mod->source_list, source_list) {
    seq_printf(m, "%s,", use->source->name);
    printed = true;
  }
  // The same test makes sys_delete_module answer -EBUSY: code that was set up by an init function
  // but has no exit function cannot be taken down.
  if (mod->init && !mod->exit) {
    seq_puts(m, "[permanent],");
    printed = true;
  }
  // The placeholder keeps the later columns in place when there are no users to list.
  if (!printed) seq_puts(m, "-");
  seq_printf(m, " %s", mod->state == MODULE_STATE_GOING    ? "Unloading"
                       : mod->state == MODULE_STATE_COMING ? "Loading"
                                                           : "Live");
  // Without kernel symbols nobody may see the addresses.
  seq_printf(m, " 0x%px", (void *)nullptr);
  if (mod->taints) {
    char flags[24];
    module_flags_text(mod, flags);
    seq_printf(m, " %s", flags);
  }
  seq_putc(m, '\n');
  return 0;
}

static const struct seq_ops modules_seq_ops = {modules_seq_start, modules_seq_stop, modules_seq_next,
                                               modules_seq_show};

// ---- /sys/module/NAME -----------------------------------------------------------------------------

struct module_sysfs_attr {
  struct sysfs_attribute attr;
  // A file whose show or store is null fails that access with -EIO.
  ssize_t (*show)(struct module *mod, char *buf);
  ssize_t (*store)(struct module *mod, const char *buf, size_t len);
  // Null means that the file is present for every module. Otherwise it is asked both at creation
  // and at removal, and must give the same answer each time.
  bool (*test)(struct module *mod);
};

static struct module *kobj_module(struct kobject *kobj) {
  return container_of(kobj, struct module_kobject, kobj)->mod;
}

static ssize_t module_sysfs_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  // Parameter files hang on the same kobject but are not part of a module_sysfs_attr. They must be
  // recognised first, because container_of would turn them into a meaningless pointer.
  const struct module_attribute *param = param_sysfs_file(container_of(kobj, struct module_kobject, kobj), attr);
  if (param) return module_attr_show(param, buf);
  struct module_sysfs_attr *a = container_of(attr, struct module_sysfs_attr, attr);
  return a->show ? a->show(kobj_module(kobj), buf) : -EIO;
}

static ssize_t module_sysfs_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf,
                                  size_t len) {
  // Parameters come first for the same reason as in module_sysfs_show.
  const struct module_attribute *param = param_sysfs_file(container_of(kobj, struct module_kobject, kobj), attr);
  if (param) return module_attr_store(param, buf, len);
  struct module_sysfs_attr *a = container_of(attr, struct module_sysfs_attr, attr);
  return a->store ? a->store(kobj_module(kobj), buf, len) : -EIO;
}

static const struct sysfs_ops module_sysfs_ops = {module_sysfs_show, module_sysfs_store};

// Runs when the last reference is put, which can be well after the directory was deleted, and
// wakes the waiter in module_kobject_drop.
static void module_kobject_release(struct kobject *kobj) {
  struct module_kobject *mk = container_of(kobj, struct module_kobject, kobj);
  if (mk->kobj_completion) complete(mk->kobj_completion);
}

static const struct kobject_kind module_kobject_kind = {module_kobject_release, &module_sysfs_ops};

static ssize_t store_uevent(struct module *mod, const char *buf, size_t len) {
  int err = kobject_uevent_from_text(&mod->mkobj.kobj, buf, len);
  return err ? err : (ssize_t)len;
}
static ssize_t show_version(struct module *mod, char *buf) { return sysfs_emit(buf, "%s\n", mod->version); }
static bool has_version(struct module *mod) { return mod->version; }
static ssize_t show_srcversion(struct module *mod, char *buf) { return sysfs_emit(buf, "%s\n", mod->srcversion); }
static bool has_srcversion(struct module *mod) { return mod->srcversion; }
static ssize_t show_initstate(struct module *mod, char *buf) {
  const char *state = mod->state == MODULE_STATE_LIVE     ? "live"
                      : mod->state == MODULE_STATE_COMING ? "coming"
                      : mod->state == MODULE_STATE_GOING  ? "going"
                                                          : nullptr;
  // UNFORMED has no text. On removal this file is gone before module_release sets that state.
  BUG_ON(!state);
  return sysfs_emit(buf, "%s\n", state);
}
static ssize_t show_coresize(struct module *mod, char *buf) { return sysfs_emit(buf, "%u\n", mod->core.size); }
static ssize_t show_initsize(struct module *mod, char *buf) {
  return sysfs_emit(buf, "%u\n", mod->init_region.size);
}
static ssize_t show_taint(struct module *mod, char *buf) {
  char letters[TAINT_FLAGS_COUNT + 1];
  module_taint_letters(mod, letters);
  return sysfs_emit(buf, "%s\n", letters);
}
static ssize_t show_refcnt(struct module *mod, char *buf) { return sysfs_emit(buf, "%i\n", module_refcount(mod)); }

static struct module_sysfs_attr module_sysfs_attrs[] = {
    {{"uevent", 0200}, nullptr, store_uevent, nullptr},
    {{"version", 0444}, show_version, nullptr, has_version},
    {{"srcversion", 0444}, show_srcversion, nullptr, has_srcversion},
    {{"initstate", 0444}, show_initstate, nullptr, nullptr},
    {{"coresize", 0444}, show_coresize, nullptr, nullptr},
    {{"initsize", 0444}, show_initsize, nullptr, nullptr},
    {{"taint", 0444}, show_taint, nullptr, nullptr},
    {{"refcnt", 0444}, show_refcnt, nullptr, nullptr},
};

// Removes the first `count` entries from the back: with 3 it handles entries 2, 1 and 0. An entry
// whose creation failed at index 3 is therefore left alone.
static void module_remove_attr_files(struct module *mod, unsigned int count) {
  while (count--) {
    struct module_sysfs_attr *a = &module_sysfs_attrs[count];
    if (!a->test || a->test(mod)) sysfs_remove_file(&mod->mkobj.kobj, &a->attr);
  }
}

// The kobject lies inside the module record, so the record may not be freed while anybody refers
// to it. This puts the initial reference and sleeps until the release callback signals. The
// completion can live on the stack because the function does not return earlier.
static void module_kobject_drop(struct module *mod) {
  struct completion done;
  init_completion(&done);
  mod->mkobj.kobj_completion = &done;
  kobject_put(&mod->mkobj.kobj);
  wait_for_completion(&done);
}

// Builds the directory in steps and, on failure, undoes the finished ones in reverse. The
// dependency links must already be on target_list, since the entries in the holders directories
// are made from them.
int module_sysfs_setup(struct module *mod) {
  if (!module_kset) {
    pr_err("%s: module sysfs not initialized\n", mod->name);
    return -EINVAL;
  }
  struct kobject *old = kset_find_obj(module_kset, mod->name);
  if (old) {
    pr_err("%s: module is already loaded\n", mod->name);
    // The lookup returned the object with a reference, which has to be given back.
    kobject_put(old);
    return -EINVAL;
  }
  mod->mkobj.mod = mod;
  mod->mkobj.kobj.kset = module_kset;
  int err = kobject_init_and_add(&mod->mkobj.kobj, &module_kobject_kind, nullptr, "%s", mod->name);
  if (err) {
    // Even a failed add leaves the kobject initialised with its first reference, so cleaning up
    // takes a put.
    module_kobject_drop(mod);
    return err;
  }
  mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
  if (!mod->holders_dir) {
    err = -ENOMEM;
    goto out_kobj;
  }
  err = param_sysfs_add_module(mod);
  if (err) {
    kobject_put(mod->holders_dir);
    goto out_kobj;
  }
  // Declared outside the loop because out_attrs uses it: it is the index of the file that failed,
  // or the full table size when a link failed later.
  unsigned int i;
  for (i = 0; i < ARRAY_SIZE(module_sysfs_attrs); i++) {
    struct module_sysfs_attr *a = &module_sysfs_attrs[i];
    if (a->test && !a->test(mod)) continue;
    err = sysfs_create_file(&mod->mkobj.kobj, &a->attr);
    if (err) goto out_attrs;
  }
  struct module_link *use;
  list_for_each_entry(use, &mod->target_list, target_list) {
    err = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
    if (err) {
      struct module_link *undo;
      list_for_each_entry(undo, &mod->target_list, target_list) {
        // The link for this entry was not made, nor were those after it.
        if (undo == use) break;
        sysfs_remove_link(undo->target->holders_dir, mod->name);
      }
      goto out_attrs;
    }
  }
  return 0;

out_attrs:
  module_remove_attr_files(mod, i);
  param_sysfs_remove_module(mod);
  kobject_put(mod->holders_dir);
out_kobj:
  kobject_del(&mod->mkobj.kobj);
  module_kobject_drop(mod);
  return err;
}

// Reads target_list and, through the attribute tests, the version strings. It must therefore run
// before module_unlink_dependencies and module_free_modinfo.
void module_sysfs_teardown(struct module *mod) {
  struct module_link *use;
  list_for_each_entry(use, &mod->target_list, target_list)
    sysfs_remove_link(use->target->holders_dir, mod->name);
  param_sysfs_remove_module(mod);
  module_remove_attr_files(mod, ARRAY_SIZE(module_sysfs_attrs));
  if (mod->mkobj.drivers_dir) kobject_put(mod->mkobj.drivers_dir);
  kobject_put(mod->holders_dir);
  kobject_del(&mod->mkobj.kobj);
  module_kobject_drop(mod);
}

// ---- release --------------------------------------------------------------------------------------

void module_unlink_dependencies(struct module *mod) {
  struct module_link *use, *tmp;
  // Taken here, so the caller must not hold it.
  mutex_lock(&module_mutex);
  list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
    // Gives back the one reference that module_link_add took for this pair of modules.
    module_put(use->target);
    list_del(&use->source_list);
    list_del(&use->target_list);
    kfree(use);
  }
  mutex_unlock(&module_mutex);
}

static void module_free_modinfo(struct module *mod) {
  kfree(mod->version);
  kfree(mod->srcversion);
  mod->version = mod->srcversion = nullptr;
}

void module_release(struct module *mod) {
  // The steps below take mutexes and wait for completions and for RCU, all of which can sleep.
  BUG_ON(in_interrupt());
  module_sysfs_teardown(mod);
  module_free_modinfo(mod);

  mutex_lock(&module_mutex);
  // The record is still on the list and in the tree, but from here on find_module, symbol_search
  // and module_find_by_address no longer return it.
  mod->state = MODULE_STATE_UNFORMED;
  mutex_unlock(&module_mutex);

  dyndbg_table_unregister(mod->name);
  x86_module_arch_cleanup(mod);
  module_unlink_dependencies(mod);
  destroy_params(mod->kp, mod->num_kp);

  mutex_lock(&module_mutex);
  list_del(&mod->list);
  module_address_tree_remove(&mod->core);
  // Without an init region there are no such nodes in the tree, and erasing them would damage it.
  if (mod->init_region.base) module_address_tree_remove(&mod->init_region);
  bug_table_module_remove(&mod->bugs);
  mutex_unlock(&module_mutex);
  // The tree nodes lie inside the record, so read sections that began before the removal must end
  // before its memory goes.
  synchronize_rcu();

  module_region_free(&mod->init_region);
  kfree(mod->args);
  // The record itself lives in the core region.
  struct module_region core = mod->core;
  // Freed through a local copy, because the descriptor in the record disappears together with the
  // memory it describes.
  module_region_free(&core);
}

// ---- removal --------------------------------------------------------------------------------------

extern "C" long sys_delete_module(struct saved_regs *regs) {
  const char __user *uname = (const char __user *)regs->bx;
  if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
  char name[MODULE_NAME_LEN];
  long len = strncpy_from_user(name, uname, MODULE_NAME_LEN - 1);
  if (len < 0) return -EFAULT;
  // One byte was held back for this terminator, since the copy does not add one when the name
  // fills the limit.
  name[len] = '\0';

  if (mutex_lock_interruptible(&module_mutex)) return -EINTR;
  struct module *mod = find_module(name);
  int ret;
  if (!mod) {
    ret = -ENOENT;
    goto out;
  }
  if (!list_empty(&mod->source_list)) {
    ret = -EWOULDBLOCK;
    goto out;
  }
  if (mod->state != MODULE_STATE_LIVE || (mod->init && !mod->exit)) {
    ret = -EBUSY;
    goto out;
  }
  // Drop the base reference; anybody else holding one keeps it.
  ret = atomic_sub_return(1, &mod->refcnt);
  BUG_ON(ret < 0);
  if (ret != 0) {
    atomic_add_unless(&mod->refcnt, 1, 0);
    ret = -EWOULDBLOCK;
    goto out;
  }
  // Set before the mutex is released, so a second removal of the same module finds it no longer
  // LIVE and gets -EBUSY.
  mod->state = MODULE_STATE_GOING;
  mutex_unlock(&module_mutex);

  // Called without the mutex, so the exit function may use calls that take it, such as
  // __symbol_put.
  if (mod->exit) mod->exit();
  blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_GOING, mod);
  // Asynchronous work may still be running the module's code and has to finish before that code is
  // freed.
  async_synchronize_full();
  strscpy(module_last_unloaded, mod->name, sizeof(module_last_unloaded));
  module_release(mod);
  // Lets sleepers on module_wait, such as symbol_resolve_wait, look again.
  wake_up_all(&module_wait);
  return 0;
out:
  mutex_unlock(&module_mutex);
  return ret;
}

// ---- start-up -------------------------------------------------------------------------------------

static int one = 1;
// Minimum and maximum both point to 1, so a write of 0 is refused and the switch works in one
// direction only.
static struct sysctl_table module_sysctls[] = {
    {.name = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &one},
    {},
};

// "nomodule" alone switches loading off; "nomodule=0" leaves it on.
core_param(nomodule, modules_disabled, bint, 0);

static int __init module_registry_init(void) {
  blocking_notifier_head_init(&module_notifier_chain);
  module_kset = kset_create_and_add("module", nullptr, nullptr);
  if (!module_kset) {
    printk(KERN_ERR "%s (%d): error creating kset\n", "kernel/params", __LINE__);
    return -ENOMEM;
  }
  param_sysfs_builtin();
  register_sysctl("kernel", module_sysctls);
  return 0;
}
subsys_initcall(module_registry_init);

static int __init proc_modules_init(void) {
  proc_create_seq_private("modules", 0, nullptr, &modules_seq_ops, 0, nullptr);
  return 0;
}
device_initcall(proc_modules_init);
