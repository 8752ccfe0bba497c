// The random-number generator.
//
// Entropy goes into a BLAKE2s pool; at 128 credited bits one extraction
// becomes the base key (early), at 256 a reseed makes the generator ready
// for good.  Output is ChaCha20 with fast key erasure: the first block of
// every use replaces the key it came from.  The base key is reseeded when
// it is a minute old (sooner in the first two minutes); the CPU key and the
// batches follow the base generation.  Interrupts feed a four-word pool
// that is drained into the main pool at most once a second or per 1024
// interrupts.  On this single processor, turning interrupts off is the
// whole locking.
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/blake2s.h"
#include "nolvo/bug.h"
#include "nolvo/chacha.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/gendisk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/signal.h"
#include "nolvo/uio.h"
#include "nolvo/kstrtox.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/utsname.h"
#include "nolvo/wait.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/tsc.h"
#include "random_internal.h"

#define POOL_BITS 256
#define POOL_READY_BITS 256
#define POOL_EARLY_BITS 128
#define RESEED_INTERVAL (60 * HZ)

namespace {

// The unkeyed 32-byte BLAKE2s start.
constexpr blake2s_state unkeyed_start() {
  blake2s_state s{};
  for (int i = 0; i < 8; i++) s.h[i] = blake2s_iv[i];
  s.h[0] ^= 0x01010000u | BLAKE2S_HASH_SIZE;
  s.outlen = BLAKE2S_HASH_SIZE;
  return s;
}

struct entropy_pool {
  struct blake2s_state hash;
  u32 credited_bits;
};
constinit entropy_pool input_pool = {unkeyed_start(), 0};

constinit u32 crng_state = (u32)generator_state::empty;

struct base_generator {
  u8 key[CHACHA_KEY_SIZE];
  unsigned long birth;
  u32 generation;
};
constinit base_generator base_crng = {{}, 0, 0};

struct cpu_generator {
  u8 key[CHACHA_KEY_SIZE];
  u32 generation;
};
constinit cpu_generator cpu_crng = {{}, 0xffffffffu};

// Readers waiting for readiness, the random devices' async readers, and
// the once-only readiness chain.
DECLARE_WAIT_QUEUE_HEAD(ready_waitq);
constinit struct notifier_block *ready_notifiers;

constinit bool early_boot_reseeds = true;
constinit bool trust_cpu, trust_bootloader;

bool crng_ready() { return READ_ONCE(crng_state) > (u32)generator_state::early; }

u32 cycles32() { return (u32)rdtsc_read(); }

bool arch_seed_word(u32 *v) {
  if (!boot_cpu_has(X86_FEATURE_RDSEED)) return false;
  bool ok;
  __asm__ __volatile__("rdseed %0; setc %1" : "=r"(*v), "=qm"(ok));
  return ok;
}

bool arch_random_word(u32 *v) {
  if (!boot_cpu_has(X86_FEATURE_RDRAND)) return false;
  for (int tries = 0; tries < 10; tries++) {
    bool ok;
    __asm__ __volatile__("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok));
    if (ok) return true;
  }
  return false;
}

// A word from the seed instruction, else the random instruction, else the
// cycle counter (false then: no processor entropy).
bool arch_or_cycles_word(u32 *v) {
  if (arch_seed_word(v) || arch_random_word(v)) return true;
  *v = cycles32();
  return false;
}

void pool_mix(const void *buf, size_t len) {
  unsigned long flags;
  local_irq_save(flags);
  blake2s_update(&input_pool.hash, buf, len);
  local_irq_restore(flags);
}

constinit u32 pool_extractions;

// Hashes the pool into 32 bytes and rekeys it, so that the output reveals
// nothing about what the pool goes on to hold.
void pool_extract_seed(u8 out[32]) {
  __atomic_fetch_add(&pool_extractions, 1, __ATOMIC_RELAXED);
  struct {
    u32 words[8];
    u32 counter;
  } block;
  static_assert(sizeof(block) == 36);
  u8 seed[BLAKE2S_HASH_SIZE], next[BLAKE2S_HASH_SIZE];
  for (u32 &w : block.words) arch_or_cycles_word(&w);
  unsigned long flags;
  local_irq_save(flags);
  blake2s_final(&input_pool.hash, seed);
  block.counter = 0;
  blake2s(next, &block, seed, sizeof(next), sizeof(block), sizeof(seed));
  blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next, sizeof(next));
  local_irq_restore(flags);
  memzero_explicit(next, sizeof(next));
  block.counter = 1;
  blake2s(out, &block, seed, BLAKE2S_HASH_SIZE, sizeof(block), sizeof(seed));
  memzero_explicit(seed, sizeof(seed));
  memzero_explicit(&block, sizeof(block));
}

} // namespace

void generator_reseed(void) {
  u8 key[CHACHA_KEY_SIZE];
  pool_extract_seed(key);
  unsigned long flags;
  local_irq_save(flags);
  memcpy(base_crng.key, key, sizeof(key));
  u32 next = base_crng.generation + 1;
  base_crng.generation = next == 0xffffffffu ? 0 : next;
  base_crng.birth = jiffies;
  if (!crng_ready()) WRITE_ONCE(crng_state, (u32)generator_state::ready);
  local_irq_restore(flags);
  memzero_explicit(key, sizeof(key));
}

namespace {

// One ChaCha20 block from `key`: its first half replaces the key, `len`
// bytes of the second half go to `out`.  The state keeps the old key.
void generator_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 state[CHACHA_STATE_WORDS], u8 *out, size_t len) {
  u8 first_block[CHACHA_BLOCK_SIZE];
  BUG_ON(len > 32);
  memcpy(state, chacha_constants, sizeof(chacha_constants));
  memcpy(state + 4, key, CHACHA_KEY_SIZE);
  memset(state + 12, 0, 16);
  chacha_block_generic(state, first_block, 20);
  memcpy(key, first_block, CHACHA_KEY_SIZE);
  memcpy(out, first_block + CHACHA_KEY_SIZE, len);
  memzero_explicit(first_block, sizeof(first_block));
}

unsigned long reseed_interval() {
  if (!READ_ONCE(early_boot_reseeds)) return RESEED_INTERVAL;
  unsigned long uptime = (jiffies - INITIAL_JIFFIES) / HZ;
  if (uptime >= 120) {
    WRITE_ONCE(early_boot_reseeds, false);
    return RESEED_INTERVAL;
  }
  return max(1UL, uptime / 2) * HZ;
}

void generator_make_state(u32 state[CHACHA_STATE_WORDS], u8 *out, size_t len) {
  unsigned long flags;
  if (!crng_ready()) {
    local_irq_save(flags);
    if (!crng_ready()) {
      if (crng_state == (u32)generator_state::empty) pool_extract_seed(base_crng.key);
      generator_key_erasure(base_crng.key, state, out, len);
      local_irq_restore(flags);
      return;
    }
    local_irq_restore(flags);
  }
  if (time_after(jiffies, READ_ONCE(base_crng.birth) + reseed_interval())) generator_reseed();
  local_irq_save(flags);
  if (cpu_crng.generation != base_crng.generation) {
    generator_key_erasure(base_crng.key, state, cpu_crng.key, sizeof(cpu_crng.key));
    cpu_crng.generation = base_crng.generation;
  }
  generator_key_erasure(cpu_crng.key, state, out, len);
  local_irq_restore(flags);
}

// The next block of a state, carrying a wrapped counter into word 13.
void chacha20_next_block(u32 state[CHACHA_STATE_WORDS], u8 *block) {
  chacha_block_generic(state, block, 20);
  if (state[12] == 0) ++state[13];
}

void notify_ready() {
  unsigned long flags;
  local_irq_save(flags);
  for (struct notifier_block *nb = ready_notifiers; nb; nb = nb->next) nb->notifier_call(nb, 0, nullptr);
  local_irq_restore(flags);
}

} // namespace

// Warnings of early urandom reads.
constinit int random_ratelimit_disable;
constinit struct ratelimit_record urandom_warning_limit = RATELIMIT_RECORD_INIT_FLAGS(HZ, 3, RATELIMIT_MSG_ON_RELEASE);
constinit int urandom_warnings_left = 10;
constinit atomic_t urandom_warnings_missed = ATOMIC_INIT(0);
constinit struct fasync_entry *random_fasync;

bool rng_is_initialized(void) { return crng_ready(); }
generator_state random_generator_state(void) { return (generator_state)READ_ONCE(crng_state); }
u32 random_credited_bits(void) { return READ_ONCE(input_pool.credited_bits); }
struct wait_queue_head *random_ready_waitq(void) { return &ready_waitq; }

void pool_credit_bits(u32 bits) {
  if (!bits) return;
  const u32 add = min(bits, (u32)POOL_BITS);
  u32 old = READ_ONCE(input_pool.credited_bits), next;
  do {
    next = min(old + add, (u32)POOL_BITS);
  } while (!__try_cmpxchg(&input_pool.credited_bits, &old, next));

  if (old < POOL_READY_BITS && next >= POOL_READY_BITS) {
    generator_reseed();
    notify_ready();
    wake_up_interruptible_all(&ready_waitq);
    kill_fasync(&random_fasync, SIGIO, POLL_IN);
    pr_notice("random: crng init done\n");
    if (int missed = atomic_read(&urandom_warnings_missed))
      pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n", missed);
  } else if (old < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
    unsigned long flags;
    local_irq_save(flags);
    if (crng_state == (u32)generator_state::empty) {
      pool_extract_seed(base_crng.key);
      WRITE_ONCE(crng_state, (u32)generator_state::early);
    }
    local_irq_restore(flags);
  }
}

void get_random_bytes(void *buf, size_t len) {
  u32 state[CHACHA_STATE_WORDS];
  u8 tmp[CHACHA_BLOCK_SIZE];
  u8 *p = (u8 *)buf;
  if (!len) return;
  size_t first = min(len, (size_t)32);
  generator_make_state(state, p, first);
  p += first;
  len -= first;
  while (len >= CHACHA_BLOCK_SIZE) {
    chacha20_next_block(state, p);
    p += CHACHA_BLOCK_SIZE;
    len -= CHACHA_BLOCK_SIZE;
  }
  if (len) {
    chacha20_next_block(state, tmp);
    memcpy(p, tmp, len);
    memzero_explicit(tmp, sizeof(tmp));
  }
  memzero_explicit(state, sizeof(state));
}

namespace {

// Values served one at a time from a 96-byte refill; a reseed (a new base
// generation) discards what is left.  Before readiness the batches serve
// too: while the generator is empty every refill is one extraction of the
// pool, shared by a batch's worth of values, and the reseed that readies
// the generator discards what they still hold.
template <typename T, unsigned int N> struct random_batch {
  T values[N];
  u32 generation;
  u32 position;
};
constinit random_batch<u32, 24> u32_batch = {{}, 0xffffffffu, 24};
constinit random_batch<u64, 12> u64_batch = {{}, 0xffffffffu, 12};
static_assert(sizeof(u32_batch.values) == 96 && sizeof(u64_batch.values) == 96);

template <typename T, unsigned int N> T batch_take(random_batch<T, N> &b) {
  T v;
  unsigned long flags;
  local_irq_save(flags);
  if (b.position >= N || b.generation != READ_ONCE(base_crng.generation)) {
    get_random_bytes(b.values, sizeof(b.values));
    b.position = 0;
    b.generation = base_crng.generation;
  }
  v = b.values[b.position];
  b.values[b.position++] = 0;
  local_irq_restore(flags);
  return v;
}

} // namespace

u32 get_random_u32(void) { return batch_take(u32_batch); }
u64 get_random_u64(void) { return batch_take(u64_batch); }
u32 random_u32_batch_position(void) { return u32_batch.position; }
u32 random_pool_extractions(void) { return READ_ONCE(pool_extractions); }

ssize_t random_bytes_to_user(struct iov_iter *iter) {
  u32 state[CHACHA_STATE_WORDS];
  u8 block[CHACHA_BLOCK_SIZE];
  size_t len = iov_iter_count(iter);
  ssize_t ret = 0;
  if (!len) return 0;
  // The output overwrites the state's own key, so a copy that sleeps
  // holds no key still in use.
  generator_make_state(state, (u8 *)&state[4], CHACHA_KEY_SIZE);
  if (len <= CHACHA_KEY_SIZE) {
    ret = (ssize_t)copy_to_iter(&state[4], len, iter);
    goto out;
  }
  for (;;) {
    chacha20_next_block(state, block);
    size_t copied = copy_to_iter(block, sizeof(block), iter);
    ret += (ssize_t)copied;
    if (!iov_iter_count(iter) || copied != sizeof(block)) break;
    if (ret % 4096 == 0) {
      if (task_signal_pending(current_task)) break;
      _cond_resched();
    }
  }
  memzero_explicit(block, sizeof(block));
out:
  memzero_explicit(state, sizeof(state));
  return ret ? ret : -EFAULT;
}

ssize_t pool_write_user(struct iov_iter *iter) {
  u8 block[BLAKE2S_BLOCK_SIZE];
  ssize_t ret = 0;
  if (!iov_iter_count(iter)) return 0;
  for (;;) {
    size_t copied = copy_from_iter(block, sizeof(block), iter);
    ret += (ssize_t)copied;
    pool_mix(block, copied);
    if (!iov_iter_count(iter) || copied != sizeof(block)) break;
    if (ret % 4096 == 0) {
      if (task_signal_pending(current_task)) break;
      _cond_resched();
    }
  }
  memzero_explicit(block, sizeof(block));
  return ret ? ret : -EFAULT;
}

// ---- the interrupt pool ---------------------------------------------------------------------------

namespace {

struct interrupt_pool {
  u32 s[4];
  unsigned long last_drain;
  u32 count;
  struct wheel_timer drain_timer;
};
void interrupt_pool_drain(struct wheel_timer *);
// Never drained yet: the first drain may come a second after start.
constinit interrupt_pool irq_pool = {
    {0, 0, 0x6c796765, 0x74656462}, INITIAL_JIFFIES, 0, {{nullptr, nullptr}, 0, interrupt_pool_drain, 0}};

#define DRAIN_PENDING 0x80000000u

// The HalfSipHash round.
void half_sip_round(u32 *s) {
  s[0] += s[1]; s[1] = rol32(s[1], 5); s[1] ^= s[0]; s[0] = rol32(s[0], 16);
  s[2] += s[3]; s[3] = rol32(s[3], 8); s[3] ^= s[2];
  s[0] += s[3]; s[3] = rol32(s[3], 7); s[3] ^= s[0];
  s[2] += s[1]; s[1] = rol32(s[1], 13); s[1] ^= s[2]; s[2] = rol32(s[2], 16);
}

void interrupt_pool_mix(u32 x, u32 y) {
  u32 *s = irq_pool.s;
  s[3] ^= x;
  half_sip_round(s);
  s[0] ^= x;
  s[3] ^= y;
  half_sip_round(s);
  s[0] ^= y;
}

// The events of a drain give 1 credited bit per 64, from 1 to 64.
u32 drain_credit(u32 count) { return clamp((count & 0xffffu) / 64, 1u, 64u); }

void interrupt_pool_drain(struct wheel_timer *) {
  u32 copy[2];
  unsigned long flags;
  local_irq_save(flags);
  copy[0] = irq_pool.s[0];
  copy[1] = irq_pool.s[1];
  u32 count = irq_pool.count;
  irq_pool.count = 0;
  irq_pool.last_drain = jiffies;
  local_irq_restore(flags);
  pool_mix(copy, sizeof(copy));
  if (!crng_ready()) pool_credit_bits(drain_credit(count));
  memzero_explicit(copy, sizeof(copy));
}

// Counts one interrupt and schedules a drain when enough events have come
// or a second has passed.
void interrupt_pool_count() {
  irq_pool.count++;
  if (irq_pool.count & DRAIN_PENDING) return;
  if (irq_pool.count < 1024 && !time_after(jiffies, irq_pool.last_drain + HZ)) return;
  irq_pool.count |= DRAIN_PENDING;
  if (!timer_pending(&irq_pool.drain_timer)) mod_timer(&irq_pool.drain_timer, jiffies);
}

} // namespace

void add_interrupt_randomness(int irq) {
  struct saved_regs *regs = get_irq_regs();
  u32 ip = regs ? (u32)regs->ip : (u32)(unsigned long)__builtin_return_address(0);
  interrupt_pool_mix(cycles32(), ip ^ __builtin_bswap32((u32)irq));
  interrupt_pool_count();
}

// ---- event timing ---------------------------------------------------------------------------------

namespace {

constinit timing_state input_timing = {(s32)0xffff8ad0, 0, 0};
constinit u8 last_input_value;

// The bits an event is worth: from the smallest of the first, second and
// third differences of its tick times, at most 11.
u32 timing_bits(timing_state *st, s32 now) {
  s32 delta = now - st->last_time;
  st->last_time = now;
  s32 delta2 = delta - st->last_delta;
  st->last_delta = delta;
  s32 delta3 = delta2 - st->last_delta2;
  st->last_delta2 = delta2;
  u32 a = (u32)(delta < 0 ? -delta : delta), b = (u32)(delta2 < 0 ? -delta2 : delta2),
      c = (u32)(delta3 < 0 ? -delta3 : delta3);
  u32 m = min(a, min(b, c));
  return min((u32)fls(m >> 1), 11u);
}

void timing_randomness_add(timing_state *st, u32 number) {
  u32 entropy = cycles32();
  s32 now = (s32)jiffies;
  if (in_hardirq()) {
    interrupt_pool_mix(entropy, number);
  } else {
    unsigned long flags;
    local_irq_save(flags);
    blake2s_update(&input_pool.hash, &entropy, sizeof(entropy));
    blake2s_update(&input_pool.hash, &number, sizeof(number));
    local_irq_restore(flags);
  }
  if (crng_ready()) return;
  u32 bits = timing_bits(st, now);
  // An event in an interrupt weighs as many interrupts as its bits are
  // worth; the interrupt's own count decides when the pool drains.
  if (in_hardirq())
    irq_pool.count += max(1u, bits * 64) - 1;
  else
    pool_credit_bits(bits);
}

} // namespace

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) {
  if ((u8)value == last_input_value) return;
  last_input_value = (u8)value;
  timing_randomness_add(&input_timing, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// Disk completions: each disk has its own timing, first time -30000.
void add_disk_randomness(struct gendisk *disk) {
  if (!disk || !disk->entropy) return;
  timing_randomness_add(disk->entropy, 0x100 + (u32)disk_devt(disk));
}

void disk_entropy_init(struct gendisk *disk) {
  auto *st = (timing_state *)kzalloc(sizeof(timing_state), GFP_KERNEL);
  if (!st) return;
  st->last_time = (s32)0xffff8ad0;
  disk->entropy = st;
}

void disk_entropy_free(struct gendisk *disk) {
  kfree(disk->entropy);
  disk->entropy = nullptr;
}

u32 random_timing_bits_for_test(s32 now, s32 last_time, s32 last_delta, s32 last_delta2) {
  timing_state st = {last_time, last_delta, last_delta2};
  return timing_bits(&st, now);
}

// ---- other inputs ---------------------------------------------------------------------------------

void add_device_randomness(const void *buf, size_t n) {
  u32 c = cycles32();
  unsigned long flags;
  local_irq_save(flags);
  blake2s_update(&input_pool.hash, &c, sizeof(c));
  blake2s_update(&input_pool.hash, buf, n);
  local_irq_restore(flags);
}

void add_hwgenerator_randomness(const void *buf, size_t n, size_t entropy_bits) {
  pool_mix(buf, n);
  if (!crng_ready()) pool_credit_bits((u32)min(entropy_bits, (size_t)POOL_BITS));
  if (!kthread_should_stop() && crng_ready()) schedule_timeout_interruptible(RESEED_INTERVAL);
}

void add_bootloader_randomness(const void *buf, size_t n) {
  pool_mix(buf, n);
  if (trust_bootloader && !crng_ready()) pool_credit_bits((u32)min(n * 8, (size_t)POOL_BITS));
}

int random_ready_notifier_add(struct notifier_block *nb) {
  if (crng_ready()) return -EALREADY;
  unsigned long flags;
  local_irq_save(flags);
  int ret = -EALREADY;
  if (!crng_ready()) {
    struct notifier_block **link = &ready_notifiers;
    while (*link && (*link)->priority >= nb->priority) link = &(*link)->next;
    nb->next = *link;
    *link = nb;
    ret = 0;
  }
  local_irq_restore(flags);
  return ret;
}

void random_ready_notifier_remove(struct notifier_block *nb) {
  unsigned long flags;
  local_irq_save(flags);
  for (struct notifier_block **link = &ready_notifiers; *link; link = &(*link)->next)
    if (*link == nb) {
      *link = nb->next;
      break;
    }
  local_irq_restore(flags);
}

// ---- waiting --------------------------------------------------------------------------------------

namespace {

// Credits one bit per tick while a reader spins below.
void jitter_timer_tick(struct wheel_timer *) {
  if (!crng_ready()) pool_credit_bits(1);
}

// Where nothing else feeds the pool (a virtual machine without devices), a
// waiting reader hashes cycle-counter samples taken around the scheduler
// while a tick timer credits them.
void jitter_entropy_collect() {
  u32 sample = cycles32();
  if (sample == cycles32()) return;
  struct wheel_timer timer;
  init_timer_key(&timer, jitter_timer_tick, 0, "jitter", nullptr);
  while (!crng_ready() && !task_signal_pending(current_task)) {
    // Due now: it runs at the next tick.
    if (!timer_pending(&timer)) mod_timer(&timer, jiffies);
    pool_mix(&sample, sizeof(sample));
    schedule();
    sample = cycles32();
  }
  del_timer(&timer);
  pool_mix(&sample, sizeof(sample));
}

} // namespace

int wait_for_random_bytes(void) {
  while (!crng_ready()) {
    jitter_entropy_collect();
    struct wait_entry we;
    init_wait_entry(&we, 0);
    prepare_to_wait_event(&ready_waitq, &we, TASK_INTERRUPTIBLE);
    if (!crng_ready() && !task_signal_pending(current_task)) schedule_timeout(HZ);
    finish_wait(&ready_waitq, &we);
    if (crng_ready()) break;
    if (task_signal_pending(current_task)) return -ERESTARTSYS;
  }
  return 0;
}

// ---- start-up -------------------------------------------------------------------------------------

static int __init parse_trust_cpu(char *arg) { return kstrtobool(arg, &trust_cpu); }
early_param("random.trust_cpu", parse_trust_cpu);
static int __init parse_trust_bootloader(char *arg) { return kstrtobool(arg, &trust_bootloader); }
early_param("random.trust_bootloader", parse_trust_bootloader);

void __init random_start(const char *cmdline) {
  s64 now = ktime_get_real();
  u32 arch_bits = 16 * 32;
  for (int i = 0; i < 16; i++) {
    u32 w;
    if (!arch_or_cycles_word(&w)) arch_bits -= 32;
    pool_mix(&w, sizeof(w));
  }
  pool_mix(&now, sizeof(now));
  static_assert(sizeof(struct new_utsname) == 390);
  pool_mix(utsname(), sizeof(struct new_utsname));
  pool_mix(cmdline, strlen(cmdline));
  if (crng_ready())
    generator_reseed();
  else if (trust_cpu)
    pool_credit_bits(arch_bits);
}

size_t random_fill_from_arch(void *buf, size_t count) {
  u8 *p = (u8 *)buf;
  size_t done = 0;
  while (done < count) {
    u32 w;
    // The random instruction alone (up to 10 attempts a word): the seed
    // instruction is for the pool's own seeding.
    if (!arch_random_word(&w)) break;
    size_t n = min(count - done, sizeof(w));
    memcpy(p + done, &w, n);
    done += n;
  }
  return done;
}
