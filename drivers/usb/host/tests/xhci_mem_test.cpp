// xHCI controller memory: context sizes and offsets for 32- and 64-byte
// contexts, stream sets (the pool by array size, stream contexts, lookups
// by id and by TRB address, the command-ring reservation limit) and root
// ports found in supported-protocol capabilities of a register model
// (USB 3 minor revisions, duplicate claims, the 31- and 15-port limits,
// unknown majors, bad ranges, a missing list).
#include "../xhci.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/xarray.h"

namespace {

// The device keeps a pointer to its streaming mask, so the mask needs storage that outlives every
// fixture. 32 bits keep bus addresses below 4 GiB, which lets t_memory_setup compare a whole
// address with one 32-bit register.
u64 mask = DMA_BIT_MASK(32);
ktest_capture_buffer<4096> capture;

// Builds a controller with a registered device and, unless told otherwise, the four DMA pools, but
// no registers. The constructor cannot report failure, so whatever could not be made stays null
// and a test has to assert ok() or dev before going on.
struct mem_fixture {
  struct xhci_controller xhci = {};
  mem_fixture(bool csz = false, bool pools = true) {
    xhci.dev = root_device_register("ktest_xhci_mem");
    if (IS_ERR(xhci.dev)) {
      // An error pointer is not null, so it is replaced here; ok() and the destructor only test
      // for null.
      xhci.dev = nullptr;
      return;
    }
    xhci.dev->streaming_mask = &mask;
    xhci.dev->coherent_mask = DMA_BIT_MASK(32);
    // Bit 2 of HCCPARAMS1 selects 64-byte contexts; left clear, contexts take 32 bytes.
    if (csz) xhci.hcc_params1 |= 1u << 2;
    // t_memory_setup stops here because xhci_memory_setup makes the pools itself.
    if (!pools) return;
    xhci.segment_pool = dma_pool_create("xHCI ring segments", xhci.dev, 4096, 4096, 4096);
    // 2112 is the largest context block: an input control context, a slot context and 31 endpoint
    // contexts of 64 bytes, 33 * 64. The 64-byte alignment is what t_context_layout checks in the
    // low six address bits.
    xhci.device_pool = dma_pool_create("xHCI input/output contexts", xhci.dev, 2112, 64, 4096);
    // A stream context takes 16 bytes, so this pool serves arrays of up to 16 contexts and the
    // next one up to 64. An array of 128 needs 2048 bytes and fits neither.
    xhci.small_streams_pool = dma_pool_create("xHCI 256 byte stream ctx arrays", xhci.dev, 256, 16, 0);
    xhci.medium_streams_pool = dma_pool_create("xHCI 1KB stream ctx arrays", xhci.dev, 1024, 16, 0);
  }
  ~mem_fixture() {
    struct dma_block_pool *pools[] = {xhci.segment_pool, xhci.device_pool, xhci.small_streams_pool,
                                      xhci.medium_streams_pool};
    // Pools are destroyed before the device they were created on. Null entries are skipped, which
    // covers a partly built fixture and one whose pools xhci_memory_teardown has already released
    // and cleared.
    for (auto *p : pools)
      if (p) dma_pool_destroy(p);
    if (xhci.dev) root_device_unregister(xhci.dev);
  }
  // Also false for a fixture built without pools, so such a test checks dev alone.
  bool ok() const {
    return xhci.dev && xhci.segment_pool && xhci.device_pool && xhci.small_streams_pool &&
           xhci.medium_streams_pool;
  }
};

void t_context_layout(struct ktest *t) {
  // A device context is 32 entries and an input context one more in front. With 64-byte entries,
  // endpoint 30 of an input context follows the control, slot and 30 endpoint entries: 32 * 64 =
  // 2048. In a device context it is one entry earlier, at 1984.
  struct layout_case {
    bool csz;
    u32 kind;
    unsigned int size, slot_off, ep0_off, ep30_off;
  } cases[] = {
      {false, XHCI_CTX_TYPE_DEVICE, 1024, 0, 32, 992},
      {false, XHCI_CTX_TYPE_INPUT, 1056, 32, 64, 1024},
      {true, XHCI_CTX_TYPE_DEVICE, 2048, 0, 64, 1984},
      {true, XHCI_CTX_TYPE_INPUT, 2112, 64, 128, 2048},
  };
  for (const auto &c : cases) {
    mem_fixture f(c.csz);
    KT_ASSERT_TRUE(t, f.ok());
    struct xhci_context_block *ctx = xhci_context_alloc(&f.xhci, c.kind, GFP_KERNEL);
    KT_ASSERT_TRUE(t, ctx);
    KT_EXPECT_EQ(t, ctx->size, c.size);
    KT_EXPECT_EQ(t, ctx->dma & 63u, 0u);
    KT_EXPECT_EQ(t, (u8 *)ctx_slot(&f.xhci, ctx) - ctx->bytes, (long)c.slot_off);
    KT_EXPECT_EQ(t, (u8 *)ctx_endpoint(&f.xhci, ctx, 0) - ctx->bytes, (long)c.ep0_off);
    KT_EXPECT_EQ(t, (u8 *)ctx_endpoint(&f.xhci, ctx, 30) - ctx->bytes, (long)c.ep30_off);
    // Only an input context starts with a control entry, so the accessor must give null for a
    // device context.
    KT_EXPECT_EQ(t, ctx_input_control(ctx) != nullptr, c.kind == XHCI_CTX_TYPE_INPUT);
    // The whole block is zeroed and inside the pool's block.
    unsigned int nonzero = 0;
    for (unsigned int i = 0; i < ctx->size; i++) nonzero += ctx->bytes[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0u);
    xhci_context_free(&f.xhci, ctx);
  }
  mem_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // A kind that is neither device nor input must give null instead of a block of some default
  // size.
  KT_EXPECT_TRUE(t, xhci_context_alloc(&f.xhci, 0, GFP_KERNEL) == nullptr);
  KT_EXPECT_TRUE(t, xhci_context_alloc(&f.xhci, 3, GFP_KERNEL) == nullptr);
}

void t_stream_sets(struct ktest *t) {
  mem_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // max_pstreams is log2(ctxs) - 1, so 4 contexts give 1 and 128 give 6. The last case uses 100
  // streams in an array of 128, which separates the limit on ids from the size of the array.
  struct stream_case {
    unsigned int ctxs, streams;
    u32 max_pstreams;
  } cases[] = {{4, 4, 1}, {16, 16, 3}, {64, 64, 5}, {128, 100, 6}};
  for (const auto &c : cases) {
    struct xhci_stream_set *set = xhci_stream_set_alloc(&f.xhci, c.ctxs, c.streams, 0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, set);
    // Each set holds one command-ring TRB in reserve from allocation to free; the end of the loop
    // body checks that it is given back.
    KT_EXPECT_EQ(t, f.xhci.cmd_ring_reserved_trbs, 1u);
    KT_EXPECT_TRUE(t, set->release_command && set->release_command->in_ctx);
    // Stream id 0 is reserved, so entry 0 stays empty and a set of 100 streams has usable ids 1 to
    // 99.
    KT_EXPECT_EQ(t, set->context_array[0].stream_ring, 0ull);
    for (unsigned int id = 1; id < c.streams; id++) {
      struct trb_ring *r = xhci_stream_set_ring(set, id);
      // The loop ends at the first bad ring, since the checks below dereference r.
      if (!r || r->stream_id != id || r->segment_count != 2) {
        KT_FAIL(t, "stream %u has no proper ring", id);
        break;
      }
      // Bit 0 is the cycle state and the 2 marks a primary transfer ring. The lookup that follows
      // uses offset 4080, the last 16-byte TRB of the second 4096-byte segment, so it passes only
      // if the whole segment is mapped and not just its start.
      KT_EXPECT_EQ(t, set->context_array[id].stream_ring, (u64)r->first_segment->dma | 1 | 2);
      // Either segment's TRBs lead back to the stream's ring.
      KT_EXPECT_TRUE(t, xhci_stream_set_by_address(set, r->first_segment->next->dma + 4080) == r);
    }
    KT_EXPECT_TRUE(t, xhci_stream_set_ring(set, 0) == nullptr);
    // With 100 streams, id 100 still lies inside the 128-entry array, yet it must be refused.
    KT_EXPECT_TRUE(t, xhci_stream_set_ring(set, c.streams) == nullptr);
    struct xhci_ep_ctx ep = {};
    ep.ep_info = 3u << 8;  // mult kept
    xhci_streams_input_ctx_set(&f.xhci, &ep, set);
    // For 128 contexts this is 0x300 | 6 << 10 = 0x1b00, plus the linear stream array flag. The
    // bits set beforehand must survive both this call and the clear below.
    KT_EXPECT_EQ(t, ep.ep_info, (3u << 8) | (c.max_pstreams << 10) | EP_HAS_LSA);
    KT_EXPECT_EQ(t, ep.deq, (u64)set->context_array_dma);
    struct trb_ring *r1 = xhci_stream_set_ring(set, 1);
    // Clearing turns the endpoint context back to a single ring: the stream fields go and the
    // dequeue pointer names the given ring with cycle bit 1. Ring 1 serves here only as a
    // convenient ring to pass.
    xhci_streams_input_ctx_clear(&ep, r1);
    KT_EXPECT_EQ(t, ep.ep_info, 3u << 8);
    KT_EXPECT_EQ(t, ep.deq, (u64)r1->first_segment->dma | 1);
    xhci_stream_set_free(&f.xhci, set);
    KT_EXPECT_EQ(t, f.xhci.cmd_ring_reserved_trbs, 0u);
  }
}

// Once 253 command-ring TRBs are reserved a further stream set is refused.
void t_stream_reservation_limit(struct ktest *t) {
  mem_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // Starting one below the limit lets a single allocation reach it, without building hundreds of
  // sets.
  f.xhci.cmd_ring_reserved_trbs = MAX_RESERVED_CMD_TRBS - 1;
  struct xhci_stream_set *last = xhci_stream_set_alloc(&f.xhci, 4, 2, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, last);
  KT_EXPECT_EQ(t, f.xhci.cmd_ring_reserved_trbs, MAX_RESERVED_CMD_TRBS);
  KT_EXPECT_TRUE(t, xhci_stream_set_alloc(&f.xhci, 4, 2, 0, GFP_KERNEL) == nullptr);
  // A refused allocation must leave the count alone, or each failed attempt would use up room for
  // good.
  KT_EXPECT_EQ(t, f.xhci.cmd_ring_reserved_trbs, MAX_RESERVED_CMD_TRBS);
  xhci_stream_set_free(&f.xhci, last);
  KT_EXPECT_EQ(t, f.xhci.cmd_ring_reserved_trbs, MAX_RESERVED_CMD_TRBS - 1);
}

// A register model: capability registers with an extended-capability list
// of supported-protocol entries, and operational registers.
struct port_model {
  // Both register blocks are plain memory indexed by dword, so a byte offset is divided by 4
  // before use.
  u32 cap[1024];
  u32 op[1024];
  // These initialisers do not run for a model taken from kzalloc, so each test sets next by hand.
  // prev is 0 while the list is empty.
  unsigned int next = 0x40;  // dword index of the next capability
  unsigned int prev = 0;
  void protocol(u8 major, u8 minor, u8 offset, u8 count, u32 flags = 0, const u32 *psi = nullptr, u8 npsi = 0) {
    // The link to an entry is written into the one before it, as a distance in dwords in bits 8 to
    // 15. The last entry therefore keeps a distance of 0, which ends the list.
    if (prev) cap[prev] |= (next - prev) << 8;
    cap[next] = XHCI_EXT_CAPS_PROTOCOL | (u32)minor << 16 | (u32)major << 24;
    // Port offsets count from 1: offset 5 with count 4 claims ports 5 to 8. The top four bits say
    // how many speed ids follow from dword 4 on.
    cap[next + 2] = offset | (u32)count << 8 | flags | (u32)npsi << 28;
    for (u8 i = 0; i < npsi; i++) cap[next + 4 + i] = psi[i];
    prev = next;
    next += 4 + npsi + 4;
  }
  // Adds an entry that carries only an id, so discovery has to step over a capability that is not
  // a supported protocol.
  void other(u32 id) {
    if (prev) cap[prev] |= (next - prev) << 8;
    cap[next] = id;
    prev = next;
    next += 4;
  }
  void attach(struct xhci_controller *xhci, unsigned int ports) {
    xhci->cap_regs = (u8 *)cap;
    xhci->op_regs = (u8 *)op;
    xhci->hcs_params1 = ports << 24;
    // The list offset is in dwords and must match the initial value of next. OR keeps the
    // context-size bit the fixture may have set.
    xhci->hcc_params1 |= 0x40u << 16;
  }
};

void t_root_ports(struct ktest *t) {
  // In "duplicate claim" USB 2 takes ports 1 to 3 and USB 3 takes 3 and 4; port 3 drops out of
  // both, leaving 2 and 1. In "range past the last port" ports 3 to 6 exceed the 4 present, so the
  // whole USB 2 entry is dropped, ports 3 and 4 included. Minor 1 is reported as 0x10, while 0x20
  // stays as it is.
  struct port_case {
    const char *name;
    unsigned int hw_ports;
    struct {
      u8 major, minor, offset, count;
    } caps[3];
    unsigned int usb2, usb3;
    u8 usb3_minor;
    int err;
    const char *msg;
  } cases[] = {
      {"usb2 and usb3", 8, {{2, 0, 1, 4}, {3, 0, 5, 4}}, 4, 4, 0, 0, nullptr},
      {"usb3 minor 1", 4, {{2, 0, 1, 2}, {3, 1, 3, 2}}, 2, 2, 0x10, 0, nullptr},
      {"usb3 minor 0x20 kept", 4, {{3, 0x20, 1, 2}, {2, 0, 3, 2}}, 2, 2, 0x20, 0, nullptr},
      {"duplicate claim", 4, {{2, 0, 1, 3}, {3, 0, 3, 2}}, 2, 1, 0, 0, "Duplicate port entry"},
      {"40 usb2 ports", 40, {{2, 0, 1, 40}}, 31, 0, 0, 0, nullptr},
      {"20 usb3 ports", 20, {{3, 0, 1, 20}}, 0, 15, 0, 0, nullptr},
      {"unknown major", 4, {{4, 0, 1, 2}, {2, 0, 3, 2}}, 2, 0, 0, 0, "Ignoring unknown port speed"},
      {"range past the last port", 4, {{2, 0, 3, 4}, {3, 0, 1, 2}}, 0, 2, 0, 0, nullptr},
      {"offset 0", 4, {{2, 0, 0, 2}}, 0, 0, 0, -ENOMEM, "No ports on the roothubs?\n"},
      {"no protocol capability", 4, {}, 0, 0, 0, -ENOMEM, "No ports on the roothubs?\n"},
  };
  for (const auto &c : cases) {
    mem_fixture f;
    KT_ASSERT_TRUE(t, f.ok());
    port_model *m = (port_model *)kzalloc(sizeof(port_model), GFP_KERNEL);
    KT_ASSERT_TRUE(t, m);
    m->next = 0x40;
    m->other(XHCI_EXT_CAPS_LEGACY);
    // Unused places in caps have major 0 and are skipped, so the case without protocol entries
    // leaves only the legacy capability in the list.
    for (const auto &cap : c.caps)
      if (cap.major) m->protocol(cap.major, cap.minor, cap.offset, cap.count);
    m->attach(&f.xhci, c.hw_ports);
    capture.start();
    int err = xhci_root_ports_discover(&f.xhci, GFP_KERNEL);
    capture.stop();
    if (err != c.err) KT_FAIL(t, "%s: %d, expected %d", c.name, err, c.err);
    if (!err) {
      if (f.xhci.usb2_rhub.num_ports != c.usb2 || f.xhci.usb3_rhub.num_ports != c.usb3)
        KT_FAIL(t, "%s: %u and %u ports", c.name, f.xhci.usb2_rhub.num_ports, f.xhci.usb3_rhub.num_ports);
      if (c.usb3) KT_EXPECT_EQ(t, f.xhci.usb3_rhub.min_rev, c.usb3_minor);
      // Each hub numbers its ports from 0 in hardware order; PORTSC addresses follow the index.
      struct xhci_root_hub *hubs[] = {&f.xhci.usb2_rhub, &f.xhci.usb3_rhub};
      for (auto *hub : hubs)
        for (unsigned int i = 0; i < hub->num_ports; i++) {
          struct xhci_root_port *p = hub->ports[i];
          KT_EXPECT_TRUE(t, p->rhub == hub && p->hcd_portnum == i);
          // Port registers start at 0x400 and are 16 bytes apart, so hardware index 4 has its
          // PORTSC at 0x440. The hub's own port number plays no part in the address.
          KT_EXPECT_TRUE(t, p->portsc == (volatile u32 *)((u8 *)m->op + 0x400 + 16 * p->hw_index));
          if (i) KT_EXPECT_GT(t, p->hw_index, hub->ports[i - 1]->hw_index);
        }
      // The model starts zeroed, so this value shows that discovery itself writes the notification
      // control register.
      KT_EXPECT_EQ(t, m->op[XHCI_OP_DNCTRL / 4] & 0xffffu, 2u);
    }
    if (c.msg && !capture.has(c.msg)) KT_FAIL(t, "%s: no \"%s\"", c.name, c.msg);
    // Runs after failed discoveries too, and before the model that the register pointers refer to
    // is freed.
    xhci_root_ports_free(&f.xhci);
    kfree(m);
  }
}

// The duplicated port is marked unusable and counted by neither hub.
void t_duplicate_port_marked(struct ktest *t) {
  mem_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  port_model *m = (port_model *)kzalloc(sizeof(port_model), GFP_KERNEL);
  KT_ASSERT_TRUE(t, m);
  m->next = 0x40;
  m->protocol(2, 0, 1, 3);
  m->protocol(3, 0, 3, 2);
  m->attach(&f.xhci, 4);
  capture.start();
  KT_EXPECT_EQ(t, xhci_root_ports_discover(&f.xhci, GFP_KERNEL), 0);
  capture.stop();
  // hw_ports counts from 0, so port 3 is entry 2. USB 2 keeps entries 0 and 1, and the first USB 3
  // port becomes entry 3.
  KT_EXPECT_EQ(t, f.xhci.hw_ports[2].hcd_portnum, DUPLICATE_ENTRY);
  KT_EXPECT_TRUE(t, capture.has("Port was marked as USB 2, duplicated as USB 3\n"));
  KT_EXPECT_TRUE(t, f.xhci.usb2_rhub.ports[1] == &f.xhci.hw_ports[1]);
  KT_EXPECT_TRUE(t, f.xhci.usb3_rhub.ports[0] == &f.xhci.hw_ports[3]);
  xhci_root_ports_free(&f.xhci);
  kfree(m);
}

// Protocol speed ids are copied and their distinct values counted;
// a missing capability list fails with its message.
void t_psi_and_missing_list(struct ktest *t) {
  mem_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  port_model *m = (port_model *)kzalloc(sizeof(port_model), GFP_KERNEL);
  KT_ASSERT_TRUE(t, m);
  m->next = 0x40;
  // The low four bits hold the speed id, here 4, 5, 6 and 7. All differ, so the count of entries
  // and the count of ids are both 4.
  const u32 psi[] = {0x00050134, 0x000a4135, 0x000a4136, 0x00054137};
  m->protocol(3, 0x10, 1, 2, 0, psi, 4);
  m->attach(&f.xhci, 2);
  KT_ASSERT_EQ(t, xhci_root_ports_discover(&f.xhci, GFP_KERNEL), 0);
  struct xhci_port_protocol *p = f.xhci.hw_ports[0].proto;
  KT_ASSERT_TRUE(t, p && p->psi);
  KT_EXPECT_EQ(t, p->psi_count, 4);
  KT_EXPECT_EQ(t, p->psi_uid_count, 4);
  KT_EXPECT_EQ(t, p->psi[3], psi[3]);
  xhci_root_ports_free(&f.xhci);
  // A list offset of 0 means there is no list. The first result was freed just before, so the
  // second discovery starts without ports.
  f.xhci.hcc_params1 = 0;
  capture.start();
  KT_EXPECT_LT(t, xhci_root_ports_discover(&f.xhci, GFP_KERNEL), 0);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("No Extended Capability registers, unable to set up roothub\n"));
  xhci_root_ports_free(&f.xhci);
  kfree(m);
}

// A whole register window: capability, operational and runtime registers
// and the doorbells, with bits the set-up must keep.
struct setup_model {
  // 4096 dwords make 16 KiB, enough for the runtime block at 0x3000, the highest of the windows.
  u32 regs[4096];
  static constexpr unsigned int op = 0x80, run = 0x3000, db = 0x2000, xecp = 0x1000;
  // Takes a byte offset, which must be a multiple of 4.
  u32 &reg(unsigned int off) { return regs[off / 4]; }
  void build(u32 scratchpad_field, u32 pagesize) {
    reg(XHCI_CAP_HCSPARAMS1) = 32 | 4u << 24;
    reg(XHCI_CAP_HCSPARAMS2) = scratchpad_field;
    reg(0x10) = (xecp / 4) << 16;
    // The low two bits are not part of the doorbell offset; they are set so that the check of dba
    // fails unless they are masked off.
    reg(XHCI_CAP_DBOFF) = db | 3;
    reg(op + XHCI_OP_PAGESIZE) = pagesize;
    // Only the low byte is the slot count. Setup must replace 0xff with 32 and keep 0x300, giving
    // 0x320.
    reg(op + XHCI_OP_CONFIG) = 0x300 | 0xff;
    reg(op + XHCI_OP_CRCR) = 0x4;
    reg(run + XHCI_RT_IR0 + XHCI_IR_ERSTSZ) = 0xabcd0000u | 7;
    reg(run + XHCI_RT_IR0 + XHCI_IR_ERSTBA) = 0x5;
    // Bit 3 is the event handler busy flag, which is cleared by writing 1. Setup is expected to
    // keep the low three bits and write this one as 0, hence the 7 checked later.
    reg(run + XHCI_RT_IR0 + XHCI_IR_ERDP) = 0xf;
    // The distance of 4 dwords leads to the second entry 16 bytes on, whose own distance of 0 ends
    // the list. They claim ports 1 and 2 for USB 2, and 3 and 4 for USB 3.
    reg(xecp) = XHCI_EXT_CAPS_PROTOCOL | 2u << 24 | 4u << 8;
    reg(xecp + 8) = 1 | 2u << 8;
    reg(xecp + 16) = XHCI_EXT_CAPS_PROTOCOL | 3u << 24;
    reg(xecp + 24) = 3 | 2u << 8;
  }
  // All windows point into the one array, so register writes can be read back through reg(). The
  // parameter words are copied here, so build() has to run first.
  void attach(struct xhci_controller *xhci) {
    xhci->cap_regs = (u8 *)regs;
    xhci->op_regs = (u8 *)regs + op;
    xhci->run_regs = (u8 *)regs + run;
    xhci->hcs_params1 = reg(XHCI_CAP_HCSPARAMS1);
    xhci->hcc_params1 = reg(0x10);
  }
};

// Pointers must be cleared as well as released: the fixture's destructor would otherwise destroy
// the pools a second time.
bool torn_down(const struct xhci_controller &x) {
  return !x.dcbaa && !x.cmd_ring && !x.event_ring && !x.erst.entries && !x.scratchpad && !x.segment_pool &&
         !x.device_pool && !x.small_streams_pool && !x.medium_streams_pool && !x.hw_ports && !x.lpm_command &&
         x.cmd_ring_reserved_trbs == 0;
}

void t_memory_setup(struct ktest *t) {
  // The scratchpad count is split, with the high five bits at 21 and the low five at 27. High 1
  // and low 1 give 1 * 32 + 1 = 33. A page size register of 0 only brings a warning, and setup
  // still succeeds with 4096.
  struct setup_case {
    u32 scratchpad_field;
    unsigned int scratchpads;
    u32 pagesize;
    bool ext_caps;
    int err;
    const char *msg;
  } cases[] = {
      {(1u << 21) | (1u << 27), 33, 1, true, 0, nullptr},  // high 1, low 1
      {0, 0, 0, true, 0, "WARN: no supported page size\n"},
      {3u << 27, 3, 1, false, -ENOMEM, "No Extended Capability registers, unable to set up roothub\n"},
  };
  for (const auto &c : cases) {
    mem_fixture f(false, false);
    KT_ASSERT_TRUE(t, f.xhci.dev);
    setup_model *m = (setup_model *)kzalloc(sizeof(setup_model), GFP_KERNEL);
    KT_ASSERT_TRUE(t, m);
    m->build(c.scratchpad_field, c.pagesize);
    m->attach(&f.xhci);
    // The register and the cached copy are both cleared, so the list is missing whichever of them
    // is read.
    if (!c.ext_caps) f.xhci.hcc_params1 = m->reg(0x10) = 0;
    // A halted controller with its interrupts enabled.
    m->reg(setup_model::op + XHCI_OP_USBSTS) = STS_HALT;
    m->reg(setup_model::op + XHCI_OP_USBCMD) = CMD_EIE;
    capture.start();
    int err = xhci_memory_setup(&f.xhci, GFP_KERNEL);
    capture.stop();
    KT_EXPECT_EQ(t, err, c.err);
    if (c.msg) KT_EXPECT_TRUE(t, capture.has(c.msg));
    // Setup cleans up after its own failure, so no teardown follows. The model is plain memory and
    // never clears the reset bit as hardware would, so the command register still shows the last
    // value written.
    if (err) {
      KT_EXPECT_TRUE(t, torn_down(f.xhci));
      // The failure quiesces the controller and resets it.
      KT_EXPECT_EQ(t, m->reg(setup_model::op + XHCI_OP_USBCMD), CMD_RESET);
      kfree(m);
      continue;
    }
    struct xhci_controller &x = f.xhci;
    const unsigned int ir = setup_model::run + XHCI_RT_IR0;
    KT_EXPECT_EQ(t, x.page_size, 4096u);
    KT_EXPECT_EQ(t, x.max_slots, 32u);
    KT_EXPECT_EQ(t, m->reg(setup_model::op + XHCI_OP_CONFIG), 0x300u | 32);
    KT_EXPECT_EQ(t, m->reg(setup_model::op + XHCI_OP_DCBAAP), x.dcbaa->dma);
    KT_EXPECT_EQ(t, m->reg(setup_model::op + XHCI_OP_DCBAAP + 4), 0u);
    KT_EXPECT_EQ(t, m->reg(setup_model::op + XHCI_OP_CRCR), x.cmd_ring->first_segment->dma | 0x4 | 1);
    KT_EXPECT_EQ(t, x.cmd_ring->segment_count, 1u);
    KT_EXPECT_EQ(t, x.cmd_ring_reserved_trbs, 1u);
    KT_EXPECT_TRUE(t, x.dba == (u8 *)m->regs + setup_model::db);
    KT_EXPECT_EQ(t, m->reg(ir + XHCI_IR_ERSTSZ), 0xabcd0001u);
    KT_EXPECT_EQ(t, m->reg(ir + XHCI_IR_ERSTBA), x.erst.erst_dma_addr | 0x5);
    KT_EXPECT_EQ(t, m->reg(ir + XHCI_IR_ERDP), x.event_ring->first_segment->dma | 7);
    KT_EXPECT_EQ(t, x.erst.entries[0].seg_addr, (u64)x.event_ring->first_segment->dma);
    // One 4096-byte segment holds 256 TRBs of 16 bytes.
    KT_EXPECT_EQ(t, x.erst.entries[0].seg_size, 256u);
    KT_EXPECT_EQ(t, x.num_scratchpads, c.scratchpads);
    if (c.scratchpads) {
      // Entry 0 of the device context array belongs to no slot; it carries the address of the
      // scratchpad array, or 0 when the controller asks for no scratchpads.
      KT_EXPECT_EQ(t, x.dcbaa->dev_context_ptrs[0], (u64)x.scratchpad->sp_dma);
      unsigned int ok = 0;
      for (unsigned int i = 0; i < c.scratchpads; i++)
        ok += x.scratchpad->sp_array[i] != 0 && (x.scratchpad->sp_array[i] & 4095) == 0;
      KT_EXPECT_EQ(t, ok, c.scratchpads);
    } else {
      KT_EXPECT_EQ(t, x.dcbaa->dev_context_ptrs[0], 0ull);
    }
    KT_EXPECT_TRUE(t, x.usb2_rhub.num_ports == 2 && x.usb3_rhub.num_ports == 2);
    KT_EXPECT_EQ(t, m->reg(setup_model::op + XHCI_OP_DNCTRL) & 0xffffu, 2u);
    xhci_memory_teardown(&x);
    KT_EXPECT_TRUE(t, torn_down(x));
    kfree(m);
  }
}

void t_slot_devices(struct ktest *t) {
  mem_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // The fixture does not run the full setup, so the test supplies the device context array and
  // frees it at the end, after the slots whose entries are cleared in it.
  f.xhci.dcbaa = (struct xhci_dcbaa *)kzalloc(sizeof(struct xhci_dcbaa), GFP_KERNEL);
  struct usb_device *udev = (struct usb_device *)kzalloc(sizeof(struct usb_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, f.xhci.dcbaa && udev);
  // The order matters: slot 1 succeeds first and is refused the second time because it is taken.
  // 0, 256 and -1 lie outside the valid range of 1 to 255.
  struct slot_case {
    int slot;
    int ret;
  } cases[] = {{0, 0}, {1, 1}, {1, 0}, {255, 1}, {256, 0}, {-1, 0}};
  for (const auto &c : cases) {
    capture.start();
    int ret = xhci_slot_device_alloc(&f.xhci, c.slot, udev, GFP_KERNEL);
    capture.stop();
    if (ret != c.ret) KT_FAIL(t, "slot %d: %d", c.slot, ret);
    if (!c.ret) KT_EXPECT_TRUE(t, capture.has("Bad Slot ID "));
  }
  struct xhci_slot_device *vdev = f.xhci.devs[1];
  KT_ASSERT_TRUE(t, vdev);
  KT_EXPECT_EQ(t, f.xhci.dcbaa->dev_context_ptrs[1], (u64)vdev->device_ctx->dma);
  KT_EXPECT_TRUE(t, vdev->udev == udev && vdev->input_ctx->kind == XHCI_CTX_TYPE_INPUT);
  struct trb_ring *ep0 = vdev->endpoints[0].ring;
  KT_ASSERT_TRUE(t, ep0);
  KT_EXPECT_TRUE(t, ep0->type == TYPE_CTRL && ep0->segment_count == 2 && ep0->cycle == 1);
  KT_EXPECT_TRUE(t, !vdev->endpoints[1].ring && list_empty(&vdev->endpoints[30].cancelled_tds));
  // Zeroing the input context: flags cleared, one context entry, endpoint words 0-4 of 1..30.
  struct xhci_context_block *in = vdev->input_ctx;
  // The fill pattern tells words that were cleared from words that were left alone, which a zeroed
  // block could not show.
  memset(in->bytes, 0xa5, in->size);
  xhci_zero_in_ctx(&f.xhci, vdev);
  struct xhci_input_control_ctx *ctrl = ctx_input_control(in);
  KT_EXPECT_TRUE(t, ctrl->drop_flags == 0 && ctrl->add_flags == 0);
  KT_EXPECT_EQ(t, ctx_slot(&f.xhci, in)->dev_info, (0xa5a5a5a5u & ~LAST_CTX_MASK) | LAST_CTX(1));
  // Endpoint 0 is spared by the zeroing and keeps its pattern; the loop below starts at 1 for that
  // reason.
  KT_EXPECT_EQ(t, ctx_endpoint(&f.xhci, in, 0)->ep_info, 0xa5a5a5a5u);
  for (unsigned int i = 1; i < 31; i++) {
    struct xhci_ep_ctx *ep = ctx_endpoint(&f.xhci, in, i);
    if (ep->ep_info || ep->ep_info2 || ep->deq || ep->tx_info || ep->reserved[0] != 0xa5a5a5a5u)
      KT_FAIL(t, "endpoint context %u not zeroed as it should", i);
  }
  // A device context given where an input context belongs is refused with the caller's name.
  struct xhci_slot_device wrong = *vdev;
  // Only this shallow copy is altered. It is never freed, so vdev remains the owner of both
  // contexts.
  wrong.input_ctx = vdev->device_ctx;
  capture.start();
  xhci_zero_in_ctx(&f.xhci, &wrong);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("xhci_zero_in_ctx: Could not get input context, bad type.\n"));
  // Copies from the device context: words 5-6 only under quirk bit 21.
  const u64 quirk_sets[] = {0, XHCI_MTK_HOST};
  for (u64 quirk : quirk_sets) {
    f.xhci.quirks = quirk;
    // Both blocks are refilled in each round, so words copied in one round cannot pass for a
    // result of the next.
    memset(vdev->device_ctx->bytes, 0x3c, vdev->device_ctx->size);
    memset(in->bytes, 0, in->size);
    xhci_copy_endpoint_ctx(&f.xhci, in, vdev->device_ctx, 4);
    xhci_copy_slot_ctx(&f.xhci, in, vdev->device_ctx);
    struct xhci_ep_ctx *ep = ctx_endpoint(&f.xhci, in, 4);
    KT_EXPECT_TRUE(t, ep->ep_info == 0x3c3c3c3cu && ep->tx_info == 0x3c3c3c3cu);
    KT_EXPECT_EQ(t, ep->reserved[1], quirk ? 0x3c3c3c3cu : 0u);
    KT_EXPECT_EQ(t, ep->reserved[2], 0u);
    KT_EXPECT_EQ(t, ctx_endpoint(&f.xhci, in, 3)->ep_info, 0u);
    KT_EXPECT_EQ(t, ctx_slot(&f.xhci, in)->dev_state, 0x3c3c3c3cu);
    KT_EXPECT_EQ(t, ctx_slot(&f.xhci, in)->reserved[0], 0u);
  }
  // Given a nonzero value first, so the check after the free proves that slot_id was reset.
  udev->slot_id = 1;
  xhci_slot_device_free(&f.xhci, 1);
  KT_EXPECT_TRUE(t, !f.xhci.devs[1] && f.xhci.dcbaa->dev_context_ptrs[1] == 0 && udev->slot_id == 0);
  xhci_slot_device_free(&f.xhci, 255);
  KT_EXPECT_TRUE(t, !f.xhci.devs[255]);
  kfree(udev);
  kfree(f.xhci.dcbaa);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_context_layout),
    KTEST_CASE(t_stream_sets),
    KTEST_CASE(t_stream_reservation_limit),
    KTEST_CASE(t_root_ports),
    KTEST_CASE(t_duplicate_port_marked),
    KTEST_CASE(t_psi_and_missing_list),
    KTEST_CASE(t_memory_setup),
    KTEST_CASE(t_slot_devices),
};

}  // namespace

KTEST_SUITE(xhci_mem, cases);
