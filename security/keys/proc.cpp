// /proc/keys (every key the opener may view) and /proc/key-users (the quota
// record of every key owner).
#include "internal.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/user_namespace.h"

static const struct cred *seq_opener_cred(struct seq_file *m) { return m->file->f_cred; }

// ---- /proc/keys -------------------------------------------------------------------------------

static struct rb_tree_node *key_serial_next_mapped(struct seq_file *m, struct rb_tree_node *n) {
  struct user_namespace *ns = seq_opener_cred(m)->userns;
  for (; n; n = rb_next(n)) {
    struct key *key = container_of(n, struct key, serial_node);
    if (kuid_has_mapping(ns, key->uid)) break;
  }
  return n;
}

static void *proc_keys_start(struct seq_file *m, loff_t *pos) {
  spin_lock(&key_serial_lock);
  if (*pos > 0x7fffffffll) return nullptr;
  s32 want = (s32)*pos;
  struct rb_tree_node *n = key_serial_tree.node, *best = nullptr;
  while (n) {
    struct key *key = container_of(n, struct key, serial_node);
    if (key->serial >= want) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  n = key_serial_next_mapped(m, best);
  if (!n) return nullptr;
  *pos = container_of(n, struct key, serial_node)->serial;
  return n;
}

static void *proc_keys_next(struct seq_file *m, void *v, loff_t *pos) {
  struct rb_tree_node *n = key_serial_next_mapped(m, rb_next((struct rb_tree_node *)v));
  if (n) *pos = container_of(n, struct key, serial_node)->serial;
  else (*pos)++;
  return n;
}

static void proc_keys_stop(struct seq_file *m, void *v) { spin_unlock(&key_serial_lock); }

static int proc_keys_show(struct seq_file *m, void *v) {
  struct key *key = container_of((struct rb_tree_node *)v, struct key, serial_node);
  const struct cred *cred = seq_opener_cred(m);
  struct key *key_ref = make_key_ref(key, false);
  if (key->perm & KEY_POS_VIEW) {
    struct keyring_search_context ctx = {};
    ctx.index_key = key->index;
    ctx.cred = cred;
    ctx.match_data.cmp = key_identity_cmp;
    ctx.match_data.raw_data = key;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    struct key *skey = cred_keyrings_search(&ctx);
    if (!IS_ERR(skey)) {
      key_ref_put(skey);
      key_ref = make_key_ref(key, true);
    }
  }
  if (key_task_permission(key_ref, cred, KEY_NEED_VIEW) < 0) return 0;

  char xbuf[16];
  s64 now = key_now(), expiry = READ_ONCE(key->expiry);
  if (expiry == 0) {
    memcpy(xbuf, "perm", 5);
  } else if (now >= expiry) {
    memcpy(xbuf, "expd", 5);
  } else {
    u64 t = (u64)(expiry - now);
    if (t < 60) snprintf(xbuf, sizeof(xbuf), "%llus", (unsigned long long)t);
    else if (t < 3600) snprintf(xbuf, sizeof(xbuf), "%llum", (unsigned long long)(t / 60));
    else if (t < 86400) snprintf(xbuf, sizeof(xbuf), "%lluh", (unsigned long long)(t / 3600));
    else if (t < 604800) snprintf(xbuf, sizeof(xbuf), "%llud", (unsigned long long)(t / 86400));
    else snprintf(xbuf, sizeof(xbuf), "%lluw", (unsigned long long)(t / 604800));
  }
  unsigned long flags = READ_ONCE(key->flags);
  s16 state = READ_ONCE(key->state);
#define showflag(bit, c) ((flags >> (bit)) & 1 ? (c) : '-')
  seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial, state != 0 ? 'I' : '-',
             showflag(KEY_FLAG_REVOKED, 'R'), showflag(KEY_FLAG_DEAD, 'D'), showflag(KEY_FLAG_IN_QUOTA, 'Q'),
             showflag(KEY_FLAG_USER_CONSTRUCT, 'U'), state < 0 ? 'N' : '-', showflag(KEY_FLAG_INVALIDATED, 'i'),
             (int)refcount_read(&key->usage), xbuf, key->perm, (int)from_kuid_munged(cred->userns, key->uid),
             (int)from_kgid_munged(cred->userns, key->gid), key->index.type->name);
#undef showflag
  if (key->index.type->describe) key->index.type->describe(key, m);
  seq_putc(m, '\n');
  return 0;
}

static const struct seq_ops proc_keys_ops = {
    .start = proc_keys_start, .stop = proc_keys_stop, .next = proc_keys_next, .show = proc_keys_show,
};

// ---- /proc/key-users ----------------------------------------------------------------------------

static struct rb_tree_node *owner_next_mapped(struct seq_file *m, struct rb_tree_node *n) {
  struct user_namespace *ns = seq_opener_cred(m)->userns;
  for (; n; n = rb_next(n))
    if (kuid_has_mapping(ns, container_of(n, struct key_owner, node)->uid)) break;
  return n;
}

static void *proc_key_users_start(struct seq_file *m, loff_t *pos) {
  spin_lock(&key_owner_lock);
  struct rb_tree_node *n = owner_next_mapped(m, rb_first(&key_owner_tree));
  for (loff_t i = *pos; n && i > 0; i--) n = owner_next_mapped(m, rb_next(n));
  return n;
}

static void *proc_key_users_next(struct seq_file *m, void *v, loff_t *pos) {
  (*pos)++;
  return owner_next_mapped(m, rb_next((struct rb_tree_node *)v));
}

static void proc_key_users_stop(struct seq_file *m, void *v) { spin_unlock(&key_owner_lock); }

static int proc_key_users_show(struct seq_file *m, void *v) {
  struct key_owner *o = container_of((struct rb_tree_node *)v, struct key_owner, node);
  int maxkeys = o->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
  int maxbytes = o->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
  seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(seq_opener_cred(m)->userns, o->uid),
             (int)refcount_read(&o->usage), atomic_read(&o->nkeys), atomic_read(&o->nikeys), o->qnkeys, maxkeys,
             (int)o->qnbytes, maxbytes);
  return 0;
}

static const struct seq_ops proc_key_users_ops = {
    .start = proc_key_users_start, .stop = proc_key_users_stop, .next = proc_key_users_next,
    .show = proc_key_users_show,
};

static int __init key_proc_init(void) {
  if (!proc_create_seq_private("keys", 0, nullptr, &proc_keys_ops, 0, nullptr)) panic("Cannot create /proc/keys\n");
  if (!proc_create_seq_private("key-users", 0, nullptr, &proc_key_users_ops, 0, nullptr))
    panic("Cannot create /proc/key-users\n");
  return 0;
}
fs_initcall(key_proc_init);

// The per-user keyrings of user 0 in the initial namespace exist from start-up.
static int __init key_root_keyrings_init(void) {
  struct key *user_keyring, *session_keyring;
  int ret = user_keyrings_get(&user_keyring, &session_keyring);
  if (ret == 0) {
    key_put(user_keyring);
    key_put(session_keyring);
  }
  return 0;
}
late_initcall(key_root_keyrings_init);
