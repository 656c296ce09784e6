/*
 * dunax — client family: status blocks, logical devices, device
 * connections and the client transactions.
 */
#ifndef DUNAX_CLIENT_H
#define DUNAX_CLIENT_H

#include <stdio.h>
#include <time.h>

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Status blocks ------------------------------------------------------ */

/* Same as DUNAX_SERVER_INITBLK. */
DUNAX_API void DUNAX_CLIENT_INITBLK(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Same as DUNAX_SERVER_LDBLK. */
DUNAX_API int32_t DUNAX_CLIENT_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Per-thread context ---------------------------------------------------- */

/* Same as DUNAX_SERVER_INIT_THREAD and DUNAX_SERVER_EXIT_THREAD (see the
 * server header). */
DUNAX_API void DUNAX_CLIENT_INIT_THREAD(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_EXIT_THREAD(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Clocks, time texts and directories -------------------------------------- */

/* Same as DUNAX_SERVER_GETTIME. */
DUNAX_API DUNAX_TIMESTAMP *DUNAX_CLIENT_GETTIME(DUNAX_TIMESTAMP *ts) DUNAX_NOEXCEPT;
/* Broken-down local time of ts->seconds in a buffer of the calling thread
 * (valid until its next call); null for an absent ts. */
DUNAX_API struct tm *DUNAX_CLIENT_LOCALTIME(const DUNAX_TIMESTAMP *ts) DUNAX_NOEXCEPT;
/* Local time of ts as a DUNAX_SYSTEMTIME, wMilliseconds from
 * ts->milliseconds; returns st, or null for bad input. */
DUNAX_API DUNAX_SYSTEMTIME *DUNAX_CLIENT_LOCAL_SYSTEMTIME(DUNAX_SYSTEMTIME *st,
                                                          const DUNAX_TIMESTAMP *ts) DUNAX_NOEXCEPT;
/* Same as DUNAX_SERVER_ENVIRONMENT. */
DUNAX_API void DUNAX_CLIENT_ENVIRONMENT(DUNAX_DIRECTORIES *dirs) DUNAX_NOEXCEPT;
/* The value in effect of one of the library's settings, named by its
 * variable: "DUNAXDEF", "DUNAXLOG", "DUNAXDATA" (directories, ending in '/'),
 * "DUNAX_REGISTRY_FILE", "DUNAX_LOCK_DIR", "DUNAX_SERVICES_FILE",
 * "DUNAX_LISTEN_ADDRESS" ("0.0.0.0": every address). Writes it into value
 * (size bytes) and *fromVariable (when given): 1 when a variable set it, 0
 * for the default. Returns its length, or -1 with (4, 4900) for an unknown
 * name, (4, 4901) without a place for the value, (4, 4902) when it does not
 * fit. */
DUNAX_API int32_t DUNAX_CLIENT_GET_SETTING(const char *name, char *value, int32_t size,
                                          int32_t *fromVariable, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Error text and message log -------------------------------------------- */

/* Same as the DUNAX_SERVER_ forms (dunax_server.h). */
DUNAX_API char *DUNAX_CLIENT_FMTBLK(const char *caller, const DUNAX_ERRBLK *blk, char **out,
                                    DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
DUNAX_API char *DUNAX_CLIENT_FMTSTS(const char *caller, int32_t count,
                                    const DUNAX_TAG_STATUS *statuses, char **out,
                                    DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_LOGMSG(const char *caller, const char *text, DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_LOGBLK(const char *caller, const DUNAX_ERRBLK *blk,
                                   DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_CLIENT_LOGBLK_EX(const char *caller, const DUNAX_ERRBLK *blk,
                                         const char *leading, DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
/* Same as DUNAX_GETHOSTNAME: the node name of this machine. */
DUNAX_API int32_t DUNAX_CLIENT_GETHOSTNAME(char *buffer, int32_t length) DUNAX_NOEXCEPT;

/* ---- Logical devices file ------------------------------------------------- */

/* The logical devices file, "dunax_logical_devices.def" in the definitions
 * directory ($DUNAXDEF), maps each logical device to the node and service of
 * its device server and, optionally, of its history device server: one
 * record per line, four fields separated by white space, each at most 31
 * characters. Every name output below is a caller buffer of 32 bytes,
 * cleared before it is filled; names come back upper-cased. Each operation
 * with a status block does nothing when the block is absent, clears it on
 * entry and pushes one facility 4 code on failure. */

/* The record whose name equals device (without regard to case): node, DLGP
 * service and history service (empty when none). 4500 device missing, 4501
 * service or history output missing, 4502 node output missing, 4503 file
 * cannot be read, 4505 no such device. */
DUNAX_API void DUNAX_CLIENT_VIEW_DEVICE(const char *device, char *node, char *service,
                                        char *history, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* One record per call: start with *cursor = -1 and call again, passing the
 * cursor back, while it reads 1; it reads 0 after the last record. One
 * enumeration per process at a time. Codes as DUNAX_CLIENT_VIEW_DEVICE (4500
 * for a missing name output or cursor); an argument error ends the
 * enumeration. */
DUNAX_API void DUNAX_CLIENT_VIEW_ALL_DEVICES(int32_t *cursor, char *device, char *node,
                                             char *service, char *history, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Appends a record with the fields as given (history may be absent or
 * empty). Names are unique without regard to case. Each field must be 1 to
 * 31 characters without blanks or control characters. 4600 bad name, 4601
 * bad service or history service, 4602 bad node, 4603 file cannot be opened,
 * 4604 write failed, 4605 a device of that name exists. */
DUNAX_API void DUNAX_CLIENT_ADD_DEVICE(const char *device, const char *node, const char *service,
                                       const char *history, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Replaces the fields of the record(s) named device; every record is written
 * back with its name upper-cased and lines that are not records are dropped.
 * The file is copied to "DUNAX_LOGICAL_DEVICES.BAK" first and replaced whole
 * (never left half-written). 4700/4701/4702 bad name/service/node, 4703 file
 * cannot be replaced, 4706 no such device (the file is still rewritten),
 * 4707 backup failed (over 4850/4851), 4708 backup unreadable, 4709 write
 * failed. */
DUNAX_API void DUNAX_CLIENT_MODIF_DEVICE(const char *device, const char *node, const char *service,
                                         const char *history, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Removes the record(s) named device; other records keep their case. 4800
 * name missing, 4803 file cannot be replaced, 4806 write failed, 4807 no
 * such device (the file is still rewritten), 4808 backup unreadable, 4809
 * backup failed (over 4850/4851). */
DUNAX_API void DUNAX_CLIENT_DELETE_DEVICE(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Copies the full path of the logical devices file into buffer. A buffer
 * shorter than 1025 bytes is left untouched; with exactly 1025 the first
 * 1025 bytes are cleared and filled, with more the first 1024. */
DUNAX_API void DUNAX_CLIENT_DEVICE_DEFINITION(char *buffer, int32_t length) DUNAX_NOEXCEPT;
/* Opens path, or the logical devices file when path is absent, with the C
 * stream mode text mode; null when it cannot be opened. blk is not used. */
DUNAX_API FILE *DUNAX_USR_OpenDeviceFile(const char *path, const char *mode, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_USR_CloseDeviceFile(FILE *stream) DUNAX_NOEXCEPT;
/* Reads the next record of the stream into the four 32-byte outputs (any
 * may be absent), as written (case kept); 1 when a record was read, 0 at
 * end of file. Lines that are not records are skipped. */
DUNAX_API int32_t DUNAX_USR_ReadNextDevice(FILE *stream, char *device, char *node, char *service,
                                           char *history) DUNAX_NOEXCEPT;
/* Writes one record line "device node service history"; 1 when written, 0
 * on a write error. */
DUNAX_API int32_t DUNAX_USR_WriteNextDevice(FILE *stream, const char *device, const char *node,
                                            const char *service, const char *history) DUNAX_NOEXCEPT;

/* ---- Client library lifecycle, device connections and transactions -------- */

/* Library start-up for a client program: name (fewer than 32 characters)
 * becomes the service part of the application identity, upper-cased; the
 * node is this machine's node name. Sets up the calling thread, the device
 * table, the message log and the transport. 4001 bad name, 4003 no node
 * name, 4004 device table lock, 4022 thread buffers; the message log's and
 * the transport's own codes when they cannot start. */
DUNAX_API void DUNAX_CLIENT_INIT(const char *name, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Library shut-down: releases the calling thread's buffers (4023), waits the
 * disconnect time, disconnects every device that does not use
 * store-and-forward (4020), closes every connection (4021). */
DUNAX_API void DUNAX_CLIENT_EXIT(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Service kinds of a device's processes, the index into the process,
 * lastHeard and connected fields below. */
enum {
    DUNAX_SVC_DLGP = 0, DUNAX_SVC_HISTORY = 1, DUNAX_SVC_SCANNER = 2, DUNAX_SVC_STORE = 3,
    DUNAX_SVC_FORWARD = 4, DUNAX_SVC_MANAGER = 5
};
enum { DUNAX_MAX_DEVICES = 128 };

/* One logical device in use by this program, as DUNAX_CLIENT_GET_DEVCON
 * hands it out. Character fields are NUL-terminated and NUL-padded. */
typedef struct DUNAX_DEVICE_ENTRY {
    char device[DUNAX_NAME_LEN];      /* logical device name as first given */
    DUNAX_ADDRESS manager;            /* management service on the DLGP's node */
    DUNAX_ADDRESS process[5];         /* DLGP, history DLGP, Scanner, Store, Forward */
    int32_t lastHeard[5];             /* seconds since 1970 of the last message from each */
    int32_t connected[6];             /* 1 while a connection is believed open; [5] manager */
    int32_t registered;               /* 1 after DUNAX_CLIENT_CONNECT */
    int32_t scannerEnabled;           /* 1 when the device uses store-and-forward */
    int32_t noWriteState;             /* -1 not asked, 0 writes allowed, >0 refused */
    DUNAX_MUTEX mutex;                /* the library's own lock: NULL in copies handed out */
} DUNAX_DEVICE_ENTRY;

DUNAX_STATIC_ASSERT(sizeof(DUNAX_MUTEX) == 8, "mutex handle is 8 bytes");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, manager) == 32, "manager address");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, process) == 96, "process addresses");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, lastHeard) == 416, "last heard");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, connected) == 436, "connected");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, registered) == 460, "registered");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, noWriteState) == 468, "no-write state");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_DEVICE_ENTRY, mutex) == 472, "entry mutex");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_DEVICE_ENTRY) == 480, "device entry is 480 bytes");

/* Adds the device to this program's device table, marks it registered and
 * connects its DLGP and history DLGP. 4950 device missing, 4955 not
 * initialised, 4951 table full, 4952 not in the logical devices file, 4953
 * a connection failed. */
DUNAX_API void DUNAX_CLIENT_CONNECT(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sends a DISCONNECT notification to every connected process of the device
 * (sleeping the disconnect time after each), closes the connections and
 * frees the table entry, also when a process could not be disconnected.
 * 4960 device missing, 4961 not initialised, 4962 not in the table, 4963 a
 * process could not be disconnected. */
DUNAX_API void DUNAX_CLIENT_DISCONNECT(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Asks every process of the device (DLGP, history DLGP, and with
 * store-and-forward the Scanner, Store and Forward) to stop, by a SHUT
 * notification; no reply is awaited. 4920 device missing, 4922 not
 * initialised, 4923 table full, 4924 not in the logical devices file, 4925
 * a process could not be reached, 4921 a notification could not be sent. */
DUNAX_API void DUNAX_CLIENT_SHUTDOWN(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Copies the table entry of device (exact name, with case) into *entry and
 * returns entry; null when the device is not in the table (*entry is then
 * all zero with noWriteState -1). */
DUNAX_API DUNAX_DEVICE_ENTRY *DUNAX_CLIENT_GET_DEVCON(const char *device, DUNAX_DEVICE_ENTRY *entry,
                                                      DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sets the milliseconds slept after each disconnect notification (2000
 * after initialisation) and returns it. */
DUNAX_API uint32_t DUNAX_CLIENT_DISCONNECT_TIME(uint32_t milliseconds) DUNAX_NOEXCEPT;
/* Copies the application identity (all zero before initialisation) into
 * *buffer and returns buffer. */
DUNAX_API DUNAX_ADDRESS *DUNAX_USR_GetApplicationID(DUNAX_ADDRESS *buffer) DUNAX_NOEXCEPT;

/* Access types of the tag transactions. */
enum { DUNAX_ACCESS_SYNC = 0, DUNAX_ACCESS_ASYNC = 1, DUNAX_ACCESS_NOREP = 2 };

/* Reads the current values of num_tags tags of a logical device.
 *   access      DUNAX_ACCESS_SYNC (wait for the reply) or DUNAX_ACCESS_ASYNC
 *               (send only; the reply, or with frequency > 0 periodic
 *               replies, go to reply_dest)
 *   priority    1 to 9
 *   timeout     tenths of a second for the whole exchange; 0 = no limit
 *   reply_dest  ASYNC only; absent = this program; an empty node = this node
 *   tag_names   num_tags NUL-terminated names, each as wide as the first
 *               (pad to one length); absent = "-" for every tag
 *   intids      num_tags pairs of the device's own tag identifiers, sent
 *               with ASYNC only; may be absent
 *   tpl         the data template of the values
 * A SYNC GET sets *values (the value block the template describes),
 * *statuses and *timestamps (num_tags entries each) to buffers of the calling
 * thread that stay valid until its next GET; callers never free them. The
 * status block holds the one the device server sent back; when that reports
 * a failure, 4060 is on top and the previous buffers are left as they were.
 * Codes (facility 4): 4040 device missing, 4041 no tags, 4042 priority, 4043
 * access type, 4045 reply destination without service, 4048 no template,
 * 4049-4051 an output missing, 4052 not initialised, 4053 device server not
 * reachable, 4054 device not in the logical devices file, 4055 out of
 * memory, 4056 template cannot be sized, 4057 send failed, 4058 no usable
 * reply (also a silent server after the time-out, and a reply shorter than
 * its request says), 4062 reply without signature, 4064 device table full,
 * 4065 time-out while only other messages arrived. */
DUNAX_API void DUNAX_CLIENT_GET(int32_t access, int32_t priority, int32_t timeout,
                                const DUNAX_ADDRESS *reply_dest, const char *device, int32_t unit,
                                int32_t frequency, int32_t list_id, uint32_t num_tags,
                                const char *tag_names, const int32_t *intids,
                                const DUNAX_TEMPLATE_ITEM *tpl, void **values,
                                DUNAX_TAG_STATUS **statuses, DUNAX_TIMESTAMP **timestamps,
                                DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Writes values to num_tags tags of a logical device's device server.
 *   access      DUNAX_ACCESS_SYNC, DUNAX_ACCESS_ASYNC (the reply goes to
 *               reply_dest, read later with DUNAX_CLIENT_READ or RECEIVE) or
 *               DUNAX_ACCESS_NOREP (no reply at all)
 *   tag_names   required; equal-width names as for DUNAX_CLIENT_GET
 *   intids      sent with ASYNC and NOREP only; may be absent
 *   tpl, values the data template and the value block it describes
 *   optypes     num_tags output types (DUNAX_OPTYPE_*)
 * The first PUT to a device asks the management service of the device
 * server's node whether writes are refused; a node that refuses them fails
 * every PUT to the device with 4125 and nothing is sent. When the question
 * cannot be asked (no management service), writes are allowed. A SYNC PUT
 * sets *statuses and *timestamps (num_tags entries each) to buffers of the
 * calling thread, valid until its next PUT. Codes (facility 4): 4100 device
 * missing, 4101 no tags, 4102 priority, 4103 access type, 4104 table full,
 * 4105 reply destination without service, 4106 no names, 4108 no template,
 * 4109 no values, 4110/4124 an output missing, 4111 no output types, 4112
 * not initialised, 4113 device server not reachable, 4114 device not in the
 * logical devices file, 4115 out of memory, 4116 template cannot be sized,
 * 4117 send failed, 4118 no usable reply, 4120 reply without signature,
 * 4121 the device server's error (its block below), 4123 time-out while
 * only other messages arrived, 4125 the node refuses writes. */
DUNAX_API void DUNAX_CLIENT_PUT(int32_t access, int32_t priority, int32_t timeout,
                                const DUNAX_ADDRESS *reply_dest, const char *device, int32_t unit,
                                int32_t list_id, uint32_t num_tags, const char *tag_names,
                                const int32_t *intids, const DUNAX_TEMPLATE_ITEM *tpl,
                                const void *values, const int32_t *optypes,
                                DUNAX_TAG_STATUS **statuses, DUNAX_TIMESTAMP **timestamps,
                                DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Subscribes to num_tags tags: the device server sends unsolicited data
 * (transaction type DUNAX_TT_UNS) to receiver when values move past their
 * deadbands or at the frequency, until the list is cancelled.
 *   receiver    absent = this program; an empty node = this node
 *   frequency   carried to the device server; a negative one sends the
 *               subscription to the scanner of a store-and-forward device
 *   list_id     names the subscription in its messages and in CANCEL
 *   intids      sent whenever given
 *   deadbands   num_tags DUNAX_DEADBAND records (dunax_server.h)
 * A SYNC DECLARE sets *statuses to num_tags entries in a buffer of the
 * calling thread, valid until its next DECLARE. Codes (facility 4): 4200
 * device missing, 4201 no tags, 4202 priority, 4203 access type, 4205 reply
 * destination without service, 4206 no names, 4208 no template, 4209 no
 * deadbands, 4210 statuses output missing, 4211 not initialised, 4212 not
 * reachable, 4213 not in the logical devices file, 4214 out of memory, 4215
 * template, 4216 send failed, 4217 no usable reply, 4218 time-out while
 * only other messages arrived, 4219 no signature, 4221 the device server's
 * error, 4223 receiver without service, 4224 table full. */
DUNAX_API void DUNAX_CLIENT_DECLARE(int32_t access, int32_t priority, int32_t timeout,
                                    const DUNAX_ADDRESS *reply_dest, const DUNAX_ADDRESS *receiver,
                                    const char *device, int32_t unit, int32_t frequency,
                                    int32_t list_id, uint32_t num_tags, const char *tag_names,
                                    const int32_t *intids, const DUNAX_TEMPLATE_ITEM *tpl,
                                    const void *deadbands, DUNAX_TAG_STATUS **statuses,
                                    DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Waits up to timeout tenths (0: no limit) for the next message on any
 * connection of this program and takes apart an unsolicited data message or
 * the reply to an ASYNC GET, PUT, DECLARE or CANCEL. Devices registered
 * with DUNAX_CLIENT_CONNECT are reconnected first; without any, 4431. The
 * outputs point into buffers of the calling thread (valid until its next
 * READ): *device (32 bytes), the tag names, *intids (NULL when the message
 * carries none), *tpl, *values, *statuses, *timestamps, *optypes (PUT
 * replies), *deadbands (DECLARE replies); parts a message does not carry
 * come back NULL. *trans_type is the message's transaction type, -1 when
 * none was taken apart. A message that does not hold together (a tag count
 * beyond its size, say) is refused with 4415 and the previous buffers stay.
 * The status block holds the message's own; 4421 above it when that reports
 * a failure. Codes (facility 4): 4400, 4401, 4406-4408, 4410, 4420,
 * 4422-4425, 4428 an output missing; 4411 not initialised; 4412 a device
 * could not be reached; 4414 out of memory; 4415 see above; 4417 receive
 * failed; 4418 nothing within the time-out; 4419 no signature; 4426 a
 * message of another type (only when diagnostics are on); 4429, 4430 the
 * peer's address is empty or missing. */
DUNAX_API void DUNAX_CLIENT_READ(int32_t timeout, int32_t *trans_type, char **device, int32_t *unit,
                                 int32_t *list_id, int32_t *num_tags, int32_t *frequency,
                                 char **tag_names, int32_t **intids, DUNAX_TEMPLATE_ITEM **tpl,
                                 void **values, DUNAX_TAG_STATUS **statuses,
                                 DUNAX_TIMESTAMP **timestamps, int32_t **optypes, void **deadbands,
                                 DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* As DUNAX_CLIENT_READ, but reads one message from the registered devices'
 * device servers (the history device server when it is connected), history
 * replies included: *hist_counts (one per tag), *hist_start and *hist_end.
 * Returns the device name buffer. Codes: 4450, 4451, 4456-4458, 4460, 4470,
 * 4472-4475, 4478-4481 an output missing; 4461 not initialised; 4462
 * connect failed; 4464 out of memory; 4465 a message that does not hold
 * together; 4467 nothing read; 4469 no signature; 4471 the message reports
 * a failure; 4476 another transaction type. */
DUNAX_API char *DUNAX_CLIENT_RECEIVE(int32_t timeout, int32_t *trans_type, char **device,
                                     int32_t *unit, int32_t *list_id, int32_t *num_tags,
                                     int32_t *frequency, char **tag_names, int32_t **intids,
                                     DUNAX_TEMPLATE_ITEM **tpl, void **values,
                                     DUNAX_TAG_STATUS **statuses, DUNAX_TIMESTAMP **timestamps,
                                     int32_t **optypes, void **deadbands, int32_t **hist_counts,
                                     DUNAX_TIMESTAMP **hist_start, DUNAX_TIMESTAMP **hist_end,
                                     DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Tell the sender of a received message (its header's message source) that
 * it was accepted (ACK) or rejected (REJECT). 4990 when the notification
 * cannot be sent. */
DUNAX_API void DUNAX_CLIENT_ACKMSG(const DUNAX_MESSAGE *message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_REJECTMSG(const DUNAX_MESSAGE *message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Withdraws tags from the subscription list_id of a device. CANCEL is
 * CANCEL1 with frequency 0; CANCEL2 sends the request on behalf of the task
 * requesting_service (at most 31 characters are used). A SYNC CANCEL sets
 * *statuses to num_tags entries of the calling thread, valid until its next
 * CANCEL. Codes (facility 4): 4300 device missing, 4301 no tags, 4302
 * priority, 4303 access type, 4305 reply destination without service, 4306
 * no names, 4310 statuses output missing, 4311 not initialised, 4312 not
 * reachable, 4313 not in the logical devices file, 4314 out of memory, 4315
 * template, 4316 send failed, 4317 no usable reply, 4318 time-out while only
 * other messages arrived, 4319 no signature, 4321 the device server's
 * error, 4323 table full, 4324 done but the scanner was not reachable. */
DUNAX_API void DUNAX_CLIENT_CANCEL(int32_t access, int32_t priority, int32_t timeout,
                                   const DUNAX_ADDRESS *reply_dest, const char *device, int32_t unit,
                                   int32_t list_id, uint32_t num_tags, const char *tag_names,
                                   const int32_t *intids, DUNAX_TAG_STATUS **statuses,
                                   DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_CANCEL1(int32_t access, int32_t priority, int32_t timeout,
                                    int32_t frequency, const DUNAX_ADDRESS *reply_dest,
                                    const char *device, int32_t unit, int32_t list_id,
                                    uint32_t num_tags, const char *tag_names, const int32_t *intids,
                                    DUNAX_TAG_STATUS **statuses, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_CANCEL2(int32_t access, int32_t priority, int32_t timeout,
                                    int32_t frequency, const DUNAX_ADDRESS *reply_dest,
                                    const char *requesting_service, const char *device,
                                    int32_t unit, int32_t list_id, uint32_t num_tags,
                                    const char *tag_names, const int32_t *intids,
                                    DUNAX_TAG_STATUS **statuses, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Tell a device to stop the periodic GET (STOPGET) or the PUT processing
 * (STOPPUT) of list_id: a notification, never answered. The _AS_TSK forms
 * act for the task requesting_service (at most 31 characters are used).
 * STOPGET codes 4330 device missing, 4331 priority, 4332 not initialised,
 * 4333 not reachable, 4334 not in the logical devices file, 4335 out of
 * memory, 4336 template, 4337 send failed, 4339 table full; STOPPUT the same
 * conditions as 4380 to 4389. */
DUNAX_API void DUNAX_CLIENT_STOPGET(int32_t priority, int32_t timeout, const char *device,
                                    int32_t unit, int32_t list_id, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_STOPPUT(int32_t priority, int32_t timeout, const char *device,
                                    int32_t unit, int32_t list_id, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_STOPGET_AS_TSK(int32_t priority, int32_t timeout,
                                           const char *requesting_service, const char *device,
                                           int32_t unit, int32_t list_id, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_STOPPUT_AS_TSK(int32_t priority, int32_t timeout,
                                           const char *requesting_service, const char *device,
                                           int32_t unit, int32_t list_id, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Asks the device's history device server for stored values of num_tags
 * tags: per tag at most counts[i] values between start[i] and end[i]. A
 * SYNC request overwrites counts, start and end with what the reply reports
 * per tag and sets *values (all values, tag by tag, laid out by tpl scaled
 * to the counts), *statuses and *timestamps (one per value) to buffers of
 * the calling thread, valid until its next GETHIST. A refused or failing
 * reply leaves counts, start, end and the buffers as they were. Codes
 * (facility 4): 4340 device missing, 4342 priority, 4343 access type, 4345
 * reply destination without service, 4346 no names, 4348 no template,
 * 4349-4351 an output missing, 4352 not initialised, 4353 no history device
 * server or not reachable, 4354 not in the logical devices file, 4355 out of
 * memory, 4356 template, 4357 send failed, 4358 no usable reply, 4360 the
 * history server's error, 4362 no signature, 4364 table full, 4365
 * time-out while only other messages arrived, 4366-4368 counts, start or
 * end times missing, 4369 the template cannot be scaled to the counts. */
DUNAX_API void DUNAX_CLIENT_GETHIST(int32_t access, int32_t priority, int32_t timeout,
                                    const DUNAX_ADDRESS *reply_dest, const char *device,
                                    int32_t unit, uint32_t num_tags, const char *tag_names,
                                    const int32_t *intids, const DUNAX_TEMPLATE_ITEM *tpl,
                                    int32_t *counts, DUNAX_TIMESTAMP *start, DUNAX_TIMESTAMP *end,
                                    void **values, DUNAX_TAG_STATUS **statuses,
                                    DUNAX_TIMESTAMP **timestamps, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Sleeps the given number of seconds / milliseconds. */
DUNAX_API void DUNAX_CLIENT_SLEEP(uint32_t seconds) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_MSLEEP(uint32_t milliseconds) DUNAX_NOEXCEPT;
/* The text "V12.0". */
DUNAX_API const char *DUNAX_CLIENT_VERSION(void) DUNAX_NOEXCEPT;
/* Maps a historian status value: -1 for -32768, -6 outside -72..0, else the
 * fixed table of that range. */
DUNAX_API int32_t DUNAX_CLIENT_DBST(const int32_t *status) DUNAX_NOEXCEPT;
/* Upper-cases text in place and returns it. */
DUNAX_API char *DUNAX_STRUPR(char *text) DUNAX_NOEXCEPT;

/* ---- Tag templates -------------------------------------------------------- */

/* The template item that covers tag `index` (from 0) of a tag template; a
 * scalar member of count k covers k tags, a STRUCT member one. NULL with
 * (8, 8028) when the template is absent, (8, 8022) when a structure of it
 * cannot be sized, (8, 8023) when the index is beyond its tags. */
DUNAX_API const DUNAX_TEMPLATE_ITEM *DUNAX_CLIENT_TEMPLATE(const DUNAX_TEMPLATE_ITEM *tagTemplate,
                                                           int32_t index, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The value of tag `index` inside `values`, laid out by *tagTemplate. NULL
 * with (8, 8028) when the values or the template are absent; otherwise as
 * DUNAX_CLIENT_TEMPLATE. */
DUNAX_API void *DUNAX_CLIENT_VALUE(void *values, int32_t index,
                                   const DUNAX_TEMPLATE_ITEM **tagTemplate, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;


/* ---- Looking after a device: PING, scanner switch, generic messages -------- */

/* Checks, at most once per `interval` seconds in the calling thread, that
 * the device's device server (and with store-and-forward its Scanner, Store
 * and Forward) can be reached, and sends each a PING notification unless it
 * was heard from within the interval. No reply is awaited. Codes: 4941
 * called again within the interval (nothing happens), 4930 device missing,
 * 4931 not initialised, 4932 table full, 4933 not in the logical devices
 * file, 4934 memory, 4936 a send failed, and last 4939 (device server
 * failed), 4938 (it and a store-and-forward process failed) or 4940 (only
 * a store-and-forward process failed). */
DUNAX_API void DUNAX_CLIENT_PING(uint32_t interval, const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Switches this program's routing of the device to its Scanner on or off
 * (the device is added to the table when needed). 4970/4980 device missing,
 * 4972/4982 table full, 4973/4983 not in the logical devices file. */
DUNAX_API void DUNAX_CLIENT_SCANNER_ENABLE(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_CLIENT_SCANNER_DISABLE(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sends the data block that tpl describes to the device's device server (or
 * its Scanner) as a MSG notification. SYNC with both reply outputs waits
 * for the reply and points *reply_data at its data (the thread's receive
 * buffer, valid until its next receive). Codes 4860 to 4876. */
DUNAX_API void DUNAX_CLIENT_SEND_MESSAGE(int32_t access, int32_t priority, int32_t timeout,
                                         const DUNAX_ADDRESS *reply_dest, const char *device,
                                         const DUNAX_TEMPLATE_ITEM *tpl, const void *data,
                                         void **reply_data, int32_t *reply_length,
                                         DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The major version the management service of node announced on this
 * program's open connection to it, or -1 (no connection is opened). */
DUNAX_API int32_t DUNAX_CLIENT_GetDeviceVersion(const char *node, int32_t *version) DUNAX_NOEXCEPT;
/* Start, stop and status of a device through the management service:
 * DUNAX_CLIENT_START_DEVICE and the rest in dunax_mgmt.h. */

DUNAX_END_DECLS

#endif /* DUNAX_CLIENT_H */
