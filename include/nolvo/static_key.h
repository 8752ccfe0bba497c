// Users of a counted switch (struct static_key, nolvo/once.h).
#pragma once

#include "nolvo/once.h"
#include "nolvo/workqueue.h"

// One more / one fewer user of the switch: a plain change of its count.
// Used before the static-switch machinery is initialised, they warn first
// and still count.
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);

// A switch whose last user's lowering waits `timeout` ticks, so that a
// burst of raises and lowers leaves it on.  Raised with
// static_key_slow_inc(&key.key) and read with static_key_enabled(&key.key).
struct static_key_deferred {
  struct static_key key;
  unsigned long timeout;
  struct delayed_work_item work;  // the waiting lowering
};
void static_key_deferred_lower(struct work_item *work);
#define STATIC_KEY_DEFERRED_INIT(name, ticks)                                                          \
  {STATIC_KEY_INIT_FALSE, (ticks),                                                                     \
   {WORK_ITEM_INIT((name).work.work, static_key_deferred_lower),                                       \
    {{nullptr, nullptr}, 0, delayed_work_timer_fn, WT_IRQSAFE}, nullptr, 0}}

// One fewer user: at once while others remain, else after the timeout on
// the system workqueue.  May be called from any context.
void static_key_slow_dec_deferred(struct static_key_deferred *key);
// Carries out a waiting lowering now and waits for it (process context).
void static_key_deferred_flush(struct static_key_deferred *key);
