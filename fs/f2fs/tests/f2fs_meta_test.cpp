// f2fs pieces on a made-up instance: the message printer, the mount-option
// table parsed and shown back with its checks, the checkpoint's bitmap fit
// check, block-address checks by kind, metadata reads with retries, SIT
// adjustments and the segment states they lead to, summary and journal
// arithmetic, and writes merged into bios on a RAM disk (with their flags and
// lifetime hints, and the failed writes that halt checkpoints).
#include "../f2fs.h"
#include "crypto/hash.h"
#include "nolvo/bio.h"
#include "nolvo/bitops.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/cred.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mempool.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/user_namespace.h"
#include "nolvo/writeback.h"
#include "../../../block/tests/test_disk.h"
#include "f2fs_detached_meta.h"


namespace {

// One capture buffer serves all the cases here. A case brackets the call under test with start()
// and stop(), then searches the text with has(). Rows that expect silence rely on start() dropping
// what an earlier row logged.
ktest_capture_buffer<8192> log;

// A 64 MiB volume's geometry: 31 segments from block 512, the main area of 24 from block 4096.
struct made_fs {
  f2fs_instance fs;
  f2fs_disk_super sb;
  // Allocated apart from the struct as a whole zeroed block, because the checkpoint's bitmaps are
  // addressed beyond its fixed fields, up to the block's end.
  f2fs_disk_checkpoint *cp;
  f2fs_segment_manager sm;
  f2fs_sit_table sit;
  f2fs_free_segmap free;
  f2fs_dirty_seglist dirty;
  f2fs_curseg cursegs[NR_CURSEG];
  f2fs_segment_entry entries[24];
  // Three validity maps for each of the 24 main segments. A map has one bit per block, so 512
  // blocks take 64 bytes.
  u8 maps[24 * 3 * 64];
  u8 scratch[64];
  // One word per bitmap is enough while the main area has at most as many segments as an unsigned
  // long has bits. A larger made-up volume needs longer arrays here, not just new counts in
  // make_fs.
  unsigned long dirty_bits[8][1], free_bits[1], sec_bits[1], dirty_sec[1], victim[1], entry_bits[1];
};

// Builds a mounted-looking instance without a disk: the superblock, checkpoint and segment tables
// are filled in by hand, and cases that do I/O set fs.bdev afterwards. What is not set stays zero
// from kzalloc, so no block is live and no segment is dirty at the start. The result goes back
// through free_fs.
made_fs *make_fs(u32 features = 0) {
  made_fs *m = (made_fs *)kzalloc(sizeof(made_fs), GFP_KERNEL);
  m->cp = (f2fs_disk_checkpoint *)kzalloc(BLKSIZE, GFP_KERNEL);
  f2fs_instance *fs = &m->fs;
  f2fs_disk_super *sb = &m->sb;
  sb->magic = SUPER_MAGIC;
  sb->features = features;
  sb->block_count = 16384;
  // The areas add up to this count: 2 checkpoint + 2 SIT + 2 NAT + 1 SSA + 24 main = 31 segments.
  // With the 512 blocks in front, 512 + 31 * 512 = 16384, the block count above.
  sb->segment_count = 31;
  sb->cp_segment_count = 2;
  sb->sit_segment_count = 2;
  sb->nat_segment_count = 2;
  sb->ssa_segment_count = 1;
  sb->main_segment_count = 24;
  sb->total_sections = 24;
  sb->segs_per_sec = 1;
  sb->secs_per_zone = 1;
  // Each area starts where the one before it ends: 512 + 2 * 512 = 1536 for SIT, then 2560 for
  // NAT, 3584 for SSA and 4096 for main. Several cases use these addresses as literal numbers, so
  // moving an area means changing their tables too.
  sb->segment0_blkaddr = sb->cp_blkaddr = 512;
  sb->sit_blkaddr = 1536;
  sb->nat_blkaddr = 2560;
  sb->ssa_blkaddr = 3584;
  sb->main_blkaddr = 4096;
  // The instance points back into the same allocation, so it must not be copied or outlive the
  // made_fs that holds it.
  fs->super_record = sb;
  fs->cp_image = m->cp;
  strscpy(fs->devname, "made", sizeof(fs->devname));
  fs->checksum_driver = crypto_alloc_shash("crc32", 0, 0);
  spin_lock_init(&fs->cp_flags_lock);
  // The geometry is derived from the superblock, so this has to follow the assignments above. A
  // case that changes the superblock later has to call it again, as t_bitmaps_fit does.
  f2fs_init_geometry(fs);
  f2fs_default_options(fs);
  f2fs_detached_meta::attach(fs);
  init_waitqueue_head(&fs->cp_wait);

  f2fs_segment_manager *sm = &m->sm;
  fs->sm = sm;
  sm->sit = &m->sit;
  sm->free = &m->free;
  sm->dirty = &m->dirty;
  sm->cursegs = m->cursegs;
  // The segment manager keeps its own copies of the layout, which must agree with the superblock
  // fields set above.
  sm->seg0_blkaddr = 512;
  sm->main_blkaddr = 4096;
  sm->ssa_blkaddr = 3584;
  sm->segment_count = 31;
  sm->main_segments = 24;
  m->sit.sentries = m->entries;
  m->sit.sit_base_addr = 1536;
  m->sit.dirty_sentries_bitmap = m->entry_bits;
  m->sit.tmp_map = m->scratch;
  init_rwsem(&m->sit.sentry_lock);
  for (u32 s = 0; s < 24; s++) {
    // Each segment owns 192 consecutive bytes of maps: live, then checkpointed, then discard.
    // Segment 3 has them at offsets 576, 640 and 704.
    m->entries[s].live_map = m->maps + s * 192;
    m->entries[s].ckpt_map = m->maps + s * 192 + 64;
    m->entries[s].discard_map = m->maps + s * 192 + 128;
  }
  m->free.start_segno = 7;  // (4096 - 512) / 512
  m->free.free_segmap = m->free_bits;
  m->free.free_secmap = m->sec_bits;
  // The 24 low bits stand for the 24 main segments. free_segments stays 0 to match, which
  // t_sit_adjust checks after emptying a segment.
  m->free_bits[0] = m->sec_bits[0] = 0xffffffu;  // all in use
  for (u32 i = 0; i < 8; i++) m->dirty.dirty_segmap[i] = m->dirty_bits[i];
  m->dirty.dirty_secmap = m->dirty_sec;
  m->dirty.victim_secmap = m->victim;
  mutex_init(&m->dirty.seglist_lock);
  // Zero is a valid segment number, so logs left zeroed would all claim segment 0 as their current
  // one. Cases that need a current segment assign it themselves.
  for (u32 i = 0; i < NR_CURSEG; i++) m->cursegs[i].segno = NULL_SEGNO;
  return m;
}

// Releases what make_fs allocated together with the alignment pool and the merge slots. Many cases
// set up neither of those two, so both teardown calls have to accept an instance without them.
// Cases with a disk call this before they close the device.
void free_fs(made_fs *m) {
  f2fs_detached_meta::detach(&m->fs);
  f2fs_io_align_pool_teardown(&m->fs);
  f2fs_destroy_write_io(&m->fs);
  crypto_free_shash(m->fs.checksum_driver);
  kfree(m->cp);
  kfree(m);
}

// ---- messages ------------------------------------------------------------------------------------

void t_printer(struct ktest *t) {
  // The second message carries its level as a prefix of the format string, a \001 byte and a
  // digit. The printer has to take it off before it puts the volume name in front; otherwise the
  // byte would end up in the middle of the line, which the last check looks for.
  made_fs *m = make_fs();
  log.start();
  f2fs_sb_printk(&m->fs, "plain %d", 1);
  f2fs_sb_printk(&m->fs, KERN_ERR "with level %s", "err");
  log.stop();
  KT_EXPECT_TRUE(t, log.has("F2FS-fs (made): plain 1\n"));
  KT_EXPECT_TRUE(t, log.has("F2FS-fs (made): with level err\n"));
  KT_EXPECT_FALSE(t, log.has("\001"));
  free_fs(m);
}

// ---- options ---------------------------------------------------------------------------------------

struct opt_case {
  // One mount attempt: the option text, the superblock features and the read-only flag go in, and
  // the return value and one piece of text are compared. A null piece means that just the return
  // value is checked.
  const char *text;
  u32 features;
  bool read_only;
  int err;
  const char *shown;  // a piece of the shown text, or the message printed
};

// The leading comma in the expected pieces pins the start of an option, so that heap is not found
// inside no_heap. io_bits is a power of two in blocks: 9 gives 512, past the limit of 256, and 2
// gives 4 blocks of 4 KiB, the 16KB of the message. For a repeated reserve_root the first value
// stays. resuid=4294967295 is 2^32 - 1, which prints as -1 and is refused.
const opt_case opt_cases[] = {
    {"", 0, false, 0,
     ",background_gc=on,discard,no_heap,user_xattr,inline_xattr,inline_data,inline_dentry,flush_merge,"
     "extent_cache,mode=adaptive,active_logs=6,alloc_mode=default,fsync_mode=posix"},
    {"background_gc=off,,heap,nodiscard,noinline_data", 0, false, 0,
     ",background_gc=off,nodiscard,heap,user_xattr,inline_xattr,noinline_data,"},
    {"background_gc=sometimes", 0, false, -EINVAL, nullptr},
    {"active_logs=3", 0, false, -EINVAL, nullptr},
    {"whint_mode=fs-based,active_logs=4", 0, false, 0, ",active_logs=4,alloc_mode"},
    {"whint_mode=fs-based", 0, false, 0, ",whint_mode=fs-based,"},
    {"io_bits=9", 0, false, -EINVAL, "Not support 512, larger than 256"},
    {"io_bits=0", 0, false, -EINVAL, "Not support 1, larger than 256"},
    {"io_bits=2", 0, false, -EINVAL, "Should set mode=lfs with 16KB-sized IO"},
    {"mode=lfs,io_bits=2", 0, false, 0, ",mode=lfs,active_logs=6,io_bits=2,"},
    {"reserve_root=100,reserve_root=200", 0, false, 0, ",reserve_root=100,resuid=0,resgid=0"},
    {"checkpoint=disable:101%", 0, false, -EINVAL, nullptr},
    {"checkpoint=disable:50%", 0, false, 0, ",checkpoint=disable:0,"},
    {"checkpoint=disable:77", 0, false, 0, ",checkpoint=disable:77,"},
    {"checkpoint=disable,mode=lfs", 0, false, -EINVAL, "LFS not compatible with checkpoint=disable"},
    {"inline_xattr_size=5,inline_xattr", FEAT_EXTRA_ATTR | FEAT_FLEXIBLE_INLINE_XATTR, false, -EINVAL,
     "inline xattr size is out of range: 6 ~ 903"},
    {"inline_xattr_size=60", FEAT_EXTRA_ATTR | FEAT_FLEXIBLE_INLINE_XATTR, false, 0, ",inline_xattr_size=60,"},
    {"inline_xattr_size=60", 0, false, -EINVAL, "extra_attr or flexible_inline_xattr feature is off"},
    {"inline_xattr_size=60,noinline_xattr", FEAT_EXTRA_ATTR | FEAT_FLEXIBLE_INLINE_XATTR, false, -EINVAL,
     "inline_xattr_size option should be set with inline_xattr option"},
    {"norecovery", 0, false, -EINVAL, nullptr},
    {"norecovery", 0, true, 0, ",norecovery,"},
    {"acl,noacl,quota,usrjquota=,jqfmt=vfsv1,inlinecrypt,compress_log_size=2,fault_type=1", 0, false, 0,
     "quota operations not supported"},
    {"test_dummy_encryption=v2", 0, false, 0, "Test dummy encryption mount option ignored"},
    {"fsync_mode=strict,alloc_mode=reuse,atgc,fastboot,nobarrier,data_flush", 0, false, 0,
     ",nobarrier,fastboot,extent_cache,data_flush,mode=adaptive,active_logs=6,alloc_mode=reuse,fsync_mode=strict,atgc"},
    {"whatever=1", 0, false, -EINVAL, "Unrecognized mount option \"whatever=1\" or missing value"},
    {"active_logs=", 0, false, -EINVAL, "Unrecognized mount option \"active_logs=\" or missing value"},
    {"resuid=4294967295", 0, false, -EINVAL, "Invalid uid value -1"},
    {"", FEAT_QUOTA_INO, false, -EINVAL, "Filesystem with quota feature cannot be mounted RDWR without CONFIG_QUOTA"},
    {"", FEAT_QUOTA_INO, true, 0, nullptr},
    {"", FEAT_PRJQUOTA, false, -EINVAL, "project quota feature"},
    {"", FEAT_CASEFOLD, true, -EINVAL, "casefold feature cannot be mounted without CONFIG_UNICODE"},
    {"", FEAT_BLKZONED, true, -EINVAL, "Zoned block device support is not enabled"},
    {"mode=adaptive", FEAT_BLKZONED, true, -EINVAL, "adaptive mode is not allowed with zoned block device feature"},
    {"nodiscard", FEAT_BLKZONED, true, -EINVAL, "discard is required for zoned block devices"},
    {"flush_merge", 0, true, 0, ",inline_dentry,extent_cache"},  // not shown read-only
};

// Runs each row on a fresh instance, since options and features would otherwise carry over from
// one row to the next.
void t_options(struct ktest *t) {
  static char shown[512];
  for (const auto &c : opt_cases) {
    made_fs *m = make_fs(c.features);
    f2fs_default_options(&m->fs);
    log.start();
    int err = f2fs_parse_options(&m->fs, c.text, false, c.read_only);
    log.stop();
    // Options are shown even after a refused parse, so that the note of a failing row has both
    // texts.
    f2fs_show_options(&m->fs, shown, sizeof(shown), c.read_only);
    bool ok = KT_EXPECT_EQ(t, err, c.err);
    // The piece may be in either text: accepted options turn up in the shown line, refusals and
    // ignored options in the log. A row with error 0 can therefore still expect a message.
    if (c.shown) ok &= KT_EXPECT_TRUE(t, strstr(shown, c.shown) || log.has(c.shown));
    if (!ok) ktest_note("\"%s\": %s | %s", c.text, shown, log.buf);
    free_fs(m);
  }
}

// No text at all makes no checks; a remount keeps what the defaults leave alone.
void t_options_absent_and_remount(struct ktest *t) {
  // The option table has rows where these features are refused once a text is parsed. A result of
  // 0 for a null text means the parser returns before its feature checks.
  made_fs *m = make_fs(FEAT_QUOTA_INO | FEAT_BLKZONED);
  KT_EXPECT_EQ(t, f2fs_parse_options(&m->fs, nullptr, false, false), 0);
  free_fs(m);

  static char shown[512];
  m = make_fs();
  // A remount is played as parse, defaults, parse with the remount flag. The defaults do not clear
  // fastboot, so it is still shown at the end, while whint_mode is back at its default and
  // disappears from the line.
  KT_EXPECT_EQ(t, f2fs_parse_options(&m->fs, "fastboot,whint_mode=user-based", false, false), 0);
  f2fs_default_options(&m->fs);
  KT_EXPECT_EQ(t, f2fs_parse_options(&m->fs, "discard", true, false), 0);
  f2fs_show_options(&m->fs, shown, sizeof(shown), false);
  KT_EXPECT_TRUE(t, strstr(shown, ",fastboot,") != nullptr);
  KT_EXPECT_TRUE(t, strstr(shown, "whint_mode") == nullptr);
  free_fs(m);

  m = make_fs();
  // The defaults put the mode back but leave io_bits at 2. The remount text names neither, so the
  // combination check runs on adaptive mode with 4-block I/O and refuses it, just as a first mount
  // with io_bits=2 alone is refused.
  KT_EXPECT_EQ(t, f2fs_parse_options(&m->fs, "mode=lfs,io_bits=2", false, false), 0);
  f2fs_default_options(&m->fs);
  log.start();
  KT_EXPECT_EQ(t, f2fs_parse_options(&m->fs, "discard", true, false), -EINVAL);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Should set mode=lfs with 16KB-sized IO"));
  free_fs(m);
}

// resuid and resgid name ids of the caller's user namespace; they are kept and shown as the initial
// namespace's, and an id the namespace does not map is refused.
void t_options_reserve_ids(struct ktest *t) {
  // These credentials are a private copy that gets a new user namespace. The task keeps its own
  // until override_creds below, so the id maps are written from outside the new namespace.
  struct cred *inside = prepare_creds();
  KT_ASSERT_TRUE(t, inside != nullptr);
  KT_ASSERT_EQ(t, userns_create(inside), 0);
  static const enum id_map_kind kinds[] = {ID_MAP_UID, ID_MAP_GID};
  // The map has a single entry: id 0 inside is id 1000 outside, for a length of 1. So resuid=0 is
  // kept as 1000, and 5 has no mapping. The text resgid=1000 is refused as well, because 1000 is a
  // number of the outer namespace and not one known inside.
  static const char map[] = "0 1000 1\n";
  for (enum id_map_kind kind : kinds) {
    // Each map file is written from its own start, so the position begins at 0 for both kinds.
    s64 pos = 0;
    KT_ASSERT_EQ(t, id_map_write(inside->userns, kind, current_cred(), map, strlen(map), &pos), (long)strlen(map));
  }
  static const struct {
    const char *text;
    int err;
    const char *shown;  // a piece of the shown text, or the message printed
  } cases[] = {
      {"reserve_root=8,resuid=0,resgid=0", 0, ",reserve_root=8,resuid=1000,resgid=1000"},
      {"resuid=5", -EINVAL, "Invalid uid value 5"},
      {"resgid=1000", -EINVAL, "Invalid gid value 1000"},
  };
  static char shown[512];
  // Parsing and showing both run as the inner user. That the shown ids still read 1000 proves that
  // they are printed in the initial namespace's terms and not translated back for the caller.
  const struct cred *saved = override_creds(inside);
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    log.start();
    const int err = f2fs_parse_options(&m->fs, c.text, false, false);
    log.stop();
    f2fs_show_options(&m->fs, shown, sizeof(shown), false);
    bool ok = KT_EXPECT_EQ(t, err, c.err);
    ok &= KT_EXPECT_TRUE(t, strstr(shown, c.shown) || log.has(c.shown));
    if (!ok) ktest_note("\"%s\": %s | %s", c.text, shown, log.buf);
    free_fs(m);
  }
  // The task has to go back to its own credentials before the private copy is dropped, since until
  // then it is running on that copy.
  revert_creds(saved);
  abort_creds(inside);
}

// ---- the checkpoint's bitmaps -------------------------------------------------------------------------

struct fit_case {
  // Sizes are in segments for SIT and NAT and in blocks for the payload; crc_offset is the byte
  // position of the checksum word in the checkpoint block.
  u32 flags, payload, sit_segs, nat_segs, crc_offset;
  bool refused;
};

// Bitmap bytes: 32 per SIT or NAT segment.
const fit_case fit_cases[] = {
    {0, 0, 2, 2, 4092, false},              // 192 + 64 + 64
    {0, 0, 2, 120, 4092, true},             // 192 + 64 + 3840 = 4096: past the checksum word
    {0, 0, 2, 118, 4092, false},            // 192 + 64 + 3776 = 4032
    {0, 0, 2, 250, 4092, true},             // the large NAT without a payload
    {0, 0, 2, 2, 300, true},                // the bitmaps run over the checksum word
    {0, 1, 2, 120, 4092, false},            // NAT at 192 (3840), SIT in the payload
    {0, 1, 2, 124, 4092, true},             // NAT 3968 runs past 4092
    {0, 1, 260, 2, 4092, true},             // SIT 8320 > one payload block
    {0, 2, 250, 2, 4092, false},            // SIT 8000 in two payload blocks
    {CP_LARGE_NAT_BITMAP, 0, 2, 120, 192, true},   // 196 + 3840 + 64 > 4096
    {CP_LARGE_NAT_BITMAP, 1, 2, 246, 192, false},  // 196 + 7872 + 64 <= 8192
    {CP_LARGE_NAT_BITMAP, 1, 6, 246, 192, true},   // 196 + 7872 + 192 > 8192
};

// Fills in a checkpoint that passes the other checks of f2fs_check_checkpoint, then varies just
// the bitmap sizes and their surroundings. If an accepted row starts to fail, one of the fixed
// values below may no longer satisfy some unrelated check.
void t_bitmaps_fit(struct ktest *t) {
  for (const auto &c : fit_cases) {
    made_fs *m = make_fs();
    f2fs_disk_super *sb = &m->sb;
    sb->sit_segment_count = c.sit_segs;
    sb->nat_segment_count = c.nat_segs;
    // The total has to cover all areas: 2 checkpoint segments, the row's SIT and NAT, 1 SSA and a
    // tail of 40, which is room enough for the 24 main segments. For the first row that is 2 + 2 +
    // 2 + 1 + 40 = 47.
    sb->segment_count = 2 + c.sit_segs + c.nat_segs + 1 + 40;
    sb->main_segment_count = 24;
    sb->cp_payload = c.payload;
    // make_fs worked out the geometry for its own superblock, so it is computed again for the
    // sizes just stored.
    f2fs_init_geometry(&m->fs);
    f2fs_disk_checkpoint *cp = m->cp;
    cp->reserved_segment_count = 13;
    cp->overprovision_segment_count = 16;
    cp->user_block_count = 4096;
    for (u32 i = 0; i < 3; i++) {
      // The six logs get six different segments, 0 to 2 for nodes and 3 to 5 for data, all inside
      // the main area.
      cp->node_log_segno[i] = i;
      cp->data_log_segno[i] = 3 + i;
    }
    cp->sit_bitmap_bytes = c.sit_segs * 32;
    cp->nat_bitmap_bytes = c.nat_segs * 32;
    // The summaries start after the checkpoint block and its payload blocks, so a payload of 2
    // puts them at block 3 of the pack.
    cp->cp_pack_start_sum = 1 + c.payload;
    cp->crc_offset = c.crc_offset;
    cp->cp_flags = c.flags;
    log.start();
    int bad = f2fs_check_checkpoint(&m->fs);
    log.stop();
    // The return value alone would not tell which check refused the checkpoint. The message ties
    // the refusal to the bitmap check, and the state bit shows that fsck is asked for in the
    // refused rows and not in the others.
    bool ok = KT_EXPECT_EQ(t, bad, c.refused ? 1 : 0) &&
              KT_EXPECT_EQ(t, log.has("Checkpoint bitmaps out of the pack"), c.refused) &&
              KT_EXPECT_EQ(t, f2fs_is_state(&m->fs, SBI_NEED_FSCK), c.refused);
    if (!ok) ktest_note("flags %x payload %u sit %u nat %u crc %u: %s", c.flags, c.payload, c.sit_segs, c.nat_segs,
                        c.crc_offset, log.buf);
    free_fs(m);
  }
}

// ---- block addresses ------------------------------------------------------------------------------------

void t_block_address_kinds(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  // The maps count from the top bit of each byte, so 0x80 is the first block of the segment. Its
  // neighbour 4097 stays dead, and the two give the rows below their live and dead samples.
  m->entries[0].live_map[0] = 0x80;  // block 4096 live
  // The DATA kinds differ in how they treat the live map. For a dead block, ENHANCE complains and
  // fails while ENHANCE_UPDATE and ENHANCE_READ fail silently. For a live block, ENHANCE_UPDATE
  // complains but still returns true. The META_SIT rows pass an index of a SIT block and not a
  // volume address, which is why 0 is good there.
  struct row {
    u32 addr;
    blkaddr_kind kind;
    bool result;
    const char *msg;  // or null: silent
    bool fsck;
  } rows[] = {
      {4096, DATA_GENERIC, true, nullptr, false},
      {4095, DATA_GENERIC, false, "access invalid blkaddr:4095", true},
      {4096 + 24 * 512, DATA_GENERIC, false, "access invalid blkaddr:16384", true},
      {4097, DATA_GENERIC_ENHANCE_UPDATE, false, nullptr, false},
      {4096, DATA_GENERIC_ENHANCE_UPDATE, true, "Inconsistent error blkaddr:4096, sit bitmap:1", true},
      {4097, DATA_GENERIC_ENHANCE, false, "Inconsistent error blkaddr:4097, sit bitmap:0", true},
      {4097, DATA_GENERIC_ENHANCE_READ, false, nullptr, false},
      {4096, DATA_GENERIC_ENHANCE, true, nullptr, false},
      {512, META_GENERIC, true, nullptr, false},
      {4096, META_GENERIC, false, nullptr, false},
      {511, META_GENERIC, false, nullptr, false},
      {3584, META_SSA, true, nullptr, false},
      {3583, META_SSA, false, nullptr, false},
      {0, META_SIT, true, nullptr, false},
      {1, META_SIT, false, nullptr, false},  // 24 segments fit one SIT block
      {4096, META_POR, true, nullptr, false},
      {512, META_CP, true, nullptr, false},
      {1536, META_CP, false, nullptr, false},
      {12345, META_NAT, true, nullptr, false},
  };
  for (const auto &r : rows) {
    // The state bit stays set once raised, so it is cleared before each row; otherwise one bad
    // address would make the later rows seem to ask for fsck.
    f2fs_clear_state(fs, SBI_NEED_FSCK);
    log.start();
    bool v = f2fs_check_block_address(fs, r.addr, r.kind);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, v, r.result) && KT_EXPECT_EQ(t, f2fs_is_state(fs, SBI_NEED_FSCK), r.fsck);
    if (r.msg) ok &= KT_EXPECT_TRUE(t, log.has(r.msg));
    else ok &= KT_EXPECT_FALSE(t, log.has("F2FS-fs"));
    if (!ok) ktest_note("%u kind %u: %s", r.addr, r.kind, log.buf);
  }
  // Pack 2 current: its range starts 512 blocks later.
  fs->current_pack = 2;
  // Pack 1 covers blocks 512 to 1023 and pack 2 begins at 1024, so the address accepted in the
  // table is now refused.
  KT_EXPECT_FALSE(t, f2fs_check_block_address(fs, 512, META_CP));
  KT_EXPECT_TRUE(t, f2fs_check_block_address(fs, 1024, META_CP));
  free_fs(m);
}

// ---- metadata reads ----------------------------------------------------------------------------------------

void t_meta_read_retries(struct ktest *t) {
  static struct test_disk td;
  // The size is in 512-byte sectors: 8192 sectors are 1024 blocks, enough for block 600, which
  // lies in the checkpoint area.
  KT_ASSERT_EQ(t, test_disk_init(&td, "tf2fsm", 8192), 0);
  struct bdev *bdev = test_disk_open(&td, BDEV_MODE_READ | BDEV_MODE_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  made_fs *m = make_fs();
  m->fs.bdev = bdev;
  // A pattern put straight into the disk's memory: finding it in the page afterwards proves that
  // the retried read fetched the block and did not return an empty page.
  memset(test_disk_data(&td, 600 * 8), 0x6b, BLKSIZE);
  // Two injected failures are within the retry budget, so the call succeeds and checkpoints go on.
  f2fs_meta_fail_reads(&m->fs, 2, -EIO);
  struct page *mp = f2fs_read_meta_page_or_stop(&m->fs, 600);
  KT_ASSERT_TRUE(t, !IS_ERR(mp));
  KT_EXPECT_EQ(t, (u8)f2fs_meta_bytes(mp)[100], 0x6bu);
  f2fs_put_meta_page(mp);
  KT_EXPECT_FALSE(t, f2fs_checkpoint_error(&m->fs));
  // Nine failures outlast the retries. The caller then gets the error, and checkpoints are
  // stopped.
  f2fs_meta_fail_reads(&m->fs, 9, -EIO);
  KT_EXPECT_EQ(t, PTR_ERR(f2fs_read_meta_page_or_stop(&m->fs, 600)), -EIO);
  KT_EXPECT_TRUE(t, f2fs_checkpoint_error(&m->fs));
  // The stop is a flag in the checkpoint image. Without clearing it here, the last check would
  // pass on what the -EIO run left behind.
  m->cp->cp_flags = 0;
  // One -ENOMEM is enough to fail the call, unlike the two -EIO above, so this error is not
  // retried.
  f2fs_meta_fail_reads(&m->fs, 1, -ENOMEM);
  KT_EXPECT_EQ(t, PTR_ERR(f2fs_read_meta_page_or_stop(&m->fs, 600)), -ENOMEM);
  KT_EXPECT_TRUE(t, f2fs_checkpoint_error(&m->fs));
  f2fs_meta_fail_reads(&m->fs, 0, 0);
  free_fs(m);
  // The per-CPU buffer caches can still hold references to buffers of this device, so they are
  // emptied before it is closed and the disk removed.
  invalidate_bh_lrus();
  blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&td);
}

// Write-back that leaves the metadata to the checkpoint counts every dirty metadata page as skipped,
// and writes nothing.
void t_meta_writepages_skips(struct ktest *t) {
  struct row {
    enum writeback_sync_mode mode;
    bool recovery, cp_held;
    int dirty;
  } rows[] = {
      {SYNC_NO_WAIT, false, false, 5},  // fewer than 2048 dirty pages
      {SYNC_ALL, true, false, 3000},    // roll-forward running
      {SYNC_ALL, false, true, 7},       // a checkpoint holds cp_mutex
  };
  for (const auto &r : rows) {
    made_fs *m = make_fs();
    f2fs_instance *fs = &m->fs;
    mutex_init(&fs->cp_mutex);
    // No dirty page exists; the counter is simply set. That is enough, because the skip path reads
    // the count and touches no page. In the recovery row it is 3000, above the 2048 limit, so too
    // few pages cannot be the reason for that skip.
    atomic_set(&fs->page_counts[F2FS_DIRTY_META], r.dirty);
    if (r.recovery) f2fs_set_state(fs, SBI_POR_DOING);
    // The mutex is held by the very thread that calls the write-back, so the function has to try
    // the lock and give up. Waiting for it would hang the case.
    if (r.cp_held) mutex_lock(&fs->cp_mutex);
    struct writeback_request wbc = {};
    wbc.mode = r.mode;
    wbc.pages_to_write = 100;
    // Starting at 1 shows that the skipped pages are added to the field and do not replace it: 1 +
    // 5 = 6 in the first row.
    wbc.pages_redirtied = 1;
    bool ok = KT_EXPECT_EQ(t, f2fs_meta_writepages(fs->meta_mapping, &wbc), 0) &&
              KT_EXPECT_EQ(t, wbc.pages_redirtied, 1 + r.dirty) && KT_EXPECT_EQ(t, wbc.pages_to_write, 100);
    if (!ok) ktest_note("mode %u recovery %u held %u", r.mode, r.recovery, r.cp_held);
    if (r.cp_held) mutex_unlock(&fs->cp_mutex);
    atomic_set(&fs->page_counts[F2FS_DIRTY_META], 0);
    free_fs(m);
  }
}

// ---- SIT entries and segment states ----------------------------------------------------------------------------

void t_sit_adjust(struct ktest *t) {
  // Follows one segment through its life: blocks come alive, wrong adjustments are caught, and the
  // refresh files it as dirty and then as pre-free. After each change f2fs_segment_refresh_dirty
  // is called by hand, since adjusting a block does not sort the segment into the lists by itself
  // here.
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  // Segment 3 begins at 4096 + 1536 = 5632. Offsets 7 and 8 are therefore the blocks 5639 and 5640
  // named in the messages below.
  const u32 seg3 = 4096 + 3 * 512;
  // Two blocks become live, one of them twice.
  f2fs_sit_adjust_block(fs, seg3, +1);
  f2fs_sit_adjust_block(fs, seg3 + 7, +1);
  KT_EXPECT_EQ(t, m->entries[3].valid_blocks, 2u);
  // Block 0 is bit 0x80 and block 7 is bit 0x01 of the first byte, together 0x81.
  KT_EXPECT_EQ(t, m->entries[3].live_map[0], 0x81u);
  log.start();
  f2fs_sit_adjust_block(fs, seg3 + 7, +1);
  log.stop();
  // A second set of a live block is reported, but the count must stay at 2; counting it again
  // would let the segment's total drift away from its bitmap.
  KT_EXPECT_EQ(t, m->entries[3].valid_blocks, 2u);
  KT_EXPECT_TRUE(t, log.has("Bitmap was wrongly set, blk:5639"));
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  // Cleared so that the wrong clear below has to raise the bit again by itself.
  f2fs_clear_state(fs, SBI_NEED_FSCK);
  log.start();
  f2fs_sit_adjust_block(fs, seg3 + 8, -1);
  log.stop();
  KT_EXPECT_EQ(t, m->entries[3].valid_blocks, 2u);
  KT_EXPECT_TRUE(t, log.has("Bitmap was wrongly cleared, blk:5640"));
  KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  KT_EXPECT_EQ(t, m->sit.written_valid_blocks, 2u);
  KT_EXPECT_TRUE(t, test_bit(3, m->entry_bits));
  // Several adjustments hit segment 3, yet its SIT entry is counted as dirty once.
  KT_EXPECT_EQ(t, m->sit.dirty_sentries, 1u);

  // Partly valid: dirty with its type.  Emptied: pre-free, and still not free.
  m->entries[3].type = CURSEG_WARM_DATA;
  f2fs_segment_refresh_dirty(fs, 3);
  KT_EXPECT_TRUE(t, test_bit(3, m->dirty_bits[DIRTY]));
  KT_EXPECT_TRUE(t, test_bit(3, m->dirty_bits[CURSEG_WARM_DATA]));
  f2fs_sit_adjust_block(fs, seg3, -1);
  f2fs_sit_adjust_block(fs, seg3 + 7, -1);
  f2fs_segment_refresh_dirty(fs, 3);
  KT_EXPECT_TRUE(t, test_bit(3, m->dirty_bits[PRE]));
  KT_EXPECT_FALSE(t, test_bit(3, m->dirty_bits[DIRTY]));
  KT_EXPECT_EQ(t, m->dirty.nr_dirty[PRE], 1);
  KT_EXPECT_EQ(t, m->dirty.nr_dirty[CURSEG_WARM_DATA], 0);
  KT_EXPECT_EQ(t, m->free.free_segments, 0u);

  // With checkpoints disabled, blocks of the last checkpoint that die stay unusable and keep
  // the segment dirty.
  f2fs_set_state(fs, SBI_CP_DISABLED);
  const u32 seg4 = 4096 + 4 * 512;
  // 0xc0 marks blocks 0 and 1, live both now and in the last checkpoint, with the two counts set
  // to agree with the maps.
  m->entries[4].live_map[0] = m->entries[4].ckpt_map[0] = 0xc0;
  m->entries[4].valid_blocks = m->entries[4].ckpt_valid_blocks = 2;
  f2fs_sit_adjust_block(fs, seg4, -1);
  f2fs_sit_adjust_block(fs, seg4 + 1, -1);
  f2fs_segment_refresh_dirty(fs, 4);
  // Both blocks are dead now, but the last checkpoint still refers to them. Segment 3 went to PRE
  // at this point; segment 4 has to stay in DIRTY, with its 2 blocks counted as unusable.
  KT_EXPECT_EQ(t, fs->unusable_blocks, 2u);
  KT_EXPECT_TRUE(t, test_bit(4, m->dirty_bits[DIRTY]));
  KT_EXPECT_FALSE(t, test_bit(4, m->dirty_bits[PRE]));

  // A current segment is never dirty.
  m->cursegs[0].segno = 5;
  // Three valid blocks out of 512 would make any other segment dirty, as segment 3 was, so the
  // clear bit below is due to the log that points at segment 5.
  m->entries[5].valid_blocks = 3;
  f2fs_segment_refresh_dirty(fs, 5);
  KT_EXPECT_FALSE(t, test_bit(5, m->dirty_bits[DIRTY]));
  free_fs(m);
}

// ---- summaries and journals ---------------------------------------------------------------------------------------

void t_summary_arithmetic(struct ktest *t) {
  // Counts the pages that compacted data summaries need. The rows sit on the limits: 100 + 200 +
  // 139 = 439 entries fit the first page and 440 do not; each further page takes 584, so 1023 fit
  // two pages and 1024 need a third.
  made_fs *m = make_fs();
  struct row {
    u16 off[3];
    u8 alloc[3];
    u32 pages;
  } rows[] = {
      {{100, 200, 139}, {LFS, LFS, LFS}, 1},
      {{100, 200, 140}, {LFS, LFS, LFS}, 2},
      {{439 + 584, 0, 0}, {LFS, LFS, LFS}, 2},
      {{439 + 585, 0, 0}, {LFS, LFS, LFS}, 3},
      {{0, 0, 0}, {SSR, LFS, LFS}, 2},  // an SSR log counts a whole segment
  };
  for (const auto &r : rows) {
    for (u32 i = 0; i < 3; i++) {
      // The offsets are put in the checkpoint image and not in the cursegs, since a second
      // argument of true makes the function count from the checkpoint.
      m->cp->data_log_blkoff[i] = r.off[i];
      m->cp->log_alloc_type[i] = r.alloc[i];
    }
    KT_EXPECT_EQ(t, f2fs_summary_pages_needed(&m->fs, true), r.pages);
  }
  free_fs(m);

  static f2fs_disk_journal j;
  memset(&j, 0, sizeof(j));
  for (u32 s = 0; s < SIT_JOURNAL_ENTRIES; s++) {
    // A failed search with the last argument true takes the next free slot and raises the count,
    // but leaves the slot's contents to the caller. The segment number is therefore stored below,
    // and later searches depend on it.
    int slot = f2fs_journal_find_slot(&j, 1, 100 + s, true);
    KT_EXPECT_EQ(t, slot, (int)s);
    j.sit.entries[slot].segno = 100 + s;
  }
  // With the journal full, a new number gets -1 and the count stays at its limit.
  KT_EXPECT_EQ(t, f2fs_journal_find_slot(&j, 1, 200, true), -1);
  KT_EXPECT_EQ(t, j.count, SIT_JOURNAL_ENTRIES);
  // Number 103 was the fourth one stored, so it is found in slot 3 without a slot being taken.
  KT_EXPECT_EQ(t, f2fs_journal_find_slot(&j, 1, 103, false), 3);
  memset(&j, 0, sizeof(j));
  // A first argument of 0 selects the NAT journal, which has its own capacity. With one slot left,
  // the first new id gets it and the second gets -1.
  j.count = NAT_JOURNAL_ENTRIES - 1;
  KT_EXPECT_EQ(t, f2fs_journal_find_slot(&j, 0, 9, true), (int)NAT_JOURNAL_ENTRIES - 1);
  KT_EXPECT_EQ(t, f2fs_journal_find_slot(&j, 0, 10, true), -1);
}

// Compacted data summaries and node summaries written to a pack and read back as at mount.
void t_summaries_round_trip(struct ktest *t) {
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tf2fss", 1024 * 8), 0);
  struct bdev *bdev = test_disk_open(&td, BDEV_MODE_READ | BDEV_MODE_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  fs->bdev = bdev;
  KT_ASSERT_EQ(t, f2fs_init_write_io(fs), 0);
  for (u32 i = 0; i < NR_CURSEG; i++) {
    // These buffers belong to the case. free_fs does not release them, so they are freed in the
    // loop near the end, after the last write that copies from them.
    m->cursegs[i].sum_blk = (f2fs_disk_summary_block *)kzalloc(BLKSIZE, GFP_KERNEL);
    m->cursegs[i].journal = (f2fs_disk_journal *)kzalloc(sizeof(f2fs_disk_journal), GFP_KERNEL);
    m->cursegs[i].seg_type = (u16)(i < NR_PERSISTENT_LOG ? i : CURSEG_COLD_DATA);
    mutex_init(&m->cursegs[i].curseg_mutex);
    init_rwsem(&m->cursegs[i].journal_rwsem);
  }
  // Logs 0 to 2 are data, 3 to 5 node. Log 2 is SSR with offset 0, which shows that its entries
  // are saved as a whole segment whatever the offset says.
  static const u16 offs[6] = {300, 200, 0, 5, 6, 7};
  static const u8 alloc[6] = {LFS, LFS, SSR, LFS, LFS, LFS};
  f2fs_disk_checkpoint *cp = m->cp;
  cp->cp_flags = CP_COMPACT_SUM | CP_UMOUNT;
  cp->cp_pack_start_sum = 1;
  // The pack is laid out as one checkpoint block, 2 compacted data pages, 3 node summary blocks
  // and the closing checkpoint block: blocks 512 to 518 of the volume.
  cp->cp_pack_total_block_count = 1 + 2 + 3 + 1;
  for (u32 i = 0; i < 6; i++) {
    f2fs_curseg *c = &m->cursegs[i];
    c->next_blkoff = offs[i];
    cp->log_alloc_type[i] = alloc[i];
    if (i < 3) {
      cp->data_log_segno[i] = 10 + i;
      cp->data_log_blkoff[i] = offs[i];
    } else {
      cp->node_log_segno[i - 3] = 10 + i;
      cp->node_log_blkoff[i - 3] = offs[i];
    }
    for (u32 j = 0; j < BLOCKS_PER_SEG; j++) {
      // Each entry is a different value that names its log and place: log 2, entry 5 gets nid
      // 3005, version 5 and offset 6. A summary restored to the wrong log or shifted by one entry
      // cannot pass.
      f2fs_disk_summary e = {1000 * (i + 1) + j, (u8)(j & 0x7f), (u16)(j + 1)};
      c->sum_blk->entries[j] = e;
    }
  }
  // The NAT journal travels with log 0 and the SIT journal with log 2. Filling a slot other than
  // the first in the NAT journal checks that the entries come back in their places.
  m->cursegs[0].journal->count = 2;
  m->cursegs[0].journal->nat.entries[1].nid = 66;
  m->cursegs[2].journal->count = 1;
  m->cursegs[2].journal->sit.entries[0].segno = 7;
  // 300 + 200 + 512 for the SSR log is 1012 entries, over the 439 of one page and within the 1023
  // of two.
  KT_EXPECT_EQ(t, f2fs_summary_pages_needed(fs, false), 2u);
  f2fs_store_data_summaries(fs, 513);
  // 512 + 7 - 4 = 515: the three node blocks end just before the closing checkpoint block at 518.
  // The data pages occupy 513 and 514, so five pages are dirty in all.
  f2fs_store_node_summaries(fs, 512 + 7 - 4);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_META]), 5);
  KT_EXPECT_EQ(t, f2fs_write_dirty_meta_pages(fs, META, 0x7FFFFFFF, 0), 5);
  KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_DIRTY_META]), 0);
  truncate_inode_pages(fs->meta_mapping, 0);  // waits for the writes: the reads below come from the disk
  for (u32 i = 0; i < 6; i++) {
    // The summaries in memory are wiped, so whatever the checks below find must have come from the
    // restore.
    memset(m->cursegs[i].sum_blk, 0, BLKSIZE);
    memset(m->cursegs[i].journal, 0, sizeof(f2fs_disk_journal));
  }
  KT_ASSERT_EQ(t, f2fs_restore_log_summaries(fs), 0);
  for (u32 i = 0; i < 6; i++) {
    const f2fs_curseg *c = &m->cursegs[i];
    KT_EXPECT_EQ(t, c->segno, 10 + i);
    KT_EXPECT_EQ(t, c->next_blkoff, offs[i]);
    KT_EXPECT_EQ(t, c->alloc_type, alloc[i]);
    // Entries past a data log's offset are not part of the compacted form, so for logs 0 and 1
    // just the first 300 and 200 are compared. The SSR log and the node logs are compared over all
    // 512.
    u32 kept = alloc[i] == SSR ? BLOCKS_PER_SEG : i < 3 ? offs[i] : BLOCKS_PER_SEG;
    bool same = true;
    for (u32 j = 0; j < kept; j++) {
      const f2fs_disk_summary *e = &c->sum_blk->entries[j];
      same &= e->nid == 1000 * (i + 1) + j;
      // Node summaries come back without version and offset.
      same &= i < 3 ? e->version == (j & 0x7f) && e->ofs_in_node == j + 1 : !e->version && !e->ofs_in_node;
    }
    KT_EXPECT_TRUE(t, same);
    KT_EXPECT_EQ(t, c->sum_blk->footer.entry_type, i >= 3 ? 1u : 0u);
  }
  KT_EXPECT_EQ(t, m->cursegs[0].journal->count, 2u);
  KT_EXPECT_EQ(t, m->cursegs[0].journal->nat.entries[1].nid, 66u);
  KT_EXPECT_EQ(t, m->cursegs[2].journal->sit.entries[0].segno, 7u);
  // After a checkpoint error metadata stays dirty.
  f2fs_update_meta_page(fs, m->cursegs[0].sum_blk, 600);
  m->cp->cp_flags |= CP_ERROR;
  // The count of 0 says nothing was written; that the page was kept and not dropped shows below,
  // where the same call writes 1 page once the flag is gone.
  KT_EXPECT_EQ(t, f2fs_write_dirty_meta_pages(fs, META, 0x7FFFFFFF, 0), 0);
  KT_EXPECT_EQ(t, PTR_ERR(f2fs_get_summary_page(fs, 3)), -EIO);
  m->cp->cp_flags &= ~CP_ERROR;
  KT_EXPECT_EQ(t, f2fs_write_dirty_meta_pages(fs, META, 0x7FFFFFFF, 0), 1);
  for (u32 i = 0; i < NR_CURSEG; i++) {
    kfree(m->cursegs[i].sum_blk);
    kfree(m->cursegs[i].journal);
  }
  free_fs(m);
  invalidate_bh_lrus();
  blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&td);
}

// Dirty segments left empty become pre-free together; unusable blocks are the larger holes beyond
// the over-provisioned space.
void t_segment_sweeps(struct ktest *t) {
  made_fs *m = make_fs();
  f2fs_instance *fs = &m->fs;
  m->sm.ovp_segments = 3;
  m->sm.reserved_segments = 2;  // one segment of over-provisioned holes: 512 blocks
  for (u32 s = 6; s <= 7; s++) {
    m->entries[s].type = CURSEG_HOT_DATA;
    // One live block leaves 511 holes in each of the two data segments. The count and the map are
    // set together, and the refresh then enters the segment as dirty.
    m->entries[s].valid_blocks = 1;
    m->entries[s].live_map[0] = 0x80;
    f2fs_segment_refresh_dirty(fs, s);
  }
  m->entries[8].type = CURSEG_HOT_NODE;
  m->entries[8].valid_blocks = 12;
  f2fs_segment_refresh_dirty(fs, 8);
  // Holes: data 511 + 511, node 500; beyond 512 over-provisioned blocks: 510.
  KT_EXPECT_EQ(t, f2fs_count_unusable_blocks(fs), 510u);
  // The limit is inclusive: 510 unusable blocks are too many for a cap of 509 and acceptable for a
  // cap of 510.
  fs->opts.unusable_cap_blocks = 509;
  KT_EXPECT_EQ(t, f2fs_check_cp_disable_room(fs, 510), -EAGAIN);
  fs->opts.unusable_cap_blocks = 510;
  KT_EXPECT_EQ(t, f2fs_check_cp_disable_room(fs, 510), 0);
  f2fs_set_state(fs, SBI_CP_DISABLED_QUICK);
  KT_EXPECT_EQ(t, f2fs_check_cp_disable_room(fs, 510), -EAGAIN);  // 3 dirty segments > 1
  // Both data blocks die; the sweep moves both segments.
  m->entries[6].valid_blocks = m->entries[7].valid_blocks = 0;
  f2fs_move_empty_dirty_to_prefree(fs);
  KT_EXPECT_EQ(t, m->dirty.nr_dirty[PRE], 2);
  // Segment 8 still has 12 valid blocks, so it is the one left in the dirty list after the sweep.
  KT_EXPECT_EQ(t, m->dirty.nr_dirty[DIRTY], 1);
  KT_EXPECT_EQ(t, m->dirty.nr_dirty[CURSEG_HOT_DATA], 0);
  KT_EXPECT_TRUE(t, f2fs_segment_free_slot_exists(fs, 8));
  // All 512 bits of the live map are set while the checkpoint map stays empty, so a full live map
  // is enough to leave no free slot.
  memset(m->entries[9].live_map, 0xff, 64);
  KT_EXPECT_FALSE(t, f2fs_segment_free_slot_exists(fs, 9));
  KT_EXPECT_TRUE(t, f2fs_block_valid_in_checkpoint(fs, NEW_ADDR));
  KT_EXPECT_TRUE(t, f2fs_block_valid_in_checkpoint(fs, COMPRESS_ADDR));  // maps to no segment
  free_fs(m);
}

// ---- merged writes ---------------------------------------------------------------------------------------------------

struct seen_bio {
  // What is kept of a bio at submission. The values are copied because the bio moves its cursor on
  // and is released once it completes, possibly before the case looks.
  u64 sector;
  u32 pages;
  u32 op_flags;
  page_type type;
  u16 hint;
};
// Shared by all the merge cases and reset in merge_setup. Cases compare nseen to learn whether a
// bio has gone out yet, then read seen in order of submission.
seen_bio seen[16];
unsigned int nseen;

void record_bio(struct bio *bio, page_type type) {
  // Bios beyond the sixteenth are dropped and the count stops there, so a case that submits more
  // needs a larger array.
  if (nseen < 16)
    seen[nseen++] = {bio->cursor.sector, bio->cursor.bytes_left / BLKSIZE, bio->op_flags, type, bio->lifetime_hint};
}

struct merge_disk {
  struct test_disk td;
  struct bdev *bdev;
  made_fs *m;
  struct page *pages[8];
};

// Prepares a RAM disk as large as the made-up volume, so that all its addresses are backed, and
// hooks the submission path. Failures are reported by the return value, which the callers assert
// on.
bool merge_setup(struct ktest *t, merge_disk *d) {
  if (!KT_EXPECT_EQ(t, test_disk_init(&d->td, "tf2fsw", 16384 * 8), 0)) return false;
  d->bdev = test_disk_open(&d->td, BDEV_MODE_READ | BDEV_MODE_WRITE);
  if (!KT_EXPECT_FALSE(t, IS_ERR(d->bdev))) return false;
  d->m = make_fs();
  d->m->fs.bdev = d->bdev;
  init_waitqueue_head(&d->m->fs.cp_wait);
  f2fs_init_write_io(&d->m->fs);
  for (auto &p : d->pages) p = alloc_page(GFP_KERNEL);
  // Every block of segments 0-3 counts as live for the strict address check.
  for (u32 s = 0; s < 4; s++) memset(d->m->entries[s].live_map, 0xff, 64);
  nseen = 0;
  f2fs_set_submit_hook(record_bio);
  return true;
}

// Undoes merge_setup. The order matters: completions still use the pages and the instance, so the
// write-back counters are given up to 100 * 10 ms to drain before either is freed, and the device
// is closed after that.
void merge_teardown(merge_disk *d) {
  f2fs_set_submit_hook(nullptr);
  // Let the completions run.
  for (int i = 0; i < 100 && (atomic_read(&d->m->fs.page_counts[F2FS_WB_DATA]) ||
                              atomic_read(&d->m->fs.page_counts[F2FS_WB_CP_DATA]));
       i++)
    msleep(10);
  for (auto p : d->pages) __free_page(p);
  free_fs(d->m);
  invalidate_bh_lrus();
  blkdev_put(d->bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&d->td);
}

// Sends page i of the disk as one write to the merge slot of its type and temperature. It may stay
// there unsubmitted until a later page does not fit or a flush comes.
void queue(merge_disk *d, u32 i, page_type type, temp_type temp, u32 addr, u32 flags, f2fs_io_request *out = nullptr) {
  f2fs_io_request r;
  // Fields that are not named below are read as zero, among them retry_alloc, which the call
  // itself may raise.
  memset(&r, 0, sizeof(r));
  r.fs = &d->m->fs;
  r.type = type;
  r.temp = temp;
  r.op = REQ_OP_WRITE;
  r.op_flags = flags;
  r.new_blkaddr = addr;
  r.old_blkaddr = NULL_ADDR;
  r.page = d->pages[i];
  f2fs_queue_page_in_merged_bio(&r);
  // The request is local, so a caller that wants what the merge wrote into it, such as
  // retry_alloc, gets a copy.
  if (out) *out = r;
}

// Walks through the reasons for which an open bio is closed, then the flags and lifetime hints put
// on it. Indexes into seen run on through the whole case, so adding a write in the middle shifts
// the later ones.
void t_merge_rules(struct ktest *t) {
  static merge_disk d;
  KT_ASSERT_TRUE(t, merge_setup(t, &d));
  const u32 A = 4096 + 1000;
  queue(&d, 0, DATA, HOT, A, 0);
  queue(&d, 1, DATA, HOT, A + 1, 0);
  KT_EXPECT_EQ(t, nseen, 0u);
  queue(&d, 2, DATA, HOT, A + 3, 0);  // not the next block: the first bio goes
  KT_ASSERT_EQ(t, nseen, 1u);
  KT_EXPECT_EQ(t, seen[0].sector, (u64)A * 8);
  KT_EXPECT_EQ(t, seen[0].pages, 2u);
  queue(&d, 3, DATA, WARM, A + 4, 0);  // another temperature: another bio
  KT_EXPECT_EQ(t, nseen, 1u);
  queue(&d, 4, DATA, HOT, A + 4, REQ_SYNC_IO);  // other flags close the HOT bio
  KT_ASSERT_EQ(t, nseen, 2u);
  KT_EXPECT_EQ(t, seen[1].pages, 1u);
  KT_EXPECT_EQ(t, seen[1].sector, (u64)(A + 3) * 8);
  // The flush takes HOT before WARM. Both bios start at A + 4, so the sector cannot tell them
  // apart; the sync flag on seen[2] shows that it is the HOT one.
  f2fs_flush_merged_bio(&d.m->fs, DATA);
  KT_ASSERT_EQ(t, nseen, 4u);
  KT_EXPECT_EQ(t, seen[2].sector, (u64)(A + 4) * 8);
  KT_EXPECT_EQ(t, seen[2].op_flags, REQ_OP_WRITE | REQ_SYNC_IO);
  KT_EXPECT_EQ(t, seen[3].sector, (u64)(A + 4) * 8);
  // The data_io_flag mask: HOT gets force-unit-access and metadata, WARM nothing.
  d.m->fs.data_io_flag = 0x09;
  queue(&d, 5, DATA, HOT, A + 10, 0);
  queue(&d, 6, DATA, WARM, A + 20, 0);
  f2fs_flush_merged_bio(&d.m->fs, DATA);
  KT_ASSERT_EQ(t, nseen, 6u);
  KT_EXPECT_EQ(t, seen[4].op_flags, REQ_OP_WRITE | REQ_FUA_WRITE | REQ_META_IO);
  KT_EXPECT_EQ(t, seen[5].op_flags, (u32)REQ_OP_WRITE);
  // The final metadata flush, with and without barriers.
  queue(&d, 7, META, HOT, 600, 0);
  // Flushing as META_FLUSH empties the META slot and adds the preflush and force-unit-access flags
  // to its bio.
  f2fs_flush_merged_bio(&d.m->fs, META_FLUSH);
  KT_ASSERT_EQ(t, nseen, 7u);
  KT_EXPECT_EQ(t, seen[6].op_flags, REQ_OP_WRITE | REQ_SYNC_IO | REQ_META_IO | REQ_PRIO_IO | REQ_PREFLUSH | REQ_FUA_WRITE);
  // Without barriers the same flush loses exactly those two flags and keeps sync, metadata and
  // priority.
  f2fs_set_opt(&d.m->fs, OPT_NOBARRIER);
  queue(&d, 7, META, HOT, 601, 0);
  f2fs_flush_merged_bio(&d.m->fs, META_FLUSH);
  KT_ASSERT_EQ(t, nseen, 8u);
  KT_EXPECT_EQ(t, seen[7].op_flags, REQ_OP_WRITE | REQ_SYNC_IO | REQ_META_IO | REQ_PRIO_IO);
  // whint_mode=fs-based: the device learns each log's write lifetime.
  d.m->fs.opts.whint_mode = WHINT_MODE_FS;
  // Turned off again, so that the writes below differ in their hints alone.
  d.m->fs.data_io_flag = 0;
  queue(&d, 0, DATA, HOT, A + 30, 0);
  queue(&d, 1, DATA, WARM, A + 40, 0);
  queue(&d, 2, NODE, COLD, A + 50, 0);
  queue(&d, 3, META, HOT, 602, 0);
  // The slots go out as data, node and metadata, HOT before WARM, and that order gives seen[8] to
  // seen[11] their meaning below.
  f2fs_flush_all_merged_bios(&d.m->fs);
  KT_ASSERT_EQ(t, nseen, 12u);
  KT_EXPECT_EQ(t, seen[8].hint, (u16)WRITE_LIFE_SHORT);
  KT_EXPECT_EQ(t, seen[9].hint, (u16)WRITE_LIFE_LONG);
  KT_EXPECT_EQ(t, seen[10].hint, (u16)WRITE_LIFE_NONE);
  KT_EXPECT_EQ(t, seen[11].hint, (u16)WRITE_LIFE_MEDIUM);
  merge_teardown(&d);
}

// An I/O size of 4 blocks: bios are filled up at submission, a misaligned first page is sent back.
void t_merge_io_size(struct ktest *t) {
  static merge_disk d;
  KT_ASSERT_TRUE(t, merge_setup(t, &d));
  // 2^2 = 4 blocks. The pool is built from this value, so it has to be set first; free_fs tears
  // the pool down again.
  d.m->fs.opts.io_bits = 2;
  KT_ASSERT_EQ(t, f2fs_io_align_pool_setup(&d.m->fs), 0);
  KT_EXPECT_EQ(t, d.m->fs.io_align_pool->reserve_size, 6);  // 2 x (4 - 1) filler pages
  // 5120 is a multiple of 4, so A can open a bio and A + 1 cannot.
  const u32 A = 4096 + 1024;
  f2fs_io_request r;
  queue(&d, 0, DATA, HOT, A + 1, 0, &r);
  KT_EXPECT_TRUE(t, r.retry_alloc);
  // The page sent back was not counted as under write-back. If it were, the count would never
  // drop, and the waits for zero would run to their limit.
  KT_EXPECT_EQ(t, atomic_read(&d.m->fs.page_counts[F2FS_WB_DATA]), 0);
  for (u32 i = 0; i < 5; i++) queue(&d, i, DATA, HOT, A + i, 0);
  f2fs_flush_merged_bio(&d.m->fs, DATA);
  KT_ASSERT_EQ(t, nseen, 1u);
  // Five pages are brought up to the next multiple of 4, which is 8, with three fillers.
  KT_EXPECT_EQ(t, seen[0].pages, 8u);
  KT_EXPECT_FALSE(t, f2fs_is_state(&d.m->fs, SBI_NEED_CP));
  queue(&d, 5, NODE, HOT, A + 64, 0);
  f2fs_flush_merged_bio(&d.m->fs, NODE);
  KT_ASSERT_EQ(t, nseen, 2u);
  // One node page and three fillers make 4. Padding a node bio also asks for a checkpoint, which
  // the padded data bio before it did not do.
  KT_EXPECT_EQ(t, seen[1].pages, 4u);
  KT_EXPECT_TRUE(t, f2fs_is_state(&d.m->fs, SBI_NEED_CP));
  // Fillers return to the pool on completion, so the reserve is looked at after the writes are
  // done. The two bios used 3 + 3 of them, as many as the reserve holds.
  for (int i = 0; i < 100 && atomic_read(&d.m->fs.page_counts[F2FS_WB_DATA]); i++) msleep(10);
  KT_EXPECT_EQ(t, d.m->fs.io_align_pool->reserve_count, 6);  // the fillers came back
  merge_teardown(&d);
}

// In-place rewrites keep the caller's bio while addresses follow each other; a waiter finds the bio
// that holds its page.  A merge slot is flushed only for a page it holds.
void t_ipu_and_holds(struct ktest *t) {
  static merge_disk d;
  KT_ASSERT_TRUE(t, merge_setup(t, &d));
  f2fs_instance *fs = &d.m->fs;
  // The open bio and the last block added to it live with the caller and are handed to each call
  // by pointer; the merge decides from them whether the next page continues the bio.
  struct bio *bio = nullptr;
  u64 last = 0;
  const u32 A = 4096 + 2000;
  // Rewrites page i in place at addr, using the WARM data slot's list to make the open bio
  // findable by others.
  auto ipu = [&](u32 i, u32 addr) {
    f2fs_io_request r;
    memset(&r, 0, sizeof(r));
    r.fs = fs;
    r.type = DATA;
    r.temp = WARM;
    r.op = REQ_OP_WRITE;
    r.new_blkaddr = addr;
    r.page = d.pages[i];
    r.ipu_bio = &bio;
    r.ipu_last_block = &last;
    return f2fs_merge_ipu_page(&r);
  };
  KT_EXPECT_EQ(t, ipu(0, A), 0);
  KT_EXPECT_EQ(t, ipu(1, A + 1), 0);
  KT_EXPECT_EQ(t, nseen, 0u);
  // A + 2 was skipped, so the bio with pages 0 and 1 is submitted and a new one is opened for page
  // 2.
  KT_EXPECT_EQ(t, ipu(2, A + 3), 0);
  KT_ASSERT_EQ(t, nseen, 1u);
  KT_EXPECT_EQ(t, seen[0].pages, 2u);
  KT_EXPECT_EQ(t, seen[0].sector, (u64)A * 8);
  // Block 100 lies below the main area's start at 4096. The refusal leaves the open bio as it was,
  // since page 2 is still found in it below.
  KT_EXPECT_EQ(t, ipu(3, 100), -EUCLEAN);  // outside the main area
  // A waiter on page 2 submits the bio that holds it, and the caller's slot is left alone.
  f2fs_flush_ipu_bio(fs, nullptr, d.pages[2]);
  KT_ASSERT_EQ(t, nseen, 2u);
  KT_EXPECT_EQ(t, seen[1].sector, (u64)(A + 3) * 8);
  KT_EXPECT_TRUE(t, list_empty(&fs->write_io[DATA][WARM].bio_list));
  // The caller's pointer still names the bio that the waiter has submitted. This flush has to
  // clear the pointer without submitting that bio a second time, which the unchanged count shows.
  f2fs_flush_ipu_bio(fs, &bio, nullptr);
  KT_EXPECT_TRUE(t, bio == nullptr);
  KT_EXPECT_EQ(t, nseen, 2u);

  queue(&d, 4, DATA, HOT, A + 10, 0);
  // Page 5 was not queued, so the HOT slot stays open; the same call for page 4, which it holds,
  // sends it.
  f2fs_flush_merged_bio_if_holds(fs, nullptr, d.pages[5], 0, DATA);
  KT_EXPECT_EQ(t, nseen, 2u);
  f2fs_flush_merged_bio_if_holds(fs, nullptr, d.pages[4], 0, DATA);
  KT_EXPECT_EQ(t, nseen, 3u);
  merge_teardown(&d);
}

// A failed write records -5 on the page's mapping; for a page a checkpoint must not lose (a directory's,
// an atomic file's) it also halts checkpoints, and such a page counts as checkpoint data.
void t_write_errors(struct ktest *t) {
  static merge_disk d;
  KT_ASSERT_TRUE(t, merge_setup(t, &d));
  f2fs_instance *fs = &d.m->fs;
  struct row {
    const char *what;
    u32 mode;
    bool atomic;
    bool halts;
  };
  static const row rows[] = {
      {"ordinary file", S_IFREG | 0644, false, false},
      {"directory", S_IFDIR | 0755, false, true},
      {"atomic file", S_IFREG | 0644, true, true},
  };
  // From here on the RAM disk answers each request with an I/O error, until the status is set back
  // after the loop.
  d.td.md.b.answer_status = BLK_STS_IOERR;
  u32 i = 0;
  for (const row &r : rows) {
    // The inode and mapping are bare zeroed memory with just the fields that the write path looks
    // at: it goes from the page to its mapping and on to the host inode for the mode and the
    // atomic state.
    f2fs_mem_inode *fi = (f2fs_mem_inode *)kzalloc(sizeof(*fi), GFP_KERNEL);
    struct address_space *map = (struct address_space *)kzalloc(sizeof(*map), GFP_KERNEL);
    fi->vfs_inode.i_mode = r.mode;
    fi->vfs_inode.i_ino = 10 + i;
    if (r.atomic) fi->state_bits |= 1ul << FI_ATOMIC_FILE;
    map->host = &fi->vfs_inode;
    d.pages[i]->mapping = map;
    queue(&d, i, DATA, HOT, 4096 + 100 * (i + 1), 0);
    // Read before the flush, because a page is counted when it is queued and the completion takes
    // the count down again.
    bool ok = KT_EXPECT_EQ(t, atomic_read(&fs->page_counts[F2FS_WB_CP_DATA]), (r.halts ? 1 : 0));
    f2fs_flush_merged_bio(fs, DATA);
    // The completion lowers the count; a write that never completes leaves the suite to its time limit.
    while (atomic_read(&fs->page_counts[F2FS_WB_DATA]) || atomic_read(&fs->page_counts[F2FS_WB_CP_DATA])) msleep(1);
    ok &= KT_EXPECT_TRUE(t, test_bit(AS_EIO, &map->flags));
    ok &= KT_EXPECT_EQ(t, f2fs_checkpoint_error(fs), r.halts);
    if (!ok) ktest_note("%s", r.what);
    // The halt would carry over to the next row and spoil both its writes and its check.
    d.m->cp->cp_flags &= ~CP_ERROR;
    // The page goes back to the allocator in merge_teardown and must not still point at a mapping
    // that has been freed.
    d.pages[i]->mapping = nullptr;
    kfree(map);
    kfree(fi);
    i++;
  }
  d.td.md.b.answer_status = 0;
  merge_teardown(&d);
}

// A volume on two devices: an address goes to the device whose range holds it, made relative to
// it, and two writes that touch across the boundary do not share a bio.
void t_device_targeting(struct ktest *t) {
  static merge_disk d;
  static struct test_disk second;
  KT_ASSERT_TRUE(t, merge_setup(t, &d));
  // The second device spans blocks 8192-16383 of the volume; only its first 1024 blocks are backed (the
  // case writes its block 0 and looks up block 808), which keeps the RAM disk at 4 MiB.
  KT_ASSERT_EQ(t, test_disk_init(&second, "tf2fsd", 1024 * 8), 0);
  struct bdev *b2 = test_disk_open(&second, BDEV_MODE_READ | BDEV_MODE_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(b2));
  f2fs_instance *fs = &d.m->fs;
  static f2fs_device_info devs[2];
  // Each device spans 16 segments of 512 blocks, 8192 in all, with its first and last block given
  // inclusively.
  devs[0] = {d.bdev, "", 16, 0, 8191};
  devs[1] = {b2, "", 16, 8192, 16383};
  fs->devices = devs;
  fs->device_count = 2;
  u32 rel = 0;
  KT_EXPECT_TRUE(t, f2fs_bio_target_device(fs, 9000, nullptr, &rel) == b2);
  // 9000 - 8192 = 808: the address is made relative to the second device, while the first device's
  // blocks keep their numbers.
  KT_EXPECT_EQ(t, rel, 808u);
  KT_EXPECT_TRUE(t, f2fs_bio_target_device(fs, 8191, nullptr, &rel) == d.bdev);
  KT_EXPECT_EQ(t, rel, 8191u);
  KT_EXPECT_EQ(t, f2fs_device_index_of(fs, 8192), 1);
  // Segment 7 ends at block 8191 and segment 8 starts at 8192, so these two hold the blocks on
  // either side of the boundary. Both must be live for the strict address check.
  memset(d.m->entries[7].live_map, 0xff, 64);
  memset(d.m->entries[8].live_map, 0xff, 64);
  queue(&d, 0, DATA, HOT, 8191, 0);
  queue(&d, 1, DATA, HOT, 8192, 0);
  f2fs_flush_merged_bio(fs, DATA);
  // The two blocks follow each other in the volume and have the same type, temperature and flags,
  // so the device boundary is the one reason for two bios.
  KT_ASSERT_EQ(t, nseen, 2u);
  KT_EXPECT_EQ(t, seen[0].sector, 8191ull * 8);
  KT_EXPECT_EQ(t, seen[1].sector, 0ull);
  // The instance refers to both devices, so it is freed before the second one is closed.
  merge_teardown(&d);
  invalidate_bh_lrus();
  blkdev_put(b2, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&second);
}

// Each log's next block must be free; in LFS mode every later block of its segment too, with SSR
// only that block. Blocks before the offset do not matter.
void t_check_logs(struct ktest *t) {
  // Here bit is the block of segment 1 that is marked live; a value of 512 or more marks none. An
  // LFS log at offset 512 has no next block left, so the live block 511 in front of it is
  // accepted.
  static const struct { u8 alloc; u16 next; u32 bit; int err; const char *msg; } cases[] = {
      {LFS, 10, 9, 0, nullptr},
      {LFS, 10, 10, -EUCLEAN, "logtype:1, segno:1, type:0, next_blkoff:10, blkofs:10"},
      {LFS, 10, 511, -EUCLEAN, "logtype:1, segno:1, type:0, next_blkoff:10, blkofs:511"},
      {SSR, 10, 300, 0, nullptr},
      {SSR, 10, 10, -EUCLEAN, "logtype:1, segno:1, type:1, next_blkoff:10, blkofs:10"},
      {LFS, 512, 511, 0, nullptr},
      {AT_SSR, 0, 600, -EUCLEAN, "Current segment has invalid alloc_type:2"},
  };
  for (const auto &c : cases) {
    made_fs *m = make_fs();
    // Each log gets a segment of its own. The others keep offset 0 in empty segments and pass, so
    // the outcome depends on log 1 alone.
    for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) m->cursegs[i].segno = i;
    m->cursegs[1].alloc_type = c.alloc;
    m->cursegs[1].next_blkoff = c.next;
    // Block 300 is in byte 37 with remainder 4, so the bit is 0x80 >> 4 = 0x08.
    if (c.bit < 512) m->entries[1].live_map[c.bit / 8] |= (u8)(0x80u >> (c.bit % 8));
    log.start();
    int err = f2fs_check_logs(&m->fs);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, err, c.err);
    if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
    if (!ok) ktest_note("alloc %u next %u bit %u", c.alloc, c.next, c.bit);
    free_fs(m);
  }
}

// The cases can be listed in any order, since each builds and frees its own instance and the merge
// cases reset the shared bio record at their start.
const struct ktest_case f2fs_meta_cases[] = {
    KTEST_CASE(t_printer),          KTEST_CASE(t_options),       KTEST_CASE(t_options_absent_and_remount),
    KTEST_CASE(t_options_reserve_ids),
    KTEST_CASE(t_bitmaps_fit),      KTEST_CASE(t_block_address_kinds), KTEST_CASE(t_meta_read_retries),
    KTEST_CASE(t_meta_writepages_skips),
    KTEST_CASE(t_sit_adjust),       KTEST_CASE(t_summary_arithmetic),  KTEST_CASE(t_merge_rules),
    KTEST_CASE(t_merge_io_size),    KTEST_CASE(t_summaries_round_trip), KTEST_CASE(t_segment_sweeps),
    KTEST_CASE(t_ipu_and_holds),    KTEST_CASE(t_write_errors),        KTEST_CASE(t_device_targeting),
    KTEST_CASE(t_check_logs),
};

}  // namespace

KTEST_SUITE(f2fs_meta, f2fs_meta_cases);
