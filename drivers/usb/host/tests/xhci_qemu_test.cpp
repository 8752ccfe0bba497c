// Scatter lists on QEMU's xHCI controller: a SuperSpeed storage device on
// the USB 3 root hub gets its Bulk-Only command block gathered from two
// list entries and returns INQUIRY data scattered over two entries (the
// vendor and product text across the seam), then its status block.
#include "../xhci.h"
#include "usb_qemu.h"

#include "nolvo/errno.h"
#include "nolvo/mm_types.h"
#include "nolvo/pci.h"
#include "nolvo/scatterlist.h"

using namespace usb_qemu;

namespace {

struct usb_hcd *find_usb3(struct ktest *t) {
  struct pci_dev *pdev = pci_get_class(0x0c0330, nullptr);
  if (!KT_EXPECT_TRUE(t, pdev != nullptr)) return nullptr;
  auto *hcd = (struct usb_hcd *)dev_get_drvdata(&pdev->dev);
  pci_dev_put(pdev);
  return hcd ? hcd_to_xhci(hcd)->usb3_hcd : nullptr;
}

void sg_entry(struct scatterlist *sg, u8 *buf, unsigned int len) {
  sg_set_page(sg, virt_to_page(buf), len, (unsigned int)((unsigned long)buf & ~PAGE_MASK));
}

// One bulk transfer through a two-entry list; its result and bytes.
int sg_transfer(struct usb_device *udev, unsigned int pipe, u8 *a, unsigned int alen, u8 *b, unsigned int blen,
                size_t *bytes) {
  struct scatterlist sgl[2];
  sg_init_table(sgl, 2);
  sg_entry(&sgl[0], a, alen);
  sg_entry(&sgl[1], b, blen);
  struct usb_sg_batch io = {};
  int r = usb_sg_init(&io, udev, pipe, 0, sgl, 2, alen + blen, GFP_KERNEL);
  if (r) return r;
  usb_sg_wait(&io);
  *bytes = io.bytes;
  return io.status;
}

void t_storage_scatter_lists(struct ktest *t) {
  struct usb_hcd *hcd = find_usb3(t);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  KT_EXPECT_EQ(t, hcd->self.sg_tablesize, ~0u);
  struct usb_device *udev = wait_child(hcd, 1);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_SUPER);
  struct usb_endpoint_entry *in = find_ep(udev, USB_ENDPOINT_XFER_BULK, true);
  struct usb_endpoint_entry *out = find_ep(udev, USB_ENDPOINT_XFER_BULK, false);
  if (KT_EXPECT_TRUE(t, in && out)) {
    unsigned pin = usb_rcvbulkpipe(udev, in->desc.bEndpointAddress & 0xf);
    unsigned pout = usb_sndbulkpipe(udev, out->desc.bEndpointAddress & 0xf);
    u8 *cbw = (u8 *)kzalloc(64, GFP_KERNEL), *cbw_tail = (u8 *)kzalloc(64, GFP_KERNEL);
    u8 *head = (u8 *)kzalloc(64, GFP_KERNEL), *tail = (u8 *)kzalloc(64, GFP_KERNEL);
    u8 *csw = (u8 *)kzalloc(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, cbw && cbw_tail && head && tail && csw);
    const u32 tag = 0x4e4f4c57;
    u8 block[31] = {'U', 'S', 'B', 'C'};
    memcpy(block + 4, &tag, 4);
    block[8] = 36;     // data length
    block[12] = 0x80;  // IN
    block[14] = 6;     // command length
    block[15] = 0x12;  // INQUIRY
    block[19] = 36;
    // The command block from 7 + 24 bytes.
    memcpy(cbw, block, 7);
    memcpy(cbw_tail, block + 7, 24);
    size_t bytes = 0;
    KT_EXPECT_EQ(t, sg_transfer(udev, pout, cbw, 7, cbw_tail, 24, &bytes), 0);
    KT_EXPECT_EQ(t, bytes, (size_t)31);
    // The data into 12 + 24 bytes: "QEMU    QEMU HARDDISK" from byte 8.
    KT_EXPECT_EQ(t, sg_transfer(udev, pin, head, 12, tail, 24, &bytes), 0);
    KT_EXPECT_EQ(t, bytes, (size_t)36);
    KT_EXPECT_MEMEQ(t, head + 8, "QEMU", 4);
    KT_EXPECT_MEMEQ(t, tail, "    QEMU HARDDISK", 17);
    expect_csw(t, udev, pin, csw, tag);
    kfree(cbw);
    kfree(cbw_tail);
    kfree(head);
    kfree(tail);
    kfree(csw);
  }
  usb_put_dev(udev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_storage_scatter_lists),
};

}  // namespace

KTEST_SUITE_CONFIGURED(xhci_qemu, cases);
KTEST_CONFIG(xhci_qemu, "pc",
             "-device qemu-xhci,id=x -drive if=none,id=stick,driver=null-co,read-zeroes=on "
             "-device usb-storage,bus=x.0,drive=stick",
             "");
