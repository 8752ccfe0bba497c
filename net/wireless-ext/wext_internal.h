// Shared between the wireless-extension files.
#pragma once

#include "net/iw_handler.h"

// The device's statistics record from its driver, or null when it has none.
struct iw_statistics *get_wireless_stats(struct net_device *dev);
