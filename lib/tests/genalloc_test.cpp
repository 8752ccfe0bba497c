// The pool allocator: units and free bytes, the five placement functions,
// physical addresses, managed pools by name, and allocation from a
// hard-interrupt handler while the task holds allocations.
#include "../../drivers/base/tests/device_fixture.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/genalloc.h"
#include "nolvo/irq_work.h"
#include "nolvo/ktest.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"

// Checks the pool allocator against addresses worked out by hand. The cases that call pool_of get
// one chunk starting at BASE, so with 32-byte units unit n lies at BASE + n * 32, and the
// free-byte count drops by whole units. The managed case ties its pools to a test device instead
// and finds them by name. The interrupt case shares irq_side with its handler, and the task reads
// the results only after done is set.
static constexpr unsigned long BASE = 0x10000020;  // 32 bytes past a 64-byte boundary

// The order is the log2 of the unit size, so 5 means 32 bytes. When adding the chunk fails, the
// pool is destroyed here, so a caller gets either a usable pool or null with the failure already
// recorded.
static struct gen_pool *pool_of(struct ktest *t, int order, size_t size) {
  struct gen_pool *p = gen_pool_create(order, -1);
  if (p && gen_pool_add_virt(p, BASE, 0x2000, size, -1)) {
    gen_pool_destroy(p);
    p = nullptr;
  }
  KT_EXPECT_TRUE(t, p != nullptr);
  return p;
}

static void t_genpool_units(struct ktest *t) {
  struct gen_pool *p = pool_of(t, 5, 1024);
  if (!p) return;
  KT_EXPECT_EQ(t, gen_pool_size(p), 1024u);
  unsigned long a = gen_pool_alloc(p, 1);
  KT_EXPECT_EQ(t, a, BASE);
  KT_EXPECT_EQ(t, gen_pool_avail(p), 1024u - 32);
  KT_EXPECT_EQ(t, gen_pool_alloc(p, 33), BASE + 32);  // two units
  // One unit plus two units are taken: 32 + 64 = 96 bytes.
  KT_EXPECT_EQ(t, gen_pool_avail(p), 1024u - 96);
  KT_EXPECT_EQ(t, gen_pool_alloc(p, 0), 0ul);
  KT_EXPECT_EQ(t, gen_pool_alloc(p, 2048), 0ul);
  gen_pool_free(p, a, 1);
  KT_EXPECT_EQ(t, gen_pool_avail(p), 1024u - 64);
  // The size is rounded up as in the allocation, so 33 gives back both units.
  gen_pool_free(p, BASE + 32, 33);
  KT_EXPECT_EQ(t, gen_pool_virt_to_phys(p, BASE + 100), 0x2000u + 100);
  // The first address past the chunk has no physical address and yields all ones.
  KT_EXPECT_EQ(t, gen_pool_virt_to_phys(p, BASE + 1024), 0xffffffffu);
  // 1000 + 24 ends exactly at the chunk's end; one byte more crosses it.
  KT_EXPECT_TRUE(t, gen_pool_has_addr(p, BASE + 1000, 24));
  KT_EXPECT_FALSE(t, gen_pool_has_addr(p, BASE + 1000, 25));
  dma_addr_t dma = 0;
  void *v = gen_pool_dma_alloc(p, 64, &dma);
  KT_EXPECT_EQ(t, (unsigned long)v, BASE);
  KT_EXPECT_EQ(t, dma, 0x2000u);
  gen_pool_free(p, BASE, 64);
  gen_pool_destroy(p);
}

// The offset is in bytes from the chunk's start; 0 comes back when a unit there is taken.
static unsigned long fixed_at(struct gen_pool *p, size_t size, unsigned long offset) {
  struct genpool_data_fixed d = {offset};
  return gen_pool_alloc_algo_owner(p, size, gen_pool_fixed_alloc, &d, nullptr);
}

static void t_genpool_placement(struct ktest *t) {
  struct gen_pool *p = pool_of(t, 5, 1024);  // 32 units
  if (!p) return;
  // Aligned to 64 bytes although the chunk starts 32 bytes past a boundary.
  struct genpool_data_align al = {64};
  unsigned long a = gen_pool_alloc_algo_owner(p, 32, gen_pool_first_fit_align, &al, nullptr);
  KT_EXPECT_EQ(t, a % 64, 0ul);
  // BASE is 32 past a multiple of 64, so unit 1 is the first aligned one.
  KT_EXPECT_EQ(t, a, BASE + 32);
  gen_pool_free(p, a, 32);
  // Free runs of 5 (units 1-5) and 3 (units 7-9); everything else taken.
  unsigned long taken[] = {0, 6};
  for (unsigned long u : taken) KT_ASSERT_EQ(t, fixed_at(p, 32, u * 32), BASE + u * 32);
  // Byte 320 is unit 10, and 22 units from there reach the last one, 31.
  KT_ASSERT_EQ(t, fixed_at(p, 22 * 32, 320), BASE + 320);
  // Three units fit the run at 7 exactly, so best fit passes over the earlier, longer run at 1.
  KT_EXPECT_EQ(t, gen_pool_alloc_algo_owner(p, 96, gen_pool_best_fit, nullptr, nullptr), BASE + 7 * 32);
  gen_pool_free(p, BASE + 7 * 32, 96);
  KT_EXPECT_EQ(t, gen_pool_alloc_algo_owner(p, 128, gen_pool_best_fit, nullptr, nullptr), BASE + 32);
  gen_pool_free(p, BASE + 32, 128);
  // A fixed offset on a taken unit fails instead of taking a later run.
  KT_EXPECT_EQ(t, fixed_at(p, 32, 6 * 32), 0ul);
  // Order-aligned: 2 units start at an even unit (unit 1 is free but odd).
  KT_EXPECT_EQ(t, gen_pool_alloc_algo_owner(p, 64, gen_pool_first_fit_order_align, nullptr, nullptr), BASE + 2 * 32);
  gen_pool_free(p, BASE + 2 * 32, 64);
  KT_EXPECT_EQ(t, gen_pool_alloc(p, 32), BASE + 32);  // first fit
  gen_pool_free(p, BASE + 32, 32);
  gen_pool_free(p, BASE, 32);
  gen_pool_free(p, BASE + 6 * 32, 32);
  gen_pool_free(p, BASE + 320, 22 * 32);
  KT_EXPECT_EQ(t, gen_pool_avail(p), 1024u);
  gen_pool_destroy(p);
}

static void t_genpool_managed(struct ktest *t) {
  auto *td = device_fixture::test_device_new();
  KT_ASSERT_TRUE(t, td != nullptr);
  device_initialize(&td->dev);
  struct gen_pool *a = devm_gen_pool_create(&td->dev, 4, -1, "sram");
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_EQ(t, devm_gen_pool_create(&td->dev, 4, -1, "sram"), (struct gen_pool *)ERR_PTR(-EINVAL));
  struct gen_pool *b = devm_gen_pool_create(&td->dev, 4, -1, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  KT_EXPECT_EQ(t, devm_gen_pool_create(&td->dev, 4, -1, nullptr), (struct gen_pool *)ERR_PTR(-EINVAL));
  KT_EXPECT_EQ(t, gen_pool_get(&td->dev, "sram"), a);
  KT_EXPECT_EQ(t, gen_pool_get(&td->dev, nullptr), b);
  KT_EXPECT_EQ(t, gen_pool_get(&td->dev, "other"), (struct gen_pool *)nullptr);
  // The pools belong to the device, so they are unwound while it still exists, before its
  // reference is dropped.
  devres_unwind_device(&td->dev);
  put_device(&td->dev);
}

static struct {
  struct gen_pool *pool;
  unsigned long got[4];
  bool in_irq;
  volatile bool done;
} irq_side;

// Takes four units and returns the last, leaving three for the task to free; done is set after the
// results are stored.
static void genpool_irq_fn(struct irq_work *w) {
  irq_side.in_irq = in_hardirq();
  for (int i = 0; i < 4; i++) irq_side.got[i] = gen_pool_alloc(irq_side.pool, 32);
  gen_pool_free(irq_side.pool, irq_side.got[3], 32);
  irq_side.done = true;
}

static void t_genpool_from_interrupt(struct ktest *t) {
  struct gen_pool *p = pool_of(t, 5, 256);  // 8 units
  if (!p) return;
  irq_side.pool = p;
  irq_side.done = false;
  // Taken before the work is queued, so the handler's first fit starts at unit 2.
  unsigned long mine = gen_pool_alloc(p, 64);
  KT_EXPECT_EQ(t, mine, BASE);
  // Static, so the item stays valid even if the case ends before the handler has run.
  static struct irq_work w;
  init_irq_work(&w, genpool_irq_fn);
  irq_work_queue(&w);
  // The wait is bounded, so an interrupt that never arrives fails the case instead of hanging it.
  for (int i = 0; i < 10000000 && !irq_side.done; i++) __builtin_ia32_pause();
  KT_ASSERT_TRUE(t, irq_side.done);
  KT_EXPECT_TRUE(t, irq_side.in_irq);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, irq_side.got[i], BASE + 64 + 32ul * i);
  KT_EXPECT_EQ(t, gen_pool_avail(p), 256u - 64 - 96);
  for (int i = 0; i < 3; i++) gen_pool_free(p, irq_side.got[i], 32);
  gen_pool_free(p, mine, 64);
  KT_EXPECT_EQ(t, gen_pool_avail(p), 256u);
  gen_pool_destroy(p);
}

static const struct ktest_case genalloc_cases[] = {
    KTEST_CASE(t_genpool_units), KTEST_CASE(t_genpool_placement), KTEST_CASE(t_genpool_managed),
    KTEST_CASE(t_genpool_from_interrupt),
};
KTEST_SUITE(genalloc, genalloc_cases);
