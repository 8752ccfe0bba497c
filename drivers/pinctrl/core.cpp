// The pin-control core: registered controllers with their pins, groups and
// GPIO ranges, and the calls the GPIO library makes by GPIO number.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "core.h"

// Keeps the list of registered pin controllers and translates global GPIO numbers into a
// controller, one of its ranges and a pin. Registration first builds a private controller with a
// tree of pin records, then claims the controller's own settings, and only then puts it on the
// list where lookups can find it. Unregistering undoes this and frees the controller. This mutex
// guards the list and each controller's mutex guards its ranges; where both are needed, this one
// is taken first. The managed forms keep the controller pointer in a device record whose release
// unregisters it.
DEFINE_MUTEX(pinctrl_controllers_mutex);
// In order of registration, which is also the order in which lookups search it.
LIST_HEAD(pinctrl_controllers);

// ---- lookups --------------------------------------------------------------------------------------

struct pinctrl_dev *pinctrl_find_by_devname(const char *devname) {
  if (!devname) return nullptr;
  struct pinctrl_dev *found = nullptr;
  mutex_lock(&pinctrl_controllers_mutex);
  struct pinctrl_dev *pctldev;
  list_for_each_entry(pctldev, &pinctrl_controllers, node) {
    // Matches the name of the device behind the controller, not the name in its descriptor.
    if (!strcmp(dev_name(pctldev->dev), devname)) {
      found = pctldev;
      break;
    }
  }
  mutex_unlock(&pinctrl_controllers_mutex);
  return found;
}

// Null means that the pin was never registered. Pins are kept in a tree, so their numbers may have
// gaps.
struct pinctrl_pin_record *pinctrl_pin_record_of(struct pinctrl_dev *pctldev, unsigned int pin) {
  return (struct pinctrl_pin_record *)radix_tree_lookup(&pctldev->pin_tree, pin);
}

// Asks the driver for one label after another and returns the first selector that matches. Both
// callbacks can be called unchecked because preparation refuses a controller without them. Groups
// without a label are passed over, and a null name matches nothing and ends in -EINVAL.
int pinctrl_group_selector(struct pinctrl_dev *pctldev, const char *name) {
  const struct pinctrl_ops *ops = pctldev->desc->ctlops;
  int count = ops->group_count(pctldev);
  for (int selector = 0; selector < count; selector++) {
    const char *label = ops->group_label(pctldev, (unsigned int)selector);
    if (label && name && !strcmp(label, name)) return selector;
  }
  dev_err(pctldev->dev, "does not have pin group %s\n", name ? name : "(null)");
  return -EINVAL;
}

int pinctrl_pin_by_name(struct pinctrl_dev *pctldev, const char *name) {
  if (!name) return -EINVAL;
  for (unsigned int i = 0; i < pctldev->desc->npins; i++) {
    unsigned int pin = pctldev->desc->pins[i].number;
    // The name is taken from the record and not from the descriptor, so a pin listed without a
    // name is found by its generated one, such as "PIN7".
    struct pinctrl_pin_record *rec = pinctrl_pin_record_of(pctldev, pin);
    if (rec && rec->name && !strcmp(rec->name, name)) return (int)pin;
  }
  return -EINVAL;
}

const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev) { return pctldev->desc->name; }
EXPORT_SYMBOL(pinctrl_dev_get_name);
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev) { return dev_name(pctldev->dev); }
EXPORT_SYMBOL(pinctrl_dev_get_devname);
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev) { return pctldev->driver_data; }
EXPORT_SYMBOL(pinctrl_dev_get_drvdata);

const char *pin_get_name(struct pinctrl_dev *pctldev, unsigned int pin) {
  struct pinctrl_pin_record *rec = pinctrl_pin_record_of(pctldev, pin);
  // A registered pin has a name, given or generated, so null from this function means that the
  // number is unknown.
  if (!rec) {
    dev_err(pctldev->dev, "failed to get pin(%d) name\n", (int)pin);
    return nullptr;
  }
  return rec->name;
}
EXPORT_SYMBOL(pin_get_name);

int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *group_name, const unsigned int **pins,
                           unsigned int *num_pins) {
  const struct pinctrl_ops *ops = pctldev->desc->ctlops;
  // get_group_pins is optional at registration, so it has to be tested here, before the group is
  // searched for.
  if (!ops->get_group_pins) return -EINVAL;
  int selector = pinctrl_group_selector(pctldev, group_name);
  if (selector < 0) return selector;
  return ops->get_group_pins(pctldev, (unsigned int)selector, pins, num_pins);
}
EXPORT_SYMBOL(pinctrl_get_group_pins);

// ---- registration ---------------------------------------------------------------------------------

static void pin_record_free(struct pinctrl_pin_record *rec) {
  // Only generated names were allocated here; the others belong to the driver's descriptor.
  if (rec->name_generated) kfree(rec->name);
  kfree(rec);
}

// Frees the records of every table entry (a number listed twice is freed once).
static void pinctrl_free_pins(struct pinctrl_dev *pctldev) {
  for (unsigned int i = 0; i < pctldev->desc->npins; i++) {
    // The delete returns null for a number that is not in the tree, so this also cleans up after a
    // registration that stopped halfway. If the third of five pins failed, the first two are freed
    // and the rest are skipped.
    void *rec = radix_tree_delete(&pctldev->pin_tree, pctldev->desc->pins[i].number);
    if (rec) pin_record_free((struct pinctrl_pin_record *)rec);
  }
}

static int pinctrl_register_one_pin(struct pinctrl_dev *pctldev, const struct pinctrl_pin_entry *entry) {
  // Checked before anything is allocated, so a duplicate number needs no cleanup and gets its own
  // message.
  if (pinctrl_pin_record_of(pctldev, entry->number)) {
    dev_err(pctldev->dev, "pin %d already registered\n", (int)entry->number);
    return -EINVAL;
  }
  struct pinctrl_pin_record *rec = (struct pinctrl_pin_record *)kzalloc(sizeof(*rec), GFP_KERNEL);
  if (!rec) return -ENOMEM;
  rec->pctldev = pctldev;
  if (entry->name) {
    // The string is borrowed, not copied, so the descriptor's names must last as long as the
    // controller.
    rec->name = entry->name;
  } else {
    // Pin 12 without a name becomes "PIN12".
    rec->name = kasprintf(GFP_KERNEL, "PIN%u", entry->number);
    if (!rec->name) {
      kfree(rec);
      return -ENOMEM;
    }
    // Set only once the string exists; from here on pin_record_free releases it along with the
    // record.
    rec->name_generated = true;
  }
  rec->pin_data = entry->pin_data;
  int ret = radix_tree_insert(&pctldev->pin_tree, entry->number, rec);
  if (ret) {
    // Not a plain kfree as above, because by now the record may own a generated name.
    pin_record_free(rec);
    return ret;
  }
  return 0;
}

// Builds and checks a controller without putting it on the list. Callers have already checked that
// desc and its name are there. On failure everything allocated so far is freed and the error comes
// back as a pointer.
static struct pinctrl_dev *pinctrl_controller_prepare(const struct pinctrl_controller_desc *desc,
                                                      struct device *dev, void *driver_data) {
  struct pinctrl_dev *pctldev = (struct pinctrl_dev *)kzalloc(sizeof(*pctldev), GFP_KERNEL);
  if (!pctldev) return (struct pinctrl_dev *)ERR_PTR(-ENOMEM);
  pctldev->owner = desc->owner;
  // Kept by pointer and read again by later lookups and when the pins are freed, so the descriptor
  // must stay valid until the controller is gone.
  pctldev->desc = desc;
  pctldev->driver_data = driver_data;
  pctldev->dev = dev;
  INIT_RADIX_TREE(&pctldev->pin_tree, GFP_KERNEL);
  INIT_LIST_HEAD(&pctldev->gpio_ranges);
  // An initialised node can be unlinked even if it was never on the list, so a controller that was
  // prepared but never enabled can still be unregistered.
  INIT_LIST_HEAD(&pctldev->node);
  mutex_init(&pctldev->mutex);
  // Marks the handle as absent until hogs are claimed; pinctrl_unregister tests for an error
  // pointer and then skips the put.
  pctldev->own_handle = (struct pinctrl *)ERR_PTR(-ENODEV);
  pctldev->own_default = (struct pinctrl_state *)ERR_PTR(-ENODEV);
  pctldev->own_sleep = (struct pinctrl_state *)ERR_PTR(-ENODEV);

  int ret = 0;
  const struct pinctrl_ops *ops = desc->ctlops;
  if (!ops || !ops->group_count || !ops->group_label) {
    dev_err(dev, "pinctrl ops lacks necessary functions\n");
    ret = -EINVAL;
    goto out_free;
  }
  // Pin configuration is optional, but if it is offered it has to pass the check. This happens
  // before any pin is registered, so a failure leaves only the controller itself to free.
  if (desc->confops) {
    ret = pinconf_ops_check(pctldev);
    if (ret) goto out_free;
  }
  for (unsigned int i = 0; i < desc->npins; i++) {
    ret = pinctrl_register_one_pin(pctldev, &desc->pins[i]);
    if (ret) {
      dev_err(dev, "error during pin registration\n");
      // The records hang off a tree inside pctldev, so they have to go before it does.
      pinctrl_free_pins(pctldev);
      goto out_free;
    }
  }
  return pctldev;

out_free:
  kfree(pctldev);
  return (struct pinctrl_dev *)ERR_PTR(ret);
}

// The controller's own settings: its handle from the maps it names for itself.
static int pinctrl_claim_hogs(struct pinctrl_dev *pctldev) {
  struct pinctrl *p = pinctrl_build_handle(pctldev->dev, pctldev);
  // Stored even when it is an error, which unregistering recognises and leaves alone.
  pctldev->own_handle = p;
  if (PTR_ERR(p) == -ENODEV) return 0;  // no hogs
  if (IS_ERR(p)) {
    dev_err(pctldev->dev, "error claiming hogs: %li\n", PTR_ERR(p));
    return (int)PTR_ERR(p);
  }
  pctldev->own_default = pinctrl_lookup_state(p, PINCTRL_STATE_DEFAULT);
  // A missing default state is accepted, and a failure to select it is only logged: the controller
  // is registered either way.
  if (!IS_ERR(pctldev->own_default) && pinctrl_select_state(p, pctldev->own_default))
    dev_err(pctldev->dev, "failed to select default state\n");
  // Looked up for later use, not selected here.
  pctldev->own_sleep = pinctrl_lookup_state(p, PINCTRL_STATE_SLEEP);
  return 0;
}

// Declared ahead because pinctrl_enable needs both to find the managed record of a controller it
// is about to free.
static void devm_pinctrl_dev_release(struct device *, void *res);
static int devm_pinctrl_dev_match(struct device *, void *res, void *data);

// Claims the controller's own settings and makes it visible. On failure the controller is freed
// here, so the caller must not use or unregister it afterwards.
int pinctrl_enable(struct pinctrl_dev *pctldev) {
  int ret = pinctrl_claim_hogs(pctldev);
  if (ret) {
    dev_err(pctldev->dev, "could not claim hogs: %i\n", ret);
    // A managed registration must not unregister the controller freed here;
    // its record goes too.
    devres_destroy(pctldev->dev, devm_pinctrl_dev_release, devm_pinctrl_dev_match, pctldev);
    pinctrl_free_pins(pctldev);
    kfree(pctldev);
    return ret;
  }
  // Done last, so a GPIO lookup cannot meet a controller whose own settings are not yet claimed.
  // The mutex is dropped again before debugfs is touched.
  mutex_lock(&pinctrl_controllers_mutex);
  list_add_tail(&pctldev->node, &pinctrl_controllers);
  mutex_unlock(&pinctrl_controllers_mutex);
  pinctrl_debugfs_add_controller(pctldev);
  return 0;
}
EXPORT_SYMBOL(pinctrl_enable);

struct pinctrl_dev *pinctrl_register(const struct pinctrl_controller_desc *desc, struct device *dev,
                                     void *driver_data) {
  if (!desc || !desc->name) return (struct pinctrl_dev *)ERR_PTR(-EINVAL);
  struct pinctrl_dev *pctldev = pinctrl_controller_prepare(desc, dev, driver_data);
  if (IS_ERR(pctldev)) return pctldev;
  int ret = pinctrl_enable(pctldev);
  // No cleanup is needed: pinctrl_enable has already freed the controller.
  if (ret) return (struct pinctrl_dev *)ERR_PTR(ret);
  return pctldev;
}
EXPORT_SYMBOL(pinctrl_register);

// The first half of pinctrl_register: the controller stays off the list, and out of reach of GPIO
// lookups, until the driver calls pinctrl_enable. The out pointer is written only on success.
int pinctrl_register_and_init(const struct pinctrl_controller_desc *desc, struct device *dev, void *driver_data,
                              struct pinctrl_dev **pctldev) {
  if (!desc || !desc->name) return -EINVAL;
  struct pinctrl_dev *p = pinctrl_controller_prepare(desc, dev, driver_data);
  if (IS_ERR(p)) return (int)PTR_ERR(p);
  *pctldev = p;
  return 0;
}
EXPORT_SYMBOL(pinctrl_register_and_init);

void pinctrl_unregister(struct pinctrl_dev *pctldev) {
  // Null and error pointers are ignored, so the result of a failed registration may be passed in.
  if (IS_ERR_OR_NULL(pctldev)) return;
  // Removal waits for readers, which take the controller mutex: it is not held here.
  pinctrl_debugfs_remove_controller(pctldev);
  // Given back before either mutex is taken and while the pin records still exist.
  if (!IS_ERR(pctldev->own_handle)) pinctrl_put(pctldev->own_handle);
  mutex_lock(&pinctrl_controllers_mutex);
  mutex_lock(&pctldev->mutex);
  list_del_init(&pctldev->node);
  pinctrl_free_pins(pctldev);
  struct pinctrl_gpio_range *range, *next;
  // Ranges belong to whoever added them, so they are unlinked and not freed. The safe form of the
  // loop is needed because unlinking resets the node it stands on.
  list_for_each_entry_safe(range, next, &pctldev->gpio_ranges, node) list_del_init(&range->node);
  // Both mutexes are released before the kfree, since one of them lives inside the memory being
  // freed.
  mutex_unlock(&pctldev->mutex);
  mutex_unlock(&pinctrl_controllers_mutex);
  kfree(pctldev);
}
EXPORT_SYMBOL(pinctrl_unregister);

// ---- managed registration -------------------------------------------------------------------------

static void devm_pinctrl_dev_release(struct device *, void *res) {
  // The record holds a pointer to the controller, so res has to be dereferenced once to get it.
  pinctrl_unregister(*(struct pinctrl_dev **)res);
}

static int devm_pinctrl_dev_match(struct device *, void *res, void *data) {
  // Tells this controller's record from those of other controllers managed by the same device.
  return *(struct pinctrl_dev **)res == data;
}

struct pinctrl_dev *devm_pinctrl_register(struct device *dev, const struct pinctrl_controller_desc *desc,
                                          void *driver_data) {
  // The record is allocated first, so that once the controller is registered nothing can fail and
  // no registration has to be undone.
  struct pinctrl_dev **ptr = (struct pinctrl_dev **)devres_alloc(devm_pinctrl_dev_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct pinctrl_dev *)ERR_PTR(-ENOMEM);
  struct pinctrl_dev *pctldev = pinctrl_register(desc, dev, driver_data);
  if (IS_ERR(pctldev)) {
    devres_free(ptr);
    return pctldev;
  }
  *ptr = pctldev;
  // Added only after success. If enabling fails inside pinctrl_register, there is no record yet
  // that could unregister the freed controller.
  devres_add(dev, ptr);
  return pctldev;
}
EXPORT_SYMBOL(devm_pinctrl_register);

int devm_pinctrl_register_and_init(struct device *dev, const struct pinctrl_controller_desc *desc, void *driver_data,
                                   struct pinctrl_dev **pctldev) {
  struct pinctrl_dev **ptr = (struct pinctrl_dev **)devres_alloc(devm_pinctrl_dev_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = pinctrl_register_and_init(desc, dev, driver_data, pctldev);
  if (ret) {
    devres_free(ptr);
    return ret;
  }
  *ptr = *pctldev;
  // Here the record is in place before the driver calls pinctrl_enable, which is why that function
  // removes it when it fails.
  devres_add(dev, ptr);
  return 0;
}
EXPORT_SYMBOL(devm_pinctrl_register_and_init);

void devm_pinctrl_unregister(struct device *dev, struct pinctrl_dev *pctldev) {
  // Finds the record, runs its release and so unregisters the controller. The warning fires when
  // the device has no record for it.
  WARN_ON(devres_release(dev, devm_pinctrl_dev_release, devm_pinctrl_dev_match, pctldev));
}
EXPORT_SYMBOL(devm_pinctrl_unregister);

// ---- GPIO ranges ----------------------------------------------------------------------------------

void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range) {
  mutex_lock(&pctldev->mutex);
  // The range itself is linked in, not a copy, so it must stay in memory until it is removed or
  // the controller is unregistered. Searches take the first match, so among overlapping ranges the
  // one added earlier wins.
  list_add_tail(&range->node, &pctldev->gpio_ranges);
  mutex_unlock(&pctldev->mutex);
}
EXPORT_SYMBOL(pinctrl_add_gpio_range);

void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned int nranges) {
  // The mutex is taken anew for each range, so a lookup running at the same time may see only some
  // of them.
  for (unsigned int i = 0; i < nranges; i++) pinctrl_add_gpio_range(pctldev, &ranges[i]);
}
EXPORT_SYMBOL(pinctrl_add_gpio_ranges);

void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range) {
  mutex_lock(&pctldev->mutex);
  // The node is left pointing to itself, so removing the same range again while the controller
  // exists changes nothing.
  list_del_init(&range->node);
  mutex_unlock(&pctldev->mutex);
}
EXPORT_SYMBOL(pinctrl_remove_gpio_range);

struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range) {
  struct pinctrl_dev *pctldev = pinctrl_find_by_devname(devname);
  // The controller may simply not be registered yet, so the caller is told to try again later.
  if (!pctldev) return (struct pinctrl_dev *)ERR_PTR(-EPROBE_DEFER);
  pinctrl_add_gpio_range(pctldev, range);
  return pctldev;
}
EXPORT_SYMBOL(pinctrl_find_and_add_gpio_range);

static bool range_holds_pin(const struct pinctrl_gpio_range *range, unsigned int pin) {
  // A range lists its pins one by one or, without a list, covers npins consecutive pins from
  // pin_base.
  if (range->pins) {
    for (unsigned int i = 0; i < range->npins; i++)
      if (range->pins[i] == pin) return true;
    return false;
  }
  // The first test keeps the unsigned subtraction from wrapping. With pin_base 10 and npins 4, pin
  // 13 gives 3 and is inside, pin 14 gives 4 and is not.
  return pin >= range->pin_base && pin - range->pin_base < range->npins;
}

// The caller must hold the controller's mutex, or the list could change during the walk;
// pinctrl_find_gpio_range_from_pin takes it by itself.
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin_nolock(struct pinctrl_dev *pctldev, unsigned int pin) {
  struct pinctrl_gpio_range *range;
  list_for_each_entry(range, &pctldev->gpio_ranges, node) {
    if (range_holds_pin(range, pin)) return range;
  }
  return nullptr;
}
EXPORT_SYMBOL(pinctrl_find_gpio_range_from_pin_nolock);

struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin) {
  mutex_lock(&pctldev->mutex);
  struct pinctrl_gpio_range *range = pinctrl_find_gpio_range_from_pin_nolock(pctldev, pin);
  mutex_unlock(&pctldev->mutex);
  return range;
}
EXPORT_SYMBOL(pinctrl_find_gpio_range_from_pin);

static bool range_holds_gpio(const struct pinctrl_gpio_range *range, unsigned int gpio) {
  // GPIO numbers in a range are consecutive even when its pins are listed one by one, so no list
  // is consulted here.
  return gpio >= range->base && gpio - range->base < range->npins;
}

// The controller and range of a GPIO number: 0, or -517 when no range holds it.
static int pinctrl_gpio_range_of(unsigned int gpio, struct pinctrl_dev **out_pctldev,
                                 struct pinctrl_gpio_range **out_range) {
  // Stands until a range matches. The out pointers are written only on a match, so callers must
  // not read them after an error.
  int ret = -EPROBE_DEFER;
  mutex_lock(&pinctrl_controllers_mutex);
  struct pinctrl_dev *pctldev;
  list_for_each_entry(pctldev, &pinctrl_controllers, node) {
    mutex_lock(&pctldev->mutex);
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node) {
      if (range_holds_gpio(range, gpio)) {
        *out_pctldev = pctldev;
        *out_range = range;
        ret = 0;
        break;
      }
    }
    mutex_unlock(&pctldev->mutex);
    // The break above leaves only the loop over ranges; this one ends the search, after the
    // controller's mutex has been released.
    if (!ret) break;
  }
  mutex_unlock(&pinctrl_controllers_mutex);
  return ret;
}

// The GPIO must lie inside the range, since the offset is not checked here. With base 32 and
// pin_base 100, GPIO 35 has offset 3 and is pin 103; with a pin list it is the fourth entry.
static unsigned int gpio_to_pin(const struct pinctrl_gpio_range *range, unsigned int gpio) {
  unsigned int offset = gpio - range->base;
  return range->pins ? range->pins[offset] : range->pin_base + offset;
}

// Whether some range of some controller covers part of GPIO numbers base .. base + n - 1.
static bool ranges_overlap_chip(unsigned int base, unsigned int n) {
  bool found = false;
  mutex_lock(&pinctrl_controllers_mutex);
  struct pinctrl_dev *pctldev;
  list_for_each_entry(pctldev, &pinctrl_controllers, node) {
    mutex_lock(&pctldev->mutex);
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node) {
      // Two spans overlap when each starts before the other ends. For GPIOs 32 to 47, a range of 4
      // from 40 overlaps (40 < 48 and 32 < 44), while one starting at 48 does not.
      if (range->base < base + n && base < range->base + range->npins) {
        found = true;
        break;
      }
    }
    mutex_unlock(&pctldev->mutex);
    if (found) break;
  }
  mutex_unlock(&pinctrl_controllers_mutex);
  return found;
}

// ---- GPIO calls -----------------------------------------------------------------------------------

int pinctrl_gpio_request(unsigned int gpio) {
  struct pinctrl_dev *pctldev;
  struct pinctrl_gpio_range *range;
  if (!pinctrl_gpio_range_of(gpio, &pctldev, &range)) return 0;  // no mux claim is made
  struct pinctrl_gpio_chip_info chip;
  // Reached only when no range holds the GPIO. Its chip's numbers then decide: if a range covers
  // GPIOs 32 to 39 of a chip with 32 to 47, GPIO 45 is let through with 0; if no range touches the
  // chip, the request is deferred.
  if (!pinctrl_gpio_chip_of(gpio, &chip)) {
    WARN(1, "no gpio_chip for gpio%i?", (int)gpio);
    return -EPROBE_DEFER;
  }
  // Controllers that are up and simply do not cover this line let it go.
  return ranges_overlap_chip(chip.base, chip.ngpio) ? 0 : -EPROBE_DEFER;
}
EXPORT_SYMBOL(pinctrl_gpio_request);

void pinctrl_gpio_free(unsigned int gpio) {
  struct pinctrl_dev *pctldev;
  struct pinctrl_gpio_range *range;
  if (pinctrl_gpio_range_of(gpio, &pctldev, &range)) return;
  mutex_lock(&pctldev->mutex);
  mutex_unlock(&pctldev->mutex);
}
EXPORT_SYMBOL(pinctrl_gpio_free);

bool pinctrl_gpio_can_use_line(unsigned int) { return true; }
EXPORT_SYMBOL(pinctrl_gpio_can_use_line);

static int pinctrl_gpio_direction(unsigned int gpio) {
  struct pinctrl_dev *pctldev;
  struct pinctrl_gpio_range *range;
  int ret = pinctrl_gpio_range_of(gpio, &pctldev, &range);
  if (ret) return ret;
  mutex_lock(&pctldev->mutex);
  mutex_unlock(&pctldev->mutex);
  return 0;
}

int pinctrl_gpio_direction_input(unsigned int gpio) { return pinctrl_gpio_direction(gpio); }
EXPORT_SYMBOL(pinctrl_gpio_direction_input);
int pinctrl_gpio_direction_output(unsigned int gpio) { return pinctrl_gpio_direction(gpio); }
EXPORT_SYMBOL(pinctrl_gpio_direction_output);

int pinctrl_gpio_set_config(unsigned int gpio, unsigned long config) {
  struct pinctrl_dev *pctldev;
  struct pinctrl_gpio_range *range;
  int ret = pinctrl_gpio_range_of(gpio, &pctldev, &range);
  // A GPIO that no range holds gives -EPROBE_DEFER here, and no pin is touched.
  if (ret) return ret;
  mutex_lock(&pctldev->mutex);
  unsigned int pin = gpio_to_pin(range, gpio);
  // pinconf_pin_set takes an array of settings, so the single value is wrapped in one. The
  // controller's mutex stays held across the translation to a pin and the call.
  unsigned long configs[1] = {config};
  ret = pinconf_pin_set(pctldev, pin, configs, 1);
  mutex_unlock(&pctldev->mutex);
  return ret;
}
EXPORT_SYMBOL(pinctrl_gpio_set_config);

// ---- start-up -------------------------------------------------------------------------------------

static int pinctrl_init(void) {
  // The controller list and its mutex are initialised statically, so there is nothing to set up
  // here but the message.
  pr_info("pinctrl core: initialized pinctrl subsystem\n");
  return 0;
}
core_initcall(pinctrl_init);

// Debugfs is ready only after the core level.
static int pinctrl_debugfs_initcall(void) {
  pinctrl_debugfs_init();
  return 0;
}
arch_initcall(pinctrl_debugfs_initcall);
