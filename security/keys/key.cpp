// Keys: the record, serial numbers, per-user quotas, the type registry and
// the operations that move a key between its states.
#include "internal.h"
#include "nolvo/bitops.h"
#include "nolvo/cred.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/wait_bit.h"
#include "../../startup/boot_services.h"

static struct kmem_cache *key_jar;
struct rb_tree_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_tree_root key_owner_tree;
DEFINE_SPINLOCK(key_owner_lock);
DEFINE_MUTEX(key_construction_mutex);
DECLARE_RWSEM(key_types_sem);
static LIST_HEAD(key_types_list);

int key_quota_maxkeys = 200, key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 1000000, key_quota_root_maxbytes = 25000000;

struct key_owner root_key_owner;

struct key_type key_type_dead = {.name = ".dead"};

// ---- owners ------------------------------------------------------------------------------

static struct key_owner *owner_lookup(u32 uid, struct rb_tree_node ***link, struct rb_tree_node **parent) {
  struct rb_tree_node **p = &key_owner_tree.node, *par = nullptr;
  while (*p) {
    par = *p;
    struct key_owner *o = container_of(par, struct key_owner, node);
    if (uid < o->uid) p = &par->left;
    else if (uid > o->uid) p = &par->right;
    else return o;
  }
  if (link) *link = p;
  if (parent) *parent = par;
  return nullptr;
}

struct key_owner *key_owner_get(u32 uid) {
  spin_lock(&key_owner_lock);
  struct key_owner *o = owner_lookup(uid, nullptr, nullptr);
  if (o) {
    refcount_inc(&o->usage);
    spin_unlock(&key_owner_lock);
    return o;
  }
  spin_unlock(&key_owner_lock);
  struct key_owner *fresh = (struct key_owner *)kzalloc(sizeof(*fresh), GFP_KERNEL);
  if (!fresh) return nullptr;
  spin_lock(&key_owner_lock);
  struct rb_tree_node **link, *parent;
  o = owner_lookup(uid, &link, &parent);
  if (o) {
    refcount_inc(&o->usage);
    spin_unlock(&key_owner_lock);
    kfree(fresh);
    return o;
  }
  refcount_set(&fresh->usage, 1);
  __mutex_init(&fresh->cons_lock, "&candidate->cons_lock", nullptr);
  fresh->uid = uid;
  rb_link_node(&fresh->node, parent, link);
  rb_insert_color(&fresh->node, &key_owner_tree);
  spin_unlock(&key_owner_lock);
  return fresh;
}

void key_owner_put(struct key_owner *owner) {
  if (!owner) return;
  spin_lock(&key_owner_lock);
  if (refcount_dec_and_test(&owner->usage)) {
    rb_erase(&owner->node, &key_owner_tree);
    spin_unlock(&key_owner_lock);
    kfree(owner);
    return;
  }
  spin_unlock(&key_owner_lock);
}

static void owner_limits(const struct key_owner *o, int *maxkeys, unsigned *maxbytes) {
  *maxkeys = o->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
  *maxbytes = (unsigned)(o->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes);
}

// ---- serials -----------------------------------------------------------------------------

static void key_alloc_serial(struct key *key) {
  do {
    get_random_bytes(&key->serial, sizeof(key->serial));
    key->serial >>= 1;
  } while (key->serial < 3);

  spin_lock(&key_serial_lock);
attempt_insertion:
  {
    struct rb_tree_node **p = &key_serial_tree.node, *parent = nullptr;
    struct key *xkey = nullptr;
    while (*p) {
      parent = *p;
      xkey = container_of(parent, struct key, serial_node);
      if (key->serial < xkey->serial) p = &parent->left;
      else if (key->serial > xkey->serial) p = &parent->right;
      else goto serial_exists;
    }
    rb_link_node(&key->serial_node, parent, p);
    rb_insert_color(&key->serial_node, &key_serial_tree);
    spin_unlock(&key_serial_lock);
    return;

  serial_exists:
    for (;;) {
      key->serial++;
      if (key->serial < 3) {
        key->serial = 3;
        goto attempt_insertion;
      }
      parent = rb_next(parent);
      if (!parent) goto attempt_insertion;
      xkey = container_of(parent, struct key, serial_node);
      if (key->serial < xkey->serial) goto attempt_insertion;
    }
  }
}

struct key *key_find_by_serial(s32 id) {
  spin_lock(&key_serial_lock);
  struct rb_tree_node *n = key_serial_tree.node;
  while (n) {
    struct key *key = container_of(n, struct key, serial_node);
    if (id < key->serial) n = n->left;
    else if (id > key->serial) n = n->right;
    else {
      bool live = refcount_inc_not_zero(&key->usage);
      spin_unlock(&key_serial_lock);
      return live ? key : (struct key *)ERR_PTR(-ENOKEY);
    }
  }
  spin_unlock(&key_serial_lock);
  return (struct key *)ERR_PTR(-ENOKEY);
}

s32 key_serial(const struct key *key) { return key ? key->serial : 0; }

// ---- allocation --------------------------------------------------------------------------

struct key *key_alloc(struct key_type *type, const char *desc, u32 uid, u32 gid, const struct cred *cred,
                      u32 perm, unsigned long flags, struct key_link_restriction *restrict_link) {
  if (!desc || !*desc) return (struct key *)ERR_PTR(-EINVAL);
  if (type->check_description) {
    int ret = type->check_description(desc);
    if (ret < 0) return (struct key *)ERR_PTR(ret);
  }
  size_t desclen = strlen(desc);
  if (desclen > 0xffff) return (struct key *)ERR_PTR(-EINVAL);
  unsigned quotalen = (unsigned)(desclen + 1 + type->def_datalen);

  struct key_owner *owner = key_owner_get(uid);
  if (!owner) return (struct key *)ERR_PTR(-ENOMEM);

  if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
    int maxkeys;
    unsigned maxbytes;
    owner_limits(owner, &maxkeys, &maxbytes);
    spin_lock(&key_owner_lock);
    if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
      if (owner->qnkeys + 1 > maxkeys || owner->qnbytes + quotalen < owner->qnbytes ||
          owner->qnbytes + quotalen > maxbytes) {
        spin_unlock(&key_owner_lock);
        key_owner_put(owner);
        return (struct key *)ERR_PTR(-EDQUOT);
      }
    }
    owner->qnkeys++;
    owner->qnbytes += quotalen;
    spin_unlock(&key_owner_lock);
  }

  struct key *key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL);
  char *copy = key ? (char *)kmemdup(desc, desclen + 1, GFP_KERNEL) : nullptr;
  if (!copy) {
    if (key) kmem_cache_free(key_jar, key);
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
      spin_lock(&key_owner_lock);
      owner->qnkeys--;
      owner->qnbytes -= quotalen;
      spin_unlock(&key_owner_lock);
    }
    key_owner_put(owner);
    return (struct key *)ERR_PTR(-ENOMEM);
  }
  key->index.type = type;
  key->index.description = copy;
  key->index.len_prefix = (u32)desclen;
  key_set_index(&key->index);
  refcount_inc(&key->index.domain->usage);
  refcount_set(&key->usage, 1);
  __init_rwsem(&key->sem, "&key->sem", nullptr);
  key->owner = owner;
  key->quota_len = (u16)quotalen;
  key->data_len = (u16)type->def_datalen;
  key->uid = uid;
  key->gid = gid;
  key->perm = perm;
  key->restriction = restrict_link;
  key->last_used = key_now();
  if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) key->flags |= 1ul << KEY_FLAG_IN_QUOTA;
  if (flags & KEY_ALLOC_BUILT_IN) key->flags |= 1ul << KEY_FLAG_BUILTIN;
  if (flags & KEY_ALLOC_UID_KEYRING) key->flags |= 1ul << KEY_FLAG_UID_KEYRING;
  if (flags & KEY_ALLOC_SET_KEEP) key->flags |= 1ul << KEY_FLAG_KEEP;
  atomic_inc(&owner->nkeys);
  key_alloc_serial(key);
  (void)cred;
  return key;
}

int key_payload_reserve(struct key *key, size_t datalen) {
  int delta = (int)datalen - (int)key->data_len;
  if (datalen > 0xffff) return -EDQUOT;
  if (delta != 0 && key_test_flag(key, KEY_FLAG_IN_QUOTA)) {
    int maxkeys;
    unsigned maxbytes;
    owner_limits(key->owner, &maxkeys, &maxbytes);
    spin_lock(&key_owner_lock);
    unsigned q = key->owner->qnbytes;
    if (delta > 0 && (q + (unsigned)delta < q || q + (unsigned)delta > maxbytes)) {
      spin_unlock(&key_owner_lock);
      return -EDQUOT;
    }
    key->owner->qnbytes += (unsigned)delta;
    key->quota_len = (u16)(key->quota_len + delta);
    spin_unlock(&key_owner_lock);
  }
  key->data_len = (u16)datalen;
  return 0;
}

// ---- instantiation -----------------------------------------------------------------------

static void mark_key_instantiated(struct key *key, int reject_error) {
  smp_store_release(&key->state, (s16)(reject_error < 0 ? reject_error : 1));
}

static int instantiate_and_link_locked(struct key *key, struct key_prep *prep, struct key *keyring,
                                       struct key *authkey, struct assoc_array_edit **edit) {
  bool awaken = false;
  int ret = -EBUSY;
  mutex_lock(&key_construction_mutex);
  // A key whose type was unregistered meanwhile is ".dead", which cannot
  // instantiate.
  if (key->state == 0 && !key->index.type->instantiate) ret = -EKEYREVOKED;
  else if (key->state == 0) {
    ret = key->index.type->instantiate(key, prep);
    if (ret == 0) {
      atomic_inc(&key->owner->nikeys);
      mark_key_instantiated(key, 0);
      if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags)) awaken = true;
      if (keyring) {
        if (key_test_flag(keyring, KEY_FLAG_KEEP)) set_bit(KEY_FLAG_KEEP, &key->flags);
        keyring_link_commit(keyring, key, edit);
      }
      if (authkey && !key_test_flag(authkey, KEY_FLAG_INVALIDATED)) key_invalidate(authkey);
      if (prep->expiry != KEY_EXPIRY_NONE) {
        key->expiry = prep->expiry;
        key_gc_schedule_at(prep->expiry + key_gc_delay);
      }
    }
  }
  mutex_unlock(&key_construction_mutex);
  if (awaken) wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
  return ret;
}

static void prep_init(struct key_prep *prep, const struct key_type *type, const void *data, size_t datalen) {
  memset(prep, 0, sizeof(*prep));
  prep->data = data;
  prep->datalen = datalen;
  prep->quotalen = type->def_datalen;
  prep->expiry = KEY_EXPIRY_NONE;
}

int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
                             struct key *authkey) {
  struct key_prep prep;
  struct assoc_array_edit *edit = nullptr;
  // The type is read once: what its preparse made, its free_preparse frees.
  struct key_type *type = READ_ONCE(key->index.type);
  prep_init(&prep, type, data, datalen);
  int ret = 0;
  if (type->preparse) {
    ret = type->preparse(&prep);
    if (ret < 0) goto out_free;
  }
  if (keyring) {
    ret = keyring_link_lock(keyring, &key->index);
    if (ret < 0) goto out_free;
    ret = keyring_link_begin(keyring, &key->index, &edit);
    if (ret < 0) goto out_end;
    ret = keyring_restriction_check(keyring, type, &prep.payload);
    if (ret < 0) goto out_end;
  }
  ret = instantiate_and_link_locked(key, &prep, keyring, authkey, &edit);
out_end:
  if (keyring) keyring_link_end(keyring, &key->index, edit);
out_free:
  if (type->preparse) type->free_preparse(&prep);
  return ret;
}

int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey) {
  struct assoc_array_edit *edit = nullptr;
  int ret = 0, link_ret = 0;
  bool awaken = false, locked = false;
  if (keyring) {
    if (keyring->restriction) return -EPERM;
    link_ret = keyring_link_lock(keyring, &key->index);
    if (link_ret == 0) {
      locked = true;
      link_ret = keyring_link_begin(keyring, &key->index, &edit);
    }
  }
  mutex_lock(&key_construction_mutex);
  if (key->state == 0) {
    atomic_inc(&key->owner->nikeys);
    mark_key_instantiated(key, -(int)error);
    s64 now = key_now();
    key->expiry = now + timeout;
    key_gc_schedule_at(key->expiry + key_gc_delay);
    if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags)) awaken = true;
    if (keyring && link_ret == 0) keyring_link_commit(keyring, key, &edit);
    if (authkey && !key_test_flag(authkey, KEY_FLAG_INVALIDATED)) key_invalidate(authkey);
    ret = link_ret;
  } else {
    ret = -EBUSY;
  }
  mutex_unlock(&key_construction_mutex);
  if (locked) keyring_link_end(keyring, &key->index, edit);
  if (awaken) wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
  return ret;
}

int generic_key_instantiate(struct key *key, struct key_prep *prep) {
  int ret = key_payload_reserve(key, prep->quotalen);
  if (ret == 0) {
    for (int i = 0; i < 4; i++) {
      key->payload.data[i] = prep->payload.data[i];
      prep->payload.data[i] = nullptr;
    }
  }
  return ret;
}

// ---- changes -----------------------------------------------------------------------------

// The payload was prepared by `type`: a key that has become ".dead" since
// is not updated.
static int key_update_locked(struct key *key, struct key_type *type, struct key_prep *prep) {
  down_write(&key->sem);
  int ret = -EKEYREVOKED;
  if (key->index.type == type) {
    ret = type->update(key, prep);
    if (ret == 0) mark_key_instantiated(key, 0);
  }
  up_write(&key->sem);
  return ret;
}

int key_update(struct key *key_ref, const void *data, size_t datalen) {
  struct key *key = key_ref_to_ptr(key_ref);
  int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
  if (ret < 0) return ret;
  struct key_type *type = READ_ONCE(key->index.type);
  if (!type->update) return -EOPNOTSUPP;
  struct key_prep prep;
  prep_init(&prep, type, data, datalen);
  if (type->preparse) {
    ret = type->preparse(&prep);
    if (ret < 0) goto out;
  }
  ret = key_update_locked(key, type, &prep);
out:
  if (type->preparse) type->free_preparse(&prep);
  return ret;
}

void key_revoke(struct key *key) {
  down_write(&key->sem);
  if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags)) {
    if (key->index.type->revoke) key->index.type->revoke(key);
    s64 now = key_now();
    if (key->expiry == 0 || key->expiry > now) {
      key->expiry = now;
      key_gc_schedule_at(now + key_gc_delay);
    }
  }
  up_write(&key->sem);
}

void key_invalidate(struct key *key) {
  if (key_test_flag(key, KEY_FLAG_INVALIDATED)) return;
  down_write(&key->sem);
  bool fresh = !test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags);
  up_write(&key->sem);
  if (fresh) key_gc_schedule_links();
}

void key_set_timeout(struct key *key, unsigned timeout) {
  down_write(&key->sem);
  s64 expiry = timeout ? key_now() + timeout : 0;
  key->expiry = expiry;
  key_gc_schedule_at(expiry + key_gc_delay);
  up_write(&key->sem);
}

int key_validate(const struct key *key) {
  unsigned long flags = READ_ONCE(key->flags);
  s64 expiry = READ_ONCE(key->expiry);
  if (flags & (1ul << KEY_FLAG_INVALIDATED)) return -ENOKEY;
  if (flags & ((1ul << KEY_FLAG_REVOKED) | (1ul << KEY_FLAG_DEAD))) return -EKEYREVOKED;
  if (expiry && key_now() >= expiry) return -EKEYEXPIRED;
  return 0;
}

struct key *key_get(struct key *key) {
  if (key) refcount_inc(&key->usage);
  return key;
}

void key_put(struct key *key) {
  if (key && refcount_dec_and_test(&key->usage)) key_gc_queue();
}

u32 key_default_perm(const struct key_type *type) {
  u32 perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
  if (type->read) perm |= KEY_POS_READ;
  if (type == &key_type_keyring || type->update) perm |= KEY_POS_WRITE;
  return perm;
}

// ---- create or update ----------------------------------------------------------------------

struct key *key_create_or_update(struct key *keyring_ref, const char *type_name, const char *description,
                                 const void *payload, size_t plen, u32 perm, unsigned long flags) {
  struct key *keyring = key_ref_to_ptr(keyring_ref), *key_ref;
  struct keyring_index_key index_key = {};
  struct assoc_array_edit *edit = nullptr;
  struct key_prep prep;
  int ret;

  struct key_type *type = key_type_find(type_name);
  if (IS_ERR(type)) return (struct key *)ERR_PTR(-ENODEV);
  key_ref = (struct key *)ERR_PTR(-EINVAL);
  if (!type->instantiate || (!description && !type->preparse)) goto error_put_type;
  key_ref = (struct key *)ERR_PTR(-ENOTDIR);
  if (keyring->index.type != &key_type_keyring) goto error_put_type;

  prep_init(&prep, type, payload, plen);
  if (type->preparse) {
    ret = type->preparse(&prep);
    if (ret < 0) {
      key_ref = (struct key *)ERR_PTR(ret);
      goto error_free_prep;
    }
    if (!description) description = prep.description;
    key_ref = (struct key *)ERR_PTR(-EINVAL);
    if (!description) goto error_free_prep;
  }
  index_key.type = type;
  index_key.description = description;
  index_key.len_prefix = (u32)strlen(description);
  key_set_index(&index_key);

  ret = keyring_link_lock(keyring, &index_key);
  if (ret) {
    key_ref = (struct key *)ERR_PTR(ret);
    goto error_free_prep;
  }
  ret = keyring_link_begin(keyring, &index_key, &edit);
  if (ret < 0) {
    key_ref = (struct key *)ERR_PTR(ret);
    goto error_link_end;
  }
  if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION)) {
    ret = keyring_restriction_check(keyring, type, &prep.payload);
    if (ret < 0) {
      key_ref = (struct key *)ERR_PTR(ret);
      goto error_link_end;
    }
  }
  ret = key_task_permission(keyring_ref, current_cred(), KEY_NEED_WRITE);
  if (ret < 0) {
    key_ref = (struct key *)ERR_PTR(ret);
    goto error_link_end;
  }

  if (type->update) {
    key_ref = keyring_find_for_update(keyring_ref, &index_key);
    if (key_ref) {
      keyring_link_end(keyring, &index_key, edit);
      edit = nullptr;
      struct key *found = key_ref_to_ptr(key_ref);
      if (key_test_flag(found, KEY_FLAG_USER_CONSTRUCT)) {
        ret = wait_for_key_construction(found, true);
        if (ret < 0) {
          key_ref_put(key_ref);
          key_ref = (struct key *)ERR_PTR(ret);
          goto error_free_prep;
        }
      }
      ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
      if (ret == 0 && !found->index.type->update) ret = -EEXIST;
      if (ret == 0) ret = key_update_locked(found, type, &prep);
      if (ret < 0) {
        key_ref_put(key_ref);
        key_ref = (struct key *)ERR_PTR(ret);
      }
      goto error_free_prep;
    }
  }

  {
    if (perm == KEY_PERM_UNDEF) perm = key_default_perm(type);
    const struct cred *cred = current_cred();
    struct key *key = key_alloc(type, description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
    if (IS_ERR(key)) {
      key_ref = key;
      goto error_link_end;
    }
    ret = instantiate_and_link_locked(key, &prep, keyring, nullptr, &edit);
    if (ret < 0) {
      key_put(key);
      key_ref = (struct key *)ERR_PTR(ret);
      goto error_link_end;
    }
    key_ref = make_key_ref(key, is_key_possessed(keyring_ref));
  }
error_link_end:
  keyring_link_end(keyring, &index_key, edit);
error_free_prep:
  if (type->preparse) type->free_preparse(&prep);
error_put_type:
  key_type_release(type);
  return key_ref;
}

// ---- the type registry -----------------------------------------------------------------------

int register_key_type(struct key_type *ktype) {
  down_write(&key_types_sem);
  struct key_type *p;
  list_for_each_entry(p, &key_types_list, link) {
    if (strcmp(p->name, ktype->name) == 0) {
      up_write(&key_types_sem);
      return -EEXIST;
    }
  }
  list_add(&ktype->link, &key_types_list);
  pr_notice("Key type %s registered\n", ktype->name);
  up_write(&key_types_sem);
  return 0;
}

void unregister_key_type(struct key_type *ktype) {
  down_write(&key_types_sem);
  list_del_init(&ktype->link);
  downgrade_write(&key_types_sem);
  key_gc_reap_type(ktype);
  pr_notice("Key type %s unregistered\n", ktype->name);
  up_read(&key_types_sem);
}

struct key_type *key_type_find(const char *name) {
  down_read(&key_types_sem);
  struct key_type *ktype;
  list_for_each_entry(ktype, &key_types_list, link) {
    if (strcmp(ktype->name, name) == 0) return ktype;
  }
  up_read(&key_types_sem);
  return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_release(struct key_type *ktype) { up_read(&key_types_sem); }

// ---- start-up -------------------------------------------------------------------------------

static struct sysctl_table key_sysctls[] = {
    {.name = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.name = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.name = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.name = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.name = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX},
    {},
};

static int __init key_sysctl_setup(void) {
  register_sysctl("kernel/keys", key_sysctls);
  return 0;
}
fs_initcall(key_sysctl_setup);

void __init key_cache_setup(void) {
  key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!key_jar) panic("cannot create key_jar");
  list_add_tail(&key_type_keyring.link, &key_types_list);
  list_add_tail(&key_type_dead.link, &key_types_list);
  list_add_tail(&key_type_user.link, &key_types_list);
  list_add_tail(&key_type_logon.link, &key_types_list);
  refcount_set(&root_key_owner.usage, 3);
  atomic_set(&root_key_owner.nkeys, 2);
  atomic_set(&root_key_owner.nikeys, 2);
  __mutex_init(&root_key_owner.cons_lock, "&candidate->cons_lock", nullptr);
  rb_link_node(&root_key_owner.node, nullptr, &key_owner_tree.node);
  rb_insert_color(&root_key_owner.node, &key_owner_tree);
}

void key_free_record(struct key *key) {
  kfree(key->index.description);
  memset(key, 0, sizeof(*key));
  kmem_cache_free(key_jar, key);
}

// What modules may use: their own key types and the keys they keep.
EXPORT_SYMBOL(key_alloc);
EXPORT_SYMBOL(key_payload_reserve);
EXPORT_SYMBOL(key_instantiate_and_link);
EXPORT_SYMBOL(key_reject_and_link);
EXPORT_SYMBOL(generic_key_instantiate);
EXPORT_SYMBOL(key_update);
EXPORT_SYMBOL(key_revoke);
EXPORT_SYMBOL(key_invalidate);
EXPORT_SYMBOL(key_set_timeout);
EXPORT_SYMBOL(key_validate);
EXPORT_SYMBOL(key_get);
EXPORT_SYMBOL(key_put);
EXPORT_SYMBOL(key_create_or_update);
EXPORT_SYMBOL(register_key_type);
EXPORT_SYMBOL(unregister_key_type);
