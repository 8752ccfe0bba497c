// Pseudo-random numbers.  The shared generator runs the HalfSipHash round
// over four words keyed from the strong generator, re-keyed every 40 to 80
// seconds, with a noise word other code stirs; the caller-owned generator
// is L'Ecuyer's four-component Tausworthe generator (taus113).
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/notifier.h"
#include "nolvo/random.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/tsc.h"
#include "random32_internal.h"

// Produces fast random numbers from a shared four-word state and from states that callers own.
// Each shared draw mixes this noise word into the state, and a self-rearming timer replaces the
// state with words from the strong generator. Early init gives a first seed; late init arms the
// timer once strong randomness is ready. The shared state is accessed without a lock, so the code
// takes care to keep it from becoming all zero.
u32 net_rand_noise;
EXPORT_SYMBOL(net_rand_noise);

namespace {

constexpr u32 K0 = 0x6c796765, K1 = 0x74656462;

// One state on this single-processor build; never all zero, even before it is seeded.
constinit struct siprand_words prandom_shared = {{0, 0, K0, K1}};

// Rearranges the four words in place. The statement order is part of the function, and all-zero
// input yields all zero.
void sip_round(u32 &v0, u32 &v1, u32 &v2, u32 &v3) {
  v0 += v1;
  v1 = rol32(v1, 5);
  v2 += v3;
  v3 = rol32(v3, 8);
  v1 ^= v0;
  v0 = rol32(v0, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rol32(v3, 7);
  v2 += v1;
  v1 = rol32(v1, 13);
  v3 ^= v0;
  v1 ^= v2;
  v2 = rol32(v2, 16);
}

// v3 ^= m; two rounds; v0 ^= m.
void sip_mix(u32 &v0, u32 &v1, u32 &v2, u32 &v3, u32 m) {
  v3 ^= m;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= m;
}

// A word from the processor's random instruction, when it has one.
bool hardware_word(u32 *w) { return random_fill_from_arch(w, sizeof(*w)) == sizeof(*w); }

void reseed_timer_fn(struct wheel_timer *timer);
struct wheel_timer reseed_timer;

// Makes the timer due at once, so the first strong key arrives as soon as the random source is
// ready.
int prandom_ready(struct notifier_block *nb, unsigned long action, void *data) {
  mod_timer(&reseed_timer, jiffies);
  return 0;
}
struct notifier_block prandom_ready_nb = {.notifier_call = prandom_ready, .next = nullptr, .priority = 0};

} // namespace

u32 prandom_u32(void) {
  struct siprand_words &s = prandom_shared;
  u32 v0 = READ_ONCE(s.v[0]), v1 = READ_ONCE(s.v[1]), v2 = READ_ONCE(s.v[2]), v3 = READ_ONCE(s.v[3]);
  u32 n = READ_ONCE(net_rand_noise);
  // The work is done on local copies and written back word by word; the sum of two words is
  // returned, so no state word is exposed directly.
  sip_mix(v0, v1, v2, v3, n);
  WRITE_ONCE(s.v[0], v0);
  WRITE_ONCE(s.v[1], v1);
  WRITE_ONCE(s.v[2], v2);
  WRITE_ONCE(s.v[3], v3);
  return v1 + v3;
}

void prandom_bytes(void *buf, size_t n) {
  u8 *p = (u8 *)buf;
  for (; n >= sizeof(u32); n -= sizeof(u32), p += sizeof(u32)) {
    u32 w = prandom_u32();
    // Bytes go out lowest first: 0x04030201 gives 1, 2, 3, 4. A request for 6 bytes makes two
    // draws and drops the top half of the second.
    for (unsigned int i = 0; i < sizeof(u32); i++) p[i] = (u8)(w >> (8 * i));
  }
  if (n) {
    u32 w = prandom_u32();
    for (size_t i = 0; i < n; i++) p[i] = (u8)(w >> (8 * i));
  }
}

void prandom_add_noise(u32 a, u32 b, u32 c, u32 d) {
  // The old noise is folded into the input, so earlier contributions carry on into the new word.
  a ^= READ_ONCE(net_rand_noise);
  sip_round(a, b, c, d);
  WRITE_ONCE(net_rand_noise, d);
}

void prandom_seed(u32 entropy) {
  add_device_randomness(&entropy, sizeof(entropy));
  struct siprand_words &s = prandom_shared;
  u32 v0 = s.v[0], v1 = s.v[1], v2 = s.v[2], v3 = s.v[3];
  // Mixing repeats until no word is zero, which rules out the all-zero state.
  do {
    sip_mix(v0, v1, v2, v3, entropy);
  } while (!v0 || !v1 || !v2 || !v3);
  WRITE_ONCE(s.v[0], v0);
  WRITE_ONCE(s.v[1], v1);
  WRITE_ONCE(s.v[2], v2);
  WRITE_ONCE(s.v[3], v3);
}

// ---- seeding and re-keying -----------------------------------------------------------------------

namespace {

int __init prandom_init_early(void) {
  u32 v0, v1;
  // Each word falls back separately when the hardware gives none. v0 and v0 ^ K0 cannot both be
  // zero, so the state starts nonzero even if both fallbacks are 0.
  if (!hardware_word(&v0)) v0 = (u32)jiffies;
  if (!hardware_word(&v1)) v1 = (u32)rdtsc_read();
  u32 v2 = v0 ^ K0, v3 = v1 ^ K1;
  sip_mix(v0, v1, v2, v3, 0);  // processor 0
  prandom_shared = {{v0, v1, v2, v3}};
  return 0;
}
core_initcall(prandom_init_early);

void reseed_timer_fn(struct wheel_timer *timer) {
  // Re-keying comes first, so the next delay is drawn from the new state. The timer fires once per
  // arming and must be set again here.
  prandom_rekey();
  mod_timer(&reseed_timer, round_jiffies(jiffies + prandom_reseed_delay(prandom_u32())));
}

int __init prandom_init_late(void) {
  init_timer_key(&reseed_timer, reseed_timer_fn, 0, "prandom_reseed", nullptr);
  // The timer has to be initialised before this, since the notifier arms it. -EALREADY means the
  // source is already ready, so it is armed directly.
  if (random_ready_notifier_add(&prandom_ready_nb) == -EALREADY) mod_timer(&reseed_timer, jiffies);
  return 0;
}
late_initcall(prandom_init_late);

} // namespace

void prandom_rekey(void) {
  u32 v0 = get_random_u32(), v1 = get_random_u32();
  u32 v2 = v0 ^ K0, v3 = v1 ^ K1;
  // Each pass draws a further strong word, so four in all go into the key.
  for (int i = 0; i < 2; i++) sip_mix(v0, v1, v2, v3, get_random_u32());
  // A zero word would let a race with an output step reach the all-zero fixed point.
  struct siprand_words &s = prandom_shared;
  WRITE_ONCE(s.v[0], v0 ? v0 : 0xffffffffu);
  WRITE_ONCE(s.v[1], v1 ? v1 : 0xffffffffu);
  WRITE_ONCE(s.v[2], v2 ? v2 : 0xffffffffu);
  WRITE_ONCE(s.v[3], v3 ? v3 : 0xffffffffu);
}

// Scales r into 0 to 3999 with a 64-bit product: r = 0x80000000 adds 2000 and gives 6000 ticks.
unsigned long prandom_reseed_delay(u32 r) { return 4000ul + (unsigned long)(((u64)r * 4000) >> 32); }

struct siprand_words prandom_state_get(void) { return prandom_shared; }
void prandom_state_set(struct siprand_words w) { prandom_shared = w; }

// ---- the caller-owned generator --------------------------------------------------------------------

namespace {

// The mask `c` discards low bits, so a component below the mask's lowest set bit collapses: s1 = 1
// steps to 0 and stays there. The seeding minimums prevent this.
constexpr u32 taus(u32 s, unsigned int a, unsigned int b, u32 c, unsigned int d) {
  return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

// The smallest valid value of a component.
constexpr u32 taus_seed(u32 x, u32 m) { return x < m ? x + m : x; }

} // namespace

// Advances the caller's state without locking; equal states give equal sequences.
u32 prandom_u32_state(struct rnd_state *state) {
  state->s1 = taus(state->s1, 6, 13, 0xfffffffeu, 18);
  state->s2 = taus(state->s2, 2, 27, 0xfffffff8u, 2);
  state->s3 = taus(state->s3, 13, 21, 0xfffffff0u, 7);
  state->s4 = taus(state->s4, 3, 12, 0xffffff80u, 13);
  return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t n) {
  u8 *p = (u8 *)buf;
  for (; n >= sizeof(u32); n -= sizeof(u32), p += sizeof(u32)) {
    u32 w = prandom_u32_state(state);
    for (unsigned int i = 0; i < sizeof(u32); i++) p[i] = (u8)(w >> (8 * i));
  }
  if (n) {
    u32 w = prandom_u32_state(state);
    for (size_t i = 0; i < n; i++) p[i] = (u8)(w >> (8 * i));
  }
}

void rnd_state_seed(struct rnd_state *state, const u32 x[4]) {
  // Each minimum equals the lowest bit kept by that component's mask in prandom_u32_state, so the
  // two sets of constants must change together.
  state->s1 = taus_seed(x[0], 2);
  state->s2 = taus_seed(x[1], 8);
  state->s3 = taus_seed(x[2], 16);
  state->s4 = taus_seed(x[3], 128);
  for (int i = 0; i < 10; i++) prandom_u32_state(state);
}

// Fills the first element alone, for the single processor.
void prandom_seed_full_state(struct rnd_state *states) {
  u32 x[4];
  get_random_bytes(x, sizeof(x));
  rnd_state_seed(&states[0], x);  // processor 0
}
