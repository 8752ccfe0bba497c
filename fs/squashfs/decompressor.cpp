// squashfs compressors: the table of known methods (only xz can be read
// here), the decompressor set-up at mount with the image's compressor
// options, the per-processor streams (one on this machine) and the xz
// wrapper over the xz decoder calls.
#include "squashfs.h"

#include "nolvo/bio.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/xz.h"

namespace {

// Chooses the image's decompressor by id, builds its streams at mount and runs blocks through
// them. squashfs_decomp_setup returns a stream set, which squashfs_decompress_block and
// squashfs_stream_destroy expect in msblk->decomp_stream. Calls go through the operations in
// msblk->decompressor, so the generic part knows nothing of xz. The records below have null for
// all four operations and 0 as their last field, where squashfs_xz_ops has 1; nothing may be
// called through them.
constexpr struct squashfs_compressor_ops zlib_record = {nullptr, nullptr, nullptr, nullptr, SQUASHFS_ZLIB, "zlib", 0};
constexpr struct squashfs_compressor_ops lz4_record = {nullptr, nullptr, nullptr, nullptr, SQUASHFS_LZ4, "lz4", 0};
constexpr struct squashfs_compressor_ops lzo_record = {nullptr, nullptr, nullptr, nullptr, SQUASHFS_LZO, "lzo", 0};
constexpr struct squashfs_compressor_ops lzma_record = {nullptr, nullptr, nullptr, nullptr, SQUASHFS_LZMA, "lzma", 0};
constexpr struct squashfs_compressor_ops zstd_record = {nullptr, nullptr, nullptr, nullptr, SQUASHFS_ZSTD, "zstd", 0};
constexpr struct squashfs_compressor_ops unknown_record = {nullptr, nullptr, nullptr, nullptr, 0, "unknown", 0};

// In lookup order, the sentinel last.
const struct squashfs_compressor_ops *const compressors[] = {
    &zlib_record, &lz4_record, &lzo_record, &squashfs_xz_ops, &lzma_record, &zstd_record, &unknown_record,
};

} // namespace

// Never returns null: an id not in the table, 0 included, ends at the record named "unknown",
// whose id of 0 stops the loop.
const struct squashfs_compressor_ops *squashfs_compressor_find(int id) {
  unsigned int i = 0;
  for (; compressors[i]->id; i++)
    if (compressors[i]->id == id) break;
  return compressors[i];
}

int squashfs_stream_count(void) { return 1; }

// One stream slot per processor; this machine has one.
struct squashfs_stream_set {
  void *stream[1];
};

// Returns the stream set or an ERR_PTR. Options live only for the length of this call: the parser
// makes them, each stream's init reads them, and they are freed on every path.
void *squashfs_decomp_setup(struct super_block *sb, unsigned short flags) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  void *buffer = nullptr;
  int length = 0;
  if (flags & SQUASHFS_FLAG_COMP_OPT) {
    buffer = kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL);
    if (!buffer) return ERR_PTR(-ENOMEM);
    struct squashfs_output_actor *actor = squashfs_actor_new(&buffer, 1, 0);
    if (!actor) {
      kfree(buffer);
      return ERR_PTR(-ENOMEM);
    }
    // The compressor options are the block directly after the superblock; the result is the number
    // of bytes read, which the parser checks against its own structure.
    length = squashfs_read_block(sb, SQUASHFS_SB_BYTES, 0, nullptr, actor);
    kfree(actor);
    if (length < 0) {
      kfree(buffer);
      return ERR_PTR(length);
    }
  }
  void *options = nullptr;
  // Called even without an options block, with a null buffer, so the compressor can supply
  // defaults. The buffer is freed right after, so the parser must copy what it wants to keep.
  if (msblk->decompressor->parse_options) options = msblk->decompressor->parse_options(msblk, buffer, length);
  kfree(buffer);
  if (IS_ERR(options)) return options;

  auto *set = (struct squashfs_stream_set *)kzalloc(sizeof(struct squashfs_stream_set), GFP_KERNEL);
  if (!set) {
    kfree(options);
    return ERR_PTR(-ENOMEM);
  }
  for (int cpu = 0; cpu < squashfs_stream_count(); cpu++) {
    void *stream = msblk->decompressor->init(msblk, options);
    if (IS_ERR(stream)) {
      // Only the streams before this one exist, so just those are released before the set goes.
      for (int i = 0; i < cpu; i++) msblk->decompressor->release(set->stream[i]);
      kfree(set);
      kfree(options);
      return stream;
    }
    set->stream[cpu] = stream;
  }
  kfree(options);
  return set;
}

// A null decomp_stream is accepted, so this can run for a mount that never got its streams.
void squashfs_stream_destroy(struct squashfs_sb_info *msblk) {
  auto *set = (struct squashfs_stream_set *)msblk->decomp_stream;
  if (!set) return;
  for (int cpu = 0; cpu < squashfs_stream_count(); cpu++) msblk->decompressor->release(set->stream[cpu]);
  kfree(set);
}

int squashfs_decompress_block(struct squashfs_sb_info *msblk, struct bio *bio, int offset, int length,
                              struct squashfs_output_actor *actor) {
  auto *set = (struct squashfs_stream_set *)msblk->decomp_stream;
  // The processor's stream, used with preemption off: a sleep inside the
  // decompressor would be reported as one in atomic context.
  __preempt_count++;
  int res = msblk->decompressor->decompress(msblk, set->stream[0], bio, offset, length, actor);
  __preempt_count--;
  if (res < 0) pr_err("SQUASHFS error: %s decompression failed, data probably corrupt\n", msblk->decompressor->name);
  return res;
}

// ---- xz -----------------------------------------------------------------------------------------

namespace {

struct squashfs_xz_stream {
  struct xz_dec *state;
  struct xz_buf buf;
};

struct squashfs_xz_options {
  u32 max_dict_bytes;
};

// Works out the largest dictionary the decoder must hold, in a structure the caller frees.
void *xz_parse_options(struct squashfs_sb_info *msblk, void *buffer, int length) {
  struct squashfs_xz_options *opts = (struct squashfs_xz_options *)kmalloc(sizeof(struct squashfs_xz_options), GFP_KERNEL);
  if (!opts) return ERR_PTR(-ENOMEM);
  if (!buffer) {
    // The same stream decodes data and metadata blocks, so the default covers the larger of the
    // two.
    opts->max_dict_bytes = max(msblk->block_size, SQUASHFS_METADATA_SIZE);
    return opts;
  }
  if (length < (int)sizeof(struct squashfs_xz_disk_options)) {
    kfree(opts);
    return ERR_PTR(-EIO);
  }
  u32 dict = ((struct squashfs_xz_disk_options *)buffer)->dictionary_bytes;
  // 2^n or 2^n + 2^(n+1), n the lowest set bit.
  unsigned int n = dict ? (unsigned int)__builtin_ctz(dict) : 0;
  // 0x18000 has n = 15 and equals 2^15 + 2^16, so it passes; 0x14000 has n = 14 but is not 2^14 +
  // 2^15, so it gives -EIO. The n >= 31 test comes first to keep the shift by n + 1 within 32
  // bits.
  if (!dict || (dict != (1u << n) && (n >= 31 || dict != (1u << n) + (1u << (n + 1))))) {
    kfree(opts);
    return ERR_PTR(-EIO);
  }
  opts->max_dict_bytes = dict;
  return opts;
}

void *xz_stream_init(struct squashfs_sb_info *, void *options) {
  auto *opts = (struct squashfs_xz_options *)options;
  auto *stream = (struct squashfs_xz_stream *)kzalloc(sizeof(struct squashfs_xz_stream), GFP_KERNEL);
  if (stream) {
    // XZ_PREALLOC allocates the dictionary here, so no allocation is needed later, when the
    // decoder runs with preemption off. A block that asks for a larger dictionary fails to decode.
    stream->state = xz_dec_init(XZ_PREALLOC, opts->max_dict_bytes);
    if (stream->state) return stream;
    kfree(stream);
  }
  pr_err("SQUASHFS error: Failed to initialise xz decompressor\n");
  return ERR_PTR(-ENOMEM);
}

void xz_stream_free(void *strm) {
  auto *stream = (struct squashfs_xz_stream *)strm;
  if (!stream) return;
  xz_dec_end(stream->state);
  kfree(stream);
}

// Decodes one xz stream from the bio's segments into the actor's pages and returns the bytes
// produced or -EIO. offset counts from the start of the first segment.
int xz_decompress(struct squashfs_sb_info *, void *strm, struct bio *bio, int offset, int length,
                  struct squashfs_output_actor *actor) {
  auto *stream = (struct squashfs_xz_stream *)strm;
  // The stream is reused for every block, so state left by the previous one, finished or failed,
  // has to go first.
  xz_dec_reset(stream->state);
  // Equal positions make the input look used up, so the first turn of the loop fetches a segment.
  stream->buf.in_pos = stream->buf.in_size = 0;
  stream->buf.out_pos = 0;
  stream->buf.out_size = SQUASHFS_PAGE_SIZE;
  stream->buf.out = (u8 *)squashfs_actor_start(actor);
  int produced = 0, error = 0;
  unsigned int vec = 0;
  for (;;) {
    if (stream->buf.in_pos == stream->buf.in_size) {
      // The next segment; the stream must end before the input does.
      struct bio_vec *bv = nullptr;
      while (vec < bio->vec_count && length > 0) {
        bv = &bio->vecs[vec++];
        // Segments wholly before the offset are skipped: with 4096-byte segments and offset 5000,
        // the first is passed, offset becomes 904, and the second gives at most 3192 bytes.
        if (offset < (int)bv->bv_len) break;
        offset -= (int)bv->bv_len;
        bv = nullptr;
      }
      if (!bv || length <= 0) {
        error = -EIO;
        break;
      }
      int avail = min(length, (int)bv->bv_len - offset);
      stream->buf.in = (const u8 *)page_address(bv->bv_page) + bv->bv_offset + offset;
      stream->buf.in_size = (size_t)avail;
      stream->buf.in_pos = 0;
      length -= avail;
      offset = 0;
    }
    if (stream->buf.out_pos == stream->buf.out_size) {
      u8 *next = (u8 *)squashfs_actor_advance(actor);
      // With no page left the full buffer stays in place. The decoder can still take in the end of
      // the stream, which produces no output; if it has more data to write, it stops making
      // progress and returns an error.
      if (next) {
        stream->buf.out = next;
        stream->buf.out_pos = 0;
        produced += SQUASHFS_PAGE_SIZE;
      }
    }
    enum xz_ret ret = xz_dec_run(stream->state, &stream->buf);
    if (ret == XZ_STREAM_END) break;
    if (ret != XZ_OK) {
      error = -EIO;
      break;
    }
  }
  squashfs_actor_end(actor);
  // produced counts the pages already left behind and out_pos the current one: two full pages give
  // 4096 + 4096.
  return error ? error : produced + (int)stream->buf.out_pos;
}

} // namespace

const struct squashfs_compressor_ops squashfs_xz_ops = {
    xz_stream_init, xz_parse_options, xz_stream_free, xz_decompress, SQUASHFS_XZ, "xz", 1,
};
