// Mount trees from user space: absolute and magic links under the resolve
// flags of openat2, bind mounts of namespace files (a UTS namespace kept for
// setns after its last process, mount-namespace files refused where they
// would let a namespace hold itself), and the copies of a tree that leave
// mount-namespace files out.  Every case runs in a mount namespace of its
// own with a fresh tmpfs on /w.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_KILL = 37, NR_PIPE = 42, NR_IOCTL = 54, NR_UMOUNT2 = 52, NR_SYMLINK = 83, NR_READLINK = 85,
  NR_UNAME = 122, NR_STAT64 = 195, NR_UNSHARE = 310, NR_SETNS = 346, NR_OPEN_TREE = 428,
  NR_MOVE_MOUNT = 429, NR_OPENAT2 = 437,
};
enum : long {
  CLONE_NEWNS = 0x20000, CLONE_NEWUTS = 0x04000000, SIGCHLD = 17, SIGKILL = 9,
  MS_BIND = 0x1000, MS_REC = 0x4000, MS_SHARED = 0x100000, MS_PRIVATE = 0x40000,
  OPEN_TREE_CLONE = 0x1, OPEN_TREE_RECURSIVE = 0x8000, MOVE_MOUNT_F_EMPTY_PATH = 0x4,
  NS_GET_NSTYPE = 0xb703, O_DIRECTORY = 0x10000, O_PATH = 0x200000,
};
enum : unsigned long long {
  RESOLVE_NO_XDEV = 0x1, RESOLVE_NO_MAGICLINKS = 0x2, RESOLVE_NO_SYMLINKS = 0x4, RESOLVE_BENEATH = 0x8,
  RESOLVE_IN_ROOT = 0x10,
};

using sys::call;

long mount(const char *src, const char *target, const char *type, long flags) {
  return call(sys::NR_MOUNT, (long)src, (long)target, (long)type, flags, 0);
}
long bind(const char *src, const char *target) { return mount(src, target, nullptr, MS_BIND); }
long mkdir(const char *path) { return call(sys::NR_MKDIR, (long)path, 0755); }
long touch(const char *path) {
  long fd = sys::open(path, sys::O_WRONLY | sys::O_CREAT, 0644);
  if (fd >= 0) sys::close((int)fd);
  return fd < 0 ? fd : 0;
}
long openat2(long dfd, const char *path, unsigned long long resolve) {
  struct { unsigned long long flags, mode, resolve; } how = {(unsigned long long)sys::O_RDONLY, 0, resolve};
  long fd = call(NR_OPENAT2, dfd, (long)path, (long)&how, sizeof(how));
  if (fd >= 0) sys::close((int)fd);
  return fd < 0 ? fd : 0;
}
// The device and inode number of a path (stat64 layout), or zeros.
struct ident {
  unsigned long long dev, ino;
};
ident ident_of(const char *path) {
  unsigned char st[96] = {};
  if (call(NR_STAT64, (long)path, (long)st)) return {0, 0};
  return {*(unsigned long long *)st, *(unsigned long long *)(st + 88)};
}
bool same_file(const char *a, const char *b) {
  ident x = ident_of(a), y = ident_of(b);
  return x.ino && x.dev == y.dev && x.ino == y.ino;
}
// The namespace kind of the file at path (its clone flag), or the error.
long ns_kind(const char *path) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long kind = call(NR_IOCTL, fd, NS_GET_NSTYPE);
  sys::close((int)fd);
  return kind;
}
using text::slurp;
bool contains(const char *in, const char *part) { return text::find(in, part) != nullptr; }
char *format(char *buf, const char *fmt, long value) {
  tap::format(buf, 64, fmt, value);
  return buf;
}
long wait_status(long pid) {
  int st = -1;
  return sys::wait4(pid, &st, 0) == pid ? st : -1;
}

// A child that enters a mount namespace of its own (newer than the caller's),
// reports through the pipe and waits to be killed.
long spawn_in_new_mount_ns() {
  int fds[2];
  if (call(NR_PIPE, (long)fds)) return -1;
  long pid = sys::fork();
  if (pid == 0) {
    char ok = call(NR_UNSHARE, CLONE_NEWNS) == 0 ? 'y' : 'n';
    sys::write(fds[1], &ok, 1);
    struct { long s, ns; } t = {1, 0};
    for (;;) call(sys::NR_NANOSLEEP, (long)&t, 0);
  }
  char got = 0;
  sys::read(fds[0], &got, 1);
  sys::close(fds[0]);
  sys::close(fds[1]);
  return got == 'y' ? pid : -1;
}
void end(long pid) {
  call(NR_KILL, pid, SIGKILL);
  wait_status(pid);
}

void private_namespace_with_scratch() {
  if (call(NR_UNSHARE, CLONE_NEWNS) || mount("none", "/w", "tmpfs", 0)) sys::print("# case set-up failed\n");
}

// Absolute link bodies jump to the task's root: with RESOLVE_NO_XDEV only when
// that stays on the link's mount, never for a walk held beneath its start.
void absolute_links_under_resolve_flags() {
  // /links is on the root's mount; /w is a mount of its own.
  touch("/w/g");
  call(NR_SYMLINK, (long)"/w/g", (long)"/w/back");
  long on_root = sys::open("/links", O_DIRECTORY), on_w = sys::open("/w", O_DIRECTORY);
  TAP_EXPECT_TRUE(on_root >= 0 && on_w >= 0);
  struct row {
    long dfd;
    const char *path;
    unsigned long long resolve;
    long expect;
  } rows[] = {
      {sys::AT_FDCWD, "/links/same", RESOLVE_NO_XDEV, 0},  // a jump to the root on the link's own mount
      {on_root, "same", RESOLVE_NO_XDEV, 0},
      {on_root, "same", 0, 0},
      {on_root, "cross", RESOLVE_NO_XDEV, -18},  // the body crosses into /w
      {on_root, "cross", 0, 0},
      {on_w, "back", RESOLVE_NO_XDEV, -18},  // the jump itself leaves /w
      {on_w, "back", 0, 0},
      {on_root, "same", RESOLVE_BENEATH, -18},
      {on_root, "same", RESOLVE_NO_SYMLINKS, -40},
      {on_root, "inside", RESOLVE_IN_ROOT, 0},  // "/f-in-root" from /links as the root
      {on_root, "inside", 0, -2},
      {on_root, "inside", RESOLVE_IN_ROOT | RESOLVE_NO_XDEV, 0},
  };
  for (const row &r : rows) {
    long got = openat2(r.dfd, r.path, r.resolve);
    if (!TAP_EXPECT_EQ(got, r.expect)) {
      char line[96];
      tap::format(line, sizeof(line), "# %s with resolve %lx\n", r.path, (long)r.resolve);
      sys::print(line);
    }
  }
}

// Magic links of /proc/self/fd jump straight to the open file: refused for
// RESOLVE_NO_MAGICLINKS and scoped walks, and for RESOLVE_NO_XDEV when the
// file lies on another mount.
void magic_links_under_resolve_flags() {
  touch("/w/g");
  long on_w = sys::open("/w/g", sys::O_RDONLY), on_proc = sys::open("/proc/self/status", sys::O_RDONLY);
  long fd_dir = sys::open("/proc/self/fd", O_DIRECTORY);
  TAP_EXPECT_TRUE(on_w >= 0 && on_proc >= 0 && fd_dir >= 0);
  char w_name[64], proc_name[64];
  format(w_name, "%ld", on_w);
  format(proc_name, "%ld", on_proc);
  struct row {
    const char *name;
    unsigned long long resolve;
    long expect;
  } rows[] = {
      {w_name, 0, 0},
      {w_name, RESOLVE_NO_MAGICLINKS, -40},
      {w_name, RESOLVE_NO_XDEV, -18},
      {proc_name, RESOLVE_NO_XDEV, 0},  // the file is on the same proc mount
      {proc_name, RESOLVE_BENEATH, -18},
      {proc_name, RESOLVE_IN_ROOT, -18},
  };
  for (const row &r : rows) {
    if (!TAP_EXPECT_EQ(openat2(fd_dir, r.name, r.resolve), r.expect)) {
      char line[96];
      tap::format(line, sizeof(line), "# fd %s with resolve %lx\n", r.name, (long)r.resolve);
      sys::print(line);
    }
  }
}

// A UTS namespace file bound onto a file keeps the namespace: after its last
// process has gone, the bound file still opens as a namespace that setns joins.
void bind_of_a_uts_namespace_file() {
  touch("/w/mine");
  touch("/w/theirs");
  TAP_EXPECT_EQ(bind("/proc/self/ns/uts", "/w/mine"), 0);
  TAP_EXPECT_EQ(ns_kind("/w/mine"), CLONE_NEWUTS);
  TAP_EXPECT_TRUE(same_file("/w/mine", "/proc/self/ns/uts"));
  static char info[4096];
  TAP_EXPECT_TRUE(slurp("/proc/self/mountinfo", info, sizeof(info)) > 0);
  TAP_EXPECT_TRUE(contains(info, " uts:[") && contains(info, " /w/mine "));
  int status = sys::run_child([](void *) -> int {
    if (call(NR_UNSHARE, CLONE_NEWUTS)) return 1;
    if (call(sys::NR_SETHOSTNAME, (long)"bound", 5)) return 2;
    return bind("/proc/self/ns/uts", "/w/theirs") ? 3 : 0;
  }, nullptr);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(ns_kind("/w/theirs"), CLONE_NEWUTS);
  TAP_EXPECT_TRUE(!same_file("/w/theirs", "/proc/self/ns/uts"));
  status = sys::run_child([](void *) -> int {
    long fd = sys::open("/w/theirs", sys::O_RDONLY);
    if (fd < 0 || call(NR_SETNS, fd, CLONE_NEWUTS)) return 1;
    static char uts[6 * 65];
    if (call(NR_UNAME, (long)uts)) return 2;
    return sys::strcmp(uts + 65, "bound") ? 3 : 0;
  }, nullptr);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(call(NR_UMOUNT2, (long)"/w/theirs", 0), 0);
  TAP_EXPECT_EQ(ns_kind("/w/theirs"), -25);  // the plain file again: not a namespace file
}

// A mount-namespace file may be bound only into a namespace older than its
// own: binding or moving it into its own namespace or a newer one is refused.
void mount_namespace_file_loops() {
  touch("/w/own");
  touch("/w/newer");
  TAP_EXPECT_EQ(bind("/proc/self/ns/mnt", "/w/own"), -22);
  long older = sys::open("/proc/self/ns/mnt", sys::O_RDONLY);
  long pid = spawn_in_new_mount_ns();
  TAP_EXPECT_TRUE(pid > 0);
  char path[64];
  TAP_EXPECT_EQ(bind(format(path, "/proc/%ld/ns/mnt", pid), "/w/newer"), 0);
  TAP_EXPECT_EQ(ns_kind("/w/newer"), CLONE_NEWNS);
  TAP_EXPECT_EQ(bind("/w/newer", "/w/own"), 0);  // a bind of the bound file is the same file
  TAP_EXPECT_EQ(call(NR_UMOUNT2, (long)"/w/own", 0), 0);
  // From the newer namespace, the older one's file is refused.
  static long older_fd;
  older_fd = older;
  TAP_EXPECT_EQ(sys::run_child([](void *) -> int {
    long self = sys::open("/proc/self/ns/mnt", sys::O_RDONLY);
    long newer = sys::open("/w/newer", sys::O_RDONLY);
    if (self < 0 || newer < 0 || call(NR_SETNS, newer, CLONE_NEWNS)) return 1;
    if (mount("none", "/w", "tmpfs", 0) || touch("/w/f")) return 2;
    char src[64];
    if (bind(format(src, "/proc/self/fd/%ld", older_fd), "/w/f") != -22) return 3;
    if (bind(format(src, "/proc/self/fd/%ld", self), "/w/f") != -22) return 4;
    return 0;
  }, nullptr), 0);
  // Trees holding the newer namespace's file: moved here it is fine, moved
  // into that namespace it would hold itself.
  mkdir("/w/d");
  mount("none", "/w/d", "tmpfs", 0);
  touch("/w/d/f");
  TAP_EXPECT_EQ(bind("/w/newer", "/w/d/f"), 0);
  long here = call(NR_OPEN_TREE, sys::AT_FDCWD, (long)"/w/d", OPEN_TREE_CLONE | OPEN_TREE_RECURSIVE);
  long there = call(NR_OPEN_TREE, sys::AT_FDCWD, (long)"/w/d", OPEN_TREE_CLONE | OPEN_TREE_RECURSIVE);
  TAP_EXPECT_TRUE(here >= 0 && there >= 0);
  mkdir("/w/e");
  TAP_EXPECT_EQ(call(NR_MOVE_MOUNT, here, (long)"", sys::AT_FDCWD, (long)"/w/e", MOVE_MOUNT_F_EMPTY_PATH), 0);
  TAP_EXPECT_EQ(ns_kind("/w/e/f"), CLONE_NEWNS);
  long newer = sys::open("/w/newer", sys::O_RDONLY);
  TAP_EXPECT_EQ(call(NR_SETNS, newer, CLONE_NEWNS), 0);
  TAP_EXPECT_EQ(call(NR_MOVE_MOUNT, there, (long)"", sys::AT_FDCWD, (long)"/w", MOVE_MOUNT_F_EMPTY_PATH), -40);
  end(pid);
}

// In a copy of the case's tree: the mount-namespace file left out, the UTS one kept.
int seen_in_copy() {
  if (ns_kind("/w/mnt") != -25) return 1;  // the file under the bind again
  return ns_kind("/w/uts") == CLONE_NEWUTS ? 0 : 2;
}

// Copies of a whole tree for a new mount namespace (unshare, clone) leave
// bound mount-namespace files out; other namespace files stay, and a
// recursive tree copy of the caller's own keeps them all.
void copies_skip_mount_namespace_files() {
  touch("/w/mnt");
  touch("/w/uts");
  long pid = spawn_in_new_mount_ns();
  TAP_EXPECT_TRUE(pid > 0);
  char path[64];
  TAP_EXPECT_EQ(bind(format(path, "/proc/%ld/ns/mnt", pid), "/w/mnt"), 0);
  end(pid);  // the bind keeps its namespace
  TAP_EXPECT_EQ(ns_kind("/w/mnt"), CLONE_NEWNS);
  TAP_EXPECT_EQ(bind("/proc/self/ns/uts", "/w/uts"), 0);
  TAP_EXPECT_EQ(sys::run_child([](void *) -> int { return call(NR_UNSHARE, CLONE_NEWNS) ? 10 : seen_in_copy(); },
                               nullptr), 0);
  long child = call(sys::NR_CLONE, CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
  if (child == 0) sys::exit(seen_in_copy());
  TAP_EXPECT_EQ(wait_status(child), 0);
  // Still bound here.
  TAP_EXPECT_EQ(ns_kind("/w/mnt"), CLONE_NEWNS);
  long tree = call(NR_OPEN_TREE, sys::AT_FDCWD, (long)"/w", OPEN_TREE_CLONE | OPEN_TREE_RECURSIVE);
  TAP_EXPECT_TRUE(tree >= 0);
  mkdir("/copy");
  TAP_EXPECT_EQ(call(NR_MOVE_MOUNT, tree, (long)"", sys::AT_FDCWD, (long)"/copy", MOVE_MOUNT_F_EMPTY_PATH), 0);
  TAP_EXPECT_EQ(ns_kind("/copy/mnt"), CLONE_NEWNS);
  TAP_EXPECT_EQ(ns_kind("/copy/uts"), CLONE_NEWUTS);
  // Propagation to a peer copies without mount-namespace files: such a bind
  // onto a shared mount with a peer is refused.
  mkdir("/w/s");
  mkdir("/w/peer");
  mount("none", "/w/s", "tmpfs", 0);
  touch("/w/s/f");
  TAP_EXPECT_EQ(mount("none", "/w/s", nullptr, MS_SHARED), 0);
  TAP_EXPECT_EQ(bind("/w/s", "/w/peer"), 0);
  TAP_EXPECT_EQ(bind("/w/mnt", "/w/s/f"), -22);
  TAP_EXPECT_EQ(bind("/w/uts", "/w/s/f"), 0);
  TAP_EXPECT_EQ(ns_kind("/w/peer/f"), CLONE_NEWUTS);
}

const tap::test_case cases[] = {
    {"absolute_links_under_resolve_flags", absolute_links_under_resolve_flags},
    {"magic_links_under_resolve_flags", magic_links_under_resolve_flags},
    {"bind_of_a_uts_namespace_file", bind_of_a_uts_namespace_file},
    {"mount_namespace_file_loops", mount_namespace_file_loops},
    {"copies_skip_mount_namespace_files", copies_skip_mount_namespace_files},
};

}  // namespace

extern "C" int main() {
  mkdir("/proc");
  if (mount("proc", "/proc", "proc", 0)) sys::print("# proc mount failed\n");
  mkdir("/w");
  mkdir("/links");
  touch("/links/f");
  touch("/links/f-in-root");
  call(NR_SYMLINK, (long)"/links/f", (long)"/links/same");
  call(NR_SYMLINK, (long)"/w/g", (long)"/links/cross");
  call(NR_SYMLINK, (long)"/f-in-root", (long)"/links/inside");
  tap::before_each = private_namespace_with_scratch;
  tap::run("mounts", cases, sizeof(cases) / sizeof(cases[0]));
}
