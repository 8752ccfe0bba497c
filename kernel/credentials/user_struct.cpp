// Per-user records: the uid hash and the records' lifetime.  Records are
// dropped from contexts where interrupts may be off (signal freeing), so the
// hash lock is taken with interrupts disabled; allocation happens outside
// it, with a second lookup so that two racing creators end with one record.
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/user_struct.h"

static struct kmem_cache *uid_cachep;
static struct hlist_head uidhash_table[UIDHASH_SIZE];
static DEFINE_SPINLOCK(uidhash_lock);

struct user_struct root_user_record = {
    .refs = REFCOUNT_INIT(1),
    .process_count = ATOMIC_INIT(1),
    .pending_signals = ATOMIC_INIT(0),
    .uid = 0,
    .message_rate_limit = RATELIMIT_RECORD_INIT_FLAGS(100, 100, RATELIMIT_MSG_ON_RELEASE),
};

static struct hlist_head *uidhashentry(unsigned int uid) { return &uidhash_table[uidhash_bucket(uid)]; }

struct user_struct *user_struct_hash_find(unsigned int uid, struct hlist_head *bucket) {
  struct user_struct *user;
  hlist_for_each_entry(user, bucket, hash_link) {
    if (user->uid == uid) return user_struct_get(user);
  }
  return nullptr;
}

void __init user_struct_setup(void) {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!uid_cachep) panic("cannot create uid_cache");
  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  hlist_add_head(&root_user_record.hash_link, uidhashentry(0));
  spin_unlock_irqrestore(&uidhash_lock, flags);
}

struct user_struct *user_struct_lookup(unsigned int uid) {
  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  struct user_struct *user = user_struct_hash_find(uid, uidhashentry(uid));
  spin_unlock_irqrestore(&uidhash_lock, flags);
  return user;
}

struct user_struct *user_struct_get_or_create(unsigned int uid) {
  struct hlist_head *bucket = uidhashentry(uid);
  spin_lock_irq(&uidhash_lock);
  struct user_struct *user = user_struct_hash_find(uid, bucket);
  spin_unlock_irq(&uidhash_lock);
  if (user) return user;

  struct user_struct *n = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
  if (!n) return nullptr;
  n->uid = uid;
  refcount_set(&n->refs, 1);
  n->message_rate_limit = ratelimit_record RATELIMIT_RECORD_INIT_FLAGS(100, 100, RATELIMIT_MSG_ON_RELEASE);

  spin_lock_irq(&uidhash_lock);
  user = user_struct_hash_find(uid, bucket);
  if (!user) {
    hlist_add_head(&n->hash_link, bucket);
    user = n;
    n = nullptr;
  }
  spin_unlock_irq(&uidhash_lock);
  if (n) kmem_cache_free(uid_cachep, n);
  return user;
}

void user_struct_put(struct user_struct *user) {
  if (!user) return;
  // The saturating count reports an underflow; such a record is not freed.
  if (!refcount_dec_and_test(&user->refs)) return;
  if (WARN_ON_ONCE(user == &root_user_record)) return;
  unsigned long flags;
  spin_lock_irqsave(&uidhash_lock, flags);
  hlist_del_init(&user->hash_link);
  spin_unlock_irqrestore(&uidhash_lock, flags);
  kmem_cache_free(uid_cachep, user);
}
