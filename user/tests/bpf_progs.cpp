// BPF programs through raw bpf() calls: the load command's checks and
// limits, socket filters attached by descriptor (option 50) on a local
// datagram pair, interpreted and compiled (net.core.bpf_jit_enable), from
// instruction tables and from clang objects; tail-call chains through a
// program array, and the descriptor arrays' update rules.
#include "../lib/bpf.h"
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"
#include "bpf_filter_fixture.h"

namespace {

enum : long {
  NR_SETUID = 213, NR_SETRLIMIT = 75, NR_SOCKETPAIR = 360, NR_SETSOCKOPT = 366, NR_SENDTO = 369,
  NR_RECVFROM = 371,
};
enum : long { MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, MAP_DELETE = 3, PROG_LOAD = 5 };
enum : uint32_t { ARRAY = 2, PROG_ARRAY = 3, PERF_EVENT_ARRAY = 4, HASH = 1, ARRAY_OF_MAPS = 12 };
enum : long { EPERM = -1, ENOENT = -2, E2BIG = -7, EBADF = -9, EFAULT = -14, EINVAL = -22, ENOTSUPP = -524 };
constexpr long EEXIST = -17;

constexpr uint8_t MOV64_K = 0xb7, MOV64_X = 0xbf, ADD64_K = 0x07, LDX_DW = 0x79, STX_DW = 0x7b, ST_W = 0x62,
                  JEQ_K = 0x15, CALL = 0x85, EXIT = 0x95, LDDW = 0x18, XADD_DW = 0xdb, DIV64_K = 0x37;


long update32(long fd, uint32_t key, uint32_t value, uint64_t flags = 0) {
  return map_elem(MAP_UPDATE, fd, &key, &value, flags);
}

uint64_t counter(long fd) {
  uint32_t key = 0;
  uint64_t v = ~0ull;
  map_elem(MAP_LOOKUP, fd, &key, &v);
  return v;
}

// The load record: a program of type 1 unless the case changes a field.
void load_record(const void *insns, uint32_t n, uint32_t type = 1) {
  clear();
  put<uint32_t>(0, type);
  put<uint32_t>(4, n);
  put<uint64_t>(8, (uint32_t)(unsigned long)insns);
}
long load(const void *insns, uint32_t n, uint32_t type = 1) {
  load_record(insns, n, type);
  return bpf(PROG_LOAD);
}

long write_setting(const char *path, const char *text) {
  long f = sys::open(path, sys::O_WRONLY);
  if (f < 0) return f;
  long n = sys::write((int)f, text, sys::strlen(text));
  sys::close((int)f);
  return n;
}

void proc_mounted() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
}
long set_jit(int on) { return write_setting("/proc/sys/net/core/bpf_jit_enable", on ? "1" : "0"); }

void unlimited_memlock() {
  struct { unsigned long cur, max; } unlimited = {~0ul, ~0ul};
  sys::call(NR_SETRLIMIT, 8, (long)&unlimited);
}

// A local datagram pair: [0] sends, [1] receives through the filter.
struct pair {
  int fd[2] = {-1, -1};
  pair() { sys::call(NR_SOCKETPAIR, 1, 2, 0, (long)fd); }
  ~pair() {
    sys::close(fd[0]);
    sys::close(fd[1]);
  }
  long attach(long prog) {
    int v = (int)prog;
    return sys::call(NR_SETSOCKOPT, fd[1], 1, 50, (long)&v, sizeof(v));
  }
  // The bytes that arrive of an 11-byte message, or a negative error.
  long pass() {
    char buf[64];
    if (sys::call6(NR_SENDTO, fd[0], (long)"hello world", 11, 0, 0, 0) != 11) return -1000;
    return sys::call6(NR_RECVFROM, fd[1], (long)buf, sizeof(buf), 0x40, 0, 0);
  }
};

// A clang section with each map load (ld_imm64 of 0) naming the map descriptor.
struct blob {
  insn p[64];
  uint32_t n;
  blob(const unsigned char *bytes, uint32_t size, long map_fd = -1) : n(size / 8) {
    __builtin_memcpy(p, bytes, size);
    for (uint32_t i = 0; i + 1 < n; i++) {
      if (p[i].code != LDDW) continue;
      if (map_fd >= 0 && p[i].imm == 0 && p[i + 1].imm == 0) {
        p[i].regs = (uint8_t)(p[i].regs | 1 << 4);
        p[i].imm = (int32_t)map_fd;
      }
      i++;
    }
  }
};

// The mix section's result, computed the same way here.
long mix_expected() {
  uint64_t v = 0x9e3779b97f4a7c15ULL, w = 0x0123456789abcdefULL;
  v ^= v << 13;
  v ^= v >> 7;
  v ^= v << 17;
  w = w * v + (w >> 3);
  v ^= w;
  return (long)(v & 3) + 1;
}

const insn RET1[] = {I(MOV64_K, 0, 0, 0, 1), I(EXIT)};

// ---- load ---------------------------------------------------------------------------------------

void load_checks() {
  struct {
    const char *what;
    unsigned int off;
    uint32_t value;
    long want;
  } cases[] = {
      {"flag outside 0x1f", 44, 0x20, EINVAL},
      {"no instructions", 4, 0, E2BIG},
      {"type above 30", 0, 31, EINVAL},
      {"type 0", 0, 0, EINVAL},
      {"type without an entry yet", 0, 2, EINVAL},
      {"offload device", 64, 1, EINVAL},
      {"attach BTF id on a socket filter", 108, 5, EINVAL},
      {"target program on a socket filter", 112, 3, EINVAL},
      {"bad name", 48, 0x00206120, EINVAL},  // "a a"
      {"byte past the record", 116, 1, EINVAL},
      {"unreadable instructions", 8, 16, EFAULT},
  };
  for (const auto &c : cases) {
    load_record(RET1, 2);
    put<uint32_t>(c.off, c.value);
    long got = bpf(PROG_LOAD);
    if (!TAP_EXPECT_EQ(got, c.want)) sys::print(c.what), sys::print("\n");
    if (got >= 0) sys::close((int)got);
  }
  load_record(RET1, 2);
  for (int i = 0; i < 4; i++) rec[48 + i] = (unsigned char)"ok_1"[i];
  long fd = bpf(PROG_LOAD);
  TAP_EXPECT_GT(fd, 0);
  char c;
  TAP_EXPECT_EQ(sys::read((int)fd, &c, 1), EINVAL);
  sys::close((int)fd);
  // The verifier's refusal: a program that falls off its end.
  const insn no_exit[] = {I(MOV64_K, 0, 0, 0, 1)};
  TAP_EXPECT_EQ(load(no_exit, 1), EINVAL);
}

insn big[4098];

long load_movs(uint32_t n) {
  for (uint32_t i = 0; i + 1 < n; i++) big[i] = I(MOV64_K, 0, 0, 0, (int32_t)i);
  big[n - 1] = I(EXIT);
  return load(big, n);
}

int unprivileged_loader(void *) {
  if (sys::call(NR_SETUID, 65534)) return 90;
  long fd = load_movs(4096);
  if (fd < 0) return 1;
  sys::close((int)fd);
  if (load_movs(4097) != E2BIG) return 2;
  if (load(RET1, 2, 3) != EPERM) return 3;
  if (load(RET1, 2, 2) != EPERM) return 4;
  return 0;
}

// Under one page of locked memory a two-page program is refused; with the limit lifted it loads.
int one_page_of_memlock(void *) {
  struct { unsigned long cur, max; } limit = {4096, ~0ul};
  if (sys::call(NR_SETRLIMIT, 8, (long)&limit)) return 90;
  if (load_movs(600) != EPERM) return 1;
  limit.cur = ~0ul;
  if (sys::call(NR_SETRLIMIT, 8, (long)&limit)) return 91;
  long fd = load_movs(600);
  if (fd < 0) return 2;
  sys::close((int)fd);
  return 0;
}

void instruction_limits() {
  proc_mounted();
  unlimited_memlock();
  long fd = load_movs(4097);
  TAP_EXPECT_GT(fd, 0);
  sys::close((int)fd);
  TAP_EXPECT_EQ(write_setting("/proc/sys/kernel/unprivileged_bpf_disabled", "0"), 1);
  TAP_EXPECT_EQ(sys::run_child(unprivileged_loader, nullptr), 0);
  TAP_EXPECT_EQ(write_setting("/proc/sys/kernel/unprivileged_bpf_disabled", "2"), 1);
  TAP_EXPECT_EQ(sys::run_child(one_page_of_memlock, nullptr), 0);
}

// ---- socket filters -----------------------------------------------------------------------------

// key 0 on the stack, r0 = element 0 of the array map (exit 1 when missing), then the update at `at`.
void count_prologue(insn *p, uint32_t *n, long map_fd) {
  p[(*n)++] = I(ST_W, 10, 0, -4, 0);
  p[(*n)++] = I(MOV64_X, 2, 10);
  p[(*n)++] = I(ADD64_K, 2, 0, 0, -4);
  p[(*n)++] = I(LDDW, 1, 1, 0, (int32_t)map_fd);
  p[(*n)++] = I(0);
  p[(*n)++] = I(CALL, 0, 0, 0, 1);
}

void filters_on_option_50() {
  proc_mounted();
  for (int jit = 0; jit < 2; jit++) {
    TAP_EXPECT_EQ(set_jit(jit), 1);
    {
      pair s;
      blob keep(bpf_filter_keep_two, sizeof(bpf_filter_keep_two));
      long fd = load(keep.p, keep.n);
      TAP_EXPECT_GT(fd, 0);
      TAP_EXPECT_EQ(s.attach(fd), 0);
      sys::close((int)fd);  // the socket keeps its own reference
      TAP_EXPECT_EQ(s.pass(), 2);
      blob mix(bpf_filter_mix, sizeof(bpf_filter_mix));
      fd = load(mix.p, mix.n);
      TAP_EXPECT_EQ(s.attach(fd), 0);
      TAP_EXPECT_EQ(s.pass(), mix_expected());
      sys::close((int)fd);
    }
    // Counting into an array map: clang's section with the descriptor
    // written in, and a table whose atomic add stays interpreted.
    long map = map_create(ARRAY, 4, 8, 1);
    TAP_EXPECT_GT(map, 0);
    blob count(bpf_filter_count, sizeof(bpf_filter_count), map);
    insn table[16];
    uint32_t n = 0;
    count_prologue(table, &n, map);
    table[n++] = I(JEQ_K, 0, 0, 2, 0);
    table[n++] = I(MOV64_K, 1, 0, 0, 1);
    table[n++] = I(XADD_DW, 0, 1, 0);
    table[n++] = I(MOV64_K, 0, 0, 0, 1);
    table[n++] = I(EXIT);
    const struct {
      const insn *p;
      uint32_t n;
    } progs[] = {{count.p, count.n}, {table, n}};
    uint64_t expect = 0;
    for (const auto &pr : progs) {
      pair s;
      long fd = load(pr.p, pr.n);
      TAP_EXPECT_GT(fd, 0);
      TAP_EXPECT_EQ(s.attach(fd), 0);
      for (int k = 0; k < 3; k++) TAP_EXPECT_EQ(s.pass(), 1);
      expect += 3;
      TAP_EXPECT_EQ(counter(map), expect);
      sys::close((int)fd);
    }
    sys::close((int)map);
  }
  TAP_EXPECT_EQ(set_jit(0), 1);
  pair s;
  long map = map_create(ARRAY, 4, 8, 1);
  TAP_EXPECT_EQ(s.attach(999), EBADF);
  TAP_EXPECT_EQ(s.attach(map), EINVAL);
  TAP_EXPECT_EQ(s.pass(), 11);
  sys::close((int)map);
}

// ---- program arrays -----------------------------------------------------------------------------

// Counts in element 0 of `counts` and tail-calls slot 0 of `progs`.
uint32_t chain_program(insn *p, long counts, long progs) {
  uint32_t n = 0;
  p[n++] = I(MOV64_X, 6, 1);
  count_prologue(p, &n, counts);
  p[n++] = I(JEQ_K, 0, 0, 3, 0);
  p[n++] = I(LDX_DW, 1, 0, 0);
  p[n++] = I(ADD64_K, 1, 0, 0, 1);
  p[n++] = I(STX_DW, 0, 1, 0);
  p[n++] = I(MOV64_X, 1, 6);
  p[n++] = I(LDDW, 2, 1, 0, (int32_t)progs);
  p[n++] = I(0);
  p[n++] = I(MOV64_K, 3, 0, 0, 0);
  p[n++] = I(CALL, 0, 0, 0, 12);
  p[n++] = I(MOV64_K, 0, 0, 0, 1);
  p[n++] = I(EXIT);
  return n;
}

int nap_ms(long ms) {
  struct { long s, ns; } t = {0, ms * 1000000};
  return (int)sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}

void tail_call_chains() {
  proc_mounted();
  const struct {
    int jit;
    uint64_t runs;
  } cases[] = {{0, 34}, {1, 33}};
  for (const auto &c : cases) {
    TAP_EXPECT_EQ(set_jit(c.jit), 1);
    long counts = map_create(ARRAY, 4, 8, 1), progs = map_create(PROG_ARRAY, 4, 4, 1);
    static char text_seen[1024];
    TAP_EXPECT_GT(text::fdinfo((int)progs, text_seen, sizeof(text_seen)), 0);
    TAP_EXPECT_TRUE(!text::contains(text_seen, "owner_prog_type:"));  // no program has joined yet
    insn p[32];
    uint32_t n = chain_program(p, counts, progs);
    long fd = load(p, n);
    TAP_EXPECT_GT(fd, 0);
    // The array's descriptor information now names its socket-filter owner and how it runs.
    TAP_EXPECT_GT(text::fdinfo((int)progs, text_seen, sizeof(text_seen)), 0);
    TAP_EXPECT_TRUE(text::contains(text_seen, c.jit ? "\nfrozen:\t0\nowner_prog_type:\t1\nowner_jited:\t1\n"
                                                    : "\nfrozen:\t0\nowner_prog_type:\t1\nowner_jited:\t0\n"));
    TAP_EXPECT_EQ(update32(progs, 0, (uint32_t)fd), 0);
    uint32_t key = 0, id = 0;
    TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, progs, &key, &id), 0);
    TAP_EXPECT_GT(id, 0);
    pair s;
    TAP_EXPECT_EQ(s.attach(fd), 0);
    TAP_EXPECT_EQ(s.pass(), 1);
    TAP_EXPECT_EQ(counter(counts), c.runs);
    // The other kind of execution may not join the array, at load or by update.
    TAP_EXPECT_EQ(set_jit(!c.jit), 1);
    TAP_EXPECT_EQ(load(p, n), EINVAL);
    long other = load(RET1, 2);
    TAP_EXPECT_EQ(update32(progs, 0, (uint32_t)other), EINVAL);
    sys::close((int)other);
    // Closing the array's last descriptor empties it, though the program still holds it.
    sys::close((int)progs);
    nap_ms(50);
    TAP_EXPECT_EQ(s.pass(), 1);
    TAP_EXPECT_EQ(counter(counts), c.runs + 1);
    sys::close((int)fd);
    sys::close((int)counts);
  }
  TAP_EXPECT_EQ(set_jit(0), 1);
}

void descriptor_array_rules() {
  struct {
    const char *what;
    uint32_t type, vsize, flags;
    long want_ok;
  } creations[] = {
      {"program array", PROG_ARRAY, 4, 0, 1},
      {"program array of 8-byte values", PROG_ARRAY, 8, 0, 0},
      {"program array readable by programs only", PROG_ARRAY, 4, 0x80, 0},
      {"program array keeping elements", PROG_ARRAY, 4, 0x800, 0},
      {"perf-event array keeping elements", PERF_EVENT_ARRAY, 4, 0x800, 1},
  };
  for (const auto &c : creations) {
    long fd = map_create(c.type, 4, c.vsize, 2, c.flags);
    if (!TAP_EXPECT_EQ(fd > 0, c.want_ok)) sys::print(c.what), sys::print("\n");
    if (fd > 0) sys::close((int)fd);
  }
  long progs = map_create(PROG_ARRAY, 4, 4, 2), prog = load(RET1, 2);
  TAP_EXPECT_EQ(update32(progs, 0, (uint32_t)prog, 1), EINVAL);
  TAP_EXPECT_EQ(update32(progs, 2, (uint32_t)prog), E2BIG);
  TAP_EXPECT_EQ(update32(progs, 0, (uint32_t)progs), EINVAL);
  TAP_EXPECT_EQ(update32(progs, 0, 999), EBADF);
  uint32_t key = 1;
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, progs, &key, nullptr), ENOENT);
  TAP_EXPECT_EQ(update32(progs, 1, (uint32_t)prog), 0);
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, progs, &key, nullptr), 0);
  uint32_t id;
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, progs, &key, &id), ENOENT);
  sys::close((int)prog);
  sys::close((int)progs);

  // Arrays of maps take inner maps like the template only.
  long inner = map_create(ARRAY, 4, 8, 1), other = map_create(HASH, 8, 8, 4);
  long outer = map_create(ARRAY_OF_MAPS, 4, 4, 2, 0, (uint32_t)inner);
  TAP_EXPECT_GT(outer, 0);
  TAP_EXPECT_EQ(update32(outer, 0, (uint32_t)inner), 0);
  key = 0;
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, outer, &key, &id), 0);
  TAP_EXPECT_GT(id, 0);
  TAP_EXPECT_EQ(update32(outer, 1, (uint32_t)other), EINVAL);
  TAP_EXPECT_EQ(map_create(ARRAY_OF_MAPS, 4, 4, 2, 0, (uint32_t)outer), EINVAL);
  // Hashes of maps the same, by any key; a stored map reads back as its id.
  constexpr uint32_t HASH_OF_MAPS = 13;
  TAP_EXPECT_EQ(map_create(HASH_OF_MAPS, 4, 8, 2, 0, (uint32_t)inner), EINVAL);
  long houter = map_create(HASH_OF_MAPS, 4, 4, 2, 0, (uint32_t)inner);
  TAP_EXPECT_GT(houter, 0);
  TAP_EXPECT_EQ(update32(houter, 70000, (uint32_t)inner), 0);
  uint32_t hid = 0;
  key = 70000;
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, houter, &key, &hid), 0);
  TAP_EXPECT_EQ(hid, id);
  TAP_EXPECT_EQ(update32(houter, 5, (uint32_t)other), EINVAL);
  TAP_EXPECT_EQ(update32(houter, 70000, (uint32_t)inner, 1), EEXIST);
  TAP_EXPECT_EQ(map_elem(MAP_DELETE, houter, &key, nullptr), 0);
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, houter, &key, &hid), ENOENT);
  sys::close((int)houter);
  key = 0;
  // No perf-event descriptor can be stored yet, and its slots have no ids.
  long events = map_create(PERF_EVENT_ARRAY, 4, 4, 2);
  TAP_EXPECT_EQ(update32(events, 0, (uint32_t)inner), EBADF);
  TAP_EXPECT_EQ(map_elem(MAP_LOOKUP, events, &key, &id), ENOTSUPP);
  sys::close((int)events);
  sys::close((int)outer);
  sys::close((int)other);
  sys::close((int)inner);
}

// Program ids: the next id after 0 finds a loaded program, its id opens a
// second descriptor, and the id is gone after the last close.
void program_ids() {
  load_record(RET1, 2);
  long fd = bpf(PROG_LOAD);
  TAP_EXPECT_GT(fd, 0);
  uint32_t id = 0, last = 0;
  for (;;) {
    clear();
    __builtin_memcpy(rec, &last, 4);
    if (bpf(11) != 0) break;  // the next program id
    __builtin_memcpy(&last, rec + 4, 4);
    id = last;
  }
  TAP_EXPECT_GT(id, 0u);
  clear();
  __builtin_memcpy(rec, &id, 4);
  long fd2 = bpf(13);  // program descriptor by id
  TAP_EXPECT_GT(fd2, 0);
  sys::close((int)fd2);
  sys::close((int)fd);
  nap_ms(50);  // programs go after a grace period
  clear();
  __builtin_memcpy(rec, &id, 4);
  TAP_EXPECT_EQ(bpf(13), -2L);
  clear();
  TAP_EXPECT_EQ(bpf(13), -2L);  // id 0
}

// Load records of the performance events: a load the verifier refuses was
// never reported loaded, so it leaves no record at all; a good load leaves
// one load record (type 18, kind 1) with its id.
void load_events() {
  attr_rec a = {};
  a.type = 1;  // software
  a.size = sizeof(a);
  a.config = 9;  // the dummy event
  a.flags = 1ull << 30;  // BPF load and unload records
  long ev = sys::call(336, (long)&a, -1, 0, -1, 0);
  if (!TAP_EXPECT_GE(ev, 0)) return;
  long ring = sys::call6(192, 0, 2 * 4096, 3, 1, ev, 0);  // shared, read-write
  if (!TAP_EXPECT_TRUE(ring > 0 || ring < -4095)) return;
  const unsigned char *page = (const unsigned char *)ring;
  auto head = [&] { return *(const volatile uint64_t *)(page + 1024); };
  const insn no_r0[] = {I(EXIT)};
  TAP_EXPECT_CMP(load(no_r0, 1), <, 0L);
  TAP_EXPECT_EQ(head(), 0ull);
  long fd = load(RET1, 2);
  TAP_EXPECT_GT(fd, 0);
  TAP_EXPECT_EQ(head(), 24ull);
  const unsigned char *r = page + 4096;
  TAP_EXPECT_EQ(*(const uint32_t *)r, 18u);
  TAP_EXPECT_EQ(*(const uint16_t *)(r + 6), 24);
  TAP_EXPECT_EQ(*(const uint16_t *)(r + 8), 1);
  TAP_EXPECT_GT(*(const uint32_t *)(r + 12), 0u);
  sys::close((int)fd);
  sys::call(91, ring, 2 * 4096);
  sys::close((int)ev);
}

const tap::test_case cases[] = {
    {"load_checks", load_checks},
    {"program_ids", program_ids},
    {"instruction_limits", instruction_limits},
    {"filters_on_option_50", filters_on_option_50},
    {"tail_call_chains", tail_call_chains},
    {"descriptor_array_rules", descriptor_array_rules},
    {"load_events", load_events},
};

}  // namespace

extern "C" int main() { tap::run("bpf_progs", cases, sizeof(cases) / sizeof(cases[0])); }
