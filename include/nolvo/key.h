// Keys and keyrings: small named records (secrets, tokens, sets of other
// keys) kept for users and kernel code, reachable through keyrings and
// named by serial numbers.  A key reference is a key pointer whose bit 0
// says that the holder possesses the key.
#pragma once

#include "nolvo/types.h"
#include "nolvo/assoc_array.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/mutex.h"

struct cred;
struct key;
struct seq_file;
struct user_namespace;

// The domain keys of network-namespaced key types belong to: one per
// network namespace, created with it.
struct key_domain_tag {
  struct rcu_entry rcu;
  refcount_t usage;
  bool removed;
};
// A new tag with usage 1, or null.
struct key_domain_tag *key_domain_tag_alloc(void);
// Drops a reference; the last one frees the tag after a grace period: whether it did.
bool key_domain_tag_put(struct key_domain_tag *tag);
// The owner is gone: the tag is marked removed and the owner's reference dropped.
void key_domain_tag_remove(struct key_domain_tag *tag);
extern struct key_domain_tag key_default_domain;

// ---- records -----------------------------------------------------------------------------

enum : unsigned {
  KEY_FLAG_DEAD = 0, KEY_FLAG_REVOKED = 1, KEY_FLAG_IN_QUOTA = 2, KEY_FLAG_USER_CONSTRUCT = 3,
  KEY_FLAG_ROOT_CAN_CLEAR = 4, KEY_FLAG_INVALIDATED = 5, KEY_FLAG_BUILTIN = 6,
  KEY_FLAG_ROOT_CAN_INVAL = 7, KEY_FLAG_KEEP = 8, KEY_FLAG_UID_KEYRING = 9,
};

// Allocation flags.
enum : unsigned long {
  KEY_ALLOC_QUOTA_OVERRUN = 0x01, KEY_ALLOC_NOT_IN_QUOTA = 0x02, KEY_ALLOC_BUILT_IN = 0x04,
  KEY_ALLOC_BYPASS_RESTRICTION = 0x08, KEY_ALLOC_UID_KEYRING = 0x10, KEY_ALLOC_SET_KEEP = 0x20,
};

// Permission bits of one byte, and the bytes.
enum : u32 {
  KEY_VIEW = 0x01, KEY_READ = 0x02, KEY_WRITE = 0x04, KEY_SEARCH = 0x08, KEY_LINK = 0x10, KEY_SETATTR = 0x20,
  KEY_ALL = 0x3f,
  KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
  KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000, KEY_POS_ALL = 0x3f000000,
  KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
  KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000, KEY_USR_ALL = 0x003f0000,
};
#define KEY_PERM_UNDEF 0xffffffffu

// What a caller needs of a key (key_task_permission, lookup_user_key).
enum key_need_perm : int {
  KEY_NEED_VIEW = 1, KEY_NEED_READ = 2, KEY_NEED_WRITE = 3, KEY_NEED_SEARCH = 4, KEY_NEED_LINK = 5,
  KEY_NEED_SETATTR = 6, KEY_NEED_UNLINK = 7, KEY_SYSADMIN_OVERRIDE = 8, KEY_AUTHTOKEN_OVERRIDE = 9,
  KEY_DEFER_PERM_CHECK = 10,
};
// lookup_user_key flags.
enum : unsigned { KEY_LOOKUP_CREATE = 0x01, KEY_LOOKUP_PARTIAL = 0x02 };

// Special ids.
enum : s32 {
  KEY_SPEC_THREAD_KEYRING = -1, KEY_SPEC_PROCESS_KEYRING = -2, KEY_SPEC_SESSION_KEYRING = -3,
  KEY_SPEC_USER_KEYRING = -4, KEY_SPEC_USER_SESSION_KEYRING = -5, KEY_SPEC_GROUP_KEYRING = -6,
  KEY_SPEC_REQKEY_AUTH_KEY = -7, KEY_SPEC_REQUESTOR_KEYRING = -8,
};

// Request-key default destinations stored in the credentials.
enum : int {
  KEY_REQKEY_DEFL_NO_CHANGE = -1, KEY_REQKEY_DEFL_DEFAULT = 0, KEY_REQKEY_DEFL_THREAD_KEYRING = 1,
  KEY_REQKEY_DEFL_PROCESS_KEYRING = 2, KEY_REQKEY_DEFL_SESSION_KEYRING = 3, KEY_REQKEY_DEFL_USER_KEYRING = 4,
  KEY_REQKEY_DEFL_USER_SESSION_KEYRING = 5, KEY_REQKEY_DEFL_GROUP_KEYRING = 6,
  KEY_REQKEY_DEFL_REQUESTOR_KEYRING = 7,
};

struct key_type;

// The index key by which keyrings store and find links.
struct keyring_index_key {
  u32 hash;
  u32 len_prefix;  // bits 0-15 length, 16-23 first byte, 24-31 second byte
  struct key_type *type;
  struct key_domain_tag *domain;
  const char *description;
};
static_assert(sizeof(struct keyring_index_key) == 20);
static inline u16 index_key_len(const struct keyring_index_key *k) { return (u16)k->len_prefix; }

union key_payload {
  void *data[4];
  struct {
    struct list_head name_link;  // the user namespace's list of named keyrings
    struct assoc_array keys;     // the links
  } ring;
};
static_assert(sizeof(union key_payload) == 16);

struct key_link_restriction {
  int (*check)(struct key *keyring, const struct key_type *type, const union key_payload *payload,
               struct key *restriction_key);
  struct key *key;
  struct key_type *keytype;
};

// Quota record of one user id.
struct key_owner {
  struct rb_tree_node node;
  struct mutex cons_lock;  // "&candidate->cons_lock"
  refcount_t usage;
  atomic_t nkeys, nikeys;
  u32 uid;
  int qnkeys;
  unsigned qnbytes;
};

struct key {
  refcount_t usage;
  s32 serial;
  union {
    struct rb_tree_node serial_node;
    struct list_head graveyard_link;
  };
  struct rwsem sem;  // "&key->sem"
  struct key_owner *owner;
  s64 expiry;
  s64 last_used;
  u32 uid, gid, perm;
  u16 quota_len, data_len;
  s16 state;
  unsigned long flags;
  struct keyring_index_key index;
  union key_payload payload;
  struct key_link_restriction *restriction;
};
static inline const char *key_description(const struct key *key) { return key->index.description; }

// The prepared payload, on the caller's stack.
struct key_prep {
  char *description;
  union key_payload payload;
  const void *data;
  size_t datalen;
  size_t quotalen;
  s64 expiry;
};
#define KEY_EXPIRY_NONE ((s64)0x7fffffffffffffffll)

struct key_match_data {
  bool (*cmp)(const struct key *key, const struct key_match_data *match);
  const void *raw_data;
  void *preparsed;
  unsigned lookup_type;  // KEYRING_SEARCH_LOOKUP_*
};
enum : unsigned { KEYRING_SEARCH_LOOKUP_DIRECT = 0, KEYRING_SEARCH_LOOKUP_ITERATE = 1 };

struct key_type {
  const char *name;
  size_t def_datalen;
  unsigned flags;
  int (*check_description)(const char *description);
  int (*preparse)(struct key_prep *prep);
  void (*free_preparse)(struct key_prep *prep);
  int (*instantiate)(struct key *key, struct key_prep *prep);
  int (*update)(struct key *key, struct key_prep *prep);
  int (*match_prepare)(struct key_match_data *match);
  void (*match_free)(struct key_match_data *match);
  void (*revoke)(struct key *key);
  void (*destroy)(struct key *key);
  void (*describe)(const struct key *key, struct seq_file *m);
  long (*read)(const struct key *key, char *buffer, size_t buflen);
  int (*request)(struct key *auth_key, void *aux);
  struct key_link_restriction *(*restriction_lookup)(const char *params);
  void *reserved[3];
  struct list_head link;
};

// ---- references -----------------------------------------------------------------------------

static inline struct key *key_ref_to_ptr(const struct key *ref) { return (struct key *)((unsigned long)ref & ~1ul); }
static inline bool is_key_possessed(const struct key *ref) { return (unsigned long)ref & 1; }
static inline struct key *make_key_ref(const struct key *key, bool possessed) {
  return (struct key *)((unsigned long)key | (possessed ? 1ul : 0ul));
}

// Takes a reference; null is passed through.
struct key *key_get(struct key *key);
// Drops a reference; null does nothing.  The collector frees the key.
void key_put(struct key *key);
static inline void key_ref_put(struct key *ref) { key_put(key_ref_to_ptr(ref)); }
s32 key_serial(const struct key *key);

extern struct key_type key_type_keyring, key_type_user, key_type_logon, key_type_dead, key_type_request_key_auth;

// ---- keys -----------------------------------------------------------------------------------

struct key *key_alloc(struct key_type *type, const char *desc, u32 uid, u32 gid, const struct cred *cred,
                      u32 perm, unsigned long flags, struct key_link_restriction *restrict_link);
int key_payload_reserve(struct key *key, size_t datalen);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
                             struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey);
static inline int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey) {
  return key_reject_and_link(key, timeout, 126, keyring, authkey);
}
int generic_key_instantiate(struct key *key, struct key_prep *prep);
int key_update(struct key *key_ref, const void *data, size_t datalen);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
int key_validate(const struct key *key);
struct key *key_create_or_update(struct key *keyring_ref, const char *type, const char *description,
                                 const void *payload, size_t plen, u32 perm, unsigned long flags);
int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);

// ---- keyrings -------------------------------------------------------------------------------

struct key *keyring_alloc(const char *description, u32 uid, u32 gid, const struct cred *cred, u32 perm,
                          unsigned long flags, struct key_link_restriction *restrict_link, struct key *dest);
struct key *keyring_search(struct key *keyring, struct key_type *type, const char *description, bool recurse);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int key_move(struct key *key, struct key *from_keyring, struct key *to_keyring, unsigned flags);
#define KEYCTL_MOVE_EXCL 0x01u
int keyring_clear(struct key *keyring);
int keyring_restrict(struct key *keyring_ref, const char *type, const char *restriction);
void user_ns_keys_release(struct user_namespace *ns);

// ---- process keyrings and requests ---------------------------------------------------------------

int key_task_permission(const struct key *key_ref, const struct cred *cred, enum key_need_perm need);
struct key *lookup_user_key(s32 id, unsigned flags, enum key_need_perm need);
int cred_install_thread_keyring(struct cred *new_cred);
int cred_install_process_keyring(struct cred *new_cred);
int cred_install_session_keyring(struct cred *new_cred, struct key *keyring);
// The thread keyring (if any) follows a change of the filesystem uid or gid.
void thread_keyring_set_uid(struct cred *new_cred);
void thread_keyring_set_gid(struct cred *new_cred);

struct key *request_key_tag(struct key_type *type, const char *description, struct key_domain_tag *domain,
                            const char *callout_info);
// As request_key_tag, with callout data of the given length and auxiliary
// data for the type's own request operation.
struct key *request_key_with_auxdata(struct key_type *type, const char *description, struct key_domain_tag *domain,
                                     const void *callout_info, size_t callout_len, void *aux);
struct key *request_key_rcu(struct key_type *type, const char *description, struct key_domain_tag *domain);
int wait_for_key_construction(struct key *key, bool intr);
void complete_request_key(struct key *authkey, int error);

// ---- the user-defined types ------------------------------------------------------------------

int user_preparse(struct key_prep *prep);
void user_free_preparse(struct key_prep *prep);
int user_update(struct key *key, struct key_prep *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *key, struct seq_file *m);
long user_read(const struct key *key, char *buffer, size_t buflen);
