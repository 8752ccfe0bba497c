// Tests of user-mode helpers and module requests, run with the user-space
// test archive as the root so that /sbin/modprobe is the stand-in loader
// (it logs a line to /modprobe.log and exits with 1): the wait modes and
// their results, the clean-up of refused and empty requests, disabling,
// the module request's arguments, name limits, the "modprobe" and "bset"
// settings, the limit of 50 concurrent requests, and the uevent helper.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kmod.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kthread.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/umh.h"

namespace {

constexpr const char *LOG = "/modprobe.log";
char log_text[8192];

// The log's text (zero-ended, empty when there is none).
const char *log_read() {
  log_text[0] = 0;
  struct file *f = filp_open(LOG, 0, 0);
  if (IS_ERR(f)) return log_text;
  loff_t pos = 0;
  ssize_t n = kernel_read(f, log_text, sizeof(log_text) - 1, &pos);
  log_text[n > 0 ? n : 0] = 0;
  fput(f);
  return log_text;
}

unsigned int log_lines() {
  unsigned int n = 0;
  for (const char *p = log_read(); *p; p++) n += *p == '\n';
  return n;
}

// Waits (up to 30 s, a guard against hanging only) for the log to hold n lines.
unsigned int log_wait_lines(unsigned int n) {
  for (int i = 0; i < 3000 && log_lines() < n; i++) schedule_timeout_uninterruptible(1);
  return log_lines();
}

void log_clear() { init_unlink(LOG); }

unsigned int cleanups;
void count_cleanup(struct helper_request *req) { cleanups++; }

int init_result;
kernel_cap_t seen_bounding;
int note_init(struct helper_request *req, struct cred *new_cred) {
  seen_bounding = new_cred->caps_bounding;
  return init_result;
}

int exec_helper(const char *path, int wait) {
  static char *argv[] = {(char *)"helper", nullptr};
  static char *envp[] = {nullptr};
  struct helper_request *req = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, note_init, count_cleanup,
                                                         nullptr);
  return req ? call_usermodehelper_exec(req, wait) : -ENOMEM;
}

void wait_for_cleanups(unsigned int n) {
  for (int i = 0; i < 3000 && cleanups < n; i++) schedule_timeout_uninterruptible(1);
}

void t_wait_modes(struct ktest *t) {
  static const struct {
    const char *path;
    int wait;
    int init;
    int result;
  } cases[] = {
      {nullptr, UMH_WAIT_PROC, 0, -EINVAL},
      {"", UMH_WAIT_PROC, 0, 0},
      {"", UMH_NO_WAIT, 0, 0},
      {"/no/such/helper", UMH_WAIT_EXEC, 0, -ENOENT},
      {"/no/such/helper", UMH_WAIT_PROC, 0, -ENOENT},
      {"/no/such/helper", UMH_WAIT_PROC | UMH_KILLABLE, 0, -ENOENT},
      {"/no/such/helper", UMH_NO_WAIT, 0, 0},
      {"/sbin/modprobe", UMH_WAIT_PROC, 0, 0x100},  // the raw wait status of exit(1)
      {"/sbin/modprobe", UMH_WAIT_EXEC, 0, 0},
      {"/sbin/modprobe", UMH_WAIT_PROC, 7, 7},      // the init callback's refusal
  };
  log_clear();
  for (const auto &c : cases) {
    cleanups = 0;
    init_result = c.init;
    int ret = exec_helper(c.path, c.wait);
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("%s wait %d", c.path ? c.path : "(null)", c.wait);
    wait_for_cleanups(1);
    KT_EXPECT_EQ(t, cleanups, 1u);
    KT_EXPECT_EQ(t, atomic_read(&helpers_in_flight), 0);
  }
  init_result = 0;
  KT_EXPECT_EQ(t, call_usermodehelper("", nullptr, nullptr, UMH_WAIT_PROC), 0);
  // The two runs of the program: one waited for, one that ran on.
  KT_EXPECT_EQ(t, log_wait_lines(2), 2u);
}

// A refused request is consumed: its clean-up runs once and it no longer
// counts as in flight, so that disabling again does not wait for it.
void t_disabled(struct ktest *t) {
  KT_EXPECT_EQ(t, helper_disable(UMH_ENABLED), -EINVAL);
  KT_EXPECT_EQ(t, helper_disable(UMH_DISABLED), 0);
  static const char *const paths[] = {"/sbin/modprobe", ""};
  for (const char *path : paths) {
    cleanups = 0;
    KT_EXPECT_EQ(t, exec_helper(path, UMH_WAIT_PROC), -EBUSY);
    KT_EXPECT_EQ(t, cleanups, 1u);
    KT_EXPECT_EQ(t, atomic_read(&helpers_in_flight), 0);
  }
  KT_EXPECT_EQ(t, request_module("ktest-disabled"), -EBUSY);
  KT_EXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
  KT_EXPECT_EQ(t, usermodehelper_read_lock_wait(2), 0);
  KT_EXPECT_EQ(t, helper_disable(UMH_DISABLED), 0);

  // A request still in flight: after 500 ticks the disable gives up and
  // helpers are enabled again.
  atomic_inc(&helpers_in_flight);
  unsigned long start = jiffies;
  KT_EXPECT_EQ(t, helper_disable(UMH_DISABLED), -EAGAIN);
  KT_EXPECT_GE(t, (long)(jiffies - start), 500);
  KT_EXPECT_EQ(t, helper_disable_depth, UMH_ENABLED);
  atomic_dec(&helpers_in_flight);

  KT_EXPECT_EQ(t, usermodehelper_read_trylock(), 0);
  usermodehelper_read_unlock();
  KT_EXPECT_EQ(t, usermodehelper_read_lock_wait(-1), -EINVAL);
  KT_EXPECT_GT(t, usermodehelper_read_lock_wait(10), 0);
  usermodehelper_read_unlock();
}

int write_sysctl(struct sysctl_table *entry, const char *text) {
  char buf[64];
  size_t len = strscpy(buf, text, sizeof(buf));
  s64 pos = 0;
  return entry->handler(entry, 1, buf, &len, &pos);
}

void t_module_request(struct ktest *t) {
  char name60[61], want[256];
  memset(name60, 'm', 60);
  name60[60] = 0;
  log_clear();
  KT_EXPECT_EQ(t, request_module("ktest-mod-%d", 7), 0x100);
  KT_EXPECT_STREQ(t, log_read(), "argv: -q -- ktest-mod-7 env: HOME=/ TERM=nolvo PATH=/sbin:/usr/sbin:/bin:/usr/bin "
                                 "bset: 1ff ffffffff\n");
  // 59 characters are run, 60 are refused.
  log_clear();
  KT_EXPECT_EQ(t, request_module("%.59s", name60), 0x100);
  KT_EXPECT_EQ(t, request_module("%s", name60), -ENAMETOOLONG);
  snprintf(want, sizeof(want), "argv: -q -- %.59s env:", name60);
  KT_EXPECT_TRUE(t, strstr(log_read(), want) == log_text);
  KT_EXPECT_EQ(t, log_lines(), 1u);
  // Without waiting for the loader: 0 once it runs.
  log_clear();
  KT_EXPECT_EQ(t, __request_module(false, "ktest-nowait"), 0);
  KT_EXPECT_EQ(t, log_wait_lines(1), 1u);
  KT_EXPECT_EQ(t, atomic_read(&module_request_slots), MAX_MODPROBES);
  // An empty loader path turns requests off.
  log_clear();
  KT_EXPECT_EQ(t, write_sysctl(&kmod_sysctls[0], "\n"), 0);
  KT_EXPECT_STREQ(t, modprobe_program, "");
  KT_EXPECT_EQ(t, request_module("ktest-off"), -ENOENT);
  KT_EXPECT_EQ(t, write_sysctl(&kmod_sysctls[0], "/sbin/modprobe\n"), 0);
  KT_EXPECT_STREQ(t, modprobe_program, "/sbin/modprobe");
  KT_EXPECT_EQ(t, log_lines(), 0u);
}

// "bset" only clears bits; the helper runs without them.
void t_capability_masks(struct ktest *t) {
  struct sysctl_table *bset = &usermodehelper_sysctls[0];
  char buf[64];
  size_t len = sizeof(buf);
  s64 pos = 0;
  KT_EXPECT_EQ(t, bset->handler(bset, 0, buf, &len, &pos), 0);
  buf[len] = 0;
  KT_EXPECT_STREQ(t, buf, "4294967295\t4294967295\n");
  KT_EXPECT_EQ(t, write_sysctl(bset, "4294967294 511"), 0);  // without CAP_CHOWN
  KT_EXPECT_EQ(t, write_sysctl(bset, "4294967295 4294967295"), 0);  // cannot add back
  KT_EXPECT_EQ(t, helper_cap_bounding, 0x1fffffffffeULL);
  log_clear();
  KT_EXPECT_EQ(t, request_module("ktest-bset"), 0x100);
  KT_EXPECT_TRUE(t, strstr(log_read(), " bset: 1ff fffffffe\n") != nullptr);
  init_result = 0;
  KT_EXPECT_EQ(t, exec_helper("/sbin/modprobe", UMH_WAIT_EXEC), 0);
  KT_EXPECT_EQ(t, seen_bounding, CAP_FULL_SET & ~1ULL);
  KT_EXPECT_EQ(t, log_wait_lines(2), 2u);  // the program ran on: its line is in
  helper_cap_bounding = ~(kernel_cap_t)0;
}

atomic_t slow_done;
int slow_request(void *arg) {
  int ret = request_module("slow-%d", (int)(long)arg);
  if (ret != 0x100) pr_err("slow request %d: %d\n", (int)(long)arg, ret);
  atomic_inc(&slow_done);
  return 0;
}

// 50 requests hold every slot (the stand-in sleeps 8 s for "slow" names):
// the 51st waits 500 ticks and gives up with -ETIME.
void t_request_limit(struct ktest *t) {
  log_clear();
  atomic_set(&slow_done, 0);
  for (long i = 0; i < MAX_MODPROBES; i++) {
    struct task_struct *k = kthread_run(slow_request, (void *)i, "ktslow%ld", i);
    if (!KT_EXPECT_FALSE(t, IS_ERR(k))) return;
  }
  for (int i = 0; i < 3000 && atomic_read(&module_request_slots) > 0; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_EQ(t, atomic_read(&module_request_slots), 0);
  ktest_capture_buffer<1024> log;
  log.start();
  unsigned long start = jiffies;
  int ret = request_module("ktest-51st");
  long waited = (long)(jiffies - start);
  log.stop();
  KT_EXPECT_EQ(t, ret, -ETIME);
  KT_EXPECT_GE(t, waited, 500);
  KT_EXPECT_TRUE(t, log.has("request_module: kmod_concurrent_max (0) close to 0 (max_modprobes: 50), for module "
                            "ktest-51st, throttling..."));
  KT_EXPECT_TRUE(t, log.has("request_module: modprobe ktest-51st cannot be processed, kmod busy with 50 threads "
                            "for more than 5 seconds now"));
  for (int i = 0; i < 3000 && atomic_read(&slow_done) < MAX_MODPROBES; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_EQ(t, atomic_read(&slow_done), MAX_MODPROBES);
  KT_EXPECT_EQ(t, atomic_read(&module_request_slots), MAX_MODPROBES);
  KT_EXPECT_EQ(t, log_lines(), (unsigned int)MAX_MODPROBES);
  KT_EXPECT_TRUE(t, strstr(log_text, "ktest-51st") == nullptr);
}

void plain_release(struct kobject *kobj) {}
const struct kobject_kind ue_kind = {.release = plain_release};

// devices/virtual/ktue/kt0, outside sysfs: events need only the set and names.
struct ue_world {
  struct kobject devices, virt;
  struct kset set;
  struct kobject obj;
  void build() {
    memset(this, 0, sizeof(*this));
    kobject_init(&devices, &ue_kind);
    kobject_set_name(&devices, "devices");
    kobject_init(&virt, &ue_kind);
    kobject_set_name(&virt, "virtual");
    virt.parent = &devices;
    set.kobj.kind = &ue_kind;
    kset_prepare(&set);
    kobject_set_name(&set.kobj, "ktue");
    set.kobj.parent = &virt;
    kobject_init(&obj, &ue_kind);
    kobject_set_name(&obj, "kt0");
    obj.kset = &set;
    obj.parent = &set.kobj;
  }
  void destroy() {
    kobject_put(&obj);
    kobject_put(&set.kobj);
    kobject_put(&virt);
    kobject_put(&devices);
  }
};

void t_uevent_helper(struct ktest *t) {
  static ue_world w;
  char saved[UEVENT_HELPER_PATH_LEN], want[256];
  strscpy(saved, uevent_helper, sizeof(saved));
  strscpy(uevent_helper, "/sbin/modprobe", sizeof(uevent_helper));
  w.build();
  log_clear();
  KT_EXPECT_EQ(t, kobject_uevent(&w.obj, KOBJ_ADD), 0);
  KT_EXPECT_EQ(t, log_wait_lines(1), 1u);
  snprintf(want, sizeof(want), "argv: ktue env: ACTION=add DEVPATH=/devices/virtual/ktue/kt0 SUBSYSTEM=ktue "
           "SEQNUM=%llu HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin bset:", (unsigned long long)uevent_seqnum);
  KT_EXPECT_TRUE(t, strstr(log_read(), want) == log_text);

  // 63 keys before the helper's own: PATH no longer fits.
  static char vars[59][8];
  static char *ext[60];
  for (int i = 0; i < 59; i++) {
    snprintf(vars[i], sizeof(vars[i]), "K%d=1", i);
    ext[i] = vars[i];
  }
  ext[59] = nullptr;
  ktest_capture_buffer<512> warn;
  warn.start();
  KT_EXPECT_EQ(t, kobject_uevent_env(&w.obj, KOBJ_CHANGE, ext), -ENOMEM);
  warn.stop();
  KT_EXPECT_TRUE(t, warn.has("add_uevent_var: too many keys"));
  schedule_timeout_uninterruptible(20);
  KT_EXPECT_EQ(t, log_lines(), 1u);
  w.destroy();
  strscpy(uevent_helper, saved, sizeof(uevent_helper));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_wait_modes),       KTEST_CASE(t_disabled),      KTEST_CASE(t_module_request),
    KTEST_CASE(t_capability_masks), KTEST_CASE(t_request_limit), KTEST_CASE(t_uevent_helper),
};

}  // namespace

KTEST_SUITE_CONFIGURED(umh, cases);
KTEST_CONFIG(umh, "user", "-initrd @BUILD@/user/user-tests.cpio.gz", "");
// The limit case holds 50 programs for 8 seconds and waits 500 ticks: alone, it keeps its pace.
KTEST_TIMING(umh);
