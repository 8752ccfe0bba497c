// Keyed hashes for sequence numbers, timestamp offsets and ports: SipHash
// with keys drawn from the random pool on first use and never stored.
#include "net/secure_seq.h"
#include "net/tcp.h"
#include "nolvo/jiffies.h"
#include "nolvo/once.h"
#include "nolvo/random.h"
#include "nolvo/siphash.h"
#include "nolvo/timekeeping.h"

namespace {

siphash_key_t seq_port_key;
siphash_key_t timestamp_key;
bool timestamp_key_set;

void fill_key(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }
void fill_ts_key(siphash_key_t *key) {
  get_random_bytes(key, sizeof(*key));
  timestamp_key_set = true;
}

// One run-once site per key: a second site would fill its key again.
void seq_port_init() { DO_ONCE(fill_key, &seq_port_key); }
void timestamp_init() { DO_ONCE(fill_ts_key, &timestamp_key); }

// The clock term of initial sequence numbers: one step per 64 ns.
u32 seq_scale(u32 seq) { return seq + (u32)((u64)ktime_get_real() >> 6); }

u32 time_seed() { return (u32)(jiffies / 1000); }

} // namespace

u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport) {
  seq_port_init();
  u64 h = siphash_3u32(saddr, daddr, (u32)sport << 16 | dport, &seq_port_key);
  return seq_scale((u32)h);
}

u32 secure_tcpv6_seq(const u8 *saddr, const u8 *daddr, __be16 sport, __be16 dport) {
  seq_port_init();
  u8 block[36];
  for (int i = 0; i < 16; i++) {
    block[i] = saddr[i];
    block[16 + i] = daddr[i];
  }
  __builtin_memcpy(block + 32, &sport, 2);
  __builtin_memcpy(block + 34, &dport, 2);
  return seq_scale((u32)__siphash_unaligned(block, sizeof(block), &seq_port_key));
}

u32 secure_tcp_timestamp_offset(struct net_namespace *net, __be32 saddr, __be32 daddr) {
  if (tcp_net(net)->tcp_timestamps != 1) return 0;
  timestamp_init();
  return (u32)siphash_1u64((u64)daddr << 32 | saddr, &timestamp_key);
}

u32 secure_tcpv6_ts_off(struct net_namespace *net, const u8 *saddr, const u8 *daddr) {
  if (tcp_net(net)->tcp_timestamps != 1) return 0;
  timestamp_init();
  u8 block[32];
  for (int i = 0; i < 16; i++) {
    block[i] = saddr[i];
    block[16 + i] = daddr[i];
  }
  return (u32)__siphash_unaligned(block, sizeof(block), &timestamp_key);
}

u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport) {
  seq_port_init();
  // Four 32-bit words are hashed as two 64-bit ones, low word first.
  return siphash_2u64((u64)daddr << 32 | saddr, (u64)time_seed() << 32 | dport, &seq_port_key);
}

u64 secure_ipv6_port_ephemeral(const u8 *saddr, const u8 *daddr, __be16 dport) {
  seq_port_init();
  u8 block[38];
  for (int i = 0; i < 16; i++) {
    block[i] = saddr[i];
    block[16 + i] = daddr[i];
  }
  u32 seed = time_seed();
  __builtin_memcpy(block + 32, &seed, 4);
  __builtin_memcpy(block + 36, &dport, 2);
  return __siphash_unaligned(block, sizeof(block), &seq_port_key);
}

bool secure_timestamp_key_filled(void) { return timestamp_key_set; }
