// The private records of the action kinds whose parameters filter offload
// reads.  The kinds themselves are modules; each one that declares one of
// these kind ids keeps its action in the record given here, which begins
// with the `tc_action` every action starts with.
#pragma once

#include "net/act_api.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

// Kind ids (`tc_action_kind::id`).  0 means a kind without an id.
inline constexpr u32 TCA_ID_POLICE = 1, TCA_ID_GACT = 5, TCA_ID_PEDIT = 7, TCA_ID_MIRRED = 8, TCA_ID_SKBEDIT = 11,
                     TCA_ID_VLAN = 12, TCA_ID_CSUM = 16, TCA_ID_TUNNEL_KEY = 17, TCA_ID_SAMPLE = 26,
                     TCA_ID_MPLS = 28, TCA_ID_CT = 29, TCA_ID_GATE = 30;

// "mirred": operation 1 egress redirect, 2 egress mirror, 3 ingress
// redirect, 4 ingress mirror; the device comes from the kind's get_dev.
struct tcf_mirred {
  struct tc_action common;
  int eaction;
};

// "vlan": operation 1 pop, 2 push, 3 modify.
struct tcf_vlan {
  struct tc_action common;
  int action;
  u16 vid;
  u16 proto;  // network byte order
  u8 prio;
};

// "tunnel_key": operation 1 set (with the tunnel information to copy), 2
// release.
struct tcf_tunnel_key {
  struct tc_action common;
  int action;
  const void *tunnel_info;
  u32 tunnel_info_len;
};

// "pedit": nkeys edit keys, each with its extended form (header type and
// command: 0 set under mask, 1 add).
struct tc_pedit_key {
  u32 mask;
  u32 val;
  u32 off;
};
struct tc_pedit_key_ex {
  u16 htype;
  u16 cmd;
};
struct tcf_pedit {
  struct tc_action common;
  u32 nkeys;
  struct tc_pedit_key *keys;
  struct tc_pedit_key_ex *keys_ex;  // null without extended keys
};

// "csum": the checksums to update.
struct tcf_csum {
  struct tc_action common;
  u32 update_flags;
};

// "skbedit": flags 1 priority, 4 mark, 8 packet type.
struct tcf_skbedit {
  struct tc_action common;
  u32 flags;
  u32 priority;
  u32 mark;
  u16 ptype;
};
inline constexpr u32 SKBEDIT_F_PRIORITY = 1, SKBEDIT_F_MARK = 4, SKBEDIT_F_PTYPE = 8;

// "sample": the group comes from the kind's get_psample_group.
struct tcf_sample {
  struct tc_action common;
  u32 rate;
  bool truncate;
  u32 trunc_size;
};

// "police": burst as a time in nanoseconds at the rate in bytes per second.
struct tcf_police {
  struct tc_action common;
  u64 burst_ns;
  u64 rate_bytes_ps;
  u32 mtu;
};

// "ct".
struct tcf_ct {
  struct tc_action common;
  int action;
  u16 zone;
  void *flow_table;
};

// "mpls": operation 1 pop, 2 push, 3 modify.
struct tcf_mpls {
  struct tc_action common;
  int action;
  u32 label;
  u16 proto;  // network byte order
  u8 tc;
  u8 bos;
  u8 ttl;
};

// "gate": num_entries entries on the entry list.
struct tcf_gate_entry {
  struct list_head list;
  u32 index;
  u32 gate_state;
  u32 interval;
  s32 maxoctets;
};
struct tcf_gate {
  struct tc_action common;
  s32 prio;
  u64 base_time;
  u64 cycle_time;
  u64 cycle_time_ext;
  u32 num_entries;
  struct list_head entries;
};
