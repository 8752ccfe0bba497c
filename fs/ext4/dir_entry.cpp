// ext4 directory entries on their blocks: the listing type of an entry, the
// one routine that decides whether an entry can be trusted, and the checksum
// tail of leaf blocks.
#include "ext4.h"
#include "ext4_dir.h"

#include "nolvo/buffer_head.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/string.h"

namespace {

// Indexed by the on-disk type code, so the order matters: code 2 yields DT_DIR, which is 4.
constexpr unsigned char dtype_of_code[EXT4_FT_MAX] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR,
                                                      DT_BLK,     DT_FIFO, DT_SOCK, DT_LNK};
// User space sees these numbers in directory listings, so they must not drift.
static_assert(DT_REG == 8 && DT_DIR == 4 && DT_CHR == 2 && DT_BLK == 6 && DT_FIFO == 1 && DT_SOCK == 12 &&
              DT_LNK == 10);

}  // namespace

// Without the filetype feature the byte does not hold a type. Codes beyond the table also become
// DT_UNKNOWN instead of indexing past its end.
unsigned char ext4_filetype_to_dtype(const struct super_block *sb, u8 file_type) {
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FILETYPE) || file_type >= EXT4_FT_MAX) return DT_UNKNOWN;
  return dtype_of_code[file_type];
}

// Returns 0 for a usable entry and 1 after reporting a bad one. The caller must make sure that the
// fixed part of the entry lies inside the buffer, since it is read at once. The tests use the
// distance from buf; offset serves the message alone.
int __ext4_check_dir_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
                           const struct ext4_disk_dir_entry *de, struct buffer_head *bh, const char *buf,
                           int size, unsigned int offset) {
  const char *error_msg = nullptr;
  const int rlen = de->rec_len;
  const long next_offset = ((const char *)de - buf) + rlen;
  // The first failing test names the error. An entry must end exactly at the block end or leave
  // room for a minimal record of 12 bytes: in 4096 bytes, an end at 4084 or 4096 passes and 4088
  // does not.
  if (rlen < (int)ext4_dir_rec_len(1))
    error_msg = "rec_len is smaller than minimal";
  else if (rlen % 4 != 0)
    error_msg = "rec_len % 4 != 0";
  else if (rlen < (int)ext4_dir_rec_len(de->name_len))
    error_msg = "rec_len is too small for name_len";
  else if (next_offset > size)
    error_msg = "directory entry overrun";
  else if (next_offset > size - (long)ext4_dir_rec_len(1) && next_offset != size)
    error_msg = "directory entry too close to block end";
  else if (de->inode > EXT4_SB(dir->i_sb)->s_disk_super->s_inode_count)
    error_msg = "inode out of bounds";
  else
    return 0;
  // With an open file the report goes through it; otherwise the directory inode is named.
  if (filp)
    ext4_report_file_error(filp, function, line, bh ? bh->b_blocknr : 0,
                           "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, name_len=%d, size=%d",
                           error_msg, offset, de->inode, rlen, de->name_len, size);
  else
    ext4_report_inode_error(dir, function, line, bh ? bh->b_blocknr : 0, 0,
                            "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, name_len=%d, size=%d",
                            error_msg, offset, de->inode, rlen, de->name_len, size);
  return 1;
}

int ext4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size) {
  const char *area = (const char *)buf;
  const char *top = area + buf_size;
  const char *p = area;
  while (p < top) {
    // A record whose fixed part would cross the end is an overrun too.
    if (top - p < (long)sizeof(struct ext4_disk_dir_entry)) return -EFSCORRUPTED;
    const auto *de = (const struct ext4_disk_dir_entry *)p;
    if (__ext4_check_dir_entry("ext4_check_all_de", __LINE__, dir, nullptr, de, bh, area, buf_size,
                               (unsigned int)(p - area)))
      return -EFSCORRUPTED;
    // The check above guarantees at least a minimal record length, so the walk moves forward and
    // ends. An empty area passes.
    p += de->rec_len;
  }
  return p == top ? 0 : -EFSCORRUPTED;
}

// ---- the leaf-block checksum tail --------------------------------------------------------------------

void ext4_dir_tail_init(struct ext4_disk_dir_tail *t, unsigned int blocksize) {
  (void)blocksize;
  // The zeroed inode and name length make the tail look like an unused record, so directory walks
  // step over it.
  memset(t, 0, sizeof(*t));
  t->det_rec_len = sizeof(*t);
  t->det_reserved_ft = EXT4_FT_DIR_CSUM;
}

// Returns a pointer into the block itself, or nullptr when its last bytes are not a tail.
struct ext4_disk_dir_tail *ext4_dirblock_tail(struct inode *inode, const struct buffer_head *bh) {
  const unsigned int blocksize = inode->i_sb->s_blocksize;
  auto *t = (struct ext4_disk_dir_tail *)(bh->b_bytes + blocksize - sizeof(struct ext4_disk_dir_tail));
  u32 head;
  memcpy(&head, (const char *)t + 4, 4);
  // One comparison covers the record length (the low half, 0x000C, is 12), the zero byte and the
  // type code, as ext4_dir_tail_init writes them.
  if (t->det_reserved_zero1 || head != 0xDE00000Cu) return nullptr;
  return t;
}

// The seed belongs to the inode, so the same bytes in another directory's block give a different
// sum.
u32 ext4_dirblock_csum(struct inode *inode, const void *dirent, int size) {
  return ext4_chksum(EXT4_SB(inode->i_sb), EXT4_I(inode)->i_checksum_seed, dirent, (size_t)size);
}

namespace {
// Reported under the caller's name and line: the verify or the store.
void warn_no_tail(struct inode *inode, const char *func, unsigned int line) {
  ext4_report_inode_warning(inode, func, line, "No space for directory leaf checksum. Please run e2fsck -D.");
}
}  // namespace

// Returns 1 for a match or when the feature is off, and 0 for a mismatch or a missing tail. The
// sum covers the bytes before the tail: 4084 of a 4096-byte block.
int ext4_dirblock_csum_verify(struct inode *inode, struct buffer_head *bh) {
  if (!ext4_has_metadata_csum(inode->i_sb)) return 1;
  struct ext4_disk_dir_tail *t = ext4_dirblock_tail(inode, bh);
  if (!t) {
    warn_no_tail(inode, __func__, __LINE__);
    return 0;
  }
  return t->det_checksum == ext4_dirblock_csum(inode, bh->b_bytes, (int)((char *)t - bh->b_bytes)) ? 1 : 0;
}

void ext4_dirblock_csum_set(struct inode *inode, struct buffer_head *bh) {
  if (!ext4_has_metadata_csum(inode->i_sb)) return;
  struct ext4_disk_dir_tail *t = ext4_dirblock_tail(inode, bh);
  if (!t) {
    warn_no_tail(inode, __func__, __LINE__);
    // A block without a tail keeps its contents, and a later verify will reject it.
    return;
  }
  t->det_checksum = ext4_dirblock_csum(inode, bh->b_bytes, (int)((char *)t - bh->b_bytes));
}

// The checksum is stored before the block is handed to the journal, so both travel together;
// entries changed after this call need another one.
int ext4_handle_dirty_dirblock(handle_t *handle, struct inode *inode, struct buffer_head *bh) {
  ext4_dirblock_csum_set(inode, bh);
  return ext4_handle_dirty_metadata(handle, inode, bh);
}
