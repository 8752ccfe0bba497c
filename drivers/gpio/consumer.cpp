// The consumer side of GPIO lines: lookups by function name and index as
// managed resources, levels and interrupts, passed to the provider of lines.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"

// Smallest form: GPIO chips and their line descriptors come with the GPIO chip and consumer services; lines exist only where a provider of lines is installed (tests), else a device has none.
static const struct gpio_line_provider *line_provider;

void gpio_set_line_provider(const struct gpio_line_provider *provider) { line_provider = provider; }

namespace {

struct held_line {
  struct gpio_desc *desc;
  const struct gpio_line_provider *provider;
};

void held_line_release(struct device *, void *res) {
  struct held_line *h = (struct held_line *)res;
  if (h->provider->put) h->provider->put(h->desc);
}

int held_line_match(struct device *, void *res, void *data) { return ((struct held_line *)res)->desc == data; }

}  // namespace

struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int idx,
                                                unsigned int flags) {
  const struct gpio_line_provider *p = line_provider;
  if (!p) return nullptr;
  struct held_line *h = (struct held_line *)devres_alloc(held_line_release, sizeof(*h), GFP_KERNEL);
  if (!h) return (struct gpio_desc *)ERR_PTR(-ENOMEM);
  struct gpio_desc *desc = p->get(dev, con_id, idx, flags);
  if (IS_ERR_OR_NULL(desc)) {
    devres_free(h);
    return desc;
  }
  h->desc = desc;
  h->provider = p;
  devres_add(dev, h);
  return desc;
}

struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, unsigned int flags) {
  return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

void devm_gpiod_put(struct device *dev, struct gpio_desc *desc) {
  if (desc) WARN_ON(devres_release(dev, held_line_release, held_line_match, desc));
}

int gpiod_get_value(struct gpio_desc *desc) {
  if (!desc || !line_provider) return 0;
  return line_provider->get_value(desc);
}

void gpiod_set_value(struct gpio_desc *desc, int value) {
  if (desc && line_provider) line_provider->set_value(desc, value);
}

int gpiod_set_array_value(unsigned int count, struct gpio_desc **descs, void *, unsigned long *value_bitmap) {
  for (unsigned int i = 0; i < count; i++)
    gpiod_set_value(descs[i], (int)((value_bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & 1));
  return 0;
}

int gpiod_to_irq(struct gpio_desc *desc) {
  if (!desc || !line_provider || !line_provider->to_irq) return -EINVAL;
  return line_provider->to_irq(desc);
}
