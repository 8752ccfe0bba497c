// Filesystem contexts: creation for a new mount, a submount or a
// reconfiguration, duplication and release; the message ring of context
// files; the superblock-flag keywords, "source" and legacy option strings;
// and the adapter that gives types with only the legacy mount entry a
// context.
#include "nolvo/fs_context.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/mm_types.h"
#include "nolvo/fs_super.h"
#include "nolvo/nsproxy.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include <stdarg.h>

// ---- messages -------------------------------------------------------------------------------------

struct fc_log *fc_log_alloc(struct module *owner) {
  // The zeroed memory is already a valid empty ring: head equals tail and no slot is marked as
  // owned.
  struct fc_log *log = (struct fc_log *)kzalloc(sizeof(*log), GFP_KERNEL);
  if (!log) return nullptr;
  atomic_set(&log->usage, 1);
  log->owner = owner;
  return log;
}

namespace {

constexpr unsigned int FC_LOG_SLOTS = ARRAY_SIZE(((struct fc_log *)nullptr)->buffer);
// Head and tail only count upwards and are reduced modulo the slot count. Eight divides 256, so
// slots stay in step when an 8-bit count wraps, and one byte of owned_mask has a bit for each
// slot.
static_assert(FC_LOG_SLOTS == 8);
// Stands in for a message that could not be allocated. Its slot is never marked in owned_mask, so
// it is not passed to kfree.
char fc_log_oom_text[] = "OOM: Can't store error string";

// Appends one message and drops the oldest when the ring is full. With head 10 and tail 2 the
// difference is 8, so slot 2 is emptied, tail becomes 3, and the new text goes into slot 10 % 8 =
// 2.
void fc_log_store(struct fc_log *log, char level, const char *prefix, struct va_format *vaf) {
  char *text = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix ? prefix : "", prefix ? ": " : "", vaf);
  // The cast keeps the distance right across a wrap: head 2 and tail 250 give 8, which is full.
  if ((u8)(log->head - log->tail) == FC_LOG_SLOTS) {
    unsigned int old = log->tail % FC_LOG_SLOTS;
    if (log->owned_mask & (1u << old)) kfree(log->buffer[old]);
    log->owned_mask &= (u8) ~(1u << old);
    log->buffer[old] = nullptr;
    log->tail++;
  }
  unsigned int slot = log->head % FC_LOG_SLOTS;
  if (text) {
    log->buffer[slot] = text;
    log->owned_mask |= (u8)(1u << slot);
  } else {
    log->buffer[slot] = fc_log_oom_text;
    log->owned_mask &= (u8) ~(1u << slot);
  }
  log->head++;
}

} // namespace

// Sends a message to the context's ring, or to the kernel log when there is no ring; there, levels
// other than 'e' and 'w' become notices.
void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The va_format only points at args, so the text must be formatted before va_end.
  struct va_format vaf = {fmt, &args};
  if (log) {
    fc_log_store(log, level, prefix, &vaf);
  } else {
    const char *sep = prefix ? ": " : "";
    if (!prefix) prefix = "";
    switch (level) {
    case 'e': pr_err("%s%s%pV\n", prefix, sep, &vaf); break;
    case 'w': pr_warn("%s%s%pV\n", prefix, sep, &vaf); break;
    default: pr_notice("%s%s%pV\n", prefix, sep, &vaf); break;
    }
  }
  va_end(args);
}

// Takes the oldest message out of the ring, or returns null when it is empty, leaving *owned
// unwritten. When *owned is true the caller must kfree the text; otherwise it is the static
// out-of-memory text.
char *fc_log_take(struct fc_log *log, bool *owned) {
  if (log->head == log->tail) return nullptr;
  unsigned int slot = log->tail % FC_LOG_SLOTS;
  char *text = log->buffer[slot];
  *owned = log->owned_mask & (1u << slot);
  // With the bit cleared, fc_log_put will not free a text that now belongs to the caller.
  log->owned_mask &= (u8) ~(1u << slot);
  log->buffer[slot] = nullptr;
  log->tail++;
  return text;
}

// ---- creation and release -------------------------------------------------------------------------

namespace {


struct net_namespace *current_net_ns(void) {
  struct nsproxy *ns = current_task->nsproxy;
  return ns ? ns->net_space : nullptr;
}

// Common constructor behind the three fs_context_for_ functions. It takes a reference on
// everything the context points to before the filesystem's own setup runs, so one put_fs_context
// undoes a failure at that point.
struct fs_context *fs_context_alloc(struct fs_type *fs_type, struct dentry *reference, unsigned int sb_flags,
                                    unsigned int sb_flags_mask, enum fs_context_purpose purpose) {
  struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL_ACCOUNT);
  if (!fc) return (struct fs_context *)ERR_PTR(-ENOMEM);
  fc->purpose = purpose;
  fc->sb_flags = sb_flags;
  fc->sb_flags_mask = sb_flags_mask;
  fc->fs_type = filesystem_type_get(fs_type);
  fc->cred = cred_get(current_cred());
  fc->net_ns = net_ns_get(current_net_ns());
  fc->log.prefix = fs_type->name;
  mutex_init(&fc->uapi_mutex);
  switch (purpose) {
  case FS_CONTEXT_FOR_MOUNT: fc->user_ns = get_user_ns(fc->cred->userns); break;
  // A submount takes the user namespace of the superblock it hangs from, not that of the current
  // credentials.
  case FS_CONTEXT_FOR_SUBMOUNT: fc->user_ns = get_user_ns(reference->d_sb->s_user_ns); break;
  case FS_CONTEXT_FOR_RECONFIGURE:
    // A reconfiguration holds the superblock active as well as its root dentry; put_fs_context
    // drops both whenever root is set.
    atomic_inc(&reference->d_sb->s_active);
    fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
    fc->root = dget(reference);
    break;
  }
  int ret = fs_context_init_callbacks(fc);
  if (ret < 0) {
    put_fs_context(fc);
    return (struct fs_context *)ERR_PTR(ret);
  }
  // Set only after the setup succeeded, so the put on the failure path above does not call the
  // type's free on half-built private data.
  fc->needs_free = true;
  return fc;
}

} // namespace

struct fs_context *fs_context_for_mount(struct fs_type *fs_type, unsigned int sb_flags) {
  return fs_context_alloc(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
                                              unsigned int sb_flags_mask) {
  return fs_context_alloc(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct fs_type *type, struct dentry *reference) {
  return fs_context_alloc(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

// Drops one reference; a null log is accepted. The last put also frees the messages that nobody
// took, skipping slots whose text is static.
void fc_log_put(struct fc_log *log) {
  if (!log || !atomic_dec_and_test(&log->usage)) return;
  for (int i = 0; i < 8; i++)
    if (log->owned_mask & (1u << i)) kfree(log->buffer[i]);
  kfree(log);
}

void put_fs_context(struct fs_context *fc) {
  if (fc->root) {
    // The superblock is read first, since the dentry may be gone after dput. It is deactivated
    // after dput, so the root reference is dropped while the superblock is still held.
    struct super_block *sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_super(sb);
  }
  // Runs while the namespaces, credentials and type reference are still held. The type must
  // outlast this call, as its module may contain the free function.
  if (fc->needs_free && fc->ops && fc->ops->free) fc->ops->free(fc);
  net_ns_put(fc->net_ns);
  put_user_ns(fc->user_ns);
  cred_put(fc->cred);
  fc_log_put(fc->log.ring);
  filesystem_type_put(fc->fs_type);
  kfree(fc->source);
  kfree(fc);
}

// Copies the structure byte by byte, then gives the copy its own references and lets the type's
// dup fill in the private data. Types without a dup callback are refused with -EOPNOTSUPP.
struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc) {
  if (!src_fc->ops || !src_fc->ops->dup) return (struct fs_context *)ERR_PTR(-EOPNOTSUPP);
  struct fs_context *fc = (struct fs_context *)kmemdup(src_fc, sizeof(*fc), GFP_KERNEL);
  if (!fc) return (struct fs_context *)ERR_PTR(-ENOMEM);
  // The copied bytes may show the source's mutex as locked, so the copy starts with a fresh one.
  mutex_init(&fc->uapi_mutex);
  // These three pointers still belong to the source. Cleared, they keep a failed dup from
  // releasing the source's data through put_fs_context; the copy starts without a source string.
  fc->fs_private = nullptr;
  fc->sb_private = nullptr;
  fc->source = nullptr;
  filesystem_type_get(fc->fs_type);
  net_ns_get(fc->net_ns);
  get_user_ns(fc->user_ns);
  cred_get(fc->cred);
  // Both contexts write to the same ring, so a message logged through one can be taken through the
  // other.
  if (fc->log.ring) atomic_inc(&fc->log.ring->usage);
  // The copy is released on its own, so it holds its root as the original does.
  if (fc->root) {
    atomic_inc(&fc->root->d_sb->s_active);
    dget(fc->root);
  }
  int ret = fc->ops->dup(fc, src_fc);
  if (ret < 0) {
    put_fs_context(fc);
    return (struct fs_context *)ERR_PTR(ret);
  }
  return fc;
}

// For callers that hold the superblock's s_umount lock, which deactivate_locked_super releases.
// Root must be set; it is cleared so that a later put_fs_context does not drop it again.
void fs_context_drop_locked_root(struct fs_context *fc) {
  struct super_block *sb = fc->root->d_sb;
  dput(fc->root);
  fc->root = nullptr;
  deactivate_locked_super(sb);
}

// Strips the creation parameters and private data from a context that lives on for
// reconfiguration. Root, log, namespaces, credentials and type stay held until put_fs_context.
void fs_context_clean(struct fs_context *fc) {
  if (fc->needs_free && fc->ops && fc->ops->free) fc->ops->free(fc);
  // Keeps put_fs_context from calling free a second time for the data just released.
  fc->needs_free = false;
  fc->fs_private = nullptr;
  fc->sb_private = nullptr;
  fc->sb_flags = 0;
  kfree(fc->source);
  fc->source = nullptr;
  fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
  fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

// ---- parameters -----------------------------------------------------------------------------------

namespace {

// The superblock-flag keywords the core takes before the filesystem sees a parameter.
struct sb_flag_word {
  const char *name;
  unsigned int flag;
};
constexpr sb_flag_word sb_flags_set[] = {
    {"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK}, {"ro", SB_RDONLY}, {"sync", SB_SYNCHRONOUS},
};
// These words clear the flags that the table above sets: "rw" undoes "ro" and "async" undoes
// "sync", while "dirsync" has no opposite here.
constexpr sb_flag_word sb_flags_clear[] = {
    {"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK}, {"rw", SB_RDONLY},
};

unsigned int lookup_sb_flag(const sb_flag_word *words, size_t n, const char *key) {
  for (size_t i = 0; i < n; i++)
    if (strcmp(words[i].name, key) == 0) return words[i].flag;
  // Zero means "no such word", so a table entry must carry a nonzero flag.
  return 0;
}

// "source", taken over by the context: 0 or -EINVAL.
int take_source(struct fs_context *fc, struct fs_parameter *param, const char *non_string, const char *multiple) {
  if (param->type != fs_value_is_string) return invalf(fc, "%s", non_string);
  if (fc->source) return invalf(fc, "%s", multiple);
  // The string moves to the context; the null left behind makes the caller's later kfree of the
  // parameter harmless.
  fc->source = param->string;
  param->string = nullptr;
  return 0;
}

} // namespace

// Tries the flag words first, then the filesystem's parser, and "source" last, so a filesystem may
// handle "source" itself. Only -ENOPARAM from the parser lets the search go on; success or another
// error is final.
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param) {
  if (!param->key) return invalf(fc, "Unnamed parameter\n");
  unsigned int flag = lookup_sb_flag(sb_flags_set, ARRAY_SIZE(sb_flags_set), param->key);
  if (flag) {
    fc->sb_flags |= flag;
    fc->sb_flags_mask |= flag;
    return 0;
  }
  flag = lookup_sb_flag(sb_flags_clear, ARRAY_SIZE(sb_flags_clear), param->key);
  if (flag) {
    fc->sb_flags &= ~flag;
    // The mask records that the flag was named, whichever way it was set. After "ro" and then
    // "rw", SB_RDONLY is clear in sb_flags but present in the mask.
    fc->sb_flags_mask |= flag;
    return 0;
  }
  if (fc->ops && fc->ops->parse_param) {
    int ret = fc->ops->parse_param(fc, param);
    if (ret != -ENOPARAM) return ret;
  }
  if (strcmp(param->key, "source") == 0) return take_source(fc, param, "VFS: Non-string source", "VFS: Multiple sources");
  return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

// A null value makes a flag parameter; a non-null value of length 0 makes an empty string, which
// is not the same thing.
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size) {
  struct fs_parameter param = {};
  param.key = key;
  param.type = fs_value_is_flag;
  if (value) {
    param.string = (char *)kmemdup_nul(value, v_size, GFP_KERNEL);
    if (!param.string) return -ENOMEM;
    param.type = fs_value_is_string;
    param.size = v_size;
  }
  int ret = vfs_parse_fs_param(fc, &param);
  // Frees the string unless a parser took it over and left null in its place.
  kfree(param.string);
  return ret;
}

// Splits a comma-separated option string and feeds the pieces in one by one. "ro,,size=5,=x" gives
// the flag "ro" and "size" with "5"; the empty piece and the one without a key are skipped.
int generic_parse_monolithic(struct fs_context *fc, void *data) {
  if (!data) return 0;
  // Split a copy, so that the caller's text (which may be read-only) stays as it was.
  char *options = kstrdup((const char *)data, GFP_KERNEL);
  if (!options) return -ENOMEM;
  int ret = 0;
  char *rest = options;
  while (rest) {
    char *key = rest;
    char *comma = strchr(rest, ',');
    if (comma) {
      *comma = 0;
      rest = comma + 1;
    } else {
      rest = nullptr;
    }
    if (!*key) continue;
    // Splits at the first '=', so "opt=a=b" gives the value "a=b".
    char *value = strchr(key, '=');
    size_t v_len = 0;
    if (value) {
      if (value == key) continue;
      *value++ = 0;
      v_len = strlen(value);
    }
    ret = vfs_parse_fs_string(fc, key, value, v_len);
    // Options before the failing one have already taken effect on the context and are not rolled
    // back.
    if (ret < 0) break;
  }
  kfree(options);
  return ret;
}

int fs_context_parse_legacy_data(struct fs_context *fc, void *data) {
  if (fc->ops && fc->ops->parse_monolithic) return fc->ops->parse_monolithic(fc, data);
  return generic_parse_monolithic(fc, data);
}

// ---- the legacy adapter ---------------------------------------------------------------------------

namespace {

// The kind also says who owns legacy_data: the context for individual options, the caller for a
// monolithic string. Zeroed memory reads as unset.
enum legacy_param_kind : int { LEGACY_FS_UNSET_PARAMS = 0, LEGACY_FS_MONOLITHIC_PARAMS = 1, LEGACY_FS_INDIVIDUAL_PARAMS = 2 };

struct legacy_fs_context {
  char *legacy_data;  // the option page, or the caller's string
  size_t data_size;
  enum legacy_param_kind param_kind;
};

void legacy_fs_context_free(struct fs_context *fc) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  // ctx is null when legacy_fs_context_dup failed and put_fs_context is clearing up the copy.
  if (ctx && ctx->param_kind == LEGACY_FS_INDIVIDUAL_PARAMS) kfree(ctx->legacy_data);
  kfree(ctx);
}

int legacy_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc) {
  struct legacy_fs_context *src = (struct legacy_fs_context *)src_fc->fs_private;
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)kmemdup(src, sizeof(*src), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  if (ctx->param_kind == LEGACY_FS_INDIVIDUAL_PARAMS) {
    ctx->legacy_data = (char *)kmemdup(src->legacy_data, src->data_size, GFP_KERNEL);
    if (!ctx->legacy_data) {
      kfree(ctx);
      return -ENOMEM;
    }
  }
  // Stored only on success, so after a failure fs_private stays null and nothing is freed twice.
  fc->fs_private = ctx;
  return 0;
}

// Individual options are gathered as ",key[=value]" into one option page.
int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  if (strcmp(param->key, "source") == 0)
    return take_source(fc, param, "VFS: Legacy: Non-string source", "VFS: Legacy: Multiple sources");
  if (ctx->param_kind == LEGACY_FS_MONOLITHIC_PARAMS)
    return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");
  size_t len = strlen(param->key);
  switch (param->type) {
  case fs_value_is_string: len += 1 + param->size; break;
  case fs_value_is_flag: break;
  default: return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
  }
  // The 2 covers the leading comma and the terminator. For "size" with "10", len is 4 + 1 + 2 = 7;
  // ",size=10" takes 8 bytes and its terminator a ninth.
  if (ctx->data_size + len + 2 > PAGE_SIZE) return invalf(fc, "VFS: Legacy: Cumulative options too large");
  // A comma inside a key or value would read as the start of another option in the joined text.
  if (strchr(param->key, ',') || (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
    return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
  if (!ctx->legacy_data) {
    ctx->legacy_data = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!ctx->legacy_data) return -ENOMEM;
  }
  char *p = ctx->legacy_data + ctx->data_size;
  *p++ = ',';
  size_t key_len = strlen(param->key);
  memcpy(p, param->key, key_len);
  p += key_len;
  if (param->type == fs_value_is_string) {
    *p++ = '=';
    memcpy(p, param->string, param->size);
    p += param->size;
  }
  *p = 0;
  // The size leaves out the terminator, so the next option's comma overwrites it and the text
  // stays one string.
  ctx->data_size = (size_t)(p - ctx->legacy_data);
  // Nothing can fail between allocating the page and this line, so an allocated page is always
  // seen as owned by legacy_fs_context_free.
  ctx->param_kind = LEGACY_FS_INDIVIDUAL_PARAMS;
  return 0;
}

// Accepted once, and only before any individual option has been stored; "source" does not count,
// as it leaves the kind unset.
int legacy_parse_monolithic(struct fs_context *fc, void *data) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  if (ctx->param_kind != LEGACY_FS_UNSET_PARAMS) {
    pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
    return -EINVAL;
  }
  // Only the pointer is kept, so the caller's data must stay valid until the legacy mount or
  // remount call has used it.
  ctx->legacy_data = (char *)data;
  ctx->param_kind = LEGACY_FS_MONOLITHIC_PARAMS;
  return 0;
}

int legacy_get_tree(struct fs_context *fc) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  struct dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->legacy_data);
  if (IS_ERR(root)) return PTR_ERR(root);
  BUG_ON(!root->d_sb);
  // The context now owns this root together with its active superblock, and put_fs_context
  // releases both.
  fc->root = root;
  return 0;
}

int legacy_reconfigure(struct fs_context *fc) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  struct super_block *sb = fc->root->d_sb;
  // A filesystem without remount_fs accepts the change without being asked.
  if (!sb->s_op->remount_fs) return 0;
  // remount_fs gets the address of the context's flags and may alter them. fs_context_clean leaves
  // fs_private null, in which case no option text is passed.
  return sb->s_op->remount_fs(sb, (int *)&fc->sb_flags, ctx ? ctx->legacy_data : nullptr);
}

const struct fs_context_callbacks legacy_fs_context_ops = {
    .free = legacy_fs_context_free,
    .dup = legacy_fs_context_dup,
    .parse_param = legacy_parse_param,
    .parse_monolithic = legacy_parse_monolithic,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

int legacy_init_fs_context(struct fs_context *fc) {
  fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL_ACCOUNT);
  if (!fc->fs_private) return -ENOMEM;
  // Set after the allocation, so a failure leaves ops as it was and no legacy callback sees a null
  // private pointer.
  fc->ops = &legacy_fs_context_ops;
  return 0;
}

} // namespace

bool fs_context_is_legacy(const struct fs_context *fc) { return fc->ops == &legacy_fs_context_ops; }

// Runs the type's own setup, or the legacy one for a type that has none.
int fs_context_init_callbacks(struct fs_context *fc) {
  int (*init_fs_context)(struct fs_context *) = fc->fs_type->init_fs_context;
  if (!init_fs_context) init_fs_context = legacy_init_fs_context;
  return init_fs_context(fc);
}
