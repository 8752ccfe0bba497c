// Descriptor arrays: the program array (tail-call targets), the perf-event
// array, the cgroup array and the array of maps.  User space stores a
// descriptor; the slot holds a referenced object pointer that programs read
// without locks; reading a slot back gives the object's id.
#include "bpf_array.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/btf.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/file.h"
#include "nolvo/perf_event.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

namespace {

// The program array's own record.
struct prog_array_aux {
  u32 owner_prog_type;  // 0: no program has been stored or checked yet
  // Means something only once owner_prog_type is nonzero.
  bool owner_jited;
  // List of poke_entry records, guarded by poke_mutex.
  struct list_head poke_progs;
  // Lets the work item, which is handed only its own address, get back to the map.
  struct bpf_map *map;
  // Also held across a slot exchange and its poke callback, so callbacks run in the order in which
  // the slots changed.
  struct mutex poke_mutex;
  struct work_item clear_work;
};

// A program registered for poke callbacks. The aux pointer carries no reference, so the program
// has to be removed from the list before its aux is freed.
struct poke_entry {
  struct list_head node;
  struct bpf_prog_aux *aux;
};

// Valid for program arrays only. Code shared between the kinds first tests map_poke_update, which
// among the tables below only prog_array_map_ops sets.
struct prog_array_aux *prog_aux_of(const struct bpf_map *map) { return (struct prog_array_aux *)array_of(map)->aux; }
void **slots(const struct bpf_map *map) { return array_ptrs(array_of(map)); }

// Sizes are those user space sees: a 4-byte index and a 4-byte descriptor, although the slot
// itself stores a pointer. Only perf-event arrays may ask for MAP_F_PRESERVE_ELEMS.
int fd_array_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  u32 allowed = MAP_F_NUMA_NODE | MAP_F_USER_READ_ONLY | MAP_F_USER_WRITE_ONLY;
  if (c.map_type == MAP_PERF_EVENT_ARRAY) allowed |= MAP_F_PRESERVE_ELEMS;
  if (!c.max_entries || c.key_size != 4 || c.value_size != 4 || (c.map_flags & ~allowed)) return -EINVAL;
  return 0;
}

// Puts no slot objects itself; a kind whose slots may still be filled has to empty them first.
void fd_array_free(struct bpf_map *map) { array_map_free(map); }

// Gives an error pointer rather than null, so a null test alone does not catch the refusal. Ids
// are read through fd_array_lookup_id instead.
void *fd_array_lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EOPNOTSUPP); }

// Empties one slot; the object goes back through the kind's put.
int fd_array_delete_elem(struct bpf_map *map, void *key) {
  u32 index = *(u32 *)key;
  if (index >= map->max_entries) return -E2BIG;
  void *old;
  // Program arrays change the slot and run the callback under one mutex, so no other update or
  // change of the poke list comes between the two.
  if (map->ops->map_poke_update) {
    struct prog_array_aux *aux = prog_aux_of(map);
    mutex_lock(&aux->poke_mutex);
    // The exchange hands the old pointer to exactly one of several racing writers, so its
    // reference is dropped once.
    old = __atomic_exchange_n(&slots(map)[index], nullptr, __ATOMIC_ACQ_REL);
    map->ops->map_poke_update(map, index, (struct bpf_prog *)old, nullptr);
    mutex_unlock(&aux->poke_mutex);
  } else {
    old = __atomic_exchange_n(&slots(map)[index], nullptr, __ATOMIC_ACQ_REL);
  }
  if (!old) return -ENOENT;
  // Put only after the slot stopped pointing at the object, and outside the poke mutex.
  map->ops->map_fd_put_ptr(old);
  return 0;
}

// Goes through the ordinary delete for each index; the -ENOENT of an empty slot is ignored.
// Program arrays take the poke mutex on each round, so the caller must be able to sleep.
void fd_array_clear_all(struct bpf_map *map) {
  for (u32 i = 0; i < map->max_entries; i++) fd_array_delete_elem(map, &i);
}

// Storing needs a descriptor and the map's file, which this signature does not carry;
// fd_array_update does the work.
int fd_array_update_elem(struct bpf_map *, void *, void *, u64) { return -EINVAL; }

// ---- program array ------------------------------------------------------------------------------

void prog_array_clear_work(struct work_item *work);

// The side record is allocated and set up before the map, so a failure of array_map_alloc leaves
// just one kfree to do. Failures come back as error pointers, never null.
struct bpf_map *prog_array_alloc(union bpf_call_attr *attr) {
  auto *aux = (struct prog_array_aux *)kzalloc(sizeof(struct prog_array_aux), GFP_KERNEL_ACCOUNT);
  if (!aux) return (struct bpf_map *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&aux->poke_progs);
  mutex_init(&aux->poke_mutex);
  INIT_WORK(&aux->clear_work, prog_array_clear_work);
  struct bpf_map *map = array_map_alloc(attr);
  if (IS_ERR(map)) {
    kfree(aux);
    return map;
  }
  array_of(map)->aux = aux;
  aux->map = map;
  return map;
}

// Program references are not dropped here but in prog_array_clear_work, which keeps the map alive
// until its walk is over. The side record is reached through the array, so it must be freed before
// the array's storage.
void prog_array_free(struct bpf_map *map) {
  struct prog_array_aux *aux = prog_aux_of(map);
  struct poke_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &aux->poke_progs, node) {
    list_del(&e->node);
    kfree(e);
  }
  kfree(aux);
  fd_array_free(map);
}

// On success the reference taken by bpf_prog_by_fd passes to the slot; a refused program gives it
// back at once. The acceptance check can also fix the map's owner, even though nothing has been
// stored yet.
void *prog_fd_get(struct bpf_map *map, struct file *, int fd) {
  struct bpf_prog *prog = bpf_prog_by_fd(fd);
  if (IS_ERR(prog)) return prog;
  if (!bpf_tail_call_map_accepts(map, prog)) {
    bpf_prog_put(prog);
    return ERR_PTR(-EINVAL);
  }
  return prog;
}

void prog_fd_put(void *ptr) { bpf_prog_put((struct bpf_prog *)ptr); }
u32 prog_fd_id(void *ptr) { return ((struct bpf_prog *)ptr)->aux->id; }

void prog_array_clear_work(struct work_item *work) {
  struct prog_array_aux *aux = container_of(work, struct prog_array_aux, clear_work);
  struct bpf_map *map = aux->map;
  fd_array_clear_all(map);
  // Must come last: this may be the final reference, and freeing the map also frees the record
  // that contains this work item.
  bpf_map_put(map);
}

// The last user reference: programs still holding the map find no targets
// soon after.  User references may come back by id and go again before the
// clearing ran; the one queued run serves both and holds one reference.
void prog_array_release_uref(struct bpf_map *map) {
  struct prog_array_aux *aux = prog_aux_of(map);
  // Taken before queuing, because the work may run and drop its reference before schedule_work
  // even returns.
  bpf_map_inc(map);
  // False means a run is already queued and has its own reference, so the one just taken is
  // surplus.
  if (!schedule_work(&aux->clear_work)) bpf_map_put(map);
}

// An empty slot prints nothing; a program prints as its id through the value type.
void prog_array_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m) {
  u32 index = *(u32 *)key;
  if (index >= map->max_entries) return;
  // Covers the load of the slot and the read of the program's id.
  rcu_read_lock();
  auto *prog = (struct bpf_prog *)__atomic_load_n(&slots(map)[index], __ATOMIC_ACQUIRE);
  if (prog && map->btf) {
    // The BTF printer takes an address, so the id is copied into a local laid out like the map's
    // 4-byte value.
    u32 id = prog->aux->id;
    seq_printf(m, "%u: ", index);
    btf_show_value(map->btf, map->value_btf_id, &id, m);
    seq_printf(m, "\n");
  }
  rcu_read_unlock();
}

// Registering the same program again succeeds and adds nothing, so a single removal is enough
// however often it was added.
int prog_array_poke_add(struct bpf_map *map, struct bpf_prog_aux *prog_aux) {
  struct prog_array_aux *aux = prog_aux_of(map);
  mutex_lock(&aux->poke_mutex);
  struct poke_entry *e;
  int err = 0;
  list_for_each_entry(e, &aux->poke_progs, node) {
    if (e->aux == prog_aux) goto out;
  }
  // After a full walk e no longer points at a real entry, so it is free for reuse. The allocation
  // may sleep, which a mutex permits.
  e = (struct poke_entry *)kmalloc(sizeof(*e), GFP_KERNEL);
  if (!e) {
    err = -ENOMEM;
    goto out;
  }
  e->aux = prog_aux;
  list_add_tail(&e->node, &aux->poke_progs);
out:
  mutex_unlock(&aux->poke_mutex);
  return err;
}

// Does nothing when the program is not listed. It stops at the first match because
// prog_array_poke_add never stores duplicates.
void prog_array_poke_remove(struct bpf_map *map, struct bpf_prog_aux *prog_aux) {
  struct prog_array_aux *aux = prog_aux_of(map);
  mutex_lock(&aux->poke_mutex);
  struct poke_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &aux->poke_progs, node) {
    if (e->aux != prog_aux) continue;
    list_del(&e->node);
    kfree(e);
    break;
  }
  mutex_unlock(&aux->poke_mutex);
}

// Called with the poke mutex held.  Direct jumps are re-pointed only where
// the compiler marked a patch site stable; the x86-32 compiler marks none
// (its tail calls always read the slot), so no code changes here.
void prog_array_poke_update(struct bpf_map *map, u32 key, struct bpf_prog *, struct bpf_prog *) {
  struct prog_array_aux *aux = prog_aux_of(map);
  struct poke_entry *e;
  list_for_each_entry(e, &aux->poke_progs, node) {
    for (u32 i = 0; i < e->aux->size_poke_tab; i++) {
      const struct bpf_jit_poke *poke = &e->aux->poke_tab[i];
      // A site matters only if it names both this map and this slot. A program may have several
      // sites, so the scan continues after a match.
      if (poke->map != map || poke->key != key || !poke->tailcall_target_stable) continue;
      pr_warn_once("bpf: stable tail-call site without a text patcher\n");
    }
  }
}

// ---- perf-event array ---------------------------------------------------------------------------

// An entry: the event, its file (referenced) and the map file it was stored through.
struct bpf_event_entry {
  // Borrowed from perf_file, whose reference keeps the event alive.
  struct perf_event *event;
  struct file *perf_file;
  // Used only for comparison in perf_event_array_release; it is not dereferenced and holds no
  // reference.
  struct file *map_file;
  struct rcu_entry rcu;
};

// The file reference from perf_event_file_from_fd moves into the new entry, and each later failure
// drops it with fput. The slot therefore holds an entry, not the event itself.
void *perf_event_fd_get(struct bpf_map *, struct file *map_file, int fd) {
  struct file *perf_file = perf_event_file_from_fd(fd);
  if (IS_ERR(perf_file)) return perf_file;
  struct perf_event *event = perf_event_from_file(perf_file);
  // Only events a program can read where it runs.
  if (perf_event_attr_of(event)->flags & perf_attr_inherit_children) {
    fput(perf_file);
    return ERR_PTR(-EOPNOTSUPP);
  }
  struct bpf_event_entry *entry = (struct bpf_event_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
  if (!entry) {
    fput(perf_file);
    return ERR_PTR(-ENOMEM);
  }
  entry->event = event;
  entry->perf_file = perf_file;
  entry->map_file = map_file;
  return entry;
}

// The file is released here, not in perf_event_fd_put, so that the event outlives readers who
// loaded the entry just before it was removed.
static void event_entry_free_rcu(struct rcu_entry *head) {
  struct bpf_event_entry *entry = container_of(head, struct bpf_event_entry, rcu);
  fput(entry->perf_file);
  kfree(entry);
}

void perf_event_fd_put(void *ptr) {
  struct bpf_event_entry *entry = (struct bpf_event_entry *)ptr;
  call_rcu(&entry->rcu, event_entry_free_rcu);
}

// Closing a descriptor of the map removes the entries stored through it.
void perf_event_array_release(struct bpf_map *map, struct file *map_file) {
  // Such entries outlive the descriptor they were stored through; perf_event_array_free clears
  // them instead.
  if (map->map_flags & MAP_F_PRESERVE_ELEMS) return;
  // Keeps an entry's memory valid between loading it and comparing its map_file, even if another
  // thread removes it meanwhile.
  rcu_read_lock();
  for (u32 i = 0; i < map->max_entries; i++) {
    struct bpf_event_entry *entry = (struct bpf_event_entry *)__atomic_load_n(&slots(map)[i], __ATOMIC_ACQUIRE);
    if (!entry || entry->map_file != map_file) continue;
    void *old = entry;
    // Empties the slot only if it still holds the entry examined. A plain exchange could throw out
    // a newer entry stored through another file; when the comparison fails, whoever replaced the
    // entry also puts it.
    if (__atomic_compare_exchange_n(&slots(map)[i], &old, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      perf_event_fd_put(entry);
  }
  rcu_read_unlock();
}

// Without the preserve flag, entries leave as the map's files are closed, so only preserving maps
// are cleared here.
void perf_event_array_free(struct bpf_map *map) {
  if (map->map_flags & MAP_F_PRESERVE_ELEMS) fd_array_clear_all(map);
  fd_array_free(map);
}

// ---- cgroup array -------------------------------------------------------------------------------

void *cgroup_fd_get(struct bpf_map *, struct file *, int fd) { return cgroup_get_from_fd(fd); }
// Drops the reference the slot held since cgroup_fd_get.
void cgroup_fd_put(void *ptr) { cgroup_put((struct cgroup *)ptr); }

// This kind has no release hook, so stored cgroups stay referenced until deleted, replaced or
// cleared here. Clearing must come before the storage goes.
void cgroup_array_free(struct bpf_map *map) {
  fd_array_clear_all(map);
  fd_array_free(map);
}

int fd_array_no_btf(const struct bpf_map *, const struct btf *, const void *, const void *) { return -ENOTSUPP; }

// ---- array of maps ------------------------------------------------------------------------------

struct bpf_map *map_template_alloc(int inner_fd) {
  // Held only while the properties are copied. The template keeps no reference, so the example map
  // may vanish afterwards.
  struct bpf_map *inner = bpf_map_by_fd(inner_fd);
  if (IS_ERR(inner)) return inner;
  struct bpf_map *meta = nullptr;
  int err = 0;
  // A map that has a template of its own is a map of maps, so nesting stops at one level.
  if (inner->inner_meta) {
    err = -EINVAL;
  } else if (!inner->ops->map_inner_compatible || inner->spin_lock_off >= 0) {
    // Refuses kinds without a compatibility test, such as program arrays, and maps whose values
    // contain a spin lock, shown by an offset of zero or more.
    err = -ENOTSUPP;
  } else {
    bool plain_array = inner->map_type == MAP_ARRAY;
    // A plain array's index_mask lies in the larger struct bpf_array, so a template of only struct
    // bpf_map size would be overrun when the mask is copied.
    u32 size = plain_array ? sizeof(struct bpf_array) : sizeof(struct bpf_map);
    meta = (struct bpf_map *)kzalloc(size, GFP_USER);
    if (!meta) {
      err = -ENOMEM;
    } else {
      meta->ops = inner->ops;
      meta->map_type = inner->map_type;
      meta->key_size = inner->key_size;
      meta->value_size = inner->value_size;
      meta->max_entries = inner->max_entries;
      meta->map_flags = inner->map_flags;
      // Must be copied although it is always negative here: the zero left by kzalloc would mean a
      // lock at offset 0.
      meta->spin_lock_off = inner->spin_lock_off;
      if (plain_array) {
        meta->spec_bypass = inner->spec_bypass;
        array_of(meta)->index_mask = array_of(inner)->index_mask;
      }
    }
  }
  // Reached on success and on failure alike, so the descriptor's reference is dropped exactly
  // once.
  bpf_map_put(inner);
  return err ? (struct bpf_map *)ERR_PTR(err) : meta;
}

int array_of_maps_alloc_check(union bpf_call_attr *attr) { return fd_array_alloc_check(attr); }

// The template is built first, so an unsuitable inner_fd fails before the slot table is allocated.
// Once attached, the template belongs to the map and is freed in array_of_maps_free.
struct bpf_map *array_of_maps_alloc(union bpf_call_attr *attr) {
  struct bpf_map *meta = map_template_alloc((int)attr->create.inner_fd);
  if (IS_ERR(meta)) return meta;
  struct bpf_map *map = array_map_alloc(attr);
  if (IS_ERR(map)) {
    kfree(meta);
    return map;
  }
  map->inner_meta = meta;
  return map;
}

// The template can go before the slots are emptied, because putting an inner map never consults
// it.
void array_of_maps_free(struct bpf_map *map) {
  kfree(map->inner_meta);
  map->inner_meta = nullptr;
  fd_array_clear_all(map);
  fd_array_free(map);
}

// Returns the inner map itself, not the address of the slot as an ordinary array would. Null
// stands for both an empty slot and an index out of range, and no reference is taken for the
// caller.
void *array_of_maps_lookup_elem(struct bpf_map *map, void *key) {
  u32 index = *(u32 *)key;
  if (index >= map->max_entries) return nullptr;
  return __atomic_load_n(&slots(map)[index], __ATOMIC_ACQUIRE);
}

void *map_fd_get(struct bpf_map *map, struct file *, int fd) {
  struct bpf_map *inner = bpf_map_by_fd(fd);
  if (IS_ERR(inner)) return inner;
  const struct bpf_map *meta = map->inner_meta;
  // The template comes first and the candidate second; the check belongs to the template's kind,
  // not to the outer map.
  bool ok = meta->ops->map_inner_compatible(meta, inner);
  // The lookup's reference is the slot's reference.
  if (!ok) {
    bpf_map_put(inner);
    return ERR_PTR(-EINVAL);
  }
  return inner;
}

void map_fd_put(void *ptr) { bpf_map_put((struct bpf_map *)ptr); }
u32 map_fd_id(void *ptr) { return ((struct bpf_map *)ptr)->id; }

}  // namespace

// ---- the entry points of the map commands -------------------------------------------------------

bool bpf_map_is_fd_array(const struct bpf_map *map) {
  // A further kind built on these descriptor slots must be added here to be recognised as one.
  return map->map_type == MAP_PROG_ARRAY || map->map_type == MAP_PERF_EVENT_ARRAY ||
         map->map_type == MAP_CGROUP_ARRAY || map->map_type == MAP_ARRAY_OF_MAPS;
}

// Of the kinds here, program arrays and arrays of maps support this; the perf-event and cgroup
// arrays have no id callback and give -ENOTSUPP. On failure *value is left untouched.
int fd_array_lookup_id(struct bpf_map *map, void *key, u32 *value) {
  if (!map->ops->map_fd_sys_lookup_elem) return -ENOTSUPP;
  u32 index = *(u32 *)key;
  // Out of range reads as absent, whereas update and delete answer -E2BIG for the same index.
  if (index >= map->max_entries) return -ENOENT;
  // The object is used only inside this section to fetch its id; afterwards ptr serves merely as a
  // null test.
  rcu_read_lock();
  void *ptr = __atomic_load_n(&slots(map)[index], __ATOMIC_ACQUIRE);
  if (ptr) *value = map->ops->map_fd_sys_lookup_elem(ptr);
  rcu_read_unlock();
  return ptr ? 0 : -ENOENT;
}

// Flags and index are checked before the descriptor is resolved, so those failures have no
// reference to undo. After the exchange the slot owns the new reference.
int fd_array_update(struct bpf_map *map, struct file *map_file, void *key, u32 fd, u64 flags) {
  if (flags) return -EINVAL;
  u32 index = *(u32 *)key;
  if (index >= map->max_entries) return -E2BIG;
  void *ptr = map->ops->map_fd_get_ptr(map, map_file, (int)fd);
  if (IS_ERR(ptr)) return (int)PTR_ERR(ptr);
  void *old;
  // Same locking as in fd_array_delete_elem: the exchange and its callback form one step for
  // program arrays.
  if (map->ops->map_poke_update) {
    struct prog_array_aux *aux = prog_aux_of(map);
    mutex_lock(&aux->poke_mutex);
    old = __atomic_exchange_n(&slots(map)[index], ptr, __ATOMIC_ACQ_REL);
    map->ops->map_poke_update(map, index, (struct bpf_prog *)old, (struct bpf_prog *)ptr);
    mutex_unlock(&aux->poke_mutex);
  } else {
    old = __atomic_exchange_n(&slots(map)[index], ptr, __ATOMIC_ACQ_REL);
  }
  // Storing the object a slot already holds stays balanced: a new reference was taken above and
  // the old one is dropped here.
  if (old) map->ops->map_fd_put_ptr(old);
  return 0;
}

bool bpf_tail_call_map_accepts(struct bpf_map *map, const struct bpf_prog *prog) {
  // Refused before the owner is looked at, so such a program cannot claim an unowned map.
  if (prog->kprobe_override) return false;
  struct prog_array_aux *aux = prog_aux_of(map);
  // One word and one flag, both set at the first check and never changed.
  if (!aux->owner_prog_type) {
    aux->owner_prog_type = prog->type;
    aux->owner_jited = prog->jited;
    return true;
  }
  // A tail call carries on in the target with the caller's context, so both sides must agree on
  // program type and on being compiled or interpreted.
  return aux->owner_prog_type == prog->type && aux->owner_jited == (bool)prog->jited;
}

// What a program array's descriptor information shows of its owner.
void prog_array_owner(const struct bpf_map *map, u32 *type, bool *jited) {
  *type = prog_aux_of(map)->owner_prog_type;
  *jited = prog_aux_of(map)->owner_jited;
}

// Has no map_inner_compatible, so map_template_alloc refuses a program array as an inner map. It
// is also the one table here with poke callbacks, which the shared update and delete paths use to
// detect the side record.
const struct bpf_map_kind_ops prog_array_map_ops = {
    .map_alloc_check = fd_array_alloc_check,
    .map_alloc = prog_array_alloc,
    .map_free = prog_array_free,
    .map_get_next_key = array_map_get_next_key,
    .map_release_uref = prog_array_release_uref,
    .map_lookup_elem = fd_array_lookup_elem,
    .map_update_elem = fd_array_update_elem,
    .map_delete_elem = fd_array_delete_elem,
    .map_fd_get_ptr = prog_fd_get,
    .map_fd_put_ptr = prog_fd_put,
    .map_fd_sys_lookup_elem = prog_fd_id,
    .map_seq_show_elem = prog_array_seq_show_elem,
    .map_poke_add = prog_array_poke_add,
    .map_poke_remove = prog_array_poke_remove,
    .map_poke_update = prog_array_poke_update,
    .map_btf_name = "bpf_array",
};

// Allocates through array_map_alloc directly, so there is no prog_array_aux behind these maps and
// prog_aux_of must not be used on them.
const struct bpf_map_kind_ops perf_event_array_map_ops = {
    .map_alloc_check = fd_array_alloc_check,
    .map_alloc = array_map_alloc,
    .map_release = perf_event_array_release,
    .map_free = perf_event_array_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = fd_array_lookup_elem,
    .map_update_elem = fd_array_update_elem,
    .map_delete_elem = fd_array_delete_elem,
    .map_fd_get_ptr = perf_event_fd_get,
    .map_fd_put_ptr = perf_event_fd_put,
    .map_check_btf = fd_array_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_array",
};

const struct bpf_map_kind_ops cgroup_array_map_ops = {
    .map_alloc_check = fd_array_alloc_check,
    .map_alloc = array_map_alloc,
    .map_free = cgroup_array_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = fd_array_lookup_elem,
    .map_update_elem = fd_array_update_elem,
    .map_delete_elem = fd_array_delete_elem,
    .map_fd_get_ptr = cgroup_fd_get,
    .map_fd_put_ptr = cgroup_fd_put,
    .map_check_btf = fd_array_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_array",
};

// Its lookup gives programs the inner map, while user space gets the id through
// map_fd_sys_lookup_elem. Leaving out map_inner_compatible keeps this kind from being nested.
const struct bpf_map_kind_ops array_of_maps_map_ops = {
    .map_alloc_check = array_of_maps_alloc_check,
    .map_alloc = array_of_maps_alloc,
    .map_free = array_of_maps_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = array_of_maps_lookup_elem,
    .map_update_elem = fd_array_update_elem,
    .map_delete_elem = fd_array_delete_elem,
    .map_fd_get_ptr = map_fd_get,
    .map_fd_put_ptr = map_fd_put,
    .map_fd_sys_lookup_elem = map_fd_id,
    .map_check_btf = fd_array_no_btf,
    .map_btf_name = "bpf_array",
};

// ---- what the hash of maps shares ---------------------------------------------------------------

struct bpf_map *bpf_map_meta_alloc(int inner_fd) { return map_template_alloc(inner_fd); }
// A plain kfree is enough, since a template owns no references and no slots.
void bpf_map_meta_free(struct bpf_map *meta) { kfree(meta); }
// The map must already have its inner_meta set, because the compatibility check reads it without a
// null test.
void *bpf_map_fd_get_map(struct bpf_map *map, struct file *map_file, int fd) { return map_fd_get(map, map_file, fd); }
void bpf_map_fd_put_map(void *ptr) { map_fd_put(ptr); }
u32 bpf_map_fd_map_id(void *ptr) { return map_fd_id(ptr); }
int bpf_map_no_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type, const void *value_type) {
  return fd_array_no_btf(map, btf, key_type, value_type);
}
