// InfoFrames: buffer sizes, checks that refuse bad records, the vendor
// frame's length rule and bytes, round trips through unpack, the frames
// unpack refuses, and the header line of the log.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/hdmi.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

// A plain byte sum kept apart from the driver's own checksum code, so a mistake there is not
// repeated in the test.
u8 sum_of(const u8 *p, size_t n) {
  u8 s = 0;
  for (size_t i = 0; i < n; i++) s = (u8)(s + p[i]);
  return s;
}

void t_avi_buffer_sizes(struct ktest *t) {
  struct hdmi_avi_infoframe f;
  hdmi_avi_infoframe_init(&f);
  f.colorspace = 2;
  f.active_aspect = 8;
  f.video_code = 16;
  f.top_bar = 0x1234;
  f.right_bar = 7;
  u8 buf[20];
  // Filled with a nonzero pattern so that the zeros expected after the frame prove that pack
  // cleared them.
  memset(buf, 0xaa, sizeof(buf));
  // 16 is one byte short of the 13 + 4 the frame needs.
  KT_EXPECT_EQ(t, hdmi_avi_infoframe_pack(&f, buf, 16), -ENOSPC);
  KT_ASSERT_EQ(t, hdmi_avi_infoframe_pack(&f, buf, sizeof(buf)), 17);
  KT_EXPECT_EQ(t, buf[0], 0x82);
  KT_EXPECT_EQ(t, buf[1], 2);
  KT_EXPECT_EQ(t, buf[2], 13);
  KT_EXPECT_EQ(t, sum_of(buf, 17), 0);
  // colorspace 2 in bits 6-5, active format and both bar kinds present.
  KT_EXPECT_EQ(t, buf[4], 0x40 | 0x10 | 0x08 | 0x04);
  // Payload byte PBn is at buf[3 + n]: PB2 at 5 holds the active aspect, PB4 at 7 the video code,
  // and PB6 and PB7 at 9 and 10 the top bar, low byte first.
  KT_EXPECT_EQ(t, buf[5], 8);
  KT_EXPECT_EQ(t, buf[7], 16);
  KT_EXPECT_EQ(t, buf[9], 0x34);
  KT_EXPECT_EQ(t, buf[10], 0x12);
  for (int i = 17; i < 20; i++) KT_EXPECT_EQ(t, buf[i], 0);

  union hdmi_infoframe_record back;
  // Passes the frame size and not the buffer size, the smallest size unpack takes.
  KT_ASSERT_EQ(t, hdmi_infoframe_unpack(&back, buf, 17), 0);
  KT_EXPECT_EQ(t, back.avi.colorspace, 2);
  KT_EXPECT_EQ(t, back.avi.active_aspect, 8);
  KT_EXPECT_EQ(t, back.avi.video_code, 16);
  KT_EXPECT_EQ(t, back.avi.top_bar, 0x1234);
  KT_EXPECT_EQ(t, back.avi.right_bar, 7);
}

void t_checks_refuse(struct ktest *t) {
  u8 buf[32];
  struct hdmi_avi_infoframe avi;
  hdmi_avi_infoframe_init(&avi);
  // The smallest refused value. It would fit the 2-bit field, so the masks in pack would not catch
  // it.
  avi.picture_aspect = 3;
  KT_EXPECT_EQ(t, hdmi_avi_infoframe_check(&avi), -EINVAL);
  KT_EXPECT_EQ(t, hdmi_avi_infoframe_pack(&avi, buf, sizeof(buf)), -EINVAL);
  KT_EXPECT_EQ(t, hdmi_avi_infoframe_pack_only(&avi, buf, sizeof(buf)), -EINVAL);
  // Back to an accepted value, so that the version alone is wrong in the next check.
  avi.picture_aspect = 2;
  avi.version = 3;
  KT_EXPECT_EQ(t, hdmi_avi_infoframe_check(&avi), -EINVAL);

  struct hdmi_audio_infoframe audio;
  hdmi_audio_infoframe_init(&audio);
  // One less than the payload length init sets, so the header comparison fails.
  audio.length = 9;
  KT_EXPECT_EQ(t, hdmi_audio_infoframe_pack(&audio, buf, sizeof(buf)), -EINVAL);

  // A record of no known type: warned about and refused.
  union hdmi_infoframe_record any;
  memset(&any, 0, sizeof(any));
  any.any.type = 0x10;
  // Static keeps the 8 KiB capture buffer off the stack.
  static ktest_capture_buffer<8192> cap;
  cap.start();
  KT_EXPECT_EQ(t, hdmi_infoframe_check(&any), -EINVAL);
  KT_EXPECT_EQ(t, hdmi_infoframe_pack(&any, buf, sizeof(buf)), -EINVAL);
  cap.stop();
  // Type 0x10 is printed in decimal as 16. One warning comes from the check and one from the pack.
  KT_EXPECT_EQ(t, cap.count("Bad infoframe type 16"), 2u);
}

void t_vendor_frames(struct ktest *t) {
  // `result` is the frame size with its 4 header bytes, or the error. The cases cover the payload
  // lengths 4, 5 and 6 and the refused mix of video code and 3D structure.
  static const struct {
    const char *what;
    u8 vic;
    int s3d;
    unsigned int ext;
    int result;
    u8 pb[6];  // PB1..PB6 when packed
  } cases[] = {
      {"empty", 0, -1, 0, 8, {0x03, 0x0c, 0x00, 0x00}},
      {"video code 1", 1, -1, 0, 9, {0x03, 0x0c, 0x00, 0x20, 0x01}},
      {"top and bottom", 0, 6, 0, 9, {0x03, 0x0c, 0x00, 0x40, 0x60}},
      {"side by side half", 0, 8, 1, 10, {0x03, 0x0c, 0x00, 0x40, 0x80, 0x10}},
      {"code and 3D", 1, 6, 0, -EINVAL, {}},
  };
  for (const auto &c : cases) {
    struct hdmi_vendor_infoframe f;
    // The record starts with length 4 and the fields are set afterwards, so the sizes come out
    // right only if pack works out the length again.
    hdmi_vendor_infoframe_init(&f);
    f.vic = c.vic;
    f.s3d_struct = c.s3d;
    f.s3d_ext_data = c.ext;
    u8 buf[12];
    ssize_t n = hdmi_vendor_infoframe_pack(&f, buf, sizeof(buf));
    if (!KT_EXPECT_EQ(t, n, c.result)) KT_FAIL(t, "case %s", c.what);
    // A refused case has no frame to inspect.
    if (n < 0) continue;
    KT_EXPECT_EQ(t, buf[2], (u8)(n - 4));
    KT_EXPECT_EQ(t, sum_of(buf, (size_t)n), 0);
    // Compares just the payload bytes of this frame, since shorter cases leave the rest of `pb` at
    // zero.
    KT_EXPECT_MEMEQ(t, buf + 4, c.pb, (size_t)n - 4);
    union hdmi_infoframe_record back;
    KT_ASSERT_EQ(t, hdmi_infoframe_unpack(&back, buf, (size_t)n), 0);
    KT_EXPECT_EQ(t, back.vendor.vic, c.vic);
    KT_EXPECT_EQ(t, back.vendor.s3d_struct, c.s3d);
    KT_EXPECT_EQ(t, back.vendor.s3d_ext_data, c.ext);
  }
}

void t_audio_spd_drm_round_trip(struct ktest *t) {
  u8 buf[32];
  union hdmi_infoframe_record back;

  struct hdmi_audio_infoframe audio;
  hdmi_audio_infoframe_init(&audio);
  audio.channels = 2;
  audio.coding_type = 1;
  audio.sample_frequency = 3;
  audio.level_shift_value = 5;
  audio.downmix_inhibit = true;
  KT_ASSERT_EQ(t, hdmi_audio_infoframe_pack(&audio, buf, sizeof(buf)), 14);
  // Coding type 1 in the high nibble and two channels sent as 1 in the low bits.
  KT_EXPECT_EQ(t, buf[4], 0x11);
  // PB5, where the downmix flag is bit 7 and the level shift starts at bit 3.
  KT_EXPECT_EQ(t, buf[8], 0x80 | (5 << 3));
  KT_ASSERT_EQ(t, hdmi_infoframe_unpack(&back, buf, 14), 0);
  // Unpack keeps the wire's field, one less than the count packed.
  KT_EXPECT_EQ(t, back.audio.channels, 1);
  KT_EXPECT_EQ(t, back.audio.sample_frequency, 3);
  KT_EXPECT_TRUE(t, back.audio.downmix_inhibit);

  // Texts of full length have no terminator in the record.
  struct hdmi_spd_infoframe spd;
  // The vendor is cut from 14 characters to 8, and the product has exactly 16, so both fields end
  // without a NUL. The comparisons go by size for that reason.
  hdmi_spd_infoframe_init(&spd, "Pelcorn-router", "Appliance 16 chr");
  KT_EXPECT_MEMEQ(t, spd.vendor, "Pelcorn-", 8);
  spd.sdi = 9;
  KT_ASSERT_EQ(t, hdmi_spd_infoframe_pack(&spd, buf, sizeof(buf)), 29);
  KT_ASSERT_EQ(t, hdmi_infoframe_unpack(&back, buf, 29), 0);
  KT_EXPECT_MEMEQ(t, back.spd.vendor, "Pelcorn-", 8);
  KT_EXPECT_MEMEQ(t, back.spd.product, "Appliance 16 chr", 16);
  KT_EXPECT_EQ(t, back.spd.sdi, 9);

  struct hdmi_drm_infoframe drm;
  hdmi_drm_infoframe_init(&drm);
  drm.eotf = 2;
  // Different high and low bytes in the middle of the value list show up both a swapped byte order
  // and a shifted index.
  drm.display_primaries[1].y = 0xbeef;
  drm.max_fall = 400;
  u8 big[40];
  KT_ASSERT_EQ(t, hdmi_drm_infoframe_pack(&drm, big, sizeof(big)), 30);
  KT_ASSERT_EQ(t, hdmi_infoframe_unpack(&back, big, 30), 0);
  KT_EXPECT_EQ(t, back.drm.eotf, 2);
  KT_EXPECT_EQ(t, back.drm.display_primaries[1].y, 0xbeef);
  KT_EXPECT_EQ(t, back.drm.max_fall, 400);
  // Skips the 4 header bytes and offers 25 of the 26 payload bytes, which must be refused.
  KT_EXPECT_EQ(t, hdmi_drm_infoframe_unpack_only(&back.drm, big + 4, 25), -EINVAL);
}

void t_unpack_refuses(struct ktest *t) {
  struct hdmi_avi_infoframe avi;
  hdmi_avi_infoframe_init(&avi);
  u8 good[17];
  KT_ASSERT_EQ(t, hdmi_avi_infoframe_pack(&avi, good, sizeof(good)), 17);
  static const struct {
    const char *what;
    int byte;  // -1: none changed
    int delta;
    size_t size;
  } cases[] = {
      {"checksum off by one", 3, 1, 17},
      {"three bytes", -1, 0, 3},
      {"short of the payload", -1, 0, 16},
      {"wrong version", 1, 1, 17},
      {"unknown type", 0, 0x10, 17},
  };
  for (const auto &c : cases) {
    u8 buf[17];
    memcpy(buf, good, sizeof(buf));
    // Each case changes at most one byte of a valid frame. The checksum is not redone, but a wrong
    // type or version is refused before the sum is looked at.
    if (c.byte >= 0) buf[c.byte] = (u8)(buf[c.byte] + c.delta);
    union hdmi_infoframe_record back;
    if (!KT_EXPECT_EQ(t, hdmi_infoframe_unpack(&back, buf, c.size), -EINVAL)) KT_FAIL(t, "case %s", c.what);
  }
  // A vendor frame claiming a 3D extension in a 5-byte payload.
  u8 v[9] = {0x81, 1, 5, 0, 0x03, 0x0c, 0x00, 0x40, 0x80};
  // The slot is 0 while the sum is taken, so the frame gets a valid checksum. The refusal then has
  // to come from the 3D rule: 0x80 means structure 8, which needs a payload of 6.
  v[3] = (u8)(256 - sum_of(v, sizeof(v)));
  union hdmi_infoframe_record back;
  KT_EXPECT_EQ(t, hdmi_infoframe_unpack(&back, v, sizeof(v)), -EINVAL);
}

void t_log_header_names(struct ktest *t) {
  static const struct {
    u8 type;
    const char *line;
  } cases[] = {
      {0x85, "HDMI infoframe: Reserved, version 1, length 4\n"},
      {0x10, "HDMI infoframe: Invalid, version 1, length 4\n"},
  };
  for (const auto &c : cases) {
    union hdmi_infoframe_record f;
    // Neither type has a detail report, so the common header members are all that gets logged.
    memset(&f, 0, sizeof(f));
    f.any.type = c.type;
    f.any.version = 1;
    f.any.length = 4;
    ktest_capture_buffer<512> cap;
    cap.start();
    hdmi_infoframe_log(KERN_INFO, nullptr, &f);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(c.line));
    // Only the header line.
    KT_EXPECT_EQ(t, cap.count("\n"), 1u);
  }
  union hdmi_infoframe_record f;
  hdmi_avi_infoframe_init(&f.avi);
  f.avi.picture_aspect = 2;
  // The last entry of the active aspect table, which would show a missing or extra name before it.
  f.avi.active_aspect = 15;
  ktest_capture_buffer<2048> cap;
  cap.start();
  hdmi_infoframe_log(KERN_INFO, nullptr, &f);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Auxiliary Video Information (AVI), version 2, length 13"));
  KT_EXPECT_TRUE(t, cap.has("    picture aspect: 16:9\n"));
  KT_EXPECT_TRUE(t, cap.has("    active aspect: 16:9 SP 4:3\n"));
  // Bars left at 0 by init are still printed.
  KT_EXPECT_TRUE(t, cap.has("    bar top 0, bottom 0, left 0, right 0\n"));
}

// A test function runs as part of the suite only when it is listed here.
const struct ktest_case cases[] = {
    KTEST_CASE(t_avi_buffer_sizes),
    KTEST_CASE(t_checks_refuse),
    KTEST_CASE(t_vendor_frames),
    KTEST_CASE(t_audio_spd_drm_round_trip),
    KTEST_CASE(t_unpack_refuses),
    KTEST_CASE(t_log_header_names),
};

}  // namespace

KTEST_SUITE(hdmi, cases);
