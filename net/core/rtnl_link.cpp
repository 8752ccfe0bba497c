// Link messages of routing netlink: describing devices (get, dump), changing
// them (set, new on an existing device), deleting software devices, their
// alternative names, and the group-1 notifications that follow every
// change of a device.
#include "dev_internal.h"
#include "net/dev_xdp.h"
#include "net/net_ratelimit.h"
#include "net/qdisc.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/kmod.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {


// The members fill 28 bytes (three of 8, one of 2, two of 1) and the compiler pads the struct to
// 32. The code therefore works with a length of 28 instead of sizeof, both in the policy and when
// the attribute is sent.
struct ifmap_attr {
  u64 mem_start, mem_end, base_addr;
  u16 irq;
  u8 dma, port;
};


// These numbers are part of the message format shared with user space, so an existing one cannot
// be changed. They also index the tb arrays and the policy table, both sized IFLA_MAX + 1, so
// IFLA_MAX has to rise with any higher number added here.
enum : int {
  IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5, IFLA_QDISC = 6,
  IFLA_STATS = 7, IFLA_MASTER = 10, IFLA_PROTINFO = 12, IFLA_TXQLEN = 13, IFLA_MAP = 14, IFLA_WEIGHT = 15,
  IFLA_OPERSTATE = 16, IFLA_LINKMODE = 17, IFLA_LINKINFO = 18, IFLA_NET_NS_PID = 19, IFLA_IFALIAS = 20,
  IFLA_NUM_VF = 21, IFLA_VFINFO_LIST = 22, IFLA_STATS64 = 23, IFLA_VF_PORTS = 24, IFLA_PORT_SELF = 25,
  IFLA_AF_SPEC = 26, IFLA_GROUP = 27, IFLA_NET_NS_FD = 28, IFLA_EXT_MASK = 29, IFLA_PROMISCUITY = 30,
  IFLA_NUM_TX_QUEUES = 31, IFLA_NUM_RX_QUEUES = 32, IFLA_CARRIER = 33, IFLA_PHYS_PORT_ID = 34,
  IFLA_CARRIER_CHANGES = 35, IFLA_PHYS_SWITCH_ID = 36, IFLA_LINK_NETNSID = 37, IFLA_PHYS_PORT_NAME = 38,
  IFLA_PROTO_DOWN = 39, IFLA_GSO_MAX_SEGS = 40, IFLA_GSO_MAX_SIZE = 41, IFLA_PAD = 42, IFLA_XDP = 43,
  IFLA_EVENT = 44, IFLA_NEW_NETNSID = 45, IFLA_TARGET_NETNSID = 46, IFLA_CARRIER_UP_COUNT = 47,
  IFLA_CARRIER_DOWN_COUNT = 48, IFLA_NEW_IFINDEX = 49, IFLA_MIN_MTU = 50, IFLA_MAX_MTU = 51,
  IFLA_PROP_LIST = 52, IFLA_ALT_IFNAME = 53, IFLA_PERM_ADDRESS = 54, IFLA_PROTO_DOWN_REASON = 55,
  IFLA_MAX = 55,
};
// These are numbers inside the IFLA_LINKINFO nest, a numbering separate from the one above. The
// first pair describes the device's own kind, the second pair its role as a port under a master.
enum : int { IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_SLAVE_KIND = 4, IFLA_INFO_SLAVE_DATA = 5 };
inline constexpr int IFLA_INFO_MAX = 5;
inline constexpr unsigned int RTNLGRP_LINK = 1;
// Bit 0 of the extension mask: virtual-function data.
inline constexpr u32 RTEXT_FILTER_VF = 0x1;
// This size includes the terminating zero. The policy accepts at most 127 characters, so a name
// that passed it fits a buffer of this size uncut.
inline constexpr unsigned int ALTIFNAMSIZ = 128;

// The XDP nest: 1 program descriptor, 2 attachment mode, 3 flags, 4 the
// single program's id, 5-7 the driver, generic and offloaded programs' ids,
// 8 the expected program's descriptor.
enum : int {
  IFLA_XDP_FD = 1, IFLA_XDP_ATTACHED = 2, IFLA_XDP_FLAGS = 3, IFLA_XDP_PROG_ID = 4, IFLA_XDP_DRV_PROG_ID = 5,
  IFLA_XDP_SKB_PROG_ID = 6, IFLA_XDP_HW_PROG_ID = 7, IFLA_XDP_EXPECTED_FD = 8, IFLA_XDP_MAX = 8,
};
// The first four values name where a single program is attached. The last stands for programs in
// more than one mode, in which case no single id can be reported.
enum : u8 { XDP_ATTACHED_NONE = 0, XDP_ATTACHED_DRV = 1, XDP_ATTACHED_SKB = 2, XDP_ATTACHED_HW = 3, XDP_ATTACHED_MULTI = 4 };

// The constructor fills the table by attribute number at compile time, so the order of the lines
// does not matter. Slots that get no line stay zeroed, which is NLA_UNSPEC with no length demand.
struct xdp_policy_table {
  struct nla_policy p[IFLA_XDP_MAX + 1];
  constexpr xdp_policy_table() : p{} {
    p[IFLA_XDP_FD] = {.type = NLA_S32};
    p[IFLA_XDP_ATTACHED] = {.type = NLA_U8};
    p[IFLA_XDP_FLAGS] = {.type = NLA_U32};
    p[IFLA_XDP_PROG_ID] = {.type = NLA_U32};
    p[IFLA_XDP_EXPECTED_FD] = {.type = NLA_S32};
  }
};
constexpr xdp_policy_table xdp_policies;
const struct nla_policy *const ifla_xdp_policy = xdp_policies.p;

// Reported in this order: generic, driver, offloaded.
const struct {
  // rtnl_fill_link walks this table once per device: mode selects which program to ask for, attr
  // is the attribute that carries its id, and attached is the value reported if this is the only
  // mode in use.
  enum bpf_xdp_mode mode;
  int attr;
  u8 attached;
} xdp_reports[] = {
    {XDP_MODE_SKB, IFLA_XDP_SKB_PROG_ID, XDP_ATTACHED_SKB},
    {XDP_MODE_DRV, IFLA_XDP_DRV_PROG_ID, XDP_ATTACHED_DRV},
    {XDP_MODE_HW, IFLA_XDP_HW_PROG_ID, XDP_ATTACHED_HW},
};

// One table validates all link requests here: get, dump, set, new, delete and property changes.
// For binary and string types len is the longest payload accepted, while for NLA_UNSPEC it is the
// shortest, and the code that copies payloads relies on these bounds.
struct ifla_policy_table {
  struct nla_policy p[IFLA_MAX + 1];
  constexpr ifla_policy_table() : p{} {
    p[IFLA_ADDRESS] = {.type = NLA_BINARY, .validation = 0, .len = MAX_ADDR_LEN};
    p[IFLA_BROADCAST] = {.type = NLA_BINARY, .validation = 0, .len = MAX_ADDR_LEN};
    // One less than the name buffer, so that the terminating zero fits when nla_strlcpy copies the
    // name.
    p[IFLA_IFNAME] = {.type = NLA_STRING, .validation = 0, .len = NETDEV_NAME_SIZE - 1};
    p[IFLA_MTU] = {.type = NLA_U32};
    p[IFLA_LINK] = {.type = NLA_U32};
    p[IFLA_MASTER] = {.type = NLA_U32};
    p[IFLA_TXQLEN] = {.type = NLA_U32};
    // A minimum length: rtnl_link_change reads the payload through struct ifmap_attr, whose last
    // member ends at byte 28. A shorter payload has to fail in parsing, before that read.
    p[IFLA_MAP] = {.type = NLA_UNSPEC, .validation = 0, .len = 28};
    p[IFLA_WEIGHT] = {.type = NLA_U32};
    p[IFLA_OPERSTATE] = {.type = NLA_U8};
    p[IFLA_LINKMODE] = {.type = NLA_U8};
    p[IFLA_LINKINFO] = {.type = NLA_NESTED};
    p[IFLA_NET_NS_PID] = {.type = NLA_U32};
    p[IFLA_IFALIAS] = {.type = NLA_STRING, .validation = 0, .len = 255};
    p[IFLA_VFINFO_LIST] = {.type = NLA_NESTED};
    p[IFLA_VF_PORTS] = {.type = NLA_NESTED};
    p[IFLA_PORT_SELF] = {.type = NLA_NESTED};
    p[IFLA_AF_SPEC] = {.type = NLA_NESTED};
    p[IFLA_GROUP] = {.type = NLA_U32};
    p[IFLA_NET_NS_FD] = {.type = NLA_U32};
    p[IFLA_EXT_MASK] = {.type = NLA_U32};
    p[IFLA_PROMISCUITY] = {.type = NLA_U32};
    p[IFLA_NUM_TX_QUEUES] = {.type = NLA_U32};
    p[IFLA_NUM_RX_QUEUES] = {.type = NLA_U32};
    p[IFLA_CARRIER] = {.type = NLA_U8};
    p[IFLA_PHYS_PORT_ID] = {.type = NLA_BINARY, .validation = 0, .len = 32};
    p[IFLA_CARRIER_CHANGES] = {.type = NLA_U32};
    p[IFLA_PHYS_SWITCH_ID] = {.type = NLA_BINARY, .validation = 0, .len = 32};
    p[IFLA_LINK_NETNSID] = {.type = NLA_S32};
    p[IFLA_PROTO_DOWN] = {.type = NLA_U8};
    p[IFLA_GSO_MAX_SEGS] = {.type = NLA_U32};
    p[IFLA_GSO_MAX_SIZE] = {.type = NLA_U32};
    p[IFLA_XDP] = {.type = NLA_NESTED};
    p[IFLA_EVENT] = {.type = NLA_U32};
    p[IFLA_TARGET_NETNSID] = {.type = NLA_S32};
    p[IFLA_CARRIER_UP_COUNT] = {.type = NLA_U32};
    p[IFLA_CARRIER_DOWN_COUNT] = {.type = NLA_U32};
    p[IFLA_MIN_MTU] = {.type = NLA_U32};
    p[IFLA_MAX_MTU] = {.type = NLA_U32};
    p[IFLA_PROP_LIST] = {.type = NLA_NESTED};
    p[IFLA_ALT_IFNAME] = {.type = NLA_STRING, .validation = 0, .len = ALTIFNAMSIZ - 1};
    // The permanent address is reported by rtnl_fill_link but cannot be set, so a request that
    // carries it fails in parsing.
    p[IFLA_PERM_ADDRESS] = {.type = NLA_REJECT};
    p[IFLA_PROTO_DOWN_REASON] = {.type = NLA_NESTED};
  }
};
constexpr ifla_policy_table ifla_policy;

// Only the outer shape of the link information is checked here. The contents of the two data nests
// are parsed later in rtnl_link_new against the policy of the kind, or of the master's kind.
struct ifla_info_policy_table {
  struct nla_policy p[IFLA_INFO_MAX + 1];
  constexpr ifla_info_policy_table() : p{} {
    p[IFLA_INFO_KIND] = {.type = NLA_STRING};
    p[IFLA_INFO_DATA] = {.type = NLA_NESTED};
    p[IFLA_INFO_SLAVE_KIND] = {.type = NLA_STRING};
    p[IFLA_INFO_SLAVE_DATA] = {.type = NLA_NESTED};
  }
};
constexpr ifla_info_policy_table ifla_info_policy;

// Moves dev under the master with that index (0: under none): 0, -EINVAL
// for no such device, -EOPNOTSUPP when the master takes or gives up no ports.
int rtnl_link_set_master(struct net_device *dev, int ifindex, struct netlink_extended_ack *extack) {
  // RTNL must be held, since the result is used without taking a reference.
  struct net_device *upper = netdev_master_upper_dev_get(dev);
  // Asking for the master the device already has succeeds without releasing and adding the port
  // again, which would interrupt its traffic.
  if (upper && upper->ifindex == ifindex) return 0;
  if (upper) {
    if (!upper->driver_ops->ndo_del_slave) return -EOPNOTSUPP;
    // The old master lets go before the new index is even looked up, because a device has one
    // master at a time. If the new index is unknown or that device takes no ports, the call fails
    // with dev already outside its old master.
    int err = upper->driver_ops->ndo_del_slave(upper, dev);
    if (err) return err;
  }
  if (!ifindex) return 0;
  // The index is resolved in the namespace dev is in now. After a move in the same request, that
  // is the destination namespace and not the requester's.
  struct net_device *master = __dev_get_by_index(dev_net(dev), ifindex);
  if (!master) return -EINVAL;
  if (!master->driver_ops->ndo_add_slave) return -EOPNOTSUPP;
  return master->driver_ops->ndo_add_slave(master, dev, extack);
}

// The RCU lookup is used because rtnl_link_msg_size also runs from rtnl_link_dump_min_size, which
// holds only the RCU read lock. The cast drops const for a lookup that takes a plain pointer.
struct net_device *master_of(const struct net_device *dev) {
  return netdev_master_upper_dev_get_rcu((struct net_device *)dev);
}

// Gives the buffer size for one message of rtnl_fill_link. The two belong together: an attribute
// added there needs room here, or the fill runs out of space, returns -EMSGSIZE and sets off the
// WARN_ON in the callers that size their buffer with this function.
size_t rtnl_link_msg_size(const struct net_device *dev, u32 ext_filter_mask) {
  size_t size = 1068;
  if (ext_filter_mask & 1) size += 4;
  if (dev->link_kind) {
    size += 64;
    if (dev->link_kind->get_size) size += dev->link_kind->get_size(dev) + 4;
    if (dev->link_kind->get_xstats_size) size += dev->link_kind->get_xstats_size(dev) + 4;
  }
  if (const struct net_device *master = master_of(dev)) {
    // A port's message also names its master's kind and may carry that kind's port settings, so
    // the size depends on the master as well as on the device.
    if (master->link_kind) size += 64;
    if (master->link_kind && master->link_kind->get_port_size)
      size += master->link_kind->get_port_size(master, dev) + 4;
  }
  // The family nest, and one nest per family extension that fills one.
  size += 8;
  for (const struct rtnl_af_kind *ops = rtnl_af_next(nullptr); ops; ops = rtnl_af_next(ops)) {
    if (ops->fill_link_af) size += 8 + (ops->get_link_af_size ? ops->get_link_af_size(dev, ext_filter_mask) : 0);
  }
  // Each id takes 8 bytes, a 4-byte attribute header and a 4-byte value, so this adds 32.
  size += 4 * 8;  // the XDP nest's program ids
  // The one-byte proto-down flag takes 8 bytes with its header and padding. A reason adds a nest
  // header of 4 and a u32 attribute of 8, hence 8 + 12 = 20.
  size += dev->proto_down_reason ? 20 : 8;
  // The property list: its header, and an attribute with room for a
  // longest name per alternative name.
  bool any_alt = false;
  // The walk starts at the primary name's own list head, so the primary name is not counted. Two
  // alternative names add 2 * (4 + 128) + 4 = 268 bytes.
  const struct name_node *n;
  list_for_each_entry(n, &dev->primary_name_node->list, list) {
    size += 4 + ALTIFNAMSIZ;
    any_alt = true;
  }
  if (any_alt) size += 4;
  return size;
}

// The virtual functions of the device's parent: a PCI function's, else none.
int parent_vf_count(const struct net_device *dev) {
  struct device *parent = dev->dev_node.parent;
  // The bus has to be compared first: to_pci_dev computes the address of an enclosing PCI device,
  // which is meaningless for a parent on another bus.
  if (parent && parent->bus == &pci_bus_type) return pci_num_vf(to_pci_dev(parent));
  return 0;
}

// Sends the counters twice, in 64 bits and in the older 32-bit layout, both from one snapshot so
// that they agree with each other.
int put_stats(struct skbuff *skb, struct net_device *dev) {
  struct rtnl_link_stats64 s = {};
  dev_get_stats(dev, &s);
  // The 64-bit variant may put an empty IFLA_PAD attribute in front, so that the counters start on
  // an 8-byte boundary where the platform needs it.
  if (nla_put_64bit(skb, IFLA_STATS64, sizeof(s), &s, IFLA_PAD)) return -EMSGSIZE;
  u32 low[24];
  const u64 *w = (const u64 *)&s;
  // The older layout has the same counters in the same order, so a word-by-word copy is enough.
  // The upper half is cut off: a counter at 4294967301 (2^32 + 5) is reported as 5.
  for (int i = 0; i < 24; i++) low[i] = (u32)w[i];
  return nla_put(skb, IFLA_STATS, sizeof(low), low);
}

// Appends one complete link message to skb or nothing at all, and returns 0 or -EMSGSIZE. src_net
// is the namespace from which ids of other namespaces are expressed, and a tgt_netnsid of -1 means
// the device is not reported on behalf of another namespace. Get, dump and notifications all build
// their messages here.
int rtnl_fill_link(struct skbuff *skb, struct net_device *dev, struct net_namespace *src_net, int type, u32 pid,
                   u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int tgt_netnsid,
                   const int *new_nsid = nullptr, int new_ifindex = 0) {
  ASSERT_RTNL();
  struct nlmsg_header *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfo_header), (int)flags);
  // No header fitted, so there is nothing to take back and the cancel label is not needed.
  if (!nlh) return -EMSGSIZE;
  struct ifinfo_header *ifm = (struct ifinfo_header *)nlmsg_data(nlh);
  ifm->family = 0;
  ifm->pad = 0;
  ifm->type = dev->type;
  ifm->index = dev->ifindex;
  ifm->flags = dev_get_flags(dev);
  ifm->change = change;
  // A device that is not running is reported as down, whatever state is stored in it.
  u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
  struct Qdisc *q = dev->qdisc;
  char alias[256];
  // The buffer holds 255 characters and a terminator, the same limit the policy sets for an alias.
  // A length of zero or below leaves the attribute out of the message.
  int alias_len = device_alias_get(dev, alias, sizeof(alias));
  struct ifmap_attr map = {};
  map.mem_start = dev->io_mem_start;
  map.mem_end = dev->io_mem_end;
  map.base_addr = dev->io_base;
  map.irq = (u16)dev->irq_line;
  map.dma = dev->dma_channel;
  map.port = dev->if_port;
  struct net_device *master = master_of(dev);
  // The puts are chained with ||, so the first one that finds no room ends the chain and the whole
  // message is dropped. The optional ones test their condition first: target namespace, master,
  // queueing discipline and alias appear only if there is one. IFLA_CARRIER_CHANGES is a sum, so 3
  // ups and 2 downs give 5.
  if ((tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid)) ||
      nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_MIN_MTU, dev->mtu_min) ||
      nla_put_u32(skb, IFLA_MAX_MTU, dev->mtu_max) || nla_put_u32(skb, IFLA_GROUP, (u32)dev->device_group) ||
      nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
      nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->tx_queue_count) ||
      nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_segment_limit) ||
      nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_size_limit) ||
      (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex)) ||
      nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
      (q && q->ops && nla_put_string(skb, IFLA_QDISC, q->ops->id)) ||
      (alias_len > 0 && nla_put_string(skb, IFLA_IFALIAS, alias)) ||
      nla_put_u32(skb, IFLA_CARRIER_CHANGES, dev->carrier_up_count + dev->carrier_down_count) ||
      nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, dev->carrier_up_count) ||
      nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, dev->carrier_down_count) ||
      nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
    goto cancel;
  if (dev->proto_down_reason) {
    struct nlattr *pr = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
    // Inside this nest, number 2 is the value, the same number rtnl_link_change reads it from. The
    // mask, number 1, occurs in requests only.
    if (!pr || nla_put_u32(skb, 2, dev->proto_down_reason)) goto cancel;
    nla_nest_end(skb, pr);
  }
  if (event && nla_put_u32(skb, IFLA_EVENT, event)) goto cancel;
  // Sends 28 bytes and so leaves out the 4 bytes of padding at the end of the struct.
  if (nla_put_64bit(skb, IFLA_MAP, 28, &map, IFLA_PAD)) goto cancel;
  // A device without link-layer addresses has addr_len 0 and gets neither attribute.
  if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->address) ||
                        nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
    goto cancel;
  {
    struct netdev_phys_item_id ppid;
    // A nonzero result means the device has no such id, which is no error here: the attribute is
    // skipped. Only a put that finds no room cancels the message. The port name and the switch id
    // below follow the same pattern.
    if (!dev_get_phys_port_id(dev, &ppid) && nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id)) goto cancel;
    char pname[NETDEV_NAME_SIZE];
    if (!dev_get_phys_port_name(dev, pname, sizeof(pname)) && nla_put_string(skb, IFLA_PHYS_PORT_NAME, pname))
      goto cancel;
    if (!dev_get_port_parent_id(dev, &ppid, false) && nla_put(skb, IFLA_PHYS_SWITCH_ID, ppid.id_len, ppid.id))
      goto cancel;
  }
  if (put_stats(skb, dev)) goto cancel;
  // Asked for virtual-function data: the count of the parent's functions.
  if ((ext_filter_mask & RTEXT_FILTER_VF) && dev->dev_node.parent &&
      nla_put_u32(skb, IFLA_NUM_VF, (u32)parent_vf_count(dev)))
    goto cancel;
  {
    // XDP: each mode's program id, the attachment mode, and the program id
    // when exactly one mode has a program.
    struct nlattr *xdp = nla_nest_start_noflag(skb, IFLA_XDP);
    // The nest is sent for a device without any program too, holding just an attachment mode of
    // none.
    if (!xdp) goto cancel;
    u8 attached = XDP_ATTACHED_NONE;
    u32 single_id = 0;
    for (const auto &r : xdp_reports) {
      u32 id = xdp_prog_id_for_mode(dev, r.mode);
      if (!id) continue;
      // The first mode found sets the value and a second one turns it into XDP_ATTACHED_MULTI.
      // With a generic and a driver program it goes 0, 2, 4; with a driver program alone it goes
      // 0, 1.
      attached = attached == XDP_ATTACHED_NONE ? r.attached : (u8)XDP_ATTACHED_MULTI;
      single_id = id;
      if (nla_put_u32(skb, r.attr, id)) goto cancel;
    }
    if (nla_put_u8(skb, IFLA_XDP_ATTACHED, attached)) goto cancel;
    // single_id holds the last id found, so it describes the device only when exactly one mode had
    // a program. With several, the reader has to use the per-mode ids.
    if (attached != XDP_ATTACHED_NONE && attached != XDP_ATTACHED_MULTI &&
        nla_put_u32(skb, IFLA_XDP_PROG_ID, single_id))
      goto cancel;
    nla_nest_end(skb, xdp);
  }
  {
    // A port reports its master's kind and port settings as well.
    const struct rtnl_link_kind *port_kind = master ? master->link_kind : nullptr;
    // A device without a kind still gets the nest if its master has one, because the port half is
    // independent of the device's own half.
    if (dev->link_kind || port_kind) {
      struct nlattr *li = nla_nest_start_noflag(skb, IFLA_LINKINFO);
      if (!li) goto cancel;
      if (dev->link_kind) {
        if (nla_put_string(skb, IFLA_INFO_KIND, dev->link_kind->kind)) goto cancel;
        if (dev->link_kind->fill_xstats && dev->link_kind->fill_xstats(skb, dev) < 0) goto cancel;
        if (dev->link_kind->fill_info) {
          struct nlattr *data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
          // A negative result drops the whole message, not just this nest, so a kind must not fail
          // merely because it has nothing to report.
          if (!data || dev->link_kind->fill_info(skb, dev) < 0) goto cancel;
          nla_nest_end(skb, data);
        }
      }
      if (port_kind) {
        if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, port_kind->kind)) goto cancel;
        if (port_kind->fill_port_info) {
          struct nlattr *data = nla_nest_start_noflag(skb, IFLA_INFO_SLAVE_DATA);
          if (!data || port_kind->fill_port_info(skb, master, dev) < 0) goto cancel;
          nla_nest_end(skb, data);
        }
      }
      nla_nest_end(skb, li);
    }
  }
  {
    // A lower device in another namespace is named by that namespace's id
    // as the asker's namespace knows it, and then always by its index.
    bool force_link = false;
    if (dev->link_kind && dev->link_kind->get_link_net) {
      struct net_namespace *link_net = dev->link_kind->get_link_net(dev);
      if (link_net && !net_eq(dev_net(dev), link_net)) {
        // This function is given no allocation flags, so it asks for memory in a way that does not
        // sleep. The id is allocated if src_net has none yet for link_net.
        int id = peernet2id_alloc(src_net, link_net, GFP_ATOMIC);
        if (nla_put_s32(skb, IFLA_LINK_NETNSID, id)) goto cancel;
        // Indexes are unique only within a namespace. A device with index 5 may sit on a lower
        // device that is also number 5 elsewhere, and the comparison below would then take it for
        // a device without a lower one.
        force_link = true;
      }
    }
    // For a device that has no lower device the link index equals its own, and the attribute is
    // left out.
    if ((force_link || dev_get_iflink(dev) != dev->ifindex) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev)))
      goto cancel;
  }
  // Where a device that moves to another namespace goes.
  if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid)) goto cancel;
  // An index of 0 means that no new index is given, as in the messages that do not announce a
  // move.
  if (new_ifindex && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex)) goto cancel;
  {
    bool zero = true;
    // An address that is zero in all its bytes counts as not set and is left out. The loop is
    // bounded by the array as well as by addr_len.
    for (unsigned int i = 0; i < dev->addr_len && i < MAX_ADDR_LEN; i++) zero &= dev->permanent_addr[i] == 0;
    if (!zero && nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->permanent_addr)) goto cancel;
  }
  {
    // One nest per family extension that fills one; a family with nothing
    // to say about the device (-ENODATA) leaves none.
    struct nlattr *af = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
    if (!af) goto cancel;
    for (const struct rtnl_af_kind *ops = rtnl_af_next(nullptr); ops; ops = rtnl_af_next(ops)) {
      if (!ops->fill_link_af) continue;
      // The nest's attribute type is the address family number itself, which is how
      // rtnl_link_check_attrs and rtnl_link_change find the handler when such a nest comes in.
      struct nlattr *one = nla_nest_start_noflag(skb, ops->family);
      if (!one) goto cancel;
      int err = ops->fill_link_af(skb, dev, ext_filter_mask);
      if (err == -ENODATA) {
        // Removes the already written nest header, so no empty nest remains for this family.
        nla_nest_cancel(skb, one);
        continue;
      }
      if (err < 0) goto cancel;
      nla_nest_end(skb, one);
    }
    nla_nest_end(skb, af);
  }
  {
    // The nest is opened before it is known whether there is an alternative name, and cancelled
    // below if the list turns out to be empty.
    struct nlattr *props = nla_nest_start(skb, IFLA_PROP_LIST);
    if (!props) goto cancel;
    bool any = false;
    struct name_node *n;
    list_for_each_entry(n, &dev->primary_name_node->list, list) {
      if (nla_put_string(skb, IFLA_ALT_IFNAME, n->name)) goto cancel;
      any = true;
    }
    if (any)
      nla_nest_end(skb, props);
    else
      nla_nest_cancel(skb, props);
  }
  // Writes the final length into the header, which is possible only now that all attributes are in
  // place.
  nlmsg_end(skb, nlh);
  return 0;
cancel:
  // Cuts the buffer back to where this message began. In a dump, the messages already written
  // before it stay intact.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Allocates and fills one notification and hands the buffer to the caller, or returns null. It
// does not look at the registration state, which is left to those callers that send only for
// registered devices.
struct skbuff *rtnl_link_notify_build(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
                                      const int *new_nsid = nullptr, int new_ifindex = 0) {
  struct net_namespace *net = dev_net(dev);
  // The mask is 0 here and in the fill below. The two values must match, as the size depends on
  // the mask.
  struct skbuff *skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
  int err = -ENOBUFS;
  if (skb) {
    err = rtnl_fill_link(skb, dev, net, type, 0, 0, change, 0, 0, event, -1, new_nsid, new_ifindex);
    if (err >= 0) return skb;
    // Running out of room means rtnl_link_msg_size promised too little for this device, a mismatch
    // between the two functions and not a condition of the system.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  // Listeners of the group get the error on their sockets, so they can tell that a change went
  // unreported and read the state again.
  rtnl_set_sk_err(net, RTNLGRP_LINK, err);
  return nullptr;
}

void link_notify(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags) {
  // A device that is not yet registered or is on its way out is not announced by this path.
  if (dev->reg_state != NETREG_REGISTERED) return;
  struct skbuff *skb = rtnl_link_notify_build(type, dev, change, event, flags);
  // The buffer is given away with this call, whether or not delivery succeeds, so it must not be
  // touched or freed afterwards.
  if (skb) rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

// Turns the name attributes of a request into a device. IFLA_IFNAME wins if both are present, and
// null stands both for no attribute and for no match. The device comes without a reference, so
// RTNL has to stay held while it is used.
struct net_device *rtnl_dev_lookup_by_name(struct net_namespace *net, struct nlattr *name, struct nlattr *altname) {
  // Large enough for either kind of name; the primary one is still limited to NETDEV_NAME_SIZE
  // when copied.
  char buf[ALTIFNAMSIZ];
  if (name)
    nla_strlcpy(buf, name, NETDEV_NAME_SIZE);
  else if (altname)
    nla_strlcpy(buf, altname, ALTIFNAMSIZ);
  else
    return nullptr;
  struct name_node *n = netdev_name_node_lookup(net, buf);
  return n ? n->dev : nullptr;
}

// The caller has to know that the message is long enough for this header. The handlers check the
// length themselves or have the parser do it before they read a field through this pointer.
const struct ifinfo_header *ifinfo(const struct nlmsg_header *nlh) {
  return (const struct ifinfo_header *)nlmsg_data(nlh);
}

// ---- get and dump ------------------------------------------------------------------------------------------

int rtnl_link_get(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  // Two namespaces are in play: net is the requester's and receives the reply, while tgt is the
  // one searched. They differ only if the request carries IFLA_TARGET_NETNSID.
  struct net_namespace *net = sock_net(skb->sk), *tgt = net;
  struct nlattr *tb[IFLA_MAX + 1];
  if (nlh->len < nlmsg_msg_size(sizeof(struct ifinfo_header))) {
    nl_set_err_msg(extack, "Invalid header for get link");
    return -EINVAL;
  }
  int err;
  // A socket can opt in to strict checking. Without it, header fields and attributes that have no
  // meaning for a get are ignored, so that older programs keep working.
  if (!netlink_strict_get_check(skb)) {
    err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, ifla_policy.p, extack);
  } else {
    const struct ifinfo_header *ifm = ifinfo(nlh);
    if (ifm->pad || ifm->type || ifm->flags || ifm->change) {
      nl_set_err_msg(extack, "Invalid values in header for get link request");
      return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, ifla_policy.p, extack);
    if (err) return err;
    // Strict requests may use only what this function reads: the two names, the extension mask and
    // the target namespace. Anything else is refused instead of being silently ignored.
    for (int i = 0; i <= IFLA_MAX; i++) {
      if (!tb[i] || i == IFLA_IFNAME || i == IFLA_EXT_MASK || i == IFLA_TARGET_NETNSID || i == IFLA_ALT_IFNAME)
        continue;
      nl_set_err_msg(extack, "Unsupported attribute in get link request");
      return -EINVAL;
    }
  }
  if (err < 0) return err;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    nl_set_err_msg(extack, "specified netns attribute not supported");
    return -EOPNOTSUPP;
  }
  int netnsid = -1;
  if (tb[IFLA_TARGET_NETNSID]) {
    netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
    // On success this holds a reference on the namespace, released at out. A netnsid of 0 or more
    // is the sign that the reference exists, so returns after this point have to go through out.
    tgt = rtnl_get_net_ns_capable(skb->sk, netnsid);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
  }
  u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
  const struct ifinfo_header *ifm = ifinfo(nlh);
  struct net_device *dev = nullptr;
  err = -EINVAL;
  // A positive index takes precedence over the names. With neither the request names no device and
  // gets -EINVAL, in contrast to -ENODEV for a device that was named but not found.
  if (ifm->index > 0)
    dev = __dev_get_by_index(tgt, ifm->index);
  else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
    dev = rtnl_dev_lookup_by_name(tgt, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME]);
  else
    goto out;
  err = -ENODEV;
  if (!dev) goto out;
  {
    // The same mask goes into the size and into the fill, and RTNL is held across both, so the
    // device cannot gain an attribute in between.
    struct skbuff *nskb = nlmsg_new(rtnl_link_msg_size(dev, ext_filter_mask), GFP_KERNEL);
    err = -ENOBUFS;
    if (!nskb) goto out;
    // net is passed here and not tgt, because ids of other namespaces have to make sense to the
    // requester.
    err = rtnl_fill_link(nskb, dev, net, RTM_NEWLINK, netlink_cb_of(skb)->port, nlh->seq, 0, 0, ext_filter_mask,
                         0, netnsid);
    if (err < 0) {
      WARN_ON(err == -EMSGSIZE);
      kfree_skb(nskb);
    } else {
      // Sending takes over the buffer, which is why only the failing branch above frees it.
      err = rtnl_unicast(nskb, net, netlink_cb_of(skb)->port);
    }
  }
out:
  if (netnsid >= 0) put_net(tgt);
  return err;
}

// Called again and again until the list is exhausted, each time with a fresh buffer. The position
// is kept in cb->args, bucket in 0 and place within the bucket in 1, while the request is parsed
// anew on each call, so the filters need no storage.
int rtnl_link_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk), *tgt = net;
  const struct nlmsg_header *nlh = cb->nlh;
  struct netlink_extended_ack *extack = cb->extack;
  struct nlattr *tb[IFLA_MAX + 1];
  u32 ext_filter_mask = 0;
  int master_idx = 0, netnsid = -1, err;
  const struct rtnl_link_kind *kind_ops = nullptr;
  unsigned int flags = NLM_F_MULTI;
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(sizeof(struct ifinfo_header))) {
      nl_set_err_msg(extack, "Invalid header for link dump");
      return -EINVAL;
    }
    const struct ifinfo_header *ifm = ifinfo(nlh);
    if (ifm->pad || ifm->type || ifm->flags || ifm->change) {
      nl_set_err_msg(extack, "Invalid values in header for link dump request");
      return -EINVAL;
    }
    // A single device is the business of the get request. A strict requester is told so instead of
    // receiving the whole list.
    if (ifm->index) {
      nl_set_err_msg(extack, "Filter by device index not supported for link dumps");
      return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, ifla_policy.p, extack);
    if (err < 0) return err;
  } else {
    // Older requesters send only the one-byte family header.
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfo_header) ? 1 : (int)sizeof(struct ifinfo_header);
    // A request that cannot be parsed, if checking is not strict, gives the complete unfiltered
    // list. The jump skips the loop below, which would otherwise read a tb that may not be filled
    // properly.
    if (nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy.p, extack) < 0) goto walk_all;
  }
  for (int i = 0; i <= IFLA_MAX; i++) {
    if (!tb[i]) continue;
    if (i == IFLA_TARGET_NETNSID) {
      netnsid = nla_get_s32(tb[i]);
      // Takes a reference that both the strict refusal further down and the end of the function
      // drop again.
      tgt = rtnl_get_net_ns_capable(skb->sk, netnsid);
      if (IS_ERR(tgt)) {
        nl_set_err_msg(extack, "Invalid target network namespace id");
        return (int)PTR_ERR(tgt);
      }
    } else if (i == IFLA_EXT_MASK) {
      ext_filter_mask = nla_get_u32(tb[i]);
    } else if (i == IFLA_MASTER) {
      master_idx = (int)nla_get_u32(tb[i]);
    } else if (i == IFLA_LINKINFO) {
      struct nlattr *li[IFLA_INFO_MAX + 1];
      if (nla_parse_nested_deprecated(li, IFLA_INFO_MAX, tb[i], ifla_info_policy.p, nullptr) >= 0 &&
          li[IFLA_INFO_KIND]) {
        char kind[64];
        nla_strlcpy(kind, li[IFLA_INFO_KIND], sizeof(kind));
        // A kind that is not registered gives null, which is the same as no kind filter, so the
        // devices are then not filtered by kind.
        kind_ops = rtnl_link_kind_find(kind);
      }
    } else if (cb->strict_check) {
      nl_set_err_msg(extack, "Unsupported attribute in link dump request");
      // Attributes are visited in ascending number, so the namespace reference may already be held
      // when a higher number is refused.
      if (netnsid >= 0) put_net(tgt);
      return -EINVAL;
    }
  }
  // Tells the reader that the list is partial, so it does not take devices left out by the filter
  // for deleted ones.
  if (master_idx || kind_ops) flags |= NLM_F_DUMP_FILTERED;
walk_all: {
  long s_h = cb->args[0], s_idx = cb->args[1], h, idx = 0;
  struct nlmsg_header *last = nullptr;
  err = 0;
  // s_idx applies just to the bucket where the last call stopped and is cleared for the following
  // ones. A stop at bucket 3, place 2 resumes by skipping two devices in bucket 3 and starts
  // bucket 4 at its head.
  for (h = s_h; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    idx = 0;
    struct net_device *dev;
    hlist_for_each_entry(dev, &tgt->index_hash[h], index_link) {
      // Skipped and filtered devices still go through cont and are counted. idx is therefore a
      // place in the chain, not a number of messages sent, and the filter does not disturb
      // resuming.
      if (idx < s_idx) goto cont;
      if (master_idx && (!master_of(dev) || master_of(dev)->ifindex != master_idx)) goto cont;
      if (kind_ops && dev->link_kind != kind_ops) goto cont;
      {
        // Remembers where this message starts, as the fill function returns only a result code.
        unsigned int at = skb->len;
        err = rtnl_fill_link(skb, dev, net, RTM_NEWLINK, netlink_cb_of(cb->skb)->port, nlh->seq, 0, flags,
                             ext_filter_mask, 0, netnsid);
        if (err < 0) {
          // A full buffer is the normal way to pause: with messages in it, its length is returned
          // and the device that did not fit comes first next time. The error goes out only if not
          // even one message fitted, as repeating the call would get no further.
          if (skb->len) err = (int)skb->len;
          goto out;
        }
        last = (struct nlmsg_header *)(skb->data + at);
      }
    cont:
      idx++;
    }
  }
  // After the last bucket h equals the table size, so one more call writes nothing and returns 0,
  // which ends the dump.
  err = (int)skb->len;
out:
  cb->args[0] = h;
  cb->args[1] = idx;
  // The requester's device list, also when another namespace was dumped.
  cb->seq = net->dev_base_seq;
  // Compares the sequence just stored with that of the previous call and marks the message if the
  // device list changed in between. cb->seq must therefore be set before this line.
  if (last) nl_dump_check_consistent(cb, last);
  if (netnsid >= 0) put_net(tgt);
  return err;
}
}

// ---- changing a device --------------------------------------------------------------------------------------

int rtnl_link_check_attrs(struct net_device *dev, struct nlattr *tb[]) {
  // The change path copies addr_len bytes out of these attributes, so shorter ones are refused.
  // Without a device its address length is not known yet; creation copies the attribute's own
  // length instead, which the policy caps at MAX_ADDR_LEN.
  if (dev) {
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len) return -EINVAL;
  }
  if (tb[IFLA_AF_SPEC]) {
    const struct nlattr *af;
    int rem;
    // All families are checked before anything is applied. rtnl_link_change depends on this: it
    // looks up the handler again and calls set_link_af without testing either for null.
    nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
      const struct rtnl_af_kind *ops = rtnl_af_lookup(nla_type(af));
      if (!ops) return -EAFNOSUPPORT;
      if (!ops->set_link_af) return -EOPNOTSUPP;
      if (ops->validate_link_af) {
        int err = ops->validate_link_af(dev, af);
        if (err < 0) return err;
      }
    }
  }
  return 0;
}

int rtnl_check_netns_attrs(struct nlattr *tb[], struct netlink_extended_ack *extack) {
  // The namespace may be named by id, by process or by descriptor, but in just one of these ways,
  // since two could contradict each other.
  if ((tb[IFLA_TARGET_NETNSID] && (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD])) ||
      (tb[IFLA_NET_NS_PID] && tb[IFLA_NET_NS_FD])) {
    nl_set_err_msg(extack, "multiple netns identifying attributes specified");
    return -EINVAL;
  }
  return 0;
}

// A change mask of 0 means the flags are taken as a whole. Otherwise only the masked bits come
// from the request: with device flags 0x1003, request flags 0 and mask 0x1, the result is 0x1002.
unsigned int combined_flags(const struct net_device *dev, const struct ifinfo_header *ifm) {
  unsigned int flags = ifm->flags;
  if (ifm->change)
    flags = (flags & ifm->change) | (dev_get_flags(dev) & ~ifm->change);
  return flags;
}

// Applies a requested operational state only where the transition is allowed; any other request
// leaves the state as it is and reports no error.
void rtnl_link_set_operstate(struct net_device *dev, u8 transition) {
  u8 operstate = dev->operstate;
  switch (transition) {
  // Up is reached from dormant, testing or unknown, and only once the device's own dormant and
  // testing marks are gone. A device stored as down is not lifted by this.
  case IF_OPER_UP:
    if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING || operstate == IF_OPER_UNKNOWN) &&
        !netif_dormant(dev) && !netif_testing(dev))
      operstate = IF_OPER_UP;
    break;
  case IF_OPER_TESTING:
  case IF_OPER_DORMANT:
    if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN) operstate = transition;
    break;
  }
  if (dev->operstate != operstate) {
    // The lock covers just the store. The announcement comes after it is released and only for a
    // real difference, so repeating a request causes no message.
    spin_lock_bh(&dev_base_lock);
    dev->operstate = operstate;
    spin_unlock_bh(&dev_base_lock);
    netdev_state_change(dev);
  }
}

// The values are bit masks: 3 contains 1, so whatever asks for a notification also counts as
// modified. Plain 1 serves, for instance, an MTU or name change, which has a device event of its
// own that rtnl_link_event answers with a message.
inline constexpr int DO_SETLINK_MODIFIED = 1;
inline constexpr int DO_SETLINK_NOTIFY = 3;

// Applies the attributes in a fixed order and stops at the first failure. There is no rollback:
// what was done before stays in force. status gathers what was changed, starting with what the
// caller has already done through the kind's handlers.
int rtnl_link_change(const struct skbuff *skb, struct net_device *dev, const struct ifinfo_header *ifm,
                     struct netlink_extended_ack *extack, struct nlattr *tb[], const char *ifname, int status) {
  // Needed here although rtnl_link_new has checked once: set requests come without a check, and
  // group changes were checked without a device, so the address lengths have not been compared
  // with this one.
  int err = rtnl_link_check_attrs(dev, tb);
  if (err < 0) return err;
  // The move comes first, so the remaining attributes, the master's index among them, take effect
  // in the destination namespace.
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
    struct net_namespace *net = rtnl_link_target_net(skb, dev_net(dev), tb, CAP_NET_ADMIN);
    if (IS_ERR(net)) return (int)PTR_ERR(net);
    // A name given with the move is kept as the pattern for a clash there.
    err = dev_change_net_namespace(dev, net, ifname && ifname[0] ? ifname : nullptr);
    // The reference was needed only for the duration of the move and is dropped whether or not it
    // worked.
    put_net(net);
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_MAP]) {
    if (!dev->driver_ops->ndo_set_config) {
      err = -EOPNOTSUPP;
      goto errout;
    }
    if (!netif_device_present(dev)) {
      err = -ENODEV;
      goto errout;
    }
    const struct ifmap_attr *u = (const struct ifmap_attr *)nla_data(tb[IFLA_MAP]);
    // The driver receives this as an ifmap_record, so the order and types of the members have to
    // match that struct. The wide values of the attribute are narrowed to fit: the base address to
    // 16 bits, the interrupt to 8.
    struct {
      unsigned long mem_start, mem_end;
      unsigned short base_addr;
      unsigned char irq, dma, port;
    } k = {(unsigned long)u->mem_start, (unsigned long)u->mem_end, (unsigned short)u->base_addr, (unsigned char)u->irq,
           u->dma, u->port};
    err = dev->driver_ops->ndo_set_config(dev, (struct ifmap_record *)&k);
    if (err < 0) goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_ADDRESS]) {
    // Room for the family and the longest address, which may exceed a
    // plain socket address's 14 bytes (16 for IPv6 tunnels).
    union {
      struct sockaddr_hw sa;
      u8 bytes[2 + MAX_ADDR_LEN];
    } addr = {};
    addr.sa.sa_family = dev->type;
    // The address follows the two-byte family. rtnl_link_check_attrs has made sure that the
    // attribute holds at least addr_len bytes.
    memcpy(addr.bytes + 2, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
    err = dev_set_mac_address_user(dev, &addr.sa, extack);
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_MTU]) {
    err = device_set_mtu_ext(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
    if (err < 0) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_GROUP]) {
    dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    status |= DO_SETLINK_NOTIFY;
  }
  // A rename needs a request by index. In a request by name, IFLA_IFNAME served to find the device
  // and is not a new name; the group path passes an empty string and so does not rename either.
  if (ifm->index > 0 && ifname[0]) {
    err = device_change_name(dev, ifname);
    if (err < 0) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_IFALIAS]) {
    // The length is passed along with the data, so the text need not end in a zero byte.
    err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS]));
    if (err < 0) goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_BROADCAST]) {
    memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
    // The event makes rtnl_link_event send the new-link message, so status is left alone.
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  }
  // Flags and mask both 0 mean that nothing was asked about flags. To clear flags, a requester has
  // to name them in the mask. Address and MTU are already in place when this step brings a device
  // up.
  if (ifm->flags || ifm->change) {
    err = dev_change_flags(dev, combined_flags(dev, ifm), extack);
    if (err < 0) goto errout;
  }
  if (tb[IFLA_MASTER]) {
    // With the value 0 the device leaves its master, which is a valid request and not the same as
    // leaving the attribute out.
    err = rtnl_link_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), extack);
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_CARRIER]) {
    err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_TXQLEN]) {
    err = device_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
    if (err) goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_GSO_MAX_SIZE]) {
    u32 v = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
    if (v > 65536) {
      err = -EINVAL;
      goto errout;
    }
    // An unchanged value does not count as a modification, so a later failure in the same request
    // does not warn about it.
    if (dev->gso_size_limit != v) {
      dev->gso_size_limit = v;
      status |= DO_SETLINK_MODIFIED;
    }
  }
  if (tb[IFLA_GSO_MAX_SEGS]) {
    u32 v = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
    // The device stores this in 16 bits, so the bound keeps the cast below from changing the
    // value: 65536 would become 0.
    if (v > 65535) {
      err = -EINVAL;
      goto errout;
    }
    if (dev->gso_segment_limit != v) {
      dev->gso_segment_limit = (u16)v;
      status |= DO_SETLINK_MODIFIED;
    }
  }
  // The function announces a change itself, so nothing is added to status.
  if (tb[IFLA_OPERSTATE]) rtnl_link_set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) {
    u8 v = nla_get_u8(tb[IFLA_LINKMODE]);
    spin_lock_bh(&dev_base_lock);
    // The exclusive or is nonzero exactly when the two modes differ, so setting the same mode
    // again asks for no notification.
    if (dev->link_mode ^ v) status |= DO_SETLINK_NOTIFY;
    dev->link_mode = v;
    spin_unlock_bh(&dev_base_lock);
  }
  if (tb[IFLA_VFINFO_LIST]) {
    // Each entry is one function's settings; no driver takes any.
    const struct nlattr *vf;
    int rem;
    // The first entry ends the loop either way, with -EINVAL if it is malformed and -EOPNOTSUPP if
    // it is well formed. Only an empty list gets past this block.
    nla_for_each_nested(vf, tb[IFLA_VFINFO_LIST], rem) {
      if (nla_type(vf) != 1 || nla_len(vf) < NLA_HDRLEN) {
        err = -EINVAL;
        goto errout;
      }
      err = -EOPNOTSUPP;
      goto errout;
    }
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
    // No driver offers virtual-function ports.
    err = -EOPNOTSUPP;
    goto errout;
  }
  if (tb[IFLA_AF_SPEC]) {
    const struct nlattr *af;
    int rem;
    nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
      const struct rtnl_af_kind *ops = rtnl_af_lookup(nla_type(af));
      err = ops->set_link_af(dev, af);
      if (err < 0) goto errout;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
    if (!dev->driver_ops->ndo_change_proto_down) {
      nl_set_err_msg(extack, "Protodown not supported by device");
      err = -EOPNOTSUPP;
      goto errout;
    }
    // The reason is handled before the flag, so one request can remove the last reason and switch
    // proto-down off. A value of 0 without a mask stores 0, and a flag of 0 then passes the check
    // below.
    if (tb[IFLA_PROTO_DOWN_REASON]) {
      struct nlattr *pr[3];
      static const struct nla_policy prp[3] = {{}, {.type = NLA_U32}, {.type = NLA_U32}};
      err = nla_parse_nested_deprecated(pr, 2, tb[IFLA_PROTO_DOWN_REASON], prp, extack);
      if (err < 0) goto errout;
      // Number 2 is the value and has to be there. Number 1 is an optional mask; without it the
      // value replaces all reasons at once.
      if (!pr[2]) {
        nl_set_err_msg(extack, "Invalid protodown reason value");
        err = -EINVAL;
        goto errout;
      }
      u32 value = nla_get_u32(pr[2]);
      if (pr[1])
        dev_change_proto_down_reason(dev, nla_get_u32(pr[1]), value);
      else
        dev->proto_down_reason = value;
    }
    if (tb[IFLA_PROTO_DOWN]) {
      bool down = nla_get_u8(tb[IFLA_PROTO_DOWN]);
      // Proto-down cannot be lifted while a reason is recorded, so one requester does not undo
      // what another still needs.
      if (!down && dev->proto_down_reason) {
        nl_set_err_msg(extack, "Cannot clear protodown, active reasons");
        err = -EBUSY;
        goto errout;
      }
      err = dev_change_proto_down(dev, down);
      if (err) goto errout;
    }
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_XDP]) {
    struct nlattr *xdp[IFLA_XDP_MAX + 1];
    err = nla_parse_nested_deprecated(xdp, IFLA_XDP_MAX, tb[IFLA_XDP], ifla_xdp_policy, nullptr);
    if (err < 0) goto errout;
    // What is only ever reported is refused in requests.
    if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID]) {
      err = -EINVAL;
      goto errout;
    }
    u32 xdp_flags = 0;
    if (xdp[IFLA_XDP_FLAGS]) {
      xdp_flags = nla_get_u32(xdp[IFLA_XDP_FLAGS]);
      // Refuses bits outside the known set and more than one mode bit, because a program is
      // attached in one mode per request.
      if ((xdp_flags & ~XDP_FLAGS_MASK) || hweight32(xdp_flags & XDP_FLAGS_MODES) > 1) {
        err = -EINVAL;
        goto errout;
      }
    }
    // Without a program descriptor the nest changes nothing, even if it carries flags.
    if (xdp[IFLA_XDP_FD]) {
      int expected_fd = -1;
      if (xdp_flags & XDP_FLAGS_REPLACE) {
        // A replacement has to say which program it expects to find. Without the replace flag,
        // expected_fd stays -1 and stands for no expectation.
        if (!xdp[IFLA_XDP_EXPECTED_FD]) {
          err = -EINVAL;
          goto errout;
        }
        expected_fd = nla_get_s32(xdp[IFLA_XDP_EXPECTED_FD]);
      }
      err = device_change_xdp_fd(dev, extack, nla_get_s32(xdp[IFLA_XDP_FD]), expected_fd, xdp_flags);
      if (err) goto errout;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  // Several steps treat only negative results as failure, so a positive one may still be in err
  // and must not reach the caller.
  err = 0;
errout:
  // Reached on success and on failure alike, because changes made before an error are real and
  // have to be announced. If the MTU was set and the master was then refused, status is 1: no
  // notification from here, but the warning is printed.
  if (status & DO_SETLINK_MODIFIED) {
    if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY) netdev_state_change(dev);
    // The log line is rate limited because a requester can repeat a failing request as often as it
    // likes.
    if (err < 0 && net_ratelimit())
      pr_warn("A link change request failed with some changes committed already. Interface %s may have been left "
              "with an inconsistent configuration, please check.\n",
              dev->name);
  }
  return err;
}

// What set and new share: the header and attribute checks, the name, and
// the device the request names by index or name (null when none is named
// or found; `*named` tells which).
static int parse_link_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack,
                              struct nlattr **tb, char *ifname, struct net_device **dev, bool *named) {
  // Devices are looked up in the requester's own namespace, even if the request names another one:
  // the namespace attributes say where a device goes, not where it is.
  struct net_namespace *net = sock_net(skb->sk);
  if (nlh->len < nlmsg_msg_size(sizeof(struct ifinfo_header))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, ifla_policy.p, extack);
  if (err < 0) return err;
  err = rtnl_check_netns_attrs(tb, extack);
  if (err < 0) return err;
  // ifname is written only if the attribute is there, so callers have to pass it in as an empty
  // string.
  if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], NETDEV_NAME_SIZE);
  const struct ifinfo_header *ifm = ifinfo(nlh);
  *dev = nullptr;
  *named = true;
  if (ifm->index > 0)
    *dev = __dev_get_by_index(net, ifm->index);
  else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
    *dev = rtnl_dev_lookup_by_name(net, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME]);
  else
    *named = false;
  // A device that was named but not found is no error at this level: rtnl_link_set turns it into
  // -ENODEV, while rtnl_link_new may create it.
  return 0;
}

int rtnl_link_set(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct nlattr *tb[IFLA_MAX + 1];
  char ifname[NETDEV_NAME_SIZE] = "";
  struct net_device *dev;
  bool named;
  int err = parse_link_request(skb, nlh, extack, tb, ifname, &dev, &named);
  if (err < 0) return err;
  // Setting needs a device that already exists: -EINVAL if none was named, -ENODEV if the named
  // one is not there.
  if (!named) return -EINVAL;
  if (!dev) return -ENODEV;
  return rtnl_link_change(skb, dev, ifinfo(nlh), extack, tb, ifname, 0);
}

// A new device of a kind, in a namespace, with the attributes of the
// request that the core applies before registration.
struct net_device *rtnl_create_link(struct net_namespace *net, const char *ifname, u8 name_assign_type,
                                    const struct rtnl_link_kind *ops, struct nlattr *tb[],
                                    struct netlink_extended_ack *extack) {
  // The count comes from the request, else from the kind, else it is 1. The range check below
  // covers all three sources, so a kind cannot exceed it either.
  unsigned int txqs = tb[IFLA_NUM_TX_QUEUES] ? nla_get_u32(tb[IFLA_NUM_TX_QUEUES])
                      : ops->get_num_tx_queues ? ops->get_num_tx_queues() : 1;
  unsigned int rxqs = tb[IFLA_NUM_RX_QUEUES] ? nla_get_u32(tb[IFLA_NUM_RX_QUEUES])
                      : ops->get_num_rx_queues ? ops->get_num_rx_queues() : 1;
  if (txqs < 1 || txqs > 4096) {
    nl_set_err_msg(extack, "Invalid number of transmit queues");
    return (struct net_device *)ERR_PTR(-EINVAL);
  }
  if (rxqs < 1 || rxqs > 4096) {
    nl_set_err_msg(extack, "Invalid number of receive queues");
    return (struct net_device *)ERR_PTR(-EINVAL);
  }
  // The setup function gives the device the defaults of its kind. The assignments below come after
  // it so that the request's values win.
  struct net_device *dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup, txqs, rxqs);
  if (!dev) return (struct net_device *)ERR_PTR(-ENOMEM);
  dev_net_set(dev, net);
  dev->link_kind = ops;
  // Marks the device as not yet announced; rtnl_configure_link clears the mark with the first
  // announcement.
  dev->link_kind_state = 1;
  if (tb[IFLA_MTU]) {
    // Checked directly against the device, since it is not registered and its setup has just
    // defined the limits. Until registration a failure only has to free the device.
    int err = dev_validate_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
    if (err) {
      free_netdev(dev);
      return (struct net_device *)ERR_PTR(err);
    }
    dev->mtu = nla_get_u32(tb[IFLA_MTU]);
  }
  if (tb[IFLA_ADDRESS]) {
    memcpy(dev->address, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
    // Records that the address was chosen by the requester and not generated or taken from
    // hardware.
    dev->addr_assign_type = NET_ADDR_SET;
  }
  if (tb[IFLA_BROADCAST]) memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), nla_len(tb[IFLA_BROADCAST]));
  if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
  if (tb[IFLA_OPERSTATE]) rtnl_link_set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
  if (tb[IFLA_GROUP]) dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
  if (tb[IFLA_GSO_MAX_SIZE]) dev->gso_size_limit = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
  if (tb[IFLA_GSO_MAX_SEGS]) dev->gso_segment_limit = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
  return dev;
}

// The flags a new device asks for, then its first announcement with every
// flag bit reported as changed.
int rtnl_configure_link(struct net_device *dev, const struct ifinfo_header *ifm) {
  // Taken before any flag changes, as both announcements below are relative to it.
  unsigned int old_flags = dev->flags;
  if (ifm && (ifm->flags || ifm->change)) {
    // This variant changes the flags without announcing them, so that the single announcement
    // below covers everything.
    int err = device_change_flags_core(dev, combined_flags(dev, ifm), nullptr);
    if (err < 0) return err;
  }
  if (dev->link_kind_state == 1) {
    dev->link_kind_state = 0;
    device_notify_flags(dev, old_flags, ~0u);
  } else {
    // The device has been announced already, so only the bits that differ are reported: from
    // 0x1002 to 0x1003 gives 0x1.
    device_notify_flags(dev, old_flags, (old_flags ^ dev->flags));
  }
  return 0;
}

// Creates, registers and configures a device of the kind (the request
// named none that exists).
int create_link(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack, struct nlattr *tb[],
                struct nlattr *li[], struct nlattr *data[], const struct rtnl_link_kind *ops, char *ifname) {
  struct net_namespace *net = sock_net(skb->sk);
  const struct ifinfo_header *ifm = ifinfo(nlh);
  // A kind without a setup function cannot describe a new device.
  if (!ops->setup) return -EOPNOTSUPP;
  int err;
  u8 name_assign_type = NET_NAME_USER;
  if (!ifname[0]) {
    // Leaves a literal %d in the name, so a kind called dummy gives dummy%d. The number is filled
    // in when the device is registered.
    snprintf(ifname, NETDEV_NAME_SIZE, "%s%%d", ops->kind);
    name_assign_type = NET_NAME_ENUM;
  }
  struct net_namespace *dest_net = rtnl_link_target_net(skb, net, tb, CAP_NET_ADMIN);
  if (IS_ERR(dest_net)) return (int)PTR_ERR(dest_net);
  struct net_namespace *link_net = nullptr;
  struct net_device *dev = nullptr;
  if (tb[IFLA_LINK_NETNSID]) {
    // The id is the one dest_net uses for that namespace, not the requester's. The lookup takes a
    // reference, which is dropped at out.
    link_net = net_ns_lookup_by_id(dest_net, nla_get_s32(tb[IFLA_LINK_NETNSID]));
    if (!link_net) {
      nl_set_err_msg(extack, "Unknown network namespace id");
      err = -EINVAL;
      goto out;
    }
    // Creating a device in another namespace needs the administrator capability there, in addition
    // to the one checked for the destination.
    if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN)) {
      err = -EPERM;
      goto out;
    }
  }
  // With a link namespace the device starts out there, next to the lower device it refers to, and
  // is moved to dest_net only after it has been configured.
  dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb, extack);
  if (IS_ERR(dev)) {
    err = (int)PTR_ERR(dev);
    goto out;
  }
  // Index 0 lets registration choose one; any other value is the index the requester wants.
  dev->ifindex = ifm->index;
  if (ops->newlink) {
    // The kind's own function is responsible for registering the device. It gets null for data if
    // the request had no data nest, so it can tell that from an empty one.
    err = ops->newlink(link_net ? link_net : net, dev, tb, li[IFLA_INFO_DATA] ? data : nullptr, extack);
    if (err < 0) {
      // The function may have failed before or after registering. Only a device that is not
      // registered is freed here; for one in between, unregistering takes care of the memory and
      // freeing it now would release it twice.
      if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_UNREGISTERED) free_netdev(dev);
      goto out;
    }
  } else {
    err = register_netdevice(dev);
    if (err < 0) {
      free_netdev(dev);
      goto out;
    }
  }
  err = rtnl_configure_link(dev, ifm);
  if (err < 0) goto out_unregister;
  if (link_net) {
    // The name goes along as the pattern to use if it is already taken in the destination.
    err = dev_change_net_namespace(dev, dest_net, ifname);
    if (err < 0) goto out_unregister;
  }
  // Comes last, so that the master's index is looked up in the namespace where the device ends up.
  if (tb[IFLA_MASTER]) {
    err = rtnl_link_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), extack);
    if (err < 0) goto out_unregister;
  }
// Success and failure both end here, since the two namespace references were needed only while the
// device was being made.
out:
  if (link_net) put_net(link_net);
  put_net(dest_net);
  return err;
// From here on the device is registered and visible, so it is taken down the way it was put up:
// through the kind if the kind registered it, directly otherwise.
out_unregister:
  if (ops->newlink) {
    LIST_HEAD(list_kill);
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
  } else {
    unregister_netdevice(dev);
  }
  goto out;
}

// Decides between changing and creating. An existing device is changed, a missing one is created
// if NLM_F_CREATE is set, and without that flag the request may still address a whole group. All
// checks on the kind's data run before the decision.
int rtnl_link_new(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct nlattr *tb[IFLA_MAX + 1];
  char ifname[NETDEV_NAME_SIZE] = "";
  struct net_device *dev;
  bool named;
  int err = parse_link_request(skb, nlh, extack, tb, ifname, &dev, &named);
  if (err < 0) return err;
  struct net_namespace *net = sock_net(skb->sk);
  const struct ifinfo_header *ifm = ifinfo(nlh);
  // Done this early because the kind's handlers below may already change the device before
  // rtnl_link_change makes the same check.
  err = rtnl_link_check_attrs(dev, tb);
  if (err < 0) return err;
  struct nlattr *li[IFLA_INFO_MAX + 1] = {};
  if (tb[IFLA_LINKINFO]) {
    err = nla_parse_nested_deprecated(li, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy.p, nullptr);
    if (err < 0) return err;
  }
  char kind[64] = "";
  if (li[IFLA_INFO_KIND]) nla_strlcpy(kind, li[IFLA_INFO_KIND], sizeof(kind));
  // The named kind checks its data, and the master's kind its port data,
  // before anything is changed or made.
  const struct rtnl_link_kind *ops = kind[0] ? rtnl_link_kind_find(kind) : nullptr;
  struct nlattr *data[RTNL_KIND_MAXTYPE + 1] = {};
  if (ops) {
    // data is a fixed array on the stack and the parser writes maxtype + 1 entries, so a kind with
    // more attributes has to be turned away. The port data below has the same guard.
    if (ops->maxtype > RTNL_KIND_MAXTYPE) return -EINVAL;
    if (li[IFLA_INFO_DATA] && ops->maxtype) {
      err = nla_parse_nested_deprecated(data, (int)ops->maxtype, li[IFLA_INFO_DATA], ops->policy, extack);
      if (err < 0) return err;
    }
    if (ops->validate) {
      err = ops->validate(tb, li[IFLA_INFO_DATA] ? data : nullptr, extack);
      if (err < 0) return err;
    }
  }
  // Only a device that exists can have a master, so for a new one no port data is parsed.
  struct net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
  const struct rtnl_link_kind *mops = master ? master->link_kind : nullptr;
  struct nlattr *pdata[RTNL_KIND_PORT_MAXTYPE + 1] = {};
  if (mops) {
    if (mops->port_maxtype > RTNL_KIND_PORT_MAXTYPE) return -EINVAL;
    if (li[IFLA_INFO_SLAVE_DATA] && mops->port_maxtype) {
      err = nla_parse_nested_deprecated(pdata, (int)mops->port_maxtype, li[IFLA_INFO_SLAVE_DATA], mops->port_policy,
                                        extack);
      if (err < 0) return err;
    }
  }
  if (dev) {
    // With NLM_F_EXCL the requester insists on a new device. Replacing an existing device by a new
    // one is not offered.
    if (nlh->flags & NLM_F_EXCL) return -EEXIST;
    if (nlh->flags & NLM_F_REPLACE) return -EOPNOTSUPP;
    int status = 0;
    if (li[IFLA_INFO_DATA]) {
      // A device cannot change its kind: data is accepted only if the request names the kind the
      // device already has.
      if (!ops || ops != dev->link_kind || !ops->changelink) return -EOPNOTSUPP;
      err = ops->changelink(dev, tb, data, extack);
      if (err < 0) return err;
      status |= DO_SETLINK_NOTIFY;
    }
    if (li[IFLA_INFO_SLAVE_DATA]) {
      // Port settings go to the master's kind.
      if (!mops || !mops->port_changelink) return -EOPNOTSUPP;
      err = mops->port_changelink(master, dev, tb, pdata, extack);
      if (err < 0) return err;
      status |= DO_SETLINK_NOTIFY;
    }
    // Hands on status, so that a change made by the kind is announced even if the request holds
    // nothing else, and is warned about if a later step fails.
    return rtnl_link_change(skb, dev, ifm, extack, tb, ifname, status);
  }
  if (!(nlh->flags & NLM_F_CREATE)) {
    if (ifm->index == 0 && tb[IFLA_GROUP]) {
      int group = (int)nla_get_u32(tb[IFLA_GROUP]);
      struct net_device *d, *tmp;
      // The next entry is fetched beforehand, because a change can move the current device to
      // another namespace and so take it off this list. An error ends the walk, and the devices
      // before it keep their changes.
      list_for_each_entry_safe(d, tmp, &net->device_list, namespace_link) {
        if (d->device_group != group) continue;
        err = rtnl_link_change(skb, d, ifm, extack, tb, "", 0);
        if (err < 0) return err;
      }
      return 0;
    }
    return -ENODEV;
  }
  // These two can be applied to an existing device at most, so a creation that carries them is
  // refused.
  if (tb[IFLA_MAP] || tb[IFLA_PROTINFO]) return -EOPNOTSUPP;
  if (!ops) {
    if (kind[0]) {
      // The kind's module may bring it; the request is looked at again.
      rtnl_unlock_and_free_deferred();
      // Loading can take long, and a module that registers a link kind needs RTNL itself, so the
      // lock must not be held here.
      request_module("rtnl-link-%s", kind);
      rtnl_lock();
      ops = rtnl_link_kind_find(kind);
      // Other requests may have run while the lock was free, so device, master and parsed data can
      // be out of date. Starting over from the message replaces all of them.
      if (ops) return rtnl_link_new(skb, nlh, extack);
    }
    nl_set_err_msg(extack, "Unknown device type");
    return -EOPNOTSUPP;
  }
  return create_link(skb, nlh, extack, tb, li, data, ops, ifname);
}

// Only a device whose kind offers a delete function can be removed by request, which leaves
// hardware devices out.
int delete_link(struct net_device *dev) {
  const struct rtnl_link_kind *ops = dev->link_kind;
  if (!ops || !ops->dellink) return -EOPNOTSUPP;
  LIST_HEAD(list_kill);
  // The kind puts the device, and others that depend on it if it has any, on the list. One call
  // then unregisters them together.
  ops->dellink(dev, &list_kill);
  unregister_netdevice_many(&list_kill);
  return 0;
}

int rtnl_link_del(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  // tgt is the namespace the device is deleted from and net the requester's, the same pair as in
  // rtnl_link_get, with the same rule for the reference.
  struct net_namespace *net = sock_net(skb->sk), *tgt = net;
  struct nlattr *tb[IFLA_MAX + 1];
  if (nlh->len < nlmsg_msg_size(sizeof(struct ifinfo_header))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, ifla_policy.p, extack);
  if (err < 0) return err;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    nl_set_err_msg(extack, "specified netns attribute not supported");
    return -EOPNOTSUPP;
  }
  int netnsid = -1;
  if (tb[IFLA_TARGET_NETNSID]) {
    netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
    tgt = rtnl_get_net_ns_capable(netlink_cb_of(skb)->sk, netnsid);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
  }
  const struct ifinfo_header *ifm = ifinfo(nlh);
  struct net_device *dev = nullptr;
  err = -EINVAL;
  if (ifm->index > 0)
    dev = __dev_get_by_index(tgt, ifm->index);
  else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
    dev = rtnl_dev_lookup_by_name(tgt, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME]);
  else if (tb[IFLA_GROUP]) {
    int group = (int)nla_get_u32(tb[IFLA_GROUP]);
    // Group 0 cannot be deleted as a whole. For other groups -ENODEV stands until a member is
    // found.
    err = group ? -ENODEV : -EPERM;
    if (group) {
      LIST_HEAD(list_kill);
      struct net_device *d;
      bool any = false;
      // A first pass that only looks: if one member of the group cannot be deleted, the request
      // fails before any device has been touched. The second pass can then call dellink without
      // testing it.
      for_each_netdev(tgt, d) {
        if (d->device_group != group) continue;
        any = true;
        if (!d->link_kind || !d->link_kind->dellink) {
          err = -EOPNOTSUPP;
          goto out;
        }
      }
      if (any) {
        struct net_device *tmp;
        list_for_each_entry_safe(d, tmp, &tgt->device_list, namespace_link)
          if (d->device_group == group) d->link_kind->dellink(d, &list_kill);
        // All devices of the group are unregistered in one batch, which shares the costly waiting
        // instead of repeating it per device.
        unregister_netdevice_many(&list_kill);
        err = 0;
      }
    }
    goto out;
  } else {
    goto out;
  }
  if (!dev) {
    // An alternative name is a name too.
    err = (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME] || ifm->index > 0) ? -ENODEV : -EINVAL;
    goto out;
  }
  err = delete_link(dev);
// Reached on all paths once the target namespace is known, to release its reference.
out:
  if (netnsid >= 0) put_net(tgt);
  return err;
}

// Serves both property messages, 108 to add alternative names and 109 to remove them. The strict
// parser also checks the header length, so there is no separate test for it.
int rtnl_link_prop(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tb[IFLA_MAX + 1];
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfo_header), tb, IFLA_MAX, ifla_policy.p, extack);
  if (err < 0) return err;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    nl_set_err_msg(extack, "specified netns attribute not supported");
    return -EOPNOTSUPP;
  }
  const struct ifinfo_header *ifm = ifinfo(nlh);
  struct net_device *dev;
  if (ifm->index > 0)
    dev = __dev_get_by_index(net, ifm->index);
  else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
    dev = rtnl_dev_lookup_by_name(net, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME]);
  else
    return -EINVAL;
  if (!dev) return -ENODEV;
  // Without a property list there is nothing to do, which counts as success.
  if (!tb[IFLA_PROP_LIST]) return 0;
  bool changed = false;
  const struct nlattr *attr;
  int rem;
  nla_for_each_nested(attr, tb[IFLA_PROP_LIST], rem) {
    if (nla_type(attr) != IFLA_ALT_IFNAME) continue;
    // Parsing the outer message did not look inside the nest, so each name is checked here. The
    // function expects a stream of attributes, hence payload plus header: a 6-byte name gives a
    // length of 10.
    err = __nla_validate(attr, nla_len(attr) + NLA_HDRLEN, IFLA_MAX, ifla_policy.p, NL_VALIDATE_STRICT, extack);
    if (err) return err;
    char name[ALTIFNAMSIZ];
    nla_strlcpy(name, attr, sizeof(name));
    if (nlh->type == 108) {
      // The name node keeps the string it is given: a copy of its own.
      char *copy = kstrdup(name, GFP_KERNEL);
      err = copy ? netdev_name_node_alt_create(dev, copy) : -ENOMEM;
      // On success the name node owns the copy, so it is freed only if the node was not created.
      // kfree accepts null, which covers the failed allocation.
      if (err) kfree(copy);
    } else {
      err = netdev_name_node_alt_destroy(dev, name);
    }
    // Stops at the first failure but keeps the names already handled; the error is returned all
    // the same.
    if (err) break;
    changed = true;
  }
  // One notification covers all names of the request, also if a later one failed.
  if (changed) netdev_state_change(dev);
  return err;
}

// Device events that are answered with a new-link message, and the event
// attribute each carries (0: none).
u32 link_event_attr(unsigned long event, bool *notify) {
  *notify = true;
  switch (event) {
  case NETDEV_REBOOT: return 1;
  case NETDEV_FEAT_CHANGE: return 2;
  case NETDEV_BONDING_FAILOVER: return 3;
  case NETDEV_NOTIFY_PEERS: return 4;
  case NETDEV_RESEND_IGMP: return 5;
  case NETDEV_CHANGEINFODATA: return 6;
  // These events change something the message already contains, such as MTU, address or name, so
  // the message is sent without an event attribute.
  case NETDEV_CHANGEMTU: case NETDEV_CHANGEADDR: case NETDEV_CHANGENAME: case NETDEV_POST_TYPE_CHANGE:
  case NETDEV_CHANGEUPPER: case NETDEV_CHANGELOWERSTATE: case NETDEV_CHANGE_TX_QUEUE_LEN:
    return 0;
  // Events not listed here cause no message from this notifier.
  default:
    *notify = false;
    return 0;
  }
}

// Connects device events to netlink: a change made anywhere in the kernel that raises one of the
// listed events reaches the listeners, not only changes requested through this file. The change
// mask is 0 because no flag is reported as changed.
int rtnl_link_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  bool notify;
  u32 attr = link_event_attr(event, &notify);
  if (notify) link_notify(RTM_NEWLINK, dev, 0, attr, GFP_KERNEL);
  // The event is passed on to the other notifiers and is not vetoed, even if no message could be
  // built.
  return NOTIFY_DONE;
}

struct notifier_block rtnl_link_notifier = {.notifier_call = rtnl_link_event};

} // namespace

int rtnl_delete_link(struct net_device *dev) { return delete_link(dev); }

void rtnl_link_notify(int type, struct net_device *dev, unsigned int change, gfp_t flags) {
  link_notify(type, dev, change, 0, flags);
}

// For a device that moves to another namespace: listeners in the one it is in at the time of the
// call learn where it goes. A null new_nsid or an index of 0 leaves the corresponding attribute
// out.
void rtnl_link_notify_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, const int *new_nsid,
                             int new_ifindex) {
  if (dev->reg_state != NETREG_REGISTERED) return;
  struct skbuff *skb = rtnl_link_notify_build(type, dev, change, 0, flags, new_nsid, new_ifindex);
  if (skb) rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

// Building is separate from sending so that a caller can capture the device's state now and send
// the message later with rtnl_link_notify_send. The caller owns the buffer until then and has to
// handle null.
struct skbuff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, gfp_t flags) {
  return rtnl_link_notify_build(type, dev, change, 0, flags);
}

// Takes over the buffer. dev must still be valid, as its namespace selects the listeners.
void rtnl_link_notify_send(struct skbuff *skb, struct net_device *dev, gfp_t flags) {
  rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

// Parses a bare run of link attributes, without message or link header, under the same policy. tb
// needs room for IFLA_MAX + 1 pointers.
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len, struct netlink_extended_ack *extack) {
  return nla_parse_deprecated(tb, IFLA_MAX, head, len, ifla_policy.p, extack);
}

u32 rtnl_link_dump_min_size(struct skbuff *skb, struct nlmsg_header *nlh) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 ext_filter_mask = 0;
  // Accepts the short one-byte family header in the same way as rtnl_link_dump, so both find the
  // attributes at the same place.
  int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfo_header) ? 1 : (int)sizeof(struct ifinfo_header);
  struct nlattr *tb[IFLA_MAX + 1];
  if (nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy.p, nullptr) >= 0 && tb[IFLA_EXT_MASK])
    ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
  // Without an extension mask, or with a request that cannot be parsed, the usual buffer size is
  // used.
  if (!ext_filter_mask) return NLMSG_GOODSIZE;
  // Room for the largest device's message with its header.
  size_t largest = 0;
  struct net_device *dev;
  // The device list is walked under RCU alone, so the result is an estimate: a device may still
  // grow before the dump reaches it.
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    size_t s = rtnl_link_msg_size(dev, ext_filter_mask);
    if (s > largest) largest = s;
  }
  rcu_read_unlock();
  // The sum is rounded up to a multiple of 4: a largest size of 1501 plus the 16-byte header gives
  // 1517 and is returned as 1520.
  return nlmsg_align((u32)largest + NLMSG_HDRLEN);
}

// Connects the handlers to their message types. Only the get type has a dump function as well, and
// both property types share one handler that tells them apart by the type in the header.
void rtnl_link_init(void) {
  register_netdevice_notifier(&rtnl_link_notifier);
  rtnl_register_handler(PF_UNSPEC, RTM_GETLINK, rtnl_link_get, rtnl_link_dump, 0);
  rtnl_register_handler(PF_UNSPEC, RTM_SETLINK, rtnl_link_set, nullptr, 0);
  rtnl_register_handler(PF_UNSPEC, RTM_NEWLINK, rtnl_link_new, nullptr, 0);
  rtnl_register_handler(PF_UNSPEC, RTM_DELLINK, rtnl_link_del, nullptr, 0);
  rtnl_register_handler(PF_UNSPEC, 108, rtnl_link_prop, nullptr, 0);
  rtnl_register_handler(PF_UNSPEC, 109, rtnl_link_prop, nullptr, 0);
}
