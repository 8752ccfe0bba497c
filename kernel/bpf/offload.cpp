// Device offload: the registry of offload devices and their network
// devices, programs and maps bound to a network device, the verifier hooks,
// compilation and map operations handed to the device's driver, and what
// happens to bound objects when their network device is unregistered.
//
// offload_devs_lock guards the registry, every entry's lists and every bound
// object's netdev pointer; it is taken after rtnl_lock.
#include "nolvo/bpf_offload.h"

#include "net/dev_xdp.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/kdev_t.h"
#include "nolvo/nsfs.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

namespace {

// Ties programs and maps to a network device's driver for as long as that device is registered. A
// driver creates an offload device and registers network devices under it; each registration is a
// hash entry with a program list and a map list. Binding an object finds the entry and joins its
// list, and later verifier, compile and map calls reach the driver with the lock held for reading.
// Unregistering takes it for writing, so it waits for those calls, then moves the objects to a
// sibling device or cuts them loose.
DECLARE_RWSEM(offload_devs_lock);
struct rhashtable offdevs;
// Becomes true once the hash table is initialised and is never reset; until then the table must
// not be searched.
bool offdevs_ready;

// The key is the net_device pointer value itself, not anything it points to, so lookups pass the
// address of a pointer variable.
rhashtable_config offdevs_config() {
  rhashtable_config c = {};
  c.expected_count = 4;
  c.key_length = sizeof(struct net_device *);
  c.key_pos = __builtin_offsetof(offload_dev_entry, netdev);
  c.link_pos = __builtin_offsetof(offload_dev_entry, link);
  c.auto_shrink = true;
  return c;
}

// Device requests and unregistration expect the networking lock; the
// missing lock is reported once per place and the work goes on.
bool request_rtnl_warned, unregister_rtnl_warned;
void assert_rtnl(bool *warned, int line) {
  if (!rtnl_is_locked() && !*warned) {
    *warned = true;
    rtnl_assert_failed("kernel/bpf/offload", line);
  }
}

// Callers hold offload_devs_lock, for reading or writing, as long as they use the entry, because
// unregistering frees it. A null device gives null, which lets match_locked pass in the netdev of
// a map already torn down.
offload_dev_entry *entry_of(struct net_device *netdev) {
  if (!offdevs_ready || !netdev) return nullptr;
  return rhashtable_lookup_fast<offload_dev_entry>(&offdevs, &netdev);
}

// Tells a missing device (-EINVAL) from one whose driver has no ndo_bpf (-EOPNOTSUPP). It does not
// say whether the device is registered here; callers check that through entry_of.
int check_netdev(struct net_device *netdev) {
  if (!netdev) return -EINVAL;
  if (!netdev->driver_ops || !netdev->driver_ops->ndo_bpf) return -EOPNOTSUPP;
  return 0;
}

// Two different network devices match when their entries share one offload device: with ports A
// and B registered under the same offdev, a program bound to A matches B. Once the binding is
// gone, nothing matches.
bool match_locked(struct bpf_prog *prog, struct net_device *netdev) {
  struct prog_offload_state *offload = prog->aux->offload;
  if (!prog->aux->offload_requested || !offload) return false;
  if (offload->netdev == netdev) return true;
  offload_dev_entry *a = entry_of(offload->netdev), *b = entry_of(netdev);
  return a && b && a->offdev == b->offdev;
}

// Needs the lock held for writing and a non-null aux->offload. Only the binding is freed; the
// program itself lives on with aux->offload null, which the other program functions read as
// -ENODEV.
void prog_destroy_locked(struct bpf_prog *prog) {
  struct prog_offload_state *offload = prog->aux->offload;
  // dev_state is set only when the driver's prepare succeeded, so destroy is called just for
  // programs the driver has accepted.
  if (offload->dev_state) offload->offdev->ops->destroy(prog);
  // A program whose device is gone can no longer be found by id.
  bpf_prog_remove_id(prog);
  list_del_init(&offload->link);
  kfree(offload);
  prog->aux->offload = nullptr;
}

// The request goes to offmap->netdev, so that field must be set before the call and cleared only
// after it.
int map_dev_request(struct offload_map *offmap, enum bpf_netdev_command cmd) {
  assert_rtnl(&request_rtnl_warned, __LINE__);
  struct netdev_bpf req = {};
  req.command = cmd;
  req.offmap = offmap;
  struct net_device *netdev = offmap->netdev;
  return netdev->driver_ops->ndo_bpf(netdev, &req);
}

// Runs with rtnl_lock and the write lock held. A driver that fails the free request only triggers
// a warning, since the device may be leaving and the teardown has to finish. The offload_map
// memory stays until offmap_free.
void map_teardown_locked(struct offload_map *offmap) {
  WARN_ON(map_dev_request(offmap, BPF_OFFLOAD_MAP_FREE));
  bpf_map_remove_id(&offmap->map);
  list_del_init(&offmap->link);
  offmap->netdev = nullptr;
}

// The network namespace of a bound device for its namespace file, and the
// device's index (0 when the device is gone).
struct ns_request {
  struct net_device *(*netdev_of)(void *obj);
  void *obj;
  u32 *ifindex;
};

// Runs as the callback of ns_get_path_via_callback and takes rtnl_lock and then the registry lock,
// so the caller must hold neither. The namespace reference is taken before the locks are dropped,
// while the device is still known to be there.
struct namespace_header *bound_netns(void *data) {
  ns_request *r = (ns_request *)data;
  struct net_namespace *net = nullptr;
  rtnl_lock();
  down_read(&offload_devs_lock);
  struct net_device *netdev = r->netdev_of(r->obj);
  if (netdev) {
    *r->ifindex = (u32)netdev->ifindex;
    net = get_net(dev_net(netdev));
  } else {
    *r->ifindex = 0;
  }
  up_read(&offload_devs_lock);
  rtnl_unlock();
  return net ? &net->ns : nullptr;
}

struct net_device *prog_netdev(void *obj) {
  struct prog_offload_state *offload = ((struct bpf_prog *)obj)->aux->offload;
  return offload ? offload->netdev : nullptr;
}
struct net_device *map_netdev(void *obj) { return map_to_offmap((struct bpf_map *)obj)->netdev; }

// The namespace file's device number in the user encoding, and its inode.
void fill_netns(const struct path *path, u64 *netns_dev, u64 *netns_ino) {
  const struct inode *inode = path->dentry->d_inode;
  // Splits the number so that a large minor fits around the major: major 8 and minor 0x123 give
  // 0x23 | 0x800 | (0x100 << 12) = 0x100823.
  u32 major = MAJOR(inode->i_sb->s_dev), minor = MINOR(inode->i_sb->s_dev);
  *netns_dev = (u64)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
  *netns_ino = inode->i_ino;
}

// On success the caller owns the path and must release it with path_put. On failure, the index
// written by bound_netns decides the answer: 0 means the device is gone, so -ENODEV replaces the
// callback's error.
int netns_path(ns_request *r, struct path *path) {
  int err = ns_get_path_via_callback(path, bound_netns, r);
  if (err) return *r->ifindex ? err : -ENODEV;
  return 0;
}

// Stands in as the host entry point of a device program, so a stray run on the host warns and
// returns 0 instead of jumping through an unset pointer.
BPF_RUN_CC unsigned int offload_warn_on_exec(const void *, const struct bpf_insn *) {
  WARN(1, "attempt to execute device eBPF program on the host!");
  return 0;
}

// ---- the offloaded map kind ----

struct bpf_map *offmap_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!capable(CAP_SYS_ADMIN)) return (struct bpf_map *)ERR_PTR(-EPERM);
  if (c.map_type != MAP_HASH && c.map_type != MAP_ARRAY) return (struct bpf_map *)ERR_PTR(-EINVAL);
  // Zeroed memory leaves netdev and dev_ops null. Nothing here assigns dev_ops, yet the map
  // operations call through it, so it has to be filled in while the driver handles the allocation
  // request.
  struct offload_map *offmap = (struct offload_map *)kzalloc(sizeof(*offmap), GFP_USER);
  if (!offmap) return (struct bpf_map *)ERR_PTR(-ENOMEM);
  bpf_map_fill_from_attr(&offmap->map, attr);
  INIT_LIST_HEAD(&offmap->link);

  rtnl_lock();
  down_write(&offload_devs_lock);
  struct net_device *netdev = __dev_get_by_index(current_net(), (int)c.ifindex);
  int err = check_netdev(netdev);
  offload_dev_entry *ondev = err ? nullptr : entry_of(netdev);
  if (!err && !ondev) err = -EINVAL;
  if (!err) {
    // Must come before the request, which finds the driver through this field.
    offmap->netdev = netdev;
    err = map_dev_request(offmap, BPF_OFFLOAD_MAP_ALLOC);
  }
  // The map is linked only after the driver accepted it, so an unregistration never tears down a
  // map the driver refused. A refused map is simply freed below.
  if (!err) list_add_tail(&offmap->link, &ondev->maps);
  up_write(&offload_devs_lock);
  rtnl_unlock();
  if (err) {
    kfree(offmap);
    return (struct bpf_map *)ERR_PTR(err);
  }
  return &offmap->map;
}

void offmap_free(struct bpf_map *map) {
  struct offload_map *offmap = map_to_offmap(map);
  rtnl_lock();
  down_write(&offload_devs_lock);
  // A null netdev means unregistration has already sent the free request and unlinked the map; the
  // test prevents a second teardown.
  if (offmap->netdev) map_teardown_locked(offmap);
  up_write(&offload_devs_lock);
  rtnl_unlock();
  kfree(offmap);
}

// Offloaded maps accept no type information, so a request to attach it is refused whatever the
// types are.
int offmap_no_btf(const struct bpf_map *, const struct btf *, const void *, const void *) { return -ENOTSUPP; }

}  // namespace

const struct bpf_map_kind_ops bpf_map_offload_ops = {
    .map_alloc = offmap_alloc,
    .map_free = offmap_free,
    .map_check_btf = offmap_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
};

const struct bpf_prog_ops bpf_offload_prog_ops = {};

// Reads the request flag and not aux->offload, so the answer stays true after the device has gone
// and the binding was freed.
bool bpf_prog_is_dev_bound(const struct bpf_prog *prog) { return prog->aux->offload_requested; }

// ---- for drivers ----

struct bpf_offload_dev *bpf_offload_dev_create(const struct bpf_prog_offload_ops *ops, void *priv) {
  down_write(&offload_devs_lock);
  int err = 0;
  // The table is shared by all offload devices and built by the first call that succeeds; the
  // write lock keeps two drivers from initialising it at once. If the allocation below fails, the
  // table stays ready for the next caller.
  if (!offdevs_ready) {
    rhashtable_config c = offdevs_config();
    err = rhashtable_init(&offdevs, &c);
    if (!err) offdevs_ready = true;
  }
  up_write(&offload_devs_lock);
  if (err) return (struct bpf_offload_dev *)ERR_PTR(err);
  struct bpf_offload_dev *offdev = (struct bpf_offload_dev *)kzalloc(sizeof(*offdev), GFP_KERNEL);
  if (!offdev) return (struct bpf_offload_dev *)ERR_PTR(-ENOMEM);
  offdev->ops = ops;
  offdev->priv = priv;
  INIT_LIST_HEAD(&offdev->netdevs);
  return offdev;
}

// Every network device must be unregistered first, because registry entries keep a plain pointer
// to offdev and would be left pointing at freed memory.
void bpf_offload_dev_destroy(struct bpf_offload_dev *offdev) {
  WARN_ON(!list_empty(&offdev->netdevs));
  kfree(offdev);
}

void *bpf_offload_dev_priv(struct bpf_offload_dev *offdev) { return offdev->priv; }

// The insert fails if the network device is already registered, and the entry joins the offdev's
// list only after it succeeds. On failure the new entry is freed and no list has changed.
int bpf_offload_dev_netdev_register(struct bpf_offload_dev *offdev, struct net_device *netdev) {
  offload_dev_entry *ondev = (offload_dev_entry *)kzalloc(sizeof(*ondev), GFP_KERNEL);
  if (!ondev) return -ENOMEM;
  ondev->netdev = netdev;
  ondev->offdev = offdev;
  INIT_LIST_HEAD(&ondev->progs);
  INIT_LIST_HEAD(&ondev->maps);
  down_write(&offload_devs_lock);
  // Without the registry (no offload device was ever created) nothing can be registered.
  int err = offdevs_ready ? rhashtable_lookup_insert_fast(&offdevs, &ondev->link) : -EINVAL;
  if (err) {
    up_write(&offload_devs_lock);
    netdev_warn(netdev, "failed to register for BPF offload\n");
    kfree(ondev);
    return err;
  }
  list_add(&ondev->offdev_link, &offdev->netdevs);
  up_write(&offload_devs_lock);
  return 0;
}

// The entry leaves both the table and the offdev's list before a successor is chosen, so the first
// entry left on the list can only be another device.
void bpf_offload_dev_netdev_unregister(struct bpf_offload_dev *offdev, struct net_device *netdev) {
  assert_rtnl(&unregister_rtnl_warned, __LINE__);
  down_write(&offload_devs_lock);
  offload_dev_entry *ondev = entry_of(netdev);
  if (WARN_ON(!ondev)) {
    up_write(&offload_devs_lock);
    return;
  }
  rhashtable_remove_fast(&offdevs, &ondev->link);
  list_del(&ondev->offdev_link);
  offload_dev_entry *alt = list_first_entry_or_null(&offdev->netdevs, offload_dev_entry, offdev_link);
  if (alt) {
    // Another network device of the same offload device takes everything over.
    struct prog_offload_state *offload;
    // The netdev pointers are rewritten before the lists are spliced, while the objects can still
    // be told apart from those alt already had.
    list_for_each_entry(offload, &ondev->progs, link) offload->netdev = alt->netdev;
    list_splice_tail_init(&ondev->progs, &alt->progs);
    struct offload_map *offmap;
    list_for_each_entry(offmap, &ondev->maps, link) offmap->netdev = alt->netdev;
    list_splice_tail_init(&ondev->maps, &alt->maps);
  } else {
    struct prog_offload_state *offload, *next_prog;
    // The safe iterators are needed because each step unlinks the current element, and
    // prog_destroy_locked frees it too.
    list_for_each_entry_safe(offload, next_prog, &ondev->progs, link) prog_destroy_locked(offload->prog);
    struct offload_map *offmap, *next_map;
    list_for_each_entry_safe(offmap, next_map, &ondev->maps, link) map_teardown_locked(offmap);
  }
  WARN_ON(!list_empty(&ondev->progs));
  WARN_ON(!list_empty(&ondev->maps));
  kfree(ondev);
  up_write(&offload_devs_lock);
}

bool bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *netdev) {
  down_read(&offload_devs_lock);
  bool ret = match_locked(prog, netdev);
  up_read(&offload_devs_lock);
  return ret;
}

// ---- programs ----

int prog_offload_init(struct bpf_prog *prog, const struct bpf_attr_prog_load *attr) {
  if ((attr->prog_type != 3 && attr->prog_type != BPF_PROG_TYPE_XDP) || attr->prog_flags) return -EINVAL;
  struct prog_offload_state *offload = (struct prog_offload_state *)kzalloc(sizeof(*offload), GFP_USER);
  if (!offload) return -ENOMEM;
  offload->prog = prog;
  INIT_LIST_HEAD(&offload->link);
  // The counted reference covers the gap between finding the device and taking the registry lock.
  // An unknown index gives null, which check_netdev turns into -EINVAL.
  struct net_device *netdev = dev_get_by_index(current_net(), (int)attr->prog_ifindex);
  int err = check_netdev(netdev);
  if (!err) {
    down_write(&offload_devs_lock);
    offload_dev_entry *ondev = entry_of(netdev);
    if (ondev) {
      offload->offdev = ondev->offdev;
      offload->netdev = netdev;
      prog->aux->offload = offload;
      list_add_tail(&offload->link, &ondev->progs);
    } else {
      err = -EINVAL;
    }
    up_write(&offload_devs_lock);
  }
  // From here on the registry keeps the device alive for the binding.
  if (netdev) dev_put(netdev);
  if (err) kfree(offload);
  return err;
}

// The read lock stays held through the driver's callback, here and in the hooks below, so a
// callback must not register or unregister a device: that needs the write lock and would deadlock.
int prog_offload_prepare(struct bpf_prog *prog) {
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = prog->aux->offload;
  int ret = -ENODEV;
  if (offload) {
    ret = offload->offdev->ops->prepare(prog);
    offload->dev_state = !ret;
  }
  up_read(&offload_devs_lock);
  return ret;
}

int prog_offload_insn_hook(struct verify_env *env, int insn_idx, int prev_insn_idx) {
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = env->prog->aux->offload;
  int ret = offload ? offload->offdev->ops->insn_hook(env, insn_idx, prev_insn_idx) : -ENODEV;
  up_read(&offload_devs_lock);
  return ret;
}

// The finalize callback is optional, and a driver without one counts as success; insn_hook,
// prepare and translate are called without such a check.
int prog_offload_finalize(struct verify_env *env) {
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = env->prog->aux->offload;
  int ret = -ENODEV;
  if (offload) ret = offload->offdev->ops->finalize ? offload->offdev->ops->finalize(env) : 0;
  up_read(&offload_devs_lock);
  return ret;
}

// Reports no error to the verifier. The first failure, or a missing callback, sets opt_failed, and
// from then on neither this function nor prog_offload_remove_insns calls the driver for this
// program: its copy would no longer line up with the verifier's offsets.
void prog_offload_replace_insn(struct verify_env *env, u32 off, struct bpf_insn *insn) {
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = env->prog->aux->offload;
  if (offload) {
    const struct bpf_prog_offload_ops *ops = offload->offdev->ops;
    int ret = -EOPNOTSUPP;
    if (!offload->opt_failed && ops->replace_insn) ret = ops->replace_insn(env, off, insn);
    if (ret) offload->opt_failed = true;
  }
  up_read(&offload_devs_lock);
}

void prog_offload_remove_insns(struct verify_env *env, u32 off, u32 cnt) {
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = env->prog->aux->offload;
  if (offload) {
    const struct bpf_prog_offload_ops *ops = offload->offdev->ops;
    int ret = -EOPNOTSUPP;
    if (!offload->opt_failed && ops->remove_insns) ret = ops->remove_insns(env, off, cnt);
    if (ret) offload->opt_failed = true;
  }
  up_read(&offload_devs_lock);
}

int prog_offload_compile(struct bpf_prog *prog) {
  // Set before the binding is checked, so the host entry point is in place even when -ENODEV is
  // returned.
  prog->bpf_func = offload_warn_on_exec;
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = prog->aux->offload;
  int ret = offload ? offload->offdev->ops->translate(prog) : -ENODEV;
  up_read(&offload_devs_lock);
  return ret;
}

void prog_offload_destroy(struct bpf_prog *prog) {
  down_write(&offload_devs_lock);
  if (prog->aux->offload) prog_destroy_locked(prog);
  up_write(&offload_devs_lock);
}

int prog_offload_info_fill(struct bpf_prog *prog, u32 *ifindex, u64 *netns_dev, u64 *netns_ino,
                           u32 *jited_prog_len, u64 jited_prog_insns) {
  ns_request r = {prog_netdev, prog, ifindex};
  struct path path;
  // Must run before the registry lock is taken, since the callback takes rtnl_lock first. The
  // device can vanish in between, so aux->offload is checked again below.
  int err = netns_path(&r, &path);
  if (err) return err;
  down_read(&offload_devs_lock);
  struct prog_offload_state *offload = prog->aux->offload;
  if (!offload) {
    up_read(&offload_devs_lock);
    path_put(&path);
    return -ENODEV;
  }
  // The caller's buffer size is saved before the real length overwrites it. With a 100-byte buffer
  // and a 160-byte image, 100 bytes are copied and 160 is reported; a size of 0 only asks for the
  // length.
  u32 asked = *jited_prog_len;
  *jited_prog_len = offload->jited_len;
  if (asked && offload->jited_len) {
    u32 len = asked < offload->jited_len ? asked : offload->jited_len;
    if (_copy_to_user((void __user *)(unsigned long)jited_prog_insns, offload->jited_image, len)) err = -EFAULT;
  }
  up_read(&offload_devs_lock);
  if (!err) fill_netns(&path, netns_dev, netns_ino);
  path_put(&path);
  return err;
}

// ---- maps ----

int offload_map_info_fill(struct bpf_map *map, u32 *ifindex, u64 *netns_dev, u64 *netns_ino) {
  ns_request r = {map_netdev, map, ifindex};
  struct path path;
  int err = netns_path(&r, &path);
  if (err) return err;
  fill_netns(&path, netns_dev, netns_ino);
  path_put(&path);
  return 0;
}

// Reading netdev and calling the driver under one read lock keeps teardown from slipping between
// them. The update, delete and next-key functions follow the same pattern.
int offload_map_lookup(struct bpf_map *map, void *key, void *value) {
  struct offload_map *offmap = map_to_offmap(map);
  down_read(&offload_devs_lock);
  int ret = offmap->netdev ? offmap->dev_ops->map_lookup_elem(offmap, key, value) : -ENODEV;
  up_read(&offload_devs_lock);
  return ret;
}

int offload_map_update(struct bpf_map *map, void *key, void *value, u64 flags) {
  // Flags are plain values up to UPDATE_EXIST, not a bit mask; larger ones are refused before the
  // driver sees them.
  if (flags > UPDATE_EXIST) return -EINVAL;
  struct offload_map *offmap = map_to_offmap(map);
  down_read(&offload_devs_lock);
  int ret = offmap->netdev ? offmap->dev_ops->map_update_elem(offmap, key, value, flags) : -ENODEV;
  up_read(&offload_devs_lock);
  return ret;
}

int offload_map_delete(struct bpf_map *map, void *key) {
  struct offload_map *offmap = map_to_offmap(map);
  down_read(&offload_devs_lock);
  int ret = offmap->netdev ? offmap->dev_ops->map_delete_elem(offmap, key) : -ENODEV;
  up_read(&offload_devs_lock);
  return ret;
}

int offload_map_get_next_key(struct bpf_map *map, void *key, void *next_key) {
  struct offload_map *offmap = map_to_offmap(map);
  down_read(&offload_devs_lock);
  int ret = offmap->netdev ? offmap->dev_ops->map_get_next_key(offmap, key, next_key) : -ENODEV;
  up_read(&offload_devs_lock);
  return ret;
}

// Decides whether a device program may use a map. A device map qualifies if its network device is
// the program's own or shares its offload device.
bool offload_prog_map_match(struct bpf_prog *prog, struct bpf_map *map) {
  // A perf-event array lives on the host, so device programs may use it.
  if (!bpf_map_is_dev_bound(map)) return map->map_type == MAP_PERF_EVENT_ARRAY;
  down_read(&offload_devs_lock);
  bool ret = match_locked(prog, map_to_offmap(map)->netdev);
  up_read(&offload_devs_lock);
  return ret;
}
