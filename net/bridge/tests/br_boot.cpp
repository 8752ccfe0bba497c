// The test-build command-line word that makes a bridge at boot, for boot
// tests that drive it from outside before the bridge's own configuration
// requests exist:
//
//   ktest_br=BRIDGE:PORT[,PORT...][:stp][:age=TICKS][:fd=TICKS]
//            [:vlan=PORT/VID[p][u][,VID[p][u]...]][:vlan_filtering]
//
// The bridge is made and the named devices attached at the late level;
// "stp" turns the spanning tree on, "age=" sets the ageing time and "fd="
// the forward delay; "vlan=" gives a port VLANs (tagged unless "u", "p"
// makes one the PVID) and "vlan_filtering" switches filtering on (options
// apply in the order given).
#include "../br_private.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/init.h"
#include "nolvo/setup.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

char spec_text[256];

int ktest_br_setup(char *s) {
  strscpy(spec_text, s, sizeof(spec_text));
  return 1;
}
__setup("ktest_br=", ktest_br_setup);

// The next field of *s up to sep (or the end), cut off in place.
char *next_field(char **s, char sep);

// "PORT/VID[p][u],...": the port's VLANs.
void add_port_vlans(struct net_device *br_dev, char *text) {
  char *port = next_field(&text, '/');
  struct net_device *dev = __dev_get_by_name(&init_net, port);
  struct br_port *p = dev ? br_port_of(dev) : nullptr;
  while (char *item = next_field(&text, ',')) {
    u16 flags = 0;
    size_t n = strlen(item);
    while (n && (item[n - 1] == 'p' || item[n - 1] == 'u')) {
      flags |= item[n - 1] == 'p' ? VLAN_INFO_PVID : VLAN_INFO_UNTAGGED;
      item[--n] = 0;
    }
    u16 vid;
    bool changed;
    int err = !p ? -ENODEV : kstrtou16(item, 10, &vid) ? -EINVAL : vlan_port_add(p, vid, flags, &changed);
    pr_info("ktest_br: %s: port %s vlan %s flags %#x: %d\n", br_dev->name, port, item, flags, err);
  }
}

char *next_field(char **s, char sep) {
  char *start = *s;
  if (!start) return nullptr;
  char *end = strchr(start, sep);
  if (end) {
    *end = 0;
    *s = end + 1;
  } else {
    *s = nullptr;
  }
  return start;
}

int ktest_br_make(void) {
  if (!spec_text[0]) return 0;
  char *rest = spec_text;
  char *name = next_field(&rest, ':');
  char *ports = next_field(&rest, ':');
  int err = br_bridge_create(&init_net, name);
  if (err) {
    pr_err("ktest_br: %s: %d\n", name, err);
    return 0;
  }
  rtnl_lock();
  struct net_device *br_dev = __dev_get_by_name(&init_net, name);
  struct br_bridge *br = br_of(br_dev);
  while (char *port = next_field(&ports, ',')) {
    struct net_device *dev = __dev_get_by_name(&init_net, port);
    err = dev ? br_port_attach(br, dev, nullptr) : -ENODEV;
    pr_info("ktest_br: %s: port %s: %d\n", name, port, err);
  }
  while (char *opt = next_field(&rest, ':')) {
    unsigned long v;
    if (!strcmp(opt, "stp"))
      br_stp_set_mode(br, true);
    else if (!strncmp(opt, "age=", 4) && !kstrtoul(opt + 4, 10, &v))
      br_stp_ageing_time_set(br, v);
    else if (!strncmp(opt, "fd=", 3) && !kstrtoul(opt + 3, 10, &v))
      br_stp_forward_delay_set(br, v);
    else if (!strncmp(opt, "vlan=", 5))
      add_port_vlans(br_dev, opt + 5);
    else if (!strcmp(opt, "vlan_filtering"))
      vlan_set_filtering(br, 1);
  }
  rtnl_unlock();
  return 0;
}
late_initcall(ktest_br_make);

} // namespace
