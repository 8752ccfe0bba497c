// The vDSO time data, in its smallest form until the shared image has a
// data page: nothing is published.
#include "nolvo/kernel.h"
#include "nolvo/timekeeping.h"
#include "timekeeping_internal.h"

// Smallest form: no shared image maps a data page, so there is nothing to refresh.
void vdso_publish(struct tk_state *tk) {}

// Smallest form: no shared image maps a data page to hold the zone.
void vdso_publish_zone(void) {}
