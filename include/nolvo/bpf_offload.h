// Device offload of BPF programs and maps: the registry of offload devices
// and the network devices registered to them, the binding of programs
// (through prog_ifindex) and maps (through ifindex) to a network device,
// the verifier's hooks, the compilation and the map operations forwarded to
// the driver, and the moving or orphaning of bound objects when a network
// device goes away.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/list.h"
#include "nolvo/rhashtable.h"

struct bpf_prog;
struct bpf_insn;
struct bpf_attr_prog_load;
struct net_device;
struct verify_env;

// The driver's program operations, slots in this order.
struct bpf_prog_offload_ops {
  int (*insn_hook)(struct verify_env *env, int insn_idx, int prev_insn_idx);      // 0
  int (*finalize)(struct verify_env *env);                                          // 1, optional
  int (*replace_insn)(struct verify_env *env, u32 off, struct bpf_insn *insn);     // 2, optional
  int (*remove_insns)(struct verify_env *env, u32 off, u32 cnt);                    // 3, optional
  int (*prepare)(struct bpf_prog *prog);                                            // 4
  int (*translate)(struct bpf_prog *prog);                                          // 5
  void (*destroy)(struct bpf_prog *prog);                                           // 6
};

// An offload device, owned by the driver that creates it.
struct bpf_offload_dev {
  const struct bpf_prog_offload_ops *ops;
  struct list_head netdevs;  // offload_dev_entry records, most recently registered first
  void *priv;
};

// One registered network device.
struct offload_dev_entry {
  struct rhash_head link;
  struct net_device *netdev;  // the registry's key
  struct bpf_offload_dev *offdev;
  struct list_head progs;     // prog_offload_state records
  struct list_head maps;      // offload_map records
  struct list_head offdev_link;
};

// One bound program, hung on its auxiliary record.
struct prog_offload_state {
  struct bpf_prog *prog;
  struct net_device *netdev;
  struct bpf_offload_dev *offdev;
  void *dev_priv;
  struct list_head link;      // in the entry's progs
  bool dev_state;             // the driver accepted the program for preparation
  bool opt_failed;            // a rewrite could not be passed on: the driver sees no more
  void *jited_image;          // the device code the driver publishes
  u32 jited_len;
};

struct offload_map;

// The driver's map operations, slots in this order.
struct bpf_map_dev_ops {
  int (*map_get_next_key)(struct offload_map *map, void *key, void *next_key);
  int (*map_lookup_elem)(struct offload_map *map, void *key, void *value);
  int (*map_update_elem)(struct offload_map *map, void *key, void *value, u64 flags);
  int (*map_delete_elem)(struct offload_map *map, void *key);
};

// An offloaded map: the map record first.
struct offload_map {
  struct bpf_map map;
  struct net_device *netdev;  // null once the device is gone
  const struct bpf_map_dev_ops *dev_ops;  // set by the driver's allocation request
  void *dev_priv;
  struct list_head link;      // in the entry's maps
};
static_assert(__builtin_offsetof(offload_map, map) == 0);

// The offloaded-map kind table (allocation, free, no BTF, the inner-map test).
extern const struct bpf_map_kind_ops bpf_map_offload_ops;
// The program operations of an offloaded program (no host test run).
extern const struct bpf_prog_ops bpf_offload_prog_ops;

bool bpf_prog_is_dev_bound(const struct bpf_prog *prog);
static inline bool bpf_map_is_dev_bound(const struct bpf_map *map) { return map->ops == &bpf_map_offload_ops; }
static inline struct offload_map *map_to_offmap(struct bpf_map *map) { return (struct offload_map *)map; }

// ---- for drivers ----
struct bpf_offload_dev *bpf_offload_dev_create(const struct bpf_prog_offload_ops *ops, void *priv);
void bpf_offload_dev_destroy(struct bpf_offload_dev *offdev);
void *bpf_offload_dev_priv(struct bpf_offload_dev *offdev);
int bpf_offload_dev_netdev_register(struct bpf_offload_dev *offdev, struct net_device *netdev);
// Under rtnl_lock.
void bpf_offload_dev_netdev_unregister(struct bpf_offload_dev *offdev, struct net_device *netdev);
// Whether a program bound to a device could run on netdev.
bool bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *netdev);

// ---- for the BPF core ----
int prog_offload_init(struct bpf_prog *prog, const struct bpf_attr_prog_load *attr);
int prog_offload_prepare(struct bpf_prog *prog);
int prog_offload_insn_hook(struct verify_env *env, int insn_idx, int prev_insn_idx);
int prog_offload_finalize(struct verify_env *env);
void prog_offload_replace_insn(struct verify_env *env, u32 off, struct bpf_insn *insn);
void prog_offload_remove_insns(struct verify_env *env, u32 off, u32 cnt);
int prog_offload_compile(struct bpf_prog *prog);
void prog_offload_destroy(struct bpf_prog *prog);
// The offload fields of a program's information record: the device index,
// the namespace file's device and inode numbers, and the device code (its
// length in, the driver's length out, copied to the user's buffer).
int prog_offload_info_fill(struct bpf_prog *prog, u32 *ifindex, u64 *netns_dev, u64 *netns_ino,
                           u32 *jited_prog_len, u64 jited_prog_insns);
int offload_map_info_fill(struct bpf_map *map, u32 *ifindex, u64 *netns_dev, u64 *netns_ino);
int offload_map_lookup(struct bpf_map *map, void *key, void *value);
int offload_map_update(struct bpf_map *map, void *key, void *value, u64 flags);
int offload_map_delete(struct bpf_map *map, void *key);
int offload_map_get_next_key(struct bpf_map *map, void *key, void *next_key);
bool offload_prog_map_match(struct bpf_prog *prog, struct bpf_map *map);
