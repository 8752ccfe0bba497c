// Flow offload: rule allocation and the match accessors, action cookies,
// block callback records and the simple one-callback bind, and the
// registry of indirect callbacks with the devices whose blocks were bound
// through it.
#include "net/flow_offload.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// ---- rules ---------------------------------------------------------------------------------------------

struct flow_rule *flow_rule_alloc(unsigned int num_actions) {
  constexpr size_t entry = sizeof(struct flow_action_entry);
  if (num_actions > ((size_t)-1 - sizeof(struct flow_rule)) / entry) return nullptr;
  auto *rule = (struct flow_rule *)kzalloc(sizeof(struct flow_rule) + num_actions * entry, GFP_KERNEL);
  if (!rule) return nullptr;
  rule->action.num_entries = num_actions;
  for (unsigned int i = 0; i < num_actions; i++) rule->action.entries[i].hw_stats = FLOW_ACTION_HW_STATS_DONT_CARE;
  return rule;
}

namespace {

void match_at(const struct flow_rule *rule, enum flow_dissector_key_id id, struct flow_match_result *out) {
  const struct flow_match *m = &rule->match;
  out->key = skb_flow_dissector_target(m->dissector, id, m->key);
  out->mask = skb_flow_dissector_target(m->dissector, id, m->mask);
}

}  // namespace

#define FLOW_RULE_MATCH(name, id) \
  void flow_rule_match_##name(const struct flow_rule *rule, struct flow_match_result *out) { match_at(rule, id, out); }

FLOW_RULE_MATCH(control, FLOW_DISSECTOR_KEY_CONTROL)
FLOW_RULE_MATCH(basic, FLOW_DISSECTOR_KEY_BASIC)
FLOW_RULE_MATCH(ipv4_addrs, FLOW_DISSECTOR_KEY_IPV4_ADDRS)
FLOW_RULE_MATCH(ipv6_addrs, FLOW_DISSECTOR_KEY_IPV6_ADDRS)
FLOW_RULE_MATCH(ports, FLOW_DISSECTOR_KEY_PORTS)
FLOW_RULE_MATCH(icmp, FLOW_DISSECTOR_KEY_ICMP)
FLOW_RULE_MATCH(eth_addrs, FLOW_DISSECTOR_KEY_ETH_ADDRS)
FLOW_RULE_MATCH(vlan, FLOW_DISSECTOR_KEY_VLAN)
FLOW_RULE_MATCH(enc_keyid, FLOW_DISSECTOR_KEY_ENC_KEYID)
FLOW_RULE_MATCH(enc_ipv4_addrs, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)
FLOW_RULE_MATCH(enc_ipv6_addrs, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)
FLOW_RULE_MATCH(enc_control, FLOW_DISSECTOR_KEY_ENC_CONTROL)
FLOW_RULE_MATCH(enc_ports, FLOW_DISSECTOR_KEY_ENC_PORTS)
FLOW_RULE_MATCH(mpls, FLOW_DISSECTOR_KEY_MPLS)
FLOW_RULE_MATCH(tcp, FLOW_DISSECTOR_KEY_TCP)
FLOW_RULE_MATCH(ip, FLOW_DISSECTOR_KEY_IP)
FLOW_RULE_MATCH(cvlan, FLOW_DISSECTOR_KEY_CVLAN)
FLOW_RULE_MATCH(enc_ip, FLOW_DISSECTOR_KEY_ENC_IP)
FLOW_RULE_MATCH(enc_opts, FLOW_DISSECTOR_KEY_ENC_OPTS)
FLOW_RULE_MATCH(meta, FLOW_DISSECTOR_KEY_META)
FLOW_RULE_MATCH(ct, FLOW_DISSECTOR_KEY_CT)

#undef FLOW_RULE_MATCH

struct flow_action_cookie *flow_action_cookie_create(const void *data, unsigned int len, gfp_t gfp) {
  auto *cookie = (struct flow_action_cookie *)kmalloc(sizeof(struct flow_action_cookie) + len, gfp);
  if (!cookie) return nullptr;
  cookie->cookie_len = len;
  memcpy(cookie->cookie, data, len);
  return cookie;
}

void flow_action_cookie_destroy(struct flow_action_cookie *cookie) { kfree(cookie); }

// ---- block callbacks -----------------------------------------------------------------------------------

struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
                                          void (*release)(void *cb_priv)) {
  auto *b = (struct flow_block_cb *)kzalloc(sizeof(struct flow_block_cb), GFP_KERNEL);
  if (!b) return (struct flow_block_cb *)ERR_PTR(-ENOMEM);
  b->cb = cb;
  b->cb_ident = cb_ident;
  b->cb_priv = cb_priv;
  b->release = release;
  return b;
}

void flow_block_cb_free(struct flow_block_cb *b) {
  if (b->release) b->release(b->cb_priv);
  kfree(b);
}

struct flow_block_cb *flow_block_cb_lookup(struct flow_block *block, flow_setup_cb_t *cb, void *cb_ident) {
  struct flow_block_cb *b;
  list_for_each_entry(b, &block->cb_list, list) {
    if (b->cb == cb && b->cb_ident == cb_ident) return b;
  }
  return nullptr;
}

void *flow_block_cb_priv(struct flow_block_cb *b) { return b->cb_priv; }
void flow_block_cb_incref(struct flow_block_cb *b) { b->refcnt++; }
unsigned int flow_block_cb_decref(struct flow_block_cb *b) { return --b->refcnt; }

bool flow_block_cb_is_busy(flow_setup_cb_t *cb, void *cb_ident, struct list_head *driver_block_list) {
  struct flow_block_cb *b;
  list_for_each_entry(b, driver_block_list, driver_list) {
    if (b->cb == cb && b->cb_ident == cb_ident) return true;
  }
  return false;
}

int flow_block_cb_setup_simple(struct flow_block_offload *f, struct list_head *driver_list, flow_setup_cb_t *cb,
                               void *cb_ident, void *cb_priv, bool ingress_only) {
  if (ingress_only && f->binder_type != FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS) return -EOPNOTSUPP;
  f->driver_block_list = driver_list;
  struct flow_block_cb *b;
  switch (f->command) {
    case FLOW_BLOCK_BIND:
      if (flow_block_cb_is_busy(cb, cb_ident, driver_list)) return -EBUSY;
      b = flow_block_cb_alloc(cb, cb_ident, cb_priv, nullptr);
      if (IS_ERR(b)) return PTR_ERR(b);
      flow_block_cb_add(b, f);
      list_add_tail(&b->driver_list, driver_list);
      return 0;
    case FLOW_BLOCK_UNBIND:
      b = flow_block_cb_lookup(f->block, cb, cb_ident);
      if (!b) return -ENOENT;
      flow_block_cb_remove(b, f);
      list_del(&b->driver_list);
      return 0;
    default:
      return -EOPNOTSUPP;
  }
}

// ---- indirect offload ----------------------------------------------------------------------------------

namespace {

struct flow_indr_dev {
  struct list_head list;
  flow_indr_block_bind_cb_t *cb;
  void *cb_priv;
  unsigned int refcnt;
};

// A device whose block was bound through the indirect callbacks, kept so
// that a driver registering later hears of it.
struct flow_indir_dev_info {
  void *data;
  struct net_device *dev;
  struct Qdisc *sch;
  int type;
  flow_indr_cleanup_t *cleanup;
  struct list_head list;
  enum flow_block_command command;
  int binder_type;
  struct list_head *cb_list;  // the bound block's callback list
};

DEFINE_MUTEX(indr_block_lock);
LIST_HEAD(indr_dev_list);
LIST_HEAD(indr_block_cb_list);
LIST_HEAD(indr_dev_info_list);

void replay_bound_blocks(struct flow_indr_dev *indr) {
  struct flow_indir_dev_info *info;
  list_for_each_entry(info, &indr_dev_info_list, list) {
    struct flow_block_offload bo = {};
    bo.command = info->command;
    bo.binder_type = info->binder_type;
    INIT_LIST_HEAD(&bo.cb_list);
    indr->cb(info->dev, info->sch, indr->cb_priv, info->type, &bo, info->data, info->cleanup);
    list_splice(&bo.cb_list, info->cb_list);
  }
}

struct flow_indir_dev_info *find_info(void *data) {
  struct flow_indir_dev_info *info;
  list_for_each_entry(info, &indr_dev_info_list, list) {
    if (info->data == data) return info;
  }
  return nullptr;
}

void remember_device(struct net_device *dev, struct Qdisc *sch, int type, void *data, flow_indr_cleanup_t *cleanup,
                     struct flow_block_offload *bo) {
  // Callbacks a later driver adds join the block's list directly, as the
  // request that bound it is gone by then.
  if (!bo->block || find_info(data)) return;
  auto *info = (struct flow_indir_dev_info *)kzalloc(sizeof(struct flow_indir_dev_info), GFP_KERNEL);
  if (!info) return;
  info->data = data;
  info->dev = dev;
  info->sch = sch;
  info->type = type;
  info->cleanup = cleanup;
  info->command = bo->command;
  info->binder_type = bo->binder_type;
  info->cb_list = &bo->block->cb_list;
  list_add(&info->list, &indr_dev_info_list);
}

void forget_device(void *data) {
  struct flow_indir_dev_info *info = find_info(data);
  if (!info) return;
  list_del(&info->list);
  kfree(info);
}

}  // namespace

int flow_indr_dev_register(flow_indr_block_bind_cb_t *cb, void *cb_priv) {
  mutex_guard g(&indr_block_lock);
  struct flow_indr_dev *indr;
  list_for_each_entry(indr, &indr_dev_list, list) {
    if (indr->cb == cb && indr->cb_priv == cb_priv) {
      indr->refcnt++;
      return 0;
    }
  }
  indr = (struct flow_indr_dev *)kzalloc(sizeof(struct flow_indr_dev), GFP_KERNEL);
  if (!indr) return -ENOMEM;
  indr->cb = cb;
  indr->cb_priv = cb_priv;
  indr->refcnt = 1;
  list_add(&indr->list, &indr_dev_list);
  replay_bound_blocks(indr);
  return 0;
}

void flow_indr_dev_unregister(flow_indr_block_bind_cb_t *cb, void *cb_priv, void (*release)(void *cb_priv)) {
  struct flow_indr_dev *indr, *found = nullptr;
  LIST_HEAD(cleanup_list);
  mutex_lock(&indr_block_lock);
  list_for_each_entry(indr, &indr_dev_list, list) {
    if (indr->cb == cb && indr->cb_priv == cb_priv && --indr->refcnt == 0) {
      found = indr;
      break;
    }
  }
  if (!found) {
    mutex_unlock(&indr_block_lock);
    return;
  }
  list_del(&found->list);
  struct flow_block_cb *b, *next;
  list_for_each_entry_safe(b, next, &indr_block_cb_list, indr.list) {
    if (b->release == release && b->indr.cb_priv == cb_priv) list_move(&b->indr.list, &cleanup_list);
  }
  mutex_unlock(&indr_block_lock);
  list_for_each_entry_safe(b, next, &cleanup_list, indr.list) {
    list_del(&b->indr.list);
    b->indr.cleanup(b);
  }
  kfree(found);
}

void flow_indr_block_cb_unlink(struct flow_block_cb *b) {
  mutex_guard g(&indr_block_lock);
  list_del_init(&b->indr.list);
}

struct flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
                                               void (*release)(void *cb_priv), struct flow_block_offload *bo,
                                               struct net_device *dev, struct Qdisc *sch, void *data,
                                               void *indr_cb_priv, flow_indr_cleanup_t *cleanup) {
  struct flow_block_cb *b = flow_block_cb_alloc(cb, cb_ident, cb_priv, release);
  if (IS_ERR(b)) return b;
  b->indr.binder_type = bo->binder_type;
  b->indr.data = data;
  b->indr.cb_priv = indr_cb_priv;
  b->indr.dev = dev;
  b->indr.sch = sch;
  b->indr.cleanup = cleanup;
  list_add(&b->indr.list, &indr_block_cb_list);
  return b;
}

int flow_indr_dev_setup_offload(struct net_device *dev, struct Qdisc *sch, int type, void *data,
                                struct flow_block_offload *bo, flow_indr_cleanup_t *cleanup) {
  mutex_lock(&indr_block_lock);
  if (bo->command == FLOW_BLOCK_BIND)
    remember_device(dev, sch, type, data, cleanup, bo);
  else if (bo->command == FLOW_BLOCK_UNBIND)
    forget_device(data);
  struct flow_indr_dev *indr;
  list_for_each_entry(indr, &indr_dev_list, list) indr->cb(dev, sch, indr->cb_priv, type, bo, data, cleanup);
  mutex_unlock(&indr_block_lock);
  return list_empty(&bo->cb_list) ? -EOPNOTSUPP : 0;
}

bool flow_indr_dev_exists(void) { return !list_empty(&indr_dev_list); }
