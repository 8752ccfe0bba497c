// The ACPI binding on the I2C tests' SSDT: model adapters given the
// controllers' nodes, the clients their registration makes (the first
// connection of a device, ten-bit, "KRVVIDEO" never), the bus speed with
// the "MSSL1680" fix, a client from a later connection, the interrupt, and
// the GenericSerialBus region of a controller through which the table's
// methods read and write a model client.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "i2c_model.h"

namespace {

struct acpi_device *node(const char *path) {
  acpi_handle h = nullptr;
  struct acpi_device *adev = nullptr;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

struct i2c_model bus0, bus1;

int add_on(struct i2c_model *m, const char *path, int number) {
  memset(m, 0, sizeof(*m));
  struct acpi_device *adev = node(path);
  if (!adev) return -ENODEV;
  acpi_companion_set(&m->adap.dev, adev);
  return i2c_model_add(m, path, number, false);
}

struct i2c_client *client_named(const char *name) {
  struct device *dev = bus_find_device_by_name(&i2c_bus_type, nullptr, name);
  if (!dev) return nullptr;
  put_device(dev);
  return i2c_verify_client(dev);
}

void t_enumeration(struct ktest *t) {
  KT_ASSERT_EQ(t, add_on(&bus0, "\\_SB.I2C0", 110), 0);
  static const struct {
    const char *name;
    bool made;
    u16 address, flags;
  } cases[] = {
      {"i2c-NLV0197:00", true, 0x4c, 0},  // the first of its two connections
      {"i2c-NLV0198:00", true, 0x123, I2C_CF_TENBIT},
      {"i2c-KRVVIDEO:00", false, 0, 0},
      {"i2c-MSSL1680:00", false, 0, 0},   // on the other controller
  };
  for (const auto &c : cases) {
    struct i2c_client *client = client_named(c.name);
    if (!KT_EXPECT_EQ(t, client != nullptr, c.made)) ktest_note("client %s", c.name);
    if (!client) continue;
    KT_EXPECT_EQ(t, client->address, c.address);
    KT_EXPECT_EQ(t, client->flags, c.flags);
    KT_EXPECT_TRUE(t, client->adapter == &bus0.adap);
    KT_EXPECT_TRUE(t, client->name[0] != 0);  // the ACPI modalias
    KT_EXPECT_TRUE(t, acpi_companion(&client->dev) != nullptr);
  }
  // The interrupt of the device's resources.
  struct i2c_client *tmp = client_named("i2c-NLV0197:00");
  KT_ASSERT_TRUE(t, tmp != nullptr);
  KT_EXPECT_GT(t, i2c_acpi_get_irq(tmp), 0);
  struct i2c_client *ten = client_named("i2c-NLV0198:00");
  KT_ASSERT_TRUE(t, ten != nullptr);
  KT_EXPECT_LT(t, i2c_acpi_get_irq(ten), 0);  // none
  // The second connection of TMP0, once the first client is gone.
  struct acpi_device *tmp0 = acpi_companion(&tmp->dev);
  i2c_unregister_device(tmp);
  KT_EXPECT_EQ(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
  struct i2c_board_record rec = {};
  strscpy(rec.type, "nlv-second", sizeof(rec.type));  // the caller's, kept
  struct device holder = {};
  device_initialize(&holder);
  holder.release = [](struct device *) {};
  acpi_companion_set(&holder, tmp0);
  struct i2c_client *second = i2c_acpi_new_device(&holder, 1, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(second));
  KT_EXPECT_EQ(t, second->address, 0x4du);
  KT_EXPECT_TRUE(t, second->adapter == &bus0.adap);
  KT_EXPECT_STREQ(t, second->name, "nlv-second");
  struct i2c_board_record none = {};
  struct i2c_client *third = i2c_acpi_new_device(&holder, 2, &none);
  KT_EXPECT_EQ(t, PTR_ERR(third), (long)-EADDRNOTAVAIL);  // no third connection
  put_device(&holder);
  i2c_del_adapter(&bus0.adap);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0198:00") == nullptr);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0197:00") == nullptr);
}

void t_bus_speed(struct ktest *t) {
  KT_ASSERT_EQ(t, add_on(&bus0, "\\_SB.I2C0", 111), 0);
  KT_ASSERT_EQ(t, add_on(&bus1, "\\_SB.I2C1", 112), 0);
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&bus0.adap.dev), 100000u);  // 400 and 100 kHz devices
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&bus1.adap.dev), 400000u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("[Firmware Bug]: DSDT uses known not-working I2C bus speed 100000, forcing it to 400000"));
  KT_EXPECT_TRUE(t, client_named("i2c-MSSL1680:00") != nullptr);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0199:00") != nullptr);
  struct device plain = {};
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&plain), 0u);  // no companion
  i2c_del_adapter(&bus1.adap);
  i2c_del_adapter(&bus0.adap);
}

// A rescan tells the bus of a device again: the client comes back while its
// adapter is there, and nothing happens without one.
void t_reconfiguration(struct ktest *t) {
  KT_ASSERT_EQ(t, add_on(&bus0, "\\_SB.I2C0", 113), 0);
  struct acpi_device *tmp0 = node("\\_SB.TMP0");
  KT_ASSERT_TRUE(t, tmp0 != nullptr);
  struct i2c_client *client = client_named("i2c-NLV0197:00");
  KT_ASSERT_TRUE(t, client != nullptr);
  i2c_unregister_device(client);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0197:00") == nullptr);
  KT_EXPECT_EQ(t, acpi_bus_scan(tmp0->handle), 0);
  client = client_named("i2c-NLV0197:00");
  KT_ASSERT_TRUE(t, client != nullptr);
  KT_EXPECT_TRUE(t, client->adapter == &bus0.adap);
  KT_EXPECT_NE(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
  i2c_del_adapter(&bus0.adap);
  KT_EXPECT_EQ(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
  KT_EXPECT_EQ(t, acpi_bus_scan(tmp0->handle), 0);
  KT_EXPECT_TRUE(t, client_named("i2c-NLV0197:00") == nullptr);
  KT_EXPECT_EQ(t, tmp0->flags & ACPI_DEV_VISITED, 0u);
}

// Evaluates a method of I2C2 (with a buffer argument when `arg`): the
// status, and the buffer it returns in `out` (at most `size` bytes; the
// length in *len).
acpi_status call(const char *method, const u8 *arg, u32 arg_len, u8 *out, u32 size, u32 *len) {
  acpi_handle h = nullptr;
  char path[32];
  snprintf(path, sizeof(path), "\\_SB.I2C2.%s", method);
  if (acpi_get_handle(nullptr, path, &h)) return AE_NOT_FOUND;
  union acpi_object a;
  a.type = ACPI_TYPE_BUFFER;
  a.buffer.length = arg_len;
  a.buffer.pointer = const_cast<u8 *>(arg);
  struct acpi_object_list args = {1, &a};
  struct acpi_buffer result = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status st = acpi_evaluate_object(h, nullptr, arg ? &args : nullptr, &result);
  *len = 0;
  if (st) return st;
  auto *o = static_cast<union acpi_object *>(result.pointer);
  if (o && o->type == ACPI_TYPE_BUFFER) {
    *len = o->buffer.length;
    memcpy(out, o->buffer.pointer, o->buffer.length < size ? o->buffer.length : size);
  } else {
    st = AE_TYPE;
  }
  kfree(result.pointer);
  return st;
}

struct i2c_model bus2;

// What the interpreter hands a GenericSerialBus handler for each field.
struct recording_context {
  struct acpi_connection_info connection;
  u32 function, bits;
  u64 address;
  u8 access_length;
  bool connected;
} rec_ctx;

acpi_status recording_handler(u32 function, u64 address, u32 bits, u64 *value, void *context, void *) {
  auto *c = static_cast<struct recording_context *>(context);
  c->function = function;
  c->address = address;
  c->bits = bits;
  c->access_length = c->connection.access_length;
  c->connected = c->connection.connection != nullptr && c->connection.length > 12;
  reinterpret_cast<u8 *>(value)[0] = 0x12;  // the outcome the method sees
  return AE_OK;
}

// The fields' protocols as the interpreter passes them: the attribute and
// read or write in the function, the command in the address, the data
// buffer's size by protocol, the byte count of AttribBytes and of the
// extended AccessAs, the buffer a write gives back.
void t_region_buffers(struct ktest *t) {
  struct acpi_device *ctl = node("\\_SB.I2C2");
  KT_ASSERT_TRUE(t, ctl != nullptr);
  memset(&rec_ctx, 0, sizeof(rec_ctx));
  KT_ASSERT_EQ(t, acpi_install_address_space_handler(ctl->handle, ACPI_ADR_SPACE_GSBUS, recording_handler, nullptr,
                                                     &rec_ctx),
               AE_OK);
  static const struct {
    const char *method;
    u32 function;
    u64 address;
    u32 len;
    u8 access_length;
  } cases[] = {
      {"GRB", 0x60000, 0x05, 3, 0}, {"GRW", 0x80000, 0x10, 4, 0}, {"GRK", 0xa0000, 0x20, 34, 0},
      {"GRS", 0x40000, 0x21, 3, 0}, {"GRM", 0xb0000, 0x40, 6, 4}, {"GQK", 0x20000, 0x41, 2, 0},
      {"GRR", 0xe0000, 0x42, 5, 3}, {"GRP", 0xc0000, 0x43, 4, 0}, {"GRC", 0xd0000, 0x44, 34, 0},
      {"GRX", 0xf0000, 0x45, 4, 2}, {"GFL", 0x60000, 0x50, 3, 0},
  };
  u8 out[40];
  u32 len;
  for (const auto &c : cases) {
    rec_ctx.function = 0xffffffffu;
    KT_EXPECT_EQ(t, call(c.method, nullptr, 0, out, sizeof(out), &len), AE_OK);
    if (!KT_EXPECT_EQ(t, rec_ctx.function, c.function)) ktest_note("%s", c.method);
    KT_EXPECT_EQ(t, rec_ctx.address, c.address);
    KT_EXPECT_EQ(t, rec_ctx.bits, 8u);
    KT_EXPECT_EQ(t, rec_ctx.access_length, c.access_length);
    KT_EXPECT_TRUE(t, rec_ctx.connected);
    KT_EXPECT_EQ(t, len, c.len);
    KT_EXPECT_EQ(t, out[0], 0x12);
  }
  static const u8 arg[] = {0, 1, 0x66, 0x99};  // longer than the byte protocol's buffer
  KT_EXPECT_EQ(t, call("GWB", arg, sizeof(arg), out, sizeof(out), &len), AE_OK);
  KT_EXPECT_EQ(t, rec_ctx.function, 0x60001u);
  KT_EXPECT_EQ(t, rec_ctx.address, 0x06u);
  KT_EXPECT_EQ(t, len, 3u);
  static const u8 back[] = {0x12, 1, 0x66};
  KT_EXPECT_MEMEQ(t, out, back, 3);
  KT_EXPECT_EQ(t, acpi_remove_address_space_handler(ctl->handle, ACPI_ADR_SPACE_GSBUS, recording_handler), AE_OK);
}

// The region of I2C2, served while a model adapter of that controller is
// registered: each protocol's data buffer as the methods read and write
// it, the failing read's status, the protocols refused.
void t_region(struct ktest *t) {
  struct acpi_device *ctl = node("\\_SB.I2C2");
  KT_ASSERT_TRUE(t, ctl != nullptr);
  // The controller's device, as its driver would have it.
  struct platform_device *pdev = platform_device_register_simple("kt-i2c2", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  acpi_companion_set(&pdev->dev, ctl);
  memset(&bus2, 0, sizeof(bus2));
  acpi_companion_set(&bus2.adap.dev, ctl);
  struct i2c_model_target *tg = &bus2.targets[0];
  tg->address = 0x4c;
  static const u8 regs[][2] = {{0x05, 0x5a}, {0x07, 0x77}, {0x10, 0x34}, {0x11, 0x12}, {0x20, 3},
                               {0x21, 0xa1}, {0x22, 0xa2}, {0x23, 0xa3}, {0x40, 1},    {0x41, 2},
                               {0x42, 3},    {0x43, 4}};
  for (const auto &r : regs) tg->regs[r[0]] = r[1];
  if (!KT_EXPECT_EQ(t, i2c_model_add(&bus2, "I2C2 model", 114, true, &pdev->dev), 0)) {
    platform_device_unregister(pdev);
    return;
  }
  KT_EXPECT_TRUE(t, client_named("i2c-NLV019A:00") != nullptr);
  KT_EXPECT_EQ(t, i2c_acpi_find_bus_speed(&pdev->dev), 400000u);  // SEN0's; the region's connections are no devices

  u8 out[40];
  u32 len;
  static const struct {
    const char *method;
    u32 len;
    u8 want[8];
  } reads[] = {
      {"GRB", 3, {0, 0, 0x5a}},                  // byte data at 5
      {"GRW", 4, {0, 0, 0x34, 0x12}},            // word data at 0x10
      {"GRK", 34, {0, 3, 0xa1, 0xa2, 0xa3, 0}},  // block data at 0x20: its count in the length byte
      {"GRM", 6, {0, 0, 1, 2, 3, 4}},            // four bytes after the command 0x40
      {"GFL", 3, {0xfa, 0, 0}},                  // no device at 0x4e: -6
  };
  for (const auto &r : reads) {
    KT_EXPECT_EQ(t, call(r.method, nullptr, 0, out, sizeof(out), &len), AE_OK);
    KT_EXPECT_EQ(t, len, r.len);
    if (!KT_EXPECT_MEMEQ(t, out, r.want, len < 6 ? len : 6)) ktest_note("%s", r.method);
  }
  // The four bytes went as two messages: the command, then the read.
  KT_EXPECT_EQ(t, bus2.last_count, 2);
  KT_EXPECT_EQ(t, bus2.log[0].length, 1);
  KT_EXPECT_EQ(t, bus2.log[0].data[0], 0x40);
  KT_EXPECT_EQ(t, bus2.log[1].length, 4);
  KT_EXPECT_EQ(t, bus2.log[1].flags & I2C_MF_READ, I2C_MF_READ);
  // A receive byte takes the byte at the device's register pointer.
  tg->pointer = 0x07;
  KT_EXPECT_EQ(t, call("GRS", nullptr, 0, out, sizeof(out), &len), AE_OK);
  KT_EXPECT_EQ(t, len, 3u);
  KT_EXPECT_EQ(t, out[2], 0x77);

  static const struct {
    const char *method;
    u8 arg[6];
    u32 arg_len;
    u8 reg;
    u8 want[4];
    u32 want_len;
  } writes[] = {
      {"GWB", {0, 1, 0x66}, 3, 0x06, {0x66}, 1},
      {"GWW", {0, 2, 0xcd, 0xab}, 4, 0x10, {0xcd, 0xab}, 2},
      {"GWK", {0, 2, 0x11, 0x22}, 4, 0x20, {2, 0x11, 0x22}, 3},  // count, then the bytes
      {"GWM", {0, 4, 9, 8, 7, 6}, 6, 0x40, {9, 8, 7, 6}, 4},
  };
  for (const auto &w : writes) {
    memset(out, 0xee, sizeof(out));
    KT_EXPECT_EQ(t, call(w.method, w.arg, w.arg_len, out, sizeof(out), &len), AE_OK);
    KT_EXPECT_TRUE(t, len >= 3);
    if (!KT_EXPECT_EQ(t, out[0], 0)) ktest_note("%s", w.method);  // the outcome in the returned buffer
    KT_EXPECT_MEMEQ(t, &tg->regs[w.reg], w.want, w.want_len);
  }
  // Protocols the handler does not serve fail the method.
  ktest_capture_buffer<1024> cap;
  cap.start();
  acpi_status quick = call("GQK", nullptr, 0, out, sizeof(out), &len);
  acpi_status raw = call("GRR", nullptr, 0, out, sizeof(out), &len);
  cap.stop();
  KT_EXPECT_EQ(t, quick, AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, raw, AE_BAD_PARAMETER);
  KT_EXPECT_TRUE(t, cap.has("protocol 0x02 not supported for client 0x4c"));
  KT_EXPECT_TRUE(t, cap.has("protocol 0x0e not supported for client 0x4c"));

  // With the adapter gone, no handler serves the region.
  i2c_del_adapter(&bus2.adap);
  KT_EXPECT_EQ(t, call("GRB", nullptr, 0, out, sizeof(out), &len), AE_NO_HANDLER);
  acpi_companion_set(&pdev->dev, nullptr);
  platform_device_unregister(pdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_enumeration),
    KTEST_CASE(t_bus_speed),
    KTEST_CASE(t_reconfiguration),
    KTEST_CASE(t_region_buffers),
    KTEST_CASE(t_region),
};

}  // namespace

KTEST_SUITE_CONFIGURED(i2c_acpi, cases);
KTEST_CONFIG(i2c_acpi, "ssdt", "-acpitable file=@BUILD@/i2c-test-ssdt.aml", "");
