// Module requests seen from user space, with the stand-in /sbin/modprobe
// logging each run to /modprobe.log: an exec of an unknown binary format
// asks once for "binfmt-XXXX" (never for a head of four printable bytes),
// opening a character node without a driver asks for "char-major-M-N" and
// then "char-major-M", and a socket of a family without a registration
// asks for "net-pf-N" (through the direct call and the multiplexed one),
// and an IPv4 socket type without a transport asks for two modules.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_UNLINK = 10, NR_MKNOD = 14;
char log_buf[4096];

const char *log_read() {
  log_buf[0] = 0;
  long fd = sys::open("/modprobe.log", sys::O_RDONLY);
  if (fd < 0) return log_buf;
  long n = sys::read((int)fd, log_buf, sizeof(log_buf) - 1);
  log_buf[n > 0 ? n : 0] = 0;
  sys::close((int)fd);
  return log_buf;
}

// The module names of the logged runs ("argv: -q -- NAME env: ..."), one a line.
int log_names(char names[][64], int max) {
  int n = 0;
  for (const char *p = log_read(); *p && n < max;) {
    const char *line_end = p;
    while (*line_end && *line_end != '\n') line_end++;
    const char *a = p + 12;  // past "argv: -q -- "
    int len = 0;
    while (a + len < line_end && a[len] != ' ' && len < 63) len++;
    for (int i = 0; i < len; i++) names[n][i] = a[i];
    names[n++][len] = 0;
    p = *line_end ? line_end + 1 : line_end;
  }
  return n;
}

void log_clear() { sys::call(NR_UNLINK, (long)"/modprobe.log"); }

void write_file(const char *path, const char *data, size_t len) {
  long fd = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0755);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::write((int)fd, data, len), (long)len);
  sys::close((int)fd);
}

void binfmt_requests() {
  struct { const char *head; const char *request; } cases[] = {
      {"\x01\x02\x03\x04\x05\x06\x07\x08", "binfmt-0403"},
      {"\xfe\xed\xfa\xce\x00\x00\x00\x00", "binfmt-cefa"},
      {"abcd\x01\x02\x03\x04", nullptr},  // four printable bytes: no request
  };
  for (auto &c : cases) {
    log_clear();
    write_file("/unknown.bin", c.head, 8);
    const char *argv[] = {"/unknown.bin", nullptr}, *envp[] = {nullptr};
    TAP_EXPECT_EQ(sys::execve("/unknown.bin", argv, envp), -8);
    char names[4][64];
    int n = log_names(names, 4);
    TAP_EXPECT_EQ(n, c.request ? 1 : 0);
    if (c.request && n == 1) TAP_EXPECT_EQ(sys::strcmp(names[0], c.request), 0);
  }
}

void char_major_requests() {
  log_clear();
  sys::call(NR_UNLINK, (long)"/nodrv");
  TAP_EXPECT_EQ(sys::call(NR_MKNOD, (long)"/nodrv", 0020600, (60 << 8) | 3), 0);
  TAP_EXPECT_EQ(sys::open("/nodrv", sys::O_RDONLY), -6);
  char names[4][64];
  TAP_EXPECT_EQ(log_names(names, 4), 2);
  TAP_EXPECT_EQ(sys::strcmp(names[0], "char-major-60-3"), 0);
  TAP_EXPECT_EQ(sys::strcmp(names[1], "char-major-60"), 0);
  // The loader's environment is fixed.
  const char *env = " env: HOME=/ TERM=nolvo PATH=/sbin:/usr/sbin:/bin:/usr/bin bset: ";
  const char *l = log_read();
  bool found = false;
  for (const char *p = l; *p && !found; p++) {
    const char *a = p, *b = env;
    while (*b && *a == *b) a++, b++;
    found = !*b;
  }
  TAP_EXPECT_TRUE(found);
}

void socket_family_requests() {
  constexpr long NR_SOCKETCALL = 102, NR_SOCKET = 359;
  const struct { long family, type; const char *request; } cases[] = {
      {44, 2, "net-pf-44"},
      {45, 2, nullptr},   // beyond the family table: no request
      {44, 11, nullptr},  // a bad type is refused first
  };
  for (auto &c : cases) {
    long want = c.type > 10 ? -22 : -97;
    const long args[3] = {c.family, c.type, 0};
    for (int multiplexed = 0; multiplexed < 2; multiplexed++) {
      log_clear();
      long ret = multiplexed ? sys::call(NR_SOCKETCALL, 1, (long)args) : sys::call(NR_SOCKET, c.family, c.type, 0);
      TAP_EXPECT_EQ(ret, want);
      char names[4][64];
      int n = log_names(names, 4);
      TAP_EXPECT_EQ(n, c.request ? 1 : 0);
      if (c.request && n == 1) TAP_EXPECT_EQ(sys::strcmp(names[0], c.request), 0);
    }
  }
}

// An IPv4 or IPv6 socket type or protocol no transport serves asks first
// for the module of the type and protocol, then for the protocol's, and is
// then refused (-94 for a type nobody serves, -93 for a protocol of a served
// type).
void inet_type_requests() {
  constexpr long NR_SOCKET = 359;
  const struct { long family, type, protocol, want; const char *first, *second; } cases[] = {
      {2, 5, 0, -94, "net-pf-2-proto-0-type-5", "net-pf-2-proto-0"},
      {2, 2, 33, -93, "net-pf-2-proto-33-type-2", "net-pf-2-proto-33"},
      {2, 3, 263, -22, nullptr, nullptr},  // a protocol beyond 262 is refused first
      {10, 5, 0, -94, "net-pf-10-proto-0-type-5", "net-pf-10-proto-0"},
      {10, 2, 33, -93, "net-pf-10-proto-33-type-2", "net-pf-10-proto-33"},
      {10, 3, 263, -22, nullptr, nullptr},
  };
  for (auto &c : cases) {
    log_clear();
    TAP_EXPECT_EQ(sys::call(NR_SOCKET, c.family, c.type, c.protocol), c.want);
    char names[4][64];
    int n = log_names(names, 4);
    TAP_EXPECT_EQ(n, c.first ? 2 : 0);
    if (n != 2 || !c.first) continue;
    TAP_EXPECT_EQ(sys::strcmp(names[0], c.first), 0);
    TAP_EXPECT_EQ(sys::strcmp(names[1], c.second), 0);
  }
}

const tap::test_case cases[] = {
    {"binfmt_requests", binfmt_requests},
    {"char_major_requests", char_major_requests},
    {"socket_family_requests", socket_family_requests},
    {"inet_type_requests", inet_type_requests},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("helpers", cases, sizeof(cases) / sizeof(cases[0]));
}
