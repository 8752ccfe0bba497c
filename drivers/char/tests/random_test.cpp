// The random generator: interrupt drains, early urandom notices, output
// (and its extractions of the pool) before readiness, readiness
// thresholds, batches, output lengths, event timing credit and the UUID
// sysctls.  The first five cases run on the
// boot's own pool, before anything has readied it.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/file.h"
#include "nolvo/uio.h"
#include "../random_internal.h"

extern struct sysctl_table random_sysctls[];

namespace {

void credit_quietly(u32 bits) {
  unsigned long flags;
  // No drain or jitter tick may credit between the steps.
  local_irq_save(flags);
  pool_credit_bits(bits);
  local_irq_restore(flags);
}

// Interrupts reach the pool through the drain, at least once a second:
// a few interrupts a second apart (fewer than a drain's worth) credit it.
// They are counted here by hand: the local APIC timer's tick is no device
// interrupt, so an idle machine may see none.
void t_interrupt_drain_credits(struct ktest *t) {
  u32 before = random_credited_bits();
  if (before >= 100) {
    ktest_note("the pool already holds %u bits", before);
    return;
  }
  unsigned long flags;
  for (int i = 0; i < 3; i++) {
    local_irq_save(flags);
    for (int k = 0; k < 8; k++) add_interrupt_randomness(0);
    local_irq_restore(flags);
    schedule_timeout_interruptible(HZ + HZ / 10);
  }
  KT_EXPECT_GT(t, random_credited_bits(), before);
}

// Ten early urandom reads are reported (every one while rate limiting is
// off); later ones are counted as missed and summed up at readiness.
void t_early_urandom_warnings(struct ktest *t) {
  if (rng_is_initialized() || urandom_warnings_left != 10) {
    ktest_note("early urandom warnings already spent");
    return;
  }
  u8 buf[10];
  struct kvec vec = {buf, sizeof(buf)};
  struct kiocb iocb = {};
  static ktest_capture_buffer<4096> log;
  log.start();
  random_ratelimit_disable = 1;
  for (int i = 0; i < 12; i++) {
    if (i == 10) random_ratelimit_disable = 0;
    struct iov_iter iter;
    iov_iter_kvec(&iter, READ, &vec, 1, sizeof(buf));
    KT_EXPECT_EQ(t, urandom_fops.read_iter(&iocb, &iter), 10);
  }
  log.stop();
  KT_EXPECT_EQ(t, log.count("uninitialized urandom read (10 bytes read)"), 10u);
  KT_EXPECT_EQ(t, atomic_read(&urandom_warnings_missed), 2);
}

// Before readiness the values come from the batches too: while the
// generator is empty each refill is one extraction of the pool, shared by
// 24 u32 values (12 u64), where get_random_bytes extracts on every call.
void t_empty_generator_outputs(struct ktest *t) {
  if (random_generator_state() != generator_state::empty) {
    ktest_note("the generator is no longer empty");
    return;
  }
  u32 bits = random_credited_bits();
  unsigned long flags;
  local_irq_save(flags);  // no drain credits between the steps
  u32 a = get_random_u32(), b = 0;  // the batch follows the base generation from here
  const u32 start = random_pool_extractions();
  for (u32 i = random_u32_batch_position(); i < 24; i++) b = get_random_u32();
  const u32 at_boundary = random_pool_extractions();
  get_random_u32();
  const u32 refilled = random_pool_extractions(), position = random_u32_batch_position();
  for (int i = 0; i < 240; i++) get_random_u32();
  const u32 many = random_pool_extractions() - refilled;
  u64 c = get_random_u64(), d = get_random_u64();
  u8 x[48], y[48];
  const u32 bytes_before = random_pool_extractions();
  get_random_bytes(x, sizeof(x));
  get_random_bytes(y, sizeof(y));
  const u32 bytes = random_pool_extractions() - bytes_before;
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, at_boundary, start);
  KT_EXPECT_EQ(t, refilled, start + 1);
  KT_EXPECT_EQ(t, position, 1u);
  KT_EXPECT_EQ(t, many, 10u);
  KT_EXPECT_EQ(t, bytes, 2u);
  KT_EXPECT_TRUE(t, a != b || c != d);
  KT_EXPECT_NE(t, memcmp(x, y, sizeof(x)), 0);
  KT_EXPECT_TRUE(t, random_generator_state() == generator_state::empty);
  KT_EXPECT_LE(t, random_credited_bits() - bits, 1u);  // a drain may come between
}

// A burst of 1024 interrupts drains at the next tick and credits 16 bits
// (a sixty-fourth of its events, with the few that came before it).
void t_interrupt_burst_credits(struct ktest *t) {
  u32 before = random_credited_bits();
  if (before > 200) {
    ktest_note("the pool already holds %u bits", before);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  for (int i = 0; i < 1024; i++) add_interrupt_randomness(0);
  local_irq_restore(flags);
  schedule_timeout_interruptible(3);
  u32 gained = random_credited_bits() - before;
  KT_EXPECT_GE(t, gained, 16u);
  KT_EXPECT_LE(t, gained, 18u);
}

// 127 bits leave the generator empty, the 128th makes it early; 200 and
// then 100 bits stop the count at 256 and ready it, announced once.
void t_credit_thresholds(struct ktest *t) {
  u32 start = random_credited_bits();
  if (start >= 127) {
    ktest_note("the pool already holds %u bits; thresholds not checked", start);
    return;
  }
  static ktest_capture_buffer<2048> log;
  log.start();
  credit_quietly(127 - start);
  KT_EXPECT_EQ(t, random_credited_bits(), 127u);
  KT_EXPECT_TRUE(t, random_generator_state() == generator_state::empty);
  credit_quietly(1);
  KT_EXPECT_TRUE(t, random_generator_state() == generator_state::early);
  KT_EXPECT_FALSE(t, rng_is_initialized());
  // Early batches refill from the base key, without extracting.
  const u32 extractions = random_pool_extractions();
  unsigned long flags;
  local_irq_save(flags);  // no drain between the steps
  u32 a = get_random_u32(), b = a;
  for (int i = 0; i < 30 && b == a; i++) b = get_random_u32();
  for (int i = 0; i < 30; i++) get_random_u32();
  local_irq_restore(flags);
  KT_EXPECT_NE(t, a, b);
  KT_EXPECT_EQ(t, random_pool_extractions(), extractions);
  KT_EXPECT_EQ(t, random_credited_bits(), 128u);
  credit_quietly(200 - 128);
  KT_EXPECT_EQ(t, random_credited_bits(), 200u);
  KT_EXPECT_TRUE(t, random_generator_state() == generator_state::early);
  // The reseed that readies it discards what the batch held from before.
  local_irq_save(flags);
  pool_credit_bits(100);
  get_random_u32();
  const u32 position = random_u32_batch_position();
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, position, 1u);
  KT_EXPECT_EQ(t, random_credited_bits(), 256u);
  KT_EXPECT_TRUE(t, random_generator_state() == generator_state::ready);
  KT_EXPECT_TRUE(t, rng_is_initialized());
  KT_EXPECT_EQ(t, wait_for_random_bytes(), 0);
  log.stop();
  KT_EXPECT_EQ(t, log.count("random: crng init done"), 1u);
  if (atomic_read(&urandom_warnings_missed) == 2)
    KT_EXPECT_TRUE(t, log.has("random: 2 urandom warning(s) missed due to ratelimiting"));
}

// After a reseed, 24 draws come from one refill and the 25th refills.
// Interrupts stay off over the draws: a timer's draw (a neighbour or
// listener delay) would move the batch on meanwhile.
void t_u32_batch(struct ktest *t) {
  if (!rng_is_initialized()) credit_quietly(256);
  unsigned long flags;
  local_irq_save(flags);
  generator_reseed();
  u32 first = get_random_u32();
  const u32 after_first = random_u32_batch_position();
  bool all_same = true;
  for (int i = 1; i < 24; i++) all_same &= get_random_u32() == first;
  const u32 after_24 = random_u32_batch_position();
  get_random_u32();
  const u32 after_25 = random_u32_batch_position();
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, after_first, 1u);
  KT_EXPECT_FALSE(t, all_same);
  KT_EXPECT_EQ(t, after_24, 24u);
  KT_EXPECT_EQ(t, after_25, 1u);
  KT_EXPECT_NE(t, get_random_u64(), get_random_u64());
}

// Requests around the 32-byte direct output and the 64-byte blocks fill
// exactly their length, and two requests differ.
void t_get_random_bytes_lengths(struct ktest *t) {
  static const unsigned int lengths[] = {1, 31, 32, 33, 63, 64, 65, 96, 200};
  static u8 a[256], b[256];
  for (unsigned int len : lengths) {
    memset(a, 0xa5, sizeof(a));
    memset(b, 0xa5, sizeof(b));
    get_random_bytes(a, len);
    get_random_bytes(b, len);
    bool ok = KT_EXPECT_EQ(t, a[len], 0xa5);
    ok &= KT_EXPECT_EQ(t, b[len], 0xa5);
    if (len >= 4) ok &= KT_EXPECT_NE(t, memcmp(a, b, len), 0);
    if (!ok) ktest_note("length %u", len);
  }
  memset(a, 0xa5, sizeof(a));
  get_random_bytes(a, 0);
  KT_EXPECT_EQ(t, a[0], 0xa5);
}

void t_timing_credit(struct ktest *t) {
  struct {
    s32 now, last_time, last_delta, last_delta2;
    u32 bits;
  } const cases[] = {
      {110, 100, 10, 0, 0},        // a regular period: the second difference is 0
      {1000, 0, 0, 0, 9},          // 1000 ticks: fls(500)
      {3, 0, 0, 0, 1},             // 3 ticks: fls(1)
      {1 << 20, 0, 0, 0, 11},      // large gaps stop at 11
      {-5, 0, 0, 0, 2},            // negative differences count by size
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, random_timing_bits_for_test(c.now, c.last_time, c.last_delta, c.last_delta2), c.bits))
      ktest_note("event at %d after %d", c.now, c.last_time);
}

// Each disk times its own completions, from a first time of -30000 ticks.
void t_disk_timing(struct ktest *t) {
  static struct gendisk disk;
  disk = {};
  add_disk_randomness(nullptr);
  add_disk_randomness(&disk);
  disk_entropy_init(&disk);
  KT_ASSERT_TRUE(t, disk.entropy != nullptr);
  KT_EXPECT_EQ(t, disk.entropy->last_time, -30000);
  bool ready = random_generator_state() == generator_state::ready;
  u32 before = (u32)jiffies;
  add_disk_randomness(&disk);
  u32 after = (u32)jiffies;
  // A ready generator only mixes the event in; otherwise the event's tick is kept.
  if (ready)
    KT_EXPECT_EQ(t, disk.entropy->last_time, -30000);
  else
    KT_EXPECT_LE(t, (u32)disk.entropy->last_time - before, after - before);
  disk_entropy_free(&disk);
  KT_EXPECT_TRUE(t, disk.entropy == nullptr);
}

const struct sysctl_table *random_entry(const char *name) {
  for (const struct sysctl_table *e = random_sysctls; e->name; e++)
    if (!strcmp(e->name, name)) return e;
  return nullptr;
}

void read_entry(const struct sysctl_table *e, char *buf, size_t size) {
  size_t len = size - 1;
  s64 pos = 0;
  int ret = e->handler(e, 0, buf, &len, &pos);
  buf[ret ? 0 : len] = 0;
}

void t_uuid_sysctls(struct ktest *t) {
  const struct sysctl_table *boot_id = random_entry("boot_id"), *uuid = random_entry("uuid");
  KT_ASSERT_TRUE(t, boot_id && uuid);
  char a[64], b[64];
  read_entry(boot_id, a, sizeof(a));
  read_entry(boot_id, b, sizeof(b));
  KT_EXPECT_EQ(t, strlen(a), 37u);  // 36 characters and a newline
  KT_EXPECT_STREQ(t, a, b);
  read_entry(uuid, a, sizeof(a));
  read_entry(uuid, b, sizeof(b));
  KT_EXPECT_EQ(t, strlen(a), 37u);
  KT_EXPECT_NE(t, strcmp(a, b), 0);
  char text[] = "0\n";
  size_t len = 2;
  s64 pos = 0;
  KT_EXPECT_EQ(t, boot_id->handler(boot_id, 1, text, &len, &pos), -EPERM);
  KT_EXPECT_EQ(t, uuid->handler(uuid, 1, text, &len, &pos), -EPERM);
}

const struct ktest_case random_cases[] = {
    KTEST_CASE(t_interrupt_drain_credits),
    KTEST_CASE(t_early_urandom_warnings),
    KTEST_CASE(t_empty_generator_outputs),
    KTEST_CASE(t_interrupt_burst_credits),
    KTEST_CASE(t_credit_thresholds),
    KTEST_CASE(t_u32_batch),
    KTEST_CASE(t_get_random_bytes_lengths),
    KTEST_CASE(t_timing_credit),
    KTEST_CASE(t_disk_timing),
    KTEST_CASE(t_uuid_sysctls),
};

} // namespace

KTEST_SUITE(random, random_cases);
