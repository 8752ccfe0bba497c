// What the power-supply class's files share inside the class.
#pragma once
#include "nolvo/power_supply.h"

struct uevent_env;

// The class's device type (its attribute table built at class set-up).
extern struct device_type power_supply_dev_type;
// Builds the attribute table into the device type (class set-up).
void power_supply_init_attrs(struct device_type *type);
int power_supply_uevent(struct device *dev, struct uevent_env *env);
// The text of property psp of the supply into buf (a page): its length or an error.
ssize_t power_supply_format_property(struct power_supply *psy, enum power_supply_property psp, char *buf);
// Is psy fed by supplier?
bool power_supply_is_supplied_by(struct power_supply *supplier, struct power_supply *psy);

// The supply's LED triggers.
int power_supply_create_triggers(struct power_supply *psy);
void power_supply_remove_triggers(struct power_supply *psy);
void power_supply_update_leds(struct power_supply *psy);
