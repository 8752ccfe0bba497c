// Keys and keyrings as the credentials use them: the references a
// credentials record holds on its keyrings, and the thread keyring made for
// a new thread.
#pragma once

struct key;
struct cred;

struct key *key_get(struct key *key);
// Drops a reference; null does nothing.
void key_put(struct key *key);
// Gives the record a fresh thread keyring ("_tid", owned by its uid and gid): 0 or an error.
int thread_keyring_install(struct cred *new_cred);
// The record's thread keyring (if any) follows a change of its fsuid or fsgid.
void thread_keyring_owner_uid_update(struct cred *new_cred);
void thread_keyring_owner_gid_update(struct cred *new_cred);

#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"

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
