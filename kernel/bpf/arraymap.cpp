// Array and per-CPU array maps: fixed tables indexed by a 4-byte key, every
// slot present and zero-filled from creation.  Unless the creator may
// bypass speculative-execution hardening, the table is a power of two long
// and indexes are masked into it.  One processor: a per-CPU slot is one area.
#include "bpf_array.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bitops.h"
#include "nolvo/btf.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/mm.h"
#include "nolvo/gfp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

constexpr u32 PAGE_BYTES = 4096;
constexpr u32 ARRAY_VALUE_MAX = 4194304;
constexpr u32 ARRAY_FLAGS = 0x1d9c;

// In a per-CPU map the value area holds one pointer per slot instead of the values, so this view
// is valid for that map type alone.
void **pptrs(struct bpf_array *a) { return (void **)a->value; }
u32 round8(u32 n) { return (n + 7) & ~7u; }
bool percpu(const union bpf_call_attr *attr) { return attr->create.map_type == MAP_PERCPU_ARRAY; }

}  // namespace

// Rules out bad attributes before array_map_alloc runs, which does not repeat these checks. Later
// code leans on them: keys are read as a u32, and max_entries - 1 must not wrap below zero.
int array_map_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  s32 node = (c.map_flags & MAP_F_NUMA_NODE) ? (s32)c.numa_node : -1;
  if (!c.max_entries || c.key_size != 4 || !c.value_size || (c.map_flags & ~ARRAY_FLAGS) ||
      ((c.map_flags & MAP_F_PROG_READ_ONLY) && (c.map_flags & MAP_F_PROG_WRITE_ONLY)) ||
      (percpu(attr) && node != -1))
    return -EINVAL;
  // Keeping MAP_F_MMAPABLE to plain arrays means the page-shifted layout and the pointer table of
  // a per-CPU map never meet.
  if (c.map_type != MAP_ARRAY && (c.map_flags & (MAP_F_MMAPABLE | MAP_F_INNER_MAP))) return -EINVAL;
  if (c.map_flags & MAP_F_PRESERVE_ELEMS) return -EINVAL;
  if (c.value_size > ARRAY_VALUE_MAX) return -E2BIG;
  return 0;
}

namespace {

// Takes a count so that a creation that failed halfway can free just the areas it had already
// made.
void array_free_areas(struct bpf_array *a, u32 count) {
  for (u32 i = 0; i < count; i++) kfree(pptrs(a)[i]);
}

// An mmapable record starts ARRAY_HEADER bytes before the end of its first page, so the pointer
// that was allocated lies PAGE_BYTES - ARRAY_HEADER below it and has to be recovered before
// freeing.
void array_record_free(struct bpf_array *a) {
  if (a->map.map_flags & MAP_F_MMAPABLE)
    bpf_map_mem_free((u8 *)a - (PAGE_BYTES - ARRAY_HEADER));
  else
    bpf_map_mem_free(a);
}

}  // namespace

// Works out the layout, charges its cost, allocates the record and, for a per-CPU map, one area
// per entry. After the charge starts, each failure path must end it; on success it moves into the
// map.
struct bpf_map *array_map_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  bool pcpu = percpu(attr), mmapable = c.map_flags & MAP_F_MMAPABLE;
  u32 elem_size = round8(c.value_size);
  // The smallest 2^n - 1 that covers the highest index: 5 entries give fls64(4) = 3 and mask 7,
  // while 1 entry gives mask 0. It is kept in 64 bits because mask + 1 can reach 2^32.
  u64 mask64 = c.max_entries > 1 ? (1ull << fls64((u64)c.max_entries - 1)) - 1 : 0;
  u32 slots = c.max_entries;
  bool bypass = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
  if (!bypass) {
    // Above 2^31 entries the rounded length would be 2^32, which a u32 slot count cannot hold.
    if (mask64 + 1 > 0xffffffffull) return (struct bpf_map *)ERR_PTR(-E2BIG);
    // Rounding up backs every masked index with memory: 5 entries get 8 slots, so even index 7
    // stays inside the table.
    slots = (u32)(mask64 + 1);
  }
  u64 data = pcpu ? (u64)slots * sizeof(void *) : (u64)slots * elem_size;
  u64 size = ARRAY_HEADER + data;
  // The values get whole pages of their own and the header one page in front: 5000 bytes of data
  // become 8192 + 4096 = 12288.
  if (mmapable) size = ((data + PAGE_BYTES - 1) & ~(u64)(PAGE_BYTES - 1)) + PAGE_BYTES;
  u64 cost = size;
  // Areas are counted by max_entries, not slots, because the rounded-up extra slots get no area.
  if (pcpu) cost += (u64)c.max_entries * elem_size;
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, cost);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  struct bpf_array *a;
  if (mmapable) {
    u8 *base = (u8 *)bpf_map_mem_alloc_mmapable(size, -1);
    // Puts the header at the tail of the first page so that the values begin exactly on the
    // second, as array_map_mmap needs.
    a = base ? (struct bpf_array *)(base + PAGE_BYTES - ARRAY_HEADER) : nullptr;
  } else {
    a = (struct bpf_array *)bpf_map_mem_alloc(size, -1);
  }
  if (!a) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&a->map, attr);
  a->index_mask = (u32)mask64;
  a->elem_size = elem_size;
  a->map.spec_bypass = bypass;
  if (pcpu) {
    for (u32 i = 0; i < c.max_entries; i++) {
      pptrs(a)[i] = kzalloc(elem_size, GFP_USER | __GFP_NOWARN);
      if (!pptrs(a)[i]) {
        // Only slots 0 to i - 1 hold areas here. They go before the record, since the record
        // contains the pointers to them.
        array_free_areas(a, i);
        array_record_free(a);
        bpf_map_charge_end(&charge);
        return (struct bpf_map *)ERR_PTR(-ENOMEM);
      }
    }
  }
  bpf_map_charge_transfer(&a->map.charge, &charge);
  return &a->map;
}

// The areas must be freed first, because their pointers live inside the record.
void array_map_free(struct bpf_map *map) {
  struct bpf_array *a = array_of(map);
  if (map->map_type == MAP_PERCPU_ARRAY) array_free_areas(a, map->max_entries);
  array_record_free(a);
}

namespace {

// Turns a key into the address of its value, or null when out of range. The limit is max_entries,
// not the slot count: with 5 entries and mask 7, key 6 yields null.
void *array_slot(struct bpf_map *map, void *key) {
  struct bpf_array *a = array_of(map);
  u32 index = *(u32 *)key;
  if (index >= map->max_entries) return nullptr;
  // Changes nothing for an index that passed the check; it confines one used speculatively before
  // the check resolves.
  index &= a->index_mask;
  if (map->map_type == MAP_PERCPU_ARRAY) return pptrs(a)[index];
  // The stride is the rounded size: 5-byte values lie 8 bytes apart, so key 3 starts at byte 24.
  return a->value + (size_t)a->elem_size * index;
}

void *array_map_lookup_elem(struct bpf_map *map, void *key) { return array_slot(map, key); }

// Overwrites a slot in place. The order of the checks decides which error a caller sees, and the
// range check also guarantees that array_slot returns no null below.
int array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  if ((flags & ~(u64)UPDATE_LOCK) > UPDATE_EXIST) return -EINVAL;
  if (*(u32 *)key >= map->max_entries) return -E2BIG;
  if (flags & UPDATE_NOEXIST) return -EEXIST;  // every slot exists
  if ((flags & UPDATE_LOCK) && map->spin_lock_off < 0) return -EINVAL;
  u8 *slot = (u8 *)array_slot(map, key);
  if ((flags & UPDATE_LOCK) && map->map_type == MAP_ARRAY) {
    bpf_map_value_copy_locked(map, slot, value, false);
  } else if (map->spin_lock_off >= 0 && map->map_type == MAP_ARRAY) {
    // The lock word itself keeps its value.
    u32 off = (u32)map->spin_lock_off;
    // Copies around the 4-byte lock: with a 16-byte value and the lock at 4, bytes 0-3 and 8-15
    // are written, so a holder's lock state is not overwritten.
    memcpy(slot, value, off);
    memcpy(slot + off + 4, (u8 *)value + off + 4, map->value_size - off - 4);
  } else {
    memcpy(slot, value, map->value_size);
  }
  return 0;
}

// Slots exist for the whole life of the map, so there is nothing to remove and the call is
// refused.
int array_map_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

}  // namespace

// Walks the indexes in order. With 3 entries, a null key gives 0, then 1, then 2, and key 2 gives
// -ENOENT; an out-of-range key such as 9 starts again at 0.
int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key) {
  // The largest u32 is never below max_entries, so a null key takes the restart branch.
  u32 index = key ? *(u32 *)key : 0xffffffffu;
  u32 *next = (u32 *)next_key;
  if (index >= map->max_entries) {
    *next = 0;
    return 0;
  }
  if (index == map->max_entries - 1) return -ENOENT;
  *next = index + 1;
  return 0;
}

namespace {

// Gives the address of the value area's start; off is only checked against the value size and not
// added. A single entry is required, so that an offset within the value is enough to name a byte.
int array_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off) {
  if (map->max_entries != 1) return -ENOTSUPP;
  if (off >= map->value_size) return -EINVAL;
  *imm = (unsigned long)array_of(map)->value;
  return 0;
}

// The reverse step: turns an address inside the one slot back into its offset. The bound is the
// rounded slot size, so a 5-byte value covers offsets 0 to 7.
int array_map_direct_value_meta(const struct bpf_map *map, u64 imm, u32 *off) {
  if (map->max_entries != 1) return -ENOTSUPP;
  const struct bpf_array *a = array_of(map);
  u64 base = (unsigned long)a->value;
  if (imm < base || imm >= base + a->elem_size) return -ENOENT;
  *off = (u32)(imm - base);
  return 0;
}

// The value pages, after the header page, mapped from the requested page on.
int array_map_mmap(struct bpf_map *map, struct vm_area_struct *area) {
  struct bpf_array *a = array_of(map);
  if (!(map->map_flags & MAP_F_MMAPABLE)) return -EINVAL;
  // Requests are measured against whole pages: 3 slots of 2000 bytes end at 8192, so one page from
  // page 1 fits but two pages from there do not.
  u64 pages_end = ((u64)map->max_entries * a->elem_size + PAGE_BYTES - 1) & ~(u64)(PAGE_BYTES - 1);
  if ((u64)area->file_pgoff * PAGE_BYTES + (area->end - area->start) > pages_end) return -EINVAL;
  // The extra page skips the header page, which keeps the kernel's own map record out of the user
  // mapping.
  return remap_vmalloc_range(area, (u8 *)a - (PAGE_BYTES - ARRAY_HEADER), area->file_pgoff + 1);
}

// A key is a 32-bit integer; only the one-entry array of a data section
// (a program's global data) goes without a key type.
int array_map_check_btf(const struct bpf_map *map, const struct btf *, const void *key_type_v,
                        const void *value_type_v) {
  const btf_type *key_type = (const btf_type *)key_type_v, *value_type = (const btf_type *)value_type_v;
  if (!key_type || btf_is_void(key_type)) {
    if (map->map_type != MAP_ARRAY || map->max_entries != 1) return -EINVAL;
    return value_type && btf_kind(value_type) == BTF_KIND_DATASEC ? 0 : -EINVAL;
  }
  if (btf_kind(key_type) != BTF_KIND_INT) return -EINVAL;
  u32 v = btf_int_data(key_type);
  // The integer must fill the key exactly: 32 bits wide, starting at bit 0.
  return btf_int_bits(v) == 32 && !btf_int_offset(v) ? 0 : -EINVAL;
}

// Lengths must match as well, unless the template map carries MAP_F_INNER_MAP; the flag on the
// candidate map is not consulted.
bool array_map_meta_equal(const struct bpf_map *meta, const struct bpf_map *map) {
  if (!bpf_map_meta_equal(meta, map)) return false;
  return (meta->map_flags & MAP_F_INNER_MAP) || meta->max_entries == map->max_entries;
}

}  // namespace

// Copies the rounded size, so the buffer needs room for the padding: 8 bytes for a 5-byte value.
int percpu_array_copy_all(struct bpf_map *map, void *key, void *value) {
  void *area = array_slot(map, key);
  if (!area) return -ENOENT;
  memcpy(value, area, array_of(map)->elem_size);
  return 0;
}

// Reads the rounded size from the buffer, unlike array_map_update_elem, which copies value_size.
// No lock bit is masked off the flags here.
int percpu_array_update_all(struct bpf_map *map, void *key, void *value, u64 flags) {
  if (flags > UPDATE_EXIST) return -EINVAL;
  if (*(u32 *)key >= map->max_entries) return -E2BIG;
  if (flags == UPDATE_NOEXIST) return -EEXIST;
  memcpy(array_slot(map, key), value, array_of(map)->elem_size);
  return 0;
}

// ---- the element iterator -----------------------------------------------------------------------

namespace {

// State of one walk. The position is index, not the seq offset. Init sets neither index nor, for a
// plain array, percpu_value, so this memory must arrive zeroed.
struct array_iter_priv {
  struct bpf_map *map;  // a user reference
  void *percpu_value;   // the copy of a per-CPU slot shown to the program
  u32 index;
};
static_assert(sizeof(struct array_iter_priv) == 12);

int array_iter_init(void *priv_data, struct bpf_iter_aux_info *aux) {
  auto *priv = (struct array_iter_priv *)priv_data;
  struct bpf_map *map = aux->map;
  if (map->map_type == MAP_PERCPU_ARRAY) {
    // Allocated before the map reference is taken, so a failure leaves nothing to undo.
    priv->percpu_value = kmalloc(array_of(map)->elem_size, GFP_USER | __GFP_NOWARN);  // one processor
    if (!priv->percpu_value) return -ENOMEM;
  }
  bpf_map_inc_with_uref(map);
  priv->map = map;
  return 0;
}

void array_iter_fini(void *priv_data) {
  auto *priv = (struct array_iter_priv *)priv_data;
  bpf_map_drop_user_ref(priv->map);
  kfree(priv->percpu_value);
}

// Returns the element at the saved index without advancing, so a read that stopped midway resumes
// there. The offset only moves off 0 on the first start.
void *array_iter_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct array_iter_priv *)bpf_iter_seq_private(seq);
  if (priv->index >= priv->map->max_entries) return nullptr;
  if (*pos == 0) ++*pos;
  return array_slot(priv->map, &priv->index);
}

void *array_iter_next(struct seq_file *seq, void *, loff_t *pos) {
  auto *priv = (struct array_iter_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  ++priv->index;
  if (priv->index >= priv->map->max_entries) return nullptr;
  return array_slot(priv->map, &priv->index);
}

// A null element marks the end of the walk and is passed on with null key and value. A per-CPU
// value is first copied, so the program gets the private buffer rather than the live area.
int array_iter_show_one(struct seq_file *seq, void *v, bool in_stop) {
  auto *priv = (struct array_iter_priv *)bpf_iter_seq_private(seq);
  if (!v) return bpf_iter_map_elem_show(seq, priv->map, nullptr, nullptr, in_stop);
  void *value = v;
  if (priv->map->map_type == MAP_PERCPU_ARRAY) {
    memcpy(priv->percpu_value, v, array_of(priv->map)->elem_size);
    value = priv->percpu_value;
  }
  return bpf_iter_map_elem_show(seq, priv->map, &priv->index, value, in_stop);
}

int array_iter_show(struct seq_file *seq, void *v) { return array_iter_show_one(seq, v, false); }
void array_iter_stop(struct seq_file *seq, void *v) {
  // Runs the closing call only when the walk has run out of elements; a stop at a live element
  // shows nothing.
  if (!v) (void)array_iter_show_one(seq, nullptr, true);
}

const struct seq_ops array_iter_seq_ops = {
    .start = array_iter_start,
    .stop = array_iter_stop,
    .next = array_iter_next,
    .show = array_iter_show,
};

const struct bpf_iter_seq_info array_iter_seq_info = {&array_iter_seq_ops, array_iter_init, array_iter_fini,
                                                      sizeof(struct array_iter_priv)};

}  // namespace

const struct bpf_map_kind_ops array_map_ops = {
    .map_alloc_check = array_map_alloc_check,
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_batch = bpf_map_batch_lookup_generic,
    .map_update_batch = bpf_map_batch_update_generic,
    .map_lookup_elem = array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
    .map_seq_show_elem = bpf_map_show_elem_btf,
    .map_check_btf = array_map_check_btf,
    .map_direct_value_addr = array_map_direct_value_addr,
    .map_direct_value_meta = array_map_direct_value_meta,
    .map_mmap = array_map_mmap,
    .map_inner_compatible = array_map_meta_equal,
    .map_btf_name = "bpf_array",
    .iter_seq_info = &array_iter_seq_info,
};

// Leaves out direct value access and mmap, which would expose the pointer table instead of values,
// and has no batch calls. Inner maps are compared without the extra length rule.
const struct bpf_map_kind_ops percpu_array_map_ops = {
    .map_alloc_check = array_map_alloc_check,
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
    .map_seq_show_elem = bpf_map_show_elem_btf_percpu,
    .map_check_btf = array_map_check_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_array",
    .iter_seq_info = &array_iter_seq_info,
};

// The mask alone does not bound an index when spec_bypass is set: 5 entries then have 5 slots but
// still mask 7, so max_entries must be checked too.
u32 bpf_array_index_mask(const struct bpf_map *map) { return array_of(map)->index_mask; }
