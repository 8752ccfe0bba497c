// The "offl%d" test driver: BPF offload callbacks and device-side maps.
#include "offload_fixture.h"

#include "net/dev_xdp.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/filter.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Implements a network device driver that takes part in BPF offload without hardware. Creating a
// device registers it as a netdev and then binds it to an offload device, which carries the
// program callbacks; map creation and freeing arrive through the netdev's own control operation
// instead. A created map carries a table of element operations that work on a zeroed block of
// slots. The callbacks record what they were asked in shared counters, and two settable results
// let a caller make preparation or instruction replacement fail.
#define MODULE_PARAM_PREFIX "bpf_offload_test."

namespace offload_test {

struct call_counts calls;
int last_insn_idx = -1, last_prev_idx = -1;
int prepare_result, replace_result;

namespace {

int netdev;
module_param(netdev, int, 0444);

struct offl_priv {
  // Null while the device is not bound to offload, which is how teardown knows there is nothing to
  // unregister.
  struct bpf_offload_dev *offdev;
};
struct offl_priv *priv_of(struct net_device *dev) { return (struct offl_priv *)netdev_priv(dev); }

// A device-side map: at most 16 slots of keys and values up to 64 bytes.
constexpr u32 DEV_SLOTS = 16, DEV_BYTES = 64;
struct dev_map {
  bool array;
  bool present[DEV_SLOTS];
  u8 keys[DEV_SLOTS][DEV_BYTES];
  u8 values[DEV_SLOTS][DEV_BYTES];
};
struct dev_map *dm(struct offload_map *offmap) { return (struct dev_map *)offmap->dev_priv; }

// The slot of a key, or -1.
int slot_of(struct offload_map *offmap, const void *key) {
  struct dev_map *m = dm(offmap);
  if (m->array) {
    u32 index = *(const u32 *)key;
    return index < offmap->map.max_entries ? (int)index : -1;
  }
  for (u32 i = 0; i < offmap->map.max_entries; i++)
    if (m->present[i] && !memcmp(m->keys[i], key, offmap->map.key_size)) return (int)i;
  return -1;
}

int dev_lookup(struct offload_map *offmap, void *key, void *value) {
  calls.lookup++;
  int s = slot_of(offmap, key);
  if (s < 0 || !dm(offmap)->present[s]) return -ENOENT;
  memcpy(value, dm(offmap)->values[s], offmap->map.value_size);
  return 0;
}

// The flag checks come before any write, so a refused update leaves the table as it was. Array
// slots are present from creation, so UPDATE_NOEXIST on an index in range gives -EEXIST, while an
// index out of range gives -E2BIG unless that flag check has already answered.
int dev_update(struct offload_map *offmap, void *key, void *value, u64 flags) {
  calls.update++;
  struct dev_map *m = dm(offmap);
  int s = slot_of(offmap, key);
  if (s >= 0 && flags == UPDATE_NOEXIST) return -EEXIST;
  if (s < 0 && m->array) return -E2BIG;
  if (s < 0) {
    if (flags == UPDATE_EXIST) return -ENOENT;
    // A new key takes the lowest free slot, and s ends the loop once it is set. If it is still
    // negative the table is full.
    for (u32 i = 0; i < offmap->map.max_entries && s < 0; i++)
      if (!m->present[i]) s = (int)i;
    if (s < 0) return -E2BIG;
    memcpy(m->keys[s], key, offmap->map.key_size);
  }
  m->present[s] = true;
  memcpy(m->values[s], value, offmap->map.value_size);
  return 0;
}

int dev_delete(struct offload_map *offmap, void *key) {
  calls.delete_elem++;
  struct dev_map *m = dm(offmap);
  if (m->array) return -EINVAL;
  int s = slot_of(offmap, key);
  if (s < 0) return -ENOENT;
  // Clearing the flag is enough: a later insert into this slot overwrites both key and value.
  m->present[s] = false;
  return 0;
}

int dev_next_key(struct offload_map *offmap, void *key, void *next_key) {
  calls.next_key++;
  struct dev_map *m = dm(offmap);
  // A null key and a key that is not found both give -1, so the walk starts at slot 0. For a key
  // in slot 2 it starts at slot 3, and running past the last entry ends it with -ENOENT.
  int s = key ? slot_of(offmap, key) : -1;
  for (u32 i = (u32)(s + 1); i < offmap->map.max_entries; i++) {
    if (!m->array && !m->present[i]) continue;
    if (m->array)
      *(u32 *)next_key = i;
    else
      memcpy(next_key, m->keys[i], offmap->map.key_size);
    return 0;
  }
  return -ENOENT;
}

// The initialisers are positional, so their order must follow the members of bpf_map_dev_ops.
const struct bpf_map_dev_ops dev_map_ops = {dev_next_key, dev_lookup, dev_update, dev_delete};

int map_alloc(struct offload_map *offmap) {
  struct bpf_map *map = &offmap->map;
  // These limits keep the slot loops and the memcpy calls of the element operations inside the
  // fixed arrays, so they must hold before the map gets its operations.
  if (map->max_entries > DEV_SLOTS || map->key_size > DEV_BYTES || map->value_size > DEV_BYTES) return -EOPNOTSUPP;
  struct dev_map *m = (struct dev_map *)kzalloc(sizeof(*m), GFP_KERNEL);
  if (!m) return -ENOMEM;
  m->array = map->map_type == MAP_ARRAY;
  // Lookup tests the present flag for arrays too, so without this an array element would be
  // missing until first written.
  for (u32 i = 0; m->array && i < map->max_entries; i++) m->present[i] = true;
  offmap->dev_ops = &dev_map_ops;
  offmap->dev_priv = m;
  calls.map_alloc++;
  return 0;
}

int offl_ndo_bpf(struct net_device *, void *arg) {
  struct netdev_bpf *req = (struct netdev_bpf *)arg;
  switch (req->command) {
  case BPF_OFFLOAD_MAP_ALLOC:
    return map_alloc(req->offmap);
  case BPF_OFFLOAD_MAP_FREE:
    calls.map_free++;
    kfree(req->offmap->dev_priv);
    // The block belongs to the map from map_alloc until here; clearing the pointer leaves no stale
    // reference to it.
    req->offmap->dev_priv = nullptr;
    return 0;
  default:
    return -EOPNOTSUPP;
  }
}

// ---- the program callbacks ----

int hook_insn(struct verify_env *, int insn_idx, int prev_insn_idx) {
  calls.insn_hook++;
  last_insn_idx = insn_idx;
  last_prev_idx = prev_insn_idx;
  return 0;
}
int hook_finalize(struct verify_env *) {
  calls.finalize++;
  return 0;
}
int hook_replace(struct verify_env *, u32, struct bpf_insn *) {
  calls.replace_insn++;
  return replace_result;
}
int hook_remove(struct verify_env *, u32, u32) {
  calls.remove_insns++;
  return 0;
}
// The call is counted before the configured result is returned, so a refused preparation still
// shows in the counter.
int hook_prepare(struct bpf_prog *) {
  calls.prepare++;
  return prepare_result;
}
// The device code this driver publishes is the verified instructions.
int hook_translate(struct bpf_prog *prog) {
  calls.translate++;
  struct prog_offload_state *offload = prog->aux->offload;
  u32 len = prog->len * (u32)sizeof(struct bpf_insn);
  void *image = kmemdup(prog->insnsi, len, GFP_KERNEL);
  if (!image) return -ENOMEM;
  // The program's offload state now owns the copy, and hook_destroy frees it. Both fields are set
  // only after the copy succeeded; two instructions of 8 bytes give a length of 16.
  offload->jited_image = image;
  offload->jited_len = len;
  return 0;
}
void hook_destroy(struct bpf_prog *prog) {
  calls.destroy++;
  struct prog_offload_state *offload = prog->aux->offload;
  kfree(offload->jited_image);
  offload->jited_image = nullptr;
  offload->jited_len = 0;
}

const struct bpf_prog_offload_ops offl_prog_ops = {hook_insn,   hook_finalize,  hook_replace, hook_remove,
                                                   hook_prepare, hook_translate, hook_destroy};

void offl_uninit(struct net_device *dev) {
  if (priv_of(dev)->offdev) bpf_offload_dev_netdev_unregister(priv_of(dev)->offdev, dev);
  priv_of(dev)->offdev = nullptr;
}

const struct netdev_driver_ops offl_ops = {
    .ndo_uninit = offl_uninit,
    .ndo_bpf = offl_ndo_bpf,
};

void offl_setup(struct net_device *dev) {
  dev->driver_ops = &offl_ops;
  dev->type = ARPHRD_ETHER;
  dev->addr_len = 6;
  dev->mtu = 1500;
  dev->priv_flags |= IFF_NO_QUEUE;
}

struct bpf_offload_dev *boot_offdev;

int offload_fixture_start(void) {
  if (netdev != 1) return 0;
  boot_offdev = offdev_create();
  // An error pointer from offdev_create stops here, so offl_create is not handed one.
  struct net_device *dev = IS_ERR(boot_offdev) ? nullptr : offl_create(boot_offdev);
  if (!dev)
    pr_err("bpf_offload_test: no offload device\n");
  else
    pr_info("bpf_offload_test: %s registered for BPF offload\n", dev->name);
  return 0;
}

}  // namespace

struct bpf_offload_dev *offdev_create(void) { return bpf_offload_dev_create(&offl_prog_ops, nullptr); }
void offdev_destroy(struct bpf_offload_dev *offdev) { bpf_offload_dev_destroy(offdev); }

struct net_device *offl_create(struct bpf_offload_dev *offdev) {
  struct net_device *dev = alloc_netdev(sizeof(struct offl_priv), "offl%d", NET_NAME_ENUM, offl_setup);
  if (!dev) return nullptr;
  static const u8 mac[6] = {0x02, 0, 0, 0, 0x0f, 1};
  memcpy(dev->address, mac, 6);
  dev->free_on_unregister = true;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  if (offdev && bpf_offload_dev_netdev_register(offdev, dev)) {
    unregister_netdev(dev);
    return nullptr;
  }
  // Stored only once offload registration has succeeded. On the failure path above it is still
  // null, so offl_uninit does not unregister a binding that was never made.
  priv_of(dev)->offdev = offdev;
  return dev;
}

void offl_destroy(struct net_device *dev) {
  if (dev) unregister_netdev(dev);
}

}  // namespace offload_test

late_initcall(offload_test::offload_fixture_start);
