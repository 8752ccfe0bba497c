// Address labels: a per-namespace table of prefixes, each with an optional
// interface and a 32-bit label, kept longest prefix first. Source address
// selection prefers a source whose label equals the destination's.
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Keeps each namespace's labels in a linked list ordered so that the first match is the best one,
// which lets a lookup stop there. Readers walk it under RCU without a lock; writers take the
// table's spinlock, publish a finished entry with one pointer store and free the old one after a
// grace period. The netlink requests check their input and then use the same add, delete and
// lookup code as callers inside the kernel. The per-namespace table has to be registered before
// the request handlers, and is removed after them.
struct ipv6_label_entry {
  struct in6_addr prefix;  // bits beyond the prefix length cleared
  int prefixlen;
  int ifindex;             // 0: any interface
  int addrtype;            // 0, or exactly one of mapped, compatible, loopback
  u32 label;
  struct ipv6_label_entry *next;  // readers walk this under RCU
  struct rcu_entry rcu;
};

struct ipv6_label_table {
  struct ipv6_label_entry *head;
  spinlock_t lock;  // serialises changes
  u32 seq;          // bumped by every successful insertion
};

// Filled in when the namespace operations are registered; label_table gives no usable result
// before that.
unsigned int ipv6_label_net_id;

struct ipv6_label_table *label_table(const struct net_namespace *net) {
  return (struct ipv6_label_table *)net_generic(net, ipv6_label_net_id);
}

// The address kinds that can restrict an entry; other type bits are masked off before any
// comparison.
constexpr u32 LABEL_KIND_MASK = IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATV4 | IPV6_ADDR_LOOPBACK;

// Builds an address from the four groups the start labels need, leaving the rest zero. The swap
// puts each group in network order, so 0x2002 is stored as the bytes 20 02.
struct in6_addr addr_of(u16 g0, u16 g1, u16 g5, u16 g7) {
  struct in6_addr a = {};
  a.s6_addr16[0] = __builtin_bswap16(g0);
  a.s6_addr16[1] = __builtin_bswap16(g1);
  a.s6_addr16[5] = __builtin_bswap16(g5);
  a.s6_addr16[7] = __builtin_bswap16(g7);
  return a;
}

struct start_label {
  u16 g0, g1, g5, g7;
  int plen;
  u32 label;
};

// Added in this order into every namespace, for any interface.
constexpr start_label start_labels[] = {
    {0, 0, 0, 0, 0, 1},           // ::/0
    {0xfc00, 0, 0, 0, 7, 5},      // fc00::/7
    {0xfec0, 0, 0, 0, 10, 11},    // fec0::/10
    {0x2002, 0, 0, 0, 16, 2},     // 2002::/16
    {0x3ffe, 0, 0, 0, 16, 12},    // 3ffe::/16
    {0x2001, 0, 0, 0, 32, 6},     // 2001::/32
    {0x2001, 0x10, 0, 0, 28, 7},  // 2001:10::/28
    {0, 0, 0xffff, 0, 96, 4},     // ::ffff:0:0/96
    {0, 0, 0, 0, 96, 3},          // ::/96
    {0, 0, 0, 1, 128, 0},         // ::1/128
};

// An entry with an interface or a kind set matches only that one, while zero in either field
// matches anything. The cheap tests come before the prefix comparison.
bool entry_matches(const struct ipv6_label_entry *p, const struct in6_addr *addr, int type, int ifindex) {
  if (p->ifindex && p->ifindex != ifindex) return false;
  if (p->addrtype && p->addrtype != type) return false;
  return ipv6_prefix_equal(addr, &p->prefix, (unsigned int)p->prefixlen);
}

struct ipv6_label_entry *entry_lookup(struct ipv6_label_table *tb, const struct in6_addr *addr, int type,
                                      int ifindex) {
  // The list order makes the first match the longest prefix, and at equal length an entry bound to
  // the interface comes before one for any interface.
  for (struct ipv6_label_entry *p = rcu_dereference(tb->head); p; p = rcu_dereference(p->next))
    if (entry_matches(p, addr, type, ifindex)) return p;
  return nullptr;
}

void entry_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct ipv6_label_entry, rcu)); }

// The entry for a prefix, with its kind: a kind's network only when the
// prefix is exactly that network, and a mapped prefix longer than its /96 is
// refused.
struct ipv6_label_entry *entry_alloc(const struct in6_addr *prefix, int plen, int ifindex, u32 label) {
  // Taken from the address as given, before it is cut to length. ::1/64 looks like loopback here,
  // but the switch drops that kind, as the entry will stand for the whole of ::/64.
  int type = (int)(ipv6_addr_type(prefix) & LABEL_KIND_MASK);
  switch (type) {
  case (int)IPV6_ADDR_MAPPED:
    // Around the mapped network, /96 keeps its kind, /90 becomes an ordinary prefix and /104 is an
    // error.
    if (plen > 96) return (struct ipv6_label_entry *)ERR_PTR(-EINVAL);
    if (plen < 96) type = 0;
    break;
  case (int)IPV6_ADDR_COMPATV4:
    if (plen != 96) type = 0;
    break;
  case (int)IPV6_ADDR_LOOPBACK:
    if (plen != 128) type = 0;
    break;
  default:
    break;
  }
  // May sleep, so callers must allocate before they take the table lock.
  auto *e = (struct ipv6_label_entry *)kzalloc(sizeof(struct ipv6_label_entry), GFP_KERNEL);
  if (!e) return (struct ipv6_label_entry *)ERR_PTR(-ENOMEM);
  ipv6_addr_prefix(&e->prefix, prefix, plen);
  e->prefixlen = plen;
  e->ifindex = ifindex;
  e->addrtype = type;
  e->label = label;
  return e;
}

// One walk: the first entry that decides is either equal (replaced, or
// -EEXIST) or the place to insert before; otherwise the entry goes last.
int entry_insert(struct ipv6_label_table *tb, struct ipv6_label_entry *e, bool replace) {
  // Follows the pointer that leads to each entry, so inserting at the head needs no special case.
  struct ipv6_label_entry **link = &tb->head;
  for (struct ipv6_label_entry *p = *link; p; link = &p->next, p = *link) {
    if (p->prefixlen == e->prefixlen && p->ifindex == e->ifindex && ipv6_addr_equal(&p->prefix, &e->prefix)) {
      if (!replace) return -EEXIST;
      // The new entry takes over the old one's successor before it is published, so a reader sees
      // either the old or the new entry and always the rest of the list.
      e->next = p->next;
      rcu_assign_pointer(*link, e);
      call_rcu(&p->rcu, entry_free_rcu);
      tb->seq++;
      return 0;
    }
    // Keeps longer prefixes first and, within one length, entries with an interface before those
    // without. A new /16 for interface 3 thus lands ahead of the /16 entries for any interface but
    // behind every /32.
    if ((p->prefixlen == e->prefixlen && !p->ifindex) || p->prefixlen < e->prefixlen) break;
  }
  e->next = *link;
  rcu_assign_pointer(*link, e);
  tb->seq++;
  return 0;
}

// Detaches the whole list under the lock, then frees it entry by entry. Readers already inside
// keep valid next pointers until their grace period ends.
void table_clear(struct ipv6_label_table *tb) {
  spin_lock(&tb->lock);
  struct ipv6_label_entry *p = tb->head;
  RCU_INIT_POINTER(tb->head, (struct ipv6_label_entry *)nullptr);
  spin_unlock(&tb->lock);
  while (p) {
    struct ipv6_label_entry *n = p->next;
    call_rcu(&p->rcu, entry_free_rcu);
    p = n;
  }
}

} // namespace

u32 ipv6_label_lookup(struct net_namespace *net, const struct in6_addr *addr, int type, int ifindex) {
  rcu_read_lock();
  struct ipv6_label_entry *p = entry_lookup(label_table(net), addr, type & (int)LABEL_KIND_MASK, ifindex);
  // Copied while still in the read section, because the entry may be freed as soon as it ends.
  // With no match the result is IPV6_LABEL_NONE.
  u32 label = p ? p->label : IPV6_LABEL_NONE;
  rcu_read_unlock();
  return label;
}

int ipv6_label_add(struct net_namespace *net, const struct in6_addr *prefix, int plen, int ifindex, u32 label,
                   bool replace) {
  if (plen < 0 || plen > 128) return -EINVAL;
  // Done before the spinlock is taken, since the allocation may sleep.
  struct ipv6_label_entry *e = entry_alloc(prefix, plen, ifindex, label);
  if (IS_ERR(e)) return (int)PTR_ERR(e);
  struct ipv6_label_table *tb = label_table(net);
  spin_lock(&tb->lock);
  int err = entry_insert(tb, e, replace);
  spin_unlock(&tb->lock);
  // An entry that was refused was never visible to readers, so it is freed without waiting.
  if (err) kfree(e);
  return err;
}

int ipv6_label_del(struct net_namespace *net, const struct in6_addr *prefix, int plen, int ifindex) {
  if (plen < 0 || plen > 128) return -EINVAL;
  struct in6_addr want;
  // Entries are stored with the bits beyond their length cleared, so the request is cut the same
  // way: 2002:1::/16 finds 2002::/16.
  ipv6_addr_prefix(&want, prefix, plen);
  struct ipv6_label_table *tb = label_table(net);
  int err = -ESRCH;
  spin_lock(&tb->lock);
  for (struct ipv6_label_entry **link = &tb->head; *link; link = &(*link)->next) {
    struct ipv6_label_entry *p = *link;
    // The interface must be equal, not just compatible: 0 removes only the entry for any interface
    // and leaves those bound to one.
    if (p->prefixlen == plen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &want)) {
      rcu_assign_pointer(*link, p->next);
      call_rcu(&p->rcu, entry_free_rcu);
      err = 0;
      break;
    }
  }
  spin_unlock(&tb->lock);
  return err;
}

u32 ipv6_label_seq(struct net_namespace *net) { return READ_ONCE(label_table(net)->seq); }

// Calls fn for each entry in list order and returns how many there were. A nonzero result from fn
// stops the walk and is returned, so fn should use negative values that cannot be taken for a
// count. It runs inside an RCU read section and must not sleep.
int ipv6_label_table_walk(struct net_namespace *net, int (*fn)(void *arg, const struct in6_addr *prefix, int plen,
                                                               int ifindex, u32 label),
                          void *arg) {
  int n = 0;
  rcu_read_lock();
  for (struct ipv6_label_entry *p = rcu_dereference(label_table(net)->head); p; p = rcu_dereference(p->next)) {
    int err = fn(arg, &p->prefix, p->prefixlen, p->ifindex, p->label);
    if (err) {
      rcu_read_unlock();
      return err;
    }
    n++;
  }
  rcu_read_unlock();
  return n;
}

namespace {

int ipv6_label_net_setup(struct net_namespace *net) {
  struct ipv6_label_table *tb = label_table(net);
  tb->head = nullptr;
  spin_lock_init(&tb->lock);
  tb->seq = 0;
  for (const auto &s : start_labels) {
    struct in6_addr a = addr_of(s.g0, s.g1, s.g5, s.g7);
    int err = ipv6_label_add(net, &a, s.plen, 0, s.label, false);
    if (err) {
      // Drops the labels already added, so a failed setup leaves no entries behind.
      table_clear(tb);
      return err;
    }
  }
  return 0;
}

void ipv6_label_net_teardown(struct net_namespace *net) { table_clear(label_table(net)); }

// With id and size given, the namespace core provides a table for each namespace, which
// label_table then looks up.
struct pernet_ops_record ipv6_label_net_ops = {
    .list = {},
    .init = ipv6_label_net_setup,
    .exit_early = nullptr,
    .exit = ipv6_label_net_teardown,
    .exit_many = nullptr,
    .id = &ipv6_label_net_id,
    .size = sizeof(struct ipv6_label_table),
};

} // namespace


// ---- routing-netlink requests: new, delete, get and dump ------------------------------------------------

namespace {

constexpr int FAMILY_INET6 = 10;
constexpr int MSG_NEWADDRLABEL = 72, MSG_DELADDRLABEL = 73, MSG_GETADDRLABEL = 74;
constexpr int LABEL_ATTR_ADDRESS = 1, LABEL_ATTR_LABEL = 2, LABEL_ATTR_MAX = 2;

struct label_header {
  u8 family;
  u8 reserved;
  u8 prefixlen;
  u8 flags;
  u32 ifindex;
  u32 seq;
};
// The struct is laid directly over message bytes shared with user space, so its size must not
// change.
static_assert(sizeof(label_header) == 12, "the address-label message header");

struct label_policy_table {
  struct nla_policy p[LABEL_ATTR_MAX + 1];
  // Only the label gets a type here; the length of the address attribute is checked in
  // attr_address.
  constexpr label_policy_table() : p{} { p[LABEL_ATTR_LABEL].type = NLA_U32; }
};
constexpr label_policy_table label_policy;

// The address attribute carries at least 16 bytes.
const struct in6_addr *attr_address(const struct nlattr *a) {
  if (!a || nla_len(a) < (int)sizeof(struct in6_addr)) return nullptr;
  return (const struct in6_addr *)nla_data(a);
}

// Writes one entry as a message, or nothing: if an attribute does not fit, the begun message is
// cancelled, so the buffer still ends with a complete one.
int label_fill(struct skbuff *skb, const struct ipv6_label_entry *p, u32 seq, u32 port, u32 nlseq, int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, nlseq, MSG_NEWADDRLABEL, sizeof(label_header), flags);
  if (!nlh) return -EMSGSIZE;
  auto *h = (label_header *)nlmsg_data(nlh);
  *h = {(u8)FAMILY_INET6, 0, (u8)p->prefixlen, 0, (u32)p->ifindex, seq};
  if (nla_put(skb, LABEL_ATTR_ADDRESS, sizeof(struct in6_addr), &p->prefix) < 0 ||
      nla_put_u32(skb, LABEL_ATTR_LABEL, p->label) < 0) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

int ipv6_label_request_newdel(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  // The header is read further down, so the message must be long enough to contain one.
  if (nlh->len < nlmsg_msg_size(sizeof(label_header))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tb[LABEL_ATTR_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(label_header), tb, LABEL_ATTR_MAX, label_policy.p, extack);
  if (err < 0) return err;
  const auto *h = (const label_header *)nlmsg_data(nlh);
  if (h->family != FAMILY_INET6 || h->prefixlen > 128) return -EINVAL;
  const struct in6_addr *pfx = attr_address(tb[LABEL_ATTR_ADDRESS]);
  // A delete must carry a label too, although the removal goes by prefix, length and interface
  // alone.
  if (!pfx || !tb[LABEL_ATTR_LABEL]) return -EINVAL;
  u32 label = nla_get_u32(tb[LABEL_ATTR_LABEL]);
  // This value is what a lookup returns when nothing matches, so it cannot serve as a real label.
  if (label == IPV6_LABEL_NONE) return -EINVAL;
  switch (nlh->type) {
  case MSG_NEWADDRLABEL:
    // Only adding requires the device to exist, so a label can still be deleted after its
    // interface has gone.
    if (h->ifindex && !__dev_get_by_index(net, (int)h->ifindex)) return -EINVAL;
    return ipv6_label_add(net, pfx, h->prefixlen, (int)h->ifindex, label, (nlh->flags & NLM_F_REPLACE) != 0);
  case MSG_DELADDRLABEL:
    return ipv6_label_del(net, pfx, h->prefixlen, (int)h->ifindex);
  default:
    return -EOPNOTSUPP;
  }
}

int ipv6_label_request_get(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(in_skb->sk);
  struct nlattr *tb[LABEL_ATTR_MAX + 1];
  const bool strict = netlink_strict_get_check(in_skb);
  if (nlh->len < nlmsg_msg_size(sizeof(label_header))) {
    nl_set_err_msg(extack, strict ? "ipv6: Invalid header for addrlabel get request" : "Invalid header length");
    return -EINVAL;
  }
  const auto *h = (const label_header *)nlmsg_data(nlh);
  int err;
  if (strict) {
    if (h->reserved || h->flags || h->seq) {
      nl_set_err_msg(extack, "ipv6: Invalid values in header for addrlabel get request");
      return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(label_header), tb, LABEL_ATTR_MAX, label_policy.p, extack);
    if (err < 0) return err;
    // The address is the one attribute a strict request may carry.
    for (int i = 0; i <= LABEL_ATTR_MAX; i++) {
      if (tb[i] && i != LABEL_ATTR_ADDRESS) {
        nl_set_err_msg(extack, "ipv6: Unsupported attribute in addrlabel get request");
        return -EINVAL;
      }
    }
  } else {
    err = nlmsg_parse_deprecated(nlh, sizeof(label_header), tb, LABEL_ATTR_MAX, label_policy.p, extack);
    if (err < 0) return err;
  }
  // A get asks about one complete address, so any length other than 128 is refused.
  if (h->family != FAMILY_INET6 || h->prefixlen != 128) return -EINVAL;
  if (h->ifindex && !__dev_get_by_index(net, (int)h->ifindex)) return -EINVAL;
  const struct in6_addr *addr = attr_address(tb[LABEL_ATTR_ADDRESS]);
  if (!addr) return -EINVAL;
  // Allocated before the read section, in which sleeping is not allowed.
  struct skbuff *reply = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!reply) return -ENOBUFS;
  struct ipv6_label_table *tb6 = label_table(net);
  rcu_read_lock();
  struct ipv6_label_entry *p =
      entry_lookup(tb6, addr, (int)(ipv6_addr_type(addr) & LABEL_KIND_MASK), (int)h->ifindex);
  err = p ? label_fill(reply, p, READ_ONCE(tb6->seq), netlink_cb_of(in_skb)->port, nlh->seq, 0) : -ESRCH;
  rcu_read_unlock();
  if (err < 0) {
    // On failure the reply still belongs to this function; once passed to rtnl_unicast it no
    // longer does.
    kfree_skb(reply);
    return err;
  }
  return rtnl_unicast(reply, net, netlink_cb_of(in_skb)->port);
}

int ipv6_label_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct netlink_extended_ack *extack = cb->extack;
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(sizeof(label_header))) {
      nl_set_err_msg(extack, "ipv6: Invalid header for address label dump request");
      return -EINVAL;
    }
    const auto *h = (const label_header *)nlmsg_data(nlh);
    if (h->reserved || h->prefixlen || h->flags || h->ifindex || h->seq) {
      nl_set_err_msg(extack, "ipv6: Invalid values in header for address label dump request");
      return -EINVAL;
    }
    // A dump always covers the whole table, so a strict request may not add attributes that look
    // like a filter.
    if (nlmsg_attrlen(nlh, sizeof(label_header))) {
      nl_set_err_msg(extack, "ipv6: Invalid data after header for address label dump request");
      return -EINVAL;
    }
  }
  struct ipv6_label_table *tb = label_table(sock_net(skb->sk));
  // A dump may need several calls. args[0] holds the list position at which the next one goes on.
  long idx = 0, start = cb->args[0];
  int err = 0;
  rcu_read_lock();
  // Read once, so all messages of this call carry the same number.
  u32 seq = READ_ONCE(tb->seq);
  for (struct ipv6_label_entry *p = rcu_dereference(tb->head); p; p = rcu_dereference(p->next), idx++) {
    if (idx < start) continue;
    err = label_fill(skb, p, seq, netlink_cb_of(cb->skb)->port, nlh->seq, NLM_F_MULTI);
    // Leaves before idx is advanced, so the entry that did not fit is the first one next time. If
    // 8 of 10 fit, 8 is saved and the next call skips entries 0 to 7.
    if (err < 0) break;
  }
  rcu_read_unlock();
  cb->args[0] = idx;
  // A full buffer is an error only if it holds nothing at all. Once every entry has been sent, the
  // next call adds nothing and returns 0, which ends the dump.
  return err < 0 && !skb->len ? err : (int)skb->len;
}

} // namespace

int ipv6_label_init(void) {
  // Comes first because the handlers below look up the table of the sender's namespace as soon as
  // a request arrives.
  int err = register_pernet_subsys(&ipv6_label_net_ops);
  if (err) return err;
  // The label requests need no routing lock: the table has its own.
  rtnl_register_handler(FAMILY_INET6, MSG_NEWADDRLABEL, ipv6_label_request_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register_handler(FAMILY_INET6, MSG_DELADDRLABEL, ipv6_label_request_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register_handler(FAMILY_INET6, MSG_GETADDRLABEL, ipv6_label_request_get, ipv6_label_dump, RTNL_FLAG_DOIT_UNLOCKED);
  return 0;
}

void ipv6_label_cleanup(void) {
  // Requests are cut off before the tables they use are taken away, the reverse of the setup.
  rtnl_unregister(FAMILY_INET6, MSG_NEWADDRLABEL);
  rtnl_unregister(FAMILY_INET6, MSG_DELADDRLABEL);
  rtnl_unregister(FAMILY_INET6, MSG_GETADDRLABEL);
  unregister_pernet_subsys(&ipv6_label_net_ops);
}
