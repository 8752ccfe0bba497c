// The ethtool generic-netlink framework shared by its messages: request
// and reply records, the per-message request descriptors, header parsing
// with device lookup, reply and notification building, and the bit-set
// encodings.
#pragma once

#include "net/ethtool.h"
#include "net/ethtool_netlink.h"
#include "net/genetlink.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "nolvo/types.h"

// The common part of every request's information: the target device (a
// counted reference, or none) and the header flags.  Messages embed it
// first in their own record.
struct ethnl_req_info {
  struct net_device *dev;
  u32 flags;
};

// Whether the request asked for bit sets in the compact form.
static inline bool ethnl_compact(const struct ethnl_req_info *req) { return req->flags & ETHTOOL_FLAG_COMPACT_BITSETS; }

// The common part of every reply's data.
struct ethnl_reply_data {
  struct net_device *dev;
};

// A get message's descriptor: what the common get, dump and notification
// paths call.  req_info_size and reply_data_size are the sizes of the
// message's records, which start with the common parts above.
struct ethnl_request_ops {
  u8 request_cmd;
  u8 reply_cmd;
  u16 hdr_attr;
  u32 req_info_size;
  u32 reply_data_size;
  u32 allow_nodev_do;
  // Optional.
  int (*parse_request)(struct ethnl_req_info *req_info, struct nlattr **tb, struct netlink_extended_ack *extack);
  // Called with the routing-netlink lock held; info is null for
  // notifications and dumps.
  int (*prepare_data)(const struct ethnl_req_info *req_info, struct ethnl_reply_data *reply_data,
                      struct genl_request_info *info);
  // Bytes of the payload after the reply header, or a negative error.
  int (*reply_size)(const struct ethnl_req_info *req_info, const struct ethnl_reply_data *reply_data);
  int (*fill_reply)(struct skbuff *skb, const struct ethnl_req_info *req_info,
                    const struct ethnl_reply_data *reply_data);
  // Optional.
  void (*cleanup_data)(struct ethnl_reply_data *reply_data);
};

// The family (registered at start-up) and its group.
extern struct genl_family_record ethtool_genl_family;
inline constexpr unsigned int ETHNL_MCGRP_MONITOR = 0;

// Room the reply header takes in every reply and notification.
inline constexpr int ETHNL_REPLY_HEADER_SIZE = 32;

// Header policies: the flags every message accepts, and those of the
// messages that also offer statistics.
extern const struct nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1];
extern const struct nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1];
// A get request that takes the header alone.
extern const struct nla_policy ethnl_header_only_policy[2];

// Parses the request header: 0 with the device (a reference) and the
// flags stored, or a negative error with the report set.
int ethnl_header_parse(struct ethnl_req_info *req_info, const struct nlattr *header, struct net_namespace *net,
                       struct netlink_extended_ack *extack, bool require_dev);
// The reply header of the device (nothing for none): 0 or -EMSGSIZE.
int ethnl_header_put(struct skbuff *skb, const struct net_device *dev, u16 attrtype);
// A reply message to the request with room for the payload and its
// header put; *ehdrp gets the family header position.  Null on failure.
struct skbuff *ethnl_reply_alloc(size_t payload, struct net_device *dev, u8 cmd, u16 hdr_attrtype,
                                 struct genl_request_info *info, void **ehdrp);
// Starts a notification (port 0, the next broadcast sequence number).
void *ethnl_bcast_put(struct skbuff *skb, u8 cmd);
// Starts a part of a dump answering cb.
void *ethnl_dump_msg_start(struct skbuff *skb, u8 cmd, struct netlink_dump_cb *cb);
// Sends to the "monitor" group of the device's namespace.
int ethnl_multicast_send(struct skbuff *skb, struct net_device *dev);

// The bracket around a driver's calls: -ENODEV for a device being
// unregistered, else the driver's begin (0 without one).
int ethnl_ops_begin(struct net_device *dev);
void ethnl_ops_complete(struct net_device *dev);

// A set request's own steps inside the frame every set request runs in:
// the header (attribute hdr_attr) parsed for a device, -EOPNOTSUPP unless
// the driver has the slots `supported` asks for, `check` (when given)
// before anything touches the driver, then `apply` under the
// routing-netlink lock between the driver's begin and complete.  0 or a
// negative error.
struct ethnl_set_steps {
  u16 hdr_attr;
  bool (*supported)(const struct ethtool_ops *ops);
  int (*check)(struct net_device *dev, struct genl_request_info *info);
  int (*apply)(struct net_device *dev, struct genl_request_info *info);
};
int ethnl_set_run(struct genl_request_info *info, const struct ethnl_set_steps *steps);

// The common operations of the get messages.
int ethnl_request_doit(struct skbuff *skb, struct genl_request_info *info);
int ethnl_request_dump_start(struct netlink_dump_cb *cb);
int ethnl_request_dumpit(struct skbuff *skb, struct netlink_dump_cb *cb);
int ethnl_request_dump_done(struct netlink_dump_cb *cb);
// The common notification: the message's current settings as type cmd.
void ethnl_notify_default(struct net_device *dev, unsigned int cmd, const void *data);

// Whether ethnl is ready (the family registered).
bool ethnl_is_ready(void);

// ---- bit sets ----------------------------------------------------------------------------------------

// Bytes the bit-set nest of nbits bits takes (value, optional mask, optional
// names of ETH_GSTRING_LEN bytes each, compact or verbose), or -EINVAL.
int ethnl_bitset32_length(const u32 *val, const u32 *mask, unsigned int nbits, const ethtool_gstring *names,
                          bool compact);
// Writes the nest: 0 or -EMSGSIZE (the nest cancelled).
int ethnl_bitset32_write(struct skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
                         const ethtool_gstring *names, bool compact);
// Applies the request's bit set to the bitmap of nbits bits (an absent
// attribute changes nothing); *mod becomes true when a bit changed.
int ethnl_bitset32_apply(u32 *bitmap, unsigned int nbits, const struct nlattr *attr, const ethtool_gstring *names,
                         struct netlink_extended_ack *extack, bool *mod);
// Reads a full wish: value and mask of nbits bits.
int ethnl_bitset32_read_pair(u32 *val, u32 *mask, unsigned int nbits, const struct nlattr *attr,
                             const ethtool_gstring *names, struct netlink_extended_ack *extack);
// Whether the bit set is in the compact form: 0 or -EINVAL.
int ethnl_bitset_form_compact(const struct nlattr *bitset, bool *compact);

// The machine-word variants (a machine word is 32 bits wide here).
static_assert(sizeof(unsigned long) == sizeof(u32), "machine word");
static inline int ethnl_bitset_length(const unsigned long *val, const unsigned long *mask, unsigned int nbits,
                                      const ethtool_gstring *names, bool compact) {
  return ethnl_bitset32_length((const u32 *)val, (const u32 *)mask, nbits, names, compact);
}
static inline int ethnl_bitset_write(struct skbuff *skb, int attrtype, const unsigned long *val,
                                     const unsigned long *mask, unsigned int nbits, const ethtool_gstring *names,
                                     bool compact) {
  return ethnl_bitset32_write(skb, attrtype, (const u32 *)val, (const u32 *)mask, nbits, names, compact);
}
static inline int ethnl_bitset_apply(unsigned long *bitmap, unsigned int nbits, const struct nlattr *attr,
                                     const ethtool_gstring *names, struct netlink_extended_ack *extack, bool *mod) {
  return ethnl_bitset32_apply((u32 *)bitmap, nbits, attr, names, extack, mod);
}
static inline int ethnl_bitset_read_pair(unsigned long *val, unsigned long *mask, unsigned int nbits,
                                         const struct nlattr *attr, const ethtool_gstring *names,
                                         struct netlink_extended_ack *extack) {
  return ethnl_bitset32_read_pair((u32 *)val, (u32 *)mask, nbits, attr, names, extack);
}

// The bit-set nest's policy, for messages whose policies nest one.
extern const struct nla_policy ethnl_bitset_policy[ETHTOOL_A_BITSET_MAX + 1];

// ---- the messages --------------------------------------------------------------------------------------

// Descriptors of the get messages.
extern const struct ethnl_request_ops ethnl_strset_request_ops;
extern const struct ethnl_request_ops ethnl_linkinfo_request_ops;
extern const struct ethnl_request_ops ethnl_linkmodes_request_ops;
extern const struct ethnl_request_ops ethnl_linkstate_request_ops;
extern const struct ethnl_request_ops ethnl_debug_request_ops;
extern const struct ethnl_request_ops ethnl_wol_request_ops;
extern const struct ethnl_request_ops ethnl_features_request_ops;
extern const struct ethnl_request_ops ethnl_privflags_request_ops;
extern const struct ethnl_request_ops ethnl_rings_request_ops;
extern const struct ethnl_request_ops ethnl_channels_request_ops;
extern const struct ethnl_request_ops ethnl_coalesce_request_ops;
extern const struct ethnl_request_ops ethnl_pause_request_ops;
extern const struct ethnl_request_ops ethnl_eee_request_ops;
extern const struct ethnl_request_ops ethnl_tsinfo_request_ops;

// Request policies (attribute 1, the header, in each).
extern const struct nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_MAX + 1];
extern const struct nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_MAX + 1];
extern const struct nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_MAX + 1];
extern const struct nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MAX + 1];
extern const struct nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_MAX + 1];
extern const struct nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_MAX + 1];
extern const struct nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_MAX + 1];
extern const struct nla_policy ethnl_pause_get_policy[2];
extern const struct nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1];
extern const struct nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_MAX + 1];
extern const struct nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1];
extern const struct nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_MAX + 1];
extern const struct nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_MAX + 1];
extern const struct nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_MAX + 1];
extern const struct nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_MAX + 1];
extern const struct nla_policy ethnl_tunnel_info_get_policy[ETHTOOL_A_TUNNEL_INFO_MAX + 1];

// The own handlers.
int ethnl_set_linkinfo(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_linkmodes(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_debug(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_wol(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_features(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_privflags(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_rings(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_channels(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_coalesce(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_pause(struct skbuff *skb, struct genl_request_info *info);
int ethnl_set_eee(struct skbuff *skb, struct genl_request_info *info);
int ethnl_act_cable_test(struct skbuff *skb, struct genl_request_info *info);
int ethnl_act_cable_test_tdr(struct skbuff *skb, struct genl_request_info *info);
int ethnl_tunnel_info_doit(struct skbuff *skb, struct genl_request_info *info);
int ethnl_tunnel_info_start(struct netlink_dump_cb *cb);
int ethnl_tunnel_info_dumpit(struct skbuff *skb, struct netlink_dump_cb *cb);

// ---- strings -------------------------------------------------------------------------------------------

// A string of a string table (at most ETH_GSTRING_LEN characters) as a
// zero-terminated attribute: its room, and the writer (0 or -EMSGSIZE).
int ethnl_strz_size(const char *s);
int ethnl_put_strz(struct skbuff *skb, u16 attrtype, const char *s);

// ---- updates from requests -------------------------------------------------------------------------------

// Stores an attribute's value when present, noting a change in *mod.
static inline void ethnl_update_u8(u8 *dst, const struct nlattr *attr, bool *mod) {
  if (!attr) return;
  u8 val = nla_get_u8(attr);
  if (*dst == val) return;
  *dst = val;
  *mod = true;
}
static inline void ethnl_update_u32(u32 *dst, const struct nlattr *attr, bool *mod) {
  if (!attr) return;
  u32 val = nla_get_u32(attr);
  if (*dst == val) return;
  *dst = val;
  *mod = true;
}
// A u8 attribute of boolean meaning: any non-zero value stores 1.
static inline void ethnl_update_bool32(u32 *dst, const struct nlattr *attr, bool *mod) {
  if (!attr) return;
  u32 val = nla_get_u8(attr) ? 1 : 0;
  if (*dst == val) return;
  *dst = val;
  *mod = true;
}
// The first min(attribute length, len) bytes replace dst's when they differ.
static inline void ethnl_update_binary(void *dst, unsigned int len, const struct nlattr *attr, bool *mod) {
  if (!attr) return;
  if ((unsigned int)nla_len(attr) < len) len = (unsigned int)nla_len(attr);
  if (!memcmp(dst, nla_data(attr), len)) return;
  memcpy(dst, nla_data(attr), len);
  *mod = true;
}

// The nest policy entry of a request header and of a bit set.
inline constexpr struct nla_policy ethnl_header_nest(const struct nla_policy *header_policy) {
  return {.type = NLA_NESTED, .validation = 0, .len = ETHTOOL_A_HEADER_MAX, .nested_policy = header_policy};
}
inline constexpr struct nla_policy ethnl_bitset_nest() {
  return {.type = NLA_NESTED, .validation = 0, .len = ETHTOOL_A_BITSET_MAX, .nested_policy = ethnl_bitset_policy};
}
