// Segment routing core: the header check every user of segment-routing
// headers shares, the namespace's tunnel source and the "SEG6" generic
// netlink family that sets and reads it. Keyed-hash protection of headers
// is not part of this system: its commands are refused.
#include "net/seg6.h"
#include "net/genetlink.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

bool seg6_srh_check(const struct ipv6_sr_hdr *srh, int len, bool reduced) {
  if (len < (int)sizeof(struct ipv6_sr_hdr) || srh->type != IPV6_SRCRT_TYPE_4) return false;
  // Hdr Ext Len counts 8-byte units after the first 8 bytes: 4 means 8 + 32 = 40 bytes, which is
  // room for two segments, so first_segment may be at most 1.
  if ((int)seg6_srh_len(srh) != len) return false;
  if (!reduced && srh->segments_left > srh->first_segment) return false;
  // The list must fit the header: Last Entry at most Hdr Ext Len / 2 - 1.
  if ((int)srh->first_segment + 1 > srh->hdrlen / 2) return false;
  // Only a reduced header can reach this limit: its first segment may stand in the destination
  // address alone, so segments_left may be one past the last index.
  if (srh->segments_left > srh->first_segment + 1) return false;
  int off = (int)sizeof(struct ipv6_sr_hdr) + ((int)srh->first_segment + 1) * 16;
  if (off > len) return false;
  const u8 *p = (const u8 *)srh;
  while (off < len) {
    // A TLV: type, length, then that many bytes; all of it inside the header.
    if (len - off < 2) return false;
    // Each TLV moves the offset on by at least 2, so the loop ends. With hdrlen 5 and two
    // segments, off starts at 40 of 48, and a TLV of length 6 ends exactly at 48.
    int tlv = 2 + p[off + 1];
    if (tlv > len - off) return false;
    off += tlv;
  }
  return off == len;
}

struct seg6_netns_state *seg6_pernet(struct net_namespace *net) { return ipv6_net(net)->seg6_data; }

namespace {

enum : int {
  SEG6_ATTR_DST = 1, SEG6_ATTR_DSTLEN = 2, SEG6_ATTR_HMACKEYID = 3, SEG6_ATTR_SECRET = 4,
  SEG6_ATTR_SECRETLEN = 5, SEG6_ATTR_ALGID = 6, SEG6_ATTR_HMACINFO = 7, SEG6_ATTR_MAX = 7,
};
enum : u8 {
  SEG6_CMD_SETHMAC = 1, SEG6_CMD_DUMPHMAC = 2, SEG6_CMD_SET_TUNSRC = 3, SEG6_CMD_GET_TUNSRC = 4,
};

// Indexed by attribute number, so slot 0 stays empty. For NLA_BINARY the length is an upper bound,
// which is why seg6_tunsrc_set has to cope with a shorter address.
const struct nla_policy seg6_genl_policy[SEG6_ATTR_MAX + 1] = {
    {},
    nla_pol(NLA_BINARY, 16),  // the address
    nla_pol(NLA_S32),
    nla_pol(NLA_U32),
    nla_pol(NLA_BINARY),
    nla_pol(NLA_U8),
    nla_pol(NLA_U8),
    nla_pol(NLA_NESTED),
};

int seg6_hmac_set_refused(struct skbuff *, struct genl_request_info *) { return -EOPNOTSUPP; }
// The start succeeds so that the dump callback is reached; the refusal comes from there.
int seg6_hmac_dump_start(struct netlink_dump_cb *) { return 0; }
int seg6_hmac_dump_refused(struct skbuff *, struct netlink_dump_cb *) { return -EOPNOTSUPP; }
int seg6_hmac_dump_done(struct netlink_dump_cb *) { return 0; }

// An all-zero address is stored like any other, and seg6_do_srh_encap then picks a source from the
// device instead.
int seg6_tunsrc_set(struct skbuff *, struct genl_request_info *info) {
  const struct nlattr *a = info->attrs[SEG6_ATTR_DST];
  if (!a) return -EINVAL;
  // A shorter address is taken with zeros after it; nothing past the attribute is read.
  auto *t = (struct in6_addr *)kzalloc(sizeof(struct in6_addr), GFP_KERNEL);
  if (!t) return -ENOMEM;
  int n = nla_len(a);
  memcpy(t, nla_data(a), (size_t)(n < 16 ? n : 16));
  struct seg6_netns_state *sd = seg6_pernet(info->net);
  // The mutex gives each setter a different old pointer, so none is freed twice. Readers hold only
  // the RCU lock, so the old address may be freed only after synchronize_rcu.
  mutex_lock(&sd->lock);
  struct in6_addr *old = sd->tun_src;
  rcu_assign_pointer(sd->tun_src, t);
  mutex_unlock(&sd->lock);
  synchronize_rcu();
  kfree(old);
  return 0;
}

int seg6_tunsrc_get(struct skbuff *, struct genl_request_info *info) {
  struct skbuff *msg = genlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  void *hdr = genlmsg_put(msg, info->port, info->seq, &seg6_genl_family, 0, SEG6_CMD_GET_TUNSRC);
  if (!hdr) {
    nlmsg_free(msg);
    return -ENOMEM;
  }
  struct in6_addr src;
  rcu_read_lock();
  // Copied under the RCU lock because a setter may free the address soon after. The pointer is not
  // null while the state exists: init allocates a zero address and a setter only swaps in another.
  src = *rcu_dereference(seg6_pernet(info->net)->tun_src);
  rcu_read_unlock();
  if (nla_put(msg, SEG6_ATTR_DST, 16, &src)) {
    nlmsg_free(msg);
    return -ENOMEM;
  }
  genlmsg_end(msg, hdr);
  // genlmsg_reply takes the message over whether or not it succeeds, so it must not be freed here
  // on error.
  int err = genlmsg_reply(msg, info);
  return err < 0 ? err : 0;
}

// Every command, reading the tunnel source included, needs administrator rights.
const struct genl_op_record seg6_genl_ops[] = {
    {seg6_hmac_set_refused, nullptr, nullptr, nullptr, nullptr, 0, SEG6_CMD_SETHMAC, 0, GENL_ADMIN_PERM,
     GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {nullptr, seg6_hmac_dump_start, seg6_hmac_dump_refused, seg6_hmac_dump_done, nullptr, 0, SEG6_CMD_DUMPHMAC, 0,
     GENL_ADMIN_PERM, GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {seg6_tunsrc_set, nullptr, nullptr, nullptr, nullptr, 0, SEG6_CMD_SET_TUNSRC, 0, GENL_ADMIN_PERM,
     GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {seg6_tunsrc_get, nullptr, nullptr, nullptr, nullptr, 0, SEG6_CMD_GET_TUNSRC, 0, GENL_ADMIN_PERM,
     GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
};

}  // namespace

// GENL_FAMILY_PARALLEL lets requests run without the generic netlink lock, so seg6_tunsrc_set
// needs a lock of its own.
struct genl_family_record seg6_genl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "SEG6",
    .version = 1,
    .maxattr = SEG6_ATTR_MAX,
    .policy = seg6_genl_policy,
    .mcgrp_offset = 0,
    .flags = GENL_FAMILY_NETNS_OK | GENL_FAMILY_PARALLEL,
    .n_ops = (u8)(sizeof(seg6_genl_ops) / sizeof(seg6_genl_ops[0])),
    .n_small_ops = 0,
    .n_mcgrps = 0,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = seg6_genl_ops,
    .small_ops = nullptr,
    .mcgrps = nullptr,
    .module = nullptr,
};

namespace {

int seg6_netns_init(struct net_namespace *net) {
  auto *sd = (struct seg6_netns_state *)kzalloc(sizeof(struct seg6_netns_state), GFP_KERNEL);
  if (!sd) return -ENOMEM;
  sd->tun_src = (struct in6_addr *)kzalloc(sizeof(struct in6_addr), GFP_KERNEL);
  if (!sd->tun_src) {
    kfree(sd);
    return -ENOMEM;
  }
  __mutex_init(&sd->lock, "&sdata->lock", nullptr);
  // Published last, once the address and the mutex are ready; a failed allocation leaves the
  // namespace's pointer untouched.
  ipv6_net(net)->seg6_data = sd;
  return 0;
}

void seg6_netns_exit(struct net_namespace *net) {
  struct seg6_netns_state *sd = ipv6_net(net)->seg6_data;
  if (!sd) return;
  ipv6_net(net)->seg6_data = nullptr;
  kfree(sd->tun_src);
  kfree(sd);
}

struct pernet_ops_record seg6_net_ops = {
    .list = {},
    .init = seg6_netns_init,
    .exit_early = nullptr,
    .exit = seg6_netns_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

// A step that fails undoes those before it, the labels falling through in reverse order: if
// seg6_local_init fails, the tunnel, the namespace operations and the family are taken down in
// turn.
int seg6_init(void) {
  int err = genl_register_family(&seg6_genl_family);
  if (err) return err;
  err = register_pernet_subsys(&seg6_net_ops);
  if (err) goto out_family;
  err = seg6_iptunnel_init();
  if (err) goto out_pernet;
  err = seg6_local_init();
  if (err) goto out_iptunnel;
  pr_info("Segment Routing with IPv6\n");
  return 0;
out_iptunnel:
  seg6_iptunnel_exit();
out_pernet:
  unregister_pernet_subsys(&seg6_net_ops);
out_family:
  genl_unregister_family(&seg6_genl_family);
  return err;
}

void seg6_exit(void) {
  seg6_local_exit();
  seg6_iptunnel_exit();
  unregister_pernet_subsys(&seg6_net_ops);
  genl_unregister_family(&seg6_genl_family);
}
