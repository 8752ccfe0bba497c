// Per-namespace user counts: how many namespaces (and inotify objects) each
// uid made in each user namespace, charged against the limits of that
// namespace and of every ancestor; and the "user" sysctl files that hold
// each namespace's limits.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/errno.h"
#include "nolvo/cred.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/user_namespace.h"

#define UCOUNTS_HASHTABLE_BITS 10
static struct hlist_head ucounts_hashtable[1u << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, u32 uid) {
  u32 key = (uid + (u32)(unsigned long)ns) * 0x61C88647u;
  return &ucounts_hashtable[key >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

static struct user_ns_counts *ucounts_find(struct user_namespace *ns, u32 uid, struct hlist_head *bucket) {
  struct user_ns_counts *c;
  hlist_for_each_entry(c, bucket, hash_link) {
    if (c->ns == ns && c->uid == uid) return c;
  }
  return nullptr;
}

// The record of (ns, uid) with one more reference, made on first use; null
// when out of memory or when the record's references are at their limit.
static struct user_ns_counts *ucounts_get(struct user_namespace *ns, u32 uid) {
  struct hlist_head *bucket = ucounts_hashentry(ns, uid);
  spin_lock_irq(&ucounts_lock);
  struct user_ns_counts *c = ucounts_find(ns, uid, bucket);
  if (!c) {
    spin_unlock_irq(&ucounts_lock);
    struct user_ns_counts *n = (struct user_ns_counts *)kzalloc(sizeof(*n), GFP_KERNEL);
    if (!n) return nullptr;
    n->ns = ns;
    n->uid = uid;
    n->refs = 0;
    spin_lock_irq(&ucounts_lock);
    c = ucounts_find(ns, uid, bucket);
    if (c) {
      kfree(n);
    } else {
      hlist_add_head(&n->hash_link, bucket);
      c = n;
    }
  }
  if (c->refs == INT_MAX) {
    c = nullptr;
  } else {
    c->refs++;
  }
  spin_unlock_irq(&ucounts_lock);
  return c;
}

void user_ns_counts_put(struct user_ns_counts *c) {
  unsigned long flags;
  spin_lock_irqsave(&ucounts_lock, flags);
  bool last = --c->refs == 0;
  if (last) hlist_del_init(&c->hash_link);
  spin_unlock_irqrestore(&ucounts_lock, flags);
  if (last) kfree(c);
}

// Increments *v only while it is below max.
static bool atomic_inc_below(atomic_t *v, int max) {
  int c = atomic_read(v);
  do {
    if (c >= max) return false;
  } while (!atomic_try_cmpxchg(v, &c, c + 1));
  return true;
}

struct user_ns_counts *user_ns_count_charge(struct user_namespace *ns, u32 uid, enum user_count_kind kind) {
  struct user_ns_counts *c = ucounts_get(ns, uid);
  if (!c) return nullptr;
  struct user_ns_counts *level;
  for (level = c; level; level = level->ns->creator_count)
    if (!atomic_inc_below(&level->counts[kind], READ_ONCE(level->ns->limits[kind]))) break;
  if (!level) return c;
  // Undo the levels below the one at its limit.
  for (struct user_ns_counts *undo = c; undo != level; undo = undo->ns->creator_count)
    atomic_dec(&undo->counts[kind]);
  user_ns_counts_put(c);
  return nullptr;
}

void user_ns_count_uncharge(struct user_ns_counts *c, enum user_count_kind kind) {
  for (struct user_ns_counts *level = c; level; level = level->ns->creator_count) {
    int v = atomic_read(&level->counts[kind]);
    do {
      if (WARN_ON_ONCE(v <= 0)) break;
    } while (!atomic_try_cmpxchg(&level->counts[kind], &v, v - 1));
  }
  user_ns_counts_put(c);
}

// ---- the "user" sysctl files -------------------------------------------------------

#define UCOUNT_ENTRY(name_)                                                                          \
  {                                                                                                \
    .name = name_, .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,          \
    .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX \
  }

static const struct sysctl_table user_table[UCOUNT_COUNTS + 1] = {
    UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_time_namespaces"),
    UCOUNT_ENTRY("max_inotify_instances"), UCOUNT_ENTRY("max_inotify_watches"),
    {},
};

// Each namespace's "user" files live in a sysctl set of its own; the
// default set's "user" directory links to the set of the caller's namespace.
struct user_ns_sysctl_set {
  struct sysctl_table_set set;
  struct user_namespace *ns;
};

static struct sysctl_table_set *user_sysctl_lookup(struct sysctl_root *root) {
  struct user_namespace *ns = current_user_ns();
  return ns->sysctl_set ? &ns->sysctl_set->set : &root->default_set;
}

static int user_sysctl_is_seen(struct sysctl_table_set *set) {
  struct user_ns_sysctl_set *us = container_of(set, struct user_ns_sysctl_set, set);
  return us->ns == current_user_ns();
}

static int user_sysctl_permissions(struct sysctl_table_header *head, struct sysctl_table *table) {
  struct user_ns_sysctl_set *us = container_of(head->set, struct user_ns_sysctl_set, set);
  return user_ns_sysctl_permissions(us->ns, table->mode);
}

static struct sysctl_root user_sysctl_root = {
    .lookup = user_sysctl_lookup,
    .permissions = user_sysctl_permissions,
};

static bool user_sysctls_ready;

// Registers the namespace's table in its set, once the sysctl tree is up.
static bool user_ns_sysctls_register(struct user_namespace *ns) {
  struct user_ns_sysctl_set *us = (struct user_ns_sysctl_set *)kzalloc(sizeof(*us), GFP_KERNEL);
  if (!us) return false;
  us->ns = ns;
  sysctl_table_set_init(&us->set, &user_sysctl_root, user_sysctl_is_seen);
  struct sysctl_table_header *header = sysctl_register_table_at(&us->set, "user", ns->sysctl_table);
  if (!header) {
    sysctl_table_set_retire(&us->set);
    kfree(us);
    return false;
  }
  ns->sysctl_set = us;
  ns->sysctl_header = header;
  return true;
}

bool user_ns_sysctls_setup(struct user_namespace *ns) {
  struct sysctl_table *tbl = (struct sysctl_table *)kmemdup(user_table, sizeof(user_table), GFP_KERNEL);
  if (!tbl) return false;
  for (int i = 0; i < UCOUNT_COUNTS; i++) tbl[i].data = &ns->limits[i];
  ns->sysctl_table = tbl;
  if (user_sysctls_ready && !user_ns_sysctls_register(ns)) {
    kfree(tbl);
    ns->sysctl_table = nullptr;
    return false;
  }
  return true;
}

void user_ns_sysctls_retire(struct user_namespace *ns) {
  if (ns->sysctl_header) {
    unregister_sysctl_table(ns->sysctl_header);
    sysctl_table_set_retire(&ns->sysctl_set->set);
    kfree(ns->sysctl_set);
    ns->sysctl_header = nullptr;
    ns->sysctl_set = nullptr;
  }
  kfree(ns->sysctl_table);
  ns->sysctl_table = nullptr;
}

// The default set's "user" directory, then the initial namespace's files;
// the system cannot go on without either.
static int __init user_namespace_sysctl_init(void) {
  static struct sysctl_table empty[] = {{}};
  BUG_ON(!register_sysctl("user", empty));
  user_sysctls_ready = true;
  BUG_ON(!user_ns_sysctls_register(&init_user_ns));
  return 0;
}
subsys_initcall(user_namespace_sysctl_init);

// With CAP_SYS_RESOURCE in the namespace the owner bits serve everyone
// (0644 acts as 0666); without it only the others' read bit does (0444).
unsigned short user_ns_sysctl_permissions(struct user_namespace *ns, unsigned short mode) {
  unsigned int bits = ns_capable(ns, CAP_SYS_RESOURCE) ? (mode >> 6) & 7 : mode & 4;
  return (unsigned short)((mode & ~0777u) | bits << 6 | bits << 3 | bits);
}

void user_ns_init_limits(int max_threads) {
  for (int &limit : init_user_ns.limits) limit = max_threads / 2;
}
