// The system-name calls from user space: the three record layouts, the
// release and machine overrides of the personality, the node and domain
// setters' length limits and the personality query.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

// Compares what the three name calls return with fixed strings and with each other. The newest
// record has six 65-byte fields, and the older calls are checked against its first five. The
// personality is set between calls to see which fields follow it, and the setters are checked by
// reading the name back.
struct utsname {
  char f[6][65];
};

// A string shorter than the prefix fails at its own terminator, so nothing beyond it is read.
bool starts(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

void names_and_overrides() {
  utsname u;
  TAP_EXPECT_EQ(sys::call(sys::NR_UNAME, (long)&u), 0);
  TAP_EXPECT_EQ(sys::strcmp(u.f[0], "Nolvo"), 0);
  TAP_EXPECT_EQ(sys::strcmp(u.f[4], "i686"), 0);  // "i386" after the processor's family (6 in QEMU)
  // The all-ones argument only queries; the value kept here must come back as the previous one
  // from the next call.
  long old = sys::personality(0xffffffffUL);
  TAP_EXPECT_EQ(sys::personality(0x20000), old);
  TAP_EXPECT_EQ(sys::call(sys::NR_UNAME, (long)&u), 0);
  TAP_EXPECT_TRUE(starts(u.f[2], "2.6."));
  TAP_EXPECT_EQ(sys::personality(8), 0x20000);
  TAP_EXPECT_EQ(sys::call(sys::NR_UNAME, (long)&u), 0);
  TAP_EXPECT_EQ(sys::strcmp(u.f[4], "i686"), 0);
  TAP_EXPECT_EQ(sys::personality(0xffffffffUL), 8);  // a query changes nothing
  TAP_EXPECT_EQ(sys::personality(0xffffffffUL), 8);
}

void older_layouts() {
  char old[5][9];
  TAP_EXPECT_EQ(sys::call(sys::NR_OLDUNAME, 0), -14);
  TAP_EXPECT_EQ(sys::call(sys::NR_OLDOLDUNAME, 0), -14);
  TAP_EXPECT_EQ(sys::call(sys::NR_OLDOLDUNAME, (long)old), 0);
  TAP_EXPECT_EQ(sys::strcmp(old[0], "Nolvo"), 0);
  // Nine-byte fields hold eight characters and a terminator.
  for (auto &f : old) TAP_EXPECT_TRUE(sys::strlen(f) <= 8);
  char five[5][65];
  TAP_EXPECT_EQ(sys::call(sys::NR_OLDUNAME, (long)five), 0);
  utsname u;
  sys::call(sys::NR_UNAME, (long)&u);
  for (int i = 0; i < 5; i++) TAP_EXPECT_EQ(sys::strcmp(five[i], u.f[i]), 0);
  // Tested both ways: a name of eight characters must arrive whole, one of nine must differ
  // because it was cut.
  for (int i = 0; i < 5; i++) TAP_EXPECT_EQ(sys::strcmp(old[i], u.f[i]) == 0, sys::strlen(u.f[i]) <= 8);
}

void setters() {
  static const char name[] = "0123456789012345678901234567890123456789012345678901234567890123456789";
  struct { long nr; long len; long result; } cases[] = {
      {sys::NR_SETHOSTNAME, 64, 0}, {sys::NR_SETHOSTNAME, 65, -22}, {sys::NR_SETHOSTNAME, -1, -22},
      {sys::NR_SETDOMAINNAME, 64, 0}, {sys::NR_SETDOMAINNAME, 65, -22},
  };
  for (auto &c : cases) TAP_EXPECT_EQ(sys::call(c.nr, (long)name, c.len), c.result);
  utsname u;
  sys::call(sys::NR_UNAME, (long)&u);
  // The refused calls left the accepted 64 characters in place.
  TAP_EXPECT_EQ(sys::strlen(u.f[1]), 64);
  // Length 4 is allowed, so the -14 comes from the address.
  TAP_EXPECT_EQ(sys::call(sys::NR_SETHOSTNAME, 1, 4), -14);
}

const tap::test_case cases[] = {
    {"names_and_overrides", names_and_overrides},
    {"older_layouts", older_layouts},
    {"setters", setters},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("names", cases, sizeof(cases) / sizeof(cases[0]));
}
