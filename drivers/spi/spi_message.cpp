// SPI messages: delays, validation before a message reaches the controller,
// the asynchronous and synchronous submission paths with the bus lock,
// spi_write_then_read, the statistics and their "statistics" files, the
// message-scoped resources and the replacing and splitting of transfers.
#include "nolvo/spi.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kernel.h"
#include "nolvo/math.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timekeeping.h"
#include "nolvo/delay.h"
#include "spi_internal.h"

// Checks SPI messages, hands them to a controller and keeps its statistics. Both sync and async
// submission pass through spi_check_message, which fills in defaults and may split transfers,
// before the message goes to the controller's submit hook or straight onto its queue. Splitting
// hangs the replaced originals on the message as resources, and spi_res_release later puts them
// back. Counters and queue changes are made with interrupts disabled, while bus_lock_mutex
// together with bus_lock_flag keeps other users off a locked bus.
u8 *spi_small_buf;
// Guards spi_small_buf for a whole spi_write_then_read, from filling it to copying the reply out.
DEFINE_MUTEX(spi_small_buf_mutex);

// ---- delays ----------------------------------------------------------------------------------------

int spi_delay_to_ns(const struct spi_delay_spec *delay, const struct spi_transfer *xfer) {
  // Returns nanoseconds, 0 for no delay, or -EINVAL. Only the clock-based unit needs xfer, so null
  // is accepted for the other two.
  u32 delay_v = delay->value;
  if (!delay_v) return 0;
  switch (delay->unit) {
    case SPI_DELAY_UNIT_NSECS: return (int)delay_v;
    case SPI_DELAY_UNIT_USECS: return (int)(delay_v * 1000);
    case SPI_DELAY_UNIT_SCK: {
      if (!xfer) return -EINVAL;
      // Until the real clock is known, half the requested speed is assumed, so the delay errs on
      // the long side. With speed_hz 1000000 and no effective speed, hz is 500000, one clock is
      // 2000 ns and a value of 3 gives 6000 ns.
      u32 hz = xfer->effective_speed_hz ? xfer->effective_speed_hz : xfer->speed_hz / 2;
      if (!hz) return -EINVAL;
      // The clock period is rounded up to a whole nanosecond before multiplying, so the delay is
      // not cut short.
      return (int)(delay_v * ((1000000000u + hz - 1) / hz));
    }
    default: return -EINVAL;
  }
}

// May sleep once the delay exceeds 10 microseconds, so callers in atomic context must stay at or
// below that.
int spi_delay_exec(const struct spi_delay_spec *delay, const struct spi_transfer *xfer) {
  if (!delay) return -EINVAL;
  int delay_ns = spi_delay_to_ns(delay, xfer);
  // Passes on both outcomes that need no waiting: 0 for no delay and a negative error from the
  // conversion.
  if (delay_ns <= 0) return delay_ns;
  if (delay_ns <= 1000) {
    __ndelay((unsigned long)delay_ns);
    return 0;
  }
  // Rounds up to whole microseconds. For 12500 ns this gives 13, and the sleep below may then last
  // 13 to 15 microseconds, the slack being a tenth rounded up.
  unsigned long us = ((unsigned long)delay_ns + 999) / 1000;
  if (us <= 10)
    __udelay(us);
  else
    usleep_range(us, us + (us + 9) / 10);
  return 0;
}

// ---- statistics ------------------------------------------------------------------------------------

void spi_statistics_count(struct spi_statistics *stats, unsigned long spi_statistics::*field) {
  unsigned long flags;
  // The increment is a read-modify-write, so an interrupt on this CPU that counts the same field
  // in between would lose an update.
  local_irq_save(flags);
  stats->*field += 1;
  local_irq_restore(flags);
}

void spi_statistics_add_transfer_stats(struct spi_statistics *stats, const struct spi_transfer *xfer,
                                       const struct spi_controller *ctlr) {
  // Takes the number of significant bits in the length, which becomes a power-of-two bucket after
  // the clamping below. A length of 5 has 3 bits and lands in bucket 2, the "4-7" file. Zero is
  // tested first because __builtin_clz(0) is undefined.
  int l2len = xfer->len ? 32 - __builtin_clz(xfer->len) : 0;
  // Longer transfers all share the last bucket instead of indexing past the array.
  if (l2len > (int)SPI_STATISTICS_HISTO_SIZE) l2len = SPI_STATISTICS_HISTO_SIZE;
  // Lengths 0 and 1 both fall in bucket 0.
  l2len = l2len - 1 < 0 ? 0 : l2len - 1;
  unsigned long flags;
  local_irq_save(flags);
  stats->transfer_bytes_histo[l2len]++;
  stats->transfers++;
  stats->bytes += xfer->len;
  // The controller's dummy buffers only fill an unused direction, so they do not count as data
  // sent or received.
  if (xfer->tx_buf && xfer->tx_buf != ctlr->dummy_tx) stats->bytes_tx += xfer->len;
  if (xfer->rx_buf && xfer->rx_buf != ctlr->dummy_rx) stats->bytes_rx += xfer->len;
  local_irq_restore(flags);
}

namespace {

// The same files serve controllers and SPI devices, and the device class tells which structure the
// embedded dev belongs to. Any class other than spi_controller_class is taken to be an SPI device.
struct spi_statistics *stats_of(struct device *dev) {
  if (dev->class_ == &spi_controller_class) return &container_of(dev, struct spi_controller, dev)->statistics;
  return &to_spi_dev(dev)->statistics;
}

// One statistics file: a counter (unsigned long or u64) at an offset in the record.
struct spi_stat_file {
  // spi_stat_show gets only a pointer to this member and finds the surrounding record through
  // container_of.
  struct device_attribute_file attr;
  size_t offset;
  // Must match the field's real type, since it selects whether a u64 or an unsigned long is read
  // at the offset.
  bool wide;
};

ssize_t spi_stat_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  const struct spi_stat_file *f = container_of(attr, struct spi_stat_file, attr);
  const u8 *base = (const u8 *)stats_of(dev);
  unsigned long flags;
  // On a 32-bit machine a u64 is read in two halves, and an interrupt updating the counter between
  // them would give a mixed value.
  local_irq_save(flags);
  u64 wide = f->wide ? *(const u64 *)(base + f->offset) : 0;
  unsigned long narrow = f->wide ? 0 : *(const unsigned long *)(base + f->offset);
  local_irq_restore(flags);
  return f->wide ? sysfs_emit(buf, "%llu", (unsigned long long)wide) : sysfs_emit(buf, "%lu", narrow);
}

#define SPI_STAT(name, field) {{{name, 0444}, spi_stat_show, nullptr}, offsetof(struct spi_statistics, field), false}
#define SPI_STAT_WIDE(name, field) {{{name, 0444}, spi_stat_show, nullptr}, offsetof(struct spi_statistics, field), true}
// The index must agree with the range in the name, as computed by
// spi_statistics_add_transfer_stats: bucket i, for i from 1 to 15, covers 2^i to 2^(i+1)-1 bytes.
#define SPI_HISTO(name, i)                                                                                 \
  {{{name, 0444}, spi_stat_show, nullptr},                                                                 \
   offsetof(struct spi_statistics, transfer_bytes_histo) + (i) * sizeof(unsigned long), false}

struct spi_stat_file spi_stat_files[] = {
    SPI_STAT("messages", messages),
    SPI_STAT("transfers", transfers),
    SPI_STAT("errors", errors),
    SPI_STAT("timedout", timedout),
    SPI_STAT("spi_sync", spi_sync),
    SPI_STAT("spi_sync_immediate", spi_sync_immediate),
    SPI_STAT("spi_async", spi_async),
    SPI_STAT_WIDE("bytes", bytes),
    SPI_STAT_WIDE("bytes_rx", bytes_rx),
    SPI_STAT_WIDE("bytes_tx", bytes_tx),
    SPI_HISTO("transfer_bytes_histo_0-1", 0),
    SPI_HISTO("transfer_bytes_histo_2-3", 1),
    SPI_HISTO("transfer_bytes_histo_4-7", 2),
    SPI_HISTO("transfer_bytes_histo_8-15", 3),
    SPI_HISTO("transfer_bytes_histo_16-31", 4),
    SPI_HISTO("transfer_bytes_histo_32-63", 5),
    SPI_HISTO("transfer_bytes_histo_64-127", 6),
    SPI_HISTO("transfer_bytes_histo_128-255", 7),
    SPI_HISTO("transfer_bytes_histo_256-511", 8),
    SPI_HISTO("transfer_bytes_histo_512-1023", 9),
    SPI_HISTO("transfer_bytes_histo_1024-2047", 10),
    SPI_HISTO("transfer_bytes_histo_2048-4095", 11),
    SPI_HISTO("transfer_bytes_histo_4096-8191", 12),
    SPI_HISTO("transfer_bytes_histo_8192-16383", 13),
    SPI_HISTO("transfer_bytes_histo_16384-32767", 14),
    SPI_HISTO("transfer_bytes_histo_32768-65535", 15),
    SPI_HISTO("transfer_bytes_histo_65536+", 16),
    SPI_STAT("transfers_split_maxsize", transfers_split_maxsize),
};
constexpr unsigned int SPI_STAT_FILES = sizeof(spi_stat_files) / sizeof(spi_stat_files[0]);
// Catches a file added or dropped by accident: 7 plain counters, 3 wide ones, 17 histogram buckets
// and the split counter.
static_assert(SPI_STAT_FILES == 28);

struct spi_stat_attrs {
  // One slot more than there are files, for the null that ends the list.
  struct sysfs_attribute *list[SPI_STAT_FILES + 1];
  constexpr spi_stat_attrs() : list() {
    for (unsigned int i = 0; i < SPI_STAT_FILES; i++) list[i] = &spi_stat_files[i].attr.attr;
    list[SPI_STAT_FILES] = nullptr;
  }
};
// constinit forces the pointers to be filled in at compile time, so the group below is usable
// before any constructors run.
constinit spi_stat_attrs spi_stat_attr_list;

}  // namespace

const struct sysfs_attribute_group spi_statistics_group = {"statistics", nullptr, nullptr, spi_stat_attr_list.list,
                                                           nullptr};

// ---- timestamps ------------------------------------------------------------------------------------

void spi_take_timestamp_pre(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress, bool irqs_off) {
  // Does nothing unless the transfer asks for a timestamp and has not yet completed one.
  if (!xfer->ptp_sts || xfer->timestamped) return;
  if (progress > xfer->ptp_sts_word_pre) return;
  // Recording the progress makes later calls with a higher progress return early, so the first
  // snapshot stands. If ptp_sts_word_pre was 4 and the call comes at 0, it becomes 0 and a call at
  // 1 is ignored.
  xfer->ptp_sts_word_pre = (u32)progress;
  // Interrupts stay disabled after this returns, with the state kept in the controller. The
  // matching spi_take_timestamp_post must be given the same irqs_off to restore it.
  if (irqs_off) local_irq_save(ctlr->irq_flags);
  ktime_get_real_ts64(&xfer->ptp_sts->pre);
}

void spi_take_timestamp_post(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress, bool irqs_off) {
  if (!xfer->ptp_sts || xfer->timestamped) return;
  if (progress < xfer->ptp_sts_word_post) return;
  // The time is read before interrupts come back on, so that no handler can run in between and
  // widen the measured window.
  ktime_get_real_ts64(&xfer->ptp_sts->post);
  if (irqs_off) local_irq_restore(ctlr->irq_flags);
  xfer->ptp_sts_word_post = (u32)progress;
  // Closes the measurement: both timestamp functions ignore this transfer from here on.
  xfer->timestamped = true;
}

// ---- message-scoped resources ------------------------------------------------------------------------

void *spi_res_alloc(struct spi_dev *, spi_res_release_t release, size_t size, gfp_t gfp) {
  // Bounds the size so that adding the header below cannot wrap. A saturated size from
  // spi_replace_transfers is refused here too.
  if (size > 0x7fffffffu - sizeof(struct spi_res)) return nullptr;
  struct spi_res *sres = (struct spi_res *)kzalloc(sizeof(*sres) + size, gfp);
  if (!sres) return nullptr;
  // An empty entry means "not attached to a message", which spi_res_add and spi_res_free both
  // check.
  INIT_LIST_HEAD(&sres->entry);
  sres->release = release;
  // Callers hold a pointer to the payload, not to the allocation, so it must be given back through
  // spi_res_free or spi_res_release and never to kfree directly.
  return sres->data;
}

namespace {
struct spi_res *res_of(void *payload) { return (struct spi_res *)((u8 *)payload - offsetof(struct spi_res, data)); }
}  // namespace

// Hands ownership to the message; spi_res_release frees the resource from then on.
void spi_res_add(struct spi_msg *msg, void *res) {
  struct spi_res *sres = res_of(res);
  WARN_ON(!list_empty(&sres->entry));
  list_add_tail(&sres->entry, &msg->resources);
}

// For a resource that was never attached. The release callback is not run, and null is accepted.
void spi_res_free(void *res) {
  if (!res) return;
  struct spi_res *sres = res_of(res);
  WARN_ON(!list_empty(&sres->entry));
  kfree(sres);
}

void spi_res_release(struct spi_controller *ctlr, struct spi_msg *msg) {
  while (!list_empty(&msg->resources)) {
    // Newest first, because a later replacement may have been anchored on, or have taken out,
    // transfers that an earlier one inserted. Undoing them in reverse finds the list as each one
    // left it.
    struct spi_res *res = list_last_entry(&msg->resources, struct spi_res, entry);
    // The callback runs while the payload is still allocated and linked; the memory goes only
    // afterwards.
    if (res->release) res->release(ctlr, msg, res->data);
    list_del(&res->entry);
    kfree(res);
  }
}

// ---- replacing and splitting transfers ---------------------------------------------------------------

namespace {

void spi_replaced_release(struct spi_controller *ctlr, struct spi_msg *msg, void *res) {
  struct spi_replaced_xfers *rxfer = (struct spi_replaced_xfers *)res;
  if (rxfer->release) rxfer->release(ctlr, msg, res);
  // The originals return to their old place right after the anchor, and then the copies, which
  // live inside this resource, are unlinked before it is freed.
  list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
  for (u32 i = 0; i < rxfer->inserted; i++) list_del(&rxfer->inserted_transfers[i].transfer_list);
}

}  // namespace

// Swaps remove transfers, starting at xfer_first, for insert copies of xfer_first, and returns the
// record or an ERR_PTR. The caller then adjusts lengths and buffers in the copies. The change is
// undone when the message's resources are released.
struct spi_replaced_xfers *spi_replace_transfers(struct spi_msg *msg, struct spi_transfer *xfer_first,
                                                 size_t remove, size_t insert, spi_res_release_t release,
                                                 size_t extradatasize, gfp_t gfp) {
  // A size that overflows saturates, so the allocation fails.
  size_t size = sizeof(struct spi_replaced_xfers);
  if (insert > (0xffffffffu - size) / sizeof(struct spi_transfer))
    size = 0xffffffffu;
  else
    size += insert * sizeof(struct spi_transfer);
  size = size > 0xffffffffu - extradatasize ? 0xffffffffu : size + extradatasize;
  struct spi_replaced_xfers *rxfer =
      (struct spi_replaced_xfers *)spi_res_alloc(msg->spi, spi_replaced_release, size, gfp);
  if (!rxfer) return (struct spi_replaced_xfers *)ERR_PTR(-ENOMEM);
  rxfer->release = release;
  // The extra data lies directly behind the last inserted transfer in the same allocation.
  if (extradatasize) rxfer->extradata = &rxfer->inserted_transfers[insert];
  INIT_LIST_HEAD(&rxfer->replaced_transfers);
  // The anchor is the node before the first removed transfer, which may be the list head itself.
  // It stays in place, so its next pointer always names the transfer to remove next.
  rxfer->replaced_after = xfer_first->transfer_list.prev;
  for (size_t i = 0; i < remove; i++) {
    // Reaching the list head means the message has run out of transfers. Those already taken are
    // put back, so the message is unchanged on failure.
    if (rxfer->replaced_after->next == &msg->transfers) {
      dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
      list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
      spi_res_free(rxfer);
      return (struct spi_replaced_xfers *)ERR_PTR(-EINVAL);
    }
    list_move_tail(rxfer->replaced_after->next, &rxfer->replaced_transfers);
  }
  // Runs backwards because every copy is inserted right behind the same anchor: adding 2, 1, 0
  // leaves the order 0, 1, 2.
  for (size_t i = insert; i-- > 0;) {
    struct spi_transfer *xfer = &rxfer->inserted_transfers[i];
    memcpy(xfer, xfer_first, sizeof(*xfer));
    list_add(&xfer->transfer_list, rxfer->replaced_after);
    // Only the last copy keeps the chip-select change and the delay, so they take effect once, at
    // the end of the replaced transfer.
    if (i != insert - 1) {
      xfer->xfer_flags &= (u8)~SPI_XFER_CS_CHANGE;
      xfer->delay_usecs = 0;
      xfer->delay.value = 0;
    }
  }
  rxfer->inserted = (u32)insert;
  spi_res_add(msg, rxfer);
  return rxfer;
}

namespace {

int __spi_split_transfer_maxsize(struct spi_controller *ctlr, struct spi_msg *msg, struct spi_transfer **xferp,
                                 size_t maxsize, gfp_t gfp) {
  struct spi_transfer *xfer = *xferp;
  // Rounds up: a length of 10 with maxsize 4 gives 3 pieces of 4, 4 and 2 bytes, at offsets 0, 4
  // and 8.
  size_t count = (xfer->len + maxsize - 1) / maxsize;
  struct spi_replaced_xfers *srt = spi_replace_transfers(msg, xfer, 1, count, nullptr, 0, gfp);
  if (IS_ERR(srt)) return (int)PTR_ERR(srt);
  struct spi_transfer *xfers = srt->inserted_transfers;
  size_t offset = maxsize;
  // The original is still readable here, since it was moved to the replaced list and not freed.
  xfers[0].len = (u32)(maxsize < xfer->len ? maxsize : xfer->len);
  for (size_t i = 1; i < count; i++, offset += maxsize) {
    // Each copy starts with the original's addresses, so only those that are set get moved by the
    // offset; a null buffer must stay null.
    if (xfers[i].rx_buf) xfers[i].rx_buf = (u8 *)xfers[i].rx_buf + offset;
    if (xfers[i].rx_dma) xfers[i].rx_dma += (u32)offset;
    if (xfers[i].tx_buf) xfers[i].tx_buf = (const u8 *)xfers[i].tx_buf + offset;
    if (xfers[i].tx_dma) xfers[i].tx_dma += (u32)offset;
    size_t left = xfer->len - offset;
    xfers[i].len = (u32)(left < maxsize ? left : maxsize);
  }
  *xferp = &xfers[count - 1];
  spi_statistics_count(&ctlr->statistics, &spi_statistics::transfers_split_maxsize);
  spi_statistics_count(&msg->spi->statistics, &spi_statistics::transfers_split_maxsize);
  return 0;
}

}  // namespace

// If a split fails, those made earlier in the walk remain until spi_res_release undoes them.
int spi_split_transfers_maxsize(struct spi_controller *ctlr, struct spi_msg *msg, size_t maxsize, gfp_t gfp) {
  // A zero limit would divide by zero when the pieces are counted.
  if (!maxsize) return -EINVAL;
  struct spi_transfer *xfer;
  // The walk goes on after the last copy a split leaves in place of a transfer.
  for (struct list_head *pos = msg->transfers.next; pos != &msg->transfers; pos = xfer->transfer_list.next) {
    xfer = list_entry(pos, struct spi_transfer, transfer_list);
    if (xfer->len > maxsize) {
      int ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, maxsize, gfp);
      if (ret) return ret;
    }
  }
  return 0;
}

// ---- validation ------------------------------------------------------------------------------------

namespace {

bool nbits_ok(unsigned int nbits, u32 mode, u32 dual, u32 quad) {
  if (nbits == 1) return true;
  // A device wired for four lines may also use two, but not the other way round.
  if (nbits == 2) return mode & (dual | quad);
  if (nbits == 4) return mode & quad;
  return false;
}

}  // namespace

// Beyond checking, this writes defaults into the transfers, so the controller sees complete
// values. It may sleep while splitting and must run before interrupts are disabled.
int spi_check_message(struct spi_dev *spi, struct spi_msg *message) {
  struct spi_controller *ctlr = spi->controller;
  if (list_empty(&message->transfers)) return -EINVAL;
  struct spi_transfer *xfer;

  // When the controller cannot toggle chip select per word itself, or the select is a GPIO, the
  // effect is built from single-word transfers with a select change after each one but the last.
  if ((spi->mode & SPI_MODE_CS_WORD) && (!(ctlr->mode_bits & SPI_MODE_CS_WORD) || spi_uses_gpio_cs(spi))) {
    // Bits are rounded up to bytes, so 12-bit words are split into 2-byte transfers.
    size_t maxsize = (spi->bits_per_word + 7u) / 8u;
    // The splitting code reports errors and counts statistics through message->spi, so it has to
    // be set first.
    message->spi = spi;
    int ret = spi_split_transfers_maxsize(ctlr, message, maxsize, GFP_KERNEL);
    if (ret) return ret;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
      if (list_is_last(&xfer->transfer_list, &message->transfers)) break;
      xfer->xfer_flags |= SPI_XFER_CS_CHANGE;
    }
  }

  if ((ctlr->flags & SPI_CF_HALF_DUPLEX) || (spi->mode & SPI_MODE_3WIRE)) {
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
      if (xfer->rx_buf && xfer->tx_buf) return -EINVAL;
      if ((ctlr->flags & SPI_CF_NO_TX) && xfer->tx_buf) return -EINVAL;
      if ((ctlr->flags & SPI_CF_NO_RX) && xfer->rx_buf) return -EINVAL;
    }
  }

  // Starts from zero so that checking a message again does not add its length twice.
  message->frame_length = 0;
  list_for_each_entry(xfer, &message->transfers, transfer_list) {
    // Also makes the clock-based word delays below use half the requested speed, not a value left
    // from an earlier run.
    xfer->effective_speed_hz = 0;
    message->frame_length += xfer->len;
    if (!xfer->bits_per_word) xfer->bits_per_word = spi->bits_per_word;
    if (!xfer->speed_hz) xfer->speed_hz = spi->max_speed_hz;
    // Too high a speed is lowered to the controller's limit, whereas one below the minimum is
    // rejected further down.
    if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz) xfer->speed_hz = ctlr->max_speed_hz;
    unsigned int bpw = xfer->bits_per_word;
    // Bit n-1 of the mask stands for n-bit words, so 8 bits tests 0x80. The range is tested before
    // the shift, and an empty mask accepts any size.
    if (ctlr->bits_per_word_mask && (bpw > 32 || !bpw || !(ctlr->bits_per_word_mask & (1u << (bpw - 1)))))
      return -EINVAL;
    // Words occupy 1, 2 or 4 bytes in memory, and a transfer must hold whole words: 12-bit words
    // take 2 bytes, so a length of 5 fails.
    unsigned int w_size = bpw <= 8 ? 1 : bpw <= 16 ? 2 : 4;
    if (xfer->len % w_size) return -EINVAL;
    if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz) return -EINVAL;
    if (xfer->tx_buf && !spi_xfer_tx_nbits(xfer)) spi_xfer_set_tx_nbits(xfer, 1);
    if (xfer->rx_buf && !spi_xfer_rx_nbits(xfer)) spi_xfer_set_rx_nbits(xfer, 1);
    if (xfer->tx_buf && !nbits_ok(spi_xfer_tx_nbits(xfer), spi->mode, SPI_MODE_TX_DUAL, SPI_MODE_TX_QUAD))
      return -EINVAL;
    if (xfer->rx_buf && !nbits_ok(spi_xfer_rx_nbits(xfer), spi->mode, SPI_MODE_RX_DUAL, SPI_MODE_RX_QUAD))
      return -EINVAL;
    // Both delays are converted to nanoseconds because their units may differ. The longer one
    // wins, so a transfer cannot undercut what its device needs.
    int xfer_ns = spi_delay_to_ns(&xfer->word_delay, xfer);
    int dev_ns = spi_delay_to_ns(&spi->word_delay, xfer);
    if (xfer_ns < 0 || dev_ns < 0) return -EINVAL;
    if (xfer_ns < dev_ns) xfer->word_delay = spi->word_delay;
  }
  message->status = -EINPROGRESS;
  return 0;
}

// ---- submission ------------------------------------------------------------------------------------

namespace {

// Called with interrupts disabled.
int spi_submit_async(struct spi_dev *spi, struct spi_msg *message) {
  struct spi_controller *ctlr = spi->controller;
  if (!ctlr->submit) return -ENOTSUPP;
  message->spi = spi;
  // Plain increments suffice because interrupts are already disabled.
  ctlr->statistics.spi_async++;
  spi->statistics.spi_async++;
  // Without driver support for precise timestamps, the submission time is the opening snapshot for
  // each transfer that wants one.
  if (!ctlr->ptp_sts_supported) {
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
      xfer->ptp_sts_word_pre = 0;
      if (xfer->ptp_sts) ktime_get_real_ts64(&xfer->ptp_sts->pre);
    }
  }
  return ctlr->submit(spi, message);
}

void spi_sync_wake(void *arg) { complete((struct completion *)arg); }

// Takes over the message's complete and context fields and sleeps until the message is done. The
// caller decides about bus_lock_mutex.
int spi_submit_sync(struct spi_dev *spi, struct spi_msg *message) {
  struct spi_controller *ctlr = spi->controller;
  struct completion done;
  int status = spi_check_message(spi, message);
  if (status) return status;
  init_completion(&done);
  message->complete = spi_sync_wake;
  message->context = &done;
  message->spi = spi;
  spi_statistics_count(&ctlr->statistics, &spi_statistics::spi_sync);
  spi_statistics_count(&spi->statistics, &spi_statistics::spi_sync);
  unsigned long flags;
  // With the standard queue the message is added here directly, so this thread can run the queue
  // itself; other controllers go through their submit hook.
  bool queued = ctlr->submit == spi_enqueue_message;
  if (queued) {
    local_irq_save(flags);
    // Tested with interrupts disabled together with the insertion, so a handler cannot stop the
    // queue between the two.
    if (!ctlr->running) {
      status = -ESHUTDOWN;
    } else {
      message->actual_length = 0;
      message->status = -EINPROGRESS;
      list_add_tail(&message->queue, &ctlr->queue);
    }
    local_irq_restore(flags);
  } else {
    status = spi_check_message(spi, message);
    if (!status) {
      local_irq_save(flags);
      status = spi_submit_async(spi, message);
      local_irq_restore(flags);
    }
  }
  if (!status) {
    if (queued) {
      spi_statistics_count(&ctlr->statistics, &spi_statistics::spi_sync_immediate);
      spi_statistics_count(&spi->statistics, &spi_statistics::spi_sync_immediate);
      spi_pump_step(ctlr, false);
    }
    // The completion lives on this stack, so returning earlier would leave the waker writing to a
    // dead frame.
    wait_for_completion(&done);
    status = message->status;
  }
  // Drops the pointer to the local completion before it goes out of scope.
  message->context = nullptr;
  return status;
}

}  // namespace

int spi_async(struct spi_dev *spi, struct spi_msg *message) {
  int ret = spi_check_message(spi, message);
  if (ret) return ret;
  struct spi_controller *ctlr = spi->controller;
  unsigned long flags;
  local_irq_save(flags);
  // The flag is tested in the same interrupts-disabled section as the submission; while the bus is
  // locked the caller gets -EBUSY instead of waiting.
  ret = ctlr->bus_lock_flag ? -EBUSY : spi_submit_async(spi, message);
  local_irq_restore(flags);
  return ret;
}

// For the holder of the bus lock: the same path as spi_async without the flag test, which would
// refuse the holder too.
int spi_async_locked(struct spi_dev *spi, struct spi_msg *message) {
  int ret = spi_check_message(spi, message);
  if (ret) return ret;
  unsigned long flags;
  local_irq_save(flags);
  ret = spi_submit_async(spi, message);
  local_irq_restore(flags);
  return ret;
}

int spi_sync(struct spi_dev *spi, struct spi_msg *message) {
  // Held until the message completes, so synchronous users take turns and wait out a spi_bus_lock.
  mutex_lock(&spi->controller->bus_lock_mutex);
  int ret = spi_submit_sync(spi, message);
  mutex_unlock(&spi->controller->bus_lock_mutex);
  return ret;
}

// The caller already holds bus_lock_mutex through spi_bus_lock; taking it again would deadlock.
int spi_sync_locked(struct spi_dev *spi, struct spi_msg *message) { return spi_submit_sync(spi, message); }

// Returns with the mutex still held, which stops spi_sync, while the flag stops spi_async. Pair it
// with spi_bus_unlock.
int spi_bus_lock(struct spi_controller *ctlr) {
  mutex_lock(&ctlr->bus_lock_mutex);
  unsigned long flags;
  local_irq_save(flags);
  ctlr->bus_lock_flag = true;
  local_irq_restore(flags);
  return 0;
}

int spi_bus_unlock(struct spi_controller *ctlr) {
  // Cleared before the mutex is released; the other way round could wipe the flag of the next
  // holder.
  ctlr->bus_lock_flag = false;
  mutex_unlock(&ctlr->bus_lock_mutex);
  return 0;
}

int spi_write_then_read(struct spi_dev *spi, const void *txbuf, unsigned int n_tx, void *rxbuf, unsigned int n_rx) {
  if (n_tx > 0x7fffffffu - n_rx) return -EINVAL;
  unsigned int total = n_tx + n_rx;
  u8 *local_buf;
  // Only tries the lock: if the shared buffer is busy, a private one is allocated instead of
  // waiting.
  bool small = total <= SPI_BUFSIZ && mutex_trylock(&spi_small_buf_mutex);
  if (small) {
    local_buf = spi_small_buf;
  } else {
    local_buf = (u8 *)kmalloc(total > SPI_BUFSIZ ? total : SPI_BUFSIZ, GFP_KERNEL | GFP_DMA);
    if (!local_buf) return -ENOMEM;
  }
  struct spi_msg message;
  struct spi_transfer x[2] = {};
  spi_message_init(&message);
  // An empty direction adds no transfer. If both lengths are zero the message stays empty and
  // spi_check_message rejects it.
  if (n_tx) {
    x[0].len = n_tx;
    x[0].tx_buf = local_buf;
    spi_message_add_tail(&x[0], &message);
  }
  if (n_rx) {
    x[1].len = n_rx;
    // The reply is placed behind the command: with n_tx 1 and n_rx 3 it fills bytes 1 to 3.
    x[1].rx_buf = local_buf + n_tx;
    spi_message_add_tail(&x[1], &message);
  }
  memcpy(local_buf, txbuf, n_tx);
  int status = spi_sync(spi, &message);
  // On failure the caller's rxbuf is left untouched.
  if (!status) memcpy(rxbuf, local_buf + n_tx, n_rx);
  if (small)
    mutex_unlock(&spi_small_buf_mutex);
  else
    kfree(local_buf);
  return status;
}
