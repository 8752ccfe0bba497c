// Thermal zones and cooling devices: registration checks, disabled trips,
// bindings and their files, the step-wise policy's steps and polling, the
// critical trip, failed reads, the sysfs files and the hwmon bridge.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/thermal.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../thermal_core.h"

namespace {

// ---- fixture: a zone whose temperature, trips and trend the test sets ----

struct fake_zone {
  // In thousandths of a degree Celsius, as are the trip temperatures: 70000 is 70 °C.
  int temp;
  // When nonzero, fz_get_temp returns this and leaves the caller's temperature unwritten.
  int read_error;
  int trend;  // -1: the framework's own trend
  // How many entries of types and temps are valid, at most 4; the trip callbacks refuse an index
  // outside it.
  int trip_count;
  enum thermal_trip_type types[4];
  int temps[4];
  // When nonzero, fz_crit fails with it. Initializers that don't name it leave it 0, so the
  // critical temperature can be read.
  int crit_error;
};

// The zone holds a pointer to the test's own fixture, so a changed field takes effect at the next
// callback. A fixture on the stack has to outlive its zone, which is why each test unregisters
// before it returns.
fake_zone *fz(struct thermal_zone_device *tz) { return (fake_zone *)tz->devdata; }

int fz_get_temp(struct thermal_zone_device *tz, int *t) {
  if (fz(tz)->read_error) return fz(tz)->read_error;
  *t = fz(tz)->temp;
  return 0;
}
int fz_trip_type(struct thermal_zone_device *tz, int trip, enum thermal_trip_type *type) {
  if (trip < 0 || trip >= fz(tz)->trip_count) return -EINVAL;
  *type = fz(tz)->types[trip];
  return 0;
}
int fz_trip_temp(struct thermal_zone_device *tz, int trip, int *t) {
  if (trip < 0 || trip >= fz(tz)->trip_count) return -EINVAL;
  *t = fz(tz)->temps[trip];
  return 0;
}
// The error for a negative trend makes the framework work one out itself; the other values are
// passed on as they are, which lets the policy tests choose their step.
int fz_trend(struct thermal_zone_device *tz, int, enum thermal_trend *trend) {
  if (fz(tz)->trend < 0) return -EINVAL;
  *trend = (enum thermal_trend)fz(tz)->trend;
  return 0;
}
// Independent of the trip table, so a zone with no trips at all still has a critical temperature
// for the hwmon bridge to show.
int fz_crit(struct thermal_zone_device *tz, int *t) {
  if (fz(tz)->crit_error) return fz(tz)->crit_error;
  *t = 95000;
  return 0;
}

const struct thermal_zone_ops fz_ops = {
    .get_temp = fz_get_temp, .get_trip_type = fz_trip_type, .get_trip_temp = fz_trip_temp,
    .get_crit_temp = fz_crit, .get_trend = fz_trend};
// For zones registered with 0 trips, which need no trip callbacks.
const struct thermal_zone_ops no_trip_ops = {.get_temp = fz_get_temp};

// The initializers are positional: {3, 1, 0} is a device with states 0 to 3, now at 1 and not yet
// set.
struct fake_cdev {
  unsigned long max, cur;
  int sets;
};
fake_cdev *fc(struct thermal_cooling_device *c) { return (fake_cdev *)c->devdata; }
int fc_max(struct thermal_cooling_device *c, unsigned long *s) {
  *s = fc(c)->max;
  return 0;
}
int fc_cur(struct thermal_cooling_device *c, unsigned long *s) {
  *s = fc(c)->cur;
  return 0;
}
// Stores the state without checking it against max, so cur shows exactly what the framework asked
// for.
int fc_set(struct thermal_cooling_device *c, unsigned long s) {
  fc(c)->cur = s;
  fc(c)->sets++;
  return 0;
}
const struct thermal_cooling_device_ops fc_ops = {.get_max_state = fc_max, .get_cur_state = fc_cur,
                                                  .set_cur_state = fc_set};

// Registers and enables a zone, and turns a registration error into null, so callers test the
// pointer and not IS_ERR. Enabling already evaluates the zone once, so the fixture must be filled
// in before. With the default polling_ms of 0 there is no regular polling, only the passive one.
struct thermal_zone_device *new_zone(const char *type, fake_zone *z, int passive_ms = 100, int polling_ms = 0) {
  struct thermal_zone_device *tz =
      thermal_zone_device_register(type, z->trip_count, 0, z, &fz_ops, nullptr, passive_ms, polling_ms);
  if (IS_ERR(tz)) return nullptr;
  thermal_zone_device_enable(tz);
  return tz;
}

bool sysfs_ready(void) {
  static bool mounted;
  if (!mounted) {
    init_mkdir("/kt-sys", 0755);
    int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
    // A mount that is already there will do. The flag is set only after this check, so a failed
    // mount is tried again by the next test that needs sysfs.
    if (m && m != -EBUSY) return false;
    mounted = true;
  }
  return true;
}

// Reads a file into buf (terminated); the count or the error.
ssize_t read_file(const char *path, char *buf, size_t n) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  // buf is not touched on this path, so only the return value tells anything then.
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  // One byte is held back for the terminator added below.
  ssize_t r = kernel_read(f, buf, n - 1, &pos);
  fput(f);
  // A failed or empty read leaves an empty string, so an earlier file's text can't pass for this
  // one's.
  buf[r > 0 ? r : 0] = '\0';
  return r;
}

// Writes the text without its terminator and returns the count taken or the error: a full write of
// "0x10" gives 4.
ssize_t write_file(const char *path, const char *text) {
  struct file *f = filp_open(path, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t r = kernel_write(f, text, strlen(text), &pos);
  fput(f);
  return r;
}

// The path lives in one static buffer that the next call overwrites, so it has to be used before
// another file is named.
const char *zone_file(struct thermal_zone_device *tz, const char *name) {
  static char path[96];
  snprintf(path, sizeof(path), "/kt-sys/class/thermal/thermal_zone%d/%s", tz->id, name);
  return path;
}

// ---- registration ----

void t_register_checks(struct ktest *t) {
  // Shared by all the cases below. The trip reads 50000 and not 0, so it is not disabled at
  // registration.
  fake_zone z = {.temp = 0, .read_error = 0, .trend = -1, .trip_count = 1, .types = {}, .temps = {50000}};
  const struct thermal_zone_ops trips_without_type = {.get_temp = fz_get_temp, .get_trip_temp = fz_trip_temp};
  // A result of 0 means the zone is accepted; a null message means the log is not looked at.
  struct {
    const char *type;
    int trips, mask;
    const struct thermal_zone_ops *ops;
    long result;
    const char *message;
  } const cases[] = {
      {nullptr, 1, 0, &fz_ops, -EINVAL, "No thermal zone type defined"},
      {"", 1, 0, &fz_ops, -EINVAL, "No thermal zone type defined"},
      {"abcdefghijklmnopqrstu", 1, 0, &fz_ops, -EINVAL,
       "Thermal zone name (abcdefghijklmnopqrstu) too long, should be under 20 chars"},
      {"abcdefghijklmnopqrst", 1, 0, &fz_ops, -EINVAL, "too long"},
      {"kt-zone", 13, 0, &fz_ops, -EINVAL, "Incorrect number of thermal trips"},
      {"kt-zone", -1, 0, &fz_ops, -EINVAL, "Incorrect number of thermal trips"},
      {"kt-zone", 1, 2, &fz_ops, -EINVAL, "Incorrect number of thermal trips"},
      {"kt-zone", 1, 0, nullptr, -EINVAL, "Thermal zone device ops not defined"},
      {"kt-zone", 1, 0, &trips_without_type, -EINVAL, nullptr},
      {"abcdefghijklmnopqrs", 1, 1, &fz_ops, 0, nullptr},
      {"kt-zone", 0, 0, &no_trip_ops, 0, nullptr},
  };
  // The table walks the limits. A name of 20 characters is refused and one of 19 accepted; 13
  // trips and -1 trips are refused. Mask 2 has bit 1 set, which names a second trip the zone
  // lacks, while mask 1 names its only trip and passes.
  for (auto &c : cases) {
    static ktest_capture_buffer<512> log;
    log.start();
    struct thermal_zone_device *tz =
        thermal_zone_device_register(c.type, c.trips, c.mask, &z, c.ops, nullptr, 0, 0);
    log.stop();
    KT_EXPECT_EQ(t, IS_ERR(tz) ? PTR_ERR(tz) : 0L, c.result);
    // Checked as part of the log, so the shorter "too long" is enough for the 20-character name.
    if (c.message) KT_EXPECT_TRUE(t, log.has(c.message));
    // Accepted zones go at once, so none is left for the next round.
    if (!IS_ERR(tz)) thermal_zone_device_unregister(tz);
  }
}

// A trip whose temperature reads 0 is left out for good.
void t_zero_trip_disabled(struct ktest *t) {
  fake_zone z = {.temp = 70000, .read_error = 0, .trend = -1, .trip_count = 3,
                 .types = {THERMAL_TRIP_ACTIVE, THERMAL_TRIP_CRITICAL, THERMAL_TRIP_ACTIVE},
                 .temps = {50000, 0, 60000}};
  struct thermal_zone_device *tz = new_zone("kt-zero", &z);
  KT_ASSERT_TRUE(t, tz);
  // Bit n stands for trip n. Only trip 1 reads 0 at registration, which gives 1 << 1 = 2.
  KT_EXPECT_EQ(t, tz->disabled_trips, 2u);
  // Were trip 1 evaluated, 70 °C at or above a 0 °C critical trip would not
  // count (the trip must be above 0), but it is not even read.
  z.temps[1] = 65000;
  // Trip 1 now reads 65000, under the zone's 70000, and would fire if it were taken up again.
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  KT_EXPECT_EQ(t, tz->disabled_trips, 2u);
  thermal_zone_device_unregister(tz);
}

void t_zone_by_name(struct ktest *t) {
  fake_zone z = {.temp = 0, .read_error = 0, .trend = -1, .trip_count = 0, .types = {}, .temps = {}};
  // Registered directly and never enabled: the lookup needs only the name. Unlike new_zone, this
  // returns an error pointer on failure.
  struct thermal_zone_device *a = thermal_zone_device_register("kt-Named", 0, 0, &z, &no_trip_ops, nullptr, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  // The lookup ignores case, so this finds "kt-Named".
  KT_EXPECT_TRUE(t, thermal_zone_get_zone_by_name("KT-NAMED") == a);
  KT_EXPECT_EQ(t, PTR_ERR(thermal_zone_get_zone_by_name("kt-none")), -ENODEV);
  KT_EXPECT_EQ(t, PTR_ERR(thermal_zone_get_zone_by_name(nullptr)), -EINVAL);
  struct thermal_zone_device *b = thermal_zone_device_register("kt-named", 0, 0, &z, &no_trip_ops, nullptr, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(b));
  // Registration takes a second zone whose name differs only in case, but the lookup then refuses
  // to pick one of the two.
  KT_EXPECT_EQ(t, PTR_ERR(thermal_zone_get_zone_by_name("kt-named")), -EEXIST);
  thermal_zone_device_unregister(b);
  thermal_zone_device_unregister(a);
  // A cooling device without operations is refused, whatever its type.
  KT_EXPECT_EQ(t, PTR_ERR(thermal_cooling_device_register("kt", nullptr, nullptr)), -EINVAL);
}

// ---- bindings ----

void t_bindings(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  fake_zone z = {.temp = 20000, .read_error = 0, .trend = -1, .trip_count = 1, .types = {THERMAL_TRIP_ACTIVE},
                 .temps = {50000}};
  fake_cdev f = {3, 0, 0};
  struct thermal_zone_device *tz = new_zone("kt-bind", &z);
  struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-fan", &f, &fc_ops);
  KT_ASSERT_TRUE(t, tz && !IS_ERR(cdev));
  // The numbers after the device are upper, lower and weight. In turn: upper 5 is above the
  // device's maximum of 3, upper 1 is below lower 2, trip 1 does not exist in a zone of one trip,
  // and -2 is no valid trip either.
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, 5, THERMAL_NO_LIMIT, 0), -EINVAL);
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, 1, 2, 0), -EINVAL);
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 1, cdev, 3, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, -2, cdev, 3, 0, 0), -EINVAL);
  // Without limits the binding spans the device's whole range, so upper becomes 3 and lower 0, as
  // checked below.
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 7), 0);
  struct thermal_instance *inst = get_thermal_instance(tz, cdev, 0);
  KT_ASSERT_TRUE(t, inst);
  KT_EXPECT_EQ(t, inst->upper, 3ul);
  KT_EXPECT_EQ(t, inst->lower, 0ul);
  // A zone, trip and device can be bound together only once, even with other limits or another
  // weight.
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, 3, 0, 0), -EEXIST);
  char buf[64];
  // Two bytes: the digit and the newline.
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev0_trip_point"), buf, sizeof(buf)), 2);
  KT_EXPECT_STREQ(t, buf, "0\n");
  KT_EXPECT_GT(t, read_file(zone_file(tz, "cdev0_weight"), buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "7\n");
  // Weights are read in hexadecimal too: 0x10 is 16, and the 4 bytes written are all taken.
  KT_EXPECT_EQ(t, write_file(zone_file(tz, "cdev0_weight"), "0x10"), 4);
  KT_EXPECT_EQ(t, inst->weight, 16);
  // cdev0 leads to the cooling device's own directory, hence the device's type behind it.
  KT_EXPECT_GT(t, read_file(zone_file(tz, "cdev0/type"), buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "kt-fan\n");
  // The refused second binding left nothing behind.
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev1_trip_point"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev1_weight"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  KT_EXPECT_EQ(t, thermal_zone_unbind_cooling_device(tz, 0, cdev), 0);
  // The first unbinding removed the binding, so the second finds none and says so.
  KT_EXPECT_EQ(t, thermal_zone_unbind_cooling_device(tz, 0, cdev), -ENODEV);
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev0_trip_point"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  thermal_cooling_device_unregister(cdev);
  thermal_zone_device_unregister(tz);
}

// Registration doesn't depend on this callback succeeding, but a binding needs the maximum state
// for its limits. Such a device therefore registers and then fails to bind with -EIO.
int fc_max_fails(struct thermal_cooling_device *, unsigned long *) { return -EIO; }
const struct thermal_cooling_device_ops fc_broken_ops = {.get_max_state = fc_max_fails, .get_cur_state = fc_cur,
                                                         .set_cur_state = fc_set};

// The forced passive trip binds every device of the type, past one that
// cannot be bound; unbinding takes them all away again.
void t_bind_by_type(struct ktest *t) {
  fake_zone z = {.temp = 20000, .read_error = 0, .trend = -1, .trip_count = 1, .types = {THERMAL_TRIP_ACTIVE},
                 .temps = {50000}};
  // Each device has its own state, so no two share a devdata pointer.
  fake_cdev f = {3, 0, 0}, g = {3, 0, 0}, o = {3, 0, 0};
  struct thermal_zone_device *tz = new_zone("kt-by-type", &z);
  struct thermal_cooling_device *good = thermal_cooling_device_register("kt-proc", &f, &fc_ops);
  // Its type only begins with "kt-proc": it must stay unbound, as types are compared whole.
  struct thermal_cooling_device *other = thermal_cooling_device_register("kt-proc2", &o, &fc_ops);
  struct thermal_cooling_device *broken = thermal_cooling_device_register("kt-proc", &g, &fc_broken_ops);
  KT_ASSERT_TRUE(t, tz && !IS_ERR(good) && !IS_ERR(other) && !IS_ERR(broken));
  // The error of the broken device is reported, though the good one is bound all the same, as the
  // next line checks.
  KT_EXPECT_EQ(t, thermal_bind_cdevs_by_type(tz, "kt-proc"), -EIO);
  KT_EXPECT_TRUE(t, get_thermal_instance(tz, good, THERMAL_TRIPS_NONE) != nullptr);
  KT_EXPECT_TRUE(t, get_thermal_instance(tz, other, THERMAL_TRIPS_NONE) == nullptr);
  // The broken device has no binding to remove, and that does not count as a failure.
  KT_EXPECT_EQ(t, thermal_unbind_cdevs_by_type(tz, "kt-proc"), 0);
  KT_EXPECT_TRUE(t, list_empty(&tz->instances));
  thermal_cooling_device_unregister(broken);
  thermal_cooling_device_unregister(other);
  thermal_cooling_device_unregister(good);
  thermal_zone_device_unregister(tz);
}

// Bindings a driver made itself, outside any bind operation, go with the
// device or the zone they name: none is left pointing at a freed one.
void t_unregister_unbinds(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  fake_zone z = {.temp = 20000, .read_error = 0, .trend = -1, .trip_count = 1, .types = {THERMAL_TRIP_ACTIVE},
                 .temps = {50000}};
  fake_cdev f = {3, 0, 0}, g = {3, 0, 0};
  struct thermal_zone_device *tz = new_zone("kt-leftover", &z);
  struct thermal_cooling_device *first = thermal_cooling_device_register("kt-fan", &f, &fc_ops);
  struct thermal_cooling_device *second = thermal_cooling_device_register("kt-fan", &g, &fc_ops);
  KT_ASSERT_TRUE(t, tz && !IS_ERR(first) && !IS_ERR(second));
  // The three bindings get the numbers 0, 1 and 2 in this order. The first device has two of them,
  // which is allowed because their trips differ.
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, first, 3, 0, 0), 0);
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, THERMAL_TRIPS_NONE, first, 3, 0, 0), 0);
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, second, 3, 0, 0), 0);
  thermal_cooling_device_unregister(first);
  char buf[16];
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev0_trip_point"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev1_trip_point"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  // The remaining binding keeps its number 2; the files are not renumbered when others go.
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "cdev2_trip_point"), buf, sizeof(buf)), 2);
  struct thermal_instance *inst;
  int left = 0;
  // Adds 1 for a binding of the second device and 100 for one of another, so a sum of 1 means
  // exactly one binding, and the right one. A leftover of the first device would give 101.
  list_for_each_entry(inst, &tz->instances, tz_node) left += inst->cdev == second ? 1 : 100;
  KT_EXPECT_EQ(t, left, 1);
  // Now the other way round: the zone goes first, and the device's own list must be empty
  // afterwards.
  thermal_zone_device_unregister(tz);
  KT_EXPECT_TRUE(t, list_empty(&second->instances));
  thermal_cooling_device_unregister(second);
}

// ---- the step-wise policy ----

struct stepper {
  // The zone and the cooling device keep pointers to z and f while registered, so a stepper must
  // stay in place from set_up to tear_down.
  fake_zone z;
  fake_cdev f;
  struct thermal_zone_device *tz;
  struct thermal_cooling_device *cdev;
  // Makes a zone at 70000 over a trip at 60000, with one device of states 0 to 3 bound to it. The
  // zone is enabled before the binding exists, so that first evaluation can't give the binding a
  // target.
  bool set_up(const char *type, enum thermal_trip_type trip_type, int polling_ms = 0) {
    z = {.temp = 70000, .read_error = 0, .trend = THERMAL_TREND_STABLE, .trip_count = 1, .types = {trip_type},
         .temps = {60000}};
    f = {3, 0, 0};
    tz = new_zone(type, &z, 100, polling_ms);
    cdev = thermal_cooling_device_register("kt-fan", &f, &fc_ops);
    if (!tz || IS_ERR(cdev)) return false;
    return thermal_zone_bind_cooling_device(tz, 0, cdev, 3, 0, 0) == 0;
  }
  // Runs one evaluation with the given trend and temperature and returns the target it left. The
  // binding on trip 0 has to exist, as its instance is read without a check.
  unsigned long step(int trend, int temp) {
    z.trend = trend;
    z.temp = temp;
    thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
    return get_thermal_instance(tz, cdev, 0)->target;
  }
  // The device goes first and takes its binding with it; the zone then has none left.
  void tear_down() {
    thermal_cooling_device_unregister(cdev);
    thermal_zone_device_unregister(tz);
  }
};

void t_step_wise_steps(struct ktest *t) {
  static stepper s;
  KT_ASSERT_TRUE(t, s.set_up("kt-steps", THERMAL_TRIP_ACTIVE));
  // Each row starts from the state the row before left, so their order matters. The first goes
  // from 0 to 1 despite the stable trend, because a new binding doesn't look at it; the second
  // then keeps 1. Rising gives 2 and 3, and stays at the upper limit of 3.
  struct {
    int trend, temp;
    unsigned long target, state;
  } const steps[] = {
      {THERMAL_TREND_STABLE, 70000, 1, 1},
      {THERMAL_TREND_STABLE, 70000, 1, 1},
      {THERMAL_TREND_RAISING, 70000, 2, 2},
      {THERMAL_TREND_RAISING, 70000, 3, 3},
      {THERMAL_TREND_RAISING, 70000, 3, 3},
      {THERMAL_TREND_DROPPING, 50000, 2, 2},
      {THERMAL_TREND_DROPPING, 50000, 1, 1},
      {THERMAL_TREND_DROPPING, 50000, 0, 0},
      {THERMAL_TREND_DROPPING, 50000, THERMAL_NO_TARGET, 0},
      {THERMAL_TREND_RAISE_FULL, 70000, 3, 3},
      {THERMAL_TREND_DROP_FULL, 50000, 0, 0},
      {THERMAL_TREND_DROP_FULL, 50000, THERMAL_NO_TARGET, 0},
  };
  // Below the trip, dropping goes 3, 2, 1, 0, and only the next step, already at the lower limit,
  // gives up the target. A full rise then jumps from 0 to 3 in one step; a full drop jumps back to
  // 0 and gives up the target one step later.
  for (auto &st : steps) {
    KT_EXPECT_EQ(t, s.step(st.trend, st.temp), st.target);
    // Target and state are checked apart, since a binding with no target leaves the device at
    // state 0.
    KT_EXPECT_EQ(t, s.f.cur, st.state);
  }
  KT_EXPECT_EQ(t, s.tz->passive, 0);  // active trips are not counted
  s.tear_down();
}

// A passive binding with a target polls at the passive delay; back at no
// target the zone stops polling (its polling delay is 0) or returns to it.
void t_passive_polling(struct ktest *t) {
  static stepper s;
  KT_ASSERT_TRUE(t, s.set_up("kt-passive", THERMAL_TRIP_PASSIVE));
  // The binding goes from no target to 1, which raises the passive count to 1.
  KT_EXPECT_EQ(t, s.step(THERMAL_TREND_RAISING, 70000), 1ul);
  KT_EXPECT_EQ(t, s.tz->passive, 1);
  KT_EXPECT_TRUE(t, delayed_work_pending(&s.tz->poll_work));
  // This step lowers the target from 1 to 0. State 0 is still a target, so the zone counts as
  // passive until the step after it.
  s.step(THERMAL_TREND_DROPPING, 50000);
  KT_EXPECT_EQ(t, s.step(THERMAL_TREND_DROPPING, 50000), THERMAL_NO_TARGET);
  KT_EXPECT_EQ(t, s.tz->passive, 0);
  KT_EXPECT_FALSE(t, delayed_work_pending(&s.tz->poll_work));
  s.z.temp = 50000;
  thermal_zone_device_disable(s.tz);  // a disabled zone is not evaluated
  s.tear_down();

  static stepper p;
  KT_ASSERT_TRUE(t, p.set_up("kt-polled", THERMAL_TRIP_PASSIVE, 60000));
  KT_EXPECT_TRUE(t, delayed_work_pending(&p.tz->poll_work));
  // Taken before any passive target exists, this is the expiry set with the 60-second delay.
  unsigned long normal = p.tz->poll_work.timer.expires;
  p.step(THERMAL_TREND_RAISING, 70000);
  // The difference is taken as signed, so the comparison holds even when jiffies wraps; negative
  // means the timer was moved forward to an earlier time.
  KT_EXPECT_LT(t, (long)(p.tz->poll_work.timer.expires - normal), 0L);  // the passive delay is the shorter
  p.step(THERMAL_TREND_DROPPING, 50000);
  KT_EXPECT_EQ(t, p.step(THERMAL_TREND_DROPPING, 50000), THERMAL_NO_TARGET);
  KT_EXPECT_TRUE(t, delayed_work_pending(&p.tz->poll_work));
  // Over a second away can only be the 60-second delay, not the passive one of 100 ms.
  KT_EXPECT_GT(t, (long)(p.tz->poll_work.timer.expires - jiffies), (long)HZ);
  p.tear_down();
}

// A passive binding unbound while it has a target leaves the passive count:
// the zone goes back to its polling delay.
void t_unbind_passive(struct ktest *t) {
  static stepper s;
  KT_ASSERT_TRUE(t, s.set_up("kt-unbind-passive", THERMAL_TRIP_PASSIVE, 60000));
  KT_EXPECT_EQ(t, s.step(THERMAL_TREND_RAISING, 70000), 1ul);
  KT_EXPECT_EQ(t, s.tz->passive, 1);
  // The target is 1 at this point, so the policy never sees it withdrawn. If unbinding did not
  // lower the count itself, it would stay at 1 and keep the zone on the passive delay.
  KT_EXPECT_EQ(t, thermal_zone_unbind_cooling_device(s.tz, 0, s.cdev), 0);
  KT_EXPECT_EQ(t, s.tz->passive, 0);
  // The evaluation chooses the delay by the passive count, now 0, and sets the timer anew.
  thermal_zone_device_update(s.tz, THERMAL_EVENT_UNSPECIFIED);
  KT_EXPECT_TRUE(t, delayed_work_pending(&s.tz->poll_work));
  KT_EXPECT_GT(t, (long)(s.tz->poll_work.timer.expires - jiffies), (long)HZ);
  s.tear_down();
}

// A device bound to two zones is set to the deeper of their targets.
void t_two_zones(struct ktest *t) {
  fake_zone a = {.temp = 70000, .read_error = 0, .trend = THERMAL_TREND_RAISING, .trip_count = 1,
                 .types = {THERMAL_TRIP_ACTIVE}, .temps = {60000}};
  // A copy, so each zone reads its own fixture.
  fake_zone b = a;
  fake_cdev f = {3, 0, 0};
  struct thermal_zone_device *za = new_zone("kt-a", &a), *zb = new_zone("kt-b", &b);
  struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-fan", &f, &fc_ops);
  KT_ASSERT_TRUE(t, za && zb && !IS_ERR(cdev));
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(za, 0, cdev, 3, 0, 0), 0);
  // This zone may take the device no higher than state 1, the other one up to 3.
  KT_EXPECT_EQ(t, thermal_zone_bind_cooling_device(zb, 0, cdev, 1, 0, 0), 0);
  // Two evaluations with a rising trend bring zone a's target to 1 and then 2.
  thermal_zone_device_update(za, THERMAL_EVENT_UNSPECIFIED);
  thermal_zone_device_update(za, THERMAL_EVENT_UNSPECIFIED);
  KT_EXPECT_EQ(t, f.cur, 2ul);
  thermal_zone_device_update(zb, THERMAL_EVENT_UNSPECIFIED);  // zone b wants 1 at most
  // The device is at 2, so one step up would be 3; the upper limit cuts that to 1. The device
  // stays at 2, zone a's deeper target.
  KT_EXPECT_EQ(t, get_thermal_instance(zb, cdev, 0)->target, 1ul);
  KT_EXPECT_EQ(t, f.cur, 2ul);
  thermal_cooling_device_unregister(cdev);
  thermal_zone_device_unregister(zb);
  thermal_zone_device_unregister(za);
}

// ---- critical trips and failed reads ----

void t_critical_and_reads(struct ktest *t) {
  // The message gives whole degrees, so 90500 shows as 90 C.
  fake_zone z = {.temp = 90500, .read_error = 0, .trend = -1, .trip_count = 1, .types = {THERMAL_TRIP_CRITICAL},
                 .temps = {90000}};
  // The power-off counts as requested already, so the machine stays up.
  {
    mutex_guard g(&poweroff_lock);
    // This has to come before new_zone, because enabling the zone already evaluates 90500 against
    // the trip at 90000.
    poweroff_triggered = true;
  }
  static ktest_capture_buffer<2048> log;
  log.start();
  struct thermal_zone_device *tz = new_zone("kt-crit", &z);
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  // One thousandth of a degree below the trip, so no third message. It is also the last good
  // reading, which the failed reads must keep.
  z.temp = 89999;
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  z.read_error = -EAGAIN;
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  // Looked up before the next failure adds its message: -EAGAIN must not be logged, while -EIO
  // must.
  bool quiet_again = !log.has("failed to read out");
  z.read_error = -EIO;
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  log.stop();
  KT_ASSERT_TRUE(t, tz);
  // Once at enabling, once by the update; not below the trip.
  KT_EXPECT_EQ(t, log.count("critical temperature reached (90 C), shutting down"), 2u);
  KT_EXPECT_TRUE(t, quiet_again);
  // -EIO is -5. The count of 1 also shows again that -EAGAIN added nothing.
  KT_EXPECT_EQ(t, log.count("failed to read out thermal zone (-5)"), 1u);
  KT_EXPECT_EQ(t, tz->temperature, 89999);  // a failed read keeps the temperature
  thermal_zone_device_unregister(tz);
}

// ---- sysfs files ----

void t_zone_files(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  // The second trip is hot and not critical, so the files show two different types.
  fake_zone z = {.temp = 42000, .read_error = 0, .trend = -1, .trip_count = 2,
                 .types = {THERMAL_TRIP_ACTIVE, THERMAL_TRIP_HOT}, .temps = {60000, 80000}};
  struct thermal_zone_device *tz = new_zone("kt-files", &z);
  KT_ASSERT_TRUE(t, tz);
  char buf[128];
  // The list of policies has a space after each name, the last included.
  struct {
    const char *file, *text;
  } const reads[] = {
      {"type", "kt-files\n"},           {"temp", "42000\n"},
      {"mode", "enabled\n"},            {"policy", "step_wise\n"},
      {"available_policies", "step_wise \n"}, {"trip_point_0_type", "active\n"},
      {"trip_point_1_type", "hot\n"},   {"trip_point_1_temp", "80000\n"},
      {"passive", "0\n"},
  };
  for (auto &r : reads) {
    read_file(zone_file(tz, r.file), buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, r.text);
  }
  // A result above 0 is the number of bytes taken. "disabledXYZ" passes because only its beginning
  // is compared, and all 11 bytes count. The policy name may have blanks and a newline around it.
  // A forced passive temperature of 500 is refused, but 0 is accepted. The slope fails with -EIO
  // because new_zone registers without a configuration.
  struct {
    const char *file, *text;
    ssize_t result;
  } const writes[] = {
      {"mode", "disabledXYZ", 11}, {"mode", "off", -EINVAL},       {"mode", "enabled\n", 8},
      {"passive", "500", -EINVAL}, {"passive", "0", 1},            {"passive", "x", -EINVAL},
      {"policy", "nothing", -EINVAL}, {"policy", " step_wise\n", 11}, {"slope", "3", -EIO},
  };
  // The rows run in order on one zone: the mode is disabled by the first and enabled again by the
  // third.
  for (auto &w : writes) KT_EXPECT_EQ(t, write_file(zone_file(tz, w.file), w.text), w.result);
  // fz_ops has no callback for the hysteresis, and the zone gets no file for it.
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "trip_point_0_hyst"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  thermal_zone_device_unregister(tz);

  // A zone with a passive trip has no "passive" file.
  z.types[0] = THERMAL_TRIP_PASSIVE;
  // The zone is registered anew, since the trip types are looked at then to decide on the file.
  tz = new_zone("kt-files", &z);
  KT_ASSERT_TRUE(t, tz);
  KT_EXPECT_EQ(t, read_file(zone_file(tz, "passive"), buf, sizeof(buf)), (ssize_t)-ENOENT);
  thermal_zone_device_unregister(tz);
}

void t_cooling_files(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  fake_cdev f = {3, 1, 0};
  // A null type is accepted and reads as an empty line.
  struct thermal_cooling_device *cdev = thermal_cooling_device_register(nullptr, &f, &fc_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(cdev));
  char path[80], buf[32];
  // The returned path points into the one buffer above, so each call replaces the previous name.
  auto file = [&](const char *name) {
    snprintf(path, sizeof(path), "/kt-sys/class/thermal/cooling_device%d/%s", cdev->id, name);
    return path;
  };
  read_file(file("type"), buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "\n");
  read_file(file("max_state"), buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "3\n");
  read_file(file("cur_state"), buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "1\n");
  // Neither a negative number nor a word reaches the device.
  KT_EXPECT_EQ(t, write_file(file("cur_state"), "-1"), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, write_file(file("cur_state"), "two"), (ssize_t)-EINVAL);
  // The trailing newline is accepted and counted, hence 2.
  KT_EXPECT_EQ(t, write_file(file("cur_state"), "2\n"), 2);
  KT_EXPECT_EQ(t, f.cur, 2ul);
  thermal_cooling_device_unregister(cdev);
}

// ---- the hwmon bridge ----

// The hwmon directory named `name`, or null.
const char *hwmon_dir(const char *name) {
  static char path[64];
  char buf[32], want[32];
  snprintf(want, sizeof(want), "%s\n", name);
  // Numbers depend on which hwmon devices are registered already and can have gaps, so the scan
  // goes on past a file that can't be opened. Only the first 32 numbers are tried.
  for (int i = 0; i < 32; i++) {
    snprintf(path, sizeof(path), "/kt-sys/class/hwmon/hwmon%d/name", i);
    // The newline is part of the comparison, so a name that is only the beginning of another
    // doesn't match.
    if (read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want)) {
      // Built again without "/name". The buffer is static, so the result holds until the next
      // call.
      snprintf(path, sizeof(path), "/kt-sys/class/hwmon/hwmon%d", i);
      return path;
    }
  }
  return nullptr;
}

// Returns -ENOENT both when no hwmon device has the name and when the device lacks the file.
ssize_t hwmon_read(const char *name, const char *file, char *buf, size_t n) {
  const char *dir = hwmon_dir(name);
  if (!dir) return -ENOENT;
  char path[96];
  snprintf(path, sizeof(path), "%s/%s", dir, file);
  return read_file(path, buf, n);
}

void t_hwmon_bridge(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  fake_zone z1 = {.temp = 41000, .read_error = 0, .trend = -1, .trip_count = 0, .types = {}, .temps = {}};
  fake_zone z2 = z1, z3 = z1;
  z2.temp = 42000;
  z3.temp = 43000;
  // Zones of the same type share one hwmon device, where each has its own number: a gets temp1 and
  // b temp2.
  struct thermal_zone_device *a = new_zone("kt_acpitz", &z1), *b = new_zone("kt_acpitz", &z2);
  KT_ASSERT_TRUE(t, a && b);
  char buf[32];
  hwmon_read("kt_acpitz", "temp1_input", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "41000\n");
  hwmon_read("kt_acpitz", "temp2_input", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "42000\n");
  // The zones have no trips; the value comes from fz_crit.
  hwmon_read("kt_acpitz", "temp2_crit", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "95000\n");
  thermal_zone_device_unregister(a);
  KT_EXPECT_EQ(t, hwmon_read("kt_acpitz", "temp1_input", buf, sizeof(buf)), (ssize_t)-ENOENT);
  // The shared device stays while b uses it, and b's files keep their number.
  KT_EXPECT_GT(t, hwmon_read("kt_acpitz", "temp2_input", buf, sizeof(buf)), 0);
  struct thermal_zone_device *c = new_zone("kt_acpitz", &z3);
  KT_ASSERT_TRUE(t, c);
  // The new zone gets number 3, and the 1 that zone a gave up is not used again.
  hwmon_read("kt_acpitz", "temp3_input", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "43000\n");
  thermal_zone_device_unregister(b);
  thermal_zone_device_unregister(c);
  KT_EXPECT_TRUE(t, hwmon_dir("kt_acpitz") == nullptr);  // the last zone took the device along

  struct thermal_zone_device *h = new_zone("kt-cpu-thermal", &z1);
  KT_ASSERT_TRUE(t, h);
  // The hwmon name has underscores where the zone's type has dashes.
  KT_EXPECT_TRUE(t, hwmon_dir("kt_cpu_thermal") != nullptr);
  thermal_zone_device_unregister(h);
}

// A zone's crit file goes with it even when its critical temperature can no
// longer be read, while other zones keep the hwmon device.
void t_hwmon_crit_removed(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  fake_zone z1 = {.temp = 41000, .read_error = 0, .trend = -1, .trip_count = 0, .types = {}, .temps = {}};
  fake_zone z2 = z1;
  struct thermal_zone_device *a = new_zone("kt_crit", &z1), *b = new_zone("kt_crit", &z2);
  KT_ASSERT_TRUE(t, a && b);
  const char *dir = hwmon_dir("kt_crit");
  KT_ASSERT_TRUE(t, dir);
  char path[96];
  // Copied into a buffer of its own, so the same path can be opened again after the zone has gone.
  snprintf(path, sizeof(path), "%s/temp2_crit", dir);
  // The file has to exist first, or the -ENOENT further down would prove nothing.
  struct file *f = filp_open(path, O_RDONLY, 0);
  KT_EXPECT_TRUE(t, !IS_ERR(f));
  if (!IS_ERR(f)) fput(f);
  // From here on the critical temperature can't be read, so a removal that asked for it again
  // would leave the file behind.
  z2.crit_error = -EIO;
  thermal_zone_device_unregister(b);
  f = filp_open(path, O_RDONLY, 0);
  KT_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, (long)-ENOENT);
  if (!IS_ERR(f)) fput(f);
  // Zone a stayed until now to keep the hwmon directory, so the missing file was not just a
  // missing directory.
  thermal_zone_device_unregister(a);
}

// ---- policies ----

int kt_throttles;
// Only counts its calls and touches no cooling device, so the count tells whether the zone runs
// this policy.
int kt_throttle(struct thermal_zone_device *, int) {
  kt_throttles++;
  return 0;
}

// A zone whose configuration names a policy not yet registered gets it once
// it registers; until then, and after it goes, the default's steps apply.
void t_policies(struct ktest *t) {
  KT_ASSERT_TRUE(t, sysfs_ready());
  // The two names differ only in case, so the second can't be registered beside the first.
  static struct thermal_policy kt_policy = {"kt_policy", nullptr, nullptr, kt_throttle, {}};
  static struct thermal_policy twin = {"KT_POLICY", nullptr, nullptr, kt_throttle, {}};
  // The zone works on this structure itself: a write to its "k_po" file shows up here further
  // down.
  static struct thermal_zone_config config = {};
  strscpy(config.policy_name, "kt_policy", sizeof(config.policy_name));
  config.slope = 7;
  fake_zone z = {.temp = 70000, .read_error = 0, .trend = -1, .trip_count = 1, .types = {THERMAL_TRIP_ACTIVE},
                 .temps = {60000}};
  // Registered directly, so the zone is not yet enabled and no throttle call happens before the
  // count is reset.
  struct thermal_zone_device *tz = thermal_zone_device_register("kt-policy", 1, 0, &z, &fz_ops, &config, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tz));
  KT_EXPECT_TRUE(t, tz->policy == nullptr);
  KT_EXPECT_EQ(t, thermal_zone_get_slope(tz), 7);
  KT_EXPECT_EQ(t, thermal_zone_get_offset(nullptr), 0);
  // Registering the policy hands it to the waiting zone at once, with no update in between.
  KT_EXPECT_EQ(t, thermal_register_policy(&kt_policy), 0);
  KT_EXPECT_TRUE(t, tz->policy == &kt_policy);
  KT_EXPECT_EQ(t, thermal_register_policy(&twin), -EBUSY);
  char buf[64];
  read_file(zone_file(tz, "available_policies"), buf, sizeof(buf));
  // The policy registered later is listed first.
  KT_EXPECT_STREQ(t, buf, "kt_policy step_wise \n");
  kt_throttles = 0;
  thermal_zone_device_enable(tz);
  // One trip, evaluated once on enabling, makes one call.
  KT_EXPECT_EQ(t, kt_throttles, 1);
  KT_EXPECT_EQ(t, write_file(zone_file(tz, "policy"), "step_wise"), 9);
  read_file(zone_file(tz, "policy"), buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "step_wise\n");
  // The name is matched without regard to case and without the newline, which still counts among
  // the 10 bytes.
  KT_EXPECT_EQ(t, write_file(zone_file(tz, "policy"), "KT_Policy\n"), 10);
  KT_EXPECT_TRUE(t, tz->policy == &kt_policy);
  read_file(zone_file(tz, "slope"), buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "7\n");
  // The sustainable power can't be negative, but k_po can: "-12" is taken with its 3 bytes.
  KT_EXPECT_EQ(t, write_file(zone_file(tz, "sustainable_power"), "-1"), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, write_file(zone_file(tz, "k_po"), "-12"), 3);
  KT_EXPECT_EQ(t, config.k_po, -12);
  // Unregistering takes the policy away from the zone, which goes back to having none of its own.
  thermal_unregister_policy(&kt_policy);
  KT_EXPECT_TRUE(t, tz->policy == nullptr);
  read_file(zone_file(tz, "available_policies"), buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "step_wise \n");
  thermal_zone_device_unregister(tz);
}

// A poll delay over a second ends on a whole second, early after boot as
// much as once the uptime has passed the delay's own value; up to a second
// it is taken as it is.  The tick is held off while the clock is faked.
void t_poll_delay(struct ktest *t) {
  // None of these offsets is picked to lie on a whole second, so the delay has something to round.
  static const unsigned long uptimes[] = {INITIAL_JIFFIES + 1030, INITIAL_JIFFIES + 400 * HZ + 30,
                                          INITIAL_JIFFIES + 3000 * HZ + 99};
  unsigned long flags;
  local_irq_save(flags);
  unsigned long saved = jiffies;
  for (unsigned long now : uptimes) {
    jiffies = now;
    unsigned long d = thermal_poll_delay(1500);
    // The time of expiry is what gets rounded, not the delay: now + d must be a multiple of HZ.
    KT_EXPECT_EQ(t, (now + d) % HZ, 0ul);
    KT_EXPECT_GT(t, d, (unsigned long)HZ);
    // These bounds leave room for rounding 1.5 s down by less than a quarter of a second or up by
    // at most three quarters, so between 1.25 and 2.25 s.
    KT_EXPECT_LE(t, d, 2ul * HZ + HZ / 4);
    KT_EXPECT_EQ(t, thermal_poll_delay(250), (unsigned long)HZ / 4);
    // Exactly one second still counts as short and is not rounded.
    KT_EXPECT_EQ(t, thermal_poll_delay(1000), (unsigned long)HZ);
  }
  // The real clock is put back before interrupts are, so no timer code runs on the faked one.
  jiffies = saved;
  local_irq_restore(flags);
}

// Modules reach the zone, cooling-device and hwmon bridge calls.
void t_exports(struct ktest *t) {
  // A call is checked only if it is listed here, so a newly exported one needs its own entry.
  static const struct ktest_export thermal_exports[] = {
      KTEST_EXPORT(thermal_zone_device_register),
      KTEST_EXPORT(thermal_zone_device_unregister),
      KTEST_EXPORT(thermal_zone_device_enable),
      KTEST_EXPORT(thermal_zone_device_disable),
      KTEST_EXPORT(thermal_zone_device_update),
      KTEST_EXPORT(thermal_notify_framework),
      KTEST_EXPORT(thermal_cooling_device_register),
      KTEST_EXPORT(thermal_of_cooling_device_register),
      KTEST_EXPORT(devm_thermal_of_cooling_device_register),
      KTEST_EXPORT(thermal_cooling_device_unregister),
      KTEST_EXPORT(thermal_zone_bind_cooling_device),
      KTEST_EXPORT(thermal_zone_unbind_cooling_device),
      KTEST_EXPORT(thermal_zone_get_temp),
      KTEST_EXPORT(thermal_zone_get_zone_by_name),
      KTEST_EXPORT(get_tz_trend),
      KTEST_EXPORT(get_thermal_instance),
      KTEST_EXPORT(thermal_cdev_update),
      KTEST_EXPORT(thermal_zone_get_slope),
      KTEST_EXPORT(thermal_zone_get_offset),
      KTEST_EXPORT(thermal_add_hwmon_sysfs),
      KTEST_EXPORT(devm_thermal_add_hwmon_sysfs),
      KTEST_EXPORT(thermal_remove_hwmon_sysfs),
  };
  ktest_expect_exported(t, thermal_exports);
}

// The suite runs what this table names; a test function without an entry is never called.
const struct ktest_case cases[] = {
    KTEST_CASE(t_register_checks), KTEST_CASE(t_zero_trip_disabled), KTEST_CASE(t_zone_by_name),
    KTEST_CASE(t_bindings),        KTEST_CASE(t_bind_by_type),
    KTEST_CASE(t_unregister_unbinds), KTEST_CASE(t_step_wise_steps), KTEST_CASE(t_passive_polling),
    KTEST_CASE(t_unbind_passive),
    KTEST_CASE(t_two_zones),       KTEST_CASE(t_critical_and_reads), KTEST_CASE(t_zone_files),
    KTEST_CASE(t_cooling_files),   KTEST_CASE(t_hwmon_bridge),       KTEST_CASE(t_hwmon_crit_removed),
    KTEST_CASE(t_policies),
    KTEST_CASE(t_poll_delay),
    KTEST_CASE(t_exports),
};

} // namespace

KTEST_SUITE(thermal, cases);
