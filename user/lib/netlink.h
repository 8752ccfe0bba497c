// Routing-netlink helpers of the user test programs: the message and
// attribute headers, a socket with extended acknowledgements, a request
// builder, and the reading of an answer up to its error or done message
// with the extended-ack text.
#pragma once

#include "sys.h"

namespace nl {

enum : long { NR_POLL = 168, NR_SOCKET = 359, NR_BIND = 361, NR_SETSOCKOPT = 366, NR_SENDTO = 369, NR_RECVFROM = 371 };
enum : int {
  AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_ROUTE = 0, SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1,
  NETLINK_EXT_ACK = 11, NETLINK_GET_STRICT_CHK = 12, MSG_DONTWAIT = 0x40,
};
constexpr uint16_t NLMSG_ERROR = 2, NLMSG_DONE = 3, NLMSGERR_ATTR_MSG = 1;
// Message flags: of every message, of gets (dumps), of new-object requests, of answers.
constexpr uint16_t NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP_FILTERED = 0x20;
constexpr uint16_t NLM_F_DUMP = 0x300;
constexpr uint16_t NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400;
// In an error message: only the header of the request is echoed; attributes follow.
constexpr uint16_t NLM_F_CAPPED = 0x100, NLM_F_ACK_TLVS = 0x200;

struct nlmsghdr {
  uint32_t len;
  uint16_t type, flags;
  uint32_t seq, port;
};
struct nlattr {
  uint16_t len, type;
};
struct sockaddr_nl {
  uint16_t family, pad;
  uint32_t port, groups;
};
static_assert(sizeof(nlmsghdr) == 16 && sizeof(nlattr) == 4 && sizeof(sockaddr_nl) == 12);

constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

// A routing socket with extended acknowledgements (and strict checks when asked), in the given groups.
inline int open(bool strict = false, uint32_t groups = 0) {
  long fd = sys::call(NR_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (fd < 0) return (int)fd;
  sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
  if (sys::call(NR_BIND, fd, (long)&sa, sizeof(sa))) return -1;
  int one = 1;
  sys::call(NR_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_EXT_ACK, (long)&one, sizeof(one));
  if (strict) sys::call(NR_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, (long)&one, sizeof(one));
  return (int)fd;
}

// A request being built: header, fixed part, attributes.
struct request {
  union {
    nlmsghdr h;
    uint8_t bytes[256];
  };
  request(uint16_t type, uint16_t flags, uint32_t seq, const void *fixed, uint32_t fixed_len) {
    for (auto &b : bytes) b = 0;
    h.type = type;
    h.flags = (uint16_t)(NLM_F_REQUEST | flags);
    h.seq = seq;
    h.len = sizeof(nlmsghdr);
    put(fixed, fixed_len);
  }
  void put(const void *p, uint32_t n) {
    const uint8_t *s = (const uint8_t *)p;
    for (uint32_t i = 0; i < n; i++) bytes[h.len + i] = s[i];
    h.len = align4(h.len + n);
  }
  void attr(uint16_t type, const void *p, uint16_t n) {
    nlattr a = {(uint16_t)(sizeof(nlattr) + n), type};
    uint32_t at = h.len;
    put(&a, sizeof(a));
    h.len = at + sizeof(a);
    put(p, n);
  }
};

inline long send(int fd, const request &r) {
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys::call6(NR_SENDTO, fd, (long)&r, r.h.len, 0, (long)&kernel, sizeof(kernel));
}

// Waits at most two seconds for something to read.
inline bool readable(int fd) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, 1, 0};
  return sys::call(NR_POLL, (long)&p, 1, 2000) == 1;
}

// The receive buffer of answer(); the messages handed on point into it.
inline uint8_t buf[16384];

// The extended-ack text of an error or done message, or null: its attributes start
// after the error number and, for an error, the echoed request (its header only when capped).
inline const char *ack_text(const nlmsghdr *h) {
  if (!(h->flags & NLM_F_ACK_TLVS)) return nullptr;
  uint32_t at = sizeof(nlmsghdr) + 4;
  if (h->type == NLMSG_ERROR) {
    const nlmsghdr *echo = (const nlmsghdr *)((const uint8_t *)(h + 1) + 4);
    at += (h->flags & NLM_F_CAPPED) ? sizeof(nlmsghdr) : align4(echo->len);
  }
  const char *msg = nullptr;
  while (at + sizeof(nlattr) <= h->len) {
    const nlattr *a = (const nlattr *)((const uint8_t *)h + at);
    if (a->len < sizeof(nlattr)) break;
    if (a->type == NLMSGERR_ATTR_MSG) msg = (const char *)(a + 1);
    at += align4(a->len);
  }
  return msg;
}

// Reads messages until the error or done message of seq: its error number, its text in *msg.
// Every other message of seq is handed to each_msg.
template <typename F> int answer(int fd, uint32_t seq, const char **msg, F &&each_msg) {
  if (msg) *msg = "";
  for (int rounds = 0; rounds < 64; rounds++) {
    if (!readable(fd)) return -1000;
    long n = sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
    if (n < (long)sizeof(nlmsghdr)) return -1001;
    for (uint32_t off = 0; off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      nlmsghdr *h = (nlmsghdr *)(buf + off);
      if (h->len < sizeof(nlmsghdr)) break;
      if (h->seq == seq && (h->type == NLMSG_ERROR || h->type == NLMSG_DONE)) {
        if (msg) {
          const char *text = ack_text(h);
          if (text) *msg = text;
        }
        return *(int32_t *)(h + 1);
      }
      if (h->seq == seq) each_msg(h);
      off += align4(h->len);
    }
  }
  return -1002;
}
inline int answer(int fd, uint32_t seq, const char **msg = nullptr) {
  return answer(fd, seq, msg, [](const nlmsghdr *) {});
}

// The attribute of a message after a fixed part, or null.
inline const nlattr *find_attr(const nlmsghdr *h, uint32_t fixed, uint16_t type) {
  for (uint32_t at = sizeof(nlmsghdr) + align4(fixed); at + sizeof(nlattr) <= h->len;) {
    const nlattr *a = (const nlattr *)((const uint8_t *)h + at);
    if (a->len < sizeof(nlattr)) break;
    if ((a->type & 0x3fff) == type) return a;
    at += align4(a->len);
  }
  return nullptr;
}

}  // namespace nl
