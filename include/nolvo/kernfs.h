// Kernfs: in-memory trees of directories, files and symbolic links that a
// user (sysfs) builds node by node, with opaque owner data on each node and
// an operation table on each file.  Operations on a node run under an
// active reference, so a removal can deactivate the node, wait for the
// operations in flight and drain the open files before it unlinks it.
// Trees are mounted as filesystem instances whose inodes mirror the nodes.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/err.h"
#include "nolvo/fs_attr.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rbtree.h"
#include "nolvo/idr.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct dentry;
struct file;
struct inode;
struct seq_file;
struct super_block;
struct fs_context;
struct poll_table;
struct vm_area_struct;
struct vm_operations_struct;
struct kernfs_iattrs;
struct kernfs_tree;
struct kernfs_open_set;
struct kernfs_file_handle;
struct kernfs_file_ops;

// Bits of a node's `flags`.
enum : u16 {
  KERNFS_DIR = 0x0001,
  KERNFS_FILE = 0x0002,
  KERNFS_LINK = 0x0004,
  KERNFS_TYPE_MASK = 0x000f,
  KERNFS_ACTIVATED = 0x0010,      // made visible once
  KERNFS_NS = 0x0020,             // children carry namespace tags
  KERNFS_HAS_SEQ_SHOW = 0x0040,
  KERNFS_HAS_MMAP = 0x0080,
  KERNFS_SUICIDAL = 0x0400,       // self-removal claimed
  KERNFS_SUICIDED = 0x0800,       // self-removal done
  KERNFS_EMPTY_DIR = 0x1000,      // a mount point: nothing can be added
  KERNFS_HAS_RELEASE = 0x2000,
};

// The active count of a new node, and what deactivation adds: the most
// negative value plus one.  Activation adds INT_MAX, bringing an idle node to 0.
#define KERNFS_DEACTIVATED_BIAS ((int)0x80000001)
static_assert(KERNFS_DEACTIVATED_BIAS == -2147483647);

struct kernfs_node {
  atomic_t ref_count;           // plain references; the node goes with the last
  atomic_t active_ref;          // operations in flight; negative once deactivated
  struct kernfs_node *parent;   // holds a reference; null only for a root
  const char *name;             // constant names are referenced, others owned
  struct rb_tree_node sibling_link;  // in the parent's children; empty when unlinked
  const void *ns_tag;
  u32 name_hash;                // of (name, ns_tag): 2 .. 0x7ffffffe
  union {
    struct {
      int subdir_count;          // child directories
      struct rb_tree_root children;
      struct kernfs_tree *tree;
    } dir;
    struct {
      struct kernfs_node *link_target;  // holds a reference
    } symlink;
    struct {
      const struct kernfs_file_ops *file_ops;
      struct kernfs_open_set *open_set;  // null while nobody has it open
      s64 file_size;
      struct kernfs_node *next_pending_notify;  // null when not queued
    } file;
  };
  void *owner_data;
  u64 node_id;                  // low 32 bits: inode number; high: generation
  u16 flags;
  u16 mode;
  struct kernfs_iattrs *attrs;
};

static inline unsigned int kernfs_type(const struct kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }
static inline u32 kernfs_ino(const struct kernfs_node *kn) { return (u32)kn->node_id; }
static inline u32 kernfs_gen(const struct kernfs_node *kn) { return (u32)(kn->node_id >> 32); }
// Whether new operations may start on the node.
static inline bool kernfs_active(const struct kernfs_node *kn) { return atomic_read(&kn->active_ref) >= 0; }

// Bits of a tree's `flags`.
enum : unsigned int {
  KERNFS_TREE_DEFER_ACTIVATION = 0x1,   // new nodes stay invisible until activated
  KERNFS_TREE_EXTRA_OPEN_CHECK = 0x2,   // opens must match the mode and the operations
  KERNFS_TREE_EXPORT_HANDLES = 0x4,     // mounts offer file-handle export
  KERNFS_TREE_USER_XATTR = 0x8,         // "user." extended attributes are supported
};

// The directory operations a tree may offer, in slot order.
struct kernfs_tree_ops {
  int (*show_options)(struct seq_file *sf, struct kernfs_tree *tree);
  int (*mkdir)(struct kernfs_node *parent, const char *name, u16 mode);
  int (*rmdir)(struct kernfs_node *kn);
  int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
  int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_tree *tree);
};

struct kernfs_tree {
  struct kernfs_node *root_node;
  unsigned int flags;
  struct idr ino_ids;           // inode numbers to nodes, handed out cyclically
  u32 last_id;
  u32 generation;               // from 1; steps when the numbers wrap
  const struct kernfs_tree_ops *tree_ops;
  struct list_head supers;      // kernfs_mount_info of the live mounts
  struct wait_queue_head deactivate_waitq;
};

// The operations of a file node, in slot order.
struct kernfs_file_ops {
  int (*open)(struct kernfs_file_handle *of);
  void (*release)(struct kernfs_file_handle *of);
  int (*seq_show)(struct seq_file *sf, void *v);
  void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
  void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
  void (*seq_stop)(struct seq_file *sf, void *v);
  ssize_t (*read)(struct kernfs_file_handle *of, char *buf, size_t bytes, loff_t off);
  size_t atomic_write_len;      // 0: writes are cut to 4096 bytes
  bool prealloc;                // one buffer per open file, made at open
  ssize_t (*write)(struct kernfs_file_handle *of, char *buf, size_t bytes, loff_t off);
  unsigned int (*poll)(struct kernfs_file_handle *of, struct poll_table *pt);
  int (*mmap)(struct kernfs_file_handle *of, struct vm_area_struct *vma);
};

// One open file description of a kernfs file.
struct kernfs_file_handle {
  struct kernfs_node *node;
  struct file *file;
  struct seq_file *seq_file;    // every kernfs file has one; its private data is this handle
  void *priv;                   // the node's operations'
  struct mutex mutex;           // "&of->mutex": one operation at a time
  struct mutex prealloc_mutex;  // "&of->prealloc_mutex": guards prealloc_buffer
  int event;                    // the open set's event seen at the last read
  struct list_head list;        // in the open set's handles
  char *prealloc_buffer;        // atomic_write_len + 1 bytes, or 4097
  size_t atomic_write_len;
  bool mapped : 1;
  bool released : 1;            // release has run for this handle
  const struct vm_operations_struct *saved_vm_ops;
};

// ---- references -----------------------------------------------------------------------------------

void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_active_ref_get(struct kernfs_node *kn);
void kernfs_active_ref_put(struct kernfs_node *kn);
// Adds an active reference back without a check (undoes a put made to
// break one's own protection).
void kernfs_active_ref_restore(struct kernfs_node *kn);

// ---- creation -------------------------------------------------------------------------------------

struct kernfs_tree *kernfs_tree_create(const struct kernfs_tree_ops *tree_ops, unsigned int flags,
                                       void *owner_data);
void kernfs_tree_destroy(struct kernfs_tree *tree);
static inline struct kernfs_node *kernfs_tree_root(struct kernfs_tree *tree) { return tree->root_node; }
// The tree a node belongs to.
struct kernfs_tree *kernfs_tree_of(struct kernfs_node *kn);

struct kernfs_node *kernfs_make_dir(struct kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
                                    void *owner_data, const void *ns_tag);
struct kernfs_node *kernfs_make_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *kernfs_make_file(struct kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
                                     s64 size, const struct kernfs_file_ops *ops, void *owner_data,
                                     const void *ns_tag);
struct kernfs_node *kernfs_make_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);
// Makes lookups in a directory without children namespace-tagged.
void kernfs_enable_ns(struct kernfs_node *kn);
void kernfs_activate_subtree(struct kernfs_node *kn);

// ---- lookup ---------------------------------------------------------------------------------------

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns_tag);
static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *parent, const char *name) {
  return kernfs_find_and_get_ns(parent, name, nullptr);
}
struct kernfs_node *kernfs_walk_path(struct kernfs_node *parent, const char *path, const void *ns_tag);
struct kernfs_node *kernfs_node_by_id(struct kernfs_tree *tree, u64 id);
struct kernfs_node *kernfs_parent_get(struct kernfs_node *kn);
struct kernfs_node *kernfs_node_of_dentry(struct dentry *dentry);
struct kernfs_tree *kernfs_tree_of_superblock(struct super_block *sb);
// The ordering hash of a name in a directory: never 0, 1 or 0x7fffffff.
u32 kernfs_hash_name(const char *name, const void *ns_tag);

// ---- removal and renaming -------------------------------------------------------------------------

void kernfs_remove_node(struct kernfs_node *kn);
int kernfs_remove_child(struct kernfs_node *parent, const char *name, const void *ns_tag);
bool kernfs_remove_self_node(struct kernfs_node *kn);
int kernfs_move_node(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns_tag);

// ---- names and paths ------------------------------------------------------------------------------

// Each returns the length of the full text, as a truncating copy does.
int kernfs_node_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
static inline int kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen) {
  return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
void kernfs_print_name_cont(struct kernfs_node *kn);
void kernfs_print_path_cont(struct kernfs_node *kn);

// ---- open files -----------------------------------------------------------------------------------

// The handle of an open kernfs file, from its sequential file.
struct kernfs_file_handle *kernfs_handle_of_seq(struct seq_file *sf);
unsigned int kernfs_default_poll(struct kernfs_file_handle *of, struct poll_table *pt);
// Announces a change of a file's content to pollers and watchers.
void kernfs_notify(struct kernfs_node *kn);

// ---- attributes and mounts ------------------------------------------------------------------------

int kernfs_set_attrs(struct kernfs_node *kn, const struct attr_request *attr);
// The request that gives a node another owner and group.
static inline struct attr_request kernfs_owner_request(u32 uid, u32 gid) {
  struct attr_request attr = {};
  attr.valid = AR_UID | AR_GID;
  attr.uid = uid;
  attr.gid = gid;
  return attr;
}
int kernfs_xattr_read(struct kernfs_node *kn, const char *name, void *value, size_t size);
int kernfs_xattr_write(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags);

// The filesystem's part of a mount request.
struct kernfs_mount_request {
  struct kernfs_tree *tree;
  const void *ns_tag;
  unsigned int magic;
  bool new_sb_created;
};
int kernfs_mount_get_tree(struct fs_context *fc);
void kernfs_mount_request_free(struct fs_context *fc);
void kernfs_mount_kill(struct super_block *sb);
const void *kernfs_mount_ns_tag(struct super_block *sb);
struct dentry *kernfs_node_to_dentry(struct kernfs_node *kn, struct super_block *sb);
// The inode of a node in a mounted instance (a new reference), or null.
struct inode *kernfs_inode_get(struct super_block *sb, struct kernfs_node *kn);

// Start-up: the node and attribute caches.
void kernfs_init(void);
