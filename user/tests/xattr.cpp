// Extended attributes from user space on a tmpfs: the name and value
// limits, the set flags, listing with short buffers, the namespace rules
// for unprivileged callers and special files, the descriptor forms, and a
// file capability stored by root that an unprivileged caller gains at exec.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_CHMOD = 15, NR_SYMLINK = 83, NR_CAPGET = 184, NR_SETRESUID = 208, NR_SETXATTR = 226, NR_LSETXATTR = 227,
  NR_FSETXATTR = 228, NR_GETXATTR = 229, NR_LGETXATTR = 230, NR_FGETXATTR = 231, NR_LISTXATTR = 232,
  NR_LLISTXATTR = 233, NR_FLISTXATTR = 234, NR_REMOVEXATTR = 235, NR_LREMOVEXATTR = 236, NR_FREMOVEXATTR = 237,
};
constexpr long XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr int CAP_DAC_OVERRIDE = 1;

using sys::call;

long setx(const char *path, const char *name, const void *value, long size, long flags = 0) {
  return call(NR_SETXATTR, (long)path, (long)name, (long)value, size, flags);
}
long getx(const char *path, const char *name, void *buf, long size) {
  return call(NR_GETXATTR, (long)path, (long)name, (long)buf, size);
}
long listx(const char *path, char *buf, long size) { return call(NR_LISTXATTR, (long)path, (long)buf, size); }
long removex(const char *path, const char *name) { return call(NR_REMOVEXATTR, (long)path, (long)name); }

long make_file(const char *path) {
  long fd = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd >= 0) sys::close((int)fd);
  return fd < 0 ? fd : 0;
}

// A name of `len` characters: "trusted." and then letters.
char long_names[2][300];
const char *name_of(size_t len) {
  const char prefix[] = "trusted.";
  char *name = long_names[len & 1];
  for (size_t i = 0; i < len; i++) name[i] = i < sizeof(prefix) - 1 ? prefix[i] : 'a';
  name[len] = 0;
  return name;
}

char big[65537];

void names_values_and_flags() {
  const char *f = "/x/limits";
  TAP_EXPECT_EQ(make_file(f), 0);
  struct { const char *name; long size, flags, result; } table[] = {
      {name_of(255), 3, 0, 0},                      // the longest name
      {name_of(256), 3, 0, -34},                    // one over: no terminator within the bound
      {"", 3, 0, -34},                              // empty
      {"trusted.", 3, 0, -22},                      // a bare prefix
      {"trusted.big", 65537, 0, -7},                // one byte over the largest value
      {"trusted.big", 65536, 0, 0},                 // the largest value
      {"trusted.flags", 3, 4, -22},                 // an unknown flag
      {"trusted.flags", 3, XATTR_REPLACE, -61},     // replace a missing name
      {"trusted.flags", 3, XATTR_CREATE, 0},        // create
      {"trusted.flags", 3, XATTR_CREATE, -17},      // create an existing name
      {"trusted.flags", 2, XATTR_REPLACE, 0},       // replace it
      {"trusted.empty", 0, 0, 0},                   // an empty value
      {"user.plain", 3, 0, -95},                    // tmpfs serves no user names
      {"other.name", 3, 0, -95},                    // no such namespace
  };
  for (auto &c : table) TAP_EXPECT_EQ(setx(f, c.name, big, c.size, c.flags), c.result);
  char buf[8];
  TAP_EXPECT_EQ(getx(f, name_of(255), nullptr, 0), 3);
  TAP_EXPECT_EQ(getx(f, "trusted.flags", buf, 1), -34);
  TAP_EXPECT_EQ(getx(f, "trusted.flags", buf, sizeof(buf)), 2);
  TAP_EXPECT_EQ(getx(f, "trusted.empty", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(getx(f, "trusted.big", big, 65536), 65536);
  TAP_EXPECT_EQ(getx(f, "trusted.missing", buf, sizeof(buf)), -61);
  TAP_EXPECT_EQ(removex(f, "trusted.flags"), 0);
  TAP_EXPECT_EQ(removex(f, "trusted.flags"), -61);
  TAP_EXPECT_EQ(getx(f, "trusted.flags", buf, sizeof(buf)), -61);
}

void listing() {
  const char *f = "/x/list";
  TAP_EXPECT_EQ(make_file(f), 0);
  TAP_EXPECT_EQ(listx(f, nullptr, 0), 0);
  TAP_EXPECT_EQ(setx(f, "trusted.one", "1", 1), 0);
  TAP_EXPECT_EQ(setx(f, "security.two", "2", 1), 0);
  const long need = sizeof("trusted.one") + sizeof("security.two");
  char buf[64];
  TAP_EXPECT_EQ(listx(f, nullptr, 0), need);
  TAP_EXPECT_EQ(listx(f, buf, need - 1), -34);
  TAP_EXPECT_EQ(listx(f, buf, need), need);
  // Both names, each with its zero byte, in either order.
  bool one = false, two = false;
  for (long at = 0; at < need; at += (long)sys::strlen(buf + at) + 1) {
    one |= !sys::strcmp(buf + at, "trusted.one");
    two |= !sys::strcmp(buf + at, "security.two");
  }
  TAP_EXPECT_TRUE(one && two);
}

// Run by a child that became uid 1000: trusted names are out of its sight.
int unprivileged_view(void *) {
  if (call(NR_SETRESUID, 1000, 1000, 1000)) return 10;
  char buf[64];
  if (getx("/x/priv", "trusted.secret", buf, sizeof(buf)) != -61) return 1;
  if (setx("/x/priv", "trusted.secret", "x", 1) != -1) return 2;
  if (removex("/x/priv", "trusted.secret") != -1) return 3;
  // Only the security name is listed.
  if (listx("/x/priv", buf, sizeof(buf)) != (long)sizeof("security.seen")) return 4;
  if (sys::strcmp(buf, "security.seen")) return 5;
  // A security name other than the capability needs an administrator to be set.
  if (setx("/x/priv", "security.other", "x", 1) != -1) return 6;
  // "user." names on a sticky directory are the owner's to write; tmpfs
  // then serves none, so a write that passes the rules ends in -95.
  if (setx("/x/sticky", "user.a", "x", 1) != -1) return 7;
  if (getx("/x/sticky", "user.a", buf, sizeof(buf)) != -95) return 8;
  if (setx("/x/open", "user.a", "x", 1) != -95) return 9;
  if (call(sys::NR_MKDIR, (long)"/x/sticky/mine", 0755) || call(NR_CHMOD, (long)"/x/sticky/mine", 01777)) return 11;
  if (setx("/x/sticky/mine", "user.a", "x", 1) != -95) return 12;
  return 0;
}

void unprivileged_caller() {
  TAP_EXPECT_EQ(make_file("/x/priv"), 0);
  TAP_EXPECT_EQ(call(NR_CHMOD, (long)"/x/priv", 0666), 0);
  TAP_EXPECT_EQ(setx("/x/priv", "trusted.secret", "s", 1), 0);
  TAP_EXPECT_EQ(setx("/x/priv", "security.seen", "v", 1), 0);
  TAP_EXPECT_EQ(call(sys::NR_MKDIR, (long)"/x/sticky", 0755), 0);
  TAP_EXPECT_EQ(call(NR_CHMOD, (long)"/x/sticky", 01777), 0);
  TAP_EXPECT_EQ(call(sys::NR_MKDIR, (long)"/x/open", 0755), 0);
  TAP_EXPECT_EQ(call(NR_CHMOD, (long)"/x/open", 0777), 0);
  TAP_EXPECT_EQ(sys::run_child(unprivileged_view, nullptr), 0);
}

void special_files_and_descriptors() {
  TAP_EXPECT_EQ(make_file("/x/target"), 0);
  TAP_EXPECT_EQ(call(NR_SYMLINK, (long)"target", (long)"/x/link"), 0);
  char buf[16];
  // "user." names belong to regular files and directories only.
  TAP_EXPECT_EQ(call(NR_LSETXATTR, (long)"/x/link", (long)"user.a", (long)"1", 1, 0), -1);
  TAP_EXPECT_EQ(call(NR_LGETXATTR, (long)"/x/link", (long)"user.a", (long)buf, sizeof(buf)), -61);
  // The link itself against the file it names.
  TAP_EXPECT_EQ(call(NR_LSETXATTR, (long)"/x/link", (long)"trusted.on", (long)"L", 1, 0), 0);
  TAP_EXPECT_EQ(call(NR_GETXATTR, (long)"/x/link", (long)"trusted.on", (long)buf, sizeof(buf)), -61);
  TAP_EXPECT_EQ(call(NR_LGETXATTR, (long)"/x/link", (long)"trusted.on", (long)buf, sizeof(buf)), 1);
  TAP_EXPECT_EQ(call(NR_LLISTXATTR, (long)"/x/link", (long)buf, 8), -34);
  TAP_EXPECT_EQ(call(NR_LREMOVEXATTR, (long)"/x/link", (long)"trusted.on"), 0);
  TAP_EXPECT_EQ(call(NR_GETXATTR, (long)"/x/nowhere", (long)"trusted.on", (long)buf, sizeof(buf)), -2);

  long fd = sys::open("/x/target", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(call(NR_FSETXATTR, fd, (long)"trusted.fd", (long)"abc", 3, 0), 0);
  TAP_EXPECT_EQ(call(NR_FGETXATTR, fd, (long)"trusted.fd", (long)buf, sizeof(buf)), 3);
  TAP_EXPECT_EQ(call(NR_FLISTXATTR, fd, (long)buf, sizeof(buf)), (long)sizeof("trusted.fd"));
  TAP_EXPECT_EQ(call(NR_FREMOVEXATTR, fd, (long)"trusted.fd"), 0);
  sys::close((int)fd);
  struct { long nr; } bad[] = {{NR_FSETXATTR}, {NR_FGETXATTR}, {NR_FLISTXATTR}, {NR_FREMOVEXATTR}};
  for (auto &c : bad) TAP_EXPECT_EQ(call(c.nr, 77, (long)"trusted.fd", (long)buf, sizeof(buf), 0), -9);
}

// The version-2 file capability: effective at exec, CAP_DAC_OVERRIDE permitted.
struct cap_value {
  unsigned int magic_etc;
  struct { unsigned int permitted, inheritable; } data[2];
};
static_assert(sizeof(cap_value) == 20);

long copy_file(const char *from, const char *to) {
  long in = sys::open(from, sys::O_RDONLY);
  long out = sys::open(to, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0755);
  if (in < 0 || out < 0) return -1;
  long n;
  while ((n = sys::read((int)in, big, sizeof(big))) > 0)
    if (sys::write((int)out, big, (size_t)n) != n) return -1;
  sys::close((int)in);
  sys::close((int)out);
  return n;
}

long wait_exit(long pid) {
  int st = -1;
  return sys::wait4(pid, &st, 0) == pid ? st : -1;
}

void file_capability_at_exec() {
  TAP_EXPECT_EQ(copy_file("/t/xattr", "/x/capprog"), 0);
  cap_value v = {0x02000001u, {{1u << CAP_DAC_OVERRIDE, 0}, {0, 0}}};
  TAP_EXPECT_EQ(setx("/x/capprog", "security.capability", &v, 12), -22);  // not a valid value
  TAP_EXPECT_EQ(setx("/x/capprog", "security.capability", &v, sizeof(v)), 0);
  cap_value got = {};
  TAP_EXPECT_EQ(getx("/x/capprog", "security.capability", &got, sizeof(got)), 20);
  TAP_EXPECT_EQ(got.data[0].permitted, 1u << CAP_DAC_OVERRIDE);
  // Without the capability, the same program runs with no effective set.
  TAP_EXPECT_EQ(copy_file("/t/xattr", "/x/plainprog"), 0);
  struct { const char *path; int status; } table[] = {{"/x/capprog", 0}, {"/x/plainprog", 1 << 8}};
  for (auto &c : table) {
    long pid = sys::fork();
    if (pid == 0) {
      if (call(NR_SETRESUID, 1000, 1000, 1000)) sys::exit(9);
      // An unprivileged caller may not store a capability.
      if (setx(c.path, "security.capability", &v, sizeof(v)) != -1) sys::exit(8);
      const char *argv[] = {c.path, "caps", nullptr}, *envp[] = {nullptr};
      sys::execve(c.path, argv, envp);
      sys::exit(7);
    }
    TAP_EXPECT_EQ(wait_exit(pid), c.status);
  }
}

// Run as uid 1000: the program run with "caps", through `fd` when it is
// not negative, optionally traced by the parent (asked for first, with
// the ids the caller had).
enum : long { NR_PTRACE = 26, NR_UNSHARE = 310 };
constexpr long PTRACE_TRACEME = 0, PTRACE_CONT = 7, CLONE_NEWNS = 0x20000, AT_EMPTY_PATH = 0x1000;

[[noreturn]] void exec_caps_as_user(const char *path, long fd, bool traced) {
  if (traced && call(NR_PTRACE, PTRACE_TRACEME, 0, 0, 0)) sys::exit(10);
  if (call(NR_SETRESUID, 1000, 1000, 1000)) sys::exit(9);
  const char *argv[] = {path, "caps", nullptr}, *envp[] = {nullptr};
  if (fd >= 0)
    sys::execveat((int)fd, "", argv, envp, AT_EMPTY_PATH);
  else
    sys::execve(path, argv, envp);
  sys::exit(7);
}

// Lets a traced child past its exec stop: its final status.
long trace_to_exit(long pid) {
  int st = -1;
  if (sys::wait4(pid, &st, 0) != pid || (st & 0xff) != 0x7f) return -1;
  if (call(NR_PTRACE, PTRACE_CONT, pid, 0, 0)) return -2;
  return wait_exit(pid);
}

long traced_by_root(const char *path) {
  long pid = sys::fork();
  if (pid == 0) exec_caps_as_user(path, -1, true);
  return trace_to_exit(pid);
}

// The tracer runs as uid 1000 with no effective capabilities; with
// `root_tracee` it keeps root as its saved id, and its child takes root
// back before asking to be traced.
long traced_by_user(const char *path, bool root_tracee) {
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_SETRESUID, 1000, 1000, root_tracee ? 0 : 1000)) sys::exit(9);
    long child = sys::fork();
    if (child == 0) {
      if (root_tracee && call(NR_SETRESUID, -1, 0, -1)) sys::exit(13);
      exec_caps_as_user(path, -1, true);
    }
    long st = trace_to_exit(child);
    sys::exit(st >= 0 && !(st & 0x7f) ? (int)((st >> 8) & 0xff) : 99);
  }
  return wait_exit(pid);
}

// Through a descriptor opened before the caller moved to a new mount
// namespace (`foreign`), or in its own.
long through_descriptor(const char *path, bool foreign) {
  long pid = sys::fork();
  if (pid == 0) {
    long fd = sys::open(path, sys::O_RDONLY);
    if (fd < 0) sys::exit(11);
    if (foreign && call(NR_UNSHARE, CLONE_NEWNS)) sys::exit(12);
    exec_caps_as_user(path, fd, false);
  }
  return wait_exit(pid);
}

// Who traces the program and which mount it comes from decide whether its
// file capability is granted: a tracer holding CAP_SYS_PTRACE does not
// take it away, an unprivileged tracer does, and so does a mount of another
// mount namespace.  The tracer's credentials are those the traced child had
// as it asked to be traced: a child that was root then keeps the capability.
void file_capability_traced_or_foreign() {
  const char *prog = "/x/capprog2";
  TAP_EXPECT_EQ(copy_file("/t/xattr", prog), 0);
  cap_value v = {0x02000001u, {{1u << CAP_DAC_OVERRIDE, 0}, {0, 0}}};
  TAP_EXPECT_EQ(setx(prog, "security.capability", &v, sizeof(v)), 0);
  struct { const char *name; long status; } table[] = {
      {"traced by root", traced_by_root(prog)},
      {"traced by uid 1000", traced_by_user(prog, false)},
      {"traced by uid 1000, the child root at trace-me", traced_by_user(prog, true)},
      {"descriptor of its own mount", through_descriptor(prog, false)},
      {"descriptor of another namespace's mount", through_descriptor(prog, true)},
  };
  const long expect[] = {0, 1 << 8, 0, 0, 1 << 8};
  for (size_t i = 0; i < sizeof(expect) / sizeof(expect[0]); i++)
    if (!TAP_EXPECT_EQ(table[i].status, expect[i])) {
      char line[96];
      tap::format(line, sizeof(line), "# case: %s\n", table[i].name);
      sys::print(line);
    }
}

const tap::test_case cases[] = {
    {"names_values_and_flags", names_values_and_flags},
    {"listing", listing},
    {"unprivileged_caller", unprivileged_caller},
    {"special_files_and_descriptors", special_files_and_descriptors},
    {"file_capability_at_exec", file_capability_at_exec},
    {"file_capability_traced_or_foreign", file_capability_traced_or_foreign},
};

// The program run with "caps": 0 when CAP_DAC_OVERRIDE is effective, else 1.
int report_caps() {
  struct { unsigned int version; int pid; } header = {0x20080522u, 0};
  struct { unsigned int effective, permitted, inheritable; } data[2] = {};
  if (call(NR_CAPGET, (long)&header, (long)data)) return 2;
  return (data[0].effective & (1u << CAP_DAC_OVERRIDE)) ? 0 : 1;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  if (argc > 1 && !sys::strcmp(argv[1], "caps")) sys::exit(report_caps());
  call(sys::NR_MKDIR, (long)"/x", 0755);
  if (call(sys::NR_MOUNT, (long)"tmpfs", (long)"/x", (long)"tmpfs", 0, 0)) sys::print("mount failed\n");
  tap::run("xattr", cases, sizeof(cases) / sizeof(cases[0]));
}
