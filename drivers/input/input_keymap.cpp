// Key-code tables: scancode lookups and changes through a device's own
// operations (run with interrupts off), and the default operations over a
// plain table indexed by scancode.
#include "nolvo/kernel.h"
#include "nolvo/input.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "input_internal.h"

// Resolves a keymap entry to a table slot, given either as an index or as a scancode of 1, 2 or 4
// bytes with the lowest first (0x1d, 0xe0 gives 0xe01d), and reads or replaces the key code kept
// there. Callers enter through input_get_keycode and input_set_keycode, which call the device's
// operations; the two default functions have the matching signatures. A change also keeps
// dev->key_bits in step with the table and sends a release for a held key that lost its last slot.
int input_scancode_to_scalar(const struct input_keymap_entry *entry, unsigned int *scancode) {
  switch (entry->len) {
  case 1: *scancode = entry->scancode[0]; return 0;
  case 2: *scancode = (unsigned int)entry->scancode[0] | (unsigned int)entry->scancode[1] << 8; return 0;
  case 4:
    *scancode = (unsigned int)entry->scancode[0] | (unsigned int)entry->scancode[1] << 8 |
                (unsigned int)entry->scancode[2] << 16 | (unsigned int)entry->scancode[3] << 24;
    return 0;
  default: return -EINVAL;
  }
}

// No bounds check here: callers keep index below keycode_max. Entry sizes other than 1 and 2 are
// read as 32 bits wide.
static unsigned int input_fetch_keycode(const struct input_dev *dev, unsigned int index) {
  switch (dev->keycode_size) {
  case 1: return ((const u8 *)dev->keycode_table)[index];
  case 2: return ((const u16 *)dev->keycode_table)[index];
  default: return ((const u32 *)dev->keycode_table)[index];
  }
}

static int input_keymap_index(const struct input_dev *dev, const struct input_keymap_entry *entry,
                              unsigned int *index) {
  if (!dev->keycode_max) return -EINVAL;
  if (entry->flags & KEYMAP_BY_INDEX) {
    *index = entry->index;
  } else {
    int error = input_scancode_to_scalar(entry, index);
    if (error) return error;
  }
  // *index means something only when 0 is returned; the limit itself is already out of range.
  return *index < dev->keycode_max ? 0 : -EINVAL;
}

int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *entry) {
  unsigned int index;
  int error = input_keymap_index(dev, entry, &index);
  if (error) return error;
  entry->keycode = input_fetch_keycode(dev, index);
  // The answer carries both forms, so a caller walking the table by index also learns each
  // scancode: index 0x123 comes back as bytes 0x23, 0x01, 0, 0.
  entry->index = (u16)index;
  entry->len = 4;
  for (int i = 0; i < 4; i++) entry->scancode[i] = (u8)(index >> (8 * i));
  return 0;
}

int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *entry,
                             unsigned int *old_keycode) {
  unsigned int index;
  int error = input_keymap_index(dev, entry, &index);
  if (error) return error;
  // Refuses a key code the entry would truncate: with 2-byte entries 0x10000 >> 16 is 1, hence
  // -EINVAL. Wider entries skip the test, as shifting a 32-bit value by 32 is undefined.
  if (dev->keycode_size < 4 && dev->keycode_size >= 1 && (entry->keycode >> (dev->keycode_size * 8)))
    return -EINVAL;
  switch (dev->keycode_size) {
  case 1: {
    u8 *k = (u8 *)dev->keycode_table;
    *old_keycode = k[index];
    k[index] = (u8)entry->keycode;
    break;
  }
  case 2: {
    u16 *k = (u16 *)dev->keycode_table;
    *old_keycode = k[index];
    k[index] = (u16)entry->keycode;
    break;
  }
  default: {
    u32 *k = (u32 *)dev->keycode_table;
    *old_keycode = k[index];
    k[index] = entry->keycode;
    break;
  }
  }
  // Another slot may still produce the old key, so its bit is cleared and then set again if the
  // scan finds one. The scan has to follow the store above, or it would find the old code in the
  // slot just changed.
  if (*old_keycode <= INPUT_KEY_MAX) {
    __clear_bit(*old_keycode, dev->key_bits);
    for (unsigned int i = 0; i < dev->keycode_max; i++) {
      if (input_fetch_keycode(dev, i) == *old_keycode) {
        __set_bit(*old_keycode, dev->key_bits);
        break;
      }
    }
  }
  __set_bit(entry->keycode, dev->key_bits);
  return 0;
}

int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *entry) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = dev->get_keycode_op(dev, entry);
  local_irq_restore(flags);
  return ret;
}

int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *entry) {
  // Checked before the operation runs, so the default one can set the bit in key_bits without a
  // range test of its own.
  if (entry->keycode > INPUT_KEY_MAX) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  unsigned int old = 0;
  int error = dev->set_keycode_op(dev, entry, &old);
  if (!error) {
    // Mapping a slot to key code 0 sets bit 0 like any other key; it is taken back here so that 0
    // is not advertised as a key.
    __clear_bit(0, dev->key_bits);
    if (old > INPUT_KEY_MAX) {
      dev_warn(&dev->dev, "%s: got too big old keycode %#x\n", "input_set_keycode", old);
    } else if (test_bit(INPUT_KEY, dev->ev_bits) && !test_bit(old, dev->key_bits) &&
               test_bit(old, dev->key_state)) {
      // The old key can no longer be released by the hardware: release it now.
      __clear_bit(old, dev->key_state);
      // The sync event closes the packet; input_pass_values needs the interrupts that are still
      // off here.
      struct input_event_value vals[2] = {{INPUT_KEY, (u16)old, KEY_RELEASED}, {INPUT_SYN, SYNC_REPORT, 1}};
      input_pass_values(dev, vals, 2);
    }
  }
  local_irq_restore(flags);
  return error;
}
