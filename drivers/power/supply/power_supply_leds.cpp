// The LED triggers of a power supply: a battery's "-charging-or-full",
// "-charging", "-full" and "-charging-blink-full-solid", any other supply's
// "-online", set from the supply's status or online state at each changed
// round.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/leds.h"
#include "nolvo/slab.h"
#include "power_supply.h"

namespace {

// A read error leaves the triggers as the last good round set them, so a battery that briefly
// fails to answer does not flicker its LEDs.
void update_battery_leds(struct power_supply *psy) {
  union power_supply_propval status;
  if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &status)) return;
  // Zero for both delays leaves the blink rate to the LED code; the LED test then finds an on time
  // of 500.
  unsigned long delay_on = 0, delay_off = 0;
  switch (status.intval) {
    case POWER_SUPPLY_STATUS_FULL:
      led_trigger_event(psy->charging_full_trig, LED_FULL);
      led_trigger_event(psy->charging_trig, LED_OFF);
      led_trigger_event(psy->full_trig, LED_FULL);
      led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
      break;
    case POWER_SUPPLY_STATUS_CHARGING:
      led_trigger_event(psy->charging_full_trig, LED_FULL);
      led_trigger_event(psy->charging_trig, LED_FULL);
      led_trigger_event(psy->full_trig, LED_OFF);
      led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
      break;
    // Discharging, not charging, unknown and unexpected values all end here, with every battery
    // trigger off.
    default:
      led_trigger_event(psy->charging_full_trig, LED_OFF);
      led_trigger_event(psy->charging_trig, LED_OFF);
      led_trigger_event(psy->full_trig, LED_OFF);
      led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
      break;
  }
}

void update_online_leds(struct power_supply *psy) {
  union power_supply_propval online;
  if (power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online)) return;
  led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
}

// Pointers to members let one pair of create and remove loops serve both tables, whichever fields
// of the supply a row names.
struct trigger_slot {
  struct led_trigger *power_supply::*trig;
  char *power_supply::*name;
  const char *suffix;
};

const trigger_slot battery_slots[] = {
    {&power_supply::charging_full_trig, &power_supply::charging_full_trig_name, "-charging-or-full"},
    {&power_supply::charging_trig, &power_supply::charging_trig_name, "-charging"},
    {&power_supply::full_trig, &power_supply::full_trig_name, "-full"},
    {&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trig_name,
     "-charging-blink-full-solid"},
};
const trigger_slot online_slots[] = {
    {&power_supply::online_trig, &power_supply::online_trig_name, "-online"},
};

// Makes the names in a first pass and registers in a second, so running out of memory is found
// before a trigger exists and undoing it takes only kfree.
int create_slots(struct power_supply *psy, const trigger_slot *slots, size_t n) {
  for (size_t i = 0; i < n; i++) {
    psy->*slots[i].name = kasprintf(GFP_KERNEL, "%s%s", psy->desc->name, slots[i].suffix);
    if (!(psy->*slots[i].name)) {
      // Slot i itself needs no undoing: its kasprintf returned null, and that null is already
      // stored.
      for (size_t j = 0; j < i; j++) {
        kfree(psy->*slots[j].name);
        psy->*slots[j].name = nullptr;
      }
      return -ENOMEM;
    }
  }
  for (size_t i = 0; i < n; i++) led_trigger_register_simple(psy->*slots[i].name, &(psy->*slots[i].trig));
  return 0;
}

// Must be given the table that create_slots used; fields are nulled so no stale pointer stays in
// the supply.
void remove_slots(struct power_supply *psy, const trigger_slot *slots, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // The trigger goes before its name, because registration was handed that very string.
    led_trigger_unregister_simple(psy->*slots[i].trig);
    psy->*slots[i].trig = nullptr;
    kfree(psy->*slots[i].name);
    psy->*slots[i].name = nullptr;
  }
}

} // namespace

// The type picks the same branch here as in creation, so only triggers that were created are
// driven.
void power_supply_update_leds(struct power_supply *psy) {
  if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
    update_battery_leds(psy);
  else
    update_online_leds(psy);
}

int power_supply_create_triggers(struct power_supply *psy) {
  if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY) return create_slots(psy, battery_slots, ARRAY_SIZE(battery_slots));
  return create_slots(psy, online_slots, ARRAY_SIZE(online_slots));
}

// Depends on desc->type being unchanged since power_supply_create_triggers, as the type alone
// selects the table.
void power_supply_remove_triggers(struct power_supply *psy) {
  if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
    remove_slots(psy, battery_slots, ARRAY_SIZE(battery_slots));
  else
    remove_slots(psy, online_slots, ARRAY_SIZE(online_slots));
}
