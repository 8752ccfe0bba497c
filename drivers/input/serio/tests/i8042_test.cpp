// The i8042 driver's decisions: PnP data adopted or replaced, the self-test
// policy parameter against the machine tables, multiplexer error bytes and
// masked keyboard bytes in the debug log (through a model controller), and
// the wake-up mark of a started port.
#include "nolvo/kernel.h"
#include "nolvo/interrupt.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/i8042.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pnp.h"
#include "nolvo/string.h"
#include "../i8042_internal.h"

extern int console_loglevel;

namespace {

// The state the cases change, put back afterwards.
struct saved_state {
  unsigned long data_reg = i8042_data_reg, command_reg = i8042_command_reg;
  int kbd_irq = i8042_kbd_irq, aux_irq = i8042_aux_irq, reset = i8042_reset;
  bool noaux = i8042_noaux, nokbd = i8042_nokbd, nomux = i8042_nomux, bypass = i8042_bypass_aux_irq_test;
  bool noloop = i8042_noloop, notimeout = i8042_notimeout, dritek = i8042_dritek, kbdreset = i8042_kbdreset,
       defer = i8042_probe_defer;
  void restore() {
    i8042_data_reg = data_reg;
    i8042_command_reg = command_reg;
    i8042_kbd_irq = kbd_irq;
    i8042_aux_irq = aux_irq;
    i8042_reset = reset;
    i8042_noaux = noaux;
    i8042_nokbd = nokbd;
    i8042_nomux = nomux;
    i8042_bypass_aux_irq_test = bypass;
    i8042_noloop = noloop;
    i8042_notimeout = notimeout;
    i8042_dritek = dritek;
    i8042_kbdreset = kbdreset;
    i8042_probe_defer = defer;
  }
};

void t_pnp_ports(struct ktest *t) {
  saved_state s;
  i8042_noaux = false;
  // A data port in the default block but not the default: the default
  // serves, the data is unreliable, and no AUX interrupt does not mean no AUX.
  struct i8042_pnp_found found = {1, 0, "PS/2 keyboard", "", 0x62, 0x64, 1, 0};
  KT_EXPECT_TRUE(t, i8042_pnp_adopt(&found, false));
  KT_EXPECT_EQ(t, i8042_data_reg, 0x60ul);
  KT_EXPECT_FALSE(t, i8042_noaux);
  KT_EXPECT_EQ(t, i8042_aux_irq, 12);
  // Reliable data without an AUX interrupt: the AUX port is disabled.
  struct i8042_pnp_found good = {1, 0, "PS/2 keyboard", "", 0x60, 0x64, 1, 0};
  KT_EXPECT_TRUE(t, i8042_pnp_adopt(&good, false));
  KT_EXPECT_TRUE(t, i8042_noaux);
  s.restore();
}

// What a PnP probe records of a device: its name with its card's, and the
// firmware id text that the serio port carries.
void t_pnp_record(struct ktest *t) {
  static struct pnp_device dev;
  static struct pnp_card_record card;
  static struct pnp_id_entry second = {"PNP030b", nullptr}, first = {"PNP0303", &second};
  static const struct {
    const char *card, *name;
  } cases[] = {{"", "KBD"}, {"PS/2 Port", "KBD:PS/2 Port"}};
  for (const auto &c : cases) {
    memset(&dev, 0, sizeof(dev));
    memset(&card, 0, sizeof(card));
    strscpy(dev.name, "KBD", sizeof(dev.name));
    strscpy(card.name, c.card, sizeof(card.name));
    dev.card = &card;
    dev.id = &first;
    char name[I8042_PNP_NAME_LEN], fwid[I8042_FIRMWARE_ID_LEN];
    i8042_pnp_describe(&dev, name, fwid);
    KT_EXPECT_STREQ(t, name, c.name);
    KT_EXPECT_STREQ(t, fwid, "PNP: PNP0303 PNP030b");
  }
  // The ports made at boot carry the ids PnP found, and the keyboard port
  // its device's firmware node.
  struct serio *kbd = i8042_ports[I8042_KBD_PORT_NO].serio, *aux = i8042_ports[I8042_AUX_PORT_NO].serio;
  KT_ASSERT_TRUE(t, kbd != nullptr && aux != nullptr);
  KT_EXPECT_TRUE(t, !strncmp(kbd->firmware_id, "PNP: PNP03", 10));
  KT_EXPECT_TRUE(t, !strncmp(aux->firmware_id, "PNP: PNP0", 9));
  KT_EXPECT_TRUE(t, kbd->dev.fwnode != nullptr);
}

const struct dmi_system_id *matching[4];
bool table_matches(const struct dmi_system_id *table) {
  for (const auto *m : matching)
    if (m == table) return true;
  return false;
}

const struct kernel_param *find_param(const char *name) {
  for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
    if (!strcmp(kp->name, name)) return kp;
  return nullptr;
}

void t_machine_tables(struct ktest *t) {
  saved_state s;
  // In both the no-MUX and the force-MUX tables: multiplexing stays allowed.
  i8042_nomux = false;
  matching[0] = i8042_dmi_nomux_table;
  matching[1] = i8042_dmi_forcemux_table;
  matching[2] = i8042_dmi_noselftest_table;
  i8042_reset = I8042_RESET_ON_S2RAM;
  i8042_apply_machine_quirks(table_matches);
  KT_EXPECT_FALSE(t, i8042_nomux);
  KT_EXPECT_EQ(t, i8042_reset, (int)I8042_RESET_NEVER);
  s.restore();
  // "reset" without a value means always, and no table overrides it.
  const struct kernel_param *kp = find_param("i8042.reset");
  KT_ASSERT_TRUE(t, kp != nullptr);
  KT_EXPECT_EQ(t, kp->ops->set(nullptr, kp), 0);
  KT_EXPECT_EQ(t, i8042_reset, (int)I8042_RESET_ALWAYS);
  i8042_apply_machine_quirks(table_matches);
  KT_EXPECT_EQ(t, i8042_reset, (int)I8042_RESET_ALWAYS);
  KT_EXPECT_EQ(t, kp->ops->set("0", kp), 0);
  KT_EXPECT_EQ(t, i8042_reset, (int)I8042_RESET_NEVER);
  s.restore();
  for (auto &m : matching) m = nullptr;
}

// A model controller holding one byte with its status.
u8 model_status, model_data;
u8 model_read_status(void) { return model_status; }
u8 model_read_data(void) {
  model_status &= (u8)~I8042_STR_OBF;
  return model_data;
}
void model_write(u8) {}
const struct i8042_io_ops model_io = {model_read_status, model_read_data, model_write, model_write};

struct received {
  int byte = -1;
  unsigned int flags = 0;
} got;
irqreturn_t rec_interrupt(struct serio *, unsigned char byte, unsigned int flags) {
  got.byte = byte;
  got.flags = flags;
  return IRQ_CLAIMED;
}

// Runs the interrupt routine on the model with the real lines held off.
void deliver(u8 status, u8 data) {
  disable_irq((unsigned int)i8042_kbd_irq);
  disable_irq((unsigned int)i8042_aux_irq);
  const struct i8042_io_ops *real = i8042_io;
  i8042_io = &model_io;
  model_status = status;
  model_data = data;
  i8042_interrupt(0, nullptr);
  i8042_io = real;
  enable_irq((unsigned int)i8042_aux_irq);
  enable_irq((unsigned int)i8042_kbd_irq);
}

void t_mux_error_byte(struct ktest *t) {
  static struct serio port;
  static struct serio_port_driver drv;
  memset(&port, 0, sizeof(port));
  spin_lock_init(&port.lock);
  drv.interrupt = rec_interrupt;
  port.drv = &drv;
  struct i8042_port saved = i8042_ports[I8042_MUX_PORT_NO + 2];
  bool mux = i8042_mux_present;
  i8042_ports[I8042_MUX_PORT_NO + 2] = {&port, 12, true, true, 2};
  i8042_mux_present = true;
  got = {};
  // Status bits 6-7 name multiplexed port 2; data 0xff is a parity error.
  deliver(I8042_STR_OBF | I8042_STR_AUXDATA | I8042_STR_MUXERR | 0x80, 0xff);
  i8042_mux_present = mux;
  i8042_ports[I8042_MUX_PORT_NO + 2] = saved;
  KT_EXPECT_EQ(t, got.byte, 0xfe);
  KT_EXPECT_EQ(t, got.flags, (unsigned int)SERIO_PARITY);
}

bool swallow(unsigned char, unsigned char, struct serio *) { return true; }

void t_debug_masks_key_bytes(struct ktest *t) {
  KT_ASSERT_TRUE(t, i8042_ports[I8042_KBD_PORT_NO].driver_bound);
  bool debug = i8042_debug, unmask = i8042_unmask_kbd_data;
  KT_ASSERT_EQ(t, i8042_install_filter(swallow), 0);  // the keyboard driver sees nothing
  static const struct {
    bool unmask;
    const char *text;
  } cases[] = {{false, "** <- i8042 (interrupt, 0, 0)"}, {true, "1e <- i8042 (interrupt, 0, 0)"}};
  for (const auto &c : cases) {
    i8042_debug = true;
    i8042_unmask_kbd_data = c.unmask;
    static char text[512];
    struct ktest_capture cap;
    int level = console_loglevel;
    console_loglevel = 8;  // debug messages too
    ktest_capture_begin(&cap, text, sizeof(text));
    deliver(I8042_STR_OBF, 0x1e);
    ktest_capture_end(&cap);
    console_loglevel = level;
    i8042_debug = debug;
    i8042_unmask_kbd_data = unmask;
    KT_EXPECT_TRUE(t, strstr(text, c.text) != nullptr);
  }
  i8042_remove_filter(swallow);
}

// A model of the controller's command set: a queue of output bytes, the
// command byte, and a loopback that returns the wrong byte.
struct controller_model {
  u8 out[8];
  bool out_aux[8];
  unsigned int head, count;
  u8 ctr;
  u8 awaiting;  // the command whose parameter comes next
  unsigned int loops;
} cm;

void cm_push(u8 b, bool aux) {
  unsigned int i = (cm.head + cm.count++) % 8;
  cm.out[i] = b;
  cm.out_aux[i] = aux;
}
u8 cm_status(void) {
  if (!cm.count) return 0;
  return (u8)(I8042_STR_OBF | (cm.out_aux[cm.head] ? I8042_STR_AUXDATA : 0));
}
u8 cm_data(void) {
  if (!cm.count) return 0;
  u8 b = cm.out[cm.head];
  cm.head = (cm.head + 1) % 8;
  cm.count--;
  return b;
}
void cm_command(u8 c) {
  switch (c) {
    case 0x20: cm_push(cm.ctr, false); break;
    case 0x60: case 0xd3: cm.awaiting = c; break;
    case 0xa7: cm.ctr |= I8042_CTR_AUXDIS; break;
    case 0xa8: cm.ctr &= (u8)~I8042_CTR_AUXDIS; break;
    case 0xa9: cm_push(0x00, false); break;  // the interface test passes
  }
}
void cm_write_data(u8 b) {
  if (cm.awaiting == 0x60) cm.ctr = b;
  if (cm.awaiting == 0xd3) {
    cm.loops++;
    cm_push((u8)~b, true);  // the loopback mangles the byte
  }
  cm.awaiting = 0;
}
const struct i8042_io_ops controller_io = {cm_status, cm_data, cm_command, cm_write_data};

void t_aux_without_loopback(struct ktest *t) {
  saved_state s;
  u8 ctr = i8042_ctr;
  i8042_noloop = false;
  i8042_bypass_aux_irq_test = false;
  i8042_kbdreset = false;
  memset(&cm, 0, sizeof(cm));
  cm.ctr = i8042_ctr;
  disable_irq((unsigned int)i8042_kbd_irq);
  disable_irq((unsigned int)i8042_aux_irq);
  const struct i8042_io_ops *real = i8042_io;
  i8042_io = &controller_io;
  int ret = i8042_check_aux();
  i8042_io = real;
  enable_irq((unsigned int)i8042_aux_irq);
  enable_irq((unsigned int)i8042_kbd_irq);
  i8042_ctr = ctr;
  s.restore();
  // The AUX port counts as present, and no looped byte tested the interrupt.
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_EQ(t, cm.loops, 1u);
}

// The keyboard port, started at boot, is marked as able to wake the system.
void t_started_port_wakes(struct ktest *t) {
  struct serio *kbd = i8042_ports[I8042_KBD_PORT_NO].serio;
  KT_ASSERT_TRUE(t, kbd != nullptr);
  KT_EXPECT_TRUE(t, i8042_ports[I8042_KBD_PORT_NO].exists);
  KT_EXPECT_TRUE(t, kbd->dev.power.can_wakeup);
}

// Drivers needing raw controller access and platform code reach these.
void t_exports(struct ktest *t) {
  static const struct ktest_export i8042_exports[] = {
      KTEST_EXPORT(i8042_command),
      KTEST_EXPORT(i8042_lock_chip),
      KTEST_EXPORT(i8042_unlock_chip),
      KTEST_EXPORT(i8042_install_filter),
      KTEST_EXPORT(i8042_remove_filter),
  };
  ktest_expect_exported(t, i8042_exports);
}

const struct ktest_case i8042_cases[] = {
    KTEST_CASE(t_pnp_ports),
    KTEST_CASE(t_pnp_record),
    KTEST_CASE(t_machine_tables),
    KTEST_CASE(t_mux_error_byte),
    KTEST_CASE(t_debug_masks_key_bytes),
    KTEST_CASE(t_aux_without_loopback),
    KTEST_CASE(t_started_port_wakes),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(i8042, i8042_cases);
