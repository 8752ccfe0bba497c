// The "net_cls" control-group controller: each group carries a class id
// ("classid", 0 = none) that the sockets of its tasks are tagged with, for
// traffic control to classify on.  A new group starts with its parent's
// class id; writing it, or moving tasks in, retags their open sockets.
#include "net/sock.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"

namespace {

struct cgroup_cls_state {
  struct cgroup_css css;
  u32 classid;
};

struct cgroup_cls_state *css_cls_state(struct cgroup_css *css) {
  return css ? container_of(css, struct cgroup_cls_state, css) : nullptr;
}

struct cgroup_css *cgrp_css_alloc(struct cgroup_css *parent) {
  auto *cs = (struct cgroup_cls_state *)kzalloc(sizeof(struct cgroup_cls_state), GFP_KERNEL);
  if (!cs) return (struct cgroup_css *)ERR_PTR(-ENOMEM);
  return &cs->css;
}

int cgrp_css_online(struct cgroup_css *css) {
  struct cgroup_cls_state *cs = css_cls_state(css), *parent = css_cls_state(css->parent);
  if (parent) cs->classid = parent->classid;
  return 0;
}

void cgrp_css_free(struct cgroup_css *css) { kfree(css_cls_state(css)); }

// Retags a task's open sockets, 1000 descriptors at a time with a chance to
// reschedule in between.
constexpr unsigned int FD_BATCH = 1000;

struct update_walk {
  u32 classid;
  unsigned int done;
  unsigned int last_fd;
};

int update_one(const void *arg, struct file *file, unsigned int fd) {
  auto *w = (struct update_walk *)arg;
  sock_classid_update_file((const void *)(unsigned long)w->classid, file, fd);
  w->last_fd = fd;
  return ++w->done >= FD_BATCH ? 1 : 0;
}

void update_classid_task(struct task_struct *task, u32 classid) {
  struct update_walk w = {classid, 0, 0};
  unsigned int first = 0;
  for (;;) {
    task_lock(task);
    int more = iterate_fd(task->files, first, update_one, &w);
    task_unlock(task);
    if (!more) break;
    first = w.last_fd + 1;
    w.done = 0;
    _cond_resched();
  }
}

void update_classid(struct cgroup_css *css, u32 classid) {
  struct css_task_walk it;
  css_task_walk_start(css, 0, &it);
  while (struct task_struct *task = css_task_walk_next(&it)) update_classid_task(task, classid);
  css_task_walk_end(&it);
}

void cgrp_attach(struct cgroup_move_set *tset) {
  struct cgroup_css *css;
  for (struct task_struct *task = cgroup_migration_first_task(tset, &css); task;
       task = cgroup_migration_next_task(tset, &css))
    update_classid_task(task, css_cls_state(css)->classid);
}

u64 read_classid(struct cgroup_css *css, struct cgroup_file_type *cft) { return css_cls_state(css)->classid; }

int write_classid(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value) {
  struct cgroup_cls_state *cs = css_cls_state(css);
  // Sockets tagged with class ids no longer match version-2 groups.
  cgroup_socket_matching_disable();
  cs->classid = (u32)value;
  update_classid(css, cs->classid);
  return 0;
}

struct cgroup_file_type ss_files[] = {
    {.name = "classid", .read_unsigned = read_classid, .write_unsigned = write_classid},
    {},
};

} // namespace

struct cgroup_subsys net_cls_cgrp_subsys = {
    .css_alloc = cgrp_css_alloc,
    .state_online = cgrp_css_online,
    .css_free = cgrp_css_free,
    .attach_commit = cgrp_attach,
    .v1_files = ss_files,
};

struct cgroup_css *task_cls_state(struct task_struct *task) { return task_css(task, net_cls_cgrp_id); }

// The current task's class id (its group's; 0 for the root's).
u32 task_cls_classid_current(void) {
  rcu_read_lock();
  struct cgroup_cls_state *cs = css_cls_state(task_cls_state(current_task));
  u32 classid = cs ? cs->classid : 0;
  rcu_read_unlock();
  return classid;
}
