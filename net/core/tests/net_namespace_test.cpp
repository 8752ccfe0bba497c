// Network namespaces: the registry's order (subsystems before devices, the
// first-device mark), a registration or a creation that fails midway being
// undone backwards, per-namespace private data, namespace ids and their
// removal when a peer dies, and cookies.
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../net_ns_internal.h"

namespace {

// What the test records did, as "name:event" words.
char events[512];
void log_event(const char *name, const char *what) {
  size_t n = strlen(events);
  snprintf(events + n, sizeof(events) - n, "%s%s:%s", n ? " " : "", name, what);
}
void log_reset() { events[0] = 0; }

// Records whose calls are logged only for the namespaces a case watches.
struct net_namespace *watched[4];
bool watch_new;  // every namespace but the initial one is watched
bool is_watched(struct net_namespace *net) {
  if (watch_new && net != &init_net) return true;
  for (auto *w : watched)
    if (w && w == net) return true;
  return false;
}
struct net_namespace *fail_for;  // the init of "F" fails for this namespace
bool fail_all;                   // ... or for every namespace

#define LOGGED_RECORD(NAME)                                                                        \
  int NAME##_init(struct net_namespace *net) {                                                     \
    if (!is_watched(net)) return 0;                                                                \
    log_event(#NAME, "init");                                                                      \
    return (fail_all || net == fail_for) && !strcmp(#NAME, "F") ? -ENOTSUPP : 0;                   \
  }                                                                                                \
  void NAME##_exit_early(struct net_namespace *net) {                                              \
    if (is_watched(net)) log_event(#NAME, "early");                                                \
  }                                                                                                \
  void NAME##_exit(struct net_namespace *net) {                                                    \
    if (is_watched(net)) log_event(#NAME, "exit");                                                 \
  }                                                                                                \
  void NAME##_exit_many(struct list_head *list) {                                                  \
    struct net_namespace *net;                                                                     \
    list_for_each_entry(net, list, exit_list) if (is_watched(net)) {                               \
      log_event(#NAME, "many");                                                                    \
      break;                                                                                       \
    }                                                                                              \
  }                                                                                                \
  [[maybe_unused]] unsigned int NAME##_id;                                                         \
  struct pernet_ops_record NAME##_ops = {{}, NAME##_init, NAME##_exit_early, NAME##_exit, NAME##_exit_many, nullptr, 0};

LOGGED_RECORD(S0)
LOGGED_RECORD(S1)
LOGGED_RECORD(D1)
LOGGED_RECORD(D2)
LOGGED_RECORD(F)

struct net_namespace *new_net(void) { return net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net); }

// Drops the namespace and waits for its clean-up.
void end_net(struct net_namespace *net) {
  put_net(net);
  net_cleanup_flush();
}

// Subsystems come before every device, each kind in registration order;
// clean-up runs early exits for all, then exits, in reverse.
void t_registry_order(struct ktest *t) {
  KT_ASSERT_EQ(t, register_pernet_subsys(&S0_ops), 0);
  KT_ASSERT_EQ(t, register_pernet_device(&D1_ops), 0);
  // The device core registered "lo" first; later devices follow it.
  KT_EXPECT_TRUE(t, pernet_ops_is_first_device(&loopback_pernet_ops));
  KT_EXPECT_TRUE(t, pernet_ops_before(&loopback_pernet_ops, &D1_ops));
  KT_ASSERT_EQ(t, register_pernet_subsys(&S1_ops), 0);
  KT_ASSERT_EQ(t, register_pernet_device(&D2_ops), 0);
  KT_EXPECT_TRUE(t, pernet_ops_before(&S0_ops, &S1_ops));
  KT_EXPECT_TRUE(t, pernet_ops_before(&S1_ops, &D1_ops));
  KT_EXPECT_TRUE(t, pernet_ops_before(&D1_ops, &D2_ops));
  KT_EXPECT_TRUE(t, pernet_ops_before(&S1_ops, &loopback_pernet_ops));

  log_reset();
  watch_new = true;
  struct net_namespace *net = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  end_net(net);
  watch_new = false;
  KT_EXPECT_STREQ(t, events,
                  "S0:init S1:init D1:init D2:init "
                  "D2:early D1:early S1:early S0:early D2:exit D2:many D1:exit D1:many S1:exit S1:many S0:exit S0:many");

  // Taking a device away keeps the mark on "lo"; a subsystem registered
  // then still goes before every device.
  unregister_pernet_device(&D1_ops);
  KT_EXPECT_TRUE(t, pernet_ops_is_first_device(&loopback_pernet_ops));
  unregister_pernet_subsys(&S1_ops);
  KT_ASSERT_EQ(t, register_pernet_subsys(&S1_ops), 0);
  KT_EXPECT_TRUE(t, pernet_ops_before(&S1_ops, &loopback_pernet_ops));
  KT_EXPECT_TRUE(t, pernet_ops_before(&S1_ops, &D2_ops));
  KT_EXPECT_TRUE(t, pernet_ops_before(&S0_ops, &S1_ops));
  unregister_pernet_subsys(&S1_ops);
  unregister_pernet_device(&D2_ops);
  unregister_pernet_subsys(&S0_ops);
}

// A registration whose init fails for one namespace is undone for those
// already set up: early exits, exits, one exit_many, and their data freed.
void t_registration_undone(struct ktest *t) {
  struct net_namespace *a = new_net(), *b = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  watched[0] = a;
  watched[1] = b;
  fail_for = b;
  F_ops.id = &F_id;
  F_ops.size = 24;
  log_reset();
  KT_EXPECT_EQ(t, register_pernet_subsys(&F_ops), -ENOTSUPP);
  KT_EXPECT_STREQ(t, events, "F:init F:init F:early F:exit F:many");
  // The generic id is free again, and no namespace kept the data.
  fail_for = nullptr;
  unsigned int failed_id = F_id;
  KT_ASSERT_EQ(t, register_pernet_subsys(&F_ops), 0);
  KT_EXPECT_EQ(t, F_id, failed_id);
  KT_EXPECT_GE(t, F_id, NET_GENERIC_FIRST_ID);
  u8 zero[24] = {};
  struct net_namespace *const nets[] = {a, b, &init_net};
  for (struct net_namespace *net : nets) {
    void *data = net_generic(net, F_id);
    KT_ASSERT_TRUE(t, data);
    KT_EXPECT_MEMEQ(t, data, zero, sizeof(zero));
  }
  unregister_pernet_subsys(&F_ops);
  F_ops.id = nullptr;
  F_ops.size = 0;
  watched[0] = watched[1] = nullptr;
  end_net(a);
  end_net(b);
}

// A creation that fails midway undoes the records before the failing one,
// walking back: early exits, then exits.
void t_creation_undone(struct ktest *t) {
  KT_ASSERT_EQ(t, register_pernet_subsys(&S0_ops), 0);
  KT_ASSERT_EQ(t, register_pernet_subsys(&S1_ops), 0);
  KT_ASSERT_EQ(t, register_pernet_subsys(&F_ops), 0);
  KT_ASSERT_EQ(t, register_pernet_device(&D1_ops), 0);
  fail_all = true;
  watch_new = true;
  log_reset();
  struct net_namespace *net = new_net();
  KT_EXPECT_EQ(t, PTR_ERR(net), -ENOTSUPP);
  KT_EXPECT_STREQ(t, events, "S0:init S1:init F:init S1:early S0:early S1:exit S1:many S0:exit S0:many");
  fail_all = false;
  watch_new = false;
  unregister_pernet_device(&D1_ops);
  unregister_pernet_subsys(&F_ops);
  unregister_pernet_subsys(&S1_ops);
  unregister_pernet_subsys(&S0_ops);
}

// Ids: the lowest free one, a requested one or nothing, lookups, and the
// ids others gave a namespace removed when it dies.
void t_namespace_ids(struct ktest *t) {
  struct net_namespace *a = new_net(), *b = new_net(), *c = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  KT_EXPECT_EQ(t, peernet2id(a, b), -1);
  KT_EXPECT_FALSE(t, peernet_has_id(a, b));
  KT_EXPECT_EQ(t, peernet2id_alloc(a, b, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, peernet2id_alloc(a, b, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, peernet_has_id(a, b));
  KT_EXPECT_EQ(t, peernet2id_alloc(a, a, GFP_KERNEL), 1);  // an id for itself
  KT_EXPECT_EQ(t, peernet2id(b, a), -1);                   // ids are per namespace
  spin_lock_bh(&a->nsid_lock);
  KT_EXPECT_EQ(t, netns_id_alloc_locked(a, c, 1), -ENOSPC);
  KT_EXPECT_EQ(t, netns_id_alloc_locked(a, c, 5), 5);
  spin_unlock_bh(&a->nsid_lock);
  KT_EXPECT_EQ(t, peernet2id_alloc(b, &init_net, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, peernet2id_alloc(b, c, GFP_KERNEL), 1);

  struct net_namespace *found = net_ns_lookup_by_id(a, 0);
  KT_EXPECT_TRUE(t, found == b);
  if (found) put_net(found);
  KT_EXPECT_TRUE(t, net_ns_lookup_by_id(a, 3) == nullptr);
  KT_EXPECT_TRUE(t, net_ns_lookup_by_id(a, -1) == nullptr);

  // c dies: a's id 5 and b's id 1 for it go; the others stay.
  end_net(c);
  KT_EXPECT_TRUE(t, net_ns_lookup_by_id(a, 5) == nullptr);
  KT_EXPECT_TRUE(t, net_ns_lookup_by_id(b, 1) == nullptr);
  KT_EXPECT_EQ(t, peernet2id(a, b), 0);
  KT_EXPECT_EQ(t, peernet2id(b, &init_net), 0);
  // a dying namespace gets no new id
  refcount_set(&b->count, 0);
  KT_EXPECT_EQ(t, peernet2id_alloc(a, b, GFP_KERNEL), 0);  // it had one already
  KT_EXPECT_TRUE(t, net_ns_lookup_by_id(a, 0) == nullptr);
  refcount_set(&b->count, 1);
  end_net(b);
  KT_EXPECT_EQ(t, peernet2id(a, b), -1);
  end_net(a);
}

// A cookie is assigned once and never shared.
void t_cookies(struct ktest *t) {
  struct net_namespace *a = new_net(), *b = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  u64 ca = net_cookie_get_or_assign(a);
  KT_EXPECT_NE(t, ca, 0ull);
  KT_EXPECT_EQ(t, net_cookie_get_or_assign(a), ca);
  u64 cb = net_cookie_get_or_assign(b);
  KT_EXPECT_NE(t, cb, ca);
  KT_EXPECT_NE(t, cb, net_cookie_get_or_assign(&init_net));
  KT_EXPECT_NE(t, ca, net_cookie_get_or_assign(&init_net));
  end_net(a);
  end_net(b);
}

// Private data reaches namespaces made later, through a grown array.
void t_private_data(struct ktest *t) {
  struct net_namespace *before = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(before));
  unsigned int ids[3];
  struct pernet_ops_record recs[3] = {};
  for (int i = 0; i < 3; i++) {
    recs[i].id = &ids[i];
    recs[i].size = 8 * (i + 1);
    KT_ASSERT_EQ(t, register_pernet_subsys(&recs[i]), 0);
  }
  struct net_namespace *after = new_net();
  KT_ASSERT_TRUE(t, !IS_ERR(after));
  struct net_namespace *const nets[] = {before, after, &init_net};
  for (struct net_namespace *net : nets) {
    KT_EXPECT_GE(t, net->gen->s.len, ids[2] + 1);
    for (int i = 0; i < 3; i++) {
      *(u32 *)net_generic(net, ids[i]) = ids[i];
    }
  }
  for (struct net_namespace *net : nets)
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, *(u32 *)net_generic(net, ids[i]), ids[i]);
  for (int i = 2; i >= 0; i--) unregister_pernet_subsys(&recs[i]);
  for (int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, net_generic(after, ids[i]) == nullptr);
  end_net(before);
  end_net(after);
}

const struct ktest_case net_namespace_cases[] = {
    KTEST_CASE(t_registry_order), KTEST_CASE(t_registration_undone), KTEST_CASE(t_creation_undone),
    KTEST_CASE(t_namespace_ids),  KTEST_CASE(t_cookies),             KTEST_CASE(t_private_data),
};

} // namespace

KTEST_SUITE(net_namespace, net_namespace_cases);
