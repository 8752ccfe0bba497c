// Synchronous messages: blocking control, bulk and interrupt transfers,
// descriptor and string reads with their retry rules, GET_STATUS, clearing
// a halt, endpoint resets, scatter-gather batches and the parser of
// communication-class descriptors.
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/nls.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "usb_internal.h"

// ---- the blocking core ----------------------------------------------------------------------------

struct usb_blocking_ctx {
  // Signalled by usb_blocking_done(). The structure lives on the stack of usb_submit_and_wait(),
  // which must not return while the URB can still complete.
  struct completion done;
  int status;
};

static void usb_blocking_done(struct urb *urb) {
  struct usb_blocking_ctx *ctx = (struct usb_blocking_ctx *)urb->context;
  // Stored before complete(), because the waiter may read the status and leave its stack frame as
  // soon as it is woken.
  ctx->status = urb->status;
  complete(&ctx->done);
}

// Takes over the URB and frees it on success, failure and timeout alike, so callers must not use
// it afterwards. Returns 0 or a negative error; the byte count goes to actual_length, which may be
// null. The timeout is in milliseconds, and 0 waits without a limit.
static int usb_submit_and_wait(struct urb *urb, int timeout, int *actual_length) {
  struct usb_blocking_ctx ctx;
  unsigned long expire;
  int retval;

  init_completion(&ctx.done);
  urb->context = &ctx;
  urb->actual_length = 0;
  retval = usb_submit_urb(urb, GFP_NOIO);
  if (unlikely(retval)) goto out;

  expire = timeout ? __msecs_to_jiffies((unsigned int)timeout) : MAX_SCHEDULE_TIMEOUT;
  if (!wait_for_completion_timeout(&ctx.done, expire)) {
    // usb_kill_urb() returns only after the completion handler has run, so ctx.status is set by
    // then. -ENOENT marks a URB that was killed and becomes -ETIMEDOUT; a transfer that finished
    // just before the kill keeps its own status.
    usb_kill_urb(urb);
    retval = (ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status);
  } else {
    retval = ctx.status;
  }
out:
  if (actual_length) *actual_length = (int)urb->actual_length;
  usb_free_urb(urb);
  return retval;
}

// ---- control, bulk and interrupt ------------------------------------------------------------------

int usb_control_msg(struct usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                    void *data, u16 size, int timeout) {
  // The setup packet is allocated from the heap because the controller may read it by DMA. For the
  // same reason data must not be a stack buffer.
  struct usb_ctrlrequest *dr = (struct usb_ctrlrequest *)kmalloc(sizeof(*dr), GFP_NOIO);
  if (!dr) return -ENOMEM;
  dr->bRequestType = requesttype;
  dr->bRequest = request;
  dr->wValue = value;
  dr->wIndex = index;
  dr->wLength = size;

  int ret, length = 0;
  struct urb *urb = usb_alloc_urb(0, GFP_NOIO);
  if (!urb) {
    ret = -ENOMEM;
  } else {
    usb_fill_control_urb(urb, dev, pipe, (unsigned char *)dr, data, size, usb_blocking_done, nullptr);
    ret = usb_submit_and_wait(urb, timeout, &length);
    // On success the caller gets the number of bytes moved, which may be less than size.
    if (ret >= 0) ret = length;
  }
  // Devices with this quirk get a 200 ms pause after each control message, failed ones included,
  // before the caller can send another.
  if (dev->quirks & USB_QUIRK_DELAY_CTRL_MSG) msleep(200);
  kfree(dr);
  return ret;
}

// Returns 0 only if all size bytes went out; a partial transfer is -EINVAL. The payload is copied
// to the heap first, so driver_data may lie on the stack or in constant memory.
int usb_control_msg_send(struct usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         const void *driver_data, u16 size, int timeout, gfp_t memflags) {
  unsigned int pipe = usb_sndctrlpipe(dev, endpoint);
  if (usb_pipe_type_check(dev, pipe)) return -EINVAL;
  void *data = nullptr;
  if (size) {
    data = kmemdup(driver_data, size, memflags);
    if (!data) return -ENOMEM;
  }
  int ret = usb_control_msg(dev, pipe, request, requesttype, value, index, data, size, timeout);
  kfree(data);
  if (ret < 0) return ret;
  return ret == size ? 0 : -EINVAL;
}

// driver_data is written only when exactly size bytes arrived. A shorter answer gives -EINVAL and
// leaves it untouched, so a caller that accepts short answers needs usb_control_msg().
int usb_control_msg_recv(struct usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         void *driver_data, u16 size, int timeout, gfp_t memflags) {
  unsigned int pipe = usb_rcvctrlpipe(dev, endpoint);
  if (!size || !driver_data) return -EINVAL;
  if (usb_pipe_type_check(dev, pipe)) return -EINVAL;
  void *data = kmalloc(size, memflags);
  if (!data) return -ENOMEM;
  int ret = usb_control_msg(dev, pipe, request, requesttype, value, index, data, size, timeout);
  if (ret >= 0) {
    if (ret == size) {
      memcpy(driver_data, data, size);
      ret = 0;
    } else {
      ret = -EINVAL;
    }
  }
  kfree(data);
  return ret;
}

int usb_bulk_msg(struct usb_device *usb_dev, unsigned int pipe, void *data, int len, int *actual_length,
                 int timeout) {
  struct usb_endpoint_entry *ep = usb_pipe_endpoint(usb_dev, pipe);
  if (!ep || len < 0) return -EINVAL;
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  if (!urb) return -ENOMEM;
  // The endpoint's descriptor decides, not the pipe. If a bulk pipe names an interrupt endpoint,
  // its type in bits 30 and 31 is replaced and the endpoint's interval is used; that is why
  // usb_interrupt_msg() can simply forward here.
  if (usb_endpoint_xfer_int(&ep->desc)) {
    pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
    usb_fill_int_urb(urb, usb_dev, pipe, data, len, usb_blocking_done, nullptr, ep->desc.bInterval);
  } else {
    usb_fill_bulk_urb(urb, usb_dev, pipe, data, len, usb_blocking_done, nullptr);
  }
  return usb_submit_and_wait(urb, timeout, actual_length);
}

int usb_interrupt_msg(struct usb_device *usb_dev, unsigned int pipe, void *data, int len, int *actual_length,
                      int timeout) {
  return usb_bulk_msg(usb_dev, pipe, data, len, actual_length, timeout);
}

// ---- descriptors and strings ----------------------------------------------------------------------

int usb_get_descriptor(struct usb_device *dev, u8 type, u8 index, void *buf, int size) {
  if (size <= 0) return -EINVAL;
  // Cleared first, so that bytes a short answer does not reach read as zero.
  memset(buf, 0, (size_t)size);
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    // The type goes into the high byte of wValue and the index into the low byte: type 2 with
    // index 1 gives 0x0201.
    result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                             (u16)((type << 8) + index), 0, buf, (u16)size, USB_CTRL_GET_TIMEOUT);
    // An empty answer or an error is tried again, up to three times in all. A timeout is not, as
    // each further try could cost the full wait once more.
    if (result <= 0 && result != -ETIMEDOUT) continue;
    // Byte 1 of a descriptor holds its type. An answer of another type is retried, and -ENODATA is
    // returned if the last try still has it.
    if (result > 1 && ((u8 *)buf)[1] != type) {
      result = -ENODATA;
      continue;
    }
    break;
  }
  return result;
}

static int usb_read_string_descriptor(struct usb_device *dev, unsigned int langid, unsigned int index, void *buf,
                                      int size) {
  if (size <= 0) return -EINVAL;
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                             (u16)((USB_DT_STRING << 8) + index), (u16)langid, buf, (u16)size,
                             USB_CTRL_GET_TIMEOUT);
    // Apart from a wrong type, just an empty answer and a stall are retried here; other errors end
    // the loop at once, unlike in usb_get_descriptor().
    if (result == 0 || result == -EPIPE) continue;
    if (result > 1 && ((u8 *)buf)[1] != USB_DT_STRING) {
      result = -ENODATA;
      continue;
    }
    break;
  }
  return result;
}

// A descriptor whose length byte is 0: the length the printable ASCII code
// units from offset 2 give, or 0 when not even the first one is printable.
static int string_length_from_units(const unsigned char *buf, int got) {
  // With got 8 and the code units 'O', 'K' and 0x0001, n goes from 2 to 4 to 6 and stops there:
  // two header bytes and two characters.
  int n = 2;
  while (n + 1 < got && buf[n] >= 0x20 && buf[n] < 0x7f && buf[n + 1] == 0) n += 2;
  return n > 2 ? n : 0;
}

// Returns the usable length, even and at least 2, or a negative error. buf must hold 255 bytes,
// because the longest possible descriptor is requested first; if that fails, the 2-byte header is
// read and then the length it names.
static int usb_read_string_sized(struct usb_device *dev, unsigned int langid, unsigned int index,
                                 unsigned char *buf) {
  int rc;
  // Devices with this quirk cannot take the 255-byte request, so the first attempt is counted as
  // failed and the two-step read follows directly.
  if (dev->quirks & USB_QUIRK_STRING_FETCH_255)
    rc = -EIO;
  else
    rc = usb_read_string_descriptor(dev, langid, index, buf, 255);

  if (rc < 2) {
    rc = usb_read_string_descriptor(dev, langid, index, buf, 2);
    if (rc == 2) rc = usb_read_string_descriptor(dev, langid, index, buf, buf[0]);
  }
  if (rc < 2) return rc < 0 ? rc : -EINVAL;

  int length = buf[0];
  if (length == 0) {
    if (rc < 4) return -EINVAL;
    length = string_length_from_units(buf, rc);
    if (!length) return -EINVAL;
    buf[0] = (unsigned char)length;
  }
  // The smaller of the stated and the received length counts, and an odd last byte is dropped: a
  // stated 10 with 7 bytes received gives 6. A stated length of 1 ends as 0 and so as -EINVAL.
  if (length < rc) rc = length;
  rc -= rc & 1;
  return rc <= 0 ? -EINVAL : rc;
}

// Settles the string language once per device. have_langid marks a known language, while a
// string_langid of -1 records a failed read, after which later calls return -EPIPE without asking
// the device again.
static int usb_get_langid(struct usb_device *dev, unsigned char *tbuf) {
  if (dev->have_langid) return 0;
  if (dev->string_langid < 0) return -EPIPE;

  int err = usb_read_string_sized(dev, 0, 0, tbuf);
  // Fewer than 4 bytes cannot hold the header and one language id. That counts as a device without
  // a language table, not as a failure, and string reads go on with 0x0409.
  if (err == -ENODATA || (err > 0 && err < 4)) {
    dev->string_langid = 0x0409;
    dev->have_langid = 1;
    dev_err(&dev->dev, "language id specifier not provided by device, defaulting to English\n");
    return 0;
  }
  if (err < 0) {
    dev_info(&dev->dev, "string descriptor 0 read error: %d\n", err);
    dev->string_langid = -1;
    return -EPIPE;
  }
  // The first id in the table is used, low byte first: the bytes 0x09 0x04 give 0x0409.
  dev->string_langid = tbuf[2] | (tbuf[3] << 8);
  dev->have_langid = 1;
  return 0;
}

int usb_string(struct usb_device *dev, int index, char *buf, size_t size) {
  if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  if (size <= 0 || !buf) return -EINVAL;
  // Emptied before the remaining checks, so the caller finds a terminated string in buf even when
  // an error is returned from here on.
  buf[0] = 0;
  // Index 0 is refused because descriptor 0 holds the language table and no text.
  if (index <= 0 || index >= 256) return -EINVAL;
  unsigned char *tbuf = (unsigned char *)kmalloc(256, GFP_NOIO);
  if (!tbuf) return -ENOMEM;

  int err = usb_get_langid(dev, tbuf);
  if (err < 0) goto errout;

  err = usb_read_string_sized(dev, (unsigned int)dev->string_langid, (unsigned int)index, tbuf);
  if (err < 0) goto errout;

  size--;  // the terminator
  // A 12-byte descriptor has (12 - 2) / 2 = 5 code units. size was reduced by one beforehand, so
  // buf[err] is still inside the buffer when the text fills it. The return value is the UTF-8
  // length without the terminator.
  err = utf16s_to_utf8s((const wchar_t16 *)&tbuf[2], (err - 2) / 2, UTF16_LITTLE_ENDIAN, (u8 *)buf, (int)size);
  buf[err] = 0;
errout:
  kfree(tbuf);
  return err;
}

// Enough for the longest descriptor: 255 bytes are cut to 254, which leaves 126 code units of at
// most 3 UTF-8 bytes each, 378 in all, and the terminator.
#define MAX_USB_STRING_SIZE (127 * 3 + 1)

// The caller owns the returned string and frees it with kfree(). Null stands for no index, no
// memory, an empty string or a failed read alike.
char *usb_dup_string(struct usb_device *udev, int index) {
  if (index <= 0) return nullptr;
  char *buf = (char *)kmalloc(MAX_USB_STRING_SIZE, GFP_NOIO);
  if (!buf) return nullptr;
  int len = usb_string(udev, index, buf, MAX_USB_STRING_SIZE);
  if (len > 0) {
    // len is raised by one so that the terminator is copied too. If this smaller allocation fails,
    // the large buffer is returned in its place with the same text.
    char *smallbuf = (char *)kmalloc((size_t)++len, GFP_NOIO);
    if (!smallbuf) return buf;
    memcpy(smallbuf, buf, (size_t)len);
    kfree(buf);
    return smallbuf;
  }
  kfree(buf);
  return nullptr;
}

int usb_read_device_descriptor(struct usb_device *dev, unsigned int size) {
  if (size > sizeof(dev->descriptor)) return -EINVAL;
  struct usb_device_descriptor *desc = (struct usb_device_descriptor *)kmalloc(sizeof(*desc), GFP_NOIO);
  if (!desc) return -ENOMEM;
  int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, (int)size);
  // Copies no more than was received: with size 18 and an 8-byte answer only the first 8 bytes of
  // dev->descriptor change. After an error it stays as it was.
  if (ret >= 0) memcpy(&dev->descriptor, desc, (size_t)ret < size ? (size_t)ret : size);
  kfree(desc);
  return ret;
}

// Hubs and devices below SuperSpeed are not sent the request, and the call returns 0 for them as
// for a success.
int usb_send_isoch_delay(struct usb_device *dev) {
  if (dev->descriptor.bDeviceClass == USB_CLASS_HUB || dev->speed < USB_SPEED_SUPER) return 0;
  return usb_control_msg_send(dev, 0, USB_REQ_SET_ISOCH_DELAY, USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
                              dev->hub_delay, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT, GFP_NOIO);
}

// type fixes how many bytes data must have room for: 2 for the standard status and 4 for PTM,
// which is accepted for the device as recipient only. The bytes are copied in the order the device
// sent them.
int usb_get_status(struct usb_device *dev, int recip, int type, int target, void *data) {
  int length;
  switch (type) {
    case USB_STATUS_TYPE_STANDARD:
      length = 2;
      break;
    case USB_STATUS_TYPE_PTM:
      if (recip != USB_RECIP_DEVICE) return -EINVAL;
      length = 4;
      break;
    default:
      return -EINVAL;
  }
  u8 *status = (u8 *)kmalloc((size_t)length, GFP_KERNEL);
  if (!status) return -ENOMEM;
  int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, (u8)(USB_DIR_IN | recip),
                            USB_STATUS_TYPE_STANDARD, (u16)target, status, (u16)length, USB_CTRL_GET_TIMEOUT);
  // Only the whole status counts; a stall, a short or a failed answer is -EIO.
  if (ret == length) {
    memcpy(data, status, (size_t)length);
    ret = 0;
  } else {
    ret = -EIO;
  }
  kfree(status);
  return ret;
}

// ---- endpoints ------------------------------------------------------------------------------------

void usb_start_endpoint(struct usb_device *dev, struct usb_endpoint_entry *ep, bool reset_ep) {
  int epnum = usb_endpoint_num(&ep->desc);
  int is_out = usb_endpoint_dir_out(&ep->desc);
  int is_control = usb_endpoint_xfer_control(&ep->desc);
  if (reset_ep && dev->bus) usb_hcd_reset_endpoint(dev, ep);
  // A control endpoint works in both directions and fills both tables. A bulk endpoint at 0x81, by
  // contrast, fills only ep_in[1].
  if (is_out || is_control) dev->ep_out[epnum] = ep;
  if (!is_out || is_control) dev->ep_in[epnum] = ep;
  ep->enabled = 1;
}

void usb_reset_endpoint(struct usb_device *dev, unsigned int epaddr) {
  unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
  if (epnum >= 16) return;
  struct usb_endpoint_entry *ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
  if (ep) usb_hcd_reset_endpoint(dev, ep);
}

int usb_clear_halt(struct usb_device *dev, unsigned int pipe) {
  int endp = (int)usb_pipeendpoint(pipe);
  // The request names the endpoint by its full address, so the direction bit is added: number 1 on
  // an IN pipe becomes 0x81.
  if (usb_pipein(pipe)) endp |= USB_DIR_IN;
  int result = usb_control_msg_send(dev, 0, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT, USB_ENDPOINT_HALT, (u16)endp,
                                    nullptr, 0, USB_CTRL_SET_TIMEOUT, GFP_NOIO);
  if (result) return result;
  // Clearing a halt restarts the data toggle in the device, so the host side is reset as well, but
  // only once the device has accepted. Doing it after a failure would put the two out of step.
  usb_reset_endpoint(dev, (unsigned int)endp);
  return 0;
}

// ---- scatter-gather batches -----------------------------------------------------------------------

static void sg_clean(struct usb_sg_batch *io) {
  // Also used for a half-built batch, so entries must equal the number of URBs really allocated. A
  // null array, left by a failed allocation, is skipped.
  if (io->urbs) {
    while (io->entries--) usb_free_urb(io->urbs[io->entries]);
    kfree(io->urbs);
    io->urbs = nullptr;
  }
  io->dev = nullptr;
}

// -EINPROGRESS is the normal answer of an asynchronous unlink. The other three arise when the URB
// is not queued, is already being unlinked or its device is gone.
static bool unexpected_unlink(int retval) {
  return retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY && retval != -EIDRM;
}

// The first real error becomes the status of the whole batch and has the later URBs unlinked.
// -ECONNRESET is what an unlinked URB reports, so it does not start another round.
static void sg_complete(struct urb *urb) {
  struct usb_sg_batch *io = (struct usb_sg_batch *)urb->context;
  int status = urb->status;
  unsigned long flags;

  spin_lock_irqsave(&io->lock, flags);
  if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && urb->actual_length) {
    dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
            usb_endpoint_num(&urb->ep->desc), usb_urb_dir_in(urb) ? "in" : "out", status, io->status);
  }
  if (io->status == 0 && status && status != -ECONNRESET) {
    int found = 0;
    io->status = status;
    // An unlink may run this handler for another URB at once, and that needs the lock. io->status
    // is already set, so the nested call starts no second round; this URB is not yet counted off,
    // so usb_sg_wait() cannot free the array during the loop.
    spin_unlock_irqrestore(&io->lock, flags);
    for (int i = 0; i < io->entries; i++) {
      if (!io->urbs[i]) continue;
      // URBs ahead of the failed one in the queue have already completed, so unlinking starts
      // behind it.
      if (found) {
        usb_block_urb(io->urbs[i]);
        int retval = usb_unlink_urb(io->urbs[i]);
        if (unexpected_unlink(retval)) dev_err(&io->dev->dev, "%s, unlink --> %d\n", "sg_complete", retval);
      } else if (urb == io->urbs[i]) {
        found = 1;
      }
    }
    spin_lock_irqsave(&io->lock, flags);
  }
  io->bytes += urb->actual_length;
  io->count--;
  if (!io->count) complete(&io->complete);
  spin_unlock_irqrestore(&io->lock, flags);
}

// Only prepares the batch. A successful call has to be followed by usb_sg_wait(), which submits
// the URBs and also frees them. Control and isochronous pipes are refused, and a length of 0 means
// the whole list.
int usb_sg_init(struct usb_sg_batch *io, struct usb_device *dev, unsigned int pipe, unsigned int period,
                struct scatterlist *sg, int nents, size_t length, gfp_t mem_flags) {
  if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0) return -EINVAL;

  spin_lock_init(&io->lock);
  io->dev = dev;
  io->pipe = pipe;

  bool use_sg = dev->bus->sg_tablesize > 0;
  // A controller that takes scatter lists gets one URB for the whole list; otherwise each list
  // entry gets its own, so 5 entries make 5 URBs.
  io->entries = use_sg ? 1 : nents;
  io->urbs = (struct urb **)kcalloc((size_t)io->entries, sizeof(*io->urbs), mem_flags);
  if (!io->urbs) goto nomem;

  {
    unsigned int urb_flags = URB_NO_INTERRUPT;
    // A short read becomes an error and stops the queue. Otherwise the following URBs would put
    // later data into their buffers as if nothing were missing.
    if (usb_pipein(pipe)) urb_flags |= URB_SHORT_NOT_OK;

    int i;
    for_each_sg(sg, sg, io->entries, i) {
      struct urb *urb = usb_alloc_urb(0, mem_flags);
      if (!urb) {
        // Exactly i URBs exist so far, and sg_clean() frees as many as entries says.
        io->entries = i;
        goto nomem;
      }
      io->urbs[i] = urb;
      // Stays null until usb_sg_wait() is about to submit the URB.
      urb->dev = nullptr;
      urb->pipe = pipe;
      urb->interval = (int)period;
      urb->transfer_flags = urb_flags;
      urb->complete = sg_complete;
      urb->context = io;
      urb->sg = sg;

      unsigned int len;
      if (use_sg) {
        urb->transfer_buffer = nullptr;
        urb->num_sgs = nents;
        len = (unsigned int)length;
        if (len == 0) {
          struct scatterlist *sg2;
          int j;
          for_each_sg(sg, sg2, nents, j) len += sg2->length;
        }
      } else {
        struct page *pg = sg_page(sg);
        urb->transfer_buffer = PageHighMem(pg) ? nullptr : sg_virt(sg);
        len = sg->length;
        // length caps the batch: 5000 bytes over three 4096-byte entries give URBs of 4096 and 904
        // bytes. entries then drops to 2, which also ends the loop before the third.
        if (length) {
          if (len > length) len = (unsigned int)length;
          length -= len;
          if (length == 0) io->entries = i + 1;
        }
      }
      urb->transfer_buffer_length = len;
    }
    // After the loop i equals entries, so this is the last URB. It alone asks for an interrupt on
    // completion, which spares one for each URB before it.
    io->urbs[--i]->transfer_flags &= ~URB_NO_INTERRUPT;
  }

  io->count = io->entries;
  io->status = 0;
  io->bytes = 0;
  init_completion(&io->complete);
  return 0;

nomem:
  sg_clean(io);
  return -ENOMEM;
}

// Submits the URBs in order and sleeps until all of them are accounted for, so it must be called
// where sleeping is allowed. The URBs are gone on return, while status and bytes remain for the
// caller to read.
void usb_sg_wait(struct usb_sg_batch *io) {
  int i;
  int entries = io->entries;
  unsigned long flags;

  spin_lock_irqsave(&io->lock, flags);
  i = 0;
  while (i < entries && !io->status) {
    io->urbs[i]->dev = io->dev;
    spin_unlock_irqrestore(&io->lock, flags);
    int retval = usb_submit_urb(io->urbs[i], GFP_NOIO);
    switch (retval) {
      // These errors may pass. retval is set to 0 and i is not advanced, so the same URB is
      // submitted again after yielding, unless the batch has got a status meanwhile.
      case -ENXIO:
      case -EAGAIN:
      case -ENOMEM:
        retval = 0;
        yield();
        break;
      case 0:
        ++i;
        break;
      default:
        io->urbs[i]->status = retval;
        usb_sg_cancel(io);
    }
    spin_lock_irqsave(&io->lock, flags);
    // usb_sg_cancel() has just set -ECONNRESET, which is replaced by the submission error as the
    // true cause. An error already recorded by sg_complete() is kept.
    if (retval && (io->status == 0 || io->status == -ECONNRESET)) io->status = retval;
  }
  // URBs that were not submitted will not complete, so they are taken off the count: with 5
  // entries and a stop at i = 3, 2 are subtracted. If the submitted ones are already finished,
  // completion has to be signalled here.
  io->count -= entries - i;
  if (io->count == 0) complete(&io->complete);
  spin_unlock_irqrestore(&io->lock, flags);

  wait_for_completion(&io->complete);
  sg_clean(io);
}

// May be called while another thread sits in usb_sg_wait(). It does nothing if the batch already
// has a status or has finished, so repeated calls are harmless.
void usb_sg_cancel(struct usb_sg_batch *io) {
  unsigned long flags;
  spin_lock_irqsave(&io->lock, flags);
  if (io->status || io->count == 0) {
    spin_unlock_irqrestore(&io->lock, flags);
    return;
  }
  io->status = -ECONNRESET;
  io->count++;  // keep the request alive until all unlinks are issued
  spin_unlock_irqrestore(&io->lock, flags);

  // Goes from the last URB to the first, so that removing one does not let the next one in the
  // queue start.
  for (int i = io->entries - 1; i >= 0; --i) {
    // A blocked URB is refused on submission, which stops usb_sg_wait() from queueing it after the
    // unlink has passed.
    usb_block_urb(io->urbs[i]);
    int retval = usb_unlink_urb(io->urbs[i]);
    if (unexpected_unlink(retval)) dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", retval);
  }

  spin_lock_irqsave(&io->lock, flags);
  io->count--;
  if (!io->count) complete(&io->complete);
  spin_unlock_irqrestore(&io->lock, flags);
}

// ---- communication-class descriptors --------------------------------------------------------------

int cdc_parse_cdc_header(struct usb_cdc_header_set *hdr, struct usb_interface *intf, const u8 *buffer, int buflen) {
  // Counts the descriptors recognised. hdr receives pointers into buffer, not copies, so buffer
  // must live as long as hdr is used.
  int cnt = 0;
  struct device *dev = &intf->dev;
  memset(hdr, 0, sizeof(*hdr));
  while (buflen > 0) {
    int elength = buffer[0];
    if (!elength) {
      dev_err(dev, "skipping garbage byte\n");
      // A step of 0 would never advance, so a zero length byte is passed over on its own.
      elength = 1;
      goto next_desc;
    }
    // Length, type and subtype take 3 bytes, and the descriptor must fit in what is left.
    // Otherwise the next one cannot be located, so the walk ends and the count so far is returned.
    if (buflen < elength || elength < 3) {
      dev_err(dev, "invalid descriptor buffer length\n");
      break;
    }
    if (buffer[1] != USB_DT_CS_INTERFACE) {
      dev_err(dev, "skipping garbage\n");
      goto next_desc;
    }
    switch (buffer[2]) {
      case 0x00:  // header
        if (elength != 5) goto next_desc;
        // Repeats are handled by kind. A second header, Ethernet, MDLM or MDLM detail descriptor
        // fails the whole parse, leaving hdr partly filled; a second union is skipped; for others,
        // such as ACM, the last one wins.
        if (hdr->usb_cdc_header_desc) return -EINVAL;
        hdr->usb_cdc_header_desc = buffer;
        break;
      case 0x01:  // call management
        if (elength < 5) goto next_desc;
        hdr->usb_cdc_call_mgmt_descriptor = buffer;
        break;
      case 0x02:  // ACM
        if (elength < 4) goto next_desc;
        hdr->usb_cdc_acm_descriptor = buffer;
        break;
      case 0x06:  // union
        if (elength < 5) goto next_desc;
        if (hdr->usb_cdc_union_desc) {
          dev_err(dev, "More than one union descriptor, skipping ...\n");
          goto next_desc;
        }
        hdr->usb_cdc_union_desc = buffer;
        break;
      case 0x07:  // country selection
        if (elength < 6) goto next_desc;
        hdr->usb_cdc_country_functional_desc = buffer;
        break;
      case 0x0f:  // Ethernet networking
        if (elength != 13) goto next_desc;
        if (hdr->usb_cdc_ether_desc) return -EINVAL;
        hdr->usb_cdc_ether_desc = buffer;
        break;
      case 0x12:  // MDLM
        if (elength < 21) goto next_desc;
        if (hdr->usb_cdc_mdlm_desc) return -EINVAL;
        hdr->usb_cdc_mdlm_desc = buffer;
        break;
      case 0x13:  // MDLM detail
        if (elength < 4) goto next_desc;
        if (hdr->usb_cdc_mdlm_detail_desc) return -EINVAL;
        hdr->usb_cdc_mdlm_detail_desc = buffer;
        break;
      case 0x14:  // DMM
        if (elength < 7) goto next_desc;
        hdr->usb_cdc_dmm_desc = buffer;
        break;
      case 0x1a:  // NCM
        if (elength < 6) goto next_desc;
        hdr->usb_cdc_ncm_desc = buffer;
        break;
      case 0x1b:  // MBIM
        if (elength < 12) goto next_desc;
        hdr->usb_cdc_mbim_desc = buffer;
        break;
      case 0x1c:  // MBIM extended
        if (elength >= 8) hdr->usb_cdc_mbim_extended_desc = buffer;
        break;
      case 0xab:  // phonet magic
        hdr->phonet_magic_present = true;
        break;
      default:
        goto next_desc;
    }
    cnt++;
  next_desc:
    // Skipped descriptors jump here past the count, but they still advance by their own length.
    buflen -= elength;
    buffer += elength;
  }
  return cnt;
}
