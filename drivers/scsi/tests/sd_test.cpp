// The SCSI disk driver: disk names and numbers, the read/write CDB choice,
// the good bytes of failed commands, and disks probed on the RAM LUN host:
// capacity through READ CAPACITY(10) and (16), the write-cache setting
// reaching the queue, requests the driver refuses before they reach the
// device, the power-management table, persistent reservations, the media
// events, door lock and opens of a removable disk, and the files of the
// "scsi_disk" class node.
#include "nolvo/bdev.h"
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
#include "nolvo/kmod.h"
#include "nolvo/blk_ioctl.h"
#include "nolvo/pm.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../../base/tests/device_fixture.h"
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
    // The check a removable disk gets once it is added has run.
    flush_workqueue(system_freezable_power_efficient_wq);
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
    KT_EXPECT_EQ(t, sd_template.gendrv.pm->suspend(&f.sdev->sdev_gendev), 0);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[SYNCHRONIZE_CACHE] - sync0, 2 * r.syncs);
    KT_EXPECT_EQ(t, sd_template.gendrv.pm->resume(&f.sdev->sdev_gendev), 0);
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


// The power-management table: system sleep and power-off ignore a failed
// stop, runtime suspend reports it; a flush the drive refuses as an
// illegal request still lets it stop; a stop finding no medium is done.
void t_power_management_errors(struct ktest *t) {
  enum slot { SUSPEND, POWEROFF, RUNTIME_SUSPEND, RESUME, RESTORE, RUNTIME_RESUME };
  struct row {
    slot which;
    u8 opcode, key, asc;  // the failure injected (opcode 0: none)
    int ret;
    unsigned int syncs, starts_stops;
  };
  static const row rows[] = {
      {SUSPEND, START_STOP, HARDWARE_ERROR, 0x44, 0, 1, 1},
      {POWEROFF, START_STOP, HARDWARE_ERROR, 0x44, 0, 1, 1},
      {RUNTIME_SUSPEND, START_STOP, HARDWARE_ERROR, 0x44, -EIO, 1, 1},
      {RUNTIME_SUSPEND, START_STOP, NOT_READY, 0x3a, 0, 1, 1},
      {RUNTIME_SUSPEND, SYNCHRONIZE_CACHE, ILLEGAL_REQUEST, 0x20, 0, 3, 1},  // three flush attempts, then the stop
      {SUSPEND, SYNCHRONIZE_CACHE, MEDIUM_ERROR, 0x0c, -EIO, 3, 0},         // any other flush error ends it
      {RESUME, 0, 0, 0, 0, 0, 1},
      {RESTORE, START_STOP, HARDWARE_ERROR, 0x44, -EIO, 0, 1},
      {RUNTIME_RESUME, START_STOP, HARDWARE_ERROR, 0x44, -EIO, 0, 1},
  };
  const struct dev_pm_ops *pm = sd_template.gendrv.pm;
  KT_ASSERT_TRUE(t, pm != nullptr);
  for (const row &r : rows) {
    ramlun::config cfg;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    f.sdev->manage_start_stop = true;
    f.sdkp->max_retries = 0;
    if (r.opcode) {
      ramlun::inject in = {};
      in.opcode = r.opcode;
      in.kind = ramlun::outcome::sense;
      in.key = r.key;
      in.asc = r.asc;
      in.lun = ~0u;
      in.count = 8;
      ramlun::add_inject(f.h, in);
    }
    unsigned int sync0 = f.h->st.by_opcode[SYNCHRONIZE_CACHE], ss0 = f.h->st.by_opcode[START_STOP];
    int (*const ops[])(struct device *) = {pm->suspend, pm->poweroff, pm->runtime_suspend,
                                           pm->resume,  pm->restore,  pm->runtime_resume};
    static ktest_capture_buffer<2048> log;  // kept off the kernel stack
    log.start();
    int ret = ops[r.which](&f.sdev->sdev_gendev);
    log.stop();
    if (!KT_EXPECT_EQ(t, ret, r.ret)) KT_FAIL(t, "slot %d", (int)r.which);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[SYNCHRONIZE_CACHE] - sync0, r.syncs);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[START_STOP] - ss0, r.starts_stops);
    KT_EXPECT_EQ(t, log.has(r.which >= RESUME ? "Starting disk" : "Stopping disk"), r.starts_stops != 0);
    if (r.opcode == START_STOP) KT_EXPECT_TRUE(t, log.has("Start/Stop Unit failed"));
  }
}

const struct disk_resv_ops *resv_ops(disk_fixture &f) {
  return (const struct disk_resv_ops *)f.sdkp->disk->ops->reservation_ops;
}

// Persistent reservations through the disk's operations, against the RAM
// LUN's reservation state: each step's answer, the service action and type
// the CDB carried, and the state it left.
void t_persistent_reservations(struct ktest *t) {
  enum op { REG, RESERVE, RELEASE, PREEMPT, PREEMPT_ABORT, CLEAR };
  struct row {
    op what;
    u64 key, sa_key;
    u32 type, flags;
    int ret;
    int sa;         // the CDB's service action, -1 when nothing may be sent
    u64 key_after;  // this initiator's registration
    int holder;     // and who holds the reservation
  };
  constexpr u64 A = 0xa1a1, B = 0xb2b2, C = 0xc3c3 /* another initiator's */, D = 0xd4d4;
  static const row rows[] = {
      {REG, 0, A, 0, 0, 0, 0x00, A, -1},
      {REG, 0, B, 0, 0, -EBADE, 0x00, A, -1},                 // the key held is A
      {REG, 0, B, 0, PR_FL_IGNORE_KEY, 0, 0x06, B, -1},
      {REG, 0, D, 0, 0x2, -EOPNOTSUPP, -1, B, -1},            // flags the command cannot say
      {RESERVE, B, 0, PR_EXCLUSIVE_ACCESS, 0, 0, 0x01, B, 0},
      {RESERVE, B, 0, PR_WRITE_EXCLUSIVE, PR_FL_IGNORE_KEY, -EOPNOTSUPP, -1, B, 0},
      {RESERVE, B, 0, PR_WRITE_EXCLUSIVE, 0, -EBADE, 0x01, B, 0},  // held with another type
      {RELEASE, B, 0, PR_WRITE_EXCLUSIVE, 0, -EIO, 0x02, B, 0},    // not the type held: refused with sense
      {RELEASE, B, 0, PR_EXCLUSIVE_ACCESS, 0, 0, 0x02, B, -1},
      {RESERVE, B, 0, 7, 0, -EIO, 0x01, B, -1},                    // no such type: SCSI type 0, refused
      {PREEMPT_ABORT, B, C, PR_WRITE_EXCLUSIVE_ALL_REGS, 0, 0, 0x05, B, 0},  // C's reservation is taken
      {PREEMPT, B, D, PR_WRITE_EXCLUSIVE, 0, -EBADE, 0x04, B, 0},  // nobody is registered under D
      {CLEAR, B, 0, 0, 0, 0, 0x03, 0, -1},
      {RESERVE, B, 0, PR_WRITE_EXCLUSIVE, 0, -EBADE, 0x01, 0, -1},  // cleared: not registered any more
  };
  ramlun::config cfg;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  const struct disk_resv_ops *ops = resv_ops(f);
  KT_ASSERT_TRUE(t, ops != nullptr);
  struct bdev *bdev = blkdev_get_by_dev(disk_devt(f.sdkp->disk), BDEV_MODE_READ | BDEV_MODE_WRITE, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  ramlun::pr_state &pr = f.h->pr;
  int step = 0;
  for (const row &r : rows) {
    step++;
    if (r.what == PREEMPT_ABORT) {  // another initiator holds a reservation
      pr.key[1] = C;
      pr.holder = 1;
      pr.type = 5;
    }
    unsigned int sent = f.h->st.by_opcode[PERSISTENT_RESERVE_OUT];
    static ktest_capture_buffer<2048> log;  // kept off the kernel stack
    log.start();
    int ret = 0;
    switch (r.what) {
      case REG: ret = ops->resv_register(bdev, r.key, r.sa_key, r.flags); break;
      case RESERVE: ret = ops->resv_reserve(bdev, r.key, r.type, r.flags); break;
      case RELEASE: ret = ops->resv_release(bdev, r.key, r.type); break;
      case PREEMPT: ret = ops->resv_preempt(bdev, r.key, r.sa_key, r.type, false); break;
      case PREEMPT_ABORT: ret = ops->resv_preempt(bdev, r.key, r.sa_key, r.type, true); break;
      case CLEAR: ret = ops->resv_clear(bdev, r.key); break;
    }
    log.stop();
    if (!KT_EXPECT_EQ(t, ret, r.ret)) KT_FAIL(t, "step %d", step);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[PERSISTENT_RESERVE_OUT] - sent, r.sa < 0 ? 0u : 1u);
    KT_EXPECT_EQ(t, pr.key[0], r.key_after);
    KT_EXPECT_EQ(t, pr.holder, r.holder);
    if (r.sa < 0) continue;
    const u8 *c = f.h->st.pr_cdb;
    KT_EXPECT_EQ(t, c[1], (u8)r.sa);
    KT_EXPECT_EQ(t, c[5] | c[6] | c[7], 0);
    KT_EXPECT_EQ(t, c[8], 24);  // the parameter list length
    u64 key = 0, sa_key = 0;
    for (int i = 0; i < 8; i++) key = key << 8 | f.h->st.pr_param[i], sa_key = sa_key << 8 | f.h->st.pr_param[8 + i];
    KT_EXPECT_EQ(t, key, r.key);
    KT_EXPECT_EQ(t, sa_key, r.sa_key);
    // Registrations ask to persist through power loss; nothing else sets byte 20.
    KT_EXPECT_EQ(t, f.h->st.pr_param[20], r.what == REG ? 1 : 0);
    KT_EXPECT_EQ(t, log.has("PR command failed"), r.ret == -EIO);
  }
  KT_EXPECT_EQ(t, pr.key[1], 0u);  // the preempted registration went
  KT_EXPECT_EQ(t, pr.aborts, 1u);
  blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
}

// The block layer's reservation types become the SCSI ones in CDB byte 2.
void t_reservation_types(struct ktest *t) {
  static const u8 scsi_type[] = {0, 1, 3, 5, 6, 7, 8, 0};  // by block-layer type 0-7
  ramlun::config cfg;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct bdev *bdev = blkdev_get_by_dev(disk_devt(f.sdkp->disk), BDEV_MODE_READ, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  KT_ASSERT_EQ(t, resv_ops(f)->resv_register(bdev, 0, 0x77, 0), 0);
  for (u32 type = 0; type < ARRAY_SIZE(scsi_type); type++) {
    bool valid = scsi_type[type] != 0;
    KT_EXPECT_EQ(t, resv_ops(f)->resv_reserve(bdev, 0x77, type, 0), valid ? 0 : -EIO);
    KT_EXPECT_EQ(t, f.h->st.pr_cdb[2], scsi_type[type]);
    if (valid) KT_EXPECT_EQ(t, f.h->pr.type, scsi_type[type]);
    KT_EXPECT_EQ(t, resv_ops(f)->resv_release(bdev, 0x77, type), 0);
    KT_EXPECT_EQ(t, f.h->pr.holder, -1);
  }
  blkdev_put(bdev, BDEV_MODE_READ);
}

// A removable disk's media-event check: what each medium state answers and
// the media-present state it leaves.
void t_check_events(struct ktest *t) {
  enum step { NOTHING, EJECT, CHANGE, HOST_ERROR, OFFLINE };
  struct row {
    step what;
    unsigned int events;
    bool present;
  };
  static const row rows[] = {
      {NOTHING, 0, true},
      {EJECT, DISK_EVENT_MEDIA_CHANGE, false},
      {NOTHING, 0, false},                     // reported once
      {CHANGE, DISK_EVENT_MEDIA_CHANGE, true},  // the unit attention, then ready
      {NOTHING, 0, true},
      {HOST_ERROR, DISK_EVENT_MEDIA_CHANGE, false},  // no answer counts as no medium
      {NOTHING, DISK_EVENT_MEDIA_CHANGE, true},      // it answers again
      {OFFLINE, DISK_EVENT_MEDIA_CHANGE, false},
  };
  ramlun::config cfg;
  cfg.removable = true;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct gendisk *disk = f.sdkp->disk;
  KT_EXPECT_TRUE(t, disk->flags & DISK_REMOVABLE);
  KT_EXPECT_EQ(t, disk->event_caps, DISK_EVENT_MEDIA_CHANGE);
  KT_EXPECT_EQ(t, disk->event_modes, DISK_EVENT_FLAG_POLL | DISK_EVENT_FLAG_UEVENT);
  KT_EXPECT_TRUE(t, disk->events_state != nullptr);
  int n = 0;
  for (const row &r : rows) {
    n++;
    switch (r.what) {
      case NOTHING: break;
      case EJECT: KT_EXPECT_EQ(t, ramlun::eject(f.h), 0); break;
      case CHANGE: ramlun::change(f.h, 0); break;
      case HOST_ERROR: {
        ramlun::inject in = {};
        in.opcode = TEST_UNIT_READY;
        in.kind = ramlun::outcome::host_byte;
        in.value = DID_BAD_TARGET;
        in.lun = ~0u;
        in.count = 1;
        ramlun::add_inject(f.h, in);
        break;
      }
      case OFFLINE: scsi_device_set_state(f.sdev, SDEV_OFFLINE); break;
    }
    static ktest_capture_buffer<2048> log;  // kept off the kernel stack
    log.start();
    unsigned int events = disk->ops->check_events(disk, DISK_EVENT_MEDIA_CHANGE);
    log.stop();
    if (!KT_EXPECT_EQ(t, events, r.events)) KT_FAIL(t, "row %d", n);
    KT_EXPECT_EQ(t, (bool)f.sdkp->media_present, r.present);
    if (!r.present) KT_EXPECT_EQ(t, f.sdkp->capacity, 0u);
    KT_EXPECT_FALSE(t, f.sdev->changed);
  }
  scsi_device_set_state(f.sdev, SDEV_RUNNING);
  // A fixed disk gets no media events.
  ramlun::config fixed;
  disk_fixture g(fixed);
  KT_ASSERT_TRUE(t, g.sdkp != nullptr);
  KT_EXPECT_EQ(t, g.sdkp->disk->event_caps, 0);
  KT_EXPECT_TRUE(t, g.sdkp->disk->events_state == nullptr);
}

// Opens of a removable disk: the first locks the door and the last close
// unlocks it; an ejected medium is announced by a media-change uevent and
// opens fail without one (unless asked not to wait); a new medium is read
// again at the next open.
void t_removable_opens(struct ktest *t) {
  ramlun::config cfg;
  cfg.removable = true;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct gendisk *disk = f.sdkp->disk;
  dev_t devt = disk_devt(disk);
  const unsigned int mode = BDEV_MODE_READ;
  unsigned int doors = f.h->st.by_opcode[ALLOW_MEDIUM_REMOVAL];
  struct bdev *a = blkdev_get_by_dev(devt, mode, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_EQ(t, f.h->st.by_opcode[ALLOW_MEDIUM_REMOVAL] - doors, 1u);
  KT_EXPECT_TRUE(t, f.h->med.prevent && f.sdev->locked);
  struct bdev *b = blkdev_get_by_dev(devt, mode, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  KT_EXPECT_EQ(t, f.h->st.by_opcode[ALLOW_MEDIUM_REMOVAL] - doors, 1u);  // a second open sends nothing
  KT_EXPECT_EQ(t, ramlun::eject(f.h), -EBUSY);
  blkdev_put(b, mode);
  KT_EXPECT_TRUE(t, f.h->med.prevent);
  blkdev_put(a, mode);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[ALLOW_MEDIUM_REMOVAL] - doors, 2u);
  KT_EXPECT_FALSE(t, f.h->med.prevent || f.sdev->locked);
  flush_workqueue(system_freezable_power_efficient_wq);  // the check the last close asked for

  // The medium goes: a check reports it to user space, once.
  KT_ASSERT_EQ(t, ramlun::eject(f.h), 0);
  device_fixture::listen_uevents();
  disk_events_flush(disk, 0);
  flush_workqueue(system_freezable_power_efficient_wq);
  disk_events_flush(disk, 0);
  flush_workqueue(system_freezable_power_efficient_wq);
  device_fixture::stop_uevents();
  KT_EXPECT_EQ(t, device_fixture::uevents_seen, 1u);
  KT_EXPECT_TRUE(t, device_fixture::uevent_starts("change@"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("DISK_MEDIA_CHANGE=1"));
  KT_EXPECT_FALSE(t, f.sdkp->media_present);
  struct bdev *none = blkdev_get_by_dev(devt, mode, nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(none), -ENOMEDIUM);
  struct bdev *nd = blkdev_get_by_dev(devt, mode | BDEV_MODE_NDELAY, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(nd));
  KT_EXPECT_EQ(t, get_capacity(disk), 0u);
  blkdev_put(nd, mode | BDEV_MODE_NDELAY);
  flush_workqueue(system_freezable_power_efficient_wq);

  // A new medium: announced again, read again at the next open.
  ramlun::change(f.h, 0);
  device_fixture::listen_uevents();
  disk_events_flush(disk, 0);
  flush_workqueue(system_freezable_power_efficient_wq);
  device_fixture::stop_uevents();
  KT_EXPECT_EQ(t, device_fixture::uevents_seen, 1u);
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("DISK_MEDIA_CHANGE=1"));
  unsigned int capacity_reads = f.h->st.by_opcode[READ_CAPACITY] + f.h->st.by_opcode[SERVICE_ACTION_IN_16];
  struct bdev *c = blkdev_get_by_dev(devt, mode, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  KT_EXPECT_TRUE(t, f.sdkp->media_present);
  KT_EXPECT_EQ(t, get_capacity(disk), (u64)cfg.blocks);
  KT_EXPECT_GT(t, f.h->st.by_opcode[READ_CAPACITY] + f.h->st.by_opcode[SERVICE_ACTION_IN_16], capacity_reads);
  blkdev_put(c, mode);
  flush_workqueue(system_freezable_power_efficient_wq);
}

using device_fixture::sysfs_view;

// The "scsi_disk" class node's files: what a write answers, what the file
// reads then and whether the drive was sent a MODE SELECT.
void t_disk_attributes(struct ktest *t) {
  struct row {
    const char *file, *text;
    ssize_t ret;
    const char *reads;
    unsigned int selects;
    const char *line;  // logged by the write
  };
  static const row rows[] = {
      {"cache_type", nullptr, 0, "write back\n", 0, nullptr},
      {"cache_type", "write through", 13, "write through\n", 1, nullptr},   // the drive's caching page is set
      {"cache_type", "temporary write back", 20, "write back\n", 0, nullptr},  // only the driver's view
      {"cache_type", "write sideways", -EINVAL, "write back\n", 0, nullptr},
      {"max_retries", "-2", -EINVAL, "5\n", 0, "max_retries must be between -1 and 5"},
      {"max_retries", "6", -EINVAL, "5\n", 0, "max_retries must be between -1 and 5"},
      {"max_retries", "-1", 2, "-1\n", 0, nullptr},
      {"protection_type", "4", 1, "0\n", 0, nullptr},  // accepted, not stored
      {"protection_type", "2", 1, "2\n", 0, nullptr},
      {"protection_mode", nullptr, 0, "none\n", 0, nullptr},  // the host offers no protection
      {"manage_start_stop", "1", 1, "1\n", 0, nullptr},
      {"manage_start_stop", "maybe", -EINVAL, "1\n", 0, nullptr},
      {"allow_restart", "y", 1, "1\n", 0, nullptr},
      {"provisioning_mode", "unmap", 5, "unmap\n", 0, nullptr},
      {"provisioning_mode", "trim", -EINVAL, "unmap\n", 0, nullptr},
      {"zeroing_mode", "writesame", 9, "writesame\n", 0, nullptr},
      {"max_write_same_blocks", "0", 1, "0\n", 0, nullptr},
      {"max_medium_access_timeouts", "7", 1, "7\n", 0, nullptr},
      {"FUA", nullptr, 0, "0\n", 0, nullptr},
      {"zoned_cap", nullptr, 0, "none\n", 0, nullptr},
  };
  ramlun::config cfg;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  struct request_queue *q = f.sdev->request_queue;
  for (const row &r : rows) {
    char path[96];
    snprintf(path, sizeof(path), "class/scsi_disk/%s/%s", dev_name(&f.sdev->sdev_gendev), r.file);
    unsigned int selects = f.h->st.by_opcode[MODE_SELECT] + f.h->st.by_opcode[MODE_SELECT_10];
    static ktest_capture_buffer<2048> log;  // kept off the kernel stack
    if (r.text) {
      log.start();
      ssize_t ret = v.write(path, r.text);
      log.stop();
      if (!KT_EXPECT_EQ(t, ret, r.ret)) KT_FAIL(t, "%s <- %s", r.file, r.text);
      if (r.line) KT_EXPECT_TRUE(t, log.has(r.line));
    }
    KT_EXPECT_STREQ(t, v.read(path), r.reads);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[MODE_SELECT] + f.h->st.by_opcode[MODE_SELECT_10] - selects, r.selects);
    if (!strcmp(r.file, "cache_type"))
      KT_EXPECT_EQ(t, blk_queue_flag_test(q, QUEUE_FLAG_VOLATILE_CACHE), !strcmp(r.reads, "write back\n"));
  }
  KT_EXPECT_TRUE(t, f.sdev->no_write_same);
}

// "zoned_cap" follows the block characteristics page's zoned field; a
// host-aware disk's provisioning mode can only be set to disabled.
void t_zoned_cap(struct ktest *t) {
  static const char *const reads[] = {"none\n", "host-aware\n", "drive-managed\n"};
  static const char *const modes[] = {"unmap\n", "disabled\n", "unmap\n"};
  for (u8 zoned = 0; zoned < 3; zoned++) {
    ramlun::config cfg;
    cfg.thin = true;
    cfg.zoned = zoned;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    sysfs_view v;
    KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
    char path[96];
    snprintf(path, sizeof(path), "class/scsi_disk/%s/zoned_cap", dev_name(&f.sdev->sdev_gendev));
    KT_EXPECT_STREQ(t, v.read(path), reads[zoned]);
    snprintf(path, sizeof(path), "class/scsi_disk/%s/provisioning_mode", dev_name(&f.sdev->sdev_gendev));
    KT_EXPECT_EQ(t, v.write(path, "unmap"), 5);
    KT_EXPECT_STREQ(t, v.read(path), modes[zoned]);
  }
}

// A bio of one page at sector 8: its status, the page's data read or written.
blk_status_t run_bio(disk_fixture &f, u32 op, struct page *page) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  if (!bio) return BLK_STS_RESOURCE;
  bio->disk = f.sdkp->disk;
  bio->op_flags = op;
  bio->cursor.sector = 8;
  __bio_add_page(bio, page, PAGE_SIZE, 0);
  submit_bio_wait(bio);
  blk_status_t st = bio->status;
  bio_put(bio);
  return st;
}

// Which WRITE SAME forms a disk takes is asked with REPORT SUPPORTED
// OPERATION CODES: a disk reporting them zeroes with WRITE SAME, one that
// does not is never sent it.
void t_write_same_reported(struct ktest *t) {
  struct row {
    bool reported;
    bool no_write_same;
    u8 zeroing_mode;
    u32 max_ws_blocks;
  };
  static const row rows[] = {
      {true, false, SD_ZERO_WS, 0xffff},
      {false, true, SD_ZERO_WRITE, 0},
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.write_same = r.reported;
    disk_fixture f(cfg);
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    KT_EXPECT_EQ(t, (bool)f.sdkp->ws16, r.reported);
    KT_EXPECT_EQ(t, (bool)f.sdkp->ws10, r.reported);
    KT_EXPECT_EQ(t, (bool)f.sdev->no_write_same, r.no_write_same);
    KT_EXPECT_EQ(t, f.sdkp->zeroing_mode, r.zeroing_mode);
    KT_EXPECT_EQ(t, f.sdkp->max_ws_blocks, r.max_ws_blocks);
    if (!r.reported) continue;
    memset(f.h->data + 8 * 512, 0x5a, 8 * 512);
    KT_EXPECT_EQ(t, run_request(f, REQ_OP_WRITE_ZEROES, 8, 8), BLK_STS_OK);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[WRITE_SAME_16], 1u);  // the disk has the 16-byte form
    bool zero = true;
    for (unsigned int i = 0; i < 8 * 512; i++) zero = zero && f.h->data[8 * 512 + i] == 0;
    KT_EXPECT_TRUE(t, zero);
  }
}

// A disk formatted with protection information: the type READ CAPACITY(16)
// reports is kept, and when the host can check it, reads and writes carry
// the protect field and the host's protection operation (type 2 in the
// 32-byte CDBs); a host that cannot gets plain commands.
void t_protection(struct ktest *t) {
  struct row {
    u8 type;
    u32 host_caps;
    u32 op;
    const char *line;
    u8 opcode, protect;  // the CDB's opcode and protect bits (byte 1, byte 10 of a 32-byte CDB)
    u8 prot_op, prot_flags;
  };
  static const row rows[] = {
      {1, 0x1, REQ_OP_READ, "Enabling DIF Type 1 protection", READ_10, 0x20, 3, 0x0d},
      {1, 0x1, REQ_OP_WRITE, "Enabling DIF Type 1 protection", WRITE_10, 0x20, 4, 0x09},
      {3, 0x4, REQ_OP_READ, "Enabling DIF Type 3 protection", READ_10, 0x20, 3, 0x01},
      {2, 0x2, REQ_OP_READ, "Enabling DIF Type 2 protection", VARIABLE_LENGTH_CMD, 0x20, 3, 0x0d},
      {2, 0x2, REQ_OP_WRITE, "Enabling DIF Type 2 protection", VARIABLE_LENGTH_CMD, 0x20, 4, 0x09},
      {1, 0, REQ_OP_READ, "Disabling DIF Type 1 protection", READ_10, 0, 0, 0},
  };
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  KT_ASSERT_TRUE(t, page != nullptr);
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.protection = r.type;
    cfg.prot_capabilities = r.host_caps;
    cfg.max_cmd_len = 32;
    cfg.ato = true;
    static ktest_capture_buffer<4096> log;  // kept off the kernel stack
    log.start();
    disk_fixture f(cfg);
    log.stop();
    KT_ASSERT_TRUE(t, f.sdkp != nullptr);
    KT_EXPECT_EQ(t, f.sdkp->protection_type, r.type);
    KT_EXPECT_TRUE(t, log.has(r.line));
    KT_EXPECT_TRUE(t, f.sdkp->ATO);  // the control page is asked for protected disks
    if (!KT_EXPECT_EQ(t, run_bio(f, r.op, page), BLK_STS_OK)) KT_FAIL(t, "type %u", r.type);
    const u8 *c = f.h->st.rw_cdb;
    KT_EXPECT_EQ(t, c[0], r.opcode);
    if (c[0] == VARIABLE_LENGTH_CMD) {
      KT_EXPECT_EQ(t, c[7], 0x18);
      KT_EXPECT_EQ(t, c[9], r.op == REQ_OP_WRITE ? 0x0b : 0x09);
      KT_EXPECT_EQ(t, c[10], r.protect);
      KT_EXPECT_EQ(t, c[19], 8);  // the LBA
      KT_EXPECT_EQ(t, c[23], 8);  // the expected initial reference tag
      KT_EXPECT_EQ(t, c[31], 8);  // the blocks
    } else {
      KT_EXPECT_EQ(t, c[1], r.protect);
    }
    KT_EXPECT_EQ(t, f.h->st.rw_prot_op, r.prot_op);
    KT_EXPECT_EQ(t, f.h->st.rw_prot_type, (r.host_caps ? r.type : 0));
    KT_EXPECT_EQ(t, f.h->st.rw_prot_flags, r.prot_flags);
  }
  __free_page(page);
  // An unprotected disk is not asked who owns the application tag.
  ramlun::config plain;
  plain.ato = true;
  disk_fixture g(plain);
  KT_ASSERT_TRUE(t, g.sdkp != nullptr);
  KT_EXPECT_EQ(t, g.sdkp->protection_type, 0);
  KT_EXPECT_FALSE(t, g.sdkp->ATO);
}

// READ CAPACITY(16) saying the disk is thin-provisioned turns discards on
// as WRITE SAME(16) with unmap, even when no VPD page is read.
void t_thin_without_vpd_pages(struct ktest *t) {
  ramlun::config cfg;
  cfg.ansi = 3;                       // no VPD pages asked for
  cfg.claim_blocks = (1ull << 32) + 1;  // READ CAPACITY(10) saturates, so (16) is asked
  cfg.thin = true;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct request_queue *q = f.sdev->request_queue;
  KT_EXPECT_TRUE(t, f.sdkp->lbpme);
  KT_EXPECT_FALSE(t, f.sdkp->lbpvpd);
  KT_EXPECT_EQ(t, f.sdkp->provisioning_mode, SD_LBP_WS16);
  KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD));
  KT_EXPECT_GT(t, q->limits.discard_sectors_cap, 0u);
}

// A removable disk whose READ CAPACITY keeps answering NOT READY has no
// medium, whatever the additional sense says.
void t_capacity_not_ready(struct ktest *t) {
  ramlun::config cfg;
  cfg.removable = true;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  KT_ASSERT_TRUE(t, f.sdkp->media_present);
  static const u8 ops[] = {READ_CAPACITY, SERVICE_ACTION_IN_16};
  for (u8 op : ops) {
    ramlun::inject in = {};
    in.opcode = op;
    in.kind = ramlun::outcome::sense;
    in.key = NOT_READY;
    in.asc = 0x04;
    in.ascq = 0x01;
    in.lun = ~0u;
    in.count = 64;
    ramlun::add_inject(f.h, in);
  }
  sd_revalidate(f.sdkp->disk);
  KT_EXPECT_FALSE(t, f.sdkp->media_present);
  KT_EXPECT_EQ(t, f.sdkp->capacity, 0u);
  KT_EXPECT_EQ(t, get_capacity(f.sdkp->disk), 0u);
}

unsigned int module_requests;

int note_module_request(const char *) {
  module_requests++;
  return -ENOENT;
}

// The sd majors' numbers without a disk find nothing and ask for no module.
void t_unused_numbers(struct ktest *t) {
  module_requests = 0;
  request_module_hook = note_module_request;
  int partno = -1;
  struct gendisk *a = disk_lookup_by_number(MKDEV(8, 240), &partno);
  struct gendisk *b = disk_lookup_by_number(MKDEV(135, 17), &partno);
  request_module_hook = nullptr;
  KT_EXPECT_TRUE(t, a == nullptr && b == nullptr);
  KT_EXPECT_EQ(t, module_requests, 0u);
}

// A rescan of a disk that shrank gives its open block device the new size.
void t_rescan_resizes(struct ktest *t) {
  ramlun::config cfg;
  disk_fixture f(cfg);
  KT_ASSERT_TRUE(t, f.sdkp != nullptr);
  struct bdev *bdev = blkdev_get_by_dev(disk_devt(f.sdkp->disk), BDEV_MODE_READ, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  KT_EXPECT_EQ(t, bdev_size(bdev), (loff_t)cfg.blocks * 512);
  f.h->cfg.claim_blocks = 32;
  sd_template.rescan(&f.sdev->sdev_gendev);
  KT_EXPECT_EQ(t, get_capacity(f.sdkp->disk), 32u);
  KT_EXPECT_EQ(t, bdev_size(bdev), (loff_t)32 * 512);
  blkdev_put(bdev, BDEV_MODE_READ);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_names_and_numbers),  KTEST_CASE(t_rw_cdb_choice),          KTEST_CASE(t_completed_bytes),
    KTEST_CASE(t_probe_capacity),     KTEST_CASE(t_write_cache_reaches_queue), KTEST_CASE(t_refused_requests),
    KTEST_CASE(t_rejected_features_switch_off),
    KTEST_CASE(t_block_limits_pages),
    KTEST_CASE(t_shutdown_and_suspend),
    KTEST_CASE(t_failed_writes_end_in_error),
    KTEST_CASE(t_retries_start_afresh),
    KTEST_CASE(t_power_management_errors),
    KTEST_CASE(t_persistent_reservations),
    KTEST_CASE(t_reservation_types),
    KTEST_CASE(t_check_events),
    KTEST_CASE(t_removable_opens),
    KTEST_CASE(t_disk_attributes),
    KTEST_CASE(t_zoned_cap),
    KTEST_CASE(t_write_same_reported),
    KTEST_CASE(t_protection),
    KTEST_CASE(t_thin_without_vpd_pages),
    KTEST_CASE(t_capacity_not_ready),
    KTEST_CASE(t_rescan_resizes),
    KTEST_CASE(t_unused_numbers),
};

} // namespace

KTEST_SUITE(sd, cases);
