// Split-lock detection: an atomic operation that crosses a cache line
// raises the alignment-check trap when MSR 0x33 bit 29 is set.  In warn
// mode a user task that does it is reported (rate-limited) and runs on
// with detection off until it is switched out; in fatal mode it gets
// SIGBUS.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/x86/cmdline.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/traps.h"
#include "cpu.h"
#include "probe.h"

// Boot setup checks the CPU model, proves that the control MSR can be written, reads the boot
// option and only then stores sld_state and forces the CPU capability; an earlier exit leaves the
// state at SLD_OFF. split_lock_init later applies that result to the MSR again. The trap handlers
// choose by sld_state between warning, which clears the detection bit and flags the task, and the
// stricter path. The warning and switch paths write the MSR from test_ctrl_cache, which setup
// fills.
#define MSR_TEST_CTRL 0x33
#define TEST_CTRL_SPLIT_LOCK_DETECT (1ULL << 29)
#define MSR_IA32_CORE_CAPS 0xcf
#define CORE_CAPS_SPLIT_LOCK_DETECT (1ULL << 5)

int sld_state = SLD_OFF;
bool sld_supported;
u64 test_ctrl_cache;

static DEFINE_RATELIMIT_RECORD(split_lock_ratelimit, 500, 10);

namespace {

// Intel family 6 models with the detection: 0 always, 1 only when the
// core-capabilities MSR says so.
struct sld_model {
  u8 model, needs_caps;
};
constexpr sld_model split_lock_models[] = {
    {0x6a, 0}, {0x7e, 0}, {0x6c, 0}, {0x96, 1}, {0x86, 1}, {0x9c, 1},
    {0x8c, 1}, {0x8d, 1}, {0x8f, 1}, {0x97, 1}, {0x9a, 1},
};

// A model marked needs_caps counts only if the CPU has the feature, the MSR read succeeds and bit
// 5 is set. The order matters: the MSR is not touched on a CPU without the feature.
bool model_supported(const struct cpu_data *c) {
  if (c->vendor != X86_VENDOR_INTEL || c->family != 6) return false;
  for (const sld_model &m : split_lock_models) {
    if (m.model != c->model) continue;
    if (!m.needs_caps) return true;
    u64 caps = 0;
    return cpu_has(c, X86_FEATURE_CORE_CAPABILITIES) && !probe_msr_read(MSR_IA32_CORE_CAPS, &caps) &&
           (caps & CORE_CAPS_SPLIT_LOCK_DETECT);
  }
  return false;
}

// Builds the value from the cache, so the trap and switch paths need no MSR read.
void sld_write(bool on) {
  probe_msr_write(MSR_TEST_CTRL, on ? test_ctrl_cache | TEST_CTRL_SPLIT_LOCK_DETECT
                                    : test_ctrl_cache & ~TEST_CTRL_SPLIT_LOCK_DETECT);
}

} // namespace

// The final read catches an MSR that accepts the write but does not keep the bit. A nonzero result
// from either probe call counts as failure.
bool split_lock_msr_set_verify(bool on) {
  u64 v, back;
  if (probe_msr_read(MSR_TEST_CTRL, &v)) return false;
  v = on ? v | TEST_CTRL_SPLIT_LOCK_DETECT : v & ~TEST_CTRL_SPLIT_LOCK_DETECT;
  if (probe_msr_write(MSR_TEST_CTRL, v)) return false;
  if (probe_msr_read(MSR_TEST_CTRL, &back)) return false;
  return back == v;
}

void split_lock_setup_from(struct cpu_data *c, const char *cmdline) {
  if (cpu_has(c, X86_FEATURE_HYPERVISOR) || !model_supported(c)) return;
  sld_supported = true;
  // Clearing the bit first tests the access and leaves detection off, so the "off" case below can
  // return with nothing to undo.
  if (!split_lock_msr_set_verify(false)) {
    pr_info("x86/split lock detection: MSR access failed: Disabled\n");
    return;
  }
  char arg[20];
  int len = cmdline_find_value(cmdline, "split_lock_detect", arg, sizeof(arg));
  int state = SLD_WARN;
  // A missing option, or any value other than "off" and "fatal", keeps warn mode.
  if (len >= 0) {
    if (len == 3 && !strcmp(arg, "off")) state = SLD_OFF;
    else if (len == 5 && !strcmp(arg, "fatal")) state = SLD_FATAL;
  }
  switch (state) {
  case SLD_OFF: pr_info("x86/split lock detection: disabled\n"); return;
  case SLD_WARN: pr_info("x86/split lock detection: warning about user-space split_locks\n"); break;
  case SLD_FATAL: pr_info("x86/split lock detection: sending SIGBUS on user-space split_locks\n"); break;
  }
  // The cache is read while the detection bit is still clear. Both steps must succeed before
  // sld_state changes, so a failure here leaves the mode off.
  if (probe_msr_read(MSR_TEST_CTRL, &test_ctrl_cache) || !split_lock_msr_set_verify(true)) {
    pr_info("x86/split lock detection: MSR access failed: Disabled\n");
    return;
  }
  sld_state = state;
  setup_force_cpu_cap(X86_FEATURE_SPLIT_LOCK_DETECT);
}

void split_lock_setup(struct cpu_data *c) { split_lock_setup_from(c, boot_cmdline); }

void split_lock_init(void) {
  if (sld_supported) split_lock_msr_set_verify(sld_state != SLD_OFF);
}

void split_lock_warn(unsigned long ip) {
  struct task_struct *t = current_task;
  if (__ratelimit(&split_lock_ratelimit))
    pr_warn("x86/split lock detection: #AC: %s/%d took a split_lock trap at address: 0x%lx\n", t->comm,
            task_pid_vnr(t), ip);
  // With the bit still set, the same instruction would trap again when the task resumes.
  sld_write(false);
  set_task_thread_flag(t, TIF_SLD);
}

bool handle_guest_split_lock(unsigned long ip) {
  if (sld_state == SLD_WARN) {
    split_lock_warn(ip);
    return true;
  }
  static bool reported;
  struct task_struct *t = current_task;
  // The flag is static, so one report is made for all tasks together, while the signal below is
  // sent each time.
  if (!reported) {
    reported = true;
    pr_warn("x86/split lock detection: #AC: %s/%d %s split_lock trap at address: 0x%lx\n", t->comm,
            task_pid_vnr(t), sld_state == SLD_FATAL ? "fatal" : "bogus", ip);
  }
  t->thread.trap_number = X86_TRAP_AC;
  t->thread.fault_error_code = 0;
  force_fault_signal(SIGBUS, 1, nullptr);
  return false;
}
EXPORT_SYMBOL(handle_guest_split_lock);

// Returns false when the trap is left to the caller: in fatal mode, or when the user set
// EFLAGS.AC, since the trap may then be an ordinary alignment check.
bool split_lock_handle_user(struct saved_regs *regs, unsigned long error_code) {
  if ((regs->flags & X86_EFLAGS_AC) || sld_state == SLD_FATAL) return false;
  split_lock_warn(regs->ip);
  return true;
}

void split_lock_switch(bool detect) { sld_write(detect); }
