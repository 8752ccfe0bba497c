// Registry state and helpers shared by the crypto API's own files.
#pragma once

#include "crypto/algapi.h"
#include "nolvo/notifier.h"
#include "nolvo/rwsem.h"
#include "nolvo/seq_file.h"

// A placeholder in the registry while an algorithm is being built (lookup
// larval, empty driver name) or tested (test larval, the driver name and
// priority of the algorithm under test, which it holds as its adult).
struct crypto_larval_rec {
  struct crypto_alg alg;
  struct crypto_alg *adult;  // null while none, or ERR_PTR(-EAGAIN)
  struct completion completion;
  u32 mask;
};

extern struct list_head crypto_alg_list;
extern struct rwsem crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const struct crypto_alg *alg) {
  return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(const struct crypto_larval_rec *larval) {
  return larval->alg.cra_driver_name[0];
}
static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg) {
  refcount_inc(&alg->cra_refcnt);
  return alg;
}
static inline void crypto_alg_put(struct crypto_alg *alg) {
  if (refcount_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy) alg->cra_destroy(alg);
}
// Linked into crypto_alg_list (a record never registered has a zero link).
static inline bool crypto_alg_linked(const struct crypto_alg *alg) {
  return alg->cra_list.next && alg->cra_list.next != &alg->cra_list;
}

struct crypto_larval_rec *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
void crypto_alg_tested(const char *name, int err);
int crypto_probing_notify(unsigned long val, void *v);
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

// Registration checks of the record's fields.
int crypto_check_alg(struct crypto_alg *alg);
// Under the write lock: the test larval of a new algorithm (whose users
// list, tested flag and reference count of 1 are set once no duplicate
// is found), or an error.
struct crypto_larval_rec *__crypto_register_alg(struct crypto_alg *alg);
// Announces the new algorithm and waits for its test; kills the larval.
void crypto_wait_for_test(struct crypto_larval_rec *larval);

// Under the write lock: marks an instance's record dead and moves it to `list`.
void crypto_remove_instance_locked(struct crypto_instance_rec *inst, struct list_head *list);

// The sequence of /proc/crypto.
extern const struct seq_ops crypto_seq_ops;

// The manager's self-test entry: 0 for every algorithm.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

// Registers the manager's listener (start-up, before any algorithm).
int cryptomgr_init(void);
