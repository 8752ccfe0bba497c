// Wireless spy: drivers that keep spy data track the link quality of up to
// eight hardware addresses, and report crossings of a low/high threshold
// pair as events.
#include "wext_internal.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/string.h"

namespace {

// Keeps link-quality samples per hardware address in the iw_spy_data record a driver attaches to
// its device, and turns level changes into SIOCGIWTHRSPY events. The set handlers store addresses
// and thresholds, wireless_spy_update files samples that match a stored address, and the get
// handlers copy the data back out. All of them look the record up here first: without one the
// handlers answer -EOPNOTSUPP and the update does nothing. One index ties an address to its slots
// in spy_address, spy_stat and spy_thr_under.
struct iw_spy_data *get_spydata(struct net_device *dev) {
  if (dev->wireless_data && dev->wireless_data->spy_data) return dev->wireless_data->spy_data;
  return nullptr;
}

void send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata, const u8 *address,
                       const struct iw_quality *wstats) {
  union iwreq_data wrqu = {};
  struct iw_thrspy threshold = {};
  // The length counts records, not bytes: one iw_thrspy follows.
  wrqu.data.length = 1;
  wrqu.data.flags = 0;
  threshold.addr.sa_family = ARPHRD_ETHER_FAMILY;
  memcpy(threshold.addr.sa_data, address, 6);
  threshold.qual = *wstats;
  threshold.low = spydata->spy_thr_low;
  threshold.high = spydata->spy_thr_high;
  wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (const char *)&threshold);
}

} // namespace

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra) {
  struct iw_spy_data *spydata = get_spydata(dev);
  if (!spydata) return -EOPNOTSUPP;
  // The count drops to zero before the slots change and gets its new value last, so a count read
  // as zero matches no address. An empty request leaves it at zero, which ends the tracking.
  spydata->spy_number = 0;
  unsigned int count = wrqu->data.length;
  if (count > IW_MAX_SPY) count = IW_MAX_SPY;
  if (count) {
    const struct iw_sockaddr *address = (const struct iw_sockaddr *)extra;
    for (unsigned int i = 0; i < count; i++) memcpy(spydata->spy_address[i], address[i].sa_data, 6);
    // The old samples belonged to the previous addresses.
    memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
  }
  spydata->spy_number = (int)count;
  return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra) {
  struct iw_spy_data *spydata = get_spydata(dev);
  if (!spydata) return -EOPNOTSUPP;
  unsigned int count = (unsigned int)spydata->spy_number;
  if (count > IW_MAX_SPY) count = IW_MAX_SPY;  // the reply buffer holds eight
  wrqu->data.length = (u16)count;
  struct iw_sockaddr *address = (struct iw_sockaddr *)extra;
  for (unsigned int i = 0; i < count; i++) {
    memset(&address[i], 0, sizeof(address[i]));
    address[i].sa_family = ARPHRD_ETHER_FAMILY;
    memcpy(address[i].sa_data, spydata->spy_address[i], 6);
  }
  // The qualities start right after the addresses returned, not after eight: with three addresses
  // they begin at 3 * sizeof(struct iw_sockaddr).
  if (count) memcpy(extra + count * sizeof(struct iw_sockaddr), spydata->spy_stat, count * sizeof(struct iw_quality));
  // Cleared only after the copy, so the reply still shows which samples are new since the last
  // get.
  for (unsigned int i = 0; i < IW_MAX_SPY; i++) spydata->spy_stat[i].updated &= (u8)~IW_QUAL_ALL_UPDATED;
  return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra) {
  struct iw_spy_data *spydata = get_spydata(dev);
  if (!spydata) return -EOPNOTSUPP;
  const struct iw_thrspy *threshold = (const struct iw_thrspy *)extra;
  spydata->spy_thr_low = threshold->low;
  spydata->spy_thr_high = threshold->high;
  // Each address starts again as not under, so a sample below the new low level is reported even
  // if the old one was already crossed.
  memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
  return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra) {
  struct iw_spy_data *spydata = get_spydata(dev);
  if (!spydata) return -EOPNOTSUPP;
  struct iw_thrspy *threshold = (struct iw_thrspy *)extra;
  threshold->low = spydata->spy_thr_low;
  threshold->high = spydata->spy_thr_high;
  return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

void wireless_spy_update(struct net_device *dev, const u8 *address, const struct iw_quality *wstats) {
  struct iw_spy_data *spydata = get_spydata(dev);
  if (!spydata) return;
  int match = -1;
  int count = spydata->spy_number > (int)IW_MAX_SPY ? (int)IW_MAX_SPY : spydata->spy_number;
  // The scan does not stop at a match: an address stored twice gets the sample in both slots, and
  // the last slot holds its threshold state.
  for (int i = 0; i < count; i++) {
    if (!memcmp(address, spydata->spy_address[i], 6)) {
      spydata->spy_stat[i] = *wstats;
      match = i;
    }
  }
  if (match < 0) return;
  // Hysteresis: one event on falling below the low level, the next on rising above the high one.
  if (spydata->spy_thr_under[match]) {
    // Both comparisons are strict. With low 50 and high 60, levels 45, 55, 62, 55 give events at
    // 45 and 62 only.
    if (wstats->level > spydata->spy_thr_high.level) {
      spydata->spy_thr_under[match] = 0;
      send_thrspy_event(dev, spydata, address, wstats);
    }
  } else if (wstats->level < spydata->spy_thr_low.level) {
    spydata->spy_thr_under[match] = 1;
    send_thrspy_event(dev, spydata, address, wstats);
  }
}
EXPORT_SYMBOL(wireless_spy_update);
