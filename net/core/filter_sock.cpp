// A socket's filter: attaching a classic or a loaded program, detaching,
// reading the classic program back, sharing with a clone, the option-memory charge, and the run on
// every received packet with trimming.
#include "nolvo/bpf_cgroup.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "net/bpf_net.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "sock_neighbours.h"
#include "../ipv4/af_inet_internal.h"

namespace {

unsigned int prog_charge(const struct bpf_prog *prog) { return bpf_prog_size(prog->len); }

bool filter_charge_fits(struct sock *sk, unsigned int charge) {
  int optmem_max = READ_ONCE(sysctl_optmem_max);
  return charge <= (unsigned int)optmem_max && atomic_read(&sk->option_mem) + (int)charge < optmem_max;
}

void sock_filter_free_deferred(struct rcu_entry *rcu) {
  struct sk_filter *fp = container_of(rcu, struct sk_filter, rcu);
  sk_filter_prog_release(fp->prog);
  kfree(fp);
}

} // namespace

int sock_filter_install(struct bpf_prog *prog, struct sock *sk) {
  struct sk_filter *fp = (struct sk_filter *)kmalloc(sizeof(*fp), GFP_KERNEL);
  if (!fp) return -ENOMEM;
  unsigned int charge = prog_charge(prog);
  if (!filter_charge_fits(sk, charge)) {
    kfree(fp);
    return -ENOMEM;
  }
  atomic_add((int)charge, &sk->option_mem);
  fp->prog = prog;
  refcount_set(&fp->refcnt, 1);
  struct sk_filter *old = sk->filter;
  rcu_assign_pointer(sk->filter, fp);
  if (old) sock_filter_drop(sk, old);
  return 0;
}

void sock_filter_drop(struct sock *sk, struct sk_filter *fp) {
  atomic_sub((int)prog_charge(fp->prog), &sk->option_mem);
  if (refcount_dec_and_test(&fp->refcnt)) call_rcu(&fp->rcu, sock_filter_free_deferred);
}

bool sock_filter_share(struct sock *sk, struct sk_filter *fp) {
  if (!refcount_inc_not_zero(&fp->refcnt)) return false;
  unsigned int charge = prog_charge(fp->prog);
  if (!filter_charge_fits(sk, charge)) {
    if (refcount_dec_and_test(&fp->refcnt)) call_rcu(&fp->rcu, sock_filter_free_deferred);
    return false;
  }
  atomic_add((int)charge, &sk->option_mem);
  return true;
}

int sk_attach_filter(const struct classic_prog_desc *fprog, struct sock *sk) {
  if (sock_flag(sk, sk_flag::filter_locked)) return -EPERM;
  struct bpf_prog *prog;
  int err = bpf_prog_create_from_user(&prog, fprog, nullptr, true);
  if (err) return err;
  err = sock_filter_install(prog, sk);
  if (err) sk_filter_prog_release(prog);
  return err;
}

int sock_attach_prog_fd(int fd, struct sock *sk) {
  if (sock_flag(sk, sk_flag::filter_locked)) return -EPERM;
  struct bpf_prog *prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_SOCKET_FILTER, false);
  if (IS_ERR(prog)) return (int)PTR_ERR(prog);
  int err = sock_filter_install(prog, sk);
  if (err) bpf_prog_put(prog);
  return err;
}

int sk_detach_filter(struct sock *sk) {
  if (sock_flag(sk, sk_flag::filter_locked)) return -EPERM;
  struct sk_filter *fp = sk->filter;
  if (!fp) return -ENOENT;
  RCU_INIT_POINTER(sk->filter, nullptr);
  sock_filter_drop(sk, fp);
  return 0;
}

int sock_filter_copy_classic(struct sock *sk, struct classic_insn __user *ubuf, unsigned int len) {
  lock_sock(sk);
  int ret = 0;
  struct sk_filter *fp = sk->filter;
  if (fp) {
    struct saved_classic_prog *saved = fp->prog->orig_prog;
    if (!saved) {
      ret = -EACCES;
    } else {
      ret = saved->len;
      if (len) {
        if (len < saved->len)
          ret = -EINVAL;
        else if (_copy_to_user(ubuf, saved->filter, saved->len * sizeof(struct classic_insn)))
          ret = -EFAULT;
      }
    }
  }
  release_sock(sk);
  return ret;
}

int sock_reuseport_attach_classic(const struct classic_prog_desc *fprog, struct sock *sk) {
  if (sock_flag(sk, sk_flag::filter_locked)) return -EPERM;
  struct bpf_prog *prog;
  int err = bpf_prog_create_from_user(&prog, fprog, nullptr, true);
  if (err) return err;
  if (prog_charge(prog) > (unsigned int)READ_ONCE(sysctl_optmem_max))
    err = -ENOMEM;
  else
    err = reuseport_attach_prog(sk, prog);
  if (err) sk_filter_prog_release(prog);
  return err;
}

int sock_reuseport_attach_prog_fd(int fd, struct sock *sk) {
  if (sock_flag(sk, sk_flag::filter_locked)) return -EPERM;
  struct bpf_prog *prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_SOCKET_FILTER, false);
  if (PTR_ERR(prog) == -EINVAL) prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_SK_REUSEPORT, false);
  if (IS_ERR(prog)) return (int)PTR_ERR(prog);
  int err = 0;
  if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT) {
    bool stream_or_dgram = sk->type == 1 || sk->type == 2;
    bool tcp_or_udp = sk->protocol == 17 || sk->protocol == 6;
    bool inet = sk->common.family == 2 || sk->common.family == 10;
    if (!stream_or_dgram || !tcp_or_udp || !inet) err = -ENOTSUPP;
  } else if (prog_charge(prog) > (unsigned int)READ_ONCE(sysctl_optmem_max)) {
    err = -ENOMEM;
  }
  if (!err) err = reuseport_attach_prog(sk, prog);
  if (err) bpf_prog_put(prog);
  return err;
}

int sk_filter_trim_cap(struct sock *sk, struct skbuff *skb, unsigned int cap) {
  // A packet from the emergency reserves is only for sockets allowed to use them.
  if (skb->from_reserves && !sock_flag(sk, sk_flag::memalloc)) {
    inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_PFMEMALLOCDROP]++;
    return -ENOMEM;
  }
  int err = BPF_CGROUP_RUN_SKB(sk, skb, CG_INET_INGRESS);
  if (err) return err;
  rcu_read_lock();
  struct sk_filter *filter = rcu_dereference(sk->filter);
  if (filter) {
    struct sock *save = skb->sk;
    skb->sk = sk;
    // A program that uses the scratch words gets them zeroed; the
    // protocol's own control-buffer bytes come back afterwards.
    struct bpf_pkt_cb *cb = bpf_pkt_cb_of(skb);
    u32 saved_scratch[5];
    bool cb_used = filter->prog->cb_access;
    if (cb_used) {
      memcpy(saved_scratch, cb->scratch, sizeof(saved_scratch));
      memset(cb->scratch, 0, sizeof(cb->scratch));
    }
    unsigned int pkt_len = bpf_prog_run(filter->prog, skb);
    if (cb_used) memcpy(cb->scratch, saved_scratch, sizeof(saved_scratch));
    skb->sk = save;
    if (!pkt_len) {
      err = -EPERM;
    } else {
      unsigned int keep = pkt_len > cap ? pkt_len : cap;
      if (keep < skb->len) {
        if (skb->paged_len) {
          err = ___pskb_trim(skb, keep);
        } else {
          skb->len = keep;
          skb->tail = skb->data + keep;
        }
      }
    }
  }
  rcu_read_unlock();
  return err;
}
