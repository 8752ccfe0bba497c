// Filesystem contexts: everything needed to create an instance, mount a
// submount or reconfigure an instance — type, superblock flags and which
// of them count, source, the filesystem's parse state, and the requester's
// credentials and namespaces.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"

struct fs_context;
struct fs_type;
struct dentry;
struct user_namespace;
struct net_namespace;
struct cred;
struct module;
struct file;
struct filename;

// What a context is for (`purpose`).
enum fs_context_purpose : u8 {
  FS_CONTEXT_FOR_MOUNT = 0,
  FS_CONTEXT_FOR_SUBMOUNT = 1,
  FS_CONTEXT_FOR_RECONFIGURE = 2,
};

// Phases of a context driven through its context file (`phase`).
enum fs_context_phase : u8 {
  FS_CONTEXT_CREATE_PARAMS = 0,
  FS_CONTEXT_CREATING = 1,
  FS_CONTEXT_AWAITING_MOUNT = 2,
  FS_CONTEXT_AWAITING_RECONF = 3,
  FS_CONTEXT_RECONF_PARAMS = 4,
  FS_CONTEXT_RECONFIGURING = 5,
  FS_CONTEXT_FAILED = 6,
};

// Kinds of parameter value (`type` of fs_parameter).
enum fs_value_type : u8 {
  fs_value_is_undefined = 0,
  fs_value_is_flag = 1,
  fs_value_is_string = 2,
  fs_value_is_blob = 3,
  fs_value_is_filename = 4,
  fs_value_is_file = 5,
};

// One parameter handed to the parsers; a parser that keeps the value
// clears the pointer.
struct fs_parameter {
  const char *key;
  enum fs_value_type type;
  union {
    char *string;
    void *blob;
    struct filename *name;
    struct file *file;
  };
  size_t size;
  int dirfd;
};

// The messages of a context file, shared by a context and its duplicates.
struct fc_log {
  atomic_t usage;
  u8 head;        // messages written
  u8 tail;        // messages read or dropped
  u8 owned_mask;  // slots whose text the ring frees
  struct module *owner;
  char *buffer[8];
};

// Where a context's messages go: the ring of its context file (null
// otherwise: the kernel log), each message prefixed with the type name.
struct fs_log {
  const char *prefix;
  struct fc_log *ring;
};

// The filesystem's side of a context.  Any slot may be null.
struct fs_context_callbacks {
  void (*free)(struct fs_context *fc);
  int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
  // -ENOPARAM: not the filesystem's parameter.
  int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
  int (*parse_monolithic)(struct fs_context *fc, void *data);
  // Sets fc->root, with the instance's s_umount held for writing.
  int (*get_tree)(struct fs_context *fc);
  int (*reconfigure)(struct fs_context *fc);
};
static_assert(__builtin_offsetof(struct fs_context_callbacks, reconfigure) == 5 * sizeof(void *));

struct fs_context {
  const struct fs_context_callbacks *ops;
  struct mutex uapi_mutex;        // "&fc->uapi_mutex"
  struct fs_type *fs_type;        // a module reference is held
  void *fs_private;
  void *search_key;
  struct dentry *root;            // a reference is held
  struct user_namespace *user_ns; // a reference is held
  struct net_namespace *net_ns;   // a reference is held
  const struct cred *cred;        // a reference is held
  struct fs_log log;              // prefix: the type name; ring: only for context files
  const char *source;             // owned
  void *sb_private;
  unsigned int sb_flags;          // SB_* wanted
  unsigned int sb_flags_mask;     // SB_* the request sets or clears
  unsigned int sb_iflags;         // SB_I_* for a new instance
  enum fs_context_purpose purpose;
  enum fs_context_phase phase;
  bool needs_free : 1;            // the free callback runs at release
  bool global : 1;                // the instance belongs to the initial user namespace
  bool legacy_api : 1;            // made by the legacy mount call
};

// New contexts, or error pointers.
struct fs_context *fs_context_for_mount(struct fs_type *type, unsigned int sb_flags);
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
                                              unsigned int sb_flags_mask);
struct fs_context *fs_context_for_submount(struct fs_type *type, struct dentry *reference);
void put_fs_context(struct fs_context *fc);
// A copy sharing the message ring (-EOPNOTSUPP without a dup callback).
struct fs_context *vfs_dup_fs_context(struct fs_context *fc);
// Drops the root, deactivating its instance, whose s_umount the caller holds for writing.
void fs_context_drop_locked_root(struct fs_context *fc);
// After a successful reconfiguration through a context file: ready for the next one.
void fs_context_clean(struct fs_context *fc);

// Parameters: one by one, or a legacy option string.
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int generic_parse_monolithic(struct fs_context *fc, void *data);
int fs_context_parse_legacy_data(struct fs_context *fc, void *data);
// Runs the type's init_fs_context, or installs the legacy adapter.
int fs_context_init_callbacks(struct fs_context *fc);
// The context of a context file, or null for any other file.
struct fs_context *fscontext_from_file(struct file *file);
// Whether the context uses the adapter for types with only a legacy mount entry.
bool fs_context_is_legacy(const struct fs_context *fc);

// Messages for the requester: into the ring when there is one (the oldest
// of eight unread ones is dropped), else into the kernel log at error
// ('e'), warning ('w') or notice level.
void logfc(struct fc_log *ring, const char *prefix, char level, const char *fmt, ...) __printf(4, 5);
#define errorf(fc, fmt, ...) logfc((fc)->log.ring, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) logfc((fc)->log.ring, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) logfc((fc)->log.ring, (fc)->log.prefix, 'i', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
// The same through a bare log record, for the parameter parser.
#define error_plog(l, fmt, ...) logfc((l)->ring, (l)->prefix, 'e', fmt, ##__VA_ARGS__)
#define warn_plog(l, fmt, ...) logfc((l)->ring, (l)->prefix, 'w', fmt, ##__VA_ARGS__)
#define inval_plog(l, fmt, ...) (error_plog(l, fmt, ##__VA_ARGS__), -EINVAL)

// The ring of a context file: a new one (usage 1) or null, and dropping a
// reference (the last frees the texts the ring owns).
struct fc_log *fc_log_alloc(struct module *owner);
void fc_log_put(struct fc_log *log);
// Takes the oldest unread message out of the ring: the text (null when the
// ring is empty) and whether the caller must free it.
char *fc_log_take(struct fc_log *log, bool *owned);
