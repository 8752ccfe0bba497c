// The kernfs node tree: name hashes stay inside the cookie range, tags
// part names in namespace-enabled directories and mismatches are
// reported, creations fail where they must, removal waits for operations
// in flight, two self-removals give one winner, ids carry generations,
// paths are truncated but counted in full, renames keep the order.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../../tests/toyfs.h"
#include "../kernfs_internal.h"
#include "kernfs_fixture.h"

using kernfs_fixture::mkdir;
using kernfs_fixture::mkfile;

namespace {

// A tree of the case's own, destroyed at the end of the scope.
struct scoped_tree {
  // Holds an error pointer when creation failed, so each case checks it with IS_ERR before using
  // root().
  struct kernfs_tree *tree;
  explicit scoped_tree(unsigned int flags = 0) : tree(kernfs_tree_create(nullptr, flags, nullptr)) {}
  ~scoped_tree() {
    // A failed creation left nothing to destroy, and the error pointer must not reach
    // kernfs_tree_destroy.
    if (!IS_ERR(tree)) kernfs_tree_destroy(tree);
  }
  struct kernfs_node *root() const { return tree->root_node; }
};

// Checks the hash against fixed results first, then checks the range alone over 20000 generated
// names. The low end of the range is made by moving 0 to 2 and 1 to 3, the high end by moving
// 0x7fffffff down to 0x7ffffffe.
void t_hash_bounds(struct ktest *t) {
  // Fixed values: bytes above 0x7f count as negative.
  struct hash_case {
    const char *name;
    unsigned long tag;
    u32 hash;
  };
  static const hash_case cases[] = {
      {"abc", 0, 0x31b0db26},
      {"eth0", 0x1000, 0x791afffe},
      {"\xc3\xa9t\xc3\xa9", 0, 0x6f93cabb},
      // The empty name hashes the tag alone: these tags land on 0, 1 and
      // 0x7fffffff before the clamp (0x6bb34377 is the multiplier's inverse).
      {"", 0, 2},
      {"", 0x6bb34377, 3},
      {"", (0x7fffffffull * 0x6bb34377) % 0x80000000ull, 0x7ffffffe},
  };
  for (const hash_case &c : cases) {
    u32 h = kernfs_hash_name(c.name, (const void *)c.tag);
    if (h != c.hash) KT_FAIL(t, "hash of \"%s\" with tag %#lx: %#x, expected %#x", c.name, c.tag, h, c.hash);
  }
  // A constant seed, so that a name that fails once can be met again in the next run.
  struct ktest_rng rng = {0x4b463332};
  char name[12];
  for (int i = 0; i < 20000; i++) {
    // Yields 1 to 255 and never 0, so the cut on the next line alone decides the length: a draw of
    // 0 gives the empty name, a draw of 11 keeps all eleven bytes.
    for (int j = 0; j < 11; j++) name[j] = (char)(ktest_rng_next(&rng) % 255 + 1);
    name[ktest_rng_next(&rng) % 12] = 0;
    name[11] = 0;
    u32 h = kernfs_hash_name(name, (const void *)(unsigned long)ktest_rng_next(&rng));
    if (h < 2 || h > 0x7ffffffe) {
      KT_FAIL(t, "hash %#x out of range", h);
      // One report is enough; a broken clamp could otherwise fill the log with thousands.
      break;
    }
  }
}

void t_tags(struct ktest *t) {
  scoped_tree tr;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  struct kernfs_node *nsdir = mkdir(tr.root(), "nsdir");
  struct kernfs_node *plain = mkdir(tr.root(), "plain");
  KT_ASSERT_TRUE(t, !IS_ERR(nsdir) && !IS_ERR(plain));
  // Switched on while nsdir is still empty, so that its children are tagged from the first one on.
  kernfs_enable_ns(nsdir);
  // Only the addresses serve as tags. The values are never read, and distinct objects guarantee
  // distinct tags.
  static int tag1, tag2, tag3;
  // One name, two tags: two nodes.
  struct kernfs_node *a1 = mkfile(nsdir, "a", &tag1), *a2 = mkfile(nsdir, "a", &tag2);
  KT_ASSERT_TRUE(t, !IS_ERR(a1) && !IS_ERR(a2));
  KT_EXPECT_EQ(t, PTR_ERR(mkfile(nsdir, "a", &tag1)), -EEXIST);
  struct kernfs_node *found = kernfs_find_and_get_ns(nsdir, "a", &tag1);
  KT_EXPECT_TRUE(t, found == a1);
  // A successful lookup returns the node with a reference, which has to be dropped after the
  // comparison.
  kernfs_put(found);
  found = kernfs_find_and_get_ns(nsdir, "a", &tag2);
  KT_EXPECT_TRUE(t, found == a2);
  kernfs_put(found);
  // tag3 was never given to a node, so even an existing name is not found; the answer is null and
  // not an error pointer.
  KT_EXPECT_TRUE(t, kernfs_find_and_get_ns(nsdir, "a", &tag3) == nullptr);

  // Lookups with the wrong kind of tag warn and find nothing; an attach
  // warns and goes on.
  static ktest_capture_buffer<4096> log;
  // Only the three calls run under capture. Their results are kept and checked after the stop, so
  // that a failed check does not write into the captured log. The buffer is static because 4 KiB
  // is a lot for a kernel stack.
  log.start();
  struct kernfs_node *none = kernfs_find_and_get(nsdir, "a");
  struct kernfs_node *bad = kernfs_find_and_get_ns(plain, "x", &tag1);
  struct kernfs_node *tagged = mkfile(plain, "tagged", &tag1);
  log.stop();
  KT_EXPECT_TRUE(t, none == nullptr);
  KT_EXPECT_TRUE(t, bad == nullptr);
  KT_EXPECT_TRUE(t, log.has("kernfs: ns required in 'nsdir' for 'a'"));
  KT_EXPECT_TRUE(t, log.has("kernfs: ns invalid in 'plain' for 'x'"));
  KT_EXPECT_TRUE(t, log.has("kernfs: ns invalid in 'plain' for 'tagged'"));
  KT_EXPECT_TRUE(t, !IS_ERR(tagged));
}

// Each refused parent or name is tried with both a directory and a file, as both kinds of creation
// must give the same error.
void t_creation_errors(struct ktest *t) {
  scoped_tree tr;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  struct kernfs_node *file = mkfile(tr.root(), "f");
  struct kernfs_node *empty = kernfs_make_empty_dir(tr.root(), "mnt");
  struct kernfs_node *gone = mkdir(tr.root(), "gone");
  KT_ASSERT_TRUE(t, !IS_ERR(file) && !IS_ERR(empty) && !IS_ERR(gone));
  KT_EXPECT_EQ(t, empty->mode, (u16)(S_IFDIR | 0555));
  // Keeps the memory of the node valid past its removal, since it is used as a parent in the table
  // below.
  kernfs_get(gone);
  kernfs_remove_node(gone);
  struct creation_case {
    struct kernfs_node *parent;
    const char *name;
    long error;
  };
  const creation_case cases[] = {
      {file, "x", -EINVAL},        // not a directory
      {empty, "x", -ENOENT},       // a mount point stays empty
      {gone, "x", -ENOENT},        // removed
      {tr.root(), "f", -EEXIST},   // taken
  };
  for (const creation_case &c : cases) {
    KT_EXPECT_EQ(t, PTR_ERR(mkdir(c.parent, c.name)), c.error);
    KT_EXPECT_EQ(t, PTR_ERR(mkfile(c.parent, c.name)), c.error);
  }
  kernfs_put(gone);
  // Links take their target's tag and owner.
  struct kernfs_node *owned = kernfs_make_dir(tr.root(), "owned", 0700, 1000, 1001, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(owned));
  struct kernfs_node *link = kernfs_make_link(tr.root(), "l", owned);
  KT_ASSERT_TRUE(t, !IS_ERR(link));
  KT_EXPECT_EQ(t, link->mode, (u16)(S_IFLNK | 0777));
  // The owner is kept behind a pointer, which must be known to be set before the two lines below
  // read through it.
  KT_ASSERT_TRUE(t, link->attrs != nullptr);
  KT_EXPECT_EQ(t, link->attrs->owner_uid, 1000u);
  KT_EXPECT_EQ(t, link->attrs->owner_gid, 1001u);

  // A missing directory and a missing name both give -ENOENT; only the first is expected to be
  // reported in the log, so only that call is captured.
  static ktest_capture_buffer<2048> log;
  log.start();
  KT_EXPECT_EQ(t, kernfs_remove_child(nullptr, "lost", nullptr), -ENOENT);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("kernfs: can not remove 'lost', no directory"));
  KT_EXPECT_EQ(t, kernfs_remove_child(tr.root(), "nothing", nullptr), -ENOENT);
  KT_EXPECT_EQ(t, kernfs_remove_child(tr.root(), "f", nullptr), 0);
}

// Follows active_ref through the life of a node: the bias while not activated, 0 when active and
// idle, 1 with one operation inside, and the bias again after removal.
void t_activation(struct ktest *t) {
  scoped_tree tr(KERNFS_TREE_DEFER_ACTIVATION);
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  KT_EXPECT_EQ(t, atomic_read(&tr.root()->active_ref), KERNFS_DEACTIVATED_BIAS);
  struct kernfs_node *d = mkdir(tr.root(), "d"), *f = mkfile(d, "f");
  KT_ASSERT_TRUE(t, !IS_ERR(d) && !IS_ERR(f));
  // Until activation the node exists and is linked, but no operation can enter it.
  KT_EXPECT_TRUE(t, kernfs_active_ref_get(f) == nullptr);
  kernfs_activate_subtree(tr.root());
  KT_EXPECT_EQ(t, atomic_read(&f->active_ref), 0);
  KT_EXPECT_TRUE(t, kernfs_active_ref_get(f) == f);
  KT_EXPECT_EQ(t, atomic_read(&f->active_ref), 1);
  // Must come before the removal below, which waits for active references and would never return
  // while this thread held one.
  kernfs_active_ref_put(f);
  // A removed node is never brought back.
  kernfs_get(f);
  // Removes the parent, so f goes as a descendant. The reference taken above keeps f readable
  // afterwards.
  kernfs_remove_node(d);
  KT_EXPECT_EQ(t, atomic_read(&f->active_ref), KERNFS_DEACTIVATED_BIAS);
  kernfs_activate_subtree(tr.root());
  KT_EXPECT_EQ(t, atomic_read(&f->active_ref), KERNFS_DEACTIVATED_BIAS);
  KT_EXPECT_TRUE(t, RB_EMPTY_NODE(&f->sibling_link));
  kernfs_put(f);
}

// ---- operations in flight -------------------------------------------------------------------------

struct holder {
  // Shared between the case and its two background threads, one inside an operation on the node
  // and one removing it.
  struct kernfs_node *kn;
  // The first tells the case that the active reference has been taken, the second tells the holder
  // to give it back.
  struct completion holding, release;
  bool removed;  // of the removers
  bool result;
  bool finished_after_removal;
};

// Stands in for a long operation on the node: it keeps an active reference until the case releases
// it.
void hold_active(void *arg) {
  struct holder *h = (struct holder *)arg;
  struct kernfs_node *kn = kernfs_active_ref_get(h->kn);
  // Signalled only after the reference is taken, so that a remover started after this signal is
  // sure to find the operation in flight.
  complete(&h->holding);
  wait_for_completion(&h->release);
  kernfs_active_ref_put(kn);
}

// Removes the parent of the node, so the wait must also cover operations on descendants. The flag
// is set only once the removal has returned.
void remove_it(void *arg) {
  struct holder *h = (struct holder *)arg;
  kernfs_remove_node(h->kn->parent);
  h->removed = true;
}

void t_removal_waits_for_operation(struct ktest *t) {
  scoped_tree tr;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  struct kernfs_node *d = mkdir(tr.root(), "d"), *f = mkfile(d, "f");
  KT_ASSERT_TRUE(t, !IS_ERR(d) && !IS_ERR(f));
  kernfs_get(f);
  static struct holder h;
  // The holder is static and keeps values from an earlier run. It is cleared before the
  // completions are set up, as clearing it later would wipe them.
  h = {};
  h.kn = f;
  init_completion(&h.holding);
  init_completion(&h.release);
  toyfs::background op, remover;
  op.start(hold_active, &h);
  wait_for_completion(&h.holding);
  remover.start(remove_it, &h);
  // Ten short sleeps give the remover time to deactivate the node and to block on the reference
  // still held.
  for (int i = 0; i < 10; i++) schedule_timeout_uninterruptible(1);
  // Deactivated at once, but the removal waits for the operation.
  KT_EXPECT_FALSE(t, h.removed);
  // New operations are refused from now on, while the node stays linked among its siblings until
  // the old one ends.
  KT_EXPECT_TRUE(t, kernfs_active_ref_get(f) == nullptr);
  KT_EXPECT_FALSE(t, RB_EMPTY_NODE(&f->sibling_link));
  complete(&h.release);
  op.wait();
  remover.wait();
  KT_EXPECT_TRUE(t, h.removed);
  KT_EXPECT_TRUE(t, RB_EMPTY_NODE(&f->sibling_link));
  // Exactly the bias: the held reference was given back and the refused attempt left nothing
  // behind.
  KT_EXPECT_EQ(t, atomic_read(&f->active_ref), KERNFS_DEACTIVATED_BIAS);
  kernfs_put(f);
}

struct self_remover {
  struct kernfs_node *kn;
  struct completion *go;
  bool result;
  bool done_when_returned;  // the removal had finished when the call returned
};

// Run by two threads on the same node. Each holds an active reference while it asks for the
// removal, which kernfs_remove_node could not allow, as it would wait for the caller itself.
void remove_self(void *arg) {
  struct self_remover *r = (struct self_remover *)arg;
  kernfs_active_ref_get(r->kn);  // as inside one of the node's operations
  wait_for_completion(r->go);
  r->result = kernfs_remove_self_node(r->kn);
  // Sampled right after the call and before the put, to show that the loser also returns only when
  // the node is already unlinked.
  r->done_when_returned = (r->kn->flags & KERNFS_SUICIDED) && RB_EMPTY_NODE(&r->kn->sibling_link);
  kernfs_active_ref_put(r->kn);
}

void t_two_self_removals(struct ktest *t) {
  scoped_tree tr;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  struct kernfs_node *f = mkfile(tr.root(), "f");
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  kernfs_get(f);
  static struct completion go;
  init_completion(&go);
  static struct self_remover r1, r2;
  r1 = {f, &go, false, false};
  r2 = {f, &go, false, false};
  toyfs::background b1, b2;
  b1.start(remove_self, &r1);
  b2.start(remove_self, &r2);
  // Gives both threads time to take their active references and to reach the wait.
  schedule_timeout_uninterruptible(2);
  // Both threads wait on this one completion; a plain complete would let only one of them through.
  complete_all(&go);
  b1.wait();
  b2.wait();
  // The sum is 1 only if one call returned true and the other false; two winners give 2, none
  // gives 0.
  KT_EXPECT_EQ(t, (int)r1.result + (int)r2.result, 1);
  KT_EXPECT_TRUE(t, r1.done_when_returned);
  KT_EXPECT_TRUE(t, r2.done_when_returned);
  KT_EXPECT_EQ(t, atomic_read(&f->active_ref), KERNFS_DEACTIVATED_BIAS);
  kernfs_put(f);
}

// ---- ids ------------------------------------------------------------------------------------------

void t_node_by_id_generations(struct ktest *t) {
  scoped_tree tr;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  struct kernfs_node *a = mkfile(tr.root(), "a"), *b = mkfile(tr.root(), "b"), *c = mkfile(tr.root(), "c");
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  KT_EXPECT_EQ(t, kernfs_gen(a), 1u);
  KT_EXPECT_EQ(t, kernfs_ino(b), kernfs_ino(a) + 1);
  // Copied now, because b may not be read after its removal: the case holds no reference of its
  // own on it.
  u64 b_id = b->node_id;
  struct id_case {
    u64 id;
    struct kernfs_node *want;
  };
  // An id has the generation in the upper 32 bits and the number in the lower. With number n, b in
  // generation 1 has the id 0x100000000 + n; n alone finds it too, while 0x200000000 + n does not.
  const id_case before[] = {
      {b_id, b},
      {(u64)kernfs_ino(b), b},            // generation 0 matches any
      {b_id + (1ull << 32), nullptr},     // another generation
      {(u64)kernfs_ino(c) + 1000, nullptr},
  };
  for (const id_case &k : before) {
    struct kernfs_node *kn = kernfs_node_by_id(tr.tree, k.id);
    if (kn != k.want) KT_FAIL(t, "id %#llx: %p, expected %p", (unsigned long long)k.id, kn, k.want);
    // Also reached with null, for the ids that find nothing.
    kernfs_put(kn);
  }
  kernfs_remove_node(b);
  KT_EXPECT_TRUE(t, kernfs_node_by_id(tr.tree, b_id) == nullptr);
  // The numbers wrap: the freed one comes again in the next generation.
  tr.tree->ino_ids.next_id = 1;
  struct kernfs_node *d = mkfile(tr.root(), "d");
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  // The search starts again from 1, and the nodes still alive keep their numbers, so the first
  // free one is that of b.
  KT_EXPECT_EQ(t, kernfs_ino(d), (u32)b_id);
  KT_EXPECT_EQ(t, kernfs_gen(d), 2u);
  // The old id names generation 1 and must not lead to d, which sits on the same number in
  // generation 2. The bare number and the full id of d both find it.
  const id_case after[] = {
      {b_id, nullptr},
      {(u64)(u32)b_id, d},
      {d->node_id, d},
  };
  for (const id_case &k : after) {
    struct kernfs_node *kn = kernfs_node_by_id(tr.tree, k.id);
    if (kn != k.want) KT_FAIL(t, "id %#llx after the wrap: %p, expected %p", (unsigned long long)k.id, kn, k.want);
    kernfs_put(kn);
  }
  // A node never activated is not found.
  scoped_tree deferred(KERNFS_TREE_DEFER_ACTIVATION);
  struct kernfs_node *hidden = mkfile(deferred.root(), "hidden");
  KT_ASSERT_TRUE(t, !IS_ERR(hidden));
  KT_EXPECT_TRUE(t, kernfs_node_by_id(deferred.tree, hidden->node_id) == nullptr);
  kernfs_activate_subtree(deferred.root());
  struct kernfs_node *shown = kernfs_node_by_id(deferred.tree, hidden->node_id);
  KT_EXPECT_TRUE(t, shown == hidden);
  kernfs_put(shown);
}

// ---- names and paths ------------------------------------------------------------------------------

void t_paths(struct ktest *t) {
  scoped_tree tr, other;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree) && !IS_ERR(other.tree));
  struct kernfs_node *a = mkdir(tr.root(), "a"), *b = mkdir(a, "b"), *c = mkfile(b, "c"), *x = mkdir(a, "x");
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(x));
  struct path_case {
    struct kernfs_node *to, *from;
    size_t buflen;
    int len;
    const char *text;
  };
  // A relative path climbs to the common ancestor and then descends. From x to c that is a: one
  // step up and "/b/c" down, 3 + 4 = 7 bytes. From c to x it is two steps up and "/x", 6 + 2 = 8.
  // With a buffer of 5, four bytes and the terminator fit, yet 6 is returned, so a result not
  // below the size means truncation.
  const path_case cases[] = {
      {c, nullptr, 64, 6, "/a/b/c"},
      {c, x, 64, 7, "/../b/c"},
      {x, c, 64, 8, "/../../x"},
      {c, c, 64, 1, "/"},
      {nullptr, a, 64, 6, "(null)"},
      {c, nullptr, 5, 6, "/a/b"},   // truncated, terminated, counted in full
      {c, nullptr, 1, 6, ""},
  };
  for (const path_case &k : cases) {
    char buf[64];
    // Filled with a visible byte, so that a missing terminator makes the comparison fail instead
    // of passing by luck.
    memset(buf, 'z', sizeof(buf));
    int len = kernfs_path_from_node(k.to, k.from, buf, k.buflen);
    if (len != k.len || strcmp(buf, k.text))
      KT_FAIL(t, "path: %d \"%s\", expected %d \"%s\"", len, buf, k.len, k.text);
  }
  char buf[16];
  KT_EXPECT_EQ(t, kernfs_node_name(tr.root(), buf, sizeof(buf)), 1);
  KT_EXPECT_STREQ(t, buf, "/");
  // The smallest buffer that holds the name whole: one byte and the terminator.
  KT_EXPECT_EQ(t, kernfs_node_name(c, buf, 2), 1);
  KT_EXPECT_STREQ(t, buf, "c");

  static ktest_capture_buffer<4096> log;
  log.start();
  // The two nodes share no ancestor, so no relative path exists. The log is captured here but not
  // checked.
  int r = kernfs_path_from_node(c, other.root(), buf, sizeof(buf));
  log.stop();
  KT_EXPECT_EQ(t, r, -EINVAL);

  // Walks skip empty components; a path of 4096 bytes or more finds nothing.
  struct kernfs_node *w = kernfs_walk_path(tr.root(), "a//b/c", nullptr);
  KT_EXPECT_TRUE(t, w == c);
  kernfs_put(w);
  // 4099 slashes and a terminator, which is past the limit by length alone.
  static char long_path[4100];
  memset(long_path, '/', sizeof(long_path) - 1);
  long_path[sizeof(long_path) - 1] = 0;
  KT_EXPECT_TRUE(t, kernfs_walk_path(tr.root(), long_path, nullptr) == nullptr);

  // A path too long for the log buffer says so.
  static char name[256];
  // The last byte stays 0 because the array is static, which leaves a name of 255 bytes.
  memset(name, 'n', 255);
  struct kernfs_node *deep = tr.root();
  // Each level adds a slash and 255 bytes, so 17 levels make a path of 4352. The loop stops at the
  // first error, so no directory is made under an error pointer and the check below sees the
  // failure.
  for (int i = 0; i < 17 && !IS_ERR(deep); i++) deep = mkdir(deep, name);
  KT_ASSERT_TRUE(t, !IS_ERR(deep));
  log.start();
  pr_info("path: ");
  kernfs_print_path_cont(deep);
  pr_cont(" / ");
  // A short path after the long one shows that the failure does not carry over to the next call.
  kernfs_print_path_cont(c);
  pr_cont("\n");
  log.stop();
  KT_EXPECT_TRUE(t, log.has("path: (name too long) / /a/b/c"));
}

// Goes through the move that changes nothing, the refused ones, a rename in place and a move to
// another parent, each building on the state left by the one before.
void t_rename(struct ktest *t) {
  scoped_tree tr;
  KT_ASSERT_TRUE(t, !IS_ERR(tr.tree));
  struct kernfs_node *a = mkdir(tr.root(), "a"), *b = mkdir(tr.root(), "b"), *f = mkfile(a, "f"), *g = mkfile(a, "g");
  struct kernfs_node *sub = mkdir(a, "sub"), *empty = kernfs_make_empty_dir(tr.root(), "e");
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(f) && !IS_ERR(g) && !IS_ERR(sub) && !IS_ERR(empty));
  // The pointer is kept, not the text, so that the check below also notices a name replaced by an
  // equal copy.
  const char *name = f->name;
  KT_EXPECT_EQ(t, kernfs_move_node(f, a, "f", nullptr), 0);
  KT_EXPECT_TRUE(t, f->name == name);  // nothing changed
  KT_EXPECT_EQ(t, kernfs_move_node(f, a, "g", nullptr), -EEXIST);
  KT_EXPECT_EQ(t, kernfs_move_node(tr.root(), a, "r", nullptr), -EINVAL);
  KT_EXPECT_EQ(t, kernfs_move_node(f, empty, "f", nullptr), -ENOENT);
  KT_EXPECT_EQ(t, kernfs_move_node(f, a, "h", nullptr), 0);
  KT_EXPECT_STREQ(t, f->name, "h");
  // The hash has to follow the name, or lookups by the new name would search in the wrong place.
  KT_EXPECT_EQ(t, f->name_hash, kernfs_hash_name("h", nullptr));
  struct kernfs_node *found = kernfs_find_and_get(a, "h");
  KT_EXPECT_TRUE(t, found == f);
  kernfs_put(found);
  KT_EXPECT_TRUE(t, kernfs_find_and_get(a, "f") == nullptr);
  // Moving a directory moves its count of child directories.
  KT_EXPECT_EQ(t, a->dir.subdir_count, 1);
  // Only directories count: a also holds two files, yet its count is 1 before the move and 0 after
  // it.
  KT_EXPECT_EQ(t, kernfs_move_node(sub, b, "sub", nullptr), 0);
  KT_EXPECT_EQ(t, a->dir.subdir_count, 0);
  KT_EXPECT_EQ(t, b->dir.subdir_count, 1);
  KT_EXPECT_TRUE(t, sub->parent == b);
  // Keeps g valid after its removal, so that the move below can be refused with -ENOENT on a node
  // that still exists in memory.
  kernfs_get(g);
  kernfs_remove_node(g);
  KT_EXPECT_EQ(t, kernfs_move_node(g, b, "g", nullptr), -ENOENT);
  kernfs_put(g);
}

// The cases can run in any order, as each one builds the trees it needs and resets the static
// state it shares with its threads.
const struct ktest_case kernfs_tree_cases[] = {
    KTEST_CASE(t_hash_bounds),
    KTEST_CASE(t_tags),
    KTEST_CASE(t_creation_errors),
    KTEST_CASE(t_activation),
    KTEST_CASE(t_removal_waits_for_operation),
    KTEST_CASE(t_two_self_removals),
    KTEST_CASE(t_node_by_id_generations),
    KTEST_CASE(t_paths),
    KTEST_CASE(t_rename),
};

} // namespace

KTEST_SUITE(kernfs_tree, kernfs_tree_cases);
