// 8250 DMA through the software DMA controller of the tests: which channels
// a port accepts, the transmit ring sent in contiguous stretches and its
// fall-back to the register path, and received data handed to the tty by
// completion and by an early flush.  The controller moves slave data only
// when a case advances it.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/console.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/serial_8250_dma.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/tty.h"
#include "nolvo/workqueue.h"
#include "../8250.h"
#include "../../../../base/tests/device_fixture.h"
#include "../../../../dma/tests/soft_dma.h"

namespace {

using device_fixture::test_device;

struct {
  u8 ier;
} regs;
unsigned int model_in(struct uart *, int offset) { return offset == UART_IER ? regs.ier : offset == UART_LSR ? 0x60 : 0; }
void model_out(struct uart *, int offset, int value) {
  if (offset == UART_IER) regs.ier = (u8)value;
}

// What reached the tty side of the port.
unsigned char received[8192];
size_t nreceived;
int capture_receive(struct tty_port *, const unsigned char *cp, const unsigned char *, size_t count) {
  size_t n = count < sizeof(received) - nreceived ? count : sizeof(received) - nreceived;
  memcpy(received + nreceived, cp, n);
  nreceived += n;
  return (int)count;
}
unsigned int wakeups;
void count_wakeup(struct tty_port *) { wakeups++; }
const struct tty_port_client_ops capture_ops = {capture_receive, count_wakeup};

struct rig {
  struct test_device *ctl, *client;
  struct soft_dma *sd;
  struct uart_8250 *up;
  struct uart_line_state *state;
  struct uart_8250_dma dma;
  unsigned char *fifo;  // the "device" side: what the UART would deliver and take
};

test_device *named_device(const char *name) {
  test_device *d = device_fixture::test_device_new();
  if (!d) return nullptr;
  dev_set_name(&d->dev, "%s", name);
  if (device_register(&d->dev)) return nullptr;
  return d;
}

// A controller of two slave channels mapped to the client's "rx" and "tx",
// and a port of the client with DMA settings over them.
bool rig_up(rig *r, enum dma_residue_granularity residue) {
  memset(r, 0, sizeof(*r));
  r->ctl = named_device("kt8250dma-ctl");
  r->client = named_device("kt8250dma");
  r->sd = (struct soft_dma *)kzalloc(sizeof(*r->sd), GFP_KERNEL);
  r->up = (struct uart_8250 *)kzalloc(sizeof(*r->up), GFP_KERNEL);
  r->state = (struct uart_line_state *)kzalloc(sizeof(*r->state), GFP_KERNEL);
  r->fifo = (unsigned char *)kzalloc(8192, GFP_KERNEL);
  if (!r->ctl || !r->client || !r->sd || !r->up || !r->state || !r->fifo) return false;
  // The controller reaches all of low memory.
  static u64 mask = DMA_BIT_MASK(32);
  r->ctl->dev.streaming_mask = &mask;
  r->ctl->dev.coherent_mask = DMA_BIT_MASK(32);
  soft_dma_init(r->sd, &r->ctl->dev, 2, 1u << DMA_SLAVE);
  r->sd->ddev.residue_reporting = residue;
  static const struct dma_slave_map map[] = {{"kt8250dma", "rx", (void *)0ul}, {"kt8250dma", "tx", (void *)1ul}};
  r->sd->ddev.filter = {[](struct dma_channel *c, void *p) { return c->channel_id == (int)(unsigned long)p; }, 2, map};
  if (dma_async_device_register(&r->sd->ddev)) return false;

  tty_port_init(&r->state->port);
  r->state->port.receiver_ops = &capture_ops;
  r->state->xmit.buf = (unsigned char *)kzalloc(UART_XMIT_SIZE, GFP_KERNEL);
  if (!r->state->xmit.buf) return false;
  struct uart_8250 *up = r->up;
  serial8250_init_port(up);
  up->uart.io_type = UPIO_AU;
  r->dma.rx_dma_addr = soft_dma_bus(r->fifo);
  r->dma.tx_dma_addr = soft_dma_bus(r->fifo + 4096);
  up->dma_settings = &r->dma;
  serial8250_set_defaults(up);
  // The registers are the model's (set after the defaults, as registration does).
  up->uart.reg_read = model_in;
  up->uart.reg_write = model_out;
  up->uart.state = r->state;
  up->uart.dev = &r->client->dev;
  nreceived = 0;
  regs = {};
  return true;
}

void rig_down(rig *r) {
  if (r->sd && r->sd->ddev.dev) dma_async_device_unregister(&r->sd->ddev);
  if (r->state) {
    flush_work(&r->state->port.buf.work);
    tty_port_destroy(&r->state->port);
    kfree(r->state->xmit.buf);
  }
  kfree(r->state);
  kfree(r->up);
  kfree(r->sd);
  kfree(r->fifo);
  if (r->client) device_unregister(&r->client->dev);
  if (r->ctl) device_unregister(&r->ctl->dev);
}

void t_channels_accepted(struct ktest *t) {
  static rig r;
  // A receive channel that reports residue per descriptor only.
  KT_ASSERT_TRUE(t, rig_up(&r, DMA_RESIDUE_GRANULARITY_DESCRIPTOR));
  KT_EXPECT_EQ(t, serial8250_request_dma(r.up), -EINVAL);
  KT_EXPECT_EQ(t, r.sd->chans[0].chan.client_refs, 0);
  KT_EXPECT_TRUE(t, r.dma.rxchan == nullptr);
  rig_down(&r);

  KT_ASSERT_TRUE(t, rig_up(&r, DMA_RESIDUE_GRANULARITY_BURST));
  KT_EXPECT_TRUE(t, r.dma.tx_dma == serial8250_tx_dma && r.dma.rx_dma == serial8250_rx_dma);
  KT_ASSERT_EQ(t, serial8250_request_dma(r.up), 0);
  KT_EXPECT_TRUE(t, r.dma.rxchan == &r.sd->chans[0].chan && r.dma.txchan == &r.sd->chans[1].chan);
  KT_EXPECT_EQ(t, r.dma.rx_size, 4096u);
  // Byte-wide transfers at the device-side addresses.
  KT_EXPECT_EQ(t, r.sd->chans[0].config.direction, DMA_DEV_TO_MEM);
  KT_EXPECT_EQ(t, r.sd->chans[0].config.src_addr, soft_dma_bus(r.fifo));
  KT_EXPECT_EQ(t, r.sd->chans[1].config.dst_addr_width, DMA_SLAVE_BUSWIDTH_1_BYTE);
  serial8250_release_dma(r.up);
  KT_EXPECT_TRUE(t, r.dma.rxchan == nullptr && r.dma.txchan == nullptr);
  KT_EXPECT_EQ(t, r.sd->chans[1].chan.client_refs, 0);
  // Without a device naming channels and without a filter: none.
  r.up->uart.dev = nullptr;
  KT_EXPECT_EQ(t, serial8250_request_dma(r.up), -ENODEV);
  rig_down(&r);
}

void t_transmit_ring(struct ktest *t) {
  static rig r;
  KT_ASSERT_TRUE(t, rig_up(&r, DMA_RESIDUE_GRANULARITY_BURST));
  KT_ASSERT_EQ(t, serial8250_request_dma(r.up), 0);
  struct uart_xmit_ring *xmit = &r.state->xmit;
  // Ten bytes queued across the end of the ring.
  xmit->tail = 4090;
  xmit->head = 4;
  for (unsigned int i = 0; i < 10; i++) xmit->buf[(4090 + i) & 4095] = (unsigned char)('a' + i);
  unsigned long flags;
  spin_lock_irqsave(&r.up->uart.lock, flags);
  KT_EXPECT_EQ(t, r.dma.tx_dma(r.up), 0);
  spin_unlock_irqrestore(&r.up->uart.lock, flags);
  KT_EXPECT_EQ(t, r.dma.tx_size, 6u);
  KT_EXPECT_EQ(t, r.dma.tx_running, 1);
  // A running transfer is not started twice.
  KT_EXPECT_EQ(t, r.dma.tx_dma(r.up), 0);
  // The first stretch completes: the tail wraps, the rest follows.
  KT_EXPECT_EQ(t, soft_dma_advance(&r.sd->chans[1], 4096), 6u);
  KT_EXPECT_EQ(t, xmit->tail, 0u);
  KT_EXPECT_EQ(t, r.dma.tx_size, 4u);
  KT_EXPECT_EQ(t, soft_dma_advance(&r.sd->chans[1], 4096), 4u);
  KT_EXPECT_EQ(t, xmit->tail, 4u);
  KT_EXPECT_EQ(t, r.dma.tx_running, 0);
  KT_EXPECT_EQ(t, r.up->uart.line_counters.tx, 10u);
  KT_EXPECT_MEMEQ(t, r.fifo + 4096, "ghij", 4);
  KT_EXPECT_GE(t, wakeups, 1u);
  // The register path never ran.
  KT_EXPECT_FALSE(t, regs.ier & UART_IER_THRI);

  // No descriptor: the transmit error hands sending back to the interrupt path.
  xmit->head = 8;
  r.sd->ops.prep_slave_sg = nullptr;
  spin_lock_irqsave(&r.up->uart.lock, flags);
  r.up->uart.ops->start_transmit(&r.up->uart);
  spin_unlock_irqrestore(&r.up->uart.lock, flags);
  KT_EXPECT_EQ(t, r.dma.tx_err, 1);
  KT_EXPECT_TRUE(t, regs.ier & UART_IER_THRI);
  xmit->head = xmit->tail;
  serial8250_release_dma(r.up);
  rig_down(&r);
}

void t_receive(struct ktest *t) {
  static rig r;
  KT_ASSERT_TRUE(t, rig_up(&r, DMA_RESIDUE_GRANULARITY_BURST));
  KT_ASSERT_EQ(t, serial8250_request_dma(r.up), 0);
  for (unsigned int i = 0; i < 4096; i++) r.fifo[i] = (unsigned char)(i * 7);
  // A whole buffer: residue 0 inserts all 4096 bytes.
  KT_ASSERT_EQ(t, r.dma.rx_dma(r.up), 0);
  KT_EXPECT_EQ(t, r.dma.rx_running, 1);
  KT_EXPECT_EQ(t, r.dma.rx_dma(r.up), 0);  // already running
  KT_EXPECT_EQ(t, soft_dma_advance(&r.sd->chans[0], 4096), 4096u);
  KT_EXPECT_EQ(t, r.dma.rx_running, 0);
  flush_work(&r.state->port.buf.work);
  KT_EXPECT_EQ(t, nreceived, 4096u);
  KT_EXPECT_EQ(t, r.up->uart.line_counters.rx, 4096u);
  KT_EXPECT_EQ(t, received[4095], (unsigned char)(4095 * 7));

  // A flush part-way: what arrived so far, then the channel is stopped.
  nreceived = 0;
  KT_ASSERT_EQ(t, r.dma.rx_dma(r.up), 0);
  KT_EXPECT_EQ(t, soft_dma_advance(&r.sd->chans[0], 96), 96u);
  int terminated = r.sd->chans[0].terminate_calls;
  unsigned long flags;
  spin_lock_irqsave(&r.up->uart.lock, flags);
  serial8250_rx_dma_flush(r.up);
  spin_unlock_irqrestore(&r.up->uart.lock, flags);
  flush_work(&r.state->port.buf.work);
  KT_EXPECT_EQ(t, nreceived, 96u);
  KT_EXPECT_EQ(t, r.dma.rx_running, 0);
  KT_EXPECT_EQ(t, r.sd->chans[0].terminate_calls, terminated + 1);
  serial8250_release_dma(r.up);
  rig_down(&r);
}

// Start-up takes DMA when it can and otherwise drops the settings with a
// warning; shut-down gives the channels back.
int no_irq(struct uart_8250 *) { return 0; }
void no_detach(struct uart_8250 *) {}
const struct serial8250_irq_ops stub_irq_ops = {no_irq, no_detach, no_detach};

void t_startup_takes_or_drops(struct ktest *t) {
  static const struct {
    const char *what;
    bool console, named;
    const char *message;  // null: DMA kept
  } cases[] = {
      {"channels found", false, true, nullptr},
      {"the console line", true, true, "forbid DMA for kernel console"},
      {"no channels", false, false, "failed to request DMA"},
  };
  for (const auto &c : cases) {
    static rig r;
    KT_ASSERT_TRUE(t, rig_up(&r, DMA_RESIDUE_GRANULARITY_BURST));
    struct uart *u = &r.up->uart;
    r.up->irq_ops = &stub_irq_ops;
    u->flags |= UPF_NO_THRE_TEST;
    static struct console con;
    con = {};
    con.index = (short)u->line;
    if (c.console) u->cons = &con;
    if (!c.named) u->dev = nullptr;  // no device to name channels, no filter
    static ktest_capture_buffer<2048> cap;
    cap.start();
    int ret = u->ops->startup(u);
    cap.stop();
    KT_EXPECT_EQ(t, ret, 0);
    if (!KT_EXPECT_EQ(t, r.up->dma_settings != nullptr, c.message == nullptr)) KT_FAIL(t, "case %s", c.what);
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
    bool took = r.dma.rxchan != nullptr;
    KT_EXPECT_EQ(t, took, c.message == nullptr);
    u->ops->shutdown(u);
    KT_EXPECT_EQ(t, r.sd->chans[0].chan.client_refs, 0);
    KT_EXPECT_TRUE(t, r.dma.rxchan == nullptr);
    u->cons = nullptr;
    rig_down(&r);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_channels_accepted),
    KTEST_CASE(t_startup_takes_or_drops),
    KTEST_CASE(t_transmit_ring),
    KTEST_CASE(t_receive),
};

}  // namespace

KTEST_SUITE(serial8250_dma, cases);
