// The registries of the IPsec framework: per-family state operations with
// their transform kinds, the key managers and the notifications they get,
// the set-up of a new state, the payload size a state leaves, and the
// per-socket policy option.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "../ipv4/af_inet_internal.h"
#include "xfrm_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// Keeps two registries, a table of family operations indexed by address family and a list of key
// managers, and answers lookups, state set-up and notifications from them. Writers take a
// spinlock, while type lookups and manager walks run under rcu_read_lock. A family has to register
// its operations before transform kinds can be put in their slots. State set-up then resolves
// mode, kind and offload, and the module references it takes are held until
// xfrm_state_release_type gives them back. Events and socket policies walk the manager list, each
// kind of request combining the managers' answers by its own rule.
DEFINE_SPINLOCK(afinfo_lock);
struct xfrm_state_family_ops *afinfo_table[XFRM_FAMILY_SLOTS];

DEFINE_SPINLOCK(km_lock);
LIST_HEAD(km_list);

// The transform-kind slot of a family's operations for a protocol.
const struct xfrm_type **type_slot(struct xfrm_state_family_ops *ops, u8 proto) {
  // The slot's address is returned rather than its content, so the same lookup serves reading,
  // registering and clearing. A protocol without a slot gives null, which callers have to test
  // before dereferencing.
  switch (proto) {
  case IPPROTO_ESP_XFRM: return &ops->type_esp;
  case IPPROTO_AH_XFRM: return &ops->type_ah;
  case IPPROTO_COMP_XFRM: return &ops->type_comp;
  case 4: return &ops->type_ipip;
  case 41: return &ops->type_ipip6;
  case 43: return &ops->type_routing;
  case 60: return &ops->type_dstopts;
  default: return nullptr;
  }
}

// Indexed by mode number, so an entry's position must equal its mode. The empty entries have
// family 0, and xfrm_get_mode's family check turns them into null.
constexpr xfrm_mode_info mode_table4[XFRM_MODE_MAX] = {
    {XFRM_MODE_TRANSPORT, XFRM_AF_INET, 0},
    {XFRM_MODE_TUNNEL, XFRM_AF_INET, XFRM_MODE_FLAG_TUNNEL},
    {},
    {},
    {XFRM_MODE_BEET, XFRM_AF_INET, XFRM_MODE_FLAG_TUNNEL},
};
constexpr xfrm_mode_info mode_table6[XFRM_MODE_MAX] = {
    {XFRM_MODE_TRANSPORT, XFRM_AF_INET6, 0},
    {XFRM_MODE_TUNNEL, XFRM_AF_INET6, XFRM_MODE_FLAG_TUNNEL},
    {XFRM_MODE_ROUTEOPTIMIZATION, XFRM_AF_INET6, 0},
    {},
    {XFRM_MODE_BEET, XFRM_AF_INET6, XFRM_MODE_FLAG_TUNNEL},
};

const struct xfrm_type *type_get(u16 family, u8 proto) {
  rcu_read_lock();
  struct xfrm_state_family_ops *ops = xfrm_state_afinfo_get_rcu(family);
  const struct xfrm_type *type = nullptr;
  if (ops) {
    const struct xfrm_type **slot = type_slot(ops, proto);
    type = slot ? *slot : nullptr;
    // The module reference is taken inside the read section and outlives it. If it cannot be taken
    // because the module is going away, the kind counts as absent; a kind without an owner needs
    // no reference.
    if (type && type->owner && !try_module_get(type->owner)) type = nullptr;
  }
  rcu_read_unlock();
  return type;
}

const struct xfrm_type_offload *type_offload_get(u16 family, u8 proto) {
  if (proto != IPPROTO_ESP_XFRM) return nullptr;
  rcu_read_lock();
  struct xfrm_state_family_ops *ops = xfrm_state_afinfo_get_rcu(family);
  const struct xfrm_type_offload *type = ops ? ops->type_offload_esp : nullptr;
  if (type && type->owner && !try_module_get(type->owner)) type = nullptr;
  rcu_read_unlock();
  return type;
}

}  // namespace

// ---- family operations and transform kinds -------------------------------------------------------

int xfrm_state_register_afinfo(struct xfrm_state_family_ops *ops) {
  if (WARN_ON(ops->family >= XFRM_FAMILY_SLOTS)) return -EAFNOSUPPORT;
  int err = 0;
  spin_lock_bh(&afinfo_lock);
  // One set of operations per family: a second registration gets -EEXIST and the first stays in
  // place.
  if (afinfo_table[ops->family]) err = -EEXIST;
  else rcu_assign_pointer(afinfo_table[ops->family], ops);
  spin_unlock_bh(&afinfo_lock);
  return err;
}

int xfrm_state_unregister_afinfo(struct xfrm_state_family_ops *ops) {
  if (WARN_ON(ops->family >= XFRM_FAMILY_SLOTS)) return -EAFNOSUPPORT;
  int err = 0;
  spin_lock_bh(&afinfo_lock);
  if (afinfo_table[ops->family] != ops) err = -EINVAL;
  else RCU_INIT_POINTER(afinfo_table[ops->family], nullptr);
  spin_unlock_bh(&afinfo_lock);
  // Readers that fetched the pointer inside a read section have finished by the time this returns.
  // The wait can sleep, so it comes after the spinlock is released.
  synchronize_rcu();
  return err;
}

// The caller must be inside rcu_read_lock and use the result before leaving it. A family out of
// range or not registered gives null.
struct xfrm_state_family_ops *xfrm_state_afinfo_get_rcu(unsigned int family) {
  if (family >= XFRM_FAMILY_SLOTS) return nullptr;
  return rcu_dereference(afinfo_table[family]);
}

int xfrm_register_type(const struct xfrm_type *type, unsigned short family) {
  struct xfrm_state_family_ops *ops = family < XFRM_FAMILY_SLOTS ? afinfo_table[family] : nullptr;
  if (!ops) return -EAFNOSUPPORT;
  const struct xfrm_type **slot = type_slot(ops, type->proto);
  if (!slot) {
    WARN_ON(1);
    return -EPROTONOSUPPORT;
  }
  spin_lock_bh(&afinfo_lock);
  // An occupied slot warns but is still overwritten. When the earlier kind is unregistered later,
  // it no longer matches the slot and leaves the newcomer there.
  WARN_ON(*slot);
  WRITE_ONCE(*slot, type);
  spin_unlock_bh(&afinfo_lock);
  return 0;
}

void xfrm_unregister_type(const struct xfrm_type *type, unsigned short family) {
  struct xfrm_state_family_ops *ops = family < XFRM_FAMILY_SLOTS ? afinfo_table[family] : nullptr;
  if (!ops) return;
  const struct xfrm_type **slot = type_slot(ops, type->proto);
  if (!slot) {
    WARN_ON(1);
    return;
  }
  // A kind registered over this one keeps its slot.
  spin_lock_bh(&afinfo_lock);
  if (!WARN_ON(*slot != type)) WRITE_ONCE(*slot, nullptr);
  spin_unlock_bh(&afinfo_lock);
}

int xfrm_register_type_offload(const struct xfrm_type_offload *type, unsigned short family) {
  struct xfrm_state_family_ops *ops = family < XFRM_FAMILY_SLOTS ? afinfo_table[family] : nullptr;
  if (WARN_ON(!ops)) return -EAFNOSUPPORT;
  if (WARN_ON(type->proto != IPPROTO_ESP_XFRM)) return -EPROTONOSUPPORT;
  spin_lock_bh(&afinfo_lock);
  WARN_ON(ops->type_offload_esp);
  WRITE_ONCE(ops->type_offload_esp, type);
  spin_unlock_bh(&afinfo_lock);
  return 0;
}

void xfrm_unregister_type_offload(const struct xfrm_type_offload *type, unsigned short family) {
  struct xfrm_state_family_ops *ops = family < XFRM_FAMILY_SLOTS ? afinfo_table[family] : nullptr;
  if (!ops) return;
  spin_lock_bh(&afinfo_lock);
  if (!WARN_ON(ops->type_offload_esp != type)) WRITE_ONCE(ops->type_offload_esp, nullptr);
  spin_unlock_bh(&afinfo_lock);
}

const xfrm_mode_info *xfrm_get_mode(unsigned int mode, unsigned int family) {
  if (mode >= XFRM_MODE_MAX) return nullptr;
  const xfrm_mode_info *m = nullptr;
  if (family == XFRM_AF_INET) m = &mode_table4[mode];
  else if (family == XFRM_AF_INET6) m = &mode_table6[mode];
  // Comparing the family rejects the empty table entries: route optimization, for example, is
  // found for IPv6 but gives null for IPv4.
  return m && m->family == family ? m : nullptr;
}

void xfrm_state_release_type(struct xfrm_state *x) {
  if (x->type_offload) {
    if (x->type_offload->owner) module_put(x->type_offload->owner);
    x->type_offload = nullptr;
  }
  if (x->type) {
    // The destructor runs before module_put because its code may live in that module, which could
    // be unloaded once the reference is gone. Clearing the pointers makes a second call do
    // nothing.
    if (x->type->destructor) x->type->destructor(x);
    if (x->type->owner) module_put(x->type->owner);
    x->type = nullptr;
  }
}

// ---- state set-up ---------------------------------------------------------------------------------

int __xfrm_init_state(struct xfrm_state *x, bool init_replay, bool offload) {
  u16 family = x->props.family;
  u8 mode = x->props.mode;

  if (family == XFRM_AF_INET && inet_net_defaults(x->net)->ip_no_pmtu_disc) x->props.flags |= XFRM_STATE_NOPMTUDISC;

  // A selector with a family fixes the inner family. Modes without the tunnel flag cannot change
  // family, so an IPv4 selector on an IPv6 transport state is refused, while the same pair in
  // tunnel mode is accepted.
  if (x->selector.family) {
    const xfrm_mode_info *inner = xfrm_get_mode(mode, x->selector.family);
    if (!inner) return -EPROTONOSUPPORT;
    if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && x->selector.family != family) return -EPROTONOSUPPORT;
    x->inner_mode = *inner;
  } else {
    // Without a selector family the inner packets may be of either family, which takes a mode with
    // the tunnel flag; transport mode ends here with -EPROTONOSUPPORT. The other family's mode is
    // recorded as well when it exists.
    const xfrm_mode_info *inner = xfrm_get_mode(mode, family);
    if (!inner || !(inner->flags & XFRM_MODE_FLAG_TUNNEL)) return -EPROTONOSUPPORT;
    x->inner_mode = *inner;
    const xfrm_mode_info *other = xfrm_get_mode(mode, family == XFRM_AF_INET ? XFRM_AF_INET6 : XFRM_AF_INET);
    if (other && (other->flags & XFRM_MODE_FLAG_TUNNEL)) x->inner_mode_other_family = *other;
  }

  const struct xfrm_type *type = type_get(family, x->id.proto);
  if (!type) {
    // Loading a module can sleep, so it happens between two lookups and outside their read
    // sections. The second lookup decides, whatever request_module returned.
    request_module("xfrm-type-%d-%d", family, x->id.proto);
    type = type_get(family, x->id.proto);
  }
  if (!type) return -EPROTONOSUPPORT;
  x->type = type;

  x->type_offload = type_offload_get(family, x->id.proto);
  // A missing offload is not an error: the state goes on with a null type_offload. The module is
  // requested just when the caller asked for offload.
  if (!x->type_offload && offload && x->id.proto == IPPROTO_ESP_XFRM) {
    request_module("xfrm-offload-%d-%d", family, x->id.proto);
    x->type_offload = type_offload_get(family, x->id.proto);
  }

  // The hook runs with type and inner_mode set, but outer_mode is filled in after it. On failure
  // the state keeps its type and module references, and xfrm_state_release_type would then call
  // the destructor on a state whose init_state did not complete.
  if (type->init_state) {
    int err = type->init_state(x);
    if (err) return err;
  }
  const xfrm_mode_info *outer = xfrm_get_mode(mode, family);
  if (!outer) return -EPROTONOSUPPORT;
  x->outer_mode = *outer;
  return init_replay ? xfrm_init_replay(x) : 0;
}

int xfrm_init_state(struct xfrm_state *x) {
  int err = __xfrm_init_state(x, true, false);
  // The state becomes valid after every step has succeeded. Callers of __xfrm_init_state must set
  // the kind themselves.
  if (!err) x->km.kind = XFRM_STATE_VALID;
  return err;
}

u32 xfrm_state_mtu(struct xfrm_state *x, int mtu) {
  // Without valid ESP geometry, just the header length is subtracted, with no allowance for
  // padding or trailer.
  if (x->km.kind != XFRM_STATE_VALID || !x->type || x->type->proto != IPPROTO_ESP_XFRM || !x->type_data)
    return (u32)(mtu - x->props.header_len);
  const xfrm_esp_geometry *g = (const xfrm_esp_geometry *)x->type_data;
  // A transform without a block (a stream cipher, a null one) still pads to 4.
  u32 block = g->block_size < 4 ? 4 : (g->block_size + 3) & ~3u;
  u32 net_adj = 0;
  switch (x->props.mode) {
  case XFRM_MODE_TRANSPORT:
  case XFRM_MODE_BEET:
    net_adj = x->props.family == XFRM_AF_INET6 ? 40 : 20;
    break;
  case XFRM_MODE_TUNNEL:
    break;
  default:
    WARN_ON_ONCE(1);
    break;
  }
  // Transport and BEET leave the IP header out of the encrypted part, so its size is taken off
  // before rounding to blocks and added back after. With mtu 1500, header_len 24, auth_size 16,
  // block 16 and IPv4 transport, room is 1440, already 90 blocks, and the result is 1440 + 20 - 2
  // = 1458. The final 2 are the ESP trailer's pad length and next header bytes.
  u32 room = (u32)(mtu - x->props.header_len - (int)g->auth_size - (int)net_adj);
  // Down to a whole number of blocks: a rounded-up block need not be a power of two.
  return room / block * block + net_adj - 2;
}

// ---- key managers ---------------------------------------------------------------------------------

int xfrm_register_km(struct xfrm_key_manager *km) {
  spin_lock_bh(&km_lock);
  list_add_tail(&km->link, &km_list);
  spin_unlock_bh(&km_lock);
  return 0;
}

int xfrm_unregister_km(struct xfrm_key_manager *km) {
  spin_lock_bh(&km_lock);
  list_del(&km->link);
  spin_unlock_bh(&km_lock);
  synchronize_rcu();
  return 0;
}

int km_query(struct xfrm_state *x, const struct xfrm_template *t, struct xfrm_policy *policy) {
  int err = -EINVAL;
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) {
    // Every manager is asked, even after one has accepted, and a single acceptance makes the
    // result 0. Unlike the notify hooks, acquire is called without a null test, so a manager must
    // provide it.
    if (!km->acquire(x, t, policy)) err = 0;
  }
  rcu_read_unlock();
  return err;
}

void km_state_notify(struct xfrm_state *x, const struct km_event_info *c) {
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) if (km->notify) km->notify(x, c);
  rcu_read_unlock();
}

void km_policy_notify(struct xfrm_policy *policy, int dir, const struct km_event_info *c) {
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) if (km->notify_policy) km->notify_policy(policy, dir, c);
  rcu_read_unlock();
}

void km_state_expired(struct xfrm_state *x, int hard, u32 portid) {
  // The event lives on the stack, so a manager must not keep the pointer after its callback
  // returns.
  km_event_info c = {(u32)hard, 0, portid, XFRM_MSG_EXPIRE, x->net};
  km_state_notify(x, &c);
}

void km_policy_expired(struct xfrm_policy *policy, int dir, int hard, u32 portid) {
  km_event_info c = {(u32)hard, 0, portid, XFRM_MSG_POLEXPIRE, policy->net};
  km_policy_notify(policy, dir, &c);
}

int km_new_mapping(struct xfrm_state *x, const xfrm_address *addr, __be16 port) {
  if (x->mapping_max_age) {
    u32 now = (u32)(jiffies / HZ);
    // With a maximum age set, repeats from the same port are held back. If the age is 60 and the
    // last report was at second 1000, one at 1060 returns 0 without asking a manager and one at
    // 1061 goes through; a changed port goes through at once. Without a maximum age, each call
    // reaches the managers.
    if (now - x->mapping_time > x->mapping_max_age || port != x->mapping_sport) {
      x->mapping_sport = port;
      x->mapping_time = now;
    } else {
      return 0;
    }
  }
  int err = -EINVAL;
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) {
    if (!km->new_mapping) continue;
    err = km->new_mapping(x, addr, port);
    // The first manager to accept ends the walk, unlike km_query and km_report. If none has the
    // hook the result is -EINVAL; if all that have it refuse, it is the last one's error.
    if (!err) break;
  }
  rcu_read_unlock();
  return err;
}

int km_report(struct net_namespace *net, u8 proto, const xfrm_selector *sel, const xfrm_address *addr) {
  int err = -EINVAL;
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) {
    if (km->report && !km->report(net, proto, sel, addr)) err = 0;
  }
  rcu_read_unlock();
  return err;
}

bool km_is_alive(const struct km_event_info *c) {
  bool alive = false;
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) {
    if (km->is_alive && km->is_alive(c)) {
      alive = true;
      break;
    }
  }
  rcu_read_unlock();
  return alive;
}

// ---- the per-socket policy option ------------------------------------------------------------------

int xfrm_user_policy(struct sock *sk, int optname, const void *optval, int optlen, bool kernel) {
  // A null option of length zero removes both socket policies. The cached route is reset too,
  // since it may have been chosen under the old ones.
  if (!optval && optlen == 0) {
    socket_policy_insert(sk, XFRM_POLICY_IN, nullptr);
    socket_policy_insert(sk, XFRM_POLICY_OUT, nullptr);
    sk_dst_reset(sk);
    return 0;
  }
  if (optlen <= 0 || optlen > 4096) return -EMSGSIZE;
  // The option is copied in full before the manager walk, because this allocation and the copy
  // from user space may sleep, which is not allowed inside the read section.
  u8 *data = (u8 *)kmalloc((size_t)optlen, GFP_KERNEL);
  if (!data) return -ENOMEM;
  if (kernel) {
    memcpy(data, optval, (size_t)optlen);
  } else if (_copy_from_user(data, (const void __user *)optval, (unsigned long)optlen)) {
    kfree(data);
    return -EFAULT;
  }
  int err = -EINVAL;
  struct xfrm_policy *policy = nullptr;
  struct xfrm_key_manager *km;
  rcu_read_lock();
  list_for_each_entry(km, &km_list, link) {
    // err carries two meanings: negative is a refusal, and zero or more is the direction the
    // compiled policy is for. The first manager to accept ends the walk, and with no manager at
    // all the initial -EINVAL stands.
    policy = km->compile_policy(sk, optname, data, optlen, &err);
    if (err >= 0) break;
  }
  rcu_read_unlock();
  // A socket holds an in and an out policy only, each of at most
  // XFRM_MAX_DEPTH templates.
  if (err > XFRM_POLICY_OUT || (err >= 0 && policy && policy->template_count > XFRM_MAX_DEPTH)) {
    if (policy) {
      policy->walk_entry.dead = 1;  // never linked: freed as a dead one
      xfrm_pol_put(policy);
    }
    err = -EINVAL;
  }
  if (err >= 0) {
    socket_policy_insert(sk, err, policy);
    // This drops the function's own reference, so it must follow the insertion, and the policy
    // must not be touched afterwards. The direction in err is then replaced by 0 for the caller.
    if (policy) xfrm_pol_put(policy);
    sk_dst_reset(sk);
    err = 0;
  }
  kfree(data);
  return err;
}
