// Who may do what with a key, the keyrings a task's credentials hold, the
// per-user keyrings of a user namespace, the special ids and the search of
// a task's keyrings.
#include "internal.h"
#include "nolvo/cred.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

static DEFINE_MUTEX(key_session_mutex);

// ---- permissions ------------------------------------------------------------------------------

int key_task_permission(const struct key *key_ref, const struct cred *cred, enum key_need_perm need) {
  u32 mask;
  switch (need) {
  case KEY_NEED_VIEW: mask = KEY_VIEW; break;
  case KEY_NEED_READ: mask = KEY_READ; break;
  case KEY_NEED_WRITE: mask = KEY_WRITE; break;
  case KEY_NEED_SEARCH: mask = KEY_SEARCH; break;
  case KEY_NEED_LINK: mask = KEY_LINK; break;
  case KEY_NEED_SETATTR: mask = KEY_SETATTR; break;
  default: return 0;  // unlink and the overrides are decided by their callers
  }
  const struct key *key = key_ref_to_ptr(key_ref);
  u32 perm = READ_ONCE(key->perm), kperm;
  if (key->uid == cred->fsuid) {
    kperm = perm >> 16;
  } else if (key->gid != INVALID_GID && (perm & 0x3f00) &&
             (key->gid == cred->fsgid || group_list_contains(cred->groups, key->gid))) {
    kperm = perm >> 8;
  } else {
    kperm = perm;
  }
  if (is_key_possessed(key_ref)) kperm |= perm >> 24;
  kperm &= KEY_ALL;
  return (kperm & mask) == mask ? 0 : -EACCES;
}

// ---- per-user keyrings ---------------------------------------------------------------------------

static struct key *get_user_register(struct user_namespace *ns) {
  struct key *reg = READ_ONCE(ns->user_keyring_register);
  if (reg) return reg;
  down_write(&ns->keyring_sem);
  reg = ns->user_keyring_register;
  if (!reg) {
    reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, &initial_cred,
                        KEY_POS_WRITE | KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
    if (!IS_ERR(reg)) smp_store_release(&ns->user_keyring_register, reg);
  }
  up_write(&ns->keyring_sem);
  return reg;
}

int user_keyrings_get(struct key **_user_keyring, struct key **_user_session_keyring) {
  const struct cred *cred = current_cred();
  struct user_namespace *ns = cred->userns;
  u32 uid = from_kuid(ns, cred->user->uid);
  char buf[20];
  struct key *reg = get_user_register(ns);
  if (IS_ERR(reg)) return (int)PTR_ERR(reg);
  struct key *reg_ref = make_key_ref(reg, true), *uid_keyring, *session_keyring;
  int ret = 0;
  down_write(&ns->keyring_sem);

  snprintf(buf, sizeof(buf), "_uid.%u", uid);
  uid_keyring = keyring_search(reg_ref, &key_type_keyring, buf, false);
  if (uid_keyring == (struct key *)ERR_PTR(-EAGAIN)) {
    uid_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
                                KEY_ALLOC_UID_KEYRING, nullptr, reg);
  } else if (!IS_ERR(uid_keyring)) {
    uid_keyring = key_ref_to_ptr(uid_keyring);
  }
  if (IS_ERR(uid_keyring)) {
    ret = (int)PTR_ERR(uid_keyring);
    goto out;
  }

  snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
  session_keyring = keyring_search(reg_ref, &key_type_keyring, buf, false);
  if (session_keyring == (struct key *)ERR_PTR(-EAGAIN)) {
    session_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred,
                                    (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
                                    KEY_ALLOC_UID_KEYRING, nullptr, nullptr);
    if (!IS_ERR(session_keyring)) {
      ret = key_link(session_keyring, uid_keyring);
      if (ret == 0) ret = key_link(reg, session_keyring);
      if (ret < 0) {
        key_put(session_keyring);
        key_put(uid_keyring);
        goto out;
      }
    }
  } else if (!IS_ERR(session_keyring)) {
    session_keyring = key_ref_to_ptr(session_keyring);
  }
  if (IS_ERR(session_keyring)) {
    ret = (int)PTR_ERR(session_keyring);
    key_put(uid_keyring);
    goto out;
  }
  up_write(&ns->keyring_sem);
  if (_user_keyring) *_user_keyring = uid_keyring;
  else key_put(uid_keyring);
  if (_user_session_keyring) *_user_session_keyring = session_keyring;
  else key_put(session_keyring);
  return 0;
out:
  up_write(&ns->keyring_sem);
  return ret;
}

struct key *user_session_keyring_find(const struct cred *cred) {
  struct key *reg = READ_ONCE(cred->userns->user_keyring_register);
  if (!reg) return nullptr;
  char buf[20];
  snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(cred->userns, cred->user->uid));
  struct keyring_search_context ctx = {};
  ctx.index_key.type = &key_type_keyring;
  ctx.index_key.description = buf;
  ctx.cred = cred;
  ctx.match_data.cmp = key_default_cmp;
  ctx.match_data.raw_data = buf;
  ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
  ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;
  struct key *ref = keyring_search_rcu(make_key_ref(reg, true), &ctx);
  return IS_ERR(ref) ? nullptr : key_ref_to_ptr(ref);
}

// ---- task keyrings ---------------------------------------------------------------------------------

int cred_install_thread_keyring(struct cred *new_cred) {
  if (new_cred->keyring_thread) return 0;
  struct key *keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
                                      KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
  if (IS_ERR(keyring)) return (int)PTR_ERR(keyring);
  new_cred->keyring_thread = keyring;
  return 0;
}

int cred_install_process_keyring(struct cred *new_cred) {
  if (new_cred->keyring_process) return 0;
  struct key *keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
                                      KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
  if (IS_ERR(keyring)) return (int)PTR_ERR(keyring);
  new_cred->keyring_process = keyring;
  return 0;
}

int cred_install_session_keyring(struct cred *new_cred, struct key *keyring) {
  if (!keyring) {
    unsigned long flags = new_cred->keyring_session ? 0ul : (unsigned long)KEY_ALLOC_QUOTA_OVERRUN;
    keyring = keyring_alloc("_ses", new_cred->uid, new_cred->gid, new_cred,
                            KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, nullptr, nullptr);
    if (IS_ERR(keyring)) return (int)PTR_ERR(keyring);
  } else {
    key_get(keyring);
  }
  key_put(new_cred->keyring_session);
  new_cred->keyring_session = keyring;
  return 0;
}

void thread_keyring_set_uid(struct cred *new_cred) {
  struct key *keyring = new_cred->keyring_thread;
  if (!keyring) return;
  down_write(&keyring->sem);
  keyring->uid = new_cred->fsuid;
  up_write(&keyring->sem);
}

void thread_keyring_set_gid(struct cred *new_cred) {
  struct key *keyring = new_cred->keyring_thread;
  if (!keyring) return;
  down_write(&keyring->sem);
  keyring->gid = new_cred->fsgid;
  up_write(&keyring->sem);
}

static int install_in_copy(int (*install)(struct cred *)) {
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  int ret = install(n);
  if (ret < 0) {
    abort_creds(n);
    return ret;
  }
  return commit_creds(n);
}

static int install_session_in_copy(struct key *keyring) {
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  int ret = cred_install_session_keyring(n, keyring);
  if (ret < 0) {
    abort_creds(n);
    return ret;
  }
  return commit_creds(n);
}

long session_keyring_join(const char *name) {
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  long ret;
  if (!name) {
    ret = cred_install_session_keyring(n, nullptr);
    if (ret < 0) goto error;
    commit_creds(n);
    return current_cred()->keyring_session->serial;
  }
  {
    mutex_lock(&key_session_mutex);
    struct key *keyring = keyring_find_named(name, false);
    if (keyring == (struct key *)ERR_PTR(-ENOKEY)) {
      keyring = keyring_alloc(name, old->uid, old->gid, old, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK,
                              0, nullptr, nullptr);
    }
    if (IS_ERR(keyring)) {
      ret = PTR_ERR(keyring);
      mutex_unlock(&key_session_mutex);
      goto error;
    }
    if (keyring == old->keyring_session) {
      ret = 0;
      key_put(keyring);
      mutex_unlock(&key_session_mutex);
      goto error;
    }
    ret = cred_install_session_keyring(n, keyring);
    if (ret < 0) {
      key_put(keyring);
      mutex_unlock(&key_session_mutex);
      goto error;
    }
    commit_creds(n);
    mutex_unlock(&key_session_mutex);
    ret = keyring->serial;
    key_put(keyring);
    return ret;
  }
error:
  abort_creds(n);
  return ret;
}

// ---- searching a task's keyrings -------------------------------------------------------------------

// How telling a failed search is: a negative key found (-ENOKEY) beats
// finding nothing (-EAGAIN), which beats any other error (a revoked or
// expired key, a refused permission).
static int search_error_rank(long err) {
  if (err == -ENOKEY) return 3;
  return err == -EAGAIN ? 2 : 1;
}

struct key *cred_keyrings_search(struct keyring_search_context *ctx) {
  const struct cred *cred = ctx->cred;
  struct key *err = (struct key *)ERR_PTR(-EAGAIN);
  int rank = 0;
  struct key *rings[3] = {cred->keyring_thread, cred->keyring_process, cred->keyring_session};
  struct key *user_session = nullptr;
  if (!rings[2]) rings[2] = user_session = user_session_keyring_find(cred);
  for (int i = 0; i < 3; i++) {
    if (!rings[i]) continue;
    struct key *ref = keyring_search_rcu(make_key_ref(rings[i], true), ctx);
    if (!IS_ERR(ref)) {
      key_put(user_session);
      return ref;
    }
    int r = search_error_rank(PTR_ERR(ref));
    if (r > rank) {
      rank = r;
      err = ref;
    }
  }
  key_put(user_session);
  return err;
}

struct key *process_keyrings_search(struct keyring_search_context *ctx) {
  struct key *ref = cred_keyrings_search(ctx);
  if (!IS_ERR(ref)) return ref;
  struct key *err = ref;
  const struct cred *cred = ctx->cred;
  if (cred->request_auth_key && cred == current_cred() && ctx->index_key.type != &key_type_request_key_auth) {
    struct key *authkey = cred->request_auth_key;
    down_read(&authkey->sem);
    struct key_auth_record *rka = (struct key_auth_record *)authkey->payload.data[0];
    if (key_validate(authkey) == 0 && rka) {
      ctx->cred = rka->cred;
      struct key *second = cred_keyrings_search(ctx);
      ctx->cred = cred;
      up_read(&authkey->sem);
      if (!IS_ERR(second)) return second;
      if (PTR_ERR(err) == -ENOKEY || PTR_ERR(second) == -ENOKEY) return (struct key *)ERR_PTR(-ENOKEY);
      if (PTR_ERR(err) == -EACCES) return second;
      return err;
    }
    up_read(&authkey->sem);
  }
  return err;
}

// ---- special ids ------------------------------------------------------------------------------------

static bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match) {
  return key == (const struct key *)match->raw_data;
}

struct key *lookup_user_key(s32 id, unsigned lflags, enum key_need_perm need) {
  struct key *key, *key_ref;
  int ret;
try_again:
  const struct cred *cred = current_cred();
  key_ref = (struct key *)ERR_PTR(-ENOKEY);
  switch (id) {
  case KEY_SPEC_THREAD_KEYRING:
  case KEY_SPEC_PROCESS_KEYRING: {
    bool thread = id == KEY_SPEC_THREAD_KEYRING;
    key = thread ? cred->keyring_thread : cred->keyring_process;
    if (!key) {
      if (!(lflags & KEY_LOOKUP_CREATE)) return (struct key *)ERR_PTR(-ENOKEY);
      ret = install_in_copy(thread ? cred_install_thread_keyring : cred_install_process_keyring);
      if (ret < 0) return (struct key *)ERR_PTR(ret);
      goto try_again;
    }
    key_get(key);
    key_ref = make_key_ref(key, true);
    break;
  }
  case KEY_SPEC_SESSION_KEYRING:
    if (!cred->keyring_session) {
      struct key *user_session;
      ret = user_keyrings_get(nullptr, &user_session);
      if (ret < 0) return (struct key *)ERR_PTR(-ENOKEY);
      if (lflags & KEY_LOOKUP_CREATE) ret = (int)(session_keyring_join(nullptr) < 0 ? -ENOKEY : 0);
      else ret = install_session_in_copy(user_session);
      key_put(user_session);
      if (ret < 0) return (struct key *)ERR_PTR(-ENOKEY);
      goto try_again;
    }
    if (key_test_flag(cred->keyring_session, KEY_FLAG_UID_KEYRING) && (lflags & KEY_LOOKUP_CREATE)) {
      if (session_keyring_join(nullptr) < 0) return (struct key *)ERR_PTR(-ENOKEY);
      goto try_again;
    }
    key = key_get(cred->keyring_session);
    key_ref = make_key_ref(key, true);
    break;
  case KEY_SPEC_USER_KEYRING:
  case KEY_SPEC_USER_SESSION_KEYRING:
    if (id == KEY_SPEC_USER_KEYRING ? user_keyrings_get(&key, nullptr) < 0 : user_keyrings_get(nullptr, &key) < 0)
      return (struct key *)ERR_PTR(-ENOKEY);
    key_ref = make_key_ref(key, true);
    break;
  case KEY_SPEC_GROUP_KEYRING:
    return (struct key *)ERR_PTR(-EINVAL);
  case KEY_SPEC_REQKEY_AUTH_KEY:
    key = cred->request_auth_key;
    if (!key) return (struct key *)ERR_PTR(-ENOKEY);
    key_get(key);
    key_ref = make_key_ref(key, true);
    break;
  case KEY_SPEC_REQUESTOR_KEYRING: {
    if (!cred->request_auth_key) return (struct key *)ERR_PTR(-ENOKEY);
    struct key *authkey = cred->request_auth_key;
    down_read(&authkey->sem);
    struct key_auth_record *rka = (struct key_auth_record *)authkey->payload.data[0];
    if (key_test_flag(authkey, KEY_FLAG_REVOKED) || !rka) {
      up_read(&authkey->sem);
      return (struct key *)ERR_PTR(-EKEYREVOKED);
    }
    key = rka->dest_keyring;
    key_get(key);
    up_read(&authkey->sem);
    if (!key) return (struct key *)ERR_PTR(-ENOKEY);
    key_ref = make_key_ref(key, true);
    break;
  }
  default:
    if (id <= 0) return (struct key *)ERR_PTR(-EINVAL);
    key = key_find_by_serial(id);
    if (IS_ERR(key)) return key;
    key_ref = make_key_ref(key, false);
    {
      struct keyring_search_context ctx = {};
      ctx.index_key = key->index;
      ctx.cred = cred;
      ctx.match_data.cmp = lookup_user_key_possessed;
      ctx.match_data.raw_data = key;
      ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
      ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
      struct key *skey = process_keyrings_search(&ctx);
      if (!IS_ERR(skey)) {
        key_ref_put(skey);
        key_ref = make_key_ref(key, true);
      }
    }
    break;
  }

  if (need != KEY_NEED_UNLINK) {
    if (!(lflags & KEY_LOOKUP_PARTIAL)) {
      ret = wait_for_key_construction(key, true);
      if (ret == -ERESTARTSYS) goto invalid;
      if (ret < 0 && need != KEY_AUTHTOKEN_OVERRIDE && need != KEY_DEFER_PERM_CHECK) goto invalid;
    } else if (need != KEY_DEFER_PERM_CHECK) {
      ret = key_validate(key);
      if (ret < 0) goto invalid;
    }
    ret = -EIO;
    if (!(lflags & KEY_LOOKUP_PARTIAL) && key->state == 0) goto invalid;
  }
  ret = key_task_permission(key_ref, cred, need);
  if (ret < 0) goto invalid;
  key->last_used = key_now();
  return key_ref;
invalid:
  key_ref_put(key_ref);
  return (struct key *)ERR_PTR(ret);
}
