// The sysfs tree and filesystem: the tree made at start-up (with the
// extra open check), the "sysfs" type, and mounts that each show the
// directories tagged for one network namespace.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "net/net_namespace.h"
#include "sysfs_internal.h"

static struct kernfs_tree *sysfs_tree;
struct kernfs_node *sysfs_root_node;

static int sysfs_get_tree(struct fs_context *fc) {
  struct kernfs_mount_request *req = (struct kernfs_mount_request *)fc->fs_private;
  int ret = kernfs_mount_get_tree(fc);
  if (ret) return ret;
  if (req->new_sb_created) fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
  return 0;
}

static void sysfs_fs_context_free(struct fs_context *fc) {
  struct kernfs_mount_request *req = (struct kernfs_mount_request *)fc->fs_private;
  if (req->ns_tag) kobj_ns_drop(KOBJ_NS_TYPE_NET, (void *)req->ns_tag);
  kernfs_mount_request_free(fc);
  kfree(req);
}

static const struct fs_context_callbacks sysfs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(struct fs_context *fc) {
  // The kernel's own mounts are always allowed.
  if (!(fc->sb_flags & SB_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET)) return -EPERM;
  struct kernfs_mount_request *req = (struct kernfs_mount_request *)kzalloc(sizeof(*req), GFP_KERNEL);
  if (!req) return -ENOMEM;
  // The mount shows the objects tagged with the caller's network namespace.
  req->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
  req->tree = sysfs_tree;
  req->magic = SYSFS_MAGIC;
  // The mount belongs to the user namespace that owns that network
  // namespace, not to the caller's.
  if (req->ns_tag) {
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(((const struct net_namespace *)req->ns_tag)->user_ns);
  }
  fc->fs_private = req;
  fc->ops = &sysfs_context_ops;
  fc->global = true;
  return 0;
}

static void sysfs_kill_sb(struct super_block *sb) {
  void *ns_tag = (void *)kernfs_mount_ns_tag(sb);
  kernfs_mount_kill(sb);
  kobj_ns_drop(KOBJ_NS_TYPE_NET, ns_tag);
}

struct fs_type sysfs_fs_type = {
    .name = "sysfs",
    .flags = fs_type_userns_mountable,
    .init_fs_context = sysfs_init_fs_context,
    .kill_sb = sysfs_kill_sb,
};

int __init sysfs_init(void) {
  struct kernfs_tree *tree = kernfs_tree_create(nullptr, KERNFS_TREE_EXTRA_OPEN_CHECK, nullptr);
  if (IS_ERR(tree)) return (int)PTR_ERR(tree);
  sysfs_tree = tree;
  sysfs_root_node = tree->root_node;
  int err = register_filesystem(&sysfs_fs_type);
  if (err) {
    kernfs_tree_destroy(tree);
    sysfs_tree = nullptr;
    sysfs_root_node = nullptr;
    return err;
  }
  return 0;
}
