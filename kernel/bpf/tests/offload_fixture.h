// A test network driver, "offl%d", whose devices register as BPF offload
// devices: it answers the offload callbacks (verifier hooks, translation,
// destruction) by counting them, keeps offloaded maps in a small table of
// its own, and unregisters from offload when the device goes.  It moves no
// packets.  Booted with "bpf_offload_test.netdev=1" it makes one device.
#pragma once

#include "nolvo/bpf_offload.h"

struct net_device;

namespace offload_test {

// How often the driver was called, over all its devices.
struct call_counts {
  unsigned int prepare, insn_hook, finalize, replace_insn, remove_insns, translate, destroy;
  unsigned int map_alloc, map_free, lookup, update, delete_elem, next_key;
};
extern struct call_counts calls;

// The last instruction indexes the hook saw.
extern int last_insn_idx, last_prev_idx;
// What the driver answers to preparation and to instruction replacement (0 by default).
extern int prepare_result, replace_result;

// A fresh offload device of the driver (an error pointer on failure).
struct bpf_offload_dev *offdev_create(void);
void offdev_destroy(struct bpf_offload_dev *offdev);
// A registered "offl%d" device bound to offdev (left out of offload when
// offdev is null), or null.
struct net_device *offl_create(struct bpf_offload_dev *offdev);
// Unregisters it, which takes it out of the offload registry first.
void offl_destroy(struct net_device *dev);

}  // namespace offload_test
