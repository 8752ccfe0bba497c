// BTF objects: the load command, the reference count and the id space, the
// "btf" descriptor file, the information record, and the type queries the
// map kinds and the verifier use on a loaded object.
#include "nolvo/btf.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/idr.h"
#include "nolvo/mm_util.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// Gives a BTF object its life after parsing: it is loaded from user memory, given an id, and
// handed out as a file descriptor, and it goes away when the last reference is dropped.
// bpf_cmd_btf_load runs btf_parse, btf_publish and btf_new_fd in that order, and from the moment
// of publishing another task can reach the object through btf_idr. Descriptors and kernel users
// share one reference count, and btf_put ends it. The type queries at the end take no reference of
// their own, so their caller must hold one.
DEFINE_IDR(btf_idr);

namespace {

constexpr int ID_END = 0;  // no bound below the largest id, 0x7fffffff

void btf_free_rcu(struct rcu_entry *head) { btf_free(container_of(head, struct btf, rcu)); }

int btf_release(struct inode *, struct file *file) {
  btf_put((struct btf *)file->private_data);
  return 0;
}

void btf_show_fdinfo(struct seq_file *m, struct file *file) {
  seq_printf(m, "btf_id:\t%u\n", ((const struct btf *)file->private_data)->id);
}

}  // namespace

const struct file_ops btf_fops = {
    .release = btf_release,
    .show_fdinfo = btf_show_fdinfo,
};

// Accepts null. Only the caller that drops the last reference goes on. The memory is released
// after an RCU grace period, because btf_get_fd_by_id may have found the object by id and still be
// testing its count. An id of 0 means the object was never published, since btf_publish hands out
// ids from 1.
void btf_put(struct btf *btf) {
  if (!btf || !refcount_dec_and_test(&btf->refcnt)) return;
  unsigned long flags;
  local_irq_save(flags);
  if (btf->id) idr_remove(&btf_idr, btf->id);
  local_irq_restore(flags);
  call_rcu(&btf->rcu, btf_free_rcu);
}

u32 btf_obj_id(const struct btf *btf) { return btf->id; }

// The object must be complete, with its count set, before this call: once the id exists,
// btf_get_fd_by_id can find it. Returns 0 or the negative errno from the id allocator.
int btf_publish(struct btf *btf) {
  // The nodes for the id come from the pool filled here, where sleeping is
  // still allowed; the allocation below may not sleep.
  idr_preload(GFP_KERNEL);
  local_bh_disable();
  int id = idr_alloc_cyclic(&btf_idr, btf, 1, ID_END, GFP_ATOMIC);
  if (id > 0) btf->id = (u32)id;
  local_bh_enable();
  return id > 0 ? 0 : id;
}

// On success the new file owns the caller's reference and btf_release drops it at the last close.
// On failure the caller still owns the reference and must put it.
int btf_new_fd(struct btf *btf) { return anon_inode_getfd("btf", &btf_fops, btf, O_RDONLY | O_CLOEXEC); }

long bpf_cmd_btf_load(union bpf_call_attr *attr, void __user *) {
  if (!bpf_capable()) return -EPERM;
  const auto &a = *(const bpf_attr_btf_load *)attr->raw;
  if (a.btf_size > BTF_MAX_SIZE) return -E2BIG;
  auto *log = (struct verify_log *)kzalloc(sizeof(struct verify_log), GFP_KERNEL);
  if (!log) return -ENOMEM;
  // Setting any one of the three log fields asks for a log, and then all of them must be valid: a
  // buffer with level 0 gives -EINVAL. With all three zero the zeroed log stays off.
  if (a.btf_log_level || a.btf_log_buf || a.btf_log_size) {
    log->level = a.btf_log_level;
    log->user_buf = (char __user *)(unsigned long)a.btf_log_buf;
    log->size = a.btf_log_size;
    if (log->size < LOG_SIZE_MIN || log->size > LOG_SIZE_MAX || !log->user_buf || !log->level ||
        (log->level & ~(LOG_LEVEL_INSNS | LOG_LEVEL_STATE | LOG_LEVEL_STATS))) {
      kfree(log);
      return -EINVAL;
    }
  }
  // A size of 0 still allocates one byte; btf_parse then refuses the object because a header needs
  // at least 8.
  void *data = kvmalloc(a.btf_size ? a.btf_size : 1, GFP_KERNEL | __GFP_NOWARN);
  if (!data) {
    kfree(log);
    return -ENOMEM;
  }
  if (_copy_from_user(data, (const void __user *)(unsigned long)a.btf, a.btf_size)) {
    kvfree(data);
    kfree(log);
    return -EFAULT;
  }
  // btf_parse takes over data whether it succeeds or fails, so no path below frees it.
  struct btf *btf = btf_parse(data, a.btf_size, log);
  kfree(log);
  if (IS_ERR(btf)) return PTR_ERR(btf);
  int err = btf_publish(btf);
  if (err) {
    // Without an id or a descriptor nobody else can hold the object, so it is freed at once and
    // not through RCU.
    btf_free(btf);
    return err;
  }
  int fd = btf_new_fd(btf);
  // The id is already visible here and a lookup may have taken a reference, so this one has to be
  // dropped through the count.
  if (fd < 0) btf_put(btf);
  return fd;
}

// Returns a new reference that the caller must put, or an ERR_PTR. The address of btf_fops is what
// marks a file as a BTF descriptor; without that test private_data could belong to another kind of
// file. The count is raised before fput, while the file's own reference still keeps it above zero.
struct btf *btf_get_by_fd(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return (struct btf *)ERR_PTR(-EBADF);
  if (file->f_op != &btf_fops) {
    fput(file);
    return (struct btf *)ERR_PTR(-EINVAL);
  }
  auto *btf = (struct btf *)file->private_data;
  refcount_inc(&btf->refcnt);
  fput(file);
  return btf;
}

int btf_get_fd_by_id(u32 id) {
  rcu_read_lock();
  auto *btf = (struct btf *)idr_find(&btf_idr, id);
  // An object whose count has reached zero may still sit in the id space, so the count is raised
  // only if it is not zero; otherwise the id is reported as absent.
  bool live = btf && refcount_inc_not_zero(&btf->refcnt);
  rcu_read_unlock();
  if (!live) return -ENOENT;
  int fd = btf_new_fd(btf);
  if (fd < 0) btf_put(btf);
  return fd;
}

long bpf_cmd_btf_fd_by_id(union bpf_call_attr *attr, void __user *) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  return btf_get_fd_by_id(attr->ids.start_id);
}

int btf_get_info(struct btf *btf, union bpf_call_attr *, void __user *uattr, u64 info_addr, u32 info_len) {
  struct bpf_btf_info info = {};
  // A shorter user record is read and written only up to its own length; fields beyond it stay
  // zero. n is reported back at the end.
  u32 n = info_len < sizeof(info) ? info_len : (u32)sizeof(info);
  void __user *uinfo = (void __user *)(unsigned long)info_addr;
  if (_copy_from_user(&info, uinfo, n)) return -EFAULT;
  info.id = btf->id;
  // Copies what fits but reports the full size: with a 100-byte buffer and 260 bytes of data, 100
  // are copied and btf_size returns 260. Passing size 0 thus asks for the length alone.
  u32 copy = btf->data_size < info.btf_size ? btf->data_size : info.btf_size;
  if (copy && _copy_to_user((void __user *)(unsigned long)info.btf, btf->data, copy)) return -EFAULT;
  info.btf_size = btf->data_size;
  if (_copy_to_user(uinfo, &info, n)) return -EFAULT;
  // The info-length field of the object-information attributes.
  if (_copy_to_user((u8 __user *)uattr + 4, &n, sizeof(n))) return -EFAULT;
  return 0;
}

// ---- type queries --------------------------------------------------------------------------------

int btf_find_named_type(const struct btf *btf, const char *name, u32 kind) {
  // Ids start at 1 because slot 0 holds void. The first match wins.
  for (u32 id = 1; id <= btf->nr_types; id++) {
    const btf_type *t = btf->types[id];
    if (btf_kind(t) != kind) continue;
    const char *s = btf_string_at(btf, t->name_off);
    if (s && !strcmp(s, name)) return (int)id;
  }
  return -ENOENT;
}

// Returns null for an id out of range and may return the void type, so callers test for both.
// res_id receives the last id looked up in either case.
const btf_type *btf_strip_modifiers(const struct btf *btf, u32 id, u32 *res_id) {
  const btf_type *t = btf_type_at(btf, id);
  // The meta and type passes rule out loops, so the walk ends.
  while (t && !btf_is_void(t)) {
    u32 k = btf_kind(t);
    if (k != BTF_KIND_TYPEDEF && k != BTF_KIND_VOLATILE && k != BTF_KIND_CONST && k != BTF_KIND_RESTRICT) break;
    id = t->size_or_type;
    t = btf_type_at(btf, id);
  }
  if (res_id) *res_id = id;
  return t;
}

const btf_type *btf_pointee(const struct btf *btf, u32 id, u32 *res_id) {
  const btf_type *t = btf_strip_modifiers(btf, id, nullptr);
  if (!t || btf_is_void(t) || btf_kind(t) != BTF_KIND_PTR) return nullptr;
  return btf_strip_modifiers(btf, t->size_or_type, res_id);
}

const btf_type *btf_pointee_func_proto(const struct btf *btf, u32 id) {
  const btf_type *t = btf_pointee(btf, id, nullptr);
  return t && !btf_is_void(t) && btf_kind(t) == BTF_KIND_FUNC_PROTO ? t : nullptr;
}

// Looks at direct members only. Returns the byte offset of the one lock, -ENOENT if there is none
// and -E2BIG for a second one. Bit offset 64 gives 8, while 40 is refused as it is not on a 4-byte
// boundary.
int btf_spin_lock_offset(const struct btf *btf, const btf_type *t) {
  if (btf_is_void(t) || btf_kind(t) != BTF_KIND_STRUCT) return -EINVAL;
  int found = -ENOENT;
  const btf_member *m = btf_members(t);
  for (u32 i = 0; i < btf_vlen(t); i++, m++) {
    const btf_type *mt = btf_type_at(btf, m->type);
    if (!mt || btf_is_void(mt) || btf_kind(mt) != BTF_KIND_STRUCT || mt->size_or_type != 4) continue;
    if (strcmp(btf_name_of(btf, mt->name_off), "bpf_spin_lock")) continue;
    if (found != -ENOENT) return -E2BIG;
    u32 off = btf_member_bit_offset(t, m);
    if (off % 32) return -EINVAL;
    found = (int)(off / 8);
  }
  return found;
}

// off and size are in bytes. Modifiers on the member's type are followed first. Without the kind
// flag, a 32-bit int at bit 64 matches off 8 and size 4; with it, a member that has a bitfield
// size never matches.
bool btf_member_is_plain_int(const struct btf *btf, const btf_type *s, const btf_member *m, u32 off, u32 size) {
  u32 id = m->type;
  const btf_type *t = btf_sized_type(btf, &id, nullptr);
  if (!t || btf_kind(t) != BTF_KIND_INT) return false;
  u32 d = btf_int_data(t), bits = btf_int_bits(d), bit_off = btf_member_bit_offset(s, m);
  if (btf_kflag(s))
    return !btf_member_bitfield_size(s, m) && (bit_off + 7) / 8 == off && (bits + 7) / 8 == size;
  return !btf_int_offset(d) && bit_off / 8 == off && !(bit_off % 8) && !(bits % 8) && bits / 8 == size;
}

// set[0] holds the number of ids and the ids follow in ascending order, which the halving relies
// on. The signed difference orders two ids correctly only while they lie less than 2^31 apart.
bool btf_id_set_has(const u32 *set, u32 id) {
  u32 lo = 0, hi = set[0];
  const u32 *ids = set + 1;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    s32 d = (s32)(id - ids[mid]);
    if (!d) return true;
    if (d < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return false;
}
