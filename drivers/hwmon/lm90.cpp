// The lm90 family of SMBus temperature sensors: one local and one or two
// remote (diode) channels. Chips are detected by their identification
// registers, run at 500 ms, and their readings and limits are cached and
// published through the hwmon class as temp1 (local), temp2 (remote) and,
// on max6696, temp3 (second remote).
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/hwmon.h"
#include "nolvo/i2c.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// Drives one sensor chip per I2C client, from detection through probe to the class hooks.
// Detection reads identification registers and names the chip; probe turns that name into a kind,
// and the kind's row in kind_params supplies the flags that steer the register code. Reads and
// writes from the class enter through two hooks that take update_lock, refresh the cache if it is
// stale and then use cached raw values, converting between register formats and millidegrees. The
// interrupt and alert paths read the status registers directly and log what they find. The chip's
// original rate and configuration are saved before the first change and put back by a
// device-managed action.
enum lm90_kind : int {
  lm90, adm1032, lm99, lm86, max6657, max6659, adt7461, max6680,
  max6646, w83l771, max6696, sa56004, g781, tmp451, tmp461, max6654,
};

// Registers.
constexpr u8 LM90_REG_R_LOCAL_TEMP = 0x00, LM90_REG_R_REMOTE_TEMPH = 0x01, LM90_REG_R_STATUS = 0x02,
             LM90_REG_R_CONFIG1 = 0x03, LM90_REG_R_CONVRATE = 0x04, LM90_REG_R_LOCAL_HIGH = 0x05,
             LM90_REG_R_LOCAL_LOW = 0x06, LM90_REG_R_REMOTE_HIGHH = 0x07, LM90_REG_R_REMOTE_LOWH = 0x08,
             LM90_REG_W_CONFIG1 = 0x09, LM90_REG_W_CONVRATE = 0x0A, LM90_REG_W_LOCAL_HIGH = 0x0B,
             LM90_REG_W_LOCAL_LOW = 0x0C, LM90_REG_W_REMOTE_HIGHH = 0x0D, LM90_REG_W_REMOTE_LOWH = 0x0E,
             LM90_REG_R_REMOTE_TEMPL = 0x10, LM90_REG_REMOTE_OFFSH = 0x11, LM90_REG_REMOTE_OFFSL = 0x12,
             LM90_REG_REMOTE_HIGHL = 0x13, LM90_REG_REMOTE_LOWL = 0x14, LM90_REG_REMOTE_EMERG = 0x16,
             LM90_REG_LOCAL_EMERG = 0x17, LM90_REG_REMOTE_CRIT = 0x19, LM90_REG_LOCAL_CRIT = 0x20,
             LM90_REG_TCRIT_HYST = 0x21, MAX6696_REG_R_STATUS2 = 0x12, LM90_REG_R_CONFIG2 = 0xBF,
             LM90_REG_R_MAN_ID = 0xFE, LM90_REG_R_CHIP_ID = 0xFF;

// Configuration bits.
constexpr u8 CFG_ALERT_MASK = 0x80, CFG_STOP = 0x40, CFG_REMOTE2 = 0x08, CFG_EXT_RANGE = 0x04;

// Bit values that the hexadecimal flags in kind_params are built from: 0x40a is CRIT,
// REMOTE_LIMIT_LOW and OFFSET. LM90_F_EXT_MODE appears in no table row; lm90_init_client sets it
// when the chip is found running in its extended range.
constexpr u32 LM90_F_EXT_MODE = 0x001, LM90_F_OFFSET = 0x002, LM90_F_REMOTE_LIMIT_LOW = 0x008,
              LM90_F_EMERGENCY = 0x010, LM90_F_EMERGENCY_ALARM = 0x020, LM90_F_TEMP3 = 0x040,
              LM90_F_BROKEN_ALERT = 0x080, LM90_F_EXTENDED_RANGE = 0x100, LM90_F_PAUSE_FOR_CONFIG = 0x200,
              LM90_F_CRIT = 0x400, LM90_F_CRIT_ALARM_SWAP = 0x800;

// What sets one kind apart from another; probe copies the row into lm90_state.
struct lm90_kind_params {
  u32 flags;
  // Bits of the combined alarms word that count as a cause of ALERT#. 0x7c covers bits 2 to 6, so
  // bits 0 and 1 don't hold the alert masked; 0x1c7c adds bits 10 to 12, which come from the
  // second status register.
  u16 alert_alarms;
  // Highest value the driver puts in the rate register when setting an interval; each step up
  // halves the conversion period.
  u8 max_convrate;
  // Register with the low byte of the local temperature, or 0 where the local reading is a single
  // byte.
  u8 reg_local_ext;
};

// By kind, in the order of lm90_kind.
const struct lm90_kind_params kind_params[] = {
    {0x40a, 0x7b, 9, 0},       // lm90
    {0x48a, 0x7c, 10, 0},      // adm1032
    {0x40a, 0x7b, 9, 0},       // lm99
    {0x40a, 0x7b, 9, 0},       // lm86
    {0x600, 0x7c, 8, 0x11},    // max6657
    {0x410, 0x7c, 8, 0x11},    // max6659
    {0x58a, 0x7c, 10, 0},      // adt7461
    {0xc82, 0x7c, 7, 0},       // max6680
    {0x480, 0x7c, 6, 0x11},    // max6646
    {0x40a, 0x7c, 8, 0},       // w83l771
    {0x470, 0x1c7c, 6, 0x11},  // max6696
    {0x40a, 0x7b, 9, 0x22},    // sa56004
    {0x48a, 0x7c, 7, 0},       // g781
    {0x58a, 0x7c, 9, 0x15},    // tmp451
    {0x58a, 0x7c, 9, 0x15},    // tmp461
    {0x080, 0x7c, 7, 0x11},    // max6654
};
// The table is indexed by kind, so a kind added without a row stops the build instead of reading
// past the end.
static_assert(ARRAY_SIZE(kind_params) == max6654 + 1);

// Maps part names to kinds, several names sharing one kind where the driver treats the parts
// alike. Every name the detect functions return has an entry here, because probe looks the client
// up in this table to find its kind. lm89 maps to lm86, not to lm99, so it doesn't get the 16
// degree shift.
const struct i2c_device_id_entry lm90_ids[] = {
    {"adm1032", adm1032}, {"adt7461", adt7461}, {"adt7461a", adt7461}, {"g781", g781},
    {"lm90", lm90},       {"lm86", lm86},       {"lm89", lm86},         {"lm99", lm99},
    {"max6646", max6646}, {"max6647", max6646}, {"max6649", max6646},   {"max6654", max6654},
    {"max6657", max6657}, {"max6658", max6657}, {"max6659", max6659},   {"max6680", max6680},
    {"max6681", max6680}, {"max6695", max6696}, {"max6696", max6696},   {"nct1008", adt7461},
    {"w83l771", w83l771}, {"sa56004", sa56004}, {"tmp451", tmp451},     {"tmp461", tmp461},
    {"", 0},
};

// Slots of the raw values.
enum { LOCAL_LOW, LOCAL_HIGH, LOCAL_CRIT, REMOTE_CRIT, LOCAL_EMERG, REMOTE_EMERG, REMOTE2_CRIT, REMOTE2_EMERG };
// Slots of temp11, whose values are 16 bits with the whole degrees in the high byte. The order
// matters: slots up to REMOTE_HIGH get the lm99 shift, and on max6696 slots above it are written
// with the second channel selected. The temp8 slots have a similar split at REMOTE2_CRIT.
enum { REMOTE_TEMP, REMOTE_LOW, REMOTE_HIGH, REMOTE_OFFSET, LOCAL_TEMP, REMOTE2_TEMP, REMOTE2_LOW, REMOTE2_HIGH };

// Indexed by temp8 slot. The last two entries repeat the registers of the first remote channel,
// since CFG_REMOTE2 in the configuration decides which channel those addresses reach.
const u8 temp8_write_reg[8] = {LM90_REG_W_LOCAL_LOW, LM90_REG_W_LOCAL_HIGH, LM90_REG_LOCAL_CRIT,
                               LM90_REG_REMOTE_CRIT, LM90_REG_LOCAL_EMERG,  LM90_REG_REMOTE_EMERG,
                               LM90_REG_REMOTE_CRIT, LM90_REG_REMOTE_EMERG};
// Indexed by temp11 slot. The zero rows are measured temperatures, which have no register to
// write.
const struct {
  u8 high, low;
} temp11_write_reg[8] = {
    {0, 0},
    {LM90_REG_W_REMOTE_LOWH, LM90_REG_REMOTE_LOWL},
    {LM90_REG_W_REMOTE_HIGHH, LM90_REG_REMOTE_HIGHL},
    {LM90_REG_REMOTE_OFFSH, LM90_REG_REMOTE_OFFSL},
    {0, 0},
    {0, 0},
    {LM90_REG_W_REMOTE_LOWH, LM90_REG_REMOTE_LOWL},
    {LM90_REG_W_REMOTE_HIGHH, LM90_REG_REMOTE_HIGHL},
};

// Per channel: slots and alarm bits.
const u8 input_slot[3] = {LOCAL_TEMP, REMOTE_TEMP, REMOTE2_TEMP};
const u8 min_slot[3] = {LOCAL_LOW, REMOTE_LOW, REMOTE2_LOW};
const u8 max_slot[3] = {LOCAL_HIGH, REMOTE_HIGH, REMOTE2_HIGH};
const u8 crit_slot[3] = {LOCAL_CRIT, REMOTE_CRIT, REMOTE2_CRIT};
const u8 emerg_slot[3] = {LOCAL_EMERG, REMOTE_EMERG, REMOTE2_EMERG};
// Bit positions in the alarms word: bits 0 to 6 come from the first status register and bits 8 to
// 15 from the second one on max6696. Bit 11, for example, is bit 3 of the second register.
const u8 min_alarm_bit[3] = {5, 3, 11};
const u8 max_alarm_bit[3] = {6, 4, 12};
const u8 crit_alarm_bit[3] = {0, 1, 9};
// Used for kinds with LM90_F_CRIT_ALARM_SWAP, where the local and remote critical bits trade
// places.
const u8 crit_alarm_bit_swapped[3] = {1, 0, 9};
const u8 emerg_alarm_bit[3] = {15, 13, 14};
// The local channel has no diode to fail; its entry is a filler, and the read hook returns 0 for
// it without looking at the bit.
const u8 fault_bit[3] = {0, 2, 10};

// Per-client state, allocated zeroed at probe. It holds pointers into itself (chip to info, info
// to temp_info, temp_info to temp_config), so it must not be copied or moved once probe has filled
// it.
struct lm90_state {
  struct i2c_client *client;
  // One attribute mask per channel, ended by a zero. With at most three channels in use, the last
  // entry stays zero from the allocation.
  u32 temp_config[4];
  struct hwmon_channel_info temp_info;
  const struct hwmon_channel_info *info[3];
  struct hwmon_chip_info chip;
  // Taken by the read and write hooks around the refresh and everything they then do with the
  // cache and the chip.
  struct mutex update_lock;
  // False until the first full refresh succeeds, and again after a refresh that failed part way;
  // while false, the next refresh also rereads the limits.
  bool valid;
  unsigned long last_updated;
  int kind;
  u32 flags;
  u16 alert_alarms;
  u8 max_convrate;
  u8 reg_local_ext;
  // Conversion period in milliseconds that the chosen rate really gives, which is also the
  // lifetime of cached readings.
  unsigned int update_interval;
  // config mirrors the last configuration value read or successfully written, so bits can be
  // changed without reading the chip. The other two keep what was found at probe, for
  // lm90_restore_config.
  u8 config, config_orig, convrate_orig;
  // Raw register bytes. The type is signed, but in extended mode and on max6646 the conversions
  // treat them as unsigned.
  s8 temp8[8];
  s16 temp11[8];
  // Whole degrees below the limit, one value shared by the critical and emergency limits of every
  // channel.
  u8 temp_hyst;
  u16 alarms;
};

const u32 chip_config[] = {HWMON_C_REGISTER_TZ | HWMON_C_UPDATE_INTERVAL | HWMON_C_ALARMS, 0};
const struct hwmon_channel_info chip_info = {hwmon_chip, chip_config};

// ---- register access ------------------------------------------------------------------------------

int lm90_read_register(struct i2c_client *client, u8 reg) {
  // With PEC on, the read is split into a byte write that names the register and a byte read that
  // fetches it, so the adapter needs the plain byte transfers as well.
  if (client->flags & I2C_CF_PEC) {
    // The register number goes out without PEC; the byte comes back with it.
    int err = i2c_smbus_xfer(client->adapter, client->address, (unsigned short)(client->flags & ~I2C_CF_PEC),
                             SMBUS_WRITE, reg, SMBUS_PROTO_BYTE, nullptr);
    if (err < 0) return err;
    return i2c_smbus_read_byte(client);
  }
  return i2c_smbus_read_byte_data(client, reg);
}

// Reads a 16-bit value from two registers that the chip may update in between. Reading the high
// byte again shows whether that happened: if it goes from 0x19 to 0x1a, a low byte read in between
// could belong to either value, so it is fetched again to go with 0x1a.
int lm90_read_pair(struct i2c_client *client, u8 regh, u8 regl) {
  int oldh = lm90_read_register(client, regh);
  if (oldh < 0) return oldh;
  int l = lm90_read_register(client, regl);
  if (l < 0) return l;
  int newh = lm90_read_register(client, regh);
  if (newh < 0) return newh;
  if (oldh != newh) {
    // The low byte may belong to the other conversion.
    l = lm90_read_register(client, regl);
    if (l < 0) return l;
  }
  // Both bytes are 0 to 255, so a good result is 0 to 0xffff and a negative one is always an
  // error. Callers must test the sign before narrowing to s16, where 0xff00 becomes a negative
  // temperature.
  return newh << 8 | l;
}

// Changes the mirror only when the write succeeded, so that later bit changes start from what the
// chip holds.
int lm90_write_config(struct lm90_state *data, u8 config) {
  int err = i2c_smbus_write_byte_data(data->client, LM90_REG_W_CONFIG1, config);
  if (err >= 0) data->config = config;
  return err;
}

// Selects (or deselects) the second remote channel on max6696.
int lm90_select_remote2(struct lm90_state *data, bool second) {
  // Other kinds have no second remote channel, so callers may use this without checking the kind.
  if (data->kind != max6696) return 0;
  u8 config = (u8)((data->config & ~CFG_REMOTE2) | (second ? CFG_REMOTE2 : 0));
  // Skips the bus write when the wanted channel is already selected.
  if (config == data->config) return 0;
  return lm90_write_config(data, config);
}

// Writes the conversion rate. Kinds with LM90_F_PAUSE_FOR_CONFIG are stopped around the write,
// then given their earlier configuration back; a chip that is already stopped is left stopped.
int lm90_write_rate(struct lm90_state *data, u8 value) {
  u8 saved = data->config;
  bool paused = false;
  if ((data->flags & LM90_F_PAUSE_FOR_CONFIG) && !(data->config & CFG_STOP)) {
    int err = lm90_write_config(data, (u8)(data->config | CFG_STOP));
    if (err < 0) return err;
    paused = true;
  }
  int ret = i2c_smbus_write_byte_data(data->client, LM90_REG_W_CONVRATE, value);
  // Runs even when the rate write failed, since otherwise the chip would stay stopped.
  if (paused) lm90_write_config(data, saved);
  return ret;
}

// Picks the first rate whose period isn't much longer than asked. Periods are in 1/64 ms, starting
// at 1024000 (16 s) and halving; the test at three quarters of the period is the midpoint to the
// next one. For 500 ms, 500 * 64 = 32000 fails against 48000 at i = 4 and passes against 24000 at
// i = 5, giving 500 ms exactly. Requests shorter than the chip can do end at max_convrate.
int lm90_set_update_interval(struct lm90_state *data, unsigned int interval) {
  unsigned int i = 0;
  if (data->max_convrate) {
    for (i = 0; i < data->max_convrate; i++)
      if (interval * 64 >= (1024000u >> i) * 3 / 4) break;
  }
  int err = lm90_write_rate(data, (u8)i);
  // Converts back from 1/64 ms with rounding: at i = 9 the period is 2000, and (2000 + 32) >> 6
  // gives 31 ms.
  data->update_interval = ((1024000u >> i) + 32) >> 6;
  return err;
}

// ---- the cache ------------------------------------------------------------------------------------

int lm90_update_limits(struct lm90_state *data) {
  struct i2c_client *client = data->client;
  int val;
  // max6654 is the one kind without this flag, so its critical and hysteresis slots keep their
  // zeros.
  if (data->flags & LM90_F_CRIT) {
    if ((val = lm90_read_register(client, LM90_REG_LOCAL_CRIT)) < 0) return val;
    data->temp8[LOCAL_CRIT] = (s8)val;
    if ((val = lm90_read_register(client, LM90_REG_REMOTE_CRIT)) < 0) return val;
    data->temp8[REMOTE_CRIT] = (s8)val;
    if ((val = lm90_read_register(client, LM90_REG_TCRIT_HYST)) < 0) return val;
    data->temp_hyst = (u8)val;
  }
  if ((val = lm90_read_register(client, LM90_REG_R_REMOTE_LOWH)) < 0) return val;
  // The high byte is placed at the top, so the value has the same layout whether or not the chip
  // has a low limit byte.
  data->temp11[REMOTE_LOW] = (s16)(val << 8);
  if (data->flags & LM90_F_REMOTE_LIMIT_LOW) {
    if ((val = lm90_read_register(client, LM90_REG_REMOTE_LOWL)) < 0) return val;
    data->temp11[REMOTE_LOW] = (s16)(data->temp11[REMOTE_LOW] | val);
  }
  if ((val = lm90_read_register(client, LM90_REG_R_REMOTE_HIGHH)) < 0) return val;
  data->temp11[REMOTE_HIGH] = (s16)(val << 8);
  if (data->flags & LM90_F_REMOTE_LIMIT_LOW) {
    if ((val = lm90_read_register(client, LM90_REG_REMOTE_HIGHL)) < 0) return val;
    data->temp11[REMOTE_HIGH] = (s16)(data->temp11[REMOTE_HIGH] | val);
  }
  if (data->flags & LM90_F_OFFSET) {
    if ((val = lm90_read_pair(client, LM90_REG_REMOTE_OFFSH, LM90_REG_REMOTE_OFFSL)) < 0) return val;
    data->temp11[REMOTE_OFFSET] = (s16)val;
  }
  if (data->flags & LM90_F_EMERGENCY) {
    if ((val = lm90_read_register(client, LM90_REG_LOCAL_EMERG)) < 0) return val;
    data->temp8[LOCAL_EMERG] = (s8)val;
    if ((val = lm90_read_register(client, LM90_REG_REMOTE_EMERG)) < 0) return val;
    data->temp8[REMOTE_EMERG] = (s8)val;
  }
  // The steps are chained through val instead of returning at once, because the first remote
  // channel must be selected again whatever failed. val keeps the first error, which skips the
  // remaining reads and is returned after the deselect.
  if (data->kind == max6696) {
    val = lm90_select_remote2(data, true);
    if (val >= 0 && (val = lm90_read_register(client, LM90_REG_REMOTE_CRIT)) >= 0) {
      data->temp8[REMOTE2_CRIT] = (s8)val;
      val = lm90_read_register(client, LM90_REG_REMOTE_EMERG);
    }
    if (val >= 0) {
      data->temp8[REMOTE2_EMERG] = (s8)val;
      val = lm90_read_register(client, LM90_REG_R_REMOTE_LOWH);
    }
    if (val >= 0) {
      data->temp11[REMOTE2_LOW] = (s16)(val << 8);
      val = lm90_read_register(client, LM90_REG_R_REMOTE_HIGHH);
    }
    if (val >= 0) data->temp11[REMOTE2_HIGH] = (s16)(val << 8);
    lm90_select_remote2(data, false);
    if (val < 0) return val;
  }
  return 0;
}

// Brings the cache up to date, or does nothing if the readings are younger than one update
// interval. The hooks call it with update_lock held.
int lm90_refresh(struct lm90_state *data) {
  struct i2c_client *client = data->client;
  int val;
  if (!data->valid) {
    val = lm90_update_limits(data);
    if (val < 0) return val;
  }
  unsigned long next = data->last_updated + __msecs_to_jiffies(data->update_interval);
  // The validity test is needed besides the time test: after a failure, or before the first
  // refresh, last_updated says nothing about the cached values.
  if (time_after(jiffies, next) || !data->valid) {
    // Cleared first so that a read failing half way leaves the cache marked invalid, and a mix of
    // old and new values isn't served later.
    data->valid = false;
    if ((val = lm90_read_register(client, LM90_REG_R_LOCAL_LOW)) < 0) return val;
    data->temp8[LOCAL_LOW] = (s8)val;
    if ((val = lm90_read_register(client, LM90_REG_R_LOCAL_HIGH)) < 0) return val;
    data->temp8[LOCAL_HIGH] = (s8)val;
    // Both branches give the same layout, degrees in the high byte: one reads a pair, the other
    // shifts a single byte up.
    if (data->reg_local_ext)
      val = lm90_read_pair(client, LM90_REG_R_LOCAL_TEMP, data->reg_local_ext);
    else if ((val = lm90_read_register(client, LM90_REG_R_LOCAL_TEMP)) >= 0)
      val <<= 8;
    if (val < 0) return val;
    data->temp11[LOCAL_TEMP] = (s16)val;
    if ((val = lm90_read_pair(client, LM90_REG_R_REMOTE_TEMPH, LM90_REG_R_REMOTE_TEMPL)) < 0) return val;
    data->temp11[REMOTE_TEMP] = (s16)val;
    if ((val = lm90_read_register(client, LM90_REG_R_STATUS)) < 0) return val;
    // Drops bit 7 of the status, which isn't an alarm here.
    data->alarms = (u16)(val & 0x7f);
    if (data->kind == max6696) {
      val = lm90_select_remote2(data, true);
      if (val >= 0) val = lm90_read_pair(client, LM90_REG_R_REMOTE_TEMPH, LM90_REG_R_REMOTE_TEMPL);
      if (val >= 0) data->temp11[REMOTE2_TEMP] = (s16)val;
      // Done before val is checked, so that the first remote channel is selected again even when
      // the read failed.
      int err = lm90_select_remote2(data, false);
      if (val < 0) return val;
      if (err < 0) return err;
      if ((val = lm90_read_register(client, MAX6696_REG_R_STATUS2)) < 0) return val;
      // The second status register lands in bits 8 to 15, where the bit tables expect it.
      data->alarms = (u16)(data->alarms | val << 8);
    }
    // Re-arm ALERT# once the alarms that raised it are gone.
    if (!(data->config_orig & CFG_ALERT_MASK) && !(data->alarms & data->alert_alarms) &&
        (data->config & CFG_ALERT_MASK))
      lm90_write_config(data, (u8)(data->config & ~CFG_ALERT_MASK));
    data->last_updated = jiffies;
    data->valid = true;
  }
  return 0;
}

// ---- conversions ----------------------------------------------------------------------------------

long temp_from_u8(struct lm90_state *data, s8 raw) {
  if (data->flags & LM90_F_EXT_MODE) return (long)(u8)raw * 1000 - 64000;
  if (data->kind == max6646) return (long)(u8)raw * 1000;
  return (long)raw * 1000;
}

// Converts the 16-bit layout to millidegrees. Normally a step is 32 raw units, or an eighth of a
// degree: 0x1920 is 6432, 6432 / 32 * 125 = 25125. In extended mode the step is 64 units, or a
// quarter, above an offset of 0x4000: 0x5940 gives 6464 / 64 * 250 = 25250.
long temp_from_u16(struct lm90_state *data, s16 raw) {
  if (data->kind == max6646) return (long)(u16)raw / 32 * 125;
  if (data->flags & LM90_F_EXT_MODE) return ((long)(u16)raw - 0x4000) / 64 * 250;
  return (long)raw / 32 * 125;
}

// Rounds to nearest with halves away from zero. C division cuts towards zero, so negatives need
// the half subtracted: -1500 by 1000 gives -2, while -1400 gives -1.
long round_div(long v, long d) { return v < 0 ? (v - d / 2) / d : (v + d / 2) / d; }

// The inverse of temp_from_u8, rounding to whole degrees and clamping to what the format can hold
// before any arithmetic, so extreme input can't overflow.
u8 temp_to_u8(struct lm90_state *data, long val) {
  if (data->flags & LM90_F_EXTENDED_RANGE) {
    if (data->flags & LM90_F_EXT_MODE) {
      if (val < -63999) return 0;
      if (val > 190999) return 255;
      // 64000 is the offset of the format and 500 the rounding: 25000 gives 89500 / 1000 = 89,
      // which temp_from_u8 turns back into 25000.
      return (u8)((val + 64500) / 1000);
    }
    // A chip that could use the extended range but isn't doing so takes 0 to 127 degrees, so
    // negative limits become 0.
    if (val <= 0) return 0;
    if (val > 126999) return 127;
    return (u8)((val + 500) / 1000);
  }
  if (data->kind == max6646) {
    if (val <= 0) return 0;
    if (val > 254999) return 255;
    return (u8)((val + 500) / 1000);
  }
  if (val < -127999) return (u8)(s8)-128;
  if (val > 126999) return 127;
  return (u8)(s8)round_div(val, 1000);
}

// The inverse of temp_from_u16 for limits. The resolution depends on the chip: quarter degrees on
// kinds with an extended range, eighths with a low limit byte, whole degrees otherwise.
u16 temp_to_u16(struct lm90_state *data, long val) {
  if (data->flags & LM90_F_EXTENDED_RANGE) {
    if (data->flags & LM90_F_EXT_MODE) {
      if (val < -63999) return 0;
      if (val > 191749) return 0xffc0;
      // Quarter degrees go into the top ten bits: 25250 gives 89375 / 250 = 357, and 357 << 6 is
      // 0x5940. The 125 in 64125 is half a step for rounding.
      return (u16)(((val + 64125) / 250) << 6);
    }
    if (val <= 0) return 0;
    if (val > 127749) return 0x7fc0;
    return (u16)(((val + 125) / 250) << 6);
  }
  if (data->kind == max6646) {
    if (val <= 0) return 0;
    if (val > 254999) return 0xff00;
    return (u16)(((val + 500) / 1000) << 8);
  }
  if (data->flags & LM90_F_REMOTE_LIMIT_LOW) {
    if (val < -127999) return 0x8000;
    if (val > 127874) return 0x7fe0;
    // 25125 gives 201 steps, and 201 * 32 = 0x1920. The upper clamp keeps the result at or below
    // 0x7fe0, the largest positive value.
    return (u16)(round_div(val, 125) * 32);
  }
  if (val < -127999) return 0x8000;
  if (val > 126999) return 0x7f00;
  return (u16)(round_div(val, 1000) * 256);
}

// The remote offset register is two's complement in every range mode: in
// eighths of a degree with 11-bit limits, whole degrees otherwise.
long offset_from_u16(s16 raw) { return (long)raw / 32 * 125; }

// Kept apart from temp_to_u16 because that function would shift the value by 64 degrees in
// extended mode and turn a negative offset into 0 in the normal mode of those chips.
u16 offset_to_u16(struct lm90_state *data, long val) {
  if (data->flags & LM90_F_REMOTE_LIMIT_LOW) {
    if (val < -127999) return 0x8000;
    if (val > 127874) return 0x7fe0;
    return (u16)(round_div(val, 125) * 32);
  }
  if (val < -127999) return 0x8000;
  if (val > 126999) return 0x7f00;
  return (u16)(round_div(val, 1000) * 256);
}

long read_temp8(struct lm90_state *data, int slot) {
  long t = temp_from_u8(data, data->temp8[slot]);
  // lm99 remote values are stored 16 degrees below the reported ones. Reads add the 16000 and
  // writes take it off, so a critical limit set to 85000 goes to the chip as 69 and reads back as
  // 85000.
  if (data->kind == lm99 && slot == REMOTE_CRIT) t += 16000;
  return t;
}

long read_temp11(struct lm90_state *data, int slot) {
  long t = temp_from_u16(data, data->temp11[slot]);
  // Covers the remote reading and its low and high limits. The offset is a difference between
  // temperatures, so it isn't shifted.
  if (data->kind == lm99 && slot <= REMOTE_HIGH) t += 16000;
  return t;
}

// Converts a limit, caches the raw value and writes it. The caller must have refreshed first, or
// the next refresh would be working from a cache that was never filled.
int write_temp8(struct lm90_state *data, int slot, long val) {
  if (data->kind == lm99 && slot == REMOTE_CRIT) val -= 16000;
  data->temp8[slot] = (s8)temp_to_u8(data, val);
  // Slots for the second remote channel share registers with the first, so the channel is switched
  // around the write and switched back even if the write fails.
  bool second = slot >= REMOTE2_CRIT;
  int err = second ? lm90_select_remote2(data, true) : 0;
  if (err >= 0) err = i2c_smbus_write_byte_data(data->client, temp8_write_reg[slot], (u8)data->temp8[slot]);
  if (second) lm90_select_remote2(data, false);
  return err;
}

int write_temp11(struct lm90_state *data, int slot, long val) {
  if (data->kind == lm99 && slot <= REMOTE_HIGH) val -= 16000;
  // The inner cast to u16 at the write below matters for negative values: the high byte is taken
  // from the unsigned bits, not from a sign-extended shift.
  data->temp11[slot] = (s16)(slot == REMOTE_OFFSET ? offset_to_u16(data, val) : temp_to_u16(data, val));
  bool second = data->kind == max6696 && slot > REMOTE_HIGH;
  int err = second ? lm90_select_remote2(data, true) : 0;
  if (err >= 0)
    err = i2c_smbus_write_byte_data(data->client, temp11_write_reg[slot].high, (u8)((u16)data->temp11[slot] >> 8));
  // Without a low limit byte the conversions leave the low eight bits zero or unused, so the high
  // byte is enough.
  if (err >= 0 && (data->flags & LM90_F_REMOTE_LIMIT_LOW))
    err = i2c_smbus_write_byte_data(data->client, temp11_write_reg[slot].low, (u8)data->temp11[slot]);
  if (second) lm90_select_remote2(data, false);
  return err;
}

// The user gives an absolute temperature, but the register holds a distance below the local
// critical limit. With a limit of 85000, writing 75000 stores 10. A value at or above the limit
// stores 0, and a distance above 30499 stores 31, the largest value used.
int write_hyst(struct lm90_state *data, long val) {
  long ref = temp_from_u8(data, data->temp8[LOCAL_CRIT]);
  long hyst = ref - val;
  u8 raw;
  if (hyst <= 0)
    raw = 0;
  else if (hyst > 30499)
    raw = 31;
  else
    raw = (u8)((hyst + 500) / 1000);
  data->temp_hyst = raw;
  return i2c_smbus_write_byte_data(data->client, LM90_REG_TCRIT_HYST, raw);
}

// ---- hwmon hooks ----------------------------------------------------------------------------------

u16 lm90_is_visible_hook(const void *, u32 type, u32 attr, int channel) {
  if (type == hwmon_chip) {
    if (attr == hwmon_chip_update_interval) return 0644;
    if (attr == hwmon_chip_alarms) return 0444;
    return 0;
  }
  if (type != hwmon_temp) return 0;
  switch (attr) {
    case hwmon_temp_input:
    case hwmon_temp_emergency_hyst:
    case hwmon_temp_min_alarm:
    case hwmon_temp_max_alarm:
    case hwmon_temp_crit_alarm:
    case hwmon_temp_emergency_alarm:
    case hwmon_temp_fault:
      return 0444;
    case hwmon_temp_min:
    case hwmon_temp_max:
    case hwmon_temp_crit:
    case hwmon_temp_emergency:
    case hwmon_temp_offset:
      return 0644;
    case hwmon_temp_crit_hyst:
      return channel == 0 ? 0644 : 0444;  // one hysteresis register for all
  }
  return 0;
}

// Refreshes the cache under the lock and answers from it, so a bus error shows up as a failed read
// rather than as an old value.
int lm90_read_hook(struct device *dev, u32 type, u32 attr, int channel, long *val) {
  struct lm90_state *data = (struct lm90_state *)dev_get_drvdata(dev);
  // The slot and bit tables have three entries, so this bound must hold before they are indexed.
  if (channel < 0 || channel > 2) return -EOPNOTSUPP;
  mutex_lock(&data->update_lock);
  int err = lm90_refresh(data);
  if (err < 0) {
    mutex_unlock(&data->update_lock);
    return err;
  }
  err = 0;
  if (type == hwmon_chip) {
    if (attr == hwmon_chip_update_interval)
      *val = data->update_interval;
    else if (attr == hwmon_chip_alarms)
      *val = data->alarms;
    else
      err = -EOPNOTSUPP;
  } else if (type == hwmon_temp) {
    const u8 *crit_bits = (data->flags & LM90_F_CRIT_ALARM_SWAP) ? crit_alarm_bit_swapped : crit_alarm_bit;
    switch (attr) {
      case hwmon_temp_input: *val = read_temp11(data, input_slot[channel]); break;
      // The local limits are single bytes in temp8, while the remote ones are in temp11.
      case hwmon_temp_min:
        *val = channel == 0 ? read_temp8(data, min_slot[0]) : read_temp11(data, min_slot[channel]);
        break;
      case hwmon_temp_max:
        *val = channel == 0 ? read_temp8(data, max_slot[0]) : read_temp11(data, max_slot[channel]);
        break;
      case hwmon_temp_crit: *val = read_temp8(data, crit_slot[channel]); break;
      case hwmon_temp_emergency: *val = read_temp8(data, emerg_slot[channel]); break;
      // The distance is subtracted from each channel's own limit, so writing the hysteresis on
      // channel 0 moves the value reported for every channel.
      case hwmon_temp_crit_hyst: *val = read_temp8(data, crit_slot[channel]) - data->temp_hyst * 1000; break;
      case hwmon_temp_emergency_hyst:
        *val = read_temp8(data, emerg_slot[channel]) - data->temp_hyst * 1000;
        break;
      case hwmon_temp_min_alarm: *val = (data->alarms >> min_alarm_bit[channel]) & 1; break;
      case hwmon_temp_max_alarm: *val = (data->alarms >> max_alarm_bit[channel]) & 1; break;
      case hwmon_temp_crit_alarm: *val = (data->alarms >> crit_bits[channel]) & 1; break;
      case hwmon_temp_emergency_alarm: *val = (data->alarms >> emerg_alarm_bit[channel]) & 1; break;
      case hwmon_temp_fault: *val = channel ? (data->alarms >> fault_bit[channel]) & 1 : 0; break;
      case hwmon_temp_offset: *val = offset_from_u16(data->temp11[REMOTE_OFFSET]); break;
      default: err = -EOPNOTSUPP;
    }
  } else {
    err = -EOPNOTSUPP;
  }
  mutex_unlock(&data->update_lock);
  return err;
}

// Refreshes before writing because the write functions rely on cached state: write_hyst needs the
// local critical limit, and the interval and channel changes build on the configuration mirror.
int lm90_write_hook(struct device *dev, u32 type, u32 attr, int channel, long val) {
  struct lm90_state *data = (struct lm90_state *)dev_get_drvdata(dev);
  if (channel < 0 || channel > 2) return -EOPNOTSUPP;
  mutex_lock(&data->update_lock);
  int err = lm90_refresh(data);
  if (err < 0) goto out;
  if (type == hwmon_chip && attr == hwmon_chip_update_interval) {
    // The upper bound keeps interval * 64 within 32 bits; 100000 already selects the slowest rate,
    // about 16 s.
    err = lm90_set_update_interval(data, (unsigned int)clamp(val, 0L, 100000L));
  } else if (type == hwmon_temp) {
    switch (attr) {
      case hwmon_temp_min:
        err = channel == 0 ? write_temp8(data, min_slot[0], val) : write_temp11(data, min_slot[channel], val);
        break;
      case hwmon_temp_max:
        err = channel == 0 ? write_temp8(data, max_slot[0], val) : write_temp11(data, max_slot[channel], val);
        break;
      case hwmon_temp_crit: err = write_temp8(data, crit_slot[channel], val); break;
      case hwmon_temp_emergency: err = write_temp8(data, emerg_slot[channel], val); break;
      case hwmon_temp_offset: err = write_temp11(data, REMOTE_OFFSET, val); break;
      case hwmon_temp_crit_hyst: err = write_hyst(data, val); break;
      default: err = -EOPNOTSUPP;
    }
  } else {
    err = -EOPNOTSUPP;
  }
out:
  mutex_unlock(&data->update_lock);
  // Positive results from the bus layer are turned into 0, so the class sees either success or a
  // negative error.
  return err < 0 ? err : 0;
}

const struct hwmon_ops lm90_ops = {
    .is_visible = lm90_is_visible_hook,
    .read = lm90_read_hook,
    .read_string = nullptr,
    .write = lm90_write_hook,
};

// ---- detection ------------------------------------------------------------------------------------

const char *detect_national(struct i2c_client *client, int chip_id, int config1, int config2, int convrate) {
  if ((config1 & 0x2a) || (config2 & 0xf8) || convrate > 9) return nullptr;
  u16 address = client->address;
  if (address != 0x4c && address != 0x4d) return nullptr;
  int family = chip_id & 0xf0;
  if (address == 0x4c && family == 0x20) return "lm90";
  if (address == 0x4c && family == 0x10) return "lm86";
  // lm99 is accepted at either address, whereas the two families above must be at 0x4c.
  if (family == 0x30) {
    dev_info(&client->adapter->dev, "Assuming LM99 chip at 0x%02x\n", address);
    dev_info(&client->adapter->dev, "If it is an LM89, instantiate it with the new_device sysfs interface\n");
    return "lm99";
  }
  return nullptr;
}

const char *detect_analog(struct i2c_client *client, int chip_id, int config1, int convrate,
                          struct i2c_board_record *record) {
  if (client->address != 0x4c && client->address != 0x4d) return nullptr;
  if ((chip_id & 0xf0) == 0x40 && !(config1 & 0x3f) && convrate <= 10) {
    // PEC reads in lm90_read_register use separate byte transfers, so PEC is requested only when
    // the adapter can do both.
    if (i2c_check_capabilities(client->adapter, I2C_CAP_READ_BYTE | I2C_CAP_WRITE_BYTE))
      record->flags |= I2C_CF_PEC;
    return "adm1032";
  }
  if (chip_id == 0x51 && !(config1 & 0x1b) && convrate <= 10) return "adt7461";
  if (chip_id == 0x57 && !(config1 & 0x1b) && convrate <= 10) return "adt7461a";
  return nullptr;
}

// These parts need more than an id, and the order of reads matters. The manufacturer id is read
// between two reads of register 0x16: a chip that has the register gives the same value twice,
// while one that answers unknown registers with the last value read gives two different ones.
const char *detect_maxim(struct i2c_client *client, int chip_id, int config1, int convrate) {
  int emerg = lm90_read_register(client, LM90_REG_REMOTE_EMERG);
  if (emerg < 0) return nullptr;
  int man_id = lm90_read_register(client, LM90_REG_R_MAN_ID);
  if (man_id < 0) return nullptr;
  int emerg2 = lm90_read_register(client, LM90_REG_REMOTE_EMERG);
  if (emerg2 < 0) return nullptr;
  int status2 = lm90_read_register(client, MAX6696_REG_R_STATUS2);
  if (status2 < 0) return nullptr;
  u16 address = client->address;
  // The max6657/8/9 have no chip id: the register reads as the last one read.
  if (chip_id == man_id && address >= 0x4c && address <= 0x4e && (config1 & 0x1f) == (man_id & 0x0f) &&
      convrate <= 9)
    return address == 0x4c ? "max6657" : "max6659";
  // max6696 and max6680 share this id. The stricter test comes first, because a max6696 could also
  // pass the looser one.
  if (chip_id == 0x01) {
    if (!(status2 & 0x01) && !(config1 & 0x10) && emerg == emerg2 && convrate <= 7) return "max6696";
    if (!(config1 & 0x03) && convrate <= 7) return "max6680";
    return nullptr;
  }
  if (chip_id == 0x59 && !(config1 & 0x3f) && convrate <= 7) return "max6646";
  if (chip_id == 0x08 && !(config1 & 0x07) && convrate <= 7) return "max6654";
  return nullptr;
}

// With a chip id of 0, identity rests on bits that must be fixed in four further registers. At
// 0x4c the low two bits of register 0x16 separate tmp451 from tmp461.
const char *detect_ti(struct i2c_client *client, int chip_id, int config1, int convrate) {
  if (chip_id != 0 || (config1 & 0x1b) || convrate > 9) return nullptr;
  int local_ext = lm90_read_register(client, 0x15);
  if (local_ext < 0) return nullptr;
  int conalert = lm90_read_register(client, 0x22);
  if (conalert < 0) return nullptr;
  int chen = lm90_read_register(client, 0x16);
  if (chen < 0) return nullptr;
  int dfc = lm90_read_register(client, 0x24);
  if (dfc < 0) return nullptr;
  if ((local_ext & 0x0f) || (conalert & 0xf1) != 0x01 || ((chen | dfc) & 0xfc)) return nullptr;
  u16 address = client->address;
  if (address == 0x4c && !(chen & 0x03)) return "tmp451";
  if (address >= 0x48 && address <= 0x4f) return "tmp461";
  return nullptr;
}

// Reads the registers common to the family, then lets the manufacturer id choose the finer checks.
// On a match, it puts the part name in the record, which later selects the kind. The chip id must
// be read straight after the manufacturer id, since detect_maxim relies on a missing id register
// repeating the last value.
int lm90_detect_chip(struct i2c_client *client, struct i2c_board_record *record) {
  struct i2c_adapter *adapter = client->adapter;
  if (!i2c_check_capabilities(adapter, I2C_CAP_READ_BYTE_DATA | I2C_CAP_WRITE_BYTE_DATA)) return -ENODEV;
  // A failed read ends detection.
  int man_id = lm90_read_register(client, LM90_REG_R_MAN_ID);
  if (man_id < 0) return -ENODEV;
  int chip_id = lm90_read_register(client, LM90_REG_R_CHIP_ID);
  if (chip_id < 0) return -ENODEV;
  int config1 = lm90_read_register(client, LM90_REG_R_CONFIG1);
  if (config1 < 0) return -ENODEV;
  int convrate = lm90_read_register(client, LM90_REG_R_CONVRATE);
  if (convrate < 0) return -ENODEV;
  // The second configuration register is read just for the manufacturers whose checks use it.
  int config2 = 0;
  if (man_id == 0x01 || man_id == 0x5c || man_id == 0xa1) {
    config2 = lm90_read_register(client, LM90_REG_R_CONFIG2);
    if (config2 < 0) return -ENODEV;
  }
  u16 address = client->address;
  const char *name = nullptr;
  switch (man_id) {
    case 0x01: name = detect_national(client, chip_id, config1, config2, convrate); break;
    case 0x41: name = detect_analog(client, chip_id, config1, convrate, record); break;
    case 0x4d: name = detect_maxim(client, chip_id, config1, convrate); break;
    case 0x5c:
      if (address == 0x4c && !(config1 & 0x2a) && !(config2 & 0xf8) &&
          ((chip_id == 0x01 && convrate <= 9) || ((chip_id & 0xfe) == 0x10 && convrate <= 8)))
        name = "w83l771";
      break;
    case 0xa1:
      if (address >= 0x48 && address <= 0x4f && !(config1 & 0x2a) && chip_id == 0 && !(config2 & 0xfe) &&
          convrate <= 9)
        name = "sa56004";
      break;
    case 0x47:
      if ((address == 0x4c || address == 0x4d) && chip_id == 0x01 && !(config1 & 0x3f) && convrate <= 8)
        name = "g781";
      break;
    case 0x55: name = detect_ti(client, chip_id, config1, convrate); break;
  }
  if (!name) return -ENODEV;
  strscpy(record->type, name, sizeof(record->type));
  return 0;
}

// ---- status, interrupt and alert ------------------------------------------------------------------

bool lm90_check_status(struct i2c_client *client, struct lm90_state *data, int *status_out) {
  int st = lm90_read_register(client, LM90_REG_R_STATUS);
  if (st < 0) return false;
  int st2 = 0;
  if (data->kind == max6696) {
    st2 = lm90_read_register(client, MAX6696_REG_R_STATUS2);
    if (st2 < 0) return false;
  }
  *status_out = st | st2 << 8;
  // Bit 7 of the first register and bit 0 of the second are left out, so those bits alone don't
  // count as an alarm.
  if (!(st & 0x7f) && !(st2 & 0xfe)) return false;
  if ((st & 0x61) || (st2 & 0x80)) dev_warn(&client->dev, "temp%d out of range, please check!\n", 1);
  if ((st & 0x1a) || (st2 & 0x20)) dev_warn(&client->dev, "temp%d out of range, please check!\n", 2);
  if (st & 0x04) dev_warn(&client->dev, "temp%d diode open, please check!\n", 2);
  if (st2 & 0x5a) dev_warn(&client->dev, "temp%d out of range, please check!\n", 3);
  if (st2 & 0x04) dev_warn(&client->dev, "temp%d diode open, please check!\n", 3);
  return true;
}

// Reports the interrupt as unclaimed when no alarm is set, which lets the kernel try other
// handlers on a shared line.
irqreturn_t lm90_irq_handler(int, void *dev_id) {
  struct i2c_client *client = (struct i2c_client *)dev_id;
  int status;
  return lm90_check_status(client, (struct lm90_state *)i2c_get_clientdata(client), &status) ? IRQ_CLAIMED
                                                                                              : IRQ_UNCLAIMED;
}

void lm90_alert_hook(struct i2c_client *client, int protocol, unsigned int) {
  if (protocol != 0) return;  // SMBus alert only
  struct lm90_state *data = (struct lm90_state *)i2c_get_clientdata(client);
  int status;
  if (!lm90_check_status(client, data, &status)) {
    dev_info(&client->dev, "Everything OK\n");
    return;
  }
  // Chips whose ALERT# stays asserted: mask it until the refresh re-arms it.
  if ((data->flags & LM90_F_BROKEN_ALERT) && (status & data->alert_alarms) && !(data->config & CFG_ALERT_MASK))
    lm90_write_config(data, (u8)(data->config | CFG_ALERT_MASK));
}

// ---- "pec" ----------------------------------------------------------------------------------------

ssize_t pec_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct i2c_client *client = to_i2c_client(dev);
  return snprintf(buf, 4096, "%d\n", (client->flags & I2C_CF_PEC) ? 1 : 0);
}

// Accepts 0 or 1 only. The flag takes effect from the next transfer, since lm90_read_register
// tests it on every call.
ssize_t pec_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct i2c_client *client = to_i2c_client(dev);
  long val;
  if (_kstrtol(buf, 10, &val) < 0) return -EINVAL;
  if (val == 0)
    client->flags &= (u16)~I2C_CF_PEC;
  else if (val == 1)
    client->flags |= I2C_CF_PEC;
  else
    return -EINVAL;
  return (ssize_t)count;
}

struct device_attribute_file dev_attr_pec = {{"pec", 0644}, pec_show, pec_store};

void lm90_remove_pec(void *dev) { device_remove_file((struct device *)dev, &dev_attr_pec); }

// ---- probe ----------------------------------------------------------------------------------------

void lm90_supply_off(void *) {}

// Puts back what lm90_init_client saved. The rate goes first, because writing it may stop the chip
// and rewrite the current configuration; the original configuration must be the last write.
void lm90_restore_config(void *p) {
  struct lm90_state *data = (struct lm90_state *)p;
  lm90_write_rate(data, data->convrate_orig);
  i2c_smbus_write_byte_data(data->client, LM90_REG_W_CONFIG1, data->config_orig);
}

// Saves the original settings, sets the rate and starts conversions. Both saves come before the
// first write, so a failed read here leaves nothing to undo.
int lm90_init_client(struct i2c_client *client, struct lm90_state *data) {
  int val = lm90_read_register(client, LM90_REG_R_CONVRATE);
  if (val < 0) return val;
  data->convrate_orig = (u8)val;
  val = lm90_read_register(client, LM90_REG_R_CONFIG1);
  if (val < 0) return val;
  data->config = data->config_orig = (u8)val;

  lm90_set_update_interval(data, 500);

  // Whether the extended format is in use is taken from the chip, not chosen here; the flag then
  // switches the temperature conversions for both bytes and 16-bit values.
  if ((data->flags & LM90_F_EXTENDED_RANGE) && (data->config & CFG_EXT_RANGE)) data->flags |= LM90_F_EXT_MODE;
  u8 config = data->config;
  if (data->kind == max6680) config |= 0x18;  // fault queue, and the extended range of the remote channel
  if (data->kind == max6654) config |= 0x20;  // extended range
  // Starts with the first remote channel selected, the state that the other register code expects
  // between calls.
  if (data->kind == max6696) config &= (u8)~CFG_REMOTE2;
  config &= (u8)~CFG_STOP;  // run conversions
  if (config != data->config) lm90_write_config(data, config);

  // Device-managed actions run in reverse order, so the settings are restored after the interrupt
  // and the hwmon device, both registered later, are gone.
  int err = devm_add_action(&client->dev, lm90_restore_config, data);
  if (err) {
    // The action wasn't registered, so the settings have to be restored by hand.
    lm90_restore_config(data);
    return err;
  }
  return 0;
}

// Sets up one client. Order matters: the kind and flags must be known before the chip is
// initialised, and the chip must be ready before the hwmon device makes the hooks reachable. Apart
// from the explicit undo steps, errors can simply return, because the resources are
// device-managed.
int lm90_probe_client(struct i2c_client *client) {
  struct device *dev = &client->dev;
  struct i2c_adapter *adapter = client->adapter;
  int err = devm_add_action(dev, lm90_supply_off, nullptr);
  if (err) return err;
  auto *data = (struct lm90_state *)devm_kzalloc(dev, sizeof(struct lm90_state), GFP_KERNEL);
  if (!data) return -ENOMEM;
  data->client = client;
  i2c_set_clientdata(client, data);
  mutex_init(&data->update_lock);

  if (dev->of_node) {
    data->kind = lm90;
  } else {
    const struct i2c_device_id_entry *id = i2c_match_id(lm90_ids, client);
    data->kind = id ? (int)id->data : lm90;
  }
  // An adm1032 on an adapter without plain byte transfers can't do the split PEC read, so PEC is
  // turned off and register reads use the combined transfer.
  if (data->kind == adm1032 && !i2c_check_capabilities(adapter, I2C_CAP_READ_BYTE | I2C_CAP_WRITE_BYTE))
    client->flags &= (u16)~I2C_CF_PEC;

  const struct lm90_kind_params *p = &kind_params[data->kind];
  data->flags = p->flags;
  data->alert_alarms = p->alert_alarms;
  data->max_convrate = p->max_convrate;
  data->reg_local_ext = p->reg_local_ext;

  // Attribute masks for the local and remote channels, starting from the set for chips without
  // critical limits and widened by the flags. The offset applies to the first remote channel
  // alone.
  u32 local = 0x180a2, remote = 0x980a2;
  if (data->flags & LM90_F_CRIT) {
    local = 0x386a2;
    remote = 0xb86a2;
  }
  if (data->flags & LM90_F_OFFSET) remote |= 0x100000;
  if (data->flags & LM90_F_EMERGENCY) {
    local |= 0x1800;
    remote |= 0x1800;
  }
  if (data->flags & LM90_F_EMERGENCY_ALARM) {
    local |= 0x40000;
    remote |= 0x40000;
  }
  data->temp_config[0] = local;
  data->temp_config[1] = remote;
  // The third channel gets one fixed mask, as max6696 is the only kind with this flag. For the
  // others the entry stays zero and ends the list.
  if (data->flags & LM90_F_TEMP3) data->temp_config[2] = 0xf9ea2;
  data->temp_info.type = hwmon_temp;
  data->temp_info.config = data->temp_config;
  data->info[0] = &chip_info;
  data->info[1] = &data->temp_info;
  data->info[2] = nullptr;
  data->chip.ops = &lm90_ops;
  data->chip.info = data->info;

  err = lm90_init_client(client, data);
  if (err < 0) {
    dev_err(dev, "Failed to initialize device\n");
    return err;
  }

  // The attribute exists only if PEC is on at this point, so it can be turned off and on again
  // later, but a client that starts without PEC doesn't get the file.
  if (client->flags & I2C_CF_PEC) {
    err = device_create_file(dev, &dev_attr_pec);
    if (err) return err;
    err = devm_add_action(dev, lm90_remove_pec, dev);
    if (err) {
      lm90_remove_pec(dev);
      return err;
    }
  }

  struct device *hwmon_dev = devm_hwmon_device_register_with_info(dev, client->name, data, &data->chip, nullptr);
  if (IS_ERR(hwmon_dev)) return (int)PTR_ERR(hwmon_dev);

  if (client->irq) {
    // The handler runs in a thread because its status reads go over the bus and may sleep. With no
    // primary handler the one-shot flag is needed, so that a level-triggered line stays masked
    // until the thread is done.
    err = devm_request_threaded_irq(dev, (unsigned int)client->irq, nullptr, lm90_irq_handler,
                                    IRQ_REQ_ONESHOT | 0x8, "lm90", client);
    if (err < 0) {
      dev_err(dev, "cannot request IRQ %d\n", client->irq);
      return err;
    }
  }
  return 0;
}

// Addresses to probe during detection, ended by I2C_ADDRESS_END. The detect functions narrow these
// further by manufacturer.
const unsigned short lm90_scan_addresses[] = {0x18, 0x19, 0x1a, 0x29, 0x2a, 0x2b, 0x48, 0x49,
                                              0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, I2C_ADDRESS_END};

struct i2c_driver_record lm90_driver = {
    .class_ = I2C_CLASS_HWMON_BIT,
    .probe = lm90_probe_client,
    .alert = lm90_alert_hook,
    .driver = {.name = "lm90"},
    .id_table = lm90_ids,
    .detect = lm90_detect_chip,
    .scan_addresses = lm90_scan_addresses,
};

int lm90_driver_init(void) { return i2c_register_driver(nullptr, &lm90_driver); }

}  // namespace

device_initcall(lm90_driver_init);
