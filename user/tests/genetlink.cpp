// Generic netlink through its controller "nlctrl": a family looked up by
// name and by id (its version, operations and group), a dump of the
// families, a dump of the controller's attribute policies, and the
// refusals of bad requests.
#include "../lib/netlink.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using sys::call;

enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_SENDTO = 369, NR_RECVFROM = 371, NR_POLL = 168 };
enum : int { AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_GENERIC = 16 };
enum : unsigned short {
  NLMSG_ERROR = 2, NLMSG_DONE = 3, NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_ROOT = 0x100,
  NLM_F_DUMP = 0x300, GENL_ID_CTRL = 16,
  CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_VERSION = 3, CTRL_ATTR_HDRSIZE = 4,
  CTRL_ATTR_MAXATTR = 5, CTRL_ATTR_OPS = 6, CTRL_ATTR_MCAST_GROUPS = 7, CTRL_ATTR_POLICY = 8,
  CTRL_ATTR_OP_POLICY = 9, CTRL_ATTR_OP = 10, NLA_F_NESTED = 0x8000,
};
enum : uint8_t { CTRL_CMD_NEWFAMILY = 1, CTRL_CMD_GETFAMILY = 3, CTRL_CMD_GETPOLICY = 10 };

using nl::align4;
using nl::nlattr;
using nl::nlmsghdr;
using nl::sockaddr_nl;

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

int nl_open(int unit, uint32_t groups = 0) {
  long fd = call(NR_SOCKET, AF_NETLINK, SOCK_RAW, unit);
  if (fd < 0) return (int)fd;
  sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
  long err = call(NR_BIND, fd, (long)&sa, sizeof(sa));
  if (err) return (int)err;
  return (int)fd;
}

// A generic request: header, the 4-byte generic header, attributes.
struct request {
  union {
    nlmsghdr h;
    uint8_t bytes[256];
  };
  request(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, uint32_t genl_len = 4) {
    for (auto &b : bytes) b = 0;
    h.type = type;
    h.flags = (uint16_t)(NLM_F_REQUEST | flags);
    h.seq = seq;
    bytes[sizeof(nlmsghdr)] = cmd;
    h.len = (uint32_t)sizeof(nlmsghdr) + genl_len;
  }
  void attr(uint16_t type, const void *p, uint16_t n) {
    nlattr a = {(uint16_t)(sizeof(nlattr) + n), type};
    uint8_t *at = bytes + h.len;
    for (uint32_t i = 0; i < sizeof(a); i++) at[i] = ((const uint8_t *)&a)[i];
    for (uint32_t i = 0; i < n; i++) at[sizeof(a) + i] = ((const uint8_t *)p)[i];
    h.len = align4(h.len + sizeof(a) + n);
  }
};

long send(int fd, const void *p, uint32_t len) {
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys::call6(NR_SENDTO, fd, (long)p, len, 0, (long)&kernel, sizeof(kernel));
}
long send(int fd, const request &r) { return send(fd, &r, r.h.len); }

bool readable(int fd) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, 1, 0};
  return call(NR_POLL, (long)&p, 1, 2000) == 1;
}

uint8_t buf[32768];

// Reads until the error or done message of seq (its error number); other
// messages of seq go to each_msg.  A reply without either ends after one read.
template <typename F> int answer(int fd, uint32_t seq, F &&each_msg, bool single = false) {
  for (int rounds = 0; rounds < 64; rounds++) {
    if (!readable(fd)) return -1000;
    long n = sys::call6(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
    if (n < (long)sizeof(nlmsghdr)) return -1001;
    for (uint32_t off = 0; off + sizeof(nlmsghdr) <= (uint32_t)n;) {
      nlmsghdr *h = (nlmsghdr *)(buf + off);
      if (h->len < sizeof(nlmsghdr)) break;
      if (h->seq == seq && (h->type == NLMSG_ERROR || h->type == NLMSG_DONE)) return *(int32_t *)(h + 1);
      if (h->seq == seq) each_msg(h);
      off += align4(h->len);
    }
    if (single) return 0;
  }
  return -1002;
}
int answer(int fd, uint32_t seq) {
  return answer(fd, seq, [](const nlmsghdr *) {});
}

// Attributes within [p, p + len) by type (the nested flag ignored), or null.
const nlattr *find(const void *p, uint32_t len, uint16_t type) {
  for (uint32_t at = 0; at + sizeof(nlattr) <= len;) {
    const nlattr *a = (const nlattr *)((const uint8_t *)p + at);
    if (a->len < sizeof(nlattr) || at + a->len > len) break;
    if ((a->type & 0x3fff) == type) return a;
    at += align4(a->len);
  }
  return nullptr;
}
const nlattr *find(const nlmsghdr *h, uint16_t type) {
  return find((const uint8_t *)h + sizeof(nlmsghdr) + 4, h->len - (uint32_t)sizeof(nlmsghdr) - 4, type);
}
const nlattr *find(const nlattr *nest, uint16_t type) { return find(nest + 1, nest->len - (uint32_t)sizeof(nlattr), type); }
uint32_t u32_of(const nlattr *a) { return a ? *(const uint32_t *)(a + 1) : 0xffffffffu; }
uint16_t u16_of(const nlattr *a) { return a ? *(const uint16_t *)(a + 1) : 0xffff; }

// ---- cases ----------------------------------------------------------------------------------------

// "nlctrl" by name and by id: id 16, version 2, no own header, its two
// operations with their capability flags, and its group "notify" = 16.
void controller_by_name_and_id() {
  int fd = nl_open(NETLINK_GENERIC);
  TAP_EXPECT_GE(fd, 0);
  uint16_t id = GENL_ID_CTRL;
  for (int by_id = 0; by_id < 2; by_id++) {
    uint32_t seq = 10 + (uint32_t)by_id;
    request q(GENL_ID_CTRL, NLM_F_ACK, seq, CTRL_CMD_GETFAMILY);
    if (by_id)
      q.attr(CTRL_ATTR_FAMILY_ID, &id, 2);
    else
      q.attr(CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
    TAP_EXPECT_EQ(send(fd, q), (long)q.h.len);
    int replies = 0;
    TAP_EXPECT_EQ(answer(fd, seq, [&](const nlmsghdr *h) {
      replies++;
      TAP_EXPECT_EQ(h->type, GENL_ID_CTRL);
      const uint8_t *g = (const uint8_t *)(h + 1);
      TAP_EXPECT_EQ(g[0], CTRL_CMD_NEWFAMILY);
      TAP_EXPECT_EQ(g[1], 2);
      const nlattr *name = find(h, CTRL_ATTR_FAMILY_NAME);
      TAP_EXPECT_TRUE(name && same((const char *)(name + 1), "nlctrl"));
      TAP_EXPECT_EQ(u16_of(find(h, CTRL_ATTR_FAMILY_ID)), 16);
      TAP_EXPECT_EQ(u32_of(find(h, CTRL_ATTR_VERSION)), 2u);
      TAP_EXPECT_EQ(u32_of(find(h, CTRL_ATTR_HDRSIZE)), 0u);
      TAP_EXPECT_EQ(u32_of(find(h, CTRL_ATTR_MAXATTR)), 10u);
      const nlattr *ops = find(h, CTRL_ATTR_OPS);
      TAP_EXPECT_TRUE(ops != nullptr);
      if (ops) {
        const nlattr *get = find(ops, 1), *policy = find(ops, 2);
        TAP_EXPECT_TRUE(get && policy);
        if (get && policy) {
          TAP_EXPECT_EQ(u32_of(find(get, 1)), 3u);
          TAP_EXPECT_EQ(u32_of(find(get, 2)), 0x2u | 0x4u | 0x8u);
          TAP_EXPECT_EQ(u32_of(find(policy, 1)), 10u);
          TAP_EXPECT_EQ(u32_of(find(policy, 2)), 0x4u | 0x8u);
        }
      }
      const nlattr *groups = find(h, CTRL_ATTR_MCAST_GROUPS);
      const nlattr *notify = groups ? find(groups, 1) : nullptr;
      TAP_EXPECT_TRUE(notify != nullptr);
      if (notify) {
        TAP_EXPECT_EQ(u32_of(find(notify, 2)), 16u);
        const nlattr *gname = find(notify, 1);
        TAP_EXPECT_TRUE(gname && same((const char *)(gname + 1), "notify"));
      }
    }), 0);
    TAP_EXPECT_EQ(replies, 1);
  }
  sys::close(fd);
}

// A dump of the families lists "nlctrl", every message part of the dump.
void family_dump() {
  int fd = nl_open(NETLINK_GENERIC);
  request q(GENL_ID_CTRL, NLM_F_DUMP, 20, CTRL_CMD_GETFAMILY);
  send(fd, q);
  int nlctrl = 0, unmarked = 0;
  TAP_EXPECT_EQ(answer(fd, 20, [&](const nlmsghdr *h) {
    const nlattr *name = find(h, CTRL_ATTR_FAMILY_NAME);
    if (name && same((const char *)(name + 1), "nlctrl")) nlctrl++;
    if (!(h->flags & NLM_F_MULTI)) unmarked++;
  }), 0);
  TAP_EXPECT_EQ(nlctrl, 1);
  TAP_EXPECT_EQ(unmarked, 0);
  sys::close(fd);
}

// The controller's policies: get-family's request policy (index 0) and
// get-policy's dump policy (index 1); the family name is a NUL-terminated
// string of at most 15 bytes, the family id a u16 of the full range.
void controller_policy_dump() {
  int fd = nl_open(NETLINK_GENERIC);
  request q(GENL_ID_CTRL, NLM_F_DUMP, 30, CTRL_CMD_GETPOLICY);
  q.attr(CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
  send(fd, q);
  int op_msgs = 0, get_do = -1, get_dump = -1, policy_do = -1, policy_dump = -1, entries = 0;
  uint32_t name_kind = 0, name_max = 0, id_kind = 0, id_max = 0;
  TAP_EXPECT_EQ(answer(fd, 30, [&](const nlmsghdr *h) {
    TAP_EXPECT_EQ(u16_of(find(h, CTRL_ATTR_FAMILY_ID)), 16);
    if (const nlattr *ops = find(h, CTRL_ATTR_OP_POLICY)) {
      op_msgs++;
      if (const nlattr *get = find(ops, 3)) {
        get_do = (int)u32_of(find(get, 1));
        get_dump = find(get, 2) ? (int)u32_of(find(get, 2)) : -2;
      }
      if (const nlattr *pol = find(ops, 10)) {
        policy_do = find(pol, 1) ? (int)u32_of(find(pol, 1)) : -2;
        policy_dump = (int)u32_of(find(pol, 2));
      }
    }
    if (const nlattr *p = find(h, CTRL_ATTR_POLICY)) {
      entries++;
      const nlattr *first = find(p, 0);  // policy 0: get-family's
      if (!first) return;
      if (const nlattr *name = find(first, 2)) {
        name_kind = u32_of(find(name, 1));
        name_max = u32_of(find(name, 7));
      }
      if (const nlattr *fid = find(first, 1)) {
        id_kind = u32_of(find(fid, 1));
        const nlattr *max = find(fid, 5);
        id_max = max ? (uint32_t)*(const uint64_t *)(max + 1) : 0;
      }
    }
  }), 0);
  TAP_EXPECT_EQ(op_msgs, 2);
  TAP_EXPECT_EQ(get_do, 0);
  TAP_EXPECT_EQ(get_dump, -2);  // its dumps take no attributes
  TAP_EXPECT_EQ(policy_do, -2);
  TAP_EXPECT_EQ(policy_dump, 1);
  TAP_EXPECT_EQ(entries, 2 + 3);  // family id and name; then id, name and operation
  TAP_EXPECT_EQ(name_kind, 12u);
  TAP_EXPECT_EQ(name_max, 15u);
  TAP_EXPECT_EQ(id_kind, 3u);
  TAP_EXPECT_EQ(id_max, 0xffffu);
  sys::close(fd);
}

// Refusals, each as an error acknowledgement.
void refusals() {
  int fd = nl_open(NETLINK_GENERIC);
  uint16_t unknown_id = 999;
  uint32_t op = 77;
  struct row {
    uint16_t type, flags;
    uint8_t cmd;
    uint32_t genl_len;
    int attr;  // 0 none, 1 an unknown name, 2 an unknown id, 3 nlctrl with an unknown operation
    int err;
  } rows[] = {
      {GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 4, 1, -2},   // no such family, even after a module request
      {GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 4, 2, -2},
      {GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 4, 0, -22},  // neither id nor name
      {GENL_ID_CTRL, NLM_F_ROOT | NLM_F_ACK, CTRL_CMD_GETFAMILY, 4, 0, -22},  // one dump bit: no dump
      {GENL_ID_CTRL, NLM_F_ACK, 99, 4, 0, -95},                  // no such command
      {GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETPOLICY, 4, 0, -95},  // get-policy is a dump only
      {GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETPOLICY, 4, 0, -22},
      {GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETPOLICY, 4, 1, -2},
      {GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETPOLICY, 4, 3, -2},
      {GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 2, 0, -22},  // shorter than the generic header
      {999, NLM_F_ACK, 1, 4, 0, -2},                             // no such family id as message type
  };
  uint32_t seq = 100;
  for (auto &r : rows) {
    request q(r.type, r.flags, ++seq, r.cmd, r.genl_len);
    if (r.attr == 1) q.attr(CTRL_ATTR_FAMILY_NAME, "nolvo_none", 11);
    if (r.attr == 2) q.attr(CTRL_ATTR_FAMILY_ID, &unknown_id, 2);
    if (r.attr == 3) {
      q.attr(CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
      q.attr(CTRL_ATTR_OP, &op, 4);
    }
    send(fd, q);
    int err = answer(fd, seq);
    TAP_EXPECT_EQ(err, r.err);
    if (err != r.err) {
      char line[8] = {'#', ' ', 'r', (char)('0' + (seq - 100) / 10), (char)('0' + (seq - 100) % 10), '\n', 0};
      sys::print(line);
    }
  }
  sys::close(fd);
}

const tap::test_case cases[] = {
    {"controller_by_name_and_id", controller_by_name_and_id},
    {"family_dump", family_dump},
    {"controller_policy_dump", controller_policy_dump},
    {"refusals", refusals},
};

}  // namespace

extern "C" int main(int argc, char **argv) { tap::run("genetlink", cases, sizeof(cases) / sizeof(cases[0])); }
