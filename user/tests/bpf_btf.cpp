// BTF objects through raw bpf() calls: the load command with its log, the
// refusals of a bad header, the descriptor information text, the
// information record and the id lookup after the last close.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_BPF = 357 };
enum : long { OBJ_INFO = 15, BTF_LOAD = 18, BTF_FD_BY_ID = 19, BTF_NEXT_ID = 23 };
enum : long { ENOENT = -2, EINVAL = -22, ENOTSUPP = -524 };

// Shared by every call: requests are written here at byte offsets and results are read back from
// the same place. Each request begins with clear(), which also wipes the last result, so read
// results first.
alignas(8) unsigned char rec[120];
template <typename T> void put(unsigned int off, T v) { __builtin_memcpy(rec + off, &v, sizeof(v)); }
template <typename T> T get(unsigned int off) {
  T v;
  __builtin_memcpy(&v, rec + off, sizeof(v));
  return v;
}
void clear() {
  for (auto &b : rec) b = 0;
}
// The whole record is passed whatever the command, and the kernel refuses non-zero bytes past a
// command's last field, so leftovers could turn a good call into -EINVAL.
long bpf(long cmd) { return sys::call(NR_BPF, cmd, (long)rec, sizeof(rec)); }

// An int and a structure holding two of them: header, 52 type bytes, strings.
alignas(4) unsigned char blob[24 + 52 + 10];
unsigned int make_blob() {
  const uint32_t hdr[6] = {0x0001eb9f, 24, 0, 52, 52, 10};
  // Type 1 takes 4 words and type 2 takes 3 plus 3 for each of its two members: 13 words, 52
  // bytes. Names are string offsets, 1 for "int" and 5 for "pair"; the members are unnamed, at
  // bits 0 and 32.
  const uint32_t types[13] = {1, 1u << 24, 4, 32, 5, 4u << 24 | 2, 8, 0, 1, 0, 0, 1, 32};
  __builtin_memcpy(blob, hdr, sizeof(hdr));
  __builtin_memcpy(blob + 24, types, sizeof(types));
  __builtin_memcpy(blob + 24 + 52, "\0int\0pair", 10);
  return sizeof(blob);
}

char log_buf[4096];

long load(unsigned int size, uint32_t level = 1) {
  clear();
  put<uint64_t>(0, (uint32_t)(unsigned long)blob);
  // At level 0 the log address and size must be zero too, as the kernel refuses a partly filled
  // log request.
  put<uint64_t>(8, level ? (uint32_t)(unsigned long)log_buf : 0);
  put<uint32_t>(16, size);
  put<uint32_t>(20, level ? sizeof(log_buf) : 0);
  put<uint32_t>(24, level);
  // Text from an earlier load must not satisfy log_has().
  log_buf[0] = 0;
  return bpf(BTF_LOAD);
}

bool same(const void *a, const void *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (((const unsigned char *)a)[i] != ((const unsigned char *)b)[i]) return false;
  return true;
}

bool log_has(const char *want) {
  size_t n = sys::strlen(want);
  // A comparison near the end stops at the log's terminator, because the wanted text holds no zero
  // byte.
  for (const char *p = log_buf; *p; p++)
    if (same(p, want, n)) return true;
  return false;
}

void load_and_refusals() {
  unsigned int size = make_blob();
  long fd = load(size);
  TAP_EXPECT_GT(fd, 0);
  TAP_EXPECT_TRUE(log_has("magic: 0xeb9f"));
  TAP_EXPECT_TRUE(log_has("[2] STRUCT pair size=8 vlen=2"));
  sys::close((int)fd);
  // Low byte of the little-endian magic: 0xeb9f becomes 0xeb9e.
  blob[0] = 0x9e;
  TAP_EXPECT_EQ(load(size), EINVAL);
  TAP_EXPECT_TRUE(log_has("Invalid magic"));
  // Rebuilding undoes the previous damage, so each load has a single fault.
  make_blob();
  blob[2] = 2;
  TAP_EXPECT_EQ(load(size), ENOTSUPP);
  TAP_EXPECT_TRUE(log_has("Unsupported version"));
  make_blob();
  // hdr_len fills bytes 4 to 7, so 7 bytes cut it one short.
  TAP_EXPECT_EQ(load(7), EINVAL);
  TAP_EXPECT_TRUE(log_has("hdr_len not found"));
}

void info_and_ids() {
  unsigned int size = make_blob();
  long fd = load(size, 0);
  TAP_EXPECT_GT(fd, 0);
  if (fd <= 0) return;
  alignas(8) static unsigned char info[16], copy[128];
  for (auto &b : info) b = 0;
  uint64_t addr = (uint32_t)(unsigned long)copy;
  uint32_t room = sizeof(copy);
  __builtin_memcpy(info, &addr, 8);
  __builtin_memcpy(info + 8, &room, 4);
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  put<uint32_t>(4, sizeof(info));
  put<uint64_t>(8, (uint32_t)(unsigned long)info);
  TAP_EXPECT_EQ(bpf(OBJ_INFO), 0);
  uint32_t got_size, id;
  __builtin_memcpy(&got_size, info + 8, 4);
  __builtin_memcpy(&id, info + 12, 4);
  TAP_EXPECT_EQ(got_size, size);
  TAP_EXPECT_GT(id, 0u);
  TAP_EXPECT_TRUE(same(copy, blob, size));
  // The descriptor's information text names the id.
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  char path[48], text[256], want[32];
  tap::format(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
  long f = sys::open(path, sys::O_RDONLY);
  long n = f >= 0 ? sys::read((int)f, text, sizeof(text) - 1) : -1;
  if (f >= 0) sys::close((int)f);
  // A failed open or read leaves an empty string, and the search below then finds nothing.
  text[n > 0 ? n : 0] = 0;
  tap::format(want, sizeof(want), "btf_id:\t%u\n", id);
  bool found = false;
  for (const char *p = text; *p; p++)
    if (same(p, want, sys::strlen(want))) found = true;
  TAP_EXPECT_TRUE(found);
  clear();
  // The lookup returns the first id above the one given, so id - 1 must yield id itself.
  put<uint32_t>(0, id - 1);
  TAP_EXPECT_EQ(bpf(BTF_NEXT_ID), 0);
  TAP_EXPECT_EQ(get<uint32_t>(4), id);
  clear();
  put<uint32_t>(0, id);
  long fd2 = bpf(BTF_FD_BY_ID);
  TAP_EXPECT_GT(fd2, 0);
  sys::close((int)fd2);
  // Each descriptor holds a reference, so both must be closed before the id can vanish.
  sys::close((int)fd);
  clear();
  put<uint32_t>(0, id);
  TAP_EXPECT_EQ(bpf(BTF_FD_BY_ID), ENOENT);
}

const tap::test_case cases[] = {
    {"load_and_refusals", load_and_refusals},
    {"info_and_ids", info_and_ids},
};

}  // namespace

extern "C" int main() { tap::run("bpf_btf", cases, sizeof(cases) / sizeof(cases[0])); }
