// The AML interpreter on the machine's own DSDT (QEMU pc and q35): every
// device's identification, status, resource and routing objects evaluate,
// a link device's _SRS reaches the south bridge's routing registers,
// mutated copies load or fail cleanly, and crafted byte code that loops,
// recurses or nests without end is stopped.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/errno.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/timer.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct acpi_table_header *dsdt_copy() {
  struct acpi_table_header *t;
  if (acpi_get_table("DSDT", 1, &t)) return nullptr;
  struct acpi_table_header *c = (struct acpi_table_header *)kmalloc(t->length, GFP_KERNEL);
  if (c) memcpy(c, t, t->length);
  acpi_put_table(t);
  return c;
}

struct eval_count {
  u32 devices, evaluated, failed;
  char failed_path[64];
};

acpi_status eval_device(acpi_handle h, u32, void *ctx, void **) {
  struct eval_count *c = (struct eval_count *)ctx;
  static const char *const names[] = {"_STA", "_HID", "_CID", "_UID", "_ADR", "_CRS", "_PRS", "_PRT"};
  c->devices++;
  // The test SSDT's device whose _STA never ends has a case of its own.
  if (!memcmp(&h->name, "HANG", 4)) return AE_OK;
  for (const char *n : names) {
    acpi_handle m;
    if (acpi_get_handle(h, n, &m)) continue;
    struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status s = acpi_evaluate_object(m, nullptr, nullptr, &b);
    if (s) {
      if (!c->failed) {
        struct acpi_buffer p = {sizeof(c->failed_path), c->failed_path};
        acpi_get_name(m, ACPI_FULL_PATHNAME, &p);
      }
      c->failed++;
    } else {
      c->evaluated++;
    }
    kfree(b.pointer);
  }
  return AE_OK;
}

// A definition block around crafted byte code.
struct acpi_table_header *make_table(const u8 *aml, u32 len) {
  struct acpi_table_header *t = (struct acpi_table_header *)kzalloc(sizeof(*t) + len, GFP_KERNEL);
  if (!t) return nullptr;
  memcpy(t->signature, "SSDT", 4);
  t->length = (u32)sizeof(*t) + len;
  t->revision = 2;
  memcpy((u8 *)(t + 1), aml, len);
  return t;
}

u32 rng_state = 0x1234567u;
u32 rng() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

} // namespace

static void t_dsdt_devices_evaluate(struct ktest *t) {
  KT_ASSERT_TRUE(t, acpi_gbl_root_node != nullptr);
  acpi_handle pci0;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0", &pci0), AE_OK);
  acpi_object_type type;
  acpi_get_type(pci0, &type);
  KT_EXPECT_EQ(t, type, ACPI_TYPE_DEVICE);
  struct eval_count c = {};
  acpi_interp_stack_peak = 0;
  KT_EXPECT_EQ(t, acpi_walk_namespace(ACPI_TYPE_DEVICE, nullptr, 64, eval_device, nullptr, &c, nullptr), AE_OK);
  ktest_note("firmware methods: %u evaluated, deepest interpreter stack %u bytes", c.evaluated, acpi_interp_stack_peak);
  if (c.failed) ktest_note("first failure: %s", c.failed_path);
  KT_EXPECT_EQ(t, c.failed, 0u);
  KT_EXPECT_GE(t, c.devices, 10u);
  KT_EXPECT_GE(t, c.evaluated, 30u);
  // The root bridge names itself as PCI or PCI Express.
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_evaluate_object(pci0, "_HID", nullptr, &b), AE_OK);
  union acpi_object *o = (union acpi_object *)b.pointer;
  KT_EXPECT_EQ(t, o->type, ACPI_TYPE_INTEGER);
  KT_EXPECT_TRUE(t, o->integer.value == 0x030ad041u || o->integer.value == 0x080ad041u);
  kfree(b.pointer);
  // Full names come back in the four-character form.
  char name[32];
  struct acpi_buffer nb = {sizeof(name), name};
  KT_EXPECT_EQ(t, acpi_get_name(pci0, ACPI_FULL_PATHNAME, &nb), AE_OK);
  KT_EXPECT_STREQ(t, name, "\\_SB_.PCI0");
  // _S5 gives the sleep-type values.
  b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, "\\_S5", nullptr, &b), AE_OK);
  o = (union acpi_object *)b.pointer;
  KT_EXPECT_EQ(t, o->type, ACPI_TYPE_PACKAGE);
  KT_EXPECT_GE(t, o->package.count, 1u);
  kfree(b.pointer);
}

// The machine runs in ACPI mode, and _OSI answers from the interface list:
// the common Windows strings, the kernel's feature strings, nothing else.
static void t_acpi_mode_and_osi(struct ktest *t) {
  KT_EXPECT_TRUE(t, acpi_in_acpi_mode());
  static const struct {
    const char *name;
    bool yes;
  } cases[] = {{"Windows 2009", true}, {"Module Device", true}, {"Processor Device", true},
               {"Nolvo", false}, {"Windows 2099", false}, {"", false}};
  for (const auto &c : cases) {
    union acpi_object arg;
    arg.string.type = ACPI_TYPE_STRING;
    arg.string.length = (u32)strlen(c.name);
    arg.string.pointer = (char *)c.name;
    struct acpi_object_list args = {1, &arg};
    struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, "\\_OSI", &args, &b), AE_OK);
    u64 v = ((union acpi_object *)b.pointer)->integer.value;
    if ((v != 0) != c.yes) ktest_fail_msg(t, __FILE__, __LINE__, "_OSI(%s) gave 0x%llx", c.name, v);
    kfree(b.pointer);
  }
}

static void t_prt_routes(struct ktest *t) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, "\\_SB.PCI0._PRT", nullptr, &b), AE_OK);
  union acpi_object *o = (union acpi_object *)b.pointer;
  KT_ASSERT_EQ(t, o->type, ACPI_TYPE_PACKAGE);
  KT_EXPECT_GE(t, o->package.count, 4u);
  u32 linked = 0;
  for (u32 i = 0; i < o->package.count; i++) {
    union acpi_object *e = &o->package.elements[i];
    KT_ASSERT_EQ(t, e->type, ACPI_TYPE_PACKAGE);
    KT_ASSERT_EQ(t, e->package.count, 4u);
    union acpi_object *el = e->package.elements;
    KT_EXPECT_EQ(t, el[0].type, ACPI_TYPE_INTEGER);
    KT_EXPECT_EQ(t, el[0].integer.value & 0xffff, 0xffffull);
    KT_EXPECT_LE(t, el[1].integer.value, 3ull);
    if (el[2].type == ACPI_TYPE_LOCAL_REFERENCE) {
      KT_EXPECT_TRUE(t, el[2].reference.handle != nullptr);
      if (el[2].reference.handle) linked++;
    }
  }
  // Without _PIC the routes go through the link devices.
  KT_EXPECT_EQ(t, linked, o->package.count);
  kfree(b.pointer);
}

// LNKA's _SRS programs the south bridge's PIRQA route register.
static void t_link_srs_reaches_bridge(struct ktest *t) {
  acpi_handle lnka;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LNKA", &lnka), AE_OK);
  // The south bridge: PIIX3 at 00:01.0 on pc, the ICH9 LPC bridge at
  // 00:1f.0 on q35.
  struct acpi_pci_id id = {0, 0, 0, 0};
  static const u16 slots[] = {1, 0x1f};
  for (u16 slot : slots) {
    struct acpi_pci_id cand = {0, 0, slot, 0};
    u64 cls = 0;
    if (!acpi_os_read_pci_configuration(&cand, 0x0a, &cls, 16) && cls == 0x0601) id = cand;
  }
  KT_EXPECT_TRUE(t, id.device == 1 || id.device == 0x1f);
  u64 saved = 0;
  KT_ASSERT_EQ(t, acpi_os_read_pci_configuration(&id, 0x60, &saved, 8), AE_OK);
  static const u8 irqs[] = {10, 11, 5};
  for (u8 irq : irqs) {
    u8 res[] = {0x89, 0x06, 0x00, 0x09, 0x01, irq, 0, 0, 0, 0x79, 0x00};
    union acpi_object arg;
    arg.buffer.type = ACPI_TYPE_BUFFER;
    arg.buffer.length = sizeof(res);
    arg.buffer.pointer = res;
    struct acpi_object_list args = {1, &arg};
    KT_EXPECT_EQ(t, acpi_evaluate_object(lnka, "_SRS", &args, nullptr), AE_OK);
    u64 v = 0;
    acpi_os_read_pci_configuration(&id, 0x60, &v, 8);
    KT_EXPECT_EQ(t, v & 0x8f, (u64)irq);
    // _CRS reads the same back.
    struct acpi_buffer crs = {ACPI_ALLOCATE_BUFFER, nullptr};
    KT_ASSERT_EQ(t, acpi_evaluate_object(lnka, "_CRS", nullptr, &crs), AE_OK);
    union acpi_object *o = (union acpi_object *)crs.pointer;
    KT_EXPECT_EQ(t, o->type, ACPI_TYPE_BUFFER);
    if (o->type == ACPI_TYPE_BUFFER && o->buffer.length >= 9) KT_EXPECT_EQ(t, o->buffer.pointer[5], irq);
    kfree(crs.pointer);
  }
  acpi_os_write_pci_configuration(&id, 0x60, saved, 8);
}

// Mutated copies of the DSDT, loaded in a scratch namespace: each loads or
// fails, and a load that fails leaves nothing behind.
static void t_mutated_dsdt_copies(struct ktest *t) {
  struct acpi_table_header *orig = dsdt_copy();
  KT_ASSERT_TRUE(t, orig != nullptr);
  u32 len = orig->length;
  struct acpi_table_header *m = (struct acpi_table_header *)kmalloc(len, GFP_KERNEL);
  KT_ASSERT_TRUE(t, m != nullptr);
  u32 loaded = 0, failed = 0, leftovers = 0;
  for (int i = 0; i < 2000; i++) {
    memcpy(m, orig, len);
    u32 n = 1 + rng() % 4;
    for (u32 k = 0; k < n; k++) {
      u32 at = (u32)sizeof(*m) + rng() % (len - (u32)sizeof(*m));
      u8 *p = (u8 *)m + at;
      switch (rng() % 4) {
      case 0: *p = (u8)rng(); break;
      case 1: *p ^= (u8)(1u << (rng() % 8)); break;
      case 2: *p = 0xff; break;
      case 3: m->length = at; break;  // cut short
      }
    }
    acpi_handle root;
    KT_ASSERT_EQ(t, acpi_ns_create_scratch(&root), AE_OK);
    u32 before = acpi_ns_node_count;
    acpi_status s = acpi_ns_load_into(root, m);
    if (s == AE_OK) {
      loaded++;
      struct eval_count c = {};
      acpi_walk_namespace(ACPI_TYPE_DEVICE, root, 64, eval_device, nullptr, &c, nullptr);
    } else {
      failed++;
      if (acpi_ns_node_count != before) leftovers++;
    }
    acpi_ns_delete_scratch(root);
  }
  ktest_note("mutated DSDT copies: %u loaded, %u failed", loaded, failed);
  KT_EXPECT_EQ(t, loaded + failed, 2000u);
  KT_EXPECT_GT(t, failed, 0u);
  KT_EXPECT_EQ(t, leftovers, 0u);
  kfree(m);
  kfree(orig);
}

// Crafted byte code.  Each case loads into a scratch namespace; some then
// evaluate a method.
struct aml_case {
  const char *what;
  const u8 *aml;
  u32 len;
  acpi_status load;
  const char *method;
  acpi_status eval;
  u64 value;
};

// Method (CNT_) { Local0 = 0; While (Local0 < 10) { Local0++ }; Return (Local0) }
static const u8 aml_count[] = {0x14, 0x13, 'C', 'N', 'T', '_', 0x00, 0x70, 0x00, 0x60, 0xa2, 0x07, 0x95,
                               0x60, 0x0a, 0x0a, 0x75, 0x60, 0xa4, 0x60};
// Method (LOOP) { While (One) {} }
static const u8 aml_loop[] = {0x14, 0x09, 'L', 'O', 'O', 'P', 0x00, 0xa2, 0x02, 0x01};
// Method (RECR) { Return (RECR ()) }
static const u8 aml_recurse[] = {0x14, 0x0b, 'R', 'E', 'C', 'R', 0x00, 0xa4, 'R', 'E', 'C', 'R'};
// Scope (\_SB) whose length runs past the table.
static const u8 aml_long_scope[] = {0x10, 0x3f, '\\', '_', 'S', 'B', '_'};
// Device (ABCD) {} and then an undefined opcode: the device goes too.
static const u8 aml_bad_after_device[] = {0x5b, 0x82, 0x05, 'A', 'B', 'C', 'D', 0xfe};
// Name (BUF0, Buffer (4) {}) and CreateDWordField (BUF0, 2, FLD0) past its end.
static const u8 aml_field_past_end[] = {0x08, 'B', 'U', 'F', '0', 0x11, 0x03, 0x0a, 0x04,
                                        0x8a, 'B', 'U', 'F', '0', 0x0a, 0x02, 'F', 'L', 'D', '0'};
// Method (IDX_) { Local0 = Package (2) {}; Return (DerefOf (Local0 [5])) }
static const u8 aml_index_past_end[] = {0x14, 0x12, 'I', 'D', 'X', '_', 0x00, 0x70, 0x12, 0x02, 0x02,
                                        0x60, 0xa4, 0x83, 0x88, 0x60, 0x0a, 0x05, 0x00};
// Method (DIV0) { Return (10 / Zero) }
static const u8 aml_divide_zero[] = {0x14, 0x0d, 'D', 'I', 'V', '0', 0x00, 0xa4, 0x78, 0x0a, 0x0a,
                                     0x00, 0x00, 0x00};

// Method (UNIL) { Return (Local0) }: a Local read before any store.
static const u8 aml_unset_local[] = {0x14, 0x08, 'U', 'N', 'I', 'L', 0x00, 0xa4, 0x60};

// Name (INT0, One); OperationRegion (GPR0, GeneralPurposeIo, 0, 1) and a
// field whose Connection names the integer: refused.
static const u8 aml_connection_integer[] = {0x08, 'I', 'N', 'T', '0', 0x01, 0x5b, 0x80, 'G', 'P', 'R', '0', 0x08,
                                            0x00, 0x01, 0x5b, 0x81, 0x10, 'G', 'P', 'R', '0', 0x01, 0x02,
                                            'I', 'N', 'T', '0', 'F', '0', '0', '0', 0x01};
// The same region with Connection (Buffer () {end tag}), F001 after it and
// Method (RDF_) { Return (F001) }: a scratch namespace reads zero.
static const u8 aml_connection_inline[] = {0x5b, 0x80, 'G', 'P', 'R', '0', 0x08, 0x00, 0x01, 0x5b, 0x81, 0x12,
                                           'G', 'P', 'R', '0', 0x01, 0x02, 0x11, 0x05, 0x0a, 0x02, 0x79, 0x00,
                                           'F', '0', '0', '1', 0x01, 0x14, 0x0b, 'R', 'D', 'F', '_', 0x00,
                                           0xa4, 'F', '0', '0', '1'};
// OperationRegion (MR0_, SystemMemory, 0, 1), Field { F0__, 8,
// Connection (Buffer () {end tag}), F1__, 8 } and Method (RF1_) { Return
// (F1__) }: outside the GPIO space a Connection moves no bit offset, so
// F1__ lies past the region.
static const u8 aml_connection_memory[] = {0x5b, 0x80, 'M', 'R', '0', '_', 0x00, 0x00, 0x01, 0x5b, 0x81, 0x17,
                                           'M', 'R', '0', '_', 0x01, 'F', '0', '_', '_', 0x08, 0x02, 0x11,
                                           0x05, 0x0a, 0x02, 0x79, 0x00, 'F', '1', '_', '_', 0x08, 0x14, 0x0b,
                                           'R', 'F', '1', '_', 0x00, 0xa4, 'F', '1', '_', '_'};

static void t_crafted_byte_code(struct ktest *t) {
  // Method (DEEP) { Return (1 + (1 + (... 200 deep))) }
  static u8 deep[8 + 200 * 3 + 8];
  u32 n = 0;
  deep[n++] = 0x14;
  deep[n++] = 0x42;  // two-byte length, filled below
  deep[n++] = 0;
  memcpy(deep + n, "DEEP", 4);
  n += 4;
  deep[n++] = 0x00;
  deep[n++] = 0xa4;
  for (int i = 0; i < 200; i++) deep[n++] = 0x72;
  deep[n++] = 0x01;
  for (int i = 0; i < 200; i++) {
    deep[n++] = 0x01;
    deep[n++] = 0x00;
  }
  deep[1] = (u8)(0x40 | ((n - 1) & 0xf));
  deep[2] = (u8)((n - 1) >> 4);

  const struct aml_case cases[] = {
      {"counting loop", aml_count, sizeof(aml_count), AE_OK, "CNT_", AE_OK, 10},
      {"endless While", aml_loop, sizeof(aml_loop), AE_OK, "LOOP", AE_AML_LOOP_TIMEOUT, 0},
      {"endless recursion", aml_recurse, sizeof(aml_recurse), AE_OK, "RECR", AE_AML_TOO_DEEP, 0},
      {"nesting without end", deep, n, AE_OK, "DEEP", AE_AML_TOO_DEEP, 0},
      {"package length past the end", aml_long_scope, sizeof(aml_long_scope), AE_AML_BAD_LENGTH, nullptr, 0, 0},
      {"bad opcode after a device", aml_bad_after_device, sizeof(aml_bad_after_device), AE_AML_BAD_OPCODE,
       nullptr, 0, 0},
      {"buffer field past the buffer", aml_field_past_end, sizeof(aml_field_past_end), AE_AML_BUFFER_LIMIT,
       nullptr, 0, 0},
      {"index past the package", aml_index_past_end, sizeof(aml_index_past_end), AE_OK, "IDX_",
       AE_AML_PACKAGE_LIMIT, 0},
      {"divide by zero", aml_divide_zero, sizeof(aml_divide_zero), AE_OK, "DIV0", AE_AML_DIVIDE_BY_ZERO, 0},
      // Tolerated as Integer 0 unless "acpi=strict".
      {"Local read before a store", aml_unset_local, sizeof(aml_unset_local), AE_OK, "UNIL",
       acpi_strict ? AE_AML_NO_OPERAND : AE_OK, 0},
      {"connection naming an integer", aml_connection_integer, sizeof(aml_connection_integer),
       AE_AML_OPERAND_TYPE, nullptr, 0, 0},
      {"inline connection", aml_connection_inline, sizeof(aml_connection_inline), AE_OK, "RDF_", AE_OK, 0},
      {"connection in a memory field", aml_connection_memory, sizeof(aml_connection_memory), AE_OK, "RF1_",
       AE_AML_REGION_LIMIT, 0},
  };
  u32 peak = 0;
  for (const auto &c : cases) {
    struct acpi_table_header *tb = make_table(c.aml, c.len);
    KT_ASSERT_TRUE(t, tb != nullptr);
    acpi_handle root;
    KT_ASSERT_EQ(t, acpi_ns_create_scratch(&root), AE_OK);
    u32 before = acpi_ns_node_count;
    acpi_interp_stack_peak = 0;
    acpi_status s = acpi_ns_load_into(root, tb);
    if (s != c.load) ktest_fail_msg(t, __FILE__, __LINE__, "%s: load gave 0x%x", c.what, s);
    if (s) KT_EXPECT_EQ(t, acpi_ns_node_count, before);
    if (!s && c.method) {
      acpi_handle m;
      KT_ASSERT_EQ(t, acpi_get_handle(root, c.method, &m), AE_OK);
      struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
      s = acpi_evaluate_object(m, nullptr, nullptr, &b);
      if (s != c.eval) ktest_fail_msg(t, __FILE__, __LINE__, "%s: evaluation gave 0x%x", c.what, s);
      if (!s) KT_EXPECT_EQ(t, ((union acpi_object *)b.pointer)->integer.value, c.value);
      kfree(b.pointer);
    }
    // However deep the byte code, the interpreter's stack stays small.
    KT_EXPECT_LT(t, acpi_interp_stack_peak, 3072u);
    if (acpi_interp_stack_peak > peak) peak = acpi_interp_stack_peak;
    acpi_ns_delete_scratch(root);
    kfree(tb);
  }
  ktest_note("deepest interpreter stack: %u bytes", peak);
}

namespace {
struct res_count {
  u32 records, ends, failed;
};
acpi_status count_res(struct acpi_resource *r, void *ctx) {
  struct res_count *c = (struct res_count *)ctx;
  c->records++;
  if (r->type == ACPI_RESOURCE_TYPE_END_TAG) c->ends++;
  return AE_OK;
}
acpi_status walk_device_res(acpi_handle h, u32, void *ctx, void **) {
  static const char *const names[] = {"_CRS", "_PRS"};
  for (const char *n : names) {
    acpi_handle m;
    if (acpi_get_handle(h, n, &m)) continue;
    struct res_count *c = (struct res_count *)ctx;
    u32 ends = c->ends;
    if (acpi_walk_resources(h, n, count_res, ctx) || c->ends != ends + 1) c->failed++;
  }
  return AE_OK;
}
struct irq_list {
  u32 n;
  u32 irq[16];
};
acpi_status collect_irqs(struct acpi_resource *r, void *ctx) {
  struct irq_list *l = (struct irq_list *)ctx;
  if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ)
    for (u32 i = 0; i < r->data.extended_irq.interrupt_count && l->n < 16; i++)
      l->irq[l->n++] = r->data.extended_irq.interrupts[i];
  if (r->type == ACPI_RESOURCE_TYPE_IRQ)
    for (u32 i = 0; i < r->data.irq.interrupt_count && l->n < 16; i++) l->irq[l->n++] = r->data.irq.interrupts[i];
  return AE_OK;
}
} // namespace

// Every _CRS and _PRS decodes to records ending in one end tag; the link
// devices offer the PCI interrupts, and the routing table names them.
static void t_resources_decode(struct ktest *t) {
  struct res_count c = {};
  KT_EXPECT_EQ(t, acpi_walk_namespace(ACPI_TYPE_DEVICE, nullptr, 64, walk_device_res, nullptr, &c, nullptr), AE_OK);
  KT_EXPECT_EQ(t, c.failed, 0u);
  KT_EXPECT_GE(t, c.ends, 5u);
  acpi_handle lnka;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LNKA", &lnka), AE_OK);
  struct irq_list l = {};
  KT_ASSERT_EQ(t, acpi_walk_resources(lnka, "_PRS", collect_irqs, &l), AE_OK);
  KT_ASSERT_EQ(t, l.n, 3u);
  KT_EXPECT_EQ(t, l.irq[0], 5u);
  KT_EXPECT_EQ(t, l.irq[1], 10u);
  KT_EXPECT_EQ(t, l.irq[2], 11u);
  acpi_handle pci0;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0", &pci0), AE_OK);
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_get_irq_routing_table(pci0, &b), AE_OK);
  struct acpi_pci_routing_table *r = (struct acpi_pci_routing_table *)b.pointer;
  u32 n = 0;
  for (; r[n].length; n++) {
    KT_EXPECT_TRUE(t, r[n].source_handle != nullptr);
    KT_EXPECT_EQ(t, strncmp(r[n].source, "\\_SB_.", 6), 0);
  }
  KT_EXPECT_GE(t, n, 4u);
  kfree(b.pointer);
  // Records back through _SRS: the extended form the link devices use.
  struct acpi_resource set[2] = {};
  set[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
  set[0].length = sizeof(set[0]);
  set[0].data.extended_irq.interrupt_count = 1;
  set[0].data.extended_irq.interrupts[0] = 11;
  set[1].type = ACPI_RESOURCE_TYPE_END_TAG;
  set[1].length = sizeof(set[1]);
  l = {};
  acpi_walk_resources(lnka, "_CRS", collect_irqs, &l);
  u32 before = l.n ? l.irq[0] : 0;
  struct acpi_buffer sb = {sizeof(set), set};
  KT_EXPECT_EQ(t, acpi_set_current_resources(lnka, &sb), AE_OK);
  l = {};
  KT_ASSERT_EQ(t, acpi_walk_resources(lnka, "_CRS", collect_irqs, &l), AE_OK);
  KT_EXPECT_EQ(t, l.n ? l.irq[0] : 0, 11u);
  if (before) {
    set[0].data.extended_irq.interrupts[0] = before;
    acpi_set_current_resources(lnka, &sb);
  }
}

// Crafted templates: a descriptor running past the buffer or too short for
// its type, and a template without an end tag, are refused.
static void t_resource_templates_checked(struct ktest *t) {
  static const struct {
    u8 bytes[16];
    u32 len;
    acpi_status want;
    u32 records;
  } cases[] = {
      {{0x22, 0x20, 0x0c, 0x79, 0x00}, 5, AE_OK, 2},                    // IRQ {5,10,11}
      {{0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01}, 7, AE_AML_BAD_LENGTH, 0},  // I/O cut short
      {{0x89, 0xff, 0x00, 0x01, 0x01, 0x0a, 0, 0, 0, 0x79, 0}, 11, AE_AML_BAD_LENGTH, 0},  // length past the end
      {{0x89, 0x06, 0x00, 0x01, 0x09, 0x0a, 0, 0, 0, 0x79, 0}, 11, AE_AML_BAD_LENGTH, 0},  // nine IRQs in one slot
      {{0x86, 0x03, 0x00, 0x01, 0x00, 0x00, 0x79, 0x00}, 8, AE_AML_BAD_LENGTH, 0},  // 32-bit memory, 3 bytes
      {{0x22, 0x20, 0x0c}, 3, AE_AML_BAD_LENGTH, 1},                    // no end tag
  };
  for (const auto &c : cases) {
    struct res_count rc = {};
    KT_EXPECT_EQ(t, acpi_walk_resource_buffer(c.bytes, c.len, count_res, &rc), c.want);
    KT_EXPECT_EQ(t, rc.records, c.records);
  }
}

namespace {

// A GPIO connection descriptor as the compiler lays it out: header, pin
// table, the controller's path (with its zero), no vendor data.
u32 gpio_descriptor(u8 *out, u8 type, u16 flags, u8 pin_config, const u16 *pins, u32 npins, const char *path) {
  u32 plen = (u32)strlen(path) + 1;
  u32 total = 23 + 2 * npins + plen;
  memset(out, 0, total);
  out[0] = 0x8c;
  out[1] = (u8)(total - 3);
  out[3] = 1;     // revision
  out[4] = type;  // 0 interrupt, 1 I/O
  out[5] = 1;     // consumer
  out[7] = (u8)flags;
  out[9] = pin_config;
  out[12] = 0x10;  // debounce 0x10 (hundredths of ms)
  out[14] = 23;    // pin table
  out[17] = (u8)(23 + 2 * npins);  // path
  out[19] = (u8)(total);           // vendor data (none)
  for (u32 i = 0; i < npins; i++) {
    out[23 + 2 * i] = (u8)pins[i];
    out[24 + 2 * i] = (u8)(pins[i] >> 8);
  }
  memcpy(out + 23 + 2 * npins, path, plen);
  return total;
}

struct gpio_seen {
  u32 gpios, serial, ends;
  struct acpi_resource_gpio g[2];
  u16 pins[2][4];
  char paths[2][16];
  struct acpi_resource_common_serialbus bus;
  char bus_path[16];
  u8 bus_data[8];
};
acpi_status collect_gpio(struct acpi_resource *r, void *ctx) {
  struct gpio_seen *s = (struct gpio_seen *)ctx;
  if (r->type == ACPI_RESOURCE_TYPE_GPIO && s->gpios < 2) {
    struct acpi_resource_gpio *g = &r->data.gpio;
    s->g[s->gpios] = *g;
    for (u32 i = 0; i < g->pin_table_length && i < 4; i++) s->pins[s->gpios][i] = acpi_gpio_pin(g, i);
    memcpy(s->paths[s->gpios], g->resource_source.string_ptr,
           g->resource_source.string_length < 15 ? g->resource_source.string_length : 15);
    s->gpios++;
  } else if (r->type == ACPI_RESOURCE_TYPE_SERIAL_BUS) {
    s->bus = r->data.common_serial_bus;
    memcpy(s->bus_path, s->bus.resource_source.string_ptr, s->bus.resource_source.string_length);
    memcpy(s->bus_data, s->bus.type_data, s->bus.type_data_length < 8 ? s->bus.type_data_length : 8);
    s->serial++;
  } else if (r->type == ACPI_RESOURCE_TYPE_END_TAG) {
    s->ends++;
  }
  return AE_OK;
}

}  // namespace

// GPIO and serial-bus connection descriptors: GpioInt (edge, active both,
// wake, pull-up) on pin 0x12, GpioIo (input only, two pins), an I2C
// connection; offsets that point outside or out of order are refused.
static void t_connection_descriptors(struct ktest *t) {
  static u8 buf[160];
  static const u16 int_pins[] = {0x12};
  static const u16 io_pins[] = {3, 300};
  u32 n = gpio_descriptor(buf, 0, 0x1 | 2 << 1 | 1 << 4, ACPI_PIN_CONFIG_PULLUP, int_pins, 1, "\\_SB.GPO0");
  n += gpio_descriptor(buf + n, 1, ACPI_IO_RESTRICT_INPUT | 1 << 3, ACPI_PIN_CONFIG_NOPULL, io_pins, 2, "^GPO1");
  // I2cSerialBusV2 (0x50, ControllerInitiated, 400000, AddressingMode7Bit, "\_SB.I2C0")
  static const u8 i2c[] = {0x8e, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x06, 0x00,
                           0x80, 0x1a, 0x06, 0x00, 0x50, 0x00, '\\', '_',  'S',  'B',  '.',  'I', '2', 'C', '0', 0};
  u8 *bus = buf + n;
  memcpy(bus, i2c, sizeof(i2c));
  bus[1] = (u8)(sizeof(i2c) - 3);
  n += sizeof(i2c);
  buf[n++] = 0x79;
  buf[n++] = 0;
  static struct gpio_seen seen;
  memset(&seen, 0, sizeof(seen));
  KT_ASSERT_EQ(t, acpi_walk_resource_buffer(buf, n, collect_gpio, &seen), AE_OK);
  KT_ASSERT_EQ(t, seen.gpios, 2u);
  const struct acpi_resource_gpio &gi = seen.g[0], &gio = seen.g[1];
  KT_EXPECT_EQ(t, gi.connection_type, ACPI_RESOURCE_GPIO_TYPE_INT);
  KT_EXPECT_EQ(t, gi.triggering, ACPI_EDGE_SENSITIVE);
  KT_EXPECT_EQ(t, gi.polarity, ACPI_ACTIVE_BOTH);
  KT_EXPECT_EQ(t, gi.wake_capable, 1);
  KT_EXPECT_EQ(t, gi.shareable, 0);
  KT_EXPECT_EQ(t, gi.pin_config, ACPI_PIN_CONFIG_PULLUP);
  KT_EXPECT_EQ(t, gi.debounce_timeout, 0x10);
  KT_EXPECT_EQ(t, gi.producer_consumer, ACPI_CONSUMER);
  KT_EXPECT_EQ(t, gi.pin_table_length, 1);
  KT_EXPECT_EQ(t, seen.pins[0][0], 0x12);
  KT_EXPECT_STREQ(t, seen.paths[0], "\\_SB.GPO0");
  KT_EXPECT_EQ(t, gio.connection_type, ACPI_RESOURCE_GPIO_TYPE_IO);
  KT_EXPECT_EQ(t, gio.io_restriction, ACPI_IO_RESTRICT_INPUT);
  KT_EXPECT_EQ(t, gio.shareable, 1);
  KT_EXPECT_EQ(t, gio.pin_table_length, 2);
  KT_EXPECT_EQ(t, seen.pins[1][1], 300);
  KT_EXPECT_STREQ(t, seen.paths[1], "^GPO1");
  KT_ASSERT_EQ(t, seen.serial, 1u);
  KT_EXPECT_EQ(t, seen.bus.type, 1);  // I2C
  KT_EXPECT_EQ(t, seen.bus.producer_consumer, ACPI_CONSUMER);
  KT_EXPECT_EQ(t, seen.bus.type_data_length, 6);
  KT_EXPECT_EQ(t, seen.bus_data[0] | seen.bus_data[1] << 8 | seen.bus_data[2] << 16, 400000);
  KT_EXPECT_EQ(t, seen.bus_data[4], 0x50);
  KT_EXPECT_STREQ(t, seen.bus_path, "\\_SB.I2C0");
  KT_EXPECT_EQ(t, seen.ends, 1u);

  // Broken offsets: the pin table inside the header, the path past the
  // descriptor, an odd pin-table span, a path without its zero, serial-bus
  // data past the end.
  static const struct {
    u32 at;  // byte of the first descriptor to change
    u8 value;
  } broken[] = {{14, 20}, {17, 200}, {17, 24}, {34, 'x'}};
  for (const auto &b : broken) {
    u32 len = gpio_descriptor(buf, 0, 1, 0, int_pins, 1, "\\_SB.GPO0");
    buf[len] = 0x79;
    buf[len + 1] = 0;
    buf[b.at] = b.value;
    memset(&seen, 0, sizeof(seen));
    if (!KT_EXPECT_EQ(t, acpi_walk_resource_buffer(buf, len + 2, collect_gpio, &seen), AE_AML_BAD_LENGTH))
      ktest_note("byte %u = %u", b.at, b.value);
    KT_EXPECT_EQ(t, seen.gpios, 0u);
  }
  memcpy(buf, i2c, sizeof(i2c));
  buf[1] = (u8)(sizeof(i2c) - 3);
  buf[10] = 40;  // type data longer than the descriptor
  buf[sizeof(i2c)] = 0x79;
  buf[sizeof(i2c) + 1] = 0;
  KT_EXPECT_EQ(t, acpi_walk_resource_buffer(buf, sizeof(i2c) + 2, collect_gpio, &seen), AE_AML_BAD_LENGTH);
}

namespace {
acpi_status count_dev(acpi_handle, u32, void *ctx, void **) {
  (*(u32 *)ctx)++;
  return AE_OK;
}
void data_key(acpi_handle, void *) {}
struct notified {
  u32 count;
  u32 values[4];
  acpi_handle node;
};
void on_notify(acpi_handle h, u32 value, void *ctx) {
  struct notified *n = (struct notified *)ctx;
  if (n->count < 4) n->values[n->count] = value;
  n->count++;
  n->node = h;
}
// Device (NTFY) {} and Method (KICK) { Notify (NTFY, 0x80); Notify (NTFY, 0x02) }
const u8 aml_notify[] = {0x5b, 0x82, 0x05, 'N', 'T', 'F', 'Y', 0x14, 0x14, 'K', 'I', 'C', 'K', 0x00,
                         0x86, 'N', 'T', 'F', 'Y', 0x0a, 0x80, 0x86, 'N', 'T', 'F', 'Y', 0x0a, 0x02};
} // namespace

// Identification, searches by id, attached data and notifications.
static void t_object_services(struct ktest *t) {
  // The root has no parent: AE_NULL_ENTRY, status 10.
  acpi_handle up;
  KT_EXPECT_EQ(t, acpi_get_parent(acpi_gbl_root_node, &up), 10u);
  acpi_handle pci0;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0", &pci0), AE_OK);
  struct acpi_device_info *info;
  KT_ASSERT_EQ(t, acpi_get_object_info(pci0, &info), AE_OK);
  KT_EXPECT_TRUE(t, (info->valid & (ACPI_VALID_HID | ACPI_VALID_ADR)) == (ACPI_VALID_HID | ACPI_VALID_ADR));
  KT_EXPECT_TRUE(t, !strcmp(info->hardware_id.string, "PNP0A03") || !strcmp(info->hardware_id.string, "PNP0A08"));
  KT_EXPECT_EQ(t, info->hardware_id.length, 8u);
  KT_EXPECT_EQ(t, info->address, 0ull);
  kfree(info);
  u32 links = 0;
  KT_EXPECT_EQ(t, acpi_get_devices("PNP0C0F", count_dev, &links, nullptr), AE_OK);
  KT_EXPECT_GE(t, links, 4u);

  int token = 0;
  void *got = nullptr;
  KT_EXPECT_EQ(t, acpi_attach_data(pci0, data_key, &token), AE_OK);
  KT_EXPECT_EQ(t, acpi_attach_data(pci0, data_key, &token), AE_ALREADY_EXISTS);
  KT_EXPECT_EQ(t, acpi_get_data(pci0, data_key, &got), AE_OK);
  KT_EXPECT_TRUE(t, got == &token);
  KT_EXPECT_EQ(t, acpi_detach_data(pci0, data_key), AE_OK);
  KT_EXPECT_EQ(t, acpi_get_data(pci0, data_key, &got), AE_NOT_FOUND);

  struct acpi_table_header *tb = make_table(aml_notify, sizeof(aml_notify));
  KT_ASSERT_TRUE(t, tb != nullptr);
  KT_ASSERT_EQ(t, acpi_load_table(tb), AE_OK);
  kfree(tb);
  acpi_handle dev;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\NTFY", &dev), AE_OK);
  struct notified own = {}, root = {};
  KT_ASSERT_EQ(t, acpi_install_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify, &own), AE_OK);
  KT_ASSERT_EQ(t, acpi_install_notify_handler(acpi_gbl_root_node, ACPI_SYSTEM_NOTIFY, on_notify, &root), AE_OK);
  KT_EXPECT_EQ(t, acpi_evaluate_object(nullptr, "\\KICK", nullptr, nullptr), AE_OK);
  for (int i = 0; i < 100 && (!READ_ONCE(own.count) || !READ_ONCE(root.count)); i++) msleep(10);
  KT_EXPECT_EQ(t, own.count, 1u);
  KT_EXPECT_EQ(t, own.values[0], 0x80u);
  KT_EXPECT_EQ(t, root.count, 1u);
  KT_EXPECT_EQ(t, root.values[0], 0x02u);
  KT_EXPECT_TRUE(t, root.node == dev);
  KT_EXPECT_EQ(t, acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify), AE_OK);
  KT_EXPECT_EQ(t, acpi_remove_notify_handler(acpi_gbl_root_node, ACPI_SYSTEM_NOTIFY, on_notify), AE_OK);
  KT_EXPECT_EQ(t, acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify), AE_NOT_EXIST);
}

// The script-assembled SSDT (booted with -acpitable): an endless _STA is
// stopped, an absent device says so and is left out of searches, _DEP
// names its suppliers, the lid's _PRW gives its GPE and state, and _OSC
// hands back the masked capabilities.
static void t_test_ssdt(struct ktest *t) {
  acpi_handle hang;
  if (acpi_get_handle(nullptr, "\\_SB.HANG", &hang)) {
    ktest_note("no test SSDT in this machine");
    return;
  }
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_EXPECT_EQ(t, acpi_evaluate_object(hang, "_STA", nullptr, &b), AE_AML_LOOP_TIMEOUT);
  b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, "\\_SB.ABSN._STA", nullptr, &b), AE_OK);
  KT_EXPECT_EQ(t, ((union acpi_object *)b.pointer)->integer.value, 0ull);
  kfree(b.pointer);
  u32 absent = 0;
  KT_EXPECT_EQ(t, acpi_get_devices("NOLV0002", count_dev, &absent, nullptr), AE_OK);
  KT_EXPECT_EQ(t, absent, 0u);
  static const struct {
    const char *path;
    u32 count;
  } deps[] = {{"\\_SB.DEP1._DEP", 2}, {"\\_SB.DEP2._DEP", 1}};
  for (const auto &d : deps) {
    b = {ACPI_ALLOCATE_BUFFER, nullptr};
    KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, d.path, nullptr, &b), AE_OK);
    union acpi_object *o = (union acpi_object *)b.pointer;
    KT_ASSERT_EQ(t, o->package.count, d.count);
    for (u32 i = 0; i < d.count; i++) {
      KT_EXPECT_EQ(t, o->package.elements[i].type, ACPI_TYPE_LOCAL_REFERENCE);
      KT_EXPECT_TRUE(t, o->package.elements[i].reference.handle != nullptr);
    }
    kfree(b.pointer);
  }
  b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, "\\_SB.LID0._PRW", nullptr, &b), AE_OK);
  union acpi_object *prw = (union acpi_object *)b.pointer;
  KT_ASSERT_EQ(t, prw->package.count, 2u);
  KT_EXPECT_EQ(t, prw->package.elements[0].integer.value, 0x0bull);
  KT_EXPECT_EQ(t, prw->package.elements[1].integer.value, 3ull);
  kfree(b.pointer);
  u8 uuid[16] = {0x6e, 0xb0, 0x11, 0x08, 0x27, 0x4a, 0xf9, 0x44, 0x8d, 0x60, 0x3c, 0xbb, 0xc2, 0x2e, 0x7b, 0x48};
  u32 caps[2] = {1, 0x208e};
  union acpi_object in[4];
  in[0].buffer = {ACPI_TYPE_BUFFER, sizeof(uuid), uuid};
  in[1].integer = {ACPI_TYPE_INTEGER, 1};
  in[2].integer = {ACPI_TYPE_INTEGER, 2};
  in[3].buffer = {ACPI_TYPE_BUFFER, sizeof(caps), (u8 *)caps};
  struct acpi_object_list args = {4, in};
  b = {ACPI_ALLOCATE_BUFFER, nullptr};
  KT_ASSERT_EQ(t, acpi_evaluate_object(nullptr, "\\_SB.OSC0._OSC", &args, &b), AE_OK);
  union acpi_object *r = (union acpi_object *)b.pointer;
  KT_ASSERT_EQ(t, r->type, ACPI_TYPE_BUFFER);
  KT_ASSERT_EQ(t, r->buffer.length, 8u);
  u32 w0, w1;
  memcpy(&w0, r->buffer.pointer, 4);
  memcpy(&w1, r->buffer.pointer + 4, 4);
  KT_EXPECT_EQ(t, w0, 0x11u);
  KT_EXPECT_EQ(t, w1, 0x208eu);
  KT_EXPECT_EQ(t, caps[0], 1u);  // the caller's buffer is its own
  kfree(b.pointer);
}

// Typed evaluation: integers, reference lists, and the wrong types refused.
static void t_evaluation_helpers(struct ktest *t) {
  acpi_handle lnka;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LNKA", &lnka), AE_OK);
  u64 sta = 0;
  KT_EXPECT_EQ(t, acpi_evaluate_integer(lnka, "_STA", nullptr, &sta), AE_OK);
  KT_EXPECT_NE(t, sta & 0x9, 0ull);
  KT_EXPECT_EQ(t, acpi_evaluate_integer(lnka, "_CRS", nullptr, &sta), AE_BAD_DATA);
  KT_EXPECT_EQ(t, acpi_evaluate_integer(lnka, "_STA", nullptr, nullptr), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_evaluate_integer(lnka, "_XYZ", nullptr, &sta), AE_NOT_FOUND);
  struct acpi_handle_list l;
  l.count = 7;
  // A buffer is no reference list; _PRT has more than ten entries.
  KT_EXPECT_EQ(t, acpi_evaluate_reference(lnka, "_CRS", nullptr, &l), AE_BAD_DATA);
  KT_EXPECT_EQ(t, l.count, 0u);
  l.count = 7;
  KT_EXPECT_EQ(t, acpi_evaluate_reference(nullptr, "\\_SB.PCI0._PRT", nullptr, &l), AE_NO_MEMORY);
  KT_EXPECT_EQ(t, l.count, 0u);
  KT_EXPECT_TRUE(t, acpi_has_method(lnka, "_SRS"));
  KT_EXPECT_FALSE(t, acpi_has_method(lnka, "_XYZ"));
  KT_EXPECT_TRUE(t, acpi_sleep_state_supported(5));
  // QEMU's debug port 0x402 is an operation region ("DBG_"): drivers are
  // kept off it while resources are enforced.
  KT_EXPECT_EQ(t, acpi_check_address_range(1, 0x402, 1, false), AE_ALREADY_EXISTS);
  KT_EXPECT_EQ(t, acpi_check_address_range(1, 0x400, 2, false), AE_OK);
  KT_EXPECT_EQ(t, acpi_check_region(0x400, 4, "test"), -EBUSY);
  KT_EXPECT_EQ(t, acpi_check_region(0x3f8, 8, "test"), 0);
  acpi_handle dep1;
  if (!acpi_get_handle(nullptr, "\\_SB.DEP1", &dep1)) {
    KT_EXPECT_EQ(t, acpi_evaluate_reference(dep1, "_DEP", nullptr, &l), AE_OK);
    KT_EXPECT_EQ(t, l.count, 2u);
  }
}

// GPE enable counts, masks and wake marks, seen in the GPE0 enable register.
static void t_gpe_controls(struct ktest *t) {
  u32 count = acpi_gbl_FADT.gpe0_block_length / 2 * 8;
  KT_ASSERT_GE(t, count, 8u);
  u32 n = count - 1, st = 0;
  auto enabled = [&]() {
    acpi_get_gpe_status(nullptr, n, &st);
    return (st & ACPI_EVENT_FLAG_ENABLED) != 0;
  };
  KT_EXPECT_EQ(t, acpi_enable_gpe(nullptr, count), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_disable_gpe(nullptr, n), AE_LIMIT);
  KT_ASSERT_EQ(t, acpi_enable_gpe(nullptr, n), AE_OK);
  KT_EXPECT_EQ(t, acpi_enable_gpe(nullptr, n), AE_OK);
  KT_EXPECT_TRUE(t, enabled());
  KT_EXPECT_EQ(t, acpi_mask_gpe(nullptr, n, true), AE_OK);
  KT_EXPECT_FALSE(t, enabled());
  KT_EXPECT_EQ(t, acpi_set_gpe(nullptr, n, ACPI_GPE_ENABLE), AE_OK);
  KT_EXPECT_FALSE(t, enabled());  // the mask wins
  KT_EXPECT_EQ(t, acpi_mask_gpe(nullptr, n, false), AE_OK);
  KT_EXPECT_TRUE(t, enabled());
  // Two enables need two disables.
  KT_EXPECT_EQ(t, acpi_disable_gpe(nullptr, n), AE_OK);
  KT_EXPECT_TRUE(t, enabled());
  KT_EXPECT_EQ(t, acpi_disable_gpe(nullptr, n), AE_OK);
  KT_EXPECT_FALSE(t, enabled());
  KT_EXPECT_EQ(t, acpi_set_gpe_wake_mask(nullptr, n, ACPI_GPE_ENABLE), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_mark_gpe_for_wake(nullptr, n), AE_OK);
  KT_EXPECT_EQ(t, acpi_set_gpe_wake_mask(nullptr, n, ACPI_GPE_ENABLE), AE_OK);
}

// Address-space handlers per scope on the test SSDT's space-7 regions: the
// nearest scope's handler serves a region, and _REG runs (counted in REGC,
// the last argument in REGA) when a handler comes and goes.
struct space_calls {
  u32 count;
  u64 address;
};
static struct space_calls root_calls, dev_calls;

static acpi_status root_space(u32, u64 address, u32, u64 *value, void *ctx, void *) {
  struct space_calls *c = (struct space_calls *)ctx;
  c->count++;
  c->address = address;
  *value = 0xa;
  return AE_OK;
}

static acpi_status dev_space(u32 fn, u64 address, u32 bits, u64 *value, void *ctx, void *) {
  root_space(fn, address, bits, value, ctx, nullptr);
  *value = 0xb;
  return AE_OK;
}

static void t_space_handlers_per_scope(struct ktest *t) {
  acpi_handle d0, d1, f0;
  if (acpi_get_handle(nullptr, "\\_SB.RGD0", &d0)) return;  // the test SSDT only
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.RGD1", &d1), AE_OK);
  KT_ASSERT_EQ(t, acpi_get_handle(d0, "RGF0", &f0), AE_OK);
  auto regs = [&](acpi_handle d, u64 count, u64 last) {
    u64 c = 99, a = 99;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(d, "REGC", nullptr, &c), AE_OK);
    KT_EXPECT_EQ(t, acpi_evaluate_integer(d, "REGA", nullptr, &a), AE_OK);
    KT_EXPECT_EQ(t, c, count);
    KT_EXPECT_EQ(t, a, last);
  };
  // Which handler a field read reached, and the address it got.
  auto read = [&](const char *path, u64 value, struct space_calls *by, u64 address) {
    u32 before = by->count;
    u64 v = 0;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, path, nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, v, value);
    KT_EXPECT_EQ(t, by->count, before + 1);
    KT_EXPECT_EQ(t, by->address, address);
  };
  regs(d0, 0, 0xff);
  KT_EXPECT_EQ(t, acpi_install_address_space_handler(d1, 7, dev_space, nullptr, &dev_calls), AE_OK);
  regs(d1, 1, 1);
  regs(d0, 0, 0xff);
  KT_EXPECT_EQ(t, acpi_install_address_space_handler(nullptr, 7, root_space, nullptr, &root_calls), AE_OK);
  regs(d0, 1, 1);
  regs(d1, 1, 1);  // already connected through the device's handler
  KT_EXPECT_EQ(t, acpi_install_address_space_handler(d1, 7, root_space, nullptr, nullptr), AE_ALREADY_EXISTS);
  KT_EXPECT_EQ(t, acpi_install_address_space_handler(f0, 7, root_space, nullptr, nullptr), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_install_address_space_handler(d0, ACPI_NUM_ADR_SPACES, root_space, nullptr, nullptr),
               AE_BAD_PARAMETER);
  read("\\_SB.RGD0.RGF0", 0xa, &root_calls, 0x10);
  read("\\_SB.RGD1.RGF1", 0xb, &dev_calls, 0x20);
  read("\\_SB.RGD1.RGD2.RGF2", 0xb, &dev_calls, 0x30);  // a scope without one: the device's above it
  KT_EXPECT_EQ(t, acpi_remove_address_space_handler(d1, 7, root_space), AE_NOT_EXIST);
  KT_EXPECT_EQ(t, acpi_remove_address_space_handler(d1, 7, dev_space), AE_OK);
  regs(d1, 2, 0);
  regs(d0, 1, 1);
  // The root's handler serves it now, connected again at the first access.
  read("\\_SB.RGD1.RGF1", 0xa, &root_calls, 0x20);
  regs(d1, 3, 1);
  KT_EXPECT_EQ(t, acpi_remove_address_space_handler(nullptr, 7, root_space), AE_OK);
  regs(d0, 2, 0);
  regs(d1, 4, 0);
  u64 v;
  KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, "\\_SB.RGD0.RGF0", nullptr, &v), AE_NO_HANDLER);
  KT_EXPECT_EQ(t, acpi_remove_address_space_handler(nullptr, 7, root_space), AE_NOT_EXIST);
}

// "acpi_no_static_ssdt": the secondary table QEMU was given stays out of
// the namespace.
static void t_static_ssdt_switch(struct ktest *t) {
  if (!strstr(boot_cmdline, "acpi_no_static_ssdt")) return ktest_note("static SSDTs installed");
  acpi_handle h;
  KT_EXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB.HANG", &h), AE_NOT_FOUND);
}

static const struct ktest_case acpi_interp_cases[] = {
    KTEST_CASE(t_dsdt_devices_evaluate),
    KTEST_CASE(t_acpi_mode_and_osi),
    KTEST_CASE(t_prt_routes),
    KTEST_CASE(t_link_srs_reaches_bridge),
    KTEST_CASE(t_mutated_dsdt_copies),
    KTEST_CASE(t_crafted_byte_code),
    KTEST_CASE(t_resources_decode),
    KTEST_CASE(t_resource_templates_checked),
    KTEST_CASE(t_connection_descriptors),
    KTEST_CASE(t_object_services),
    KTEST_CASE(t_test_ssdt),
    KTEST_CASE(t_evaluation_helpers),
    KTEST_CASE(t_gpe_controls),
    KTEST_CASE(t_space_handlers_per_scope),
    KTEST_CASE(t_static_ssdt_switch),
};
KTEST_SUITE(acpi_interp, acpi_interp_cases);
KTEST_CONFIG(acpi_interp, "q35", "-M q35", "");
KTEST_CONFIG(acpi_interp, "ssdt", "-acpitable file=@BUILD@/acpi-test-ssdt.aml", "");
KTEST_CONFIG(acpi_interp, "q35-ssdt", "-M q35 -acpitable file=@BUILD@/acpi-test-ssdt.aml", "");
KTEST_CONFIG(acpi_interp, "nossdt", "-acpitable file=@BUILD@/acpi-test-ssdt.aml", "acpi_no_static_ssdt");

// Under "acpi=strict" the interpreter holds firmware to the rules.
static const struct ktest_case acpi_strict_cases[] = {
    KTEST_CASE(t_crafted_byte_code),
};
KTEST_SUITE_CONFIGURED(acpi_strict, acpi_strict_cases);
KTEST_CONFIG(acpi_strict, "pc", "", "acpi=strict");

// Loading the DSDT and evaluating the root bridge's _PRT, beside copying
// the DSDT.  Not run by default: boot with "ktest=bench_acpi".
static void t_bench_acpi(struct ktest *t) {
  struct acpi_table_header *d = dsdt_copy();
  KT_ASSERT_TRUE(t, d != nullptr);
  void *buf = kmalloc(d->length, GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  const u32 rounds = 50;
  u64 c0 = ktest_cycles();
  for (u32 i = 0; i < rounds; i++) {
    memcpy(buf, d, d->length);
    __asm__ __volatile__("" ::"r"(buf) : "memory");
  }
  u64 copy = ktest_cycles() - c0;
  u64 load = 0;
  for (u32 i = 0; i < rounds; i++) {
    acpi_handle root;
    KT_ASSERT_EQ(t, acpi_ns_create_scratch(&root), AE_OK);
    c0 = ktest_cycles();
    KT_EXPECT_EQ(t, acpi_ns_load_into(root, d), AE_OK);
    load += ktest_cycles() - c0;
    acpi_ns_delete_scratch(root);
  }
  ktest_bench_note_vs(rounds, load, rounds, copy, "memcpy of the DSDT", "bench_acpi: load the DSDT");
  acpi_handle prt;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0._PRT", &prt), AE_OK);
  c0 = ktest_cycles();
  for (u32 i = 0; i < rounds; i++) {
    struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_evaluate_object(prt, nullptr, nullptr, &b);
    kfree(b.pointer);
  }
  u64 ev = ktest_cycles() - c0;
  ktest_bench_note_vs(rounds, ev, rounds, copy, "memcpy of the DSDT", "bench_acpi: evaluate \\_SB.PCI0._PRT");
  kfree(buf);
  kfree(d);
}

static const struct ktest_case bench_acpi_cases[] = {
    KTEST_CASE(t_bench_acpi),
};
KTEST_SUITE_CONFIGURED(bench_acpi, bench_acpi_cases);

// The power button (QEMU's system_powerdown, pressed by the runner once the
// ready line shows) reaches, through the SCI, the notify operation of the
// driver bound to the fixed power button's device as event 0x100.
static volatile int power_button_presses;
static volatile u32 power_button_event;
static u32 power_button(void *) { return ACPI_INTERRUPT_HANDLED; }
static int power_button_add(struct acpi_device *) { return 0; }
static void power_button_notify(struct acpi_device *, u32 event) {
  power_button_event = event;
  power_button_presses++;
}
static const struct acpi_device_id power_button_ids[] = {{"KRVPWRBN", 0, 0, 0}, {"", 0, 0, 0}};
static struct acpi_driver power_button_driver = {
    "test-power-button", "button", power_button_ids, 0, power_button_add, nullptr, power_button_notify, {}, nullptr,
};

static void t_power_button_event(struct ktest *t) {
  KT_ASSERT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button, nullptr), AE_OK);
  KT_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button, nullptr),
               AE_ALREADY_EXISTS);
  KT_EXPECT_EQ(t, acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button), AE_OK);
  KT_ASSERT_EQ(t, acpi_bus_register_driver(&power_button_driver), 0);
  // The bound driver holds the fixed event now.
  KT_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button, nullptr),
               AE_ALREADY_EXISTS);
  ktest_note("acpi_powerbtn: ready");
  for (int i = 0; i < 1000 && !power_button_presses; i++) msleep(10);
  KT_EXPECT_GE(t, power_button_presses, 1);
  KT_EXPECT_EQ(t, power_button_event, 0x100u);
  u32 status = 0;
  KT_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &status), AE_OK);
  KT_EXPECT_EQ(t, status & ACPI_EVENT_FLAG_STATUS_SET, 0u);
  acpi_bus_unregister_driver(&power_button_driver);
  KT_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button, nullptr), AE_OK);
  KT_EXPECT_EQ(t, acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button), AE_OK);
}

static const struct ktest_case acpi_powerbtn_cases[] = {
    KTEST_CASE(t_power_button_event),
};
KTEST_SUITE_CONFIGURED(acpi_powerbtn, acpi_powerbtn_cases);

// S5 ends the machine: QEMU leaves once the sleep registers are written.
static void t_power_off(struct ktest *) {
  acpi_power_off_prepare();
  acpi_power_off();
}

static const struct ktest_case acpi_s5_cases[] = {
    KTEST_CASE(t_power_off),
};
KTEST_SUITE_CONFIGURED(acpi_s5, acpi_s5_cases);
