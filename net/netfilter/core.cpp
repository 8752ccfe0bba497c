// The netfilter hook registry and traversal.
//
// Each hook point holds one array of hook functions in ascending priority.
// A change builds a new array and publishes it; the old one is freed after
// a grace period, so a packet in traversal always sees a whole array.
// Removed entries are first neutralised in place (an accepting function and
// a placeholder ops) so that the array can be kept when shrinking fails.
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netfilter_queue.h"
#include "net/net_namespace.h"
#include "net/nf_conntrack.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"

// Keeps the hook arrays of each network namespace and runs packets through them. Registration
// finds the slot with hook_place() and publishes a larger array from entries_grow(); removal
// neutralises the entry and lets entries_shrink() publish a smaller one. entries_free() then hands
// the replaced array to RCU. On the packet side nf_hook() loads the array in an RCU read section,
// and nf_hook_slow() calls its hooks in order until one takes or drops the packet.
// netfilter_start() has to come first, because it registers the storage that net_nf() returns.
const struct nf_ct_hook *nf_ct_hook;
const struct nf_nat_hook_ops *nf_nat_hook;
const struct nf_ipv6_ops *nf_ipv6_ops;
const void *nf_br_ops;
void (*ip_ct_attach)(struct skbuff *nskb, const struct skbuff *skb);
bool nf_skb_duplicated;
const struct nf_conntrack_zone nf_ct_zone_dflt = {0, 0, 3};

namespace {

// Serialises the changes made through register_one() and unregister_one(), for all namespaces and
// families; packet traversal relies on RCU and does not take it.
DEFINE_MUTEX(nf_hook_mutex);
unsigned int nf_net_id;
unsigned int accept_all(void *priv, struct skbuff *skb, const struct nf_hook_state *state) { return NF_ACCEPT; }
// Marks a removed entry by its address. Its priority is the lowest int and says nothing about the
// entry's place in the array.
const struct nf_hook_ops dummy_ops = {.hook = accept_all, .priority = (int)0x80000000};

size_t entries_size(unsigned int num) {
  return sizeof(struct nf_hook_entries) + num * sizeof(struct nf_hook_entry) +
         num * sizeof(struct nf_hook_ops *) + sizeof(struct nf_hook_entries_rcu_head);
}

// The trailer starts right behind the last ops pointer, so its place depends on num_hook_entries.
// That count must not change during the array's life; removal neutralises entries instead of
// lowering it.
struct nf_hook_entries_rcu_head *entries_trailer(struct nf_hook_entries *e) {
  return (struct nf_hook_entries_rcu_head *)(void *)(nf_hook_entries_get_hook_ops(e) + e->num_hook_entries);
}

// Returns null for num 0 as well as for lack of memory; both callers make sure that num is not 0.
struct nf_hook_entries *allocate_entries(unsigned int num) {
  if (!num) return nullptr;
  struct nf_hook_entries *e = (struct nf_hook_entries *)kvmalloc(entries_size(num), GFP_KERNEL | __GFP_ZERO);
  if (e) e->num_hook_entries = (u16)num;
  return e;
}

void entries_free_rcu(struct rcu_entry *h) {
  struct nf_hook_entries_rcu_head *head = container_of(h, struct nf_hook_entries_rcu_head, head);
  kvfree(head->allocation);
}

// The array must already be unpublished. The RCU callback gets nothing but the head, so the start
// of the allocation is stored beside it in the trailer. Null is accepted.
void entries_free(struct nf_hook_entries *e) {
  if (!e) return;
  struct nf_hook_entries_rcu_head *head = entries_trailer(e);
  head->allocation = e;
  call_rcu(&head->head, entries_free_rcu);
}

// A new array with reg inserted before the first entry of greater or equal
// priority (so the newest of equal priorities runs first); an error pointer.
struct nf_hook_entries *entries_grow(const struct nf_hook_entries *old, const struct nf_hook_ops *reg) {
  // Starts at 1 for reg itself; neutralised entries are neither counted nor copied. With live
  // priorities -100 and 100 and one neutralised entry, adding another 100 gives alloc 3 and the
  // order -100, new 100, old 100.
  unsigned int alloc = 1;
  unsigned int old_n = old ? old->num_hook_entries : 0;
  const struct nf_hook_ops **orig_ops = old ? nf_hook_entries_get_hook_ops(old) : nullptr;
  for (unsigned int i = 0; i < old_n; i++)
    if (orig_ops[i] != &dummy_ops) alloc++;
  if (alloc > MAX_HOOK_COUNT) return (struct nf_hook_entries *)ERR_PTR(-E2BIG);
  struct nf_hook_entries *n = allocate_entries(alloc);
  if (!n) return (struct nf_hook_entries *)ERR_PTR(-ENOMEM);
  const struct nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);
  unsigned int j = 0;
  bool inserted = false;
  for (unsigned int i = 0; i < old_n; i++) {
    if (orig_ops[i] == &dummy_ops) continue;
    if (!inserted && reg->priority <= orig_ops[i]->priority) {
      new_ops[j] = reg;
      n->hooks[j] = {reg->hook, reg->priv};
      j++;
      inserted = true;
    }
    new_ops[j] = orig_ops[i];
    n->hooks[j] = old->hooks[i];
    j++;
  }
  if (!inserted) {
    new_ops[j] = reg;
    n->hooks[j] = {reg->hook, reg->priv};
  }
  return n;
}

// Priorities of neighbouring live entries must not descend. Pairs with a neutralised entry are
// skipped, because dummy_ops does not carry the priority of the hook it replaced.
void hooks_validate(const struct nf_hook_entries *e) {
  const struct nf_hook_ops **ops = nf_hook_entries_get_hook_ops(e);
  for (unsigned int i = 1; i < e->num_hook_entries; i++) {
    if (ops[i] == &dummy_ops || ops[i - 1] == &dummy_ops) continue;
    WARN_ON(ops[i]->priority < ops[i - 1]->priority);
  }
}

// Removes the neutralised entries: the array to publish (null for none, the
// old one when nothing changes or no memory is left).
struct nf_hook_entries *entries_shrink(struct nf_hook_entries **pp) {
  struct nf_hook_entries *old = *pp;
  if (!old) return nullptr;
  const struct nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
  unsigned int live = 0;
  for (unsigned int i = 0; i < old->num_hook_entries; i++)
    if (orig_ops[i] != &dummy_ops) live++;
  if (live == old->num_hook_entries) return old;
  struct nf_hook_entries *n = nullptr;
  if (live) {
    n = allocate_entries(live);
    // The old array can stay in place: its removed entry just accepts, and a later grow or shrink
    // leaves it out.
    if (!n) return old;
    const struct nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);
    unsigned int j = 0;
    for (unsigned int i = 0; i < old->num_hook_entries; i++) {
      if (orig_ops[i] == &dummy_ops) continue;
      n->hooks[j] = old->hooks[i];
      new_ops[j++] = orig_ops[i];
    }
    hooks_validate(n);
  }
  rcu_assign_pointer(*pp, n);
  return old;
}

// Neutralises reg's entry: true when it was found.
bool entries_neutralise(struct nf_hook_entries *old, const struct nf_hook_ops *reg) {
  if (!old) return false;
  const struct nf_hook_ops **ops = nf_hook_entries_get_hook_ops(old);
  for (unsigned int i = 0; i < old->num_hook_entries; i++) {
    // Matched by address, so removal needs the very ops object that was registered.
    if (ops[i] == reg) {
      // priv stays as it was; accept_all() ignores it, so a packet that meets the new function
      // with the old priv simply passes.
      WRITE_ONCE(old->hooks[i].hook, accept_all);
      WRITE_ONCE(ops[i], &dummy_ops);
      return true;
    }
  }
  return false;
}

bool is_ingress(u8 pf, unsigned int hooknum) {
  return (pf == NFPROTO_NETDEV && hooknum == NF_NETDEV_INGRESS) || (pf == NFPROTO_INET && hooknum == NF_INET_INGRESS);
}

// Returns the address of the slot, so that callers can replace the array in it. Ingress hooks live
// in the device, which must belong to net; otherwise the result is null without a warning. The
// other NFPROTO_INET hooks have no slot, as nf_register_net_hook() splits them into IPv4 and IPv6
// beforehand.
struct nf_hook_entries **hook_place(struct net_namespace *net, u8 pf, unsigned int hooknum, struct net_device *dev) {
  struct netns_nf *nf = net_nf(net);
  switch (pf) {
  case NFPROTO_IPV4:
    if (hooknum < NF_INET_NUMHOOKS) return &nf->hooks_ipv4[hooknum];
    break;
  case NFPROTO_IPV6:
    if (hooknum < NF_INET_NUMHOOKS) return &nf->hooks_ipv6[hooknum];
    break;
  case NFPROTO_BRIDGE:
    if (hooknum < NF_INET_NUMHOOKS) return &nf->hooks_bridge[hooknum];
    break;
  case NFPROTO_ARP:
    if (hooknum < NF_ARP_NUMHOOKS) return &nf->hooks_arp[hooknum];
    break;
  case NFPROTO_NETDEV:
  case NFPROTO_INET:
    if (!is_ingress(pf, hooknum)) break;
    if (dev && dev_net(dev) == net) return (struct nf_hook_entries **)&dev->nf_ingress_hooks;
    return nullptr;
  default:
    break;
  }
  WARN(1, "netfilter: no hook place for family %u hook %u\n", pf, hooknum);
  return nullptr;
}

int register_one(struct net_namespace *net, u8 pf, const struct nf_hook_ops *reg) {
  if (is_ingress(pf, reg->hooknum) && (!reg->dev || dev_net(reg->dev) != net)) return -EINVAL;
  struct nf_hook_entries **pp = hook_place(net, pf, reg->hooknum, reg->dev);
  if (!pp) return -EINVAL;
  mutex_lock(&nf_hook_mutex);
  struct nf_hook_entries *old = *pp;
  struct nf_hook_entries *n = entries_grow(old, reg);
  if (IS_ERR(n)) {
    mutex_unlock(&nf_hook_mutex);
    return (int)PTR_ERR(n);
  }
  hooks_validate(n);
  rcu_assign_pointer(*pp, n);
  mutex_unlock(&nf_hook_mutex);
  // Counted once per ingress hook; unregister_one() takes it back when it finds the entry.
  if (is_ingress(pf, reg->hooknum)) net_inc_ingress_queue();
  entries_free(old);
  return 0;
}

void unregister_one(struct net_namespace *net, u8 pf, const struct nf_hook_ops *reg) {
  struct nf_hook_entries **pp = hook_place(net, pf, reg->hooknum, reg->dev);
  if (!pp) return;
  mutex_lock(&nf_hook_mutex);
  struct nf_hook_entries *old = *pp;
  if (entries_neutralise(old, reg)) {
    if (is_ingress(pf, reg->hooknum)) net_dec_ingress_queue();
  } else {
    WARN_ONCE(1, "hook not found, pf %d num %d", pf, reg->hooknum);
  }
  struct nf_hook_entries *was = entries_shrink(pp);
  mutex_unlock(&nf_hook_mutex);
  // Null means there was no array; an equal pointer means the array was kept in use and must not
  // be freed.
  if (!was || was == *pp) return;
  // Packets the queue handler holds may refer to the removed hook.
  nf_queue_nf_hook_drop(net);
  entries_free(was);
}

int nf_net_init(struct net_namespace *net) {
  struct netns_nf *nf = net_nf(net);
  nf->proc_netfilter = proc_mkdir_data("netfilter", 0, net->proc_net, net);  // its files find the namespace here
  if (!nf->proc_netfilter) {
    if (net != &init_net) pr_err("cannot create netfilter proc entry");
    return -ENOMEM;
  }
  return 0;
}

void nf_net_exit(struct net_namespace *net) {
  struct netns_nf *nf = net_nf(net);
  if (nf->proc_netfilter) remove_proc_entry("netfilter", net->proc_net);
}

// The size gives each namespace its own netns_nf, and the id is the key under which net_nf() finds
// it.
struct pernet_ops_record nf_net_ops = {
    .init = nf_net_init, .exit = nf_net_exit, .id = &nf_net_id, .size = sizeof(struct netns_nf)};

}  // namespace

struct netns_nf *net_nf(struct net_namespace *net) { return (struct netns_nf *)net_generic(net, nf_net_id); }

// Takes no lock, unlike register_one(): the caller has to keep other changes to *pp out between
// the read and the publication.
int nf_hook_entries_insert_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg) {
  struct nf_hook_entries *old = *pp;
  struct nf_hook_entries *n = entries_grow(old, reg);
  if (IS_ERR(n)) return (int)PTR_ERR(n);
  hooks_validate(n);
  rcu_assign_pointer(*pp, n);
  entries_free(old);
  return 0;
}

void nf_hook_entries_delete_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg) {
  struct nf_hook_entries *old = *pp;
  if (!entries_neutralise(old, reg)) WARN_ONCE(1, "hook not found, pf %d num %d", reg->pf, reg->hooknum);
  struct nf_hook_entries *was = entries_shrink(pp);
  if (was && was != *pp) entries_free(was);
}

int nf_register_net_hook(struct net_namespace *net, const struct nf_hook_ops *reg) {
  // The same ops object goes into both the IPv4 and the IPv6 array. If the second step fails, the
  // first is undone, so the hook is in both or in neither.
  if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
    int err = register_one(net, NFPROTO_IPV4, reg);
    if (err < 0) return err;
    err = register_one(net, NFPROTO_IPV6, reg);
    if (err < 0) unregister_one(net, NFPROTO_IPV4, reg);
    return err;
  }
  return register_one(net, reg->pf, reg);
}

void nf_unregister_net_hook(struct net_namespace *net, const struct nf_hook_ops *reg) {
  if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
    unregister_one(net, NFPROTO_IPV4, reg);
    unregister_one(net, NFPROTO_IPV6, reg);
    return;
  }
  unregister_one(net, reg->pf, reg);
}

int nf_register_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    // On failure the earlier ones are removed in reverse: an error at index 2 takes back 1 and
    // then 0.
    int err = nf_register_net_hook(net, &reg[i]);
    if (err) {
      while (i-- > 0) nf_unregister_net_hook(net, &reg[i]);
      return err;
    }
  }
  return 0;
}

void nf_unregister_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) nf_unregister_net_hook(net, &reg[i]);
}

// Call it in an RCU read section and do not use the array after that ends. Ingress arrays are kept
// in the device, so NFPROTO_NETDEV and NFPROTO_INET give null here.
const struct nf_hook_entries *nf_hook_entries_of(struct net_namespace *net, u8 pf, unsigned int hook) {
  struct netns_nf *nf = net_nf(net);
  switch (pf) {
  case NFPROTO_IPV4: return hook < NF_INET_NUMHOOKS ? rcu_dereference(nf->hooks_ipv4[hook]) : nullptr;
  case NFPROTO_IPV6: return hook < NF_INET_NUMHOOKS ? rcu_dereference(nf->hooks_ipv6[hook]) : nullptr;
  case NFPROTO_BRIDGE: return hook < NF_INET_NUMHOOKS ? rcu_dereference(nf->hooks_bridge[hook]) : nullptr;
  case NFPROTO_ARP: return hook < NF_ARP_NUMHOOKS ? rcu_dereference(nf->hooks_arp[hook]) : nullptr;
  default: return nullptr;
  }
}

// Returns 1 when the packet passed the hooks from index s on and still belongs to the caller.
// After any other result the caller must not touch it.
int nf_hook_slow(struct skbuff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int s) {
  for (; s < e->num_hook_entries; s++) {
    unsigned int verdict = e->hooks[s].hook(e->hooks[s].priv, skb, state);
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
      break;
    case NF_DROP: {
      kfree_skb(skb);
      // The upper bits of the verdict may carry an errno: 13 there returns -13, and 0 falls back
      // to -EPERM.
      int err = -(int)(verdict >> NF_VERDICT_QBITS);
      return err ? err : -EPERM;
    }
    case NF_QUEUE: {
      int ret = nf_queue(skb, state, s, verdict);
      // On 1 the packet goes on to the next hook: continue applies to the loop, not to the switch.
      if (ret == 1) continue;
      return ret;
    }
    default:
      // Stolen and the rest: the hook has the packet now.
      return 0;
    }
  }
  return 1;
}

void nf_hook_slow_list(struct skbuff **list, struct nf_hook_state *state, const struct nf_hook_entries *e) {
  struct skbuff *skb = *list, *keep = nullptr, **tail = &keep;
  while (skb) {
    // Read before the hooks run, as they may free the packet. Packets that pass are relinked
    // through tail in their old order.
    struct skbuff *next = skb->next;
    skb->next = nullptr;
    if (nf_hook_slow(skb, state, e, 0) == 1) {
      *tail = skb;
      tail = &skb->next;
    }
    skb = next;
  }
  *list = keep;
}

int nf_hook(u8 pf, unsigned int hook, struct net_namespace *net, struct sock *sk, struct skbuff *skb,
            struct net_device *in, struct net_device *out,
            int (*okfn)(struct net_namespace *net, struct sock *sk, struct skbuff *skb)) {
  // A hook point without an array accepts. okfn is only stored in the state; on 1 the caller has
  // to continue the packet itself, as NF_HOOK() does.
  int ret = 1;
  // Held until the last hook has returned, so the array cannot be freed during traversal; hooks
  // must not sleep.
  rcu_read_lock();
  const struct nf_hook_entries *e = nf_hook_entries_of(net, pf, hook);
  if (e) {
    struct nf_hook_state state = {hook, pf, in, out, sk, net, okfn};
    ret = nf_hook_slow(skb, &state, e, 0);
  }
  rcu_read_unlock();
  return ret;
}

int NF_HOOK(u8 pf, unsigned int hook, struct net_namespace *net, struct sock *sk, struct skbuff *skb,
            struct net_device *in, struct net_device *out,
            int (*okfn)(struct net_namespace *net, struct sock *sk, struct skbuff *skb)) {
  int ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn);
  return ret == 1 ? okfn(net, sk, skb) : ret;
}

void nf_ct_attach(struct skbuff *nskb, const struct skbuff *skb) {
  // Read once, so that the pointer tested is also the one called, even if it is cleared meanwhile.
  void (*attach)(struct skbuff *, const struct skbuff *) = READ_ONCE(ip_ct_attach);
  if (skb_nfct(skb) && attach) attach(nskb, skb);
}

void nf_conntrack_destroy(struct nf_conntrack *ct) {
  const struct nf_ct_hook *h = rcu_dereference(nf_ct_hook);
  if (WARN_ON(!h)) return;
  h->destroy(ct);
}

bool nf_ct_get_tuple_skb(struct nf_conntrack_tuple *tuple, const struct skbuff *skb) {
  const struct nf_ct_hook *h = rcu_dereference(nf_ct_hook);
  return h ? h->get_tuple_skb(tuple, skb) : false;
}

int netfilter_start(void) { return register_pernet_subsys(&nf_net_ops); }
