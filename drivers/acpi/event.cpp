// ACPI events: the in-kernel notifier chain drivers report device events
// on, and the generic-netlink family "acpi_event" that carries them to
// user space (group "acpi_mc_group").
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/string.h"
#include "net/genetlink.h"
#include "net/net_namespace.h"
#include "net/netlink.h"

// Delivers ACPI events along two separate paths. Inside the kernel, a device's names, an event
// type and a data value are packed into one record and handed to the callbacks on a blocking
// notifier chain. Toward user space, the same kind of data becomes a generic-netlink message that
// is multicast to a group. The netlink path relies on the family record, which the init call at
// the end registers.
static struct blocking_notifier_head acpi_chain_head = {RWSEM_INITIALIZER(acpi_chain_head.rwsem), nullptr};

// The event lives in this stack frame, so a callback must copy whatever it wants to keep. The
// chain is guarded by a sleeping lock, so the caller must be able to sleep. Only NOTIFY_BAD
// becomes -EINVAL; NOTIFY_STOP or an empty chain yields 0.
int acpi_notifier_call_chain(struct acpi_device *dev, u8 type, u32 data) {
  struct acpi_bus_event event = {};
  INIT_LIST_HEAD(&event.node);
  strscpy(event.device_class, dev->pnp.device_class, sizeof(event.device_class));
  strscpy(event.bus_id, dev->pnp.bus_id, sizeof(event.bus_id));
  event.type = type;
  event.data = data;
  return blocking_notifier_call_chain(&acpi_chain_head, 0, &event) == NOTIFY_BAD ? -EINVAL : 0;
}

int register_acpi_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&acpi_chain_head, nb);
}

int unregister_acpi_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}

// ---- the netlink family ----------------------------------------------------------------------------

static const struct genl_group_record acpi_event_mcgrps[] = {{ACPI_GENL_MCAST_GROUP_NAME}};

// Registration writes the assigned id into this record, so it can't be const. With no ops, the
// family only sends.
struct genl_family_record acpi_event_genl_family = {
    .id = 0, .hdrsize = 0, .name = ACPI_GENL_FAMILY_NAME, .version = ACPI_GENL_VERSION,
    .maxattr = ACPI_GENL_ATTR_MAX, .policy = nullptr, .mcgrp_offset = 0, .flags = 0,
    .n_ops = 0, .n_small_ops = 0, .n_mcgrps = 1, .pre_doit = nullptr, .post_doit = nullptr,
    .ops = nullptr, .small_ops = nullptr, .mcgrps = acpi_event_mcgrps, .module = nullptr,
};

static u32 acpi_event_seqnum;

int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, u32 data) {
  // The attribute and room for an empty one: 72 bytes in all.
  struct skbuff *skb =
      genlmsg_new((size_t)nla_total_size(sizeof(struct acpi_genl_event)) + nla_total_size(0), GFP_ATOMIC);
  if (!skb) return -ENOMEM;
  void *hdr = genlmsg_put(skb, 0, acpi_event_seqnum++, &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
  // Until the multicast takes over the buffer, each error path has to free it here.
  if (!hdr) {
    nlmsg_free(skb);
    return -ENOMEM;
  }
  struct nlattr *attr = nla_reserve(skb, ACPI_GENL_ATTR_EVENT, sizeof(struct acpi_genl_event));
  if (!attr) {
    nlmsg_free(skb);
    return -EINVAL;
  }
  struct acpi_genl_event *event = (struct acpi_genl_event *)nla_data(attr);
  // Clears padding and the bytes after each string, which would otherwise carry old kernel memory
  // to user space.
  memset(event, 0, sizeof(*event));
  strscpy(event->device_class, device_class, sizeof(event->device_class));
  strscpy(event->bus_id, bus_id, sizeof(event->bus_id));
  event->type = type;
  event->data = data;
  genlmsg_end(skb, hdr);
  // Consumes the buffer, so there is no free afterwards. The result is dropped because having no
  // listener is not an error for the caller.
  genlmsg_multicast_netns(&acpi_event_genl_family, &init_net, skb, 0, 0, GFP_ATOMIC);
  return 0;
}

static int __init acpi_event_init(void) {
  if (acpi_disabled) return 0;
  // A failure is only logged; the in-kernel chain works without the family.
  if (genl_register_family(&acpi_event_genl_family))
    pr_warn("ACPI: Failed to create genetlink family for ACPI event\n");
  return 0;
}
fs_initcall(acpi_event_init);
