// The bsg nodes of SCSI devices on a RAM LUN host: one per published
// logical unit named after it, gone with the unit (a file open across the
// removal finds no node); version-4 headers of the
// SCSI flavour: a command without data, sense data cut to the response
// buffer, the statuses, the refused protocols, and bidirectional headers
// refused with one notice.
#include "nolvo/bsg.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/blkdev.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "ramlun_host.h"

namespace {

struct sg_io_v4 &scsi_header(ktest_user_window &w, const u8 *cdb, unsigned int len) {
  auto &h = w.obj<sg_io_v4>(0);
  memset(&h, 0, sizeof(h));
  h.magic = 'Q';
  memcpy(&w.obj<u8>(256), cdb, len);
  h.req_buf = w.user(256);
  h.req_len = len;
  h.resp_buf = w.user(512);
  h.resp_cap = 96;
  memset(&w.obj<u8>(512), 0x11, 128);
  return h;
}

void t_scsi_nodes(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 2;
  ramlun::host *h = ramlun::create(cfg);
  KT_ASSERT_TRUE(t, h != nullptr);
  scsi_scan_host(h->shost);
  struct scsi_device *sdev = ramlun::device(h, 0, 1);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct request_queue *q = sdev->request_queue;
  KT_ASSERT_TRUE(t, q->bsg_dev.class_dev != nullptr);
  char name[32];
  snprintf(name, sizeof(name), "%u:0:0:1", h->shost->host_no);
  KT_EXPECT_STREQ(t, dev_name(q->bsg_dev.class_dev), name);
  KT_EXPECT_TRUE(t, q->bsg_dev.class_dev->parent == &sdev->sdev_gendev);
  {
    ktest_user_window w(t, 0x37400000);
    if (w) {
      void __user *u = (void __user *)w.user(0);
      const u8 tur[6] = {0, 0, 0, 0, 0, 0};
      auto &hd = scsi_header(w, tur, 6);
      KT_EXPECT_EQ(t, bsg_v4_run(q, FM_READ, u), 0);
      KT_EXPECT_EQ(t, hd.dev_status, 0u);
      KT_EXPECT_EQ(t, hd.info_flags, 0u);
      KT_EXPECT_EQ(t, hd.resp_written, 0u);
      // An unknown operation: CHECK CONDITION with ILLEGAL REQUEST, cut to 8 bytes.
      const u8 unknown[6] = {0x02, 0, 0, 0, 0, 0};
      auto &hs = scsi_header(w, unknown, 6);
      hs.resp_cap = 8;
      KT_EXPECT_EQ(t, bsg_v4_run(q, FM_READ | FM_WRITE, u), 0);
      KT_EXPECT_EQ(t, hs.dev_status, 2u);
      KT_EXPECT_EQ(t, hs.info_flags, 1u);
      KT_EXPECT_EQ(t, hs.resp_written, 8u);
      KT_EXPECT_EQ(t, w.obj<u8>(512 + 2) & 0xf, 5);
      KT_EXPECT_EQ(t, w.obj<u8>(512 + 8), 0x11);
      // A command length the request cannot hold is refused, not cut.
      auto &hl = scsi_header(w, tur, 6);
      hl.req_len = 0x10006;
      unsigned int sent = h->st.queued;
      KT_EXPECT_EQ(t, bsg_v4_run(q, FM_READ, u), -EINVAL);
      KT_EXPECT_EQ(t, h->st.queued, sent);
      // Refused headers: the transport subprotocol, another protocol, a filtered command.
      struct {
        u32 proto, subproto;
        u8 op;
        long want;
      } bad[] = {{0, 2, 0, -EINVAL}, {1, 0, 0, -EINVAL}, {0, 0, 0x04 /* FORMAT UNIT */, -EPERM}};
      struct cred *c = prepare_creds();
      KT_ASSERT_TRUE(t, c != nullptr);
      c->caps_effective &= ~(1ull << CAP_SYS_RAWIO);
      const struct cred *old = override_creds(c);
      long got[3];
      for (unsigned int i = 0; i < 3; i++) {
        const u8 cdb[6] = {bad[i].op, 0, 0, 0, 0, 0};
        auto &hb = scsi_header(w, cdb, 6);
        hb.proto = bad[i].proto;
        hb.subproto = bad[i].subproto;
        got[i] = bsg_v4_run(q, FM_READ, u);
      }
      revert_creds(old);
      cred_put(c);
      for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, got[i], bad[i].want);
      // Both directions: -95, with the notice at most once.
      ktest_capture_buffer<1024> cap;
      cap.start();
      for (int i = 0; i < 2; i++) {
        auto &hb = scsi_header(w, tur, 6);
        hb.out_len = 512;
        hb.in_len = 512;
        hb.out_buf = w.user(1024);
        hb.in_buf = w.user(2048);
        KT_EXPECT_EQ(t, bsg_v4_run(q, FM_READ | FM_WRITE, u), -EOPNOTSUPP);
      }
      cap.stop();
      KT_EXPECT_LE(t, cap.count("BIDI support in bsg has been removed."), 1u);
    }
  }
  // A file open across the device's removal: its headers find no node, its release is clean.
  static struct inode ino;
  static struct file f;
  ino.i_rdev = MKDEV(bsg_node_major(), (unsigned int)q->bsg_dev.minor);
  f.f_mode = FM_READ;
  KT_ASSERT_EQ(t, bsg_node_fops.open(&ino, &f), 0);
  KT_ASSERT_TRUE(t, blk_get_queue(q));
  scsi_remove_device(sdev);
  KT_EXPECT_TRUE(t, q->bsg_dev.class_dev == nullptr);
  KT_EXPECT_EQ(t, bsg_node_fops.open(&ino, &f), -ENODEV);
  {
    ktest_user_window w(t, 0x37400000);
    if (w) {
      const u8 tur[6] = {0, 0, 0, 0, 0, 0};
      scsi_header(w, tur, 6);
      KT_EXPECT_EQ(t, bsg_node_fops.ioctl(&f, SG_IO, w.user(0)), -ENXIO);
    }
  }
  KT_EXPECT_EQ(t, bsg_node_fops.release(&ino, &f), 0);
  blk_put_queue(q);
  ramlun::destroy(h);
}

const struct ktest_case scsi_bsg_cases[] = {KTEST_CASE(t_scsi_nodes)};

} // namespace

KTEST_SUITE(scsi_bsg, scsi_bsg_cases);
