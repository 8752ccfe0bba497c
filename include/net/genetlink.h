// Generic netlink: many small kernel interfaces ("families") over netlink
// unit 16.  A family has a name, a numeric id used as the message type,
// commands with attribute policies and multicast groups numbered in one
// space shared by every family.  The built-in controller "nlctrl" (id 16)
// resolves names to ids and lists families, their operations, groups and
// attribute policies.
#pragma once

#include "net/net_namespace.h"
#include "net/netlink.h"
#include "nolvo/atomic.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct module;

// ---- wire format -----------------------------------------------------------------------------------

struct genlmsghdr {
  u8 cmd;
  u8 version;  // the family's version
  u16 reserved;
};
static_assert(sizeof(struct genlmsghdr) == 4, "wire format");
inline constexpr int GENL_HDRLEN = (int)sizeof(struct genlmsghdr);
inline constexpr int GENL_NAMSIZ = 16;

// The controller.
inline constexpr int GENL_ID_CTRL = 16;
inline constexpr int GENL_ID_VFS_DQUOT = 17;
inline constexpr int GENL_ID_PMCRAID = 18;
inline constexpr int GENL_START_ALLOC = 19;
inline constexpr int GENL_MAX_ID = 1023;

enum : u8 {
  CTRL_CMD_NEWFAMILY = 1,
  CTRL_CMD_DELFAMILY = 2,
  CTRL_CMD_GETFAMILY = 3,
  CTRL_CMD_NEWMCAST_GRP = 7,
  CTRL_CMD_DELMCAST_GRP = 8,
  CTRL_CMD_GETPOLICY = 10,
};
enum : u16 {
  CTRL_ATTR_FAMILY_ID = 1,
  CTRL_ATTR_FAMILY_NAME = 2,
  CTRL_ATTR_VERSION = 3,
  CTRL_ATTR_HDRSIZE = 4,
  CTRL_ATTR_MAXATTR = 5,
  CTRL_ATTR_OPS = 6,
  CTRL_ATTR_MCAST_GROUPS = 7,
  CTRL_ATTR_POLICY = 8,
  CTRL_ATTR_OP_POLICY = 9,
  CTRL_ATTR_OP = 10,
  CTRL_ATTR_MAX = 10,
};
enum : u16 { CTRL_ATTR_OP_ID = 1, CTRL_ATTR_OP_FLAGS = 2 };
enum : u16 { CTRL_ATTR_MCAST_GRP_NAME = 1, CTRL_ATTR_MCAST_GRP_ID = 2 };
enum : u16 { CTRL_ATTR_POLICY_DO = 1, CTRL_ATTR_POLICY_DUMP = 2 };

// Operation flags (also reported by the controller, with the capability bits).
inline constexpr u8 GENL_ADMIN_PERM = 0x01;      // network administration in the initial user namespace
inline constexpr u8 GENL_CMD_CAP_DO = 0x02;
inline constexpr u8 GENL_CMD_CAP_DUMP = 0x04;
inline constexpr u8 GENL_CMD_CAP_HASPOL = 0x08;
inline constexpr u8 GENL_UNS_ADMIN_PERM = 0x10;  // network administration over the request's namespace

// Validation flags of an operation.
inline constexpr u8 GENL_DONT_VALIDATE_STRICT = 0x1;
inline constexpr u8 GENL_DONT_VALIDATE_DUMP = 0x2;
inline constexpr u8 GENL_DONT_VALIDATE_DUMP_STRICT = 0x4;

// Family flags.
inline constexpr u32 GENL_FAMILY_NETNS_OK = 0x1;  // usable in every namespace, not only the initial one
inline constexpr u32 GENL_FAMILY_PARALLEL = 0x2;  // requests run without the generic-netlink mutex

// ---- records -----------------------------------------------------------------------------------------

struct genl_request_info {
  u32 seq;
  u32 port;  // the sender's
  struct nlmsg_header *nlh;
  struct genlmsghdr *genlhdr;
  void *userhdr;          // the family's own header
  struct nlattr **attrs;  // null when the operation takes no attributes
  struct net_namespace *net;
  void *user_ptr[2];      // for the pre- and post-request hooks
  struct netlink_extended_ack *extack;
};

struct genl_op_record {
  int (*doit)(struct skbuff *skb, struct genl_request_info *info);
  int (*start)(struct netlink_dump_cb *cb);
  int (*dumpit)(struct skbuff *skb, struct netlink_dump_cb *cb);
  int (*done)(struct netlink_dump_cb *cb);
  const struct nla_policy *policy;
  u32 maxattr;
  u8 cmd;
  u8 internal_flags;
  u8 flags;     // GENL_ADMIN_PERM, GENL_UNS_ADMIN_PERM
  u8 validate;  // GENL_DONT_VALIDATE_*
};

// An operation that takes the family's policy and maximum attribute.
struct genl_small_op_record {
  int (*doit)(struct skbuff *skb, struct genl_request_info *info);
  int (*dumpit)(struct skbuff *skb, struct netlink_dump_cb *cb);
  u8 cmd;
  u8 internal_flags;
  u8 flags;
  u8 validate;
};

struct genl_group_record {
  char name[GENL_NAMSIZ];
};

struct genl_family_record {
  int id;         // assigned at registration
  u32 hdrsize;    // the family's own header
  char name[GENL_NAMSIZ];
  u32 version;
  u32 maxattr;
  const struct nla_policy *policy;  // for operations that declare none
  u32 mcgrp_offset;                 // the first group's number, assigned at registration
  u32 flags;                        // GENL_FAMILY_*
  u8 n_ops, n_small_ops, n_mcgrps;
  int (*pre_doit)(const struct genl_op_record *op, struct skbuff *skb, struct genl_request_info *info);
  void (*post_doit)(const struct genl_op_record *op, struct skbuff *skb, struct genl_request_info *info);
  const struct genl_op_record *ops;
  const struct genl_small_op_record *small_ops;
  const struct genl_group_record *mcgrps;
  struct module *module;
};

// What a dump's data pointer holds: the family, the operation and its parsed attributes.
struct genl_dump_info {
  const struct genl_family_record *family;
  struct genl_op_record op;
  struct nlattr **attrs;
};
static inline const struct genl_dump_info *genl_dump_info_of(const struct netlink_dump_cb *cb) {
  return (const struct genl_dump_info *)cb->data;
}

// ---- interfaces ----------------------------------------------------------------------------------------

// 0, -EINVAL (bad operations or group names), -EEXIST (name taken), the id
// allocator's error or -ENOMEM.
int genl_register_family(struct genl_family_record *family);
// 0 or -ENOENT.
int genl_unregister_family(const struct genl_family_record *family);

// The generic-netlink mutex non-parallel families' operations run under.
void genl_lock(void);
void genl_unlock(void);

// Puts the netlink and generic headers: the family header's room, or null.
void *genlmsg_put(struct skbuff *skb, u32 port, u32 seq, const struct genl_family_record *family, int flags,
                  u8 cmd);
static inline struct nlmsg_header *genlmsg_nlhdr(void *user_hdr) {
  return (struct nlmsg_header *)((u8 *)user_hdr - GENL_HDRLEN - NLMSG_HDRLEN);
}
static inline void genlmsg_end(struct skbuff *skb, void *hdr) { nlmsg_end(skb, genlmsg_nlhdr(hdr)); }
static inline void genlmsg_cancel(struct skbuff *skb, void *hdr) {
  if (hdr) nlmsg_cancel(skb, genlmsg_nlhdr(hdr));
}
static inline struct skbuff *genlmsg_new(size_t payload, gfp_t flags) {
  return nlmsg_new((size_t)GENL_HDRLEN + payload, flags);
}

// Unicasts on the namespace's unit-16 socket without waiting: 0 or an error.
int genlmsg_unicast(struct net_namespace *net, struct skbuff *skb, u32 port);
static inline int genlmsg_reply(struct skbuff *skb, struct genl_request_info *info) {
  return genlmsg_unicast(info->net, skb, info->port);
}
// Sends to the family's group (an index into its groups) in one namespace or in all.
int genlmsg_multicast_netns(const struct genl_family_record *family, struct net_namespace *net, struct skbuff *skb,
                            u32 port, unsigned int group, gfp_t flags);
int genlmsg_multicast_allns(const struct genl_family_record *family, struct skbuff *skb, u32 port,
                            unsigned int group, gfp_t flags);
// A notification to the group, echoed to the requester when it asked.
void genl_notify(const struct genl_family_record *family, struct skbuff *skb, struct genl_request_info *info,
                 u32 group, gfp_t flags);

// Unit-16 sockets being released; removal of a family waits until none is.
extern atomic_t genl_destroying_sockets;
extern struct wait_queue_head genl_destroying_waitq;

// ---- attribute policy dumps -----------------------------------------------------------------------------

struct policy_dump_state;
// Adds the policy and every policy it nests: 0 or -ENOMEM (the state is made when null).
int policy_dump_add(struct policy_dump_state **statep, const struct nla_policy *policy, unsigned int maxtype);
// The entry's index in the dump (0, with a warning, when absent).
int policy_dump_index(struct policy_dump_state *state, const struct nla_policy *policy, unsigned int maxtype);
bool policy_dump_has_more(struct policy_dump_state *state);
// 0, -ENODATA when nothing is left, -ENOBUFS when the buffer is full (nothing partial left).
int policy_dump_write_next(struct skbuff *skb, struct policy_dump_state *state);
void policy_dump_free(struct policy_dump_state *state);

// Attribute description of one policy entry.
enum : u16 {
  NL_POLICY_TYPE_ATTR_TYPE = 1,
  NL_POLICY_TYPE_ATTR_MIN_VALUE_S = 2,
  NL_POLICY_TYPE_ATTR_MAX_VALUE_S = 3,
  NL_POLICY_TYPE_ATTR_MIN_VALUE_U = 4,
  NL_POLICY_TYPE_ATTR_MAX_VALUE_U = 5,
  NL_POLICY_TYPE_ATTR_MIN_LENGTH = 6,
  NL_POLICY_TYPE_ATTR_MAX_LENGTH = 7,
  NL_POLICY_TYPE_ATTR_POLICY_IDX = 8,
  NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE = 9,
  NL_POLICY_TYPE_ATTR_BITFIELD32_MASK = 10,
  NL_POLICY_TYPE_ATTR_PAD = 11,
  NL_POLICY_TYPE_ATTR_MASK = 12,
};
// Attribute kinds in NL_POLICY_TYPE_ATTR_TYPE.
enum : u32 {
  NL_ATTR_TYPE_FLAG = 1,
  NL_ATTR_TYPE_U8 = 2,
  NL_ATTR_TYPE_U16 = 3,
  NL_ATTR_TYPE_U32 = 4,
  NL_ATTR_TYPE_U64 = 5,
  NL_ATTR_TYPE_S8 = 6,
  NL_ATTR_TYPE_S16 = 7,
  NL_ATTR_TYPE_S32 = 8,
  NL_ATTR_TYPE_S64 = 9,
  NL_ATTR_TYPE_BINARY = 10,
  NL_ATTR_TYPE_STRING = 11,
  NL_ATTR_TYPE_NUL_STRING = 12,
  NL_ATTR_TYPE_NESTED = 13,
  NL_ATTR_TYPE_NESTED_ARRAY = 14,
  NL_ATTR_TYPE_BITFIELD32 = 15,
};
