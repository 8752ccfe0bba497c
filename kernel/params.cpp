// Module-style parameters: the table parser, the typed set/get/free
// operations and the read and write operations of their /sys/module files.
#include "nolvo/kernel.h"
#include "nolvo/cmdline.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"

// ---- the parameter lock ------------------------------------------------

namespace {
DEFINE_MUTEX(param_mutex);

// A module's parameters use the module's own lock, built-in ones the
// global one.
struct mutex *param_lock_of(struct module *mod) { return mod ? &mod->param_lock : &param_mutex; }

void check_kparam_locked(struct module *mod) { WARN_ON_ONCE(!mutex_is_locked(param_lock_of(mod))); }

bool irqs_disabled_now(void) {
  unsigned long flags;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(flags)::"memory");
  return !(flags & 0x200);
}
} // namespace

void kernel_param_lock(struct module *mod) { mutex_lock(param_lock_of(mod)); }

void kernel_param_unlock(struct module *mod) { mutex_unlock(param_lock_of(mod)); }

// ---- names ----------------------------------------------------------------

static inline char dash2underscore(char c) { return c == '-' ? '_' : c; }

bool parameqn(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
    if (!a[i]) break;  // both ended here
  }
  return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

// ---- the parser -----------------------------------------------------------

// Setting an unsafe parameter taints the kernel.
static void param_check_unsafe(const struct kernel_param *kp) {
  if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
    pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
    add_taint(TAINT_USER, LOCKDEP_STILL_OK);
  }
}

// Result of one word: 0, or a negative error number.  *reported tells
// whether the word's failure was printed already.
static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
                     unsigned int num, s16 min_level, s16 max_level, void *arg,
                     unknown_param_fn unknown, bool *reported) {
  for (unsigned int i = 0; i < num; i++) {
    const struct kernel_param *kp = &params[i];
    if (!parameq(param, kp->name)) continue;
    if (kp->level < min_level || kp->level > max_level) return 0;
    if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG)) return -EINVAL;
    kernel_param_lock(kp->mod);
    param_check_unsafe(kp);
    int err = kp->ops->set(val, kp);
    kernel_param_unlock(kp->mod);
    return err;
  }
  if (unknown) return unknown(param, val, doing, arg);
  pr_err("%s: Unknown parameter `%s'\n", doing, param);
  *reported = true;
  return -ENOENT;
}

char *parse_kernel_args_rest(const char *doing, char *args, const struct kernel_param *params,
                             unsigned int num, s16 min_level, s16 max_level, void *arg,
                             unknown_param_fn unknown, char **rest) {
  char *err = nullptr;
  *rest = nullptr;
  args = skip_spaces(args);
  while (*args) {
    char *param, *val;
    args = split_next_argument(args, &param, &val);
    if (!val && !strcmp(param, "--")) {
      *rest = args;
      return err;
    }
    bool irq_was_disabled = irqs_disabled_now();
    bool reported = false;
    int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown,
                        &reported);
    if (irq_was_disabled && !irqs_disabled_now())
      pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
    if (!ret) continue;
    if (!reported) {
      switch (ret) {
      case -ENOENT:
        pr_err("%s: Unknown parameter `%s'\n", doing, param);
        break;
      case -ENOSPC:
        pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
        break;
      default:
        pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
        break;
      }
    }
    err = (char *)ERR_PTR(ret);
  }
  return err;
}

char *parse_kernel_args(const char *doing, char *args, const struct kernel_param *params,
                        unsigned int num, s16 min_level, s16 max_level, void *arg,
                        unknown_param_fn unknown) {
  char *rest;
  char *err = parse_kernel_args_rest(doing, args, params, num, min_level, max_level, arg, unknown,
                                     &rest);
  return err ? err : rest;
}

// ---- integer types --------------------------------------------------------

#define STANDARD_PARAM_DEF(name, type, format, convert)                              \
  int param_set_##name(const char *val, const struct kernel_param *kp) {             \
    return convert(val, 0, (type *)kp->arg);                                          \
  }                                                                                   \
  int param_get_##name(char *buffer, const struct kernel_param *kp) {                \
    return scnprintf(buffer, PARAM_BUF_SIZE, format "\n", *(const type *)kp->arg);   \
  }                                                                                   \
  const struct param_ops_table param_ops_##name = {0, param_set_##name, param_get_##name, nullptr}

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint);

// ---- strings ----------------------------------------------------------------

namespace {
// Strings param_set_charp allocated, so that a later set or the free
// operation can tell them from command-line text.
struct kmalloced_param {
  struct list_head list;
  char val[];
};
constinit LIST_HEAD(kmalloced_params);

constexpr size_t charp_max_len = 1024;

char *kmalloc_parameter(size_t size) {
  kmalloced_param *p = (kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);
  if (!p) return nullptr;
  list_add(&p->list, &kmalloced_params);
  return p->val;
}

void maybe_kfree_parameter(void *param) {
  kmalloced_param *p;
  list_for_each_entry(p, &kmalloced_params, list) {
    if (p->val == param) {
      list_del(&p->list);
      kfree(p);
      break;
    }
  }
}
} // namespace

int param_set_charp(const char *val, const struct kernel_param *kp) {
  size_t len = strnlen(val, charp_max_len + 1);
  if (len > charp_max_len) {
    pr_err("%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }
  char **slot = (char **)kp->arg;
  if (!slabs_usable()) {
    // The "Booting kernel" pass runs before the slab allocator: the
    // command line, which is never freed, holds the text.
    maybe_kfree_parameter(*slot);
    *slot = (char *)val;
    return 0;
  }
  // Allocate before letting go of the old value, so that a failure leaves
  // the parameter as it was.
  char *copy = kmalloc_parameter(len + 1);
  if (!copy) return -ENOMEM;
  memcpy(copy, val, len + 1);
  maybe_kfree_parameter(*slot);
  *slot = copy;
  return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%s\n", *(char *const *)kp->arg);
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*(char **)arg); }

const struct param_ops_table param_ops_charp = {0, param_set_charp, param_get_charp,
                                                param_free_charp};

int param_set_copystring(const char *val, const struct kernel_param *kp) {
  const struct kparam_string *kps = kp->str;
  size_t len = strnlen(val, kps->maxlen);
  if (len + 1 > kps->maxlen) {
    pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen ? kps->maxlen - 1 : 0);
    return -ENOSPC;
  }
  memcpy(kps->string, val, len + 1);
  return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%s\n", kp->str->string);
}

const struct param_ops_table param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// ---- booleans ---------------------------------------------------------------

int param_set_bool(const char *val, const struct kernel_param *kp) {
  // No value means true.
  if (!val) val = "1";
  return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%c\n", *(const bool *)kp->arg ? 'Y' : 'N');
}

const struct param_ops_table param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
                                               param_get_bool, nullptr};

// Once true, the value stays true.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp) {
  bool new_value;
  struct kernel_param dummy = *kp;
  dummy.arg = &new_value;
  int err = param_set_bool(val, &dummy);
  if (err) return err;
  if (!new_value && *(bool *)kp->arg) return -EROFS;
  if (new_value) *(bool *)kp->arg = true;
  return 0;
}

const struct param_ops_table param_ops_bool_enable_only = {
    KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only, param_get_bool, nullptr};

int param_set_invbool(const char *val, const struct kernel_param *kp) {
  bool boolval;
  struct kernel_param dummy = *kp;
  dummy.arg = &boolval;
  int ret = param_set_bool(val, &dummy);
  if (!ret) *(bool *)kp->arg = !boolval;
  return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%c\n", *(const bool *)kp->arg ? 'N' : 'Y');
}

const struct param_ops_table param_ops_invbool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_invbool,
                                                  param_get_invbool, nullptr};

// An int that holds 0 or 1, given as boolean text.
int param_set_bint(const char *val, const struct kernel_param *kp) {
  bool v;
  struct kernel_param boolkp = *kp;
  boolkp.arg = &v;
  int ret = param_set_bool(val, &boolkp);
  if (!ret) *(int *)kp->arg = v;
  return ret;
}

const struct param_ops_table param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint,
                                               param_get_int, nullptr};

// ---- arrays -----------------------------------------------------------------

static unsigned int array_count(const struct kparam_array *arr) {
  if (!arr->num) return arr->max;
  return *arr->num < arr->max ? *arr->num : arr->max;
}

static int param_array_set(const char *val, const struct kernel_param *kp) {
  const struct kparam_array *arr = kp->arr;
  unsigned int temp_num;
  unsigned int *num = arr->num ? arr->num : &temp_num;
  const unsigned int min = 1;

  // Each element is set through a record whose argument points at it.
  struct kernel_param ekp = {};
  ekp.name = kp->name;
  ekp.mod = kp->mod;
  ekp.ops = arr->ops;
  ekp.level = kp->level;
  ekp.arg = arr->elem;

  char *p = (char *)val;
  char save;
  *num = 0;
  do {
    if (*num == arr->max) {
      pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
      return -EINVAL;
    }
    size_t len = strcspn(p, ",");
    save = p[len];
    p[len] = '\0';
    check_kparam_locked(kp->mod);
    int ret = arr->ops->set(p, &ekp);
    if (ret) return ret;
    ekp.arg = (char *)ekp.arg + arr->elemsize;
    p += len + 1;
    (*num)++;
  } while (save == ',');

  if (*num < min) {
    pr_err("%s: needs at least %i arguments\n", kp->name, (int)min);
    return -EINVAL;
  }
  return 0;
}

// Each element prints into a page of its own; what fits of it is appended,
// so the joined text never runs past the caller's page.
static char array_scratch[PARAM_BUF_SIZE];

static int param_array_get(char *buffer, const struct kernel_param *kp) {
  const struct kparam_array *arr = kp->arr;
  struct kernel_param ekp = *kp;
  ekp.ops = arr->ops;
  const size_t room = PARAM_BUF_SIZE - 1;
  size_t off = 0;
  unsigned int n = array_count(arr);

  for (unsigned int i = 0; i < n; i++) {
    // The previous element's newline becomes the separator.
    if (i && off && buffer[off - 1] == '\n') buffer[off - 1] = ',';
    ekp.arg = (char *)arr->elem + arr->elemsize * i;
    check_kparam_locked(kp->mod);
    int ret = arr->ops->get(array_scratch, &ekp);
    if (ret < 0) return ret;
    size_t take = (size_t)ret < room - off ? (size_t)ret : room - off;
    memcpy(buffer + off, array_scratch, take);
    off += take;
  }
  buffer[off] = '\0';
  return (int)off;
}

static void param_array_free(void *arg) {
  const struct kparam_array *arr = (const struct kparam_array *)arg;
  if (!arr->ops->free) return;
  unsigned int n = array_count(arr);
  for (unsigned int i = 0; i < n; i++) arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

const struct param_ops_table param_array_ops = {0, param_array_set, param_array_get,
                                                param_array_free};

void destroy_params(const struct kernel_param *params, unsigned int num) {
  for (unsigned int i = 0; i < num; i++)
    if (params[i].ops->free) params[i].ops->free(params[i].arg);
}

// ---- /sys/module files ----------------------------------------------------

ssize_t param_attr_show(const struct module_attribute *attr, char *buf) {
  const struct kernel_param *kp = attr->param;
  if (!kp->ops->get) return -EPERM;
  kernel_param_lock(kp->mod);
  int count = kp->ops->get(buf, kp);
  kernel_param_unlock(kp->mod);
  return count;
}

ssize_t param_attr_store(const struct module_attribute *attr, const char *buf, size_t len) {
  const struct kernel_param *kp = attr->param;
  if (!kp->ops->set) return -EPERM;
  kernel_param_lock(kp->mod);
  param_check_unsafe(kp);
  int err = kp->ops->set(buf, kp);
  kernel_param_unlock(kp->mod);
  return err ? err : (ssize_t)len;
}

ssize_t module_attr_show(const struct module_attribute *attr, char *buf) {
  if (!attr->show) return -EIO;
  return attr->show(attr, buf);
}

ssize_t module_attr_store(const struct module_attribute *attr, const char *buf, size_t len) {
  if (!attr->store) return -EIO;
  return attr->store(attr, buf, len);
}

const char *param_sysfs_names(const struct kernel_param *kp, char modname[MODULE_NAME_LEN]) {
  const char *dot = strchr(kp->name, '.');
  if (!dot) {
    // Parameters of the kernel itself.
    strscpy(modname, "kernel", MODULE_NAME_LEN);
    return kp->name;
  }
  size_t n = (size_t)(dot - kp->name);
  if (n > MODULE_NAME_LEN - 1) n = MODULE_NAME_LEN - 1;
  memcpy(modname, kp->name, n);
  modname[n] = '\0';
  return dot + 1;
}

void param_attr_init(struct module_attribute *attr, const struct kernel_param *kp,
                     const char *file_name) {
  attr->name = file_name;
  attr->mode = kp->perm;
  attr->param = kp;
  attr->show = param_attr_show;
  // A file without a write bit gets no write operation, whatever its mode
  // is changed to later.
  attr->store = (kp->perm & 0222) ? param_attr_store : nullptr;
}
