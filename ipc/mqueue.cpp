// POSIX message queues: the "mqueue" filesystem whose files are queues of
// prioritised messages, the open, unlink, send, receive, notify and
// attribute calls on the namespace's internal mount, blocking with a
// direct hand-over between senders and receivers, one-shot notification
// and the status line a queue file reads as.
#include "nolvo/kernel.h"
#include "net/netlink.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/read_write.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/time.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/wait.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "util.h"

// Implements message queues as inodes of an in-memory filesystem, with an internal mount for each
// IPC namespace. Each queue keeps its messages in a red-black tree by priority and its sleepers on
// two lists. A send hands its message to a waiting receiver, or inserts it and fires the
// notification; a receive takes the top message, then lets a waiting sender's message in. The
// queue's own lock guards contents, waiters and registration, while mq_lock guards the user's byte
// charge and the namespace's queue count, which eviction gives back.
#define MQUEUE_MAGIC 0x19800202u
#define MQ_PRIO_MAX 32768
// Ceilings for callers with CAP_SYS_RESOURCE; others are held to the namespace's limits.
#define MQ_HARD_MSGS 65536
#define MQ_HARD_MSGSIZE 16777216
// The directory's size is counted in these units: 40 when empty, 60 with one queue.
#define MQ_DIRENT_SIZE 20
#define MQ_FILE_SIZE 80
#define MQ_NODE_SIZE 24  // what a priority node is charged as
#define MQ_MSG_SIZE 24   // what a message header is charged as
#define RLIMIT_MSGQUEUE 12

// Indexes into mq_info's waiters array.
#define MQ_SEND 0
#define MQ_RECV 1
#define MQ_STATE_WAITING 0
#define MQ_STATE_READY 1

// mq_notify_call's range check relies on these running from 0 with NOTIFY_THREAD the highest.
#define NOTIFY_SIGNAL 0
#define NOTIFY_NONE 1
#define NOTIFY_THREAD 2
// The last of these bytes, index 31, is overwritten with the mark, so 31 bytes of the caller's
// cookie come back unchanged.
#define NOTIFY_COOKIE_LEN 32

namespace {

// Serves both as the user layout and as the stored attributes. In the stored copy mq_flags stays
// 0, because non-blocking mode belongs to the open file; mq_attributes_call fills it in on the way
// out.
struct mq_attr_user {
  s32 mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs;
  s32 reserved[4];
};
static_assert(sizeof(mq_attr_user) == 32);

// The meaning of the fields depends on notify. For a signal, signo is the signal and value is
// delivered with it; for a thread, signo is a netlink socket's descriptor and value is the user
// address of the cookie.
struct sigevent_user {
  u32 value;
  s32 signo;
  s32 notify;
  u32 data[13];
};
static_assert(sizeof(sigevent_user) == 64 && __builtin_offsetof(sigevent_user, notify) == 8);

// One node stands for one priority in use and holds its messages in arrival order. A node left
// without messages is taken out of the tree, so the top node has something to deliver.
struct prio_node {
  struct rb_tree_node node;
  struct list_head messages;
  int priority;
};
static_assert(sizeof(prio_node) == 24);

// Lives on the stack of the sleeping caller, so a waker must not touch it once state says ready. A
// sender fills message before sleeping; a receiver finds it filled on waking.
struct mq_wait_entry {
  struct list_head link;
  struct task_struct *task;
  struct ipc_message *message;
  int state;
};

struct mq_info {
  spinlock_t lock;
  struct wait_queue_head wait_q;  // "&info->wait_q"
  struct rb_tree_root prio_tree;
  // The rightmost tree node, which is the highest priority in use; null when the queue is empty.
  // It spares a walk down the tree on each receive.
  struct rb_tree_node *top_node;
  // At most one node kept ready, so that an insertion under the spinlock rarely needs an atomic
  // allocation.
  struct prio_node *spare_node;
  struct mq_attr_user attr;
  u32 notify_value;
  int notify_signo;
  int notify_kind;
  // Non-null means the single registration slot is taken; the other notify fields count only while
  // it is set.
  struct pid *notify_registrant;
  struct user_namespace *notify_owner_ns;
  // The registrant's exec counter at registration, compared before a signal is sent.
  u64 notify_exec_id;
  struct sock *notify_sock;           // thread notification: the netlink socket
  struct skbuff *notify_cookie;       // and the cookie charged to it
  // Set only once the charge has been made, so eviction can tell whether there is anything to give
  // back.
  struct user_struct *charged_user;
  unsigned long charged_bytes;
  // Each list is ordered by task priority, and the first entry is served first.
  struct list_head waiters[2];
  // The sum of the text sizes only, without headers or nodes; the status line shows it as QSIZE.
  unsigned long queued_bytes;
  struct inode vfs_inode;
};

struct mq_fs_context {
  struct ipc_namespace *ns;
  bool newns;  // the namespace's own internal mount
};

struct kmem_cache *mqueue_inode_cachep;
extern const struct file_ops mqueue_file_ops;
extern const struct inode_ops mqueue_dir_inode_ops;
extern const struct super_ops mqueue_super_ops;

struct mq_info *MQUEUE_I(struct inode *inode) { return container_of(inode, struct mq_info, vfs_inode); }

// Returns the namespace with a reference the caller must drop, or null once mq_ns_clear_sb has cut
// the superblock off. It takes mq_lock itself, so it must not be called with that lock held.
struct ipc_namespace *ns_of_sb_get(struct super_block *sb) {
  spin_lock(&mq_lock);
  struct ipc_namespace *ns = (struct ipc_namespace *)sb->s_fs_private;
  if (ns) ipc_ns_get(ns);
  spin_unlock(&mq_lock);
  return ns;
}

// Only a send passes modify; receives, status reads and attribute or notification changes leave
// the modification time alone.
void touch_times(struct inode *inode, bool modify) {
  struct sec_nsec64 now = current_time(inode);
  inode->i_atime = inode->i_ctime = now;
  if (modify) inode->i_mtime = now;
}

// ---- the message store ----------------------------------------------------------------------

int msg_insert(struct ipc_message *msg, struct mq_info *info) {
  struct rb_tree_node **p = &info->prio_tree.node, *parent = nullptr;
  // Stays true only if the descent never turns left, which means the new priority is above all
  // present. With 5 at the root and 9 to its right, 12 goes right twice and becomes the top, while
  // 7 turns left at 9 and does not.
  bool rightmost = true;
  struct prio_node *leaf;
  while (*p) {
    parent = *p;
    leaf = container_of(parent, struct prio_node, node);
    if (leaf->priority == msg->type) goto insert_msg;
    if (msg->type < leaf->priority) {
      p = &parent->left;
      rightmost = false;
    } else {
      p = &parent->right;
    }
  }
  // The spare is used up first; queue_send and queue_receive try to refill it before they take the
  // lock.
  if (info->spare_node) {
    leaf = info->spare_node;
    info->spare_node = nullptr;
  } else {
    // The queue's spinlock is held, so the allocation may not sleep. On failure nothing has been
    // linked or counted yet, and the queue is unchanged.
    leaf = (struct prio_node *)kmalloc(sizeof(*leaf), GFP_ATOMIC);
    if (!leaf) return -ENOMEM;
  }
  INIT_LIST_HEAD(&leaf->messages);
  leaf->priority = msg->type;
  if (rightmost) info->top_node = &leaf->node;
  rb_link_node(&leaf->node, parent, p);
  rb_insert_color(&leaf->node, &info->prio_tree);
insert_msg:
  info->attr.mq_curmsgs++;
  info->queued_bytes += msg->text_size;
  // Adding at the tail while msg_get takes from the head keeps messages of equal priority in
  // arrival order.
  list_add_tail(&msg->link, &leaf->messages);
  return 0;
}

void node_erase(struct prio_node *leaf, struct mq_info *info) {
  // The predecessor must be found while the node is still linked, so this comes before rb_erase.
  // It is null when the last node goes.
  if (&leaf->node == info->top_node) info->top_node = rb_prev(&leaf->node);
  rb_erase(&leaf->node, &info->prio_tree);
  // One node is kept for the next insertion, and further ones are freed.
  if (info->spare_node)
    kfree(leaf);
  else
    info->spare_node = leaf;
}

// The oldest message of the highest priority, or null when there is none.
struct ipc_message *msg_get(struct mq_info *info) {
  // Goes round again only after dropping an empty node; otherwise the first pass returns.
  for (;;) {
    struct rb_tree_node *top = info->top_node;
    if (!top) {
      if (info->attr.mq_curmsgs) {
        pr_warn_once("Inconsistency in POSIX message queue, no tree element, but supposedly messages "
                     "should exist!\n");
        info->attr.mq_curmsgs = 0;
      }
      return nullptr;
    }
    struct prio_node *leaf = container_of(top, struct prio_node, node);
    if (list_empty(&leaf->messages)) {
      pr_warn_once("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented "
                   "lazy leaf delete!\n");
      node_erase(leaf, info);
      continue;
    }
    struct ipc_message *msg = list_first_entry(&leaf->messages, struct ipc_message, link);
    list_del(&msg->link);
    // Dropping the node with its last message moves top_node to the next lower priority.
    if (list_empty(&leaf->messages)) node_erase(leaf, info);
    info->attr.mq_curmsgs--;
    info->queued_bytes -= msg->text_size;
    return msg;
  }
}

// ---- inodes --------------------------------------------------------------------------------------

struct inode *mqueue_alloc_inode(struct super_block *) {
  struct mq_info *info = (struct mq_info *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);
  return info ? &info->vfs_inode : nullptr;
}

void mqueue_free_inode(struct inode *inode) { kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode)); }

// The end of a queue, once its name and its last open file are gone. Directories carry no queue
// state and are only cleared. Messages are unhooked under the lock but freed after it, which keeps
// the locked section short.
void mqueue_evict_inode(struct inode *inode) {
  if (S_ISDIR(inode->i_mode)) {
    clear_inode(inode);
    return;
  }
  struct mq_info *info = MQUEUE_I(inode);
  struct list_head drained;
  INIT_LIST_HEAD(&drained);
  spin_lock(&info->lock);
  struct ipc_message *msg;
  while ((msg = msg_get(info))) list_add_tail(&msg->link, &drained);
  kfree(info->spare_node);
  info->spare_node = nullptr;
  spin_unlock(&info->lock);
  struct ipc_message *tmp;
  list_for_each_entry_safe(msg, tmp, &drained, link) ipc_message_free(msg);
  // Null for an inode that mqueue_get_inode gave up on before charging; there mqueue_create_attr
  // lowers the queue count itself, so it is not lowered twice.
  if (info->charged_user) {
    // Fetched before mq_lock is taken, since the lookup uses that lock. If the namespace is
    // already cut off, the user's bytes are still returned and only the count is skipped.
    struct ipc_namespace *ns = ns_of_sb_get(inode->i_sb);
    spin_lock(&mq_lock);
    info->charged_user->mqueue_bytes -= (u32)info->charged_bytes;
    if (ns) ns->mq_queue_count--;
    spin_unlock(&mq_lock);
    user_struct_put(info->charged_user);
    info->charged_user = nullptr;
    ipc_ns_put(ns);
  }
  clear_inode(inode);
}

// The attributes of a new queue, checked against the limits: 0 or an error.
int attr_check(struct ipc_namespace *ns, struct mq_attr_user *attr, unsigned long *charge) {
  if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0) return -EINVAL;
  if (capable(CAP_SYS_RESOURCE)) {
    if (attr->mq_maxmsg > MQ_HARD_MSGS || attr->mq_msgsize > MQ_HARD_MSGSIZE) return -EINVAL;
  } else if ((u32)attr->mq_maxmsg > ns->mq_limit_msgs || (u32)attr->mq_msgsize > ns->mq_limit_msgsize) {
    return -EINVAL;
  }
  // Computed in 64 bits because both factors may pass their own limits and still be too large
  // together: 65536 messages of 65536 bytes make 2^32, one more than the largest charge allowed,
  // and give -EOVERFLOW.
  u64 text = (u64)(u32)attr->mq_maxmsg * (u32)attr->mq_msgsize;
  if (text > 0xffffffffull) return -EOVERFLOW;
  // Charges the worst case, a separate priority node for each message, up to the number of
  // priorities. For 10 messages of 8192 bytes this is 240 + 240, and with 81920 of text the charge
  // is 82400.
  u64 tree = (u64)(u32)attr->mq_maxmsg * MQ_MSG_SIZE + (u64)min(attr->mq_maxmsg, MQ_PRIO_MAX) * MQ_NODE_SIZE;
  if (text + tree > 0xffffffffull) return -EOVERFLOW;
  *charge = (unsigned long)(text + tree);
  return 0;
}

struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ns, unsigned short mode,
                               struct mq_attr_user *attr) {
  struct mq_attr_user defaults = {};
  unsigned long charge = 0;
  if (S_ISREG(mode)) {
    // Without attributes the namespace defaults apply, cut down to its limits so that a default
    // set above a limit does not make each such creation fail.
    if (!attr) {
      defaults.mq_maxmsg = (s32)min(ns->mq_limit_msgs, ns->mq_default_msgs);
      defaults.mq_msgsize = (s32)min(ns->mq_limit_msgsize, ns->mq_default_msgsize);
      attr = &defaults;
    }
    // Checked before the inode exists, so a refusal needs no cleaning up.
    int err = attr_check(ns, attr, &charge);
    if (err) return (struct inode *)ERR_PTR(err);
  }
  struct inode *inode = new_inode(sb);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  inode->i_ino = get_next_ino();
  inode->i_mode = mode;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  if (S_ISREG(mode)) {
    struct mq_info *info = MQUEUE_I(inode);
    inode->i_fop = &mqueue_file_ops;
    inode->i_size = MQ_FILE_SIZE;
    // All of this must be set before the iput below can run, because eviction drains the tree and
    // frees the spare node. The slab constructor prepares only the embedded inode.
    init_waitqueue_head(&info->wait_q);
    INIT_LIST_HEAD(&info->waiters[MQ_SEND]);
    INIT_LIST_HEAD(&info->waiters[MQ_RECV]);
    info->prio_tree.node = nullptr;
    info->top_node = nullptr;
    info->spare_node = nullptr;
    info->notify_registrant = nullptr;
    info->notify_owner_ns = nullptr;
    info->notify_kind = 0;
    info->notify_signo = 0;
    info->notify_value = 0;
    info->notify_exec_id = 0;
    info->notify_sock = nullptr;
    info->notify_cookie = nullptr;
    info->charged_user = nullptr;
    info->charged_bytes = 0;
    info->queued_bytes = 0;
    memset(&info->attr, 0, sizeof(info->attr));
    info->attr.mq_maxmsg = attr->mq_maxmsg;
    info->attr.mq_msgsize = attr->mq_msgsize;
    struct user_struct *user = current_cred()->user;
    spin_lock(&mq_lock);
    // The sum is made in 64 bits so it cannot wrap past the limit. Test and addition share one
    // hold of mq_lock, so two creations cannot both use the same remaining room.
    if ((u64)user->mqueue_bytes + charge > current_rlimit(RLIMIT_MSGQUEUE)) {
      spin_unlock(&mq_lock);
      iput(inode);
      return (struct inode *)ERR_PTR(-EMFILE);
    }
    user->mqueue_bytes += (u32)charge;
    spin_unlock(&mq_lock);
    // Recorded only after the charge succeeded; the inode dropped above still had a null
    // charged_user, so its eviction returned nothing.
    info->charged_bytes = charge;
    info->charged_user = user_struct_get(user);
  } else if (S_ISDIR(mode)) {
    // A directory has one link more than a file, for its own "." entry.
    inc_nlink(inode);
    inode->i_size = 2 * MQ_DIRENT_SIZE;
    inode->i_op = &mqueue_dir_inode_ops;
    inode->i_fop = &simple_dir_operations;
  }
  return inode;
}

int mqueue_create_attr(struct dentry *dentry, unsigned short mode, struct mq_attr_user *attr) {
  struct inode *dir = dentry->d_parent->d_inode;
  struct ipc_namespace *ns = ns_of_sb_get(dir->i_sb);
  if (!ns) return -EACCES;  // its namespace is going away
  int err = 0;
  spin_lock(&mq_lock);
  // The slot is reserved under mq_lock before the inode is built, since building it may sleep.
  // Callers with CAP_SYS_RESOURCE may go past the limit but are still counted.
  if (ns->mq_queue_count >= ns->mq_limit_queues && !capable(CAP_SYS_RESOURCE))
    err = -ENOSPC;
  else
    ns->mq_queue_count++;
  spin_unlock(&mq_lock);
  if (!err) {
    struct inode *inode = mqueue_get_inode(dir->i_sb, ns, mode, attr);
    if (IS_ERR(inode)) {
      err = (int)PTR_ERR(inode);
      spin_lock(&mq_lock);
      // Gives back the slot reserved above, as the failed inode does not do it.
      ns->mq_queue_count--;
      spin_unlock(&mq_lock);
    } else {
      dir->i_size += MQ_DIRENT_SIZE;
      dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
      d_instantiate(dentry, inode);
      // This extra reference pins the name in memory, where there is no disk to reload it from.
      // mqueue_unlink drops it, or kill_litter_super when the filesystem goes.
      dget(dentry);
    }
  }
  ipc_ns_put(ns);
  return err;
}

// Creation through an ordinary open on a mounted instance has no way to pass attributes, so the
// queue gets the defaults.
int mqueue_create(struct inode *, struct dentry *dentry, unsigned short mode, bool) {
  return mqueue_create_attr(dentry, mode, nullptr);
}

// Removes only the name. Open descriptors keep the inode, so the queue goes on working for them
// and its charge is returned at eviction.
int mqueue_unlink(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
  dir->i_size -= MQ_DIRENT_SIZE;
  drop_nlink(inode);
  dput(dentry);
  return 0;
}

// ---- notification --------------------------------------------------------------------------------------

// The last byte of a thread notification's cookie tells what happened.
constexpr u8 NOTIFY_WOKENUP = 1;
constexpr u8 NOTIFY_REMOVED = 2;

// Sends the cookie of a thread notification, marked, to its socket.
void notify_send_cookie(struct mq_info *info, u8 mark) {
  // The user's own last cookie byte is replaced here, after the rest was copied at registration.
  info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = mark;
  // Delivery uses up both the cookie and the socket reference, hence the nulls that follow.
  netlink_deliver_skb_and_put(info->notify_sock, info->notify_cookie);
  info->notify_sock = nullptr;
  info->notify_cookie = nullptr;
}

// Drops the registration.
void notification_clear(struct mq_info *info) {
  // Does not deal with a thread notification's socket and cookie; they must have been sent before
  // this is called.
  put_pid(info->notify_registrant);
  put_user_ns(info->notify_owner_ns);
  info->notify_registrant = nullptr;
  info->notify_owner_ns = nullptr;
}

// Removes the registration; a thread notification's socket is told.
void notification_remove(struct mq_info *info) {
  if (info->notify_registrant && info->notify_kind == NOTIFY_THREAD) notify_send_cookie(info, NOTIFY_REMOVED);
  notification_clear(info);
}

// After an insertion: fires once on the step from empty to one message.
void notify_fire(struct mq_info *info) {
  // A count of 1 after an insertion means the queue was empty before. Messages handed straight to
  // a waiting receiver do not come through here and leave the registration in place.
  if (info->notify_registrant && info->attr.mq_curmsgs == 1) {
    if (info->notify_kind == NOTIFY_SIGNAL && info->notify_signo) {
      struct task_struct *task = pid_task(info->notify_registrant, PIDTYPE_TGID);
      // If the registering process has since executed another program, the signal is withheld, as
      // that program did not ask for it.
      if (task && task->self_exec_seq == info->notify_exec_id) {
        struct signal_info sig;
        memset(&sig, 0, sizeof(sig));
        sig.signo = info->notify_signo;
        sig.code = SI_MESGQ;
        struct pid *registrant = info->notify_registrant;
        // The sender's process id is translated to the registrant's pid namespace, and the user id
        // below to its user namespace, since the registrant is the one who reads them.
        sig.rt.pid = task_tgid_nr_ns(current_task, registrant->numbers[registrant->level].ns);
        sig.rt.uid = from_kuid_munged(info->notify_owner_ns, current_cred()->uid);
        sig.rt.value = info->notify_value;
        signal_send_with_lock(info->notify_signo, &sig, task, PIDTYPE_TGID);
      }
    } else if (info->notify_kind == NOTIFY_THREAD) {
      notify_send_cookie(info, NOTIFY_WOKENUP);
    }
    // The registration is used up even when no signal was sent, as with NOTIFY_NONE, signal 0 or a
    // vanished process.
    notification_clear(info);
  }
  // Pollers are woken on each insertion, whether or not there was a registration.
  wake_up_interruptible(&info->wait_q);
}

// ---- waiting -------------------------------------------------------------------------------------------

// Queued in front of the first waiter of lower priority; released without
// the queue lock.  0 when handed a message (or room), else an error.
int wait_sleep(struct mq_info *info, int which, const s64 *expires, struct mq_wait_entry *entry) {
  struct mq_wait_entry *walk;
  struct list_head *before = &info->waiters[which];
  list_for_each_entry(walk, &info->waiters[which], link) {
    // A larger number means lower priority. The strict comparison keeps equals in arrival order:
    // with 100, 120, 120 waiting, a newcomer at 110 goes before the first 120 and one at 120 goes
    // last.
    if (walk->task->active_prio > current_task->active_prio) {
      before = &walk->link;
      break;
    }
  }
  list_add_tail(&entry->link, before);
  int ret;
  for (;;) {
    // The state is set before the lock is dropped, so a wake-up arriving between the unlock and
    // the sleep is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock(&info->lock);
    int slept = schedule_hrtimeout_range_clock(expires, 0, HRT_ABS, CLOCK_REALTIME);
    // Pairs with the release store in make_ready: seeing ready here also makes the message pointer
    // visible, so the lock is not needed.
    if (__atomic_load_n(&entry->state, __ATOMIC_ACQUIRE) == MQ_STATE_READY) return 0;
    spin_lock(&info->lock);
    // A waker may have finished between the first look and the lock. It has then already unlinked
    // the entry, and unlinking it again below would damage the list.
    if (READ_ONCE(entry->state) == MQ_STATE_READY) {
      spin_unlock(&info->lock);
      return 0;
    }
    // Tested before the time-out, so a pending signal wins when both have happened.
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    // Zero means the time ran out; any other wake-up without a hand-over goes back to sleep.
    if (slept == 0) {
      ret = -ETIMEDOUT;
      break;
    }
  }
  // Still waiting with the lock held, so the entry is on the list and no waker can hand it
  // anything afterwards.
  list_del(&entry->link);
  spin_unlock(&info->lock);
  return ret;
}

// Called with the queue lock held. The ready store must be the last access to the entry: the
// sleeper may see it without taking the lock and return, and the entry on its stack is then gone.
void make_ready(struct mq_wait_entry *entry, struct wake_queue_list *wq) {
  list_del(&entry->link);
  wake_queue_add(wq, entry->task);
  __atomic_store_n(&entry->state, MQ_STATE_READY, __ATOMIC_RELEASE);
}

// After a receive: the first waiting sender's message enters the queue.
void pipelined_receive(struct mq_info *info, struct wake_queue_list *wq) {
  // With no sender waiting there is now free room, which pollers waiting to write want to know.
  // Otherwise the room is refilled at once and the queue stays full.
  if (list_empty(&info->waiters[MQ_SEND])) {
    wake_up_interruptible(&info->wait_q);
    return;
  }
  struct mq_wait_entry *sender = list_first_entry(&info->waiters[MQ_SEND], struct mq_wait_entry, link);
  // If no node can be had, the sender simply stays asleep with its message. No notification is
  // fired for a message that enters this way.
  if (msg_insert(sender->message, info)) return;
  make_ready(sender, wq);
}

// The absolute time-out of a call: 0 with *expires set (or null for none), or an error.
int timeout_get(unsigned long uaddr, bool time32, s64 *expires, const s64 **out) {
  *out = nullptr;
  // No address means no time-out, and *out stays null so that the sleep has no limit.
  if (!uaddr) return 0;
  struct sec_nsec64 ts;
  int err = time32 ? get_old_timespec32(&ts, (const struct old_timespec32 __user *)uaddr)
                   : get_timespec64(&ts, (const struct user_timespec64 __user *)uaddr);
  if (err) return -EFAULT;
  if (!timespec64_valid(&ts)) return -EINVAL;
  // A time this far off counts as none, which also keeps values of that size out of the conversion
  // to nanoseconds.
  if (ts.tv_sec >= TIME_SEC_MAX) return 0;  // never
  *expires = timespec64_to_ns(&ts);
  *out = expires;
  return 0;
}

struct file *queue_file_get(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return nullptr;
  // The operations table identifies a queue file. Without this test MQUEUE_I would treat the inode
  // of some other filesystem as being inside an mq_info.
  if (file->f_op != &mqueue_file_ops) {
    fput(file);
    return nullptr;
  }
  return file;
}

long queue_send(int fd, const char __user *text, size_t len, unsigned int prio, const s64 *expires) {
  if (prio >= MQ_PRIO_MAX) return -EINVAL;
  struct file *file = queue_file_get(fd);
  if (!file) return -EBADF;
  long ret;
  struct inode *inode = file_inode(file);
  struct mq_info *info = MQUEUE_I(inode);
  struct prio_node *fresh = nullptr;
  struct ipc_message *msg = nullptr;
  DEFINE_WAKE_QUEUE(wq);
  if (!(file->f_mode & FM_WRITE)) {
    ret = -EBADF;
    goto out_fput;
  }
  // Read without the lock, as the message size is fixed when the queue is created.
  if (len > (size_t)info->attr.mq_msgsize) {
    ret = -EMSGSIZE;
    goto out_fput;
  }
  // Copied before the lock is taken, because touching user memory may sleep.
  msg = ipc_message_copy_in(text, len);
  if (IS_ERR(msg)) {
    ret = PTR_ERR(msg);
    msg = nullptr;
    goto out_fput;
  }
  msg->type = (int)prio;
  msg->text_size = (u32)len;
  // Allocated in advance, where sleeping is allowed. The look at spare_node is only a hint and is
  // repeated under the lock; a node not needed is freed at the end. Failure is tolerated, as
  // msg_insert can try again itself.
  if (!info->spare_node) fresh = (struct prio_node *)kmalloc(sizeof(*fresh), GFP_KERNEL);
  spin_lock(&info->lock);
  if (!info->spare_node && fresh) {
    info->spare_node = fresh;
    fresh = nullptr;
  }
  // The queue is full. Both branches release the lock, and wait_sleep does so on each of its
  // returns.
  if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
    if (file->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      spin_unlock(&info->lock);
    } else {
      struct mq_wait_entry wait;
      wait.task = current_task;
      wait.message = msg;
      wait.state = MQ_STATE_WAITING;
      ret = wait_sleep(info, MQ_SEND, expires, &wait);
      if (!ret) msg = nullptr;  // a receiver took it into the queue
    }
    goto out_free;
  }
  // Receivers sleep only when the queue is empty, so handing over directly overtakes no stored
  // message and needs no tree node.
  if (!list_empty(&info->waiters[MQ_RECV])) {
    struct mq_wait_entry *receiver = list_first_entry(&info->waiters[MQ_RECV], struct mq_wait_entry, link);
    // Must be set before make_ready publishes the ready state, since the receiver reads it without
    // the lock.
    receiver->message = msg;
    make_ready(receiver, &wq);
    msg = nullptr;
    ret = 0;
  } else {
    ret = msg_insert(msg, info);
    if (!ret) {
      msg = nullptr;
      notify_fire(info);
    }
  }
  if (!ret) touch_times(inode, true);
  spin_unlock(&info->lock);
  // Run after the unlock, so that the woken task does not at once run into the held lock.
  wake_queue_run(&wq);
out_free:
  // Non-null only when nobody took the message over: a full queue, a failed wait or a failed
  // insertion.
  if (msg) ipc_message_free(msg);
  kfree(fresh);
out_fput:
  fput(file);
  return ret;
}

long queue_receive(int fd, char __user *buf, size_t len, unsigned int __user *uprio, const s64 *expires) {
  struct file *file = queue_file_get(fd);
  if (!file) return -EBADF;
  long ret;
  struct inode *inode = file_inode(file);
  struct mq_info *info = MQUEUE_I(inode);
  struct prio_node *fresh = nullptr;
  struct ipc_message *msg = nullptr;
  DEFINE_WAKE_QUEUE(wq);
  if (!(file->f_mode & FM_READ)) {
    ret = -EBADF;
    goto out_fput;
  }
  // The buffer must hold the largest message the queue allows, whatever the next one's size. With
  // a size of 8192 a buffer of 100 bytes is refused even if a 10-byte message is waiting.
  if (len < (size_t)info->attr.mq_msgsize) {
    ret = -EMSGSIZE;
    goto out_fput;
  }
  // A receive may also need a node, because pipelined_receive inserts the message of a waiting
  // sender.
  if (!info->spare_node) fresh = (struct prio_node *)kmalloc(sizeof(*fresh), GFP_KERNEL);
  spin_lock(&info->lock);
  if (!info->spare_node && fresh) {
    info->spare_node = fresh;
    fresh = nullptr;
  }
  msg = info->attr.mq_curmsgs ? msg_get(info) : nullptr;
  if (!msg) {
    if (file->f_flags & O_NONBLOCK) {
      spin_unlock(&info->lock);
      ret = -EAGAIN;
    } else {
      struct mq_wait_entry wait;
      wait.task = current_task;
      wait.message = nullptr;
      wait.state = MQ_STATE_WAITING;
      ret = wait_sleep(info, MQ_RECV, expires, &wait);
      // On success the sender has put its message straight into the wait entry; it was never in
      // the tree.
      msg = ret ? nullptr : wait.message;
    }
  } else {
    touch_times(inode, false);
    // Runs under the same hold of the lock as msg_get, so the freed place goes to the
    // longest-entitled sender and not to a newcomer.
    pipelined_receive(info, &wq);
    spin_unlock(&info->lock);
    wake_queue_run(&wq);
    ret = 0;
  }
  if (!ret) {
    // The result is the text length, so an empty message gives 0. The copy is made after the lock
    // is released, and the message is used up even if the copy fails.
    ret = msg->text_size;
    if ((uprio && _copy_to_user(uprio, &msg->type, sizeof(u32))) || ipc_message_copy_out(buf, msg, msg->text_size))
      ret = -EFAULT;
    ipc_message_free(msg);
  }
  kfree(fresh);
out_fput:
  fput(file);
  return ret;
}

// ---- queue files --------------------------------------------------------------------------------------------

ssize_t mqueue_read_file(struct file *file, char *buf, size_t count, loff_t *pos) {
  struct inode *inode = file_inode(file);
  struct mq_info *info = MQUEUE_I(inode);
  char text[MQ_FILE_SIZE];
  spin_lock(&info->lock);
  // The line is composed under the lock for a consistent picture and copied out after it. At the
  // padded widths it takes 60 characters of the 80 in the buffer.
  bool registered = info->notify_registrant != nullptr;
  snprintf(text, sizeof(text), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->queued_bytes,
           registered ? info->notify_kind : 0,
           (registered && info->notify_kind == NOTIFY_SIGNAL) ? info->notify_signo : 0,
           pid_vnr(info->notify_registrant));
  spin_unlock(&info->lock);
  ssize_t ret = simple_read_from_buffer(buf, count, pos, text, strlen(text));
  // The access time changes only when bytes were delivered, not at end of file.
  if (ret <= 0) return ret;
  spin_lock(&info->lock);
  touch_times(inode, false);
  spin_unlock(&info->lock);
  return ret;
}

int mqueue_flush_file(struct file *file, void *) {
  struct mq_info *info = MQUEUE_I(file_inode(file));
  spin_lock(&info->lock);
  // Flush runs each time a descriptor is closed, so closing any descriptor of this queue in the
  // registered process drops its registration, even if others stay open.
  if (info->notify_registrant && info->notify_registrant == task_pid_ptr(current_task, PIDTYPE_TGID))
    notification_remove(info);
  spin_unlock(&info->lock);
  return 0;
}

unsigned int mqueue_poll_file(struct file *file, struct poll_table *table) {
  struct mq_info *info = MQUEUE_I(file_inode(file));
  // Joined before the state is looked at, so a change that comes right after the look still wakes
  // the poller.
  poll_wait(file, &info->wait_q, table);
  unsigned int mask = 0;
  spin_lock(&info->lock);
  if (info->attr.mq_curmsgs) mask |= POLLIN | POLLRDNORM;
  // A queue that is partly filled reports both readable and writable.
  if (info->attr.mq_curmsgs < info->attr.mq_maxmsg) mask |= POLLOUT | POLLWRNORM;
  spin_unlock(&info->lock);
  return mask;
}

const struct file_ops mqueue_file_ops = {
    .llseek = default_llseek,
    .read = mqueue_read_file,
    .poll = mqueue_poll_file,
    .flush = mqueue_flush_file,
};

const struct inode_ops mqueue_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = mqueue_create,
    .unlink = mqueue_unlink,
};

// Inodes are deleted as soon as they are unused instead of being cached, which is when a queue's
// messages and charges are released.
const struct super_ops mqueue_super_ops = {
    .alloc_inode = mqueue_alloc_inode,
    .free_inode = mqueue_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = mqueue_evict_inode,
    .statfs = simple_statfs,
};

// ---- the filesystem ---------------------------------------------------------------------------------------

int mqueue_fill_super(struct super_block *sb, struct fs_context *fc) {
  struct mq_fs_context *ctx = (struct mq_fs_context *)fc->fs_private;
  sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
  sb->s_fs_private = ctx->ns;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = MQUEUE_MAGIC;
  sb->s_op = &mqueue_super_ops;
  // The sticky bit with mode 0777 lets any user create queues, while removal is left to the owner,
  // as in a shared temporary directory.
  struct inode *inode = mqueue_get_inode(sb, ctx->ns, S_IFDIR | S_ISVTX | 0777, nullptr);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  sb->s_root = d_make_root(inode);
  return sb->s_root ? 0 : -ENOMEM;
}

int mqueue_get_tree(struct fs_context *fc) {
  struct mq_fs_context *ctx = (struct mq_fs_context *)fc->fs_private;
  // The namespace's own mount gets a superblock of its own; every other
  // mount of the namespace shares that one.
  if (ctx->newns) return get_tree_nodev(fc, mqueue_fill_super);
  return get_tree_keyed(fc, mqueue_fill_super, ctx->ns);
}

void mqueue_fs_context_free(struct fs_context *fc) {
  struct mq_fs_context *ctx = (struct mq_fs_context *)fc->fs_private;
  // There is no context when mqueue_init_fs_context failed to allocate it.
  if (!ctx) return;
  ipc_ns_put(ctx->ns);
  kfree(ctx);
}

const struct fs_context_callbacks mqueue_context_ops = {
    .free = mqueue_fs_context_free,
    .get_tree = mqueue_get_tree,
};

int mqueue_init_fs_context(struct fs_context *fc) {
  struct mq_fs_context *ctx = (struct mq_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  ctx->ns = ipc_ns_get(current_ipc_ns());
  // Swaps the caller's user namespace for the one owning the IPC namespace, so privileges over the
  // mount are judged there.
  put_user_ns(fc->user_ns);
  fc->user_ns = get_user_ns(ctx->ns->owner_ns);
  fc->fs_private = ctx;
  fc->ops = &mqueue_context_ops;
  return 0;
}

struct fs_type mqueue_fs_type = {
    .name = "mqueue",
    .flags = fs_type_userns_mountable,
    .init_fs_context = mqueue_init_fs_context,
    .kill_sb = kill_litter_super,
};

struct mount *mq_create_mount(struct ipc_namespace *ns) {
  struct fs_context *fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
  if (IS_ERR(fc)) return ERR_CAST<struct mount>(fc);
  struct mq_fs_context *ctx = (struct mq_fs_context *)fc->fs_private;
  // Makes mqueue_get_tree build a new superblock instead of looking one up by namespace.
  ctx->newns = true;
  // mqueue_init_fs_context chose the caller's namespace, but the mount is for ns, which may still
  // be under construction; the reference is exchanged.
  ipc_ns_put(ctx->ns);
  // The context holds its reference only while mounting: the superblock
  // keeps no reference on the namespace that owns it.
  ctx->ns = ipc_ns_get(ns);
  put_user_ns(fc->user_ns);
  fc->user_ns = get_user_ns(ns->owner_ns);
  struct mount *mnt = fc_mount(fc);
  put_fs_context(fc);
  if (!IS_ERR(mnt)) mnt->mnt_ns = MNT_NS_INTERNAL;
  return mnt;
}

// The slab constructor, run when an object is first made and not on each allocation. Per-queue
// fields therefore have to be set again in mqueue_get_inode.
void mq_inode_once(void *obj) {
  struct mq_info *info = (struct mq_info *)obj;
  inode_init_once(&info->vfs_inode);
}

// ---- the calls ---------------------------------------------------------------------------------------------

long mq_open_call(const char __user *uname, int oflag, unsigned short mode, const struct mq_attr_user __user *uattr) {
  struct mq_attr_user attr;
  if (uattr && _copy_from_user(&attr, uattr, sizeof(attr))) return -EFAULT;
  struct filename *name = filename_copy_from_user(uname);
  if (IS_ERR(name)) return PTR_ERR(name);
  // Reserved first so that running out of descriptors cannot happen after a queue was created.
  // Queue descriptors close on exec without the caller asking.
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) {
    filename_release(name);
    return fd;
  }
  struct ipc_namespace *ns = current_ipc_ns();
  struct mount *mnt = ns->mq_mount;
  struct dentry *root = mnt->mnt_root;
  // A failure is only remembered here, since opening an existing queue needs no write access to
  // the mount; it becomes the error if a queue must be created.
  int ro = mnt_want_write(mnt);
  long err = 0;
  // Held from the lookup to the open, so two callers creating the same name cannot both find it
  // missing.
  inode_lock(d_inode(root));
  struct dentry *dentry = lookup_one_len(name->text, root, (int)strlen(name->text));
  if (IS_ERR(dentry)) {
    err = PTR_ERR(dentry);
  } else {
    struct path path = {mnt, dentry};
    if (!d_inode(dentry)) {
      if (!(oflag & O_CREAT))
        err = -ENOENT;
      else if (ro)
        err = ro;
      else {
        // Adding a name needs write and search permission on the directory, which this path must
        // check itself.
        err = inode_permission(d_inode(root), AM_WRITE | AM_EXEC);
        if (!err)
          err = mqueue_create_attr(dentry, (unsigned short)(S_IFREG | ((mode & ~current_umask()) & 07777)),
                                   uattr ? &attr : nullptr);
      }
    } else if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      err = -EEXIST;
    } else {
      // Indexed by the access mode: 0 reads, 1 writes, 2 does both; 3 is no valid mode and is
      // refused before the table is used. A queue created just now skips this check.
      static const int access_mask[3] = {AM_READ, AM_WRITE, AM_READ | AM_WRITE};
      int acc = oflag & O_ACCMODE;
      err = acc == 3 ? -EINVAL : inode_permission(d_inode(dentry), access_mask[acc]);
    }
    if (!err) {
      struct file *file = dentry_open(&path, (unsigned int)oflag, current_cred());
      if (IS_ERR(file))
        err = PTR_ERR(file);
      else
        fd_install((unsigned int)fd, file);
    }
    dput(dentry);
  }
  inode_unlock(d_inode(root));
  if (!ro) mnt_drop_write(mnt);
  filename_release(name);
  if (err) {
    // The descriptor number was only reserved, so it is handed back without a file to close.
    put_unused_fd((unsigned int)fd);
    return err;
  }
  return fd;
}

long mq_unlink_call(const char __user *uname) {
  struct filename *name = filename_copy_from_user(uname);
  if (IS_ERR(name)) return PTR_ERR(name);
  struct mount *mnt = current_ipc_ns()->mq_mount;
  struct dentry *root = mnt->mnt_root;
  struct inode *inode = nullptr;
  long err;
  inode_lock(d_inode(root));
  struct dentry *dentry = lookup_one_len(name->text, root, (int)strlen(name->text));
  if (IS_ERR(dentry)) {
    err = PTR_ERR(dentry);
  } else {
    inode = d_inode(dentry);
    if (!inode) {
      err = -ENOENT;
    } else {
      // Keeps the inode past the unlink, so that a final release, which frees all queued messages,
      // happens after the directory lock is dropped.
      ihold(inode);
      err = mnt_want_write(mnt);
      if (!err) {
        err = vfs_unlink(d_inode(root), dentry, nullptr);
        mnt_drop_write(mnt);
      }
    }
    dput(dentry);
  }
  inode_unlock(d_inode(root));
  if (inode) iput(inode);
  filename_release(name);
  return err;
}

// The netlink socket a thread notification names by its descriptor, with
// the cookie already charged to it.
long thread_notify_socket(const struct sigevent_user *event, struct sock **sockp, struct skbuff **cookiep) {
  // Allocated and filled at registration, so that firing later, under the queue's spinlock, needs
  // neither memory nor user access.
  struct skbuff *cookie = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
  if (!cookie) return -ENOMEM;
  if (_copy_from_user(skb_put(cookie, NOTIFY_COOKIE_LEN), (const void __user *)(unsigned long)event->value,
                      NOTIFY_COOKIE_LEN)) {
    kfree_skb(cookie);
    return -EFAULT;
  }
  for (;;) {
    // Looked up afresh on each round, because the descriptor may have been closed or reused while
    // waiting.
    struct file *file = fget((unsigned int)event->signo);
    if (!file) {
      kfree_skb(cookie);
      return -EBADF;
    }
    struct sock *sk = netlink_sock_from_file(file);
    fput(file);
    if (IS_ERR(sk)) {
      kfree_skb(cookie);
      return PTR_ERR(sk);
    }
    // The wait for room in the socket has no time limit.
    long timeo = MAX_SCHEDULE_TIMEOUT;
    int ret = netlink_reserve_receive(sk, cookie, &timeo, nullptr);
    // The receiver had no room and we waited: look it up again.
    if (ret == 1) continue;
    if (ret) return ret;
    *sockp = sk;
    *cookiep = cookie;
    return 0;
  }
}

long mq_notify_call(int fd, const struct sigevent_user __user *unotify) {
  struct sigevent_user event;
  struct sock *sock = nullptr;
  struct skbuff *cookie = nullptr;
  if (unotify) {
    if (_copy_from_user(&event, unotify, sizeof(event))) return -EFAULT;
    if (event.notify < 0 || event.notify > NOTIFY_THREAD) return -EINVAL;
    // Signal 0 is accepted: it takes the slot but sends nothing when it fires.
    if (event.notify == NOTIFY_SIGNAL && (event.signo < 0 || event.signo > _NSIG)) return -EINVAL;
    if (event.notify == NOTIFY_THREAD) {
      long err = thread_notify_socket(&event, &sock, &cookie);
      if (err) return err;
    }
  }
  struct file *file = queue_file_get(fd);
  if (!file) {
    if (sock) netlink_cancel_receive(sock, cookie);
    return -EBADF;
  }
  struct inode *inode = file_inode(file);
  struct mq_info *info = MQUEUE_I(inode);
  long ret = 0;
  spin_lock(&info->lock);
  if (unotify) {
    // There is one registration per queue, and even the process that holds it gets -EBUSY for a
    // second.
    if (info->notify_registrant) {
      ret = -EBUSY;
    } else {
      info->notify_kind = event.notify;
      if (event.notify == NOTIFY_SIGNAL) {
        info->notify_signo = event.signo;
        info->notify_value = event.value;
        info->notify_exec_id = current_task->self_exec_seq;
      } else if (event.notify == NOTIFY_THREAD) {
        info->notify_sock = sock;
        info->notify_cookie = cookie;
        // Ownership has moved to the queue; the nulls keep the clean-up at the end from cancelling
        // a live registration.
        sock = nullptr;
        cookie = nullptr;
      }
      // The thread group's pid is stored, so any thread of the process may later remove the
      // registration.
      info->notify_registrant = get_pid(task_pid_ptr(current_task, PIDTYPE_TGID));
      info->notify_owner_ns = get_user_ns(current_user_ns());
      touch_times(inode, false);
    }
  } else if (info->notify_registrant && info->notify_registrant == task_pid_ptr(current_task, PIDTYPE_TGID)) {
    // Reached only by the process that registered; for others a null request changes nothing and
    // returns 0.
    notification_remove(info);
    touch_times(inode, false);
  }
  spin_unlock(&info->lock);
  fput(file);
  // The socket and cookie of a refused registration.
  if (sock) netlink_cancel_receive(sock, cookie);
  return ret;
}

long mq_attributes_call(int fd, const struct mq_attr_user __user *unew, struct mq_attr_user __user *uold) {
  struct mq_attr_user fresh, old;
  if (unew) {
    if (_copy_from_user(&fresh, unew, sizeof(fresh))) return -EFAULT;
    // Non-blocking mode is the one attribute that can change; the other fields of the new
    // attributes are ignored.
    if (fresh.mq_flags & ~(s32)O_NONBLOCK) return -EINVAL;
  }
  struct file *file = queue_file_get(fd);
  if (!file) return -EBADF;
  struct inode *inode = file_inode(file);
  struct mq_info *info = MQUEUE_I(inode);
  spin_lock(&info->lock);
  // Taken before the change, so the caller gets the previous flags even when setting new ones.
  old = info->attr;
  old.mq_flags = (s32)(file->f_flags & O_NONBLOCK);
  if (unew) {
    if (fresh.mq_flags & O_NONBLOCK)
      file->f_flags |= O_NONBLOCK;
    else
      file->f_flags &= ~O_NONBLOCK;
    touch_times(inode, false);
  }
  spin_unlock(&info->lock);
  fput(file);
  // Copied out after the lock is released, as user memory may fault. A failure here does not undo
  // the new flags.
  if (uold && _copy_to_user(uold, &old, sizeof(old))) return -EFAULT;
  return 0;
}

} // namespace

// Gives each namespace the same starting limits: 256 queues of at most 10 messages of 8192 bytes.
// mq_mount is set only on success.
int mq_ns_init(struct ipc_namespace *ns) {
  ns->mq_queue_count = 0;
  ns->mq_limit_queues = 256;
  ns->mq_limit_msgs = 10;
  ns->mq_limit_msgsize = 8192;
  ns->mq_default_msgs = 10;
  ns->mq_default_msgsize = 8192;
  struct mount *mnt = mq_create_mount(ns);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  ns->mq_mount = mnt;
  return 0;
}

// From here on creations fail with -EACCES, and evictions no longer touch the namespace's count.
// It has to come before mq_ns_put_mount, which clears the mount pointer it goes through.
void mq_ns_clear_sb(struct ipc_namespace *ns) {
  if (ns->mq_mount) ns->mq_mount->mnt_sb->s_fs_private = nullptr;
}

void mq_ns_put_mount(struct ipc_namespace *ns) {
  kern_unmount(ns->mq_mount);
  ns->mq_mount = nullptr;
}

// The order matters: mounting allocates inodes from the cache, and the filesystem is withdrawn
// again if the first namespace cannot be mounted.
static int __init mqueue_init(void) {
  mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mq_info), 0,
                                          SLAB_PANIC | SLAB_ACCOUNT, mq_inode_once);
  int err = register_filesystem(&mqueue_fs_type);
  if (err) return err;
  err = mq_ns_init(&init_ipc_ns);
  if (err) unregister_filesystem(&mqueue_fs_type);
  return err;
}
device_initcall(mqueue_init);

// name, open flags, mode, attributes or null.
extern "C" long sys_mq_open(struct saved_regs *regs) {
  return mq_open_call((const char __user *)regs->bx, (int)regs->cx, (unsigned short)regs->dx,
                      (const struct mq_attr_user __user *)regs->si);
}
// name.
extern "C" long sys_mq_unlink(struct saved_regs *regs) { return mq_unlink_call((const char __user *)regs->bx); }

// The time-out is read and checked first, so a bad one fails the call even when there is room and
// no wait would be needed. expires lives here because the pointer passed on may refer to it.
static long send_with_timeout(struct saved_regs *regs, bool time32) {
  s64 expires;
  const s64 *timeout;
  int err = timeout_get(regs->di, time32, &expires, &timeout);
  if (err) return err;
  return queue_send((int)regs->bx, (const char __user *)regs->cx, (size_t)regs->dx, (unsigned int)regs->si, timeout);
}
// As for sending, a malformed time-out is reported before the descriptor is looked at.
static long receive_with_timeout(struct saved_regs *regs, bool time32) {
  s64 expires;
  const s64 *timeout;
  int err = timeout_get(regs->di, time32, &expires, &timeout);
  if (err) return err;
  return queue_receive((int)regs->bx, (char __user *)regs->cx, (size_t)regs->dx, (unsigned int __user *)regs->si,
                       timeout);
}
// descriptor, text, length, priority, absolute time-out (old 32-bit layout) or null.
extern "C" long sys_mq_timedsend_time32(struct saved_regs *regs) { return send_with_timeout(regs, true); }
// descriptor, text, length, priority, absolute time-out or null.
extern "C" long sys_mq_timedsend(struct saved_regs *regs) { return send_with_timeout(regs, false); }
// descriptor, buffer, length, priority pointer or null, absolute time-out (old 32-bit layout) or null.
extern "C" long sys_mq_timedreceive_time32(struct saved_regs *regs) { return receive_with_timeout(regs, true); }
// descriptor, buffer, length, priority pointer or null, absolute time-out or null.
extern "C" long sys_mq_timedreceive(struct saved_regs *regs) { return receive_with_timeout(regs, false); }
// descriptor, notification or null.
extern "C" long sys_mq_notify(struct saved_regs *regs) {
  return mq_notify_call((int)regs->bx, (const struct sigevent_user __user *)regs->cx);
}
// descriptor, new attributes or null, old attributes or null.
extern "C" long sys_mq_getsetattr(struct saved_regs *regs) {
  return mq_attributes_call((int)regs->bx, (const struct mq_attr_user __user *)regs->cx,
                            (struct mq_attr_user __user *)regs->dx);
}
