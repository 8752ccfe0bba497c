/* Socket filters for the program tests, compiled by the host's clang for
 * the BPF target; each section is cut out as a bare instruction array. */
#define SEC(name) __attribute__((section(name), used))

typedef unsigned int u32;
typedef unsigned long long u64;

/* Keeps the first two bytes of every packet. */
SEC("socket_keep_two") int keep_two(void *ctx) { return 2; }

/* 64-bit arithmetic on stack values the compiler may not fold; the packet
 * keeps 1 to 4 bytes by the result. */
SEC("socket_mix") int mix(void *ctx) {
  volatile u64 v = 0x9e3779b97f4a7c15ULL;
  volatile u64 w = 0x0123456789abcdefULL;
  v ^= v << 13;
  v ^= v >> 7;
  v ^= v << 17;
  w = w * v + (w >> 3);
  v ^= w;
  return (int)(v & 3) + 1;
}

struct map_def {
  u32 type, key_size, value_size, max_entries, flags;
};
SEC("maps") struct map_def counts = {2, 4, 8, 1, 0};
static void *(*map_lookup)(void *map, const void *key) = (void *)1;

/* Counts packets in element 0 of an array map and keeps one byte. */
SEC("socket_count") int count(void *ctx) {
  u32 key = 0;
  u64 *value = map_lookup(&counts, &key);
  if (value) *value += 1;
  return 1;
}
