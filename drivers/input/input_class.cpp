// The "input" class: the device kind of input devices with its sysfs
// attributes, uevent keys and module alias, /proc/bus/input/devices and
// /proc/bus/input/handlers, the character-device region of the event
// handlers, and the user-space forms of events and effects.
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/input.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kobject.h"
#include "nolvo/mm_types.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "input_internal.h"

// Formats what input devices are and can do as text, and sets up the places where user space reads
// it. The bitmap and module alias writers feed a bounded buffer, and sysfs, uevents and the proc
// listing share them so that they spell capabilities alike. The proc listings walk the device or
// handler list under input_mutex, taken when a pass starts and dropped when it stops. Pollers of
// the device listing compare input_devices_state with the value their open file last saw. Start-up
// registers the class, then the proc entries, then the character-device numbers, and undoes them
// in reverse on failure.
unsigned int input_devices_state;
// Pollers of the devices file wait here. A wake-up alone does not make the file readable:
// devices_poll also needs input_devices_state to differ from the value it last reported.
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);

// ---- text forms -------------------------------------------------------------------------------------------

namespace {

// Appends formatted text to a bounded buffer, counting what did not fit.
struct text_out {
  char *buf;
  size_t size;
  size_t len;  // what the whole text needs, without the terminator

  // Once the buffer is full, room is 0 and vsnprintf only measures, so len keeps growing past size
  // and callers can detect truncation. With size 8, adding "abcdef" and then "xyz" stores
  // "abcdefx" and leaves len at 9.
  void add(const char *fmt, ...) __printf(2, 3) {
    va_list args;
    va_start(args, fmt);
    size_t room = len < size ? size - len : 0;
    int n = vsnprintf(room ? buf + len : nullptr, room, fmt, args);
    va_end(args);
    if (n > 0) len += (size_t)n;
  }
  // Length actually stored, which is what a sysfs show method has to return. In the case of size 8
  // and len 9 it gives 7, leaving out the terminator; a zero size gives 0.
  int result() const { return (int)(len < size ? len : (size ? size - 1 : 0)); }
};

// Prints the words from highest to lowest in hex, separated by spaces. max_code is inclusive,
// hence the + 1 when counting words.
void bitmap_text(struct text_out *out, const unsigned long *bitmap, unsigned int max_code) {
  int words = (int)BITS_TO_LONGS(max_code + 1);
  bool skip = true;
  for (int i = words - 1; i >= 0; i--) {
    // Leading zero words are dropped, but word 0 is always printed, so an empty map reads "0".
    // Zero words after the first printed one must stay, as they give the others their position:
    // with 64-bit words and max_code 127, bit 64 alone prints "1 0".
    if (skip && !bitmap[i] && i) continue;
    out->add(skip ? "%lx" : " %lx", bitmap[i]);
    skip = false;
  }
}

} // namespace

// Returns the length the full text needs, as snprintf does, so a result of size or more means the
// text was cut. A size of 0 just measures and leaves buf untouched.
int input_bitmap_text(char *buf, size_t size, const unsigned long *bitmap, unsigned int max_code) {
  struct text_out out = {buf, size, 0};
  if (size) buf[0] = 0;
  bitmap_text(&out, bitmap, max_code);
  return (int)out.len;
}

// Writes the ids in fixed-width upper-case hex, then one letter per event class followed by its
// set codes. A letter appears even when its map is empty: event types 0 and 1 with key 116 end in
// "-e0,1,k74,ramlsfw".
static void modalias_text(struct text_out *out, const struct input_dev *dev) {
  out->add("input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version);
  // The order of this table is the order of the sections in the alias, and module patterns match
  // on it, so rows must not be moved. Key codes below 113 are left out of the alias.
  struct {
    char letter;
    const unsigned long *bits;
    unsigned int first, max;
  } const parts[] = {
      {'e', dev->ev_bits, 0, INPUT_TYPE_MAX},  {'k', dev->key_bits, 113, INPUT_KEY_MAX},
      {'r', dev->rel_bits, 0, INPUT_REL_MAX},  {'a', dev->abs_bits, 0, INPUT_ABS_MAX},
      {'m', dev->msc_bits, 0, INPUT_MSC_MAX},  {'l', dev->led_bits, 0, INPUT_LED_MAX},
      {'s', dev->snd_bits, 0, INPUT_SND_MAX},  {'f', dev->ff_bits, 0, INPUT_FF_MAX},
      {'w', dev->sw_bits, 0, INPUT_SW_MAX},
  };
  for (const auto &p : parts) {
    out->add("%c", p.letter);
    // The bound is exclusive here, unlike in bitmap_text, so the code equal to max is not listed.
    for (unsigned int code = p.first; code < p.max; code++)
      if (test_bit(code, p.bits)) out->add("%X,", code);
  }
}

int input_modalias_text(char *buf, size_t size, const struct input_dev *dev) {
  struct text_out out = {buf, size, 0};
  if (size) buf[0] = 0;
  modalias_text(&out, dev);
  return (int)out.len;
}

// ---- sysfs attributes -----------------------------------------------------------------------------------------

static ssize_t input_text_show(char *buf, const char *text) { return scnprintf(buf, PAGE_SIZE, "%s\n", text ? text : ""); }

static ssize_t name_show(struct device *d, struct device_attribute_file *, char *buf) {
  return input_text_show(buf, to_input_dev(d)->name);
}
static ssize_t phys_show(struct device *d, struct device_attribute_file *, char *buf) {
  return input_text_show(buf, to_input_dev(d)->phys);
}
static ssize_t uniq_show(struct device *d, struct device_attribute_file *, char *buf) {
  return input_text_show(buf, to_input_dev(d)->uniq);
}
// Uses result() rather than len, because len may exceed the page when the alias does not fit.
static ssize_t modalias_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct text_out out = {buf, PAGE_SIZE, 0};
  modalias_text(&out, to_input_dev(d));
  out.add("\n");
  return out.result();
}
// Shared by the properties file and the capability files. max is the highest code, passed on
// unchanged to bitmap_text.
static ssize_t bitmap_show(char *buf, const unsigned long *bits, unsigned int max) {
  struct text_out out = {buf, PAGE_SIZE, 0};
  bitmap_text(&out, bits, max);
  out.add("\n");
  return out.result();
}
static ssize_t properties_show(struct device *d, struct device_attribute_file *, char *buf) {
  return bitmap_show(buf, to_input_dev(d)->prop_bits, INPUT_PROP_MAX);
}

static struct device_attribute_file dev_attr_name = {{"name", 0444}, name_show, nullptr};
static struct device_attribute_file dev_attr_phys = {{"phys", 0444}, phys_show, nullptr};
static struct device_attribute_file dev_attr_uniq = {{"uniq", 0444}, uniq_show, nullptr};
static struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
static struct device_attribute_file dev_attr_properties = {{"properties", 0444}, properties_show, nullptr};
// The list ends at the null entry, so a new attribute has to go before it; defining the attribute
// alone does not publish it.
static struct sysfs_attribute *input_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
                                                    &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr};
static const struct sysfs_attribute_group input_dev_attr_group = {.attrs = input_dev_attrs};

// Makes the show function and the attribute for one member of dev->id, with the member's name as
// the file name. Digits are lower case here and upper case in the alias: 0x1a2b reads "1a2b" in
// this file and "1A2B" there.
#define INPUT_ID_ATTR(field)                                                                  \
  static ssize_t id_##field##_show(struct device *d, struct device_attribute_file *, char *buf) { \
    return scnprintf(buf, PAGE_SIZE, "%04x\n", to_input_dev(d)->id.field);                     \
  }                                                                                         \
  static struct device_attribute_file dev_attr_id_##field = {{#field, 0444}, id_##field##_show, nullptr};
INPUT_ID_ATTR(bustype)
INPUT_ID_ATTR(vendor)
INPUT_ID_ATTR(product)
INPUT_ID_ATTR(version)
static struct sysfs_attribute *input_dev_id_attrs[] = {&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr,
                                                       &dev_attr_id_product.attr, &dev_attr_id_version.attr, nullptr};
static const struct sysfs_attribute_group input_dev_id_attr_group = {.name = "id", .attrs = input_dev_id_attrs};

// Takes the file name and the bitmap member separately, as they differ: the file "ev" shows
// ev_bits. The max given must belong to that bitmap, since it decides how many words are read.
#define INPUT_CAP_ATTR(file, field, max)                                                       \
  static ssize_t cap_##file##_show(struct device *d, struct device_attribute_file *, char *buf) { \
    return bitmap_show(buf, to_input_dev(d)->field, max);                                      \
  }                                                                                          \
  static struct device_attribute_file dev_attr_cap_##file = {{#file, 0444}, cap_##file##_show, nullptr};
INPUT_CAP_ATTR(ev, ev_bits, INPUT_TYPE_MAX)
INPUT_CAP_ATTR(key, key_bits, INPUT_KEY_MAX)
INPUT_CAP_ATTR(rel, rel_bits, INPUT_REL_MAX)
INPUT_CAP_ATTR(abs, abs_bits, INPUT_ABS_MAX)
INPUT_CAP_ATTR(msc, msc_bits, INPUT_MSC_MAX)
INPUT_CAP_ATTR(led, led_bits, INPUT_LED_MAX)
INPUT_CAP_ATTR(snd, snd_bits, INPUT_SND_MAX)
INPUT_CAP_ATTR(ff, ff_bits, INPUT_FF_MAX)
INPUT_CAP_ATTR(sw, sw_bits, INPUT_SW_MAX)
static struct sysfs_attribute *input_dev_caps_attrs[] = {
    &dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr, &dev_attr_cap_abs.attr,
    &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr, &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,
    &dev_attr_cap_sw.attr,  nullptr};
static const struct sysfs_attribute_group input_dev_caps_attr_group = {.name = "capabilities",
                                                                       .attrs = input_dev_caps_attrs};

static const struct sysfs_attribute_group *input_dev_attr_groups[] = {
    &input_dev_attr_group, &input_dev_id_attr_group, &input_dev_caps_attr_group, &input_poller_attribute_group,
    nullptr};

// ---- uevents -----------------------------------------------------------------------------------------------

// Adds "key=" followed by the text the writer makes, straight into the
// event's buffer: 0, or -ENOMEM when it does not fit.
template <typename Writer>
static int input_add_uevent_text(struct uevent_env *env, const char *key, Writer write) {
  // Each variable needs a free pointer slot as well as buffer space, and the slot is checked first
  // so that nothing is written without one.
  if (env->envp_idx >= UEVENT_NUM_ENVP) return -ENOMEM;
  size_t room = sizeof(env->buf) - (size_t)env->buflen;
  struct text_out out = {&env->buf[env->buflen], room, 0};
  out.add("%s=", key);
  write(&out);
  // Equality fails too, because the terminator needs a byte: "EV=3" has length 4 and fits in a
  // room of 5, not of 4. On failure neither envp_idx nor buflen has moved, so the partial text
  // does not become a variable.
  if (out.len >= room) return -ENOMEM;
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  // The + 1 steps over the terminator, so the next variable starts after it. From buflen 10,
  // adding "EV=3" moves it to 15.
  env->buflen += (int)out.len + 1;
  return 0;
}

// Stops at the first variable that does not fit and reports -ENOMEM; those added earlier stay in
// env. Null name, phys or uniq strings leave out their variable rather than sending an empty one.
int input_dev_uevent(struct device *device, struct uevent_env *env) {
  struct input_dev *dev = to_input_dev(device);
  if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version))
    return -ENOMEM;
  if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name)) return -ENOMEM;
  if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys)) return -ENOMEM;
  if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq)) return -ENOMEM;
  struct {
    const char *key;
    unsigned int type;  // INPUT_TYPE_COUNT: always
    const unsigned long *bits;
    unsigned int max;
  } const maps[] = {
      {"PROP", INPUT_TYPE_COUNT, dev->prop_bits, INPUT_PROP_MAX}, {"EV", INPUT_TYPE_COUNT, dev->ev_bits, INPUT_TYPE_MAX},
      {"KEY", INPUT_KEY, dev->key_bits, INPUT_KEY_MAX},           {"REL", INPUT_REL, dev->rel_bits, INPUT_REL_MAX},
      {"ABS", INPUT_ABS, dev->abs_bits, INPUT_ABS_MAX},           {"MSC", INPUT_MSC, dev->msc_bits, INPUT_MSC_MAX},
      {"LED", INPUT_LED, dev->led_bits, INPUT_LED_MAX},           {"SND", INPUT_SND, dev->snd_bits, INPUT_SND_MAX},
      {"FF", INPUT_FF, dev->ff_bits, INPUT_FF_MAX},               {"SW", INPUT_SW, dev->sw_bits, INPUT_SW_MAX},
  };
  for (const auto &m : maps) {
    // INPUT_TYPE_COUNT is a marker, not an event type, so it has to be ruled out before test_bit
    // uses the type as a bit number. Other maps are sent only if the device declares their event
    // type.
    if (m.type != INPUT_TYPE_COUNT && !test_bit(m.type, dev->ev_bits)) continue;
    if (input_add_uevent_text(env, m.key, [&](struct text_out *out) { bitmap_text(out, m.bits, m.max); }))
      return -ENOMEM;
  }
  if (input_add_uevent_text(env, "MODALIAS", [&](struct text_out *out) { modalias_text(out, dev); }))
    return -ENOMEM;
  return 0;
}

const struct device_type input_dev_type = {
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .release = input_dev_release,
};

// Places the device nodes in an "input" directory: a device named event0 becomes "input/event0".
// The string is freshly allocated, and null if that fails. The mode argument is ignored, so no
// mode is set here.
static char *input_devnode(struct device *dev, u16 *) { return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev)); }

struct device_class input_class = {.name = "input", .devnode = input_devnode};
EXPORT_SYMBOL(input_class);

// ---- user-space records ------------------------------------------------------------------------------------

int input_event_from_user(const void __user *buffer, struct input_event_user *event) {
  // The copy routine returns the number of bytes it could not copy, not an error code, so any
  // nonzero count becomes -EFAULT. The event may then be only partly filled.
  return _copy_from_user(event, buffer, sizeof(*event)) ? -EFAULT : 0;
}

int input_event_to_user(void __user *buffer, const struct input_event_user *event) {
  return _copy_to_user(buffer, event, sizeof(*event)) ? -EFAULT : 0;
}

int input_ff_effect_from_user(const void __user *buffer, size_t size, void *effect) {
  // The size must match exactly and is checked before copying, because effect is an untyped
  // pointer and size is also the number of bytes written to it.
  if (size != INPUT_FF_EFFECT_SIZE) return -EINVAL;
  return _copy_from_user(effect, buffer, size) ? -EFAULT : 0;
}

// ---- /proc/bus/input ---------------------------------------------------------------------------------------

namespace {

// Kept per open file. locked tells the stop method whether this pass holds input_mutex, pos is the
// number handlers_show prints, and poll_state is the input_devices_state value last reported by
// devices_poll.
struct input_seq_state {
  bool locked;
  unsigned int pos;
  unsigned int poll_state;
};

// Common start of both listings. Success leaves input_mutex held, which keeps the list stable
// through the next and show calls until input_seq_stop. A position past the end returns null with
// the mutex still held.
void *input_seq_start(struct seq_file *m, loff_t *pos, struct list_head *list) {
  struct input_seq_state *state = (struct input_seq_state *)m->private_data;
  int error = mutex_lock_interruptible(&input_mutex);
  if (error) {
    state->locked = false;
    return ERR_PTR(error);
  }
  state->locked = true;
  state->pos = (unsigned int)*pos;
  return seq_list_start(list, *pos);
}

// The seq_file core calls stop even when start returned an error or null, so the flag decides
// whether there is a mutex to release. Unlocking without it would release a mutex this reader
// never got after an interrupted wait.
void input_seq_stop(struct seq_file *m, void *) {
  struct input_seq_state *state = (struct input_seq_state *)m->private_data;
  if (state->locked) mutex_unlock(&input_mutex);
  state->locked = false;
}

void *devices_start(struct seq_file *m, loff_t *pos) { return input_seq_start(m, pos, &input_dev_list); }
void *devices_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &input_dev_list, pos); }

void seq_bitmap(struct seq_file *m, const char *name, const unsigned long *bits, unsigned int max) {
  char text[INPUT_WORDS(INPUT_KEY_MAX) * 9 + 1];
  input_bitmap_text(text, sizeof(text), bits, max);
  seq_printf(m, "B: %s=%s\n", name, text);
}

// Prints one block per device, ended by a blank line. Runs with input_mutex held by the start
// method, which also covers the walk over the device's handles.
int devices_show(struct seq_file *m, void *v) {
  struct input_dev *dev = container_of((struct list_head *)v, struct input_dev, node);
  seq_printf(m, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
             dev->id.product, dev->id.version);
  seq_printf(m, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
  seq_printf(m, "P: Phys=%s\n", dev->phys ? dev->phys : "");
  // The path is allocated for this call and freed right after printing. A null result prints as an
  // empty path, and kfree accepts it.
  char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
  seq_printf(m, "S: Sysfs=%s\n", path ? path : "");
  kfree(path);
  seq_printf(m, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
  seq_puts(m, "H: Handlers=");
  struct input_handle *handle;
  list_for_each_entry(handle, &dev->handle_list, dev_node) seq_printf(m, "%s ", handle->name);
  seq_putc(m, '\n');
  seq_bitmap(m, "PROP", dev->prop_bits, INPUT_PROP_MAX);
  seq_bitmap(m, "EV", dev->ev_bits, INPUT_TYPE_MAX);
  struct {
    const char *name;
    unsigned int type;
    const unsigned long *bits;
    unsigned int max;
  } const maps[] = {
      {"KEY", INPUT_KEY, dev->key_bits, INPUT_KEY_MAX}, {"REL", INPUT_REL, dev->rel_bits, INPUT_REL_MAX},
      {"ABS", INPUT_ABS, dev->abs_bits, INPUT_ABS_MAX}, {"MSC", INPUT_MSC, dev->msc_bits, INPUT_MSC_MAX},
      {"LED", INPUT_LED, dev->led_bits, INPUT_LED_MAX}, {"SND", INPUT_SND, dev->snd_bits, INPUT_SND_MAX},
      {"FF", INPUT_FF, dev->ff_bits, INPUT_FF_MAX},     {"SW", INPUT_SW, dev->sw_bits, INPUT_SW_MAX},
  };
  // PROP and EV are printed above unconditionally; these maps appear only when their event type is
  // set, the same choice input_dev_uevent makes.
  for (const auto &b : maps)
    if (test_bit(b.type, dev->ev_bits)) seq_bitmap(m, b.name, b.bits, b.max);
  seq_putc(m, '\n');
  return 0;
}

const struct seq_ops devices_seq_ops = {
    .start = devices_start, .stop = input_seq_stop, .next = devices_next, .show = devices_show};

// The state is allocated together with the seq_file, which is why release must go through
// seq_release_private to free both.
int devices_open(struct inode *, struct file *file) {
  return seq_open_private(file, &devices_seq_ops, sizeof(struct input_seq_state));
}

// Reports a change once per open file: if the last seen value is 5 and the counter is now 7, the
// first call returns readable and stores 7, and the next returns 0.
unsigned int devices_poll(struct file *file, struct poll_table *table) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  struct input_seq_state *state = (struct input_seq_state *)m->private_data;
  // Joins the wait queue before reading the counter, so a change that lands between the two steps
  // still wakes the poller.
  poll_wait(file, &input_devices_poll_wait, table);
  unsigned int now = READ_ONCE(input_devices_state);
  if (state->poll_state != now) {
    state->poll_state = now;
    return POLLIN | POLLRDNORM;
  }
  return 0;
}

const struct proc_entry_ops devices_proc_ops = {
    .proc_open = devices_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_private,
    .proc_poll = devices_poll,
};

void *handlers_start(struct seq_file *m, loff_t *pos) { return input_seq_start(m, pos, &input_handler_list); }
// The show method gets no position, so the new one is saved in the state for it. The first handler
// is numbered 0 by the start method, and the one after it gets 1 here.
void *handlers_next(struct seq_file *m, void *v, loff_t *pos) {
  struct input_seq_state *state = (struct input_seq_state *)m->private_data;
  void *next = seq_list_next(v, &input_handler_list, pos);
  state->pos = (unsigned int)*pos;
  return next;
}

int handlers_show(struct seq_file *m, void *v) {
  struct input_seq_state *state = (struct input_seq_state *)m->private_data;
  struct input_handler *handler = container_of((struct list_head *)v, struct input_handler, node);
  seq_printf(m, "N: Number=%u Name=%s", state->pos, handler->name);
  // The remarks after the name are optional: a handler with a filter method is marked, and a minor
  // is shown only for handlers that use legacy minors.
  if (handler->filter) seq_puts(m, " (filter)");
  if (handler->legacy_minors) seq_printf(m, " Minor=%d", handler->minor);
  seq_putc(m, '\n');
  return 0;
}

const struct seq_ops handlers_seq_ops = {
    .start = handlers_start, .stop = input_seq_stop, .next = handlers_next, .show = handlers_show};

int handlers_open(struct inode *, struct file *file) {
  return seq_open_private(file, &handlers_seq_ops, sizeof(struct input_seq_state));
}

const struct proc_entry_ops handlers_proc_ops = {
    .proc_open = handlers_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_private,
};

struct proc_dir_entry *proc_bus_input_dir;

// Leaves nothing behind on failure: each label removes what was created before the failing step,
// and fail_devices falls through to remove the directory too.
int input_proc_init(void) {
  proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
  if (!proc_bus_input_dir) return -ENOMEM;
  if (!proc_create("devices", 0, proc_bus_input_dir, &devices_proc_ops)) goto fail;
  if (!proc_create("handlers", 0, proc_bus_input_dir, &handlers_proc_ops)) goto fail_devices;
  return 0;
fail_devices:
  remove_proc_entry("devices", proc_bus_input_dir);
fail:
  remove_proc_entry("bus/input", nullptr);
  return -ENOMEM;
}

// Removes both files before their directory. The directory goes by its full path with a null
// parent, the way it was created.
void input_proc_exit(void) {
  remove_proc_entry("devices", proc_bus_input_dir);
  remove_proc_entry("handlers", proc_bus_input_dir);
  remove_proc_entry("bus/input", nullptr);
}

} // namespace

// ---- start-up ----------------------------------------------------------------------------------------------

static int input_init(void) {
  // The class comes first, and each later failure jumps to the label that undoes the steps already
  // done, newest first. err keeps the code of the step that failed and is what the caller gets.
  int err = class_register(&input_class);
  if (err) {
    pr_err("input: unable to register input_dev class\n");
    return err;
  }
  err = input_proc_init();
  if (err) goto fail_class;
  // Reserves minors 0 to INPUT_MINOR_COUNT - 1 of the input major in a single region.
  err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MINOR_COUNT, "input");
  if (err) {
    pr_err("input: unable to register char major %d", INPUT_MAJOR);
    goto fail_proc;
  }
  return 0;
fail_proc:
  input_proc_exit();
fail_class:
  class_unregister(&input_class);
  return err;
}
// Runs at the subsystem level, ahead of ordinary device initcalls, so drivers started at that
// later level find the class already registered.
subsys_initcall(input_init);
