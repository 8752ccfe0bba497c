// The Fusion MPT message unit: the protocol-driver registry, request frames,
// the doorbell handshake, and the interrupt-time dispatch of replies to the
// callbacks registered for them.
#include "mptbase.h"

#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

LIST_HEAD(ioc_list);

namespace {

struct mpt_registry_entry {
  MPT_CALLBACK callback;
  char name[MPT_MAX_CALLBACKNAME_LEN + 1];
  enum mpt_driver_class dclass;
  MPT_EVHANDLER event;
  MPT_RESETHANDLER reset;
  struct mpt_pci_driver *dd;
};
struct mpt_registry_entry registry[MPT_MAX_PROTOCOL_DRIVERS];

u32 mmio_read(struct mpt_ioc *ioc, u32 off) { return readl((u8 *)ioc->memmap + off); }
void mmio_write(struct mpt_ioc *ioc, u32 off, u32 v) { writel(v, (u8 *)ioc->memmap + off); }
u32 port_read(struct mpt_ioc *ioc, u32 off) { return inl((u16)(ioc->pio_mem_phys + off)); }
void port_write(struct mpt_ioc *ioc, u32 off, u32 v) { outl(v, (u16)(ioc->pio_mem_phys + off)); }

} // namespace

const struct mpt_reg_ops mpt_mmio_regs = {mmio_read, mmio_write, port_read, port_write};
const struct mpt_reg_ops *mpt_attach_regs = &mpt_mmio_regs;
void *mpt_attach_model;
u8 mpt_base_index;

// ---- the registry ---------------------------------------------------------------------------------------

void mpt_base_registry_init(void) {
  for (auto &e : registry) e = mpt_registry_entry{nullptr, {}, MPTUNKNOWN_DRIVER, nullptr, nullptr, nullptr};
  mpt_base_index = mpt_register(mptbase_reply, MPTBASE_DRIVER, "mptbase_reply");
  registry[mpt_base_index].reset = mpt_base_reset_handler;
}

u8 mpt_register(MPT_CALLBACK cbfunc, enum mpt_driver_class dclass, const char *func_name) {
  for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--) {
    if (registry[i].dclass != MPTUNKNOWN_DRIVER) continue;
    registry[i].callback = cbfunc;
    registry[i].dclass = dclass;
    registry[i].event = nullptr;
    strscpy(registry[i].name, func_name, sizeof(registry[i].name));
    return i;
  }
  return MPT_MAX_PROTOCOL_DRIVERS;
}

void mpt_deregister(u8 cb_idx) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return;
  registry[cb_idx].callback = nullptr;
  registry[cb_idx].event = nullptr;
  registry[cb_idx].dclass = MPTUNKNOWN_DRIVER;
}

int mpt_event_register(u8 cb_idx, MPT_EVHANDLER ev_cbfunc) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return -1;
  registry[cb_idx].event = ev_cbfunc;
  return 0;
}

void mpt_event_deregister(u8 cb_idx) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return;
  registry[cb_idx].event = nullptr;
}

int mpt_reset_register(u8 cb_idx, MPT_RESETHANDLER reset_func) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return -1;
  registry[cb_idx].reset = reset_func;
  return 0;
}

void mpt_reset_deregister(u8 cb_idx) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return;
  registry[cb_idx].reset = nullptr;
}

int mpt_device_driver_register(struct mpt_pci_driver *dd_cbfunc, u8 cb_idx) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return -EINVAL;
  registry[cb_idx].dd = dd_cbfunc;
  struct mpt_ioc *ioc;
  list_for_each_entry(ioc, &ioc_list, list) if (dd_cbfunc->probe) dd_cbfunc->probe(ioc->pcidev);
  return 0;
}

void mpt_device_driver_deregister(u8 cb_idx) {
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS) return;
  struct mpt_pci_driver *dd = registry[cb_idx].dd;
  struct mpt_ioc *ioc;
  if (dd) list_for_each_entry(ioc, &ioc_list, list) if (dd->remove) dd->remove(ioc->pcidev);
  registry[cb_idx].dd = nullptr;
}

enum mpt_driver_class mpt_driver_class_of(u8 i) { return i < MPT_MAX_PROTOCOL_DRIVERS ? registry[i].dclass : MPTUNKNOWN_DRIVER; }
const char *mpt_callback_name(u8 i) { return i < MPT_MAX_PROTOCOL_DRIVERS ? registry[i].name : ""; }
struct mpt_pci_driver *mpt_device_driver_of(u8 i) { return i < MPT_MAX_PROTOCOL_DRIVERS ? registry[i].dd : nullptr; }
MPT_RESETHANDLER mpt_reset_handler_of(u8 i) { return i < MPT_MAX_PROTOCOL_DRIVERS ? registry[i].reset : nullptr; }
MPT_EVHANDLER mpt_event_handler_of(u8 i) { return i < MPT_MAX_PROTOCOL_DRIVERS ? registry[i].event : nullptr; }

// A class 2, 3 or 4 driver hears of resets only on its own bus type.
void mpt_signal_reset(u8 index, struct mpt_ioc *ioc, int phase) {
  MPT_RESETHANDLER fn = registry[index].reset;
  if (!fn) return;
  switch (registry[index].dclass) {
    case MPTSPI_DRIVER:
      if (ioc->bus_type != SPI) return;
      break;
    case MPTFC_DRIVER:
      if (ioc->bus_type != FC) return;
      break;
    case MPTSAS_DRIVER:
      if (ioc->bus_type != SAS) return;
      break;
    default:
      break;
  }
  fn(ioc, phase);
}

// ---- request frames --------------------------------------------------------------------------------------

namespace {
struct msg_context {
  u16 req_idx;
  u8 cb_idx;
  u8 reserved;
};
static_assert(sizeof(msg_context) == 4);

void stamp(void *mf, u8 cb_idx, u16 req_idx) {
  auto *h = (struct mpi_msg_header *)mf;
  h->msg_context = (u32)req_idx | ((u32)cb_idx << 16);
}
} // namespace

void *mpt_get_msg_frame(u8 cb_idx, struct mpt_ioc *ioc) {
  if (!ioc->active) return nullptr;
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  void *mf = nullptr;
  if (ioc->FreeHead >= 0) {
    int idx = ioc->FreeHead;
    ioc->FreeHead = ioc->FreeNext[idx];
    ioc->FreeNext[idx] = -1;
    mf = mpt_index_to_mf(ioc, idx);
    ((struct mpi_msg_header *)mf)->msg_context = 0;
    stamp(mf, cb_idx, (u16)idx);
    ioc->RequestNB[idx] = ioc->NB_for_64_byte_frame;
  }
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  return mf;
}

void mpt_put_msg_frame(u8 cb_idx, struct mpt_ioc *ioc, void *mf) {
  int idx = mpt_req_idx(ioc, mf);
  stamp(mf, cb_idx, (u16)idx);
  u32 off = (u32)((u8 *)mf - ioc->req_frames);
  mpt_write(ioc, MPT_REQUEST_FIFO, (ioc->req_frames_low_dma + off) | ioc->RequestNB[idx]);
}

void mpt_put_msg_frame_hi_pri(u8 cb_idx, struct mpt_ioc *ioc, void *mf) {
  int idx = mpt_req_idx(ioc, mf);
  stamp(mf, cb_idx, (u16)idx);
  u32 off = (u32)((u8 *)mf - ioc->req_frames);
  mpt_write(ioc, MPT_REQUEST_HI_PRI_FIFO, ioc->req_frames_low_dma + off);
}

void mpt_free_msg_frame(struct mpt_ioc *ioc, void *mf) {
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  auto *h = (struct mpi_msg_header *)mf;
  if (h->msg_context != MPT_FREED_MARKER) {
    int idx = mpt_req_idx(ioc, mf);
    h->msg_context = MPT_FREED_MARKER;
    ioc->FreeNext[idx] = ioc->FreeHead;
    ioc->FreeHead = idx;
  }
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
}

// ---- doorbell waits and the handshake ---------------------------------------------------------------------

void mpt_wait(int sleepFlag, int ms) {
  if (sleepFlag == CAN_SLEEP)
    msleep((unsigned int)ms);
  else
    __udelay((unsigned long)ms * 1000);
}

int mpt_wait_for_doorbell_ack(struct mpt_ioc *ioc, int howlong, int sleepFlag) {
  int cntdn = 1000 * howlong;
  int count = 0;
  u32 intstat = 0;
  while (--cntdn) {
    intstat = mpt_read(ioc, MPT_HOST_INTERRUPT_STATUS);
    if (!(intstat & MPI_HIS_IOP_DOORBELL_STATUS)) return count;
    mpt_wait(sleepFlag, 1);
    count++;
  }
  printk(KERN_ERR "mptbase: %s: ERROR - Doorbell ACK timeout (count=%d), IntStatus=%x!\n", ioc->name, count, intstat);
  return -1;
}

int mpt_wait_for_doorbell_int(struct mpt_ioc *ioc, int howlong, int sleepFlag) {
  int cntdn = 1000 * howlong;
  int count = 0;
  u32 intstat = 0;
  while (--cntdn) {
    intstat = mpt_read(ioc, MPT_HOST_INTERRUPT_STATUS);
    if (intstat & MPI_HIS_DOORBELL_INTERRUPT) return count;
    mpt_wait(sleepFlag, 1);
    count++;
  }
  printk(KERN_ERR "mptbase: %s: ERROR - Doorbell INT timeout (count=%d), IntStatus=%x!\n", ioc->name, count, intstat);
  return -1;
}

namespace {
// Reads a handshake reply into ioc->hs_reply, keeping at most 64
// halfwords; a longer reply is read to its end and dropped past them.
int wait_for_doorbell_reply(struct mpt_ioc *ioc, int howlong, int sleepFlag) {
  u16 *hs = ioc->hs_reply;
  int failcnt = 0;
  int u16cnt = 0;
  hs[0] = hs[1] = hs[7] = 0;
  if (mpt_wait_for_doorbell_int(ioc, howlong, sleepFlag) < 0) {
    failcnt++;
  } else {
    hs[u16cnt++] = (u16)(mpt_read(ioc, MPT_DOORBELL) & MPI_DOORBELL_DATA_MASK);
    mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
    if (mpt_wait_for_doorbell_int(ioc, 5, sleepFlag) < 0) {
      failcnt++;
    } else {
      hs[u16cnt++] = (u16)(mpt_read(ioc, MPT_DOORBELL) & MPI_DOORBELL_DATA_MASK);
      mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
    }
  }
  if (!failcnt) {
    int msglen = ((u8 *)hs)[2];  // 32-bit words
    for (int u16idx = 2; u16idx < 2 * msglen; u16idx++) {
      if (mpt_wait_for_doorbell_int(ioc, 5, sleepFlag) < 0) {
        failcnt++;
        break;
      }
      u16 hword = (u16)(mpt_read(ioc, MPT_DOORBELL) & MPI_DOORBELL_DATA_MASK);
      if (u16idx < MPT_HANDSHAKE_REPLY_HALFWORDS) hs[u16idx] = hword;
      u16cnt++;
      mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
    }
    if (!failcnt && mpt_wait_for_doorbell_int(ioc, 5, sleepFlag) < 0) failcnt++;
    mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  }
  ioc->hs_reply_idx = u16cnt;
  if (failcnt) {
    printk(KERN_ERR "mptbase: %s: ERROR - Handshake reply failure!\n", ioc->name);
    return -failcnt;
  }
  return u16cnt / 2;
}
} // namespace

int mpt_handshake_req_reply_wait(struct mpt_ioc *ioc, int reqBytes, u32 *req, int replyBytes, u16 *u16reply,
                                 int maxwait, int sleepFlag) {
  int failcnt = 0;
  ioc->hs_reply_idx = 0;
  memset(ioc->hs_reply, 0, sizeof(ioc->hs_reply));
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  mpt_write(ioc, MPT_DOORBELL,
            ((u32)MPI_FUNCTION_HANDSHAKE << MPI_DOORBELL_FUNCTION_SHIFT) |
                ((u32)(reqBytes / 4) << MPI_DOORBELL_ADD_DWORDS_SHIFT));
  if (mpt_wait_for_doorbell_int(ioc, 5, sleepFlag) < 0) failcnt++;
  if (!(mpt_read(ioc, MPT_DOORBELL) & MPI_DOORBELL_ACTIVE)) return -1;
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  if (!failcnt && mpt_wait_for_doorbell_ack(ioc, 5, sleepFlag) < 0) failcnt++;
  if (failcnt) return -99;
  const u8 *bytes = (const u8 *)req;
  for (int i = 0; i < reqBytes / 4; i++) {
    u32 word = (u32)bytes[4 * i] | ((u32)bytes[4 * i + 1] << 8) | ((u32)bytes[4 * i + 2] << 16) |
               ((u32)bytes[4 * i + 3] << 24);
    mpt_write(ioc, MPT_DOORBELL, word);
    if (mpt_wait_for_doorbell_ack(ioc, 5, sleepFlag) < 0) {
      failcnt++;
      break;
    }
  }
  if (!failcnt && wait_for_doorbell_reply(ioc, maxwait, sleepFlag) < 0) failcnt++;
  int msglen = ((u8 *)ioc->hs_reply)[2];
  int n = replyBytes / 2;
  if (n > 2 * msglen) n = 2 * msglen;
  if (n > MPT_HANDSHAKE_REPLY_HALFWORDS) n = MPT_HANDSHAKE_REPLY_HALFWORDS;
  for (int i = 0; i < n; i++) u16reply[i] = ioc->hs_reply[i];
  return -failcnt;
}

int mpt_send_handshake_request(u8 cb_idx, struct mpt_ioc *ioc, int reqBytes, u32 *req, int sleepFlag) {
  // A request inside the frame pool gets its indexes stamped.
  u8 *r = (u8 *)req;
  if (reqBytes >= 12 && ioc->req_frames && r >= ioc->req_frames &&
      r < ioc->req_frames + ioc->req_sz * ioc->req_depth)
    stamp(req, cb_idx, (u16)mpt_req_idx(ioc, req));
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  mpt_write(ioc, MPT_DOORBELL,
            ((u32)MPI_FUNCTION_HANDSHAKE << MPI_DOORBELL_FUNCTION_SHIFT) |
                ((u32)(reqBytes / 4) << MPI_DOORBELL_ADD_DWORDS_SHIFT));
  int r0 = mpt_wait_for_doorbell_int(ioc, 5, sleepFlag);
  if (r0 < 0) return r0;
  if (!(mpt_read(ioc, MPT_DOORBELL) & MPI_DOORBELL_ACTIVE)) return -5;
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  if (mpt_wait_for_doorbell_ack(ioc, 5, sleepFlag) < 0) return -2;
  bool failed = false;
  for (int i = 0; i < reqBytes / 4; i++) {
    u32 word = (u32)r[4 * i] | ((u32)r[4 * i + 1] << 8) | ((u32)r[4 * i + 2] << 16) | ((u32)r[4 * i + 3] << 24);
    mpt_write(ioc, MPT_DOORBELL, word);
    if (mpt_wait_for_doorbell_ack(ioc, 5, sleepFlag) < 0) {
      failed = true;
      break;
    }
  }
  if (!failed && mpt_wait_for_doorbell_int(ioc, 10, sleepFlag) < 0) failed = true;
  mpt_write(ioc, MPT_HOST_INTERRUPT_STATUS, 0);
  return failed ? -4 : 0;
}

int mpt_verify_adapter(int iocid, struct mpt_ioc **iocpp) {
  struct mpt_ioc *ioc;
  list_for_each_entry(ioc, &ioc_list, list) if (ioc->id == iocid) {
    *iocpp = ioc;
    return iocid;
  }
  *iocpp = nullptr;
  return -1;
}

u32 mpt_GetIocState(struct mpt_ioc *ioc, int cooked) {
  u32 s = mpt_read(ioc, MPT_DOORBELL);
  u32 sc = s & MPI_IOC_STATE_MASK;
  ioc->last_state = sc;
  return cooked ? sc : s;
}

int mpt_set_taskmgmt_in_progress_flag(struct mpt_ioc *ioc) {
  unsigned long flags;
  int retval = 0;
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  if (ioc->ioc_reset_in_progress || ioc->taskmgmt_in_progress ||
      (ioc->alt_ioc && ioc->alt_ioc->taskmgmt_in_progress)) {
    retval = -1;
  } else {
    ioc->taskmgmt_in_progress = true;
    ioc->taskmgmt_quiesce_io = true;
    if (ioc->alt_ioc) {
      ioc->alt_ioc->taskmgmt_in_progress = true;
      ioc->alt_ioc->taskmgmt_quiesce_io = true;
    }
  }
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  return retval;
}

void mpt_clear_taskmgmt_in_progress_flag(struct mpt_ioc *ioc) {
  unsigned long flags;
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  ioc->taskmgmt_in_progress = false;
  ioc->taskmgmt_quiesce_io = false;
  if (ioc->alt_ioc) {
    ioc->alt_ioc->taskmgmt_in_progress = false;
    ioc->alt_ioc->taskmgmt_quiesce_io = false;
  }
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
}

// ---- log information -----------------------------------------------------------------------------------------

namespace {
void spi_log_info(struct mpt_ioc *ioc, u32 log_info) {
  static const char *const desc[] = {
      nullptr, "bug! MID not found", "Parity Error", "ASYNC Outbound Overrun", "SYNC Offset Error", "BM Change",
      "Msg In Overflow", "DMA Error", "Outbound DMA Overrun", "Task Management", "Device Problem",
      "Invalid Phase Change", "Untagged Table Size"};
  u32 code = (log_info >> 16) & 0xff;
  const char *s = code && code < sizeof(desc) / sizeof(desc[0]) ? desc[code] : "unknown";
  printk(KERN_INFO "mptbase: %s: LogInfo(0x%08x): F/W: %s\n", ioc->name, log_info, s);
}

void fc_log_info(struct mpt_ioc *ioc, u32 log_info) {
  const char *s;
  switch (log_info >> 24) {
    case 0x20: s = "FCP Initiator"; break;
    case 0x21: s = "FCP Target"; break;
    case 0x22: s = "LAN"; break;
    case 0x23: s = "MPI Message Layer"; break;
    case 0x24: s = "FC Link"; break;
    case 0x25: s = "Context Manager"; break;
    case 0x26: s = "Invalid Field Offset"; break;
    case 0x27: s = "State Change Info"; break;
    default: s = "unknown"; break;
  }
  printk(KERN_INFO "mptbase: %s: LogInfo(0x%08x): SubClass={%s}, Value=(0x%06x)\n", ioc->name, log_info, s,
         log_info & 0xffffff);
}

// The code and sub-code tables of a SAS controller are not kept: this
// system's transport drivers serve parallel SCSI; the numbers print.
void sas_log_info(struct mpt_ioc *ioc, u32 log_info, u8 cb_idx) {
  if ((log_info >> 28) != 3) return;
  static const char *const originator[] = {"IOP", "PL", "IR"};
  u32 orig = (log_info >> 24) & 0xf;
  const char *o = orig < 3 ? originator[orig] : "unknown";
  printk(KERN_INFO "mptbase: %s: LogInfo(0x%08x): Originator={%s}, Code=(0x%02x), SubCode(0x%04x) cb_idx %s\n",
         ioc->name, log_info, o, (log_info >> 16) & 0xff, log_info & 0xffff, mpt_callback_name(cb_idx));
}
} // namespace

void mpt_log_info_print(struct mpt_ioc *ioc, u32 log_info, u8 cb_idx) {
  if (ioc->bus_type == SPI)
    spi_log_info(ioc, log_info);
  else if (ioc->bus_type == FC)
    fc_log_info(ioc, log_info);
  else
    sas_log_info(ioc, log_info, cb_idx);
}

// ---- reply dispatch ---------------------------------------------------------------------------------------

namespace {
void turbo_reply(struct mpt_ioc *ioc, u32 pa) {
  void *mf = nullptr;
  u8 cb_idx = 0;
  u16 req_idx = 0;
  switch ((pa & MPI_CONTEXT_REPLY_TYPE_MASK) >> MPI_CONTEXT_REPLY_TYPE_SHIFT) {
    case MPI_CONTEXT_REPLY_TYPE_SCSI_INIT:
      cb_idx = (u8)((pa >> 16) & 0xff);
      req_idx = (u16)(pa & 0xffff);
      if (req_idx >= ioc->req_depth) {
        printk(KERN_WARNING "mptbase: %s: WARNING - %s: Invalid req_idx (%d)!\n", ioc->name, "mpt_turbo_reply",
               req_idx);
        return;
      }
      mf = mpt_index_to_mf(ioc, req_idx);
      break;
    case MPI_CONTEXT_REPLY_TYPE_SCSI_TARGET:
      cb_idx = 0;
      for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--)
        if (mpt_driver_class_of(i) == MPTSTM_DRIVER) {
          cb_idx = i;
          break;
        }
      break;
    case MPI_CONTEXT_REPLY_TYPE_LAN:
      if ((pa & MPI_LAN_REPLY_BUCKET_RETURN) == MPI_LAN_REPLY_BUCKET_RETURN) {
        req_idx = (u16)(pa & 0xffff);
        if (req_idx < ioc->req_depth) mpt_free_msg_frame(ioc, mpt_index_to_mf(ioc, req_idx));
        mpt_mb();
        return;
      }
      cb_idx = 0;
      for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--)
        if (mpt_driver_class_of(i) == MPTLAN_DRIVER) {
          cb_idx = i;
          break;
        }
      break;
    default:
      cb_idx = 0;
      break;
  }
  MPT_CALLBACK cb = cb_idx && cb_idx < MPT_MAX_PROTOCOL_DRIVERS ? registry[cb_idx].callback : nullptr;
  if (!cb) {
    printk(KERN_WARNING "mptbase: %s: WARNING - %s: Invalid cb_idx (%d)!\n", ioc->name, "mpt_turbo_reply", cb_idx);
    return;
  }
  int freeme = cb(ioc, mf, ((pa >> 29) & 3) == MPI_CONTEXT_REPLY_TYPE_LAN ? (void *)(unsigned long)pa : nullptr);
  if (freeme && mf) mpt_free_msg_frame(ioc, mf);
  mpt_mb();
}

// A configuration request's failure, named (debug output).
void config_status_print(struct mpt_ioc *ioc, u16 status) {
  static const char *const desc[] = {"Config Page: Invalid Action", "Config Page: Invalid Type",
                                     "Config Page: Invalid Page",   "Config Page: Invalid Data",
                                     "Config Page: No Defaults",    "Config Page: Can't Commit"};
  const char *s = status >= 0x20 && status <= 0x25 ? desc[status - 0x20] : "Config Page: unknown status";
  printk(KERN_DEBUG "mptbase: %s: IOCStatus=0x%04x (%s)\n", ioc->name, status, s);
}

void reply(struct mpt_ioc *ioc, u32 pa) {
  u32 addr = pa << 1;
  u32 pool_bytes = (u32)ioc->reply_depth * ioc->reply_sz;
  u32 off = addr - ioc->reply_frames_low_dma;
  // A frame outside the reply pool or off a frame boundary is none of ours:
  // it is logged and dropped, never touched nor handed back.
  if (addr < ioc->reply_frames_low_dma || off >= pool_bytes || off % ioc->reply_sz) {
    printk(KERN_WARNING "mptbase: %s: WARNING - %s: Invalid reply frame address (0x%08x)!\n", ioc->name,
           "mpt_reply", addr);
    return;
  }
  auto *mr = (struct mpi_reply_header *)(ioc->reply_frames + off);
  u16 req_idx = (u16)(mr->msg_context & 0xffff);
  u8 cb_idx = (u8)((mr->msg_context >> 16) & 0xff);
  if (req_idx >= ioc->req_depth) {
    // An in-pool frame still goes back to the IOC.
    printk(KERN_WARNING "mptbase: %s: WARNING - %s: Invalid req_idx (%d)!\n", ioc->name, "mpt_reply", req_idx);
    mpt_write(ioc, MPT_REPLY_FIFO, addr);
    return;
  }
  void *mf = mpt_index_to_mf(ioc, req_idx);
  u16 ioc_stat = mr->ioc_status;
  if (ioc_stat & MPI_IOCSTATUS_FLAG_LOG_INFO_AVAILABLE) mpt_log_info_print(ioc, mr->ioc_log_info, cb_idx);
  if ((ioc_stat & MPI_IOCSTATUS_MASK) && mr->function == MPI_FUNCTION_CONFIG && ioc->debug_level)
    config_status_print(ioc, (u16)(ioc_stat & MPI_IOCSTATUS_MASK));
  int freeme = 0;
  if (!cb_idx || cb_idx >= MPT_MAX_PROTOCOL_DRIVERS || !registry[cb_idx].callback) {
    printk(KERN_WARNING "mptbase: %s: WARNING - %s: Invalid cb_idx (%d)!\n", ioc->name, "mpt_reply", cb_idx);
  } else {
    freeme = registry[cb_idx].callback(ioc, mf, mr);
  }
  mpt_write(ioc, MPT_REPLY_FIFO, addr);
  if (freeme) mpt_free_msg_frame(ioc, mf);
  mpt_mb();
}
} // namespace

int mpt_reply_interrupt(int, void *bus_id) {
  auto *ioc = (struct mpt_ioc *)bus_id;
  u32 pa = mpt_read(ioc, MPT_REPLY_FIFO);
  if (pa == 0xffffffffu) return IRQ_UNCLAIMED;
  do {
    if (pa & MPI_ADDRESS_REPLY_A_BIT)
      reply(ioc, pa);
    else
      turbo_reply(ioc, pa);
    mpt_mb();
    pa = mpt_read(ioc, MPT_REPLY_FIFO);
  } while (pa != 0xffffffffu);
  return IRQ_CLAIMED;
}

// ---- the base driver's own replies ------------------------------------------------------------------------

int mptbase_reply(struct mpt_ioc *ioc, void *req, void *rep) {
  auto *r = (struct mpi_reply_header *)rep;
  int freereq = 1;
  if (!r) return 1;
  switch (r->function) {
    case MPI_FUNCTION_EVENT_NOTIFICATION: {
      int evHandlers = 0;
      auto *ev = (struct mpi_event_notification_reply *)rep;
      mpt_process_event(ioc, ev, &evHandlers);
      if (r->msg_flags & MPI_MSGFLAGS_CONTINUATION_REPLY) freereq = 0;
      if (ev->event != MPI_EVENT_EVENT_CHANGE) break;
      [[fallthrough]];
    }
    case MPI_FUNCTION_CONFIG:
    case MPI_FUNCTION_SAS_IO_UNIT_CONTROL: {
      struct mpt_mgmt *m = &ioc->mptbase_cmds;
      m->status |= MPT_MGMT_STATUS_COMMAND_GOOD | MPT_MGMT_STATUS_RF_VALID;
      unsigned int sz = 4u * r->msg_length;
      if (sz > sizeof(m->reply)) sz = sizeof(m->reply);
      memcpy(m->reply, rep, sz);
      bool event = r->function == MPI_FUNCTION_EVENT_NOTIFICATION;
      if (m->status & MPT_MGMT_STATUS_PENDING) {
        m->status &= ~MPT_MGMT_STATUS_PENDING;
        complete(&m->done);
        if (!event) freereq = 1;
      } else if (!event) {
        freereq = (m->status & MPT_MGMT_STATUS_FREE_MF) ? 1 : 0;
      }
      break;
    }
    case MPI_FUNCTION_EVENT_ACK:
      break;
    default:
      printk(KERN_ERR "mptbase: %s: ERROR - Unexpected msg function (=%02Xh) reply received!\n", ioc->name,
             r->function);
      break;
  }
  (void)req;
  return freereq;
}

// The base index's reset handler: pending base and task blocks are
// completed at post-reset with the reset bit; set-up quiesces I/O.
int mpt_base_reset_handler(struct mpt_ioc *ioc, int phase) {
  switch (phase) {
    case MPT_IOC_SETUP_RESET:
      ioc->taskmgmt_quiesce_io = true;
      break;
    case MPT_IOC_POST_RESET: {
      struct mpt_mgmt *blocks[] = {&ioc->mptbase_cmds, &ioc->taskmgmt_cmds};
      for (struct mpt_mgmt *m : blocks) {
        if (!(m->status & MPT_MGMT_STATUS_PENDING)) continue;
        m->status |= MPT_MGMT_STATUS_DID_IOCRESET;
        m->status &= ~MPT_MGMT_STATUS_PENDING;
        complete(&m->done);
      }
      break;
    }
    default:
      break;
  }
  return 1;
}

// ---- events ------------------------------------------------------------------------------------------------

namespace {
void raid_event(struct mpt_ioc *ioc, const u32 *data) {
  // The data: volume id, volume bus, reason, physical disk number; ASC and
  // ASCQ; the settings and status word.
  u8 volume = (u8)(data[0] & 0xff);
  u8 disk = (u8)((data[0] >> 8) & 0xff);
  u8 reason = (u8)((data[0] >> 16) & 0xff);
  u8 phys_num = (u8)(data[0] >> 24);
  u8 vstate = (u8)((data[2] >> 16) & 0xff), vflags = (u8)(data[2] & 0xff);
  u8 pstate = (u8)((data[2] >> 16) & 0xff), pflags = (u8)(data[2] & 0xff);
  if (reason == 9) return;
  if (reason <= 3)
    printk(KERN_INFO "mptbase: %s: RAID STATUS CHANGE for VolumeID %d\n", ioc->name, volume);
  else
    printk(KERN_INFO "mptbase: %s: RAID STATUS CHANGE for PhysDisk %d id=%d\n", ioc->name, phys_num, disk);
  static const char *const pstates[] = {"online", "missing", "not compatible", "failed", "initializing",
                                        "offline requested", "failed requested"};
  switch (reason) {
    case 0: printk(KERN_INFO "mptbase: %s:   volume has been created\n", ioc->name); break;
    case 1: printk(KERN_INFO "mptbase: %s:   volume has been deleted\n", ioc->name); break;
    case 2: printk(KERN_INFO "mptbase: %s:   volume settings have been changed\n", ioc->name); break;
    case 3:
      printk(KERN_INFO "mptbase: %s:   volume is now %s%s%s%s\n", ioc->name,
             vstate == 0 ? "optimal" : vstate == 1 ? "degraded" : vstate == 2 ? "failed" : "state unknown",
             (vflags & 1) ? ", enabled" : "", (vflags & 2) ? ", quiesced" : "", (vflags & 4) ? ", resync in progress" : "");
      break;
    case 4: printk(KERN_INFO "mptbase: %s:   volume membership of PhysDisk %d has changed\n", ioc->name, phys_num); break;
    case 5: printk(KERN_INFO "mptbase: %s:   PhysDisk has been created\n", ioc->name); break;
    case 6: printk(KERN_INFO "mptbase: %s:   PhysDisk has been deleted\n", ioc->name); break;
    case 7: printk(KERN_INFO "mptbase: %s:   PhysDisk settings have been changed\n", ioc->name); break;
    case 8:
      printk(KERN_INFO "mptbase: %s:   PhysDisk is now %s%s%s\n", ioc->name,
             pstate < 7 ? pstates[pstate] : pstate == 0xff ? "offline" : "state unknown",
             (pflags & 1) ? ", out of sync" : "", (pflags & 2) ? ", quiesced" : "");
      break;
    case 10:
      printk(KERN_INFO "mptbase: %s:   SMART data received, ASC/ASCQ = %02xh/%02xh\n", ioc->name,
             data[1] & 0xff, (data[1] >> 8) & 0xff);
      break;
    case 11: printk(KERN_INFO "mptbase: %s:   replacement of PhysDisk %d has started\n", ioc->name, phys_num); break;
    default: break;
  }
}
} // namespace

void mpt_process_event(struct mpt_ioc *ioc, struct mpi_event_notification_reply *ev, int *evHandlers) {
  u32 event = ev->event & 0xff;
  if (event == MPI_EVENT_EVENT_CHANGE) {
    if (ioc->facts_valid) ioc->facts.EventState = (u8)(ev->data[0] & 0xff);
  } else if (event == MPI_EVENT_INTEGRATED_RAID) {
    raid_event(ioc, ev->data);
  }
  if (ioc->events && event < 32 && (ioc->eventTypes & (1u << event))) {
    u32 i = ioc->eventContext % 50;
    u32 *slot = ioc->events + i * 4;
    slot[0] = event;
    slot[1] = ev->event_context;
    slot[2] = ev->event_data_length > 0 ? ev->data[0] : 0;
    slot[3] = ev->event_data_length > 1 ? ((u32 *)ev->data)[1] : 0;
    ioc->eventContext++;
  }
  int handlers = 0;
  for (u8 i = MPT_MAX_PROTOCOL_DRIVERS - 1; i; i--)
    if (registry[i].event) {
      registry[i].event(ioc, ev);
      handlers++;
    }
  *evHandlers = handlers;
  if (ev->ack_required == 1) {
    auto *ack = (struct mpi_event_ack *)mpt_get_msg_frame(mpt_base_index, ioc);
    if (!ack) return;
    memset(ack, 0, sizeof(*ack));
    ack->function = MPI_FUNCTION_EVENT_ACK;
    ack->event = ev->event;
    ack->event_context = ev->event_context;
    mpt_put_msg_frame(mpt_base_index, ioc, ack);
  }
}

static int __init mptbase_registry_setup(void) {
  mpt_base_registry_init();
  return 0;
}
subsys_initcall(mptbase_registry_setup);
