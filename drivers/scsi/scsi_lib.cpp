// SCSI command dispatch: the mid-layer's side of each host's tag set.  The
// budget limits commands per device, the target and host readiness checks
// limit them per target and host, a prepared request becomes a command with
// its tables and CDB, and the host driver's queuecommand takes it or
// refuses it; refusals requeue with the refusing level backed off.
// __scsi_execute is the synchronous path every internal command takes.
#include "nolvo/scsi.h"

#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Carries block-layer requests to a host driver and undoes each step when a later one fails. The
// block layer calls in through the scsi_mq_ops tables: a budget is taken first, then scsi_queue_rq
// claims the target and host, prepares the command and dispatches it. Claims live in device_busy,
// target_busy and SCMD_STATE_INFLIGHT, and must be given back once, by the error path or by
// scsi_device_unbusy. The blocked counters hold off a level that reported busy. The starved list,
// changed under host_lock, remembers refused devices so the rerun functions can start their queues
// again.
static struct kmem_cache *scsi_sense_cache;
static struct kmem_cache *scsi_sense_isadma_cache;
// Held across both the null test and the creation, so two hosts being added at once cannot each
// create the same cache.
static DEFINE_MUTEX(scsi_sense_cache_mutex);

static struct kmem_cache *sense_cache_for(bool isa) { return isa ? scsi_sense_isadma_cache : scsi_sense_cache; }

// Creates the cache matching this host's DMA kind unless an earlier host already did. It has to
// succeed before scsi_mq_init_request can allocate sense buffers for the host.
int scsi_init_sense_cache(struct scsi_host *host) {
  int ret = 0;
  mutex_lock(&scsi_sense_cache_mutex);
  if (host->unchecked_isa_dma) {
    if (!scsi_sense_isadma_cache) {
      scsi_sense_isadma_cache = kmem_cache_create("scsi_sense_cache(DMA)", SCSI_SENSE_BUFFERSIZE, 0,
                                                  SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA, nullptr);
      if (!scsi_sense_isadma_cache) ret = -ENOMEM;
    }
  } else if (!scsi_sense_cache) {
    // The usercopy window spans the whole buffer, so hardened usercopy checks accept copying sense
    // data from it straight to user space.
    scsi_sense_cache = kmem_cache_create_usercopy("scsi_sense_cache", SCSI_SENSE_BUFFERSIZE, 0, SLAB_HWCACHE_ALIGN,
                                                  0, SCSI_SENSE_BUFFERSIZE, nullptr);
    if (!scsi_sense_cache) ret = -ENOMEM;
  }
  mutex_unlock(&scsi_sense_cache_mutex);
  return ret;
}

// Number of scatterlist entries stored inside each command slot, always 1 or 2: a sg_tablesize of
// 0 or 1 gives 1, and 128 gives 2. Allocation and freeing of the tables must both use this value,
// or inline entries would be mistaken for allocated ones.
static unsigned int inline_sg_count(struct scsi_host *host) {
  unsigned int n = host->sg_tablesize < 2 ? host->sg_tablesize : 2;
  return n ? n : 1;
}

// The slot is laid out as the command, then cmd_size bytes of driver data, then the inline
// entries. scsi_mq_setup_tags sizes the slot in the same order, so the two must change together.
static struct scatterlist *inline_sg_of(struct scsi_host *host, struct scsi_command *cmd) {
  return (struct scatterlist *)((char *)(cmd + 1) + host->hostt->cmd_size);
}

static struct scatterlist *inline_sg(struct scsi_command *cmd) { return inline_sg_of(cmd->device->host, cmd); }

// Behind the inline entries, on hosts with protection capabilities: the
// protection buffer descriptor and its one inline entry.
static size_t prot_payload_size(struct scsi_host *host) {
  return host->prot_capabilities ? sizeof(struct scsi_data_buffer) + sizeof(struct scatterlist) : 0;
}

// ---- budget and busy accounting ---------------------------------------------------------------------------------------

static struct scsi_device *queue_sdev(struct request_queue *q) { return (struct scsi_device *)q->queuedata; }

// Claims one unit of the device's queue depth. The count is raised first and tested afterwards, so
// two callers cannot both take the last place; each refusal lowers it again. With a depth of 32,
// the caller that reads 31 passes and the one that reads 32 is refused.
static bool scsi_mq_get_budget(struct request_queue *q) {
  struct scsi_device *sdev = queue_sdev(q);
  int busy = atomic_fetch_add(1, &sdev->device_busy);
  if (atomic_read(&sdev->device_blocked) > 0) {
    // A blocked device with commands outstanding simply waits. Only attempts on an idle device
    // count the block down: from 3, the first two are refused at 2 and 1, and the third reaches 0
    // and goes on.
    if (busy) goto refuse;
    if (atomic_dec_return(&sdev->device_blocked) > 0) goto refuse;
  }
  if (busy >= sdev->queue_depth) goto refuse;
  return true;
refuse:
  atomic_dec(&sdev->device_busy);
  // Tells scsi_rerun_queue_async that a dispatch was refused and the queue needs another run.
  atomic_inc(&sdev->restarts);
  // With nothing outstanding there is no completion to restart the queue, so a run is scheduled 3
  // ms later; otherwise the requests could wait forever.
  if (atomic_read(&sdev->device_busy) == 0 && !scsi_device_blocked(sdev)) blk_mq_delay_run_hw_queues(q, 3);
  return false;
}

static void scsi_mq_put_budget(struct request_queue *q) { atomic_dec(&queue_sdev(q)->device_busy); }

// The bit is cleared before recovery is tested, so an error handler woken here finds this command
// no longer marked in flight. The lock is taken only during recovery, which keeps it out of the
// ordinary completion path.
void scsi_dec_host_busy(struct scsi_host *host, struct scsi_command *cmd) {
  clear_bit(SCMD_STATE_INFLIGHT, &cmd->state);
  if (unlikely(scsi_host_in_recovery(host))) {
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    if (host->host_failed || host->host_eh_scheduled) scsi_eh_wakeup(host);
    spin_unlock_irqrestore(host->host_lock, flags);
  }
}

// Returns the three claims a dispatched command holds. The can_queue test mirrors
// scsi_target_queue_ready, which counts target_busy only for targets that have a limit; dropping
// the test would drive the counter negative.
void scsi_device_unbusy(struct scsi_device *sdev, struct scsi_command *cmd) {
  struct scsi_host *host = sdev->host;
  struct scsi_target *starget = scsi_target(sdev);
  scsi_dec_host_busy(host, cmd);
  if (starget->can_queue > 0) atomic_dec(&starget->target_busy);
  atomic_dec(&sdev->device_busy);
}

// ---- readiness of target and host ------------------------------------------------------------------------------------------

static void mark_starved(struct scsi_device *sdev) {
  struct scsi_host *host = sdev->host;
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  // A device that is already listed keeps its place, and adding its entry twice would corrupt the
  // list.
  if (list_empty(&sdev->starved_entry)) list_add_tail(&sdev->starved_entry, &host->starved_list);
  spin_unlock_irqrestore(host->host_lock, flags);
}

// On true the caller owns one target_busy count if the target has a limit; on false it owns none.
// A can_queue of zero or less means no limit, and nothing is counted.
static bool scsi_target_queue_ready(struct scsi_host *host, struct scsi_device *sdev) {
  struct scsi_target *starget = scsi_target(sdev);
  if (starget->single_lun) {
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    // On a single_lun target one device at a time may issue commands. The first to arrive becomes
    // the user and stays so until scsi_single_lun_run clears the field.
    if (starget->starget_sdev_user && starget->starget_sdev_user != sdev) {
      spin_unlock_irqrestore(host->host_lock, flags);
      return false;
    }
    starget->starget_sdev_user = sdev;
    spin_unlock_irqrestore(host->host_lock, flags);
  }
  if (starget->can_queue <= 0) return true;
  int busy = atomic_fetch_add(1, &starget->target_busy);
  if (atomic_read(&starget->target_blocked) > 0) {
    // While commands are outstanding the device joins the starved list to be run later. On an idle
    // target each attempt counts the block down by one instead, and the request goes ahead only
    // when it reaches zero.
    if (busy) goto starved;
    if (atomic_dec_return(&starget->target_blocked) > 0) goto out_dec;
  }
  if ((u32)busy >= starget->can_queue) goto starved;
  return true;
starved:
  mark_starved(sdev);
out_dec:
  atomic_dec(&starget->target_busy);
  return false;
}

// Last gate before preparation. It takes no host counter: the in-flight bit on the command is the
// host's claim, and scsi_dec_host_busy clears it.
static bool scsi_host_queue_ready(struct scsi_host *host, struct scsi_device *sdev, struct scsi_command *cmd) {
  if (scsi_host_in_recovery(host)) return false;
  if (atomic_read(&host->host_blocked) > 0) {
    if (scsi_host_busy(host) > 0) goto starved;
    if (atomic_dec_return(&host->host_blocked) > 0) return false;
  }
  if (host->host_self_blocked) goto starved;
  // The device is getting through, so it no longer needs a run from the starved list. The unlocked
  // test spares the usual case from taking host_lock.
  if (!list_empty(&sdev->starved_entry)) {
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    list_del_init(&sdev->starved_entry);
    spin_unlock_irqrestore(host->host_lock, flags);
  }
  // Set only after every check has passed, so a refused command is never marked as in flight.
  __set_bit(SCMD_STATE_INFLIGHT, &cmd->state);
  return true;
starved:
  mark_starved(sdev);
  return false;
}

// ---- data tables ---------------------------------------------------------------------------------------------------------------

// A pass-through read on a device with a drain buffer, when the host
// driver wants it for this request.
static bool scsi_cmd_needs_dma_drain(struct scsi_device *sdev, struct request *rq) {
  return sdev->dma_drain_len && blk_rq_is_passthrough(rq) && !op_is_write(req_op(rq)) &&
         sdev->host->hostt->dma_need_drain && sdev->host->hostt->dma_need_drain(rq);
}

// Builds the scatter table from the request's segments, adding padding and a drain entry where the
// device needs them. The extra bytes are recorded in extra_len, while sdb.length stays at the
// request's own size.
blk_status_t scsi_alloc_sgtables(struct scsi_command *cmd) {
  struct scsi_device *sdev = cmd->device;
  struct request *rq = scsi_cmd_to_rq(cmd);
  struct request_queue *q = rq->queue;
  // A special payload is a single vector whatever nr_phys_segments says, and a count of zero is
  // raised to one so the table is never empty.
  unsigned int nr_segs = (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? 1 : rq->nr_phys_segments;
  if (!nr_segs) nr_segs = 1;
  bool need_drain = scsi_cmd_needs_dma_drain(sdev, rq);
  if (need_drain) nr_segs++;
  if (sg_alloc_table_chained(&cmd->sdb.table, nr_segs, inline_sg(cmd), inline_sg_count(sdev->host)))
    return BLK_STS_RESOURCE;
  struct scatterlist *last = nullptr;
  int count = __blk_rq_map_sg(q, rq, cmd->sdb.table.sgl, &last);
  if (last && (rq->data_len & q->dma_pad_mask)) {
    // Rounds the transfer up to the pad boundary by lengthening the last entry. With a mask of 3
    // and 10 bytes of data, (3 & ~10) + 1 is 2, which makes 12.
    unsigned int pad = (q->dma_pad_mask & ~rq->data_len) + 1;
    last->length += pad;
    cmd->extra_len += pad;
  }
  if (need_drain && last) {
    // What the device sends past the request's buffer lands in the drain.
    sg_unmark_end(last);
    // A next entry exists because nr_segs was raised by one for the drain. The end mark has to
    // come off first, or sg_next would return null.
    last = sg_next(last);
    sg_set_page(last, virt_to_page(sdev->dma_drain_buf), sdev->dma_drain_len,
                (unsigned int)((unsigned long)sdev->dma_drain_buf & (PAGE_SIZE - 1)));
    sg_mark_end(last);
    cmd->extra_len += sdev->dma_drain_len;
    count++;
  }
  // Mapping may merge segments, so count can be lower than the number allocated. A higher one
  // means entries were written past the table.
  BUG_ON((unsigned)count > cmd->sdb.table.nents);
  cmd->sdb.table.nents = count;
  cmd->sdb.length = (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? rq->special_vec.bv_len : rq->data_len;
  return BLK_STS_OK;
}

void scsi_free_sgtables(struct scsi_command *cmd) {
  if (cmd->sdb.table.nents || cmd->sdb.table.orig_nents)
    sg_free_table_chained(&cmd->sdb.table, inline_sg_count(cmd->device->host));
  memset(&cmd->sdb, 0, sizeof(cmd->sdb));
}

// Returns 0 when there is no data, otherwise the number of mapped entries, or -ENOMEM. The DMA
// layer reports failure as 0, which has to be translated so callers can tell it from an empty
// command.
int scsi_dma_map(struct scsi_command *cmd) {
  if (!scsi_sg_count(cmd)) return 0;
  int n = dma_map_sg_attrs(cmd->device->host->dma_dev, scsi_sglist(cmd), (int)scsi_sg_count(cmd),
                           cmd->sc_data_direction, 0);
  return n ? n : -ENOMEM;
}

void scsi_dma_unmap(struct scsi_command *cmd) {
  // Unmapping takes the entry count that was passed to the mapping call, not the possibly smaller
  // count it returned.
  if (scsi_sg_count(cmd))
    dma_unmap_sg_attrs(cmd->device->host->dma_dev, scsi_sglist(cmd), (int)scsi_sg_count(cmd),
                       cmd->sc_data_direction, 0);
}

// Maps the one page that holds byte *offset of the list. On return *offset is the position within
// that page and *len is cut to what the page still holds, so a caller loops to cover more. With
// 4096-byte pages, two page-aligned 4096-byte entries and an offset of 5000, the second entry is
// chosen, *offset becomes 904 and *len is at most 3192.
void *scsi_kmap_atomic_sg(struct scatterlist *sgl, int sg_count, size_t *offset, size_t *len) {
  WARN_ON(!irqs_disabled());
  size_t sg_len = 0, len_complete = 0;
  struct scatterlist *sg = sgl;
  int i;
  for (i = 0; i < sg_count && sg; i++, sg = sg_next(sg)) {
    len_complete = sg_len;
    sg_len += sg->length;
    if (sg_len > *offset) break;
  }
  // The offset lies at or beyond the end of the list; null is returned and *offset and *len are
  // left as they were.
  if (unlikely(i == sg_count || !sg)) {
    pr_err("%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg", sg_len, *offset,
           sg_count);
    WARN_ON(1);
    return nullptr;
  }
  *offset = *offset - len_complete + sg->offset;
  // An entry may span several pages, so the whole pages in the offset select the page and only the
  // remainder is kept.
  struct page *page = sg_page(sg) + (*offset >> PAGE_SHIFT);
  *offset &= ~PAGE_MASK;
  size_t in_page = PAGE_SIZE - *offset;
  if (*len > in_page) *len = in_page;
  return kmap_atomic(page);
}

void scsi_kunmap_atomic_sg(void *virt) { kunmap_atomic(virt); }

// ---- preparing and queueing a request -------------------------------------------------------------------------------------

static void scsi_initialize_command(struct scsi_device *sdev, struct scsi_command *cmd) {
  // These values must survive the wipe below: the sense and protection pointers were set once for
  // the slot, the request part holds the caller's CDB, and the in-flight bit was set by the host
  // check just before preparation.
  unsigned char *sense = cmd->sense_buffer;
  struct scsi_data_buffer *prot = cmd->prot_sdb;
  unsigned long alloc = cmd->jiffies_at_alloc;
  int retries = cmd->retries;
  bool inflight = test_bit(SCMD_STATE_INFLIGHT, &cmd->state);
  struct scsi_request req = cmd->req;
  unsigned int flags = cmd->flags & SCMD_PRESERVED_FLAGS;
  memset(cmd, 0, sizeof(*cmd));
  // Driver data is wiped only if the driver has no init_command_private; otherwise it holds state
  // built once for the slot that must last across requests.
  if (!sdev->host->hostt->init_command_private) memset(cmd + 1, 0, sdev->host->hostt->cmd_size);
  cmd->req = req;
  cmd->device = sdev;
  cmd->sense_buffer = sense;
  cmd->prot_sdb = prot;
  cmd->flags = flags | SCMD_INITIALIZED;
  cmd->jiffies_at_alloc = alloc;
  cmd->retries = retries;
  INIT_LIST_HEAD(&cmd->eh_entry);
  INIT_DELAYED_WORK(&cmd->abort_work, scsi_abort_work_run);
  if (inflight) __set_bit(SCMD_STATE_INFLIGHT, &cmd->state);
}

// Pass-through requests arrive with their CDB already in cmd->req, so the command only points at
// it. Without a bio there is nothing to map and the data buffer stays empty.
static blk_status_t scsi_setup_passthrough(struct scsi_device *, struct request *rq, struct scsi_command *cmd) {
  if (rq->bio) {
    blk_status_t st = scsi_alloc_sgtables(cmd);
    if (st) return st;
  } else {
    memset(&cmd->sdb, 0, sizeof(cmd->sdb));
  }
  cmd->cmd_len = cmd->req.cmd_len;
  cmd->cmnd = cmd->req.cmd;
  cmd->transfersize = rq->data_len;
  cmd->allowed = cmd->req.retries;
  // Direction follows the length first: a request with no data is DMA_NONE even if its operation
  // is a write.
  cmd->sc_data_direction = !rq->data_len ? DMA_NONE : (op_is_write(req_op(rq)) ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
  return BLK_STS_OK;
}

// Filesystem requests get their CDB from the upper driver. The device handler's prep_fn runs first
// and can turn the request away before any of that work is done.
static blk_status_t scsi_setup_fs(struct scsi_device *sdev, struct request *rq, struct scsi_command *cmd) {
  if (sdev->handler && sdev->handler->prep_fn) {
    blk_status_t st = sdev->handler->prep_fn(sdev, rq);
    if (st) return st;
  }
  // Zero means scsi_prepare_cmd reset the time for a new request; a repeated preparation keeps its
  // first start time.
  if (!cmd->jiffies_at_alloc) cmd->jiffies_at_alloc = jiffies;
  // The CDB array is cleared and both pointers aimed at it before init_command runs, so bytes the
  // upper driver leaves alone are zero and not left over from the slot's last request.
  memset(cmd->req.__cmd, 0, sizeof(cmd->req.__cmd));
  cmd->cmnd = cmd->req.cmd = cmd->req.__cmd;
  struct scsi_driver *drv = scsi_cmd_to_driver(cmd);
  if (!drv || !drv->init_command) return BLK_STS_IOERR;
  blk_status_t st = drv->init_command(cmd);
  // The host learns which way the data the upper driver mapped flows.
  if (st == BLK_STS_OK)
    cmd->sc_data_direction =
        !scsi_bufflen(cmd) ? DMA_NONE : (op_is_write(req_op(rq)) ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
  return st;
}

// Runs until it succeeds once for a request; scsi_queue_rq then sets RQF_DONTPREP, and later
// dispatches of that request skip it.
static blk_status_t scsi_prepare_cmd(struct request *rq) {
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  struct scsi_device *sdev = queue_sdev(rq->queue);
  // The command record outlives its request: a filesystem request prepared
  // for the first time (its initialised bit was cleared when the last
  // request in this slot ended) starts with no retries used and is timed
  // from now; one prepared again keeps both.
  if (!blk_rq_is_passthrough(rq) && !(cmd->flags & SCMD_INITIALIZED)) {
    cmd->retries = 0;
    cmd->jiffies_at_alloc = 0;
  }
  scsi_initialize_command(sdev, cmd);
  // These two fields are set after scsi_initialize_command because that call zeroes the structure.
  // The setup functions need both.
  cmd->request = rq;
  cmd->sdb.table.sgl = inline_sg(cmd);
  if (blk_rq_is_passthrough(rq)) return scsi_setup_passthrough(sdev, rq, cmd);
  return scsi_setup_fs(sdev, rq, cmd);
}

// Undoes preparation. The upper driver's hook runs before the tables are freed, so it can still
// look at them; pass-through requests never went through init_command and skip it.
static void scsi_mq_uninit_cmd(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  if (!blk_rq_is_passthrough(rq)) {
    struct scsi_driver *drv = scsi_cmd_to_driver(cmd);
    if (drv && drv->uninit_command) drv->uninit_command(cmd);
  }
  scsi_free_sgtables(cmd);
}

// The device-state gate of dispatch: BLK_STS_OK lets the request through.
static blk_status_t scsi_device_state_check(struct scsi_device *sdev, struct request *rq) {
  switch (sdev->sdev_state) {
    case SDEV_CREATED:
      return BLK_STS_OK;
    case SDEV_QUIESCE:
      // A quiesced device accepts power-management requests only; others are held back, not
      // failed.
      if (rq->rq_flags & RQF_PM) return BLK_STS_OK;
      WARN_ON_ONCE(1);
      return BLK_STS_RESOURCE;
    case SDEV_DEL:
      sdev_printk(KERN_ERR, sdev, "rejecting I/O to dead device\n");
      return BLK_STS_IOERR;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
      // The message is printed once per offline period recorded in offline_already, so a stream of
      // failing requests does not flood the log.
      if (!sdev->offline_already) {
        sdev->offline_already = true;
        sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
      }
      return BLK_STS_IOERR;
    case SDEV_BLOCK:
    case SDEV_CREATED_BLOCK:
      // A blocked state is expected to pass, so the request is retried instead of ended with an
      // error.
      return BLK_STS_RESOURCE;
    default:
      return (rq->rq_flags & RQF_PM) ? BLK_STS_OK : BLK_STS_IOERR;
  }
}

static void scsi_mq_done_cb(struct scsi_command *cmd) { scsi_mq_done(cmd); }

// Hands the command to the driver: 0 taken (or completed at once), else the driver's busy code.
static int scsi_dispatch_cmd(struct scsi_command *cmd) {
  struct scsi_host *host = cmd->device->host;
  struct scsi_device *sdev = cmd->device;
  atomic_inc(&sdev->iorequest_cnt);
  if (unlikely(sdev->sdev_state == SDEV_DEL)) {
    // Completing with an error and returning 0 leaves the counters to the completion path. A
    // nonzero return would make scsi_queue_rq release them as well.
    cmd->result = DID_NO_CONNECT << 16;
    goto done;
  }
  if (unlikely(scsi_device_blocked(sdev))) {
    atomic_set(&sdev->device_blocked, sdev->max_device_blocked);
    return SCSI_MLQUEUE_DEVICE_BUSY;
  }
  // Puts the low three LUN bits into the top of CDB byte 1 and keeps the lower five bits. LUN 3
  // gives 3 << 5 = 0x60, so a byte of 0x01 becomes 0x61.
  if (sdev->lun_in_cdb)
    cmd->cmnd[1] = (cmd->cmnd[1] & 0x1f) | (u8)((sdev->lun << 5) & 0xe0);
  if (cmd->cmd_len > host->max_cmd_len) {
    cmd->result = DID_ABORT << 16;
    goto done;
  }
  if (unlikely(host->shost_state == SHOST_DEL)) {
    cmd->result = DID_NO_CONNECT << 16;
    goto done;
  }
  return host->hostt->queuecommand(host, cmd);
done:
  cmd->scsi_done(cmd);
  return 0;
}

// Entered with the budget already held. It claims target and host, prepares if needed, then
// dispatches, and the labels at the end release the claims in reverse order. Once the driver
// accepts the command, the completion side owns the claims.
static blk_status_t scsi_queue_rq(struct hctx *h, const struct mq_queue_data *bd) {
  struct request *rq = bd->rq;
  struct request_queue *q = rq->queue;
  struct scsi_device *sdev = queue_sdev(q);
  struct scsi_host *host = sdev->host;
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  blk_status_t ret;
  int reason;

  if (unlikely(sdev->sdev_state != SDEV_RUNNING)) {
    ret = scsi_device_state_check(sdev, rq);
    if (ret != BLK_STS_OK) goto out_put_budget;
  }
  ret = BLK_STS_RESOURCE;
  if (!scsi_target_queue_ready(host, sdev)) goto out_put_budget;
  // The target claim is already held here, so this failure must leave through the label that
  // returns it.
  if (!scsi_host_queue_ready(host, sdev, cmd)) goto out_dec_host_busy;

  if (!(rq->rq_flags & RQF_DONTPREP)) {
    ret = scsi_prepare_cmd(rq);
    if (ret != BLK_STS_OK) goto out_dec_host_busy;
    rq->rq_flags |= RQF_DONTPREP;
  } else {
    // A request coming back keeps its tables and CDB. The complete bit from its earlier round has
    // to be cleared, or its next completion would look like a duplicate.
    clear_bit(SCMD_STATE_COMPLETE, &cmd->state);
  }
  cmd->flags &= SCMD_PRESERVED_FLAGS;
  if (sdev->simple_tags) cmd->flags |= SCMD_TAGGED;
  if (bd->last) cmd->flags |= SCMD_LAST;
  scsi_set_resid(cmd, 0);
  // Old sense bytes are cleared on each dispatch, so they cannot be read as the result of this
  // attempt.
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->scsi_done = scsi_mq_done_cb;
  // Must come before dispatch: it arms the timeout, and the driver may complete the command before
  // queuecommand even returns.
  blk_mq_start_request(rq);

  reason = scsi_dispatch_cmd(cmd);
  if (reason) {
    // The refusing level is backed off by loading its blocked counter, which the checks at the
    // next dispatches count down. A code that names neither device nor target is treated as the
    // host being busy.
    if (reason == SCSI_MLQUEUE_DEVICE_BUSY) atomic_set(&sdev->device_blocked, sdev->max_device_blocked);
    else if (reason == SCSI_MLQUEUE_TARGET_BUSY)
      atomic_set(&scsi_target(sdev)->target_blocked, scsi_target(sdev)->max_target_blocked);
    else atomic_set(&host->host_blocked, host->max_host_blocked);
    ret = BLK_STS_RESOURCE;
    goto out_dec_host_busy;
  }
  return BLK_STS_OK;

out_dec_host_busy:
  scsi_dec_host_busy(host, cmd);
  if (scsi_target(sdev)->can_queue > 0) atomic_dec(&scsi_target(sdev)->target_busy);
out_put_budget:
  scsi_mq_put_budget(q);
  // Busy results leave the request alive to be tried again, still prepared if it got that far.
  // Anything else ends it, so a result is stored and its preparation is undone.
  switch (ret) {
    case BLK_STS_OK:
      break;
    case BLK_STS_RESOURCE:
    case BLK_STS_ZONE_RESOURCE:
      if (scsi_device_blocked(sdev)) ret = BLK_STS_DEV_RESOURCE;
      break;
    default:
      cmd->req.result = (scsi_device_online(sdev) ? DID_ERROR : DID_NO_CONNECT) << 16;
      // The flag is cleared together with the cleanup, so scsi_cleanup_rq cannot free the same
      // tables again.
      if (rq->rq_flags & RQF_DONTPREP) {
        rq->rq_flags &= ~RQF_DONTPREP;
        scsi_mq_uninit_cmd(cmd);
      }
      // The request ends here: the next one in this slot starts afresh.
      if (!blk_rq_is_passthrough(rq)) cmd->flags &= ~SCMD_INITIALIZED;
      // The claims have just been released, so a queue that was waiting for them gets another
      // chance.
      scsi_rerun_queue_async(sdev);
      break;
  }
  return ret;
}

static void scsi_commit_rqs(struct hctx *h) {
  struct scsi_device *sdev = queue_sdev(h->queue);
  struct scsi_host *host = sdev->host;
  host->hostt->commit_queued(host, (u16)h->queue_num);
}

// Runs once per slot when the tag set is allocated, not once per request. The sense buffer and
// protection area set up here are reused by each request that takes the slot.
static int scsi_mq_init_request(struct tag_set *set, struct request *rq, unsigned int, unsigned int) {
  auto *host = (struct scsi_host *)set->driver_data;
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  if (host->unchecked_isa_dma) cmd->flags |= SCMD_UNCHECKED_ISA_DMA;
  cmd->sense_buffer = (unsigned char *)kmem_cache_alloc(sense_cache_for(host->unchecked_isa_dma), GFP_KERNEL);
  if (!cmd->sense_buffer) return -ENOMEM;
  cmd->req.sense = cmd->sense_buffer;
  if (host->prot_capabilities) {
    // Points past the inline data entries, into space that scsi_mq_setup_tags reserves only for
    // hosts with protection capabilities.
    cmd->prot_sdb = (struct scsi_data_buffer *)(inline_sg_of(host, cmd) + inline_sg_count(host));
    memset(cmd->prot_sdb, 0, prot_payload_size(host));
    cmd->prot_sdb->table.sgl = (struct scatterlist *)(cmd->prot_sdb + 1);
  }
  if (host->hostt->init_command_private) {
    int ret = host->hostt->init_command_private(host, cmd);
    if (ret < 0) {
      kmem_cache_free(sense_cache_for(host->unchecked_isa_dma), cmd->sense_buffer);
      cmd->sense_buffer = nullptr;
      return ret;
    }
  }
  return 0;
}

static void scsi_mq_exit_request(struct tag_set *set, struct request *rq, unsigned int) {
  auto *host = (struct scsi_host *)set->driver_data;
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  // The driver's hook runs first, while the sense buffer is still there for it to use.
  if (host->hostt->exit_command_private) host->hostt->exit_command_private(host, cmd);
  // The cache is picked by the flag stored in the command at allocation, since the buffer must go
  // back to the cache it came from.
  if (cmd->sense_buffer) kmem_cache_free(sense_cache_for(cmd->flags & SCMD_UNCHECKED_ISA_DMA), cmd->sense_buffer);
}

// Resets a freshly allocated request before its caller fills it in. The sense pointer is carried
// over because it belongs to the slot, and req.cmd is aimed at the built-in CDB array that
// __scsi_execute copies into.
static void scsi_initialize_rq(struct request *rq) {
  struct scsi_command *cmd = blk_mq_rq_to_scmd(rq);
  void *sense = cmd->req.sense;
  memset(&cmd->req, 0, sizeof(cmd->req));
  cmd->req.cmd = cmd->req.__cmd;
  cmd->req.sense = sense;
  cmd->jiffies_at_alloc = jiffies;
  cmd->retries = 0;
}

// For a request given up without completing. Only a prepared one has anything to free, and
// clearing the flag forces a full preparation if it is queued again.
static void scsi_cleanup_rq(struct request *rq) {
  if (rq->rq_flags & RQF_DONTPREP) {
    scsi_mq_uninit_cmd(blk_mq_rq_to_scmd(rq));
    rq->rq_flags &= ~RQF_DONTPREP;
  }
}

static bool scsi_mq_lld_busy(struct request_queue *q) {
  struct scsi_device *sdev = queue_sdev(q);
  // A dying queue reports not busy, so callers keep sending requests down and they can fail
  // instead of waiting.
  if (blk_queue_dying(q)) return false;
  if (scsi_host_in_recovery(sdev->host)) return true;
  return atomic_read(&sdev->device_busy) >= sdev->queue_depth || atomic_read(&sdev->device_blocked) > 0;
}

static int scsi_map_queues(struct tag_set *set) {
  auto *host = (struct scsi_host *)set->driver_data;
  if (host->hostt->map_queues) return host->hostt->map_queues(host);
  return blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
}

static int scsi_mq_timeout(struct request *rq, bool reserved) {
  // Requests on reserved tags never reach scsi_timeout; their timer is simply started again.
  if (reserved) return BLK_EH_RESET_TIMER;
  return scsi_timeout(rq, reserved);
}

const struct mq_ops scsi_mq_ops = {
    .queue_rq = scsi_queue_rq,
    .commit_rqs = scsi_commit_rqs,
    .get_budget = scsi_mq_get_budget,
    .put_budget = scsi_mq_put_budget,
    .timeout = scsi_mq_timeout,
    .finish = scsi_complete_request,
    .init_request = scsi_mq_init_request,
    .exit_request = scsi_mq_exit_request,
    .initialize_rq_fn = scsi_initialize_rq,
    .cleanup_rq = scsi_cleanup_rq,
    .busy = scsi_mq_lld_busy,
    .map_queues = scsi_map_queues,
};

// For hosts without commit_queued, because scsi_commit_rqs calls that hook without testing it.
// Apart from that entry the two tables must stay alike.
const struct mq_ops scsi_mq_ops_no_commit = {
    .queue_rq = scsi_queue_rq,
    .get_budget = scsi_mq_get_budget,
    .put_budget = scsi_mq_put_budget,
    .timeout = scsi_mq_timeout,
    .finish = scsi_complete_request,
    .init_request = scsi_mq_init_request,
    .exit_request = scsi_mq_exit_request,
    .initialize_rq_fn = scsi_initialize_rq,
    .cleanup_rq = scsi_cleanup_rq,
    .busy = scsi_mq_lld_busy,
    .map_queues = scsi_map_queues,
};

// Sizes and allocates the host's tag set. The tag depth is can_queue for each hardware queue, and
// with host_tagset the queues share one set of tags, which makes it a limit for the whole host.
int scsi_mq_setup_tags(struct scsi_host *host) {
  struct tag_set *set = &host->tag_set;
  memset(set, 0, sizeof(*set));
  set->ops = host->hostt->commit_queued ? &scsi_mq_ops : &scsi_mq_ops_no_commit;
  set->nr_hw_queues = host->nr_hw_queues ? host->nr_hw_queues : 1;
  set->queue_depth = host->can_queue;
  // Must cover what inline_sg_of and scsi_mq_init_request address: command, driver data, inline
  // entries, then the protection area. Anything added to the slot has to be counted here, or
  // neighbouring memory is overwritten.
  set->cmd_size = sizeof(struct scsi_command) + host->hostt->cmd_size +
                  inline_sg_count(host) * sizeof(struct scatterlist) + prot_payload_size(host);
  set->numa_node = -1;
  set->flags = BLK_MQ_F_SHOULD_MERGE;
  if (host->hostt->tag_alloc_policy & 1) set->flags |= BLK_TAG_ALLOC_RR << BLK_MQ_F_ALLOC_POLICY_SHIFT;
  if (host->host_tagset) set->flags |= BLK_MQ_F_TAG_HCTX_SHARED;
  set->driver_data = host;
  return blk_mq_alloc_tag_set(set);
}

void scsi_mq_destroy_tags(struct scsi_host *host) {
  // The null test, with the pointer reset below, makes a second call or a call after a failed
  // setup do nothing.
  if (!host->tag_set.tags) return;
  blk_mq_free_tag_set(&host->tag_set);
  host->tag_set.tags = nullptr;
}

// Copies the host's limits to the queue so the block layer never builds a request the host cannot
// map. It can also change the host itself, filling in sg_prot_tablesize and lowering max_sectors.
void __scsi_init_queue(struct scsi_host *host, struct request_queue *q) {
  unsigned int segs = host->sg_tablesize < 2048 ? host->sg_tablesize : 2048;
  blk_queue_max_segments(q, (unsigned short)(segs ? segs : 1));
  if (host->prot_capabilities > 7) {
    if (!host->sg_prot_tablesize) host->sg_prot_tablesize = 65535;
    BUG_ON(host->sg_prot_tablesize < host->sg_tablesize);
  }
  if (host->dma_dev && host->dma_dev->streaming_mask) {
    // Shifting by 9 turns bytes into 512-byte sectors: a mapping limit of 262144 bytes becomes 512
    // sectors.
    size_t max_map = dma_max_mapping_size(host->dma_dev) >> 9;
    if (max_map < host->max_sectors) host->max_sectors = (u32)max_map;
  }
  blk_queue_max_hw_sectors(q, host->max_sectors);
  if (host->unchecked_isa_dma) blk_queue_bounce_limit(q, 0xffffff);
  blk_queue_segment_boundary(q, host->dma_boundary);
  blk_queue_max_segment_size(q, host->max_segment_size);
  if (host->virt_boundary_mask) blk_queue_virt_boundary(q, host->virt_boundary_mask);
  blk_queue_dma_alignment(q, 0x03);
}

// Returns null on failure, not an error pointer. queuedata must be set before any request is
// issued, since the queue operations find their device through it.
struct request_queue *scsi_device_alloc_queue(struct scsi_device *sdev) {
  struct request_queue *q = blk_mq_init_queue(&sdev->host->tag_set);
  if (IS_ERR(q)) return nullptr;
  q->queuedata = sdev;
  __scsi_init_queue(sdev->host, q);
  blk_queue_flag_set(QUEUE_FLAG_SCSI_PASSTHROUGH, q);
  return q;
}

struct scsi_device *scsi_queue_to_device(struct request_queue *q) {
  // The operations table identifies a SCSI queue; on a foreign queue, queuedata would point to
  // something other than a scsi_device. A new operations table would have to be added to this
  // test.
  if (q->driver_ops != &scsi_mq_ops && q->driver_ops != &scsi_mq_ops_no_commit) return nullptr;
  struct scsi_device *sdev = queue_sdev(q);
  // On success the caller holds a device reference and has to drop it with scsi_device_put.
  if (!sdev || scsi_device_get(sdev)) return nullptr;
  return sdev;
}

// ---- requeueing and re-running queues ------------------------------------------------------------------------------------------

void scsi_requeue_command(struct scsi_command *cmd, int reason) {
  struct scsi_device *sdev = cmd->device;
  struct scsi_host *host = sdev->host;
  // Backs off the level that refused before the claims are released, so a dispatch that slips in
  // between already sees the block. A reason not listed sets no block.
  switch (reason) {
    case SCSI_MLQUEUE_HOST_BUSY:
      atomic_set(&host->host_blocked, host->max_host_blocked);
      break;
    case SCSI_MLQUEUE_DEVICE_BUSY:
    case SCSI_MLQUEUE_EH_RETRY:
      atomic_set(&sdev->device_blocked, sdev->max_device_blocked);
      break;
    case SCSI_MLQUEUE_TARGET_BUSY:
      atomic_set(&scsi_target(sdev)->target_blocked, scsi_target(sdev)->max_target_blocked);
      break;
  }
  scsi_device_unbusy(sdev, cmd);
  cmd->result = 0;
  // The requeue comes last, because the request may be dispatched again at once and must not still
  // hold its old claims or result.
  blk_mq_requeue_request(scsi_cmd_to_rq(cmd), true);
}

// Gives up the single_lun target and offers it first to the current device, then to its siblings.
// The lock is dropped around each queue run because dispatch takes host_lock itself.
static void scsi_single_lun_run(struct scsi_device *current_sdev) {
  struct scsi_host *host = current_sdev->host;
  struct scsi_target *starget = scsi_target(current_sdev);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  starget->starget_sdev_user = nullptr;
  spin_unlock_irqrestore(host->host_lock, flags);
  blk_mq_run_hw_queues(current_sdev->request_queue, false);
  spin_lock_irqsave(host->host_lock, flags);
  // The current device, or another one, has claimed the target again, so running the siblings
  // would only get them refused.
  if (starget->starget_sdev_user) {
    spin_unlock_irqrestore(host->host_lock, flags);
    return;
  }
  struct scsi_device *sdev, *tmp;
  list_for_each_entry_safe(sdev, tmp, &starget->devices, same_target_siblings) {
    if (sdev == current_sdev) continue;
    // The reference keeps the sibling, and with it its list position, in place while the lock is
    // dropped.
    if (scsi_device_get(sdev)) continue;
    spin_unlock_irqrestore(host->host_lock, flags);
    blk_mq_run_hw_queues(sdev->request_queue, false);
    spin_lock_irqsave(host->host_lock, flags);
    scsi_device_put(sdev);
  }
  spin_unlock_irqrestore(host->host_lock, flags);
}

static bool scsi_target_is_busy(struct scsi_target *starget) {
  if (starget->can_queue > 0 && (u32)atomic_read(&starget->target_busy) >= starget->can_queue) return true;
  return atomic_read(&starget->target_blocked) > 0;
}

// Runs the queues of devices that were refused earlier. The list is moved to a private head first,
// so a device refused again joins the host's list and the loop still comes to an end.
static void scsi_starved_list_run(struct scsi_host *host) {
  LIST_HEAD(starved);
  unsigned long flags;
  spin_lock_irqsave(host->host_lock, flags);
  list_splice_init(&host->starved_list, &starved);
  while (!list_empty(&starved)) {
    if (atomic_read(&host->host_blocked) > 0 || host->host_self_blocked) break;
    struct scsi_device *sdev = list_entry(starved.next, struct scsi_device, starved_entry);
    list_del_init(&sdev->starved_entry);
    // A device whose target is still full goes back on the host's list, since running it now would
    // only fail again.
    if (scsi_target_is_busy(scsi_target(sdev))) {
      list_move_tail(&sdev->starved_entry, &host->starved_list);
      continue;
    }
    struct request_queue *slq = sdev->request_queue;
    // Holding a queue reference lets the lock be dropped for the run; a queue that is going away
    // is skipped.
    if (!blk_get_queue(slq)) continue;
    spin_unlock_irqrestore(host->host_lock, flags);
    blk_mq_run_hw_queues(slq, false);
    blk_put_queue(slq);
    spin_lock_irqsave(host->host_lock, flags);
  }
  // When the host blocks partway through, the devices not yet reached are put back at the front,
  // ahead of those refused during this pass.
  list_splice(&starved, &host->starved_list);
  spin_unlock_irqrestore(host->host_lock, flags);
}

// Target siblings and starved devices run before the given queue, so one busy device does not keep
// taking each slot that comes free.
void scsi_rerun_queue(struct request_queue *q) {
  struct scsi_device *sdev = queue_sdev(q);
  if (scsi_target(sdev)->single_lun) scsi_single_lun_run(sdev);
  if (!list_empty(&sdev->host->starved_list)) scsi_starved_list_run(sdev->host);
  blk_mq_run_hw_queues(q, false);
}

void scsi_requeue_work_run(struct work_item *work) {
  struct scsi_device *sdev = container_of(work, struct scsi_device, requeue_work);
  scsi_rerun_queue(sdev->request_queue);
}

void scsi_rerun_queue_async(struct scsi_device *sdev) {
  // These cases run other devices' queues synchronously, so they are passed to the kblockd worker
  // and not done in the caller's context.
  if (scsi_target(sdev)->single_lun || !list_empty(&sdev->host->starved_list)) {
    kblockd_schedule_work(&sdev->requeue_work);
  } else if (atomic_read(&sdev->restarts)) {
    atomic_set(&sdev->restarts, 0);
    blk_mq_run_hw_queues(sdev->request_queue, true);
  }
}

void scsi_rerun_host_queues(struct scsi_host *host) {
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) scsi_rerun_queue(sdev->request_queue);
}

// ---- synchronous execution ----------------------------------------------------------------------------------------------------------

int __scsi_execute(struct scsi_device *sdev, const unsigned char *cmd, int data_direction, void *buffer,
                   unsigned int bufflen, unsigned char *sense, struct scsi_sense_hdr *sshdr, int timeout,
                   int retries, u64 flags, u32 rq_flags, int *resid) {
  unsigned int op = data_direction == DMA_TO_DEVICE ? REQ_OP_SCSI_OUT : REQ_OP_SCSI_IN;
  // Allocation resets cmd->req through scsi_initialize_rq, so the fields below start from zero and
  // req->cmd already points at the built-in array.
  struct request *rq = blk_get_request(sdev->request_queue, op, (rq_flags & RQF_PM) ? BLK_MQ_REQ_PM : 0);
  if (IS_ERR(rq)) return DRIVER_ERROR << 24;
  struct scsi_request *req = &blk_mq_rq_to_scmd(rq)->req;
  if (bufflen && blk_rq_map_kern(sdev->request_queue, rq, buffer, bufflen, GFP_NOIO)) {
    blk_put_request(rq);
    return DRIVER_ERROR << 24;
  }
  req->cmd_len = (u16)scsi_command_size(cmd);
  // Keeps the copy below inside the built-in CDB array.
  if (req->cmd_len > sizeof(req->__cmd)) req->cmd_len = sizeof(req->__cmd);
  memcpy(req->cmd, cmd, req->cmd_len);
  req->retries = retries;
  rq->timeout = timeout;
  rq->op_flags |= (u32)flags;
  rq->rq_flags |= rq_flags | RQF_QUIET;
  blk_execute_rq(sdev->request_queue, nullptr, rq, true);
  // The device sent less than was asked for, so the unfilled tail is zeroed and callers do not
  // read stale bytes. With a 96-byte buffer and 60 bytes left over, bytes 36 to 95 are cleared.
  if (unlikely(req->resid_len > 0 && req->resid_len <= bufflen))
    memset((char *)buffer + (bufflen - req->resid_len), 0, req->resid_len);
  if (resid) *resid = req->resid_len;
  // Copies the full fixed size whatever sense_len says, so the caller's buffer must hold
  // SCSI_SENSE_BUFFERSIZE bytes.
  if (sense && req->sense_len) memcpy(sense, req->sense, SCSI_SENSE_BUFFERSIZE);
  if (sshdr) scsi_normalize_sense((const u8 *)req->sense, req->sense_len, sshdr);
  // The result, sense and residual live in the request's slot, so they are read before the put,
  // after which the slot may be reused.
  int ret = req->result;
  blk_put_request(rq);
  return ret;
}
