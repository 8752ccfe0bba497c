// The key service inside the kernel: serials, quotas, state changes,
// keyrings (index keys, cycles, depth, replacement), permissions and
// possession, the special ids, and the collector with a zero grace delay.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../internal.h"
#include "../../../kernel/credentials/tests/cred_test_util.h"

namespace {

using cred_test::cred_restore;

struct key *new_user_key(const char *desc, u32 uid, unsigned long flags = 0) {
  struct key *key = key_alloc(&key_type_user, desc, uid, uid, current_cred(), 0x3f010000, flags, nullptr);
  if (!IS_ERR(key) && key_instantiate_and_link(key, "v", 1, nullptr, nullptr) < 0) {
    key_put(key);
    return (struct key *)ERR_PTR(-EIO);
  }
  return key;
}

struct key *new_keyring(const char *desc, struct key *dest = nullptr) {
  return keyring_alloc(desc, 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL, 0, nullptr, dest);
}

struct gc_delay_zero {
  int saved = key_gc_delay;
  gc_delay_zero() { key_gc_delay = 0; }
  ~gc_delay_zero() { key_gc_delay = saved; }
};

void serials_and_clash(struct ktest *t) {
  struct key *a = new_user_key("serial-a", 0);
  KT_EXPECT_FALSE(t, IS_ERR(a));
  KT_EXPECT_GE(t, a->serial, 3);
  KT_EXPECT_LE(t, a->serial, 0x3fffffff);
  struct key *found = key_find_by_serial(a->serial);
  KT_EXPECT_EQ(t, found, a);
  key_put(found);
  KT_EXPECT_EQ(t, PTR_ERR(key_find_by_serial(0x7fffffff)), -ENOKEY);
  key_put(a);
}

void quota_and_reserve(struct ktest *t) {
  int saved = key_quota_maxkeys, saved_bytes = key_quota_maxbytes;
  // An empty description is refused before any charge.
  struct key_owner *o = key_owner_get(4242);
  int before = o->qnkeys;
  KT_EXPECT_EQ(t, PTR_ERR(key_alloc(&key_type_user, "", 4242, 4242, current_cred(), 0, 0, nullptr)), -EINVAL);
  KT_EXPECT_EQ(t, o->qnkeys, before);
  key_quota_maxkeys = before + 1;
  struct key *k = new_user_key("quota-1", 4242);
  KT_EXPECT_FALSE(t, IS_ERR(k));
  KT_EXPECT_EQ(t, PTR_ERR(new_user_key("quota-2", 4242)), -EDQUOT);
  // Root is limited by the root limits only.
  struct key *r = new_user_key("quota-root", 0);
  KT_EXPECT_FALSE(t, IS_ERR(r));
  // Growing over the byte limit fails and changes nothing; shrinking always works.
  key_quota_maxbytes = (int)o->qnbytes + 10;
  u16 len = k->data_len;
  KT_EXPECT_EQ(t, key_payload_reserve(k, len + 11u), -EDQUOT);
  KT_EXPECT_EQ(t, k->data_len, len);
  key_quota_maxbytes = 1;
  KT_EXPECT_EQ(t, key_payload_reserve(k, 0), 0);
  KT_EXPECT_EQ(t, k->data_len, 0);
  key_quota_maxkeys = saved;
  key_quota_maxbytes = saved_bytes;
  key_put(k);
  key_put(r);
  key_owner_put(o);
}

void state_changes(struct ktest *t) {
  struct key *k = new_user_key("state", 0);
  // A second instantiation is refused and the payload kept.
  KT_EXPECT_EQ(t, key_instantiate_and_link(k, "other", 5, nullptr, nullptr), -EBUSY);
  KT_EXPECT_EQ(t, k->data_len, 1);
  // Revoking moves a later expiry to now; a second revoke does nothing.
  key_set_timeout(k, 1000);
  key_revoke(k);
  s64 when = k->expiry;
  KT_EXPECT_LE(t, when, key_now());
  key_revoke(k);
  KT_EXPECT_EQ(t, k->expiry, when);
  KT_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);
  key_put(k);
  // Rejecting with timeout 0: negative and expired at once.
  struct key *n = key_alloc(&key_type_user, "rejected", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
  KT_EXPECT_EQ(t, key_reject_and_link(n, 0, ENOKEY, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, n->state, -ENOKEY);
  KT_EXPECT_EQ(t, key_validate(n), -EKEYEXPIRED);
  KT_EXPECT_EQ(t, register_key_type(&key_type_user), -EEXIST);
  key_put(n);
}

void create_or_update(struct ktest *t) {
  cred_restore restore;
  struct key *ring = new_keyring("cou");
  struct key *ref = make_key_ref(ring, true);
  struct key *a = key_create_or_update(ref, "user", "same", "one", 3, KEY_PERM_UNDEF, 0);
  struct key *b = key_create_or_update(ref, "user", "same", "two!", 4, KEY_PERM_UNDEF, 0);
  KT_EXPECT_FALSE(t, IS_ERR(a));
  KT_EXPECT_EQ(t, key_ref_to_ptr(a), key_ref_to_ptr(b));
  KT_EXPECT_EQ(t, key_ref_to_ptr(b)->data_len, 4);
  KT_EXPECT_TRUE(t, is_key_possessed(b));
  KT_EXPECT_EQ(t, key_ref_to_ptr(a)->perm, 0x3f010000u);
  KT_EXPECT_EQ(t, ring->data_len, 4);
  KT_EXPECT_EQ(t, PTR_ERR(key_create_or_update(make_key_ref(key_ref_to_ptr(a), true), "user", "x", "1", 1,
                                                KEY_PERM_UNDEF, 0)),
               -ENOTDIR);
  KT_EXPECT_EQ(t, PTR_ERR(key_create_or_update(ref, "nosuch", "x", "1", 1, KEY_PERM_UNDEF, 0)), -ENODEV);
  key_ref_put(a);
  key_ref_put(b);
  key_put(ring);
}

void keyring_links_and_depth(struct ktest *t) {
  struct key *top = new_keyring("top");
  KT_EXPECT_EQ(t, key_link(top, top), -EDEADLK);
  struct key *chain[8];
  for (int i = 0; i < 8; i++) chain[i] = new_keyring("chain");
  for (int i = 0; i < 6; i++) KT_EXPECT_EQ(t, key_link(chain[i], chain[i + 1]), 0);
  KT_EXPECT_EQ(t, key_link(chain[6], top), 0);
  KT_EXPECT_EQ(t, key_unlink(chain[6], top), 0);
  KT_EXPECT_EQ(t, key_link(top, chain[0]), 0);  // six below chain[0]
  KT_EXPECT_EQ(t, key_unlink(top, chain[0]), 0);
  KT_EXPECT_EQ(t, key_link(chain[6], chain[7]), 0);
  KT_EXPECT_EQ(t, key_link(top, chain[0]), -ELOOP);  // seven below
  KT_EXPECT_EQ(t, key_link(chain[3], chain[0]), -EDEADLK);
  // Same length, same first two bytes: separate leaves, both found directly.
  struct key *x = new_user_key("abXYZ", 0), *y = new_user_key("abQRS", 0);
  KT_EXPECT_EQ(t, key_link(top, x), 0);
  KT_EXPECT_EQ(t, key_link(top, y), 0);
  u16 len = top->data_len;
  struct key *x2 = new_user_key("abXYZ", 0);
  KT_EXPECT_EQ(t, key_link(top, x2), 0);  // replaces x in place
  KT_EXPECT_EQ(t, top->data_len, len);
  struct key *hit = keyring_search(make_key_ref(top, true), &key_type_user, "abQRS", false);
  KT_EXPECT_EQ(t, key_ref_to_ptr(hit), y);
  key_ref_put(hit);
  hit = keyring_search(make_key_ref(top, true), &key_type_user, "abXYZ", false);
  KT_EXPECT_EQ(t, key_ref_to_ptr(hit), x2);
  key_ref_put(hit);
  // The type's read: whole serials while room is left, the full length.
  s32 serials[3] = {0, 0, 0};
  KT_EXPECT_EQ(t, key_type_keyring.read(top, (char *)serials, 6), -EINVAL);
  KT_EXPECT_EQ(t, key_type_keyring.read(top, (char *)serials, 4), 8);
  KT_EXPECT_NE(t, serials[0], 0);
  KT_EXPECT_EQ(t, serials[1], 0);
  // Only revoked matches: the search says so.
  key_revoke(y);
  hit = keyring_search(make_key_ref(top, true), &key_type_user, "abQRS", false);
  KT_EXPECT_EQ(t, PTR_ERR(hit), -EKEYREVOKED);
  KT_EXPECT_EQ(t, keyring_restrict(make_key_ref(top, true), "user", "x"), -ENOENT);
  KT_EXPECT_EQ(t, keyring_restrict(make_key_ref(top, true), "nosuch", "x"), -ENOKEY);
  for (int i = 0; i < 8; i++) key_put(chain[i]);
  key_put(x);
  key_put(y);
  key_put(x2);
  keyring_clear(top);
  key_put(top);
}

// Nested keyrings are found once the keyring has split into many nodes.
void nested_search_in_a_large_keyring(struct ktest *t) {
  struct key *top = new_keyring("large");
  struct key *made[60];
  int n = 0;
  for (int i = 0; i < 40; i++) {
    char name[12];
    snprintf(name, sizeof(name), "plain%d", i);
    made[n] = new_user_key(name, 0);
    key_link(top, made[n++]);
  }
  for (int i = 0; i < 20; i++) {
    char name[12];
    snprintf(name, sizeof(name), "inner%d", i);
    made[n] = new_keyring(name, top);
    struct key *leaf = new_user_key(name, 0);
    key_link(made[n++], leaf);
    key_put(leaf);
  }
  int found = 0;
  for (int i = 0; i < 20; i++) {
    char name[12];
    snprintf(name, sizeof(name), "inner%d", i);
    struct key *hit = keyring_search(make_key_ref(top, true), &key_type_user, name, true);
    if (!IS_ERR(hit)) {
      found++;
      key_ref_put(hit);
    }
  }
  KT_EXPECT_EQ(t, found, 20);
  KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(top, true), &key_type_user, "inner0", false)), -EAGAIN);
  for (int i = 0; i < n; i++) key_put(made[i]);
  keyring_clear(top);
  key_put(top);
}

// A key of 0x3f010000 owned by user 1000: its possessor (through the
// session keyring) reads it; user 2000 without it cannot even view it.
void permissions_and_possession(struct ktest *t) {
  cred_restore restore;
  struct key *k = new_user_key("perm-key", 1000);
  struct key *ses = keyring_alloc("perm-ses", 1000, 1000, current_cred(), KEY_POS_ALL | KEY_USR_VIEW, 0, nullptr,
                                  nullptr);
  KT_EXPECT_EQ(t, key_link(ses, k), 0);
  cred_test::commit_changed([&](struct cred *n) {
    cred_test::make_unprivileged(n, 2000);
    cred_install_session_keyring(n, ses);
  });
  struct key *ref = lookup_user_key(k->serial, 0, KEY_NEED_READ);
  KT_EXPECT_FALSE(t, IS_ERR(ref));
  if (!IS_ERR(ref)) {
    KT_EXPECT_TRUE(t, is_key_possessed(ref));
    key_ref_put(ref);
  }
  cred_test::commit_changed([&](struct cred *n) { cred_install_session_keyring(n, nullptr); });
  KT_EXPECT_EQ(t, PTR_ERR(lookup_user_key(k->serial, 0, KEY_NEED_VIEW)), -EACCES);
  // The group byte is 0: a member of the group gets the other byte only.
  KT_EXPECT_EQ(t, key_task_permission(make_key_ref(k, false), current_cred(), KEY_NEED_VIEW), -EACCES);
  struct key *g = key_alloc(&key_type_user, "group-key", 1000, 2000, current_cred(), 0x00000001, 0, nullptr);
  KT_EXPECT_EQ(t, key_task_permission(make_key_ref(g, false), current_cred(), KEY_NEED_VIEW), 0);
  KT_EXPECT_EQ(t, key_task_permission(make_key_ref(g, false), current_cred(), KEY_NEED_READ), -EACCES);
  key_put(g);
  key_put(k);
  key_put(ses);
}

// Searching the task's keyrings: a negative key (-ENOKEY) is reported
// before finding nothing (-EAGAIN), and finding nothing before any other
// error, such as the revoked key in the session keyring here.
void task_keyrings_search_result(struct ktest *t) {
  cred_restore restore;
  struct key *ses = new_keyring("prio-ses");
  struct key *empty = new_keyring("prio-empty");
  struct key *negring = new_keyring("prio-neg");
  struct key *revoked = new_user_key("prio", 0);
  struct key *neg = key_alloc(&key_type_user, "prio", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
  KT_EXPECT_EQ(t, key_link(ses, revoked), 0);
  key_revoke(revoked);
  KT_EXPECT_EQ(t, key_reject_and_link(neg, 3600, ENOKEY, negring, nullptr), 0);
  struct row {
    struct key *thread;
    long want;
  } rows[] = {{nullptr, -EKEYREVOKED}, {empty, -EAGAIN}, {negring, -ENOKEY}};
  for (const row &r : rows) {
    cred_test::commit_changed([&](struct cred *n) {
      key_put(n->keyring_thread);
      n->keyring_thread = r.thread ? key_get(r.thread) : nullptr;
      key_put(n->keyring_process);
      n->keyring_process = nullptr;
      cred_install_session_keyring(n, ses);
    });
    struct keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_user;
    ctx.index_key.description = "prio";
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = "prio";
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    struct key *ref = cred_keyrings_search(&ctx);
    KT_EXPECT_EQ(t, PTR_ERR(ref), r.want);
    if (!IS_ERR(ref)) key_ref_put(ref);
  }
  key_put(neg);
  key_put(revoked);
  key_put(negring);
  key_put(empty);
  key_put(ses);
}

void special_ids(struct ktest *t) {
  cred_restore restore;
  cred_test::commit_changed([&](struct cred *n) {
    key_put(n->keyring_thread);
    n->keyring_thread = nullptr;
  });
  struct row {
    s32 id;
    long want;
  } rows[] = {{-6, -EINVAL}, {0, -EINVAL}, {-9, -EINVAL}, {KEY_SPEC_THREAD_KEYRING, -ENOKEY}};
  for (const row &r : rows) KT_EXPECT_EQ(t, PTR_ERR(lookup_user_key(r.id, 0, KEY_NEED_SEARCH)), r.want);
  struct key *a = lookup_user_key(KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
  struct key *b = lookup_user_key(KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_SEARCH);
  KT_EXPECT_FALSE(t, IS_ERR(a));
  KT_EXPECT_EQ(t, a, b);
  KT_EXPECT_EQ(t, strcmp(key_ref_to_ptr(a)->index.description, "_tid"), 0);
  key_ref_put(a);
  key_ref_put(b);
  // The user keyring is shared by the tasks of one user.
  struct key *u1 = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_SEARCH);
  struct key *u2 = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_SEARCH);
  KT_EXPECT_EQ(t, u1, u2);
  KT_EXPECT_EQ(t, strcmp(key_ref_to_ptr(u1)->index.description, "_uid.0"), 0);
  key_ref_put(u1);
  key_ref_put(u2);
}

// With a zero grace delay an expired key leaves its keyrings at the next
// run; a key dropped to 0 while linked stays until unlinked.
void collector(struct ktest *t) {
  gc_delay_zero zero;
  struct key *ring = new_keyring("gc-ring");
  struct key *gone = new_user_key("gc-expired", 0), *kept = new_user_key("gc-kept", 0);
  key_link(ring, gone);
  key_link(ring, kept);
  s32 kept_serial = kept->serial;
  key_put(kept);
  u16 len = ring->data_len;
  key_set_timeout(gone, 1);
  gone->expiry = key_now() - 1;  // expired already
  key_gc_schedule_links();
  key_gc_flush();
  KT_EXPECT_EQ(t, ring->payload.ring.keys.leaf_total, 1u);
  KT_EXPECT_EQ(t, ring->data_len, len - 4);
  struct key *still = key_find_by_serial(kept_serial);
  KT_EXPECT_FALSE(t, IS_ERR(still));
  key_put(still);
  // The cleared links drop their references after a grace period.
  keyring_clear(ring);
  rcu_barrier();
  key_gc_flush();
  still = key_find_by_serial(kept_serial);
  KT_EXPECT_EQ(t, PTR_ERR(still), -ENOKEY);
  if (!IS_ERR(still)) key_put(still);
  key_put(gone);
  key_put(ring);
  key_gc_flush();
}

// With a zero grace delay a revoked key is dead at once: the run that
// follows drops its link.
void collector_revoked_at_once(struct ktest *t) {
  gc_delay_zero zero;
  struct key *ring = new_keyring("gc-now-ring");
  struct key *revoked = new_user_key("gc-revoked", 0);
  key_link(ring, revoked);
  key_gc_flush();
  KT_EXPECT_EQ(t, ring->payload.ring.keys.leaf_total, 1u);
  key_revoke(revoked);
  key_gc_flush();
  KT_EXPECT_EQ(t, ring->payload.ring.keys.leaf_total, 0u);
  key_put(revoked);
  key_put(ring);
  key_gc_flush();
}

// Unregistering a type: its keys still referenced end as ".dead".
void unregister_type(struct ktest *t) {
  static struct key_type fleeting = {};
  fleeting.name = "fleeting";
  fleeting.preparse = user_preparse;
  fleeting.free_preparse = user_free_preparse;
  fleeting.instantiate = generic_key_instantiate;
  fleeting.destroy = user_destroy;
  KT_EXPECT_EQ(t, register_key_type(&fleeting), 0);
  struct key *k = key_alloc(&fleeting, "f", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
  KT_EXPECT_EQ(t, key_instantiate_and_link(k, "abc", 3, nullptr, nullptr), 0);
  // A key still being built when its type goes cannot be instantiated after.
  struct key *pending = key_alloc(&fleeting, "f-pending", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
  unregister_key_type(&fleeting);
  KT_EXPECT_EQ(t, k->index.type, &key_type_dead);
  KT_EXPECT_TRUE(t, key_test_flag(k, KEY_FLAG_DEAD));
  KT_EXPECT_EQ(t, k->perm, 0u);
  KT_EXPECT_EQ(t, pending->index.type, &key_type_dead);
  KT_EXPECT_EQ(t, key_instantiate_and_link(pending, "abc", 3, nullptr, nullptr), -EKEYREVOKED);
  KT_EXPECT_EQ(t, pending->state, 0);
  key_put(pending);
  key_put(k);
  key_gc_flush();
  // The type goes while an update prepares its payload: the key is not
  // updated and the prepared payload is freed by the type that made it.
  static struct key_type selfgone = {};
  static bool going;
  selfgone = fleeting;
  selfgone.name = "selfgone";
  selfgone.update = user_update;
  selfgone.preparse = [](struct key_prep *prep) {
    int ret = user_preparse(prep);
    if (going) unregister_key_type(&selfgone);
    return ret;
  };
  KT_EXPECT_EQ(t, register_key_type(&selfgone), 0);
  struct key *u = key_alloc(&selfgone, "u", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
  KT_EXPECT_EQ(t, key_instantiate_and_link(u, "abc", 3, nullptr, nullptr), 0);
  going = true;
  KT_EXPECT_EQ(t, key_update(make_key_ref(u, true), "longer", 6), -EKEYREVOKED);
  going = false;
  KT_EXPECT_EQ(t, u->index.type, &key_type_dead);
  key_put(u);
  key_gc_flush();
}

// A type that builds its keys itself: its request sees the auxiliary data
// and the callout data (through the authorisation key) and instantiates the
// target when the auxiliary data says "inst", else fails the construction.
struct reqtest_seen {
  int calls;
  void *aux;
  long callout_len;
  char callout[16];
} reqtest;

int reqtest_request(struct key *authkey, void *aux) {
  reqtest.calls++;
  reqtest.aux = aux;
  memset(reqtest.callout, 0, sizeof(reqtest.callout));
  reqtest.callout_len = key_type_request_key_auth.read(authkey, reqtest.callout, sizeof(reqtest.callout) - 1);
  struct key_auth_record *rka = (struct key_auth_record *)authkey->payload.data[0];
  int ret = -ENOKEY;
  if (aux && strcmp((const char *)aux, "inst") == 0)
    ret = key_instantiate_and_link(rka->target_key, "made", 4, nullptr, authkey);
  complete_request_key(authkey, ret);
  return ret;
}

struct key_type key_type_reqtest = {
    .name = "reqtest",
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .destroy = user_destroy,
    .request = reqtest_request,
};

// Request-key through a type's own request: the auxiliary data reaches it,
// a built key is found again without a second construction, a failed one
// leaves a negative key that refuses at once, a keyring is never built.
void request_with_auxdata(struct ktest *t) {
  cred_restore restore;
  struct key *ses = new_keyring("rq-ses");
  cred_test::commit_changed([&](struct cred *n) {
    cred_install_session_keyring(n, ses);
    n->default_keyring_choice = KEY_REQKEY_DEFL_SESSION_KEYRING;
  });
  reqtest = {};
  static char inst[] = "inst", neg[] = "neg";
  struct key *k = request_key_with_auxdata(&key_type_reqtest, "rq-made", nullptr, "info", 4, inst);
  KT_EXPECT_FALSE(t, IS_ERR(k));
  KT_EXPECT_EQ(t, reqtest.calls, 1);
  KT_EXPECT_EQ(t, reqtest.aux, (void *)inst);
  KT_EXPECT_EQ(t, reqtest.callout_len, 4);
  KT_EXPECT_EQ(t, strcmp(reqtest.callout, "info"), 0);
  if (!IS_ERR(k)) {
    KT_EXPECT_EQ(t, k->state, 1);
    KT_EXPECT_EQ(t, k->data_len, 4);
    KT_EXPECT_FALSE(t, key_test_flag(k, KEY_FLAG_USER_CONSTRUCT));
    struct key *again = request_key_with_auxdata(&key_type_reqtest, "rq-made", nullptr, "info", 4, inst);
    KT_EXPECT_EQ(t, again, k);
    KT_EXPECT_EQ(t, reqtest.calls, 1);
    if (!IS_ERR(again)) key_put(again);
    struct key *quick = request_key_rcu(&key_type_reqtest, "rq-made", nullptr);
    KT_EXPECT_EQ(t, quick, k);
    if (!IS_ERR(quick)) key_put(quick);
    key_put(k);
  }
  KT_EXPECT_EQ(t, PTR_ERR(request_key_with_auxdata(&key_type_reqtest, "rq-neg", nullptr, "x", 1, neg)), -ENOKEY);
  KT_EXPECT_EQ(t, PTR_ERR(request_key_with_auxdata(&key_type_reqtest, "rq-neg", nullptr, "x", 1, neg)), -ENOKEY);
  KT_EXPECT_EQ(t, reqtest.calls, 2);
  KT_EXPECT_EQ(t, PTR_ERR(request_key_tag(&key_type_reqtest, "rq-absent", nullptr, nullptr)), -ENOKEY);
  KT_EXPECT_EQ(t, PTR_ERR(request_key_rcu(&key_type_reqtest, "rq-absent", nullptr)), -ENOKEY);
  KT_EXPECT_EQ(t, PTR_ERR(request_key_tag(&key_type_keyring, "rq-ring", nullptr, "x")), -EPERM);
  KT_EXPECT_EQ(t, reqtest.calls, 2);
  keyring_clear(ses);
  key_put(ses);
  key_gc_flush();
}

// A module keeps keys and builds them on request through the kernel's
// exported-symbol table.
bool exported(unsigned long value) {
  for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
    if (kernel_symbol_value(s) == value) return true;
  return false;
}

void exported_for_modules(struct ktest *t) {
  const unsigned long calls[] = {
      (unsigned long)&key_alloc,           (unsigned long)&key_payload_reserve,
      (unsigned long)&key_instantiate_and_link, (unsigned long)&key_reject_and_link,
      (unsigned long)&generic_key_instantiate, (unsigned long)&key_update,
      (unsigned long)&key_revoke,          (unsigned long)&key_invalidate,
      (unsigned long)&key_set_timeout,     (unsigned long)&key_validate,
      (unsigned long)&key_get,             (unsigned long)&key_put,
      (unsigned long)&key_create_or_update, (unsigned long)&register_key_type,
      (unsigned long)&unregister_key_type, (unsigned long)&request_key_tag,
      (unsigned long)&request_key_with_auxdata, (unsigned long)&request_key_rcu,
      (unsigned long)&wait_for_key_construction, (unsigned long)&complete_request_key,
  };
  int i = 0;
  for (unsigned long v : calls) {
    if (!exported(v)) KT_FAIL(t, "call %d of the table is not exported", i);
    i++;
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(serials_and_clash),       KTEST_CASE(quota_and_reserve),       KTEST_CASE(state_changes),
    KTEST_CASE(create_or_update),        KTEST_CASE(keyring_links_and_depth), KTEST_CASE(nested_search_in_a_large_keyring),
    KTEST_CASE(permissions_and_possession),
    KTEST_CASE(special_ids),             KTEST_CASE(collector),               KTEST_CASE(unregister_type),
    KTEST_CASE(collector_revoked_at_once),
    KTEST_CASE(request_with_auxdata),    KTEST_CASE(exported_for_modules),
    KTEST_CASE(task_keyrings_search_result),
};

}  // namespace

KTEST_SUITE(keys, cases);
