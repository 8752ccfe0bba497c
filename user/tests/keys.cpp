// Keys from user space through the raw calls: adding and updating, the
// argument checks of the key-control commands, reading and describing,
// quotas of an ordinary user, keyring links, the user-defined types,
// request-key with the helper at /sbin/request-key, and the /proc files.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long { NR_ADD_KEY = 286, NR_REQUEST_KEY = 287, NR_KEYCTL = 288, NR_SETRESUID = 208 };
enum : long {
  EPERM = 1, ENOENT = 2, EACCES = 13, ENODEV = 19, ENOTDIR = 20, EINVAL = 22, EDEADLK = 35, ELOOP = 40,
  EOPNOTSUPP = 95, EDQUOT = 122, ENOKEY = 126, EKEYREVOKED = 128,
};
enum : long { KEY_SPEC_THREAD = -1, KEY_SPEC_PROCESS = -2, KEY_SPEC_SESSION = -3 };

long add_key(const char *type, const char *desc, const void *payload, long plen, long ring) {
  return call(NR_ADD_KEY, (long)type, (long)desc, (long)payload, plen, ring);
}
long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0) { return call(NR_KEYCTL, cmd, a, b, c, d); }
long request_key(const char *type, const char *desc, const char *callout, long ring) {
  return call(NR_REQUEST_KEY, (long)type, (long)desc, (long)callout, ring);
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}
bool contains(const char *hay, const char *needle) {
  for (; *hay; hay++) {
    const char *h = hay, *n = needle;
    while (*n && *h == *n) h++, n++;
    if (!*n) return true;
  }
  return false;
}

// Reads a whole small file into buf (terminated): its length or an error.
long read_file(const char *path, char *buf, long size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long total = 0, n;
  while (total < size - 1 && (n = sys::read((int)fd, buf + total, size - 1 - total)) > 0) total += n;
  buf[total] = 0;
  sys::close((int)fd);
  return total;
}
long write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long len = 0;
  while (text[len]) len++;
  long n = sys::write((int)fd, text, len);
  sys::close((int)fd);
  return n;
}

// The /proc/keys line of a serial (copied into line), or false.
bool proc_keys_line(long serial, char *line, long size) {
  static char buf[16384];
  if (read_file("/proc/keys", buf, sizeof(buf)) < 0) return false;
  char want[12];
  tap::format(want, sizeof(want), "%x ", (unsigned long)serial);
  char padded[12] = "00000000 ";
  long wl = 0;
  while (want[wl]) wl++;
  for (long i = 0; i < wl; i++) padded[9 - wl + i] = want[i];
  for (char *p = buf; *p;) {
    char *end = p;
    while (*end && *end != '\n') end++;
    bool hit = true;
    for (int i = 0; i < 9; i++)
      if (p[i] != padded[i]) hit = false;
    if (hit) {
      long n = end - p < size - 1 ? end - p : size - 1;
      for (long i = 0; i < n; i++) line[i] = p[i];
      line[n] = 0;
      return true;
    }
    p = *end ? end + 1 : end;
  }
  return false;
}

void add_key_argument_checks() {
  static char big[1048576];
  struct row {
    const char *type, *desc;
    long plen, want;
  } rows[] = {
      {".dead", "x", 1, -EPERM},
      {".request_key_auth", "x", 1, -EPERM},
      {"keyring", ".hidden", 0, -EPERM},
      {"user", "x", 1048576, -EINVAL},
      {"", "x", 1, -EINVAL},
      {"no_such_type", "x", 1, -ENODEV},
      {"user", "x", 0, -EINVAL},
      {"user", "x", 32768, -EINVAL},
      {"logon", ":name", 1, -EINVAL},
      {"logon", "noservice", 1, -EINVAL},
  };
  for (const row &r : rows) TAP_EXPECT_EQ(add_key(r.type, r.desc, big, r.plen, KEY_SPEC_SESSION), r.want);
  TAP_EXPECT_GT(add_key("user", "max", big, 32767, KEY_SPEC_SESSION), 0);
  TAP_EXPECT_GT(add_key("logon", "svc:name", "pw", 2, KEY_SPEC_SESSION), 0);
}

void add_twice_updates_in_place() {
  long a = add_key("user", "k1", "hello", 5, KEY_SPEC_SESSION);
  TAP_EXPECT_GT(a, 0);
  TAP_EXPECT_EQ(keyctl(15, a, 1000), 0);  // a timeout, which the update removes
  long b = add_key("user", "k1", "goodbye", 7, KEY_SPEC_SESSION);
  TAP_EXPECT_EQ(b, a);
  char buf[16] = {};
  TAP_EXPECT_EQ(keyctl(11, a, (long)buf, sizeof(buf)), 7);
  TAP_EXPECT_TRUE(same(buf, "goodbye"));
  char line[200];
  TAP_EXPECT_TRUE(proc_keys_line(a, line, sizeof(line)));
  TAP_EXPECT_TRUE(contains(line, " perm 3f010000 "));
  TAP_EXPECT_TRUE(contains(line, "user      k1: 7"));
  // A keyring type always creates.
  long r1 = add_key("keyring", "ring", nullptr, 0, KEY_SPEC_SESSION);
  long r2 = add_key("keyring", "ring", nullptr, 0, KEY_SPEC_SESSION);
  TAP_EXPECT_GT(r1, 0);
  TAP_EXPECT_TRUE(r1 != r2);
  // Into a key that is not a keyring.
  TAP_EXPECT_EQ(add_key("user", "k2", "x", 1, a), -ENOTDIR);
}

void read_lengths_and_logon() {
  long k = add_key("user", "ten", "0123456789", 10, KEY_SPEC_SESSION);
  char buf[16];
  for (int i = 0; i < 16; i++) buf[i] = '#';
  TAP_EXPECT_EQ(keyctl(11, k, (long)buf, 0), 10);
  TAP_EXPECT_EQ(keyctl(11, k, (long)buf, 4), 10);
  TAP_EXPECT_EQ(buf[0], '#');
  TAP_EXPECT_EQ(keyctl(11, k, (long)buf, 10), 10);
  TAP_EXPECT_EQ(buf[9], '9');
  TAP_EXPECT_EQ(keyctl(11, k, (long)buf, 16), 10);
  long l = add_key("logon", "svc:pw", "secret", 6, KEY_SPEC_SESSION);
  TAP_EXPECT_EQ(keyctl(11, l, (long)buf, 16), -EOPNOTSUPP);
  // Revoked: reading fails, the description stays.
  TAP_EXPECT_EQ(keyctl(3, k), 0);
  TAP_EXPECT_EQ(keyctl(11, k, (long)buf, 16), -EKEYREVOKED);
  char line[200];
  TAP_EXPECT_TRUE(proc_keys_line(k, line, sizeof(line)));
  TAP_EXPECT_TRUE(contains(line, " IR-Q--- "));
  TAP_EXPECT_TRUE(contains(line, "user      ten"));
  TAP_EXPECT_TRUE(!contains(line, "ten: "));
}

void describe_text() {
  long k = add_key("user", "d", "v", 1, KEY_SPEC_SESSION);
  char buf[40];
  for (int i = 0; i < 40; i++) buf[i] = '#';
  TAP_EXPECT_EQ(keyctl(6, k, (long)buf, 19), 20);
  TAP_EXPECT_EQ(buf[0], '#');
  TAP_EXPECT_EQ(keyctl(6, k, (long)buf, 40), 20);
  TAP_EXPECT_TRUE(same(buf, "user;0;0;3f010000;d"));
}

void keyctl_argument_checks() {
  long k = add_key("user", "args", "v", 1, KEY_SPEC_SESSION);
  unsigned char caps[5] = {9, 9, 9, 9, 9};
  TAP_EXPECT_EQ(keyctl(31, (long)caps, 0), 2);
  TAP_EXPECT_EQ(caps[0], 9);
  TAP_EXPECT_EQ(keyctl(31, (long)caps, 5), 2);
  TAP_EXPECT_TRUE(caps[0] == 0xe1 && caps[1] == 0x03 && caps[2] == 0 && caps[3] == 0 && caps[4] == 0);
  struct row {
    long cmd, a, b, c, d, want;
  } rows[] = {
      {19, k, 10, 512, 0, -EINVAL},       // a restart code as the error
      {12, k, 0, 0, 0, -EPERM},           // no assumed authority
      {5, k, 0x40000000, 0, 0, -EINVAL},  // bit 6 of a byte
      {4, k, -1, -1, 0, 0},               // no change
      {30, 12345, 54321, 99999, 2, -EINVAL},
      {14, 6, 0, 0, 0, -EINVAL},          // the group keyring
      {40, 0, 0, 0, 0, -EOPNOTSUPP},
      {22, 0, 0, 0, 0, -EOPNOTSUPP},
      {24, 0, 1, 0, 0, -EINVAL},
      {24, 0, 0, 0, 0, -EOPNOTSUPP},
      {0, -6, 0, 0, 0, -EINVAL},
      {0, 0, 0, 0, 0, -EINVAL},
      {0, -9, 0, 0, 0, -EINVAL},
      {0, KEY_SPEC_THREAD, 0, 0, 0, -ENOKEY},
      {1, (long)".x", 0, 0, 0, -EPERM},
      {29, k, (long)"user", 0, 0, -EINVAL},
  };
  for (const row &r : rows) TAP_EXPECT_EQ(keyctl(r.cmd, r.a, r.b, r.c, r.d), r.want);
  long old = keyctl(14, -1);
  TAP_EXPECT_EQ(keyctl(14, 3), old);
  TAP_EXPECT_EQ(keyctl(14, -1), 3);
  // The thread keyring, made on demand, then found again.
  long t = keyctl(0, KEY_SPEC_THREAD, 1);
  TAP_EXPECT_GT(t, 0);
  TAP_EXPECT_EQ(keyctl(0, KEY_SPEC_THREAD, 0), t);
}

void keyring_links() {
  long a = add_key("keyring", "A", nullptr, 0, KEY_SPEC_SESSION);
  TAP_EXPECT_EQ(keyctl(8, a, a), -EDEADLK);
  long b = add_key("keyring", "B", nullptr, 0, a);
  TAP_EXPECT_EQ(keyctl(8, a, b), -EDEADLK);
  // A chain of keyrings below c: 6 levels link, 7 do not.
  long chain[8];
  chain[0] = add_key("keyring", "c0", nullptr, 0, KEY_SPEC_SESSION);
  for (int i = 1; i < 8; i++) {
    char name[8];
    tap::format(name, sizeof(name), "c%d", i);
    chain[i] = add_key("keyring", name, nullptr, 0, KEY_SPEC_PROCESS);
  }
  for (int i = 0; i < 6; i++) TAP_EXPECT_EQ(keyctl(8, chain[i + 1], chain[i]), 0);
  long dest = add_key("keyring", "dest", nullptr, 0, KEY_SPEC_SESSION);
  TAP_EXPECT_EQ(keyctl(8, chain[0], dest), 0);
  TAP_EXPECT_EQ(keyctl(9, chain[0], dest), 0);
  TAP_EXPECT_EQ(keyctl(8, chain[7], chain[6]), 0);
  TAP_EXPECT_EQ(keyctl(8, chain[0], dest), -ELOOP);
  // Reading the links: whole serials only.
  long r = add_key("keyring", "three", nullptr, 0, KEY_SPEC_SESSION);
  for (int i = 0; i < 3; i++) {
    char name[8];
    tap::format(name, sizeof(name), "m%d", i);
    add_key("user", name, "x", 1, r);
  }
  int serials[4] = {0, 0, 0, 0};
  TAP_EXPECT_EQ(keyctl(11, r, (long)serials, 6), -EINVAL);
  // A buffer too small for all of them gets the full length and nothing.
  TAP_EXPECT_EQ(keyctl(11, r, (long)serials, 8), 12);
  TAP_EXPECT_TRUE(serials[0] == 0 && serials[1] == 0);
  TAP_EXPECT_EQ(keyctl(11, r, (long)serials, 16), 12);
  TAP_EXPECT_TRUE(serials[0] > 0 && serials[1] > 0 && serials[2] > 0 && serials[3] == 0);
  // Unlinking what is not linked, searching, moving.
  long m = keyctl(10, r, (long)"user", (long)"m1", 0);
  TAP_EXPECT_GT(m, 0);
  TAP_EXPECT_EQ(keyctl(9, m, a), -ENOENT);
  TAP_EXPECT_EQ(keyctl(30, m, r, a, 0), 0);
  TAP_EXPECT_EQ(keyctl(10, r, (long)"user", (long)"m1", 0), -ENOKEY);
  TAP_EXPECT_EQ(keyctl(10, a, (long)"user", (long)"m1", 0), m);
  // Restriction: only the reject-all form, once.
  TAP_EXPECT_EQ(keyctl(29, r, 0, 0), 0);
  TAP_EXPECT_EQ(keyctl(29, r, 0, 0), -17);
  TAP_EXPECT_EQ(keyctl(29, a, (long)"user", (long)"x"), -ENOENT);
  TAP_EXPECT_EQ(keyctl(29, a, (long)"nosuch", (long)"x"), -ENOKEY);
  TAP_EXPECT_EQ(add_key("user", "late", "x", 1, r), -EPERM);
  // Clearing empties it.
  TAP_EXPECT_EQ(keyctl(7, a), 0);
  TAP_EXPECT_EQ(keyctl(11, a, 0, 0), 0);
}

void proc_timeouts() {
  struct row {
    long seconds;
    const char *shown;
  } rows[] = {
      {90, "   1m "}, {59, "  59s "}, {3600, "   1h "}, {8 * 86400, "   1w "}, {2 * 86400, "   2d "},
  };
  for (const row &r : rows) {
    char name[16];
    tap::format(name, sizeof(name), "timed%ld", r.seconds);
    long k = add_key("user", name, "x", 1, KEY_SPEC_PROCESS);
    TAP_EXPECT_EQ(keyctl(15, k, r.seconds), 0);
    char line[200];
    TAP_EXPECT_TRUE(proc_keys_line(k, line, sizeof(line)));
    TAP_EXPECT_TRUE(contains(line, r.shown));
  }
  char users[1024];
  TAP_EXPECT_GT(read_file("/proc/key-users", users, sizeof(users)), 0);
  TAP_EXPECT_TRUE(contains(users, "    0: "));
  TAP_EXPECT_TRUE(contains(users, "/1000000 "));
  TAP_EXPECT_TRUE(contains(users, "/25000000\n"));
}

// User 1000 owns at most "maxkeys" keys; raising the limit lets the next one in.
void user_quota() {
  TAP_EXPECT_EQ(call(NR_SETRESUID, 1000, 1000, 0), 0);
  long last = 0, n = 0;
  for (; n < 400; n++) {
    char name[12];
    tap::format(name, sizeof(name), "q%d", (int)n);
    last = add_key("user", name, "x", 1, KEY_SPEC_SESSION);
    if (last < 0) break;
  }
  TAP_EXPECT_EQ(last, -EDQUOT);
  char users[1024];
  read_file("/proc/key-users", users, sizeof(users));
  TAP_EXPECT_TRUE(contains(users, " 1000: "));
  TAP_EXPECT_TRUE(contains(users, " 200/200 "));
  TAP_EXPECT_EQ(call(NR_SETRESUID, -1, 0, -1), 0);
  TAP_EXPECT_GT(write_file("/proc/sys/kernel/keys/maxkeys", "300\n"), 0);
  TAP_EXPECT_EQ(call(NR_SETRESUID, -1, 1000, -1), 0);
  TAP_EXPECT_GT(add_key("user", "one-more", "x", 1, KEY_SPEC_SESSION), 0);
  TAP_EXPECT_EQ(call(NR_SETRESUID, -1, 0, -1), 0);
  write_file("/proc/sys/kernel/keys/maxkeys", "200\n");
}

// Another user's key with the default permission: its possessor may read
// it, others cannot even view it.  The other user is not user_quota's:
// that one's keys count against its quota until the collector has freed
// them, whenever it runs, and the fresh session keyring is charged to the
// user that joins it.
void permissions_across_users() {
  long k = add_key("user", "mine", "v", 1, KEY_SPEC_SESSION);
  char buf[8];
  long pid = sys::fork();
  if (pid == 0) {
    // Still possessing it through the inherited session keyring.
    if (call(NR_SETRESUID, 1001, 1001, 1001)) sys::exit(10);
    if (keyctl(11, k, (long)buf, sizeof(buf)) != 1) sys::exit(11);
    // A fresh session: no longer a possessor.
    if (keyctl(1, 0) <= 0) sys::exit(12);
    if (keyctl(6, k, (long)buf, sizeof(buf)) != -EACCES) sys::exit(13);
    if (keyctl(11, k, (long)buf, sizeof(buf)) != -EACCES) sys::exit(14);
    sys::exit(0);
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
}

// A child's session keyring goes to its parent before the parent next
// returns to user mode.
void session_to_parent() {
  long mine = keyctl(0, KEY_SPEC_SESSION, 1);
  TAP_EXPECT_GT(mine, 0);
  long pid = sys::fork();
  if (pid == 0) {
    long fresh = keyctl(1, (long)"handed-up");
    if (fresh <= 0) sys::exit(10);
    if (keyctl(18) != 0) sys::exit(11);
    sys::exit(0);
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  long now = keyctl(0, KEY_SPEC_SESSION, 0);
  TAP_EXPECT_TRUE(now != mine);
  char buf[64] = {};
  TAP_EXPECT_GT(keyctl(6, now, (long)buf, sizeof(buf)), 0);
  TAP_EXPECT_TRUE(contains(buf, ";handed-up"));
}

long helper_upcalls() {
  char log[4096];
  long n = read_file("/request-key.log", log, sizeof(log));
  if (n < 0) return 0;
  long lines = 0;
  for (long i = 0; i < n; i++) lines += log[i] == '\n';
  return lines;
}

void request_key_upcall() {
  // Missing and no callout: nothing is built.
  TAP_EXPECT_EQ(request_key("user", "absent", nullptr, 0), -ENOKEY);
  TAP_EXPECT_EQ(helper_upcalls(), 0);
  // An existing key is returned without an upcall.
  long have = add_key("user", "present", "x", 1, KEY_SPEC_SESSION);
  TAP_EXPECT_EQ(request_key("user", "present", "inst:y", 0), have);
  TAP_EXPECT_EQ(helper_upcalls(), 0);
  // The helper instantiates it.
  long k = request_key("user", "debug:x", "inst:payload", KEY_SPEC_SESSION);
  TAP_EXPECT_GT(k, 0);
  char buf[16] = {};
  TAP_EXPECT_EQ(keyctl(11, k, (long)buf, sizeof(buf)), 7);
  TAP_EXPECT_TRUE(same(buf, "payload"));
  TAP_EXPECT_EQ(helper_upcalls(), 1);
  char log[512];
  read_file("/request-key.log", log, sizeof(log));
  char want[64];
  tap::format(want, sizeof(want), "argv: create %d 0 0 ", (int)k);
  TAP_EXPECT_TRUE(contains(log, want));
  TAP_EXPECT_TRUE(contains(log, " env: HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"));
  // The helper saw its authorisation key: the type cut to 9 characters,
  // the target in hexadecimal, the requester and the callout length.
  char auth[512];
  TAP_EXPECT_GT(read_file("/request-key.auth", auth, sizeof(auth)), 0);
  tap::format(want, sizeof(want), " .request_ key:%x pid:", (unsigned long)k);
  TAP_EXPECT_TRUE(contains(auth, want));
  TAP_EXPECT_TRUE(contains(auth, " ci:12\n"));
  // A helper that leaves the key: -ENOKEY twice, one upcall.
  TAP_EXPECT_EQ(request_key("user", "debug:neg", "leave", KEY_SPEC_SESSION), -ENOKEY);
  TAP_EXPECT_EQ(request_key("user", "debug:neg", "leave", KEY_SPEC_SESSION), -ENOKEY);
  TAP_EXPECT_EQ(helper_upcalls(), 2);
  // A helper that rejects with 22.
  TAP_EXPECT_EQ(request_key("user", "debug:rej", "reject:22", KEY_SPEC_SESSION), -EINVAL);
  TAP_EXPECT_EQ(helper_upcalls(), 3);
  // Keyrings are never built.
  TAP_EXPECT_EQ(request_key("keyring", "nope", "inst:x", 0), -EPERM);
}

const tap::test_case cases[] = {
    {"add_key_argument_checks", add_key_argument_checks},
    {"add_twice_updates_in_place", add_twice_updates_in_place},
    {"read_lengths_and_logon", read_lengths_and_logon},
    {"describe_text", describe_text},
    {"keyctl_argument_checks", keyctl_argument_checks},
    {"keyring_links", keyring_links},
    {"proc_timeouts", proc_timeouts},
    {"user_quota", user_quota},
    {"permissions_across_users", permissions_across_users},
    {"session_to_parent", session_to_parent},
    {"request_key_upcall", request_key_upcall},
};

}  // namespace

extern "C" int main() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::write(1, "proc mount failed\n", 18);
  tap::run("keys", cases, sizeof(cases) / sizeof(cases[0])); }
