// Tests of the filter code on programs built through the real translation:
// the program check (word loads inside the record only, the length loads
// rewritten), programs reading the call record, the precedence of results
// along a chain, the action step's results, and the logged-actions text.
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/seccomp.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/string.h"
#include "../seccomp_internal.h"

namespace {

constexpr unsigned long UBASE = 0x37000000;

// Translates the classic program (copied into user memory, as the attach
// call receives it) with the filter checker: 0 or the error.
int build(ktest_user_window &w, const struct classic_insn *insns, u16 n, struct bpf_prog **out) {
  auto *copy = &w.obj<struct classic_insn>(0);
  memcpy(copy, insns, n * sizeof(*insns));
  struct classic_prog_desc desc = {n, w.user_addr(copy)};
  return bpf_prog_create_from_user(out, &desc, seccomp_check_program, false);
}

constexpr struct classic_insn ret_k(u32 k) { return {0x06, 0, 0, k}; }
constexpr struct classic_insn ld_abs(u32 k) { return {0x20, 0, 0, k}; }

void checker_accepts_only_record_words(struct ktest *t) {
  ktest_user_window w(t, UBASE);
  if (!w) return;
  struct syscall_record rec = {};
  const struct {
    struct classic_insn first;
    int err;
    u32 result;  // of "first; ret A"
  } cases[] = {
      {ld_abs(0), 0, 0x12345678},     // nr
      {ld_abs(60), 0, 0x0badf00d},    // the high half of the last argument
      {ld_abs(64), -EINVAL, 0},       // past the record
      {ld_abs(2), -EINVAL, 0},        // unaligned
      {{0x28, 0, 0, 0}, -EINVAL, 0},  // half-word load
      {{0x30, 0, 0, 0}, -EINVAL, 0},  // byte load
      {{0x40, 0, 0, 0}, -EINVAL, 0},  // indirect word load
      {{0x80, 0, 0, 0}, 0, 64},       // the record's length
      {{0x00, 0, 0, 9}, 0, 9},        // immediate
  };
  rec.nr = 0x12345678;
  rec.args[5] = 0x0badf00d00000000ull;
  for (const auto &c : cases) {
    const struct classic_insn prog[] = {c.first, {0x16, 0, 0, 0}};
    struct bpf_prog *p = nullptr;
    KT_EXPECT_EQ(t, build(w, prog, 2, &p), c.err);
    if (!p) continue;
    KT_EXPECT_EQ(t, bpf_prog_run(p, &rec), c.result);
    bpf_prog_destroy(p);
  }
  // X gets the length too.
  const struct classic_insn ldx_len[] = {{0x81, 0, 0, 0}, {0x87, 0, 0, 0}, {0x16, 0, 0, 0}};
  struct bpf_prog *p = nullptr;
  KT_ASSERT_EQ(t, build(w, ldx_len, 3, &p), 0);
  KT_EXPECT_EQ(t, bpf_prog_run(p, &rec), 64u);
  bpf_prog_destroy(p);
}

// "nr == 39 && args[0] low == 7 ? errno 5 : allow", over several records.
void program_reads_the_record(struct ktest *t) {
  ktest_user_window w(t, UBASE);
  if (!w) return;
  const struct classic_insn prog[] = {
      ld_abs(0), {0x15, 0, 3, 39}, ld_abs(16), {0x15, 0, 1, 7}, ret_k(SECCOMP_RET_ERRNO | 5), ret_k(SECCOMP_RET_ALLOW),
  };
  struct bpf_prog *p = nullptr;
  KT_ASSERT_EQ(t, build(w, prog, 6, &p), 0);
  const struct {
    s32 nr;
    u64 arg0;
    u32 result;
  } cases[] = {
      {39, 7, SECCOMP_RET_ERRNO | 5},
      {39, 0x100000007ull, SECCOMP_RET_ERRNO | 5},  // only the low word is read
      {39, 8, SECCOMP_RET_ALLOW},
      {20, 7, SECCOMP_RET_ALLOW},
  };
  for (const auto &c : cases) {
    struct syscall_record rec = {};
    rec.nr = c.nr;
    rec.arch = AUDIT_ARCH_I386;
    rec.args[0] = c.arg0;
    KT_EXPECT_EQ(t, bpf_prog_run(p, &rec), c.result);
  }
  bpf_prog_destroy(p);
}

// Chains of "ret K" filters, oldest first: the result and the position of
// the filter that gave it (-1 for none).
void precedence_along_the_chain(struct ktest *t) {
  ktest_user_window w(t, UBASE);
  if (!w) return;
  constexpr u32 E = SECCOMP_RET_ERRNO;
  const struct {
    u32 rets[4];
    int n;
    u32 result;
    int match;
  } cases[] = {
      {{E | 7, E | 5}, 2, E | 5, 1},  // a tie keeps the newer filter
      {{E | 5, E | 7}, 2, E | 7, 1},
      {{SECCOMP_RET_ALLOW, E | 3}, 2, E | 3, 1},
      {{E | 3, SECCOMP_RET_LOG}, 2, E | 3, 0},
      {{E | 3, SECCOMP_RET_TRAP | 1}, 2, SECCOMP_RET_TRAP | 1, 1},
      {{SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_TRAP, E | 1, SECCOMP_RET_KILL_THREAD}, 4, SECCOMP_RET_KILL_PROCESS, 0},
      {{SECCOMP_RET_TRACE | 2, SECCOMP_RET_USER_NOTIF}, 2, SECCOMP_RET_USER_NOTIF, 1},
      {{SECCOMP_RET_LOG, SECCOMP_RET_TRACE | 2}, 2, SECCOMP_RET_TRACE | 2, 1},
      {{SECCOMP_RET_ALLOW, SECCOMP_RET_LOG}, 2, SECCOMP_RET_LOG, 1},
      {{SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW}, 2, SECCOMP_RET_ALLOW, -1},
      {{0x00010000u, SECCOMP_RET_TRAP}, 2, 0x00010000u, 0},  // an unknown action below trap
  };
  for (const auto &c : cases) {
    struct sfilter filters[4] = {};
    struct sfilter *chain = nullptr;
    bool ok = true;
    for (int i = 0; i < c.n; i++) {
      const struct classic_insn prog[] = {ret_k(c.rets[i])};
      ok &= KT_EXPECT_EQ(t, build(w, prog, 1, &filters[i].program), 0);
      filters[i].older = chain;
      chain = &filters[i];
    }
    if (ok) {
      struct syscall_record rec = {};
      const struct sfilter *match = nullptr;
      KT_EXPECT_EQ(t, seccomp_run_filters(chain, &rec, &match), c.result);
      KT_EXPECT_EQ(t, match, c.match < 0 ? nullptr : &filters[c.match]);
    }
    for (int i = 0; i < c.n; i++)
      if (filters[i].program) bpf_prog_destroy(filters[i].program);
  }
}

// The action step on the test task itself, with a one-filter chain lent to
// it: what the call returns and whether it runs.
void actions_on_the_calling_task(struct ktest *t) {
  ktest_user_window w(t, UBASE);
  if (!w) return;
  const struct {
    u32 ret;
    int run;  // 0 runs the call, -1 skips it
    long ax;  // the result a skipped call returns
  } cases[] = {
      {SECCOMP_RET_ERRNO | 5, -1, -5},
      {SECCOMP_RET_ERRNO | 5000, -1, -4095},  // capped
      {SECCOMP_RET_ERRNO | 0, -1, 0},
      {SECCOMP_RET_TRACE | 7, -1, -ENOSYS},   // nobody traces the task
      {SECCOMP_RET_USER_NOTIF, -1, -ENOSYS},  // the filter has no listener
      {SECCOMP_RET_LOG, 0, 0},
      {SECCOMP_RET_ALLOW, 0, 0},
  };
  struct task_struct *cur = current_task;
  auto saved = cur->seccomp;
  for (const auto &c : cases) {
    struct sfilter f = {};
    const struct classic_insn prog[] = {ret_k(c.ret)};
    if (!KT_EXPECT_EQ(t, build(w, prog, 1, &f.program), 0)) continue;
    mutex_init(&f.notify_lock);
    cur->seccomp.filter = &f;
    struct saved_regs regs = {};
    regs.orig_ax = 20;
    regs.ax = 0x5a5a;
    KT_EXPECT_EQ(t, seccomp_filter_syscall(nullptr, &regs, false), c.run);
    KT_EXPECT_EQ(t, (long)regs.ax, c.run ? c.ax : 0x5a5a);
    cur->seccomp = saved;
    bpf_prog_destroy(f.program);
  }
}

void logged_actions_text(struct ktest *t) {
  const struct {
    const char *text;
    int err;
    const char *back;
  } cases[] = {
      {"errno trap", 0, "trap errno"},  // read back in table order
      {"errno trap\n", 0, "trap errno"},
      {"log user_notif kill_process", 0, "kill_process user_notif log"},
      {"trap  errno", 0, "trap"},       // the first empty word ends the list
      {"", 0, ""},
      {"allow", -EINVAL, nullptr},
      {"errno allow", -EINVAL, nullptr},
      {"errnox", -EINVAL, nullptr},
      {"Trap", -EINVAL, nullptr},
  };
  for (const auto &c : cases) {
    u32 mask = 0xdead;
    KT_EXPECT_EQ(t, seccomp_logged_parse(c.text, &mask), c.err);
    if (c.err) continue;
    char out[128];
    KT_EXPECT_GE(t, seccomp_logged_names(mask, out, sizeof(out)), 0);
    KT_EXPECT_STREQ(t, out, c.back);
  }
  char all[128];
  seccomp_logged_names(0xff, all, sizeof(all));
  KT_EXPECT_STREQ(t, all, "kill_process kill_thread trap errno user_notif trace log allow");
  KT_EXPECT_EQ(t, seccomp_actions_logged, 0xbfu);
}

const struct ktest_case cases[] = {
    KTEST_CASE(checker_accepts_only_record_words),
    KTEST_CASE(program_reads_the_record),
    KTEST_CASE(precedence_along_the_chain),
    KTEST_CASE(actions_on_the_calling_task),
    KTEST_CASE(logged_actions_text),
};

}  // namespace

KTEST_SUITE(seccomp_filter, cases);
