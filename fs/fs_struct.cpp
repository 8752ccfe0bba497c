// The per-task filesystem context: root, working directory and file-creation
// mask, shared by the tasks created with a shared context.  root and pwd
// change only inside a write section of `seq`; lock-free readers copy both
// words and retry when it moved, everyone else takes references.
#include "nolvo/fs_struct.h"

#include "nolvo/dcache.h"
#include "nolvo/spinlock.h"
#include "nolvo/mount.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"

struct task_fs init_fs = {.users = 1, .seq = 0, .umask = 0022, .in_exec = 0, .root = {}, .pwd = {}};

namespace {

inline struct path peek(const struct task_fs *fs, const struct path *p) {
  return seqcount_read(&fs->seq, [p] { return *p; });
}

// Replaces *slot by a referenced copy of path inside a write section; the old value is returned.
inline struct path replace(struct task_fs *fs, struct path *slot, const struct path *path) {
  seqcount_write_begin(&fs->seq);
  struct path old = *slot;
  *slot = *path;
  seqcount_write_end(&fs->seq);
  return old;
}

inline void put_if_set(struct path *p) {
  if (p->dentry) path_put(p);
}

} // namespace

void fs_struct_peek_root(struct task_fs *fs, struct path *root) { *root = peek(fs, &fs->root); }
void fs_struct_peek_pwd(struct task_fs *fs, struct path *pwd) { *pwd = peek(fs, &fs->pwd); }

void fs_struct_get_root(struct task_fs *fs, struct path *root) {
  // Nothing sleeps between the copy and the references.
  *root = peek(fs, &fs->root);
  if (root->dentry) path_get(root);
}

void fs_struct_get_pwd(struct task_fs *fs, struct path *pwd) {
  *pwd = peek(fs, &fs->pwd);
  if (pwd->dentry) path_get(pwd);
}

struct task_fs *fs_struct_copy(struct task_fs *old) {
  struct task_fs *fs = (struct task_fs *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
  if (!fs) return nullptr;
  fs->users = 1;
  fs->seq = 0;
  fs->in_exec = 0;
  fs->umask = old->umask;
  fs_struct_get_root(old, &fs->root);
  fs_struct_get_pwd(old, &fs->pwd);
  return fs;
}

void fs_struct_free(struct task_fs *fs) {
  put_if_set(&fs->root);
  put_if_set(&fs->pwd);
  if (fs != &init_fs) kmem_cache_free(fs_cachep, fs);
}

void fs_struct_detach_task(struct task_struct *task) {
  struct task_fs *fs = task->fs;
  if (!fs) return;
  task_lock(task);
  bool last = --fs->users == 0;
  task->fs = nullptr;
  task_unlock(task);
  if (last) fs_struct_free(fs);
}

int unshare_fs_struct(void) {
  struct task_struct *task = current_task;
  struct task_fs *fs = task->fs;
  struct task_fs *copy = fs_struct_copy(fs);
  if (!copy) return -ENOMEM;
  task_lock(task);
  bool last = --fs->users == 0;
  task->fs = copy;
  task_unlock(task);
  if (last) fs_struct_free(fs);
  return 0;
}

void fs_struct_set_root(struct task_fs *fs, const struct path *path) {
  path_get(path);
  struct path old = replace(fs, &fs->root, path);
  put_if_set(&old);
}

void fs_struct_set_pwd(struct task_fs *fs, const struct path *path) {
  path_get(path);
  struct path old = replace(fs, &fs->pwd, path);
  put_if_set(&old);
}

namespace {

// Replaces the old root in one context: the number of references taken on the new root.
int replace_root_in(struct task_fs *fs, const struct path *old_root, const struct path *new_root) {
  int n = 0;
  seqcount_write_begin(&fs->seq);
  if (fs->root.mnt == old_root->mnt && fs->root.dentry == old_root->dentry) {
    fs->root = *new_root;
    n++;
  }
  if (fs->pwd.mnt == old_root->mnt && fs->pwd.dentry == old_root->dentry) {
    fs->pwd = *new_root;
    n++;
  }
  seqcount_write_end(&fs->seq);
  for (int i = 0; i < n; i++) path_get(new_root);
  return n;
}

int replace_root_in_group(struct task_struct *leader, const struct path *old_root, const struct path *new_root) {
  int n = 0;
  struct signal_group *sig = leader->signal_group_ref;
  if (!sig) return leader->fs ? replace_root_in(leader->fs, old_root, new_root) : 0;
  struct task_struct *p;
  list_for_each_entry(p, &sig->threads, signal_thread_link) {
    task_lock(p);
    if (p->fs) n += replace_root_in(p->fs, old_root, new_root);
    task_unlock(p);
  }
  return n;
}

} // namespace

void fs_struct_replace_root_refs(const struct path *old_root, const struct path *new_root) {
  int count = 0;
  unsigned long flags;
  local_irq_save(flags);
  count += replace_root_in_group(&init_task, old_root, new_root);
  struct task_struct *leader;
  list_for_each_entry(leader, &init_task.all_tasks_link, all_tasks_link)
      count += replace_root_in_group(leader, old_root, new_root);
  local_irq_restore(flags);
  while (count--) path_put(old_root);
}

int current_umask(void) { return current_task->fs->umask; }
