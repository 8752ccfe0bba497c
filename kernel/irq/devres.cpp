// Device-managed interrupt requests and descriptors: released with the
// device's other managed resources when it goes away.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"

namespace {

struct irq_devres {
  unsigned int irq;
  void *dev_id;
};

struct irq_desc_devres {
  unsigned int from;
  unsigned int count;
};

void devm_irq_release(struct device *, void *res) {
  auto *r = (struct irq_devres *)res;
  free_irq(r->irq, r->dev_id);
}

int devm_irq_match(struct device *, void *res, void *data) {
  auto *r = (struct irq_devres *)res, *want = (struct irq_devres *)data;
  return r->irq == want->irq && r->dev_id == want->dev_id;
}

void devm_irq_desc_release(struct device *, void *res) {
  auto *r = (struct irq_desc_devres *)res;
  irq_free_descs(r->from, r->count);
}

}  // namespace

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long flags, const char *name, void *dev_id) {
  auto *r = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL);
  if (!r) return -ENOMEM;
  if (!name) name = dev_name(dev);
  int ret = request_threaded_irq(irq, handler, thread_fn, flags, name, dev_id);
  if (ret) {
    devres_free(r);
    return ret;
  }
  r->irq = irq;
  r->dev_id = dev_id;
  devres_add(dev, r);
  return 0;
}

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long flags,
                                 const char *name, void *dev_id) {
  auto *r = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL);
  if (!r) return -ENOMEM;
  if (!name) name = dev_name(dev);
  int ret = request_any_context_irq(irq, handler, flags, name, dev_id);
  if (ret < 0) {
    devres_free(r);
    return ret;
  }
  r->irq = irq;
  r->dev_id = dev_id;
  devres_add(dev, r);
  return ret;
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id) {
  struct irq_devres want = {irq, dev_id};
  WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &want));
  free_irq(irq, dev_id);
}

int __devm_irq_alloc_descs(struct device *dev, int irq, unsigned int from, unsigned int cnt, int node,
                           struct module *owner, const struct irq_affinity_desc *affinity) {
  auto *r = (struct irq_desc_devres *)devres_alloc(devm_irq_desc_release, sizeof(struct irq_desc_devres), GFP_KERNEL);
  if (!r) return -ENOMEM;
  int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
  if (base < 0) {
    devres_free(r);
    return base;
  }
  r->from = (unsigned int)base;
  r->count = cnt;
  devres_add(dev, r);
  return base;
}
