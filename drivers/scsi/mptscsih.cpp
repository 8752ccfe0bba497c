// The Fusion MPT SCSI host glue: SCSI commands become SCSI I/O request
// frames with their scatter-gather lists and chain buffers, completions
// become SCSI results, task management and host resets serve the error
// handler, internal commands complete through their own block, and the
// host gets its attributes, text and queue-depth policy.
#include "mptscsih.h"

#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/sscanf.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// The lookup table: read and cleared under the free-list lock, so exactly
// one of completion, flush and abort finishes a command.
struct scsi_command *getclear_scsi_lookup(struct mpt_ioc *ioc, int i) {
  // Taking and clearing the slot under one lock hold is what makes the claim exclusive: a second
  // caller with the same index gets null and must leave the command alone.
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  struct scsi_command *sc = ioc->ScsiLookup[i];
  ioc->ScsiLookup[i] = nullptr;
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  return sc;
}

// The caller must own request index i, since whatever the slot held before is overwritten without
// a check. Once this returns, the completion, flush and abort paths can find the command.
void set_scsi_lookup(struct mpt_ioc *ioc, int i, struct scsi_command *sc) {
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  ioc->ScsiLookup[i] = sc;
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
}

// Walks the whole table with the lock held and interrupts off, so the cost grows with req_depth.
// It returns -1 when the command is not in the table, which mptscsih_abort takes to mean that the
// command is already finished.
int scsi_lookup_index(struct mpt_ioc *ioc, struct scsi_command *sc) {
  unsigned long flags;
  int index = -1;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  for (int i = 0; i < ioc->req_depth; i++)
    if (ioc->ScsiLookup[i] == sc) {
      index = i;
      break;
    }
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  return index;
}

// Chain buffers: taken from the head of the free list, returned to its tail.
int get_chain_buffer(struct mpt_ioc *ioc) {
  unsigned long flags;
  int idx = -1;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  // The free list is a ring of num_chain slots. With num_chain 8, chain_free_head 7 and a count of
  // 2, the buffer number in slot 7 is taken, the head wraps to 0 and the count drops to 1. An
  // empty ring leaves idx at -1.
  if (ioc->chain_free_count) {
    idx = ioc->ChainFreeList[ioc->chain_free_head];
    ioc->chain_free_head = (ioc->chain_free_head + 1) % ioc->num_chain;
    ioc->chain_free_count--;
  }
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  return idx;
}

} // namespace

// Builds the scatter-gather list of a SCSI I/O frame from `sges_left`
// mapped entries: 0, or -1 when no chain buffer is free.  Each buffer
// (the request frame from byte 48, then chain buffers) takes as many
// entries as its slots hold; when the rest do not all fit, its last slot
// is the chain element to the next buffer.
int mptscsih_build_sgl(struct mpt_ioc *ioc, struct mpi_scsi_io_request *pReq, int req_idx,
                       struct scatterlist *sg, int sges_left, u32 sgdir) {
  // Links to chain buffers are recorded as they are taken but are not reset here, so ReqToChain
  // for this request and ChainToChain for a free buffer must already be -1, as
  // mptscsih_free_chain_buffers leaves them. A stale link would be followed when the request is
  // freed.
  u8 *psge = (u8 *)pReq + 48;
  int sgeOffset = 48;
  u8 *prev_chain = nullptr;  // the chain element that points at the buffer being filled
  int prev_chain_idx = -1;
  for (;;) {
    // If req_sz were 128 and an entry 8 bytes, the request frame would have (128 - 48) / 8 = 10
    // slots and a chain buffer 16. Twelve entries would then put nine in the frame, use the tenth
    // slot for the chain element, and leave three for the first chain buffer.
    int numSgeSlots = (ioc->req_sz - sgeOffset) / MPT_SGE_SIZE;
    // When the entries fill the buffer exactly they still count as fitting, so no chain element is
    // spent on an empty buffer.
    bool fits = sges_left <= numSgeSlots;  // decided before any entry of this buffer is written
    int numSgeThisFrame = fits ? sges_left : numSgeSlots;
    u32 sgflags = (MPI_SGE_FLAGS_SIMPLE_ELEMENT << MPI_SGE_FLAGS_SHIFT) | sgdir;
    // Stays null when the loop writes nothing, as when the entries it walks have zero length.
    // Otherwise it points at the entry just before the chain element, whose flag byte must be
    // marked as the last one ahead of the chain.
    u8 *last_written = nullptr;
    // Runs one short of the buffer's share. The remaining slot takes either the final data entry
    // with its end flags or the chain element, and both are written below.
    for (int ii = 0; ii < numSgeThisFrame - 1; ii++) {
      u32 len = sg->dma_length;
      // A zero-length entry uses up a list element but no slot, so sges_left falls while psge and
      // sgeOffset stay where they are.
      if (len) {
        mpt_add_sge(psge, sgflags | len, sg->dma_address);
        last_written = psge;
        psge += MPT_SGE_SIZE;
        sgeOffset += MPT_SGE_SIZE;
      }
      sg = sg_next(sg);
      sges_left--;
    }
    // The final entry is written outside the loop because it carries the end-of-list flags, and it
    // is written even if its length is zero, since the list needs an element to bear those flags.
    if (fits) {
      u32 f = sgflags | ((MPI_SGE_FLAGS_LAST_ELEMENT | MPI_SGE_FLAGS_END_OF_BUFFER | MPI_SGE_FLAGS_END_OF_LIST)
                         << MPI_SGE_FLAGS_SHIFT);
      mpt_add_sge(psge, f | sg->dma_length, sg->dma_address);
      sgeOffset += MPT_SGE_SIZE;
      if (prev_chain) {
        // This was the last buffer, so the element pointing at it is now given its real length in
        // bytes, with a next-chain offset of 0 because no further chain element follows in it.
        mpt_add_chain(prev_chain, 0, (u16)sgeOffset, ioc->ChainBufferDMA + prev_chain_idx * ioc->req_sz);
      } else {
        pReq->chain_offset = 0;
        // Turns the bytes used in the request frame into a count of blocks of 1 << NBShiftFactor
        // bytes, kept to two bits. With a shift of 5, 64 bytes give (63 >> 5) + 1 = 2, while 128
        // bytes give 4, which the mask stores as 0.
        ioc->RequestNB[req_idx] = (u8)((((sgeOffset - 1) >> ioc->NBShiftFactor) + 1) & 0x03);
      }
      return 0;
    }
    // More than fit: the last slot holds a chain element.
    if (last_written) last_written[3] |= MPI_SGE_FLAGS_LAST_ELEMENT;
    if (prev_chain) {
      // The buffer just filled chains onward, so its length covers its own chain element too, and
      // the offset tells where that element sits, counted in 4-byte units: byte 120 becomes 30.
      mpt_add_chain(prev_chain, (u8)(sgeOffset / 4), (u16)(sgeOffset + MPT_SGE_SIZE),
                    ioc->ChainBufferDMA + prev_chain_idx * ioc->req_sz);
    } else {
      // The first chain element lies in the request frame itself, so its position goes into the
      // frame header, again in 4-byte units, and not into an earlier element.
      pReq->chain_offset = (u8)(sgeOffset / 4);
      ioc->RequestNB[req_idx] = (u8)((((sgeOffset - 1) >> ioc->NBShiftFactor) + 1) & 0x03);
    }
    int newIndex = get_chain_buffer(ioc);
    // Buffers taken so far stay linked to the request on failure. The caller must run
    // mptscsih_free_chain_buffers for this index, as mptscsih_qcmd does, or they are lost to the
    // ring.
    if (newIndex < 0) return -1;
    unsigned long flags;
    spin_lock_irqsave(&ioc->FreeQlock, flags);
    // Records ownership in the list that the free routine follows: the first buffer hangs off the
    // request and each later one off the buffer before it.
    if (prev_chain_idx < 0)
      ioc->ReqToChain[req_idx] = newIndex;
    else
      ioc->ChainToChain[prev_chain_idx] = newIndex;
    spin_unlock_irqrestore(&ioc->FreeQlock, flags);
    prev_chain = psge;
    prev_chain_idx = newIndex;
    // The element is completed once the next buffer's size is known.
    mpt_add_chain(prev_chain, 0, 0, ioc->ChainBufferDMA + newIndex * ioc->req_sz);
    // A chain buffer has no header, so its entries start at offset 0 and the whole req_sz bytes
    // are available for them.
    psge = ioc->ChainBuffer + newIndex * ioc->req_sz;
    sgeOffset = 0;
  }
}

// Chain buffers are given back by following the request's links, each to
// the tail of the free list.
void mptscsih_free_chain_buffers(struct mpt_ioc *ioc, int req_idx) {
  // The head link is reset to -1 while the lock is held, so a second call for the same request
  // finds nothing to return and cannot put a buffer on the ring twice.
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  int chain_idx = ioc->ReqToChain[req_idx];
  ioc->ReqToChain[req_idx] = -1;
  // The range test ends the walk at the -1 terminator and also stops at a link outside the buffer
  // array.
  while (chain_idx >= 0 && chain_idx < ioc->num_chain) {
    // The next link must be read before it is cleared, otherwise the rest of the chain would be
    // unreachable.
    int next = ioc->ChainToChain[chain_idx];
    ioc->ChainToChain[chain_idx] = -1;
    // The tail is the first slot after the occupied ones. With num_chain 8, a head of 6 and a
    // count of 3, the slots in use are 6, 7 and 0, and (6 + 3) % 8 = 1 takes the returned buffer.
    int tail = (ioc->chain_free_head + ioc->chain_free_count) % ioc->num_chain;
    ioc->ChainFreeList[tail] = chain_idx;
    ioc->chain_free_count++;
    chain_idx = next;
  }
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
}

namespace {

// The command's buffer mapped and its list built: 0, or -1 (busy).
int add_sge(struct mpt_ioc *ioc, struct scsi_command *SCpnt, struct mpi_scsi_io_request *pReq, int req_idx) {
  // The direction flag is set just for data going to the device; a zero here leaves the entries
  // marked as transfers towards the host.
  u32 sgdir = SCpnt->sc_data_direction == DMA_TO_DEVICE ? (MPI_SGE_FLAGS_HOST_TO_IOC << MPI_SGE_FLAGS_SHIFT) : 0;
  int sges = scsi_dma_map(SCpnt);
  if (sges < 0) return -1;
  // On failure the mapping is undone here, but the chain buffers already linked to the request are
  // left for the caller to give back.
  if (mptscsih_build_sgl(ioc, pReq, req_idx, scsi_sglist(SCpnt), sges, sgdir)) {
    scsi_dma_unmap(SCpnt);
    return -1;
  }
  return 0;
}

// Used by mptscsih_io_done to pick the commands for which a short transfer without sense data on a
// parallel SCSI bus is treated as a soft error. The choice rests on the opcode in the first CDB
// byte.
bool is_read_like(const u8 *cdb) {
  switch (cdb[0]) {
    case 0x08:  // READ(6)
      return true;
    case 0x88:  // READ(16)
      return !(cdb[1] & 1);
    case 0x28:  // READ(10)
    case 0xa8:  // READ(12)
    case 0x2f:  // VERIFY
    case 0x8f:  // VERIFY(16)
      return true;
    default:
      return false;
  }
}

// This just logs the mismatch. The callers change the result or the sense data themselves.
void warn_erratum(struct mpt_ioc *ioc, struct scsi_command *sc, u32 xfer) {
  printk(KERN_WARNING "mptscsih: %s: 53C1030 Data Underrun: [%d:%d:%d:%llu] Errata-10 buffer length=%d xfer_cnt=%d\n",
         ioc->name, sc->device->host->host_no, sc->device->channel, sc->device->id,
         (unsigned long long)sc->device->lun, scsi_bufflen(sc), xfer);
}

} // namespace

// A look without a claim: the slot keeps its command. The lock is dropped before returning, so
// another path may finish the command while the caller still holds the pointer.
struct scsi_command *mptscsih_get_scsi_lookup(struct mpt_ioc *ioc, int i) {
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  struct scsi_command *sc = ioc->ScsiLookup[i];
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  return sc;
}

// ---- queueing -------------------------------------------------------------------------------------------

int mptscsih_qcmd(struct scsi_command *SCpnt) {
  // Builds the request in place in a message frame and posts it. Each early exit returns the
  // host-busy code without calling scsi_done, so the midlayer keeps the command and can queue it
  // again.
  struct scsi_host *sh = SCpnt->device->host;
  struct mpt_scsi_host *hd = mpt_shost_priv(sh);
  struct mpt_ioc *ioc = hd->ioc;
  if (ioc->taskmgmt_quiesce_io) return SCSI_MLQUEUE_HOST_BUSY;
  auto *vdevice = (struct mpt_device *)SCpnt->device->hostdata;
  struct mpt_target *vt = vdevice ? vdevice->vtarget : nullptr;
  auto *pScsiReq = (struct mpi_scsi_io_request *)mpt_get_msg_frame(ioc->DoneCtx, ioc);
  if (!pScsiReq) return SCSI_MLQUEUE_HOST_BUSY;
  // The index ties together everything that belongs to this request: its lookup slot, its sense
  // buffer, its first chain link and the low 16 bits of the message context.
  int my_idx = mpt_req_idx(ioc, pScsiReq);
  // Other directions fall into the last branch with a length of 0, so the buffer is neither mapped
  // nor described to the controller.
  u32 datalen, scsidir;
  if (SCpnt->sc_data_direction == DMA_FROM_DEVICE) {
    datalen = scsi_bufflen(SCpnt);
    scsidir = MPI_SCSIIO_CONTROL_READ;
  } else if (SCpnt->sc_data_direction == DMA_TO_DEVICE) {
    datalen = scsi_bufflen(SCpnt);
    scsidir = MPI_SCSIIO_CONTROL_WRITE;
  } else {
    datalen = 0;
    scsidir = MPI_SCSIIO_CONTROL_NODATATRANSFER;
  }
  u32 scsictl;
  // Tagged queueing needs the agreement of both sides: the target's flag and the device's own
  // support. If either is missing the command goes out untagged.
  if (vt && (vt->tflags & MPT_TARGET_FLAGS_Q_YES) && SCpnt->device->tagged_supported)
    scsictl = scsidir | MPI_SCSIIO_CONTROL_SIMPLEQ;
  else
    scsictl = scsidir | MPI_SCSIIO_CONTROL_UNTAGGED;
  // The context was placed in the frame when it was allocated, and the memset would wipe it.
  // Without restoring it, mptscsih_io_done could not recover the request index. The 48 bytes
  // cleared are the header, up to where the scatter-gather list begins.
  u32 ctx = pScsiReq->msg_context;
  memset(pScsiReq, 0, 48);
  pScsiReq->msg_context = ctx;
  // A device without target data is addressed by the midlayer's own id and channel, so a command
  // can still be sent before that data is attached.
  pScsiReq->target_id = vt ? vt->id : (u8)SCpnt->device->id;
  pScsiReq->bus = vt ? vt->channel : (u8)SCpnt->device->channel;
  pScsiReq->chain_offset = 0;
  pScsiReq->function = (vt && (vt->tflags & MPT_TARGET_FLAGS_RAID_COMPONENT)) ? MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH
                                                                                : MPI_FUNCTION_SCSI_IO_REQUEST;
  pScsiReq->cdb_length = (u8)SCpnt->cmd_len;
  pScsiReq->sense_buffer_length = MPT_SENSE_BUFFER_ALLOC;
  pScsiReq->msg_flags = 0;
  int_to_scsilun(SCpnt->device->lun, (struct scsi_lun *)pScsiReq->lun);
  pScsiReq->control = scsictl;
  // The CDB field takes at most 16 bytes, and shorter commands leave the zeros from the memset
  // behind them.
  memcpy(pScsiReq->cdb, SCpnt->cmnd, SCpnt->cmd_len < 16 ? SCpnt->cmd_len : 16);
  pScsiReq->data_length = datalen;
  // Each request index has a fixed slice of the shared sense pool: index 3 starts 3 *
  // MPT_SENSE_BUFFER_ALLOC bytes in. The completion handler works out the same offset to read the
  // sense data back.
  pScsiReq->sense_buffer_low_addr = ioc->sense_buf_low_dma + (u32)my_idx * MPT_SENSE_BUFFER_ALLOC;
  if (!datalen) {
    // A command without data still gets one list element, with a length of zero and an address of
    // all ones that points at no buffer.
    mpt_add_sge(pScsiReq->sge, MPT_SGE_FLAGS_SSIMPLE_READ | 0, 0xffffffffu);
  } else if (add_sge(ioc, SCpnt, pScsiReq, my_idx)) {
    // The chain buffers go back before the frame. Once the frame is free, another command may take
    // the same index and record its own chain link there.
    mptscsih_free_chain_buffers(ioc, my_idx);
    mpt_free_msg_frame(ioc, pScsiReq);
    return SCSI_MLQUEUE_HOST_BUSY;
  }
  // Both the back-pointer and the lookup entry must be in place before the frame is posted,
  // because the completion can run on another processor straight away and needs the two of them to
  // accept the command.
  SCpnt->SCp[0] = (unsigned long)pScsiReq;
  set_scsi_lookup(ioc, my_idx, SCpnt);
  mpt_put_msg_frame(ioc->DoneCtx, ioc, pScsiReq);
  return 0;
}

// ---- completion ---------------------------------------------------------------------------------------------

int mptscsih_io_done(struct mpt_ioc *ioc, void *mf, void *mr) {
  // The reply is optional, while the request frame supplies the index. Returns of 0 leave the
  // lookup table and chain buffers untouched; returns of 1 come after the chain buffers of this
  // index have been given back.
  auto *req = (struct mpi_scsi_io_request *)mf;
  u32 ctx = req->msg_context;
  // A frame bearing the freed marker belongs to no live request, so a late completion for it is
  // dropped before its context is used as an index.
  if (ctx == MPT_FREED_MARKER) return 0;
  int req_idx = (int)(ctx & 0xffff);
  if (req_idx >= ioc->req_depth) return 0;
  auto *reply = (struct mpi_scsi_io_reply *)mr;
  // The reply must name the same request as the frame; otherwise its status would be applied to
  // someone else's command.
  if (reply && (int)(reply->msg_context & 0xffff) != req_idx) return 0;
  // This is the claim on the command. If a flush got here first the slot is already null and the
  // command has been finished there.
  struct scsi_command *sc = getclear_scsi_lookup(ioc, req_idx);
  if (!sc) {
    if (req->function == MPI_FUNCTION_SCSI_IO_REQUEST)
      printk(KERN_ERR "mptscsih: %s: ERROR - NULL ScsiCmd ptr!\n", ioc->name);
    mptscsih_free_chain_buffers(ioc, req_idx);
    return 1;
  }
  // SCp[0] names the frame that the command was posted in and is zeroed when the command finishes,
  // so a mismatch means that this completion does not speak for the command.
  if ((void *)sc->SCp[0] != mf) {
    mptscsih_free_chain_buffers(ioc, req_idx);
    return 1;
  }
  auto *vdevice = (struct mpt_device *)sc->device->hostdata;
  // For a SAS target already marked deleted the reply is not examined at all: the command ends as
  // not connected, though its mapping and chain buffers are still released below.
  if (ioc->bus_type == SAS && vdevice && vdevice->vtarget && vdevice->vtarget->deleted) {
    sc->result = DID_NO_CONNECT << 16;
    goto out_unmap;
  }
  // With no reply frame this stands as the final result, meaning success with a SCSI status of
  // zero.
  sc->result = DID_OK << 16;
  if (reply) {
    u16 status = reply->ioc_status & MPI_IOCSTATUS_MASK;
    u8 scsi_state = reply->scsi_state;
    u8 scsi_status = reply->scsi_status;
    u32 xfer_cnt = reply->transfer_count;
    // The residual is what was not moved: 4096 bytes asked for and 512 transferred leaves 3584.
    scsi_set_resid(sc, scsi_bufflen(sc) - xfer_cnt);
    u32 log_info = reply->ioc_log_info;
    // A device that answers busy, reservation conflict or task set full moves no data, so the
    // underrun is expected. Treating it as success lets the SCSI status reach the midlayer and not
    // be replaced by a soft error.
    if (status == MPI_IOCSTATUS_SCSI_DATA_UNDERRUN && xfer_cnt == 0 &&
        (scsi_status == SAM_STAT_BUSY || scsi_status == SAM_STAT_RESERVATION_CONFLICT ||
         scsi_status == SAM_STAT_TASK_SET_FULL)) {
      status = MPI_IOCSTATUS_SUCCESS;
    }
    // The controller wrote the sense data into this request's slice of the pool. It must be copied
    // out now, as the slice is used again by the next request with the same index.
    if (scsi_state & MPI_SCSI_STATE_AUTOSENSE_VALID) {
      u8 *sense = ioc->sense_buf_pool + req_idx * MPT_SENSE_BUFFER_ALLOC;
      memcpy(sc->sense_buffer, sense, MPT_SENSE_BUFFER_ALLOC);
    }
    if ((scsi_state & MPI_SCSI_STATE_RESPONSE_INFO_VALID) && reply->response_info)
      printk(KERN_INFO "mptscsih: %s: [%d:%d:%d:%llu] FCP_ResponseInfo=%08xh\n", ioc->name,
             sc->device->host->host_no, sc->device->channel, sc->device->id, (unsigned long long)sc->device->lun,
             reply->response_info);
    switch (status) {
      case MPI_IOCSTATUS_BUSY:
      case MPI_IOCSTATUS_INSUFFICIENT_RESOURCES:
        // The value is a SCSI status in the low byte, not a host code, so it is not shifted by 16
        // like its neighbours.
        sc->result = SAM_STAT_BUSY;
        break;
      case MPI_IOCSTATUS_SCSI_INVALID_BUS:
      case MPI_IOCSTATUS_SCSI_INVALID_TARGETID:
        sc->result = DID_BAD_TARGET << 16;
        break;
      case MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE:
        // On Fibre Channel the command is requeued, since a missing device may come back after the
        // link settles; on the other buses it fails as not connected.
        sc->result = ioc->bus_type == FC ? DID_REQUEUE << 16 : DID_NO_CONNECT << 16;
        if (vdevice && vdevice->vtarget) vdevice->vtarget->tflags &= (u8)~MPT_TARGET_FLAGS_LED_ON;
        break;
      case MPI_IOCSTATUS_SCSI_IOC_TERMINATED:
        // Just the upper half of the log word is compared, so 0x31110d00 matches and 0x31120000
        // does not.
        if (ioc->bus_type == SAS && (log_info & 0xffff0000u) == 0x31110000u) {  // a nexus loss
          sc->result = DID_TRANSPORT_DISRUPTED << 16;
          break;
        }
        if (ioc->bus_type == FC) {
          sc->result = DID_ERROR << 16;
          break;
        }
        // Reached on parallel SCSI, and on SAS when the log word did not match: the command is
        // reported as reset.
        [[fallthrough]];
      case MPI_IOCSTATUS_SCSI_TASK_TERMINATED:
        sc->result = DID_RESET << 16;
        break;
      case MPI_IOCSTATUS_SCSI_EXT_TERMINATED:
        sc->result = ioc->bus_type == FC ? DID_ERROR << 16 : DID_RESET << 16;
        break;
      case MPI_IOCSTATUS_SCSI_RESIDUAL_MISMATCH:
        // A transfer is accepted despite the mismatch if something moved and it reached the
        // command's own minimum. With an underflow of 512, 1024 bytes pass and 256 become a soft
        // error.
        if (xfer_cnt == 0 || xfer_cnt < sc->underflow)
          sc->result = DID_SOFT_ERROR << 16;
        else
          sc->result = (DID_OK << 16) | scsi_status;
        break;
      case MPI_IOCSTATUS_SCSI_DATA_UNDERRUN:
        sc->result = (DID_OK << 16) | scsi_status;
        // With valid sense data the status and sense speak for themselves. Without it the tests
        // run in rising priority, each able to overwrite the result before it, so the state flags
        // at the end win over the byte counts.
        if (!(scsi_state & MPI_SCSI_STATE_AUTOSENSE_VALID)) {
          if (ioc->bus_type == SPI && is_read_like(sc->cmnd) && xfer_cnt != scsi_bufflen(sc)) {
            warn_erratum(ioc, sc, xfer_cnt);
            sc->result = DID_SOFT_ERROR << 16;
          }
          if (xfer_cnt < sc->underflow)
            sc->result = scsi_status == SAM_STAT_BUSY ? SAM_STAT_BUSY : DID_SOFT_ERROR << 16;
          if (scsi_state & (MPI_SCSI_STATE_AUTOSENSE_FAILED | MPI_SCSI_STATE_NO_SCSI_STATUS))
            sc->result = DID_SOFT_ERROR << 16;
          else if (scsi_state & MPI_SCSI_STATE_TERMINATED)
            sc->result = DID_RESET << 16;
        }
        break;
      case MPI_IOCSTATUS_SCSI_DATA_OVERRUN:
        // The residual worked out above is dropped, because an overrun means the device had at
        // least as much data as the buffer could hold. The status handling is then that of a
        // success.
        scsi_set_resid(sc, 0);
        [[fallthrough]];
      case MPI_IOCSTATUS_SCSI_RECOVERED_ERROR:
      case MPI_IOCSTATUS_SUCCESS:
        sc->result = (DID_OK << 16) | scsi_status;
        if (scsi_state & MPI_SCSI_STATE_AUTOSENSE_VALID) {
          // The 53C1030 can report a medium error's residue wrongly: a
          // short transfer behind a deferred error is made a medium error.
          u8 *sb = sc->sense_buffer;
          // Bit 0x20 of byte 2 is the incorrect-length indicator in fixed-format sense data, and
          // bytes 3 to 6 are its information field, high byte first.
          if (ioc->bus_type == SPI && (sb[2] & 0x20)) {
            u32 info = ((u32)sb[3] << 24) | ((u32)sb[4] << 16) | ((u32)sb[5] << 8) | sb[6];
            // When the top bit of the field is clear, moved and missing bytes must add up to the
            // request: 3584 + 512 matches a 4096-byte buffer, while 3584 + 0 does not. With the
            // top bit set the field is a negative difference and cannot be added, so a full
            // transfer is required instead.
            bool bad = (sb[3] & 0x80) ? xfer_cnt != scsi_bufflen(sc) : xfer_cnt + info != scsi_bufflen(sc);
            if (bad) {
              sb[2] = MEDIUM_ERROR;
              sb[12] = 0xff;
              sb[13] = 0xff;
              warn_erratum(ioc, sc, xfer_cnt);
            }
          }
        } else if (scsi_state & (MPI_SCSI_STATE_AUTOSENSE_FAILED | MPI_SCSI_STATE_NO_SCSI_STATUS)) {
          sc->result = DID_SOFT_ERROR << 16;
        } else if (scsi_state & MPI_SCSI_STATE_TERMINATED) {
          sc->result = DID_RESET << 16;
        }
        break;
      default:
        // A controller status not listed above is reported as a soft error, which the midlayer may
        // retry.
        sc->result = DID_SOFT_ERROR << 16;
        break;
    }
  }
out_unmap:
  // The unmapping and the zeroing of SCp[0] come before scsi_done, because that call hands the
  // command back and it must not be touched afterwards. The chain buffers are released by index,
  // so they can follow it.
  scsi_dma_unmap(sc);
  sc->SCp[0] = 0;
  sc->scsi_done(sc);
  mptscsih_free_chain_buffers(ioc, req_idx);
  return 1;
}

// Finishes the commands in the lookup table with a reset result. Each is claimed through
// getclear_scsi_lookup, so a completion running at the same time cannot finish it a second time.
// It is used before a controller reset and by the host reset handler.
void mptscsih_flush_running_cmds(struct mpt_scsi_host *hd) {
  struct mpt_ioc *ioc = hd->ioc;
  // The table pointer becomes null once mptscsih_remove has detached it, and then there is nothing
  // to flush.
  if (!ioc->ScsiLookup) return;
  for (int ii = 0; ii < ioc->req_depth; ii++) {
    struct scsi_command *sc = getclear_scsi_lookup(ioc, ii);
    if (!sc) continue;
    void *mf = mpt_index_to_mf(ioc, ii);
    // As in mptscsih_qcmd, the chain buffers go first, while the index still belongs to this
    // request.
    mptscsih_free_chain_buffers(ioc, ii);
    mpt_free_msg_frame(ioc, mf);
    if ((void *)sc->SCp[0] != mf) continue;
    scsi_dma_unmap(sc);
    sc->SCp[0] = 0;
    sc->result = DID_RESET << 16;
    sc->scsi_done(sc);
  }
}

// For callers that hold just the controller; without an attached SCSI host there are no commands
// to flush.
void mptscsih_flush_running_cmds_of(struct mpt_ioc *ioc) {
  if (ioc->sh) mptscsih_flush_running_cmds(mpt_shost_priv(ioc->sh));
}

// ---- task management ---------------------------------------------------------------------------------------

void mptscsih_taskmgmt_response_code(struct mpt_ioc *ioc, u8 response_code) {
  // This just logs. The value does not affect the outcome, which mptscsih_IssueTaskMgmt takes from
  // the reply's status and termination count.
  const char *desc;
  switch (response_code) {
    case 0x00: desc = "The task completed."; break;
    case 0x02: desc = "The IOC received an invalid frame status."; break;
    case 0x04: desc = "The task type is not supported."; break;
    case 0x05: desc = "The requested task failed."; break;
    case 0x08: desc = "The task completed successfully."; break;
    case 0x09: desc = "The LUN request is invalid."; break;
    case 0x80: desc = "The task is in the IOC queue and has not been sent to target."; break;
    default: desc = "unknown"; break;
  }
  printk(KERN_INFO "mptscsih: %s: Response Code(0x%08x): F/W: %s\n", ioc->name, response_code, desc);
}

// The answering half of mptscsih_IssueTaskMgmt: it copies the reply into the shared block, since
// the waiter reads it there later, and then wakes the waiter.
int mptscsih_taskmgmt_complete(struct mpt_ioc *ioc, void *, void *mr) {
  struct mpt_mgmt *m = &ioc->taskmgmt_cmds;
  m->status |= MPT_MGMT_STATUS_COMMAND_GOOD;
  if (mr) {
    auto *r = (struct mpi_reply_header *)mr;
    // The message length counts 32-bit words, so 5 means 20 bytes. The clamp keeps a longer reply
    // from running past the block.
    unsigned int sz = 4u * r->msg_length;
    if (sz > sizeof(m->reply)) sz = sizeof(m->reply);
    memcpy(m->reply, mr, sz);
    m->status |= MPT_MGMT_STATUS_RF_VALID;
  }
  // Once an issuer has timed out it has zeroed the status, so a late reply neither signals the
  // completion nor clears the in-progress flag, which may by then belong to another request.
  if (m->status & MPT_MGMT_STATUS_PENDING) {
    mpt_clear_taskmgmt_in_progress_flag(ioc);
    m->status &= ~MPT_MGMT_STATUS_PENDING;
    complete(&m->done);
  }
  return 1;
}

// Sends one task management request and sleeps for the answer, with the timeout given in seconds.
// It returns 0 or FAILED, so callers compare with 0 and not with SUCCESS. It may reset the
// controller and must be called where sleeping is allowed.
int mptscsih_IssueTaskMgmt(struct mpt_scsi_host *hd, u8 type, u8 channel, u8 id, u64 lun, int ctx2abort,
                           unsigned long timeout) {
  struct mpt_ioc *ioc = hd->ioc;
  u32 ioc_raw_state = mpt_GetIocState(ioc, 0);
  if ((ioc_raw_state & MPI_IOC_STATE_MASK) != MPI_IOC_STATE_OPERATIONAL) {
    printk(KERN_WARNING "mptscsih: %s: TaskMgmt type=%x: IOC Not operational (0x%x)!\n", ioc->name, type,
           ioc_raw_state);
    printk(KERN_WARNING "mptscsih: %s: Issuing HardReset from %s!!\n", ioc->name, "mptscsih_IssueTaskMgmt");
    if (mpt_HardResetHandler(ioc, CAN_SLEEP) < 0)
      printk(KERN_WARNING "mptscsih: %s: TaskMgmt HardReset FAILED!!\n", ioc->name);
    return 0;
  }
  // Both the capability bit and message version 0x0105 or later are needed for the high-priority
  // queue. Otherwise the request goes through the doorbell handshake, which is why a doorbell
  // already in use ends the attempt below.
  bool hi_pri = (ioc->facts.IOCCapabilities & MPI_IOCFACTS_CAPABILITY_HIGH_PRI_Q) && ioc->facts.MsgVersion >= 0x0105;
  if (!hi_pri && (ioc_raw_state & MPI_DOORBELL_ACTIVE)) {
    printk(KERN_WARNING "mptscsih: %s: TaskMgmt type=%x: ioc_state: DOORBELL_ACTIVE (0x%x)!\n", ioc->name,
           type, ioc_raw_state);
    return FAILED;
  }
  struct mpt_mgmt *m = &ioc->taskmgmt_cmds;
  // The mutex guards the single task management block, held from here until its status and reply
  // have been read.
  mutex_lock(&m->mutex);
  int retval = FAILED;
  if (mpt_set_taskmgmt_in_progress_flag(ioc)) {
    mutex_unlock(&m->mutex);
    return FAILED;
  }
  auto *pScsiTm = (struct mpi_task_mgmt_request *)mpt_get_msg_frame(ioc->TaskCtx, ioc);
  if (!pScsiTm) {
    mpt_clear_taskmgmt_in_progress_flag(ioc);
    mutex_unlock(&m->mutex);
    return FAILED;
  }
  u32 ctx = pScsiTm->msg_context;
  memset(pScsiTm, 0, sizeof(*pScsiTm));
  pScsiTm->msg_context = ctx;
  pScsiTm->target_id = id;
  pScsiTm->bus = channel;
  pScsiTm->function = MPI_FUNCTION_SCSI_TASK_MGMT;
  pScsiTm->task_type = type;
  pScsiTm->msg_flags = type == MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS ? MPI_SCSITASKMGMT_MSGFLAGS_LIPRESET_RESET_OPTION : 0;
  int_to_scsilun(lun, (struct scsi_lun *)pScsiTm->lun);
  // Names the request to abort by its message context. The reset types pass 0.
  pScsiTm->task_msg_context = (u32)ctx2abort;
  memset(m->reply, 0, sizeof(m->reply));
  // The pending state and the fresh completion must be set before the frame is sent. A quick reply
  // would otherwise find nothing pending, and the waiter would sleep through its full timeout.
  m->status = MPT_MGMT_STATUS_PENDING;
  reinit_completion(&m->done);
  if (hi_pri) {
    mpt_put_msg_frame_hi_pri(ioc->TaskCtx, ioc, pScsiTm);
  } else if (mpt_send_handshake_request(ioc->TaskCtx, ioc, sizeof(*pScsiTm), (u32 *)pScsiTm, CAN_SLEEP)) {
    // A failed send means no completion will come, so the frame, the in-progress flag and the
    // block are all released here. On the normal path the flag is cleared by
    // mptscsih_taskmgmt_complete.
    mpt_free_msg_frame(ioc, pScsiTm);
    mpt_clear_taskmgmt_in_progress_flag(ioc);
    m->status = 0;
    mutex_unlock(&m->mutex);
    return FAILED;
  }
  // The return value is not needed: the status bits tell a reply from a timeout or an intervening
  // reset.
  wait_for_completion_timeout(&m->done, timeout * HZ);
  if (!(m->status & MPT_MGMT_STATUS_COMMAND_GOOD)) {
    mpt_clear_taskmgmt_in_progress_flag(ioc);
    // Read before the status is zeroed, as it decides whether another reset is needed. The mutex
    // is dropped before that reset, which therefore does not run with the block locked.
    bool did_reset = m->status & MPT_MGMT_STATUS_DID_IOCRESET;
    m->status = 0;
    mutex_unlock(&m->mutex);
    // The frame is the request's own either way: an IOC reset that
    // completed the block gave back none of it.
    mpt_free_msg_frame(ioc, pScsiTm);
    if (!did_reset) {
      printk(KERN_WARNING "mptscsih: %s: Issuing Reset from %s!! doorbell=0x%08x\n", ioc->name,
             "mptscsih_IssueTaskMgmt", mpt_GetIocState(ioc, 0));
      // On SAS the hard reset is called directly; the other buses go through the handler that
      // covers both soft and hard resets.
      if (ioc->bus_type == SAS)
        mpt_HardResetHandler(ioc, CAN_SLEEP);
      else
        mpt_Soft_Hard_ResetHandler(ioc, CAN_SLEEP);
    }
    return FAILED;
  }
  // A completion that brought no reply frame proves nothing about the outcome, so retval keeps its
  // initial FAILED.
  if (m->status & MPT_MGMT_STATUS_RF_VALID) {
    auto *r = (struct mpi_task_mgmt_reply *)m->reply;
    u16 iocstatus = r->ioc_status & MPI_IOCSTATUS_MASK;
    if (ioc->facts.MsgVersion >= 0x0105 && r->response_code) mptscsih_taskmgmt_response_code(ioc, r->response_code);
    // A successful status answers for every type; otherwise an abort
    // stands on its termination count and the others on a terminated status.
    if (iocstatus == MPI_IOCSTATUS_SUCCESS)
      retval = 0;
    else if (type == MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK)
      retval = r->termination_count == 1 ? 0 : FAILED;
    else if (iocstatus == MPI_IOCSTATUS_SCSI_TASK_TERMINATED || iocstatus == MPI_IOCSTATUS_SCSI_IOC_TERMINATED)
      retval = 0;
  }
  m->status = 0;
  mutex_unlock(&m->mutex);
  return retval;
}

namespace {
// Seconds to wait for a task management reply: 30 on SAS, 40 on Fibre Channel and 10 otherwise.
unsigned long tm_timeout(struct mpt_ioc *ioc) { return ioc->bus_type == SAS ? 30 : ioc->bus_type == FC ? 40 : 10; }
} // namespace

// Asks the controller to abort one command and judges the outcome by the lookup table, not by the
// reply.
int mptscsih_abort(struct scsi_command *SCpnt) {
  struct mpt_scsi_host *hd = SCpnt->device->host ? mpt_shost_priv(SCpnt->device->host) : nullptr;
  if (!hd || !hd->ioc) {
    SCpnt->result = DID_RESET << 16;
    SCpnt->scsi_done(SCpnt);
    printk(KERN_ERR "mptscsih: task abort: can't locate host! (sc=%p)\n", SCpnt);
    return FAILED;
  }
  struct mpt_ioc *ioc = hd->ioc;
  printk(KERN_INFO "mptscsih: %s: attempting task abort! (sc=%p)\n", ioc->name, SCpnt);
  scsi_print_command(SCpnt);
  int retval = SUCCESS;
  auto *vdevice = (struct mpt_device *)SCpnt->device->hostdata;
  if (!vdevice || !vdevice->vtarget) {
    SCpnt->result = DID_NO_CONNECT << 16;
    SCpnt->scsi_done(SCpnt);
    goto out;
  }
  // No abort is sent for RAID components or volumes; reporting failure lets the error handler move
  // on to a stronger step.
  if ((vdevice->vtarget->tflags & MPT_TARGET_FLAGS_RAID_COMPONENT) || vdevice->vtarget->raidVolume) {
    SCpnt->result = DID_RESET << 16;
    retval = FAILED;
    goto out;
  }
  {
    int scpnt_idx = scsi_lookup_index(ioc, SCpnt);
    // The command has left the table, so another path has already claimed it and there is nothing
    // to abort.
    if (scpnt_idx < 0) {
      SCpnt->result = DID_RESET << 16;
      goto out;
    }
    auto *mf = (struct mpi_msg_header *)mpt_index_to_mf(ioc, scpnt_idx);
    // The context stored in the command's own frame is how the controller recognises the request
    // to abort.
    int ctx2abort = (int)mf->msg_context;
    mptscsih_IssueTaskMgmt(hd, MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, vdevice->vtarget->channel,
                           vdevice->vtarget->id, vdevice->lun, ctx2abort, tm_timeout(ioc));
    // The return of the call above is ignored on purpose of this test: if the command still sits
    // at the same index nobody has finished it, and the abort failed. If its completion or a reset
    // flush has cleared the slot, the abort succeeded.
    retval = scsi_lookup_index(ioc, SCpnt) == scpnt_idx ? FAILED : SUCCESS;
  }
out:
  printk(KERN_INFO "mptscsih: %s: task abort: %s (rv=%04x) (sc=%p)\n", ioc->name,
         retval == SUCCESS ? "SUCCESS" : "FAILED", retval, SCpnt);
  return retval;
}

// Resets the whole target, not one logical unit, so the LUN and the context are passed as 0. A
// device without target data, or a RAID component, is refused and reported as FAILED.
int mptscsih_dev_reset(struct scsi_command *SCpnt) {
  struct mpt_scsi_host *hd = SCpnt->device->host ? mpt_shost_priv(SCpnt->device->host) : nullptr;
  if (!hd || !hd->ioc) {
    printk(KERN_ERR "mptscsih: target reset: Can't locate host! (sc=%p)\n", SCpnt);
    return FAILED;
  }
  struct mpt_ioc *ioc = hd->ioc;
  printk(KERN_INFO "mptscsih: %s: attempting target reset! (sc=%p)\n", ioc->name, SCpnt);
  scsi_print_command(SCpnt);
  int retval;
  auto *vdevice = (struct mpt_device *)SCpnt->device->hostdata;
  if (!vdevice || !vdevice->vtarget || (vdevice->vtarget->tflags & MPT_TARGET_FLAGS_RAID_COMPONENT)) {
    retval = -1;
  } else {
    retval = mptscsih_IssueTaskMgmt(hd, MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET, vdevice->vtarget->channel,
                                    vdevice->vtarget->id, 0, 0, tm_timeout(ioc));
  }
  printk(KERN_INFO "mptscsih: %s: target reset: %s (sc=%p)\n", ioc->name, retval == 0 ? "SUCCESS" : "FAILED", SCpnt);
  return retval == 0 ? SUCCESS : FAILED;
}

// Needs just a channel, so it can go ahead without target data by using the device's own channel
// number. The target id and LUN are passed as 0.
int mptscsih_bus_reset(struct scsi_command *SCpnt) {
  struct mpt_scsi_host *hd = SCpnt->device->host ? mpt_shost_priv(SCpnt->device->host) : nullptr;
  if (!hd || !hd->ioc) {
    printk(KERN_ERR "mptscsih: bus reset: Can't locate host! (sc=%p)\n", SCpnt);
    return FAILED;
  }
  struct mpt_ioc *ioc = hd->ioc;
  printk(KERN_INFO "mptscsih: %s: attempting bus reset! (sc=%p)\n", ioc->name, SCpnt);
  scsi_print_command(SCpnt);
  auto *vdevice = (struct mpt_device *)SCpnt->device->hostdata;
  u8 channel = vdevice && vdevice->vtarget ? vdevice->vtarget->channel : (u8)SCpnt->device->channel;
  int retval = mptscsih_IssueTaskMgmt(hd, MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS, channel, 0, 0, 0, tm_timeout(ioc));
  printk(KERN_INFO "mptscsih: %s: bus reset: %s (sc=%p)\n", ioc->name, retval == 0 ? "SUCCESS" : "FAILED", SCpnt);
  return retval == 0 ? SUCCESS : FAILED;
}

// The last resort of the error handler. Outstanding commands are finished with a reset result
// first, while their frames and chain buffers are still known; then the controller is reset. A
// negative return from the reset counts as failure.
int mptscsih_host_reset(struct scsi_command *SCpnt) {
  struct mpt_scsi_host *hd = SCpnt->device->host ? mpt_shost_priv(SCpnt->device->host) : nullptr;
  if (!hd || !hd->ioc) {
    printk(KERN_ERR "mptscsih: host reset: Can't locate host! (sc=%p)\n", SCpnt);
    return FAILED;
  }
  struct mpt_ioc *ioc = hd->ioc;
  printk(KERN_INFO "mptscsih: %s: attempting host reset! (sc=%p)\n", ioc->name, SCpnt);
  mptscsih_flush_running_cmds(hd);
  int retval = mpt_Soft_Hard_ResetHandler(ioc, CAN_SLEEP);
  int status = retval < 0 ? FAILED : SUCCESS;
  printk(KERN_INFO "mptscsih: %s: host reset: %s (sc=%p)\n", ioc->name, status == SUCCESS ? "SUCCESS" : "FAILED",
         SCpnt);
  return status;
}

// Called by phase around a controller reset. Commands are flushed before it, and a waiting
// internal command is released after it. Without an attached SCSI host there is nothing to do.
int mptscsih_ioc_reset(struct mpt_ioc *ioc, int reset_phase) {
  if (!ioc->sh) return 1;
  struct mpt_scsi_host *hd = mpt_shost_priv(ioc->sh);
  switch (reset_phase) {
    case MPT_IOC_PRE_RESET:
      mptscsih_flush_running_cmds(hd);
      break;
    case MPT_IOC_POST_RESET:
      if (ioc->internal_cmds.status & MPT_MGMT_STATUS_PENDING) {
        // The waiter in mptscsih_do_cmd sees this bit without the good bit, so it reports a reset
        // result and does not start another reset of its own.
        ioc->internal_cmds.status |= MPT_MGMT_STATUS_DID_IOCRESET;
        ioc->internal_cmds.status &= ~MPT_MGMT_STATUS_PENDING;
        complete(&ioc->internal_cmds.done);
      }
      break;
    default:
      break;
  }
  return 1;
}

// Just the low byte of the event field holds the event code used here. On parallel SCSI, external
// bus resets and rescans are counted in bus_resets; other events and buses pass through unchanged.
int mptscsih_event_process(struct mpt_ioc *ioc, void *pEvReply) {
  auto *ev = (struct mpi_event_notification_reply *)pEvReply;
  u32 event = ev->event & 0xff;
  if ((event == MPI_EVENT_EXT_BUS_RESET || event == MPI_EVENT_RESCAN) && ioc->bus_type == SPI) ioc->bus_resets++;
  return 1;
}

// ---- internal commands ----------------------------------------------------------------------------------

int mptscsih_scandv_complete(struct mpt_ioc *ioc, void *req, void *reply) {
  // Reduces the reply to an internal command to one MPT_SCANDV code in the shared block, where
  // mptscsih_do_cmd reads it after waking. Without a reply frame the code stays good.
  struct mpt_mgmt *m = &ioc->internal_cmds;
  m->status |= MPT_MGMT_STATUS_COMMAND_GOOD;
  m->completion_code = MPT_SCANDV_GOOD;
  if (reply) {
    auto *r = (struct mpi_scsi_io_reply *)reply;
    m->status |= MPT_MGMT_STATUS_RF_VALID;
    unsigned int sz = 4u * r->msg_length;
    if (sz > sizeof(m->reply)) sz = sizeof(m->reply);
    memcpy(m->reply, reply, sz);
    u16 status = r->ioc_status & MPI_IOCSTATUS_MASK;
    u8 fn = r->function;
    switch (status) {
      case MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE:
        m->completion_code = MPT_SCANDV_SELECTION_TIMEOUT;
        break;
      case MPI_IOCSTATUS_SCSI_IO_DATA_ERROR:
      case MPI_IOCSTATUS_SCSI_TASK_TERMINATED:
      case MPI_IOCSTATUS_SCSI_IOC_TERMINATED:
      case MPI_IOCSTATUS_SCSI_EXT_TERMINATED:
        m->completion_code = MPT_SCANDV_DID_RESET;
        break;
      case MPI_IOCSTATUS_BUSY:
      case MPI_IOCSTATUS_INSUFFICIENT_RESOURCES:
        m->completion_code = MPT_SCANDV_BUSY;
        break;
      case MPI_IOCSTATUS_SCSI_DATA_UNDERRUN:
      case MPI_IOCSTATUS_SCSI_RECOVERED_ERROR:
      case MPI_IOCSTATUS_SUCCESS:
        // The function code decides how the reply is read: configuration and RAID action replies
        // do not carry SCSI state and status, so those fields are consulted just for the remaining
        // functions.
        if (fn == MPI_FUNCTION_CONFIG) {
          m->completion_code = MPT_SCANDV_GOOD;
        } else if (fn == MPI_FUNCTION_RAID_ACTION) {
          // The action status is a little-endian 16-bit value at bytes 20 and 21 of the copied
          // reply: bytes 05 00 give 5, which is reported as an error, and 00 00 is good.
          u16 action_status = (u16)(m->reply[20] | (m->reply[21] << 8));
          m->completion_code = action_status ? MPT_SCANDV_SOME_ERROR : MPT_SCANDV_GOOD;
        } else if (r->scsi_state & MPI_SCSI_STATE_AUTOSENSE_VALID) {
          m->completion_code = MPT_SCANDV_SENSE;
        } else if (r->scsi_state & MPI_SCSI_STATE_AUTOSENSE_FAILED) {
          auto *sreq = (struct mpi_scsi_io_request *)req;
          // Opcode 0x12 is INQUIRY. When its automatic sense fetch failed, the code asks for the
          // sense data to be requested separately; other commands are treated as reset.
          m->completion_code = sreq && sreq->cdb[0] == 0x12 ? MPT_SCANDV_ISSUE_SENSE : MPT_SCANDV_DID_RESET;
        } else if (r->scsi_state & (MPI_SCSI_STATE_NO_SCSI_STATUS | MPI_SCSI_STATE_TERMINATED)) {
          m->completion_code = MPT_SCANDV_DID_RESET;
        } else if (r->scsi_status == SAM_STAT_BUSY) {
          m->completion_code = MPT_SCANDV_BUSY;
        } else {
          m->completion_code = MPT_SCANDV_GOOD;
        }
        break;
      case MPI_IOCSTATUS_SCSI_PROTOCOL_ERROR:
        m->completion_code =
            (r->scsi_state & MPI_SCSI_STATE_TERMINATED) ? MPT_SCANDV_DID_RESET : MPT_SCANDV_SOME_ERROR;
        break;
      default:
        m->completion_code = MPT_SCANDV_SOME_ERROR;
        break;
    }
    if ((fn == MPI_FUNCTION_SCSI_IO_REQUEST || fn == MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH) &&
        (r->scsi_state & MPI_SCSI_STATE_AUTOSENSE_VALID) && req) {
      int idx = mpt_req_idx(ioc, req);
      // The reported sense length is clamped to one slice of the pool, so the copy cannot run into
      // the next request's sense data.
      u32 n = r->sense_count < MPT_SENSE_BUFFER_ALLOC ? r->sense_count : MPT_SENSE_BUFFER_ALLOC;
      memcpy(m->sense, ioc->sense_buf_pool + idx * MPT_SENSE_BUFFER_ALLOC, n);
      m->status |= MPT_MGMT_STATUS_SENSE_VALID;
    }
  }
  // As with task management, the waiter is woken just while it is still waiting; after a timeout
  // the status is zero and a late reply signals nobody.
  if (m->status & MPT_MGMT_STATUS_PENDING) {
    m->status &= ~MPT_MGMT_STATUS_PENDING;
    complete(&m->done);
  }
  return 1;
}

// One data-less internal command (SYNCHRONIZE CACHE, TEST UNIT READY),
// untagged; its completion code or a negative error.
int mptscsih_do_cmd(struct mpt_scsi_host *hd, u8 cmd, struct mpt_target *vtarget, u64 lun, int timeout_s) {
  struct mpt_ioc *ioc = hd->ioc;
  unsigned long flags;
  spin_lock_irqsave(&ioc->taskmgmt_lock, flags);
  // This is a snapshot, as the lock is dropped at once. A reset that starts later is handled
  // through mptscsih_ioc_reset, which releases the waiter below.
  bool resetting = ioc->ioc_reset_in_progress;
  spin_unlock_irqrestore(&ioc->taskmgmt_lock, flags);
  if (resetting) return -EBUSY;
  struct mpt_mgmt *m = &ioc->internal_cmds;
  mutex_lock(&m->mutex);
  int ret;
  auto *pScsiReq = (struct mpi_scsi_io_request *)mpt_get_msg_frame(ioc->InternalCtx, ioc);
  if (!pScsiReq) {
    mutex_unlock(&m->mutex);
    return -EBUSY;
  }
  u32 ctx = pScsiReq->msg_context;
  // Clears the 48-byte header and the first 8 bytes of the list area. The context has to be saved
  // around it, as in mptscsih_qcmd.
  memset(pScsiReq, 0, 56);
  pScsiReq->msg_context = ctx;
  pScsiReq->target_id = vtarget->id;
  pScsiReq->bus = vtarget->channel;
  pScsiReq->function = (vtarget->tflags & MPT_TARGET_FLAGS_RAID_COMPONENT) ? MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH
                                                                            : MPI_FUNCTION_SCSI_IO_REQUEST;
  // The CDB length follows the opcode: 0x35, SYNCHRONIZE CACHE(10), takes 10 bytes, and other
  // opcodes are sent as 6-byte commands. Apart from the opcode the CDB stays zero, which for 0x35
  // means the whole medium.
  pScsiReq->cdb_length = cmd == 0x35 ? 10 : 6;
  pScsiReq->sense_buffer_length = MPT_SENSE_BUFFER_ALLOC;
  int_to_scsilun(lun, (struct scsi_lun *)pScsiReq->lun);
  pScsiReq->control = MPI_SCSIIO_CONTROL_READ | MPI_SCSIIO_CONTROL_UNTAGGED;
  pScsiReq->cdb[0] = cmd;
  pScsiReq->sense_buffer_low_addr = ioc->sense_buf_low_dma + (u32)mpt_req_idx(ioc, pScsiReq) * MPT_SENSE_BUFFER_ALLOC;
  mpt_add_sge(pScsiReq->sge, MPT_SGE_FLAGS_SSIMPLE_READ | 0, 0xffffffffu);
  // The block must be armed before the frame is posted, since the reply may arrive before the wait
  // begins.
  m->status = MPT_MGMT_STATUS_PENDING;
  reinit_completion(&m->done);
  mpt_put_msg_frame(ioc->InternalCtx, ioc, pScsiReq);
  wait_for_completion_timeout(&m->done, (unsigned long)timeout_s * HZ);
  if (!(m->status & MPT_MGMT_STATUS_COMMAND_GOOD)) {
    ret = MPT_SCANDV_DID_RESET;
    mpt_free_msg_frame(ioc, pScsiReq);
    // A timeout without a reset means that the controller did not answer, so it is reset here. The
    // status is zeroed first, so the post-reset phase finds no waiter to release, and the mutex is
    // not held during the reset. If a reset was what woke the wait, the shared exit below is
    // enough.
    if (!(m->status & MPT_MGMT_STATUS_DID_IOCRESET)) {
      m->status = 0;
      mutex_unlock(&m->mutex);
      printk(KERN_WARNING "mptscsih: %s: Issuing Reset from %s!! doorbell=0x%08xh cmd=0x%02x\n", ioc->name,
             "mptscsih_do_cmd", mpt_GetIocState(ioc, 0), cmd);
      mpt_Soft_Hard_ResetHandler(ioc, CAN_SLEEP);
      return ret;
    }
  } else {
    ret = m->completion_code;
  }
  m->status = 0;
  mutex_unlock(&m->mutex);
  return ret;
}

// ---- devices and the host ----------------------------------------------------------------------------------

int mptscsih_change_queue_depth(struct scsi_device *sdev, int qdepth) {
  // Caps the wish by bus and device. On parallel SCSI a target without tagged queueing gets 1, a
  // disk with a minSyncFactor of 9 or less gets 64 and the rest get 32; other buses allow the
  // host's can_queue.
  struct mpt_scsi_host *hd = mpt_shost_priv(sdev->host);
  auto *vdevice = (struct mpt_device *)sdev->hostdata;
  struct mpt_target *vt = vdevice ? vdevice->vtarget : nullptr;
  int max_depth;
  if (hd->ioc->bus_type == SPI) {
    if (!vt || !(vt->tflags & MPT_TARGET_FLAGS_Q_YES))
      max_depth = 1;
    else if (sdev->type == TYPE_DISK && vt->minSyncFactor <= 9)
      max_depth = 64;
    else
      max_depth = 32;
  } else {
    max_depth = sdev->host->can_queue;
  }
  // Comes after the bus rules so that it overrides them: a device without tag support gets a depth
  // of 1 on each bus.
  if (!sdev->tagged_supported) max_depth = 1;
  if (qdepth > max_depth) qdepth = max_depth;
  return scsi_change_queue_depth(sdev, qdepth);
}

// Marks the unit as configured, which is what lets mptscsih_slave_destroy flush its cache later.
// The depth of 64 is a request that mptscsih_change_queue_depth may lower, for example to 32 on a
// slower parallel SCSI disk.
int mptscsih_slave_configure(struct scsi_device *sdev) {
  auto *vdevice = (struct mpt_device *)sdev->hostdata;
  if (vdevice) vdevice->configured_lun = 1;
  mptscsih_change_queue_depth(sdev, 64);
  // The argument is a mask, so 511 asks for buffers aligned to 512 bytes.
  if (sdev->request_queue) blk_queue_dma_alignment(sdev->request_queue, 511);
  return 0;
}

void mptscsih_slave_destroy(struct scsi_device *sdev) {
  auto *vdevice = (struct mpt_device *)sdev->hostdata;
  if (!vdevice) return;
  struct mpt_target *vt = vdevice->vtarget;
  struct mpt_scsi_host *hd = mpt_shost_priv(sdev->host);
  // The write cache is flushed just for a configured disk that can still be reached: not a RAID
  // component, not on a deleted target, and behind an active controller. Sending it otherwise
  // could end in a timeout and a controller reset.
  if (vt && vdevice->configured_lun && sdev->type == TYPE_DISK && !(vt->tflags & MPT_TARGET_FLAGS_RAID_COMPONENT) &&
      !vt->deleted && hd->ioc->active)
    mptscsih_do_cmd(hd, 0x35, vt, vdevice->lun, 10);
  if (vt) vt->num_luns--;
  // The pointer is cleared before the memory is freed, so that later readers of hostdata find
  // null, which the queueing and error paths check for. The flush above has to come earlier
  // because it uses the unit's data.
  sdev->hostdata = nullptr;
  kfree(vdevice);
}

// Makes up a geometry from the capacity in sectors. Up to 0x1fffff it uses 64 heads and 32
// sectors: 2048000 / 2048 gives 1000 cylinders. Above that it uses 255 and 63: 4194304 / 16065
// gives 261, the remainder being dropped.
int mptscsih_bios_param(struct scsi_device *, struct bdev *, u64 capacity, int geom[3]) {
  int heads, sectors;
  if (capacity > 0x1fffff) {
    heads = 255;
    sectors = 63;
  } else {
    heads = 64;
    sectors = 32;
  }
  geom[0] = heads;
  geom[1] = sectors;
  geom[2] = (int)(capacity / ((u64)heads * sectors));
  return 0;
}

// The text buffer is allocated on first use and kept with the host, so later calls overwrite the
// text returned earlier. Callers must not free it; mptscsih_remove does.
const char *mptscsih_info(struct scsi_host *SChost) {
  struct mpt_scsi_host *h = mpt_shost_priv(SChost);
  if (!h->info_kbuf) h->info_kbuf = (char *)kzalloc(512, GFP_KERNEL);
  if (!h->info_kbuf) return "";
  int size = 0;
  mpt_print_ioc_summary(h->ioc, h->info_kbuf, &size, 0, 0);
  // The summary may end in a newline, which is cut off so that the caller can place the text in a
  // line of its own.
  if (size > 0 && h->info_kbuf[size - 1] == '\n') h->info_kbuf[size - 1] = 0;
  return h->info_kbuf;
}

// Writes one line in four pieces; MaxQ is req_depth, the number of request indexes and thus the
// bound of the lookup table walks.
int mptscsih_show_info(struct seq_file *m, struct scsi_host *host) {
  struct mpt_ioc *ioc = mpt_shost_priv(host)->ioc;
  seq_printf(m, "%s: %s, ", ioc->name, ioc->prod_name);
  seq_printf(m, "%s%08xh, ", "FwRev=", ioc->facts.FWVersion);
  seq_printf(m, "Ports=%d, ", ioc->facts.NumberOfPorts);
  seq_printf(m, "MaxQ=%d\n", ioc->req_depth);
  return 0;
}

// The PCI remove of a function whose host was added: the host goes, then the rest.
void mptscsih_pci_remove(struct pci_dev *pdev) {
  auto *ioc = (struct mpt_ioc *)dev_get_drvdata(&pdev->dev);
  // Removing the host tears down its devices, which can still send cache flushes through
  // mptscsih_slave_destroy, so it must happen while the controller and its tables are intact.
  if (ioc && ioc->sh) scsi_remove_host(ioc->sh);
  mptscsih_remove(pdev);
}

// Releases what this layer added and then detaches the controller. It must run after the host has
// been removed from the midlayer, and a device without driver data is left alone.
void mptscsih_remove(struct pci_dev *pdev) {
  auto *ioc = (struct mpt_ioc *)dev_get_drvdata(&pdev->dev);
  if (!ioc) return;
  struct scsi_host *host = ioc->sh;
  if (host) {
    struct mpt_scsi_host *hd = mpt_shost_priv(host);
    // The text buffer is reached through the host's private data, so it has to be freed before the
    // host reference is dropped.
    kfree(hd->info_kbuf);
    hd->info_kbuf = nullptr;
  }
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  // The table is unhooked under the lock that guards its slots and freed after the lock is
  // released, so that no holder of the lock is still using it when it goes.
  struct scsi_command **lookup = ioc->ScsiLookup;
  ioc->ScsiLookup = nullptr;
  ioc->sh = nullptr;
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  kfree(lookup);
  if (host) scsi_host_put(host);
  // Comes last, because the steps above still use the controller structure and its lock.
  mpt_detach(pdev);
}

// A deliberate no-op: nothing is flushed or reset by this hook.
void mptscsih_shutdown(struct pci_dev *) {}

// Looks for the address in the cached RAID page: a count in byte 4, then 4-byte entries from byte
// 8 with the id first and the channel second. Without a cached page the answer is 0.
int mptscsih_is_phys_disk(struct mpt_ioc *ioc, u8 channel, u8 id) {
  auto *pg3 = (u8 *)ioc->raid_data.pIocPg3;
  if (!pg3) return 0;
  int n = pg3[4];
  // The count is not relied on alone: an entry must also end within the page's length. A length of
  // 16 admits two entries, ending at bytes 12 and 16, even if the count says more.
  for (int i = 0; i < n && 8 + 4 * i + 4 <= (int)ioc->raid_data.pIocPg3_len; i++) {
    u8 *d = pg3 + 8 + 4 * i;
    if (d[0] == id && d[1] == channel) return 1;
  }
  return 0;
}

// The same search as mptscsih_is_phys_disk, but it returns the disk number from the entry's fourth
// byte. As 0 is a possible number, a missing page or entry is told by a negative error, and
// callers must test the sign.
int mptscsih_raid_id_to_num(struct mpt_ioc *ioc, u8 channel, u8 id) {
  auto *pg3 = (u8 *)ioc->raid_data.pIocPg3;
  if (!pg3) return -ENXIO;
  int n = pg3[4];
  for (int i = 0; i < n && 8 + 4 * i + 4 <= (int)ioc->raid_data.pIocPg3_len; i++) {
    u8 *d = pg3 + 8 + 4 * i;
    if (d[0] == id && d[1] == channel) return d[3];
  }
  return -ENXIO;
}

// ---- host attributes --------------------------------------------------------------------------------------

namespace {
// The attribute callbacks receive the device embedded in the SCSI host, so the host is found by
// stepping back from the member's address. It must not be given another kind of device.
struct mpt_ioc *ioc_of_dev(struct device *dev) {
  struct scsi_host *host = container_of(dev, struct scsi_host, shost_dev);
  return mpt_shost_priv(host)->ioc;
}

// Prints the four bytes in decimal, highest first: 0x01032700 becomes 01.03.39.00.
ssize_t version_fw_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u32 v = ioc_of_dev(dev)->facts.FWVersion;
  return snprintf(buf, PAGE_SIZE, "%02d.%02d.%02d.%02d\n", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff,
                  v & 0xff);
}
// Unlike the firmware version, the bytes are printed in hexadecimal, so 0x01032700 becomes
// 01.03.27.00.
ssize_t version_bios_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u32 v = ioc_of_dev(dev)->biosVersion;
  return snprintf(buf, PAGE_SIZE, "%02x.%02x.%02x.%02x\n", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff,
                  v & 0xff);
}
// Prints the version word in hexadecimal with at least three digits: 0x0105 reads as 105.
ssize_t version_mpi_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%03x\n", ioc_of_dev(dev)->facts.MsgVersion);
}
ssize_t version_product_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", ioc_of_dev(dev)->prod_name);
}
// The trailing h marks the number as hexadecimal, so a value of 45 reads as 2dh.
ssize_t version_nvdata_persistent_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%02xh\n", ioc_of_dev(dev)->nvdata_version_persistent);
}
ssize_t version_nvdata_default_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%02xh\n", ioc_of_dev(dev)->nvdata_version_default);
}
ssize_t board_name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", ioc_of_dev(dev)->board_name);
}
ssize_t board_assembly_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", ioc_of_dev(dev)->board_assembly);
}
ssize_t board_tracer_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", ioc_of_dev(dev)->board_tracer);
}
// Shows io_missing_delay in decimal; the attribute's name is shorter than the field's.
ssize_t io_delay_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%02d\n", ioc_of_dev(dev)->io_missing_delay);
}
ssize_t device_delay_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%02d\n", ioc_of_dev(dev)->device_missing_delay);
}
ssize_t debug_level_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%08xh\n", ioc_of_dev(dev)->debug_level);
}
// Reads the value as hexadecimal with or without a 0x prefix, so writing 10 sets 16. Input without
// a leading number gives -EINVAL and leaves the level unchanged. Returning the full count tells
// the writer that its input was consumed.
ssize_t debug_level_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct mpt_ioc *ioc = ioc_of_dev(dev);
  unsigned int val;
  if (sscanf(buf, "%x", &val) != 1) return -EINVAL;
  ioc->debug_level = val;
  printk(KERN_INFO "mptscsih: %s: debug_level=%08xh\n", ioc->name, ioc->debug_level);
  return (ssize_t)count;
}

// Each entry holds the file name and mode, then the show and store callbacks. Mode 0444 goes with
// a null store callback, as these values can be read but not set.
struct device_attribute_file dev_attr_version_fw = {{"version_fw", 0444}, version_fw_show, nullptr};
struct device_attribute_file dev_attr_version_bios = {{"version_bios", 0444}, version_bios_show, nullptr};
struct device_attribute_file dev_attr_version_mpi = {{"version_mpi", 0444}, version_mpi_show, nullptr};
struct device_attribute_file dev_attr_version_product = {{"version_product", 0444}, version_product_show, nullptr};
struct device_attribute_file dev_attr_version_nvdata_persistent = {
    {"version_nvdata_persistent", 0444}, version_nvdata_persistent_show, nullptr};
struct device_attribute_file dev_attr_version_nvdata_default = {
    {"version_nvdata_default", 0444}, version_nvdata_default_show, nullptr};
struct device_attribute_file dev_attr_board_name = {{"board_name", 0444}, board_name_show, nullptr};
struct device_attribute_file dev_attr_board_assembly = {{"board_assembly", 0444}, board_assembly_show, nullptr};
struct device_attribute_file dev_attr_board_tracer = {{"board_tracer", 0444}, board_tracer_show, nullptr};
struct device_attribute_file dev_attr_io_delay = {{"io_delay", 0444}, io_delay_show, nullptr};
struct device_attribute_file dev_attr_device_delay = {{"device_delay", 0444}, device_delay_show, nullptr};
// The one writable attribute here: mode 0644 lets the owner write, and so it has a store callback.
struct device_attribute_file dev_attr_debug_level = {{"debug_level", 0644}, debug_level_show, debug_level_store};
} // namespace

// The list ends with a null pointer, so a new attribute must be added before it to be found.
struct device_attribute_file *mptscsih_host_attrs[] = {
    &dev_attr_version_fw,       &dev_attr_version_bios,  &dev_attr_version_mpi,
    &dev_attr_version_product,  &dev_attr_version_nvdata_persistent, &dev_attr_version_nvdata_default,
    &dev_attr_board_name,       &dev_attr_board_assembly, &dev_attr_board_tracer,
    &dev_attr_io_delay,         &dev_attr_device_delay,   &dev_attr_debug_level,
    nullptr,
};
