// Fusion MPT adapter bring-up and upkeep: creation at PCI probe, the IOC
// state machine (make ready, diagnostic reset, facts, FIFO priming, IOC
// init, port enable, event notification), configuration-page requests, RAID
// page reads, soft and hard resets with their three phases, the fault poll
// that resets a faulted IOC and removes a dead one, and /proc/mpt.
#include "mptbase.h"

#include "nolvo/dma-mapping.h"
#include "nolvo/jiffies.h"

#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/kthread.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/pci_regs.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

#undef MODULE_PARAM_PREFIX
// Parameters declared below take this prefix, so the SAS switch is given as
// mptbase.mpt_msi_enable_sas.
#define MODULE_PARAM_PREFIX "mptbase."
// The three MSI switches start at zero, which keeps line interrupts. ioc_recovery reads the one
// for the adapter's bus type while it requests the interrupt at bring-up, so a later change has no
// effect on an adapter that already holds one.
static int mpt_msi_enable_spi;
module_param(mpt_msi_enable_spi, int, 0);
static int mpt_msi_enable_fc;
module_param(mpt_msi_enable_fc, int, 0);
static int mpt_msi_enable_sas;
module_param(mpt_msi_enable_sas, int, 0);
// Nonzero makes get_port_facts present each target as a bus of its own with a single device.
int mpt_channel_mapping;
module_param(mpt_channel_mapping, int, 0);
static int mpt_debug_level;
namespace {
// A new debug level reaches every adapter.
int mpt_set_debug_level(const char *val, const struct kernel_param *kp) {
  // param_set_int stores the number in mpt_debug_level first, and the loop then copies it into the
  // adapter records. Text that does not parse returns early and leaves the records as they were.
  // Adapters attached later pick the value up in mpt_attach.
  int ret = param_set_int(val, kp);
  if (ret) return ret;
  struct mpt_ioc *ioc;
  list_for_each_entry(ioc, &ioc_list, list) ioc->debug_level = (u32)mpt_debug_level;
  return 0;
}
const struct param_ops_table mpt_debug_level_ops = {.flags = 0, .set = mpt_set_debug_level, .get = param_get_int,
                                                    .free = nullptr};
} // namespace
module_param_cb(mpt_debug_level, &mpt_debug_level_ops, &mpt_debug_level, 0600);
// Nonzero turns a reset request into a stop: both reset handlers call mpt_halt_firmware first, and
// that ends in a panic. It can be changed at run time, unlike the MSI switches.
int mpt_fwfault_debug;
module_param(mpt_fwfault_debug, int, 0600);

namespace {

// It goes up with each attach and is not lowered when an attach fails or an adapter is detached,
// so names such as ioc0 and ioc1 are not used twice.
int mpt_ids;  // the next adapter id
// Null when the directory could not be made. mpt_attach then leaves out the adapter's own entries
// and carries on.
struct proc_dir_entry *mpt_proc_root_dir;

// The controller's diagnostic write-enable key, after the flush value.
constexpr u32 diag_key[5] = {0x04, 0x0b, 0x02, 0x07, 0x0d};

// Offers one reset phase to each of the sixteen registry slots. A hard reset sends SETUP before
// touching the chip, PRE from diag_reset once the chip has been told to reset, and POST after the
// reset flags are cleared.
void signal_all(struct mpt_ioc *ioc, int phase) {
  for (u8 i = 0; i < MPT_MAX_PROTOCOL_DRIVERS; i++) mpt_signal_reset(i, ioc, phase);
}

// The chip is masked before the record is marked inactive. While active is false, mpt_config
// refuses new requests, and the adapter stays that way until a recovery path unmasks it and sets
// the flag again.
void mask_and_disable(struct mpt_ioc *ioc) {
  mpt_write(ioc, MPT_HOST_INTERRUPT_MASK, MPT_MASK_ALL);
  ioc->active = false;
}

// Message-unit (0x40) or I/O-unit (0x41) reset through the doorbell.
int ioc_reset_msg(struct mpt_ioc *ioc, u8 reset_type, int sleepFlag) {
  // The function code sits in the top byte of the doorbell, so type 0x40 is written as 0x40000000.
  // Results are 0 once the unit reports READY, -2 when the doorbell write is not acknowledged and
  // -62 when READY does not come in time.
  mpt_write(ioc, MPT_DOORBELL, (u32)reset_type << MPI_DOORBELL_FUNCTION_SHIFT);
  if (mpt_wait_for_doorbell_ack(ioc, 5, sleepFlag) < 0) return -2;
  int cntdn = sleepFlag == CAN_SLEEP ? 1500 : 15000;
  u32 state;
  while ((state = mpt_GetIocState(ioc, 1)) != MPI_IOC_STATE_READY) {
    if (!--cntdn) {
      printk(KERN_ERR "mptbase: %s: ERROR - Wait IOC_READY state (0x%x) timeout(%d)!\n", ioc->name, state,
             sleepFlag == CAN_SLEEP ? 15 : 1500);
      return -62;
    }
    mpt_wait(sleepFlag, 1);
  }
  // The event state known from before the reset no longer holds. ioc_recovery turns event
  // notification on when it finds this field zero, after get_ioc_facts has read it afresh.
  ioc->facts.EventState = 0;
  return 0;
}

// Enters diagnostic mode: the flush value and the key until writes are enabled.
int enter_diag(struct mpt_ioc *ioc, int sleepFlag) {
  // With writes already enabled the loop is skipped and nothing is written. Otherwise the whole
  // sequence is repeated with 100 ms between tries, and the 21st try without success gives -2,
  // after about two seconds.
  int count = 0;
  u32 diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
  while (!(diag0val & MPI_DIAG_DRWE)) {
    mpt_write(ioc, MPT_WRITE_SEQUENCE, 0xff);
    for (u32 k : diag_key) mpt_write(ioc, MPT_WRITE_SEQUENCE, k);
    mpt_wait(sleepFlag, 100);
    if (++count > 20) {
      printk(KERN_ERR "mptbase: %s: ERROR - Enable Diagnostic mode FAILED! (%02xh)\n", ioc->name, diag0val);
      return -2;
    }
    diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
  }
  return 0;
}

// Returns 1 when the chip was reset, 0 when no reset was needed and a negative code on failure.
// make_ioc_ready hands the value on, and ioc_recovery uses a nonzero one to decide that the
// partner function must be brought up again. A nonzero ignore forces the reset whatever the
// history bit says.
int diag_reset(struct mpt_ioc *ioc, int ignore, int sleepFlag) {
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  // This chip has a reset register of its own and skips the diagnostic sequence. Without ignore
  // nothing is done and the caller's wait loop takes over. With it, READY is polled once a second
  // for up to 60 tries.
  if (ioc->pcidev && ioc->pcidev->device == 0x0062) {  // SAS1078
    if (!ignore) return 0;
    mpt_write(ioc, MPT_SAS1078_RESET, 7);
    mpt_wait(sleepFlag, 1);
    signal_all(ioc, MPT_IOC_PRE_RESET);
    for (int c = 0; c < 60; c++) {
      if (mpt_GetIocState(ioc, 1) == MPI_IOC_STATE_READY) return 1;
      mpt_wait(sleepFlag, 1000);
    }
    return -1;
  }
  u32 diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
  bool reset_done = false;
  // A set history bit means a reset has already happened since the bit was last cleared, so an
  // unforced call does not repeat it. The bit is cleared further down, which lets a later unforced
  // call reset the chip again.
  if (ignore || !(diag0val & MPI_DIAG_RESET_HISTORY)) {
    if (enter_diag(ioc, sleepFlag)) return -2;
    // The register is read again before each write so that the write-enable bit and the other bits
    // are carried along. The ARM is stopped first and the adapter reset is requested in a second
    // write.
    diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
    mpt_write(ioc, MPT_DIAGNOSTIC, diag0val | MPI_DIAG_DISABLE_ARM);
    mpt_wait(sleepFlag, 1);
    diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
    mpt_write(ioc, MPT_DIAGNOSTIC, diag0val | MPI_DIAG_RESET_ADAPTER);
    reset_done = true;
    // The reset bit is already written when the drivers hear of PRE_RESET. The partner's drivers
    // are told as well, because this reset takes down both functions of the board.
    signal_all(ioc, MPT_IOC_PRE_RESET);
    if (ioc->alt_ioc) signal_all(ioc->alt_ioc, MPT_IOC_PRE_RESET);
    // The adapter's own image is preferred and the partner's is the fallback. The pointer must be
    // one of these two, since mpt_download_boot finds the image size by comparing it with them.
    const u8 *cached = ioc->cached_fw ? ioc->cached_fw : ioc->alt_ioc ? ioc->alt_ioc->cached_fw : nullptr;
    if (cached) {
      // The image is loaded again once reset-adapter has cleared.
      for (int count = 0; count < 30; count++) {
        if (!(mpt_read(ioc, MPT_DIAGNOSTIC) & MPI_DIAG_RESET_ADAPTER)) break;
        mpt_wait(sleepFlag, 1000);
      }
      // A failed load is only logged here. The register check at the end of this function and the
      // state poll in make_ioc_ready decide whether the adapter is usable.
      int r = mpt_download_boot(ioc, cached, sleepFlag);
      if (r < 0) printk(KERN_WARNING "mptbase: %s: WARNING - firmware downloadboot failure (%d)!\n", ioc->name, r);
    } else {
      int count;
      // Without an image to load, the chip gets up to 60 one-second waits to reach READY on its
      // own. Running out is logged, and the checks below still follow.
      for (count = 0; count < 60; count++) {
        if (mpt_GetIocState(ioc, 1) == MPI_IOC_STATE_READY) break;
        mpt_wait(sleepFlag, 1000);
      }
      if (count == 60)
        printk(KERN_ERR "mptbase: %s: ERROR - Failed to come READY after reset! IocState=%x\n", ioc->name,
               mpt_GetIocState(ioc, 0));
    }
  }
  // The reset drops the write enable, so diagnostic mode is entered again before the history bit
  // can be cleared. When the reset was skipped, this is the first entry.
  if (enter_diag(ioc, sleepFlag)) return -2;
  diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
  mpt_write(ioc, MPT_DIAGNOSTIC, diag0val & ~MPI_DIAG_RESET_HISTORY);
  if (mpt_read(ioc, MPT_DIAGNOSTIC) & MPI_DIAG_RESET_HISTORY)
    printk(KERN_WARNING "mptbase: %s: WARNING - ResetHistory bit failed to clear!\n", ioc->name);
  // This ends diagnostic mode. The register can still be read afterwards, and the next read gives
  // the final verdict.
  mpt_write(ioc, MPT_WRITE_SEQUENCE, 0xffffffffu);
  diag0val = mpt_read(ioc, MPT_DIAGNOSTIC);
  // After a completed reset none of these three bits may remain: a bad flash signature, a reset
  // still running or a stopped ARM gives -3.
  if (diag0val & (MPI_DIAG_FLASH_BAD_SIG | MPI_DIAG_RESET_ADAPTER | MPI_DIAG_DISABLE_ARM)) {
    printk(KERN_ERR "mptbase: %s: ERROR - Diagnostic reset FAILED! (%02xh)\n", ioc->name, diag0val);
    return -3;
  }
  ioc->facts.EventState = 0;
  if (ioc->alt_ioc) ioc->alt_ioc->facts.EventState = 0;
  return reset_done ? 1 : 0;
}

// Brings the message unit to READY with the mildest step that works. It returns 0 when no hard
// reset was made, 1 after one, -4 when a PCI peer owns the unit and other negative codes on
// failure. In statefault, 1 is a busy doorbell, 2 a fault and 3 an operational unit that needs a
// hard reset.
int make_ioc_ready(struct mpt_ioc *ioc, int force, int sleepFlag) {
  int statefault = 0;
  // The raw doorbell word is needed here, because the tests below look at the active bit, the
  // owner field and the fault code as well as at the state.
  u32 ioc_state = mpt_GetIocState(ioc, 0);
  if (ioc_state & MPI_DOORBELL_ACTIVE) {
    statefault = 1;
    printk(KERN_INFO "mptbase: %s: Unexpected doorbell active!\n", ioc->name);
  }
  // A unit that is READY with an idle doorbell is left alone, even when force is set.
  if (!statefault && (ioc_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_READY) return 0;
  if ((ioc_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_FAULT) {
    statefault = 2;
    printk(KERN_WARNING "mptbase: %s: WARNING - IOC is in FAULT state!!!\n", ioc->name);
    printk(KERN_WARNING "           FAULT code = %04xh\n", ioc_state & MPI_DOORBELL_DATA_MASK);
  }
  if ((ioc_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_OPERATIONAL) {
    // The owner is in bits 24 to 26. A word of 0x24000000 is operational with owner 4, the host
    // driver, while 0x23000000 has owner 3, a PCI peer, and must not be reset from here.
    u32 whoinit = (ioc_state & MPI_DOORBELL_WHO_INIT_MASK) >> MPI_DOORBELL_WHO_INIT_SHIFT;
    if (whoinit == MPI_WHOINIT_PCI_PEER) return -4;
    // An unforced call first tries the message-unit reset, which spares the chip and the partner
    // function a hard reset. If that fails, or force is set, the code falls through to the
    // diagnostic reset.
    if (!statefault && !force) {
      if (ioc_reset_msg(ioc, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET, sleepFlag) == 0) return 0;
    }
    statefault = 3;
  }
  int hard_reset_done = 0;
  if (force || statefault) {
    // On parallel SCSI a message-unit reset and a one-second pause come before the diagnostic
    // reset. The result is not looked at, because the stronger reset follows either way.
    if (ioc->bus_type == SPI) {
      ioc_reset_msg(ioc, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET, sleepFlag);
      mpt_wait(sleepFlag, 1000);
    }
    hard_reset_done = diag_reset(ioc, force, sleepFlag);
    if (hard_reset_done < 0) return -1;
    // After the hard reset the unit may show up as READY or OPERATIONAL. The sleeping case polls
    // about two seconds at 10 ms a step, and the loop below handles an operational unit.
    int ii = sleepFlag == CAN_SLEEP ? 200 : 2000;
    for (;;) {
      u32 st = mpt_GetIocState(ioc, 1);
      if (st == MPI_IOC_STATE_READY || st == MPI_IOC_STATE_OPERATIONAL) break;
      if (!--ii) return -1;
      mpt_wait(sleepFlag, 10);
    }
  }
  int cntdn = sleepFlag == CAN_SLEEP ? 500 : 5000;
  int count = 0;
  // Each pass acts on the state it finds: an operational unit gets a message-unit reset, one in
  // RESET gets an I/O-unit reset, and in other states the loop just waits. An unforced call that
  // finds the unit in RESET comes straight here without a diagnostic reset.
  while ((ioc_state = mpt_GetIocState(ioc, 1)) != MPI_IOC_STATE_READY) {
    if (ioc_state == MPI_IOC_STATE_OPERATIONAL) {
      if (ioc_reset_msg(ioc, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET, sleepFlag)) {
        printk(KERN_ERR "mptbase: %s: ERROR - IOC msg unit reset failed!\n", ioc->name);
        return -2;
      }
    } else if (ioc_state == MPI_IOC_STATE_RESET) {
      if (ioc_reset_msg(ioc, MPI_FUNCTION_IO_UNIT_RESET, sleepFlag)) {
        printk(KERN_ERR "mptbase: %s: ERROR - IO unit reset failed!\n", ioc->name);
        return -3;
      }
    }
    if (++count >= cntdn) {
      printk(KERN_ERR "mptbase: %s: ERROR - Wait IOC_READY state (0x%x) timeout(%d)!\n", ioc->name, ioc_state,
             (count + 5) / 100);
      return -62;
    }
    mpt_wait(sleepFlag, 1);
  }
  if (statefault == 1 || statefault == 2)
    printk(KERN_INFO "mptbase: %s: Recovered from %s\n", ioc->name, statefault == 1 ? "stuck handshake" : "IOC FAULT");
  return hard_reset_done;
}

int get_ioc_facts(struct mpt_ioc *ioc, int sleepFlag, int reason) {
  // A unit in RESET cannot answer a handshake. In any other state the request goes through the
  // doorbell and needs no request or reply frames, so it works before prime_fifos has run.
  u32 state = mpt_GetIocState(ioc, 1);
  if (state == MPI_IOC_STATE_RESET) {
    printk(KERN_ERR "mptbase: %s: ERROR - Can't get IOCFacts, %s NOT READY! (%08x)\n", ioc->name, ioc->name,
           ioc->last_state);
    return -44;
  }
  struct mpi_msg_header req = {};
  struct mpi_ioc_facts_reply r = {};
  req.function = MPI_FUNCTION_IOC_FACTS;
  int rc = mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(r), (u16 *)&r, 5, sleepFlag);
  if (rc) return rc;
  // The length counts 32-bit words. Seven words are 28 bytes, which end right behind
  // request_frame_size at offset 26, so a shorter reply would lack the frame size that the rest
  // depends on.
  if (r.msg_length < 7) {
    printk(KERN_ERR "mptbase: %s: ERROR - Invalid IOC facts reply, msgLength=%d offsetof=%zd!\n", ioc->name,
           r.msg_length, (size_t)__builtin_offsetof(mpi_ioc_facts_reply, request_frame_size));
    return -66;
  }
  struct mpt_ioc_facts *f = &ioc->facts;
  f->MsgVersion = r.msg_version;
  f->HeaderVersion = r.header_version;
  f->IOCNumber = r.ioc_number;
  f->WhoInit = r.who_init;
  // mpt_attach stores 0xaa as the mark for not read yet. The first owner reported is therefore
  // kept, and later resets do not overwrite it.
  if (ioc->FirstWhoInit == 0xaa) ioc->FirstWhoInit = r.who_init;
  f->IOCExceptions = r.ioc_exceptions;
  f->MaxChainDepth = r.max_chain_depth;
  f->BlockSize = r.block_size;
  f->Flags = r.flags;
  f->ReplyQueueDepth = r.reply_queue_depth;
  f->RequestFrameSize = r.request_frame_size;
  // Before message version 1.02 the firmware version is a 16-bit field and is spread into the
  // 32-bit layout. An old value of 0x1234 becomes 0x01000000 from the first term and 0x00023400
  // from the second, together 0x01023400.
  if (r.msg_version < 0x0102) {
    u32 old = r.fw_version_old;
    f->FWVersion = ((old << 12) & 0xff000000u) | ((old << 8) & 0x000fff00u);
  } else {
    f->FWVersion = r.fw_version;
  }
  f->ProductID = r.product_id;
  f->CurrentHostMfaHighAddr = r.current_host_mfa_high_addr;
  f->GlobalCredits = r.global_credits;
  f->NumberOfPorts = r.number_of_ports;
  f->EventState = r.event_state;
  f->CurrentSenseBufferHighAddr = r.current_sense_buffer_high_addr;
  f->CurReplyFrameSize = r.cur_reply_frame_size;
  f->MaxDevices = r.max_devices;
  f->MaxBuses = r.max_buses;
  // Rounded up to whole 32-bit words, so 0x1001 bytes become 0x1004. upload_firmware uses this
  // size for its buffer and its request, and the download boot later writes the image word by
  // word.
  f->FWImageSize = (r.fw_image_size + 3) & ~3u;
  f->IOCCapabilities = r.ioc_capabilities;
  f->HostPageBufferSGE = r.host_page_buffer_flags_length;
  // The test looks at bits 8 to 11 of the product id: 0x0400 sets the flag and 0x0300 does not.
  // The flag lengthens the wait in send_port_enable and lets mpt_findImVolumes read the volume
  // page.
  if ((f->ProductID & 0x0f00) >> 8 > 3) ioc->ir_firmware = 1;
  ioc->facts_valid = true;
  if (!f->RequestFrameSize) {
    printk(KERN_ERR "mptbase: %s: ERROR - IOC reported invalid 0 request size!\n", ioc->name);
    return -55;
  }
  // Counts the bits of the block size to get a shift for the block length in bytes. A size of 4
  // words takes three passes and gives a factor of 4, and 1 << 4 is the 16 bytes of that block.
  u32 sz = f->BlockSize;
  int shift = 0;
  while (sz) {
    shift++;
    sz >>= 1;
  }
  ioc->NBShiftFactor = (u8)(shift + 1);
  // The number of blocks a 64-byte frame fills, cut to two bits: 8-word blocks give 63 / 32 + 1 =
  // 2, and 4-word blocks give 4, which is stored as 0. A reported size of zero is treated as one
  // word so that the division is defined.
  ioc->NB_for_64_byte_frame = (u8)(((63 / (f->BlockSize ? f->BlockSize * 4 : 4)) + 1) & 3);
  // Frame sizes and depths are set for the bring-up reason and left alone on recovery, because
  // prime_fifos allocates its buffers from them once and uses the same buffers after a reset. A
  // frame size of 32 words gives 128 bytes, and 4096 credits are cut to 1023 requests.
  if (reason == MPT_HOSTEVENT_IOC_BRINGUP) {
    ioc->req_sz = f->RequestFrameSize * 4 < 128 ? f->RequestFrameSize * 4 : 128;
    ioc->req_depth = f->GlobalCredits < 1023 ? f->GlobalCredits : 1023;
    ioc->reply_sz = MPT_REPLY_FRAME_SIZE;
    ioc->reply_depth = f->ReplyQueueDepth < 128 ? f->ReplyQueueDepth : 128;
  }
  return 0;
}

int get_port_facts(struct mpt_ioc *ioc, int portnum, int sleepFlag) {
  if (mpt_GetIocState(ioc, 1) == MPI_IOC_STATE_RESET) {
    printk(KERN_ERR "mptbase: %s: ERROR - Can't get PortFacts NOT READY! (%08x)\n", ioc->name, ioc->last_state);
    return -4;
  }
  struct mpi_port_enable req = {};  // the same 12 bytes: port number at byte 6
  struct mpi_port_facts_reply r = {};
  req.function = MPI_FUNCTION_PORT_FACTS;
  req.port_number = (u8)portnum;
  int rc = mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(r), (u16 *)&r, 5, sleepFlag);
  if (rc) return rc;
  // The record holds two ports, so portnum must be 0 or 1.
  struct mpt_port_facts *p = &ioc->pfacts[portnum];
  p->PortType = r.port_type;
  p->MaxDevices = r.max_devices;
  p->PortSCSIID = r.port_scsi_id;
  p->ProtocolFlags = r.protocol_flags;
  p->MaxPostedCmdBuffers = r.max_posted_cmd_buffers;
  p->MaxPersistentIDs = r.max_persistent_ids;
  p->MaxLanBuckets = r.max_lan_buckets;
  // On SAS the limit comes from the port's SCSI id field, elsewhere from its device count. A limit
  // of 255 gives 255 devices on one bus, and 512 gives 256 devices on each of two buses.
  // send_ioc_init passes both numbers to the IOC.
  int max_id = ioc->bus_type == SAS ? p->PortSCSIID : p->MaxDevices;
  ioc->devices_per_bus = max_id > 255 ? 256 : max_id;
  ioc->number_of_buses = ioc->devices_per_bus < 256 ? 1 : max_id / 256;
  // Channel mapping turns the layout round: one device per bus and as many buses as there are ids,
  // at most 255.
  if (mpt_channel_mapping) {
    ioc->devices_per_bus = 1;
    ioc->number_of_buses = max_id > 255 ? 255 : max_id;
  }
  return 0;
}

// Allocates the frames and builds the free lists on the first call, then posts the reply frames on
// every call. After a reset ioc->alloc is already set, so buffers, addresses and free lists stay
// as they are and the reply queue alone is filled again.
int prime_fifos(struct mpt_ioc *ioc) {
  if (!ioc->alloc) {
    // With 128-byte frames, scale is 16 elements per frame. A chain depth of 8 gives 1 + 15 * 7 +
    // 16 + 8 = 130 elements, which is cut to 128, or to 40 on Fibre Channel.
    int scale = ioc->req_sz / MPT_SGE_SIZE;
    int numSGE = 1 + (scale - 1) * (ioc->facts.MaxChainDepth - 1) + scale + (ioc->req_sz - 64) / MPT_SGE_SIZE;
    int cap = ioc->bus_type == FC ? 40 : 128;
    if (numSGE > cap) numSGE = cap;
    if (numSGE < 1) numSGE = 1;
    ioc->max_sges = numSGE;
    // The chain buffers one large request may need. With 128 elements and 16 per frame, first is
    // 25 and 103 are left; at 15 per buffer that takes seven passes, so the count becomes 8 and
    // then 9. Times 127 requests this makes 1143 buffers. A buffer counts for scale - 1 elements
    // because one place goes to the link to the next.
    int first = 1 + scale + (ioc->req_sz - 64) / MPT_SGE_SIZE;
    int num_chain = 1;
    for (int left = numSGE - first; left > 0; left -= scale - 1) num_chain++;
    num_chain++;
    num_chain *= ioc->bus_type == FC ? 1024 : 127;
    ioc->num_chain = num_chain;
    ioc->ReqToChain = (int *)kmalloc(sizeof(int) * ioc->req_depth, GFP_KERNEL);
    ioc->RequestNB = (u8 *)kzalloc(ioc->req_depth, GFP_KERNEL);
    ioc->FreeNext = (int *)kmalloc(sizeof(int) * ioc->req_depth, GFP_KERNEL);
    ioc->ChainToChain = (int *)kmalloc(sizeof(int) * num_chain, GFP_KERNEL);
    ioc->ChainFreeList = (int *)kmalloc(sizeof(int) * num_chain, GFP_KERNEL);
    // One coherent block holds three areas in this order: reply frames, request frames, chain
    // buffers. It is allocated only when all five tables exist; otherwise alloc stays null and the
    // failure path frees the tables that were made.
    ioc->alloc_sz = (u32)(ioc->reply_depth * ioc->reply_sz + ioc->req_depth * ioc->req_sz + num_chain * ioc->req_sz);
    if (ioc->ReqToChain && ioc->RequestNB && ioc->FreeNext && ioc->ChainToChain && ioc->ChainFreeList)
      ioc->alloc = (u8 *)dma_alloc_coherent(&ioc->pcidev->dev, ioc->alloc_sz, &ioc->alloc_dma, GFP_KERNEL);
    if (!ioc->alloc) {
      printk(KERN_ERR "mptbase: %s: ERROR - Unable to allocate Reply, Request, Chain Buffers!\n", ioc->name);
      goto fail;
    }
    ioc->sense_buf_pool_sz = (u32)ioc->req_depth * MPT_SENSE_BUFFER_ALLOC;
    ioc->sense_buf_pool =
        (u8 *)dma_alloc_coherent(&ioc->pcidev->dev, ioc->sense_buf_pool_sz, &ioc->sense_buf_pool_dma, GFP_KERNEL);
    if (!ioc->sense_buf_pool) {
      printk(KERN_ERR "mptbase: %s: ERROR - Unable to allocate Sense Buffers!\n", ioc->name);
      goto fail;
    }
    // The mask set in mpt_attach keeps DMA addresses within 32 bits, so the low part is the whole
    // address. The same holds for the reply and request frames below.
    ioc->sense_buf_low_dma = ioc->sense_buf_pool_dma;
    memset(ioc->alloc, 0, ioc->alloc_sz);
    ioc->reply_frames = ioc->alloc;
    ioc->reply_frames_dma = ioc->alloc_dma;
    ioc->reply_frames_low_dma = ioc->alloc_dma;
    // With 128 replies of 80 bytes the request frames start at offset 10240. With 1023 requests of
    // 128 bytes the chain buffers then start at 141184. The bus addresses are advanced by the same
    // amounts, so a frame's offset is the same in both views.
    ioc->req_frames = ioc->alloc + ioc->reply_depth * ioc->reply_sz;
    ioc->req_frames_dma = ioc->alloc_dma + ioc->reply_depth * ioc->reply_sz;
    ioc->req_frames_low_dma = ioc->req_frames_dma;
    ioc->ChainBuffer = ioc->req_frames + ioc->req_depth * ioc->req_sz;
    ioc->ChainBufferDMA = ioc->req_frames_dma + ioc->req_depth * ioc->req_sz;
    unsigned long flags;
    spin_lock_irqsave(&ioc->FreeQlock, flags);
    ioc->FreeHead = -1;
    // Pushing from the last index down leaves frame 0 on top of the stack, with FreeNext[i] equal
    // to i + 1 and -1 behind the last frame. Each frame also gets the freed marker as its context,
    // and no chain belongs to it yet.
    for (int i = ioc->req_depth - 1; i >= 0; i--) {
      ((struct mpi_msg_header *)mpt_index_to_mf(ioc, i))->msg_context = MPT_FREED_MARKER;
      ioc->FreeNext[i] = ioc->FreeHead;
      ioc->FreeHead = i;
      ioc->ReqToChain[i] = -1;
    }
    // The ring starts full: slot i holds chain buffer i, the head is at 0 and the count equals
    // num_chain.
    for (int i = 0; i < num_chain; i++) {
      ioc->ChainToChain[i] = -1;
      ioc->ChainFreeList[i] = i;
    }
    ioc->chain_free_head = 0;
    ioc->chain_free_count = num_chain;
    spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  }
  // Runs on each call, because a reset empties the IOC's reply queue and the IOC can only reply
  // into frames whose bus addresses have been posted to it.
  for (int i = 0; i < ioc->reply_depth; i++)
    mpt_write(ioc, MPT_REPLY_FIFO, ioc->reply_frames_low_dma + (u32)(i * ioc->reply_sz));
  return 0;
// Reached with the block missing or with the sense buffers missing. Setting alloc back to null
// matters most, since that pointer tells the next call whether to allocate; the tables are cleared
// too, so a later free in mpt_attach or mpt_detach finds null.
fail:
  if (ioc->alloc) dma_free_coherent(&ioc->pcidev->dev, ioc->alloc_sz, ioc->alloc, ioc->alloc_dma);
  ioc->alloc = nullptr;
  kfree(ioc->ReqToChain), ioc->ReqToChain = nullptr;
  kfree(ioc->RequestNB), ioc->RequestNB = nullptr;
  kfree(ioc->FreeNext), ioc->FreeNext = nullptr;
  kfree(ioc->ChainToChain), ioc->ChainToChain = nullptr;
  kfree(ioc->ChainFreeList), ioc->ChainFreeList = nullptr;
  return -1;
}

int send_port_enable(struct mpt_ioc *ioc, int portnum, int sleepFlag) {
  struct mpi_port_enable req = {};
  struct mpi_reply_header r = {};
  req.function = MPI_FUNCTION_PORT_ENABLE;
  req.port_number = (u8)portnum;
  // RAID-capable firmware and SAS get ten times the wait limit for a port enable.
  int wait = (ioc->ir_firmware || ioc->bus_type == SAS) ? 300 : 30;
  return mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(r), (u16 *)&r, wait, sleepFlag);
}

int send_ioc_init(struct mpt_ioc *ioc, int sleepFlag) {
  struct mpi_ioc_init req = {};
  struct mpi_reply_header r = {};
  req.who_init = MPI_WHOINIT_HOST_DRIVER;
  req.function = MPI_FUNCTION_IOC_INIT;
  // The message has eight bits for each count, so 256 does not fit and is sent as 0, while 255
  // goes out unchanged.
  req.max_devices = (u8)(ioc->devices_per_bus >= 256 ? 0 : ioc->devices_per_bus);
  req.max_buses = (u8)(ioc->number_of_buses >= 256 ? 0 : ioc->number_of_buses);
  if (ioc->facts.MsgVersion >= 0x0105) {
    req.msg_version = 0x0105;
    req.header_version = 0x1300;
    // The low 24 bits of the element word are the buffer size the IOC asks for. The buffer is
    // allocated once and stays with the adapter, so after a reset the same memory is offered
    // again.
    u32 want = ioc->facts.HostPageBufferSGE & 0xffffff;
    if (want && !ioc->HostPageBuffer) {
      // When memory is short the request shrinks by 4096 bytes a time: 10000, 5904, 1808, then the
      // loop ends. The size that was obtained is stored, and that size is what the IOC is told.
      // Without any buffer the init fails with -12.
      for (u32 sz = want; sz; sz = sz > 4096 ? sz - 4096 : 0) {
        ioc->HostPageBuffer = (u8 *)dma_alloc_coherent(&ioc->pcidev->dev, sz, &ioc->HostPageBuffer_dma, GFP_KERNEL);
        if (ioc->HostPageBuffer) {
          ioc->HostPageBuffer_sz = sz;
          break;
        }
      }
      if (!ioc->HostPageBuffer) {
        printk(KERN_ERR "mptbase: %s: ERROR - Failed to alloc memory for host_page_buffer!\n", ioc->name);
        return -12;
      }
    }
    if (ioc->HostPageBuffer) {
      req.host_page_buffer_flags_length = MPT_SGE_FLAGS_SSIMPLE_READ | ioc->HostPageBuffer_sz;
      req.host_page_buffer_address_low = ioc->HostPageBuffer_dma;
    }
  }
  req.reply_frame_size = (u16)ioc->reply_sz;
  int rc = mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(r), (u16 *)&r, 10, sleepFlag);
  if (rc) {
    printk(KERN_ERR "mptbase: %s: ERROR - Sending IOCInit failed(%d)!\n", ioc->name, rc);
    return rc;
  }
  // The port is enabled right after the init is accepted. The loop below then waits for the
  // OPERATIONAL state; it does not report a timeout, and mpt_config checks the state for itself
  // before each request.
  rc = send_port_enable(ioc, 0, sleepFlag);
  if (rc) {
    printk(KERN_ERR "mptbase: %s: ERROR - Sending PortEnable failed(%d)!\n", ioc->name, rc);
    return rc;
  }
  int cntdn = sleepFlag == CAN_SLEEP ? 6000 : 60000;
  while (mpt_GetIocState(ioc, 1) != MPI_IOC_STATE_OPERATIONAL && --cntdn) mpt_wait(sleepFlag, 1);
  return 0;
}

int send_event_notification(struct mpt_ioc *ioc, u8 on, int sleepFlag) {
  struct mpi_event_notification req = {};
  struct mpi_reply_header r = {};
  req.switch_on = on;
  req.function = MPI_FUNCTION_EVENT_NOTIFICATION;
  // The context carries the base driver's callback index from bit 16 upwards, so index 15 would
  // give 0x000f0000.
  req.msg_context = (u32)mpt_base_index << 16;
  return mpt_handshake_req_reply_wait(ioc, sizeof(req), (u32 *)&req, sizeof(r), (u16 *)&r, 30, sleepFlag);
}

// May be called more than once: pci_irq becomes -1 after the release and a second call returns at
// once. The handler is removed before MSI is switched off, because it is registered on the MSI
// interrupt.
void free_irq_of(struct mpt_ioc *ioc) {
  if (ioc->pci_irq < 0) return;
  free_irq((unsigned int)ioc->pci_irq, ioc);
  if (ioc->msi_enable) pci_disable_msi(ioc->pcidev);
  ioc->pci_irq = -1;
}

// ---- configuration-page reads at bring-up --------------------------------------------------------------------

// A page into a coherent buffer and then into buf: its length in bytes, or
// a negative code.
int read_page(struct mpt_ioc *ioc, u8 type, u8 number, u32 address, void *buf, int buflen, u8 action) {
  // Two requests make one read. The header request fills in the page length through mpt_config,
  // and the second request fetches the page into a DMA buffer of that size. A positive IOC status
  // is turned into -EIO, and a page of length zero is -EINVAL.
  struct mpi_config_page_header hdr = {0, 0, number, type};
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  cfg.pageAddr = address;
  cfg.action = MPI_CONFIG_ACTION_PAGE_HEADER;
  int rc = mpt_config(ioc, &cfg);
  if (rc) return rc < 0 ? rc : -EIO;
  if (!hdr.page_length) return -EINVAL;
  int len = hdr.page_length * 4;
  dma_address dma;
  void *page = dma_alloc_coherent(&ioc->pcidev->dev, (size_t)len, &dma, GFP_KERNEL);
  if (!page) return -ENOMEM;
  cfg.physAddr = dma;
  cfg.action = action;
  rc = mpt_config(ioc, &cfg);
  // At most buflen bytes are copied, but the return value is the full page length. Callers that
  // use it as a bound on their own buffer must cut it first, as the IOC page 2 and 3 readers do.
  if (!rc) memcpy(buf, page, (size_t)(len < buflen ? len : buflen));
  dma_free_coherent(&ioc->pcidev->dev, (size_t)len, page, dma);
  return rc ? (rc < 0 ? rc : -EIO) : len;
}

void get_manufacturing_pg_0(struct mpt_ioc *ioc) {
  u8 pg[76] = {};
  if (read_page(ioc, MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, 0, pg, sizeof(pg), MPI_CONFIG_ACTION_PAGE_READ_CURRENT) <= 0)
    return;
  // The three texts fill 16 bytes each and need not end in a zero, so byte 16 of each destination
  // is set explicitly. They end at byte 76, the size of the local buffer; when the page is shorter
  // the rest stays zero.
  memcpy(ioc->board_name, pg + 28, 16);
  memcpy(ioc->board_assembly, pg + 44, 16);
  memcpy(ioc->board_tracer, pg + 60, 16);
  ioc->board_name[16] = ioc->board_assembly[16] = ioc->board_tracer[16] = 0;
}

void get_io_unit_page2(struct mpt_ioc *ioc) {
  u8 pg[12] = {};
  if (read_page(ioc, MPI_CONFIG_PAGETYPE_IO_UNIT, 2, 0, pg, sizeof(pg), MPI_CONFIG_ACTION_PAGE_READ_CURRENT) <= 0)
    return;
  memcpy(&ioc->biosVersion, pg + 8, 4);
}

// Reply coalescing above 16 is cut to 16, in the current page and NVRAM.
void read_ioc_pg_1(struct mpt_ioc *ioc) {
  // The request is kept in one parameter block for all steps, since the page is written back with
  // the header and the DMA buffer it was read with.
  struct mpi_config_page_header hdr = {0, 0, 1, MPI_CONFIG_PAGETYPE_IOC};
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  cfg.action = MPI_CONFIG_ACTION_PAGE_HEADER;
  if (mpt_config(ioc, &cfg) || !hdr.page_length) return;
  int len = hdr.page_length * 4;
  dma_address dma;
  u8 *pg = (u8 *)dma_alloc_coherent(&ioc->pcidev->dev, (size_t)len, &dma, GFP_KERNEL);
  if (!pg) return;
  cfg.physAddr = dma;
  cfg.action = MPI_CONFIG_ACTION_PAGE_READ_CURRENT;
  // Twelve bytes are needed to hold the flags at 4 and the coalescing value at 8. The cut is made
  // only when bit 0 of the flags says coalescing is on, and values of 16 or less are left as they
  // are.
  if (!mpt_config(ioc, &cfg) && len >= 12) {
    u32 flags, tmo;
    memcpy(&flags, pg + 4, 4);
    memcpy(&tmo, pg + 8, 4);
    if ((flags & 1) && tmo > 16) {
      tmo = 16;
      memcpy(pg + 8, &tmo, 4);
      cfg.action = MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT;
      cfg.dir = 1;
      // The NVRAM copy is written only after the IOC has accepted the new value for the current
      // page.
      if (!mpt_config(ioc, &cfg)) {
        cfg.action = MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM;
        mpt_config(ioc, &cfg);
      }
    }
  }
  dma_free_coherent(&ioc->pcidev->dev, (size_t)len, pg, dma);
}

void get_scsi_port(struct mpt_ioc *ioc) {
  struct mpt_spi_port_data *s = &ioc->spi_data;
  u8 pg0[12] = {};
  if (read_page(ioc, MPI_CONFIG_PAGETYPE_SCSI_PORT, 0, 0, pg0, sizeof(pg0), MPI_CONFIG_ACTION_PAGE_READ_CURRENT) > 0) {
    u32 caps, phys;
    memcpy(&caps, pg0 + 4, 4);
    memcpy(&phys, pg0 + 8, 4);
    s->noQas = (caps & 0x04) ? 0 : 1;  // QAS capability bit
    s->noQas = (caps & 0x04) ? 0 : s->noQas;
    // A capability word of 0x207f0904 reads as wide bus, sync factor 9 and sync offset 127.
    s->maxBusWidth = (caps & 0x20000000) ? 1 : 0;
    s->minSyncFactor = (u8)((caps >> 8) & 0xff);
    s->maxSyncOffset = (u8)((caps >> 16) & 0xff);
    s->busType = (u8)(phys & 0x03);
    // Single-ended and high-voltage buses run no faster than FAST-20 (factor 12).
    if (s->busType != 0x03 && s->minSyncFactor < 12) s->minSyncFactor = 12;
    if (!(caps & 0x04)) s->noQas = 1;
    else s->noQas = 0;
  }
  // Both buffers start as all ones, so a failed read leaves every nvram entry marked as not valid.
  u8 pg2[76];
  memset(pg2, 0xff, sizeof(pg2));
  for (u32 &n : s->nvram) n = 0xffffffffu;
  if (read_page(ioc, MPI_CONFIG_PAGETYPE_SCSI_PORT, 2, 0, pg2, sizeof(pg2), MPI_CONFIG_ACTION_PAGE_READ_CURRENT) > 0) {
    memcpy(&s->PortFlags, pg2 + 4, 4);
    // Sixteen 4-byte device entries follow the 12 bytes at the front, 76 bytes in total. Each is
    // packed with the timeout lowest, then the sync factor, then the flags: bytes 0a 08 01 02
    // become 0x0201080a.
    for (int i = 0; i < 16; i++) {
      u8 *d = pg2 + 12 + 4 * i;
      u32 timeout = d[0], factor = d[1], devflags = (u32)d[2] | ((u32)d[3] << 8);
      s->nvram[i] = timeout | (factor << 8) | (devflags << 16);
    }
    u32 portsettings;
    memcpy(&portsettings, pg2 + 8, 4);
    s->bus_reset = (portsettings & 0x40) ? 1 : 0;
  }
  // Device page 0 and 1 headers.
  for (int n = 0; n < 2; n++) {
    // The header request alone is enough here, as only version and length are kept. When it fails
    // the fields keep the zeros they had from the allocation.
    struct mpi_config_page_header hdr = {0, 0, (u8)n, MPI_CONFIG_PAGETYPE_SCSI_DEVICE};
    struct mpt_config_params cfg = {};
    cfg.hdr = &hdr;
    cfg.action = MPI_CONFIG_ACTION_PAGE_HEADER;
    if (mpt_config(ioc, &cfg)) continue;
    if (n == 0) s->sdp0version = hdr.page_version, s->sdp0length = hdr.page_length;
    else s->sdp1version = hdr.page_version, s->sdp1length = hdr.page_length;
  }
}

void read_ioc_pg_4(struct mpt_ioc *ioc) {
  struct mpi_config_page_header hdr = {0, 0, 4, MPI_CONFIG_PAGETYPE_IOC};
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  cfg.action = MPI_CONFIG_ACTION_PAGE_HEADER;
  if (mpt_config(ioc, &cfg) || !hdr.page_length) return;
  // The buffer is allocated once and kept for the adapter's life, because mpt_add_sep_to_ioc_pg4
  // edits it in place and sends it back. It is cleared before the read, so after a failed read the
  // entry count at byte 4 is zero.
  if (!ioc->pIocPg4) {
    // Room for four more enclosure processors than the page holds now.
    ioc->pIocPg4_sz = (u32)(hdr.page_length + 4) * 4;
    ioc->pIocPg4 = dma_alloc_coherent(&ioc->pcidev->dev, ioc->pIocPg4_sz, &ioc->IocPg4_dma, GFP_KERNEL);
  }
  if (!ioc->pIocPg4) return;
  memset(ioc->pIocPg4, 0, ioc->pIocPg4_sz);
  cfg.physAddr = ioc->IocPg4_dma;
  cfg.action = MPI_CONFIG_ACTION_PAGE_READ_CURRENT;
  mpt_config(ioc, &cfg);
}

} // namespace

void *mpt_alloc_page_buffer(struct mpt_ioc *ioc, size_t size, u32 *dma) {
  return dma_alloc_coherent(&ioc->pcidev->dev, size, dma, GFP_KERNEL);
}

void mpt_free_page_buffer(struct mpt_ioc *ioc, size_t size, void *buf, u32 dma) {
  dma_free_coherent(&ioc->pcidev->dev, size, buf, dma);
}

// Adds the entry to the in-memory page and posts the write. The DMA buffer belongs to the adapter
// and outlives the request, so nobody has to wait for the reply here.
int mpt_add_sep_to_ioc_pg4(struct mpt_ioc *ioc, u8 cb_idx, u8 id, u8 bus) {
  auto *pg4 = (u8 *)ioc->pIocPg4;
  if (!pg4) return -1;
  // Byte 4 is the entry count, and entries of 4 bytes start at byte 8. A page read with two
  // entries is 4 words long and has a 32-byte buffer, so counts from 2 to 5 still pass the check
  // and four more entries fit.
  int n = pg4[4];
  if (8 + 4 * (n + 1) > (int)ioc->pIocPg4_sz) return -1;
  // The frame is taken before the page is changed, so a call that finds no free frame leaves the
  // page as it was.
  auto *req = (struct mpi_config_request *)mpt_get_msg_frame(cb_idx, ioc);
  if (!req) return -1;
  pg4[8 + 4 * n] = id;
  pg4[9 + 4 * n] = bus;
  pg4[4] = (u8)(n + 1);
  pg4[1] = (u8)(2 + n + 1);  // the page length in words grows by one entry
  // The frame arrives with a context, which is saved over the clearing and put back.
  u32 ctx = req->msg_context;
  memset(req, 0, sizeof(*req));
  req->msg_context = ctx;
  req->action = MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT;
  req->function = MPI_FUNCTION_CONFIG;
  req->header.page_version = pg4[0];
  req->header.page_length = pg4[1];
  req->header.page_number = 4;
  req->header.page_type = MPI_CONFIG_PAGETYPE_IOC;
  req->sge_flags_length = MPT_SGE_FLAGS_SSIMPLE_WRITE | ((u32)pg4[1] * 4);
  req->sge_address = ioc->IocPg4_dma;
  mpt_put_msg_frame(cb_idx, ioc, req);
  return 0;
}

int mpt_config_read_page(struct mpt_ioc *ioc, u8 type, u8 number, u32 address, void *buf, int buflen) {
  return read_page(ioc, type, number, address, buf, buflen, MPI_CONFIG_ACTION_PAGE_READ_CURRENT);
}

// The old copy is dropped before the read. A failed or empty read returns 0 with pIocPg3 null, so
// users must test the pointer and not the result.
int mpt_read_ioc_pg_3(struct mpt_ioc *ioc) {
  kfree(ioc->raid_data.pIocPg3);
  ioc->raid_data.pIocPg3 = nullptr;
  u8 buf[8 + 4 * 64] = {};
  int len = read_page(ioc, MPI_CONFIG_PAGETYPE_IOC, 3, 0, buf, sizeof(buf), MPI_CONFIG_ACTION_PAGE_READ_CURRENT);
  if (len <= 0) return 0;
  // read_page returns the page's full length, which can exceed the 264 bytes of the local buffer;
  // the copy and the stored length are limited to what was really read.
  if (len > (int)sizeof(buf)) len = sizeof(buf);
  void *copy = kmalloc((size_t)len, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  memcpy(copy, buf, (size_t)len);
  ioc->raid_data.pIocPg3 = copy;
  ioc->raid_data.pIocPg3_len = (u32)len;
  return 0;
}

// Without RAID firmware there is nothing to read. Unlike page 3, the old page 2 copy is replaced
// only once the new one is complete, so a failed read keeps the earlier data.
int mpt_findImVolumes(struct mpt_ioc *ioc) {
  if (!ioc->ir_firmware) return 0;
  u8 buf[12 + 8 * 32] = {};
  int len = read_page(ioc, MPI_CONFIG_PAGETYPE_IOC, 2, 0, buf, sizeof(buf), MPI_CONFIG_ACTION_PAGE_READ_CURRENT);
  if (len <= 0) return 0;
  if (len > (int)sizeof(buf)) len = sizeof(buf);
  void *copy = kmalloc((size_t)len, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  memcpy(copy, buf, (size_t)len);
  kfree(ioc->raid_data.pIocPg2);
  ioc->raid_data.pIocPg2 = copy;
  ioc->raid_data.pIocPg2_len = (u32)len;
  ioc->raid_data.isRaid = 0;
  int nvol = buf[8];
  // The loop trusts neither number alone: it ends at the volume count from byte 8 or when the next
  // 8-byte entry would run past the page. A 28-byte page has room for two entries, at 12 and at
  // 20.
  for (int i = 0; i < nvol && 12 + 8 * i + 8 <= len; i++) {
    u8 id = buf[12 + 8 * i], bus = buf[13 + 8 * i];
    // The map has eight bits, so volume ids from 8 upwards are not recorded in it. Id 3 sets 0x08.
    if (id < 8) ioc->raid_data.isRaid |= (u8)(1u << id);
    u8 vol[8] = {};
    read_page(ioc, MPI_CONFIG_PAGETYPE_RAID_VOLUME, 0, ((u32)bus << 8) | id, vol, sizeof(vol),
              MPI_CONFIG_ACTION_PAGE_READ_CURRENT);
  }
  mpt_read_ioc_pg_3(ioc);
  return 0;
}

// ---- firmware caching and the download boot -------------------------------------------------------------------

namespace {

// Uploads the IOC's firmware into the cached image (shared with the
// partner's when it has one): 0, or nonzero with the image freed.
int upload_firmware(struct mpt_ioc *ioc, int sleepFlag) {
  u32 size = ioc->facts.FWImageSize;
  // The partner's image is borrowed instead of uploading a second one. The shared flag makes
  // mpt_free_fw_memory leave the memory to the adapter that allocated it.
  if (ioc->alt_ioc && ioc->alt_ioc->cached_fw) {
    ioc->cached_fw = ioc->alt_ioc->cached_fw;
    ioc->cached_fw_dma = ioc->alt_ioc->cached_fw_dma;
    ioc->cached_fw_sz = ioc->alt_ioc->cached_fw_sz;
    ioc->alloc_fw_shared = true;
    return 0;
  }
  if (mpt_alloc_fw_memory(ioc, (int)size)) return -ENOMEM;
  u32 req[8] = {};
  u8 *r = (u8 *)req;
  r[0] = 0;  // image type: firmware
  r[3] = MPI_FUNCTION_FW_UPLOAD;
  // The transaction-context element: 12 bytes of details with the image size.
  r[12] = 0, r[13] = 0, r[14] = 12, r[15] = 0;
  req[5] = 0;     // image offset
  req[6] = size;  // image size
  req[7] = 0;
  // The request has two parts: 28 bytes of message and transaction element, then one 8-byte simple
  // element pointing at the image buffer. That makes the 36 bytes sent below, with the simple
  // element starting at word 7.
  u32 sge[2] = {MPT_SGE_FLAGS_SSIMPLE_READ | size, ioc->cached_fw_dma};
  u32 full[10];
  memcpy(full, req, 28);
  memcpy(full + 7, sge, 8);
  u8 rep[24] = {};
  int rc = mpt_handshake_req_reply_wait(ioc, 36, full, sizeof(rep), (u16 *)rep, 65, sleepFlag);
  u16 status;
  u32 actual;
  memcpy(&status, rep + 14, 2);
  memcpy(&actual, rep + 20, 4);
  // The status is at byte 14 of the reply and the number of bytes uploaded at byte 20. A short
  // upload counts as a failure too, because the image may later be used to boot the chip.
  if (rc || (status & MPI_IOCSTATUS_MASK) || actual != size) {
    printk(KERN_WARNING "mptbase: %s: WARNING - firmware upload failure!\n", ioc->name);
    mpt_free_fw_memory(ioc);
    return -6;
  }
  return 0;
}

// Put together byte by byte, so the address need not be aligned.
u32 le32_at(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

// Changes just the I/O space bit of the PCI command register and keeps the others.
void set_io_decoding(struct mpt_ioc *ioc, bool on) {
  u16 cmd;
  pci_read_config_word(ioc->pcidev, PCI_COMMAND, &cmd);
  pci_write_config_word(ioc->pcidev, PCI_COMMAND, on ? (u16)(cmd | PCI_COMMAND_IO) : (u16)(cmd & ~PCI_COMMAND_IO));
}

} // namespace

int mpt_download_boot(struct mpt_ioc *ioc, const u8 *image, int sleepFlag) {
  // The load never reads past the cached image (this adapter's or the
  // partner's); one too short for its header is not loaded.
  u32 fw_sz = image == ioc->cached_fw ? ioc->cached_fw_sz
              : ioc->alt_ioc && image == ioc->alt_ioc->cached_fw ? ioc->alt_ioc->cached_fw_sz
                                                                : 0;
  // The header words read below reach up to 0x3c + 4 = 0x40 bytes. A pointer that is neither this
  // adapter's image nor the partner's has size 0 and ends here too.
  if (fw_sz < 0x40) return -22;
  if (enter_diag(ioc, sleepFlag)) return -2;
  mpt_write(ioc, MPT_DIAGNOSTIC, 0x200 | MPI_DIAG_DISABLE_ARM);
  mpt_wait(sleepFlag, 1);
  // The chip is reset with its ARM held, and the bit clears itself when the reset is over. Thirty
  // polls of 100 ms allow about three seconds, and diagnostic mode must then be entered again, as
  // the reset drops the write enable.
  mpt_write(ioc, MPT_DIAGNOSTIC, mpt_read(ioc, MPT_DIAGNOSTIC) | MPI_DIAG_RESET_ADAPTER);
  int count;
  for (count = 0; count < 30; count++) {
    if (!(mpt_read(ioc, MPT_DIAGNOSTIC) & MPI_DIAG_RESET_ADAPTER)) break;
    mpt_wait(sleepFlag, 100);
  }
  if (count == 30) return -3;
  if (enter_diag(ioc, sleepFlag)) return -2;
  mpt_write(ioc, MPT_DIAGNOSTIC, 0x10 | MPI_DIAG_DISABLE_ARM);
  // With the errata flag set, I/O decoding is switched on for the transfer through the diagnostic
  // window and off again once the last word is written. No return lies between the two.
  bool io_toggled = ioc->errata_flag_1064 != 0;
  if (io_toggled) set_io_decoding(ioc, true);
  // The main image, then each further image of the chain.
  u32 size = le32_at(image + 0x2c), next = le32_at(image + 0x30), load = le32_at(image + 0x34);
  // A size beyond the cached image is cut to whole words inside it, so the last word read does not
  // cross the end.
  if (size > fw_sz) size = fw_sz & ~3u;
  // The load address is written once, and the data register then takes one word after another.
  ioc->regs->pio_write(ioc, MPT_DIAG_RW_ADDRESS, load);
  for (u32 i = 0; i < (size + 3) / 4; i++) ioc->regs->pio_write(ioc, MPT_DIAG_RW_DATA, le32_at(image + 4 * i));
  // Offsets are counted from the start of the whole image, and zero ends the chain. The guard
  // stops after 16 images, so a chain that points back to itself also ends.
  for (int guard = 0; next && next < fw_sz && guard < 16; guard++) {
    const u8 *h = image + next;
    // The fields read from a further image end at 0x10 + 4 = 0x14 bytes, so that much must remain.
    if (fw_sz - next < 0x14) break;
    u32 sz = le32_at(h + 0x08), nxt = le32_at(h + 0x0c), ld = le32_at(h + 0x10);
    // The second test covers the rounding to words: with 6 bytes left a size of 5 passes the first
    // test, but needs two words where one is available.
    if (sz > fw_sz - next || (sz + 3) / 4 > (fw_sz - next) / 4) break;
    ioc->regs->pio_write(ioc, MPT_DIAG_RW_ADDRESS, ld);
    for (u32 i = 0; i < (sz + 3) / 4; i++) ioc->regs->pio_write(ioc, MPT_DIAG_RW_DATA, le32_at(h + 4 * i));
    next = nxt;
  }
  // The image header names one more register address at 0x3c and the value to put there at 0x38.
  ioc->regs->pio_write(ioc, MPT_DIAG_RW_ADDRESS, le32_at(image + 0x3c));
  ioc->regs->pio_write(ioc, MPT_DIAG_RW_DATA, le32_at(image + 0x38));
  // Parallel SCSI sets a bit in a word behind the diagnostic window. The address is written again
  // before the write, because the read has used the first one.
  if (ioc->bus_type == SPI) {
    ioc->regs->pio_write(ioc, MPT_DIAG_RW_ADDRESS, 0x3f000000u);
    u32 v = ioc->regs->pio_read(ioc, MPT_DIAG_RW_DATA) | 0x40000000u;
    ioc->regs->pio_write(ioc, MPT_DIAG_RW_ADDRESS, 0x3f000000u);
    ioc->regs->pio_write(ioc, MPT_DIAG_RW_DATA, v);
  } else {
    mpt_write(ioc, MPT_DIAGNOSTIC, mpt_read(ioc, MPT_DIAGNOSTIC) | 0x400);
    mpt_wait(sleepFlag, 1);
  }
  if (io_toggled) set_io_decoding(ioc, false);
  // Clearing the ARM-disable bit lets the loaded firmware run, so it comes after the last word of
  // the transfer. The 0xff write then closes diagnostic mode.
  mpt_write(ioc, MPT_DIAGNOSTIC, mpt_read(ioc, MPT_DIAGNOSTIC) & ~(0x200u | 0x10u | MPI_DIAG_DISABLE_ARM));
  mpt_write(ioc, MPT_WRITE_SEQUENCE, 0xff);
  if (ioc->bus_type == SAS && get_ioc_facts(ioc, sleepFlag, MPT_HOSTEVENT_IOC_BRINGUP)) return -14;
  // Up to 2000 polls of 10 ms give the new firmware about 20 seconds to come up.
  for (count = 0; count < 2000; count++) {
    if (mpt_GetIocState(ioc, 0) & MPI_IOC_STATE_READY) break;
    mpt_wait(sleepFlag, 10);
  }
  if (count == 2000) return -14;
  // SAS stops at READY and leaves the IOC init to the caller's sequence. The other bus types get
  // an init here as well.
  if (ioc->bus_type == SAS) return 0;
  if (send_ioc_init(ioc, sleepFlag)) return -14;
  return 0;
}

// ---- the recovery sequence ---------------------------------------------------------------------------------

namespace {

// The sequence after the masking; alt is the partner masked with this
// adapter (or none), enabled again here on success.
int ioc_recovery(struct mpt_ioc *ioc, u32 reason, int sleepFlag, struct mpt_ioc *alt) {
  bool bringup = reason == MPT_HOSTEVENT_IOC_BRINGUP;
  int ret = 0;
  bool irq_requested = false;
  bool alt_reinit = false;

  // Bring-up lets a READY or operational unit avoid the hard reset, while recovery sets force. The
  // result matters twice: a negative one ends the sequence, and a positive one means the partner
  // went down too.
  int hard_reset_done = make_ioc_ready(ioc, bringup ? 0 : 1, sleepFlag);
  if (hard_reset_done < 0) {
    if (hard_reset_done == -4) {
      printk(KERN_WARNING "mptbase: %s: WARNING - Owned by PEER..skipping!\n", ioc->name);
      return -4;
    }
    printk(KERN_WARNING "mptbase: %s: WARNING - NOT READY WARNING!\n", ioc->name);
    return -1;
  }
  if (hard_reset_done && alt) {
    // The partner is brought along step by step beside this adapter. When one of its steps fails,
    // alt is set to null, so it is not enabled at the end, but this adapter's own recovery goes
    // on.
    if (make_ioc_ready(alt, 0, sleepFlag) < 0) {
      printk(KERN_WARNING "mptbase: %s: WARNING - alt-ioc Not ready WARNING!\n", ioc->name);
      alt = nullptr;
    } else {
      alt_reinit = true;
    }
  }

  int rc = -1;
  // Up to five tries, since a handshake may fail while the unit is still settling. The partner
  // gets two.
  for (int ii = 0; ii < 5; ii++) {
    rc = get_ioc_facts(ioc, sleepFlag, (int)reason);
    if (!rc) break;
  }
  if (rc) return rc;
  rc = get_port_facts(ioc, 0, sleepFlag);
  if (rc) return rc;
  if (bringup) {
    u16 pf = ioc->pfacts[0].ProtocolFlags;
    printk(KERN_INFO "%s: %s: Capabilities={%s%s%s%s%s}\n", ioc->name, ioc->prod_name,
           (pf & MPI_PORTFACTS_PROTOCOL_INITIATOR) ? "Initiator" : "",
           (pf & MPI_PORTFACTS_PROTOCOL_INITIATOR) && (pf & MPI_PORTFACTS_PROTOCOL_TARGET) ? "," : "",
           (pf & MPI_PORTFACTS_PROTOCOL_TARGET) ? "Target" : "",
           (pf & (MPI_PORTFACTS_PROTOCOL_INITIATOR | MPI_PORTFACTS_PROTOCOL_TARGET)) &&
                   (pf & MPI_PORTFACTS_PROTOCOL_LAN)
               ? ","
               : "",
           (pf & MPI_PORTFACTS_PROTOCOL_LAN) ? "LAN" : "");
  }
  if (alt_reinit) {
    int arc = -1;
    for (int ii = 0; ii < 2 && arc; ii++) arc = get_ioc_facts(alt, sleepFlag, (int)reason);
    if (!arc) arc = get_port_facts(alt, 0, sleepFlag);
    if (arc) {
      printk(KERN_WARNING "mptbase: %s: WARNING - alt-ioc Not ready WARNING!\n", ioc->name);
      alt = nullptr, alt_reinit = false;
    }
  }
  if (bringup && ioc->pcidev) {
    // The diagnostic window of the download boot is in the I/O BAR: with
    // one, every BAR is the adapter's and decodes.
    int io_bars = pci_select_bars(ioc->pcidev, IORESOURCE_IO);
    // mpt_attach enabled and claimed the memory BARs. The I/O BARs are added once, here, and the
    // device is enabled again so that they decode. If they cannot be claimed, bring-up continues
    // without them.
    if (io_bars && !(ioc->bars & io_bars) && !pci_request_selected_regions(ioc->pcidev, io_bars, "mpt")) {
      ioc->bars |= io_bars;
      pci_reenable_device(ioc->pcidev);
    }
  }
  if (bringup) {
    // The interrupt is requested while the chip is still masked. The MSI switch is chosen by bus
    // type, and a refused MSI falls back to the shared line interrupt.
    if (ioc->pcidev && ioc->pcidev->irq && ioc->pci_irq < 0) {
      ioc->msi_enable = 0;
      int want = ioc->bus_type == SPI ? mpt_msi_enable_spi : ioc->bus_type == FC ? mpt_msi_enable_fc : mpt_msi_enable_sas;
      if (want && !pci_enable_msi(ioc->pcidev)) {
        ioc->msi_enable = 1;
        printk(KERN_INFO "%s: PCI-MSI enabled\n", ioc->name);
      }
      rc = request_irq(ioc->pcidev->irq, mpt_reply_interrupt, ioc->msi_enable ? 0 : IRQ_REQ_SHARED, ioc->name, ioc);
      if (rc) {
        printk(KERN_ERR "mptbase: %s: ERROR - Unable to allocate interrupt %d!\n", ioc->name, ioc->pcidev->irq);
        if (ioc->msi_enable) pci_disable_msi(ioc->pcidev);
        ioc->msi_enable = 0;
        return -16;
      }
      irq_requested = true;
      ioc->pci_irq = (int)ioc->pcidev->irq;
      // Bus mastering must be on before the FIFOs are primed and the init is sent, as the IOC
      // reads and writes host memory from then on.
      pci_set_master(ioc->pcidev);
    }
  }
  // Reply frames are posted before the init, so the IOC has somewhere to put replies as soon as it
  // becomes operational.
  if (prime_fifos(ioc)) {
    ret = -3;
    goto out;
  }
  if (send_ioc_init(ioc, sleepFlag)) {
    ret = -4;
    goto out;
  }
  if (alt_reinit) {
    int arc = prime_fifos(alt);
    if (arc) {
      printk(KERN_WARNING "mptbase: %s: WARNING - alt-ioc (%d) FIFO mgmt alloc WARNING!\n", ioc->name, arc);
    } else if ((arc = send_ioc_init(alt, sleepFlag)) != 0) {
      printk(KERN_WARNING "mptbase: %s: WARNING - alt-ioc: (%d) init failure WARNING!\n", ioc->name, arc);
    }
    if (arc) alt = nullptr, alt_reinit = false;
  }
  // Firmware that must be loaded by the host is saved now, while it is running. diag_reset and
  // mpt_detach load this copy again, and without it bring-up fails with -6.
  if (bringup && (ioc->facts.Flags & MPI_IOCFACTS_FLAGS_FW_DOWNLOAD_BOOT) && ioc->facts.FWImageSize &&
      upload_firmware(ioc, sleepFlag)) {
    ret = -6;
    goto out;
  }
  if (!ioc->facts.EventState) send_event_notification(ioc, 1, sleepFlag);
  if (alt_reinit && !alt->facts.EventState) send_event_notification(alt, 1, sleepFlag);
  // Writing 1 masks the doorbell interrupt and lets the reply interrupt through. Only then is the
  // adapter marked active.
  mpt_write(ioc, MPT_HOST_INTERRUPT_MASK, MPT_MASK_DOORBELL);
  ioc->active = true;
  if (alt) {
    mpt_write(alt, MPT_HOST_INTERRUPT_MASK, MPT_MASK_DOORBELL);
    alt->active = true;
  }
  // The page reads go through mpt_config, which needs an active, operational adapter and its reply
  // interrupt, so they must come after the unmasking. Their failures do not fail the bring-up.
  if (bringup) {
    if (ioc->bus_type == SPI) {
      get_scsi_port(ioc);
      read_ioc_pg_4(ioc);
      if (ioc->facts.MsgVersion >= 0x0102) mpt_findImVolumes(ioc);
      read_ioc_pg_1(ioc);
    } else if (ioc->bus_type == SAS) {
      mpt_findImVolumes(ioc);
      read_ioc_pg_1(ioc);
    }
    get_io_unit_page2(ioc);
    get_manufacturing_pg_0(ioc);
  }
  return 0;
// The interrupt is released only if this call requested it. Frames and other buffers stay with the
// record, and mpt_attach frees them when bring-up fails.
out:
  if (irq_requested) free_irq_of(ioc);
  return ret;
}

} // namespace

int mpt_ioc_recovery(struct mpt_ioc *ioc, u32 reason, int sleepFlag) {
  bool bringup = reason == MPT_HOSTEVENT_IOC_BRINGUP;
  printk(KERN_INFO "mptbase: %s: Initiating %s\n", ioc->name, bringup ? "bringup" : "recovery");
  mask_and_disable(ioc);
  // The partner of a dual-function board is quiet while this one recovers
  // and is enabled with it again; a hard reset takes both functions, so
  // then the partner is brought up again beside this one.
  struct mpt_ioc *alt = ioc->alt_ioc && (ioc->alt_ioc->active || !bringup) ? ioc->alt_ioc : nullptr;
  // The partner is masked together with this adapter, except during bring-up when it is not active
  // anyway.
  if (alt) mask_and_disable(alt);
  int rc = ioc_recovery(ioc, reason, sleepFlag, alt);
  // A failure here leaves a partner that is still operational running.
  if (rc && alt && !alt->active && mpt_GetIocState(alt, 1) == MPI_IOC_STATE_OPERATIONAL) {
    // This covers a recovery that stopped before the partner was reset. A partner that is no
    // longer operational stays masked and inactive.
    mpt_write(alt, MPT_HOST_INTERRUPT_MASK, MPT_MASK_DOORBELL);
    alt->active = true;
  }
  return rc;
}

// ---- configuration requests ---------------------------------------------------------------------------------

int mpt_config(struct mpt_ioc *ioc, struct mpt_config_params *pCfg) {
  // The request sleeps until the reply arrives, so interrupt context is refused. Results are 0
  // with the header updated, a positive IOC status, or a negative code when the request was not
  // sent or got no usable reply.
  if (in_interrupt()) return -1;
  unsigned long flags;
  // The reset flag is read under its lock and the state is checked before a frame is taken. The
  // IOC could not answer during a reset, so the caller gets -16 at once instead of a timeout.
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  bool resetting = ioc->ioc_reset_in_progress;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  if (resetting) return -16;
  if (!ioc->active || mpt_GetIocState(ioc, 1) != MPI_IOC_STATE_OPERATIONAL) return -14;

  struct mpt_mgmt *m = &ioc->mptbase_cmds;
  // Base-driver requests share one command block, mptbase_sas_persist_operation included, so one
  // is in flight at a time and the others wait here.
  mutex_lock(&m->mutex);
  int ret = 0;
  int retry_count = 0;
  bool issue_hard_reset = false;
  u8 page_type = pCfg->hdr->page_type, page_number = pCfg->hdr->page_number;
  for (;;) {
    // The block must be fully prepared before the frame is posted: the reply may arrive before the
    // wait below begins, and a later clearing would wipe it out.
    memset(m->reply, 0, sizeof(m->reply));
    m->status = MPT_MGMT_STATUS_PENDING;
    reinit_completion(&m->done);
    auto *req = (struct mpi_config_request *)mpt_get_msg_frame(mpt_base_index, ioc);
    if (!req) {
      ret = -11;
      break;
    }
    memset(req, 0, sizeof(*req));
    req->action = pCfg->action;
    req->function = MPI_FUNCTION_CONFIG;
    req->ext_page_length = 0;
    req->header.page_version = pCfg->hdr->page_version;
    req->header.page_length = pCfg->hdr->page_length;
    req->header.page_number = pCfg->hdr->page_number;
    req->header.page_type = pCfg->hdr->page_type & MPI_CONFIG_PAGETYPE_MASK;
    // Extended pages keep their length in ext_page_length, as eight bits would be too small, and
    // the ordinary length field is sent as zero. The transfer size further down follows the same
    // choice.
    if ((pCfg->hdr->page_type & MPI_CONFIG_PAGETYPE_MASK) == MPI_CONFIG_PAGETYPE_EXTENDED) {
      req->ext_page_length = pCfg->ext_page_length;
      req->ext_page_type = pCfg->ext_page_type;
      req->header.page_type = MPI_CONFIG_PAGETYPE_EXTENDED;
      req->header.page_length = 0;
    }
    req->page_address = pCfg->pageAddr;
    u32 flagsLength = pCfg->dir ? MPT_SGE_FLAGS_SSIMPLE_WRITE : MPT_SGE_FLAGS_SSIMPLE_READ;
    u32 bytes = (u32)pCfg->hdr->page_length * 4;
    if ((pCfg->hdr->page_type & MPI_CONFIG_PAGETYPE_MASK) == MPI_CONFIG_PAGETYPE_EXTENDED)
      bytes = (u32)pCfg->ext_page_length * 4;
    req->sge_flags_length = flagsLength | bytes;
    req->sge_address = pCfg->physAddr;
    // At least 15 seconds. A timeout of zero in the parameters therefore means 15, and 30 stays
    // 30.
    unsigned long timeout = (pCfg->timeout >= 15 ? pCfg->timeout : 15) * HZ;
    mpt_put_msg_frame(mpt_base_index, ioc, req);
    unsigned long timeleft = wait_for_completion_timeout(&m->done, timeout);
    if (!(m->status & MPT_MGMT_STATUS_COMMAND_GOOD)) {
      ret = -62;
      // A reset that ran meanwhile has already ended the command, so no further reset is started
      // for it.
      if (m->status & MPT_MGMT_STATUS_DID_IOCRESET) break;
      // Timed out.
      spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
      resetting = ioc->ioc_reset_in_progress;
      spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
      if (resetting) {
        printk(KERN_WARNING "%s: %s: host reset in progress mpt_config timed out.!!\n", ioc->name, "mpt_config");
        mutex_unlock(&m->mutex);
        return -14;
      }
      m->status = 0;
      // The mutex is released before the reset and taken again before the retry, so the reset and
      // its phase handlers do not run with it held.
      mutex_unlock(&m->mutex);
      printk(KERN_WARNING "%s: Issuing Reset from %s!!, doorbell=0x%08x\n", ioc->name, "mpt_config",
             mpt_GetIocState(ioc, 0));
      // The first timeout tries the soft reset, which itself goes on to the hard one if needed;
      // later timeouts go straight to the hard reset. When the first reset works, the request is
      // sent up to three times in all; when it fails, the count starts one higher and there is one
      // retry.
      if (!issue_hard_reset) {
        if (mpt_Soft_Hard_ResetHandler(ioc, CAN_SLEEP)) retry_count++;
        issue_hard_reset = true;
      } else {
        mpt_HardResetHandler(ioc, CAN_SLEEP);
      }
      mpt_free_msg_frame(ioc, req);
      if (retry_count < 2) {
        printk(KERN_INFO "%s: Attempting Retry Config request type 0x%x, page 0x%x, action %d\n", ioc->name,
               page_type, page_number, pCfg->action);
        retry_count++;
        mutex_lock(&m->mutex);
        continue;
      }
      return ret;
    }
    // The command finished but no reply frame was stored, so there is no status or header to read.
    if (!(m->status & MPT_MGMT_STATUS_RF_VALID)) {
      ret = -1;
      break;
    }
    auto *r = (struct mpi_config_reply *)m->reply;
    // The mask drops the log-info flag, so 0x8022 is returned as 0x0022.
    ret = r->ioc_status & MPI_IOCSTATUS_MASK;
    if (ret == MPI_IOCSTATUS_SUCCESS) {
      if ((pCfg->hdr->page_type & MPI_CONFIG_PAGETYPE_MASK) == MPI_CONFIG_PAGETYPE_EXTENDED) {
        pCfg->ext_page_length = r->ext_page_length;
        pCfg->ext_page_type = r->ext_page_type;
      }
      // The reply's header goes back to the caller. This is how a header request delivers the page
      // length that the following read or write is sized with.
      pCfg->hdr->page_version = r->header.page_version;
      pCfg->hdr->page_length = r->header.page_length;
      pCfg->hdr->page_number = r->header.page_number;
      pCfg->hdr->page_type = r->header.page_type;
    }
    if (retry_count) printk(KERN_INFO "%s: Retry completed ret=0x%x timeleft=%ld\n", ioc->name, ret, (long)timeleft);
    break;
  }
  m->status = 0;
  mutex_unlock(&m->mutex);
  return ret;
}

// ---- resets --------------------------------------------------------------------------------------------------

void mpt_halt_firmware(struct mpt_ioc *ioc) {
  // Does not return. A unit already in FAULT keeps its fault code and the panic prints it;
  // otherwise the doorbell is written first to stop the firmware in its present state.
  u32 ioc_raw_state = mpt_GetIocState(ioc, 0);
  if ((ioc_raw_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_FAULT) {
    panic("%s: IOC Fault (%04xh)!!!\n", ioc->name, ioc_raw_state & MPI_DOORBELL_DATA_MASK);
  }
  mpt_write(ioc, MPT_DOORBELL, 0xf4ecff97u);
  panic("%s: Firmware is halted due to command timeout\n", ioc->name);
}

int mpt_HardResetHandler(struct mpt_ioc *ioc, int sleepFlag) {
  if (mpt_fwfault_debug) mpt_halt_firmware(ioc);
  unsigned long flags;
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  // A second caller does not start another reset. It checks once a second until the running one is
  // over and returns the status that one stored.
  if (ioc->ioc_reset_in_progress) {
    ioc->wait_on_reset_completion = true;
    do {
      spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
      msleep(1000);
      spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
    } while (ioc->ioc_reset_in_progress);
    ioc->wait_on_reset_completion = false;
    int st = ioc->reset_status;
    spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
    return st;
  }
  // The reset is over, but a waiter has not woken yet. A caller arriving in this gap takes the
  // reset as done for it too and gets 0.
  if (ioc->wait_on_reset_completion) {
    spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
    return 0;
  }
  // Both functions are marked under the lock, because the reset takes down the partner too. From
  // here mpt_config refuses requests on either adapter.
  ioc->ioc_reset_in_progress = true;
  if (ioc->alt_ioc) ioc->alt_ioc->ioc_reset_in_progress = true;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);

  signal_all(ioc, MPT_IOC_SETUP_RESET);
  if (ioc->alt_ioc) signal_all(ioc->alt_ioc, MPT_IOC_SETUP_RESET);

  // PRE_RESET is not sent here: it comes from diag_reset inside this call. After a success the
  // reset count goes up, unless it holds -1, which is kept.
  int rc = mpt_ioc_recovery(ioc, MPT_HOSTEVENT_IOC_RECOVER, sleepFlag);
  if (rc)
    printk(KERN_WARNING "mptbase: WARNING - (%d) Cannot recover %s, doorbell=0x%08x\n", rc, ioc->name,
           mpt_GetIocState(ioc, 0));
  else if (ioc->hard_resets != -1)
    ioc->hard_resets++;

  // The status is stored in the same locked section that clears the flag, so a waiter that sees
  // the flag down reads the result of this reset. Task management left over from before the reset
  // is cleared as well.
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  ioc->ioc_reset_in_progress = false;
  ioc->taskmgmt_quiesce_io = false;
  ioc->taskmgmt_in_progress = false;
  ioc->reset_status = rc;
  if (ioc->alt_ioc) {
    ioc->alt_ioc->ioc_reset_in_progress = false;
    ioc->alt_ioc->taskmgmt_quiesce_io = false;
    ioc->alt_ioc->taskmgmt_in_progress = false;
  }
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  // The flags are already down at this point, so a driver may send configuration requests from its
  // POST_RESET handler.
  signal_all(ioc, MPT_IOC_POST_RESET);
  if (ioc->alt_ioc) signal_all(ioc->alt_ioc, MPT_IOC_POST_RESET);
  return rc;
}

namespace {
// A reset of this function's message unit alone: the partner is neither marked nor signalled. Any
// nonzero result makes mpt_Soft_Hard_ResetHandler go on to the hard reset.
int soft_reset_handler(struct mpt_ioc *ioc, int sleepFlag) {
  u32 state = mpt_GetIocState(ioc, 1);
  // A faulted or reset unit cannot be helped by a message-unit reset, and Fibre Channel always
  // takes the hard way.
  if (state != MPI_IOC_STATE_READY && state != MPI_IOC_STATE_OPERATIONAL) return -1;
  if (ioc->bus_type == FC) return -1;
  unsigned long flags;
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  if (ioc->ioc_reset_in_progress) {
    spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
    return -1;
  }
  ioc->ioc_reset_in_progress = true;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  int rc = -1;
  signal_all(ioc, MPT_IOC_SETUP_RESET);
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  // With a task management request still marked as running after SETUP_RESET, the soft way is
  // given up with the chip untouched, and rc stays -1.
  bool tm = ioc->taskmgmt_in_progress;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  if (!tm) {
    mask_and_disable(ioc);
    // The result is judged by the state check below. PRE_RESET follows the message-unit reset,
    // when the IOC has let go of its commands.
    ioc_reset_msg(ioc, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET, sleepFlag);
    signal_all(ioc, MPT_IOC_PRE_RESET);
    if (mpt_GetIocState(ioc, 1) == MPI_IOC_STATE_READY) {
      for (int ii = 0; ii < 5; ii++) {
        // The recovery reason keeps the frame sizes and depths from bring-up, which the existing
        // buffers are built for.
        rc = get_ioc_facts(ioc, sleepFlag, MPT_HOSTEVENT_IOC_RECOVER);
        if (!rc) break;
        mpt_wait(sleepFlag, 100);
      }
      // The same order as a full recovery: facts, reply frames, init, events, and the unmasking
      // last. Each step runs only if the one before it worked.
      if (!rc) rc = prime_fifos(ioc);
      if (!rc) rc = send_ioc_init(ioc, sleepFlag);
      if (!rc) rc = send_event_notification(ioc, 1, sleepFlag);
      if (!rc) {
        mpt_write(ioc, MPT_HOST_INTERRUPT_MASK, MPT_MASK_DOORBELL);
        ioc->active = true;
      }
    }
  }
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  ioc->ioc_reset_in_progress = false;
  ioc->taskmgmt_quiesce_io = false;
  ioc->taskmgmt_in_progress = false;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  // An adapter left inactive gets no POST_RESET here. The hard reset that follows sends the phases
  // again, ending with POST_RESET.
  if (ioc->active) signal_all(ioc, MPT_IOC_POST_RESET);
  return rc;
}
} // namespace

int mpt_Soft_Hard_ResetHandler(struct mpt_ioc *ioc, int sleepFlag) {
  // With mpt_fwfault_debug set the firmware is halted here already, before the soft reset could
  // wipe out the state to be examined.
  if (mpt_fwfault_debug) mpt_halt_firmware(ioc);
  int ret = soft_reset_handler(ioc, sleepFlag);
  if (ret) ret = mpt_HardResetHandler(ioc, sleepFlag);
  return ret;
}

// ---- the fault poll ---------------------------------------------------------------------------------------------

namespace {
int dead_ioc_thread(void *arg) {
  // Removal needs a thread of its own: mpt_detach cancels the fault poll and waits for it, so the
  // poll would wait for itself if it removed the device directly.
  auto *pdev = (struct pci_dev *)arg;
  pci_stop_and_remove_bus_device_locked(pdev);
  return 0;
}
} // namespace

void mpt_fault_poll_work(struct work_item *work) {
  struct mpt_ioc *ioc = container_of(to_delayed_work(work), struct mpt_ioc, fault_reset_work);
  unsigned long flags;
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  bool resetting = ioc->ioc_reset_in_progress;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  // A running reset or an inactive adapter is skipped for this turn, and the poll is simply queued
  // again below.
  if (!resetting && ioc->active) {
    u32 ioc_raw_state = mpt_GetIocState(ioc, 0);
    // All four state bits set is what reads return when the device no longer responds; no valid
    // state has that value. Running commands are flushed because no reply will come for them, and
    // the poll ends without queuing itself again.
    if ((ioc_raw_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_MASK) {
      printk(KERN_WARNING "mptbase: %s: %s: IOC is non-operational !!!!\n", ioc->name, "mpt_fault_reset_work");
      mptscsih_flush_running_cmds_of(ioc);
      struct task_struct *p = kthread_run(dead_ioc_thread, ioc->pcidev, "mpt_dead_ioc_%d", ioc->id);
      if (IS_ERR(p))
        printk(KERN_ERR "mptbase: %s: ERROR - %s: Running mpt_dead_ioc thread failed !\n", ioc->name,
               "mpt_fault_reset_work");
      else
        printk(KERN_WARNING "mptbase: %s: WARNING - %s: Running mpt_dead_ioc thread success !\n", ioc->name,
               "mpt_fault_reset_work");
      ioc->fault_poll_stopped = true;
      return;
    }
    if ((ioc_raw_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_FAULT) {
      printk(KERN_WARNING "mptbase: %s: WARNING - IOC is in FAULT state (%04xh)!!!\n", ioc->name,
             ioc_raw_state & MPI_DOORBELL_DATA_MASK);
      printk(KERN_WARNING "mptbase: %s: WARNING - Issuing HardReset from %s!!\n", ioc->name, "mpt_fault_reset_work");
      int rc = mpt_HardResetHandler(ioc, CAN_SLEEP);
      printk(KERN_WARNING "mptbase: %s: WARNING - %s: HardReset: %s\n", ioc->name, "mpt_fault_reset_work",
             rc == 0 ? "success" : "failed");
      // The state is read once more so that a fault surviving the reset shows up in the log. The
      // next poll then tries again.
      ioc_raw_state = mpt_GetIocState(ioc, 0);
      if ((ioc_raw_state & MPI_IOC_STATE_MASK) == MPI_IOC_STATE_FAULT)
        printk(KERN_WARNING "mptbase: %s: WARNING - IOC is in FAULT state after reset (%04xh)\n", ioc->name,
               ioc_raw_state & MPI_DOORBELL_DATA_MASK);
    }
  }
  // Turns alternate with the partner.
  struct mpt_ioc *next = ioc->alt_ioc ? ioc->alt_ioc : ioc;
  // One poll serves a pair: each run queues the partner's work, so with one second between runs
  // each function is checked every two seconds. If the partner has no queue or has stopped
  // polling, this adapter queues itself.
  if (next->reset_work_q && !next->fault_poll_stopped)
    queue_delayed_work(next->reset_work_q, &next->fault_reset_work, HZ);
  else if (ioc->reset_work_q && !ioc->fault_poll_stopped)
    queue_delayed_work(ioc->reset_work_q, &ioc->fault_reset_work, HZ);
}

// ---- /proc/mpt --------------------------------------------------------------------------------------------

namespace {
// The expansion text of a firmware version whose top byte is 0x0e.
void fw_expansion(const struct mpt_ioc *ioc, char *buf, size_t size) {
  buf[0] = 0;
  // For version 0x0e031a00 the text is " (Exp 0326)". Bit 15 is a separate flag inside the second
  // number's byte, which is why that number is masked with 0x1f: 0x0e038500 gives " (Exp 0305)
  // [MDBG]".
  if ((ioc->facts.FWVersion >> 24) != 0x0e) return;
  snprintf(buf, size, " (Exp %02d%02d)", (ioc->facts.FWVersion >> 16) & 0xff, (ioc->facts.FWVersion >> 8) & 0x1f);
  if (ioc->facts.FWVersion & 0x8000) strlcat(buf, " [MDBG]", size);
}
}  // namespace

// Writes one line at buffer + len and stores its length, without len, in *size. The caller must
// have 512 bytes free from that point on.
void mpt_print_ioc_summary(struct mpt_ioc *ioc, char *buffer, int *size, int len, int showlan) {
  char expVer[32];
  fw_expansion(ioc, expVer, sizeof(expVer));
  int y = snprintf(buffer + len, 512, "%s: %s, %s%08xh%s, Ports=%d, MaxQ=%d", ioc->name, ioc->prod_name, "FwRev=",
                   ioc->facts.FWVersion, expVer, ioc->facts.NumberOfPorts, ioc->req_depth);
  (void)showlan;  // no LAN ports are served
  y += snprintf(buffer + len + y, 512 - y, ", IRQ=%d", ioc->pci_irq);
  if (!ioc->active) y += snprintf(buffer + len + y, 512 - y, " (disabled)");
  y += snprintf(buffer + len + y, 512 - y, "\n");
  *size = y;
}

namespace {
int summary_show(struct seq_file *m, void *) {
  // The same function serves two entries: an adapter's own summary passes its record, while
  // /proc/mpt/summary passes null and lists every adapter.
  auto *one = (struct mpt_ioc *)m->private_data;
  char buf[512];
  int n;
  if (one) {
    mpt_print_ioc_summary(one, buf, &n, 0, 1);
    seq_printf(m, "%s", buf);
    return 0;
  }
  struct mpt_ioc *ioc;
  list_for_each_entry(ioc, &ioc_list, list) {
    mpt_print_ioc_summary(ioc, buf, &n, 0, 1);
    seq_printf(m, "%s", buf);
  }
  return 0;
}

int version_show(struct seq_file *m, void *) {
  seq_printf(m, "%s-%s\n", "mptnolvo", "3.04.20");
  seq_printf(m, "  Fusion MPT base driver\n");
  // Indexed by driver class, so the order must follow enum mpt_driver_class. Entry 0, the base
  // driver, has no name and is not printed.
  static const char *const names[] = {nullptr, "ioctl", "SPI host", "FC host", "SAS host", "LAN", "SCSI target"};
  bool seen[7] = {};
  // Slots are first reduced to the set of classes present, so a class with several registered
  // callbacks is listed once.
  for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--) {
    u8 c = mpt_driver_class_of(i);
    if (c >= MPTCTL_DRIVER && c <= MPTSTM_DRIVER) seen[c] = true;
  }
  for (int c = 1; c < 7; c++)
    if (seen[c]) seq_printf(m, "  Fusion MPT %s driver\n", names[c]);
  return 0;
}

}  // namespace

int mpt_ioc_info_show(struct seq_file *m, void *) {
  auto *ioc = (struct mpt_ioc *)m->private_data;
  char expVer[32];
  fw_expansion(ioc, expVer, sizeof(expVer));
  seq_printf(m, "%s:", ioc->name);
  seq_printf(m, "\n  ProductID = 0x%04x (%s)\n", ioc->facts.ProductID, ioc->prod_name);
  seq_printf(m, "  FWVersion = 0x%08x%s", ioc->facts.FWVersion, expVer);
  if (ioc->cached_fw) seq_printf(m, " (fw_size=%d)", ioc->cached_fw_sz);
  if (ioc->facts.Flags & MPI_IOCFACTS_FLAGS_FW_DOWNLOAD_BOOT) seq_printf(m, "  (f/w download boot flag set)");
  seq_printf(m, "\n  MsgVersion = 0x%04x\n", ioc->facts.MsgVersion);
  seq_printf(m, "  FirstWhoInit = 0x%02x\n", ioc->FirstWhoInit);
  seq_printf(m, "  EventState = 0x%02x\n", ioc->facts.EventState);
  seq_printf(m, "  CurrentHostMfaHighAddr = 0x%08x\n", ioc->facts.CurrentHostMfaHighAddr);
  seq_printf(m, "  CurrentSenseBufferHighAddr = 0x%08x\n", ioc->facts.CurrentSenseBufferHighAddr);
  seq_printf(m, "  MaxChainDepth = 0x%02x frames\n", ioc->facts.MaxChainDepth);
  // The block size is reported in 32-bit words, hence the factor of 4.
  seq_printf(m, "  MinBlockSize = 0x%02x bytes\n", 4 * ioc->facts.BlockSize);
  seq_printf(m, "  RequestFrames @ 0x%p (Dma @ 0x%p)\n", (void *)ioc->req_frames, (void *)(unsigned long)ioc->req_frames_dma);
  int sz = ioc->req_sz * ioc->req_depth;
  seq_printf(m, "    {CurReqSz=%d} x {CurReqDepth=%d} = %d bytes ^= 0x%x\n", ioc->req_sz, ioc->req_depth, sz, sz);
  seq_printf(m, "    {MaxReqSz=%d}   {MaxReqDepth=%d}\n", 4 * ioc->facts.RequestFrameSize, ioc->facts.GlobalCredits);
  seq_printf(m, "  Frames   @ 0x%p (Dma @ 0x%p)\n", (void *)ioc->reply_frames, (void *)(unsigned long)ioc->reply_frames_dma);
  sz = ioc->reply_sz * ioc->reply_depth;
  seq_printf(m, "    {CurRepSz=%d} x {CurRepDepth=%d} = %d bytes ^= 0x%x\n", ioc->reply_sz, ioc->reply_depth, sz, sz);
  seq_printf(m, "    {MaxRepSz=%d}   {MaxRepDepth=%d}\n", ioc->facts.CurReplyFrameSize, ioc->facts.ReplyQueueDepth);
  seq_printf(m, "  MaxDevices = %d\n", ioc->devices_per_bus);
  seq_printf(m, "  MaxBuses = %d\n", ioc->number_of_buses);
  for (int p = 0; p < ioc->facts.NumberOfPorts; p++)
    seq_printf(m, "  PortNumber = %d (of %d)\n", p + 1, ioc->facts.NumberOfPorts);
  return 0;
}

namespace {

// Returns the name and sets *bus_type in each branch. The bus type then steers the choice of MSI
// switch, the chain sizing, the reset path and the pages read, so a new device id needs both.
// Unknown ids count as parallel SCSI.
const char *product_name(u16 device, u8 revision, u8 *bus_type) {
  switch (device) {
    case 0x0030:
      *bus_type = SPI;
      if (revision < 0x08) return "LSI53C1030 A0";
      if (revision < 0x09) return "LSI53C1030 B0";
      if (revision < 0x0a) return "LSI53C1030 B1";
      return "LSI53C1030 C0";
    case 0x0032: *bus_type = SPI; return "LSI53C1035";
    case 0x0040: *bus_type = SPI; return "LSI53C1035";
    case 0x0050: *bus_type = SAS; return "LSISAS1064";
    case 0x0054: *bus_type = SAS; return "LSISAS1068";
    case 0x0056: *bus_type = SAS; return "LSISAS1064E";
    case 0x0058: *bus_type = SAS; return "LSISAS1068E";
    case 0x0062: *bus_type = SAS; return "LSISAS1078";
    default:
      if (device >= 0x0620 && device <= 0x0650) {
        *bus_type = FC;
        return "LSIFC9xx";
      }
      *bus_type = SPI;
      return "LSI Fusion";
  }
}
} // namespace

// ---- attach and detach ---------------------------------------------------------------------------------------

int mpt_attach(struct pci_dev *pdev, const struct pci_id_entry *) {
  // The zeroed record is what makes the cleanup paths work, since buffers not yet allocated are
  // null there. Fields whose empty value is not zero are set below.
  auto *ioc = (struct mpt_ioc *)kzalloc(sizeof(struct mpt_ioc), GFP_KERNEL);
  if (!ioc) {
    printk(KERN_ERR "mptbase: ERROR - Insufficient memory to add adapter!\n");
    return -12;
  }
  ioc->id = mpt_ids++;
  snprintf(ioc->name, sizeof(ioc->name), "ioc%d", ioc->id);
  ioc->debug_level = (u32)mpt_debug_level;
  if (mpt_debug_level) printk(KERN_INFO "mpt_debug_level=%xh\n", mpt_debug_level);
  ioc->pcidev = pdev;
  // These values mean nothing yet: no interrupt, first owner not read, free-frame stack empty.
  ioc->pci_irq = -1;
  ioc->FirstWhoInit = 0xaa;
  ioc->FreeHead = -1;
  ioc->regs = mpt_attach_regs;
  ioc->model = mpt_attach_model;

  // Only the memory BARs are claimed at first. ioc_recovery adds the I/O BARs and updates this
  // mask, so the release calls cover whatever is held at that time.
  ioc->bars = pci_select_bars(pdev, IORESOURCE_MEM);
  if (pci_enable_device_mem(pdev)) {
    printk(KERN_ERR "mptbase: %s: ERROR - pci_enable_device_mem() failed\n", ioc->name);
    kfree(ioc);
    return -19;
  }
  if (pci_request_selected_regions(pdev, ioc->bars, "mpt")) {
    printk(KERN_ERR "mptbase: %s: ERROR - pci_request_selected_regions() with MEM failed\n", ioc->name);
    pci_disable_device(pdev);
    kfree(ioc);
    return -19;
  }
  // Frames, elements and the record itself store bus addresses in 32 bits, so an adapter that
  // cannot be limited to that range is refused.
  if (dma_set_mask(&pdev->dev, DMA_BIT_MASK(32))) {
    printk(KERN_WARNING "mptbase: %s: WARNING - no suitable DMA mask for %s\n", ioc->name, pci_name(pdev));
    pci_release_selected_regions(pdev, ioc->bars);
    pci_disable_device(pdev);
    kfree(ioc);
    return -19;
  }
  // The BARs matter only for real register access; a register model needs no mapping. The first
  // memory BAR is mapped and the first I/O BAR's address is noted.
  if (ioc->regs == &mpt_mmio_regs) {
    for (int ii = 0; ii < 6; ii++) {
      if (pci_resource_flags(pdev, ii) & IORESOURCE_IO) {
        if (!ioc->pio_mem_phys) ioc->pio_mem_phys = (u32)pci_resource_start(pdev, ii);
      } else if ((pci_resource_flags(pdev, ii) & IORESOURCE_MEM) && !ioc->memmap) {
        ioc->mem_phys = (u32)pci_resource_start(pdev, ii);
        ioc->mem_size = (int)pci_resource_len(pdev, ii);
        ioc->memmap = ioremap(ioc->mem_phys, (unsigned long)ioc->mem_size);
        if (!ioc->memmap) {
          printk(KERN_ERR "mptbase: %s: ERROR - Unable to map adapter memory!\n", ioc->name);
          pci_release_selected_regions(pdev, ioc->bars);
          pci_disable_device(pdev);
          kfree(ioc);
          return -22;
        }
      }
    }
    if (!ioc->memmap) {
      printk(KERN_ERR "mptbase: %s: ERROR - Unable to map adapter memory!\n", ioc->name);
      pci_release_selected_regions(pdev, ioc->bars);
      pci_disable_device(pdev);
      kfree(ioc);
      return -22;
    }
  }
  // Starting values until get_ioc_facts replaces the frame sizes with what the IOC reports.
  ioc->req_sz = 128;
  ioc->reply_sz = MPT_REPLY_FRAME_SIZE;
  ioc->sg_addr_size = 4;
  ioc->SGE_size = MPT_SGE_SIZE;

  init_completion(&ioc->mptbase_cmds.done);
  init_completion(&ioc->taskmgmt_cmds.done);
  init_completion(&ioc->internal_cmds.done);
  __mutex_init(&ioc->mptbase_cmds.mutex, "&ioc->mptbase_cmds.mutex", nullptr);
  __mutex_init(&ioc->taskmgmt_cmds.mutex, "&ioc->taskmgmt_cmds.mutex", nullptr);
  __mutex_init(&ioc->internal_cmds.mutex, "&ioc->internal_cmds.mutex", nullptr);
  __mutex_init(&ioc->raid_data.inactive_list_mutex, "&ioc->raid_data.inactive_list_mutex", nullptr);
  INIT_LIST_HEAD(&ioc->raid_data.inactive_list);
  INIT_LIST_HEAD(&ioc->list);
  INIT_DELAYED_WORK(&ioc->fault_reset_work, mpt_fault_poll_work);
  snprintf(ioc->reset_work_q_name, sizeof(ioc->reset_work_q_name), "mpt_poll_%d", ioc->id);
  // An ordered queue runs one item at a time. WQ_MEM_RECLAIM lets the poll, and the reset it may
  // start, proceed when memory is too short to create a worker.
  ioc->reset_work_q = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, ioc->reset_work_q_name);
  if (!ioc->reset_work_q) {
    printk(KERN_ERR "mptbase: %s: ERROR - Insufficient memory to add adapter!\n", ioc->name);
    if (ioc->memmap) iounmap(ioc->memmap);
    pci_release_selected_regions(pdev, ioc->bars);
    pci_disable_device(pdev);
    kfree(ioc);
    return -12;
  }

  strscpy(ioc->prod_name, product_name(pdev->device, pdev->revision, &ioc->bus_type), sizeof(ioc->prod_name));
  // The earliest revision gets bits 4 to 6 of this configuration byte cleared, and the other bits
  // are kept.
  if (pdev->device == 0x0030 && pdev->revision < 0x08) {
    u8 pcixcmd;
    pci_read_config_byte(pdev, 0x6a, &pcixcmd);
    pci_write_config_byte(pdev, 0x6a, pcixcmd & 0x8f);
  }

  // Interrupts are masked and any pending one cleared before the handler exists. ioc_recovery
  // unmasks them when the adapter is ready.
  mpt_write(ioc, MPT_HOST_INTERRUPT_MASK, MPT_MASK_ALL);
  ioc->active = false;
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  dev_set_drvdata(&pdev->dev, ioc);
  list_add_tail(&ioc->list, &ioc_list);

  // The partner function of a dual-function board.
  struct mpt_ioc *other;
  // Partners sit on the same bus and slot with function numbers one apart, such as functions 0 and
  // 1. The link is set in both records, and an adapter that already has a partner is not bound
  // again.
  list_for_each_entry(other, &ioc_list, list) {
    if (other == ioc || other->pcidev->bus != pdev->bus) continue;
    if (PCI_SLOT(other->pcidev->devfn) != PCI_SLOT(pdev->devfn)) continue;
    int df = (int)PCI_FUNC(other->pcidev->devfn) - (int)PCI_FUNC(pdev->devfn);
    if (df != 1 && df != -1) continue;
    if (other->alt_ioc || ioc->alt_ioc) {
      printk(KERN_WARNING "mptbase: %s: WARNING - Oops, already bound (%s <==> %s)!\n", ioc->name, ioc->name,
             other->name);
      break;
    }
    ioc->alt_ioc = other;
    other->alt_ioc = ioc;
  }

  snprintf(ioc->fw_event_q_name, sizeof(ioc->fw_event_q_name), "mpt/%d", ioc->id);
  ioc->fw_event_q = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, ioc->fw_event_q_name);

  int r = mpt_ioc_recovery(ioc, MPT_HOSTEVENT_IOC_BRINGUP, CAN_SLEEP);
  // Undoes everything from the workqueues to the record. The adapter is unlisted and unlinked from
  // its partner first, and free_irq_of copes with an interrupt that ioc_recovery has already
  // released.
  if (r) {
    printk(KERN_ERR "mptbase: %s: ERROR - didn't initialize properly! (%d)\n", ioc->name, r);
    list_del(&ioc->list);
    if (ioc->alt_ioc) ioc->alt_ioc->alt_ioc = nullptr;
    free_irq_of(ioc);
    if (ioc->alloc) dma_free_coherent(&pdev->dev, ioc->alloc_sz, ioc->alloc, ioc->alloc_dma);
    if (ioc->sense_buf_pool) dma_free_coherent(&pdev->dev, ioc->sense_buf_pool_sz, ioc->sense_buf_pool, ioc->sense_buf_pool_dma);
    if (ioc->HostPageBuffer) dma_free_coherent(&pdev->dev, ioc->HostPageBuffer_sz, ioc->HostPageBuffer, ioc->HostPageBuffer_dma);
    kfree(ioc->ReqToChain);
    kfree(ioc->RequestNB);
    kfree(ioc->FreeNext);
    kfree(ioc->ChainToChain);
    kfree(ioc->ChainFreeList);
    kfree(ioc->raid_data.pIocPg2);
    kfree(ioc->raid_data.pIocPg3);
    if (ioc->pIocPg4) dma_free_coherent(&pdev->dev, ioc->pIocPg4_sz, ioc->pIocPg4, ioc->IocPg4_dma);
    destroy_workqueue(ioc->reset_work_q);
    if (ioc->fw_event_q) destroy_workqueue(ioc->fw_event_q);
    if (ioc->memmap) iounmap(ioc->memmap);
    pci_release_selected_regions(pdev, ioc->bars);
    pci_disable_device(pdev);
    dev_set_drvdata(&pdev->dev, nullptr);
    kfree(ioc);
    return r;
  }

  // Protocol drivers are offered the adapter once it is fully up, from the last slot down to 1.
  // Slot 0 is not visited, and a probe that fails does not undo the attach.
  for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--) {
    struct mpt_pci_driver *dd = mpt_device_driver_of(i);
    if (dd && dd->probe) dd->probe(pdev);
  }
  if (mpt_proc_root_dir) {
    ioc->proc_dir = proc_mkdir(ioc->name, mpt_proc_root_dir);
    if (ioc->proc_dir) {
      proc_create_single_data("info", 0444, ioc->proc_dir, mpt_ioc_info_show, ioc);
      proc_create_single_data("summary", 0444, ioc->proc_dir, summary_show, ioc);
    }
  }
  // An adapter with a partner does not start a poll: the partner's poll, started when it was
  // attached alone, already alternates between the two.
  if (!ioc->alt_ioc) queue_delayed_work(ioc->reset_work_q, &ioc->fault_reset_work, HZ);
  return 0;
}

void mpt_detach(struct pci_dev *pdev) {
  auto *ioc = (struct mpt_ioc *)dev_get_drvdata(&pdev->dev);
  // No record is stored after a failed attach or an earlier detach, so such a call does nothing.
  if (!ioc) return;
  // The flag is set before the cancel, so that neither this adapter's poll nor the partner's
  // queues the work again.
  ioc->fault_poll_stopped = true;
  cancel_delayed_work_sync(&ioc->fault_reset_work);
  // The poll took turns with the partner: it goes on polling alone.
  struct mpt_ioc *alt = ioc->alt_ioc;
  if (alt && alt->reset_work_q && !alt->fault_poll_stopped)
    queue_delayed_work(alt->reset_work_q, &alt->fault_reset_work, HZ);
  destroy_workqueue(ioc->reset_work_q);
  ioc->reset_work_q = nullptr;
  if (ioc->fw_event_q) destroy_workqueue(ioc->fw_event_q);
  ioc->fw_event_q = nullptr;
  if (ioc->proc_dir) {
    remove_proc_entry("summary", ioc->proc_dir);
    remove_proc_entry("info", ioc->proc_dir);
    remove_proc_entry(ioc->name, mpt_proc_root_dir);
  }
  // Protocol drivers are removed while interrupts still work, so they can finish commands of their
  // own. The masking comes after them.
  for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--) {
    struct mpt_pci_driver *dd = mpt_device_driver_of(i);
    if (dd && dd->remove) dd->remove(pdev);
  }
  mpt_write(ioc, MPT_HOST_INTERRUPT_MASK, MPT_MASK_ALL);
  ioc->active = false;
  // Masking stops new interrupts; this waits for a handler that is already running, so that none
  // touches the frames released below.
  if (ioc->pci_irq >= 0) synchronize_irq((unsigned int)ioc->pci_irq);
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  // A chip that depends on the host for its firmware is left with that firmware loaded again.
  if (ioc->cached_fw) {
    int r = mpt_download_boot(ioc, ioc->cached_fw, CAN_SLEEP);
    if (r < 0) printk(KERN_WARNING "mptbase: %s: WARNING - : firmware downloadboot failure (%d)!\n", ioc->name, r);
  }
  // The unit should end up READY, so that it no longer uses host memory when the DMA buffers are
  // freed. A failure is logged and the detach continues.
  if (mpt_GetIocState(ioc, 1) != MPI_IOC_STATE_READY) {
    if (ioc_reset_msg(ioc, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET, CAN_SLEEP))
      printk(KERN_ERR "mptbase: %s: ERROR - %s:  IOC msg unit reset failed!\n", ioc->name, "mpt_adapter_disable");
    else if (mpt_GetIocState(ioc, 1) != MPI_IOC_STATE_READY)
      printk(KERN_ERR "mptbase: %s: ERROR - %s:  IOC msg unit reset failed to put ioc in ready state!\n", ioc->name,
             "mpt_adapter_disable");
  }
  // Release.
  free_irq_of(ioc);
  if (ioc->alloc) dma_free_coherent(&pdev->dev, ioc->alloc_sz, ioc->alloc, ioc->alloc_dma);
  if (ioc->sense_buf_pool) dma_free_coherent(&pdev->dev, ioc->sense_buf_pool_sz, ioc->sense_buf_pool, ioc->sense_buf_pool_dma);
  if (ioc->HostPageBuffer) {
    // The IOC is asked through the doorbell to give up the host page buffer before it is freed.
    // With the doorbell in use the request is skipped, and the memory is freed either way.
    if (!(mpt_read(ioc, MPT_DOORBELL) & MPI_DOORBELL_ACTIVE)) {
      mpt_write(ioc, MPT_DOORBELL, (0x44u << MPI_DOORBELL_FUNCTION_SHIFT) | (3u << 16));
      int rc = mpt_wait_for_doorbell_ack(ioc, 5, CAN_SLEEP);
      if (rc < 0)
        printk(KERN_ERR "%s: %s: host page buffers free failed (%d)!\n", ioc->name, "mpt_adapter_disable", rc);
    }
    dma_free_coherent(&pdev->dev, ioc->HostPageBuffer_sz, ioc->HostPageBuffer, ioc->HostPageBuffer_dma);
  }
  kfree(ioc->events);
  mpt_free_fw_memory(ioc);
  kfree(ioc->ReqToChain);
  kfree(ioc->RequestNB);
  kfree(ioc->FreeNext);
  kfree(ioc->ChainToChain);
  kfree(ioc->ChainFreeList);
  kfree(ioc->raid_data.pIocPg2);
  kfree(ioc->raid_data.pIocPg3);
  if (ioc->pIocPg4) dma_free_coherent(&pdev->dev, ioc->pIocPg4_sz, ioc->pIocPg4, ioc->IocPg4_dma);
  if (ioc->memmap) iounmap(ioc->memmap);
  pci_disable_device(pdev);
  pci_release_selected_regions(pdev, ioc->bars);
  // The partner's link is cleared before the record is freed, because its poll and its resets
  // follow that pointer.
  list_del(&ioc->list);
  if (ioc->alt_ioc) ioc->alt_ioc->alt_ioc = nullptr;
  dev_set_drvdata(&pdev->dev, nullptr);
  kfree(ioc);
}

int mpt_alloc_fw_memory(struct mpt_ioc *ioc, int size) {
  // An existing image counts as success and its size is not compared with the one asked for.
  if (ioc->cached_fw) return 0;
  ioc->cached_fw = (u8 *)dma_alloc_coherent(&ioc->pcidev->dev, (size_t)size, &ioc->cached_fw_dma, GFP_KERNEL);
  if (!ioc->cached_fw) return -ENOMEM;
  ioc->cached_fw_sz = (u32)size;
  return 0;
}

void mpt_free_fw_memory(struct mpt_ioc *ioc) {
  // A borrowed image belongs to the partner, so neither the memory nor the pointer is touched
  // here.
  if (!ioc->cached_fw || ioc->alloc_fw_shared) return;
  dma_free_coherent(&ioc->pcidev->dev, ioc->cached_fw_sz, ioc->cached_fw, ioc->cached_fw_dma);
  ioc->cached_fw = nullptr;
}

int mptbase_sas_persist_operation(struct mpt_ioc *ioc, u8 persist_opcode) {
  // SAS adapters only, and of the operation codes just 1 and 2 are passed on. The result is 0 on
  // success and -1 for everything else.
  if (ioc->bus_type != SAS) return -1;
  if (persist_opcode != 1 && persist_opcode != 2) return -1;
  struct mpt_mgmt *m = &ioc->mptbase_cmds;
  mutex_lock(&m->mutex);
  // The same steps as in mpt_config: under the block's mutex, mark it pending, rearm the
  // completion, then post the frame.
  m->status = MPT_MGMT_STATUS_PENDING;
  reinit_completion(&m->done);
  u8 *mf = (u8 *)mpt_get_msg_frame(mpt_base_index, ioc);
  int ret = -1;
  if (!mf) {
    printk(KERN_DEBUG "%s: no msg frames!\n", ioc->name);
    goto out;
  }
  printk(KERN_DEBUG "%s: persist_opcode=%x\n", ioc->name, persist_opcode);
  memset(mf, 0, 40);
  mf[3] = MPI_FUNCTION_SAS_IO_UNIT_CONTROL;
  mf[12] = persist_opcode;
  mpt_put_msg_frame(mpt_base_index, ioc, mf);
  wait_for_completion_timeout(&m->done, 10 * HZ);
  // Success is read from the status bits, not from the wait's result. If a reset ended the
  // command, the block is just cleaned up; on a plain timeout the frame is freed and the mutex
  // released before a reset is started from here.
  if (!(m->status & MPT_MGMT_STATUS_COMMAND_GOOD)) {
    printk(KERN_DEBUG "%s: failed\n", ioc->name);
    if (!(m->status & MPT_MGMT_STATUS_DID_IOCRESET)) {
      mpt_free_msg_frame(ioc, mf);
      m->status = 0;
      mutex_unlock(&m->mutex);
      printk(KERN_WARNING "%s: Issuing Reset from %s!!, doorbell=0x%08x\n", ioc->name,
             "mptbase_sas_persist_operation", mpt_GetIocState(ioc, 0));
      mpt_Soft_Hard_ResetHandler(ioc, CAN_SLEEP);
      return -1;
    }
    goto out;
  }
  if (!(m->status & MPT_MGMT_STATUS_RF_VALID)) {
    printk(KERN_DEBUG "%s: failed\n", ioc->name);
    goto out;
  }
  {
    auto *r = (struct mpi_reply_header *)m->reply;
    // Any status besides success is logged together with the log info, and ret keeps its -1.
    if (r->ioc_status & MPI_IOCSTATUS_MASK) {
      printk(KERN_DEBUG "%s: IOCStatus=0x%X IOCLogInfo=0x%X\n", ioc->name, r->ioc_status, r->ioc_log_info);
    } else {
      printk(KERN_DEBUG "%s: success\n", ioc->name);
      ret = 0;
    }
  }
out:
  m->status = 0;
  mutex_unlock(&m->mutex);
  return ret;
}

static int __init mptbase_proc_setup(void) {
  mpt_proc_root_dir = proc_mkdir("mpt", nullptr);
  // Missing /proc entries do not count as an error, so the driver goes on without them.
  if (!mpt_proc_root_dir) return 0;
  // Null as private data makes summary_show list all adapters.
  proc_create_single_data("summary", 0444, mpt_proc_root_dir, summary_show, nullptr);
  proc_create_single_data("version", 0444, mpt_proc_root_dir, version_show, nullptr);
  return 0;
}
fs_initcall(mptbase_proc_setup);
