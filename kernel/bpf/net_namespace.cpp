// Programs attached to a network namespace: the flow dissector (one direct
// program or one link) and the socket lookup (up to 64 links).  Attach,
// detach, query, the links with their update and release, and the
// detachment of everything when the namespace goes away.  One mutex
// guards the state of every namespace; the hooks read the published run
// arrays under RCU.
#include "net/net_namespace.h"
#include "net/netns_bpf.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

// Counts attached socket lookup links over every namespace. A link adds one when it is created and
// takes one off when it leaves its namespace, by release or by the namespace's exit. Both ways out
// clear the link's net under the mutex, so no link is counted down twice.
atomic_t bpf_sk_lookup_enabled;

namespace {

DEFINE_MUTEX(netns_bpf_mutex);

struct netns_bpf_link {
  struct bpf_link link;
  u32 attach_type;
  enum netns_bpf_kind kind;
  struct net_namespace *net;  // null once detached; the link holds no reference on it
  struct list_head node;      // in the namespace's list
};

struct attach_attr {
  u32 target_fd, attach_bpf_fd, attach_type, attach_flags, replace_bpf_fd;
};
// Packing keeps the length at 28: the u64 sits at 16 and prog_cnt at 24, and 8-byte alignment
// would pad the end to 32.
struct query_attr {
  u32 target_fd, attach_type, query_flags, attach_flags;
  u64 prog_ids;
  u32 prog_cnt;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(query_attr) == 28 && __builtin_offsetof(query_attr, prog_ids) == 16, "user ABI record");
struct link_create_attr {
  u32 prog_fd, target_fd, attach_type, flags;
};
// The namespace part of the link-information record.
struct link_info_netns {
  u32 netns_ino, attach_type;
};
static_assert(sizeof(link_info_netns) == 8, "user ABI record");

template <typename T> const T &as(const union bpf_call_attr *attr) { return *(const T *)attr->raw; }

// The kind index of an attach type, or -EINVAL.
int kind_of(u32 attach_type) {
  if (attach_type == ATTACH_FLOW_DISSECTOR) return NETNS_BPF_FLOW_DISSECTOR;
  if (attach_type == ATTACH_SK_LOOKUP) return NETNS_BPF_SK_LOOKUP;
  return -EINVAL;
}

struct netns_bpf_link *to_netns_link(const struct bpf_link *link) {
  return container_of(const_cast<struct bpf_link *>(link), struct netns_bpf_link, link);
}

u32 link_count(struct net_namespace *net, enum netns_bpf_kind kind) {
  u32 n = 0;
  struct netns_bpf_link *l;
  list_for_each_entry(l, &net->bpf.links[kind], node) n++;
  return n;
}

// The link's position in its list, or -ENOENT.
int link_index(struct netns_bpf_link *link) {
  // The caller must hold the mutex and have found link->net set, since it is read here. The result
  // is the index handed to the run-array helpers; fill_from_links lays the programs out in this
  // same list order.
  int i = 0;
  struct netns_bpf_link *l;
  list_for_each_entry(l, &link->net->bpf.links[link->kind], node) {
    if (l == link) return i;
    i++;
  }
  return -ENOENT;
}

// The array needs a slot for each link in the list. Callers size it from link_count under the same
// hold of the mutex, so the list cannot grow in between.
void fill_from_links(struct bpf_prog_list_array *array, struct net_namespace *net, enum netns_bpf_kind kind) {
  u32 i = 0;
  struct netns_bpf_link *l;
  list_for_each_entry(l, &net->bpf.links[kind], node) array->items[i++].prog = l->link.prog;
}

// Swaps the run array and then frees the old one, in that order, so a hook that loads the pointer
// afterwards no longer finds it. A null array means that nothing is attached. Program references
// are not touched here.
void publish(struct net_namespace *net, enum netns_bpf_kind kind, struct bpf_prog_list_array *array) {
  struct bpf_prog_list_array *old = net->bpf.run_array[kind];
  rcu_assign_pointer(net->bpf.run_array[kind], array);
  if (old) bpf_prog_list_array_free(old);
}

// In the initial namespace any other namespace's flow dissector conflicts,
// elsewhere the initial namespace's does.
int flow_dissector_attach_conflict(struct net_namespace *net) {
  // Only the initial namespace is checked here, so two other namespaces can each have a dissector
  // of their own. The plain read is enough because writers of run_array hold the mutex, as callers
  // of this function do.
  if (net != &init_net) return init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] ? -EEXIST : 0;
  int err = 0;
  rcu_read_lock();
  struct net_namespace *ns;
  for_each_net(ns) {
    if (ns != &init_net && rcu_dereference(ns->bpf.run_array[NETNS_BPF_FLOW_DISSECTOR])) err = -EEXIST;
  }
  rcu_read_unlock();
  return err;
}

// A count of zero can be seen before the pre-exit handler has cleared link->net, so a non-null net
// alone does not mean that the namespace is still in use.
bool net_dying(const struct net_namespace *net) { return refcount_read(&net->count) == 0; }

// ---- the link --------------------------------------------------------------------------------

void netns_link_release(struct bpf_link *l) {
  struct netns_bpf_link *link = to_netns_link(l);
  mutex_lock(&netns_bpf_mutex);
  struct net_namespace *net = link->net;
  // The namespace's exit or an earlier detach has already done the work, so list and counter must
  // not be touched again.
  if (!net) goto out;
  {
    enum netns_bpf_kind kind = link->kind;
    if (kind == NETNS_BPF_SK_LOOKUP) atomic_dec(&bpf_sk_lookup_enabled);
    // Taken before list_del, because the index is found by walking the list. With links A, B and
    // C, releasing B gives index 1 and left 2, and the new array holds A and C.
    int index = link_index(link);
    list_del(&link->node);
    u32 left = link_count(net, kind);
    if (!left) {
      publish(net, kind, nullptr);
    } else {
      struct bpf_prog_list_array *array = bpf_prog_list_array_alloc(left, GFP_KERNEL);
      if (array) {
        fill_from_links(array, net, kind);
        publish(net, kind, array);
      } else {
        // No memory for a smaller array: the old one keeps its slot, which now runs nothing.
        WARN_ON(index < 0 || bpf_prog_list_array_clear_at(net->bpf.run_array[kind], index));
      }
    }
  }
  link->net = nullptr;
out:
  mutex_unlock(&netns_bpf_mutex);
}

void netns_link_dealloc(struct bpf_link *l) { kfree(to_netns_link(l)); }

// Detaching does the release work but keeps the link object. The later release finds net null and
// does nothing more.
int netns_link_detach(struct bpf_link *l) {
  netns_link_release(l);
  return 0;
}

// old_prog is optional and, if given, must be the program now in the link. On success the link
// takes over the caller's reference to new_prog and drops the old one; on failure the link keeps
// its old program and the new reference stays with the caller.
int netns_link_update(struct bpf_link *l, struct bpf_prog *new_prog, struct bpf_prog *old_prog) {
  struct netns_bpf_link *link = to_netns_link(l);
  if (old_prog && old_prog != l->prog) return -EPERM;
  if (new_prog->type != l->prog->type) return -EINVAL;
  mutex_lock(&netns_bpf_mutex);
  int err;
  struct net_namespace *net = link->net;
  if (!net || net_dying(net)) {
    err = -ENOLINK;
  } else {
    int index = link_index(link);
    err = index < 0 ? index : bpf_prog_list_array_set_at(net->bpf.run_array[link->kind], index, new_prog);
    if (!err) {
      struct bpf_prog *old = l->prog;
      l->prog = new_prog;
      bpf_prog_put(old);
    }
  }
  mutex_unlock(&netns_bpf_mutex);
  return err;
}

// Reports 0 for a detached or dying namespace. The mutex holds off the pre-exit handler, which
// must take it to clear link->net, so net stays valid while its number is read. Callers must not
// hold the mutex already.
u32 link_netns_ino(const struct netns_bpf_link *link) {
  mutex_lock(&netns_bpf_mutex);
  u32 ino = link->net && !net_dying(link->net) ? link->net->ns.inum : 0;
  mutex_unlock(&netns_bpf_mutex);
  return ino;
}

void netns_link_show(const struct bpf_link *l, struct seq_file *m) {
  const struct netns_bpf_link *link = to_netns_link(l);
  seq_printf(m, "netns_ino:\t%u\nattach_type:\t%u\n", link_netns_ino(link), link->attach_type);
}

int netns_link_fill_info(const struct bpf_link *l, void *info) {
  const struct netns_bpf_link *link = to_netns_link(l);
  auto *out = (struct link_info_netns *)info;
  out->netns_ino = link_netns_ino(link);
  out->attach_type = link->attach_type;
  return 0;
}

const struct bpf_link_ops netns_link_ops = {
    .release = netns_link_release,
    .dealloc = netns_link_dealloc,
    .detach = netns_link_detach,
    .update_prog = netns_link_update,
    .show_fdinfo = netns_link_show,
    .fill_link_info = netns_link_fill_info,
};

// ---- the namespace's set-up and pre-exit ------------------------------------------------------

int netns_bpf_net_init(struct net_namespace *net) {
  for (u32 k = 0; k < NETNS_BPF_KINDS; k++) INIT_LIST_HEAD(&net->bpf.links[k]);
  return 0;
}

void netns_bpf_net_pre_exit(struct net_namespace *net) {
  mutex_lock(&netns_bpf_mutex);
  for (u32 k = 0; k < NETNS_BPF_KINDS; k++) {
    publish(net, (enum netns_bpf_kind)k, nullptr);
    struct netns_bpf_link *l;
    list_for_each_entry(l, &net->bpf.links[k], node) {
      // The links stay allocated and chained, since their holders may still use them. A null net
      // makes a later release skip list_del, which would otherwise reach into the namespace's list
      // head.
      l->net = nullptr;
      if (k == NETNS_BPF_SK_LOOKUP) atomic_dec(&bpf_sk_lookup_enabled);
    }
    if (net->bpf.progs[k]) {
      bpf_prog_put(net->bpf.progs[k]);
      net->bpf.progs[k] = nullptr;
    }
  }
  mutex_unlock(&netns_bpf_mutex);
}

struct pernet_ops_record netns_bpf_pernet_ops = {
    .init = netns_bpf_net_init,
    .exit_early = netns_bpf_net_pre_exit,
};

int __init netns_bpf_init(void) { return register_pernet_subsys(&netns_bpf_pernet_ops); }
subsys_initcall(netns_bpf_init);

}  // namespace

int netns_bpf_prog_attach(const union bpf_call_attr *attr, struct bpf_prog *prog) {
  const auto &a = as<attach_attr>(attr);
  if (a.target_fd || a.attach_flags || a.replace_bpf_fd) return -EINVAL;
  int kind = kind_of(a.attach_type);
  if (kind < 0) return kind;
  struct net_namespace *net = current_task->nsproxy->net_space;
  int err = 0;
  mutex_lock(&netns_bpf_mutex);
  // Links and a direct program exclude each other within a kind: this test refuses the program
  // while a link exists, and netns_bpf_link_create refuses the link while progs is set.
  if (!list_empty(&net->bpf.links[kind])) {
    err = -EEXIST;
  } else if (kind == NETNS_BPF_SK_LOOKUP) {
    err = -EINVAL;  // socket lookup takes links only
  } else if ((err = flow_dissector_attach_conflict(net))) {
  } else if (net->bpf.progs[kind] == prog) {
    err = -EINVAL;
  } else {
    struct bpf_prog_list_array *array = net->bpf.run_array[kind];
    // A flow dissector array has one slot, so replacement needs no allocation and cannot fail.
    // WRITE_ONCE lets a running hook see either the old or the new program, whole.
    if (array) {
      WRITE_ONCE(array->items[0].prog, prog);
    } else {
      array = bpf_prog_list_array_alloc(1, GFP_KERNEL);
      if (!array) {
        err = -ENOMEM;
      } else {
        array->items[0].prog = prog;
        rcu_assign_pointer(net->bpf.run_array[kind], array);
      }
    }
    if (!err) {
      // The namespace now owns the caller's reference to prog. On an error that reference stays
      // with the caller.
      struct bpf_prog *old = net->bpf.progs[kind];
      net->bpf.progs[kind] = prog;
      if (old) bpf_prog_put(old);
    }
  }
  mutex_unlock(&netns_bpf_mutex);
  return err;
}

int netns_bpf_prog_detach(const union bpf_call_attr *attr, u32 prog_type) {
  const auto &a = as<attach_attr>(attr);
  if (a.target_fd) return -EINVAL;
  int kind = kind_of(a.attach_type);
  if (kind < 0) return kind;
  // This lookup takes a reference of its own, dropped at the end on success and failure alike. The
  // put inside the locked part is for the reference the namespace held.
  struct bpf_prog *prog = bpf_prog_get_type_dev((int)a.attach_bpf_fd, prog_type, false);
  if (IS_ERR(prog)) return (int)PTR_ERR(prog);
  struct net_namespace *net = current_task->nsproxy->net_space;
  int err = 0;
  mutex_lock(&netns_bpf_mutex);
  if (!list_empty(&net->bpf.links[kind])) {
    err = -EINVAL;
  } else if (!net->bpf.progs[kind] || net->bpf.progs[kind] != prog) {
    err = -ENOENT;
  } else {
    publish(net, (enum netns_bpf_kind)kind, nullptr);
    struct bpf_prog *old = net->bpf.progs[kind];
    net->bpf.progs[kind] = nullptr;
    bpf_prog_put(old);
  }
  mutex_unlock(&netns_bpf_mutex);
  bpf_prog_put(prog);
  return err;
}

int netns_bpf_link_create(const union bpf_call_attr *attr, struct bpf_prog *prog) {
  const auto &a = as<link_create_attr>(attr);
  if (a.flags) return -EINVAL;
  int kind = kind_of(a.attach_type);
  if (kind < 0) return kind;
  struct net_namespace *net = get_net_ns_by_fd((int)a.target_fd);
  if (IS_ERR(net)) return (int)PTR_ERR(net);
  auto *link = (struct netns_bpf_link *)kzalloc(sizeof(struct netns_bpf_link), GFP_KERNEL);
  if (!link) {
    put_net(net);
    return -ENOMEM;
  }
  bpf_link_setup(&link->link, LINK_TYPE_NETNS, &netns_link_ops, prog);
  link->attach_type = a.attach_type;
  link->kind = (enum netns_bpf_kind)kind;
  // The reference from get_net_ns_by_fd keeps the namespace alive until put_net. After that the
  // link relies on the pre-exit handler to clear this pointer.
  link->net = net;
  struct bpf_link_reservation res = {};
  int err = bpf_link_reserve(&link->link, &res);
  if (err) {
    kfree(link);
    put_net(net);
    return err;
  }
  mutex_lock(&netns_bpf_mutex);
  u32 limit = kind == NETNS_BPF_SK_LOOKUP ? NETNS_SK_LOOKUP_LINK_MAX : 1;
  u32 count = link_count(net, link->kind);
  if (net->bpf.progs[kind]) {
    err = -EEXIST;
  } else if (count >= limit) {
    err = -E2BIG;
  } else if (kind == NETNS_BPF_FLOW_DISSECTOR && (err = flow_dissector_attach_conflict(net))) {
  } else {
    // Allocation comes before any change, so running out of memory leaves list and array as they
    // were. With two links present the array gets three slots, and the new program goes in the
    // last, slot 2.
    struct bpf_prog_list_array *array = bpf_prog_list_array_alloc(count + 1, GFP_KERNEL);
    if (!array) {
      err = -ENOMEM;
    } else {
      list_add_tail(&link->node, &net->bpf.links[kind]);
      fill_from_links(array, net, link->kind);
      publish(net, link->kind, array);
      if (kind == NETNS_BPF_SK_LOOKUP) atomic_inc(&bpf_sk_lookup_enabled);
    }
  }
  mutex_unlock(&netns_bpf_mutex);
  put_net(net);
  if (err) {
    // The link never joined a list, so a null net keeps netns_link_release from unlinking it or
    // lowering the counter if the clean-up calls it.
    link->net = nullptr;
    bpf_link_unreserve(&res);  // frees the link; the program stays the caller's
    return err;
  }
  return bpf_link_publish(&res);
}

int netns_bpf_prog_query(const union bpf_call_attr *attr, union bpf_call_attr __user *uattr) {
  const auto &a = as<query_attr>(attr);
  if (a.query_flags) return -EINVAL;
  int kind = kind_of(a.attach_type);
  if (kind < 0) return kind;
  struct net_namespace *net = get_net_ns_by_fd((int)a.target_fd);
  if (IS_ERR(net)) return (int)PTR_ERR(net);
  int err = 0;
  mutex_lock(&netns_bpf_mutex);
  struct bpf_prog_list_array *array = net->bpf.run_array[kind];
  u32 count = array ? (u32)bpf_prog_list_array_length(array) : 0;
  u32 flags = 0;
  auto *out = (u8 __user *)uattr;
  // Flags and count are written even when nothing is attached or no buffer was given, so a caller
  // can ask for the count first. The capacity used below comes from the kernel's attr and is not
  // changed by this write.
  if (_copy_to_user(out + __builtin_offsetof(query_attr, attach_flags), &flags, 4) ||
      _copy_to_user(out + __builtin_offsetof(query_attr, prog_cnt), &count, 4))
    err = -EFAULT;
  else if (array && count && a.prog_ids && a.prog_cnt)
    err = bpf_prog_list_array_ids_to_user(array, (u32 __user *)(unsigned long)a.prog_ids, a.prog_cnt);
  mutex_unlock(&netns_bpf_mutex);
  put_net(net);
  return err;
}
