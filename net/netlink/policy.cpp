// Attribute policies described as netlink attributes: the dump of every
// policy a generic-netlink family uses (nested policies linked by their
// index in the dump), and the description of one rejected attribute's
// entry in an error acknowledgement.
#include "net/genetlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Stored pairs have a non-null policy and a non-zero maxtype, so a null policy marks an unused
// slot. The array behind policy must hold maxtype + 1 elements, since the walks read 0 to maxtype
// inclusive.
struct policy_dump_entry {
  const struct nla_policy *policy;
  unsigned int maxtype;
};

// Used slots are packed at the front of policies, and a slot's position is the index sent in the
// dump. Growing moves the whole block, so pointers into it do not survive policy_dump_add_one.
// policy_idx and attr_idx are the resume point of policy_dump_write_next and start at zero through
// kzalloc.
struct policy_dump_state {
  unsigned int policy_idx;
  unsigned int attr_idx;
  unsigned int n_alloc;
  struct policy_dump_entry policies[];
};

namespace {

constexpr unsigned int INITIAL_POLICIES_ALLOC = 10;

size_t state_size(unsigned int n) {
  return sizeof(struct policy_dump_state) + n * sizeof(struct policy_dump_entry);
}

// Adds one {policy, maximum type} unless present, growing by 10 entries.
int policy_dump_add_one(struct policy_dump_state **statep, const struct nla_policy *policy, unsigned int maxtype) {
  if (!policy || !maxtype) return 0;
  struct policy_dump_state *state = *statep;
  // The first empty slot ends the search because used slots have no gaps. The same policy with
  // another maxtype counts as a separate entry.
  for (unsigned int i = 0; i < state->n_alloc; i++) {
    if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype) return 0;
    if (!state->policies[i].policy) {
      state->policies[i] = {policy, maxtype};
      return 0;
    }
  }
  unsigned int n = state->n_alloc + INITIAL_POLICIES_ALLOC;
  // Zeroed memory leaves the new tail slots null, which the scans rely on. With 10 slots full, the
  // eleventh pair goes to index 10 and slots 11 to 19 stay empty. On failure the old state is
  // untouched and still belongs to the caller.
  auto *grown = (struct policy_dump_state *)kzalloc(state_size(n), GFP_KERNEL);
  if (!grown) return -ENOMEM;
  memcpy(grown, state, state_size(state->n_alloc));
  grown->policies[state->n_alloc] = {policy, maxtype};
  grown->n_alloc = n;
  kfree(state);
  *statep = grown;
  return 0;
}

u32 attr_kind(u8 type) {
  switch (type) {
  case NLA_FLAG: return NL_ATTR_TYPE_FLAG;
  case NLA_U8: return NL_ATTR_TYPE_U8;
  case NLA_U16: return NL_ATTR_TYPE_U16;
  case NLA_U32: return NL_ATTR_TYPE_U32;
  case NLA_U64:
  case NLA_MSECS: return NL_ATTR_TYPE_U64;
  case NLA_S8: return NL_ATTR_TYPE_S8;
  case NLA_S16: return NL_ATTR_TYPE_S16;
  case NLA_S32: return NL_ATTR_TYPE_S32;
  case NLA_S64: return NL_ATTR_TYPE_S64;
  case NLA_BINARY: return NL_ATTR_TYPE_BINARY;
  case NLA_STRING: return NL_ATTR_TYPE_STRING;
  case NLA_NUL_STRING: return NL_ATTR_TYPE_NUL_STRING;
  case NLA_NESTED: return NL_ATTR_TYPE_NESTED;
  case NLA_NESTED_ARRAY: return NL_ATTR_TYPE_NESTED_ARRAY;
  case NLA_BITFIELD32: return NL_ATTR_TYPE_BITFIELD32;
  default: return 0;
  }
}

// Writes the description of entry pt as the nested attribute nestattr;
// with a state, nested policies are given by their index in the dump.
int policy_dump_describe(struct policy_dump_state *state, struct skbuff *skb, const struct nla_policy *pt,
                         int nestattr) {
  // -ENODATA means nothing was written and the entry has no description; policy_dump_write_next
  // skips it, whereas -ENOBUFS makes it stop and keep its position.
  if (pt->type == NLA_UNSPEC || pt->type == NLA_REJECT || pt->type > NLA_TYPE_MAX) return -ENODATA;
  struct nlattr *attr = nla_nest_start(skb, nestattr);
  if (!attr) return -ENOBUFS;
  bool ok = true;
  switch (pt->type) {
  case NLA_NESTED:
  case NLA_NESTED_ARRAY:
    // The pairs left out here are the ones policy_dump_add_one ignores, so a lookup in a state
    // built by policy_dump_add finds its entry.
    if (state && pt->nested_policy && pt->len) {
      ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
                        (u32)policy_dump_index(state, pt->nested_policy, pt->len)) &&
           !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len);
    }
    break;
  case NLA_U8:
  case NLA_U16:
  case NLA_U32:
  case NLA_U64:
  case NLA_MSECS:
    if (pt->validation == NLA_VALIDATE_MASK) {
      ok = !nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask, NL_POLICY_TYPE_ATTR_PAD);
    } else {
      struct nla_range range;
      nla_get_range_unsigned(pt, &range);
      ok = !nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, range.umin, NL_POLICY_TYPE_ATTR_PAD) &&
           !nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, range.umax, NL_POLICY_TYPE_ATTR_PAD);
    }
    break;
  case NLA_S8:
  case NLA_S16:
  case NLA_S32:
  case NLA_S64: {
    struct nla_range range;
    nla_get_range_signed(pt, &range);
    ok = !nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, range.smin, NL_POLICY_TYPE_ATTR_PAD) &&
         !nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, range.smax, NL_POLICY_TYPE_ATTR_PAD);
    break;
  }
  case NLA_BITFIELD32:
    ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid);
    break;
  case NLA_STRING:
  case NLA_NUL_STRING:
  case NLA_BINARY:
    if (pt->validation == NLA_VALIDATE_RANGE || pt->validation == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
      struct nla_range range;
      nla_get_range_unsigned(pt, &range);
      // Bounds that restrict nothing are omitted: a range of 2 to 40 sends both lengths, 0 to 40
      // sends only the maximum.
      if (range.umin) ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, (u32)range.umin);
      if (ok && range.umax < 0xffff) ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, (u32)range.umax);
    } else if (pt->len) {
      ok = !nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len);
    }
    break;
  default: break;  // a flag carries nothing more
  }
  // A failed put above short-circuits this one, and the cancel trims the whole nest, so no partial
  // description stays in the buffer.
  if (!ok || nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, attr_kind(pt->type))) {
    nla_nest_cancel(skb, attr);
    return -ENOBUFS;
  }
  nla_nest_end(skb, attr);
  // The length is final only once the nest has been ended.
  WARN_ON(attr->len > policy_dump_size_estimate(pt));
  return 0;
}

} // namespace

// Creates the state on first use. After an error *statep may still hold what was gathered, so the
// caller has to free it in that case too.
int policy_dump_add(struct policy_dump_state **statep, const struct nla_policy *policy, unsigned int maxtype) {
  if (!*statep) {
    *statep = (struct policy_dump_state *)kzalloc(state_size(INITIAL_POLICIES_ALLOC), GFP_KERNEL);
    if (!*statep) return -ENOMEM;
    (*statep)->n_alloc = INITIAL_POLICIES_ALLOC;
  }
  int err = policy_dump_add_one(statep, policy, maxtype);
  if (err) return err;
  // Close the set under nesting, breadth first: entries added here are walked in turn.
  for (unsigned int i = 0; i < (*statep)->n_alloc && (*statep)->policies[i].policy; i++) {
    // Both fields are copied out because policy_dump_add_one may free this block and replace
    // *statep. A policy that nests itself ends the walk too, since its pair is already present.
    const struct nla_policy *pol = (*statep)->policies[i].policy;
    unsigned int max = (*statep)->policies[i].maxtype;
    for (unsigned int type = 0; type <= max; type++) {
      if (pol[type].type != NLA_NESTED && pol[type].type != NLA_NESTED_ARRAY) continue;
      err = policy_dump_add_one(statep, pol[type].nested_policy, pol[type].len);
      if (err) return err;
    }
  }
  return 0;
}

// Index 0 is also a valid result, so the warning is the only sign of a miss.
int policy_dump_index(struct policy_dump_state *state, const struct nla_policy *policy, unsigned int maxtype) {
  if (WARN_ON(!policy || !maxtype)) return 0;
  for (unsigned int i = 0; i < state->n_alloc; i++)
    if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype) return (int)i;
  WARN_ON(1);
  return 0;
}

// Can be true when only entries without a description remain; policy_dump_write_next then returns
// -ENODATA.
bool policy_dump_has_more(struct policy_dump_state *state) {
  return state->policy_idx < state->n_alloc && state->policies[state->policy_idx].policy;
}

// Writes one attribute description per successful call, wrapped in a nest whose type is the policy
// index, and stores the position for the next call.
int policy_dump_write_next(struct skbuff *skb, struct policy_dump_state *state) {
  if (!policy_dump_has_more(state)) return -ENODATA;
  for (;;) {
    const struct policy_dump_entry *entry = &state->policies[state->policy_idx];
    struct nlattr *policy = nla_nest_start(skb, (int)state->policy_idx);
    if (!policy) return -ENOBUFS;
    int err = policy_dump_describe(state, skb, &entry->policy[state->attr_idx], (int)state->attr_idx);
    if (err == -ENOBUFS) {
      // Tried again, whole, in the next buffer.
      nla_nest_cancel(skb, policy);
      return -ENOBUFS;
    }
    if (err)
      nla_nest_cancel(skb, policy);
    else
      nla_nest_end(skb, policy);
    // Skipped entries advance the position as well. With maxtype 3, attributes 0 to 3 are visited
    // before the next policy starts at 0.
    if (++state->attr_idx > entry->maxtype) {
      state->attr_idx = 0;
      state->policy_idx++;
    }
    if (!err) return 0;
    if (!policy_dump_has_more(state)) return -ENODATA;
  }
}

void policy_dump_free(struct policy_dump_state *state) { kfree(state); }

// Upper bounds, nest header included. An integer takes 4 for the nest, 8 for the type and 12 for
// each of two 64-bit values, 36 in all, or 44 with two 4-byte pads, within 48. A string needs at
// most 4 + 8 + 8 + 8 = 28 of its 32.
int policy_dump_size_estimate(const struct nla_policy *pt) {
  switch (pt->type) {
  case NLA_UNSPEC:
  case NLA_REJECT: return 0;
  case NLA_FLAG: return 16;
  case NLA_BITFIELD32: return 24;
  case NLA_STRING:
  case NLA_NUL_STRING:
  case NLA_BINARY:
  case NLA_NESTED:
  case NLA_NESTED_ARRAY: return 32;
  default: return 48;  // integers and millisecond values
  }
}

int policy_dump_write_attr(struct skbuff *skb, const struct nla_policy *pt, int nestattr) {
  return policy_dump_describe(nullptr, skb, pt, nestattr);
}
