// Flow offload: the rules (a match over flow-dissector keys plus an array
// of actions) that traffic control offers to drivers able to run them in
// hardware, the block callbacks through which drivers bind to a filter
// block, and the indirect callbacks of drivers that offload for devices
// other than their own (tunnels, stacked devices).
#pragma once

#include "net/flow_dissector.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct netlink_extended_ack;
struct Qdisc;

// The block-bind setup type of ndo_setup_tc.
inline constexpr int TC_SETUP_BLOCK = 5;

enum flow_block_command { FLOW_BLOCK_BIND = 0, FLOW_BLOCK_UNBIND = 1 };
// Binder types: the ingress of the classify-action qdisc, its egress.
enum flow_block_binder_type {
  FLOW_BLOCK_BINDER_TYPE_UNSPEC = 0,
  FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS = 1,
  FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS = 2,
};

typedef int flow_setup_cb_t(int type, void *type_data, void *cb_priv);

// A filter block's list of bound driver callbacks.
struct flow_block {
  struct list_head cb_list;
};
static inline void flow_block_init(struct flow_block *block) { INIT_LIST_HEAD(&block->cb_list); }

// What a bind or unbind asks of a driver.  The driver puts the callbacks it
// adds (bind) or takes off the block (unbind) on cb_list.
struct flow_block_offload {
  enum flow_block_command command;
  int binder_type;
  bool block_shared;
  bool unlocked_driver_cb;
  struct net_namespace *net;
  struct flow_block *block;
  struct list_head cb_list;             // callbacks this request adds or removes
  struct list_head *driver_block_list;  // the driver's own list of its callbacks
  struct netlink_extended_ack *extack;
};

struct flow_block_cb;

// The clean-up an indirect binding runs when its driver goes.
typedef void flow_indr_cleanup_t(struct flow_block_cb *block_cb);

struct flow_block_indr {
  struct list_head list;  // in the indirect registry's callback list
  struct net_device *dev;
  struct Qdisc *sch;
  int binder_type;
  void *data;
  void *cb_priv;
  flow_indr_cleanup_t *cleanup;
};

struct flow_block_cb {
  struct list_head driver_list;  // in the driver's list
  struct list_head list;         // in a block's or a request's list
  flow_setup_cb_t *cb;
  void *cb_ident;
  void *cb_priv;
  void (*release)(void *cb_priv);
  struct flow_block_indr indr;
  unsigned int refcnt;
};

// A callback record for a driver to add to request->cb_list, or -12 as an
// error pointer.
struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
                                          void (*release)(void *cb_priv));
// Calls the release function with the private data (when set), then frees.
void flow_block_cb_free(struct flow_block_cb *block_cb);
// The first record of the block with this callback and identity, or null.
struct flow_block_cb *flow_block_cb_lookup(struct flow_block *block, flow_setup_cb_t *cb, void *cb_ident);
void *flow_block_cb_priv(struct flow_block_cb *block_cb);
void flow_block_cb_incref(struct flow_block_cb *block_cb);
unsigned int flow_block_cb_decref(struct flow_block_cb *block_cb);
// Whether the driver's list already holds this callback and identity.
bool flow_block_cb_is_busy(flow_setup_cb_t *cb, void *cb_ident, struct list_head *driver_block_list);

static inline void flow_block_cb_add(struct flow_block_cb *block_cb, struct flow_block_offload *offload) {
  list_add_tail(&block_cb->list, &offload->cb_list);
}
static inline void flow_block_cb_remove(struct flow_block_cb *block_cb, struct flow_block_offload *offload) {
  list_move(&block_cb->list, &offload->cb_list);
}

// The whole bind and unbind of a driver with one callback per block:
// -95 for a binder other than the ingress one when ingress_only, -16 for a
// second bind, -2 for an unbind of a callback not bound, -12, -95 for
// another command.
int flow_block_cb_setup_simple(struct flow_block_offload *f, struct list_head *driver_list, flow_setup_cb_t *cb,
                               void *cb_ident, void *cb_priv, bool ingress_only);

// ---- indirect offload ----------------------------------------------------------------------------

typedef int flow_indr_block_bind_cb_t(struct net_device *dev, struct Qdisc *sch, void *cb_priv, int type,
                                      void *type_data, void *data, flow_indr_cleanup_t *cleanup);

// Registers a driver's indirect callback (a second registration of the same
// pair counts once more); the blocks already bound are replayed to it.
int flow_indr_dev_register(flow_indr_block_bind_cb_t *cb, void *cb_priv);
// Drops one registration; the last one runs the clean-up of every binding
// made with this release function and private data.
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t *cb, void *cb_priv, void (*release)(void *cb_priv));
struct flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
                                               void (*release)(void *cb_priv), struct flow_block_offload *bo,
                                               struct net_device *dev, struct Qdisc *sch, void *data,
                                               void *indr_cb_priv, flow_indr_cleanup_t *cleanup);
// Takes an indirect callback record out of the registry's list (a bind
// that fails frees the records its drivers added).
void flow_indr_block_cb_unlink(struct flow_block_cb *block_cb);
// Offers a block bind or unbind on a device without its own setup to every
// indirect callback: 0, or -95 when none took it.
int flow_indr_dev_setup_offload(struct net_device *dev, struct Qdisc *sch, int type, void *data,
                                struct flow_block_offload *bo, flow_indr_cleanup_t *cleanup);
bool flow_indr_dev_exists(void);

// ---- rules ---------------------------------------------------------------------------------------------

// Action ids of a rule's entries.
enum flow_action_id : u32 {
  FLOW_ACTION_ACCEPT = 0,
  FLOW_ACTION_DROP = 1,
  FLOW_ACTION_TRAP = 2,
  FLOW_ACTION_GOTO = 3,
  FLOW_ACTION_REDIRECT = 4,
  FLOW_ACTION_MIRRED = 5,
  FLOW_ACTION_REDIRECT_INGRESS = 6,
  FLOW_ACTION_MIRRED_INGRESS = 7,
  FLOW_ACTION_VLAN_PUSH = 8,
  FLOW_ACTION_VLAN_POP = 9,
  FLOW_ACTION_VLAN_MANGLE = 10,
  FLOW_ACTION_TUNNEL_ENCAP = 11,
  FLOW_ACTION_TUNNEL_DECAP = 12,
  FLOW_ACTION_MANGLE = 13,
  FLOW_ACTION_ADD = 14,
  FLOW_ACTION_CSUM = 15,
  FLOW_ACTION_MARK = 16,
  FLOW_ACTION_PTYPE = 17,
  FLOW_ACTION_PRIORITY = 18,
  FLOW_ACTION_WAKE = 19,
  FLOW_ACTION_QUEUE = 20,
  FLOW_ACTION_SAMPLE = 21,
  FLOW_ACTION_POLICE = 22,
  FLOW_ACTION_CT = 23,
  FLOW_ACTION_CT_METADATA = 24,
  FLOW_ACTION_MPLS_PUSH = 25,
  FLOW_ACTION_MPLS_POP = 26,
  FLOW_ACTION_MPLS_MANGLE = 27,
  FLOW_ACTION_GATE = 28,
};

struct net_device;

// One gate entry as a rule carries it.
struct flow_gate_entry {
  u32 index;
  u32 gate_state;
  u32 interval;
  s32 maxoctets;
};
// Hardware-statistics kinds an entry allows (bits); all three: any will do.
inline constexpr u32 FLOW_ACTION_HW_STATS_IMMEDIATE = 1, FLOW_ACTION_HW_STATS_DELAYED = 2,
                     FLOW_ACTION_HW_STATS_DISABLED = 4, FLOW_ACTION_HW_STATS_DONT_CARE = 7;

struct flow_action_entry {
  enum flow_action_id id;
  u32 hw_stats;
  void (*destructor)(void *priv);
  void *destructor_priv;
  union {
    u32 chain_index;         // FLOW_ACTION_GOTO
    struct net_device *dev;  // FLOW_ACTION_REDIRECT, _MIRRED and their ingress forms
    struct {                 // FLOW_ACTION_VLAN_PUSH, _MANGLE
      u16 vid;
      u16 proto;  // network byte order
      u8 prio;
    } vlan;
    struct {  // FLOW_ACTION_MANGLE, _ADD
      u16 htype;
      u32 offset;
      u32 mask;
      u32 val;
    } mangle;
    void *tunnel;      // FLOW_ACTION_TUNNEL_ENCAP: a copy, freed by the destructor
    u32 csum_flags;    // FLOW_ACTION_CSUM
    u32 mark;          // FLOW_ACTION_MARK
    u16 ptype;         // FLOW_ACTION_PTYPE
    u32 priority;      // FLOW_ACTION_PRIORITY
    struct {           // FLOW_ACTION_QUEUE
      u32 ctx;
      u32 index;
      u8 vf;
    } queue;
    struct {  // FLOW_ACTION_SAMPLE
      void *psample_group;
      u32 rate;
      u32 trunc_size;
      bool truncate;
    } sample;
    struct {  // FLOW_ACTION_POLICE
      u32 index;
      u32 burst;  // bytes
      u64 rate_bytes_ps;
      u32 mtu;
    } police;
    struct {  // FLOW_ACTION_CT
      int action;
      u16 zone;
      void *flow_table;
    } ct;
    struct {  // FLOW_ACTION_MPLS_PUSH, _POP, _MANGLE
      u32 label;
      u16 proto;  // network byte order
      u8 tc;
      u8 bos;
      u8 ttl;
    } mpls;
    struct {  // FLOW_ACTION_GATE
      u32 index;
      s32 prio;
      u64 basetime;
      u64 cycletime;
      u64 cycletimeext;
      u32 num_entries;
      struct flow_gate_entry *entries;  // a copy, freed by the destructor
    } gate;
  };
  void *cookie;  // a struct flow_action_cookie copy, or null
};

struct flow_action {
  unsigned int num_entries;
  struct flow_action_entry entries[];
};

// What a rule matches: keys and masks at the dissector's offsets.
struct flow_match {
  struct flow_dissector_desc *dissector;
  void *mask;
  void *key;
};

struct flow_rule {
  struct flow_match match;
  struct flow_action action;
};

// A zeroed rule with room for num_actions entries (each allowing any
// statistics kind), or null.
struct flow_rule *flow_rule_alloc(unsigned int num_actions);

static inline bool flow_rule_match_key(const struct flow_rule *rule, enum flow_dissector_key_id key) {
  return dissector_uses_key(rule->match.dissector, key);
}

// What a match accessor gives: the key and the mask of one dissector key.
struct flow_match_result {
  void *key;
  void *mask;
};

void flow_rule_match_control(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_basic(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_ipv4_addrs(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_ipv6_addrs(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_ports(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_icmp(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_eth_addrs(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_vlan(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_keyid(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_ipv4_addrs(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_ipv6_addrs(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_control(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_ports(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_mpls(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_tcp(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_ip(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_cvlan(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_ip(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_enc_opts(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_meta(const struct flow_rule *rule, struct flow_match_result *out);
void flow_rule_match_ct(const struct flow_rule *rule, struct flow_match_result *out);

// An action's cookie: its length, then the bytes.
struct flow_action_cookie {
  u32 cookie_len;
  u8 cookie[];
};
struct flow_action_cookie *flow_action_cookie_create(const void *data, unsigned int len, gfp_t gfp);
void flow_action_cookie_destroy(struct flow_action_cookie *cookie);
