// System V message queues: the queue, send and receive with the hand-over
// of a message straight to a waiting receiver, the order of waiting
// senders, the control commands with their user layouts, the namespace
// limits and the /proc/sysvipc/msg line.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/mm_util.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "util.h"

#define MSG_NOERROR 0x1000
// This flag only changes the choice for a positive type: type 3 then takes the oldest message
// whose type is anything but 3.
#define MSG_TYPE_NOT_EQUAL 0x2000
#define MSG_BY_POSITION 0x4000
// Unlike IPC_STAT, the two INDEX_STAT commands take a table index instead of an identifier and
// return the identifier of the queue found there.
#define MSG_INDEX_STAT 11
#define MSG_USAGE 12
#define MSG_INDEX_STAT_UNCHECKED 13

// In order: the largest text of one message, the text bytes a new queue may hold, and the number
// of queues in a namespace. With these values two messages of the largest size fill a queue.
#define MSGMAX_DEFAULT 8192
#define MSGMNB_DEFAULT 16384
#define MSGMNI_DEFAULT 32000

namespace {

// The queue is reference counted through perm. Its waiter lists link records that live on the
// stacks of sleeping tasks, so a record must be off the list, or the queue removed, before its
// task leaves the function.
struct sysv_msg_queue {
  struct ipc_perm_header perm;
  // Seconds of the last send, last receive and last change; the first two stay 0 until a message
  // has passed.
  s64 stime, rtime, ctime;
  // cbytes and qnum cover just the messages on the list, in step with the namespace totals. A
  // message handed straight to a receiver is never counted.
  u32 cbytes, qnum, qbytes;
  // Each slot holds its own reference, swapped by pid_ref_set and dropped in msg_queue_remove.
  struct pid *lspid, *lrpid;
  struct list_head messages, receivers, senders;
};

enum search_mode { SEARCH_ANY = 1, SEARCH_EQUAL = 2, SEARCH_NOT_EQUAL = 3, SEARCH_LESS_EQUAL = 4 };

// One sleeping receiver. pipelined_send unlinks the record when it sets a result; after -EAGAIN
// the receiver unlinks it itself; after a removal it stays linked, as nobody walks that list
// again.
struct msg_receiver_wait {
  struct list_head link;
  struct task_struct *task;
  int mode;
  long type;
  long max_size;
  struct ipc_message *result;  // a message handed over, or an error pointer; -EAGAIN while nothing happened
};

// One sleeping sender. senders_wake reads size to judge whether the message would fit now, so a
// sender without room is left asleep.
struct msg_sender_wait {
  struct list_head link;  // a null forward link: taken off by the queue's removal
  struct task_struct *task;
  size_t size;
};

// ---- user layouts ----------------------------------------------------------------------------

struct msqid64_ds {
  struct ipc64_perm perm;
  // Each 64-bit time is split into a low and a high word; the low word alone is enough for seconds
  // up to the year 2106.
  u32 stime, stime_high, rtime, rtime_high, ctime, ctime_high;
  u32 cbytes, qnum, qbytes;
  s32 lspid, lrpid;
  u32 unused4, unused5;
};
// User programs rely on these offsets, so a field added or moved must stop the build.
static_assert(sizeof(msqid64_ds) == 88 && __builtin_offsetof(msqid64_ds, cbytes) == 60 &&
              __builtin_offsetof(msqid64_ds, lspid) == 72);

struct msqid_old_ds {
  struct ipc_old_perm perm;
  u32 first, last;  // kernel pointers, always 0
  s32 stime, rtime, ctime;
  // The full 32-bit values; the u16 fields below repeat them, cut off at 65535.
  u32 lcbytes, lqbytes;
  u16 cbytes, qnum, qbytes;
  u16 lspid, lrpid;
  u16 pad;
};
static_assert(sizeof(msqid_old_ds) == 56 && __builtin_offsetof(msqid_old_ds, lcbytes) == 36 &&
              __builtin_offsetof(msqid_old_ds, cbytes) == 44 && __builtin_offsetof(msqid_old_ds, lspid) == 50);

// Three fields have two meanings: for MSG_USAGE msgpool, msgmap and msgtql carry the current
// numbers of queues, messages and text bytes, otherwise fixed values.
struct msginfo {
  s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
  u16 msgseg;
  u16 pad;
};
static_assert(sizeof(msginfo) == 32 && __builtin_offsetof(msginfo, msgseg) == 28);

struct sysv_msg_queue *to_queue(struct ipc_perm_header *hdr) { return container_of(hdr, struct sysv_msg_queue, perm); }

// Passed to ipc_put_ref as the release step; kvfree matches the kvmalloc_node in msg_queue_create.
void msg_queue_free_rcu(struct rcu_entry *head) {
  kvfree(container_of(head, struct sysv_msg_queue, perm.free_link));
}

struct pid *current_tgid(void) { return task_pid_ptr(current_task, PIDTYPE_TGID); }

// Moves the slot's reference from the old pid to the new one. An unchanged pid is left alone, so
// its count is not dropped and retaken for every message.
void pid_ref_set(struct pid **slot, struct pid *pid) {
  if (*slot == pid) return;
  put_pid(*slot);
  *slot = get_pid(pid);
}

bool msg_fits(struct sysv_msg_queue *q, size_t size) {
  // The sums are made in 64 bits so that they cannot wrap. With qbytes 16384 and cbytes 16000, 384
  // more bytes fit and 385 do not. The second test bounds the number of messages by qbytes too,
  // otherwise empty messages could pile up without end.
  return (u64)q->cbytes + size <= q->qbytes && (u64)q->qnum + 1 <= q->qbytes;
}

bool type_matches(const struct ipc_message *msg, long type, int mode) {
  switch (mode) {
  case SEARCH_ANY: return true;
  case SEARCH_EQUAL: return msg->type == type;
  case SEARCH_NOT_EQUAL: return msg->type != type;
  case SEARCH_LESS_EQUAL: return msg->type <= type;
  }
  return false;
}

// Waking senders: those that fit now are woken (they take themselves off
// the list), those that do not rotate to the tail in their order; with
// removal every one is taken off and woken.
void senders_wake(struct sysv_msg_queue *q, struct wake_queue_list *wq, bool removal) {
  // The first sender rotated to the tail marks the end of the walk: meeting it again means every
  // record has been seen once. With A too big, B fitting and C too big, A and C move behind B, B
  // is woken, and the walk stops at A with the order B, A, C.
  struct task_struct *first_moved = nullptr;
  struct list_head *pos = q->senders.next;
  while (pos != &q->senders) {
    // Read before the record is changed, since both the move and the cleared link would lose the
    // way onward.
    struct list_head *next = pos->next;
    struct msg_sender_wait *s = container_of(pos, struct msg_sender_wait, link);
    if (removal) {
      s->link.next = nullptr;
    } else if (first_moved == s->task) {
      break;
    } else if (!msg_fits(q, s->size)) {
      if (!first_moved) first_moved = s->task;
      list_move_tail(&s->link, &q->senders);
      pos = next;
      continue;
    }
    // No room is set aside for a woken sender. With 500 bytes free, two senders of 400 are both
    // woken; the first one to run gets in and the other finds no room and sleeps again.
    wake_queue_add(wq, s->task);
    pos = next;
  }
}

// Every sleeping receiver gets the error; the records stay listed.
void receivers_fail(struct sysv_msg_queue *q, int error, struct wake_queue_list *wq) {
  struct msg_receiver_wait *r;
  list_for_each_entry(r, &q->receivers, link) {
    wake_queue_add(wq, r->task);
    // -EIDRM ends the wait. -EAGAIN is the value the record started with, so the receiver takes
    // itself off the list and goes round its loop again.
    WRITE_ONCE(r->result, (struct ipc_message *)ERR_PTR(error));
  }
}

// A waiting receiver that matches takes the message directly: true when one did.
bool pipelined_send(struct sysv_msg_queue *q, struct ipc_message *msg, struct wake_queue_list *wq) {
  struct msg_receiver_wait *r, *tmp;
  list_for_each_entry_safe(r, tmp, &q->receivers, link) {
    if (!type_matches(msg, r->type, r->mode)) continue;
    // Unlinked here for both outcomes, because a receiver that finds a result other than -EAGAIN
    // leaves without touching the list.
    list_del(&r->link);
    // This receiver's buffer is too small and it did not ask for truncation. It fails with -E2BIG,
    // and the message is offered to the next one waiting.
    if (r->max_size < (long)msg->text_size) {
      wake_queue_add(wq, r->task);
      WRITE_ONCE(r->result, (struct ipc_message *)ERR_PTR(-E2BIG));
      continue;
    }
    // The sender records the receive on the receiver's behalf, as the receiver does not look at
    // the queue again after a hand-over.
    pid_ref_set(&q->lrpid, task_pid_ptr(r->task, PIDTYPE_PID));
    q->rtime = ktime_get_real_seconds();
    wake_queue_add(wq, r->task);
    // Must be the last access to the record: it lies on the receiver's stack and may be gone once
    // the result is seen. The release store pairs with the acquire load in msg_receive, so the
    // message's contents are visible along with the pointer.
    __atomic_store_n(&r->result, msg, __ATOMIC_RELEASE);
    return true;
  }
  return false;
}

// Waiters are marked before the queue leaves the table, and messages are freed after that.
// msg_set_or_remove calls this with the table's rwsem held for writing.
void msg_queue_remove(struct ipc_namespace *ns, struct ipc_perm_header *hdr) {
  struct sysv_msg_queue *q = to_queue(hdr);
  DEFINE_WAKE_QUEUE(wq);
  receivers_fail(q, -EIDRM, &wq);
  senders_wake(q, &wq, true);
  ipc_table_remove(msg_ids(ns), hdr);
  wake_queue_run(&wq);
  struct ipc_message *msg, *tmp;
  list_for_each_entry_safe(msg, tmp, &q->messages, link) {
    atomic_dec(&ns->msg_count_total);
    ipc_message_free(msg);
  }
  // cbytes is the sum of the listed texts, so one subtraction settles the namespace total for all
  // of them.
  atomic_sub((int)q->cbytes, &ns->msg_text_total);
  put_pid(q->lspid);
  put_pid(q->lrpid);
  // Drops the table's hold on the queue. A sender still asleep has its own reference, so the
  // memory lasts until it has woken and seen the removal.
  ipc_put_ref(&q->perm, msg_queue_free_rcu);
}

int msg_queue_create(struct ipc_namespace *ns, struct ipc_get_params *params) {
  struct sysv_msg_queue *q = (struct sysv_msg_queue *)kvmalloc_node(sizeof(*q), GFP_KERNEL_ACCOUNT, -1);
  if (!q) return -ENOMEM;
  memset(q, 0, sizeof(*q));
  q->perm.key = params->key;
  // Just the nine permission bits are kept; creation flags in the same word are dropped.
  q->perm.mode = (u16)(params->flags & 0x1ff);
  q->ctime = ktime_get_real_seconds();
  // The limit is copied at creation, so a later change of msgmnb leaves existing queues as they
  // are.
  q->qbytes = (u32)ns->msgmnb;
  INIT_LIST_HEAD(&q->messages);
  INIT_LIST_HEAD(&q->receivers);
  INIT_LIST_HEAD(&q->senders);
  int err = ipc_table_insert(msg_ids(ns), &q->perm, ns->msgmni);
  if (err < 0) {
    ipc_put_ref(&q->perm, msg_queue_free_rcu);
    return err;
  }
  return q->perm.id;
}

int msg_associate(struct ipc_perm_header *, int) { return 0; }

// A message queue has no size to compare with a caller's request, so there is no reuse check.
const struct ipc_get_ops msg_get_ops = {
    .create = msg_queue_create, .associate_check = msg_associate, .reuse_check = nullptr};

long msg_send(int id, long type, const void __user *text, size_t size, int flags) {
  struct ipc_namespace *ns = current_ipc_ns();
  // Sent types start at 1 because a receiver uses 0 and negative values to select by other rules.
  if (size > (size_t)(unsigned int)ns->msgmax || (long)size < 0 || id < 0 || type < 1) return -EINVAL;
  // Copied before the lookup: a user copy may sleep, and the queue pointer found below is used
  // without a reference until the sender itself waits.
  struct ipc_message *msg = ipc_message_copy_in(text, size);
  if (IS_ERR(msg)) return PTR_ERR(msg);
  msg->type = (int)type;
  msg->text_size = (u32)size;
  struct ipc_perm_header *hdr = ipc_lookup_checked(msg_ids(ns), id);
  if (IS_ERR(hdr)) {
    ipc_message_free(msg);
    return PTR_ERR(hdr);
  }
  struct sysv_msg_queue *q = to_queue(hdr);
  DEFINE_WAKE_QUEUE(wq);
  long err;
  // Access, removal and room are all tested again after each sleep, since each may have changed
  // meanwhile.
  for (;;) {
    if (ipc_check_access(ns, &q->perm, 0222)) {
      err = -EACCES;
      goto out;
    }
    if (q->perm.removed) {
      err = -EIDRM;
      goto out;
    }
    if (msg_fits(q, size)) break;
    if (flags & IPC_NOWAIT) {
      err = -EAGAIN;
      goto out;
    }
    struct msg_sender_wait s;
    s.task = current_task;
    s.size = size;
    set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&s.link, &q->senders);
    // The reference keeps the queue's memory across the sleep, so that the removed flag can be
    // read on waking.
    if (!ipc_get_ref(&q->perm)) {
      list_del(&s.link);
      __set_current_state(TASK_RUNNING);
      err = -EIDRM;
      goto out;
    }
    schedule();
    // One processor without preemption: no grace period passes before the
    // next sleep, so the record stays readable after the reference goes.
    ipc_put_ref(&q->perm, msg_queue_free_rcu);
    // Tested before the record is unlinked: a removal has cleared its forward link and emptied the
    // queue, so there is nothing to take it off.
    if (q->perm.removed) {
      err = -EIDRM;
      goto out;
    }
    if (s.link.next) list_del(&s.link);
    if (task_signal_pending(current_task)) {
      // The call is restarted if no signal handler runs; otherwise the caller sees EINTR.
      err = -ERESTARTNOHAND;
      goto out;
    }
  }
  pid_ref_set(&q->lspid, current_tgid());
  q->stime = ktime_get_real_seconds();
  if (!pipelined_send(q, msg, &wq)) {
    list_add_tail(&msg->link, &q->messages);
    q->cbytes += (u32)size;
    q->qnum++;
    atomic_add((int)size, &ns->msg_text_total);
    atomic_inc(&ns->msg_count_total);
  }
  // The message now belongs to the queue or to a receiver, so the exit path must not free it.
  msg = nullptr;
  err = 0;
out:
  wake_queue_run(&wq);
  if (msg) ipc_message_free(msg);
  return err;
}

// The oldest message that passes; for a bound, the oldest of the lowest type.
struct ipc_message *find_message(struct sysv_msg_queue *q, long type, int mode) {
  struct ipc_message *found = nullptr, *msg;
  list_for_each_entry(msg, &q->messages, link) {
    if (!type_matches(msg, type, mode)) continue;
    // After a hit the bound drops to one below its type, so only a lower type can replace it. With
    // bound 5 and types 4, 2, 2, 7 queued, 4 is found, then the first 2; the second 2 no longer
    // passes. Type 1 cannot be beaten and ends the search.
    if (mode == SEARCH_LESS_EQUAL && msg->type != 1) {
      type = msg->type - 1;
      found = msg;
    } else {
      return msg;
    }
  }
  return found;
}

typedef long (*msg_fill_fn)(void __user *buf, struct ipc_message *msg, size_t size);

long msg_receive(int id, void __user *buf, size_t size, long type, int flags, msg_fill_fn fill) {
  if (id < 0 || (long)size < 0) return -EINVAL;
  if (flags & MSG_BY_POSITION) {
    if ((flags & MSG_TYPE_NOT_EQUAL) || !(flags & IPC_NOWAIT)) return -EINVAL;
    return -ENOSYS;  // no copying of a message by position
  }
  int mode;
  if (type == 0) {
    mode = SEARCH_ANY;
  } else if (type < 0) {
    mode = SEARCH_LESS_EQUAL;
    // -5 becomes the bound 5. LONG_MIN has no positive counterpart, so it becomes the largest
    // bound, which lets every type pass.
    type = type == LONG_MIN ? LONG_MAX : -type;
  } else {
    mode = (flags & MSG_TYPE_NOT_EQUAL) ? SEARCH_NOT_EQUAL : SEARCH_EQUAL;
  }
  struct ipc_namespace *ns = current_ipc_ns();
  struct ipc_perm_header *hdr = ipc_lookup_checked(msg_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  struct sysv_msg_queue *q = to_queue(hdr);
  DEFINE_WAKE_QUEUE(wq);
  struct ipc_message *msg;
  for (;;) {
    if (ipc_check_access(ns, &q->perm, 0444)) {
      msg = (struct ipc_message *)ERR_PTR(-EACCES);
      break;
    }
    if (q->perm.removed) {
      msg = (struct ipc_message *)ERR_PTR(-EIDRM);
      break;
    }
    msg = find_message(q, type, mode);
    if (msg) {
      // Without MSG_NOERROR a message too long for the buffer stays on the queue and can still be
      // received with a larger one.
      if (size < msg->text_size && !(flags & MSG_NOERROR)) {
        msg = (struct ipc_message *)ERR_PTR(-E2BIG);
        break;
      }
      list_del(&msg->link);
      q->qnum--;
      q->rtime = ktime_get_real_seconds();
      pid_ref_set(&q->lrpid, current_tgid());
      q->cbytes -= msg->text_size;
      atomic_sub((int)msg->text_size, &ns->msg_text_total);
      atomic_dec(&ns->msg_count_total);
      // Comes after the counters are lowered, because msg_fits judges the waiting senders by them.
      senders_wake(q, &wq, false);
      break;
    }
    if (flags & IPC_NOWAIT) {
      msg = (struct ipc_message *)ERR_PTR(-ENOMSG);
      break;
    }
    struct msg_receiver_wait r;
    r.task = current_task;
    r.mode = mode;
    r.type = type;
    // With truncation allowed no message is too long, so pipelined_send never refuses this
    // receiver.
    r.max_size = (flags & MSG_NOERROR) ? LONG_MAX : (long)size;
    r.result = (struct ipc_message *)ERR_PTR(-EAGAIN);
    list_add_tail(&r.link, &q->receivers);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    // A hand-over or a removal sets the result last; the queue is not
    // touched again then (it may be gone).
    msg = __atomic_load_n(&r.result, __ATOMIC_ACQUIRE);
    // -EAGAIN means a signal or an IPC_SET woke the task: the queue still exists and the record is
    // still linked. Any other value is final.
    if (msg != ERR_PTR(-EAGAIN)) break;
    list_del(&r.link);
    if (task_signal_pending(current_task)) {
      msg = (struct ipc_message *)ERR_PTR(-ERESTARTNOHAND);
      break;
    }
  }
  wake_queue_run(&wq);
  if (IS_ERR(msg)) return PTR_ERR(msg);
  // The message is already off the queue and owned here, so it is freed whether or not the copy
  // succeeds.
  long ret = fill(buf, msg, size);
  ipc_message_free(msg);
  return ret;
}

// The user's buffer: the type at offset 0, the text from offset 4.
long msg_fill_standard(void __user *buf, struct ipc_message *msg, size_t size) {
  // The result counts text bytes without the type: a 25-byte text received with size 10 and
  // MSG_NOERROR gives 10.
  size_t n = min(size, (size_t)msg->text_size);
  s32 type = msg->type;
  if (_copy_to_user(buf, &type, sizeof(type))) return -EFAULT;
  if (ipc_message_copy_out((char __user *)buf + sizeof(s32), msg, n)) return -EFAULT;
  return (long)n;
}

// ---- control -------------------------------------------------------------------------------------

long copy_queue_status_out(void __user *buf, const struct msqid64_ds *in, int version) {
  if (version == IPC_VERSION_64) return _copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
  if (version != 0) return -EINVAL;
  // Zeroed so that first, last and the padding reach the user as 0.
  struct msqid_old_ds out = {};
  ipc_perm64_to_old(&in->perm, &out.perm);
  out.stime = (s32)in->stime;
  out.rtime = (s32)in->rtime;
  out.ctime = (s32)in->ctime;
  out.lcbytes = in->cbytes;
  out.lqbytes = in->qbytes;
  // The narrow fields saturate: 70000 bytes show as 65535 here and in full in lcbytes.
  out.cbytes = in->cbytes > 0xffff ? 0xffff : (u16)in->cbytes;
  out.qnum = in->qnum > 0xffff ? 0xffff : (u16)in->qnum;
  out.qbytes = in->qbytes > 0xffff ? 0xffff : (u16)in->qbytes;
  out.lspid = (u16)in->lspid;
  out.lrpid = (u16)in->lrpid;
  return _copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long msg_status(struct ipc_namespace *ns, int id, int cmd, void __user *buf, int version) {
  struct ipc_perm_header *hdr = cmd == IPC_STAT ? ipc_lookup_checked(msg_ids(ns), id) : ipc_lookup_index(msg_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  if (cmd != MSG_INDEX_STAT_UNCHECKED && ipc_check_access(ns, hdr, 0444)) return -EACCES;
  if (hdr->removed) return -EIDRM;
  struct sysv_msg_queue *q = to_queue(hdr);
  struct msqid64_ds out;
  // Clears the unused words as well, so no old stack contents are copied out.
  memset(&out, 0, sizeof(out));
  ipc_perm_to_user64(hdr, &out.perm);
  out.stime = (u32)q->stime;
  out.stime_high = (u32)(q->stime >> 32);
  out.rtime = (u32)q->rtime;
  out.rtime_high = (u32)(q->rtime >> 32);
  out.ctime = (u32)q->ctime;
  out.ctime_high = (u32)(q->ctime >> 32);
  out.cbytes = q->cbytes;
  out.qnum = q->qnum;
  out.qbytes = q->qbytes;
  out.lspid = pid_vnr(q->lspid);
  out.lrpid = pid_vnr(q->lrpid);
  // Read before the copy to the user, which may sleep while no reference holds the queue.
  long result = cmd == IPC_STAT ? 0 : hdr->id;
  long err = copy_queue_status_out(buf, &out, version);
  return err ? err : result;
}

long msg_limits(struct ipc_namespace *ns, int cmd, void __user *buf) {
  struct msginfo info;
  memset(&info, 0, sizeof(info));
  info.msgmni = ns->msgmni;
  info.msgmax = ns->msgmax;
  info.msgmnb = ns->msgmnb;
  info.msgssz = 16;
  info.msgseg = 0xffff;
  // Held for reading so that the queue count and the highest index belong to the same state of the
  // table.
  down_read(&msg_ids(ns)->rwsem);
  if (cmd == MSG_USAGE) {
    info.msgpool = msg_ids(ns)->used_count;
    info.msgmap = atomic_read(&ns->msg_count_total);
    info.msgtql = atomic_read(&ns->msg_text_total);
  } else {
    info.msgmap = 16384;
    info.msgpool = 512000;
    info.msgtql = 16384;
  }
  int max_index = ipc_table_max_index(msg_ids(ns));
  up_read(&msg_ids(ns)->rwsem);
  if (_copy_to_user(buf, &info, sizeof(info))) return -EFAULT;
  // The highest index in use, which tells a caller how far to step with MSG_INDEX_STAT. An empty
  // table also gives 0.
  return max_index < 0 ? 0 : max_index;
}

long msg_set_or_remove(struct ipc_namespace *ns, int id, int cmd, void __user *buf, int version) {
  struct msqid64_ds in;
  memset(&in, 0, sizeof(in));
  // The user's data is copied in before the lock is taken; IPC_RMID does not read the buffer.
  if (cmd == IPC_SET) {
    if (version == IPC_VERSION_64) {
      if (_copy_from_user(&in, buf, sizeof(in))) return -EFAULT;
    } else if (version == 0) {
      struct msqid_old_ds old;
      if (_copy_from_user(&old, buf, sizeof(old))) return -EFAULT;
      in.perm.uid = old.perm.uid;
      in.perm.gid = old.perm.gid;
      in.perm.mode = old.perm.mode;
      // A zero in the 16-bit field selects the wide one: qbytes 0 with lqbytes 100000 asks for
      // 100000, which 16 bits cannot hold.
      in.qbytes = old.qbytes ? old.qbytes : old.lqbytes;
    } else {
      return -EINVAL;
    }
  }
  struct ipc_id_table *ids = msg_ids(ns);
  DEFINE_WAKE_QUEUE(wq);
  long err = 0;
  down_write(&ids->rwsem);
  struct ipc_perm_header *hdr = ipc_ctl_lookup_owner(ns, ids, id);
  if (IS_ERR(hdr)) {
    err = PTR_ERR(hdr);
  } else if (cmd == IPC_RMID) {
    msg_queue_remove(ns, hdr);
  } else {
    struct sysv_msg_queue *q = to_queue(hdr);
    // With msgmnb 16384, asking for 20000 needs the capability. The test comes before
    // ipc_set_perm, so a refusal changes nothing.
    if (in.qbytes > (u32)ns->msgmnb && !capable(CAP_SYS_RESOURCE)) {
      err = -EPERM;
    } else {
      err = ipc_set_perm(&in.perm, hdr);
      if (!err) {
        q->qbytes = in.qbytes;
        q->ctime = ktime_get_real_seconds();
        // Receivers check their access and search again; senders may fit now.
        receivers_fail(q, -EAGAIN, &wq);
        // Must follow the new qbytes, which msg_fits reads.
        senders_wake(q, &wq, false);
      }
    }
  }
  up_write(&ids->rwsem);
  wake_queue_run(&wq);
  return err;
}

// ---- /proc/sysvipc/msg ------------------------------------------------------------------------------

int msg_proc_show(struct seq_file *m, void *v) {
  struct ipc_perm_header *hdr = (struct ipc_perm_header *)v;
  struct sysv_msg_queue *q = to_queue(hdr);
  struct pid_namespace *pidns = ipc_proc_pid_ns(m);
  struct user_namespace *userns = ipc_proc_user_ns(m);
  // The columns must stay in step with the heading in msg_proc_register. Process, user and group
  // ids are translated for the namespaces tied to this open file.
  seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", hdr->key, hdr->id,
             hdr->mode, (unsigned long)q->cbytes, (unsigned long)q->qnum, (unsigned int)pid_nr_ns(q->lspid, pidns),
             (unsigned int)pid_nr_ns(q->lrpid, pidns), from_kuid_munged(userns, hdr->uid),
             from_kgid_munged(userns, hdr->gid), from_kuid_munged(userns, hdr->cuid),
             from_kgid_munged(userns, hdr->cgid), (unsigned long long)q->stime, (unsigned long long)q->rtime,
             (unsigned long long)q->ctime);
  return 0;
}

} // namespace

void msg_namespace_setup(struct ipc_namespace *ns) {
  ns->msgmax = MSGMAX_DEFAULT;
  ns->msgmnb = MSGMNB_DEFAULT;
  ns->msgmni = MSGMNI_DEFAULT;
  atomic_set(&ns->msg_text_total, 0);
  atomic_set(&ns->msg_count_total, 0);
  ipc_table_init(msg_ids(ns));
}

void msg_namespace_teardown(struct ipc_namespace *ns) {
  // Each queue goes through msg_queue_remove, so its waiters, messages and totals are settled
  // before the table is destroyed.
  ipc_free_all(ns, msg_ids(ns), msg_queue_remove);
  ipc_table_destroy(msg_ids(ns));
}

void msg_proc_register(void) {
  ipc_proc_register("sysvipc/msg",
                    "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      "
                    "stime      rtime      ctime\n",
                    IPC_MSG_TABLE, msg_proc_show);
}

long msg_get(int key, int flags) {
  struct ipc_namespace *ns = current_ipc_ns();
  struct ipc_get_params params = {key, flags, 0};
  return ipc_get_or_create(ns, msg_ids(ns), &msg_get_ops, &params);
}

long msg_send_call(int id, void __user *buf, size_t size, int flags) {
  s32 type;
  if (_copy_from_user(&type, buf, sizeof(type))) return -EFAULT;
  // size covers the text alone; the text starts right after the 4-byte type.
  return msg_send(id, type, (const char __user *)buf + sizeof(s32), size, flags);
}

long msg_receive_call(int id, void __user *buf, size_t size, long type, int flags) {
  return msg_receive(id, buf, size, type, flags, msg_fill_standard);
}

long msg_control(int id, int cmd, void __user *buf, int version) {
  if (id < 0 || cmd < 0) return -EINVAL;
  struct ipc_namespace *ns = current_ipc_ns();
  switch (cmd) {
  case IPC_STAT:
  case MSG_INDEX_STAT:
  case MSG_INDEX_STAT_UNCHECKED: return msg_status(ns, id, cmd, buf, version);
  case IPC_LIMITS:
  case MSG_USAGE: return msg_limits(ns, cmd, buf);
  case IPC_SET:
  case IPC_RMID: return msg_set_or_remove(ns, id, cmd, buf, version);
  default: return -EINVAL;
  }
}

long msg_control_old(int id, int cmd, void __user *buf) {
  // Run as its own step, since it is given cmd by address and the call below must see the command
  // as it leaves it.
  int version = ipc_split_version(&cmd);
  return msg_control(id, cmd, buf, version);
}

// key, flags.
extern "C" long sys_msgget(struct saved_regs *regs) { return msg_get((int)regs->bx, (int)regs->cx); }
// identifier, buffer, text size, flags.
extern "C" long sys_msgsnd(struct saved_regs *regs) {
  return msg_send_call((int)regs->bx, (void __user *)regs->cx, (size_t)regs->dx, (int)regs->si);
}
// identifier, buffer, buffer text size, type, flags.
extern "C" long sys_msgrcv(struct saved_regs *regs) {
  return msg_receive_call((int)regs->bx, (void __user *)regs->cx, (size_t)regs->dx, (long)regs->si, (int)regs->di);
}
// identifier, command, buffer (64-bit layouts).
extern "C" long sys_msgctl(struct saved_regs *regs) {
  return msg_control((int)regs->bx, (int)regs->cx, (void __user *)regs->dx, IPC_VERSION_64);
}
