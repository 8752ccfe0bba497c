// The OHCI host controller driver "ohci_hcd": register layout, the HCCA,
// endpoint and transfer descriptors (hardware words first, then the
// driver's fields, in one DMA-pool block each), the driver's private record
// and the calls shared by its files.  Registers and descriptors are
// little-endian and reached through the I/O accessors, so a register model
// of a test can serve the window.
#pragma once

#include "nolvo/iomap.h"
#include "nolvo/list.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/workqueue.h"

struct dma_block_pool;
struct dentry;
struct pci_dev;

namespace ohci {

// Operational registers.
constexpr unsigned HC_REVISION = 0x00, HC_CONTROL = 0x04, HC_CMDSTATUS = 0x08, HC_INTRSTATUS = 0x0c,
                   HC_INTRENABLE = 0x10, HC_INTRDISABLE = 0x14, HC_HCCA = 0x18, HC_PERIODCURRENT = 0x1c,
                   HC_CONTROLHEAD = 0x20, HC_CONTROLCURRENT = 0x24, HC_BULKHEAD = 0x28, HC_BULKCURRENT = 0x2c,
                   HC_DONEHEAD = 0x30, HC_FMINTERVAL = 0x34, HC_FMREMAINING = 0x38, HC_FMNUMBER = 0x3c,
                   HC_PERIODICSTART = 0x40, HC_LSTHRESH = 0x44, HC_RH_A = 0x48, HC_RH_B = 0x4c, HC_RH_STATUS = 0x50,
                   HC_RH_PORTSTATUS = 0x54;

// HcControl.
constexpr u32 OHCI_CTRL_CBSR = 3u << 0, OHCI_CTRL_PLE = 1u << 2, OHCI_CTRL_IE = 1u << 3, OHCI_CTRL_CLE = 1u << 4,
              OHCI_CTRL_BLE = 1u << 5, OHCI_CTRL_HCFS = 3u << 6, OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9,
              OHCI_CTRL_RWE = 1u << 10;
// HCFS is a two-bit field, so mask with OHCI_CTRL_HCFS and compare the whole value instead of
// testing one bit: OHCI_USB_SUSPEND (0xc0) contains the bits of both OHCI_USB_RESUME (0x40) and
// OHCI_USB_OPER (0x80), and OHCI_USB_RESET is zero.
constexpr u32 OHCI_USB_RESET = 0u << 6, OHCI_USB_RESUME = 1u << 6, OHCI_USB_OPER = 2u << 6, OHCI_USB_SUSPEND = 3u << 6;
constexpr u32 OHCI_CONTROL_INIT = OHCI_CTRL_CBSR;  // CBSR 3
// HcCommandStatus.
constexpr u32 OHCI_HCR = 1u << 0, OHCI_CLF = 1u << 1, OHCI_BLF = 1u << 2, OHCI_OCR = 1u << 3;
// Interrupt bits.
constexpr u32 OHCI_INTR_SO = 1u << 0, OHCI_INTR_WDH = 1u << 1, OHCI_INTR_SF = 1u << 2, OHCI_INTR_RD = 1u << 3,
              OHCI_INTR_UE = 1u << 4, OHCI_INTR_FNO = 1u << 5, OHCI_INTR_RHSC = 1u << 6, OHCI_INTR_OC = 1u << 30,
              OHCI_INTR_MIE = 1u << 31;
// MIE is the master gate: without it the other enabled bits raise no interrupt. The sum is
// 0x80000000 + 0x40 + 0x10 + 0x08 + 0x02.
constexpr u32 OHCI_INTR_INIT = OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH;
static_assert(OHCI_INTR_INIT == 0x8000005au, "the interrupts run enables");
// Root-hub registers.
constexpr u32 RH_A_NDP = 0xff, RH_A_PSM = 1u << 8, RH_A_NPS = 1u << 9, RH_A_OCPM = 1u << 11, RH_A_NOCP = 1u << 12;
constexpr u32 RH_HS_LPSC = 1u << 16, RH_HS_DRWE = 1u << 15;
// These bits describe what a read returns. Writing 1 to them is a command instead (bit 0 disables
// the port, bit 1 enables it, bit 2 suspends it), so a port register must not be updated by
// read-modify-write.
constexpr u32 RH_PS_CCS = 1u << 0, RH_PS_PES = 1u << 1, RH_PS_PSS = 1u << 2;
constexpr u32 FI = 0x2edf;  // 11999: 12000 bit times a frame
// OHCI has the driver flip this bit whenever it loads a new frame interval; the controller echoes
// it in HC_FMREMAINING once the new interval is in effect.
constexpr u32 FIT = 1u << 31;

// The host controller communications area.
struct ohci_hcca {
  // The controller picks the entry by the low five bits of the frame number, so frame 37 starts
  // from entry 5.
  u32 int_table[32];
  u16 frame_no;
  u16 pad1;
  // The controller stores the finished TDs' list here. Bit 0 is a flag that another interrupt
  // cause is pending, so it must be masked off before the value is used as an address.
  u32 done_head;
  u8 reserved_for_hc[116];
  u8 what[4];
} __aligned(256);
// The table takes 128 bytes and the two halfwords 4, which puts done_head at 132; 136 + 116 + 4
// gives 256.
static_assert(sizeof(struct ohci_hcca) == 256 && __builtin_offsetof(struct ohci_hcca, done_head) == 132,
              "the HCCA's layout");

struct td;

// An endpoint descriptor.
struct ed {
  u32 hwINFO;
  // The queue is empty when the head address equals this one; the controller does not process the
  // TD at the tail.
  u32 hwTailP;
  // The low bits hold ED_H and ED_C beside the address: 0x1003 means the TD at 0x1000 with both
  // set.
  u32 hwHeadP;
  u32 hwNextED;
  dma_address dma;
  struct td *dummy;
  struct ed *ed_next;
  struct ed *ed_prev;
  struct list_head td_list;
  struct list_head in_use_list;
  u8 state;
  u8 type;
  u8 branch;
  u16 interval;
  u16 load;
  u16 last_iso;
  u16 tick;
  unsigned takeback_wdh_cnt;
  struct td *pending_td;
} __aligned(16);
static_assert(sizeof(struct ed) <= 80 && __builtin_offsetof(struct ed, dma) == 16, "an ED fits its pool block");

// ED_DEQUEUE sits in the top bits that the controller ignores, so it is free for the driver. With
// neither ED_OUT nor ED_IN set, the direction comes from each TD.
constexpr u32 ED_DEQUEUE = 1u << 27, ED_ISO = 1u << 15, ED_SKIP = 1u << 14, ED_LOWSPEED = 1u << 13,
              ED_OUT = 0x01u << 11, ED_IN = 0x02u << 11;
constexpr u32 ED_C = 0x02, ED_H = 0x01;
constexpr u8 ED_IDLE = 0x00, ED_UNLINK = 0x01, ED_OPER = 0x02;

// A transfer descriptor.
struct td {
  u32 hwINFO;
  // Zero means that no bytes are left, either because the transfer was empty or because the buffer
  // was fully used.
  u32 hwCBP;
  // On completion the controller rewrites this word to chain the TD into the done list, which
  // therefore runs from the newest TD to the oldest.
  u32 hwNextTD;
  // The address of the last byte, not one past it: 8 bytes at 0x1000 end at 0x1007.
  u32 hwBE;
  u16 hwPSW[2];
  struct td *td_hash;
  struct td *next_dl_td;
  struct ed *ed;
  struct list_head td_list;
  struct urb *urb;
  int index;
  dma_address td_dma;
  dma_address data_dma;
} __aligned(32);
// The hardware words and the two status halfwords fill 20 bytes. With an alignment of 32, one more
// field can push the size from 64 to 96 and break the pool block.
static_assert(sizeof(struct td) <= 64 && __builtin_offsetof(struct td, td_hash) == 20, "a TD fits its pool block");

// TD_T_TOGGLE takes the data toggle from the ED's ED_C bit, while TD_T_DATA0 and TD_T_DATA1 force
// it. TD_DONE and TD_ISO use bits the controller does not interpret.
constexpr u32 TD_CC = 0xfu << 28, TD_DI = 7u << 21, TD_DI_SET6 = 6u << 21, TD_DP = 3u << 19, TD_DP_SETUP = 0,
              TD_DP_OUT = 1u << 19, TD_DP_IN = 2u << 19, TD_R = 1u << 18, TD_DONE = 1u << 17, TD_ISO = 1u << 16,
              TD_T = 3u << 24, TD_T_DATA0 = 2u << 24, TD_T_DATA1 = 3u << 24, TD_T_TOGGLE = 0;
constexpr u32 TD_CC_GET(u32 info) { return (info >> 28) & 0xf; }
// Clears the five bits that the 32-byte alignment leaves zero, dropping flags: 0x1041 becomes
// 0x1040.
constexpr u32 TD_MASK = ~0x1fu;
constexpr unsigned TD_CC_NOERROR = 0, TD_CC_STALL = 4, TD_DATAUNDERRUN = 9;
constexpr unsigned TD_HASH_SIZE = 64;
// Aligned addresses alone would reach only buckets 0 and 32, so higher bits are folded in: 0x1040
// ^ 0x41 = 0x1001 gives bucket 1, and 0x1060 gives 33.
constexpr unsigned TD_HASH_FUNC(dma_address td_dma) { return ((td_dma ^ (td_dma >> 6)) % TD_HASH_SIZE); }
constexpr unsigned NUM_INTS = 32;

struct urb_priv {
  struct ed *ed;
  u16 length;
  u16 td_cnt;
  struct list_head pending;
  struct td *td[];
};

enum ohci_rh_state : int { OHCI_RH_HALTED = 0, OHCI_RH_SUSPENDED = 1, OHCI_RH_RUNNING = 2 };

// Quirk flags.
constexpr unsigned OHCI_QUIRK_AMD756 = 0x01, OHCI_QUIRK_SUPERIO = 0x02, OHCI_QUIRK_INITRESET = 0x04,
                   OHCI_QUIRK_BE_DESC = 0x08, OHCI_QUIRK_BE_MMIO = 0x10, OHCI_QUIRK_ZFMICRO = 0x20,
                   OHCI_QUIRK_NEC = 0x40, OHCI_QUIRK_FRAME_NO = 0x80, OHCI_QUIRK_HUB_POWER = 0x100,
                   OHCI_QUIRK_AMD_PLL = 0x200, OHCI_QUIRK_AMD_PREFETCH = 0x400, OHCI_QUIRK_GLOBAL_SUSPEND = 0x800,
                   OHCI_QUIRK_QEMU = 0x1000;

// Frame numbers have 16 bits, so none can equal this value.
constexpr u32 IO_WATCHDOG_OFF = 0xffffff00u;
constexpr unsigned IO_WATCHDOG_DELAY_MS = 275;

struct ohci_hcd {
  spinlock_t lock;
  void *regs;
  struct ohci_hcca *hcca;
  dma_address hcca_dma;
  struct ed *ed_rm_list;
  struct ed *ed_bulktail;
  struct ed *ed_controltail;
  struct ed *periodic[NUM_INTS];
  struct td *td_hash[TD_HASH_SIZE];
  struct td *dl_start, *dl_end;
  struct list_head pending;
  struct list_head eds_in_use;
  struct dma_block_pool *td_cache, *ed_cache;
  int load[NUM_INTS];
  enum ohci_rh_state rh_state;
  int num_ports;
  u32 hc_control;
  u32 fminterval;
  unsigned flags;
  unsigned wdh_cnt, prev_wdh_cnt;
  u32 prev_donehead;
  struct wheel_timer io_watchdog;
  u32 prev_frame_no;
  struct work_item nec_work;
  struct dentry *debug_dir;
  unsigned working : 1;
  unsigned restart_work : 1;
  unsigned long priv[] __aligned(8);  // the bus glue's extra area
};

inline struct ohci_hcd *hcd_to_ohci(struct usb_hcd *hcd) { return (struct ohci_hcd *)hcd_priv(hcd); }
// Works only for a record that lies in a usb_hcd's private area, as hcd_to_ohci returns it; for
// one allocated on its own the result would point at unrelated memory.
inline struct usb_hcd *ohci_to_hcd(struct ohci_hcd *o) {
  return (struct usb_hcd *)((char *)o - __builtin_offsetof(struct usb_hcd, hcd_priv));
}
inline u32 ohci_readl(const struct ohci_hcd *o, unsigned off) { return ioread32((u8 *)o->regs + off); }
inline void ohci_writel(const struct ohci_hcd *o, u32 v, unsigned off) { iowrite32(v, (u8 *)o->regs + off); }
// The controller updates this by DMA, so READ_ONCE forces a fresh load on each call. The counter
// wraps from 65535 to 0, so compare frames by their 16-bit difference.
inline u16 ohci_frame_no(const struct ohci_hcd *o) { return READ_ONCE(o->hcca->frame_no); }

// What a bus glue adds to the driver.
struct ohci_driver_overrides {
  const char *product_desc;
  size_t extra_priv_size;
  int (*reset)(struct usb_hcd *hcd);
};

// Busy-waits whole milliseconds.
void ohci_mdelay(unsigned ms);
constexpr int ECOMM_ERR = 70;  // communication error on send

extern bool no_handshake;
extern bool distrust_firmware;

// ohci-hcd.cpp
void ohci_init_driver(struct usb_host_driver_ops *drv, const struct ohci_driver_overrides *over);
int ohci_setup(struct usb_hcd *hcd);
int ohci_restart(struct ohci_hcd *o);
void ohci_usb_reset(struct ohci_hcd *o);
int ohci_driver_register(void);

// ohci-q.cpp
struct td *ohci_dma_to_td(struct ohci_hcd *o, dma_address td_dma);
void ohci_take_done_queue(struct ohci_hcd *o);
void ohci_add_to_done_list(struct ohci_hcd *o, struct td *td);
void ohci_work(struct ohci_hcd *o);
void ohci_start_ed_unlink(struct ohci_hcd *o, struct ed *ed);
int ohci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
int ohci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status);
void ohci_endpoint_disable(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
int ohci_balance(struct ohci_hcd *o, int interval, int load);
void ohci_td_free(struct ohci_hcd *o, struct td *td);
void ohci_ed_deschedule(struct ohci_hcd *o, struct ed *ed);
int ohci_td_status_of(unsigned cc);

// ohci-pci.cpp, ohci-platform.cpp
int (*ohci_pci_quirk_for(const struct pci_dev *pdev))(struct usb_hcd *);
int ohci_pci_reset(struct usb_hcd *hcd);
const struct usb_host_driver_ops *ohci_platform_driver_ops(void);

// ohci-hub.cpp
int ohci_hub_status_data(struct usb_hcd *hcd, char *buf);
int ohci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);

}  // namespace ohci
