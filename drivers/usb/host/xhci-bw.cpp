// The software bandwidth table of quirk bit 8, for controllers that leave
// the periodic budget to the driver: per root port and per TT of a
// high-speed hub, periodic endpoints counted by interval (high, full and
// low speed) or as SuperSpeed totals, the check made before each
// Configure Endpoint and the release when endpoints, devices and hubs go.
#include "xhci.h"

#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hub.h"

namespace {

constexpr u32 ISOC_OUT_EP = 1, INT_OUT_EP = 3, ISOC_IN_EP = 5, INT_IN_EP = 7;

bool periodic_type(u32 type) {
  return type == ISOC_OUT_EP || type == INT_OUT_EP || type == ISOC_IN_EP || type == INT_IN_EP;
}

void bw_table_init(struct xhci_bw_table *table) {
  memset(table, 0, sizeof(*table));
  for (auto &iv : table->interval_bw) INIT_LIST_HEAD(&iv.endpoints);
}

bool superspeed(const struct xhci_slot_device *vdev) { return vdev->speed >= USB_SPEED_SUPER; }

unsigned int overhead_type(int speed) {
  return speed == USB_SPEED_LOW ? LS_OVERHEAD_TYPE : speed == USB_SPEED_FULL ? FS_OVERHEAD_TYPE : HS_OVERHEAD_TYPE;
}

// The interval entry of an endpoint: its exponent, in frames below high
// speed.
unsigned int table_interval(const struct xhci_slot_device *vdev, const struct xhci_bw_info *info) {
  unsigned int i = info->ep_interval;
  if (vdev->speed != USB_SPEED_HIGH) i = i >= 3 ? i - 3 : 0;
  return i < XHCI_MAX_INTERVAL ? i : XHCI_MAX_INTERVAL - 1;
}

bool counted(const struct xhci_bw_info *info) { return info->max_packet_size && periodic_type(info->type); }

struct xhci_port_bandwidth *port_bw(struct xhci_controller *xhci, const struct xhci_slot_device *vdev) {
  if (!xhci->rh_bw || !vdev->real_port || vdev->real_port > xhci->num_hw_ports) return nullptr;
  return &xhci->rh_bw[vdev->real_port - 1];
}

void table_add(struct xhci_slot_device *vdev, struct xhci_endpoint *ep) {
  struct xhci_bw_table *table = vdev->bw_table;
  const struct xhci_bw_info *info = &ep->bw_info;
  if (!table || !counted(info)) return;
  if (superspeed(vdev)) {
    if (info->type == ISOC_IN_EP || info->type == INT_IN_EP)
      table->ss_bw_in += xhci_ss_bw_cost(info);
    else
      table->ss_bw_out += xhci_ss_bw_cost(info);
    return;
  }
  unsigned int i = table_interval(vdev, info);
  if (i == 0) table->interval0_payload += info->max_esit_payload;
  struct xhci_interval_bw *iv = &table->interval_bw[i];
  iv->num_packets += info->num_packets;
  iv->overhead[overhead_type(vdev->speed)]++;
  if (vdev->tt_record) vdev->tt_record->active_eps++;
  // Before the first endpoint whose maximum packet is not larger.
  struct xhci_endpoint *pos;
  list_for_each_entry(pos, &iv->endpoints, bw_endpoint_list) {
    if (pos->bw_info.max_packet_size <= info->max_packet_size) {
      list_add_tail(&ep->bw_endpoint_list, &pos->bw_endpoint_list);
      return;
    }
  }
  list_add_tail(&ep->bw_endpoint_list, &iv->endpoints);
}

void table_remove(struct xhci_slot_device *vdev, struct xhci_endpoint *ep) {
  struct xhci_bw_table *table = vdev->bw_table;
  const struct xhci_bw_info *info = &ep->bw_info;
  if (!table || !counted(info)) return;
  if (superspeed(vdev)) {
    unsigned int cost = xhci_ss_bw_cost(info);
    unsigned int *total = info->type == ISOC_IN_EP || info->type == INT_IN_EP ? &table->ss_bw_in : &table->ss_bw_out;
    *total -= cost < *total ? cost : *total;
    return;
  }
  unsigned int i = table_interval(vdev, info);
  if (i == 0) table->interval0_payload -= info->max_esit_payload;
  struct xhci_interval_bw *iv = &table->interval_bw[i];
  iv->num_packets -= info->num_packets;
  iv->overhead[overhead_type(vdev->speed)]--;
  if (vdev->tt_record) vdev->tt_record->active_eps--;
  list_del_init(&ep->bw_endpoint_list);
}

unsigned int largest_overhead(const struct xhci_interval_bw *iv) {
  if (iv->overhead[LS_OVERHEAD_TYPE]) return LS_OVERHEAD;
  if (iv->overhead[FS_OVERHEAD_TYPE]) return FS_OVERHEAD;
  return HS_OVERHEAD;
}

// A TT that became active costs its root port a high-speed slot; one that
// went idle gives it back.
void tt_accounting(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int old_active) {
  struct xhci_tt_record *tt = vdev->tt_record;
  struct xhci_port_bandwidth *rh = port_bw(xhci, vdev);
  if (!tt || !rh) return;
  if (!old_active && tt->active_eps) {
    rh->num_active_tts++;
    rh->bw_table.used_blocks += TT_HS_OVERHEAD;
  } else if (old_active && !tt->active_eps) {
    rh->num_active_tts--;
    rh->bw_table.used_blocks -= TT_HS_OVERHEAD < rh->bw_table.used_blocks ? TT_HS_OVERHEAD : rh->bw_table.used_blocks;
  }
}

int check_table(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int old_active) {
  struct xhci_bw_table *table = vdev->bw_table;
  if (superspeed(vdev)) return table->ss_bw_in <= SS_BW_LIMIT && table->ss_bw_out <= SS_BW_LIMIT ? 0 : -ENOMEM;
  struct xhci_port_bandwidth *rh = port_bw(xhci, vdev);
  // trace: "Recalculating BW for rootport %u"
  if (vdev->tt_record && !old_active && vdev->tt_record->active_eps && rh &&
      rh->bw_table.used_blocks + TT_HS_OVERHEAD > HS_BW_LIMIT) {
    dev_warn(xhci->dev, "Not enough bandwidth on HS bus for newly activated TT.\n");
    return -ENOMEM;
  }
  // trace: "Recalculating BW for TT slot %u port %u"
  bool hs = vdev->speed == USB_SPEED_HIGH;
  unsigned int block = hs ? HS_BW_BLOCK : FS_BW_BLOCK;
  unsigned int limit = hs ? HS_BW_LIMIT : FS_BW_LIMIT;
  unsigned int reserved = hs ? HS_BW_RESERVED : FS_BW_RESERVED;
  unsigned int used = DIV_ROUND_UP(table->interval0_payload, block) +
                      table->interval_bw[0].num_packets * largest_overhead(&table->interval_bw[0]);
  unsigned int carry = 0, size = 0, over = 0;
  for (unsigned int i = 1; i < XHCI_MAX_INTERVAL; i++) {
    const struct xhci_interval_bw *iv = &table->interval_bw[i];
    // Packets that did not fit the last interval go twice in this one.
    carry = 2 * carry + iv->num_packets;
    unsigned int largest = 0;
    if (!list_empty(&iv->endpoints)) {
      struct xhci_endpoint *first = list_first_entry(&iv->endpoints, struct xhci_endpoint, bw_endpoint_list);
      largest = DIV_ROUND_UP(first->bw_info.max_packet_size, block);
    }
    if (largest > size) size = largest;
    unsigned int iv_over = largest_overhead(iv);
    if (iv_over > over) over = iv_over;
    unsigned int sent = carry >> (i + 1);
    used += sent * (over + size);
    carry %= 1u << (i + 1);
    if (!carry) {
      size = over = 0;
    } else if (sent) {
      size = largest;
      over = iv_over;
    }
    if (used > limit) {
      dev_warn(xhci->dev, "Not enough bandwidth. Proposed: %u, Max: %u\n", used, limit);
      return -ENOMEM;
    }
  }
  if (carry) used += over + size;
  if (!vdev->tt_record && hs && rh) used += TT_HS_OVERHEAD * rh->num_active_tts;
  // trace: "Final bandwidth: %u, Limit: %u, Reserved: %u, Available: %u percent"
  if (used + reserved > limit) {
    dev_warn(xhci->dev, "Not enough bandwidth. Proposed: %u, Max: %u\n", used + reserved, limit);
    return -ENOMEM;
  }
  table->used_blocks = used + reserved;
  return 0;
}

bool changes(const struct xhci_input_control_ctx *ctrl, unsigned int ep_index) {
  return ((ctrl->add_flags | ctrl->drop_flags) >> (ep_index + 1)) & 1;
}

}  // namespace

int xhci_bw_tables_alloc(struct xhci_controller *xhci, gfp_t flags) {
  unsigned int n = xhci->num_hw_ports ? xhci->num_hw_ports : 1;
  xhci->rh_bw = (struct xhci_port_bandwidth *)kcalloc(n, sizeof(struct xhci_port_bandwidth), flags);
  if (!xhci->rh_bw) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++) {
    INIT_LIST_HEAD(&xhci->rh_bw[i].tts);
    bw_table_init(&xhci->rh_bw[i].bw_table);
  }
  return 0;
}

// Slots are freed first; what is left on the TT lists goes here.
void xhci_bw_tables_free(struct xhci_controller *xhci) {
  if (!xhci->rh_bw) return;
  for (unsigned int i = 0; i < (xhci->num_hw_ports ? xhci->num_hw_ports : 1); i++) {
    struct xhci_tt_record *tt, *next;
    list_for_each_entry_safe(tt, next, &xhci->rh_bw[i].tts, tt_list) {
      list_del(&tt->tt_list);
      kfree(tt);
    }
  }
  kfree(xhci->rh_bw);
  xhci->rh_bw = nullptr;
}

void xhci_bw_info_from_ctx(const struct xhci_ep_ctx *ctx, struct xhci_bw_info *info) {
  memset(info, 0, sizeof(*info));
  u32 type = (ctx->ep_info2 >> 3) & 7;
  if (!periodic_type(type)) return;
  info->type = type;
  info->ep_interval = (ctx->ep_info >> 16) & 0xff;
  info->mult = ((ctx->ep_info >> 8) & 3) + 1;
  info->num_packets = ((ctx->ep_info2 >> 8) & 0xff) + 1;
  info->max_packet_size = ctx->ep_info2 >> 16;
  info->max_esit_payload = ctx->tx_info >> 16;
}

// A SuperSpeed endpoint's share of its direction, in 16-byte units.
unsigned int xhci_ss_bw_cost(const struct xhci_bw_info *info) {
  unsigned int m16 = DIV_ROUND_UP(info->max_packet_size, 16u);
  unsigned int n = info->mult * info->num_packets;
  if (info->ep_interval == 0) return n * (m16 + 8) + 32;
  unsigned int interval = info->ep_interval < 31 ? info->ep_interval : 31;
  return (unsigned int)DIV_ROUND_UP((u64)n * (m16 + 40), 1ull << interval);
}

// At first addressing: the table of the root port, or of the TT that
// serves a full- or low-speed device behind a high-speed hub.
void xhci_bw_bind_device(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct usb_device *udev) {
  vdev->speed = udev->speed;
  vdev->bw_table = nullptr;
  vdev->tt_record = nullptr;
  struct xhci_port_bandwidth *rh = port_bw(xhci, vdev);
  if (!rh) return;
  if (!udev->tt || !udev->tt->hub || !udev->tt->hub->parent) {
    vdev->bw_table = &rh->bw_table;
    return;
  }
  struct xhci_tt_record *tt;
  list_for_each_entry(tt, &rh->tts, tt_list) {
    if (tt->slot_id != udev->tt->hub->slot_id) continue;
    if (!udev->tt->multi || tt->ttport == udev->ttport) {
      vdev->bw_table = &tt->bw_table;
      vdev->tt_record = tt;
      return;
    }
  }
  dev_warn(xhci->dev, "WARN: Didn't find a matching TT\n");
}

// Called with the controller lock held, before Configure Endpoint.  A
// device without a table (no matching TT) has nothing to count against.
int xhci_reserve_bandwidth(struct xhci_controller *xhci, struct xhci_slot_device *vdev,
                           struct xhci_context_block *in_ctx) {
  struct xhci_input_control_ctx *ctrl = ctx_input_control(in_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_reserve_bandwidth");
    return -ENOMEM;
  }
  if (!vdev->bw_table) return 0;
  unsigned int old_active = vdev->tt_record ? vdev->tt_record->active_eps : 0;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    if (!changes(ctrl, i)) continue;
    vdev->bw_saved[i] = vdev->endpoints[i].bw_info;
    table_remove(vdev, &vdev->endpoints[i]);
  }
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    if (!changes(ctrl, i)) continue;
    struct xhci_endpoint *ep = &vdev->endpoints[i];
    if ((ctrl->add_flags >> (i + 1)) & 1) {
      xhci_bw_info_from_ctx(ctx_endpoint(xhci, in_ctx, i), &ep->bw_info);
      table_add(vdev, ep);
    } else {
      memset(&ep->bw_info, 0, sizeof(ep->bw_info));
    }
  }
  if (!check_table(xhci, vdev, old_active)) {
    tt_accounting(xhci, vdev, old_active);
    return 0;
  }
  // The table as it was.
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    if (!changes(ctrl, i)) continue;
    table_remove(vdev, &vdev->endpoints[i]);
    vdev->endpoints[i].bw_info = vdev->bw_saved[i];
    table_add(vdev, &vdev->endpoints[i]);
  }
  return -ENOMEM;
}

// A Configure Endpoint that failed after its reservation: the endpoints
// count as they did before it (the controller kept its old state).
void xhci_bw_undo(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct xhci_context_block *in_ctx) {
  struct xhci_input_control_ctx *ctrl = ctx_input_control(in_ctx);
  if (!ctrl || !vdev->bw_table) return;
  unsigned int old_active = vdev->tt_record ? vdev->tt_record->active_eps : 0;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    if (!changes(ctrl, i)) continue;
    table_remove(vdev, &vdev->endpoints[i]);
    vdev->endpoints[i].bw_info = vdev->bw_saved[i];
    table_add(vdev, &vdev->endpoints[i]);
  }
  tt_accounting(xhci, vdev, old_active);
}

// Every endpoint of the device leaves its table (device reset, slot freed).
void xhci_bw_endpoints_release(struct xhci_controller *xhci, struct xhci_slot_device *vdev) {
  unsigned int old_active = vdev->tt_record ? vdev->tt_record->active_eps : 0;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    table_remove(vdev, &vdev->endpoints[i]);
    memset(&vdev->endpoints[i].bw_info, 0, sizeof(vdev->endpoints[i].bw_info));
  }
  tt_accounting(xhci, vdev, old_active);
}

// A slot going away: its endpoints leave their table, and the TT records
// it owned as a hub are freed (devices still counted on them are taken
// off first).
void xhci_bw_slot_release(struct xhci_controller *xhci, int slot_id) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev) return;
  xhci_bw_endpoints_release(xhci, vdev);
  struct xhci_port_bandwidth *rh = port_bw(xhci, vdev);
  if (!rh) return;
  struct xhci_tt_record *tt, *next;
  list_for_each_entry_safe(tt, next, &rh->tts, tt_list) {
    if (tt->slot_id != slot_id) continue;
    for (unsigned int s = 1; s < XHCI_MAX_SLOTS && tt->active_eps; s++) {
      struct xhci_slot_device *child = xhci->devs[s];
      if (child && child->tt_record == tt) xhci_bw_endpoints_release(xhci, child);
    }
    for (unsigned int s = 1; s < XHCI_MAX_SLOTS; s++) {
      struct xhci_slot_device *child = xhci->devs[s];
      if (child && child->tt_record == tt) {
        child->tt_record = nullptr;
        child->bw_table = nullptr;
      }
    }
    list_del(&tt->tt_list);
    kfree(tt);
  }
}

// The TT records of a high-speed hub, on its root port's list: one per
// downstream port of a multi-TT hub (none with no ports), else one.
int xhci_tt_records_alloc(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct usb_device *hdev,
                          struct usb_tt *tt, gfp_t flags) {
  struct xhci_port_bandwidth *rh = port_bw(xhci, vdev);
  if (!rh || !tt) return 0;
  struct xhci_tt_record *rec;
  list_for_each_entry(rec, &rh->tts, tt_list) if (rec->slot_id == hdev->slot_id) return 0;  // made before
  unsigned int n = tt->multi ? (unsigned int)hdev->maxchild : 1;
  struct list_head made;
  INIT_LIST_HEAD(&made);
  for (unsigned int i = 0; i < n; i++) {
    rec = (struct xhci_tt_record *)kzalloc(sizeof(*rec), flags);
    if (!rec) {
      struct xhci_tt_record *next;
      list_for_each_entry_safe(rec, next, &made, tt_list) kfree(rec);
      return -ENOMEM;
    }
    bw_table_init(&rec->bw_table);
    rec->slot_id = hdev->slot_id;
    rec->ttport = tt->multi ? (int)i + 1 : 0;
    list_add_tail(&rec->tt_list, &made);
  }
  list_splice_tail(&made, &rh->tts);
  return 0;
}
