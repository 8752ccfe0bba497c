// /proc/sysvipc: one file per kind listing the objects of the opener's IPC
// namespace in index order under a header line, ids shown in the opener's
// user namespace and process ids in its PID namespace.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "util.h"

namespace {

// Serves each listing through the seq_file iterator. ipc_proc_register stores a view as the
// entry's data, sysvipc_open combines it with the opener's namespaces in a cursor, and the
// iterator callbacks find the table through that cursor. The table's rwsem is held for reading
// from start to stop, so objects handed to show stay in the table meanwhile.
struct ipc_proc_view {
  const char *path;
  const char *header;
  int table_index;
  int (*show)(struct seq_file *m, void *object);
};

// Both namespace pointers are references taken at open and dropped at release, so a descriptor
// passed to another process still lists the opener's namespace.
struct ipc_proc_cursor {
  struct ipc_namespace *ns;
  struct pid_namespace *pid_ns;
  const struct ipc_proc_view *view;
};

struct ipc_proc_cursor *cursor_of(struct seq_file *m) { return (struct ipc_proc_cursor *)m->private_data; }
struct ipc_id_table *table_of(struct seq_file *m) {
  struct ipc_proc_cursor *c = cursor_of(m);
  return &c->ns->ids[c->view->table_index];
}

// The first object at index q or above; the position becomes its index + 1.
void *find_from(struct ipc_id_table *ids, loff_t q, loff_t *pos) {
  if (q >= ipc_id_limit) {
    *pos = (loff_t)ipc_id_limit + 1;
    return nullptr;
  }
  // The limit test above makes this cast fit. With q = 3 and the next object at 5, idr_get_next
  // sets index to 5 and the position becomes 6.
  int index = (int)q;
  void *hdr = idr_get_next(&ids->index_map, &index);
  if (!hdr || index >= ipc_id_limit) {
    *pos = (loff_t)ipc_id_limit + 1;
    return nullptr;
  }
  *pos = (loff_t)index + 1;
  return hdr;
}

void *sysvipc_start(struct seq_file *m, loff_t *pos) {
  struct ipc_id_table *ids = table_of(m);
  // seq_file calls stop even when start returns null, so the lock is taken before any early
  // return.
  down_read(&ids->rwsem);
  if (*pos < 0) return nullptr;
  if (*pos == 0) return SEQ_START_TOKEN;
  // Position 0 is the header line. A read resumed at position 6 looks from index 5, the object
  // that was not yet shown.
  return find_from(ids, *pos - 1, pos);
}

// The position is already the last index + 1, so it serves unchanged as the next index to search.
void *sysvipc_next(struct seq_file *m, void *, loff_t *pos) { return find_from(table_of(m), *pos, pos); }

void sysvipc_stop(struct seq_file *m, void *) { up_read(&table_of(m)->rwsem); }

int sysvipc_show(struct seq_file *m, void *v) {
  const struct ipc_proc_view *view = cursor_of(m)->view;
  if (v == SEQ_START_TOKEN) {
    seq_puts(m, view->header);
    return 0;
  }
  return view->show(m, v);
}

const struct seq_ops sysvipc_seq_ops = {
    .start = sysvipc_start,
    .stop = sysvipc_stop,
    .next = sysvipc_next,
    .show = sysvipc_show,
};

int sysvipc_open(struct inode *inode, struct file *file) {
  struct ipc_proc_cursor *c =
      (struct ipc_proc_cursor *)__seq_open_private(file, &sysvipc_seq_ops, sizeof(struct ipc_proc_cursor));
  if (!c) return -ENOMEM;
  c->view = (const struct ipc_proc_view *)PDE_DATA(inode);
  // Nothing after this point can fail, so no error path has to drop the references.
  c->ns = ipc_ns_get(current_ipc_ns());
  c->pid_ns = get_pid_ns(task_active_pid_ns(current_task));
  return 0;
}

int sysvipc_release(struct inode *inode, struct file *file) {
  struct ipc_proc_cursor *c = cursor_of((struct seq_file *)file->private_data);
  // The references go first, as seq_release_private frees the cursor that holds them.
  ipc_ns_put(c->ns);
  put_pid_ns(c->pid_ns);
  return seq_release_private(inode, file);
}

const struct proc_entry_ops sysvipc_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = sysvipc_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = sysvipc_release,
};

} // namespace

struct pid_namespace *ipc_proc_pid_ns(struct seq_file *m) { return cursor_of(m)->pid_ns; }
struct user_namespace *ipc_proc_user_ns(struct seq_file *m) { return m->file->f_cred->userns; }

void ipc_proc_register(const char *path, const char *header, int table,
                       int (*show)(struct seq_file *m, void *object)) {
  // The view lives as long as the entry that points to it; it is freed here only if the entry
  // could not be made. Either failure just leaves the file absent.
  struct ipc_proc_view *view = (struct ipc_proc_view *)kmalloc(sizeof(*view), GFP_KERNEL);
  if (!view) return;
  view->path = path;
  view->header = header;
  view->table_index = table;
  view->show = show;
  if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_ops, view)) kfree(view);
}
