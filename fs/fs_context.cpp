// Filesystem contexts: creation for a new mount, a submount or a
// reconfiguration, release, the "source" parameter, and the adapter that
// gives types with only the legacy mount entry a context.
#include "nolvo/fs_context.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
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

namespace {

// Smallest form: messages go to the kernel log at error, warning or notice level; the message ring comes with context files.
__printf(4, 5) void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  const char *sep = prefix ? ": " : "";
  if (!prefix) prefix = "";
  switch (level) {
  case 'e': pr_err("%s%s%pV\n", prefix, sep, &vaf); break;
  case 'w': pr_warn("%s%s%pV\n", prefix, sep, &vaf); break;
  default: pr_notice("%s%s%pV\n", prefix, sep, &vaf); break;
  }
  va_end(args);
}

#define invalf(fc, fmt, ...) (logfc((fc)->log.ring, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__), -EINVAL)

int legacy_init_fs_context(struct fs_context *fc);

struct net_namespace *current_net_ns(void) {
  struct nsproxy *ns = current_task->nsproxy;
  return ns ? ns->net_space : nullptr;
}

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
  case FS_CONTEXT_FOR_SUBMOUNT: fc->user_ns = get_user_ns(reference->d_sb->s_user_ns); break;
  case FS_CONTEXT_FOR_RECONFIGURE:
    atomic_inc(&reference->d_sb->s_active);
    fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
    fc->root = dget(reference);
    break;
  }
  int (*init_fs_context)(struct fs_context *) = fc->fs_type->init_fs_context;
  if (!init_fs_context) init_fs_context = legacy_init_fs_context;
  int ret = init_fs_context(fc);
  if (ret < 0) {
    put_fs_context(fc);
    return (struct fs_context *)ERR_PTR(ret);
  }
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

void fc_log_put(struct fc_log *log) {
  if (!log || !atomic_dec_and_test(&log->usage)) return;
  for (int i = 0; i < 8; i++)
    if (log->owned_mask & (1u << i)) kfree(log->buffer[i]);
  kfree(log);
}

void put_fs_context(struct fs_context *fc) {
  if (fc->root) {
    struct super_block *sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_super(sb);
  }
  if (fc->needs_free && fc->ops && fc->ops->free) fc->ops->free(fc);
  net_ns_put(fc->net_ns);
  put_user_ns(fc->user_ns);
  cred_put(fc->cred);
  fc_log_put(fc->log.ring);
  filesystem_type_put(fc->fs_type);
  kfree(fc->source);
  kfree(fc);
}

// ---- parameters -----------------------------------------------------------------------------------

namespace {

// "source", taken over by the context: 0 or -EINVAL.
int take_source(struct fs_context *fc, struct fs_parameter *param, const char *non_string, const char *multiple) {
  if (param->type != fs_value_is_string) return invalf(fc, "%s", non_string);
  if (fc->source) return invalf(fc, "%s", multiple);
  fc->source = param->string;
  param->string = nullptr;
  return 0;
}

} // namespace

// Smallest form: the filesystem's own parameters and "source"; the superblock-flag keywords come with option parsing.
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param) {
  if (!param->key) return invalf(fc, "Unnamed parameter\n");
  if (fc->ops && fc->ops->parse_param) {
    int ret = fc->ops->parse_param(fc, param);
    if (ret != -ENOPARAM) return ret;
  }
  if (strcmp(param->key, "source") == 0) return take_source(fc, param, "VFS: Non-string source", "VFS: Multiple sources");
  return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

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
  kfree(param.string);
  return ret;
}

// Smallest form: the filesystem's parse_monolithic; without one only empty data is accepted until option parsing exists (-EINVAL).
int fs_context_parse_legacy_data(struct fs_context *fc, void *data) {
  if (fc->ops && fc->ops->parse_monolithic) return fc->ops->parse_monolithic(fc, data);
  if (!data || !*(const char *)data) return 0;
  return invalf(fc, "%s: option parsing is not available", fc->fs_type->name);
}

// ---- the legacy adapter ---------------------------------------------------------------------------

namespace {

enum legacy_param_kind : int { LEGACY_FS_UNSET_PARAMS = 0, LEGACY_FS_MONOLITHIC_PARAMS = 1, LEGACY_FS_INDIVIDUAL_PARAMS = 2 };

struct legacy_fs_context {
  char *legacy_data;  // the option page, or the caller's string
  size_t data_size;
  enum legacy_param_kind param_kind;
};

void legacy_fs_context_free(struct fs_context *fc) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  if (ctx && ctx->param_kind == LEGACY_FS_INDIVIDUAL_PARAMS) kfree(ctx->legacy_data);
  kfree(ctx);
}

// Smallest form: takes "source"; other individual options come with option parsing (-EINVAL).
int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param) {
  if (strcmp(param->key, "source") == 0)
    return take_source(fc, param, "VFS: Legacy: Non-string source", "VFS: Legacy: Multiple sources");
  return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
}

int legacy_parse_monolithic(struct fs_context *fc, void *data) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  if (ctx->param_kind != LEGACY_FS_UNSET_PARAMS) {
    pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
    return -EINVAL;
  }
  ctx->legacy_data = (char *)data;
  ctx->param_kind = LEGACY_FS_MONOLITHIC_PARAMS;
  return 0;
}

int legacy_get_tree(struct fs_context *fc) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  struct dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->legacy_data);
  if (IS_ERR(root)) return PTR_ERR(root);
  BUG_ON(!root->d_sb);
  fc->root = root;
  return 0;
}

int legacy_reconfigure(struct fs_context *fc) {
  struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
  struct super_block *sb = fc->root->d_sb;
  if (!sb->s_op->remount_fs) return 0;
  return sb->s_op->remount_fs(sb, (int *)&fc->sb_flags, ctx ? ctx->legacy_data : nullptr);
}

const struct fs_context_callbacks legacy_fs_context_ops = {
    .free = legacy_fs_context_free,
    .parse_param = legacy_parse_param,
    .parse_monolithic = legacy_parse_monolithic,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

int legacy_init_fs_context(struct fs_context *fc) {
  fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL_ACCOUNT);
  if (!fc->fs_private) return -ENOMEM;
  fc->ops = &legacy_fs_context_ops;
  return 0;
}

} // namespace
