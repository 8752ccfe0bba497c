// Tests of the per-processor area allocator: request rounding and the
// rejected requests, whole-unit requests, boundary marks of neighbouring
// and reused areas, refused frees, the balance work freeing a surplus chunk
// and preparing pages after an atomic failure, the warning budget, charged
// chunks, and a random sequence checked against a reference model with
// every chunk's bitmaps, summary blocks, slots and counters recomputed.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/bitops.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/rcupdate.h"
#include "nolvo/timer.h"
#include "nolvo/mm_types.h"
#include "nolvo/percpu.h"
#include "nolvo/memcontrol.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

constexpr int BLOCK = (int)CPU_AREA_BLOCK_BITS;
constexpr int MAP = (int)CPU_AREA_MAP_BITS;

char capture_buf[65536];
struct ktest_capture capture_rec;
void capture_start() { ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture_rec); }
bool captured(const char *text) { return strstr(capture_buf, text) != nullptr; }
int captured_count(const char *text) {
  int n = 0;
  for (const char *p = capture_buf; (p = strstr(p, text)); p += strlen(text)) n++;
  return n;
}

void run_balance() {
  schedule_work(&cpu_area_balance_work);
  flush_work(&cpu_area_balance_work);
}

unsigned int granule_of(const struct cpu_area_chunk *c, const void *p) {
  return (unsigned int)(((unsigned long)p - (unsigned long)c->chunk_base) / CPU_AREA_GRANULE);
}
// Granules of the live area starting at p, by its boundary marks.
unsigned int area_granules(const void *p) {
  struct cpu_area_chunk *c = cpu_area_chunk_of(p);
  unsigned int g = granule_of(c, p);
  return (unsigned int)find_next_bit(c->bound_bits, MAP + 1, g + 1) - g;
}

bool chunk_completely_free(const struct cpu_area_chunk *c) {
  return c->bytes_free == (int)CPU_AREA_UNIT_SIZE;
}
bool first_chunk_free() { return chunk_completely_free(cpu_area_first_chunk); }

int list_count(const struct list_head *head) {
  int n = 0;
  for (const struct list_head *p = head->next; p != head; p = p->next) n++;
  return n;
}
int free_slot_count(int type) { return list_count(&cpu_area_slots[type][CPU_AREA_FREE_SLOT]); }
int chunk_count(int type) {
  int n = 0;
  for (int s = 0; s < CPU_AREA_NR_SLOTS; s++) n += list_count(&cpu_area_slots[type][s]);
  return n;
}

// ---- invariant checks ----------------------------------------------------------------

// The facts a summary must state about bits [base, base + n) of a map.
struct summary_facts {
  int best, first, at_start, at_end;
};
summary_facts facts_of(const unsigned long *map, int base, int n) {
  summary_facts f = {0, n, 0, 0};
  int run = 0;
  for (int i = 0; i < n; i++) {
    if (test_bit((unsigned int)(base + i), map)) {
      run = 0;
      continue;
    }
    if (f.first == n) f.first = i;
    run++;
    if (run > f.best) f.best = run;
    if (run == i + 1) f.at_start = run;
  }
  f.at_end = run;
  return f;
}
// Length of the free run starting at base + start (0 when that bit is taken
// or the bit before is free).
int run_at(const unsigned long *map, int base, int n, int start) {
  if (start > 0 && !test_bit((unsigned int)(base + start - 1), map)) return 0;
  int len = 0;
  while (start + len < n && !test_bit((unsigned int)(base + start + len), map)) len++;
  return len;
}

bool summary_ok(struct ktest *t, const unsigned long *map, int base, int n,
                const struct area_summary *s, const char *what, int idx) {
  summary_facts f = facts_of(map, base, n);
  bool ok = s->best_run == f.best && s->first_free_bit == f.first &&
            s->free_at_start == f.at_start && s->free_at_end == f.at_end && s->bits_covered == n;
  if (ok && s->best_run) ok = run_at(map, base, n, s->best_run_start) == s->best_run;
  if (ok && s->skip_run) {
    // No run that starts before the skip run's end is larger.
    int end = s->skip_run_start + s->skip_run;
    ok = end <= s->best_run_start && end < n && test_bit((unsigned int)(base + end), map);
    for (int i = 0; ok && i < end;) {
      int len = run_at(map, base, n, i);
      ok = len <= s->skip_run;
      i += len ? len : 1;
    }
  }
  if (!ok)
    KT_FAIL(t, "%s %d: best %d@%d first %d start %d end %d skip %d@%d; bits say best %d first %d start %d end %d",
            what, idx, s->best_run, s->best_run_start, s->first_free_bit, s->free_at_start,
            s->free_at_end, s->skip_run, s->skip_run_start, f.best, f.first, f.at_start, f.at_end);
  return ok;
}

bool chunk_ok(struct ktest *t, const struct cpu_area_chunk *c) {
  bool ok = true;
  int taken = 0, empty = 0;
  for (int i = 0; i < MAP; i++) taken += test_bit((unsigned int)i, c->alloc_bits);
  if (c->bytes_free != (MAP - taken) * (int)CPU_AREA_GRANULE) {
    KT_FAIL(t, "chunk %p: bytes_free %d, bitmap says %d", c->chunk_base, c->bytes_free,
            (MAP - taken) * (int)CPU_AREA_GRANULE);
    ok = false;
  }
  for (int j = 0; j < c->chunk_pages; j++) {
    ok &= summary_ok(t, c->alloc_bits, j * BLOCK, BLOCK, &c->page_summaries[j], "page", j);
    if (c->page_summaries[j].best_run == BLOCK && test_bit((unsigned int)j, c->populated_bits)) empty++;
  }
  ok &= summary_ok(t, c->alloc_bits, 0, MAP, &c->chunk_summary, "chunk", 0);
  // Boundary marks: every start and end of a taken run is marked, and no
  // mark lies inside free space.
  for (int i = 0; i <= MAP; i++) {
    bool here = i < MAP && test_bit((unsigned int)i, c->alloc_bits);
    bool before = i > 0 && test_bit((unsigned int)i - 1, c->alloc_bits);
    bool mark = test_bit((unsigned int)i, c->bound_bits);
    if ((here != before && !mark) || (!here && !before && mark)) {
      KT_FAIL(t, "chunk %p: boundary mark %d is %s", c->chunk_base, i, mark ? "stale" : "missing");
      ok = false;
      break;
    }
  }
  if (c->empty_populated_pages != empty) {
    KT_FAIL(t, "chunk %p: %d empty pages counted, %d found", c->chunk_base, c->empty_populated_pages, empty);
    ok = false;
  }
  return ok;
}

// Every chunk of both types: its own invariants, its slot, and the global counters.
bool all_chunks_ok(struct ktest *t) {
  bool ok = true;
  unsigned long populated = 0;
  bool first_seen = false;
  for (int type = 0; type < CPU_AREA_NR_TYPES; type++) {
    int empty = 0;
    for (int s = 0; s < CPU_AREA_NR_SLOTS; s++) {
      struct cpu_area_chunk *c;
      list_for_each_entry(c, &cpu_area_slots[type][s], list) {
        ok &= chunk_ok(t, c);
        int want = cpu_area_chunk_slot(c);
        // A chunk that failed a search in a low slot waits in slot 0.
        if (s == 0 ? want >= CPU_AREA_FAIL_SLOTS : want != s) {
          KT_FAIL(t, "chunk %p in slot %d belongs in %d", c->chunk_base, s, want);
          ok = false;
        }
        if ((c->group_vector != nullptr) != (type == 1)) {
          KT_FAIL(t, "chunk %p of the wrong type in the lists of type %d", c->chunk_base, type);
          ok = false;
        }
        if (c == cpu_area_first_chunk) first_seen = true;
        empty += c->empty_populated_pages;
        populated += (unsigned long)c->populated_pages;
      }
    }
    if (empty != cpu_area_empty_pages[type]) {
      KT_FAIL(t, "type %d: %d empty pages counted, %d in the chunks", type, cpu_area_empty_pages[type], empty);
      ok = false;
    }
  }
  KT_EXPECT_TRUE(t, first_seen);
  KT_EXPECT_EQ(t, populated, cpu_area_nr_populated);
  KT_EXPECT_EQ(t, cpu_area_pages(), cpu_area_nr_populated);
  return ok;
}

// Holds areas of 32768 bytes until no completely free plain chunk is left.
struct unit_hold {
  void *p[64];
  int n;
};
void take_free_chunks(struct ktest *t, unit_hold *h) {
  h->n = 0;
  while (h->n < 64 && (free_slot_count(0) || first_chunk_free())) {
    void *p = __alloc_percpu(CPU_AREA_MAX_SIZE, 4);
    if (!p) break;
    h->p[h->n++] = p;
  }
  KT_EXPECT_EQ(t, free_slot_count(0), 0);
  KT_EXPECT_FALSE(t, first_chunk_free());
}
void release_hold(unit_hold *h) {
  for (int i = 0; i < h->n; i++) free_percpu(h->p[i]);
  h->n = 0;
}

bool all_zero(const void *p, size_t n) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

} // namespace

// ---- requests ----------------------------------------------------------------------------

// Sizes round up to granules and alignments below 4 become 4; the area is
// zeroed even where an earlier user left data.
static void t_request_rounding(struct ktest *t) {
  static const struct {
    size_t size, align;
    unsigned int granules;
  } cases[] = {
      {3, 1, 1}, {1, 2, 1}, {4, 4, 1}, {5, 8, 2}, {100, 64, 25}, {4095, 4096, 1024}, {4100, 16, 1025},
  };
  for (const auto &c : cases) {
    void *p = __alloc_percpu(c.size, c.align);
    KT_ASSERT_TRUE(t, p != nullptr);
    size_t align = c.align < 4 ? 4 : c.align;
    KT_EXPECT_EQ(t, (unsigned long)p % align, 0ul);
    KT_EXPECT_EQ(t, area_granules(p), c.granules);
    KT_EXPECT_TRUE(t, all_zero(p, c.granules * CPU_AREA_GRANULE));
    memset(p, 0xa5, c.granules * CPU_AREA_GRANULE);
    struct cpu_area_chunk *chunk = cpu_area_chunk_of(p);
    int before = chunk->bytes_free;
    free_percpu(p);
    KT_EXPECT_EQ(t, chunk->bytes_free, before + (int)(c.granules * CPU_AREA_GRANULE));
    // The same place handed out again comes back zeroed.
    void *q = __alloc_percpu(c.size, c.align);
    KT_ASSERT_TRUE(t, q != nullptr);
    KT_EXPECT_TRUE(t, all_zero(q, c.granules * CPU_AREA_GRANULE));
    free_percpu(q);
  }
  free_percpu(nullptr);
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

static void t_illegal_requests(struct ktest *t) {
  static const struct {
    size_t size, align;
    const char *text;
  } cases[] = {
      {0, 4, "illegal size (0) or align (4) for percpu allocation"},
      {32772, 4, "illegal size (32772) or align (4) for percpu allocation"},
      {32769, 1, "illegal size (32772) or align (4) for percpu allocation"},
      {4, 8192, "illegal size (4) or align (8192) for percpu allocation"},
      {4, 6, "illegal size (4) or align (6) for percpu allocation"},
      {16, 12, "illegal size (16) or align (12) for percpu allocation"},
  };
  for (const auto &c : cases) {
    capture_start();
    void *p = __alloc_percpu(c.size, c.align);
    capture_stop();
    KT_EXPECT_TRUE(t, p == nullptr);
    if (!captured(c.text)) KT_FAIL(t, "no \"%s\"", c.text);
    // Warnings are off with __GFP_NOWARN.
    capture_start();
    p = __alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN);
    capture_stop();
    KT_EXPECT_TRUE(t, p == nullptr);
    KT_EXPECT_FALSE(t, captured("illegal size"));
  }
}

// A whole unit fits only a completely free chunk, never one in use.
static void t_whole_unit_request(struct ktest *t) {
  void *small = __alloc_percpu(8, 8);
  KT_ASSERT_TRUE(t, small != nullptr);
  struct cpu_area_chunk *used = cpu_area_chunk_of(small);
  void *unit = __alloc_percpu(CPU_AREA_MAX_SIZE, 4096);
  KT_ASSERT_TRUE(t, unit != nullptr);
  struct cpu_area_chunk *c = cpu_area_chunk_of(unit);
  KT_EXPECT_TRUE(t, c != used);
  KT_EXPECT_EQ(t, unit, c->chunk_base);
  KT_EXPECT_EQ(t, c->bytes_free, 0);
  KT_EXPECT_EQ(t, cpu_area_chunk_slot(c), 0);
  KT_EXPECT_EQ(t, c->empty_populated_pages, 0);
  KT_EXPECT_TRUE(t, all_zero(unit, CPU_AREA_MAX_SIZE));
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
  free_percpu(unit);
  KT_EXPECT_TRUE(t, chunk_completely_free(c));
  free_percpu(small);
  run_balance();
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// Neighbouring areas freed in either order keep exact sizes: freeing one
// area never drops the mark where its neighbour ends, and no mark is left
// inside free space (chunk_ok checks the whole boundary map).
static void t_boundary_marks(struct ktest *t) {
  static const struct {
    size_t first, second;
    bool second_freed_first;
  } cases[] = {{16, 16, false}, {16, 16, true}, {4, 60, true}, {60, 4, false}, {256, 8, true}};
  for (const auto &c : cases) {
    // First fit puts the second area right after the first once the holes
    // earlier users left (the slab caches' 12-byte records) are filled.
    static void *held[512];
    int nheld = 0;
    char *a = nullptr, *b = nullptr;
    while (nheld < (int)ARRAY_SIZE(held)) {
      a = (char *)__alloc_percpu(c.first, 4);
      b = (char *)__alloc_percpu(c.second, 4);
      KT_ASSERT_TRUE(t, a && b);
      if (b == a + c.first) break;
      held[nheld++] = a;
      held[nheld++] = b;
      a = b = nullptr;
    }
    for (int i = 0; i < nheld; i++) free_percpu(held[i]);
    if (!a) {
      KT_FAIL(t, "no adjacent pair of %zu and %zu bytes", c.first, c.second);
      continue;
    }
    struct cpu_area_chunk *chunk = cpu_area_chunk_of(a);
    int before = chunk->bytes_free;
    char *gone = c.second_freed_first ? b : a, *kept = c.second_freed_first ? a : b;
    size_t kept_size = c.second_freed_first ? c.first : c.second;
    free_percpu(gone);
    KT_EXPECT_EQ(t, area_granules(kept), (unsigned int)(kept_size / 4));
    KT_EXPECT_TRUE(t, chunk_ok(t, chunk));
    free_percpu(kept);
    KT_EXPECT_EQ(t, chunk->bytes_free, before + (int)(c.first + c.second));
    KT_EXPECT_TRUE(t, chunk_ok(t, chunk));
  }
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// Frees of anything but a live area's start warn and change nothing.
static void t_free_rejects_bad_pointers(struct ktest *t) {
  void *p = __alloc_percpu(64, 8);
  KT_ASSERT_TRUE(t, p != nullptr);
  struct cpu_area_chunk *c = cpu_area_chunk_of(p);
  static char not_percpu[16];
  void *bad[] = {(char *)p + 4, (char *)p + 2, not_percpu};
  for (void *b : bad) {
    int before = c->bytes_free;
    capture_start();
    free_percpu(b);
    capture_stop();
    KT_EXPECT_EQ(t, c->bytes_free, before);
    KT_EXPECT_TRUE(t, captured("WARNING"));
  }
  free_percpu(p);
  int after = c->bytes_free;
  capture_start();
  free_percpu(p);  // twice
  capture_stop();
  KT_EXPECT_EQ(t, c->bytes_free, after);
  KT_EXPECT_TRUE(t, captured("WARNING"));
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// ---- balance -----------------------------------------------------------------------------

// Freeing the only area of a second chunk while another chunk is completely
// free queues the balance work, which frees one of the two.
static void t_surplus_chunk_freed(struct ktest *t) {
  run_balance();
  // Two areas in two created chunks; the start-up chunk may hold a third.
  void *held[3];
  void *a = nullptr, *b = nullptr;
  for (int i = 0; i < 3; i++) {
    held[i] = __alloc_percpu(CPU_AREA_MAX_SIZE, 4);
    KT_ASSERT_TRUE(t, held[i] != nullptr);
    if (cpu_area_chunk_of(held[i])->fixed_population) continue;
    if (!a)
      a = held[i];
    else if (!b)
      b = held[i];
  }
  KT_ASSERT_TRUE(t, a && b);
  struct cpu_area_chunk *cb = cpu_area_chunk_of(b);
  free_percpu(a);
  run_balance();
  KT_EXPECT_EQ(t, free_slot_count(0), 1);
  int chunks = chunk_count(0);

  free_percpu(b);
  KT_EXPECT_TRUE(t, chunk_completely_free(cb));
  KT_EXPECT_EQ(t, free_slot_count(0), 2);
  KT_EXPECT_TRUE(t, work_pending(&cpu_area_balance_work));
  KT_EXPECT_TRUE(t, flush_work(&cpu_area_balance_work));
  KT_EXPECT_EQ(t, free_slot_count(0), 1);
  KT_EXPECT_EQ(t, chunk_count(0), chunks - 1);
  for (void *p : held)
    if (p != a && p != b) free_percpu(p);
  run_balance();
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// An atomic request that finds no space fails at once without making a
// chunk, marks the failure, and the balance run prepares free pages.
static void t_atomic_failure(struct ktest *t) {
  run_balance();
  unit_hold h;
  take_free_chunks(t, &h);
  cancel_work_sync(&cpu_area_balance_work);
  int chunks = chunk_count(0);
  cpu_area_atomic_failed = false;

  capture_start();
  void *p = __alloc_percpu_gfp(CPU_AREA_MAX_SIZE, 4, GFP_ATOMIC);
  capture_stop();
  KT_EXPECT_TRUE(t, p == nullptr);
  KT_EXPECT_FALSE(t, captured("percpu: allocation failed"));
  KT_EXPECT_TRUE(t, cpu_area_atomic_failed);
  KT_EXPECT_EQ(t, chunk_count(0), chunks);
  KT_EXPECT_TRUE(t, work_pending(&cpu_area_balance_work));

  KT_EXPECT_TRUE(t, flush_work(&cpu_area_balance_work));
  KT_EXPECT_FALSE(t, cpu_area_atomic_failed);
  KT_EXPECT_GE(t, cpu_area_empty_pages[0], CPU_AREA_EMPTY_HIGH);
  KT_EXPECT_EQ(t, free_slot_count(0), 1);
  p = __alloc_percpu_gfp(CPU_AREA_MAX_SIZE, 4, GFP_ATOMIC);
  KT_EXPECT_TRUE(t, p != nullptr);
  free_percpu(p);
  release_hold(&h);
  run_balance();
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// Ten failure warnings with their reason, then the limit notice, then
// silence; failures with warnings off use no budget.  Chunk creation fails
// while the page allocator has no block of order 3 left.
static void t_warning_budget(struct ktest *t) {
  run_balance();
  unit_hold h;
  take_free_chunks(t, &h);
  // Reclaim sleeps and yields while memory is short: the balance work must
  // not fill a chunk behind the test's back meanwhile.
  cancel_work_sync(&cpu_area_balance_work);
  LIST_HEAD(blocks);
  unsigned long nblocks = 0;
  // The reclaim thread, woken by the failing requests, lets pages that
  // were waiting in batches and deferred frees go: take the blocks they
  // make too, until settling frees no more.
  for (int round = 0; round < 8; round++) {
    unsigned long before = nblocks;
    for (;;) {
      struct page *pg = alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 3);
      if (!pg) break;
      list_add(&pg->lru, &blocks);
      nblocks++;
    }
    if (round && nblocks == before) break;
    msleep(20);
    lru_drain_all_batches();
    rcu_barrier();
    drain_all_cpu_pages(nullptr);
  }
  KT_EXPECT_GT(t, nblocks, 0ul);

  int saved = cpu_area_warn_budget;
  cpu_area_warn_budget = CPU_AREA_WARN_BUDGET;
  capture_start();
  int failed = 0;
  for (int i = 0; i < 13; i++) {
    gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | (i == 3 ? __GFP_NOWARN : 0);
    void *p = __alloc_percpu_gfp(CPU_AREA_MAX_SIZE, 4, gfp);
    if (p)
      free_percpu(p);
    else
      failed++;
  }
  capture_stop();
  cpu_area_warn_budget = saved;
  while (!list_empty(&blocks)) {
    struct page *pg = list_first_entry(&blocks, struct page, lru);
    list_del(&pg->lru);
    __free_pages(pg, 3);
  }

  release_hold(&h);

  KT_EXPECT_EQ(t, failed, 13);
  KT_EXPECT_EQ(t, captured_count("percpu: allocation failed, size=32768 align=4 atomic=0, "
                                 "failed to allocate new chunk\n"),
               10);
  KT_EXPECT_EQ(t, captured_count("percpu: limit reached, disable warning\n"), 1);
  const char *limit = strstr(capture_buf, "percpu: limit reached");
  KT_EXPECT_TRUE(t, limit && !strstr(limit, "percpu: allocation failed"));
  run_balance();
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// With kernel-memory accounting on, __GFP_ACCOUNT requests are served from
// charged chunks, which carry a group vector and their own lists and
// counts; plain requests stay in plain chunks.
static void t_charged_chunks(struct ktest *t) {
  bool saved = memcg_kmem_enabled_key;
  memcg_kmem_enabled_key = true;
  void *charged = __alloc_percpu_gfp(48, 16, GFP_KERNEL_ACCOUNT);
  void *plain = __alloc_percpu_gfp(48, 16, GFP_KERNEL);
  KT_ASSERT_TRUE(t, charged && plain);
  struct cpu_area_chunk *cc = cpu_area_chunk_of(charged), *pc = cpu_area_chunk_of(plain);
  KT_EXPECT_TRUE(t, cc->group_vector != nullptr);
  KT_EXPECT_TRUE(t, pc->group_vector == nullptr);
  KT_EXPECT_TRUE(t, all_zero(charged, 48));
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
  free_percpu(charged);
  free_percpu(plain);
  run_balance();
  // The balance work keeps charged pages ready while accounting is on.
  KT_EXPECT_GE(t, cpu_area_empty_pages[1], CPU_AREA_EMPTY_HIGH);
  KT_EXPECT_EQ(t, free_slot_count(1), 1);
  memcg_kmem_enabled_key = false;
  // Off again: the flag no longer selects charged chunks.
  void *p = __alloc_percpu_gfp(48, 16, GFP_KERNEL_ACCOUNT);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_TRUE(t, cpu_area_chunk_of(p)->group_vector == nullptr);
  free_percpu(p);
  memcg_kmem_enabled_key = saved;
  run_balance();
  KT_EXPECT_TRUE(t, all_chunks_ok(t));
}

// ---- random sequence -------------------------------------------------------------------

namespace {
struct live_area {
  unsigned char *p;
  size_t size;   // rounded
  unsigned char tag;
};
} // namespace

// Random requests and frees against a model of the live areas: no two
// overlap, each is aligned and zeroed, keeps its contents while others come
// and go, and every chunk's maps and summaries agree with a recount.
static void t_random_sequence(struct ktest *t) {
  static const struct {
    u32 seed;
    u32 wide_aligns;  // requests of 16 that may ask for up to 4096
  } mixes[] = {{0x9e3779b9u, 2}, {0x12345u, 10}};
  static const size_t aligns[] = {1, 4, 8, 16, 64, 256, 1024, 4096};
  static live_area live[96];
  for (const auto &mix : mixes) {
    unsigned int nlive = 0;
    struct ktest_rng rng = {mix.seed};
    bool ok = true;
    for (int step = 0; step < 3000 && ok; step++) {
      u32 r = ktest_rng_next(&rng) % 8;
      // Grow to a working set, then hover around it.
      bool do_alloc = nlive == 0 || (nlive < ARRAY_SIZE(live) && r < (nlive < 24 ? 6u : 4u));
      if (do_alloc) {
        u32 kind = ktest_rng_next(&rng) % 16;
        size_t size = kind < 10   ? 1 + ktest_rng_next(&rng) % 64
                      : kind < 14 ? 1 + ktest_rng_next(&rng) % 2048
                      : kind < 15 ? 1 + ktest_rng_next(&rng) % 12000
                                  : CPU_AREA_MAX_SIZE;
        size_t align = aligns[ktest_rng_next(&rng) % (kind < mix.wide_aligns ? ARRAY_SIZE(aligns) : 5)];
        unsigned char *p = (unsigned char *)__alloc_percpu(size, align);
        if (!p) {
          KT_FAIL(t, "step %d: %zu bytes at %zu failed", step, size, align);
          break;
        }
        size_t rounded = ALIGN_UP(size, 4);
        if ((unsigned long)p % (align < 4 ? 4 : align)) KT_FAIL(t, "step %d: %p not aligned to %zu", step, p, align);
        if (!all_zero(p, rounded)) KT_FAIL(t, "step %d: %p not zeroed", step, p);
        if (area_granules(p) != rounded / 4) KT_FAIL(t, "step %d: %p spans %u granules", step, p, area_granules(p));
        for (unsigned int i = 0; i < nlive; i++) {
          if (p < live[i].p + live[i].size && live[i].p < p + rounded) {
            KT_FAIL(t, "step %d: %p+%zu overlaps %p+%zu", step, p, rounded, live[i].p, live[i].size);
            ok = false;
          }
        }
        unsigned char tag = (unsigned char)(1 + step % 255);
        memset(p, tag, rounded);
        live[nlive++] = {p, rounded, tag};
      } else {
        unsigned int i = ktest_rng_next(&rng) % nlive;
        for (size_t k = 0; k < live[i].size; k++) {
          if (live[i].p[k] != live[i].tag) {
            KT_FAIL(t, "step %d: %p+%zu overwritten", step, live[i].p, k);
            ok = false;
            break;
          }
        }
        free_percpu(live[i].p);
        live[i] = live[--nlive];
      }
      if (step % 50 == 49) {
        ok &= all_chunks_ok(t);
        run_balance();
      }
    }
    while (nlive) free_percpu(live[--nlive].p);
    run_balance();
    KT_EXPECT_TRUE(t, all_chunks_ok(t));
    KT_EXPECT_LE(t, free_slot_count(0), 1);
  }
}

static const struct ktest_case percpu_cases[] = {
    KTEST_CASE(t_request_rounding),
    KTEST_CASE(t_illegal_requests),
    KTEST_CASE(t_whole_unit_request),
    KTEST_CASE(t_boundary_marks),
    KTEST_CASE(t_free_rejects_bad_pointers),
    KTEST_CASE(t_surplus_chunk_freed),
    KTEST_CASE(t_atomic_failure),
    KTEST_CASE(t_warning_budget),
    KTEST_CASE(t_charged_chunks),
    KTEST_CASE(t_random_sequence),
};
KTEST_SUITE(percpu, percpu_cases);
KTEST_CONFIG_SMALL(percpu, "32M", "-m 32M", "");
KTEST_CONFIG(percpu, "1G", "-m 1G", "");
