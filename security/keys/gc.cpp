// The key collector: one work item frees unreferenced keys, drops links to
// dead and expired keys after the grace delay, keeps a timer for the next
// expiry and takes the keys of an unregistered type out of service in
// three passes.
#include "internal.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/wait_bit.h"
#include "nolvo/workqueue.h"

int key_gc_delay = 300;

void key_free_record(struct key *key);

static void key_garbage_collector(struct work_item *work);
static struct work_item key_gc_work = {};
static bool key_gc_work_ready;
static struct wheel_timer key_gc_timer;
static s64 key_gc_next_run = KEY_EXPIRY_NONE;
static struct key_type *key_gc_dead_keytype;
static unsigned long key_gc_flags;
enum : unsigned { KEY_GC_REAP_LINKS = 0, KEY_GC_REAP_KEYTYPE = 1, KEY_GC_REAPING_KEYTYPE = 2 };
static u8 gc_state;
enum : u8 {
  KEY_GC_SAVED_STATE = 0x30, KEY_GC_REAPING_LINKS = 0x02, KEY_GC_SET_TIMER = 0x04,
  KEY_GC_REAPING_DEAD_1 = 0x10, KEY_GC_REAPING_DEAD_2 = 0x20, KEY_GC_REAPING_DEAD_3 = 0x40,
  KEY_GC_FOUND_DEAD_KEY = 0x80, KEY_GC_RUN_AGAIN = 0x01,
};

static void key_gc_timer_func(struct wheel_timer *timer) {
  key_gc_next_run = KEY_EXPIRY_NONE;
  key_gc_schedule_links();
}

static void key_gc_init_once(void) {
  if (key_gc_work_ready) return;
  key_gc_work_ready = true;
  INIT_WORK(&key_gc_work, key_garbage_collector);
  init_timer_key(&key_gc_timer, key_gc_timer_func, 0, "key_gc_timer", nullptr);
}

void key_gc_queue(void) {
  key_gc_init_once();
  schedule_work(&key_gc_work);
}

void key_gc_schedule_at(s64 when) {
  key_gc_init_once();
  s64 now = key_now();
  if (when <= now) {
    // The time has come already (a revocation or a rejection with no grace
    // delay): the run must drop the links, not just free what is unused.
    key_gc_schedule_links();
  } else if (test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
    schedule_work(&key_gc_work);
  } else {
    // The timer clears the 64-bit next-run time from interrupt context: read,
    // compare and write it with interrupts off so neither half can tear.
    unsigned long flags;
    local_irq_save(flags);
    if (when < key_gc_next_run) {
      key_gc_next_run = when;
      // Far expiries wake the collector early; it re-arms for what is left.
      s64 delta = when - now;
      if (delta > 0x3fffffff / HZ) delta = 0x3fffffff / HZ;
      mod_timer(&key_gc_timer, jiffies + (unsigned long)delta * HZ);
    }
    local_irq_restore(flags);
  }
}

void key_gc_schedule_links(void) {
  set_bit(KEY_GC_REAP_LINKS, &key_gc_flags);
  key_gc_queue();
}

void key_gc_reap_type(struct key_type *ktype) {
  key_gc_dead_keytype = ktype;
  set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
  set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
  key_gc_queue();
  wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, TASK_UNINTERRUPTIBLE);
  key_gc_dead_keytype = nullptr;
}

bool key_is_dead(const struct key *key, s64 limit) {
  unsigned long flags = READ_ONCE(key->flags);
  s64 expiry = READ_ONCE(key->expiry);
  if (flags & ((1ul << KEY_FLAG_DEAD) | (1ul << KEY_FLAG_INVALIDATED))) return true;
  if (expiry > 0 && expiry <= limit) return true;
  if (key->index.domain && READ_ONCE(key->index.domain->removed)) return true;
  return false;
}

static void key_gc_free(struct key *key) {
  if (key_is_positive(key) && key->index.type->destroy) key->index.type->destroy(key);
  struct key_owner *owner = key->owner;
  if (key_test_flag(key, KEY_FLAG_IN_QUOTA)) {
    // The charge is changed under the owners' lock, as allocation and
    // payload reservation change it.
    spin_lock(&key_owner_lock);
    owner->qnkeys--;
    owner->qnbytes -= key->quota_len;
    spin_unlock(&key_owner_lock);
  }
  atomic_dec(&owner->nkeys);
  if (key->state != 0) atomic_dec(&owner->nikeys);
  key_owner_put(owner);
  key_domain_tag_put(key->index.domain);
  key_free_record(key);
}

static void key_garbage_collector(struct work_item *work) {
  LIST_HEAD(graveyard);
  s64 now = key_now();
  s64 limit = now > key_gc_delay ? now - key_gc_delay : key_gc_delay;
  s64 new_timer = KEY_EXPIRY_NONE;

  gc_state = (u8)((gc_state & KEY_GC_SAVED_STATE) << 1);
  if (test_and_clear_bit(KEY_GC_REAP_LINKS, &key_gc_flags)) gc_state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
  if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) gc_state |= KEY_GC_REAPING_DEAD_1;
  struct key_type *dead = key_gc_dead_keytype;

  spin_lock(&key_serial_lock);
  struct rb_tree_node *cursor = rb_first(&key_serial_tree);
  while (cursor) {
    // Between keys, give the processor up when a reschedule is pending.
    spin_unlock(&key_serial_lock);
    _cond_resched();
    spin_lock(&key_serial_lock);
    struct key *key = container_of(cursor, struct key, serial_node);
    cursor = rb_next(cursor);
    if (refcount_read(&key->usage) == 0) {
      rb_erase(&key->serial_node, &key_serial_tree);
      list_add_tail(&key->graveyard_link, &graveyard);
      gc_state |= KEY_GC_RUN_AGAIN;
      continue;
    }
    if (gc_state & KEY_GC_REAPING_DEAD_1) {
      if (key->index.type == dead) {
        gc_state |= KEY_GC_FOUND_DEAD_KEY;
        set_bit(KEY_FLAG_DEAD, &key->flags);
        key->perm = 0;
        continue;
      }
      if (key->index.type == &key_type_keyring && key->restriction) {
        spin_unlock(&key_serial_lock);
        keyring_restriction_gc(key, dead);
        spin_lock(&key_serial_lock);
        continue;
      }
    }
    if (gc_state & KEY_GC_SET_TIMER) {
      if (key->expiry > limit && key->expiry < new_timer) new_timer = key->expiry;
    }
    if ((gc_state & KEY_GC_REAPING_DEAD_2) && key->index.type == dead) gc_state |= KEY_GC_FOUND_DEAD_KEY;
    if ((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) && key->index.type == &key_type_keyring &&
        key_is_positive(key)) {
      // The key stays in the tree meanwhile: only the collector takes keys out.
      spin_unlock(&key_serial_lock);
      keyring_gc(key, limit);
      spin_lock(&key_serial_lock);
      continue;
    }
    if ((gc_state & KEY_GC_REAPING_DEAD_3) && key->index.type == dead) {
      spin_unlock(&key_serial_lock);
      down_write(&key->sem);
      key->index.type = &key_type_dead;
      if (dead->destroy) dead->destroy(key);
      memset(&key->payload, 0xbd, sizeof(key->payload));
      up_write(&key->sem);
      spin_lock(&key_serial_lock);
    }
  }
  spin_unlock(&key_serial_lock);

  if ((gc_state & KEY_GC_SET_TIMER) && new_timer != KEY_EXPIRY_NONE) key_gc_schedule_at(new_timer + key_gc_delay);
  if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard)) synchronize_rcu();
  while (!list_empty(&graveyard)) {
    struct key *key = list_first_entry(&graveyard, struct key, graveyard_link);
    list_del(&key->graveyard_link);
    key_gc_free(key);
  }
  if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
    if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
      gc_state &= (u8)~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
      gc_state |= KEY_GC_REAPING_DEAD_3;
    } else {
      gc_state |= KEY_GC_RUN_AGAIN;
    }
  }
  if (gc_state & KEY_GC_REAPING_DEAD_3) {
    clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
    gc_state &= (u8)~KEY_GC_REAPING_DEAD_3;
  }
  if (gc_state & KEY_GC_RUN_AGAIN) schedule_work(&key_gc_work);
}

void key_gc_flush(void) {
  key_gc_init_once();
  for (int i = 0; i < 16 && flush_work(&key_gc_work); i++) {
  }
}
