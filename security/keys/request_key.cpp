// Request-key: find a key among the caller's keyrings or have one built,
// by an uninstantiated key, an authorisation key that lets a helper act for
// the requester, and the helper "/sbin/request-key".
#include "internal.h"
#include "nolvo/bitops.h"
#include "nolvo/cred.h"
#include "nolvo/export.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/umh.h"
#include "nolvo/user_namespace.h"
#include "nolvo/wait_bit.h"

#define KEY_NEGATIVE_TIMEOUT 60

// ---- the authorisation key type -----------------------------------------------------------------

static int request_key_auth_preparse(struct key_prep *prep) { return 0; }
static void request_key_auth_free_preparse(struct key_prep *prep) {}

static int request_key_auth_instantiate(struct key *key, struct key_prep *prep) {
  rcu_assign_pointer(key->payload.data[0], (void *)prep->data);
  return 0;
}

static void request_key_auth_describe(const struct key *key, struct seq_file *m) {
  const struct key_auth_record *rka = (const struct key_auth_record *)READ_ONCE(key->payload.data[0]);
  if (!rka) return;
  seq_puts(m, "key:");
  seq_puts(m, key->index.description);
  if (key_is_positive(key)) seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const struct key *key, char *buffer, size_t buflen) {
  const struct key_auth_record *rka = (const struct key_auth_record *)READ_ONCE(key->payload.data[0]);
  if (!rka) return -EKEYREVOKED;
  if (buffer && buflen) memcpy(buffer, rka->callout_info, buflen < rka->callout_len ? buflen : rka->callout_len);
  return (long)rka->callout_len;
}

static void free_request_key_auth(struct key_auth_record *rka) {
  if (!rka) return;
  key_put(rka->target_key);
  key_put(rka->dest_keyring);
  if (rka->cred) cred_put(rka->cred);
  kfree_sensitive(rka->callout_info);
  kfree(rka);
}

static void request_key_auth_rcu_disposal(struct rcu_entry *rcu) {
  free_request_key_auth(container_of(rcu, struct key_auth_record, rcu));
}

static void request_key_auth_revoke(struct key *key) {
  struct key_auth_record *rka = (struct key_auth_record *)key->payload.data[0];
  rcu_assign_pointer(key->payload.data[0], (void *)nullptr);
  if (rka) call_rcu(&rka->rcu, request_key_auth_rcu_disposal);
}

struct key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(struct key_auth_record),
    .preparse = request_key_auth_preparse,
    .free_preparse = request_key_auth_free_preparse,
    .instantiate = request_key_auth_instantiate,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_revoke,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
};

struct key *key_auth_new(struct key *target, const char *op, const void *callout_info, size_t callout_len,
                         struct key *dest_keyring) {
  const struct cred *cred = current_cred();
  struct key_auth_record *rka = (struct key_auth_record *)kzalloc(sizeof(*rka), GFP_KERNEL);
  if (!rka) return (struct key *)ERR_PTR(-ENOMEM);
  rka->callout_info = kmemdup(callout_info, callout_len ? callout_len : 1, GFP_KERNEL);
  if (!rka->callout_info) {
    kfree(rka);
    return (struct key *)ERR_PTR(-ENOMEM);
  }
  rka->callout_len = callout_len;
  strscpy(rka->op, op, sizeof(rka->op));

  if (cred->request_auth_key) {
    struct key *authkey = cred->request_auth_key;
    down_read(&authkey->sem);
    struct key_auth_record *irka = (struct key_auth_record *)authkey->payload.data[0];
    if (key_test_flag(authkey, KEY_FLAG_REVOKED) || !irka) {
      up_read(&authkey->sem);
      free_request_key_auth(rka);
      return (struct key *)ERR_PTR(-EKEYREVOKED);
    }
    rka->cred = cred_get(irka->cred);
    rka->pid = irka->pid;
    up_read(&authkey->sem);
  } else {
    rka->cred = cred_get(cred);
    rka->pid = task_tgid_vnr(current_task);
  }
  rka->target_key = key_get(target);
  rka->dest_keyring = key_get(dest_keyring);

  char desc[20];
  snprintf(desc, sizeof(desc), "%x", target->serial);
  struct key *authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
                                  KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
                                  KEY_ALLOC_NOT_IN_QUOTA, nullptr);
  if (IS_ERR(authkey)) {
    free_request_key_auth(rka);
    return authkey;
  }
  int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
  if (ret < 0) {
    key_put(authkey);
    free_request_key_auth(rka);
    return (struct key *)ERR_PTR(ret);
  }
  return authkey;
}

struct key *key_auth_find(s32 target_id) {
  char description[16];
  snprintf(description, sizeof(description), "%x", target_id);
  struct keyring_search_context ctx = {};
  ctx.index_key.type = &key_type_request_key_auth;
  ctx.index_key.description = description;
  ctx.index_key.len_prefix = (u32)strlen(description);
  key_set_index(&ctx.index_key);
  ctx.cred = current_cred();
  ctx.match_data.cmp = key_default_cmp;
  ctx.match_data.raw_data = description;
  ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
  ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
  struct key *ref = process_keyrings_search(&ctx);
  if (IS_ERR(ref)) {
    if (PTR_ERR(ref) == -EAGAIN) return (struct key *)ERR_PTR(-ENOKEY);
    return ref;
  }
  struct key *authkey = key_ref_to_ptr(ref);
  if (key_test_flag(authkey, KEY_FLAG_REVOKED)) {
    key_put(authkey);
    return (struct key *)ERR_PTR(-EKEYREVOKED);
  }
  return authkey;
}

// ---- completion and waiting --------------------------------------------------------------------

void complete_request_key(struct key *authkey, int error) {
  struct key_auth_record *rka = (struct key_auth_record *)authkey->payload.data[0];
  if (error < 0) {
    if (rka) key_negate_and_link(rka->target_key, KEY_NEGATIVE_TIMEOUT, nullptr, authkey);
  } else {
    key_revoke(authkey);
  }
}

int wait_for_key_construction(struct key *key, bool intr) {
  if (key_test_flag(key, KEY_FLAG_USER_CONSTRUCT)) {
    int ret = wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT, intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret) return -ERESTARTSYS;
  }
  if (key_is_negative(key)) return READ_ONCE(key->state);
  return key_validate(key);
}

// ---- the upcall ---------------------------------------------------------------------------------------

static int umh_keys_init(struct helper_request *info, struct cred *cred) {
  struct key *keyring = (struct key *)info->data;
  return cred_install_session_keyring(cred, keyring);
}

static void umh_keys_cleanup(struct helper_request *info) { key_put((struct key *)info->data); }

static int request_key_upcall(struct key *authkey, void *aux) {
  struct key_auth_record *rka = (struct key_auth_record *)authkey->payload.data[0];
  struct key *key = rka->target_key;
  const struct cred *cred = current_cred();
  struct key *user_session = nullptr, *keyring;
  char desc[20], key_str[12], uid_str[12], gid_str[12], keyring_str[3][12];
  char *argv[9], *envp[3];
  int ret;

  ret = user_keyrings_get(nullptr, &user_session);
  if (ret < 0) goto error;
  snprintf(desc, sizeof(desc), "_req.%u", (unsigned)key->serial);
  keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                          KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
  if (IS_ERR(keyring)) {
    ret = (int)PTR_ERR(keyring);
    goto error_us;
  }
  ret = key_link(keyring, authkey);
  if (ret < 0) goto error_link;

  snprintf(uid_str, sizeof(uid_str), "%d", (int)from_kuid(&init_user_ns, cred->fsuid));
  snprintf(gid_str, sizeof(gid_str), "%d", (int)from_kgid(&init_user_ns, cred->fsgid));
  snprintf(keyring_str[0], 12, "%d", key_serial(cred->keyring_thread));
  snprintf(keyring_str[1], 12, "%d", key_serial(cred->keyring_process));
  snprintf(keyring_str[2], 12, "%d", cred->keyring_session ? cred->keyring_session->serial : user_session->serial);
  snprintf(key_str, sizeof(key_str), "%d", key->serial);
  envp[0] = (char *)"HOME=/";
  envp[1] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  envp[2] = nullptr;
  argv[0] = (char *)"/sbin/request-key";
  argv[1] = rka->op;
  argv[2] = key_str;
  argv[3] = uid_str;
  argv[4] = gid_str;
  argv[5] = keyring_str[0];
  argv[6] = keyring_str[1];
  argv[7] = keyring_str[2];
  argv[8] = nullptr;
  {
    struct helper_request *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, umh_keys_init,
                                                             umh_keys_cleanup, key_get(keyring));
    if (!info) {
      key_put(keyring);
      ret = -ENOMEM;
    } else {
      ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
      if (ret >= 0) {
        ret = 0;
        if (key_test_flag(key, KEY_FLAG_USER_CONSTRUCT) || key_validate(key) < 0) ret = -ENOKEY;
      }
    }
  }
error_link:
  key_put(keyring);
error_us:
  key_put(user_session);
error:
  complete_request_key(authkey, ret);
  return ret;
}

// ---- construction ------------------------------------------------------------------------------------

static int construct_get_dest_keyring(struct key **_dest_keyring) {
  const struct cred *cred = current_cred();
  struct key *dest_keyring = *_dest_keyring;
  if (dest_keyring) {
    key_get(dest_keyring);
    return 0;
  }
  bool do_perm_check = true;
  switch (cred->default_keyring_choice) {
  case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
  case KEY_REQKEY_DEFL_DEFAULT:
    if (cred->request_auth_key) {
      struct key *authkey = cred->request_auth_key;
      down_read(&authkey->sem);
      struct key_auth_record *rka = (struct key_auth_record *)authkey->payload.data[0];
      if (!key_test_flag(authkey, KEY_FLAG_REVOKED) && rka) dest_keyring = key_get(rka->dest_keyring);
      up_read(&authkey->sem);
      if (dest_keyring) {
        do_perm_check = false;
        break;
      }
    }
    [[fallthrough]];
  case KEY_REQKEY_DEFL_THREAD_KEYRING:
    dest_keyring = key_get(cred->keyring_thread);
    if (dest_keyring) break;
    [[fallthrough]];
  case KEY_REQKEY_DEFL_PROCESS_KEYRING:
    dest_keyring = key_get(cred->keyring_process);
    if (dest_keyring) break;
    [[fallthrough]];
  case KEY_REQKEY_DEFL_SESSION_KEYRING:
    dest_keyring = key_get(cred->keyring_session);
    if (dest_keyring) break;
    [[fallthrough]];
  case KEY_REQKEY_DEFL_USER_SESSION_KEYRING: {
    int ret = user_keyrings_get(nullptr, &dest_keyring);
    if (ret < 0) return ret;
    break;
  }
  case KEY_REQKEY_DEFL_USER_KEYRING: {
    int ret = user_keyrings_get(&dest_keyring, nullptr);
    if (ret < 0) return ret;
    break;
  }
  default:
    BUG();
  }
  if (dest_keyring && do_perm_check) {
    int ret = key_task_permission(make_key_ref(dest_keyring, true), cred, KEY_NEED_WRITE);
    if (ret) {
      key_put(dest_keyring);
      return ret;
    }
  }
  *_dest_keyring = dest_keyring;
  return 0;
}

static int construct_alloc_key(struct keyring_search_context *ctx, struct key *dest_keyring, unsigned long flags,
                               struct key_owner *owner, struct key **_key) {
  struct assoc_array_edit *edit = nullptr;
  const struct cred *cred = current_cred();
  mutex_lock(&owner->cons_lock);
  struct key *key = key_alloc(ctx->index_key.type, ctx->index_key.description, cred->fsuid, cred->fsgid, cred,
                              key_default_perm(ctx->index_key.type), flags, nullptr);
  if (IS_ERR(key)) {
    mutex_unlock(&owner->cons_lock);
    *_key = nullptr;
    return (int)PTR_ERR(key);
  }
  set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
  int ret;
  if (dest_keyring) {
    ret = keyring_link_lock(dest_keyring, &ctx->index_key);
    if (ret < 0) goto link_lock_failed;
    ret = keyring_link_begin(dest_keyring, &ctx->index_key, &edit);
    if (ret < 0) goto link_prealloc_failed;
  }
  mutex_lock(&key_construction_mutex);
  {
    struct key *key_ref = process_keyrings_search(ctx);
    if (!IS_ERR(key_ref)) {
      // Someone else built it meanwhile: use theirs.
      key_put(key);
      mutex_unlock(&key_construction_mutex);
      key = key_ref_to_ptr(key_ref);
      if (dest_keyring) {
        ret = keyring_link_check_live(dest_keyring, key);
        if (ret == 0) keyring_link_commit(dest_keyring, key, &edit);
        keyring_link_end(dest_keyring, &ctx->index_key, edit);
        if (ret < 0) {
          mutex_unlock(&owner->cons_lock);
          key_put(key);
          *_key = nullptr;
          return ret;
        }
      }
      mutex_unlock(&owner->cons_lock);
      *_key = key;
      return -EINPROGRESS;
    }
  }
  if (dest_keyring) keyring_link_commit(dest_keyring, key, &edit);
  mutex_unlock(&key_construction_mutex);
  if (dest_keyring) keyring_link_end(dest_keyring, &ctx->index_key, edit);
  mutex_unlock(&owner->cons_lock);
  *_key = key;
  return 0;

link_prealloc_failed:
  keyring_link_end(dest_keyring, &ctx->index_key, edit);
link_lock_failed:
  mutex_unlock(&owner->cons_lock);
  key_put(key);
  *_key = nullptr;
  return ret;
}

static struct key *construct_key_and_link(struct keyring_search_context *ctx, const void *callout_info,
                                          size_t callout_len, void *aux, struct key *dest_keyring,
                                          unsigned long flags) {
  if (ctx->index_key.type == &key_type_keyring) return (struct key *)ERR_PTR(-EPERM);
  int ret = construct_get_dest_keyring(&dest_keyring);
  if (ret) return (struct key *)ERR_PTR(ret);
  struct key_owner *owner = key_owner_get(current_cred()->fsuid);
  struct key *key;
  if (!owner) {
    key_put(dest_keyring);
    return (struct key *)ERR_PTR(-ENOMEM);
  }
  ret = construct_alloc_key(ctx, dest_keyring, flags, owner, &key);
  key_owner_put(owner);
  if (ret == 0) {
    struct key *authkey = key_auth_new(key, "create", callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) {
      ret = (int)PTR_ERR(authkey);
    } else {
      struct key_type *type = ctx->index_key.type;
      ret = type->request ? type->request(authkey, aux) : request_key_upcall(authkey, aux);
      WARN_ON(ret < 0 && !key_test_flag(authkey, KEY_FLAG_INVALIDATED));
      key_put(authkey);
    }
    if (ret < 0) {
      key_negate_and_link(key, KEY_NEGATIVE_TIMEOUT, nullptr, nullptr);
      key_put(key);
      key_put(dest_keyring);
      return (struct key *)ERR_PTR(ret);
    }
  } else if (ret == -EINPROGRESS) {
    ret = 0;
  } else {
    key_put(dest_keyring);
    return (struct key *)ERR_PTR(ret);
  }
  key_put(dest_keyring);
  return key;
}

struct key *key_request_and_link(struct key_type *type, const char *description, struct key_domain_tag *domain,
                                 const void *callout_info, size_t callout_len, void *aux, struct key *dest_keyring,
                                 unsigned long flags) {
  struct keyring_search_context ctx = {};
  ctx.index_key.type = type;
  ctx.index_key.domain = domain;
  ctx.index_key.description = description;
  ctx.index_key.len_prefix = (u32)strlen(description);
  key_set_index(&ctx.index_key);
  ctx.cred = current_cred();
  ctx.match_data.cmp = key_default_cmp;
  ctx.match_data.raw_data = description;
  ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
  ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE;
  if (type->match_prepare) {
    int ret = type->match_prepare(&ctx.match_data);
    if (ret < 0) return (struct key *)ERR_PTR(ret);
  }
  struct key *key = process_keyrings_search(&ctx);
  if (!IS_ERR(key)) {
    key = key_ref_to_ptr(key);
    if (dest_keyring) {
      int ret = key_task_permission(make_key_ref(key, true), ctx.cred, KEY_NEED_LINK);
      if (ret == 0) ret = key_link(dest_keyring, key);
      if (ret < 0) {
        key_put(key);
        key = (struct key *)ERR_PTR(ret);
      }
    }
  } else if (PTR_ERR(key) == -EAGAIN) {
    if (!callout_info) key = (struct key *)ERR_PTR(-ENOKEY);
    else key = construct_key_and_link(&ctx, callout_info, callout_len, aux, dest_keyring, flags);
  }
  if (type->match_free) type->match_free(&ctx.match_data);
  return key;
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description, struct key_domain_tag *domain,
                                     const void *callout_info, size_t callout_len, void *aux) {
  struct key *key = key_request_and_link(type, description, domain, callout_info, callout_len, aux, nullptr, 0);
  if (!IS_ERR(key)) {
    int ret = wait_for_key_construction(key, false);
    if (ret < 0) {
      key_put(key);
      return (struct key *)ERR_PTR(ret);
    }
  }
  return key;
}

struct key *request_key_tag(struct key_type *type, const char *description, struct key_domain_tag *domain,
                            const char *callout_info) {
  size_t callout_len = callout_info ? strlen(callout_info) : 0;
  return request_key_with_auxdata(type, description, domain, callout_info, callout_len, nullptr);
}

struct key *request_key_rcu(struct key_type *type, const char *description, struct key_domain_tag *domain) {
  struct keyring_search_context ctx = {};
  ctx.index_key.type = type;
  ctx.index_key.domain = domain;
  ctx.index_key.description = description;
  ctx.index_key.len_prefix = (u32)strlen(description);
  key_set_index(&ctx.index_key);
  ctx.cred = current_cred();
  ctx.match_data.cmp = key_default_cmp;
  ctx.match_data.raw_data = description;
  ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
  ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;
  struct key *key = process_keyrings_search(&ctx);
  if (IS_ERR(key)) return PTR_ERR(key) == -EAGAIN ? (struct key *)ERR_PTR(-ENOKEY) : key;
  return key_ref_to_ptr(key);
}

EXPORT_SYMBOL(request_key_tag);
EXPORT_SYMBOL(request_key_with_auxdata);
EXPORT_SYMBOL(request_key_rcu);
EXPORT_SYMBOL(wait_for_key_construction);
EXPORT_SYMBOL(complete_request_key);
