// Module-style parameters: typed variables named "module.name" (or a plain
// name for the kernel's own), set from the command line, from a module's
// load arguments and, after boot, through their files under /sys/module.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/utility.h"

struct module;
struct kernel_param;

#ifndef THIS_MODULE
#define THIS_MODULE ((struct module *)0)
#endif

// Size of the buffer a get operation writes into.
#define PARAM_BUF_SIZE 4096
// Longest module name (the name part before the dot).
#define MODULE_NAME_LEN 60

// param_ops_table.flags: the parameter may be given without a value.
#define KERNEL_PARAM_OPS_FL_NOARG 0x1u

// kernel_param.flags.
#define KERNEL_PARAM_FL_UNSAFE 0x1u  // setting it taints the kernel
#define KERNEL_PARAM_FL_HWPARAM 0x2u // an I/O port, address or interrupt number

// Operations of one parameter type.  set parses text (NULL only when the
// NOARG flag allows a missing value) and returns 0 or a negative error
// number; get prints the value, newline included, into a PARAM_BUF_SIZE
// buffer and returns the number of bytes written; free releases what set
// allocated, given the parameter's argument.
struct param_ops_table {
  u32 flags;
  int (*set)(const char *val, const struct kernel_param *kp);
  int (*get)(char *buffer, const struct kernel_param *kp);
  void (*free)(void *arg);
};
static_assert(sizeof(param_ops_table) == 16);

// A string copied into a fixed buffer: maxlen counts the NUL.
struct kparam_string {
  u32 maxlen;
  char *string;
};
static_assert(sizeof(kparam_string) == 8);

// An array of elements of one type, given as a comma-separated list.
struct kparam_array {
  u32 max;        // most elements
  u32 elemsize;
  u32 *num;       // where the element count goes (may be NULL)
  const struct param_ops_table *ops;  // operations of one element
  void *elem;     // first element
};
static_assert(sizeof(kparam_array) == 20);

// One entry of a parameter table (the "__param" section of the image and
// of every module).
struct kernel_param {
  const char *name;
  struct module *mod;                 // owner, NULL for built-in code
  const struct param_ops_table *ops;
  u16 perm;                           // mode of the /sys/module file, 0 for none
  s8 level;                           // -1: "Booting kernel" pass, 0-7: init-call level
  u8 flags;                           // KERNEL_PARAM_FL_*
  union {
    void *arg;
    const struct kparam_string *str;
    const struct kparam_array *arr;
  };
};
static_assert(sizeof(kernel_param) == 20);
static_assert(__builtin_offsetof(kernel_param, mod) == 4);
static_assert(__builtin_offsetof(kernel_param, ops) == 8);
static_assert(__builtin_offsetof(kernel_param, perm) == 12);
static_assert(__builtin_offsetof(kernel_param, level) == 14);
static_assert(__builtin_offsetof(kernel_param, flags) == 15);
static_assert(__builtin_offsetof(kernel_param, arg) == 16);

// The image's own table.
extern "C" const struct kernel_param __start___param[], __stop___param[];

// ---- registration -------------------------------------------------------
//
// A file that declares module-style parameters names its module first:
//   #define MODULE_PARAM_PREFIX "printk."
// Parameters of the kernel itself use core_param() and get a plain name.

#define __module_param_call(prefix, name, ops, argp, perm, level, flags)             \
  static const char __param_str_##name[] = prefix #name;                             \
  static const struct kernel_param __param_##name __used __section("__param")        \
      __aligned(4) = {__param_str_##name, THIS_MODULE, ops, (u16)(perm), level,       \
                      (u8)(flags), {(void *)(argp)}}

// Type check: the variable must have the type the operations expect.
#define __param_check(name, p, type)                                                 \
  static_assert(nv::is_same_v<nv::remove_cv_t<nv::remove_reference_t<decltype(*(p))>>, type>, \
                "parameter " #name " has the wrong type")

#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_ullong(name, p) __param_check(name, p, unsigned long long)
#define param_check_hexint(name, p) __param_check(name, p, unsigned int)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_bool_enable_only(name, p) __param_check(name, p, bool)
#define param_check_invbool(name, p) __param_check(name, p, bool)
#define param_check_bint(name, p) __param_check(name, p, int)

// "prefix.name" with its own operations and argument.
#define module_param_cb(name, ops, arg, perm) \
  __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
  __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)

// "prefix.name" stored in the variable `value` of a standard type.
#define module_param_named(name, value, type, perm) \
  param_check_##type(name, &(value));               \
  module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param_named_unsafe(name, value, type, perm) \
  param_check_##type(name, &(value));                      \
  module_param_cb_unsafe(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

// Hardware parameters (an I/O port, address or interrupt number); the kind
// is informational.
#define module_param_hw_named(name, value, type, hwtype, perm)                    \
  param_check_##type(name, &(value));                                             \
  __module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, &(value), perm, -1, \
                      KERNEL_PARAM_FL_HWPARAM)
#define module_param_hw(name, type, hwtype, perm) module_param_hw_named(name, name, type, hwtype, perm)

// A parameter set by the pass of init-call level `level` (0 to 7) instead of
// the "Booting kernel" pass.
#define __level_param_cb(name, ops, arg, perm, level) \
  __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define core_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 1)
#define postcore_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 2)
#define arch_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 3)
#define subsys_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 4)
#define fs_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 5)
#define device_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 6)
#define late_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 7)

// A parameter of the kernel itself, named without a module prefix.
#define core_param(name, var, type, perm) \
  param_check_##type(name, &(var));       \
  __module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)
#define core_param_unsafe(name, var, type, perm) \
  param_check_##type(name, &(var));              \
  __module_param_call("", name, &param_ops_##type, &(var), perm, -1, KERNEL_PARAM_FL_UNSAFE)

// A string copied into the char array `string` of `len` bytes.
#define module_param_string(name, string, len, perm)                                  \
  static_assert(sizeof(string) >= (len), "string buffer smaller than its length");   \
  static const struct kparam_string __param_string_##name = {len, string};           \
  __module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, &__param_string_##name, \
                      perm, -1, 0)

// An array of a standard type; *nump (or nothing when nump is NULL) gets the
// number of elements given.
#define __module_param_array(name, array, type, nump, perm, flags)                    \
  param_check_##type(name, &(array)[0]);                                              \
  static const struct kparam_array __param_arr_##name = {                            \
      ARRAY_SIZE(array), sizeof((array)[0]), nump, &param_ops_##type, (void *)(array)}; \
  __module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, &__param_arr_##name, \
                      perm, -1, flags)
#define module_param_array_named(name, array, type, nump, perm) \
  __module_param_array(name, array, type, nump, perm, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)
#define module_param_hw_array(name, type, hwtype, nump, perm) \
  __module_param_array(name, name, type, nump, perm, KERNEL_PARAM_FL_HWPARAM)

// ---- operations ---------------------------------------------------------

#define __param_ops_decl(type)                                         \
  extern const struct param_ops_table param_ops_##type;                \
  int param_set_##type(const char *val, const struct kernel_param *kp); \
  int param_get_##type(char *buffer, const struct kernel_param *kp)

__param_ops_decl(byte);
__param_ops_decl(short);
__param_ops_decl(ushort);
__param_ops_decl(int);
__param_ops_decl(uint);
__param_ops_decl(long);
__param_ops_decl(ulong);
__param_ops_decl(ullong);
__param_ops_decl(hexint);
__param_ops_decl(charp);
__param_ops_decl(bool);
__param_ops_decl(invbool);
#undef __param_ops_decl

void param_free_charp(void *arg);
extern const struct param_ops_table param_ops_bool_enable_only;
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
extern const struct param_ops_table param_ops_bint;
int param_set_bint(const char *val, const struct kernel_param *kp);
extern const struct param_ops_table param_ops_string;
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
// The array operations split the value at its commas in place: the text
// must be writable.
extern const struct param_ops_table param_array_ops;

// The lock of a module's parameters (NULL: the built-in parameters).
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

// Names compare equal when they have the same length and each position
// holds the same character, "-" and "_" counting as one.  parameqn
// compares at most n characters.
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// The unknown-word handler of parse_kernel_args: name, value (NULL for a
// bare word), the pass's "doing" text and the opaque argument.
typedef int (*unknown_param_fn)(char *param, char *val, const char *doing, void *arg);

// Parses the words of `args` in place, setting the parameters of `params`
// whose level lies in [min_level, max_level] and handing the words nobody
// declares to `unknown` (without one they are reported as unknown).
// Returns NULL after the whole text, the rest of the text when it stopped
// at a bare "--", or an error pointer holding the last failure.
char *parse_kernel_args(const char *doing, char *args, const struct kernel_param *params,
                        unsigned int num, s16 min_level, s16 max_level, void *arg,
                        unknown_param_fn unknown);

// As parse_kernel_args; *rest gets the text after a bare "--" (NULL when
// there was none) whether or not a word failed before it.
char *parse_kernel_args_rest(const char *doing, char *args, const struct kernel_param *params,
                             unsigned int num, s16 min_level, s16 max_level, void *arg,
                             unknown_param_fn unknown, char **rest);

// Runs the free operation of each parameter of a table that goes away.
void destroy_params(const struct kernel_param *params, unsigned int num);

// ---- /sys/module files --------------------------------------------------

// One file of a module directory.  Parameter files carry the parameter;
// show and store are the file's read and write operations (store is NULL
// for a file without a write bit).
struct module_attribute {
  const char *name;          // file name
  u16 mode;
  const struct kernel_param *param;
  struct module *mod;
  ssize_t (*show)(const struct module_attribute *attr, char *buf);
  ssize_t (*store)(const struct module_attribute *attr, const char *buf, size_t len);
};

// The read and write operations of a parameter file: get or set under the
// parameter lock.  -EPERM when the parameter has no such operation; a
// successful write returns len.  buf holds len bytes followed by a NUL.
ssize_t param_attr_show(const struct module_attribute *attr, char *buf);
ssize_t param_attr_store(const struct module_attribute *attr, const char *buf, size_t len);

// Reading or writing any file of a module directory: the file's operation,
// or -EIO when it has none.
ssize_t module_attr_show(const struct module_attribute *attr, char *buf);
ssize_t module_attr_store(const struct module_attribute *attr, const char *buf, size_t len);

// Where a built-in parameter's file lives: its module directory name (the
// part before the first dot, or "kernel"; at most MODULE_NAME_LEN - 1
// characters) goes to modname; returns the file name within "parameters".
const char *param_sysfs_names(const struct kernel_param *kp, char modname[MODULE_NAME_LEN]);

// Fills the file of a parameter with a non-zero permission.
void param_attr_init(struct module_attribute *attr, const struct kernel_param *kp,
                     const char *file_name);

// Kernel taint (add_taint, test_taint, TAINT_USER) for unsafe parameters.
#include "nolvo/panic.h"
