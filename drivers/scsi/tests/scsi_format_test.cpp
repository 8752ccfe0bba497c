// The shared SCSI formats and judgements that need no host: sense decoding
// and building, LUN encodings, type names, CDB sizes and the command text,
// the host and device state tables, the sense decision table and result
// dispositions on a stand-alone command, and the eh_deadline defaults.
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/scsi.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

void t_normalize_sense_table(struct ktest *t) {
  struct row {
    u8 bytes[20];
    // The length handed to the decoder, which can be shorter than the bytes given: in the first
    // row ASC 0x29 sits at byte 12, out of reach of a length of 10, so the expected ASC is 0.
    int len;
    bool valid;
    u8 key, asc, ascq;
  };
  static const row rows[] = {
      // Fixed, 10 bytes: key only.
      {{0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0}, 10, true, 6, 0, 0},
      // Fixed with byte 7 = 4: usable length 12, ASC at byte 12 not taken.
      {{0x70, 0, 0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0x24, 0x01}, 20, true, 5, 0, 0},
      // Full fixed sense.
      {{0xf0, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x02}, 18, true, 2, 0x04, 0x02},
      // Descriptor format.
      {{0x72, 0x06, 0x2a, 0x09, 0, 0, 0, 0}, 8, true, 6, 0x2a, 0x09},
      // Not sense data at all.
      {{0x40, 0, 0x06}, 18, false, 0, 0, 0},
      {{0x70}, 0, false, 0, 0, 0},
      // A reserved response code decodes (as descriptor format) but is not valid sense.
      {{0x74, 0x06, 0x29, 0}, 18, true, 6, 0x29, 0},
  };
  for (const auto &r : rows) {
    // Left uninitialised on purpose of the checks below: for the rows that are not sense data the
    // key, ASC and ASCQ must still read 0, so scsi_normalize_sense has to clear the header even
    // when it returns false.
    struct scsi_sense_hdr h;
    KT_EXPECT_EQ(t, scsi_normalize_sense(r.bytes, r.len, &h), r.valid);
    KT_EXPECT_EQ(t, h.sense_key, r.key);
    KT_EXPECT_EQ(t, h.asc, r.asc);
    KT_EXPECT_EQ(t, h.ascq, r.ascq);
    // Bit 7 is not part of the response code: 0xf0 becomes 0x70 and counts as valid sense. For
    // 0x74 the two functions disagree, decoding succeeds while scsi_sense_valid says no.
    u8 rc = r.bytes[0] & 0x7f;
    KT_EXPECT_EQ(t, scsi_sense_valid(&h), r.valid && rc >= 0x70 && rc <= 0x73);
  }
}

void t_sense_information(struct ktest *t) {
  // Bytes 3 to 6 already hold an information value, 1 2 3 4, but the first byte 0x70 lacks bit 7,
  // so the getter must not report it.
  u8 fixed[18] = {0x70, 0, 0, 1, 2, 3, 4, 10};
  u64 info = 0;
  KT_EXPECT_FALSE(t, scsi_get_sense_info_fld(fixed, 18, &info));  // no valid bit
  KT_EXPECT_EQ(t, scsi_set_sense_information(fixed, 18, 0x11223344), 0);
  KT_EXPECT_TRUE(t, scsi_get_sense_info_fld(fixed, 18, &info));
  KT_EXPECT_EQ(t, info, 0x11223344ull);
  // The fixed format has four bytes for this field and 0x100000000 needs 33 bits. The call still
  // returns 0; the cleared valid bit is the sign that the value was not representable.
  KT_EXPECT_EQ(t, scsi_set_sense_information(fixed, 18, 0x100000000ull), 0);
  KT_EXPECT_FALSE(t, fixed[0] & 0x80);  // too wide: valid bit cleared

  u8 desc[32] = {};
  scsi_build_sense_buffer(1, desc, MEDIUM_ERROR, 0x11, 0);
  KT_EXPECT_EQ(t, scsi_set_sense_information(desc, 32, 0x0102030405060708ull), 0);
  // The additional length now counts one information descriptor: 2 header bytes, 2 more, and the
  // 8-byte value that fixed sense could not hold.
  KT_EXPECT_EQ(t, desc[7], 12);
  KT_EXPECT_TRUE(t, scsi_get_sense_info_fld(desc, 32, &info));
  KT_EXPECT_EQ(t, info, 0x0102030405060708ull);
  // A second field pointer descriptor no longer fits 24 bytes.
  KT_EXPECT_EQ(t, scsi_set_sense_field_pointer(desc, 24, 7, 3, true), -EINVAL);
  // The 8-byte header and the 12-byte information descriptor end at byte 20, and the field pointer
  // descriptor takes 8 more. That makes 28, past a buffer of 24 but within one of 32.
  KT_EXPECT_EQ(t, scsi_set_sense_field_pointer(desc, 32, 7, 3, true), 0);
  const u8 *fp = scsi_sense_desc_find(desc, 32, 2);
  KT_ASSERT_TRUE(t, fp != nullptr);
  // The byte combines the valid bit 0x80, 0x40 for a pointer into the CDB (the `true` argument),
  // 0x08 for a valid bit pointer and bit number 3, together 0xcb.
  KT_EXPECT_EQ(t, fp[4], 0x80 | 0x40 | 0x08 | 3);
  KT_EXPECT_EQ(t, fp[6], 7);
  // The response code leaves bit 7 out: descriptors are found behind 0xf2 too.
  desc[0] = 0xf2;
  KT_EXPECT_TRUE(t, scsi_sense_desc_find(desc, 32, 2) == fp);
  KT_EXPECT_TRUE(t, scsi_get_sense_info_fld(desc, 32, &info));

  // Fixed format: the field pointer at bytes 15-17, the additional length raised to 18.
  u8 fixed_fp[32] = {};
  scsi_build_sense_buffer(0, fixed_fp, ILLEGAL_REQUEST, 0x24, 0);
  // Bit number 0xff means no bit pointer and `false` leaves out the CDB mark, so byte 15 is just
  // 0x80. The field number 0x0102 is stored high byte first.
  KT_EXPECT_EQ(t, scsi_set_sense_field_pointer(fixed_fp, 32, 0x0102, 0xff, false), 0);
  KT_EXPECT_EQ(t, fixed_fp[7], 18);
  KT_EXPECT_EQ(t, fixed_fp[15], 0x80);
  KT_EXPECT_EQ(t, fixed_fp[16], 0x01);
  KT_EXPECT_EQ(t, fixed_fp[17], 0x02);
  fixed_fp[7] = 24;  // a longer one stays
  KT_EXPECT_EQ(t, scsi_set_sense_field_pointer(fixed_fp, 32, 0x0102, 0xff, false), 0);
  KT_EXPECT_EQ(t, fixed_fp[7], 24);
}

// The eight bytes are four big-endian pairs, and the first pair forms the low 16 bits of the
// number. In the third row the second pair is 0x0001, which gives 1 << 16 = 0x10000. The
// addressing bits stay in the value, as in 0x4005 and 0xc101.
void t_lun_encoding(struct ktest *t) {
  struct row {
    u8 bytes[8];
    u64 value;
  };
  static const row rows[] = {
      {{0, 5, 0, 0, 0, 0, 0, 0}, 5},
      {{0x40, 0x05, 0, 0, 0, 0, 0, 0}, 0x4005},
      {{0, 0, 0, 1, 0, 0, 0, 0}, 0x10000},
      {{0xc1, 0x01, 0, 0, 0, 0, 0, 0}, 0xc101},
  };
  for (const auto &r : rows) {
    struct scsi_lun lun;
    memcpy(lun.scsi_lun, r.bytes, 8);
    KT_EXPECT_EQ(t, scsilun_to_int(&lun), r.value);
    // Filling with 0xff first exposes a byte that int_to_scsilun fails to write, since the rows
    // expect 0 in the unused levels.
    memset(&lun, 0xff, sizeof(lun));
    int_to_scsilun(r.value, &lun);
    KT_EXPECT_MEMEQ(t, lun.scsi_lun, r.bytes, 8);
  }
}

void t_types_and_cdbs(struct ktest *t) {
  KT_EXPECT_STREQ(t, scsi_device_type(0), "Direct-Access    ");
  KT_EXPECT_STREQ(t, scsi_device_type(25), "Unknown          ");
  KT_EXPECT_STREQ(t, scsi_device_type(0x1e), "Well-known LUN   ");
  // A type beyond the table still gets a text of the same padded width, so columns in a log line
  // stay aligned.
  KT_EXPECT_EQ(t, strlen(scsi_device_type(40)), 17u);
  static const struct {
    u8 op, b7;
    unsigned int len;
  } sizes[] = {{0x00, 0, 6}, {0x28, 0, 10}, {0x5a, 0, 10}, {0xa0, 0, 12}, {0x88, 0, 16}, {0x7f, 0x18, 32}};
  // The top three bits of the opcode choose the size: 0x28 >> 5 is 1 and means 10 bytes, 0x88 >> 5
  // is 4 and means 16. Opcode 0x7f is of variable length and adds 8 to byte 7: 0x18 + 8 = 32.
  for (const auto &s : sizes) {
    u8 cdb[16] = {s.op, 0, 0, 0, 0, 0, 0, s.b7};
    KT_EXPECT_EQ(t, scsi_command_size(cdb), s.len);
  }
  char buf[64];
  u8 rc16[16] = {0x9e, 0x10};
  __scsi_format_command(buf, sizeof(buf), rc16, 16);
  // Just the first 29 characters are compared. The full text would need 20 for the prefix and 3
  // for each of the 16 bytes, 68 in all, more than the 64-byte buffer holds.
  KT_EXPECT_TRUE(t, !strncmp(buf, "opcode=0x9e, sa=0x10 9e 10 00", 29));
  u8 vendor[6] = {0xc5, 1};
  __scsi_format_command(buf, sizeof(buf), vendor, 6);
  KT_EXPECT_STREQ(t, buf, "opcode=0xc5 (vendor) c5 01 00 00 00 00");
  // Only what fits is written, whole bytes at a time.
  __scsi_format_command(buf, 18, vendor, 6);
  // A size of 18 leaves 17 characters and the terminator, so the cut falls inside "(vendor)" and
  // no CDB byte follows.
  KT_EXPECT_STREQ(t, buf, "opcode=0xc5 (vend");
}

void t_host_state_table(struct ktest *t) {
  struct scsi_host host = {};
  struct row {
    scsi_host_state from, to;
    int ret;
  };
  static const row rows[] = {
      {SHOST_CREATED, SHOST_RUNNING, 0},          {SHOST_RUNNING, SHOST_CREATED, -EINVAL},
      {SHOST_RUNNING, SHOST_RECOVERY, 0},         {SHOST_RECOVERY, SHOST_CANCEL_RECOVERY, 0},
      {SHOST_CANCEL_RECOVERY, SHOST_DEL_RECOVERY, 0}, {SHOST_CANCEL_RECOVERY, SHOST_DEL, -EINVAL},
      {SHOST_CANCEL, SHOST_DEL, 0},               {SHOST_DEL, SHOST_RUNNING, -EINVAL},
      {SHOST_RECOVERY, SHOST_RECOVERY, 0},        {SHOST_CREATED, SHOST_RECOVERY, -EINVAL},
  };
  for (const auto &r : rows) {
    // The state is written directly, so a row can start anywhere, without a legal path leading
    // there. The check after the call also shows that a refused change leaves the old state in
    // place.
    host.shost_state = r.from;
    KT_EXPECT_EQ(t, scsi_host_change_state(&host, r.to), r.ret);
    KT_EXPECT_EQ(t, host.shost_state, r.ret ? r.from : r.to);
  }
  KT_EXPECT_STREQ(t, scsi_host_state_text(SHOST_CANCEL_RECOVERY), "cancel/recovery");
}

void t_device_state_table(struct ktest *t) {
  auto *sdev = (struct scsi_device *)kzalloc(sizeof(struct scsi_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    scsi_device_state from, to;
    int ret;
  };
  static const row rows[] = {
      {SDEV_CREATED, SDEV_RUNNING, 0},          {SDEV_RUNNING, SDEV_CREATED, -EINVAL},
      {SDEV_CREATED_BLOCK, SDEV_CREATED, 0},    {SDEV_OFFLINE, SDEV_RUNNING, 0},
      {SDEV_DEL, SDEV_RUNNING, -EINVAL},        {SDEV_CANCEL, SDEV_QUIESCE, -EINVAL},
      {SDEV_BLOCK, SDEV_TRANSPORT_OFFLINE, 0},  {SDEV_RUNNING, SDEV_CREATED_BLOCK, -EINVAL},
      {SDEV_CREATED_BLOCK, SDEV_DEL, 0},        {SDEV_QUIESCE, SDEV_BLOCK, 0},
  };
  for (const auto &r : rows) {
    sdev->sdev_state = r.from;
    // Set before the call to see whether the change clears it: a successful move to another state
    // must, a refused one must leave it as it was.
    sdev->offline_already = true;
    KT_EXPECT_EQ(t, scsi_device_set_state(sdev, r.to), r.ret);
    KT_EXPECT_EQ(t, sdev->sdev_state, r.ret ? r.from : r.to);
    KT_EXPECT_EQ(t, sdev->offline_already, r.ret != 0 || r.from == r.to);
  }
  kfree(sdev);
}

// A command with its device, target and host, judged without being sent.
struct lone_command {
  // The host, target and device live on the heap and are owned by this object through references;
  // the destructor frees them.
  struct scsi_host &host;
  struct scsi_target &target;
  struct scsi_device &sdev;
  struct request rq = {};
  struct scsi_command cmd = {};
  unsigned char sense[SCSI_SENSE_BUFFERSIZE] = {};
  struct scsi_host_driver_ops ops = {};
  lone_command()
      : host(*(struct scsi_host *)kzalloc(sizeof(struct scsi_host), GFP_KERNEL)),
        target(*(struct scsi_target *)kzalloc(sizeof(struct scsi_target), GFP_KERNEL)),
        sdev(*(struct scsi_device *)kzalloc(sizeof(struct scsi_device), GFP_KERNEL)) {
    // These are the links the judging code follows from a command: device, target, host, driver
    // operations and lock. A new test that reaches further into the host has to set up what it
    // needs here.
    INIT_LIST_HEAD(&host.devices);
    host.hostt = &ops;
    host.host_lock = &host.default_lock;
    sdev.host = &host;
    sdev.sdev_target = &target;
    sdev.sdev_state = SDEV_RUNNING;
    cmd.device = &sdev;
    cmd.sense_buffer = sense;
    // Both pointers lead to the CDB buffer inside this very command, so the opcode written through
    // cmnd is also seen through req.cmd. The pointers keep their old target when the command is
    // copied.
    cmd.req.cmd = cmd.req.__cmd;
    cmd.cmnd = cmd.req.__cmd;
    cmd.cmnd[0] = READ_10;
    cmd.allowed = 3;
    // Unit attention sense makes scsi_check_sense queue this work to report an event. The empty
    // handler lets it run with nobody to notify.
    INIT_WORK(&sdev.event_work, [](struct work_item *) {});
    device_initialize(&sdev.sdev_gendev);
    dev_set_name(&sdev.sdev_gendev, "9:0:0:0");
  }
  ~lone_command() {
    // The records are freed directly and not by dropping references, so the name allocated by
    // dev_set_name has to be freed by hand, before the device that holds its pointer.
    kfree((void *)sdev.sdev_gendev.kobj.name);
    kfree(&sdev);
    kfree(&target);
    kfree(&host);
  }
  // A copy would free the same three records a second time.
  lone_command(const lone_command &) = delete;
};

void t_sense_decision_table(struct ktest *t) {
  struct row {
    u8 key, asc, ascq;
    // Two device settings that change the verdict for the same sense. An expected unit attention
    // 0x29 turns SUCCESS into NEEDS_RETRY; allow_restart turns NOT READY 04/02 into FAILED, which
    // leads to error handling and its START STOP UNIT.
    bool expecting_cc_ua, allow_restart;
    int disposition;
    u8 host_byte;
  };
  static const row rows[] = {
      {UNIT_ATTENTION, 0x29, 0x00, false, false, SUCCESS, 0},
      {UNIT_ATTENTION, 0x29, 0x00, true, false, NEEDS_RETRY, 0},
      {UNIT_ATTENTION, 0x28, 0x00, true, false, SUCCESS, 0},
      {NOT_READY, 0x04, 0x02, false, true, FAILED, 0},
      {NOT_READY, 0x04, 0x02, false, false, SUCCESS, 0},
      {NOT_READY, 0x04, 0x01, false, false, NEEDS_RETRY, 0},
      {MEDIUM_ERROR, 0x11, 0x00, false, false, SUCCESS, DID_MEDIUM_ERROR},
      {MEDIUM_ERROR, 0x30, 0x00, false, false, NEEDS_RETRY, 0},
      {HARDWARE_ERROR, 0x44, 0x00, false, false, SUCCESS, DID_TARGET_FAILURE},
      {ILLEGAL_REQUEST, 0x20, 0x00, false, false, SUCCESS, DID_TARGET_FAILURE},
      {ILLEGAL_REQUEST, 0x25, 0x00, false, false, SUCCESS, 0},
      {DATA_PROTECT, 0x27, 0x07, false, false, SUCCESS, DID_ALLOC_FAILURE},
      {ABORTED_COMMAND, 0x10, 0x00, false, false, SUCCESS, 0},
      {ABORTED_COMMAND, 0x47, 0x00, false, false, NEEDS_RETRY, 0},
      {MISCOMPARE, 0x1d, 0x00, false, false, SUCCESS, DID_TARGET_FAILURE},
      {RECOVERED_ERROR, 0x00, 0x1d, false, false, SUCCESS, 0},
  };
  ktest_capture_buffer<2048> cap;
  for (const auto &r : rows) {
    // A new command for each row, so that neither a host byte nor a pending event is carried over
    // from the row before.
    lone_command lc;
    lc.sdev.expecting_cc_ua = r.expecting_cc_ua;
    lc.sdev.allow_restart = r.allow_restart;
    scsi_build_sense_buffer(0, lc.sense, r.key, r.asc, r.ascq);
    // The host byte starts as 0, so a value found there afterwards was put there by
    // scsi_check_sense.
    lc.cmd.result = SAM_STAT_CHECK_CONDITION;
    cap.start();
    int d = scsi_check_sense(&lc.cmd);
    cap.stop();
    KT_EXPECT_EQ(t, d, r.disposition);
    KT_EXPECT_EQ(t, host_byte(lc.cmd.result), r.host_byte);
    if (r.key == UNIT_ATTENTION && r.asc == 0x29) {
      KT_EXPECT_TRUE(t, cap.has("Power-on or device reset occurred"));
      KT_EXPECT_TRUE(t, test_bit(SDEV_EVT_POWER_ON_RESET_OCCURRED, &lc.sdev.pending_events));
      // The work lives inside the device, which is freed at the end of this round; it must neither
      // be queued nor running by then.
      cancel_work_sync(&lc.sdev.event_work);
    }
  }
  // Sense with a reserved response code is no valid sense: failed.
  lone_command reserved;
  static const u8 rc74[8] = {0x74, NO_SENSE, 0, 0, 0, 0, 0, 0};
  memcpy(reserved.sense, rc74, sizeof(rc74));
  reserved.cmd.result = SAM_STAT_CHECK_CONDITION;
  KT_EXPECT_EQ(t, scsi_check_sense(&reserved.cmd), FAILED);
}

void t_result_dispositions(struct ktest *t) {
  struct row {
    // A result packs the status in bits 0-7, the message in bits 8-15, the host byte in bits 16-23
    // and the driver byte above them. That is why the host codes in the rows are shifted by 16 and
    // 0x0100 is a message byte of 1.
    int result;
    // With `allowed` 0 no retry is left from the start. DID_REQUEUE and DID_IMM_RETRY are still
    // sent again, whereas DID_SOFT_ERROR ends in SUCCESS, meaning finished, once retries reach
    // allowed.
    int allowed, retries;
    int disposition;
  };
  static const row rows[] = {
      {DID_REQUEUE << 16, 0, 0, ADD_TO_MLQUEUE},
      {DID_IMM_RETRY << 16, 0, 0, NEEDS_RETRY},
      {DID_SOFT_ERROR << 16, 3, 0, NEEDS_RETRY},
      {DID_SOFT_ERROR << 16, 3, 3, SUCCESS},  // retries exhausted
      {DID_TIME_OUT << 16, 3, 0, FAILED},
      {DID_NO_CONNECT << 16, 3, 0, SUCCESS},
      {DID_TARGET_FAILURE << 16, 3, 0, FAILED},
      {SAM_STAT_BUSY, 3, 0, ADD_TO_MLQUEUE},
      {SAM_STAT_TASK_SET_FULL, 3, 0, ADD_TO_MLQUEUE},
      {SAM_STAT_CONDITION_MET, 3, 0, SUCCESS},
      {0x0100, 3, 0, FAILED},  // message byte set
  };
  for (const auto &r : rows) {
    lone_command lc;
    lc.cmd.result = r.result;
    lc.cmd.allowed = r.allowed;
    lc.cmd.retries = r.retries;
    KT_EXPECT_EQ(t, scsi_command_disposition(&lc.cmd), r.disposition);
  }
  // A device that went offline meanwhile: success, with its own result.
  lone_command off;
  off.sdev.sdev_state = SDEV_OFFLINE;
  off.cmd.result = DID_TIME_OUT << 16;
  // The same time-out on a running device is FAILED in the table above. For an offline device
  // there is nothing to recover, so the command is finished with the result it has.
  KT_EXPECT_EQ(t, scsi_command_disposition(&off.cmd), SUCCESS);
  KT_EXPECT_EQ(t, host_byte(off.cmd.result), DID_TIME_OUT);
  // Reservation conflict: logged, nexus failure.
  lone_command rc;
  rc.cmd.result = SAM_STAT_RESERVATION_CONFLICT;
  KT_EXPECT_EQ(t, scsi_command_disposition(&rc.cmd), SUCCESS);
  KT_EXPECT_EQ(t, host_byte(rc.cmd.result), DID_NEXUS_FAILURE);
}

void t_track_queue_full(struct ktest *t) {
  lone_command lc;
  struct scsi_device *sdev = &lc.sdev;
  sdev->queue_depth = 16;
  // Each report in a window of its own: the depth changes on the eleventh.
  for (int i = 1; i <= 11; i++) {
    // Going back 16 ticks always lands in the block before the current one, so the report counts.
    sdev->last_queue_full_time = jiffies - 16;
    int r = scsi_track_queue_full(sdev, 15);
    // The first call finds a depth other than 15 recorded and starts the count at 1. Up to a count
    // of ten the answer is 0, meaning no change; the eleventh returns the new depth.
    KT_EXPECT_EQ(t, r, i < 11 ? 0 : 15);
  }
  KT_EXPECT_EQ(t, sdev->queue_depth, 15);
  // Reports in the same window count once; a new depth restarts the count.
  // The window is the tick count's 16-tick block, so the second report is made
  // with the tick held off: a clock that reached the next block between the
  // two reports would make it a report of a window of its own.
  unsigned long flags;
  local_irq_save(flags);
  sdev->last_queue_full_time = jiffies;
  int same = scsi_track_queue_full(sdev, 15);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, same, 0);
  sdev->last_queue_full_time = jiffies - 16;
  // A report for depth 14 drops the eleven gathered for 15, which is why the count reads 1
  // afterwards.
  KT_EXPECT_EQ(t, scsi_track_queue_full(sdev, 14), 0);
  KT_EXPECT_EQ(t, sdev->last_queue_full_count, 1);
}

void t_print_result(struct ktest *t) {
  lone_command lc;
  lc.rq.tag = -1;
  lc.cmd.jiffies_at_alloc = jiffies;
  lc.cmd.result = DID_ERROR << 16 | DRIVER_SENSE << 24;
  // The command prefix needs the owning request right before the command record.
  auto *buf = (char *)kzalloc(sizeof(struct request) + sizeof(struct scsi_command), GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  auto *rq = (struct request *)buf;
  rq->tag = 3;
  // Takes the address directly behind the request, the place from which the mid-layer finds its
  // way back to the owning request and its tag 3. The copied command still points at the CDB and
  // sense buffer inside `lc`, so `lc` has to outlive the print.
  auto *cmd = (struct scsi_command *)(rq + 1);
  *cmd = lc.cmd;
  ktest_capture_buffer<512> cap;
  cap.start();
  // No message text is given, and the disposition FAILED is printed by its number, 0x2003. The age
  // is 0s because the allocation time was set to the current tick.
  scsi_print_result(cmd, nullptr, FAILED);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("tag#3 UNKNOWN(0x2003) Result: hostbyte=0x07 driverbyte=0x08 cmd_age=0s"));
  kfree(buf);
}

void t_eh_deadline_defaults(struct ktest *t) {
  struct row {
    int param;
    bool reset_hook;
    int deadline;
  };
  // The parameter is in seconds and the deadline in ticks: 30 becomes 3000, at 100 ticks a second.
  // 30000000 would give 3000000000, beyond an int, so it is capped at 2147483647. Without a host
  // reset handler the deadline stays off, -1, whatever the parameter says.
  static const row rows[] = {{30, true, 3000}, {30000000, true, 2147483647}, {-1, true, -1}, {30, false, -1}};
  struct scsi_host_driver_ops ops = {};
  ops.can_queue = 1;
  int saved = scsi_eh_deadline_param;
  ktest_capture_buffer<1024> cap;
  for (const auto &r : rows) {
    // The unary plus turns the lambda into a plain function pointer, which the conditional needs
    // to find a common type with nullptr.
    ops.eh_host_reset_handler = r.reset_hook ? +[](struct scsi_command *) { return (int)SUCCESS; } : nullptr;
    scsi_eh_deadline_param = r.param;
    cap.start();
    struct scsi_host *host = scsi_host_alloc(&ops, 0);
    cap.stop();
    KT_ASSERT_TRUE(t, host != nullptr);
    KT_EXPECT_EQ(t, host->eh_deadline, r.deadline);
    // Host messages carry the host's name.
    char line[80];
    // Built after the allocation because the host number is known only then. The limit named in
    // the message is 2147483647 / 100 = 21474836 seconds.
    snprintf(line, sizeof(line), "scsi host%u: eh_deadline 30000000 too large, setting to 21474836", host->host_no);
    KT_EXPECT_EQ(t, cap.has(line), r.param == 30000000);
    // A record with every limit 0 gets the defaults.
    KT_EXPECT_EQ(t, host->max_sectors, 1024u);
    KT_EXPECT_EQ(t, host->max_segment_size, 65536u);
    KT_EXPECT_EQ(t, host->dma_boundary, 0xffffffffu);
    KT_EXPECT_EQ(t, host->max_host_blocked, 7u);
    KT_EXPECT_EQ(t, host->active_mode, MODE_INITIATOR);
    scsi_host_put(host);
  }
  // The parameter is global and is read when a host is allocated, so a leftover value would reach
  // the hosts of later tests.
  scsi_eh_deadline_param = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_normalize_sense_table), KTEST_CASE(t_sense_information), KTEST_CASE(t_lun_encoding),
    KTEST_CASE(t_types_and_cdbs),        KTEST_CASE(t_host_state_table),  KTEST_CASE(t_device_state_table),
    KTEST_CASE(t_sense_decision_table),  KTEST_CASE(t_result_dispositions), KTEST_CASE(t_track_queue_full),
    KTEST_CASE(t_print_result),          KTEST_CASE(t_eh_deadline_defaults),
};

} // namespace

KTEST_SUITE(scsi_formats, cases);
