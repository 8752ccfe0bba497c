// Descriptor parsing: configurations read from a modelled device (the
// short-total read, the excess byte, duplicate altsettings, interval and
// packet-size corrections by speed, duplicate endpoints, SuperSpeed
// companions, the configuration-count limits and the stall that chops
// them), BOS sets cut at a short capability, and a bounded loop of
// truncated and mutated configurations parsed at the very end of a mapped
// page, so that any read past the buffer faults.
#include "model_hcd.h"
#include "../usb_internal.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

// These four macros expand to the raw bytes of one descriptor, so a fixture array reads as a list
// of descriptors. Sixteen-bit fields go low byte first: a total of 83 becomes 83, 0. When an array
// goes through fetch without keep_total, the total given here is overwritten with the real array
// length. It counts as written only with keep_total or when bytes are handed straight to the
// parser, as t_mutation_loop does.
#define CFG(total, nintf) 9, 2, (total) & 0xff, (total) >> 8, nintf, 1, 0, 0x80, 50
#define IFACE(num, alt, neps, cls) 9, 4, num, alt, neps, cls, 0, 0, 0
// The u8 casts are needed because t_endpoint_corrections passes maxp as a run-time value, and a
// braced u8 array rejects an implicit narrowing from int.
#define EP(addr, attr, maxp, interval) 7, 5, addr, attr, (u8)((maxp) & 0xff), (u8)((maxp) >> 8), interval
#define SSCOMP(burst, attr, bpi) 6, 0x30, burst, attr, (bpi) & 0xff, (bpi) >> 8

// One fixture at a time captures into this buffer (too large for a kernel stack).
ktest_capture_buffer<8192> fixture_capture;

// Owns one modelled controller, the device attached to it and the arrays that describe the device.
// Since dev stores pointers to these arrays, they have to live as long as the device does, which
// is why they are members and not locals of fetch. The cap member refers to the one shared buffer,
// so a test checks its messages before another fixture captures.
struct fetch_fixture {
  struct model_hcd *m = nullptr;
  struct usb_device *udev = nullptr;
  struct model_usb_device dev = {};
  // Byte 17 is the configuration count. fetch replaces it with n, and one test sets it to 9 by
  // hand.
  u8 device_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
  // Ten slots, more than the eight configurations the core accepts, so a device claiming nine
  // still has a valid entry for each index.
  const u8 *configs[10] = {};
  u8 copy[256];
  u16 lens[10] = {};
  ktest_capture_buffer<8192> &cap = fixture_capture;

  // Reads n copies of one configuration from a device of that speed.
  // wTotalLength is set to the length unless keep_total.
  int fetch(int speed, const u8 *cfg, u16 len, bool keep_total = false, int n = 1) {
    m = model_hcd_create(HCD_USB3 | HCD_BH, false);
    // Setup failures return -1000 or -1001, which can't be confused with the errno values that
    // usb_fetch_configurations returns. The length check keeps the memcpy below within copy.
    if (!m || model_hcd_add(m) || len > sizeof(copy)) return -1000;
    memcpy(copy, cfg, len);
    if (!keep_total) {
      copy[2] = (u8)len;
      copy[3] = (u8)(len >> 8);
    }
    device_desc[17] = (u8)n;
    for (int i = 0; i < n && i < 10; i++) {
      configs[i] = copy;
      lens[i] = len;
    }
    dev.device_desc = device_desc;
    dev.configs = configs;
    dev.config_lens = lens;
    // No configuration has index -1, so no read stalls.
    dev.stall_config_index = -1;
    udev = model_hcd_attach(m, 1, &dev, speed);
    if (!udev) return -1001;
    // Capturing starts after the attach, so the buffer holds messages of the configuration fetch
    // and none from setting up the controller or device.
    cap.start();
    int r = usb_fetch_configurations(udev);
    cap.stop();
    return r;
  }
  // Both arguments are positions in the parsed arrays, not numbers taken from descriptors. The
  // cast turns a negative index into a huge one, so a single comparison rejects both ends. Call it
  // only after a successful fetch, since it reads config[0] without a check.
  struct usb_altsetting *alt(int intf, int a) {
    struct usb_altsetting_set *set = udev->config[0].intf_cache[intf];
    return set && (unsigned int)a < set->num_altsetting ? &set->altsetting[a] : nullptr;
  }
  // A root hub shows that the controller was added, so it must be removed; one that was created
  // but has no root hub is only destroyed. If creation failed, m is null and there is nothing to
  // undo.
  ~fetch_fixture() {
    if (m && m->hcd->self.root_hub) model_hcd_remove(m);
    else if (m) model_hcd_destroy(m);
  }
};

// Each block has its own fixture, destroyed at the closing brace, so one controller is gone before
// the next block creates another.
void t_config_reads(struct ktest *t) {
  {
    // wTotalLength below 9 is read as 9 bytes.
    static const u8 cfg[] = {9, 2, 5, 0, 0, 1, 0, 0x80, 50};
    fetch_fixture f;
    // keep_total leaves the 5 in wTotalLength; otherwise fetch would patch in 9 and the short case
    // would vanish.
    KT_EXPECT_EQ(t, f.fetch(USB_SPEED_HIGH, cfg, sizeof(cfg), true), 0);
    KT_EXPECT_EQ(t, f.dev.last_request.wLength, 9);
    KT_EXPECT_EQ(t, f.udev->config[0].desc.wTotalLength, 9);
    KT_EXPECT_TRUE(t, f.cap.has("config 1 has no interfaces?"));
  }
  {
    // A trailing single byte.
    static const u8 cfg[] = {CFG(19, 1), IFACE(0, 0, 0, 3), 0xee};
    fetch_fixture f;
    KT_EXPECT_EQ(t, f.fetch(USB_SPEED_HIGH, cfg, sizeof(cfg)), 0);
    KT_EXPECT_TRUE(t, f.cap.has("config 1 descriptor has 1 excess byte, ignoring"));
    // Of the 19 bytes sent, the last is too short to be a descriptor header, so the stored total
    // shrinks to 18 and the interface before it survives.
    KT_EXPECT_EQ(t, f.udev->config[0].desc.wTotalLength, 18);
    KT_EXPECT_EQ(t, f.udev->config[0].desc.bNumInterfaces, 1);
  }
  {
    // Two descriptors for interface 0 altsetting 0: the first is kept.
    static const u8 cfg[] = {CFG(34, 1), IFACE(0, 0, 1, 3), EP(0x81, 3, 8, 10), IFACE(0, 0, 0, 7)};
    fetch_fixture f;
    KT_EXPECT_EQ(t, f.fetch(USB_SPEED_FULL, cfg, sizeof(cfg)), 0);
    KT_EXPECT_TRUE(t, f.cap.has("Duplicate descriptor for config 1 interface 0 altsetting 0, skipping"));
    struct usb_altsetting *a = f.alt(0, 0);
    KT_ASSERT_TRUE(t, a != nullptr);
    // Class 3 and one endpoint belong to the first descriptor; the second has class 7 and no
    // endpoints, so mixing the two would show here.
    KT_EXPECT_EQ(t, a->desc.bInterfaceClass, 3);
    KT_EXPECT_EQ(t, a->desc.bNumEndpoints, 1);
    KT_EXPECT_EQ(t, f.udev->config[0].intf_cache[0]->num_altsetting, 1u);
  }
  {
    // Too many configurations are clamped to 8; a stall at index 2 chops to 2.
    static const u8 cfg[] = {CFG(18, 1), IFACE(0, 0, 0, 3)};
    fetch_fixture f;
    // This block attaches the device itself because fetch would reset the stall index to -1 and
    // the count to n.
    f.dev.stall_config_index = 2;
    f.device_desc[17] = 9;
    f.m = model_hcd_create(HCD_USB2 | HCD_BH, false);
    KT_ASSERT_EQ(t, model_hcd_add(f.m), 0);
    for (int i = 0; i < 10; i++) {
      f.configs[i] = cfg;
      f.lens[i] = sizeof(cfg);
    }
    f.dev.device_desc = f.device_desc;
    f.dev.configs = f.configs;
    f.dev.config_lens = f.lens;
    f.udev = model_hcd_attach(f.m, 1, &f.dev, USB_SPEED_HIGH);
    f.cap.start();
    int r = usb_fetch_configurations(f.udev);
    f.cap.stop();
    // The stall is reported as an error, yet the configurations at index 0 and 1, read before it,
    // stay usable and the count is lowered to match them.
    KT_EXPECT_EQ(t, r, -EPIPE);
    KT_EXPECT_TRUE(t, f.cap.has("too many configurations: 9, using maximum allowed: 8"));
    KT_EXPECT_TRUE(t, f.cap.has("chopping to 2 config(s)"));
    KT_EXPECT_EQ(t, f.udev->descriptor.bNumConfigurations, 2);
    KT_EXPECT_EQ(t, f.udev->config[1].desc.bNumInterfaces, 1);
    usb_free_configurations(f.udev);
    KT_EXPECT_TRUE(t, f.udev->config == nullptr);
    f.udev->descriptor.bNumConfigurations = 0;
    KT_EXPECT_EQ(t, usb_fetch_configurations(f.udev), -EINVAL);  // no configurations
  }
}

// One endpoint as the device sends it, followed by the values expected in the parsed descriptor
// and the message that should go with the correction.
struct ep_case {
  int speed;
  u8 attr, interval;
  u16 maxp;
  u8 want_attr, want_interval;
  u16 want_maxp;
  const char *warning;  // or null: none of the endpoint warnings
};

// Corrected high-speed intervals are exponents: n means 2^(n-1) microframes of 125 us. An interval
// of 32 becomes 9, since 256 * 125 us is 32 ms, and 0 becomes 7, which is 8 ms. A full-speed
// isochronous 4 is also 8 ms, as 2^3 frames of 1 ms, while a full-speed interrupt interval counts
// frames directly, so 10 is 10 ms.
void t_endpoint_corrections(struct ktest *t) {
  // Packet sizes use the low 11 bits: 0x0500 is 1280 and is cut to 1024, while 0x1c00 is 1024 with
  // higher bits set and passes unchanged. The low-speed bulk row changes three fields at once:
  // type to interrupt, interval to 1 and size to 8. The last row only warns; its size of 64 is
  // kept.
  static const ep_case cases[] = {
      {USB_SPEED_HIGH, 3, 32, 64, 3, 9, 64, "has an invalid bInterval 32, changing to 9"},
      {USB_SPEED_HIGH, 3, 0, 64, 3, 7, 64, "has an invalid bInterval 0, changing to 7"},
      {USB_SPEED_HIGH, 3, 4, 0x1c00, 3, 4, 0x1c00, nullptr},
      {USB_SPEED_HIGH, 3, 4, 0x0500, 3, 4, 1024, "has invalid maxpacket 1280, setting to 1024"},
      {USB_SPEED_FULL, 1, 0, 64, 1, 4, 64, "has an invalid bInterval 0, changing to 4"},
      {USB_SPEED_HIGH, 1, 0, 64, 1, 7, 64, "has an invalid bInterval 0, changing to 7"},
      {USB_SPEED_LOW, 2, 0, 64, 3, 1, 8, "is Bulk; changing to Interrupt"},
      {USB_SPEED_FULL, 3, 0, 8, 3, 10, 8, "has an invalid bInterval 0, changing to 10"},
      {USB_SPEED_HIGH, 2, 0, 64, 2, 0, 64, "bulk endpoint 0x81 has invalid maxpacket 64"},
  };
  for (const auto &c : cases) {
    const u8 cfg[] = {CFG(25, 1), IFACE(0, 0, 1, 3), EP(0x81, c.attr, c.maxp, c.interval)};
    fetch_fixture f;
    KT_ASSERT_EQ(t, f.fetch(c.speed, cfg, sizeof(cfg)), 0);
    struct usb_altsetting *a = f.alt(0, 0);
    // endpoint[0] exists only if the endpoint was kept, so this must hold before it is read.
    KT_ASSERT_TRUE(t, a != nullptr && a->desc.bNumEndpoints == 1);
    const struct usb_endpoint_descriptor *d = &a->endpoint[0].desc;
    KT_EXPECT_EQ(t, d->bmAttributes, c.want_attr);
    KT_EXPECT_EQ(t, d->bInterval, c.want_interval);
    KT_EXPECT_EQ(t, d->wMaxPacketSize, c.want_maxp);
    // A row without a warning requires that the log doesn't mention the endpoint at all.
    if (c.warning) KT_EXPECT_TRUE(t, f.cap.has(c.warning));
    else KT_EXPECT_FALSE(t, f.cap.has("endpoint 0x81"));
  }
}

void t_duplicates_and_companions(struct ktest *t) {
  {
    static const u8 bulk[] = {CFG(32, 1), IFACE(0, 0, 2, 8), EP(0x81, 2, 512, 0), EP(0x01, 2, 512, 0)};
    fetch_fixture f;
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_HIGH, bulk, sizeof(bulk)), 0);
    // IN and OUT of number 1 are separate bulk endpoints, so both stay.
    KT_EXPECT_EQ(t, f.alt(0, 0)->desc.bNumEndpoints, 2);
  }
  {
    static const u8 ctrl[] = {CFG(32, 1), IFACE(0, 0, 2, 8), EP(0x81, 0, 64, 0), EP(0x01, 0, 64, 0)};
    fetch_fixture f;
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_HIGH, ctrl, sizeof(ctrl)), 0);
    // With control endpoints the same two addresses collide, because the first already takes both
    // directions of number 1.
    KT_EXPECT_EQ(t, f.alt(0, 0)->desc.bNumEndpoints, 1);
    KT_EXPECT_TRUE(t, f.cap.has("has a duplicate endpoint with address 0x1, skipping"));
  }
  {
    // A control endpoint holds both directions of its number: a bulk IN endpoint of that number
    // in another interface would share its slot and is dropped.
    static const u8 mixed[] = {CFG(41, 2), IFACE(0, 0, 1, 8), EP(0x01, 0, 64, 0), IFACE(1, 0, 1, 8),
                               EP(0x81, 2, 512, 0)};
    fetch_fixture f;
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_HIGH, mixed, sizeof(mixed)), 0);
    KT_EXPECT_EQ(t, f.alt(0, 0)->desc.bNumEndpoints, 1);
    // The descriptor announced one endpoint; the count is lowered to what was kept, so code
    // looping up to it meets no empty entry.
    KT_EXPECT_EQ(t, f.alt(1, 0)->desc.bNumEndpoints, 0);
    KT_EXPECT_TRUE(t, f.cap.has("interface 1 altsetting 0 has a duplicate endpoint with address 0x81, skipping"));
  }
  {
    // Another altsetting of the same interface may reuse the address; another interface may not.
    static const u8 cfg[] = {CFG(66, 2), IFACE(0, 0, 1, 8), EP(0x81, 2, 512, 0), IFACE(0, 1, 1, 8),
                             EP(0x81, 2, 512, 0), IFACE(1, 0, 1, 8), EP(0x81, 2, 512, 0)};
    fetch_fixture f;
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_HIGH, cfg, sizeof(cfg)), 0);
    KT_EXPECT_EQ(t, f.alt(0, 1)->desc.bNumEndpoints, 1);
    KT_EXPECT_EQ(t, f.alt(1, 0)->desc.bNumEndpoints, 0);
  }
  {
    // SuperSpeed endpoints without companions; one with a companion to correct.
    static const u8 cfg[] = {CFG(38, 1), IFACE(0, 0, 3, 8), EP(0x81, 3, 64, 1), EP(0x02, 2, 1024, 0),
                             EP(0x83, 3, 64, 1), SSCOMP(20, 1, 5000)};
    fetch_fixture f;
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_SUPER, cfg, sizeof(cfg)), 0);
    struct usb_altsetting *a = f.alt(0, 0);
    KT_ASSERT_EQ(t, a->desc.bNumEndpoints, 3);
    // A missing companion is replaced by a default one of length 6. For the interrupt endpoint it
    // carries one packet per interval, 64 bytes; for the bulk endpoint the field is 0.
    KT_EXPECT_EQ(t, a->endpoint[0].ss_ep_comp.wBytesPerInterval, 64);
    KT_EXPECT_EQ(t, a->endpoint[0].ss_ep_comp.bLength, 6);
    KT_EXPECT_EQ(t, a->endpoint[1].ss_ep_comp.wBytesPerInterval, 0);
    KT_EXPECT_TRUE(t, f.cap.has("No SuperSpeed endpoint companion for config 1  interface 0 altsetting 0 ep 129"));
    // The burst of 20 is cut to the maximum of 15. The 5000 bytes per interval are cut to 64 * (20
    // + 1) = 1344; using the corrected burst would have given 64 * 16 = 1024.
    KT_EXPECT_EQ(t, a->endpoint[2].ss_ep_comp.bMaxBurst, 15);
    KT_EXPECT_EQ(t, a->endpoint[2].ss_ep_comp.bmAttributes, 0);
    KT_EXPECT_EQ(t, a->endpoint[2].ss_ep_comp.wBytesPerInterval, 64 * 21);  // from the burst as sent
    KT_EXPECT_TRUE(t, f.cap.has("Int endpoint with bmAttributes = 1"));
  }
}

void t_bos(struct ktest *t) {
  static const u8 bos[] = {5, 15, 22, 0, 2,                          // BOS, two capabilities
                           7, 16, 2, 0, 0, 0, 0,                     // USB 2.0 extension
                           10, 16, 3, 0, 0, 0, 0, 0, 0, 0};          // SuperSpeed, 10 bytes
  // The second capability claims 6 bytes where the SuperSpeed one above has 10. The total is still
  // consistent, 5 + 7 + 6 = 18, so only the capability itself is too short.
  static const u8 bos_short[] = {5, 15, 18, 0, 2, 7, 16, 2, 0, 0, 0, 0, 6, 16, 3, 0, 0, 0};
  {
    fetch_fixture f;
    static const u8 cfg[] = {CFG(18, 1), IFACE(0, 0, 0, 3)};
    // Set before fetch, because fetch attaches the device.
    f.dev.bos = bos;
    f.dev.bos_len = sizeof(bos);
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_SUPER, cfg, sizeof(cfg)), 0);
    KT_EXPECT_EQ(t, usb_fetch_bos(f.udev), 0);
    KT_ASSERT_TRUE(t, f.udev->bos != nullptr);
    KT_EXPECT_TRUE(t, f.udev->bos->ext_cap != nullptr && f.udev->bos->ss_cap != nullptr);
    KT_EXPECT_EQ(t, f.udev->bos->desc->bNumDeviceCaps, 2);
    KT_EXPECT_EQ(t, f.udev->bos->desc->wTotalLength, 22);
  }
  {
    fetch_fixture f;
    static const u8 cfg[] = {CFG(18, 1), IFACE(0, 0, 0, 3)};
    f.dev.bos = bos_short;
    f.dev.bos_len = sizeof(bos_short);
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_SUPER, cfg, sizeof(cfg)), 0);
    KT_EXPECT_EQ(t, usb_fetch_bos(f.udev), 0);
    // A short capability is no error for the whole set: the call succeeds, the count drops from 2
    // to 1 and the SuperSpeed pointer stays null.
    KT_EXPECT_EQ(t, f.udev->bos->desc->bNumDeviceCaps, 1);
    KT_EXPECT_TRUE(t, f.udev->bos->ss_cap == nullptr);
  }
  {
    // A device without a BOS set.
    fetch_fixture f;
    static const u8 cfg[] = {CFG(18, 1), IFACE(0, 0, 0, 3)};
    KT_ASSERT_EQ(t, f.fetch(USB_SPEED_HIGH, cfg, sizeof(cfg)), 0);
    KT_EXPECT_EQ(t, usb_fetch_bos(f.udev), -EPIPE);
    KT_EXPECT_TRUE(t, f.udev->bos == nullptr);
  }
}

// ktest_expect_trap passes a single pointer, so the parser's arguments and its result travel in
// this struct. If the parser traps, result keeps its initial 0.
struct parse_arg {
  struct usb_device *udev;
  struct usb_config_entry *config;
  u8 *buf;
  int len;
  int result;
};

void parse_at_page_end(void *p) {
  struct parse_arg *a = (struct parse_arg *)p;
  a->result = usb_parse_configuration(a->udev, 0, a->config, a->buf, a->len);
}

// Volatile, like the pointer in the read below, so the compiler can't drop an access whose value
// nobody uses.
volatile u8 past_byte;
void read_past_page(void *p) { past_byte = ((volatile u8 *)p)[4096]; }

// Visits every slot instead of trusting bNumInterfaces, which a mutated header can change. It has
// to run before the next pass zeroes config, or the sets would leak.
void free_parsed(struct usb_config_entry *config) {
  for (int i = 0; i < USB_MAXINTERFACES; i++) {
    if (config->intf_cache[i]) usb_altsetting_set_release(config->intf_cache[i]);
    config->intf_cache[i] = nullptr;
  }
}

// The generator starts from a fixed value, so each run parses the same 600 inputs and a failure
// can be repeated.
void t_mutation_loop(struct ktest *t) {
  static const u8 seed_cfg[] = {CFG(83, 2),          8, 11, 0, 2, 3, 0, 0, 0,  // an association
                                IFACE(0, 0, 2, 3),   5, 0x24, 0, 1, 2,          // class bytes
                                EP(0x81, 3, 8, 10),  EP(0x02, 2, 64, 0),        //
                                IFACE(0, 1, 1, 3),   EP(0x81, 1, 1023, 1),      //
                                IFACE(1, 0, 1, 255), EP(0x83, 3, 64, 4),        SSCOMP(0, 0, 64)};
  // These bytes reach the parser without passing through fetch, so the 83 in the header must be
  // correct; adding a descriptor means changing both numbers.
  static_assert(sizeof(seed_cfg) == 83);
  // The fetch only provides an attached device for the parser to work with; its simple
  // configuration is not the one being mutated.
  fetch_fixture f;
  static const u8 one[] = {CFG(18, 1), IFACE(0, 0, 0, 3)};
  KT_ASSERT_EQ(t, f.fetch(USB_SPEED_SUPER, one, sizeof(one)), 0);
  u8 *page = (u8 *)vmalloc(4096);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct ktest_trap_info guard;
  // Without this proof that a read at offset 4096 traps, a loop with no faults would say nothing
  // about over-reads.
  KT_ASSERT_TRUE(t, ktest_expect_trap(-1, read_past_page, page, &guard));  // the guard page catches over-reads
  struct usb_config_entry *config = (struct usb_config_entry *)kzalloc(sizeof(*config), GFP_KERNEL);
  u8 work[sizeof(seed_cfg)];
  static const int speeds[] = {USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH, USB_SPEED_SUPER};
  int saved = console_loglevel;
  console_loglevel = 1;  // the loop's warnings would flood the console
  unsigned int faults = 0, parsed = 0;
  u32 rnd = 0x1234567u;
  for (int iter = 0; iter < 600; iter++) {
    // Starting again from the seed keeps the changes of one pass from piling up in the next.
    memcpy(work, seed_cfg, sizeof(work));
    rnd = rnd * 1103515245u + 12345u;
    // The remainder runs from 0 to 74, so len is 9 to 83: at least a full configuration header, at
    // most the whole seed.
    int len = 9 + (int)((rnd >> 8) % (sizeof(work) - 8));  // a truncation
    int flips = 1 + (int)((rnd >> 20) % 6);
    for (int k = 0; k < flips; k++) {
      rnd = rnd * 1103515245u + 12345u;
      // The position is taken modulo len, so every changed byte lies in the part that is parsed.
      unsigned int pos = (rnd >> 8) % (unsigned int)len;
      work[pos] = (u8)(rnd >> 24);
    }
    if (iter % 3 == 0) work[1] = 2, work[0] = 9;  // mostly valid headers, so the walks run deep
    // Since 3 and 4 share no factor, the repaired headers meet all four speeds over twelve passes.
    f.udev->speed = speeds[iter % 4];
    // The buffer ends exactly where the page does: 83 bytes start at offset 4013, and reading one
    // byte more hits the guard page.
    u8 *buf = page + 4096 - len;
    memcpy(buf, work, (size_t)len);
    memset(config, 0, sizeof(*config));
    struct parse_arg arg = {f.udev, config, buf, len, 0};
    struct ktest_trap_info info;
    if (ktest_expect_trap(-1, parse_at_page_end, &arg, &info)) faults++;
    else parsed++;
    // Every pointer into the buffer stays inside it.
    for (int i = 0; i < USB_MAXINTERFACES; i++) {
      struct usb_altsetting_set *set = config->intf_cache[i];
      if (!set) continue;
      for (unsigned int j = 0; j < set->num_altsetting; j++) {
        struct usb_altsetting *alt = &set->altsetting[j];
        // With a length of 0 the pointer is not checked. Otherwise the whole range has to lie in
        // buf, which catches a bad pointer that the parser stored without ever following it.
        if (alt->extralen && (alt->extra < buf || alt->extra + alt->extralen > buf + len)) { faults++; ktest_note("alt extra %d off %d len %d", alt->extralen, (int)(alt->extra - buf), len); }
        for (int e = 0; e < alt->desc.bNumEndpoints; e++) {
          struct usb_endpoint_entry *ep = &alt->endpoint[e];
          if (ep->extralen < 0 || (ep->extralen && (ep->extra < buf || ep->extra + ep->extralen > buf + len)))
          { faults++; ktest_note("ep extra %d off %d len %d", ep->extralen, (int)(ep->extra - buf), len); }
          if (e >= USB_MAXENDPOINTS) faults++;
        }
      }
    }
    // A successful parse must not report a total larger than the bytes it received, since later
    // code would walk that far.
    if (arg.result == 0 && config->desc.wTotalLength > len) { faults++; ktest_note("total %d len %d", config->desc.wTotalLength, len); }
    free_parsed(config);
  }
  // Restored before the checks, so that their failures reach the console.
  console_loglevel = saved;
  // faults also counts bad pointers, endpoint counts and totals, while parsed counts only calls
  // that returned without a trap. Together they separate a crash from a wrong result.
  KT_EXPECT_EQ(t, faults, 0u);
  KT_EXPECT_EQ(t, parsed, 600u);
  kfree(config);
  vfree(page);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_config_reads),
    KTEST_CASE(t_endpoint_corrections),
    KTEST_CASE(t_duplicates_and_companions),
    KTEST_CASE(t_bos),
    KTEST_CASE(t_mutation_loop),
};

}  // namespace

KTEST_SUITE(usb_config, cases);
