// The BPF object core for maps and links: reference counts, the id spaces,
// the "bpf-map" and "bpf-link" descriptor files with their descriptor
// information, the name rule, map memory and its charge against the
// locked-memory limit, and the deferred freeing.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/btf.h"
#include "nolvo/bottom_half.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/hex.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/idr.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/poll.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_struct.h"
#include "nolvo/vmalloc.h"

namespace {

constexpr int ID_END = 0;  // no bound below the largest id, 0x7fffffff
constexpr unsigned int PAGE_BYTES = 4096;

// Changed with bottom halves disabled; map ids are removed with interrupts off.
DEFINE_IDR(map_idr);
// The allocations for maps, links and programs start at 1, which leaves 0 free to mean "no id" in
// their records.
DEFINE_IDR(link_idr);
DEFINE_IDR(prog_idr);

// The addresses of these tables also identify a descriptor's type: the lookups compare f_op with
// them before they read private_data as a map, link or program.
extern const struct file_ops bpf_map_fops;
extern const struct file_ops bpf_link_fops;
extern const struct file_ops bpf_prog_fops;

ssize_t bpf_dummy_read(struct file *, char *, size_t, loff_t *) { return -EINVAL; }
ssize_t bpf_dummy_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

// The last reference: the kind frees its record, then the charge goes back.
void bpf_map_free_work(struct work_item *work) {
  struct bpf_map *map = container_of(work, struct bpf_map, free_work);
  // The charge is copied out first because the record is gone after map_free, while the page count
  // and the user are still needed.
  struct bpf_map_charge charge = map->charge;
  map->charge = {};
  map->ops->map_free(map);
  bpf_map_charge_end(&charge);
}


unsigned int bpf_map_poll(struct file *file, struct poll_table *pt) {
  struct bpf_map *map = (struct bpf_map *)file->private_data;
  if (map->ops->map_poll) return map->ops->map_poll(map, file, pt);
  // A kind without its own poll reports an error condition, so a poller is not left waiting for an
  // event.
  return POLLERR;
}

int bpf_map_release(struct inode *, struct file *file) {
  struct bpf_map *map = (struct bpf_map *)file->private_data;
  // The kind's hook runs while the file's reference still holds the map; the drop after it may be
  // the last one.
  if (map->ops->map_release) map->ops->map_release(map, file);
  bpf_map_drop_user_ref(map);
  return 0;
}

// A mapping that may be written counts as a writer for its whole life.
void bpf_map_mmap_open(struct vm_area_struct *area) {
  struct bpf_map *map = (struct bpf_map *)area->private_data;
  // VM_MAYWRITE is tested and not VM_WRITE, because a mapping that is read-only now can gain write
  // access later. Open and close must test the same flag, or the count would drift.
  if (area->flags & VM_MAYWRITE) atomic64_inc(&map->writable_mmaps);
}

void bpf_map_mmap_close(struct vm_area_struct *area) {
  struct bpf_map *map = (struct bpf_map *)area->private_data;
  if (area->flags & VM_MAYWRITE) atomic64_dec(&map->writable_mmaps);
}

const struct vm_operations_struct bpf_map_vm_ops = {
    .open = bpf_map_mmap_open,
    .close = bpf_map_mmap_close,
};

// Memory mappings of map values: the kind's own mapping, shared only, never
// for values that hold a lock; a writable one refuses a frozen map.
int bpf_map_mmap(struct file *file, struct vm_area_struct *area) {
  struct bpf_map *map = (struct bpf_map *)file->private_data;
  if (!map->ops->map_mmap || map->spin_lock_off >= 0) return -ENOTSUPP;
  if (!(area->flags & VM_SHARED)) return -EINVAL;
  // The frozen test and the writer count taken below sit under one hold of freeze_mutex, so a
  // freeze that takes the same mutex cannot slip in between them.
  mutex_lock(&map->freeze_mutex);
  int err = 0;
  if (area->flags & VM_WRITE) {
    if (map->frozen)
      err = -EPERM;
    else if (map->map_flags & MAP_F_PROG_READ_ONLY)
      err = -EACCES;
  }
  if (!err) {
    area->ops = &bpf_map_vm_ops;
    area->private_data = map;
    area->flags &= ~VM_MAYEXEC;
    // Otherwise mprotect could make the mapping writable without passing the frozen test above,
    // and bpf_map_mmap_open would count a plain reader as a writer.
    if (!(area->flags & VM_WRITE)) area->flags &= ~VM_MAYWRITE;  // no write access later either
    err = map->ops->map_mmap(map, area);
    // The first mapping is counted by hand, since the open hook runs when an area is copied or
    // split and not when it is created.
    if (!err) bpf_map_mmap_open(area);
  }
  mutex_unlock(&map->freeze_mutex);
  return err;
}

void bpf_map_show_fdinfo(struct seq_file *m, struct file *file) {
  const struct bpf_map *map = (const struct bpf_map *)file->private_data;
  seq_printf(m,
             "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n"
             "memlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
             map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
             (unsigned long long)map->charge.pages * PAGE_BYTES, map->id, map->frozen ? 1u : 0u);
  // A program array names the kind of program it holds once the first one has joined.
  if (map->map_type == MAP_PROG_ARRAY) {
    u32 owner_type;
    bool owner_jited;
    prog_array_owner(map, &owner_type, &owner_jited);
    if (owner_type) seq_printf(m, "owner_prog_type:\t%u\nowner_jited:\t%u\n", owner_type, owner_jited ? 1u : 0u);
  }
}

const struct file_ops bpf_map_fops = {
    .read = bpf_dummy_read,
    .write = bpf_dummy_write,
    .poll = bpf_map_poll,
    .mmap = bpf_map_mmap,
    .release = bpf_map_release,
    .show_fdinfo = bpf_map_show_fdinfo,
};

// ---- links --------------------------------------------------------------------------------------

const char *const link_type_names[LINK_TYPE_COUNT] = {
    "<invalid>", "raw_tracepoint", "tracing", "cgroup", "iter", "netns", "xdp",
};

// An id of 0 is ignored, which lets bpf_link_free run on a link that was reserved but not
// published.
void bpf_link_remove_id(u32 id) {
  if (!id) return;
  local_bh_disable();
  idr_remove(&link_idr, id);
  local_bh_enable();
}

void bpf_link_free(struct bpf_link *link) {
  // The id goes first, so that no new lookup by id reaches the link during teardown. The record
  // itself goes last, because the steps before it still use it.
  bpf_link_remove_id(link->id);
  link->id = 0;
  // A null prog marks a link given up through bpf_link_unreserve. Its release hook is skipped and
  // the record is simply deallocated.
  if (link->prog) {
    link->ops->release(link);
    bpf_prog_put(link->prog);
  }
  link->ops->dealloc(link);
}

void bpf_link_free_work(struct work_item *work) { bpf_link_free(container_of(work, struct bpf_link, free_work)); }

int bpf_link_release(struct inode *, struct file *file) {
  bpf_link_drop((struct bpf_link *)file->private_data);
  return 0;
}

void bpf_link_show_fdinfo(struct seq_file *m, struct file *file) {
  const struct bpf_link *link = (const struct bpf_link *)file->private_data;
  // Room for sixteen hex digits, two for each of eight tag bytes, and a closing zero from the
  // initialiser. Without a program the tag prints as an empty string and the program id as 0.
  char tag[17] = {};
  u32 prog_id = 0;
  if (link->prog) {
    bin2hex(tag, link->prog->tag, sizeof(link->prog->tag));
    prog_id = link->prog->aux->id;
  }
  // A type beyond the table falls back to entry 0 instead of reading past the end.
  const char *type = link->link_type < LINK_TYPE_COUNT ? link_type_names[link->link_type] : link_type_names[0];
  seq_printf(m, "link_type:\t%s\nlink_id:\t%u\nprog_tag:\t%s\nprog_id:\t%u\n", type, link->id, tag, prog_id);
  if (link->ops->show_fdinfo) link->ops->show_fdinfo(link, m);
}

const struct file_ops bpf_link_fops = {
    .read = bpf_dummy_read,
    .write = bpf_dummy_write,
    .release = bpf_link_release,
    .show_fdinfo = bpf_link_show_fdinfo,
};

// ---- programs -----------------------------------------------------------------------------------

int bpf_prog_file_release(struct inode *, struct file *file) {
  bpf_prog_put((struct bpf_prog *)file->private_data);
  return 0;
}

void bpf_prog_show_fdinfo(struct seq_file *m, struct file *file) {
  const struct bpf_prog *prog = (const struct bpf_prog *)file->private_data;
  char tag[17] = {};
  bin2hex(tag, prog->tag, sizeof(prog->tag));
  u64 cnt, ns;
  bpf_prog_read_stats(prog, &cnt, &ns);
  seq_printf(m,
             "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
             "run_time_ns:\t%llu\nrun_cnt:\t%llu\n",
             prog->type, prog->jited ? 1u : 0u, tag, (unsigned long long)prog->pages * PAGE_BYTES, prog->aux->id,
             (unsigned long long)ns, (unsigned long long)cnt);
}

const struct file_ops bpf_prog_fops = {
    .read = bpf_dummy_read,
    .write = bpf_dummy_write,
    .release = bpf_prog_file_release,
    .show_fdinfo = bpf_prog_show_fdinfo,
};

// The smallest id above start in use in the space, or -ENOENT; written to next_id.
long next_id_in(struct idr *idr, union bpf_call_attr *attr, void __user *uattr) {
  // Bytes 0 to 7 hold start_id and next_id, and a nonzero byte after them is refused.
  if (memchr_inv(attr->raw + 8, 0, BPF_ATTR_SIZE - 8)) return -EINVAL;
  // The largest start accepted is 0x7ffffffe, because adding one to 0x7fffffff would overflow the
  // signed id.
  if (attr->ids.start_id > 0x7ffffffe) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // The search begins one above start_id, so a caller passes 0 first and then each id it was
  // given. With ids 2 and 5 in use, 0 yields 2, 2 yields 5, and 5 yields -ENOENT.
  int id = (int)attr->ids.start_id + 1;
  local_bh_disable();
  // The pointer serves just as a found flag. No reference is taken, so the object may be gone by
  // the time the caller tries to open the id.
  void *found = idr_get_next(idr, &id);
  local_bh_enable();
  if (!found) return -ENOENT;
  u32 next = (u32)id;
  if (_copy_to_user((u8 __user *)uattr + 4, &next, sizeof(next))) return -EFAULT;
  return 0;
}

// used is the number of leading bytes the command accepts. A nonzero byte after them fails the
// test, so an option the command does not know is refused and not silently dropped.
bool tail_zero(const union bpf_call_attr *attr, unsigned int used) {
  return !memchr_inv(attr->raw + used, 0, BPF_ATTR_SIZE - used);
}

}  // namespace

// ---- references ---------------------------------------------------------------------------------

void bpf_map_inc(struct bpf_map *map) { atomic64_inc(&map->refs); }

// A user reference comes with a plain one, which is why bpf_map_drop_user_ref lowers both counts.
void bpf_map_inc_with_uref(struct bpf_map *map) {
  atomic64_inc(&map->refs);
  atomic64_inc(&map->user_refs);
}

// For a map whose count may already have reached zero: the count is then left alone and the caller
// gets an error. The caller must make sure by other means that the record is still in memory.
struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map) {
  local_bh_disable();
  bool ok = atomic64_inc_not_zero(&map->refs);
  local_bh_enable();
  return ok ? map : (struct bpf_map *)ERR_PTR(-ENOENT);
}

void bpf_map_put(struct bpf_map *map) {
  if (atomic64_dec_return(&map->refs) != 0) return;
  // Removing the id before the free is queued stops lookups from finding the map. One that finds
  // it earlier, with the count already at zero, fails in atomic64_inc_not_zero.
  bpf_map_remove_id(map);
  btf_put(map->btf);
  map->btf = nullptr;
  INIT_WORK(&map->free_work, bpf_map_free_work);
  // The kind's map_free runs in a worker and not in the context of the last put.
  schedule_work(&map->free_work);
}

void bpf_map_drop_user_ref(struct bpf_map *map) {
  // The user count can reach zero while plain references keep the map alive, and the hook tells
  // the kind about that moment. The plain reference is dropped afterwards, as the hook still needs
  // the map.
  if (atomic64_dec_return(&map->user_refs) == 0 && map->ops->map_release_uref) map->ops->map_release_uref(map);
  bpf_map_put(map);
}

// The pointer is borrowed from the file: no reference is taken, so it must not be used after the
// file is let go. The result is null for a missing file or one of another type.
struct bpf_map *bpf_map_of_file(const struct file *file) {
  return file && file->f_op == &bpf_map_fops ? (struct bpf_map *)file->private_data : nullptr;
}

// A file of the wrong type is released here. On success the file reference stays with the caller,
// and the map pointer depends on it.
struct bpf_map *bpf_map_from_file(struct file *file) {
  if (!file) return (struct bpf_map *)ERR_PTR(-EBADF);
  struct bpf_map *map = bpf_map_of_file(file);
  if (!map) {
    fput(file);
    return (struct bpf_map *)ERR_PTR(-EINVAL);
  }
  return map;
}

static struct bpf_map *map_by_fd(int fd, bool uref) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return (struct bpf_map *)ERR_PTR(-EBADF);
  struct bpf_map *map = bpf_map_of_file(file);
  // The map's own reference is taken before fdput, since the file may be all that keeps the map
  // alive and another thread may close the descriptor.
  if (map) {
    if (uref)
      bpf_map_inc_with_uref(map);
    else
      bpf_map_inc(map);
  }
  fdput(f);
  return map ? map : (struct bpf_map *)ERR_PTR(-EINVAL);
}

struct bpf_map *bpf_map_by_fd(int fd) { return map_by_fd(fd, false); }
struct bpf_map *bpf_map_by_fd_with_uref(int fd) { return map_by_fd(fd, true); }

bool bpf_map_file_readable(const struct file *file) { return file->f_mode & FM_READ; }
bool bpf_map_file_writable(const struct file *file) {
  const struct bpf_map *map = bpf_map_of_file(file);
  // Freezing a map takes write access away even from descriptors that were opened for writing.
  return (file->f_mode & FM_WRITE) && map && !map->frozen;
}

// The descriptor takes over the caller's user reference, which bpf_map_release drops at the last
// close. On failure the caller still owns it and must drop it, as bpf_cmd_map_fd_by_id does.
int bpf_map_open_fd(struct bpf_map *map, unsigned int open_flags) {
  return anon_inode_getfd("bpf-map", &bpf_map_fops, map, open_flags | O_CLOEXEC);
}

int bpf_map_alloc_id(struct bpf_map *map) {
  local_bh_disable();
  // GFP_ATOMIC is needed because sleeping is not allowed with bottom halves disabled. Cyclic
  // allocation moves on through the space before it returns to freed ids, so an old id is not
  // reused at once.
  int id = idr_alloc_cyclic(&map_idr, map, 1, ID_END, GFP_ATOMIC);
  if (id > 0) map->id = (u32)id;
  local_bh_enable();
  if (id == 0) return -ENOSPC;
  return id < 0 ? id : 0;
}

void bpf_map_remove_id(struct bpf_map *map) {
  unsigned long flags;
  local_irq_save(flags);
  // Clearing the id makes a second call do nothing, so it cannot remove an entry that has since
  // gone to another map.
  if (map->id) {
    idr_remove(&map_idr, map->id);
    map->id = 0;
  }
  local_irq_restore(flags);
}

// Finds the first map at or above *id that can still be referenced. A map whose count is zero but
// whose id is not yet removed is stepped over: with 4 dying and 6 live, a start at 4 moves to 5
// and returns 6. Null means the end of the space.
struct bpf_map *bpf_map_next_live(u32 *id) {
  struct bpf_map *map = nullptr;
  local_bh_disable();
  for (;;) {
    int next = (int)*id;
    map = (struct bpf_map *)idr_get_next(&map_idr, &next);
    if (!map) break;
    *id = (u32)next;
    if (atomic64_inc_not_zero(&map->refs)) break;
    (*id)++;
  }
  local_bh_enable();
  return map;
}

bool bpf_map_has_writers(const struct bpf_map *map) { return atomic64_read(&map->writable_mmaps) != 0; }

struct bpf_prog *bpf_prog_of_file(const struct file *file) {
  return file && file->f_op == &bpf_prog_fops ? (struct bpf_prog *)file->private_data : nullptr;
}

void bpf_prog_read_stats(const struct bpf_prog *prog, u64 *run_cnt, u64 *run_time_ns) {
  unsigned long flags;
  // With interrupts off, an interrupt on this processor cannot update the two counters between the
  // reads, so they belong together.
  local_irq_save(flags);
  *run_cnt = prog->aux->run_cnt;
  *run_time_ns = prog->aux->run_time_ns;
  local_irq_restore(flags);
}

struct bpf_prog *bpf_prog_by_fd(int fd) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return (struct bpf_prog *)ERR_PTR(-EBADF);
  struct bpf_prog *prog = bpf_prog_of_file(file);
  if (prog) bpf_prog_inc(prog);
  fdput(f);
  return prog ? prog : (struct bpf_prog *)ERR_PTR(-EINVAL);
}

struct bpf_prog *bpf_prog_get_type_dev(int fd, u32 type, bool attach_drv) {
  struct bpf_prog *prog = bpf_prog_by_fd(fd);
  if (IS_ERR(prog)) return prog;
  // A program that asked for offload is refused unless the caller passes attach_drv. The reference
  // from bpf_prog_by_fd goes back before the error is returned.
  if (prog->type != type || (prog->aux->offload_requested && !attach_drv)) {
    bpf_prog_put(prog);
    return (struct bpf_prog *)ERR_PTR(-EINVAL);
  }
  return prog;
}

// The descriptor takes over the caller's program reference and bpf_prog_file_release drops it.
// After a failure it is still the caller's.
int bpf_prog_open_fd(struct bpf_prog *prog) {
  return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC);
}

int bpf_prog_alloc_id(struct bpf_prog *prog) {
  local_bh_disable();
  int id = idr_alloc_cyclic(&prog_idr, prog, 1, ID_END, GFP_ATOMIC);
  if (id > 0) prog->aux->id = (u32)id;
  local_bh_enable();
  if (id == 0) return -ENOSPC;
  return id < 0 ? id : 0;
}

void bpf_prog_remove_id(struct bpf_prog *prog) {
  local_bh_disable();
  if (prog->aux->id) {
    idr_remove(&prog_idr, prog->aux->id);
    prog->aux->id = 0;
  }
  local_bh_enable();
}

// The same walk as bpf_map_next_live, with the reference count found in prog->aux.
struct bpf_prog *bpf_prog_next_live(u32 *id) {
  struct bpf_prog *prog = nullptr;
  local_bh_disable();
  for (;;) {
    int next = (int)*id;
    prog = (struct bpf_prog *)idr_get_next(&prog_idr, &next);
    if (!prog) break;
    *id = (u32)next;
    if (atomic64_inc_not_zero(&prog->aux->refs)) break;
    (*id)++;
  }
  local_bh_enable();
  return prog;
}

struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog) {
  return atomic64_inc_not_zero(&prog->aux->refs) ? prog : (struct bpf_prog *)ERR_PTR(-ENOENT);
}

// ---- memory and charges -------------------------------------------------------------------------

void *bpf_map_mem_alloc(u64 size, int numa_node) {
  (void)numa_node;
  if (size >= 0xffffffffull) return nullptr;
  // Sizes up to 32768 bytes try kzalloc first, with flags that make it give up early and without a
  // warning, because vzalloc stands behind it. Both return zeroed memory, and bpf_map_mem_free
  // takes either kind.
  if (size <= 32768) {
    void *area = kzalloc((size_t)size, GFP_USER | __GFP_NOWARN | __GFP_NORETRY);
    if (area) return area;
  }
  return vzalloc((unsigned long)size);
}

void *bpf_map_mem_alloc_mmapable(u64 size, int numa_node) {
  (void)numa_node;
  // User space maps whole pages, so the size must be a multiple of 4096: 8192 passes, 5000 gives
  // null. vmalloc_user zeroes the pages, so no old kernel data shows through the mapping.
  if (size >= 0xffffffffull || (size & (PAGE_BYTES - 1))) return nullptr;
  return vmalloc_user((unsigned long)size);
}

void bpf_map_mem_free(void *area) { kvfree(area); }

void bpf_map_fill_from_attr(struct bpf_map *map, const union bpf_call_attr *attr) {
  map->map_type = attr->create.map_type;
  map->key_size = attr->create.key_size;
  map->value_size = attr->create.value_size;
  map->max_entries = attr->create.max_entries;
  // The user access bits belong to a descriptor and not to the map. They are left out here, and
  // bpf_open_flags_from_attr turns them into an open mode.
  map->map_flags = attr->create.map_flags & ~MAP_F_USER_ACCESS;
  // -1 stands for no chosen node, since 0 is a valid node number.
  map->numa_node = (attr->create.map_flags & MAP_F_NUMA_NODE) ? (s32)attr->create.numa_node : -1;
}

static int charge_pages(struct user_struct *user, u32 pages) {
  // The limit is turned from bytes into pages: 65536 bytes allow 16 pages, so a user with 14
  // charged may add 2 but not 3.
  unsigned long limit = rlimit_cur(RLIMIT_MEMLOCK) >> 12;
  int cur, next;
  // Other tasks of the same user may charge at the same time. The sum is stored if the counter is
  // still what was read; otherwise the limit is tested again with the new value.
  do {
    cur = atomic_read(&user->locked_vm_pages);
    next = cur + (int)pages;
    // The unsigned cast makes a negative total look very large, and the second test catches a sum
    // that wrapped below the current count.
    if ((unsigned long)(u32)next > limit || next < cur) return -EPERM;
  } while (atomic_cmpxchg(&user->locked_vm_pages, cur, next) != cur);
  return 0;
}

// With no user nothing is charged and the call succeeds; bpf_prog_uncharge_pages ignores a null
// user in the same way.
int bpf_prog_charge_pages(struct user_struct *user, u32 pages) { return user ? charge_pages(user, pages) : 0; }

void bpf_prog_uncharge_pages(struct user_struct *user, u32 pages) {
  if (user) atomic_sub((int)pages, &user->locked_vm_pages);
}

int bpf_map_charge_start(struct bpf_map_charge *charge, u64 bytes) {
  if (bytes >= 0xffffefffull) return -E2BIG;
  // A started page counts in full: 1 byte costs one page, 4096 bytes still one, 4097 bytes two,
  // and 0 bytes none.
  u32 pages = (u32)((bytes + PAGE_BYTES - 1) / PAGE_BYTES);
  // The charge holds its own reference on the user, because a map can outlive the process that
  // created it and the pages must go back to the same account.
  struct user_struct *user = user_struct_get(current_cred()->user);
  int err = charge_pages(user, pages);
  if (err) {
    user_struct_put(user);
    return err;
  }
  charge->pages = pages;
  charge->user = user;
  return 0;
}

void bpf_map_charge_end(struct bpf_map_charge *charge) {
  // A null user marks a charge that is empty or already ended, so ending it again changes nothing.
  if (!charge->user) return;
  atomic_sub((int)charge->pages, &charge->user->locked_vm_pages);
  user_struct_put(charge->user);
  charge->user = nullptr;
  charge->pages = 0;
}

// Clearing the source leaves the charge with one owner. With two, the pages would be subtracted
// and the user reference dropped twice.
void bpf_map_charge_transfer(struct bpf_map_charge *dst, struct bpf_map_charge *src) {
  *dst = *src;
  *src = {};
}

struct bpf_map *bpf_map_alloc_with_table(union bpf_call_attr *attr, size_t size, u32 slots, void **table) {
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, (u64)slots * 4);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *map = (struct bpf_map *)kzalloc(size, GFP_USER | __GFP_NOWARN);
  void *t = map ? bpf_map_mem_alloc((u64)slots * sizeof(void *), -1) : nullptr;
  // One branch serves both failed allocations: t is also null when map is, and kfree accepts null.
  if (!t) {
    kfree(map);
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(map, attr);
  // From here on the charge belongs to the map, and bpf_map_free_work gives it back.
  bpf_map_charge_transfer(&map->charge, &charge);
  *table = t;
  return map;
}

int bpf_map_charge_more(struct bpf_map *map, u32 pages) {
  int err = charge_pages(map->charge.user, pages);
  if (err) return err;
  // The map's count rises after the user's counter has accepted the pages, so that
  // bpf_map_charge_end later gives back what was taken.
  map->charge.pages += pages;
  return 0;
}

void bpf_map_charge_less(struct bpf_map *map, u32 pages) {
  atomic_sub((int)pages, &map->charge.user->locked_vm_pages);
  map->charge.pages -= pages;
}

// max_entries is not compared, so two maps that differ just in capacity count as equal.
bool bpf_map_meta_equal(const struct bpf_map *meta, const struct bpf_map *map) {
  return meta->map_type == map->map_type && meta->key_size == map->key_size &&
         meta->value_size == map->value_size && meta->map_flags == map->map_flags;
}

// ---- names, modes, privilege --------------------------------------------------------------------

static bool name_char_ok(u8 c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.') return true;
  // Bytes 0x80 to 0xbf are refused, as are 0xd7 and 0xf7; the rest from 0xc0 up pass.
  return c >= 0xc0 && c != 0xd7 && c != 0xf7;
}

// Returns the length, so an empty name gives 0 and no error. With a size of 4, "abc" returns 3,
// while "abcd" fails because no zero byte is found in the field. After a failure dst may hold part
// of the name.
int bpf_object_name_copy(char *dst, const char *src, unsigned int size) {
  memset(dst, 0, size);
  for (unsigned int i = 0; i < size; i++) {
    u8 c = (u8)src[i];
    if (!c) return (int)i;
    if (!name_char_ok(c)) return -EINVAL;
    dst[i] = (char)c;
  }
  return -EINVAL;  // no terminator within the field
}

int bpf_open_flags_from_attr(u32 flags) {
  // Both bits together contradict each other and are refused; neither bit means read and write.
  if ((flags & MAP_F_USER_ACCESS) == MAP_F_USER_ACCESS) return -EINVAL;
  if (flags & MAP_F_USER_READ_ONLY) return O_RDONLY;
  if (flags & MAP_F_USER_WRITE_ONLY) return O_WRONLY;
  return O_RDWR;
}

bool bpf_capable(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// ---- id commands --------------------------------------------------------------------------------

long bpf_cmd_map_next_id(union bpf_call_attr *attr, void __user *uattr) { return next_id_in(&map_idr, attr, uattr); }
long bpf_cmd_link_next_id(union bpf_call_attr *attr, void __user *uattr) { return next_id_in(&link_idr, attr, uattr); }
long bpf_cmd_prog_next_id(union bpf_call_attr *attr, void __user *uattr) { return next_id_in(&prog_idr, attr, uattr); }

long bpf_cmd_prog_fd_by_id(union bpf_call_attr *attr, void __user *) {
  if (!tail_zero(attr, 4)) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 id = attr->ids.start_id;
  if (!id) return -ENOENT;
  local_bh_disable();
  auto *prog = (struct bpf_prog *)idr_find(&prog_idr, id);
  // Lookup and increment share one stretch with bottom halves disabled. A program whose count has
  // already reached zero is reported as not found.
  bool live = prog && atomic64_inc_not_zero(&prog->aux->refs);
  local_bh_enable();
  if (!live) return -ENOENT;
  int fd = bpf_prog_open_fd(prog);
  // No descriptor took over the reference, so it is dropped here.
  if (fd < 0) bpf_prog_put(prog);
  return fd;
}

long bpf_cmd_btf_next_id(union bpf_call_attr *attr, void __user *uattr) { return next_id_in(&btf_idr, attr, uattr); }

long bpf_cmd_map_fd_by_id(union bpf_call_attr *attr, void __user *) {
  // Twelve bytes are accepted, since open_flags comes after start_id and next_id.
  if (!tail_zero(attr, 12)) return -EINVAL;
  u32 open_flags = attr->ids.open_flags;
  if (open_flags & ~MAP_F_USER_ACCESS) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  int mode = bpf_open_flags_from_attr(open_flags);
  if (mode < 0) return mode;
  u32 id = attr->ids.start_id;
  if (!id) return -ENOENT;
  local_bh_disable();
  struct bpf_map *map = (struct bpf_map *)idr_find(&map_idr, id);
  bool live = map && atomic64_inc_not_zero(&map->refs);
  // The descriptor will own a user reference, so both counts are raised; bpf_map_drop_user_ref
  // undoes both if no descriptor can be opened.
  if (live) atomic64_inc(&map->user_refs);
  local_bh_enable();
  if (!live) return -ENOENT;
  int fd = bpf_map_open_fd(map, (unsigned int)mode);
  if (fd < 0) bpf_map_drop_user_ref(map);
  return fd;
}

long bpf_cmd_link_fd_by_id(union bpf_call_attr *attr, void __user *) {
  if (!tail_zero(attr, 4)) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 id = attr->ids.start_id;
  if (!id) return -ENOENT;
  struct bpf_link *link = bpf_link_find_by_id(id);
  if (IS_ERR(link)) return PTR_ERR(link);
  int fd = bpf_link_open_fd(link);
  if (fd < 0) bpf_link_drop(link);
  return fd;
}

// ---- links --------------------------------------------------------------------------------------

void bpf_link_setup(struct bpf_link *link, u32 type, const struct bpf_link_ops *ops, struct bpf_prog *prog) {
  // The one reference belongs to the creator until a file takes it over. The id of 0 marks the
  // link as not yet published.
  atomic64_set(&link->refs, 1);
  link->id = 0;
  link->link_type = type;
  link->ops = ops;
  link->prog = prog;
}

// The steps that can fail are done here, so that bpf_link_publish has no error to report. After a
// failure the descriptor number and id are given back, and the link record is still the caller's.
int bpf_link_reserve(struct bpf_link *link, struct bpf_link_reservation *res) {
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) return fd;
  local_bh_disable();
  // The link can be found in the id space from here on, but its own id field stays 0, so
  // bpf_link_find_by_id answers -EAGAIN.
  int id = idr_alloc_cyclic(&link_idr, link, 1, ID_END, GFP_ATOMIC);
  local_bh_enable();
  if (id <= 0) {
    put_unused_fd((unsigned int)fd);
    return id ? id : -ENOSPC;
  }
  struct file *file = anon_inode_getfile("bpf_link", &bpf_link_fops, link, O_RDONLY | O_CLOEXEC);
  if (IS_ERR(file)) {
    bpf_link_remove_id((u32)id);
    put_unused_fd((unsigned int)fd);
    return PTR_ERR(file);
  }
  res->link = link;
  res->file = file;
  res->fd = fd;
  res->id = (u32)id;
  return 0;
}

int bpf_link_publish(struct bpf_link_reservation *res) {
  local_bh_disable();
  res->link->id = res->id;
  local_bh_enable();
  // Installing the file comes last: from then on another thread can use the descriptor or close
  // it, and with it drop the link.
  fd_install((unsigned int)res->fd, res->file);
  return res->fd;
}

void bpf_link_unreserve(struct bpf_link_reservation *res) {
  res->link->prog = nullptr;  // the caller still owns its program reference
  // The link's own id field is still 0, so the free path would leave this entry in the id space.
  bpf_link_remove_id(res->id);
  res->id = 0;
  // Letting go of the file leads through bpf_link_release to the drop of the setup reference and
  // so to dealloc. The caller must not free the link itself.
  fput(res->file);
  put_unused_fd((unsigned int)res->fd);
}

void bpf_link_hold(struct bpf_link *link) { atomic64_inc(&link->refs); }

void bpf_link_drop(struct bpf_link *link) {
  if (atomic64_dec_return(&link->refs) != 0) return;
  // With a nonzero preempt count sleeping is not allowed, so the teardown goes to a worker.
  // Otherwise it is finished before this call returns.
  if (__preempt_count) {
    INIT_WORK(&link->free_work, bpf_link_free_work);
    schedule_work(&link->free_work);
  } else {
    bpf_link_free(link);
  }
}

int bpf_link_open_fd(struct bpf_link *link) {
  return anon_inode_getfd("bpf-link", &bpf_link_fops, link, O_RDONLY | O_CLOEXEC);
}

struct bpf_link *bpf_link_by_fd(int fd) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return (struct bpf_link *)ERR_PTR(-EBADF);
  struct bpf_link *link = nullptr;
  if (file->f_op == &bpf_link_fops) {
    link = (struct bpf_link *)file->private_data;
    // The hold comes before fdput, as the file's reference may be the last one.
    bpf_link_hold(link);
  }
  fdput(f);
  return link ? link : (struct bpf_link *)ERR_PTR(-EINVAL);
}

struct bpf_link *bpf_link_find_by_id(u32 id) {
  if (!id) return (struct bpf_link *)ERR_PTR(-ENOENT);
  local_bh_disable();
  struct bpf_link *link = (struct bpf_link *)idr_find(&link_idr, id);
  long err = 0;
  // The published test comes before the count is raised, so no caller gets hold of a link whose
  // setup may still be abandoned. -EAGAIN tells it to try again, while -ENOENT covers both a
  // missing link and one whose count has reached zero.
  if (!link)
    err = -ENOENT;
  else if (!link->id)
    err = -EAGAIN;  // reserved, not yet published
  else if (!atomic64_inc_not_zero(&link->refs))
    err = -ENOENT;
  local_bh_enable();
  return err ? (struct bpf_link *)ERR_PTR(err) : link;
}
