// Kernel objects: the counted record behind every sysfs directory, the
// set (kset) that groups objects and is itself one, the kind table through
// which an embedding object supplies its release and attribute callbacks,
// and the registry of the namespace types objects may be tagged with.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/gfp.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct kernfs_node;
struct kset;
struct kobject_kind;
struct sysfs_ops;
struct sysfs_attribute;
struct sysfs_attribute_group;
struct uevent_env;
struct sock;

struct kobject {
  const char *name;             // owned; never contains '/'
  struct list_head entry;       // in the kset's members
  struct kobject *parent;       // counted while set
  struct kset *kset;            // counted (its kobject) while a member
  const struct kobject_kind *kind;
  struct kernfs_node *node;     // the sysfs directory, or null
  refcount_t refcount;
  bool initialized : 1;
  bool in_sysfs : 1;
  bool add_uevent_sent : 1;
  bool remove_uevent_sent : 1;
  bool uevent_suppress : 1;
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

// Namespace types objects' directories may be tagged with.
enum kobj_ns_type : int {
  KOBJ_NS_TYPE_NONE = 0,
  KOBJ_NS_TYPE_NET = 1,
  KOBJ_NS_TYPES = 2,
};

struct kobject_ns_type_ops {
  enum kobj_ns_type type;
  bool (*may_mount)(void);
  void *(*grab_current)(void);
  const void *(*netlink_ns)(struct sock *sk);
  const void *(*initial)(void);
  void (*drop)(void *ns);
};

// The slots of an object's kind, in order.
struct kobject_kind {
  void (*release)(struct kobject *kobj);  // frees the embedding object
  const struct sysfs_ops *sysfs_ops;
  struct sysfs_attribute **default_attrs;              // null-terminated
  const struct sysfs_attribute_group **default_groups; // null-terminated
  // The namespace type the object's children are tagged with.
  const struct kobject_ns_type_ops *(*child_ns_type)(struct kobject *kobj);
  // The namespace tag of the object itself.
  const void *(*namespace_of)(struct kobject *kobj);
  void (*get_ownership)(struct kobject *kobj, u32 *uid, u32 *gid);
};

// The uevent hooks of a set, in slot order.
struct kset_uevent_hooks {
  int (*filter)(struct kset *kset, struct kobject *kobj);          // 0 drops the event
  const char *(*name)(struct kset *kset, struct kobject *kobj);    // the subsystem name
  int (*uevent)(struct kset *kset, struct kobject *kobj, struct uevent_env *env);
};

struct kset {
  struct list_head members;
  struct kobject kobj;
  const struct kset_uevent_hooks *uevent_hooks;
};

static inline struct kset *to_kset(struct kobject *kobj) {
  return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

// Attributes of plain kobjects: show and store of their own.
struct kobject_attribute;
extern const struct sysfs_ops kobj_sysfs_ops;
extern const struct kobject_kind plain_kobject_kind;
extern const struct kobject_kind kset_default_kind;

// ---- kobjects -------------------------------------------------------------------------------------

void kobject_init(struct kobject *kobj, const struct kobject_kind *kind);
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
int kobject_format_name(struct kobject *kobj, const char *fmt, va_list args) __printf(2, 0);
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, const struct kobject_kind *kind, struct kobject *parent,
                         const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
struct kobject *kobject_get(struct kobject *kobj);
struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
void kobject_del(struct kobject *kobj);
// "/x/y/z", newly allocated, or null (also when an ancestor has no name).
char *kobject_get_path(struct kobject *kobj, gfp_t gfp);
int kobject_rename(struct kobject *kobj, const char *new_name);
int kobject_move(struct kobject *kobj, struct kobject *new_parent);
void kobject_owner_ids(struct kobject *kobj, u32 *uid, u32 *gid);
// The namespace tag the object's directory carries, or null.
const void *kobject_namespace(struct kobject *kobj);

// ---- sets -----------------------------------------------------------------------------------------

void kset_prepare(struct kset *kset);
int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_hooks *hooks, struct kobject *parent);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

// ---- namespace types ------------------------------------------------------------------------------

int kobj_ns_type_register(const struct kobject_ns_type_ops *ops);
bool kobj_ns_type_registered(enum kobj_ns_type type);
const struct kobject_ns_type_ops *kobj_child_ns_ops(struct kobject *parent);
const struct kobject_ns_type_ops *kobj_ns_ops(struct kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

// ---- uevents --------------------------------------------------------------------------------------

enum kobject_action : int {
  KOBJ_ADD = 0,
  KOBJ_REMOVE = 1,
  KOBJ_CHANGE = 2,
  KOBJ_MOVE = 3,
  KOBJ_ONLINE = 4,
  KOBJ_OFFLINE = 5,
  KOBJ_BIND = 6,
  KOBJ_UNBIND = 7,
};

#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048
#define UEVENT_HELPER_PATH_LEN 256

// The environment of one event.  The list has one slot more than it may
// fill, so that it always ends in a null, also when the helper gets it.
struct uevent_env {
  char *argv[3];
  // The helper's path as it was when the event was built: the helper is
  // started later, and the global path may be rewritten meanwhile.
  char helper_path[UEVENT_HELPER_PATH_LEN];
  char *envp[UEVENT_NUM_ENVP + 1];
  int envp_idx;
  char buf[UEVENT_BUFFER_SIZE];
  int buflen;
};

extern const char *const kobject_actions[8];
// The helper started for every event ("" disables it) and the number of the last event.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern u64 uevent_seqnum;

int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
// Appends "key=value" text: 0, or -ENOMEM with a warning when the list or the buffer is full.
int add_uevent_var(struct uevent_env *env, const char *fmt, ...) __printf(2, 3);
u64 uevent_next_seqnum(void);
// A synthetic event from the text written to a "uevent" file: 0 or an error.
int kobject_uevent_from_text(struct kobject *kobj, const char *buf, size_t count);

// Sends a clone of the buffer on every uevent socket of the initial user
// namespace's network namespaces: 0 or the first error; consumes the buffer.
struct skbuff;
int broadcast_uevent(struct skbuff *skb, u32 port, u32 group, gfp_t allocation);

// Test seams: the message as it would go out on the uevent sockets (header,
// zero byte, the variables), and the helper's start with its environment
// (the seam owns nothing; the environment is freed after it returns).
extern void (*uevent_message_hook)(const char *msg, size_t len);
extern int (*uevent_helper_hook)(struct uevent_env *env);

// The /sys/fs directory object.
extern struct kobject *fs_kobj;
