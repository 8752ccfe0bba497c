// Force feedback: a device's table of effects uploaded by open files, the
// checks on each effect, the owner of every slot, rumble effects played as
// periodic ones by drivers without rumble, and play, gain and autocenter
// requests arriving as INPUT_FF events.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/input.h"
#include "nolvo/spinlock.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int ff_rumble_period = 50;  // milliseconds

// A rumble played as a periodic sine.  Its strength comes from its two
// magnitudes (a third of the strong one and a sixth of the weak one, so
// both at full reach 0x7fff), never a fixed full force.
void ff_rumble_to_periodic(struct ff_effect *effect) {
  unsigned int magnitude = effect->u.rumble.strong_magnitude / 3u + effect->u.rumble.weak_magnitude / 6u;
  if (magnitude > 0x7fff) magnitude = 0x7fff;
  effect->type = FF_PERIODIC;
  memset(&effect->u, 0, sizeof(effect->u));
  effect->u.periodic.waveform = FF_SINE;
  effect->u.periodic.period = ff_rumble_period;
  effect->u.periodic.magnitude = (s16)magnitude;
}

// Checks the effect against what the device advertises and turns it into
// one the driver plays: 0 or -EINVAL.
int ff_check_effect(struct input_dev *dev, struct ff_effect *effect) {
  struct ff_device *ff = dev->ff;
  if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !test_bit(effect->type, dev->ff_bits))
    return -EINVAL;
  if (effect->type == FF_PERIODIC &&
      (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
       !test_bit(effect->u.periodic.waveform, dev->ff_bits)))
    return -EINVAL;
  if (!test_bit(effect->type, ff->ffbit)) {
    if (effect->type != FF_RUMBLE || !test_bit(FF_PERIODIC, ff->ffbit)) return -EINVAL;
    ff_rumble_to_periodic(effect);
  }
  return 0;
}

bool ff_same_kind(const struct ff_effect *a, const struct ff_effect *b) {
  if (a->type != b->type) return false;
  return a->type != FF_PERIODIC || a->u.periodic.waveform == b->u.periodic.waveform;
}

// Stops and frees one slot (ff->mutex held): the owner comes back when the
// driver's erase fails.
int ff_erase_slot(struct input_dev *dev, int id) {
  struct ff_device *ff = dev->ff;
  unsigned long flags;
  local_irq_save(flags);
  struct file *owner = ff->effect_owners[id];
  if (ff->playback) ff->playback(dev, id, 0);
  ff->effect_owners[id] = nullptr;
  local_irq_restore(flags);
  if (!ff->erase) return 0;
  int error = ff->erase(dev, id);
  if (error) {
    local_irq_save(flags);
    ff->effect_owners[id] = owner;
    local_irq_restore(flags);
  }
  return error;
}

}  // namespace

int input_ff_create(struct input_dev *dev, unsigned int max_effects) {
  if (!max_effects) {
    dev_err(&dev->dev, "cannot allocate device without any effects\n");
    return -EINVAL;
  }
  if (max_effects > FF_MAX_EFFECTS) {
    dev_err(&dev->dev, "cannot allocate more than FF_MAX_EFFECTS effects\n");
    return -EINVAL;
  }
  struct ff_device *ff = (struct ff_device *)kzalloc(sizeof(struct ff_device) + max_effects * sizeof(struct file *), GFP_KERNEL);
  if (!ff) return -ENOMEM;
  ff->effects = (struct ff_effect *)kcalloc(max_effects, sizeof(struct ff_effect), GFP_KERNEL);
  if (!ff->effects) {
    kfree(ff);
    return -ENOMEM;
  }
  ff->max_effects = (int)max_effects;
  __mutex_init(&ff->mutex, "&ff->mutex", nullptr);
  dev->ff = ff;
  dev->flush_op = input_ff_flush;
  dev->event_op = input_ff_event;
  __set_bit(INPUT_FF, dev->ev_bits);
  bitmap_copy(ff->ffbit, dev->ff_bits, INPUT_FF_MAX + 1);
  // Rumble is emulated with periodic effects.
  if (test_bit(FF_PERIODIC, ff->ffbit)) __set_bit(FF_RUMBLE, dev->ff_bits);
  return 0;
}

void input_ff_destroy(struct input_dev *dev) {
  struct ff_device *ff = dev->ff;
  __clear_bit(INPUT_FF, dev->ev_bits);
  if (!ff) return;
  if (ff->destroy) ff->destroy(ff);
  kfree(ff->private_data);
  kfree(ff->effects);
  kfree(ff);
  dev->ff = nullptr;
}

int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file) {
  struct ff_device *ff = dev->ff;
  if (!test_bit(INPUT_FF, dev->ev_bits) || !ff) return -ENOSYS;
  struct ff_effect played = *effect;
  int error = ff_check_effect(dev, &played);
  if (error) return error;

  mutex_lock(&ff->mutex);
  struct ff_effect *old = nullptr;
  int id = effect->id;
  if (id == -1) {
    for (id = 0; id < ff->max_effects && ff->effect_owners[id]; id++) {
    }
    if (id >= ff->max_effects) {
      error = -ENOSPC;
      goto out;
    }
    effect->id = (s16)id;
  } else {
    if (id < 0 || id >= ff->max_effects || !ff->effect_owners[id]) {
      error = -EINVAL;
      goto out;
    }
    if (file && ff->effect_owners[id] != file) {
      error = -EACCES;
      goto out;
    }
    old = &ff->effects[id];
    if (!ff_same_kind(old, &played)) {
      error = -EINVAL;
      goto out;
    }
  }
  played.id = (s16)id;
  error = ff->upload ? ff->upload(dev, &played, old) : 0;
  if (!error) {
    unsigned long flags;
    local_irq_save(flags);
    ff->effects[id] = played;
    ff->effect_owners[id] = file;
    local_irq_restore(flags);
  }
out:
  mutex_unlock(&ff->mutex);
  return error;
}

int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file) {
  struct ff_device *ff = dev->ff;
  if (!test_bit(INPUT_FF, dev->ev_bits) || !ff) return -ENOSYS;
  mutex_lock(&ff->mutex);
  int error;
  if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
    error = -EINVAL;
  else if (file && ff->effect_owners[effect_id] != file)
    error = -EACCES;
  else
    error = ff_erase_slot(dev, effect_id);
  mutex_unlock(&ff->mutex);
  return error;
}

int input_ff_flush(struct input_dev *dev, struct file *file) {
  struct ff_device *ff = dev->ff;
  if (!ff) return 0;
  mutex_lock(&ff->mutex);
  for (int i = 0; i < ff->max_effects; i++)
    if (ff->effect_owners[i] && ff->effect_owners[i] == file) ff_erase_slot(dev, i);
  mutex_unlock(&ff->mutex);
  return 0;
}

// Interrupts are off (the event path).
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value) {
  struct ff_device *ff = dev->ff;
  if (type != INPUT_FF || !ff) return 0;
  switch (code) {
  case FF_GAIN:
    if (test_bit(FF_GAIN, dev->ff_bits) && (unsigned int)value <= 0xffff && ff->set_gain)
      ff->set_gain(dev, (u16)value);
    break;
  case FF_AUTOCENTER:
    if (test_bit(FF_AUTOCENTER, dev->ff_bits) && (unsigned int)value <= 0xffff && ff->set_autocenter)
      ff->set_autocenter(dev, (u16)value);
    break;
  default:
    if (code < (unsigned int)ff->max_effects && ff->effect_owners[code] && ff->playback)
      ff->playback(dev, (int)code, value);
    break;
  }
  return 0;
}
