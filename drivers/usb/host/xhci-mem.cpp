// xHCI controller memory: device and input contexts of 32- or 64-byte
// units, stream sets with their context arrays and segment maps, and the
// root ports found in the supported-protocol capabilities.
#include "xhci.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/xarray.h"

// This is the stride between neighbouring contexts in a block. The controller selects it through
// hcc_params1, so every accessor has to step by this value and not by the sizeof of a context
// struct.
unsigned int xhci_context_size(const struct xhci_controller *xhci) {
  return HCC_64BYTE_CONTEXT(xhci->hcc_params1) ? 64 : 32;
}

// Needs device_pool to exist already. An unknown kind or a failed allocation gives null with
// nothing left allocated.
struct xhci_context_block *xhci_context_alloc(struct xhci_controller *xhci, u32 kind, gfp_t flags) {
  if (kind != XHCI_CTX_TYPE_DEVICE && kind != XHCI_CTX_TYPE_INPUT) return nullptr;
  struct xhci_context_block *ctx = (struct xhci_context_block *)kzalloc(sizeof(*ctx), flags);
  if (!ctx) return nullptr;
  ctx->kind = kind;
  unsigned int unit = xhci_context_size(xhci);
  // A device block holds one slot context and 31 endpoint contexts, which makes 32 units; an input
  // block has a control context in front of them. With 64-byte units that is 2048 and 2112 bytes,
  // with 32-byte units 1024 and 1056.
  ctx->size = unit * 32 + (kind == XHCI_CTX_TYPE_INPUT ? unit : 0);
  ctx->bytes = (u8 *)dma_pool_zalloc(xhci->device_pool, flags, &ctx->dma);
  if (!ctx->bytes) {
    kfree(ctx);
    return nullptr;
  }
  return ctx;
}

// A null ctx is accepted, so unwinding code can pass whatever it managed to build. A non-null one
// must be fully built, because its bytes go back to the pool unchecked.
void xhci_context_free(struct xhci_controller *xhci, struct xhci_context_block *ctx) {
  if (!ctx) return;
  dma_pool_free(xhci->device_pool, ctx->bytes, ctx->dma);
  kfree(ctx);
}

// The control context is unit 0 of an input block. In a device block the slot context sits at that
// place, so the kind is checked and null returned instead of a pointer of the wrong type.
struct xhci_input_control_ctx *ctx_input_control(const struct xhci_context_block *ctx) {
  if (ctx->kind != XHCI_CTX_TYPE_INPUT) return nullptr;
  return (struct xhci_input_control_ctx *)ctx->bytes;
}

// The slot context is unit 0 of a device block and unit 1 of an input block, where the control
// context comes first.
struct xhci_slot_ctx *ctx_slot(const struct xhci_controller *xhci, const struct xhci_context_block *ctx) {
  unsigned int unit = ctx->kind == XHCI_CTX_TYPE_INPUT ? 1 : 0;
  return (struct xhci_slot_ctx *)(ctx->bytes + unit * xhci_context_size(xhci));
}

// ep_index counts from 0, the default control endpoint. With 32-byte units, index 0 lies at byte
// 32 of a device block and at byte 64 of an input block. Index 30 is the last that fits; there is
// no range check.
struct xhci_ep_ctx *ctx_endpoint(const struct xhci_controller *xhci, const struct xhci_context_block *ctx,
                                 unsigned int ep_index) {
  unsigned int unit = ep_index + (ctx->kind == XHCI_CTX_TYPE_INPUT ? 2 : 1);
  return (struct xhci_ep_ctx *)(ctx->bytes + unit * xhci_context_size(xhci));
}

namespace {

// A stream context array of n entries: coherent memory above 1 KB, the
// 1 KB pool above 256 bytes, else the 256-byte pool.
struct xhci_stream_ctx *stream_array_alloc(struct xhci_controller *xhci, unsigned int n, dma_address *dma,
                                           gfp_t flags) {
  size_t size = sizeof(struct xhci_stream_ctx) * n;
  void *p;
  if (size > 1024)
    p = dma_alloc_coherent(xhci->dev, size, dma, flags);
  else if (size > 256)
    p = dma_pool_alloc(xhci->medium_streams_pool, flags, dma);
  else
    p = dma_pool_alloc(xhci->small_streams_pool, flags, dma);
  // The pool allocations come back uncleared, and entries that get no ring must read as zero to
  // the controller.
  if (p) memset(p, 0, size);
  return (struct xhci_stream_ctx *)p;
}

// The pool is chosen again from n, since nothing in the array records where it came from. n must
// therefore equal the count given to stream_array_alloc, or the block goes back to the wrong
// allocator.
void stream_array_free(struct xhci_controller *xhci, unsigned int n, struct xhci_stream_ctx *p, dma_address dma) {
  size_t size = sizeof(struct xhci_stream_ctx) * n;
  if (size > 1024)
    dma_free_coherent(xhci->dev, size, p, dma);
  else if (size > 256)
    dma_pool_free(xhci->medium_streams_pool, p, dma);
  else
    dma_pool_free(xhci->small_streams_pool, p, dma);
}

}  // namespace

// Without with_completion the pointer stays null from kzalloc, and xhci_cmd_delete copes with both
// forms. in_ctx is null here too.
struct xhci_command *xhci_cmd_new(struct xhci_controller *, bool with_completion, gfp_t flags) {
  struct xhci_command *cmd = (struct xhci_command *)kzalloc(sizeof(*cmd), flags);
  if (!cmd) return nullptr;
  if (with_completion) {
    cmd->completion = (struct completion *)kzalloc(sizeof(struct completion), flags);
    if (!cmd->completion) {
      kfree(cmd);
      return nullptr;
    }
    init_completion(cmd->completion);
  }
  // A self-linked node lets a command that was never queued be tested or unlinked without
  // following null pointers.
  INIT_LIST_HEAD(&cmd->cmd_list);
  return cmd;
}

// Adds an input context to the plain command. On failure the two earlier allocations are undone by
// hand, so the caller gets either a complete command or null.
struct xhci_command *xhci_cmd_new_with_ctx(struct xhci_controller *xhci, bool with_completion, gfp_t flags) {
  struct xhci_command *cmd = xhci_cmd_new(xhci, with_completion, flags);
  if (!cmd) return nullptr;
  cmd->in_ctx = xhci_context_alloc(xhci, XHCI_CTX_TYPE_INPUT, flags);
  if (!cmd->in_ctx) {
    kfree(cmd->completion);
    kfree(cmd);
    return nullptr;
  }
  return cmd;
}

// Frees the command with its context and completion, but doesn't unlink cmd_list; the command has
// to be off any list before this call.
void xhci_cmd_delete(struct xhci_controller *xhci, struct xhci_command *cmd) {
  if (!cmd) return;
  xhci_context_free(xhci, cmd->in_ctx);
  kfree(cmd->completion);
  kfree(cmd);
}

// Also serves as the failure path of xhci_stream_set_alloc, so each part may be missing. It gives
// back one command TRB reservation, so it must run exactly once per set.
void xhci_stream_set_free(struct xhci_controller *xhci, struct xhci_stream_set *set) {
  if (!set) return;
  // Stream 0 is reserved and has no ring, hence the start at 1. The rings go before segment_map
  // because each of them holds a pointer to that map.
  if (set->rings_by_stream)
    for (unsigned int id = 1; id < set->stream_count; id++) trb_ring_destroy(xhci, set->rings_by_stream[id]);
  xhci_cmd_delete(xhci, set->release_command);
  if (set->context_array)
    stream_array_free(xhci, set->context_entries, set->context_array, set->context_array_dma);
  if (set->segment_map) {
    xa_destroy(set->segment_map);
    kfree(set->segment_map);
  }
  kfree(set->rings_by_stream);
  kfree(set);
  xhci->cmd_ring_reserved_trbs--;
}

// Builds one two-segment ring per stream id from 1 to num_streams - 1, and a map from segment
// address to ring. num_streams counts the reserved id 0, so a value of 16 gives 15 usable streams.
struct xhci_stream_set *xhci_stream_set_alloc(struct xhci_controller *xhci, unsigned int num_stream_ctxs,
                                              unsigned int num_streams, unsigned int bounce_size, gfp_t flags) {
  // The reservation is taken before any allocation and held for the life of the set, so the number
  // of live sets is bounded by MAX_RESERVED_CMD_TRBS.
  if (xhci->cmd_ring_reserved_trbs >= MAX_RESERVED_CMD_TRBS) return nullptr;
  xhci->cmd_ring_reserved_trbs++;
  struct xhci_stream_set *set = (struct xhci_stream_set *)kzalloc(sizeof(*set), flags);
  if (!set) {
    xhci->cmd_ring_reserved_trbs--;
    return nullptr;
  }
  // From here xhci_stream_set_free unwinds whatever was built, the reservation too.
  set->stream_count = num_streams;
  // Zeroed entries matter: they tell the unwinding which rings were never created.
  set->rings_by_stream = (struct trb_ring **)kcalloc(num_streams, sizeof(struct trb_ring *), flags);
  set->segment_map = (struct xa_array *)kzalloc(sizeof(struct xa_array), flags);
  if (!set->rings_by_stream || !set->segment_map) goto fail;
  xa_init(set->segment_map);
  // Recorded before the array is allocated, because freeing the array derives its pool from this
  // count.
  set->context_entries = num_stream_ctxs;
  set->context_array = stream_array_alloc(xhci, num_stream_ctxs, &set->context_array_dma, flags);
  if (!set->context_array) goto fail;
  set->release_command = xhci_cmd_new_with_ctx(xhci, true, flags);
  if (!set->release_command) goto fail;
  for (unsigned int id = 1; id < num_streams; id++) {
    struct trb_ring *ring = trb_ring_new(xhci, 2, 1, TYPE_STREAM, bounce_size, flags);
    if (!ring) goto fail;
    // The ring enters the table before its segments are mapped, so that a failed xa_insert still
    // leaves it where xhci_stream_set_free will find and destroy it.
    set->rings_by_stream[id] = ring;
    ring->stream_id = id;
    ring->segment_map = set->segment_map;
    // The context array and the stream count are separate sizes. An id beyond the array still gets
    // its ring and map entries, but no stream context.
    if (id < num_stream_ctxs) {
      // TRBs are 16-byte aligned, so the low address bits are free to carry the cycle state in bit
      // 0 and the stream context type above it.
      u64 deq = (u64)trb_bus_address(ring->dequeue_segment, ring->dequeue);
      set->context_array[id].stream_ring = deq | ring->cycle | SCT_FOR_CTX(SCT_PRI_TR);
    }
    struct trb_segment *seg = ring->first_segment;
    do {
      // The key is the 4 KB page number of the segment: one at 0x12345000 is stored under 0x12345.
      // xa_insert refuses a key already in use, so two segments can't silently share an entry.
      if (xa_insert(set->segment_map, seg->dma >> 12, ring, flags)) goto fail;
      seg = seg->next;
    } while (seg != ring->first_segment);
  }
  return set;
fail:
  xhci_stream_set_free(xhci, set);
  return nullptr;
}

void xhci_streams_input_ctx_set(struct xhci_controller *, struct xhci_ep_ctx *ep_ctx, struct xhci_stream_set *set) {
  // The field encodes an array of 2^(value + 1) entries, so context_entries must be a power of two
  // and at least 2. For 16 entries ctz gives 4 and the field becomes 3, and 1 << (3 + 1) is 16
  // again.
  u32 max_primary = (u32)__builtin_ctz(set->context_entries) - 1;
  // trace: "Setting number of stream ctx array entries to %u" (1 << (max_primary + 1))
  ep_ctx->ep_info &= ~EP_MAXPSTREAMS_MASK;
  // EP_HAS_LSA marks the array as linear, meaning that the stream id indexes it directly with no
  // secondary arrays.
  ep_ctx->ep_info |= EP_MAXPSTREAMS(max_primary) | EP_HAS_LSA;
  // With streams enabled, the dequeue field holds the address of the context array instead of that
  // of a ring.
  ep_ctx->deq = set->context_array_dma;
}

// Reverses xhci_streams_input_ctx_set: the endpoint goes back to a single ring, and deq again
// carries a TRB address with the cycle state in bit 0.
void xhci_streams_input_ctx_clear(struct xhci_ep_ctx *ep_ctx, struct trb_ring *ring) {
  ep_ctx->ep_info &= ~(EP_MAXPSTREAMS_MASK | EP_HAS_LSA);
  ep_ctx->deq = (u64)trb_bus_address(ring->dequeue_segment, ring->dequeue) | ring->cycle;
}

// Id 0 is reserved and ids at or above stream_count lie outside the table; both give null.
struct trb_ring *xhci_stream_set_ring(struct xhci_stream_set *set, unsigned int stream_id) {
  if (stream_id == 0 || stream_id >= set->stream_count) return nullptr;
  return set->rings_by_stream[stream_id];
}

// Finds the ring that owns a TRB from its bus address. Any address within a segment yields the
// same key: 0x12345040 >> 12 is 0x12345, as for the segment start. An unmapped page gives null.
struct trb_ring *xhci_stream_set_by_address(struct xhci_stream_set *set, dma_address addr) {
  return (struct trb_ring *)xa_load(set->segment_map, addr >> 12);
}

namespace {

// The offset in bytes of the next extended capability with this id after
// `offset` (0: from the start of the list), or 0.
unsigned int ext_cap_find(const struct xhci_controller *xhci, unsigned int offset, u32 id) {
  // The register field counts 32-bit words, hence the factor 4. Zero means that the controller has
  // no capability list.
  unsigned int start = HCC_EXT_CAPS(xhci->hcc_params1) * 4;
  if (!start) return 0;
  unsigned int pos = offset;
  if (!pos) {
    pos = start;
  } else {
    // The walk resumes behind the capability at offset; starting on it would return the same one
    // for ever. A read of all ones is what a device that has dropped off the bus gives, so it ends
    // the search.
    u32 v = xhci_readl(xhci->cap_regs + pos);
    if (v == 0xffffffffu || !((v >> 8) & 0xff)) return 0;
    pos += ((v >> 8) & 0xff) * 4;
  }
  // Each step moves forward by at least 4 bytes; the walk ends in the 64 KB register window.
  while (pos < 0x10000) {
    u32 v = xhci_readl(xhci->cap_regs + pos);
    if (v == 0xffffffffu) return 0;
    if ((v & 0xff) == id) return pos;
    unsigned int next = (v >> 8) & 0xff;
    if (!next) return 0;
    pos += next * 4;
  }
  return 0;
}

// Handles one supported-protocol capability: picks the root hub by major revision, records the
// protocol, then claims the port range. Ports are claimed in list order, so an earlier capability
// wins over a later one naming the same port.
void add_protocol_ports(struct xhci_controller *xhci, unsigned int cap, unsigned int *cap_index, gfp_t flags) {
  const u8 *base = xhci->cap_regs + cap;
  u32 dw0 = xhci_readl(base);
  u32 dw2 = xhci_readl(base + 8);
  u8 major = (u8)(dw0 >> 24), minor = (u8)(dw0 >> 16);
  struct xhci_root_hub *rhub;
  if (major == 3) {
    rhub = &xhci->usb3_rhub;
    // The minor revision is BCD with the digit in the high nibble. Some controllers put it in the
    // low nibble, so 0x01 becomes 0x10 and 0x02 becomes 0x20, while 0x10 stays as it is.
    if (minor >= 1 && minor <= 15) minor = (u8)(minor * 16);
  } else if (major < 3) {
    rhub = &xhci->usb2_rhub;
  } else {
    dev_warn(xhci->dev, "Ignoring unknown port speed, Ext Cap %p, revision = 0x%x\n", base, major);
    return;
  }
  rhub->maj_rev = major;
  // Several capabilities can feed one hub, which keeps the highest minor revision seen.
  if (rhub->min_rev < minor) rhub->min_rev = minor;
  // port_offset is 1-based. With 8 hardware ports, offset 5 and count 4 end at port 8 and are
  // accepted; offset 6 with the same count ends at 9, and the whole range is dropped.
  unsigned int port_offset = dw2 & 0xff, port_count = (dw2 >> 8) & 0xff;
  // trace: "Ext Cap %p, port offset = %u, count = %u, revision = 0x%x"
  if (port_offset == 0 || port_offset + port_count - 1 > xhci->num_hw_ports) return;
  // The index advances for accepted capabilities alone, so port_caps fills without gaps. Ports
  // keep pointers into this array, so it can't be moved or freed while they are in use.
  struct xhci_port_protocol *proto = &xhci->port_caps[(*cap_index)++];
  proto->major = major;
  proto->minor = minor;
  proto->psi_count = (u8)(dw2 >> 28);
  if (proto->psi_count) {
    proto->psi = (u32 *)kcalloc(proto->psi_count, sizeof(u32), flags);
    if (proto->psi) {
      for (unsigned int i = 0; i < proto->psi_count; i++) {
        proto->psi[i] = xhci_readl(base + 16 + 4 * i);
        // Neighbouring entries may share a speed id, as for the two directions of an asymmetric
        // link, and count once. Ids 1, 1, 2 give a psi_uid_count of 2.
        if (i == 0 || (proto->psi[i] & 0xf) != (proto->psi[i - 1] & 0xf)) proto->psi_uid_count++;
      }
    } else {
      // Failure here isn't fatal: the port works without the speed table, and the zero count keeps
      // readers from indexing a null psi.
      proto->psi_count = 0;
    }
  }
  if (major < 3 && xhci->num_ext_caps < xhci->num_port_caps) {
    xhci->ext_caps[xhci->num_ext_caps++] = dw2;
    if (xhci->hci_version >= 0x100 && (dw2 & (1u << 19))) xhci->hw_lpm_support = true;  // trace: "xHCI 1.0: support USB2 hardware lpm"
  }
  // Converts the 1-based range to array indexes: offset 5 and count 4 cover hw_ports[4] to
  // hw_ports[7].
  for (unsigned int i = port_offset - 1; i < port_offset - 1 + port_count; i++) {
    struct xhci_root_port *port = &xhci->hw_ports[i];
    if (!port->rhub) {
      port->rhub = rhub;
      port->proto = proto;
      rhub->num_ports++;
      continue;
    }
    dev_warn(xhci->dev, "Duplicate port entry, Ext Cap %p, port %u\n", base, i);
    dev_warn(xhci->dev, "Port was marked as USB %u, duplicated as USB %u\n", port->rhub->maj_rev, major);
    // A port claimed by both hubs belongs to neither: it is taken off the first hub's count and
    // marked. The mark also stops a third claim from lowering the count again. A repeat within the
    // same hub changes nothing.
    if (port->rhub != rhub && port->hcd_portnum != DUPLICATE_ENTRY) {
      port->rhub->num_ports--;
      port->hcd_portnum = DUPLICATE_ENTRY;
    }
  }
}

// Gives the hub a dense table of its ports in hardware order. num_ports must be final by now,
// since it sizes the table. A hub without ports gets no table and counts as success.
int build_rhub_table(struct xhci_controller *xhci, struct xhci_root_hub *rhub, gfp_t flags) {
  if (!rhub->num_ports) return 0;
  rhub->ports = (struct xhci_root_port **)kcalloc(rhub->num_ports, sizeof(*rhub->ports), flags);
  if (!rhub->ports) return -ENOMEM;
  unsigned int n = 0;
  // The second condition keeps n inside the table when num_ports has been capped below the number
  // of ports that belong to the hub.
  for (unsigned int i = 0; i < xhci->num_hw_ports && n < rhub->num_ports; i++) {
    struct xhci_root_port *port = &xhci->hw_ports[i];
    if (port->rhub != rhub || port->hcd_portnum == DUPLICATE_ENTRY) continue;
    // From here on hcd_portnum is the 0-based position in the hub's table, unlike hw_index, which
    // counts over all ports of the controller.
    port->hcd_portnum = (u8)n;
    rhub->ports[n++] = port;
  }
  return 0;
}

}  // namespace

// Partial results stay attached to xhci on every error return; the caller must release them with
// xhci_root_ports_free, as xhci_memory_setup does through its teardown.
int xhci_root_ports_discover(struct xhci_controller *xhci, gfp_t flags) {
  xhci->num_hw_ports = HCS_MAX_PORTS(xhci->hcs_params1);
  // At least one entry is requested even with no ports, so a null result can mean nothing but a
  // failed allocation.
  xhci->hw_ports = (struct xhci_root_port *)kcalloc(xhci->num_hw_ports ? xhci->num_hw_ports : 1,
                                                    sizeof(struct xhci_root_port), flags);
  if (!xhci->hw_ports) return -ENOMEM;
  for (unsigned int i = 0; i < xhci->num_hw_ports; i++) {
    // Each port has a block of four 32-bit registers, so the PORTSC registers lie 16 bytes apart.
    xhci->hw_ports[i].portsc = (volatile u32 *)(xhci->op_regs + XHCI_OP_PORTSC_BASE + 16 * i);
    xhci->hw_ports[i].hw_index = i;
    init_completion(&xhci->hw_ports[i].u3_exit_done);
    init_completion(&xhci->hw_ports[i].rexit_done);
  }
  if (!HCC_EXT_CAPS(xhci->hcc_params1)) {
    dev_err(xhci->dev, "No Extended Capability registers, unable to set up roothub\n");
    return -ENODEV;
  }
  // A list without supported-protocol capabilities gives hubs without ports.
  unsigned int cap = ext_cap_find(xhci, 0, XHCI_EXT_CAPS_PROTOCOL);
  if (!cap) {
    dev_warn(xhci->dev, "No ports on the roothubs?\n");
    return -ENOMEM;
  }
  unsigned int count = 0;
  // A first walk counts the capabilities to size both arrays; the second one below fills them.
  for (unsigned int c = cap; c; c = ext_cap_find(xhci, c, XHCI_EXT_CAPS_PROTOCOL)) count++;
  xhci->ext_caps = (u32 *)kcalloc(count, sizeof(u32), flags);
  xhci->port_caps = (struct xhci_port_protocol *)kcalloc(count, sizeof(struct xhci_port_protocol), flags);
  if (!xhci->ext_caps || !xhci->port_caps) return -ENOMEM;
  xhci->num_port_caps = count;
  unsigned int used = 0;
  // The bound on used protects port_caps, since add_protocol_ports does no check of its own when
  // it takes an entry.
  for (unsigned int c = cap; c && used < count; c = ext_cap_find(xhci, c, XHCI_EXT_CAPS_PROTOCOL))
    add_protocol_ports(xhci, c, &used, flags);
  if (!xhci->usb2_rhub.num_ports && !xhci->usb3_rhub.num_ports) {
    dev_warn(xhci->dev, "No ports on the roothubs?\n");
    return -ENOMEM;
  }
  // trace: "Found %u USB 2.0 ports and %u USB 3.0 ports."
  if (xhci->usb3_rhub.num_ports > 15) xhci->usb3_rhub.num_ports = 15;  // trace: "Limiting USB 3.0 roothub ports to %u."
  // The caps must come before build_rhub_table, which sizes and fills the port tables from these
  // counts.
  if (xhci->usb2_rhub.num_ports > 31) xhci->usb2_rhub.num_ports = 31;  // trace: "Limiting USB 2.0 roothub ports to %u."
  int err = build_rhub_table(xhci, &xhci->usb2_rhub, flags);
  if (!err) err = build_rhub_table(xhci, &xhci->usb3_rhub, flags);
  if (err) return err;
  err = xhci_bw_tables_alloc(xhci, flags);
  if (err) return err;
  u8 *dnctrl = xhci->op_regs + XHCI_OP_DNCTRL;
  // Replaces the low 16 enable bits with bit 1 alone and writes the upper half back as read.
  xhci_writel((xhci_readl(dnctrl) & ~0xffffu) | 2, dnctrl);
  return 0;
}

void xhci_root_ports_free(struct xhci_controller *xhci) {
  xhci_bw_tables_free(xhci);
  // The psi tables hang off port_caps entries, so they have to go before the array itself. Unused
  // entries hold null, which kfree ignores.
  if (xhci->port_caps)
    for (unsigned int i = 0; i < xhci->num_port_caps; i++) kfree(xhci->port_caps[i].psi);
  kfree(xhci->port_caps);
  kfree(xhci->ext_caps);
  kfree(xhci->hw_ports);
  kfree(xhci->usb2_rhub.ports);
  kfree(xhci->usb3_rhub.ports);
  xhci->port_caps = nullptr;
  xhci->ext_caps = nullptr;
  xhci->hw_ports = nullptr;
  xhci->usb2_rhub = {};
  xhci->usb3_rhub = {};
  xhci->num_port_caps = xhci->num_ext_caps = xhci->num_hw_ports = 0;
}

namespace {

void write64(u8 *reg, u64 v) { xhci_write64(v, reg); }

// Works on a half-built scratchpad. num_scratchpads must still hold the count used for allocation,
// because it gives both the loop bound and the size of the array.
void scratchpad_free(struct xhci_controller *xhci) {
  struct xhci_scratchpad *sp = xhci->scratchpad;
  if (!sp) return;
  if (sp->sp_buffers)
    for (unsigned int i = 0; i < xhci->num_scratchpads; i++)
      if (sp->sp_buffers[i]) dma_free_coherent(xhci->dev, 4096, sp->sp_buffers[i], (dma_address)sp->sp_array[i]);
  kfree(sp->sp_buffers);
  if (sp->sp_array) dma_free_coherent(xhci->dev, xhci->num_scratchpads * sizeof(u64), sp->sp_array, sp->sp_dma);
  kfree(sp);
  xhci->scratchpad = nullptr;
}

// Leaves what it built in place when it fails; scratchpad_free, reached through
// xhci_memory_teardown, cleans up. A controller that asks for no buffers counts as success.
int scratchpad_alloc(struct xhci_controller *xhci, gfp_t flags) {
  unsigned int n = HCS_MAX_SCRATCHPAD(xhci_readl(xhci->cap_regs + XHCI_CAP_HCSPARAMS2));
  // trace: "Allocating %d scratchpad buffers"
  if (!n) return 0;
  // Stored before the allocations because scratchpad_free relies on it after a partial failure.
  xhci->num_scratchpads = n;
  struct xhci_scratchpad *sp = (struct xhci_scratchpad *)kzalloc(sizeof(*sp), flags);
  if (!sp) return -ENOMEM;
  xhci->scratchpad = sp;
  sp->sp_array = (__le64 *)dma_alloc_coherent(xhci->dev, n * sizeof(u64), &sp->sp_dma, flags);
  sp->sp_buffers = (void **)kcalloc(n, sizeof(void *), flags);
  if (!sp->sp_array || !sp->sp_buffers) return -ENOMEM;
  memset(sp->sp_array, 0, n * sizeof(u64));
  // Entry 0 of the device context array belongs to no slot; xHCI uses it for the address of the
  // scratchpad array. This is also why valid slot ids start at 1.
  xhci->dcbaa->dev_context_ptrs[0] = sp->sp_dma;
  for (unsigned int i = 0; i < n; i++) {
    dma_address dma;
    void *buf = dma_alloc_coherent(xhci->dev, 4096, &dma, flags);
    if (!buf) return -ENOMEM;
    memset(buf, 0, 4096);
    // The bus address goes to the controller's array and the CPU address to sp_buffers; freeing a
    // page needs both.
    sp->sp_array[i] = dma;
    sp->sp_buffers[i] = buf;
  }
  return 0;
}

}  // namespace

// Brings up everything the controller reads from memory, in dependency order: the device context
// array, the pools, then the rings and commands drawn from them, and the ports last. Every failure
// is reported as -ENOMEM, whatever its cause.
int xhci_memory_setup(struct xhci_controller *xhci, gfp_t flags) {
  u8 *op = xhci->op_regs;
  INIT_LIST_HEAD(&xhci->cmd_list);
  xhci->current_command = nullptr;
  // The timer work is initialised before the command ring exists, because teardown cancels it as
  // soon as it sees a cmd_ring.
  INIT_DELAYED_WORK(&xhci->cmd_timer, xhci_cmd_watchdog);
  init_completion(&xhci->cmd_ring_stop_completion);
  u32 pagesize = xhci_readl(op + XHCI_OP_PAGESIZE) & 0xffff;
  // trace: "Supported page size register = 0x%x"
  if (!pagesize) dev_warn(xhci->dev, "WARN: no supported page size\n");
  // trace: "Supported page size of %iK", "HCD page size set to %iK"
  xhci->page_size = 4096;
  xhci->page_shift = 12;
  xhci->max_slots = HCS_MAX_SLOTS(xhci_readl(xhci->cap_regs + XHCI_CAP_HCSPARAMS1));
  // The low 8 bits of CONFIG hold the number of enabled slots; the other bits are kept.
  xhci_writel((xhci_readl(op + XHCI_OP_CONFIG) & ~0xffu) | xhci->max_slots, op + XHCI_OP_CONFIG);
  dma_address dma;
  xhci->dcbaa = (struct xhci_dcbaa *)dma_alloc_coherent(xhci->dev, sizeof(struct xhci_dcbaa), &dma, flags);
  if (!xhci->dcbaa) goto fail;
  memset(xhci->dcbaa, 0, sizeof(struct xhci_dcbaa));
  // The structure stores its own bus address, which teardown needs in order to free it.
  xhci->dcbaa->dma = dma;
  write64(op + XHCI_OP_DCBAAP, dma);
  xhci->segment_pool = dma_pool_create("xHCI ring segments", xhci->dev, TRB_SEGMENT_SIZE, TRB_SEGMENT_SIZE,
                                       xhci->page_size);
  // 2112 bytes is the largest context block: 33 units of 64 bytes. The page-size boundary keeps a
  // block from crossing a page.
  xhci->device_pool = dma_pool_create("xHCI input/output contexts", xhci->dev, 2112, 64, xhci->page_size);
  xhci->small_streams_pool = dma_pool_create("xHCI 256 byte stream ctx arrays", xhci->dev, 256, 16, 0);
  xhci->medium_streams_pool = dma_pool_create("xHCI 1KB stream ctx arrays", xhci->dev, 1024, 16, 0);
  // The four results are tested together; teardown destroys those that were created and skips the
  // null ones.
  if (!xhci->segment_pool || !xhci->device_pool || !xhci->small_streams_pool || !xhci->medium_streams_pool)
    goto fail;
  xhci->cmd_ring = trb_ring_new(xhci, 1, 1, TYPE_COMMAND, 0, flags);
  if (!xhci->cmd_ring) goto fail;
  {
    u32 old = xhci_readl(op + XHCI_OP_CRCR) & 0x3f;
    write64(op + XHCI_OP_CRCR, (xhci->cmd_ring->first_segment->dma & ~0x3fu) | old | xhci->cmd_ring->cycle);
  }
  // No completion is attached here, so code that wants to wait on this command has to supply one.
  xhci->lpm_command = xhci_cmd_new_with_ctx(xhci, false, flags);
  if (!xhci->lpm_command) goto fail;
  // Keeps one command TRB back for lpm_command, counted against the same limit as the stream sets.
  xhci->cmd_ring_reserved_trbs++;
  xhci->dba = xhci->cap_regs + (xhci_readl(xhci->cap_regs + XHCI_CAP_DBOFF) & ~3u);
  xhci->ir_set = xhci->run_regs + XHCI_RT_IR0;
  xhci->event_ring = trb_ring_new(xhci, 1, 1, TYPE_EVENT, 0, flags);
  if (!xhci->event_ring) goto fail;
  if (trb_address_self_test(xhci) < 0) goto fail;
  xhci->erst.entries = (struct xhci_erst_entry *)dma_alloc_coherent(xhci->dev, sizeof(struct xhci_erst_entry),
                                                                     &xhci->erst.erst_dma_addr, flags);
  if (!xhci->erst.entries) goto fail;
  xhci->erst.num_entries = 1;
  xhci->erst.entries[0].seg_addr = xhci->event_ring->first_segment->dma;
  // The size is given in TRBs, not in bytes.
  xhci->erst.entries[0].seg_size = TRBS_PER_SEGMENT;
  xhci->erst.entries[0].rsvd = 0;
  {
    u8 *ir = xhci->ir_set;
    // One table entry, as the event ring has a single segment. The upper 16 bits are kept.
    xhci_writel((xhci_readl(ir + XHCI_IR_ERSTSZ) & ~0xffffu) | 1, ir + XHCI_IR_ERSTSZ);
    write64(ir + XHCI_IR_ERSTBA, xhci->erst.erst_dma_addr | (xhci_readl(ir + XHCI_IR_ERSTBA) & 0xf));
    dma_address deq = trb_bus_address(xhci->event_ring->dequeue_segment, xhci->event_ring->dequeue);
    if (!deq) dev_warn(xhci->dev, "WARN something wrong with SW event ring dequeue ptr.\n");
    write64(ir + XHCI_IR_ERDP, (deq & ~0xfu) | (xhci_readl(ir + XHCI_IR_ERDP) & 7));
  }
  memset(xhci->devs, 0, sizeof(xhci->devs));
  xhci->usb2_rhub.bus_state = {};
  xhci->usb3_rhub.bus_state = {};
  if (scratchpad_alloc(xhci, flags)) goto fail;
  if (xhci_root_ports_discover(xhci, flags)) goto fail;
  return 0;
fail:
  // The controller is halted and reset before teardown, since it has already been given addresses
  // of memory that is about to be freed.
  xhci_controller_halt(xhci);
  xhci_controller_reset(xhci, XHCI_RESET_SHORT_USEC);
  xhci_memory_teardown(xhci);
  return -ENOMEM;
}

// Accepts a partly finished setup and clears pointers and counts as it goes, so that a later setup
// starts clean. What was drawn from a pool is returned before that pool is destroyed.
void xhci_memory_teardown(struct xhci_controller *xhci) {
  if (xhci->cmd_ring) {
    // The watchdog is stopped first, waiting for a running instance, so that it can't work on
    // commands while they are flushed.
    cancel_delayed_work_sync(&xhci->cmd_timer);
    xhci_flush_commands(xhci);
  }
  if (xhci->erst.entries)
    dma_free_coherent(xhci->dev, xhci->erst.num_entries * sizeof(struct xhci_erst_entry), xhci->erst.entries,
                      xhci->erst.erst_dma_addr);
  xhci->erst = {};
  trb_ring_destroy(xhci, xhci->event_ring);
  xhci->event_ring = nullptr;
  xhci_cmd_delete(xhci, xhci->lpm_command);
  xhci->lpm_command = nullptr;
  trb_ring_destroy(xhci, xhci->cmd_ring);
  xhci->cmd_ring = nullptr;
  // Slots come before the pools, which take back their contexts and rings, and before dcbaa, in
  // which xhci_slot_device_free clears an entry. Slot 0 isn't a device, so the loop stops at 1.
  for (int slot = (int)XHCI_MAX_SLOTS - 1; slot > 0; slot--) xhci_slot_device_free(xhci, slot);
  struct dma_block_pool **pools[] = {&xhci->segment_pool, &xhci->device_pool, &xhci->small_streams_pool,
                                     &xhci->medium_streams_pool};
  for (auto **p : pools) {
    if (*p) dma_pool_destroy(*p);
    *p = nullptr;
  }
  scratchpad_free(xhci);
  // The address argument is read out of the block being freed, so it has to be fetched by this
  // call and not afterwards.
  if (xhci->dcbaa) dma_free_coherent(xhci->dev, sizeof(struct xhci_dcbaa), xhci->dcbaa, xhci->dcbaa->dma);
  xhci->dcbaa = nullptr;
  xhci_root_ports_free(xhci);
  // Cleared after scratchpad_free has used it.
  xhci->num_scratchpads = 0;
  xhci->cmd_ring_reserved_trbs = 0;
}

// Returns 1 on success and 0 on any failure, not an errno. The slot becomes visible in devs and
// dcbaa once everything is allocated, so a failure needs no undoing there.
int xhci_slot_device_alloc(struct xhci_controller *xhci, int slot_id, struct usb_device *udev, gfp_t flags) {
  if (slot_id <= 0 || slot_id >= (int)XHCI_MAX_SLOTS || xhci->devs[slot_id]) {
    dev_warn(xhci->dev, "Bad Slot ID %d\n", slot_id);
    return 0;
  }
  struct xhci_slot_device *vdev = (struct xhci_slot_device *)kzalloc(sizeof(*vdev), flags);
  if (!vdev) return 0;
  vdev->device_ctx = xhci_context_alloc(xhci, XHCI_CTX_TYPE_DEVICE, flags);
  vdev->input_ctx = xhci_context_alloc(xhci, XHCI_CTX_TYPE_INPUT, flags);
  // Both contexts are tested at once; the failure path passes each to xhci_context_free, which
  // ignores a null one.
  if (!vdev->device_ctx || !vdev->input_ctx) goto fail;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    struct xhci_endpoint *ep = &vdev->endpoints[i];
    ep->xhci = xhci;
    xhci_endpoint_timer_init(ep);
    INIT_LIST_HEAD(&ep->cancelled_tds);
    INIT_LIST_HEAD(&ep->bw_endpoint_list);
  }
  // Only the default control endpoint gets a ring here; the other endpoints keep a null ring from
  // kzalloc.
  vdev->endpoints[0].ring = trb_ring_new(xhci, 2, 1, TYPE_CTRL, 0, flags);
  if (!vdev->endpoints[0].ring) goto fail;
  // Hands the controller the device context, the block it writes. The input context stays private
  // to the driver until a command carries its address.
  xhci->dcbaa->dev_context_ptrs[slot_id] = vdev->device_ctx->dma;
  vdev->udev = udev;
  xhci->devs[slot_id] = vdev;
  return 1;
fail:
  xhci_context_free(xhci, vdev->device_ctx);
  xhci_context_free(xhci, vdev->input_ctx);
  kfree(vdev);
  return 0;
}

void xhci_slot_device_free(struct xhci_controller *xhci, int slot_id) {
  if (slot_id <= 0 || slot_id >= (int)XHCI_MAX_SLOTS) return;
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev) return;
  // The controller's pointer is cleared before the context behind it is freed.
  xhci->dcbaa->dev_context_ptrs[slot_id] = 0;
  xhci_bw_slot_release(xhci, slot_id);
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    struct xhci_endpoint *ep = &vdev->endpoints[i];
    del_timer(&ep->stop_cmd_timer);
    trb_ring_destroy(xhci, ep->ring);
    trb_ring_destroy(xhci, ep->pending_ring);
    if (ep->stream_set) xhci_stream_set_free(xhci, ep->stream_set);
    list_del_init(&ep->cancelled_tds);
  }
  xhci_context_free(xhci, vdev->device_ctx);
  xhci_context_free(xhci, vdev->input_ctx);
  // The USB device outlives this structure, so its slot number is reset and no longer refers to a
  // freed slot.
  if (vdev->udev) vdev->udev->slot_id = 0;
  kfree(vdev);
  xhci->devs[slot_id] = nullptr;
}

// Resets the input context between commands, so that flags and endpoint settings from an earlier
// one aren't applied again.
void xhci_zero_in_ctx(struct xhci_controller *xhci, struct xhci_slot_device *vdev) {
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_zero_in_ctx");
    return;
  }
  ctrl->drop_flags = 0;
  ctrl->add_flags = 0;
  struct xhci_slot_ctx *slot = ctx_slot(xhci, vdev->input_ctx);
  // Last context 1 means that endpoint 0 is the highest valid one. The other dev_info bits
  // survive.
  slot->dev_info = (slot->dev_info & ~LAST_CTX_MASK) | LAST_CTX(1);
  // Starts at 1, so the settings of endpoint 0 are kept.
  for (unsigned int i = 1; i < XHCI_ENDPOINTS; i++) {
    struct xhci_ep_ctx *ep = ctx_endpoint(xhci, vdev->input_ctx, i);
    ep->ep_info = 0;
    ep->ep_info2 = 0;
    ep->deq = 0;
    ep->tx_info = 0;
  }
}

// Brings the controller's current endpoint state into the input context, so a command can change
// some fields and leave the rest as they are. The accessors handle the different offsets of the
// two block kinds.
void xhci_copy_endpoint_ctx(struct xhci_controller *xhci, struct xhci_context_block *in_ctx,
                            struct xhci_context_block *out_ctx, unsigned int ep_index) {
  struct xhci_ep_ctx *in = ctx_endpoint(xhci, in_ctx, ep_index);
  const struct xhci_ep_ctx *out = ctx_endpoint(xhci, out_ctx, ep_index);
  in->ep_info = out->ep_info;
  in->ep_info2 = out->ep_info2;
  in->deq = out->deq;
  in->tx_info = out->tx_info;
  // These hosts keep data of their own in the first two reserved words, which would be lost
  // without the copy.
  if (xhci->quirks & XHCI_MTK_HOST) {
    in->reserved[0] = out->reserved[0];
    in->reserved[1] = out->reserved[1];
  }
}

// Slot counterpart of xhci_copy_endpoint_ctx: all four fields are taken over, so a later command
// starts from what the controller last reported.
void xhci_copy_slot_ctx(struct xhci_controller *xhci, struct xhci_context_block *in_ctx,
                        struct xhci_context_block *out_ctx) {
  struct xhci_slot_ctx *in = ctx_slot(xhci, in_ctx);
  const struct xhci_slot_ctx *out = ctx_slot(xhci, out_ctx);
  in->dev_info = out->dev_info;
  in->dev_info2 = out->dev_info2;
  in->tt_info = out->tt_info;
  in->dev_state = out->dev_state;
}

namespace {

void role_switch_unregister(void *pdev) { platform_device_unregister((struct platform_device *)pdev); }

}  // namespace

// The Intel role-switch device of quirk bit 31, from the vendor capability.
int xhci_ext_cap_init(struct xhci_controller *xhci) {
  // Without the quirk or a USB 2 hcd there is nothing to register, and that counts as success.
  if (!(xhci->quirks & (1ull << 31)) || !xhci->usb2_hcd) return 0;
  u32 pos = HCC_EXT_CAPS(xhci->hcc_params1) * 4;
  // The guard bounds the walk to 256 steps, so a damaged list can't hold it for long.
  for (unsigned int guard = 0; pos && guard < 256; guard++) {
    u32 v = xhci_readl(xhci->cap_regs + pos);
    if (v == 0xffffffffu) return 0;
    if ((v & 0xff) == XHCI_EXT_CAPS_VENDOR_INTEL) {
      struct usb_hcd *hcd = xhci->usb2_hcd;
      // res and props live on the stack; platform_device_register_full copies both, so they
      // needn't outlast the call. The range covers 1024 bytes from the capability, and end is
      // inclusive.
      struct resource res = {};
      res.start = (resource_size_t)(hcd->rsrc_start + pos);
      res.end = res.start + 1024 - 1;
      res.name = "intel_xhci_usb_sw";
      res.flags = IORESOURCE_MEM;
      // The second, zeroed element terminates the property list.
      struct property_entry props[2] = {};
      props[0].name = "sw_switch_disable";
      props[0].value_in_place = true;
      props[0].type = DEV_PROP_U8;
      struct platform_device_params p = {};
      p.parent = xhci->dev;
      p.name = "intel_xhci_usb_sw";
      p.id = -1;
      p.resources = &res;
      p.resource_count = 1;
      if (xhci->dev && xhci->dev->bus == &pci_bus_type && to_pci_dev(xhci->dev)->device == 0x22b5)
        p.properties = props;
      struct platform_device *pdev = platform_device_register_full(&p);
      if (IS_ERR_OR_NULL(pdev)) {
        dev_err(xhci->dev, "couldn't register intel_xhci_usb_sw pdev\n");
        // A null result carries no error code, so it is mapped to -ENOMEM.
        return pdev ? (int)PTR_ERR(pdev) : -ENOMEM;
      }
      // Ties the child device to the controller device, so it is unregistered when the driver
      // detaches. If the action can't be added, nothing would do that later, so it is undone at
      // once.
      int ret = devm_add_action(xhci->dev, role_switch_unregister, pdev);
      if (ret) {
        dev_err(xhci->dev, "couldn't add unregister action for intel_xhci_usb_sw pdev\n");
        platform_device_unregister(pdev);
        return ret;
      }
      return 0;
    }
    u32 next = (v >> 8) & 0xff;
    if (!next) break;
    pos += next * 4;
  }
  return 0;
}
