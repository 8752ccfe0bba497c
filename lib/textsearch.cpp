// Text search: the registry of algorithms and the runs over one buffer.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/textsearch.h"

// Keeps a list of search algorithms found by name and runs them over one linear buffer.
// textsearch_prepare pins the algorithm's module and lets its init build a config,
// textsearch_find_continuous searches a buffer with that config, and textsearch_destroy ends its
// life and drops the pin. Changes to the list are made under ts_mod_lock, while lookups hold only
// the RCU read lock.
static constinit LIST_HEAD(ts_ops_list);
static DEFINE_SPINLOCK(ts_mod_lock);

// Under RCU: the algorithm of that name, pinned, or null.
static struct ts_ops *lookup_ts_algo(const char *name) {
  struct ts_ops *o, *found = nullptr;
  rcu_read_lock();
  list_for_each_entry(o, &ts_ops_list, list) {
    if (!strcmp(name, o->name)) {
      // Pinned inside the read section, as the entry may be unregistered once it ends; a module
      // that refuses the pin counts as not found.
      if (try_module_get(o->owner)) found = o;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

int textsearch_register(struct ts_ops *ops) {
  if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len) return -EINVAL;
  int err = -EEXIST;
  spin_lock(&ts_mod_lock);
  struct ts_ops *o;
  list_for_each_entry(o, &ts_ops_list, list)
    if (!strcmp(ops->name, o->name)) goto out;
  list_add_tail(&ops->list, &ts_ops_list);
  err = 0;
out:
  spin_unlock(&ts_mod_lock);
  return err;
}

int textsearch_unregister(struct ts_ops *ops) {
  int err = -ENOENT;
  spin_lock(&ts_mod_lock);
  struct ts_ops *o;
  list_for_each_entry(o, &ts_ops_list, list) {
    if (o == ops) {
      // A reader may be walking through it: its forward link stays valid
      // until the grace period below has passed.
      __list_del_entry(&o->list);
      o->list.prev = LIST_POISON2;
      err = 0;
      break;
    }
  }
  spin_unlock(&ts_mod_lock);
  // Waits outside the spinlock, because synchronize_rcu() can sleep.
  if (!err) synchronize_rcu();
  return err;
}

struct ts_linear_state {
  unsigned int len;
  const void *data;
};

// Hands out all that remains as one block: with len 10, consumed 4 yields data + 4 and 6, and
// consumed 10 yields 0, the end of input.
static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
                                    struct ts_state *state) {
  struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
  if (consumed < st->len) {
    *dst = (const u8 *)st->data + consumed;
    return st->len - consumed;
  }
  return 0;
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
                                        unsigned int len) {
  struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
  static_assert(sizeof(struct ts_linear_state) <= sizeof(state->cb));
  conf->get_next_block = get_linear_data;
  st->data = data;
  st->len = len;
  state->offset = 0;
  unsigned int ret = conf->ops->find(conf, state);
  if (conf->finish) conf->finish(conf, state);
  return ret;
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                     int flags) {
  if (!len) return (struct ts_config *)ERR_PTR(-EINVAL);
  struct ts_ops *ops = lookup_ts_algo(algo);
  if (!ops && (flags & TS_AUTOLOAD)) {
    // The load result is not checked; the second lookup decides.
    request_module("ts_%s", algo);
    ops = lookup_ts_algo(algo);
  }
  if (!ops) return (struct ts_config *)ERR_PTR(-ENOENT);
  struct ts_config *conf = ops->init(pattern, len, gfp, flags);
  if (IS_ERR(conf)) {
    // No config exists to carry the pin to textsearch_destroy, so it is dropped here.
    module_put(ops->owner);
    return conf;
  }
  conf->ops = ops;
  return conf;
}

void textsearch_destroy(struct ts_config *conf) {
  if (conf->ops) {
    // Must precede module_put, which may let the callback's module go; the callback must leave
    // conf itself to the kfree below.
    if (conf->ops->destroy) conf->ops->destroy(conf);
    module_put(conf->ops->owner);
  }
  kfree(conf);
}

// The zeroed payload shares the config's allocation, so one kfree releases both. Failure is an
// ERR_PTR, never null.
struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp) {
  struct ts_config *conf = (struct ts_config *)kzalloc(sizeof(*conf) + payload, gfp);
  return conf ? conf : (struct ts_config *)ERR_PTR(-ENOMEM);
}
