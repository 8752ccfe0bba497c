// Templates, their instances and the spawns that bind instances to the
// algorithms they use; the removal of dependants when a used algorithm
// goes away; template arguments, request queues, counter increment and XOR.
#include "internal.h"

#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Binds instances built from templates to the algorithms underneath them. An instance under
// construction takes hold of its inner algorithm through crypto_grab_spawn, which links a spawn
// into that algorithm's cra_users, and crypto_register_instance then publishes it and hangs it on
// its template. When an algorithm goes away or is replaced, crypto_remove_spawns follows the users
// lists upwards, marks spawns dead and gathers their instances on a list, which the caller hands
// to crypto_remove_final once crypto_alg_sem is released. That semaphore guards the template list,
// the users lists and the dead flags. The attribute, queue and byte helpers at the end take no
// lock.
static LIST_HEAD(crypto_template_list);

// ---- templates ---------------------------------------------------------

static bool crypto_tmpl_get(struct crypto_template_rec *tmpl) { return try_module_get(tmpl->module); }
void crypto_tmpl_put(struct crypto_template_rec *tmpl) { module_put(tmpl->module); }

// Compares addresses, not names: the same record twice gives -EEXIST, while two records with one
// name are both accepted and the later one is found first, being added at the head.
int crypto_register_template(struct crypto_template_rec *tmpl) {
  struct crypto_template_rec *q;
  int err = 0;
  down_write(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_template_list, list) {
    if (q == tmpl) {
      err = -EEXIST;
      break;
    }
  }
  if (!err) list_add(&tmpl->list, &crypto_template_list);
  up_write(&crypto_alg_sem);
  return err;
}

int crypto_register_templates(struct crypto_template_rec *tmpls, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_template(&tmpls[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_template(&tmpls[i]);
      return err;
    }
  }
  return 0;
}

static void crypto_free_instance(struct crypto_instance_rec *inst) { inst->alg.cra_type->free(inst); }

// Works in two phases: under the lock the template and its instances leave the lists, so that no
// lookup finds them, and after it the instances are freed. The template must be registered and its
// instances unused, or a BUG_ON fires.
void crypto_unregister_template(struct crypto_template_rec *tmpl) {
  LIST_HEAD(removed);
  struct crypto_instance_rec *inst;
  down_write(&crypto_alg_sem);
  BUG_ON(list_empty(&tmpl->list));
  list_del_init(&tmpl->list);
  hlist_for_each_entry(inst, &tmpl->instances, list) {
    // Set before the spawns are walked: if a later walk reaches this instance,
    // crypto_remove_instance_locked returns early and leaves it on tmpl->instances for the loop
    // below to free.
    inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    list_del_init(&inst->alg.cra_list);
    crypto_remove_spawns(&inst->alg, &removed, nullptr);
  }
  up_write(&crypto_alg_sem);
  while (tmpl->instances.first) {
    inst = hlist_entry(tmpl->instances.first, struct crypto_instance_rec, list);
    // The one reference is the registration's own; a higher count means somebody still uses the
    // memory about to be freed.
    BUG_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
    hlist_del(&inst->list);
    crypto_free_instance(inst);
  }
  crypto_remove_final(&removed);
}

void crypto_unregister_templates(struct crypto_template_rec *tmpls, int count) {
  for (int i = count - 1; i >= 0; i--) crypto_unregister_template(&tmpls[i]);
}

static struct crypto_template_rec *__crypto_lookup_template(const char *name) {
  struct crypto_template_rec *q, *found = nullptr;
  down_read(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_template_list, list) {
    if (strcmp(q->name, name)) continue;
    if (!crypto_tmpl_get(q)) continue;
    found = q;
    break;
  }
  up_read(&crypto_alg_sem);
  return found;
}

// On a miss, asks for a module, "crypto-gcm" for the name "gcm", and searches once more.
// crypto_alg_sem is free during the load because the module registers its templates under it.
struct crypto_template_rec *crypto_lookup_template(const char *name) {
  struct crypto_template_rec *tmpl = __crypto_lookup_template(name);
  if (tmpl) return tmpl;
  request_module("crypto-%s", name);
  return __crypto_lookup_template(name);
}

// ---- instances ---------------------------------------------------------

static void crypto_destroy_instance(struct crypto_alg *alg) {
  struct crypto_instance_rec *inst = container_of(alg, struct crypto_instance_rec, alg);
  // Read before the free, since the pointer lives inside the instance.
  struct crypto_template_rec *tmpl = inst->tmpl;
  crypto_free_instance(inst);
  crypto_tmpl_put(tmpl);
}

// Moves a dying instance to the caller's list for crypto_remove_final. The caller holds
// crypto_alg_sem for writing. The DEAD flag makes a second call harmless, as happens when two
// spawns of one instance die.
void crypto_remove_instance_locked(struct crypto_instance_rec *inst, struct list_head *list) {
  struct crypto_template_rec *tmpl = inst->tmpl;
  if (crypto_is_dead(&inst->alg)) return;
  inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
  // If the template's module is already unloading, the instance is marked dead and no more; it
  // stays on tmpl->instances, where crypto_unregister_template frees it.
  if (!tmpl || !crypto_tmpl_get(tmpl)) return;
  list_move(&inst->alg.cra_list, list);
  hlist_del(&inst->list);
  inst->alg.cra_destroy = crypto_destroy_instance;
  BUG_ON(!list_empty(&inst->alg.cra_users));
}

int crypto_register_instance(struct crypto_template_rec *tmpl, struct crypto_instance_rec *inst) {
  int err = crypto_check_alg(&inst->alg);
  if (err) return err;
  inst->alg.cra_module = tmpl->module;
  inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;

  down_write(&crypto_alg_sem);
  struct crypto_larval_rec *larval = nullptr;
  struct crypto_spawn_rec *spawn = inst->spawns;
  // The whole chain is checked before a spawn is handed over, so that on -EAGAIN the spawns still
  // own their lookup references and crypto_drop_spawn returns them.
  for (struct crypto_spawn_rec *s = spawn; s; s = s->next) {
    if (s->dead) {
      larval = (struct crypto_larval_rec *)ERR_PTR(-EAGAIN);
      break;
    }
  }
  if (!larval) {
    // The spawns now belong to the registered instance; their lookup
    // references are no longer needed.
    while (spawn) {
      struct crypto_spawn_rec *next = spawn->next;
      spawn->inst = inst;
      spawn->registered = true;
      crypto_mod_put(spawn->alg);
      spawn = next;
    }
    larval = __crypto_register_alg(&inst->alg);
    if (!IS_ERR(larval)) {
      hlist_add_head(&inst->list, &tmpl->instances);
      inst->tmpl = tmpl;
    }
  }
  up_write(&crypto_alg_sem);
  if (IS_ERR(larval)) return (int)PTR_ERR(larval);
  // Called with the semaphore released, because crypto_alg_tested takes it for writing to record
  // the result.
  crypto_wait_for_test(larval);
  return 0;
}

void crypto_unregister_instance(struct crypto_instance_rec *inst) {
  LIST_HEAD(removed);
  down_write(&crypto_alg_sem);
  // Dependants go first: crypto_remove_instance_locked insists on an empty users list.
  crypto_remove_spawns(&inst->alg, &removed, nullptr);
  crypto_remove_instance_locked(inst, &removed);
  up_write(&crypto_alg_sem);
  crypto_remove_final(&removed);
}

// With name "cbc" over an algorithm "aes" whose driver is "aes-generic", the names become
// "cbc(aes)" and "cbc(aes-generic)". snprintf returns the length the full text needs, so a result
// equal to CRYPTO_MAX_ALG_NAME already means a lost character.
int crypto_inst_setname(struct crypto_instance_rec *inst, const char *name, struct crypto_alg *alg) {
  if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
    return -ENAMETOOLONG;
  if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
      CRYPTO_MAX_ALG_NAME)
    return -ENAMETOOLONG;
  return 0;
}

// ---- spawns ------------------------------------------------------------

int crypto_grab_spawn(struct crypto_spawn_rec *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                      u32 mask) {
  if (WARN_ON_ONCE(!inst)) return -EINVAL;
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
  if (IS_ERR(alg)) return (int)PTR_ERR(alg);
  int err = -EAGAIN;
  down_write(&crypto_alg_sem);
  // The algorithm may have begun to die between the lookup and the lock; a spawn linked now could
  // miss the walk that marks its dependants dead.
  if (!crypto_is_moribund(alg)) {
    list_add(&spawn->list, &alg->cra_users);
    spawn->alg = alg;
    spawn->mask = mask;
    spawn->next = inst->spawns;
    inst->spawns = spawn;
    inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_INHERITED_FLAGS;
    err = 0;
  }
  up_write(&crypto_alg_sem);
  if (err) crypto_mod_put(alg);
  return err;
}

// Accepts a spawn that never got an algorithm. A dead spawn is not unlinked, because its links
// were left on the local list of the crypto_remove_spawns call that killed it. A registered one
// has no reference left to return.
void crypto_drop_spawn(struct crypto_spawn_rec *spawn) {
  if (!spawn->alg) return;
  down_write(&crypto_alg_sem);
  if (!spawn->dead) list_del(&spawn->list);
  up_write(&crypto_alg_sem);
  if (!spawn->registered) crypto_mod_put(spawn->alg);
}

// The spawn's algorithm with a reference, or -EAGAIN when it is going away
// (then it is marked dying, so that the next lookup builds afresh).
static struct crypto_alg *crypto_spawn_alg_get(struct crypto_spawn_rec *spawn) {
  struct crypto_alg *alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
  struct crypto_alg *target = nullptr;
  bool shoot = false;
  down_read(&crypto_alg_sem);
  if (!spawn->dead) {
    alg = spawn->alg;
    if (!crypto_mod_get(alg)) {
      // This reference keeps the record alive while the read lock is given up; crypto_shoot_alg
      // needs the semaphore for writing.
      target = crypto_alg_get(alg);
      shoot = true;
      alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
    }
  }
  up_read(&crypto_alg_sem);
  if (shoot) {
    crypto_shoot_alg(target);
    crypto_alg_put(target);
  }
  return alg;
}

struct crypto_transform *crypto_spawn_tfm(struct crypto_spawn_rec *spawn, u32 type, u32 mask) {
  struct crypto_alg *alg = crypto_spawn_alg_get(spawn);
  if (IS_ERR(alg)) return (struct crypto_transform *)alg;
  struct crypto_transform *tfm = (struct crypto_transform *)ERR_PTR(-EINVAL);
  if (!((alg->cra_flags ^ type) & mask)) tfm = __crypto_alloc_tfm(alg, type, mask);
  if (IS_ERR(tfm)) crypto_mod_put(alg);
  return tfm;
}

void *crypto_spawn_tfm2(struct crypto_spawn_rec *spawn) {
  struct crypto_alg *alg = crypto_spawn_alg_get(spawn);
  if (IS_ERR(alg)) return alg;
  void *tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
  if (IS_ERR(tfm)) crypto_mod_put(alg);
  return tfm;
}

// Marks a spawn and, depth first, the spawns on its instance: a spawn
// dies unless it is registered on the replacement itself, or something
// above it survives.  Every visited spawn leaves its users list for
// `visited`.  True when the spawn survives.
static bool crypto_mark_spawn(struct crypto_spawn_rec *spawn, struct crypto_alg *nalg, struct list_head *visited) {
  list_move(&spawn->list, visited);
  bool alive = false;
  // An unregistered spawn has no instance to ask and dies; crypto_register_instance then answers
  // -EAGAIN.
  if (spawn->registered) {
    struct crypto_alg *inst_alg = &spawn->inst->alg;
    if (inst_alg == nalg) {
      alive = true;
    } else if (inst_alg->cra_users.next) {  // an instance still being registered has no users
      struct crypto_spawn_rec *s, *n;
      list_for_each_entry_safe(s, n, &inst_alg->cra_users, list) {
        if (crypto_mark_spawn(s, nalg, visited)) alive = true;
      }
    }
  }
  spawn->dead = !alive;
  return alive;
}

// Cuts loose what is built on alg, either because alg is removed (nalg null) or because nalg takes
// its place. The caller holds crypto_alg_sem for writing. When a better "aes" passes its test, for
// example, the spawn of "cbc(aes)" on the old one dies and the instance is removed, so the next
// lookup can build it on the new one.
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg) {
  // Without a replacement the flags are compared with themselves, so no mask spares a spawn.
  u32 new_type = (nalg ? nalg : alg)->cra_flags;
  LIST_HEAD(visited);
  struct crypto_spawn_rec *spawn, *n;
  list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
    // A spawn whose mask keeps it on this algorithm stays.
    if ((spawn->alg->cra_flags ^ new_type) & spawn->mask) continue;
    crypto_mark_spawn(spawn, nalg, &visited);
  }
  list_for_each_entry_safe(spawn, n, &visited, list) {
    if (!spawn->dead)
      list_move(&spawn->list, &spawn->alg->cra_users);
    else if (spawn->registered)
      crypto_remove_instance_locked(spawn->inst, list);
  }
}

// Must run without crypto_alg_sem: the put may be the last one and run cra_destroy, and freeing an
// instance can lead to crypto_drop_spawn, which takes the semaphore.
void crypto_remove_final(struct list_head *list) {
  struct crypto_alg *alg, *n;
  list_for_each_entry_safe(alg, n, list, cra_list) {
    list_del_init(&alg->cra_list);
    crypto_alg_put(alg);
  }
}

// ---- template arguments ------------------------------------------------

struct crypto_attr_type *crypto_get_attr_type(struct crypto_attr **tb) {
  struct crypto_attr *rta = tb[0];
  if (!rta) return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
  if (rta->rta_len < sizeof(struct crypto_attr) + sizeof(struct crypto_attr_type) || rta->rta_type != CRYPTOA_TYPE)
    return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
  return (struct crypto_attr_type *)CRYPTO_ATTR_DATA(rta);
}

// Also derives the mask for finding the inner algorithm. An inherited flag lands in *mask_ret if
// the request's mask covers it and its type has it clear: an instance wanted without the flag
// needs an inner algorithm without it, since crypto_grab_spawn copies such flags upwards.
int crypto_check_attr_type(struct crypto_attr **tb, u32 type, u32 *mask_ret) {
  struct crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return (int)PTR_ERR(algt);
  if ((algt->type ^ type) & algt->mask) return -EINVAL;
  *mask_ret = (algt->type ^ CRYPTO_ALG_INHERITED_FLAGS) & algt->mask & CRYPTO_ALG_INHERITED_FLAGS;
  return 0;
}

const char *crypto_attr_alg_name(struct crypto_attr *rta) {
  if (!rta) return (const char *)ERR_PTR(-ENOENT);
  if (rta->rta_len < sizeof(struct crypto_attr) + sizeof(struct crypto_attr_alg) || rta->rta_type != CRYPTOA_ALG)
    return (const char *)ERR_PTR(-EINVAL);
  struct crypto_attr_alg *alga = (struct crypto_attr_alg *)CRYPTO_ATTR_DATA(rta);
  alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
  return alga->name;
}

int crypto_attr_u32(struct crypto_attr *rta, u32 *num) {
  if (!rta) return -ENOENT;
  if (rta->rta_len < sizeof(struct crypto_attr) + sizeof(struct crypto_attr_u32) || rta->rta_type != CRYPTOA_U32)
    return -EINVAL;
  *num = ((struct crypto_attr_u32 *)CRYPTO_ATTR_DATA(rta))->num;
  return 0;
}

// ---- request queues ----------------------------------------------------

void crypto_init_queue(struct crypto_queue_rec *queue, unsigned int max_qlen) {
  INIT_LIST_HEAD(&queue->list);
  queue->backlog = &queue->list;
  queue->qlen = 0;
  queue->max_qlen = max_qlen;
}

// With max_qlen 2, a third request that may backlog is still queued, gets -EBUSY and becomes the
// backlog mark. Without that flag it is not queued at all and gets -ENOSPC.
int crypto_enqueue_request(struct crypto_queue_rec *queue, struct crypto_async_request *request) {
  int err = -EINPROGRESS;
  if (unlikely(queue->qlen >= queue->max_qlen)) {
    if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG)) return -ENOSPC;
    err = -EBUSY;
    if (queue->backlog == &queue->list) queue->backlog = &request->list;
  }
  queue->qlen++;
  list_add_tail(&request->list, &queue->list);
  return err;
}

void crypto_enqueue_request_head(struct crypto_queue_rec *queue, struct crypto_async_request *request) {
  queue->qlen++;
  list_add(&request->list, &queue->list);
}

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue_rec *queue) {
  if (unlikely(!queue->qlen)) return nullptr;
  queue->qlen--;
  // Room at the front lets the oldest backlogged request move up: with A, B and C queued and
  // max_qlen 2, the mark steps from C to the list head, meaning no backlog. It steps before
  // list_del because with max_qlen 0 the mark is the request being removed.
  if (queue->backlog != &queue->list) queue->backlog = queue->backlog->next;
  struct list_head *request = queue->list.next;
  list_del(request);
  return list_entry(request, struct crypto_async_request, list);
}

// ---- counters and XOR --------------------------------------------------

void crypto_inc(u8 *a, unsigned int size) {
  // Whole 32-bit words from the end while they wrap, then single bytes.
  while (size >= 4) {
    size -= 4;
    u32 w = (u32)a[size] << 24 | (u32)a[size + 1] << 16 | (u32)a[size + 2] << 8 | a[size + 3];
    w++;
    a[size] = (u8)(w >> 24);
    a[size + 1] = (u8)(w >> 16);
    a[size + 2] = (u8)(w >> 8);
    a[size + 3] = (u8)w;
    // A nonzero word has absorbed the carry. For 00 00 00 01 ff ff ff ff the last word wraps to 0
    // and the next round turns the first into 00 00 00 02. A counter of all ff bytes ends as zero.
    if (w) return;
  }
  while (size) {
    if (++a[--size]) return;
  }
}

// A length of 7 is done as 4, 2 and 1 bytes. memcpy allows unaligned pointers, and both sources
// are loaded before the store, so dst may equal src1 or src2.
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len) {
  while (len >= 4) {
    u32 x, y;
    memcpy(&x, src1, 4);
    memcpy(&y, src2, 4);
    x ^= y;
    memcpy(dst, &x, 4);
    dst += 4;
    src1 += 4;
    src2 += 4;
    len -= 4;
  }
  if (len >= 2) {
    u16 x, y;
    memcpy(&x, src1, 2);
    memcpy(&y, src2, 2);
    x ^= y;
    memcpy(dst, &x, 2);
    dst += 2;
    src1 += 2;
    src2 += 2;
    len -= 2;
  }
  if (len) *dst = *src1 ^ *src2;
}
