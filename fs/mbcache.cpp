// The attribute-block cache: chains hashed by the 32-bit golden-ratio
// hash of the key, one least-recently-used list for the whole cache, a
// shrinker and a background trimming job that bound it.  Chains and the
// list are never locked together; the list lock is dropped around
// unhashing while trimming.
#include "nolvo/mbcache.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

// Stores pairs of a 32-bit key and a 64-bit payload; payloads may share a key, but a pair is
// stored once. An entry in the cache holds one reference for its chain and one for the list, plus
// one for each lookup that returned it. New entries join the list's tail and trimming works from
// its head. Deletion unhashes first and trimming unlists first, so each tests whether the other
// has already undone a link and drops just the references it removed.
struct kmem_cache *mb_entry_cache;

// Entries trimmed at once by a creation that finds the cache at twice its limit.
constexpr unsigned long SYNC_SHRINK_BATCH = 64;

// The top bits of the product pick the chain: key 1 with 10 hash bits gives 0x61C88647 >> 22 =
// 391. With 0 bits the shift would be 32, which is undefined for a u32, hence the lower bound in
// mb_cache_create.
inline struct hlist_head *mb_cache_chain(struct mb_cache *cache, u32 key) {
  return &cache->c_buckets[(u32)(key * 0x61C88647u) >> (32 - cache->c_hash_bits)];
}

// Unhashes the entry if it still is; true when this call did it.
bool unhash(struct mb_cache_entry *entry) {
  if (hlist_unhashed(&entry->e_hash_link)) return false;
  hlist_del_init(&entry->e_hash_link);
  return true;
}

// Reads the count without the list lock, as an estimate is enough for the shrinker.
unsigned long mb_cache_count(struct shrinker *s, struct shrink_request *) {
  struct mb_cache *cache = container_of(s, struct mb_cache, c_shrinker);
  return __atomic_load_n(&cache->c_entry_count, __ATOMIC_RELAXED);
}

unsigned long mb_cache_scan(struct shrinker *s, struct shrink_request *req) {
  return mb_cache_trim(container_of(s, struct mb_cache, c_shrinker), req->to_scan);
}

// With 10 bucket bits the limit is 1024 * 16 = 16384, so one run examines up to 1024 entries.
void mb_cache_trim_worker(struct work_item *work) {
  struct mb_cache *cache = container_of(work, struct mb_cache, c_trim_work);
  mb_cache_trim(cache, cache->c_entry_limit / 16);
}

// Finds the first shareable entry with the key after prev (or from the chain's head).
struct mb_cache_entry *find_entry(struct mb_cache *cache, struct mb_cache_entry *prev, u32 key) {
  struct hlist_head *head = mb_cache_chain(cache, key);
  // If prev was unhashed meanwhile, its link no longer leads into the chain. The walk then
  // restarts at the head and may return entries already seen.
  struct hlist_node *node =
      prev && !hlist_unhashed(&prev->e_hash_link) ? prev->e_hash_link.next : head->first;
  struct mb_cache_entry *found = nullptr;
  for (; node; node = node->next) {
    struct mb_cache_entry *e = hlist_entry(node, struct mb_cache_entry, e_hash_link);
    if (e->e_hash_key == key && e->e_shareable) {
      atomic_inc(&e->e_refs);
      found = e;
      break;
    }
  }
  // Put after the walk, because prev was the starting point and this put may free it. The caller's
  // reference is used up even when nothing is found.
  if (prev) mb_cache_entry_put(cache, prev);
  return found;
}

// Takes no reference, so callers must take one before the entry can go away. Unlike find_entry it
// also matches entries that are not shareable.
struct mb_cache_entry *find_exact(struct mb_cache *cache, u32 key, u64 value) {
  struct mb_cache_entry *e;
  hlist_for_each_entry(e, mb_cache_chain(cache, key), e_hash_link) {
    if (e->e_hash_key == key && e->e_payload == value) return e;
  }
  return nullptr;
}

} // namespace

struct mb_cache *mb_cache_create(int bucket_bits) {
  if (bucket_bits < 1 || bucket_bits > 30) return nullptr;
  auto cache = (struct mb_cache *)kzalloc(sizeof(struct mb_cache), GFP_KERNEL);
  if (!cache) return nullptr;
  unsigned long buckets = 1ul << bucket_bits;
  cache->c_hash_bits = bucket_bits;
  // Room for 16 entries per chain on average. It is a soft limit: creation goes on above it while
  // trimming catches up.
  cache->c_entry_limit = (u32)(buckets * 16);
  INIT_LIST_HEAD(&cache->c_lru);
  cache->c_buckets = (struct hlist_head *)kvmalloc(buckets * sizeof(struct hlist_head), GFP_KERNEL);
  if (!cache->c_buckets) {
    kfree(cache);
    return nullptr;
  }
  for (unsigned long i = 0; i < buckets; i++) cache->c_buckets[i].first = nullptr;
  cache->c_shrinker.count_freeable = mb_cache_count;
  cache->c_shrinker.scan_and_free = mb_cache_scan;
  cache->c_shrinker.seek_cost = 2;
  // The last step that can fail, so no error path has to unregister the shrinker.
  if (register_shrinker(&cache->c_shrinker)) {
    kvfree(cache->c_buckets);
    kfree(cache);
    return nullptr;
  }
  INIT_WORK(&cache->c_trim_work, mb_cache_trim_worker);
  return cache;
}

void __mb_cache_entry_free(struct mb_cache_entry *entry) { kmem_cache_free(mb_entry_cache, entry); }

// Returns 0, -ENOMEM, or -EBUSY when the pair is already cached. The caller gets no reference to
// the new entry.
int mb_cache_entry_create(struct mb_cache *cache, gfp_t mask, u32 key, u64 value, bool shareable) {
  if (cache->c_entry_count >= cache->c_entry_limit) schedule_work(&cache->c_trim_work);
  // At the limit the background job is enough; at twice the limit, 32768 entries for 10 bucket
  // bits, the creating task also trims a batch itself.
  if (cache->c_entry_count >= 2 * cache->c_entry_limit) mb_cache_trim(cache, SYNC_SHRINK_BATCH);
  auto entry = (struct mb_cache_entry *)kmem_cache_alloc(mb_entry_cache, mask);
  if (!entry) return -ENOMEM;
  INIT_LIST_HEAD(&entry->e_lru_link);
  entry->e_hash_link = {};
  atomic_set(&entry->e_refs, 1);
  entry->e_hash_key = key;
  entry->e_payload = value;
  entry->e_shareable = shareable;
  entry->e_recently_used = 0;
  // Searched after the allocation, which may sleep and let another task insert the same pair.
  if (find_exact(cache, key, value)) {
    __mb_cache_entry_free(entry);
    return -EBUSY;
  }
  hlist_add_head(&entry->e_hash_link, mb_cache_chain(cache, key));
  spin_lock(&cache->c_list_lock);
  list_add_tail(&entry->e_lru_link, &cache->c_lru);
  // Counted under the list lock, so trimming cannot reach the entry before the list's reference
  // exists.
  atomic_inc(&entry->e_refs);
  cache->c_entry_count++;
  spin_unlock(&cache->c_list_lock);
  return 0;
}

// An entry still held by a lookup leaves the cache at once, and its memory lasts until that
// holder's put.
void mb_cache_entry_delete(struct mb_cache *cache, u32 key, u64 value) {
  struct mb_cache_entry *entry = find_exact(cache, key, value);
  if (!entry) return;
  unhash(entry);
  spin_lock(&cache->c_list_lock);
  // An entry already off the list was taken by mb_cache_trim, which drops the list's reference
  // itself. Dropping it here too would free the entry under that function.
  if (!list_empty(&entry->e_lru_link)) {
    list_del_init(&entry->e_lru_link);
    if (cache->c_entry_count)
      cache->c_entry_count--;
    else
      WARN_ONCE(1, "mbcache: attempt to decrement c_entry_count past zero");
    atomic_dec(&entry->e_refs);  // the list's reference; the hash one keeps it until below
  }
  spin_unlock(&cache->c_list_lock);
  mb_cache_entry_put(cache, entry);
}

struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, u32 key, u64 value) {
  struct mb_cache_entry *entry = find_exact(cache, key, value);
  if (entry) atomic_inc(&entry->e_refs);
  return entry;
}

struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, u32 key) {
  return find_entry(cache, nullptr, key);
}

// Uses up the reference on entry, so a loop has to put an entry itself just when it stops early.
struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache *cache, struct mb_cache_entry *entry) {
  return find_entry(cache, entry, entry->e_hash_key);
}

// Earns the entry one more round on the list when mb_cache_trim next meets it.
void mb_cache_entry_touch(struct mb_cache *, struct mb_cache_entry *entry) { entry->e_recently_used = 1; }

// Examines up to n entries and returns how many it freed. With n = 3 and a touched, a held and an
// idle entry in that order, the first moves to the tail, the second leaves the cache but lives on,
// and the third is freed: the result is 1.
unsigned long mb_cache_trim(struct mb_cache *cache, unsigned long n) {
  unsigned long freed = 0;
  spin_lock(&cache->c_list_lock);
  while (n-- && !list_empty(&cache->c_lru)) {
    auto entry = list_first_entry(&cache->c_lru, struct mb_cache_entry, e_lru_link);
    if (entry->e_recently_used) {
      // A second chance: to the tail, examined again on a later pass.
      entry->e_recently_used = 0;
      list_move_tail(&entry->e_lru_link, &cache->c_lru);
      continue;
    }
    list_del_init(&entry->e_lru_link);
    cache->c_entry_count--;
    spin_unlock(&cache->c_list_lock);
    // If a delete unhashed the entry first, that call drops the chain's reference. The list's
    // reference keeps the entry valid up to the next step.
    if (unhash(entry)) mb_cache_entry_put(cache, entry);
    if (atomic_dec_and_test(&entry->e_refs)) {
      __mb_cache_entry_free(entry);
      freed++;
    }
    _cond_resched();
    spin_lock(&cache->c_list_lock);
  }
  spin_unlock(&cache->c_list_lock);
  return freed;
}

void mb_cache_destroy(struct mb_cache *cache) {
  // Both sources of trimming stop first, since the loop below walks the list without its lock. The
  // callers must be done with the cache too.
  unregister_shrinker(&cache->c_shrinker);
  cancel_work_sync(&cache->c_trim_work);
  while (!list_empty(&cache->c_lru)) {
    auto entry = list_first_entry(&cache->c_lru, struct mb_cache_entry, e_lru_link);
    if (!WARN_ON(hlist_unhashed(&entry->e_hash_link))) {
      hlist_del_init(&entry->e_hash_link);
      atomic_dec(&entry->e_refs);
    }
    list_del(&entry->e_lru_link);
    // An idle entry starts with 2 references and has 1 left after unhashing. A higher count means
    // a lookup was not put.
    WARN_ON(atomic_read(&entry->e_refs) != 1);
    mb_cache_entry_put(cache, entry);
  }
  kvfree(cache->c_buckets);
  kfree(cache);
}

namespace {

int mbcache_setup(void) {
  mb_entry_cache = kmem_cache_create("mbcache", sizeof(struct mb_cache_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return mb_entry_cache ? 0 : -ENOMEM;
}
fs_initcall(mbcache_setup);

} // namespace
