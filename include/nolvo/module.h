// Loadable modules: the module record (laid down by each module's build in
// ".gnu.linkonce.this_module" and copied into its core memory), references
// on the module that provides a piece of code (null: built in), the
// registry's lookups and notifier, and the macros a module's sources use.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/export.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/rbtree.h"
#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/uaccess.h"

struct module;
struct notifier_block;
struct extable_entry;
struct completion;

enum module_state : int {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING = 1,
  MODULE_STATE_GOING = 2,
  MODULE_STATE_UNFORMED = 3,
};

// The object behind /sys/module/NAME.
struct module_kobject {
  struct kobject kobj;
  struct module *mod;
  struct kobject *drivers_dir;
  struct module_param_attrs *mp;
  struct completion *kobj_completion;  // signalled by the object's release
};

// One memory region of a module; text <= read-only <= read-only-after-init
// <= size, all page multiples.  Each region sits in both copies of the
// address tree.
struct module_region {
  void *base;
  u32 size;
  u32 text_size;
  u32 ro_size;
  u32 ro_after_init_size;
  struct rb_tree_node node[2];
  struct module *mod;
};
static_assert(sizeof(struct module_region) == 48);

struct module {
  enum module_state state;
  struct list_head list;
  char name[MODULE_NAME_LEN];
  struct module_kobject mkobj;
  struct module_attribute *modinfo_attrs;
  const char *version;
  const char *srcversion;
  struct kobject *holders_dir;
  const struct kernel_symbol *syms;
  const s32 *crcs;
  unsigned int num_syms;
  struct mutex param_lock;
  struct kernel_param *kp;
  unsigned int num_kp;
  unsigned int num_gpl_syms;
  const struct kernel_symbol *gpl_syms;
  const s32 *gpl_crcs;
  bool async_probe_requested;
  const struct kernel_symbol *gpl_future_syms;
  const s32 *gpl_future_crcs;
  unsigned int num_gpl_future_syms;
  unsigned int num_exentries;
  struct extable_entry *extable;
  int (*init)(void);
  struct module_region core;
  struct module_region init_region;
  u32 arch;                 // architecture data: none on this machine
  unsigned long taints;
  char *args;
  void *noinstr_text_start;
  unsigned int noinstr_text_size;
  struct list_head source_list;  // modules using this one
  struct list_head target_list;  // modules this one uses
  struct bug_table_module bugs;  // its "__bug_table", known to the trap handler while it is formed
  u32 reserved[10];         // fields of the record's layout this kernel leaves zero
  void (*exit)(void);
  atomic_t refcnt;
};
static_assert(__builtin_offsetof(struct module, name) == 12);
static_assert(__builtin_offsetof(struct module, init) == 208);
static_assert(__builtin_offsetof(struct module, exit) == 400);
static_assert(sizeof(struct module) == 408);

// A dependency: `source` uses a symbol of `target`.
struct module_link {
  struct list_head source_list;  // on target->source_list
  struct list_head target_list;  // on source->target_list
  struct module *source;
  struct module *target;
};

// ---- references -----------------------------------------------------------------------------------

// False when the module is going away.
bool try_module_get(struct module *mod);
// Takes a reference the caller knows can be had (it holds one already).
void __module_get(struct module *mod);
void module_put(struct module *mod);
void __noreturn __module_put_and_exit(struct module *mod, long code);
int module_refcount(struct module *mod);

// ---- the registry ---------------------------------------------------------------------------------

extern struct mutex module_mutex;
extern int modules_disabled;

// Callers hold module_mutex.
struct module *find_module(const char *name);
struct module *module_find_by_address(unsigned long addr);
bool module_contains_address(unsigned long addr);
bool module_text_contains_address(unsigned long addr);
struct module *module_find_by_text_address(unsigned long addr);
const struct extable_entry *module_exception_search(unsigned long addr);

// Events with the module as data.
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

// The taint letters of a module's mask, NUL-terminated, into buf (at least
// 8 bytes); returns their count.
int module_taint_letters(const struct module *mod, char *buf);

// Pins the owner of an exported symbol: its address, or null.
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
static inline bool is_module_sig_enforced(void) { return false; }

// Loads a module image (owned by the call from here on; freed with vfree)
// with its parameter text; 0 or a negative error number.
int module_load(void *image, unsigned long len, const char __user *uargs, int flags);

// ---- a module's sources --------------------------------------------------------------------------
//
// A module is built with MODULE and KBUILD_MODNAME defined; its record is
// the object __this_module, whose init and exit slots name the functions
// module_init and module_exit give.

#define __MODULE_INFO_NAME(a, b) a##b
#define __MODULE_INFO_ID(a, b) __MODULE_INFO_NAME(a, b)
#define MODULE_INFO(tag, info)                                                                 \
  static const char __MODULE_INFO_ID(__modinfo_, __COUNTER__)[] __used __section(".modinfo") \
      __aligned(1) = #tag "=" info

#ifdef MODULE
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif
extern "C" struct module __this_module;
#undef THIS_MODULE
#define THIS_MODULE (&__this_module)
#define module_init(fn) \
  extern "C" __init int init_module(void) { return fn(); }
#define module_exit(fn) \
  extern "C" void cleanup_module(void) { fn(); }
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
#define MODULE_VERSION(text) MODULE_INFO(version, text)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parm, #name ":" text)
#define MODULE_IMPORT_NS(ns) MODULE_INFO(import_ns, #ns)
#endif
