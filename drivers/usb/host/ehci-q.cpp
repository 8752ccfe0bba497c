// The EHCI asynchronous schedule: queue heads with their dummy qTDs.
#include "ehci.h"

#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace ehci {

static struct ehci_qtd *ehci_qtd_alloc(struct ehci_hcd *e, gfp_t flags) {
  auto *qtd = (struct ehci_qtd *)kzalloc(sizeof(struct ehci_qtd), flags);
  if (!qtd) return nullptr;
  qtd->hw = (struct ehci_qtd_hw *)dma_pool_zalloc(e->qtd_pool, flags, &qtd->qtd_dma);
  if (!qtd->hw) {
    kfree(qtd);
    return nullptr;
  }
  qtd->hw->hw_token = QTD_STS_HALT;
  qtd->hw->hw_next = LIST_END;
  qtd->hw->hw_alt_next = LIST_END;
  INIT_LIST_HEAD(&qtd->qtd_list);
  return qtd;
}

static void ehci_qtd_free(struct ehci_hcd *e, struct ehci_qtd *qtd) {
  dma_pool_free(e->qtd_pool, qtd->hw, qtd->qtd_dma);
  kfree(qtd);
}

struct ehci_qh *ehci_qh_alloc(struct ehci_hcd *e, gfp_t flags) {
  auto *qh = (struct ehci_qh *)kzalloc(sizeof(struct ehci_qh), flags);
  if (!qh) return nullptr;
  qh->hw = (struct ehci_qh_hw *)dma_pool_zalloc(e->qh_pool, flags, &qh->qh_dma);
  if (!qh->hw) goto fail;
  INIT_LIST_HEAD(&qh->qtd_list);
  qh->dummy = ehci_qtd_alloc(e, flags);
  if (!qh->dummy) goto fail_hw;
  return qh;
fail_hw:
  dma_pool_free(e->qh_pool, qh->hw, qh->qh_dma);
fail:
  kfree(qh);
  return nullptr;
}

void ehci_qh_destroy(struct ehci_hcd *e, struct ehci_qh *qh) {
  if (qh->dummy) ehci_qtd_free(e, qh->dummy);
  dma_pool_free(e->qh_pool, qh->hw, qh->qh_dma);
  kfree(qh);
}

// Smallest form: the queue-head scan, unlink cycles and transfers come with the asynchronous-schedule Part.
void ehci_scan_async(struct ehci_hcd *) {}
void ehci_poll_ass(struct ehci_hcd *) {}
void ehci_end_unlink_async(struct ehci_hcd *) {}
void ehci_unlink_empty_async(struct ehci_hcd *) {}
void ehci_handle_active_unlink(struct ehci_hcd *) {}
void ehci_iaa_watchdog(struct ehci_hcd *) {}

// Event 10: the schedule stayed empty, so the controller stops reading it.
void ehci_disable_async(struct ehci_hcd *e) {
  if (e->async->hw->hw_next == (e->async->qh_dma | Q_TYPE_QH) && e->async_count == 0) {
    e->command &= ~CMD_ASE;
    ehci_op_write(e, USBCMD, e->command);
  }
}

// Smallest form: transfers to devices are refused until the asynchronous and periodic schedules come.
int ehci_urb_enqueue(struct usb_hcd *, struct urb *, gfp_t) { return -ENOSYS; }
int ehci_urb_dequeue(struct usb_hcd *, struct urb *, int) { return -EIDRM; }
void ehci_endpoint_disable(struct usb_hcd *, struct usb_endpoint_entry *) {}
void ehci_endpoint_reset(struct usb_hcd *, struct usb_endpoint_entry *) {}
void ehci_clear_tt_buffer_complete(struct usb_hcd *, struct usb_endpoint_entry *) {}

}  // namespace ehci
