// The keyless and prefix map kinds through raw bpf() calls: queue and stack
// order and fullness, the longest-prefix-match trie (edge cases, then a
// table of random prefixes whose answers a host-side model computed), the
// ring buffer drained by a consumer through its mapped pages, and the
// stack-trace map's user commands.
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "trie_fixture.h"

namespace {

enum : long { MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, MAP_DELETE = 3, MAP_NEXT_KEY = 4, PROG_LOAD = 5,
              TEST_RUN = 10, LOOKUP_DELETE = 21 };
enum : uint32_t { STACK_TRACE = 7, LPM_TRIE = 11, QUEUE = 22, STACK = 23, RINGBUF = 27, XDP = 6 };
enum : long { EPERM = -1, ENOENT = -2, E2BIG = -7, EINVAL = -22, ENOSPC = -28, EOPNOTSUPP = -95, ENOTSUPP = -524 };
constexpr uint32_t NO_PREALLOC = 0x1;
constexpr uint8_t MOV64_K = 0xb7, MOV64_X = 0xbf, ST_W = 0x62, ST_B = 0x72, ST_DW = 0x7a, ADD64_K = 0x07,
                  JEQ_K = 0x15, CALL = 0x85, EXIT = 0x95, LDDW = 0x18;

// ---- queue and stack ----------------------------------------------------------------------------

long push(long fd, uint32_t v, uint64_t flags = 0) { return map_elem(MAP_UPDATE, fd, nullptr, &v, flags); }
long pop(long fd, uint32_t *v) { return map_elem(LOOKUP_DELETE, fd, nullptr, v); }
long peek(long fd, uint32_t *v) { return map_elem(MAP_LOOKUP, fd, nullptr, v); }

void queue_stack_order() {
  struct kind_case {
    uint32_t type;
    uint32_t order[3];      // pops after pushing 1, 2, 3 into three slots
    uint32_t overwrite[2];  // pops after pushing 1, 2 into two slots, then 3 over the oldest
  };
  const kind_case kinds[] = {{QUEUE, {1, 2, 3}, {2, 3}}, {STACK, {3, 2, 1}, {3, 2}}};
  for (const kind_case &k : kinds) {
    long fd = map_create(k.type, 0, 4, 3);
    TAP_EXPECT_GT(fd, 0);
    for (uint32_t v = 1; v <= 3; v++) TAP_EXPECT_EQ(push(fd, v), 0);
    TAP_EXPECT_EQ(push(fd, 4), E2BIG);
    uint32_t v = 0;
    TAP_EXPECT_EQ(peek(fd, &v), 0);
    TAP_EXPECT_EQ(v, k.order[0]);
    for (uint32_t expect : k.order) {
      v = 0;
      TAP_EXPECT_EQ(pop(fd, &v), 0);
      TAP_EXPECT_EQ(v, expect);
    }
    v = 0xdeadbeef;
    TAP_EXPECT_EQ(pop(fd, &v), ENOENT);
    TAP_EXPECT_EQ(peek(fd, &v), ENOENT);
    sys::close((int)fd);

    fd = map_create(k.type, 0, 4, 2);
    TAP_EXPECT_EQ(push(fd, 1), 0);
    TAP_EXPECT_EQ(push(fd, 2), 0);
    TAP_EXPECT_EQ(push(fd, 3), E2BIG);
    TAP_EXPECT_EQ(push(fd, 3, 2), 0);  // UPDATE_EXIST drops the oldest
    for (uint32_t expect : k.overwrite) {
      TAP_EXPECT_EQ(pop(fd, &v), 0);
      TAP_EXPECT_EQ(v, expect);
    }
    TAP_EXPECT_EQ(push(fd, 5, 1), EINVAL);  // UPDATE_NOEXIST
    TAP_EXPECT_EQ(push(fd, 5, 4), EINVAL);
    // Many rounds wrap the ring's indexes.
    for (uint32_t i = 0; i < 10; i++) {
      TAP_EXPECT_EQ(push(fd, i), 0);
      TAP_EXPECT_EQ(pop(fd, &v), 0);
      TAP_EXPECT_EQ(v, i);
    }
    uint32_t key = 0;
    TAP_EXPECT_EQ(map_elem(MAP_DELETE, fd, nullptr, nullptr), EINVAL);
    TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, nullptr, &key), EINVAL);
    TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, fd, &key, &v), EINVAL);  // a key address where none exists
    sys::close((int)fd);
  }
}

void queue_stack_rules() {
  TAP_EXPECT_EQ(map_create(QUEUE, 4, 4, 2), EINVAL);
  TAP_EXPECT_EQ(map_create(QUEUE, 0, 0, 2), EINVAL);
  TAP_EXPECT_EQ(map_create(STACK, 0, 4, 0), EINVAL);
  TAP_EXPECT_EQ(map_create(STACK, 0, 4194305, 1), E2BIG);
  TAP_EXPECT_EQ(map_create(QUEUE, 0, 4, 2, NO_PREALLOC), EINVAL);
  TAP_EXPECT_EQ(map_create(STACK, 0, 4, 2, 0x180), EINVAL);  // programs read-only and write-only
  long fd = map_create(QUEUE, 0, 4, 2, 0x4);
  TAP_EXPECT_GT(fd, 0);
  sys::close((int)fd);
}

// ---- trie ---------------------------------------------------------------------------------------

struct v4_key {
  uint32_t prefixlen;
  uint8_t data[4];
};

v4_key key_of(uint32_t len, uint32_t net) {
  return {len, {(uint8_t)(net >> 24), (uint8_t)(net >> 16), (uint8_t)(net >> 8), (uint8_t)net}};
}
long trie_put(long fd, uint32_t len, uint32_t net, uint32_t value, uint64_t flags = 0) {
  v4_key k = key_of(len, net);
  return map_elem(MAP_UPDATE, fd, &k, &value, flags);
}
long trie_get(long fd, uint32_t addr) {
  v4_key k = key_of(32, addr);
  uint32_t v = 0;
  long r = map_elem(MAP_LOOKUP, fd, &k, &v);
  return r ? r : (long)v;
}
long trie_del(long fd, uint32_t len, uint32_t net) {
  v4_key k = key_of(len, net);
  return map_elem(MAP_DELETE, fd, &k, nullptr);
}

void trie_rules() {
  TAP_EXPECT_EQ(map_create(LPM_TRIE, 8, 4, 4), EINVAL);  // preallocation
  TAP_EXPECT_EQ(map_create(LPM_TRIE, 4, 4, 4, NO_PREALLOC), EINVAL);
  TAP_EXPECT_EQ(map_create(LPM_TRIE, 261, 4, 4, NO_PREALLOC), EINVAL);
  TAP_EXPECT_EQ(map_create(LPM_TRIE, 8, 0, 4, NO_PREALLOC), EINVAL);
  TAP_EXPECT_EQ(map_create(LPM_TRIE, 8, 4, 4, NO_PREALLOC | 0x40), EINVAL);
  TAP_EXPECT_EQ(map_create(LPM_TRIE, 8, 4, 4, NO_PREALLOC | 0x180), EINVAL);
  long fd = map_create(LPM_TRIE, 260, 4, 4, NO_PREALLOC);
  TAP_EXPECT_GT(fd, 0);
  sys::close((int)fd);
}

void trie_matches() {
  long fd = map_create(LPM_TRIE, 8, 4, 3, NO_PREALLOC);
  TAP_EXPECT_GT(fd, 0);
  TAP_EXPECT_EQ(trie_put(fd, 8, 0x0a000000, 8), 0);
  TAP_EXPECT_EQ(trie_put(fd, 16, 0x0a010000, 16), 0);
  TAP_EXPECT_EQ(trie_get(fd, 0x0a010203), 16);
  TAP_EXPECT_EQ(trie_get(fd, 0x0a020001), 8);
  TAP_EXPECT_EQ(trie_get(fd, 0x0b000001), ENOENT);
  TAP_EXPECT_EQ(trie_put(fd, 8, 0x0b000000, 11), 0);
  TAP_EXPECT_EQ(trie_get(fd, 0x0b000001), 11);
  // Full: even the replacement of a stored prefix is refused.
  TAP_EXPECT_EQ(trie_put(fd, 8, 0x0a000000, 9), ENOSPC);
  TAP_EXPECT_EQ(trie_put(fd, 33, 0, 1), EINVAL);
  TAP_EXPECT_EQ(trie_del(fd, 33, 0), EINVAL);
  TAP_EXPECT_EQ(trie_put(fd, 8, 0x0a000000, 9, 3), EINVAL);
  // Keys come out children first: 10.1/16, 10/8 (under the /7 branch), 11/8.
  v4_key k = key_of(33, 0), next = {};
  const uint32_t walk[][2] = {{16, 0x0a010000}, {8, 0x0a000000}, {8, 0x0b000000}};
  TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, &k, &next), 0);  // an over-long key gives the first
  TAP_EXPECT_EQ(next.prefixlen, walk[0][0]);
  for (int i = 1; i < 3; i++) {
    k = next;
    TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, &k, &next), 0);
    TAP_EXPECT_EQ(next.prefixlen, walk[i][0]);
    TAP_EXPECT_EQ(next.data[0], (uint8_t)(walk[i][1] >> 24));
  }
  k = next;
  TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, &k, &next), ENOENT);
  TAP_EXPECT_EQ(trie_del(fd, 8, 0x0b000000), 0);
  TAP_EXPECT_EQ(trie_del(fd, 8, 0x0b000000), ENOENT);
  TAP_EXPECT_EQ(trie_get(fd, 0x0b000001), ENOENT);
  TAP_EXPECT_EQ(trie_del(fd, 7, 0x0a000000), ENOENT);  // the branch point is gone, never a value
  TAP_EXPECT_EQ(trie_put(fd, 0, 0, 99), 0);             // the default route matches everything
  TAP_EXPECT_EQ(trie_get(fd, 0xc0000201), 99);
  TAP_EXPECT_EQ(trie_get(fd, 0x0a010203), 16);
  TAP_EXPECT_EQ(trie_del(fd, 16, 0x0a010000), 0);
  TAP_EXPECT_EQ(trie_get(fd, 0x0a010203), 8);
  sys::close((int)fd);
}

void trie_against_model() {
  using namespace trie_fixture;
  constexpr uint32_t n = sizeof(prefixes) / sizeof(prefixes[0]);
  long fd = map_create(LPM_TRIE, 8, 4, n, NO_PREALLOC);
  TAP_EXPECT_GT(fd, 0);
  for (const prefix &p : prefixes) TAP_EXPECT_EQ(trie_put(fd, p.len, p.net, p.value), 0);
  int wrong = 0;
  for (const query &q : queries)
    if (trie_get(fd, q.addr) != (q.before < 0 ? (long)ENOENT : (long)q.before)) wrong++;
  TAP_EXPECT_EQ(wrong, 0);
  // Every stored key comes out of the walk exactly once.
  uint32_t seen = 0;
  v4_key k = {}, next = {};
  for (long r = map_elem(MAP_NEXT_KEY, fd, nullptr, &next); r == 0; r = map_elem(MAP_NEXT_KEY, fd, &k, &next)) {
    k = next;
    if (++seen > n) break;
  }
  TAP_EXPECT_EQ(seen, n);
  for (const prefix &p : deleted) TAP_EXPECT_EQ(trie_del(fd, p.len, p.net), 0);
  wrong = 0;
  for (const query &q : queries)
    if (trie_get(fd, q.addr) != (q.after < 0 ? (long)ENOENT : (long)q.after)) wrong++;
  TAP_EXPECT_EQ(wrong, 0);
  sys::close((int)fd);
}

// ---- ring buffer --------------------------------------------------------------------------------

constexpr uint32_t BUSY = 0x80000000u, DISCARDED = 0x40000000u;

struct program {
  insn code[32];
  uint32_t n = 0;
  void add(insn i) { code[n++] = i; }
  void map(long fd) {
    add(I(LDDW, 1, 1, 0, (int32_t)fd));
    add(I(0));
  }
};

long load(const program &p) {
  return prog_load(XDP, p.code, p.n);
}

// One test run on a 60-byte packet: the program's return value.
long run(long prog) { return run_on_zero_packet(prog); }

// Reserves a record of `size` bytes, marks its first and last words (one
// byte for a short record), then submits or discards it: 2, or 1 when
// there was no room.
long record_program(long ring, uint32_t size, uint32_t mark, bool discard, uint32_t reserve_flags = 0) {
  program p;
  p.map(ring);
  p.add(I(MOV64_K, 2, 0, 0, (int32_t)size));
  p.add(I(MOV64_K, 3, 0, 0, (int32_t)reserve_flags));
  p.add(I(CALL, 0, 0, 0, 131));
  uint32_t branch = p.n;
  p.add(I(JEQ_K, 0, 0, 0, 0));
  if (size >= 8) {
    p.add(I(ST_W, 0, 0, 0, (int32_t)mark));
    p.add(I(ST_W, 0, 0, (int16_t)(size - 4), (int32_t)(mark + 1)));
  } else {
    p.add(I(ST_B, 0, 0, 0, (int32_t)mark));
  }
  p.add(I(MOV64_X, 1, 0));
  p.add(I(MOV64_K, 2, 0, 0, 0));
  p.add(I(CALL, 0, 0, 0, discard ? 133 : 132));
  p.add(I(MOV64_K, 0, 0, 0, 2));
  p.add(I(EXIT));
  p.code[branch].off = (int16_t)(p.n - branch - 1);
  p.add(I(MOV64_K, 0, 0, 0, 1));
  p.add(I(EXIT));
  return load(p);
}

long map_pages(long fd, long prot, long pgoff, long pages) {
  return sys::call6(192, 0, pages * 4096, prot, 1 /* shared */, fd, pgoff);
}
constexpr long PROT_READ = 1, PROT_RW = 3;

// The user side of a ring: the writable consumer page and the read-only
// producer page with the data pages (twice) after it.
struct consumer {
  volatile uint32_t *cons = nullptr;
  volatile uint32_t *prod = nullptr;
  const volatile uint8_t *data = nullptr;
  uint32_t mask = 0;
  bool open(long fd, uint32_t size) {
    long c = map_pages(fd, PROT_RW, 0, 1);
    long p = map_pages(fd, PROT_READ, 1, 1 + 2 * size / 4096);
    if ((unsigned long)c >= 0xc0000000ul || (unsigned long)p >= 0xc0000000ul) return false;
    cons = (volatile uint32_t *)c;
    prod = (volatile uint32_t *)p;
    data = (const volatile uint8_t *)(p + 4096);
    mask = size - 1;
    return true;
  }
  // Takes committed records up to `max`, skipping discarded ones: their
  // first and last marks (or the byte), and the count taken.
  uint32_t drain(uint32_t max, uint32_t *first, uint32_t *last, uint32_t *skipped) {
    uint32_t got = 0;
    if (!cons) return 0;
    uint32_t c = *cons;
    uint32_t p = __atomic_load_n(prod, __ATOMIC_ACQUIRE);
    while (c != p && got < max) {
      const volatile uint8_t *rec = data + (c & mask);
      uint32_t len = __atomic_load_n((const volatile uint32_t *)rec, __ATOMIC_ACQUIRE);
      if (len & BUSY) break;
      uint32_t size = len & ~(BUSY | DISCARDED);
      if (len & DISCARDED) {
        if (skipped) (*skipped)++;
      } else {
        const volatile uint8_t *payload = rec + 8;
        if (size >= 8) {
          first[got] = *(const volatile uint32_t *)payload;
          last[got] = *(const volatile uint32_t *)(payload + size - 4);
        } else {
          first[got] = payload[0];
          last[got] = 0;
        }
        got++;
      }
      c += (size + 8 + 7) & ~7u;
      __atomic_store_n(cons, c, __ATOMIC_RELEASE);
    }
    return got;
  }
};

long readable(long fd) {
  struct {
    int fd;
    short events, revents;
  } pfd = {(int)fd, 0x41, 0};
  long r = sys::call(168, (long)&pfd, 1, 0);
  return r < 0 ? r : pfd.revents;
}

void ring_rules() {
  TAP_EXPECT_EQ(map_create(RINGBUF, 0, 0, 4096 * 3), EINVAL);
  TAP_EXPECT_EQ(map_create(RINGBUF, 0, 0, 2048), EINVAL);
  TAP_EXPECT_EQ(map_create(RINGBUF, 4, 0, 4096), EINVAL);
  TAP_EXPECT_EQ(map_create(RINGBUF, 0, 4, 4096), EINVAL);
  TAP_EXPECT_EQ(map_create(RINGBUF, 0, 0, 4096, NO_PREALLOC), EINVAL);
  long fd = map_create(RINGBUF, 0, 0, 8192);
  TAP_EXPECT_GT(fd, 0);
  uint32_t key = 0, v = 0;
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, fd, nullptr, &v), ENOTSUPP);
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, nullptr, &v), ENOTSUPP);
  TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, nullptr, &key), ENOTSUPP);
  TAP_EXPECT_EQ(map_pages(fd, PROT_RW, 0, 2), EPERM);  // only the consumer page is writable
  TAP_EXPECT_EQ(map_pages(fd, PROT_RW, 1, 1), EPERM);
  long ro = map_pages(fd, PROT_READ, 1, 5);
  TAP_EXPECT_TRUE((unsigned long)ro < 0xc0000000ul);
  TAP_EXPECT_EQ(sys::call(125, ro, 4096, PROT_RW), -13);  // and it never becomes writable
  TAP_EXPECT_TRUE(map_pages(fd, PROT_READ, 1, 6) < 0);     // past the second copy of the data
  long rw = map_pages(fd, PROT_RW, 0, 1);
  TAP_EXPECT_TRUE((unsigned long)rw < 0xc0000000ul);
  sys::close((int)fd);
}

void ring_wrap_and_discard() {
  long fd = map_create(RINGBUF, 0, 0, 4096);
  TAP_EXPECT_GT(fd, 0);
  consumer c;
  TAP_EXPECT_TRUE(c.open(fd, 4096));
  long big = record_program(fd, 1000, 100, false);
  TAP_EXPECT_GT(big, 0);
  TAP_EXPECT_EQ(readable(fd), 0);
  // Four 1008-byte records fit in 4096 bytes; a fifth does not.
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(run(big), 2);
  TAP_EXPECT_EQ(run(big), 1);
  TAP_EXPECT_EQ(readable(fd), 0x41);
  uint32_t first[8], last[8];
  TAP_EXPECT_EQ(c.drain(2, first, last, nullptr), 2u);
  // Two more: the first of them runs across the end of the data area.
  TAP_EXPECT_EQ(run(big), 2);
  TAP_EXPECT_EQ(run(big), 2);
  TAP_EXPECT_EQ(run(big), 1);
  TAP_EXPECT_EQ(c.drain(8, first, last, nullptr), 4u);
  for (int i = 0; i < 4; i++) {
    TAP_EXPECT_EQ(first[i], 100u);
    TAP_EXPECT_EQ(last[i], 101u);
  }
  if (c.cons) TAP_EXPECT_EQ(*c.cons, 6u * 1008);
  TAP_EXPECT_EQ(readable(fd), 0);
  // A discarded record keeps its place; the consumer steps over it.
  long dropped = record_program(fd, 16, 7, true), kept = record_program(fd, 16, 9, false);
  TAP_EXPECT_EQ(run(dropped), 2);
  TAP_EXPECT_EQ(run(kept), 2);
  uint32_t skipped = 0;
  TAP_EXPECT_EQ(c.drain(8, first, last, &skipped), 1u);
  TAP_EXPECT_EQ(skipped, 1u);
  TAP_EXPECT_EQ(first[0], 9u);
  if (c.cons) TAP_EXPECT_EQ(*c.cons, *c.prod);
  sys::close((int)fd);
}

void ring_full_of_small_records() {
  long fd = map_create(RINGBUF, 0, 0, 4096);
  consumer c;
  TAP_EXPECT_TRUE(c.open(fd, 4096));
  long one = record_program(fd, 1, 0x5a, false);
  TAP_EXPECT_GT(one, 0);
  // A 1-byte record takes 16 bytes: 255 fit, as one byte always stays free.
  int accepted = 0;
  for (int i = 0; i < 300 && run(one) == 2; i++) accepted++;
  TAP_EXPECT_EQ(accepted, 255);
  uint32_t first[256], last[256];
  TAP_EXPECT_EQ(c.drain(256, first, last, nullptr), 255u);
  TAP_EXPECT_EQ(first[254], 0x5au);
  TAP_EXPECT_EQ(run(one), 2);
  sys::close((int)fd);
}

void ring_helper_flags() {
  long fd = map_create(RINGBUF, 0, 0, 4096);
  // Output with flags 4 is refused; reserve with flags 1 gives no record.
  program p;
  p.add(I(ST_DW, 10, 0, -8, 0));
  p.map(fd);
  p.add(I(MOV64_X, 2, 10));
  p.add(I(ADD64_K, 2, 0, 0, -8));
  p.add(I(MOV64_K, 3, 0, 0, 8));
  p.add(I(MOV64_K, 4, 0, 0, 4));
  p.add(I(CALL, 0, 0, 0, 130));
  p.add(I(EXIT));
  long out = load(p);
  TAP_EXPECT_GT(out, 0);
  TAP_EXPECT_EQ(run(out), (long)(uint32_t)EINVAL);
  p.code[p.n - 3].imm = 2;  // force a wake-up: accepted
  long out2 = load(p);
  TAP_EXPECT_EQ(run(out2), 0);
  TAP_EXPECT_EQ(run(record_program(fd, 8, 1, false, 1)), 1);
  // The query helper: unconsumed bytes, then the ring size.
  for (uint32_t flag = 0; flag < 2; flag++) {
    program q;
    q.map(fd);
    q.add(I(MOV64_K, 2, 0, 0, (int32_t)flag));
    q.add(I(CALL, 0, 0, 0, 134));
    q.add(I(EXIT));
    TAP_EXPECT_EQ(run(load(q)), flag == 0 ? 16 : 4096);
  }
  sys::close((int)fd);
}

// ---- stack-trace map ----------------------------------------------------------------------------

void stack_trace_commands() {
  TAP_EXPECT_EQ(map_create(STACK_TRACE, 8, 8, 4), EINVAL);
  TAP_EXPECT_EQ(map_create(STACK_TRACE, 4, 12, 4), EINVAL);
  TAP_EXPECT_EQ(map_create(STACK_TRACE, 4, 8 * 128, 4), EINVAL);  // deeper than the stack limit
  TAP_EXPECT_EQ(map_create(STACK_TRACE, 4, 40, 4, 0x20), EINVAL);  // build-id records are 32 bytes
  TAP_EXPECT_EQ(map_create(STACK_TRACE, 4, 8, 4, NO_PREALLOC), EINVAL);
  long ids = map_create(STACK_TRACE, 4, 64, 4, 0x20);
  TAP_EXPECT_GT(ids, 0);
  sys::close((int)ids);
  long fd = map_create(STACK_TRACE, 4, 64, 5);
  TAP_EXPECT_GT(fd, 0);
  uint32_t key = 0, next = 0;
  uint64_t frames[8];
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, fd, &key, frames), ENOENT);
  key = 8;  // five entries make eight buckets
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, fd, &key, nullptr), E2BIG);
  key = 7;
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, fd, &key, nullptr), ENOENT);
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, &key, frames), EINVAL);
  TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, nullptr, &next), ENOENT);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"queue_stack_order", queue_stack_order},
    {"queue_stack_rules", queue_stack_rules},
    {"trie_rules", trie_rules},
    {"trie_matches", trie_matches},
    {"trie_against_model", trie_against_model},
    {"ring_rules", ring_rules},
    {"ring_wrap_and_discard", ring_wrap_and_discard},
    {"ring_full_of_small_records", ring_full_of_small_records},
    {"ring_helper_flags", ring_helper_flags},
    {"stack_trace_commands", stack_trace_commands},
};

}  // namespace

// Every case runs in a child of its own, and the maps and programs an
// earlier child left give their charge back only when their deferred
// frees have run, which a loaded host can hold up past the next case's
// loads: the suite lifts the locked-memory limit (no case is about it).
extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_map_kinds", cases, sizeof(cases) / sizeof(cases[0]));
}
