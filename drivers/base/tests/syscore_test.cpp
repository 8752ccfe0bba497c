// Tests of the system-core operations registry: shutdown order, records
// without a shutdown hook, the initcall_debug lines and unregistration.
// The records registered at boot are set aside while a case runs.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/syscore_ops.h"

namespace {

char calls[8];
unsigned int ncalls;
void note(char c) {
  if (ncalls + 1 < sizeof(calls)) calls[ncalls++] = c;
  calls[ncalls] = '\0';
}
void shutdown_x() { note('X'); }
void shutdown_y() { note('Y'); }
int suspend_z() {
  note('z');
  return 0;
}

char capture_buf[512];
struct ktest_capture capture;

unsigned int count_of(const char *needle) {
  unsigned int n = 0;
  for (const char *p = capture_buf; (p = strstr(p, needle)); p++) n++;
  return n;
}

} // namespace

static void t_shutdown_newest_first(struct ktest *t) {
  struct list_head boot_records;
  INIT_LIST_HEAD(&boot_records);
  list_splice_init(&syscore_ops_list, &boot_records);
  bool saved_debug = initcall_debug;

  struct syscore_ops x = {{}, nullptr, nullptr, shutdown_x};
  struct syscore_ops z = {{}, suspend_z, nullptr, nullptr};
  struct syscore_ops y = {{}, nullptr, nullptr, shutdown_y};
  register_syscore_ops(&x);
  register_syscore_ops(&z);
  register_syscore_ops(&y);

  static const struct {
    bool debug;
    unsigned int lines;
  } runs[] = {{false, 0}, {true, 2}};
  for (const auto &r : runs) {
    ncalls = 0;
    calls[0] = '\0';
    initcall_debug = r.debug;
    ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf));
    syscore_shutdown_all();
    ktest_capture_end(&capture);
    KT_EXPECT_STREQ(t, calls, "YX");
    KT_EXPECT_EQ(t, count_of("PM: Calling "), r.lines);
  }
  // The lines name the hooks, newest first.
  char first[64];
  snprintf(first, sizeof(first), "PM: Calling %pS\n", (void *)shutdown_y);
  KT_EXPECT_TRUE(t, strstr(capture_buf, first) == capture_buf);
  KT_EXPECT_FALSE(t, mutex_is_locked(&syscore_list_mutex));

  // A record taken off the list is not called any more.
  initcall_debug = false;
  unregister_syscore_ops(&y);
  ncalls = 0;
  syscore_shutdown_all();
  KT_EXPECT_STREQ(t, calls, "X");
  unregister_syscore_ops(&x);
  unregister_syscore_ops(&z);
  KT_EXPECT_TRUE(t, list_empty(&syscore_ops_list));

  initcall_debug = saved_debug;
  list_splice(&boot_records, &syscore_ops_list);
}

static const struct ktest_case syscore_cases[] = {
    KTEST_CASE(t_shutdown_newest_first),
};
KTEST_SUITE(syscore, syscore_cases);
