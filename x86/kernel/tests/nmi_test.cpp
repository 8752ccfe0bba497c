// The NMI dispatch: nesting folded into a repeat, swallowed back-to-back
// NMIs, chipset reasons without a handler, and claims by the classes.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/nmi.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/x86_init.h"

namespace {

int local_calls, local_result, unknown_result;
u8 fake_reason;
struct saved_regs nested_frame;

u8 read_fake_reason(void) { return fake_reason; }

int local_handler(unsigned int, struct saved_regs *) {
  // The first call takes a second NMI while the first one runs.
  if (++local_calls == 1) nmi_entry_body(&nested_frame, 0);
  return local_result;
}
int unknown_handler(unsigned int, struct saved_regs *) { return unknown_result; }

struct nmi_action local_action = {nullptr, local_handler, 0, 0, "kt-local"};
struct nmi_action unknown_action = {nullptr, unknown_handler, 0, 0, "kt-unknown"};

// Runs one NMI at `ip` through the default handler with `reason`, the
// messages captured.
char log_buf[1024];
void one_nmi(unsigned long ip, u8 reason) {
  struct saved_regs regs = {};
  regs.ip = ip;
  fake_reason = reason;
  u8 (*saved)(void) = x86_platform.nmi_reason_read;
  x86_platform.nmi_reason_read = read_fake_reason;
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log_buf, sizeof(log_buf));
  nmi_default_handler(&regs);
  ktest_capture_end(&cap);
  x86_platform.nmi_reason_read = saved;
}

void t_nested_nmi_repeats(struct ktest *t) {
  KT_ASSERT_TRUE(t, __register_nmi_handler(NMI_LOCAL, &local_action) == 0);
  local_calls = 0;
  local_result = 1;
  struct saved_regs regs = {};
  regs.ip = 0x1234;
  nested_frame.ip = 0x1234;
  u32 before = irq_stat.nmi_count;
  nmi_entry_body(&regs, 0);
  unregister_nmi_handler(NMI_LOCAL, "kt-local");
  KT_EXPECT_EQ(t, local_calls, 2);  // once more, not nested
  KT_EXPECT_EQ(t, irq_stat.nmi_count - before, 2u);
}

void t_dispatch_cases(struct ktest *t) {
  static const struct {
    const char *what;
    int local, unknown;  // -1: no handler in the class
    u8 reason;
    bool same_ip;
    const char *message;  // expected in the log, or "" for none
    u32 d_normal, d_unknown, d_external, d_swallow;
  } rows[] = {
      {"local", 1, -1, 0, false, "", 1, 0, 0, 0},
      {"two local, then b2b", 2, -1, 0, true, "", 2, 0, 0, 1},
      {"unknown claimed", 0, 3, 0, false, "", 0, 3, 0, 0},
      {"unknown", 0, 0, 0x21, false, "Uhhuh. NMI received for unknown reason 21 on CPU 0.\n", 0, 1, 0, 0},
      {"serr", 0, -1, 0x80, false, "NMI: PCI system error (SERR) for reason 80 on CPU 0.\n", 0, 0, 1, 0},
  };
  int saved_panic = unknown_nmi_panic;
  unknown_nmi_panic = 0;
  for (const auto &r : rows) {
    local_touch_nmi();
    if (r.local >= 0) __register_nmi_handler(NMI_LOCAL, &local_action);
    if (r.unknown >= 0) __register_nmi_handler(NMI_UNKNOWN, &unknown_action);
    local_calls = 1;  // no nested NMI here
    local_result = r.local;
    unknown_result = r.unknown;
    struct nmi_stats before = nmi_stats;
    one_nmi(0x5000, r.reason);
    if (r.same_ip) {
      // The second event of the first NMI: nothing handles it now.
      local_result = 0;
      one_nmi(0x5000, 0);
    }
    unregister_nmi_handler(NMI_LOCAL, "kt-local");
    unregister_nmi_handler(NMI_UNKNOWN, "kt-unknown");
    pr_info("nmi case: %s\n", r.what);
    KT_EXPECT_EQ(t, nmi_stats.normal - before.normal, r.d_normal);
    KT_EXPECT_EQ(t, nmi_stats.unknown - before.unknown, r.d_unknown);
    KT_EXPECT_EQ(t, nmi_stats.external - before.external, r.d_external);
    KT_EXPECT_EQ(t, nmi_stats.swallow - before.swallow, r.d_swallow);
    if (r.message[0]) {
      KT_EXPECT_TRUE(t, strstr(log_buf, r.message) != nullptr);
      KT_EXPECT_TRUE(t, strstr(log_buf, "Dazed and confused, but trying to continue\n") != nullptr);
    } else {
      KT_EXPECT_STREQ(t, log_buf, "");
    }
  }
  unknown_nmi_panic = saved_panic;
}

void t_registration(struct ktest *t) {
  struct nmi_action empty = {nullptr, nullptr, 0, 0, "kt-empty"};
  KT_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &empty), -EINVAL);
  KT_EXPECT_EQ(t, __register_nmi_handler(NMI_CLASSES, &local_action), -EINVAL);
  // An unknown name changes nothing: the registered handler still runs.
  __register_nmi_handler(NMI_UNKNOWN, &unknown_action);
  unregister_nmi_handler(NMI_UNKNOWN, "kt-nobody");
  unknown_result = 1;
  KT_EXPECT_EQ(t, nmi_dispatch_class(NMI_UNKNOWN, nullptr), 1);
  unregister_nmi_handler(NMI_UNKNOWN, "kt-unknown");
  KT_EXPECT_EQ(t, nmi_dispatch_class(NMI_UNKNOWN, nullptr), 0);
}

// A fault inside the handler leaves CR2 as the interrupted code saw it.
int cr2_handler(unsigned int, struct saved_regs *) {
  __asm__ __volatile__("mov %0, %%cr2" ::"r"(0xdead0000UL));
  return 1;
}
struct nmi_action cr2_action = {nullptr, cr2_handler, 0, 0, "kt-cr2"};

void t_cr2_kept(struct ktest *t) {
  KT_ASSERT_TRUE(t, __register_nmi_handler(NMI_LOCAL, &cr2_action) == 0);
  unsigned long saved = read_cr2();
  __asm__ __volatile__("mov %0, %%cr2" ::"r"(0x1000UL));
  struct saved_regs regs = {};
  regs.ip = 0x4321;
  nmi_entry_body(&regs, 0);
  unsigned long seen = read_cr2();
  __asm__ __volatile__("mov %0, %%cr2" ::"r"(saved));
  unregister_nmi_handler(NMI_LOCAL, "kt-cr2");
  KT_EXPECT_EQ(t, seen, 0x1000UL);
}

// Unlinking from NMI context still works, with a full warning report.
void t_unregister_from_nmi(struct ktest *t) {
  __register_nmi_handler(NMI_UNKNOWN, &unknown_action);
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log_buf, sizeof(log_buf));
  __preempt_count += NMI_OFFSET;
  unregister_nmi_handler(NMI_UNKNOWN, "kt-unknown");
  __preempt_count -= NMI_OFFSET;
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(log_buf, "Trying to free NMI (kt-unknown) from NMI context!\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(log_buf, "WARNING") != nullptr);
  unknown_result = 1;
  KT_EXPECT_EQ(t, nmi_dispatch_class(NMI_UNKNOWN, nullptr), 0);
}

void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(__register_nmi_handler),
      KTEST_EXPORT(unregister_nmi_handler),
      KTEST_EXPORT(local_touch_nmi),
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_nested_nmi_repeats),
    KTEST_CASE(t_dispatch_cases),
    KTEST_CASE(t_registration),
    KTEST_CASE(t_cr2_kept),
    KTEST_CASE(t_unregister_from_nmi),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(nmi, cases);
