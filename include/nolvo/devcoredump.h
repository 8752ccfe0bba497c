// Device core dumps: a driver hands over a memory image of a failed device,
// published as the "data" file of a "devcd%d" device of the class
// "devcoredump" until it is written to or five minutes pass.
#pragma once

#include "nolvo/types.h"
#include "nolvo/gfp.h"

struct device;
struct module;
struct scatterlist;

void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t data_length, gfp_t gfp,
                   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t data_length),
                   void (*free)(void *data));
// The image is a vmalloc'ed buffer.
void dev_coredumpv(struct device *dev, void *data, size_t data_length, gfp_t gfp);
// The image is a table of single pages.
void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t data_length, gfp_t gfp);
