// Finding the i8042 before it is probed: whether the platform has one, its
// ports and interrupts from the firmware's PnP description or the fixed PC
// addresses, the "i8042." parameters and the machines that need quirks.
#include "nolvo/kernel.h"
#include "nolvo/dmi.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/moduleparam.h"
#include "nolvo/panic.h"
#include "nolvo/platform_device.h"
#include "nolvo/pnp.h"
#include "nolvo/string.h"
#include "nolvo/errno.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/x86_init.h"
#include "i8042_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "i8042."

bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_probe_defer, i8042_direct, i8042_dumbkbd,
    i8042_noloop, i8042_notimeout, i8042_kbdreset, i8042_dritek, i8042_nopnp, i8042_debug, i8042_unmask_kbd_data;
int i8042_reset = I8042_RESET_ON_S2RAM;

module_param_named(nokbd, i8042_nokbd, bool, 0);
module_param_named(noaux, i8042_noaux, bool, 0);
module_param_named(nomux, i8042_nomux, bool, 0);
module_param_named(unlock, i8042_unlock, bool, 0);
module_param_named(probe_defer, i8042_probe_defer, bool, 0);
module_param_named(direct, i8042_direct, bool, 0);
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
module_param_named(noloop, i8042_noloop, bool, 0);
module_param_named(notimeout, i8042_notimeout, bool, 0);
module_param_named(kbdreset, i8042_kbdreset, bool, 0);
module_param_named(dritek, i8042_dritek, bool, 0);
module_param_named(nopnp, i8042_nopnp, bool, 0);
module_param_named(debug, i8042_debug, bool, 0600);
module_param_named(unmask_kbd_data, i8042_unmask_kbd_data, bool, 0600);

// "reset": no value or a true boolean means always, a false one never.
static int i8042_set_reset(const char *val, const struct kernel_param *kp) {
  int *mode = (int *)kp->arg;
  bool on = true;
  if (val) {
    int error = kstrtobool(val, &on);
    if (error) return error;
  }
  *mode = on ? I8042_RESET_ALWAYS : I8042_RESET_NEVER;
  return 0;
}

static const struct param_ops_table i8042_reset_ops = {KERNEL_PARAM_OPS_FL_NOARG, i8042_set_reset, nullptr, nullptr};
module_param_cb(reset, &i8042_reset_ops, &i8042_reset, 0);

unsigned long i8042_data_reg = 0x60, i8042_command_reg = 0x64;
int i8042_kbd_irq = 1, i8042_aux_irq = 12;
bool i8042_bypass_aux_irq_test;
char i8042_kbd_firmware_id[I8042_FIRMWARE_ID_LEN], i8042_aux_firmware_id[I8042_FIRMWARE_ID_LEN];
struct fwnode_handle *i8042_kbd_fwnode;

// ---- machine tables -----------------------------------------------------------------------------------------------

#define SYS(vendor, product) {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}
#define SYSV(vendor, product, version)                                         \
  {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product), \
   DMI_MATCH(DMI_PRODUCT_VERSION, version)}
#define VERSION_ONLY(vendor, version) {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_VERSION, version)}
#define BOARD(vendor, board) {DMI_MATCH(DMI_BOARD_VENDOR, vendor), DMI_MATCH(DMI_BOARD_NAME, board)}
#define BOARDV(vendor, board, version) \
  {DMI_MATCH(DMI_BOARD_VENDOR, vendor), DMI_MATCH(DMI_BOARD_NAME, board), DMI_MATCH(DMI_BOARD_VERSION, version)}
#define CHASSIS(type) {DMI_MATCH(DMI_CHASSIS_TYPE, type)}
#define SYS_CHASSIS(vendor, type) {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_CHASSIS_TYPE, type)}
#define ROW(...) {nullptr, nullptr, __VA_ARGS__, nullptr}
#define END {}

static const struct dmi_system_id i8042_dmi_nopnp_table[] = {
    ROW(BOARD("Intel Corporation", "D845PESV")),
    ROW(BOARD("Intel Corporation", "D54250WYK")),
    ROW(BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100")),
    ROW(BOARD("PK", "Grumpy_PK")),
    END,
};

static const struct dmi_system_id i8042_dmi_laptop_table[] = {
    ROW(CHASSIS("8")), ROW(CHASSIS("9")), ROW(CHASSIS("10")), ROW(CHASSIS("14")), END,
};

const struct dmi_system_id i8042_dmi_reset_table[] = {
    ROW(BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100")),
    ROW(BOARD("LG Electronics Inc.", "X110")),
    ROW(SYS("Acer", "AOA150")),
    ROW(SYS("Acer", "Aspire A114-31")),
    ROW(SYS("Acer", "Aspire A314-31")),
    ROW(SYS("Acer", "Aspire A315-31")),
    ROW(SYS("Acer", "Aspire ES1-132")),
    ROW(SYS("Acer", "Aspire ES1-332")),
    ROW(SYS("Acer", "Aspire ES1-432")),
    ROW(SYS("Acer", "TravelMate Spin B118-RN")),
    ROW(SYS("DIXONSXP", "Advent 4211")),
    ROW(SYS("MEDION", "E1210")),
    ROW(SYS("MEDION", "E122X")),
    ROW(SYS("VIOOO", "N10")),
    ROW(SYS("Dell Inc.", "Vostro 1320")),
    ROW(SYS("Dell Inc.", "Vostro 1520")),
    ROW(SYS("Dell Inc.", "Vostro 1720")),
    ROW(SYS("LENOVO", "20046")),
    ROW(VERSION_ONLY("LENOVO", "ThinkPad L460")),
    ROW(SYS("Notebook", "P65xRP")),
    ROW(SYS("LENOVO", "33474HU")),
    ROW(SYSV("Entroware", "Proteus", "EL07R4")),
    END,
};

const struct dmi_system_id i8042_dmi_noselftest_table[] = {
    ROW(SYS_CHASSIS("ASUSTeK COMPUTER INC.", "10")),
    ROW(SYS_CHASSIS("ASUSTeK COMPUTER INC.", "31")),
    END,
};

const struct dmi_system_id i8042_dmi_noloop_table[] = {
    ROW(BOARDV("RIOWORKS", "HDAMB", "Rev E")),
    ROW(BOARDV("ASUSTeK Computer Inc.", "G1S", "1.0")),
    ROW(BOARDV("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X")),
    ROW(SYS("ASUSTeK COMPUTER INC.", "X750LN")),
    ROW(SYSV("Compaq", "ProLiant", "8500")),
    ROW(SYSV("Compaq", "ProLiant", "DL760")),
    ROW(SYS("Dell Inc.", "Embedded Box PC 3000")),
    ROW(SYSV("OQO", "ZEPTO", "00")),
    ROW(SYSV("ULI", "EV4873", "5a")),
    ROW(SYSV("Microsoft Corporation", "Virtual Machine", "VS2005R2")),
    ROW(SYSV("Notebook", "MAM 2070", "5a")),
    ROW(SYSV("Medion", "Akoya E7225", "1.0")),
    ROW(SYSV("blue", "FB5601", "M606")),
    ROW(SYSV("GIGABYTE", "M912", "01")),
    ROW(BOARDV("Gigabyte Technology Co.,Ltd.", "M1022E", "1.02")),
    ROW(SYS("GIGABYTE", "Spring Peak")),
    ROW(SYS("GIGABYTE", "T1005")),
    ROW(SYS("GIGABYTE", "T1005M/P")),
    ROW(SYSV("Hewlett-Packard", "HP Pavilion dv9700", "Rev 1")),
    ROW(SYS("PEGATRON CORPORATION", "C15B")),
    ROW(SYS("ByteSpeed LLC", "ByteSpeed Laptop C15B")),
    END,
};

const struct dmi_system_id i8042_dmi_nomux_table[] = {
    ROW(SYS("FUJITSU", "P7010")),
    ROW(SYS("FUJITSU SIEMENS", "0000000000")),
    ROW(SYS("FUJITSU", "LifeBook P Series")),
    ROW(SYS("FUJITSU", "LifeBook S Series")),
    ROW(SYS("FUJITSU", "LifeBook S6230")),
    ROW(SYS("FUJITSU", "LIFEBOOK T725")),
    ROW(SYS("FUJITSU", "LIFEBOOK U745")),
    ROW(SYS("FUJITSU", "FMVLT70H")),
    ROW(SYS("FUJITSU SIEMENS", "LIFEBOOK T3010")),
    ROW(SYS("FUJITSU SIEMENS", "LIFEBOOK E4010")),
    ROW(SYS("FUJITSU SIEMENS", "AMILO Pro V2010")),
    ROW(SYS("FUJITSU SIEMENS", "AMILO PRO V2030")),
    ROW(SYS("Matsushita", "CF-29")),
    ROW(SYS("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)")),
    ROW(SYSV("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000")),
    ROW(SYS("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)")),
    ROW(SYS("TOSHIBA", "Satellite P10")),
    ROW(SYS("TOSHIBA", "EQUIUM A110")),
    ROW(SYS("TOSHIBA", "SATELLITE C850D")),
    ROW(SYS("ALIENWARE", "Sentia")),
    ROW(SYS("SHARP", "PC-MM20 Series")),
    ROW(SYS("Sony Corporation", "VGN-FS115B")),
    ROW(SYS("Sony Corporation", "VGN-FZ240E")),
    ROW({DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation"), DMI_MATCH(DMI_BOARD_NAME, "VAIO")}),
    ROW(SYS("Amoi Electronics CO.,LTD.", "M636/A737 platform")),
    ROW(SYS("LENOVO", "076804U")),
    ROW(SYS("LENOVO", "80UN")),
    ROW(SYS("Acer", "Aspire 1360")),
    ROW(SYS("Acer", "Aspire 5710")),
    ROW(SYS("Acer", "Aspire 7738")),
    ROW(SYS("Gericom", "N34AS6")),
    ROW(SYS("IBM", "2656")),
    ROW(SYS("Dell Inc.", "XPS M1530")),
    ROW(SYS("COMPAL", "HEL80I")),
    ROW(SYS("Dell Inc.", "Vostro1510")),
    ROW(SYSV("Acer", "Aspire 5536", "0100")),
    ROW(SYS("Dell Inc.", "Vostro V13")),
    ROW(SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC")),
    ROW(SYS("ASUSTeK COMPUTER INC.", "X450LCP")),
    ROW(SYS("Intel", "IC4I")),
    ROW(SYS("Notebook", "N24_25BU")),
    ROW(VERSION_ONLY("LENOVO", "Lenovo LaVie Z")),
    ROW(SYS("Acer", "Aspire 5738")),
    ROW(SYSV("Entroware", "Proteus", "EL07R4")),
    END,
};

const struct dmi_system_id i8042_dmi_forcemux_table[] = {
    ROW(SYS("Sony Corporation", "VGN-CS")),
    END,
};

static const struct dmi_system_id i8042_dmi_notimeout_table[] = {
    ROW(SYS("Dell Inc.", "Vostro V13")),
    ROW(SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC")),
    ROW(SYS("FUJITSU", "LIFEBOOK A544")),
    ROW(SYS("FUJITSU", "LIFEBOOK AH544")),
    ROW(SYS("FUJITSU", "LIFEBOOK T725")),
    ROW(SYS("FUJITSU", "LIFEBOOK U574")),
    ROW(SYS("FUJITSU", "LIFEBOOK UH544")),
    END,
};

static const struct dmi_system_id i8042_dmi_dritek_table[] = {
    ROW(SYS("Acer", "Aspire 5100")),      ROW(SYS("Acer", "Aspire 5610")),     ROW(SYS("Acer", "Aspire 5630")),
    ROW(SYS("Acer", "Aspire 5650")),      ROW(SYS("Acer", "Aspire 5680")),     ROW(SYS("Acer", "Aspire 5720")),
    ROW(SYS("Acer", "Aspire 9110")),      ROW(SYS("Acer", "TravelMate 660")),  ROW(SYS("Acer", "TravelMate 2490")),
    ROW(SYS("Acer", "TravelMate 4280")), END,
};

static const struct dmi_system_id i8042_dmi_kbdreset_table[] = {
    ROW(SYS("GIGABYTE", "P35V2")), ROW(SYS("GIGABYTE", "X3")), ROW(SYS("GIGABYTE", "P34")),
    ROW(SYS("GIGABYTE", "P57")),   ROW(SYS("XMG", "C504")),   END,
};

static const struct dmi_system_id i8042_dmi_probe_defer_table[] = {
    ROW(SYS("ASUSTeK COMPUTER INC.", "ZenBook UX425UA")),
    ROW(SYS("ASUSTeK COMPUTER INC.", "ZenBook UX325UA_UM325UA")),
    END,
};

void i8042_apply_machine_quirks(bool (*matches)(const struct dmi_system_id *table)) {
  if (i8042_reset == I8042_RESET_ON_S2RAM) {
    if (matches(i8042_dmi_reset_table)) i8042_reset = I8042_RESET_ALWAYS;
    if (matches(i8042_dmi_noselftest_table)) i8042_reset = I8042_RESET_NEVER;
  }
  if (matches(i8042_dmi_noloop_table)) i8042_noloop = true;
  if (matches(i8042_dmi_nomux_table)) i8042_nomux = true;
  if (matches(i8042_dmi_forcemux_table)) i8042_nomux = false;
  if (matches(i8042_dmi_notimeout_table)) i8042_notimeout = true;
  if (matches(i8042_dmi_dritek_table)) i8042_dritek = true;
  if (matches(i8042_dmi_kbdreset_table)) i8042_kbdreset = true;
  if (matches(i8042_dmi_probe_defer_table)) i8042_probe_defer = true;
}

static bool dmi_table_matches(const struct dmi_system_id *table) { return dmi_check_system(table) > 0; }

// ---- PnP ------------------------------------------------------------------------------------------------------------

// The PnP identities of keyboard controllers and of AUX controllers.
static const struct pnp_match_id i8042_pnp_kbd_ids[] = {
    {"PNP0300", 0}, {"PNP0301", 0}, {"PNP0302", 0}, {"PNP0303", 0}, {"PNP0304", 0}, {"PNP0305", 0},
    {"PNP0306", 0}, {"PNP0309", 0}, {"PNP030a", 0}, {"PNP030b", 0}, {"PNP0320", 0}, {"PNP0343", 0},
    {"PNP0344", 0}, {"PNP0345", 0}, {"CPQA0D7", 0}, {"", 0},
};
static const struct pnp_match_id i8042_pnp_aux_ids[] = {
    {"AUI0200", 0}, {"FJC6000", 0}, {"FJC6001", 0}, {"PNP0f03", 0}, {"PNP0f0b", 0}, {"PNP0f0e", 0},
    {"PNP0f12", 0}, {"PNP0f13", 0}, {"PNP0f19", 0}, {"PNP0f1c", 0}, {"SYN0801", 0}, {"", 0},
};

// What the two PnP drivers' probes record while they are registered.
static struct i8042_pnp_found *i8042_pnp_result;

// A port resource counts only when it is valid and one byte long.
static bool i8042_pnp_port(struct pnp_device *dev, unsigned int n, unsigned long *reg) {
  struct resource *r = pnp_get_resource(dev, IORESOURCE_IO, n);
  if (!r || (r->flags & IORESOURCE_DISABLED) || r->end != r->start) return false;
  *reg = r->start;
  return true;
}

void i8042_pnp_describe(struct pnp_device *dev, char *name, char *firmware_id) {
  // The device's name, then ":" and its card's name when it has one.
  strscpy(name, dev->name, I8042_PNP_NAME_LEN);
  if (dev->card && dev->card->name[0]) {
    strlcat(name, ":", I8042_PNP_NAME_LEN);
    strlcat(name, dev->card->name, I8042_PNP_NAME_LEN);
  }
  // "PNP:" and each of the device's identities after a space.
  strscpy(firmware_id, "PNP:", I8042_FIRMWARE_ID_LEN);
  for (const struct pnp_id_entry *id = dev->id; id; id = id->next) {
    strlcat(firmware_id, " ", I8042_FIRMWARE_ID_LEN);
    strlcat(firmware_id, id->id, I8042_FIRMWARE_ID_LEN);
  }
}

static int i8042_pnp_kbd_probe(struct pnp_device *dev, const struct pnp_match_id *) {
  struct i8042_pnp_found *f = i8042_pnp_result;
  if (!f) return -ENODEV;
  i8042_pnp_port(dev, 0, &f->data_reg);
  i8042_pnp_port(dev, 1, &f->command_reg);
  struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
  if (irq && !(irq->flags & IORESOURCE_DISABLED)) f->kbd_irq = (int)irq->start;
  i8042_pnp_describe(dev, f->kbd_name, i8042_kbd_firmware_id);
  // The keyboard may wake the system, and its firmware node is the port's.
  dev->dev.power.can_wakeup = true;
  dev->dev.power.should_wakeup = true;
  i8042_kbd_fwnode = dev->dev.fwnode;
  f->kbd_devices++;
  return 0;
}

static int i8042_pnp_aux_probe(struct pnp_device *dev, const struct pnp_match_id *) {
  struct i8042_pnp_found *f = i8042_pnp_result;
  if (!f) return -ENODEV;
  unsigned long reg;
  // The mouse side names ports only when the keyboard side did not.
  if (i8042_pnp_port(dev, 0, &reg) && !f->data_reg) f->data_reg = reg;
  if (i8042_pnp_port(dev, 1, &reg) && !f->command_reg) f->command_reg = reg;
  struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
  if (irq && !(irq->flags & IORESOURCE_DISABLED)) f->aux_irq = (int)irq->start;
  i8042_pnp_describe(dev, f->aux_name, i8042_aux_firmware_id);
  f->aux_devices++;
  return 0;
}

static struct pnp_device_driver i8042_pnp_kbd_driver = {
    .name = "i8042 kbd", .id_table = i8042_pnp_kbd_ids, .flags = 0, .probe = i8042_pnp_kbd_probe,
    .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr, .driver = {},
};
static struct pnp_device_driver i8042_pnp_aux_driver = {
    .name = "i8042 aux", .id_table = i8042_pnp_aux_ids, .flags = 0, .probe = i8042_pnp_aux_probe,
    .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr, .driver = {},
};
static bool i8042_pnp_kbd_registered, i8042_pnp_aux_registered;

static void i8042_pnp_exit(void) {
  if (i8042_pnp_kbd_registered) pnp_unregister_driver(&i8042_pnp_kbd_driver);
  if (i8042_pnp_aux_registered) pnp_unregister_driver(&i8042_pnp_aux_driver);
  i8042_pnp_kbd_registered = i8042_pnp_aux_registered = false;
}

// Binds the two PnP drivers; their probes fill `found`.
static void i8042_pnp_probe(struct i8042_pnp_found *found) {
  i8042_pnp_result = found;
  i8042_pnp_kbd_registered = !pnp_register_driver(&i8042_pnp_kbd_driver);
  i8042_pnp_aux_registered = !pnp_register_driver(&i8042_pnp_aux_driver);
  i8042_pnp_result = nullptr;
  if (!found->kbd_devices && !found->aux_devices) i8042_pnp_exit();
}

bool i8042_pnp_adopt(const struct i8042_pnp_found *found, bool laptop_chassis) {
  if (!found->kbd_devices && !found->aux_devices) {
    pr_info("i8042: PNP: No PS/2 controller found.\n");
    if (x86_platform.legacy_devices.kbd_controller != X86_LEGACY_I8042_EXPECTED_PRESENT) return false;
    pr_info("i8042: Probing ports directly.\n");
    return true;
  }
  bool both = found->kbd_devices && found->aux_devices;
  char kbd_irq[12] = "", aux_irq[12] = "";
  if (found->kbd_devices) snprintf(kbd_irq, sizeof(kbd_irq), "%d", found->kbd_irq);
  if (found->aux_devices) snprintf(aux_irq, sizeof(aux_irq), "%d", found->aux_irq);
  pr_info("i8042: PNP: PS/2 Controller [%s%s%s] at %#x,%#x irq %s%s%s\n", found->kbd_name, both ? "," : "",
          found->aux_name, (unsigned int)found->data_reg, (unsigned int)found->command_reg, kbd_irq,
          both ? "," : "", aux_irq);

  unsigned long data_reg = found->data_reg, command_reg = found->command_reg;
  int kbd = found->kbd_irq, aux = found->aux_irq;
  bool busted = false;
  // A port near the default that is not the default is taken as a firmware error.
  if (!data_reg || ((data_reg & ~0xful) == (i8042_data_reg & ~0xful) && data_reg != i8042_data_reg)) {
    pr_warn("i8042: PNP: PS/2 controller has invalid data port %#x; using default %#x\n", (unsigned int)data_reg,
            (unsigned int)i8042_data_reg);
    data_reg = i8042_data_reg;
    busted = true;
  }
  if (!command_reg ||
      ((command_reg & ~0xful) == (i8042_command_reg & ~0xful) && command_reg != i8042_command_reg)) {
    pr_warn("i8042: PNP: PS/2 controller has invalid command port %#x; using default %#x\n",
            (unsigned int)command_reg, (unsigned int)i8042_command_reg);
    command_reg = i8042_command_reg;
    busted = true;
  }
  if (!i8042_nokbd && !kbd) {
    pr_warn("i8042: PNP: PS/2 controller doesn't have KBD irq; using default %d\n", i8042_kbd_irq);
    kbd = i8042_kbd_irq;
    busted = true;
  }
  if (!i8042_noaux && !aux) {
    if (!busted && kbd) {
      pr_warn("i8042: PNP: PS/2 appears to have AUX port disabled, if this is incorrect please boot with "
              "i8042.nopnp\n");
      i8042_noaux = true;
    } else {
      pr_warn("i8042: PNP: PS/2 controller doesn't have AUX irq; using default %d\n", i8042_aux_irq);
      aux = i8042_aux_irq;
    }
  }
  i8042_data_reg = data_reg;
  i8042_command_reg = command_reg;
  i8042_kbd_irq = kbd;
  i8042_aux_irq = aux;
  i8042_bypass_aux_irq_test = !busted && laptop_chassis;
  return true;
}

// ---- start-up -------------------------------------------------------------------------------------------------------

static int i8042_init(void) {
  if (x86_platform.legacy_devices.kbd_controller == X86_LEGACY_I8042_PLATFORM_ABSENT) return 0;
  i8042_start_time = jiffies;
  if (i8042_nopnp || dmi_table_matches(i8042_dmi_nopnp_table)) {
    i8042_nopnp = true;
    pr_info("i8042: PNP detection disabled\n");
  } else {
    struct i8042_pnp_found found = {};
    i8042_pnp_probe(&found);
    if (!i8042_pnp_adopt(&found, dmi_table_matches(i8042_dmi_laptop_table))) return 0;
  }
  i8042_apply_machine_quirks(dmi_table_matches);

  {
    // The A20 line stays on, and firmware in system-management mode that
    // wants to see a command gets the null one.
    unsigned long flags;
    unsigned char a20_on = 0xdf;
    spin_lock_irqsave(&i8042_lock, flags);
    __i8042_command(&a20_on, I8042_CMD_OUTPUT_PORT);
    __i8042_command(nullptr, I8042_CMD_NULL);
    spin_unlock_irqrestore(&i8042_lock, flags);
  }

  if (i8042_flush()) {
    pr_info("i8042: No controller found\n");
    i8042_pnp_exit();
    return -ENODEV;
  }
  i8042_present = true;

  int error = platform_driver_register(&i8042_driver);
  if (error) {
    i8042_pnp_exit();
    return error;
  }
  struct platform_device *pdev = platform_device_alloc("i8042", PLATFORM_DEVID_NONE);
  if (!pdev) {
    error = -ENOMEM;
    goto err_driver;
  }
  i8042_platform_device = pdev;
  error = platform_device_add(pdev);
  if (error) {
    platform_device_put(pdev);
    i8042_platform_device = nullptr;
    goto err_driver;
  }
  bus_register_notifier(&serio_bus, &i8042_kbd_bind_notifier);
  panic_blink = i8042_panic_blink;
  return 0;
err_driver:
  platform_driver_unregister(&i8042_driver);
  i8042_pnp_exit();
  return error;
}
device_initcall(i8042_init);
