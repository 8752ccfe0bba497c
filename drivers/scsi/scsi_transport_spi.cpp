// The parallel SCSI transport class: the "spi_host" and "spi_transport"
// class nodes with their attributes, the negotiation messages, the one-line
// agreement report, and domain validation with its step-by-step fall-back.
#include "nolvo/scsi_transport_spi.h"

#include "nolvo/blk_request.h"
#include "nolvo/ctype.h"
#include "nolvo/scsi_devinfo.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/transport_class.h"
#include "nolvo/workqueue.h"

#define starget_printk(level, starget, fmt, ...) dev_printk(level, &(starget)->dev, fmt, ##__VA_ARGS__)

namespace {

// Ties the generic template to the driver's operation table. Only t is handed out by
// spi_attach_transport, and to_spi_internal gets back from it to f, so both live and are freed as
// one block.
struct spi_internal {
  struct scsi_transport_template t;
  struct spi_transport_ops *f;
};
// Valid just for a template embedded in a spi_internal. Code that may meet another transport's
// template has to ask is_spi_template first, or the pointer arithmetic would land in unrelated
// memory.
struct spi_internal *to_spi_internal(struct scsi_transport_template *t) { return container_of(t, struct spi_internal, t); }

// Declared ahead because the class objects below store these functions, while the bodies need
// helpers that come later.
int host_setup(struct attribute_container *, struct device *dev, struct device *);
int host_configure(struct attribute_container *, struct device *dev, struct device *);
int target_setup(struct attribute_container *, struct device *dev, struct device *);
int target_configure(struct attribute_container *, struct device *dev, struct device *);
int device_configure(struct attribute_container *, struct device *dev, struct device *);

struct transport_class spi_host_class = {{.name = "spi_host"}, host_setup, host_configure, nullptr};
struct transport_class spi_transport_class = {{.name = "spi_transport"}, target_setup, target_configure, nullptr};
// Left empty here and filled in by spi_transport_setup before it is registered.
struct anon_transport_class spi_device_class = {};

// ---- periods --------------------------------------------------------------------------------------------

// Factors 7-12 in picoseconds.
constexpr int ppr_to_ps[] = {3125, 6250, 12500, 25000, 30300, 50000};
// The lowest factor with an entry in ppr_to_ps, so a table index is factor minus 7: factor 9 reads
// entry 2, 12500 ps.
constexpr int SPI_STATIC_PPR = 7;

// Turns a period factor into picoseconds. Factors below 7 and above 255 give -1, which callers
// must test before using the result as a time.
int period_to_ps(int factor) {
  if (factor < SPI_STATIC_PPR || factor > 255) return -1;
  if (factor < SPI_STATIC_PPR + 6) return ppr_to_ps[factor - SPI_STATIC_PPR];
  // From 13 upwards the factor counts units of 4 ns: 25 gives 100000 ps, and 255, the largest,
  // gives 1020000 ps.
  return factor * 4000;
}

// Prints picoseconds as nanoseconds without trailing zeros: 12500 splits into 12 and 500, the 500
// is cut to 5, and the text is "12.5"; 25000 has no remainder and prints as "25". The value must
// not be negative, and dest needs room for the whole text, since the second snprintf starts where
// the first one stopped.
int sprint_frac(char *dest, size_t len, int value) {
  int ns = value / 1000, rem = value % 1000;
  int n = snprintf(dest, len, "%d", ns);
  if (rem) {
    char d[4];
    // Padding to three digits keeps the place value: a remainder of 50 has to become "050" and
    // then "05", not "5".
    snprintf(d, sizeof(d), "%03d", rem);
    int l = 3;
    while (l > 0 && d[l - 1] == '0') l--;
    d[l] = 0;
    n += snprintf(dest + n, len - (size_t)n, ".%s", d);
  }
  return n;
}

// ---- helpers ----------------------------------------------------------------------------------------------

struct scsi_target *classdev_target(struct device *cdev) { return to_scsi_target(cdev->parent); }
struct scsi_host *classdev_host(struct device *cdev) { return dev_to_shost(cdev->parent); }
// Relies on the target's parent device being the host, the same layout spi_target_match uses.
struct spi_internal *target_internal(struct scsi_target *starget) {
  return to_spi_internal(dev_to_shost(starget->dev.parent)->transportt);
}

// Recognises a template by the class pointer that spi_attach_transport stores in its host
// container. A null template is answered with false.
bool is_spi_template(struct scsi_transport_template *t) { return t && t->host_attrs.ac.cls == &spi_host_class.cls; }

// The flags of list key 1 for a device: bit 0 keeps information units off.
u64 spi_devinfo_flags(struct scsi_device *sdev) {
  // The lookup is handed pointers to bytes 8 and 16 of the inquiry data. The vendor field takes 8
  // bytes and the product field 16, so at least 32 bytes must be present.
  if (!sdev->inquiry || sdev->inquiry_len < 32) return 0;
  return scsi_get_device_flags_keyed(sdev, sdev->inquiry + 8, sdev->inquiry + 16, SCSI_DEVINFO_SPI);
}

} // namespace

// Factors that period_to_ps rejects come out as "reserved", which includes the -1 that
// target_setup stores before anything has been negotiated.
int spi_period_text(char *buf, size_t len, int factor) {
  int ps = period_to_ps(factor);
  if (ps < 0) return snprintf(buf, len, "reserved");
  return sprint_frac(buf, len, ps);
}

// Parses a time in nanoseconds with up to three decimals into a period factor from 7 to 255, or
// returns -EINVAL. It must begin with a digit and may end in one newline; a fourth decimal is left
// unread and so fails the end-of-text test. "12.5" becomes 12500 ps and yields factor 9.
int spi_period_from_text(const char *buf) {
  int ns = 0, frac = 0, digits = 0;
  const char *p = buf;
  if (!isdigit(*p)) return -EINVAL;
  // Any time past 1 ms is factor 255 already: larger ones are held there.
  while (isdigit(*p)) {
    ns = ns * 10 + (*p - '0');
    // Holding the value at each digit keeps long input from overflowing, and the later
    // multiplication by 1000 still fits an int.
    if (ns > 1000000) ns = 1000000;
    p++;
  }
  if (*p == '.') {
    p++;
    while (isdigit(*p) && digits < 3) {
      frac = frac * 10 + (*p - '0');
      digits++;
      p++;
    }
  }
  while (digits < 3) frac *= 10, digits++;
  if (*p == '\n') p++;
  if (*p) return -EINVAL;
  int picosec = ns * 1000 + frac;
  int period;
  // Takes the first factor whose period is at least the requested time, so a time between two
  // table entries goes to the slower one: "10" is 10000 ps, passes over 6250 and stops at 12500,
  // factor 9. Factors 0 to 6 give -1 and are skipped, so "0" yields 7.
  for (period = 0; period < SPI_STATIC_PPR + 6; period++) {
    int ps = period_to_ps(period);
    if (ps >= 0 && ps >= picosec) break;
  }
  // Reached with the loop run to its end, which means more than 50000 ps: "100" gives 100000 /
  // 4000 = 25.
  if (period == SPI_STATIC_PPR + 6) period = picosec / 4000;
  if (period > 255) period = 255;
  return period;
}

// ---- messages ---------------------------------------------------------------------------------------------

int spi_populate_width_msg(unsigned char *msg, int width) {
  // In these extended messages the second byte counts the bytes after it, so the returned length
  // is that count plus two: here 2 + 2 = 4. msg must have room for the returned length.
  msg[0] = 0x01, msg[1] = 0x02, msg[2] = 0x03, msg[3] = (unsigned char)width;
  return 4;
}

int spi_populate_sync_msg(unsigned char *msg, int period, int offset) {
  msg[0] = 0x01, msg[1] = 0x03, msg[2] = 0x01, msg[3] = (unsigned char)period, msg[4] = (unsigned char)offset;
  return 5;
}

int spi_populate_ppr_msg(unsigned char *msg, int period, int offset, int width, int options) {
  // Byte 4 is reserved and has to be written as zero, because the caller's buffer may hold old
  // data.
  msg[0] = 0x01, msg[1] = 0x06, msg[2] = 0x04, msg[3] = (unsigned char)period, msg[4] = 0;
  msg[5] = (unsigned char)offset, msg[6] = (unsigned char)width, msg[7] = (unsigned char)options;
  return 8;
}

// Writes a simple queue tag message and returns its length. An untagged command leaves msg
// untouched and returns 0, so the caller can add the result to its message length in either case.
int spi_populate_tag_msg(unsigned char *msg, struct scsi_command *cmd) {
  if (!(cmd->flags & SCMD_TAGGED)) return 0;
  msg[0] = 0x20;
  // The tag field is one byte wide, so just the low 8 bits of the request's tag are sent.
  msg[1] = (unsigned char)scsi_cmd_to_rq(cmd)->tag;
  return 2;
}

// Prints one message as hex and returns how many bytes it took, which lets a caller step through a
// buffer of several messages. The whole message must be readable, as its length is taken from its
// own bytes.
int spi_print_msg(const unsigned char *msg) {
  int len;
  if (msg[0] == 0x01) {
    // A count byte of 0 stands for 256 bytes, hence 258 with the two leading ones. A wide message
    // has count 2 and gives 4.
    len = msg[1] ? msg[1] + 2 : 258;
    for (int i = 0; i < len; i++) printk(KERN_CONT "%02x ", msg[i]);
  } else if (msg[0] >= 0x1f && msg[0] <= 0x2f) {
    // Codes 0x1f to 0x2f carry one argument byte, among them the 0x20 written by
    // spi_populate_tag_msg.
    printk(KERN_CONT "%02x %02x", msg[0], msg[1]);
    len = 2;
  } else {
    printk(KERN_CONT "%02x ", msg[0]);
    len = 1;
  }
  return len;
}

// ---- the agreement line ------------------------------------------------------------------------------------

void spi_display_xfer_agreement(struct scsi_target *starget) {
  // Reports from the cached target data and asks the driver for nothing, so the fields must be up
  // to date before the call. An offset of 0, or a period not yet set, is reported as asynchronous.
  struct spi_target_data *tp = spi_target(starget);
  int width = (tp->flags & SPI_WIDTH) ? 1 : 0;
  if (tp->offset > 0 && tp->period > 0) {
    int factor = tp->period;
    int picosec;
    const char *scsi;
    if (factor >= SPI_STATIC_PPR && factor < SPI_STATIC_PPR + 6) {
      picosec = ppr_to_ps[factor - SPI_STATIC_PPR];
      static const char *const names[] = {"FAST-320", "FAST-160", "FAST-80", "FAST-40", "FAST-40", "FAST-20"};
      scsi = names[factor - SPI_STATIC_PPR];
    } else if (factor < SPI_STATIC_PPR) {
      picosec = factor * 4000;
      scsi = "FAST-?";
    } else {
      picosec = factor * 4000;
      scsi = factor <= 24 ? "FAST-20" : factor <= 49 ? "FAST-10" : "FAST-5";
    }
    if (picosec <= 0) picosec = 1;
    // The rate in tenths of MB/s, rounded to nearest: 12500 ps gives 10000000 / 12500 = 800,
    // printed as 80.0.
    unsigned int kb100 = (unsigned int)((10000000 + picosec / 2) / picosec);
    // A wide bus moves two bytes per transfer, so the 800 above becomes 1600, printed as 160.0.
    if (width) kb100 *= 2;
    char tmp[16];
    sprint_frac(tmp, sizeof(tmp), picosec);
    dev_info(&starget->dev, "%s %sSCSI %d.%d MB/s %s%s%s%s%s%s%s%s (%s ns, offset %d)\n", scsi,
             width ? "WIDE " : "", kb100 / 10, kb100 % 10, (tp->flags & SPI_DT) ? "DT" : "ST",
             (tp->flags & SPI_IU) ? " IU" : "", (tp->flags & SPI_QAS) ? " QAS" : "",
             (tp->flags & SPI_RD_STRM) ? " RDSTRM" : "", (tp->flags & SPI_RTI) ? " RTI" : "",
             (tp->flags & SPI_WR_FLOW) ? " WRFLOW" : "", (tp->flags & SPI_PCOMP_EN) ? " PCOMP" : "",
             (tp->flags & SPI_HOLD_MCS) ? " HMCS" : "", tmp, tp->offset);
  } else {
    dev_info(&starget->dev, "%sasynchronous\n", width ? "wide " : "");
  }
}

// ---- class steps ---------------------------------------------------------------------------------------------

namespace {

int host_setup(struct attribute_container *, struct device *dev, struct device *) {
  struct scsi_host *shost = dev_to_shost(dev);
  // The signalling value lives in the host's transport data, so there is nothing to initialise
  // when that was not allocated.
  if (shost->shost_data) spi_signalling(shost) = SPI_SIGNAL_UNKNOWN;
  return 0;
}

// Defined empty because host_configure needs its address before the show and store functions
// exist; spi_transport_setup copies the real contents in.
struct device_attribute_file dev_attr_signalling;

int host_configure(struct attribute_container *cont, struct device *dev, struct device *cdev) {
  struct scsi_host *shost = dev_to_shost(dev);
  struct spi_internal *i = to_spi_internal(shost->transportt);
  (void)cont;
  // The attribute starts out as 0444 and becomes writable just for hosts whose driver can change
  // the signalling.
  if (i->f->set_signalling) sysfs_chmod_file(&cdev->kobj, &dev_attr_signalling.attr, 0644);
  return 0;
}

// Puts the target into a known state before any negotiation: no period, asynchronous, and limits
// open to the widest setting. Drivers and sysfs can then narrow these limits.
int target_setup(struct attribute_container *, struct device *dev, struct device *) {
  struct scsi_target *starget = to_scsi_target(dev);
  struct spi_target_data *tp = spi_target(starget);
  tp->period = -1;
  tp->min_period = 0;
  tp->offset = 0;
  tp->max_offset = 255;
  // Keeps the top three bits of flags and clears all the others, so no agreed width, IU or QAS
  // survives, while the three limit flags start out set.
  tp->flags = (u16)((tp->flags & 0xe000u) | SPI_MAX_WIDTH | SPI_MAX_IU | SPI_MAX_QAS);
  tp->dv = 0;
  __mutex_init(&tp->dv_mutex, "&spi_dv_mutex(starget)", nullptr);
  return 0;
}

// Declared early so that target_configure can name the group, whose attribute table is built
// further down.
const struct sysfs_attribute_group *target_group_ptr();

int target_configure(struct attribute_container *, struct device *, struct device *cdev) {
  // Which files exist and their modes depend on what the target supports, so the group is updated
  // to have target_attr_visible asked again.
  sysfs_update_group(&cdev->kobj, target_group_ptr());
  return 0;
}

// Copies the features found in the device's inquiry data to its target. The data is held per
// target, so with several devices on one target the last one configured decides.
int device_configure(struct attribute_container *, struct device *dev, struct device *) {
  struct scsi_device *sdev = to_scsi_device(dev);
  struct scsi_target *starget = sdev->sdev_target;
  struct spi_target_data *tp = spi_target(starget);
  u64 bflags = spi_devinfo_flags(sdev);
  tp->caps = (u8)((sdev->sdtr ? SPI_SUPPORTS_SYNC : 0) | (sdev->wdtr ? SPI_SUPPORTS_WIDE : 0) |
                  (sdev->ppr ? SPI_SUPPORTS_DT : 0));
  // Byte 56 holds the clocking, QAS and IU bits, so the data must be at least 57 bytes long.
  // Shorter data is treated as supporting none of them.
  if (sdev->inquiry_len > 56 && sdev->inquiry) {
    u8 b = sdev->inquiry[56];
    // Bits 2 and 3 are the clocking field, where the value 01 means double transition clocking
    // only. A byte of 0x07 gives dt_only, IU and QAS all set.
    tp->dt_only = (b & 0x0c) == 0x04;
    tp->supports_iu = b & 0x01;
    tp->supports_qas = (b & 0x02) ? 1 : 0;
  } else {
    tp->dt_only = tp->supports_iu = tp->supports_qas = 0;
  }
  // Has to come after the inquiry byte was read, since it overrides what the device claims about
  // itself.
  if (bflags & 1) {
    sdev_printk(KERN_INFO, sdev, "Information Units disabled by blacklist\n");
    tp->supports_iu = 0;
  }
  return 0;
}

// Each template registers its own container, so comparing addresses attaches a host just to the
// container of the template it uses.
int spi_host_match(struct attribute_container *cont, struct device *dev) {
  if (!scsi_is_host_device(dev)) return 0;
  struct scsi_host *shost = dev_to_shost(dev);
  return shost->transportt && &shost->transportt->host_attrs.ac == cont;
}

int spi_target_match(struct attribute_container *cont, struct device *dev) {
  if (!scsi_is_target_device(dev)) return 0;
  struct scsi_host *shost = dev_to_shost(dev->parent);
  // This check must precede to_spi_internal, because the container code may offer targets that
  // belong to hosts of other transports.
  if (!is_spi_template(shost->transportt)) return 0;
  struct spi_internal *i = to_spi_internal(shost->transportt);
  if (i->f->deny_binding && i->f->deny_binding(to_scsi_target(dev))) return 0;
  return &i->t.target_attrs.ac == cont;
}

// One anonymous class serves the devices of all SPI templates, so the container is not compared
// here, unlike in the host and target matches.
int spi_device_match(struct attribute_container *, struct device *dev) {
  if (!scsi_is_sdev_device(dev)) return 0;
  struct scsi_device *sdev = to_scsi_device(dev);
  struct scsi_host *shost = sdev->host;
  if (!is_spi_template(shost->transportt)) return 0;
  struct spi_internal *i = to_spi_internal(shost->transportt);
  if (i->f->deny_binding && i->f->deny_binding(sdev->sdev_target)) return 0;
  return 1;
}

// ---- target attributes ----------------------------------------------------------------------------------------

ssize_t period_common_show(char *buf, int period) {
  char tmp[16];
  spi_period_text(tmp, sizeof(tmp), period);
  return sysfs_emit(buf, "%s\n", tmp);
}

ssize_t period_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct scsi_target *starget = classdev_target(cdev);
  struct spi_internal *i = target_internal(starget);
  // The driver's get operation refreshes the cached period, which is what is printed. Without one,
  // the last stored value is shown.
  if (i->f->get_period) i->f->get_period(starget);
  return period_common_show(buf, spi_period(starget));
}

ssize_t period_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_target *starget = classdev_target(cdev);
  struct spi_internal *i = target_internal(starget);
  if (!i->f->set_period) return -EINVAL;
  int period = spi_period_from_text(buf);
  if (period < 0) return period;
  // A smaller factor is a faster rate, so the minimum is a speed limit: with min_period 10, a
  // request for "12.5" (factor 9) is raised to 10.
  if (period < spi_min_period(starget)) period = spi_min_period(starget);
  i->f->set_period(starget, period);
  return (ssize_t)count;
}

ssize_t min_period_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct scsi_target *starget = classdev_target(cdev);
  if (!target_internal(starget)->f->set_period) return -EINVAL;
  return period_common_show(buf, spi_min_period(starget));
}

// Changes just the limit. The current agreement stays as it is until the period is next written or
// domain validation runs, which takes this value as its starting point.
ssize_t min_period_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_target *starget = classdev_target(cdev);
  int period = spi_period_from_text(buf);
  if (period < 0) return period;
  spi_min_period(starget) = period;
  return (ssize_t)count;
}

// Integer fields with a get and set operation and an optional limit.
#define SPI_INT_ATTR(name, field, getter, setter, limit)                                                      \
  ssize_t name##_show(struct device *cdev, struct device_attribute_file *, char *buf) {                       \
    struct scsi_target *starget = classdev_target(cdev);                                                      \
    struct spi_internal *i = target_internal(starget);                                                        \
    if (i->f->getter) i->f->getter(starget);                                                                  \
    return sysfs_emit(buf, "%d\n", field);                                                                    \
  }                                                                                                           \
  ssize_t name##_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {   \
    struct scsi_target *starget = classdev_target(cdev);                                                      \
    struct spi_internal *i = target_internal(starget);                                                        \
    if (!i->f->setter) return -EINVAL;                                                                        \
    int val = (int)simple_strtoul(buf, nullptr, 0);                                                           \
    limit;                                                                                                    \
    i->f->setter(starget, val);                                                                               \
    return (ssize_t)count;                                                                                    \
  }

// Expects a variable named starget at the place of use, which the functions made by SPI_INT_ATTR
// provide.
#define SPI_FLAG(bit) spi_flag(starget, bit)
// Works on the local val of the generated store function and evaluates the limit once. With the
// initial max_offset of 255, writing 300 to offset passes 255 to the driver.
#define SPI_LOWER_TO(lim)       \
  do {                          \
    int l_ = (lim);             \
    if (val > l_) val = l_;     \
  } while (0)

// Attributes with a limit are silently lowered to it, not refused: writing 1 to width while
// SPI_MAX_WIDTH is clear asks the driver for 0. Those given (void)0 pass the number on as parsed.
SPI_INT_ATTR(offset, spi_offset(starget), get_offset, set_offset, SPI_LOWER_TO(spi_max_offset(starget)))
SPI_INT_ATTR(width, SPI_FLAG(SPI_WIDTH), get_width, set_width, SPI_LOWER_TO(SPI_FLAG(SPI_MAX_WIDTH)))
SPI_INT_ATTR(iu, SPI_FLAG(SPI_IU), get_iu, set_iu, SPI_LOWER_TO(SPI_FLAG(SPI_MAX_IU)))
SPI_INT_ATTR(dt, SPI_FLAG(SPI_DT), get_dt, set_dt, (void)0)
SPI_INT_ATTR(qas, SPI_FLAG(SPI_QAS), get_qas, set_qas, SPI_LOWER_TO(SPI_FLAG(SPI_MAX_QAS)))
SPI_INT_ATTR(wr_flow, SPI_FLAG(SPI_WR_FLOW), get_wr_flow, set_wr_flow, (void)0)
SPI_INT_ATTR(rd_strm, SPI_FLAG(SPI_RD_STRM), get_rd_strm, set_rd_strm, (void)0)
SPI_INT_ATTR(rti, SPI_FLAG(SPI_RTI), get_rti, set_rti, (void)0)
SPI_INT_ATTR(pcomp_en, SPI_FLAG(SPI_PCOMP_EN), get_pcomp_en, set_pcomp_en, (void)0)
SPI_INT_ATTR(hold_mcs, SPI_FLAG(SPI_HOLD_MCS), get_hold_mcs, set_hold_mcs, (void)0)

ssize_t max_offset_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", spi_max_offset(classdev_target(cdev)));
}
ssize_t max_offset_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {
  spi_max_offset(classdev_target(cdev)) = (int)simple_strtoul(buf, nullptr, 0);
  return (ssize_t)count;
}

// These flags are limits kept by this layer, so storing one calls no driver operation; it takes
// effect at the next write to the matching attribute or the next validation. Only the lowest bit
// counts, so writing 2 clears the flag.
#define SPI_MAX_FLAG_ATTR(name, bit)                                                                             \
  ssize_t name##_show(struct device *cdev, struct device_attribute_file *, char *buf) {                          \
    return sysfs_emit(buf, "%d\n", spi_flag(classdev_target(cdev), bit));                                        \
  }                                                                                                              \
  ssize_t name##_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {      \
    spi_set_flag(classdev_target(cdev), bit, (int)(simple_strtoul(buf, nullptr, 0) & 1));                        \
    return (ssize_t)count;                                                                                       \
  }
SPI_MAX_FLAG_ATTR(max_width, SPI_MAX_WIDTH)
SPI_MAX_FLAG_ATTR(max_iu, SPI_MAX_IU)
SPI_MAX_FLAG_ATTR(max_qas, SPI_MAX_QAS)

void revalidate_one(struct scsi_device *sdev, void *) { spi_dv_device(sdev); }

// The written text is ignored. Validation runs for each device of the target in the writer's
// context, so the write returns after they have finished.
ssize_t revalidate_store(struct device *cdev, struct device_attribute_file *, const char *, size_t count) {
  starget_for_each_device(classdev_target(cdev), nullptr, revalidate_one);
  return (ssize_t)count;
}

// The name must match a pair of name_show and name_store functions. The 0644 is a starting value;
// target_attr_visible works out the mode for each target.
#define RW(name) struct device_attribute_file dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
RW(period);
RW(min_period);
RW(offset);
RW(max_offset);
RW(width);
RW(max_width);
RW(iu);
RW(max_iu);
RW(dt);
RW(qas);
RW(max_qas);
RW(wr_flow);
RW(rd_strm);
RW(rti);
RW(pcomp_en);
RW(hold_mcs);
struct device_attribute_file dev_attr_revalidate = {{"revalidate", 0200}, nullptr, revalidate_store};

struct sysfs_attribute *target_attrs[] = {
    &dev_attr_period.attr,  &dev_attr_min_period.attr, &dev_attr_offset.attr,   &dev_attr_max_offset.attr,
    &dev_attr_width.attr,   &dev_attr_max_width.attr,  &dev_attr_iu.attr,       &dev_attr_max_iu.attr,
    &dev_attr_dt.attr,      &dev_attr_qas.attr,        &dev_attr_max_qas.attr,  &dev_attr_wr_flow.attr,
    &dev_attr_rd_strm.attr, &dev_attr_rti.attr,        &dev_attr_pcomp_en.attr, &dev_attr_hold_mcs.attr,
    &dev_attr_revalidate.attr, nullptr,
};

// Returns the mode of an attribute for this target, with 0 hiding it. Support by the target comes
// first; then the driver's show flag adds 0444 and its set operation adds 0200. A driver with
// show_period but no set_period therefore gives a read-only period file.
u16 target_attr_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  struct device *cdev = container_of(kobj, struct device, kobj);
  struct scsi_target *starget = classdev_target(cdev);
  struct spi_transport_ops *f = target_internal(starget)->f;
  if (attr == &dev_attr_revalidate.attr) return 0200;
  struct row {
    struct sysfs_attribute *a;
    bool supported;
    unsigned int show;
    bool settable;
  };
  // Built anew for each call because the support bits can change when a device is configured. A
  // limit shares the conditions of the value it limits. An attribute added to target_attrs needs a
  // row here too, or it stays hidden.
  const row rows[] = {
      {&dev_attr_period.attr, spi_support_sync(starget), f->show_period, f->set_period != nullptr},
      {&dev_attr_min_period.attr, spi_support_sync(starget), f->show_period, f->set_period != nullptr},
      {&dev_attr_offset.attr, spi_support_sync(starget), f->show_offset, f->set_offset != nullptr},
      {&dev_attr_max_offset.attr, spi_support_sync(starget), f->show_offset, f->set_offset != nullptr},
      {&dev_attr_width.attr, spi_support_wide(starget), f->show_width, f->set_width != nullptr},
      {&dev_attr_max_width.attr, spi_support_wide(starget), f->show_width, f->set_width != nullptr},
      {&dev_attr_iu.attr, spi_support_ius(starget) != 0, f->show_iu, f->set_iu != nullptr},
      {&dev_attr_max_iu.attr, spi_support_ius(starget) != 0, f->show_iu, f->set_iu != nullptr},
      {&dev_attr_dt.attr, spi_support_dt(starget), f->show_dt, f->set_dt != nullptr},
      {&dev_attr_qas.attr, spi_support_qas(starget) != 0, f->show_qas, f->set_qas != nullptr},
      {&dev_attr_max_qas.attr, spi_support_qas(starget) != 0, f->show_qas, f->set_qas != nullptr},
      {&dev_attr_wr_flow.attr, spi_support_ius(starget) != 0, f->show_wr_flow, f->set_wr_flow != nullptr},
      {&dev_attr_rd_strm.attr, spi_support_ius(starget) != 0, f->show_rd_strm, f->set_rd_strm != nullptr},
      {&dev_attr_rti.attr, spi_support_ius(starget) != 0, f->show_rti, f->set_rti != nullptr},
      {&dev_attr_pcomp_en.attr, spi_support_ius(starget) != 0, f->show_pcomp_en, f->set_pcomp_en != nullptr},
      {&dev_attr_hold_mcs.attr, spi_support_ius(starget) != 0, f->show_hold_mcs, f->set_hold_mcs != nullptr},
  };
  for (const row &r : rows)
    if (r.a == attr) return r.supported ? (u16)((r.show ? 0444 : 0) | (r.settable ? 0200 : 0)) : 0;
  return 0;
}

const struct sysfs_attribute_group target_group = {nullptr, target_attr_visible, nullptr, target_attrs, nullptr};
const struct sysfs_attribute_group *target_group_ptr() { return &target_group; }

// ---- host attributes -----------------------------------------------------------------------------------------------

const char *const signal_names[] = {nullptr, "unknown", "SE", "LVD", "HVD"};

ssize_t hba_id_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", classdev_host(cdev)->this_id);
}
ssize_t host_width_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  // A wide bus has 16 target ids, so the width is derived from max_id; any other id count reads as
  // narrow.
  return sysfs_emit(buf, "%s\n", classdev_host(cdev)->max_id == 16 ? "wide" : "narrow");
}
ssize_t signalling_show(struct device *cdev, struct device_attribute_file *, char *buf) {
  struct scsi_host *shost = classdev_host(cdev);
  struct spi_internal *i = to_spi_internal(shost->transportt);
  if (i->f->get_signalling) i->f->get_signalling(shost);
  int s = spi_signalling(shost);
  // The range test keeps the index inside signal_names, whose entry 0 is null.
  return sysfs_emit(buf, "%s\n", s >= 1 && s <= 4 ? signal_names[s] : "unknown");
}
// Takes one of the names in signal_names, with or without a newline. Other text, and "unknown",
// change nothing, yet the write still reports full success.
ssize_t signalling_store(struct device *cdev, struct device_attribute_file *, const char *buf, size_t count) {
  struct scsi_host *shost = classdev_host(cdev);
  struct spi_internal *i = to_spi_internal(shost->transportt);
  if (!i->f->set_signalling) return -EINVAL;
  for (int s = 1; s <= 4; s++) {
    size_t len = strlen(signal_names[s]);
    // The character after the name is tested as well, so that a longer word starting with "SE"
    // does not pass as "SE".
    if (strncmp(buf, signal_names[s], len) == 0 && (buf[len] == '\n' || buf[len] == 0)) {
      if (s != SPI_SIGNAL_UNKNOWN) i->f->set_signalling(shost, (enum spi_signal_type)s);
      break;
    }
  }
  return (ssize_t)count;
}
struct device_attribute_file dev_attr_hba_id = {{"hba_id", 0444}, hba_id_show, nullptr};
struct device_attribute_file dev_attr_host_width = {{"host_width", 0444}, host_width_show, nullptr};

struct sysfs_attribute *host_attrs[] = {&dev_attr_hba_id.attr, &dev_attr_host_width.attr,
                                        &dev_attr_signalling.attr, nullptr};
const struct sysfs_attribute_group host_group = {nullptr, nullptr, nullptr, host_attrs, nullptr};

// ---- domain validation -----------------------------------------------------------------------------------------

constexpr int DV_LOOPS = 3;
constexpr int DV_TIMEOUT = 10 * HZ;
constexpr int DV_RETRIES = 3;
// Also fixes the size of the working buffer: spi_dv_device allocates twice this much, one half for
// the pattern and one for the data read back.
constexpr int SPI_MAX_ECHO_BUFFER_SIZE = 4096;
// Success must stay 0, because dv_device_internal tests the result of dv_inquiry_compare as a
// plain truth value.
enum spi_compare_returns { SPI_COMPARE_SUCCESS, SPI_COMPARE_FAILURE, SPI_COMPARE_SKIP_TEST };

// Runs one validation command and repeats it while the device answers with a unit attention, up to
// DV_RETRIES times, returning the last result. Such a report tells of an earlier event, such as a
// reset, and says nothing about the link. RQF_PM lets the command through although the device is
// quiesced.
int spi_execute(struct scsi_device *sdev, const void *cmd, int dir, void *buffer, unsigned int bufflen,
                struct scsi_sense_hdr *sshdr) {
  struct scsi_sense_hdr sshdr_tmp;
  // The loop needs the sense data to decide on a retry, even when the caller does not want it.
  if (!sshdr) sshdr = &sshdr_tmp;
  int result = 0;
  for (int i = 0; i < DV_RETRIES; i++) {
    result = __scsi_execute(sdev, (const unsigned char *)cmd, dir, buffer, bufflen, nullptr, sshdr, DV_TIMEOUT, 1,
                            0x700, RQF_PM, nullptr);
    if (result < 0 || !(driver_byte(result) & DRIVER_SENSE) || !scsi_sense_valid(sshdr) ||
        sshdr->sense_key != UNIT_ATTENTION)
      break;
    if (!scsi_sense_valid(sshdr) || sshdr->sense_key != UNIT_ATTENTION) break;
  }
  return result;
}

// Error handling may take a device offline while a test command fails. The compare functions look
// for this after a command and set the state back to quiesced so that slower settings can still be
// tried.
bool gone(struct scsi_device *sdev) {
  return sdev->sdev_state == SDEV_OFFLINE || sdev->sdev_state == SDEV_TRANSPORT_OFFLINE ||
         sdev->sdev_state == SDEV_DEL;
}

// Reads the inquiry data repeatedly and compares it with the reference in buffer. If ptr equals
// buffer there is no reference yet, so the first read creates it and the following ones land right
// behind it. The buffer must hold two inquiry lengths.
int dv_inquiry_compare(struct scsi_device *sdev, u8 *buffer, u8 *ptr, int retries) {
  const unsigned int len = sdev->inquiry_len;
  const u8 spi_inquiry[] = {0x12, 0, 0, 0, (u8)len, 0};
  for (int r = 0; r < retries; r++) {
    memset(ptr, 0, len);
    int result = spi_execute(sdev, spi_inquiry, DMA_FROM_DEVICE, ptr, len, nullptr);
    if (result || gone(sdev)) {
      scsi_device_set_state(sdev, SDEV_QUIESCE);
      return SPI_COMPARE_FAILURE;
    }
    if (ptr == buffer) {
      ptr += len;
      // The read that made the reference does not count as a comparison: with retries 3, four
      // commands are sent and three are compared.
      --r;
      continue;
    }
    if (memcmp(buffer, ptr, len) != 0) return SPI_COMPARE_FAILURE;
  }
  return SPI_COMPARE_SUCCESS;
}

// Writes a test pattern to the device's echo buffer, reads it back and compares. The distance
// between ptr and buffer is the length, so the caller chooses the size by placing ptr; the pattern
// overwrites whatever buffer held.
int dv_echo_compare(struct scsi_device *sdev, u8 *buffer, u8 *ptr, int retries) {
  int len = (int)(ptr - buffer);
  int j, k, r;
  int result;
  struct scsi_sense_hdr sshdr = {};
  // The transfer length goes high byte first into bytes 7 and 8: 4096 is 0x10, 0x00.
  const u8 spi_write_buffer[] = {0x3b, 0x0a, 0, 0, 0, 0, 0, (u8)(len >> 8), (u8)(len & 0xff), 0};
  const u8 spi_read_buffer[] = {0x3c, 0x0a, 0, 0, 0, 0, 0, (u8)(len >> 8), (u8)(len & 0xff), 0};
  // The pattern: 0-31, then blocks of ones/zeroes, 0xaa55 and walking ones.
  for (j = 0; j < len && j < 32; j++) buffer[j] = (u8)j;
  u32 walk = 0x0000ffffu;
  // Each full round fills 96 bytes, three blocks of 32. The inner bounds leave room for a whole
  // word, so a short length ends mid-round without writing past len.
  for (k = j; k < len;) {
    for (int n = 0; n < 32 && k + 1 < len; n += 2, k += 2) {
      u16 w = (n / 2) % 2 ? 0x0000 : 0xffff;
      buffer[k] = (u8)w, buffer[k + 1] = (u8)(w >> 8);
    }
    for (int n = 0; n < 32 && k + 1 < len; n += 2, k += 2) {
      u16 w = (n / 2) % 2 ? 0x5555 : 0xaaaa;
      buffer[k] = (u8)w, buffer[k + 1] = (u8)(w >> 8);
    }
    for (int n = 0; n < 32 && k + 3 < len; n += 4, k += 4) {
      buffer[k] = (u8)walk, buffer[k + 1] = (u8)(walk >> 8), buffer[k + 2] = (u8)(walk >> 16),
      buffer[k + 3] = (u8)(walk >> 24);
      // Rotates by one bit per word, 0x0000ffff then 0x0001fffe. The value carries over, so the
      // next round starts eight bits further on, at 0x00ffff00.
      walk = (walk << 1) | (walk >> 31);
    }
    if (k + 1 >= len) break;
  }
  for (r = 0; r < retries; r++) {
    result = spi_execute(sdev, spi_write_buffer, DMA_TO_DEVICE, buffer, (unsigned int)len, &sshdr);
    if (result || gone(sdev)) {
      scsi_device_set_state(sdev, SDEV_QUIESCE);
      // Invalid field in the command block means the device does not accept this command at all,
      // which says nothing about the link. Slowing down would not help, so the test is skipped
      // instead of failed.
      if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 && sshdr.ascq == 0x00)
        return SPI_COMPARE_SKIP_TEST;
      sdev_printk(KERN_ERR, sdev, "Write Buffer failure %x\n", result);
      return SPI_COMPARE_FAILURE;
    }
    // The result of the read is not examined; clearing the target area first makes a read that
    // delivered nothing show up as a mismatch instead of matching data from the previous round.
    memset(ptr, 0, (size_t)len);
    spi_execute(sdev, spi_read_buffer, DMA_FROM_DEVICE, ptr, (unsigned int)len, nullptr);
    scsi_device_set_state(sdev, SDEV_QUIESCE);
    if (memcmp(buffer, ptr, (size_t)len) != 0) return SPI_COMPARE_FAILURE;
  }
  return SPI_COMPARE_SUCCESS;
}

// Common shape of the two tests, so that dv_retrain can run either: reference buffer, place for
// the data read back, and number of rounds.
typedef int (*compare_fn)(struct scsi_device *, u8 *, u8 *, int);

// Repeats a test, giving up one feature after each failure, until it passes, is skipped, or
// nothing is left to give up. Information units go first, then QAS, then speed, and finally
// synchronous transfer itself.
int dv_retrain(struct scsi_device *sdev, u8 *buffer, u8 *ptr, compare_fn compare) {
  struct spi_internal *i = to_spi_internal(sdev->host->transportt);
  struct scsi_target *starget = sdev->sdev_target;
  int period = 0, prevperiod = 0;
  int retval;
  for (;;) {
    retval = compare(sdev, buffer, ptr, DV_LOOPS);
    if (retval == SPI_COMPARE_SUCCESS || retval == SPI_COMPARE_SKIP_TEST) break;
    // The fall-back is chosen from the cached flags and period, so these are refreshed with what
    // the driver really has in force.
    if (i->f->get_iu) i->f->get_iu(starget);
    if (i->f->get_qas) i->f->get_qas(starget);
    if (i->f->get_period) i->f->get_period(starget);
    // Relies on the driver clearing SPI_IU in set_iu or reporting it in get_iu; while the flag
    // stays set, this branch is taken again and the period is not lowered.
    if (i->f->set_iu && spi_flag(starget, SPI_IU)) {
      starget_printk(KERN_ERR, starget, "Domain Validation Disabling Information Units\n");
      i->f->set_iu(starget, 0);
    } else if (i->f->set_qas && spi_flag(starget, SPI_QAS)) {
      starget_printk(KERN_ERR, starget, "Domain Validation Disabling Quick Arbitration and Selection\n");
      i->f->set_qas(starget, 0);
    } else {
      int cur = spi_period(starget);
      // If the driver reports a faster period than the last one asked for, the search goes on from
      // the requested one. This makes the factor grow at each step, so the loop ends.
      if (cur < prevperiod) cur = prevperiod;
      // Single steps through the table, then half as much again each time: 12, 13, 19, 28, 42, 63,
      // 94, 141, 211, and the next value, 316, is past 255 and ends the search.
      int newperiod = cur <= 12 ? cur + 1 : cur + (cur >> 1);
      if (newperiod > 255 || newperiod == prevperiod) {
        starget_printk(KERN_ERR, starget, "Domain Validation Failure, dropping back to Asynchronous\n");
        // An offset of 0 means asynchronous transfer, the last setting left to fall back to.
        if (i->f->set_offset) i->f->set_offset(starget, 0);
        return SPI_COMPARE_FAILURE;
      }
      starget_printk(KERN_ERR, starget, "Domain Validation detected failure, dropping back\n");
      period = newperiod;
      if (i->f->set_period) i->f->set_period(starget, period);
      prevperiod = period;
    }
  }
  return retval;
}

// Returns the size of the echo buffer, or 0 if the device is not ready or rejects the query. The
// four descriptor bytes are written to the start of buffer, so the inquiry reference there is
// lost.
int dv_device_get_echo_buffer(struct scsi_device *sdev, u8 *buffer) {
  const u8 spi_test_unit_ready[] = {0, 0, 0, 0, 0, 0};
  const u8 spi_read_buffer_descriptor[] = {0x3c, 0x0b, 0, 0, 0, 0, 0, 0, 4, 0};
  int l, result = 0;
  for (l = 0; l < 4; l++) {
    result = spi_execute(sdev, spi_test_unit_ready, DMA_NONE, nullptr, 0, nullptr);
    if (!result) break;
  }
  if (result) return 0;
  result = spi_execute(sdev, spi_read_buffer_descriptor, DMA_FROM_DEVICE, buffer, 4, nullptr);
  if (result) return 0;
  // A 13-bit size with the high bits in byte 2: 0x01 and 0x00 give 256. It can be as large as
  // 8191, which is why the caller trims it.
  return ((buffer[2] & 0x1f) << 8) | buffer[3];
}

// Finds the fastest setting that carries data correctly. It takes a reference at the slowest
// setting, tries wide transfers, then asks for the best allowed settings and lets dv_retrain step
// down with the inquiry test and, where possible, the echo test. The outcome is left in the
// target's settings; nothing is returned.
void dv_device_internal(struct scsi_device *sdev, u8 *buffer) {
  struct spi_internal *i = to_spi_internal(sdev->host->transportt);
  struct scsi_target *starget = sdev->sdev_target;
  struct scsi_host *shost = sdev->host;
  int len = (int)sdev->inquiry_len;
  int min_period = spi_min_period(starget);
  int max_width = spi_flag(starget, SPI_MAX_WIDTH);
  int len_echo = 0;
  // The reference has to be read over an asynchronous, narrow link, because later reads at full
  // speed are judged against it.
  if (i->f->set_offset) i->f->set_offset(starget, 0);
  if (i->f->set_width) i->f->set_width(starget, 0);
  if (len > 255) len = 255;
  // Passing buffer twice makes dv_inquiry_compare store the reference. If even this fails there is
  // nothing to compare with, and the target stays asynchronous and narrow.
  if (dv_inquiry_compare(sdev, buffer, buffer, DV_LOOPS)) {
    starget_printk(KERN_ERR, starget, "Domain Validation Initial Inquiry Failed\n");
    return;
  }
  // The echo test writes its pattern over the reference data; the second
  // pass compares against the reference, so a copy is kept.
  u8 reference[255];
  memcpy(reference, buffer, (size_t)len);
  if (!spi_support_wide(starget)) {
    spi_set_flag(starget, SPI_MAX_WIDTH, 0);
    max_width = 0;
  }
  if (i->f->set_width && max_width) {
    i->f->set_width(starget, 1);
    if (dv_inquiry_compare(sdev, buffer, buffer + len, DV_LOOPS)) {
      starget_printk(KERN_ERR, starget, "Wide Transfers Fail\n");
      i->f->set_width(starget, 0);
      // Raises the local starting point, so that after a failed wide test factors 7 to 9 are not
      // tried. The stored minimum is unchanged and the next validation starts from it again.
      if (min_period < 10) min_period = 10;
      max_width = 0;
    }
  }
  if (!i->f->set_period) return;
  if (!spi_support_sync(starget) && !spi_support_dt(starget)) return;
  // The first pass runs the inquiry test and then the echo test. A second pass comes about only if
  // the echo test was skipped; it asks for the fastest settings again and uses the inquiry test
  // alone, so steps down made before the skip do not stick.
  int pass = 1;
  for (;;) {
    // The first pass with the inquiry, the second with the echo buffer.
    if (i->f->set_offset) i->f->set_offset(starget, spi_max_offset(starget));
    i->f->set_period(starget, min_period);
    if (spi_support_qas(starget) && spi_flag(starget, SPI_MAX_QAS)) {
      if (i->f->set_qas) i->f->set_qas(starget, 1);
    } else if (i->f->set_qas) {
      i->f->set_qas(starget, 0);
    }
    // Information units and the streaming options that go with them are asked for just at factor 8
    // or faster.
    if (spi_support_ius(starget) && spi_flag(starget, SPI_MAX_IU) && min_period <= 8) {
      if (i->f->set_iu) i->f->set_iu(starget, 1);
      if (i->f->set_rd_strm) i->f->set_rd_strm(starget, 1);
      if (i->f->set_wr_flow) i->f->set_wr_flow(starget, 1);
      if (i->f->set_rti) i->f->set_rti(starget, 1);
      if (min_period == 8 && i->f->set_pcomp_en) i->f->set_pcomp_en(starget, 1);
    } else if (i->f->set_iu) {
      i->f->set_iu(starget, 0);
    }
    if (i->f->get_signalling) i->f->get_signalling(shost);
    // Double transition clocking needs low voltage differential signalling, so it is refused on SE
    // and HVD buses. An unknown type does not rule it out.
    bool dt_off = spi_signalling(shost) == SPI_SIGNAL_SE || spi_signalling(shost) == SPI_SIGNAL_HVD ||
                  !spi_support_dt(starget);
    if (i->f->set_dt) i->f->set_dt(starget, dt_off ? 0 : 1);
    if (i->f->set_width) i->f->set_width(starget, max_width);
    dv_retrain(sdev, buffer, buffer + len, dv_inquiry_compare);
    // Retraining may have ended at a setting without DT, so the flag is refreshed before it
    // decides whether the write tests run.
    if (i->f->get_dt) i->f->get_dt(starget);
    if (pass == 2 || !spi_flag(starget, SPI_DT)) {
      starget_printk(KERN_INFO, starget, "Domain Validation skipping write tests\n");
      return;
    }
    len_echo = dv_device_get_echo_buffer(sdev, buffer);
    if (!len_echo) {
      starget_printk(KERN_INFO, starget, "Domain Validation skipping write tests\n");
      return;
    }
    if (len_echo > SPI_MAX_ECHO_BUFFER_SIZE) {
      starget_printk(KERN_WARNING, starget, "Echo buffer size %d is too big, trimming to %d\n", len_echo,
                     SPI_MAX_ECHO_BUFFER_SIZE);
      len_echo = SPI_MAX_ECHO_BUFFER_SIZE;
    }
    // A pass ends validation with the settings found, and a failure ends it with the target
    // already asynchronous.
    if (dv_retrain(sdev, buffer, buffer + len_echo, dv_echo_compare) != SPI_COMPARE_SKIP_TEST) return;
    // The descriptor and the echo pattern have overwritten the start of buffer, and the inquiry
    // test of the second pass needs the reference there.
    memcpy(buffer, reference, (size_t)len);
    pass = 2;
  }
}

// One queued validation. It is allocated by spi_schedule_dv_device, freed by dv_work_fn, and
// carries a reference on sdev.
struct dv_work {
  struct work_item work;
  struct scsi_device *sdev;
};

void dv_work_fn(struct work_item *work) {
  auto *w = container_of(work, struct dv_work, work);
  struct scsi_device *sdev = w->sdev;
  // The device pointer has been copied out, so the item can go before the long validation starts.
  kfree(w);
  spi_dv_device(sdev);
  // Cleared here too, because spi_dv_device can return early without touching the flag, and a flag
  // left set would block later requests. It must precede scsi_device_put, which may drop the last
  // reference.
  spi_target(sdev->sdev_target)->dv &= (u8)~SPI_DV_QUEUED;
  scsi_device_put(sdev);
}

} // namespace

// Validates the link to a device and waits for the result, so it must be called where sleeping is
// allowed. It returns silently if a run is already marked for the target, or if the reference, the
// memory or the quiesce cannot be had.
void spi_dv_device(struct scsi_device *sdev) {
  struct scsi_target *starget = sdev->sdev_target;
  struct spi_target_data *tp = spi_target(starget);
  if (tp->dv & SPI_DV_RUNNING) return;
  if (scsi_device_get(sdev)) return;
  tp->dv |= SPI_DV_RUNNING;
  u8 *buffer = (u8 *)kzalloc(2 * SPI_MAX_ECHO_BUFFER_SIZE, GFP_KERNEL);
  if (!buffer) goto out;
  // Normal commands must be held off while settings that may corrupt data are tried. If this
  // device cannot be quiesced, validation is abandoned before any setting is touched.
  if (scsi_device_quiesce(sdev)) goto out_free;
  scsi_target_quiesce(starget);
  // While this is set, spi_schedule_dv_device drops new requests for the target.
  tp->dv |= SPI_DV_QUEUED;
  mutex_lock(&tp->dv_mutex);
  starget_printk(KERN_INFO, starget, "Beginning Domain Validation\n");
  dv_device_internal(sdev, buffer);
  starget_printk(KERN_INFO, starget, "Ending Domain Validation\n");
  mutex_unlock(&tp->dv_mutex);
  tp->dv &= (u8)~SPI_DV_QUEUED;
  scsi_target_resume(starget);
  // Records that a run took place, not that it succeeded, since dv_device_internal reports no
  // result.
  tp->flags |= SPI_DV_DONE;
out_free:
  kfree(buffer);
out:
  tp->dv &= (u8)~SPI_DV_RUNNING;
  scsi_device_put(sdev);
}

// Queues a validation for callers that cannot sleep, hence the GFP_ATOMIC allocation. The flag is
// kept per target, so while one request is pending, further ones for any device on that target are
// dropped.
void spi_schedule_dv_device(struct scsi_device *sdev) {
  struct spi_target_data *tp = spi_target(sdev->sdev_target);
  auto *w = (struct dv_work *)kmalloc(sizeof(struct dv_work), GFP_ATOMIC);
  if (!w) return;
  if (tp->dv & SPI_DV_QUEUED) {
    kfree(w);
    return;
  }
  tp->dv |= SPI_DV_QUEUED;
  // The reference keeps the device alive until the work has run, and dv_work_fn gives it back. If
  // it cannot be taken, the flag is undone so that a later request is not blocked.
  if (scsi_device_get(sdev)) {
    kfree(w);
    tp->dv &= (u8)~SPI_DV_QUEUED;
    return;
  }
  INIT_WORK(&w->work, dv_work_fn);
  w->sdev = sdev;
  schedule_work(&w->work);
}

// ---- templates ---------------------------------------------------------------------------------------------------------

struct scsi_transport_template *spi_attach_transport(struct spi_transport_ops *ft) {
  // Zeroed memory leaves the template fields not set below at null or 0. The block belongs to the
  // caller until it is passed to spi_release_transport.
  auto *i = (struct spi_internal *)kzalloc(sizeof(struct spi_internal), GFP_KERNEL);
  if (!i) return nullptr;
  i->t.target_attrs.ac.cls = &spi_transport_class.cls;
  i->t.target_attrs.ac.grp = &target_group;
  i->t.target_attrs.ac.match = spi_target_match;
  attribute_container_register(&i->t.target_attrs.ac);
  i->t.target_size = SPI_TARGET_PRIVATE_SIZE;
  i->t.host_attrs.ac.cls = &spi_host_class.cls;
  i->t.host_attrs.ac.grp = &host_group;
  i->t.host_attrs.ac.match = spi_host_match;
  attribute_container_register(&i->t.host_attrs.ac);
  i->t.host_size = SPI_HOST_PRIVATE_SIZE;
  // The table is kept by pointer, not copied, so the driver's operations must outlive the
  // template.
  i->f = ft;
  return &i->t;
}

// Both containers sit inside the block being freed, so they have to be unregistered first, and no
// host may still use the template.
void spi_release_transport(struct scsi_transport_template *t) {
  struct spi_internal *i = to_spi_internal(t);
  attribute_container_unregister(&i->t.target_attrs.ac);
  attribute_container_unregister(&i->t.host_attrs.ac);
  kfree(i);
}

namespace {
struct device_attribute_file dev_attr_signalling_init = {{"signalling", 0444}, signalling_show, signalling_store};
} // namespace

static int __init spi_transport_setup(void) {
  // Must happen before a host can be added, because host_group already points at
  // dev_attr_signalling and would otherwise offer an entry without a name.
  dev_attr_signalling = dev_attr_signalling_init;
  int error = transport_class_register(&spi_transport_class);
  if (error) return error;
  error = transport_class_register(&spi_host_class);
  if (error) return error;
  spi_device_class.tclass.cls.name = nullptr;
  spi_device_class.tclass.configure = device_configure;
  spi_device_class.container.match = spi_device_match;
  error = anon_transport_class_register(&spi_device_class);
  if (error) return error;
  // Devices that must not use information units; a list that cannot be
  // made is done without.
  if (!scsi_dev_info_add_list(SCSI_DEVINFO_SPI, "SCSI Parallel Transport Class")) {
    // The flag value 1 is bit 0 of what spi_devinfo_flags returns, which makes device_configure
    // clear supports_iu for matching devices.
    scsi_dev_info_list_add_keyed(true, "HP", "Ultrium 3-SCSI", nullptr, 1, SCSI_DEVINFO_SPI);
    scsi_dev_info_list_add_keyed(true, "IBM", "ULTRIUM-TD3", nullptr, 1, SCSI_DEVINFO_SPI);
  }
  return 0;
}
// This initcall level runs before the device level, so the classes exist when built-in host
// drivers initialise there.
fs_initcall(spi_transport_setup);
