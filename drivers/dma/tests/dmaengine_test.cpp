// Tests of the DMA engine core over the software controller: the
// registration checks, requests by mask with and without controllers,
// public users and the channel table, private candidates, slave names
// through a filter map (with their links and the debugfs summary), copies
// waited for, unmap records, slave capabilities and descriptor metadata.
#include "nolvo/dmaengine.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../../fs/debugfs/debugfs_internal.h"
#include "../../base/tests/device_fixture.h"
#include "soft_dma.h"

using namespace device_fixture;

namespace {

// Capability sets are bit masks indexed by transaction type, the form that mask_of and
// soft_dma_init take.
constexpr u16 MEMCPY = 1u << DMA_MEMCPY;
constexpr u16 SLAVE = 1u << DMA_SLAVE;

// Returns a registered device to serve as a controller's parent or as a client, or null on
// failure. The name matters: the summary prints it and the filter maps match clients by it.
struct test_device *controller_dev(const char *name) {
  struct test_device *d = test_device_new();
  if (!d) return nullptr;
  dev_set_name(&d->dev, "%s", name);
  if (device_register(&d->dev)) return nullptr;
  return d;
}

dma_cap_mask_t mask_of(u16 bits) {
  dma_cap_mask_t m;
  m.bits = bits;
  return m;
}

// Maps a channel to 0, an error pointer to its errno and null to 1, so that a null result can't
// pass for success or for an expected error.
int chan_err(struct dma_channel *c) { return IS_ERR(c) ? (int)PTR_ERR(c) : (c ? 0 : 1); }

// The debugfs summary, read through a user page as a reader would.
void summary_text(struct ktest *t, char *buf, size_t size) {
  // Leaves an empty string for the caller's strstr if the file can't be opened.
  buf[0] = 0;
  struct file *f = device_fixture::debugfs_open("dmaengine", "summary");
  if (!f) return;
  ktest_user_window win(t, 0x30000000);
  if (win) device_fixture::read_text(f, win.user(0), &win.obj<char>(0), buf, size);
  // Finishes the final put at once instead of deferring it, so the summary is no longer open when
  // the caller goes on to unregister controllers.
  __fput_sync(f);
}

// Wraps the call in the one-pointer signature that ktest_expect_trap runs.
void unmap_three(void *dev) { dmaengine_get_unmap_data((struct device *)dev, 3, GFP_KERNEL); }

// Accepts the channel whose id equals the number carried in param; parity plays no part. With
// param 1 it passes over channel 0 and picks channel 1.
bool even_channel(struct dma_channel *chan, void *param) { return chan->channel_id == (int)(unsigned long)param; }

}  // namespace

// Before any controller is registered.
static void t_no_controllers(struct ktest *t) {
  dma_cap_mask_t m = mask_of(MEMCPY);
  // With no controller at all, a request is deferred, since one may still appear. Once a
  // controller is registered, a mask that nothing matches gives -ENODEV instead, as
  // t_mask_requests_and_public_users checks.
  KT_EXPECT_EQ(t, chan_err(dma_request_chan_by_mask(&m)), -EPROBE_DEFER);
  KT_EXPECT_EQ(t, chan_err(dma_request_chan_by_mask(nullptr)), -ENODEV);
  KT_EXPECT_TRUE(t, dma_find_channel(DMA_MEMCPY) == nullptr);
}

static void t_register_checks(struct ktest *t) {
  struct test_device *d = controller_dev("ktdma-chk");
  KT_ASSERT_TRUE(t, d);
  static const struct {
    u16 caps;
    // Selects an operation to clear after soft_dma_init, for the rows whose capabilities are fine
    // but whose mandatory callbacks are not.
    int drop;  // 0 none, 1 tx_status, 2 issue_pending
    const char *message;
  } cases[] = {
      {1u << DMA_XOR, 0, "Device claims capability DMA_XOR, but op is not defined\n"},
      {MEMCPY | (1u << DMA_PQ) | (1u << DMA_XOR_VAL), 0, "Device claims capability DMA_XOR_VAL, but op is not defined\n"},
      {1u << DMA_CYCLIC, 0, "Device claims capability DMA_CYCLIC, but op is not defined\n"},
      {MEMCPY, 1, "Device tx_status is not defined\n"},
      {MEMCPY, 2, "Device issue_pending is not defined\n"},
  };
  struct soft_dma *sd = (struct soft_dma *)kzalloc(sizeof(*sd), GFP_KERNEL);
  for (const auto &c : cases) {
    // Initialising again for each row undoes what the previous row cleared, so one allocation
    // serves all of them. The removals must follow this call.
    soft_dma_init(sd, &d->dev, 1, c.caps);
    if (c.drop == 1) sd->ops.tx_status = nullptr;
    if (c.drop == 2) sd->ops.issue_pending = nullptr;
    char log[256];
    struct ktest_capture cap;
    ktest_capture_begin(&cap, log, sizeof(log));
    KT_EXPECT_EQ(t, dma_async_device_register(&sd->ddev), -EIO);
    ktest_capture_end(&cap);
    // Reports the captured text on a mismatch, because -EIO alone doesn't tell which check refused
    // the controller.
    if (!strstr(log, c.message)) KT_FAIL(t, "no \"%s\" in \"%s\"", c.message, log);
  }
  // A null controller gives -ENODEV, while one that lacks a parent device, tried next, gives -EIO
  // with a message.
  KT_EXPECT_EQ(t, dma_async_device_register(nullptr), -ENODEV);
  soft_dma_init(sd, nullptr, 1, MEMCPY);
  char log[256];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  KT_EXPECT_EQ(t, dma_async_device_register(&sd->ddev), -EIO);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(log, "DMAdevice must have dev\n"));
  kfree(sd);
  device_unregister(&d->dev);
}

static void t_mask_requests_and_public_users(struct ktest *t) {
  struct test_device *d = controller_dev("ktdma-pub");
  KT_ASSERT_TRUE(t, d);
  struct soft_dma *sd = (struct soft_dma *)kzalloc(sizeof(*sd), GFP_KERNEL);
  // Starts with one channel although the structure has room for another; chans[1] is added by hand
  // further down.
  soft_dma_init(sd, &d->dev, 1, MEMCPY);
  KT_ASSERT_EQ(t, dma_async_device_register(&sd->ddev), 0);
  // Registration doesn't add DMA_ASYNC_TX to a controller that offers only memcpy.
  KT_EXPECT_FALSE(t, dma_has_cap(DMA_ASYNC_TX, &sd->ddev.capability_mask));
  dma_cap_mask_t xor_mask = mask_of(1u << DMA_XOR);
  // A controller exists now but lacks the capability, so the request fails outright instead of
  // being deferred.
  KT_EXPECT_EQ(t, chan_err(dma_request_chan_by_mask(&xor_mask)), -ENODEV);

  // Public users hold every channel of public controllers, once each.
  dmaengine_get();
  dmaengine_get();
  struct dma_channel *c0 = &sd->chans[0].chan;
  // Two public users give two references on the channel, but its resources are allocated just
  // once, with the first reference, as alloc_calls shows below.
  KT_EXPECT_EQ(t, c0->client_refs, 2);
  KT_EXPECT_TRUE(t, dma_find_channel(DMA_MEMCPY) == c0);
  KT_EXPECT_TRUE(t, dma_find_channel(DMA_INTERRUPT) == nullptr);
  KT_EXPECT_EQ(t, sd->chans[0].alloc_calls, 1);
  // A channel added later joins without clients.
  sd->chans[1].chan.device = &sd->ddev;
  // soft_dma_init was asked for one channel, so the second one's lock and lists are prepared here,
  // before it is linked and registered.
  spin_lock_init(&sd->chans[1].lock);
  INIT_LIST_HEAD(&sd->chans[1].submitted);
  INIT_LIST_HEAD(&sd->chans[1].issued);
  // The channel goes on the controller's list before the register call, which counts it:
  // channel_count becomes 2.
  list_add_tail(&sd->chans[1].chan.device_node, &sd->ddev.channels);
  KT_ASSERT_EQ(t, dma_async_device_channel_register(&sd->ddev, &sd->chans[1].chan), 0);
  KT_EXPECT_EQ(t, sd->ddev.channel_count, 2u);
  // The two earlier dmaengine_get calls aren't applied to the late channel; its count starts at 0.
  KT_EXPECT_EQ(t, sd->chans[1].chan.client_refs, 0);
  // A public controller with two channels, one in use, offers no private one.
  dma_cap_mask_t m = mask_of(MEMCPY);
  KT_EXPECT_TRUE(t, dma_request_channel(&m, nullptr, nullptr) == nullptr);
  // The same refusal through the mask interface, which reports it as an errno where
  // dma_request_channel returns null.
  KT_EXPECT_EQ(t, chan_err(dma_request_chan_by_mask(&m)), -ENODEV);
  dmaengine_put();
  // Each get needs its own put. The references drop from 2 to 0, and the resources are freed once,
  // with the last of them.
  dmaengine_put();
  KT_EXPECT_EQ(t, c0->client_refs, 0);
  KT_EXPECT_EQ(t, sd->chans[0].free_calls, 1);
  KT_EXPECT_EQ(t, sd->ddev.ref, 1);  // still registered

  // Private requests: a filter picks the channel; the controller turns private.
  struct dma_channel *c = dma_request_channel(&m, even_channel, (void *)1ul);
  // The filter was given 1, so the free channel 0 was passed over for channel 1.
  KT_ASSERT_TRUE(t, c == &sd->chans[1].chan);
  KT_EXPECT_TRUE(t, dma_has_cap(DMA_PRIVATE, &sd->ddev.capability_mask));
  KT_EXPECT_EQ(t, sd->ddev.private_count, 1u);
  // Without a filter the remaining free channel is taken. Both are then in use, and the next
  // request finds none.
  struct dma_channel *other = dma_request_chan_by_mask(&m);
  KT_ASSERT_TRUE(t, other == c0);
  KT_EXPECT_EQ(t, chan_err(dma_request_chan_by_mask(&m)), -ENODEV);
  // Public users skip private controllers.
  dmaengine_get();
  // The controller is private while its channels are lent out, so the memcpy table has no entry
  // although a memcpy controller is registered.
  KT_EXPECT_TRUE(t, dma_find_channel(DMA_MEMCPY) == nullptr);
  dmaengine_put();
  dma_release_channel(other);
  dma_release_channel(c);
  // DMA_PRIVATE came with the first private request, not from the controller's own capabilities,
  // so it goes again when the last private channel is released.
  KT_EXPECT_FALSE(t, dma_has_cap(DMA_PRIVATE, &sd->ddev.capability_mask));
  KT_EXPECT_TRUE(t, dma_get_slave_channel(c0) == c0);
  // A channel already in use can't be taken twice: the second call returns null, not an error
  // pointer.
  KT_EXPECT_TRUE(t, dma_get_slave_channel(c0) == nullptr);
  dma_release_channel(c0);

  dma_async_device_unregister(&sd->ddev);
  // No client holds a channel at this point, so the controller's release runs within the
  // unregister call and the memory can be freed next. t_unregistered_while_held covers the delayed
  // case.
  KT_EXPECT_EQ(t, sd->release_calls, 1);
  kfree(sd);
  device_unregister(&d->dev);
}

static void t_copies_and_unmap(struct ktest *t) {
  struct test_device *d = controller_dev("ktdma-cpy");
  KT_ASSERT_TRUE(t, d);
  struct soft_dma *sd = (struct soft_dma *)kzalloc(sizeof(*sd), GFP_KERNEL);
  soft_dma_init(sd, &d->dev, 1, MEMCPY);
  KT_ASSERT_EQ(t, dma_async_device_register(&sd->ddev), 0);
  dma_cap_mask_t m = mask_of(MEMCPY);
  struct dma_channel *chan = dma_request_chan_by_mask(&m);
  KT_ASSERT_TRUE(t, !IS_ERR(chan));
  char *src = (char *)kmalloc(64, GFP_KERNEL), *dst = (char *)kzalloc(64, GFP_KERNEL);
  strcpy(src, "copied by the engine");
  struct dma_async_tx_descriptor *tx =
      dmaengine_prep_dma_memcpy(chan, soft_dma_bus(dst), soft_dma_bus(src), 21, DMA_PREP_INTERRUPT);
  KT_ASSERT_TRUE(t, tx);
  // Preparing a copy doesn't queue it. The descriptor has no valid cookie until dmaengine_submit
  // assigns a positive one.
  KT_EXPECT_EQ(t, tx->cookie, DMA_COOKIE_NOT_SUBMITTED);
  dma_cookie_t cookie = dmaengine_submit(tx);
  KT_EXPECT_GT(t, cookie, 0);
  // No dma_async_issue_pending call precedes this: dma_sync_wait starts the pending work itself
  // and then waits for the cookie.
  KT_EXPECT_EQ(t, (int)dma_sync_wait(chan, cookie), (int)DMA_COMPLETE);
  KT_EXPECT_STREQ(t, dst, "copied by the engine");
  KT_EXPECT_EQ(t, chan->local->bytes_transferred, 21ul);
  KT_EXPECT_EQ(t, chan->local->memcpy_count, 1ul);
  // Waiting for no descriptor counts as finished, so callers may pass a null dependency.
  KT_EXPECT_EQ(t, (int)dma_wait_for_async_tx(nullptr), (int)DMA_COMPLETE);

  // The channel's class files.
  struct mount *mnt = sys_mount();
  // If sysfs can't be mounted these checks are skipped and the rest of the case still runs.
  if (!IS_ERR(mnt)) {
    char path[64], text[16];
    snprintf(path, sizeof(path), "class/dma/%s/bytes_transferred", dma_chan_name(chan));
    KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, path, text, sizeof(text)), 0);
    // The same 21 bytes as in the channel's own counter above, now through the class file.
    KT_EXPECT_STREQ(t, text, "21\n");
    snprintf(path, sizeof(path), "class/dma/%s/in_use", dma_chan_name(chan));
    KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, path, text, sizeof(text)), 0);
    // The single reference is the one taken by dma_request_chan_by_mask.
    KT_EXPECT_STREQ(t, text, "1\n");
    kernfs_fixture::unmount(mnt);
  }

  // Unmap records: one or two addresses; three is a fatal assertion.
  struct dmaengine_unmap_data *u = dmaengine_get_unmap_data(&d->dev, 2, GFP_KERNEL);
  KT_ASSERT_TRUE(t, u);
  KT_EXPECT_EQ(t, u->map_cnt, 2);
  KT_EXPECT_EQ(t, u->kref, 1);
  // The descriptor takes a reference of its own, raising the count to 2. The first put leaves 1,
  // so u may still be read; the second drops the last one, and u must not be touched after it.
  dma_set_unmap(tx, u);
  dmaengine_unmap_put(u);
  KT_EXPECT_EQ(t, u->kref, 1);
  dmaengine_unmap_put(u);
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, unmap_three, &d->dev, &info));

  // The channel goes back before the controller is unregistered, and sd, which contains both, is
  // freed after that.
  dma_release_channel(chan);
  dma_async_device_unregister(&sd->ddev);
  kfree(src);
  kfree(dst);
  kfree(sd);
  device_unregister(&d->dev);
}

static void t_slave_names_and_summary(struct ktest *t) {
  struct test_device *d = controller_dev("ktdma-slv");
  struct test_device *client = controller_dev("ktdmacli");
  KT_ASSERT_TRUE(t, d && client);
  struct soft_dma *sd = (struct soft_dma *)kzalloc(sizeof(*sd), GFP_KERNEL);
  soft_dma_init(sd, &d->dev, 2, SLAVE);
  // The third field is handed to the filter as its param: "rx" carries 1 and so selects channel 1,
  // "tx" carries 0 and selects channel 0. The first field must equal the client's device name.
  static const struct dma_slave_map map[] = {{"ktdmacli", "rx", (void *)1ul}, {"ktdmacli", "tx", (void *)0ul}};
  // Set before registration, so that the map is in place as soon as clients can ask for channels
  // by name.
  sd->ddev.filter = {even_channel, 2, map};
  KT_ASSERT_EQ(t, dma_async_device_register(&sd->ddev), 0);
  struct dma_channel *rx = dma_request_chan(&client->dev, "rx");
  KT_ASSERT_TRUE(t, rx == &sd->chans[1].chan);
  // The channel's name doubles as the name of the link under the client's device, checked below.
  KT_EXPECT_STREQ(t, rx->name, "dma:rx");
  KT_EXPECT_STREQ(t, rx->dbg_client_name, "ktdmacli:rx");
  KT_EXPECT_TRUE(t, rx->slave == &client->dev);
  // A name that no map entry covers is deferred, since another controller could still supply it.
  KT_EXPECT_EQ(t, chan_err(dma_request_chan(&client->dev, "ctl")), -EPROBE_DEFER);
  // Stays mounted past this block, because the removal of the link is checked after the channel is
  // released.
  struct mount *mnt = sys_mount();
  if (!IS_ERR(mnt)) {
    char path[96];
    snprintf(path, sizeof(path), "class/dma/%s/slave", dma_chan_name(rx));
    // The links run both ways: "slave" under the channel leads to the client, "dma:rx" under the
    // client leads to the channel.
    KT_EXPECT_TRUE(t, sys_exists(mnt, path));
    KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktdmacli/dma:rx"));
  }

  char text[512], line[96];
  summary_text(t, text, sizeof(text));
  // The name is padded to 13 columns, so a nine-character name is followed by four spaces before
  // the bar. The rx line must come directly after the header, which also shows that the idle
  // channel 0 isn't listed.
  snprintf(line, sizeof(line), "dma%d (ktdma-slv): number of channels: 2\n %-13s| ktdmacli:rx\n",
           sd->ddev.controller_id, dma_chan_name(rx));
  if (!strstr(text, line)) KT_FAIL(t, "summary \"%s\" lacks \"%s\"", text, line);

  // Slave capabilities.
  struct dma_slave_caps caps;
  KT_EXPECT_EQ(t, dma_get_slave_caps(nullptr, &caps), -EINVAL);
  KT_ASSERT_EQ(t, dma_get_slave_caps(rx, &caps), 0);
  KT_EXPECT_TRUE(t, caps.cmd_pause && caps.cmd_resume && caps.cmd_terminate);
  // Directions are a mask with one bit per enum value, not the values themselves.
  KT_EXPECT_EQ(t, caps.directions, (1u << DMA_DEV_TO_MEM) | (1u << DMA_MEM_TO_DEV));
  KT_EXPECT_EQ(t, (int)caps.residue_granularity, (int)DMA_RESIDUE_GRANULARITY_BURST);

  // A slave transfer with residue, pause and termination.
  char *fifo = (char *)kmalloc(16, GFP_KERNEL), *buf = (char *)kzalloc(16, GFP_KERNEL);
  memcpy(fifo, "0123456789abcdef", 16);
  struct dma_slave_config cfg = {};
  cfg.direction = DMA_DEV_TO_MEM;
  // Ordinary memory plays the device's data register: a transfer from device to memory reads from
  // src_addr.
  cfg.src_addr = soft_dma_bus(fifo);
  cfg.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
  KT_EXPECT_EQ(t, dmaengine_slave_config(rx, &cfg), 0);
  struct dma_async_tx_descriptor *tx =
      dmaengine_prep_slave_single(rx, soft_dma_bus(buf), 16, DMA_DEV_TO_MEM, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
  KT_ASSERT_TRUE(t, tx);
  dma_cookie_t cookie = dmaengine_submit(tx);
  // Submitting only queues the transfer; the software controller has nothing to advance until it
  // has been issued.
  dma_async_issue_pending(rx);
  // Moves 6 of the 16 bytes, which leaves the residue of 10 expected below and makes a partly done
  // transfer that can be paused and terminated.
  KT_EXPECT_EQ(t, soft_dma_advance(&sd->chans[1], 6), 6u);
  struct dma_tx_state state;
  KT_EXPECT_EQ(t, (int)dmaengine_tx_status(rx, cookie, &state), (int)DMA_IN_PROGRESS);
  KT_EXPECT_EQ(t, state.residue, 10u);
  KT_EXPECT_EQ(t, dmaengine_pause(rx), 0);
  KT_EXPECT_EQ(t, (int)dmaengine_tx_status(rx, cookie, &state), (int)DMA_PAUSED);
  // Ends the transfer while it is paused, before its buffers and the channel are given up. The 6
  // bytes already moved stay in buf.
  KT_EXPECT_EQ(t, dmaengine_terminate_sync(rx), 0);
  KT_EXPECT_MEMEQ(t, buf, "012345", 6);

  // The memcpy-only controller of no slave kind has no slave capabilities.
  struct soft_dma *plain = (struct soft_dma *)kzalloc(sizeof(*plain), GFP_KERNEL);
  soft_dma_init(plain, &d->dev, 1, MEMCPY);
  // With no direction set the controller can't describe any slave transfer, so the query fails
  // with -ENXIO. It is made on a channel that nobody has requested.
  plain->ddev.transfer_directions = 0;
  KT_ASSERT_EQ(t, dma_async_device_register(&plain->ddev), 0);
  KT_EXPECT_EQ(t, dma_get_slave_caps(&plain->chans[0].chan, &caps), -ENXIO);

  // Metadata modes: none supported, then client mode only.
  struct dma_async_tx_descriptor desc = {};
  // Ties the local descriptor to rx, because the supported metadata modes are read from that
  // channel's controller. It is never submitted.
  dma_async_tx_descriptor_init(&desc, rx);
  char meta[4];
  size_t plen, mlen;
  KT_EXPECT_EQ(t, dmaengine_desc_attach_metadata(nullptr, meta, 4), -EINVAL);
  // The controller declares no metadata modes yet, so the request is refused before a mode is
  // recorded in the descriptor.
  KT_EXPECT_EQ(t, dmaengine_desc_attach_metadata(&desc, meta, 4), -ENOTSUPP);
  sd->ddev.metadata_modes = DESC_METADATA_CLIENT;
  KT_EXPECT_EQ(t, dmaengine_desc_attach_metadata(&desc, meta, 4), -ENOTSUPP);  // no operation
  // Shows how far the previous call got: the mode was accepted and recorded, and the error came
  // from the missing attach operation.
  KT_EXPECT_EQ(t, (int)desc.desc_metadata_mode, (int)DESC_METADATA_CLIENT);
  // Reading the pointer and setting the length belong to engine mode. The descriptor is already
  // fixed to client mode and the two can't be mixed, hence -EINVAL and not -ENOTSUPP.
  KT_EXPECT_EQ(t, PTR_ERR(dmaengine_desc_get_metadata_ptr(&desc, &plen, &mlen)), -EINVAL);
  KT_EXPECT_EQ(t, dmaengine_desc_set_metadata_len(&desc, 2), -EINVAL);

  dma_release_channel(rx);
  // Reading rx after its release is allowed here, since its storage is part of sd, which is freed
  // further down.
  KT_EXPECT_TRUE(t, rx->name == nullptr && rx->slave == nullptr);
  if (!IS_ERR(mnt)) {
    KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktdmacli/dma:rx"));
    kernfs_fixture::unmount(mnt);
  }
  dma_async_device_unregister(&plain->ddev);
  dma_async_device_unregister(&sd->ddev);
  summary_text(t, text, sizeof(text));
  // Both controllers had ktdma-slv as their parent, so the name disappears only when both are
  // unregistered.
  KT_EXPECT_TRUE(t, !strstr(text, "ktdma-slv"));
  kfree(fifo);
  kfree(buf);
  kfree(plain);
  kfree(sd);
  device_unregister(&client->dev);
  device_unregister(&d->dev);
}

// A public user's copy goes out with dma_issue_pending_all; a managed
// registration ends with its device's driver data.
static void t_public_copy_and_managed(struct ktest *t) {
  struct test_device *d = controller_dev("ktdma-mgd");
  KT_ASSERT_TRUE(t, d);
  struct soft_dma *sd = (struct soft_dma *)kzalloc(sizeof(*sd), GFP_KERNEL);
  // Both capabilities are needed: memcpy puts the channel in the public table, slave lets it be
  // requested privately later on.
  soft_dma_init(sd, &d->dev, 1, MEMCPY | SLAVE);
  // A group stands for the binding whose end releases the registration.
  void *group = devres_open_group(&d->dev, nullptr, GFP_KERNEL);
  KT_ASSERT_TRUE(t, group);
  // Registered while the group is open, so that the record that undoes it belongs to the group and
  // runs when the group is released.
  KT_ASSERT_EQ(t, dmaenginem_async_device_register(&sd->ddev), 0);
  dmaengine_get();
  struct dma_channel *chan = dma_find_channel(DMA_MEMCPY);
  KT_ASSERT_TRUE(t, chan == &sd->chans[0].chan);
  static char src[8] = "public", dst[8];
  // Seven bytes cover "public" and its terminator.
  struct dma_async_tx_descriptor *tx = dmaengine_prep_dma_memcpy(chan, soft_dma_bus(dst), soft_dma_bus(src), 7, 0);
  KT_ASSERT_TRUE(t, tx);
  dma_cookie_t cookie = dmaengine_submit(tx);
  // The copy is submitted but not issued, so it can't have completed. This makes the completion
  // checked next the work of dma_issue_pending_all.
  KT_EXPECT_EQ(t, (int)dma_async_is_tx_complete(chan, cookie, nullptr, nullptr), (int)DMA_IN_PROGRESS);
  dma_issue_pending_all();
  KT_EXPECT_EQ(t, (int)dma_async_is_tx_complete(chan, cookie, nullptr, nullptr), (int)DMA_COMPLETE);
  KT_EXPECT_STREQ(t, dst, "public");
  // Channels in use by public users are nobody's slave channel.
  KT_EXPECT_TRUE(t, dma_get_any_slave_channel(&sd->ddev) == nullptr);
  // Dropping the last public reference frees the same channel for a private request.
  dmaengine_put();
  struct dma_channel *slave = dma_get_any_slave_channel(&sd->ddev);
  KT_EXPECT_TRUE(t, slave == chan);
  // The channel must be back before the group is released, as a held one would put off the
  // controller's release checked below.
  if (slave) dma_release_channel(slave);
  // Returns the number of records released. One of them unregisters the controller, which in turn
  // calls its release operation.
  KT_EXPECT_GT(t, devres_release_group(&d->dev, group), 0);
  KT_EXPECT_EQ(t, sd->release_calls, 1);
  kfree(sd);
  device_unregister(&d->dev);
}

namespace {

// What the controller's release and a router's route_free saw of the
// channel when they ran.
struct {
  // Set before the controller is registered, as both callbacks reach the channel through it.
  struct soft_dma *sd;
  int releases;
  unsigned int private_count;
  bool still_named;
  // The channel's free_calls at the time the route was freed; 1 means its resources had already
  // gone.
  int frees_before_route;
  int route_frees;
} held;

// Takes its snapshot inside the callback, since this is the last point at which the core may have
// changed the controller. It doesn't free sd, so the test can still look at the channel
// afterwards.
void held_release(struct dma_controller *) {
  held.releases++;
  held.private_count = held.sd->ddev.private_count;
  held.still_named = held.sd->chans[0].chan.name || held.sd->chans[0].chan.slave;
}

// Copies free_calls instead of checking it here, leaving the order to be judged by the test.
void held_route_free(struct device *, void *) {
  held.route_frees++;
  held.frees_before_route = held.sd->chans[0].free_calls;
}

}  // namespace

// A controller unregistered while a client holds its channel: the summary
// still reads, the release runs with the channel's last reference and the
// core touches nothing of it afterwards; the route goes after the
// channel's resources; a descriptor never submitted times out.
static void t_unregistered_while_held(struct ktest *t) {
  struct test_device *d = controller_dev("ktdma-held");
  struct test_device *client = controller_dev("ktdmaheldcli");
  KT_ASSERT_TRUE(t, d && client);
  struct soft_dma *sd = (struct soft_dma *)kzalloc(sizeof(*sd), GFP_KERNEL);
  KT_ASSERT_TRUE(t, sd);
  soft_dma_init(sd, &d->dev, 1, SLAVE);
  static const struct dma_slave_map map[] = {{"ktdmaheldcli", "rx", (void *)0ul}};
  sd->ddev.filter = {even_channel, 1, map};
  // Replaces the operation that soft_dma_init installed, so it has to come after that call.
  sd->ops.release = held_release;
  held = {};
  held.sd = sd;
  KT_ASSERT_EQ(t, dma_async_device_register(&sd->ddev), 0);
  struct dma_channel *chan = dma_request_chan(&client->dev, "rx");
  KT_ASSERT_TRUE(t, chan == &sd->chans[0].chan);
  // Kept for the summary line expected after the controller has been unregistered.
  int id = sd->ddev.controller_id;

  // A descriptor that never gets its cookie: the wait gives up after five
  // seconds with a message of its own, not the controller's.
  struct dma_async_tx_descriptor never = {};
  dma_async_tx_descriptor_init(&never, chan);
  // The state of a descriptor that was prepared but not submitted; nothing in this case ever
  // changes it, so the wait can end only by its timeout.
  never.cookie = DMA_COOKIE_NOT_SUBMITTED;
  char log[256];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  KT_EXPECT_EQ(t, (int)dma_wait_for_async_tx(&never), (int)DMA_ERROR);
  ktest_capture_end(&cap);
  const char *msg = strstr(log, "dma_wait_for_async_tx timeout waiting for descriptor submission\n");
  // The message must stand at the start of the log or right after a newline. With a device name in
  // front of it, msg[-1] would be a space and the check would fail.
  if (!msg || (msg != log && msg[-1] != '\n')) KT_FAIL(t, "log \"%s\"", log);

  static struct dma_router router = {&d->dev, held_route_free};
  // The channel came through the filter map, which involves no router, so one is attached by hand
  // for the release path to free.
  chan->router = &router;
  dma_async_device_unregister(&sd->ddev);
  // The client's reference keeps the controller alive, so unregistering returns without having
  // called release.
  KT_EXPECT_EQ(t, held.releases, 0);
  char text[512], line[64];
  summary_text(t, text, sizeof(text));
  // The controller is still listed under its old number, but its channel has been taken off and
  // the count reads 0.
  snprintf(line, sizeof(line), "dma%d (ktdma-held): number of channels: 0\n", id);
  if (!strstr(text, line)) KT_FAIL(t, "summary \"%s\" lacks \"%s\"", text, line);

  // Dropping the last reference sets off the whole chain: channel resources, then the route, and
  // the controller's release once the name, the slave and the private count have been cleared.
  dma_release_channel(chan);
  KT_EXPECT_EQ(t, held.releases, 1);
  KT_EXPECT_EQ(t, held.private_count, 0u);
  KT_EXPECT_FALSE(t, held.still_named);
  KT_EXPECT_EQ(t, held.route_frees, 1);
  // The channel's resources were freed once before route_free ran, so the route was still there
  // while the controller shut the channel down.
  KT_EXPECT_EQ(t, held.frees_before_route, 1);
  KT_EXPECT_TRUE(t, chan->router == nullptr);
  kfree(sd);
  device_unregister(&client->dev);
  device_unregister(&d->dev);
}

// The case that needs an empty controller list stands first, and the others unregister what they
// register, so none depends on leftovers of another.
static const struct ktest_case dmaengine_cases[] = {
    KTEST_CASE(t_no_controllers),
    KTEST_CASE(t_register_checks),
    KTEST_CASE(t_mask_requests_and_public_users),
    KTEST_CASE(t_copies_and_unmap),
    KTEST_CASE(t_slave_names_and_summary),
    KTEST_CASE(t_public_copy_and_managed),
    KTEST_CASE(t_unregistered_while_held),
};
KTEST_SUITE(dmaengine, dmaengine_cases);
// The held-channel case waits out the five-second submission timeout: on
// the guest's own clock, so that a loaded host stretching one clock against
// another puts no watchdog line into its captured log.
KTEST_TIMING(dmaengine);
