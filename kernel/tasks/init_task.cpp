// The boot task (task 0, later the idle task) and the records it starts
// with: its signal group, handler table, descriptor table and filesystem
// context (its credentials and namespace set are the initial ones).  Every
// other task is copied from it, directly or through its descendants.
#include "nolvo/sched.h"
#include "nolvo/cgroup.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/segment.h"

extern "C" unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)];

#define RLIM_INF RLIM_INFINITY
#define SELF_LIST(x) {&(x), &(x)}

struct files_table init_files = FILES_TABLE_INIT(init_files);


struct sighand init_sighand = {.ref_count = REFCOUNT_INIT(1),
                               .signalfd_wqh = WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
                               .siglock = {},
                               .action = {}};

struct signal_group init_signal_group = {
    .ref_count = REFCOUNT_INIT(1),
    .live_threads = ATOMIC_INIT(1),
    .thread_count = 1,
    .threads = {&init_task.signal_thread_link, &init_task.signal_thread_link},
    .wait_chldexit = WAIT_QUEUE_HEAD_INITIALIZER(init_signal_group.wait_chldexit),
    .next_target = &init_task,
    .process_pending = {SELF_LIST(init_signal_group.process_pending.list), 0},
    .forking_list = SELF_LIST(init_signal_group.forking_list),
    .posix_timers = SELF_LIST(init_signal_group.posix_timers),
    .cpu_timers = CPU_TIMER_LISTS_INIT(init_signal_group.cpu_timers),
    // The process-count and pending-signal limits are set by fork_limits_init.
    .rlimits = {{RLIM_INF, RLIM_INF}, {RLIM_INF, RLIM_INF}, {RLIM_INF, RLIM_INF}, {8388608, RLIM_INF},
                {0, RLIM_INF}, {RLIM_INF, RLIM_INF}, {0, 0}, {1024, 4096},
                {65536, 65536}, {RLIM_INF, RLIM_INF}, {RLIM_INF, RLIM_INF}, {0, 0},
                {819200, 819200}, {0, 0}, {0, 0}, {RLIM_INF, RLIM_INF}},
    .oom_score_adj = 0,
    .oom_score_adj_min = 0,
    .flags = 0,
    .has_child_subreaper = false,
    .is_child_subreaper = false,
    .pids = {nullptr, &init_struct_pid, &init_struct_pid, &init_struct_pid},
    .tty = nullptr,
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signal_group.cred_guard_mutex),
    .exec_update_lock = RWSEM_INITIALIZER(init_signal_group.exec_update_lock),
};

struct task_struct init_task = {
    .thread_flags = 0,
    .state = TASK_RUNNING,
    .kernel_stack = init_stack,
    .canary = 0,  // taken from the boot canary by fork_setup
    .ref_count = REFCOUNT_INIT(2),
    .visible_refs = REFCOUNT_INIT(2),
    .stack_refs = REFCOUNT_INIT(1),
    .flags = PF_KTHREAD,
    .exit_notify_signal = 0,
    .queued_state = 0,
    .active_prio = 120, .nice_prio = 120, .base_prio = 120, .rt_user_prio = 0,
    .policy = 0,
    .thread_id = 0,
    .process_id = 0,
    .pid_ref = &init_struct_pid,
    .pid_list_links = {SELF_LIST(init_task.pid_list_links[0]), SELF_LIST(init_task.pid_list_links[1]),
                       SELF_LIST(init_task.pid_list_links[2]), SELF_LIST(init_task.pid_list_links[3])},
    .process_leader = &init_task,
    .comm = "swapper",
    .natural_parent = &init_task,
    .notify_parent = &init_task,
    .child_list = SELF_LIST(init_task.child_list),
    .sibling_link = SELF_LIST(init_task.sibling_link),
    .tracees = SELF_LIST(init_task.tracees),
    .tracee_link = SELF_LIST(init_task.tracee_link),
    .group_threads_link = SELF_LIST(init_task.group_threads_link),
    .signal_thread_link = {&init_signal_group.threads, &init_signal_group.threads},
    // The head of the global list of group leaders.
    .all_tasks_link = SELF_LIST(init_task.all_tasks_link),
    .subjective_cred = &initial_cred,
    .objective_cred = &initial_cred,
    .uid = 0,
    .files = &init_files,
    .fs = &init_fs,
    .nsproxy = &initial_nsproxy,
    .sysvsem_undo = nullptr,
    .sysvshm_created = SELF_LIST(init_task.sysvshm_created),
    .cgroup_states = &initial_state_set,
    .cgroup_link = SELF_LIST(init_task.cgroup_link),
    .sighand = &init_sighand,
    .signal_group_ref = &init_signal_group,
    .mm = nullptr,
    .private_pending = {SELF_LIST(init_task.private_pending.list), 0},
    .altstack_flags = 2,  // disabled
    .owned_pi_states = SELF_LIST(init_task.owned_pi_states),
    .futex_exit_lock = __MUTEX_INITIALIZER(init_task.futex_exit_lock),
    .trace_ipi_cpu = -1,
    .trace_holdout_link = SELF_LIST(init_task.trace_holdout_link),
    .cpu_timers = CPU_TIMER_LISTS_INIT(init_task.cpu_timers),
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
    .nr_dirtied_pause = 32,
    .perf_event_mutex = __MUTEX_INITIALIZER(init_task.perf_event_mutex),
    .perf_owned_events = SELF_LIST(init_task.perf_owned_events),
    .thread = {.entry_stack_top =
                   (unsigned long)&init_stack[(THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING) / sizeof(unsigned long)],
               .fast_entry_cs = __KERNEL_CS},
};

struct task_struct *current_task = &init_task;

// The need-resched bit is inverted: set means no reschedule is pending.
u32 __preempt_count = PREEMPT_NEED_RESCHED;
