// The out-of-memory killer: the choice of a victim by badness, its kill,
// the reaper that strips its memory, the report, and the settings.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/atomic.h"
#include "nolvo/types.h"

struct zonelist;
struct mem_cgroup;
struct task_struct;
struct mm_struct;
struct notifier_block;

enum oom_constraint : int {
  CONSTRAINT_NONE = 0,
  CONSTRAINT_CPUSET = 1,
  CONSTRAINT_MEMORY_POLICY = 2,
  CONSTRAINT_MEMCG = 3,
};

// One invocation, filled by the caller.
struct oom_request {
  struct zonelist *zone_list;
  const unsigned long *node_mask;
  struct mem_cgroup *memcg;      // null: system-wide
  gfp_t alloc_flags;
  int order;                     // -1: asked for by hand
  unsigned long total_pages;
  struct task_struct *chosen;    // OOM_ABORT: a victim is already dying
  long chosen_score;
  enum oom_constraint constraint;
};
#define OOM_ABORT ((struct task_struct *)-1L)
// The score of a task that may not be chosen.
#define OOM_NOT_ELIGIBLE ((long)0x80000000L)
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
// Tasks marked as victims that have not left their address space yet.
extern atomic_t oom_victims;

// The switch that turns the killer off (it then never chooses a victim).
extern bool oom_killer_disabled;
void oom_killer_disable(void);
void oom_killer_enable(void);
// True when progress was made (memory freed, a victim chosen or dying).
bool oom_invoke_killer(struct oom_request *req);
// Weighs one process for a scan: true ends the scan (a victim is still dying).
bool oom_consider_task(struct task_struct *p, struct oom_request *req);
void oom_kill_process(struct oom_request *req, const char *message);
long oom_badness_score(struct task_struct *task, unsigned long total_pages);
void oom_mark_victim(struct task_struct *task);
void oom_queue_reaper(struct task_struct *task);
// The current thread leaves its address space at exit.
void oom_victim_exit(void);
bool oom_task_will_free_mem(struct task_struct *task);
// The first thread of a process that still has an address space, or null.
struct task_struct *oom_find_task_mm(struct task_struct *task);
bool oom_process_shares_mm(struct task_struct *task, struct mm_struct *mm);
void oom_from_page_fault(void);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
// The total the badness of a system-wide invocation is scaled to.
unsigned long oom_total_pages(void);
