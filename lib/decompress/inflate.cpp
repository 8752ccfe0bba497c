// zlib's inflater behind the kernel's stream calls, and gunzip: the gzip
// header parsed here, the raw deflate stream after it inflated by zlib.
#include "nolvo/kernel.h"
#include "nolvo/decompress.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/zlib.h"

extern "C" {
// zlib's inflateInit2 is a macro over this function, which takes the caller's version and
// structure size; zlib_inflateInit2 passes both by hand.
int inflateInit2_(struct z_stream_s *strm, int window_bits, const char *version, int stream_size);
int inflate(struct z_stream_s *strm, int flush);
int inflateEnd(struct z_stream_s *strm);
int inflateReset(struct z_stream_s *strm);
}

namespace {

// What zlib allocates: its inflate state (7,120 bytes in 1.2.13 on i386) at
// init and the 32,768-byte window at the first inflate, each 16-aligned.
constexpr size_t ZLIB_STATE_BYTES = 7120;
constexpr size_t ZLIB_WINDOW_BYTES = 1u << MAX_WBITS;
constexpr size_t WORK_ALIGN = 16;
// Works only for a power-of-two WORK_ALIGN: 7,120 is already a multiple of 16 and stays as it is,
// 7,121 would become 7,136.
constexpr size_t align_up(size_t n) { return (n + WORK_ALIGN - 1) & ~(WORK_ALIGN - 1); }
constexpr size_t WORKSPACE_BYTES = align_up(ZLIB_STATE_BYTES) + align_up(ZLIB_WINDOW_BYTES);

// A bump allocator over the stream's workspace; null (Z_MEM_ERROR in zlib) past its end.
void *work_alloc(void *opaque, unsigned int items, unsigned int size) {
  // opaque is the zlib_stream itself, set by zlib_inflateInit2, so each stream draws on its own
  // workspace.
  struct zlib_stream *strm = (struct zlib_stream *)opaque;
  u64 bytes = (u64)items * size;
  size_t need = align_up((size_t)bytes);
  // The 64-bit product is tested first, so a request too large for size_t is refused before the
  // truncated value in need can matter.
  if (bytes > WORKSPACE_BYTES || strm->work_used + need > WORKSPACE_BYTES) return nullptr;
  void *p = (char *)strm->workspace + strm->work_used;
  strm->work_used += need;
  return p;
}

// Single chunks are never given back; the space is reclaimed when zlib_inflateInit2 sets work_used
// to zero.
void work_free(void *opaque, void *address) {}

} // namespace

int zlib_inflate_workspacesize(void) { return (int)WORKSPACE_BYTES; }

// The caller must have set strm->workspace to at least WORKSPACE_BYTES. Calling this again on the
// same stream hands out the same memory from the start, so the earlier inflate state must no
// longer be in use.
int zlib_inflateInit2(struct zlib_stream *strm, int window_bits) {
  strm->work_used = 0;
  strm->zs.zalloc = work_alloc;
  strm->zs.zfree = work_free;
  strm->zs.opaque = strm;
  // zlib refuses the init if the first character of the version or the structure size differs from
  // its own, which catches a z_stream_s laid out differently here.
  return inflateInit2_(&strm->zs, window_bits, "1.2.13", (int)sizeof(struct z_stream_s));
}

int zlib_inflate(struct zlib_stream *strm, int flush) { return inflate(&strm->zs, flush); }
int zlib_inflateEnd(struct zlib_stream *strm) { return inflateEnd(&strm->zs); }
int zlib_inflateReset(struct zlib_stream *strm) { return inflateReset(&strm->zs); }

// Inflates a whole raw deflate stream in one call and returns the number of bytes written, or a
// negative errno. Output that doesn't fit in size bytes is an error, not a partial result.
int zlib_inflate_blob(void *gunzip_buf, unsigned int size, const void *buf, unsigned int len) {
  struct zlib_stream *strm = (struct zlib_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
  if (!strm) return -ENOMEM;
  int rc = -ENOMEM;
  strm->workspace = kmalloc(WORKSPACE_BYTES, GFP_KERNEL);
  if (strm->workspace) {
    strm->zs.next_in = (const u8 *)buf;
    strm->zs.avail_in = len;
    strm->zs.next_out = (u8 *)gunzip_buf;
    strm->zs.avail_out = size;
    rc = -EINVAL;
    // Negative window bits tell zlib to expect raw deflate, with no zlib header or checksum around
    // it.
    if (zlib_inflateInit2(strm, -MAX_WBITS) == Z_OK) {
      // With Z_FINISH only Z_STREAM_END means the stream was complete. With size 16 and 11 bytes
      // of room left, the result is 5.
      if (zlib_inflate(strm, Z_FINISH) == Z_STREAM_END) rc = (int)(size - strm->zs.avail_out);
      zlib_inflateEnd(strm);
    }
    kfree(strm->workspace);
  }
  kfree(strm);
  return rc;
}

// ---- gunzip -------------------------------------------------------------------------------------

static long no_fill(void *, unsigned long) { return -1; }

// Returns 0 on success. Input comes from buf, from fill, or from both in turn; output goes to
// out_buf or in pieces to flush. When buf and fill are both given, refills overwrite buf, so it
// must hold GZIP_IN_SIZE bytes.
int gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
           unsigned char *out_buf, long *pos, void (*error)(const char *x)) {
  long out_len;
  unsigned char *zbuf = buf;
  int rc = -1;
  // Recorded before out_buf may be replaced by the local allocation, so that the exit path frees
  // only what was allocated here.
  bool own_out = !out_buf;
  if (out_buf) {
    out_len = 0x7fffffff;  // the caller's buffer is big enough
  } else {
    if (!flush) return -1;
    out_len = GZIP_OUT_SIZE;
    out_buf = (unsigned char *)kmalloc(GZIP_OUT_SIZE, GFP_KERNEL);
    if (!out_buf) {
      error("Out of memory while allocating output buffer");
      return -1;
    }
  }
  if (!zbuf) {
    zbuf = (unsigned char *)kmalloc(GZIP_IN_SIZE, GFP_KERNEL);
    if (!zbuf) {
      error("Out of memory while allocating input buffer");
      goto out_free_out;
    }
  }
  if (!fill) fill = no_fill;
  {
    struct zlib_stream *strm = (struct zlib_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
    if (!strm) {
      error("Out of memory while allocating z_stream");
      goto out_free_in;
    }
    strm->workspace = kmalloc(WORKSPACE_BYTES, GFP_KERNEL);
    if (!strm->workspace) {
      error("Out of memory while allocating workspace");
      goto out_free_strm;
    }
    // A len of zero means nothing has been read yet, so the first block, header included, comes
    // from fill.
    if (!len) len = fill(zbuf, GZIP_IN_SIZE);
    // The gzip header: magic, method 8 (deflate), flags, time, extra flags, system.
    if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
      if (pos) *pos = 0;
      error("Not a gzip file");
      goto out_free_work;
    }
    strm->zs.next_in = zbuf + 10;
    strm->zs.avail_in = (unsigned int)(len - 10);
    if (zbuf[3] & 0x8) {  // a file name, ended by a zero byte
      do {
        if (strm->zs.avail_in == 0) {
          error("header error");
          goto out_free_work;
        }
        --strm->zs.avail_in;
      } while (*strm->zs.next_in++);
    }
    strm->zs.next_out = out_buf;
    strm->zs.avail_out = (unsigned int)out_len;
    rc = zlib_inflateInit2(strm, -MAX_WBITS);
    while (rc == Z_OK) {
      if (strm->zs.avail_in == 0) {
        long got = fill(zbuf, GZIP_IN_SIZE);
        if (got < 0) {
          rc = -1;
          error("read error");
          break;
        }
        strm->zs.next_in = zbuf;
        strm->zs.avail_in = (unsigned int)got;
      }
      rc = zlib_inflate(strm, 0);
      // Output is handed over before rc is examined, so the last bytes that arrive together with
      // Z_STREAM_END are flushed too. Resetting next_out afterwards gives the next pass the whole
      // buffer again.
      if (flush && strm->zs.next_out > out_buf) {
        long l = strm->zs.next_out - out_buf;
        if (l != flush(out_buf, (unsigned long)l)) {
          rc = -1;
          error("write error");
          break;
        }
        strm->zs.next_out = out_buf;
        strm->zs.avail_out = (unsigned int)out_len;
      }
      if (rc == Z_STREAM_END) {
        rc = 0;
        break;
      }
      if (rc != Z_OK) {
        error("uncompression error");
        // Any value but Z_OK ends the loop, and -1 is what the caller gets for every zlib failure
        // while inflating.
        rc = -1;
      }
    }
    zlib_inflateEnd(strm);
    // The trailer: CRC-32 and size, 8 bytes.
    if (pos) *pos = strm->zs.next_in - zbuf + 8;
  out_free_work:
    kfree(strm->workspace);
  out_free_strm:
    kfree(strm);
  }
out_free_in:
  // The labels undo the allocations in reverse order, each failure entering at the first thing
  // that exists. A buffer supplied by the caller is left alone.
  if (!buf) kfree(zbuf);
out_free_out:
  if (own_out) kfree(out_buf);
  return rc;
}
