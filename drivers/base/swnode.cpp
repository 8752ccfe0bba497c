// Software nodes: static descriptions of devices with property arrays,
// registered as objects under /sys/kernel/software_nodes whose firmware
// node reads those arrays; copies of property arrays; and the links between
// a device and the software node that describes it.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kernfs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "base.h"

// Wraps a software_node description in a reference-counted kobject whose embedded firmware node
// answers property, child and reference queries from that description. swnode_register builds the
// wrapper, and the callbacks in software_node_fwnode_ops get back to it through to_swnode. The
// members of swnode_kset serve as the index from a description to its wrapper, so nothing can be
// found before software_node_init has created the set. A description given to
// software_node_register stays the caller's and must outlive the node, while
// fwnode_create_software_node makes a private copy that software_node_release frees. Parents have
// to be registered before their children.
extern struct kobject *kernel_kobj;

namespace {

// kobj and fwnode are embedded rather than pointed to, so container_of can recover this struct
// from either one. Once swnode_register has initialised kobj, its reference count decides when the
// memory goes.
struct registered_node {
  // Taken from the parent's child_id_pool, or from swnode_root_ids for a root, and given back to
  // the same pool on release.
  int id;
  struct kobject kobj;
  struct fwnode_handle fwnode;
  const struct software_node *node;
  struct registered_node *parent;
  struct list_head children;
  // Link in parent->children; it points to itself while the node is on no such list, as for a
  // root.
  struct list_head entry;
  struct ida child_id_pool;
  // Set for nodes made by fwnode_create_software_node: the release then frees the property array
  // and the description too.
  bool owns_description;
};

struct kset *swnode_kset;
DEFINE_IDA(swnode_root_ids);

struct registered_node *kobj_to_swnode(struct kobject *kobj) {
  return container_of(kobj, struct registered_node, kobj);
}

} // namespace

extern const struct fwnode_ops software_node_fwnode_ops;

bool is_software_node(const struct fwnode_handle *fwnode) {
  // The address of the operations table is the type tag that makes the container_of in to_swnode
  // valid. Null and error pointers give false, so a secondary pointer can be passed in unchecked.
  return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_fwnode_ops;
}

static struct registered_node *to_swnode(const struct fwnode_handle *fwnode) {
  return is_software_node(fwnode) ? container_of(const_cast<struct fwnode_handle *>(fwnode), struct registered_node,
                                                 fwnode)
                                  : nullptr;
}

// The registered node of a description; no reference is taken.
static struct registered_node *software_node_to_swnode(const struct software_node *node) {
  if (!node || !swnode_kset) return nullptr;
  struct kobject *k;
  list_for_each_entry(k, &swnode_kset->members, entry) {
    struct registered_node *swnode = kobj_to_swnode(k);
    // Matching is by address, not by name or content, so a copy of a registered description is not
    // found.
    if (swnode->node == node) return swnode;
  }
  return nullptr;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  return swnode ? swnode->node : nullptr;
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node) {
  struct registered_node *swnode = software_node_to_swnode(node);
  return swnode ? &swnode->fwnode : nullptr;
}

// The result comes with a reference on its node, which the caller has to give back. A null parent
// limits the search to roots; it does not mean "under any parent".
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name) {
  if (!name || !swnode_kset) return nullptr;
  struct kobject *k;
  list_for_each_entry(k, &swnode_kset->members, entry) {
    struct registered_node *swnode = kobj_to_swnode(k);
    if (swnode->node->parent == parent && swnode->node->name && !strcmp(swnode->node->name, name)) {
      kobject_get(&swnode->kobj);
      return swnode->node;
    }
  }
  return nullptr;
}

// ---- property arrays ------------------------------------------------------------------------------

static const struct property_entry *property_entry_get(const struct property_entry *prop, const char *name) {
  // A null array counts as empty; a non-null one must end with an entry whose name is null, as no
  // length is passed.
  if (!prop) return nullptr;
  for (; prop->name; prop++)
    if (!strcmp(name, prop->name)) return prop;
  return nullptr;
}

// For an in-place entry the address lies inside prop itself and is good only while the entry stays
// where it is. A length of 0 gives null, which property_entry_find turns into -ENODATA.
static const void *property_get_pointer(const struct property_entry *prop) {
  if (!prop->length) return nullptr;
  return prop->value_in_place ? (const void *)&prop->value : prop->pointer;
}

// The data of at least length bytes of the named entry, or an error value.
static const void *property_entry_find(const struct property_entry *props, const char *name, size_t length) {
  const struct property_entry *prop = property_entry_get(props, name);
  if (!prop) return ERR_PTR(-EINVAL);
  const void *pointer = property_get_pointer(prop);
  if (!pointer) return ERR_PTR(-ENODATA);
  // Asking for two u32 values, 8 bytes, from an entry of 4 bytes ends here; a longer entry than
  // asked for is fine.
  if (length > prop->length) return ERR_PTR(-EOVERFLOW);
  return pointer;
}

static void property_entry_free_data(const struct property_entry *p) {
  const void *pointer = property_get_pointer(p);
  if (p->type == DEV_PROP_STRING && pointer) {
    const char *const *strs = (const char *const *)pointer;
    // The strings go before the array that holds their pointers.
    for (size_t i = 0; i < p->length / sizeof(const char *); i++) kfree(strs[i]);
  }
  // In-place data is part of the entry and goes with the entry array, so it must not reach kfree
  // by itself.
  if (!p->value_in_place) kfree(pointer);
  kfree(p->name);
}

// All or nothing: on failure the strings copied so far are freed, while dst itself stays with the
// caller.
static bool property_copy_string_array(const char **dst, const char *const *src, size_t nval) {
  for (size_t i = 0; i < nval; i++) {
    dst[i] = kstrdup(src[i], GFP_KERNEL);
    // A null source string is copied as null; only a null result for a real string means that
    // memory ran out.
    if (!dst[i] && src[i]) {
      while (i--) kfree(dst[i]);
      return false;
    }
  }
  return true;
}

// dst must arrive zeroed, since value_in_place is written only when it becomes true. After a
// failure nothing allocated for dst is left behind.
static int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src) {
  const void *pointer = property_get_pointer(src);
  if (!src->length) {
    // An entry without data is accepted only in the in-place form, where its presence alone
    // carries the meaning.
    if (!src->value_in_place) return -ENODATA;
    if (src->type == DEV_PROP_REF) return -EINVAL;
    dst->value_in_place = true;
  } else {
    if (src->type == DEV_PROP_REF && src->value_in_place) return -EINVAL;
    void *dst_ptr;
    // Size decides where the copy lives, not where the source kept it: a short array behind a
    // pointer moves into the entry and needs no allocation.
    if (src->length <= sizeof(dst->value)) {
      dst_ptr = &dst->value;
      dst->value_in_place = true;
    } else {
      dst_ptr = kmalloc(src->length, GFP_KERNEL);
      if (!dst_ptr) return -ENOMEM;
      dst->pointer = dst_ptr;
    }
    // Strings need copies of their own because property_entry_free_data frees them one by one.
    // Other types are copied bytewise, so a copied software_node_ref still points to the same
    // target description.
    if (src->type == DEV_PROP_STRING) {
      if (!property_copy_string_array((const char **)dst_ptr, (const char *const *)pointer,
                                      src->length / sizeof(const char *))) {
        if (!dst->value_in_place) kfree(dst_ptr);
        return -ENOMEM;
      }
    } else {
      memcpy(dst_ptr, pointer, src->length);
    }
  }
  // Length and type are set before the name is copied, because property_entry_free_data reads them
  // to learn what to free if kstrdup fails.
  dst->length = src->length;
  dst->type = src->type;
  dst->name = kstrdup(src->name, GFP_KERNEL);
  if (!dst->name) {
    property_entry_free_data(dst);
    return -ENOMEM;
  }
  return 0;
}

// Null gives null, which is not an error; failures come back as error values. The caller frees the
// result with property_entries_free.
struct property_entry *property_entries_dup(const struct property_entry *properties) {
  if (!properties) return nullptr;
  size_t n = 0;
  while (properties[n].name) n++;
  // The extra zeroed entry is the terminator: three properties take four entries.
  struct property_entry *p = (struct property_entry *)kcalloc(n + 1, sizeof(*p), GFP_KERNEL);
  if (!p) return (struct property_entry *)ERR_PTR(-ENOMEM);
  for (size_t i = 0; i < n; i++) {
    int ret = property_entry_copy_data(&p[i], &properties[i]);
    // The failing entry has already cleaned up after itself, so only those before it are freed: a
    // failure at index 2 frees 1, then 0.
    if (ret) {
      while (i--) property_entry_free_data(&p[i]);
      kfree(p);
      return (struct property_entry *)ERR_PTR(ret);
    }
  }
  return p;
}

// Only for arrays from property_entries_dup, since the names, the strings and the array itself all
// go to kfree.
void property_entries_free(const struct property_entry *properties) {
  if (!properties) return;
  for (const struct property_entry *p = properties; p->name; p++) property_entry_free_data(p);
  kfree(properties);
}

// ---- the firmware-node operations -----------------------------------------------------------------

static struct fwnode_handle *swnode_get(struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  // A reference on the firmware node is one on the kobject, so both share a single count.
  if (swnode) kobject_get(&swnode->kobj);
  return fwnode;
}

static void swnode_put(struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  if (swnode) kobject_put(&swnode->kobj);
}

// No null check on to_swnode here or in the two readers below: they are reached with a firmware
// node that carries this operations table. An entry of length 0 counts as present.
static bool swnode_property_present(const struct fwnode_handle *fwnode, const char *name) {
  return property_entry_get(to_swnode(fwnode)->node->properties, name) != nullptr;
}

static int swnode_read_integers(const struct fwnode_handle *fwnode, const char *name, unsigned int elem_size,
                                void *val, size_t nval) {
  const struct property_entry *props = to_swnode(fwnode)->node->properties;
  // A size of 0 would divide by zero below.
  if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8) {
    // Only counting accepts odd sizes: 12 bytes in elements of 3 count as 4, but reading them
    // gives -ENXIO.
    if (val || !elem_size) return -ENXIO;
  }
  if (!val) {
    const struct property_entry *prop = property_entry_get(props, name);
    if (!prop) return -EINVAL;
    // The division rounds down: 10 bytes hold 2 elements of size 4.
    return (int)(prop->length / elem_size);
  }
  const void *pointer = property_entry_find(props, name, (size_t)elem_size * nval);
  if (IS_ERR(pointer)) return PTR_ERR(pointer);
  memcpy(val, pointer, (size_t)elem_size * nval);
  return 0;
}

static int swnode_read_strings(const struct fwnode_handle *fwnode, const char *name, const char **val,
                               size_t nval) {
  const struct property_entry *props = to_swnode(fwnode)->node->properties;
  const struct property_entry *prop = property_entry_get(props, name);
  if (!prop) return -EINVAL;
  size_t available = prop->length / sizeof(const char *);
  if (!val) return (int)available;
  // With 3 strings stored and nval 5, 3 are copied and 3 is returned; a short array is no error
  // here, unlike in swnode_read_integers. Only pointers are copied, so the strings still belong to
  // the property array.
  size_t len = (nval < available ? nval : available) * sizeof(const char *);
  // For an empty entry len is 0, yet this gives -ENODATA because there is no data pointer.
  const void *pointer = property_entry_find(props, name, len);
  if (IS_ERR(pointer)) return PTR_ERR(pointer);
  memcpy(val, pointer, len);
  return (int)(len / sizeof(const char *));
}

static const char *swnode_get_name(const struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  return swnode ? kobject_name(&swnode->kobj) : "(null)";
}

// Every ancestor of a registered node is a software node, so a child's
// separator is the default one.
static const char *swnode_get_name_separator(const struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  return swnode && swnode->parent ? "/" : "";
}

static struct fwnode_handle *swnode_get_parent(const struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  if (!swnode || !swnode->parent) return nullptr;
  return fwnode_handle_get(&swnode->parent->fwnode);
}

// One step of a walk: a null child starts it and a null result ends it. The reference on child is
// consumed and the result carries a new one, so a loop left early must put the child it holds.
static struct fwnode_handle *swnode_get_next_child(const struct fwnode_handle *fwnode, struct fwnode_handle *child) {
  struct registered_node *p = to_swnode(fwnode), *c = to_swnode(child);
  struct fwnode_handle *next = nullptr;
  // The test for the last child has to come before list_next_entry, which would otherwise take the
  // list head for a node.
  if (p && !list_empty(&p->children) && !(c && list_is_last(&c->entry, &p->children))) {
    c = c ? list_next_entry(c, entry) : list_first_entry(&p->children, struct registered_node, entry);
    next = fwnode_handle_get(&c->fwnode);
  }
  // Dropped only now, because the put may free the child whose links were read above.
  fwnode_handle_put(child);
  return next;
}

static struct fwnode_handle *swnode_get_named_child(const struct fwnode_handle *fwnode, const char *name) {
  struct registered_node *p = to_swnode(fwnode);
  if (!p) return nullptr;
  struct registered_node *c;
  list_for_each_entry(c, &p->children, entry) {
    // The kobject name is compared, so a child whose description has no name is found as "node0"
    // if its id is 0.
    if (!strcmp(kobject_name(&c->kobj), name)) return fwnode_handle_get(&c->fwnode);
  }
  return nullptr;
}

static int swnode_get_reference_args(const struct fwnode_handle *fwnode, const char *propname,
                                     const char *nargs_prop, unsigned int nargs, unsigned int index,
                                     struct fwnode_ref_result *args) {
  struct registered_node *swnode = to_swnode(fwnode);
  if (!swnode) return -ENOENT;
  const struct property_entry *prop = property_entry_get(swnode->node->properties, propname);
  if (!prop) return -ENOENT;
  if (prop->type != DEV_PROP_REF || prop->value_in_place) return -EINVAL;
  // An entry of length 0 holds no references, so any index is refused before pointer is used.
  if (index >= prop->length / sizeof(struct software_node_ref)) return -ENOENT;
  const struct software_node_ref *ref = &((const struct software_node_ref *)prop->pointer)[index];
  struct registered_node *refnode = software_node_to_swnode(ref->node);
  if (!refnode) return -ENOENT;
  unsigned int count = nargs;
  if (nargs_prop) {
    u32 n;
    // The count is read from the referenced node, not from the one that holds the reference: the
    // target says how many arguments it takes.
    int error = swnode_read_integers(&refnode->fwnode, nargs_prop, sizeof(u32), &n, 1);
    if (error) return error;
    count = n;
  }
  if (count > FWNODE_REF_MAX_ARGS) return -EINVAL;
  // Taken after the last check, so no error return has a reference to drop; the caller puts
  // args->fwnode when done.
  args->fwnode = fwnode_handle_get(&refnode->fwnode);
  args->arg_count = count;
  for (unsigned int i = 0; i < count; i++) args->arg_values[i] = ref->arg_values[i];
  return 0;
}

const struct fwnode_ops software_node_fwnode_ops = {
    .get = swnode_get,
    .put = swnode_put,
    .property_present = swnode_property_present,
    .property_read_integers = swnode_read_integers,
    .property_read_string_array = swnode_read_strings,
    .get_name = swnode_get_name,
    .get_name_separator = swnode_get_name_separator,
    .get_parent = swnode_get_parent,
    .get_next_child_node = swnode_get_next_child,
    .get_named_child_node = swnode_get_named_child,
    .get_reference_args = swnode_get_reference_args,
};

// ---- registration ---------------------------------------------------------------------------------

static void software_node_release(struct kobject *kobj) {
  struct registered_node *swnode = kobj_to_swnode(kobj);
  // This writes to the parent's pool and list, so a parent must outlive the release of its
  // children.
  if (swnode->parent) {
    ida_free(&swnode->parent->child_id_pool, swnode->id);
    // Also reached when swnode_register fails to add the kobject; entry is then on no list, and
    // unlinking works because it points to itself.
    list_del(&swnode->entry);
  } else {
    ida_free(&swnode_root_ids, swnode->id);
  }
  if (swnode->owns_description) {
    property_entries_free(swnode->node->properties);
    kfree(swnode->node);
  }
  ida_destroy(&swnode->child_id_pool);
  kfree(swnode);
}

static const struct kobject_kind software_node_kind = {
    .release = software_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

// With owns set, node is taken over on failure as well as on success, so the caller must not free
// it after an error.
static struct fwnode_handle *swnode_register(const struct software_node *node, struct registered_node *parent,
                                             bool owns) {
  int ret = -ENOMEM;
  struct registered_node *swnode = (struct registered_node *)kzalloc(sizeof(*swnode), GFP_KERNEL);
  if (!swnode) goto out_err;
  ret = ida_alloc(parent ? &parent->child_id_pool : &swnode_root_ids, GFP_KERNEL);
  if (ret < 0) {
    kfree(swnode);
    goto out_err;
  }
  swnode->id = ret;
  swnode->node = node;
  swnode->parent = parent;
  swnode->owns_description = owns;
  swnode->fwnode.ops = &software_node_fwnode_ops;
  // Set before the kobject is added, as adding is what makes it a member of the set that the
  // lookups walk.
  swnode->kobj.kset = swnode_kset;
  // The pool and the lists must be ready before kobject_init_and_add, because a failure there
  // leads to software_node_release, which uses them.
  ida_init(&swnode->child_id_pool);
  INIT_LIST_HEAD(&swnode->children);
  INIT_LIST_HEAD(&swnode->entry);
  if (node->name)
    ret = kobject_init_and_add(&swnode->kobj, &software_node_kind, parent ? &parent->kobj : nullptr, "%s",
                               node->name);
  else
    ret = kobject_init_and_add(&swnode->kobj, &software_node_kind, parent ? &parent->kobj : nullptr, "node%d",
                               swnode->id);
  if (ret) {
    kobject_put(&swnode->kobj);  // the release frees what the node owns
    return (struct fwnode_handle *)ERR_PTR(ret);
  }
  // Linked only after the kobject was added, so a child walk does not meet a node whose
  // registration failed; children keep their order of registration.
  if (parent) list_add_tail(&swnode->entry, &parent->children);
  kobject_uevent(&swnode->kobj, KOBJ_ADD);
  return &swnode->fwnode;

// Reached only before the kobject is initialised: no release will run, so what the node would have
// owned is freed here.
out_err:
  if (owns) {
    property_entries_free(node->properties);
    kfree(node);
  }
  return (struct fwnode_handle *)ERR_PTR(ret);
}

int software_node_register(const struct software_node *node) {
  if (software_node_to_swnode(node)) return -EEXIST;
  struct registered_node *parent = software_node_to_swnode(node->parent);
  // A null parent description also looks up as null; this test tells a root from a child whose
  // parent is not registered.
  if (node->parent && !parent) return -EINVAL;
  return PTR_ERR_OR_ZERO(swnode_register(node, parent, false));
}

// Drops the reference that registration created; the node stays while others hold theirs.
void fwnode_remove_software_node(struct fwnode_handle *fwnode) {
  struct registered_node *swnode = to_swnode(fwnode);
  if (swnode) kobject_put(&swnode->kobj);
}

void software_node_unregister(const struct software_node *node) {
  struct registered_node *swnode = software_node_to_swnode(node);
  if (swnode) fwnode_remove_software_node(&swnode->fwnode);
}

// The array ends at the first entry without a name, so unnamed descriptions cannot be listed in
// it. A group ends at a null pointer instead and may hold them.
void software_node_unregister_nodes(const struct software_node *nodes) {
  for (unsigned int i = 0; nodes[i].name; i++) software_node_unregister(&nodes[i]);
}

// Parents must stand before their children in the array, since a parent is looked up when the
// child's turn comes.
int software_node_register_nodes(const struct software_node *nodes) {
  for (unsigned int i = 0; nodes[i].name; i++) {
    int ret = software_node_register(&nodes[i]);
    if (ret) {
      software_node_unregister_nodes(nodes);
      return ret;
    }
  }
  return 0;
}

void software_node_unregister_node_group(const struct software_node **group) {
  if (!group) return;
  for (unsigned int i = 0; group[i]; i++) software_node_unregister(group[i]);
}

int software_node_register_node_group(const struct software_node **group) {
  if (!group) return 0;
  for (unsigned int i = 0; group[i]; i++) {
    int ret = software_node_register(group[i]);
    if (ret) {
      software_node_unregister_node_group(group);
      return ret;
    }
  }
  return 0;
}

struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
                                                  const struct fwnode_handle *parent) {
  // An error parent is handed back as the result, so calls can be chained without a check in
  // between.
  if (IS_ERR(parent)) return const_cast<struct fwnode_handle *>(parent);
  // Without this test to_swnode would turn a foreign parent into null and the new node would
  // silently become a root.
  if (parent && !is_software_node(parent)) return (struct fwnode_handle *)ERR_PTR(-EINVAL);
  struct registered_node *p = to_swnode(parent);
  struct software_node *node = (struct software_node *)kzalloc(sizeof(*node), GFP_KERNEL);
  if (!node) return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
  if (properties) {
    struct property_entry *props = property_entries_dup(properties);
    if (IS_ERR(props)) {
      kfree(node);
      return (struct fwnode_handle *)props;
    }
    node->properties = props;
  }
  // Mirrors the wrapper's parent, so software_node_find_by_name can find children of this node by
  // comparing descriptions.
  node->parent = p ? p->node : nullptr;
  return swnode_register(node, p, true);
}

// ---- devices described by a software node ---------------------------------------------------------

int software_node_notify(struct device *dev, unsigned long action) {
  struct fwnode_handle *fwnode = dev->fwnode;
  if (!fwnode) return 0;
  // The software node may be the device's primary firmware node or the one behind it; to_swnode
  // copes with a null or error secondary.
  if (!is_software_node(fwnode)) fwnode = fwnode->secondary;
  struct registered_node *swnode = to_swnode(fwnode);
  if (!swnode) return 0;
  switch (action) {
    case 0: {
      if (sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node")) break;
      if (sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev))) {
        // The first link must not stay alone: case 1 takes its presence as proof that the
        // reference below was taken.
        sysfs_remove_link(&dev->kobj, "software_node");
        break;
      }
      // Keeps the node alive while the links exist; case 1 gives it back.
      kobject_get(&swnode->kobj);
      break;
    }
    case 1: {
      // The reference exists only when the links were made.
      struct kernfs_node *kn = dev->kobj.node ? kernfs_find_and_get(dev->kobj.node, "software_node") : nullptr;
      if (!kn) break;
      kernfs_put(kn);
      sysfs_remove_link(&swnode->kobj, dev_name(dev));
      sysfs_remove_link(&dev->kobj, "software_node");
      // Last, since removing the link above still uses swnode->kobj.
      kobject_put(&swnode->kobj);
      break;
    }
    default: break;
  }
  return 0;
}

// After /sys/kernel exists.
static int __init software_node_init(void) {
  swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
  return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(software_node_init);

// ---- properties attached to a device --------------------------------------------------------------

int device_add_properties(struct device *dev, const struct property_entry *properties) {
  struct fwnode_handle *fwnode = fwnode_create_software_node(properties, nullptr);
  if (IS_ERR(fwnode)) return PTR_ERR(fwnode);
  set_secondary_fwnode(dev, fwnode);
  return 0;
}

// Handles both places where a software node can sit: as the device's own firmware node, or behind
// a primary one, which then stays attached.
void device_remove_properties(struct device *dev) {
  struct fwnode_handle *fwnode = dev->fwnode;
  if (!fwnode) return;
  if (is_software_node(fwnode)) {
    // The node was the only one: the device is left without.
    fwnode_remove_software_node(fwnode);
    dev->fwnode = nullptr;
  } else if (is_software_node(fwnode->secondary)) {
    fwnode_remove_software_node(fwnode->secondary);
    fwnode->secondary = nullptr;
  }
}
