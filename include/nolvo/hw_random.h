// Hardware random-number generators: the record a driver fills and
// registers with the core, which offers the chosen generator's output as
// /dev/hwrng and feeds it into the entropy pool.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct device;

struct hwrng {
  const char *name;
  int (*init)(struct hwrng *rng);
  void (*cleanup)(struct hwrng *rng);
  int (*has_data)(struct hwrng *rng, int wait);
  int (*read_word)(struct hwrng *rng, u32 *data);
  int (*read)(struct hwrng *rng, void *data, size_t max, bool wait);
  unsigned long priv;
  u16 quality;  // entropy bits per 1024 bits of output; 0: the default applies
  // The core's.
  struct list_head link;
  unsigned int refs;
  struct completion released;
};

int hwrng_register(struct hwrng *rng);
void hwrng_unregister(struct hwrng *rng);
int devm_hwrng_register(struct device *dev, struct hwrng *rng);
void devm_hwrng_unregister(struct device *dev, struct hwrng *rng);
