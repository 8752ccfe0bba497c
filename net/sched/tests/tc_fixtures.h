// Test kinds standing in for loadable classifier and action modules: a
// classifier that matches every packet ("matchall": an optional class id and
// actions) and an action that returns its configured verdict ("gact").
#pragma once

#include "net/act_api.h"

// 0 or the first registration error; both kinds or neither are registered.
int tc_fixtures_register(void);
void tc_fixtures_unregister(void);

extern struct tc_action_kind gact_fixture_kind;
extern struct tcf_proto_ops matchall_fixture_ops;

// The gact fixture's table in a namespace.
struct tcf_idrinfo *gact_fixture_idrinfo(struct net_namespace *net);

// Options of both kinds as tc sends them (the fixtures log what they get).
inline constexpr int MATCHALL_CLASSID = 1, MATCHALL_ACT = 2, MATCHALL_FLAGS = 3, MATCHALL_MAX = 5;
inline constexpr int GACT_TM = 1, GACT_PARMS = 2, GACT_PAD = 4, GACT_MAX = 4;

// The generic action parameters record.
struct tc_gen_parms {
  u32 index;
  u32 capab;
  int action;
  int refcnt;
  int bindcnt;
};
static_assert(sizeof(struct tc_gen_parms) == 20, "netlink ABI record");
