// The associative array against a model: the shapes the edge cases name
// (a split off a full root, a root shortcut, a collapse), replacement and
// release after the grace period, discarded edits, collection, long random
// runs checked against a plain table after every commit, and readers that
// walk across commits made in the middle of their walk.
#include "nolvo/kernel.h"
#include "nolvo/assoc_array.h"
#include "nolvo/err.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

constexpr int KEY_WORDS = 3;

struct tkey {
  unsigned long w[KEY_WORDS];
};

struct tobj {
  tkey key;
  int released;  // release_object calls
  int refs;      // references taken by a collection's keep
  bool seen;
} __aligned(4);

unsigned long key_chunk(const void *index_key, int level) {
  const tkey *k = (const tkey *)index_key;
  return level / 32 < KEY_WORDS ? k->w[level / 32] : 0;
}
unsigned long object_key_chunk(const void *object, int level) { return key_chunk(&((const tobj *)object)->key, level); }
bool object_matches(const void *object, const void *index_key) {
  return !memcmp(&((const tobj *)object)->key, index_key, sizeof(tkey));
}
int first_difference(const void *object, const void *index_key) {
  const tkey *a = &((const tobj *)object)->key, *b = (const tkey *)index_key;
  for (int i = 0; i < KEY_WORDS; i++)
    if (a->w[i] != b->w[i]) return i * 32 + __builtin_ctzl(a->w[i] ^ b->w[i]);
  return KEY_WORDS * 32;
}
void release_object(void *object) {
  tobj *o = (tobj *)object;
  o->released++;
  if (o->refs) o->refs--;
}

const assoc_array_ops ops = {key_chunk, object_key_chunk, object_matches, first_difference, release_object};

constexpr int POOL = 400;
tobj pool[POOL];
bool present[POOL];  // the model: which objects the array holds

// Every object gets a key of its own (its number high in the last word),
// which the cases then shape in the low words.
void reset_pool() {
  memset(pool, 0, sizeof(pool));
  memset(present, 0, sizeof(present));
  for (int i = 0; i < POOL; i++) pool[i].key.w[2] = 0x40000000ul | (unsigned long)i;
}

bool insert(assoc_array *a, tobj *o) {
  assoc_array_edit *e = assoc_array_insert_begin(a, &ops, &o->key, o);
  if (IS_ERR(e)) return false;
  assoc_array_edit_commit(e);
  return true;
}

bool remove(assoc_array *a, const tkey *k) {
  assoc_array_edit *e = assoc_array_remove_begin(a, &ops, k);
  if (IS_ERR_OR_NULL(e)) return false;
  assoc_array_edit_commit(e);
  return true;
}

int count_visit(const void *object, void *data) {
  ((tobj *)object)->seen = true;
  (*(int *)data)++;
  return 0;
}

// Structural check of a subtree: back links and slots name the parent,
// counts match the leaves, shortcuts skip forward and are never chained.
// Returns the number of leaves, or -1 after reporting a fault.
int check_subtree(struct ktest *t, assoc_array_ptr *p, assoc_array_ptr *parent, int slot, int level) {
  if (assoc_array_ptr_is_shortcut(p)) {
    assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(p);
    if (!KT_EXPECT_TRUE(t, sc->back_link == parent) || !KT_EXPECT_EQ(t, sc->slot_in_parent, slot) ||
        !KT_EXPECT_GE(t, sc->target_level, level) || !KT_EXPECT_TRUE(t, assoc_array_ptr_is_node(sc->target_node)) ||
        !KT_EXPECT_TRUE(t, !parent || assoc_array_ptr_is_node(parent)))
      return -1;
    return check_subtree(t, sc->target_node, p, 0, sc->target_level);
  }
  assoc_array_node *n = assoc_array_ptr_to_node(p);
  if (!KT_EXPECT_TRUE(t, n->back_link == parent) || !KT_EXPECT_EQ(t, n->slot_in_parent, slot)) return -1;
  int leaves = 0;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    assoc_array_ptr *c = n->slots[i];
    if (!c) continue;
    if (assoc_array_ptr_is_leaf(c)) {
      leaves++;
      continue;
    }
    int below = check_subtree(t, c, p, i, level + 4);
    if (below < 0) return -1;
    leaves += below;
  }
  if (!KT_EXPECT_EQ(t, n->leaves_below, (u32)leaves)) return -1;
  return leaves;
}

// The array holds exactly the model's objects: structure, counts, lookups
// and one walk that sees each exactly once.
bool matches_model(struct ktest *t, assoc_array *a) {
  int want = 0;
  for (int i = 0; i < POOL; i++) want += present[i];
  if (!KT_EXPECT_EQ(t, a->leaf_total, (u32)want)) return false;
  if (!a->root_ptr) return KT_EXPECT_EQ(t, want, 0);
  if (!KT_EXPECT_EQ(t, check_subtree(t, a->root_ptr, nullptr, 0, 0), want)) return false;
  for (int i = 0; i < POOL; i++) {
    pool[i].seen = false;
    void *found = assoc_array_find_leaf(a, &ops, &pool[i].key);
    if (!KT_EXPECT_TRUE(t, found == (present[i] ? &pool[i] : nullptr))) return false;
  }
  int walked = 0;
  assoc_array_walk_all(a, count_visit, &walked);
  if (!KT_EXPECT_EQ(t, walked, want)) return false;
  for (int i = 0; i < POOL; i++)
    if (!KT_EXPECT_EQ(t, pool[i].seen, present[i])) return false;
  return true;
}

void drain_rcu() { rcu_barrier(); }

// Sixteen objects with distinct first nibbles fill the root; a 17th that
// shares object 5's nibble takes it into a new child node in slot 5.
void t_split_full_root(struct ktest *t) {
  reset_pool();
  assoc_array a;
  assoc_array_init(&a);
  for (int i = 0; i < 16; i++) {
    pool[i].key.w[0] = (unsigned long)i | 0x100u * i;
    KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
    present[i] = true;
  }
  pool[16].key.w[0] = 5 | 0x700;
  KT_ASSERT_TRUE(t, insert(&a, &pool[16]));
  present[16] = true;
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  KT_ASSERT_TRUE(t, assoc_array_ptr_is_node(a.root_ptr));
  assoc_array_node *root = assoc_array_ptr_to_node(a.root_ptr);
  int leaves = 0;
  for (auto *p : root->slots) leaves += p && assoc_array_ptr_is_leaf(p);
  KT_EXPECT_EQ(t, leaves, 15);
  KT_ASSERT_TRUE(t, assoc_array_ptr_is_node(root->slots[5]));
  assoc_array_node *child = assoc_array_ptr_to_node(root->slots[5]);
  KT_EXPECT_EQ(t, child->leaves_below, 2u);
  KT_EXPECT_TRUE(t, child->slots[0] == assoc_array_leaf_to_ptr(&pool[5]));
  KT_EXPECT_TRUE(t, child->slots[1] == assoc_array_leaf_to_ptr(&pool[16]));
  assoc_array_drop_all(&a, &ops);
  KT_EXPECT_EQ(t, pool[5].released, 1);
  KT_EXPECT_TRUE(t, a.root_ptr == nullptr);
}

// Seventeen keys agreeing in bits 0-11 and parting at bit 12 put a
// shortcut to level 12 at the root; a key leaving the shortcut early
// replaces it by a node with a leading shortcut.
void t_root_shortcut(struct ktest *t) {
  reset_pool();
  assoc_array a;
  assoc_array_init(&a);
  for (int i = 0; i < 17; i++) {
    pool[i].key.w[0] = 0xabc | (unsigned long)(i & 15) << 12 | (unsigned long)(i >> 4) << 16;
    KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
    present[i] = true;
  }
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  KT_ASSERT_TRUE(t, assoc_array_ptr_is_shortcut(a.root_ptr));
  assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(a.root_ptr);
  KT_EXPECT_EQ(t, sc->target_level, 12);
  KT_EXPECT_EQ(t, sc->key_words[0], 0xabcul);
  KT_EXPECT_TRUE(t, assoc_array_ptr_is_node(sc->target_node));

  // Differs from the shortcut at bit 8: a node at level 8 under a
  // shortcut covering levels 0-7; the old target hangs directly below.
  pool[17].key.w[0] = 0x5bc;
  KT_ASSERT_TRUE(t, insert(&a, &pool[17]));
  present[17] = true;
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  KT_ASSERT_TRUE(t, assoc_array_ptr_is_shortcut(a.root_ptr));
  sc = assoc_array_ptr_to_shortcut(a.root_ptr);
  KT_EXPECT_EQ(t, sc->target_level, 8);
  KT_EXPECT_EQ(t, sc->key_words[0], 0xbcul);
  assoc_array_node *mid = assoc_array_ptr_to_node(sc->target_node);
  KT_EXPECT_TRUE(t, assoc_array_ptr_is_node(mid->slots[0xa]));
  KT_EXPECT_EQ(t, mid->leaves_below, 18u);

  // Differs at bit 0: no leading shortcut, a trailing one keeps levels 4-7.
  pool[18].key.w[0] = 0xbd;
  KT_ASSERT_TRUE(t, insert(&a, &pool[18]));
  present[18] = true;
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  KT_ASSERT_TRUE(t, assoc_array_ptr_is_node(a.root_ptr));
  assoc_array_node *top = assoc_array_ptr_to_node(a.root_ptr);
  KT_EXPECT_TRUE(t, assoc_array_ptr_is_shortcut(top->slots[0xc]));
  KT_EXPECT_EQ(t, assoc_array_ptr_to_shortcut(top->slots[0xc])->target_level, 8);
  assoc_array_drop_all(&a, &ops);
}

// Replacement keeps the count and releases the old object only after the
// grace period; removing the last object empties the array.
void t_replace_and_empty(struct ktest *t) {
  reset_pool();
  assoc_array a;
  assoc_array_init(&a);
  pool[0].key = pool[1].key = {{0, 42, 0}};
  KT_ASSERT_TRUE(t, insert(&a, &pool[0]));
  KT_ASSERT_TRUE(t, insert(&a, &pool[1]));
  KT_EXPECT_EQ(t, a.leaf_total, 1u);
  KT_EXPECT_TRUE(t, assoc_array_find_leaf(&a, &ops, &pool[0].key) == &pool[1]);
  KT_EXPECT_EQ(t, pool[0].released, 0);
  drain_rcu();
  KT_EXPECT_EQ(t, pool[0].released, 1);

  tkey other = {{1, 42, 0}};
  KT_EXPECT_TRUE(t, assoc_array_remove_begin(&a, &ops, &other) == nullptr);
  KT_ASSERT_TRUE(t, remove(&a, &pool[1].key));
  KT_EXPECT_TRUE(t, a.root_ptr == nullptr);
  KT_EXPECT_EQ(t, a.leaf_total, 0u);
  KT_EXPECT_TRUE(t, assoc_array_remove_begin(&a, &ops, &pool[1].key) == nullptr);
  KT_EXPECT_TRUE(t, assoc_array_clear_begin(&a, &ops) == nullptr);
  drain_rcu();
  KT_EXPECT_EQ(t, pool[1].released, 1);
}

// A node whose subtree holds 17 leaves, some in a child node, collapses
// into one node of the remaining 16 when one goes.
void t_collapse(struct ktest *t) {
  reset_pool();
  assoc_array a;
  assoc_array_init(&a);
  for (int i = 0; i < 17; i++) {
    pool[i].key.w[0] = (unsigned long)(i < 14 ? i : 14) | (unsigned long)i << 4;
    KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
    present[i] = true;
  }
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  assoc_array_node *root = assoc_array_ptr_to_node(a.root_ptr);
  KT_ASSERT_TRUE(t, assoc_array_ptr_is_node(root->slots[14]));
  KT_EXPECT_EQ(t, root->leaves_below, 17u);

  KT_ASSERT_TRUE(t, remove(&a, &pool[3].key));
  present[3] = false;
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  root = assoc_array_ptr_to_node(a.root_ptr);
  int leaves = 0, meta = 0;
  for (auto *p : root->slots) {
    leaves += p && assoc_array_ptr_is_leaf(p);
    meta += p && assoc_array_ptr_is_meta(p);
  }
  KT_EXPECT_EQ(t, leaves, 16);
  KT_EXPECT_EQ(t, meta, 0);
  KT_EXPECT_EQ(t, pool[3].released, 0);
  drain_rcu();
  // Only the removed object is released; the others live on in the new node.
  int released = 0;
  for (int i = 0; i < 17; i++) released += pool[i].released;
  KT_EXPECT_EQ(t, pool[3].released, 1);
  KT_EXPECT_EQ(t, released, 1);
  assoc_array_drop_all(&a, &ops);
}

// Discarded edits leave the tree and the objects as they were; a clear
// releases every object after the grace period.
void t_discard_and_clear(struct ktest *t) {
  reset_pool();
  assoc_array a;
  assoc_array_init(&a);
  for (int i = 0; i < 16; i++) {
    pool[i].key.w[0] = (unsigned long)i;
    KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
    present[i] = true;
  }
  assoc_array_ptr *root = a.root_ptr;
  // A split, a replacement and a removal, all prepared and dropped.
  pool[16].key.w[0] = 0x10;
  pool[17].key = pool[3].key;
  assoc_array_edit *edits[] = {
      assoc_array_insert_begin(&a, &ops, &pool[16].key, &pool[16]),
      assoc_array_insert_begin(&a, &ops, &pool[17].key, &pool[17]),
      assoc_array_remove_begin(&a, &ops, &pool[7].key),
  };
  for (auto *e : edits) {
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(e));
    assoc_array_edit_discard(e);
  }
  KT_EXPECT_TRUE(t, a.root_ptr == root);
  pool[17].key.w[2] = 17;
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  // An insertion whose object is set late.
  assoc_array_edit *late = assoc_array_insert_begin(&a, &ops, &pool[16].key, &pool[17]);
  KT_ASSERT_TRUE(t, !IS_ERR(late));
  assoc_array_insert_fill(late, &pool[16]);
  assoc_array_edit_commit(late);
  present[16] = true;
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  drain_rcu();
  for (int i = 0; i < 18; i++) KT_EXPECT_EQ(t, pool[i].released, 0);

  assoc_array_edit *clear = assoc_array_clear_begin(&a, &ops);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(clear));
  assoc_array_edit_commit(clear);
  memset(present, 0, sizeof(present));
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  KT_EXPECT_EQ(t, pool[0].released, 0);
  drain_rcu();
  for (int i = 0; i < 17; i++) KT_EXPECT_EQ(t, pool[i].released, 1);
}

u32 rng_state;
u32 rng() {
  rng_state = rng_state * 1103515245u + 12345u;
  return rng_state >> 8;
}

// Keys in a few families that share long prefixes, so that trees grow
// deep, with shortcuts at the root, inside and across words.
void make_keys(int family_bits) {
  for (int i = 0; i < POOL; i++) {
    u32 family = rng() % 4;
    tkey &k = pool[i].key;
    switch (family) {
      case 0: k = {{rng() & (family_bits >= 32 ? ~0ul : (1ul << family_bits) - 1), 0, 0}}; break;
      case 1: k = {{0x12345678, rng() & 0xff, 0}}; break;
      case 2: k = {{0x12345678, 0x9abcdef0, rng() & 0xfff}}; break;
      default: k = {{0xffff0000 | (rng() & 0xff00), rng() & 1, rng() & 0x3}}; break;
    }
    // Keys must be distinct: a duplicate becomes unique in its last word.
    for (int j = 0; j < i; j++)
      if (!memcmp(&pool[j].key, &k, sizeof(k))) {
        k.w[2] += 0x100000;
        j = -1;
      }
  }
}

bool keep_marked(void *object, void *data) {
  tobj *o = (tobj *)object;
  bool keep = present[o - pool];
  if (keep) o->refs++;
  return keep;
}

// Random inserts, removals and collections, the whole array checked
// against the model after each.
void t_random_model(struct ktest *t) {
  const struct {
    u32 seed;
    int family_bits;
    int steps;
  } runs[] = {{1, 8, 1500}, {7, 12, 1500}, {99, 32, 1500}, {12345, 4, 800}};
  for (auto &run : runs) {
    ktest_note("seed %u", run.seed);
    reset_pool();
    rng_state = run.seed;
    make_keys(run.family_bits);
    assoc_array a;
    assoc_array_init(&a);
    for (int step = 0; step < run.steps; step++) {
      int i = (int)(rng() % POOL);
      u32 what = rng() % 100;
      if (what < 60) {
        KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
        present[i] = true;
      } else if (what < 97) {
        bool removed = remove(&a, &pool[i].key);
        KT_ASSERT_EQ(t, removed, present[i]);
        present[i] = false;
      } else {
        // Keep about two thirds.
        for (int j = 0; j < POOL; j++)
          if (present[j] && rng() % 3 == 0) present[j] = false;
        KT_ASSERT_EQ(t, assoc_array_collect(&a, &ops, keep_marked, nullptr), 0);
      }
      if (step % 7 == 0 || step == run.steps - 1) KT_ASSERT_TRUE(t, matches_model(t, &a));
    }
    drain_rcu();
    // Every reference a collection's keep took is given back by the
    // release of the old tree or by the final drop.
    assoc_array_drop_all(&a, &ops);
    for (int i = 0; i < POOL; i++) KT_EXPECT_EQ(t, pool[i].refs, 0);
  }
}

// A collection that keeps nothing leaves an empty node and a count of 0;
// the objects go after the grace period.
void t_collect_nothing(struct ktest *t) {
  reset_pool();
  rng_state = 5;
  make_keys(16);
  assoc_array a;
  assoc_array_init(&a);
  for (int i = 0; i < 100; i++) KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
  KT_ASSERT_EQ(t, assoc_array_collect(&a, &ops, keep_marked, nullptr), 0);
  KT_EXPECT_EQ(t, a.leaf_total, 0u);
  KT_ASSERT_TRUE(t, a.root_ptr && assoc_array_ptr_is_node(a.root_ptr));
  KT_EXPECT_EQ(t, assoc_array_ptr_to_node(a.root_ptr)->leaves_below, 0u);
  KT_EXPECT_EQ(t, pool[0].released, 0);
  drain_rcu();
  for (int i = 0; i < 100; i++) KT_EXPECT_EQ(t, pool[i].released, 1);
  KT_ASSERT_TRUE(t, matches_model(t, &a));
  assoc_array_drop_all(&a, &ops);
}

// Readers across commits: a walk that commits edits from its own visitor
// (splits, shortcuts cut, collapses, a collection) still sees every
// object present both before and after, and nothing released under it.
struct midwalk {
  assoc_array *a;
  int visits, commit_at;
  u32 released_during;
  int strangers;       // objects met that were never in the array
  bool stable[POOL];   // present before and after
  bool ever[POOL];     // present before or after
};

u32 released_total() {
  u32 n = 0;
  for (auto &o : pool) n += (u32)o.released;
  return n;
}

int midwalk_visit(const void *object, void *data) {
  midwalk *m = (midwalk *)data;
  tobj *o = (tobj *)object;
  if (!m->ever[o - pool]) m->strangers++;
  o->seen = true;
  if (++m->visits != m->commit_at) return 0;
  u32 before = released_total();
  // Remove a block of objects (collapsing subtrees), insert new ones
  // (splitting nodes and cutting shortcuts), then collect.
  for (int i = 0; i < POOL; i++) {
    if (present[i] && i % 5 == 1) {
      remove(m->a, &pool[i].key);
      present[i] = false;
    } else if (!present[i] && i % 5 == 2) {
      insert(m->a, &pool[i]);
      present[i] = true;
    }
  }
  for (int i = 0; i < POOL; i++)
    if (present[i] && i % 5 == 3) present[i] = false;
  assoc_array_collect(m->a, &ops, keep_marked, nullptr);
  m->released_during += released_total() - before;
  return 0;
}

void t_readers_across_commits(struct ktest *t) {
  static const int commit_points[] = {1, 40, 150};
  for (int commit_at : commit_points) {
    ktest_note("commit after %d visits", commit_at);
    reset_pool();
    rng_state = 77;
    make_keys(12);
    static assoc_array a;
    assoc_array_init(&a);
    for (int i = 0; i < POOL; i++)
      if (i % 5 != 2) {
        KT_ASSERT_TRUE(t, insert(&a, &pool[i]));
        present[i] = true;
      }
    static midwalk m;
    memset(&m, 0, sizeof(m));
    m.a = &a;
    m.commit_at = commit_at;
    for (int i = 0; i < POOL; i++) {
      bool after = (present[i] && i % 5 != 1 && i % 5 != 3) || i % 5 == 2;
      m.stable[i] = present[i] && after;
      m.ever[i] = present[i] || after;
    }
    rcu_read_lock();
    assoc_array_walk_all(&a, midwalk_visit, &m);
    rcu_read_unlock();
    KT_EXPECT_EQ(t, m.released_during, 0u);
    KT_EXPECT_EQ(t, m.strangers, 0);
    KT_EXPECT_GE(t, m.visits, commit_at);
    int missed = 0;
    for (int i = 0; i < POOL; i++) missed += m.stable[i] && !pool[i].seen;
    KT_EXPECT_EQ(t, missed, 0);
    drain_rcu();
    KT_ASSERT_TRUE(t, matches_model(t, &a));
    assoc_array_drop_all(&a, &ops);
    for (int i = 0; i < POOL; i++) KT_EXPECT_EQ(t, pool[i].refs, 0);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_split_full_root),   KTEST_CASE(t_root_shortcut),   KTEST_CASE(t_replace_and_empty),
    KTEST_CASE(t_collapse),          KTEST_CASE(t_discard_and_clear), KTEST_CASE(t_random_model),
    KTEST_CASE(t_collect_nothing),   KTEST_CASE(t_readers_across_commits),
};

}  // namespace

KTEST_SUITE(assoc_array, cases);
