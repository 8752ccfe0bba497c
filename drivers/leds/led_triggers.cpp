// LED triggers: the list of registered triggers, binding one trigger to an
// LED (its default trigger, or a name written to its "trigger" file, with
// a "TRIGGER=" change uevent), and the calls through which a trigger
// drives every LED bound to it.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/leds.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

DECLARE_RWSEM(led_trigger_list_lock);
LIST_HEAD(led_trigger_list);

static bool trigger_relevant(struct led_device *led, struct led_trigger *trig) {
  return !trig->trigger_type || trig->trigger_type == led->trigger_type;
}

// ---- the "trigger" file ----

static int led_trigger_format(char *buf, size_t size, struct led_device *led) {
  int len = snprintf(buf, size, "%s", led->trigger ? "none" : "[none]");
  struct led_trigger *trig;
  list_for_each_entry(trig, &led_trigger_list, list_link) {
    if (!trigger_relevant(led, trig)) continue;
    bool hit = led->trigger && !strcmp(led->trigger->name, trig->name);
    size_t room = (size_t)len < size ? size - (size_t)len : 0;
    len += snprintf(buf ? buf + len : nullptr, room, " %s%s%s", hit ? "[" : "", trig->name, hit ? "]" : "");
  }
  size_t room = (size_t)len < size ? size - (size_t)len : 0;
  len += snprintf(buf ? buf + len : nullptr, room, "\n");
  return len;
}

static ssize_t led_trigger_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf,
                                loff_t pos, size_t count) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(kobj_to_dev(kobj));
  down_read(&led_trigger_list_lock);
  down_read(&led->trigger_lock);
  int len = led_trigger_format(nullptr, 0, led);
  char *data = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
  if (!data) {
    up_read(&led->trigger_lock);
    up_read(&led_trigger_list_lock);
    return -ENOMEM;
  }
  len = led_trigger_format(data, (size_t)len + 1, led);
  up_read(&led->trigger_lock);
  up_read(&led_trigger_list_lock);
  ssize_t n = 0;
  if (pos < len) {
    n = (ssize_t)(len - pos) < (ssize_t)count ? (ssize_t)(len - pos) : (ssize_t)count;
    memcpy(buf, data + pos, (size_t)n);
  }
  kfree(data);
  return n;
}

static bool name_matches(const char *name, const char *buf, size_t count) {
  size_t len = strlen(name);
  if (count && buf[count - 1] == '\n') count--;
  return len == count && !strncmp(name, buf, count);
}

static ssize_t led_trigger_write(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf,
                                 loff_t, size_t count) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(kobj_to_dev(kobj));
  ssize_t ret = (ssize_t)count;
  mutex_lock(&led->led_access);
  if (led_sysfs_is_disabled(led)) {
    ret = -EBUSY;
    goto unlock;
  }
  if (name_matches("none", buf, count)) {
    led_trigger_remove(led);
    goto unlock;
  }
  {
    ret = -EINVAL;
    struct led_trigger *trig;
    down_read(&led_trigger_list_lock);
    list_for_each_entry(trig, &led_trigger_list, list_link) {
      if (!name_matches(trig->name, buf, count) || !trigger_relevant(led, trig)) continue;
      down_write(&led->trigger_lock);
      int err = led_trigger_set(led, trig);
      up_write(&led->trigger_lock);
      ret = err ? err : (ssize_t)count;
      break;
    }
    up_read(&led_trigger_list_lock);
  }
unlock:
  mutex_unlock(&led->led_access);
  return ret;
}

struct sysfs_bin_attribute led_trigger_bin_attr = {
    {"trigger", 0644}, 0, nullptr, led_trigger_read, led_trigger_write, nullptr};

// ---- binding ----

int led_trigger_set(struct led_device *led, struct led_trigger *trig) {
  if (!led->trigger && !trig) return 0;
  char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
  unsigned long flags;
  if (led->trigger) {
    spin_lock_irqsave(&led->trigger->leddev_list_lock, flags);
    list_del(&led->trig_link);
    spin_unlock_irqrestore(&led->trigger->leddev_list_lock, flags);
    cancel_work_sync(&led->set_brightness_work);
    led_stop_software_blink(led);
    if (led->trigger->deactivate) led->trigger->deactivate(led);
    device_remove_groups(led->dev, led->trigger->groups);
    led->trigger = nullptr;
    led->trigger_data = nullptr;
    led->activated = false;
    led_set_brightness(led, LED_OFF);
  }
  if (trig) {
    spin_lock_irqsave(&trig->leddev_list_lock, flags);
    list_add_tail(&led->trig_link, &trig->led_list);
    spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
    led->trigger = trig;
    int ret = trig->activate ? trig->activate(led) : 0;
    if (!ret) {
      led->activated = true;
      ret = device_add_groups(led->dev, trig->groups);
      if (ret) {
        dev_err(led->dev, "Failed to add trigger attributes\n");
        if (trig->deactivate) trig->deactivate(led);
      }
    }
    if (ret) {
      spin_lock_irqsave(&trig->leddev_list_lock, flags);
      list_del(&led->trig_link);
      spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
      led->trigger = nullptr;
      led->trigger_data = nullptr;
      led->activated = false;
      led_set_brightness(led, LED_OFF);
      kfree(event);
      return ret;
    }
  }
  if (event) {
    char *envp[] = {event, nullptr};
    if (kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp))
      dev_err(led->dev, "%s: Error sending uevent\n", "led_trigger_set");
    kfree(event);
  }
  return 0;
}

void led_trigger_remove(struct led_device *led) {
  down_write(&led->trigger_lock);
  led_trigger_set(led, nullptr);
  up_write(&led->trigger_lock);
}

void led_trigger_set_default(struct led_device *led) {
  if (!led->default_trigger) return;
  struct led_trigger *trig;
  down_read(&led_trigger_list_lock);
  down_write(&led->trigger_lock);
  list_for_each_entry(trig, &led_trigger_list, list_link) {
    if (!strcmp(led->default_trigger, trig->name) && trigger_relevant(led, trig)) {
      led->flags |= LED_INIT_DEFAULT_TRIGGER;
      led_trigger_set(led, trig);
      break;
    }
  }
  up_write(&led->trigger_lock);
  up_read(&led_trigger_list_lock);
}

void led_trigger_rename_static(const char *name, struct led_trigger *trig) {
  // The name buffer is the trigger's own: the new text is copied into it.
  down_write(&led_trigger_list_lock);
  char *own = (char *)trig->name;
  if (name != own) strscpy(own, name, strlen(own) + 1);
  up_write(&led_trigger_list_lock);
}

// ---- registration ----

int led_trigger_register(struct led_trigger *trig) {
  spin_lock_init(&trig->leddev_list_lock);
  INIT_LIST_HEAD(&trig->led_list);
  down_write(&led_trigger_list_lock);
  struct led_trigger *t;
  list_for_each_entry(t, &led_trigger_list, list_link) {
    if (!strcmp(t->name, trig->name) &&
        (!t->trigger_type || !trig->trigger_type || t->trigger_type == trig->trigger_type)) {
      up_write(&led_trigger_list_lock);
      return -EEXIST;
    }
  }
  list_add_tail(&trig->list_link, &led_trigger_list);
  up_write(&led_trigger_list_lock);

  struct led_device *led;
  down_read(&led_device_list_lock);
  list_for_each_entry(led, &led_device_list, node) {
    down_write(&led->trigger_lock);
    if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name) &&
        trigger_relevant(led, trig)) {
      led->flags |= LED_INIT_DEFAULT_TRIGGER;
      led_trigger_set(led, trig);
    }
    up_write(&led->trigger_lock);
  }
  up_read(&led_device_list_lock);
  return 0;
}

void led_trigger_unregister(struct led_trigger *trig) {
  if (!trig->list_link.next || list_empty(&trig->list_link)) return;
  down_write(&led_trigger_list_lock);
  list_del_init(&trig->list_link);
  up_write(&led_trigger_list_lock);
  struct led_device *led;
  down_read(&led_device_list_lock);
  list_for_each_entry(led, &led_device_list, node) {
    down_write(&led->trigger_lock);
    if (led->trigger == trig) led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
  }
  up_read(&led_device_list_lock);
}

static void devm_led_trigger_release(struct device *, void *res) {
  led_trigger_unregister(*(struct led_trigger **)res);
}

int devm_led_trigger_register(struct device *dev, struct led_trigger *trig) {
  struct led_trigger **dr = (struct led_trigger **)devres_alloc(devm_led_trigger_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  *dr = trig;
  int rc = led_trigger_register(trig);
  if (rc)
    devres_free(dr);
  else
    devres_add(dev, dr);
  return rc;
}

// ---- driving the LEDs ----

void led_trigger_event(struct led_trigger *trig, unsigned int brightness) {
  if (!trig) return;
  unsigned long flags;
  spin_lock_irqsave(&trig->leddev_list_lock, flags);
  struct led_device *led;
  list_for_each_entry(led, &trig->led_list, trig_link) led_set_brightness(led, brightness);
  spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
}

static void led_trigger_blink_setup(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                                    int oneshot, int invert) {
  if (!trig) return;
  unsigned long flags;
  spin_lock_irqsave(&trig->leddev_list_lock, flags);
  struct led_device *led;
  list_for_each_entry(led, &trig->led_list, trig_link) {
    if (oneshot)
      led_blink_set_oneshot(led, delay_on, delay_off, invert);
    else
      led_blink_set(led, delay_on, delay_off);
  }
  spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
}

void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off) {
  led_trigger_blink_setup(trig, delay_on, delay_off, 0, 0);
}

void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                               int invert) {
  led_trigger_blink_setup(trig, delay_on, delay_off, 1, invert);
}

void led_trigger_register_simple(const char *name, struct led_trigger **tp) {
  struct led_trigger *trig = (struct led_trigger *)kzalloc(sizeof(*trig), GFP_KERNEL);
  if (trig) {
    trig->name = name;
    int err = led_trigger_register(trig);
    if (err < 0) {
      kfree(trig);
      trig = nullptr;
      pr_warn("LED trigger %s failed to register (%d)\n", name, err);
    }
  } else {
    pr_warn("LED trigger %s failed to register (no memory)\n", name);
  }
  *tp = trig;
}

void led_trigger_unregister_simple(struct led_trigger *trig) {
  if (!trig) return;
  led_trigger_unregister(trig);
  kfree(trig);
}
