// Shared state and helpers of the key service's files.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/key.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"

struct cred;

extern struct rb_tree_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_tree_root key_owner_tree;
extern spinlock_t key_owner_lock;
extern struct key_owner root_key_owner;
extern struct mutex key_construction_mutex;
extern struct rwsem key_types_sem;

extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;
extern int key_gc_delay;

struct key_owner *key_owner_get(u32 uid);
void key_owner_put(struct key_owner *owner);
struct key *key_find_by_serial(s32 serial);
struct key_type *key_type_find(const char *name);
void key_type_release(struct key_type *type);
void key_set_index(struct keyring_index_key *index_key);
bool key_default_cmp(const struct key *key, const struct key_match_data *match);
bool key_identity_cmp(const struct key *key, const struct key_match_data *match);

// Search flags.
enum : unsigned {
  KEYRING_SEARCH_NO_STATE_CHECK = 0x01, KEYRING_SEARCH_DO_STATE_CHECK = 0x02,
  KEYRING_SEARCH_NO_UPDATE_TIME = 0x04, KEYRING_SEARCH_NO_CHECK_PERM = 0x08,
  KEYRING_SEARCH_DETECT_TOO_DEEP = 0x10, KEYRING_SEARCH_SKIP_EXPIRED = 0x20, KEYRING_SEARCH_RECURSE = 0x40,
};

struct keyring_search_context {
  struct keyring_index_key index_key;
  const struct cred *cred;
  struct key_match_data match_data;
  unsigned flags;
  int (*iterator)(const void *object, void *iterator_data);
  int skipped_ret;
  bool possessed;
  struct key *result;  // a key reference or an error pointer
  s64 now;
};

struct key *keyring_search_rcu(struct key *keyring_ref, struct keyring_search_context *ctx);
bool keyring_search_tree(struct key *keyring, struct keyring_search_context *ctx);
struct key *keyring_find_for_update(struct key *keyring_ref, const struct keyring_index_key *index_key);
struct key *keyring_find_named(const char *name, bool uid_keyring);
int keyring_link_lock(struct key *keyring, const struct keyring_index_key *index_key);
int keyring_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                       struct assoc_array_edit **edit);
void keyring_link_commit(struct key *keyring, struct key *key, struct assoc_array_edit **edit);
void keyring_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                      struct assoc_array_edit *edit);
int keyring_link_check_live(struct key *keyring, struct key *key);
int keyring_restriction_check(struct key *keyring, struct key_type *type, const union key_payload *payload);
void keyring_gc(struct key *keyring, s64 limit);
void keyring_restriction_gc(struct key *keyring, struct key_type *dead_type);
void keyring_revoke_links(struct key *keyring);

struct key *cred_keyrings_search(struct keyring_search_context *ctx);
struct key *process_keyrings_search(struct keyring_search_context *ctx);
int user_keyrings_get(struct key **user_keyring, struct key **user_session_keyring);
struct key *user_session_keyring_find(const struct cred *cred);
long session_keyring_join(const char *name);
int key_prepare_keyring_copy_install(void);

// Collector.
void key_gc_schedule_at(s64 when);
void key_gc_schedule_links(void);
void key_gc_reap_type(struct key_type *type);
void key_gc_queue(void);
// Waits until the collector has nothing queued (tests).
void key_gc_flush(void);
bool key_is_dead(const struct key *key, s64 limit);

// Request-key.
struct key_auth_record {
  struct rcu_entry rcu;
  struct key *target_key;
  struct key *dest_keyring;
  const struct cred *cred;
  void *callout_info;
  size_t callout_len;
  int pid;
  char op[8];
};
struct key *key_auth_new(struct key *target, const char *op, const void *callout_info, size_t callout_len,
                         struct key *dest_keyring);
struct key *key_auth_find(s32 target_id);
struct key *key_request_and_link(struct key_type *type, const char *description, struct key_domain_tag *domain,
                                 const void *callout_info, size_t callout_len, void *aux, struct key *dest_keyring,
                                 unsigned long flags);

static inline bool key_is_positive(const struct key *key) { return READ_ONCE(key->state) == 1; }
static inline bool key_is_negative(const struct key *key) { return READ_ONCE(key->state) < 0; }
static inline bool key_test_flag(const struct key *key, unsigned bit) {
  return (READ_ONCE(key->flags) >> bit) & 1;
}
static inline s64 key_now(void) { return ktime_get_real_seconds(); }
// The default permission of a new key of this type.
u32 key_default_perm(const struct key_type *type);
