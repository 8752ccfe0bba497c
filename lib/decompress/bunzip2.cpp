// bunzip2: bzip2 streams decompressed by libbz2 (Debian's libbz2.a, linked
// as it is), its state on vmalloc memory, the output handed on in chunks.
#include "nolvo/kernel.h"
#include "nolvo/decompress.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"

namespace {

// libbz2's stream record, as it lays it out on i386.
struct bz_stream {
  char *next_in;
  unsigned int avail_in;
  unsigned int total_in_lo32, total_in_hi32;
  char *next_out;
  unsigned int avail_out;
  unsigned int total_out_lo32, total_out_hi32;
  void *state;
  void *(*bzalloc)(void *opaque, int items, int size);
  void (*bzfree)(void *opaque, void *address);
  void *opaque;
};
static_assert(sizeof(struct bz_stream) == 48);

constexpr int BZ_OK = 0, BZ_STREAM_END = 4, BZ_MEM_ERROR = -3, BZ_DATA_ERROR = -4, BZ_DATA_ERROR_MAGIC = -5;
constexpr unsigned long BZIP2_OUT_SIZE = 0x10000;

// The decompressor's state (64,116 bytes) and, for a 900k block, about
// 3.6 MB of tables: too big for the slab allocator.
void *bz_alloc(void *, int items, int size) {
  u64 bytes = (u64)(unsigned int)items * (unsigned int)size;
  if (items < 0 || size < 0 || bytes > 0x10000000) return nullptr;
  return vmalloc((unsigned long)bytes);
}
void bz_free(void *, void *address) { vfree(address); }

} // namespace

extern "C" {
int BZ2_bzDecompressInit(struct bz_stream *strm, int verbosity, int small);
int BZ2_bzDecompress(struct bz_stream *strm);
int BZ2_bzDecompressEnd(struct bz_stream *strm);
}

int bunzip2(unsigned char *buf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
            unsigned char *out_buf, long *pos, void (*error)(const char *x)) {
  if (pos) *pos = 0;
  if (!buf || fill) {
    error("Could not allocate input buffer");
    return -1;
  }
  bool own_out = !out_buf;
  unsigned long out_len = BZIP2_OUT_SIZE;
  if (own_out) {
    out_buf = (unsigned char *)kmalloc(BZIP2_OUT_SIZE, GFP_KERNEL);
    if (!out_buf) {
      error("Could not allocate output buffer");
      return -1;
    }
  } else {
    out_len = 0x7fffffff;
  }
  struct bz_stream strm = {};
  strm.bzalloc = bz_alloc;
  strm.bzfree = bz_free;
  int rc = BZ2_bzDecompressInit(&strm, 0, 0);
  if (rc != BZ_OK) {
    error("Out of memory");
    if (own_out) kfree(out_buf);
    return -1;
  }
  strm.next_in = (char *)buf;
  strm.avail_in = (unsigned int)len;
  int ret = -1;
  for (;;) {
    strm.next_out = (char *)out_buf;
    strm.avail_out = (unsigned int)out_len;
    unsigned int in_before = strm.avail_in;
    rc = BZ2_bzDecompress(&strm);
    long produced = (long)((unsigned char *)strm.next_out - out_buf);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      error(rc == BZ_MEM_ERROR ? "Out of memory"
            : rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC ? "Data integrity error when decompressing."
                                                               : "Unknown error");
      break;
    }
    if (produced && flush && flush(out_buf, (unsigned long)produced) != produced) {
      error("write error");
      break;
    }
    if (rc == BZ_STREAM_END) {
      ret = 0;
      break;
    }
    if (!strm.avail_in && !produced && in_before == 0) {
      error("Compressed file ends unexpectedly");
      break;
    }
    if (!strm.avail_in && strm.avail_out) {
      // Everything was read and the output did not fill: the stream is cut short.
      error("Compressed file ends unexpectedly");
      break;
    }
  }
  if (pos) *pos = len - strm.avail_in;
  BZ2_bzDecompressEnd(&strm);
  if (own_out) kfree(out_buf);
  return ret;
}
