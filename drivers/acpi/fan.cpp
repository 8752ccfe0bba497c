// The fan driver ("acpi-fan"): each fan is a cooling device.  An ACPI 1.0
// fan is on (D0) or off (D3cold); an ACPI 4.0 fan (_FIF, _FPS, _FSL and
// _FST) has one cooling state per _FPS performance state, in order of
// speed, set through _FSL, and shows each state as a file "stateN".
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_thermal.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/thermal.h"

namespace {

// Exposes each ACPI fan to the thermal framework as a cooling device, in one of two modes chosen
// at probe. The cooling callbacks receive the ACPI device, fetch the fan from its driver data and
// branch on the mode: either switch the power state or look up a control value in a table of
// performance states. That table is read from firmware, sorted by speed and then published as
// sysfs files whose attributes live inside its entries. Files and cooling device must therefore be
// gone before the table and the fan are freed.
struct acpi_fan_fps {
  // Filled directly by the package extraction in get_fps, so these five must stay first, in the
  // order of the firmware's package, with name right behind them: its offset, 40 bytes, is the
  // size of the output buffer.
  u64 control, trip_point, speed, noise_level, power;
  char name[20];
  struct device_attribute_file dev_attr;
};

struct acpi_fan_fif {
  // Written as a block by get_fif, one u64 per "N" of its format, so the order and width of these
  // fields must match the package.
  u64 revision, fine_grain_ctrl, step_size, low_speed_notification;
};

struct acpi_fan {
  // Set only after both _FIF and _FPS have been read and the state files exist; cleanup uses it to
  // decide whether there are files to remove.
  bool acpi4;
  struct acpi_fan_fif fif;
  int fps_count;
  struct acpi_fan_fps *fps;
  struct thermal_cooling_device *cdev;
  struct acpi_device *adev;
};

// States count from 0, so five performance states give a maximum of 4. get_fps rejects an empty
// table, so the subtraction can't go below 0.
int fan_get_max_state(struct thermal_cooling_device *cdev, unsigned long *state) {
  struct acpi_device *device = (struct acpi_device *)cdev->devdata;
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  *state = fan->acpi4 ? (unsigned long)(fan->fps_count - 1) : 1;
  return 0;
}

// Turns the control value reported by _FST back into an index of the sorted table. On failure
// *state is left untouched.
int fan_get_state_acpi4(struct acpi_device *device, unsigned long *state) {
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  // ACPI allocates the result, and this function has to free it on every path after a successful
  // evaluation.
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(device->handle, "_FST", nullptr, &b);
  if (ACPI_FAILURE(status)) {
    dev_err(&device->dev, "Get fan state failed\n");
    return -(int)status;
  }
  union acpi_object *obj = (union acpi_object *)b.pointer;
  int ret = 0;
  // The control value is the second of exactly three elements; its type is checked before the
  // union is read as an integer.
  if (!obj || obj->type != ACPI_TYPE_PACKAGE || obj->package.count != 3 ||
      obj->package.elements[1].type != ACPI_TYPE_INTEGER) {
    dev_err(&device->dev, "Invalid _FST data\n");
    ret = -EINVAL;
    goto err;
  }
  {
    u64 control = obj->package.elements[1].integer.value;
    int i;
    for (i = 0; i < fan->fps_count; i++) {
      // With fine-grain control the value may lie between two states:
      // the lower one is reported.
      if (fan->fif.fine_grain_ctrl && control < fan->fps[i].control) {
        i = i ? i - 1 : 0;
        break;
      }
      if (control == fan->fps[i].control) break;
    }
    // No match, which includes a fine-grain value above the last control.
    if (i == fan->fps_count) {
      ret = -EINVAL;
      goto err;
    }
    *state = (unsigned long)i;
  }
err:
  kfree(b.pointer);
  return ret;
}

// Both D3 states count as off. A power state other than D0 or D3 yields the largest unsigned long,
// although the call itself returns 0.
int fan_get_state(struct acpi_device *device, unsigned long *state) {
  int power_state;
  int result = acpi_device_get_power(device, &power_state);
  if (result) return result;
  *state = power_state == ACPI_STATE_D3_COLD || power_state == ACPI_STATE_D3_HOT ? 0
           : power_state == ACPI_STATE_D0                                       ? 1
                                                                                : (unsigned long)-1;
  return 0;
}

int fan_get_cur_state(struct thermal_cooling_device *cdev, unsigned long *state) {
  struct acpi_device *device = (struct acpi_device *)cdev->devdata;
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  return fan->acpi4 ? fan_get_state_acpi4(device, state) : fan_get_state(device, state);
}

// Accepts just the two states that fan_get_max_state advertises for this kind of fan.
int fan_set_state(struct acpi_device *device, unsigned long state) {
  if (state != 0 && state != 1) return -EINVAL;
  return acpi_device_set_power(device, state ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD);
}

// The state is an index, but _FSL receives the control value stored there: with controls 0, 50 and
// 100, state 1 sends 50. The bound check keeps the lookup inside the table.
int fan_set_state_acpi4(struct acpi_device *device, unsigned long state) {
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  if (state >= (unsigned long)fan->fps_count) return -EINVAL;
  acpi_status status = acpi_execute_simple_method(device->handle, "_FSL", fan->fps[state].control);
  if (ACPI_FAILURE(status)) {
    return -(int)status;
  }
  return 0;
}

int fan_set_cur_state(struct thermal_cooling_device *cdev, unsigned long state) {
  struct acpi_device *device = (struct acpi_device *)cdev->devdata;
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  return fan->acpi4 ? fan_set_state_acpi4(device, state) : fan_set_state(device, state);
}

const struct thermal_cooling_device_ops fan_cooling_ops = {
    .get_max_state = fan_get_max_state,
    .get_cur_state = fan_get_cur_state,
    .set_cur_state = fan_set_cur_state,
    .get_requested_power = nullptr,
    .state2power = nullptr,
    .power2state = nullptr,
};

// All four methods are required, since reading and setting a state need the table as well as _FST
// and _FSL. A fan with only some of them is driven through its power state.
bool is_acpi4_fan(struct acpi_device *device) {
  return acpi_has_method(device->handle, "_FIF") && acpi_has_method(device->handle, "_FPS") &&
         acpi_has_method(device->handle, "_FSL") && acpi_has_method(device->handle, "_FST");
}

int get_fif(struct acpi_device *device) {
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(device->handle, "_FIF", nullptr, &b);
  if (ACPI_FAILURE(status)) return -(int)status;
  union acpi_object *obj = (union acpi_object *)b.pointer;
  int ret = 0;
  if (!obj || obj->type != ACPI_TYPE_PACKAGE) {
    dev_err(&device->dev, "Invalid _FIF data\n");
    ret = -EINVAL;
  } else {
    struct acpi_buffer format = {sizeof("NNNN"), (void *)"NNNN"};
    // Points at the fan's own structure, so the extraction fills it in place with no allocation.
    struct acpi_buffer fif = {sizeof(fan->fif), &fan->fif};
    if (ACPI_FAILURE(acpi_extract_package(obj, &format, &fif))) {
      dev_err(&device->dev, "Invalid _FIF element\n");
      ret = -EINVAL;
    }
  }
  kfree(b.pointer);
  return ret;
}

// Compares rather than subtracts, because a difference of two u64 speeds need not fit in the int
// result.
int fps_cmp(const void *a, const void *b) {
  const struct acpi_fan_fps *x = (const struct acpi_fan_fps *)a, *y = (const struct acpi_fan_fps *)b;
  return x->speed < y->speed ? -1 : x->speed > y->speed ? 1 : 0;
}

// Prints control, trip point, speed, noise level and power, separated by colons. Control 50, no
// trip point, speed 3000, noise level 35 and power 2 give "50:not-defined:3000:3500:2".
ssize_t show_state(struct device *, struct device_attribute_file *attr, char *buf) {
  // The attribute is embedded in its table entry, so the entry is found from the attribute's
  // address alone. This is why entries must not move once their files exist.
  struct acpi_fan_fps *fps = container_of(attr, struct acpi_fan_fps, dev_attr);
  int count = 0;
  const int size = 4096;
  // Values above 100 are shown as undefined too; the trip point has a similar limit at 9.
  if (fps->control == 0xFFFFFFFF || fps->control > 100)
    count += scnprintf(&buf[count], size - count, "not-defined:");
  else
    count += scnprintf(&buf[count], size - count, "%lld:", (long long)fps->control);
  if (fps->trip_point == 0xFFFFFFFF || fps->trip_point > 9)
    count += scnprintf(&buf[count], size - count, "not-defined:");
  else
    count += scnprintf(&buf[count], size - count, "%lld:", (long long)fps->trip_point);
  if (fps->speed == 0xFFFFFFFF)
    count += scnprintf(&buf[count], size - count, "not-defined:");
  else
    count += scnprintf(&buf[count], size - count, "%lld:", (long long)fps->speed);
  if (fps->noise_level == 0xFFFFFFFF)
    count += scnprintf(&buf[count], size - count, "not-defined:");
  else
    count += scnprintf(&buf[count], size - count, "%lld:", (long long)(fps->noise_level * 100));
  if (fps->power == 0xFFFFFFFF)
    count += scnprintf(&buf[count], size - count, "not-defined\n");
  else
    count += scnprintf(&buf[count], size - count, "%lld\n", (long long)fps->power);
  return count;
}

// Reads the performance states into a new table, sorts them and creates one file per state. On
// failure no files remain and the table is freed, with pointer and count reset, so the caller's
// own kfree sees null.
int get_fps(struct acpi_device *device) {
  struct acpi_fan *fan = (struct acpi_fan *)acpi_driver_data(device);
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status status = acpi_evaluate_object(device->handle, "_FPS", nullptr, &b);
  if (ACPI_FAILURE(status)) return -(int)status;
  union acpi_object *obj = (union acpi_object *)b.pointer;
  int i, ret = 0;
  // At least two elements means the revision and one state.
  if (!obj || obj->type != ACPI_TYPE_PACKAGE || obj->package.count < 2) {
    dev_err(&device->dev, "Invalid _FPS data\n");
    ret = -EINVAL;
    goto err;
  }
  fan->fps_count = (int)obj->package.count - 1;  // the first element is the revision
  fan->fps = (struct acpi_fan_fps *)kcalloc((size_t)fan->fps_count, sizeof(struct acpi_fan_fps), GFP_KERNEL);
  if (!fan->fps) {
    dev_err(&device->dev, "Not enough memory\n");
    ret = -ENOMEM;
    goto err;
  }
  for (i = 0; i < fan->fps_count; i++) {
    struct acpi_buffer format = {sizeof("NNNNN"), (void *)"NNNNN"};
    struct acpi_buffer fps = {offsetof(struct acpi_fan_fps, name), &fan->fps[i]};
    // Element 0 is the revision, so entry i comes from element i + 1.
    status = acpi_extract_package(&obj->package.elements[i + 1], &format, &fps);
    if (ACPI_FAILURE(status)) {
      dev_err(&device->dev, "Invalid _FPS element\n");
      ret = -EINVAL;
      goto err;
    }
  }
  // Has to come before the names and attributes are set: sorting moves whole entries, which would
  // leave attr.name pointing into another entry and change the address sysfs holds. It also makes
  // the state number rise with speed.
  sort(fan->fps, (size_t)fan->fps_count, sizeof(*fan->fps), fps_cmp, nullptr);
  for (i = 0; i < fan->fps_count; ++i) {
    struct acpi_fan_fps *fps = &fan->fps[i];
    snprintf(fps->name, sizeof(fps->name), "state%d", i);
    fps->dev_attr.show = show_state;
    fps->dev_attr.store = nullptr;
    fps->dev_attr.attr.name = fps->name;
    fps->dev_attr.attr.mode = 0444;
    ret = device_create_file(&device->dev, &fps->dev_attr);
    if (ret) {
      // Removes only the files created before the failing one; the table is freed right after, and
      // their attributes lie inside it.
      for (int j = 0; j < i; ++j) device_remove_file(&device->dev, &fan->fps[j].dev_attr);
      break;
    }
  }
err:
  if (ret) {
    kfree(fan->fps);
    fan->fps = nullptr;
    fan->fps_count = 0;
  }
  kfree(b.pointer);
  return ret;
}

// Must run while the table is still allocated and fps_count is intact.
void remove_fps_files(struct acpi_device *device, struct acpi_fan *fan) {
  for (int i = 0; i < fan->fps_count; ++i) device_remove_file(&device->dev, &fan->fps[i].dev_attr);
}

// Sets up the fan, then registers it for cooling. The error labels undo in reverse: err_end
// removes the state files first, err_free only releases memory and clears the pointers.
int acpi_fan_probe(struct platform_device *pdev) {
  struct acpi_device *device = acpi_companion(&pdev->dev);
  if (!device) return -ENODEV;
  struct acpi_fan *fan = (struct acpi_fan *)kzalloc(sizeof(*fan), GFP_KERNEL);
  if (!fan) {
    dev_err(&device->dev, "No memory for fan\n");
    return -ENOMEM;
  }
  fan->adev = device;
  // Needed before get_fif and get_fps, which fetch the fan from the device rather than taking it
  // as an argument.
  device->driver_data = fan;
  platform_set_drvdata(pdev, fan);
  int result;
  const char *name;
  if (is_acpi4_fan(device)) {
    result = get_fif(device);
    if (result) goto err_free;
    result = get_fps(device);
    if (result) goto err_free;
    // Comes before registration, because the cooling callbacks choose their mode by this flag and
    // may run as soon as the device is registered.
    fan->acpi4 = true;
  } else {
    result = acpi_device_update_power(device, nullptr);
    if (result) {
      dev_err(&device->dev, "Failed to set initial power state\n");
      goto err_free;
    }
  }
  // Compares just the prefix, so an instance suffix doesn't matter: "PNP0C0B:00" becomes "Fan".
  // Other fans take the bus id of their ACPI device.
  name = !strncmp(pdev->name, "PNP0C0B", strlen("PNP0C0B")) ? "Fan" : acpi_device_bid(device);
  fan->cdev = thermal_cooling_device_register(name, device, &fan_cooling_ops);
  if (IS_ERR(fan->cdev)) {
    result = (int)PTR_ERR(fan->cdev);
    fan->cdev = nullptr;
    goto err_end;
  }
  // A failure of this link is only logged, while a failure of the reverse link below undoes the
  // registration.
  if (sysfs_create_link(&pdev->dev.kobj, &fan->cdev->dev.kobj, "thermal_cooling"))
    dev_err(&pdev->dev, "Failed to create sysfs link 'thermal_cooling'\n");
  result = sysfs_create_link(&fan->cdev->dev.kobj, &pdev->dev.kobj, "device");
  if (result) {
    dev_err(&pdev->dev, "Failed to create sysfs link 'device'\n");
    sysfs_remove_link(&pdev->dev.kobj, "thermal_cooling");
    thermal_cooling_device_unregister(fan->cdev);
    fan->cdev = nullptr;
    goto err_end;
  }
  return 0;
err_end:
  if (fan->acpi4) remove_fps_files(device, fan);
err_free:
  kfree(fan->fps);
  device->driver_data = nullptr;
  platform_set_drvdata(pdev, nullptr);
  kfree(fan);
  return result;
}

// Takes down what users can reach first, the files, links and cooling device, and only then clears
// the pointers and frees the memory they lead to.
int acpi_fan_remove(struct platform_device *pdev) {
  struct acpi_fan *fan = (struct acpi_fan *)platform_get_drvdata(pdev);
  if (!fan) return 0;
  struct acpi_device *device = fan->adev;
  if (fan->acpi4) remove_fps_files(device, fan);
  sysfs_remove_link(&pdev->dev.kobj, "thermal_cooling");
  if (fan->cdev) {
    // This link sits in the cooling device's own directory, so it goes before the device is
    // unregistered.
    sysfs_remove_link(&fan->cdev->dev.kobj, "device");
    thermal_cooling_device_unregister(fan->cdev);
  }
  device->driver_data = nullptr;
  platform_set_drvdata(pdev, nullptr);
  // The table goes before the fan, which holds the only pointer to it.
  kfree(fan->fps);
  kfree(fan);
  return 0;
}

const struct acpi_device_id fan_device_ids[] = {
    {"PNP0C0B", 0, 0, 0}, {"INT3404", 0, 0, 0}, {"INTC1044", 0, 0, 0}, {"INTC1048", 0, 0, 0}, {"", 0, 0, 0}};

struct platform_driver acpi_fan_driver = {.probe = acpi_fan_probe, .remove = acpi_fan_remove, .shutdown = nullptr,
                                          .suspend = nullptr, .resume = nullptr, .driver = {}, .id_table = nullptr,
                                          .no_deferral = false};

// Name and match table are filled in before registering, since registration can already match and
// probe devices.
int __init acpi_fan_driver_init(void) {
  acpi_fan_driver.driver.name = "acpi-fan";
  acpi_fan_driver.driver.acpi_match_table = fan_device_ids;
  return platform_driver_register(&acpi_fan_driver);
}

}  // namespace

// Gives null for a null device, for one without driver data, and while probe hasn't registered the
// cooling device yet. The pointer still belongs to the fan driver and is valid only until the fan
// is removed.
struct thermal_cooling_device *acpi_fan_cooling_device(struct acpi_device *adev) {
  struct acpi_fan *fan = adev ? (struct acpi_fan *)acpi_driver_data(adev) : nullptr;
  return fan && fan->adev == adev ? fan->cdev : nullptr;
}

device_initcall(acpi_fan_driver_init);
