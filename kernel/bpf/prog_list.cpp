// Program list arrays: the null-terminated, RCU-published arrays of programs
// that hooks run in order.  Writers build a new array and publish it, or
// swap one slot for the placeholder program that marks a deleted entry.
#include "nolvo/bpf_prog.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

namespace {

// Keeps the program arrays that readers walk without a lock, ending each with a null program.
// Adding or removing goes through a rebuild that leaves the old array untouched, so the caller can
// publish the new one and free the old after a grace period. When a rebuild is not possible, a
// slot is overwritten with a placeholder, which counting, copying and indexing skip.
BPF_RUN_CC unsigned int placeholder_run(const void *, const struct bpf_insn *) { return 1; }

// The header and the terminator of the shared empty array, zero-filled.
alignas(struct bpf_prog_list_array) u8 empty_storage[sizeof(struct bpf_prog_list_array) +
                                                     sizeof(struct bpf_prog_list_item)];

bool real(const struct bpf_prog_list_item *item) { return item->prog != &bpf_placeholder_prog; }

// The index-th real item, placeholders not counted (null when there are fewer).
struct bpf_prog_list_item *nth_real(struct bpf_prog_list_array *array, int index) {
  // Example: in A, placeholder, B, index 1 gives B, because the placeholder does not use up an
  // index.
  for (struct bpf_prog_list_item *item = array->items; item->prog; item++) {
    if (!real(item)) continue;
    if (index-- == 0) return item;
  }
  return nullptr;
}

void list_array_free_rcu(struct rcu_entry *rcu) { kfree(container_of(rcu, struct bpf_prog_list_array, rcu)); }

// Copies up to count real ids; true when real programs (or any item) remain past the last copied.
bool copy_ids(const struct bpf_prog_list_array *array, u32 *ids, u32 count) {
  const struct bpf_prog_list_item *item = array->items;
  u32 n = 0;
  for (; item->prog && n < count; item++) {
    // The skip comes before the id is read, because the placeholder is defined with bpf_func alone
    // and its aux is null.
    if (!real(item)) continue;
    ids[n++] = item->prog->aux->id;
  }
  return item->prog != nullptr;
}

}  // namespace

struct bpf_prog_list_array *const bpf_prog_list_array_empty = (struct bpf_prog_list_array *)empty_storage;

struct bpf_prog bpf_placeholder_prog = {.bpf_func = placeholder_run};

struct bpf_prog_list_array *bpf_prog_list_array_alloc(u32 count, gfp_t flags) {
  // Empty arrays share static storage, so callers must not write to the result; the free function
  // recognises it and leaves it alone.
  if (!count) return (struct bpf_prog_list_array *)empty_storage;
  if (count >= 0x0fffffff) return nullptr;
  // One extra slot holds the terminator, and zeroed memory means it is already in place.
  size_t size = sizeof(struct bpf_prog_list_array) + sizeof(struct bpf_prog_list_item) * ((size_t)count + 1);
  return (struct bpf_prog_list_array *)kzalloc(size, flags);
}

void bpf_prog_list_array_free(struct bpf_prog_list_array *array) {
  if (!array || array == (struct bpf_prog_list_array *)empty_storage) return;
  // Readers may still be walking the array, so the memory is released only after an RCU grace
  // period.
  call_rcu(&array->rcu, list_array_free_rcu);
}

int bpf_prog_list_array_length(const struct bpf_prog_list_array *array) {
  int n = 0;
  for (const struct bpf_prog_list_item *item = array->items; item->prog; item++)
    if (real(item)) n++;
  return n;
}

bool bpf_prog_list_array_is_empty(const struct bpf_prog_list_array *array) {
  for (const struct bpf_prog_list_item *item = array->items; item->prog; item++)
    if (real(item)) return false;
  return true;
}

int bpf_prog_list_array_ids_to_user(const struct bpf_prog_list_array *array, u32 __user *ids, u32 count) {
  if (count >= (1u << 30)) return -ENOMEM;
  // Zeroed because all count entries are copied out: with two programs and room for five, the last
  // three ids arrive as 0. A count of 0 still gets a one-element buffer.
  u32 *buf = (u32 *)kcalloc(count ? count : 1, sizeof(u32), GFP_USER | __GFP_NOWARN);
  if (!buf) return -ENOMEM;
  bool more = copy_ids(array, buf, count);
  int err = _copy_to_user(ids, buf, (size_t)count * sizeof(u32)) ? -EFAULT : 0;
  kfree(buf);
  if (err) return err;
  return more ? -ENOSPC : 0;
}

// Replaces only the first match and does nothing if there is none. It allocates nothing, so it
// cannot fail.
void bpf_prog_list_array_clear_prog(struct bpf_prog_list_array *array, struct bpf_prog *prog) {
  for (struct bpf_prog_list_item *item = array->items; item->prog; item++) {
    if (item->prog != prog) continue;
    WRITE_ONCE(item->prog, &bpf_placeholder_prog);
    return;
  }
}

int bpf_prog_list_array_clear_at(struct bpf_prog_list_array *array, int index) {
  return bpf_prog_list_array_set_at(array, index, &bpf_placeholder_prog);
}

int bpf_prog_list_array_set_at(struct bpf_prog_list_array *array, int index, struct bpf_prog *prog) {
  if (index < 0) return -EINVAL;
  struct bpf_prog_list_item *item = nth_real(array, index);
  if (!item) return -ENOENT;
  // A single store lets concurrent readers see either the old or the new program. Passing null
  // would end the list at this slot.
  WRITE_ONCE(item->prog, prog);
  return 0;
}

// Old placeholders are dropped, the order of the rest is kept and include goes last. The result
// depends on two passes that must skip the same items, so the array must not change between them.
int bpf_prog_list_array_rebuild(struct bpf_prog_list_array *old, struct bpf_prog *exclude, struct bpf_prog *include,
                                struct bpf_prog_list_array **out) {
  u32 count = 0;
  bool found = false;
  if (old) {
    for (struct bpf_prog_list_item *item = old->items; item->prog; item++) {
      // Tested before the duplicate check, so passing one program as both exclude and include
      // moves it to the end instead of failing with -EEXIST.
      if (item->prog == exclude) {
        found = true;
        continue;
      }
      if (real(item)) count++;
      if (include && item->prog == include) return -EEXIST;
    }
  }
  if (exclude && !found) return -ENOENT;
  if (include) count++;
  if (!count) {
    *out = nullptr;
    return 0;
  }
  // With three programs, four slots are requested and the allocator adds a fifth; index 3 becomes
  // the terminator.
  struct bpf_prog_list_array *array = bpf_prog_list_array_alloc(count + 1, GFP_KERNEL);
  if (!array) return -ENOMEM;
  u32 n = 0;
  if (old) {
    for (struct bpf_prog_list_item *item = old->items; item->prog; item++)
      if (item->prog != exclude && real(item)) array->items[n++].prog = item->prog;
  }
  if (include) array->items[n++].prog = include;
  array->items[n].prog = nullptr;
  *out = array;
  return 0;
}

// Reports the full number even when fewer ids fit: three programs with request 2 give two ids, a
// count of 3 and -ENOSPC. A request of 0 only asks for the count.
int bpf_prog_list_array_ids(const struct bpf_prog_list_array *array, u32 *ids, u32 request, u32 *count) {
  u32 n = array ? (u32)bpf_prog_list_array_length(array) : 0;
  *count = n;
  if (!request || !n) return 0;
  return copy_ids(array, ids, request) ? -ENOSPC : 0;
}
