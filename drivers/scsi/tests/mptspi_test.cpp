// The Fusion MPT drivers on the 53C1030 register model: the parallel-SCSI
// driver's probe with its page 0/1 traffic and domain validation per
// target, the message unit's edge cases (a full registry, a frame freed
// twice, a long handshake reply, a LAN context reply, an empty FIFO), the
// descriptors the controller must never send, the fault poll's hard reset,
// a stuck doorbell and a peer-owned IOC at bring-up, integrated-RAID
// disks on channel 1, a controller without device page 0, IDP for a tape
// at Ultra320, the transport setters through the target files,
// scatter-gather lists with their chain buffers, and task management: its
// replies, the error handler's entry points, debug_level.
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/moduleparam.h"
#include "nolvo/jiffies.h"
#include "nolvo/sprintf.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/scsi_transport_spi.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../mptscsih.h"
#include "../../base/tests/device_fixture.h"
#include "mpt_model.h"

namespace {

ktest_capture_buffer<16384> cap;

struct fixture {
  struct pci_dev *pdev = nullptr;
  struct mpt_ioc *ioc = nullptr;
  template <typename F> explicit fixture(F setup) {
    mpt_model::state *m = mpt_model::model();
    memset(m, 0, sizeof(*m));
    m->ioc_state = MPI_IOC_STATE_READY;
    m->ioc_page1_timeout = 32;
    for (int i = 0; i < 2; i++) m->tgt[i].present = true;
    m->tgt[0].inquiry56 = 0x0f;
    m->tgt[1].inquiry56 = 0x0f;
    setup(m);
    cap.start();
    pdev = mpt_model::begin(0x0030);
    if (pdev) ioc = (struct mpt_ioc *)dev_get_drvdata(&pdev->dev);
  }
  ~fixture() {
    cap.stop();
    mpt_model::end();
  }
  fixture(const fixture &) = delete;
};

void none(mpt_model::state *) {}

// Probe: bring-up by handshake, the pages read at bring-up, one host,
// every target negotiated through page 1 and validated.
void t_probe_and_pages(struct ktest *t) {
  fixture f([](mpt_model::state *m) { m->tgt[1].slowest_good = 10; });
  mpt_model::state *m = mpt_model::model();
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  KT_EXPECT_TRUE(t, ioc->active);
  KT_EXPECT_EQ(t, ioc->bus_type, SPI);
  KT_EXPECT_EQ(t, m->ioc_inits, 1u);
  KT_EXPECT_EQ(t, m->port_enables, 1u);
  KT_EXPECT_EQ(t, ioc->req_sz, 128);
  KT_EXPECT_EQ(t, ioc->req_depth, 64);
  KT_EXPECT_EQ(t, ioc->spi_data.minSyncFactor, 8);
  KT_EXPECT_EQ(t, ioc->spi_data.maxSyncOffset, 127);
  KT_EXPECT_EQ(t, ioc->spi_data.maxBusWidth, 1);
  KT_EXPECT_EQ(t, ioc->spi_data.sdp1length, 4);
  KT_EXPECT_EQ(t, ioc->spi_data.nvram[3], 0x080au);
  // The manufacturing page's texts whole, all 16 bytes of them.
  KT_EXPECT_STREQ(t, ioc->board_name, "NOLVO U320 MODEL");
  KT_EXPECT_STREQ(t, ioc->board_tracer, "TR1234567890ABCD");
  KT_EXPECT_EQ(t, ioc->biosVersion, 0x01020304u);
  KT_EXPECT_EQ(t, m->ioc_page1_timeout, 16);  // coalescing above 16 cut to 16, current and NVRAM
  KT_EXPECT_EQ(t, m->ioc_page1_writes, 2u);
  KT_ASSERT_TRUE(t, ioc->sh != nullptr);
  KT_EXPECT_TRUE(t, ioc->sh->transportt != nullptr);
  KT_EXPECT_EQ(t, ioc->sh->this_id, 7);
  KT_EXPECT_EQ(t, (int)ioc->sh->max_id, 16);
  KT_EXPECT_TRUE(t, cap.has("mptbase: ioc0: Initiating bringup") || cap.has("Initiating bringup"));
  KT_EXPECT_TRUE(t, cap.has(": LSI53C1030 B0: Capabilities={Initiator}"));
  struct scsi_device *d0 = scsi_device_lookup(ioc->sh, 0, 0, 0);
  struct scsi_device *d1 = scsi_device_lookup(ioc->sh, 0, 1, 0);
  KT_ASSERT_TRUE(t, d0 != nullptr && d1 != nullptr);
  // Target 0 carries Ultra320; target 1's bus fails below factor 10.
  KT_EXPECT_EQ(t, spi_period(d0->sdev_target), 8);
  KT_EXPECT_EQ(t, spi_offset(d0->sdev_target), 127);
  KT_EXPECT_EQ(t, spi_period(d1->sdev_target), 10);
  KT_EXPECT_EQ(t, (m->tgt[1].page1 >> 8) & 0xff, 10u);
  KT_EXPECT_EQ(t, (m->tgt[1].page1 >> 16) & 0xff, 127u);
  KT_EXPECT_GT(t, m->tgt[0].page1_writes, 3u);
  KT_EXPECT_TRUE(t, cap.has("FAST-160 WIDE SCSI 320.0 MB/s DT IU"));
  KT_EXPECT_TRUE(t, cap.has("FAST-40 WIDE SCSI 80.0 MB/s"));
  KT_EXPECT_TRUE(t, cap.has("Domain Validation detected failure, dropping back"));
  // The host's own pages.
  KT_EXPECT_EQ(t, d0->queue_depth, 64);  // tagged, Ultra160 or faster
  scsi_device_put(d0);
  scsi_device_put(d1);
  // I/O through the frames: a write and a read of a block.
  struct scsi_device *sdev = scsi_device_lookup(ioc->sh, 0, 1, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  static u8 out[4096], in[4096];
  for (unsigned i = 0; i < sizeof(out); i++) out[i] = (u8)(i * 7 + 1);
  const u8 wr[10] = {0x2a, 0, 0, 0, 0, 4, 0, 0, 8, 0};
  const u8 rd[10] = {0x28, 0, 0, 0, 0, 4, 0, 0, 8, 0};
  KT_EXPECT_EQ(t, scsi_execute_req(sdev, wr, DMA_TO_DEVICE, out, sizeof(out), nullptr, 10 * HZ, 1, nullptr), 0);
  KT_EXPECT_EQ(t, scsi_execute_req(sdev, rd, DMA_FROM_DEVICE, in, sizeof(in), nullptr, 10 * HZ, 1, nullptr), 0);
  KT_EXPECT_EQ(t, memcmp(in, out, sizeof(in)), 0);
  KT_EXPECT_EQ(t, memcmp(m->tgt[1].data + 4 * 512, out, sizeof(out)), 0);
  scsi_device_put(sdev);
}

// The message unit's edge cases on a live adapter.
void t_message_unit(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  // A full registry answers 16.
  u8 taken[16];
  int n = 0;
  for (;;) {
    u8 idx = mpt_register(mptscsih_io_done, MPTUNKNOWN_DRIVER == 7 ? MPTCTL_DRIVER : MPTCTL_DRIVER, "kt");
    if (idx == MPT_MAX_PROTOCOL_DRIVERS) break;
    taken[n++] = idx;
    if (n == 16) break;
  }
  KT_EXPECT_LT(t, n, 16);
  KT_EXPECT_EQ(t, mpt_register(mptscsih_io_done, MPTCTL_DRIVER, "kt"), MPT_MAX_PROTOCOL_DRIVERS);
  for (int i = 0; i < n; i++) mpt_deregister(taken[i]);
  KT_EXPECT_EQ(t, mpt_event_register(0, nullptr), -1);
  // A frame freed twice is on the list once.
  auto count_free = [&] {
    int c = 0;
    for (int i = ioc->FreeHead; i >= 0 && c <= ioc->req_depth; i = ioc->FreeNext[i]) c++;
    return c;
  };
  int before = count_free();
  void *mf = mpt_get_msg_frame(ioc->DoneCtx, ioc);
  KT_ASSERT_TRUE(t, mf != nullptr);
  KT_EXPECT_EQ(t, count_free(), before - 1);
  mpt_free_msg_frame(ioc, mf);
  mpt_free_msg_frame(ioc, mf);
  KT_EXPECT_EQ(t, count_free(), before);
  // A LAN context reply with all of 0x58000000 returns its frame, no handler runs.
  mf = mpt_get_msg_frame(ioc->DoneCtx, ioc);
  KT_ASSERT_TRUE(t, mf != nullptr);
  mpt_model::push_descriptor(MPI_LAN_REPLY_BUCKET_RETURN | (u32)mpt_req_idx(ioc, mf));
  mpt_model::raise();
  KT_EXPECT_EQ(t, count_free(), before);
  // An empty FIFO: not this adapter's interrupt.
  KT_EXPECT_EQ(t, mpt_reply_interrupt(0, ioc), IRQ_UNCLAIMED);
  // A handshake reply longer than 64 halfwords is read to its end and cut.
  mpt_model::model()->long_facts = true;
  struct mpi_msg_header req = {};
  req.function = MPI_FUNCTION_IOC_FACTS;
  u16 reply[64] = {};
  KT_EXPECT_EQ(t, mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(reply), reply, 5, CAN_SLEEP), 0);
  KT_EXPECT_EQ(t, ioc->hs_reply_idx, 80);
  KT_EXPECT_EQ(t, reply[0], 0x0105);
  mpt_model::model()->long_facts = false;
  KT_EXPECT_EQ(t, mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(reply), reply, 5, CAN_SLEEP), 0);
  KT_EXPECT_EQ(t, ioc->hs_reply_idx, 40);
  // Task management in progress: a second claim fails.
  KT_EXPECT_EQ(t, mpt_set_taskmgmt_in_progress_flag(ioc), 0);
  KT_EXPECT_EQ(t, mpt_set_taskmgmt_in_progress_flag(ioc), -1);
  mpt_clear_taskmgmt_in_progress_flag(ioc);
  // Configuration requests: refused during a reset and on an inactive adapter.
  struct mpi_config_page_header hdr = {0, 0, 2, MPI_CONFIG_PAGETYPE_IO_UNIT};
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  ioc->ioc_reset_in_progress = true;
  KT_EXPECT_EQ(t, mpt_config(ioc, &cfg), -16);
  ioc->ioc_reset_in_progress = false;
  ioc->active = false;
  KT_EXPECT_EQ(t, mpt_config(ioc, &cfg), -14);
  ioc->active = true;
  KT_EXPECT_EQ(t, mpt_config(ioc, &cfg), 0);
  // A new mptbase.mpt_debug_level reaches the adapter.
  const struct kernel_param *kp = nullptr;
  for (const struct kernel_param *k = __start___param; k < __stop___param; k++)
    if (!strcmp(k->name, "mptbase.mpt_debug_level")) kp = k;
  KT_ASSERT_TRUE(t, kp != nullptr);
  KT_EXPECT_EQ(t, kp->ops->set("31", kp), 0);
  KT_EXPECT_EQ(t, ioc->debug_level, 31u);
  KT_EXPECT_EQ(t, kp->ops->set("0", kp), 0);
  KT_EXPECT_EQ(t, ioc->debug_level, 0u);
  // /proc text.
  char line[512];
  int size = 0;
  mpt_print_ioc_summary(ioc, line, &size, 0, 0);
  KT_EXPECT_TRUE(t, strstr(line, "ioc0: LSI53C1030 B0, FwRev=01032700h, Ports=1, MaxQ=64, IRQ=") != nullptr ||
                        strstr(line, ": LSI53C1030 B0, FwRev=01032700h, Ports=1, MaxQ=64, IRQ=") != nullptr);
  // A firmware of the 0x0e kind shows its expansion text in both files,
  // and the info file lists every port.
  u32 fw = ioc->facts.FWVersion;
  u8 ports = ioc->facts.NumberOfPorts;
  ioc->facts.FWVersion = 0x0e0c8b00;
  ioc->facts.NumberOfPorts = 3;
  static char info[2048];
  ktest_seq_show(info, sizeof(info), [&](struct seq_file *sm) {
    sm->private_data = ioc;
    mpt_ioc_info_show(sm, nullptr);
  });
  KT_EXPECT_TRUE(t, strstr(info, "\n  FWVersion = 0x0e0c8b00 (Exp 1211) [MDBG]\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(info, "  PortNumber = 1 (of 3)\n  PortNumber = 2 (of 3)\n  PortNumber = 3 (of 3)\n") != nullptr);
  mpt_print_ioc_summary(ioc, line, &size, 0, 0);
  KT_EXPECT_TRUE(t, strstr(line, ", FwRev=0e0c8b00h (Exp 1211) [MDBG], Ports=3, ") != nullptr);
  ioc->facts.FWVersion = fw;
  ioc->facts.NumberOfPorts = ports;
}

// Descriptors the controller must not send are logged and dropped; an
// in-pool frame still goes back to the IOC.
void t_bad_descriptors(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  mpt_model::state *m = mpt_model::model();
  u32 pool = ioc->reply_frames_low_dma;
  int frame = (int)((mpt_model::first_reply_frame() - pool) / (u32)ioc->reply_sz);
  unsigned int posted = m->free_replies_posted;
  cap.stop();
  cap.start();
  mpt_model::push_descriptor(MPI_ADDRESS_REPLY_A_BIT | ((pool + (u32)(ioc->reply_depth * ioc->reply_sz)) >> 1));
  mpt_model::push_descriptor(MPI_ADDRESS_REPLY_A_BIT | ((pool + 8) >> 1));
  mpt_model::push_descriptor(MPI_ADDRESS_REPLY_A_BIT | ((pool - 160) >> 1));
  mpt_model::push_descriptor(mpt_model::forge_reply(ioc, frame, 0xffffu | ((u32)mpt_base_index << 16)));
  mpt_model::push_descriptor(((u32)ioc->DoneCtx << 16) | (u32)ioc->req_depth);
  mpt_model::raise();
  KT_EXPECT_EQ(t, cap.count("Invalid reply frame address"), 3u);
  KT_EXPECT_EQ(t, cap.count("Invalid req_idx"), 2u);
  KT_EXPECT_EQ(t, m->free_replies_posted, posted + 1);
  KT_EXPECT_TRUE(t, ioc->active);
}

// A controller without device page 0: a host without the parallel-SCSI
// transport, whose targets (no transport data behind them) stay as the
// driver first wrote them, asynchronous and narrow, and still carry I/O.
void t_no_device_page0(struct ktest *t) {
  fixture f([](mpt_model::state *m) { m->no_device_page0 = true; });
  mpt_model::state *m = mpt_model::model();
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  KT_EXPECT_EQ(t, ioc->spi_data.sdp0length, 0);
  KT_ASSERT_TRUE(t, ioc->sh != nullptr);
  KT_EXPECT_EQ(t, ioc->sh->transportt->target_size, 0u);
  for (unsigned int id = 0; id < 2; id++) {
    struct scsi_device *sdev = scsi_device_lookup(ioc->sh, 0, id, 0);
    KT_ASSERT_TRUE(t, sdev != nullptr);
    // Nothing is stored past the target record (within its slab object).
    const u8 *past = (const u8 *)sdev->sdev_target->starget_data;
    if (ksize(sdev->sdev_target) >= sizeof(struct scsi_target) + sizeof(struct spi_target_data)) {
      bool clean = true;
      for (size_t i = 0; i < sizeof(struct spi_target_data); i++) clean = clean && !past[i];
      KT_EXPECT_TRUE(t, clean);
    }
    KT_EXPECT_EQ(t, m->tgt[id].page1, 0xffu << 8);
    KT_EXPECT_EQ(t, m->tgt[id].page1_writes, 1u);
    scsi_device_put(sdev);
  }
  KT_EXPECT_EQ(t, m->raid_actions, 0u);
  struct scsi_device *sdev = scsi_device_lookup(ioc->sh, 0, 0, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  static u8 buf[512];
  const u8 rd[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  KT_EXPECT_EQ(t, scsi_execute_req(sdev, rd, DMA_FROM_DEVICE, buf, sizeof(buf), nullptr, 10 * HZ, 1, nullptr), 0);
  scsi_device_put(sdev);
}

// A faulted IOC: the fault poll resets it and the targets are renegotiated.
void t_fault_poll(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  mpt_model::state *m = mpt_model::model();
  unsigned int inits = m->ioc_inits, diags = m->diag_resets;
  m->ioc_state = MPI_IOC_STATE_FAULT;
  m->fault_code = 0x1234;
  for (int i = 0; i < 60 && ioc->hard_resets == 0; i++) msleep(100);
  msleep(300);
  KT_EXPECT_EQ(t, ioc->hard_resets, 1);
  KT_EXPECT_TRUE(t, cap.has("WARNING - IOC is in FAULT state (1234h)!!!"));
  KT_EXPECT_TRUE(t, cap.has("WARNING - Issuing HardReset from mpt_fault_reset_work!!"));
  KT_EXPECT_TRUE(t, cap.has("mpt_fault_reset_work: HardReset: success"));
  KT_EXPECT_TRUE(t, cap.has("Initiating recovery"));
  KT_EXPECT_EQ(t, m->diag_resets, diags + 1);
  KT_EXPECT_EQ(t, m->ioc_inits, inits + 1);
  KT_EXPECT_TRUE(t, ioc->active);
  KT_EXPECT_EQ(t, mpt_GetIocState(ioc, 1), MPI_IOC_STATE_OPERATIONAL);
}

void t_bringup_states(struct ktest *t) {
  {
    // A stuck doorbell at bring-up: the diagnostic reset recovers it.
    fixture f([](mpt_model::state *m) { m->stuck = true; });
    KT_ASSERT_TRUE(t, f.ioc != nullptr);
    KT_EXPECT_TRUE(t, f.ioc->active);
    KT_EXPECT_TRUE(t, cap.has("Unexpected doorbell active!"));
    KT_EXPECT_TRUE(t, cap.has("Recovered from stuck handshake"));
    KT_EXPECT_GT(t, mpt_model::model()->diag_resets, 0u);
  }
  {
    // Operational and owned by a PCI peer: left alone, no adapter.
    fixture f([](mpt_model::state *m) {
      m->ioc_state = MPI_IOC_STATE_OPERATIONAL;
      m->who_init = MPI_WHOINIT_PCI_PEER;
    });
    KT_EXPECT_TRUE(t, f.ioc == nullptr);
    KT_EXPECT_TRUE(t, cap.has("Owned by PEER..skipping!"));
    KT_EXPECT_TRUE(t, cap.has("didn't initialize properly! (-4)"));
    KT_EXPECT_EQ(t, mpt_model::model()->diag_resets, 0u);
  }
  {
    // A coalescing timeout of 16 is left as it is.
    fixture f([](mpt_model::state *m) { m->ioc_page1_timeout = 16; });
    KT_ASSERT_TRUE(t, f.ioc != nullptr);
    KT_EXPECT_EQ(t, mpt_model::model()->ioc_page1_timeout, 16);
    KT_EXPECT_EQ(t, mpt_model::model()->ioc_page1_writes, 0u);
  }
  {
    // No initiator protocol: an adapter without a SCSI host.
    fixture f([](mpt_model::state *m) { m->no_initiator = true; });
    KT_ASSERT_TRUE(t, f.ioc != nullptr);
    KT_EXPECT_TRUE(t, f.ioc->sh == nullptr);
    KT_EXPECT_TRUE(t, cap.has("because SCSI Initiator mode is NOT enabled!"));
  }
}

// The partner function of a dual-function board: masked while this one
// comes up again, and running afterwards whether the bring-up succeeds or
// stops at an IOC owned by a PCI peer (no hard reset touched the partner).
struct partner_regs {
  u32 mask = MPT_MASK_ALL;
} alt_regs;
u32 alt_read(struct mpt_ioc *, u32 off) {
  return off == MPT_DOORBELL ? MPI_IOC_STATE_OPERATIONAL | (MPI_WHOINIT_HOST_DRIVER << MPI_DOORBELL_WHO_INIT_SHIFT)
         : off == MPT_HOST_INTERRUPT_MASK ? alt_regs.mask
                                          : 0;
}
void alt_write(struct mpt_ioc *, u32 off, u32 v) {
  if (off == MPT_HOST_INTERRUPT_MASK) alt_regs.mask = v;
}
const struct mpt_reg_ops alt_ops = {alt_read, alt_write, nullptr, nullptr};
struct mpt_ioc alt_ioc;

void t_partner_kept_running(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  static const struct {
    bool peer_owned;
    int result;
  } rows[] = {{false, 0}, {true, -4}};
  for (const auto &row : rows) {
    memset(&alt_ioc, 0, sizeof(alt_ioc));
    strscpy(alt_ioc.name, "ioc9", sizeof(alt_ioc.name));
    alt_ioc.regs = &alt_ops;
    alt_ioc.active = true;
    alt_regs.mask = MPT_MASK_DOORBELL;
    alt_ioc.alt_ioc = ioc;
    ioc->alt_ioc = &alt_ioc;
    if (row.peer_owned) mpt_model::model()->who_init = MPI_WHOINIT_PCI_PEER;
    int rc = mpt_ioc_recovery(ioc, MPT_HOSTEVENT_IOC_BRINGUP, CAN_SLEEP);
    ioc->alt_ioc = nullptr;
    if (!KT_EXPECT_EQ(t, rc, row.result) || !KT_EXPECT_TRUE(t, alt_ioc.active) ||
        !KT_EXPECT_EQ(t, alt_regs.mask, MPT_MASK_DOORBELL))
      ktest_note("peer-owned %d", row.peer_owned);
  }
}

// The fault poll takes turns with the partner; when this function goes
// while its own turn is queued, the partner polls on alone.
volatile bool alt_polled;
void alt_poll(struct work_item *) { alt_polled = true; }

void t_partner_polls_after_detach(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  memset(&alt_ioc, 0, sizeof(alt_ioc));
  strscpy(alt_ioc.name, "ioc9", sizeof(alt_ioc.name));
  alt_ioc.regs = &alt_ops;
  alt_ioc.active = true;
  INIT_DELAYED_WORK(&alt_ioc.fault_reset_work, alt_poll);
  alt_ioc.reset_work_q = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "kt_mpt_poll");
  KT_ASSERT_TRUE(t, alt_ioc.reset_work_q != nullptr);
  // This function's turn is the queued one.
  cancel_delayed_work_sync(&ioc->fault_reset_work);
  ioc->alt_ioc = &alt_ioc;
  alt_ioc.alt_ioc = ioc;
  queue_delayed_work(ioc->reset_work_q, &ioc->fault_reset_work, 10 * HZ);
  alt_polled = false;
  pci_stop_and_remove_bus_device_locked(f.pdev);
  KT_EXPECT_TRUE(t, alt_ioc.alt_ioc == nullptr);
  for (int i = 0; i < 50 && !alt_polled; i++) msleep(100);
  KT_EXPECT_TRUE(t, alt_polled);
  cancel_delayed_work_sync(&alt_ioc.fault_reset_work);
  destroy_workqueue(alt_ioc.reset_work_q);
}

// Integrated-RAID firmware: the volume on id 0 keeps no transport node,
// its disks appear on channel 1 without an upper driver, and their
// validation quiesces and resumes physical I/O.
void t_integrated_raid(struct ktest *t) {
  fixture f([](mpt_model::state *m) {
    m->ir_firmware = true;
    m->tgt[1].present = false;
    m->tgt[2].present = m->tgt[3].present = true;
    m->tgt[2].inquiry56 = m->tgt[3].inquiry56 = 0x0f;
  });
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  KT_ASSERT_TRUE(t, ioc->sh != nullptr);
  KT_EXPECT_EQ(t, (int)ioc->sh->max_channel, 1);
  KT_EXPECT_EQ(t, mptscsih_is_phys_disk(ioc, 0, 2), 1);
  KT_EXPECT_EQ(t, mptscsih_raid_id_to_num(ioc, 0, 3), 1);
  KT_EXPECT_EQ(t, mptscsih_raid_id_to_num(ioc, 0, 5), -ENXIO);
  struct scsi_device *vol = scsi_device_lookup(ioc->sh, 0, 0, 0);
  struct scsi_device *disk = scsi_device_lookup(ioc->sh, 1, 2, 0);
  struct scsi_device *none_dev = scsi_device_lookup(ioc->sh, 1, 4, 0);
  KT_EXPECT_TRUE(t, vol != nullptr);
  KT_ASSERT_TRUE(t, disk != nullptr);
  KT_EXPECT_TRUE(t, none_dev == nullptr);
  KT_EXPECT_TRUE(t, disk->no_uld_attach);
  auto *vd = (struct mpt_device *)disk->hostdata;
  KT_ASSERT_TRUE(t, vd && vd->vtarget);
  KT_EXPECT_TRUE(t, (vd->vtarget->tflags & MPT_TARGET_FLAGS_RAID_COMPONENT) != 0);
  KT_EXPECT_EQ(t, vd->vtarget->id, 0);
  KT_EXPECT_GT(t, mpt_model::model()->raid_actions, 3u);
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  char p[80];
  snprintf(p, sizeof(p), "class/spi_transport/target%u:0:0", ioc->sh->host_no);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, p));
  snprintf(p, sizeof(p), "class/spi_transport/target%u:1:2", ioc->sh->host_no);
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, p));
  if (vol) scsi_device_put(vol);
  scsi_device_put(disk);
}

// A hard reset asked for while another runs waits for it and takes its
// result; a reply for a frame freed meanwhile is ignored.
struct finisher {
  struct delayed_work_item w;
  struct mpt_ioc *ioc;
} fin;
void finish_reset(struct work_item *work) {
  auto *f = container_of(to_delayed_work(work), struct finisher, w);
  f->ioc->reset_status = -7;
  f->ioc->ioc_reset_in_progress = false;
}

void t_reset_serialised(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  unsigned int diags = mpt_model::model()->diag_resets;
  fin.ioc = ioc;
  INIT_DELAYED_WORK(&fin.w, finish_reset);
  ioc->ioc_reset_in_progress = true;
  queue_delayed_work(system_wq, &fin.w, HZ / 2);
  KT_EXPECT_EQ(t, mpt_HardResetHandler(ioc, CAN_SLEEP), -7);
  KT_EXPECT_EQ(t, mpt_model::model()->diag_resets, diags);
  KT_EXPECT_FALSE(t, ioc->wait_on_reset_completion);
  // Now a real one: the key, reset-adapter, bring-up again.
  KT_EXPECT_EQ(t, mpt_HardResetHandler(ioc, CAN_SLEEP), 0);
  KT_EXPECT_EQ(t, mpt_model::model()->diag_resets, diags + 1);
  KT_EXPECT_EQ(t, ioc->hard_resets, 1);
  void *mf = mpt_get_msg_frame(ioc->DoneCtx, ioc);
  KT_ASSERT_TRUE(t, mf != nullptr);
  mpt_free_msg_frame(ioc, mf);
  KT_EXPECT_EQ(t, mptscsih_io_done(ioc, mf, nullptr), 0);
  msleep(200);  // the renegotiation queued by the post-reset phase
  flush_workqueue(system_wq);
}

// A dead IOC: its commands are flushed and a thread removes the function.
void t_dead_ioc(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  mpt_model::model()->ioc_state = MPI_IOC_STATE_MASK;
  // Detach waits out the message-unit reset the dead IOC never answers.
  for (int i = 0; i < 600 && !list_empty(&ioc_list); i++) msleep(100);
  KT_EXPECT_TRUE(t, list_empty(&ioc_list));
  KT_EXPECT_TRUE(t, cap.has("mpt_fault_reset_work: IOC is non-operational !!!!"));
  KT_EXPECT_TRUE(t, cap.has("Running mpt_dead_ioc thread success !"));
}

// The completion table: IOC statuses, SCSI states and transfer counts
// of READ(10)s become SCSI results.
void t_completion_table(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr && f.ioc->sh != nullptr);
  struct scsi_device *sdev = scsi_device_lookup(f.ioc->sh, 0, 1, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    u16 ioc_status;
    u8 scsi_status, scsi_state;
    u32 xfer;
    int result;
    const char *said;
  };
  static const row rows[] = {
      {0x0043, 0, 0, 0, DID_NO_CONNECT << 16, nullptr},           // device not there
      {0x0041, 0, 0, 0, DID_BAD_TARGET << 16, nullptr},           // invalid bus
      {0x0048, 0, 0, 0, DID_RESET << 16, nullptr},                // task terminated
      {0x004b, 0, 0, 0, DID_RESET << 16, nullptr},                // IOC terminated, parallel SCSI
      {0x004a, 0, 0, 0, DID_SOFT_ERROR << 16, nullptr},           // task management failed
      {0x0049, 0, 0, 0, DID_SOFT_ERROR << 16, nullptr},           // residual mismatch, nothing moved
      // Underrun of 0 bytes with a busy status: a success with that status,
      // which the mid-layer retries until the model runs out of them.
      {0x0045, SAM_STAT_BUSY, 0, 0, -1, nullptr},
      {0x0045, 0, 0, 512, DID_SOFT_ERROR << 16, "53C1030 Data Underrun"},  // the erratum
      {0x0000, 0, 0x04, 4096, DID_SOFT_ERROR << 16, nullptr},     // no SCSI status
      {0x0000, 0, 0x08, 4096, DID_RESET << 16, nullptr},          // terminated
      {0x0002, 0, 0, 0, -1, nullptr},                             // busy: retried likewise
      // The underrun that counts as success still goes through success's
      // rules: terminated is a reset, not the busy status.
      {0x0045, SAM_STAT_BUSY, 0x08, 0, DID_RESET << 16, nullptr},
      {0x0045, SAM_STAT_BUSY, 0x04, 0, DID_SOFT_ERROR << 16, nullptr},
  };
  static u8 in[4096];
  const u8 rd[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
  for (const row &r : rows) {
    mpt_model::model()->inject_read = {r.ioc_status, r.scsi_status, r.scsi_state, r.xfer, 8};
    cap.stop();
    cap.start();
    int res = scsi_execute_req(sdev, rd, DMA_FROM_DEVICE, in, sizeof(in), nullptr, 10 * HZ, 0, nullptr);
    if (r.result < 0) {
      KT_EXPECT_EQ(t, res, 0);
      KT_EXPECT_EQ(t, mpt_model::model()->inject_read.count, 0);
    } else {
      KT_EXPECT_EQ(t, res & 0x00ff00ff, r.result);
    }
    if (r.said) KT_EXPECT_TRUE(t, cap.has(r.said));
  }
  mpt_model::model()->inject_read.count = 0;
  scsi_device_put(sdev);
}

// Task management: the reply's status and termination count decide the
// outcome by type; the error handler's entry points show the command they
// act for; debug_level takes a hexadecimal number as "%x" reads it.
void t_task_mgmt(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr && f.ioc->sh != nullptr);
  struct mpt_scsi_host *hd = mpt_shost_priv(f.ioc->sh);
  struct row {
    u8 type;
    u16 ioc_status;
    u32 termination;
    int rv;
  };
  static const row rows[] = {
      {MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, 0x0000, 0, 0},        // success answers alone
      {MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, 0x0048, 1, 0},        // one task terminated
      {MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, 0x0048, 0, FAILED},   // nothing terminated
      {MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, 0x004a, 0, FAILED},
      {MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET, 0x004b, 0, 0},
      {MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET, 0x0048, 0, 0},
      {MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET, 0x004a, 0, FAILED},
      {MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS, 0x0000, 0, 0},
  };
  for (const row &r : rows) {
    mpt_model::model()->tm_reply = {true, r.ioc_status, r.termination};
    KT_EXPECT_EQ(t, mptscsih_IssueTaskMgmt(hd, r.type, 0, 1, 0, 0, 10), r.rv);
  }
  mpt_model::model()->tm_reply.set = false;

  struct scsi_device *sdev = scsi_device_lookup(f.ioc->sh, 0, 1, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  size_t size = sizeof(struct request) + sizeof(struct scsi_command) + f.ioc->sh->hostt->cmd_size;
  auto *rq = (struct request *)kzalloc(size, GFP_KERNEL);
  KT_ASSERT_TRUE(t, rq != nullptr);
  rq->tag = -1;
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  cmd->device = sdev;
  cmd->request = rq;
  cmd->cmnd = cmd->req.cmd = cmd->req.__cmd;
  const u8 rd[10] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0};
  memcpy(cmd->cmnd, rd, sizeof(rd));
  cmd->cmd_len = sizeof(rd);
  using handler = int (*)(struct scsi_command *);
  static const handler handlers[] = {mptscsih_abort, mptscsih_dev_reset, mptscsih_bus_reset};
  for (handler h : handlers) {
    cap.stop();
    cap.start();
    KT_EXPECT_EQ(t, h(cmd), SUCCESS);
    KT_EXPECT_TRUE(t, cap.has("CDB: opcode=0x28 28 00 00 00 00 10 00 00 08 00"));
  }
  kfree(rq);
  scsi_device_put(sdev);

  struct device_attribute_file *dl = nullptr;
  for (int i = 0; mptscsih_host_attrs[i]; i++)
    if (!strcmp(mptscsih_host_attrs[i]->attr.name, "debug_level")) dl = mptscsih_host_attrs[i];
  KT_ASSERT_TRUE(t, dl != nullptr);
  struct {
    const char *text;
    ssize_t ret;
    u32 level;
  } writes[] = {
      {"1f\n", 3, 0x1f},
      {"0x20", 4, 0x20},
      {"2a junk", 7, 0x2a},  // "%x" stops at the first non-digit
      {"zz", -EINVAL, 0x2a},
      {"", -EINVAL, 0x2a},
  };
  for (const auto &w : writes) {
    KT_EXPECT_EQ(t, dl->store(&f.ioc->sh->shost_dev, dl, w.text, strlen(w.text)), w.ret);
    KT_EXPECT_EQ(t, f.ioc->debug_level, w.level);
  }
  f.ioc->debug_level = 0;
}

// A task-management request that an IOC reset ends gives its frame back
// and starts no reset of its own.
void hard_reset(struct work_item *work) {
  auto *f = container_of(to_delayed_work(work), struct finisher, w);
  mpt_HardResetHandler(f->ioc, CAN_SLEEP);
}

int free_frames(struct mpt_ioc *ioc) {
  unsigned long flags;
  int n = 0;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  for (int i = ioc->FreeHead; i >= 0 && n <= ioc->req_depth; i = ioc->FreeNext[i]) n++;
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  return n;
}

void t_task_mgmt_reset(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr && f.ioc->sh != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  int frames = free_frames(ioc);
  mpt_model::model()->drop_tm = true;
  fin.ioc = ioc;
  INIT_DELAYED_WORK(&fin.w, hard_reset);
  queue_delayed_work(system_wq, &fin.w, HZ / 2);
  KT_EXPECT_EQ(t, mptscsih_IssueTaskMgmt(mpt_shost_priv(ioc->sh), MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET, 0, 1, 0, 0,
                                         10),
               FAILED);
  flush_delayed_work(&fin.w);
  mpt_model::model()->drop_tm = false;
  KT_EXPECT_FALSE(t, cap.has("Issuing Reset from mptscsih_IssueTaskMgmt"));
  KT_EXPECT_EQ(t, free_frames(ioc), frames);
  msleep(200);  // the renegotiation queued by the post-reset phase
  flush_workqueue(system_wq);

  // An internal command left unanswered resets the adapter itself, after
  // saying so, and gives its frame back.
  struct scsi_device *sdev = scsi_device_lookup(ioc->sh, 0, 1, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr && sdev->hostdata != nullptr);
  mpt_model::model()->drop_sync_cache = true;
  unsigned int diags = mpt_model::model()->diag_resets, resets = mpt_model::model()->msg_unit_resets;
  KT_EXPECT_EQ(t, mptscsih_do_cmd(mpt_shost_priv(ioc->sh), 0x35, ((struct mpt_device *)sdev->hostdata)->vtarget, 0, 1),
               MPT_SCANDV_DID_RESET);
  mpt_model::model()->drop_sync_cache = false;
  char want[96];
  snprintf(want, sizeof(want), "mptscsih: %s: Issuing Reset from mptscsih_do_cmd!! doorbell=", ioc->name);
  KT_EXPECT_TRUE(t, cap.has(want));
  KT_EXPECT_TRUE(t, mpt_model::model()->diag_resets + mpt_model::model()->msg_unit_resets > diags + resets);
  KT_EXPECT_EQ(t, free_frames(ioc), frames);
  scsi_device_put(sdev);
  msleep(200);
  flush_workqueue(system_wq);
}

// A processor device whose INQUIRY says SAF-TE is announced in IOC page 4.
void t_saf_te(struct ktest *t) {
  fixture f([](mpt_model::state *m) {
    m->tgt[1].type = 0x03;
    m->tgt[1].saf_te = true;
  });
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  msleep(100);
  KT_EXPECT_EQ(t, mpt_model::model()->ioc_pg4_entries, 1);
  KT_EXPECT_EQ(t, mpt_model::model()->ioc_pg4_last_id, 1);
  struct scsi_device *sdev = scsi_device_lookup(f.ioc->sh, 0, 1, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  auto *vd = (struct mpt_device *)sdev->hostdata;
  KT_EXPECT_TRUE(t, vd && vd->vtarget && (vd->vtarget->negoFlags & MPT_ICFLAG_SAF_TE_ISSUED));
  scsi_device_put(sdev);
}

// A tape device negotiated at Ultra320 gets IDP in its requested page 1;
// a disk beside it does not.
void t_tape_idp(struct ktest *t) {
  fixture f([](mpt_model::state *m) { m->tgt[0].type = 0x01; });
  mpt_model::state *m = mpt_model::model();
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  KT_EXPECT_EQ(t, (m->tgt[0].page1 >> 8) & 0xff, 8u);
  KT_EXPECT_TRUE(t, (m->tgt[0].page1 & (1u << 27)) != 0);
  KT_EXPECT_TRUE(t, cap.has("mptspi: ioc0: IDP:ON") || cap.has(": IDP:ON"));
  KT_EXPECT_EQ(t, (m->tgt[1].page1 >> 8) & 0xff, 8u);
  KT_EXPECT_EQ(t, m->tgt[1].page1 & (1u << 27), 0u);
}

// The transport's setters through the target's files, each one a page 1
// write: IU off raises a period below 9 to 9, DT off one below 10 to 10,
// width 0 turns DT off, and QAS holds only while the adapter allows it.
void t_setters(struct ktest *t) {
  fixture f(none);
  mpt_model::state *m = mpt_model::model();
  KT_ASSERT_TRUE(t, f.ioc != nullptr && f.ioc->sh != nullptr);
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  KT_ASSERT_EQ(t, (m->tgt[0].page1 >> 8) & 0xff, 8u);
  struct {
    const char *file, *text;
    u8 no_qas;       // the adapter's no-QAS flag before the write
    u32 period, set, clear;
  } const rows[] = {
      {"qas", "0", 0, 8, 0x03, 0x04},          // IU and DT stay, QAS off
      {"qas", "1", 4, 8, 0x03, 0x04},          // the adapter forbids QAS
      {"qas", "1", 0, 8, 0x07, 0},             // allowed again
      {"iu", "0", 0, 9, 0x02, 0x01},           // IU off: period 9
      {"dt", "0", 0, 10, 0, 0x03},             // DT off: period 10
      {"dt", "1", 0, 10, 0x02 | (1u << 29), 0x01},
      {"width", "0", 0, 10, 0, 0x02 | (1u << 29)},  // narrow: DT off
  };
  char p[96];
  for (const auto &r : rows) {
    f.ioc->spi_data.noQas = r.no_qas;
    unsigned int writes = m->tgt[0].page1_writes;
    snprintf(p, sizeof(p), "class/spi_transport/target%u:0:0/%s", f.ioc->sh->host_no, r.file);
    KT_EXPECT_EQ(t, v.write(p, r.text), (ssize_t)strlen(r.text));
    u32 w = m->tgt[0].page1;
    KT_EXPECT_EQ(t, m->tgt[0].page1_writes, writes + 1);
    KT_EXPECT_EQ(t, (w >> 8) & 0xff, r.period);
    KT_EXPECT_EQ(t, w & r.set, r.set);
    KT_EXPECT_EQ(t, w & r.clear, 0u);
  }
  f.ioc->spi_data.noQas = 0;
}

// An IOC that boots by download: its firmware is uploaded at bring-up and
// loaded through the diagnostic window after a hard reset.
void t_download_boot(struct ktest *t) {
  fixture f([](mpt_model::state *m) { m->download_boot = true; });
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  mpt_model::state *m = mpt_model::model();
  KT_EXPECT_EQ(t, m->uploads, 1u);
  KT_ASSERT_TRUE(t, ioc->cached_fw != nullptr);
  KT_EXPECT_EQ(t, ioc->cached_fw_sz, 256u);
  KT_EXPECT_EQ(t, mpt_HardResetHandler(ioc, CAN_SLEEP), 0);
  KT_EXPECT_EQ(t, m->boots, 1u);
  KT_EXPECT_EQ(t, m->load_address, 0x1000u);
  KT_EXPECT_EQ(t, m->loaded_words, 64u);
  KT_EXPECT_EQ(t, m->reset_vector, 0xabcdu);
  KT_EXPECT_TRUE(t, ioc->active);
  KT_EXPECT_FALSE(t, cap.has("firmware downloadboot failure"));
  msleep(200);
  flush_workqueue(system_wq);
}

// A configuration request that times out while a reset runs fails with
// -14 and starts no second reset.
void start_reset(struct work_item *work) {
  auto *f = container_of(to_delayed_work(work), struct finisher, w);
  f->ioc->ioc_reset_in_progress = true;
}

void t_config_timeout_during_reset(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  mpt_model::state *m = mpt_model::model();
  unsigned int diags = m->diag_resets, resets = m->msg_unit_resets;
  m->drop_config = true;
  fin.ioc = ioc;
  INIT_DELAYED_WORK(&fin.w, start_reset);
  queue_delayed_work(system_wq, &fin.w, HZ);
  struct mpi_config_page_header hdr = {0, 0, 2, MPI_CONFIG_PAGETYPE_IO_UNIT};
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  KT_EXPECT_EQ(t, mpt_config(ioc, &cfg), -14);
  KT_EXPECT_TRUE(t, cap.has("mpt_config: host reset in progress mpt_config timed out.!!"));
  KT_EXPECT_FALSE(t, cap.has("Issuing Reset from mpt_config"));
  KT_EXPECT_EQ(t, m->diag_resets, diags);
  KT_EXPECT_EQ(t, m->msg_unit_resets, resets);
  ioc->ioc_reset_in_progress = false;
  m->drop_config = false;
  KT_EXPECT_EQ(t, mpt_config(ioc, &cfg), 0);
}

// Scatter-gather lists of a table of lengths, walked as the controller
// reads them: every entry once and in order, the list's end flagged; each
// chain element where the buffer before it says, announcing the bytes its
// buffer holds, behind an element flagged last; no more chain buffers than
// the entries need (10 slots in the 128-byte frame, 16 per chain buffer),
// all of them given back.
void t_sgl_layouts(struct ktest *t) {
  fixture f(none);
  KT_ASSERT_TRUE(t, f.ioc != nullptr);
  struct mpt_ioc *ioc = f.ioc;
  KT_ASSERT_EQ(t, ioc->req_sz, 128);
  auto *req = (struct mpi_scsi_io_request *)mpt_get_msg_frame(ioc->DoneCtx, ioc);
  KT_ASSERT_TRUE(t, req != nullptr);
  int idx = mpt_req_idx(ioc, req);
  static const struct {
    int entries, chains;
  } rows[] = {{1, 0}, {2, 0}, {10, 0}, {11, 1}, {19, 1}, {25, 1}, {26, 2}, {40, 2}, {41, 3}, {128, 8}};
  static struct scatterlist sgl[128];
  auto rd32 = [](const u8 *p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
  };
  int free_before = ioc->chain_free_count;
  for (const auto &row : rows) {
    sg_init_table(sgl, (unsigned)row.entries);
    for (int i = 0; i < row.entries; i++) {
      sgl[i].dma_address = 0x01000000u + (u32)i * 0x3000u;
      sgl[i].dma_length = 512u + (u32)i;
    }
    memset((u8 *)req + 48, 0, (size_t)ioc->req_sz - 48);
    KT_EXPECT_EQ(t, mptscsih_build_sgl(ioc, req, idx, sgl, row.entries, 0), 0);
    const u8 *buf = (const u8 *)req;
    int off = 48, seen = 0, chains = 0, chain_at = req->chain_offset * 4, announced = ioc->req_sz;
    bool end = false, sound = true;
    u32 prev_flags = 0;
    for (int guard = 0; guard < 512 && !end && sound; guard++) {
      if (off + MPT_SGE_SIZE > announced) {
        sound = false;  // past the bytes the chain element gave
        break;
      }
      u32 word = rd32(buf + off), addr = rd32(buf + off + 4);
      u8 flags = (u8)(word >> 24);
      if ((flags & 0x30) == MPI_SGE_FLAGS_CHAIN_ELEMENT) {
        u32 at = addr - ioc->ChainBufferDMA;
        sound = off == chain_at && (prev_flags & MPI_SGE_FLAGS_LAST_ELEMENT) && at % (u32)ioc->req_sz == 0 &&
                at / (u32)ioc->req_sz < (u32)ioc->num_chain;
        buf = ioc->ChainBuffer + at;
        off = 0;
        chain_at = (int)((word >> 16) & 0xff) * 4;
        announced = (int)(word & 0xffff);
        chains++;
        prev_flags = 0;
        continue;
      }
      sound = seen < row.entries && addr == sgl[seen].dma_address && (word & 0xffffff) == sgl[seen].dma_length;
      seen++;
      end = flags & MPI_SGE_FLAGS_END_OF_LIST;
      if (end) sound = sound && (chains ? off + MPT_SGE_SIZE == announced && chain_at == 0 : req->chain_offset == 0);
      prev_flags = flags;
      off += MPT_SGE_SIZE;
    }
    if (!KT_EXPECT_TRUE(t, sound && end) || !KT_EXPECT_EQ(t, seen, row.entries) ||
        !KT_EXPECT_EQ(t, chains, row.chains))
      ktest_note("%d entries", row.entries);
    mptscsih_free_chain_buffers(ioc, idx);
    KT_EXPECT_EQ(t, ioc->chain_free_count, free_before);
  }
  mpt_free_msg_frame(ioc, req);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sgl_layouts),
    KTEST_CASE(t_no_device_page0),
    KTEST_CASE(t_tape_idp),
    KTEST_CASE(t_setters),
    KTEST_CASE(t_partner_kept_running),
    KTEST_CASE(t_partner_polls_after_detach),
    KTEST_CASE(t_config_timeout_during_reset),
    KTEST_CASE(t_download_boot),
    KTEST_CASE(t_saf_te),
    KTEST_CASE(t_completion_table), KTEST_CASE(t_task_mgmt), KTEST_CASE(t_task_mgmt_reset),
    KTEST_CASE(t_reset_serialised), KTEST_CASE(t_dead_ioc),
    KTEST_CASE(t_probe_and_pages), KTEST_CASE(t_message_unit),   KTEST_CASE(t_bad_descriptors),
    KTEST_CASE(t_fault_poll),      KTEST_CASE(t_bringup_states), KTEST_CASE(t_integrated_raid),
};

} // namespace

KTEST_SUITE(mptspi, cases);
// The resets and dead-adapter cases wait out the driver's own timers.
KTEST_TIMING(mptspi);
