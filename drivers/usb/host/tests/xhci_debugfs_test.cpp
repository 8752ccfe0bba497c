// The xHCI debugfs tree: the TRB decoder of the ring files (links,
// events with their completion codes, transfer TRBs with their flag
// letters, commands); the stream files of an endpoint with streams (the
// ring shown by "stream_id", its refusals, the context array, the files
// of an endpoint whose streams are gone); the slot files of two
// controllers with the same slot.
#include "xhci_dev_fixture.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/panic.h"
#include "nolvo/path.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../../../fs/debugfs/debugfs_internal.h"

namespace {

// Feeds four raw words per case to the decoder and compares the whole string, so a change of
// wording or spacing in the decoder needs the same change here.
void t_trb_decoding(struct ktest *t) {
  // In the expected texts a capital flag letter is a set bit and a small one a clear bit. The
  // setup case unpacks words 0 and 1 by byte: 0x01000680 gives request type 80, request 06 and
  // value 0100, and 0x00120000 gives length 0x12 = 18. An unknown type falls back to the raw
  // words; type 45 sits at bit 10, hence 0000b400.
  struct {
    u32 f[4];
    const char *text;
  } cases[] = {
      {{0x1000, 0, 0, TRB_TYPE(TRB_LINK) | LINK_TOGGLE | TRB_CYCLE},
       "LINK 0000000000001000 intr 0 type 'Link' flags i:c:T:C"},
      {{0x2040, 0, (COMP_SHORT_PACKET << 24) | 5, TRB_TYPE(TRB_TRANSFER) | SLOT_ID_FOR_TRB(2) | EP_ID_FOR_TRB(2) | 1},
       "TRB 0000000000002040 status 'Short Packet' len 5 slot 2 ep 3 type 'Transfer Event' flags e:C"},
      {{0, 0, 40u << 24, TRB_TYPE(TRB_COMPLETION)},
       "TRB 0000000000000000 status 'Unknown!!' len 0 slot 0 ep 0 type 'Command Completion Event' flags e:c"},
      {{0x01000680, 0x00120000, 8, TRB_TYPE(TRB_SETUP) | TRB_IDT | 1},
       "bRequestType 80 bRequest 06 wValue 0100 wIndex 0000 wLength 18 length 8 TD size 0 intr 0 type 'Setup "
       "Stage' flags I:i:C"},
      {{0x3000, 0, 512 | (2u << 17), TRB_TYPE(TRB_NORMAL) | TRB_ISP | TRB_CHAIN},
       "Buffer 0000000000003000 length 512 TD size 2 intr 0 type 'Normal' flags b:i:i:C:s:I:e:c"},
      {{0x4000, 0, 0, TRB_TYPE(TRB_ADDR_DEV) | TRB_BSR | SLOT_ID_FOR_TRB(3) | 1},
       "Address Device Command: ctx 0000000000004000 slot 3 flags B:C"},
      {{0, 0, 0, TRB_TYPE(TRB_STOP_RING) | SLOT_ID_FOR_TRB(1) | EP_ID_FOR_TRB(0) | TRB_SUSPEND},
       "Stop Ring Command: slot 1 sp 1 ep 1 flags c"},
      {{1, 2, 3, TRB_TYPE(45)}, "type 'UNKNOWN' -> raw 00000001 00000002 00000003 0000b400"},
  };
  char buf[256];
  for (auto &c : cases) {
    xhci_decode_trb(buf, sizeof(buf), c.f[0], c.f[1], c.f[2], c.f[3]);
    if (strcmp(buf, c.text)) KT_FAIL(t, "got \"%s\", expected \"%s\"", buf, c.text);
  }
}

// Opens usb/xhci/<dir>/<path...> of the debugfs tree.
struct file *open_tree_file(const char *const *path, unsigned int n, int flags) {
  // A null parent starts the lookup at the debugfs root.
  struct dentry *d = nullptr;
  for (unsigned int i = 0; i < n; i++) {
    struct dentry *next = debugfs_lookup(path[i], d);
    // The parent's reference goes as soon as the child is looked up, so one reference at most is
    // held between steps and the failure return below has nothing left to drop.
    if (d) dput(d);
    if (IS_ERR_OR_NULL(next)) return nullptr;
    d = next;
  }
  struct path p = {debugfs_internal_mount(), d};
  struct file *f = dentry_open(&p, flags, current_cred());
  // Dropped whether or not the open worked; an open file holds its own reference.
  dput(d);
  return IS_ERR(f) ? nullptr : f;
}

// Reads a file of a slot's endpoint directory (or of the slot when ep is
// null) into text; the read's result.
ssize_t read_slot_file(struct ktest *t, struct xhci_controller *x, const char *ep, const char *name, char *text,
                       size_t size) {
  // Without ep the file name moves up into the sixth place and the count of 6 hides the seventh:
  // devices/01/slot-context against devices/01/ep02/dequeue. The slot is fixed at 01.
  const char *path[] = {"usb", "xhci", dev_name(x->dev), "devices", "01", ep ? ep : name, name};
  struct file *f = open_tree_file(path, ep ? 7 : 6, O_RDONLY);
  // Every failed open reads as -ENOENT, and text then keeps what an earlier call left in it.
  if (!f) return -ENOENT;
  text[0] = 0;
  ssize_t n = -ENOMEM;
  {
    // The read method stores through a user pointer, so the bytes land in a user mapping and are
    // copied out through its kernel view. If the window cannot be made, -ENOMEM stays the result.
    ktest_user_window win(t, 0x30000000, 4);
    if (win) {
      loff_t pos = 0;
      // One read from position 0: longer contents are cut at size - 1 bytes, which leaves room for
      // the terminator.
      n = f->f_op->read(f, (char *)win.user(0), size - 1, &pos);
      if (n > 0) memcpy(text, &win.obj<char>(0), (size_t)n);
      text[n > 0 ? n : 0] = 0;
    }
  }
  // Closes the file now instead of deferring it, so no open file is left when the caller goes on
  // to free streams or take the tree down.
  __fput_sync(f);
  return n;
}

// Returns the write's own result, which on success counts the newline too: "3\n" gives 2.
ssize_t write_stream_id(struct ktest *t, struct xhci_controller *x, const char *text) {
  const char *path[] = {"usb", "xhci", dev_name(x->dev), "devices", "01", "ep02", "stream_id"};
  struct file *f = open_tree_file(path, 7, O_RDWR);
  if (!f) return -ENOENT;
  ssize_t n = ktest_write_user_text(t, f, text);
  __fput_sync(f);
  return n;
}

// The controller's tree, taken down before the fixture goes.
struct tree_guard {
  // Null means nothing to take down. A test that calls xhci_debugfs_exit itself must clear this,
  // or the destructor would do it a second time.
  struct xhci_controller *x = nullptr;
  // The usb/xhci directory is shared by all controllers, so it is created only when the lookup
  // finds none, and the destructor leaves it in place.
  bool make(struct xhci_controller *xhci) {
    struct dentry *usb = debugfs_lookup("usb", nullptr);
    struct dentry *root = usb ? debugfs_lookup("xhci", usb) : nullptr;
    if (usb) dput(usb);
    if (!root) xhci_debugfs_create_root();
    else dput(root);
    x = xhci;
    xhci_debugfs_init(xhci);
    return true;
  }
  ~tree_guard() {
    if (x) xhci_debugfs_exit(x);
  }
};

void t_stream_files(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make(USB_SPEED_SUPER));
  // Declared after the fixture and so destroyed before it, while the controller record still
  // exists.
  tree_guard g;
  KT_ASSERT_TRUE(t, g.make(d.x));
  KT_ASSERT_EQ(t, d.stream_slot(), 1);
  struct xhci_slot_device *vdev = d.x->devs[1];
  struct usb_endpoint_entry in = {};
  // Endpoint 0x81 is number 1 IN, which gives index 1 * 2 + 1 - 1 = 2: directory ep02 and
  // endpoints[2] below.
  dev_fixture::stream_ep(&in);
  KT_ASSERT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), 0);
  KT_ASSERT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  static char text[8192];
  char want[128];
  // No streams yet: no stream files.
  KT_EXPECT_EQ(t, read_slot_file(t, d.x, "ep02", "stream_id", text, sizeof(text)), -ENOENT);
  struct usb_endpoint_entry *eps[] = {&in};
  KT_ASSERT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 15, GFP_KERNEL), 15);
  struct xhci_endpoint *ep = &vdev->endpoints[2];
  KT_EXPECT_GT(t, read_slot_file(t, d.x, "ep02", "stream_id", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "Show stream ID 0 trb ring, supported [1 - 15]\n");
  // The context array: 16 entries, all of them streams.
  KT_EXPECT_GT(t, read_slot_file(t, d.x, "ep02", "stream_context_array", text, sizeof(text)), 0);
  KT_EXPECT_TRUE(t, strstr(text, "Allocated 16 streams and 16 stream context array entries\n") == text);
  // A stream context takes 16 bytes, so entry 3 lies 3 * 16 = 48 bytes into the array.
  snprintf(want, sizeof(want), "0x%08llx stream id 3 deq %016llx\n",
           (unsigned long long)ep->stream_set->context_array_dma + 48,
           (unsigned long long)ep->stream_set->context_array[3].stream_ring);
  KT_EXPECT_TRUE(t, strstr(text, want) != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "not used") == nullptr);
  // Refused ids, then stream 3's ring in the ring files.
  struct {
    // 0 is reserved and 16 is one past the last stream, while 70000 does not fit 16 bits and
    // already fails as a number.
    const char *text;
    ssize_t ret;
  } writes[] = {{"0", -EINVAL}, {"16", -EINVAL}, {"70000", -ERANGE}, {"x", -EINVAL}, {"3\n", 2}};
  for (auto &w : writes) KT_EXPECT_EQ(t, write_stream_id(t, d.x, w.text), w.ret);
  KT_EXPECT_GT(t, read_slot_file(t, d.x, "ep02", "stream_id", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "Show stream ID 3 trb ring, supported [1 - 15]\n");
  struct trb_ring *r3 = xhci_stream_set_ring(ep->stream_set, 3);
  KT_ASSERT_TRUE(t, r3);
  KT_EXPECT_GT(t, read_slot_file(t, d.x, "ep02", "dequeue", text, sizeof(text)), 0);
  // Nothing has been queued on this ring, so its dequeue pointer is still the start of the first
  // segment.
  snprintf(want, sizeof(want), "0x%08llx\n", (unsigned long long)r3->first_segment->dma);
  KT_EXPECT_STREQ(t, text, want);
  // Streams gone: both stream files refuse, the ring files show the
  // endpoint's ring. The set's coherent memory is given back with
  // interrupts on: no warning.
  unsigned long saved_taint = taint_bits;
  taint_bits &= ~(1ul << TAINT_WARN);
  int freed = xhci_free_streams(d.hcd, d.udev, eps, 1, GFP_KERNEL);
  bool warned = test_taint(TAINT_WARN);
  taint_bits = saved_taint | (warned ? 1ul << TAINT_WARN : 0);
  KT_EXPECT_FALSE(t, warned);
  KT_ASSERT_EQ(t, freed, 0);
  // The files still exist once streams have been set up, hence -EPERM here and not the -ENOENT
  // seen before the allocation.
  KT_EXPECT_EQ(t, read_slot_file(t, d.x, "ep02", "stream_id", text, sizeof(text)), -EPERM);
  KT_EXPECT_EQ(t, read_slot_file(t, d.x, "ep02", "stream_context_array", text, sizeof(text)), -EPERM);
  KT_EXPECT_EQ(t, write_stream_id(t, d.x, "3"), -EPERM);
  KT_EXPECT_GT(t, read_slot_file(t, d.x, "ep02", "dequeue", text, sizeof(text)), 0);
  snprintf(want, sizeof(want), "0x%08llx\n", (unsigned long long)ep->ring->first_segment->dma);
  KT_EXPECT_STREQ(t, text, want);
}

// Two controllers, each with a device in slot 1: each tree shows its own.
void t_slot_files_per_controller(struct ktest *t) {
  dev_fixture a, b;
  b.name = "ktest_xhci_dev2";
  b.cmd_name = "ktest_xhci_cmd2";
  KT_ASSERT_TRUE(t, a.make());
  KT_ASSERT_TRUE(t, b.make());
  tree_guard ga, gb;
  KT_ASSERT_TRUE(t, ga.make(a.x));
  KT_ASSERT_TRUE(t, gb.make(b.x));
  // The same slot number on both makes the two paths differ in the controller's directory alone.
  a.f.m->slot_answer = b.f.m->slot_answer = 1;
  KT_ASSERT_EQ(t, xhci_alloc_dev(a.hcd, a.udev), 1);
  KT_ASSERT_EQ(t, xhci_alloc_dev(b.hcd, b.udev), 1);
  static char text[512];
  char want[32];
  struct xhci_controller *xs[] = {a.x, b.x};
  for (auto *x : xs) {
    KT_EXPECT_GT(t, read_slot_file(t, x, nullptr, "slot-context", text, sizeof(text)), 0);
    // The line starts with the device context's bus address, which differs between the
    // controllers, so a file showing the other one's slot fails the match.
    snprintf(want, sizeof(want), "0x%08llx: ", (unsigned long long)x->devs[1]->device_ctx->dma);
    KT_EXPECT_TRUE(t, strstr(text, want) == text);
  }
}

// Every controller gets its directory, however many there are, and each
// goes with its own stop.
void t_many_controllers(struct ktest *t) {
  constexpr unsigned int N = 10;
  // Null entries let the loops below skip whatever was not made if the setup stops early.
  struct device *devs[N] = {};
  struct xhci_controller *xs[N] = {};
  tree_guard guards[N];
  char name[32];
  for (unsigned int i = 0; i < N; i++) {
    snprintf(name, sizeof(name), "ktest_xhci_many%u", i);
    devs[i] = root_device_register(name);
    // A zeroed record with just its device set is enough for the tree; no controller is behind it.
    xs[i] = (struct xhci_controller *)kzalloc(sizeof(struct xhci_controller), GFP_KERNEL);
    if (IS_ERR(devs[i]) || !xs[i]) {
      if (IS_ERR(devs[i])) devs[i] = nullptr;
      KT_FAIL(t, "controller %u not made", i);
      break;
    }
    xs[i]->dev = devs[i];
    guards[i].make(xs[i]);
  }
  struct dentry *usb = debugfs_lookup("usb", nullptr);
  struct dentry *root = usb ? debugfs_lookup("xhci", usb) : nullptr;
  KT_EXPECT_TRUE(t, root);
  // The reference is dropped at once and the pointer is then used only as a yes or no.
  auto present = [&](unsigned int i) {
    struct dentry *d = root && devs[i] ? debugfs_lookup(dev_name(devs[i]), root) : nullptr;
    if (d) dput(d);
    return d != nullptr;
  };
  for (unsigned int i = 0; i < N; i++)
    if (devs[i] && !present(i)) KT_FAIL(t, "controller %u has no directory", i);
  // The fifth's stop takes its tree only.
  if (xs[4]) {
    xhci_debugfs_exit(xs[4]);
    guards[4].x = nullptr;
    KT_EXPECT_FALSE(t, present(4));
    KT_EXPECT_TRUE(t, present(3) && present(5) && present(N - 1));
  }
  // Order matters: the directory goes first, its absence is checked while the device still has its
  // name, and only then are device and record released. The guard is cleared because it outlives
  // the record.
  for (unsigned int i = 0; i < N; i++) {
    if (guards[i].x) xhci_debugfs_exit(guards[i].x);
    guards[i].x = nullptr;
    if (devs[i]) KT_EXPECT_FALSE(t, present(i));
    if (devs[i]) root_device_unregister(devs[i]);
    kfree(xs[i]);
  }
  if (root) dput(root);
  if (usb) dput(usb);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_trb_decoding),
    KTEST_CASE(t_stream_files),
    KTEST_CASE(t_slot_files_per_controller),
    KTEST_CASE(t_many_controllers),
};

}  // namespace

KTEST_SUITE(xhci_debugfs, cases);
