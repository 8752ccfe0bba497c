// Inflating deflate streams through zlib (Debian's libz.a, linked as it
// is): a stream record with a caller-owned workspace that the library's
// allocations are carved from, so that inflating never allocates.
#pragma once

#include "nolvo/types.h"

// zlib's own stream record, as its 1.2.13 release lays it out on i386.
struct z_stream_s {
  const u8 *next_in;
  unsigned int avail_in;
  unsigned long total_in;
  u8 *next_out;
  unsigned int avail_out;
  unsigned long total_out;
  const char *msg;
  void *state;
  void *(*zalloc)(void *opaque, unsigned int items, unsigned int size);
  void (*zfree)(void *opaque, void *address);
  void *opaque;
  int data_type;
  unsigned long adler;
  unsigned long reserved;
};
static_assert(sizeof(struct z_stream_s) == 56);

// The kernel's stream: zlib's record and the workspace behind it.
struct zlib_stream {
  struct z_stream_s zs;
  void *workspace;   // zlib_inflate_workspacesize() bytes, the caller's
  size_t work_used;
};

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_NO_FLUSH 0
#define Z_SYNC_FLUSH 2
#define Z_FINISH 4
#define MAX_WBITS 15

// Bytes of workspace one stream needs: the inflate state and a 32 KiB window.
int zlib_inflate_workspacesize(void);
// windowBits as zlib takes it: negative for a raw deflate stream.
int zlib_inflateInit2(struct zlib_stream *strm, int window_bits);
int zlib_inflate(struct zlib_stream *strm, int flush);
int zlib_inflateEnd(struct zlib_stream *strm);
int zlib_inflateReset(struct zlib_stream *strm);
// Inflates a raw deflate blob into gunzip_buf: the bytes produced, or -EINVAL / -ENOMEM.
int zlib_inflate_blob(void *gunzip_buf, unsigned int size, const void *buf, unsigned int len);
