// The BPF programs a network namespace runs: the flow dissector and the
// socket lookup, each as a published program list array, with the direct
// program and the links behind it.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct bpf_prog;
struct bpf_prog_list_array;
struct net_namespace;
union bpf_call_attr;

enum netns_bpf_kind : u32 { NETNS_BPF_FLOW_DISSECTOR = 0, NETNS_BPF_SK_LOOKUP = 1, NETNS_BPF_KINDS = 2 };
inline constexpr u32 ATTACH_FLOW_DISSECTOR = 17, ATTACH_SK_LOOKUP = 36;
inline constexpr u32 NETNS_SK_LOOKUP_LINK_MAX = 64;

struct netns_bpf {
  struct bpf_prog_list_array *run_array[NETNS_BPF_KINDS];  // read under RCU; null when nothing is attached
  struct bpf_prog *progs[NETNS_BPF_KINDS];                 // attached without a link
  struct list_head links[NETNS_BPF_KINDS];                 // netns_bpf_link records, in attach order
};

// Socket-lookup links attached in all namespaces: the lookups skip the run when it is 0.
extern atomic_t bpf_sk_lookup_enabled;

int netns_bpf_prog_attach(const union bpf_call_attr *attr, struct bpf_prog *prog);
int netns_bpf_prog_detach(const union bpf_call_attr *attr, u32 prog_type);
int netns_bpf_link_create(const union bpf_call_attr *attr, struct bpf_prog *prog);
int netns_bpf_prog_query(const union bpf_call_attr *attr, union bpf_call_attr __user *uattr);
