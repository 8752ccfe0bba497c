// The tunnel-information messages: a device's UDP-tunnel port offload
// tables (size, accepted tunnel types and programmed ports), for one
// device or as a dump of every device that describes them.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net/udp_tunnel.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

// Null until a UDP-tunnel port offload core registers its table.
const struct udp_tunnel_nic_ops *udp_tunnel_nic_ops;

namespace {

int tunnel_info_reply_size(const struct ethnl_req_info *req, struct netlink_extended_ack *extack) {
  const struct udp_tunnel_nic_info *info = req->dev->udp_tunnel_nic_info;
  bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
  if (!info) {
    nl_set_err_msg(extack, "device does not report tunnel offload info");
    return -EOPNOTSUPP;
  }
  int size = nla_total_size(0);  // the port tables nest
  for (unsigned int i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES; i++) {
    if (!info->tables[i].n_entries) break;
    size += nla_total_size(0) + nla_total_size(sizeof(u32));  // the table nest and its size
    int ret = ethnl_bitset32_length(&info->tables[i].tunnel_types, nullptr, UDP_TUNNEL_TYPE_COUNT,
                                    udp_tunnel_type_names, compact);
    if (ret < 0) return ret;
    size += ret;
    if (udp_tunnel_nic_ops) size += (int)udp_tunnel_nic_ops->dump_size(req->dev, i);
  }
  if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
    const u32 vxlan = UDP_TUNNEL_TYPE_VXLAN;
    size += nla_total_size(0) + nla_total_size(sizeof(u32));  // the table nest and its size
    int ret = ethnl_bitset32_length(&vxlan, nullptr, UDP_TUNNEL_TYPE_COUNT, udp_tunnel_type_names, compact);
    if (ret < 0) return ret;
    size += ret;
    // The entry nest with its port and type.
    size += nla_total_size(0) + nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u32));
  }
  return size;
}

int tunnel_info_fill_reply(const struct ethnl_req_info *req, struct skbuff *skb) {
  const struct udp_tunnel_nic_info *info = req->dev->udp_tunnel_nic_info;
  bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
  if (!info) return -EOPNOTSUPP;
  struct nlattr *ports = nla_nest_start(skb, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
  if (!ports) return -EMSGSIZE;
  for (unsigned int i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES; i++) {
    if (!info->tables[i].n_entries) break;
    struct nlattr *table = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
    if (!table) goto err_cancel_ports;
    if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, info->tables[i].n_entries) ||
        ethnl_bitset32_write(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &info->tables[i].tunnel_types, nullptr,
                             UDP_TUNNEL_TYPE_COUNT, udp_tunnel_type_names, compact) ||
        (udp_tunnel_nic_ops && udp_tunnel_nic_ops->dump_write(req->dev, i, skb))) {
      nla_nest_cancel(skb, table);
      goto err_cancel_ports;
    }
    nla_nest_end(skb, table);
  }
  if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
    const u32 vxlan = UDP_TUNNEL_TYPE_VXLAN;
    struct nlattr *table = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
    if (!table) goto err_cancel_ports;
    struct nlattr *entry = nullptr;
    if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, 1) ||
        ethnl_bitset32_write(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &vxlan, nullptr, UDP_TUNNEL_TYPE_COUNT,
                             udp_tunnel_type_names, compact) ||
        !(entry = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY)) ||
        nla_put_u16(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT, eth_proto(IANA_VXLAN_UDP_PORT)) ||
        nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE, 0)) {  // type 0: the index of "vxlan"
      nla_nest_cancel(skb, table);
      goto err_cancel_ports;
    }
    nla_nest_end(skb, entry);
    nla_nest_end(skb, table);
  }
  nla_nest_end(skb, ports);
  return 0;
err_cancel_ports:
  nla_nest_cancel(skb, ports);
  return -EMSGSIZE;
}

// The dump's position and its request, kept in the dump's context area.
struct tunnel_info_dump_ctx {
  struct ethnl_req_info req_info;
  int pos_hash;
  int pos_idx;
};
static_assert(sizeof(struct tunnel_info_dump_ctx) <= sizeof(((struct netlink_dump_cb *)nullptr)->ctx));

struct tunnel_info_dump_ctx *tunnel_info_ctx(struct netlink_dump_cb *cb) {
  return (struct tunnel_info_dump_ctx *)cb->ctx;
}

} // namespace

const struct nla_policy ethnl_tunnel_info_get_policy[ETHTOOL_A_TUNNEL_INFO_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_TUNNEL_INFO_HEADER
};

int ethnl_tunnel_info_doit(struct skbuff *, struct genl_request_info *info) {
  struct ethnl_req_info req_info = {};
  int ret = ethnl_header_parse(&req_info, info->attrs[ETHTOOL_A_TUNNEL_INFO_HEADER], info->net, info->extack, true);
  if (ret < 0) return ret;
  struct skbuff *rskb = nullptr;
  void *reply_payload = nullptr;
  rtnl_lock();
  ret = tunnel_info_reply_size(&req_info, info->extack);
  if (ret < 0) goto err_unlock;
  rskb = ethnl_reply_alloc((size_t)ret + ETHNL_REPLY_HEADER_SIZE, req_info.dev, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY,
                           ETHTOOL_A_TUNNEL_INFO_HEADER, info, &reply_payload);
  if (!rskb) {
    ret = -ENOMEM;
    goto err_unlock;
  }
  ret = tunnel_info_fill_reply(&req_info, rskb);
  if (ret) goto err_free_msg;
  rtnl_unlock();
  dev_put(req_info.dev);
  genlmsg_end(rskb, reply_payload);
  return genlmsg_reply(rskb, info);

err_free_msg:
  nlmsg_free(rskb);
err_unlock:
  rtnl_unlock();
  dev_put(req_info.dev);
  return ret;
}

int ethnl_tunnel_info_start(struct netlink_dump_cb *cb) {
  const struct genl_dump_info *info = genl_dump_info_of(cb);
  struct tunnel_info_dump_ctx *ctx = tunnel_info_ctx(cb);
  memset(ctx, 0, sizeof(*ctx));
  int ret = ethnl_header_parse(&ctx->req_info, info->attrs[ETHTOOL_A_TUNNEL_INFO_HEADER], sock_net(cb->skb->sk),
                               cb->extack, false);
  // A dump covers every device: one named in the header is not kept.
  if (ctx->req_info.dev) {
    dev_put(ctx->req_info.dev);
    ctx->req_info.dev = nullptr;
  }
  return ret;
}

int ethnl_tunnel_info_dumpit(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct tunnel_info_dump_ctx *ctx = tunnel_info_ctx(cb);
  struct net_namespace *net = sock_net(skb->sk);
  struct nlmsg_header *last = nullptr;
  int s_idx = ctx->pos_idx;
  int h, idx = 0;
  int ret = 0;

  rtnl_lock();
  cb->seq = net->dev_base_seq;
  for (h = ctx->pos_hash; h < (int)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    struct net_device *dev;
    idx = 0;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      if (idx < s_idx) goto cont;
      {
        void *ehdr = ethnl_dump_msg_start(skb, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY, cb);
        if (!ehdr) {
          ret = -EMSGSIZE;
          goto out;
        }
        ret = ethnl_header_put(skb, dev, ETHTOOL_A_TUNNEL_INFO_HEADER);
        if (ret < 0) {
          genlmsg_cancel(skb, ehdr);
          goto out;
        }
        ctx->req_info.dev = dev;
        ret = tunnel_info_fill_reply(&ctx->req_info, skb);
        ctx->req_info.dev = nullptr;
        if (ret < 0) {
          genlmsg_cancel(skb, ehdr);
          // Devices without tunnel offload tables are left out.
          if (ret == -EOPNOTSUPP) {
            ret = 0;
            goto cont;
          }
          goto out;
        }
        genlmsg_end(skb, ehdr);
        last = genlmsg_nlhdr(ehdr);
      }
    cont:
      idx++;
    }
  }
out:
  rtnl_unlock();
  ctx->pos_hash = h;
  ctx->pos_idx = idx;
  if (last && cb->prev_seq && cb->seq != cb->prev_seq) last->flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
  // A full buffer with messages in it goes out, and the dump goes on.
  if (ret == -EMSGSIZE && skb->len) return (int)skb->len;
  return ret;
}
