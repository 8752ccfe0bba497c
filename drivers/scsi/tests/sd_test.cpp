// The SCSI disk driver: disk names and numbers, the read/write CDB choice,
// the good bytes of failed commands, and disks probed on the RAM LUN host:
// capacity through READ CAPACITY(10) and (16), the write-cache setting
// reaching the queue, and requests the driver refuses before they reach
// the device.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gfp.h"
#include "nolvo/blk_mq.h"
#include "nolvo/completion.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "../sd.h"
#include "ramlun_host.h"

namespace {

void t_names_and_numbers(struct ktest *t) {
  struct row {
    int index;
    const char *name;
    unsigned int major, minor;
  };
  static const row rows[] = {
      {0, "sda", 8, 0},       {15, "sdp", 8, 240},     {16, "sdq", 65, 0},      {25, "sdz", 65, 144},
      {26, "sdaa", 65, 160},  {127, "sddx", 71, 240},  {128, "sddy", 128, 0},   {255, "sdiv", 135, 240},
      {256, "sdiw", 8, 256},  {701, "sdzz", 131, 720}, {702, "sdaaa", 131, 736},
  };
  for (const row &r : rows) {
    char name[32];
    KT_EXPECT_EQ(t, sd_format_disk_name("sd", r.index, name, sizeof(name)), 0);
    KT_EXPECT_STREQ(t, name, r.name);
    KT_EXPECT_EQ(t, sd_major(r.index), r.major);
    KT_EXPECT_EQ(t, sd_first_minor(r.index), r.minor);
  }
  char small[6];
  KT_EXPECT_EQ(t, sd_format_disk_name("sd", 702, small, 6), 0);  // "sdaaa" and its NUL fill it exactly
  KT_EXPECT_EQ(t, sd_format_disk_name("sd", 702, small, 5), -EINVAL);
}

void t_rw_cdb_choice(struct ktest *t) {
  struct row {
    bool write, fua, use_16, use_10;
    u64 lba;
    u32 blocks;
    int len;
    u8 opcode, byte1;
  };
  static const row rows[] = {
      {false, false, false, false, 0x1fffff, 255, 6, READ_6, 0x1f},
      {false, false, false, false, 0x200000, 1, 10, READ_10, 0},
      {false, false, false, false, 0, 256, 10, READ_10, 0},
      {false, false, false, false, 0, 65536, 16, READ_16, 0},
      {true, false, false, false, 5, 8, 6, WRITE_6, 0},
      {true, true, false, false, 5, 8, -EIO, 0, 0},        // FUA cannot be said in a 6-byte CDB
      {true, true, false, true, 5, 8, 10, WRITE_10, 0x08},
      {true, true, true, false, 5, 8, 16, WRITE_16, 0x08},
      {false, false, true, false, 0x100000000ull, 1, 16, READ_16, 0},
      {true, false, false, false, 5, 0, 10, WRITE_10, 0},  // not WRITE(6) with count 0, which means 256
  };
  for (const row &r : rows) {
    sd_rw_args a = {.write = r.write, .fua = r.fua, .lba = r.lba, .blocks = r.blocks, .protect = 0,
                    .use_16 = r.use_16, .use_10 = r.use_10};
    u8 cdb[16];
    memset(cdb, 0xee, sizeof(cdb));
    int len = sd_build_rw_cdb(&a, cdb);
    KT_EXPECT_EQ(t, len, r.len);
    if (len < 0) continue;
    KT_EXPECT_EQ(t, cdb[0], r.opcode);
    KT_EXPECT_EQ(t, cdb[1], r.byte1);
    u64 lba = 0;
    u32 blocks = 0;
    if (len == 6) {
      lba = ((u64)(cdb[1] & 0x1f) << 16) | (cdb[2] << 8) | cdb[3];
      blocks = cdb[4];
      KT_EXPECT_EQ(t, cdb[5], 0);
    } else if (len == 10) {
      for (int i = 2; i < 6; i++) lba = lba << 8 | cdb[i];
      blocks = (cdb[7] << 8) | cdb[8];
      KT_EXPECT_EQ(t, cdb[6] | cdb[9], 0);
    } else {
      for (int i = 2; i < 10; i++) lba = lba << 8 | cdb[i];
      for (int i = 10; i < 14; i++) blocks = blocks << 8 | cdb[i];
      KT_EXPECT_EQ(t, cdb[14] | cdb[15], 0);
    }
    KT_EXPECT_EQ(t, lba, r.lba);
    KT_EXPECT_EQ(t, blocks, r.blocks);
  }
}

void t_completed_bytes(struct ktest *t) {
  struct row {
    u64 lba;
    unsigned int len, resid, ss;
    bool valid;
    u64 bad;
    unsigned int good;
  };
  static const row rows[] = {
      {100, 8 * 512, 0, 512, true, 103, 3 * 512},   // blocks before the bad one were written
      {100, 8 * 512, 6 * 512, 512, true, 107, 2 * 512},  // no more than the device moved
      {100, 8 * 512, 0, 512, true, 99, 0},          // the bad block lies outside the request
      {100, 8 * 512, 0, 512, true, 108, 0},
      {100, 8 * 512, 0, 512, false, 103, 0},        // no information field
      {100, 512, 0, 512, true, 100, 0},             // a single block is all or nothing
      {10, 4 * 4096, 0, 4096, true, 12, 2 * 4096},
  };
  for (const row &r : rows)
    KT_EXPECT_EQ(t, sd_completed_bytes(r.lba, r.len, r.resid, r.ss, r.valid, r.bad), r.good);
}

// A RAM LUN host with the disk driver bound to its one LUN.
struct disk_fixture {
  ramlun::host *h = nullptr;
  struct scsi_device *sdev = nullptr;
  struct scsi_disk *sdkp = nullptr;
  explicit disk_fixture(ramlun::config cfg) {
    cfg.luns = 1;
    cfg.attach_disk = true;
    h = ramlun::create(cfg);
    if (!h) return;
    scsi_scan_host(h->shost);
    wait_for_device_probe();
    sdev = ramlun::device(h, 0, 0);
    if (sdev) sdkp = (struct scsi_disk *)dev_get_drvdata(&sdev->sdev_gendev);
  }
  ~disk_fixture() {
    if (sdev) scsi_device_put(sdev);
    if (h) ramlun::destroy(h);
  }
  disk_fixture(const disk_fixture &) = delete;
};

void t_probe_capacity(struct ktest *t) {
  struct row {
    u8 ansi;
    u64 claim;
    u32 sector;
    bool rc16_expected, use_16;
  };
  const u64 two_tib_plus_one = (1ull << 32) + 1;  // 2 TiB of 512-byte blocks and one more
  const row rows[] = {
      {4, 0, 512, false, false},                   // an older device: READ CAPACITY(10) is enough
      {4, two_tib_plus_one, 512, true, true},      // (10) saturates, so (16) is asked
      {5, two_tib_plus_one, 512, true, true},      // a newer device is asked (16) first
      {5, 1000, 4096, true, false},
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.ansi = r.ansi;
    cfg.claim_blocks = r.claim;
    cfg.claim_sector = r.sector;
    static ktest_capture_buffer<4096> log;  // kept off the kernel stack
    log.start();
    disk_fixture f(cfg);
    log.stop();
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    u64 blocks = r.claim ? r.claim : cfg.blocks;
    KT_EXPECT_EQ(t, f.sdkp->capacity, blocks);
    KT_EXPECT_EQ(t, f.sdev->sector_size, r.sector);
    KT_EXPECT_EQ(t, get_capacity(f.sdkp->disk), blocks * (r.sector / 512));
    KT_EXPECT_EQ(t, f.h->st.by_opcode[SERVICE_ACTION_IN_16] > 0, r.rc16_expected);
    KT_EXPECT_EQ(t, (bool)f.sdev->use_16_for_rw, r.use_16);
    KT_EXPECT_EQ(t, f.sdev->request_queue->limits.logical_block, r.sector);
    KT_EXPECT_TRUE(t, log.has("Attached SCSI disk"));
    KT_EXPECT_EQ(t, log.has("Very big device. Trying to use READ CAPACITY(16)."), r.ansi == 4 && r.use_16);
    KT_EXPECT_EQ(t, strncmp(f.sdkp->disk->name, "sd", 2), 0);
  }
}

void t_write_cache_reaches_queue(struct ktest *t) {
  struct row {
    bool wce, dpofua;
    const char *line;
  };
  static const row rows[] = {
      {true, false, "Write cache: enabled, read cache: enabled, doesn't support DPO or FUA"},
      {false, false, "Write cache: disabled, read cache: enabled, doesn't support DPO or FUA"},
      {true, true, "Write cache: enabled, read cache: enabled, supports DPO and FUA"},
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.write_cache = r.wce;
    cfg.dpofua = r.dpofua;
    static ktest_capture_buffer<4096> log;  // kept off the kernel stack
    log.start();
    disk_fixture f(cfg);
    log.stop();
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    struct request_queue *q = f.sdev->request_queue;
    KT_EXPECT_EQ(t, blk_queue_flag_test(q, QUEUE_FLAG_VOLATILE_CACHE), r.wce);
    KT_EXPECT_EQ(t, blk_queue_flag_test(q, QUEUE_FLAG_HAS_FUA), r.wce && r.dpofua);
    KT_EXPECT_TRUE(t, log.has(r.line));
  }
}

struct rq_wait {
  struct completion done;
  blk_status_t status;
};

void rq_finished(struct request *rq, blk_status_t status) {
  auto *w = (rq_wait *)rq->end_io_data;
  w->status = status;
  complete(&w->done);
}

// A request of `sectors` at `sector` with the operation and flags: its status.
blk_status_t run_request(disk_fixture &f, u32 op_flags, u64 sector, u32 sectors) {
  struct request_queue *q = f.sdev->request_queue;
  struct request *rq = blk_mq_alloc_request(q, op_flags, 0);
  if (IS_ERR(rq)) return BLK_STS_RESOURCE;
  rq->sector = sector;
  rq->data_len = sectors << 9;
  rq_wait w;
  init_completion(&w.done);
  w.status = BLK_STS_OK;
  rq->end_io_data = &w;
  rq->disk = f.sdkp->disk;
  rq->end_io = rq_finished;
  request_io_start_count(rq);
  scheduler_enqueue_one(rq, false, true, false);
  wait_for_completion(&w.done);
  blk_put_request(rq);
  return w.status;
}

// Commands that move or drop data the host has seen.
unsigned int io_commands(ramlun::host *h) {
  static const u8 ops[] = {READ_6, WRITE_6, READ_10, WRITE_10, READ_16, WRITE_16, WRITE_SAME, WRITE_SAME_16, UNMAP};
  unsigned int n = 0;
  for (u8 op : ops) n += h->st.by_opcode[op];
  return n;
}

void t_refused_requests(struct ktest *t) {
  struct row {
    u32 sector_size;
    bool rw6;  // the device has dropped READ/WRITE(10)
    u32 op_flags;
    u64 sector;
    u32 sectors;
    blk_status_t status;
    const char *line;  // null: nothing logged
  };
  static const row rows[] = {
      {4096, false, REQ_OP_READ, 0, 7, BLK_STS_IOERR, "request not aligned to the logical block size"},
      {4096, false, REQ_OP_READ, 4, 8, BLK_STS_IOERR, "request not aligned to the logical block size"},
      {512, false, REQ_OP_READ, 60, 8, BLK_STS_IOERR, "access beyond end of device"},
      {512, true, REQ_OP_WRITE | REQ_FUA_WRITE, 0, 8, BLK_STS_IOERR, "FUA write on READ/WRITE(6) drive"},
      // Refused as unsupported (the dispatcher ends any refused request with an I/O error).
      {512, false, REQ_OP_DISCARD, 0, 8, BLK_STS_IOERR, nullptr},      // provisioning mode full
      {512, false, REQ_OP_WRITE_ZEROES, 0, 8, BLK_STS_IOERR, nullptr},  // WRITE SAME switched off at probe
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.claim_sector = r.sector_size;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    if (r.rw6) f.sdev->use_10_for_rw = false;
    unsigned int rw_before = io_commands(f.h);
    static ktest_capture_buffer<2048> log;  // kept off the kernel stack
    log.start();
    blk_status_t st = run_request(f, r.op_flags, r.sector, r.sectors);
    log.stop();
    KT_EXPECT_EQ(t, st, r.status);
    if (r.line) KT_EXPECT_TRUE(t, log.has(r.line));
    KT_EXPECT_EQ(t, io_commands(f.h), rw_before);  // nothing reached the device
  }
}

// A disk that claims WRITE SAME or UNMAP but rejects them as unknown
// commands: the first request goes out and fails, the feature is switched
// off, and the next request is refused before reaching the device.
void t_rejected_features_switch_off(struct ktest *t) {
  struct row {
    u32 op_flags;
    u8 opcode;
  };
  static const row rows[] = {
      {REQ_OP_WRITE_ZEROES, WRITE_SAME},
      {REQ_OP_DISCARD, UNMAP},
      {REQ_OP_DISCARD | REQ_FUA_WRITE, WRITE_SAME_16},  // the flag marks the WRITE SAME(16) provisioning row
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    struct request_queue *q = f.sdev->request_queue;
    u32 op = r.op_flags & ~REQ_FUA_WRITE;
    if (op == REQ_OP_WRITE_ZEROES) {
      f.sdev->no_write_same = false;
      f.sdev->no_report_opcodes = true;  // nothing to ask, so WRITE SAME is assumed
      f.sdkp->max_ws_blocks = 0;
      sd_configure_write_same(f.sdkp);
      KT_EXPECT_EQ(t, f.sdkp->zeroing_mode, SD_ZERO_WS);
      KT_EXPECT_EQ(t, q->limits.write_zeroes_sectors_cap, 0xffffu);
    } else {
      f.sdkp->max_unmap_blocks = 64;
      sd_configure_discard(f.sdkp, r.opcode == UNMAP ? SD_LBP_UNMAP : SD_LBP_WS16);
      KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD));
      KT_EXPECT_GT(t, q->limits.discard_sectors_cap, 0u);
    }
    run_request(f, op, 8, 8);  // rejected by the device (a request without bios reports no status of it)
    KT_EXPECT_EQ(t, f.h->st.by_opcode[r.opcode], 1u);
    if (op == REQ_OP_WRITE_ZEROES) {
      KT_EXPECT_TRUE(t, f.sdev->no_write_same);
      KT_EXPECT_EQ(t, q->limits.write_zeroes_sectors_cap, 0u);
    } else {
      KT_EXPECT_EQ(t, f.sdkp->provisioning_mode, SD_LBP_DISABLE);
      KT_EXPECT_FALSE(t, blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD));
      KT_EXPECT_EQ(t, q->limits.discard_sectors_cap, 0u);
    }
    KT_EXPECT_EQ(t, run_request(f, op, 8, 8), BLK_STS_IOERR);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[r.opcode], 1u);  // refused at set-up this time
  }
}

// A thin-provisioned, non-rotating disk: the provisioning mode, discard,
// write-same and transfer limits come from its VPD pages.
void t_block_limits_pages(struct ktest *t) {
  ramlun::config cfg;
  cfg.thin = true;
  cfg.blocks = 4096;
  static ktest_capture_buffer<4096> log;  // kept off the kernel stack
  log.start();
  disk_fixture f(cfg);
  log.stop();
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct request_queue *q = f.sdev->request_queue;
  KT_EXPECT_TRUE(t, f.sdkp->lbpme && f.sdkp->lbprz && f.sdkp->lbpu && f.sdkp->lbpws);
  KT_EXPECT_EQ(t, f.sdkp->provisioning_mode, SD_LBP_UNMAP);
  KT_EXPECT_EQ(t, q->limits.discard_sectors_cap, 2048u);
  KT_EXPECT_EQ(t, q->limits.discard_grain, 8u * 512);
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD));
  KT_EXPECT_EQ(t, f.sdkp->zeroing_mode, SD_ZERO_WS16_UNMAP);
  KT_EXPECT_EQ(t, f.sdkp->max_ws_blocks, 0x20000u);
  KT_EXPECT_EQ(t, q->limits.write_zeroes_sectors_cap, 0x20000u);
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_SOLID_STATE));
  KT_EXPECT_EQ(t, q->limits.opt_io, 8u * 512);
  KT_EXPECT_EQ(t, q->limits.sectors_cap, 8u);
  KT_EXPECT_TRUE(t, log.has("Optimal transfer size 4096 bytes"));
  // A discard goes out as UNMAP with its one block descriptor.
  run_request(f, REQ_OP_DISCARD, 64, 16);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[UNMAP], 1u);
}

// Shutdown and suspend flush a write-back cache and stop the drive only
// when asked to manage its start and stop; resume starts it again.
void t_shutdown_and_suspend(struct ktest *t) {
  struct row {
    bool wce, manage;
    unsigned int syncs, stops;
  };
  static const row rows[] = {
      {true, false, 1, 0},
      {false, false, 0, 0},
      {true, true, 1, 1},
      {false, true, 0, 1},
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.write_cache = r.wce;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    f.sdev->manage_start_stop = r.manage;
    unsigned int sync0 = f.h->st.by_opcode[SYNCHRONIZE_CACHE], ss0 = f.h->st.by_opcode[START_STOP];
    sd_template.gendrv.shutdown(&f.sdev->sdev_gendev);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[SYNCHRONIZE_CACHE] - sync0, r.syncs);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[START_STOP] - ss0, r.stops);
    KT_EXPECT_EQ(t, sd_template.gendrv.suspend(&f.sdev->sdev_gendev), 0);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[SYNCHRONIZE_CACHE] - sync0, 2 * r.syncs);
    KT_EXPECT_EQ(t, sd_template.gendrv.resume(&f.sdev->sdev_gendev), 0);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[START_STOP] - ss0, 3 * r.stops);  // stop, stop, start
  }
}

// Writes that keep failing until their retries are used up end with an
// error, not as written: only sense data naming good blocks, a recovered
// error or a false check condition lets bytes count as done.
void t_failed_writes_end_in_error(struct ktest *t) {
  using ramlun::outcome;
  struct row {
    outcome kind;
    u8 key, asc, ascq, host;
    blk_status_t status;
  };
  static const row rows[] = {
      {outcome::sense, ABORTED_COMMAND, 0x00, 0x00, 0, BLK_STS_IOERR},
      {outcome::sense, ABORTED_COMMAND, 0x10, 0x01, 0, BLK_STS_PROTECTION},
      {outcome::sense, MEDIUM_ERROR, 0x0c, 0x00, 0, BLK_STS_IOERR},
      {outcome::sense, HARDWARE_ERROR, 0x44, 0x00, 0, BLK_STS_TARGET},
      {outcome::sense, NOT_READY, 0x3a, 0x00, 0, BLK_STS_IOERR},
      {outcome::sense, DATA_PROTECT, 0x27, 0x00, 0, BLK_STS_TARGET},
      {outcome::sense, ILLEGAL_REQUEST, 0x21, 0x00, 0, BLK_STS_TARGET},
      {outcome::host_byte, 0, 0, 0, DID_ERROR, BLK_STS_IOERR},  // no sense data at all
      {outcome::sense, RECOVERED_ERROR, 0x17, 0x01, 0, BLK_STS_OK},
      {outcome::sense, NO_SENSE, 0x00, 0x00, 0, BLK_STS_OK},
  };
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  KT_ASSERT_TRUE(t, page != nullptr);
  for (const row &r : rows) {
    ramlun::config cfg;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    ramlun::inject in = {};
    in.opcode = WRITE_10;
    in.kind = r.kind;
    in.key = r.key;
    in.asc = r.asc;
    in.ascq = r.ascq;
    in.value = r.host;
    in.lun = ~0u;
    in.count = 64;  // more than the retries
    ramlun::add_inject(f.h, in);
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    KT_ASSERT_TRUE(t, bio != nullptr);
    bio->disk = f.sdkp->disk;
    bio->op_flags = REQ_OP_WRITE;
    bio->cursor.sector = 8;
    __bio_add_page(bio, page, PAGE_SIZE, 0);
    int rc = submit_bio_wait(bio);
    if (!KT_EXPECT_EQ(t, bio->status, r.status)) KT_FAIL(t, "sense key %u asc %#x host %#x", r.key, r.asc, r.host);
    KT_EXPECT_EQ(t, rc, blk_status_to_errno(r.status));
    KT_EXPECT_GT(t, f.h->st.by_opcode[WRITE_10], 0u);
    bio_put(bio);
  }
  __free_page(page);
}

// The command in a request slot outlives the request: a write that used up
// its retries leaves the next request in the same slot its own retries.
void t_retries_start_afresh(struct ktest *t) {
  ramlun::config cfg;
  cfg.can_queue = 1;  // one slot, used by every request
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct row {
    u16 failures;
    blk_status_t status;
    unsigned int attempts;
  };
  // 1 + the disk's 5 retries; then one failure and its retry, twice.
  static const row rows[] = {{64, BLK_STS_IOERR, 6}, {1, BLK_STS_OK, 2}, {1, BLK_STS_OK, 2}};
  for (const row &r : rows) {
    ramlun::clear_injects(f.h);
    ramlun::inject in = {};
    in.opcode = WRITE_10;
    in.kind = ramlun::outcome::sense;
    in.key = ABORTED_COMMAND;
    in.lun = ~0u;
    in.count = r.failures;
    ramlun::add_inject(f.h, in);
    unsigned int before = f.h->st.by_opcode[WRITE_10];
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    KT_ASSERT_TRUE(t, bio != nullptr);
    bio->disk = f.sdkp->disk;
    bio->op_flags = REQ_OP_WRITE;
    bio->cursor.sector = 8;
    __bio_add_page(bio, page, PAGE_SIZE, 0);
    submit_bio_wait(bio);
    KT_EXPECT_EQ(t, bio->status, r.status);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[WRITE_10] - before, r.attempts);
    bio_put(bio);
  }
  __free_page(page);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_names_and_numbers),  KTEST_CASE(t_rw_cdb_choice),          KTEST_CASE(t_completed_bytes),
    KTEST_CASE(t_probe_capacity),     KTEST_CASE(t_write_cache_reaches_queue), KTEST_CASE(t_refused_requests),
    KTEST_CASE(t_rejected_features_switch_off),
    KTEST_CASE(t_block_limits_pages),
    KTEST_CASE(t_shutdown_and_suspend),
    KTEST_CASE(t_failed_writes_end_in_error),
    KTEST_CASE(t_retries_start_afresh),
};

} // namespace

KTEST_SUITE(sd, cases);
