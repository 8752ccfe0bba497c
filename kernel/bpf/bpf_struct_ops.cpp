// The struct-ops map kind (26): one value, an operations table whose
// function members name programs of type 27, registered with its subsystem
// by an update.  The table types are described by the kernel's own type
// information, which this kernel does not carry: no descriptor registers,
// so creating such a map is refused with -ENOTSUPP after the capability
// check, and the paths below it are kept for the map kind's completeness.
#include "nolvo/bpf_struct_ops.h"
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/btf.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "net/tcp_cong.h"

namespace {

constexpr unsigned long PAGE_BYTES = 4096;
constexpr u32 STRUCT_OPS_PREFIX_LEN = 15;  // "bpf_struct_ops_"
constexpr u32 NAME_MAX_LEN = 128;
constexpr u32 PROG_TYPE_STRUCT_OPS = 27;

// The kernel's own type description: absent in this kernel.
const struct btf *const kernel_btf = nullptr;

// The table holds pointers, so bpf_struct_ops_register_types fills in the subsystem's own
// descriptor and the lookups here see the result.
struct bpf_struct_ops *const descriptors[] = {&bpf_tcp_congestion_ops};

// The kernel value: the count and state, then the table the subsystem calls.
struct kern_value {
  refcount_t refcnt;
  u32 state;
  alignas(8) char data[];
};
// With equal headers, one member offset fits both uvalue->data and kvalue.data, and value_size can
// bound operations on either copy.
static_assert(sizeof(kern_value) == sizeof(bpf_struct_ops_value), "the user value's header");

// A map keeps its single value twice. kvalue is the live table handed to the subsystem, with
// kernel addresses in its function slots; uvalue is what readers get back, with program ids in the
// same slots. The programs behind both are held through progs, and their entry code lies in image.
struct bpf_struct_ops_map {
  struct bpf_map map;
  const struct bpf_struct_ops *st_ops;
  struct mutex lock;                   // "&st_map->lock"
  struct bpf_prog **progs;             // one per table member
  // One executable page shared by the entry code of all function members, packed one after
  // another.
  void *image;
  struct bpf_struct_ops_value *uvalue; // program ids in place of descriptors
  struct kern_value kvalue;            // must stay last: the table follows
};

bpf_struct_ops_map *st_of(struct bpf_map *map) { return container_of(map, bpf_struct_ops_map, map); }

// Without kernel type information this finds nothing, which is what makes map_alloc answer
// -ENOTSUPP. Id zero is refused before the search, so a descriptor whose value_id is still zero
// cannot match.
const struct bpf_struct_ops *by_value_id(u32 value_id) {
  if (!kernel_btf || !value_id) return nullptr;
  for (auto *d : descriptors)
    if (d->value_id == value_id) return d;
  return nullptr;
}

// Turns a bit offset into bytes: 192 bits gives offset 24. This is exact for whole-byte members,
// and registration turns bit fields away.
u32 member_off(const btf_type *t, const btf_member *m) { return btf_member_bit_offset(t, m) / 8; }

// Gives 0 for a type that has no size. holes_zero then treats that member's bytes as a hole and
// requires them to be zero.
u32 member_size(const btf_member *m) {
  u32 id = m->type, size = 0;
  return btf_sized_type(kernel_btf, &id, &size) ? size : 0;
}

bool zero_range(const u8 *p, u32 from, u32 to) {
  for (u32 i = from; i < to; i++)
    if (p[i]) return false;
  return true;
}

// Holes between members and the tail after the last one are zero.
bool holes_zero(const btf_type *t, const void *data) {
  // Example: a 4-byte member at 0, an 8-byte member at 8 and a total size of 24. Bytes 4 to 7 are
  // checked before the second member, prev_end becomes 16, and bytes 16 to 23 are checked as the
  // tail. A member that starts before the previous one ended fails the whole check.
  const u8 *p = (const u8 *)data;
  const btf_member *m = btf_members(t);
  u32 prev_end = 0;
  for (u32 i = 0; i < btf_vlen(t); i++) {
    u32 off = member_off(t, &m[i]);
    if (off < prev_end || !zero_range(p, prev_end, off)) return false;
    prev_end = off + member_size(&m[i]);
  }
  return prev_end <= t->size_or_type && zero_range(p, prev_end, t->size_or_type);
}

bool member_is_module_ptr(const btf_member *m) {
  u32 id;
  const btf_type *pointee = btf_pointee(kernel_btf, m->type, &id);
  return pointee && btf_kind(pointee) == BTF_KIND_STRUCT &&
         strcmp(btf_name_of(kernel_btf, pointee->name_off), "module") == 0;
}

// Clears each slot after dropping its reference, so map_free can run this again after a failed
// update without a second put. Empty slots belong to members that have no program.
void put_progs(bpf_struct_ops_map *st) {
  u32 n = btf_vlen(st->st_ops->type);
  for (u32 i = 0; i < n; i++) {
    if (st->progs[i]) bpf_prog_put(st->progs[i]);
    st->progs[i] = nullptr;
  }
}

// The value is a single table under key 0, so a 4-byte key and exactly one entry are the accepted
// shape. The kernel value type id is required because it selects the descriptor.
int alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (c.key_size != 4 || c.max_entries != 1 || c.map_flags || !c.kernel_value_type_id) return -EINVAL;
  return 0;
}

struct bpf_map *map_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!bpf_capable()) return (struct bpf_map *)ERR_PTR(-EPERM);
  const struct bpf_struct_ops *st_ops = by_value_id(c.kernel_value_type_id);
  if (!st_ops) return (struct bpf_map *)ERR_PTR(-ENOTSUPP);
  if (c.value_size != st_ops->value_type->size_or_type) return (struct bpf_map *)ERR_PTR(-EINVAL);
  u32 members = btf_vlen(st_ops->type);
  // sizeof(bpf_struct_ops_map) already counts the value header inside kvalue, so only the table is
  // added. With an 8-byte header, a value_size of 208 adds 200 bytes.
  u64 size = sizeof(bpf_struct_ops_map) + c.value_size - sizeof(bpf_struct_ops_value);
  struct bpf_map_charge charge = {};
  // The charge comes before the allocations, and each failure after it has to end the charge
  // again. The sum is done in 64 bits.
  int err = bpf_map_charge_start(&charge, size + 4 + 4ull * members);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *st = (bpf_struct_ops_map *)bpf_map_mem_alloc(size, -1);
  if (!st) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  st->st_ops = st_ops;
  st->uvalue = (bpf_struct_ops_value *)kzalloc(c.value_size, GFP_KERNEL);
  st->progs = (struct bpf_prog **)kcalloc(members, sizeof(*st->progs), GFP_KERNEL);
  st->image = bpf_exec_page_alloc();
  // The three allocations are tested together. kfree accepts null, the image needs its own test,
  // and st goes last because the other pointers are read from it.
  if (!st->uvalue || !st->progs || !st->image) {
    kfree(st->uvalue);
    kfree(st->progs);
    if (st->image) bpf_jit_exec_free(st->image);
    bpf_map_mem_free(st);
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  mutex_init(&st->lock);
  bpf_map_fill_from_attr(&st->map, attr);
  // From here the charge belongs to the map, so no error exit that calls bpf_map_charge_end may
  // follow.
  bpf_map_charge_transfer(&st->map.charge, &charge);
  return &st->map;
}

void map_free(struct bpf_map *map) {
  bpf_struct_ops_map *st = st_of(map);
  if (st->progs) put_progs(st);
  kfree(st->progs);
  if (st->image) bpf_jit_exec_free(st->image);
  kfree(st->uvalue);
  bpf_map_mem_free(st);
}

// A null key, or any key other than 0, leads to key 0, and key 0 ends the walk. A full iteration
// is therefore null, 0, -ENOENT.
int get_next_key(struct bpf_map *, void *key, void *next_key) {
  if (key && *(u32 *)key == 0) return -ENOENT;
  *(u32 *)next_key = 0;
  return 0;
}

// The result is an error pointer and not null, so a caller has to test it with IS_ERR. The value
// is read through bpf_struct_ops_read_value instead.
void *lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EINVAL); }

// Checks the user's table, builds entry code for each named program, then registers the finished
// kernel table. Everything from the state check to the final state change runs under st->lock, so
// two updates cannot build in the same image.
int update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  if (flags) return -EINVAL;
  if (*(u32 *)key != 0) return -E2BIG;
  bpf_struct_ops_map *st = st_of(map);
  const struct bpf_struct_ops *st_ops = st->st_ops;
  const btf_type *t = st_ops->type;
  auto *uvalue = (const bpf_struct_ops_value *)value;
  // Two passes are needed: the first sees the table as one member of the value type, so holes
  // inside the table show up only in the second.
  if (!holes_zero(st_ops->value_type, value) || !holes_zero(t, uvalue->data)) return -EINVAL;
  if (uvalue->state || uvalue->refcnt) return -EINVAL;
  // A one-entry program list for the trampoline builder, reused for each member. It is allocated
  // before the lock, so its failure can return directly.
  struct bpf_prog **tprogs = (struct bpf_prog **)kcalloc(1, sizeof(*tprogs), GFP_KERNEL);
  if (!tprogs) return -ENOMEM;
  mutex_lock(&st->lock);
  int err = 0;
  // Once registration succeeds the state does not come back to STRUCT_OPS_INIT, not even after a
  // delete, so a map can be registered once.
  if (st->kvalue.state != STRUCT_OPS_INIT) {
    err = -EBUSY;
    goto unlock;
  }
  memcpy(st->uvalue, value, map->value_size);
  {
    u8 *udata = (u8 *)st->uvalue->data, *kdata = (u8 *)st->kvalue.data;
    u8 *image = (u8 *)st->image, *image_end = image + PAGE_BYTES;
    const btf_member *m = btf_members(t);
    for (u32 i = 0; i < btf_vlen(t); i++) {
      u32 off = member_off(t, &m[i]);
      // The owner pointer is the kernel's to set. User space has to leave it zero, and
      // STRUCT_OPS_OWNER goes into the kernel copy.
      if (member_is_module_ptr(&m[i])) {
        if (!zero_range(udata, off, off + sizeof(void *))) {
          err = -EINVAL;
          goto reset;
        }
        *(unsigned long *)(kdata + off) = STRUCT_OPS_OWNER;
        continue;
      }
      // A negative result is an error, a positive one means the subsystem has dealt with the
      // member itself, and zero leaves it to the generic handling below.
      err = st_ops->init_member(t, &m[i], kdata, udata);
      if (err < 0) goto reset;
      if (err > 0) {
        err = 0;
        continue;
      }
      // A data member that init_member did not take has no meaning to the kernel, so a nonzero
      // value is refused rather than dropped silently.
      if (!btf_pointee_func_proto(kernel_btf, m[i].type)) {
        if (!zero_range(udata, off, off + member_size(&m[i]))) {
          err = -EINVAL;
          goto reset;
        }
        continue;
      }
      // User space puts a program descriptor in the function slot. Zero means the member has no
      // program, so descriptor 0 cannot be used here.
      u32 fd = *(u32 *)(udata + off);
      if (!fd) continue;
      struct bpf_prog *prog = bpf_prog_by_fd((int)fd);
      if (IS_ERR(prog)) {
        err = (int)PTR_ERR(prog);
        goto reset;
      }
      // Stored before the checks below, so that the reset path drops this reference too when one
      // of them fails.
      st->progs[i] = prog;
      // A program is bound to one table type and one member index: a program loaded for member 3
      // is refused in member 5, whose arguments may differ.
      if (prog->type != PROG_TYPE_STRUCT_OPS || prog->aux->attach_btf_id != st_ops->type_id ||
          prog->expected_attach != i) {
        err = -EINVAL;
        goto reset;
      }
      tprogs[0] = prog;
      int counts[TRAMP_KINDS] = {1, 0, 0};
      err = bpf_arch_prepare_trampoline(nullptr, image, image_end, &st_ops->func_models[i], 0, tprogs, counts,
                                        nullptr);
      if (err < 0) goto reset;
      *(void **)(kdata + off) = image;
      // A positive result is the number of bytes written, so the next member's code starts right
      // behind: after 120 bytes it begins at image + 120. image_end stays fixed and keeps the
      // total within the page.
      image += err;
      err = 0;
      *(u32 *)(udata + off) = prog->aux->id;
    }
  }
  // The count and the map reference must be in place before reg, because the subsystem may call
  // bpf_struct_ops_value_get as soon as it knows the table, and that fails on a zero count. The
  // map reference lasts until the count drops to zero.
  refcount_set(&st->kvalue.refcnt, 1);
  bpf_map_inc(map);
  err = st_ops->reg(st->kvalue.data);
  if (!err) {
    // Pairs with the acquire load in bpf_struct_ops_read_value: a reader that sees the new state
    // also sees the finished uvalue.
    smp_store_release(&st->kvalue.state, STRUCT_OPS_INUSE);
    goto unlock;
  }
  bpf_map_put(map);
reset:
  // Undoes a partial build: program references are dropped and both copies are wiped, including
  // the count that was set just before a failed reg.
  put_progs(st);
  memset(st->uvalue, 0, map->value_size);
  memset(&st->kvalue, 0, map->value_size);
unlock:
  kfree(tprogs);
  mutex_unlock(&st->lock);
  return err;
}

int delete_elem(struct bpf_map *map, void *) {
  bpf_struct_ops_map *st = st_of(map);
  // The atomic exchange lets just one caller move the state out of STRUCT_OPS_INUSE, so unreg and
  // the drop of the registration's count happen once even when deletes race.
  u32 prev = __sync_val_compare_and_swap(&st->kvalue.state, STRUCT_OPS_INUSE, STRUCT_OPS_TOBEFREE);
  switch (prev) {
  case STRUCT_OPS_INUSE:
    st->st_ops->unreg(st->kvalue.data);
    // If users still hold the table through bpf_struct_ops_value_get, the map reference stays, and
    // the last bpf_struct_ops_value_put drops it.
    if (refcount_dec_and_test(&st->kvalue.refcnt)) bpf_map_put(map);
    return 0;
  case STRUCT_OPS_TOBEFREE:
    return -EINPROGRESS;
  case STRUCT_OPS_INIT:
    return -ENOENT;
  default:
    WARN_ON_ONCE(1);
    return -ENOENT;
  }
}

void seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m) {
  // Prints from a private copy, so the text comes from one snapshot. If there is no memory the
  // entry is left out without an error.
  void *value = kmalloc(map->value_size, GFP_KERNEL);
  if (!value) return;
  if (!bpf_struct_ops_read_value(map, key, value)) {
    btf_show_value(kernel_btf, map->kernel_value_btf_id, value, m);
    seq_puts(m, "\n");
  }
  kfree(value);
}

}  // namespace

const struct bpf_map_kind_ops bpf_struct_ops_map_ops = {
    .map_alloc_check = alloc_check,
    .map_alloc = map_alloc,
    .map_free = map_free,
    .map_get_next_key = get_next_key,
    .map_lookup_elem = lookup_elem,
    .map_update_elem = update_elem,
    .map_delete_elem = delete_elem,
    .map_seq_show_elem = seq_show_elem,
    .map_btf_name = "bpf_struct_ops_map",
};

// Resolves each descriptor's types and precomputes the call model of each function member. A
// descriptor with a problem is skipped with a warning and the others still get their turn.
void bpf_struct_ops_register_types(const struct btf *btf) {
  if (!btf) return;
  int module_id = btf_find_named_type(btf, "module", BTF_KIND_STRUCT);
  if (module_id < 0) {
    pr_warn("Cannot find struct module in btf_vmnolvo\n");
    return;
  }
  for (auto *d : descriptors) {
    char value_name[NAME_MAX_LEN];
    // The prefix, the name and the terminating zero must fit in 128 bytes: a name of 112
    // characters gives 15 + 112 = 127 and passes, one of 113 is refused.
    if (strlen(d->name) + STRUCT_OPS_PREFIX_LEN >= NAME_MAX_LEN) {
      pr_warn("struct_ops name %s is too long\n", d->name);
      continue;
    }
    snprintf(value_name, sizeof(value_name), "bpf_struct_ops_%s", d->name);
    // Two types must exist for each table: for a name foo_ops, the wrapper bpf_struct_ops_foo_ops
    // that user space fills in, and foo_ops itself.
    int value_id = btf_find_named_type(btf, value_name, BTF_KIND_STRUCT);
    if (value_id < 0) {
      pr_warn("Cannot find struct %s in btf_vmnolvo\n", value_name);
      continue;
    }
    int type_id = btf_find_named_type(btf, d->name, BTF_KIND_STRUCT);
    if (type_id < 0) {
      pr_warn("Cannot find struct %s in btf_vmnolvo\n", d->name);
      continue;
    }
    const btf_type *t = btf_type_at(btf, (u32)type_id);
    u32 n = btf_vlen(t);
    // Checked before the loop because the member number is the index into func_models.
    if (n > BPF_STRUCT_OPS_MAX_MEMBERS) {
      pr_warn("Cannot support #%u members in struct %s\n", n, d->name);
      continue;
    }
    const btf_member *m = btf_members(t);
    bool ok = true;
    for (u32 i = 0; i < n && ok; i++) {
      const char *mname = btf_string_at(btf, m[i].name_off);
      if (!m[i].name_off || !mname || !*mname) {
        pr_warn("anon member in struct %s is not supported\n", d->name);
        ok = false;
      } else if (btf_member_bitfield_size(t, &m[i])) {
        pr_warn("bit field member %s in struct %s is not supported\n", mname, d->name);
        ok = false;
      } else if (const btf_type *proto = btf_pointee_func_proto(btf, m[i].type)) {
        // The model is kept under the member's index, and update_elem picks it by the same index
        // when it builds that member's entry code.
        if (btf_make_func_model(nullptr, btf, proto, mname, &d->func_models[i])) {
          pr_warn("Error in parsing func ptr %s in struct %s\n", mname, d->name);
          ok = false;
        }
      }
    }
    if (!ok) continue;
    if (d->init(btf)) {
      pr_warn("Error in init bpf_struct_ops %s\n", d->name);
      continue;
    }
    // The ids and types are set last, after init has succeeded, so the lookups by id do not find a
    // descriptor that was rejected on the way.
    d->type_id = (u32)type_id;
    d->type = t;
    d->value_id = (u32)value_id;
    d->value_type = btf_type_at(btf, (u32)value_id);
  }
}

const struct bpf_struct_ops *bpf_struct_ops_by_type_id(u32 type_id) {
  if (!kernel_btf || !type_id) return nullptr;
  for (auto *d : descriptors)
    if (d->type_id == type_id) return d;
  return nullptr;
}

// kdata is the address of the table inside kern_value, and container_of steps back to the count in
// front of it. A false result means the last reference is gone and the table must not be used.
bool bpf_struct_ops_value_get(const void *kdata) {
  auto *kv = container_of((char *)kdata, kern_value, data);
  return refcount_inc_not_zero(&kv->refcnt);
}

void bpf_struct_ops_value_put(const void *kdata) {
  auto *kv = container_of((char *)kdata, kern_value, data);
  if (refcount_dec_and_test(&kv->refcnt)) {
    // A second step leads from the value to the map around it, and the put releases the reference
    // that update_elem took for the registration.
    bpf_struct_ops_map *st = container_of(kv, bpf_struct_ops_map, kvalue);
    bpf_map_put(&st->map);
  }
}

int bpf_struct_ops_read_value(struct bpf_map *map, void *key, void *value) {
  if (*(u32 *)key != 0) return -ENOENT;
  bpf_struct_ops_map *st = st_of(map);
  // The state is loaded first, with acquire, so uvalue is copied only after a state that says it
  // is complete. Before registration the reader gets an all-zero value and success.
  u32 state = smp_load_acquire(&st->kvalue.state);
  if (state == STRUCT_OPS_INIT) {
    memset(value, 0, map->value_size);
    return 0;
  }
  memcpy(value, st->uvalue, map->value_size);
  auto *uv = (bpf_struct_ops_value *)value;
  // update_elem insists that both header fields are zero in the user's value, so the live state
  // and a snapshot of the count are filled in here.
  uv->state = state;
  uv->refcnt = refcount_read(&st->kvalue.refcnt);
  return 0;
}
