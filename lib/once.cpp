// Run-once sites, and the users of counted switches.
#include "nolvo/once.h"
#include "nolvo/bug.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/static_key.h"
#include "nolvo/workqueue.h"

namespace {

DEFINE_MUTEX(once_mutex);

struct once_work {
  struct work_item work;
  struct static_key *key;
  struct module *mod;
};

// Turns a site's switch off.
void once_disable_switch(struct static_key *key) {
  int enabled = atomic_read(&key->enabled);
  BUG_ON(enabled <= 0);
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
       "static_key_disable", key);
  // A count other than 1 means someone else holds the switch on too.
  if (atomic_cmpxchg(&key->enabled, 1, 0) != 1) WARN_ON_ONCE(1);
}

void once_deferred(struct work_item *w) {
  struct once_work *work = container_of(w, struct once_work, work);
  once_disable_switch(work->key);
  module_put(work->mod);
  kfree(work);
}

// The switch goes off in a worker of the system workqueue, which holds the
// site's module meanwhile; without memory the site keeps its check.
void once_disable_jump(struct static_key *key, struct module *mod) {
  auto *work = (struct once_work *)kmalloc(sizeof(struct once_work), GFP_ATOMIC);
  if (!work) return;
  INIT_WORK(&work->work, once_deferred);
  work->key = key;
  work->mod = mod;
  __module_get(mod);
  schedule_work(&work->work);
}

} // namespace

void static_key_slow_inc(struct static_key *key) {
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", __func__, key);
  atomic_inc(&key->enabled);
}

void static_key_slow_dec(struct static_key *key) {
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", __func__, key);
  atomic_dec(&key->enabled);
}

void static_key_deferred_lower(struct work_item *work) {
  auto *key = container_of(to_delayed_work(work), struct static_key_deferred, work);
  atomic_dec(&key->key.enabled);
}

void static_key_slow_dec_deferred(struct static_key_deferred *key) {
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", __func__, key);
  // The user that would turn the switch off leaves its count to the worker.
  if (atomic_add_unless(&key->key.enabled, -1, 1)) return;
  // A lowering already waiting is a lowering more than there were raises.
  WARN_ON_ONCE(!schedule_delayed_work(&key->work, key->timeout));
}

void static_key_deferred_flush(struct static_key_deferred *key) {
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", __func__, key);
  flush_delayed_work(&key->work);
}

bool __do_once_start(bool *done, unsigned long *flags) {
  local_irq_save(*flags);
  if (*done) {
    local_irq_restore(*flags);
    return false;
  }
  return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags,
                    struct module *mod) {
  *done = true;
  local_irq_restore(*flags);
  once_disable_jump(once_key, mod);
}

bool __do_once_slow_start(bool *done) {
  mutex_lock(&once_mutex);
  if (*done) {
    mutex_unlock(&once_mutex);
    return false;
  }
  return true;
}

void __do_once_slow_done(bool *done, struct static_key *once_key, struct module *mod) {
  *done = true;
  mutex_unlock(&once_mutex);
  once_disable_jump(once_key, mod);
}
