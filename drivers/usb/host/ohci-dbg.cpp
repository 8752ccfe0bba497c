// The OHCI debug files: "async" (the control and bulk lists with their
// TDs), "periodic" (the 32 branches of the interrupt tree) and "registers"
// (the operational and root-hub registers), in a directory named after
// the bus inside "ohci".  Each read renders a fresh text of at most a page.
#include "ohci.h"

#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/libfs.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

#include "../core/usb_internal.h"

namespace ohci {

// Opening one of the debug files allocates a private debug_buffer that remembers the controller
// and one of three fill functions. A read at offset 0 calls that function, which formats the
// controller's state into the buffer's page, and reads at later offsets copy from the text already
// there. Each fill function holds the controller's lock while it walks lists or reads registers,
// and returns the length of its text. The buffer's mutex is taken first and the spinlock inside
// it, so the page is allocated and copied to the user outside the spinlock. The root directory
// must exist before a controller's files are created, otherwise none are made for it.
constexpr size_t DBG_BUF = 4096;
static struct dentry *ohci_debug_root;

// One per open file, so two readers of the same file don't disturb each other's text. It starts
// zeroed: page stays null until the first read, and count is the number of valid bytes in page.
struct debug_buffer {
  size_t (*fill_func)(struct debug_buffer *buf);
  struct ohci_hcd *ohci;
  struct mutex mutex;  // "&buf->mutex"
  size_t count;
  char *page;
};

// Appends formatted text, using the variables next and size of the surrounding function, which
// must have exactly these names. scnprintf returns the characters stored without the final NUL, at
// most size - 1, so size never falls below 1 and the text can't exceed 4095 bytes. After 100
// characters in an empty page, next has moved by 100 and size is 3996. Text that doesn't fit is
// cut off silently.
#define DBG_PUT(...)                                               \
  do {                                                             \
    if (size > 0) {                                                \
      int n_ = scnprintf(next, size, __VA_ARGS__);                 \
      next += n_;                                                  \
      size -= (size_t)n_;                                          \
    }                                                              \
  } while (0)

// Tests the two direction bits, 11 and 12, of the ED's info word. Any value but IN or OUT gives an
// empty string, as for control endpoints, where the direction comes from each TD and td_pid shows
// it.
static const char *ed_dir(u32 info) {
  switch (info & (3u << 11)) {
    case ED_IN:
      return "in";
    case ED_OUT:
      return "out";
    default:
      return "";
  }
}

static const char *td_pid(u32 info) {
  switch (info & TD_DP) {
    case TD_DP_SETUP:
      return "setup";
    case TD_DP_IN:
      return "in";
    case TD_DP_OUT:
      return "out";
    default:
      return "(?)";
  }
}

// One list of EDs with their TDs.
static void show_list(struct ohci_hcd *, char *&next, size_t &size, struct ed *ed) {
  while (ed && ed->ed_prev) ed = ed->ed_prev;  // from the list's head
  // The caller must hold the controller's lock, since both the ED links and the TD lists are
  // followed here.
  for (; ed && size > 0; ed = ed->ed_next) {
    // The head pointer word also carries the halt and toggle-carry flags in its low bits; one copy
    // makes both printed flags come from the same moment, as the controller may update the word
    // meanwhile.
    u32 info = ed->hwINFO, headp = ed->hwHeadP;
    // The info word holds the device address in bits 0-6, the endpoint in bits 7-10 and the
    // maximum packet size in bits 16-25. For example, 0x00400102 prints as dev2 ep2 max 64.
    DBG_PUT("ed/%p %cs dev%d ep%d%s max %d %08x%s%s %s", ed, (info & ED_LOWSPEED) ? 'l' : 'f', (int)(info & 0x7f),
            (int)((info >> 7) & 0xf), ed_dir(info), (int)((info >> 16) & 0x3ff), info, (info & ED_SKIP) ? " K" : "",
            (headp & ED_H) ? " H" : "", (headp & ED_C) ? "DATA1" : "DATA0");
    struct td *td;
    list_for_each_entry(td, &ed->td_list, td_list) {
      u32 tinfo = td->hwINFO, cbp = td->hwCBP, be = td->hwBE;
      // hwBE is the address of the last byte, hence the + 1: cbp 0x1000 with be 0x103f gives 64
      // bytes. A zero hwCBP means that there is no data left to move, so the length is shown as 0
      // and not computed.
      DBG_PUT("\n\ttd %p %s %d cc=%x urb %p (%08x)", td, td_pid(tinfo), cbp ? (int)(be - cbp + 1) : 0,
              TD_CC_GET(tinfo), td->urb, tinfo);
    }
    DBG_PUT("\n");
  }
}

static size_t fill_async_buffer(struct debug_buffer *buf) {
  struct ohci_hcd *o = buf->ohci;
  char *next = buf->page;
  size_t size = DBG_BUF;
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  // The driver keeps the tails of these lists; show_list goes back to the head by itself, and a
  // null tail prints nothing. Both lists are shown under one hold of the lock, so they belong to
  // the same moment.
  show_list(o, next, size, o->ed_controltail);
  show_list(o, next, size, o->ed_bulktail);
  spin_unlock_irqrestore(&o->lock, flags);
  return DBG_BUF - size;
}

static size_t fill_periodic_buffer(struct debug_buffer *buf) {
  struct ohci_hcd *o = buf->ohci;
  char *next = buf->page;
  size_t size = DBG_BUF;
  // EDs already described in full. The branches of the tree share EDs, so an ED of interval 8 can
  // turn up in 4 of the 32 branches; it gets its details once and only its interval and address
  // afterwards.
  struct ed *seen[64];
  unsigned seen_count = 0;
  DBG_PUT("size = %d\n", (int)NUM_INTS);
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  for (unsigned i = 0; i < NUM_INTS && size > 0; i++) {
    struct ed *ed = o->periodic[i];
    if (!ed) continue;
    DBG_PUT("%2d [%3d]:", (int)i, o->load[i]);
    for (; ed && size > 0; ed = ed->ed_next) {
      DBG_PUT(" ed%d/%p", ed->interval, ed);
      unsigned k;
      // Linear search; k ends equal to seen_count when the ED has not been recorded.
      for (k = 0; k < seen_count && seen[k] != ed; k++) {
      }
      if (k < seen_count) continue;  // described at its first appearance
      u32 info = ed->hwINFO;
      unsigned qlen = 0;
      struct list_head *p;
      list_for_each(p, &ed->td_list) qlen++;
      DBG_PUT(" (%cs dev%d ep%d%s-%s qlen %u max %d %08x%s%s)", (info & ED_LOWSPEED) ? 'l' : 'f',
              (int)(info & 0x7f), (int)((info >> 7) & 0xf), ed_dir(info),
              ed->type == PIPE_ISOCHRONOUS ? "iso" : "int", qlen, (int)((info >> 16) & 0x3ff), info,
              (info & ED_SKIP) ? " K" : "", (ed->hwHeadP & ED_H) ? " H" : "");
      // Once 64 EDs are recorded, further ones are still printed but not remembered, so their
      // details repeat in each branch that reaches them.
      if (seen_count < 64) seen[seen_count++] = ed;
    }
    DBG_PUT("\n");
  }
  spin_unlock_irqrestore(&o->lock, flags);
  return DBG_BUF - size;
}

// Shared by the interrupt status and enable registers, which have the same bit layout. next and
// size are references so that DBG_PUT advances the caller's position.
static void intr_line(char *&next, size_t &size, const char *label, u32 mask) {
  DBG_PUT("%s 0x%08x%s%s%s%s%s%s%s%s%s\n", label, mask, (mask & OHCI_INTR_MIE) ? " MIE" : "",
          (mask & OHCI_INTR_OC) ? " OC" : "", (mask & OHCI_INTR_RHSC) ? " RHSC" : "",
          (mask & OHCI_INTR_FNO) ? " FNO" : "", (mask & OHCI_INTR_UE) ? " UE" : "",
          (mask & OHCI_INTR_RD) ? " RD" : "", (mask & OHCI_INTR_SF) ? " SF" : "",
          (mask & OHCI_INTR_WDH) ? " WDH" : "", (mask & OHCI_INTR_SO) ? " SO" : "");
}

static size_t fill_registers_buffer(struct debug_buffer *buf) {
  struct ohci_hcd *o = buf->ohci;
  struct usb_hcd *hcd = ohci_to_hcd(o);
  char *next = buf->page;
  size_t size = DBG_BUF;
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  DBG_PUT("bus %s, device %s\n%s\n%s\n", hcd->self.controller->bus ? hcd->self.controller->bus->name : "",
          dev_name(hcd->self.controller), hcd->product_desc, "ohci_hcd");
  // Tested under the lock and before the first register read, because the registers can't be
  // reached while the controller is suspended. The heading above needs only memory, so it appears
  // in either case.
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
    DBG_PUT("SUSPENDED (no register access)\n");
    goto done;
  }
  {
    // The enclosing braces give the initialised locals a scope of their own; without them, the
    // goto above would jump past their initialisations to the label, which C++ forbids.
    static const char *const states[] = {"halted", "suspended", "running"};
    static const char *const hcfs[] = {"reset", "resume", "operational", "suspend"};
    u32 rev = ohci_readl(o, HC_REVISION);
    // The revision is one digit per four bits, with bit 8 telling of legacy support: 0x110 prints
    // as 1.0 "with". The cast to unsigned makes a negative state fail the range test too, so it
    // prints "?" and never indexes the table.
    DBG_PUT("OHCI %d.%d, %s legacy support registers, rh state %s\n", (int)((rev >> 4) & 0xf), (int)(rev & 0xf),
            (rev & 0x100) ? "with" : "NO", (unsigned)o->rh_state < 3 ? states[o->rh_state] : "?");
    u32 c = ohci_readl(o, HC_CONTROL);
    DBG_PUT("control 0x%03x%s%s%s HCFS=%s%s%s%s%s CBSR=%d\n", c, (c & OHCI_CTRL_RWE) ? " RWE" : "",
            (c & OHCI_CTRL_RWC) ? " RWC" : "", (c & OHCI_CTRL_IR) ? " IR" : "", hcfs[(c >> 6) & 3],
            (c & OHCI_CTRL_BLE) ? " BLE" : "", (c & OHCI_CTRL_CLE) ? " CLE" : "", (c & OHCI_CTRL_IE) ? " IE" : "",
            (c & OHCI_CTRL_PLE) ? " PLE" : "", (int)(c & 3));
    u32 cs = ohci_readl(o, HC_CMDSTATUS);
    DBG_PUT("cmdstatus 0x%05x SOC=%d%s%s%s%s\n", cs, (int)((cs >> 16) & 3), (cs & OHCI_OCR) ? " OCR" : "",
            (cs & OHCI_BLF) ? " BLF" : "", (cs & OHCI_CLF) ? " CLF" : "", (cs & OHCI_HCR) ? " HCR" : "");
    intr_line(next, size, "intrstatus", ohci_readl(o, HC_INTRSTATUS));
    intr_line(next, size, "intrenable", ohci_readl(o, HC_INTRENABLE));
    static const struct {
      const char *name;
      unsigned off;
    } lists[] = {{"ed_periodcurrent", HC_PERIODCURRENT}, {"ed_controlhead", HC_CONTROLHEAD},
                 {"ed_controlcurrent", HC_CONTROLCURRENT}, {"ed_bulkhead", HC_BULKHEAD},
                 {"ed_bulkcurrent", HC_BULKCURRENT},     {"donehead", HC_DONEHEAD}};
    // List pointers that read as zero are left out, so a missing line means an empty register.
    for (const auto &l : lists) {
      u32 v = ohci_readl(o, l.off);
      if (v) DBG_PUT("%s %08x\n", l.name, v);
    }
    DBG_PUT("hcca frame 0x%04x\n", ohci_frame_no(o));
    // Bits 0-13 hold the frame interval and bits 16-30 the largest full-speed data packet. For
    // 0x27782edf this prints FSMPS=0x2778 and FI=0x2edf, that is 11999 for a frame of 12000 bit
    // times.
    u32 fi = ohci_readl(o, HC_FMINTERVAL);
    DBG_PUT("fmintvl 0x%08x %sFSMPS=0x%04x FI=0x%04x\n", fi, (fi & FIT) ? "FIT " : "", (fi >> 16) & 0x7fff,
            fi & 0x3fff);
    u32 fr = ohci_readl(o, HC_FMREMAINING);
    DBG_PUT("fmremaining 0x%08x %sFR=0x%04x\n", fr, (fr & (1u << 31)) ? "FRT " : "", fr & 0x3fff);
    DBG_PUT("periodicstart 0x%04x\n", ohci_readl(o, HC_PERIODICSTART) & 0x3fff);
    DBG_PUT("lsthresh 0x%04x\n", ohci_readl(o, HC_LSTHRESH) & 0x3fff);
    DBG_PUT("hub poll timer %s\n", hcd_flag(hcd, HCD_FLAG_POLL_RH) ? "ON" : "off");
    u32 a = ohci_readl(o, HC_RH_A);
    // NDP shows the port count from the register, followed in brackets by the count the driver
    // uses.
    DBG_PUT("roothub.a %08x POTPGT=%d%s%s%s%s%s NDP=%d(%d)\n", a, (int)(a >> 24), (a & RH_A_NOCP) ? " NOCP" : "",
            (a & RH_A_OCPM) ? " OCPM" : "", (a & (1u << 10)) ? " DT" : "", (a & RH_A_NPS) ? " NPS" : "",
            (a & RH_A_PSM) ? " PSM" : "", (int)(a & RH_A_NDP), o->num_ports);
    u32 b = ohci_readl(o, HC_RH_B);
    DBG_PUT("roothub.b %08x PPCM=%04x DR=%04x\n", b, b >> 16, b & 0xffff);
    u32 s = ohci_readl(o, HC_RH_STATUS);
    DBG_PUT("roothub.status %08x%s%s%s%s%s%s\n", s, (s & (1u << 31)) ? " CRWE" : "", (s & (1u << 17)) ? " OCIC" : "",
            (s & (1u << 16)) ? " LPSC" : "", (s & (1u << 15)) ? " DRWE" : "", (s & 2) ? " OCI" : "",
            (s & 1) ? " LPS" : "");
    // Port status registers are 4 bytes apart and indexed from 0 here, so index 2 is read at
    // HC_RH_PORTSTATUS + 8. The limit of 15 is the most ports an OHCI root hub can have.
    for (int i = 0; i < o->num_ports && i < 15; i++) {
      u32 p = ohci_readl(o, HC_RH_PORTSTATUS + 4u * (unsigned)i);
      DBG_PUT("roothub.portstatus [%d] 0x%08x%s%s%s%s%s%s%s%s%s%s%s%s\n", i, p, (p & (1u << 20)) ? " PRSC" : "",
              (p & (1u << 19)) ? " OCIC" : "", (p & (1u << 18)) ? " PSSC" : "", (p & (1u << 17)) ? " PESC" : "",
              (p & (1u << 16)) ? " CSC" : "", (p & (1u << 9)) ? " LSDA" : "", (p & (1u << 8)) ? " PPS" : "",
              (p & (1u << 4)) ? " PRS" : "", (p & (1u << 3)) ? " POCI" : "", (p & (1u << 2)) ? " PSS" : "",
              (p & (1u << 1)) ? " PES" : "", (p & 1) ? " CCS" : "");
    }
  }
done:
  spin_unlock_irqrestore(&o->lock, flags);
  return DBG_BUF - size;
}

// inode->i_private is the controller pointer passed to debugfs_create_file. The page is not
// allocated here but at the first read, so opening alone costs only the small record.
static int debug_open(struct inode *inode, struct file *file, size_t (*fill)(struct debug_buffer *)) {
  auto *buf = (struct debug_buffer *)kzalloc(sizeof(struct debug_buffer), GFP_KERNEL);
  if (!buf) return -ENOMEM;
  buf->ohci = (struct ohci_hcd *)inode->i_private;
  buf->fill_func = fill;
  mutex_init(&buf->mutex);
  file->private_data = buf;
  return 0;
}

static int debug_async_open(struct inode *inode, struct file *file) {
  return debug_open(inode, file, fill_async_buffer);
}
static int debug_periodic_open(struct inode *inode, struct file *file) {
  return debug_open(inode, file, fill_periodic_buffer);
}
static int debug_registers_open(struct inode *inode, struct file *file) {
  return debug_open(inode, file, fill_registers_buffer);
}

static ssize_t debug_output(struct file *file, char *user_buf, size_t len, loff_t *offset) {
  auto *buf = (struct debug_buffer *)file->private_data;
  mutex_lock(&buf->mutex);
  // Done before the fill function runs, as a GFP_KERNEL allocation may sleep and the fill takes a
  // spinlock. The page is kept for later reads until the file is closed.
  if (!buf->page) buf->page = (char *)kzalloc(DBG_BUF, GFP_KERNEL);
  if (!buf->page) {
    mutex_unlock(&buf->mutex);
    return -ENOMEM;
  }
  // Reading in pieces therefore yields one consistent text: with 300 bytes and a 128-byte user
  // buffer, the reads return 128, 128, 44 and then 0. A first read at a nonzero offset finds count
  // still 0 and returns no data.
  if (*offset == 0) buf->count = buf->fill_func(buf);  // a fresh text from the start
  ssize_t r = simple_read_from_buffer(user_buf, len, offset, buf->page, buf->count);
  mutex_unlock(&buf->mutex);
  return r;
}

static int debug_close(struct inode *, struct file *file) {
  auto *buf = (struct debug_buffer *)file->private_data;
  if (buf) {
    // page is null if the file was never read, which kfree accepts.
    kfree(buf->page);
    kfree(buf);
  }
  return 0;
}

static const struct file_ops debug_async_fops = {
    .read = debug_output, .open = debug_async_open, .release = debug_close};
static const struct file_ops debug_periodic_fops = {
    .read = debug_output, .open = debug_periodic_open, .release = debug_close};
static const struct file_ops debug_registers_fops = {
    .read = debug_output, .open = debug_registers_open, .release = debug_close};

void ohci_debugfs_root_init(void) { ohci_debug_root = debugfs_create_dir("ohci", usb_debug_root); }

void ohci_create_debug_files(struct ohci_hcd *o) {
  struct usb_hcd *hcd = ohci_to_hcd(o);
  // Also covers a root that was never set up, since the static pointer starts as null. Debug files
  // are optional, so failure is not reported to the caller.
  if (IS_ERR_OR_NULL(ohci_debug_root)) return;
  o->debug_dir = debugfs_create_dir(hcd->self.bus_name, ohci_debug_root);
  if (IS_ERR_OR_NULL(o->debug_dir)) {
    // An error pointer must not stay here: ohci_remove_debug_files tests only for null and would
    // pass it to debugfs_remove.
    o->debug_dir = nullptr;
    return;
  }
  debugfs_create_file("async", 0444, o->debug_dir, o, &debug_async_fops);
  debugfs_create_file("periodic", 0444, o->debug_dir, o, &debug_periodic_fops);
  debugfs_create_file("registers", 0444, o->debug_dir, o, &debug_registers_fops);
}

void ohci_remove_debug_files(struct ohci_hcd *o) {
  if (o->debug_dir) debugfs_remove(o->debug_dir);
  // Clearing the pointer makes a second call do nothing.
  o->debug_dir = nullptr;
}

}  // namespace ohci
