// The iterator targets over tasks: "task" walks the threads of the
// opener's pid namespace by ascending thread id, "task_file" the open
// files of each descriptor table (a thread sharing its group leader's
// table is left to the leader).
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"

namespace {

// The thread with the smallest id at or above *tid (stored there) with a
// reference, or null; with skip_shared_files a thread whose table is its
// leader's is passed over.
struct task_struct *next_task(struct pid_namespace *ns, u32 *tid, bool skip_shared_files) {
  struct task_struct *task = nullptr;
  rcu_read_lock();
  for (;;) {
    int nr = (int)*tid;
    struct pid *pid = pid_find_next_at_or_above(&nr, ns);
    if (!pid) break;
    *tid = (u32)nr;
    task = get_pid_task(pid, PIDTYPE_PID);
    if (task && skip_shared_files && !task_is_group_leader(task) && task->process_leader &&
        READ_ONCE(task->files) == READ_ONCE(task->process_leader->files)) {
      task_ref_put(task);
      task = nullptr;
    }
    if (task) break;
    ++*tid;
  }
  rcu_read_unlock();
  return task;
}

int task_show_ctx(struct seq_file *seq, u64 *ctx, bool in_stop) { return bpf_iter_seq_run(seq, ctx, in_stop); }

// ---- "task" ---------------------------------------------------------------------------------------

struct task_seq_priv {
  struct pid_namespace *ns;
  u32 tid;
};
static_assert(sizeof(struct task_seq_priv) == 8);

int task_seq_init(void *priv_data, struct bpf_iter_aux_info *) {
  auto *priv = (struct task_seq_priv *)priv_data;
  priv->ns = get_pid_ns(task_active_pid_ns(current_task));
  return 0;
}

void task_seq_fini(void *priv_data) { put_pid_ns(((struct task_seq_priv *)priv_data)->ns); }

void *task_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct task_seq_priv *)bpf_iter_seq_private(seq);
  struct task_struct *task = next_task(priv->ns, &priv->tid, false);
  if (task && *pos == 0) ++*pos;
  return task;
}

void *task_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *priv = (struct task_seq_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  ++priv->tid;
  task_ref_put((struct task_struct *)v);
  return next_task(priv->ns, &priv->tid, false);
}

int task_seq_show(struct seq_file *seq, void *v) {
  u64 ctx[2] = {0, bpf_iter_slot(v)};
  return task_show_ctx(seq, ctx, false);
}

void task_seq_stop(struct seq_file *seq, void *v) {
  if (v) {
    task_ref_put((struct task_struct *)v);
    return;
  }
  u64 ctx[2] = {0, 0};
  (void)task_show_ctx(seq, ctx, true);
}

const struct seq_ops task_seq_ops = {
    .start = task_seq_start,
    .stop = task_seq_stop,
    .next = task_seq_next,
    .show = task_seq_show,
};
const struct bpf_iter_seq_info task_seq_info = {&task_seq_ops, task_seq_init, task_seq_fini,
                                                sizeof(struct task_seq_priv)};

const struct bpf_iter_target_info task_target = {
    .target = "task",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &task_seq_info,
};

// ---- "task_file" ----------------------------------------------------------------------------------

struct task_file_seq_priv {
  struct pid_namespace *ns;
  struct task_struct *task;    // the current task (a reference), or null
  struct files_table *files;   // its table (a reference)
  u32 tid;
  u32 fd;
};
static_assert(sizeof(struct task_file_seq_priv) == 20);

int task_file_seq_init(void *priv_data, struct bpf_iter_aux_info *) {
  auto *priv = (struct task_file_seq_priv *)priv_data;
  priv->ns = get_pid_ns(task_active_pid_ns(current_task));
  return 0;
}

void task_file_seq_fini(void *priv_data) { put_pid_ns(((struct task_file_seq_priv *)priv_data)->ns); }

// The next open file from the current task's current descriptor on,
// moving to the next tasks as each table runs out.
struct file *task_file_next(struct task_file_seq_priv *priv) {
  for (;;) {
    if (!priv->task) {
      u32 tid = priv->tid;
      struct task_struct *task = next_task(priv->ns, &priv->tid, true);
      if (!task) return nullptr;
      if (priv->tid != tid) priv->fd = 0;  // the task of the kept descriptor is gone
      struct files_table *files = files_table_get_ref(task);
      if (!files) {
        task_ref_put(task);
        ++priv->tid;
        priv->fd = 0;
        continue;
      }
      priv->task = task;
      priv->files = files;
    }
    unsigned int fd = priv->fd;
    struct file *file = files_table_next_file(priv->files, &fd);
    if (file) {
      priv->fd = fd;
      return file;
    }
    files_table_put_ref(priv->files);
    task_ref_put(priv->task);
    priv->task = nullptr;
    priv->files = nullptr;
    priv->fd = 0;
    ++priv->tid;
  }
}

void *task_file_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct task_file_seq_priv *)bpf_iter_seq_private(seq);
  priv->task = nullptr;
  priv->files = nullptr;
  struct file *file = task_file_next(priv);
  if (file && *pos == 0) ++*pos;
  return file;
}

void *task_file_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *priv = (struct task_file_seq_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  ++priv->fd;
  fput((struct file *)v);
  return task_file_next(priv);
}

int task_file_seq_show_one(struct seq_file *seq, struct file *file, bool in_stop) {
  auto *priv = (struct task_file_seq_priv *)bpf_iter_seq_private(seq);
  u64 ctx[4] = {0, bpf_iter_slot(priv->task), priv->task ? (u64)priv->fd : 0, bpf_iter_slot(file)};
  return task_show_ctx(seq, ctx, in_stop);
}

int task_file_seq_show(struct seq_file *seq, void *v) {
  return task_file_seq_show_one(seq, (struct file *)v, false);
}

void task_file_seq_stop(struct seq_file *seq, void *v) {
  auto *priv = (struct task_file_seq_priv *)bpf_iter_seq_private(seq);
  if (!v) {
    (void)task_file_seq_show_one(seq, nullptr, true);
    return;
  }
  fput((struct file *)v);
  files_table_put_ref(priv->files);
  task_ref_put(priv->task);
  priv->task = nullptr;
  priv->files = nullptr;
}

const struct seq_ops task_file_seq_ops = {
    .start = task_file_seq_start,
    .stop = task_file_seq_stop,
    .next = task_file_seq_next,
    .show = task_file_seq_show,
};
const struct bpf_iter_seq_info task_file_seq_info = {&task_file_seq_ops, task_file_seq_init, task_file_seq_fini,
                                                     sizeof(struct task_file_seq_priv)};

const struct bpf_iter_target_info task_file_target = {
    .target = "task_file",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 2,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}, {24, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &task_file_seq_info,
};

int __init task_iter_init(void) {
  int err = bpf_iter_register_target(&task_target);
  if (!err) err = bpf_iter_register_target(&task_file_target);
  return err;
}
device_initcall(task_iter_init);

}  // namespace
