// Generic netlink: family registration with its ids and shared multicast
// group numbers, the dispatch of unit-16 requests to a family's
// operations (with their attribute parsing and dumps), the send helpers,
// and the controller "nlctrl" that resolves, lists and describes families
// and their attribute policies.
#include "net/genetlink.h"
#include "../core/netlink_internal.h"
#include "net/sock.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Routes generic netlink requests to registered families and keeps the registry in which they are
// found. A request enters through genl_input, which holds genl_cb_lock for reading; genl_dispatch
// finds the family by message type, and family_rcv_msg checks size and rights before it calls the
// operation or starts a dump. Registration and removal take genl_cb_lock for writing and then
// genl_mutex, and change the id table and the group bitmap under both. The controller is itself a
// family, registered by genl_init, and announces changes through the same multicast helpers that
// are offered to other families.
atomic_t genl_destroying_sockets = ATOMIC_INIT(0);
// genl_unregister_family sleeps here until genl_destroying_sockets reads 0, so code that lowers
// the count to 0 must also wake this queue.
DECLARE_WAIT_QUEUE_HEAD(genl_destroying_waitq);

namespace {

// Serialises the handlers and dumps of families without GENL_FAMILY_PARALLEL. Where both locks are
// needed it is taken after genl_cb_lock; the reverse order could deadlock.
DEFINE_MUTEX(genl_mutex);
// Held for reading by every receive, for writing by registration and removal.
DECLARE_RWSEM(genl_cb_lock);

struct idr genl_family_ids = IDR_INIT(genl_family_ids);

// Group numbers in use: 0 is never a group, 1 is kept for "NET_DM", 16 is
// the controller's, 17 "VFS_DQUOT"'s and 18 "pmcraid"'s.
unsigned long genl_group_start = (1ul << 0) | (1ul << 1) | (1ul << GENL_ID_CTRL) | (1ul << GENL_ID_VFS_DQUOT) |
                                 (1ul << GENL_ID_PMCRAID);
// Points at the static word until alloc_group_run outgrows it. Only a replacement comes from the
// heap, so the address is compared before the old bitmap is freed.
unsigned long *genl_group_bitmap = &genl_group_start;
unsigned long genl_group_longs = 1;

extern struct genl_family_record genl_ctrl;

// idr_get_next finds the first entry at or above id and stores its id there, so the loop must step
// past it or it would return the same family for ever.
const struct genl_family_record *find_family_by_name(const char *name) {
  const struct genl_family_record *family;
  int id = 0;
  while ((family = (const struct genl_family_record *)idr_get_next(&genl_family_ids, &id))) {
    if (!strcmp(family->name, name)) return family;
    id++;
  }
  return nullptr;
}

const struct genl_family_record *find_family_by_id(unsigned int id) {
  return (const struct genl_family_record *)idr_find(&genl_family_ids, id);
}

unsigned int op_count(const struct genl_family_record *family) { return family->n_ops + family->n_small_ops; }

// Operation i of the family (full ones first) as a full record; one that
// declares no policy or maximum takes the family's.
void op_by_index(const struct genl_family_record *family, unsigned int i, struct genl_op_record *op) {
  // Indexes run through ops and then small_ops: with 2 full and 3 small operations, index 3 is
  // small_ops[1].
  if (i < family->n_ops) {
    *op = family->ops[i];
  } else {
    const struct genl_small_op_record *s = &family->small_ops[i - family->n_ops];
    *op = {};
    op->doit = s->doit;
    op->dumpit = s->dumpit;
    op->cmd = s->cmd;
    op->internal_flags = s->internal_flags;
    op->flags = s->flags;
    op->validate = s->validate;
  }
  // Policy and maximum are replaced as a pair even if just one is missing, so a policy table is
  // not combined with a bound that belongs to another table.
  if (!op->maxattr || !op->policy) {
    op->maxattr = family->maxattr;
    op->policy = family->policy;
  }
}

// The operation for cmd: 0, or -EOPNOTSUPP.
int genl_find_op(const struct genl_family_record *family, u8 cmd, struct genl_op_record *op) {
  // On failure op holds the last operation examined, if there was one, so callers must use it only
  // after a return of 0.
  for (unsigned int i = 0; i < op_count(family); i++) {
    op_by_index(family, i, op);
    if (op->cmd == cmd) return 0;
  }
  return -EOPNOTSUPP;
}

// A family without GENL_FAMILY_NETNS_OK exists only for the initial namespace; callers answer
// -ENOENT elsewhere, just as for an unknown family.
bool visible_in(const struct genl_family_record *family, const struct net_namespace *net) {
  return (family->flags & GENL_FAMILY_NETNS_OK) || net_eq(net, &init_net);
}

// Refuses an operation with neither doit nor dumpit, and a command that appears twice, whether
// within one table or across both. genl_find_op stops at the first match, so a duplicate could
// never be reached.
int validate_ops(const struct genl_family_record *family) {
  if (WARN_ON(family->n_ops && !family->ops) || WARN_ON(family->n_small_ops && !family->small_ops)) return -EINVAL;
  for (unsigned int i = 0; i < op_count(family); i++) {
    struct genl_op_record a, b;
    op_by_index(family, i, &a);
    if (!a.doit && !a.dumpit) return -EINVAL;
    for (unsigned int j = i + 1; j < op_count(family); j++) {
      op_by_index(family, j, &b);
      if (a.cmd == b.cmd) return -EINVAL;
    }
  }
  return 0;
}

// ---- multicast groups ------------------------------------------------------------------------------

// A run of n free group numbers, the bitmap grown when it would pass its end: the first, or -ENOMEM.
long alloc_group_run(unsigned int n) {
  // With only bits 0, 1, 16, 17 and 18 set, a run of 3 starts at 2. A run of 20 also tries 2,
  // meets bit 16, moves on to 19 and takes 19 to 38.
  unsigned long bits = genl_group_longs * BITS_PER_LONG;
  unsigned long first = find_first_zero_bit(genl_group_bitmap, bits);
  for (;;) {
    unsigned long i;
    for (i = first; i < first + n && i < bits; i++)
      if (test_bit((unsigned int)i, genl_group_bitmap)) break;
    // Reaching the end of the bitmap also ends the search: the free tail from first on is kept and
    // completed by growing.
    if (i == first + n || i >= bits) break;
    first = find_next_zero_bit(genl_group_bitmap, bits, i);
  }
  if (first + n > bits) {
    // Since first is at most bits, adding enough words for all n numbers is sufficient wherever
    // the tail begins.
    unsigned long longs = genl_group_longs + BITS_TO_LONGS(n);
    auto *grown = (unsigned long *)kzalloc(longs * sizeof(unsigned long), GFP_KERNEL);
    if (!grown) return -ENOMEM;
    memcpy(grown, genl_group_bitmap, genl_group_longs * sizeof(unsigned long));
    if (genl_group_bitmap != &genl_group_start) kfree(genl_group_bitmap);
    genl_group_bitmap = grown;
    genl_group_longs = longs;
  }
  for (unsigned long i = first; i < first + n; i++) set_bit((unsigned int)i, genl_group_bitmap);
  return (long)first;
}

// Turns the family's group indexes into global numbers by setting mcgrp_offset, then enlarges the
// existing sockets to the bitmap's size. Called with both locks held for registration.
int assign_groups(struct genl_family_record *family) {
  unsigned int n = family->n_mcgrps;
  if (!n) return 0;
  // All names are checked before any number is taken, so a refusal here has nothing to undo. Each
  // must be non-empty and have its terminator within GENL_NAMSIZ bytes.
  for (unsigned int i = 0; i < n; i++) {
    const char *name = family->mcgrps[i].name;
    if (WARN_ON(!memchr(name, 0, GENL_NAMSIZ)) || WARN_ON(!name[0])) return -EINVAL;
  }
  long first;
  bool allocated = false;
  // Owners of fixed numbers bypass the allocator, since their bits are already set in the initial
  // bitmap. They must declare exactly one group, or the next number could belong to someone else.
  if (family == &genl_ctrl) {
    BUG_ON(n != 1);
    first = GENL_ID_CTRL;
  } else if (!strcmp(family->name, "NET_DM")) {
    BUG_ON(n != 1);
    first = 1;
  } else if (family->id == GENL_ID_VFS_DQUOT || family->id == GENL_ID_PMCRAID) {
    BUG_ON(n != 1);
    first = family->id;
  } else {
    first = alloc_group_run(n);
    if (first < 0) return (int)first;
    allocated = true;
  }
  family->mcgrp_offset = (u32)first;
  // Early start-up: the unit's socket takes the bitmap's size when it is made.
  if (!init_net.genl_sock) return 0;

  unsigned int groups = (unsigned int)(genl_group_longs * BITS_PER_LONG);
  int err = 0;
  if (family->flags & GENL_FAMILY_NETNS_OK) {
    struct net_namespace *net;
    // net_rwsem keeps the namespace list stable during the walk, and the table lock is held across
    // it, which is why the double-underscore variant is called here.
    down_read(&net_rwsem);
    netlink_table_write_lock();
    for_each_net(net) {
      if (!net->genl_sock) continue;
      err = __netlink_set_group_count(net->genl_sock, groups);
      if (err) break;
    }
    netlink_table_write_unlock();
    up_read(&net_rwsem);
  } else {
    err = netlink_set_group_count(init_net.genl_sock, groups);
  }
  // Only numbers taken from the allocator are given back; clearing a fixed one would let another
  // family receive it. A bitmap that has grown stays grown.
  if (err && allocated)
    for (unsigned int i = 0; i < n; i++) clear_bit((unsigned int)first + i, genl_group_bitmap);
  return err;
}

// Removes the listeners of the family's groups in every namespace that has a socket. This must
// come before the numbers are freed, or old listeners would hear the next family that gets them.
void unregister_groups(const struct genl_family_record *family) {
  struct net_namespace *net;
  down_read(&net_rwsem);
  netlink_table_write_lock();
  for_each_net(net) {
    if (!net->genl_sock) continue;
    for (unsigned int i = 0; i < family->n_mcgrps; i++)
      netlink_drop_group_members(net->genl_sock, family->mcgrp_offset + i);
  }
  netlink_table_write_unlock();
  up_read(&net_rwsem);
}

// ---- the controller's messages -------------------------------------------------------------------

int put_ops(struct skbuff *skb, const struct genl_family_record *family) {
  if (!op_count(family)) return 0;
  struct nlattr *list = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
  if (!list) return -EMSGSIZE;
  for (unsigned int i = 0; i < op_count(family); i++) {
    struct genl_op_record op;
    op_by_index(family, i, &op);
    u32 flags = op.flags;
    if (op.doit) flags |= GENL_CMD_CAP_DO;
    if (op.dumpit) flags |= GENL_CMD_CAP_DUMP;
    if (op.policy) flags |= GENL_CMD_CAP_HASPOL;
    // List entries are numbered from 1, while operation indexes start at 0.
    struct nlattr *one = nla_nest_start_noflag(skb, (int)i + 1);
    if (!one || nla_put_u32(skb, CTRL_ATTR_OP_ID, op.cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, flags))
      return -EMSGSIZE;
    nla_nest_end(skb, one);
  }
  nla_nest_end(skb, list);
  return 0;
}

// The number sent is the global one that a socket joins, not the index within the family.
int put_group(struct skbuff *skb, int index, u32 number, const char *name) {
  struct nlattr *one = nla_nest_start_noflag(skb, index);
  if (!one || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, number) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, name))
    return -EMSGSIZE;
  nla_nest_end(skb, one);
  return 0;
}

int put_groups(struct skbuff *skb, const struct genl_family_record *family) {
  if (!family->n_mcgrps) return 0;
  struct nlattr *list = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
  if (!list) return -EMSGSIZE;
  for (unsigned int i = 0; i < family->n_mcgrps; i++)
    if (put_group(skb, (int)i + 1, family->mcgrp_offset + i, family->mcgrps[i].name)) return -EMSGSIZE;
  nla_nest_end(skb, list);
  return 0;
}

// A family message: 0, -EMSGSIZE when it did not fit, -1 when not even its header did.
int genl_ctrl_fill_family(const struct genl_family_record *family, u32 port, u32 seq, int flags, struct skbuff *skb,
                          u8 cmd) {
  void *hdr = genlmsg_put(skb, port, seq, &genl_ctrl, flags, cmd);
  if (!hdr) return -1;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) || nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
      nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) || nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr) ||
      put_ops(skb, family) || put_groups(skb, family)) {
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(skb, hdr);
  return 0;
}

// Announces one group of a family, so the list has a single entry numbered 1 whatever the index.
// Port and sequence are 0 because the message answers no request.
int fill_group_event(const struct genl_family_record *family, unsigned int index, struct skbuff *skb, u8 cmd) {
  void *hdr = genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd);
  if (!hdr) return -1;
  struct nlattr *list = nullptr;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
      !(list = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS)) ||
      put_group(skb, 1, family->mcgrp_offset + index, family->mcgrps[index].name)) {
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, list);
  genlmsg_end(skb, hdr);
  return 0;
}

// Controller events go to its group: in every namespace for a
// namespace-aware family, else only in the initial one.
void genl_ctrl_notify(const struct genl_family_record *family, u8 event, unsigned int group_index) {
  // Before the initial namespace has its socket nobody can listen, so events are dropped; this
  // covers the controller's own registration in genl_init.
  if (!init_net.genl_sock) return;
  bool all = family->flags & GENL_FAMILY_NETNS_OK;
  struct skbuff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, all ? GFP_ATOMIC : GFP_KERNEL);
  if (!skb) return;
  int err = event == CTRL_CMD_NEWFAMILY || event == CTRL_CMD_DELFAMILY
                ? genl_ctrl_fill_family(family, 0, 0, 0, skb, event)
                : fill_group_event(family, group_index, skb, event);
  if (err < 0) {
    nlmsg_free(skb);
    return;
  }
  if (all) {
    // The walk over the namespaces runs in an RCU read section, where sleeping is not allowed,
    // hence GFP_ATOMIC.
    rcu_read_lock();
    genlmsg_multicast_allns(&genl_ctrl, skb, 0, 0, GFP_ATOMIC);
    rcu_read_unlock();
  } else {
    genlmsg_multicast_netns(&genl_ctrl, &init_net, skb, 0, 0, GFP_KERNEL);
  }
}

// ---- the controller's operations ------------------------------------------------------------------

int genl_ctrl_get_family(struct skbuff *skb, struct genl_request_info *info) {
  const struct genl_family_record *family = nullptr;
  struct nlattr **tb = info->attrs;
  if (tb[CTRL_ATTR_FAMILY_ID]) family = find_family_by_id(nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]));
  // When both attributes are present the name decides, since its lookup overwrites the result
  // found by id.
  if (tb[CTRL_ATTR_FAMILY_NAME]) {
    char name[GENL_NAMSIZ];
    nla_strlcpy(name, tb[CTRL_ATTR_FAMILY_NAME], sizeof(name));
    family = find_family_by_name(name);
    if (!family) {
      // The module that offers it may register it: neither lock is held meanwhile.
      genl_unlock();
      up_read(&genl_cb_lock);
      // Loading may run the module's own registration, which takes genl_cb_lock for writing and
      // would deadlock if this request still held it. Afterwards the locks return in the usual
      // order and the lookup is repeated, as the table may have changed.
      request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
      down_read(&genl_cb_lock);
      genl_lock();
      family = find_family_by_name(name);
    }
  }
  if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME]) return -EINVAL;
  if (!family || !visible_in(family, info->net)) return -ENOENT;
  struct skbuff *msg = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
  if (!msg) return -ENOBUFS;
  int err = genl_ctrl_fill_family(family, info->port, info->seq, 0, msg, CTRL_CMD_NEWFAMILY);
  if (err < 0) {
    nlmsg_free(msg);
    return err;
  }
  return genlmsg_reply(msg, info);
}

// Resumes by count: args[0] is the number of visible families already sent. If 5 went out before,
// the next call passes over 5 and begins with the sixth.
int genl_ctrl_dump_families(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  long sent = cb->args[0], index = 0;
  const struct genl_family_record *family;
  int id = 0;
  while ((family = (const struct genl_family_record *)idr_get_next(&genl_family_ids, &id))) {
    id++;
    if (!visible_in(family, net)) continue;
    if (index < sent) {
      index++;
      continue;
    }
    // A family that does not fit is not counted, so the next call begins with it. Once all are
    // sent nothing is added, the length is 0, and the dump ends.
    if (genl_ctrl_fill_family(family, netlink_cb_of(cb->skb)->port, cb->nlh->seq, NLM_F_MULTI, skb,
                              CTRL_CMD_NEWFAMILY) < 0)
      break;
    index++;
  }
  cb->args[0] = index;
  return (int)skb->len;
}

// The get-policy dump's place, in the dump record's scratch area.
struct policy_dump_ctx {
  struct policy_dump_state *state;
  const struct genl_family_record *family;
  // The next operation to report when the whole family is described; unused for a single
  // operation.
  unsigned int op_index;
  u32 op;
  u16 family_id;
  // Separates the two phases: first the messages that tie operations to policy indexes, then the
  // policies themselves.
  bool op_policies_done;
  bool single_op;
};
// The record is overlaid on cb->ctx, so a new field that no longer fits there must stop the build.
static_assert(sizeof(struct policy_dump_ctx) <= sizeof(((struct netlink_dump_cb *)nullptr)->ctx));

// Collects the policies to describe before any message is written. Unlike in genl_ctrl_get_family
// the id wins over the name, and no module is loaded.
int genl_ctrl_policy_start(struct netlink_dump_cb *cb) {
  auto *ctx = (struct policy_dump_ctx *)cb->ctx;
  struct nlattr **tb = genl_dump_info_of(cb)->attrs;
  if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME]) return -EINVAL;
  const struct genl_family_record *family;
  if (tb[CTRL_ATTR_FAMILY_ID]) {
    family = find_family_by_id(nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]));
  } else {
    char name[GENL_NAMSIZ];
    nla_strlcpy(name, tb[CTRL_ATTR_FAMILY_NAME], sizeof(name));
    family = find_family_by_name(name);
  }
  if (!family) return -ENOENT;
  ctx->family = family;
  ctx->family_id = (u16)family->id;

  struct genl_op_record op;
  if (tb[CTRL_ATTR_OP]) {
    ctx->single_op = true;
    ctx->op = nla_get_u32(tb[CTRL_ATTR_OP]);
    // Commands are 8 bits wide, so larger values are refused before the cast: 0x101 would
    // otherwise be taken for command 1.
    if (ctx->op > 0xff || genl_find_op(family, (u8)ctx->op, &op)) {
      nl_set_bad_attr(cb->extack, tb[CTRL_ATTR_OP]);
      return -ENOENT;
    }
    if (!op.policy) return -ENODATA;
    return policy_dump_add(&ctx->state, op.policy, op.maxattr);
  }
  for (unsigned int i = 0; i < op_count(family); i++) {
    op_by_index(family, i, &op);
    if (!op.policy) continue;
    int err = policy_dump_add(&ctx->state, op.policy, op.maxattr);
    if (err) {
      // Earlier passes may already have built up the state. It is freed here because
      // genl_dump_start clears cb->data when a start hook fails, and the done wrappers then skip
      // the family's hook.
      policy_dump_free(ctx->state);
      ctx->state = nullptr;
      return err;
    }
  }
  return ctx->state ? 0 : -ENODATA;
}

// Each message of the dump repeats the family id. Null means there was no room and that nothing
// partial remains in the buffer.
void *policy_msg_start(struct skbuff *skb, struct netlink_dump_cb *cb, const struct policy_dump_ctx *ctx) {
  void *hdr = genlmsg_put(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, &genl_ctrl, NLM_F_MULTI,
                          CTRL_CMD_GETPOLICY);
  if (!hdr) return nullptr;
  if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->family_id)) {
    genlmsg_cancel(skb, hdr);
    return nullptr;
  }
  return hdr;
}

// One operation's policy indexes: 0, or -EMSGSIZE with nothing left behind.
int put_op_policy(struct skbuff *skb, struct netlink_dump_cb *cb, const struct policy_dump_ctx *ctx,
                  const struct genl_op_record *op) {
  // An operation that skips validation of dumps does not apply its policy to them, so no dump
  // policy is advertised for it.
  bool dump = op->dumpit && !(op->validate & GENL_DONT_VALIDATE_DUMP);
  // Nothing to report counts as success, which lets the caller move on to the next operation.
  if (!op->policy || (!op->doit && !dump)) return 0;
  void *hdr = policy_msg_start(skb, cb, ctx);
  if (!hdr) return -EMSGSIZE;
  struct nlattr *all = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
  struct nlattr *one = all ? nla_nest_start(skb, op->cmd) : nullptr;
  int index = policy_dump_index(ctx->state, op->policy, op->maxattr);
  if (!one || (op->doit && nla_put_u32(skb, CTRL_ATTR_POLICY_DO, (u32)index)) ||
      (dump && nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, (u32)index))) {
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, one);
  nla_nest_end(skb, all);
  genlmsg_end(skb, hdr);
  return 0;
}

int genl_ctrl_policy_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  auto *ctx = (struct policy_dump_ctx *)cb->ctx;
  if (!ctx->op_policies_done) {
    struct genl_op_record op;
    if (ctx->single_op) {
      if (genl_find_op(ctx->family, (u8)ctx->op, &op) == 0 && put_op_policy(skb, cb, ctx, &op)) return (int)skb->len;
    } else {
      for (; ctx->op_index < op_count(ctx->family); ctx->op_index++) {
        op_by_index(ctx->family, ctx->op_index, &op);
        // op_index is not advanced on failure, so the next call retries the same operation in a
        // fresh buffer.
        if (put_op_policy(skb, cb, ctx, &op)) return (int)skb->len;
      }
    }
    ctx->op_policies_done = true;
  }
  // The place within the policies is kept in ctx->state, so a later call skips the first phase and
  // goes on from there.
  while (policy_dump_has_more(ctx->state)) {
    void *hdr = policy_msg_start(skb, cb, ctx);
    if (!hdr) break;
    struct nlattr *nest = nla_nest_start(skb, CTRL_ATTR_POLICY);
    if (!nest || policy_dump_write_next(skb, ctx->state)) {
      genlmsg_cancel(skb, hdr);
      break;
    }
    nla_nest_end(skb, nest);
    genlmsg_end(skb, hdr);
  }
  return (int)skb->len;
}

int genl_ctrl_policy_done(struct netlink_dump_cb *cb) {
  auto *ctx = (struct policy_dump_ctx *)cb->ctx;
  policy_dump_free(ctx->state);
  ctx->state = nullptr;
  return 0;
}

const struct nla_policy ctrl_get_family_policy[CTRL_ATTR_FAMILY_NAME + 1] = {
    {},
    {.type = NLA_U16},                                 // CTRL_ATTR_FAMILY_ID
    {.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},  // CTRL_ATTR_FAMILY_NAME
};

// Entries are matched to attributes by position: after entries 0 to 2 the seven empty ones fill 3
// to 9, which puts the last at 10, the value of CTRL_ATTR_OP. Adding or removing one would shift
// it.
const struct nla_policy ctrl_get_policy_policy[CTRL_ATTR_OP + 1] = {
    {},
    {.type = NLA_U16},                                 // CTRL_ATTR_FAMILY_ID
    {.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},  // CTRL_ATTR_FAMILY_NAME
    {}, {}, {}, {}, {}, {}, {},
    {.type = NLA_U32},  // CTRL_ATTR_OP
};

const struct genl_op_record genl_ctrl_ops[] = {
    {.doit = genl_ctrl_get_family, .start = nullptr, .dumpit = genl_ctrl_dump_families, .done = nullptr,
     .policy = ctrl_get_family_policy, .maxattr = CTRL_ATTR_FAMILY_NAME, .cmd = CTRL_CMD_GETFAMILY,
     .internal_flags = 0, .flags = 0, .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {.doit = nullptr, .start = genl_ctrl_policy_start, .dumpit = genl_ctrl_policy_dump, .done = genl_ctrl_policy_done,
     .policy = ctrl_get_policy_policy, .maxattr = CTRL_ATTR_OP, .cmd = CTRL_CMD_GETPOLICY, .internal_flags = 0,
     .flags = 0, .validate = 0},
};

const struct genl_group_record genl_ctrl_groups[] = {{"notify"}};

// Both operations carry their own policy, so the null one here is not used to parse them. n_ops
// and n_mcgrps must match the arrays, because loops trust these counts.
struct genl_family_record genl_ctrl = {
    .id = GENL_ID_CTRL,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = CTRL_ATTR_MAX,
    .policy = nullptr,
    .mcgrp_offset = 0,
    .flags = GENL_FAMILY_NETNS_OK,
    .n_ops = 2,
    .n_small_ops = 0,
    .n_mcgrps = 1,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = genl_ctrl_ops,
    .small_ops = nullptr,
    .mcgrps = genl_ctrl_groups,
    .module = nullptr,
};

// ---- dispatch ----------------------------------------------------------------------------------------

bool is_parallel(const struct genl_family_record *family) { return family->flags & GENL_FAMILY_PARALLEL; }

// The operation's attribute table (null when it takes none), or an error pointer.
struct nlattr **genl_parse_attrs(const struct genl_op_record *op, int hdrlen, u8 no_strict_flag,
                                 const struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  if (!op->maxattr) return nullptr;
  // One slot more than maxattr, as the table is indexed directly by attribute type from 0 to
  // maxattr. The caller frees it.
  auto **tb = (struct nlattr **)kmalloc_array(op->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
  if (!tb) return (struct nlattr **)ERR_PTR(-ENOMEM);
  // The caller passes the flag that relaxes its kind of request, so one operation can be strict
  // for doit and liberal for dumps, or the reverse.
  unsigned int validate = (op->validate & no_strict_flag) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT;
  int err = __nlmsg_parse(nlh, hdrlen, tb, (int)op->maxattr, op->policy, validate, extack);
  if (err) {
    kfree(tb);
    return (struct nlattr **)ERR_PTR(err);
  }
  return tb;
}

// What the dump start hook needs, passed through the dump request's data.
struct dump_start_ctx {
  const struct genl_family_record *family;
  const struct genl_op_record *op;
  struct netlink_extended_ack *extack;
};

// Turns the short-lived start record into a heap genl_dump_info that lasts for the whole dump and
// is freed by the done wrappers. Both record and operation sit on family_rcv_msg's stack, so the
// operation is copied, not pointed to.
int genl_dump_start(struct netlink_dump_cb *cb) {
  auto *start = (const struct dump_start_ctx *)cb->data;
  const struct genl_family_record *family = start->family;
  const struct genl_op_record *op = start->op;
  int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
  struct nlattr **attrs = nullptr;
  // Cleared first, so that an early error leaves no pointer to the stack record and the done
  // wrappers find nothing to free.
  cb->data = nullptr;
  // With GENL_DONT_VALIDATE_DUMP neither length nor attributes are checked and attrs stays null,
  // so such a dump must not rely on parsed attributes.
  if (!(op->validate & GENL_DONT_VALIDATE_DUMP)) {
    if (cb->nlh->len < nlmsg_msg_size((u32)hdrlen)) return -EINVAL;
    attrs = genl_parse_attrs(op, hdrlen, GENL_DONT_VALIDATE_DUMP_STRICT, cb->nlh, start->extack);
    if (IS_ERR(attrs)) return (int)PTR_ERR(attrs);
  }
  auto *info = (struct genl_dump_info *)kzalloc(sizeof(struct genl_dump_info), GFP_KERNEL);
  if (!info) {
    kfree(attrs);
    return -ENOMEM;
  }
  info->family = family;
  info->op = *op;
  info->attrs = attrs;
  cb->data = info;
  if (op->start) {
    // The extended ack is lent to the start hook only and withdrawn afterwards, as it belongs to
    // the request being handled now.
    cb->extack = start->extack;
    if (!is_parallel(family)) genl_lock();
    int err = op->start(cb);
    if (!is_parallel(family)) genl_unlock();
    cb->extack = nullptr;
    if (err) {
      kfree(attrs);
      kfree(info);
      cb->data = nullptr;
      return err;
    }
  }
  return 0;
}

// Later rounds of a dump run outside genl_dispatch, so the mutex has to be taken for each round.
int genl_locked_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  genl_lock();
  int rc = genl_dump_info_of(cb)->op.dumpit(skb, cb);
  genl_unlock();
  return rc;
}

// Null data means the start failed and has already cleaned up. Otherwise the family's hook runs
// first, since it may still use info.
int genl_unlocked_done(struct netlink_dump_cb *cb) {
  auto *info = (struct genl_dump_info *)cb->data;
  if (!info) return 0;
  int rc = info->op.done ? info->op.done(cb) : 0;
  kfree(info->attrs);
  kfree(info);
  cb->data = nullptr;
  return rc;
}

// Only the family's hook needs the mutex; info belongs to this dump alone and is freed after the
// unlock.
int genl_locked_done(struct netlink_dump_cb *cb) {
  genl_lock();
  auto *info = (struct genl_dump_info *)cb->data;
  int rc = info && info->op.done ? info->op.done(cb) : 0;
  genl_unlock();
  if (info) {
    kfree(info->attrs);
    kfree(info);
    cb->data = nullptr;
  }
  return rc;
}

int family_rcv_msg(const struct genl_family_record *family, struct skbuff *skb, struct nlmsg_header *nlh,
                   struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (!visible_in(family, net)) return -ENOENT;
  int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
  // The length is checked before the header is read, and covers the family's own header too, so
  // userhdr lies within the message.
  if (nlh->len < nlmsg_msg_size((u32)hdrlen)) return -EINVAL;
  auto *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
  struct genl_op_record op;
  if (genl_find_op(family, hdr->cmd, &op)) return -EOPNOTSUPP;
  if ((op.flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;

  // NLM_F_DUMP is made of two bits, and only both together ask for a dump; one alone goes on to
  // doit.
  if ((nlh->flags & NLM_F_DUMP) == NLM_F_DUMP) {
    if (!op.dumpit) return -EOPNOTSUPP;
    struct dump_start_ctx start = {family, &op, extack};
    struct netlink_dump_request control = {};
    control.start = genl_dump_start;
    control.data = &start;
    control.module = family->module;
    if (is_parallel(family)) {
      control.dump = op.dumpit;
      control.done = genl_unlocked_done;
      return __netlink_dump_start(net->genl_sock, skb, nlh, &control);
    }
    control.dump = genl_locked_dump;
    control.done = genl_locked_done;
    // The start hook, the dump and the done wrapper take genl_mutex themselves, and it is not
    // recursive, so it must be released around this call. It is taken again because genl_dispatch
    // unlocks it on return.
    genl_unlock();
    int err = __netlink_dump_start(net->genl_sock, skb, nlh, &control);
    genl_lock();
    return err;
  }

  if (!op.doit) return -EOPNOTSUPP;
  struct nlattr **attrs = genl_parse_attrs(&op, hdrlen, GENL_DONT_VALIDATE_STRICT, nlh, extack);
  if (IS_ERR(attrs)) return (int)PTR_ERR(attrs);
  struct genl_request_info info = {};
  info.seq = nlh->seq;
  info.port = netlink_cb_of(skb)->port;
  info.nlh = nlh;
  info.genlhdr = hdr;
  info.userhdr = (u8 *)hdr + GENL_HDRLEN;
  info.attrs = attrs;
  info.net = net;
  info.extack = extack;
  // A failing pre_doit skips both doit and post_doit, so it must undo its own work. Once it
  // succeeds, post_doit runs even if doit fails, but cannot change the result.
  int err = family->pre_doit ? family->pre_doit(&op, skb, &info) : 0;
  if (!err) {
    err = op.doit(skb, &info);
    if (family->post_doit) family->post_doit(&op, skb, &info);
  }
  kfree(attrs);
  return err;
}

int genl_dispatch(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  const struct genl_family_record *family = find_family_by_id(nlh->type);
  if (!family) return -ENOENT;
  if (!is_parallel(family)) genl_lock();
  int err = family_rcv_msg(family, skb, nlh, extack);
  if (!is_parallel(family)) genl_unlock();
  return err;
}

// Holding the semaphore for reading over the whole buffer keeps families from being removed while
// a handler runs, except where genl_ctrl_get_family gives it up to load a module.
void genl_input(struct skbuff *skb) {
  down_read(&genl_cb_lock);
  netlink_rcv_skb(skb, genl_dispatch);
  up_read(&genl_cb_lock);
}

// ---- namespaces and start-up ----------------------------------------------------------------------

int genl_net_init(struct net_namespace *net) {
  struct netlink_kernel_config cfg = {};
  // A new socket gets the bitmap's present size; assign_groups enlarges those that already exist.
  cfg.groups = (unsigned int)(genl_group_longs * BITS_PER_LONG);
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  cfg.input = genl_input;
  net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
  // The system cannot go on without the initial namespace's socket, whereas any other namespace
  // just fails to be created.
  if (!net->genl_sock && net_eq(net, &init_net)) panic("GENL: Cannot initialize generic netlink\n");
  if (!net->genl_sock) return -ENOMEM;
  return 0;
}

void genl_net_exit(struct net_namespace *net) {
  netlink_kernel_release(net->genl_sock);
  net->genl_sock = nullptr;
}

struct pernet_ops_record genl_net_ops = {
    .list = {},
    .init = genl_net_init,
    .exit_early = nullptr,
    .exit = genl_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

int __init genl_init(void) {
  // The controller is registered before any socket exists, so no group count is changed and no
  // event is sent; the sockets created next already have room for its group.
  int err = genl_register_family(&genl_ctrl);
  if (!err) err = register_pernet_subsys(&genl_net_ops);
  if (err) panic("GENL: Cannot register controller: %d\n", err);
  return 0;
}

} // namespace

core_initcall(genl_init);

// ---- interfaces ----------------------------------------------------------------------------------------

void genl_lock(void) { mutex_lock(&genl_mutex); }
void genl_unlock(void) { mutex_unlock(&genl_mutex); }

// On success the id and group offset are filled in and the events sent. The family is linked into
// the table, not copied, so it must stay in place until it is unregistered.
int genl_register_family(struct genl_family_record *family) {
  int err = validate_ops(family);
  if (err) return err;
  down_write(&genl_cb_lock);
  genl_lock();
  if (find_family_by_name(family->name)) {
    err = -EEXIST;
    goto out_unlock;
  }
  {
    // The inner block ends the scope of these variables before the label, as C++ does not allow a
    // goto to jump past initialised variables in the same scope.
    int start = GENL_START_ALLOC, end = GENL_MAX_ID;
    if (family == &genl_ctrl) {
      start = end = GENL_ID_CTRL;
    } else if (!strcmp(family->name, "VFS_DQUOT")) {
      start = end = GENL_ID_VFS_DQUOT;
    } else if (!strcmp(family->name, "pmcraid")) {
      start = end = GENL_ID_PMCRAID;
    }
    // The upper bound is exclusive, hence end + 1; with start equal to end exactly one id can be
    // given, and a taken one makes the call fail.
    int id = idr_alloc_cyclic(&genl_family_ids, family, start, end + 1, GFP_KERNEL);
    if (id < 0) {
      err = id;
      goto out_unlock;
    }
    family->id = id;
  }
  err = assign_groups(family);
  if (err) {
    idr_remove(&genl_family_ids, (u32)family->id);
    goto out_unlock;
  }
  genl_unlock();
  up_write(&genl_cb_lock);
  // Sent after both locks are released, the family first and then its groups, so listeners know
  // the family before they hear of a group.
  genl_ctrl_notify(family, CTRL_CMD_NEWFAMILY, 0);
  for (unsigned int i = 0; i < family->n_mcgrps; i++) genl_ctrl_notify(family, CTRL_CMD_NEWMCAST_GRP, i);
  return 0;

out_unlock:
  genl_unlock();
  up_write(&genl_cb_lock);
  return err;
}

int genl_unregister_family(const struct genl_family_record *family) {
  down_write(&genl_cb_lock);
  genl_lock();
  // The pointer is compared, not just the id, so a family that was never registered or is already
  // gone cannot remove the one now holding its id.
  if (find_family_by_id((unsigned int)family->id) != family) {
    genl_unlock();
    up_write(&genl_cb_lock);
    return -ENOENT;
  }
  unregister_groups(family);
  for (unsigned int i = 0; i < family->n_mcgrps; i++) {
    unsigned int group = family->mcgrp_offset + i;
    // Group 1 stays reserved for its one owner.
    if (group != 1) clear_bit(group, genl_group_bitmap);
    genl_ctrl_notify(family, CTRL_CMD_DELMCAST_GRP, i);
  }
  idr_remove(&genl_family_ids, (u32)family->id);
  up_write(&genl_cb_lock);
  // The semaphore is already released here, but genl_mutex is held through the wait, so other
  // registrations and non-parallel handlers stay blocked until the count is 0.
  wait_event(genl_destroying_waitq, atomic_read(&genl_destroying_sockets) == 0);
  genl_unlock();
  // The message is built from the family's own fields, so its memory must remain valid until this
  // function returns.
  genl_ctrl_notify(family, CTRL_CMD_DELFAMILY, 0);
  return 0;
}

// The result points just past the generic header, where the family's own header of hdrsize bytes
// begins. Null means the message did not fit.
void *genlmsg_put(struct skbuff *skb, u32 port, u32 seq, const struct genl_family_record *family, int flags,
                  u8 cmd) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
  if (!nlh) return nullptr;
  auto *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
  hdr->cmd = cmd;
  hdr->version = (u8)family->version;
  hdr->reserved = 0;
  return (u8 *)hdr + GENL_HDRLEN;
}

int genlmsg_unicast(struct net_namespace *net, struct skbuff *skb, u32 port) {
  int err = netlink_unicast(net->genl_sock, skb, port, MSG_DONTWAIT);
  // netlink_unicast gives a positive length on success, which is reduced to 0 so that callers need
  // to test only for errors.
  return err > 0 ? 0 : err;
}

int genlmsg_multicast_netns(const struct genl_family_record *family, struct net_namespace *net, struct skbuff *skb,
                            u32 port, unsigned int group, gfp_t flags) {
  if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
    nlmsg_free(skb);
    return -EINVAL;
  }
  // Callers pass an index within the family: index 0 of a family whose offset is 19 goes out on
  // group 19. The check above must come first, or the sum could name another family's group.
  group += family->mcgrp_offset;
  netlink_cb_of(skb)->dst_group = group;
  return netlink_broadcast(net->genl_sock, skb, port, group, flags);
}

// Sends one step behind the walk, so each namespace but the last gets a clone and the last gets
// the original: three sockets need two clones. The caller must keep the namespace list stable, as
// genl_ctrl_notify does with its RCU read section.
int genlmsg_multicast_allns(const struct genl_family_record *family, struct skbuff *skb, u32 port,
                            unsigned int group, gfp_t flags) {
  if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
    nlmsg_free(skb);
    return -EINVAL;
  }
  group += family->mcgrp_offset;
  struct net_namespace *net, *prev = nullptr;
  bool delivered = false;
  int err;
  for_each_net(net) {
    if (!net->genl_sock) continue;
    if (prev) {
      struct skbuff *copy = skb_clone(skb, flags);
      if (!copy) {
        nlmsg_free(skb);
        return -ENOMEM;
      }
      netlink_cb_of(copy)->dst_group = group;
      err = netlink_broadcast(prev->genl_sock, copy, port, group, flags);
      // No listener in one namespace is no failure, so -ESRCH is passed over; another error stops
      // the walk and the remaining namespaces get nothing.
      if (!err)
        delivered = true;
      else if (err != -ESRCH) {
        nlmsg_free(skb);
        return err;
      }
    }
    prev = net;
  }
  if (!prev) {
    nlmsg_free(skb);
    return -ESRCH;
  }
  netlink_cb_of(skb)->dst_group = group;
  err = netlink_broadcast(prev->genl_sock, skb, port, group, flags);
  if (!err)
    delivered = true;
  else if (err != -ESRCH)
    return err;
  // One successful namespace is enough for 0; -ESRCH means nobody was listening in any of them.
  return delivered ? 0 : -ESRCH;
}

void genl_notify(const struct genl_family_record *family, struct skbuff *skb, struct genl_request_info *info,
                 u32 group, gfp_t flags) {
  // An unknown group: nothing is sent, and the buffer is not kept.
  if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
    nlmsg_free(skb);
    return;
  }
  // The requester gets its own copy only if it set NLM_F_ECHO; without a request header there is
  // nobody to echo to.
  int report = info->nlh ? (info->nlh->flags & NLM_F_ECHO) != 0 : 0;
  nlmsg_notify(info->net->genl_sock, skb, info->port, family->mcgrp_offset + group, report, flags);
}
