// Bios and bio sets: the record, its allocation from sets with reserves,
// the biovec array caches, the shared bio caches and the rescuer.
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Bios come out of sets: an element of the set's bio reserve holds lead room, the bio and a few
// inline biovecs, and a larger array is taken from a size cache or the set's second reserve. The
// index of that source is kept in the bio's state flags, which tells the release path where the
// array goes back. Sets with equal element size share one counted cache. A task that might wait on
// a reserve held by its own queued bios first hands them to the set's rescuer. Start-up makes the
// size caches before the first set that needs them.
struct bio_set fs_bio_set;

namespace {

// ---- biovec array caches ---------------------------------------------------------------------

struct biovec_cache_slot {
  unsigned int capacity;
  const char *name;
  struct kmem_cache *cache;
};

// Rows 0 and 1 get no cache: bios from a set carry 4 inline entries.
biovec_cache_slot biovec_slabs[] = {
    {1, "biovec-1", nullptr},     {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},   {128, "biovec-128", nullptr}, {BIO_MAX_VECS, "biovec-max", nullptr},
};
constexpr unsigned int biovec_reserve_row = 5;

// An array of at least n entries (n in 5..256): from the row's cache
// without blocking, else from the set's reserve.
struct bio_vec *biovec_array_alloc(gfp_t flags, unsigned int n, unsigned int *idx, struct mempool *reserve) {
  unsigned int row;
  if (n == 0 || n > BIO_MAX_VECS) return nullptr;
  if (n == 1)
    row = 0;
  else if (n <= 4)
    row = 1;
  else if (n <= 16)
    row = 2;
  else if (n <= 64)
    row = 3;
  else if (n <= 128)
    row = 4;
  else
    row = biovec_reserve_row;

  if (row < biovec_reserve_row) {
    // The cache attempt neither reclaims nor warns nor touches emergency memory, because the
    // reserve stands behind it. Requests above 128 entries skip it and go straight to the reserve.
    gfp_t quick = (flags & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    struct kmem_cache *cache = biovec_slabs[row].cache;
    void *p = cache ? kmem_cache_alloc(cache, quick) : nullptr;
    if (p) {
      *idx = row + 1;
      return (struct bio_vec *)p;
    }
    // A caller that may not reclaim gets null here rather than a reserve array; when
    // bio_alloc_bioset took the reclaim bit off itself, that is its cue to call the rescuer and
    // try again.
    if (!(flags & __GFP_DIRECT_RECLAIM)) return nullptr;
  }
  void *p = mempool_alloc(reserve, flags);
  if (!p) return nullptr;
  *idx = BVEC_POOL_RESERVE;
  return (struct bio_vec *)p;
}

void biovec_array_free(struct mempool *reserve, struct bio_vec *bv, unsigned int idx) {
  BUG_ON(idx >= BVEC_POOL_INVALID);
  // Index 0 means an inline, borrowed or absent array, and nothing is freed.
  if (idx == BVEC_POOL_RESERVE)
    mempool_free(bv, reserve);
  else if (idx)
    kmem_cache_free(biovec_slabs[idx - 1].cache, bv);
}

// ---- shared bio caches ---------------------------------------------------------------------------

struct bio_cache_slot {
  struct kmem_cache *cache;
  // Sets sharing the cache, guarded by bio_slab_lock; at zero bio_put_slab destroys the cache and
  // leaves the row free for reuse.
  int users;
  u32 object_size;
  char name[8];
};

DEFINE_MUTEX(bio_slab_lock);
bio_cache_slot *bio_slabs;
unsigned int bio_slab_nr;   // rows in use
unsigned int bio_slab_max;  // rows allocated

// The lead room and a bio with its inline entries; the cache aligns it.
unsigned int bio_element_size(unsigned int lead_room) {
  return lead_room + (unsigned int)(sizeof(struct bio) + BIO_INLINE_VECS * sizeof(struct bio_vec));
}

struct kmem_cache *bio_find_or_create_slab(unsigned int lead_room) {
  unsigned int size = bio_element_size(lead_room);
  mutex_guard guard(&bio_slab_lock);
  bio_cache_slot *free_row = nullptr;
  for (unsigned int i = 0; i < bio_slab_nr; i++) {
    bio_cache_slot *row = &bio_slabs[i];
    if (!row->cache && !free_row) free_row = row;
    if (row->cache && row->object_size == size) {
      row->users++;
      return row->cache;
    }
  }
  unsigned int n;
  if (free_row) {
    n = (unsigned int)(free_row - bio_slabs);
  } else {
    if (bio_slab_nr == bio_slab_max) {
      unsigned int grown = bio_slab_max ? bio_slab_max * 2 : 2;
      auto *table = (bio_cache_slot *)kcalloc(grown, sizeof(bio_cache_slot), GFP_KERNEL);
      if (!table) return nullptr;
      if (bio_slabs) memcpy(table, bio_slabs, bio_slab_max * sizeof(bio_cache_slot));
      kfree(bio_slabs);
      bio_slabs = table;
      bio_slab_max = grown;
    }
    n = bio_slab_nr++;
  }
  bio_cache_slot *row = &bio_slabs[n];
  snprintf(row->name, sizeof(row->name), "bio-%u", n);
  struct kmem_cache *cache = kmem_cache_create(row->name, size, 8, SLAB_HWCACHE_ALIGN, nullptr);
  // On failure the row keeps a null cache, so the next search picks it up as free.
  if (!cache) return nullptr;
  row->cache = cache;
  row->users = 1;
  row->object_size = size;
  return cache;
}

void bio_put_slab(struct bio_set *bs) {
  mutex_guard guard(&bio_slab_lock);
  bio_cache_slot *row = nullptr;
  for (unsigned int i = 0; i < bio_slab_nr; i++) {
    if (bs->bio_cache && bio_slabs[i].cache == bs->bio_cache) {
      row = &bio_slabs[i];
      break;
    }
  }
  if (WARN(!row, "bio: unable to find slab!\n")) return;
  row->users--;
  if (WARN_ON(row->users < 0)) return;
  if (row->users == 0) {
    kmem_cache_destroy(row->cache);
    row->cache = nullptr;
  }
}

// ---- the rescuer -------------------------------------------------------------------------------------

void bioset_rescue_work(struct work_item *work) {
  struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
  for (;;) {
    struct bio *bio = bio_fifo_pop(&bs->rescue_list);
    if (!bio) break;
    submit_bio_noacct(bio);
  }
}

// Hands the current task's pending bios of this set to the set's rescuer,
// so that the reserve it waits for can be refilled by their completion.
void bioset_punt_to_rescuer(struct bio_set *bs) {
  BUG_ON(!bs->rescue_queue);
  struct bio_fifo punt, keep;
  bio_fifo_init(&punt);
  struct bio_fifo *lists = current_task->pending_bios;
  for (int i = 0; i < 2; i++) {
    bio_fifo_init(&keep);
    struct bio *bio;
    // Each list is split, in order, into this set's bios and the rest. Those of other sets go
    // back, because their completion would not refill this reserve.
    while ((bio = bio_fifo_pop(&lists[i])))
      bio_fifo_add(bio->from_set == bs ? &punt : &keep, bio);
    lists[i] = keep;
  }
  bio_fifo_merge(&bs->rescue_list, &punt);
  queue_work(bs->rescue_queue, &bs->rescue_work);
}

bool task_inside_submission(void) {
  struct bio_fifo *lists = current_task->pending_bios;
  return lists && (!bio_fifo_empty(&lists[0]) || !bio_fifo_empty(&lists[1]));
}

void bio_cgroup_release(struct bio *bio) { bio_disassociate_blkg(bio); }

} // namespace

// ---- allocation and lifetime ----------------------------------------------------------------------------

unsigned int biovec_pool_capacity(unsigned int idx) {
  // Indexes are one above the row, so 4 means row 3, with 64 entries.
  BUG_ON(idx == 0 || idx > BVEC_POOL_RESERVE);
  return biovec_slabs[idx - 1].capacity;
}

int biovec_pool_init(struct mempool *pool, int pool_entries) {
  return mempool_init_slab_pool(pool, pool_entries, biovec_slabs[biovec_reserve_row].cache);
}

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs) {
  memset(bio, 0, sizeof(*bio));
  // The bio itself is the first pending part; bio_chain adds one for each chained part, and
  // bio_endio takes them off.
  atomic_set(&bio->pending_parts, 1);
  atomic_set(&bio->ref_count, 1);
  bio->vecs = table;
  bio->vec_capacity = max_vecs;
}

void bio_uninit(struct bio *bio) { bio_cgroup_release(bio); }

void bio_reset(struct bio *bio) {
  bio_uninit(bio);
  // bio_release_memory needs these bits to return the biovec array, so they are carried across the
  // clearing, which itself stops short of vec_capacity. The cgroup link is dropped beforehand,
  // while the bio still holds it.
  u16 pool_bits = bio->state_flags & BVEC_POOL_BITS;
  memset(bio, 0, offsetof(struct bio, vec_capacity));
  bio->state_flags = pool_bits;
  atomic_set(&bio->pending_parts, 1);
}

struct bio *bio_alloc_bioset(gfp_t flags, unsigned int nr_vecs, struct bio_set *bs) {
  if (!bs) {
    // Without a set the bio is one kmalloc block with its biovecs behind it, and from_set stays
    // null, which later sends it to kfree.
    if (nr_vecs > BIO_PLAIN_MAX_VECS) return nullptr;
    auto *bio = (struct bio *)kmalloc(sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec), flags);
    if (!bio) return nullptr;
    bio_init(bio, nr_vecs ? bio->inline_vecs : nullptr, (unsigned short)nr_vecs);
    return bio;
  }
  if (nr_vecs && WARN_ON_ONCE(!mempool_initialized(&bs->vec_reserve))) return nullptr;

  // Inside a submission the first attempt must not wait on reclaim: the
  // reserve may be held by this task's own queued bios.
  gfp_t attempt = flags;
  if (task_inside_submission() && bs->rescue_queue) attempt &= ~__GFP_DIRECT_RECLAIM;

  void *p = mempool_alloc(&bs->bio_reserve, attempt);
  // The two differ only when the reclaim bit was taken off above, which needs a rescuer; a caller
  // that came without the bit gets null instead. After punting, attempt equals flags, so the
  // biovec step below cannot punt a second time.
  if (!p && attempt != flags) {
    bioset_punt_to_rescuer(bs);
    attempt = flags;
    p = mempool_alloc(&bs->bio_reserve, attempt);
  }
  if (!p) return nullptr;

  // The pool element begins lead_room bytes before the bio; bio_release_memory subtracts the same
  // amount to give it back.
  auto *bio = (struct bio *)((char *)p + bs->lead_room);
  bio_init(bio, nullptr, 0);
  struct bio_vec *vecs = nullptr;
  if (nr_vecs > BIO_INLINE_VECS) {
    unsigned int idx = 0;
    vecs = biovec_array_alloc(attempt, nr_vecs, &idx, &bs->vec_reserve);
    if (!vecs && attempt != flags) {
      bioset_punt_to_rescuer(bs);
      attempt = flags;
      vecs = biovec_array_alloc(attempt, nr_vecs, &idx, &bs->vec_reserve);
    }
    if (!vecs) {
      mempool_free(p, &bs->bio_reserve);
      return nullptr;
    }
    bio->state_flags |= (u16)(idx << BVEC_POOL_SHIFT);
  } else if (nr_vecs) {
    vecs = bio->inline_vecs;
  }
  bio->from_set = bs;
  bio->vecs = vecs;
  // The capacity is the number asked for, not the array's size: 20 entries come from the 64-entry
  // cache (index 4), yet the bio takes 20.
  bio->vec_capacity = (u16)nr_vecs;
  return bio;
}

void bio_release_memory(struct bio *bio) {
  struct bio_set *bs = bio->from_set;
  bio_uninit(bio);
  if (bs) {
    biovec_array_free(&bs->vec_reserve, bio->vecs, bio_pool_index(bio));
    mempool_free((char *)bio - bs->lead_room, &bs->bio_reserve);
  } else {
    kfree(bio);
  }
}

void bio_put(struct bio *bio) {
  // Without the flag the count is ignored and the first put frees the bio; with it, the bio goes
  // when the last reference is dropped.
  if (!bio_flagged(bio, BIO_REFCOUNTED)) {
    bio_release_memory(bio);
    return;
  }
  BUG_ON(!atomic_read(&bio->ref_count));
  if (atomic_dec_and_test(&bio->ref_count)) bio_release_memory(bio);
}

// ---- bio sets -------------------------------------------------------------------------------------

void bioset_exit(struct bio_set *bs) {
  // Destroying the queue first runs the pending rescue work, while the pools its bios belong to
  // still exist. The pools go next, since their spare elements live in the cache that bio_put_slab
  // may destroy. The queue and pools are tested one by one, so bioset_init can pass a half-built
  // set.
  if (bs->rescue_queue) destroy_workqueue(bs->rescue_queue);
  bs->rescue_queue = nullptr;
  if (mempool_initialized(&bs->bio_reserve)) mempool_exit(&bs->bio_reserve);
  if (mempool_initialized(&bs->vec_reserve)) mempool_exit(&bs->vec_reserve);
  bio_put_slab(bs);
  bs->bio_cache = nullptr;
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int lead_room, unsigned int flags) {
  memset(bs, 0, sizeof(*bs));
  bs->lead_room = lead_room;
  bio_fifo_init(&bs->rescue_list);
  INIT_WORK(&bs->rescue_work, bioset_rescue_work);
  bs->bio_cache = bio_find_or_create_slab(lead_room);
  // Returns directly instead of through bad, because bio_put_slab warns about a set that has no
  // cache.
  if (!bs->bio_cache) return -ENOMEM;
  if (mempool_init_slab_pool(&bs->bio_reserve, (int)pool_size, bs->bio_cache)) goto bad;
  if ((flags & BIOSET_NEED_BVECS) && biovec_pool_init(&bs->vec_reserve, (int)pool_size)) goto bad;
  if (flags & BIOSET_NEED_RESCUER) {
    // WQ_MEM_RECLAIM keeps a worker in hand, so the rescuer can run when memory is too short to
    // create one.
    bs->rescue_queue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
    if (!bs->rescue_queue) goto bad;
  }
  return 0;
bad:
  bioset_exit(bs);
  return -ENOMEM;
}

int bioset_init_from_src(struct bio_set *bs, struct bio_set *src) {
  unsigned int flags = 0;
  // The flags are read back from what src holds, so the new set gets the same kinds of reserve.
  if (mempool_initialized(&src->vec_reserve) && src->vec_reserve.reserve_size) flags |= BIOSET_NEED_BVECS;
  if (src->rescue_queue) flags |= BIOSET_NEED_RESCUER;
  return bioset_init(bs, (unsigned int)src->bio_reserve.reserve_size, src->lead_room, flags);
}

namespace {

int bio_start_up(void) {
  bio_slabs = (bio_cache_slot *)kcalloc(2, sizeof(bio_cache_slot), GFP_KERNEL);
  if (!bio_slabs) panic("bio: can't allocate bios\n");
  bio_slab_max = 2;
  // These caches come before fs_bio_set, because its biovec reserve is drawn from the last of
  // them.
  for (auto &row : biovec_slabs) {
    if (row.capacity <= BIO_INLINE_VECS) continue;
    row.cache = kmem_cache_create(row.name, (unsigned int)(row.capacity * sizeof(struct bio_vec)), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  }
  if (bioset_init(&fs_bio_set, 2, 0, BIOSET_NEED_BVECS)) panic("bio: can't allocate bios\n");
  return 0;
}

} // namespace

subsys_initcall(bio_start_up);
