// Force feedback with a recording driver: table limits, effect checks and
// rumble emulation, slot allocation and ids, the owner rules of update,
// erase and flush, a failing erase, and INPUT_FF events on the event path.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/input.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct ff_record {
  unsigned int uploads, erases, destroys, gains, autocenters;
  struct ff_effect last_upload;
  bool last_had_old;
  int erase_error;
  int played[FF_MAX_EFFECTS];  // last playback value per slot, -1 none
  unsigned int playbacks;
  u16 gain, autocenter;
} rec;

void rec_reset(void) {
  memset(&rec, 0, sizeof(rec));
  for (int &p : rec.played) p = -1;
}

int rec_upload(struct input_dev *, struct ff_effect *effect, struct ff_effect *old) {
  rec.uploads++;
  rec.last_upload = *effect;
  rec.last_had_old = old != nullptr;
  return 0;
}
int rec_erase(struct input_dev *, int) {
  rec.erases++;
  return rec.erase_error;
}
int rec_playback(struct input_dev *, int id, int value) {
  rec.playbacks++;
  if (id >= 0 && id < (int)FF_MAX_EFFECTS) rec.played[id] = value;
  return 0;
}
void rec_gain(struct input_dev *, u16 gain) {
  rec.gains++;
  rec.gain = gain;
}
void rec_autocenter(struct input_dev *, u16 value) {
  rec.autocenters++;
  rec.autocenter = value;
}
void rec_destroy(struct ff_device *) { rec.destroys++; }

// Two open files; only their addresses count.
struct file *const file_a = (struct file *)0x1000;
struct file *const file_b = (struct file *)0x2000;

// A device whose driver plays the given codes (effect types, waveforms,
// controls), with its operations set; unregistered.
template <typename... Codes>
struct input_dev *ff_dev(unsigned int max, Codes... codes) {
  struct input_dev *dev = input_allocate_device();
  if (!dev) return nullptr;
  dev->name = "kt ff";
  (input_set_capability(dev, INPUT_FF, (unsigned int)codes), ...);
  if (input_ff_create(dev, max)) {
    input_free_device(dev);
    return nullptr;
  }
  dev->ff->upload = rec_upload;
  dev->ff->erase = rec_erase;
  dev->ff->playback = rec_playback;
  dev->ff->set_gain = rec_gain;
  dev->ff->set_autocenter = rec_autocenter;
  dev->ff->destroy = rec_destroy;
  return dev;
}

struct ff_effect effect_of(u16 type, u16 waveform = 0, s16 id = -1) {
  struct ff_effect e = {};
  e.type = type;
  e.id = id;
  if (type == FF_PERIODIC) e.u.periodic.waveform = waveform;
  return e;
}

}  // namespace

static void t_create_limits(struct ktest *t) {
  rec_reset();
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, input_ff_create(dev, 0), -EINVAL);
  KT_EXPECT_EQ(t, input_ff_create(dev, FF_MAX_EFFECTS + 1), -EINVAL);
  KT_EXPECT_TRUE(t, dev->ff == nullptr);
  KT_EXPECT_FALSE(t, test_bit(INPUT_FF, dev->ev_bits));
  input_free_device(dev);

  // A driver playing periodic sines advertises rumble too; the core takes
  // the device's flush and the events towards it; the release destroys it.
  dev = ff_dev(FF_MAX_EFFECTS, FF_PERIODIC, FF_SINE);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_TRUE(t, test_bit(INPUT_FF, dev->ev_bits));
  KT_EXPECT_TRUE(t, test_bit(FF_RUMBLE, dev->ff_bits));
  KT_EXPECT_FALSE(t, test_bit(FF_RUMBLE, dev->ff->ffbit));
  KT_EXPECT_TRUE(t, dev->flush_op == input_ff_flush);
  KT_EXPECT_TRUE(t, dev->event_op == input_ff_event);
  KT_EXPECT_EQ(t, dev->ff->max_effects, (int)FF_MAX_EFFECTS);
  dev->ff->private_data = kmalloc(16, GFP_KERNEL);
  input_free_device(dev);
  KT_EXPECT_EQ(t, rec.destroys, 1u);

  // Without force feedback there is nothing to upload to.
  dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct ff_effect e = effect_of(FF_CONSTANT);
  KT_EXPECT_EQ(t, input_ff_upload(dev, &e, file_a), -ENOSYS);
  KT_EXPECT_EQ(t, input_ff_erase(dev, 0, file_a), -ENOSYS);
  input_free_device(dev);
}

static void t_effect_checks(struct ktest *t) {
  rec_reset();
  struct input_dev *dev = ff_dev(FF_MAX_EFFECTS, FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_SQUARE);
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const struct {
    u16 type, waveform;
    int expect;
  } cases[] = {
      {0x4f, 0, -EINVAL},             // below the effect types
      {FF_SQUARE, 0, -EINVAL},        // a waveform is no type
      {FF_SPRING, 0, -EINVAL},        // valid but not advertised
      {FF_PERIODIC, 0x57, -EINVAL},   // below the waveforms
      {FF_PERIODIC, 0x5e, -EINVAL},   // above them
      {FF_PERIODIC, FF_SAW_UP, -EINVAL},  // not advertised
      {FF_PERIODIC, FF_SQUARE, 0},
      {FF_CONSTANT, 0, 0},
      {FF_RUMBLE, 0, 0},              // emulated
  };
  for (auto &c : cases) {
    struct ff_effect e = effect_of(c.type, c.waveform);
    KT_EXPECT_EQ(t, input_ff_upload(dev, &e, file_a), c.expect);
  }
  KT_EXPECT_EQ(t, rec.uploads, 3u);

  // The rumble reached the driver as a 50 ms sine whose magnitude follows
  // the rumble's, and was stored so; its caller got the slot's id.
  struct ff_effect r = effect_of(FF_RUMBLE);
  r.u.rumble.strong_magnitude = 0x3000;
  r.u.rumble.weak_magnitude = 0x6000;
  KT_ASSERT_EQ(t, input_ff_upload(dev, &r, file_a), 0);
  KT_EXPECT_EQ(t, r.id, 3);
  KT_EXPECT_EQ(t, r.type, (u16)FF_RUMBLE);
  KT_EXPECT_EQ(t, rec.last_upload.type, (u16)FF_PERIODIC);
  KT_EXPECT_EQ(t, rec.last_upload.u.periodic.waveform, (u16)FF_SINE);
  KT_EXPECT_EQ(t, rec.last_upload.u.periodic.period, (u16)50);
  KT_EXPECT_EQ(t, rec.last_upload.u.periodic.magnitude, (s16)0x2000);
  KT_EXPECT_EQ(t, rec.last_upload.u.periodic.offset, (s16)0);
  KT_EXPECT_EQ(t, rec.last_upload.u.periodic.envelope.attack_level, (u16)0);
  KT_EXPECT_EQ(t, dev->ff->effects[3].type, (u16)FF_PERIODIC);
  r.u.rumble.strong_magnitude = 0xffff;
  r.u.rumble.weak_magnitude = 0xffff;
  KT_ASSERT_EQ(t, input_ff_upload(dev, &r, file_a), 0);  // an update of slot 3
  KT_EXPECT_TRUE(t, rec.last_had_old);
  KT_EXPECT_EQ(t, rec.last_upload.u.periodic.magnitude, (s16)0x7fff);
  input_free_device(dev);

  // Rumble on a driver that plays neither rumble nor periodic effects.
  dev = ff_dev(FF_MAX_EFFECTS, FF_CONSTANT);
  KT_ASSERT_TRUE(t, dev != nullptr);
  __set_bit(FF_RUMBLE, dev->ff_bits);
  struct ff_effect e = effect_of(FF_RUMBLE);
  KT_EXPECT_EQ(t, input_ff_upload(dev, &e, file_a), -EINVAL);
  input_free_device(dev);
}

static void t_slots_and_ids(struct ktest *t) {
  rec_reset();
  struct input_dev *dev = ff_dev(FF_MAX_EFFECTS, FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_SQUARE);
  KT_ASSERT_TRUE(t, dev != nullptr);
  for (int i = 0; i < (int)FF_MAX_EFFECTS; i++) {
    struct ff_effect e = effect_of(FF_CONSTANT);
    if (!KT_EXPECT_EQ(t, input_ff_upload(dev, &e, i < 48 ? file_a : file_b), 0)) break;
    KT_EXPECT_EQ(t, e.id, (s16)i);
  }
  struct ff_effect e = effect_of(FF_CONSTANT);
  KT_EXPECT_EQ(t, input_ff_upload(dev, &e, file_a), -ENOSPC);

  // An erased slot is the next one taken.
  KT_ASSERT_EQ(t, input_ff_erase(dev, 7, file_a), 0);
  KT_EXPECT_EQ(t, rec.played[7], 0);  // stopped first
  static const int bad_ids[] = {-2, 7, (int)FF_MAX_EFFECTS, 32767};  // negative, free, beyond the table
  for (int id : bad_ids) {
    struct ff_effect u = effect_of(FF_CONSTANT, 0, (s16)id);
    KT_EXPECT_EQ(t, input_ff_upload(dev, &u, file_a), -EINVAL);
    KT_EXPECT_EQ(t, input_ff_erase(dev, id, file_a), -EINVAL);
  }
  e = effect_of(FF_CONSTANT);
  KT_EXPECT_EQ(t, input_ff_upload(dev, &e, file_a), 0);
  KT_EXPECT_EQ(t, e.id, 7);
  input_free_device(dev);
}

static void t_owners(struct ktest *t) {
  rec_reset();
  struct input_dev *dev = ff_dev(FF_MAX_EFFECTS, FF_CONSTANT, FF_RAMP, FF_PERIODIC, FF_SINE, FF_SQUARE);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct ff_effect a0 = effect_of(FF_CONSTANT), a1 = effect_of(FF_PERIODIC, FF_SINE), b0 = effect_of(FF_RAMP);
  a0.replay_length = 100;
  KT_ASSERT_EQ(t, input_ff_upload(dev, &a0, file_a), 0);
  KT_ASSERT_EQ(t, input_ff_upload(dev, &a1, file_a), 0);
  KT_ASSERT_EQ(t, input_ff_upload(dev, &b0, file_b), 0);

  // Another file neither replaces nor erases an effect; changing an
  // effect's type or waveform is refused and leaves the stored one.
  struct ff_effect u = a0;
  u.replay_length = 200;
  KT_EXPECT_EQ(t, input_ff_upload(dev, &u, file_b), -EACCES);
  KT_EXPECT_EQ(t, input_ff_erase(dev, a0.id, file_b), -EACCES);
  u = effect_of(FF_RAMP, 0, a0.id);
  KT_EXPECT_EQ(t, input_ff_upload(dev, &u, file_a), -EINVAL);
  u = effect_of(FF_PERIODIC, FF_SQUARE, a1.id);
  KT_EXPECT_EQ(t, input_ff_upload(dev, &u, file_a), -EINVAL);
  KT_EXPECT_EQ(t, dev->ff->effects[a0.id].type, (u16)FF_CONSTANT);
  KT_EXPECT_EQ(t, dev->ff->effects[a0.id].replay_length, (u16)100);
  KT_EXPECT_EQ(t, dev->ff->effects[a1.id].u.periodic.waveform, (u16)FF_SINE);
  KT_EXPECT_EQ(t, rec.uploads, 3u);
  u = a0;
  u.replay_length = 200;
  KT_EXPECT_EQ(t, input_ff_upload(dev, &u, file_a), 0);
  KT_EXPECT_EQ(t, dev->ff->effects[a0.id].replay_length, (u16)200);
  KT_EXPECT_TRUE(t, rec.last_had_old);

  // A driver whose erase fails keeps the effect with its owner.
  rec.erase_error = -EIO;
  KT_EXPECT_EQ(t, input_ff_erase(dev, b0.id, file_b), -EIO);
  KT_EXPECT_TRUE(t, dev->ff->effect_owners[b0.id] == file_b);
  rec.erase_error = 0;

  // Closing file b (its flush) erases b's effect only, through the core's
  // flush of the device.
  KT_EXPECT_EQ(t, dev->flush_op(dev, file_b), 0);
  KT_EXPECT_TRUE(t, dev->ff->effect_owners[b0.id] == nullptr);
  KT_EXPECT_TRUE(t, dev->ff->effect_owners[a0.id] == file_a);
  KT_EXPECT_TRUE(t, dev->ff->effect_owners[a1.id] == file_a);
  unsigned int erases = rec.erases;
  KT_EXPECT_EQ(t, input_ff_flush(dev, file_a), 0);
  KT_EXPECT_EQ(t, rec.erases, erases + 2);
  for (int i = 0; i < 3; i++) KT_EXPECT_TRUE(t, dev->ff->effect_owners[i] == nullptr);
  input_free_device(dev);
}

static void t_events(struct ktest *t) {
  rec_reset();
  struct input_dev *dev = ff_dev(4, FF_CONSTANT, FF_GAIN);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, input_register_device(dev), 0);
  struct ff_effect e = effect_of(FF_CONSTANT);
  KT_ASSERT_EQ(t, input_ff_upload(dev, &e, file_a), 0);

  input_event(dev, INPUT_FF, (unsigned int)e.id, 3);  // play three times
  KT_EXPECT_EQ(t, rec.played[e.id], 3);
  input_event(dev, INPUT_FF, (unsigned int)e.id, -1);  // negative: dropped
  KT_EXPECT_EQ(t, rec.played[e.id], 3);
  unsigned int playbacks = rec.playbacks;
  input_event(dev, INPUT_FF, 1, 1);    // a free slot
  input_event(dev, INPUT_FF, 4, 1);    // beyond the table
  input_event(dev, INPUT_FF, 0x7f, 1);
  KT_EXPECT_EQ(t, rec.playbacks, playbacks);

  static const struct {
    unsigned int code;
    int value;
    unsigned int gains, autocenters;
  } cases[] = {
      {FF_GAIN, 0x8000, 1, 0},
      {FF_GAIN, 0x10000, 1, 0},          // above 0xffff
      {FF_AUTOCENTER, 0x100, 1, 0},      // not advertised
      {FF_GAIN, 0xffff, 2, 0},
  };
  for (auto &c : cases) {
    input_event(dev, INPUT_FF, c.code, c.value);
    KT_EXPECT_EQ(t, rec.gains, c.gains);
    KT_EXPECT_EQ(t, rec.autocenters, c.autocenters);
  }
  KT_EXPECT_EQ(t, rec.gain, (u16)0xffff);
  input_unregister_device(dev);
  KT_EXPECT_EQ(t, rec.destroys, 1u);
}

namespace {
const struct ktest_case input_ff_cases[] = {
    KTEST_CASE(t_create_limits),
    KTEST_CASE(t_effect_checks),
    KTEST_CASE(t_slots_and_ids),
    KTEST_CASE(t_owners),
    KTEST_CASE(t_events),
};
}  // namespace

KTEST_SUITE(input_ff, input_ff_cases);
