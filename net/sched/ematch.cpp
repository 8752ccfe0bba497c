// Extended-match trees: the registry of match kinds (loaded on demand by
// number), the validation of a tree sent over netlink, its dump, and the
// evaluation walk with a fixed stack of container positions.
//
// A tree is one array holding every list; a list is a run of elements that
// ends with an element whose relation is "end".  A container element names
// the first element of its sub-list, always further on, so evaluation
// cannot loop.
#include "net/ematch.h"
#include "net/netlink.h"
#include "net/net_ratelimit.h"
#include "net/pkt_cls.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// tcf_em_tree_validate turns a request's attributes into an element array, one validate_match call
// per element, and __tcf_em_tree_match later judges packets through each kind's match function. An
// element with a kind holds a reference on that kind's module from lookup until
// tcf_em_tree_destroy, so the code it calls stays loaded. A null ops pointer marks a container,
// whose data field is then an array index, not a pointer. The list of kinds is shared under
// ematch_lock. Validation must be entered with the RTNL mutex held, since it drops and retakes it
// to load a module.
LIST_HEAD(ematch_ops);
DEFINE_SPINLOCK(ematch_lock);

// The module reference is taken under the lock, so the kind cannot be unregistered and unloaded
// between being found and being used. A kind whose module is already going away counts as not
// found. A non-null result obliges the caller to a module_put.
const struct tcf_ematch_ops *lookup(u16 kind) {
  const struct tcf_ematch_ops *found = nullptr;
  spin_lock(&ematch_lock);
  struct tcf_ematch_ops *e;
  list_for_each_entry(e, &ematch_ops, link) {
    if ((u16)e->kind == kind) {
      if (try_module_get(e->owner)) found = e;
      break;
    }
  }
  spin_unlock(&ematch_lock);
  return found;
}

bool is_container(const struct tcf_ematch *m) { return !m->ops; }

// True when the rest of the list cannot change the result: after the last element, after a 0
// joined by AND, or after a 1 joined by OR. The result must be passed in with any inversion
// already applied.
bool early_end(u16 flags, int res) {
  u16 rel = flags & TCF_EM_REL_MASK;
  return rel == TCF_EM_REL_END || (rel == TCF_EM_REL_AND && !res) || (rel == TCF_EM_REL_OR && res);
}

int validate_match(struct tcf_proto *tp, struct tcf_ematch *em, const struct nlattr *nla, int idx,
                   u16 nmatches) {
  const struct tcf_ematch_hdr *hdr = (const struct tcf_ematch_hdr *)nla_data(nla);
  int data_len = nla_len(nla) - (int)sizeof(*hdr);
  const u8 *data = (const u8 *)nla_data(nla) + sizeof(*hdr);
  // early_end knows three relations, and the value with all relation bits set is none of them.
  if ((hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK) return -EINVAL;
  if (hdr->kind == TCF_EM_CONTAINER) {
    if (data_len < (int)sizeof(u32)) return -EINVAL;
    u32 ref;
    memcpy(&ref, data, sizeof(ref));
    // Only forward references: evaluation cannot loop.
    if (ref <= (u32)idx || ref >= nmatches) return -EINVAL;
    // With idx 2 and nmatches 5, only 3 and 4 get this far. The ops pointer stays null from the
    // zeroed array, which is what makes this element a container.
    em->data = ref;
  } else {
    const struct tcf_ematch_ops *ops = lookup(hdr->kind);
    if (!ops) {
      // The mutex is released for the load because a module's start-up code may take it itself.
      rtnl_unlock_plain();
      request_module("ematch-kind-%u", (unsigned int)hdr->kind);
      rtnl_lock();
      ops = lookup(hdr->kind);
      if (ops) {
        // The mutex was dropped: the whole request is replayed.
        module_put(ops->owner);
        return -EAGAIN;
      }
      return -ENOENT;
    }
    // The element holds the kind only once its data is in place: an
    // element refused here is never handed to the kind's destroy.
    int err = 0;
    if (ops->datalen && data_len < ops->datalen) {
      err = -EINVAL;
    } else if (ops->change) {
      if (hdr->flags & TCF_EM_SIMPLE)
        err = -EINVAL;
      else
        err = ops->change(tp && tp->chain ? tp->chain->block->net : nullptr, (void *)data, data_len, em);
    } else if (data_len > 0) {
      // A simple element keeps its 32-bit value in the data field itself; otherwise data points to
      // a private copy, as the message does not outlive the request. The flag later tells destroy
      // whether to free and dump what to write.
      if (hdr->flags & TCF_EM_SIMPLE) {
        if (data_len < (int)sizeof(u32)) {
          err = -EINVAL;
        } else {
          u32 v;
          memcpy(&v, data, sizeof(v));
          em->data = v;
        }
      } else {
        void *copy = kmemdup(data, (size_t)data_len, GFP_KERNEL);
        if (!copy)
          err = -ENOBUFS;
        else
          em->data = (unsigned long)copy;
      }
    }
    if (err < 0) {
      // ops is not yet set in the element, so tcf_em_tree_destroy will skip it and the reference
      // has to be returned here.
      module_put(ops->owner);
      return err;
    }
    em->ops = ops;
    em->datalen = (unsigned int)data_len;
  }
  em->matchid = hdr->matchid;
  em->flags = hdr->flags;
  em->net = tp && tp->chain ? tp->chain->block->net : nullptr;
  return 0;
}

}  // namespace

int tcf_em_register(struct tcf_ematch_ops *ops) {
  if (!ops->match) return -EINVAL;
  spin_lock(&ematch_lock);
  struct tcf_ematch_ops *e;
  list_for_each_entry(e, &ematch_ops, link) {
    if ((u16)e->kind == (u16)ops->kind) {
      spin_unlock(&ematch_lock);
      return -EEXIST;
    }
  }
  list_add_tail(&ops->link, &ematch_ops);
  spin_unlock(&ematch_lock);
  return 0;
}

void tcf_em_unregister(struct tcf_ematch_ops *ops) {
  spin_lock(&ematch_lock);
  list_del(&ops->link);
  spin_unlock(&ematch_lock);
}

// Works on partly built trees, since nmatches covers just the elements reached so far, and does
// nothing on a second call because matches is null by then.
void tcf_em_tree_destroy(struct tcf_ematch_tree *tree) {
  if (!tree->matches) return;
  for (int i = 0; i < tree->hdr.nmatches; i++) {
    struct tcf_ematch *em = &tree->matches[i];
    if (!em->ops) continue;
    if (em->ops->destroy)
      em->ops->destroy(em);
    else if (!(em->flags & TCF_EM_SIMPLE))
      kfree((void *)em->data);
    // The reference goes last, since the destroy function may live in that module.
    module_put(em->ops->owner);
  }
  kfree(tree->matches);
  tree->hdr.nmatches = 0;
  tree->matches = nullptr;
}

int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree) {
  memset(tree, 0, sizeof(*tree));
  if (!nla) return 0;
  struct nlattr *tb[TCA_EMATCH_TREE_LIST + 1];
  int err = nla_parse_nested_deprecated(tb, TCA_EMATCH_TREE_LIST, nla, nullptr, nullptr);
  if (err < 0) return -EINVAL;
  struct nlattr *rt_hdr = tb[TCA_EMATCH_TREE_HDR], *rt_list = tb[TCA_EMATCH_TREE_LIST];
  if (!rt_hdr || !rt_list || nla_len(rt_hdr) < (int)sizeof(struct tcf_ematch_tree_hdr)) return -EINVAL;
  memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
  // An empty tree still gets one slot, so matches is non-null for every tree that was accepted
  // with attributes.
  tree->matches = (struct tcf_ematch *)kzalloc(sizeof(struct tcf_ematch) * (tree->hdr.nmatches ? tree->hdr.nmatches : 1),
                                               GFP_KERNEL);
  if (!tree->matches) return -EINVAL;
  int idx = 0;
  const struct nlattr *rt_match = (const struct nlattr *)nla_data(rt_list);
  int list_len = nla_len(rt_list);
  // A failure below destroys only the elements already validated.
  u16 count = tree->hdr.nmatches;
  tree->hdr.nmatches = 0;
  while (nla_ok(rt_match, list_len)) {
    err = -EINVAL;
    // Attribute types must run 1, 2, 3 in step with the array, and the check against count keeps a
    // longer list from writing past its end.
    if (nla_type(rt_match) != idx + 1 || idx >= count ||
        nla_len(rt_match) < (int)sizeof(struct tcf_ematch_hdr))
      goto fail;
    err = validate_match(tp, &tree->matches[idx], rt_match, idx, count);
    tree->hdr.nmatches = (u16)(idx + 1);
    if (err < 0) goto fail;
    idx++;
    rt_match = nla_next(rt_match, &list_len);
  }
  err = -EINVAL;
  // A short list is refused too: a container may name a slot below count that was never filled.
  if (idx != count) goto fail;
  return 0;
fail:
  tcf_em_tree_destroy(tree);
  return err;
}

int tcf_em_tree_dump(struct skbuff *skb, struct tcf_ematch_tree *tree, int tlv) {
  u8 *mark = skb->tail;
  struct nlattr *top = nla_nest_start_noflag(skb, tlv);
  if (!top || nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr)) goto fail;
  {
    // The inner block ends the scope of list before the fail label, since C++ forbids a goto that
    // jumps past an initialisation into its scope.
    struct nlattr *list = nla_nest_start_noflag(skb, TCA_EMATCH_TREE_LIST);
    if (!list) goto fail;
    for (int i = 0; i < tree->hdr.nmatches; i++) {
      struct tcf_ematch *em = &tree->matches[i];
      struct nlattr *entry = (struct nlattr *)skb->tail;
      struct tcf_ematch_hdr hdr = {em->matchid, (u16)(em->ops ? em->ops->kind : TCF_EM_CONTAINER), em->flags, 0};
      if (nla_put(skb, i + 1, sizeof(hdr), &hdr)) goto fail;
      if (em->ops && em->ops->dump) {
        if (em->ops->dump(skb, em) < 0) goto fail;
      } else if (is_container(em) || (em->flags & TCF_EM_SIMPLE)) {
        u32 u = (u32)em->data;
        if (nla_put_nohdr(skb, sizeof(u), &u)) goto fail;
      } else if (em->datalen > 0) {
        if (nla_put_nohdr(skb, (int)em->datalen, (void *)em->data)) goto fail;
      }
      // nla_put sized the attribute for the header alone. The length is rewritten so that it also
      // covers the data appended behind it.
      entry->len = (u16)(skb->tail - (u8 *)entry);
    }
    nla_nest_end(skb, list);
  }
  nla_nest_end(skb, top);
  return 0;
fail:
  nlmsg_trim(skb, mark);
  return -1;
}

// For "A and (B or C)" the array is A/AND, container/END naming 2, B/OR, C/END. If A gives 1,
// index 1 is pushed and the walk goes to 2; B giving 0 leads on to C, whose result ends the
// sub-list. Popping index 1 finds END, so C's result is returned. An empty tree gives 0.
int __tcf_em_tree_match(struct skbuff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info) {
  int stack[CONFIG_NET_EMATCH_STACK];
  int stackp = 0, match_idx = 0, res = 0;
proceed:
  while (match_idx < tree->hdr.nmatches) {
    struct tcf_ematch *cur = &tree->matches[match_idx];
    if (is_container(cur)) {
      if (stackp >= CONFIG_NET_EMATCH_STACK) {
        if (net_ratelimit()) pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
        return -1;
      }
      stack[stackp++] = match_idx;
      match_idx = (int)cur->data;
      continue;
    }
    res = cur->ops->match(skb, cur, info) ? 1 : 0;
    if (cur->flags & TCF_EM_INVERT) res = !res;
    if (early_end(cur->flags, res)) break;
    match_idx++;
  }
  while (stackp > 0) {
    match_idx = stack[--stackp];
    struct tcf_ematch *cur = &tree->matches[match_idx];
    // The sub-list's result stands in for the container, so the container's own inversion and
    // relation apply only now. If that settles the enclosing list as well, the loop pops the next
    // level up.
    if (cur->flags & TCF_EM_INVERT) res = !res;
    if (early_end(cur->flags, res)) continue;
    match_idx++;
    goto proceed;
  }
  return res;
}
