// The system-name calls: the three layouts and their faults, the machine
// and release overrides of the personality, the name setters' length
// limits, the personality query, and /proc/execdomains.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/uts_calls.h"
#include "nolvo/utsname.h"
#include "../../credentials/tests/cred_test_util.h"
#include "../../tasks/tests/task_test_util.h"

using task_test::syscall;

namespace {

enum : unsigned long { NR_OLDUNAME = 59, NR_SETHOSTNAME = 74, NR_UNAME = 109, NR_SETDOMAINNAME = 121,
                       NR_NEWUNAME = 122, NR_PERSONALITY = 136 };
// The test window is the single page from here; the fault cases rely on UADDR + 4096 being
// unmapped.
constexpr unsigned long UADDR = 0x37000000;

// Restores the personality on every way out of a test, so an early return cannot leave the running
// task with a changed one.
struct personality_guard {
  unsigned int saved = current_task->personality;
  ~personality_guard() { current_task->personality = saved; }
};

void t_layouts_and_overrides(struct ktest *t) {
  ktest_user_window win(t, UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  personality_guard guard;
  char old_release[16];
  uts_old_release(old_release, sizeof(old_release));
  KT_EXPECT_TRUE(t, !strncmp(old_release, "2.6.", 4));
  struct name_case {
    unsigned long nr;
    unsigned int personality;
    // 65 holds 64 characters and a terminator, 9 holds 8 and a terminator.
    unsigned long field;  // bytes per field
    const char *machine, *release;
  };
  // The machine name after the processor's family; PER_COMPAT32 always shows i686.
  static char machine[5];
  memcpy(machine, init_uts_ns.name.machine, 5);
  const name_case cases[] = {
      {NR_NEWUNAME, 0, 65, machine, UTS_RELEASE},   {NR_UNAME, 0, 65, machine, UTS_RELEASE},
      {NR_OLDUNAME, 0, 9, machine, UTS_RELEASE},    {NR_NEWUNAME, PER_COMPAT32, 65, "i686", UTS_RELEASE},
      {NR_UNAME, UNAME26, 65, machine, old_release}, {NR_OLDUNAME, PER_COMPAT32 | UNAME26, 9, "i686", old_release},
  };
  for (const name_case &c : cases) {
    // The fill pattern makes any byte written past the record visible.
    memset(&win.obj<char>(0), 0x55, 4096);
    current_task->personality = c.personality;
    KT_EXPECT_EQ(t, syscall(c.nr, UADDR), 0);
    const char *rec = &win.obj<char>(0);
    KT_EXPECT_STREQ(t, rec, "Nolvo");
    // Fields have equal size and no padding, so field n starts at n times the field size. Release
    // is field 2 and machine field 4: offsets 130 and 260 with 65-byte fields, 18 and 36 with
    // 9-byte ones.
    KT_EXPECT_STREQ(t, rec + 2 * c.field, c.release);
    KT_EXPECT_STREQ(t, rec + 4 * c.field, c.machine);
    // Nothing past the layout is written.
    unsigned long fields = c.nr == NR_NEWUNAME ? 6 : 5;
    // Only the newest layout has a sixth field, the domain name. The first untouched byte is at
    // 390, 325 or 45.
    KT_EXPECT_EQ(t, (u8)rec[fields * c.field], 0x55);
  }
  // The oldest layout cuts every name to 8 characters.
  current_task->personality = 0;
  KT_EXPECT_EQ(t, syscall(NR_OLDUNAME, UADDR), 0);
  char version[9] = {};
  memcpy(version, UTS_VERSION, min(strlen(UTS_VERSION), (size_t)8));
  // Offset 27 is field 3 of 9 bytes, the version.
  KT_EXPECT_STREQ(t, &win.obj<char>(27), version);
  // Faults: a null record in the older layouts, an unmapped one in any.
  KT_EXPECT_EQ(t, syscall(NR_UNAME, 0), -EFAULT);
  KT_EXPECT_EQ(t, syscall(NR_OLDUNAME, 0), -EFAULT);
  // The record needs 390 bytes, but only 100 are left in the window.
  KT_EXPECT_EQ(t, syscall(NR_NEWUNAME, UADDR + 4096 - 100), -EFAULT);
}

void t_setters(struct ktest *t) {
  ktest_user_window win(t, UADDR, 1);
  KT_ASSERT_TRUE(t, win);
  // 65 readable bytes, so that a length of 65 is refused for its size and not because of a fault.
  memset(&win.obj<char>(0), 'h', 65);
  struct new_utsname saved;
  memcpy(&saved, utsname(), sizeof(saved));
  struct set_case {
    unsigned long nr;
    long len, result;
  };
  // 64 is the longest name that leaves room for the terminator in a 65-byte field. A length of 0
  // is valid and empties the name.
  static const set_case cases[] = {
      {NR_SETHOSTNAME, 64, 0},   {NR_SETHOSTNAME, 65, -EINVAL},   {NR_SETHOSTNAME, -1, -EINVAL},
      {NR_SETDOMAINNAME, 3, 0},  {NR_SETDOMAINNAME, 65, -EINVAL}, {NR_SETHOSTNAME, 0, 0},
  };
  for (const set_case &c : cases) {
    char before[65];
    char *field = c.nr == NR_SETHOSTNAME ? utsname()->nodename : utsname()->domainname;
    memcpy(before, field, sizeof(before));
    KT_EXPECT_EQ(t, syscall(c.nr, UADDR, (unsigned long)c.len), c.result);
    if (c.result) {
      KT_EXPECT_MEMEQ(t, field, before, sizeof(before));  // failed setters change nothing
    } else {
      KT_EXPECT_EQ(t, strlen(field), (size_t)c.len);
      KT_EXPECT_EQ(t, field[64], 0);
    }
  }
  // Two of the three bytes are readable and the third lies past the window.
  KT_EXPECT_EQ(t, syscall(NR_SETHOSTNAME, UADDR + 4096 - 2, 3), -EFAULT);
  {
    // Without the administration capability: -1, even for a bad length.
    cred_test::cred_restore restore;
    KT_ASSERT_EQ(t, cred_test::commit_changed([](struct cred *n) { cred_test::make_unprivileged(n, 1000); }), 0);
    KT_EXPECT_EQ(t, syscall(NR_SETHOSTNAME, UADDR, 3), -EPERM);
    KT_EXPECT_EQ(t, syscall(NR_SETDOMAINNAME, UADDR, 65), -EPERM);
  }
  // The setters above changed the live names of this namespace. Both are put back in one copy,
  // under the lock held for writing.
  down_write(&uts_lock);
  memcpy(utsname(), &saved, sizeof(saved));
  up_write(&uts_lock);
}

void t_personality_and_domains(struct ktest *t) {
  personality_guard guard;
  current_task->personality = 0x20008;
  // The value 0xffffffff only queries: it returns the current personality and leaves it in place.
  KT_EXPECT_EQ(t, syscall(NR_PERSONALITY, 0xffffffffu), 0x20008);
  KT_EXPECT_EQ(t, current_task->personality, 0x20008u);
  // Any other value is stored, and the call returns the previous one.
  KT_EXPECT_EQ(t, syscall(NR_PERSONALITY, 0x400000), 0x20008);
  KT_EXPECT_EQ(t, current_task->personality, 0x400000u);
  char buf[128];
  // A hand-made seq_file with just a buffer and its size. The output is not terminated by itself,
  // so the terminator is placed at count before comparing.
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  execdomains_proc_show(&m, nullptr);
  buf[m.count] = 0;
  KT_EXPECT_STREQ(t, buf, "0-0\tNolvo           \t[kernel]\n");
}

const struct ktest_case uts_calls_cases[] = {
    KTEST_CASE(t_layouts_and_overrides),
    KTEST_CASE(t_setters),
    KTEST_CASE(t_personality_and_domains),
};

} // namespace

KTEST_SUITE(uts_calls, uts_calls_cases);
