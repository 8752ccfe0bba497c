// ATA hosts in service: registration gives each port a number, a SCSI host
// and a line naming its fastest mode; the asynchronous probe resets the
// link, identifies the disk and scans it, so the disk driver attaches;
// detach unloads the port and removes its SCSI host.
#include "fake_scmd.h"

#include "nolvo/async.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"
#include "nolvo/sprintf.h"
#include "../../scsi/sd.h"
#include "../../base/tests/device_fixture.h"

namespace {

struct fake_ata f;
ktest_capture_buffer<8192> log;

struct platform_device *new_pdev() {
  struct platform_device *pdev = platform_device_register_simple("ata_test", PLATFORM_DEVID_AUTO, nullptr, 0);
  return IS_ERR(pdev) ? nullptr : pdev;
}

// The host's managed resources go before the device itself.
void drop_pdev(struct platform_device *pdev) {
  devres_unwind_device(&pdev->dev);
  platform_device_unregister(pdev);
}

void settle() {
  async_synchronize_full();
  wait_for_device_probe();
}

void t_register_probe_detach(struct ktest *t) {
  struct platform_device *pdev = new_pdev();
  struct platform_device *pdummy = new_pdev();
  KT_ASSERT_TRUE(t, pdev && pdummy);
  KT_ASSERT_TRUE(t, fake_ata_new_host(&f, &pdev->dev, 2048));
  struct ata_host *host = f.host;
  struct ata_port *ap = host->ports[0];
  // Registering before the start is refused.
  KT_EXPECT_EQ(t, ata_host_register(host, &fake_ata_sht), -EINVAL);
  KT_ASSERT_EQ(t, ata_host_start(host), 0);
  log.start();
  KT_ASSERT_EQ(t, ata_host_register(host, &fake_ata_sht), 0);
  settle();
  log.stop();
  KT_EXPECT_TRUE(t, log.has("SATA max UDMA/133"));
  KT_EXPECT_EQ(t, host->n_tags, 32u);
  KT_EXPECT_EQ(t, ap->local_port_no, 1u);
  KT_ASSERT_TRUE(t, ap->scsi_host != nullptr);
  KT_EXPECT_EQ(t, ap->scsi_host->unique_id, ap->print_id);
  KT_EXPECT_EQ(t, (unsigned int)ap->scsi_host->max_cmd_len, 32u);
  KT_EXPECT_EQ(t, ap->cbl, ATA_CBL_SATA);
  KT_EXPECT_FALSE(t, ap->pflags & (ATA_PFLAG_INITIALIZING | ATA_PFLAG_LOADING | ATA_PFLAG_FROZEN));
  // The hard reset took the link through COMRESET to no power-state request.
  KT_EXPECT_EQ(t, f.scr[SCR_CONTROL] & 0xf0f, 0x300u);

  // The probe identified the disk and the disk driver is bound to it.
  struct ata_device *dev = &ap->link.device[0];
  KT_EXPECT_EQ(t, dev->class_, ATA_DEV_ATA);
  KT_EXPECT_EQ(t, dev->n_sectors, 2048ull);
  KT_EXPECT_TRUE(t, dev->flags & ATA_DFLAG_LBA48);
  KT_EXPECT_EQ(t, dev->dma_mode, 0x45);
  KT_ASSERT_TRUE(t, dev->sdev != nullptr);
  struct scsi_device *sdev = dev->sdev;
  KT_EXPECT_EQ(t, sdev->id, 0u);
  KT_EXPECT_MEMEQ(t, sdev->vendor, "ATA     ", 8);
  // The disk's target and both of its nodes may be suspended beside other devices.
  KT_EXPECT_TRUE(t, sdev->sdev_target->dev.power.async_suspend && sdev->sdev_gendev.power.async_suspend &&
                        sdev->sdev_dev.power.async_suspend);
  KT_EXPECT_TRUE(t, log.has("Attached SCSI disk"));
  struct scsi_disk *sdkp = (struct scsi_disk *)dev_get_drvdata(&sdev->sdev_gendev);
  KT_ASSERT_TRUE(t, sdkp != nullptr);
  KT_EXPECT_EQ(t, sdkp->capacity, 2048ull);
  KT_EXPECT_TRUE(t, log.has("Write cache: enabled"));
  // The partition scan read the disk through READ DMA.
  KT_EXPECT_GT(t, f.issued, 1u);

  // No device answers at target 1: the scan finds nothing there.
  struct scsi_device *none = __scsi_add_device(ap->scsi_host, 0, 1, 0, nullptr);
  KT_EXPECT_TRUE(t, IS_ERR(none));

  // A second host continues the numbering; a dummy port says so.
  const struct ata_port_info *dummy[] = {&ata_dummy_port_info};
  struct ata_host *host2 = ata_host_alloc_pinfo(&pdummy->dev, dummy, 1);
  KT_ASSERT_TRUE(t, host2 != nullptr);
  KT_EXPECT_TRUE(t, host2->ops == nullptr);
  KT_ASSERT_EQ(t, ata_host_start(host2), 0);
  log.start();
  KT_EXPECT_EQ(t, ata_host_register(host2, &fake_ata_sht), 0);
  settle();
  log.stop();
  KT_EXPECT_EQ(t, host2->ports[0]->print_id, ap->print_id + 1);
  KT_EXPECT_TRUE(t, log.has("DUMMY"));
  KT_EXPECT_EQ(t, host2->ports[0]->link.device[0].class_, ATA_DEV_UNKNOWN);

  // Detach unloads the ports and removes their SCSI devices.
  ata_host_detach(host2);
  ata_host_detach(host);
  settle();
  KT_EXPECT_TRUE(t, ap->pflags & ATA_PFLAG_UNLOADED);
  KT_EXPECT_TRUE(t, ap->pflags & ATA_PFLAG_FROZEN);
  KT_EXPECT_TRUE(t, ata_class_disabled(dev->class_));
  KT_EXPECT_TRUE(t, dev->sdev == nullptr);
  drop_pdev(pdummy);
  drop_pdev(pdev);
  fake_ata_free_host(&f);
}

// The SCSI glue on a registered port: queue depths switch NCQ, the link
// power policy is parsed by name, head parking is clamped, NCQ priority is
// refused by a disk without it, and a user scan keeps the disk.
void t_glue(struct ktest *t) {
  struct platform_device *pdev = new_pdev();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_ASSERT_TRUE(t, fake_ata_new_host(&f, &pdev->dev, 2048));
  struct ata_host *host = f.host;
  struct ata_port *ap = host->ports[0];
  KT_ASSERT_EQ(t, ata_host_start(host), 0);
  KT_ASSERT_EQ(t, ata_host_register(host, &fake_ata_sht), 0);
  settle();
  struct ata_device *dev = &ap->link.device[0];
  KT_ASSERT_TRUE(t, dev->sdev != nullptr);
  struct scsi_device *sdev = dev->sdev;

  // Depth 1 switches NCQ off; a deeper queue on an NCQ disk brings it back.
  dev->flags |= ATA_DFLAG_NCQ;
  dev->flags &= ~(unsigned long)ATA_DFLAG_PIO;
  KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 31), 31);
  KT_EXPECT_FALSE(t, dev->flags & ATA_DFLAG_NCQ_OFF);
  KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 1), 1);
  KT_EXPECT_TRUE(t, dev->flags & ATA_DFLAG_NCQ_OFF);
  KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 40), 32);  // limited by the host and the disk
  KT_EXPECT_FALSE(t, dev->flags & ATA_DFLAG_NCQ_OFF);
  KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 0), 32);  // below 1: unchanged
  dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ;

  struct policy_row {
    const char *input;
    long want;
    int policy;
  };
  static const policy_row policies[] = {
      {"min_power\n", 10, 5}, {"medium_power", 12, 2}, {"max", -EINVAL, 2}, {"med_power_with_dipm", 19, 3},
  };
  struct device *hostdev = &ap->scsi_host->shost_dev;
  for (const policy_row &r : policies) {
    long rc = dev_attr_link_power_management_policy.store(hostdev, &dev_attr_link_power_management_policy, r.input,
                                                          strlen(r.input));
    ata_port_wait_eh(ap);
    if (!KT_EXPECT_EQ(t, rc, r.want) || !KT_EXPECT_EQ(t, ap->target_lpm_policy, r.policy))
      KT_FAIL(t, "policy %s", r.input);
  }
  static char buf[4096] __attribute__((aligned(4096)));  // sysfs output is a page
  KT_EXPECT_GT(t, dev_attr_link_power_management_policy.show(hostdev, nullptr, buf), 0);
  KT_EXPECT_STREQ(t, buf, "med_power_with_dipm\n");
  // A device without link power management refuses the policy on any link of the port.
  {
    static struct ata_link slave;
    memset(&slave, 0, sizeof(slave));
    slave.ap = ap;
    slave.pmp = 1;
    for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
      slave.device[i].link = &slave;
      slave.device[i].dev_index = i;
    }
    slave.device[0].class_ = ATA_DEV_ATA;
    slave.device[0].horkage = ATA_HORKAGE_NOLPM;
    ap->slave_link = &slave;
    KT_EXPECT_EQ(t, dev_attr_link_power_management_policy.store(hostdev, nullptr, "min_power", 9), -EOPNOTSUPP);
    ap->slave_link = nullptr;
    KT_EXPECT_EQ(t, ap->target_lpm_policy, 3);
  }

  // Head parking: refused while unsupported; a long request is clamped.
  struct device *sd = &sdev->sdev_gendev;
  KT_EXPECT_EQ(t, dev_attr_unload_heads.store(sd, nullptr, "100", 3), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, dev_attr_unload_heads.store(sd, nullptr, "-3", 2), -EINVAL);
  KT_EXPECT_EQ(t, dev_attr_unload_heads.store(sd, nullptr, "-1", 2), 2);
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, dev_attr_unload_heads.store(sd, nullptr, "40000", 5), -EOVERFLOW);
  KT_EXPECT_TRUE(t, time_before_eq(dev->park_deadline, before + __msecs_to_jiffies(30000) + 2));
  KT_EXPECT_TRUE(t, time_after(dev->park_deadline, before + __msecs_to_jiffies(29000)));
  // End the park at once.
  dev->park_deadline = jiffies;
  complete(&ap->park_req_pending);
  ata_port_wait_eh(ap);
  KT_EXPECT_EQ(t, dev_attr_unload_heads.show(sd, nullptr, buf), 2);
  KT_EXPECT_STREQ(t, buf, "0\n");

  // NCQ priority needs the disk's support.
  KT_EXPECT_EQ(t, dev_attr_ncq_prio_enable.store(sd, nullptr, "1", 1), -EIO);
  KT_EXPECT_FALSE(t, dev->flags & ATA_DFLAG_NCQ_PRIO_ENABLED);
  KT_EXPECT_EQ(t, dev_attr_ncq_prio_enable.store(sd, nullptr, "2", 1), -EINVAL);

  // Head unloading is offered by ATA-8 and later disks that say so in word 84.
  struct unload_row {
    u16 w80, w84;
    bool unsupported;
  };
  static const unload_row unload_rows[] = {
      {0x01f0, 0x6000, false},  // ATA-8 with the unload feature
      {0x00f0, 0x6000, true},   // ATA-7 stops short
      {0x01f0, 0x4000, true},   // ATA-8 without the feature
      {0xffff, 0x6000, true},   // no version reported
  };
  const u16 w80 = dev->id[80], w84 = dev->id[84];
  const unsigned long no_unload = dev->flags & ATA_DFLAG_NO_UNLOAD;
  for (const unload_row &r : unload_rows) {
    dev->id[80] = r.w80;
    dev->id[84] = r.w84;
    dev->flags &= ~(unsigned long)ATA_DFLAG_NO_UNLOAD;
    KT_EXPECT_EQ(t, ata_scsi_dev_config(sdev, dev), 0);
    if (!KT_EXPECT_EQ(t, !!(dev->flags & ATA_DFLAG_NO_UNLOAD), r.unsupported))
      KT_FAIL(t, "word 80 %#x, word 84 %#x", r.w80, r.w84);
  }
  dev->id[80] = w80;
  dev->id[84] = w84;
  dev->flags = (dev->flags & ~(unsigned long)ATA_DFLAG_NO_UNLOAD) | no_unload;

  // 32-bit I/O a port cannot change: the value reported is accepted, another refused.
  ap->flags |= ATA_FLAG_PIO_DMA;
  KT_EXPECT_EQ(t, ata_scsi_ioctl(sdev, 0x324, (void *)1), 0);
  KT_EXPECT_EQ(t, ata_scsi_ioctl(sdev, 0x324, (void *)0), -EINVAL);
  ap->flags &= ~(unsigned long)ATA_FLAG_PIO_DMA;
  KT_EXPECT_EQ(t, ata_scsi_ioctl(sdev, 0x324, (void *)0), 0);

  // A drive command the disk aborts fails, and the registers of its
  // descriptor sense say why.
  {
    dev->flags |= ATA_DFLAG_D_SENSE;
    ktest_user_window w(t, 0x37a00000);
    KT_ASSERT_TRUE(t, (bool)w);
    u8 *args = &w.obj<u8>(0);
    const u8 cmd[4] = {0xe5, 0, 0, 0};  // CHECK POWER MODE
    memcpy(args, cmd, sizeof(cmd));
    f.fail_cmd = 0xe5;
    f.fail_status = 0x51;
    f.fail_error = 0x04;
    KT_EXPECT_EQ(t, ata_scsi_ioctl(sdev, 0x31f, (void *)w.user(0)), -EIO);
    f.fail_cmd = 0;
    KT_EXPECT_EQ(t, args[0], 0x51);
    KT_EXPECT_EQ(t, args[1], 0x04);
    // SMART READ DATA: the count and the SMART signature in LBA mid and high.
    const u8 smart[4] = {0xb0, 0, 0xd0, 1};
    memcpy(args, smart, sizeof(smart));
    ata_scsi_ioctl(sdev, 0x31f, (void *)w.user(0));  // the test disk knows no SMART
    KT_EXPECT_EQ(t, f.last_tf.command, 0xb0);
    KT_EXPECT_EQ(t, f.last_tf.feature, 0xd0);
    KT_EXPECT_EQ(t, f.last_tf.nsect, 1);
    KT_EXPECT_EQ(t, f.last_tf.lbam, 0x4f);
    KT_EXPECT_EQ(t, f.last_tf.lbah, 0xc2);
    ata_port_wait_eh(ap);
    dev->flags &= ~(unsigned long)ATA_DFLAG_D_SENSE;
  }

  // A user scan of a slot that is not there is refused; of all, runs a probe.
  KT_EXPECT_EQ(t, ata_scsi_scan_request(ap->scsi_host, 0, 5, 0), -EINVAL);
  KT_EXPECT_EQ(t, ata_scsi_scan_request(ap->scsi_host, 0, 0, 1), -EINVAL);
  KT_EXPECT_EQ(t, ata_scsi_scan_request(ap->scsi_host, ~0u, ~0u, ~0ull), 0);
  KT_EXPECT_EQ(t, dev->class_, ATA_DEV_ATA);
  KT_EXPECT_TRUE(t, dev->sdev == sdev);

  ata_host_detach(host);
  settle();
  drop_pdev(pdev);
  fake_ata_free_host(&f);
}

// An ATAPI drive on a registered port: its SCSI device gets the drain
// buffer and one data segment fewer to make room for it, and a
// pass-through read shorter than the drive's reply leaves the rest there.
void t_atapi_drain(struct ktest *t) {
  struct platform_device *pdev = new_pdev();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_ASSERT_TRUE(t, fake_ata_new_host(&f, &pdev->dev, 2048));
  f.atapi = true;
  f.id[0] = 0x85c0;  // ATAPI CD drive, removable, 12-byte packets
  struct ata_host *host = f.host;
  struct ata_port *ap = host->ports[0];
  KT_ASSERT_EQ(t, ata_host_start(host), 0);
  KT_ASSERT_EQ(t, ata_host_register(host, &fake_ata_sht), 0);
  settle();
  struct ata_device *dev = &ap->link.device[0];
  KT_EXPECT_EQ(t, dev->class_, ATA_DEV_ATAPI);
  KT_ASSERT_TRUE(t, dev->sdev != nullptr);
  struct scsi_device *sdev = dev->sdev;
  KT_EXPECT_EQ(t, sdev->dma_drain_len, ATAPI_MAX_DRAIN);
  KT_ASSERT_TRUE(t, sdev->dma_drain_buf != nullptr);
  KT_EXPECT_EQ(t, (unsigned int)sdev->request_queue->limits.segments_cap, fake_ata_sht.sg_tablesize - 1u);
  // INQUIRY asks for 36 bytes into a buffer of 8: the vendor lands in the drain.
  static unsigned char buf[8];
  const unsigned char inq[6] = {INQUIRY, 0, 0, 0, 36, 0};
  memset(sdev->dma_drain_buf, 0, sdev->dma_drain_len);
  KT_EXPECT_EQ(t, scsi_execute_req(sdev, inq, DMA_FROM_DEVICE, buf, sizeof(buf), nullptr, 10 * HZ, 1, nullptr), 0);
  KT_EXPECT_EQ(t, buf[0], 0x05);
  KT_EXPECT_MEMEQ(t, sdev->dma_drain_buf, "NOLVO", 5);
  ata_host_detach(host);
  settle();
  KT_EXPECT_TRUE(t, dev->sdev == nullptr);
  drop_pdev(pdev);
  fake_ata_free_host(&f);
}

// A table without an error handler probes the old way, and its detach
// skips the unload.
void t_old_scheme(struct ktest *t) {
  struct platform_device *pdev = new_pdev();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_ASSERT_TRUE(t, fake_ata_new_host(&f, &pdev->dev, 64));
  f.host->ports[0]->ops->error_handler = ata_op_empty(error_handler);
  KT_ASSERT_EQ(t, ata_host_start(f.host), 0);
  KT_EXPECT_TRUE(t, f.host->ports[0]->ops->error_handler == nullptr);
  KT_ASSERT_EQ(t, ata_host_register(f.host, &fake_ata_sht), 0);
  settle();
  struct ata_port *ap = f.host->ports[0];
  ata_host_detach(f.host);
  settle();
  KT_EXPECT_FALSE(t, ap->pflags & ATA_PFLAG_UNLOADED);
  drop_pdev(pdev);
  fake_ata_free_host(&f);
}

// A polling driver activates without an interrupt: start and register.
void t_activate_polling(struct ktest *t) {
  struct platform_device *pdev = new_pdev();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  const struct ata_port_info *dummy[] = {&ata_dummy_port_info, nullptr};
  struct ata_host *host = ata_host_alloc_pinfo(&pdev->dev, dummy, 2);
  KT_ASSERT_TRUE(t, host != nullptr);
  log.start();
  KT_EXPECT_EQ(t, ata_host_activate(host, 0, nullptr, 0, &fake_ata_sht), 0);
  settle();
  log.stop();
  KT_EXPECT_TRUE(t, host->flags & ATA_HOST_STARTED);
  KT_EXPECT_EQ(t, log.count("DUMMY"), 2u);
  KT_EXPECT_EQ(t, host->ports[1]->print_id, host->ports[0]->print_id + 1);
  KT_EXPECT_EQ(t, host->ports[1]->local_port_no, 2u);
  ata_platform_remove_one(pdev);
  settle();
  KT_EXPECT_TRUE(t, host->ports[1]->pflags & ATA_PFLAG_UNLOADED);
  drop_pdev(pdev);
}

// The transport objects of a registered port: port, link and device slot
// files (both slots of the link exist whether or not a disk is there), the
// SCSI host under the port object, and all of them gone after detach.
void t_transport_objects(struct ktest *t) {
  struct platform_device *pdev = new_pdev();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_ASSERT_TRUE(t, fake_ata_new_host(&f, &pdev->dev, 2048));
  struct ata_host *host = f.host;
  struct ata_port *ap = host->ports[0];
  KT_ASSERT_EQ(t, ata_host_start(host), 0);
  KT_ASSERT_EQ(t, ata_host_register(host, &fake_ata_sht), 0);
  settle();
  struct ata_device *dev = &ap->link.device[0];
  KT_EXPECT_TRUE(t, ap->scsi_host->shost_gendev.parent == &ap->sysfs_dev);
  KT_EXPECT_TRUE(t, ap->sysfs_dev.parent == &pdev->dev);
  // The port object may be suspended beside other devices.
  KT_EXPECT_TRUE(t, ap->sysfs_dev.power.async_suspend);
  device_fixture::sysfs_view sys;
  KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
  unsigned int n = ap->print_id;
  char path[96];
  auto file = [&](const char *cls, const char *obj, const char *name) {
    snprintf(path, sizeof(path), "class/%s/%s/%s", cls, obj, name);
    return sys.read(path);
  };
  char port[16], link[16], dev0[16];
  snprintf(port, sizeof(port), "ata%u", n);
  snprintf(link, sizeof(link), "link%u", n);
  snprintf(dev0, sizeof(dev0), "dev%u.0", n);
  KT_EXPECT_STREQ(t, file("ata_port", port, "port_no"), "1\n");
  KT_EXPECT_STREQ(t, file("ata_port", port, "nr_pmp_links"), "0\n");
  unsigned int saved_spd = ap->link.sata_spd;
  ap->link.sata_spd = 3;
  KT_EXPECT_STREQ(t, file("ata_link", link, "sata_spd"), "6.0 Gbps\n");
  ap->link.sata_spd = saved_spd;
  unsigned int saved_limit = ap->link.hw_sata_spd_limit;
  ap->link.hw_sata_spd_limit = ~0u;
  KT_EXPECT_STREQ(t, file("ata_link", link, "hw_sata_spd_limit"), "<unknown>\n");
  ap->link.hw_sata_spd_limit = 0x3;
  KT_EXPECT_STREQ(t, file("ata_link", link, "hw_sata_spd_limit"), "3.0 Gbps\n");
  ap->link.hw_sata_spd_limit = saved_limit;
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "class"), "ata\n");
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "dma_mode"), "XFER_UDMA_5\n");
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "gscr"), "");
  snprintf(path, sizeof(path), "class/ata_device/dev%u.1/class", n);
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(sys.mnt, path) == (ata_dev_next(dev, &ap->link, ATA_DITER_ALL) != nullptr));

  // IDENTIFY as 32 lines of eight words.
  static char id[2048];
  snprintf(path, sizeof(path), "class/ata_device/%s/id", dev0);
  ssize_t len = kernfs_fixture::read_text(sys.mnt, path, id, sizeof(id));
  KT_EXPECT_EQ(t, len, 1280);
  char first[8];
  snprintf(first, sizeof(first), "%04x ", dev->id[0]);
  KT_EXPECT_EQ(t, memcmp(id, first, 5), 0);
  KT_EXPECT_EQ(t, id[39], '\n');

  // The error ring, newest first; times at 100 per second.
  struct ata_ering saved_ring = dev->ering;
  memset(&dev->ering, 0, sizeof(dev->ering));
  dev->ering.ring[0] = {0, AC_ERR_DEV | AC_ERR_TIMEOUT, 12345};
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "ering"), "[  123.450000000]DeviceError, Timeout\n");
  dev->ering.cursor = 1;
  dev->ering.ring[1] = {0, AC_ERR_NCQ, 100};
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "ering"),
                  "[    1.000000000]NCQError\n[  123.450000000]DeviceError, Timeout\n");
  dev->ering = saved_ring;

  // TRIM support from IDENTIFY, the quirks and the NCQ send/receive table.
  u16 w80 = dev->id[80], w169 = dev->id[169];
  unsigned int horkage = dev->horkage;
  unsigned long flags = dev->flags;
  u8 sr0 = dev->ncq_send_recv_cmds[0];
  dev->id[80] = 1u << 7;
  dev->id[169] = 1;
  dev->flags |= ATA_DFLAG_NCQ_SEND_RECV;
  dev->ncq_send_recv_cmds[0] = 1;
  struct trim_row {
    unsigned int horkage;
    bool queued_listed;
    const char *shown;
  } trims[] = {
      {ATA_HORKAGE_NOTRIM, true, "forced_unsupported\n"},
      {ATA_HORKAGE_NO_NCQ_TRIM, true, "forced_unqueued\n"},
      {0, true, "queued\n"},
      {0, false, "unqueued\n"},
  };
  for (const auto &r : trims) {
    dev->horkage = r.horkage;
    dev->ncq_send_recv_cmds[0] = r.queued_listed ? 1 : 0;
    KT_EXPECT_STREQ(t, file("ata_device", dev0, "trim"), r.shown);
  }
  dev->horkage = 0;
  dev->id[80] = 1u << 6;  // major version 6: no TRIM whatever word 169 says
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "trim"), "unsupported\n");
  dev->id[80] = w80;
  dev->id[169] = w169;
  dev->horkage = horkage;
  dev->flags = flags;
  dev->ncq_send_recv_cmds[0] = sr0;

  // Class names: 10 has none; a port multiplier shows registers, not IDENTIFY.
  unsigned int cls = dev->class_;
  dev->class_ = ATA_DEV_ZAC_UNSUP;
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "class"), "\n");
  dev->class_ = ATA_DEV_PMP;
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "class"), "pmp\n");
  KT_EXPECT_STREQ(t, file("ata_device", dev0, "id"), "");
  snprintf(path, sizeof(path), "class/ata_device/%s/gscr", dev0);
  KT_EXPECT_EQ(t, kernfs_fixture::read_text(sys.mnt, path, id, sizeof(id)), 128 * 9);
  dev->class_ = cls;

  ata_host_detach(host);
  settle();
  snprintf(path, sizeof(path), "class/ata_port/%s", port);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, path));
  snprintf(path, sizeof(path), "class/ata_device/%s", dev0);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, path));
  drop_pdev(pdev);
  fake_ata_free_host(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_glue),
    KTEST_CASE(t_atapi_drain),
    KTEST_CASE(t_activate_polling),
    KTEST_CASE(t_register_probe_detach),
    KTEST_CASE(t_old_scheme),
    KTEST_CASE(t_transport_objects),
};

}  // namespace

KTEST_SUITE(ata_register, cases);
