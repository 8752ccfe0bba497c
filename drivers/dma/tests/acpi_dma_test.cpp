// Tests of the ACPI binding of DMA channels, booted with the tables of
// tools/make-dma-tables.py: the CSRT group of the first controller gives
// it request lines 0x10..0x17 (the broken group after it ends the walk
// with a warning), the second controller has none, and the client's
// FixedDMA resources pick channels by index and by the names "tx"/"rx".
#include "nolvo/dmaengine.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../../base/tests/device_fixture.h"
#include "soft_dma.h"

using namespace device_fixture;

namespace {

// Holds what a translation callback was last asked, plus answer, which the test sets beforehand to
// choose whether the callback hands out a channel or null.
struct xlate_seen {
  int calls;
  int chan_id, slave_id;
  struct device *dev;
  bool answer;
};
// Shared between the callbacks and the test loop, which resets both records before each request.
struct xlate_seen seen_c, seen_d;
struct soft_dma *ctrl_dma;

// Keeps answer while overwriting the rest: the braced list is evaluated from the old record before
// it is assigned. The controller has two channels, so the requested number is folded with % 2:
// channel 3 takes chans[1], channel 4 takes chans[0].
struct dma_channel *xlate_c(struct acpi_dma_request *req, struct acpi_dma *adma) {
  seen_c = {seen_c.calls + 1, req->chan_id, req->slave_id, req->dev, seen_c.answer};
  return seen_c.answer ? dma_get_slave_channel(&ctrl_dma->chans[req->chan_id % 2].chan) : nullptr;
}

// Declines each request, so a lookup that reaches this controller still ends without a channel.
struct dma_channel *xlate_d(struct acpi_dma_request *req, struct acpi_dma *adma) {
  seen_d = {seen_d.calls + 1, req->chan_id, req->slave_id, req->dev, false};
  return nullptr;
}

u64 ctrl_mask;

// Gives a fresh device the ACPI node at path as its companion before registering it. Returns null
// if the node is missing or a step fails, which the caller's assertion catches.
struct test_device *acpi_test_device(const char *name, const char *path) {
  acpi_handle h;
  struct acpi_device *adev = nullptr;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev) || !adev) return nullptr;
  struct test_device *d = test_device_new();
  if (!d) return nullptr;
  dev_set_name(&d->dev, "%s", name);
  acpi_companion_set(&d->dev, adev);
  if (device_register(&d->dev)) return nullptr;
  return d;
}

// Folds the three possible outcomes into one int: 0 for a channel, the negative errno for an error
// pointer, 1 for null.
int chan_err(struct dma_channel *c) { return IS_ERR(c) ? (int)PTR_ERR(c) : (c ? 0 : 1); }

}  // namespace

static void t_controllers_and_clients(struct ktest *t) {
  struct test_device *c = acpi_test_device("ktacpidmac", "\\_SB.DMAC");
  struct test_device *dd = acpi_test_device("ktacpidmad", "\\_SB.DMAD");
  struct test_device *cli = acpi_test_device("ktacpidcli", "\\_SB.DCLI");
  struct test_device *plain = test_device_new();
  KT_ASSERT_TRUE(t, c && dd && cli && plain);
  dev_set_name(&plain->dev, "ktacpiplain");
  KT_ASSERT_EQ(t, device_register(&plain->dev), 0);
  // Must be set before the controller registration below, which writes the address width through
  // this pointer.
  c->dev.streaming_mask = &ctrl_mask;

  ctrl_dma = (struct soft_dma *)kzalloc(sizeof(*ctrl_dma), GFP_KERNEL);
  soft_dma_init(ctrl_dma, &c->dev, 2, 1u << DMA_SLAVE);
  KT_ASSERT_EQ(t, dma_async_device_register(&ctrl_dma->ddev), 0);

  KT_EXPECT_EQ(t, acpi_dma_controller_register(nullptr, xlate_c, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, acpi_dma_controller_register(&c->dev, nullptr, nullptr), -EINVAL);
  // This device was given no ACPI companion, so there is no node to bind the controller to.
  KT_EXPECT_EQ(t, acpi_dma_controller_register(&plain->dev, xlate_c, nullptr), -EINVAL);
  char log[512];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  KT_ASSERT_EQ(t, acpi_dma_controller_register(&c->dev, xlate_c, nullptr), 0);
  ktest_capture_end(&cap);
  // The warning comes from the broken group, yet registration above still returned 0: what was
  // parsed before it stays in force.
  KT_EXPECT_TRUE(t, strstr(log, "error in parsing resource group\n"));
  KT_EXPECT_EQ(t, ctrl_mask, 0xffffffffull);  // the group's 32-bit address width
  KT_ASSERT_EQ(t, devm_acpi_dma_controller_register(&dd->dev, xlate_d, nullptr), 0);

  // (name or index, channel, request line seen by the first controller,
  //  whether it answers, the result)
  static const struct {
    const char *name;
    // Used when name is null; the named rows carry -1, so they never match the index 2 branch
    // below.
    int index;
    bool answer;
    int chan_id, slave_id;
    int result;
  } cases[] = {
      {"tx", -1, true, 3, 0x12 - 0x10, 0},
      {"rx", -1, true, 4, 0x13 - 0x10, 0},
      {"rx", -1, false, 4, 0x13 - 0x10, -EPROBE_DEFER},  // in its range: no other is asked
      {"ctl", -1, true, -1, -1, -ENODEV},
      {nullptr, 2, true, -1, -1, -EPROBE_DEFER},  // line 0x40: only the one without a range is asked
      {nullptr, 3, true, -1, -1, -ENODEV},        // no such FixedDMA
  };
  for (const auto &k : cases) {
    // The -1 values survive if the callback isn't called, which is what the rows expecting -1
    // compare against.
    seen_c = {0, -1, -1, nullptr, k.answer};
    seen_d = {0, -1, -1, nullptr, false};
    struct dma_channel *chan =
        k.name ? dma_request_chan(&cli->dev, k.name) : acpi_dma_request_slave_chan_by_index(&cli->dev, k.index);
    KT_EXPECT_EQ(t, chan_err(chan), k.result);
    KT_EXPECT_EQ(t, seen_c.chan_id, k.chan_id);
    KT_EXPECT_EQ(t, seen_c.slave_id, k.slave_id);
    if (k.chan_id >= 0) KT_EXPECT_TRUE(t, seen_c.dev == &c->dev);
    if (k.index == 2) {
      KT_EXPECT_EQ(t, seen_d.calls, 1);
      // Without a range there is no base to subtract, so the line arrives unchanged.
      KT_EXPECT_EQ(t, seen_d.slave_id, 0x40);
      KT_EXPECT_EQ(t, seen_c.calls, 0);
    } else {
      KT_EXPECT_EQ(t, seen_d.calls, 0);
    }
    if (!IS_ERR_OR_NULL(chan)) {
      if (k.name) KT_EXPECT_STREQ(t, chan->dbg_client_name, k.name[0] == 't' ? "ktacpidcli:tx" : "ktacpidcli:rx");
      // Gives the channel back so that later rows, and the unregistering at the end, find it free.
      dma_release_channel(chan);
    }
  }
  // A device without a companion gets -ENODEV rather than a deferral, as there is no resource to
  // wait for.
  KT_EXPECT_EQ(t, chan_err(acpi_dma_request_slave_chan_by_index(&plain->dev, 0)), -ENODEV);

  devm_acpi_dma_controller_free(&dd->dev);
  // The managed free above already removed the registration, so a second one finds nothing.
  KT_EXPECT_EQ(t, acpi_dma_controller_free(&dd->dev), -ENODEV);
  KT_EXPECT_EQ(t, acpi_dma_controller_free(&c->dev), 0);
  KT_EXPECT_EQ(t, acpi_dma_controller_free(nullptr), -EINVAL);
  // The client's resource is still valid but both controllers are gone, so the answer is to try
  // again later.
  KT_EXPECT_EQ(t, chan_err(acpi_dma_request_slave_chan_by_index(&cli->dev, 0)), -EPROBE_DEFER);
  dma_async_device_unregister(&ctrl_dma->ddev);
  kfree(ctrl_dma);
  device_unregister(&plain->dev);
  device_unregister(&cli->dev);
  device_unregister(&dd->dev);
  device_unregister(&c->dev);
}

static const struct ktest_case acpi_dma_cases[] = {
    KTEST_CASE(t_controllers_and_clients),
};
KTEST_SUITE_CONFIGURED(acpi_dma, acpi_dma_cases);
// The device paths used above come from these tables; without them acpi_test_device returns null
// and the case stops at its first assertion.
KTEST_CONFIG(acpi_dma, "tables", "-acpitable file=@BUILD@/dma-test-ssdt.aml -acpitable file=@BUILD@/dma-test-csrt.aml",
             "");
