// SCSI ioctls and the BIOS geometry: the geometry computed from the
// capacity, the one a partition table implies, and the identification,
// probe and door-lock requests on a RAM LUN.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/scsi_ioctl.h"
#include "nolvo/string.h"
#include "ramlun_host.h"

namespace {

void t_computed_geometry(struct ktest *t) {
  struct row {
    u64 capacity;
    int heads, sectors, cylinders;
  };
  static const row rows[] = {
      {4194304, 67, 62, 1009},          // 2 GiB
      {1024 * 62 * 4, 4, 62, 1024},     // an exact multiple of 1024 cylinders of 62 sectors
      {100000000, 64, 32, 48828},       // too many heads: the 64/32 fallback
      {2000000000, 255, 63, 65535},     // and the 255/63 one, cylinders capped
      {1ull << 33, 255, 63, 65535},     // past 32 bits
      {1000, 1, 1, 1000},
      {0, 0, 62, 1024},                 // no medium: an exact multiple too
  };
  for (const row &r : rows) {
    int g[3] = {-1, -1, -1};
    scsicam_geometry(r.capacity, g);
    KT_EXPECT_EQ(t, g[0], r.heads);
    KT_EXPECT_EQ(t, g[1], r.sectors);
    KT_EXPECT_EQ(t, g[2], r.cylinders);
  }
}

// One MBR entry: type, CHS start and end, LBA start and count.
void entry(unsigned char *p, u8 type, unsigned int scyl, unsigned int ehead, unsigned int esec, unsigned int ecyl,
           u32 start, u32 count) {
  memset(p, 0, 16);
  p[4] = type;
  p[2] = (u8)(((scyl >> 2) & 0xc0) | 1);
  p[3] = (u8)scyl;
  p[5] = (u8)ehead;
  p[6] = (u8)((esec & 0x3f) | ((ecyl >> 2) & 0xc0));
  p[7] = (u8)ecyl;
  for (int i = 0; i < 4; i++) p[8 + i] = (u8)(start >> (8 * i)), p[12 + i] = (u8)(count >> (8 * i));
}

void t_partition_geometry(struct ktest *t) {
  struct row {
    bool signature;
    unsigned int ehead, esec, ecyl;
    u32 start, count;
    bool given;
  };
  // 16 heads × 63 sectors: cylinder n ends at (n + 1) × 1008.
  static const row rows[] = {
      {true, 15, 63, 99, 63, 100 * 1008 - 63, true},    // ends exactly at its CHS end
      {true, 15, 63, 99, 63, 100 * 1008 - 64, false},   // one sector short
      {false, 15, 63, 99, 63, 100 * 1008 - 63, false},  // no signature
      {true, 15, 0, 99, 63, 100 * 1008 - 63, false},    // end sector 0
      {true, 254, 63, 1023, 63, 2000 * 16065 - 63, true},  // past cylinder 1023: whole cylinders suffice
  };
  for (const row &r : rows) {
    unsigned char table[66] = {};
    entry(table, 0x83, 0, 1, 1, 0, 1, 10);  // a small first partition; the later one decides
    entry(table + 16, 0x83, 1, r.ehead, r.esec, r.ecyl, r.start, r.count);
    if (r.signature) table[64] = 0x55, table[65] = 0xaa;
    int g[3] = {0, 0, 0};
    KT_EXPECT_EQ(t, scsi_partsize_table(table, 2000000, g), r.given);
    if (!r.given) continue;
    KT_EXPECT_EQ(t, g[0], (int)r.ehead + 1);
    KT_EXPECT_EQ(t, g[1], (int)r.esec);
    KT_EXPECT_EQ(t, g[2], (int)(2000000 / ((r.ehead + 1) * r.esec)));
  }
}

void t_identity_and_probe(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 4;
  ramlun::host *h = ramlun::create(cfg);
  KT_ASSERT_TRUE(t, h != nullptr);
  scsi_scan_host(h->shost);
  struct scsi_device *sdev = ramlun::device(h, 0, 3);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  {
    ktest_user_window w(t, 0x37000000);
    if (w) {
      KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_GET_IDLUN, (void __user *)w.user(0)), 0);
      auto &id = w.obj<scsi_idlun>(0);
      KT_EXPECT_EQ(t, id.dev_id, (3u << 8) | ((h->shost->host_no & 0xff) << 24));
      KT_EXPECT_EQ(t, id.host_unique_id, h->shost->unique_id);
      // A 4-byte length takes 4 bytes of "ramlun" and no terminator.
      memset(&w.obj<u8>(0), 0x7e, 16);
      w.obj<u32>(0) = 4;
      KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_PROBE_HOST, (void __user *)w.user(0)), 1);
      KT_EXPECT_MEMEQ(t, &w.obj<u8>(0), "raml", 4);
      KT_EXPECT_EQ(t, w.obj<u8>(4), 0x7e);
      w.obj<u32>(0) = 64;
      KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_PROBE_HOST, (void __user *)w.user(0)), 1);
      KT_EXPECT_STREQ(t, (const char *)&w.obj<u8>(0), "ramlun");
      KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_GET_BUS_NUMBER, (void __user *)w.user(0)), 0);
      KT_EXPECT_EQ(t, w.obj<int>(0), (int)h->shost->host_no);
      // The adapter's device name: its own bytes, at most 20, never a terminator.
      struct device *parent = h->shost->shost_gendev.parent;
      h->shost->shost_gendev.parent = nullptr;
      KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_GET_PCI, (void __user *)w.user(0)), -ENXIO);
      struct row {
        const char *name;
        unsigned int copied;
      };
      static const row names[] = {{"0000:00:04.0", 12}, {"a-name-longer-than-twenty", 20}};
      for (const row &r : names) {
        struct device named = {};
        named.initial_name = r.name;
        h->shost->shost_gendev.parent = &named;
        memset(&w.obj<u8>(0), 0x7e, 32);
        KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_GET_PCI, (void __user *)w.user(0)), 0);
        KT_EXPECT_MEMEQ(t, &w.obj<u8>(0), r.name, r.copied);
        KT_EXPECT_EQ(t, w.obj<u8>(r.copied), 0x7e);
      }
      h->shost->shost_gendev.parent = parent;
      // Past the mapped page: a copy fault.
      KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_GET_IDLUN, (void __user *)w.user(4096)), -EFAULT);
    }
  }
  // The door of a fixed disk is never locked: no command goes out.
  unsigned int before = h->st.by_opcode[ALLOW_MEDIUM_REMOVAL];
  KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_DOORLOCK, nullptr), 0);
  KT_EXPECT_EQ(t, h->st.by_opcode[ALLOW_MEDIUM_REMOVAL], before);
  KT_EXPECT_FALSE(t, sdev->locked);
  // A removable one is locked and unlocked.
  sdev->removable = true;
  sdev->lockable = true;
  KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_DOORLOCK, nullptr), 0);
  KT_EXPECT_TRUE(t, sdev->locked);
  KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_DOORUNLOCK, nullptr), 0);
  KT_EXPECT_FALSE(t, sdev->locked);
  KT_EXPECT_EQ(t, h->st.by_opcode[ALLOW_MEDIUM_REMOVAL], before + 2);
  sdev->removable = false;
  KT_EXPECT_EQ(t, scsi_ioctl(sdev, 0x5399, nullptr), -EINVAL);  // no host hook for other requests
  KT_EXPECT_EQ(t, scsi_ioctl(sdev, SCSI_IOCTL_TEST_UNIT_READY, nullptr), 0);
  scsi_device_put(sdev);
  ramlun::destroy(h);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_computed_geometry),
    KTEST_CASE(t_partition_geometry),
    KTEST_CASE(t_identity_and_probe),
};

} // namespace

KTEST_SUITE(scsi_ioctl, cases);
