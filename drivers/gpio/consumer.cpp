// The consumer side of GPIO lines: lookups by device and connection name
// through machine lookup tables, request flags and lookup flags, direction
// with open-drain and open-source emulation, logical and raw values, arrays
// with their fast path, interrupts, release, managed calls and the legacy
// integer interface.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/export.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/bitmap.h"
#include "nolvo/device.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/mm_util.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "gpiolib.h"

namespace {

// Guards gpio_lookup_list. The adders, the remover, gpiod_find and platform_gpio_count each hold
// it for their whole walk or change, so a table cannot be unlinked while its entries are being
// read.
DEFINE_MUTEX(gpio_lookup_lock);
LIST_HEAD(gpio_lookup_list);

inline struct gpio_chip *desc_chip(const struct gpio_line_desc *desc) { return desc->chip_device->chip; }
inline unsigned int desc_offset(const struct gpio_line_desc *desc) { return gpio_desc_offset(desc); }
inline const char *desc_label(const struct gpio_line_desc *desc) { return desc->label ? desc->label : "?"; }

// Both macros read the chip number and the label through desc, so they need a descriptor that has
// already been validated. A line without a label prints as "?".
#define gpiod_warn(desc, fmt, ...) pr_warn("gpio-%d (%s): " fmt, gpio_desc_number(desc), desc_label(desc), ##__VA_ARGS__)
#define gpiod_err(desc, fmt, ...) pr_err("gpio-%d (%s): " fmt, gpio_desc_number(desc), desc_label(desc), ##__VA_ARGS__)

// Called by the value functions without _cansleep in their name. It leaves a warning with a stack
// trace when the chip's callbacks may sleep, but does not stop the access.
void warn_sleeping(const struct gpio_chip *gc) {
  if (gc->can_sleep) WARN_ON(1);
}

// Passes one packed setting to the chip. -ENOTSUPP stands for a chip without the hook; callers
// rely on that code to tell an optional setting from a real failure.
int set_config_of(struct gpio_line_desc *desc, unsigned long config) {
  struct gpio_chip *gc = desc_chip(desc);
  if (!gc->set_config) return -ENOTSUPP;
  return gc->set_config(gc, desc_offset(desc), config);
}

// Pushes the bias held in the line's flags to the chip. Disable wins over pull-up, and pull-up
// over pull-down; a line with none of the three leaves the hardware alone and gives 0.
int set_bias(struct gpio_line_desc *desc) {
  unsigned int param;
  u32 arg = 1;
  if (gpio_flag(desc, GPIO_LINE_BIAS_DISABLE)) {
    param = GPIO_CONFIG_BIAS_DISABLE;
    // The disable parameter goes out with argument 0, while the two pulls keep the default
    // argument of 1.
    arg = 0;
  } else if (gpio_flag(desc, GPIO_LINE_PULL_UP))
    param = GPIO_CONFIG_BIAS_PULL_UP;
  else if (gpio_flag(desc, GPIO_LINE_PULL_DOWN))
    param = GPIO_CONFIG_BIAS_PULL_DOWN;
  else
    return 0;
  // Bias is a best-effort setting: a chip that cannot do it does not make the direction change
  // fail, but any other error does.
  int ret = set_config_of(desc, gpio_config_pack(param, arg));
  return ret == -ENOTSUPP ? 0 : ret;
}

// Drives the physical level and makes the line an output. Active-low and open-drain handling must
// be done by the caller, since value goes to the chip as it is.
int direction_output_raw_commit(struct gpio_line_desc *desc, int value) {
  struct gpio_chip *gc = desc_chip(desc);
  unsigned int offset = desc_offset(desc);
  int ret = 0;
  if (!gc->set && !gc->direction_output) {
    gpiod_warn(desc, "%s: missing set() and direction_output() operations\n", "gpiod_direction_output_raw_commit");
    return -EIO;
  }
  if (gc->direction_output) {
    ret = gc->direction_output(gc, offset, value);
  } else {
    // With set() alone the direction cannot be changed, so the line must be an output already. An
    // answer of 1 (input) or a negative error is refused; a chip with no get_direction() is taken
    // to be output.
    if (gc->get_direction && gc->get_direction(gc, offset) != 0) {
      gpiod_warn(desc, "%s: missing direction_output() operation\n", "gpiod_direction_output_raw_commit");
      return -EIO;
    }
    // set() is certain to exist here, because the check at the top refused chips that have neither
    // operation.
    gc->set(gc, offset, value);
  }
  // Recorded after the chip has accepted the change, so a failed call leaves the cached direction
  // as it was.
  if (!ret) set_bit(GPIO_LINE_IS_OUTPUT, &desc->flags);
  return ret;
}

// Emulates open drain by switching direction: 0 drives the line low, 1 turns it to input so that
// it floats and a pull-up can raise it. The output flag is not cleared on release, which lets
// gpiod_get_direction go on reporting an output.
int set_open_drain_value_commit(struct gpio_line_desc *desc, int value) {
  struct gpio_chip *gc = desc_chip(desc);
  unsigned int offset = desc_offset(desc);
  int ret;
  if (value) {
    ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
  } else {
    ret = gc->direction_output ? gc->direction_output(gc, offset, 0) : -EIO;
    if (!ret) set_bit(GPIO_LINE_IS_OUTPUT, &desc->flags);
  }
  if (ret < 0) gpiod_err(desc, "%s: Error in set_value for open drain err %d\n", "gpio_set_open_drain_value_commit", ret);
  return ret;
}

// The mirror image of open drain: 1 drives the line high and 0 releases it by switching to input.
// Here too the output flag survives the release.
int set_open_source_value_commit(struct gpio_line_desc *desc, int value) {
  struct gpio_chip *gc = desc_chip(desc);
  unsigned int offset = desc_offset(desc);
  int ret;
  if (value) {
    ret = gc->direction_output ? gc->direction_output(gc, offset, 1) : -EIO;
    if (!ret) set_bit(GPIO_LINE_IS_OUTPUT, &desc->flags);
  } else {
    ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
  }
  if (ret < 0) gpiod_err(desc, "%s: Error in set_value for open source err %d\n", "gpio_set_open_source_value_commit", ret);
  return ret;
}

// Folds a positive answer to 1, so that callers can invert it with a plain "!" and still get 0 or
// 1. A chip reading of 4 gives 1, and -EIO stays -EIO.
int get_raw_commit(const struct gpio_line_desc *desc) {
  struct gpio_chip *gc = desc_chip(desc);
  if (!gc->get) return -EIO;
  int v = gc->get(gc, desc_offset(desc));
  return v < 0 ? v : !!v;
}

}  // namespace

// ---- descriptor check ---------------------------------------------------------------------------------

int gpio_validate_desc(const struct gpio_line_desc *desc, const char *func) {
  // The result has three ranges: 1 means go on, 0 means quietly do nothing, negative is an error.
  // Null gives 0, so the null from an optional lookup can be passed to the value and direction
  // calls without a check.
  if (!desc) return 0;
  if (IS_ERR(desc)) {
    pr_warn("%s: invalid GPIO (errorpointer)\n", func);
    return (int)PTR_ERR(desc);
  }
  if (!desc->chip_device) {
    pr_warn("%s: invalid GPIO (no device)\n", func);
    return -EINVAL;
  }
  // The descriptor can outlive its chip. The chip pointer is then null, and returning 0 turns the
  // call into a no-op with a warning.
  if (!desc->chip_device->chip) {
    dev_warn(&desc->chip_device->dev, "%s: backing chip is gone\n", func);
    return 0;
  }
  return 1;
}

// Returns from the enclosing function, so it has to come before any step that would need undoing.
// A null descriptor makes that function return 0, which for a getter reads as a low or inactive
// line.
#define VALIDATE_DESC(desc, func)                 \
  do {                                           \
    int __valid = gpio_validate_desc(desc, func); \
    if (__valid <= 0) return __valid;            \
  } while (0)
// The same check for functions without a result; errors are dropped after the warning.
#define VALIDATE_DESC_VOID(desc, func)            \
  do {                                           \
    int __valid = gpio_validate_desc(desc, func); \
    if (__valid <= 0) return;                    \
  } while (0)

// ---- direction ------------------------------------------------------------------------------------------

int gpiod_get_direction(struct gpio_line_desc *desc) {
  // Returns 0 for output, 1 for input or a negative error, and brings the cached flag in line with
  // what the chip says.
  VALIDATE_DESC(desc, "gpiod_get_direction");
  struct gpio_chip *gc = desc_chip(desc);
  // An emulated open-drain line that is released to high is an input in hardware. The cached flag
  // is used here so that the consumer still sees the output it asked for.
  if (gpio_flag(desc, GPIO_LINE_OPEN_DRAIN) && gpio_flag(desc, GPIO_LINE_IS_OUTPUT)) return 0;
  if (!gc->get_direction) return -ENOTSUPP;
  int ret = gc->get_direction(gc, desc_offset(desc));
  if (ret < 0) return ret;
  if (ret > 0) ret = 1;
  // The flag has the opposite sense to the result: ret 0 (output) sets it, ret 1 (input) clears
  // it.
  assign_bit(GPIO_LINE_IS_OUTPUT, &desc->flags, !ret);
  return ret;
}
EXPORT_SYMBOL(gpiod_get_direction);

int gpiod_direction_input(struct gpio_line_desc *desc) {
  VALIDATE_DESC(desc, "gpiod_direction_input");
  struct gpio_chip *gc = desc_chip(desc);
  unsigned int offset = desc_offset(desc);
  // A line that could be made an input but never read is refused before the hardware is touched. A
  // chip with neither operation passes this check.
  if (!gc->get && gc->direction_input) {
    gpiod_warn(desc, "%s: missing get() but have direction_input()\n", "gpiod_direction_input");
    return -EIO;
  }
  if (gc->direction_input) {
    int ret = gc->direction_input(gc, offset);
    // Without direction_input() the line has to be an input already; 0 (output) and negative
    // errors both end in -EIO. When get_direction() is missing as well, the line is taken to be an
    // input.
    if (ret) return ret;
  } else if (gc->get_direction && gc->get_direction(gc, offset) <= 0) {  // any positive answer is input
    gpiod_warn(desc, "%s: missing direction_input() operation and line is output\n", "gpiod_direction_input");
    return -EIO;
  }
  clear_bit(GPIO_LINE_IS_OUTPUT, &desc->flags);
  // Bias is applied after the switch to input. If it fails, the error is returned although the
  // line is already an input.
  return set_bias(desc);
}
EXPORT_SYMBOL(gpiod_direction_input);

int gpiod_direction_output_raw(struct gpio_line_desc *desc, int value) {
  // Takes a physical level: the active-low, open-drain, open-source and bias flags are all
  // ignored, and so is the interrupt check of gpiod_direction_output.
  VALIDATE_DESC(desc, "gpiod_direction_output_raw");
  return direction_output_raw_commit(desc, value);
}
EXPORT_SYMBOL(gpiod_direction_output_raw);

int gpiod_direction_output(struct gpio_line_desc *desc, int value) {
  VALIDATE_DESC(desc, "gpiod_direction_output");
  // A line whose interrupt is enabled must stay an input, otherwise the interrupt would follow the
  // level driven here. A line tied to an interrupt that is currently disabled may become an
  // output.
  if (gpio_flag(desc, GPIO_LINE_USED_AS_IRQ) && gpio_flag(desc, GPIO_LINE_IRQ_ENABLED)) {
    gpiod_err(desc, "%s: tried to set a GPIO tied to an IRQ as output\n", "gpiod_direction_output");
    return -EIO;
  }
  // From here on value is the physical level. Logical 5 becomes 1, and on an active-low line then
  // 0. The drive checks below depend on that conversion having been done.
  value = !!value;
  if (gpio_flag(desc, GPIO_LINE_ACTIVE_LOW)) value = !value;
  struct gpio_chip *gc = desc_chip(desc);
  int ret;
  if (gpio_flag(desc, GPIO_LINE_OPEN_DRAIN)) {
    // Hardware open drain is tried first. If the chip refuses, 0 can still be driven by an
    // ordinary output, and 1 has to be emulated by releasing the line.
    ret = set_config_of(desc, gpio_config_pack(GPIO_CONFIG_DRIVE_OPEN_DRAIN, 0));
    if (ret && value) goto emulate;
  } else if (gpio_flag(desc, GPIO_LINE_OPEN_SOURCE)) {
    // Open source is the opposite case: without hardware support 1 is driven normally, and 0 is
    // the level that needs the line released.
    ret = set_config_of(desc, gpio_config_pack(GPIO_CONFIG_DRIVE_OPEN_SOURCE, 0));
    if (ret && !value) goto emulate;
  } else if (gc->set_config) {
    // The result is ignored on purpose of the flow: a chip that does not know push-pull still goes
    // on to be driven as a plain output.
    set_config_of(desc, gpio_config_pack(GPIO_CONFIG_DRIVE_PUSH_PULL, 0));
  }
  ret = set_bias(desc);
  if (ret) return ret;
  return direction_output_raw_commit(desc, value);
emulate:
  // Releases the line by making it an input, which also applies the bias. That call clears the
  // output flag, so the flag has to be set afterwards to keep the line reported as an output.
  ret = gpiod_direction_input(desc);
  if (!ret) set_bit(GPIO_LINE_IS_OUTPUT, &desc->flags);
  return ret;
}
EXPORT_SYMBOL(gpiod_direction_output);

// ---- values ---------------------------------------------------------------------------------------------

namespace {

// Shared body of the four single-line getters. raw skips the active-low inversion, cansleep skips
// the warning for sleeping chips, and func is the name printed in messages.
int get_value(const struct gpio_line_desc *desc, bool raw, bool cansleep, const char *func) {
  VALIDATE_DESC(desc, func);
  if (!cansleep) warn_sleeping(desc_chip(desc));
  int v = get_raw_commit(desc);
  // Errors leave before the inversion; otherwise "!" would turn a negative code into a
  // valid-looking 0.
  if (v < 0) return v;
  if (!raw && gpio_flag(desc, GPIO_LINE_ACTIVE_LOW)) v = !v;
  return v;
}

// Shared body of the four single-line setters. There is no result, so a missing set() or a refused
// emulation step does not reach the caller.
void set_value(struct gpio_line_desc *desc, int value, bool raw, bool cansleep, const char *func) {
  VALIDATE_DESC_VOID(desc, func);
  if (!cansleep) warn_sleeping(desc_chip(desc));
  // Raw writes go straight to set() with the caller's value unchanged, past both the active-low
  // flag and the open-drain and open-source emulation.
  if (raw) {
    struct gpio_chip *gc = desc_chip(desc);
    if (gc->set) gc->set(gc, desc_offset(desc), value);
    return;
  }
  value = !!value;
  if (gpio_flag(desc, GPIO_LINE_ACTIVE_LOW)) value = !value;
  gpio_set_value_commit(desc, value);
}

}  // namespace

// Expects the physical level, with active-low already applied. Open-drain and open-source lines
// change direction instead of level, and a plain line on a chip without set() is left alone.
void gpio_set_value_commit(struct gpio_line_desc *desc, int value) {
  if (gpio_flag(desc, GPIO_LINE_OPEN_DRAIN))
    set_open_drain_value_commit(desc, value);
  else if (gpio_flag(desc, GPIO_LINE_OPEN_SOURCE))
    set_open_source_value_commit(desc, value);
  else {
    struct gpio_chip *gc = desc_chip(desc);
    if (gc->set) gc->set(gc, desc_offset(desc), value);
  }
}

int gpiod_get_value(const struct gpio_line_desc *d) { return get_value(d, false, false, "gpiod_get_value"); }
EXPORT_SYMBOL(gpiod_get_value);
int gpiod_get_raw_value(const struct gpio_line_desc *d) { return get_value(d, true, false, "gpiod_get_raw_value"); }
EXPORT_SYMBOL(gpiod_get_raw_value);
int gpiod_get_value_cansleep(const struct gpio_line_desc *d) {
  return get_value(d, false, true, "gpiod_get_value_cansleep");
}
EXPORT_SYMBOL(gpiod_get_value_cansleep);
int gpiod_get_raw_value_cansleep(const struct gpio_line_desc *d) {
  return get_value(d, true, true, "gpiod_get_raw_value_cansleep");
}
EXPORT_SYMBOL(gpiod_get_raw_value_cansleep);
void gpiod_set_value(struct gpio_line_desc *d, int v) { set_value(d, v, false, false, "gpiod_set_value"); }
EXPORT_SYMBOL(gpiod_set_value);
void gpiod_set_raw_value(struct gpio_line_desc *d, int v) { set_value(d, v, true, false, "gpiod_set_raw_value"); }
EXPORT_SYMBOL(gpiod_set_raw_value);
void gpiod_set_value_cansleep(struct gpio_line_desc *d, int v) {
  set_value(d, v, false, true, "gpiod_set_value_cansleep");
}
EXPORT_SYMBOL(gpiod_set_value_cansleep);
void gpiod_set_raw_value_cansleep(struct gpio_line_desc *d, int v) {
  set_value(d, v, true, true, "gpiod_set_raw_value_cansleep");
}
EXPORT_SYMBOL(gpiod_set_raw_value_cansleep);

// ---- arrays ---------------------------------------------------------------------------------------------

namespace {

// Reads the lines in mask into the same bit positions of bits, by one chip call if possible, else
// line by line. On an error in the line loop, the bits read before it have already been stored.
int chip_get_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  if (gc->get_multiple) return gc->get_multiple(gc, mask, bits);
  if (!gc->get) return -EIO;
  unsigned int i;
  for_each_set_bit(i, mask, gc->ngpio) {
    int v = gc->get(gc, i);
    if (v < 0) return v;
    assign_bit(i, bits, v);
  }
  return 0;
}

// Writes the lines in mask from the matching bits. The fallback drives lines one after another in
// rising offset order, so they do not change at the same moment.
void chip_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  if (gc->set_multiple) {
    gc->set_multiple(gc, mask, bits);
    return;
  }
  if (!gc->set) return;  // a chip that cannot drive its lines
  unsigned int i;
  for_each_set_bit(i, mask, gc->ngpio) gc->set(gc, i, test_bit(i, bits));
}

// Accepts the masks only for the array they were built for. The last test relies on the layout
// made by gpiod_get_array, where the record sits directly behind the descriptor pointers; a copied
// pointer array or a longer count falls back to the slow walk.
bool fast_path_usable(unsigned int array_size, struct gpio_line_desc **desc_array,
                      struct gpio_array_info *array_info) {
  return array_info && array_info->desc == desc_array && array_size <= array_info->size &&
         (void *)array_info == (void *)(desc_array + array_info->size);
}

// The mask and bits of one chip's lines in an array walk: on the stack up
// to the number space, else allocated (and freed with the record).
struct chip_line_bitmaps {
  unsigned long stack_mask[BITS_TO_LONGS(GPIO_NUMBER_SPACE)], stack_bits[BITS_TO_LONGS(GPIO_NUMBER_SPACE)];
  // The pointers refer to this object's own arrays until init() replaces them, so an instance must
  // not be copied or moved.
  unsigned long *mask = stack_mask, *bits = stack_bits;
  // False when a large chip's bitmaps cannot be allocated.
  bool init(const struct gpio_chip *gc, bool can_sleep) {
    // The allocation happens inside the array walk, so can_sleep picks the allocation type. With
    // 64-bit longs a chip of 1000 lines needs 16 words per bitmap: 2048 bits are allocated and
    // bits starts at mask + 16.
    if (gc->ngpio > GPIO_NUMBER_SPACE) {
      // Two whole bitmaps: the bits start on the word after the mask's last.
      mask = bitmap_zalloc(2u * BITS_TO_LONGS(gc->ngpio) * BITS_PER_LONG, can_sleep ? GFP_KERNEL : GFP_ATOMIC);
      if (!mask) return false;
      bits = mask + BITS_TO_LONGS(gc->ngpio);
    } else {
      // The stack arrays start out uninitialised. Only the words covering the chip's lines are
      // cleared, which is all that the walk uses.
      bitmap_zero(mask, gc->ngpio);
      bitmap_zero(bits, gc->ngpio);
    }
    return true;
  }
  ~chip_line_bitmaps() {
    // One free covers both bitmaps, since bits points into the same allocation. The null test
    // handles an init() that failed.
    if (mask && mask != stack_mask) bitmap_free(mask);
  }
};

// Reads an array in two stages: members whose index equals their line offset on the first member's
// chip are read in one call, then the remaining members are collected chip by chip. Bit n of
// value_bitmap receives member n.
int array_get_complex(bool raw, bool can_sleep, unsigned int array_size, struct gpio_line_desc **desc_array,
                      struct gpio_array_info *array_info, unsigned long *value_bitmap) {
  unsigned int i = 0;
  if (fast_path_usable(array_size, desc_array, array_info)) {
    struct gpio_chip *gc = array_info->chip;
    if (!can_sleep) warn_sleeping(gc);
    // Here index equals offset, so the chip can write directly into the caller's bitmap with no
    // reordering.
    int ret = chip_get_multiple(gc, array_info->get_mask, value_bitmap);
    if (ret) return ret;
    if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
      bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
    // A zero bit in get_mask marks a member the chip call did not cover. If there is none below
    // array_size, the whole array has been read.
    i = (unsigned int)find_next_zero_bit(array_info->get_mask, array_size, 0);
    if (i == array_size) return 0;
  } else {
    // Null from here on means that every member is still to be read, and the walk below steps by
    // one instead of searching the mask.
    array_info = nullptr;
  }
  // Each round serves one run of members that share a chip. For chips A, A, B, A it makes three
  // reads, since only neighbours in the walk are joined.
  while (i < array_size) {
    struct gpio_chip *gc = desc_chip(desc_array[i]);
    // Declared inside the loop, so every run starts with cleared bitmaps and a large chip's
    // allocation is freed on each way out, error returns included.
    struct chip_line_bitmaps lines;
    if (!lines.init(gc, can_sleep)) return -ENOMEM;
    unsigned long *mask = lines.mask, *bits = lines.bits;
    if (!can_sleep) warn_sleeping(gc);
    unsigned int first = i;
    do {
      // Bits here are chip offsets and no longer array indexes; the second loop translates them
      // back.
      __set_bit(desc_offset(desc_array[i]), mask);
      if (array_info)
        i = (unsigned int)find_next_zero_bit(array_info->get_mask, array_size, i + 1);
      else
        i++;
    } while (i < array_size && desc_chip(desc_array[i]) == gc);
    int ret = chip_get_multiple(gc, mask, bits);
    if (ret) return ret;
    // Visits exactly the members gathered above, using i as the limit. With masks in use the
    // search also ends at i, so members already read by the fast path are not overwritten.
    for (unsigned int j = first; j < i;) {
      const struct gpio_line_desc *desc = desc_array[j];
      int value = test_bit(desc_offset(desc), bits);
      if (!raw && gpio_flag(desc, GPIO_LINE_ACTIVE_LOW)) value = !value;
      assign_bit(j, value_bitmap, value);
      if (array_info)
        j = (unsigned int)find_next_zero_bit(array_info->get_mask, i, j + 1);
      else
        j++;
    }
  }
  return 0;
}

// The write counterpart of array_get_complex, with set_mask choosing the fast members. Open-drain
// and open-source members are always outside that mask, because each may need a direction change.
int array_set_complex(bool raw, bool can_sleep, unsigned int array_size, struct gpio_line_desc **desc_array,
                      struct gpio_array_info *array_info, unsigned long *value_bitmap) {
  unsigned int i = 0;
  if (fast_path_usable(array_size, desc_array, array_info)) {
    struct gpio_chip *gc = array_info->chip;
    if (!can_sleep) warn_sleeping(gc);
    // The inversion is made in the caller's own bitmap, which then holds physical levels for the
    // members in invert_mask. The slow walk has to take this into account.
    if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
      bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
    chip_set_multiple(gc, array_info->set_mask, value_bitmap);
    // What remains are members on other chips, members whose offset differs from their index, and
    // open-drain or open-source lines.
    i = (unsigned int)find_next_zero_bit(array_info->set_mask, array_size, 0);
    if (i == array_size) return 0;
  } else {
    array_info = nullptr;
  }
  while (i < array_size) {
    struct gpio_chip *gc = desc_chip(desc_array[i]);
    struct chip_line_bitmaps lines;
    if (!lines.init(gc, can_sleep)) return -ENOMEM;
    unsigned long *mask = lines.mask, *bits = lines.bits;
    if (!can_sleep) warn_sleeping(gc);
    unsigned int count = 0;
    do {
      struct gpio_line_desc *desc = desc_array[i];
      unsigned int hwgpio = desc_offset(desc);
      int value = test_bit(i, value_bitmap);
      // Members the fast path already inverted keep their value.
      if (!raw && !(array_info && test_bit(i, array_info->invert_mask)) && gpio_flag(desc, GPIO_LINE_ACTIVE_LOW))
        value = !value;
      // Emulated lines are switched at once, one by one, and stay out of the mask. The plain lines
      // of the same run are written together after the loop, so they change later.
      if (!raw && gpio_flag(desc, GPIO_LINE_OPEN_DRAIN))
        set_open_drain_value_commit(desc, value);
      else if (!raw && gpio_flag(desc, GPIO_LINE_OPEN_SOURCE))
        set_open_source_value_commit(desc, value);
      else {
        __set_bit(hwgpio, mask);
        assign_bit(hwgpio, bits, value);
        count++;
      }
      if (array_info)
        i = (unsigned int)find_next_zero_bit(array_info->set_mask, array_size, i + 1);
      else
        i++;
    } while (i < array_size && desc_chip(desc_array[i]) == gc);
    // A run made up only of emulated lines leaves the mask empty, and the chip call is skipped.
    if (count) chip_set_multiple(gc, mask, bits);
  }
  return 0;
}

}  // namespace

// Every member is checked before any is read or driven: a member whose
// chip was removed makes the whole call say so and do nothing.
#define ARRAY_CALL(name, fn, raw, sleep)                                                                  \
  int name(unsigned int array_size, struct gpio_line_desc **desc_array, struct gpio_array_info *array_info, \
           unsigned long *value_bitmap) {                                                                  \
    if (!desc_array) return -EINVAL;                                                                       \
    for (unsigned int i = 0; i < array_size; i++) VALIDATE_DESC(desc_array[i], #name);                     \
    return fn(raw, sleep, array_size, desc_array, array_info, value_bitmap);                               \
  }
// All eight wrappers share these rules. A null member, or one whose chip is gone, ends the call
// with 0 before value_bitmap is read or written, so 0 alone does not prove that values were
// transferred.
ARRAY_CALL(gpiod_get_array_value, array_get_complex, false, false)
EXPORT_SYMBOL(gpiod_get_array_value);
ARRAY_CALL(gpiod_get_raw_array_value, array_get_complex, true, false)
EXPORT_SYMBOL(gpiod_get_raw_array_value);
ARRAY_CALL(gpiod_get_array_value_cansleep, array_get_complex, false, true)
EXPORT_SYMBOL(gpiod_get_array_value_cansleep);
ARRAY_CALL(gpiod_get_raw_array_value_cansleep, array_get_complex, true, true)
EXPORT_SYMBOL(gpiod_get_raw_array_value_cansleep);
ARRAY_CALL(gpiod_set_array_value, array_set_complex, false, false)
EXPORT_SYMBOL(gpiod_set_array_value);
ARRAY_CALL(gpiod_set_raw_array_value, array_set_complex, true, false)
EXPORT_SYMBOL(gpiod_set_raw_array_value);
ARRAY_CALL(gpiod_set_array_value_cansleep, array_set_complex, false, true)
EXPORT_SYMBOL(gpiod_set_array_value_cansleep);
ARRAY_CALL(gpiod_set_raw_array_value_cansleep, array_set_complex, true, true)
EXPORT_SYMBOL(gpiod_set_raw_array_value_cansleep);

// ---- configuration, interrupts ---------------------------------------------------------------------------

int gpiod_set_config(struct gpio_line_desc *desc, unsigned long config) {
  // Passes the chip's answer on unchanged, so callers see -ENOTSUPP where the internal bias and
  // persistence settings hide it.
  VALIDATE_DESC(desc, "gpiod_set_config");
  return set_config_of(desc, config);
}
EXPORT_SYMBOL(gpiod_set_config);

int gpiod_set_debounce(struct gpio_line_desc *desc, unsigned int usec) {
  return gpiod_set_config(desc, gpio_config_pack(GPIO_CONFIG_INPUT_DEBOUNCE, usec));
}
EXPORT_SYMBOL(gpiod_set_debounce);

int gpiod_set_transitory(struct gpio_line_desc *desc, bool transitory) {
  VALIDATE_DESC(desc, "gpiod_set_transitory");
  // The flag is stored even if the chip has no say in the matter, so it records the consumer's
  // wish and not what the hardware does.
  assign_bit(GPIO_LINE_TRANSITORY, &desc->flags, transitory);
  struct gpio_chip *gc = desc_chip(desc);
  if (!gc->set_config) return 0;
  // The chip's parameter is about keeping state, the reverse of transitory: true sends 0, false
  // sends 1. A chip that does not support it counts as success.
  int ret = set_config_of(desc, gpio_config_pack(GPIO_CONFIG_PERSIST_STATE, transitory ? 0 : 1));
  return ret == -ENOTSUPP ? 0 : ret;
}
EXPORT_SYMBOL(gpiod_set_transitory);

int gpiod_is_active_low(const struct gpio_line_desc *desc) {
  VALIDATE_DESC(desc, "gpiod_is_active_low");
  return gpio_flag(desc, GPIO_LINE_ACTIVE_LOW);
}
EXPORT_SYMBOL(gpiod_is_active_low);

void gpiod_toggle_active_low(struct gpio_line_desc *desc) {
  VALIDATE_DESC_VOID(desc, "gpiod_toggle_active_low");
  // Changes how later logical reads and writes are interpreted; the physical level is not touched.
  // A line reading 1 reads 0 after the toggle.
  change_bit(GPIO_LINE_ACTIVE_LOW, &desc->flags);
}
EXPORT_SYMBOL(gpiod_toggle_active_low);

int gpiod_cansleep(const struct gpio_line_desc *desc) {
  VALIDATE_DESC(desc, "gpiod_cansleep");
  return desc_chip(desc)->can_sleep;
}
EXPORT_SYMBOL(gpiod_cansleep);

int gpiod_set_consumer_name(struct gpio_line_desc *desc, const char *name) {
  VALIDATE_DESC(desc, "gpiod_set_consumer_name");
  const char *copy = nullptr;
  if (name) {
    // The copy is made before the old label is dropped, so running out of memory leaves the line
    // with its previous name. A null name clears the label.
    copy = kstrdup_const(name, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  const char *old = desc->label;
  desc->label = copy;
  if (old && strcmp(old, "?")) kfree_const(old);
  return 0;
}
EXPORT_SYMBOL(gpiod_set_consumer_name);

int gpiod_to_irq(const struct gpio_line_desc *desc) {
  // Checked by hand because the usual macro returns 0 for null, and 0 is not a usable interrupt
  // number. Every bad descriptor has to give a negative code here.
  if (!desc || IS_ERR(desc) || !desc->chip_device || !desc->chip_device->chip) return -EINVAL;
  struct gpio_chip *gc = desc->chip_device->chip;
  unsigned int offset = gpio_desc_offset(desc);
  if (gc->to_irq) {
    int ret = gc->to_irq(gc, offset);
    // A mapping of 0 means no interrupt, so it becomes -ENXIO; callers can treat any result that
    // is not negative as a valid number.
    return ret ? ret : -ENXIO;
  }
  // The chip has an interrupt controller but no mapping function yet, so the caller is told to try
  // again later.
  if (gc->irq.chip) return -EPROBE_DEFER;
  return -ENXIO;
}
EXPORT_SYMBOL(gpiod_to_irq);

// ---- lookup -----------------------------------------------------------------------------------------------

int gpio_apply_lookup_flags(struct gpio_line_desc *desc, const char *, unsigned long lookup_flags,
                            int request_flags) {
  // The flags must be in place before the direction call at the end, which reads them to choose
  // level, drive and bias. On an error they stay set; the callers here answer by releasing the
  // line with gpiod_put.
  if (lookup_flags & GPIO_LOOKUP_ACTIVE_LOW) set_bit(GPIO_LINE_ACTIVE_LOW, &desc->flags);
  if (lookup_flags & GPIO_LOOKUP_OPEN_DRAIN)
    set_bit(GPIO_LINE_OPEN_DRAIN, &desc->flags);
  else if (request_flags & GPIOD_FLAGS_BIT_OPEN_DRAIN) {
    set_bit(GPIO_LINE_OPEN_DRAIN, &desc->flags);
    gpiod_warn(desc, "enforced open drain please flag it properly in DT/ACPI DSDT/board file\n");
  }
  if (lookup_flags & GPIO_LOOKUP_OPEN_SOURCE) set_bit(GPIO_LINE_OPEN_SOURCE, &desc->flags);
  // Conflicting pulls are refused before the chip has been configured in any way.
  if ((lookup_flags & GPIO_LOOKUP_PULL_UP) && (lookup_flags & GPIO_LOOKUP_PULL_DOWN)) {
    gpiod_err(desc, "both pull-up and pull-down enabled, invalid configuration\n");
    return -EINVAL;
  }
  if (lookup_flags & GPIO_LOOKUP_PULL_UP)
    set_bit(GPIO_LINE_PULL_UP, &desc->flags);
  else if (lookup_flags & GPIO_LOOKUP_PULL_DOWN)
    set_bit(GPIO_LINE_PULL_DOWN, &desc->flags);
  // Called for every request, not just transitory ones, so a line that should keep its state is
  // told so too.
  int ret = gpiod_set_transitory(desc, lookup_flags & GPIO_LOOKUP_TRANSITORY);
  if (ret < 0) return ret;
  // Without a requested direction the line stays as it is, and the bias flags set above wait for
  // the consumer's first direction call.
  if (!(request_flags & GPIOD_FLAGS_BIT_DIR_SET)) return 0;
  // The requested value is logical. Asking for an output with the value bit set on an active-low
  // line therefore drives it physically low.
  if (request_flags & GPIOD_FLAGS_BIT_DIR_OUT)
    return gpiod_direction_output(desc, !!(request_flags & GPIOD_FLAGS_BIT_DIR_VAL));
  return gpiod_direction_input(desc);
}

void gpiod_add_lookup_table(struct gpio_lookup_table *table) {
  mutex_lock(&gpio_lookup_lock);
  // The table is linked in through its own list member, not copied, so it has to stay in memory
  // until it is removed. Tables added earlier are found first.
  list_add_tail(&table->list, &gpio_lookup_list);
  mutex_unlock(&gpio_lookup_lock);
}
EXPORT_SYMBOL(gpiod_add_lookup_table);

void gpio_add_lookup_tables(struct gpio_lookup_table **tables, size_t n) {
  mutex_lock(&gpio_lookup_lock);
  // One lock hold for the whole batch, so a lookup sees either none or all of these tables.
  for (size_t i = 0; i < n; i++) list_add_tail(&tables[i]->list, &gpio_lookup_list);
  mutex_unlock(&gpio_lookup_lock);
}
EXPORT_SYMBOL(gpio_add_lookup_tables);

void gpiod_remove_lookup_table(struct gpio_lookup_table *table) {
  mutex_lock(&gpio_lookup_lock);
  list_del(&table->list);
  mutex_unlock(&gpio_lookup_lock);
}
EXPORT_SYMBOL(gpiod_remove_lookup_table);

namespace {

// Under gpio_lookup_lock.
struct gpio_lookup_table *find_lookup_table(const char *dev_id) {
  struct gpio_lookup_table *table;
  list_for_each_entry(table, &gpio_lookup_list, list) {
    // Two names have to be equal; otherwise a table matches only if the table and the request both
    // lack a name. A nameless table therefore serves lookups without a device and is no fallback
    // for named devices.
    if (table->device_name && dev_id) {
      if (!strcmp(table->device_name, dev_id)) return table;
    } else if (!table->device_name == !dev_id) {
      return table;
    }
  }
  return nullptr;
}

int match_label(struct gpio_chip *gc, void *label) {
  // Callback for gpiochip_find, compared against the provider string of a lookup entry. It runs
  // while gpiod_find holds gpio_lookup_lock.
  return gc->chip_device->label && !strcmp(gc->chip_device->label, (const char *)label);
}

// Searches the one table that fits the device; the first entry that matches index and connection
// decides. The flags output is written when an entry leads to a line and otherwise keeps the
// caller's value. The entry array must end with a null provider.
struct gpio_line_desc *gpiod_find(struct device *dev, const char *connection, unsigned int idx,
                                  unsigned long *flags) {
  const char *dev_id = dev ? dev_name(dev) : nullptr;
  struct gpio_line_desc *desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  mutex_lock(&gpio_lookup_lock);
  struct gpio_lookup_table *table = find_lookup_table(dev_id);
  if (!table) goto out;
  for (const struct gpio_lookup_entry *p = table->table; p->provider; p++) {
    if (p->index != idx) continue;
    // An entry without a connection name fits any request for its index, while a named entry needs
    // the same name. Generic entries should therefore stand after the specific ones.
    if (p->connection && (!connection || strcmp(p->connection, connection))) continue;
    // In this form provider holds the name of a line, not the label of a chip.
    if (p->line_offset == GPIO_LOOKUP_BY_NAME) {
      desc = gpio_line_by_name(p->provider);
      if (!desc) {
        dev_warn(dev, "cannot find GPIO line %s, deferring\n", p->provider);
        // The line may belong to a chip that has not been registered yet, so the consumer is asked
        // to probe again instead of being told that no GPIO exists.
        desc = (struct gpio_line_desc *)ERR_PTR(-EPROBE_DEFER);
      } else {
        *flags = p->flags;
      }
      goto out;
    }
    {
      struct gpio_chip *gc = gpiochip_find((void *)p->provider, match_label);
      if (!gc) {
        dev_warn(dev, "cannot find GPIO chip %s, deferring\n", p->provider);
        desc = (struct gpio_line_desc *)ERR_PTR(-EPROBE_DEFER);
        goto out;
      }
      // Offsets start at 0, so a chip with 8 lines accepts 0 to 7 and an entry for 8 gives
      // -EINVAL.
      if (p->line_offset >= gc->ngpio) {
        dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx, p->line_offset,
                gc->ngpio - 1u, gc->label);
        desc = (struct gpio_line_desc *)ERR_PTR(-EINVAL);
        goto out;
      }
      desc = gpiochip_get_desc(gc, p->line_offset);
      *flags = p->flags;
      goto out;
    }
  }
out:
  mutex_unlock(&gpio_lookup_lock);
  return desc;
}

// Counts entries whose connection equals the request, with two missing names counting as equal.
// This is stricter than gpiod_find: an entry without a name can be found under "reset" but is not
// counted for it. Zero matches become -ENOENT.
int platform_gpio_count(struct device *dev, const char *connection) {
  int count = 0;
  mutex_lock(&gpio_lookup_lock);
  struct gpio_lookup_table *table = find_lookup_table(dev ? dev_name(dev) : nullptr);
  if (table) {
    for (const struct gpio_lookup_entry *p = table->table; p->provider; p++) {
      if ((!connection && !p->connection) || (connection && p->connection && !strcmp(connection, p->connection)))
        count++;
    }
  }
  mutex_unlock(&gpio_lookup_lock);
  return count ? count : -ENOENT;
}

}  // namespace

// Finds, requests and configures one line, in that order. The result is a descriptor to be
// released with gpiod_put, or an error pointer, but not null.
struct gpio_line_desc *gpiod_get_index(struct device *dev, const char *connection, unsigned int index, int flags) {
  unsigned long lookup_flags = 0;
  const char *devname = dev ? dev_name(dev) : "?";
  struct gpio_line_desc *desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  // Firmware first: an ACPI-described device's lines come from its
  // resources; anything but "not there" decides.
  if (dev && acpi_companion(dev)) desc = acpi_gpio_lookup_for_consumer(dev, connection, index, &flags, &lookup_flags);
  // Reached with -ENOENT either from the firmware lookup or from the initial value when there is
  // no companion. Other errors, such as a deferral, must not be hidden by a table entry.
  if (PTR_ERR(desc) == -ENOENT) desc = gpiod_find(dev, connection, index, &lookup_flags);
  if (IS_ERR(desc)) return desc;
  const char *label = connection ? connection : devname;
  int ret = gpiod_request(desc, label);
  if (ret < 0) {
    // The line is already in use and the caller agreed to share it. It is returned as the first
    // user set it up: neither the lookup flags nor the requested direction are applied.
    if (ret == -EBUSY && (flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE)) {
      pr_info("nonexclusive access to GPIO for %s\n", label);
      return desc;
    }
    return (struct gpio_line_desc *)ERR_PTR(ret);
  }
  ret = gpio_apply_lookup_flags(desc, connection, lookup_flags, flags);
  if (ret < 0) {
    // The request succeeded, so a configuration failure has to give the line back before
    // returning.
    gpiod_put(desc);
    return (struct gpio_line_desc *)ERR_PTR(ret);
  }
  // Announced last, so listeners see the line with its flags and direction in place.
  gpio_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
  return desc;
}
EXPORT_SYMBOL(gpiod_get_index);

struct gpio_line_desc *gpiod_get(struct device *dev, const char *connection, int flags) {
  return gpiod_get_index(dev, connection, 0, flags);
}
EXPORT_SYMBOL(gpiod_get);

struct gpio_line_desc *gpiod_get_index_optional(struct device *dev, const char *connection, unsigned int index,
                                                int flags) {
  struct gpio_line_desc *desc = gpiod_get_index(dev, connection, index, flags);
  // Only "no such GPIO" becomes null. Deferral and real failures stay error pointers, so callers
  // still need an IS_ERR check.
  if (PTR_ERR(desc) == -ENOENT) return nullptr;
  return desc;
}
EXPORT_SYMBOL(gpiod_get_index_optional);

struct gpio_line_desc *gpiod_get_optional(struct device *dev, const char *connection, int flags) {
  return gpiod_get_index_optional(dev, connection, 0, flags);
}
EXPORT_SYMBOL(gpiod_get_optional);

int gpiod_count(struct device *dev, const char *connection) {
  if (dev && acpi_companion(dev) && acpi_companion(dev)->handle) {
    int count = acpi_gpio_line_count(dev, connection);
    // A count of 0 from the firmware is final; the tables are consulted only when the firmware
    // query fails.
    if (count >= 0) return count;
  }
  return platform_gpio_count(dev, connection);
}
EXPORT_SYMBOL(gpiod_count);

struct gpio_desc_array *gpiod_get_array(struct device *dev, const char *connection, int flags) {
  int count = gpiod_count(dev, connection);
  if (count < 0) return (struct gpio_desc_array *)ERR_PTR(count);
  size_t descs_size = sizeof(struct gpio_desc_array) + (size_t)count * sizeof(struct gpio_line_desc *);
  struct gpio_desc_array *descs = (struct gpio_desc_array *)kzalloc(descs_size, GFP_KERNEL);
  if (!descs) return (struct gpio_desc_array *)ERR_PTR(-ENOMEM);
  struct gpio_array_info *info = nullptr;
  // ndescs is the number of lines held so far, which is what gpiod_put_array releases when a later
  // step fails.
  for (descs->ndescs = 0; descs->ndescs < (unsigned int)count;) {
    unsigned int i = descs->ndescs;
    struct gpio_line_desc *desc = gpiod_get_index(dev, connection, i, flags);
    if (IS_ERR(desc)) {
      gpiod_put_array(descs);
      return (struct gpio_desc_array *)desc;
    }
    descs->desc[i] = desc;
    descs->ndescs++;  // counted at once, so that a failure below puts it too
    struct gpio_chip *gc = gpiod_to_chip(desc);
    // Later members can use the fast path only if index and offset agree, so a first member at any
    // other offset rules it out from the start.
    if (i == 0 && desc_offset(desc) == 0) {
      // Each mask must hold both the chip's lines and the array's indexes. With 64-bit longs, 70
      // lines and 4 members give 2 words per mask, 6 words for the three.
      unsigned int nbits = gc->ngpio > (unsigned int)count ? gc->ngpio : (unsigned int)count;
      size_t words = BITS_TO_LONGS(nbits);
      struct gpio_desc_array *grown = (struct gpio_desc_array *)krealloc(
          descs, descs_size + sizeof(*info) + 3 * words * sizeof(unsigned long), GFP_KERNEL);
      // A failed krealloc leaves the old block valid, so the line already taken can still be
      // released through descs.
      if (!grown) {
        gpiod_put_array(descs);
        return (struct gpio_desc_array *)ERR_PTR(-ENOMEM);
      }
      descs = grown;
      // The block may have moved, so all pointers into it are computed from the new address. The
      // record lies right after the last descriptor slot, where fast_path_usable expects it.
      info = (struct gpio_array_info *)(descs->desc + count);
      // krealloc does not clear the added space, and invert_mask has to start out empty.
      memset(info, 0, sizeof(*info) + 3 * words * sizeof(unsigned long));
      info->get_mask = info->invert_mask + words;
      info->set_mask = info->get_mask + words;
      info->desc = descs->desc;
      info->size = (unsigned int)count;
      info->chip = gc;
      // Every member starts as a fast one; the checks below clear the bits of those that do not
      // qualify.
      bitmap_fill(info->get_mask, (unsigned int)count);
      bitmap_fill(info->set_mask, (unsigned int)count);
    }
    // A member on another chip is left to the slow walk for both reading and writing.
    if (info && info->chip != gc) {
      __clear_bit(i, info->get_mask);
      __clear_bit(i, info->set_mask);
    } else if (info) {
      if (desc_offset(desc) != i) {
        if (bitmap_full(info->get_mask, i)) {
          info = nullptr;
        } else {
          __clear_bit(i, info->get_mask);
          __clear_bit(i, info->set_mask);
        }
      } else {
        // Reading such a line needs nothing special, so get_mask keeps it. Writing may require a
        // change of direction, which a combined write cannot do.
        if (gpiochip_line_is_open_drain(gc, i) || gpiochip_line_is_open_source(gc, i))
          __clear_bit(i, info->set_mask);
        // Set for fast members alone, so the array calls can correct all their polarities with one
        // xor. The slow walk looks at each line's own flag.
        if (gpio_flag(desc, GPIO_LINE_ACTIVE_LOW)) __set_bit(i, info->invert_mask);
      }
    }
  }
  // Stored at the end because the record can be dropped on the way. Its space then stays unused in
  // the block until the array is freed.
  descs->info = info;
  return descs;
}
EXPORT_SYMBOL(gpiod_get_array);

struct gpio_desc_array *gpiod_get_array_optional(struct device *dev, const char *connection, int flags) {
  struct gpio_desc_array *descs = gpiod_get_array(dev, connection, flags);
  if (PTR_ERR(descs) == -ENOENT) return nullptr;
  return descs;
}
EXPORT_SYMBOL(gpiod_get_array_optional);

struct gpio_line_desc *fwnode_get_named_gpiod(struct fwnode_handle *fwnode, const char *propname, int index,
                                              int request_flags, const char *label) {
  if (!fwnode) return (struct gpio_line_desc *)ERR_PTR(-EINVAL);
  // Only ACPI nodes describe GPIO lines; any other node gives -19.
  struct acpi_gpio_line_info info = {};
  unsigned long lookup_flags = 0;
  struct gpio_line_desc *desc = acpi_gpio_lookup_by_node(fwnode, propname, index, &info);
  if (!IS_ERR(desc)) {
    // The firmware describes this line as an interrupt, so a request to drive it is answered as if
    // there were no such GPIO.
    if (info.is_interrupt && (request_flags == GPIOD_OUT_LOW || request_flags == GPIOD_OUT_HIGH))
      return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
    // The direction given by the firmware replaces the caller's, while the other request bits are
    // kept. A caller asking for output low on a line described as input gets an input, unless the
    // quirk lifts the restriction.
    if ((info.flags & GPIOD_FLAGS_BIT_DIR_SET) && !(info.quirks & ACPI_GPIO_QUIRK_NO_IO_RESTRICTION))
      request_flags = (request_flags & ~(GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT | GPIOD_FLAGS_BIT_DIR_VAL)) |
                      (info.flags & (GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT | GPIOD_FLAGS_BIT_DIR_VAL));
    if (info.pin_config == ACPI_PIN_CONFIG_PULLUP) lookup_flags |= GPIO_LOOKUP_PULL_UP;
    if (info.pin_config == ACPI_PIN_CONFIG_PULLDOWN) lookup_flags |= GPIO_LOOKUP_PULL_DOWN;
    // The firmware's pull and polarity are translated into the same flags a lookup table would
    // supply, so one function can apply both.
    if (info.polarity == ACPI_ACTIVE_LOW) lookup_flags |= GPIO_LOOKUP_ACTIVE_LOW;
  } else if (PTR_ERR(desc) != -ENODEV) {
    return desc;
  }
  int ret = gpiod_request(desc, label);
  if (ret < 0) return (struct gpio_line_desc *)ERR_PTR(ret);
  ret = gpio_apply_lookup_flags(desc, propname, lookup_flags, request_flags);
  if (ret < 0) {
    gpiod_put(desc);
    return (struct gpio_line_desc *)ERR_PTR(ret);
  }
  gpio_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
  return desc;
}
EXPORT_SYMBOL(fwnode_get_named_gpiod);

struct gpio_line_desc *fwnode_gpiod_get_index(struct fwnode_handle *fwnode, const char *connection, int index,
                                              int flags, const char *label) {
  // Tried in this order: connection "reset" looks for "reset-gpios" and then "reset-gpio", and
  // without a connection the bare suffix is the property name.
  static const char *const suffixes[] = {"gpios", "gpio"};
  struct gpio_line_desc *desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  for (const char *suffix : suffixes) {
    // Room for a connection of up to 25 characters with "-gpios" and the terminator; snprintf cuts
    // longer names short.
    char prop[32];
    if (connection)
      snprintf(prop, sizeof(prop), "%s-%s", connection, suffix);
    else
      snprintf(prop, sizeof(prop), "%s", suffix);
    desc = fwnode_get_named_gpiod(fwnode, prop, index, flags, label);
    // The second spelling is tried only after -ENOENT. A deferral or another error from the first
    // one is returned at once.
    if (!IS_ERR(desc) || PTR_ERR(desc) != -ENOENT) break;
  }
  return desc;
}
EXPORT_SYMBOL(fwnode_gpiod_get_index);

void gpiod_put(struct gpio_line_desc *desc) {
  // Accepts null and error pointers, so the result of any lookup can be handed back unchecked.
  if (!desc || IS_ERR(desc)) return;
  struct gpio_chip_device *gdev = desc->chip_device;
  // The module and device references are dropped only if the release reports that it took place; a
  // line that was not held must not lower the counts. put_device comes last because gdev may
  // vanish with it, and gdev->owner is still needed before.
  if (gpio_line_release(desc)) {
    module_put(gdev->owner);
    put_device(&gdev->dev);
  }
}
EXPORT_SYMBOL(gpiod_put);

void gpiod_put_array(struct gpio_desc_array *descs) {
  // Null is accepted, but an error pointer is not: it would be dereferenced here. Each line is
  // released before the block holding the pointers goes.
  if (!descs) return;
  for (unsigned int i = 0; i < descs->ndescs; i++) gpiod_put(descs->desc[i]);
  kfree(descs);
}
EXPORT_SYMBOL(gpiod_put_array);

// ---- managed calls -----------------------------------------------------------------------------------------

namespace {

// The managed record stores just the pointer to the line. Release and match both read it through
// res, and match compares it with the descriptor the caller passes as data.
void devm_gpiod_release(struct device *, void *res) { gpiod_put(*(struct gpio_line_desc **)res); }
int devm_gpiod_match(struct device *, void *res, void *data) { return *(struct gpio_line_desc **)res == data; }
void devm_gpiod_release_array(struct device *, void *res) { gpiod_put_array(*(struct gpio_desc_array **)res); }
int devm_gpiod_match_array(struct device *, void *res, void *data) {
  return *(struct gpio_desc_array **)res == data;
}
void devm_gpio_release(struct device *, void *res) { gpio_free(*(unsigned int *)res); }
// Legacy records hold the number itself, so data has to point to a number instead of being the
// value.
int devm_gpio_match(struct device *, void *res, void *data) { return *(unsigned int *)res == *(unsigned int *)data; }

}  // namespace

struct gpio_line_desc *devm_gpiod_get_index(struct device *dev, const char *connection, unsigned int index,
                                            int flags) {
  struct gpio_line_desc *desc = gpiod_get_index(dev, connection, index, flags);
  if (IS_ERR(desc)) return desc;
  if (flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) {
    // A shared line already recorded for this device gets no second record; otherwise it would be
    // put twice when the device goes away.
    if (devres_find(dev, devm_gpiod_release, devm_gpiod_match, desc)) return desc;
  }
  struct gpio_line_desc **dr =
      (struct gpio_line_desc **)devres_alloc(devm_gpiod_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) {
    // Without a record nothing would release the line later, so it is given back right away.
    gpiod_put(desc);
    return (struct gpio_line_desc *)ERR_PTR(-ENOMEM);
  }
  *dr = desc;
  devres_add(dev, dr);
  return desc;
}

struct gpio_line_desc *devm_gpiod_get(struct device *dev, const char *connection, int flags) {
  return devm_gpiod_get_index(dev, connection, 0, flags);
}

struct gpio_line_desc *devm_gpiod_get_index_optional(struct device *dev, const char *connection,
                                                     unsigned int index, int flags) {
  struct gpio_line_desc *desc = devm_gpiod_get_index(dev, connection, index, flags);
  if (PTR_ERR(desc) == -ENOENT) return nullptr;
  return desc;
}

struct gpio_line_desc *devm_gpiod_get_optional(struct device *dev, const char *connection, int flags) {
  return devm_gpiod_get_index_optional(dev, connection, 0, flags);
}

struct gpio_line_desc *devm_fwnode_gpiod_get_index(struct device *dev, struct fwnode_handle *fwnode,
                                                   const char *connection, int index, int flags,
                                                   const char *label) {
  // The record is allocated before the line is requested. A failure of the lookup then needs only
  // devres_free, which discards the record without running its release function.
  struct gpio_line_desc **dr =
      (struct gpio_line_desc **)devres_alloc(devm_gpiod_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return (struct gpio_line_desc *)ERR_PTR(-ENOMEM);
  struct gpio_line_desc *desc = fwnode_gpiod_get_index(fwnode, connection, index, flags, label);
  if (IS_ERR(desc)) {
    devres_free(dr);
    return desc;
  }
  *dr = desc;
  devres_add(dev, dr);
  return desc;
}

struct gpio_desc_array *devm_gpiod_get_array(struct device *dev, const char *connection, int flags) {
  struct gpio_desc_array **dr =
      (struct gpio_desc_array **)devres_alloc(devm_gpiod_release_array, sizeof(*dr), GFP_KERNEL);
  if (!dr) return (struct gpio_desc_array *)ERR_PTR(-ENOMEM);
  struct gpio_desc_array *descs = gpiod_get_array(dev, connection, flags);
  // No lines are held at this point, so the unused record is all there is to clean up.
  if (IS_ERR(descs)) {
    devres_free(dr);
    return descs;
  }
  *dr = descs;
  devres_add(dev, dr);
  return descs;
}

struct gpio_desc_array *devm_gpiod_get_array_optional(struct device *dev, const char *connection, int flags) {
  struct gpio_desc_array *descs = devm_gpiod_get_array(dev, connection, flags);
  if (PTR_ERR(descs) == -ENOENT) return nullptr;
  return descs;
}

void devm_gpiod_put(struct device *dev, struct gpio_line_desc *desc) {
  // Releases the line now and removes its record. The warning appears when this device has no
  // record for desc, which includes a null descriptor.
  WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}

void devm_gpiod_put_array(struct device *dev, struct gpio_desc_array *descs) {
  WARN_ON(devres_release(dev, devm_gpiod_release_array, devm_gpiod_match_array, descs));
}

// Ends the management without releasing the line: the record is destroyed and its release function
// is not run, so the caller now has to call gpiod_put.
void devm_gpiod_unhinge(struct device *dev, struct gpio_line_desc *desc) {
  if (!desc || IS_ERR(desc)) return;
  int ret = devres_destroy(dev, devm_gpiod_release, devm_gpiod_match, desc);
  // No record is accepted without a warning, since a shared line has a single record per device
  // and another user may have taken it off already.
  if (ret == -ENOENT) return;
  WARN_ON(ret);
}

struct gpio_line_desc *devm_gpiod_get_from_of_node(struct device *, const void *, const char *, int, int,
                                                   const char *) {
  // A fixed answer: no line is looked up and the arguments are ignored.
  return (struct gpio_line_desc *)ERR_PTR(-ENOSYS);
}

// ---- legacy numbers ------------------------------------------------------------------------------------------

int gpio_request(unsigned int gpio, const char *label) {
  struct gpio_line_desc *desc = gpio_to_desc(gpio);
  // The number is valid but no chip covers it yet, so the caller is asked to retry. Numbers
  // outside the space go on to gpiod_request as a null descriptor.
  if (!desc && gpio < (unsigned int)GPIO_NUMBER_SPACE) return -EPROBE_DEFER;
  return gpiod_request(desc, label);
}

int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label) {
  int err = gpio_request(gpio, label);
  if (err) return err;
  struct gpio_line_desc *desc = gpio_to_desc(gpio);
  // Set before the direction call and the export, so the line is never configured or exported
  // without its flags.
  if (flags & GPIOF_OPEN_DRAIN) set_bit(GPIO_LINE_OPEN_DRAIN, &desc->flags);
  if (flags & GPIOF_OPEN_SOURCE) set_bit(GPIO_LINE_OPEN_SOURCE, &desc->flags);
  if (flags & GPIOF_ACTIVE_LOW) set_bit(GPIO_LINE_ACTIVE_LOW, &desc->flags);
  // The initial level is physical because the raw call is used. With both active-low and init-high
  // the pin is driven to 1, and gpiod_get_value then reads 0.
  if (flags & GPIOF_IN)
    err = gpiod_direction_input(desc);
  else
    err = gpiod_direction_output_raw(desc, (flags & GPIOF_INIT_HIGH) ? 1 : 0);
  if (!err && (flags & GPIOF_EXPORT)) err = gpiod_export(desc, flags & GPIOF_EXPORT_CHANGEABLE);
  // Covers a failed direction change as well as a failed export, so on an error the caller holds
  // nothing.
  if (err) gpiod_put(desc);
  return err;
}

void gpio_free(unsigned int gpio) { gpiod_put(gpio_to_desc(gpio)); }

int gpio_request_array(const struct gpio_legacy_request *array, size_t num) {
  for (size_t i = 0; i < num; i++) {
    int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
    // All or nothing: the lines taken before the failure are freed in reverse. A failure at index
    // 2 frees 1 and then 0; the failed one has already cleaned up after itself.
    if (err) {
      while (i--) gpio_free(array[i].gpio);
      return err;
    }
  }
  return 0;
}

void gpio_free_array(const struct gpio_legacy_request *array, size_t num) {
  while (num--) gpio_free((array++)->gpio);
}

int devm_gpio_request(struct device *dev, unsigned int gpio, const char *label) {
  // Allocated first, so that once the line has been requested nothing can fail any more.
  unsigned int *dr = (unsigned int *)devres_alloc(devm_gpio_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int rc = gpio_request(gpio, label);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  devres_add(dev, dr);
  return 0;
}

int devm_gpio_request_one(struct device *dev, unsigned int gpio, unsigned long flags, const char *label) {
  unsigned int *dr = (unsigned int *)devres_alloc(devm_gpio_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int rc = gpio_request_one(gpio, flags, label);
  // gpio_request_one has released the line itself on an error, so only the record is left to free.
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  devres_add(dev, dr);
  return 0;
}

void devm_gpio_free(struct device *dev, unsigned int gpio) {
  // The record is found by number through the address of the parameter, and its release function
  // frees the line. A number not recorded for this device triggers the warning.
  WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}
