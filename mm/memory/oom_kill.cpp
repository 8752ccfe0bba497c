// The out-of-memory killer.
//
// When reclaim can free nothing more, one process is chosen by its
// badness (resident, swap and page-table pages, shifted by its adjustment)
// and killed; it may dip into the memory reserves on its way out, and the
// "oom_reaper" thread strips its anonymous and private memory two seconds
// later without waiting for it to run.  While a victim can still free
// memory, no second one is chosen.
#include "nolvo/oom.h"

#include "nolvo/bitops.h"
#include "nolvo/dump_stack.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mmu_gather.h"
#include "nolvo/mmzone.h"
#include "nolvo/notifier.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/swap.h"
#include "nolvo/sysctl.h"
#include "nolvo/timer.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait.h"
#include "../../kernel/tasks/task_internal.h"

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
atomic_t oom_victims;
bool oom_killer_disabled;

void oom_killer_disable(void) { WRITE_ONCE(oom_killer_disabled, true); }
void oom_killer_enable(void) { WRITE_ONCE(oom_killer_disabled, false); }

namespace {

DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
struct task_struct *oom_reaper_list;
struct blocking_notifier_head oom_notify_list;
bool oom_notify_list_ready;

const char *const constraint_names[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET", "CONSTRAINT_MEMORY_POLICY",
                                        "CONSTRAINT_MEMCG"};

inline bool mm_flag(const struct mm_struct *mm, int bit) { return (mm->state_flags >> bit) & 1; }
inline bool is_kernel_thread(const struct task_struct *t) { return t->flags & PF_KTHREAD; }

#define for_each_process(p) list_for_each_entry(p, &init_task.all_tasks_link, all_tasks_link)

struct blocking_notifier_head *notify_list() {
  if (!oom_notify_list_ready) {
    blocking_notifier_head_init(&oom_notify_list);
    oom_notify_list_ready = true;
  }
  return &oom_notify_list;
}

// In the middle of a vfork: the parent shares the address space until exec or exit.
bool in_vfork(struct task_struct *t) {
  return t->vfork_completion && t->natural_parent && t->natural_parent->mm == t->mm;
}

inline unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

} // namespace

// ---- badness -----------------------------------------------------------------------------------

struct task_struct *oom_find_task_mm(struct task_struct *task) {
  struct task_struct *t;
  for_each_thread(task->signal_group_ref, t)
    if (t->mm) return t;
  return nullptr;
}

bool oom_process_shares_mm(struct task_struct *task, struct mm_struct *mm) {
  struct task_struct *t = oom_find_task_mm(task);
  return t && t->mm == mm;
}

unsigned long oom_total_pages(void) {
  unsigned long swap_total = 0, swap_free = 0;
  swap_info_totals(&swap_total, &swap_free);
  return totalram_pages() + swap_total;
}

long oom_badness_score(struct task_struct *task, unsigned long total_pages) {
  if (task_is_global_init(task) || is_kernel_thread(task)) return OOM_NOT_ELIGIBLE;
  struct task_struct *p = oom_find_task_mm(task);
  if (!p) return OOM_NOT_ELIGIBLE;
  long adj = p->signal_group_ref->oom_score_adj;
  struct mm_struct *mm = p->mm;
  if (adj == OOM_SCORE_ADJ_MIN || mm_flag(mm, MMF_OOM_SKIP) || in_vfork(p)) return OOM_NOT_ELIGIBLE;
  long points = (long)(get_mm_rss(mm) + get_mm_counter(mm, MM_SWAPENTS)) +
                atomic_long_read(&mm->pgtables_bytes) / (long)PAGE_SIZE;
  points += adj * (long)(total_pages / 1000);
  return points;
}

// ---- the victim protocol -----------------------------------------------------------------------

void oom_mark_victim(struct task_struct *task) {
  WARN_ON(oom_killer_disabled);
  if (test_and_set_bit(TIF_MEMDIE, &task->thread_flags)) return;
  struct signal_group *sig = task->signal_group_ref;
  struct mm_struct *mm = task->mm;
  if (mm && !sig->oom_victim_mm) {
    sig->oom_victim_mm = mm;
    mmgrab(mm);
    set_bit(MMF_OOM_VICTIM, &mm->state_flags);
  }
  atomic_inc(&oom_victims);
}

void oom_victim_exit(void) {
  clear_bit(TIF_MEMDIE, &current_task->thread_flags);
  if (atomic_dec_and_test(&oom_victims)) wake_up_all(&oom_victims_wait);
}

static void oom_reaper_timer_fire(struct wheel_timer *timer) {
  struct task_struct *tsk = container_of(timer, struct task_struct, oom_reaper_timer);
  struct mm_struct *mm = tsk->signal_group_ref->oom_victim_mm;
  if (mm_flag(mm, MMF_OOM_SKIP)) {
    task_ref_put(tsk);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  tsk->oom_reaper_next = oom_reaper_list;
  oom_reaper_list = tsk;
  local_irq_restore(flags);
  wake_up(&oom_reaper_wait);
}

void oom_queue_reaper(struct task_struct *task) {
  struct mm_struct *mm = task->signal_group_ref->oom_victim_mm;
  if (!mm || test_and_set_bit(MMF_OOM_REAP_QUEUED, &mm->state_flags)) return;
  task_ref_get(task);
  init_timer_key(&task->oom_reaper_timer, oom_reaper_timer_fire, 0, "oom_reaper_timer", nullptr);
  mod_timer(&task->oom_reaper_timer, jiffies + 2 * HZ);
}

namespace {

// A process counts as dying when it is exiting as a whole (and not dumping core).
bool task_dying(struct task_struct *t) {
  struct signal_group *sig = t->signal_group_ref;
  if (sig->flags & GROUP_COREDUMP) return false;
  if (sig->flags & GROUP_EXITING) return true;
  return sig->thread_count == 1 && (t->flags & PF_EXITING);
}

} // namespace

bool oom_task_will_free_mem(struct task_struct *task) {
  struct mm_struct *mm = task->mm;
  if (!mm) return false;
  if (!task_dying(task)) return false;
  if (mm_flag(mm, MMF_OOM_SKIP)) return false;
  if (atomic_read(&mm->user_count) <= 1) return true;
  struct task_struct *p;
  for_each_process(p) {
    if (!oom_process_shares_mm(p, mm)) continue;
    if (same_thread_group(task, p)) continue;
    if (!task_dying(p)) return false;
  }
  return true;
}

// ---- the report ----------------------------------------------------------------------------------

static void oom_dump_task(struct task_struct *p) {
  if (task_is_global_init(p) || is_kernel_thread(p)) return;
  struct task_struct *t = oom_find_task_mm(p);
  if (!t) return;
  struct mm_struct *mm = t->mm;
  pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", t->pid, t->objective_cred->uid, t->process_id,
          mm->total_pages, get_mm_rss(mm), atomic_long_read(&mm->pgtables_bytes), get_mm_counter(mm, MM_SWAPENTS),
          t->signal_group_ref->oom_score_adj, t->comm);
}

static int oom_dump_one(struct task_struct *p, void *) {
  oom_dump_task(p);
  return 0;
}

static void oom_report_header(struct oom_request *req, struct task_struct *victim) {
  pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current_task->comm,
          req->alloc_flags, &req->alloc_flags, req->order, current_task->signal_group_ref->oom_score_adj);
  dump_stack();
  if (req->memcg)
    memcg_print_oom_meminfo(req->memcg);
  else
    report_memory_totals(0, req->node_mask);
  if (sysctl_oom_dump_tasks) {
    pr_info("Tasks state (memory values in pages):\n");
    pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
    if (req->memcg) {
      memcg_walk_tasks(req->memcg, oom_dump_one, nullptr);
    } else {
      struct task_struct *p;
      for_each_process(p) oom_dump_task(p);
    }
  }
  if (victim) {
    // The mask was cleared once the constraint was known: it prints "(null)".
    pr_info("oom-kill:constraint=%s,nodemask=%*pbl", constraint_names[req->constraint], 1, req->node_mask);
    memcg_print_oom_context(req->memcg, victim);
    pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, victim->process_id, (int)victim->objective_cred->uid);
  }
}

// ---- killing -------------------------------------------------------------------------------------------

static void oom_kill_victim(struct task_struct *victim, const char *message) {
  struct task_struct *p = oom_find_task_mm(victim);
  if (!p) {
    pr_err("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message, victim->process_id,
           victim->comm);
    task_ref_put(victim);
    return;
  }
  if (p != victim) {
    task_ref_get(p);
    task_ref_put(victim);
    victim = p;
  }
  struct mm_struct *mm = victim->mm;
  mmgrab(mm);
  count_vm_event(OOM_KILL);
  memcg_event_count_mm(mm, OOM_KILL);
  memcg_memory_event_mm(mm, MEMCG_OOM_KILL);
  signal_send_with_lock(SIGKILL, SEND_SIG_PRIV, victim, PIDTYPE_TGID);
  oom_mark_victim(victim);
  pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, UID:%u "
         "pgtables:%lukB oom_score_adj:%hd\n",
         message, victim->process_id, victim->comm, kb(mm->total_pages), kb(get_mm_counter(mm, MM_ANONPAGES)),
         kb(get_mm_counter(mm, MM_FILEPAGES)), kb(get_mm_counter(mm, MM_SHMEMPAGES)), victim->objective_cred->uid,
         (unsigned long)atomic_long_read(&mm->pgtables_bytes) >> 10, victim->signal_group_ref->oom_score_adj);

  bool can_reap = true;
  struct task_struct *q;
  for_each_process(q) {
    if (!oom_process_shares_mm(q, mm)) continue;
    if (same_thread_group(q, victim)) continue;
    if (task_is_global_init(q)) {
      can_reap = false;
      set_bit(MMF_OOM_SKIP, &mm->state_flags);
      pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->process_id, victim->comm, q->process_id,
              q->comm);
      continue;
    }
    if (is_kernel_thread(q)) continue;
    signal_send_with_lock(SIGKILL, SEND_SIG_PRIV, q, PIDTYPE_TGID);
  }
  if (can_reap) oom_queue_reaper(victim);
  mmdrop(mm);
  task_ref_put(victim);
}

// A member of a group killed whole: all but the exempt and the first user process.
static int oom_kill_group_member(struct task_struct *task, void *message) {
  if (task->signal_group_ref->oom_score_adj != OOM_SCORE_ADJ_MIN && !task_is_global_init(task)) {
    task_ref_get(task);
    oom_kill_victim(task, (const char *)message);
  }
  return 0;
}

void oom_kill_process(struct oom_request *req, const char *message) {
  static DEFINE_RATELIMIT_RECORD(oom_rs, 5 * HZ, 10);
  struct task_struct *victim = req->chosen;
  if (oom_task_will_free_mem(victim)) {
    oom_mark_victim(victim);
    oom_queue_reaper(victim);
    task_ref_put(victim);
    return;
  }
  if (___ratelimit(&oom_rs, "oom_kill_process")) oom_report_header(req, victim);
  struct mem_cgroup *oom_group = memcg_find_oom_group(victim, req->memcg);
  oom_kill_victim(victim, message);
  if (oom_group) {
    memcg_print_oom_group(oom_group);
    memcg_walk_tasks(oom_group, oom_kill_group_member, (void *)message);
    mem_cgroup_put(oom_group);
  }
}

bool oom_consider_task(struct task_struct *p, struct oom_request *req) {
  if (task_is_global_init(p) || is_kernel_thread(p)) return false;
  struct signal_group *sig = p->signal_group_ref;
  if (req->order != -1 && sig->oom_victim_mm) {
    if (mm_flag(sig->oom_victim_mm, MMF_OOM_SKIP)) return false;
    if (req->chosen) task_ref_put(req->chosen);
    req->chosen = OOM_ABORT;
    return true;
  }
  long points = sig->oom_origin ? 0x7fffffffL : oom_badness_score(p, req->total_pages);
  if (points == OOM_NOT_ELIGIBLE || points < req->chosen_score) return false;
  // An equal score replaces the earlier choice: the last one met wins.
  if (req->chosen) task_ref_put(req->chosen);
  task_ref_get(p);
  req->chosen = p;
  req->chosen_score = points;
  return false;
}

namespace {

int consider_in_group(struct task_struct *p, void *req) { return oom_consider_task(p, (struct oom_request *)req); }

void select_bad_process(struct oom_request *req) {
  req->chosen_score = OOM_NOT_ELIGIBLE;
  if (req->memcg) {
    memcg_walk_tasks(req->memcg, consider_in_group, req);
    return;
  }
  struct task_struct *p;
  for_each_process(p)
    if (oom_consider_task(p, req)) break;
}

} // namespace

bool oom_invoke_killer(struct oom_request *req) {
  if (READ_ONCE(oom_killer_disabled)) return false;
  bool system_wide = !req->memcg;
  if (system_wide) {
    unsigned long freed = 0;
    blocking_notifier_call_chain(notify_list(), 0, &freed);
    if (freed) return true;
  }
  struct task_struct *cur = current_task;
  if (oom_task_will_free_mem(cur)) {
    oom_mark_victim(cur);
    oom_queue_reaper(cur);
    return true;
  }
  if (req->alloc_flags && !(req->alloc_flags & __GFP_FS) && system_wide) return true;
  if (system_wide) {
    req->constraint = CONSTRAINT_NONE;
    req->total_pages = oom_total_pages();
  } else {
    req->constraint = CONSTRAINT_MEMCG;
    req->total_pages = memcg_max_pages(req->memcg);
    if (!req->total_pages) req->total_pages = 1;
  }
  req->node_mask = nullptr;
  if ((sysctl_panic_on_oom == 2 || (sysctl_panic_on_oom == 1 && req->constraint == CONSTRAINT_NONE)) &&
      req->order != -1) {
    oom_report_header(req, nullptr);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
  }
  if (system_wide && sysctl_oom_kill_allocating_task && cur->mm && !task_is_global_init(cur) &&
      !is_kernel_thread(cur) && cur->signal_group_ref->oom_score_adj != OOM_SCORE_ADJ_MIN) {
    task_ref_get(cur);
    req->chosen = cur;
    oom_kill_process(req, "Out of memory (oom_kill_allocating_task)");
    return true;
  }
  select_bad_process(req);
  if (!req->chosen) {
    oom_report_header(req, nullptr);
    pr_warn("Out of memory and no killable processes...\n");
    if (system_wide && req->order != -1) panic("System is deadlocked on memory\n");
  }
  if (req->chosen && req->chosen != OOM_ABORT)
    oom_kill_process(req, system_wide ? "Out of memory" : "Memory cgroup out of memory");
  return req->chosen != nullptr;
}

int register_oom_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(notify_list(), nb);
}

int unregister_oom_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(notify_list(), nb);
}

void oom_from_page_fault(void) {
  static DEFINE_RATELIMIT_RECORD(pf_rs, 5 * HZ, 10);
  if (memcg_finish_pending_oom(true)) return;
  struct task_struct *cur = current_task;
  if (task_signal_pending(cur) && (cur->private_pending.signal & sigmask(SIGKILL))) return;
  if (___ratelimit(&pf_rs, "pagefault_out_of_memory"))
    pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

// ---- the reaper ----------------------------------------------------------------------------------------

bool oom_reap_address_space(struct mm_struct *mm) {
  set_bit(MMF_UNSTABLE, &mm->state_flags);
  for (struct vm_area_struct *area = mm->first_area; area; area = area->next_area) {
    if (area->flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP)) continue;
    if (area->ops && (area->flags & VM_SHARED)) continue;
    struct tlb_gather tlb;
    tlb_gather_begin(&tlb, mm, area->start, area->end);
    page_range_zap(&tlb, area, area->start, area->end, nullptr);
    tlb_gather_end(&tlb);
  }
  return true;
}

namespace {

bool oom_reap_task_mm(struct task_struct *tsk, struct mm_struct *mm) {
  if (!down_read_trylock(&mm->mmap_lock)) return false;
  if (!mm_flag(mm, MMF_OOM_SKIP)) {
    oom_reap_address_space(mm);
    pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
            tsk->process_id, tsk->comm, kb(get_mm_counter(mm, MM_ANONPAGES)), kb(get_mm_counter(mm, MM_FILEPAGES)),
            kb(get_mm_counter(mm, MM_SHMEMPAGES)));
  }
  up_read(&mm->mmap_lock);
  return true;
}

void oom_reap_task(struct task_struct *tsk) {
  struct mm_struct *mm = tsk->signal_group_ref->oom_victim_mm;
  int attempts = 0;
  while (attempts < 10 && !oom_reap_task_mm(tsk, mm)) {
    attempts++;
    schedule_timeout_idle(HZ / 10);
  }
  if (attempts == 10 && !mm_flag(mm, MMF_OOM_SKIP)) {
    pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->process_id, tsk->comm);
    sched_show_task(tsk);
  }
  tsk->oom_reaper_next = nullptr;
  set_bit(MMF_OOM_SKIP, &mm->state_flags);
  task_ref_put(tsk);
}

int oom_reaper_main(void *unused) {
  (void)unused;
  for (;;) {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(&oom_reaper_wait, &wait, TASK_INTERRUPTIBLE);
      if (READ_ONCE(oom_reaper_list)) break;
      schedule();
    }
    finish_wait(&oom_reaper_wait, &wait);
    unsigned long flags;
    local_irq_save(flags);
    struct task_struct *tsk = oom_reaper_list;
    if (tsk) oom_reaper_list = tsk->oom_reaper_next;
    local_irq_restore(flags);
    if (tsk) oom_reap_task(tsk);
  }
  return 0;
}

struct sysctl_table oom_sysctls[] = {
    {.name = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&sysctl_vals[3]},
    {.name = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec},
    {.name = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};

} // namespace

static int __init oom_init(void) {
  notify_list();
  struct task_struct *t = kthread_run(oom_reaper_main, nullptr, "oom_reaper");
  (void)t;  // a reaper that cannot start is done without
  register_sysctl("vm", oom_sysctls);
  return 0;
}
device_initcall(oom_init);
