// The class's start-up fix-up, for tests.
#pragma once

struct pci_dev;

// Opens the sensor port of the 1002:436c bridge on the 1462:0031 board.
void hwmon_pci_quirk_apply(struct pci_dev *sb);
