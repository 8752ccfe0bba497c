// Processor objects of the namespace ("Processor" objects and "ACPI0007"
// devices): their ACPI and physical ids, the logical CPU they describe,
// the processor block, the PIIX4 errata, and the binding of the CPU
// device to its companion; processor containers are claimed as they are.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/processor.h"
#include "nolvo/dmi.h"

// ---- ids -----------------------------------------------------------------------------------------

// The physical id one MADT entry gives for the ACPI id, or -1.
static int map_entry(const struct acpi_subtable_header *h, u32 acpi_id, bool device) {
  // Bit 0 of the flags marks the entry as enabled, so a disabled one is passed over even when its
  // id matches. The length is tested before the cast so that a truncated entry isn't read past its
  // end.
  if (h->type == ACPI_MADT_TYPE_LOCAL_APIC && h->length >= sizeof(struct acpi_madt_local_apic)) {
    const struct acpi_madt_local_apic *l = (const struct acpi_madt_local_apic *)h;
    if ((l->lapic_flags & 1) && l->processor_id == acpi_id) return l->id;
  } else if (device && h->type == ACPI_MADT_TYPE_LOCAL_X2APIC && h->length >= 16) {
    // The fields sit at bytes 4, 8 and 12 and are four bytes wide, which makes 16 the smallest
    // usable length. memcpy avoids relying on the alignment of firmware data. These entries are
    // matched against a _UID, so they are skipped when device is false.
    const u8 *p = (const u8 *)h;
    u32 id, flags, uid;
    memcpy(&id, p + 4, 4);
    memcpy(&flags, p + 8, 4);
    memcpy(&uid, p + 12, 4);
    if ((flags & 1) && uid == acpi_id) return (int)id;
  }
  return -1;
}

// Asks the object itself for its interrupt controller entry. Just the first entry in the returned
// buffer is examined, and it must fit in the buffer. A failed _MAT, a wrong type and a missing
// match all give -1, which sends acpi_get_phys_id on to the MADT.
static int map_mat(acpi_handle handle, u32 acpi_id, bool device) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object(handle, "_MAT", nullptr, &b)) return -1;
  union acpi_object *o = (union acpi_object *)b.pointer;
  int id = -1;
  if (o->type == ACPI_TYPE_BUFFER && o->buffer.length >= 2) {
    const struct acpi_subtable_header *h = (const struct acpi_subtable_header *)o->buffer.pointer;
    if (h->length <= o->buffer.length) id = map_entry(h, acpi_id, device);
  }
  kfree(b.pointer);
  return id;
}

static int map_madt(u32 acpi_id, bool device) {
  struct acpi_table_header *t;
  if (acpi_get_table("APIC", 0, &t)) return -1;
  int id = -1;
  const u8 *p = (const u8 *)t + sizeof(struct acpi_table_madt), *end = (const u8 *)t + t->length;
  while (p + sizeof(struct acpi_subtable_header) <= end) {
    const struct acpi_subtable_header *h = (const struct acpi_subtable_header *)p;
    // A length of zero would keep the walk on the same entry for ever, and an entry reaching past
    // the end would be read outside the table. Both end the search with id still at -1.
    if (h->length < sizeof(*h) || p + h->length > end) break;
    id = map_entry(h, acpi_id, device);
    if (id >= 0) break;
    p += h->length;
  }
  acpi_put_table(t);
  return id;
}

// Whether the MADT has any processor entry (local APIC or x2APIC), enabled
// or not.
static bool madt_lists_cpu(void) {
  struct acpi_table_header *t;
  if (acpi_get_table("APIC", 0, &t)) return false;
  bool found = false;
  const u8 *p = (const u8 *)t + sizeof(struct acpi_table_madt), *end = (const u8 *)t + t->length;
  while (!found && p + sizeof(struct acpi_subtable_header) <= end) {
    const struct acpi_subtable_header *h = (const struct acpi_subtable_header *)p;
    if (h->length < sizeof(*h) || p + h->length > end) break;
    found = h->type == ACPI_MADT_TYPE_LOCAL_APIC || h->type == ACPI_MADT_TYPE_LOCAL_X2APIC;
    p += h->length;
  }
  acpi_put_table(t);
  return found;
}

// The object's own _MAT takes precedence over the MADT. type serves as a flag: non-zero means an
// ACPI0007 device, whose id comes from _UID and may match x2APIC entries.
int acpi_get_phys_id(acpi_handle handle, int type, u32 acpi_id) {
  int id = map_mat(handle, acpi_id, type);
  return id >= 0 ? id : map_madt(acpi_id, type);
}

// One processor is brought up: the boot processor is CPU 0.
int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id) {
  int phys = acpi_get_phys_id(handle, type, acpi_id);
  // Without a physical id, ACPI id 0 is taken for the boot processor and other ids are an error.
  // With one, both the boot APIC id and 0 mean CPU 0: for a boot APIC id of 2, physical ids 2 and
  // 0 give 0, and 4 gives -ENODEV.
  if (phys < 0) return acpi_id == 0 ? 0 : -EINVAL;
  return phys == boot_cpu_physical_apicid || phys == 0 ? 0 : -ENODEV;
}

// ---- errata --------------------------------------------------------------------------------------

struct acpi_processor_errata acpi_processor_errata;

// PIIX4 power management below revision 2 cannot throttle; revisions 2
// and 3 report bus-master activity through the IDE function's status
// port, and floppy DMA when the ISA bridge routes it.
static void acpi_processor_errata_piix4(void) {
  struct pci_dev *pm = pci_get_device(0x8086, 0x7113, nullptr);
  if (!pm) return;
  if (pm->revision < 2) {
    acpi_processor_errata.piix4_throttle = true;
  } else if (pm->revision <= 3) {
    struct pci_dev *ide = pci_get_device(0x8086, 0x7111, nullptr);
    if (ide) {
      acpi_processor_errata.piix4_bmisx = (u32)pci_resource_start(ide, 4);
      pci_dev_put(ide);
    }
    struct pci_dev *isa = pci_get_device(0x8086, 0x7110, nullptr);
    if (isa) {
      u8 v1 = 0, v2 = 0;
      pci_read_config_byte(isa, 0x76, &v1);
      pci_read_config_byte(isa, 0x77, &v2);
      if ((v1 & 0x80) || (v2 & 0x80)) acpi_processor_errata.piix4_fdma = true;
      pci_dev_put(isa);
    }
  }
  pci_dev_put(pm);
}

// ---- the scan handler ----------------------------------------------------------------------------

static struct acpi_device *processor_of_cpu0;

// Returns 1 when it claims the device, 0 when it leaves it alone and a negative error otherwise.
// The paths that free pr clear driver_data first, so acpi_processor_remove finds null there and
// does nothing instead of using freed memory.
static int acpi_processor_add(struct acpi_device *device, const struct acpi_device_id *) {
  struct acpi_processor *pr = (struct acpi_processor *)kzalloc(sizeof(*pr), GFP_KERNEL);
  if (!pr) return -ENOMEM;
  pr->handle = device->handle;
  strscpy(device->pnp.device_name, "Processor", sizeof(device->pnp.device_name));
  strscpy(device->pnp.device_class, "processor", sizeof(device->pnp.device_class));
  device->driver_data = pr;
  acpi_processor_errata_piix4();
  if (acpi_gbl_FADT.pm2_control_block && acpi_gbl_FADT.pm2_control_length) pr->bm_control = true;

  bool is_device = !strcmp(acpi_device_hid(device), "ACPI0007");
  if (is_device) {
    u64 uid;
    acpi_status s = acpi_evaluate_integer(pr->handle, "_UID", nullptr, &uid);
    if (s) {
      dev_err(&device->dev, "Failed to evaluate processor _UID (0x%x)\n", s);
      goto fail;
    }
    pr->acpi_id = (u32)uid;
  } else {
    union acpi_object obj;
    // A union on the stack is enough as the result buffer, because a processor object consists of
    // a few fixed fields with no trailing data.
    struct acpi_buffer b = {sizeof(obj), &obj};
    acpi_status s = acpi_evaluate_object(pr->handle, nullptr, nullptr, &b);
    if (s || obj.type != ACPI_TYPE_PROCESSOR) {
      dev_err(&device->dev, "Failed to evaluate processor object (0x%x)\n", s ? s : AE_TYPE);
      goto fail;
    }
    pr->acpi_id = obj.processor.proc_id;
    pr->pblk = obj.processor.pblk_address;
    pr->pblk_length = obj.processor.pblk_length;
  }
  pr->phys_id = acpi_get_phys_id(pr->handle, is_device, pr->acpi_id);
  pr->id = acpi_get_cpuid(pr->handle, is_device, pr->acpi_id);
  // Last resort for a MADT that describes no processor: the object is taken as CPU 0 if that is
  // still free. Where the MADT does list processors, the failed match stands and the object stays
  // unbound.
  if (pr->id < 0 && !processor_of_cpu0 && !madt_lists_cpu()) pr->id = 0;
  if (pr->id != 0) {
    // Only the boot processor runs here; other processors stay unbound.
    device->driver_data = nullptr;
    kfree(pr);
    return 0;
  }
  snprintf(device->pnp.bus_id, sizeof(device->pnp.bus_id), "CPU%X", pr->id);
  // Throttling is set up for a block of exactly 6 bytes. Another non-zero length is logged and
  // leaves the throttling fields at zero, but doesn't reject the processor.
  if (pr->pblk_length == 6) {
    pr->throttling_address = pr->pblk;
    pr->duty_offset = acpi_gbl_FADT.duty_offset;
    pr->duty_width = acpi_gbl_FADT.duty_width;
  } else if (pr->pblk_length) {
    dev_err(&device->dev, "Invalid PBLK length [%d]\n", pr->pblk_length);
  }
  {
    u64 sun;
    acpi_evaluate_integer(pr->handle, "_SUN", nullptr, &sun);
  }
  // CPU 0 gets one companion. With a boot APIC id of 2, objects with physical ids 2 and 0 both map
  // to CPU 0; the first keeps it and the second ends here.
  if (processor_of_cpu0) {
    dev_warn(&device->dev, "BIOS reported wrong ACPI id %d for the processor\n", pr->acpi_id);
    device->driver_data = nullptr;
    kfree(pr);
    return 0;
  }
  {
    struct device *cpu = get_cpu_device((unsigned int)pr->id);
    if (cpu) {
      if (acpi_bind_one(cpu, device)) goto fail;
      // Set once the binding stands, since acpi_processor_remove takes a non-null dev as the sign
      // that there is something to unbind.
      pr->dev = cpu;
      pr->adev = device;
      // The "processor" driver binds the CPU device now, or when it
      // registers later.
      if (device_attach(cpu) < 0) {
        dev_err(&device->dev, "Processor driver could not be attached\n");
        // The fail label frees pr but doesn't undo the binding, so that happens here; otherwise
        // the CPU device would stay tied to a companion that wasn't claimed.
        acpi_unbind_one(cpu);
        goto fail;
      }
    }
  }
  // Recorded last, so that a failed attach leaves CPU 0 free for a later object.
  processor_of_cpu0 = device;
  return 1;
fail:
  device->driver_data = nullptr;
  kfree(pr);
  return -ENODEV;
}

static void acpi_processor_remove(struct acpi_device *device) {
  struct acpi_processor *pr = (struct acpi_processor *)acpi_driver_data(device);
  if (!pr) return;
  if (pr->dev) acpi_unbind_one(pr->dev);
  if (processor_of_cpu0 == device) processor_of_cpu0 = nullptr;
  device->driver_data = nullptr;
  kfree(pr);
}

// Both ids lead to acpi_processor_add, which reads _UID for ACPI0007 and evaluates the object
// itself for the other one.
static const struct acpi_device_id processor_device_ids[] = {
    {"KRVCPU", 0, 0, 0}, {"ACPI0007", 0, 0, 0}, {"", 0, 0, 0}};
static struct acpi_scan_handler processor_handler = {
    .ids = processor_device_ids,
    .list_node = {},
    .match = nullptr,
    .attach = acpi_processor_add,
    .detach = acpi_processor_remove,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

static int acpi_processor_container_attach(struct acpi_device *, const struct acpi_device_id *) { return 1; }
static const struct acpi_device_id processor_container_ids[] = {{"ACPI0010", 0, 0, 0}, {"", 0, 0, 0}};
static struct acpi_scan_handler processor_container_handler = {
    .ids = processor_container_ids,
    .list_node = {},
    .match = nullptr,
    .attach = acpi_processor_container_attach,
    .detach = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

void acpi_processor_init(void) {
  acpi_scan_add_handler_with_hotplug(&processor_handler, "processor");
  acpi_scan_add_handler(&processor_container_handler);
}

// Each processor object and "ACPI0007" device evaluates once at start-up.
static acpi_status early_processor(acpi_handle handle, u32, void *, void **) {
  acpi_object_type type;
  // Failures are turned into AE_OK throughout this callback, because another status could end the
  // walk before the remaining objects were checked.
  if (acpi_get_type(handle, &type)) return AE_OK;
  acpi_status s = AE_OK;
  if (type == ACPI_TYPE_PROCESSOR) {
    union acpi_object obj;
    struct acpi_buffer b = {sizeof(obj), &obj};
    s = acpi_evaluate_object(handle, nullptr, nullptr, &b);
  } else if (type == ACPI_TYPE_DEVICE) {
    struct acpi_device_info *info = nullptr;
    if (acpi_get_object_info(handle, &info)) return AE_OK;
    bool cpu = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, "ACPI0007");
    kfree(info);
    if (!cpu) return AE_OK;
    u64 uid;
    s = acpi_evaluate_integer(handle, "_UID", nullptr, &uid);
  } else {
    return AE_OK;
  }
  if (s) acpi_handle_printk(KERN_INFO, handle, "Invalid processor object\n");
  return AE_OK;
}

void acpi_early_processor_check(void) {
  // ACPI_TYPE_ANY is needed because processors come as two object types, which the callback tells
  // apart. The depth is the largest 32-bit value, so in practice it doesn't limit the walk.
  acpi_walk_namespace(ACPI_TYPE_ANY, nullptr, 0xffffffffu, early_processor, nullptr, nullptr, nullptr);
}

// ---- _PDC ----------------------------------------------------------------------------------------

// Idle through MWAIT is not to be used for C-states (a machine's firmware
// mishandles it).
bool acpi_processor_nomwait;

static int set_no_mwait(const struct dmi_system_id *id) {
  pr_notice("ACPI: %s detected - disabling mwait for CPU C-states\n", id->ident);
  acpi_processor_nomwait = true;
  return 0;
}

static const struct dmi_system_id processor_idle_dmi_table[] = {
    {set_no_mwait, "Extensa 5220",
     {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"), DMI_MATCH(DMI_SYS_VENDOR, "Acer"),
      DMI_MATCH(DMI_PRODUCT_VERSION, "0100"), DMI_MATCH(DMI_BOARD_NAME, "Columbia")},
     nullptr},
    {},
};

// The capabilities the processor driver supports, in the _PDC word.
u32 acpi_processor_pdc_bits(void) {
  // With EST and ACPI but no MONITOR, 0xbbb becomes 0xbbf and then 0x9bf; acpi_processor_nomwait
  // would turn that into 0x8bf. The same features without EST give 0x39a, 0x39e and 0x19e.
  u32 caps = boot_cpu_has(X86_FEATURE_EST) ? 0xbbbu : 0x39au;
  if (boot_cpu_has(X86_FEATURE_ACPI)) caps |= 0x4;
  if (!boot_cpu_has(X86_FEATURE_MONITOR)) caps &= ~0x200u;
  if (acpi_processor_nomwait) caps &= ~0x300u;
  return caps;
}

// The logical CPU a processor object or "ACPI0007" device describes, or
// below 0 (a device of another kind, or a processor this build does not run).
static int processor_cpu(acpi_handle handle, acpi_object_type type) {
  u32 acpi_id;
  if (type == ACPI_TYPE_PROCESSOR) {
    union acpi_object obj;
    struct acpi_buffer b = {sizeof(obj), &obj};
    if (acpi_evaluate_object(handle, nullptr, nullptr, &b) || obj.type != ACPI_TYPE_PROCESSOR) return -ENODEV;
    acpi_id = obj.processor.proc_id;
  } else {
    struct acpi_device_info *info = nullptr;
    if (acpi_get_object_info(handle, &info)) return -ENODEV;
    bool cpu = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, "ACPI0007");
    kfree(info);
    u64 uid;
    // The order matters: for a device that isn't a processor the test stops at !cpu, so its _UID
    // isn't run and uid isn't read.
    if (!cpu || acpi_evaluate_integer(handle, "_UID", nullptr, &uid)) return -ENODEV;
    acpi_id = (u32)uid;
  }
  return acpi_get_cpuid(handle, type == ACPI_TYPE_DEVICE, acpi_id);
}

static acpi_status set_pdc(acpi_handle handle, u32, void *, void **) {
  acpi_object_type type;
  if (acpi_get_type(handle, &type) || (type != ACPI_TYPE_PROCESSOR && type != ACPI_TYPE_DEVICE)) return AE_OK;
  if (!acpi_has_method(handle, "_PDC") || processor_cpu(handle, type) < 0) return AE_OK;
  // The _PDC buffer is three 32-bit words: revision 1, a count of 1 and one capability word. It
  // can live on the stack because it is needed just for the duration of the call.
  u32 words[3] = {1, 1, acpi_processor_pdc_bits()};
  union acpi_object arg;
  arg.buffer = {ACPI_TYPE_BUFFER, sizeof(words), (u8 *)words};
  struct acpi_object_list args = {1, &arg};
  acpi_evaluate_object(handle, "_PDC", &args, nullptr);
  return AE_OK;
}

// The DMI check has to come before the walk, because a match changes the word
// acpi_processor_pdc_bits builds. It also precedes the vendor test, as acpi_processor_evaluate_cst
// reads the same flag whatever the vendor.
void acpi_early_processor_set_pdc(void) {
  dmi_check_system(processor_idle_dmi_table);
  if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && boot_cpu_data.x86_vendor != X86_VENDOR_CENTAUR) return;
  acpi_walk_namespace(ACPI_TYPE_ANY, nullptr, 0xffffffffu, set_pdc, nullptr, nullptr, nullptr);
}

// ---- processor _OSC ------------------------------------------------------------------------------

static bool osc_lvt_acked;

static acpi_status processor_osc(acpi_handle handle, u32, void *, void **) {
  acpi_object_type type;
  if (osc_lvt_acked) return AE_CTRL_TERMINATE;
  if (acpi_get_type(handle, &type) || (type != ACPI_TYPE_PROCESSOR && type != ACPI_TYPE_DEVICE)) return AE_OK;
  if (!acpi_has_method(handle, "_OSC")) return AE_OK;
  // The first word is the _OSC query and status word, and 0 makes this a real request instead of a
  // query. The second carries the requested bit, which counts as granted when it comes back set in
  // the second word of the reply; that word ends at byte 8, hence the length test below.
  u32 caps[2] = {0, 0x1000};
  struct acpi_osc_context ctx = {"4077A616-290C-47BE-9EBD-D87058713953", 1, {sizeof(caps), caps}, {0, nullptr}};
  if (acpi_run_osc(handle, &ctx)) return AE_OK;
  if (ctx.ret.length >= 8 && (((u32 *)ctx.ret.pointer)[1] & 0x1000)) {
    pr_info("_OSC native thermal LVT Acked\n");
    osc_lvt_acked = true;
  }
  kfree(ctx.ret.pointer);
  return osc_lvt_acked ? AE_CTRL_TERMINATE : AE_OK;
}

// Only processors with hardware-controlled performance states are asked.
void acpi_early_processor_osc(void) {
  if (!boot_cpu_has(X86_FEATURE_HWP)) return;
  acpi_walk_namespace(ACPI_TYPE_ANY, nullptr, 0xffffffffu, processor_osc, nullptr, nullptr, nullptr);
}

// ---- _CST ----------------------------------------------------------------------------------------

static bool cst_control_claimed;

bool acpi_processor_claim_cst_control(void) {
  // With cst_control at zero there is no value to write, so there is nothing to claim. The flag
  // stops further writes after one success; after a failed write it stays clear, and a later call
  // tries again.
  if (!acpi_gbl_FADT.cst_control || cst_control_claimed) return true;
  acpi_status s = acpi_os_write_port(acpi_gbl_FADT.smi_command, acpi_gbl_FADT.cst_control, 8);
  if (s) {
    pr_warn("ACPI: Failed to claim processor _CST control\n");
    return false;
  }
  cst_control_claimed = true;
  return true;
}

struct cst_register {
  bool ok;
  struct acpi_resource_generic_register reg;
};

// Keeps the first generic register and ignores later ones; ok also tells the caller whether one
// was found.
static acpi_status cst_register_cb(struct acpi_resource *res, void *ctx) {
  struct cst_register *r = (struct cst_register *)ctx;
  if (res->type == ACPI_RESOURCE_TYPE_GENERIC_REGISTER && !r->ok) {
    r->reg = res->data.generic_reg;
    r->ok = true;
  }
  return AE_OK;
}

// Returns -ENODEV when _CST can't be evaluated, -EFAULT for a malformed package and otherwise 0,
// even if the listed states were skipped, so a caller has to look at info->count. info isn't
// touched until the header checks have passed. Slots are numbered from 1, which leaves states[0]
// zeroed.
int acpi_processor_evaluate_cst(acpi_handle handle, u32 cpu, struct acpi_processor_power *info) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object(handle, "_CST", nullptr, &b)) return -ENODEV;
  union acpi_object *cst = (union acpi_object *)b.pointer;
  int ret = -EFAULT;
  if (cst->type != ACPI_TYPE_PACKAGE || cst->package.count < 2) {
    acpi_handle_printk(KERN_WARNING, handle, "Invalid _CST output\n");
    goto out;
  }
  {
    union acpi_object *e0 = &cst->package.elements[0];
    // Element 0 holds the number of states that follow it: three states make a package of 4
    // elements, and element 0 must be 3.
    u32 count = cst->package.count - 1;
    if (e0->type != ACPI_TYPE_INTEGER || e0->integer.value != count || !count) {
      acpi_handle_printk(KERN_WARNING, handle, "Inconsistent _CST data\n");
      goto out;
    }
    memset(info, 0, sizeof(*info));
    int last = 0;
    for (u32 i = 1; i <= count; i++) {
      union acpi_object *el = &cst->package.elements[i];
      if (el->type != ACPI_TYPE_PACKAGE) {
        acpi_handle_printk(KERN_INFO, handle, "_CST C%d type(%x) is not package, skip...\n", i, el->type);
        continue;
      }
      if (el->package.count != 4) {
        acpi_handle_printk(KERN_INFO, handle, "_CST C%d package count(%d) is not 4, skip...\n", i,
                           el->package.count);
        continue;
      }
      union acpi_object *f = el->package.elements;
      if (f[0].type != ACPI_TYPE_BUFFER) {
        acpi_handle_printk(KERN_INFO, handle, "_CST C%d package element[0] type(%x) is not buffer, skip...\n", i,
                           f[0].type);
        continue;
      }
      if (f[1].type != ACPI_TYPE_INTEGER) {
        acpi_handle_printk(KERN_INFO, handle, "_CST C[%d] package element[1] type(%x) is not integer, skip...\n",
                           i, f[1].type);
        continue;
      }
      struct cst_register reg = {};
      if (acpi_walk_resource_buffer(f[0].buffer.pointer, f[0].buffer.length, cst_register_cb, &reg) || !reg.ok)
        continue;
      // Slot 1 is kept for C1 when the table starts deeper.
      if (!last && f[1].integer.value != 1) last = 1;
      // The slot is tentative, as last moves up to it once the entry has passed the checks below.
      // With a good C1, a bad entry and a good C2, the C2 still lands in slot 2. A table that
      // opens with type 2 also puts it in slot 2 and leaves slot 1 zeroed.
      int slot = last + 1;
      struct acpi_processor_cx cx = {};
      cx.type = (u8)f[1].integer.value;
      cx.index = (u8)slot;
      cx.address = reg.reg.address;
      if (reg.reg.space_id == 0x7f) {
        struct acpi_power_register pr = {0x82, 0, reg.reg.space_id, reg.reg.bit_width, reg.reg.bit_offset,
                                         reg.reg.access_size, reg.reg.address};
        // Zero from the probe means the CPU supports the hardware-specific entry. C1 has a
        // fallback in both branches, since plain HLT can enter it, while a deeper state without
        // support is dropped. entry_method ends up as 1 for the hardware-specific way, 2 for HLT
        // and 0 for an I/O port.
        if (!acpi_processor_ffh_cstate_probe(cpu, &cx, &pr)) {
          cx.entry_method = 1;
          if (cx.type == 1 && acpi_processor_nomwait) {
            cx.entry_method = 2;
            strscpy(cx.desc, "ACPI HLT", sizeof(cx.desc));
          }
        } else if (cx.type == 1) {
          cx.entry_method = 2;
          strscpy(cx.desc, "ACPI HLT", sizeof(cx.desc));
        } else {
          acpi_handle_printk(KERN_INFO, handle,
                             "_CST C%d declares FIXED_HARDWARE C-state but not supported in hardware, skip...\n", i);
          continue;
        }
      } else if (reg.reg.space_id == 1) {
        cx.entry_method = 0;
        snprintf(cx.desc, sizeof(cx.desc), "ACPI IOPORT 0x%x", (unsigned int)cx.address);
      } else {
        acpi_handle_printk(KERN_INFO, handle,
                           "_CST C%d space_id(%x) neither FIXED_HARDWARE nor SYSTEM_IO, skip...\n", i,
                           reg.reg.space_id);
        continue;
      }
      if (cx.type == 1) cx.valid = 1;
      if (f[2].type != ACPI_TYPE_INTEGER) {
        acpi_handle_printk(KERN_INFO, handle, "_CST C%d package element[2] type(%x) not integer, skip...\n", i,
                           f[2].type);
        continue;
      }
      u32 latency = (u32)f[2].integer.value;
      if (f[3].type != ACPI_TYPE_INTEGER) {
        acpi_handle_printk(KERN_INFO, handle, "_CST C%d package element[3] type(%x) not integer, skip...\n", i,
                           f[3].type);
        continue;
      }
      last = slot;
      info->states[last] = cx;
      info->latency[last] = latency;
      // Stopping here keeps slot numbers below ACPI_PROCESSOR_MAX_POWER; the next entry would
      // otherwise be given that number as its index into states and latency.
      if (last == ACPI_PROCESSOR_MAX_POWER - 1) {
        acpi_handle_printk(KERN_WARNING, handle, "No room for more idle states (limit: %d)\n",
                           ACPI_PROCESSOR_MAX_POWER - 1);
        break;
      }
    }
    acpi_handle_printk(KERN_INFO, handle, "Found %d idle states\n", last);
    info->count = last;
    ret = 0;
  }
out:
  kfree(b.pointer);
  return ret;
}
