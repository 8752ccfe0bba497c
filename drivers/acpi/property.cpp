// ACPI device properties: the property sets and data subnodes of a
// device's _DSD (and the properties some firmware gives through a _DSM),
// property lookups and reads, and the firmware-node operations of device
// and data nodes, references and the port/endpoint graph among them.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uuid.h"
#include "nolvo/x86/quirks.h"

namespace {

// The GUIDs of property sets, tried in this order.
const char *const prp_guid_text[] = {
    "daffd814-6eba-4d8c-8a91-bc9bbf4aa301",  // device properties
    "6211e2c0-58a3-4af3-90e1-927a4e0c55a4",  // hot-plug in D3
    "efcc06cc-73ac-4bc3-bff0-76143807c389",  // external facing port
    "c44d002f-69f9-4e7d-a904-a7baabdf43f7",  // thunderbolt IMR_VALID
    "6c501103-c189-4296-ba72-9bf5a26ebe5d",  // thunderbolt WAKE_SUPPORTED
    "5025030f-842f-4ab4-a561-99a5189762d0",  // storage D3
};
constexpr int N_PRP_GUIDS = sizeof(prp_guid_text) / sizeof(prp_guid_text[0]);
// Filled once by guids_init. The property sets keep pointers to these entries instead of copies,
// so the array must outlive each device and data node.
guid_t prp_guids[N_PRP_GUIDS];
guid_t ads_guid;    // hierarchical data extension
guid_t apple_guid;  // the Apple properties _DSM
bool guids_ready;

// Parses the text GUIDs into their binary form, so that later checks are plain 16-byte compares.
// The flag is set last, after the tables are filled, and makes later calls return at once.
void guids_init() {
  if (guids_ready) return;
  for (int i = 0; i < N_PRP_GUIDS; i++) guid_parse(prp_guid_text[i], &prp_guids[i]);
  guid_parse("dbb8e3e6-5886-4ba6-8795-1319f52a966b", &ads_guid);
  guid_parse("a0b5b7c6-1318-441c-b0c9-fe695eaf949b", &apple_guid);
  guids_ready = true;
}

// The length test comes before any GUID compare, since those read 16 bytes from the buffer without
// checking its size.
bool is_guid_buffer(const union acpi_object *o) { return o->type == ACPI_TYPE_BUFFER && o->buffer.length == 16; }

// Returns the table's own entry rather than the firmware's buffer, which gives the caller a
// pointer that stays valid after the package is freed. The caller must have passed the buffer
// through is_guid_buffer first.
const guid_t *accepted_guid(const union acpi_object *buf) {
  for (int i = 0; i < N_PRP_GUIDS; i++)
    if (!memcmp(buf->buffer.pointer, &prp_guids[i], 16)) return &prp_guids[i];
  return nullptr;
}

// Accepts an integer, a string, a reference, or a flat package of these. A package inside a
// package fails, so readers of a list never have to descend a second level. An empty package
// passes, and reads as a list of zero items.
bool property_value_ok(const union acpi_object *v) {
  switch (v->type) {
  case ACPI_TYPE_INTEGER:
  case ACPI_TYPE_STRING:
  case ACPI_TYPE_LOCAL_REFERENCE: return true;
  case ACPI_TYPE_PACKAGE:
    for (u32 i = 0; i < v->package.count; i++) {
      u32 t = v->package.elements[i].type;
      if (t != ACPI_TYPE_INTEGER && t != ACPI_TYPE_STRING && t != ACPI_TYPE_LOCAL_REFERENCE) return false;
    }
    return true;
  default: return false;
  }
}

// Each property a package of a key string and a value of a known kind.
bool properties_ok(const union acpi_object *props) {
  // Rejects the whole set on one bad entry. acpi_data_get_property relies on this: it compares the
  // key string and takes element 1 without checking types or counts again.
  for (u32 i = 0; i < props->package.count; i++) {
    const union acpi_object *p = &props->package.elements[i];
    if (p->type != ACPI_TYPE_PACKAGE || p->package.count != 2) return false;
    if (p->package.elements[0].type != ACPI_TYPE_STRING) return false;
    if (!property_value_ok(&p->package.elements[1])) return false;
  }
  return true;
}

// The set only borrows the GUID and the package. The package stays owned by whoever holds
// data->pointer, and must live as long as the set is in use.
bool add_property_set(struct acpi_device_data *data, const u8 *guid, const union acpi_object *props) {
  struct acpi_device_properties *set = (struct acpi_device_properties *)kzalloc(sizeof(*set), GFP_KERNEL);
  if (!set) return false;
  INIT_LIST_HEAD(&set->list);
  set->guid = guid;
  set->properties = props;
  list_add_tail(&set->list, &data->properties);
  return true;
}

// The (GUID, properties) pairs of a package; the walk stops at the first
// pair that is not a buffer and a package.
bool extract_properties(const union acpi_object *desc, struct acpi_device_data *data) {
  // An odd count means some GUID has no package, so nothing in the description is taken as
  // properties.
  if (desc->package.count % 2) return false;
  for (u32 i = 0; i + 1 < desc->package.count; i += 2) {
    const union acpi_object *guid = &desc->package.elements[i];
    const union acpi_object *props = &desc->package.elements[i + 1];
    // A malformed pair ends the walk but keeps the sets found before it, while an unknown GUID or
    // a badly formed property package below skips just that pair.
    if (!is_guid_buffer(guid) || props->type != ACPI_TYPE_PACKAGE) break;
    const guid_t *g = accepted_guid(guid);
    if (!g || !properties_ok(props)) continue;
    add_property_set(data, (const u8 *)g, props);
  }
  // Success means at least one set was attached. Callers use this to decide whether the package
  // has to be kept in data->pointer.
  return !list_empty(&data->properties);
}

// Frees the list entries only, never the packages they point to. It doesn't read those packages,
// so it may run after they have been freed.
void free_property_sets(struct acpi_device_data *data) {
  struct acpi_device_properties *set, *tmp;
  list_for_each_entry_safe(set, tmp, &data->properties, list) {
    list_del(&set->list);
    kfree(set);
  }
}

// Must run before any other use of the data, because the lookup and free paths walk both lists
// even when nothing was ever added.
void data_init(struct acpi_device_data *data) {
  data->pointer = nullptr;
  data->of_compatible = nullptr;
  INIT_LIST_HEAD(&data->properties);
  INIT_LIST_HEAD(&data->subnodes);
}

// Declared early because make_subnode needs its address, while the table itself can only be
// defined after the functions it lists. That address is also what marks a node as a data node.
extern const struct fwnode_ops acpi_data_fwnode_ops_table;

// Declared early for the recursion: each subnode made from a package is searched for subnodes of
// its own through this function.
bool enumerate_subnodes(acpi_handle scope, const union acpi_object *desc, struct acpi_device_data *data,
                        struct fwnode_handle *parent);

// One subnode from a data package; `handle` is set when the package was
// evaluated for it (the node then owns it).
bool make_subnode(const union acpi_object *link, const union acpi_object *desc,
                  struct acpi_device_data *data, struct fwnode_handle *parent, acpi_handle handle) {
  struct acpi_data_node *dn = (struct acpi_data_node *)kzalloc(sizeof(*dn), GFP_KERNEL);
  if (!dn) return false;
  // The name points into the link, which is part of the enclosing package. Subnodes must therefore
  // go before the package of their parent does.
  dn->name = link->package.elements[0].string.pointer;
  dn->fwnode.ops = &acpi_data_fwnode_ops_table;
  dn->parent = parent;
  dn->handle = handle;
  data_init(&dn->data);
  INIT_LIST_HEAD(&dn->sibling);
  init_completion(&dn->kobj_done);
  // free_subnodes waits on this completion before it frees the node. Without completing it here,
  // freeing a node that never got a sysfs object would block for good.
  complete_all(&dn->kobj_done);  // no sysfs object yet
  if (!(desc->package.count % 2) && extract_properties(desc, &dn->data)) dn->data.pointer = desc;
  acpi_handle sub_scope = nullptr;
  // String links inside an evaluated package are looked up from the parent of the object that
  // returned it. An inline package has no such object, so its scope stays null and its string
  // links are refused, though inline packages and references in it still work.
  if (handle && acpi_get_parent(handle, &sub_scope)) sub_scope = nullptr;
  if (enumerate_subnodes(sub_scope, desc, &dn->data, &dn->fwnode)) dn->data.pointer = desc;
  // The pointer is set if the package gave properties, subnodes or both. A node with neither is
  // dropped, and the false return tells subnode_from_handle to free the package it evaluated.
  if (dn->data.pointer) {
    list_add_tail(&dn->sibling, &data->subnodes);
    return true;
  }
  free_property_sets(&dn->data);
  kfree(dn);
  return false;
}

// Evaluates the object behind the handle to get the subnode's package. On success the new node
// takes over the buffer, and its non-null handle records that; on failure the buffer is freed
// here.
bool subnode_from_handle(acpi_handle scope, const union acpi_object *link, acpi_handle handle,
                         struct acpi_device_data *data, struct fwnode_handle *parent) {
  struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object_typed(handle, nullptr, nullptr, &buf, ACPI_TYPE_PACKAGE)) return false;
  if (make_subnode(link, (const union acpi_object *)buf.pointer, data, parent, handle)) return true;
  kfree(buf.pointer);
  return false;
}

// The second element of a link tells where the subnode's package is: inline, behind a reference,
// or behind a path string that is resolved relative to the scope. Any other type gives no subnode.
bool subnode_from_link(acpi_handle scope, const union acpi_object *link, struct acpi_device_data *data,
                       struct fwnode_handle *parent) {
  const union acpi_object *v = &link->package.elements[1];
  switch (v->type) {
  case ACPI_TYPE_PACKAGE: return make_subnode(link, v, data, parent, nullptr);
  case ACPI_TYPE_LOCAL_REFERENCE:
    return v->reference.handle && subnode_from_handle(scope, link, v->reference.handle, data, parent);
  case ACPI_TYPE_STRING: {
    acpi_handle h;
    if (!scope || acpi_get_handle(scope, v->string.pointer, &h)) return false;
    return subnode_from_handle(scope, link, h, data, parent);
  }
  default: return false;
  }
}

// Looks for the first pair with the hierarchical data GUID and makes a subnode from each
// well-formed link in it. Unlike extract_properties it doesn't refuse an odd count, but the loop
// bound leaves a trailing single element untouched.
bool enumerate_subnodes(acpi_handle scope, const union acpi_object *desc, struct acpi_device_data *data,
                        struct fwnode_handle *parent) {
  for (u32 i = 0; i + 1 < desc->package.count; i += 2) {
    const union acpi_object *guid = &desc->package.elements[i];
    const union acpi_object *links = &desc->package.elements[i + 1];
    if (!is_guid_buffer(guid) || links->type != ACPI_TYPE_PACKAGE) break;
    if (memcmp(guid->buffer.pointer, &ads_guid, 16)) continue;
    bool any = false;
    for (u32 j = 0; j < links->package.count; j++) {
      const union acpi_object *link = &links->package.elements[j];
      // A bad link is skipped alone, so its neighbours still become subnodes.
      if (link->type != ACPI_TYPE_PACKAGE || link->package.count != 2) continue;
      if (link->package.elements[0].type != ACPI_TYPE_STRING) continue;
      if (subnode_from_link(scope, link, data, parent)) any = true;
    }
    // Only the first matching pair is used; later pairs with the same GUID are not looked at.
    return any;
  }
  return false;
}

// Works depth first from the end of the list. Children go before their parent because their names,
// and any inline packages, lie in memory the parent or one of its ancestors owns.
void free_subnodes(struct acpi_device_data *data) {
  while (!list_empty(&data->subnodes)) {
    struct acpi_data_node *dn = list_last_entry(&data->subnodes, struct acpi_data_node, sibling);
    free_subnodes(&dn->data);
    wait_for_completion(&dn->kobj_done);
    list_del(&dn->sibling);
    // A package evaluated for the node is its own; inline data belongs to
    // the enclosing package.
    if (dn->handle) kfree((void *)dn->data.pointer);
    free_property_sets(&dn->data);
    kfree(dn);
  }
}

// Properties some firmware gives through a _DSM: alternating keys and
// values (integers or buffers), rebuilt as one property package.
void init_apple_properties(struct acpi_device *adev) {
  // Function 0 is asked first and its answer checked before function 1 is evaluated for the
  // properties themselves. Each result is allocated by the call, so every return below has to free
  // it.
  union acpi_object *o = acpi_evaluate_dsm(adev->handle, (const u8 *)&apple_guid, 1, 0, nullptr);
  if (!o) return;
  if (o->type != ACPI_TYPE_BUFFER) {
    kfree(o);
    return;
  }
  // The length is tested first so that byte 0 is not read from an empty buffer.
  if (o->buffer.length && o->buffer.pointer[0] != 3) {
    acpi_handle_printk(KERN_INFO, adev->handle, "[Firmware Info]: unsupported properties version %*ph\n",
                       (int)o->buffer.length, o->buffer.pointer);
    kfree(o);
    return;
  }
  kfree(o);
  o = acpi_evaluate_dsm(adev->handle, (const u8 *)&apple_guid, 1, 1, nullptr);
  if (!o) return;
  if (o->type != ACPI_TYPE_PACKAGE || o->package.count < 2) {
    kfree(o);
    return;
  }
  // First pass: counts the usable pairs and the bytes their keys and buffers need, so that one
  // allocation can hold everything. With 7 elements there are 3 pairs, and the last element is
  // ignored.
  u32 pairs = o->package.count / 2, valid = 0, skipped = 0;
  size_t extra = 0;
  for (u32 i = 0; i < pairs; i++) {
    const union acpi_object *k = &o->package.elements[2 * i], *v = &o->package.elements[2 * i + 1];
    if (k->type != ACPI_TYPE_STRING || (v->type != ACPI_TYPE_INTEGER && v->type != ACPI_TYPE_BUFFER)) {
      skipped++;
      continue;
    }
    valid++;
    // The extra byte is for the terminating null of the key, which lookups need because they
    // compare keys with strcmp.
    extra += k->string.length + 1;
    if (v->type == ACPI_TYPE_BUFFER) extra += v->buffer.length;
  }
  if (skipped)
    acpi_handle_printk(KERN_INFO, adev->handle, "[Firmware Info]: skipped %u properties: wrong type\n", skipped);
  // The package, its pairs, their two elements each, then the bytes.
  size_t head = sizeof(union acpi_object) * (1 + valid * 3);
  // One block holds objects and bytes together, so a single kfree of the package releases all of
  // it, just as for an evaluated _DSD. The atomic flag is needed when interrupts are off, as the
  // allocation must not sleep then.
  union acpi_object *pkg =
      (union acpi_object *)kzalloc(head + extra, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
  if (!pkg) {
    kfree(o);
    return;
  }
  // With 2 valid pairs the block has 7 objects: the package at 0, the pairs at 1 and 2, their
  // elements from 3 to 6, and the copied bytes from 7 on.
  union acpi_object *props = pkg + 1, *elems = props + valid;
  u8 *bytes = (u8 *)pkg + head;
  pkg->package.type = ACPI_TYPE_PACKAGE;
  pkg->package.count = valid;
  pkg->package.elements = props;
  u32 n = 0;
  // Second pass: must apply exactly the same test as the first, or the copies would no longer fit
  // the space that was counted. Here n counts only the accepted pairs, so skipped ones leave no
  // gap.
  for (u32 i = 0; i < pairs; i++) {
    const union acpi_object *k = &o->package.elements[2 * i], *v = &o->package.elements[2 * i + 1];
    if (k->type != ACPI_TYPE_STRING || (v->type != ACPI_TYPE_INTEGER && v->type != ACPI_TYPE_BUFFER)) continue;
    union acpi_object *e = &elems[2 * n];
    props[n].package.type = ACPI_TYPE_PACKAGE;
    props[n].package.count = 2;
    props[n].package.elements = e;
    e[0].string.type = ACPI_TYPE_STRING;
    e[0].string.length = k->string.length;
    e[0].string.pointer = (char *)bytes;
    memcpy(bytes, k->string.pointer, k->string.length + 1);
    bytes += k->string.length + 1;
    if (v->type == ACPI_TYPE_INTEGER) {
      // An integer is held in the object itself, so copying the object is enough. Keys and buffers
      // need their bytes copied, because the source is freed after the loop.
      e[1] = *v;
    } else {
      e[1].buffer.type = ACPI_TYPE_BUFFER;
      e[1].buffer.length = v->buffer.length;
      e[1].buffer.pointer = bytes;
      memcpy(bytes, v->buffer.pointer, v->buffer.length);
      bytes += v->buffer.length;
    }
    n++;
  }
  kfree(o);
  // The set is added without properties_ok, which would refuse the buffer values allowed here. If
  // it can't be added nobody owns the package, so it is freed on the spot.
  if (!add_property_set(&adev->data, (const u8 *)&apple_guid, pkg)) {
    kfree(pkg);
    return;
  }
  adev->data.pointer = pkg;
}

bool all_strings(const union acpi_object *pkg) {
  for (u32 i = 0; i < pkg->package.count; i++)
    if (pkg->package.elements[i].type != ACPI_TYPE_STRING) return false;
  return true;
}

// This hardware ID says that the device is to be matched by its "compatible" property, which
// acpi_init_properties then looks for.
bool has_prp0001(struct acpi_device *adev) {
  struct acpi_hardware_id *id;
  list_for_each_entry(id, &adev->pnp.ids, list) if (!strcmp(id->id, "PRP0001")) return true;
  return false;
}

}  // namespace

void acpi_init_properties(struct acpi_device *adev) {
  // Comes before the handle test so that a device without a handle still has valid empty lists for
  // lookups and for acpi_free_properties.
  data_init(&adev->data);
  if (!adev->handle) return;
  guids_init();
  bool prp = has_prp0001(adev);
  struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
  // A non-zero status means there is no usable _DSD package. A PRP0001 device still passes through
  // the check that reports the absent "compatible".
  if (acpi_evaluate_object_typed(adev->handle, "_DSD", nullptr, &buf, ACPI_TYPE_PACKAGE)) {
    if (prp) goto prp_check;
    goto apple;
  }
  {
    const union acpi_object *desc = (const union acpi_object *)buf.pointer;
    if (extract_properties(desc, &adev->data)) {
      // Has to be set before the lookups below, since acpi_data_get_property fails while the
      // pointer is null.
      adev->data.pointer = desc;
      if (prp) {
        const union acpi_object *compat;
        // A list made up of strings is tried first, then a single string. The result points into
        // the _DSD package and is valid only while that package is.
        if ((!acpi_data_get_property(&adev->data, "compatible", ACPI_TYPE_PACKAGE, &compat) &&
             all_strings(compat)) ||
            !acpi_data_get_property(&adev->data, "compatible", ACPI_TYPE_STRING, &compat)) {
          adev->data.of_compatible = compat;
          adev->flags |= ACPI_DEV_OF_COMPATIBLE_OK;
        } else if (adev->parent && (adev->parent->flags & ACPI_DEV_OF_COMPATIBLE_OK)) {
          adev->flags |= ACPI_DEV_OF_COMPATIBLE_OK;
        }
      }
    }
    // Subnodes alone are reason enough to keep the package, even if it held no accepted property
    // set.
    if (enumerate_subnodes(adev->handle, desc, &adev->data, &adev->fwnode)) adev->data.pointer = desc;
    // A null pointer means that neither properties nor subnodes refer to the buffer, so it can be
    // freed and the _DSM tried instead.
    if (!adev->data.pointer) {
      kfree(buf.pointer);
      if (!prp) goto apple;
    } else if (!prp) {
      return;
    }
  }
prp_check:
  if (!(adev->flags & ACPI_DEV_OF_COMPATIBLE_OK))
    acpi_handle_printk(KERN_INFO, adev->handle, "PRP0001 requires 'compatible' property\n");
apple:
  // The _DSM is used only if the _DSD gave nothing. This also keeps its package from replacing a
  // pointer that is already owned.
  if (!adev->data.pointer && x86_machine_is_apple) init_apple_properties(adev);
}

// Subnodes go first, since their names and inline data lie in the package freed next. Clearing the
// pointer afterwards makes later lookups return -EINVAL instead of reading freed memory.
void acpi_free_properties(struct acpi_device *adev) {
  free_subnodes(&adev->data);
  kfree((void *)adev->data.pointer);
  adev->data.of_compatible = nullptr;
  adev->data.pointer = nullptr;
  free_property_sets(&adev->data);
}

// Searches the sets in the order they were added and stops at the first key that matches. A match
// of the wrong type gives -EPROTO at once, even if a later set has the same key with the right
// type; an absent key gives -EINVAL. The returned object is borrowed from the package.
int acpi_data_get_property(const struct acpi_device_data *data, const char *name, acpi_object_type type,
                           const union acpi_object **obj) {
  if (!data || !name || !data->pointer) return -EINVAL;
  const struct acpi_device_properties *set;
  list_for_each_entry(set, &data->properties, list) {
    const union acpi_object *props = set->properties;
    for (u32 i = 0; i < props->package.count; i++) {
      const union acpi_object *p = &props->package.elements[i];
      if (strcmp(name, p->package.elements[0].string.pointer)) continue;
      const union acpi_object *v = &p->package.elements[1];
      if (type != ACPI_TYPE_ANY && v->type != type) return -EPROTO;
      if (obj) *obj = v;
      return 0;
    }
  }
  return -EINVAL;
}

int acpi_dev_get_property(const struct acpi_device *adev, const char *name, acpi_object_type type,
                          const union acpi_object **obj) {
  return adev ? acpi_data_get_property(&adev->data, name, type, obj) : -EINVAL;
}

namespace {

// The largest value that fits the kind. Readers compare against it before store_int narrows the
// value, so 300 read as a u8 gives -EOVERFLOW and not 44.
u64 kind_max(enum dev_prop_type type) {
  switch (type) {
  case DEV_PROP_U8: return 0xff;
  case DEV_PROP_U16: return 0xffff;
  case DEV_PROP_U32: return 0xffffffffu;
  default: return ~0ull;
  }
}

void store_int(void *val, enum dev_prop_type type, u64 v) {
  switch (type) {
  case DEV_PROP_U8: *(u8 *)val = (u8)v; break;
  case DEV_PROP_U16: *(u16 *)val = (u16)v; break;
  case DEV_PROP_U32: *(u32 *)val = (u32)v; break;
  default: *(u64 *)val = v; break;
  }
}

// The distance in bytes between neighbouring items in the caller's array, which must match the
// width store_int writes for the same kind.
size_t kind_size(enum dev_prop_type type) {
  switch (type) {
  case DEV_PROP_U8: return 1;
  case DEV_PROP_U16: return 2;
  case DEV_PROP_U32: return 4;
  default: return 8;
  }
}

}  // namespace

// Reads a property whose value is not a list. With a null val it returns 1, the number of values;
// an integer that is stored gives 0, whereas a string gives 1 in both cases. A string is not
// copied: the caller gets a pointer into the package.
int acpi_data_prop_read_single(const struct acpi_device_data *data, const char *name, enum dev_prop_type type,
                               void *val) {
  const union acpi_object *obj;
  int r;
  switch (type) {
  case DEV_PROP_U8:
  case DEV_PROP_U16:
  case DEV_PROP_U32:
  case DEV_PROP_U64:
    r = acpi_data_get_property(data, name, ACPI_TYPE_INTEGER, &obj);
    if (r) return r;
    // Checked even when val is null, so asking for the count of a value too large for the kind
    // also fails with -EOVERFLOW.
    if (obj->integer.value > kind_max(type)) return -EOVERFLOW;
    if (!val) return 1;
    store_int(val, type, obj->integer.value);
    return 0;
  case DEV_PROP_STRING:
    r = acpi_data_get_property(data, name, ACPI_TYPE_STRING, &obj);
    if (r) return r;
    if (val) *(const char **)val = obj->string.pointer;
    return 1;
  default: return -EINVAL;
  }
}

// With a null val this returns how many values there are. Otherwise it fills nval items: integers
// give 0 and need at least nval in the list, while strings give the number stored, which may be
// smaller. Asking for 4 strings from a list of 2 returns 2; asking for 4 integers returns
// -EOVERFLOW.
int acpi_data_prop_read(const struct acpi_device_data *data, const char *name, enum dev_prop_type type, void *val,
                        size_t nval) {
  if (nval == 1 || !val) {
    int r = acpi_data_prop_read_single(data, name, type, val);
    // An overflow shows that the property is there as a single value, so trying it as a list is
    // pointless. Other errors fall through, because one value may also be written as a list of
    // one.
    if (r >= 0 || r == -EOVERFLOW) return r;
  }
  const union acpi_object *obj;
  int r = acpi_data_get_property(data, name, ACPI_TYPE_PACKAGE, &obj);
  if (r) return r;
  if (!val) return (int)obj->package.count;
  if (!nval) return -EINVAL;
  const union acpi_object *items = obj->package.elements;
  if (type == DEV_PROP_STRING) {
    size_t n = nval < obj->package.count ? nval : obj->package.count;
    for (size_t i = 0; i < n; i++) {
      if (items[i].type != ACPI_TYPE_STRING) return -EPROTO;
      ((const char **)val)[i] = items[i].string.pointer;
    }
    return (int)n;
  }
  if (type > DEV_PROP_U64) return -EINVAL;
  if (nval > obj->package.count) return -EOVERFLOW;
  // All items are checked before the first is stored, so a bad integer list leaves the caller's
  // array untouched.
  for (size_t i = 0; i < nval; i++) {
    if (items[i].type != ACPI_TYPE_INTEGER) return -EPROTO;
    if (items[i].integer.value > kind_max(type)) return -EOVERFLOW;
  }
  // For u16 items the offsets are 0, 2, 4 and so on; val has no type here, so the step comes from
  // kind_size.
  for (size_t i = 0; i < nval; i++) store_int((u8 *)val + i * kind_size(type), type, items[i].integer.value);
  return 0;
}

// ---- firmware-node operations ------------------------------------------------------------------

bool is_acpi_data_node(const struct fwnode_handle *fwnode) {
  // The address of the ops table tells the node kinds apart, so the pointer must be checked for
  // null and for error values before ops is read.
  return fwnode && !IS_ERR(fwnode) && fwnode->ops == &acpi_data_fwnode_ops_table;
}

struct acpi_data_node *to_acpi_data_node(const struct fwnode_handle *fwnode) {
  return is_acpi_data_node(fwnode)
             ? container_of(const_cast<struct fwnode_handle *>(fwnode), struct acpi_data_node, fwnode)
             : nullptr;
}

// The common entry for both kinds of node. A node of neither kind gives null, which
// acpi_data_get_property turns into -EINVAL, so the callers that only look up a property need no
// check of their own.
const struct acpi_device_data *acpi_device_data_of_node(const struct fwnode_handle *fwnode) {
  if (struct acpi_device *adev = to_acpi_device_node(fwnode)) return &adev->data;
  if (struct acpi_data_node *dn = to_acpi_data_node(fwnode)) return &dn->data;
  return nullptr;
}

namespace {

// Only device nodes can be available; for a data node the conversion gives null and the answer is
// false.
bool node_available(const struct fwnode_handle *fwnode) {
  struct acpi_device *adev = to_acpi_device_node(fwnode);
  return adev && acpi_device_is_present(adev);
}

const void *node_match_data(const struct fwnode_handle *, const struct device *dev) {
  return acpi_device_get_match_data(dev);
}

bool node_property_present(const struct fwnode_handle *fwnode, const char *name) {
  // With any type allowed and no object asked for, the lookup returns 0 exactly when the key
  // exists.
  return !acpi_data_get_property(acpi_device_data_of_node(fwnode), name, ACPI_TYPE_ANY, nullptr);
}

int node_read_integers(const struct fwnode_handle *fwnode, const char *name, unsigned int elem_size, void *val,
                       size_t nval) {
  enum dev_prop_type type;
  switch (elem_size) {
  case 1: type = DEV_PROP_U8; break;
  case 2: type = DEV_PROP_U16; break;
  case 4: type = DEV_PROP_U32; break;
  case 8: type = DEV_PROP_U64; break;
  default: return -ENXIO;
  }
  return acpi_data_prop_read(acpi_device_data_of_node(fwnode), name, type, val, nval);
}

int node_read_strings(const struct fwnode_handle *fwnode, const char *name, const char **val, size_t nval) {
  return acpi_data_prop_read(acpi_device_data_of_node(fwnode), name, DEV_PROP_STRING, val, nval);
}

// A data node stores its parent, which may be a device or another data node. A device goes through
// its parent device, and the root gives null.
struct fwnode_handle *node_parent(const struct fwnode_handle *fwnode) {
  if (struct acpi_data_node *dn = to_acpi_data_node(fwnode)) return dn->parent;
  struct acpi_device *adev = to_acpi_device_node(fwnode);
  return adev && adev->parent ? &adev->parent->fwnode : nullptr;
}

struct fwnode_handle *port_parent(struct fwnode_handle *fwnode) { return node_parent(fwnode); }

const char *node_name(const struct fwnode_handle *fwnode) {
  if (struct acpi_data_node *dn = to_acpi_data_node(fwnode)) return dn->name;
  struct acpi_device *adev = to_acpi_device_node(fwnode);
  if (!adev) return nullptr;
  return adev->parent ? adev->pnp.bus_id : "\\";
}

// The root has no separator in front of its name, and neither have its direct children, because
// the root's own name is already a backslash. From the third level on, names are joined with a
// dot.
const char *node_name_prefix(const struct fwnode_handle *fwnode) {
  struct fwnode_handle *parent = node_parent(fwnode);
  if (!parent || !node_parent(parent)) return "";
  return ".";
}

// Child devices in list order, then the data subnodes.
struct fwnode_handle *node_next_child(const struct fwnode_handle *fwnode, struct fwnode_handle *child) {
  const struct acpi_device_data *data;
  if (struct acpi_device *adev = to_acpi_device_node(fwnode)) {
    // A null child starts the walk, and a device child means that it is still among the devices.
    // After the last device, child is reset to null so that the code below starts at the first
    // subnode.
    if (!child || is_acpi_device_node(child)) {
      struct list_head *next = child ? to_acpi_device_node(child)->node.next : adev->children.next;
      if (next != &adev->children) return &list_entry(next, struct acpi_device, node)->fwnode;
      child = nullptr;
    }
    data = &adev->data;
  } else if (struct acpi_data_node *dn = to_acpi_data_node(fwnode)) {
    data = &dn->data;
  } else {
    return nullptr;
  }
  const struct list_head *next;
  if (!child) {
    next = data->subnodes.next;
  } else {
    struct acpi_data_node *cdn = to_acpi_data_node(child);
    // Reached with a child that is not a data node, which has no place in the subnode list to go
    // on from.
    if (!cdn) return nullptr;
    next = cdn->sibling.next;
  }
  // The list is circular, so arriving back at its head means that there are no more children; the
  // head is not part of a node and must not be converted to one.
  if (next == &data->subnodes) return nullptr;
  return &list_entry(next, struct acpi_data_node, sibling)->fwnode;
}

struct fwnode_handle *node_named_child(const struct fwnode_handle *fwnode, const char *name) {
  for (struct fwnode_handle *c = node_next_child(fwnode, nullptr); c; c = node_next_child(fwnode, c)) {
    if (struct acpi_data_node *dn = to_acpi_data_node(c)) {
      if (!strcmp(dn->name, name)) return c;
    } else if (struct acpi_device *adev = to_acpi_device_node(c)) {
      // Device names are compared over 4 characters, the length of an ACPI name segment, while
      // data node names must match in full.
      if (!strncmp(adev->pnp.bus_id, name, 4)) return c;
    }
  }
  return nullptr;
}

// Descends through the strings naming child nodes, then takes the integer
// arguments (up to num_args, to the next reference).
int ref_args(struct fwnode_ref_result *args, struct fwnode_handle *ref, const union acpi_object **element,
             const union acpi_object *end, unsigned int num_args) {
  // Each string goes one level deeper: a reference followed by "port@0" and "endpoint@1" ends at
  // that endpoint below the device. A name that isn't found fails the whole reference.
  for (; *element < end && (*element)->type == ACPI_TYPE_STRING; (*element)++) {
    ref = node_named_child(ref, (*element)->string.pointer);
    if (!ref) return -EINVAL;
  }
  unsigned int nargs = 0;
  for (unsigned int i = 0; *element + i < end && i < num_args; i++) {
    u32 t = (*element)[i].type;
    if (t == ACPI_TYPE_LOCAL_REFERENCE) break;
    if (t != ACPI_TYPE_INTEGER) return -EINVAL;
    nargs++;
  }
  // Checked before anything is stored, so arg_values can't be written past its end.
  if (nargs > FWNODE_REF_MAX_ARGS) return -EINVAL;
  if (args) {
    args->fwnode = ref;
    args->arg_count = nargs;
    for (unsigned int i = 0; i < nargs; i++) args->arg_values[i] = (*element)[i].integer.value;
  }
  *element += nargs;
  return 0;
}

struct fwnode_handle *device_of_handle(acpi_handle h) {
  struct acpi_device *adev;
  if (!h || acpi_bus_get_device(h, &adev)) return nullptr;
  return &adev->fwnode;
}

}  // namespace

// Finds reference number index in a property. In the list {A, 1, 2, 0, B, 5} read with num_args 2,
// entry 0 is A with arguments 1 and 2, entry 1 is the lone 0 and gives -ENOENT, and entry 2 is B
// with argument 5. A bad element before the wanted entry fails the call with -EINVAL.
int __acpi_node_get_property_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index,
                                       unsigned int num_args, struct fwnode_ref_result *args) {
  const struct acpi_device_data *data = acpi_device_data_of_node(fwnode);
  if (!data) return -ENOENT;
  const union acpi_object *obj;
  int r = acpi_data_get_property(data, name, ACPI_TYPE_ANY, &obj);
  // A lookup that accepts any type reports an absent property as -EINVAL, which becomes -ENOENT
  // here so that callers can tell "not there" from "malformed".
  if (r) return r == -EINVAL ? -ENOENT : -EINVAL;
  if (obj->type == ACPI_TYPE_LOCAL_REFERENCE) {
    // A bare reference counts as a list of one, without arguments.
    if (index) return -ENOENT;
    struct fwnode_handle *dev = device_of_handle(obj->reference.handle);
    if (!dev) return -EINVAL;
    if (args) {
      args->fwnode = dev;
      args->arg_count = 0;
    }
    return 0;
  }
  if (obj->type != ACPI_TYPE_PACKAGE) return -EINVAL;
  // Each entry takes at least one element, so an index at or beyond the element count can't exist.
  if (index >= obj->package.count) return -ENOENT;
  const union acpi_object *element = obj->package.elements, *end = element + obj->package.count;
  unsigned int idx = 0;
  while (element < end) {
    switch (element->type) {
    case ACPI_TYPE_LOCAL_REFERENCE: {
      struct fwnode_handle *dev = device_of_handle(element->reference.handle);
      if (!dev) return -EINVAL;
      element++;
      // Results are filled in only for the wanted entry. Earlier ones are parsed just to learn how
      // many elements they take up.
      r = ref_args(idx == index ? args : nullptr, dev, &element, end, num_args);
      if (r < 0) return r;
      if (idx == index) return 0;
      break;
    }
    case ACPI_TYPE_INTEGER:
      // An integer where a reference should start is an empty entry: it uses up an index but
      // refers to nothing.
      if (idx == index) return -ENOENT;
      element++;
      break;
    default: return -EINVAL;
    }
    // Counts entries, not elements; the arguments of a reference were already skipped by ref_args.
    idx++;
  }
  return -ENOENT;
}

namespace {

int node_reference_args(const struct fwnode_handle *fwnode, const char *prop, const char *, unsigned int nargs,
                        unsigned int index, struct fwnode_ref_result *args) {
  // The argument count comes from the caller alone, and the name of a count property is ignored.
  // Note that index and nargs change places in this call.
  return __acpi_node_get_property_reference(fwnode, prop, index, nargs, args);
}

// A port or endpoint: a "reg" property with the name "port@..." (or
// "endpoint@..."), or a property named like the kind.
bool is_graph_node(const struct fwnode_handle *fwnode, const char *kind) {
  struct acpi_data_node *dn = to_acpi_data_node(fwnode);
  if (!dn) return false;
  if (node_property_present(fwnode, "reg")) {
    size_t len = strlen(kind);
    // The '@' test keeps a name that merely begins with the kind from matching; for "port",
    // "port@0" passes but "ports" does not.
    if (!strncmp(dn->name, kind, len) && dn->name[len] == '@') return true;
  }
  return node_property_present(fwnode, kind);
}

struct fwnode_handle *next_port(const struct fwnode_handle *fwnode, struct fwnode_handle *port) {
  // Continues after the given port, or from the first child when it is null, and passes over
  // children that are not ports.
  do {
    port = node_next_child(fwnode, port);
  } while (port && !is_graph_node(port, "port"));
  return port;
}

// Walks the endpoints of all ports in order. The previous endpoint is enough to resume: its parent
// is the current port, and when that port has no more children the search moves on to the next one
// that has some.
struct fwnode_handle *graph_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev) {
  struct fwnode_handle *port = prev ? node_parent(prev) : next_port(fwnode, nullptr);
  if (!port) return nullptr;
  struct fwnode_handle *endpoint = node_next_child(port, prev);
  while (!endpoint) {
    port = next_port(fwnode, port);
    if (!port) break;
    endpoint = node_next_child(port, nullptr);
  }
  // Also covers the end of the walk, since is_graph_node returns false for null.
  return is_graph_node(endpoint, "endpoint") ? endpoint : nullptr;
}

struct fwnode_handle *child_with_value(const struct fwnode_handle *fwnode, const char *prop, u32 value) {
  // Lets graph_remote_endpoint pass on the result of its port search unchecked: a port that wasn't
  // found gives no endpoint.
  if (!fwnode) return nullptr;
  for (struct fwnode_handle *c = node_next_child(fwnode, nullptr); c; c = node_next_child(fwnode, c)) {
    u32 nr;
    // Reading one value returns 0 on success, so any other result means that nr was not set and
    // the child is passed over.
    if (node_read_integers(c, prop, 4, &nr, 1)) continue;
    if (nr == value) return c;
  }
  return nullptr;
}

// The property takes two forms. A reference that leads down to a data node names the endpoint
// directly and must have no arguments. A reference to a device needs two: with 1 and 0, the child
// whose "port" is 1 is searched for the child whose "endpoint" is 0.
struct fwnode_handle *graph_remote_endpoint(const struct fwnode_handle *fwnode) {
  struct fwnode_ref_result args = {};
  if (__acpi_node_get_property_reference(fwnode, "remote-endpoint", 0, FWNODE_REF_MAX_ARGS, &args)) return nullptr;
  if (!is_acpi_device_node(args.fwnode)) return args.arg_count ? nullptr : args.fwnode;
  if (args.arg_count != 2) return nullptr;
  struct fwnode_handle *port = child_with_value(args.fwnode, "port", (u32)args.arg_values[0]);
  return child_with_value(port, "endpoint", (u32)args.arg_values[1]);
}

// For both numbers "reg" is tried first and the property named after the kind second. If neither
// can be read the field keeps the caller's value, and the result is still 0.
int graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint_info *ep) {
  struct fwnode_handle *port = node_parent(fwnode);
  ep->endpoint_node = fwnode;
  if (node_read_integers(port, "reg", 4, &ep->port, 1)) node_read_integers(port, "port", 4, &ep->port, 1);
  if (node_read_integers(fwnode, "reg", 4, &ep->id, 1)) node_read_integers(fwnode, "endpoint", 4, &ep->id, 1);
  return 0;
}

}  // namespace

// One initializer for both node kinds, which works because the functions check the kind of node
// themselves. There is no get or put, so a returned node carries no reference and lives only as
// long as its device or data node.
#define ACPI_NODE_OPS                                                                                   \
  {                                                                                                     \
    .get = nullptr, .put = nullptr, .device_is_available = node_available,                              \
    .device_get_match_data = node_match_data, .property_present = node_property_present,                \
    .property_read_integers = node_read_integers, .property_read_string_array = node_read_strings,      \
    .get_name = node_name, .get_name_separator = node_name_prefix, .get_parent = node_parent,           \
    .get_next_child_node = node_next_child, .get_named_child_node = node_named_child,                   \
    .get_reference_args = node_reference_args, .graph_get_next_endpoint = graph_next_endpoint,          \
    .graph_get_remote_endpoint = graph_remote_endpoint, .graph_get_port_parent = port_parent,           \
    .graph_parse_endpoint = graph_parse_endpoint, .link_suppliers = nullptr,                            \
  }

namespace {
const struct fwnode_ops acpi_data_fwnode_ops_table = ACPI_NODE_OPS;
}
// Must stay a separate object even though its contents equal the data node table. The kind is told
// by address, and with a shared table both checks would accept every node and container_of would
// be applied with the wrong structure.
const struct fwnode_ops acpi_device_fwnode_ops = ACPI_NODE_OPS;

bool is_acpi_device_node(const struct fwnode_handle *fwnode) {
  return fwnode && !IS_ERR(fwnode) && fwnode->ops == &acpi_device_fwnode_ops;
}

// The kind check comes first because container_of only does pointer arithmetic and would give a
// meaningless device for another kind of node.
struct acpi_device *to_acpi_device_node(const struct fwnode_handle *fwnode) {
  return is_acpi_device_node(fwnode) ? container_of(const_cast<struct fwnode_handle *>(fwnode), struct acpi_device, fwnode)
                                     : nullptr;
}

// Until this has run, is_acpi_device_node does not recognise the device's node, and lookups
// through that node find no properties.
void acpi_device_fwnode_init(struct acpi_device *adev) { adev->fwnode.ops = &acpi_device_fwnode_ops; }

const struct of_compatible_id *acpi_of_match_device(const struct acpi_device *adev,
                                                    const struct of_compatible_id *table) {
  if (!adev || !table || !adev->data.of_compatible) return nullptr;
  const union acpi_object *c = adev->data.of_compatible;
  u32 n = c->type == ACPI_TYPE_PACKAGE ? c->package.count : 1;
  // A single string is treated as an array of one, so the loop serves both forms.
  const union acpi_object *strs = c->type == ACPI_TYPE_PACKAGE ? c->package.elements : c;
  for (u32 i = 0; i < n; i++) {
    if (strs[i].type != ACPI_TYPE_STRING) continue;
    // The table ends at an entry whose compatible is null or empty. The device's strings form the
    // outer loop, so their order decides: an earlier string wins even if its match stands later in
    // the table. Case is ignored.
    for (const struct of_compatible_id *e = table; e->compatible && e->compatible[0]; e++)
      if (!strcasecmp(strs[i].string.pointer, e->compatible)) return e;
  }
  return nullptr;
}
