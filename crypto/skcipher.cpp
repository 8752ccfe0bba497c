// The symmetric-cipher interface and its walker.  A step is fast (both
// sides mapped in place), a copy step (misaligned data through a bounce
// page) or a slow step (a block straddling entries gathered into a small
// aligned buffer).  In physical mode the results of copy and slow steps are
// written out when the walk completes.
#include "crypto/skcipher.h"

#include "crypto/aead.h"
#include "internal.h"
#include "nolvo/gfp.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"

// An output piece kept until the walk completes (physical mode).
struct skcipher_walk_buffer {
  struct list_head entry;
  // A copy of the output position, because walk->out moves on before the data is written.
  struct scatter_walk dst;
  unsigned int len;
  u8 *data;  // null: the data is inline, after this record
  u8 buffer[] __attribute__((aligned(8)));
};
// 24 is a multiple of 8, so the inline data begins right after the header without padding, and the
// size computed in skcipher_next_slow can simply add the two.
static_assert(sizeof(skcipher_walk_buffer) == 24);

static inline gfp_t skcipher_walk_gfp(struct skcipher_walk *walk) {
  return (walk->flags & SKCIPHER_WALK_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
}

static inline u8 *ptr_align(void *p, unsigned int alignmask) {
  return (u8 *)(((unsigned long)p + alignmask) & ~(unsigned long)alignmask);
}

// `len` bytes at start, moved to the start of the page of their last byte
// when they would straddle a page.
static inline u8 *skcipher_get_spot(u8 *start, unsigned int len) {
  // With 4096-byte pages, 16 bytes at 0x1ff8 would end at 0x2007, so the result is 0x2000. The
  // buffer needs spare room for this shift. The same start and length give the same spot, which
  // lets later code find the data again without storing its address.
  unsigned long first = (unsigned long)start & PAGE_MASK;
  unsigned long last = ((unsigned long)start + len - 1) & PAGE_MASK;
  return last > first ? (u8 *)last : start;
}

static inline void skcipher_map_src(struct skcipher_walk *walk) {
  walk->src.addr = (u8 *)kmap_atomic(walk->src.page) + walk->src.offset;
}
static inline void skcipher_map_dst(struct skcipher_walk *walk) {
  walk->dst.addr = (u8 *)kmap_atomic(walk->dst.page) + walk->dst.offset;
}
static inline void skcipher_unmap_src(struct skcipher_walk *walk) { kunmap_atomic(walk->src.addr); }
static inline void skcipher_unmap_dst(struct skcipher_walk *walk) { kunmap_atomic(walk->dst.addr); }

static void skcipher_queue_write(struct skcipher_walk *walk, struct skcipher_walk_buffer *p) {
  p->dst = walk->out;
  list_add_tail(&p->entry, &walk->buffers);
}

static int skcipher_walk_next(struct skcipher_walk *walk);

// Ends one step and starts the next. err is a negative error or the number of bytes the algorithm
// left over: with total 100, nbytes 64 and err 4, n is 60 and left is 40. A negative err keeps
// left at 0, so the walk ends after this step is cleaned up. The caller loops until walk->nbytes
// is 0.
int skcipher_walk_done(struct skcipher_walk *walk, int err) {
  unsigned int n = walk->nbytes;
  unsigned int left = 0;
  // No step is open: the request was empty, or skcipher_walk_next failed before producing one.
  // Only the cleanup remains.
  if (!n) goto finish;
  if (err >= 0) {
    n -= (unsigned int)err;  // err counts bytes the algorithm left unprocessed
    left = walk->total - n;
  }
  if (walk->flags & SKCIPHER_WALK_SLOW) {
    if (err > 0) {
      // A block must be consumed whole.
      err = -EINVAL;
      left = 0;
    } else {
      u8 *slot = skcipher_get_spot(ptr_align(walk->buffer, walk->alignmask), n);
      // Mode 1 scatters the block to the output. In physical mode the block sits in a queued
      // buffer instead, so mode 2 just moves walk->out past it and slot goes unused.
      scatterwalk_copychunks(slot, &walk->out, n, (walk->flags & SKCIPHER_WALK_PHYS) ? 2 : 1);
    }
    // Both positions moved while gathering and scattering.
    n = 0;
  } else if (walk->flags & SKCIPHER_WALK_COPY) {
    if (!(walk->flags & SKCIPHER_WALK_PHYS)) {
      skcipher_map_dst(walk);
      // src.addr is the bounce page, while dst.page and dst.offset still describe the real output
      // from skcipher_next_copy. Only the n processed bytes are written.
      memcpy(walk->dst.addr, walk->src.addr, n);
      skcipher_unmap_dst(walk);
    }
  } else if (!(walk->flags & SKCIPHER_WALK_PHYS)) {
    // Atomic mappings nest, so the destination, mapped last, is unmapped first. Without the DIFF
    // flag both addresses share one mapping, which must be released once.
    if (walk->flags & SKCIPHER_WALK_DIFF) skcipher_unmap_dst(walk);
    skcipher_unmap_src(walk);
  }
  // A positive err was a byte count and has been dealt with, so it must not reach the caller as a
  // result.
  if (err > 0) err = 0;
  walk->total = left;
  // Zero tells the caller that no step is open, and sends a failure inside skcipher_walk_next
  // straight to finish.
  walk->nbytes = 0;
  scatterwalk_advance(&walk->in, n);
  scatterwalk_advance(&walk->out, n);
  scatterwalk_done(&walk->in, 0, left);
  scatterwalk_done(&walk->out, 1, left);
  if (left) {
    // Reached with this step's mappings already released, so giving up the CPU is allowed if the
    // request may sleep.
    if (walk->flags & SKCIPHER_WALK_SLEEP) _cond_resched();
    return skcipher_walk_next(walk);
  }

finish:
  // With neither allocation there is nothing to free, and no IV to copy back either, since a
  // copied IV lives in walk->buffer.
  if (!walk->buffer && !walk->page) return err;
  if (walk->flags & SKCIPHER_WALK_PHYS) return err;  // skcipher_walk_complete finishes
  // Must come before the kfree below, because walk->iv points into walk->buffer. This hands the
  // updated IV back to the caller.
  if (walk->iv != walk->oiv) memcpy(walk->oiv, walk->iv, walk->ivsize);
  // skcipher_next_slow may have borrowed the page as its buffer. In that case only free_page may
  // release it.
  if (walk->buffer != walk->page) kfree(walk->buffer);
  if (walk->page) free_page((unsigned long)walk->page);
  return err;
}

// Ends a physical walk once the caller is done with the pieces it was given. Queued results are
// written in walk order when err is 0 and dropped otherwise, and every record is freed in both
// cases.
void skcipher_walk_complete(struct skcipher_walk *walk, int err) {
  struct skcipher_walk_buffer *p, *tmp;
  list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
    if (!err) {
      u8 *data = p->data;
      // Repeats the computation of skcipher_next_slow with the same buffer, mask and length, so it
      // lands on the same slot.
      if (!data) data = skcipher_get_spot(ptr_align(p->buffer, walk->alignmask), p->len);
      scatterwalk_copychunks(data, &p->dst, p->len, 1);
    }
    // The part of the bounce page that went past its end frees it, written
    // out or discarded.
    if (p->data && ((unsigned long)p->data & (PAGE_SIZE - 1)) + p->len + walk->stride > PAGE_SIZE)
      free_page((unsigned long)p->data & PAGE_MASK);
    list_del(&p->entry);
    kfree(p);
  }
  if (!err && walk->iv != walk->oiv) memcpy(walk->oiv, walk->iv, walk->ivsize);
  if (walk->buffer != walk->page) kfree(walk->buffer);
  // In physical mode walk->page moves forward as pieces are used, so the mask recovers the start
  // of the page. It is null if the last piece took the page over.
  if (walk->page) free_page((unsigned long)walk->page & PAGE_MASK);
}

// Gathers bsize bytes, possibly from several entries, into one aligned slot that serves as both
// source and destination. The result is scattered later, by skcipher_walk_done or
// skcipher_walk_complete.
static int skcipher_next_slow(struct skcipher_walk *walk, unsigned int bsize) {
  bool phys = walk->flags & SKCIPHER_WALK_PHYS;
  unsigned int alignmask = walk->alignmask;
  u8 *buffer = nullptr;
  if (!phys) {
    // A page left from an earlier copy step can hold the block, which saves an allocation.
    if (!walk->buffer) walk->buffer = walk->page;
    buffer = walk->buffer;
  }
  if (!buffer) {
    // The second term pays for alignment beyond 8 bytes, the third for the shift made by
    // skcipher_get_spot. With bsize 64 and mask 15 that is 64 + 8 + 48 = 120. A virtual walk
    // reuses the buffer for later slow steps, which are never larger, because bsize only shrinks
    // as total does.
    unsigned int n = bsize + (alignmask & ~7u) + ((bsize - 1) & ~(alignmask | 7u));
    if (phys) n += sizeof(struct skcipher_walk_buffer);
    void *v = kzalloc(n, skcipher_walk_gfp(walk));
    // walk->nbytes is 0 here, so this goes straight to the cleanup and returns the error.
    if (!v) return skcipher_walk_done(walk, -ENOMEM);
    if (phys) {
      struct skcipher_walk_buffer *p = (struct skcipher_walk_buffer *)v;
      p->len = bsize;
      p->data = nullptr;
      // Each physical slow step gets its own record, because its data must last until
      // skcipher_walk_complete.
      skcipher_queue_write(walk, p);
      buffer = p->buffer;
    } else {
      walk->buffer = (u8 *)v;
      buffer = (u8 *)v;
    }
  }
  u8 *slot = skcipher_get_spot(ptr_align(buffer, alignmask), bsize);
  walk->src.addr = walk->dst.addr = slot;
  // This also moves walk->in past the block, so skcipher_walk_done must not advance it again.
  scatterwalk_copychunks(slot, &walk->in, bsize, 0);
  walk->nbytes = bsize;
  walk->flags |= SKCIPHER_WALK_SLOW;
  return 0;
}

static int skcipher_next_copy(struct skcipher_walk *walk) {
  u8 *tmp = walk->page;
  walk->src.page = scatterwalk_page(&walk->in);
  walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
  walk->dst.page = scatterwalk_page(&walk->out);
  // The destination is only noted here; the copy-back in skcipher_walk_done maps it later.
  walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
  skcipher_map_src(walk);
  memcpy(tmp, walk->src.addr, walk->nbytes);
  skcipher_unmap_src(walk);
  // The algorithm works in place on the bounce page, so the caller's misaligned memory is never
  // handed to it.
  walk->src.addr = walk->dst.addr = tmp;
  if (!(walk->flags & SKCIPHER_WALK_PHYS)) return 0;
  struct skcipher_walk_buffer *p =
      (struct skcipher_walk_buffer *)kmalloc(sizeof(*p), skcipher_walk_gfp(walk));
  if (!p) return -ENOMEM;
  p->data = walk->page;
  p->len = walk->nbytes;
  skcipher_queue_write(walk, p);
  // Decides whether another stride fits after this piece. With 4096-byte pages, offset 4000,
  // nbytes 64 and stride 64 give 4128, so the page is full and its ownership passes to this
  // record. skcipher_walk_complete repeats the test to find the record that must free the page, so
  // the two have to stay identical.
  if (((unsigned long)walk->page & (PAGE_SIZE - 1)) + walk->nbytes + walk->stride > PAGE_SIZE)
    walk->page = nullptr;  // the pending buffer owns the page now
  else
    walk->page += walk->nbytes;
  return 0;
}

static int skcipher_next_fast(struct skcipher_walk *walk) {
  walk->src.page = scatterwalk_page(&walk->in);
  walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
  walk->dst.page = scatterwalk_page(&walk->out);
  walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
  // A physical walk reports page and offset only; nothing is mapped, and skcipher_walk_done unmaps
  // nothing.
  if (walk->flags & SKCIPHER_WALK_PHYS) return 0;
  bool differ = walk->src.page != walk->dst.page || walk->src.offset != walk->dst.offset;
  skcipher_map_src(walk);
  // When both sides are the same memory, one mapping serves both and the DIFF flag stays clear.
  // Otherwise skcipher_map_dst replaces this address.
  walk->dst.addr = walk->src.addr;
  if (differ) {
    walk->flags |= SKCIPHER_WALK_DIFF;
    skcipher_map_dst(walk);
  }
  return 0;
}

// Chooses the kind of the next step from what is contiguous and aligned at both positions, and
// sets walk->nbytes to its size.
static int skcipher_walk_next(struct skcipher_walk *walk) {
  // These flags describe a single step; one left over would make skcipher_walk_done clean up the
  // wrong way.
  walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
  unsigned int n = walk->total;
  unsigned int bsize = n > walk->blocksize ? n : walk->blocksize;
  // bsize is the least a step should offer. With blocksize 16 and stride 64, total 100 gives 64
  // and total 40 gives 40.
  if (bsize > walk->stride) bsize = walk->stride;
  n = scatterwalk_clamp(&walk->in, n);
  // n is now what can be reached in one piece on both the input and the output side.
  n = scatterwalk_clamp(&walk->out, n);
  int err;
  if (n < bsize) {
    // Less than one block is left, so the data cannot be completed. For example, 100 bytes with
    // blocksize 16 leave 4 after six blocks, and the walk ends with -EINVAL.
    if (walk->total < walk->blocksize) return skcipher_walk_done(walk, -EINVAL);
    err = skcipher_next_slow(walk, bsize);
  } else if ((walk->in.offset | walk->out.offset) & walk->alignmask) {
    // The page is kept for later copy steps. If none can be had, the walk goes on with slow steps
    // of bsize bytes.
    if (!walk->page) walk->page = (u8 *)__get_free_page(skcipher_walk_gfp(walk));
    if (!walk->page) {
      err = skcipher_next_slow(walk, bsize);
    } else {
      // In physical mode earlier pieces may fill part of the page. skcipher_next_copy gives the
      // page up once less than a stride remains, so room still covers bsize.
      unsigned int room = (unsigned int)(PAGE_SIZE - ((unsigned long)walk->page & (PAGE_SIZE - 1)));
      walk->nbytes = n < room ? n : room;
      walk->flags |= SKCIPHER_WALK_COPY;
      err = skcipher_next_copy(walk);
    }
  } else {
    // nbytes need not be a multiple of the stride or block size. The algorithm reports what it
    // could not use through skcipher_walk_done.
    walk->nbytes = n;
    return skcipher_next_fast(walk);
  }
  if (!err && (walk->flags & SKCIPHER_WALK_PHYS) && (walk->flags & (SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY))) {
    // Reported as the page and offset of our buffer.
    walk->src.page = virt_to_page(walk->src.addr);
    walk->dst.page = virt_to_page(walk->dst.addr);
    walk->src.offset = (unsigned long)walk->src.addr & (PAGE_SIZE - 1);
    walk->dst.offset = (unsigned long)walk->dst.addr & (PAGE_SIZE - 1);
  }
  return err;
}

// Moves a misaligned IV into an aligned copy; walk->oiv keeps the caller's address for the copy
// back at the end.
static int skcipher_copy_iv(struct skcipher_walk *walk) {
  unsigned int alignmask = walk->alignmask;
  unsigned int a = alignmask & ~7u;
  unsigned int s = (walk->stride + alignmask) & ~alignmask;
  bool phys = walk->flags & SKCIPHER_WALK_PHYS;
  // A virtual walk reserves a stride-sized slot ahead of the IV for later slow steps. With stride
  // 16, mask 15 and a 16-byte IV that is 8 + 16 + 16 + 0 = 40 bytes. Physical slow steps allocate
  // their own buffers, so there only the IV needs room.
  unsigned int size = phys ? a + walk->ivsize : a + s + walk->ivsize + ((walk->stride - 1) & ~(alignmask | 7u));
  walk->buffer = (u8 *)kmalloc(size, skcipher_walk_gfp(walk));
  if (!walk->buffer) return -ENOMEM;
  u8 *iv = ptr_align(walk->buffer, alignmask);
  // s is the stride rounded up to the alignment, so the IV stays aligned and a block gathered into
  // the slot cannot overwrite it.
  if (!phys) iv = skcipher_get_spot(iv, walk->stride) + s;
  memcpy(iv, walk->iv, walk->ivsize);
  walk->iv = iv;
  return 0;
}

static int skcipher_walk_first(struct skcipher_walk *walk) {
  if (WARN_ON(in_hardirq())) return -EDEADLK;
  walk->buffer = nullptr;
  if ((unsigned long)walk->iv & walk->alignmask) {
    int err = skcipher_copy_iv(walk);
    if (err) return err;
  }
  walk->page = nullptr;
  return skcipher_walk_next(walk);
}

static int skcipher_walk_skcipher(struct skcipher_walk *walk, struct skcipher_request *req) {
  struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  walk->total = req->cryptlen;
  walk->nbytes = 0;
  walk->iv = req->iv;
  walk->oiv = req->iv;
  walk->buffer = nullptr;
  walk->page = nullptr;
  // An empty request succeeds with nbytes 0, so the caller's loop never runs. The pointers are set
  // before this return so that cleanup finds nothing to free.
  if (!walk->total) return 0;
  scatterwalk_start(&walk->in, req->src);
  scatterwalk_start(&walk->out, req->dst);
  if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) walk->flags |= SKCIPHER_WALK_SLEEP;
  walk->blocksize = crypto_skcipher_blocksize(tfm);
  walk->stride = crypto_skcipher_walksize(tfm);
  walk->ivsize = crypto_skcipher_ivsize(tfm);
  walk->alignmask = crypto_skcipher_alignmask(tfm);
  return skcipher_walk_first(walk);
}

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic) {
  walk->flags = 0;
  int err = skcipher_walk_skcipher(walk, req);
  // Cleared only after the first step is set up: that step's allocations may still sleep, while
  // later ones, made from skcipher_walk_done, may not.
  if (atomic) walk->flags &= ~SKCIPHER_WALK_SLEEP;
  return err;
}

int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req) {
  walk->flags = SKCIPHER_WALK_PHYS;
  // The list must be ready before the walk starts, since the very first step may queue a record.
  // The caller ends such a walk with skcipher_walk_complete.
  INIT_LIST_HEAD(&walk->buffers);
  return skcipher_walk_skcipher(walk, req);
}

// walk->total must be set by the caller and counts only the text to process, without the
// associated data.
static int skcipher_walk_aead_common(struct skcipher_walk *walk, struct aead_request *req, bool atomic) {
  struct crypto_aead *tfm = crypto_aead_reqtfm(req);
  walk->nbytes = 0;
  walk->iv = req->iv;
  walk->oiv = req->iv;
  walk->buffer = nullptr;
  walk->page = nullptr;
  walk->flags = 0;
  if (!walk->total) return 0;
  scatterwalk_start(&walk->in, req->src);
  scatterwalk_start(&walk->out, req->dst);
  // Past the associated data on both sides.
  scatterwalk_copychunks(nullptr, &walk->in, req->assoclen, 2);
  // Mode 2 touches no memory, which is why the buffer pointer can be null.
  scatterwalk_copychunks(nullptr, &walk->out, req->assoclen, 2);
  scatterwalk_done(&walk->in, 0, walk->total);
  scatterwalk_done(&walk->out, 0, walk->total);
  if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) walk->flags |= SKCIPHER_WALK_SLEEP;
  walk->blocksize = crypto_aead_blocksize(tfm);
  walk->stride = crypto_aead_chunksize(tfm);
  walk->ivsize = crypto_aead_ivsize(tfm);
  walk->alignmask = crypto_aead_alignmask(tfm);
  int err = skcipher_walk_first(walk);
  if (atomic) walk->flags &= ~SKCIPHER_WALK_SLEEP;
  return err;
}

int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic) {
  walk->total = req->cryptlen;
  return skcipher_walk_aead_common(walk, req, atomic);
}

int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic) {
  // The authentication tag at the end is not walked: cryptlen 80 with a 16-byte tag leaves 64
  // bytes. cryptlen must be at least the tag size, because the subtraction is unsigned.
  walk->total = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
  return skcipher_walk_aead_common(walk, req, atomic);
}

// ---- operations --------------------------------------------------------

static void skcipher_set_needkey(struct crypto_skcipher *tfm) {
  // A cipher whose largest key size is 0 takes no key, so it must not wait for one.
  if (crypto_skcipher_max_keysize(tfm) != 0) crypto_skcipher_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);
  unsigned long alignmask = crypto_skcipher_alignmask(tfm);
  // A length out of range is refused before the algorithm is called, so a key set earlier stays in
  // use.
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) return -EINVAL;
  int err;
  if ((unsigned long)key & alignmask) {
    // The full mask is added as slack, so an aligned start with keylen bytes after it exists
    // wherever the buffer begins.
    u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
    if (!buffer) return -ENOMEM;
    u8 *aligned = ptr_align(buffer, (unsigned int)alignmask);
    memcpy(aligned, key, keylen);
    err = cipher->setkey(tfm, aligned, keylen);
    kfree_sensitive(buffer);
  } else {
    err = cipher->setkey(tfm, key, keylen);
  }
  if (err) {
    // The earlier key may be partly overwritten by now, so encrypt and decrypt return -ENOKEY
    // until a setkey succeeds.
    skcipher_set_needkey(tfm);
    return err;
  }
  crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
  return 0;
}

int crypto_skcipher_encrypt(struct skcipher_request *req) {
  struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
  return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(struct skcipher_request *req) {
  struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
  return crypto_skcipher_alg(tfm)->decrypt(req);
}

// ---- transforms and the frontend ---------------------------------------

static void crypto_skcipher_exit_tfm(struct crypto_transform *tfm) {
  struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  crypto_skcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_skcipher_init_tfm(struct crypto_transform *tfm) {
  struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
  struct skcipher_alg *alg = crypto_skcipher_alg(skcipher);
  // Set before the algorithm's own init, so a new transform refuses to encrypt until it has its
  // key.
  skcipher_set_needkey(skcipher);
  if (alg->exit) tfm->exit = crypto_skcipher_exit_tfm;
  return alg->init ? alg->init(skcipher) : 0;
}

static void crypto_skcipher_free_instance(struct crypto_instance_rec *inst) {
  struct skcipher_instance *skcipher = container_of(inst, struct skcipher_instance, s.base);
  skcipher->free(skcipher);
}

static void crypto_skcipher_show(struct seq_file *m, struct crypto_alg *alg) {
  struct skcipher_alg *skcipher = __crypto_skcipher_alg(alg);
  seq_printf(m, "type         : skcipher\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
  seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
  seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
  seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
  seq_printf(m, "walksize     : %u\n", skcipher->walksize);
}

const struct crypto_frontend crypto_skcipher_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_skcipher_init_tfm,
    .show = crypto_skcipher_show,
    .report = nullptr,
    .free = crypto_skcipher_free_instance,
    .type = CRYPTO_ALG_TYPE_SKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_skcipher, base),
};

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask) {
  return (struct crypto_skcipher *)crypto_alloc_tfm(alg_name, &crypto_skcipher_type, type, mask);
}

struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask) {
  struct crypto_skcipher *tfm =
      (struct crypto_skcipher *)crypto_alloc_tfm(alg_name, &crypto_skcipher_type, type, mask | CRYPTO_ALG_ASYNC);
  // The error test comes first, because an error pointer has no request size to read. A cipher
  // whose requests exceed the fixed limit is freed again and reported as -EINVAL.
  if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
    crypto_free_skcipher(tfm);
    return (struct crypto_sync_skcipher *)ERR_PTR(-EINVAL);
  }
  return (struct crypto_sync_skcipher *)tfm;
}

int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask) {
  return crypto_type_has_alg(alg_name, &crypto_skcipher_type, type, mask);
}

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, struct crypto_instance_rec *inst, const char *name,
                         u32 type, u32 mask) {
  spawn->base.frontend = &crypto_skcipher_type;
  return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

// ---- registration ------------------------------------------------------

static int skcipher_prepare_alg(struct skcipher_alg *alg) {
  struct crypto_alg *base = &alg->base;
  // The limits keep one stride to an eighth of a page, 512 bytes with 4096-byte pages, so a
  // gathered block always fits the bounce page.
  if (alg->ivsize > PAGE_SIZE / 8 || alg->chunksize > PAGE_SIZE / 8 || alg->walksize > PAGE_SIZE / 8) return -EINVAL;
  if (!alg->chunksize) alg->chunksize = base->cra_blocksize;
  // The order matters: walksize falls back on chunksize, which may itself have just come from the
  // block size. A 16-byte block cipher that sets neither gets 16 for both.
  if (!alg->walksize) alg->walksize = alg->chunksize;
  base->cra_type = &crypto_skcipher_type;
  base->cra_flags = (base->cra_flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SKCIPHER;
  return 0;
}

int crypto_register_skcipher(struct skcipher_alg *alg) {
  int err = skcipher_prepare_alg(alg);
  if (err) return err;
  return crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(struct skcipher_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_skciphers(struct skcipher_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_skcipher(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_skcipher(&algs[i]);
      return err;
    }
  }
  return 0;
}

void crypto_unregister_skciphers(struct skcipher_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_skcipher(&algs[i]);
}

int skcipher_register_instance(struct crypto_template_rec *tmpl, struct skcipher_instance *inst) {
  // crypto_skcipher_free_instance calls free without a test, so it has to be set before
  // registration.
  if (WARN_ON(!inst->free)) return -EINVAL;
  int err = skcipher_prepare_alg(&inst->alg);
  if (err) return err;
  return crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

// ---- simple instances --------------------------------------------------

static int skcipher_setkey_simple(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  struct crypto_transform *cipher = skcipher_cipher_simple(tfm);
  // The inner cipher takes over the outer transform's request flags; old ones are cleared first so
  // that none linger from an earlier setkey.
  crypto_tfm_clear_flags(cipher, CRYPTO_TFM_REQ_MASK);
  crypto_tfm_set_flags(cipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
  return crypto_cipher_setkey(cipher, key, keylen);
}

static int skcipher_init_tfm_simple(struct crypto_skcipher *tfm) {
  struct skcipher_instance *inst = skcipher_alg_instance(tfm);
  struct crypto_cipher_spawn *spawn = (struct crypto_cipher_spawn *)skcipher_instance_ctx(inst);
  // Each transform gets an inner cipher of its own, kept as a pointer in the context and freed by
  // skcipher_exit_tfm_simple.
  struct crypto_transform *cipher = crypto_spawn_cipher(spawn);
  if (IS_ERR(cipher)) return (int)PTR_ERR(cipher);
  *(struct crypto_transform **)crypto_skcipher_ctx(tfm) = cipher;
  return 0;
}

static void skcipher_exit_tfm_simple(struct crypto_skcipher *tfm) { crypto_free_tfm(skcipher_cipher_simple(tfm)); }

static void skcipher_free_instance_simple(struct skcipher_instance *inst) {
  // The spawn is stored in the instance's trailing memory, so the kfree must come second.
  crypto_drop_cipher((struct crypto_cipher_spawn *)skcipher_instance_ctx(inst));
  kfree(inst);
}

// Builds an instance around a single block cipher named by tb[1]. It comes back unregistered and
// without encrypt or decrypt, which the template must fill in before calling
// skcipher_register_instance.
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
  if (err) return (struct skcipher_instance *)ERR_PTR(err);
  // One allocation holds the instance and its spawn. It is zeroed because the error path drops the
  // spawn even when crypto_grab_cipher failed.
  struct skcipher_instance *inst =
      (struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_cipher_spawn), GFP_KERNEL);
  if (!inst) return (struct skcipher_instance *)ERR_PTR(-ENOMEM);
  struct crypto_cipher_spawn *spawn = (struct crypto_cipher_spawn *)skcipher_instance_ctx(inst);
  err = crypto_grab_cipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
  if (!err) {
    struct crypto_alg *cipher = crypto_spawn_cipher_alg(spawn);
    err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher);
    if (!err) {
      inst->free = skcipher_free_instance_simple;
      // Block size, alignment, priority and key limits follow the inner cipher, and the IV is one
      // block long. The template can still change them before registering.
      inst->alg.base.cra_blocksize = cipher->cra_blocksize;
      inst->alg.base.cra_alignmask = cipher->cra_alignmask;
      inst->alg.base.cra_priority = cipher->cra_priority;
      inst->alg.min_keysize = cipher->cra_cipher.cia_min_keysize;
      inst->alg.max_keysize = cipher->cra_cipher.cia_max_keysize;
      inst->alg.ivsize = cipher->cra_blocksize;
      // The context holds just the pointer that skcipher_init_tfm_simple stores.
      inst->alg.base.cra_ctxsize = sizeof(struct crypto_transform *);
      inst->alg.setkey = skcipher_setkey_simple;
      inst->alg.init = skcipher_init_tfm_simple;
      inst->alg.exit = skcipher_exit_tfm_simple;
      return inst;
    }
  }
  // Called directly rather than through inst->free, which is not set yet on these paths.
  skcipher_free_instance_simple(inst);
  return (struct skcipher_instance *)ERR_PTR(err);
}
