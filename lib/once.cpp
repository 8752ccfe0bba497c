// Run-once sites.
#include "nolvo/once.h"
#include "nolvo/bug.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"

namespace {

// Turns a site's switch off after its first run.  There is no system
// workqueue yet, so this runs at once in the caller; it sleeps on nothing.
// The module needs no reference: only built-in code exists (mod is null).
void once_disable_switch(struct static_key *key, struct module *mod) {
  (void)mod;
  int enabled = atomic_read(&key->enabled);
  BUG_ON(enabled <= 0);
  WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
       "static_key_disable", key);
  // A count other than 1 means someone else holds the switch on too.
  if (atomic_cmpxchg(&key->enabled, 1, 0) != 1) WARN_ON_ONCE(1);
}

} // namespace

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
  once_disable_switch(once_key, mod);
}
