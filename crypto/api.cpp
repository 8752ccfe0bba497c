// The algorithm registry: registration with a test larval, lookup by name
// and driver name with the tested-only rule, module requests and lookup
// larvals that wait for the crypto manager, and transform construction.
#include "internal.h"

#include "nolvo/jiffies.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Keeps the registry of algorithms and turns names into transforms. Registration lists an
// algorithm beside a test larval, and crypto_alg_tested later marks it tested, hands it to waiting
// lookups and detaches dependants of those it replaces. A lookup searches the list, then requests
// modules, then adds a lookup larval and asks the notifier chain to have the algorithm built,
// waiting on the larval's completion. The list, the flags and the adult pointers change under
// crypto_alg_sem, which must not be held across a wait or a notifier call. A successful lookup
// returns a reference that passes to the transform and ends in crypto_destroy_tfm.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
struct blocking_notifier_head crypto_chain = {RWSEM_INITIALIZER(crypto_chain.rwsem), nullptr};

// How long a lookup waits for a larval: 60 seconds.
static constexpr unsigned long LARVAL_WAIT_TICKS = 60 * HZ;

// Pins the module first, then the record; null means that the module is unloading and the
// algorithm must be treated as gone.
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg) {
  return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(struct crypto_alg *alg) {
  // Read before the put, which may free the record.
  struct module *module = alg->cra_module;
  crypto_alg_put(alg);
  module_put(module);
}

int crypto_register_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

// NOTIFY_DONE means nobody handled the message, perhaps because the manager is not loaded yet; its
// module is requested and the message sent once more.
int crypto_probing_notify(unsigned long val, void *v) {
  int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  if (ok == NOTIFY_DONE) {
    request_module("cryptomgr");
    ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  }
  return ok;
}

// ---- larvals -----------------------------------------------------------

static void crypto_larval_destroy(struct crypto_alg *alg) {
  struct crypto_larval_rec *larval = container_of(alg, struct crypto_larval_rec, alg);
  BUG_ON(!crypto_is_larval(alg));
  // The adult may be null, an error pointer or an algorithm; just the last carries a reference to
  // return.
  if (!IS_ERR_OR_NULL(larval->adult)) crypto_mod_put(larval->adult);
  kfree(larval);
}

struct crypto_larval_rec *crypto_larval_alloc(const char *name, u32 type, u32 mask) {
  struct crypto_larval_rec *larval = (struct crypto_larval_rec *)kzalloc(sizeof(*larval), GFP_KERNEL);
  if (!larval) return (struct crypto_larval_rec *)ERR_PTR(-ENOMEM);
  larval->mask = mask;
  larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
  // Below the 0 that crypto_check_alg demands of real algorithms, yet above the -2 from which
  // __crypto_alg_lookup starts, so a lookup larval is found but loses to a real match.
  larval->alg.cra_priority = -1;
  larval->alg.cra_destroy = crypto_larval_destroy;
  strscpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
  init_completion(&larval->completion);
  return larval;
}

// Drops the list's reference. Waiters hold their own, so the larval outlives this call until the
// last of them has read its adult.
void crypto_larval_kill(struct crypto_alg *alg) {
  struct crypto_larval_rec *larval = container_of(alg, struct crypto_larval_rec, alg);
  down_write(&crypto_alg_sem);
  list_del_init(&alg->cra_list);
  up_write(&crypto_alg_sem);
  complete_all(&larval->completion);
  crypto_alg_put(alg);
}

// Waits for a larval and drops the waiter's reference on it: the adult
// with a new reference, or an error.
static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg) {
  struct crypto_larval_rec *larval = container_of(alg, struct crypto_larval_rec, alg);
  long left = wait_for_completion_killable_timeout(&larval->completion, LARVAL_WAIT_TICKS);
  // Read while the waiter's reference still holds the larval; the put below may destroy it and
  // return its reference on the adult, hence the new one taken here.
  struct crypto_alg *adult = larval->adult;
  if (left < 0)
    adult = (struct crypto_alg *)ERR_PTR(-EINTR);
  else if (!left)
    adult = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
  else if (!adult)
    adult = (struct crypto_alg *)ERR_PTR(-ENOENT);
  else if (IS_ERR(adult))
    ;
  else if (crypto_is_test_larval(larval) && !(adult->cra_flags & CRYPTO_ALG_TESTED))
    adult = (struct crypto_alg *)ERR_PTR(-EAGAIN);
  else if (!crypto_mod_get(adult))
    adult = (struct crypto_alg *)ERR_PTR(-EAGAIN);
  crypto_mod_put(alg);
  return adult;
}

// ---- lookup ------------------------------------------------------------

// Under the lock: the best live match, with a reference, or null.
static struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  struct crypto_alg *q, *best = nullptr;
  int best_priority = -2;
  list_for_each_entry(q, &crypto_alg_list, cra_list) {
    if ((q->cra_flags ^ type) & mask) continue;
    if (crypto_is_moribund(q)) continue;
    if (crypto_is_larval(q)) {
      struct crypto_larval_rec *l = container_of(q, struct crypto_larval_rec, alg);
      // A lookup larval stands for one exact question; a caller with another mask might not accept
      // its answer.
      if (!crypto_is_test_larval(l) && l->mask != mask) continue;
    }
    bool exact = !strcmp(q->cra_driver_name, name);
    bool by_name = !strcmp(q->cra_name, name);
    // Of two algorithms with cra_name "aes" and priorities 100 and 300, "aes" yields the second in
    // either list order, and on a tie the one met first stays. A matching driver name wins
    // whatever its priority and ends the search.
    if (!exact && !(by_name && q->cra_priority > best_priority)) continue;
    if (!crypto_mod_get(q)) continue;
    if (best) crypto_mod_put(best);
    best = q;
    best_priority = q->cra_priority;
    if (exact) break;
  }
  return best;
}

// Tested algorithms first; an untested one alone gives -ELIBBAD, while a
// pending test's larval is returned for waiting.
static struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  // A caller that mentions TESTED in type or mask decides for itself; for the others the bit is
  // required in the first search. A test larval carries it too, so it can be found there.
  u32 tested = (type | mask) & CRYPTO_ALG_TESTED ? 0 : CRYPTO_ALG_TESTED;
  down_read(&crypto_alg_sem);
  struct crypto_alg *alg = __crypto_alg_lookup(name, type | tested, mask | tested);
  if (!alg && tested) {
    alg = __crypto_alg_lookup(name, type, mask);
    if (alg && !crypto_is_larval(alg)) {
      crypto_mod_put(alg);
      alg = (struct crypto_alg *)ERR_PTR(-ELIBBAD);
    }
  }
  up_read(&crypto_alg_sem);
  return alg;
}

// A new lookup larval in the registry (two references: the list's and
// the caller's), or what appeared meanwhile.
static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask) {
  struct crypto_larval_rec *larval = crypto_larval_alloc(name, type, mask);
  if (IS_ERR(larval)) return (struct crypto_alg *)larval;
  refcount_set(&larval->alg.cra_refcnt, 2);
  down_write(&crypto_alg_sem);
  struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
  if (!alg) {
    alg = &larval->alg;
    list_add(&alg->cra_list, &crypto_alg_list);
  }
  up_write(&crypto_alg_sem);
  if (alg != &larval->alg) {
    // Freed directly, since it was never listed and nobody else holds it.
    kfree(larval);
    if (crypto_is_larval(alg)) alg = crypto_larval_wait(alg);
  }
  return alg;
}

static struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask) {
  if (!name) return (struct crypto_alg *)ERR_PTR(-ENOENT);
  // These bits describe a record's state. Left in mask, LARVAL would keep pending larvals from
  // matching.
  type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
  mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
  struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
  if (!alg && !(mask & CRYPTO_NOLOAD)) {
    request_module("crypto-%s", name);
    // Skipped for a caller that rules out algorithms needing a fallback, with the bit set in mask
    // and clear in type.
    if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
      request_module("crypto-%s-all", name);
    alg = crypto_alg_lookup(name, type, mask);
  }
  if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
    alg = crypto_larval_wait(alg);
  else if (!alg)
    alg = crypto_larval_add(name, type, mask);
  return alg;
}

// Returns an algorithm with a reference or an error pointer, never a larval. A larval coming back
// from crypto_larval_lookup is a new one that this caller added, so it is this caller that has to
// get the algorithm built and remove the larval again.
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask) {
  // Unless the caller mentions INTERNAL, the bit joins the mask while staying clear in type, which
  // hides internal algorithms from ordinary lookups.
  if (!((type | mask) & CRYPTO_ALG_INTERNAL)) mask |= CRYPTO_ALG_INTERNAL;
  struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
  if (IS_ERR(larval) || !crypto_is_larval(larval)) return larval;
  struct crypto_alg *alg;
  if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == CRYPTO_NOTIFY_TAKEN) {
    alg = crypto_larval_wait(larval);
  } else {
    crypto_mod_put(larval);
    alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
  }
  // The wait or the put above returned the caller's reference; this returns the list's.
  crypto_larval_kill(larval);
  return alg;
}

// Bits outside maskclear are taken from the caller's type and mask before the frontend's own are
// added, so the caller cannot override what the frontend fixes.
struct crypto_alg *crypto_find_alg(const char *name, const struct crypto_frontend *frontend, u32 type, u32 mask) {
  if (frontend) {
    type = (type & frontend->maskclear) | frontend->type;
    mask = (mask & frontend->maskclear) | frontend->maskset;
  }
  return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask) {
  struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return 0;
  crypto_mod_put(alg);
  return 1;
}

int crypto_type_has_alg(const char *name, const struct crypto_frontend *frontend, u32 type, u32 mask) {
  struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
  if (IS_ERR(alg)) return 0;
  crypto_mod_put(alg);
  return 1;
}

// Hides the algorithm from later lookups without unlinking it; existing transforms keep their
// references.
void crypto_shoot_alg(struct crypto_alg *alg) {
  down_write(&crypto_alg_sem);
  alg->cra_flags |= CRYPTO_ALG_DYING;
  up_write(&crypto_alg_sem);
}

// ---- registration ------------------------------------------------------

int crypto_check_alg(struct crypto_alg *alg) {
  if (!alg->cra_name[0] || !alg->cra_driver_name[0]) return -EINVAL;
  // Accepts 0 and one less than a power of two: 7 & 8 is 0, while 5 & 6 is 4 and is refused.
  if (alg->cra_alignmask & (alg->cra_alignmask + 1)) return -EINVAL;
  if (alg->cra_alignmask > 63) return -EINVAL;
  if (alg->cra_blocksize > 160) return -EINVAL;
  if (!alg->cra_type && (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
    if (alg->cra_alignmask > 15 || alg->cra_blocksize > 16) return -EINVAL;
  }
  if (alg->cra_priority < 0) return -EINVAL;
  return 0;
}

// Called with crypto_alg_sem held for writing. Lists the algorithm and its test larval together,
// so that a lookup meeting the untested algorithm also finds something to wait for. The caller
// passes the larval to crypto_wait_for_test after unlocking.
struct crypto_larval_rec *__crypto_register_alg(struct crypto_alg *alg) {
  if (crypto_is_dead(alg)) return (struct crypto_larval_rec *)ERR_PTR(-EAGAIN);
  // The duplicate checks come before the record is touched: a record that
  // is already registered keeps its users, its test result and its
  // references.
  struct crypto_alg *q;
  list_for_each_entry(q, &crypto_alg_list, cra_list) {
    if (q == alg) return (struct crypto_larval_rec *)ERR_PTR(-EEXIST);
    if (crypto_is_moribund(q)) continue;
    if (crypto_is_larval(q)) {
      if (!strcmp(alg->cra_driver_name, q->cra_driver_name)) return (struct crypto_larval_rec *)ERR_PTR(-EEXIST);
      continue;
    }
    if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_name, alg->cra_driver_name))
      return (struct crypto_larval_rec *)ERR_PTR(-EEXIST);
  }
  INIT_LIST_HEAD(&alg->cra_users);
  alg->cra_flags &= ~CRYPTO_ALG_TESTED;
  refcount_set(&alg->cra_refcnt, 1);
  struct crypto_larval_rec *larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
  if (IS_ERR(larval)) return larval;
  // This second reference keeps the algorithm and its module in place until the larval is
  // destroyed.
  larval->adult = crypto_mod_get(alg);
  if (!larval->adult) {
    kfree(larval);
    return (struct crypto_larval_rec *)ERR_PTR(-ENOENT);
  }
  refcount_set(&larval->alg.cra_refcnt, 1);
  memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
  larval->alg.cra_priority = alg->cra_priority;
  list_add(&alg->cra_list, &crypto_alg_list);
  list_add(&larval->alg.cra_list, &crypto_alg_list);
  return larval;
}

// Consumes the list's reference on the larval. If nobody answers the announcement, the algorithm
// is passed as tested on the spot, which also fires the completion waited for below. A failed test
// is not reported here.
void crypto_wait_for_test(struct crypto_larval_rec *larval) {
  int answer = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
  if (answer == NOTIFY_DONE) {
    crypto_alg_tested(larval->alg.cra_driver_name, 0);
  } else if (answer != CRYPTO_NOTIFY_TAKEN) {
    WARN(1, "alg: no test started for %s: %#x\n", larval->alg.cra_driver_name, answer);
    goto out;
  }
  if (WARN_ON(wait_for_completion_killable(&larval->completion))) goto out;
  // A plain announcement: the manager answers nothing to it, and that is no
  // reason to ask for the manager's module.
  blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_LOADED, larval);
out:
  crypto_larval_kill(&larval->alg);
}

int crypto_register_alg(struct crypto_alg *alg) {
  // Lets a record be registered again after crypto_unregister_alg marked it dead;
  // __crypto_register_alg refuses dead ones.
  alg->cra_flags &= ~CRYPTO_ALG_DEAD;
  int err = crypto_check_alg(alg);
  if (err) return err;
  down_write(&crypto_alg_sem);
  struct crypto_larval_rec *larval = __crypto_register_alg(alg);
  up_write(&crypto_alg_sem);
  if (IS_ERR(larval)) return (int)PTR_ERR(larval);
  crypto_wait_for_test(larval);
  return 0;
}

// Finds the test larval by driver name and settles its algorithm. On success the algorithm becomes
// TESTED, answers waiting lookups and may take over from others with its cra_name. On failure it
// stays listed without the flag, so an ordinary lookup that finds nothing better gets -ELIBBAD.
void crypto_alg_tested(const char *name, int err) {
  LIST_HEAD(removed);
  struct crypto_alg *q;
  struct crypto_larval_rec *test = nullptr;
  down_write(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_alg_list, cra_list) {
    if (crypto_is_moribund(q) || !crypto_is_larval(q)) continue;
    if (!strcmp(q->cra_driver_name, name)) {
      test = container_of(q, struct crypto_larval_rec, alg);
      break;
    }
  }
  if (!test) {
    pr_err("alg: Unexpected test result for %s: %d\n", name, err);
    up_write(&crypto_alg_sem);
    return;
  }
  // The larval stays linked until crypto_larval_kill, but the loops below and new lookups now pass
  // it over.
  test->alg.cra_flags |= CRYPTO_ALG_DEAD;
  struct crypto_alg *alg = test->adult;
  // An adult already marked dead sits on a removal list, no longer registered.
  if (!err && crypto_alg_linked(alg) && !crypto_is_dead(alg)) {
    alg->cra_flags |= CRYPTO_ALG_TESTED;
    // The best candidate unless a live larval of the same name outranks it.
    bool best = true;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
      if (crypto_is_moribund(q) || !crypto_is_larval(q)) continue;
      if (strcmp(alg->cra_name, q->cra_name)) continue;
      if (q->cra_priority > alg->cra_priority) {
        best = false;
        break;
      }
    }
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
      if (q == alg || crypto_is_moribund(q)) continue;
      if (crypto_is_larval(q)) {
        struct crypto_larval_rec *l = container_of(q, struct crypto_larval_rec, alg);
        if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name)) continue;
        if (l->adult) continue;
        // The larval's mask names the flags its caller cares about; an algorithm that differs in
        // one of them is no answer to that lookup.
        if ((q->cra_flags ^ alg->cra_flags) & l->mask) continue;
        // Filling adult does not wake the waiter; the probe thread completes the lookup larval
        // when create has returned. If a better candidate is still under test, the waiter gets
        // -EAGAIN instead of this one.
        if (best && crypto_mod_get(alg))
          l->adult = alg;
        else
          l->adult = (struct crypto_alg *)ERR_PTR(-EAGAIN);
        continue;
      }
      if (strcmp(alg->cra_name, q->cra_name)) continue;
      // A stronger algorithm keeps its dependants. One of equal or lower priority gives up those
      // whose mask admits the new algorithm, and one with the same driver name does so whatever
      // its priority.
      if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority) continue;
      crypto_remove_spawns(q, &removed, alg);
    }
  }
  complete_all(&test->completion);
  up_write(&crypto_alg_sem);
  crypto_remove_final(&removed);
}

static int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list) {
  if (!crypto_alg_linked(alg)) return -ENOENT;
  alg->cra_flags |= CRYPTO_ALG_DEAD;
  list_del_init(&alg->cra_list);
  crypto_remove_spawns(alg, list, nullptr);
  return 0;
}

void crypto_unregister_alg(struct crypto_alg *alg) {
  LIST_HEAD(removed);
  down_write(&crypto_alg_sem);
  int ret = crypto_remove_alg(alg, &removed);
  up_write(&crypto_alg_sem);
  // On this error nothing was changed and the removal list is empty, so there is nothing to
  // finish.
  if (WARN(ret, "Algorithm %s is not registered", alg->cra_driver_name)) return;
  WARN_ON(refcount_read(&alg->cra_refcnt) != 1);
  if (alg->cra_destroy) alg->cra_destroy(alg);
  crypto_remove_final(&removed);
}

int crypto_register_algs(struct crypto_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_alg(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_alg(&algs[i]);
      return err;
    }
  }
  return 0;
}

void crypto_unregister_algs(struct crypto_alg *algs, int count) {
  for (int i = 0; i < count; i++) crypto_unregister_alg(&algs[i]);
}

// ---- transforms --------------------------------------------------------

unsigned int crypto_alg_extsize(struct crypto_alg *alg) { return alg->cra_ctxsize + (alg->cra_alignmask & ~7u); }

// One zeroed block holds the frontend's object, then the crypto_transform, then the context; the
// returned pointer is the start of the block. The caller's reference on alg passes to the
// transform on success and remains the caller's on error.
void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_frontend *frontend, int node) {
  unsigned int tfmsize = frontend->tfmsize;
  size_t total = tfmsize + sizeof(struct crypto_transform) + frontend->extsize(alg);
  char *mem = (char *)kzalloc(total, GFP_KERNEL);
  if (!mem) return ERR_PTR(-ENOMEM);
  struct crypto_transform *tfm = (struct crypto_transform *)(mem + tfmsize);
  tfm->__crt_alg = alg;
  tfm->node = node;
  int err = frontend->init_tfm(tfm);
  // An exit hook set by init_tfm means the frontend manages setup and teardown itself, so cra_init
  // is left out, as cra_exit is in crypto_destroy_tfm.
  if (!err && !tfm->exit && alg->cra_init) {
    err = alg->cra_init(tfm);
    if (err && tfm->exit) tfm->exit(tfm);
  }
  if (err) {
    if (err == -EAGAIN) crypto_shoot_alg(alg);
    kfree_sensitive(mem);
    return ERR_PTR(err);
  }
  return mem;
}

void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_frontend *frontend, u32 type, u32 mask,
                            int node) {
  for (;;) {
    struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
    if (IS_ERR(alg)) return alg;
    void *tfm = crypto_create_tfm_node(alg, frontend, node);
    if (!IS_ERR(tfm)) return tfm;
    crypto_mod_put(alg);
    // On -EAGAIN the construction has marked that algorithm dying, so the next round looks for
    // another one instead of meeting it again.
    if (PTR_ERR(tfm) != -EAGAIN) return tfm;
    if (task_fatal_signal_pending(current_task)) return ERR_PTR(-EINTR);
  }
}

struct crypto_transform *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask) {
  unsigned int ctxsize;
  u32 code = alg->cra_flags & CRYPTO_ALG_TYPE_MASK;
  if (alg->cra_type) {
    // No frontend of this build has the legacy slots.
    if (!alg->cra_type->ctxsize) return (struct crypto_transform *)ERR_PTR(-EINVAL);
    ctxsize = alg->cra_type->ctxsize(alg, type, mask);
  } else if (code == CRYPTO_ALG_TYPE_CIPHER || code == CRYPTO_ALG_TYPE_COMPRESS) {
    ctxsize = alg->cra_ctxsize;
  } else {
    return (struct crypto_transform *)ERR_PTR(-EINVAL);
  }
  // Adds room to align the context beyond 8 bytes: a mask of 63 gives 56 spare bytes, a mask of 7
  // none.
  size_t total = sizeof(struct crypto_transform) + (alg->cra_alignmask & ~7u) + ctxsize;
  struct crypto_transform *tfm = (struct crypto_transform *)kzalloc(total, GFP_KERNEL);
  if (!tfm) return (struct crypto_transform *)ERR_PTR(-ENOMEM);
  tfm->__crt_alg = alg;
  tfm->node = -1;
  int err = 0;
  if (alg->cra_type && alg->cra_type->init) err = alg->cra_type->init(tfm, type, mask);
  if (!err && !tfm->exit && alg->cra_init) {
    err = alg->cra_init(tfm);
    if (err && tfm->exit) tfm->exit(tfm);
  }
  if (err) {
    if (err == -EAGAIN) crypto_shoot_alg(alg);
    kfree_sensitive(tfm);
    return (struct crypto_transform *)ERR_PTR(err);
  }
  return tfm;
}

struct crypto_transform *crypto_alloc_base(const char *alg_name, u32 type, u32 mask) {
  for (;;) {
    struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
    if (IS_ERR(alg)) return (struct crypto_transform *)alg;
    struct crypto_transform *tfm = __crypto_alloc_tfm(alg, type, mask);
    if (!IS_ERR(tfm)) return tfm;
    crypto_mod_put(alg);
    if (PTR_ERR(tfm) != -EAGAIN) return tfm;
    if (task_fatal_signal_pending(current_task)) return (struct crypto_transform *)ERR_PTR(-EINTR);
  }
}

// Takes null and error pointers, so a failed allocation can be passed in. mem is the start of the
// block and may lie before tfm. The hooks run before the put, while the algorithm's module is
// still pinned.
void crypto_destroy_tfm(void *mem, struct crypto_transform *tfm) {
  if (IS_ERR_OR_NULL(mem)) return;
  struct crypto_alg *alg = tfm->__crt_alg;
  if (!tfm->exit && alg->cra_exit) alg->cra_exit(tfm);
  if (alg->cra_type && tfm->exit) tfm->exit(tfm);
  crypto_mod_put(alg);
  kfree_sensitive(mem);
}

void crypto_req_done(struct crypto_async_request *req, int err) {
  struct crypto_wait_rec *wait = (struct crypto_wait_rec *)req->data;
  // -EINPROGRESS tells that a backlogged request has started, not that it is finished; waking the
  // waiter now would let it go on before the result exists.
  if (err == -EINPROGRESS) return;
  wait->err = err;
  complete(&wait->completion);
}
