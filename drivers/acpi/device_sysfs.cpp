// The files of an ACPI device's sysfs directory, its module alias (for
// itself and for the devices it is the companion of), and the device power
// states D0 to D3cold through _PSx and _PSC.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// ---- module alias --------------------------------------------------------------------------------

// "acpi:ID1:ID2:...:" for a present device, without "PRP0001".
static int create_pnp_modalias(struct acpi_device *adev, char *buf, int size) {
  // An absent device yields length 0 rather than an error, and buf is left untouched. Callers read
  // 0 as "no alias", while a negative value is a failure they pass on.
  if (!acpi_device_is_present_or_functioning(adev)) return 0;
  int len = snprintf(buf, (size_t)size, "acpi:");
  if (len >= size) return -ENOMEM;
  int count = 0;
  struct acpi_hardware_id *id;
  list_for_each_entry(id, &adev->pnp.ids, list) {
    // PRP0001 marks a device that is matched by its "compatible" strings, which create_of_modalias
    // puts into the "of:" form. A skipped id does not raise count, so a device with this id alone
    // counts as having none.
    if (!strcmp(id->id, "PRP0001")) continue;
    int n = snprintf(buf + len, (size_t)(size - len), "%s:", id->id);
    if (n < 0) return -EINVAL;
    // snprintf returns the length the whole text needs without its terminator, so a result equal
    // to the room left already means a cut. For PNP0C09 the piece "PNP0C09:" has 8 characters: it
    // needs 9 bytes of room and takes len from 5 to 13.
    if (n >= size - len) return -ENOMEM;
    len += n;
    count++;
  }
  // With no id counted the result is 0 although "acpi:" is already in buf.
  // acpi_device_create_modalias then writes the "of:" form from the start of buf, over that
  // prefix.
  return count ? len : 0;
}

// "of:NnameT" with the object's name in lower case, then "C" and each
// "compatible" string, for a device with "compatible" properties.
static int create_of_modalias(struct acpi_device *adev, char *buf, int size) {
  char name[8] = "";
  // A single ACPI name has four characters, so eight bytes hold it with its terminator.
  struct acpi_buffer b = {sizeof(name), name};
  if (acpi_get_name(adev->handle, ACPI_SINGLE_NAME, &b)) return -ENODEV;
  for (char *p = name; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
  int len = snprintf(buf, (size_t)size, "of:N%sT", name);
  if (len < 0) return -EINVAL;
  if (len >= size) return -ENOMEM;
  const union acpi_object *c = adev->data.of_compatible;
  // The property is either one string or a package of strings. n and strs make both look like an
  // array, so that one loop serves them. of_compatible must not be null here, which both callers
  // check first.
  u32 n = c->type == ACPI_TYPE_PACKAGE ? c->package.count : 1;
  const union acpi_object *strs = c->type == ACPI_TYPE_PACKAGE ? c->package.elements : c;
  for (u32 i = 0; i < n; i++) {
    // The pieces are joined without a separator. An object DEV0 with the strings "a,b" and "c"
    // gives "of:Ndev0TCa,bCc".
    int k = snprintf(buf + len, (size_t)(size - len), "C%s", strs[i].string.pointer);
    if (k < 0) return -EINVAL;
    if (k >= size - len) return -ENOMEM;
    len += k;
  }
  return len;
}

// The "acpi:" form, and on a line of its own the "of:" form.
int acpi_device_create_modalias(struct acpi_device *adev, char *buf, int size) {
  if (list_empty(&adev->pnp.ids)) return 0;
  int len = create_pnp_modalias(adev, buf, size);
  // Without "compatible" strings the first result is final, whether it is a length, 0 or an error.
  if (len < 0 || !adev->data.of_compatible) return len;
  if (len) {
    // The newline needs one byte and the text after it at least a terminator, so the check comes
    // before the write at buf[len].
    if (len + 1 >= size) return -ENOMEM;
    buf[len++] = '\n';
  }
  // The second form gets only the room that is left, and its length is added to what is already
  // there. If it fails, the whole call fails, even though the first form is in buf.
  int k = create_of_modalias(adev, buf + len, size - len);
  return k < 0 ? k : len + k;
}

// Adds one MODALIAS variable to a uevent. A variable holds a single line, so a device with
// "compatible" strings sends just its "of:" form here, whereas the modalias file can show both. A
// device without ids adds no variable and succeeds.
int acpi_device_uevent_env(struct acpi_device *adev, struct uevent_env *env) {
  if (list_empty(&adev->pnp.ids)) return 0;
  if (add_uevent_var(env, "MODALIAS=")) return -ENOMEM;
  // Overwrite the terminator add_uevent_var left, continuing the variable.
  int room = (int)sizeof(env->buf) - env->buflen;
  // buflen counts the terminator, so buflen - 1 is its position. In an empty env "MODALIAS=" makes
  // buflen 10 and the alias starts at index 9. An alias of 13 characters then raises buflen to 23,
  // which again includes the terminator snprintf wrote.
  int len = adev->data.of_compatible ? create_of_modalias(adev, &env->buf[env->buflen - 1], room)
                                     : create_pnp_modalias(adev, &env->buf[env->buflen - 1], room);
  if (len < 0) return len;
  env->buflen += len;
  return 0;
}

// Writes the alias of the ACPI companion for a device of another bus. It returns the length, 0
// when there is no alias, or a negative error.
int acpi_device_modalias(struct device *dev, char *buf, int size) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return -ENODEV;
  // Several devices can share one companion. Only the first physical node carries its alias; the
  // others get -ENODEV, so the same ACPI ids are not announced for each of them.
  if (acpi_get_first_physical_node(adev) != dev) return -ENODEV;
  return acpi_device_create_modalias(adev, buf, size);
}

// The uevent counterpart of acpi_device_modalias, with the same rule that only the companion's
// first physical node is described.
int acpi_device_uevent_modalias(struct device *dev, struct uevent_env *env) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return -ENODEV;
  if (acpi_get_first_physical_node(adev) != dev) return -ENODEV;
  return acpi_device_uevent_env(adev, env);
}

// ---- files ---------------------------------------------------------------------------------------

static struct acpi_device *adev_of(struct device *dev) { return to_acpi_device(dev); }

static ssize_t path_show(struct device *dev, struct device_attribute_file *, char *buf) {
  char path[128];
  struct acpi_buffer b = {sizeof(path), path};
  if (acpi_get_name(adev_of(dev)->handle, ACPI_FULL_PATHNAME, &b)) return -ENODEV;
  return sysfs_emit(buf, "%s\n", path);
}

static ssize_t hid_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", acpi_device_hid(adev_of(dev)));
}

static ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The limit of 1024 leaves space in the page for the newline added below: the alias has at most
  // 1023 characters, so the newline lands at index 1023 at the latest.
  int len = acpi_device_create_modalias(adev_of(dev), buf, 1024);
  // Length 0 gives an empty file without a newline, and an error goes to the reader as it is.
  if (len <= 0) return len;
  buf[len++] = '\n';
  return len;
}

static ssize_t description_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // acpi_device_setup_files fetches this object once. If _STR could not be evaluated or is not a
  // buffer, the file shows just a newline.
  union acpi_object *o = adev_of(dev)->pnp.str_obj;
  int len = 0;
  if (o && o->type == ACPI_TYPE_BUFFER) {
    // _STR is UTF-16; characters beyond Latin-1 become UTF-8 sequences.
    const u8 *p = o->buffer.pointer;
    // Testing i + 1 keeps the two-byte read inside the buffer, so an odd last byte is ignored.
    for (u32 i = 0; i + 1 < o->buffer.length; i += 2) {
      // The low byte comes first. The bytes e9 00 give c = 0xe9, which falls into the two-byte
      // case below and is written as c3 a9.
      u32 c = (u32)p[i] | (u32)p[i + 1] << 8;
      // The text and its newline stay below the page a file shows.
      if (!c || len + (c < 0x80 ? 1 : c < 0x800 ? 2 : 3) > 4094) break;
      if (c < 0x80) {
        buf[len++] = (char)c;
      } else if (c < 0x800) {
        buf[len++] = (char)(0xc0 | c >> 6);
        buf[len++] = (char)(0x80 | (c & 0x3f));
      } else {
        // Three bytes carry 4, 6 and 6 bits of c. For 0x20ac these are 2, 2 and 0x2c, which gives
        // e2 82 ac.
        buf[len++] = (char)(0xe0 | c >> 12);
        buf[len++] = (char)(0x80 | ((c >> 6) & 0x3f));
        buf[len++] = (char)(0x80 | (c & 0x3f));
      }
    }
  }
  buf[len++] = '\n';
  return len;
}

static ssize_t adr_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u64 a = adev_of(dev)->pnp.bus_address;
  // The width depends on the value: an address that fits in 32 bits has 8 digits, a larger one 16.
  // Address 1 reads as 0x00000001.
  if (a >> 32) return sysfs_emit(buf, "0x%016llx\n", (unsigned long long)a);
  return sysfs_emit(buf, "0x%08llx\n", (unsigned long long)a);
}

static ssize_t uid_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", adev_of(dev)->pnp.unique_id);
}

// Shared body of the files that show the integer result of one method. The method runs on each
// read, so the value is current and not cached; a failed evaluation reads as -EIO.
static ssize_t integer_show(struct device *dev, const char *method, char *buf) {
  u64 v;
  if (acpi_evaluate_integer(adev_of(dev)->handle, method, nullptr, &v)) return -EIO;
  return sysfs_emit(buf, "%llu\n", (unsigned long long)v);
}
static ssize_t sun_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return integer_show(dev, "_SUN", buf);
}
static ssize_t hrv_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return integer_show(dev, "_HRV", buf);
}
static ssize_t status_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return integer_show(dev, "_STA", buf);
}

// An eject request from user space goes the way of the firmware's own
// (event 0x103), answered through _OST by the hot-plug work.
static ssize_t eject_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  // Only the first character counts, so "1" with or without a newline is accepted; an empty write
  // or any other start is refused.
  if (!count || buf[0] != '1') return -EINVAL;
  struct acpi_device *adev = adev_of(dev);
  // Something must be able to carry out the eject: a scan handler with hot-plug enabled, or a
  // driver bound to the device.
  if ((!adev->handler || !adev->handler->hotplug.enabled) && !adev->driver) return -ENODEV;
  acpi_object_type type;
  if (acpi_get_type(adev->handle, &type) || !(adev->flags & ACPI_DEV_EJECTABLE)) return -ENODEV;
  // The reference keeps the device alive for the scheduled work, so it is taken before scheduling.
  // On success it stays with that work; it is dropped below only if scheduling failed.
  get_device(&adev->dev);
  acpi_status s = acpi_hotplug_schedule(adev, 0x103);
  if (s == AE_OK) return (ssize_t)count;
  put_device(&adev->dev);
  acpi_evaluate_ost(adev->handle, 0x103, 1, nullptr);
  return s == AE_NO_MEMORY ? -ENOMEM : -EAGAIN;
}

// Shows the state the kernel has cached. Nothing is evaluated, so it can differ from
// real_power_state, which asks the power resources and _PSC on each read.
static ssize_t power_state_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", acpi_power_state_string(adev_of(dev)->power.state));
}

static ssize_t real_power_state_show(struct device *dev, struct device_attribute_file *, char *buf) {
  int state;
  int r = acpi_device_get_power(adev_of(dev), &state);
  if (r) return r;
  return sysfs_emit(buf, "%s\n", acpi_power_state_string(state));
}

static struct device_attribute_file dev_attr_path = {{"path", 0444}, path_show, nullptr};
static struct device_attribute_file dev_attr_hid = {{"hid", 0444}, hid_show, nullptr};
static struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
static struct device_attribute_file dev_attr_description = {{"description", 0444}, description_show, nullptr};
static struct device_attribute_file dev_attr_adr = {{"adr", 0444}, adr_show, nullptr};
static struct device_attribute_file dev_attr_uid = {{"uid", 0444}, uid_show, nullptr};
static struct device_attribute_file dev_attr_sun = {{"sun", 0444}, sun_show, nullptr};
static struct device_attribute_file dev_attr_hrv = {{"hrv", 0444}, hrv_show, nullptr};
static struct device_attribute_file dev_attr_status = {{"status", 0444}, status_show, nullptr};
static struct device_attribute_file dev_attr_eject = {{"eject", 0200}, nullptr, eject_store};
static struct device_attribute_file dev_attr_power_state = {{"power_state", 0444}, power_state_show, nullptr};
static struct device_attribute_file dev_attr_real_power_state = {{"real_power_state", 0444}, real_power_state_show,
                                                                 nullptr};

// Which files a device has, in creation order.
static bool file_present(struct acpi_device *adev, int i) {
  // Case numbers are indexes into acpi_files, so a new file needs its place in both. Setup and
  // removal both ask this function, and removal relies on getting the same answers. Numbers
  // without a case count as absent.
  acpi_handle h = adev->handle;
  bool ids = !list_empty(&adev->pnp.ids);
  switch (i) {
    case 0: return h != nullptr;
    case 1: case 2: return ids;
    case 3: return h && acpi_has_method(h, "_STR");
    case 4: return (adev->pnp.type & ACPI_PNP_BUS_ADDRESS) != 0;
    case 5: return adev->pnp.unique_id != nullptr;
    case 6: return h && acpi_has_method(h, "_SUN");
    case 7: return h && acpi_has_method(h, "_HRV");
    case 8: return h && acpi_has_method(h, "_STA");
    case 9: return h && acpi_has_method(h, "_EJ0");
    case 10: return (adev->flags & ACPI_DEV_POWER_MANAGEABLE) != 0;
    // Without power resources this file is left out, even if the device has a _PSC method.
    case 11: return (adev->flags & ACPI_DEV_POWER_MANAGEABLE) && (adev->power.flags & ACPI_POWER_RESOURCES);
  }
  return false;
}

// The order must match the cases of file_present, and acpi_device_setup_files also refers to
// entries 4 and 5 by number.
static struct device_attribute_file *const acpi_files[] = {
    &dev_attr_path, &dev_attr_hid,    &dev_attr_modalias, &dev_attr_description, &dev_attr_adr,         &dev_attr_uid,
    &dev_attr_sun,  &dev_attr_hrv,    &dev_attr_status,   &dev_attr_eject,       &dev_attr_power_state,
    &dev_attr_real_power_state,
};

// ---- data subnodes ---------------------------------------------------------------------------------

static struct acpi_data_node *data_node_of(struct kobject *kobj) {
  return container_of(kobj, struct acpi_data_node, kobj);
}

// The namespace object the node's data was evaluated from; a node whose
// data is inline in the enclosing package has none.
static ssize_t data_node_path_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct acpi_data_node *dn = data_node_of(kobj);
  char path[5 * 64 + 2];
  struct acpi_buffer b = {sizeof(path), path};
  if (!dn->handle || acpi_get_name(dn->handle, ACPI_FULL_PATHNAME, &b)) return -ENODEV;
  return sysfs_emit(buf, "%s\n", path);
}

static struct kobject_attribute data_node_path = {{"path", 0444}, data_node_path_show, nullptr};
static struct sysfs_attribute *data_node_attrs[] = {&data_node_path.attr, nullptr};

// The last reference is gone: the node may be freed (`acpi_free_properties`
// waits for this).
static void data_node_release(struct kobject *kobj) {
  struct acpi_data_node *dn = data_node_of(kobj);
  // Zeroing clears the initialized flag, so hide_subnodes skips this node from now on and the
  // object can be set up again. It has to precede complete_all, because a waiter may free the node
  // as soon as it is woken.
  memset(kobj, 0, sizeof(*kobj));
  complete_all(&dn->kobj_done);
}

static const struct kobject_kind data_node_kind = {
    .release = data_node_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = data_node_attrs};

// Each subnode below `parent`, its own subnodes below it.
static void expose_subnodes(struct acpi_device *adev, struct kobject *parent, struct acpi_device_data *data) {
  struct acpi_data_node *dn;
  list_for_each_entry(dn, &data->subnodes, sibling) {
    // An earlier release may have left the completion done. It is armed again before the object
    // exists, so that a waiter really waits for this use to end.
    reinit_completion(&dn->kobj_done);
    // A failure is logged and the siblings still get their turn. The subnodes of a failed node are
    // not exposed, since they would have no directory to live in.
    int ret = kobject_init_and_add(&dn->kobj, &data_node_kind, parent, "%s", dn->name);
    if (!ret)
      expose_subnodes(adev, &dn->kobj, &dn->data);
    else
      acpi_handle_printk(KERN_ERR, dn->handle ? dn->handle : adev->handle, "Failed to expose (%d)\n", ret);
  }
}

// In reverse, each node's own subnodes first; a node whose object could
// not be added is released all the same.
static void hide_subnodes(struct acpi_device_data *data) {
  struct acpi_data_node *dn;
  list_for_each_entry_reverse(dn, &data->subnodes, sibling) {
    // Nodes that were not reached, such as those below a failed parent, were not initialized and
    // hold no reference to give back.
    if (!dn->kobj.initialized) continue;
    hide_subnodes(&dn->data);
    kobject_put(&dn->kobj);
  }
}

int acpi_device_setup_files(struct acpi_device *adev) {
  // _STR is evaluated before its file is created, because description_show reads the stored result
  // as soon as the file can be opened.
  if (file_present(adev, 3)) {
    struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (!acpi_evaluate_object(adev->handle, "_STR", nullptr, &b)) adev->pnp.str_obj = (union acpi_object *)b.pointer;
  }
  for (int i = 0; i < (int)ARRAY_SIZE(acpi_files); i++) {
    if (!file_present(adev, i)) continue;
    int r = device_create_file(&adev->dev, acpi_files[i]);
    // Failing to create adr (4) or uid (5) is tolerated; any other failure ends the setup with its
    // error, before the subnodes are exposed.
    if (r && i != 4 && i != 5) return r;
  }
  expose_subnodes(adev, &adev->dev.kobj, &adev->data);
  return 0;
}

void acpi_device_remove_files(struct acpi_device *adev) {
  hide_subnodes(&adev->data);
  for (int i = (int)ARRAY_SIZE(acpi_files) - 1; i >= 0; i--)
    if (file_present(adev, i)) device_remove_file(&adev->dev, acpi_files[i]);
  // The string is freed after the description file is gone, since description_show reads from it.
  // The pointer is cleared so that a second removal frees nothing.
  kfree(adev->pnp.str_obj);
  adev->pnp.str_obj = nullptr;
}

// ---- power states --------------------------------------------------------------------------------

const char *acpi_power_state_string(int state) {
  static const char *const names[] = {"D0", "D1", "D2", "D3hot", "D3cold"};
  // Any value outside D0 to D3cold, ACPI_STATE_UNKNOWN included, gets a text of its own instead of
  // an index past the table.
  return state >= 0 && state <= ACPI_STATE_D3_COLD ? names[state] : "(unknown)";
}

// Works out the state from the power resources and from _PSC, whichever the device has. The
// device's own cached state is neither used nor changed; with neither source the result is
// ACPI_STATE_UNKNOWN.
int acpi_device_get_power(struct acpi_device *device, int *state) {
  if (!device || !state) return -EINVAL;
  if (!(device->flags & ACPI_DEV_POWER_MANAGEABLE)) {
    *state = device->parent ? device->parent->power.state : ACPI_STATE_D0;
    return 0;
  }
  int result = ACPI_STATE_UNKNOWN;
  if (device->power.flags & ACPI_POWER_RESOURCES) {
    int r = acpi_power_get_inferred_state(device, &result);
    if (r) return r;
  }
  if (device->power.flags & ACPI_POWER_PSC) {
    u64 psc;
    if (acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc)) return -ENODEV;
    // Without a state from resources _PSC decides alone, and values above D2 count as D3hot, since
    // _PSC cannot tell D3hot from D3cold.
    if (result == ACPI_STATE_UNKNOWN) result = psc > ACPI_STATE_D2 ? ACPI_STATE_D3_HOT : (int)psc;
    else if (psc > (u64)result && psc < ACPI_STATE_D3_COLD) result = (int)psc;
  }
  // A child in D0 implies a parent in D0, so a parent whose state is still unknown gets it from
  // here.
  if (device->parent && !(device->power.flags & ACPI_POWER_IGNORE_PARENT) &&
      device->parent->power.state == ACPI_STATE_UNKNOWN && result == ACPI_STATE_D0)
    device->parent->power.state = ACPI_STATE_D0;
  *state = result;
  return 0;
}

static int acpi_dev_pm_explicit_set(struct acpi_device *adev, int state) {
  // A state without a _PSx method needs no call and counts as success. The state must be D0 to
  // D3hot, as the digit is built from it: 3 gives "_PS3". acpi_device_set_power keeps to this by
  // turning D3cold into D3hot first.
  if (!(adev->power.states[state].flags & ACPI_PSTATE_EXPLICIT_SET)) return 0;
  char method[5] = {'_', 'P', 'S', (char)('0' + state), 0};
  return acpi_evaluate_object(adev->handle, method, nullptr, nullptr) ? -ENODEV : 0;
}

int acpi_device_set_power(struct acpi_device *device, int state) {
  if (!device || !(device->flags & ACPI_DEV_POWER_MANAGEABLE) || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD)
    return -EINVAL;
  // D0 is not skipped even when cached, because the D0 branch below can still compare it with what
  // _PSC reports.
  if (state != ACPI_STATE_D0 && state == device->power.state) return 0;
  int target = state;
  if (state == ACPI_STATE_D3_COLD) {
    // There is no separate method for D3cold, so state becomes D3hot for the checks and _PS3,
    // while target keeps the depth wanted. If D3cold is not valid for the device, target is D3hot
    // too, and that is what gets cached.
    state = ACPI_STATE_D3_HOT;
    target = (device->power.states[ACPI_STATE_D3_COLD].flags & ACPI_PSTATE_VALID) ? ACPI_STATE_D3_COLD
                                                                                  : ACPI_STATE_D3_HOT;
  } else if (!(device->power.states[state].flags & ACPI_PSTATE_VALID)) {
    dev_warn(&device->dev, "Power state %s not supported\n", acpi_power_state_string(state));
    return -ENODEV;
  }
  if (device->parent && !(device->power.flags & ACPI_POWER_IGNORE_PARENT) && state < device->parent->power.state) {
    dev_warn(&device->dev, "Cannot transition to power state %s for parent in %s\n",
             acpi_power_state_string(state), acpi_power_state_string(device->parent->power.state));
    return -ENODEV;
  }
  int result = 0;
  if (state > ACPI_STATE_D0) {
    // From a low-power state the way up leads only to D0. Going from D2 (2) to D1 (1) is refused,
    // while D1 to D2 is allowed.
    if (state < device->power.state) {
      dev_warn(&device->dev, "Cannot transition from %s to %s\n", acpi_power_state_string(device->power.state),
               acpi_power_state_string(state));
      return -ENODEV;
    }
    // Going down, the method runs first, while the device still has power, and the resources are
    // switched after it. A device already in D3hot on its way to D3cold does not run _PS3 again.
    if (device->power.state < ACPI_STATE_D3_HOT) result = acpi_dev_pm_explicit_set(device, state);
    if (!result && (device->power.flags & ACPI_POWER_RESOURCES)) result = acpi_power_transition(device, target);
  } else {
    if (device->power.flags & ACPI_POWER_RESOURCES) {
      // Going up, the order is reversed: the resources must be on before _PS0 can reach the
      // device.
      result = acpi_power_transition(device, ACPI_STATE_D0);
      if (result) goto end;
    }
    bool run = true;
    // With D0 already cached, _PS0 runs again only if _PSC can be read and reports some other
    // state, which means the cache is out of date.
    if (device->power.state == ACPI_STATE_D0) {
      run = false;
      u64 psc;
      if ((device->power.flags & ACPI_POWER_PSC) && !acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc) &&
          psc != ACPI_STATE_D0)
        run = true;
    }
    if (run) result = acpi_dev_pm_explicit_set(device, ACPI_STATE_D0);
  }
end:
  if (result) {
    dev_warn(&device->dev, "Failed to change power state to %s\n", acpi_power_state_string(target));
    return result;
  }
  // The cache changes only after success, so a failed transition leaves the earlier state
  // recorded.
  device->power.state = target;
  return 0;
}

int acpi_bus_init_power(struct acpi_device *device) {
  if (!device) return -EINVAL;
  // The cached state stays unknown on every failure below, which makes acpi_device_update_power
  // come back here the next time.
  device->power.state = ACPI_STATE_UNKNOWN;
  if (!acpi_device_is_present(device)) {
    device->flags &= ~ACPI_DEV_INITIALIZED;
    return -ENXIO;
  }
  int state;
  int r = acpi_device_get_power(device, &state);
  if (r) return r;
  if (state < ACPI_STATE_D3_COLD && (device->power.flags & ACPI_POWER_RESOURCES)) {
    // The resources of the state found are switched on for this device, so that they are held for
    // it and not merely found on. For D0, _PS0 follows once they are on.
    r = acpi_power_on_resources(device, state);
    if (r) return r;
    if (state == ACPI_STATE_D0 && acpi_has_method(device->handle, "_PS0") &&
        acpi_evaluate_object(device->handle, "_PS0", nullptr, nullptr))
      return -ENODEV;
  } else if (state == ACPI_STATE_UNKNOWN) {
    // With nothing to tell the state, D0 is assumed; acpi_device_fix_up_power later deals with
    // devices for which this was a guess.
    state = ACPI_STATE_D0;
  }
  device->power.state = state;
  return 0;
}

// Brings the cached state in line with the hardware. state_p may be null, and it is written only
// on success.
int acpi_device_update_power(struct acpi_device *device, int *state_p) {
  if (device->power.state == ACPI_STATE_UNKNOWN) {
    int r = acpi_bus_init_power(device);
    if (!r && state_p) *state_p = device->power.state;
    return r;
  }
  int state;
  int r = acpi_device_get_power(device, &state);
  if (r) return r;
  if (state == ACPI_STATE_UNKNOWN) {
    // A state that cannot be read is settled by putting the device into D0.
    state = ACPI_STATE_D0;
    r = acpi_device_set_power(device, state);
    if (r) return r;
  } else {
    if (device->power.flags & ACPI_POWER_RESOURCES) {
      // The device is already in this state; the transition makes the resources held for it match
      // before the state is cached.
      r = acpi_power_transition(device, state);
      if (r) return r;
    }
    device->power.state = state;
  }
  if (state_p) *state_p = state;
  return 0;
}

int acpi_device_fix_up_power(struct acpi_device *device) {
  // Without _PSC and power resources, D0 in the cache may be just the assumption made at
  // initialization. Running _PS0 makes it true. Other devices have their state read from hardware,
  // so nothing is done for them.
  if (!(device->power.flags & (ACPI_POWER_PSC | ACPI_POWER_RESOURCES)) && device->power.state == ACPI_STATE_D0 &&
      acpi_has_method(device->handle, "_PS0"))
    return acpi_evaluate_object(device->handle, "_PS0", nullptr, nullptr) ? -ENODEV : 0;
  return 0;
}

bool acpi_bus_power_manageable(acpi_handle handle) {
  struct acpi_device *adev;
  // A handle without an ACPI device object counts as not manageable.
  return !acpi_bus_get_device(handle, &adev) && (adev->flags & ACPI_DEV_POWER_MANAGEABLE);
}
