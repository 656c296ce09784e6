/*
 * dunax — shared records of the exported interface.
 *
 * Every record here is a plain value with a fixed size and layout; the
 * layouts are part of the wire protocol and of stored files, so each one is
 * checked at compile time below. Valid C11 and C++.
 */
#ifndef DUNAX_TYPES_H
#define DUNAX_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(DUNAX_BUILDING_LIBRARY)
#define DUNAX_API __attribute__((visibility("default")))
#else
#define DUNAX_API
#endif

/* DUNAX_NOEXCEPT ends every exported declaration: no exception leaves the
 * library, and C++ callers may rely on it. Empty in C. */
#ifdef __cplusplus
#define DUNAX_BEGIN_DECLS extern "C" {
#define DUNAX_END_DECLS }
#define DUNAX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define DUNAX_NOEXCEPT noexcept
#else
#define DUNAX_BEGIN_DECLS
#define DUNAX_END_DECLS
#define DUNAX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define DUNAX_NOEXCEPT
#endif

DUNAX_BEGIN_DECLS

/* ---- Status block ------------------------------------------------------ */

enum { DUNAX_ERRBLK_ENTRIES = 10 };

/* Ten (facility, code) pairs, newest first; all -1 when clear. A call failed
 * when code[0] > 0. */
typedef struct DUNAX_ERRBLK {
    int32_t facility[DUNAX_ERRBLK_ENTRIES];
    int32_t code[DUNAX_ERRBLK_ENTRIES];
} DUNAX_ERRBLK;

/* Per-tag outcome carried in reply bodies. */
typedef struct DUNAX_TAG_STATUS {
    int32_t status;
    int32_t facility;
    int32_t driver;
} DUNAX_TAG_STATUS;

/* ---- Time --------------------------------------------------------------- */

/* Layout of reply timestamps, history ranges and the TIME data type. */
typedef struct DUNAX_TIMESTAMP {
    uint32_t milliseconds; /* 0..999 */
    uint32_t seconds;      /* since 1970-01-01 00:00 UTC */
} DUNAX_TIMESTAMP;

/* Broken-down local time in the shape the client time calls hand out. */
typedef struct DUNAX_SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth; /* 1..12 */
    uint16_t wDayOfWeek; /* 0 = Sunday */
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} DUNAX_SYSTEMTIME;

/* ---- Installation directories ----------------------------------------- */

enum { DUNAX_DIR_LEN = 1025 };

/* Filled from DUNAXROOTQ, DUNAXROOT, DUNAXDEF, DUNAXLOG, DUNAXIO,
 * DUNAXDATAROOT, DUNAXDATAROOTQ, DUNAXCODEDATA, DUNAXIODATA; each set value
 * ends with the path separator '/'. */
typedef struct DUNAX_DIRECTORIES {
    char rootQ[DUNAX_DIR_LEN];
    char root[DUNAX_DIR_LEN];
    char def[DUNAX_DIR_LEN];
    char log[DUNAX_DIR_LEN];
    char io[DUNAX_DIR_LEN];
    char dataRoot[DUNAX_DIR_LEN];
    char dataRootQ[DUNAX_DIR_LEN];
    char codeData[DUNAX_DIR_LEN];
    char ioData[DUNAX_DIR_LEN];
} DUNAX_DIRECTORIES;

/* ---- Threads and mutexes ------------------------------------------------ */

typedef struct DUNAX_THREAD_ATTR {
    uint32_t stackSize; /* bytes; 0 = system default */
    uint32_t reserved[7];
} DUNAX_THREAD_ATTR;

typedef struct DUNAX_THREAD_S *DUNAX_THREAD;  /* opaque thread handle */
typedef struct DUNAX_MUTEX_S *DUNAX_MUTEX;    /* opaque mutex handle */
typedef uint32_t (*DUNAX_THREAD_ROUTINE)(void *arg);

/* ---- Addresses and messages -------------------------------------------- */

enum { DUNAX_NAME_LEN = 32, DUNAX_HEADER_SIZE = 292, DUNAX_MSG_SIGNATURE = 0x5A5A };

/* One program on one machine: upper case, NUL padded. All zero = none. */
typedef struct DUNAX_ADDRESS {
    char node[DUNAX_NAME_LEN];
    char service[DUNAX_NAME_LEN];
} DUNAX_ADDRESS;

/* Transaction types. */
enum {
    DUNAX_TT_GET = 1, DUNAX_TT_GETHIST = 2, DUNAX_TT_PUT = 3, DUNAX_TT_DECL = 4,
    DUNAX_TT_CANC = 5, DUNAX_TT_SHUT = 7, DUNAX_TT_LOGBLK = 8, DUNAX_TT_FMTBLK = 9,
    DUNAX_TT_LOGMSG = 10, DUNAX_TT_UNS = 11, DUNAX_TT_CONNECT = 12,
    DUNAX_TT_DISCONNECT = 13, DUNAX_TT_FMTSTS = 14, DUNAX_TT_MSG = 15,
    DUNAX_TT_STOPGET = 16, DUNAX_TT_ACK = 17, DUNAX_TT_STOPPUT = 18,
    DUNAX_TT_PING = 19, DUNAX_TT_START_SERVER = 20, DUNAX_TT_STOP_SERVER = 21,
    DUNAX_TT_GET_SERVER_STATUS = 22, DUNAX_TT_GET_SERVER_CONFIGURATION = 24,
    DUNAX_TT_ADD_SERVER = 25, DUNAX_TT_MODIFY_SERVER_CONFIGURATION = 26,
    DUNAX_TT_REMOVE_SERVER = 27, DUNAX_TT_SET_LOGICAL_DEVICE = 28,
    DUNAX_TT_GET_MGMT_PARAMS = 29, DUNAX_TT_SET_MGMT_PARAMS = 30,
    DUNAX_TT_REJECT = 31, DUNAX_TT_DEL_LOGICAL_DEVICE = 32,
    DUNAX_TT_REMOVE_SF_SERVICES = 33, DUNAX_TT_REMOVE_TCPIP_SERVICE = 34,
    DUNAX_TT_NOTIFY_SERVER_STATUS = 35, DUNAX_TT_GET_SERVER_STATUS_V1 = 36,
    DUNAX_TT_REFRESH_COLLABORATIVE = 37, DUNAX_TT_COLLABORATIVE_STATUS = 38,
    DUNAX_TT_RESUME_COLLABORATIVE = 39, DUNAX_TT_COLLAB_SOURCE_FWD_STATUS = 40
};

/* Message types. */
enum { DUNAX_MT_REQUEST = 1, DUNAX_MT_REPLY = 2, DUNAX_MT_NOTIFICATION = 3 };

/* The fixed message header. Integers are in the machine's order in memory;
 * only the transport converts. */
typedef struct DUNAX_MSG_HEADER {
    uint16_t msgsig;       /* 0x5A5A */
    uint16_t checksum;     /* set by the transport */
    uint32_t msgSize;      /* header + template + data */
    uint32_t transNum;
    int32_t priority;      /* lower is served first */
    int32_t platformCode;  /* set by the transport */
    int32_t bodyEncoding;  /* set by the transport */
    DUNAX_ADDRESS reqSrc;
    DUNAX_ADDRESS replyDest;
    int32_t transType;
    DUNAX_ADDRESS msgSrc;
    DUNAX_ADDRESS msgDest;
    int32_t msgType;
    int32_t tplsize;       /* number of template items after the header */
} DUNAX_MSG_HEADER;

/* Data types of template items. */
enum {
    DUNAX_TYPE_REAL = 1, DUNAX_TYPE_SHORT = 2, DUNAX_TYPE_ASCII = 3,
    DUNAX_TYPE_LONG = 4, DUNAX_TYPE_DOUBLE = 5, DUNAX_TYPE_TIME = 6,
    DUNAX_TYPE_STRUCT = 7
};

/* One item of a data template; the same layout in memory and on the wire. */
typedef struct DUNAX_TEMPLATE_ITEM {
    int16_t type;
    int16_t dtype;
    int32_t length;
    int32_t count;
} DUNAX_TEMPLATE_ITEM;

/* A whole message: the header, tplsize template items, then the data block
 * up to msgSize. Always handled through a pointer to one contiguous buffer. */
typedef struct DUNAX_MESSAGE {
    DUNAX_MSG_HEADER header;
    DUNAX_TEMPLATE_ITEM tpl[1]; /* tplsize items */
} DUNAX_MESSAGE;

/* ---- Layout checks -------------------------------------------------------- */

DUNAX_STATIC_ASSERT(sizeof(DUNAX_ERRBLK) == 80, "status block is 80 bytes");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_TAG_STATUS) == 12, "tag status is 12 bytes");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_TIMESTAMP) == 8, "timestamp is 8 bytes");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_SYSTEMTIME) == 16, "system time is 16 bytes");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_DIRECTORIES) == 9 * 1025, "nine directories");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_ADDRESS) == 64, "address is 64 bytes");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_TEMPLATE_ITEM) == 12, "template item is 12 bytes");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_TEMPLATE_ITEM, length) == 4, "item length");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_TEMPLATE_ITEM, count) == 8, "item count");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_MSG_HEADER) == 292, "header is 292 bytes");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, checksum) == 2, "checksum");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, msgSize) == 4, "msgSize");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, transNum) == 8, "transNum");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, priority) == 12, "priority");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, platformCode) == 16, "platformCode");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, bodyEncoding) == 20, "bodyEncoding");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, reqSrc) == 24, "reqSrc");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, replyDest) == 88, "replyDest");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, transType) == 152, "transType");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, msgSrc) == 156, "msgSrc");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, msgDest) == 220, "msgDest");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, msgType) == 284, "msgType");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MSG_HEADER, tplsize) == 288, "tplsize");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_MESSAGE, tpl) == 292, "template follows header");

DUNAX_END_DECLS

#endif /* DUNAX_TYPES_H */
