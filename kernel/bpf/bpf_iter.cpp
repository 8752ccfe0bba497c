// BPF iterators: the registry of targets, iterator links, the "bpf_iter"
// files opened from them and their read loop.  A read runs the link's
// program once per object into one 32 KiB buffer; the output of an object
// is kept whole or dropped whole, and the final call with no object runs
// once per iteration.
#include "nolvo/bpf_iter.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/atomic64.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rcupdate.h"
#include "nolvo/read_write.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// Runs BPF programs over kernel objects and hands what they print to whoever reads the file.
// Targets sit on a registered list; matching a program against it records the program's BTF id on
// the target, and attaching looks the target up by that id, so the match has to come before the
// attach. A link joins a program to a target, and a file opened from it gets its own session with
// a program reference, a session id and private data. A read walks the target's seq operations,
// and bpf_iter_seq_run finds the session again from the seq_file to run the program.
struct iter_target {
  struct list_head list;
  const struct bpf_iter_target_info *info;
  u32 btf_id;  // the attach BTF id of the programs accepted for it; 0 until one was
};

// The generic link is embedded so that iter_link_of can step back from it to this record. The
// target's attach_target hook is handed aux at attach time, and its detach, show and fill hooks
// get the same aux later.
struct iter_link {
  struct bpf_link link;
  struct bpf_iter_aux_info aux;
  struct iter_target *tinfo;
};

// What every iterator file keeps in front of its target's private data.
struct iter_state {
  struct iter_target *tinfo;
  const struct bpf_iter_seq_info *seq_info;
  struct bpf_prog *prog;
  // Set once the output of the final call has fitted the buffer; bpf_iter_prog_for_seq then
  // withholds the program from later final calls.
  u8 done_stop;
  u8 pad[3];
  u64 session_id;
  u64 seq_num;
};
// With four-byte pointers this is 3*4 + 1 + 3 + 2*8 = 32. A multiple of eight keeps the private
// data that follows as well aligned for u64 fields as the state itself.
static_assert(sizeof(struct iter_state) == 32);

constexpr u32 ITER_BUF_SIZE = 32768;
// Bounds the objects shown by one read, so a program that prints nothing can't hold the reader in
// the kernel for an unlimited walk.
constexpr u32 ITER_MAX_OBJECTS = 1000000;

LIST_HEAD(targets);
DEFINE_MUTEX(targets_mutex);
DEFINE_MUTEX(link_mutex);  // the program pointer of every iterator link
atomic64_t session_counter = ATOMIC64_INIT(0);
DEFINE_RATELIMIT_RECORD(buggy_next_rs, 5 * HZ, 10);

extern const struct bpf_link_ops iter_link_ops;

struct iter_link *iter_link_of(const struct bpf_link *link) { return container_of(link, struct iter_link, link); }
// Works because prepare_seq_file points private_data just past the state. It must not be used once
// private_data has been cleared, which is why iter_release fetches the state first.
struct iter_state *state_of(struct seq_file *seq) {
  return (struct iter_state *)((char *)seq->private_data - sizeof(struct iter_state));
}

// ---- the link -----------------------------------------------------------------------------------

void iter_link_release(struct bpf_link *link) {
  struct iter_link *il = iter_link_of(link);
  if (il->tinfo->info->detach_target) il->tinfo->info->detach_target(&il->aux);
}

void iter_link_dealloc(struct bpf_link *link) { kfree(iter_link_of(link)); }

// Swaps the link's program under link_mutex. On success the link takes over the caller's reference
// to new_prog and drops the one on the previous program; on failure neither reference is touched.
// Files already open hold their own reference and stay on the program they started with.
int iter_link_update_prog(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog) {
  int ret = 0;
  mutex_lock(&link_mutex);
  // A null old_prog means the caller doesn't care which program is being replaced.
  if (old_prog && link->prog != old_prog) {
    ret = -EPERM;
  } else if (link->prog->type != new_prog->type || link->prog->expected_attach != new_prog->expected_attach ||
             link->prog->aux->attach_btf_id != new_prog->aux->attach_btf_id) {
    ret = -EINVAL;
  } else {
    struct bpf_prog *prev = link->prog;
    link->prog = new_prog;
    bpf_prog_put(prev);
  }
  mutex_unlock(&link_mutex);
  return ret;
}

void iter_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq) {
  const struct iter_link *il = iter_link_of(link);
  seq_printf(seq, "target_name:\t%s\n", il->tinfo->info->target);
  if (il->tinfo->info->show_fdinfo) il->tinfo->info->show_fdinfo(&il->aux, seq);
}

int iter_link_fill_link_info(const struct bpf_link *link, void *kind) {
  const struct iter_link *il = iter_link_of(link);
  auto *info = (struct bpf_iter_link_kind_info *)kind;
  char __user *ubuf = (char __user *)(unsigned long)info->target_name;
  u32 ulen = info->target_name_len;
  // Buffer and length must be given together or both left out; leaving both out just asks for the
  // length.
  if (!ulen != !ubuf) return -EINVAL;
  const char *name = il->tinfo->info->target;
  // The reported length counts the terminating NUL, so a name of 7 letters gives 8.
  u32 len = (u32)strlen(name) + 1;
  info->target_name_len = len;
  if (ubuf) {
    if (ulen >= len) {
      if (_copy_to_user(ubuf, name, len)) return -EFAULT;
    } else {
      // Too small a buffer still gets a terminated prefix: with ulen 4 and a 7-letter name, three
      // letters and a NUL are written. ulen is at least 1 here because of the check above, so ulen
      // - 1 can't wrap.
      char zero = 0;
      if (_copy_to_user(ubuf, name, ulen - 1) || _copy_to_user(ubuf + ulen - 1, &zero, 1)) return -EFAULT;
      return -ENOSPC;
    }
  }
  return il->tinfo->info->fill_link_info ? il->tinfo->info->fill_link_info(&il->aux, kind) : 0;
}

const struct bpf_link_ops iter_link_ops = {
    .release = iter_link_release,
    .dealloc = iter_link_dealloc,
    .detach = nullptr,
    .update_prog = iter_link_update_prog,
    .show_fdinfo = iter_link_show_fdinfo,
    .fill_link_info = iter_link_fill_link_info,
};

// ---- the read loop ------------------------------------------------------------------------------

ssize_t copy_out(struct seq_file *seq, char __user *buf, size_t size) {
  size_t n = min((size_t)seq->count, size);
  // A failed copy leaves count and read_from as they were, so the bytes stay buffered for the next
  // read.
  if (_copy_to_user(buf, seq->buf + seq->read_from, n)) return -EFAULT;
  seq->count -= (u32)n;
  seq->read_from += (u32)n;
  return (ssize_t)n;
}

// Returns buffered output left by an earlier read first; otherwise it fills the buffer by walking
// from seq->index and copies out what fits. seq->lock is held throughout, so readers sharing the
// file take turns with the buffer, the index and the sequence number.
ssize_t iter_seq_read(struct file *file, char *ubuf, size_t size, loff_t *ppos) {
  struct seq_file *seq = (struct seq_file *)file->private_data;
  char __user *buf = (char __user *)ubuf;
  struct iter_state *state = state_of(seq);
  ssize_t ret = 0;
  int err = 0;
  void *p;
  mutex_lock(&seq->lock);
  if (!seq->buf) {
    seq->size = ITER_BUF_SIZE;
    seq->buf = (char *)seq_buf_alloc(ITER_BUF_SIZE);
    if (!seq->buf) {
      ret = -ENOMEM;
      goto out;
    }
  }
  // Leftovers go out alone, without advancing the walk. With 5000 bytes buffered and reads of
  // 4096, the first read returns 4096 and the next 904.
  if (seq->count) {
    ret = copy_out(seq, buf, size);
    if (ret > 0) *ppos += ret;
    goto out;
  }
  seq->read_from = 0;

  p = seq->op->start(seq, &seq->index);
  if (!p) goto stop;
  if (IS_ERR(p)) {
    err = (int)PTR_ERR(p);
    seq->op->stop(seq, p);
    seq->count = 0;
    ret = err;
    goto out;
  }
  // The first object is shown outside the loop since nothing is buffered before it: a failure here
  // has no earlier output to return and goes straight to the caller.
  err = seq->op->show(seq, p);
  if (err > 0) {
    // If the very first object is skipped, the unsigned number wraps below 0 and the increment in
    // the loop brings it back to 0 for the next one.
    state->seq_num--;  // skipped: the next object takes its number
    seq->count = 0;
  } else if (err < 0 || seq_has_overflowed(seq)) {
    if (!err) err = -E2BIG;
    seq->op->stop(seq, p);
    seq->count = 0;
    ret = err;
    goto out;
  }
  // n counts calls to next. With the object from start already shown, reaching n =
  // ITER_MAX_OBJECTS means that exactly that many objects have been shown.
  for (u32 n = 1;; n++) {
    u32 offs = seq->count;
    loff_t pos = seq->index;
    p = seq->op->next(seq, p, &seq->index);
    // An index that stays put would make the next read start at the same object again, so it is
    // pushed forward here.
    if (pos == seq->index) {
      if (___ratelimit(&buggy_next_rs, "bpf_seq_read"))
        pr_info("buggy seq_file .next function %ps did not updated position index\n", (void *)seq->op->next);
      seq->index++;
    }
    if (!p || IS_ERR(p)) {
      if (IS_ERR(p)) p = nullptr;  // an error from next ends the walk silently
      break;
    }
    // Counted before the checks below that may leave the object for a later read. It is then shown
    // first by that read and keeps this number.
    state->seq_num++;
    // Enough output for this read; p is not null, so the stop below isn't the final one and the
    // walk resumes at seq->index.
    if (seq->count >= size) break;
    if (n >= ITER_MAX_OBJECTS) {
      // Returning 0 here would look like end of file, so a long walk without output reports
      // -EAGAIN and the caller can read again to go on.
      if (!seq->count) {
        seq->op->stop(seq, p);
        ret = -EAGAIN;
        goto out;
      }
      break;
    }
    err = seq->op->show(seq, p);
    if (err > 0) {
      state->seq_num--;
      seq->count = offs;
    } else if (err < 0 || seq_has_overflowed(seq)) {
      // Rolls back to the end of the previous object so that no partial output is returned. With
      // earlier output the read succeeds and this object is tried again next time; without any,
      // the error is returned.
      seq->count = offs;
      if (!offs) {
        seq->op->stop(seq, p);
        ret = err ? err : -E2BIG;
        goto out;
      }
      break;
    }
  }
stop: {
  u32 offs = seq->count;
  seq->op->stop(seq, p);  // at the natural end this runs the final call
  if (!p) {
    if (!seq_has_overflowed(seq)) {
      // The final output is complete. A later read that finds no more objects gets past stop
      // without running the program again.
      state->done_stop = 1;
    } else {
      // The final output didn't fit and is cut off again. done_stop stays 0, so the next read,
      // starting with an emptied buffer, repeats the final call.
      seq->count = offs;
      if (!offs) {
        ret = -E2BIG;
        goto out;
      }
    }
  }
}
  ret = copy_out(seq, buf, size);
  if (ret > 0) *ppos += ret;
out:
  mutex_unlock(&seq->lock);
  return ret;
}

// ---- files --------------------------------------------------------------------------------------

const struct bpf_iter_seq_info *seq_info_of(const struct iter_link *il) {
  const struct bpf_map *map = il->aux.map;
  // A map that brings its own seq operations takes precedence over the target's general ones.
  if (map && map->ops->iter_seq_info) return (const struct bpf_iter_seq_info *)map->ops->iter_seq_info;
  return il->tinfo->info->seq_info;
}

int prepare_seq_file(struct file *file, struct iter_link *il) {
  const struct bpf_iter_seq_info *seq_info = seq_info_of(il);
  if (!seq_info) return -EINVAL;
  // Taking the reference under link_mutex keeps iter_link_update_prog from dropping the program
  // between the load and the increment.
  mutex_lock(&link_mutex);
  struct bpf_prog *prog = il->link.prog;
  bpf_prog_inc(prog);
  mutex_unlock(&link_mutex);
  // One allocation holds the state and, right behind it, the target's private data.
  auto *state = (struct iter_state *)__seq_open_private(file, seq_info->seq_ops,
                                                        (int)(sizeof(struct iter_state) + seq_info->seq_priv_size));
  if (!state) {
    bpf_prog_put(prog);
    return -ENOMEM;
  }
  struct seq_file *seq = (struct seq_file *)file->private_data;
  seq->private_data = state + 1;
  if (seq_info->init_seq_private) {
    int err = seq_info->init_seq_private(state + 1, &il->aux);
    if (err) {
      // The allocation starts at state, not at the private_data pointer, so it is freed here and
      // the pointer cleared before seq_release runs.
      kfree(state);
      seq->private_data = nullptr;
      seq_release(file_inode(file), file);
      // Tells iter_release, which fput may still reach from bpf_iter_open_file, that there is
      // nothing left to undo.
      file->private_data = nullptr;
      bpf_prog_put(prog);
      return err;
    }
  }
  state->tinfo = il->tinfo;
  state->seq_info = seq_info;
  state->prog = prog;
  state->session_id = (u64)atomic64_inc_return(&session_counter);
  state->seq_num = 0;
  state->done_stop = 0;
  return 0;
}

int iter_open(struct inode *inode, struct file *file) {
  return prepare_seq_file(file, iter_link_of((struct bpf_link *)inode->i_private));
}

int iter_release(struct inode *inode, struct file *file) {
  struct seq_file *seq = (struct seq_file *)file->private_data;
  if (!seq) return 0;
  struct iter_state *state = state_of(seq);
  // The target's cleanup runs first, while its private data and the program are still there.
  if (state->seq_info->fini_seq_private) state->seq_info->fini_seq_private(seq->private_data);
  bpf_prog_put(state->prog);
  seq->private_data = nullptr;
  kfree(state);
  return seq_release(inode, file);
}

}  // namespace

const struct file_ops bpf_iter_fops = {
    .llseek = no_llseek,
    .read = iter_seq_read,
    .open = iter_open,
    .release = iter_release,
};

// ---- the registry -------------------------------------------------------------------------------

int bpf_iter_register_target(const struct bpf_iter_target_info *info) {
  auto *t = (struct iter_target *)kzalloc(sizeof(struct iter_target), GFP_KERNEL);
  if (!t) return -ENOMEM;
  t->info = info;
  INIT_LIST_HEAD(&t->list);
  mutex_lock(&targets_mutex);
  list_add(&t->list, &targets);
  mutex_unlock(&targets_mutex);
  return 0;
}

void bpf_iter_unregister_target(const struct bpf_iter_target_info *info) {
  struct iter_target *found = nullptr, *t;
  mutex_lock(&targets_mutex);
  list_for_each_entry(t, &targets, list) {
    if (t->info == info) {
      list_del(&t->list);
      found = t;
      break;
    }
  }
  mutex_unlock(&targets_mutex);
  // Unregistering a target that isn't on the list only warns; kfree accepts the null that follows.
  WARN_ON(!found);
  kfree(found);
}

// Accepts a program whose attach function is the iterator prefix followed by a target's name, and
// gives it that target's context argument types. The first match by name stores the BTF id, which
// later checks and bpf_iter_attach_link compare.
bool bpf_iter_prog_matches_target(struct bpf_prog *prog) {
  const char *name = prog->aux->attach_func_name;
  constexpr size_t prefix_len = sizeof(BPF_ITER_FUNC_PREFIX) - 1;
  if (!name || strncmp(name, BPF_ITER_FUNC_PREFIX, prefix_len) != 0) return false;
  u32 btf_id = prog->aux->attach_btf_id;
  struct iter_target *t, *match = nullptr;
  mutex_lock(&targets_mutex);
  list_for_each_entry(t, &targets, list) {
    // A zero id means no program has matched this target yet, so it must not match a program whose
    // own id is 0.
    if (t->btf_id && t->btf_id == btf_id) {
      match = t;
      break;
    }
    if (strcmp(name + prefix_len, t->info->target) == 0) {
      t->btf_id = btf_id;
      match = t;
      break;
    }
  }
  mutex_unlock(&targets_mutex);
  if (!match) return false;
  prog->aux->ctx_arg_info_size = match->info->ctx_arg_info_size;
  prog->aux->ctx_arg_info = match->info->ctx_arg_info;
  return true;
}

bool bpf_link_is_iter(const struct bpf_link *link) { return link->ops == &iter_link_ops; }

int bpf_iter_attach_link(const union bpf_call_attr *attr, struct bpf_prog *prog) {
  // prog_fd, target_fd, attach_type, flags, iter_info (u64), iter_info_len
  u32 target_fd = attr->words[1], flags = attr->words[3];
  u64 uinfo_addr = (u64)attr->words[4] | ((u64)attr->words[5] << 32);
  u32 info_len = attr->words[6];
  if (target_fd || flags) return -EINVAL;
  const void __user *uinfo = (const void __user *)(unsigned long)uinfo_addr;
  if (!uinfo_addr != !info_len) return -EINVAL;
  struct bpf_iter_link_info linfo = {};
  if (uinfo_addr) {
    // A caller may pass a larger struct than this kernel knows, as long as the extra bytes are
    // zero. A shorter one leaves the rest of linfo zeroed.
    int err = bpf_user_tail_is_zero(uinfo, sizeof(linfo), info_len);
    if (err) return err;
    if (_copy_from_user(&linfo, uinfo, min((u32)sizeof(linfo), info_len))) return -EFAULT;
  }
  struct iter_target *t, *tinfo = nullptr;
  mutex_lock(&targets_mutex);
  list_for_each_entry(t, &targets, list) {
    if (t->btf_id == prog->aux->attach_btf_id) {
      tinfo = t;
      break;
    }
  }
  mutex_unlock(&targets_mutex);
  if (!tinfo) return -ENOENT;
  auto *il = (struct iter_link *)kzalloc(sizeof(struct iter_link), GFP_USER | __GFP_NOWARN | __GFP_ACCOUNT);
  if (!il) return -ENOMEM;
  bpf_link_setup(&il->link, LINK_TYPE_ITER, &iter_link_ops, prog);
  il->tinfo = tinfo;
  struct bpf_link_reservation res = {};
  // Until the reservation succeeds il is plain memory and is freed directly; after that a failure
  // goes through bpf_link_unreserve instead.
  int err = bpf_link_reserve(&il->link, &res);
  if (err) {
    kfree(il);
    return err;
  }
  if (tinfo->info->attach_target) {
    err = tinfo->info->attach_target(prog, &linfo, &il->aux);
    if (err) {
      bpf_link_unreserve(&res);
      return err;
    }
  }
  return bpf_link_publish(&res);
}

int bpf_iter_open_file(struct bpf_link *link) {
  if (!bpf_link_is_iter(link)) return -EINVAL;
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) return fd;
  struct file *file = anon_inode_getfile("bpf_iter", &bpf_iter_fops, nullptr, O_RDONLY | O_CLOEXEC);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(file);
  }
  int err = prepare_seq_file(file, iter_link_of(link));
  if (err) {
    put_unused_fd((unsigned int)fd);
    fput(file);
    return err;
  }
  // Installed last, because user space can use the descriptor from this moment and nothing may
  // fail afterwards.
  fd_install((unsigned int)fd, file);
  return fd;
}

struct bpf_prog *bpf_iter_prog_for_seq(struct bpf_iter_meta *meta, bool in_stop) {
  struct seq_file *seq = meta->seq;
  // The check on the file operations has to come before state_of: another seq_file has no
  // iter_state in front of its private data.
  if (!seq->file || seq->file->f_op != &bpf_iter_fops) return nullptr;
  struct iter_state *state = state_of(seq);
  if (in_stop && state->done_stop) return nullptr;
  meta->session_id = state->session_id;
  meta->seq_num = state->seq_num;
  return state->prog;
}

int bpf_iter_prog_run(struct bpf_prog *prog, void *ctx) {
  rcu_read_lock();
  unsigned int ret = bpf_prog_run(prog, ctx);
  rcu_read_unlock();
  // A nonzero result becomes -EAGAIN, which iter_seq_read treats as a failed show: the object's
  // output is dropped and the same object is tried again by a later read.
  return ret ? -EAGAIN : 0;
}

int bpf_iter_seq_run(struct seq_file *seq, u64 *ctx, bool in_stop) {
  struct bpf_iter_meta meta = {};
  meta.seq = seq;
  struct bpf_prog *prog = bpf_iter_prog_for_seq(&meta, in_stop);
  if (!prog) return 0;
  // meta lives on this stack frame, so the pointer put in the first context slot is good just for
  // this run.
  ctx[0] = bpf_iter_slot(&meta);
  return bpf_iter_prog_run(prog, ctx);
}
