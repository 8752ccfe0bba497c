// Files and credentials carried by local-socket buffers: attaching the
// sender's files and ids, the in-flight accounting of passed files with
// its per-user limit, delivery to the receiver, and the collector that
// frees local sockets only reachable through their own queued messages.
#include "net/af_unix.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/io_uring.h"
#include "nolvo/mman.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_struct.h"

unsigned int unix_tot_inflight;

namespace {

constexpr unsigned int UNIX_INFLIGHT_TRIGGER_GC = 16000;

DEFINE_SPINLOCK(unix_gc_lock);
LIST_HEAD(gc_inflight_list);
LIST_HEAD(gc_candidates);
bool gc_in_progress;
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

bool too_many_unix_fds(void) {
  struct user_struct *user = current_cred()->user;
  if (READ_ONCE(user->inflight_socket_files) > rlimit_cur(RLIMIT_NOFILE))
    return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
  return false;
}

} // namespace

extern const struct file_ops socket_file_ops;

struct sock *unix_get_socket(struct file *file) {
  // Only socket files opened for I/O: a bound name's inode opened by path is not one.
  if (file->f_op == &socket_file_ops && !(file->f_mode & FM_PATH)) {
    struct socket *sock = (struct socket *)file->private_data;
    if (sock && sock->sk && sock->ops && sock->ops->family == AF_UNIX) return sock->sk;
    return nullptr;
  }
  return io_uring_get_socket(file);
}

void unix_fd_inflight(struct user_struct *user, struct file *file) {
  spin_lock(&unix_gc_lock);
  struct sock *s = unix_get_socket(file);
  if (s) {
    struct unix_sock *u = unix_sk(s);
    if (!u->inflight_count++) {
      BUG_ON(!list_empty(&u->gc_link));
      list_add_tail(&u->gc_link, &gc_inflight_list);
    } else {
      BUG_ON(list_empty(&u->gc_link));
    }
    unix_tot_inflight++;
  }
  if (user) user->inflight_socket_files++;
  spin_unlock(&unix_gc_lock);
}

void unix_fd_landed(struct user_struct *user, struct file *file) {
  spin_lock(&unix_gc_lock);
  struct sock *s = unix_get_socket(file);
  if (s) {
    struct unix_sock *u = unix_sk(s);
    BUG_ON(!u->inflight_count);
    BUG_ON(list_empty(&u->gc_link));
    if (!--u->inflight_count) list_del_init(&u->gc_link);
    unix_tot_inflight--;
  }
  if (user) user->inflight_socket_files--;
  spin_unlock(&unix_gc_lock);
}

int unix_attach_fds(struct scm_record *scm, struct skbuff *skb) {
  if (too_many_unix_fds()) return -ETOOMANYREFS;
  struct passed_file_list *fp = scm_fp_dup(scm->fp);
  if (!fp) return -ENOMEM;
  unix_cb_of(skb)->fp = fp;
  for (int i = fp->count - 1; i >= 0; i--) unix_fd_inflight(fp->user, fp->files[i]);
  return 0;
}

void unix_detach_fds(struct scm_record *scm, struct skbuff *skb) {
  struct passed_file_list *fp = unix_cb_of(skb)->fp;
  scm->fp = fp;
  unix_cb_of(skb)->fp = nullptr;
  for (int i = fp->count - 1; i >= 0; i--) unix_fd_landed(fp->user, fp->files[i]);
}

void unix_destruct_scm(struct skbuff *skb) {
  struct scm_record scm = {};
  scm.pid = unix_cb_of(skb)->pid;
  unix_cb_of(skb)->pid = nullptr;
  if (unix_cb_of(skb)->fp) unix_detach_fds(&scm, skb);
  scm_destroy(&scm);
  sock_wfree(skb);
}

int unix_attach_cmsg(struct scm_record *scm, struct skbuff *skb, bool with_fds) {
  struct unix_cb *cb = unix_cb_of(skb);
  cb->pid = scm->pid ? get_pid(scm->pid) : nullptr;
  cb->uid = scm->creds.uid;
  cb->gid = scm->creds.gid;
  cb->fp = nullptr;
  cb->consumed = 0;
  int err = 0;
  if (scm->fp && with_fds) err = unix_attach_fds(scm, skb);
  skb->destructor = unix_destruct_scm;
  return err;
}

void unix_add_sender_creds(struct skbuff *skb, const struct socket *sock, const struct sock *other) {
  struct unix_cb *cb = unix_cb_of(skb);
  if (cb->pid) return;
  if (test_bit(SOCK_PASSCRED, &sock->flags) || !other->socket || test_bit(SOCK_PASSCRED, &other->socket->flags)) {
    cb->pid = get_task_pid(current_task, PIDTYPE_TGID);
    cb->uid = current_cred()->uid;
    cb->gid = current_cred()->gid;
  }
}

void unix_deliver_scm(struct socket *sock, struct sock_msg *msg, struct scm_record *scm, unsigned int flags) {
  scm_recv(sock, msg, scm, flags);
}

// ---- the collector -------------------------------------------------------------------------------------

namespace {

typedef void (*gc_step_fn)(struct unix_sock *u);
void gc_count_down(struct unix_sock *u) { u->inflight_count--; }
void gc_count_up(struct unix_sock *u) { u->inflight_count++; }
void gc_count_up_requeue(struct unix_sock *u) {
  u->inflight_count++;
  if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_bits)) list_move_tail(&u->gc_link, &gc_candidates);
}

void gc_scan_queue(struct sock *x, gc_step_fn step, struct skb_queue *hitlist) {
  struct skbuff *skb, *next;
  spin_lock(&x->receive_queue.lock);
  skb_queue_walk_safe(&x->receive_queue, skb, next) {
    struct passed_file_list *fp = unix_cb_of(skb)->fp;
    if (!fp) continue;
    bool hit = false;
    for (int i = 0; i < fp->count; i++) {
      struct sock *sk = unix_get_socket(fp->files[i]);
      if (sk && test_bit(UNIX_GC_CANDIDATE, &unix_sk(sk)->gc_bits)) {
        hit = true;
        step(unix_sk(sk));
      }
    }
    if (hit && hitlist) {
      __skb_unlink(skb, &x->receive_queue);
      __skb_queue_tail(hitlist, skb);
    }
  }
  spin_unlock(&x->receive_queue.lock);
}

void gc_scan_children(struct sock *x, gc_step_fn step, struct skb_queue *hitlist) {
  if (x->common.state != TCP_LISTEN) {
    gc_scan_queue(x, step, hitlist);
    return;
  }
  // A listener's queued server-side sockets hold its messages.
  LIST_HEAD(embryos);
  struct skbuff *skb, *next;
  spin_lock(&x->receive_queue.lock);
  skb_queue_walk_safe(&x->receive_queue, skb, next) {
    struct unix_sock *u = unix_sk(skb->sk);
    BUG_ON(!list_empty(&u->gc_link));
    list_add_tail(&u->gc_link, &embryos);
  }
  spin_unlock(&x->receive_queue.lock);
  while (!list_empty(&embryos)) {
    struct unix_sock *u = list_first_entry(&embryos, struct unix_sock, gc_link);
    gc_scan_queue(&u->sk, step, hitlist);
    list_del_init(&u->gc_link);
  }
}

} // namespace

void unix_collect_garbage(void) {
  struct unix_sock *u, *next;
  LIST_HEAD(not_cycle_list);
  struct skb_queue hitlist;
  struct list_head cursor;

  spin_lock(&unix_gc_lock);
  if (gc_in_progress) {
    spin_unlock(&unix_gc_lock);
    return;
  }
  gc_in_progress = true;

  // Sockets no process holds: every reference to their file is in flight.
  list_for_each_entry_safe(u, next, &gc_inflight_list, gc_link) {
    long total = atomic_read(&u->sk.socket->file->f_count);
    long inflight = u->inflight_count;
    BUG_ON(inflight < 1);
    BUG_ON(total < inflight);
    if (total == inflight) {
      list_move_tail(&u->gc_link, &gc_candidates);
      set_bit(UNIX_GC_CANDIDATE, &u->gc_bits);
      set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_bits);
    }
  }
  // Take away the references candidates hold on each other.
  list_for_each_entry(u, &gc_candidates, gc_link) gc_scan_children(&u->sk, gc_count_down, nullptr);

  // What is still referenced is reachable from outside, and so are its children.
  list_add(&cursor, &gc_candidates);
  while (cursor.next != &gc_candidates) {
    u = list_entry(cursor.next, struct unix_sock, gc_link);
    list_move(&cursor, &u->gc_link);
    if (u->inflight_count > 0) {
      list_move_tail(&u->gc_link, &not_cycle_list);
      clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_bits);
      gc_scan_children(&u->sk, gc_count_up_requeue, nullptr);
    }
  }
  list_del(&cursor);

  // The rest is garbage: restore the counts and take the messages that hold it.
  skb_queue_head_init(&hitlist);
  list_for_each_entry(u, &gc_candidates, gc_link) gc_scan_children(&u->sk, gc_count_up, &hitlist);

  while (!list_empty(&not_cycle_list)) {
    u = list_first_entry(&not_cycle_list, struct unix_sock, gc_link);
    clear_bit(UNIX_GC_CANDIDATE, &u->gc_bits);
    list_move_tail(&u->gc_link, &gc_inflight_list);
  }
  spin_unlock(&unix_gc_lock);

  // A ring's own buffers go back to its socket: the ring releases its
  // registered files itself, once freeing the rest of the cycle drops the
  // last reference to the ring.
  struct skbuff *skb, *next_skb;
  skb_queue_walk_safe(&hitlist, skb, next_skb) {
    if (skb->from_io_uring) {
      __skb_unlink(skb, &hitlist);
      skb_queue_tail(&skb->sk->receive_queue, skb);
    }
  }
  // Freeing the messages closes the files they carry, which frees the garbage.
  __skb_queue_purge(&hitlist);

  spin_lock(&unix_gc_lock);
  // Candidates still listed are held by a ring's registered files.
  list_for_each_entry_safe(u, next, &gc_candidates, gc_link) {
    clear_bit(UNIX_GC_CANDIDATE, &u->gc_bits);
    clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_bits);
    list_move_tail(&u->gc_link, &gc_inflight_list);
  }
  BUG_ON(!list_empty(&gc_candidates));
  gc_in_progress = false;
  wake_up_all(&unix_gc_wait);
  spin_unlock(&unix_gc_lock);
}

void unix_gc_throttle(void) {
  if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress)) unix_collect_garbage();
  wait_event(unix_gc_wait, !READ_ONCE(gc_in_progress));
}
