// BPF maps through raw bpf() calls: the attribute record's size rules and
// the privilege gate, creation rules per kind, the element, next-key, batch
// and freeze commands on array, hash and LRU maps, LRU eviction order, the
// descriptor information text, ids, and the freeing after the last close.
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_SETUID = 213, NR_SETRLIMIT = 75 };
enum : long {
  MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, MAP_DELETE = 3, MAP_NEXT_KEY = 4, MAP_NEXT_ID = 12,
  MAP_FD_BY_ID = 14, PROG_QUERY = 16, LOOKUP_DELETE = 21, MAP_FREEZE = 22, LOOKUP_BATCH = 24,
  LOOKUP_DELETE_BATCH = 25, UPDATE_BATCH = 26, DELETE_BATCH = 27, LINK_FD_BY_ID = 30,
};
enum : uint32_t { HASH = 1, ARRAY = 2, PERCPU_HASH = 5, PERCPU_ARRAY = 6, LRU_HASH = 9, LRU_PERCPU_HASH = 10 };
enum : long { EPERM = -1, ENOENT = -2, E2BIG = -7, EBADF = -9, EEXIST = -17, EINVAL = -22, ENOSPC = -28, EBUSY = -16,
              ENOTSUPP = -524 };
constexpr uint32_t NO_PREALLOC = 0x1, NO_COMMON_LRU = 0x2, NUMA = 0x4, RDONLY = 0x8, WRONLY = 0x10, ZERO_SEED = 0x40;


long create(uint32_t type, uint32_t ksize, uint32_t vsize, uint32_t max, uint32_t flags = 0, const char *name = "",
            uint32_t numa = 0) {
  map_record(type, ksize, vsize, max, flags);
  put<uint32_t>(24, numa);
  for (int i = 0; name[i] && i < 16; i++) rec[28 + i] = (unsigned char)name[i];
  return bpf(MAP_CREATE);
}

long update(long fd, uint32_t key, uint64_t value, uint64_t flags = 0) {
  return map_elem(MAP_UPDATE, fd, &key, &value, flags);
}
long lookup(long fd, uint32_t key, uint64_t *value) { return map_elem(MAP_LOOKUP, fd, &key, value); }
long del(long fd, uint32_t key) { return map_elem(MAP_DELETE, fd, &key, nullptr); }
bool present(long fd, uint32_t key) {
  uint64_t v;
  return lookup(fd, key, &v) == 0;
}

struct batch_result {
  long ret;
  uint32_t count;
};

batch_result batch(long cmd, long fd, const void *in, void *out, void *keys, void *values, uint32_t count,
                   uint64_t elem_flags = 0) {
  clear();
  put<uint64_t>(0, (uint32_t)(unsigned long)in);
  put<uint64_t>(8, (uint32_t)(unsigned long)out);
  put<uint64_t>(16, (uint32_t)(unsigned long)keys);
  put<uint64_t>(24, (uint32_t)(unsigned long)values);
  put<uint32_t>(32, count);
  put<uint32_t>(36, (uint32_t)fd);
  put<uint64_t>(40, elem_flags);
  long ret = bpf(cmd);
  return {ret, get<uint32_t>(32)};
}

long freeze(long fd) {
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  return bpf(MAP_FREEZE);
}

void proc_mounted() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
}

// The text of /proc/self/fdinfo/FD.
char info[1024];
long fdinfo(long fd) {
  char path[48];
  tap::format(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
  long f = sys::open(path, sys::O_RDONLY);
  if (f < 0) return f;
  long n = sys::read((int)f, info, sizeof(info) - 1);
  sys::close((int)f);
  info[n > 0 ? n : 0] = 0;
  return n;
}

// The number after "key:\t" in the fdinfo text, or -1.
long info_field(const char *key) {
  size_t klen = sys::strlen(key);
  for (const char *line = info; *line;) {
    bool match = true;
    for (size_t i = 0; i < klen; i++)
      if (line[i] != key[i]) match = false;
    if (match && line[klen] == '\t') {
      long v = 0;
      for (const char *p = line + klen + 1; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
      return v;
    }
    while (*line && *line != '\n') line++;
    if (*line) line++;
  }
  return -1;
}

bool contains(const char *text, const char *part) {
  for (; *text; text++) {
    size_t i = 0;
    while (part[i] && text[i] == part[i]) i++;
    if (!part[i]) return true;
  }
  return false;
}

long map_id(long fd) { return fdinfo(fd) > 0 ? info_field("map_id:") : -1; }

long write_setting(const char *path, const char *text) {
  long f = sys::open(path, sys::O_WRONLY);
  if (f < 0) return f;
  long n = sys::write((int)f, text, sys::strlen(text));
  sys::close((int)f);
  return n;
}

constexpr const char *UNPRIV = "/proc/sys/kernel/unprivileged_bpf_disabled";

// ---- the attribute record -----------------------------------------------------------------------

void record_sizes() {
  struct {
    long size;
    long nonzero_at;  // -1: none
    long want;
  } rows[] = {
      {4096, -1, 3}, {4096, 4095, E2BIG}, {4097, -1, E2BIG}, {121, 120, E2BIG}, {120, -1, 3}, {64, -1, 3},
  };
  for (auto &r : rows) {
    long fd = create(ARRAY, 4, 4, 1);  // the descriptor the record of the same bytes gave
    TAP_EXPECT_GT(fd, 0);
    sys::close((int)fd);
    clear();
    put<uint32_t>(0, ARRAY);
    put<uint32_t>(4, 4);
    put<uint32_t>(8, 4);
    put<uint32_t>(12, 1);
    if (r.nonzero_at >= 0) rec[r.nonzero_at] = 1;
    long got = bpf(MAP_CREATE, r.size);
    if (r.want > 0) {
      TAP_EXPECT_EQ(got, fd);
      sys::close((int)got);
    } else {
      TAP_EXPECT_EQ(got, r.want);
    }
  }
  clear();
  TAP_EXPECT_EQ(bpf(MAP_CREATE, 0), EINVAL);  // all zero: kind 0
  TAP_EXPECT_EQ(sys::call(NR_BPF, MAP_CREATE, 16, 120), -14);
}

void command_tails() {
  long fd = create(HASH, 4, 8, 4);
  TAP_EXPECT_GT(fd, 0);
  uint32_t key = 1;
  uint64_t value = 7;
  TAP_EXPECT_EQ(update(fd, key, value), 0);
  // Byte 16 is delete's tail but lookup's value address.
  elem_record(fd, &key, &value);
  TAP_EXPECT_EQ(bpf(MAP_DELETE), EINVAL);
  TAP_EXPECT_EQ(bpf(MAP_LOOKUP), 0);
  TAP_EXPECT_EQ(value, 7);
  elem_record(fd, &key, &value);
  rec[32] = 1;
  TAP_EXPECT_EQ(bpf(MAP_LOOKUP), EINVAL);
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  rec[4] = 1;
  TAP_EXPECT_EQ(bpf(MAP_FREEZE), EINVAL);
  clear();
  TAP_EXPECT_EQ(bpf(-1), EINVAL);
  TAP_EXPECT_EQ(bpf(36), EINVAL);
  TAP_EXPECT_EQ(bpf(5), E2BIG);  // program load of no instructions
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, 99, &key, &value), EBADF);
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, 0, &key, &value), EINVAL);  // not a map
  char buf[8];
  TAP_EXPECT_EQ(sys::read((int)fd, buf, sizeof(buf)), EINVAL);
  TAP_EXPECT_EQ(sys::write((int)fd, buf, sizeof(buf)), EINVAL);
}

int every_command_refused(void *) {
  if (sys::call(NR_SETUID, 65534)) return 90;
  clear();
  for (long cmd = -1; cmd <= 36; cmd++)
    if (bpf(cmd) != EPERM) return (int)(cmd + 2);
  return 0;
}

void gate_refuses_nobody() { TAP_EXPECT_EQ(sys::run_child(every_command_refused, nullptr), 0); }

void id_commands() {
  clear();
  put<uint32_t>(0, 0x7fffffff);
  TAP_EXPECT_EQ(bpf(MAP_NEXT_ID), EINVAL);
  put<uint32_t>(0, 0x7ffffffe);
  TAP_EXPECT_EQ(bpf(MAP_NEXT_ID), ENOENT);
  clear();
  TAP_EXPECT_EQ(bpf(MAP_FD_BY_ID), ENOENT);
  TAP_EXPECT_EQ(bpf(LINK_FD_BY_ID), ENOENT);
  put<uint32_t>(8, 0x18);
  TAP_EXPECT_EQ(bpf(MAP_FD_BY_ID), EINVAL);
  put<uint32_t>(8, 0x20);
  TAP_EXPECT_EQ(bpf(MAP_FD_BY_ID), EINVAL);
}

// ---- creation -----------------------------------------------------------------------------------

void create_rules() {
  struct {
    uint32_t type, ksize, vsize, max, flags, numa;
    long want;  // 0: a descriptor
  } rows[] = {
      {0, 4, 4, 1, 0, 0, EINVAL},          {15, 4, 4, 1, 0, 0, EINVAL},
      {28, 4, 4, 1, 0, 0, EINVAL},         {17, 4, 4, 1, 0, 0, EINVAL},     // a kind not built here
      {HASH, 513, 4, 1, 0, 0, E2BIG},      {HASH, 512, 4, 1, 0, 0, 0},
      {HASH, 4, 4193768, 1, 0, 0, E2BIG},  {HASH, 0, 4, 1, 0, 0, EINVAL},
      {HASH, 4, 4, 0, 0, 0, EINVAL},       {HASH, 4, 4, 1, 0x180, 0, EINVAL},
      {HASH, 4, 4, 1, NO_COMMON_LRU, 0, EINVAL}, {HASH, 4, 4, 1, 0x2000, 0, EINVAL},
      {HASH, 4, 4, 1, RDONLY | WRONLY, 0, EINVAL},
      {HASH, 4, 4, 1, NUMA, 0, 0},         {HASH, 4, 4, 1, NUMA, 1, EINVAL},
      {HASH, 4, 4, 1, 0, 1, 0},            {PERCPU_HASH, 4, 4, 1, NUMA, 0, EINVAL},
      {LRU_HASH, 4, 4, 1, NO_PREALLOC, 0, ENOTSUPP}, {LRU_HASH, 4, 4, 1, NO_COMMON_LRU, 0, 0},
      {LRU_HASH, 4, 4, 1, NO_COMMON_LRU | NUMA, 0, EINVAL}, {LRU_PERCPU_HASH, 4, 4, 1, NUMA, 0, EINVAL},
      {ARRAY, 8, 4, 1, 0, 0, EINVAL},      {ARRAY, 4, 0, 1, 0, 0, EINVAL},
      {ARRAY, 4, 4194305, 1, 0, 0, E2BIG}, {ARRAY, 4, 4, 1, 0x180, 0, EINVAL},
      {ARRAY, 4, 4, 1, 0x800, 0, EINVAL},  {PERCPU_ARRAY, 4, 4, 1, 0x400, 0, EINVAL},
      {ARRAY, 4, 4, 1, NUMA, 0, 0},        {PERCPU_ARRAY, 4, 4, 1, NUMA, 0, EINVAL},
  };
  int i = 0;
  for (auto &r : rows) {
    long got = create(r.type, r.ksize, r.vsize, r.max, r.flags, "", r.numa);
    if (!TAP_EXPECT_EQ(r.want ? got : (got > 0), r.want ? r.want : 1)) tap::check(false, __FILE__, __LINE__, "row", i, 0);
    if (got > 0) sys::close((int)got);
    i++;
  }
}

void name_rule() {
  struct {
    const char *name;
    bool ok;
  } rows[] = {{"", true}, {"map_1.x", true}, {"\xe9t\xe9", true}, {"bad-name", false}, {"a b", false},
              {"\xd7", false}, {"abcdefghijklmnop", false}, {"abcdefghijklmno", true}};
  for (auto &r : rows) {
    long got = create(ARRAY, 4, 4, 1, 0, r.name);
    TAP_EXPECT_EQ(got > 0, r.ok);
    if (!r.ok) TAP_EXPECT_EQ(got, EINVAL);
    if (got > 0) sys::close((int)got);
  }
}

// A closed map's pages go back to its user's charge when its deferred free
// has run, which a loaded host can hold up: a creation that only fits once
// they are back is tried again for up to 10 s while it is refused.
long create_once_uncharged(unsigned value_size, unsigned entries) {
  long fd = create(ARRAY, 4, value_size, entries);
  for (int i = 0; i < 100 && fd == EPERM; i++) {
    struct { long sec, nsec; } t = {0, 100000000};
    sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
    fd = create(ARRAY, 4, value_size, entries);
  }
  return fd;
}

int small_memlock(void *) {
  struct { unsigned long cur, max; } lim = {8192, 8192};
  if (sys::call(NR_SETRLIMIT, 8, (long)&lim)) return 90;
  long big = create(ARRAY, 4, 4096, 4);  // five pages
  // The maps of the cases before are charged to the same user until freed.
  long small = create_once_uncharged(8, 4);
  if (big != EPERM) return 1;
  if (small <= 0) return 2;
  long again = create(ARRAY, 4, 4096, 1);  // two more pages: over the limit beside the first
  if (again != EPERM) return 3;
  sys::close((int)small);
  return create_once_uncharged(4096, 1) > 0 ? 0 : 4;  // the closed map gave its page back
}

void memlock_limit() { TAP_EXPECT_EQ(sys::run_child(small_memlock, nullptr), 0); }

// ---- arrays -------------------------------------------------------------------------------------

void array_elements() {
  long fd = create(ARRAY, 4, 4, 5);
  TAP_EXPECT_GT(fd, 0);
  uint64_t v = 0;
  struct {
    long cmd;
    uint32_t key;
    uint64_t flags;
    long want;
  } rows[] = {
      {MAP_UPDATE, 4, 0, 0},       {MAP_UPDATE, 5, 0, E2BIG},        {MAP_UPDATE, 0, 1, EEXIST},
      {MAP_UPDATE, 0, 2, 0},       {MAP_UPDATE, 0, 3, EINVAL},       {MAP_UPDATE, 0, 4, EINVAL},
      {MAP_UPDATE, 0, 1ull << 32, EINVAL},
      {MAP_LOOKUP, 5, 0, ENOENT},  {MAP_LOOKUP, 7, 0, ENOENT},       {MAP_LOOKUP, 4, 0, 0},
      {MAP_LOOKUP, 0, 1ull << 32, EINVAL}, {MAP_LOOKUP, 0, 4, EINVAL}, {MAP_DELETE, 0, 0, EINVAL},
      {LOOKUP_DELETE, 0, 0, ENOTSUPP},
  };
  for (auto &r : rows) {
    uint32_t key = r.key;
    uint64_t val = 0x1122334455667788ull;
    TAP_EXPECT_EQ(map_elem(r.cmd, fd, &key, &val, r.flags), r.want);
  }
  TAP_EXPECT_EQ(lookup(fd, 4, &v), 0);
  TAP_EXPECT_EQ((uint32_t)v, 0x55667788u);
  // The walk: no key starts at 0, a key past the end starts over, the last ends it.
  struct {
    long key;  // -1: none
    long want, next;
  } walk[] = {{-1, 0, 0}, {2, 0, 3}, {99, 0, 0}, {4, ENOENT, -1}};
  for (auto &w : walk) {
    uint32_t key = (uint32_t)w.key, next = 0xeeee;
    TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, w.key < 0 ? nullptr : &key, &next), w.want);
    if (!w.want) TAP_EXPECT_EQ(next, w.next);
  }
}

void percpu_array_values() {
  long fd = create(PERCPU_ARRAY, 4, 4, 2);
  TAP_EXPECT_GT(fd, 0);
  unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[12];
  for (auto &b : out) b = 0xaa;
  uint32_t key = 1;
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, &key, in), 0);
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, fd, &key, out), 0);
  for (int i = 0; i < 8; i++) TAP_EXPECT_EQ(out[i], in[i]);  // value_size rounded up to 8, one CPU
  TAP_EXPECT_EQ(out[8], 0xaa);
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, &key, in, 1), EEXIST);
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, &key, in, 4), EINVAL);
  key = 2;
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, &key, in), E2BIG);
}

void array_batches() {
  long fd = create(ARRAY, 4, 8, 5);
  for (uint32_t k = 0; k < 5; k++) TAP_EXPECT_EQ(update(fd, k, 100 + k), 0);
  uint32_t keys[5], out = 0xeeee;
  uint64_t values[5];
  batch_result r = batch(LOOKUP_BATCH, fd, nullptr, &out, keys, values, 3);
  TAP_EXPECT_EQ(r.ret, 0);
  TAP_EXPECT_EQ(r.count, 3);
  TAP_EXPECT_EQ(out, 2);
  TAP_EXPECT_EQ(values[2], 102);
  uint32_t in = out;
  r = batch(LOOKUP_BATCH, fd, &in, &out, keys, values, 3);
  TAP_EXPECT_EQ(r.ret, ENOENT);
  TAP_EXPECT_EQ(r.count, 2);
  TAP_EXPECT_EQ(keys[1], 4);
  TAP_EXPECT_EQ(values[1], 104);
  // An update batch stops at its first failing element and counts the ones done.
  uint32_t ukeys[3] = {0, 1, 9};
  uint64_t uvalues[3] = {7, 8, 9};
  r = batch(UPDATE_BATCH, fd, nullptr, nullptr, ukeys, uvalues, 3);
  TAP_EXPECT_EQ(r.ret, E2BIG);
  TAP_EXPECT_EQ(r.count, 2);
  uint64_t v;
  TAP_EXPECT_EQ(lookup(fd, 1, &v), 0);
  TAP_EXPECT_EQ(v, 8);
  TAP_EXPECT_EQ(batch(DELETE_BATCH, fd, nullptr, nullptr, ukeys, uvalues, 1).ret, ENOTSUPP);
  TAP_EXPECT_EQ(batch(LOOKUP_BATCH, fd, nullptr, &out, keys, values, 3, 1).ret, EINVAL);
  TAP_EXPECT_EQ(batch(LOOKUP_BATCH, fd, nullptr, &out, keys, values, 0).ret, 0);
}

// ---- hashes -------------------------------------------------------------------------------------

struct kind {
  uint32_t type, flags;
};
const kind hash_kinds[] = {{HASH, 0}, {HASH, NO_PREALLOC}, {PERCPU_HASH, 0}, {PERCPU_HASH, NO_PREALLOC},
                           {LRU_HASH, 0}, {LRU_HASH, NO_COMMON_LRU}, {LRU_PERCPU_HASH, 0}};

void hash_flags_per_kind() {
  for (auto &k : hash_kinds) {
    long fd = create(k.type, 4, 8, 8, k.flags);
    TAP_EXPECT_GT(fd, 0);
    struct {
      uint32_t key;
      uint64_t flags;
      long want;
    } rows[] = {{1, 2, ENOENT}, {1, 1, 0}, {1, 1, EEXIST}, {1, 2, 0}, {1, 0, 0}, {2, 0, 0},
                {1, 3, EINVAL}, {1, 8, EINVAL}, {1, 4, EINVAL}, {1, 1ull << 32, EINVAL}};
    for (auto &r : rows) TAP_EXPECT_EQ(update(fd, r.key, 10 + r.flags, r.flags), r.want);
    uint64_t v = 0;
    TAP_EXPECT_EQ(lookup(fd, 1, &v), 0);
    TAP_EXPECT_EQ(v, 10);
    TAP_EXPECT_EQ(del(fd, 1), 0);
    TAP_EXPECT_EQ(del(fd, 1), ENOENT);
    TAP_EXPECT_EQ(lookup(fd, 1, &v), ENOENT);
    TAP_EXPECT_EQ(map_elem(LOOKUP_DELETE, fd, &v, &v), ENOTSUPP);
    sys::close((int)fd);
  }
}

void hash_full_and_walk() {
  for (auto &k : hash_kinds) {
    if (k.type == LRU_HASH || k.type == LRU_PERCPU_HASH) continue;  // they evict instead
    long fd = create(k.type, 4, 8, 3, k.flags);
    for (uint32_t key = 1; key <= 3; key++) TAP_EXPECT_EQ(update(fd, key, key), 0);
    TAP_EXPECT_EQ(update(fd, 4, 4), E2BIG);
    TAP_EXPECT_EQ(update(fd, 2, 20), 0);  // replacing still works when full
    TAP_EXPECT_EQ(update(fd, 2, 21, 2), 0);
    // Walk from a missing key: it starts at the first key and visits each once.
    uint32_t key = 77, next = 0, seen = 0;
    long ret;
    int steps = 0;
    const uint32_t *from = &key;
    while ((ret = map_elem(MAP_NEXT_KEY, fd, from, &next)) == 0 && steps < 10) {
      seen |= 1u << next;
      key = next;
      steps++;
    }
    TAP_EXPECT_EQ(ret, ENOENT);
    TAP_EXPECT_EQ(steps, 3);
    TAP_EXPECT_EQ(seen, 0xe);
    uint64_t v;
    TAP_EXPECT_EQ(lookup(fd, 2, &v), 0);
    TAP_EXPECT_EQ(v, 21);
    TAP_EXPECT_EQ(del(fd, 3), 0);
    TAP_EXPECT_EQ(update(fd, 4, 4), 0);  // the deleted element's room is free again
    sys::close((int)fd);
  }
}

// Two keys sharing one of two buckets (zero seed): found by trying pairs.
long shared_bucket_map(uint32_t *a, uint32_t *b) {
  long fd = create(HASH, 4, 8, 2, ZERO_SEED);
  uint32_t keys[2], out;
  uint64_t values[2];
  for (uint32_t k = 1; k < 40; k++) {
    update(fd, k, k);
    update(fd, k + 100, k);
    if (batch(LOOKUP_BATCH, fd, nullptr, &out, keys, values, 1).ret == ENOSPC) {
      *a = k;
      *b = k + 100;
      return fd;
    }
    del(fd, k);
    del(fd, k + 100);
  }
  return -1;
}

void hash_batches() {
  uint32_t a = 0, b = 0;
  long fd = shared_bucket_map(&a, &b);
  TAP_EXPECT_GT(fd, 0);
  uint32_t keys[4] = {}, out = 0xeeee;
  uint64_t values[4] = {};
  // Room for fewer elements than the first full bucket: nothing is copied.
  batch_result r = batch(LOOKUP_BATCH, fd, nullptr, &out, keys, values, 1);
  TAP_EXPECT_EQ(r.ret, ENOSPC);
  TAP_EXPECT_EQ(r.count, 0);
  r = batch(LOOKUP_BATCH, fd, nullptr, &out, keys, values, 4);
  TAP_EXPECT_EQ(r.ret, ENOENT);  // the walk reached the end
  TAP_EXPECT_EQ(r.count, 2);
  TAP_EXPECT_EQ(keys[0] + keys[1], a + b);
  TAP_EXPECT_EQ(values[0], a);
  uint32_t bad_token = 2;
  TAP_EXPECT_EQ(batch(LOOKUP_BATCH, fd, &bad_token, &out, keys, values, 4).ret, ENOENT);
  rec[48] = 1;  // batch flags are refused by the hash kinds
  TAP_EXPECT_EQ(bpf(LOOKUP_BATCH), EINVAL);
  r = batch(LOOKUP_DELETE_BATCH, fd, nullptr, &out, keys, values, 4);
  TAP_EXPECT_EQ(r.ret, ENOENT);
  TAP_EXPECT_EQ(r.count, 2);
  uint32_t next;
  TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, nullptr, &next), ENOENT);  // emptied
  // Update and delete batches count the elements done before a failure.
  uint32_t ukeys[3] = {a, b, 5};
  uint64_t uvalues[3] = {1, 2, 3};
  r = batch(UPDATE_BATCH, fd, nullptr, nullptr, ukeys, uvalues, 3);
  TAP_EXPECT_EQ(r.ret, E2BIG);
  TAP_EXPECT_EQ(r.count, 2);
  uint32_t dkeys[3] = {a, 5, b};
  r = batch(DELETE_BATCH, fd, nullptr, nullptr, dkeys, uvalues, 3);
  TAP_EXPECT_EQ(r.ret, ENOENT);
  TAP_EXPECT_EQ(r.count, 1);
  TAP_EXPECT_TRUE(present(fd, b));
}

// A thousand keys: a next-key walk sees each once, and lookup-and-delete
// batches resumed from their bucket token empty the table exactly.
void hash_many_keys() {
  const uint32_t flag_rows[] = {0, NO_PREALLOC};
  for (uint32_t flags : flag_rows) {
    long fd = create(HASH, 4, 8, 1000, flags);
    for (uint32_t k = 0; k < 1000; k++) TAP_EXPECT_EQ(update(fd, k * 7919, k), 0);
    static unsigned char seen[1000];
    for (auto &b : seen) b = 0;
    uint32_t key = 0, next = 0;
    int steps = 0;
    const uint32_t *from = nullptr;
    while (map_elem(MAP_NEXT_KEY, fd, from, &next) == 0 && steps < 2000) {
      if (next % 7919 == 0 && next / 7919 < 1000) seen[next / 7919]++;
      key = next;
      from = &key;
      steps++;
    }
    TAP_EXPECT_EQ(steps, 1000);
    int once = 0;
    for (auto b : seen) once += b == 1;
    TAP_EXPECT_EQ(once, 1000);
    static uint32_t keys[64];
    static uint64_t values[64];
    uint32_t token = 0, total = 0, sum_ok = 1;
    const uint32_t *in = nullptr;
    batch_result r = {0, 0};
    for (int round = 0; round < 200; round++) {
      r = batch(LOOKUP_DELETE_BATCH, fd, in, &token, keys, values, 64);
      for (uint32_t i = 0; i < r.count; i++) sum_ok &= keys[i] == values[i] * 7919;
      total += r.count;
      if (r.ret) break;
      in = &token;
    }
    TAP_EXPECT_EQ(r.ret, ENOENT);
    TAP_EXPECT_EQ(total, 1000);
    TAP_EXPECT_EQ(sum_ok, 1);
    TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, fd, nullptr, &next), ENOENT);
    for (uint32_t k = 0; k < 1000; k++) TAP_EXPECT_EQ(update(fd, k, k), 0);  // every element is free again
    sys::close((int)fd);
  }
}

void percpu_hash_values() {
  const uint32_t types[] = {PERCPU_HASH, LRU_PERCPU_HASH};
  for (uint32_t type : types) {
    long fd = create(type, 4, 4, 4);
    unsigned char in[8] = {9, 8, 7, 6, 5, 4, 3, 2}, out[12];
    for (auto &c : out) c = 0xaa;
    uint32_t key = 3;
    TAP_EXPECT_EQ(map_elem(MAP_UPDATE, fd, &key, in), 0);
    TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, fd, &key, out), 0);
    for (int i = 0; i < 8; i++) TAP_EXPECT_EQ(out[i], in[i]);
    TAP_EXPECT_EQ(out[8], 0xaa);
    uint32_t keys[4];
    unsigned char values[32];
    uint32_t tok;
    batch_result r = batch(LOOKUP_BATCH, fd, nullptr, &tok, keys, values, 4);
    TAP_EXPECT_EQ(r.count, 1);
    TAP_EXPECT_EQ(values[7], 2);  // 8 bytes an element
    sys::close((int)fd);
  }
}

// ---- LRU ----------------------------------------------------------------------------------------

void lru_eviction() {
  // Full with two keys: the refill aims at 128 free elements, so a third key
  // evicts every unreferenced key.
  long fd = create(LRU_HASH, 4, 8, 2);
  TAP_EXPECT_EQ(update(fd, 1, 1), 0);
  TAP_EXPECT_EQ(update(fd, 2, 2), 0);
  TAP_EXPECT_EQ(update(fd, 3, 3), 0);
  TAP_EXPECT_TRUE(!present(fd, 1));
  TAP_EXPECT_TRUE(!present(fd, 2));
  TAP_EXPECT_TRUE(present(fd, 3));
  sys::close((int)fd);
  // A replaced key is referenced: it moves to the active list and survives.
  fd = create(LRU_HASH, 4, 8, 4);
  TAP_EXPECT_EQ(update(fd, 1, 1), 0);
  TAP_EXPECT_EQ(update(fd, 2, 2), 0);
  TAP_EXPECT_EQ(update(fd, 1, 11), 0);
  TAP_EXPECT_EQ(update(fd, 3, 3), 0);
  TAP_EXPECT_EQ(update(fd, 4, 4), 0);
  TAP_EXPECT_EQ(update(fd, 5, 5), 0);
  uint64_t v = 0;
  TAP_EXPECT_EQ(lookup(fd, 1, &v), 0);
  TAP_EXPECT_EQ(v, 11);
  for (uint32_t k = 2; k <= 4; k++) TAP_EXPECT_TRUE(!present(fd, k));
  TAP_EXPECT_TRUE(present(fd, 5));
  // Deleting a fresh key gives its element straight back: nothing is evicted.
  TAP_EXPECT_EQ(update(fd, 6, 6), 0);
  TAP_EXPECT_EQ(del(fd, 6), 0);
  TAP_EXPECT_EQ(update(fd, 7, 7), 0);
  TAP_EXPECT_TRUE(present(fd, 1));
  TAP_EXPECT_TRUE(present(fd, 5));
  TAP_EXPECT_EQ(update(fd, 1, 1, 4), EINVAL);  // no lock flag on LRU maps
  sys::close((int)fd);
  // The per-CPU list form never holds more than its capacity.
  fd = create(LRU_HASH, 4, 8, 4, NO_COMMON_LRU);
  for (uint32_t k = 1; k <= 12; k++) TAP_EXPECT_EQ(update(fd, k, k), 0);
  int live = 0;
  for (uint32_t k = 1; k <= 12; k++) live += present(fd, k);
  TAP_EXPECT_GT(live, 0);
  TAP_EXPECT_TRUE(live <= 4);
  TAP_EXPECT_TRUE(present(fd, 12));
}

// ---- access, freeze, descriptors ----------------------------------------------------------------

void access_modes() {
  proc_mounted();
  long ro = create(HASH, 4, 8, 4, RDONLY);
  long wo = create(HASH, 4, 8, 4, WRONLY);
  uint64_t v;
  uint32_t key = 1, next;
  TAP_EXPECT_EQ(update(ro, 1, 1), EPERM);
  TAP_EXPECT_EQ(del(ro, 1), EPERM);
  TAP_EXPECT_EQ(lookup(ro, 1, &v), ENOENT);
  TAP_EXPECT_EQ(update(wo, 1, 1), 0);
  TAP_EXPECT_EQ(lookup(wo, 1, &v), EPERM);
  TAP_EXPECT_EQ(map_elem(MAP_NEXT_KEY, wo, &key, &next), EPERM);
  TAP_EXPECT_EQ(del(wo, 1), 0);
  TAP_EXPECT_EQ(fdinfo(ro) > 0 && info_field("map_flags:") == 0, true);  // the access bits live in the descriptor
}

void freeze_rules() {
  proc_mounted();
  long fd = create(HASH, 4, 8, 4);
  TAP_EXPECT_EQ(update(fd, 1, 5), 0);
  TAP_EXPECT_EQ(freeze(fd), 0);
  TAP_EXPECT_EQ(freeze(fd), EBUSY);
  TAP_EXPECT_EQ(update(fd, 2, 5), EPERM);
  TAP_EXPECT_EQ(del(fd, 1), EPERM);
  uint32_t keys[1] = {3};
  uint64_t values[1] = {3};
  TAP_EXPECT_EQ(batch(UPDATE_BATCH, fd, nullptr, nullptr, keys, values, 1).ret, EPERM);
  TAP_EXPECT_EQ(batch(DELETE_BATCH, fd, nullptr, nullptr, keys, values, 1).ret, EPERM);
  uint64_t v = 0;
  TAP_EXPECT_EQ(lookup(fd, 1, &v), 0);
  TAP_EXPECT_EQ(v, 5);
  TAP_EXPECT_EQ(fdinfo(fd) > 0 ? info_field("frozen:") : -1, 1);
}

long map_pages(long fd, long prot, long flags, long pgoff = 0, long pages = 1) {
  return sys::call6(192, 0, pages * 4096, prot, flags, fd, pgoff);
}
constexpr long PROT_READ = 1, PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2;

void mmapable_array() {
  long fd = create(ARRAY, 4, 8, 3, 0x400);
  TAP_EXPECT_GT(fd, 0);
  long p = map_pages(fd, PROT_RW, MAP_SHARED);
  TAP_EXPECT_TRUE((unsigned long)p < 0xc0000000ul);
  volatile uint64_t *values = (volatile uint64_t *)p;
  values[1] = 42;  // a store through the mapping is the map's value
  uint64_t v = 0;
  TAP_EXPECT_EQ(lookup(fd, 1, &v), 0);
  TAP_EXPECT_EQ(v, 42);
  TAP_EXPECT_EQ(update(fd, 2, 77), 0);
  TAP_EXPECT_EQ(values[2], 77);
  TAP_EXPECT_EQ(freeze(fd), EBUSY);  // a writable mapping is a writer
  TAP_EXPECT_EQ(map_pages(fd, PROT_READ, MAP_SHARED, 1), EINVAL);  // past the values
  TAP_EXPECT_EQ(map_pages(fd, PROT_READ, MAP_PRIVATE), EINVAL);
  TAP_EXPECT_EQ(sys::call(91, p, 4096), 0);
  TAP_EXPECT_EQ(freeze(fd), 0);
  TAP_EXPECT_EQ(map_pages(fd, PROT_RW, MAP_SHARED), EPERM);
  long ro = map_pages(fd, PROT_READ, MAP_SHARED);
  TAP_EXPECT_TRUE((unsigned long)ro < 0xc0000000ul);
  TAP_EXPECT_EQ(((volatile uint64_t *)ro)[2], 77);
  TAP_EXPECT_EQ(sys::call(125, ro, 4096, PROT_RW), -13);  // a read-only mapping never gains write access
  long plain = create(ARRAY, 4, 8, 3);
  TAP_EXPECT_EQ(map_pages(plain, PROT_READ, MAP_SHARED), EINVAL);
  long hash = create(HASH, 4, 8, 3);
  TAP_EXPECT_EQ(map_pages(hash, PROT_READ, MAP_SHARED), ENOTSUPP);
  TAP_EXPECT_EQ(create(PERCPU_ARRAY, 4, 8, 3, 0x400), EINVAL);
}

void fdinfo_fields() {
  proc_mounted();
  long fd = create(HASH, 4, 8, 16, ZERO_SEED, "fdtest");
  TAP_EXPECT_GT(fdinfo(fd), 0);
  TAP_EXPECT_TRUE(contains(info, "map_type:\t1\nkey_size:\t4\nvalue_size:\t8\nmax_entries:\t16\nmap_flags:\t0x40\n"
                                 "memlock:\t4096\nmap_id:\t"));
  TAP_EXPECT_TRUE(contains(info, "\nfrozen:\t0\n"));
  long id = info_field("map_id:");
  TAP_EXPECT_GT(id, 0);
  // The same map by id, read-only this time.
  clear();
  put<uint32_t>(0, (uint32_t)id);
  put<uint32_t>(8, RDONLY);
  long fd2 = bpf(MAP_FD_BY_ID);
  TAP_EXPECT_GT(fd2, 0);
  TAP_EXPECT_EQ(map_id(fd2), id);
  TAP_EXPECT_EQ(update(fd2, 1, 1), EPERM);
  TAP_EXPECT_EQ(update(fd, 1, 1), 0);
  uint64_t v;
  TAP_EXPECT_EQ(lookup(fd2, 1, &v), 0);
  long five = create(ARRAY, 4, 512, 5);  // exactly 5 slots for this creator
  TAP_EXPECT_EQ(fdinfo(five) > 0 ? info_field("memlock:") : -1, 4096);
  // The header and one 6000-byte value: two pages.
  long big = create(ARRAY, 4, 6000, 1);
  TAP_EXPECT_EQ(fdinfo(big) > 0 ? info_field("memlock:") : -1, 8192);
}

// Debian's busybox cat reads the descriptor information of this process's
// map (the descriptor itself is close-on-exec, so cat opens it by pid).
void fdinfo_through_cat() {
  proc_mounted();
  if (sys::open("/bin/busybox", sys::O_RDONLY) < 0) {
    sys::print("# SKIP no busybox in the archive\n");
    return;
  }
  long fd = create(LRU_HASH, 8, 16, 32, 0, "seen_by_cat");
  TAP_EXPECT_GT(fdinfo(fd), 0);
  char path[64];
  tap::format(path, sizeof(path), "/proc/%ld/fdinfo/%ld", sys::call(sys::NR_GETPID), fd);
  const char *const argv[] = {"cat", path, nullptr};
  static const char *const envp[] = {"PATH=/bin", nullptr};
  long pid = sys::fork();
  if (pid == 0) {
    long out = sys::open("/cat-out", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
    if (out < 0 || sys::call(63, out, 1) != 1) sys::exit(99);
    sys::exit(100 + (int)-sys::execve("/bin/busybox", argv, envp));
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  static char seen[1024];
  long f = sys::open("/cat-out", sys::O_RDONLY);
  long n = sys::read((int)f, seen, sizeof(seen) - 1);
  seen[n > 0 ? n : 0] = 0;
  TAP_EXPECT_TRUE(contains(seen, "map_type:\t9\nkey_size:\t8\nvalue_size:\t16\nmax_entries:\t32\n"));
  TAP_EXPECT_TRUE(contains(seen, info));  // the same lines the map's own process reads
}

void freed_after_last_close() {
  proc_mounted();
  long fd = create(ARRAY, 4, 4, 1);
  long id = map_id(fd);
  TAP_EXPECT_GT(id, 0);
  clear();
  put<uint32_t>(0, (uint32_t)id);
  long fd2 = bpf(MAP_FD_BY_ID);
  TAP_EXPECT_GT(fd2, 0);
  sys::close((int)fd);
  TAP_EXPECT_EQ(map_id(fd2), id);  // alive through the second descriptor
  clear();
  put<uint32_t>(0, (uint32_t)(id - 1));
  TAP_EXPECT_EQ(bpf(MAP_NEXT_ID), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), (uint32_t)id);
  sys::close((int)fd2);
  clear();
  put<uint32_t>(0, (uint32_t)id);
  TAP_EXPECT_EQ(bpf(MAP_FD_BY_ID), ENOENT);
  put<uint32_t>(0, (uint32_t)(id - 1));
  TAP_EXPECT_EQ(bpf(MAP_NEXT_ID), ENOENT);
}

// ---- the settings -------------------------------------------------------------------------------

int unprivileged_caller(void *) {
  if (sys::call(NR_SETUID, 65534)) return 90;
  long fd = create(ARRAY, 4, 4, 1);
  if (fd <= 0) return 1;
  if (create(LRU_HASH, 4, 4, 1) != EPERM) return 2;
  if (freeze(fd) != EPERM) return 3;
  clear();
  rec[100] = 1;  // the capability test comes before the tail check
  if (bpf(PROG_QUERY) != EPERM) return 4;
  clear();
  if (bpf(MAP_NEXT_ID) != EPERM) return 5;
  if (write_setting(UNPRIV, "0") >= 0) return 6;
  // Without the capabilities an array of 5 is allocated as 8 masked slots.
  long arr = create(ARRAY, 4, 512, 5);
  sys::prctl(4, 1);  // dumpable again after the change of ids, so /proc/self is ours
  if (arr <= 0 || fdinfo(arr) <= 0 || info_field("memlock:") != 8192) return 7;
  return 0;
}

void gate_setting() {
  proc_mounted();
  char buf[8] = {};
  long f = sys::open(UNPRIV, sys::O_RDONLY);
  TAP_EXPECT_EQ(sys::read((int)f, buf, sizeof(buf) - 1), 2);
  TAP_EXPECT_EQ(buf[0], '2');
  sys::close((int)f);
  TAP_EXPECT_EQ(write_setting(UNPRIV, "3"), EINVAL);
  TAP_EXPECT_EQ(write_setting(UNPRIV, "0"), 1);
  TAP_EXPECT_EQ(sys::run_child(unprivileged_caller, nullptr), 0);
  TAP_EXPECT_EQ(write_setting(UNPRIV, "1"), 1);
  TAP_EXPECT_EQ(write_setting(UNPRIV, "0"), EPERM);  // 1 is final
  TAP_EXPECT_EQ(write_setting(UNPRIV, "1"), 1);
  TAP_EXPECT_EQ(sys::run_child(every_command_refused, nullptr), 0);
  TAP_EXPECT_EQ(write_setting("/proc/sys/kernel/bpf_stats_enabled", "1"), 1);
  TAP_EXPECT_EQ(write_setting("/proc/sys/kernel/bpf_stats_enabled", "2"), EINVAL);
  TAP_EXPECT_EQ(write_setting("/proc/sys/kernel/bpf_stats_enabled", "0"), 1);
}

// The gate case runs last: it leaves the setting at 1.
// A perf-event array stores event files; other descriptors are refused
// (-9), events that a program cannot read where it runs too (-95); its
// slots cannot be read from user space.
void perf_event_array_entries() {
  struct {
    unsigned type, size;
    unsigned long long config, interval, kinds, layout, flags;
    unsigned char rest[120 - 48];
  } attr = {};
  attr.type = 1;
  attr.size = 120;
  attr.config = 2;  // page faults
  long ev = sys::call(336, (long)&attr, 0, -1, -1, 0);
  attr.flags = 2;   // inherited by children
  long inherited = sys::call(336, (long)&attr, 0, -1, -1, 0);
  TAP_EXPECT_GE(ev, 0);
  TAP_EXPECT_GE(inherited, 0);
  long map = create(4, 4, 4, 4);
  TAP_EXPECT_GT(map, 0);
  long other = create(2, 4, 8, 1);
  uint32_t key = 0, value = (uint32_t)ev;
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, map, &key, &value), 0);
  value = (uint32_t)other;
  key = 1;
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, map, &key, &value), EBADF);
  value = (uint32_t)inherited;
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, map, &key, &value), -95);
  key = 0;
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, map, &key, &value), -524);
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, map, &key, nullptr), 0);
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, map, &key, nullptr), ENOENT);
  value = (uint32_t)ev;
  TAP_EXPECT_EQ(map_elem(MAP_UPDATE, map, &key, &value), 0);
  // The map's last descriptor goes with the entry stored through it; the event lives on.
  sys::close((int)map);
  sys::close((int)other);
  unsigned long long count = ~0ull;
  TAP_EXPECT_EQ(sys::read((int)ev, &count, 8), 8);
  sys::close((int)ev);
  sys::close((int)inherited);
}

const tap::test_case cases[] = {
    {"record_sizes", record_sizes},
    {"command_tails", command_tails},
    {"gate_refuses_nobody", gate_refuses_nobody},
    {"id_commands", id_commands},
    {"create_rules", create_rules},
    {"name_rule", name_rule},
    {"memlock_limit", memlock_limit},
    {"array_elements", array_elements},
    {"percpu_array_values", percpu_array_values},
    {"array_batches", array_batches},
    {"hash_flags_per_kind", hash_flags_per_kind},
    {"hash_full_and_walk", hash_full_and_walk},
    {"hash_batches", hash_batches},
    {"hash_many_keys", hash_many_keys},
    {"percpu_hash_values", percpu_hash_values},
    {"lru_eviction", lru_eviction},
    {"access_modes", access_modes},
    {"freeze_rules", freeze_rules},
    {"mmapable_array", mmapable_array},
    {"fdinfo_fields", fdinfo_fields},
    {"fdinfo_through_cat", fdinfo_through_cat},
    {"freed_after_last_close", freed_after_last_close},
    {"gate_setting", gate_setting},
    {"perf_event_array_entries", perf_event_array_entries},
};

}  // namespace

// A closed map gives its charge back only when its deferred free has run,
// which a loaded host can hold up past the next case: the suite lifts the
// locked-memory limit, and the one case about the limit sets its own.
extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_maps", cases, sizeof(cases) / sizeof(cases[0]));
}
