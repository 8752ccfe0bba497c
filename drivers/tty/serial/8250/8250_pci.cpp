// The PCI serial driver "serial": 8250-compatible UARTs on PCI cards.  A
// function is described by a board record (how many UARTs, their clock,
// which region holds them at which offsets), taken from the board table
// through the id table or guessed from the regions of generic serial-class
// functions; every UART is registered with the 8250 core from a template
// the card's quirk fills.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_8250_pci.h"
#include "8250_pcilib.h"

// flags, ports, base baud, UART offset, register shift, first offset.
const struct pciserial_board pci_serial_boards[PCI_SERIAL_BOARDS] = {
    /*0*/ {0, 1, 115200, 0x8, 0, 0}, /*1*/ {0, 1, 115200, 0x8, 0, 0}, /*2*/ {0, 2, 115200, 0x8, 0, 0},
    /*3*/ {0, 4, 115200, 0x8, 0, 0}, /*4*/ {0, 5, 115200, 0x8, 0, 0}, /*5*/ {0, 8, 115200, 0x8, 0, 0},
    /*6*/ {0, 1, 921600, 0x8, 0, 0}, /*7*/ {0, 2, 921600, 0x8, 0, 0}, /*8*/ {0, 4, 921600, 0x8, 0, 0},
    /*9*/ {0, 2, 1130000, 0x8, 0, 0}, /*10*/ {0, 4, 1152000, 0x8, 0, 0}, /*11*/ {0, 4, 1250000, 0x8, 0, 0},
    /*12*/ {0, 2, 1843200, 0x8, 0, 0}, /*13*/ {0, 4, 1843200, 0x8, 0, 0}, /*14*/ {0, 1, 3906250, 0x8, 0, 0},
    /*15*/ {0x8, 1, 115200, 0x8, 0, 0}, /*16*/ {0x8, 2, 115200, 0x8, 0, 0}, /*17*/ {0x8, 4, 115200, 0x8, 0, 0},
    /*18*/ {0x8, 8, 115200, 0x8, 0, 0}, /*19*/ {0x8, 1, 460800, 0x8, 0, 0}, /*20*/ {0x8, 2, 460800, 0x8, 0, 0},
    /*21*/ {0x8, 4, 460800, 0x8, 0, 0}, /*22*/ {0x8, 1, 921600, 0x8, 0, 0}, /*23*/ {0x8, 2, 921600, 0x8, 0, 0},
    /*24*/ {0x8, 4, 921600, 0x8, 0, 0}, /*25*/ {0x8, 8, 921600, 0x8, 0, 0}, /*26*/ {0x1, 1, 115200, 0x8, 0, 0},
    /*27*/ {0x1, 2, 115200, 0x8, 0, 0}, /*28*/ {0x1, 4, 115200, 0x8, 0, 0}, /*29*/ {0x1, 8, 115200, 0x8, 0, 0},
    /*30*/ {0x1, 16, 115200, 0x8, 0, 0}, /*31*/ {0x1, 1, 921600, 0x8, 0, 0}, /*32*/ {0x1, 2, 921600, 0x8, 0, 0},
    /*33*/ {0x1, 4, 921600, 0x8, 0, 0}, /*34*/ {0x1, 8, 921600, 0x8, 0, 0}, /*35*/ {0x1, 2, 1250000, 0x8, 0, 0},
    /*36*/ {0x9, 1, 115200, 0x8, 0, 0}, /*37*/ {0x9, 2, 115200, 0x8, 0, 0}, /*38*/ {0x9, 4, 115200, 0x8, 0, 0},
    /*39*/ {0x9, 2, 921600, 0x8, 0, 0}, /*40*/ {0x1, 1, 1382400, 0x8, 0, 0}, /*41*/ {0x1, 2, 1382400, 0x8, 0, 0},
    /*42*/ {0x1, 4, 1382400, 0x8, 0, 0}, /*43*/ {0x1, 8, 1382400, 0x8, 0, 0}, /*44*/ {0x2, 1, 115200, 0x8, 0, 0},
    /*45*/ {0x2, 2, 115200, 0x8, 0, 0}, /*46*/ {0x2, 4, 115200, 0x8, 0, 0}, /*47*/ {0x2, 8, 115200, 0x8, 0, 0},
    /*48*/ {0x2, 1, 460800, 0x8, 0, 0}, /*49*/ {0x2, 4, 460800, 0x8, 0, 0}, /*50*/ {0x2, 8, 460800, 0x8, 0, 0},
    /*51*/ {0x2, 16, 460800, 0x8, 0, 0}, /*52*/ {0x2, 1, 921600, 0x8, 0, 0}, /*53*/ {0x2, 4, 921600, 0x8, 0, 0},
    /*54*/ {0x2, 8, 921600, 0x8, 0, 0}, /*55*/ {0x2, 8, 1152000, 0x8, 0, 0}, /*56*/ {0xa, 1, 115200, 0x8, 0, 0},
    /*57*/ {0xa, 2, 115200, 0x8, 0, 0}, /*58*/ {0xa, 4, 115200, 0x8, 0, 0}, /*59*/ {0xa, 2, 921600, 0x8, 0, 0},
    /*60*/ {0xa, 4, 921600, 0x8, 0, 0}, /*61*/ {0x3, 2, 115200, 0x8, 0, 0}, /*62*/ {0x3, 4, 115200, 0x8, 0, 0},
    /*63*/ {0x3, 8, 115200, 0x8, 0, 0}, /*64*/ {0x4, 2, 921600, 0x8, 0, 0}, /*65*/ {0x4, 4, 921600, 0x8, 0, 0},
    /*66*/ {0x4, 8, 921600, 0x8, 0, 0}, /*67*/ {0x2, 2, 921600, 0x400, 7, 0}, /*68*/ {0xa, 2, 921600, 0x400, 7, 0},
    /*69*/ {0xa, 4, 921600, 0x400, 7, 0}, /*70*/ {0x2, 4, 921600, 0x20, 2, 0x3},
    /*71*/ {0x100, 32, 115200, 0x8, 0, 0}, /*72*/ {0, 1, 3906250, 0x200, 0, 0x1000},
    /*73*/ {0, 2, 3906250, 0x200, 0, 0x1000}, /*74*/ {0, 4, 3906250, 0x200, 0, 0x1000},
    /*75*/ {0, 8, 3906250, 0x200, 0, 0x1000}, /*76*/ {0, 32, 921600, 0x20, 2, 0x10000},
    /*77*/ {0x80, 1, 458333, 0x8, 0, 0x20178}, /*78*/ {0, 4, 921600, 0x40, 2, 0x200},
    /*79*/ {0, 6, 921600, 0x40, 2, 0x200}, /*80*/ {0, 8, 921600, 0x40, 2, 0x200}, /*81*/ {0, 8, 460800, 0x100, 4, 0},
    /*82*/ {0, 1, 8333333, 0, 0, 0}, /*83*/ {0, 2, 3686400, 0x10, 0, 0x800}, /*84*/ {0, 4, 3686400, 0x10, 0, 0x800},
    /*85*/ {0, 8, 3686400, 0x10, 0, 0x800}, /*86*/ {0, 16, 3686400, 0x10, 0, 0x800},
    /*87*/ {0, 1, 3906250, 0x200, 0, 0x1000}, /*88*/ {0, 2, 3906250, 0x200, 0, 0x1000},
    /*89*/ {0, 4, 3906250, 0x200, 0, 0x1000}, /*90*/ {0, 8, 3906250, 0x200, 0, 0x1000},
    /*91*/ {0x8, 2, 921600, 0, 2, 0}, /*92*/ {0, 8, 115200, 0x200, 0, 0}, /*93*/ {0, 2, 115200, 0, 0, 0},
    /*94*/ {0, 1, 115200, 0, 2, 0}, /*95*/ {0, 4, 115200, 0x8, 0, 0x40}, /*96*/ {0, 8, 115200, 0x8, 0, 0x40},
    /*97*/ {0, 12, 115200, 0x8, 0, 0x40}, /*98*/ {0, 4, 115200, 0x8, 0, 0}, /*99*/ {0, 8, 115200, 0x8, 0, 0},
    /*100*/ {0, 12, 115200, 0x8, 0, 0}, /*101*/ {0, 2, 115200, 0x8, 0, 0xc0}, /*102*/ {0, 4, 115200, 0x8, 0, 0xc0},
    /*103*/ {0, 8, 115200, 0x8, 0, 0}, /*104*/ {0, 1, 921600, 0x8, 0, 0}, /*105*/ {0, 2, 921600, 0x8, 0, 0},
    /*106*/ {0, 4, 921600, 0x8, 0, 0}, /*107*/ {0, 8, 921600, 0x8, 0, 0}, /*108*/ {0, 1, 921600, 0x8, 0, 0},
    /*109*/ {0, 2, 921600, 0x8, 0, 0}, /*110*/ {0, 4, 921600, 0x8, 0, 0}, /*111*/ {0, 8, 921600, 0x8, 0, 0},
    /*112*/ {0, 16, 921600, 0x8, 0, 0}, /*113*/ {0, 1, 4000000, 0x200, 0, 0x1000},
    /*114*/ {0, 2, 4000000, 0x200, 0, 0x1000}, /*115*/ {0, 4, 4000000, 0x200, 0, 0x1000},
    /*116*/ {0, 8, 4000000, 0x200, 0, 0x1000}, /*117*/ {0x1, 2, 921600, 0x200, 0, 0},
    /*118*/ {0x1, 4, 921600, 0x200, 0, 0}, /*119*/ {0x1, 8, 921600, 0x200, 0, 0},
};

// Shorthand for the wildcard, dropped again after the table. A row reads vendor, device, subsystem
// vendor, subsystem device, class, class mask and an index into pci_serial_boards. For example
// {0x1415, 0x9501, ANY, ANY, 0, 0, 3} takes board 3, four UARTs at 115200, but only for cards that
// no earlier 0x9501 row names by subsystem. Index 0 asks pciserial_probe to guess the layout.
// Inserting or moving a board record shifts these indexes, and the all-zero row must stay last
// because it ends the table.
#define ANY PCI_ANY_ID
// Entries that name a subsystem come before the entries of the same device
// without one, and the generic class entries come last, so that the first
// match is the most specific one.
const struct pci_id_entry serial_pci_tbl[] = {
    {0x1522, 0x0100, 0x1522, 0x2000, 0, 0, 1}, {0x1522, 0x0100, 0x1522, 0x2100, 0, 0, 1},
    {0x1522, 0x0100, 0x1522, 0x3000, 0, 0, 1}, {0x1522, 0x0100, 0x1522, 0x3100, 0, 0, 1},
    {0x9710, 0x9901, 0xa000, 0x1000, 0, 0, 1}, {0x9710, 0x9912, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9922, 0xa000, 0x1000, 0, 0, 1}, {0x9710, 0x9904, 0xa000, 0x1000, 0, 0, 1},
    {0x9710, 0x9900, 0xa000, 0x1000, 0, 0, 1}, {0x9710, 0x9865, 0xa000, 0x1000, 0, 0, 1},
    {0x1415, 0x950a, 0x131f, 0x2500, 0, 0, 2}, {0x1415, 0x950a, 0x131f, 0x2530, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0200, 0, 0, 2}, {0x1522, 0x0100, 0x1522, 0x0400, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0600, 0, 0, 2}, {0x1522, 0x0100, 0x1522, 0x0c00, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x2200, 0, 0, 2}, {0x1522, 0x0100, 0x1522, 0x2300, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x3200, 0, 0, 2}, {0x1522, 0x0100, 0x1522, 0x3300, 0, 0, 2},
    {0x1522, 0x0100, 0x1522, 0x0300, 0, 0, 3}, {0x1522, 0x0100, 0x1522, 0x0500, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x0700, 0, 0, 3}, {0x1522, 0x0100, 0x1522, 0x0d00, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x2400, 0, 0, 3}, {0x1522, 0x0100, 0x1522, 0x2500, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x3400, 0, 0, 3}, {0x1522, 0x0100, 0x1522, 0x3500, 0, 0, 3},
    {0x1522, 0x0100, 0x1522, 0x0800, 0, 0, 5}, {0x1522, 0x0100, 0x1522, 0x1d00, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x2600, 0, 0, 5}, {0x1522, 0x0100, 0x1522, 0x2700, 0, 0, 5},
    {0x1522, 0x0100, 0x1522, 0x3c00, 0, 0, 5}, {0x1522, 0x0100, 0x1522, 0x3d00, 0, 0, 5},
    {0x1415, 0x950b, 0x1415, 0x0001, 0, 0, 6}, {0x13fe, 0x3618, 0x3618, ANY, 0, 0, 8},
    {0x13fe, 0xf618, 0x3618, ANY, 0, 0, 8}, {0x11cb, 0x9501, 0x11cb, 0xa004, 0, 0, 8},
    {0x1982, 0x1600, 0x1204, 0x0004, 0, 0, 8}, {0x1982, 0x1600, 0x1208, 0x0004, 0, 0, 8},
    {0x1982, 0x16ff, 0x1208, 0x0004, 0, 0, 8}, {0x1982, 0x1700, 0x1204, 0x0004, 0, 0, 8},
    {0x1982, 0x1700, 0x1208, 0x0004, 0, 0, 8}, {0x1982, 0x17ff, 0x1208, 0x0004, 0, 0, 8},
    {0x1415, 0x9501, 0x14db, 0x2150, 0, 0, 10}, {0x1415, 0x9501, 0x131f, 0x2050, 0, 0, 10},
    {0x1415, 0x9501, 0x12c4, 0x0201, 0, 0, 12}, {0x1415, 0x9501, 0x12c4, 0x0202, 0, 0, 13},
    {0x9710, 0x9835, 0x1014, 0x0299, 0, 0, 16}, {0x9710, 0x9865, 0xa000, 0x3002, 0, 0, 16},
    {0x9710, 0x9865, 0xa000, 0x3004, 0, 0, 17}, {0x1409, 0x7168, 0x1409, ANY, 0, 0, 22},
    {0x127a, 0x1004, 0x1048, 0x1500, 0, 0, 26}, {0x103c, 0x1048, 0x103c, 0x1301, 0, 0, 26},
    {0x11b0, 0x0002, 0x12c4, 0x0008, 0, 0, 32}, {0x11b0, 0x0002, 0x12c4, 0x0006, 0, 0, 33},
    {0x11b0, 0x0002, 0x12c4, 0x0007, 0, 0, 33}, {0x11b0, 0x0002, 0x12c4, 0x000b, 0, 0, 33},
    {0x11b0, 0x0002, 0x12c4, 0x0004, 0, 0, 34}, {0x11b0, 0x0002, 0x12c4, 0x0005, 0, 0, 34},
    {0x11b0, 0x0002, 0x12c4, 0x0009, 0, 0, 34}, {0x11b0, 0x0002, 0x12c4, 0x000a, 0, 0, 34},
    {0x11b0, 0x0002, 0x12c4, 0x000c, 0, 0, 35}, {0x11b0, 0x0001, 0x12c4, 0x0003, 0, 0, 41},
    {0x11b0, 0x0002, 0x12c4, 0x0003, 0, 0, 41}, {0x11b0, 0x0001, 0x12c4, 0x0002, 0, 0, 42},
    {0x11b0, 0x0002, 0x12c4, 0x0002, 0, 0, 42}, {0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, 43},
    {0x11b0, 0x0002, 0x12c4, 0x0001, 0, 0, 43}, {0x10b5, 0x9050, 0x10b5, 0x1584, 0, 0, 46},
    {0x10b5, 0x9030, 0x12fe, 0x0111, 0, 0, 46}, {0x10b5, 0x9050, 0xd84d, 0x4055, 0, 0, 46},
    {0x10b5, 0x9050, 0x10b5, 0x1588, 0, 0, 47}, {0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, 49},
    {0x10b5, 0x9050, 0x124d, 0xf001, 0, 0, 49}, {0x10b5, 0x9050, 0x12e0, 0x0021, 0, 0, 50},
    {0x10b5, 0x9050, 0x124d, 0xf010, 0, 0, 50}, {0x10b5, 0x9050, 0x12e0, 0x0011, 0, 0, 51},
    {0x10b5, 0x9050, 0x12e0, 0x0041, 0, 0, 51}, {0x10b5, 0x9030, 0x155f, 0xf001, 0, 0, 53},
    {0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, 54}, {0x10b5, 0x9030, 0x155f, 0xf010, 0, 0, 54},
    {0x10b5, 0x9050, 0x11a9, 0x5334, 0, 0, 67}, {0x10b5, 0x106a, 0x10b5, 0x106a, 0, 0, 70},
    {0x1522, 0x4000, 0x1522, 0x4001, 0, 0, 72}, {0x1522, 0x4000, 0x1522, 0x4002, 0, 0, 73},
    {0x114f, 0x00f6, 0x1014, ANY, 0, 0, 73}, {0x1522, 0x4000, 0x1522, 0x4004, 0, 0, 74},
    {0x1522, 0x4000, 0x1522, 0x4008, 0, 0, 75}, {0x8086, 0x1960, 0xe4bf, ANY, 0, 0, 76},
    {0x10a9, 0x0003, 0xff00, 0x0000, 0, 0, 77}, {0x8e0e, 0x0302, 0x8e0e, 0x0001, 0, 0, 78},
    {0x8e0e, 0x0302, 0x8e0e, 0x0003, 0, 0, 79}, {0x8e0e, 0x0302, 0x8e0e, 0x0002, 0, 0, 80},
    {0x124b, 0x0001, 0x124b, 0x0108, 0, 0, 81}, {0x124b, 0x0001, 0x124b, 0x0208, 0, 0, 81},
    {0x124b, 0x0001, 0x124b, 0x0308, 0, 0, 81}, {0x124b, 0x0001, 0x124b, 0x0408, 0, 0, 81},
    {0x9710, 0x9900, 0xa000, 0x3002, 0, 0, 93}, {0x1fd4, 0x1999, 0x1fd4, 0x0001, 0, 0, 108},
    {0x1fd4, 0x1999, 0x1fd4, 0x0002, 0, 0, 109}, {0x1fd4, 0x1999, 0x1fd4, 0x0004, 0, 0, 110},
    {0x1fd4, 0x1999, 0x1fd4, 0x0084, 0, 0, 110}, {0x1fd4, 0x1999, 0x1fd4, 0x0008, 0, 0, 111},
    {0x1fd4, 0x1999, 0x1fd4, 0x0088, 0, 0, 111}, {0x1fd4, 0x1999, 0x1fd4, 0x0010, 0, 0, 112},
    {0x115d, 0x0103, ANY, ANY, 0, 0, 1}, {0x115d, 0x0101, ANY, ANY, 0, 0, 1}, {0x151f, 0x0000, ANY, ANY, 0, 0, 1},
    {0x15b8, 0x7002, ANY, ANY, 0, 0, 1}, {0x15b8, 0x700b, ANY, ANY, 0, 0, 1}, {0x15b8, 0x700e, ANY, ANY, 0, 0, 1},
    {0x10ec, 0x816a, ANY, ANY, 0, 0, 1}, {0x10ec, 0x816b, ANY, ANY, 0, 0, 1}, {0x1d0f, 0x8250, ANY, ANY, 0, 0, 1},
    {0x15b8, 0x7001, ANY, ANY, 0, 0, 2}, {0x15b8, 0x700a, ANY, ANY, 0, 0, 2}, {0x15b8, 0x700d, ANY, ANY, 0, 0, 2},
    {0x1415, 0x9501, ANY, ANY, 0, 0, 3}, {0x15b8, 0x7000, ANY, ANY, 0, 0, 3}, {0x15b8, 0x7009, ANY, ANY, 0, 0, 3},
    {0x15b8, 0x700c, ANY, ANY, 0, 0, 3}, {0x103c, 0x1048, ANY, ANY, 0, 0, 4}, {0x135c, 0x01e0, ANY, ANY, 0, 0, 5},
    {0x15b8, 0x700f, ANY, ANY, 0, 0, 5}, {0x14d2, 0xa001, ANY, ANY, 0, 0, 6}, {0x131f, 0x2000, ANY, ANY, 0, 0, 6},
    {0x131f, 0x2001, ANY, ANY, 0, 0, 6}, {0x131f, 0x2002, ANY, ANY, 0, 0, 6}, {0x14d2, 0xa005, ANY, ANY, 0, 0, 7},
    {0x14d2, 0xa003, ANY, ANY, 0, 0, 8}, {0x14d2, 0xa004, ANY, ANY, 0, 0, 8}, {0x14d2, 0xa009, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa007, ANY, ANY, 0, 0, 8}, {0x14d2, 0xa008, ANY, ANY, 0, 0, 8}, {0x14d2, 0xa310, ANY, ANY, 0, 0, 8},
    {0x14d2, 0xa312, ANY, ANY, 0, 0, 8}, {0x14d2, 0xa314, ANY, ANY, 0, 0, 8}, {0x14d2, 0xa315, ANY, ANY, 0, 0, 8},
    {0x1415, 0x950a, ANY, ANY, 0, 0, 9}, {0x1601, 0x0800, ANY, ANY, 0, 0, 11}, {0x1601, 0xa801, ANY, ANY, 0, 0, 11},
    {0x1415, 0xc101, ANY, ANY, 0, 0, 14}, {0x1415, 0xc105, ANY, ANY, 0, 0, 14}, {0x1415, 0xc120, ANY, ANY, 0, 0, 14},
    {0x1415, 0xc124, ANY, ANY, 0, 0, 14}, {0x1415, 0xc140, ANY, ANY, 0, 0, 14}, {0x1415, 0xc141, ANY, ANY, 0, 0, 14},
    {0x1415, 0xc144, ANY, ANY, 0, 0, 14}, {0x1415, 0xc145, ANY, ANY, 0, 0, 14}, {0x1407, 0x0500, ANY, ANY, 0, 0, 15},
    {0x1407, 0x0100, ANY, ANY, 0, 0, 16}, {0x1407, 0x0101, ANY, ANY, 0, 0, 16}, {0x1407, 0x0102, ANY, ANY, 0, 0, 16},
    {0x1407, 0x0120, ANY, ANY, 0, 0, 16}, {0x1407, 0x0121, ANY, ANY, 0, 0, 16}, {0x5372, 0x6872, ANY, ANY, 0, 0, 16},
    {0x4348, 0x5046, ANY, ANY, 0, 0, 16}, {0x4348, 0x3453, ANY, ANY, 0, 0, 17}, {0x4348, 0x7173, ANY, ANY, 0, 0, 17},
    {0x14db, 0x2180, ANY, ANY, 0, 0, 18}, {0x14db, 0x2182, ANY, ANY, 0, 0, 18}, {0x1407, 0x0600, ANY, ANY, 0, 0, 19},
    {0x1407, 0x0200, ANY, ANY, 0, 0, 20}, {0x1407, 0x0201, ANY, ANY, 0, 0, 20}, {0x1407, 0x0202, ANY, ANY, 0, 0, 20},
    {0x1407, 0x0180, ANY, ANY, 0, 0, 21}, {0x1407, 0x0181, ANY, ANY, 0, 0, 21}, {0x1415, 0x9505, ANY, ANY, 0, 0, 23},
    {0x1415, 0x9521, ANY, ANY, 0, 0, 23}, {0x14d2, 0xa306, ANY, ANY, 0, 0, 23}, {0x131f, 0x2030, ANY, ANY, 0, 0, 23},
    {0x131f, 0x2031, ANY, ANY, 0, 0, 23}, {0x131f, 0x2032, ANY, ANY, 0, 0, 23}, {0x14d2, 0x8040, ANY, ANY, 0, 0, 24},
    {0x131f, 0x2050, ANY, ANY, 0, 0, 24}, {0x131f, 0x2051, ANY, ANY, 0, 0, 24}, {0x131f, 0x2052, ANY, ANY, 0, 0, 24},
    {0x14d2, 0x8080, ANY, ANY, 0, 0, 25}, {0x131f, 0x2080, ANY, ANY, 0, 0, 25}, {0x131f, 0x2081, ANY, ANY, 0, 0, 25},
    {0x131f, 0x2082, ANY, ANY, 0, 0, 25}, {0x11c1, 0x0480, ANY, ANY, 0, 0, 26}, {0x1590, 0x037e, ANY, ANY, 0, 0, 26},
    {0x135c, 0x0020, ANY, ANY, 0, 0, 27}, {0x135c, 0x0030, ANY, ANY, 0, 0, 27}, {0x135c, 0x0130, ANY, ANY, 0, 0, 27},
    {0x135c, 0x0150, ANY, ANY, 0, 0, 27}, {0x135c, 0x0010, ANY, ANY, 0, 0, 28}, {0x135c, 0x0040, ANY, ANY, 0, 0, 28},
    {0x135c, 0x0120, ANY, ANY, 0, 0, 28}, {0x135c, 0x0140, ANY, ANY, 0, 0, 28}, {0x135c, 0x0050, ANY, ANY, 0, 0, 29},
    {0x135c, 0x0060, ANY, ANY, 0, 0, 29}, {0x1093, 0xd150, ANY, ANY, 0, 0, 29}, {0x1093, 0xd1f0, ANY, ANY, 0, 0, 29},
    {0x10e8, 0x818e, ANY, ANY, 0, 0, 29}, {0x1093, 0xd2b0, ANY, ANY, 0, 0, 30}, {0x1093, 0xd1f1, ANY, ANY, 0, 0, 30},
    {0x14d2, 0x8010, ANY, ANY, 0, 0, 31}, {0x1283, 0x8872, ANY, ANY, 0, 0, 36}, {0x1093, 0xd130, ANY, ANY, 0, 0, 37},
    {0x1093, 0xd250, ANY, ANY, 0, 0, 37}, {0x1093, 0xd1d0, ANY, ANY, 0, 0, 37}, {0x1093, 0xd190, ANY, ANY, 0, 0, 37},
    {0x1093, 0xd140, ANY, ANY, 0, 0, 38}, {0x1093, 0xd270, ANY, ANY, 0, 0, 38}, {0x1093, 0xd1e0, ANY, ANY, 0, 0, 38},
    {0x1093, 0xd1a0, ANY, ANY, 0, 0, 38}, {0x14d2, 0x8020, ANY, ANY, 0, 0, 39}, {0x1028, 0x0012, ANY, ANY, 0, 0, 40},
    {0x1028, 0x0008, ANY, ANY, 0, 0, 40}, {0x135c, 0x0190, ANY, ANY, 0, 0, 44}, {0x135c, 0x01c0, ANY, ANY, 0, 0, 44},
    {0x103c, 0x1290, ANY, ANY, 0, 0, 44}, {0x135a, 0x0aa1, ANY, ANY, 0, 0, 44}, {0x135a, 0x0a61, ANY, ANY, 0, 0, 44},
    {0x135c, 0x0181, ANY, ANY, 0, 0, 45}, {0x135c, 0x01b1, ANY, ANY, 0, 0, 45}, {0x135c, 0x0180, ANY, ANY, 0, 0, 45},
    {0x135c, 0x01b0, ANY, ANY, 0, 0, 45}, {0x135a, 0x0d80, ANY, ANY, 0, 0, 45}, {0x135a, 0x0ba1, ANY, ANY, 0, 0, 45},
    {0x135a, 0x0861, ANY, ANY, 0, 0, 45}, {0x135a, 0x08e1, ANY, ANY, 0, 0, 45}, {0x135a, 0x08c1, ANY, ANY, 0, 0, 45},
    {0x135a, 0x08a3, ANY, ANY, 0, 0, 45}, {0x135a, 0x0a81, ANY, ANY, 0, 0, 45}, {0x135a, 0x0a83, ANY, ANY, 0, 0, 45},
    {0x135c, 0x0170, ANY, ANY, 0, 0, 46}, {0x135c, 0x01a0, ANY, ANY, 0, 0, 46}, {0x135a, 0x0dc0, ANY, ANY, 0, 0, 46},
    {0x135a, 0x0841, ANY, ANY, 0, 0, 46}, {0x135a, 0x0b02, ANY, ANY, 0, 0, 46}, {0x135a, 0x0c41, ANY, ANY, 0, 0, 46},
    {0x135a, 0x0921, ANY, ANY, 0, 0, 46}, {0x135e, 0x7801, ANY, ANY, 0, 0, 47}, {0x135e, 0x7804, ANY, ANY, 0, 0, 47},
    {0x135a, 0x0881, ANY, ANY, 0, 0, 47}, {0x131f, 0x1000, ANY, ANY, 0, 0, 48}, {0x131f, 0x1001, ANY, ANY, 0, 0, 48},
    {0x131f, 0x1002, ANY, ANY, 0, 0, 48}, {0x135e, 0x7803, ANY, ANY, 0, 0, 50}, {0x10b5, 0x1077, ANY, ANY, 0, 0, 53},
    {0x10b5, 0x1076, ANY, ANY, 0, 0, 54}, {0x1415, 0x9538, ANY, ANY, 0, 0, 55}, {0x135e, 0x7101, ANY, ANY, 0, 0, 56},
    {0x135e, 0x7201, ANY, ANY, 0, 0, 57}, {0x135e, 0x7202, ANY, ANY, 0, 0, 57}, {0x10b5, 0xa001, ANY, ANY, 0, 0, 57},
    {0x15aa, 0x2000, ANY, ANY, 0, 0, 57}, {0x135e, 0x7402, ANY, ANY, 0, 0, 58}, {0x135e, 0x7401, ANY, ANY, 0, 0, 58},
    {0x10b5, 0x1103, ANY, ANY, 0, 0, 59}, {0x131f, 0x1030, ANY, ANY, 0, 0, 59}, {0x131f, 0x1031, ANY, ANY, 0, 0, 59},
    {0x131f, 0x1032, ANY, ANY, 0, 0, 59}, {0x131f, 0x1050, ANY, ANY, 0, 0, 60}, {0x131f, 0x1051, ANY, ANY, 0, 0, 60},
    {0x131f, 0x1052, ANY, ANY, 0, 0, 60}, {0x6666, 0x0004, ANY, ANY, 0, 0, 61}, {0x6666, 0x0001, ANY, ANY, 0, 0, 62},
    {0x6666, 0x0002, ANY, ANY, 0, 0, 63}, {0x14d2, 0x8028, ANY, ANY, 0, 0, 64}, {0x14d2, 0x8048, ANY, ANY, 0, 0, 65},
    {0x14d2, 0x8088, ANY, ANY, 0, 0, 66}, {0x14d4, 0x0402, ANY, ANY, 0, 0, 68}, {0x14d4, 0x0400, ANY, ANY, 0, 0, 69},
    {0x1415, 0x9511, ANY, ANY, 0, 0, 71}, {0x1415, 0xc11b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc11f, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc138, ANY, ANY, 0, 0, 72}, {0x1415, 0xc13d, ANY, ANY, 0, 0, 72}, {0x1415, 0xc40b, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc40f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc41b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc41f, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc42b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc42f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc43b, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc43f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc44b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc44f, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc45b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc45f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc46b, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc46f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc47b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc47f, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc48b, ANY, ANY, 0, 0, 72}, {0x1415, 0xc48f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc49b, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc49f, ANY, ANY, 0, 0, 72}, {0x1415, 0xc4ab, ANY, ANY, 0, 0, 72}, {0x1415, 0xc4af, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc4bb, ANY, ANY, 0, 0, 72}, {0x1415, 0xc4bf, ANY, ANY, 0, 0, 72}, {0x1415, 0xc4cb, ANY, ANY, 0, 0, 72},
    {0x1415, 0xc4cf, ANY, ANY, 0, 0, 72}, {0x1415, 0xc158, ANY, ANY, 0, 0, 73}, {0x1415, 0xc15d, ANY, ANY, 0, 0, 73},
    {0x7401, 0xe100, ANY, ANY, 0, 0, 73}, {0x1415, 0xc208, ANY, ANY, 0, 0, 74}, {0x1415, 0xc20d, ANY, ANY, 0, 0, 74},
    {0x1415, 0xc308, ANY, ANY, 0, 0, 75}, {0x1415, 0xc30d, ANY, ANY, 0, 0, 75}, {0x1959, 0xa004, ANY, ANY, 0, 0, 82},
    {0x1093, 0x7080, ANY, ANY, 0, 0, 83}, {0x1093, 0x70db, ANY, ANY, 0, 0, 83}, {0x1093, 0x70e8, ANY, ANY, 0, 0, 83},
    {0x1093, 0x70ea, ANY, ANY, 0, 0, 83}, {0x1093, 0x70dd, ANY, ANY, 0, 0, 84}, {0x1093, 0x70df, ANY, ANY, 0, 0, 84},
    {0x1093, 0x70ec, ANY, ANY, 0, 0, 84}, {0x1093, 0x70ee, ANY, ANY, 0, 0, 84}, {0x1093, 0x70e2, ANY, ANY, 0, 0, 85},
    {0x1093, 0x70e4, ANY, ANY, 0, 0, 85}, {0x1093, 0x70e6, ANY, ANY, 0, 0, 86}, {0x1093, 0x70e7, ANY, ANY, 0, 0, 86},
    {0x15b8, 0x7010, ANY, ANY, 0, 0, 87}, {0x15b8, 0x7011, ANY, ANY, 0, 0, 88}, {0x15b8, 0x7012, ANY, ANY, 0, 0, 89},
    {0x15b8, 0x7013, ANY, ANY, 0, 0, 90}, {0x8086, 0x2e66, ANY, ANY, 0, 0, 91}, {0x10b5, 0xc001, ANY, ANY, 0, 0, 92},
    {0x14e4, 0x160a, ANY, ANY, 0, 0, 94}, {0x1c29, 0x1104, ANY, ANY, 0, 0, 95}, {0x1c29, 0x1108, ANY, ANY, 0, 0, 96},
    {0x1c29, 0x1112, ANY, ANY, 0, 0, 97}, {0x1c29, 0x1204, ANY, ANY, 0, 0, 98}, {0x1c29, 0x1208, ANY, ANY, 0, 0, 99},
    {0x1c29, 0x1212, ANY, ANY, 0, 0, 100}, {0x1c00, 0x3253, ANY, ANY, 0, 0, 101},
    {0x1c00, 0x3470, ANY, ANY, 0, 0, 102}, {0x1c00, 0x3853, ANY, ANY, 0, 0, 103},
    {0x12d8, 0x7951, ANY, ANY, 0, 0, 104}, {0x494f, 0x1108, ANY, ANY, 0, 0, 104},
    {0x12d8, 0x7952, ANY, ANY, 0, 0, 105}, {0x494f, 0x1051, ANY, ANY, 0, 0, 105},
    {0x494f, 0x1053, ANY, ANY, 0, 0, 105}, {0x494f, 0x1091, ANY, ANY, 0, 0, 105},
    {0x494f, 0x1093, ANY, ANY, 0, 0, 105}, {0x494f, 0x10d1, ANY, ANY, 0, 0, 105},
    {0x494f, 0x10d3, ANY, ANY, 0, 0, 105}, {0x494f, 0x1110, ANY, ANY, 0, 0, 105},
    {0x494f, 0x1111, ANY, ANY, 0, 0, 105}, {0x494f, 0x1152, ANY, ANY, 0, 0, 105},
    {0x494f, 0x1190, ANY, ANY, 0, 0, 105}, {0x494f, 0x1191, ANY, ANY, 0, 0, 105},
    {0x494f, 0x11d0, ANY, ANY, 0, 0, 105}, {0x12d8, 0x7954, ANY, ANY, 0, 0, 106},
    {0x494f, 0x105c, ANY, ANY, 0, 0, 106}, {0x494f, 0x105e, ANY, ANY, 0, 0, 106},
    {0x494f, 0x1099, ANY, ANY, 0, 0, 106}, {0x494f, 0x109b, ANY, ANY, 0, 0, 106},
    {0x494f, 0x10da, ANY, ANY, 0, 0, 106}, {0x494f, 0x10dc, ANY, ANY, 0, 0, 106},
    {0x494f, 0x1118, ANY, ANY, 0, 0, 106}, {0x494f, 0x1119, ANY, ANY, 0, 0, 106},
    {0x494f, 0x115a, ANY, ANY, 0, 0, 106}, {0x494f, 0x1198, ANY, ANY, 0, 0, 106},
    {0x494f, 0x1199, ANY, ANY, 0, 0, 106}, {0x494f, 0x105a, ANY, ANY, 0, 0, 106},
    {0x494f, 0x105b, ANY, ANY, 0, 0, 106}, {0x494f, 0x1098, ANY, ANY, 0, 0, 106},
    {0x494f, 0x10d9, ANY, ANY, 0, 0, 106}, {0x494f, 0x11d8, ANY, ANY, 0, 0, 106},
    {0x12d8, 0x7958, ANY, ANY, 0, 0, 107}, {0x494f, 0x106a, ANY, ANY, 0, 0, 107},
    {0x494f, 0x106b, ANY, ANY, 0, 0, 107}, {0x494f, 0x10a9, ANY, ANY, 0, 0, 107},
    {0x494f, 0x10e9, ANY, ANY, 0, 0, 107}, {0x14d2, 0xa010, ANY, ANY, 0, 0, 113},
    {0x14d2, 0xa012, ANY, ANY, 0, 0, 114}, {0x14d2, 0xa016, ANY, ANY, 0, 0, 114},
    {0x14d2, 0xa017, ANY, ANY, 0, 0, 114}, {0x14d2, 0xa013, ANY, ANY, 0, 0, 115},
    {0x14d2, 0xa014, ANY, ANY, 0, 0, 116}, {0x1393, 0x1024, ANY, ANY, 0, 0, 117},
    {0x1393, 0x1025, ANY, ANY, 0, 0, 117}, {0x1393, 0x1322, ANY, ANY, 0, 0, 117},
    {0x1393, 0x1045, ANY, ANY, 0, 0, 118}, {0x1393, 0x1144, ANY, ANY, 0, 0, 118},
    {0x1393, 0x1342, ANY, ANY, 0, 0, 118}, {0x1393, 0x1160, ANY, ANY, 0, 0, 119},
    {0x1393, 0x1161, ANY, ANY, 0, 0, 119}, {0x1393, 0x1182, ANY, ANY, 0, 0, 119},
    {0x1393, 0x1183, ANY, ANY, 0, 0, 119}, {0x1393, 0x1381, ANY, ANY, 0, 0, 119},
    {0x1393, 0x1683, ANY, ANY, 0, 0, 119},
    {0x135a, 0x0d21, ANY, ANY, 0x070200, 0xffff00, 46}, {0x135a, 0x0e34, ANY, ANY, 0x070200, 0xffff00, 46},
    {ANY, ANY, ANY, ANY, 0x070000, 0xffff00, 0}, {ANY, ANY, ANY, ANY, 0x070300, 0xffff00, 0},
    {ANY, ANY, ANY, ANY, 0x070200, 0xffff00, 0},
    {0, 0, 0, 0, 0, 0, 0},
};
#undef ANY

namespace {

// Class and subclass as they stand in the upper 16 bits of the 24-bit class code, so the guess
// shifts by 8 before comparing: 0x070002 becomes 0x0700 with programming interface 2.
constexpr unsigned int PCI_CLASS_COMMUNICATION_SERIAL = 0x0700, PCI_CLASS_COMMUNICATION_MODEM = 0x0703;

// One vendor and device id for the exclusion list; subsystem ids play no part in it.
struct pci_pair {
  u16 vendor, device;
};
// Functions that other drivers own although they look like serial ports.
constexpr pci_pair excluded[] = {
    {0x10b9, 0x5457}, {0x1057, 0x3052}, {0x1543, 0x3052}, {0x4348, 0x7053}, {0x4348, 0x5053}, {0x1c00, 0x3250},
    {0x8086, 0x081b}, {0x8086, 0x081c}, {0x8086, 0x081d}, {0x8086, 0x1191}, {0x8086, 0x18d8}, {0x8086, 0x19d8},
    {0x8086, 0x0936}, {0x8086, 0x0f0a}, {0x8086, 0x0f0c}, {0x8086, 0x228a}, {0x8086, 0x228c}, {0x8086, 0x4b96},
    {0x8086, 0x4b97}, {0x8086, 0x4b98}, {0x8086, 0x4b99}, {0x8086, 0x4b9a}, {0x8086, 0x4b9b}, {0x8086, 0x9ce3},
    {0x8086, 0x9ce4},
};
// Vendors left out as a whole, whatever the device id. The probe looks here after the id table has
// matched, so an entry also overrides any table row of that vendor.
constexpr u16 excluded_vendors[] = {0x13a8, 0x18f7};

// Consulted by pciserial_probe before the device is enabled. The class rows at the end of the id
// table match on class alone and would otherwise claim these functions too.
bool is_excluded(const struct pci_dev *dev) {
  for (u16 v : excluded_vendors)
    if (dev->vendor == v) return true;
  // Both ids have to agree, so other devices of the same vendor stay available: 0x4348 0x7053 is
  // refused while 0x4348 0x7173 keeps its row in the id table.
  for (const pci_pair &p : excluded)
    if (dev->vendor == p.vendor && dev->device == p.device) return true;
  return false;
}

// Functions whose interrupt may be message-signalled.
bool wants_msi(const struct pci_dev *dev) {
  // This pair qualifies under any subsystem id, the 0x9710 devices below only with subsystem
  // 0xa000 0x1000. So 0x9710 0x9900 with subsystem 0xa000 0x3002, which the id table lists as
  // well, stays on the legacy interrupt.
  if (dev->vendor == 0x1590 && dev->device == 0x037e) return true;
  return dev->vendor == 0x9710 && (dev->device == 0x9900 || dev->device == 0x9912 || dev->device == 0x9922) &&
         dev->subsystem_vendor == 0xa000 && dev->subsystem_device == 0x1000;
}

// An absent region carries neither flag, so both this test and the next fail for it and the guess
// counts it on neither side.
bool io_region(const struct pci_dev *dev, int bar) { return pci_resource_flags(dev, bar) & IORESOURCE_IO; }
bool mem_region(const struct pci_dev *dev, int bar) { return pci_resource_flags(dev, bar) & IORESOURCE_MEM; }

// Compares the numbers that decide where each UART sits and how fast it runs. The flags are left
// out, so two records that differ only in region number or flag bits count as the same layout.
bool same_layout(const struct pciserial_board *a, const struct pciserial_board *b) {
  return a->num_ports == b->num_ports && a->base_baud == b->base_baud && a->uart_offset == b->uart_offset &&
         a->reg_shift == b->reg_shift && a->first_offset == b->first_offset;
}

}  // namespace

// Only logs, at error level, and returns, so the caller carries on. The four ids printed are the
// ones an id table row is keyed on, and text becomes the first line of the message.
void pciserial_report(struct pci_dev *dev, const char *text) {
  dev_err(&dev->dev,
          "%s\nPlease send the output of lspci -vv, this message (0x%04x,0x%04x,0x%04x,0x%04x), the manufacturer "
          "and name of serial board or modem board to <serial@lists.nolvo.invalid>.\n",
          text, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

// Writes only flags and num_ports, and only when it returns 0. The clock, offsets and register
// shift must already be in the record, which is why pciserial_probe passes a copy of board 0.
// Memory regions are counted but not chosen, so the result always places the UARTs in I/O space.
int pciserial_guess_board(struct pci_dev *dev, struct pciserial_board *board) {
  unsigned int cls = dev->class_code >> 8, progif = dev->class_code & 0xff;
  // Serial (0x0700) and modem (0x0703) functions with programming interface 0 to 6 are considered.
  // Class 0x0702, which has a generic row in the id table, is not guessed and ends here with
  // -ENODEV.
  if ((cls != PCI_CLASS_COMMUNICATION_SERIAL && cls != PCI_CLASS_COMMUNICATION_MODEM) || progif > 6) return -ENODEV;
  // first_port uses -1 for none found yet, because 0 is a valid region number.
  int num_iomem = 0, num_port = 0, first_port = -1;
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    if (io_region(dev, i)) {
      num_port++;
      if (first_port == -1) first_port = i;
    }
    if (mem_region(dev, i)) num_iomem++;
  }
  // One I/O region (and at most one memory region): all UARTs in it.
  if (num_iomem <= 1 && num_port == 1) {
    // The bare region number, without FL_BASE_BARS, makes pciserial_default_setup step through
    // this one region by uart_offset.
    board->flags = (unsigned int)first_port;
    // Eight registers per UART, so a 32-byte region gives 4 ports. The division rounds down and
    // ignores leftover bytes.
    board->num_ports = (unsigned int)(pci_resource_len(dev, first_port) / 8);
    return 0;
  }
  // Otherwise one UART per 8-byte I/O region, as long as they follow each
  // other from the first one.
  first_port = -1;
  // Counting starts over, since the first pass took I/O regions of any size.
  num_port = 0;
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    // The next region in the run must be first_port + num_port. With 8-byte I/O regions 0, 1 and
    // 3, the run starts at 0, region 1 fits, and region 3 is compared with 2 and left out, giving
    // 2 ports. A larger I/O region ahead of the run is passed over, since first_port is still
    // unset at that point.
    if (io_region(dev, i) && pci_resource_len(dev, i) == 8 && (first_port == -1 || first_port + num_port == i)) {
      num_port++;
      if (first_port == -1) first_port = i;
    }
  }
  // A single 8-byte region is not taken as an answer here. It gets this far only beside several
  // memory regions or beside other I/O regions that did not fit the run, and the guess then gives
  // up.
  if (num_port > 1) {
    // FL_BASE_BARS makes the port index count regions instead of offsets, so a run over regions 2,
    // 3 and 4 puts ports 0 to 2 into one region each.
    board->flags = (unsigned int)first_port | FL_BASE_BARS;
    board->num_ports = (unsigned int)num_port;
    return 0;
  }
  return -ENODEV;
}

// Fills in the address part of one UART's record. Both branches write the same five fields,
// because pciserial_init_ports reuses one template and values from the previous port would
// otherwise remain. The offset counts bytes from the start of the region and is not compared with
// the region's length, so the caller answers for it lying inside.
int pciserial_setup_port(struct serial_private *priv, struct uart_8250 *port, unsigned int bar, unsigned int offset,
                         int regshift) {
  struct pci_dev *dev = priv->dev;
  struct uart *u = &port->uart;
  // With FL_BASE_BARS the region number grows with the port index and can run past the last
  // region. The error then ends the port loop in pciserial_init_ports.
  if (bar > PCI_STD_RESOURCE_END) return -EINVAL;
  if (mem_region(dev, (int)bar)) {
    // UARTs in the same region share one mapping: the table holds what has been mapped for this
    // device so far, and pcim_iomap runs only when the slot is empty. Length 0 asks for the whole
    // region, which the later ports need. The mapping is managed and goes away with the driver
    // binding, so the remove path has no unmap.
    void **table = pcim_iomap_table(dev);
    void *base = table ? table[bar] : nullptr;
    if (!base) base = pcim_iomap(dev, (int)bar, 0);
    if (!base) return -ENOMEM;
    u->io_type = UPIO_MEM;
    u->io_port = 0;
    u->iomem_base = pci_resource_start(dev, bar) + offset;
    u->mapped_base = (unsigned char *)base + offset;
    u->reg_shift = (u8)regshift;
  } else {
    // Whatever is not memory is taken as I/O ports. The regshift argument is dropped here, so the
    // registers sit on consecutive ports whatever the board record says.
    u->io_type = UPIO_PORT;
    u->io_port = (unsigned long)(pci_resource_start(dev, bar) + offset);
    u->iomem_base = 0;
    u->mapped_base = nullptr;
    u->reg_shift = 0;
  }
  return 0;
}

// Turns a port index into a region and an offset and leaves the rest to pciserial_setup_port. A
// result of 0 accepts the port, any other value stops the loop in pciserial_init_ports. Board 76,
// {0, 32, 921600, 0x20, 2, 0x10000}, puts port 2 into region 0 at 0x10000 + 2 * 0x20 = 0x10040.
int pciserial_default_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250 *port,
                            int idx) {
  // The bits under FL_BASE_MASK name the first region, the rest of flags are switches.
  // first_offset applies in both layouts, within the shared region or within each port's own.
  unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
  if (board->flags & FL_BASE_BARS)
    bar += (unsigned int)idx;
  else
    offset += (unsigned int)idx * board->uart_offset;
  // Cuts off ports that the board record claims but the region has no space for. A UART takes 8
  // registers of 1 << reg_shift bytes, hence the shift by reg_shift + 3. With shift 0 and 64 bytes
  // of room, indexes 0 to 7 pass and index 8 returns 1, which leaves the card with eight ports and
  // no error message.
  if (board->flags & FL_REGION_SZ_CAP) {
    resource_size_t len = pci_resource_len(priv->dev, (int)bar);
    // The sizes are unsigned, so a region no longer than first_offset counts as having no room
    // instead of wrapping to a huge value.
    resource_size_t room = len > board->first_offset ? len - board->first_offset : 0;
    if ((resource_size_t)idx >= (room >> (board->reg_shift + 3))) return 1;
  }
  return pciserial_setup_port(priv, port, bar, offset, (int)board->reg_shift);
}

// Returns a record the caller owns or an ERR_PTR, never null. Once the quirk's init has succeeded,
// a failure ahead of the port loop frees the record and runs the quirk's exit. A failure inside
// the loop does not fail the call: the ports before it are kept, so success can mean fewer ports
// than the board lists, even none. The resume after a bus error uses it too, to build a second
// record from the stored board.
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board) {
  unsigned int nr_ports = board->num_ports;
  // Used without a null test, so the lookup has to supply a record for any device that gets here.
  // The probe, init and exit hooks may be null, but setup is called unconditionally.
  const struct pci_serial_quirk *quirk = pciserial_find_quirk(dev);
  if (quirk->init) {
    // Runs before the record is sized, because a positive result replaces the board's port count:
    // 0 keeps num_ports, 6 means six ports, a negative value is an error. The exit hook is not run
    // after a failed init.
    int rc = quirk->init(dev);
    if (rc < 0) return (struct serial_private *)ERR_PTR(rc);
    if (rc) nr_ports = (unsigned int)rc;
  }
  // One block holds the record and its line array, sized for the final port count, so a single
  // kfree releases both.
  struct serial_private *priv =
      (struct serial_private *)kzalloc(sizeof(*priv) + nr_ports * sizeof(priv->line[0]), GFP_KERNEL);
  if (!priv) {
    if (quirk->exit) quirk->exit(dev);
    return (struct serial_private *)ERR_PTR(-ENOMEM);
  }
  priv->dev = dev;
  priv->quirk = quirk;
  // Copied by value, because the caller's board can be the local guess in pciserial_probe, and
  // serial8250_io_resume needs it long after that function has returned.
  priv->board = *board;

  // One template serves all ports and is not reset between rounds. What setup writes for one port
  // is still there for the next, so a setup has to overwrite every field that differs from port to
  // port.
  struct uart_8250 tmpl = {};
  struct uart *u = &tmpl.uart;
  u->flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
  // The UART divides its clock by 16, so base_baud is the rate at divisor 1: 115200 gives a clock
  // of 1843200 Hz.
  u->uartclk = board->base_baud * 16;
  u->dev = &dev->dev;
  // FL_NOIRQ skips the vector allocation altogether and leaves irq 0 in the template for all ports
  // of the card.
  if (board->flags & FL_NOIRQ) {
    u->irq = 0;
  } else {
    int rc;
    if (wants_msi(dev)) {
      // A message-signalled interrupt is a memory write made by the device, so bus mastering has
      // to be on before one can arrive.
      pci_set_master(dev);
      u->flags &= ~UPF_SHARE_IRQ;
      rc = pci_alloc_irq_vectors(dev, 1, 1, PCI_IRQ_ALL_TYPES);
    } else {
      rc = pci_alloc_irq_vectors(dev, 1, 1, PCI_IRQ_LEGACY);
    }
    // No port is registered yet, so it is enough to free the record and let the quirk's exit undo
    // its init.
    if (rc < 0) {
      kfree(priv);
      if (quirk->exit) quirk->exit(dev);
      return (struct serial_private *)ERR_PTR(rc);
    }
    u->irq = (unsigned int)pci_irq_vector(dev, 0);
  }

  unsigned int i;
  for (i = 0; i < nr_ports; i++) {
    // A nonzero result ends the list without a message, whether it is an error code or the 1 that
    // pciserial_default_setup returns when the region is used up.
    if (quirk->setup(priv, board, &tmpl, (int)i)) break;
    priv->line[i] = serial8250_register_8250_port(&tmpl);
    if (priv->line[i] < 0) {
      dev_err(&dev->dev, "Couldn't register serial port %lx, irq %d, type %d, error %d\n", u->io_port, (int)u->irq,
              u->io_type, priv->line[i]);
      break;
    }
  }
  // The number of ports registered before the loop ended. After a failed registration the error
  // code sits in line[nr], just past the range that the later loops walk.
  priv->nr = i;
  return priv;
}

namespace {

// Takes the lines down and runs the quirk's exit; the record stays.
void detach_ports(struct serial_private *priv) {
  // The ports go first and the quirk's exit last, so the card is still set up while its lines are
  // being taken down.
  for (unsigned int i = 0; i < priv->nr; i++) serial8250_unregister_port(priv->line[i]);
  // With the count at 0 a second detach unregisters nothing. That case arises when a device is
  // removed after serial8250_io_error_detected without a successful resume in between.
  priv->nr = 0;
  if (priv->quirk->exit) priv->quirk->exit(priv->dev);
}

}  // namespace

// Ends the life of the record, so no pointer to it may be used afterwards. pciserial_remove_one
// clears the driver data before calling this.
void pciserial_remove_ports(struct serial_private *priv) {
  detach_ports(priv);
  kfree(priv);
}

// Unlike the detach, this keeps nr and the line numbers, so pciserial_resume_ports finds the same
// ports again. The quirk's exit has to wait until the ports are suspended, since it may undo what
// they depend on.
void pciserial_suspend_ports(struct serial_private *priv) {
  for (unsigned int i = 0; i < priv->nr; i++)
    if (priv->line[i] >= 0) serial8250_suspend_port(priv->line[i]);
  if (priv->quirk->exit) priv->quirk->exit(priv->dev);
}

// Reverses the order of the suspend: the quirk's init prepares the card before any port is
// touched. The number of ports comes from nr here, not from init's result as in
// pciserial_init_ports.
void pciserial_resume_ports(struct serial_private *priv) {
  if (priv->quirk->init) priv->quirk->init(priv->dev);
  for (unsigned int i = 0; i < priv->nr; i++)
    if (priv->line[i] >= 0) serial8250_resume_port(priv->line[i]);
}

// Decides whether this driver takes the function and with which board record. The refusals that
// need no access to the regions come before the enable. After it, errors can return directly,
// because the enable is managed and pciserial_init_ports cleans up after its own failures.
int pciserial_probe(struct pci_dev *dev, const struct pci_id_entry *ent) {
  const struct pci_serial_quirk *quirk = pciserial_find_quirk(dev);
  // A quirk can turn the device away: any nonzero value becomes the result of the probe, and 0
  // lets it go on.
  if (quirk->probe) {
    int rc = quirk->probe(dev);
    if (rc) return rc;
  }
  // Keeps a row with an index beyond the board table from reading past its end further down.
  if (ent->driver_value >= PCI_SERIAL_BOARDS) {
    dev_err(&dev->dev, "invalid driver_data: %ld\n", (long)ent->driver_value);
    return -EINVAL;
  }
  if (is_excluded(dev)) return -ENODEV;
  int rc = pcim_enable_device(dev);
  // This configuration is what serial8250_io_slot_reset writes back after the slot has been reset.
  pci_save_state(dev);
  if (rc) return rc;

  // Board 0 supplies what the guess leaves alone: 115200 baud, 8 bytes between UARTs, no register
  // shift and no first offset.
  struct pciserial_board tmp = pci_serial_boards[0];
  // An explicit row keeps this pointer. The guess is still run for it, but only to learn whether
  // the row is needed, and its result in tmp is then dropped.
  const struct pciserial_board *board = &pci_serial_boards[ent->driver_value];
  // Index 0 means guess, not board 0 as it stands. A row that wants exactly one port at 115200 in
  // region 0 names board 1, which has the same contents.
  if (ent->driver_value == 0) {
    rc = pciserial_guess_board(dev, &tmp);
    if (rc) return rc;
    board = &tmp;
  } else if (pciserial_guess_board(dev, &tmp) == 0 && same_layout(&tmp, board)) {
    // The generic path would have found the same layout.
    pciserial_report(dev, "Redundant entry in serial pci_table.");
  }
  struct serial_private *priv = pciserial_init_ports(dev, board);
  if (IS_ERR(priv)) return (int)PTR_ERR(priv);
  // Set only once the record is complete. Remove and the error handlers find the record through it
  // and treat null as nothing to take down.
  dev_set_drvdata(&dev->dev, priv);
  return 0;
}

namespace {

void pciserial_remove_one(struct pci_dev *dev) {
  struct serial_private *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);
  dev_set_drvdata(&dev->dev, nullptr);
  if (priv) pciserial_remove_ports(priv);
}

// First step of bus error recovery. A permanent failure returns at once and leaves ports and
// record as they are. Otherwise the ports are taken down, but the record is kept for its board
// copy, which serial8250_io_resume needs, and a slot reset is requested.
int serial8250_io_error_detected(struct pci_dev *dev, int state) {
  struct serial_private *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);
  if (state == pci_channel_io_perm_failure) return PCI_ERS_RESULT_DISCONNECT;
  if (priv) detach_ports(priv);
  // The resume allocates the vector afresh.
  pci_free_irq_vectors(dev);
  pci_disable_device(dev);
  return PCI_ERS_RESULT_NEED_RESET;
}

// Second step, after the reset has cleared the device's configuration. It brings back only the PCI
// side; the ports stay unregistered until serial8250_io_resume.
int serial8250_io_slot_reset(struct pci_dev *dev) {
  if (pci_enable_device(dev)) return PCI_ERS_RESULT_DISCONNECT;
  pci_restore_state(dev);
  // Restoring uses up the saved state, so it is saved again at once. Without this a second bus
  // error would find nothing to restore.
  pci_save_state(dev);
  return PCI_ERS_RESULT_RECOVERED;
}

// Last step: registers the ports again from the stored board, without going back to the id table
// or guessing anew. The quirk's init runs again as part of this, matching the exit that the detach
// ran.
void serial8250_io_resume(struct pci_dev *dev) {
  struct serial_private *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);
  if (!priv) return;
  struct serial_private *fresh = pciserial_init_ports(dev, &priv->board);
  // On failure the old record stays in the driver data with no ports in it, so a later remove
  // still frees it.
  if (IS_ERR(fresh)) return;
  dev_set_drvdata(&dev->dev, fresh);
  // The old record can go only now, because the call above read priv->board. The fresh record
  // holds its own copy.
  kfree(priv);
}

// The PCI core calls these in the order listed: the error report, the reset if the report asked
// for one, then the resume once the device answers again.
const struct pci_error_handlers serial8250_err_handler = {
    .error_detected = serial8250_io_error_detected,
    .slot_reset = serial8250_io_slot_reset,
    .resume = serial8250_io_resume,
};

}  // namespace

// Ties the id table to the probe: the PCI core passes the matching row as ent, and its last value
// selects the board record or, when 0, the guess.
struct pci_driver_record serial_pci_driver = {
    .name = "serial",
    .id_table = serial_pci_tbl,
    .probe = pciserial_probe,
    .remove = pciserial_remove_one,
    .error_handlers = &serial8250_err_handler,
};

// Registers the driver during start-up. From then on a function that matches a row of
// serial_pci_tbl is handed to pciserial_probe.
static int serial8250_pci_init(void) { return __pci_register_driver(&serial_pci_driver, nullptr, "8250_pci"); }
device_initcall(serial8250_pci_init);
