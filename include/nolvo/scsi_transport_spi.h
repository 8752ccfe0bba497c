// The parallel SCSI transport class: per-target transfer agreements and
// their limits, the host's bus signalling, the messages that negotiate
// them, and domain validation.  Host drivers supply the operations that
// read and program the hardware.
#pragma once

#include "nolvo/mutex.h"
#include "nolvo/scsi.h"
#include "nolvo/types.h"

// The flag word of spi_target_data (bit 0 first).
enum : u16 {
  // Current values and their limits share this word: SPI_WIDTH, SPI_IU and SPI_QAS each have a
  // SPI_MAX_ partner. Width takes a single bit, so only two widths, 0 and 1, can be recorded.
  SPI_WIDTH = 1u << 0,
  SPI_MAX_WIDTH = 1u << 1,
  SPI_IU = 1u << 2,
  SPI_MAX_IU = 1u << 3,
  SPI_DT = 1u << 4,
  SPI_QAS = 1u << 5,
  SPI_MAX_QAS = 1u << 6,
  SPI_WR_FLOW = 1u << 7,
  SPI_RD_STRM = 1u << 8,
  SPI_RTI = 1u << 9,
  SPI_PCOMP_EN = 1u << 10,
  SPI_HOLD_MCS = 1u << 11,
  SPI_DV_DONE = 1u << 12,
};
// Capability bits.
enum : u8 { SPI_SUPPORTS_SYNC = 1u << 0, SPI_SUPPORTS_WIDE = 1u << 1, SPI_SUPPORTS_DT = 1u << 2 };
// Domain-validation bits.
enum : u8 { SPI_DV_QUEUED = 1u << 0, SPI_DV_RUNNING = 1u << 1 };

// The record is reached by casting starget_data, so it has to fit the space set by
// SPI_TARGET_PRIVATE_SIZE.
struct spi_target_data {
  int period;      // -1: no agreement known
  int min_period;
  int offset;      // 0: asynchronous
  int max_offset;
  u16 flags;       // SPI_WIDTH ...
  u8 caps;         // SPI_SUPPORTS_*
  u8 reserved;
  int dt_only;
  int supports_iu;
  int supports_qas;
  u8 dv;           // SPI_DV_*
  struct mutex dv_mutex;
};
// With 4-byte int, the fields before dv_mutex end at byte 33 and pad to 36, which leaves 20 bytes
// for a 4-byte-aligned mutex. A field added here, or a larger mutex, can break the build until the
// size below is raised too.
static_assert(sizeof(spi_target_data) <= 56);
#define SPI_TARGET_PRIVATE_SIZE 56
#define SPI_HOST_PRIVATE_SIZE 4

// Numbering starts at 1, so a zeroed spi_host_data holds 0, which differs from SPI_SIGNAL_UNKNOWN
// and matches no enumerator.
enum spi_signal_type { SPI_SIGNAL_UNKNOWN = 1, SPI_SIGNAL_SE, SPI_SIGNAL_LVD, SPI_SIGNAL_HVD };

struct spi_host_data {
  int signalling;
};
static_assert(sizeof(spi_host_data) == SPI_HOST_PRIVATE_SIZE);

// The cast is unchecked: the caller must pass a target whose starget_data really holds this
// record.
static inline struct spi_target_data *spi_target(struct scsi_target *t) {
  return (struct spi_target_data *)t->starget_data;
}
static inline struct spi_host_data *spi_host(struct scsi_host *h) { return (struct spi_host_data *)h->shost_data; }

// Field helpers.
static inline int spi_flag(struct scsi_target *t, u16 bit) { return (spi_target(t)->flags & bit) ? 1 : 0; }
// The update reads and rewrites the whole shared word, so changes to one target's flags must not
// overlap, even for different bits. Clearing SPI_DT (0x10) ands with 0xffef and leaves the other
// bits alone.
static inline void spi_set_flag(struct scsi_target *t, u16 bit, int on) {
  if (on)
    spi_target(t)->flags |= bit;
  else
    spi_target(t)->flags &= (u16)~bit;
}
// The plain field macros expand to the field itself and can be assigned to; spi_support_sync, wide
// and dt yield a comparison and are read-only.
#define spi_period(t) (spi_target(t)->period)
#define spi_min_period(t) (spi_target(t)->min_period)
#define spi_offset(t) (spi_target(t)->offset)
#define spi_max_offset(t) (spi_target(t)->max_offset)
#define spi_support_sync(t) ((spi_target(t)->caps & SPI_SUPPORTS_SYNC) != 0)
#define spi_support_wide(t) ((spi_target(t)->caps & SPI_SUPPORTS_WIDE) != 0)
#define spi_support_dt(t) ((spi_target(t)->caps & SPI_SUPPORTS_DT) != 0)
#define spi_support_dt_only(t) (spi_target(t)->dt_only)
#define spi_support_ius(t) (spi_target(t)->supports_iu)
#define spi_support_qas(t) (spi_target(t)->supports_qas)
#define spi_signalling(h) (spi_host(h)->signalling)

// What the host driver supplies; every slot may be empty.
struct spi_transport_ops {
  // A getter returns nothing, so what it reads can come back only through stored state such as
  // spi_target_data.
  void (*get_period)(struct scsi_target *);
  void (*set_period)(struct scsi_target *, int);
  void (*get_offset)(struct scsi_target *);
  void (*set_offset)(struct scsi_target *, int);
  void (*get_width)(struct scsi_target *);
  void (*set_width)(struct scsi_target *, int);
  void (*get_iu)(struct scsi_target *);
  void (*set_iu)(struct scsi_target *, int);
  void (*get_dt)(struct scsi_target *);
  void (*set_dt)(struct scsi_target *, int);
  void (*get_qas)(struct scsi_target *);
  void (*set_qas)(struct scsi_target *, int);
  void (*get_wr_flow)(struct scsi_target *);
  void (*set_wr_flow)(struct scsi_target *, int);
  void (*get_rd_strm)(struct scsi_target *);
  void (*set_rd_strm)(struct scsi_target *, int);
  void (*get_rti)(struct scsi_target *);
  void (*set_rti)(struct scsi_target *, int);
  void (*get_pcomp_en)(struct scsi_target *);
  void (*set_pcomp_en)(struct scsi_target *, int);
  void (*get_hold_mcs)(struct scsi_target *);
  void (*set_hold_mcs)(struct scsi_target *, int);
  void (*get_signalling)(struct scsi_host *);
  void (*set_signalling)(struct scsi_host *, enum spi_signal_type);
  int (*deny_binding)(struct scsi_target *);
  // One bit for each of the eleven per-target get/set pairs above; signalling, a host property,
  // has none.
  unsigned int show_period : 1, show_offset : 1, show_width : 1, show_iu : 1, show_dt : 1, show_qas : 1,
      show_wr_flow : 1, show_rd_strm : 1, show_rti : 1, show_pcomp_en : 1, show_hold_mcs : 1;
};

struct scsi_transport_template *spi_attach_transport(struct spi_transport_ops *ops);
void spi_release_transport(struct scsi_transport_template *t);
void spi_schedule_dv_device(struct scsi_device *sdev);
void spi_dv_device(struct scsi_device *sdev);
void spi_display_xfer_agreement(struct scsi_target *starget);
// No length is passed, so the message must be complete: in SCSI an extended message carries its
// length in its second byte.
int spi_print_msg(const unsigned char *msg);
// The populate functions get no buffer size, so the caller must provide the room: SCSI defines the
// width message as 4 bytes, the sync message as 5 and the PPR message as 8.
int spi_populate_width_msg(unsigned char *msg, int width);
int spi_populate_sync_msg(unsigned char *msg, int period, int offset);
int spi_populate_ppr_msg(unsigned char *msg, int period, int offset, int width, int options);
int spi_populate_tag_msg(unsigned char *msg, struct scsi_command *cmd);
// The period of a factor as text ("3.125", "100"), or "reserved": its length.
int spi_period_text(char *buf, size_t len, int factor);
// Nanoseconds with up to three decimals as a factor; -EINVAL for bad text.
int spi_period_from_text(const char *buf);
