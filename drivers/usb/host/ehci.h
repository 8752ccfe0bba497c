// The EHCI host controller driver "ehci_hcd": register layout, the
// driver's private record and the calls shared by its files.  Registers
// and in-memory descriptors are little-endian 32-bit words, reached
// through the I/O accessors (so register models of tests serve them).
#pragma once

#include "nolvo/hrtimer.h"
#include "nolvo/iomap.h"
#include "nolvo/list.h"
#include "nolvo/spinlock.h"
#include "nolvo/usb_hcd.h"

struct dma_block_pool;
struct pci_dev;
struct pci_id_entry;

namespace ehci {

// Capability registers (offsets from the register window).
constexpr unsigned CAPLENGTH = 0x00, HCSPARAMS = 0x04, HCCPARAMS = 0x08;
// Operational registers (offsets from caps + CAPLENGTH).
constexpr unsigned USBCMD = 0x00, USBSTS = 0x04, USBINTR = 0x08, FRINDEX = 0x0c, CTRLDSSEGMENT = 0x10,
                   PERIODICLISTBASE = 0x14, ASYNCLISTADDR = 0x18, TXFILLTUNING = 0x24, CONFIGFLAG = 0x40,
                   PORTSC0 = 0x44, USBMODE = 0x68, HOSTPC0 = 0x84, USBMODE_EX = 0xc8;

// HCSPARAMS and HCCPARAMS fields.
constexpr unsigned HCS_N_PORTS(u32 p) { return p & 0xf; }
constexpr bool HCS_PPC(u32 p) { return p & (1u << 4); }
constexpr unsigned HCS_N_PCC(u32 p) { return (p >> 8) & 0xf; }
constexpr unsigned HCS_N_CC(u32 p) { return (p >> 12) & 0xf; }
constexpr unsigned HCS_DEBUG_PORT(u32 p) { return (p >> 20) & 0xf; }
constexpr bool HCC_64BIT_ADDR(u32 p) { return p & 1; }
constexpr bool HCC_PGM_FRAMELISTLEN(u32 p) { return p & (1u << 1); }
constexpr bool HCC_CANPARK(u32 p) { return p & (1u << 2); }
constexpr bool HCC_ISOC_CACHE(u32 p) { return p & (1u << 7); }
constexpr unsigned HCC_ISOC_THRES(u32 p) { return (p >> 4) & 7; }
constexpr bool HCC_PER_PORT_CHANGE_EVENT(u32 p) { return p & (1u << 18); }

// USBCMD bits.
constexpr u32 CMD_RUN = 1u << 0, CMD_RESET = 1u << 1, CMD_PSE = 1u << 4, CMD_ASE = 1u << 5, CMD_IAAD = 1u << 6,
              CMD_LRESET = 1u << 7, CMD_PARK = 1u << 11, CMD_PPCEE = 1u << 15;
constexpr unsigned CMD_PARK_CNT_SHIFT = 8, CMD_FLS_SHIFT = 2;
// USBSTS bits.
constexpr u32 STS_INT = 1u << 0, STS_ERR = 1u << 1, STS_PCD = 1u << 2, STS_FLR = 1u << 3, STS_FATAL = 1u << 4,
              STS_IAA = 1u << 5, STS_HALT = 1u << 12, STS_PSS = 1u << 14, STS_ASS = 1u << 15;
// The interrupts enabled, and the status bits the handler treats.
constexpr u32 INTR_MASK = STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT;  // 0x37
constexpr u32 STS_HANDLED = INTR_MASK | STS_FLR;                             // 0x3f
// PORTSC bits.
constexpr u32 PORT_CONNECT = 1u << 0, PORT_CSC = 1u << 1, PORT_PE = 1u << 2, PORT_PEC = 1u << 3,
              PORT_OC = 1u << 4, PORT_OCC = 1u << 5, PORT_RESUME = 1u << 6, PORT_SUSPEND = 1u << 7,
              PORT_RESET = 1u << 8, PORT_POWER = 1u << 12, PORT_OWNER = 1u << 13, PORT_WKCONN_E = 1u << 20,
              PORT_WKDISC_E = 1u << 21, PORT_WKOC_E = 1u << 22;
constexpr u32 PORT_WAKE_BITS = PORT_WKOC_E | PORT_WKDISC_E | PORT_WKCONN_E;
constexpr u32 PORT_LINE_STATUS(u32 p) { return (p >> 10) & 3; }
constexpr u32 PORT_LS_K = 1;
constexpr u32 HOSTPC_PHCD = 1u << 22;
constexpr u32 PORT_RWC_BITS = PORT_CSC | PORT_PEC | PORT_OCC;  // 0x2a
// USBMODE: host mode in bits 0-1.
constexpr u32 USBMODE_CM_MASK = 3, USBMODE_CM_HC = 3;

// Link words.
constexpr u32 LIST_END = 1;         // terminate
constexpr u32 Q_TYPE_ITD = 0u << 1, Q_TYPE_QH = 1u << 1, Q_TYPE_SITD = 2u << 1, Q_TYPE_FSTN = 3u << 1;
constexpr u32 Q_NEXT_TYPE(u32 link) { return link & (3u << 1); }
constexpr u32 QH_HEAD = 0x8000;     // reclamation list head (endpoint characteristics H bit)
constexpr u32 QTD_STS_HALT = 0x40;

// Timer events, in their fixed order of priority.
enum ehci_event : unsigned {
  EHCI_HRTIMER_POLL_ASS,            // 0: compare ASS with ASE
  EHCI_HRTIMER_POLL_PSS,            // 1: compare PSS with PSE
  EHCI_HRTIMER_POLL_DEAD,           // 2: wait for a dying controller to halt
  EHCI_HRTIMER_UNLINK_INTR,         // 3: finish interrupt queue-head unlinks
  EHCI_HRTIMER_FREE_ITDS,           // 4: return cached iTDs and siTDs
  EHCI_HRTIMER_ACTIVE_UNLINK,       // 5: retry an active queue head's unlink
  EHCI_HRTIMER_START_UNLINK_INTR,   // 6: unlink empty interrupt queue heads
  EHCI_HRTIMER_ASYNC_UNLINKS,       // 7: unlink empty asynchronous queue heads
  EHCI_HRTIMER_IAA_WATCHDOG,        // 8: recover a lost IAA interrupt
  EHCI_HRTIMER_DISABLE_PERIODIC,    // 9: clear PSE if still empty
  EHCI_HRTIMER_DISABLE_ASYNC,       // 10: clear ASE if still empty
  EHCI_HRTIMER_IO_WATCHDOG,         // 11: scan as if an interrupt had come
  EHCI_HRTIMER_NUM_EVENTS,
};
constexpr unsigned EHCI_HRTIMER_NO_EVENT = 99;

// Root-hub states.
enum ehci_rh_state : int { EHCI_RH_HALTED = 0, EHCI_RH_SUSPENDED = 1, EHCI_RH_RUNNING = 2, EHCI_RH_STOPPING = 3 };

constexpr unsigned EHCI_MAX_ROOT_PORTS = 15;
constexpr unsigned DEFAULT_UFRAME_PERIODIC_MAX = 100;

// A queue head as the controller reads it (the hardware part), followed by
// the driver's own fields; 96-byte blocks of the "ehci_qh" pool hold the
// hardware part and the head's dummy qTD lives in "ehci_qtd".
struct ehci_qh_hw {
  u32 hw_next;
  u32 hw_info1;
  u32 hw_info2;
  u32 hw_current;
  u32 hw_qtd_next;
  u32 hw_alt_next;
  u32 hw_token;
  u32 hw_buf[5];
  u32 hw_buf_hi[5];
} __aligned(32);
static_assert(sizeof(struct ehci_qh_hw) == 96, "the queue head's hardware part is 68 bytes in a 96-byte block");

struct ehci_qtd_hw {
  u32 hw_next;
  u32 hw_alt_next;
  u32 hw_token;
  u32 hw_buf[5];
  u32 hw_buf_hi[5];
} __aligned(32);
static_assert(sizeof(struct ehci_qtd_hw) == 64, "a qTD's hardware part");

enum : u8 { QH_STATE_LINKED = 1, QH_STATE_UNLINK = 2, QH_STATE_IDLE = 3, QH_STATE_UNLINK_WAIT = 4, QH_STATE_COMPLETING = 5 };
// Why a queue head is being unlinked.
enum : u8 {
  QH_UNLINK_HALTED = 0x01,
  QH_UNLINK_SHORT_READ = 0x02,
  QH_UNLINK_DUMMY_OVERLAY = 0x04,
  QH_UNLINK_SHUTDOWN = 0x08,
  QH_UNLINK_QUEUE_EMPTY = 0x10,
  QH_UNLINK_REQUESTED = 0x20,
};

// qTD token bits.
constexpr u32 QTD_TOGGLE = 1u << 31, QTD_IOC = 1u << 15, QTD_STS_ACTIVE = 1u << 7, QTD_STS_DBE = 1u << 5,
              QTD_STS_BABBLE = 1u << 4, QTD_STS_XACT = 1u << 3, QTD_STS_MMF = 1u << 2, QTD_STS_STS = 1u << 1,
              QTD_STS_PING = 1u << 0;
constexpr u32 QTD_LENGTH(u32 tok) { return (tok >> 16) & 0x7fff; }
constexpr u32 QTD_CERR(u32 tok) { return (tok >> 10) & 3; }
constexpr u32 QTD_PID(u32 tok) { return (tok >> 8) & 3; }
constexpr u32 PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
constexpr unsigned EHCI_TUNE_CERR = 3, EHCI_TUNE_RL_HS = 4, EHCI_TUNE_MULT_HS = 1, EHCI_TUNE_MULT_TT = 1;
constexpr unsigned QH_XACTERR_MAX = 32;  // software retries of a transaction error, with the first try
// Endpoint characteristics and capabilities.
constexpr u32 QH_TOGGLE_CTL = 1u << 14, QH_CONTROL_EP = 1u << 27, QH_LOW_SPEED = 1u << 12, QH_HIGH_SPEED = 2u << 12;

// The periodic scheduling record of an interrupt queue head or an isochronous stream.
constexpr unsigned NO_FRAME = 29999;  // not scheduled yet
struct ehci_per_sched {
  struct usb_device *udev;
  struct list_head ps_list;  // in its translator's list
  u16 tt_usecs;              // time on the full/low-speed bus
  u16 cs_mask;               // S-mask in bits 0-7, split-completion mask in bits 8-15
  u16 period;                // frames (0: every microframe)
  u16 phase;                 // the first frame, NO_FRAME until placed
  u8 bw_phase;               // phase within the bandwidth period
  u8 phase_uf;               // microframe 0-7
  u8 usecs, c_usecs;         // high-speed time of the (start-)transaction and of each complete-split
  u8 bw_uperiod;             // bandwidth period in microframes (at most 64)
  u8 bw_period;              // and in frames (at most 8)
};

struct ehci_qh;
struct ehci_itd;
struct ehci_sitd;
// The software pointer to the next object of a frame's chain; its type is in the hardware link.
union ehci_shadow {
  struct ehci_qh *qh;
  struct ehci_itd *itd;
  struct ehci_sitd *sitd;
  void *ptr;
};

// A high-speed isochronous transfer descriptor: hardware words first, then the driver's fields (one 160-byte block).
struct ehci_itd {
  u32 hw_next;
  u32 hw_transaction[8];
  u32 hw_bufp[7];
  u32 hw_bufp_hi[7];
  dma_address itd_dma;
  union ehci_shadow itd_next;
  struct urb *urb;
  struct ehci_iso_stream *stream;
  struct list_head itd_list;
  unsigned frame;
  unsigned pg;
  short index[8];  // packet of each microframe, -1: none
} __aligned(32);
static_assert(__builtin_offsetof(struct ehci_itd, hw_bufp) == 36 && __builtin_offsetof(struct ehci_itd, itd_dma) == 92,
              "the iTD's hardware words");
static_assert(sizeof(struct ehci_itd) <= 160, "an iTD fits its pool block");
constexpr u32 ITD_ACTIVE = 1u << 31, ITD_DBE = 1u << 30, ITD_BABBLE = 1u << 29, ITD_XACT = 1u << 28, ITD_IOC = 1u << 15;
constexpr u32 ITD_LENGTH(u32 t) { return (t >> 16) & 0xfff; }

// A split isochronous transfer descriptor (one 96-byte block).
struct ehci_sitd {
  u32 hw_next;
  u32 hw_fullspeed_ep;
  u32 hw_uframe;
  u32 hw_results;
  u32 hw_buf[2];
  u32 hw_backpointer;
  u32 hw_buf_hi[2];
  dma_address sitd_dma;
  union ehci_shadow sitd_next;
  struct urb *urb;
  struct ehci_iso_stream *stream;
  struct list_head sitd_list;
  unsigned frame;
  unsigned index;
} __aligned(32);
static_assert(__builtin_offsetof(struct ehci_sitd, hw_backpointer) == 24 &&
                  __builtin_offsetof(struct ehci_sitd, sitd_dma) == 36,
              "the siTD's hardware words");
static_assert(sizeof(struct ehci_sitd) <= 96, "an siTD fits its pool block");
constexpr u32 SITD_IOC = 1u << 31, SITD_PAGE = 1u << 30, SITD_ACTIVE = 1u << 7, SITD_DBE = 1u << 5,
              SITD_BABBLE = 1u << 4, SITD_ERRS = 0x7cu;
constexpr u32 SITD_LENGTH(u32 t) { return (t >> 16) & 0x3ff; }

// One isochronous endpoint's stream (the endpoint's private pointer).
struct ehci_iso_stream {
  struct ehci_qh_hw *hw;  // always null: tells a stream from a queue head
  u8 bEndpointAddress;
  u8 highspeed;
  struct list_head td_list;    // descriptors in the schedule
  struct list_head free_list;  // descriptors free for reuse
  struct ehci_per_sched ps;
  unsigned next_uframe;
  u32 splits;  // full speed: the siTD's masks
  u16 uperiod;  // period in microframes
  u16 maxp;
  unsigned bandwidth;  // per frame, for the bus's statistics
  u32 buf0, buf1, buf2;  // high speed: the constant page words
  u32 address;           // full speed: the siTD's endpoint word
};

// A per-URB isochronous plan.
struct ehci_iso_packet {
  u64 bufp;
  u32 transaction;
  u8 cross;
  u32 buf1;
};
struct ehci_iso_sched {
  struct list_head td_list;
  unsigned span;
  unsigned first_packet;
  struct ehci_iso_packet packet[];
};

// A transaction translator's bookkeeping (one per port of a multi-TT hub).
struct ehci_tt {
  u16 bandwidth[8];  // full/low-speed time per frame of the 8
  struct list_head tt_list;
  struct list_head ps_list;
  struct usb_tt *usb_tt;
  int tt_port;
};

struct ehci_qtd {
  struct ehci_qtd_hw *hw;
  dma_address qtd_dma;
  struct list_head qtd_list;
  struct urb *urb;
  size_t length;
};

struct ehci_qh {
  struct ehci_qh_hw *hw;
  dma_address qh_dma;
  struct ehci_qh *qh_next;  // the next queue head in the asynchronous list
  struct list_head qtd_list;
  struct ehci_qtd *dummy;
  struct list_head intr_node;
  struct list_head unlink_node;
  union ehci_shadow qh_next_periodic;  // the next object of its frames' chains
  struct ehci_per_sched ps;
  struct usb_device *udev;
  unsigned unlink_cycle;
  u8 qh_state;
  u8 xacterrs;
  u8 unlink_reason;
  bool is_out, clearing_tt, dequeue_during_giveback, should_be_inactive;
};

struct ehci_hcd;

// What a bus glue adds to the driver.
struct ehci_overrides {
  size_t extra_priv_size;
  int (*reset)(struct usb_hcd *hcd);
  int (*port_power)(struct usb_hcd *hcd, int portnum, bool enable);
};

struct ehci_hcd {
  // Timer events.
  struct hrtimer hrtimer;
  unsigned enabled_hrtimer_events;
  unsigned next_hrtimer_event;
  s64 hr_timeouts[EHCI_HRTIMER_NUM_EVENTS];
  int PSS_poll_count, ASS_poll_count, died_poll_count;

  // Registers and their cached words.
  void *caps;
  void *regs;
  void *debug;  // the debug port's registers while it is in use, else null
  u32 hcs_params;
  u32 command;
  spinlock_t lock;
  enum ehci_rh_state rh_state;

  // Scan flags.
  bool scanning, need_rescan, shutdown, iaa_in_progress, async_unlinking, intr_unlinking;

  // The asynchronous schedule.
  struct ehci_qh *async;
  struct ehci_qh *dummy;  // of empty periodic slots (the dummy-queue-head quirk)
  struct ehci_qh *qh_scan_next;
  struct list_head async_unlink;
  struct list_head async_idle;
  unsigned async_unlink_cycle;
  unsigned async_count;
  u32 old_current, old_token;  // of the last active unlink (all ones: none)

  // The periodic schedule.
  unsigned periodic_size;
  u32 *periodic;
  dma_address periodic_dma;
  union ehci_shadow *pshadow;
  struct list_head intr_qh_list;
  struct list_head *intr_scan_next;
  struct list_head tt_list;
  unsigned intr_unlink_cycle, intr_unlink_wait_cycle;
  unsigned random_frame;
  unsigned now_frame, last_iso_frame;
  struct ehci_itd *last_itd_to_free;
  struct ehci_sitd *last_sitd_to_free;
  u8 tt_budget[64];
  struct list_head intr_unlink;
  struct list_head intr_unlink_wait;
  struct list_head cached_itd_list;
  struct list_head cached_sitd_list;
  unsigned intr_count, isoc_count, periodic_count;
  unsigned i_thresh;
  unsigned uframe_periodic_max;
  u8 bandwidth[64];  // microseconds allocated per microframe of the 8-frame window

  // Root ports.
  unsigned long reset_done[EHCI_MAX_ROOT_PORTS];
  unsigned long companion_ports;
  unsigned long owned_ports;
  unsigned long port_c_suspend;
  unsigned long suspended_ports;
  unsigned long resuming_ports;

  // DMA pools.
  struct dma_block_pool *qtd_pool, *qh_pool, *itd_pool, *sitd_pool;

  u8 sbrn;
  bool companion_attr_made, periodic_attr_made;

  // Hardware quirks (set by the bus glue or set-up).
  unsigned no_selective_suspend : 1;
  unsigned need_io_watchdog : 1;
  unsigned amd_pll_fix : 1;
  unsigned use_dummy_qh : 1;
  unsigned has_synopsys_hc_bug : 1;
  unsigned frame_index_bug : 1;
  unsigned need_oc_pp_cycle : 1;
  unsigned imx28_write_fix : 1;
  unsigned spurious_oc : 1;
  unsigned is_aspeed : 1;
  unsigned has_ppcd : 1;
  unsigned has_hostpc : 1;
  unsigned has_tdi_phy_lpm : 1;
  unsigned has_fsl_port_bug : 1;

  const struct ehci_overrides *overrides;
  unsigned long priv[] __aligned(8);  // the bus glue's extra area
};

inline struct ehci_hcd *hcd_to_ehci(struct usb_hcd *hcd) { return (struct ehci_hcd *)hcd_priv(hcd); }
inline struct usb_hcd *ehci_to_hcd(struct ehci_hcd *e) {
  return (struct usb_hcd *)((char *)e - __builtin_offsetof(struct usb_hcd, hcd_priv));
}

inline u32 ehci_readl(const struct ehci_hcd *, const void *reg) { return ioread32(reg); }
inline void ehci_writel(const struct ehci_hcd *, u32 val, void *reg) { iowrite32(val, reg); }
inline void *ehci_op(const struct ehci_hcd *e, unsigned off) { return (u8 *)e->regs + off; }
inline void *ehci_cap(const struct ehci_hcd *e, unsigned off) { return (u8 *)e->caps + off; }
inline u32 ehci_op_read(const struct ehci_hcd *e, unsigned off) { return ioread32(ehci_op(e, off)); }
inline void ehci_op_write(const struct ehci_hcd *e, unsigned off, u32 v) { iowrite32(v, ehci_op(e, off)); }

// Parameters.
extern bool ignore_oc;
extern unsigned int park;
extern int log2_irq_thresh;

// ehci-hcd.cpp
int ehci_handshake(struct ehci_hcd *e, void *reg, u32 mask, u32 done, int usec);
int ehci_reset(struct ehci_hcd *e);
int ehci_setup(struct usb_hcd *hcd);
void ehci_init_driver(struct usb_host_driver_ops *drv, const struct ehci_overrides *over);
void ehci_enable_event(struct ehci_hcd *e, unsigned event, bool resched);
void ehci_arm_io_watchdog(struct ehci_hcd *e);
void ehci_scan_schedules(struct ehci_hcd *e);
enum hrtimer_restart ehci_timer_expired(struct hrtimer *t);
extern const struct device_attribute_file dev_attr_uframe_periodic_max;
int ehci_driver_register(void);

// ehci-q.cpp (the asynchronous schedule).
struct ehci_qh *ehci_qh_alloc(struct ehci_hcd *e, gfp_t flags);
void ehci_qh_destroy(struct ehci_hcd *e, struct ehci_qh *qh);
void ehci_scan_async(struct ehci_hcd *e);
void ehci_poll_ass(struct ehci_hcd *e);
void ehci_end_unlink_async(struct ehci_hcd *e);
void ehci_unlink_empty_async(struct ehci_hcd *e);
void ehci_handle_active_unlink(struct ehci_hcd *e);
void ehci_iaa_watchdog(struct ehci_hcd *e);
void ehci_disable_async(struct ehci_hcd *e);
void ehci_urb_done(struct ehci_hcd *e, struct urb *urb, int status);
int ehci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
int ehci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status);
void ehci_endpoint_disable(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
void ehci_endpoint_reset(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
void ehci_clear_tt_buffer_complete(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
bool ehci_build_qtd_chain(struct ehci_hcd *e, struct urb *urb, struct list_head *head, gfp_t flags);
void ehci_qtd_list_free(struct ehci_hcd *e, struct list_head *head);
struct ehci_qh *ehci_qh_append_tds(struct ehci_hcd *e, struct urb *urb, struct list_head *qtd_list, gfp_t flags);
void ehci_qh_refresh(struct ehci_hcd *e, struct ehci_qh *qh);
int ehci_qh_completions(struct ehci_hcd *e, struct ehci_qh *qh);

// ehci-sched.cpp (the periodic schedule).
void ehci_scan_intr(struct ehci_hcd *e);
void ehci_scan_isoc(struct ehci_hcd *e);
void ehci_poll_pss(struct ehci_hcd *e);
void ehci_end_unlink_intr(struct ehci_hcd *e);
void ehci_start_unlink_intrs(struct ehci_hcd *e);
void ehci_free_cached_lists(struct ehci_hcd *e);
void ehci_disable_periodic(struct ehci_hcd *e);
unsigned ehci_max_bandwidth(const struct ehci_hcd *e);
void ehci_make_intr_ps(struct ehci_hcd *e, struct ehci_qh *qh, struct urb *urb);
int ehci_intr_submit(struct ehci_hcd *e, struct urb *urb, struct list_head *qtd_list, gfp_t flags);
int ehci_itd_submit(struct ehci_hcd *e, struct urb *urb, gfp_t flags);
int ehci_sitd_submit(struct ehci_hcd *e, struct urb *urb, gfp_t flags);
void ehci_start_unlink_intr(struct ehci_hcd *e, struct ehci_qh *qh);
void ehci_release_intr_bandwidth(struct ehci_hcd *e, struct ehci_qh *qh);
bool ehci_iso_stream_release(struct ehci_hcd *e, struct ehci_iso_stream *stream);
void ehci_drop_tt(struct ehci_hcd *e, struct usb_device *udev);
bool ehci_check_uframe(const struct ehci_hcd *e, unsigned frame, unsigned uframe, unsigned uperiod, unsigned usecs);
bool ehci_tt_available(struct ehci_hcd *e, const struct ehci_per_sched *ps, const struct ehci_tt *tt,
                       unsigned frame, unsigned uframe);
void ehci_compute_tt_budget(u8 budget[64], const struct ehci_tt *tt);
struct ehci_tt *ehci_find_tt(struct ehci_hcd *e, struct usb_device *udev);

// ehci-pci.cpp (the PCI glue).
int ehci_pci_prepare(struct usb_hcd *hcd);
int ehci_pci_probe(struct pci_dev *pdev, const struct pci_id_entry *id);
const struct usb_host_driver_ops *ehci_pci_driver_ops(void);

// ehci-hub.cpp (the root hub).
int ehci_hub_status_data(struct usb_hcd *hcd, char *buf);
int ehci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
void ehci_relinquish_port(struct usb_hcd *hcd, int portnum);
int ehci_port_handed_over(struct usb_hcd *hcd, int portnum);
void ehci_port_power(struct ehci_hcd *e, int portnum, bool enable);
void ehci_quiesce(struct ehci_hcd *e);
int ehci_halt(struct ehci_hcd *e);
void ehci_free_dev(struct usb_hcd *hcd, struct usb_device *udev);
extern const struct device_attribute_file dev_attr_companion;

}  // namespace ehci
