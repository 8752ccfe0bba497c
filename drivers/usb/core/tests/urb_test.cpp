// URBs on the model controller: the submission checks in order (interval
// clamps by speed, the resubmission refusal warned once, control
// direction, the flags warning, isochronous packets), unlink codes, kill,
// poison and block, short-packet errors, the DMA refusals of stack and
// vmalloc buffers, anchors, and give-back through the tasklet queues.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/genalloc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

// Base of the tests here that submit URBs: one model controller with one high-speed device on port
// 1 and five endpoints. The device model and the endpoint entries are members, because the model
// is given pointers to them and needs them until the destructor releases the controller. A test
// must therefore free what it lent to the controller with that later release in mind.
struct fixture {
  struct model_hcd *m = nullptr;
  struct usb_device *udev = nullptr;
  struct model_usb_device dev = {};
  struct usb_endpoint_entry eps[5] = {};
  // Sixteen bytes, each one more than its index, so a 64-byte bulk IN comes back short with 16
  // bytes, and byte 15 reads 16.
  u8 in_data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // Returns false at the first step that fails. Whatever was created by then stays in m for the
  // destructor. The flags choose the path under test: without HCD_DMA buffers are not mapped, as
  // t_dma_refusals and t_local_memory need.
  bool up(int flags = HCD_USB2 | HCD_BH | HCD_DMA) {
    m = model_hcd_create(flags, false);
    if (!m || model_hcd_add(m)) return false;
    dev.in_data = in_data;
    dev.in_len = sizeof(in_data);
    udev = model_hcd_attach(m, 1, &dev, USB_SPEED_HIGH);
    if (!udev) return false;
    // Endpoint n sits at index n - 1. Bit 7 of the address marks IN, so 1, 3 and 4 are inbound, 2
    // and 5 outbound. The tests build their pipes from these numbers, so a change here must be
    // followed there.
    static const struct usb_endpoint_descriptor descs[5] = {
        {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
        {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
        {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 64, 4, 0, 0},
        {7, USB_DT_ENDPOINT, 0x84, USB_ENDPOINT_XFER_ISOC, 0x0800 | 512, 1, 0, 0},  // 2 transactions of 512
        {7, USB_DT_ENDPOINT, 0x05, USB_ENDPOINT_XFER_INT, 8, 1, 0, 0},
    };
    model_hcd_configure(udev, eps, descs, 5);
    return true;
  }
  ~fixture() { model_hcd_release(m); }
};

// What a completion callback saw. The status starts at 1, which is neither success nor a negative
// error, so a 1 read later means that the callback has not run. The completion is not usable until
// make_urb has initialised it.
struct probe {
  struct completion done;
  int status = 1;
  unsigned int calls = 0;
  bool softirq = false;
  struct usb_endpoint_entry *completing = nullptr;
  struct usb_hcd *hcd = nullptr;
};

// Runs in the context that gives the URB back and records what can only be seen there. The
// complete() call comes last: a woken waiter reads the other fields at once and may then leave the
// scope that holds the probe.
void probe_complete(struct urb *urb) {
  struct probe *p = (struct probe *)urb->context;
  p->status = urb->status;
  p->calls++;
  p->softirq = in_interrupt();
  // Only a probe with a controller set looks at the queues. Interrupt and isochronous URBs go
  // through the high-priority queue, others through the low one, and the endpoint must be read
  // now, while the queue is still working on this URB.
  if (p->hcd) {
    struct giveback_queue *q = (usb_pipeint(urb->pipe) || usb_pipeisoc(urb->pipe)) ? &p->hcd->high_prio_bh
                                                                                     : &p->hcd->low_prio_bh;
    p->completing = q->completing_ep;
  }
  complete(&p->done);
}

// The bulk filler serves all transfer types, since the type is taken from the pipe. It sets
// neither an interval nor a setup packet, so callers add those. The probe's completion starts
// afresh with each call, so one probe can serve several URBs in turn, but not two in flight.
struct urb *make_urb(struct usb_device *udev, unsigned int pipe, void *buf, int len, struct probe *p,
                     int packets = 0) {
  struct urb *urb = usb_alloc_urb(packets, GFP_KERNEL);
  usb_fill_bulk_urb(urb, udev, pipe, buf, len, probe_complete, p);
  urb->number_of_packets = packets;
  init_completion(&p->done);
  return urb;
}

// Submits one URB per row and checks the result and the interval left in it. Accepted values are
// rounded down to a power of two, 200 to 128 and 7 to 4, except at wireless speed, where 7 stays
// 7. An isochronous 10000 at high speed is cut to 8192, while a full-speed interrupt interval of
// 256 is refused.
void t_interval_clamps(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up());
  // Held URBs stay with the model until they are cancelled, so the interval can be read and the
  // kill has something to cancel.
  f.m->hold_urbs = true;
  static const struct {
    int speed;
    unsigned int ep;  // 3 interrupt, 4 isochronous
    int interval, result, final_interval;
  } cases[] = {
      {USB_SPEED_FULL, 3, 200, 0, 128},      {USB_SPEED_FULL, 3, 256, -EINVAL, 0},
      {USB_SPEED_FULL, 3, 0, -EINVAL, 0},    {USB_SPEED_FULL, 3, 7, 0, 4},
      {USB_SPEED_HIGH, 4, 10000, 0, 8192},   {USB_SPEED_FULL, 4, 3, 0, 2},
      {USB_SPEED_FULL, 4, 5000, 0, 1024},    {USB_SPEED_SUPER, 3, 40000, -EINVAL, 0},
      {USB_SPEED_SUPER, 3, 32768, 0, 32768}, {USB_SPEED_WIRELESS, 3, 5, -EINVAL, 0},
      {USB_SPEED_WIRELESS, 3, 7, 0, 7},      {USB_SPEED_WIRELESS, 4, 17, -EINVAL, 0},
      {USB_SPEED_LOW, 3, 255, 0, 128},
  };
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  for (const auto &c : cases) {
    // Only the speed field changes between rows; the device and its endpoint descriptors stay as
    // attached.
    f.udev->speed = c.speed;
    struct probe p;
    unsigned int pipe = c.ep == 3 ? usb_rcvintpipe(f.udev, 3) : usb_rcvisocpipe(f.udev, 4);
    struct urb *urb = make_urb(f.udev, pipe, buf, 64, &p, c.ep == 4 ? 1 : 0);
    // The packet needs a length within the endpoint's limit of 1024, so that the interval alone
    // decides the result.
    if (c.ep == 4) urb->iso_frame_desc[0].length = 64;
    urb->interval = c.interval;
    int r = usb_submit_urb(urb, GFP_KERNEL);
    KT_EXPECT_EQ(t, r, c.result);
    if (r == 0) {
      KT_EXPECT_EQ(t, urb->interval, c.final_interval);
      // The kill returns after the callback has run, so the status can be read without waiting,
      // and the probe may go out of scope. -ENOENT marks a synchronous cancel, where an unlink
      // gives -ECONNRESET.
      usb_kill_urb(urb);
      KT_EXPECT_EQ(t, p.status, -ENOENT);
    }
    usb_free_urb(urb);
  }
  f.udev->speed = USB_SPEED_HIGH;
  kfree(buf);
}

// Breaks one rule at a time. Each fault is repaired before the next is made, because an earlier
// check would otherwise answer first and hide the one under test.
void t_submit_checks(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up());
  f.m->hold_urbs = true;
  u8 *buf = (u8 *)kzalloc(4096, GFP_KERNEL);
  struct probe p;
  ktest_capture_buffer<4096> cap;

  // Resubmission while in flight: -16, warned once per boot.
  struct urb *urb = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, &p);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  cap.start();
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EBUSY);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EBUSY);
  cap.stop();
  // Both resubmissions are refused, but only the first may print. The count of one needs a boot in
  // which nothing has set off this warning before.
  KT_EXPECT_EQ(t, cap.count("submitted while active"), 1u);
  usb_kill_urb(urb);
  usb_free_urb(urb);

  // The early checks in their order.
  urb = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, &p);
  urb->complete = nullptr;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EINVAL);
  urb->complete = probe_complete;
  urb->pipe = usb_rcvbulkpipe(f.udev, 9);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -ENOENT);
  urb->pipe = usb_rcvbulkpipe(f.udev, 1);
  f.udev->state = USB_STATE_ADDRESS;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -ENODEV);  // not configured
  f.udev->state = USB_STATE_POWERED;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -ENODEV);  // below unauthenticated
  // The state must be valid again here, or the length below would be answered with -ENODEV.
  f.udev->state = USB_STATE_CONFIGURED;
  // One more than the largest signed 32-bit value, so it is negative when taken as an int.
  urb->transfer_buffer_length = 0x80000000u;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EMSGSIZE);
  usb_free_urb(urb);

  // A control URB without a setup packet; one whose IN request has no data is OUT.
  urb = make_urb(f.udev, usb_rcvctrlpipe(f.udev, 0), nullptr, 0, &p);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -ENOEXEC);
  // Zeroed memory leaves the length field at 0, which is what turns the IN request into an OUT
  // transfer. It is on the heap because this controller uses DMA and refuses a setup packet on the
  // stack.
  struct usb_ctrlrequest *setup = (struct usb_ctrlrequest *)kzalloc(8, GFP_KERNEL);
  setup->bRequestType = 0x80;
  setup->bRequest = USB_REQ_GET_STATUS;
  urb->setup_packet = (unsigned char *)setup;
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, urb->transfer_flags & URB_DIR_IN, 0u);
  usb_kill_urb(urb);
  usb_free_urb(urb);
  kfree(setup);

  // Flags outside the allowed set are warned about and submitted anyway.
  urb = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, &p);
  urb->transfer_flags = URB_ZERO_PACKET;
  cap.start();
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  cap.stop();
  // The numbers are hexadecimal: 0x240 has one bit, 0x40, that is absent from the allowed set
  // 0x385.
  KT_EXPECT_TRUE(t, cap.has("BOGUS urb flags, 240 --> 385"));
  usb_kill_urb(urb);
  usb_free_urb(urb);

  // A pipe of another type than its endpoint: warned, submitted.
  urb = make_urb(f.udev, usb_rcvintpipe(f.udev, 1), buf, 64, &p);
  urb->interval = 1;
  cap.start();
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  cap.stop();
  // Both numbers use the pipe coding, where 1 is interrupt and 3 is bulk. Endpoint descriptors use
  // 3 for interrupt, so the two must not be mixed up.
  KT_EXPECT_TRUE(t, cap.has("BOGUS urb xfer, pipe 1 != type 3"));
  usb_kill_urb(urb);
  usb_free_urb(urb);

  // Isochronous packets: none is -22, one longer than 2 x 512 is -90.
  urb = make_urb(f.udev, usb_rcvisocpipe(f.udev, 4), buf, 4096, &p, 2);
  urb->interval = 1;
  urb->number_of_packets = 0;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EINVAL);
  urb->number_of_packets = 2;
  // The limit is inclusive: 1024 passes in the first packet, 1025 in the second fails the whole
  // URB, and 1024 in both is accepted.
  urb->iso_frame_desc[0].length = 1024;
  urb->iso_frame_desc[1].length = 1025;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EMSGSIZE);
  urb->iso_frame_desc[1].length = 1024;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  // Submission presets the packet status to -EXDEV. It is visible here because the held URB has
  // not been processed.
  KT_EXPECT_EQ(t, urb->iso_frame_desc[1].status, -EXDEV);
  usb_kill_urb(urb);
  usb_free_urb(urb);
  kfree(buf);
}

void t_unlink_kill_poison(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up());
  f.m->hold_urbs = true;
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  struct probe p;
  struct urb *urb = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, &p);

  KT_EXPECT_EQ(t, usb_unlink_urb(urb), -EIDRM);  // never submitted
  KT_EXPECT_EQ(t, usb_unlink_urb(nullptr), -EINVAL);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  // An unlink only starts the cancellation, so the second call finds it under way and the status
  // has to be waited for.
  KT_EXPECT_EQ(t, usb_unlink_urb(urb), -EINPROGRESS);
  KT_EXPECT_EQ(t, usb_unlink_urb(urb), -EBUSY);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_EQ(t, p.status, -ECONNRESET);
  KT_EXPECT_EQ(t, usb_unlink_urb(urb), -EIDRM);  // completed

  // Poison: cancels, then refuses (-1) until unpoisoned; block refuses without cancelling.
  reinit_completion(&p.done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  usb_poison_urb(urb);
  KT_EXPECT_EQ(t, p.status, -ENOENT);
  // Poisoning waits for the callback, hence a use count of 0 and a final status without a wait.
  KT_EXPECT_EQ(t, atomic_read(&urb->use_count), 0);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EPERM);
  usb_unpoison_urb(urb);
  usb_block_urb(urb);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EPERM);
  // The same call lifts a block and a poison; one is needed for each before the URB is accepted
  // again.
  usb_unpoison_urb(urb);
  f.m->hold_urbs = false;
  // The poisoned URB signalled this completion and nobody waited for it. Without the reset the
  // next wait would return at once, before the new transfer had finished.
  reinit_completion(&p.done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_EQ(t, p.status, 0);
  // 64 bytes were asked for and the device has 16. A short read is a success unless the flag set
  // below forbids it.
  KT_EXPECT_EQ(t, urb->actual_length, 16u);

  // A short IN transfer with URB_SHORT_NOT_OK is an error.
  reinit_completion(&p.done);
  urb->transfer_flags = URB_SHORT_NOT_OK;
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_EQ(t, p.status, -EREMOTEIO);
  usb_free_urb(urb);
  kfree(buf);
}

void t_giveback_tasklets(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up());
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  struct probe bulk, intr;
  bulk.hcd = intr.hcd = f.m->hcd;
  struct urb *a = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, &bulk);
  // The bulk URB receives only 16 bytes, so the interrupt data at offset 32 do not overlap them in
  // the shared buffer.
  struct urb *b = make_urb(f.udev, usb_rcvintpipe(f.udev, 3), buf + 32, 16, &intr);
  b->interval = 8;
  // The counter is compared as a difference, so transfers made before this point do not matter.
  unsigned int before = (unsigned int)atomic_read(&f.udev->urbnum);
  KT_ASSERT_EQ(t, usb_submit_urb(a, GFP_KERNEL), 0);
  KT_ASSERT_EQ(t, usb_submit_urb(b, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&bulk.done, 100), 0L);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&intr.done, 100), 0L);
  KT_EXPECT_TRUE(t, bulk.softirq && intr.softirq);
  KT_EXPECT_TRUE(t, bulk.completing == a->ep);   // the low-priority queue's endpoint
  KT_EXPECT_TRUE(t, intr.completing == b->ep);   // the high-priority queue's endpoint
  KT_EXPECT_EQ(t, (unsigned int)atomic_read(&f.udev->urbnum), before + 2);
  KT_EXPECT_EQ(t, buf[0], 1);
  KT_EXPECT_TRUE(t, a->hcpriv == nullptr);
  usb_free_urb(a);
  usb_free_urb(b);
  kfree(buf);
}

void t_dma_refusals(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up());
  struct probe p;
  u8 stackbuf[64];
  ktest_capture_buffer<4096> cap;
  cap.start();
  // Each kind of bad buffer is submitted twice: both attempts must fail, while the counts below
  // allow a single warning.
  for (int i = 0; i < 2; i++) {
    struct urb *urb = make_urb(f.udev, usb_sndbulkpipe(f.udev, 2), stackbuf, 64, &p);
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EAGAIN);
    usb_free_urb(urb);
  }
  void *vbuf = vmalloc(4096);
  for (int i = 0; i < 2; i++) {
    struct urb *urb = make_urb(f.udev, usb_sndbulkpipe(f.udev, 2), vbuf, 64, &p);
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EAGAIN);
    usb_free_urb(urb);
  }
  struct usb_ctrlrequest setup = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 2};
  // The data buffer is a proper heap one, so that only the setup packet can cause the refusal.
  u8 *status = (u8 *)kzalloc(2, GFP_KERNEL);
  struct urb *urb = make_urb(f.udev, usb_rcvctrlpipe(f.udev, 0), status, 2, &p);
  urb->setup_packet = (unsigned char *)&setup;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EAGAIN);
  // A refused submission must drop its use count again, and the callback does not run for it.
  KT_EXPECT_EQ(t, atomic_read(&urb->use_count), 0);
  usb_free_urb(urb);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("transfer buffer is on stack"), 1u);
  KT_EXPECT_EQ(t, cap.count("rejecting DMA map of vmalloc memory"), 1u);
  KT_EXPECT_EQ(t, cap.count("setup packet is on stack"), 1u);
  vfree(vbuf);
  kfree(status);

  // A controller without DMA maps nothing: the same stack buffer goes through.
  struct fixture g;
  KT_ASSERT_TRUE(t, g.up(HCD_USB2 | HCD_BH));
  urb = make_urb(g.udev, usb_sndbulkpipe(g.udev, 2), stackbuf, 8, &p);
  memset(stackbuf, 0x5a, 8);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_EQ(t, g.dev.out_len, 8u);
  KT_EXPECT_EQ(t, g.dev.out_data[7], 0x5a);
  usb_free_urb(urb);
}

void t_anchors(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up());
  f.m->hold_urbs = true;
  struct usb_anchor anchor;
  init_usb_anchor(&anchor);
  // The wait returns the time left, so a positive value means that the anchor was empty and 0
  // means that the time ran out.
  KT_EXPECT_GT(t, usb_wait_anchor_empty_timeout(&anchor, 100), 0);
  usb_anchor_suspend_wakeups(&anchor);
  KT_EXPECT_EQ(t, usb_wait_anchor_empty_timeout(&anchor, 30), 0);  // waits although empty
  usb_anchor_resume_wakeups(&anchor);

  u8 *buf = (u8 *)kzalloc(256, GFP_KERNEL);
  struct probe p[3];
  struct urb *urbs[3];
  for (int i = 0; i < 3; i++) {
    urbs[i] = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf + 64 * i, 64, &p[i]);
    // Anchoring comes before submission, because a URB leaves its anchor when it is given back,
    // which could otherwise happen first.
    usb_anchor_urb(urbs[i], &anchor);
    KT_ASSERT_EQ(t, usb_submit_urb(urbs[i], GFP_KERNEL), 0);
  }
  // Unanchoring twice unanchors once.
  usb_unanchor_urb(urbs[2]);
  // The anchor holds a reference to its URB. A second unanchor must find no anchor and do nothing,
  // or it would drop a reference that belongs to the test.
  usb_unanchor_urb(urbs[2]);
  KT_EXPECT_TRUE(t, urbs[2]->anchor == nullptr);
  // The oldest comes first.
  struct urb *first = usb_get_from_anchor(&anchor);
  KT_EXPECT_TRUE(t, first == urbs[0]);
  usb_anchor_urb(first, &anchor);
  usb_free_urb(first);
  usb_kill_anchored_urbs(&anchor);
  KT_EXPECT_TRUE(t, usb_anchor_empty(&anchor));
  KT_EXPECT_EQ(t, p[0].status, -ENOENT);
  KT_EXPECT_EQ(t, p[1].status, -ENOENT);
  KT_EXPECT_EQ(t, p[2].status, 1);  // not anchored: still queued
  // The anchor's kill did not reach this URB, so it is cancelled by itself before it is freed.
  usb_kill_urb(urbs[2]);

  // A poisoned anchor rejects what is anchored after.
  usb_poison_anchored_urbs(&anchor);
  usb_anchor_urb(urbs[0], &anchor);
  KT_EXPECT_EQ(t, usb_submit_urb(urbs[0], GFP_KERNEL), -EPERM);
  // Lifts the refusal from the anchor and from the URB on it, which is still anchored after the
  // failed submission.
  usb_unpoison_anchored_urbs(&anchor);
  reinit_completion(&p[0].done);
  KT_EXPECT_EQ(t, usb_submit_urb(urbs[0], GFP_KERNEL), 0);
  usb_unlink_anchored_urbs(&anchor);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p[0].done, 100), 0L);
  KT_EXPECT_EQ(t, p[0].status, -ECONNRESET);
  KT_EXPECT_GT(t, usb_wait_anchor_empty_timeout(&anchor, 100), 0);
  for (int i = 0; i < 3; i++) usb_free_urb(urbs[i]);
  kfree(buf);
}

// Controller-local memory: buffers and setup packets are copied into the
// pool for the controller and back (inbound) when the URB is given back.
void t_local_memory(struct ktest *t) {
  struct fixture f;
  KT_ASSERT_TRUE(t, f.up(HCD_USB2 | HCD_BH));
  u8 *local = (u8 *)kzalloc(4096, GFP_KERNEL);
  // The order of 4 makes the pool hand out memory in units of 16 bytes, and -1 means no particular
  // memory node.
  struct gen_pool *pool = gen_pool_create(4, -1);
  KT_ASSERT_TRUE(t, pool != nullptr);
  KT_ASSERT_EQ(t, gen_pool_add_virt(pool, (unsigned long)local, 0x10000000u, 4096, -1), 0);
  f.m->hcd->localmem_pool = pool;

  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  struct probe p;
  struct urb *urb = make_urb(f.udev, usb_sndbulkpipe(f.udev, 2), buf, 12, &p);
  memcpy(buf, "local copies", 12);
  // While the URB is held its buffer pointer still leads into the pool, which lets the copy be
  // inspected. It stays set to the end of the test, so each URB needs model_hcd_complete_all.
  f.m->hold_urbs = true;
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, (u8 *)urb->transfer_buffer >= local && (u8 *)urb->transfer_buffer < local + 4096);
  KT_EXPECT_TRUE(t, urb->transfer_flags & URB_MAP_LOCAL);
  KT_EXPECT_EQ(t, memcmp(urb->transfer_buffer, "local copies", 12), 0);
  model_hcd_complete_all(f.m);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_TRUE(t, urb->transfer_buffer == buf);  // restored
  KT_EXPECT_EQ(t, urb->transfer_flags & URB_MAP_LOCAL, 0u);
  KT_EXPECT_EQ(t, memcmp(f.dev.out_data, "local copies", 12), 0);
  usb_free_urb(urb);

  // Inbound: the data come back into the caller's buffer; the setup packet of a control URB too.
  memset(buf, 0, 64);
  urb = make_urb(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 16, &p);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  model_hcd_complete_all(f.m);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_TRUE(t, urb->transfer_buffer == buf);
  KT_EXPECT_EQ(t, buf[15], 16);
  usb_free_urb(urb);

  struct usb_ctrlrequest *setup = (struct usb_ctrlrequest *)kzalloc(8, GFP_KERNEL);
  *setup = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 2};
  urb = make_urb(f.udev, usb_rcvctrlpipe(f.udev, 0), buf, 2, &p);
  urb->setup_packet = (unsigned char *)setup;
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, urb->transfer_flags & URB_SETUP_MAP_LOCAL);
  KT_EXPECT_TRUE(t, urb->setup_packet != (unsigned char *)setup);
  model_hcd_complete_all(f.m);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&p.done, 100), 0L);
  KT_EXPECT_TRUE(t, urb->setup_packet == (unsigned char *)setup);
  KT_EXPECT_EQ(t, p.status, 0);
  KT_EXPECT_EQ(t, buf[0], 1);
  usb_free_urb(urb);
  kfree(setup);

  // The pool is detached before it is destroyed, since the fixture releases the controller only
  // after this function ends. The memory behind the pool goes after the pool itself.
  f.m->hcd->localmem_pool = nullptr;
  gen_pool_destroy(pool);
  kfree(local);
  kfree(buf);
}

// The buffer comes from a cache of its own (its constructor keeps it from
// being merged), whose count of live objects shows when it is freed.
void buffer_ctor(void *) {}

void t_free_buffer(struct ktest *t) {
  struct kmem_cache *cache = kmem_cache_create("kt_urb_buffer", 32, 0, 0, buffer_ctor);
  KT_ASSERT_TRUE(t, cache != nullptr);
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, urb != nullptr);
  KT_EXPECT_EQ(t, urb->kref, 1);
  urb->transfer_buffer = kmem_cache_alloc(cache, GFP_KERNEL);
  KT_ASSERT_TRUE(t, urb->transfer_buffer != nullptr);
  // The flag hands the buffer to the URB, which frees it with its last reference; the test must
  // not free it too.
  urb->transfer_flags = URB_FREE_BUFFER;
  // The count goes from 1 to 2 here, back to 1 with the first free, and to 0 with the second.
  // Between the two frees the URB may still be read.
  usb_get_urb(urb);
  usb_free_urb(urb);
  // The buffer lives while a reference remains, and goes once with the last.
  KT_EXPECT_EQ(t, cache->live, 1L);
  KT_EXPECT_EQ(t, urb->kref, 1);
  usb_free_urb(urb);
  KT_EXPECT_EQ(t, cache->live, 0L);
  kmem_cache_destroy(cache);
  KT_EXPECT_TRUE(t, usb_alloc_urb(0x40000000, GFP_KERNEL) == nullptr);  // size overflow
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_interval_clamps),   KTEST_CASE(t_submit_checks), KTEST_CASE(t_unlink_kill_poison),
    KTEST_CASE(t_giveback_tasklets), KTEST_CASE(t_dma_refusals),  KTEST_CASE(t_anchors),
    KTEST_CASE(t_local_memory), KTEST_CASE(t_free_buffer),
};

}  // namespace

KTEST_SUITE(usb_urb, cases);
