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
constexpr u32 Q_TYPE_QH = 1u << 1;  // queue-head type in a link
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
  struct usb_device *udev;
  unsigned unlink_cycle;
  u8 qh_state;
  u8 xacterrs;
  u8 unlink_reason;
  bool is_out, clearing_tt, dequeue_during_giveback, should_be_inactive;
};

struct ehci_hcd;

// What a bus glue adds to the driver.
struct ehci_driver_overrides {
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
  void **pshadow;
  struct list_head intr_qh_list;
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

  const struct ehci_driver_overrides *overrides;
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
void ehci_init_driver(struct usb_host_driver_ops *drv, const struct ehci_driver_overrides *over);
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

// ehci-sched.cpp (the periodic schedule).
void ehci_scan_intr(struct ehci_hcd *e);
void ehci_scan_isoc(struct ehci_hcd *e);
void ehci_poll_pss(struct ehci_hcd *e);
void ehci_end_unlink_intr(struct ehci_hcd *e);
void ehci_start_unlink_intrs(struct ehci_hcd *e);
void ehci_free_cached_lists(struct ehci_hcd *e);
void ehci_disable_periodic(struct ehci_hcd *e);
unsigned ehci_max_bandwidth(const struct ehci_hcd *e);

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
