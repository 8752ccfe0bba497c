// The xHCI host-controller driver's records: TRBs, ring segments, rings,
// transfer descriptors and the controller record the operations take.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/completion.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/gfp.h"
#include "nolvo/interrupt.h"
#include "nolvo/iomap.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct device;
struct dma_block_pool;

// Register access goes through the I/O accessors, so that a register model
// of a test can serve the window.
static inline u32 xhci_readl(const volatile void *reg) { return ioread32((const void *)reg); }
static inline void xhci_writel(u32 val, volatile void *reg) { iowrite32(val, (void *)reg); }
// 64-bit registers: low word first, then high word.
static inline u64 xhci_read64(const volatile void *reg) {
  u64 lo = xhci_readl(reg);
  return lo | (u64)xhci_readl((const volatile u8 *)reg + 4) << 32;
}
static inline void xhci_write64(u64 val, volatile void *reg) {
  xhci_writel((u32)val, reg);
  xhci_writel((u32)(val >> 32), (volatile u8 *)reg + 4);
}
struct xa_array;

// One transfer request block: four little-endian words shared with the controller.
struct xhci_trb {
  __le32 field[4];
};
static_assert(sizeof(struct xhci_trb) == 16, "a TRB is 16 bytes");

// Control word (word 3) bits.
constexpr u32 TRB_CYCLE = 1u << 0;
constexpr u32 LINK_TOGGLE = 1u << 1;
constexpr u32 TRB_ENT = 1u << 1;
constexpr u32 TRB_ISP = 1u << 2;
constexpr u32 TRB_EVENT_DATA = 1u << 2;
constexpr u32 TRB_NO_SNOOP = 1u << 3;
constexpr u32 TRB_CHAIN = 1u << 4;
constexpr u32 TRB_IOC = 1u << 5;
constexpr u32 TRB_IDT = 1u << 6;
constexpr u32 TRB_BEI = 1u << 9;
constexpr u32 TRB_BSR = 1u << 9;
constexpr u32 TRB_TSP = 1u << 9;
constexpr u32 TRB_DC = 1u << 9;
constexpr u32 TRB_DIR_IN = 1u << 16;
constexpr u32 TRB_SUSPEND = 1u << 23;
constexpr u32 TRB_SIA = 1u << 31;
constexpr u32 TRB_TYPE_BITMASK = 0xfc00u;
constexpr u32 TRB_TYPE(u32 t) { return (t & 0x3f) << 10; }
constexpr u32 TRB_FIELD_TO_TYPE(u32 w) { return (w & TRB_TYPE_BITMASK) >> 10; }
constexpr u32 TRB_TX_TYPE(u32 trt) { return (trt & 3) << 16; }
constexpr u32 TRB_TBC(u32 c) { return (c & 3) << 7; }
constexpr u32 TRB_TLBPC(u32 c) { return (c & 0xf) << 16; }
constexpr u32 TRB_FRAME_ID(u32 f) { return (f & 0x7ff) << 20; }
constexpr u32 EP_ID_FOR_TRB(u32 ep_index) { return ((ep_index + 1) & 0x1f) << 16; }
constexpr u32 TRB_TO_EP_ID(u32 w) { return (w >> 16) & 0x1f; }
constexpr u32 SLOT_ID_FOR_TRB(u32 slot) { return (slot & 0xff) << 24; }
constexpr u32 TRB_TO_SLOT_ID(u32 w) { return (w >> 24) & 0xff; }

// Word 2 of transfer TRBs.
constexpr u32 TRB_LEN(u32 len) { return len & 0x1ffff; }
constexpr u32 TRB_TD_SIZE(u32 p) { return (p < 31 ? p : 31) << 17; }
constexpr u32 TRB_INTR_TARGET(u32 i) { return (i & 0x3ff) << 22; }
constexpr u32 EVENT_TRB_LEN(u32 w) { return w & 0xffffff; }
constexpr u32 GET_COMP_CODE(u32 w) { return w >> 24; }

enum xhci_trb_type : u32 {
  TRB_NORMAL = 1,
  TRB_SETUP = 2,
  TRB_DATA = 3,
  TRB_STATUS = 4,
  TRB_ISOC = 5,
  TRB_LINK = 6,
  TRB_EVENT_DATA_TYPE = 7,
  TRB_TR_NOOP = 8,
  TRB_ENABLE_SLOT = 9,
  TRB_DISABLE_SLOT = 10,
  TRB_ADDR_DEV = 11,
  TRB_CONFIG_EP = 12,
  TRB_EVAL_CONTEXT = 13,
  TRB_RESET_EP = 14,
  TRB_STOP_RING = 15,
  TRB_SET_DEQ = 16,
  TRB_RESET_DEV = 17,
  TRB_FORCE_EVENT = 18,
  TRB_NEG_BANDWIDTH = 19,
  TRB_SET_LT = 20,
  TRB_GET_BW = 21,
  TRB_FORCE_HEADER = 22,
  TRB_CMD_NOOP = 23,
  TRB_TRANSFER = 32,
  TRB_COMPLETION = 33,
  TRB_PORT_STATUS = 34,
  TRB_BANDWIDTH_EVENT = 35,
  TRB_DOORBELL = 36,
  TRB_HC_EVENT = 37,
  TRB_DEV_NOTE = 38,
  TRB_MFINDEX_WRAP = 39,
  TRB_NEC_CMD_COMP = 48,
  TRB_NEC_GET_FW = 49,
};

// The name the debug decoder prints for a TRB type ("UNKNOWN" for others).
const char *xhci_trb_type_string(u32 type);

constexpr unsigned int TRBS_PER_SEGMENT = 256;
constexpr unsigned int TRB_SEGMENT_SIZE = TRBS_PER_SEGMENT * 16;
// A segment of a non-event ring ends in its link TRB.
constexpr unsigned int USABLE_TRBS_PER_SEGMENT = TRBS_PER_SEGMENT - 1;
// Bytes from a segment's first TRB to its last.
constexpr unsigned int TRB_SEGMENT_LAST_OFFSET = (TRBS_PER_SEGMENT - 1) * 16;

struct trb_segment {
  struct xhci_trb *trbs;
  struct trb_segment *next;
  dma_address dma;
  // Bounce buffer of the endpoint's maximum packet size (0 length: none),
  // and the part of the URB it carries for the TRB before the link TRB
  // (offset into the URB, bytes in use).
  dma_address bounce_dma;
  void *bounce_buf;
  unsigned int bounce_offs;
  unsigned int bounce_len;
  unsigned int bounce_used;
};

enum trb_ring_type : u32 {
  TYPE_CTRL = 0,
  TYPE_ISOC = 1,
  TYPE_BULK = 2,
  TYPE_INTR = 3,
  TYPE_STREAM = 4,
  TYPE_COMMAND = 5,
  TYPE_EVENT = 6,
};

struct trb_ring {
  struct trb_segment *first_segment;
  struct trb_segment *last_segment;
  struct xhci_trb *enqueue;
  struct trb_segment *enqueue_segment;
  struct xhci_trb *dequeue;
  struct trb_segment *dequeue_segment;
  struct list_head pending_tds;
  u32 cycle;
  unsigned int stream_id;
  unsigned int segment_count;
  unsigned int free_trbs;
  unsigned int saved_free_trbs;
  enum trb_ring_type type;
  bool last_td_short;
  unsigned int err_count;  // transaction errors retried in a row
  struct xa_array *segment_map;
  unsigned int bounce_size;
};

// One transfer descriptor queued on a ring.
struct xhci_td {
  struct list_head td_list;
  struct list_head cancelled_td_list;
  int status;
  struct urb *urb;
  struct trb_segment *start_seg;
  struct xhci_trb *first_trb;
  struct xhci_trb *last_trb;
  struct trb_segment *last_trb_seg;
  struct trb_segment *bounce_seg;
  bool urb_length_set;
  unsigned int num_trbs;
};

// Quirk bits of the controller's 64-bit mask.
constexpr u64 XHCI_LINK_TRB_QUIRK = 1ull << 0;
constexpr u64 XHCI_RESET_EP_QUIRK = 1ull << 1;
constexpr u64 XHCI_NEC_HOST = 1ull << 2;
constexpr u64 XHCI_AMD_PLL_FIX = 1ull << 3;
constexpr u64 XHCI_EP_LIMIT_QUIRK = 1ull << 5;
constexpr u64 XHCI_BROKEN_MSI = 1ull << 6;
constexpr u64 XHCI_COMP_MODE_QUIRK = 1ull << 14;
constexpr u64 XHCI_PLAT = 1ull << 16;
constexpr u64 XHCI_SPURIOUS_REBOOT = 1ull << 13;
constexpr u64 XHCI_SPURIOUS_WAKEUP = 1ull << 18;
constexpr u64 XHCI_BROKEN_PORT_PED = 1ull << 25;
constexpr u64 XHCI_LPM_SUPPORT_QUIRK = 1ull << 11;
constexpr u64 XHCI_RESET_TO_DEFAULT = 1ull << 44;
constexpr u64 XHCI_PHY_RESET_QUIRK = 1ull << 34;
constexpr u64 XHCI_AMD_0x96_HOST = 1ull << 9;
constexpr u64 XHCI_MTK_HOST = 1ull << 21;

// Context blocks: a device (output) context or an input context.
enum : u32 { XHCI_CTX_TYPE_DEVICE = 1, XHCI_CTX_TYPE_INPUT = 2 };
struct xhci_context_block {
  u32 kind;
  unsigned int size;
  u8 *bytes;
  dma_address dma;
};

struct xhci_input_control_ctx {
  __le32 drop_flags;
  __le32 add_flags;
  __le32 rsvd[6];
};
struct xhci_slot_ctx {
  __le32 dev_info;
  __le32 dev_info2;
  __le32 tt_info;
  __le32 dev_state;
  __le32 reserved[4];
};
struct xhci_ep_ctx {
  __le32 ep_info;
  __le32 ep_info2;
  __le64 deq;
  __le32 tx_info;
  __le32 reserved[3];
};
struct xhci_stream_ctx {
  __le64 stream_ring;
  __le32 reserved[2];
};
static_assert(sizeof(struct xhci_slot_ctx) == 32 && sizeof(struct xhci_ep_ctx) == 32, "32-byte contexts");
static_assert(sizeof(struct xhci_input_control_ctx) == 32, "32-byte control context");
static_assert(sizeof(struct xhci_stream_ctx) == 16, "16-byte stream contexts");

// Slot context word 0.
constexpr u32 LAST_CTX(u32 n) { return n << 27; }
constexpr u32 LAST_CTX_MASK = 0x1fu << 27;
// Endpoint context word 0.
constexpr u32 EP_STATE_MASK = 7;
constexpr u32 EP_MAXPSTREAMS_MASK = 0x1fu << 10;
constexpr u32 EP_MAXPSTREAMS(u32 p) { return (p << 10) & EP_MAXPSTREAMS_MASK; }
constexpr u32 EP_HAS_LSA = 1u << 15;
// Stream context type 1 (primary transfer ring) in bits 1-3.
constexpr u32 SCT_FOR_CTX(u32 t) { return (t & 7) << 1; }
constexpr u32 SCT_PRI_TR = 1;

// A command: its input context (or none), the completion code the
// controller or the driver gave it, the slot Enable Slot got, the waiter's
// completion (none: the command is freed when it completes), the TRB it
// occupies on the command ring and its place in the command list.
struct xhci_command {
  struct xhci_context_block *in_ctx;
  u32 status;
  int slot_id;
  struct completion *completion;
  struct xhci_trb *ring_trb;
  struct list_head cmd_list;
};

struct xhci_stream_set {
  struct trb_ring **rings_by_stream;
  unsigned int stream_count;
  struct xhci_stream_ctx *context_array;
  unsigned int context_entries;
  dma_address context_array_dma;
  struct xa_array *segment_map;
  struct xhci_command *release_command;
};

// The command ring keeps room for the commands that must always run.
constexpr unsigned int MAX_RESERVED_CMD_TRBS = 253;

struct usb_hcd;
struct xhci_root_hub;
struct xhci_port_protocol {
  u32 *psi;
  u8 psi_count;
  u8 psi_uid_count;
  u8 major;
  u8 minor;
};
struct xhci_root_port {
  volatile u32 *portsc;
  unsigned int hw_index;
  u8 hcd_portnum;  // 255: a duplicate entry, not usable
  struct xhci_root_hub *rhub;
  struct xhci_port_protocol *proto;
  struct completion u3_exit_done;   // a USB 3 port left U3
  struct completion rexit_done;     // a USB 2 port finished resuming
};
constexpr u8 DUPLICATE_ENTRY = 255;
// A root hub's bus state: bit masks by hub port (0-based) and the USB 2
// resume deadlines (ticks, 0: none).  Cleared by every controller reset.
struct xhci_hub_state {
  u32 port_c_suspend;
  u32 suspended_ports;
  u32 port_remote_wakeup;
  u32 resuming_ports;
  u32 rexit_ports;
  unsigned long resume_done[31];
};
struct xhci_root_hub {
  struct xhci_root_port **ports;
  unsigned int num_ports;
  struct usb_hcd *hcd;
  u8 maj_rev;
  u8 min_rev;
  struct xhci_hub_state bus_state;
};

// Extended capability ids.
enum : u32 {
  XHCI_EXT_CAPS_LEGACY = 1,
  XHCI_EXT_CAPS_PROTOCOL = 2,
  XHCI_EXT_CAPS_DEBUG = 10,
  XHCI_EXT_CAPS_VENDOR_INTEL = 192,
};

// HCCPARAMS1 bit 2: 64-byte contexts.
constexpr u32 HCC_64BYTE_CONTEXT(u32 p) { return p & (1u << 2); }
constexpr u32 HCC_EXT_CAPS(u32 p) { return p >> 16; }
constexpr u32 HCS_MAX_PORTS(u32 p) { return (p >> 24) & 0x7f; }
// Operational register DNCTRL.
constexpr unsigned int XHCI_OP_DNCTRL = 0x14;
constexpr unsigned int XHCI_OP_PORTSC_BASE = 0x400;

// The software bandwidth table of quirk bit 8 (xhci-bw.cpp).
constexpr u64 XHCI_SW_BW_CHECKING = 1ull << 8;
constexpr unsigned int XHCI_MAX_INTERVAL = 16;
// What a periodic endpoint costs, from its endpoint context (all 0: not
// counted in any table).
struct xhci_bw_info {
  unsigned int ep_interval;       // interval exponent
  unsigned int mult;              // context mult + 1
  unsigned int num_packets;       // max burst + 1
  unsigned int max_packet_size;
  unsigned int max_esit_payload;  // low 16 bits of the context field
  unsigned int type;              // endpoint type of the context
};
enum : unsigned int { LS_OVERHEAD_TYPE = 0, FS_OVERHEAD_TYPE = 1, HS_OVERHEAD_TYPE = 2 };
struct xhci_interval_bw {
  unsigned int num_packets;
  unsigned int overhead[3];    // endpoints by speed: low, full, high
  struct list_head endpoints;  // largest maximum packet first
};
struct xhci_bw_table {
  unsigned int interval0_payload;
  struct xhci_interval_bw interval_bw[XHCI_MAX_INTERVAL];
  unsigned int used_blocks;
  unsigned int ss_bw_in;
  unsigned int ss_bw_out;
};
// One TT of a high-speed hub (one per downstream port of a multi-TT hub).
struct xhci_tt_record {
  struct list_head tt_list;
  int slot_id;  // the hub's
  int ttport;   // 1..ports for a multi-TT hub, 0 otherwise
  struct xhci_bw_table bw_table;
  unsigned int active_eps;
};
// One per hardware root port.
struct xhci_port_bandwidth {
  struct list_head tts;
  unsigned int num_active_tts;
  struct xhci_bw_table bw_table;
};
// Limits of the calculation: blocks of 4 bytes on a high-speed bus, of one
// byte on a full/low-speed one; per-packet overheads; a TT's cost on its
// root port; the SuperSpeed total of each direction.
constexpr unsigned int HS_BW_BLOCK = 4, FS_BW_BLOCK = 1;
constexpr unsigned int HS_BW_LIMIT = 1607, HS_BW_RESERVED = 322;
constexpr unsigned int FS_BW_LIMIT = 1285, FS_BW_RESERVED = 129;
constexpr unsigned int LS_OVERHEAD = 128, FS_OVERHEAD = 20, HS_OVERHEAD = 26, TT_HS_OVERHEAD = 125;
constexpr unsigned int SS_BW_LIMIT = 3515;

// One endpoint of a slot.
struct xhci_endpoint {
  struct trb_ring *ring;
  struct xhci_stream_set *stream_set;
  struct trb_ring *pending_ring;
  u32 state;
  struct list_head cancelled_tds;
  struct list_head bw_endpoint_list;
  struct xhci_controller *xhci;
  bool skip;
  // Set TR Dequeue Pointer's target while it is queued.
  struct trb_segment *queued_deq_seg;
  struct xhci_trb *queued_deq_ptr;
  struct wheel_timer stop_cmd_timer;  // a Stop Endpoint that never completes
  unsigned int next_frame_id;         // isochronous continuation (contiguous frame ids)
  struct xhci_bw_info bw_info;        // quirk bit 8; linked by bw_endpoint_list
  unsigned int debugfs_stream_id;     // the stream ring its debugfs ring files show (0: none)
};
// Endpoint flags (xhci_endpoint.state).
constexpr u32 EP_HALTED = 1u << 1;
constexpr u32 EP_STOP_CMD_PENDING = 1u << 2;
constexpr u32 EP_GETTING_STREAMS = 1u << 3;
constexpr u32 EP_HAS_STREAMS = 1u << 4;
constexpr u32 SET_DEQ_PENDING = 1u << 5;
constexpr u32 EP_GETTING_NO_STREAMS = 1u << 6;
constexpr u32 EP_HARD_CLEAR_TOGGLE = 1u << 7;
constexpr u32 EP_CLEARING_TT = 1u << 8;
constexpr u32 EP_SOFT_CLEAR_TOGGLE = 1u << 9;

struct usb_device;
constexpr unsigned int XHCI_MAX_SLOTS = 256;
constexpr unsigned int XHCI_ENDPOINTS = 31;
constexpr u32 VDEV_PORT_ERROR = 1u << 0;

struct xhci_slot_device {
  struct usb_device *udev;
  struct xhci_context_block *device_ctx;
  struct xhci_context_block *input_ctx;
  struct xhci_endpoint endpoints[XHCI_ENDPOINTS];
  u8 fake_port;
  u8 real_port;
  u32 flags;
  // Quirk bit 8: the table the device's periodic endpoints count against
  // (its root port's or its TT's), its TT record, its speed, and the
  // endpoints' infos before the Configure Endpoint in flight.
  struct xhci_bw_table *bw_table;
  struct xhci_tt_record *tt_record;
  int speed;
  struct xhci_bw_info bw_saved[XHCI_ENDPOINTS];
};

// Register offsets used by memory set-up.
constexpr unsigned int XHCI_CAP_HCSPARAMS1 = 0x04;
constexpr unsigned int XHCI_CAP_HCSPARAMS2 = 0x08;
constexpr unsigned int XHCI_CAP_DBOFF = 0x14;
constexpr unsigned int XHCI_OP_PAGESIZE = 0x08;
constexpr unsigned int XHCI_OP_CRCR = 0x18;
constexpr unsigned int XHCI_OP_DCBAAP = 0x30;
constexpr unsigned int XHCI_OP_CONFIG = 0x38;
constexpr unsigned int XHCI_RT_IR0 = 0x20;
constexpr unsigned int XHCI_IR_ERSTSZ = 0x08;
constexpr unsigned int XHCI_IR_ERSTBA = 0x10;
constexpr unsigned int XHCI_IR_ERDP = 0x18;
constexpr u32 HCS_MAX_SLOTS(u32 p) { return p & 0xff; }
constexpr u32 HCS_MAX_SCRATCHPAD(u32 p) { return (((p >> 21) & 0x1f) << 5) | ((p >> 27) & 0x1f); }

// Device context base array: 256 entries, then its own bus address.
struct xhci_dcbaa {
  __le64 dev_context_ptrs[256];
  dma_address dma;
};
static_assert(sizeof(__le64) * 256 == 2048, "DCBAA of 2048 bytes");

struct xhci_erst_entry {
  __le64 seg_addr;
  __le32 seg_size;
  __le32 rsvd;
};
static_assert(sizeof(struct xhci_erst_entry) == 16, "16-byte ERST entries");
struct xhci_erst {
  struct xhci_erst_entry *entries;
  unsigned int num_entries;
  dma_address erst_dma_addr;
};

struct xhci_scratchpad {
  __le64 *sp_array;
  dma_address sp_dma;
  void **sp_buffers;
};

// The controller record (the fields the ring and memory operations use;
// the set-up and run fields follow with the controller's set-up).
struct xhci_controller {
  struct device *dev;
  spinlock_t lock;
  u64 quirks;
  u16 hci_version;
  u32 hcs_params1;
  u32 hcc_params1;
  u8 *cap_regs;
  u8 *op_regs;
  u8 *run_regs;
  u8 *ir_set;   // interrupter 0
  u8 *dba;      // doorbell array
  unsigned int page_size;
  unsigned int page_shift;
  unsigned int max_slots;
  struct xhci_dcbaa *dcbaa;
  struct xhci_erst erst;
  struct xhci_scratchpad *scratchpad;
  unsigned int num_scratchpads;
  struct xhci_command *lpm_command;
  struct xhci_slot_device *devs[XHCI_MAX_SLOTS];
  struct dma_block_pool *segment_pool;
  struct dma_block_pool *device_pool;
  struct dma_block_pool *small_streams_pool;
  struct dma_block_pool *medium_streams_pool;
  struct trb_ring *cmd_ring;
  unsigned int cmd_ring_reserved_trbs;
  struct trb_ring *event_ring;
  // Root ports from the supported-protocol capabilities.
  struct xhci_root_port *hw_ports;
  unsigned int num_hw_ports;
  struct xhci_port_bandwidth *rh_bw;  // one per hardware port
  struct xhci_root_hub usb2_rhub;
  struct xhci_root_hub usb3_rhub;
  u32 *ext_caps;  // port-info words of the USB 2 capabilities
  unsigned int num_ext_caps;
  struct xhci_port_protocol *port_caps;
  unsigned int num_port_caps;
  bool hw_lpm_support;
  // Set-up and run state.
  u32 hcs_params2;
  u32 hcs_params3;
  u32 hcc_params2;  // read only above interface version 0x100
  struct usb_hcd *usb2_hcd;  // the primary instance
  struct usb_hcd *usb3_hcd;  // the shared instance
  struct mutex mutex;
  unsigned int irq_moderation_ns;  // 40000 from the PCI glue
  u32 run_state;          // XHCI_STATE_* bits
  u32 cmd_ring_state;     // CMD_RING_STATE_*
  unsigned long grace_deadline;  // root-hub activity reported until this tick
  // Commands: queued in ring order; the one the time-out watches.
  struct list_head cmd_list;
  struct xhci_command *current_command;
  struct delayed_work_item cmd_timer;
  struct completion cmd_ring_stop_completion;
  unsigned int msix_count;  // MSI-X vectors in use
  u16 sbrn;                 // serial bus release number
  u8 test_mode;
  u32 limit_active_eps;     // quirk bit 5's budget (64 where set)
  u32 num_active_eps;
  struct wheel_timer comp_mode_recovery_timer;
  u32 port_status_u0;       // USB 3 ports that reached U0 (quirk bit 14)
};

// Controller set-up and run (xhci.cpp): register offsets and bits.
constexpr unsigned int XHCI_OP_USBCMD = 0x00;
constexpr unsigned int XHCI_OP_USBSTS = 0x04;
constexpr u32 CMD_RUN = 1u << 0;
constexpr u32 CMD_RESET = 1u << 1;
constexpr u32 CMD_EIE = 1u << 2;
constexpr u32 CMD_HSEIE = 1u << 3;
constexpr u32 CMD_EWE = 1u << 10;
constexpr u32 STS_HALT = 1u << 0;
constexpr u32 STS_FATAL = 1u << 2;
constexpr u32 STS_EINT = 1u << 3;
constexpr u32 STS_PORT = 1u << 4;
constexpr u32 STS_CNR = 1u << 11;
constexpr u32 STS_HCE = 1u << 12;
constexpr u32 XHCI_STATE_DYING = 1u << 0;
constexpr u32 XHCI_STATE_HALTED = 1u << 1;
constexpr u32 XHCI_STATE_REMOVING = 1u << 2;
constexpr u32 CMD_RING_STATE_RUNNING = 1u << 0;
constexpr u32 CMD_RING_STATE_ABORTED = 1u << 1;
constexpr u32 CMD_RING_STATE_STOPPED = 1u << 2;
constexpr unsigned int XHCI_MAX_HALT_USEC = 32000;
constexpr unsigned int XHCI_RESET_LONG_USEC = 10000000;
constexpr unsigned int XHCI_RESET_SHORT_USEC = 250000;
constexpr unsigned long XHCI_START_GRACE_TICKS = 50;

constexpr unsigned int XHCI_CAP_HCSPARAMS3 = 0x0c;
constexpr unsigned int XHCI_CAP_HCCPARAMS1 = 0x10;
constexpr unsigned int XHCI_CAP_RTSOFF = 0x18;
constexpr unsigned int XHCI_CAP_HCCPARAMS2 = 0x1c;

// The glue's quirk rules, called once the parameter's bits are in.
typedef void (*xhci_get_quirks_fn)(struct device *dev, struct xhci_controller *xhci);
extern unsigned long long xhci_quirks_param;  // xhci_hcd.quirks
extern int xhci_link_quirk_param;             // xhci_hcd.link_quirk
void xhci_read_params(struct xhci_controller *xhci, xhci_get_quirks_fn get_quirks);
void xhci_link_quirk_check(struct xhci_controller *xhci);

constexpr unsigned int XHCI_RT_MFINDEX = 0x00;
constexpr unsigned int XHCI_IR_ERDP_HI = 0x1c;
constexpr u64 ERST_DESI_MASK = 7;
constexpr u64 ERST_EHB = 1u << 3;
constexpr u64 ERST_PTR_MASK = 0xf;
constexpr unsigned int XHCI_IR_IMAN = 0x00;
constexpr unsigned int XHCI_IR_IMOD = 0x04;
constexpr u32 IMAN_IP = 1u << 0;
constexpr u32 IMAN_IE = 1u << 1;
constexpr u32 HCS_MAX_INTRS(u32 p) { return (p >> 8) & 0x7ff; }
unsigned int xhci_msix_vector_count(const struct xhci_controller *xhci);
void xhci_interrupter_enable(struct xhci_controller *xhci);
int xhci_frame_number(struct xhci_controller *xhci);

// The driver table.  The overrides record is what a glue adds: extra
// private size, its `reset`, and optional `start`, `check_bandwidth` and
// `reset_bandwidth`.
struct usb_hcd;
struct usb_host_driver_ops;
struct xhci_driver_overrides {
  size_t extra_priv_size;
  int (*reset)(struct usb_hcd *hcd);
  int (*start)(struct usb_hcd *hcd);
  int (*check_bandwidth)(struct usb_hcd *hcd, struct usb_device *udev);
  void (*reset_bandwidth)(struct usb_hcd *hcd, struct usb_device *udev);
};
constexpr size_t XHCI_PRIV_SIZE = 3240;
void xhci_init_driver(struct usb_host_driver_ops *drv, const struct xhci_driver_overrides *over);
struct xhci_controller *hcd_to_xhci(struct usb_hcd *hcd);

int xhci_gen_setup(struct usb_hcd *hcd, xhci_get_quirks_fn get_quirks);
int xhci_run(struct usb_hcd *hcd);
void xhci_stop(struct usb_hcd *hcd);
void xhci_shutdown(struct usb_hcd *hcd);
irqreturn_t xhci_irq(struct usb_hcd *hcd);
irqreturn_t xhci_msi_irq(int irq, void *hcd);
void xhci_compliance_timer_start(struct xhci_controller *xhci);
// The debugfs tree of a controller (xhci-debugfs.cpp).
void xhci_debugfs_init(struct xhci_controller *xhci);
void xhci_debugfs_exit(struct xhci_controller *xhci);
void xhci_debugfs_create_root(void);
void xhci_debugfs_slot_add(struct xhci_controller *xhci, int slot_id);
void xhci_debugfs_slot_remove(struct xhci_controller *xhci, int slot_id);
void xhci_debugfs_endpoint_add(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index);
void xhci_debugfs_endpoint_remove(struct xhci_controller *xhci, struct xhci_slot_device *vdev,
                                  unsigned int ep_index);
void xhci_debugfs_streams_add(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index);
void xhci_decode_trb(char *str, size_t size, u32 f0, u32 f1, u32 f2, u32 f3);
int xhci_ext_cap_init(struct xhci_controller *xhci);
// The PCI glue (xhci-pci.cpp).
void xhci_pci_quirk_rules(struct device *dev, struct xhci_controller *xhci);
int xhci_pci_reset(struct usb_hcd *hcd);

struct urb;
bool xhci_urb_suitable_for_idt(const struct urb *urb);

int xhci_wait_register(volatile void *reg, u32 mask, u32 expected, u64 timeout_us);
int xhci_controller_halt(struct xhci_controller *xhci);
int xhci_controller_start(struct xhci_controller *xhci);
int xhci_controller_reset(struct xhci_controller *xhci, u64 timeout_us);
void xhci_controller_quiet(struct xhci_controller *xhci);

// Contexts, streams and root ports (xhci-mem.cpp).
unsigned int xhci_context_size(const struct xhci_controller *xhci);
struct xhci_context_block *xhci_context_alloc(struct xhci_controller *xhci, u32 kind, gfp_t flags);
void xhci_context_free(struct xhci_controller *xhci, struct xhci_context_block *ctx);
struct xhci_input_control_ctx *ctx_input_control(const struct xhci_context_block *ctx);
struct xhci_slot_ctx *ctx_slot(const struct xhci_controller *xhci, const struct xhci_context_block *ctx);
struct xhci_ep_ctx *ctx_endpoint(const struct xhci_controller *xhci, const struct xhci_context_block *ctx,
                                 unsigned int ep_index);
struct xhci_stream_set *xhci_stream_set_alloc(struct xhci_controller *xhci, unsigned int num_stream_ctxs,
                                              unsigned int num_streams, unsigned int bounce_size, gfp_t flags);
void xhci_stream_set_free(struct xhci_controller *xhci, struct xhci_stream_set *set);
void xhci_streams_input_ctx_set(struct xhci_controller *xhci, struct xhci_ep_ctx *ep_ctx,
                                struct xhci_stream_set *set);
void xhci_streams_input_ctx_clear(struct xhci_ep_ctx *ep_ctx, struct trb_ring *ring);
struct trb_ring *xhci_stream_set_ring(struct xhci_stream_set *set, unsigned int stream_id);
struct trb_ring *xhci_stream_set_by_address(struct xhci_stream_set *set, dma_address addr);
int xhci_root_ports_discover(struct xhci_controller *xhci, gfp_t flags);
int xhci_slot_device_alloc(struct xhci_controller *xhci, int slot_id, struct usb_device *udev, gfp_t flags);
void xhci_slot_device_free(struct xhci_controller *xhci, int slot_id);
void xhci_zero_in_ctx(struct xhci_controller *xhci, struct xhci_slot_device *vdev);
void xhci_copy_endpoint_ctx(struct xhci_controller *xhci, struct xhci_context_block *in_ctx,
                            struct xhci_context_block *out_ctx, unsigned int ep_index);
void xhci_copy_slot_ctx(struct xhci_controller *xhci, struct xhci_context_block *in_ctx,
                        struct xhci_context_block *out_ctx);
int xhci_memory_setup(struct xhci_controller *xhci, gfp_t flags);
void xhci_memory_teardown(struct xhci_controller *xhci);
void xhci_root_ports_free(struct xhci_controller *xhci);

// Commands and events (xhci-cmd.cpp).  Commands are made in xhci-mem.cpp.
struct xhci_command *xhci_cmd_new(struct xhci_controller *xhci, bool with_completion, gfp_t flags);
struct xhci_command *xhci_cmd_new_with_ctx(struct xhci_controller *xhci, bool with_completion, gfp_t flags);
void xhci_cmd_delete(struct xhci_controller *xhci, struct xhci_command *cmd);
constexpr unsigned long XHCI_CMD_DEFAULT_TIMEOUT = 500;  // ticks: 5 s
constexpr unsigned int XHCI_CMD_ABORT_USEC = 5000000;
constexpr unsigned int EVENTS_PER_ERDP_UPDATE = 129;
// Completion codes.
enum : u32 {
  COMP_INVALID = 0,
  COMP_SUCCESS = 1,
  COMP_TRB_ERROR = 5,
  COMP_STALL_ERROR = 6,
  COMP_NO_SLOTS_AVAILABLE_ERROR = 9,
  COMP_SHORT_PACKET = 13,
  COMP_COMMAND_RING_STOPPED = 24,
  COMP_COMMAND_ABORTED = 25,
  COMP_STOPPED = 26,
};
enum xhci_setup_dev { SETUP_CONTEXT_ONLY, SETUP_CONTEXT_ADDRESS };
int xhci_cmd_submit(struct xhci_controller *xhci, struct xhci_command *cmd, u32 w0, u32 w1, u32 w2, u32 w3,
                    bool must_succeed);
int xhci_cmd_slot(struct xhci_controller *xhci, struct xhci_command *cmd, u32 trb_type, u32 slot_id);
int xhci_cmd_address(struct xhci_controller *xhci, struct xhci_command *cmd, dma_address in_ctx, u32 slot_id,
                     enum xhci_setup_dev setup);
int xhci_cmd_configure(struct xhci_controller *xhci, struct xhci_command *cmd, dma_address in_ctx, u32 slot_id,
                       bool must_succeed);
int xhci_cmd_evaluate(struct xhci_controller *xhci, struct xhci_command *cmd, dma_address in_ctx, u32 slot_id,
                      bool must_succeed);
int xhci_cmd_reset_endpoint(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id,
                            unsigned int ep_index, bool soft);
int xhci_cmd_stop_endpoint(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id,
                           unsigned int ep_index, bool suspend);
int xhci_cmd_reset_device(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id);
int xhci_cmd_vendor(struct xhci_controller *xhci, struct xhci_command *cmd, u32 w0, u32 w1, u32 w2, u32 w3);
void xhci_cmd_doorbell(struct xhci_controller *xhci);
void xhci_ring_ep_doorbell(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                           unsigned int stream_id);
void xhci_ring_endpoint_rings(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index);
void xhci_ring_slot_endpoints(struct xhci_controller *xhci, unsigned int slot_id);
// Called with the controller lock held (the interrupt handler's part).
void xhci_event_loop(struct xhci_controller *xhci);
void xhci_cmd_watchdog(struct work_item *work);
int xhci_cmd_ring_abort(struct xhci_controller *xhci, unsigned long *flags);
void xhci_cmd_ring_resume(struct xhci_controller *xhci, struct xhci_command *cur);
void xhci_flush_commands(struct xhci_controller *xhci);
int xhci_slot_stop_all(struct xhci_controller *xhci, int slot_id, bool suspend);
void xhci_declare_dead(struct xhci_controller *xhci);

// Devices and endpoints (xhci-dev.cpp).
struct usb_endpoint_descriptor;
struct usb_endpoint_entry;
struct usb_tt;
unsigned int xhci_get_endpoint_index(const struct usb_endpoint_descriptor *desc);
unsigned int xhci_endpoint_interval(struct xhci_controller *xhci, struct usb_device *udev,
                                    const struct usb_endpoint_descriptor *d);
int xhci_endpoint_ctx_build(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct usb_device *udev,
                            struct usb_endpoint_entry *ep, gfp_t flags);
int xhci_check_args(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep, bool check_ep,
                    bool check_slot, const char *func);
int xhci_slot_disable(struct xhci_controller *xhci, int slot_id);
int xhci_alloc_dev(struct usb_hcd *hcd, struct usb_device *udev);
void xhci_free_dev(struct usb_hcd *hcd, struct usb_device *udev);
int xhci_address_device(struct usb_hcd *hcd, struct usb_device *udev);
int xhci_enable_device(struct usb_hcd *hcd, struct usb_device *udev);
int xhci_add_endpoint(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep);
int xhci_drop_endpoint(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep);
int xhci_configure_endpoint(struct xhci_controller *xhci, struct usb_device *udev, struct xhci_command *cmd,
                            bool evaluate, bool must_succeed);
int xhci_check_bandwidth(struct usb_hcd *hcd, struct usb_device *udev);
void xhci_reset_bandwidth(struct usb_hcd *hcd, struct usb_device *udev);
int xhci_reset_device(struct usb_hcd *hcd, struct usb_device *udev);
int xhci_update_hub_device(struct usb_hcd *hcd, struct usb_device *hdev, struct usb_tt *tt, gfp_t mem_flags);
int xhci_alloc_streams(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry **eps,
                       unsigned int num_eps, unsigned int num_streams, gfp_t mem_flags);
int xhci_free_streams(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry **eps,
                      unsigned int num_eps, gfp_t mem_flags);

// The software bandwidth table of quirk bit 8 (xhci-bw.cpp).
int xhci_bw_tables_alloc(struct xhci_controller *xhci, gfp_t flags);
void xhci_bw_tables_free(struct xhci_controller *xhci);
void xhci_bw_info_from_ctx(const struct xhci_ep_ctx *ctx, struct xhci_bw_info *info);
unsigned int xhci_ss_bw_cost(const struct xhci_bw_info *info);
void xhci_bw_bind_device(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct usb_device *udev);
int xhci_reserve_bandwidth(struct xhci_controller *xhci, struct xhci_slot_device *vdev,
                           struct xhci_context_block *in_ctx);
void xhci_bw_undo(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct xhci_context_block *in_ctx);
void xhci_bw_endpoints_release(struct xhci_controller *xhci, struct xhci_slot_device *vdev);
void xhci_bw_slot_release(struct xhci_controller *xhci, int slot_id);
int xhci_tt_records_alloc(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct usb_device *hdev,
                          struct usb_tt *tt, gfp_t flags);

// Transfers (xhci-transfer.cpp).
u32 xhci_td_remainder(const struct xhci_controller *xhci, unsigned int transferred, unsigned int trb_len,
                      unsigned int td_total, unsigned int maxp, bool last);
bool xhci_dequeue_past_td(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index,
                          struct trb_ring *ring, struct xhci_td *td, struct trb_segment **seg_out,
                          struct xhci_trb **trb_out, u32 *cycle_out);
void xhci_recover_halted_endpoint(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                                  struct trb_ring *ring, struct xhci_td *td, bool soft);
void xhci_endpoint_timer_init(struct xhci_endpoint *ep);
void xhci_kill_endpoint_urbs(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index);
int xhci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
int xhci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status);
void xhci_endpoint_disable(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
void xhci_endpoint_reset(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
void xhci_clear_tt_buffer_complete(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
void xhci_handle_transfer_event(struct xhci_controller *xhci, struct xhci_trb *event);
void xhci_handle_cancelled_tds(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index);
void xhci_handle_set_deq_completion(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                                    u32 code);

// PORTSC bits.
constexpr u32 PORT_CONNECT = 1u << 0;
constexpr u32 PORT_PE = 1u << 1;
constexpr u32 PORT_OC = 1u << 3;
constexpr u32 PORT_RESET = 1u << 4;
constexpr u32 PORT_PLS_MASK = 0xfu << 5;
constexpr u32 PORT_POWER = 1u << 9;
constexpr u32 PORT_SPEED_MASK = 0xfu << 10;
constexpr u32 PORT_LINK_STROBE = 1u << 16;
constexpr u32 PORT_CSC = 1u << 17;
constexpr u32 PORT_PEC = 1u << 18;
constexpr u32 PORT_WRC = 1u << 19;
constexpr u32 PORT_OCC = 1u << 20;
constexpr u32 PORT_RC = 1u << 21;
constexpr u32 PORT_PLC = 1u << 22;
constexpr u32 PORT_CEC = 1u << 23;
constexpr u32 PORT_CAS = 1u << 24;
constexpr u32 PORT_WKCONN_E = 1u << 25;
constexpr u32 PORT_WKDISC_E = 1u << 26;
constexpr u32 PORT_WKOC_E = 1u << 27;
constexpr u32 PORT_DEV_REMOVE = 1u << 30;
constexpr u32 PORT_WR = 1u << 31;
constexpr u32 PORT_CHANGE_MASK = PORT_CSC | PORT_PEC | PORT_WRC | PORT_OCC | PORT_RC | PORT_PLC | PORT_CEC;
// Link states in the PLS field's place.
constexpr u32 XDEV_U0 = 0u << 5;
constexpr u32 XDEV_U1 = 1u << 5;
constexpr u32 XDEV_U2 = 2u << 5;
constexpr u32 XDEV_U3 = 3u << 5;
constexpr u32 XDEV_DISABLED = 4u << 5;
constexpr u32 XDEV_RXDETECT = 5u << 5;
constexpr u32 XDEV_INACTIVE = 6u << 5;
constexpr u32 XDEV_POLLING = 7u << 5;
constexpr u32 XDEV_RECOVERY = 8u << 5;
constexpr u32 XDEV_HOT_RESET = 9u << 5;
constexpr u32 XDEV_COMP_MODE = 10u << 5;
constexpr u32 XDEV_TEST_MODE = 11u << 5;
constexpr u32 XDEV_RESUME = 15u << 5;
constexpr u32 DEV_PORT_SPEED(u32 portsc) { return (portsc >> 10) & 0xf; }
constexpr u32 XDEV_LS = 2, XDEV_HS = 3, XDEV_SS_SPEED = 4;
// Root hub (xhci-hub.cpp).
u32 xhci_port_state_to_neutral(u32 state);
void xhci_port_set_link_state(struct xhci_root_port *port, u32 link_state);
void xhci_port_clear_change(struct xhci_root_port *port, u32 change_bit);
int xhci_slot_on_port(struct xhci_controller *xhci, struct usb_hcd *hcd, unsigned int port1);
int xhci_hub_status_data(struct usb_hcd *hcd, char *buf);
int xhci_hub_control(struct usb_hcd *hcd, u16 type_req, u16 w_value, u16 w_index, char *buf, u16 w_length);

// Endpoint states of the endpoint context, as the room check takes them.
enum : u32 {
  EP_STATE_DISABLED = 0,
  EP_STATE_RUNNING = 1,
  EP_STATE_HALTED = 2,
  EP_STATE_STOPPED = 3,
  EP_STATE_ERROR = 4,
};

static inline bool trb_is_link(const struct xhci_trb *trb) {
  return TRB_FIELD_TO_TYPE(trb->field[3]) == TRB_LINK;
}
static inline bool trb_is_noop(const struct xhci_trb *trb) {
  return TRB_FIELD_TO_TYPE(trb->field[3]) == TRB_TR_NOOP;
}
static inline bool trb_last_in_segment(const struct trb_segment *seg, const struct xhci_trb *trb) {
  return trb == &seg->trbs[TRBS_PER_SEGMENT - 1];
}
static inline bool trb_last_in_ring(const struct trb_ring *ring, const struct trb_segment *seg,
                                    const struct xhci_trb *trb) {
  return trb_last_in_segment(seg, trb) && seg->next == ring->first_segment;
}
static inline bool link_trb_toggles(const struct xhci_trb *trb) {
  return (trb->field[3] & LINK_TOGGLE) != 0;
}

// Rings (xhci-ring.cpp).
struct trb_segment *trb_segment_new(struct xhci_controller *xhci, u32 cycle, unsigned int bounce_size,
                                    gfp_t flags);
int trb_chain_new(struct xhci_controller *xhci, struct trb_segment **first, struct trb_segment **last,
                  unsigned int count, u32 cycle, enum trb_ring_type type, unsigned int bounce_size,
                  gfp_t flags);
struct trb_ring *trb_ring_new(struct xhci_controller *xhci, unsigned int segments, u32 cycle,
                              enum trb_ring_type type, unsigned int bounce_size, gfp_t flags);
void trb_ring_destroy(struct xhci_controller *xhci, struct trb_ring *ring);
int trb_ring_grow(struct xhci_controller *xhci, struct trb_ring *ring, unsigned int trbs, gfp_t flags);
int trb_ring_make_room(struct xhci_controller *xhci, struct trb_ring *ring, u32 ep_state,
                       unsigned int trbs, gfp_t flags);
void trb_ring_push(struct xhci_controller *xhci, struct trb_ring *ring, bool more_trbs_coming, u32 w0,
                   u32 w1, u32 w2, u32 w3);
void trb_ring_pop(struct xhci_controller *xhci, struct trb_ring *ring);
dma_address trb_bus_address(const struct trb_segment *seg, const struct xhci_trb *trb);
struct trb_segment *td_find_segment(struct trb_segment *start_seg, struct xhci_trb *first_trb,
                                    struct xhci_trb *last_trb, dma_address addr, bool debug);
void td_make_noop(struct xhci_controller *xhci, struct trb_ring *ring, struct xhci_td *td, bool flip_cycle);
unsigned int td_sum_lengths(struct trb_ring *ring, struct trb_segment *seg, struct xhci_trb *from,
                            struct xhci_trb *stop);
int trb_address_self_test(struct xhci_controller *xhci);
// Whether link TRBs of this ring keep their chain bit (quirk bit 0, or bit 9 on isochronous rings).
bool xhci_link_chain_quirk(const struct xhci_controller *xhci, enum trb_ring_type type);

// A PCI controller's identity as the quirk rules read it (xhci-pci-quirks.cpp).
struct xhci_pci_identity {
  u16 vendor;
  u16 device;
  u8 revision;
  u16 hci_version;
  u64 driver_quirks;  // from the identifier table's driver data
  bool amd_pll_fix;   // the AMD chipset's PLL check answered yes
};
// The quirk bits the PCI rules add, in their order; the Intel 0x1e31
// controller also sets *active_ep_limit to 64.
u64 xhci_pci_quirk_bits(const struct xhci_pci_identity *id, unsigned int *active_ep_limit);
