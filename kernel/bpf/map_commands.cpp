// The map commands of the bpf() call: creation, the element commands, the
// freeze, and the batch commands with the generic batch operations the hash
// and array kinds use.  Keys and values pass through kernel buffers that
// live for one command.
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bpf_struct_ops.h"
#include "nolvo/btf.h"
#include "nolvo/printk.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/mm_util.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// Sizes come from the user, so a failed allocation is reported as -ENOMEM without a kernel
// warning.
constexpr gfp_t BUF_GFP = GFP_USER | __GFP_NOWARN;

void __user *uptr(u64 addr) { return (void __user *)(unsigned long)(u32)addr; }

// Rounds up to a multiple of 8: 5 becomes 8, 8 stays 8 and 12 becomes 16.
u32 round8(u32 n) { return (n + 7) & ~7u; }

bool is_percpu_kind(u32 type) {
  return type == MAP_PERCPU_HASH || type == MAP_LRU_PERCPU_HASH || type == MAP_PERCPU_ARRAY ||
         type == MAP_PERCPU_CGROUP_STORAGE;
}

// The map behind a descriptor, with the descriptor held for the command.
struct map_fd_hold {
  struct fd_ref f;
  struct bpf_map *map;
  // Zero when map is usable. Commands must test it before touching map or calling readable() and
  // writable().
  long err;
  explicit map_fd_hold(u32 fd) : f(__fdget(fd)), map(nullptr), err(0) {
    if (!fd_file(f)) {
      err = -EBADF;
      return;
    }
    map = bpf_map_of_file(fd_file(f));
    if (!map) err = -EINVAL;
  }
  // Runs on failed holds as well, so an early return in a command needs no cleanup of its own for
  // the descriptor.
  ~map_fd_hold() { fdput(f); }
  struct file *file() const { return fd_file(f); }
  bool readable() const { return bpf_map_file_readable(file()); }
  bool writable() const { return bpf_map_file_writable(file()); }
};

// Raises the writers count for one write command.
struct writer_hold {
  // Declared after the map_fd_hold in each command, so it is destroyed first and the count drops
  // while the descriptor still holds the map.
  struct bpf_map *map;
  explicit writer_hold(struct bpf_map *m) : map(m) { atomic64_inc(&map->writable_mmaps); }
  ~writer_hold() { atomic64_dec(&map->writable_mmaps); }
};

// A kernel copy of the key: null for a zero-size key (whose address must be 0).
void *copy_key(const struct bpf_map *map, u64 ukey) {
  // There are three outcomes: a buffer to free, null for a kind without keys such as a queue, or
  // an error pointer. Callers test with IS_ERR, which lets null through as a valid key.
  if (map->key_size) return memdup_user(uptr(ukey), map->key_size);
  if (ukey) return ERR_PTR(-EINVAL);
  return nullptr;
}

void free_key(void *key) {
  if (!IS_ERR_OR_NULL(key)) kfree(key);
}

// After a command on a map of maps: programs that may still see an inner map
// the command replaced or removed finish first.
void maps_of_maps_settle(const struct bpf_map *map) {
  // synchronize_rcu sleeps and waits for running readers, so this must be called after
  // rcu_read_unlock; inside a read section it would wait for its own caller.
  if (map->map_type == MAP_ARRAY_OF_MAPS || map->map_type == MAP_HASH_OF_MAPS) synchronize_rcu();
}

// A negative spin_lock_off means the value has no lock, so asking for a locked access is an error.
bool lock_flag_bad(const struct bpf_map *map, u64 flags) { return (flags & UPDATE_LOCK) && map->spin_lock_off < 0; }

// The free path of creation: nothing is visible yet.
long create_fail(struct bpf_map *map, long err) {
  btf_put(map->btf);
  map->btf = nullptr;
  // The charge is moved out first because map_free releases the memory that holds it, and it has
  // to be given back after that.
  struct bpf_map_charge charge = map->charge;
  map->charge = {};
  map->ops->map_free(map);
  bpf_map_charge_end(&charge);
  return err;
}

// The key and value types of a map described by BTF: their sizes, the
// value's spin lock, and the kind's own check.
int map_btf_check(struct bpf_map *map, const struct btf *btf, u32 key_id, u32 value_id) {
  // Without a key id the kind's own check receives type 0 as the key type and decides whether that
  // is acceptable. A kind without such a check needs a described key.
  const btf_type *key_type = btf_type_at(btf, 0);
  u32 size = 0, id = key_id;
  if (key_id) {
    key_type = btf_sized_type(btf, &id, &size);
    if (!key_type || size != map->key_size) return -EINVAL;
  } else if (!map->ops->map_check_btf) {
    return -EINVAL;
  }
  // The call above gets id by address and may have changed it, so it is loaded afresh for the
  // value.
  id = value_id;
  const btf_type *value_type = btf_sized_type(btf, &id, &size);
  if (!value_type || size != map->value_size) return -EINVAL;
  map->spin_lock_off = btf_spin_lock_offset(btf, value_type);
  if (map->spin_lock_off >= 0) {
    if (map->map_flags & MAP_F_PROG_READ_ONLY) return -EACCES;
    u32 t = map->map_type;
    // Besides hash and array, the two numbers are cgroup storage and socket storage in the kind
    // table below.
    if (t != MAP_HASH && t != MAP_ARRAY && t != 19 && t != 24) return -ENOTSUPP;
    // The 4-byte lock word must lie wholly inside the value: offset 12 fits a 16-byte value,
    // offset 14 does not. The cast is sound because the offset is known not to be negative here.
    if ((u32)map->spin_lock_off + 4 > map->value_size) {
      pr_warn_once("verifier bug spin_lock_off %d value_size %d\n", map->spin_lock_off, map->value_size);
      return -EFAULT;
    }
  }
  return map->ops->map_check_btf ? map->ops->map_check_btf(map, btf, key_type, value_type) : 0;
}

}  // namespace

// The kind table: types 0 to 27; an empty entry is a kind not built here.
const struct bpf_map_kind_ops *const bpf_map_kinds[MAP_TYPE_MAX + 1] = {
    nullptr,                   // 0: none
    &htab_map_ops,             // 1: hash
    &array_map_ops,            // 2: array
    &prog_array_map_ops,       // 3: program array
    &perf_event_array_map_ops, // 4: perf-event array
    &htab_percpu_map_ops,      // 5: per-CPU hash
    &percpu_array_map_ops,     // 6: per-CPU array
    &stack_trace_map_ops,      // 7: stack-trace map
    &cgroup_array_map_ops,     // 8: cgroup array
    &htab_lru_map_ops,         // 9: LRU hash
    &htab_lru_percpu_map_ops,  // 10: LRU per-CPU hash
    &trie_map_ops,             // 11: longest-prefix-match trie
    &array_of_maps_map_ops,    // 12: array of maps
    &htab_of_maps_map_ops,     // 13: hash of maps
    &dev_map_ops,              // 14: device map
    nullptr,                   // 15
    &cpu_map_ops,              // 16: CPU map
    nullptr, nullptr,          // 17-18
    &cgroup_storage_map_ops,   // 19: cgroup storage
    &reuseport_array_ops,      // 20: reuse-port socket array
    &cgroup_storage_map_ops,   // 21: per-CPU cgroup storage
    &queue_map_ops,            // 22: queue
    &stack_map_ops,            // 23: stack
    &sk_storage_map_ops,       // 24: socket storage
    &dev_map_hash_ops,         // 25: device hash map
    &bpf_struct_ops_map_ops,   // 26: kernel operations table
    &ringbuf_map_ops,          // 27: ring buffer
};

u32 bpf_map_user_value_size(const struct bpf_map *map) {
  // This size is both the buffer length and the stride of the batch arrays, so a 12-byte per-CPU
  // value takes 16 bytes for each element.
  if (is_percpu_kind(map->map_type)) return round8(map->value_size);  // one processor: one copy
  switch (map->map_type) {
  case MAP_PROG_ARRAY: case MAP_PERF_EVENT_ARRAY: case MAP_CGROUP_ARRAY: case MAP_ARRAY_OF_MAPS:
  case MAP_HASH_OF_MAPS:
    // Reading these kinds yields a 32-bit id rather than the stored pointer.
    return 4;
  default:
    return map->value_size;
  }
}

long bpf_cmd_map_create(union bpf_call_attr *attr, void __user *) {
  const bpf_attr_map_create &c = attr->create;
  // A kernel value type goes with the operations table alone and excludes the ordinary type ids.
  // For other kinds a key type needs a value type beside it, while a value type may stand alone at
  // this point.
  if (c.kernel_value_type_id) {
    if (c.map_type != MAP_STRUCT_OPS || c.key_type_id || c.value_type_id) return -EINVAL;
  } else if (c.key_type_id && !c.value_type_id) {
    return -EINVAL;
  }
  int mode = bpf_open_flags_from_attr(c.map_flags);
  if (mode < 0) return mode;
  // Without the flag the node is -1, meaning no preference, and numa_node is not looked at.
  s32 node = (c.map_flags & MAP_F_NUMA_NODE) ? (s32)c.numa_node : -1;
  if (node != -1 && node != 0) return -EINVAL;  // one memory node
  if (c.map_type > MAP_TYPE_MAX) return -EINVAL;
  // Masked without a branch as well, so a mispredicted check reads no further.
  u32 in_range = (u32)((s32)(c.map_type - (MAP_TYPE_MAX + 1)) >> 31);
  // For type 11 the difference is 11 - 28 = -17, whose sign shift gives all ones and leaves the
  // index alone. For type 28 it is 0, the mask is 0 and the index falls on the empty entry 0.
  const struct bpf_map_kind_ops *ops = bpf_map_kinds[c.map_type & in_range];
  if (!ops) return -EINVAL;
  // The kind's own check runs even for a device-bound map, since ops is switched to the offload
  // operations after it.
  if (ops->map_alloc_check) {
    int err = ops->map_alloc_check(attr);
    if (err) return err;
  }
  // A map bound to a network device lives on the device, behind its driver.
  if (c.ifindex) ops = &bpf_map_offload_ops;
  struct bpf_map *map = ops->map_alloc(attr);
  if (IS_ERR(map)) return PTR_ERR(map);
  map->ops = ops;
  map->map_type = c.map_type;
  int err = bpf_object_name_copy(map->name, c.name, sizeof(c.name));
  // From here until the id is allocated, failures go through create_fail, which needs map->ops to
  // be set already.
  if (err < 0) return create_fail(map, err);
  atomic64_set(&map->refs, 1);
  atomic64_set(&map->user_refs, 1);
  atomic64_set(&map->writable_mmaps, 0);
  mutex_init(&map->freeze_mutex);
  // Negative marks the value as having no lock; map_btf_check replaces it when the value type
  // contains one.
  map->spin_lock_off = -EINVAL;
  if (c.key_type_id || c.value_type_id || c.kernel_value_type_id) {
    struct btf *btf = btf_get_by_fd((int)c.btf_fd);
    if (IS_ERR(btf)) return create_fail(map, PTR_ERR(btf));
    // Stored before the check so that create_fail drops the reference if the check refuses the
    // types.
    map->btf = btf;
    if (c.value_type_id) {
      err = map_btf_check(map, btf, c.key_type_id, c.value_type_id);
      if (err) return create_fail(map, err);
    }
    map->key_btf_id = c.key_type_id;
    map->value_btf_id = c.value_type_id;
    map->kernel_value_btf_id = c.kernel_value_type_id;
  }
  // The id comes last because it makes the map findable by others, so the fields above must be
  // complete by then.
  err = bpf_map_alloc_id(map);
  if (err) return create_fail(map, err);
  int fd = bpf_map_open_fd(map, (unsigned int)mode);
  // With an id the map may already be in use elsewhere, so the reference is dropped instead of
  // freeing the map directly through create_fail.
  if (fd < 0) bpf_map_drop_user_ref(map);
  return fd;
}

// Copies one element into value, which must have room for bpf_map_user_value_size(map) bytes. The
// single lookup and the generic batch lookup both come through here. It takes its own RCU section,
// so callers must not already be in one.
int bpf_map_read_value(struct bpf_map *map, void *key, void *value, u64 flags) {
  if (bpf_map_is_dev_bound(map)) return offload_map_lookup(map, key, value);
  int err = 0;
  if (map->map_type == MAP_STRUCT_OPS) return bpf_struct_ops_read_value(map, key, value);
  rcu_read_lock();
  switch (map->map_type) {
  case MAP_PERCPU_HASH: case MAP_LRU_PERCPU_HASH:
    err = percpu_hash_copy_all(map, key, value);
    break;
  case MAP_PERCPU_ARRAY:
    err = percpu_array_copy_all(map, key, value);
    break;
  case MAP_PERCPU_CGROUP_STORAGE:
    err = percpu_cgroup_storage_copy_all(map, key, value);
    break;
  case MAP_PROG_ARRAY: case MAP_PERF_EVENT_ARRAY: case MAP_CGROUP_ARRAY: case MAP_ARRAY_OF_MAPS:
    err = fd_array_lookup_id(map, key, (u32 *)value);
    break;
  case MAP_HASH_OF_MAPS:
    err = fd_hash_lookup_id(map, key, (u32 *)value);
    break;
  case MAP_QUEUE: case MAP_STACK:
    err = map->ops->map_peek_elem(map, value);
    break;
  case MAP_STACK_TRACE:
    err = stack_map_copy(map, key, value);
    break;
  case MAP_REUSEPORT_ARRAY:
    err = reuseport_array_lookup_cookie(map, key, (u64 *)value);
    break;
  default: {
    // The lookup returns a pointer into the map, null for no element, or an error pointer. The
    // pointer is good only inside the RCU section, hence the copy before the unlock.
    void *ptr = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
                                                   : map->ops->map_lookup_elem(map, key);
    if (IS_ERR(ptr)) {
      err = PTR_ERR(ptr);
    } else if (!ptr) {
      err = -ENOENT;
    } else {
      // Values holding a lock leave its word out; the copy shows it as zero.
      // With the lock flag the value is read under its lock, whole.
      if (flags & UPDATE_LOCK)
        bpf_map_value_copy_locked(map, value, ptr, true);
      else
        memcpy(value, ptr, map->value_size);
      if (map->spin_lock_off >= 0) memset((u8 *)value + map->spin_lock_off, 0, 4);
    }
  }
  }
  rcu_read_unlock();
  maps_of_maps_settle(map);
  return err;
}

// Stores one element for the update command and the generic batch update. The kinds that may sleep
// are handled before rcu_read_lock, because sleeping inside a read section is not allowed; a new
// kind that sleeps belongs up there too.
int bpf_map_write_value(struct bpf_map *map, struct file *file, void *key, void *value, u64 flags) {
  if (bpf_map_is_dev_bound(map)) return offload_map_update(map, key, value, flags);
  // Descriptor stores may sleep (the program array's patch lock).
  if (bpf_map_is_fd_array(map) || map->map_type == MAP_HASH_OF_MAPS) {
    int err = bpf_map_is_fd_array(map) ? fd_array_update(map, file, key, *(u32 *)value, flags)
                                       : fd_hash_update(map, file, key, *(u32 *)value, flags);
    maps_of_maps_settle(map);
    return err;
  }
  if (map->map_type == MAP_REUSEPORT_ARRAY) return reuseport_array_update_fd(map, key, value, flags);
  // Registering an operations table may sleep.
  if (map->map_type == MAP_STRUCT_OPS) return map->ops->map_update_elem(map, key, value, flags);
  int err;
  rcu_read_lock();
  switch (map->map_type) {
  case MAP_PERCPU_HASH: case MAP_LRU_PERCPU_HASH:
    err = percpu_hash_update_all(map, key, value, flags);
    break;
  case MAP_PERCPU_ARRAY:
    err = percpu_array_update_all(map, key, value, flags);
    break;
  case MAP_PERCPU_CGROUP_STORAGE:
    err = percpu_cgroup_storage_update_all(map, key, value, flags);
    break;
  case MAP_QUEUE: case MAP_STACK:
    err = map->ops->map_push_elem(map, value, flags);
    break;
  default:
    err = map->ops->map_update_elem(map, key, value, flags);
  }
  rcu_read_unlock();
  maps_of_maps_settle(map);
  return err;
}

long bpf_cmd_map_lookup(union bpf_call_attr *attr, void __user *) {
  const bpf_attr_map_elem &e = attr->elem;
  // The lock flag is the one flag a lookup accepts, and it is checked before the descriptor is
  // taken.
  if (e.flags & ~(u64)UPDATE_LOCK) return -EINVAL;
  map_fd_hold h(e.map_fd);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  if (!h.readable()) return -EPERM;
  if (lock_flag_bad(map, e.flags)) return -EINVAL;
  void *key = copy_key(map, e.key);
  if (IS_ERR(key)) return PTR_ERR(key);
  u32 vsize = bpf_map_user_value_size(map);
  void *value = kvmalloc(vsize, BUF_GFP);
  // Stands as the result when the value buffer cannot be allocated; the key is still freed on the
  // common path below.
  long err = -ENOMEM;
  if (value) {
    err = bpf_map_read_value(map, key, value, e.flags);
    if (!err && _copy_to_user(uptr(e.value), value, vsize)) err = -EFAULT;
    kvfree(value);
  }
  free_key(key);
  return err;
}

long bpf_cmd_map_update(union bpf_call_attr *attr, void __user *) {
  const bpf_attr_map_elem &e = attr->elem;
  map_fd_hold h(e.map_fd);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  // The count goes up before writable() is asked, so a write that passes the check is already
  // counted when a freeze looks for writers.
  writer_hold w(map);
  if (!h.writable()) return -EPERM;
  if (lock_flag_bad(map, e.flags)) return -EINVAL;
  void *key = copy_key(map, e.key);
  if (IS_ERR(key)) return PTR_ERR(key);
  u32 vsize = is_percpu_kind(map->map_type) ? round8(map->value_size) : map->value_size;
  void *value = kvmalloc(vsize, BUF_GFP);
  long err = -ENOMEM;
  if (value) {
    // The value is read from the user in full before the map is touched, so a bad address leaves
    // the element as it was.
    err = _copy_from_user(value, uptr(e.value), vsize) ? -EFAULT
                                                       : bpf_map_write_value(map, h.file(), key, value, e.flags);
    kvfree(value);
  }
  free_key(key);
  return err;
}

long bpf_cmd_map_delete(union bpf_call_attr *attr, void __user *) {
  const bpf_attr_map_elem &e = attr->elem;
  map_fd_hold h(e.map_fd);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  writer_hold w(map);
  if (!h.writable()) return -EPERM;
  void *key = copy_key(map, e.key);
  if (IS_ERR(key)) return PTR_ERR(key);
  long err;
  if (bpf_map_is_dev_bound(map)) {
    err = offload_map_delete(map, key);
  } else if (map->map_type == MAP_STRUCT_OPS) {
    err = map->ops->map_delete_elem(map, key);  // unregistering may sleep
  } else {
    // The generic delete runs inside a read section, and the wait for maps of maps follows after
    // it has been left.
    rcu_read_lock();
    err = map->ops->map_delete_elem(map, key);
    rcu_read_unlock();
    maps_of_maps_settle(map);
  }
  free_key(key);
  return err;
}

long bpf_cmd_map_next_key(union bpf_call_attr *attr, void __user *) {
  const bpf_attr_map_elem &e = attr->elem;
  map_fd_hold h(e.map_fd);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  if (!h.readable()) return -EPERM;
  void *key = nullptr;
  // A zero address means no previous key: the kind gets null and returns its first key. This
  // differs from copy_key, where a kind with keys has to be given an address.
  if (e.key) {
    if (!map->key_size) return -EINVAL;
    key = memdup_user(uptr(e.key), map->key_size);
    if (IS_ERR(key)) return PTR_ERR(key);
  }
  long err = -ENOMEM;
  void *next = kvmalloc(map->key_size ? map->key_size : 1, BUF_GFP);
  if (next) {
    if (bpf_map_is_dev_bound(map)) {
      err = offload_map_get_next_key(map, key, next);
    } else {
      rcu_read_lock();
      err = map->ops->map_get_next_key(map, key, next);
      rcu_read_unlock();
    }
    // The value address of the attribute receives the next key here, so key_size bytes are
    // written, not value_size.
    if (!err && _copy_to_user(uptr(e.value), next, map->key_size)) err = -EFAULT;
    kvfree(next);
  }
  free_key(key);
  return err;
}

long bpf_cmd_map_lookup_delete(union bpf_call_attr *attr, void __user *) {
  const bpf_attr_map_elem &e = attr->elem;
  map_fd_hold h(e.map_fd);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  writer_hold w(map);
  // Taking an element out both reads and changes the map, so the descriptor needs both modes and
  // the map must not be frozen.
  if (!h.readable() || map->frozen || !(h.file()->f_mode & FM_WRITE)) return -EPERM;
  void *key = copy_key(map, e.key);
  if (IS_ERR(key)) return PTR_ERR(key);
  long err = -ENOMEM;
  void *value = kvmalloc(map->value_size, BUF_GFP);
  if (value) {
    // Queues and stacks can pop; other kinds get -ENOTSUPP after the buffers are allocated, and
    // these are freed as usual.
    if (map->map_type == MAP_QUEUE || map->map_type == MAP_STACK)
      err = map->ops->map_pop_elem(map, value);
    else
      err = -ENOTSUPP;
    if (!err && _copy_to_user(uptr(e.value), value, map->value_size)) err = -EFAULT;
    kvfree(value);
  }
  free_key(key);
  return err;
}

long bpf_cmd_map_freeze(union bpf_call_attr *attr, void __user *) {
  map_fd_hold h(attr->words[0]);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  if (map->map_type == MAP_STRUCT_OPS) return -ENOTSUPP;
  // The mutex makes testing for writers and setting the flag one step with respect to other
  // freezes. A second freeze finds the flag set and gets -EBUSY.
  mutex_lock(&map->freeze_mutex);
  long err = 0;
  // The busy test precedes the capability test, so a caller without the capability sees -EBUSY on
  // a busy or frozen map and -EPERM otherwise.
  if (bpf_map_has_writers(map) || map->frozen)
    err = -EBUSY;
  else if (!bpf_capable())
    err = -EPERM;
  else
    WRITE_ONCE(map->frozen, true);
  mutex_unlock(&map->freeze_mutex);
  return err;
}

long bpf_cmd_map_batch(int cmd, union bpf_call_attr *attr, void __user *uattr) {
  map_fd_hold h(attr->batch.map_fd);
  if (h.err) return h.err;
  struct bpf_map *map = h.map;
  // Lookup-and-delete counts as both reading and writing, so it needs both permissions and raises
  // the writers count. A writer_hold does not fit because plain lookups must not be counted.
  bool writes = cmd != CMD_MAP_LOOKUP_BATCH;
  if (writes) atomic64_inc(&map->writable_mmaps);
  long err;
  bool reads = cmd == CMD_MAP_LOOKUP_BATCH || cmd == CMD_MAP_LOOKUP_DELETE_BATCH;
  // A command other than the three named ones is taken as the batch delete, so the caller must
  // pass just the four batch commands.
  int (*slot)(struct bpf_map *, union bpf_call_attr *, void __user *) =
      cmd == CMD_MAP_LOOKUP_BATCH          ? map->ops->map_lookup_batch
      : cmd == CMD_MAP_LOOKUP_DELETE_BATCH ? map->ops->map_lookup_and_delete_batch
      : cmd == CMD_MAP_UPDATE_BATCH        ? map->ops->map_update_batch
                                           : map->ops->map_delete_batch;
  // Permission is judged before support, so a missing operation shows as -ENOTSUPP only to a
  // caller allowed to use the map.
  if ((reads && !h.readable()) || (writes && !h.writable()))
    err = -EPERM;
  else if (!slot)
    err = -ENOTSUPP;
  else
    err = slot(map, attr, uattr);
  if (writes) atomic64_dec(&map->writable_mmaps);
  return err;
}

// ---- generic batch operations -------------------------------------------------------------------

static constexpr unsigned int BATCH_COUNT_OFF = __builtin_offsetof(bpf_attr_map_batch, count);

// Writes just the count field in the caller's attributes. Union members start at offset 0, so the
// offset within the batch structure is also the offset from uattr.
static int batch_put_count(void __user *uattr, u32 n) {
  return _copy_to_user((u8 __user *)uattr + BATCH_COUNT_OFF, &n, sizeof(n)) ? -EFAULT : 0;
}

int bpf_map_batch_lookup_generic(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr) {
  const bpf_attr_map_batch &b = attr->batch;
  if (b.elem_flags & ~(u64)UPDATE_LOCK) return -EINVAL;
  if (lock_flag_bad(map, b.elem_flags)) return -EINVAL;
  u32 max_count = b.count;
  if (!max_count) return 0;
  // Zeroed up front, so the exits that skip the final count, such as a bad address, report no
  // elements. The requested number was saved in max_count before this.
  if (batch_put_count(uattr, 0)) return -EFAULT;
  u32 ksize = map->key_size, vsize = bpf_map_user_value_size(map);
  u8 *prev_buf = (u8 *)kvmalloc(ksize ? ksize : 1, BUF_GFP);
  u8 *buf = (u8 *)kvmalloc((size_t)ksize + vsize, BUF_GFP);
  int err = 0;
  u32 n = 0;
  if (!prev_buf || !buf) {
    err = -ENOMEM;
    // The block below keeps its initialised locals out of this jump's way; C++ does not allow a
    // goto into their scope past the initialisers.
    goto out;
  }
  {
    // The key buffer and the previous key trade places after each element;
    // the value stays behind the key-plus-value buffer's key.
    u8 *prev_key = nullptr, *key = buf, *value = buf + ksize;
    if (b.in_batch) {
      if (_copy_from_user(prev_buf, uptr(b.in_batch), ksize)) {
        err = -EFAULT;
        goto out;
      }
      // The previous batch's last key, so the walk goes on with the key after it. Without
      // in_batch, prev_key stays null and the walk starts at the first key.
      prev_key = prev_buf;
    }
    int retry = 3;
    while (n < max_count) {
      rcu_read_lock();
      err = map->ops->map_get_next_key(map, prev_key, key);
      rcu_read_unlock();
      // -ENOENT here means the end of the map and is returned along with a valid count. With 5
      // elements and a count of 3, the first call returns 0 with 3 elements and the second returns
      // -ENOENT with 2.
      if (err) break;
      err = bpf_map_read_value(map, key, value, b.elem_flags);
      // Finding the key and reading it are separate RCU sections, so the element can vanish in
      // between. prev_key has not moved, so the search is repeated from there; a fourth miss in a
      // row gives up with -EINTR.
      if (err == -ENOENT) {
        if (retry) {
          retry--;
          continue;
        }
        err = -EINTR;
        break;
      }
      if (err) goto out;
      if (_copy_to_user((u8 __user *)uptr(b.keys) + (size_t)n * ksize, key, ksize) ||
          _copy_to_user((u8 __user *)uptr(b.values) + (size_t)n * vsize, value, vsize)) {
        err = -EFAULT;
        break;
      }
      // On a first batch the spare buffer joins in here. The first key sits in buf and becomes
      // prev_key, the second is written to prev_buf, the third to buf again, so no key is copied.
      if (!prev_key) prev_key = prev_buf;
      u8 *tmp = prev_key;
      prev_key = key;
      key = tmp;
      retry = 3;
      n++;
      _cond_resched();
    }
    if (err == -EFAULT) goto out;
    // out_batch receives the last key delivered, ready to be the next in_batch. With n zero there
    // may be no previous key, so nothing is copied then.
    if (batch_put_count(uattr, n) || (n && _copy_to_user(uptr(b.out_batch), prev_key, ksize))) err = -EFAULT;
  }
out:
  kvfree(prev_buf);
  kvfree(buf);
  return err;
}

int bpf_map_batch_update_generic(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr) {
  const bpf_attr_map_batch &b = attr->batch;
  if (b.elem_flags & ~(u64)UPDATE_LOCK) return -EINVAL;
  if (lock_flag_bad(map, b.elem_flags)) return -EINVAL;
  u32 max_count = b.count;
  if (!max_count) return 0;
  u32 ksize = map->key_size, vsize = bpf_map_user_value_size(map);
  u8 *key = (u8 *)kvmalloc(ksize ? ksize : 1, BUF_GFP);
  u8 *value = (u8 *)kvmalloc(vsize, BUF_GFP);
  int err = 0;
  u32 n = 0;
  if (!key || !value) {
    kvfree(key);
    kvfree(value);
    return -ENOMEM;
  }
  map_fd_hold h(b.map_fd);  // the map's file again, for kinds whose values are descriptors
  // n is the number of elements stored so far and also the index of the current one. If the third
  // element fails, the loop stops with n at 2, telling the caller which one to look at.
  for (; n < max_count; n++) {
    if (_copy_from_user(key, (u8 __user *)uptr(b.keys) + (size_t)n * ksize, ksize) ||
        _copy_from_user(value, (u8 __user *)uptr(b.values) + (size_t)n * vsize, vsize)) {
      err = -EFAULT;
      break;
    }
    err = bpf_map_write_value(map, h.file(), key, value, b.elem_flags);
    if (err) break;
    // Lets other tasks run during a long batch; it must stay outside any RCU read section.
    _cond_resched();
  }
  // Written after success and failure alike, and a failure to write it replaces an earlier error
  // with -EFAULT.
  if (batch_put_count(uattr, n)) err = -EFAULT;
  kvfree(key);
  kvfree(value);
  return err;
}

int bpf_map_batch_delete_generic(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr) {
  const bpf_attr_map_batch &b = attr->batch;
  if (b.elem_flags & ~(u64)UPDATE_LOCK) return -EINVAL;
  if (lock_flag_bad(map, b.elem_flags)) return -EINVAL;
  u32 max_count = b.count;
  if (!max_count) return 0;
  u32 ksize = map->key_size;
  u8 *key = (u8 *)kvmalloc(ksize ? ksize : 1, BUF_GFP);
  if (!key) return -ENOMEM;
  int err = 0;
  u32 n = 0;
  for (; n < max_count; n++) {
    if (_copy_from_user(key, (u8 __user *)uptr(b.keys) + (size_t)n * ksize, ksize)) {
      err = -EFAULT;
      break;
    }
    // Each key has its own short read section, because the settle call after it may sleep. For a
    // hash of maps this costs one grace period per key.
    rcu_read_lock();
    err = map->ops->map_delete_elem(map, key);
    rcu_read_unlock();
    maps_of_maps_settle(map);
    // The first error ends the batch; keys before it stay deleted and are the ones counted in n.
    if (err) break;
    _cond_resched();
  }
  if (batch_put_count(uattr, n)) err = -EFAULT;
  kvfree(key);
  return err;
}
