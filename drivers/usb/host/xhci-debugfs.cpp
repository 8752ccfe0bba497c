// The debugfs tree of an xHCI controller: its register sets, the command
// and event rings with their TRBs decoded, the enabled slots with their
// contexts and endpoint rings (with the stream files of endpoints that
// have streams: "stream_id" chooses the stream ring shown), and the ports
// (whose "portsc" also takes "compliance").
#include "xhci.h"

#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"

namespace {

// Set once by xhci_debugfs_create_root. While it is null, xhci_debugfs_init returns without
// building a tree, and the slot and endpoint functions then find nothing to work on.
struct dentry *xhci_debugfs_root;

// Private data of the files of one slot. It holds the slot number rather than the device, so each
// read looks the device up again in xhci->devs and copes with an entry that has become null.
struct slot_files {
  struct xhci_controller *xhci;
  int slot_id;
};

// Per controller: its directory, the directories below it, the slot
// files' records and the register-set records, freed with the tree.  The
// trees of all controllers are kept in one list.
struct xhci_debugfs {
  struct dentry *root, *devices, *ports;
  // Indexed by slot id, with entry 0 unused. A null entry means the slot has no directory, and the
  // endpoint functions skip such a slot.
  struct dentry *slots[XHCI_MAX_SLOTS];
  // Embedded here, not allocated per slot, because open files keep the address of an entry as
  // private data; the entries stay put until the whole tree is freed.
  struct slot_files slot_records[XHCI_MAX_SLOTS];
  // Pointers kept so that xhci_debugfs_exit can free the records; debugfs uses them but does not
  // own them.
  struct debugfs_regset *regsets[32];
  unsigned int num_regsets;
  struct xhci_controller *xhci;
  struct xhci_debugfs *next;
};

struct xhci_debugfs *trees;

// Returns null for a controller without a tree, for example when the allocation in
// xhci_debugfs_init failed. Callers treat that as nothing to do, so debugfs never makes a driver
// operation fail.
struct xhci_debugfs *tree_of(struct xhci_controller *xhci) {
  for (struct xhci_debugfs *t = trees; t; t = t->next)
    if (t->xhci == xhci) return t;
  return nullptr;
}

// Offsets in this and the following tables are in bytes from the base given to add_regset, not
// from the start of the controller's registers.
const struct debugfs_register_entry cap_regs[] = {
    {"CAPLENGTH", 0x00},  {"HCSPARAMS1", 0x04},  {"HCSPARAMS2", 0x08}, {"HCSPARAMS3", 0x0c},
    {"HCCPARAMS1", 0x10}, {"DOORBELLOFF", 0x14}, {"RUNTIMEOFF", 0x18}, {"HCCPARAMS2", 0x1c},
};
const struct debugfs_register_entry op_regs[] = {
    {"USBCMD", 0x00},     {"USBSTS", 0x04},      {"PAGESIZE", 0x08}, {"DNCTRL", 0x14},
    {"CRCR", 0x18},       {"DCBAAP_LOW", 0x30},  {"DCBAAP_HIGH", 0x34}, {"CONFIG", 0x38},
};
const struct debugfs_register_entry runtime_regs[] = {
    {"MFINDEX", 0x00},        {"IR0_IMAN", 0x20},        {"IR0_IMOD", 0x24},      {"IR0_ERSTSZ", 0x28},
    {"IR0_ERSTBA_LOW", 0x30}, {"IR0_ERSTBA_HIGH", 0x34}, {"IR0_ERDP_LOW", 0x38}, {"IR0_ERDP_HIGH", 0x3c},
};
const struct debugfs_register_entry legsup_regs[] = {{"EXTCAP_USBLEGSUP", 0x00}, {"EXTCAP_USBLEGCTLSTS", 0x04}};
// The first four entries are present for each protocol capability; the MANTISSA entries after them
// are shown according to the count that the capability itself reports, see add_ext_regsets.
const struct debugfs_register_entry protocol_regs[] = {
    {"EXTCAP_REVISION", 0x00},  {"EXTCAP_NAME", 0x04},      {"EXTCAP_PORTINFO", 0x08},
    {"EXTCAP_PORTTYPE", 0x0c},  {"EXTCAP_MANTISSA1", 0x10}, {"EXTCAP_MANTISSA2", 0x14},
    {"EXTCAP_MANTISSA3", 0x18}, {"EXTCAP_MANTISSA4", 0x1c}, {"EXTCAP_MANTISSA5", 0x20},
    {"EXTCAP_MANTISSA6", 0x24},
};
const struct debugfs_register_entry dbc_regs[] = {
    {"EXTCAP_DBC_CAPABILITY", 0x00}, {"EXTCAP_DBC_DOORBELL", 0x04}, {"EXTCAP_DBC_ERSTSIZE", 0x08},
    {"EXTCAP_DBC_ERST_LOW", 0x10},   {"EXTCAP_DBC_ERST_HIGH", 0x14}, {"EXTCAP_DBC_ERDP_LOW", 0x18},
    {"EXTCAP_DBC_ERDP_HIGH", 0x1c},  {"EXTCAP_DBC_CONTROL", 0x20},  {"EXTCAP_DBC_STATUS", 0x24},
    {"EXTCAP_DBC_PORTSC", 0x28},     {"EXTCAP_DBC_CONT_LOW", 0x30}, {"EXTCAP_DBC_CONT_HIGH", 0x34},
    {"EXTCAP_DBC_DEVINFO1", 0x38},   {"EXTCAP_DBC_DEVINFO2", 0x3c},
};

// Creates one read-only register file in the controller's directory, so t->root must be set first.
// When the table of records is full or memory runs out, the file is simply left out. The array
// regs is kept by pointer and has to outlive the tree, which the constant tables above do.
void add_regset(struct xhci_debugfs *t, const char *name, const struct debugfs_register_entry *regs, int n,
                void *base) {
  if (t->num_regsets >= ARRAY_SIZE(t->regsets)) return;
  struct debugfs_regset *r = (struct debugfs_regset *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return;
  r->registers = regs;
  r->register_count = n;
  r->base = base;
  t->regsets[t->num_regsets++] = r;
  debugfs_create_regset32(name, 0444, t->root, r);
}

// Walks the linked list of extended capabilities and adds a register file for each kind it knows.
// Other kinds are stepped over. The counters number repeated capabilities, so that two protocol
// capabilities become "reg-ext-protocol:00" and "reg-ext-protocol:01" and their names do not
// clash.
void add_ext_regsets(struct xhci_debugfs *t, struct xhci_controller *xhci) {
  // The capability register gives the offset in 32-bit words, hence the factor 4. Zero means that
  // there is no list, and the loop body is then not entered.
  u32 pos = HCC_EXT_CAPS(xhci->hcc_params1) * 4;
  int legsup = 0, proto = 0, dbc = 0;
  char name[32];
  // The bound of 64 steps ends the walk even if the next pointers read from the hardware form a
  // loop.
  for (unsigned int guard = 0; pos && guard < 64; guard++) {
    u32 v = xhci_readl(xhci->cap_regs + pos);
    // All ones is what a read returns when the controller no longer answers. Going on would take a
    // bogus type and next pointer from it.
    if (v == 0xffffffffu) break;
    u8 *base = xhci->cap_regs + pos;
    switch (v & 0xff) {
      case XHCI_EXT_CAPS_LEGACY:
        snprintf(name, sizeof(name), "reg-ext-legsup:%02d", legsup++);
        add_regset(t, name, legsup_regs, 2, base);
        break;
      case XHCI_EXT_CAPS_PROTOCOL: {
        // The top four bits of the third word count the speed entries that follow the four fixed
        // words. A count of 2 gives 6 registers, up to EXTCAP_MANTISSA2. A count of 15 would give
        // 19, and is cut to the 10 entries of protocol_regs so that the table is not read past its
        // end.
        unsigned int n = 4 + (xhci_readl(base + 8) >> 28);
        if (n > 10) n = 10;
        snprintf(name, sizeof(name), "reg-ext-protocol:%02d", proto++);
        add_regset(t, name, protocol_regs, (int)n, base);
        break;
      }
      case XHCI_EXT_CAPS_DEBUG:
        snprintf(name, sizeof(name), "reg-ext-dbc:%02d", dbc++);
        add_regset(t, name, dbc_regs, ARRAY_SIZE(dbc_regs), base);
        break;
      default:
        break;
    }
    // The next pointer is relative to this capability and again counts 32-bit words: a value of 8
    // moves pos on by 32 bytes. Zero marks the last capability.
    u32 next = (v >> 8) & 0xff;
    if (!next) break;
    pos += next * 4;
  }
}

// Indexed by the completion code, so the order matters. The "Unknown!!" at index 30 is a filler
// that keeps "Isoch Buffer Overrun" at 31 and the names after it in place.
const char *const comp_codes[] = {
    "Invalid", "Success", "Data Buffer Error", "Babble Detected", "USB Transaction Error", "TRB Error",
    "Stall Error", "Resource Error", "Bandwidth Error", "No Slots Available Error", "Invalid Stream Type Error",
    "Slot Not Enabled Error", "Endpoint Not Enabled Error", "Short Packet", "Ring Underrun", "Ring Overrun",
    "VF Event Ring Full Error", "Parameter Error", "Bandwidth Overrun Error", "Context State Error",
    "No Ping Response Error", "Event Ring Full Error", "Incompatible Device Error", "Missed Service Error",
    "Command Ring Stopped", "Command Aborted", "Stopped", "Stopped - Length Invalid", "Stopped - Short Packet",
    "Max Exit Latency Too Large Error", "Unknown!!", "Isoch Buffer Overrun", "Event Lost Error",
    "Undefined Error", "Invalid Stream ID Error", "Secondary Bandwidth Error", "Split Transaction Error",
};

// The code comes from ring memory and can be larger than the table, so it is checked before it is
// used as an index.
const char *comp_code_name(u32 c) { return c < ARRAY_SIZE(comp_codes) ? comp_codes[c] : "Unknown!!"; }

// A set bit gives the capital letter and a clear bit the small one, 32 further on in ASCII: 'C'
// (67) becomes 'c' (99). The letter therefore has to be a capital.
char flag(u32 w, u32 bit, char letter) { return (w & bit) ? letter : (char)(letter + 32); }

}  // namespace

// A TRB as the "trbs" files show it.
void xhci_decode_trb(char *str, size_t size, u32 f0, u32 f1, u32 f2, u32 f3) {
  // The type in the fourth word decides how the other three words are read, so the fields
  // extracted below are meaningful just for the types whose case prints them. Flags are told apart
  // by position, since letters repeat: in a data TRB the 'I's are IDT, IOC and ISP in turn. In
  // each decoded form the last flag is the cycle bit. Output longer than size is cut off by
  // snprintf.
  u32 type = TRB_FIELD_TO_TYPE(f3);
  const char *name = xhci_trb_type_string(type);
  u32 slot = TRB_TO_SLOT_ID(f3), ep = TRB_TO_EP_ID(f3);
  // Layout of the third word in transfer TRBs: length in bits 0-16, TD size in bits 17-21,
  // interrupter in bits 22-31. For example 0x00440200 gives length 512, TD size 2 and interrupter
  // 1.
  u32 tdsize = (f2 >> 17) & 0x1f, intr = (f2 >> 22) & 0x3ff, len = f2 & 0x1ffff;
  switch (type) {
    case TRB_LINK:
      snprintf(str, size, "LINK %08x%08x intr %d type '%s' flags %c:%c:%c:%c", f1, f0, (int)intr, name,
               flag(f3, TRB_IOC, 'I'), flag(f3, TRB_CHAIN, 'C'), flag(f3, LINK_TOGGLE, 'T'), flag(f3, TRB_CYCLE, 'C'));
      break;
    // Event TRBs use the third word differently: it holds a completion code and a remaining
    // length, so len, tdsize and intr from above do not apply here.
    case TRB_TRANSFER:
    case TRB_COMPLETION:
    case TRB_PORT_STATUS:
    case TRB_BANDWIDTH_EVENT:
    case TRB_DOORBELL:
    case TRB_HC_EVENT:
    case TRB_DEV_NOTE:
    case TRB_MFINDEX_WRAP:
      snprintf(str, size, "TRB %08x%08x status '%s' len %d slot %d ep %d type '%s' flags %c:%c", f1, f0,
               comp_code_name(GET_COMP_CODE(f2)), (int)EVENT_TRB_LEN(f2), (int)slot, (int)ep, name,
               flag(f3, TRB_EVENT_DATA, 'E'), flag(f3, TRB_CYCLE, 'C'));
      break;
    // The eight bytes of the USB setup packet lie in the first two words themselves, not in a
    // buffer. With f0 0x01000680 and f1 0x00120000 this prints bRequestType 80, bRequest 06,
    // wValue 0100, wIndex 0000 and wLength 18, a request for the device descriptor.
    case TRB_SETUP:
      snprintf(str, size,
               "bRequestType %02x bRequest %02x wValue %02x%02x wIndex %02x%02x wLength %d length %d TD size %d "
               "intr %d type '%s' flags %c:%c:%c",
               f0 & 0xff, (f0 >> 8) & 0xff, f0 >> 24, (f0 >> 16) & 0xff, (f1 >> 8) & 0xff, f1 & 0xff, (int)(f1 >> 16),
               (int)len, (int)tdsize, (int)intr, name, flag(f3, TRB_IDT, 'I'), flag(f3, TRB_IOC, 'I'),
               flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_DATA:
      snprintf(str, size, "Buffer %08x%08x length %d TD size %d intr %d type '%s' flags %c:%c:%c:%c:%c:%c:%c", f1,
               f0, (int)len, (int)tdsize, (int)intr, name, flag(f3, TRB_IDT, 'I'), flag(f3, TRB_IOC, 'I'),
               flag(f3, TRB_CHAIN, 'C'), flag(f3, TRB_NO_SNOOP, 'S'), flag(f3, TRB_ISP, 'I'), flag(f3, TRB_ENT, 'E'),
               flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_STATUS:
      snprintf(str, size, "Buffer %08x%08x length %d TD size %d intr %d type '%s' flags %c:%c:%c:%c", f1, f0,
               (int)len, (int)tdsize, (int)intr, name, flag(f3, TRB_IOC, 'I'), flag(f3, TRB_CHAIN, 'C'),
               flag(f3, TRB_ENT, 'E'), flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_NORMAL:
    case TRB_ISOC:
    case TRB_EVENT_DATA_TYPE:
    case TRB_TR_NOOP:
      snprintf(str, size, "Buffer %08x%08x length %d TD size %d intr %d type '%s' flags %c:%c:%c:%c:%c:%c:%c:%c",
               f1, f0, (int)len, (int)tdsize, (int)intr, name, flag(f3, TRB_BEI, 'B'), flag(f3, TRB_IDT, 'I'),
               flag(f3, TRB_IOC, 'I'), flag(f3, TRB_CHAIN, 'C'), flag(f3, TRB_NO_SNOOP, 'S'), flag(f3, TRB_ISP, 'I'),
               flag(f3, TRB_ENT, 'E'), flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_ENABLE_SLOT:
    case TRB_CMD_NOOP:
      snprintf(str, size, "%s: flags %c", name, flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_DISABLE_SLOT:
    case TRB_NEG_BANDWIDTH:
    case TRB_RESET_DEV:
      snprintf(str, size, "%s: slot %d flags %c", name, (int)slot, flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_ADDR_DEV:
      snprintf(str, size, "%s: ctx %08x%08x slot %d flags %c:%c", name, f1, f0, (int)slot, flag(f3, TRB_BSR, 'B'),
               flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_CONFIG_EP:
      snprintf(str, size, "%s: ctx %08x%08x slot %d flags %c:%c", name, f1, f0, (int)slot, flag(f3, TRB_DC, 'D'),
               flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_EVAL_CONTEXT:
      snprintf(str, size, "%s: ctx %08x%08x slot %d flags %c", name, f1, f0, (int)slot, flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_RESET_EP:
      snprintf(str, size, "%s: ctx %08x%08x slot %d ep %d flags %c:%c", name, f1, f0, (int)slot, (int)ep,
               flag(f3, TRB_TSP, 'T'), flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_STOP_RING:
      snprintf(str, size, "%s: slot %d sp %d ep %d flags %c", name, (int)slot, (int)((f3 >> 23) & 1), (int)ep,
               flag(f3, TRB_CYCLE, 'C'));
      break;
    // The stream ID is the upper half of the third word. The low bits of the printed pointer are
    // shown as they stand in the TRB and are not masked off.
    case TRB_SET_DEQ:
      snprintf(str, size, "%s: deq %08x%08x stream %d slot %d ep %d flags %c", name, f1, f0, (int)(f2 >> 16),
               (int)slot, (int)ep, flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_FORCE_EVENT:
      snprintf(str, size, "%s: event %08x%08x vf intr %d vf id %d flags %c", name, f1, f0, (int)((f2 >> 22) & 0x3ff),
               (int)((f3 >> 16) & 0xff), flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_SET_LT:
      snprintf(str, size, "%s: belt %d flags %c", name, (int)((f3 >> 16) & 0xfff), flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_GET_BW:
      snprintf(str, size, "%s: ctx %08x%08x slot %d speed %d flags %c", name, f1, f0, (int)slot,
               (int)((f3 >> 16) & 0xf), flag(f3, TRB_CYCLE, 'C'));
      break;
    case TRB_FORCE_HEADER:
      snprintf(str, size, "%s: info %08x%08x%08x pkt type %d roothub port %d flags %c", name, f2, f1, f0,
               (int)(f0 & 0x1f), (int)(f3 >> 24), flag(f3, TRB_CYCLE, 'C'));
      break;
    // Types without a case above are dumped raw, so that a reader still sees all four words.
    default:
      snprintf(str, size, "type '%s' -> raw %08x %08x %08x %08x", name, f0, f1, f2, f3);
      break;
  }
}

namespace {

// Ring files.  Those of the command and event rings have the ring
// pointer as private data, so that a replaced ring is followed; those of
// an endpoint have the endpoint, and show its ring or the stream ring
// chosen through "stream_id".
int print_enqueue(struct seq_file *s, struct trb_ring *ring) {
  // A ring that does not exist gives an empty file rather than an error; the other print functions
  // do the same. What is printed is the bus address, which can be compared with the addresses in
  // "trbs" and in the contexts.
  if (ring) seq_printf(s, "0x%08llx\n", (unsigned long long)trb_bus_address(ring->enqueue_segment, ring->enqueue));
  return 0;
}
int print_dequeue(struct seq_file *s, struct trb_ring *ring) {
  if (ring) seq_printf(s, "0x%08llx\n", (unsigned long long)trb_bus_address(ring->dequeue_segment, ring->dequeue));
  return 0;
}
int print_cycle(struct seq_file *s, struct trb_ring *ring) {
  if (ring) seq_printf(s, "%d\n", (int)ring->cycle);
  return 0;
}
int print_trbs(struct seq_file *s, struct trb_ring *ring) {
  // Dumps each TRB of each segment, including stale ones outside the part in use; the cycle flag
  // together with "enqueue" and "dequeue" tells which are current.
  if (!ring || !ring->first_segment) return 0;
  char str[256];
  struct trb_segment *seg = ring->first_segment;
  // The segment count ends the walk, not a null next pointer, so this also stops on a ring whose
  // last segment links back to the first.
  for (unsigned int n = 0; n < ring->segment_count; n++, seg = seg->next) {
    for (unsigned int i = 0; i < TRBS_PER_SEGMENT; i++) {
      struct xhci_trb *trb = &seg->trbs[i];
      xhci_decode_trb(str, sizeof(str), trb->field[0], trb->field[1], trb->field[2], trb->field[3]);
      // A TRB is 16 bytes long, so entry 3 of a segment at 0x1000 is shown at 0x1030.
      seq_printf(s, "0x%08llx: %s\n", (unsigned long long)(seg->dma + i * 16), str);
    }
  }
  return 0;
}

// Both conditions are needed: the callers dereference stream_set, and the flag says whether the
// endpoint is using it.
bool has_streams(const struct xhci_endpoint *ep) { return (ep->state & EP_HAS_STREAMS) && ep->stream_set; }

// Evaluated at each read, so a newly chosen stream or a replaced endpoint ring shows up without
// the files being recreated. Stream ID 0 stands for no choice. The ID is compared with the current
// stream count here as well as on writing, since it outlives the write that stored it; if it does
// not fit, the endpoint's own ring is shown.
struct trb_ring *endpoint_shown_ring(struct xhci_endpoint *ep) {
  if (has_streams(ep) && ep->debugfs_stream_id && ep->debugfs_stream_id < ep->stream_set->stream_count)
    return xhci_stream_set_ring(ep->stream_set, ep->debugfs_stream_id);
  return ep->ring;
}

// Makes the open function and the file operations for an existing name##_show. single_open hands
// the inode's private data on to the show function as s->private_data, so that pointer must have
// the type which the show function casts it to.
#define XHCI_SHOW_FILE(name)                                                                    \
  int name##_open(struct inode *inode, struct file *file) {                                    \
    return single_open(file, name##_show, inode->i_private);                                   \
  }                                                                                             \
  const struct file_ops name##_fops = {                                                        \
      .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release};

// Makes two variants of each file around the same print function. The private data differs: a
// pointer to the controller's ring pointer for ring_*, the endpoint itself for ep_ring_*. Mixing
// up the two sets of file operations would compile, because the private data is an untyped
// pointer.
#define XHCI_RING_FILE(name)                                                                     \
  int ring_##name##_show(struct seq_file *s, void *) {                                          \
    return print_##name(s, *(struct trb_ring **)s->private_data);                               \
  }                                                                                              \
  int ep_ring_##name##_show(struct seq_file *s, void *) {                                       \
    return print_##name(s, endpoint_shown_ring((struct xhci_endpoint *)s->private_data));       \
  }                                                                                              \
  XHCI_SHOW_FILE(ring_##name)                                                                    \
  XHCI_SHOW_FILE(ep_ring_##name)

XHCI_RING_FILE(enqueue)
XHCI_RING_FILE(dequeue)
XHCI_RING_FILE(cycle)
XHCI_RING_FILE(trbs)

void add_ring_files(struct dentry *parent, struct trb_ring **ring) {
  // Takes the address of the ring pointer, not the ring. That variable must stay valid until the
  // files are removed.
  debugfs_create_file("enqueue", 0444, parent, ring, &ring_enqueue_fops);
  debugfs_create_file("dequeue", 0444, parent, ring, &ring_dequeue_fops);
  debugfs_create_file("cycle", 0444, parent, ring, &ring_cycle_fops);
  debugfs_create_file("trbs", 0444, parent, ring, &ring_trbs_fops);
}

// The files keep the endpoint's address, so they have to be removed before the slot device that
// contains it is freed.
void add_endpoint_ring_files(struct dentry *parent, struct xhci_endpoint *ep) {
  debugfs_create_file("enqueue", 0444, parent, ep, &ep_ring_enqueue_fops);
  debugfs_create_file("dequeue", 0444, parent, ep, &ep_ring_dequeue_fops);
  debugfs_create_file("cycle", 0444, parent, ep, &ep_ring_cycle_fops);
  debugfs_create_file("trbs", 0444, parent, ep, &ep_ring_trbs_fops);
}

// "stream_id": which stream ring the endpoint's ring files show.
int stream_id_show(struct seq_file *s, void *) {
  auto *ep = (struct xhci_endpoint *)s->private_data;
  // The file can still exist when the endpoint's streams are gone, so this is checked at each
  // read; the write and the context array do likewise.
  if (!has_streams(ep)) return -EPERM;
  seq_printf(s, "Show stream ID %d trb ring, supported [1 - %d]\n", (int)ep->debugfs_stream_id,
             (int)ep->stream_set->stream_count - 1);
  return 0;
}

int stream_id_open(struct inode *inode, struct file *file) {
  return single_open(file, stream_id_show, inode->i_private);
}

ssize_t stream_id_write(struct file *file, const char *ubuf, size_t count, loff_t *) {
  // single_open has stored the seq_file in the file, also when it is opened for writing, and the
  // endpoint is reached through it.
  struct seq_file *s = (struct seq_file *)file->private_data;
  auto *ep = (struct xhci_endpoint *)s->private_data;
  if (!has_streams(ep)) return -EPERM;
  // A malformed id is -EINVAL, one past 16 bits -ERANGE.
  u16 id;
  int ret = kstrtou16_from_user(ubuf, count, 10, &id);
  if (ret) return ret;
  // Stream ID 0 is reserved and cannot be selected. With a stream_count of 16 the valid IDs are 1
  // to 15; 16 is refused although the count includes it, because the count covers ID 0 too.
  if (!id || id >= ep->stream_set->stream_count) return -EINVAL;
  ep->debugfs_stream_id = id;
  return (ssize_t)count;
}

const struct file_ops stream_id_fops = {
    .llseek = seq_lseek, .read = seq_read, .write = stream_id_write, .open = stream_id_open, .release = single_release};

int stream_context_array_show(struct seq_file *s, void *) {
  auto *ep = (struct xhci_endpoint *)s->private_data;
  if (!has_streams(ep)) return -EPERM;
  struct xhci_stream_set *set = ep->stream_set;
  seq_printf(s, "Allocated %d streams and %d stream context array entries\n", (int)set->stream_count,
             (int)set->context_entries);
  // The context array can have more entries than there are streams. The surplus entries are listed
  // as well, marked as not used, so that the whole array the controller sees is visible.
  for (unsigned int i = 0; i < set->context_entries; i++) {
    unsigned long long dma = (unsigned long long)set->context_array_dma + i * sizeof(struct xhci_stream_ctx);
    unsigned long long deq = (unsigned long long)set->context_array[i].stream_ring;
    if (i < set->stream_count)
      seq_printf(s, "0x%08llx stream id %d deq %016llx\n", dma, (int)i, deq);
    else
      seq_printf(s, "0x%08llx stream context entry not used deq %016llx\n", dma, deq);
  }
  return 0;
}

XHCI_SHOW_FILE(stream_context_array)

const char *const link_names[16] = {"U0",        "U1",       "U2",        "U3",
                                    "Disabled",  "RxDetect", "Inactive",  "Polling",
                                    "Recovery",  "Hot Reset", "Compliance mode", "Test mode",
                                    "Unknown",   "Unknown",  "Unknown",   "Resume"};

int portsc_show(struct seq_file *s, void *) {
  struct xhci_root_port *port = (struct xhci_root_port *)s->private_data;
  // The register is read once, so that all fields of the line belong to the same moment. Reading
  // does not clear the change bits, so looking at this file takes no events from the driver.
  u32 v = xhci_readl(port->portsc);
  // The four-bit link state indexes link_names directly; that table has 16 entries, so no range
  // check is needed.
  seq_printf(s, "%s %s %s Link:%s PortSpeed:%d ", (v & PORT_POWER) ? "Powered" : "Powered-off",
             (v & PORT_CONNECT) ? "Connected" : "Not-connected", (v & PORT_PE) ? "Enabled" : "Disabled",
             link_names[(v >> 5) & 0xf], (int)DEV_PORT_SPEED(v));
  if (v & PORT_OC) seq_printf(s, "OverCurrent ");
  if (v & PORT_RESET) seq_printf(s, "In-Reset ");
  seq_printf(s, "Change: ");
  static const struct {
    u32 bit;
    const char *name;
  } changes[] = {{PORT_CSC, "CSC "}, {PORT_PEC, "PEC "}, {PORT_WRC, "WRC "}, {PORT_OCC, "OCC "},
                 {PORT_RC, "PRC "},  {PORT_PLC, "PLC "}, {PORT_CEC, "CEC "}, {PORT_CAS, "CAS "}};
  for (auto &c : changes)
    if (v & c.bit) seq_printf(s, "%s", c.name);
  seq_printf(s, "Wake: ");
  if (v & PORT_WKCONN_E) seq_printf(s, "WCE ");
  if (v & PORT_WKDISC_E) seq_printf(s, "WDE ");
  if (v & PORT_WKOC_E) seq_printf(s, "WOE ");
  seq_printf(s, "\n");
  return 0;
}

int portsc_open(struct inode *inode, struct file *file) { return single_open(file, portsc_show, inode->i_private); }

ssize_t portsc_write(struct file *file, const char *ubuf, size_t count, loff_t *) {
  struct seq_file *s = (struct seq_file *)file->private_data;
  struct xhci_root_port *port = (struct xhci_root_port *)s->private_data;
  // At most 31 bytes are copied into the zeroed buffer, which leaves it terminated. Since just the
  // first 10 characters are compared, the newline that echo adds does no harm.
  char buf[32] = {};
  if (_copy_from_user(buf, ubuf, count < sizeof(buf) - 1 ? count : sizeof(buf) - 1)) return -EFAULT;
  if (strncmp(buf, "compliance", 10)) return -EINVAL;
  struct xhci_controller *xhci = nullptr;
  if (port->rhub && port->rhub->hcd) xhci = hcd_to_xhci(port->rhub->hcd);
  // Without a controller, or with bit 3 of hcc_params2 clear, the write is reported as successful
  // but the port is left alone. A caller cannot conclude from success that the link state was
  // changed.
  if (!xhci || !(xhci->hcc_params2 & (1u << 3))) return (ssize_t)count;
  unsigned long flags;
  // The link state is tested and changed under the controller's lock, so that code which also
  // takes the lock cannot alter the port in between. Compliance mode is entered just from
  // RxDetect; in other states the write fails with -EPERM, after the lock is released.
  spin_lock_irqsave(&xhci->lock, flags);
  u32 v = xhci_readl(port->portsc);
  if ((v & PORT_PLS_MASK) != XDEV_RXDETECT) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    return -EPERM;
  }
  xhci_port_set_link_state(port, XDEV_COMP_MODE);
  spin_unlock_irqrestore(&xhci->lock, flags);
  return (ssize_t)count;
}

const struct file_ops portsc_fops = {
    .llseek = seq_lseek, .read = seq_read, .write = portsc_write, .open = portsc_open, .release = single_release};

}  // namespace

void xhci_debugfs_create_root(void) {
  // The "usb" directory may already have been made by other USB code, so it is looked up first and
  // created only when absent.
  struct dentry *usb = debugfs_lookup("usb", nullptr);
  if (!usb) usb = debugfs_create_dir("usb", nullptr);
  xhci_debugfs_root = debugfs_create_dir("xhci", usb);
}

// Needs the register pointers, the port count and the port array to be set up already, because
// they are read here. The addresses of cmd_ring, event_ring and the hw_ports entries go into the
// files, so the controller must not be freed before xhci_debugfs_exit.
void xhci_debugfs_init(struct xhci_controller *xhci) {
  if (!xhci_debugfs_root || !xhci->dev) return;
  // Zeroed memory matters here: it makes the slot directories null and the count of register sets
  // 0.
  struct xhci_debugfs *t = (struct xhci_debugfs *)kzalloc(sizeof(*t), GFP_KERNEL);
  if (!t) return;
  t->xhci = xhci;
  t->root = debugfs_create_dir(dev_name(xhci->dev), xhci_debugfs_root);
  add_regset(t, "reg-cap", cap_regs, ARRAY_SIZE(cap_regs), xhci->cap_regs);
  add_regset(t, "reg-op", op_regs, ARRAY_SIZE(op_regs), xhci->op_regs);
  add_regset(t, "reg-runtime", runtime_regs, ARRAY_SIZE(runtime_regs), xhci->run_regs);
  add_ext_regsets(t, xhci);
  add_ring_files(debugfs_create_dir("command-ring", t->root), &xhci->cmd_ring);
  add_ring_files(debugfs_create_dir("event-ring", t->root), &xhci->event_ring);
  t->devices = debugfs_create_dir("devices", t->root);
  t->ports = debugfs_create_dir("ports", t->root);
  char name[16];
  for (unsigned int i = 0; i < xhci->num_hw_ports; i++) {
    // File names count ports from 1 while the array counts from 0, so hw_ports[0] is "port01".
    snprintf(name, sizeof(name), "port%02d", i + 1);
    struct dentry *d = debugfs_create_dir(name, t->ports);
    debugfs_create_file("portsc", 0644, d, &xhci->hw_ports[i], &portsc_fops);
  }
  // The tree goes into the list last, so tree_of finds it when the "devices" directory that slots
  // need has been created.
  t->next = trees;
  trees = t;
}

void xhci_debugfs_exit(struct xhci_controller *xhci) {
  for (struct xhci_debugfs **link = &trees; *link;) {
    struct xhci_debugfs *t = *link;
    // link points at the pointer that leads to the current tree, so the head of the list needs no
    // special case. After a removal it stays where it is, because it already leads to the next
    // tree.
    if (t->xhci != xhci) {
      link = &t->next;
      continue;
    }
    *link = t->next;
    // The files go first: they refer to the register-set records and to the slot records inside t,
    // both of which are freed below.
    debugfs_remove(t->root);
    for (unsigned int i = 0; i < t->num_regsets; i++) kfree(t->regsets[i]);
    kfree(t);
  }
}

namespace {

const char *const speeds[] = {"UNKNOWN speed", "full-speed", "low-speed", "high-speed", "super-speed",
                              "super-speed plus"};
// The slot state is five bits wide, but four values have names; slot_context_show prints
// "reserved" for the others.
const char *const slot_states[] = {"enabled/disabled", "default", "addressed", "configured"};
const char *const ep_states[] = {"disabled", "running", "halted", "stopped", "error"};
const char *const ep_types[] = {"INVALID", "Isoc OUT", "Bulk OUT", "Int OUT", "Ctrl", "Isoc IN", "Bulk IN", "Int IN"};

// The file is empty while the slot has no device or the device has no USB device attached yet.
int slot_name_show(struct seq_file *s, void *) {
  auto *f = (struct slot_files *)s->private_data;
  struct xhci_slot_device *vdev = f->xhci->devs[f->slot_id];
  if (vdev && vdev->udev) seq_printf(s, "%s\n", dev_name(&vdev->udev->dev));
  return 0;
}

int slot_context_show(struct seq_file *s, void *) {
  auto *f = (struct slot_files *)s->private_data;
  struct xhci_slot_device *vdev = f->xhci->devs[f->slot_id];
  if (!vdev) return 0;
  struct xhci_slot_ctx *c = ctx_slot(f->xhci, vdev->device_ctx);
  // The state is in the top five bits and the device address in the low eight: a dev_state of
  // 0x10000003 is printed as address 3, state "addressed".
  u32 speed = (c->dev_info >> 20) & 0xf, state = c->dev_state >> 27;
  seq_printf(s, "0x%08llx: RS %05x %s%s%s Ctx Entries %d MEL %d us Port# %d/%d [TT Slot %d Port# %d TTT %d Intr %d] Addr %d State %s\n",
             (unsigned long long)vdev->device_ctx->dma, c->dev_info & 0xfffff,
             speed < ARRAY_SIZE(speeds) ? speeds[speed] : "UNKNOWN speed", (c->dev_info & (1u << 25)) ? " multi-TT" : "",
             (c->dev_info & (1u << 26)) ? " Hub" : "", (int)(c->dev_info >> 27), (int)(c->dev_info2 & 0xffff),
             (int)((c->dev_info2 >> 16) & 0xff), (int)(c->dev_info2 >> 24), (int)(c->tt_info & 0xff),
             (int)((c->tt_info >> 8) & 0xff), (int)((c->tt_info >> 16) & 3), (int)(c->tt_info >> 22),
             (int)(c->dev_state & 0xff), state < 4 ? slot_states[state] : "reserved");
  return 0;
}

int ep_context_show(struct seq_file *s, void *) {
  auto *f = (struct slot_files *)s->private_data;
  struct xhci_slot_device *vdev = f->xhci->devs[f->slot_id];
  if (!vdev) return 0;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    struct xhci_ep_ctx *c = ctx_endpoint(f->xhci, vdev->device_ctx, i);
    u32 w0 = c->ep_info, w1 = c->ep_info2, state = w0 & 7, type = (w1 >> 3) & 7;
    // The maximum payload per service interval is split over two words: its high 8 bits are at the
    // top of ep_info and its low 16 bits at the top of tx_info. High part 1 and low part 0x0800
    // give 0x10800, or 67584 bytes.
    u32 payload = ((w0 >> 24) << 16) | (c->tx_info >> 16);
    // The address is the offset of the endpoint context within the device context, added to the
    // bus address of the whole. The multiplier is stored less one, so 0 prints as 1. The interval
    // is an exponent of 125 us units: 3 gives 1000 us.
    seq_printf(s,
               "0x%08llx: State %s mult %d max P. Streams %d %sinterval %d us max ESIT payload %d CErr %d Type %s "
               "%sburst %d maxp %d deq %016llx avg trb len %d\n",
               (unsigned long long)((u8 *)c - vdev->device_ctx->bytes + vdev->device_ctx->dma),
               state < 5 ? ep_states[state] : "INVALID", (int)((w0 >> 8) & 3) + 1, (int)((w0 >> 10) & 0x1f),
               (w0 & (1u << 15)) ? "LSA " : "", 125 << ((w0 >> 16) & 0xff), (int)payload, (int)((w1 >> 1) & 3),
               ep_types[type], (w1 & (1u << 7)) ? "HID " : "", (int)((w1 >> 8) & 0xff), (int)(w1 >> 16),
               (unsigned long long)c->deq, (int)(c->tx_info & 0xffff));
  }
  return 0;
}

XHCI_SHOW_FILE(slot_name)
XHCI_SHOW_FILE(slot_context)
XHCI_SHOW_FILE(ep_context)

}  // namespace

// Call after xhci->devs[slot_id] is filled in; with a null entry no directory is made. Slot ids
// start at 1, and the bounds check protects the arrays of the tree that are indexed by id.
void xhci_debugfs_slot_add(struct xhci_controller *xhci, int slot_id) {
  struct xhci_debugfs *t = tree_of(xhci);
  if (!t || slot_id <= 0 || slot_id >= (int)XHCI_MAX_SLOTS || !xhci->devs[slot_id]) return;
  char name[8];
  snprintf(name, sizeof(name), "%02d", slot_id);
  struct dentry *d = debugfs_create_dir(name, t->devices);
  // Must be set before xhci_debugfs_endpoint_add is called below, which returns at once for a slot
  // without a directory.
  t->slots[slot_id] = d;
  struct slot_files *f = &t->slot_records[slot_id];
  f->xhci = xhci;
  f->slot_id = slot_id;
  debugfs_create_file("name", 0444, d, f, &slot_name_fops);
  debugfs_create_file("slot-context", 0444, d, f, &slot_context_fops);
  debugfs_create_file("ep-context", 0444, d, f, &ep_context_fops);
  // Endpoint 0 comes with the slot. The others are added by their own calls when they are set up.
  xhci_debugfs_endpoint_add(xhci, xhci->devs[slot_id], 0);
}

// Removes the directory with the endpoint directories inside it. It does not look at xhci->devs,
// so it also works once the device entry has been cleared, and a second call does nothing.
void xhci_debugfs_slot_remove(struct xhci_controller *xhci, int slot_id) {
  struct xhci_debugfs *t = tree_of(xhci);
  if (!t || slot_id <= 0 || slot_id >= (int)XHCI_MAX_SLOTS || !t->slots[slot_id]) return;
  debugfs_remove(t->slots[slot_id]);
  t->slots[slot_id] = nullptr;
}

void xhci_debugfs_endpoint_add(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index) {
  struct xhci_debugfs *t = tree_of(xhci);
  if (!t || !vdev) return;
  int slot_id = 0;
  // The slot number is found by searching for the device, as the caller passes just the device.
  // Slot 0 is left out, so that 0 can mean not found.
  for (int i = 1; i < (int)XHCI_MAX_SLOTS; i++)
    if (xhci->devs[i] == vdev) slot_id = i;
  if (!slot_id || !t->slots[slot_id]) return;
  char name[8];
  snprintf(name, sizeof(name), "ep%02d", ep_index);
  // An endpoint can be configured again under the same name, so an old directory is removed first.
  // Its stream files go with it, which means xhci_debugfs_streams_add has to be called after this
  // function.
  debugfs_lookup_and_remove(name, t->slots[slot_id]);
  add_endpoint_ring_files(debugfs_create_dir(name, t->slots[slot_id]), &vdev->endpoints[ep_index]);
}

// After streams are set up: "stream_id" and "stream_context_array" in the
// endpoint's directory; its ring files show the endpoint's ring until a
// stream is chosen.
void xhci_debugfs_streams_add(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index) {
  struct xhci_debugfs *t = tree_of(xhci);
  if (!t || !vdev || ep_index >= XHCI_ENDPOINTS) return;
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  // A choice made for an earlier stream set must not carry over to the new one.
  ep->debugfs_stream_id = 0;
  for (int i = 1; i < (int)XHCI_MAX_SLOTS; i++) {
    if (xhci->devs[i] != vdev || !t->slots[i]) continue;
    char name[8];
    snprintf(name, sizeof(name), "ep%02d", ep_index);
    struct dentry *d = debugfs_lookup(name, t->slots[i]);
    // The endpoint's directory must already exist; without it the stream files are not created.
    if (IS_ERR_OR_NULL(d)) return;
    // Streams can be set up more than once for the same directory, and creating a file whose name
    // is taken would fail.
    debugfs_lookup_and_remove("stream_id", d);
    debugfs_lookup_and_remove("stream_context_array", d);
    debugfs_create_file("stream_id", 0644, d, ep, &stream_id_fops);
    debugfs_create_file("stream_context_array", 0444, d, ep, &stream_context_array_fops);
    // Gives back the reference that debugfs_lookup took on the directory; without it the dentry
    // would stay pinned.
    dput(d);
  }
}

// The device must still be in xhci->devs, since the slot is found through it. Calling this for an
// endpoint that has no directory does nothing.
void xhci_debugfs_endpoint_remove(struct xhci_controller *xhci, struct xhci_slot_device *vdev,
                                  unsigned int ep_index) {
  struct xhci_debugfs *t = tree_of(xhci);
  if (!t || !vdev) return;
  for (int i = 1; i < (int)XHCI_MAX_SLOTS; i++) {
    if (xhci->devs[i] != vdev || !t->slots[i]) continue;
    char name[8];
    snprintf(name, sizeof(name), "ep%02d", ep_index);
    debugfs_lookup_and_remove(name, t->slots[i]);
  }
}
