// The firmware loader: named images for drivers, read from the firmware
// directories or written by a helper program through the sysfs fallback.
#pragma once

#include "nolvo/types.h"
#include "nolvo/gfp.h"

struct device;
struct module;

struct firmware {
  size_t size;
  const u8 *data;
  void *priv;  // the shared buffer that owns the bytes
};

// 0 with the image in *fw, or a negative error with *fw null.
int request_firmware(const struct firmware **fw, const char *name, struct device *device);
int firmware_request_nowarn(const struct firmware **fw, const char *name, struct device *device);
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
int firmware_request_platform(const struct firmware **fw, const char *name, struct device *device);
int request_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device, void *buf,
                              size_t size);
int request_partial_firmware_into_buf(const struct firmware **fw, const char *name, struct device *device,
                                      void *buf, size_t size, size_t offset);
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device, gfp_t gfp,
                            void *context, void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
int firmware_request_cache(struct device *device, const char *name);
