// The conversion of a filter's actions into the entries of a flow-offload
// rule for drivers: one entry per action (one per edit key for a packet
// edit), chosen by the action's kind id and the parameters its kind keeps
// in the records of net/tc_act.h, and the release of what the entries hold.
#include "net/flow_offload.h"
#include "net/tc_act.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Converts a filter's actions into self-contained entries a driver can read, and later releases
// them. tc_setup_flow_action walks the actions with a running index; convert_one stamps the common
// fields on the entry at that index and fills in what the kind needs. Whatever an entry owns is
// recorded on the entry itself, as a cookie and as a destructor with its argument, so the release
// needs no knowledge of the kind. The entry array must arrive zeroed and sized by
// tcf_exts_num_actions, because the release visits every slot, filled or not.
void free_copy(void *priv) { kfree(priv); }

// Id 0 is treated like a gact: such an action carries nothing but its control verdict.
bool verdict_is_plain(u32 id) { return id == 0 || id == TCA_ID_GACT; }

// Fills the entry for an action of one entry; 0, -95 for what offload
// cannot express, -12 or -22.
int fill_entry(struct flow_action_entry *entry, struct tc_action *act) {
  const u32 id = act->ops->id;
  if (verdict_is_plain(id)) {
    int verdict = act->tcfa_action;
    if (verdict == TC_ACT_OK) {
      entry->id = FLOW_ACTION_ACCEPT;
    } else if (verdict == TC_ACT_SHOT) {
      entry->id = FLOW_ACTION_DROP;
    } else if (verdict == TC_ACT_TRAP) {
      entry->id = FLOW_ACTION_TRAP;
    } else if (tc_act_ext_cmp(verdict, TC_ACT_GOTO_CHAIN)) {
      entry->id = FLOW_ACTION_GOTO;
      // The chain number shares the word with the opcode, so it is masked out: TC_ACT_GOTO_CHAIN |
      // 5 gives chain_index 5.
      entry->chain_index = (u32)verdict & TC_ACT_EXT_VAL_MASK;
    } else {
      return -EOPNOTSUPP;
    }
    return 0;
  }
  switch (id) {
  case TCA_ID_MIRRED: {
    static const flow_action_id ids[] = {FLOW_ACTION_REDIRECT, FLOW_ACTION_MIRRED, FLOW_ACTION_REDIRECT_INGRESS,
                                         FLOW_ACTION_MIRRED_INGRESS};
    int op = ((struct tcf_mirred *)act)->eaction;
    // The operation indexes ids after subtracting one, so the range test must come first;
    // operation 3 picks ids[2], the ingress redirect.
    if (op < 1 || op > 4 || !act->ops->get_dev) return -EOPNOTSUPP;
    entry->id = ids[op - 1];
    // get_dev also receives the destructor slot, so the kind decides how its device is released;
    // the device itself becomes the destructor's argument.
    entry->dev = act->ops->get_dev(act, &entry->destructor);
    entry->destructor_priv = entry->dev;
    return 0;
  }
  case TCA_ID_VLAN: {
    const struct tcf_vlan *v = (const struct tcf_vlan *)act;
    if (v->action == 1) {
      entry->id = FLOW_ACTION_VLAN_POP;
      return 0;
    }
    if (v->action != 2 && v->action != 3) return -EOPNOTSUPP;
    entry->id = v->action == 2 ? FLOW_ACTION_VLAN_PUSH : FLOW_ACTION_VLAN_MANGLE;
    entry->vlan.vid = v->vid;
    entry->vlan.proto = v->proto;
    entry->vlan.prio = v->prio;
    return 0;
  }
  case TCA_ID_TUNNEL_KEY: {
    const struct tcf_tunnel_key *k = (const struct tcf_tunnel_key *)act;
    if (k->action == 2) {
      entry->id = FLOW_ACTION_TUNNEL_DECAP;
      return 0;
    }
    if (k->action != 1 || !k->tunnel_info) return -EOPNOTSUPP;
    // The entry gets its own copy, so its tunnel data does not depend on the action's buffer
    // staying in place. The allocation must not sleep, since tc_setup_flow_action has bottom
    // halves disabled here.
    void *copy = kmemdup(k->tunnel_info, k->tunnel_info_len, GFP_ATOMIC);
    if (!copy) return -ENOMEM;
    entry->id = FLOW_ACTION_TUNNEL_ENCAP;
    entry->tunnel = copy;
    entry->destructor = free_copy;
    entry->destructor_priv = copy;
    return 0;
  }
  case TCA_ID_CSUM:
    entry->id = FLOW_ACTION_CSUM;
    entry->csum_flags = ((const struct tcf_csum *)act)->update_flags;
    return 0;
  case TCA_ID_SKBEDIT: {
    const struct tcf_skbedit *e = (const struct tcf_skbedit *)act;
    // The flags are compared whole, not tested bit by bit: an entry expresses a single edit, so an
    // action that sets both mark and priority matches no branch and is refused.
    if (e->flags == SKBEDIT_F_MARK) {
      entry->id = FLOW_ACTION_MARK;
      entry->mark = e->mark;
    } else if (e->flags == SKBEDIT_F_PTYPE) {
      entry->id = FLOW_ACTION_PTYPE;
      entry->ptype = e->ptype;
    } else if (e->flags == SKBEDIT_F_PRIORITY) {
      entry->id = FLOW_ACTION_PRIORITY;
      entry->priority = e->priority;
    } else {
      return -EOPNOTSUPP;
    }
    return 0;
  }
  case TCA_ID_SAMPLE: {
    const struct tcf_sample *s = (const struct tcf_sample *)act;
    if (!act->ops->get_psample_group) return -EOPNOTSUPP;
    entry->id = FLOW_ACTION_SAMPLE;
    entry->sample.trunc_size = s->trunc_size;
    entry->sample.truncate = s->truncate;
    entry->sample.rate = s->rate;
    // As with a mirred device, the kind supplies the release function through the destructor slot
    // and the group is passed back to it.
    entry->sample.psample_group = act->ops->get_psample_group(act, &entry->destructor);
    entry->destructor_priv = entry->sample.psample_group;
    return 0;
  }
  case TCA_ID_POLICE: {
    const struct tcf_police *p = (const struct tcf_police *)act;
    entry->id = FLOW_ACTION_POLICE;
    // The burst is kept as time and handed over as bytes: 1000000 ns at 125000000 bytes per second
    // gives 125000 bytes.
    entry->police.burst = (u32)div_u64(p->burst_ns * p->rate_bytes_ps, 1000000000u);
    entry->police.rate_bytes_ps = p->rate_bytes_ps;
    entry->police.mtu = p->mtu;
    entry->police.index = act->tcfa_index;
    return 0;
  }
  case TCA_ID_CT: {
    const struct tcf_ct *c = (const struct tcf_ct *)act;
    entry->id = FLOW_ACTION_CT;
    entry->ct.action = c->action;
    entry->ct.zone = c->zone;
    entry->ct.flow_table = c->flow_table;
    return 0;
  }
  case TCA_ID_MPLS: {
    const struct tcf_mpls *m = (const struct tcf_mpls *)act;
    if (m->action == 1) {
      entry->id = FLOW_ACTION_MPLS_POP;
      entry->mpls.proto = m->proto;
      return 0;
    }
    if (m->action != 2 && m->action != 3) return -EOPNOTSUPP;
    entry->id = m->action == 2 ? FLOW_ACTION_MPLS_PUSH : FLOW_ACTION_MPLS_MANGLE;
    entry->mpls.label = m->label;
    // Only pop and push carry a protocol; a mangle leaves the entry's field as it was.
    if (m->action == 2) entry->mpls.proto = m->proto;
    entry->mpls.tc = m->tc;
    entry->mpls.bos = m->bos;
    entry->mpls.ttl = m->ttl;
    return 0;
  }
  case TCA_ID_GATE: {
    const struct tcf_gate *g = (const struct tcf_gate *)act;
    u32 listed = 0;
    const struct tcf_gate_entry *ge;
    list_for_each_entry(ge, &g->entries, list) listed++;
    // The list is counted before anything is allocated because the copy loop below is bounded by
    // the list, while the array is sized by num_entries; a mismatch would write past the array.
    if (listed != g->num_entries || g->num_entries >= 0x10000000u) return -EINVAL;
    struct flow_gate_entry *copy = nullptr;
    if (g->num_entries) {
      copy = (struct flow_gate_entry *)kcalloc(g->num_entries, sizeof(*copy), GFP_ATOMIC);
      if (!copy) return -EINVAL;
      u32 i = 0;
      list_for_each_entry(ge, &g->entries, list) copy[i++] = {ge->index, ge->gate_state, ge->interval, ge->maxoctets};
    }
    entry->id = FLOW_ACTION_GATE;
    entry->gate.index = act->tcfa_index;
    entry->gate.prio = g->prio;
    entry->gate.basetime = g->base_time;
    entry->gate.cycletime = g->cycle_time;
    entry->gate.cycletimeext = g->cycle_time_ext;
    entry->gate.num_entries = g->num_entries;
    entry->gate.entries = copy;
    // With an empty list the copy is null, and the destructor is still set, since kfree accepts
    // null.
    entry->destructor = free_copy;
    entry->destructor_priv = copy;
    return 0;
  }
  default:
    return -EOPNOTSUPP;
  }
}

// The statistics an entry allows: the action's request, none asked meaning
// disabled.
u32 entry_hw_stats(const struct tc_action *act) {
  // A value out of range only warns; it is still passed on unchanged.
  WARN_ON(act->hw_stats > TCA_ACT_HW_STATS_ANY);
  return act->hw_stats ? act->hw_stats : FLOW_ACTION_HW_STATS_DISABLED;
}

// Puts the cookie copy and statistics type on n entries from `at`; -12
// when a copy fails.
int entry_common(struct flow_action *flow_action, unsigned int at, unsigned int n, struct tc_action *act) {
  // The second bound matters for packet edits, where n is the number of keys; slots past the array
  // are never touched.
  for (unsigned int k = 0; k < n && at + k < flow_action->num_entries; k++) {
    struct flow_action_entry *entry = &flow_action->entries[at + k];
    entry->hw_stats = entry_hw_stats(act);
    struct tc_cookie *c = rcu_dereference(act->act_cookie);
    if (c) {
      entry->cookie = flow_action_cookie_create(c->data, c->len, GFP_ATOMIC);
      if (!entry->cookie) return -ENOMEM;
    }
  }
  return 0;
}

// Advances *at by the slots the action uses: a packet edit with three keys starting at 2 fills 2,
// 3 and 4 and leaves 5. Some error returns leave *at unmoved, which is harmless because the caller
// stops at the first error.
int convert_one(struct flow_action *flow_action, unsigned int *at, struct tc_action *act) {
  if (act->ops->id == TCA_ID_PEDIT) {
    const struct tcf_pedit *p = (const struct tcf_pedit *)act;
    if (!p->keys_ex) return -EOPNOTSUPP;
    for (u32 k = 0; k < p->nkeys; k++) {
      if (*at + k >= flow_action->num_entries) return -EINVAL;
      struct flow_action_entry *entry = &flow_action->entries[*at + k];
      // Command 0 overwrites and 1 adds; there is no entry for anything higher.
      if (p->keys_ex[k].cmd > 1) return -EOPNOTSUPP;
      entry->id = p->keys_ex[k].cmd == 0 ? FLOW_ACTION_MANGLE : FLOW_ACTION_ADD;
      entry->mangle.htype = p->keys_ex[k].htype;
      entry->mangle.offset = p->keys[k].off;
      entry->mangle.mask = p->keys[k].mask;
      entry->mangle.val = p->keys[k].val;
    }
    int err = entry_common(flow_action, *at, p->nkeys, act);
    *at += p->nkeys;
    return err;
  }
  if (*at >= flow_action->num_entries) return -EINVAL;
  // The cookie goes on first; if the kind is then refused, the entry already holds it and the
  // caller's cleanup releases it.
  int err = entry_common(flow_action, *at, 1, act);
  if (!err) err = fill_entry(&flow_action->entries[*at], act);
  (*at)++;
  return err;
}

}  // namespace

// Must count the way convert_one consumes slots: a gact, a pedit with three keys and a mirred need
// 1 + 3 + 1 = 5 entries.
unsigned int tcf_exts_num_actions(struct tcf_exts *exts) {
  unsigned int n = 0;
  for (int i = 0; i < exts->nr_actions && i < TCA_ACT_MAX_PRIO; i++) {
    const struct tc_action *act = exts->actions[i];
    if (act->ops->id == TCA_ID_PEDIT)
      n += ((const struct tcf_pedit *)act)->nkeys;
    else
      n++;
  }
  return n;
}

int tc_setup_flow_action(struct flow_action *flow_action, const struct tcf_exts *exts) {
  if (!exts) return 0;
  unsigned int at = 0;
  int err = 0;
  for (int i = 0; i < exts->nr_actions && i < TCA_ACT_MAX_PRIO; i++) {
    // Bottom halves are disabled per action rather than around the whole loop, which keeps each
    // such section short; it also covers the reads of the action's parameters and cookie.
    local_bh_disable();
    err = convert_one(flow_action, &at, exts->actions[i]);
    local_bh_enable();
    if (err) break;
  }
  // Earlier actions may already own copies or references, so a failure releases the whole array
  // and the caller gets nothing to free.
  if (err) tc_cleanup_flow_action(flow_action);
  return err;
}

void tc_cleanup_flow_action(struct flow_action *flow_action) {
  for (unsigned int i = 0; i < flow_action->num_entries; i++) {
    struct flow_action_entry *entry = &flow_action->entries[i];
    flow_action_cookie_destroy((struct flow_action_cookie *)entry->cookie);
    // The cookie and destructor are cleared once used, so a repeated cleanup of the same array
    // does not release them twice.
    entry->cookie = nullptr;
    if (entry->destructor) entry->destructor(entry->destructor_priv);
    entry->destructor = nullptr;
  }
}
