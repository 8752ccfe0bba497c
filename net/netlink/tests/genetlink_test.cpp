// Tests of generic netlink: family registration (ids, shared group
// numbers, refusals, the controller's events, a group bitmap that grows),
// requests to a test family from kernel-made client sockets (operations,
// dumps, the dump bits, headers, hooks, the get-policy refusals), and the
// description of attribute policies.
#include "net/genetlink.h"
#include "../../core/netlink_internal.h"
#include "net/net_namespace.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// ---- client sockets --------------------------------------------------------------------------------

struct socket *client(u32 groups = 0) {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  // The second zero is the port id, which leaves the choice of a port to the kernel. groups is a
  // bit mask in which bit n - 1 stands for group n.
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, groups};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// Port 0 and no groups address the kernel itself.
int send_kernel(struct socket *s, const void *data, size_t len) {
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &a;
  msg.namelen = sizeof(a);
  struct kvec v = {(void *)data, len};
  return kernel_sendmsg(s, &msg, &v, 1, len);
}

// Shared by the whole suite and overwritten by each recv_one, so a message must be examined before
// the next receive.
u8 in[8192] __aligned(4);

int recv_one(struct socket *s) {
  struct sock_msg msg = {};
  struct kvec v = {in, sizeof(in)};
  // MSG_DONTWAIT makes an empty queue return an error at once, which the callers use as the end of
  // the messages.
  return kernel_recvmsg(s, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
}

// A generic request: header, generic header, optional family header, attributes.
struct request {
  u8 buf[256] __aligned(4);
  struct nlmsg_header *nlh() { return (struct nlmsg_header *)buf; }
  // The length kept in the header doubles as the write position. With a 4-byte family header it
  // starts at 16 + 4 + 4 = 24, and a u32 attribute moves it to 32.
  request(u16 type, u16 flags, u8 cmd, u32 extra_header = 0) {
    memset(buf, 0, sizeof(buf));
    nlh()->type = type;
    nlh()->flags = (u16)(NLM_F_REQUEST | flags);
    nlh()->seq = 9;
    nlh()->len = NLMSG_HDRLEN + GENL_HDRLEN + nlmsg_align(extra_header);
    buf[NLMSG_HDRLEN] = cmd;
  }
  // a->len holds the exact size while the position moves on by the aligned one: 2 bytes of data
  // give a length of 6 and a step of 8. Nothing checks the 256-byte buffer, so requests have to
  // stay small.
  void attr(u16 type, const void *data, u16 n) {
    auto *a = (struct nlattr *)(buf + nlh()->len);
    a->len = (u16)(NLA_HDRLEN + n);
    a->type = type;
    memcpy(a + 1, data, n);
    nlh()->len += (u32)nla_align(a->len);
  }
};

// The error of the acknowledgement for seq 9 among the messages read, or
// 1 when only other messages came; *others counts those.
int read_answer(struct socket *s, int *others = nullptr) {
  for (int rounds = 0; rounds < 16; rounds++) {
    int n = recv_one(s);
    // An empty queue gives -1000 even after other messages were counted. The value lies outside
    // the errno range, so no expected error in the tables can match it.
    if (n <= 0) return -1000;
    // One receive can return several messages, as dumps pack them together, so the buffer is
    // walked by aligned length.
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      if (h->type == NLMSG_ERROR) return ((struct nlmsg_error_record *)nlmsg_data(h))->error;
      // The end of a dump counts as success, so dump and acknowledged requests share one result
      // column.
      if (h->type == NLMSG_DONE) return 0;
      if (others) (*others)++;
      off += (int)nlmsg_align(h->len);
    }
  }
  return 1;
}

// ---- the test family ---------------------------------------------------------------------------------

struct family_log {
  // The request handlers and the hook share this record; it is cleared before a request so that
  // the counts belong to that request alone.
  int doits, dumps, pre_result, last_attr;
  bool had_attrs;
} flog;

constexpr u8 CMD_DO = 1, CMD_DUMP = 2, CMD_BOTH = 3;

int t_doit(struct skbuff *skb, struct genl_request_info *info) {
  flog.doits++;
  flog.had_attrs = info->attrs != nullptr;
  // -1 stands for a missing attribute 1, which keeps it apart from a sent zero.
  flog.last_attr = info->attrs && info->attrs[1] ? (int)nla_get_u32(info->attrs[1]) : -1;
  return 0;
}

int t_dumpit(struct skbuff *skb, struct netlink_dump_cb *cb) {
  // args persists between the calls of one dump, so a repeated call is not counted as a second
  // dump.
  if (cb->args[0]++) return 0;
  flog.dumps++;
  return 0;
}

// A non-zero result keeps the operation from running and becomes the request's error, as the
// -EBUSY row shows.
int t_pre(const struct genl_op_record *op, struct skbuff *skb, struct genl_request_info *info) {
  return flog.pre_result;
}

// Indexed by attribute type: 0 is unspecified, 1 is a u32 and 2 is a string of at most 7
// characters.
const struct nla_policy t_policy[3] = {{}, {.type = NLA_U32}, {.type = NLA_STRING, .validation = 0, .len = 7}};

const struct genl_small_op_record t_ops[] = {
    {.doit = t_doit, .dumpit = nullptr, .cmd = CMD_DO, .internal_flags = 0, .flags = 0, .validate = 0},
    {.doit = nullptr, .dumpit = t_dumpit, .cmd = CMD_DUMP, .internal_flags = 0, .flags = 0, .validate = 0},
    {.doit = t_doit, .dumpit = t_dumpit, .cmd = CMD_BOTH, .internal_flags = 0, .flags = 0, .validate = 0},
};

const struct genl_group_record one_group[] = {{"events"}};

// Returned by value, so tests can adjust hdrsize, the policy or the operations before registering.
// mcgrps is set even with n_groups 0; the count decides how many groups exist.
struct genl_family_record family(const char *name, u8 n_groups = 0, const struct genl_group_record *groups = nullptr) {
  struct genl_family_record f = {};
  strscpy(f.name, name, sizeof(f.name));
  f.version = 1;
  f.small_ops = t_ops;
  f.n_small_ops = 3;
  f.mcgrps = groups ? groups : one_group;
  f.n_mcgrps = n_groups;
  return f;
}

// ---- registration ------------------------------------------------------------------------------------

void ids_and_groups(struct ktest *t) {
  // Joining the controller's group has to come before the registrations, or their events would be
  // missed. Group numbers start at 1, hence the shift by the number minus one.
  struct socket *watch = client(1u << (GENL_ID_CTRL - 1));
  KT_ASSERT_TRUE(t, watch != nullptr);
  struct row {
    const char *name;
    u8 groups;
    int id;     // 0: any above 18
    int group;  // the first group's number, 0: any free one
  } rows[] = {
      {"VFS_DQUOT", 1, GENL_ID_VFS_DQUOT, GENL_ID_VFS_DQUOT},
      {"pmcraid", 1, GENL_ID_PMCRAID, GENL_ID_PMCRAID},
      {"NET_DM", 1, 0, 1},
      {"test_plain", 1, 0, 0},
      {"test_nogroup", 0, 0, 0},
  };
  static struct genl_family_record fams[5];
  for (unsigned int i = 0; i < 5; i++) {
    fams[i] = family(rows[i].name, rows[i].groups);
    KT_ASSERT_EQ(t, genl_register_family(&fams[i]), 0);
    if (rows[i].id)
      KT_EXPECT_EQ(t, fams[i].id, rows[i].id);
    else
      KT_EXPECT_GE(t, fams[i].id, GENL_START_ALLOC);
    if (rows[i].group)
      KT_EXPECT_EQ(t, fams[i].mcgrp_offset, (u32)rows[i].group);
    else if (rows[i].groups)
      KT_EXPECT_TRUE(t, fams[i].mcgrp_offset >= 2 && fams[i].mcgrp_offset != 16 && fams[i].mcgrp_offset != 17 &&
                            fams[i].mcgrp_offset != 18);
  }
  // Each registration is announced on the controller's group: the family, then its group.
  int families = 0, group_events = 0;
  // Reads until the queue is empty, so the totals cover all five registrations.
  for (int n; (n = recv_one(watch)) > 0;) {
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      auto *g = (struct genlmsghdr *)nlmsg_data(h);
      KT_EXPECT_EQ(t, h->type, (u16)GENL_ID_CTRL);
      families += g->cmd == CTRL_CMD_NEWFAMILY;
      group_events += g->cmd == CTRL_CMD_NEWMCAST_GRP;
      off += (int)nlmsg_align(h->len);
    }
  }
  KT_EXPECT_EQ(t, families, 5);
  // One fewer than the families, because test_nogroup has no group to announce.
  KT_EXPECT_EQ(t, group_events, 4);

  // Refusals.
  struct genl_family_record dup = family("nlctrl");
  KT_EXPECT_EQ(t, genl_register_family(&dup), -EEXIST);
  struct genl_family_record again = family("test_plain");
  KT_EXPECT_EQ(t, genl_register_family(&again), -EEXIST);
  // One command number may not appear twice, even when one entry has only doit and the other only
  // dumpit.
  const struct genl_small_op_record twice[] = {
      {.doit = t_doit, .dumpit = nullptr, .cmd = 5, .internal_flags = 0, .flags = 0, .validate = 0},
      {.doit = nullptr, .dumpit = t_dumpit, .cmd = 5, .internal_flags = 0, .flags = 0, .validate = 0},
  };
  // An operation needs at least one handler.
  const struct genl_small_op_record empty[] = {
      {.doit = nullptr, .dumpit = nullptr, .cmd = 5, .internal_flags = 0, .flags = 0, .validate = 0},
  };
  struct genl_family_record bad = family("test_bad");
  bad.small_ops = twice;
  bad.n_small_ops = 2;
  KT_EXPECT_EQ(t, genl_register_family(&bad), -EINVAL);
  bad.small_ops = empty;
  bad.n_small_ops = 1;
  KT_EXPECT_EQ(t, genl_register_family(&bad), -EINVAL);
  const struct genl_group_record unnamed[] = {{""}};
  struct genl_family_record nameless = family("test_nameless", 1, unnamed);
  KT_EXPECT_EQ(t, genl_register_family(&nameless), -EINVAL);

  for (auto &f : fams) KT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
  // The record itself is intact after removal; what fails is finding it among the registered
  // families.
  KT_EXPECT_EQ(t, genl_unregister_family(&fams[3]), -ENOENT);
  // Removal frees the name and the group numbers.
  struct genl_family_record back = family("test_plain", 1);
  KT_EXPECT_EQ(t, genl_register_family(&back), 0);
  // fams[3] still holds the number it had, so equality shows that the freed number was handed out
  // again.
  KT_EXPECT_EQ(t, back.mcgrp_offset, fams[3].mcgrp_offset);
  KT_EXPECT_EQ(t, genl_unregister_family(&back), 0);
  sock_release(watch);
}

void many_groups_grow_the_bitmap(struct ktest *t) {
  static struct genl_group_record forty[40];
  for (int i = 0; i < 40; i++) {
    // Copies the letter and its terminator; the next line replaces that terminator. The static
    // array is zeroed, so byte 2 still ends the string. The names run from gA to gh, since 'A' +
    // 39 is 'h', and all differ.
    memcpy(forty[i].name, "g", 2);
    forty[i].name[1] = (char)('A' + i);
  }
  static struct genl_family_record wide;
  wide = family("test_wide", 40, forty);
  KT_ASSERT_EQ(t, genl_register_family(&wide), 0);
  // No run of 40 fits below group 32 (16 is taken): the bitmap grows by two words.
  KT_EXPECT_GT(t, wide.mcgrp_offset, 16u);
  // 96 is 32 + 64, so this exact count also needs the table to be at 32 groups when the test
  // starts.
  KT_EXPECT_EQ(t, nl_table[NETLINK_GENERIC].groups, 96u);
  // A socket joins the last group by number.
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);
  // The run is contiguous, so the last of 40 groups is the offset plus 39.
  int group = (int)wide.mcgrp_offset + 39;
  // The option value is a kernel pointer here, and is_kernel says so.
  struct sockopt_value v = {};
  v.kernel = &group;
  v.is_kernel = true;
  KT_EXPECT_EQ(t, s->ops->setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, v, sizeof(group)), 0);
  KT_EXPECT_TRUE(t, netlink_has_listeners(init_net.genl_sock, (unsigned int)group));
  // The socket must still be open at this point. Releasing it first would end its membership
  // anyway, and the check below would prove nothing about the removal.
  KT_EXPECT_EQ(t, genl_unregister_family(&wide), 0);
  // Removal took the member out of the family's groups.
  KT_EXPECT_FALSE(t, netlink_has_listeners(init_net.genl_sock, (unsigned int)group));
  sock_release(s);
}

// ---- requests ------------------------------------------------------------------------------------------

void requests_reach_operations(struct ktest *t) {
  static struct genl_family_record f;
  f = family("test_ops");
  // Requests must carry four bytes between the generic header and the attributes.
  f.hdrsize = 4;
  f.maxattr = 2;
  f.policy = t_policy;
  f.pre_doit = t_pre;
  KT_ASSERT_EQ(t, genl_register_family(&f), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);
  u32 value = 77;
  struct row {
    // The rows run in order on one socket, and each one's answer is read before the next request
    // is sent.
    u16 type, flags;
    u8 cmd;
    u32 header;  // the family header's bytes sent
    int pre;
    int err, doits, dumps;
  } rows[] = {
      {(u16)f.id, NLM_F_ACK, CMD_DO, 4, 0, 0, 1, 0},
      {(u16)f.id, NLM_F_ROOT | NLM_F_ACK, CMD_BOTH, 4, 0, 0, 1, 0},  // one dump bit is no dump
      {(u16)f.id, NLM_F_DUMP, CMD_BOTH, 4, 0, 0, 0, 1},
      {(u16)f.id, NLM_F_DUMP, CMD_DO, 4, 0, -EOPNOTSUPP, 0, 0},
      {(u16)f.id, NLM_F_ACK, CMD_DUMP, 4, 0, -EOPNOTSUPP, 0, 0},
      {(u16)f.id, NLM_F_ACK, 99, 4, 0, -EOPNOTSUPP, 0, 0},
      {(u16)f.id, NLM_F_ACK, CMD_DO, 0, 0, -EINVAL, 0, 0},          // no family header
      {(u16)f.id, NLM_F_ACK, CMD_DO, 4, -EBUSY, -EBUSY, 0, 0},      // the hook refuses
      {1000, NLM_F_ACK, CMD_DO, 4, 0, -ENOENT, 0, 0},
  };
  for (auto &r : rows) {
    // Clearing the log first and setting the hook's result second matters, since both live in
    // flog.
    memset(&flog, 0, sizeof(flog));
    flog.pre_result = r.pre;
    request q(r.type, r.flags, r.cmd, r.header);
    // The row without a family header gets no attribute either, because attribute bytes would be
    // taken for the missing header.
    if (r.header) q.attr(1, &value, 4);
    // Sending reports the full length even for refused requests; the refusal arrives in the
    // acknowledgement.
    KT_EXPECT_EQ(t, send_kernel(s, q.buf, q.nlh()->len), (int)q.nlh()->len);
    KT_EXPECT_EQ(t, read_answer(s), r.err);
    KT_EXPECT_EQ(t, flog.doits, r.doits);
    KT_EXPECT_EQ(t, flog.dumps, r.dumps);
    // Finding 77 shows that parsing started after the family header and that the attribute reached
    // the handler.
    if (r.doits) KT_EXPECT_EQ(t, flog.last_attr, 77);
  }
  // A bad attribute is refused by the family's policy before the operation.
  memset(&flog, 0, sizeof(flog));
  request q((u16)f.id, NLM_F_ACK, CMD_DO, 4);
  // Two bytes are too short for the u32 that t_policy requires of attribute 1.
  q.attr(1, &value, 2);
  send_kernel(s, q.buf, q.nlh()->len);
  KT_EXPECT_EQ(t, read_answer(s), -EINVAL);
  KT_EXPECT_EQ(t, flog.doits, 0);

  // The controller's get-policy: a family without policies, a missing command, no family named.
  static struct genl_family_record bare;
  // family() leaves policy and maxattr at zero, so this family has operations but nothing to
  // describe.
  bare = family("test_bare");
  KT_ASSERT_EQ(t, genl_register_family(&bare), 0);
  // No entry of t_ops has this command number.
  u32 missing = 42;
  struct prow {
    const char *name;
    bool op;
    int err;
  } prows[] = {{"test_bare", false, -ENODATA}, {"test_ops", true, -ENOENT}, {nullptr, false, -EINVAL},
               {"test_none", false, -ENOENT}};
  for (auto &r : prows) {
    // A null name leaves the name attribute out, which is a different case from naming an unknown
    // family.
    request p(GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETPOLICY);
    // The terminator is sent too: test_bare has 9 characters and takes 10 bytes.
    if (r.name) p.attr(CTRL_ATTR_FAMILY_NAME, r.name, (u16)(strlen(r.name) + 1));
    if (r.op) p.attr(CTRL_ATTR_OP, &missing, 4);
    send_kernel(s, p.buf, p.nlh()->len);
    KT_EXPECT_EQ(t, read_answer(s), r.err);
  }
  // The family's policy is dumped once for its operations: the indexes, then its two attributes.
  request p(GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETPOLICY);
  p.attr(CTRL_ATTR_FAMILY_NAME, "test_ops", 9);
  send_kernel(s, p.buf, p.nlh()->len);
  int messages = 0;
  KT_EXPECT_EQ(t, read_answer(s, &messages), 0);
  // Three operations give three index messages. Entry 0 of t_policy is unspecified and skipped, so
  // entries 1 and 2 give the other two.
  KT_EXPECT_EQ(t, messages, 3 + 2);
  KT_EXPECT_EQ(t, genl_unregister_family(&bare), 0);
  KT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
  sock_release(s);
}

// Operations that need network administration refuse a sender without it.
void admin_operations(struct ktest *t) {
  // Two kinds of admin flag and one open command, so the last row shows that the reduced
  // credentials alone do not block a request.
  static const struct genl_small_op_record admin_ops[] = {
      {.doit = t_doit, .dumpit = nullptr, .cmd = 1, .internal_flags = 0, .flags = GENL_ADMIN_PERM, .validate = 0},
      {.doit = t_doit, .dumpit = nullptr, .cmd = 2, .internal_flags = 0, .flags = GENL_UNS_ADMIN_PERM, .validate = 0},
      {.doit = t_doit, .dumpit = nullptr, .cmd = 3, .internal_flags = 0, .flags = 0, .validate = 0},
  };
  static struct genl_family_record f;
  f = family("test_admin");
  f.small_ops = admin_ops;
  KT_ASSERT_EQ(t, genl_register_family(&f), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain != nullptr);
  // Only this copy's effective set changes; the running task keeps its own credentials.
  plain->caps_effective &= ~cap_bit(CAP_NET_ADMIN);
  struct row {
    u8 cmd;
    bool privileged;
    int err;
  } rows[] = {{1, true, 0}, {2, true, 0}, {1, false, -EPERM}, {2, false, -EPERM}, {3, false, 0}};
  for (auto &r : rows) {
    // The socket was opened with full credentials, so a refusal here comes from the credentials of
    // the sender at send time. A null old marks the privileged rows, which have nothing to revert.
    const struct cred *old = r.privileged ? nullptr : override_creds(plain);
    request q((u16)f.id, NLM_F_ACK, r.cmd);
    send_kernel(s, q.buf, q.nlh()->len);
    // Reverted before the checks, so the override covers the send alone.
    if (old) revert_creds(old);
    KT_EXPECT_EQ(t, read_answer(s), r.err);
  }
  // Drops the reference from prepare_creds, after the last override has been reverted.
  cred_put(plain);
  sock_release(s);
  KT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
}

// ---- policy descriptions ----------------------------------------------------------------------------------

// The attribute of type `type` directly inside the payload [p, p + len).
const struct nlattr *child(const void *p, int len, int type) {
  return nla_find((const struct nlattr *)p, len, type);
}
const struct nlattr *child(const struct nlattr *nest, int type) { return nla_find_nested(nest, type); }

// For nested types len is the nested policy's highest attribute type, and for strings it is the
// maximum length.
struct nla_policy entry(u8 type, u16 len = 0, u8 validation = 0) {
  struct nla_policy p = {};
  p.type = type;
  p.len = len;
  p.validation = validation;
  return p;
}

// Sized as highest type plus one. Element 0 of both stays zero and therefore unspecified.
struct nla_policy inner[2], outer[4];

void nested_policies_by_index(struct ktest *t) {
  inner[1] = entry(NLA_U8);
  outer[1] = entry(NLA_NESTED, 1);
  // Both nests point to the same inner with the same maximum, so it must appear once in the dump,
  // at index 1.
  outer[1].nested_policy = inner;
  outer[2] = entry(NLA_NESTED_ARRAY, 1);
  outer[2].nested_policy = inner;
  outer[3] = entry(NLA_STRING, 15);
  // A null state makes policy_dump_add allocate one.
  struct policy_dump_state *state = nullptr;
  KT_ASSERT_EQ(t, policy_dump_add(&state, outer, 3), 0);
  KT_EXPECT_EQ(t, policy_dump_index(state, outer, 3), 0);
  KT_EXPECT_EQ(t, policy_dump_index(state, inner, 1), 1);
  struct skbuff *skb = alloc_skb(2048, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  int steps = 0;
  // The bound of 10 stops the loop if a write keeps failing without moving on.
  while (policy_dump_has_more(state) && steps < 10) {
    KT_EXPECT_EQ(t, policy_dump_write_next(skb, state), 0);
    steps++;
  }
  // outer 1, 2, 3 and inner 1: unspecified entries 0 are skipped.
  KT_EXPECT_EQ(t, steps, 4);
  auto *first = (const struct nlattr *)skb->data;  // policy 0, attribute 1
  // The outer nest's type is the policy index and the nest inside it has the attribute number, so
  // this pair reads as policy 0, attribute 1.
  KT_EXPECT_EQ(t, first->type, (u16)(0 | NLA_F_NESTED));
  const struct nlattr *desc = child(first, 1);
  KT_ASSERT_TRUE(t, desc != nullptr);
  KT_EXPECT_EQ(t, nla_get_u32(child(desc, NL_POLICY_TYPE_ATTR_TYPE)), NL_ATTR_TYPE_NESTED);
  KT_EXPECT_EQ(t, nla_get_u32(child(desc, NL_POLICY_TYPE_ATTR_POLICY_IDX)), 1u);
  KT_EXPECT_EQ(t, nla_get_u32(child(desc, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE)), 1u);
  // The three descriptions of outer come first with type 0, so a search for type 1 passes them and
  // stops at the one of inner.
  const struct nlattr *last = child(skb->data, (int)skb->len, 1);  // policy 1
  KT_ASSERT_TRUE(t, last != nullptr);
  const struct nlattr *u8desc = child(last, 1);
  KT_ASSERT_TRUE(t, u8desc != nullptr);
  KT_EXPECT_EQ(t, nla_get_u32(child(u8desc, NL_POLICY_TYPE_ATTR_TYPE)), NL_ATTR_TYPE_U8);
  // Without validation a u8 is described by its full range, 0 to 255.
  KT_EXPECT_EQ(t, nla_get_u64(child(u8desc, NL_POLICY_TYPE_ATTR_MIN_VALUE_U)), 0ull);
  KT_EXPECT_EQ(t, nla_get_u64(child(u8desc, NL_POLICY_TYPE_ATTR_MAX_VALUE_U)), 255ull);
  // Once both policies are written, another call reports the end instead of starting over.
  KT_EXPECT_EQ(t, policy_dump_write_next(skb, state), -ENODATA);
  kfree_skb(skb);
  policy_dump_free(state);
}

void entries_described(struct ktest *t) {
  // The limits reach the s32 entry through a pointer, as NLA_VALIDATE_RANGE_PTR requires.
  static const struct nla_range wide = {{.smin = -5}, {.smax = 9}};
  struct nla_policy entries[8] = {entry(NLA_STRING, 15), entry(NLA_BINARY, 0, NLA_VALIDATE_RANGE),
                                  entry(NLA_U16, 0, NLA_VALIDATE_MAX), entry(NLA_U32, 0, NLA_VALIDATE_MASK),
                                  entry(NLA_S32, 0, NLA_VALIDATE_RANGE_PTR), entry(NLA_BITFIELD32),
                                  entry(NLA_FLAG), entry(NLA_REJECT)};
  entries[1].min = 2;
  entries[1].max = 40;
  entries[2].max = 1000;
  entries[3].mask = 0x0f;
  entries[4].range = &wide;
  entries[5].bitfield32_valid = 0x3;
  // Row i describes entries[i], so the two lists must keep the same order. An attribute number of
  // 0 means nothing to compare, and kind 0 means that the entry must be refused.
  struct row {
    u32 kind;
    int a1;
    u64 v1;
    int a2;
    u64 v2;
  } rows[] = {
      {NL_ATTR_TYPE_STRING, NL_POLICY_TYPE_ATTR_MAX_LENGTH, 15, 0, 0},
      {NL_ATTR_TYPE_BINARY, NL_POLICY_TYPE_ATTR_MIN_LENGTH, 2, NL_POLICY_TYPE_ATTR_MAX_LENGTH, 40},
      {NL_ATTR_TYPE_U16, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, 0, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, 1000},
      {NL_ATTR_TYPE_U32, NL_POLICY_TYPE_ATTR_MASK, 0x0f, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, ~0ull},
      {NL_ATTR_TYPE_S32, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, (u64)-5, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, 9},
      {NL_ATTR_TYPE_BITFIELD32, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, 3, 0, 0},
      {NL_ATTR_TYPE_FLAG, 0, 0, 0, 0},
      {0, 0, 0, 0, 0},
  };
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    // Empties the buffer so that the description under test always starts at skb->data.
    skb_trim(skb, 0);
    int err = policy_dump_write_attr(skb, &entries[i], NLMSGERR_ATTR_POLICY);
    if (!rows[i].kind) {
      KT_EXPECT_EQ(t, err, -ENODATA);
      // A refused entry must not even leave an empty nest.
      KT_EXPECT_EQ(t, skb->len, 0u);
      continue;
    }
    KT_EXPECT_EQ(t, err, 0);
    auto *nest = (const struct nlattr *)skb->data;
    // The estimate is an upper bound, not an exact size: the u16 entry takes 36 bytes against 48.
    KT_EXPECT_LE(t, (int)nest->len, policy_dump_size_estimate(&entries[i]));
    KT_EXPECT_EQ(t, nla_get_u32(child(nest, NL_POLICY_TYPE_ATTR_TYPE)), rows[i].kind);
    for (int k = 0; k < 2; k++) {
      int a = k ? rows[i].a2 : rows[i].a1;
      u64 want = k ? rows[i].v2 : rows[i].v1;
      const struct nlattr *got = a ? child(nest, a) : nullptr;
      // For the mask row this number is listed only to check its absence; its ~0 is not compared.
      if (a == NL_POLICY_TYPE_ATTR_MIN_VALUE_U && rows[i].kind == NL_ATTR_TYPE_U32) {
        KT_EXPECT_TRUE(t, got == nullptr);  // a mask replaces the range
        continue;
      }
      if (!a) continue;
      KT_ASSERT_TRUE(t, got != nullptr);
      // Value limits and masks of integers have 8 bytes, lengths and the bitfield mask have 4.
      // Signed limits are compared as raw 64-bit patterns, which is why the row has -5 cast to
      // u64.
      u64 v = nla_len(got) == 8 ? nla_get_u64(got) : nla_get_u32(got);
      KT_EXPECT_EQ(t, v, want);
    }
    KT_EXPECT_TRUE(t, child(nest, NL_POLICY_TYPE_ATTR_PAD) == nullptr);
  }
  // A full buffer leaves nothing behind.
  struct skbuff *tiny = alloc_skb(16, GFP_KERNEL);
  KT_ASSERT_TRUE(t, tiny != nullptr);
  // The allocation may be larger than asked for, so all but 16 bytes are reserved. The nest header
  // (4) and the minimum (12) then fit without a pad, but the maximum does not.
  skb_reserve(tiny, skb_tailroom(tiny) - 16);
  KT_EXPECT_EQ(t, policy_dump_write_attr(tiny, &entries[2], 1), -ENOBUFS);
  // A length of zero shows that the cancel also removed what had already been written.
  KT_EXPECT_EQ(t, tiny->len, 0u);
  kfree_skb(tiny);
  kfree_skb(skb);
}

const struct ktest_case cases[] = {
    KTEST_CASE(ids_and_groups),
    KTEST_CASE(many_groups_grow_the_bitmap),
    KTEST_CASE(requests_reach_operations),
    KTEST_CASE(admin_operations),
    KTEST_CASE(nested_policies_by_index),
    KTEST_CASE(entries_described),
};

} // namespace

KTEST_SUITE(genetlink, cases);
