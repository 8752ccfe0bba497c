// Pins and control-group attachments through raw bpf() calls: pinning into
// the BPF filesystem and elsewhere, the open modes of a pinned map and link,
// the query's count and id rules, detaching a MULTI attachment, and a link
// whose group is removed (its fdinfo then names group 0 and an update is
// refused).
#include "../lib/bpf.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_RMDIR = 40, NR_UMASK = 60, NR_NANOSLEEP = 162 };
enum : long {
  MAP_CREATE = 0, PROG_LOAD = 5, OBJ_PIN = 6, OBJ_GET = 7, PROG_ATTACH = 8, PROG_DETACH = 9, OBJ_INFO = 15,
  PROG_QUERY = 16, LINK_CREATE = 28, LINK_UPDATE = 29,
};
enum : long { EPERM = -1, ENOENT = -2, EIO = -5, EBADF = -9, EEXIST = -17, EINVAL = -22, ENOSPC = -28, ENOLINK = -67 };
constexpr uint32_t SOCK_CREATE = 2, MULTI = 2;

const insn RET1[] = {{0xb7, 0, 0, 1}, {0x95, 0, 0, 0}};


long load_sock_prog() {
  clear();
  put<uint32_t>(0, 9);
  put<uint32_t>(4, 2);
  put<uint64_t>(8, addr(RET1));
  put<uint32_t>(68, SOCK_CREATE);
  return bpf(PROG_LOAD);
}

long prog_id(long fd) {
  alignas(8) static unsigned char info[64];
  for (auto &b : info) b = 0;
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  put<uint32_t>(4, sizeof(info));
  put<uint64_t>(8, addr(info));
  if (bpf(OBJ_INFO)) return -1;
  uint32_t id;
  __builtin_memcpy(&id, info + 4, 4);
  return id;
}

long pin(long fd, const char *path) {
  clear();
  put<uint64_t>(0, addr(path));
  put<uint32_t>(8, (uint32_t)fd);
  return bpf(OBJ_PIN);
}

long get(const char *path, uint32_t flags) {
  clear();
  put<uint64_t>(0, addr(path));
  put<uint32_t>(12, flags);
  return bpf(OBJ_GET);
}

long attach(long cg, long prog, uint32_t flags) {
  clear();
  put<uint32_t>(0, (uint32_t)cg);
  put<uint32_t>(4, (uint32_t)prog);
  put<uint32_t>(8, SOCK_CREATE);
  put<uint32_t>(12, flags);
  return bpf(PROG_ATTACH);
}

long detach(long cg, long prog) {
  clear();
  put<uint32_t>(0, (uint32_t)cg);
  put<uint32_t>(4, (uint32_t)prog);
  put<uint32_t>(8, SOCK_CREATE);
  return bpf(PROG_DETACH);
}

uint32_t ids[4];
long query(long cg, uint32_t flags, uint32_t count) {
  clear();
  put<uint32_t>(0, (uint32_t)cg);
  put<uint32_t>(4, SOCK_CREATE);
  put<uint32_t>(8, flags);
  put<uint64_t>(16, addr(ids));
  put<uint32_t>(24, count);
  return bpf(PROG_QUERY);
}

long fdinfo_value(long fd, const char *name) {
  static char buf[1024];
  if (text::fdinfo((int)fd, buf, sizeof(buf)) < 0) return -1;
  const char *at = text::find(buf, name);
  if (!at) return -1;
  at += text::length(name);
  while (*at == ':' || *at == '\t') at++;
  long v = 0;
  while (*at >= '0' && *at <= '9') v = v * 10 + (*at++ - '0');
  return v;
}

void pins() {
  sys::mount_fresh("bpf", "/bpf", 0755);
  sys::mount_fresh("tmpfs", "/tmp", 0755);
  sys::call(NR_UMASK, 077);
  clear();
  put<uint32_t>(0, 2);  // array
  put<uint32_t>(4, 4);
  put<uint32_t>(8, 8);
  put<uint32_t>(12, 1);
  long map = bpf(MAP_CREATE);
  TAP_EXPECT_GT(map, 0);
  long prog = load_sock_prog();
  TAP_EXPECT_GT(prog, 0);
  TAP_EXPECT_EQ(pin(map, "/bpf/map"), 0);
  TAP_EXPECT_EQ(pin(map, "/bpf/map"), EEXIST);
  TAP_EXPECT_EQ(pin(map, "/tmp/map"), EPERM);  // not a BPF filesystem
  TAP_EXPECT_EQ(pin(0, "/bpf/zero"), EINVAL);  // not a BPF object
  TAP_EXPECT_EQ(pin(prog, "/bpf/prog"), 0);
  TAP_EXPECT_EQ(sys::open("/bpf/prog", sys::O_RDONLY), EIO);
  // Read-only: the map descriptor refuses updates; both access bits are invalid.
  long ro = get("/bpf/map", 0x8);
  TAP_EXPECT_GT(ro, 0);
  TAP_EXPECT_EQ(get("/bpf/map", 0x18), EINVAL);
  TAP_EXPECT_EQ(get("/bpf/none", 0), ENOENT);
  TAP_EXPECT_EQ(get("/tmp", 0), -13);  // not a BPF object
  long again = get("/bpf/prog", 0x8);  // a program always opens read-write
  TAP_EXPECT_EQ(prog_id(again), prog_id(prog));
  sys::close((int)ro);
  sys::close((int)again);
  sys::close((int)map);
  sys::close((int)prog);
}

void attachments() {
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("cgroup2", "/cg", 0755);
  sys::call(sys::NR_MKDIR, (long)"/cg/a", 0755);
  sys::call(sys::NR_MKDIR, (long)"/cg/a/b", 0755);
  long a = sys::open("/cg/a", sys::O_RDONLY);
  long b = sys::open("/cg/a/b", sys::O_RDONLY);
  TAP_EXPECT_GT(a, 0);
  TAP_EXPECT_GT(b, 0);
  long p1 = load_sock_prog(), p2 = load_sock_prog();
  TAP_EXPECT_GT(p1, 0);
  TAP_EXPECT_GT(p2, 0);
  TAP_EXPECT_EQ(attach(a, p1, MULTI), 0);
  TAP_EXPECT_EQ(attach(a, p2, MULTI), 0);
  // A count of 1 for two programs: the first id, -ENOSPC and the real count.
  TAP_EXPECT_EQ(query(a, 0, 1), ENOSPC);
  TAP_EXPECT_EQ(get<uint32_t>(24), 2u);
  TAP_EXPECT_EQ(get<uint32_t>(12), MULTI);
  TAP_EXPECT_EQ((long)ids[0], prog_id(p1));
  TAP_EXPECT_EQ(query(a, 0, 4), 0);
  TAP_EXPECT_EQ((long)ids[1], prog_id(p2));
  // The child has none of its own; its effective list holds the parent's two.
  TAP_EXPECT_EQ(query(b, 0, 4), 0);
  TAP_EXPECT_EQ(get<uint32_t>(24), 0u);
  TAP_EXPECT_EQ(query(b, 1, 4), 0);
  TAP_EXPECT_EQ(get<uint32_t>(24), 2u);
  // A MULTI detach must name its program.
  TAP_EXPECT_EQ(detach(a, 0), EINVAL);
  TAP_EXPECT_EQ(detach(a, p1), 0);
  TAP_EXPECT_EQ(detach(a, p1), ENOENT);
  TAP_EXPECT_EQ(query(b, 1, 4), 0);
  TAP_EXPECT_EQ(get<uint32_t>(24), 1u);
  TAP_EXPECT_EQ(detach(a, p2), 0);

  // A link on b outlives b: its group becomes 0 and an update is refused.
  clear();
  put<uint32_t>(0, (uint32_t)p1);
  put<uint32_t>(4, (uint32_t)b);
  put<uint32_t>(8, SOCK_CREATE);
  long link = bpf(LINK_CREATE);
  TAP_EXPECT_GT(link, 0);
  TAP_EXPECT_GT(fdinfo_value(link, "cgroup_id"), 0);
  TAP_EXPECT_EQ(fdinfo_value(link, "attach_type"), (long)SOCK_CREATE);
  TAP_EXPECT_EQ(attach(b, p2, 0), -1);  // MULTI entries: a single program cannot join
  sys::close((int)b);
  TAP_EXPECT_EQ(sys::call(NR_RMDIR, (long)"/cg/a/b"), 0);
  // The group's programs are released by a work item after it goes offline.
  struct { long sec, nsec; } tick = {0, 10000000};
  for (int i = 0; i < 3000 && fdinfo_value(link, "cgroup_id") != 0; i++) sys::call(NR_NANOSLEEP, (long)&tick, 0);
  TAP_EXPECT_EQ(fdinfo_value(link, "cgroup_id"), 0);
  TAP_EXPECT_EQ(fdinfo_value(link, "attach_type"), (long)SOCK_CREATE);
  clear();
  put<uint32_t>(0, (uint32_t)link);
  put<uint32_t>(4, (uint32_t)p2);
  TAP_EXPECT_EQ(bpf(LINK_UPDATE), ENOLINK);
  sys::close((int)link);
  sys::close((int)a);
  sys::close((int)p1);
  sys::close((int)p2);
}

// Dotted names are kept for the preload entries: refused in every directory
// with any mode bit, the sticky bit of a root mounted with mode 0 included.
void dotted_names() {
  sys::call(sys::NR_MKDIR, (long)"/bpf0", 0755);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"bpf", (long)"/bpf0", (long)"bpf", 0, (long)"mode=0"), 0);
  sys::mount_fresh("bpf", "/bpf", 0755);
  sys::call(sys::NR_MKDIR, (long)"/bpf/bare", 0);
  const struct {
    const char *path;
    long want;
  } cases[] = {
      {"/bpf/x.y", EPERM}, {"/bpf/x_y", 0}, {"/bpf0/a.b", EPERM}, {"/bpf0/a_b", 0}, {"/bpf/bare/c.d", 0},
  };
  for (const auto &c : cases) {
    long got = sys::call(sys::NR_MKDIR, (long)c.path, 0700);
    if (got != c.want) {
      sys::print("# ");
      sys::print(c.path);
      sys::print("\n");
    }
    TAP_EXPECT_EQ(got, c.want);
  }
}

const tap::test_case cases[] = {{"pins", pins}, {"attachments", attachments}, {"dotted_names", dotted_names}};

}  // namespace

extern "C" int main() {
  no_memlock_limit();
  tap::run("bpf_cgroup", cases, sizeof(cases) / sizeof(cases[0]));
}
