// HDMI InfoFrames: init, check, pack and unpack of the AVI, SPD, audio,
// vendor and DRM frames, the dispatchers over the record union, and the log
// report.  On the wire a frame is type, version, length, checksum and then
// `length` payload bytes PB1..PBn; the checksum makes all bytes sum to 0.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/hdmi.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// Shared by the init, check and unpack code for AVI, so a change here moves all three together.
// The other frame types use a literal 1.
constexpr u8 AVI_VERSION = 2;

// Returns the byte that brings the sum of the frame to 0 modulo 256. The checksum slot must hold 0
// while this runs. If the bytes add up to 0xf0 the result is 0x10, and if they add up to 0 the
// cast turns 256 back into 0.
u8 frame_checksum(const u8 *ptr, size_t size) {
  u8 sum = 0;
  for (size_t i = 0; i < size; i++) sum = (u8)(sum + ptr[i]);
  return (u8)(256 - sum);
}

// Writes the header and, once the payload is in place, the checksum.
void put_header(u8 *ptr, u8 type, u8 version, u8 length) {
  // The checksum slot is left at 0 because frame_checksum adds up the whole frame, this byte
  // included. The real value is stored later by seal.
  ptr[0] = type;
  ptr[1] = version;
  ptr[2] = length;
  ptr[3] = 0;
}

// Must be the last write to a frame: a payload byte changed after this leaves the sum wrong, and
// unpack then refuses the frame. `frame_size` counts header and payload, not the whole buffer.
void seal(u8 *ptr, size_t frame_size) { ptr[3] = frame_checksum(ptr, frame_size); }

// The receiving side of frame_checksum: the stored checksum is part of the sum, so an intact frame
// wraps to exactly 0. Callers pass header plus payload length, which keeps trailing buffer bytes
// out of the sum.
bool checksum_ok(const u8 *ptr, size_t size) {
  u8 sum = 0;
  for (size_t i = 0; i < size; i++) sum = (u8)(sum + ptr[i]);
  return sum == 0;
}

// Callers cast their own frame struct to hdmi_any_infoframe, so this relies on those structs
// starting with the same type, version and length members. Reordering the leading members of one
// struct would break its check.
bool header_is(const struct hdmi_any_infoframe *h, u8 type, u8 version, u8 length) {
  return h->type == type && h->version == version && h->length == length;
}

// Writes the low byte first whatever the byte order of the CPU: 0x1234 becomes 0x34, 0x12.
void put_le16(u8 *p, u16 v) {
  p[0] = (u8)(v & 0xff);
  p[1] = (u8)(v >> 8);
}
// The inverse of put_le16. The bytes are widened to int before the shift, so the high byte is not
// lost.
u16 get_le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

// Copies at most `n` characters of `src` (stopping at a NUL) and pads with NULs.
void copy_text(char *dst, size_t n, const char *src, size_t src_max) {
  // The search for a NUL is bounded by both sizes, so `src` may be a raw wire field with no
  // terminator. A null `src` gives length 0 and a field of zeros. Text that fills `dst` ends
  // without a NUL, so readers must go by the field size.
  size_t len = src ? strnlen(src, src_max < n ? src_max : n) : 0;
  memcpy(dst, src, len);
  memset(dst + len, 0, n - len);
}

// Prepares the buffer for a frame of payload `length`: -ENOSPC when it
// does not fit, else the frame size with the whole buffer cleared.
ssize_t prepare(void *buf, size_t size, unsigned int length) {
  // An AVI payload of 13 gives 13 + 4 = 17 bytes. The size test comes before the memset, so a
  // buffer that is too small is left untouched.
  size_t need = length + HDMI_INFOFRAME_HEADER_SIZE;
  if (size < need) return -ENOSPC;
  // Clearing the whole buffer, not just the frame, lets the pack functions skip reserved payload
  // bytes and leaves zeros after the frame instead of old contents.
  memset(buf, 0, size);
  return (ssize_t)need;
}

} // namespace

// ---- init ----------------------------------------------------------------------------------------

int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame) {
  // Fields the caller does not set stay 0. The header values below are those avi_check_only
  // demands, so a caller fills in the payload fields and leaves type, version and length alone.
  memset(frame, 0, sizeof(*frame));
  frame->type = HDMI_INFOFRAME_TYPE_AVI;
  frame->version = AVI_VERSION;
  frame->length = HDMI_AVI_INFOFRAME_SIZE;
  return 0;
}

// Names longer than their fields are cut, not refused, and the function still returns 0. A null
// vendor or product gives an empty field, which unpack_spd uses to start from a clear record.
int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor, const char *product) {
  memset(frame, 0, sizeof(*frame));
  frame->type = HDMI_INFOFRAME_TYPE_SPD;
  frame->version = 1;
  frame->length = HDMI_SPD_INFOFRAME_SIZE;
  copy_text(frame->vendor, sizeof(frame->vendor), vendor, sizeof(frame->vendor));
  copy_text(frame->product, sizeof(frame->product), product, sizeof(frame->product));
  return 0;
}

// All payload fields start at 0, which the log names as "Refer to Stream Header" for coding type,
// sample size and sample frequency.
int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame) {
  memset(frame, 0, sizeof(*frame));
  frame->type = HDMI_INFOFRAME_TYPE_AUDIO;
  frame->version = 1;
  frame->length = HDMI_AUDIO_INFOFRAME_SIZE;
  return 0;
}

int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame) {
  memset(frame, 0, sizeof(*frame));
  frame->type = HDMI_INFOFRAME_TYPE_VENDOR;
  frame->version = 1;
  // 4 is the length of a frame with neither a video code nor a 3D structure: three identifier
  // bytes and the format byte. It goes stale once `vic` or `s3d_struct` is set, until
  // hdmi_vendor_infoframe_check works it out again.
  frame->length = 4;
  frame->oui = HDMI_IEEE_OUI;
  // -1 stands for "no 3D structure", because 0 is a real one (Frame Packing). A record that was
  // merely zeroed would therefore describe a 3D frame.
  frame->s3d_struct = -1;
  return 0;
}

// The length covers two single bytes and twelve 16-bit values, 2 + 12 * 2 = 26.
// hdmi_drm_infoframe_unpack_only also calls this to set up the header, since it is handed a
// payload without one.
int hdmi_drm_infoframe_init(struct hdmi_drm_infoframe *frame) {
  memset(frame, 0, sizeof(*frame));
  frame->type = HDMI_INFOFRAME_TYPE_DRM;
  frame->version = 1;
  frame->length = HDMI_DRM_INFOFRAME_SIZE;
  return 0;
}

// ---- checks --------------------------------------------------------------------------------------

static int avi_check_only(const struct hdmi_avi_infoframe *frame) {
  // The static check functions take a const record so that the pack_only variants can call them,
  // while the public checks take a mutable one.
  if (!header_is((const struct hdmi_any_infoframe *)frame, HDMI_INFOFRAME_TYPE_AVI, AVI_VERSION,
                 HDMI_AVI_INFOFRAME_SIZE))
    return -EINVAL;
  // Value 3 would fit the two bits of the wire field but is refused. Unpack does not apply this
  // rule, so a received frame can hold 3 and then fail to pack again.
  if (frame->picture_aspect > 2) return -EINVAL;
  return 0;
}
int hdmi_avi_infoframe_check(struct hdmi_avi_infoframe *frame) { return avi_check_only(frame); }

static int spd_check_only(const struct hdmi_spd_infoframe *frame) {
  return header_is((const struct hdmi_any_infoframe *)frame, HDMI_INFOFRAME_TYPE_SPD, 1, HDMI_SPD_INFOFRAME_SIZE)
             ? 0
             : -EINVAL;
}
int hdmi_spd_infoframe_check(struct hdmi_spd_infoframe *frame) { return spd_check_only(frame); }

static int audio_check_only(const struct hdmi_audio_infoframe *frame) {
  return header_is((const struct hdmi_any_infoframe *)frame, HDMI_INFOFRAME_TYPE_AUDIO, 1,
                   HDMI_AUDIO_INFOFRAME_SIZE)
             ? 0
             : -EINVAL;
}
int hdmi_audio_infoframe_check(struct hdmi_audio_infoframe *frame) { return audio_check_only(frame); }

static int drm_check_only(const struct hdmi_drm_infoframe *frame) {
  return header_is((const struct hdmi_any_infoframe *)frame, HDMI_INFOFRAME_TYPE_DRM, 1, HDMI_DRM_INFOFRAME_SIZE)
             ? 0
             : -EINVAL;
}
int hdmi_drm_infoframe_check(struct hdmi_drm_infoframe *frame) { return drm_check_only(frame); }

// Payload length from the content. The base is 4 bytes, a video code or 3D structure adds one, and
// structures from 8 up add another for the extension data. Structure 8 gives 6, structure 6 or a
// video code gives 5. The test for 8 comes first because such a frame also meets the second
// condition.
unsigned int hdmi_vendor_infoframe_length(const struct hdmi_vendor_infoframe *frame) {
  if (frame->s3d_struct >= 8) return 6;
  if (frame->vic != 0 || frame->s3d_struct != -1) return 5;
  return 4;
}

// The vendor check on the length as stored.
static int vendor_check_only(const struct hdmi_vendor_infoframe *frame) {
  if (frame->type != HDMI_INFOFRAME_TYPE_VENDOR || frame->version != 1 || frame->oui != HDMI_IEEE_OUI)
    return -EINVAL;
  // A frame carries either a video code or a 3D structure, not both.
  if (frame->vic != 0 && frame->s3d_struct != -1) return -EINVAL;
  // Refuses a record whose stored length no longer matches its content, as when `vic` was set
  // after init and nothing refreshed the length. pack_only depends on this, because it sizes the
  // frame from the stored value.
  if (frame->length != hdmi_vendor_infoframe_length(frame)) return -EINVAL;
  return 0;
}

// Unlike the other public checks this one changes the record: it stores the computed length before
// validating. A caller that goes on to hdmi_vendor_infoframe_pack_only must run this after its
// last change to `vic` or `s3d_struct`. The length is rewritten even when the check then fails.
int hdmi_vendor_infoframe_check(struct hdmi_vendor_infoframe *frame) {
  frame->length = (u8)hdmi_vendor_infoframe_length(frame);
  return vendor_check_only(frame);
}

// ---- packing -------------------------------------------------------------------------------------

ssize_t hdmi_avi_infoframe_pack_only(const struct hdmi_avi_infoframe *frame, void *buf, size_t size) {
  // The check comes before the buffer is touched, so a refused record leaves `buf` as it was. A
  // stale or altered header is reported as -EINVAL and not corrected.
  if (avi_check_only(frame)) return -EINVAL;
  ssize_t n = prepare(buf, size, frame->length);
  if (n < 0) return n;
  u8 *ptr = (u8 *)buf;
  put_header(ptr, frame->type, frame->version, frame->length);
  u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // Fields are masked to their wire width, so a value that is too large is cut without an error.
  // Colorspace 2 lands in bits 6-5 as 0x40, and the scan mode takes bits 1-0.
  pb[0] = (u8)(((frame->colorspace & 3) << 5) | (frame->scan_mode & 3));
  // The next three bits tell the receiver which optional fields are present. An active aspect of 0
  // leaves its bit clear, and a bar pair counts as present when either of its two values is
  // nonzero.
  if (frame->active_aspect & 0xf) pb[0] |= 0x10;
  if (frame->top_bar || frame->bottom_bar) pb[0] |= 0x08;
  if (frame->left_bar || frame->right_bar) pb[0] |= 0x04;
  // Three fields share this byte: colorimetry in bits 7-6, picture aspect in 5-4 and active aspect
  // in 3-0. Colorimetry 2 with picture aspect 2 and active aspect 8 gives 0x80 | 0x20 | 0x08 =
  // 0xa8.
  pb[1] = (u8)(((frame->colorimetry & 3) << 6) | ((frame->picture_aspect & 3) << 4) | (frame->active_aspect & 0xf));
  pb[2] = (u8)(((frame->extended_colorimetry & 7) << 4) | ((frame->quantization_range & 3) << 2) |
               (frame->nups & 3));
  // Bit 7 is added on its own because the fields above fill just bits 6-0 of this byte.
  if (frame->itc) pb[2] |= 0x80;
  pb[3] = (u8)(frame->video_code & 0x7f);
  pb[4] = (u8)(((frame->ycc_quantization_range & 3) << 6) | ((frame->content_type & 3) << 4) |
               (frame->pixel_repeat & 0xf));
  // The bars are written whether or not their presence bits are set. A pair without its bit is two
  // zeros here, which is also what unpack_avi leaves in the record.
  put_le16(pb + 5, frame->top_bar);
  put_le16(pb + 7, frame->bottom_bar);
  put_le16(pb + 9, frame->left_bar);
  put_le16(pb + 11, frame->right_bar);
  // The sum covers `n` bytes, header and payload. Any further buffer bytes are zero and not part
  // of the frame.
  seal(ptr, (size_t)n);
  return n;
}

ssize_t hdmi_spd_infoframe_pack_only(const struct hdmi_spd_infoframe *frame, void *buf, size_t size) {
  if (spd_check_only(frame)) return -EINVAL;
  ssize_t n = prepare(buf, size, frame->length);
  if (n < 0) return n;
  u8 *ptr = (u8 *)buf;
  put_header(ptr, frame->type, frame->version, frame->length);
  u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // Both texts are copied at full field size with their NUL padding. The vendor takes payload
  // bytes 0-7, the product 8-23, and `sdi` follows at 24, which fills the 25-byte payload.
  memcpy(pb, frame->vendor, sizeof(frame->vendor));
  memcpy(pb + 8, frame->product, sizeof(frame->product));
  pb[24] = frame->sdi;
  seal(ptr, (size_t)n);
  return n;
}

ssize_t hdmi_audio_infoframe_pack_only(const struct hdmi_audio_infoframe *frame, void *buf, size_t size) {
  if (audio_check_only(frame)) return -EINVAL;
  ssize_t n = prepare(buf, size, frame->length);
  if (n < 0) return n;
  u8 *ptr = (u8 *)buf;
  put_header(ptr, frame->type, frame->version, frame->length);
  u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // The wire carries the channel count minus one; 0 refers to the stream.
  u8 channels = frame->channels >= 2 ? (u8)((frame->channels - 1) & 7) : 0;
  // The coding type goes in the high nibble, the channel field in the low three bits. Two channels
  // with coding type 1 give 0x11, and counts 2 to 8 are sent as 1 to 7.
  pb[0] = (u8)(channels | ((frame->coding_type & 0xf) << 4));
  pb[1] = (u8)(((frame->sample_frequency & 7) << 2) | (frame->sample_size & 3));
  pb[2] = (u8)(frame->coding_type_ext & 0x1f);
  pb[3] = frame->channel_allocation;
  // The shift value sits in bits 6-3, so 5 becomes 0x28. The mask keeps a larger value from
  // reaching bit 7, which belongs to the downmix flag. The payload bytes after this one stay 0
  // from prepare.
  pb[4] = (u8)((frame->level_shift_value << 3) & 0x78);
  if (frame->downmix_inhibit) pb[4] |= 0x80;
  seal(ptr, (size_t)n);
  return n;
}

ssize_t hdmi_vendor_infoframe_pack_only(const struct hdmi_vendor_infoframe *frame, void *buf, size_t size) {
  // The const record cannot have its length refreshed here, so a length that does not match the
  // content ends in -EINVAL. hdmi_vendor_infoframe_pack refreshes it first.
  if (vendor_check_only(frame)) return -EINVAL;
  ssize_t n = prepare(buf, size, frame->length);
  if (n < 0) return n;
  u8 *ptr = (u8 *)buf;
  put_header(ptr, frame->type, frame->version, frame->length);
  u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // The HDMI identifier, low byte first. unpack_vendor compares these same three bytes, so the two
  // places must stay in step.
  pb[0] = 0x03;
  pb[1] = 0x0c;
  pb[2] = 0x00;
  // The top three bits of the format byte say what follows: 0x40 is format 2 (3D), 0x20 is format
  // 1 (video code) and 0 is neither. The 3D branch can go first because the check has already
  // refused a record with both.
  if (frame->s3d_struct != -1) {
    pb[3] = 0x40;
    pb[4] = (u8)((frame->s3d_struct & 0xf) << 4);
    // The length is 6 exactly when the structure is 8 or more, so this sixth byte is inside the
    // frame. Structure 8 with extension 1 gives 0x80, 0x10.
    if (frame->s3d_struct >= 8) pb[5] = (u8)((frame->s3d_ext_data & 0xf) << 4);
  } else if (frame->vic) {
    pb[3] = 0x20;
    pb[4] = frame->vic;
  } else {
    pb[3] = 0;
  }
  seal(ptr, (size_t)n);
  return n;
}

ssize_t hdmi_drm_infoframe_pack_only(const struct hdmi_drm_infoframe *frame, void *buf, size_t size) {
  ssize_t n = prepare(buf, size, frame->length);
  if (n < 0) return n;
  u8 *ptr = (u8 *)buf;
  put_header(ptr, frame->type, frame->version, frame->length);
  u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // A DRM record's length is not checked here: only what fits in it is written.
  if (frame->length >= 1) pb[0] = frame->eotf;
  if (frame->length >= 2) pb[1] = frame->metadata_type;
  // The order here is the wire order, and the index matches `v` in hdmi_drm_infoframe_unpack_only.
  // Swapping two entries on one side alone would exchange fields in a round trip.
  const u16 values[12] = {frame->display_primaries[0].x, frame->display_primaries[0].y,
                          frame->display_primaries[1].x, frame->display_primaries[1].y,
                          frame->display_primaries[2].x, frame->display_primaries[2].y,
                          frame->white_point.x,          frame->white_point.y,
                          frame->max_display_mastering_luminance,
                          frame->min_display_mastering_luminance,
                          frame->max_cll,                frame->max_fall};
  // Value i takes payload bytes 2 + 2i and 3 + 2i and is written when the second one lies within
  // the length. At length 26 the last value uses bytes 24 and 25. At length 5 the first fits (3 <
  // 5) and the second does not (5 < 5 fails).
  for (unsigned int i = 0; i < 12 && 2 + 2 * i + 1 < frame->length; i++) put_le16(pb + 2 + 2 * i, values[i]);
  seal(ptr, (size_t)n);
  return n;
}

// Returns the error of the check or else the result of pack_only: the frame size, or -ENOSPC. The
// other typed pack functions below follow the same pattern.
ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buf, size_t size) {
  int ret = hdmi_avi_infoframe_check(frame);
  return ret ? ret : hdmi_avi_infoframe_pack_only(frame, buf, size);
}
ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buf, size_t size) {
  int ret = hdmi_spd_infoframe_check(frame);
  return ret ? ret : hdmi_spd_infoframe_pack_only(frame, buf, size);
}
ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buf, size_t size) {
  int ret = hdmi_audio_infoframe_check(frame);
  return ret ? ret : hdmi_audio_infoframe_pack_only(frame, buf, size);
}
ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buf, size_t size) {
  // The check does more than validate here: it stores the length that pack_only needs, so the
  // order of these two calls matters.
  int ret = hdmi_vendor_infoframe_check(frame);
  return ret ? ret : hdmi_vendor_infoframe_pack_only(frame, buf, size);
}
ssize_t hdmi_drm_infoframe_pack(struct hdmi_drm_infoframe *frame, void *buf, size_t size) {
  // For DRM this is the one place where the header is checked on the way to the buffer, since
  // hdmi_drm_infoframe_pack_only does not check it.
  int ret = hdmi_drm_infoframe_check(frame);
  return ret ? ret : hdmi_drm_infoframe_pack_only(frame, buf, size);
}

// ---- dispatchers ---------------------------------------------------------------------------------

static bool is_hdmi_vendor(const struct hdmi_vendor_infoframe *v) {
  // Tested before the vendor functions run, so a record with another identifier is refused without
  // hdmi_vendor_infoframe_check rewriting its length.
  return v->version == 1 && v->oui == HDMI_IEEE_OUI;
}

// `any.type` selects the union member to read, so the type must match the member the caller filled
// in. A vendor record can come back with a new length; the other types are left unchanged.
int hdmi_infoframe_check(union hdmi_infoframe_record *frame) {
  switch (frame->any.type) {
  case HDMI_INFOFRAME_TYPE_VENDOR:
    return is_hdmi_vendor(&frame->vendor) ? hdmi_vendor_infoframe_check(&frame->vendor) : -EINVAL;
  case HDMI_INFOFRAME_TYPE_AVI: return hdmi_avi_infoframe_check(&frame->avi);
  case HDMI_INFOFRAME_TYPE_SPD: return hdmi_spd_infoframe_check(&frame->spd);
  case HDMI_INFOFRAME_TYPE_AUDIO: return hdmi_audio_infoframe_check(&frame->audio);
  case HDMI_INFOFRAME_TYPE_DRM: return hdmi_drm_infoframe_check(&frame->drm);
  // An unknown type is warned about as well as refused, here and in both pack dispatchers.
  // hdmi_infoframe_unpack refuses one silently, since there the type comes from the received
  // bytes.
  default: WARN(1, "Bad infoframe type %d\n", frame->any.type); return -EINVAL;
  }
}

// Leaves the record untouched. A vendor record must therefore already hold the right length, and a
// DRM record goes out without a header check.
ssize_t hdmi_infoframe_pack_only(const union hdmi_infoframe_record *frame, void *buf, size_t size) {
  switch (frame->any.type) {
  case HDMI_INFOFRAME_TYPE_VENDOR:
    return is_hdmi_vendor(&frame->vendor) ? hdmi_vendor_infoframe_pack_only(&frame->vendor, buf, size) : -EINVAL;
  case HDMI_INFOFRAME_TYPE_AVI: return hdmi_avi_infoframe_pack_only(&frame->avi, buf, size);
  case HDMI_INFOFRAME_TYPE_SPD: return hdmi_spd_infoframe_pack_only(&frame->spd, buf, size);
  case HDMI_INFOFRAME_TYPE_AUDIO: return hdmi_audio_infoframe_pack_only(&frame->audio, buf, size);
  case HDMI_INFOFRAME_TYPE_DRM: return hdmi_drm_infoframe_pack_only(&frame->drm, buf, size);
  default: WARN(1, "Bad infoframe type %d\n", frame->any.type); return -EINVAL;
  }
}

// Goes through the checking pack functions, so a vendor record has its length refreshed and a DRM
// record has its header checked, which hdmi_infoframe_pack_only does not do.
ssize_t hdmi_infoframe_pack(union hdmi_infoframe_record *frame, void *buf, size_t size) {
  switch (frame->any.type) {
  case HDMI_INFOFRAME_TYPE_VENDOR:
    return is_hdmi_vendor(&frame->vendor) ? hdmi_vendor_infoframe_pack(&frame->vendor, buf, size) : -EINVAL;
  case HDMI_INFOFRAME_TYPE_AVI: return hdmi_avi_infoframe_pack(&frame->avi, buf, size);
  case HDMI_INFOFRAME_TYPE_SPD: return hdmi_spd_infoframe_pack(&frame->spd, buf, size);
  case HDMI_INFOFRAME_TYPE_AUDIO: return hdmi_audio_infoframe_pack(&frame->audio, buf, size);
  case HDMI_INFOFRAME_TYPE_DRM: return hdmi_drm_infoframe_pack(&frame->drm, buf, size);
  default: WARN(1, "Bad infoframe type %d\n", frame->any.type); return -EINVAL;
  }
}

// ---- unpacking -----------------------------------------------------------------------------------

static int unpack_vendor(struct hdmi_vendor_infoframe *frame, const u8 *ptr, size_t size) {
  unsigned int length = ptr[2];
  if (ptr[1] != 1) return -EINVAL;
  // The length comes from the received bytes, so it is bounded before use. At least 4 makes the
  // identifier and format bytes readable, and the size test keeps the checksum loop inside the
  // buffer.
  if (length < 4 || length > 6 || size < length + HDMI_INFOFRAME_HEADER_SIZE) return -EINVAL;
  if (!checksum_ok(ptr, length + HDMI_INFOFRAME_HEADER_SIZE)) return -EINVAL;
  const u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  if (pb[0] != 0x03 || pb[1] != 0x0c || pb[2] != 0x00) return -EINVAL;
  // The top three bits of the format byte: 0x20 gives 1, a video code; 0x40 gives 2, a 3D
  // structure; 0 gives an empty frame. Values from 3 up are refused.
  unsigned int format = pb[3] >> 5;
  if (format > 2) return -EINVAL;
  // The record is written from here on, and the length tests below can still fail. On -EINVAL the
  // caller must not rely on its contents.
  hdmi_vendor_infoframe_init(frame);
  frame->length = (u8)length;
  if (format == 2) {
    // This test must come before pb[4] is read, because a payload of 4 ends at pb[3].
    if (length != 5 && length != 6) return -EINVAL;
    frame->s3d_struct = pb[4] >> 4;
    // Bit 7 of the byte is the top bit of the 4-bit structure, so it is set exactly for structures
    // 8 to 15. Those carry extension data in pb[5], which exists only when the length is 6.
    if (pb[4] & 0x80) {
      if (length != 6) return -EINVAL;
      frame->s3d_ext_data = pb[5] >> 4;
    }
  } else if (format == 1) {
    if (length != 5) return -EINVAL;
    frame->vic = pb[4];
  } else if (length != 4) {
    return -EINVAL;
  }
  return 0;
}

static int unpack_avi(struct hdmi_avi_infoframe *frame, const u8 *ptr, size_t size) {
  // The wanted size is fixed and tested before the checksum loop reads the bytes. A larger buffer
  // is accepted and its tail ignored. The record is not touched until all the tests have passed.
  if (size < HDMI_AVI_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE) return -EINVAL;
  if (ptr[1] != AVI_VERSION || ptr[2] != HDMI_AVI_INFOFRAME_SIZE) return -EINVAL;
  if (!checksum_ok(ptr, HDMI_AVI_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE)) return -EINVAL;
  hdmi_avi_infoframe_init(frame);
  const u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  frame->colorspace = (u8)((pb[0] >> 5) & 3);
  frame->scan_mode = (u8)(pb[0] & 3);
  frame->colorimetry = (u8)(pb[1] >> 6);
  frame->picture_aspect = (u8)((pb[1] >> 4) & 3);
  frame->active_aspect = (u8)(pb[1] & 0xf);
  frame->itc = pb[2] & 0x80;
  frame->extended_colorimetry = (u8)((pb[2] >> 4) & 7);
  frame->quantization_range = (u8)((pb[2] >> 2) & 3);
  frame->nups = (u8)(pb[2] & 3);
  frame->video_code = (u8)(pb[3] & 0x7f);
  frame->ycc_quantization_range = (u8)(pb[4] >> 6);
  frame->content_type = (u8)((pb[4] >> 4) & 3);
  frame->pixel_repeat = (u8)(pb[4] & 0xf);
  // Bars are taken over only when the sender marked the pair as present. Otherwise the zeros from
  // init stay, whatever the bar bytes contain.
  if (pb[0] & 0x08) {
    frame->top_bar = get_le16(pb + 5);
    frame->bottom_bar = get_le16(pb + 7);
  }
  if (pb[0] & 0x04) {
    frame->left_bar = get_le16(pb + 9);
    frame->right_bar = get_le16(pb + 11);
  }
  return 0;
}

static int unpack_spd(struct hdmi_spd_infoframe *frame, const u8 *ptr, size_t size) {
  if (size < HDMI_SPD_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE) return -EINVAL;
  if (ptr[1] != 1 || ptr[2] != HDMI_SPD_INFOFRAME_SIZE) return -EINVAL;
  if (!checksum_ok(ptr, HDMI_SPD_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE)) return -EINVAL;
  const u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // Sets the header and clears the record. The two copies below pass the wire field sizes as
  // limits, because a full field has no NUL to stop at. Text after an embedded NUL is dropped and
  // replaced by zeros.
  hdmi_spd_infoframe_init(frame, nullptr, nullptr);
  copy_text(frame->vendor, sizeof(frame->vendor), (const char *)pb, 8);
  copy_text(frame->product, sizeof(frame->product), (const char *)pb + 8, 16);
  frame->sdi = pb[24];
  return 0;
}

static int unpack_audio(struct hdmi_audio_infoframe *frame, const u8 *ptr, size_t size) {
  if (size < HDMI_AUDIO_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE) return -EINVAL;
  if (ptr[1] != 1 || ptr[2] != HDMI_AUDIO_INFOFRAME_SIZE) return -EINVAL;
  if (!checksum_ok(ptr, HDMI_AUDIO_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE)) return -EINVAL;
  hdmi_audio_infoframe_init(frame);
  const u8 *pb = ptr + HDMI_INFOFRAME_HEADER_SIZE;
  // The raw field, not the count pack expects.
  frame->channels = (u8)(pb[0] & 7);
  // Undoes the shifts of hdmi_audio_infoframe_pack_only. A first byte of 0x11 gives coding type 1
  // and channel field 1.
  frame->coding_type = (u8)(pb[0] >> 4);
  frame->sample_size = (u8)(pb[1] & 3);
  frame->sample_frequency = (u8)((pb[1] >> 2) & 7);
  frame->coding_type_ext = (u8)(pb[2] & 0x1f);
  frame->channel_allocation = pb[3];
  frame->level_shift_value = (u8)((pb[4] >> 3) & 0xf);
  frame->downmix_inhibit = pb[4] >> 7;
  return 0;
}

// Takes the bare 26-byte payload, with no header and no checksum to verify. unpack_drm does those
// tests first and then comes here with the header skipped.
int hdmi_drm_infoframe_unpack_only(struct hdmi_drm_infoframe *frame, const void *buf, size_t size) {
  if (size < HDMI_DRM_INFOFRAME_SIZE) return -EINVAL;
  const u8 *pb = (const u8 *)buf;
  hdmi_drm_infoframe_init(frame);
  // Only the low three bits are kept here and in the next field, while packing writes both bytes
  // whole. A value above 7 therefore does not survive a round trip.
  frame->eotf = (u8)(pb[0] & 7);
  frame->metadata_type = (u8)(pb[1] & 7);
  u16 v[12];
  for (unsigned int i = 0; i < 12; i++) v[i] = get_le16(pb + 2 + 2 * i);
  // v[0] to v[5] are the x, y pairs of the three primaries: primary 1 takes v[2] and v[3].
  for (unsigned int i = 0; i < 3; i++) {
    frame->display_primaries[i].x = v[2 * i];
    frame->display_primaries[i].y = v[2 * i + 1];
  }
  frame->white_point.x = v[6];
  frame->white_point.y = v[7];
  frame->max_display_mastering_luminance = v[8];
  frame->min_display_mastering_luminance = v[9];
  frame->max_cll = v[10];
  frame->max_fall = v[11];
  return 0;
}

static int unpack_drm(struct hdmi_drm_infoframe *frame, const u8 *ptr, size_t size) {
  if (size < HDMI_DRM_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE) return -EINVAL;
  if (ptr[1] != 1 || ptr[2] != HDMI_DRM_INFOFRAME_SIZE) return -EINVAL;
  if (!checksum_ok(ptr, HDMI_DRM_INFOFRAME_SIZE + HDMI_INFOFRAME_HEADER_SIZE)) return -EINVAL;
  // The header size comes off both pointer and size. The size test above ensures that at least 26
  // bytes remain, so the subtraction cannot wrap.
  return hdmi_drm_infoframe_unpack_only(frame, ptr + HDMI_INFOFRAME_HEADER_SIZE, size - HDMI_INFOFRAME_HEADER_SIZE);
}

int hdmi_infoframe_unpack(union hdmi_infoframe_record *frame, const void *buf, size_t size) {
  // Makes the type, version and length bytes readable for the code that follows. Whether the
  // payload is there too is up to the function for that type.
  if (size < HDMI_INFOFRAME_HEADER_SIZE) return -EINVAL;
  const u8 *ptr = (const u8 *)buf;
  switch (ptr[0]) {
  case HDMI_INFOFRAME_TYPE_VENDOR: return unpack_vendor(&frame->vendor, ptr, size);
  case HDMI_INFOFRAME_TYPE_AVI: return unpack_avi(&frame->avi, ptr, size);
  case HDMI_INFOFRAME_TYPE_SPD: return unpack_spd(&frame->spd, ptr, size);
  case HDMI_INFOFRAME_TYPE_AUDIO: return unpack_audio(&frame->audio, ptr, size);
  case HDMI_INFOFRAME_TYPE_DRM: return unpack_drm(&frame->drm, ptr, size);
  default: return -EINVAL;
  }
}

// ---- logging -------------------------------------------------------------------------------------

namespace {

// The name of `value` in a table, or "Invalid" outside it.
template <size_t N> const char *name_in(const char *const (&names)[N], unsigned int value) {
  // N is deduced from the array, so a table can grow without a change here. Lookups use the record
  // value directly, which means the position of a name in its table is its wire value and gaps
  // need a filler entry.
  return value < N ? names[value] : "Invalid";
}

const char *type_name(u8 type) {
  switch (type) {
  case HDMI_INFOFRAME_TYPE_VENDOR: return "Vendor";
  case HDMI_INFOFRAME_TYPE_AVI: return "Auxiliary Video Information (AVI)";
  case HDMI_INFOFRAME_TYPE_SPD: return "Source Product Description (SPD)";
  case HDMI_INFOFRAME_TYPE_AUDIO: return "Audio";
  case HDMI_INFOFRAME_TYPE_DRM: return "Dynamic Range and Mastering";
  // Types 0x80 to 0x9f without a case of their own are "Reserved" and everything else is
  // "Invalid": 0x85 is the former, 0x10 the latter.
  default: return type >= 0x80 && type <= 0x9f ? "Reserved" : "Invalid";
  }
}

const char *const colorspace_names[] = {"RGB",          "YCbCr 4:2:2",  "YCbCr 4:4:4",  "YCbCr 4:2:0",
                                        "Reserved (4)", "Reserved (5)", "Reserved (6)", "IDO Defined"};
const char *const scan_mode_names[] = {"No Data", "Overscan", "Underscan", "Reserved"};
const char *const colorimetry_names[] = {"No Data", "ITU601", "ITU709", "Extended"};
// Holds more names than the AVI check lets through: it accepts 0 to 2, while the log can be given
// a record that was not checked.
const char *const picture_aspect_names[] = {"No Data", "4:3", "16:9", "64:27", "256:135", "Reserved"};
const char *const active_aspect_names[] = {"Reserved",        "Reserved",     "16:9 Top",     "14:9 Top",
                                           "16:9 Center",     "Reserved",     "Reserved",     "Reserved",
                                           "Same as Picture", "4:3",          "16:9",         "14:9",
                                           "Reserved",        "4:3 SP 14:9", "16:9 SP 14:9", "16:9 SP 4:3"};
const char *const ext_colorimetry_names[] = {"xvYCC 601", "xvYCC 709", "sYCC 601", "opYCC 601",
                                             "opRGB", "BT.2020 Constant Luminance", "BT.2020", "Reserved"};
const char *const quantization_names[] = {"Default", "Limited", "Full", "Reserved"};
const char *const nups_names[] = {"Unknown Non-uniform Scaling", "Horizontally Scaled", "Vertically Scaled",
                                  "Horizontally and Vertically Scaled"};
// The wire field is two bits wide but there are two names, so values 2 and 3 are logged as
// "Invalid".
const char *const ycc_quantization_names[] = {"Limited", "Full"};
const char *const content_type_names[] = {"Graphics", "Photo", "Cinema", "Game"};
const char *const sdi_names[] = {"Unknown",   "Digital STB", "DVD Player",         "D-VHS",
                                 "HDD Videorecorder", "DVC", "DSC",                "Video CD",
                                 "Game",      "PC General",  "Blu-Ray Disc (BD)",  "Super Audio CD",
                                 "HD DVD",    "PMP"};
const char *const coding_type_names[] = {"Refer to Stream Header", "PCM",    "AC-3",  "MPEG1",
                                         "MP3",  "MPEG2", "AAC", "DTS", "ATRAC", "One Bit Audio",
                                         "Dolby Digital +", "DTS-HD", "MAT (MLP)", "DST", "WMA PRO",
                                         "Refer to CXT"};
const char *const sample_size_names[] = {"Refer to Stream Header", "16 bit", "20 bit", "24 bit"};
const char *const sample_frequency_names[] = {"Refer to Stream Header", "32 kHz", "44.1 kHz (CD)", "48 kHz",
                                              "88.2 kHz", "96 kHz", "176.4 kHz", "192 kHz"};
const char *const coding_type_ext_names[] = {"Refer to CT",
                                             "HE AAC",
                                             "HE AAC v2",
                                             "MPEG SURROUND",
                                             "MPEG-4 HE AAC",
                                             "MPEG-4 HE AAC v2",
                                             "MPEG-4 AAC LC",
                                             "DRA",
                                             "MPEG-4 HE AAC + MPEG Surround",
                                             "Reserved",
                                             "MPEG-4 AAC LC + MPEG Surround"};
// Nine entries, 0 to 8. The "Reserved" at 7 keeps "Side-by-side (Half)" at index 8, and log_vendor
// handles the values from 9 up itself.
const char *const s3d_names[] = {"Frame Packing",     "Field Alternative", "Line Alternative",
                                 "Side-by-side (Full)", "L + Depth", "L + Depth + Graphics + Graphics-depth",
                                 "Top-and-Bottom", "Reserved", "Side-by-side (Half)"};

void log_avi(const char *level, struct device *dev, const struct hdmi_avi_infoframe *f) {
  dev_printk(level, dev, "    colorspace: %s\n", name_in(colorspace_names, f->colorspace));
  dev_printk(level, dev, "    scan mode: %s\n", name_in(scan_mode_names, f->scan_mode));
  dev_printk(level, dev, "    colorimetry: %s\n", name_in(colorimetry_names, f->colorimetry));
  dev_printk(level, dev, "    picture aspect: %s\n", name_in(picture_aspect_names, f->picture_aspect));
  dev_printk(level, dev, "    active aspect: %s\n", name_in(active_aspect_names, f->active_aspect));
  dev_printk(level, dev, "    itc: %s\n", f->itc ? "IT Content" : "No Data");
  dev_printk(level, dev, "    extended colorimetry: %s\n", name_in(ext_colorimetry_names, f->extended_colorimetry));
  dev_printk(level, dev, "    quantization range: %s\n", name_in(quantization_names, f->quantization_range));
  dev_printk(level, dev, "    nups: %s\n", name_in(nups_names, f->nups));
  dev_printk(level, dev, "    video code: %u\n", f->video_code);
  dev_printk(level, dev, "    ycc quantization range: %s\n",
             name_in(ycc_quantization_names, f->ycc_quantization_range));
  dev_printk(level, dev, "    hdmi content type: %s\n", name_in(content_type_names, f->content_type));
  dev_printk(level, dev, "    pixel repeat: %u\n", f->pixel_repeat);
  dev_printk(level, dev, "    bar top %u, bottom %u, left %u, right %u\n", f->top_bar, f->bottom_bar, f->left_bar,
             f->right_bar);
}

void log_spd(const char *level, struct device *dev, const struct hdmi_spd_infoframe *f) {
  // One byte more than each field, because a text that fills its field has no NUL and %s would
  // read on into the next member.
  char vendor[9], product[17];
  memcpy(vendor, f->vendor, 8);
  vendor[8] = 0;
  memcpy(product, f->product, 16);
  product[16] = 0;
  dev_printk(level, dev, "    vendor: %s\n", vendor);
  dev_printk(level, dev, "    product: %s\n", product);
  // Values past the table are "Reserved" here, not "Invalid" as name_in would say, and the raw
  // number is printed beside the name.
  const char *sdi = f->sdi < ARRAY_SIZE(sdi_names) ? sdi_names[f->sdi] : "Reserved";
  dev_printk(level, dev, "    source device information: %s (0x%x)\n", sdi, f->sdi);
}

void log_audio(const char *level, struct device *dev, const struct hdmi_audio_infoframe *f) {
  if (f->channels) dev_printk(level, dev, "    channels: %u\n", f->channels - 1);
  else dev_printk(level, dev, "    channels: Refer to stream header\n");
  dev_printk(level, dev, "    coding type: %s\n", name_in(coding_type_names, f->coding_type));
  dev_printk(level, dev, "    sample size: %s\n", name_in(sample_size_names, f->sample_size));
  dev_printk(level, dev, "    sample frequency: %s\n", name_in(sample_frequency_names, f->sample_frequency));
  // The table covers 0 to 10. Values 11 to 31 still fit the 5-bit wire field and are "Reserved";
  // anything larger could not have come from a frame and is "Invalid".
  const char *ext = f->coding_type_ext < ARRAY_SIZE(coding_type_ext_names) ? coding_type_ext_names[f->coding_type_ext]
                    : f->coding_type_ext <= 31                               ? "Reserved"
                                                                             : "Invalid";
  dev_printk(level, dev, "    coding type ext: %s\n", ext);
  dev_printk(level, dev, "    channel allocation: 0x%x\n", f->channel_allocation);
  dev_printk(level, dev, "    level shift value: %u dB\n", f->level_shift_value);
  dev_printk(level, dev, "    downmix inhibit: %s\n", f->downmix_inhibit ? "Yes" : "No");
}

void log_vendor(const char *level, struct device *dev, const struct hdmi_vendor_infoframe *f) {
  if (f->oui != HDMI_IEEE_OUI) {
    dev_printk(level, dev, "    not a HDMI vendor infoframe\n");
    return;
  }
  // The log does not validate, so a record with both a video code and a 3D structure prints both.
  // "empty frame" needs both to be absent.
  if (f->vic) dev_printk(level, dev, "    HDMI VIC: %u\n", f->vic);
  else if (f->s3d_struct == -1) dev_printk(level, dev, "    empty frame\n");
  if (f->s3d_struct != -1) {
    // The array size is cast to int so the comparison stays signed. Structures 9 to 15 fit the
    // wire field but have no name, and other values are "Invalid".
    const char *s = f->s3d_struct >= 0 && f->s3d_struct < (int)ARRAY_SIZE(s3d_names) ? s3d_names[f->s3d_struct]
                    : f->s3d_struct >= 0 && f->s3d_struct <= 15                         ? "Reserved"
                                                                                         : "Invalid";
    dev_printk(level, dev, "    3D structure: %s\n", s);
    // Uses the same limit of 8 as the length rule, so extension data is shown just for structures
    // that carry it.
    if (f->s3d_struct >= 8) dev_printk(level, dev, "    3D extension data: %d\n", (int)f->s3d_ext_data);
  }
}

void log_drm(const char *level, struct device *dev, const struct hdmi_drm_infoframe *f) {
  dev_printk(level, dev, "length: %d\n", f->length);
  dev_printk(level, dev, "metadata type: %d\n", f->metadata_type);
  dev_printk(level, dev, "eotf: %d\n", f->eotf);
  // DRM values are printed as raw numbers, without units or names.
  for (int i = 0; i < 3; i++) {
    dev_printk(level, dev, "x[%d]: %d\n", i, f->display_primaries[i].x);
    dev_printk(level, dev, "y[%d]: %d\n", i, f->display_primaries[i].y);
  }
  dev_printk(level, dev, "white point x: %d\n", f->white_point.x);
  dev_printk(level, dev, "white point y: %d\n", f->white_point.y);
  dev_printk(level, dev, "max_display_mastering_luminance: %d\n", f->max_display_mastering_luminance);
  dev_printk(level, dev, "min_display_mastering_luminance: %d\n", f->min_display_mastering_luminance);
  dev_printk(level, dev, "max_cll: %d\n", f->max_cll);
  dev_printk(level, dev, "max_fall: %d\n", f->max_fall);
}

} // namespace

// Prints the header line from the members common to the frames, then the details for the type. The
// record is neither checked nor changed, so bad values show up in the log as they are. An unknown
// type ends after the header line.
void hdmi_infoframe_log(const char *level, struct device *dev, const union hdmi_infoframe_record *frame) {
  dev_printk(level, dev, "HDMI infoframe: %s, version %u, length %u\n", type_name(frame->any.type),
             frame->any.version, frame->any.length);
  switch (frame->any.type) {
  case HDMI_INFOFRAME_TYPE_AVI: log_avi(level, dev, &frame->avi); break;
  case HDMI_INFOFRAME_TYPE_SPD: log_spd(level, dev, &frame->spd); break;
  case HDMI_INFOFRAME_TYPE_AUDIO: log_audio(level, dev, &frame->audio); break;
  case HDMI_INFOFRAME_TYPE_VENDOR: log_vendor(level, dev, &frame->vendor); break;
  case HDMI_INFOFRAME_TYPE_DRM: log_drm(level, dev, &frame->drm); break;
  default: break;
  }
}
