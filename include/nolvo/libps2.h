// The PS/2 command library: blocking command exchanges with keyboards and
// mice behind a serio port, and the hooks their receive routines call.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/serio.h"
#include "nolvo/wait.h"

// Bits of ps2dev.flags.
enum : unsigned int {
  PS2_FLAG_ACK = 0,      // waiting for an acknowledgement
  PS2_FLAG_CMD = 1,      // waiting for the command to finish
  PS2_FLAG_CMD1 = 2,     // waiting for the first answer byte
  PS2_FLAG_WAITID = 3,   // the command is get ID
  PS2_FLAG_NAK = 4,      // the last byte was refused
  PS2_FLAG_ACK_CMD = 5,  // waiting for the acknowledgement of the command byte itself
};

// Bytes with a fixed meaning.
enum : u8 { PS2_RET_BAT = 0xaa, PS2_RET_ID = 0x00, PS2_RET_ACK = 0xfa, PS2_RET_NAK = 0xfe, PS2_RET_ERR = 0xfc };

// Command words: the command byte, bits 8-11 the answer bytes, bits 12-15
// the parameter bytes.
enum : unsigned int {
  PS2_CMD_SETSCALE11 = 0x00e6,
  PS2_CMD_SETRES = 0x10e8,
  PS2_CMD_GETID = 0x02f2,
  PS2_CMD_RESET_BAT = 0x02ff,
};

struct ps2dev {
  struct serio *serio;
  struct mutex cmd_mutex;        // "&ps2dev->cmd_mutex"
  struct wait_queue_head wait;   // "&ps2dev->wait"
  unsigned long flags;
  u8 cmdbuf[8];
  u8 cmdcnt;
  u8 nak;
};

void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
void ps2_begin_command(struct ps2dev *ps2dev);
void ps2_end_command(struct ps2dev *ps2dev);
int ps2_sendbyte(struct ps2dev *ps2dev, u8 byte, unsigned int timeout_ms);
int __ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command);
int ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command);
int ps2_sliced_command(struct ps2dev *ps2dev, u8 byte);
void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout_ms);
bool ps2_is_keyboard_id(u8 id_byte);
bool ps2_handle_ack(struct ps2dev *ps2dev, u8 byte);
bool ps2_handle_response(struct ps2dev *ps2dev, u8 byte);
void ps2_cmd_aborted(struct ps2dev *ps2dev);
