// Netlink: the message channel between user programs and kernel services.
//
// The 16-byte message header and the type-length-value attributes that
// follow a message's fixed part (host byte order, everything aligned to 4
// bytes), the attribute policies with the validating parser and the
// builders, the metadata every netlink buffer carries in its control block,
// the error report a request handler fills (`netlink_extended_ack`), the dump
// state (`netlink_dump_cb`), and the operations the netlink core offers to
// kernel services: kernel sockets, unicast, broadcast, notifications,
// acknowledgements and dumps.
#pragma once

#include "net/skbuff.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/string.h"
#include "nolvo/types.h"

struct file;
struct module;
struct mutex;
struct net_device;
struct net_namespace;
struct notifier_block;
struct sock;
struct user_namespace;

// ---- units, addresses and options (user ABI) -----------------------------------------------------

inline constexpr int AF_NETLINK = 16;

// Protocol units.
inline constexpr int NETLINK_ROUTE = 0;
inline constexpr int NETLINK_USERSOCK = 2;
inline constexpr int NETLINK_SOCK_DIAG = 4;
inline constexpr int NETLINK_ISCSI = 8;
inline constexpr int NETLINK_FIB_LOOKUP = 10;
inline constexpr int NETLINK_KOBJECT_UEVENT = 15;
inline constexpr int NETLINK_GENERIC = 16;
inline constexpr int NETLINK_UNITS = 32;

// A netlink socket address: bit n-1 of groups stands for group n.
struct sockaddr_netlink {
  u16 family;  // AF_NETLINK
  u16 pad;
  u32 port;
  u32 groups;
};
static_assert(sizeof(struct sockaddr_netlink) == 12, "user ABI record");

// Socket options of level SOL_NETLINK.
inline constexpr int SOL_NETLINK = 270;
inline constexpr int NETLINK_ADD_MEMBERSHIP = 1;
inline constexpr int NETLINK_DROP_MEMBERSHIP = 2;
inline constexpr int NETLINK_PKTINFO = 3;
inline constexpr int NETLINK_BROADCAST_ERROR = 4;
inline constexpr int NETLINK_NO_ENOBUFS = 5;
inline constexpr int NETLINK_LISTEN_ALL_NSID = 8;
inline constexpr int NETLINK_LIST_MEMBERSHIPS = 9;
inline constexpr int NETLINK_CAP_ACK = 10;
inline constexpr int NETLINK_EXT_ACK = 11;
inline constexpr int NETLINK_GET_STRICT_CHK = 12;

// ---- messages --------------------------------------------------------------------------------------

struct nlmsg_header {
  u32 len;    // the whole message, this header included
  u16 type;
  u16 flags;  // NLM_F_*
  u32 seq;    // echoed in replies
  u32 port;   // the sender's (requests) or the addressee's (replies) port id
};
static_assert(sizeof(struct nlmsg_header) == 16, "wire format");

// Control types; types below NLMSG_MIN_TYPE never reach a request handler.
inline constexpr u16 NLMSG_NOOP = 1;
inline constexpr u16 NLMSG_ERROR = 2;
inline constexpr u16 NLMSG_DONE = 3;
inline constexpr u16 NLMSG_OVERRUN = 4;
inline constexpr u16 NLMSG_MIN_TYPE = 16;

// Header flags.
inline constexpr u16 NLM_F_REQUEST = 0x1;
inline constexpr u16 NLM_F_MULTI = 0x2;
inline constexpr u16 NLM_F_ACK = 0x4;
inline constexpr u16 NLM_F_ECHO = 0x8;
inline constexpr u16 NLM_F_DUMP_INTR = 0x10;
inline constexpr u16 NLM_F_DUMP_FILTERED = 0x20;
// Get requests.
inline constexpr u16 NLM_F_ROOT = 0x100;
inline constexpr u16 NLM_F_MATCH = 0x200;
inline constexpr u16 NLM_F_DUMP = NLM_F_ROOT | NLM_F_MATCH;
// New-object requests.
inline constexpr u16 NLM_F_REPLACE = 0x100;
inline constexpr u16 NLM_F_EXCL = 0x200;
inline constexpr u16 NLM_F_CREATE = 0x400;
// Error messages.
inline constexpr u16 NLM_F_CAPPED = 0x100;
inline constexpr u16 NLM_F_ACK_TLVS = 0x200;

inline constexpr u32 NLMSG_ALIGNTO = 4;
constexpr u32 nlmsg_align(u32 len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
inline constexpr u32 NLMSG_HDRLEN = sizeof(struct nlmsg_header);
// Header plus payload, and that rounded up to 4.
constexpr u32 nlmsg_msg_size(u32 payload) { return NLMSG_HDRLEN + payload; }
constexpr u32 nlmsg_total_size(u32 payload) { return nlmsg_align(nlmsg_msg_size(payload)); }

static inline void *nlmsg_data(const struct nlmsg_header *nlh) { return (u8 *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsg_header *nlh) { return (int)nlh->len - (int)NLMSG_HDRLEN; }
// A whole header that fits in the remaining bytes.
static inline bool nlmsg_ok(const struct nlmsg_header *nlh, int remaining) {
  return remaining >= (int)NLMSG_HDRLEN && nlh->len >= NLMSG_HDRLEN && (int)nlh->len <= remaining;
}
static inline struct nlmsg_header *nlmsg_next(const struct nlmsg_header *nlh, int *remaining) {
  int totlen = (int)nlmsg_align(nlh->len);
  *remaining -= totlen;
  return (struct nlmsg_header *)((u8 *)nlh + totlen);
}

// The body of an error or acknowledgement message.
struct nlmsg_error_record {
  int error;                // 0: acknowledgement
  struct nlmsg_header msg;  // the request's header (its body may follow)
};
static_assert(sizeof(struct nlmsg_error_record) == 20, "wire format");

// Attributes of an error message with extended acknowledgements.
inline constexpr u16 NLMSGERR_ATTR_MSG = 1;
inline constexpr u16 NLMSGERR_ATTR_OFFS = 2;
inline constexpr u16 NLMSGERR_ATTR_COOKIE = 3;
inline constexpr u16 NLMSGERR_ATTR_POLICY = 4;

// ---- attributes ------------------------------------------------------------------------------------

struct nlattr {
  u16 len;   // header plus payload, padding not counted
  u16 type;  // NLA_TYPE_MASK bits, and the two flags
};
static_assert(sizeof(struct nlattr) == 4, "wire format");

inline constexpr u16 NLA_F_NESTED = 0x8000;
inline constexpr u16 NLA_F_NET_BYTEORDER = 0x4000;
inline constexpr u16 NLA_TYPE_MASK = 0x3fff;

inline constexpr int NLA_ALIGNTO = 4;
constexpr int nla_align(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
inline constexpr int NLA_HDRLEN = 4;
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
constexpr int nla_total_size(int payload) { return nla_align(nla_attr_size(payload)); }
constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

static inline int nla_type(const struct nlattr *nla) { return nla->type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (u8 *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->len - NLA_HDRLEN; }
// A whole attribute that fits in the remaining bytes.
static inline bool nla_ok(const struct nlattr *nla, int remaining) {
  return remaining >= (int)sizeof(*nla) && nla->len >= sizeof(*nla) && nla->len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining) {
  int totlen = nla_align(nla->len);
  *remaining -= totlen;
  return (struct nlattr *)((u8 *)nla + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
  for ((pos) = (head), (rem) = (len); nla_ok(pos, rem); (pos) = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) \
  nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

// The attributes after a message's fixed part of hdrlen bytes.
static inline struct nlattr *nlmsg_attrdata(const struct nlmsg_header *nlh, int hdrlen) {
  return (struct nlattr *)((u8 *)nlmsg_data(nlh) + nlmsg_align((u32)hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsg_header *nlh, int hdrlen) {
  return nlmsg_len(nlh) - (int)nlmsg_align((u32)hdrlen);
}

// ---- policies ----------------------------------------------------------------------------------------

// Data types of a policy entry.
enum nla_data_type : u8 {
  NLA_UNSPEC = 0,
  NLA_U8 = 1,
  NLA_U16 = 2,
  NLA_U32 = 3,
  NLA_U64 = 4,
  NLA_STRING = 5,
  NLA_FLAG = 6,
  NLA_MSECS = 7,
  NLA_NESTED = 8,
  NLA_NESTED_ARRAY = 9,
  NLA_NUL_STRING = 10,
  NLA_BINARY = 11,
  NLA_S8 = 12,
  NLA_S16 = 13,
  NLA_S32 = 14,
  NLA_S64 = 15,
  NLA_BITFIELD32 = 16,
  NLA_REJECT = 17,
};
inline constexpr u8 NLA_TYPE_MAX = NLA_REJECT;

// Validation kinds of a policy entry.
enum nla_validation : u8 {
  NLA_VALIDATE_NONE = 0,
  NLA_VALIDATE_RANGE = 1,
  NLA_VALIDATE_RANGE_WARN_TOO_LONG = 2,
  NLA_VALIDATE_MIN = 3,
  NLA_VALIDATE_MAX = 4,
  NLA_VALIDATE_MASK = 5,
  NLA_VALIDATE_RANGE_PTR = 6,
  NLA_VALIDATE_FUNCTION = 7,
};

struct netlink_extended_ack;

// The bounds of a range-pointer entry (signed for signed types).
struct nla_range {
  union {
    s64 smin;
    u64 umin;
  };
  union {
    s64 smax;
    u64 umax;
  };
};

// One entry of a policy, indexed by attribute type.  `len` is the longest
// string or binary, the shortest payload, or for nested types the nested
// policy's maximum type.  Entry 0 is never matched; its strict_start_type,
// when non-zero, validates every type from it on with all strict flags.
struct nla_policy {
  u8 type;        // nla_data_type
  u8 validation;  // nla_validation
  u16 len;
  union {
    struct {
      s16 min, max;
    };
    u32 mask;
    u32 bitfield32_valid;
    const char *reject_message;
    const struct nla_policy *nested_policy;
    const struct nla_range *range;
    int (*validate)(const struct nlattr *attr, struct netlink_extended_ack *extack);
    u16 strict_start_type;
  };
};
static_assert(sizeof(struct nla_policy) == 8, "the policy entry layout");

// A policy entry of a type and, for the sized types, its length.
constexpr struct nla_policy nla_pol(u8 type, u16 len = 0) {
  struct nla_policy p = {};
  p.type = type;
  p.len = len;
  return p;
}

// Validation flags of a parse.
inline constexpr unsigned int NL_VALIDATE_TRAILING = 0x1;      // bytes after the last attribute: error
inline constexpr unsigned int NL_VALIDATE_MAXTYPE = 0x2;       // type 0 or above the maximum: error
inline constexpr unsigned int NL_VALIDATE_UNSPEC = 0x4;        // "unspecified" entries are refused
inline constexpr unsigned int NL_VALIDATE_STRICT_ATTRS = 0x8;  // wrong exact lengths: error
inline constexpr unsigned int NL_VALIDATE_NESTED = 0x10;       // NLA_F_NESTED must match the policy
inline constexpr unsigned int NL_VALIDATE_LIBERAL = 0;
inline constexpr unsigned int NL_VALIDATE_DEPRECATED_STRICT = NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE;
inline constexpr unsigned int NL_VALIDATE_STRICT = 0x1f;

// The 32-bit bitfield payload.
struct nla_bitfield32 {
  u32 value;
  u32 selector;
};
static_assert(sizeof(struct nla_bitfield32) == 8, "wire format");

// ---- error reports -------------------------------------------------------------------------------------

inline constexpr unsigned int NETLINK_MAX_COOKIE_LEN = 20;

// What a request handler reports beside its error (zeroed per request).
struct netlink_extended_ack {
  const char *msg;                 // a constant text
  const struct nlattr *bad_attr;   // inside the request
  const struct nla_policy *policy; // the bad attribute's policy entry
  u8 cookie[NETLINK_MAX_COOKIE_LEN];
  u8 cookie_len;
};

static inline void nl_set_err_msg(struct netlink_extended_ack *extack, const char *msg) {
  if (extack) extack->msg = msg;
}
static inline void nl_set_bad_attr(struct netlink_extended_ack *extack, const struct nlattr *attr) {
  if (extack) extack->bad_attr = attr;
}
static inline void nl_set_bad_attr_policy(struct netlink_extended_ack *extack, const struct nlattr *attr,
                                          const struct nla_policy *pol) {
  if (extack) {
    extack->bad_attr = attr;
    extack->policy = pol;
  }
}
static inline void nl_set_err_msg_attr(struct netlink_extended_ack *extack, const struct nlattr *attr,
                                       const char *msg) {
  if (extack) {
    extack->msg = msg;
    extack->bad_attr = attr;
  }
}
static inline void nl_set_err_msg_attr_pol(struct netlink_extended_ack *extack, const struct nlattr *attr,
                                           const struct nla_policy *pol, const char *msg) {
  if (extack) {
    extack->msg = msg;
    extack->bad_attr = attr;
    extack->policy = pol;
  }
}

// ---- parsing and finding ----------------------------------------------------------------------------------

// Validates the stream against the policy (none: only its shape) and, with
// a table of maxtype + 1 entries, stores the last attribute of each type.
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
                unsigned int validate, struct netlink_extended_ack *extack);
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_extended_ack *extack);
static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                            const struct nla_policy *policy, struct netlink_extended_ack *extack) {
  return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                                       const struct nla_policy *policy, struct netlink_extended_ack *extack) {
  return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy, struct netlink_extended_ack *extack) {
  if (!(nla->type & NLA_F_NESTED)) {
    nl_set_err_msg_attr(extack, nla, "NLA_F_NESTED is missing");
    return -22;
  }
  return __nla_parse(tb, maxtype, (struct nlattr *)nla_data(nla), nla_len(nla), policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_nested_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                              const struct nla_policy *policy, struct netlink_extended_ack *extack) {
  return __nla_parse(tb, maxtype, (struct nlattr *)nla_data(nla), nla_len(nla), policy, NL_VALIDATE_LIBERAL,
                     extack);
}

// The attributes after a message's fixed part of hdrlen bytes.
static inline int __nlmsg_parse(const struct nlmsg_header *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                                const struct nla_policy *policy, unsigned int validate,
                                struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size((u32)hdrlen)) {
    nl_set_err_msg(extack, "Invalid header length");
    return -22;
  }
  return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy, validate,
                     extack);
}
static inline int nlmsg_parse(const struct nlmsg_header *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                              const struct nla_policy *policy, struct netlink_extended_ack *extack) {
  return __nlmsg_parse(nlh, hdrlen, tb, maxtype, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nlmsg_parse_deprecated(const struct nlmsg_header *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                                         const struct nla_policy *policy, struct netlink_extended_ack *extack) {
  return __nlmsg_parse(nlh, hdrlen, tb, maxtype, policy, NL_VALIDATE_LIBERAL, extack);
}
static inline int nlmsg_parse_deprecated_strict(const struct nlmsg_header *nlh, int hdrlen, struct nlattr **tb,
                                                int maxtype, const struct nla_policy *policy,
                                                struct netlink_extended_ack *extack) {
  return __nlmsg_parse(nlh, hdrlen, tb, maxtype, policy, NL_VALIDATE_DEPRECATED_STRICT, extack);
}

// The values an entry of an integer (or, unsigned, binary-length) type allows.
void nla_get_range_unsigned(const struct nla_policy *pt, struct nla_range *range);
void nla_get_range_signed(const struct nla_policy *pt, struct nla_range *range);
// Bytes one attribute of every entry takes.
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
static inline struct nlattr *nla_find_nested(const struct nlattr *nla, int attrtype) {
  return nla_find((struct nlattr *)nla_data(nla), nla_len(nla), attrtype);
}
// The payload's length without one trailing zero; dst gets at most
// dstsize - 1 bytes and is zero-filled.
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

// Payload readers (the policy checked the length).
static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return *(const u16 *)nla_data(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return *(const u32 *)nla_data(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla) {
  u64 v;
  nla_memcpy(&v, nla, sizeof(v));
  return v;
}
static inline s8 nla_get_s8(const struct nlattr *nla) { return *(const s8 *)nla_data(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return *(const s16 *)nla_data(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return *(const s32 *)nla_data(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return (s64)nla_get_u64(nla); }
static inline bool nla_get_flag(const struct nlattr *nla) { return nla != nullptr; }

// ---- building ---------------------------------------------------------------------------------------------

struct nlattr *__nla_reserve(struct skbuff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve(struct skbuff *skb, int attrtype, int attrlen);
// No padding attribute is ever needed here: 64-bit payloads stay 4-aligned.
struct nlattr *__nla_reserve_64bit(struct skbuff *skb, int attrtype, int attrlen, int padattr);
struct nlattr *nla_reserve_64bit(struct skbuff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct skbuff *skb, int attrlen);
void *nla_reserve_nohdr(struct skbuff *skb, int attrlen);
void __nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data);
// 0, or -EMSGSIZE with nothing added.
int nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data);
// Exactly attrlen bytes, when the tail room holds them rounded up to 4.
int nla_append(struct skbuff *skb, int attrlen, const void *data);

static inline int nla_put_u8(struct skbuff *skb, int attrtype, u8 value) {
  return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u16(struct skbuff *skb, int attrtype, u16 value) {
  return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u32(struct skbuff *skb, int attrtype, u32 value) {
  return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_s32(struct skbuff *skb, int attrtype, s32 value) {
  return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u64_64bit(struct skbuff *skb, int attrtype, u64 value, int padattr) {
  return nla_put_64bit(skb, attrtype, sizeof(value), &value, padattr);
}
static inline int nla_put_s64(struct skbuff *skb, int attrtype, s64 value, int padattr) {
  return nla_put_64bit(skb, attrtype, sizeof(value), &value, padattr);
}
static inline int nla_put_string(struct skbuff *skb, int attrtype, const char *str) {
  return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}
static inline int nla_put_flag(struct skbuff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }

// Nests: open with the type and NLA_F_NESTED, close by storing the length.
static inline struct nlattr *nla_nest_start_noflag(struct skbuff *skb, int attrtype) {
  struct nlattr *start = (struct nlattr *)skb->tail;
  if (nla_put(skb, attrtype, 0, nullptr) < 0) return nullptr;
  return start;
}
static inline struct nlattr *nla_nest_start(struct skbuff *skb, int attrtype) {
  return nla_nest_start_noflag(skb, attrtype | NLA_F_NESTED);
}
static inline int nla_nest_end(struct skbuff *skb, struct nlattr *start) {
  start->len = (u16)(skb->tail - (u8 *)start);
  return (int)skb->len;
}
// Removes everything from mark on.
static inline void nlmsg_trim(struct skbuff *skb, const void *mark) {
  if (mark) skb_trim(skb, (unsigned int)((const u8 *)mark - skb->data));
}
static inline void nla_nest_cancel(struct skbuff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

// ---- building messages ---------------------------------------------------------------------------------

// Appends a header of 16 + payload bytes and room for the payload, rounded
// up to 4 (only the rounding bytes are zeroed): the header.
struct nlmsg_header *__nlmsg_put(struct skbuff *skb, u32 port, u32 seq, int type, int payload, int flags);
// As __nlmsg_put, or null when the tail room is too small.
static inline struct nlmsg_header *nlmsg_put(struct skbuff *skb, u32 port, u32 seq, int type, int payload,
                                             int flags) {
  if (unlikely(skb_tailroom(skb) < (int)nlmsg_total_size((u32)payload))) return nullptr;
  return __nlmsg_put(skb, port, seq, type, payload, flags);
}
// The usual size of a message buffer: a page less the buffer overheads.
inline constexpr u32 NLMSG_GOODSIZE = 3840;
static inline struct skbuff *nlmsg_new(size_t payload, gfp_t flags) {
  return alloc_skb(nlmsg_total_size((u32)payload), flags);
}
static inline void nlmsg_end(struct skbuff *skb, struct nlmsg_header *nlh) {
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
}
static inline void nlmsg_cancel(struct skbuff *skb, struct nlmsg_header *nlh) { nlmsg_trim(skb, nlh); }
static inline void nlmsg_free(struct skbuff *skb) { kfree_skb(skb); }

// ---- the metadata of a netlink buffer -----------------------------------------------------------------

// The sender's credentials as a message carries them.
struct netlink_creds {
  int pid;
  u32 uid;
  u32 gid;
};

// In the control block of every buffer that passes through netlink.
struct netlink_cb {
  struct netlink_creds creds;
  u32 port;       // the sender's port id
  u32 dst_group;
  u32 flags;      // NETLINK_SKB_DST: the sender named a destination
  struct sock *sk;  // the sending socket
  bool nsid_is_set;
  int nsid;       // the sender's namespace as the receiver names it
};
static_assert(sizeof(struct netlink_cb) <= sizeof(((struct skbuff *)nullptr)->control_block));
inline constexpr u32 NETLINK_SKB_DST = 0x8;

static inline struct netlink_cb *netlink_cb_of(const struct skbuff *skb) {
  return (struct netlink_cb *)skb->control_block;
}

// ---- taps -------------------------------------------------------------------------------------------------

// A monitoring device that gets a copy of the netlink messages of its
// namespace (units 0, 2, 4, 5, 6, 10, 12 and 16).
struct netlink_tap_entry {
  struct net_device *dev;
  struct module *module;
  struct list_head list;
};
// 0, or -EINVAL when the device is not of link type 824.
int netlink_add_tap(struct netlink_tap_entry *nt);
// 0 once no reader copies to it any more, or -ENODEV when it was not added.
int netlink_remove_tap(struct netlink_tap_entry *nt);

// ---- kernel sockets ---------------------------------------------------------------------------------------

// Unit flags: sockets without the network-administration capability may
// join groups (RECV), and send to a port or group (SEND).
inline constexpr unsigned int NL_CFG_F_NONROOT_RECV = 0x1;
inline constexpr unsigned int NL_CFG_F_NONROOT_SEND = 0x2;

struct netlink_kernel_config {
  unsigned int groups;
  unsigned int flags;  // NL_CFG_F_*
  void (*input)(struct skbuff *skb);
  struct mutex *cb_mutex;  // null: each socket uses its own
  int (*bind)(struct net_namespace *net, int group);
  void (*unbind)(struct net_namespace *net, int group);
  bool (*compare)(struct net_namespace *net, struct sock *sk);
};

// The kernel socket of a unit in a namespace (port id 0), or null.
struct sock *__netlink_kernel_create(struct net_namespace *net, int unit, struct module *module,
                                     const struct netlink_kernel_config *cfg);
static inline struct sock *netlink_kernel_create(struct net_namespace *net, int unit,
                                                 const struct netlink_kernel_config *cfg) {
  return __netlink_kernel_create(net, unit, nullptr, cfg);
}
// Null is allowed.
void netlink_kernel_release(struct sock *sk);
// 0 or -ENOMEM; the __ form runs under the table write lock.
int __netlink_set_group_count(struct sock *sk, unsigned int groups);
int netlink_set_group_count(struct sock *sk, unsigned int groups);
// Takes every member out of group (table write lock held by the caller).
void netlink_drop_group_members(struct sock *sk, unsigned int group);
// Whether group (1-based) has a member; kernel sockets only, lock-free.
int netlink_has_listeners(struct sock *sk, unsigned int group);

// The current task has the capability there and, unless the message named
// its destination, the opener of the sending socket's file had it too.
bool __netlink_ns_capable(const struct netlink_cb *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct skbuff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct skbuff *skb, int cap);
bool netlink_net_capable(const struct skbuff *skb, int cap);
// The sending socket asked for strict checking of get requests.
bool netlink_strict_get_check(struct skbuff *skb);

// Released user sockets that had a port id (event NETLINK_URELEASE).
inline constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_release_notice {
  struct net_namespace *net;
  u32 port;
  int protocol;
};
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

// ---- sending ------------------------------------------------------------------------------------------------

// Consume the buffer.  Unicast: the bytes delivered or a negative error.
int netlink_unicast(struct sock *ssk, struct skbuff *skb, u32 port, int nonblock);
// 0 when someone got it, -ESRCH when nobody did, -ENOBUFS when a member
// asking for broadcast errors lost it.  The filter returns non-zero to skip.
int netlink_broadcast(struct sock *ssk, struct skbuff *skb, u32 port, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct skbuff *skb, u32 port, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct skbuff *skb, void *data), void *filter_data);
// Sets the error on every member of the group: the members skipped
// because they refuse overrun errors.
int netlink_set_err(struct sock *ssk, u32 port, u32 group, int code);
// Broadcast to the group (no listener is not an error) and, with report,
// unicast to the requester.
int nlmsg_notify(struct sock *sk, struct skbuff *skb, u32 port, unsigned int group, int report, gfp_t flags);

// The receive-room handshake of message-queue notification: a charged
// buffer (0), look up and try again (1), or -EAGAIN, -EINTR, -ERESTARTSYS.
struct sock *netlink_sock_from_file(struct file *file);
int netlink_reserve_receive(struct sock *sk, struct skbuff *skb, long *timeo, struct sock *ssk);
int netlink_deliver_skb_and_put(struct sock *sk, struct skbuff *skb);
void netlink_cancel_receive(struct sock *sk, struct skbuff *skb);

// ---- receiving, acknowledgements and dumps ---------------------------------------------------------------

// The kernel side of a unit: each request message to handler, which gives
// 0, an error, or -EINTR when a dump answered it (no acknowledgement).
int netlink_rcv_skb(struct skbuff *skb,
                    int (*handler)(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack));
void netlink_ack(struct skbuff *in_skb, struct nlmsg_header *nlh, int err, const struct netlink_extended_ack *extack);
// The description of a rejected attribute's policy entry in an error
// message: an upper bound of its size, and the nested attribute itself.
int policy_dump_size_estimate(const struct nla_policy *pt);
int policy_dump_write_attr(struct skbuff *skb, const struct nla_policy *pt, int nestattr);

struct netlink_dump_cb;
typedef int (*netlink_dump_fn)(struct skbuff *skb, struct netlink_dump_cb *cb);

// What a request handler passes to start a dump.
struct netlink_dump_request {
  int (*start)(struct netlink_dump_cb *cb);  // may be null; 0 or an error
  netlink_dump_fn dump;                      // > 0 while more remains, 0 at the end, or an error
  int (*done)(struct netlink_dump_cb *cb);   // may be null
  void *data;
  struct module *module;
  u32 min_dump_alloc;
};

// The state of a running dump, kept in the requesting socket.
struct netlink_dump_cb {
  struct skbuff *skb;  // the request (a reference is held)
  const struct nlmsg_header *nlh;
  netlink_dump_fn dump;
  int (*done)(struct netlink_dump_cb *cb);
  void *data;
  struct module *module;
  struct netlink_extended_ack *extack;  // during a dump call
  u16 family;
  u16 answer_flags;  // added to the end-of-dump flags
  u32 min_dump_alloc;
  u32 prev_seq, seq;  // the consistency check
  bool strict_check;
  union {
    u8 ctx[48];
    long args[6];
  };
};

// -EINTR when the dump started, else a negative error.
int __netlink_dump_start(struct sock *ssk, struct skbuff *skb, const struct nlmsg_header *nlh,
                         struct netlink_dump_request *control);
static inline int netlink_dump_start(struct sock *ssk, struct skbuff *skb, const struct nlmsg_header *nlh,
                                     struct netlink_dump_request *control) {
  return __netlink_dump_start(ssk, skb, nlh, control);
}
// The consistency check of a dump: the message is marked interrupted when
// the dumped state changed since the previous buffer (a non-zero previous
// sequence that differs from the current one), which then becomes the previous.
static inline void nl_dump_check_consistent(struct netlink_dump_cb *cb, struct nlmsg_header *nlh) {
  if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
}
// Dump functions put their answers with the requester's port and sequence.
static inline struct nlmsg_header *nlmsg_put_answer(struct skbuff *skb, struct netlink_dump_cb *cb, int type,
                                                    int payload, int flags) {
  return nlmsg_put(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, type, payload, flags);
}
