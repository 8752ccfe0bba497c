// The interpreter's services: loading definition blocks, evaluating
// objects by handle and path, and the _OSI interface list.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Definition blocks stay in memory while their namespace lives.
struct loaded_table {
  struct loaded_table *next;
  struct acpi_namespace_node *root;
  // Tags each node this block adds, so that a load failing halfway can be undone by removing the
  // nodes with that tag.
  u16 owner;
  u32 len;
  // The whole table with its header; the byte code starts sizeof(struct acpi_table_header) into
  // it. A method object records its code as a pointer and a length, so the block has to outlive
  // the nodes made from it.
  u8 bytes[];
};
static struct loaded_table *loaded;
static u16 next_owner = 1;

// Works on a private copy, which joins the loaded list only once the block has loaded completely.
// The caller may therefore release its table as soon as this returns.
static acpi_status load_into(struct acpi_namespace_node *root, const struct acpi_table_header *t) {
  if (!root || !t) return AE_BAD_PARAMETER;
  u32 len = t->length;
  // The lower bound keeps the subtraction of the header size below from wrapping; the upper one
  // limits a table to 4 MiB.
  if (len < sizeof(*t) || len > 0x400000) return AE_BAD_PARAMETER;
  if (memcmp(t->signature, "DSDT", 4) && memcmp(t->signature, "SSDT", 4)) return AE_BAD_PARAMETER;
  struct loaded_table *lt = (struct loaded_table *)kmalloc(sizeof(*lt) + len, GFP_KERNEL);
  if (!lt) return AE_NO_MEMORY;
  memcpy(lt->bytes, t, len);
  lt->len = len;
  lt->root = root;
  // Allocation and copy are done before the lock is taken; the owner counter, the namespace and
  // the list change only under it.
  aml_lock();
  lt->owner = next_owner++;
  // Owner 0 is never handed out: after 0xffff the counter wraps to 0 and is moved on to 1.
  if (!next_owner) next_owner = 1;
  // Revision 2 and above: 64-bit integers.
  u8 width = ((struct acpi_table_header *)lt->bytes)->revision >= 2 ? 64 : 32;
  // The interpreter gets the code without the header: a table of 100 bytes with its 36-byte header
  // leaves 64 bytes of code.
  acpi_status s = aml_load_block(root, lt->bytes + sizeof(*t), len - (u32)sizeof(*t), width, lt->owner);
  if (s) {
    // Nodes added before the failure go first, because they may point into the bytes that are
    // freed next.
    aml_ns_remove_owner(root, lt->owner);
    aml_unlock();
    kfree(lt);
    return s;
  }
  lt->next = loaded;
  loaded = lt;
  // Only the system's own namespace has its regions connected, and the call needs the interpreter
  // lock, so it comes before the unlock.
  if (root == acpi_gbl_root_node) aml_regions_connect(root);
  aml_unlock();
  return AE_OK;
}

// The namespace is set up first so that there is a root to load into. The load event goes out
// after load_into has dropped the interpreter lock, and only for a table that loaded.
acpi_status acpi_load_table(const struct acpi_table_header *table) {
  acpi_status s = acpi_initialize_namespace();
  if (s) return s;
  s = load_into(acpi_gbl_root_node, table);
  if (!s) acpi_table_event(ACPI_TABLE_EVENT_LOAD, (void *)table);
  return s;
}

// Accepts only a scratch root, so this path can't change the system's namespace; no table event is
// sent for it.
acpi_status acpi_ns_load_into(acpi_handle root, const struct acpi_table_header *table) {
  if (!aml_ns_is_scratch(root)) return AE_BAD_PARAMETER;
  return load_into(root, table);
}

// Frees the tables of a scratch namespace (its nodes went first).
void aml_forget_tables(struct acpi_namespace_node *root) {
  // l points at the link that leads to the current entry, so unlinking the head needs no special
  // case. After a removal l stays put, because the link already leads to the next entry.
  for (struct loaded_table **l = &loaded; *l;) {
    struct loaded_table *t = *l;
    if (t->root == root) {
      *l = t->next;
      kfree(t);
    } else {
      l = &t->next;
    }
  }
}

// Pairs acpi_get_table with acpi_put_table on success and failure alike. The put is possible
// because load_into keeps its own copy.
static acpi_status load_one(const char *sig, u32 instance) {
  struct acpi_table_header *t;
  acpi_status s = acpi_get_table(sig, instance, &t);
  if (s) return s;
  s = acpi_load_table(t);
  // The precision in the formats matters: signature and table id are fixed-width fields without a
  // terminating zero.
  if (s) pr_err("ACPI: %4.4s [%8.8s] failed to load: 0x%x\n", t->signature, t->oem_table_id, s);
  acpi_put_table(t);
  return s;
}

// Start-up switches: the secondary tables of the root table are left out;
// methods are not serialised and return values not repaired by this
// interpreter, so the other two change nothing.
bool acpi_gbl_disable_ssdt_table_install;
bool acpi_gbl_enable_interpreter_slack;
bool acpi_gbl_auto_serialize_methods = true;
bool acpi_gbl_disable_auto_repair;

// A missing or broken DSDT ends start-up loading with its error, while a secondary table that
// fails doesn't change the result.
acpi_status acpi_load_tables(void) {
  acpi_status s = acpi_initialize_namespace();
  if (s) return s;
  s = load_one("DSDT", 1);
  if (s) return s;
  u32 ssdts = 0;
  // Instances count from 1. AE_NOT_FOUND marks the end of the secondary tables; any other failure
  // moves on to the next instance.
  for (u32 i = 1; !acpi_gbl_disable_ssdt_table_install && load_one("SSDT", i) != AE_NOT_FOUND && i < ACPI_MAX_TABLES;
       i++)
    ssdts++;
  pr_info("ACPI: %u ACPI AML tables successfully acquired and loaded\n", 1 + ssdts);
  return AE_OK;
}

// ---- object initialisation ----------------------------------------------------

// _STA of a device (0x0F without one), or an error.
static acpi_status device_status(acpi_handle h, u64 *sta) {
  acpi_handle m;
  *sta = 0x0F;
  if (acpi_get_handle(h, "_STA", &m)) return AE_OK;
  // An integer result needs no storage beyond the union itself, so a buffer on the stack is
  // enough.
  union acpi_object o;
  struct acpi_buffer b = {sizeof(o), &o};
  acpi_status s = acpi_evaluate_object(h, "_STA", nullptr, &b);
  if (s) return s;
  if (o.type != ACPI_TYPE_INTEGER) return AE_TYPE;
  *sta = o.integer.value;
  return AE_OK;
}

// A device neither present (bit 0) nor functioning (bit 3) is left out
// with everything below it; a present one runs its _INI.
static acpi_status init_device(acpi_handle h, u32, void *, void **) {
  acpi_object_type type;
  // Other object types return AE_OK rather than stopping the descent, so devices below plain
  // scopes are still reached.
  if (acpi_get_type(h, &type) || type != ACPI_TYPE_DEVICE) return AE_OK;
  u64 sta;
  if (device_status(h, &sta)) return AE_CTRL_DEPTH;
  // With _STA 0x0F the device goes on to its _INI. With 0x08 its _INI is skipped but its children
  // are visited. With 0x00 AE_CTRL_DEPTH makes the walk skip the whole subtree.
  if (!(sta & 0x1)) return (sta & 0x8) ? AE_OK : AE_CTRL_DEPTH;
  acpi_handle m;
  if (acpi_get_handle(h, "_INI", &m)) return AE_OK;
  // A failing _INI is only logged, so one bad device doesn't keep the others from being
  // initialised.
  acpi_status s = acpi_evaluate_object(h, "_INI", nullptr, nullptr);
  if (s) pr_warn("ACPI: _INI of %4.4s failed: 0x%x\n", (const char *)&h->name, s);
  return AE_OK;
}

acpi_status acpi_initialize_objects(void) {
  if (!acpi_gbl_root_node) return AE_NOT_EXIST;
  // Parents before their children (\_SB among the devices).
  return acpi_walk_namespace(ACPI_TYPE_ANY, acpi_gbl_root_node, 0xffffffffu, init_device, nullptr, nullptr, nullptr);
}

// ---- evaluation ---------------------------------------------------------------

acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
                                 struct acpi_buffer *result) {
  // A null handle is accepted only together with a path, and that path has to start at the root; a
  // relative one needs a handle to start from.
  if (!handle && !pathname) return AE_BAD_PARAMETER;
  if (!acpi_gbl_root_node && !handle) return AE_NOT_EXIST;
  // Seven is the most arguments an AML method takes and also the size of argv below.
  if (args && (args->count > 7 || (args->count && !args->pointer))) return AE_BAD_PARAMETER;
  aml_lock();
  struct acpi_namespace_node *n = handle;
  acpi_status s = AE_OK;
  // A null or empty path means the object of the handle itself.
  if (pathname && *pathname) {
    if (*pathname == '\\') s = aml_ns_lookup_text(handle ? handle : acpi_gbl_root_node, pathname, &n);
    else if (!handle) s = AE_BAD_PARAMETER;
    else s = aml_ns_lookup_text(handle, pathname, &n);
  }
  // Starts out all null, so the release loop can run over all argc slots even when a conversion
  // failed partway.
  struct aml_object *argv[7] = {};
  u32 argc = args ? args->count : 0;
  for (u32 i = 0; !s && i < argc; i++)
    if (!(argv[i] = aml_from_external(&args->pointer[i], 0))) s = AE_BAD_PARAMETER;
  struct aml_object *res = nullptr;
  if (!s) s = aml_eval_node(n, argv, argc, &res);
  for (u32 i = 0; i < argc; i++) aml_put(argv[i]);
  // The result is converted while the lock is still held and before the interpreter's reference to
  // it is dropped.
  if (!s && result) {
    // A method without a result gives none.
    s = aml_to_external(res, result);
  }
  aml_put(res);
  aml_unlock();
  return s;
}

acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
                                       struct acpi_buffer *result, acpi_object_type type) {
  if (!result) return AE_BAD_PARAMETER;
  // Noted before the call, because evaluation may replace the length with the real size.
  bool alloc = result->length == ACPI_ALLOCATE_BUFFER;
  acpi_status s = acpi_evaluate_object(handle, pathname, args, result);
  if (s) return s;
  if (type != ACPI_TYPE_ANY && ((union acpi_object *)result->pointer)->type != type) {
    // Only a buffer allocated during the call is freed on a type mismatch, and its pointer is
    // cleared so the caller can't free it again. A buffer supplied by the caller stays as it is.
    if (alloc) {
      kfree(result->pointer);
      result->pointer = nullptr;
    }
    return AE_TYPE;
  }
  return AE_OK;
}

// ---- _OSI --------------------------------------------------------------------

#define OSI_MAX 48
struct osi_iface {
  char name[OSI_STRING_LENGTH_MAX];
  bool valid;
};
static struct osi_iface osi_list[OSI_MAX];
static bool osi_defaults_done;
static bool (*osi_handler)(const char *, bool);
u8 acpi_gbl_osi_data;

// The interfaces firmware commonly asks for, answered as supported.
static const char *const osi_defaults[] = {
    "Windows 2000",      "Windows 2001",      "Windows 2001 SP1",   "Windows 2001.1",
    "Windows 2001 SP2",  "Windows 2001.1 SP1", "Windows 2006",      "Windows 2006.1",
    "Windows 2006 SP1",  "Windows 2006 SP2",  "Windows 2009",       "Windows 2012",
    "Windows 2013",      "Windows 2015",      "Windows 2016",       "Windows 2017",
    "Windows 2017.2",    "Windows 2018",      "Windows 2018.2",     "Windows 2019",
    "Extended Address Space Descriptor", "3.0 Thermal Model",
};

// Fills the list lazily and in order, so default i sits in slot i; aml_osi relies on that to turn
// a slot into a level. The flag keeps later calls from bringing back interfaces that were removed.
static void osi_init(void) {
  if (osi_defaults_done) return;
  osi_defaults_done = true;
  for (u32 i = 0; i < ARRAY_SIZE(osi_defaults); i++) {
    strlcpy(osi_list[i].name, osi_defaults[i], sizeof(osi_list[i].name));
    osi_list[i].valid = true;
  }
}

static struct osi_iface *osi_find(const char *s) {
  for (auto &e : osi_list)
    if (e.valid && !strcmp(e.name, s)) return &e;
  return nullptr;
}

acpi_status acpi_install_interface(const char *name) {
  if (!name || !*name || strlen(name) >= OSI_STRING_LENGTH_MAX) return AE_BAD_PARAMETER;
  aml_lock();
  osi_init();
  acpi_status s = AE_ALREADY_EXISTS;
  if (!osi_find(name)) {
    s = AE_NO_MEMORY;
    // Takes the first free slot, which may be one a removed default had. With all 48 slots in use
    // the result is AE_NO_MEMORY.
    for (auto &e : osi_list)
      if (!e.valid) {
        strlcpy(e.name, name, sizeof(e.name));
        e.valid = true;
        s = AE_OK;
        break;
      }
  }
  aml_unlock();
  return s;
}

acpi_status acpi_remove_interface(const char *name) {
  if (!name || !*name) return AE_BAD_PARAMETER;
  aml_lock();
  osi_init();
  struct osi_iface *e = osi_find(name);
  if (e) e->valid = false;
  aml_unlock();
  return e ? AE_OK : AE_NOT_EXIST;
}

acpi_status acpi_install_interface_handler(bool (*handler)(const char *, bool)) {
  // One handler at a time: replacing it means passing null first, which is accepted whether or not
  // one is set.
  if (handler && osi_handler) return AE_ALREADY_EXISTS;
  osi_handler = handler;
  return AE_OK;
}

// Disables the vendor strings (5) or also the feature strings (7).
acpi_status acpi_update_interfaces(u8 action) {
  aml_lock();
  osi_init();
  for (auto &e : osi_list) {
    if (!e.valid) continue;
    bool vendor = !strncmp(e.name, "Windows", 7);
    if (vendor || action == 7) e.valid = false;
  }
  aml_unlock();
  return AE_OK;
}

// Takes no lock itself, unlike the other users of the list, since it runs as a native method
// inside an evaluation that already holds it.
acpi_status aml_osi(struct aml_object **args, struct aml_object **ret) {
  struct aml_object *a = args[0];
  if (!a || a->type != ACPI_TYPE_STRING) return AE_AML_OPERAND_TYPE;
  osi_init();
  const char *s = (const char *)a->buf.data;
  struct osi_iface *e = osi_find(s);
  bool supported = e != nullptr;
  // The Windows interfaces by age (the first 20 defaults): the highest one
  // supported that firmware asked for is remembered.
  u32 level = e ? (u32)(e - osi_list) + 1 : 0;
  // "Windows 2009" sits in slot 10 and gives level 11; the two feature strings give 21 and 22 and
  // are left out. The name is compared again because a freed slot may hold another interface by
  // now.
  if (level && level <= 20 && !strcmp(e->name, osi_defaults[level - 1]) && level > acpi_gbl_osi_data)
    acpi_gbl_osi_data = (u8)level;
  // The handler sees the list's answer and has the last word. The level above is already recorded
  // by then, whatever the handler says.
  if (osi_handler) supported = osi_handler(s, supported);
  *ret = aml_int(supported ? ~0ull : 0);
  return *ret ? AE_OK : AE_NO_MEMORY;
}
