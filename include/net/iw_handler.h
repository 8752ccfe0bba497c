// Wireless extensions: the numbered commands that wireless drivers answer
// through the socket ioctl, the events they report as link messages, the
// per-device statistics of /proc/net/wireless and per-address spy data.
// The records below are the user ABI of the 32-bit ioctl and event forms.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct net_device;
struct net_namespace;
struct sockaddr_hw;

// ---- command numbers ----------------------------------------------------------------------------------

inline constexpr unsigned int SIOCIWFIRST = 0x8b00;
inline constexpr unsigned int SIOCIWLAST = 0x8bff;
inline constexpr unsigned int SIOCIWLASTSTD = 0x8b36;   // the last standard command
inline constexpr unsigned int SIOCIWFIRSTPRIV = 0x8be0; // private commands up to SIOCIWLAST
inline constexpr unsigned int IWEVFIRST = 0x8c00;
inline constexpr unsigned int IWEVLAST = 0x8c09;

inline constexpr unsigned int SIOCGIWNAME = 0x8b01;
inline constexpr unsigned int SIOCSIWFREQ = 0x8b04;
inline constexpr unsigned int SIOCGIWFREQ = 0x8b05;
inline constexpr unsigned int SIOCSIWMODE = 0x8b06;
inline constexpr unsigned int SIOCGIWMODE = 0x8b07;
inline constexpr unsigned int SIOCGIWRANGE = 0x8b0b;
inline constexpr unsigned int SIOCGIWPRIV = 0x8b0d;
inline constexpr unsigned int SIOCGIWSTATS = 0x8b0f;
inline constexpr unsigned int SIOCSIWSPY = 0x8b10;
inline constexpr unsigned int SIOCGIWSPY = 0x8b11;
inline constexpr unsigned int SIOCSIWTHRSPY = 0x8b12;
inline constexpr unsigned int SIOCGIWTHRSPY = 0x8b13;
inline constexpr unsigned int SIOCSIWAP = 0x8b14;
inline constexpr unsigned int SIOCSIWMLME = 0x8b16;
inline constexpr unsigned int SIOCGIWAPLIST = 0x8b17;
inline constexpr unsigned int SIOCSIWSCAN = 0x8b18;
inline constexpr unsigned int SIOCGIWSCAN = 0x8b19;
inline constexpr unsigned int SIOCSIWESSID = 0x8b1a;
inline constexpr unsigned int SIOCGIWESSID = 0x8b1b;
inline constexpr unsigned int SIOCSIWNICKN = 0x8b1c;
inline constexpr unsigned int SIOCGIWNICKN = 0x8b1d;
inline constexpr unsigned int SIOCSIWENCODE = 0x8b2a;
inline constexpr unsigned int SIOCGIWENCODE = 0x8b2b;
inline constexpr unsigned int SIOCSIWGENIE = 0x8b30;
inline constexpr unsigned int SIOCSIWENCODEEXT = 0x8b34;
inline constexpr unsigned int SIOCGIWENCODEEXT = 0x8b35;
inline constexpr unsigned int SIOCSIWPMKSA = 0x8b36;

inline constexpr unsigned int IWEVTXDROP = 0x8c00;
inline constexpr unsigned int IWEVQUAL = 0x8c01;
inline constexpr unsigned int IWEVCUSTOM = 0x8c02;
inline constexpr unsigned int IWEVREGISTERED = 0x8c03;
inline constexpr unsigned int IWEVEXPIRED = 0x8c04;
inline constexpr unsigned int IWEVGENIE = 0x8c05;
inline constexpr unsigned int IWEVMICHAELMICFAILURE = 0x8c06;
inline constexpr unsigned int IWEVASSOCREQIE = 0x8c07;
inline constexpr unsigned int IWEVASSOCRESPIE = 0x8c08;
inline constexpr unsigned int IWEVPMKIDCAND = 0x8c09;

// Set commands are even, get commands odd.
static inline bool iw_is_set(unsigned int cmd) { return (cmd & 1) == 0; }
static inline bool iw_is_get(unsigned int cmd) { return (cmd & 1) != 0; }

inline constexpr unsigned int WIRELESS_EXT = 22;  // the interface version /proc/net/wireless reports
inline constexpr unsigned int IW_MAX_SPY = 8;

// A handler's "do the commit now" answer.
inline constexpr int EIWCOMMIT = 115;

// ---- records (user ABI) --------------------------------------------------------------------------------

struct iw_param {
  s32 value;
  u8 fixed;
  u8 disabled;
  u16 flags;
};
static_assert(sizeof(struct iw_param) == 8, "user ABI record");

// Variable data: a user pointer with an element count and a flags word.
struct iw_point {
  u32 pointer;  // user address
  u16 length;
  u16 flags;
};
static_assert(sizeof(struct iw_point) == 8, "user ABI record");

struct iw_freq {
  s32 m;
  s16 e;
  u8 i;
  u8 flags;
};
static_assert(sizeof(struct iw_freq) == 8, "user ABI record");

// Updated bits of a quality record.
inline constexpr u8 IW_QUAL_QUAL_UPDATED = 0x1, IW_QUAL_LEVEL_UPDATED = 0x2, IW_QUAL_NOISE_UPDATED = 0x4,
                    IW_QUAL_ALL_UPDATED = 0x7, IW_QUAL_DBM = 0x8;
struct iw_quality {
  u8 qual;
  u8 level;
  u8 noise;
  u8 updated;
};
static_assert(sizeof(struct iw_quality) == 4, "user ABI record");

// A socket address as the commands carry it: family and 14 data bytes.
struct iw_sockaddr {
  u16 sa_family;
  u8 sa_data[14];
};
static_assert(sizeof(struct iw_sockaddr) == 16, "user ABI record");
inline constexpr u16 ARPHRD_ETHER_FAMILY = 1;  // the family of hardware addresses in spy records

union iwreq_data {
  char name[16];
  struct iw_point data;
  struct iw_param param;
  struct iw_freq freq;
  u32 mode;
  struct iw_quality qual;
  struct iw_sockaddr addr;
};
static_assert(sizeof(union iwreq_data) == 16, "user ABI record");

// The ioctl request: the interface name and the data union.
struct iwreq {
  char name[16];
  union iwreq_data u;
};
static_assert(sizeof(struct iwreq) == 32, "user ABI record");

// A device's statistics, filled by its driver.
struct iw_statistics {
  u16 status;
  struct iw_quality qual;
  struct {
    u32 nwid;
    u32 code;
    u32 fragment;
    u32 retries;
    u32 misc;
  } discard;
  struct {
    u32 beacon;
  } miss;
};
static_assert(sizeof(struct iw_statistics) == 32, "user ABI record");
static_assert(__builtin_offsetof(struct iw_statistics, discard) == 8, "user ABI record");

// A spy threshold record.
struct iw_thrspy {
  struct iw_sockaddr addr;
  struct iw_quality qual;
  struct iw_quality low;
  struct iw_quality high;
};
static_assert(sizeof(struct iw_thrspy) == 28, "user ABI record");

// A private command's argument description.
inline constexpr u16 IW_PRIV_SIZE_MASK = 0x07ff, IW_PRIV_SIZE_FIXED = 0x0800, IW_PRIV_TYPE_MASK = 0x7000;
inline constexpr u16 IW_PRIV_TYPE_BYTE = 0x1000, IW_PRIV_TYPE_CHAR = 0x2000, IW_PRIV_TYPE_INT = 0x4000,
                     IW_PRIV_TYPE_FLOAT = 0x5000, IW_PRIV_TYPE_ADDR = 0x6000;
struct iw_priv_args {
  u32 cmd;
  u16 set_args;
  u16 get_args;
  char name[16];
};
static_assert(sizeof(struct iw_priv_args) == 24, "user ABI record");

// An event as the event attribute and scan streams carry it: length and
// command, then the payload (for pointer events, the count and flags and the data).
struct iw_event {
  u16 len;
  u16 cmd;
  union iwreq_data u;
};
inline constexpr unsigned int IW_EV_LCP_LEN = 4;
inline constexpr unsigned int IW_EV_POINT_OFF = 4;  // the user pointer that events leave out
inline constexpr unsigned int IW_EV_POINT_LEN = IW_EV_LCP_LEN + sizeof(struct iw_point) - IW_EV_POINT_OFF;
inline constexpr unsigned int IW_EV_UINT_LEN = IW_EV_LCP_LEN + 4;
inline constexpr unsigned int IW_EV_FREQ_LEN = IW_EV_LCP_LEN + sizeof(struct iw_freq);
inline constexpr unsigned int IW_EV_PARAM_LEN = IW_EV_LCP_LEN + sizeof(struct iw_param);
inline constexpr unsigned int IW_EV_ADDR_LEN = IW_EV_LCP_LEN + sizeof(struct iw_sockaddr);
inline constexpr unsigned int IW_EV_QUAL_LEN = IW_EV_LCP_LEN + sizeof(struct iw_quality);
static_assert(IW_EV_POINT_LEN == 8 && IW_EV_FREQ_LEN == 12 && IW_EV_ADDR_LEN == 20 && IW_EV_QUAL_LEN == 8,
              "event ABI sizes");

// ---- command descriptors -------------------------------------------------------------------------------

enum iw_header_type : u8 {
  IW_HEADER_TYPE_NULL = 0,
  IW_HEADER_TYPE_CHAR = 2,
  IW_HEADER_TYPE_UINT = 4,
  IW_HEADER_TYPE_FREQ = 5,
  IW_HEADER_TYPE_ADDR = 6,
  IW_HEADER_TYPE_POINT = 8,
  IW_HEADER_TYPE_PARAM = 9,
  IW_HEADER_TYPE_QUAL = 10,
};
inline constexpr u32 IW_DESCR_FLAG_EVENT = 0x2, IW_DESCR_FLAG_RESTRICT = 0x4, IW_DESCR_FLAG_NOMAX = 0x8;

struct iw_ioctl_description {
  u8 header_type;
  u16 token_size;
  u16 min_tokens;
  u16 max_tokens;
  u32 flags;
};

// The descriptor of a standard command or event, or null for numbers outside both ranges.
const struct iw_ioctl_description *wext_command_description(unsigned int cmd);
// The fixed event size of each header type (0 for the unused ones).
extern const u8 iw_event_header_len[11];

// ---- the driver side -----------------------------------------------------------------------------------

struct iw_request_info {
  u16 cmd;
  u16 flags;
};

typedef int (*iw_handler)(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra);

// A driver's wireless handlers.  standard[0] is the commit handler.
struct iw_handler_def {
  const iw_handler *standard;
  u16 num_standard;
  u16 num_private;
  u16 num_private_args;
  const iw_handler *private_handlers;
  const struct iw_priv_args *private_args;
  struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

// Spy data kept by a driver.
struct iw_spy_data {
  int spy_number;
  u8 spy_address[IW_MAX_SPY][6];
  struct iw_quality spy_stat[IW_MAX_SPY];
  struct iw_quality spy_thr_low;
  struct iw_quality spy_thr_high;
  u8 spy_thr_under[IW_MAX_SPY];
};

// What the device's wireless data points at.
struct iw_public_data {
  struct iw_spy_data *spy_data;
};

// ---- events --------------------------------------------------------------------------------------------

// Builds the event of cmd and queues it for its namespace's link listeners.
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra);
// Delivers every queued event of every namespace.
void wireless_nlevent_flush(void);

// Scan-result streams: each returns the new position, unchanged when the event did not fit below end.
char *iwe_stream_add_event(struct iw_request_info *info, char *stream, char *ends, struct iw_event *iwe,
                           int event_len);
char *iwe_stream_add_point(struct iw_request_info *info, char *stream, char *ends, struct iw_event *iwe,
                           const char *extra);
char *iwe_stream_add_value(struct iw_request_info *info, char *event, char *value, char *ends,
                           struct iw_event *iwe, int event_len);

// ---- statistics and spy --------------------------------------------------------------------------------

// The statistics get (0x8b0f) that serves every device.
int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                           char *extra);

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra);
int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra);
// Called by drivers for every received frame.
void wireless_spy_update(struct net_device *dev, const u8 *address, const struct iw_quality *wstats);

// ---- the ioctl -----------------------------------------------------------------------------------------

// Runs a command from 0x8b00 to 0x8bff on the request at arg.
int wext_ioctl_dispatch(struct net_namespace *net, void __user *arg, unsigned int cmd);
// The private-argument list (0x8b0d) of a device with a handler table.
int wext_get_private_args(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                           char *extra);

// /proc/net/wireless of a namespace (0 or -ENOMEM), and its removal.
int wext_proc_net_init(struct net_namespace *net);
// The sysfs group of a device with wireless handlers or wireless data.
extern const struct sysfs_attribute_group wireless_attr_group;
void wext_proc_net_exit(struct net_namespace *net);
