// What the neighbour entries and the neighbour tables share.
#pragma once

#include "net/neighbour.h"

// The bigger hash (or the old one when memory is short); table lock held.
struct neigh_bucket_array *neigh_buckets_grow(struct neigh_table *tbl);
// The forced shrink before an entry is counted in: false when the table is full.
bool neigh_table_shrink(struct neigh_table *tbl, int n_gc);
struct neighbour *neigh_alloc_entry(struct neigh_table *tbl, struct net_device *dev, u8 flags, bool exempt);
