// Shrinker registration.
#include "nolvo/shrinker.h"

#include "nolvo/errno.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"

namespace {
LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_registry_sem);
} // namespace

// Smallest form: per-group shrinkers get no id (slot -1) until memory-group reclaim exists.
int shrinker_prepare(struct shrinker *s) {
  s->deferred_counts = (s32 *)kzalloc(sizeof(s32), GFP_KERNEL);
  if (!s->deferred_counts) return -ENOMEM;
  s->cgroup_slot = -1;
  return 0;
}

// Smallest form: the shrinker is listed; nothing walks the list until reclaim exists.
void shrinker_register_prepared(struct shrinker *s) {
  down_write(&shrinker_registry_sem);
  list_add_tail(&s->registry_link, &shrinker_list);
  up_write(&shrinker_registry_sem);
}

void shrinker_free_prepared(struct shrinker *s) {
  kfree(s->deferred_counts);
  s->deferred_counts = nullptr;
}

int register_shrinker(struct shrinker *s) {
  int err = shrinker_prepare(s);
  if (err) return err;
  shrinker_register_prepared(s);
  return 0;
}

void unregister_shrinker(struct shrinker *s) {
  if (!s->deferred_counts) return;
  down_write(&shrinker_registry_sem);
  list_del(&s->registry_link);
  up_write(&shrinker_registry_sem);
  shrinker_free_prepared(s);
}
