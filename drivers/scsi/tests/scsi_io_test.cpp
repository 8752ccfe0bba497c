// Commands through the mid-layer to the RAM LUN host: reads and writes,
// the device budget, the CDB-length check, what each queuecommand refusal
// blocks, completion dispositions and retries, the drain entry of
// pass-through reads, the READ(10) to READ(6)
// fall-back, and recovery: two time-outs, eh_deadline 0, START STOP UNIT
// for NOT READY, offlining, and the reset ladder without escalation.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "ramlun_host.h"

using ramlun::inject;
using ramlun::outcome;

namespace {

// Owns one RAM LUN host for the length of a test. Construction creates and scans it, so its
// devices exist when the first command is sent; h stays null if creation fails, and the destructor
// then does nothing.
struct fixture {
  ramlun::host *h = nullptr;
  explicit fixture(const ramlun::config &cfg) {
    h = ramlun::create(cfg);
    if (h) scsi_scan_host(h->shost);
  }
  ~fixture() {
    if (h) ramlun::destroy(h);
  }
  fixture(const fixture &) = delete;
  // Returns a device with a reference held, or null if the LUN does not exist. The test gives the
  // reference back with scsi_device_put before the fixture goes out of scope and destroys the
  // host.
  struct scsi_device *dev(unsigned int lun, unsigned int id = 0) { return ramlun::device(h, id, lun); }
};

// Sends one READ(10) or WRITE(10) as a pass-through command and waits for it. The result is the
// whole result word: 0 for success, otherwise status, host and driver bytes to be picked apart by
// the caller. `timeout` is in ticks.
int rw10(struct scsi_device *sdev, bool write, u32 lba, void *buf, unsigned int blocks, int retries = 3,
         int timeout = 10 * HZ) {
  // The block address goes into bytes 2-5 and the count into bytes 7-8, high byte first: address 5
  // and 2 blocks give 00 00 00 05 and 00 02.
  unsigned char cdb[10] = {write ? WRITE_10 : READ_10, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba,
                           0, (u8)(blocks >> 8), (u8)blocks, 0};
  return scsi_execute_req(sdev, cdb, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, buf, blocks * 512, nullptr, timeout,
                          retries, nullptr);
}

void t_scan_and_rw(struct ktest *t) {
  ramlun::config cfg;
  fixture f(cfg);
  KT_ASSERT_TRUE(t, f.h != nullptr);
  for (unsigned int lun = 0; lun < 8; lun++) {
    struct scsi_device *sdev = f.dev(lun);
    KT_EXPECT_TRUE(t, sdev != nullptr);
    // A missing LUN is reported and skipped, so the remaining ones are still checked.
    if (!sdev) continue;
    KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_RUNNING);
    KT_EXPECT_EQ(t, sdev->scsi_level, 6);
    KT_EXPECT_EQ(t, sdev->queue_depth, 4);
    scsi_device_put(sdev);
  }
  KT_EXPECT_TRUE(t, f.dev(8) == nullptr);
  struct scsi_device *a = f.dev(3), *b = f.dev(2);
  KT_ASSERT_TRUE(t, a && b);
  static unsigned char out[1024], in[1024];
  for (unsigned int i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i * 13 + 1);
  KT_EXPECT_EQ(t, rw10(a, true, 5, out, 2), 0);
  memset(in, 0, sizeof(in));
  KT_EXPECT_EQ(t, rw10(a, false, 5, in, 2), 0);
  KT_EXPECT_MEMEQ(t, in, out, sizeof(out));
  KT_EXPECT_EQ(t, rw10(b, false, 5, in, 2), 0);  // another LUN's blocks are its own
  // `in` still held the other LUN's data, whose first byte is 1, so a 0 here proves both that the
  // read filled the buffer and that the blocks are separate.
  KT_EXPECT_EQ(t, in[0], 0);
  // Every command counted when it was issued has also been counted as done, so none is still
  // outstanding.
  KT_EXPECT_EQ(t, atomic_read(&a->iorequest_cnt), atomic_read(&a->iodone_cnt));
  // Beyond the capacity: ILLEGAL REQUEST with its sense.
  struct scsi_sense_hdr sshdr;
  // Bytes 2-5 read 00 00 01 00, which is block 256, for one block.
  unsigned char cdb[10] = {READ_10, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  int r = scsi_execute_req(a, cdb, DMA_FROM_DEVICE, in, 512, &sshdr, 10 * HZ, 3, nullptr);
  KT_EXPECT_EQ(t, status_byte(r), SAM_STAT_CHECK_CONDITION);
  KT_EXPECT_EQ(t, sshdr.sense_key, ILLEGAL_REQUEST);
  KT_EXPECT_EQ(t, sshdr.asc, 0x21);
  scsi_device_put(a);
  scsi_device_put(b);
}

void t_budget(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct request_queue *q = sdev->request_queue;
  // device_blocked 3 and nothing outstanding: two refusals, then a grant.
  atomic_set(&sdev->device_blocked, 3);
  // A blocked device with nothing outstanding counts down by one for each request for budget: 3 to
  // 2 and 2 to 1 are refusals, and the call that reaches 0 is granted.
  KT_EXPECT_FALSE(t, q->driver_ops->get_budget(q));
  KT_EXPECT_EQ(t, atomic_read(&sdev->device_blocked), 2);
  KT_EXPECT_FALSE(t, q->driver_ops->get_budget(q));
  KT_EXPECT_EQ(t, atomic_read(&sdev->device_blocked), 1);
  KT_EXPECT_TRUE(t, q->driver_ops->get_budget(q));
  KT_EXPECT_EQ(t, atomic_read(&sdev->device_blocked), 0);
  // Depth 1 and one command outstanding: refused.
  scsi_change_queue_depth(sdev, 1);
  // The grant above was not returned, so it fills the depth of 1. The refused call must take back
  // its own count, which is why device_busy reads 1 and not 2.
  KT_EXPECT_FALSE(t, q->driver_ops->get_budget(q));
  KT_EXPECT_EQ(t, atomic_read(&sdev->device_busy), 1);
  q->driver_ops->put_budget(q);
  KT_EXPECT_EQ(t, atomic_read(&sdev->device_busy), 0);
  scsi_change_queue_depth(sdev, 4);
  scsi_device_put(sdev);
}

void t_cdb_longer_than_host(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.max_cmd_len = 12;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  // The scan may already have sent commands of this kind, so the count is compared with its value
  // before the call and not with 0.
  unsigned int before = f.h->st.by_opcode[READ_16];
  unsigned char buf[512];
  unsigned char cdb[16] = {READ_16};
  cdb[13] = 1;
  // The CDB is 16 bytes and the host takes 12. The mid-layer ends the command with DID_ABORT
  // itself, and the unchanged counter shows that the host never saw it.
  int r = scsi_execute_req(sdev, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 3, nullptr);
  KT_EXPECT_EQ(t, host_byte(r), DID_ABORT);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[READ_16], before);
  scsi_device_put(sdev);
}

// One dispatch straight through the tag set's queue operation, refused by the host with `code`.
blk_status_t dispatch_refused(struct scsi_device *sdev, struct ramlun::host *h, int code) {
  struct request_queue *q = sdev->request_queue;
  inject in = {};
  in.opcode = TEST_UNIT_READY;
  in.kind = outcome::refuse;
  in.refuse_code = code;
  in.lun = ~0u;
  in.count = 1;
  ramlun::add_inject(h, in);
  struct request *rq = blk_get_request(q, REQ_OP_SCSI_IN, 0);
  if (IS_ERR(rq)) return BLK_STS_IOERR;
  struct scsi_request *req = &blk_mq_rq_to_scmd(rq)->req;
  req->cmd[0] = TEST_UNIT_READY;
  req->cmd_len = 6;
  // Stays an error if no budget is granted, so the caller's comparison with BLK_STS_RESOURCE fails
  // instead of passing without a dispatch.
  blk_status_t ret = BLK_STS_IOERR;
  // The queue operation expects its caller to hold the device budget. When it refuses, it hands
  // the budget back itself, so there is no put_budget here; the caller checks that device_busy is
  // 0.
  if (q->driver_ops->get_budget(q)) {
    struct mq_queue_data bd = {rq, true};
    ret = q->driver_ops->queue_rq(rq->hctx, &bd);
  }
  mq_reset_for_requeue(rq);
  blk_put_request(rq);
  // If the dispatch was never reached, the injected refusal is still waiting and would hit a later
  // command.
  ramlun::clear_injects(h);
  return ret;
}

void t_queuecommand_refusals(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct scsi_host *host = sdev->host;
  struct scsi_target *starget = scsi_target(sdev);
  // The three flags say which counter a refusal code must raise. An EH_RETRY and the unknown code
  // 0x2222 are treated like a busy host.
  struct row {
    int code;
    bool host, device, target;
  };
  static const row rows[] = {
      {SCSI_MLQUEUE_HOST_BUSY, true, false, false},   {SCSI_MLQUEUE_DEVICE_BUSY, false, true, false},
      {SCSI_MLQUEUE_EH_RETRY, true, false, false},    {SCSI_MLQUEUE_TARGET_BUSY, false, false, true},
      {0x2222, true, false, false},
  };
  for (const auto &r : rows) {
    // A counter left over from the row before would make the next dispatch fail for the wrong
    // reason, at the budget or before the host is asked.
    atomic_set(&host->host_blocked, 0);
    atomic_set(&sdev->device_blocked, 0);
    atomic_set(&starget->target_blocked, 0);
    KT_EXPECT_EQ(t, dispatch_refused(sdev, f.h, r.code), BLK_STS_RESOURCE);
    // The raised counter starts at 7 for the host and at 3 for a device or target; the other two
    // must stay 0.
    KT_EXPECT_EQ(t, atomic_read(&host->host_blocked), r.host ? 7 : 0);
    KT_EXPECT_EQ(t, atomic_read(&sdev->device_blocked), r.device ? 3 : 0);
    KT_EXPECT_EQ(t, atomic_read(&starget->target_blocked), r.target ? 3 : 0);
    // A refused command must not go on counting as outstanding, or the device and host would
    // slowly fill up with commands that do not exist.
    KT_EXPECT_EQ(t, atomic_read(&sdev->device_busy), 0);
    KT_EXPECT_EQ(t, scsi_host_busy(host), 0);
  }
  atomic_set(&host->host_blocked, 0);
  atomic_set(&sdev->device_blocked, 0);
  atomic_set(&starget->target_blocked, 0);
  scsi_device_put(sdev);
}

void t_completion_outcomes(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.track_queue_depth = true;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    outcome kind;
    u8 value;
    int retries;
    int result;
    // How often the host sees the READ(10). One injected answer is used up by the first call, so a
    // second call gets a clean answer: DID_SOFT_ERROR with 2 retries ends with result 0 after 2
    // calls.
    unsigned int calls;
  };
  static const row rows[] = {
      {outcome::host_byte, DID_REQUEUE, 0, 0, 2},                       // requeued without using a retry
      {outcome::host_byte, DID_SOFT_ERROR, 0, DID_SOFT_ERROR << 16, 1},  // no retry left
      {outcome::host_byte, DID_SOFT_ERROR, 2, 0, 2},
      {outcome::host_byte, DID_IMM_RETRY, 0, 0, 2},
      {outcome::status, SAM_STAT_BUSY, 0, 0, 2},
      {outcome::status, SAM_STAT_TASK_SET_FULL, 0, 0, 2},
  };
  static unsigned char buf[512];
  for (const auto &r : rows) {
    inject in = {};
    in.opcode = READ_10;
    in.kind = r.kind;
    in.value = r.value;
    in.lun = ~0u;
    in.count = 1;
    ramlun::add_inject(f.h, in);
    unsigned int before = f.h->st.by_opcode[READ_10];
    KT_EXPECT_EQ(t, rw10(sdev, false, 0, buf, 1, r.retries), r.result);
    KT_EXPECT_EQ(t, f.h->st.by_opcode[READ_10] - before, r.calls);
    ramlun::clear_injects(f.h);
  }
  // The TASK SET FULL was counted once for the target's devices.
  KT_EXPECT_EQ(t, sdev->last_queue_full_count, 1);
  // A single report is far from the more than ten needed to lower the depth, so it stays 4.
  KT_EXPECT_EQ(t, sdev->queue_depth, 4);
  scsi_device_put(sdev);
}

// After a queue-full the reduced depth stays until the ramp-up period has
// passed since it and since the last ramp-up; then a GOOD completion raises it.
void t_ramp_up_waits_for_the_period(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.track_queue_depth = true;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  static unsigned char buf[512];
  scsi_change_queue_depth(sdev, 3);
  // Lowering the depth leaves the remembered maximum alone; it is the ceiling for the ramp-up
  // below.
  KT_EXPECT_EQ(t, sdev->max_queue_depth, 4);
  sdev->last_queue_full_time = jiffies;
  // The last ramp-up lies two periods back, so the recent queue-full alone holds the depth at 3 in
  // the first read.
  sdev->last_queue_ramp_up = jiffies - 2 * sdev->queue_ramp_up_period;
  KT_EXPECT_EQ(t, rw10(sdev, false, 0, buf, 1), 0);
  KT_EXPECT_EQ(t, sdev->queue_depth, 3);
  // Now both times are old enough, and one good completion raises the depth by a step, from 3 to
  // 4.
  sdev->last_queue_full_time = jiffies - 2 * sdev->queue_ramp_up_period;
  KT_EXPECT_EQ(t, rw10(sdev, false, 0, buf, 1), 0);
  KT_EXPECT_EQ(t, sdev->queue_depth, 4);
  KT_EXPECT_EQ(t, rw10(sdev, false, 0, buf, 1), 0);
  KT_EXPECT_EQ(t, sdev->queue_depth, 4);  // at its maximum
  scsi_device_put(sdev);
}

void t_recovered_error_is_quiet(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  inject in = {};
  in.opcode = READ_10;
  in.kind = outcome::sense;
  in.key = RECOVERED_ERROR;
  // With key RECOVERED ERROR and ASC 0 this is 00/1d, the sense that the decision table in the
  // format tests judges as SUCCESS.
  in.ascq = 0x1d;
  in.lun = ~0u;
  in.count = 1;
  ramlun::add_inject(f.h, in);
  static unsigned char buf[512];
  ktest_capture_buffer<1024> cap;
  cap.start();
  int r = rw10(sdev, false, 0, buf, 1);
  cap.stop();
  KT_EXPECT_EQ(t, status_byte(r), SAM_STAT_CHECK_CONDITION);  // the pass-through caller sees the status
  // No sense line may reach the log, although the command did end with a check condition.
  KT_EXPECT_FALSE(t, cap.has("Sense Key"));
  scsi_device_put(sdev);
}

void t_descriptor_sense_length(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  inject in = {};
  in.opcode = TEST_UNIT_READY;
  in.kind = outcome::sense;
  in.descriptor = true;
  in.key = MEDIUM_ERROR;
  in.asc = 0x11;
  // Asks for more sense data than the 96 bytes the caller is told about below, to show that the
  // reported length is capped.
  in.extra_len = 200;
  in.lun = ~0u;
  in.count = 1;
  ramlun::add_inject(f.h, in);
  struct request *rq = blk_get_request(sdev->request_queue, REQ_OP_SCSI_IN, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(rq));
  // The request is built by hand because rw10 does not hand back sense_len. TEST UNIT READY is
  // opcode 0, so no CDB byte is written here, just the length.
  struct scsi_request *req = &blk_mq_rq_to_scmd(rq)->req;
  req->cmd_len = 6;
  req->retries = 1;
  rq->timeout = 10 * HZ;
  blk_execute_rq(sdev->request_queue, nullptr, rq, true);
  KT_EXPECT_EQ(t, req->sense_len, 96u);
  KT_EXPECT_EQ(t, status_byte(req->result), SAM_STAT_CHECK_CONDITION);
  blk_put_request(rq);
  scsi_device_put(sdev);
}

// A pass-through caller sees the device's answer: the host bytes that only
// chose the block status are cleared from its result, and the driver byte
// names sense data (response codes 0x70-0x73).
void t_passthrough_result(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    u8 key, asc, ascq;
    bool descriptor;
    u8 response;
    u8 driver;
  };
  static const row rows[] = {
      {ILLEGAL_REQUEST, 0x24, 0x00, false, 0, DRIVER_SENSE},  // host byte was 0x10
      {MEDIUM_ERROR, 0x11, 0x00, false, 0, DRIVER_SENSE},     // 0x13
      {DATA_PROTECT, 0x27, 0x07, false, 0, DRIVER_SENSE},     // 0x12
      {ILLEGAL_REQUEST, 0x24, 0x00, true, 0x73, DRIVER_SENSE},
      // A reserved response code is no sense: error handling asks the device
      // again (REQUEST SENSE), and the result carries its answer's sense.
      {ILLEGAL_REQUEST, 0x24, 0x00, true, 0x7f, DRIVER_SENSE},
  };
  static unsigned char buf[512];
  for (const row &r : rows) {
    inject in = {};
    in.opcode = READ_10;
    in.kind = outcome::sense;
    in.key = r.key;
    in.asc = r.asc;
    in.ascq = r.ascq;
    in.descriptor = r.descriptor;
    in.response = r.response;
    in.lun = ~0u;
    in.count = 1;
    ramlun::add_inject(f.h, in);
    int res = rw10(sdev, false, 0, buf, 1);
    // The results are joined with &= and not with &&, so all three checks run and the sense of a
    // bad row is reported once after them.
    bool ok = KT_EXPECT_EQ(t, status_byte(res), SAM_STAT_CHECK_CONDITION);
    // Although the sense chose a host byte on the way, as noted in the rows, the caller must see
    // DID_OK there and read the failure from the status and sense.
    ok &= KT_EXPECT_EQ(t, host_byte(res), DID_OK);
    ok &= KT_EXPECT_EQ(t, driver_byte(res), r.driver);
    if (!ok) KT_FAIL(t, "sense %x/%02x/%02x response %02x", r.key, r.asc, r.ascq, r.response);
    ramlun::clear_injects(f.h);
  }
  scsi_device_put(sdev);
}

// A pass-through read on a device with a drain buffer ends its data list
// with the drain when the host asks for it (here: INQUIRY only); writes
// and the reads the host leaves alone get no drain.
bool drain_inquiry(struct request *rq) { return blk_mq_rq_to_scmd(rq)->req.cmd[0] == INQUIRY; }

void t_passthrough_read_drain(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.dma_need_drain = drain_inquiry;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  static unsigned char drain[512], buf[512];
  // The drain is attached after the scan, so the commands sent from here on are the ones that can
  // get it.
  sdev->dma_drain_buf = drain;
  sdev->dma_drain_len = sizeof(drain);
  struct row {
    const char *what;
    unsigned char cdb[10];
    dma_data_direction dir;
    // For the INQUIRY the CDB allows 96 bytes but the data buffer takes 36, so a device could send
    // more than fits; the drain gives the rest a place to go.
    unsigned int len;
    bool drained;
  };
  static const row rows[] = {
      {"inquiry", {INQUIRY, 0, 0, 0, 96, 0}, DMA_FROM_DEVICE, 36, true},
      {"read(10)", {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512, false},
      {"write(10)", {WRITE_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DMA_TO_DEVICE, 512, false},
  };
  for (const row &r : rows) {
    int res = scsi_execute_req(sdev, r.cdb, r.dir, buf, r.len, nullptr, 10 * HZ, 1, nullptr);
    bool ok = KT_EXPECT_EQ(t, res, 0);
    // A drained command has two entries, the data and the drain, and its extra length is the
    // drain's 512 bytes. Comparing the address of the last entry shows that the drain comes at the
    // end.
    ok &= KT_EXPECT_EQ(t, f.h->st.sg_entries, r.drained ? 2u : 1u);
    ok &= KT_EXPECT_EQ(t, f.h->st.extra_len, r.drained ? (unsigned int)sizeof(drain) : 0u);
    ok &= KT_EXPECT_EQ(t, f.h->st.sg_last == drain, r.drained);
    if (!ok) KT_FAIL(t, "row: %s", r.what);
  }
  sdev->dma_drain_buf = nullptr;
  sdev->dma_drain_len = 0;
  scsi_device_put(sdev);
}

void t_retries_end_with_the_time_budget(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  inject in = {};
  in.opcode = READ_10;
  in.kind = outcome::status;
  in.value = SAM_STAT_BUSY;
  in.lun = ~0u;
  // Enough busy answers to outlast the time budget, so it is the clock and not a good answer that
  // ends the command.
  in.count = 60000;
  ramlun::add_inject(f.h, in);
  static unsigned char buf[512];
  ktest_capture_buffer<1024> cap;
  cap.start();
  // One retry and a time-out of 20 ticks allow (1 + 1) * 20 = 40 ticks in all. That is less than a
  // second, which is why the message says 0s.
  int r = rw10(sdev, false, 0, buf, 1, 1, 20);
  cap.stop();
  ramlun::clear_injects(f.h);
  KT_EXPECT_EQ(t, r, SAM_STAT_BUSY);
  KT_EXPECT_TRUE(t, cap.has("timing out command, waited 0s"));
  KT_EXPECT_GT(t, f.h->st.by_opcode[READ_10], 2u);  // busy answers used no retry
  scsi_device_put(sdev);
}

// ---- filesystem requests through a test upper driver -----------------------------------------------------------

struct upper_state {
  // Keeps the full result word, because the block status given to the reader no longer tells which
  // host byte caused it.
  int last_result;
  unsigned int done_calls;
} upper;

// Builds the CDB from the request each time the command is prepared. This is what makes the
// fall-back work: once use_10_for_rw is cleared, preparing the same request again yields a
// READ(6).
blk_status_t upper_init_command(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  // Comes first because it can fail; its status is passed on before anything is written to the
  // command.
  blk_status_t st = scsi_alloc_sgtables(cmd);
  if (st) return st;
  u32 lba = (u32)blk_rq_pos(rq);
  unsigned int blocks = blk_rq_sectors(rq);
  unsigned char *c = cmd->cmnd;
  if (cmd->device->use_10_for_rw) {
    c[0] = READ_10;
    c[2] = (u8)(lba >> 24), c[3] = (u8)(lba >> 16), c[4] = (u8)(lba >> 8), c[5] = (u8)lba;
    c[7] = (u8)(blocks >> 8), c[8] = (u8)blocks;
    cmd->cmd_len = 10;
  } else {
    c[0] = READ_6;
    // READ(6) has 21 bits of address and one byte for the count, so it suits just small reads near
    // the start: address 2 and 2 blocks give 00 00 02 02.
    c[1] = (u8)((lba >> 16) & 0x1f), c[2] = (u8)(lba >> 8), c[3] = (u8)lba, c[4] = (u8)blocks;
    cmd->cmd_len = 6;
  }
  cmd->sc_data_direction = DMA_FROM_DEVICE;
  cmd->transfersize = 512;
  // One retry: a command that fails twice is given up, which the test with two time-outs relies
  // on.
  cmd->allowed = 1;
  return BLK_STS_OK;
}

// Returns the number of good bytes: none after any error, the whole transfer otherwise.
int upper_done(struct scsi_command *cmd) {
  upper.last_result = cmd->result;
  upper.done_calls++;
  return cmd->result ? 0 : (int)scsi_bufflen(cmd);
}

struct scsi_driver upper_driver = {};

struct fs_wait {
  struct completion done;
  blk_status_t status;
};

void fs_end_io(struct request *rq, blk_status_t status) {
  auto *w = (struct fs_wait *)rq->end_io_data;
  // The status has to be stored before the wake-up, since the waiter may then return and its
  // record on the stack is gone.
  w->status = status;
  complete(&w->done);
}

// A filesystem read of `blocks` blocks at `lba` through the device's queue;
// a command that hangs times out after `timeout` jiffies.
blk_status_t fs_read(struct scsi_device *sdev, u32 lba, void *buf, unsigned int blocks,
                     unsigned int timeout = 10 * HZ) {
  struct request_queue *q = sdev->request_queue;
  struct request *rq = blk_get_request(q, REQ_OP_READ, 0);
  if (IS_ERR(rq)) return BLK_STS_RESOURCE;
  if (blk_rq_map_kern(q, rq, buf, blocks * 512, GFP_KERNEL)) {
    blk_put_request(rq);
    return BLK_STS_RESOURCE;
  }
  rq->sector = lba;
  rq->timeout = timeout;
  // Lives on the stack, which holds because the wait below has no time limit and ends after
  // fs_end_io has run. The request is released here and not in the callback.
  struct fs_wait w;
  init_completion(&w.done);
  rq->end_io_data = &w;
  rq->end_io = fs_end_io;
  scheduler_enqueue_one(rq, true, true, false);
  wait_for_completion(&w.done);
  blk_put_request(rq);
  return w.status;
}

// The test upper driver takes the device's filesystem requests.
void bind_upper(struct scsi_device *sdev) {
  upper_driver.init_command = upper_init_command;
  upper_driver.done = upper_done;
  // Clears the result and call count left by an earlier test.
  upper = {};
  // The driver is put in place by hand, without registration, so each test that binds it sets the
  // pointer back to null before its device is let go.
  sdev->sdev_gendev.driver = &upper_driver.gendrv;
}

void t_read10_falls_back_to_read6(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  static unsigned char out[1024], in[1024];
  for (unsigned int i = 0; i < sizeof(out); i++) out[i] = (unsigned char)(i ^ 0x5a);
  KT_ASSERT_EQ(t, rw10(sdev, true, 2, out, 2), 0);
  // Switched on after the scan and the write, so that the data is in place and the read below is
  // the first command to be rejected.
  f.h->cfg.reject_read10 = true;
  bind_upper(sdev);
  KT_EXPECT_TRUE(t, sdev->use_10_for_rw);
  // The reader sees a plain success: the rejected READ(10) is prepared again as a READ(6) within
  // the same request, and the device remembers not to use the longer form.
  KT_EXPECT_EQ(t, fs_read(sdev, 2, in, 2), BLK_STS_OK);
  KT_EXPECT_MEMEQ(t, in, out, sizeof(in));
  KT_EXPECT_FALSE(t, sdev->use_10_for_rw);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[READ_6], 1u);
  sdev->sdev_gendev.driver = nullptr;
  scsi_device_put(sdev);
}

void t_two_timeouts_end_in_recovery(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  bind_upper(sdev);
  inject in = {};
  in.opcode = READ_10;
  in.kind = outcome::hang;
  in.lun = ~0u;
  // Both the first attempt and its one allowed retry hang.
  in.count = 2;
  ramlun::add_inject(f.h, in);
  static unsigned char buf[512];
  // Each attempt gets 10 ticks. With the retry used up, the command is finished as failed after
  // recovery, although the reset itself worked and host and device are running again.
  KT_EXPECT_EQ(t, fs_read(sdev, 0, buf, 1, 10), BLK_STS_IOERR);
  KT_EXPECT_EQ(t, host_byte(upper.last_result), DID_TIME_OUT);
  KT_EXPECT_EQ(t, f.h->st.aborts, 1u);         // the first time-out: aborted and retried
  KT_EXPECT_EQ(t, f.h->st.device_resets, 1u);  // the second: the error thread
  KT_EXPECT_EQ(t, sdev->host->shost_state, SHOST_RUNNING);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_RUNNING);
  sdev->sdev_gendev.driver = nullptr;
  scsi_device_put(sdev);
}

void t_eh_deadline_zero_goes_to_host_reset(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  // A deadline of 0 has passed as soon as recovery starts, unlike -1, which means none. The abort
  // and the smaller resets are skipped, and the host reset is the first step taken.
  sdev->host->eh_deadline = 0;
  inject in = {};
  in.opcode = READ_10;
  in.kind = outcome::hang;
  in.lun = ~0u;
  in.count = 1;
  ramlun::add_inject(f.h, in);
  static unsigned char buf[512];
  // The hang was injected once, so the retry after the host reset gets a normal answer and the
  // caller sees success.
  KT_EXPECT_EQ(t, rw10(sdev, false, 0, buf, 1, 1, 10), 0);
  KT_EXPECT_EQ(t, f.h->st.aborts, 0u);
  KT_EXPECT_EQ(t, f.h->st.device_resets + f.h->st.target_resets + f.h->st.bus_resets, 0u);
  KT_EXPECT_EQ(t, f.h->st.host_resets, 1u);
  // The start time of the recovery is cleared at its end, so that a later one is measured afresh.
  KT_EXPECT_EQ(t, sdev->host->last_reset, 0ul);
  scsi_device_put(sdev);
}

void t_not_ready_restarts_only_restartable_devices(struct ktest *t) {
  static const bool restartable[] = {true, false};
  for (bool allow : restartable) {
    // A new host for each round, so the START STOP UNIT count starts from 0 both times.
    ramlun::config cfg;
    cfg.luns = 1;
    fixture f(cfg);
    struct scsi_device *sdev = f.dev(0);
    KT_ASSERT_TRUE(t, sdev != nullptr);
    sdev->allow_restart = allow;
    inject in = {};
    in.opcode = READ_10;
    in.kind = outcome::sense;
    in.key = NOT_READY;
    in.asc = 0x04;
    in.ascq = 0x02;
    in.lun = ~0u;
    in.count = 1;
    ramlun::add_inject(f.h, in);
    static unsigned char buf[512];
    int r = rw10(sdev, false, 0, buf, 1);
    KT_EXPECT_EQ(t, status_byte(r), SAM_STAT_CHECK_CONDITION);
    // Sense 04/02 sends the command to error handling only where allow_restart is set, and there
    // the unit is started once. The caller gets the check condition in both rounds.
    KT_EXPECT_EQ(t, f.h->st.by_opcode[START_STOP], allow ? 1u : 0u);
    scsi_device_put(sdev);
  }
}

void t_unrecoverable_device_goes_offline(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  // With every rung of the ladder answering FAILED, recovery runs to its end and has to give the
  // device up.
  cfg.abort_answer = cfg.device_reset_answer = cfg.target_reset_answer = FAILED;
  cfg.bus_reset_answer = cfg.host_reset_answer = FAILED;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  inject in = {};
  in.opcode = READ_10;
  in.kind = outcome::hang;
  in.lun = ~0u;
  in.count = 1;
  ramlun::add_inject(f.h, in);
  static unsigned char buf[512];
  ktest_capture_buffer<2048> cap;
  cap.start();
  int r = rw10(sdev, false, 0, buf, 1, 1, 10);
  cap.stop();
  KT_EXPECT_EQ(t, driver_byte(r), DRIVER_TIMEOUT);
  KT_EXPECT_TRUE(t, cap.has("Device offlined - not ready after error recovery"));
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_OFFLINE);
  KT_EXPECT_EQ(t, f.h->st.host_resets, 1u);
  // Offline: further I/O is refused at dispatch, logged once.
  cap.start();
  KT_EXPECT_EQ(t, host_byte(rw10(sdev, false, 0, buf, 1)), DID_NO_CONNECT);
  KT_EXPECT_EQ(t, host_byte(rw10(sdev, false, 0, buf, 1)), DID_NO_CONNECT);
  cap.stop();
  // Two commands were refused but one line is logged; the device remembers that it has already
  // reported being offline.
  KT_EXPECT_EQ(t, cap.count("rejecting I/O to offline device"), 1u);
  // No abort or reset took the hung command back, so the RAM host has to drop it before it is
  // destroyed.
  ramlun::forget_hung(f.h);
  scsi_device_put(sdev);
}

// A transport's own recovery replaces the ladder: here it takes every
// failed command back and lets the mid-layer retry it.
unsigned int strategy_runs;
void own_strategy(struct scsi_host *host) {
  strategy_runs++;
  LIST_HEAD(work);
  LIST_HEAD(done);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  // Takes the whole list in one step under the lock. The commands then belong to this function and
  // can be worked on without it.
  list_splice_init(&host->eh_cmd_q, &work);
  spin_unlock_irqrestore(host->host_lock, flags);
  struct scsi_command *cmd, *next;
  // The safe form is needed because scsi_eh_finish_cmd moves the entry to `done` while the loop is
  // on it.
  list_for_each_entry_safe(cmd, next, &work, eh_entry) {
    cmd->result = 0;
    scsi_eh_finish_cmd(cmd, &done);
  }
  // Sends the collected commands on: with the result cleared and a retry left, the command goes
  // back to the device.
  scsi_eh_flush_done_q(&done);
}

void t_transport_strategy(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  static struct scsi_transport_template tmpl = {};
  tmpl.eh_strategy_handler = own_strategy;
  struct scsi_transport_template *saved = sdev->host->transportt;
  // The template is swapped on a live host, so the old one is put back before the host is torn
  // down.
  sdev->host->transportt = &tmpl;
  sdev->host->eh_deadline = 0;  // straight to recovery, no abort
  strategy_runs = 0;
  inject in = {};
  in.opcode = READ_10;
  in.kind = outcome::hang;
  in.lun = ~0u;
  in.count = 1;
  ramlun::add_inject(f.h, in);
  static unsigned char buf[512];
  KT_EXPECT_EQ(t, rw10(sdev, false, 0, buf, 1, 1, 10), 0);
  KT_EXPECT_EQ(t, strategy_runs, 1u);
  // The strategy handler took over completely: no abort and no device or host reset was tried
  // beside it.
  KT_EXPECT_EQ(t, f.h->st.device_resets + f.h->st.host_resets + f.h->st.aborts, 0u);
  // The strategy finished the command without telling the RAM host, which still holds the hung
  // one.
  ramlun::forget_hung(f.h);
  sdev->host->transportt = saved;
  scsi_device_put(sdev);
}

void t_reset_kinds(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  // A failing device reset is what makes escalation visible: with SG_SCSI_RESET_NO_ESCALATE the
  // call ends in -EIO, without it the target reset follows and succeeds.
  cfg.device_reset_answer = FAILED;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    int kind, ret;
    unsigned int device, target;
  };
  static const row rows[] = {
      {SG_SCSI_RESET_DEVICE | SG_SCSI_RESET_NO_ESCALATE, -EIO, 1, 0},
      {SG_SCSI_RESET_DEVICE, 0, 1, 1},
      {SG_SCSI_RESET_NOTHING, 0, 0, 0},
      {0x7, -EIO, 0, 0},
      {0x200 | SG_SCSI_RESET_TARGET, -EIO, 0, 0},
  };
  for (const auto &r : rows) {
    // Both counters start over for each row. The unknown kind 0x7 and the unknown bit 0x200 must
    // be refused before a reset is sent, so their rows expect 0 and 0.
    f.h->st.device_resets = f.h->st.target_resets = 0;
    KT_EXPECT_EQ(t, scsi_reset_by_kind(sdev, r.kind), r.ret);
    KT_EXPECT_EQ(t, f.h->st.device_resets, r.device);
    KT_EXPECT_EQ(t, f.h->st.target_resets, r.target);
  }
  // The mark for a running reset must be gone after failures and refusals as well.
  KT_EXPECT_FALSE(t, sdev->host->tmf_in_progress);
  scsi_device_put(sdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_scan_and_rw),
    KTEST_CASE(t_budget),
    KTEST_CASE(t_cdb_longer_than_host),
    KTEST_CASE(t_queuecommand_refusals),
    KTEST_CASE(t_completion_outcomes),
    KTEST_CASE(t_ramp_up_waits_for_the_period),
    KTEST_CASE(t_recovered_error_is_quiet),
    KTEST_CASE(t_descriptor_sense_length),
    KTEST_CASE(t_passthrough_result),
    KTEST_CASE(t_passthrough_read_drain),
    KTEST_CASE(t_retries_end_with_the_time_budget),
    KTEST_CASE(t_read10_falls_back_to_read6),
    KTEST_CASE(t_two_timeouts_end_in_recovery),
    KTEST_CASE(t_eh_deadline_zero_goes_to_host_reset),
    KTEST_CASE(t_not_ready_restarts_only_restartable_devices),
    KTEST_CASE(t_unrecoverable_device_goes_offline),
    KTEST_CASE(t_transport_strategy),
    KTEST_CASE(t_reset_kinds),
};

} // namespace

KTEST_SUITE(scsi_io, cases);
