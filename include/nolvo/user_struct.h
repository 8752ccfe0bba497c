// Per-user records: one `user_struct` per kernel uid ("uid_cache"), found
// through a 128-bucket hash and shared by every credentials record of that
// uid.  Its counters are the per-user totals other parts charge.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/ratelimit.h"
#include "nolvo/refcount.h"

struct user_struct {
  refcount_t refs;                 // saturating: holders are credentials, queued signals and others
  atomic_t process_count;          // tasks whose objective credentials name this user
  atomic_t pending_signals;        // queued signal entries charged to this user
  atomic_t fanotify_groups;
  atomic_t epoll_watch_count;
  u32 mqueue_bytes;                // bytes of POSIX message queues
  u32 locked_shm_pages;
  u32 inflight_socket_files;       // files in flight in local sockets
  atomic_t pipe_pages;
  struct hlist_node hash_link;
  unsigned int uid;
  atomic_t locked_vm_pages;        // charged by performance events, BPF and the network
  struct ratelimit_record message_rate_limit;
};

// uid 0: static, hashed at start-up, never freed.
extern struct user_struct root_user_record;

#define UIDHASH_BITS 7
#define UIDHASH_SIZE (1u << UIDHASH_BITS)
static inline unsigned int uidhash_bucket(unsigned int uid) {
  return (uid + (uid >> UIDHASH_BITS)) & (UIDHASH_SIZE - 1);
}

static inline struct user_struct *user_struct_get(struct user_struct *user) {
  refcount_inc(&user->refs);
  return user;
}
// The record of uid with a reference, made on first use; null when out of memory.
struct user_struct *user_struct_get_or_create(unsigned int uid);
// The record of uid with a reference, or null when the uid has none.
struct user_struct *user_struct_lookup(unsigned int uid);
// Drops a reference (null does nothing); the last one unhashes and frees the record.
void user_struct_put(struct user_struct *user);
// The record of uid in the given bucket with a reference taken, or null;
// called with the hash lock held.
struct user_struct *user_struct_hash_find(unsigned int uid, struct hlist_head *bucket);
// Creates "uid_cache" and hashes the root record.
void user_struct_setup(void);
