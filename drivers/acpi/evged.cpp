// The generic event device ("ACPI0013") of hardware-reduced platforms: each
// interrupt of its _CRS runs a method when it fires: _Exx or _Lxx for the
// GSI (edge or level), else _EVT, with the GSI as argument.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/list.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"

namespace {

// Connects the interrupts a device lists in its _CRS to the ACPI methods that handle them. Probe
// walks the resources, and for each interrupt the walk callback finds a method, allocates an event
// and requests a threaded interrupt with that event as its cookie. When the interrupt fires, the
// handler needs nothing but the event. The per-device list exists for teardown, which releases
// each interrupt before freeing its event.
struct acpi_ged_device {
  struct device *dev;
  struct list_head event_list;
};

struct acpi_ged_event {
  struct list_head node;
  struct device *dev;
  // The GSI names the method and is its argument, while irq is the kernel's number for the same
  // line, used to request and free it.
  unsigned int gsi;
  unsigned int irq;
  acpi_handle handle;
};

bool ged_method_failed;  // reported once, for all devices

// Runs in the interrupt's thread, as evaluating a method may sleep. The interrupt is claimed even
// when the method fails.
irqreturn_t acpi_ged_irq_handler(int, void *data) {
  struct acpi_ged_event *event = (struct acpi_ged_event *)data;
  if (acpi_execute_simple_method(event->handle, nullptr, event->gsi) && !ged_method_failed) {
    ged_method_failed = true;
    dev_err(event->dev, "IRQ method execution failed\n");
  }
  return IRQ_CLAIMED;
}

acpi_status acpi_ged_request_interrupt(struct acpi_resource *ares, void *context) {
  struct acpi_ged_device *geddev = (struct acpi_ged_device *)context;
  struct device *dev = geddev->dev;
  // The walk also hands over the end tag, which holds no interrupt; parsing it would fail and
  // abort the probe.
  if (ares->type == ACPI_RESOURCE_TYPE_END_TAG) return AE_OK;
  struct resource r = {};
  if (!acpi_dev_resource_interrupt(ares, 0, &r)) {
    dev_err(dev, "unable to parse IRQ resource\n");
    return AE_ERROR;
  }
  unsigned int irq = (unsigned int)r.start, gsi;
  u8 trigger, shareable;
  if (ares->type == ACPI_RESOURCE_TYPE_IRQ) {
    gsi = ares->data.irq.interrupts[0];
    trigger = ares->data.irq.triggering;
    shareable = ares->data.irq.shareable;
  } else {
    gsi = ares->data.extended_irq.interrupts[0];
    trigger = ares->data.extended_irq.triggering;
    shareable = ares->data.extended_irq.shareable;
  }
  acpi_handle handle = acpi_companion(dev)->handle, evt_handle;
  bool found = false;
  // Two hex digits reach only 255, so a higher GSI goes straight to _EVT. An edge-triggered GSI 26
  // gives "_E1A", which with its terminator fills the five bytes exactly.
  if (gsi <= 255) {
    char ev_name[5];
    snprintf(ev_name, sizeof(ev_name), "_%c%02X", trigger == ACPI_EDGE_SENSITIVE ? 'E' : 'L', gsi);
    found = !acpi_get_handle(handle, ev_name, &evt_handle);
  }
  if (!found && acpi_get_handle(handle, "_EVT", &evt_handle)) {
    dev_err(dev, "cannot locate _EVT method\n");
    return AE_ERROR;
  }
  struct acpi_ged_event *event = (struct acpi_ged_event *)kzalloc(sizeof(*event), GFP_KERNEL);
  if (!event) return AE_ERROR;
  event->gsi = gsi;
  event->dev = dev;
  event->irq = irq;
  event->handle = evt_handle;
  // With no primary handler, one-shot is required: the line stays masked until the thread ends, or
  // a level interrupt would fire again at once.
  u32 flags = IRQ_REQ_ONESHOT | (shareable == ACPI_SHARED ? IRQ_REQ_SHARED : 0);
  if (request_threaded_irq(irq, nullptr, acpi_ged_irq_handler, flags, "ACPI:Ged", event)) {
    dev_err(dev, "failed to setup event handler for irq %u\n", irq);
    kfree(event);
    return AE_ERROR;
  }
  // Linked only once the request has succeeded, so teardown never frees an interrupt that wasn't
  // obtained. The handler doesn't use the list and may already run before this.
  list_add_tail(&event->node, &geddev->event_list);
  return AE_OK;
}

void ged_shutdown(struct platform_device *pdev) {
  struct acpi_ged_device *geddev = (struct acpi_ged_device *)platform_get_drvdata(pdev);
  if (!geddev) return;
  struct acpi_ged_event *event, *next;
  list_for_each_entry_safe(event, next, &geddev->event_list, node) {
    // Waits for a running handler to finish, so the event can be freed after it. The cookie must
    // be the pointer given at request time.
    free_irq(event->irq, event);
    list_del(&event->node);
    kfree(event);
  }
}

// Safe to run after a shutdown, which leaves the list empty but keeps geddev allocated.
int ged_remove(struct platform_device *pdev) {
  ged_shutdown(pdev);
  kfree(platform_get_drvdata(pdev));
  platform_set_drvdata(pdev, nullptr);
  return 0;
}

int ged_probe(struct platform_device *pdev) {
  struct acpi_device *adev = acpi_companion(&pdev->dev);
  if (!adev) return -ENODEV;
  struct acpi_ged_device *geddev = (struct acpi_ged_device *)kzalloc(sizeof(*geddev), GFP_KERNEL);
  if (!geddev) return -ENOMEM;
  geddev->dev = &pdev->dev;
  INIT_LIST_HEAD(&geddev->event_list);
  // Must precede the walk: if a later interrupt fails, ged_remove finds the events already set up
  // through this pointer.
  platform_set_drvdata(pdev, geddev);
  if (acpi_walk_resources(adev->handle, "_CRS", acpi_ged_request_interrupt, geddev)) {
    dev_err(&pdev->dev, "unable to parse the _CRS record\n");
    ged_remove(pdev);
    return -EINVAL;
  }
  return 0;
}

// The empty entry ends the table.
const struct acpi_device_id ged_acpi_ids[] = {{"ACPI0013", 0, 0, 0}, {"", 0, 0, 0}};

struct platform_driver ged_driver = {.probe = ged_probe, .remove = ged_remove, .shutdown = ged_shutdown,
                                     .suspend = nullptr, .resume = nullptr, .driver = {}, .id_table = nullptr,
                                     .no_deferral = false};

int __init ged_driver_init(void) {
  ged_driver.driver.name = "acpi-ged";
  ged_driver.driver.acpi_match_table = ged_acpi_ids;
  return platform_driver_register(&ged_driver);
}

}  // namespace

device_initcall(ged_driver_init);
