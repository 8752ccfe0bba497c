// The xz decoder calls: one decoder state per user, reset before every
// .xz stream, fed and drained through a buffer record whose positions it
// advances.  Only the preallocating mode exists: all the memory a stream
// of at most the given dictionary size needs is reserved at init, so that
// running the decoder never allocates, never sleeps and may run under an
// atomic mapping.
#pragma once

#include "nolvo/types.h"

enum xz_mode : int {
  XZ_SINGLE = 0,
  XZ_PREALLOC = 1,  // the only mode offered
  XZ_DYNALLOC = 2,
};

enum xz_ret : int {
  XZ_OK = 0,              // progress; call again with more input or output room
  XZ_STREAM_END = 1,      // a whole .xz stream was decoded
  XZ_UNSUPPORTED_CHECK = 2,
  XZ_MEM_ERROR = 3,       // the stream needs more than was reserved
  XZ_MEMLIMIT_ERROR = 4,  // its dictionary is larger than the one given at init
  XZ_FORMAT_ERROR = 5,    // not an .xz stream
  XZ_OPTIONS_ERROR = 6,   // a filter or option this decoder lacks
  XZ_DATA_ERROR = 7,      // corrupt data
  XZ_BUF_ERROR = 8,       // no progress possible: the input ended or the output is full
};

struct xz_buf {
  const u8 *in;
  size_t in_pos;
  size_t in_size;
  u8 *out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

// A decoder for streams whose dictionary is at most dict_max bytes, or
// null (memory short, or a mode other than XZ_PREALLOC).  May sleep.
struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max);
// Readies the decoder for a new stream; never sleeps.
void xz_dec_reset(struct xz_dec *s);
// Decodes what the buffer offers; never sleeps.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
// Frees the decoder (nothing for null).
void xz_dec_end(struct xz_dec *s);
// The most bytes of its reservation a decoder has used since init, and the
// reservation's size (for the tests).
size_t xz_dec_peak_bytes(const struct xz_dec *s);
size_t xz_dec_reserved_bytes(const struct xz_dec *s);
