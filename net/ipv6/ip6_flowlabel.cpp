// IPv6 flow labels: the leases sockets take on 20-bit labels (with a fixed
// destination), shared by process, user or anybody, renewed and released;
// one system-wide table of 256 buckets with a collector for expired ones;
// the reflect mode of TCP sockets; /proc/net/ip6_flowlabel.
#include "ip6_flowlabel.h"
#include "net/ipv6.h"
#include "net/exthdrs.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/socket.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/static_key.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"

// A label lease (the senders' handle is opaque).
struct flow_label_entry {
  struct flow_label_entry *next;
  // In network byte order, and unique within one namespace; two namespaces may use the same label.
  __be32 label;
  // Counts the socket links plus short holds taken during a lookup. At 0 the entry stays in the
  // table until its time is up, and fl_intern can still revive it.
  int users;
  struct in6_addr dst;
  // Owned by the entry, and freed with it, or already at the last release if the lease is
  // exclusive.
  struct ipv6_tx_options *opt;
  // Kept in jiffies, as are lastuse and expires; requests and queries carry seconds.
  unsigned long linger;
  struct rcu_entry rcu;
  u8 share;
  // The share value tells which member is valid: pid, with a reference held, for SHARE_PROCESS and
  // uid for SHARE_USER. The other modes use neither.
  union {
    struct pid *pid;
    u32 uid;
  } owner;
  unsigned long lastuse;
  unsigned long expires;
  struct net_namespace *net;
};

namespace {

constexpr unsigned int FL_HASH_SIZE = 256, FL_MAX_SIZE = 4096, FL_MAX_PER_SOCK = 32;
constexpr unsigned int FL_MIN_LINGER = 6, FL_MAX_LINGER = 150;  // seconds
constexpr u32 LABEL_MASK = 0x000FFFFF;
constexpr u8 SHARE_EXCL = 1, SHARE_PROCESS = 2, SHARE_USER = 3, SHARE_ANY = 255;
constexpr u16 FL_F_CREATE = 1, FL_F_EXCL = 2, FL_F_REFLECT = 4, FL_F_REMOTE = 8;
constexpr u8 FL_A_GET = 0, FL_A_PUT = 1, FL_A_RENEW = 2;


// One socket's hold on a lease; it owns one of the entry's users. Links are freed after an RCU
// grace period because the socket lists are walked under rcu_read_lock.
struct flow_label_link {
  struct flow_label_link *next;
  struct flow_label_entry *fl;
  struct rcu_entry rcu;
};

struct flow_label_entry *fl_ht[FL_HASH_SIZE];
unsigned int fl_size;
// Guards the table, fl_size and the users and times of its entries. fl_sock_lock guards changes to
// the sockets' link lists; the two are taken one after the other, not nested.
spinlock_t fl_lock;
spinlock_t fl_sock_lock;
struct wheel_timer fl_gc_timer;
bool fl_started;
// On while some entry needs the senders' lease check; its last lowering
// waits a second, so that short-lived leases do not flip it.
struct static_key_deferred exclusive_labels_in_use = STATIC_KEY_DEFERRED_INIT(exclusive_labels_in_use, HZ);

u32 host32(__be32 v) { return __builtin_bswap32(v); }
// The bucket is the low byte of the label in host order: 0x12345 gives 0x45, bucket 69.
unsigned int bucket_of(__be32 label) { return host32(label) % FL_HASH_SIZE; }

// Must give the same answer when an entry is created and when it is freed, or the key's count
// drifts. Dropping the options early in fl_release keeps to this, since it happens only for
// SHARE_EXCL, which counts by its share alone.
bool needs_exclusive_count(const struct flow_label_entry *fl) {
  return fl->share == SHARE_EXCL || fl->share == SHARE_PROCESS || fl->share == SHARE_USER || fl->opt;
}

struct flow_label_link **sock_list(struct sock *sk) { return (struct flow_label_link **)&inet6_sk(sk)->flowlabel_leases; }

// Needs fl_lock held. It also finds entries without users, so the caller has to check users or
// decide to revive the entry.
struct flow_label_entry *fl_lookup(struct net_namespace *net, __be32 label) {
  for (struct flow_label_entry *fl = fl_ht[bucket_of(label)]; fl; fl = fl->next)
    if (fl->label == label && fl->net == net) return fl;
  return nullptr;
}

void fl_free_rcu(struct rcu_entry *head) {
  auto *fl = container_of(head, struct flow_label_entry, rcu);
  if (fl->share == SHARE_PROCESS && fl->owner.pid) put_pid(fl->owner.pid);
  kfree(fl->opt);
  kfree(fl);
}

// The entry must already be out of the table, or never have been in it. The key is lowered at
// once, while the memory waits for readers that reached the entry through a socket's list.
void fl_free(struct flow_label_entry *fl) {
  if (!fl) return;
  if (needs_exclusive_count(fl)) static_key_slow_dec_deferred(&exclusive_labels_in_use);
  call_rcu(&fl->rcu, fl_free_rcu);
}

void link_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct flow_label_link, rcu)); }

// The collector: frees unused entries whose time is up and re-arms for the next.
void fl_gc(struct wheel_timer *) {
  unsigned long now = jiffies, sched = 0;
  spin_lock_bh(&fl_lock);
  for (unsigned int i = 0; i < FL_HASH_SIZE; i++) {
    struct flow_label_entry **flp = &fl_ht[i];
    while (struct flow_label_entry *fl = *flp) {
      if (fl->users == 0) {
        unsigned long ttd = fl->lastuse + fl->linger;
        // An entry lives for its linger time after the last use, even past its expiry: last used
        // at second 100 with a linger of 20 and an expiry of 110, it stays until 120.
        if (time_after(ttd, fl->expires)) fl->expires = ttd;
        ttd = fl->expires;
        if (time_after_eq(now, ttd)) {
          *flp = fl->next;
          fl_free(fl);
          fl_size--;
          continue;
        }
        // Remembers the earliest deadline among the unused entries; 0 means none has been found
        // yet.
        if (!sched || time_before(ttd, sched)) sched = ttd;
      }
      flp = &fl->next;
    }
  }
  if (!sched && fl_size) sched = now + FL_MAX_LINGER;
  if (sched) mod_timer(&fl_gc_timer, sched);
  spin_unlock_bh(&fl_lock);
}

// Called from each entry point that may come first. Only the first call has an effect; setting up
// the locks again could wipe one that is held.
void fl_start() {
  if (fl_started) return;
  spin_lock_init(&fl_lock);
  spin_lock_init(&fl_sock_lock);
  init_timer_key(&fl_gc_timer, fl_gc, 0, "ip6_fl_gc", nullptr);
  fl_started = true;
}

// Takes seconds and only ever lengthens a lease. Values below 6 are raised to 6, and values above
// 150 need CAP_NET_ADMIN. It takes fl_lock itself, so the caller must not hold it.
int fl_renew(struct flow_label_entry *fl, unsigned long linger, unsigned long expires) {
  if (linger < FL_MIN_LINGER) linger = FL_MIN_LINGER;
  if (expires < FL_MIN_LINGER) expires = FL_MIN_LINGER;
  if ((linger > FL_MAX_LINGER || expires > FL_MAX_LINGER) && !capable(CAP_NET_ADMIN)) return -EPERM;
  linger *= HZ;
  expires *= HZ;
  spin_lock_bh(&fl_lock);
  fl->lastuse = jiffies;
  if (time_before(fl->linger, linger)) fl->linger = linger;
  // The lease lasts at least as long as its linger time: a linger of 20 with an expires of 10
  // gives 20 seconds from now.
  if (time_before(expires, fl->linger)) expires = fl->linger;
  if (time_before(fl->expires, fl->lastuse + expires)) fl->expires = fl->lastuse + expires;
  spin_unlock_bh(&fl_lock);
  return 0;
}

// Gives back one user. The last one does not free the entry; it fixes the deadline and leaves the
// rest to the collector.
void fl_release(struct flow_label_entry *fl) {
  spin_lock_bh(&fl_lock);
  fl->lastuse = jiffies;
  if (--fl->users == 0) {
    unsigned long ttd = fl->lastuse + fl->linger;
    if (time_after(ttd, fl->expires)) fl->expires = ttd;
    ttd = fl->expires;
    // Nobody can join an exclusive lease, as fl_get refuses it even when fl_intern has revived the
    // entry, so its headers are not needed again.
    if (fl->opt && fl->share == SHARE_EXCL) {
      struct ipv6_tx_options *opt = fl->opt;
      fl->opt = nullptr;
      kfree(opt);
    }
    // The timer is only ever moved forward to an earlier deadline; a later one is found by the
    // collector when it runs.
    if (!timer_pending(&fl_gc_timer) || time_after(fl_gc_timer.expires, ttd)) mod_timer(&fl_gc_timer, ttd);
  }
  spin_unlock_bh(&fl_lock);
}

// The extension headers the control messages after a request give a label
// (the record holds the messages it points into): 0 with them in *out
// (null when they give none), or a negative error.
int fl_parse_options(struct net_namespace *net, struct sock *sk, struct sockopt_value data, unsigned int optlen,
                     struct ipv6_tx_options **out) {
  *out = nullptr;
  // One block holds the record and, right behind it, the copied messages. The header pointers lead
  // into that copy, so a single kfree releases everything.
  int size = (int)(sizeof(struct ipv6_tx_options) + optlen);
  auto *opt = (struct ipv6_tx_options *)kzalloc((size_t)size, GFP_KERNEL);
  if (!opt) return -ENOMEM;
  opt->refcount = 1;
  opt->tot_len = size;
  if (sockopt_copy_in(opt + 1, data, optlen)) {
    kfree(opt);
    return -EFAULT;
  }
  struct sock_msg msg = {};
  msg.control = opt + 1;
  msg.controllen = optlen;
  struct flowi6 fl6 = {};
  struct ipv6_cmsg_cookie ipc6;
  ipv6_cmsg_cookie_init(sk, &ipc6);
  ipc6.opt = opt;
  int err = ip6_datagram_send_ctl(net, sk, &msg, &fl6, &ipc6);
  // Destination options after a routing header are the sender's own.
  if (!err && (opt->dst1opt || opt->opt_flen)) err = -EINVAL;
  // Messages that yield no usable header are not an error: the block is dropped and the lease
  // simply has no options.
  if (err || !(opt->hopopt || opt->dst0opt || opt->srcrt)) {
    kfree(opt);
    return err < 0 ? err : 0;
  }
  *out = opt;
  return 0;
}

struct flow_label_entry *fl_create(struct net_namespace *net, struct sock *sk, const struct flow_label_request *req,
                                   struct sockopt_value optval, unsigned int optlen, int *err) {
  *err = -EINVAL;
  if (optlen > 65536) return nullptr;
  auto *fl = (struct flow_label_entry *)kzalloc(sizeof(struct flow_label_entry), GFP_KERNEL);
  *err = -ENOMEM;
  if (!fl) return nullptr;
  if (optlen) {
    // The messages follow the request.
    struct sockopt_value data = optval;
    if (data.is_kernel)
      data.kernel = (u8 *)data.kernel + sizeof(struct flow_label_request);
    else
      data.user = (u8 __user *)data.user + sizeof(struct flow_label_request);
    *err = fl_parse_options(net, sk, data, optlen, &fl->opt);
    if (*err) goto done;
  }
  // Starts from the present, because fl_renew only moves the expiry forward and a zero left by
  // kzalloc may compare as later than jiffies after a wrap.
  fl->expires = jiffies;
  *err = fl_renew(fl, req->linger, req->expires);
  if (*err) goto done;
  fl->share = req->share;
  *err = -EINVAL;
  {
    u32 type = ipv6_addr_type(&req->dst);
    // A lease needs a real IPv6 destination, so the unspecified address and IPv4-mapped ones fail
    // with -EINVAL.
    if (type == IPV6_ADDR_ANY || (type & IPV6_ADDR_MAPPED)) goto done;
  }
  fl->dst = req->dst;
  fl->users = 1;
  switch (fl->share) {
  case SHARE_EXCL:
  case SHARE_ANY: break;
  case SHARE_PROCESS: fl->owner.pid = get_pid(task_pid_ptr(current_task, PIDTYPE_TGID)); break;
  case SHARE_USER: fl->owner.uid = current_cred()->euid; break;
  default: goto done;
  }
  // Raised only after the last step that can fail, so the error path below frees the entry
  // directly and has no count to lower.
  if (needs_exclusive_count(fl)) {
    ipv6_net(net)->flowlabel_has_excl = 1;
    static_key_slow_inc(&exclusive_labels_in_use.key);
  }
  *err = 0;
  return fl;
done:
  // The pid is still null if the failure came before the switch, since the entry was zeroed.
  if (fl->share == SHARE_PROCESS && fl->owner.pid) put_pid(fl->owner.pid);
  kfree(fl->opt);
  kfree(fl);
  return nullptr;
}

// Room for one more label of this socket: 0 or -ENOBUFS.
int fl_room_check(struct sock *sk) {
  int room = (int)FL_MAX_SIZE - (int)__atomic_load_n(&fl_size, __ATOMIC_RELAXED);
  // With fewer than 32 entries in the whole table there is no need to count the socket's own.
  if (room > (int)FL_MAX_SIZE - (int)FL_MAX_PER_SOCK) return 0;
  unsigned int count = 0;
  for (struct flow_label_link *l = *sock_list(sk); l; l = l->next) count++;
  // A full table refuses everybody. Otherwise CAP_NET_ADMIN lifts the limits: at 2100 entries the
  // room is 1996, under half, so a socket that already has a label is refused and one without is
  // let in; at 3100 the room is 996, under a quarter, and both are refused.
  if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < (int)FL_MAX_SIZE / 2) ||
                     room < (int)FL_MAX_SIZE / 4) &&
                    !capable(CAP_NET_ADMIN)))
    return -ENOBUFS;
  return 0;
}

// The link takes over a user the caller has already counted, so users is not raised here.
void fl_link(struct sock *sk, struct flow_label_link *sfl, struct flow_label_entry *fl) {
  spin_lock_bh(&fl_sock_lock);
  sfl->fl = fl;
  // Set before the link becomes the head, so that a reader arriving at it finds the rest of the
  // list.
  sfl->next = *sock_list(sk);
  *sock_list(sk) = sfl;
  spin_unlock_bh(&fl_sock_lock);
}

// Inserts a new entry (choosing a label for 0); an existing entry of the
// same label comes back instead, with one more user.
struct flow_label_entry *fl_intern(struct net_namespace *net, struct flow_label_entry *fl, __be32 label) {
  fl->label = label;
  spin_lock_bh(&fl_lock);
  if (label == 0) {
    for (;;) {
      // Draws until the label is neither 0 nor taken. The room check keeps the table tiny beside
      // the 1048575 possible labels, so few draws are needed.
      fl->label = __builtin_bswap32(get_random_u32() & LABEL_MASK);
      if (fl->label && !fl_lookup(net, fl->label)) break;
    }
  } else {
    struct flow_label_entry *lfl = fl_lookup(net, fl->label);
    // The label may have been inserted since the caller looked, or belong to an unused entry not
    // yet collected, which this revives. The new entry is not inserted and still belongs to the
    // caller.
    if (lfl) {
      lfl->users++;
      spin_unlock_bh(&fl_lock);
      return lfl;
    }
  }
  fl->lastuse = jiffies;
  fl->net = net;
  fl->next = fl_ht[bucket_of(fl->label)];
  fl_ht[bucket_of(fl->label)] = fl;
  fl_size++;
  spin_unlock_bh(&fl_lock);
  return nullptr;
}

// Builds a candidate entry first, then either joins an existing lease of the same label and drops
// the candidate, or inserts the candidate as a new lease. On success the socket's list gains one
// link; on failure the candidate and the link are both freed.
int fl_get(struct sock *sk, struct flow_label_request *req, struct sockopt_value optval, unsigned int optlen) {
  struct net_namespace *net = sock_net(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  // Reflect mode takes no lease; it only marks the TCP socket, so the label and the other request
  // fields are ignored.
  if (req->flags & FL_F_REFLECT) {
    if (ipv6_net(net)->flowlabel_consistency) {
      if (net_ratelimit()) pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
      return -EPERM;
    }
    if (sk->protocol != 6) return -ENOPROTOOPT;
    np->echo_flowlabel = 1;
    return 0;
  }
  if (req->label & ~__builtin_bswap32(LABEL_MASK)) return -EINVAL;
  // With this setting the upper half of the label space is refused: 0x7FFFF passes, 0x80000 gives
  // -ERANGE.
  if (ipv6_net(net)->flowlabel_state_ranges && (req->label & __builtin_bswap32(0x80000))) return -ERANGE;
  int err;
  // Bytes beyond the 32 of the request are control messages: an optlen of 72 leaves 40 to parse.
  struct flow_label_entry *fl = fl_create(net, sk, req, optval, optlen > 32 ? optlen - 32 : 0, &err);
  if (!fl) return err;
  // Allocated before any lock is taken, since GFP_KERNEL may sleep. A null result is only checked
  // where the link is needed; kfree accepts it.
  auto *sfl1 = (struct flow_label_link *)kmalloc(sizeof(struct flow_label_link), GFP_KERNEL);
  struct flow_label_entry *fl1 = nullptr;
  if (req->label) {
    err = -EEXIST;
    rcu_read_lock();
    for (struct flow_label_link *l = *sock_list(sk); l; l = l->next) {
      if (l->fl->label == req->label) {
        if (req->flags & FL_F_EXCL) {
          rcu_read_unlock();
          goto done;
        }
        fl1 = l->fl;
        spin_lock_bh(&fl_lock);
        // An entry without users is not joined through this list, as it may be on its way out; the
        // table lookup below then gets its turn.
        if (fl1->users) fl1->users++;
        else fl1 = nullptr;
        spin_unlock_bh(&fl_lock);
        break;
      }
    }
    rcu_read_unlock();
    if (!fl1) {
      spin_lock_bh(&fl_lock);
      fl1 = fl_lookup(net, req->label);
      if (fl1 && fl1->users) fl1->users++;
      else fl1 = nullptr;
      spin_unlock_bh(&fl_lock);
    }
  // Reached with one user held on fl1, either from the lookups above or from fl_intern. Each way
  // out passes that user to a link or gives it back.
  recheck:
    if (fl1) {
      err = -EEXIST;
      if (req->flags & FL_F_EXCL) goto release;
      err = -EPERM;
      // Joining needs the same share mode and, for process or user leases, the same owner. An
      // exclusive lease cannot be joined, not even by its own process.
      if (fl1->share == SHARE_EXCL || fl1->share != fl->share ||
          (fl1->share == SHARE_PROCESS && fl1->owner.pid != fl->owner.pid) ||
          (fl1->share == SHARE_USER && fl1->owner.uid != fl->owner.uid))
        goto release;
      err = -ENOMEM;
      if (!sfl1) goto release;
      spin_lock_bh(&fl_lock);
      // Joining may lengthen the existing lease but not shorten it. The signed difference keeps
      // the order right across a jiffies wrap.
      if (fl->linger > fl1->linger) fl1->linger = fl->linger;
      if ((long)(fl->expires - fl1->expires) > 0) fl1->expires = fl->expires;
      spin_unlock_bh(&fl_lock);
      fl_link(sk, sfl1, fl1);
      // The candidate's options go with it; the socket gets those of the existing lease.
      fl_free(fl);
      return 0;
    release:
      fl_release(fl1);
      goto done;
    }
  }
  err = -ENOENT;
  if (!(req->flags & FL_F_CREATE)) goto done;
  err = -ENOMEM;
  if (!sfl1) goto done;
  err = fl_room_check(sk);
  if (err) goto done;
  fl1 = fl_intern(net, fl, req->label);
  if (fl1) goto recheck;
  // Hands the chosen label back through the request, from where the caller copies it out.
  if (!req->label) req->label = fl->label;
  fl_link(sk, sfl1, fl);
  return 0;
done:
  // The candidate is not in the table on any path that leads here, so it can be freed without
  // unlinking.
  fl_free(fl);
  kfree(sfl1);
  return err;
}

} // namespace

// ---- the socket side ----------------------------------------------------------------------------

int flow_label_request_handle(struct sock *sk, struct sockopt_value optval, unsigned int optlen) {
  fl_start();
  struct flow_label_request req;
  if (optlen < sizeof(req)) return -EINVAL;
  if (sockopt_copy_in(&req, optval, sizeof(req))) return -EFAULT;
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct net_namespace *net = sock_net(sk);
  switch (req.action) {
  case FL_A_GET: {
    // Saved because fl_get overwrites req.label, and only a label chosen here has to be written
    // back.
    __be32 asked = req.label;
    int err = fl_get(sk, &req, optval, optlen);
    // A label chosen for the caller goes back into its request (a failed write is ignored).
    if (!err && !asked && !(req.flags & FL_F_REFLECT)) {
      if (optval.is_kernel)
        memcpy((u8 *)optval.kernel + 16, &req.label, 4);
      else
        (void)_copy_to_user((u8 __user *)optval.user + 16, &req.label, 4);
    }
    return err;
  }
  case FL_A_PUT: {
    if (req.flags & FL_F_REFLECT) {
      if (sk->protocol != 6) return -ENOPROTOOPT;
      if (!np->echo_flowlabel) return -ESRCH;
      np->tx_flowlabel = 0;
      np->echo_flowlabel = 0;
      return 0;
    }
    spin_lock_bh(&fl_sock_lock);
    for (struct flow_label_link **lp = sock_list(sk); *lp; lp = &(*lp)->next) {
      struct flow_label_link *sfl = *lp;
      if (sfl->fl->label != req.label) continue;
      // Stops the socket from sending with a label it no longer leases; the bits outside the label
      // are kept.
      if (req.label == (np->tx_flowlabel & __builtin_bswap32(LABEL_MASK)))
        np->tx_flowlabel &= ~__builtin_bswap32(LABEL_MASK);
      *lp = sfl->next;
      // Once unlinked, the link belongs to this call alone, so the lock can go before fl_release
      // takes fl_lock.
      spin_unlock_bh(&fl_sock_lock);
      fl_release(sfl->fl);
      call_rcu(&sfl->rcu, link_free_rcu);
      return 0;
    }
    spin_unlock_bh(&fl_sock_lock);
    return -ESRCH;
  }
  case FL_A_RENEW: {
    rcu_read_lock();
    for (struct flow_label_link *l = *sock_list(sk); l; l = l->next) {
      if (l->fl->label == req.label) {
        int err = fl_renew(l->fl, req.linger, req.expires);
        rcu_read_unlock();
        return err;
      }
    }
    rcu_read_unlock();
    // A label the socket does not hold can still be renewed by an administrator of the namespace,
    // provided the request names no share mode.
    if (req.share == 0 && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
      spin_lock_bh(&fl_lock);
      struct flow_label_entry *fl = fl_lookup(net, req.label);
      // This short hold keeps the collector from freeing the entry between the unlock and the
      // renewal.
      if (fl && fl->users) fl->users++;
      else fl = nullptr;
      spin_unlock_bh(&fl_lock);
      if (fl) {
        int err = fl_renew(fl, req.linger, req.expires);
        fl_release(fl);
        return err;
      }
    }
    return -ESRCH;
  }
  default: return -EINVAL;
  }
}

// Answers from the first source that applies: the label last seen from the peer, the reflected
// label, or the lease that matches the label being sent. Only the last fills in more than the
// label; without a match the result is -ENOENT.
int flow_label_query(struct sock *sk, struct flow_label_request *req, int flags) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  *req = {};
  if (flags & FL_F_REMOTE) {
    req->label = np->rx_flowinfo_seen & __builtin_bswap32(LABEL_MASK);
    return 0;
  }
  if (np->echo_flowlabel) {
    req->label = np->tx_flowlabel;
    return 0;
  }
  rcu_read_lock();
  for (struct flow_label_link *l = *sock_list(sk); l; l = l->next) {
    if (l->fl->label == (np->tx_flowlabel & __builtin_bswap32(LABEL_MASK))) {
      spin_lock_bh(&fl_lock);
      req->label = l->fl->label;
      req->dst = l->fl->dst;
      req->share = l->fl->share;
      // Seconds from now; a held lease past its expiry shows a negative count.
      req->expires = (u16)((long)(l->fl->expires - jiffies) / (long)HZ);
      req->linger = (u16)(l->fl->linger / HZ);
      spin_unlock_bh(&fl_lock);
      rcu_read_unlock();
      return 0;
    }
  }
  rcu_read_unlock();
  return -ENOENT;
}

// The key covers the whole system and the flag one namespace, so a lease elsewhere does not force
// the check here. The flag is not cleared when leases end; the key is lowered instead.
bool flow_label_exclusive_in_use(struct net_namespace *net) {
  return static_key_enabled(&exclusive_labels_in_use.key) && ipv6_net(net)->flowlabel_has_excl;
}

// Finds a lease among this socket's own links only. A non-null result carries one user, which the
// caller gives back with flow_label_release.
struct flow_label_entry *__fl6_sock_lookup(struct sock *sk, __be32 label) {
  label &= __builtin_bswap32(LABEL_MASK);
  struct flow_label_entry *found = nullptr;
  rcu_read_lock();
  for (struct flow_label_link *l = *sock_list(sk); l; l = l->next) {
    struct flow_label_entry *fl = l->fl;
    if (fl->label != label) continue;
    // A lease on its way out (no users left) is never taken again.
    spin_lock_bh(&fl_lock);
    if (fl->users) {
      fl->users++;
      fl->lastuse = jiffies;
      found = fl;
    }
    spin_unlock_bh(&fl_lock);
    break;
  }
  rcu_read_unlock();
  return found;
}

void flow_label_release(struct flow_label_entry *fl) { fl_release(fl); }

// The result may be the label's options (null if it has none), fopt itself, or space. Pointers are
// borrowed, so both sources must outlive the result.
struct ipv6_tx_options *fl6_merge_options(struct ipv6_tx_options *space, struct flow_label_entry *fl,
                                          struct ipv6_tx_options *fopt) {
  struct ipv6_tx_options *fl_opt = fl->opt;
  if (!fopt || !fopt->opt_flen) return fl_opt;
  if (fopt->opt_nflen == 0 && !fl_opt) return fopt;
  *space = {};
  // The part counted by opt_nflen comes from the label alone and the part counted by opt_flen from
  // fopt: a label with 8 and an fopt with 24 and 16 give 8 and 16.
  if (fl_opt) {
    space->hopopt = fl_opt->hopopt;
    space->dst0opt = fl_opt->dst0opt;
    space->srcrt = fl_opt->srcrt;
    space->opt_nflen = fl_opt->opt_nflen;
  }
  space->dst1opt = fopt->dst1opt;
  space->opt_flen = fopt->opt_flen;
  space->tot_len = fopt->tot_len;
  return space;
}

void flow_label_socket_release_all(struct sock *sk) {
  // The fl_started test comes first because the locks are not set up before fl_start has run.
  if (!fl_started || !inet6_sk(sk) || !*sock_list(sk)) return;
  spin_lock_bh(&fl_sock_lock);
  // The whole list is detached under the lock and then released without it, which leaves
  // fl_release free to take fl_lock.
  struct flow_label_link *list = *sock_list(sk);
  *sock_list(sk) = nullptr;
  spin_unlock_bh(&fl_sock_lock);
  while (list) {
    struct flow_label_link *next = list->next;
    fl_release(list->fl);
    call_rcu(&list->rcu, link_free_rcu);
    list = next;
  }
}

// ---- /proc/net/ip6_flowlabel ----------------------------------------------------------------------

namespace {

struct fl_iter_state {
  struct seq_net_private p;
  unsigned int bucket;
};

// Leaves st->bucket at the bucket of the entry it returns; fl_next_of relies on that to continue.
struct flow_label_entry *fl_first_from(struct seq_file *seq, unsigned int bucket) {
  auto *st = (struct fl_iter_state *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  for (st->bucket = bucket; st->bucket < FL_HASH_SIZE; st->bucket++)
    for (struct flow_label_entry *fl = fl_ht[st->bucket]; fl; fl = fl->next)
      if (fl->net == net) return fl;
  return nullptr;
}

struct flow_label_entry *fl_next_of(struct seq_file *seq, struct flow_label_entry *fl) {
  struct net_namespace *net = seq_file_net(seq);
  for (fl = fl->next; fl; fl = fl->next)
    if (fl->net == net) return fl;
  auto *st = (struct fl_iter_state *)seq->private_data;
  return fl_first_from(seq, st->bucket + 1);
}

// Takes fl_lock and keeps it until fl_seq_stop, even when there is nothing to return. Position 0
// is the heading, so position 3 is the third entry: the first one plus two steps.
void *fl_seq_start(struct seq_file *seq, loff_t *pos) {
  fl_start();
  spin_lock_bh(&fl_lock);
  if (*pos == 0) return SEQ_START_TOKEN;
  struct flow_label_entry *fl = fl_first_from(seq, 0);
  for (loff_t n = *pos - 1; fl && n > 0; n--) fl = fl_next_of(seq, fl);
  return fl;
}

void *fl_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  if (v == SEQ_START_TOKEN) return fl_first_from(seq, 0);
  return fl_next_of(seq, (struct flow_label_entry *)v);
}

void fl_seq_stop(struct seq_file *, void *) { spin_unlock_bh(&fl_lock); }

int fl_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
    return 0;
  }
  auto *fl = (struct flow_label_entry *)v;
  int owner = 0;
  // The owner is shown as the reader sees it: the pid in the reading task's namespace, the uid in
  // that of whoever opened the file.
  if (fl->share == SHARE_PROCESS)
    owner = fl->owner.pid ? pid_nr_ns(fl->owner.pid, task_active_pid_ns(current_task)) : 0;
  else if (fl->share == SHARE_USER)
    owner = (int)from_kuid_munged(seq->file->f_cred->userns, fl->owner.uid);
  // Room for 32 hex digits and the final zero; each step's terminator is overwritten by the next
  // pair.
  char dst[33];
  for (int i = 0; i < 16; i++) snprintf(dst + 2 * i, 3, "%02x", fl->dst.s6_addr[i]);
  seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %s %-4d\n", host32(fl->label), fl->share, owner, fl->users,
             (long)(fl->linger / HZ), (long)(fl->expires - jiffies) / (long)HZ, dst,
             fl->opt ? (int)fl->opt->opt_nflen : 0);
  return 0;
}

const struct seq_ops fl_seq_ops = {fl_seq_start, fl_seq_stop, fl_seq_next, fl_seq_show};

} // namespace

int flow_label_proc_init(struct net_namespace *net) {
  fl_start();
  if (!proc_create_net_data("ip6_flowlabel", 0444, net->proc_net, &fl_seq_ops, sizeof(struct fl_iter_state),
                            nullptr))
    return -ENOMEM;
  return 0;
}

void flow_label_purge_net(struct net_namespace *net) {
  spin_lock_bh(&fl_lock);
  for (unsigned int i = 0; i < FL_HASH_SIZE; i++) {
    struct flow_label_entry **flp = &fl_ht[i];
    while (struct flow_label_entry *fl = *flp) {
      // Unused entries of this namespace go at once, whatever their deadline; entries still held
      // are left in place.
      if (fl->net == net && fl->users == 0) {
        *flp = fl->next;
        fl_free(fl);
        fl_size--;
        continue;
      }
      flp = &fl->next;
    }
  }
  spin_unlock_bh(&fl_lock);
  remove_proc_entry("ip6_flowlabel", net->proc_net);
}

namespace {

int fl_net_init(struct net_namespace *net) { return flow_label_proc_init(net); }
void fl_net_exit(struct net_namespace *net) { flow_label_purge_net(net); }

struct pernet_ops_record fl_net_ops = {
    .list = {},
    .init = fl_net_init,
    .exit_early = nullptr,
    .exit = fl_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int flow_label_register(void) {
  // The locks must be ready before the namespace hooks are registered, as the exit hook takes
  // fl_lock.
  fl_start();
  return register_pernet_subsys(&fl_net_ops);
}

void flow_label_unregister(void) {
  // Comes first, because the exit hooks may free entries and so queue another delayed lowering of
  // the key.
  unregister_pernet_subsys(&fl_net_ops);
  // A last lowering of exclusive_labels_in_use may still wait.
  static_key_deferred_flush(&exclusive_labels_in_use);
  del_timer(&fl_gc_timer);
}
