// HDMI/CTA InfoFrames: the records a display driver fills, their checks,
// their serialisation into the wire form (4-byte header, payload) and back,
// and their log report.  Nothing here touches hardware.
#pragma once

#include "nolvo/types.h"

struct device;

enum hdmi_infoframe_type : u8 {
  HDMI_INFOFRAME_TYPE_VENDOR = 0x81,
  HDMI_INFOFRAME_TYPE_AVI = 0x82,
  HDMI_INFOFRAME_TYPE_SPD = 0x83,
  HDMI_INFOFRAME_TYPE_AUDIO = 0x84,
  HDMI_INFOFRAME_TYPE_DRM = 0x87,
};

inline constexpr unsigned int HDMI_INFOFRAME_HEADER_SIZE = 4;
inline constexpr unsigned int HDMI_AVI_INFOFRAME_SIZE = 13;
inline constexpr unsigned int HDMI_SPD_INFOFRAME_SIZE = 25;
inline constexpr unsigned int HDMI_AUDIO_INFOFRAME_SIZE = 10;
inline constexpr unsigned int HDMI_DRM_INFOFRAME_SIZE = 26;
inline constexpr unsigned int HDMI_IEEE_OUI = 0x000c03;

// The header every record starts with.
struct hdmi_any_infoframe {
  u8 type;
  u8 version;
  u8 length;
};

struct hdmi_avi_infoframe {
  u8 type, version, length;
  u8 colorspace;
  u8 scan_mode;
  u8 colorimetry;
  u8 picture_aspect;
  u8 active_aspect;
  bool itc;
  u8 extended_colorimetry;
  u8 quantization_range;
  u8 nups;
  u8 video_code;
  u8 ycc_quantization_range;
  u8 content_type;
  u8 pixel_repeat;
  u16 top_bar, bottom_bar, left_bar, right_bar;
};

struct hdmi_spd_infoframe {
  u8 type, version, length;
  char vendor[8];
  char product[16];
  u8 sdi;
};

struct hdmi_audio_infoframe {
  u8 type, version, length;
  u8 channels;
  u8 coding_type;
  u8 sample_size;
  u8 sample_frequency;
  u8 coding_type_ext;
  u8 channel_allocation;
  u8 level_shift_value;
  bool downmix_inhibit;
};

struct hdmi_vendor_infoframe {
  u8 type, version, length;
  unsigned int oui;
  u8 vic;
  int s3d_struct;  // -1: no 3D structure
  unsigned int s3d_ext_data;
};

struct hdmi_drm_infoframe {
  u8 type, version, length;
  u8 eotf;
  u8 metadata_type;
  struct {
    u16 x, y;
  } display_primaries[3];
  struct {
    u16 x, y;
  } white_point;
  u16 max_display_mastering_luminance;
  u16 min_display_mastering_luminance;
  u16 max_cll;
  u16 max_fall;
};

// Any kind, selected by the header's type.
union hdmi_infoframe_record {
  struct hdmi_any_infoframe any;
  struct hdmi_avi_infoframe avi;
  struct hdmi_spd_infoframe spd;
  struct hdmi_audio_infoframe audio;
  struct hdmi_vendor_infoframe vendor;
  struct hdmi_drm_infoframe drm;
};

int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame);
int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor, const char *product);
int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame);
int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame);
int hdmi_drm_infoframe_init(struct hdmi_drm_infoframe *frame);

// 0, or -EINVAL.
int hdmi_avi_infoframe_check(struct hdmi_avi_infoframe *frame);
int hdmi_spd_infoframe_check(struct hdmi_spd_infoframe *frame);
int hdmi_audio_infoframe_check(struct hdmi_audio_infoframe *frame);
int hdmi_vendor_infoframe_check(struct hdmi_vendor_infoframe *frame);
int hdmi_drm_infoframe_check(struct hdmi_drm_infoframe *frame);
// The payload length a vendor record needs: 4, 5 or 6.
unsigned int hdmi_vendor_infoframe_length(const struct hdmi_vendor_infoframe *frame);

// Serialise into `buf` of `size` bytes: the frame's size (length + 4), with
// the rest of the buffer cleared; -ENOSPC when it does not fit, -EINVAL on a
// failed check.  The "pack" forms run the kind's check first.
ssize_t hdmi_avi_infoframe_pack_only(const struct hdmi_avi_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_spd_infoframe_pack_only(const struct hdmi_spd_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_audio_infoframe_pack_only(const struct hdmi_audio_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_vendor_infoframe_pack_only(const struct hdmi_vendor_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_drm_infoframe_pack_only(const struct hdmi_drm_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buf, size_t size);
ssize_t hdmi_drm_infoframe_pack(struct hdmi_drm_infoframe *frame, void *buf, size_t size);

// Dispatchers over the record's type.
int hdmi_infoframe_check(union hdmi_infoframe_record *frame);
ssize_t hdmi_infoframe_pack_only(const union hdmi_infoframe_record *frame, void *buf, size_t size);
ssize_t hdmi_infoframe_pack(union hdmi_infoframe_record *frame, void *buf, size_t size);

// Parse a received frame: 0, or -EINVAL for a short, malformed or
// mis-summed frame and for unknown types.
int hdmi_infoframe_unpack(union hdmi_infoframe_record *frame, const void *buf, size_t size);
// Decode a DRM payload (PB1..PB26): 0, or -EINVAL when it is short.
int hdmi_drm_infoframe_unpack_only(struct hdmi_drm_infoframe *frame, const void *buf, size_t size);

// Logs the record field by field at `level` through `dev`.
void hdmi_infoframe_log(const char *level, struct device *dev, const union hdmi_infoframe_record *frame);
