// Dentry-cache tests on a fixture instance: the salted name hash, inline
// and long names and their sharing after renames, exchanges, d_delete with
// one and two references, two tasks in d_alloc_parallel for one name, the
// splice cases (loop, disconnected root, busy rename lock), d_obtain_alias,
// what the last dput keeps, the LRU scan's second chance, invalidating a
// subtree, mounts under a subtree, aliases and d_genocide, mount marks and
// the unmount report of a busy dentry.
#include "vfs_fixture.h"
#include "toyfs.h"

#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/shrinker.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/wait.h"

using namespace vfs_fixture;

namespace {

void sleep_ticks(long n) { schedule_timeout_uninterruptible(n); }

struct dentry *lookup(struct dentry *parent, const char *name) {
  struct hashed_name q = fixture_name(parent, name);
  return d_lookup(parent, &q);
}

// Whether `name` under `parent` finds `expect` (null: finds nothing).
bool finds(struct dentry *parent, const char *name, struct dentry *expect) {
  struct dentry *d = lookup(parent, name);
  dput(d);
  return d == expect;
}

struct inode *reg_inode(struct fixture_fs *f, unsigned long ino) { return fixture_inode(f, ino, S_IFREG | 0644); }
struct inode *dir_inode(struct fixture_fs *f, unsigned long ino) { return fixture_inode(f, ino, S_IFDIR | 0755); }

// A name of `len` copies of `c`.
const char *name_of(char *buf, char c, unsigned int len) {
  memset(buf, c, len);
  buf[len] = 0;
  return buf;
}

} // namespace

static void t_name_hash(struct ktest *t) {
  static const struct {
    unsigned long salt;
    const char *name;
    u32 hash;
  } cases[] = {
      {0, "", 0},  // empty: salt times the multiplier
      {0x12345678, "", 0x7786cb48},
      {0, "a", 0x26c54a11},
      {0x12345678, "abc", 0x43a8ce19},   // a partial last word
      {0x12345678, "abcd", 0x8451086a},  // one whole word
      {0xc1000000, "hello world", 0x2d841246},
      {0xdeadbeef, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0xd4de35a2},
  };
  for (const auto &c : cases) {
    unsigned int len = (unsigned int)strlen(c.name);
    KT_EXPECT_EQ(t, full_name_hash((const void *)c.salt, c.name, len), c.hash);
    u64 hl = hashlen_string((const void *)c.salt, c.name);
    KT_EXPECT_EQ(t, (u32)hl, c.hash);
    KT_EXPECT_EQ(t, (u32)(hl >> 32), len);
  }
  // The same name under two parents hashes apart.
  KT_EXPECT_NE(t, full_name_hash((const void *)0x1000, "etc", 3), full_name_hash((const void *)0x1040, "etc", 3));
}

static void t_inline_and_long_names(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-names"));
  static const unsigned int lens[] = {1, DNAME_INLINE_LEN - 1, DNAME_INLINE_LEN, 255};
  char buf[256];
  char c = 'a';
  for (unsigned int len : lens) {
    const char *name = name_of(buf, c++, len);
    struct dentry *d = fixture_child(f.root, name, nullptr);
    KT_ASSERT_TRUE(t, d);
    KT_EXPECT_EQ(t, d_name_is_long(d), len >= DNAME_INLINE_LEN);
    KT_EXPECT_EQ(t, d->d_name.len, len);
    KT_EXPECT_EQ(t, d->d_name.name[len], 0);
    KT_EXPECT_EQ(t, memcmp(d->d_name.name, name, len), 0);
    KT_EXPECT_TRUE(t, finds(f.root, name, d));
    // One byte shorter or longer is another name.
    buf[len - 1] = 0;
    KT_EXPECT_TRUE(t, len == 1 || finds(f.root, name, nullptr));
    dput(d);
  }
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_long_name_shared_after_move(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-move"));
  char xs[64], ys[64];
  name_of(xs, 'x', 45);
  name_of(ys, 'y', 50);
  struct dentry *x = fixture_child(f.root, xs, reg_inode(&f, 2));
  struct dentry *y = fixture_child(f.root, ys, reg_inode(&f, 3));
  KT_ASSERT_TRUE(t, x && y);
  d_move(x, y);
  // x took y's place and its name block; y is out of the hash.
  KT_EXPECT_EQ(t, x->d_name.name, y->d_name.name);
  KT_EXPECT_TRUE(t, d_unhashed(y));
  KT_EXPECT_TRUE(t, finds(f.root, ys, x));
  KT_EXPECT_TRUE(t, finds(f.root, xs, nullptr));
  unsigned int releases = f.dentry_releases;
  dput(y);  // unhashed: killed, its share of the block goes
  KT_EXPECT_EQ(t, f.dentry_releases, releases + 1);
  rcu_barrier();
  KT_EXPECT_EQ(t, memcmp(x->d_name.name, ys, 51), 0);
  // A snapshot keeps the block alive across the next rename.
  struct name_snapshot snap;
  take_dentry_name_snapshot(&snap, x);
  struct dentry *z = fixture_child(f.root, "z", nullptr);
  KT_ASSERT_TRUE(t, z);
  d_move(x, z);
  KT_EXPECT_FALSE(t, d_name_is_long(x));
  KT_EXPECT_STREQ(t, (const char *)x->d_name.name, "z");
  rcu_barrier();
  KT_EXPECT_EQ(t, snap.name.len, 50u);
  KT_EXPECT_EQ(t, memcmp(snap.name.name, ys, 51), 0);
  release_dentry_name_snapshot(&snap);
  dput(z);
  dput(x);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_exchange_names(struct ktest *t) {
  static const struct {
    unsigned int len1, len2;
  } cases[] = {{3, 5}, {44, 60}, {3, 60}, {60, 3}, {39, 40}};
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-exchange"));
  struct dentry *p1 = fixture_child(f.root, "p1", dir_inode(&f, 2));
  struct dentry *p2 = fixture_child(f.root, "p2", dir_inode(&f, 3));
  KT_ASSERT_TRUE(t, p1 && p2);
  unsigned long ino = 10;
  for (const auto &c : cases) {
    char n1[64], n2[64];
    name_of(n1, 'a', c.len1);
    name_of(n2, 'b', c.len2);
    struct dentry *a = fixture_child(p1, n1, reg_inode(&f, ino++));
    struct dentry *b = fixture_child(p2, n2, reg_inode(&f, ino++));
    KT_ASSERT_TRUE(t, a && b);
    d_exchange_pair(a, b);
    KT_EXPECT_EQ(t, a->d_parent, p2);
    KT_EXPECT_EQ(t, b->d_parent, p1);
    KT_EXPECT_EQ(t, a->d_name.len, c.len2);
    KT_EXPECT_EQ(t, b->d_name.len, c.len1);
    KT_EXPECT_EQ(t, d_name_is_long(a), c.len2 >= DNAME_INLINE_LEN);
    KT_EXPECT_EQ(t, d_name_is_long(b), c.len1 >= DNAME_INLINE_LEN);
    KT_EXPECT_STREQ(t, (const char *)a->d_name.name, n2);
    KT_EXPECT_STREQ(t, (const char *)b->d_name.name, n1);
    KT_EXPECT_TRUE(t, finds(p2, n2, a));
    KT_EXPECT_TRUE(t, finds(p1, n1, b));
    d_drop(a);
    d_drop(b);
    dput(a);
    dput(b);
  }
  // Both directories kept one reference per child they had plus the test's.
  KT_EXPECT_EQ(t, p1->d_count, 1);
  KT_EXPECT_EQ(t, p2->d_count, 1);
  dput(p1);
  dput(p2);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_d_delete(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-delete"));
  for (int refs = 1; refs <= 2; refs++) {
    const char *name = refs == 1 ? "victim1" : "victim2";
    struct inode *inode = reg_inode(&f, 5);
    struct dentry *d = fixture_child(f.root, name, inode);
    KT_ASSERT_TRUE(t, d);
    if (refs == 2) dget(d);
    unsigned int evicted = f.evict_calls;
    clear_nlink(inode);  // as unlink would
    d_delete(d);
    if (refs == 1) {
      // The only user: negative in place and still hashed; the inode went.
      KT_EXPECT_TRUE(t, d_is_negative(d));
      KT_EXPECT_FALSE(t, d_unhashed(d));
      KT_EXPECT_TRUE(t, finds(f.root, name, d));
      KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
    } else {
      // Someone else holds it: it keeps its inode but cannot be found.
      KT_EXPECT_TRUE(t, d_is_positive(d));
      KT_EXPECT_EQ(t, d->d_inode, inode);
      KT_EXPECT_TRUE(t, d_unhashed(d));
      KT_EXPECT_TRUE(t, finds(f.root, name, nullptr));
      dput(d);
      KT_EXPECT_EQ(t, f.evict_calls, evicted);
    }
    dput(d);
    KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
  }
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

namespace {

// The second task of a parallel lookup.
struct par_lookup {
  struct dentry *parent;
  struct hashed_name name;
  struct dentry *got;
  bool returned, in_lookup, positive, hashed;
  struct completion done;
};

int par_lookup_body(void *arg) {
  auto *p = (struct par_lookup *)arg;
  DECLARE_WAIT_QUEUE_HEAD(wq);
  struct dentry *d = d_alloc_parallel(p->parent, &p->name, &wq);
  if (!IS_ERR(d)) {
    p->in_lookup = d_in_lookup(d);
    p->positive = d_really_is_positive(d);
    p->hashed = !d_unhashed(d);
    if (p->in_lookup) __d_lookup_done(d);
  }
  p->got = d;
  WRITE_ONCE(p->returned, true);
  if (!IS_ERR(d)) dput(d);
  complete(&p->done);
  return 0;
}

} // namespace

static void t_parallel_lookup(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-parallel"));
  // First the owner finishes its lookup with an inode; then it gives up
  // without hashing the dentry.
  for (int finish = 1; finish >= 0; finish--) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    struct hashed_name q = fixture_name(f.root, "both");
    struct dentry *mine = d_alloc_parallel(f.root, &q, &wq);
    KT_ASSERT_TRUE(t, !IS_ERR(mine));
    KT_ASSERT_TRUE(t, d_in_lookup(mine));
    static struct par_lookup p;
    p = {};
    p.parent = f.root;
    p.name = q;
    init_completion(&p.done);
    struct task_struct *k = kthread_run(par_lookup_body, &p, "dc-lookup");
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    // The second task takes a reference on the first's dentry and waits.
    for (int i = 0; i < 200 && READ_ONCE(mine->d_count) < 2; i++) sleep_ticks(1);
    KT_EXPECT_EQ(t, READ_ONCE(mine->d_count), 2);
    sleep_ticks(2);
    KT_EXPECT_FALSE(t, READ_ONCE(p.returned));
    if (finish) {
      struct inode *inode = reg_inode(&f, 7);
      d_add(mine, inode);
      wait_for_completion(&p.done);
      KT_EXPECT_EQ(t, p.got, mine);
      KT_EXPECT_TRUE(t, p.positive);
      KT_EXPECT_TRUE(t, p.hashed);
      KT_EXPECT_FALSE(t, p.in_lookup);
      d_drop(mine);
    } else {
      __d_lookup_done(mine);
      dput(mine);
      mine = nullptr;
      wait_for_completion(&p.done);
      // It found the abandoned one unhashed and looked up on its own.
      KT_EXPECT_TRUE(t, !IS_ERR(p.got));
      KT_EXPECT_TRUE(t, p.in_lookup);
      KT_EXPECT_FALSE(t, p.positive);
    }
    dput(mine);
    KT_EXPECT_TRUE(t, finds(f.root, "both", nullptr));
  }
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_splice_alias(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-splice"));
  struct inode *ia = dir_inode(&f, 2);
  struct dentry *a = fixture_child(f.root, "a", ia);
  struct dentry *b = fixture_child(a, "b", dir_inode(&f, 3));
  KT_ASSERT_TRUE(t, a && b);

  // The directory a found again below itself: a loop.
  u64 mark = log_mark();
  struct dentry *c = d_alloc_name(b, "c");
  KT_ASSERT_TRUE(t, c);
  ihold(ia);
  KT_EXPECT_EQ(t, d_splice_alias(ia, c), ERR_PTR(-ELOOP));
  KT_EXPECT_TRUE(t, log_has_since(mark, "VFS: Lookup of 'c' in fixture dc-splice would have caused loop"));
  KT_EXPECT_EQ(t, atomic_read(&ia->i_count), 1);  // the reference passed in is gone
  KT_EXPECT_EQ(t, a->d_count, 2);                 // the test's and b's
  KT_EXPECT_TRUE(t, d_unhashed(c));
  dput(c);

  // A disconnected directory is moved into the place looked up.
  struct inode *id = dir_inode(&f, 4);
  struct dentry *anon = d_obtain_alias(id);
  KT_ASSERT_TRUE(t, !IS_ERR(anon));
  KT_EXPECT_TRUE(t, IS_ROOT(anon));
  struct dentry *dn = d_alloc_name(f.root, "d");
  KT_ASSERT_TRUE(t, dn);
  ihold(id);
  struct dentry *res = d_splice_alias(id, dn);
  KT_EXPECT_EQ(t, res, anon);
  KT_EXPECT_EQ(t, anon->d_parent, f.root);
  KT_EXPECT_STREQ(t, (const char *)anon->d_name.name, "d");
  KT_EXPECT_TRUE(t, finds(f.root, "d", anon));
  KT_EXPECT_TRUE(t, d_unhashed(dn));
  dput(dn);
  dput(res);  // the one d_splice_alias returned
  KT_EXPECT_EQ(t, anon->d_count, 1);

  // A connected alias in another directory moves only while the rename
  // lock is free.
  struct inode *ie = dir_inode(&f, 5);
  struct dentry *e = fixture_child(a, "e", ie);
  KT_ASSERT_TRUE(t, e);
  struct dentry *e2 = d_alloc_name(f.root, "e2");
  KT_ASSERT_TRUE(t, e2);
  mutex_lock(&f.sb.s_vfs_rename_mutex);
  ihold(ie);
  KT_EXPECT_EQ(t, d_splice_alias(ie, e2), ERR_PTR(-ESTALE));
  mutex_unlock(&f.sb.s_vfs_rename_mutex);
  KT_EXPECT_EQ(t, e->d_parent, a);
  KT_EXPECT_EQ(t, e->d_count, 1);
  ihold(ie);
  KT_EXPECT_EQ(t, d_splice_alias(ie, e2), e);
  KT_EXPECT_EQ(t, e->d_parent, f.root);
  KT_EXPECT_TRUE(t, finds(f.root, "e2", e));
  KT_EXPECT_TRUE(t, finds(a, "e", nullptr));
  KT_EXPECT_EQ(t, a->d_count, 2);  // e no longer holds a
  dput(e);
  dput(e);
  dput(e2);

  // A file with a name already gets another one (a hard link).
  struct inode *ir = reg_inode(&f, 6);
  struct dentry *r1 = fixture_child(f.root, "r1", ir);
  struct dentry *r2 = d_alloc_name(f.root, "r2");
  KT_ASSERT_TRUE(t, r1 && r2);
  ihold(ir);
  KT_EXPECT_EQ(t, d_splice_alias(ir, r2), (struct dentry *)nullptr);
  KT_EXPECT_EQ(t, r2->d_inode, ir);
  KT_EXPECT_TRUE(t, finds(f.root, "r2", r2));
  KT_EXPECT_EQ(t, atomic_read(&ir->i_count), 2);

  // An error passes through and the dentry stays as it was.
  struct dentry *err = d_alloc_name(f.root, "err");
  KT_ASSERT_TRUE(t, err);
  KT_EXPECT_EQ(t, d_splice_alias((struct inode *)ERR_PTR(-EIO), err), ERR_PTR(-EIO));
  KT_EXPECT_TRUE(t, d_unhashed(err));
  dput(err);

  dput(r1);
  dput(r2);
  dput(anon);
  dput(b);
  dput(a);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_obtain_alias(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-obtain"));
  KT_EXPECT_EQ(t, d_obtain_alias(nullptr), ERR_PTR(-ESTALE));
  KT_EXPECT_EQ(t, d_obtain_root(nullptr), ERR_PTR(-ESTALE));
  KT_EXPECT_EQ(t, d_obtain_alias((struct inode *)ERR_PTR(-EIO)), ERR_PTR(-EIO));

  struct inode *x = reg_inode(&f, 2);
  struct dentry *a = d_obtain_alias(x);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_TRUE(t, IS_ROOT(a));
  KT_EXPECT_TRUE(t, a->d_flags & DF_DISCONNECTED);
  KT_EXPECT_TRUE(t, d_unhashed(a));
  KT_EXPECT_EQ(t, a->d_inode, x);
  KT_EXPECT_TRUE(t, d_is_reg(a));
  // The inode has an alias now: that one comes back and the reference goes.
  ihold(x);
  KT_EXPECT_EQ(t, d_obtain_alias(x), a);
  KT_EXPECT_EQ(t, a->d_count, 2);
  KT_EXPECT_EQ(t, atomic_read(&x->i_count), 1);
  dput(a);
  unsigned int evicted = f.evict_calls;
  dput(a);  // disconnected: not kept, and the unhashed inode goes with it
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);

  // An extra root of the instance is listed, connected, and kept.
  struct dentry *r = d_obtain_root(dir_inode(&f, 3));
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_EXPECT_FALSE(t, r->d_flags & DF_DISCONNECTED);
  KT_EXPECT_FALSE(t, hlist_empty(&f.sb.s_roots));
  dput(r);
  KT_EXPECT_EQ(t, r->d_count, 0);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_last_dput(struct ktest *t) {
  enum setup { PLAIN, DELETE_YES, DELETE_NO, DONTCACHE, DROPPED };
  static const struct {
    const char *name;
    enum setup setup;
    bool kept;
  } cases[] = {
      {"plain", PLAIN, true},         {"delete-yes", DELETE_YES, false}, {"delete-no", DELETE_NO, true},
      {"dontcache", DONTCACHE, false}, {"dropped", DROPPED, false},
  };
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-dput"));
  for (const auto &c : cases) {
    f.dops.delete_dentry = (c.setup == DELETE_YES || c.setup == DELETE_NO) ? fixture_delete_dentry : nullptr;
    f.delete_answer = c.setup == DELETE_YES;
    // The don't-cache one names an inode the instance marks for both caches.
    struct inode *inode = nullptr;
    if (c.setup == DONTCACHE) {
      inode = reg_inode(&f, 2);
      insert_inode_hash(inode);
    }
    struct dentry *d = fixture_child(f.root, c.name, inode);
    KT_ASSERT_TRUE(t, d);
    if (c.setup == DONTCACHE) d_mark_dontcache(inode);
    if (c.setup == DROPPED) d_drop(d);
    long total = dentry_count_total;
    unsigned int releases = f.dentry_releases, evicted = f.evict_calls;
    unsigned long on_lru = list_lru_count(&f.sb.s_dentry_lru);
    dput(d);
    if (c.kept) {
      KT_EXPECT_EQ(t, d->d_count, 0);
      KT_EXPECT_TRUE(t, d->d_flags & DF_LRU_LIST);
      KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), on_lru + 1);
      KT_EXPECT_EQ(t, f.dentry_releases, releases);
      // Used again while on the LRU: marked for a second chance, not moved.
      KT_EXPECT_TRUE(t, finds(f.root, c.name, d));
      KT_EXPECT_TRUE(t, d->d_flags & DF_REFERENCED);
      KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), on_lru + 1);
    } else {
      KT_EXPECT_EQ(t, f.dentry_releases, releases + 1);
      KT_EXPECT_EQ(t, dentry_count_total, total - 1);
      KT_EXPECT_EQ(t, f.evict_calls, evicted + (inode ? 1 : 0));
      KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), on_lru);
      KT_EXPECT_TRUE(t, finds(f.root, c.name, nullptr));
    }
  }
  f.dops.delete_dentry = nullptr;
  KT_EXPECT_EQ(t, f.root->d_count, 3);  // the instance's and the two kept children
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_lru_scan(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-lru"));
  static const char *const names[] = {"n1", "n2", "n3", "n4"};
  struct dentry *d[4];
  for (int i = 0; i < 4; i++) {
    d[i] = fixture_child(f.root, names[i], nullptr);
    KT_ASSERT_TRUE(t, d[i]);
    dput(d[i]);
  }
  dentry_state_update();
  long unused = dentry_state_record.nr_unused, negative = dentry_state_record.nr_negative;
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 4ul);
  dput(dget(d[1]));  // referenced since it went on the LRU
  dget(d[2]);        // in use again
  struct shrink_request req = {};
  req.to_scan = 4;
  unsigned long released = f.dentry_releases;
  // n1 and n4 go, n2 gets its second chance, n3 leaves the LRU in use.
  KT_EXPECT_EQ(t, dentry_lru_scan_sb(&f.sb, &req), 3ul);
  KT_EXPECT_EQ(t, f.dentry_releases, released + 2);
  KT_EXPECT_EQ(t, req.to_scan, 0ul);
  KT_EXPECT_TRUE(t, finds(f.root, "n1", nullptr));
  KT_EXPECT_TRUE(t, finds(f.root, "n4", nullptr));
  KT_EXPECT_FALSE(t, d[1]->d_flags & DF_REFERENCED);
  KT_EXPECT_FALSE(t, d[2]->d_flags & DF_LRU_LIST);
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 1ul);
  dentry_state_update();
  KT_EXPECT_EQ(t, dentry_state_record.nr_unused, unused - 3);
  KT_EXPECT_EQ(t, dentry_state_record.nr_negative, negative - 3);
  KT_EXPECT_EQ(t, dentry_state_record.age_limit, 45);
  dput(d[2]);
  req.to_scan = 8;
  KT_EXPECT_EQ(t, dentry_lru_scan_sb(&f.sb, &req), 2ul);
  KT_EXPECT_EQ(t, f.dentry_releases, released + 4);
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 0ul);
  KT_EXPECT_EQ(t, f.root->d_count, 1);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

// A toy instance mounted on `at` under the fixture's mount, which stands
// alone with a list for its children; an error pointer when either step fails.
static struct mount *mount_toy_on(struct fixture_fs *f, struct dentry *at) {
  toyfs::reset();
  struct mount *m = toyfs::mount();
  if (IS_ERR(m)) return m;
  f->mnt.mnt_parent = &f->mnt;
  INIT_LIST_HEAD(&f->mnt.mnt_children);
  struct path p = {&f->mnt, at};
  struct mountpoint *mp = mountpoint_lock(&p);
  if (IS_ERR(mp)) return (struct mount *)mp;
  mount_seq_write_begin();
  mount_attach(m, &f->mnt, mp);
  mount_seq_write_end();
  mountpoint_unlock(mp);
  return m;
}

static void t_invalidate_subtree(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-invalidate"));
  struct dentry *a = fixture_child(f.root, "a", dir_inode(&f, 2));
  KT_ASSERT_TRUE(t, a);
  struct dentry *neg = fixture_child(a, "neg", nullptr);
  struct dentry *busy = fixture_child(a, "busy", reg_inode(&f, 3));
  // A toy instance mounted on "mnt" under the fixture's mount.
  struct dentry *mnt = fixture_child(a, "mnt", dir_inode(&f, 4));
  KT_ASSERT_TRUE(t, neg && busy && mnt);
  struct mount *m = mount_toy_on(&f, mnt);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  KT_EXPECT_TRUE(t, d_mountpoint(mnt));
  dput(neg);
  d_invalidate(a);
  KT_EXPECT_TRUE(t, d_unhashed(a));
  KT_EXPECT_TRUE(t, finds(a, "neg", nullptr));
  KT_EXPECT_FALSE(t, d_mountpoint(mnt));  // its mounts were detached
  KT_EXPECT_TRUE(t, m->mnt_parent == m);
  toyfs::let_releases_run();
  KT_EXPECT_EQ(t, toyfs::ctl.kills, 1);
  KT_EXPECT_EQ(t, f.mnt.mnt_count, 0);
  KT_EXPECT_TRUE(t, finds(a, "busy", busy));
  KT_EXPECT_EQ(t, a->d_count, 3);  // the test's, busy's and mnt's
  dput(busy);
  dput(mnt);
  dput(a);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

// Whether a subtree carries a mount of the path's mount: the dentry itself
// counts, a sibling's mount does not, and neither does one being torn down.
static void t_path_has_submounts(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-submounts"));
  struct dentry *a = fixture_child(f.root, "a", dir_inode(&f, 2));
  struct dentry *other = fixture_child(f.root, "other", dir_inode(&f, 3));
  KT_ASSERT_TRUE(t, a && other);
  struct dentry *mnt = fixture_child(a, "mnt", dir_inode(&f, 4));
  KT_ASSERT_TRUE(t, mnt);
  struct mount *m = mount_toy_on(&f, mnt);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  const struct {
    struct dentry *d;
    bool detaching, has;
  } cases[] = {
      {f.root, false, true}, {a, false, true}, {mnt, false, true}, {other, false, false},
      {f.root, true, false}, {a, true, false}, {mnt, true, false},
  };
  for (const auto &c : cases) {
    if (c.detaching)
      m->mnt_flags |= mnt_detached_sync;
    else
      m->mnt_flags &= ~mnt_detached_sync;
    struct path p = {&f.mnt, c.d};
    KT_EXPECT_EQ(t, path_has_submounts(&p), c.has);
  }
  m->mnt_flags &= ~mnt_detached_sync;
  d_invalidate(a);
  KT_EXPECT_FALSE(t, d_mountpoint(mnt));
  toyfs::let_releases_run();
  KT_EXPECT_EQ(t, toyfs::ctl.kills, 1);
  KT_EXPECT_EQ(t, f.mnt.mnt_count, 0);
  dput(mnt);
  dput(other);
  dput(a);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_aliases_and_genocide(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-aliases"));
  // Two unused names of one file: found, then pruned with the file.
  struct inode *ir = reg_inode(&f, 2);
  struct dentry *r1 = fixture_child(f.root, "r1", ir);
  struct dentry *r2 = fixture_child(f.root, "r2", igrab(ir));
  KT_ASSERT_TRUE(t, r1 && r2);
  d_drop(r1);
  dput(r2);
  struct dentry *found = d_find_alias(ir);
  KT_EXPECT_EQ(t, found, r2);  // the hashed one
  dput(found);
  dput(r1);  // unhashed: gone at once
  unsigned int evicted = f.evict_calls;
  d_prune_aliases(ir);
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
  KT_EXPECT_TRUE(t, finds(f.root, "r2", nullptr));

  // An in-memory instance pins its entries with an extra reference each;
  // d_genocide drops those once, and skips what is unhashed or negative.
  struct dentry *a = fixture_child(f.root, "a", dir_inode(&f, 3));
  struct dentry *b = fixture_child(a, "b", reg_inode(&f, 4));
  struct dentry *neg = fixture_child(a, "neg", nullptr);
  KT_ASSERT_TRUE(t, a && b && neg);
  dget(a);
  dget(b);
  d_genocide(f.root);
  d_genocide(f.root);
  KT_EXPECT_EQ(t, a->d_count, 3);  // the test's and its two children's
  KT_EXPECT_EQ(t, b->d_count, 1);
  KT_EXPECT_EQ(t, neg->d_count, 1);
  KT_EXPECT_TRUE(t, b->d_flags & DF_GENOCIDE);
  KT_EXPECT_FALSE(t, neg->d_flags & DF_GENOCIDE);
  KT_EXPECT_EQ(t, f.root->d_count, 2);
  dput(neg);
  dput(b);
  dput(a);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_mark_mounted(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-mounted"));
  struct dentry *x = fixture_child(f.root, "x", dir_inode(&f, 2));
  struct dentry *gone = fixture_child(f.root, "gone", dir_inode(&f, 3));
  KT_ASSERT_TRUE(t, x && gone);
  struct dentry *under = fixture_child(gone, "under", dir_inode(&f, 4));
  KT_ASSERT_TRUE(t, under);
  d_drop(gone);
  KT_EXPECT_EQ(t, dentry_mark_mounted(x), 0);
  KT_EXPECT_TRUE(t, d_mountpoint(x));
  KT_EXPECT_EQ(t, dentry_mark_mounted(x), -EBUSY);
  KT_EXPECT_EQ(t, dentry_mark_mounted(gone), -ENOENT);
  KT_EXPECT_EQ(t, dentry_mark_mounted(under), -ENOENT);  // below an unhashed directory
  KT_EXPECT_EQ(t, dentry_mark_mounted(f.root), 0);       // a root is never unlinked
  x->d_flags &= ~DF_MOUNTED;
  f.root->d_flags &= ~DF_MOUNTED;
  dput(under);
  dput(gone);
  dput(x);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_umount_reports_busy(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-umount"));
  struct dentry *busy = fixture_child(f.root, "busy", reg_inode(&f, 9));
  struct dentry *idle = fixture_child(f.root, "idle", reg_inode(&f, 10));
  KT_ASSERT_TRUE(t, busy && idle);
  dput(idle);
  u64 mark = log_mark();
  down_write(&f.sb.s_umount);
  dentry_tree_release_for_umount(&f.sb);
  up_write(&f.sb.s_umount);
  KT_EXPECT_EQ(t, f.sb.s_root, (struct dentry *)nullptr);
  KT_EXPECT_TRUE(t, log_has_since(mark, "{i=9,n=busy}  still in use (1) [unmount of fixture dc-umount]"));
  KT_EXPECT_FALSE(t, log_has_since(mark, "n=idle}"));
  KT_EXPECT_FALSE(t, log_has_since(mark, "s_umount should've been locked"));
  // The unused one went; the busy one and, through it, the root stay
  // until it is let go.
  KT_EXPECT_EQ(t, busy->d_parent->d_count, 1);
  dput(busy);
  shrink_dcache_sb(&f.sb);
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 0ul);
  f.root = nullptr;
  f.sb.s_flags &= ~SB_ACTIVE;
  evict_inodes(&f.sb);
  rcu_barrier();
  KT_EXPECT_TRUE(t, list_empty(&f.sb.s_inodes));
  list_lru_destroy(&f.sb.s_dentry_lru);
  list_lru_destroy(&f.sb.s_inode_lru);
}

namespace {

// The text an entry of the cache sysctls reads, or null.
const char *sysctl_read(const char *name, char *buf, size_t size) {
  for (const struct sysctl_table *e = fs_cache_sysctls; e->name; e++) {
    if (strcmp(e->name, name)) continue;
    size_t len = size - 1;
    s64 pos = 0;
    if (e->mode != 0444 || e->handler(e, 0, buf, &len, &pos)) return nullptr;
    buf[len] = 0;
    return buf;
  }
  return nullptr;
}

} // namespace

static void t_cache_sysctls(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "dc-sysctl"));
  dput(fixture_child(f.root, "neg", nullptr));
  char buf[128], want[128];
  // The counts as they are; one that is transiently negative shows as 0.
  long saved = dentry_count_negative;
  const long negatives[] = {saved, -5};
  for (long negative : negatives) {
    dentry_count_negative = negative;
    snprintf(want, sizeof(want), "%ld\t%ld\t45\t0\t%ld\t0\n", dentry_count_total, dentry_count_unused,
             max(negative, 0L));
    KT_EXPECT_STREQ(t, sysctl_read("dentry-state", buf, sizeof(buf)), want);
  }
  dentry_count_negative = saved;
  snprintf(want, sizeof(want), "%ld\t%ld\n", inode_count_total, inode_count_unused);
  KT_EXPECT_STREQ(t, sysctl_read("inode-nr", buf, sizeof(buf)), want);
  snprintf(want, sizeof(want), "%ld\t%ld\t0\t0\t0\t0\t0\n", inode_count_total, inode_count_unused);
  KT_EXPECT_STREQ(t, sysctl_read("inode-state", buf, sizeof(buf)), want);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static const struct ktest_case dcache_cases[] = {
    KTEST_CASE(t_name_hash),
    KTEST_CASE(t_inline_and_long_names),
    KTEST_CASE(t_long_name_shared_after_move),
    KTEST_CASE(t_exchange_names),
    KTEST_CASE(t_d_delete),
    KTEST_CASE(t_parallel_lookup),
    KTEST_CASE(t_splice_alias),
    KTEST_CASE(t_obtain_alias),
    KTEST_CASE(t_last_dput),
    KTEST_CASE(t_lru_scan),
    KTEST_CASE(t_invalidate_subtree),
    KTEST_CASE(t_path_has_submounts),
    KTEST_CASE(t_aliases_and_genocide),
    KTEST_CASE(t_mark_mounted),
    KTEST_CASE(t_umount_reports_busy),
    KTEST_CASE(t_cache_sysctls),
};
KTEST_SUITE(dcache, dcache_cases);
