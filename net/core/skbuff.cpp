// Socket buffers: the caches, allocation, the head-area primitives,
// reference counting and freeing, and the diagnostic dump.
#include "net/skbuff.h"
#include "skbuff_internal.h"
#include "net/dst.h"
#include "net/napi.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/hex.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"

// Creates, wraps and releases network buffers, each made of a record and a separate head area with
// the shared info block at its end. Records come from slab caches, singly or in pairs for fast
// cloning; head areas come from kmalloc or from page fragments, and head_is_frag remembers which.
// Releasing runs in two steps: first what the record and data area refer to, then the record's own
// memory. A record in NAPI context may be parked in napi_skb_cache and returned to its slab in
// bulk. skb_caches_init has to run before the first allocation.
struct kmem_cache *skbuff_head_cache __ro_after_init;
struct kmem_cache *skbuff_fclone_cache __ro_after_init;
struct kmem_cache *skbuff_ext_cache __ro_after_init;

// The per-CPU caches of this processor.
struct napi_skb_cache napi_skb_cache;
struct frag_cache netdev_frag_cache;

void skb_caches_init(void) {
  // Only control_block is declared as a region that may be copied to or from user space.
  skbuff_head_cache = kmem_cache_create_usercopy(
      "skbuff_head_cache", sizeof(struct skbuff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
      __builtin_offsetof(skbuff, control_block), sizeof(((skbuff *)nullptr)->control_block), nullptr);
  skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct fclone_pair), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", sizeof(struct skb_ext_block), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

// ---- head areas -------------------------------------------------------------------------------

void *skb_head_alloc(size_t size, gfp_t gfp, bool *from_reserves, unsigned long caller) {
  // First without the reserves and quietly; then, when these flags allow
  // it, from the reserves.
  void *obj = __kmalloc_track_caller(size, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, caller);
  bool reserves = false;
  // The first attempt forbids the reserves, so success there proves none were used. The flag is
  // set only when this second attempt delivers.
  if (!obj && alloc_may_use_emergency_reserves(gfp)) {
    obj = __kmalloc_track_caller(size, gfp, caller);
    reserves = obj != nullptr;
  }
  // Callers that do not care where the memory came from may pass null.
  if (from_reserves) *from_reserves = reserves;
  return obj;
}

void skb_head_free(struct skbuff *skb, u8 *head) {
  if (skb->head_is_frag)
    page_frag_free(head);
  else
    kfree(head);
}

void skb_init_shinfo(struct skbuff *skb) {
  struct shinfo *sh = skb_shinfo(skb);
  // Clears only the fields declared before data_refs; what lies behind it keeps old contents and
  // must be written before it is read.
  memset(sh, 0, __builtin_offsetof(shinfo, data_refs));
  atomic_set(&sh->data_refs, 1);
}

// Sets the record's explicit fields around a head area of `usable` bytes.
static void skb_init_head(struct skbuff *skb, u8 *data, unsigned int usable) {
  skb->head = data;
  skb->data = data;
  skb->tail = data;
  skb->end = data + usable;
  skb->mac_off = SKB_OFFSET_UNSET;
  skb->transport_off = SKB_OFFSET_UNSET;
  refcount_set(&skb->refs, 1);
  skb_init_shinfo(skb);
}

struct skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node) {
  (void)node;  // one memory node
  // A pair and a single record come from different caches, and fclone_state later decides which
  // one gets the memory back.
  struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
  // Receive buffers may draw on the reserves while sockets that need them exist.
  if ((flags & SKB_ALLOC_RX) && static_key_enabled(&memalloc_socks_key)) gfp |= __GFP_MEMALLOC;

  // The DMA restriction concerns packet data, so it is dropped for the record and kept for the
  // head area below.
  struct skbuff *skb = (struct skbuff *)kmem_cache_alloc(cache, gfp & ~GFP_DMA);
  if (!skb) return nullptr;

  bool reserves;
  u8 *data = (u8 *)skb_head_alloc(skb_data_align(size) + SKB_SHINFO_SPACE, gfp, &reserves,
                                   (unsigned long)__builtin_return_address(0));
  if (!data) {
    kmem_cache_free(cache, skb);
    return nullptr;
  }
  // kmalloc may round the request up. ksize gives the real size, so the extra bytes become usable
  // room and the shared info sits at the true end of the area.
  unsigned int usable = (unsigned int)ksize(data) - SKB_SHINFO_SPACE;

  // Must come before the fields below are set. Fields beyond SKB_ZERO_BYTES are not cleared, which
  // is why skb_init_head and the fclone code set theirs explicitly.
  memset(skb, 0, SKB_ZERO_BYTES);
  skb->true_size = skb_truesize(usable);
  skb->from_reserves = reserves;
  skb_init_head(skb, data, usable);

  if (flags & SKB_ALLOC_FCLONE) {
    struct fclone_pair *pair = container_of(skb, struct fclone_pair, first);
    skb->fclone_state = SKB_FCLONE_ORIG;
    pair->second.fclone_state = SKB_FCLONE_CLONE;
    // The pair starts with one reference, for the first record; the second is only marked as a
    // clone and is not yet in use.
    refcount_set(&pair->fclone_refs, 1);
  }
  return skb;
}

// Wraps a head area of `size` bytes (shinfo included) in a zeroed record.
static void build_skb_record(struct skbuff *skb, void *data, unsigned int size) {
  unsigned int usable = size - SKB_SHINFO_SPACE;
  memset(skb, 0, SKB_ZERO_BYTES);
  skb->true_size = size + SKB_RECORD_SPACE;
  skb_init_head(skb, (u8 *)data, usable);
}

static void build_skb_finish(struct skbuff *skb, void *data, unsigned int frag_size) {
  // A frag_size of 0 means the area came from kmalloc, so its size is asked for. Otherwise
  // frag_size must count the shared info too.
  unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
  build_skb_record(skb, data, size);
  if (frag_size) {
    // Set after build_skb_record, whose memset would wipe it. Without it skb_head_free would pass
    // a page fragment to kfree.
    skb->head_is_frag = 1;
    if (page_is_pfmemalloc(compound_head(virt_to_page(data)))) skb->from_reserves = 1;
  }
}

struct skbuff *build_skb(void *data, unsigned int frag_size) {
  struct skbuff *skb = (struct skbuff *)kmem_cache_alloc(skbuff_head_cache, SKB_ATOMIC);
  // On failure the data area is not freed and still belongs to the caller.
  if (unlikely(!skb)) return nullptr;
  build_skb_finish(skb, data, frag_size);
  return skb;
}

struct skbuff *build_skb_around(struct skbuff *skb, void *data, unsigned int frag_size) {
  if (unlikely(!skb)) return nullptr;
  // The record is overwritten without releasing anything it held, so it must not own a head area
  // or references.
  build_skb_finish(skb, data, frag_size);
  return skb;
}

struct skbuff *build_skb_foreign(void *data, unsigned int size, gfp_t gfp) {
  struct skbuff *skb = (struct skbuff *)kmem_cache_alloc(skbuff_head_cache, gfp);
  if (unlikely(!skb)) return nullptr;
  // The size is taken as given. Unlike build_skb, this neither marks the head as a page fragment
  // nor looks at its page.
  build_skb_record(skb, data, size);
  return skb;
}

// ---- receive allocations -------------------------------------------------------------------------

// Hard-interrupt context and sections with interrupts off use the second
// fragment cache; everything else the NAPI one inside a bottom-half-off
// section.
static bool frag_cache_irq_context(void) { return in_hardirq() || irqs_disabled(); }

void *netdev_alloc_frag(unsigned int fragsz) {
  fragsz = skb_data_align(fragsz);
  if (frag_cache_irq_context()) return page_frag_alloc(&netdev_frag_cache, fragsz, SKB_ATOMIC);
  // The NAPI cache is also used from softirq context, so bottom halves stay off while the fragment
  // is cut from it.
  local_bh_disable();
  void *data = page_frag_alloc(&napi_skb_cache.frag, fragsz, SKB_ATOMIC);
  local_bh_enable();
  return data;
}

void *napi_alloc_frag(unsigned int fragsz) {
  // Takes no protection of its own: the caller must already run in softirq context or with bottom
  // halves off.
  return page_frag_alloc(&napi_skb_cache.frag, skb_data_align(fragsz), SKB_ATOMIC);
}

// Receive lengths whose head area with shinfo lies above 1024 and at most
// 4096 bytes come from page fragments.
static bool rx_len_uses_frag(unsigned int len, gfp_t gfp) {
  unsigned int padded = len + NET_SKB_PAD;
  if (padded <= 1024 - SKB_SHINFO_SPACE || padded > 4096 - SKB_SHINFO_SPACE) return false;
  // Callers that may sleep for reclaim, or that need DMA memory, go through __alloc_skb instead.
  return !(gfp & (__GFP_DIRECT_RECLAIM | GFP_DMA));
}

static struct skbuff *rx_skb_from_frag(struct frag_cache *nc, unsigned int len, gfp_t gfp, bool bh_off) {
  unsigned int size = skb_data_align(len + NET_SKB_PAD + SKB_SHINFO_SPACE);
  if (static_key_enabled(&memalloc_socks_key)) gfp |= __GFP_MEMALLOC;
  if (bh_off) local_bh_disable();
  void *data = page_frag_alloc(nc, size, gfp);
  // Read before bottom halves come back on, since a softirq could then refill the cache and change
  // the flag.
  bool reserves = nc->frag_from_reserve;
  if (bh_off) local_bh_enable();
  if (unlikely(!data)) return nullptr;

  struct skbuff *skb = (struct skbuff *)kmem_cache_alloc(skbuff_head_cache, SKB_ATOMIC);
  if (unlikely(!skb)) {
    // No record owns the fragment yet, so it has to be given back here.
    page_frag_free(data);
    return nullptr;
  }
  build_skb_record(skb, data, size);
  skb->from_reserves = reserves;
  skb->head_is_frag = 1;
  return skb;
}

static struct skbuff *rx_skb_finish(struct skbuff *skb, struct net_device *dev) {
  if (!skb) return nullptr;
  // The callers added NET_SKB_PAD to the length they asked for, so after this shift there is still
  // room for len bytes.
  skb_reserve(skb, NET_SKB_PAD);
  skb->dev = dev;
  return skb;
}

struct skbuff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp) {
  struct skbuff *skb;
  if (!rx_len_uses_frag(len, gfp))
    skb = __alloc_skb(len + NET_SKB_PAD, gfp, SKB_ALLOC_RX, -1);
  else if (frag_cache_irq_context())
    skb = rx_skb_from_frag(&netdev_frag_cache, len, gfp, false);
  else
    skb = rx_skb_from_frag(&napi_skb_cache.frag, len, gfp, true);
  return rx_skb_finish(skb, dev);
}

// This processor needs no extra alignment of the IP header.
struct skbuff *__netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int len, gfp_t gfp) {
  return __netdev_alloc_skb(dev, len, gfp);
}

// Meant for NAPI polling: unlike __netdev_alloc_skb it uses the NAPI cache without checking the
// context or turning bottom halves off.
struct skbuff *__napi_alloc_skb(struct napi_instance *napi, unsigned int len, gfp_t gfp) {
  struct skbuff *skb;
  if (!rx_len_uses_frag(len, gfp))
    skb = __alloc_skb(len + NET_SKB_PAD, gfp, SKB_ALLOC_RX, -1);
  else
    skb = rx_skb_from_frag(&napi_skb_cache.frag, len, gfp, false);
  return rx_skb_finish(skb, napi->owner_dev);
}

// ---- allocation with page fragments ------------------------------------------------------------------

struct skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                    int *errcode, gfp_t gfp) {
  // Rounds up to whole pages. *errcode is written before each step that can fail and is not
  // cleared on success, so only the returned pointer tells whether the call worked.
  unsigned long npages = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  *errcode = -90;
  if (npages > MAX_SKB_FRAGS) return nullptr;
  *errcode = -105;

  struct skbuff *skb = __alloc_skb((unsigned int)header_len, gfp, 0, -1);
  if (!skb) return nullptr;
  skb->true_size += (unsigned int)(npages << PAGE_SHIFT);

  for (unsigned int i = 0; npages > 0; i++) {
    int order = max_page_order;
    struct page *page = nullptr;
    while (order > 0) {
      // An order is used only if the remaining pages fill it. With 4096-byte pages, data_len 10000
      // and max_page_order 1, npages is 3: the first fragment takes an order-1 block with 8192
      // bytes, then one page is left, order drops to 0 and a single page takes the last 1808.
      if (npages >= 1ul << order) {
        // Large blocks are optional, so this try neither reclaims nor warns. The single-page
        // fallback uses the caller's own flags.
        page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, (unsigned int)order);
        if (page) break;
        // One failure is enough: the rest of this buffer takes single pages.
        max_page_order = 0;
        order = 0;
        break;
      }
      order--;
    }
    if (!page) {
      order = 0;
      page = alloc_page(gfp);
      if (!page) {
        // nr_frags is updated after each fragment, so this also releases the pages attached so
        // far.
        kfree_skb(skb);
        return nullptr;
      }
    }
    unsigned long chunk = min(data_len, PAGE_SIZE << order);
    skb_fill_frag(skb, i, page, 0, (unsigned int)chunk);
    skb_shinfo(skb)->nr_frags = (u8)(i + 1);
    if (page_is_pfmemalloc(page)) skb->from_reserves = 1;
    data_len -= chunk;
    npages -= 1ul << order;
  }
  return skb;
}

struct skbuff *alloc_skb_for_msg(struct skbuff *first) {
  struct skbuff *n = alloc_skb(0, SKB_ATOMIC);
  if (!n) return nullptr;
  n->len = first->len;
  // The new buffer has no linear data: its whole length counts as paged and lives in first, which
  // becomes its fragment chain and is freed along with it.
  n->paged_len = first->len;
  n->true_size = first->true_size;
  skb_copy_header_fields(n, first);
  // The destructor must not be left set by the header copy, or it would run for both buffers.
  n->destructor = nullptr;
  skb_shinfo(n)->frag_chain = first;
  return n;
}

// ---- the head-area primitives ------------------------------------------------------------------------

[[noreturn]] static void skb_panic(struct skbuff *skb, unsigned int count, void *addr, const char *msg) {
  printk(KERN_EMERG "skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg,
         addr, (int)skb->len, (int)count, skb->head, skb->data, (unsigned long)skb->tail,
         (unsigned long)skb->end, skb->dev ? skb->dev->name : "<NULL>");
  BUG();
}

void skb_over_panic(struct skbuff *skb, unsigned int count, void *addr) {
  skb_panic(skb, count, addr, "skb_over_panic");
}
void skb_under_panic(struct skbuff *skb, unsigned int count, void *addr) {
  skb_panic(skb, count, addr, "skb_under_panic");
}

u8 *skb_put(struct skbuff *skb, unsigned int count) {
  // Linear data cannot grow while paged data follows it, since new bytes at the tail would land in
  // the middle of the packet.
  BUG_ON(skb_is_nonlinear(skb));
  if (unlikely(count > skb_room_after_tail(skb))) skb_over_panic(skb, count, __builtin_return_address(0));
  return __skb_put(skb, count);
}

u8 *skb_push(struct skbuff *skb, unsigned int count) {
  if (unlikely(count > skb_headroom(skb))) skb_under_panic(skb, count, __builtin_return_address(0));
  return __skb_push(skb, count);
}

u8 *skb_pull(struct skbuff *skb, unsigned int count) {
  // Asking for more than the packet holds is an ordinary failure the caller must check for.
  // Pulling into the paged part is a bug in the caller, because data can only move within the
  // linear area.
  if (unlikely(count > skb->len)) return nullptr;
  BUG_ON(skb->len - count < skb->paged_len);
  return __skb_pull(skb, count);
}

void skb_trim(struct skbuff *skb, unsigned int len) {
  // Only shortens; a len at or above the current length changes nothing.
  if (skb->len <= len) return;
  if (WARN_ON(skb_is_nonlinear(skb))) return;
  __skb_set_length_linear(skb, len);
}

// ---- releasing ----------------------------------------------------------------------------------------------

void skb_release_head_state(struct skbuff *skb) {
  nf_conntrack_put(skb_nfct(skb));
  // Cleared right after the put so that the second put below cannot drop the same reference again.
  skb->conntrack = 0;
  // A dst marked SKB_DST_NOREF was borrowed without a reference, so there is none to drop.
  if (!(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->dst_ref = 0;
  if (skb->destructor) {
    // Destructors are not expected to run in hard interrupt context.
    WARN_ON(in_hardirq());
    skb->destructor(skb);
  }
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  if (skb->ext_active) __skb_ext_put(skb->ext);
}

void skb_zcopy_complete(struct skbuff *skb, bool success) {
  struct shinfo *sh = skb_shinfo(skb);
  // Nothing to report unless the buffer is marked as zerocopy and carries an argument.
  if (!(sh->txflags & SKBTX_DEV_ZEROCOPY) || !sh->zc_arg) return;
  // A set low bit marks an argument that is not a pointer to a record, so no callback is made for
  // it.
  if (!((unsigned long)sh->zc_arg & 1)) {
    struct zc_record *rec = (struct zc_record *)sh->zc_arg;
    // A socket's record is shared by its buffers: each drops its reference.
    if (rec->callback == sock_zerocopy_callback) {
      // One buffer that had to be copied makes the result false for the whole record, whatever the
      // others report.
      rec->zerocopy = rec->zerocopy && success;
      sock_zerocopy_put(rec);
    } else {
      rec->callback(rec, success);
    }
  }
  sh->txflags &= (u8)~SKBTX_ZEROCOPY_FRAG;
}

// Drops this buffer's reference to its data area; the last one frees it.
void skb_release_data(struct skbuff *skb) {
  struct shinfo *sh = skb_shinfo(skb);
  // data_refs holds two counts in one word: all references in the low part, and payload-only ones
  // above SKB_DATAREF_SHIFT. A payload_only buffer is counted in both, so it subtracts 1 from each
  // at once. An uncloned buffer is the sole owner and skips the atomic.
  if (skb->cloned &&
      atomic_sub_return(skb->payload_only ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &sh->data_refs) != 0)
    return;
  for (unsigned int i = 0; i < sh->nr_frags; i++) put_page(sh->frags[i].page);
  if (sh->frag_chain) kfree_skb_list(sh->frag_chain);
  skb_zcopy_complete(skb, true);
  // Must be last, since the shared info read above lies inside this head area.
  skb_head_free(skb, skb->head);
}

static void skb_release_all(struct skbuff *skb) {
  skb_release_head_state(skb);
  // A record without a head, such as one whose data was moved elsewhere, has no data area to
  // release.
  if (likely(skb->head)) skb_release_data(skb);
}

static void fclone_pair_put(struct fclone_pair *pair) {
  // The two records share one slab object, so it can go back only when neither is in use.
  if (refcount_dec_and_test(&pair->fclone_refs)) kmem_cache_free(skbuff_fclone_cache, pair);
}

void kfree_skbmem(struct skbuff *skb) {
  // fclone_state tells where the record lives: alone in the head cache, or as the first or second
  // half of a pair. The pair's start is computed from that, so a wrong state would free a wrong
  // address.
  switch (skb->fclone_state) {
  case SKB_FCLONE_UNAVAILABLE:
    kmem_cache_free(skbuff_head_cache, skb);
    return;
  case SKB_FCLONE_ORIG: {
    struct fclone_pair *pair = container_of(skb, struct fclone_pair, first);
    // Only the first record is in use: no atomic needed.
    if (refcount_read(&pair->fclone_refs) == 1)
      kmem_cache_free(skbuff_fclone_cache, pair);
    else
      fclone_pair_put(pair);
    return;
  }
  default:
    fclone_pair_put(container_of(skb, struct fclone_pair, second));
    return;
  }
}

void __kfree_skb(struct skbuff *skb) {
  skb_release_all(skb);
  kfree_skbmem(skb);
}

// True when the caller held the last reference.
static bool skb_unref(struct skbuff *skb) {
  // A sole owner cannot race with another put, so the atomic decrement is skipped and refs stays
  // at 1.
  if (likely(refcount_read(&skb->refs) == 1)) return true;
  return refcount_dec_and_test(&skb->refs);
}

void kfree_skb(struct skbuff *skb) {
  if (unlikely(!skb)) return;
  if (skb_unref(skb)) __kfree_skb(skb);
}

void kfree_skb_list(struct skbuff *segs) {
  while (segs) {
    // next must be read before the free, as the record may be gone afterwards.
    struct skbuff *next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

void kfree_skb_partial(struct skbuff *skb, bool head_stolen) {
  // The head now belongs to another buffer, so just the record's own state is released. The record
  // goes straight to skbuff_head_cache and therefore must not be part of a clone pair.
  if (head_stolen) {
    skb_release_head_state(skb);
    kmem_cache_free(skbuff_head_cache, skb);
  } else {
    __kfree_skb(skb);
  }
}

void skb_free_stateless(struct skbuff *skb) {
  // Skips skb_release_head_state, so the caller must have released the dst, conntrack, destructor
  // and extensions already.
  if (likely(skb->head)) skb_release_data(skb);
  kfree_skbmem(skb);
}

// Parks a released record; a full cache goes back in one bulk free.
static void napi_skb_cache_put(struct skbuff *skb) {
  struct napi_skb_cache *nc = &napi_skb_cache;
  // count is below NAPI_SKB_CACHE_SIZE on entry, because reaching that size empties the array at
  // once, so this write stays in bounds.
  nc->records[nc->count++] = skb;
  if (nc->count == NAPI_SKB_CACHE_SIZE) {
    kmem_cache_free_bulk(skbuff_head_cache, NAPI_SKB_CACHE_SIZE, (void **)nc->records);
    nc->count = 0;
  }
}

void skb_defer_free(struct skbuff *skb) {
  // No reference count or clone state is checked: the caller must own the last reference, and the
  // record must come from skbuff_head_cache.
  skb_release_all(skb);
  napi_skb_cache_put(skb);
}

void skb_defer_free_flush(void) {
  struct napi_skb_cache *nc = &napi_skb_cache;
  // Returns the records left from a partly filled cache.
  if (!nc->count) return;
  kmem_cache_free_bulk(skbuff_head_cache, nc->count, (void **)nc->records);
  nc->count = 0;
}

void napi_consume_skb(struct skbuff *skb, int budget) {
  if (unlikely(!skb)) return;
  // Budget 0: not called from a NAPI poll.
  if (unlikely(!budget)) {
    __dev_kfree_skb_any(skb);
    return;
  }
  if (!skb_unref(skb)) return;
  // Halves of a clone pair belong to another slab and must not be parked among single records.
  if (skb->fclone_state != SKB_FCLONE_UNAVAILABLE) {
    __kfree_skb(skb);
    return;
  }
  skb_release_all(skb);
  napi_skb_cache_put(skb);
}

// ---- the dump ------------------------------------------------------------------------------------------------------

static void skb_dump_frag(const char *level, const struct frag_desc *frag, unsigned int len) {
  unsigned int off = frag->offset;
  // The offset may lie beyond the first page. With 4096-byte pages, offset 5000 and length 4000,
  // the dump starts on the second page at 904, prints 3192 bytes, then 808 from the start of the
  // third.
  struct page *page = frag->page + (off >> PAGE_SHIFT);
  off &= ~PAGE_MASK;
  while (len) {
    // Pages are mapped one at a time, so a segment may not cross a page boundary.
    unsigned int seg = min(len, (unsigned int)PAGE_SIZE - off);
    void *vaddr = kmap_atomic(page);
    print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1, (u8 *)vaddr + off, seg, false);
    kunmap_atomic(vaddr);
    len -= seg;
    off = 0;
    page++;
  }
}

void skb_dump(const char *level, const struct skbuff *skb, bool full_pkt) {
  struct shinfo *sh = skb_shinfo(skb);
  bool has_mac = skb_mac_header_was_set(skb);
  bool has_trans = skb_transport_header_was_set(skb);
  unsigned int headroom = skb_headroom(skb), headlen = skb_headlen(skb);
  int tailroom = skb_tailroom(skb);
  // len is the budget of bytes still to print; the linear part uses it first and the fragments
  // share the rest.
  unsigned int len = full_pkt ? skb->len : min(skb->len, SKB_DUMP_CUT);

  printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
         "mac=(%d,%d) net=(%d,%d) trans=%d\n"
         "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
         "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
         "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
         level, skb->len, headroom, headlen, (unsigned int)tailroom, has_mac ? (int)skb->mac_off : -1,
         has_mac ? (int)skb->network_off - (int)skb->mac_off : -1, (int)skb->network_off,
         has_trans ? (int)skb->transport_off - (int)skb->network_off : -1,
         has_trans ? (int)skb->transport_off : -1, sh->txflags, sh->nr_frags, sh->gso_size, sh->gso_type,
         sh->gso_segs, skb->csum, skb->ip_summed, skb->csum_complete_sw, skb->csum_verified, skb->csum_level,
         skb->hash, skb->hash_is_sw, skb->hash_is_l4, (unsigned int)__builtin_bswap16(skb->protocol),
         skb->pkttype, skb->iif);
  if (skb->dev) printk("%sdev name=%s feat=%pNF\n", level, skb->dev->name, &skb->dev->features);
  if (skb->sk) sock_dump_owner(level, skb->sk);

  if (full_pkt && headroom)
    print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, headroom, false);
  unsigned int seg = min(headlen, len);
  if (seg) print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, seg, false);
  len -= seg;
  if (full_pkt && tailroom > 0)
    print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->tail, (size_t)tailroom, false);

  for (unsigned int i = 0; len && i < sh->nr_frags; i++) {
    // The last fragment is cut to the remaining budget, and the loop ends once that reaches 0.
    seg = min(sh->frags[i].size, len);
    skb_dump_frag(level, &sh->frags[i], seg);
    len -= seg;
  }

  if (full_pkt && sh->frag_chain) {
    printk("%sskb fraglist:\n", level);
    // Chained buffers are dumped in full by recursion, so one long chain can produce a great deal
    // of output.
    for (struct skbuff *it = sh->frag_chain; it; it = it->next) skb_dump(level, it, true);
  }
}
