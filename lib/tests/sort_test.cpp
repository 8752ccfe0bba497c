// Tests of the array heapsort, the list merge sort and the bisection search.

#include "nolvo/bsearch.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/string.h"

#include "nolvo/list.h"

namespace {

// Runs the array sort, the list sort and the bisection search on data built by formula or from
// fixed seeds, then checks the results and the amount of work done. The main comparators and the
// swap functions bump two shared counters, so a test that reads them zeroes them just before the
// call it measures. The list tests also share one array of items, allocated before the suite and
// freed after it: they fill keys and positions first, link the items into a circle, sort, and then
// walk the circle.
unsigned int compares, swaps;

// A small deterministic generator for test data.
struct lcg {
  u32 state;
  u32 next() {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence depends on the seed alone.
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so eight are dropped. Seed 1
    // gives state 1103527590 and returns 4310654.
    return state >> 8;
  }
};

int cmp_int(const void *a, const void *b) {
  compares++;
  int x = *(const int *)a, y = *(const int *)b;
  // Comparing instead of subtracting avoids signed overflow for keys far apart. The result is -1,
  // 0 or 1.
  return x < y ? -1 : x > y;
}

void counting_swap(void *a, void *b, int size) {
  swaps++;
  char *x = (char *)a, *y = (char *)b;
  // Going byte by byte makes this work for elements of whatever size and alignment.
  for (int i = 0; i < size; i++) {
    char t = x[i];
    x[i] = y[i];
    y[i] = t;
  }
}

// Finds the smallest l with 2^l >= n, the factor in the comparison limits below: 1000 and 1024
// give 10, 1025 gives 11, and 0 or 1 gives 0. Pass at most 2^31, or the shift reaches the width of
// the type.
unsigned int ilog2_ceil(unsigned int n) {
  unsigned int l = 0;
  while ((1u << l) < n) l++;
  return l;
}

// ---------------------------------------------------------------------------
// Array sort.

void t_sort_trivial(struct ktest *t) {
  int one[1] = {5};
  compares = swaps = 0;
  sort(one, 0, sizeof(int), cmp_int, counting_swap);
  sort(one, 1, sizeof(int), cmp_int, counting_swap);
  // The array has one element, so a count of 1000 is harmless only because a size of zero makes
  // sort return without work; the zero counters confirm it.
  sort(one, 1000, 0, cmp_int, counting_swap);  // empty elements
  KT_EXPECT_EQ(t, compares, 0u);
  KT_EXPECT_EQ(t, swaps, 0u);
  KT_EXPECT_EQ(t, one[0], 5);

  int two[2] = {9, 3};
  // With no swap function given, sort has to exchange the elements itself. The second call repeats
  // this on input already in order.
  sort(two, 2, sizeof(int), cmp_int, nullptr);
  KT_EXPECT_EQ(t, two[0], 3);
  KT_EXPECT_EQ(t, two[1], 9);
  sort(two, 2, sizeof(int), cmp_int, nullptr);
  KT_EXPECT_EQ(t, two[0], 3);
  KT_EXPECT_EQ(t, two[1], 9);
}

// Many elements with duplicates; several input orders.  The result must be
// ascending and a permutation of the input, within the O(n log n) bound.
void t_sort_many(struct ktest *t) {
  // The limit checked below is 2 * 1000 * 10 = 20000 comparisons, for each input order separately.
  constexpr unsigned int n = 1000;
  static int v[n];
  static unsigned int histogram[64];
  enum { random, ascending, descending, equal, sawtooth };
  for (int order = random; order <= sawtooth; order++) {
    lcg g = {(u32)order + 1};
    memset(histogram, 0, sizeof(histogram));
    for (unsigned int i = 0; i < n; i++) {
      switch (order) {
      // The input formulas keep values within -32..31, so adding 32 gives an index of 0..63 into
      // the histogram. Ascending input ends with 999 * 64 / 1000 = 63, hence 31.
      case random: v[i] = (int)(g.next() % 64) - 32; break;
      case ascending: v[i] = (int)(i * 64 / n) - 32; break;
      case descending: v[i] = 31 - (int)(i * 64 / n); break;
      case equal: v[i] = 7; break;
      default: v[i] = (int)(i % 17) - 8; break;
      }
      histogram[v[i] + 32]++;
    }
    compares = 0;
    sort(v, n, sizeof(int), cmp_int, nullptr);
    unsigned int unordered = 0;
    for (unsigned int i = 0; i < n; i++) {
      if (i && v[i - 1] > v[i]) unordered++;
      histogram[v[i] + 32]--;
    }
    unsigned int lost = 0;
    for (unsigned int h : histogram) lost += h;
    bool ok = KT_EXPECT_EQ(t, unordered, 0u);
    ok &= KT_EXPECT_EQ(t, lost, 0u);
    ok &= KT_EXPECT_LE(t, compares, 2 * n * ilog2_ceil(n));
    if (!ok) KT_FAIL(t, "input order %d", order);
  }
}

// Elements of several sizes at an odd address: each element is a 16-bit
// key followed by bytes derived from it, so a torn swap shows up.
void t_sort_element_sizes(struct ktest *t) {
  static const size_t sizes[] = {2, 3, 6, 8, 12, 16, 20, 24, 33};
  constexpr unsigned int n = 61;
  // Room for 61 elements of the largest size, 33, plus the one byte by which the base is shifted.
  static char store[n * 33 + 1];
  for (size_t size : sizes) {
    char *base = store + 1;
    lcg g = {(u32)size};
    for (unsigned int i = 0; i < n; i++) {
      char *e = base + i * size;
      u16 key = (u16)(g.next() % 40);
      // The key may sit at an unaligned address, so it is copied with memcpy both here and in the
      // comparator; a direct 16-bit load would be undefined.
      memcpy(e, &key, 2);
      // For key 5 and size 6, bytes 2 to 5 hold 37, 38, 39 and 40. With size 2 there are no such
      // bytes and only the order is tested.
      for (size_t j = 2; j < size; j++) e[j] = (char)(key * 7 + j);
    }
    struct cmp {
      static int key(const void *a, const void *b) {
        u16 x, y;
        memcpy(&x, a, 2);
        memcpy(&y, b, 2);
        // Two 16-bit values widened to int cannot overflow when subtracted.
        return (int)x - (int)y;
      }
    };
    sort(base, n, size, cmp::key, nullptr);
    unsigned int bad = 0;
    for (unsigned int i = 0; i < n; i++) {
      const char *e = base + i * size;
      u16 key, prev;
      memcpy(&key, e, 2);
      if (i) {
        memcpy(&prev, e - size, 2);
        // Equal neighbours are fine and certain to occur: 61 elements share 40 possible keys.
        if (prev > key) bad++;
      }
      // The bytes are recomputed from the key now in this place. Two different keys below 40
      // differ here by a multiple of 7 that is not a multiple of 256, so bytes left from another
      // element do not match.
      for (size_t j = 2; j < size; j++)
        if (e[j] != (char)(key * 7 + j)) bad++;
    }
    if (!KT_EXPECT_EQ(t, bad, 0u)) KT_FAIL(t, "element size %u", (unsigned int)size);
  }
}

struct keyed {
  int key;
  int payload;
};

// The context points to an int that multiplies the result: 1 sorts ascending, -1 descending.
int cmp_keyed_r(const void *a, const void *b, const void *priv) {
  compares++;
  int dir = *(const int *)priv;
  int x = ((const keyed *)a)->key, y = ((const keyed *)b)->key;
  return dir * (x < y ? -1 : x > y);
}

// Copies whole structs and ignores the size, so it fits only arrays of keyed.
void swap_keyed(void *a, void *b, int size) {
  swaps++;
  keyed *x = (keyed *)a, *y = (keyed *)b;
  keyed tmp = *x;
  *x = *y;
  *y = tmp;
  (void)size;
}

// The caller's swap is used, and sort_r hands the context to every compare.
void t_sort_r_custom_swap(struct ktest *t) {
  constexpr unsigned int n = 100;
  keyed v[n];
  // 37 and 100 share no factor, so the keys are each of 0..99 once, in mixed order; i = 3 gives
  // key 11 and payload 33.
  for (unsigned int i = 0; i < n; i++) v[i] = {(int)((i * 37) % n), (int)((i * 37) % n) * 3};
  int descending = -1;
  compares = swaps = 0;
  sort_r(v, n, sizeof(keyed), cmp_keyed_r, swap_keyed, &descending);
  // Only swap_keyed can have raised this counter here, which shows that the caller's function was
  // used.
  KT_EXPECT_GT(t, swaps, 0u);
  KT_EXPECT_GT(t, compares, 0u);
  unsigned int bad = 0;
  // Descending order puts key 99 with payload 297 first. The payload shows that the whole element
  // moved along with its key.
  for (unsigned int i = 0; i < n; i++)
    if (v[i].key != (int)(n - 1 - i) || v[i].payload != v[i].key * 3) bad++;
  KT_EXPECT_EQ(t, bad, 0u);
}

// ---------------------------------------------------------------------------
// List sort.

struct item {
  struct list_head node;
  int key;
  // Position in the input, by which list_check tells whether equal keys kept their order.
  int seq;
};

// The list's items (32 KiB), held only while the suite runs.
constexpr unsigned int max_items = 2048;
item *items;

int items_alloc(void) {
  items = (item *)kvcalloc(max_items, sizeof(item), GFP_KERNEL);
  // A failed allocation is returned as an error, since the list tests use the array without
  // checking it.
  return items ? 0 : -ENOMEM;
}

void items_free(void) {
  kvfree(items);
  items = nullptr;
}
unsigned int self_compares;
// Holds the positions of the first eight self-comparisons; the counter goes on past them.
int self_compare_seq[8];

int cmp_item(void *priv, const struct list_head *a, const struct list_head *b) {
  compares++;
  // list_sort may pass the same node twice during a long tail run. This is recorded for the tail
  // test, and the result is 0 as for equal keys.
  if (a == b) {
    if (self_compares < ARRAY_SIZE(self_compare_seq))
      self_compare_seq[self_compares] = container_of(a, item, node)->seq;
    self_compares++;
  }
  (void)priv;
  // Subtraction is fine because the tests use keys from 0 to 2047.
  return container_of(a, item, node)->key - container_of(b, item, node)->key;
}

// Links the first n items in array order, with n at most max_items. Call it after filling the
// items, because assigning a whole item clears its links.
void list_build(struct list_head *head, unsigned int n) {
  head->next = head->prev = head;
  for (unsigned int i = 0; i < n; i++) {
    struct list_head *node = &items[i].node;
    node->prev = head->prev;
    node->next = head;
    // head->prev is still the old tail here, so it must be updated last. For the first item the
    // old tail is the head itself, which sets head->next.
    head->prev->next = node;
    head->prev = node;
  }
}

// Checks the circle in both directions, the order (keys ascending, equal
// keys in input order) and the count.
bool list_check(struct ktest *t, struct list_head *head, unsigned int n) {
  unsigned int count = 0, bad = 0;
  const item *prev = nullptr;
  // The count limit ends the walk if damaged links form a circle that misses the head; the count
  // then comes out as n + 1 and fails.
  for (struct list_head *p = head->next; p != head && count <= n; p = p->next) {
    if (p->next->prev != p) bad++;
    const item *it = container_of(p, item, node);
    if (prev && (prev->key > it->key || (prev->key == it->key && prev->seq > it->seq))) bad++;
    prev = it;
    count++;
  }
  bool ok = KT_EXPECT_EQ(t, count, n);
  ok &= KT_EXPECT_EQ(t, bad, 0u);
  // The loop checks the back link of each node's successor, which leaves out that of the first
  // node.
  ok &= KT_EXPECT_EQ(t, head->next->prev, head);
  return ok;
}

void t_list_sort_small(struct ktest *t) {
  struct list_head head;
  compares = 0;
  list_build(&head, 0);
  list_sort(nullptr, &head, cmp_item);
  KT_EXPECT_EQ(t, head.next, &head);
  KT_EXPECT_EQ(t, head.prev, &head);
  items[0] = {{}, 4, 0};
  list_build(&head, 1);
  list_sort(nullptr, &head, cmp_item);
  KT_EXPECT_EQ(t, compares, 0u);
  KT_EXPECT_EQ(t, head.next, &items[0].node);
  KT_EXPECT_EQ(t, items[0].node.next, &head);
  KT_EXPECT_EQ(t, items[0].node.prev, &head);

  for (unsigned int n = 2; n <= 9; n++) {
    // For n = 4 the keys are 1, 0, 2, 1, so items 0 and 3 tie and have to stay in that order.
    for (unsigned int i = 0; i < n; i++) items[i] = {{}, (int)((n - i) % 3), (int)i};
    list_build(&head, n);
    list_sort(nullptr, &head, cmp_item);
    if (!list_check(t, &head, n)) KT_FAIL(t, "%u elements", n);
  }
}

// Equal keys keep their input order, whatever the length.
void t_list_sort_stable(struct ktest *t) {
  // Lengths just below, at and just above a power of two make uneven merges; 2048 fills the whole
  // array.
  static const unsigned int lengths[] = {10, 255, 256, 257, 1000, 2048};
  for (unsigned int n : lengths) {
    lcg g = {n};
    for (unsigned int i = 0; i < n; i++) items[i] = {{}, (int)(g.next() % 16), (int)i};
    struct list_head head;
    list_build(&head, n);
    compares = 0;
    list_sort(nullptr, &head, cmp_item);
    bool ok = list_check(t, &head, n);
    // For 257 elements the limit is 257 * 9 = 2313 comparisons.
    ok &= KT_EXPECT_LE(t, compares, n * ilog2_ceil(n));
    if (!ok) KT_FAIL(t, "%u elements", n);
  }
}

// Sorted input of 2048: the final merge takes 1024 elements from each side;
// the first side runs out after its 1024 and the other 1024 are linked on in
// the tail run, with a self-comparison on every 256th of them.
void t_list_sort_tail_run(struct ktest *t) {
  constexpr unsigned int n = 2048;
  for (unsigned int i = 0; i < n; i++) items[i] = {{}, (int)i, (int)i};
  struct list_head head;
  list_build(&head, n);
  self_compares = 0;
  list_sort(nullptr, &head, cmp_item);
  list_check(t, &head, n);
  // 1024 linked items give 1024 / 256 = 4 calls. The first falls on the 256th of them, position
  // 1024 + 255 = 1279, the last on position 2047.
  KT_ASSERT_EQ(t, self_compares, 4u);
  KT_EXPECT_EQ(t, self_compare_seq[0], 1024 + 255);
  KT_EXPECT_EQ(t, self_compare_seq[1], 1024 + 511);
  KT_EXPECT_EQ(t, self_compare_seq[2], 1024 + 767);
  KT_EXPECT_EQ(t, self_compare_seq[3], 1024 + 1023);

  // Short runs make no self-comparison.
  list_build(&head, 300);
  self_compares = 0;
  list_sort(nullptr, &head, cmp_item);
  KT_EXPECT_EQ(t, self_compares, 0u);
}

// ---------------------------------------------------------------------------
// Bisection search.

void t_bsearch(struct ktest *t) {
  constexpr unsigned int n = 1000;
  static int v[n];
  for (unsigned int i = 0; i < n; i++) v[i] = (int)(2 * i + 1);  // 1, 3, ..., 1999

  unsigned int missing = 0;
  // The values are distinct, so the search must return the address of that very element.
  for (unsigned int i = 0; i < n; i++) {
    int key = v[i];
    if (bsearch(&key, v, n, sizeof(int), cmp_int) != &v[i]) missing++;
  }
  KT_EXPECT_EQ(t, missing, 0u);

  unsigned int found = 0;
  // Even keys fall below the first value, between neighbours and above the last one.
  for (int key = 0; key <= 2000; key += 2)
    if (bsearch(&key, v, n, sizeof(int), cmp_int)) found++;
  KT_EXPECT_EQ(t, found, 0u);

  // The comparison counts go through locals (the calls count).
  int key = -5;
  compares = 0;
  void *hit_lo = bsearch(&key, v, n, sizeof(int), cmp_int);
  unsigned int lo_compares = compares;
  KT_EXPECT_EQ(t, hit_lo, (void *)nullptr);
  // Halving 1000 elements takes at most ilog2_ceil(1000) + 1 = 11 comparisons, whether the key is
  // missing or present.
  KT_EXPECT_LE(t, lo_compares, ilog2_ceil(n) + 1);
  key = 1999;
  compares = 0;
  void *hit_hi = bsearch(&key, v, n, sizeof(int), cmp_int);
  unsigned int hi_compares = compares;
  KT_EXPECT_EQ(t, hit_hi, (void *)&v[n - 1]);
  KT_EXPECT_LE(t, hi_compares, ilog2_ceil(n) + 1);
  key = 1;
  KT_EXPECT_EQ(t, bsearch(&key, v, n, sizeof(int), cmp_int), (void *)&v[0]);
  key = 5000;
  KT_EXPECT_EQ(t, bsearch(&key, v, n, sizeof(int), cmp_int), (void *)nullptr);

  compares = 0;
  // With a count of zero there is no element to look at, so the comparator must not run.
  void *none = bsearch(&key, v, 0, sizeof(int), cmp_int);
  unsigned int none_compares = compares;
  KT_EXPECT_EQ(t, none, (void *)nullptr);
  KT_EXPECT_EQ(t, none_compares, 0u);
  key = 1;
  KT_EXPECT_EQ(t, bsearch(&key, v, 1, sizeof(int), cmp_int), (void *)&v[0]);
  key = 3;
  // The 3 at index 1 lies outside a range of one element, and comes within reach with a count of
  // 2.
  KT_EXPECT_EQ(t, bsearch(&key, v, 1, sizeof(int), cmp_int), (void *)nullptr);
  KT_EXPECT_EQ(t, bsearch(&key, v, 2, sizeof(int), cmp_int), (void *)&v[1]);

  // Duplicates: some element equal to the key comes back.
  static const int dup[] = {1, 4, 4, 4, 4, 4, 9};
  key = 4;
  const int *hit = (const int *)bsearch(&key, dup, ARRAY_SIZE(dup), sizeof(int), cmp_int);
  KT_ASSERT_NE(t, hit, (const int *)nullptr);
  KT_EXPECT_EQ(t, *hit, 4);
}

const struct ktest_case sort_cases[] = {
    KTEST_CASE(t_sort_trivial),       KTEST_CASE(t_sort_many),
    KTEST_CASE(t_sort_element_sizes), KTEST_CASE(t_sort_r_custom_swap),
    KTEST_CASE(t_list_sort_small),    KTEST_CASE(t_list_sort_stable),
    KTEST_CASE(t_list_sort_tail_run), KTEST_CASE(t_bsearch),
};

} // namespace

KTEST_SUITE_SETUP(sort, sort_cases, items_alloc, items_free);
