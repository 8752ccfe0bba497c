// Asynchronous calls and per-CPU threads: cookies in scheduling order,
// waiting by cookie for the earlier calls only, exclusive domains, and a
// per-CPU thread's callbacks through registration, parking and its end;
// the registered softirq thread "ksoftirqd/0".
#include "nolvo/kernel.h"
#include "nolvo/async.h"
#include "nolvo/completion.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/smpboot.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "nolvo/sched/task.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::run_until;
using task_test::wait_asleep;

struct async_log {
  async_cookie_t cookies[8];
  unsigned int n;
  bool all_async;
};
struct async_log alog;

void logged_call(void *data, async_cookie_t cookie) {
  if (alog.n < ARRAY_SIZE(alog.cookies)) alog.cookies[alog.n] = cookie;
  alog.n++;
  alog.all_async &= current_is_async();
  if (data) wait_for_completion((struct completion *)data);
}

} // namespace

// Cookies grow in scheduling order and the calls run in that order; with
// nothing pending a full synchronisation returns at once.
static void t_async_cookies_in_order(struct ktest *t) {
  alog = {{}, 0, true};
  async_cookie_t cookies[5];
  for (auto &c : cookies) c = async_schedule(logged_call, nullptr);
  for (int i = 1; i < 5; i++) KT_EXPECT_EQ(t, cookies[i], cookies[i - 1] + 1);
  async_synchronize_full();
  KT_EXPECT_EQ(t, alog.n, 5u);
  for (unsigned int i = 0; i < 5; i++) KT_EXPECT_EQ(t, alog.cookies[i], cookies[i]);
  KT_EXPECT_TRUE(t, alog.all_async);
  KT_EXPECT_FALSE(t, current_is_async());
  KT_EXPECT_EQ(t, async_lowest_pending(nullptr), ~0ull);
  unsigned long switches = current_task->voluntary_switches;
  async_synchronize_full();
  KT_EXPECT_EQ(t, current_task->voluntary_switches, switches);
}

// Waiting for a call's cookie waits for every earlier call of the domain,
// not for that call itself.
static void t_async_synchronize_cookie(struct ktest *t) {
  alog = {{}, 0, true};
  static struct completion first_go, second_go;
  init_completion(&first_go);
  init_completion(&second_go);
  async_cookie_t first = async_schedule(logged_call, &first_go);
  async_cookie_t second = async_schedule(logged_call, &second_go);
  KT_EXPECT_EQ(t, async_lowest_pending(&async_default_domain), first);
  static async_cookie_t wanted;
  wanted = second;
  static struct task_test::one_call s;
  s = {[](void *cookie) -> long {
         async_synchronize_cookie(*(async_cookie_t *)cookie);
         return 0;
       },
       &wanted, 0, false};
  struct task_struct *task = task_test::start_call(&s);
  KT_ASSERT_TRUE(t, !IS_ERR(task));
  KT_EXPECT_TRUE(t, wait_asleep(task, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_FALSE(t, s.done);
  complete(&first_go);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(s.done); }));
  KT_EXPECT_EQ(t, async_lowest_pending(&async_default_domain), second);
  task_test::reap(task);
  complete(&second_go);
  async_synchronize_full();
  KT_EXPECT_EQ(t, alog.n, 2u);
}

// The calls of an exclusive domain are waited for only through that domain.
static void t_async_exclusive_domain(struct ktest *t) {
  static ASYNC_DOMAIN_EXCLUSIVE(domain);
  alog = {{}, 0, true};
  static struct completion go;
  init_completion(&go);
  async_cookie_t cookie = async_schedule_node_domain(logged_call, &go, -1, &domain);
  KT_ASSERT_TRUE(t, run_until([] { return alog.n == 1; }));
  async_synchronize_full();  // not this domain's: returns with the call still running
  KT_EXPECT_EQ(t, async_lowest_pending(&domain), cookie);
  KT_EXPECT_EQ(t, async_lowest_pending(nullptr), ~0ull);
  complete(&go);
  async_synchronize_full_domain(&domain);
  KT_EXPECT_EQ(t, async_lowest_pending(&domain), ~0ull);
  // A registered domain with nothing pending leaves the full synchronisation.
  static ASYNC_DOMAIN(registered);
  async_unregister_domain(&registered);
  KT_EXPECT_FALSE(t, registered.registered);
}

namespace {
struct overload_log {
  struct task_struct *caller;
  unsigned int runs;
  unsigned int first_in_caller;  // index of the first call run by the caller itself
};
struct overload_log olog;
void overload_call(void *data, async_cookie_t) {
  unsigned int index = (unsigned int)(unsigned long)data;
  if (current_task == olog.caller && olog.first_in_caller == ~0u) olog.first_in_caller = index;
  olog.runs++;
}
} // namespace

// Up to 32768 queued calls one more is still queued; only past that the
// next call runs at once in the caller.  Nothing sleeps meanwhile, so no
// queued call runs before the last one is scheduled.
static void t_async_overload(struct ktest *t) {
  constexpr unsigned int limit = 32768;
  async_synchronize_full();
  olog = {current_task, 0, ~0u};
  for (unsigned int i = 0; i < limit + 2; i++) async_schedule(overload_call, (void *)(unsigned long)i);
  unsigned int first_in_caller = olog.first_in_caller, runs = olog.runs;
  async_synchronize_full();
  KT_EXPECT_EQ(t, first_in_caller, limit + 1);
  KT_EXPECT_EQ(t, runs, 1u);
  KT_EXPECT_EQ(t, olog.runs, limit + 2);
}

namespace {
struct percpu_log {
  int creates, setups, parks, unparks, cleanups, bodies;
  int runs_wanted;
  bool cleanup_online;
};
struct percpu_log plog;
struct task_struct *ktest_percpu_task;

int ktest_should_run(unsigned int cpu) { return plog.runs_wanted > 0; }
void ktest_body(unsigned int cpu) {
  plog.bodies++;
  plog.runs_wanted--;
}

struct percpu_thread_desc ktest_desc = {
    .task_slot = &ktest_percpu_task,
    .link = LIST_HEAD_INIT(ktest_desc.link),
    .should_run = ktest_should_run,
    .body = ktest_body,
    .on_create = [](unsigned int) { plog.creates++; },
    .on_setup = [](unsigned int) { plog.setups++; },
    .on_cleanup =
        [](unsigned int, bool online) {
          plog.cleanups++;
          plog.cleanup_online = online;
        },
    .on_park = [](unsigned int) { plog.parks++; },
    .on_unpark = [](unsigned int) { plog.unparks++; },
    .self_parking = false,
    .name_format = "ktest_pcpu/%u",
};

bool percpu_asleep() { return READ_ONCE(ktest_percpu_task->state) == TASK_INTERRUPTIBLE; }
} // namespace

// A per-CPU thread: made parked and unparked by registration (create, then
// set-up once it runs), its body run back to back while the check says so,
// parked and unparked by the hot-plug steps, cleaned up and ended by
// unregistration.
static void t_percpu_thread(struct ktest *t) {
  plog = {};
  KT_ASSERT_EQ(t, smpboot_register_percpu_thread(&ktest_desc), 0);
  struct task_struct *task = ktest_percpu_task;
  KT_ASSERT_TRUE(t, task != nullptr);
  task_ref_get(task);
  KT_EXPECT_STREQ(t, task->comm, "ktest_pcpu/0");
  KT_EXPECT_TRUE(t, kthread_is_cpu_bound(task));
  KT_EXPECT_EQ(t, plog.creates, 1);
  KT_EXPECT_TRUE(t, run_until(percpu_asleep));
  KT_EXPECT_EQ(t, plog.setups, 1);

  plog.runs_wanted = 4;
  wake_up_process(task);
  KT_EXPECT_TRUE(t, run_until([] { return plog.bodies == 4 && percpu_asleep(); }));
  KT_EXPECT_EQ(t, plog.bodies, 4);

  KT_EXPECT_EQ(t, percpu_threads_park_for_cpu(0), 0);
  KT_EXPECT_EQ(t, READ_ONCE(task->state), (long)TASK_PARKED);
  KT_EXPECT_EQ(t, plog.parks, 1);
  KT_EXPECT_EQ(t, percpu_threads_unpark_for_cpu(0), 0);
  KT_EXPECT_TRUE(t, run_until([] { return plog.unparks == 1 && percpu_asleep(); }));
  KT_EXPECT_EQ(t, percpu_threads_create_for_cpu(0), 0);  // nothing missing
  KT_EXPECT_EQ(t, plog.creates, 1);

  smpboot_unregister_percpu_thread(&ktest_desc);
  KT_EXPECT_TRUE(t, ktest_percpu_task == nullptr);
  KT_EXPECT_EQ(t, plog.cleanups, 1);
  KT_EXPECT_TRUE(t, plog.cleanup_online);
  task_test::wait_dead(task);
  task_ref_put(task);
}

// The softirq thread is the registered per-CPU thread "ksoftirqd/0", and it
// has run.
static void t_ksoftirqd(struct ktest *t) {
  struct task_struct *task = softirq_thread;
  KT_ASSERT_TRUE(t, task != nullptr);
  KT_EXPECT_STREQ(t, task->comm, "ksoftirqd/0");
  KT_EXPECT_TRUE(t, kthread_is_cpu_bound(task));
  KT_EXPECT_TRUE(t, task->flags & PF_NO_SETAFFINITY);
  KT_EXPECT_FALSE(t, __kthread_should_park(task));
  KT_EXPECT_GT(t, task->voluntary_switches, 0ul);
}

static const struct ktest_case async_cases[] = {
    KTEST_CASE(t_async_cookies_in_order), KTEST_CASE(t_async_synchronize_cookie),
    KTEST_CASE(t_async_exclusive_domain), KTEST_CASE(t_percpu_thread),
    KTEST_CASE(t_ksoftirqd),              KTEST_CASE(t_async_overload),
};
KTEST_SUITE(async, async_cases);
