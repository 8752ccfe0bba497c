// The xz decoder calls on Debian's liblzma: each decoder owns one
// lzma_stream and a reservation, made at init, that holds the largest
// dictionary the caller allows plus liblzma's coder states.  liblzma
// allocates its coders lazily, while it decodes, which here happens under
// atomic mappings: its allocator hands out chunks of the reservation and
// never sleeps, and every reset starts the stream afresh on an empty
// reservation (liblzma frees nothing that a later stream needs).
#include "nolvo/xz.h"

#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

// liblzma's records and calls, as its stable ABI lays them out on i386.
extern "C" {
struct lzma_allocator {
  void *(*alloc)(void *opaque, size_t nmemb, size_t size);
  void (*free)(void *opaque, void *ptr);
  void *opaque;
};

struct lzma_stream {
  const u8 *next_in;
  size_t avail_in;
  u64 total_in;
  u8 *next_out;
  size_t avail_out;
  u64 total_out;
  const struct lzma_allocator *allocator;
  void *internal;
  void *reserved_ptr[4];
  u64 seek_pos;
  u64 reserved_int2;
  size_t reserved_int3;
  size_t reserved_int4;
  int reserved_enum1;
  int reserved_enum2;
};
static_assert(sizeof(struct lzma_stream) == 88);
static_assert(__builtin_offsetof(struct lzma_stream, allocator) == 32);
static_assert(sizeof(struct lzma_allocator) == 12);

int lzma_stream_decoder(struct lzma_stream *strm, u64 memlimit, u32 flags);
int lzma_code(struct lzma_stream *strm, int action);
void lzma_end(struct lzma_stream *strm);
}

namespace {

enum lzma_ret : int {
  LZMA_OK = 0,
  LZMA_STREAM_END = 1,
  LZMA_NO_CHECK = 2,
  LZMA_UNSUPPORTED_CHECK = 3,
  LZMA_GET_CHECK = 4,
  LZMA_MEM_ERROR = 5,
  LZMA_MEMLIMIT_ERROR = 6,
  LZMA_FORMAT_ERROR = 7,
  LZMA_OPTIONS_ERROR = 8,
  LZMA_DATA_ERROR = 9,
  LZMA_BUF_ERROR = 10,
};
constexpr int LZMA_RUN = 0;

// What liblzma 5.4 allocates beside the dictionary for one stream with an
// LZMA2 block behind a branch filter: the stream, block and index-hash
// states, the LZ window coder with its 4 KiB staging buffer, the LZMA
// probabilities (24 KiB at most) and the branch filter's state, with the
// alignment padding of each chunk.
constexpr size_t CODER_BYTES = 64 * 1024;
constexpr size_t ALIGN = 16;

} // namespace

struct xz_dec {
  struct lzma_stream strm;
  struct lzma_allocator allocator;
  u8 *arena;
  size_t arena_bytes;
  size_t used;
  size_t peak;
  u32 dict_max;
  int init_error;  // the reset's failure, returned by the next run
};

namespace {

void *arena_alloc(void *opaque, size_t nmemb, size_t size) {
  auto *s = (struct xz_dec *)opaque;
  u64 bytes = (u64)nmemb * size;
  u64 need = (bytes + ALIGN - 1) & ~(u64)(ALIGN - 1);
  if (need > s->arena_bytes - s->used) return nullptr;
  void *p = s->arena + s->used;
  s->used += (size_t)need;
  if (s->used > s->peak) s->peak = s->used;
  return p;
}

// Chunks go back with the whole reservation at the next reset.
void arena_free(void *, void *) {}

enum xz_ret from_lzma(int ret) {
  switch (ret) {
    case LZMA_OK: return XZ_OK;
    case LZMA_STREAM_END: return XZ_STREAM_END;
    case LZMA_UNSUPPORTED_CHECK: return XZ_UNSUPPORTED_CHECK;
    case LZMA_MEM_ERROR: return XZ_MEM_ERROR;
    case LZMA_MEMLIMIT_ERROR: return XZ_MEMLIMIT_ERROR;
    case LZMA_FORMAT_ERROR: return XZ_FORMAT_ERROR;
    case LZMA_OPTIONS_ERROR: return XZ_OPTIONS_ERROR;
    case LZMA_BUF_ERROR: return XZ_BUF_ERROR;
    default: return XZ_DATA_ERROR;
  }
}

} // namespace

struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max) {
  if (mode != XZ_PREALLOC) return nullptr;
  struct xz_dec *s = (struct xz_dec *)kzalloc(sizeof(struct xz_dec), GFP_KERNEL);
  if (!s) return nullptr;
  s->dict_max = dict_max;
  s->arena_bytes = (((size_t)dict_max + ALIGN - 1) & ~(ALIGN - 1)) + CODER_BYTES;
  s->arena = (u8 *)vmalloc(s->arena_bytes);
  if (!s->arena) {
    kfree(s);
    return nullptr;
  }
  s->allocator.alloc = arena_alloc;
  s->allocator.free = arena_free;
  s->allocator.opaque = s;
  xz_dec_reset(s);
  return s;
}

void xz_dec_reset(struct xz_dec *s) {
  s->strm.allocator = &s->allocator;
  lzma_end(&s->strm);
  memset(&s->strm, 0, sizeof(s->strm));
  s->strm.allocator = &s->allocator;
  s->used = 0;
  // The reservation is the limit: a stream whose dictionary is larger than
  // the one allowed gets no memory from it and fails with LZMA_MEM_ERROR.
  s->init_error = lzma_stream_decoder(&s->strm, ~0ull, 0);
}

enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b) {
  if (s->init_error != LZMA_OK) return from_lzma(s->init_error);
  if (b->in_pos > b->in_size || b->out_pos > b->out_size) return XZ_BUF_ERROR;
  s->strm.next_in = b->in + b->in_pos;
  s->strm.avail_in = b->in_size - b->in_pos;
  s->strm.next_out = b->out + b->out_pos;
  s->strm.avail_out = b->out_size - b->out_pos;
  int ret = lzma_code(&s->strm, LZMA_RUN);
  b->in_pos = b->in_size - s->strm.avail_in;
  b->out_pos = b->out_size - s->strm.avail_out;
  return from_lzma(ret);
}

void xz_dec_end(struct xz_dec *s) {
  if (!s) return;
  lzma_end(&s->strm);
  vfree(s->arena);
  kfree(s);
}

size_t xz_dec_peak_bytes(const struct xz_dec *s) { return s->peak; }
size_t xz_dec_reserved_bytes(const struct xz_dec *s) { return s->arena_bytes; }
