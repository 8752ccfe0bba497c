// Upper-layer protocols of TCP sockets: the registry loaded modules add
// theirs to, attachment by name (TCP_ULP), and release at destruction.
#include "net/tcp.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rculist.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Changed under the lock, read under RCU.
DEFINE_SPINLOCK(tcp_ulp_list_lock);
LIST_HEAD(tcp_ulp_list);

struct tcp_ulp_ops *tcp_ulp_find(const char *name) {
  struct tcp_ulp_ops *e;
  list_for_each_entry_rcu(e, &tcp_ulp_list, list) {
    if (strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

// The named protocol with its module pinned, loading the module first for
// an administrator; null when it is not there.
const struct tcp_ulp_ops *tcp_ulp_get(struct sock *sk, const char *name) {
  rcu_read_lock();
  struct tcp_ulp_ops *ulp = tcp_ulp_find(name);
  if (!ulp && ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
    rcu_read_unlock();
    request_module("tcp-ulp-%s", name);
    rcu_read_lock();
    ulp = tcp_ulp_find(name);
  }
  if (ulp && !try_module_get(ulp->owner)) ulp = nullptr;
  rcu_read_unlock();
  return ulp;
}

} // namespace

int tcp_register_ulp(struct tcp_ulp_ops *ulp) {
  int ret = 0;
  spin_lock(&tcp_ulp_list_lock);
  if (tcp_ulp_find(ulp->name))
    ret = -EEXIST;
  else
    list_add_tail_rcu(&ulp->list, &tcp_ulp_list);
  spin_unlock(&tcp_ulp_list_lock);
  return ret;
}

void tcp_unregister_ulp(struct tcp_ulp_ops *ulp) {
  spin_lock(&tcp_ulp_list_lock);
  list_del_rcu(&ulp->list);
  spin_unlock(&tcp_ulp_list_lock);
  synchronize_rcu();
}

void tcp_get_available_ulp(char *buf, size_t maxlen) {
  size_t offs = 0;
  *buf = '\0';
  rcu_read_lock();
  struct tcp_ulp_ops *e;
  list_for_each_entry_rcu(e, &tcp_ulp_list, list) {
    size_t need = (offs ? 1 : 0) + strlen(e->name);
    if (offs + need >= maxlen) {
      WARN_ONCE(1, "tcp_get_available_ulp: the list of upper-layer protocols does not fit\n");
      break;
    }
    if (offs) buf[offs++] = ' ';
    strcpy(buf + offs, e->name);
    offs += strlen(e->name);
  }
  rcu_read_unlock();
}

void tcp_update_ulp(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk)) {
  const struct tcp_ulp_ops *ulp = (const struct tcp_ulp_ops *)inet_csk(sk)->ulp_ops;
  if (ulp && ulp->update) ulp->update(sk, p, write_space);
}

void tcp_cleanup_ulp(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_ulp_ops *ulp = (const struct tcp_ulp_ops *)icsk->ulp_ops;
  if (!ulp) return;
  if (ulp->release) ulp->release(sk);
  module_put(ulp->owner);
  icsk->ulp_ops = nullptr;
}

int tcp_set_ulp(struct sock *sk, const char *name) {
  const struct tcp_ulp_ops *ulp = tcp_ulp_get(sk, name);
  if (!ulp) return -ENOENT;
  struct connection_sock *icsk = inet_csk(sk);
  if (icsk->ulp_ops) {
    module_put(ulp->owner);
    return -EEXIST;
  }
  int err = ulp->init(sk);
  if (err) {
    module_put(ulp->owner);
    return err;
  }
  icsk->ulp_ops = ulp;
  return 0;
}
