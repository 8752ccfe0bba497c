// System V identifier tables: identifiers of index and sequence, the key
// table, the get-or-create protocol of the three get calls, the one access
// check, the owner check and permission update of the control calls, the
// user layouts of the permission header and the object references.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/nsproxy.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/sched/task.h"
#include "util.h"

// Keeps System V IPC objects in a per-type table that finds them by index through an IDR and,
// unless the key is IPC_PRIVATE, by key through a hash table. An identifier packs a sequence
// number above an index, so an old identifier stops matching once its slot is reused under a new
// sequence. The get path looks up or creates under the table's write semaphore, and the control
// path checks sequence, then ownership, before it removes or changes an object. Insertion and
// removal keep both lookups, the use count and the highest index in step. Objects are reference
// counted and freed after an RCU grace period.
int ipc_id_limit = IPC_ID_LIMIT_DEFAULT;
// Low bits of an identifier that hold the index: 15 leaves 32768 indices and sequences 0 to 65534,
// 24 leaves about 16 million indices but sequences only 0 to 126.
int ipc_id_shift = 15;
int ipc_index_cycle = 64;

// Limit, shift and cycle change together, and must do so before the first identifier exists: one
// built with shift 15 would decode to another index and sequence under 24.
static int ipcmni_extend_word(char *) {
  ipc_id_limit = IPC_ID_LIMIT_EXTENDED;
  ipc_id_shift = 24;
  ipc_index_cycle = 4096;
  pr_info("IPCMNI extended to %d.\n", IPC_ID_LIMIT_EXTENDED);
  return 0;
}
early_param("ipcmni_extend", ipcmni_extend_word);

struct ipc_namespace *current_ipc_ns(void) { return current_task->nsproxy->ipc_space; }

// The sequence counter wraps before the identifier would turn negative.
static inline u32 ipc_seq_limit(void) { return 0x7fffffffu >> ipc_id_shift; }

void ipc_table_init(struct ipc_id_table *ids) {
  ids->used_count = 0;
  ids->seq_counter = 0;
  __init_rwsem(&ids->rwsem, "&ids->rwsem", nullptr);
  idr_init(&ids->index_map);
  // -1 stands for an empty table; it also makes the first allocation, index 0, compare as higher
  // than last_index, so the sequence starts at 0.
  ids->highest_index = -1;
  ids->last_index = -1;
  struct rhashtable_config cfg = {};
  cfg.key_length = sizeof(int);
  cfg.key_pos = __builtin_offsetof(struct ipc_perm_header, key);
  cfg.link_pos = __builtin_offsetof(struct ipc_perm_header, key_link);
  cfg.auto_shrink = true;
  rhashtable_init(&ids->key_table, &cfg);
}

void ipc_table_destroy(struct ipc_id_table *ids) {
  idr_destroy(&ids->index_map);
  rhashtable_destroy(&ids->key_table);
}

// Returns the index, not the identifier, which is left in hdr->id; failure is a negative error.
// The caller sets hdr->key beforehand. The count starts at 1 even when the table is full.
int ipc_table_insert(struct ipc_id_table *ids, struct ipc_perm_header *hdr, int limit) {
  refcount_set(&hdr->ref_count, 1);
  if (ids->used_count >= min(limit, ipc_id_limit)) return -ENOSPC;
  idr_preload(GFP_KERNEL);
  const struct cred *cred = current_cred();
  hdr->uid = hdr->cuid = cred->euid;
  hdr->gid = hdr->cgid = cred->egid;
  hdr->removed = false;

  // Cycling over more slots than are in use delays the reuse of an index: 10 objects cycle over 64
  // slots, 100 objects over 150, capped at the limit.
  int bound = max(ids->used_count * 3 / 2, ipc_index_cycle);
  bound = min(bound, ipc_id_limit);
  int index = idr_alloc_cyclic(&ids->index_map, hdr, 0, bound, GFP_NOWAIT);
  if (index < 0) {
    hdr->removed = true;
    return index;
  }
  // An index not above the previous one means the cyclic allocator wrapped, as from 63 to 0, so
  // the sequence moves on and a reused slot gets a different identifier.
  if (index <= ids->last_index) {
    ids->seq_counter++;
    if (ids->seq_counter >= ipc_seq_limit()) ids->seq_counter = 0;
  }
  ids->last_index = index;
  hdr->seq = ids->seq_counter;
  // With shift 15, sequence 3 and index 5 give 3 * 32768 + 5 = 98309.
  hdr->id = (int)((hdr->seq << ipc_id_shift) + (u32)index);

  // The counters below are updated only after this insertion, so a key failure has just the index
  // to give back; the sequence and last_index stay advanced.
  if (hdr->key != IPC_PRIVATE) {
    int err = rhashtable_lookup_insert_fast(&ids->key_table, &hdr->key_link);
    if (err) {
      idr_remove(&ids->index_map, (u32)index);
      hdr->removed = true;
      return err;
    }
  }
  ids->used_count++;
  if (index > ids->highest_index) ids->highest_index = index;
  return index;
}

void ipc_table_remove(struct ipc_id_table *ids, struct ipc_perm_header *hdr) {
  int index = ipc_index_of(hdr->id);
  void *was = idr_remove(&ids->index_map, (u32)index);
  WARN_ON_ONCE(was != hdr);
  if (hdr->key != IPC_PRIVATE) rhashtable_remove_fast(&ids->key_table, &hdr->key_link);
  ids->used_count--;
  hdr->removed = true;
  // Only removal of the top index can lower the maximum. The scan walks down to the next occupied
  // slot and ends at -1 when none is left.
  if (index == ids->highest_index) {
    int i = index - 1;
    while (i >= 0 && !idr_find(&ids->index_map, (u32)i)) i--;
    ids->highest_index = i;
  }
}

// Hides the object from key lookup while its identifier keeps working. Resetting the key also
// makes a later ipc_table_remove skip the hash table, where the object is no longer linked.
void ipc_key_make_private(struct ipc_id_table *ids, struct ipc_perm_header *hdr) {
  if (hdr->key != IPC_PRIVATE) rhashtable_remove_fast(&ids->key_table, &hdr->key_link);
  hdr->key = IPC_PRIVATE;
}

int ipc_check_access(struct ipc_namespace *ns, struct ipc_perm_header *hdr, short flags) {
  const struct cred *cred = current_cred();
  // Folds the owner, group and other bits into one rwx triple, so 0600 requests 6. Against mode
  // 0640 a group member is granted 4, the write bit 2 is missing, and CAP_IPC_OWNER decides.
  int requested = ((flags >> 6) | (flags >> 3) | flags) & 7;
  int granted = hdr->mode;
  // The first matching class is final: an owner whose own bits deny access gains nothing from the
  // group or other bits.
  if (cred->euid == hdr->cuid || cred->euid == hdr->uid)
    granted >>= 6;
  else if (in_group_p(hdr->cgid) || in_group_p(hdr->gid))
    granted >>= 3;
  if (!(requested & ~granted & 7)) return 0;
  return ns_capable(ns->owner_ns, CAP_IPC_OWNER) ? 0 : -1;
}

int ipc_get_or_create(struct ipc_namespace *ns, struct ipc_id_table *ids, const struct ipc_get_ops *ops,
                      struct ipc_get_params *params) {
  int err;
  // Held across both lookup and creation, so two callers with the same key cannot both find it
  // absent and create it.
  down_write(&ids->rwsem);
  if (params->key == IPC_PRIVATE) {
    err = ops->create(ns, params);
    up_write(&ids->rwsem);
    return err;
  }
  struct ipc_perm_header *hdr = rhashtable_lookup_fast<struct ipc_perm_header>(&ids->key_table, &params->key);
  if (!hdr) {
    err = (params->flags & IPC_CREAT) ? ops->create(ns, params) : -ENOENT;
  } else if ((params->flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
    err = -EEXIST;
  } else {
    err = ops->reuse_check ? ops->reuse_check(hdr, params) : 0;
    if (!err && ipc_check_access(ns, hdr, (short)params->flags)) err = -EACCES;
    if (!err) err = ops->associate_check(hdr, params->flags);
    if (!err) err = hdr->id;
  }
  up_write(&ids->rwsem);
  return err;
}

struct ipc_perm_header *ipc_lookup_index(struct ipc_id_table *ids, int id) {
  struct ipc_perm_header *hdr =
      (struct ipc_perm_header *)idr_find(&ids->index_map, (u32)ipc_index_of(id));
  return hdr ? hdr : (struct ipc_perm_header *)ERR_PTR(-EINVAL);
}

struct ipc_perm_header *ipc_lookup_checked(struct ipc_id_table *ids, int id) {
  struct ipc_perm_header *hdr = ipc_lookup_index(ids, id);
  if (IS_ERR(hdr)) return hdr;
  // Rejects an identifier whose slot has since been reused. A negative one fails too: its shifted
  // value exceeds any sequence the table hands out.
  if ((u32)id >> ipc_id_shift != hdr->seq) return (struct ipc_perm_header *)ERR_PTR(-EINVAL);
  return hdr;
}

struct ipc_perm_header *ipc_ctl_lookup_owner(struct ipc_namespace *ns, struct ipc_id_table *ids, int id) {
  struct ipc_perm_header *hdr = ipc_lookup_checked(ids, id);
  if (IS_ERR(hdr)) return hdr;
  u32 euid = current_cred()->euid;
  if (euid == hdr->cuid || euid == hdr->uid || ns_capable(ns->owner_ns, CAP_SYS_ADMIN)) return hdr;
  return (struct ipc_perm_header *)ERR_PTR(-EPERM);
}

// Any command other than IPC_RMID is treated as a permission update; `changed` runs only if that
// update succeeded.
long ipc_ctl_remove_or_set(struct ipc_namespace *ns, struct ipc_id_table *ids, int id, int cmd,
                           const struct ipc64_perm *perm, void (*remove)(struct ipc_namespace *ns, struct ipc_perm_header *hdr),
                           void (*changed)(struct ipc_perm_header *hdr)) {
  long err = 0;
  down_write(&ids->rwsem);
  struct ipc_perm_header *hdr = ipc_ctl_lookup_owner(ns, ids, id);
  if (IS_ERR(hdr)) {
    err = PTR_ERR(hdr);
  } else if (cmd == IPC_RMID) {
    remove(ns, hdr);
  } else {
    err = ipc_set_perm(perm, hdr);
    if (!err) changed(hdr);
  }
  up_write(&ids->rwsem);
  return err;
}

int ipc_set_perm(const struct ipc64_perm *in, struct ipc_perm_header *hdr) {
  struct user_namespace *userns = current_user_ns();
  u32 uid = make_kuid(userns, in->uid);
  u32 gid = make_kgid(userns, in->gid);
  // Both ids are checked before the first write, so a failure leaves the header untouched.
  if (!uid_valid(uid) || !gid_valid(gid)) return -EINVAL;
  hdr->uid = uid;
  hdr->gid = gid;
  // Replaces the nine permission bits and keeps those above: 01600 updated with 0644 becomes
  // 01644.
  hdr->mode = (u16)((hdr->mode & ~0x1ff) | (in->mode & 0x1ff));
  return 0;
}

// Strips the version flag from *cmd, so callers can compare the bare command afterwards, and
// returns the flag or 0.
int ipc_split_version(int *cmd) {
  if (*cmd & IPC_VERSION_64) {
    *cmd &= ~IPC_VERSION_64;
    return IPC_VERSION_64;
  }
  return 0;
}

void ipc_perm_to_user64(const struct ipc_perm_header *hdr, struct ipc64_perm *out) {
  struct user_namespace *userns = current_user_ns();
  out->key = hdr->key;
  out->uid = from_kuid_munged(userns, hdr->uid);
  out->gid = from_kgid_munged(userns, hdr->gid);
  out->cuid = from_kuid_munged(userns, hdr->cuid);
  out->cgid = from_kgid_munged(userns, hdr->cgid);
  out->mode = hdr->mode;
  out->seq = (u16)hdr->seq;
}

// An id above 16 bits becomes the overflow id; plain truncation would turn 65536 into 0, which is
// root.
static u16 old_uid(u32 id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
static u16 old_gid(u32 id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }

void ipc_perm64_to_old(const struct ipc64_perm *in, struct ipc_old_perm *out) {
  out->key = in->key;
  out->uid = old_uid(in->uid);
  out->gid = old_gid(in->gid);
  out->cuid = old_uid(in->cuid);
  out->cgid = old_gid(in->cgid);
  out->mode = in->mode;
  out->seq = in->seq;
}

// Fails once the count has reached zero, so an object found under RCU while awaiting its free
// cannot be revived.
bool ipc_get_ref(struct ipc_perm_header *hdr) { return refcount_inc_not_zero(&hdr->ref_count); }

void ipc_put_ref(struct ipc_perm_header *hdr, rcu_callback_t free_fn) {
  if (refcount_dec_and_test(&hdr->ref_count)) call_rcu(&hdr->free_link, free_fn);
}

// At the full limit every slot is taken, so the answer is the last index; -1 means empty.
int ipc_table_max_index(struct ipc_id_table *ids) {
  if (ids->used_count == 0) return -1;
  if (ids->used_count == ipc_id_limit) return ipc_id_limit - 1;
  return ids->highest_index;
}

void ipc_free_all(struct ipc_namespace *ns, struct ipc_id_table *ids,
                  void (*free_fn)(struct ipc_namespace *ns, struct ipc_perm_header *hdr)) {
  down_write(&ids->rwsem);
  // A snapshot, because removing objects through ipc_table_remove lowers used_count and would end
  // the loop early. Counting the objects found lets it stop without scanning the remaining empty
  // slots.
  int in_use = ids->used_count;
  for (int found = 0, index = 0; found < in_use && index < ipc_id_limit; index++) {
    struct ipc_perm_header *hdr = (struct ipc_perm_header *)idr_find(&ids->index_map, (u32)index);
    if (!hdr) continue;
    free_fn(ns, hdr);
    found++;
  }
  up_write(&ids->rwsem);
}
