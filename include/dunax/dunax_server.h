/*
 * dunax — server family: status blocks, message building and parsing,
 * the transport, and the device-server runtime.
 */
#ifndef DUNAX_SERVER_H
#define DUNAX_SERVER_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Status blocks ------------------------------------------------------ */

/* Clears the block: all 20 integers -1. */
DUNAX_API void DUNAX_SERVER_INITBLK(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Pushes (facility, code) as the newest entry. Returns 0, or 5001 when the
 * block is already full (the block is then unchanged). */
DUNAX_API int32_t DUNAX_SERVER_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Per-thread context ---------------------------------------------------- */

/* DUNAX_SERVER_INIT_THREAD and DUNAX_SERVER_EXIT_THREAD are declared with
 * the server runtime below. INIT_THREAD sets up (or resets) the calling
 * thread's blocks of the error system, the transport, the client runtime
 * and the server message interface, in that order; a block that cannot be
 * allocated pushes (5, 5004), (8, 3006), (8, 4024) or (8, 8030) and the
 * layers above it are left alone. Threads that never call it get their own
 * blocks on first use, freed when the thread ends. EXIT_THREAD frees every
 * buffer of the calling thread's blocks and the blocks. */

/* ---- Clocks, time texts and directories -------------------------------------- */

/* The current time; returns ts (null for an absent ts). */
DUNAX_API DUNAX_TIMESTAMP *DUNAX_SERVER_GETTIME(DUNAX_TIMESTAMP *ts) DUNAX_NOEXCEPT;
/* The tenths-of-a-second clock: the 32-bit millisecond clock / 100. */
DUNAX_API uint32_t DUNAX_SERVER_GETTIME_100MSEC(void) DUNAX_NOEXCEPT;
/* "JAN" .. "DEC" for 1..12; "???" for any other month. */
DUNAX_API const char *DUNAX_SERVER_GetMonthString(int32_t month) DUNAX_NOEXCEPT;
/* Fills the record from DUNAXROOTQ, DUNAXROOT, DUNAXDEF, DUNAXLOG, DUNAXIO,
 * DUNAXDATAROOT, DUNAXDATAROOTQ, DUNAXCODEDATA and DUNAXIODATA; each set
 * value ends with '/', an unset one (or one too long for its field) leaves
 * its field empty. */
DUNAX_API void DUNAX_SERVER_ENVIRONMENT(DUNAX_DIRECTORIES *dirs) DUNAX_NOEXCEPT;

/* ---- Message header and generic messages ------------------------------------ */

/* Header fields of a message; 0 or null for an absent message. Addresses
 * point into the message. */
DUNAX_API int32_t DUNAX_SERVER_MSGTYPE(const DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_SERVER_TRANSTYPE(const DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API uint32_t DUNAX_SERVER_TRANSNUM(const DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API uint32_t DUNAX_SERVER_MSGSIZE(const DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_SERVER_PRIORITY(const DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_ADDRESS *DUNAX_SERVER_REQSRC(DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_ADDRESS *DUNAX_SERVER_REPDEST(DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_ADDRESS *DUNAX_SERVER_MSGSRC(DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_ADDRESS *DUNAX_SERVER_MSGDEST(DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;
/* Header setters (the 32-byte node and 32-byte service are copied); they do
 * nothing for an absent message or address. */
DUNAX_API void DUNAX_SERVER_SET_MSGSRC(DUNAX_MESSAGE *msg, const DUNAX_ADDRESS *addr) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_SET_MSGDEST(DUNAX_MESSAGE *msg, const DUNAX_ADDRESS *addr) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_SET_REPDEST(DUNAX_MESSAGE *msg, const DUNAX_ADDRESS *addr) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_SET_TRANSNUM(DUNAX_MESSAGE *msg, uint32_t transNum) DUNAX_NOEXCEPT;
/* A new transaction number: the 32-bit millisecond clock. */
DUNAX_API uint32_t DUNAX_SERVER_GENERATE_TRANSNUM(void) DUNAX_NOEXCEPT;
/* Builds a notification (transaction type MSG) from this server to dest
 * carrying length bytes of data: template (7, 0, 1, 1) (3, 0, length, 1),
 * data at offset 316. The message is the thread's (valid until its next
 * BLD_MSG, which frees it first, even when it then fails). (8, 8057)
 * missing argument or length 0 or too large, (8, 8058) not a server,
 * (8, 8059) out of memory. */
DUNAX_API void DUNAX_SERVER_BLD_MSG(int32_t priority, const DUNAX_ADDRESS *dest, uint32_t length,
                                    const void *data, DUNAX_MESSAGE **msg, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes any message's data block as plain bytes: its priority, a copy of
 * its msgSrc, the data length and a pointer to the data inside the message.
 * (8, 8060) for an absent argument or a message whose msgSize is smaller
 * than its header and template. */
DUNAX_API void DUNAX_SERVER_PARSE_MSG(DUNAX_MESSAGE *msg, int32_t *priority, DUNAX_ADDRESS *src,
                                      uint32_t *length, void **data, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Templates, data types, byte order and GET bodies ------------------------ */

/* Sizes a data template: returns the number of items it occupies (item 0 to
 * the end of its last member) and stores the data size in *dataSize, or
 * returns 0xFFFFFFFF with (7, 7180) template missing or an ASCII member of
 * length 0 or less, (7, 7181) a structure that is not one or has no members
 * (or a negative count, nests too deeply, or describes more than 32 bits of
 * data), (7, 7182) a member of type outside 1 to 7 or a negative count.
 * With no status block it returns 0xFFFFFFFF and touches nothing. */
DUNAX_API uint32_t DUNAX_DCONV_SIZE(const DUNAX_TEMPLATE_ITEM *tpl, uint32_t *dataSize,
                                    DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The data size in bytes of a template; 0 with (8, 8021) over the cause. */
DUNAX_API uint32_t DUNAX_SERVER_DSIZE(const DUNAX_TEMPLATE_ITEM *tpl, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The items of a template counted one nesting level deep (a STRUCT member
 * counts its own item and its direct items); 0 with (8, 8075) when item 0 is
 * not a STRUCT of at least one member. */
DUNAX_API uint32_t DUNAX_SERVER_TEMPLATE_SIZE(const DUNAX_TEMPLATE_ITEM *tpl, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Takes a GET request apart. Every out argument may be absent; the pointers
 * point into the message (device: 32 bytes; intids: numTags pairs, NULL when
 * intidFlag is 0; tagNames: numTags names of one width). Fails with (8, 8016)
 * when msg is missing or not a GET request, or (8, 8015) over the cause when
 * its body does not hold together; a failed parse writes no out argument. */
DUNAX_API void DUNAX_SERVER_PARSE_GETREQ(const DUNAX_MESSAGE *msg, int32_t *intidFlag,
                                         int32_t *accessType, int32_t *listId,
                                         const char **device, int32_t *unit, int32_t *numTags,
                                         int32_t *frequency,
                                         const DUNAX_TEMPLATE_ITEM **tagTemplate,
                                         const int32_t **intids, const char **tagNames,
                                         DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds the reply to a GET request in the calling thread's GET reply slot,
 * copying replyStatus (80 bytes), the values (the data size of the tag
 * template), numTags tag statuses and numTags timestamps; an ASYNC reply also
 * echoes the tag template, the identifiers and the names. *reply receives the
 * slot: the new reply, the previous one when building failed before
 * allocating ((8, 8019) over the cause), or NULL after (8, 8020). The reply
 * stays valid until the thread's next GET reply build or its exit. The
 * arrays may point into the previous reply; when they are its own values,
 * tag statuses and timestamps (written there in place by the caller) and
 * the new reply has its layout, the new reply is made in it again, with the
 * same bytes a new reply would have, and *reply is the same pointer. */
DUNAX_API void DUNAX_SERVER_BLD_GETREPLY(const DUNAX_MESSAGE *request,
                                         const DUNAX_ERRBLK *replyStatus, const void *values,
                                         const DUNAX_TAG_STATUS *tagStatus,
                                         const DUNAX_TIMESTAMP *timestamps,
                                         DUNAX_MESSAGE **reply, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a GET reply apart. replyStatus, device, values and tagNames point
 * into the message; tagStatus, timestamps and intids point at copies in the
 * calling thread that live until its next GET reply parse. tagTemplate,
 * intids and tagNames are NULL unless the reply is ASYNC (intids also needs
 * intidFlag). Fails with (8, 8018) when msg is missing or not a GET reply,
 * (8, 8017) over the cause when its body does not hold together, (8, 8006)
 * when the copies cannot be made; a failed parse writes no out argument. */
DUNAX_API void DUNAX_SERVER_PARSE_GETREP(const DUNAX_MESSAGE *msg, const DUNAX_ERRBLK **replyStatus,
                                         int32_t *intidFlag, int32_t *accessType, int32_t *listId,
                                         const char **device, int32_t *unit, int32_t *numTags,
                                         int32_t *frequency,
                                         const DUNAX_TEMPLATE_ITEM **tagTemplate,
                                         const int32_t **intids, const char **tagNames,
                                         const void **values, const DUNAX_TAG_STATUS **tagStatus,
                                         const DUNAX_TIMESTAMP **timestamps, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Deadband kinds and one deadband record of a DECLARE (8 bytes per tag). */
enum { DUNAX_DEADBAND_ABS = 1, DUNAX_DEADBAND_REL = 2 };
typedef struct DUNAX_DEADBAND {
    int32_t dbType;
    float dbValue;
} DUNAX_DEADBAND;
DUNAX_STATIC_ASSERT(sizeof(DUNAX_DEADBAND) == 8, "deadband record is 8 bytes");

/* ---- Field accessors ---------------------------------------------------------- */

/* One tag's element, taken from a message or from a bare array: give exactly
 * one of the two ((8, 8027) both, (8, 8028) neither). From a message, the
 * message is parsed with its own parser and the index checked against its
 * tag count ((8, 8023): a kind the accessor does not take, an index not below
 * numTags, or a body that cannot be read; TAG and TAGS report the last with
 * (8, 8022)); from an array nothing is checked. Tags count from 0; a scalar
 * member of count k covers k tags, a STRUCT member one. Pointers point into
 * the message or the array, and may be unaligned in a message. NULL when
 * the message carries no such array (identifiers without intidFlag).
 * Messages taken: TAG, TAGS: requests GET, GETHIST, PUT, DECL, CANC and
 * replies GET, PUT, DECL, CANC, UNS; INTID: the same but UNS; DEADBAND: DECL;
 * TEMPLATE: requests GET, GETHIST, PUT, DECL, replies GET, PUT, DECL; VALUE:
 * PUT request, GET and PUT replies; OPTYPE: PUT; STATUS: replies GET, PUT,
 * DECL, CANC; TIMESTAMP: replies GET, PUT. A reply without a tag template
 * (not ASYNC) does not describe its values: TEMPLATE and VALUE refuse it
 * with (8, 8023); give the values and the requester's template instead. */
DUNAX_API char *DUNAX_SERVER_TAG(DUNAX_MESSAGE *msg, char *names, int32_t index, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Fills out[0..count-1] with the names of the first count tags; count may
 * not exceed numTags. */
DUNAX_API void DUNAX_SERVER_TAGS(DUNAX_MESSAGE *msg, char *names, int32_t count, char **out,
                                 DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The tag's pair {intid1, intid2}. */
DUNAX_API int32_t *DUNAX_SERVER_INTID(DUNAX_MESSAGE *msg, int32_t *intids, int32_t index,
                                      DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The tag's 8-byte deadband record {dbType (LONG), dbValue (REAL)};
 * deadbands (array mode) is an array of such records. */
DUNAX_API DUNAX_DEADBAND *DUNAX_SERVER_DEADBAND(DUNAX_MESSAGE *msg, void *deadbands, int32_t index,
                                                DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The item of the tag template that covers the tag; (8, 8022) when a STRUCT
 * member cannot be sized. */
DUNAX_API const DUNAX_TEMPLATE_ITEM *DUNAX_SERVER_TEMPLATE(DUNAX_MESSAGE *msg,
                                                           const DUNAX_TEMPLATE_ITEM *tagTemplate,
                                                           int32_t index, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The tag's value. From a message, *tagTemplate receives the covering item;
 * with values, *tagTemplate supplies the tag template. */
DUNAX_API void *DUNAX_SERVER_VALUE(DUNAX_MESSAGE *msg, void *values, int32_t index,
                                   const DUNAX_TEMPLATE_ITEM **tagTemplate, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API int32_t *DUNAX_SERVER_OPTYPE(DUNAX_MESSAGE *msg, int32_t *optypes, int32_t index,
                                       DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_TAG_STATUS *DUNAX_SERVER_STATUS(DUNAX_MESSAGE *msg, DUNAX_TAG_STATUS *tagStatus,
                                                int32_t index, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_TIMESTAMP *DUNAX_SERVER_TIMESTAMP(DUNAX_MESSAGE *msg, DUNAX_TIMESTAMP *timestamps,
                                                  int32_t index, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Message-only accessors: (8, 8028) without a message, (8, 8023) for a kind
 * not taken. DEVICE: requests and replies GET, GETHIST, PUT, DECL, CANC.
 * RECEIVER: DECL request (the address as the peer sent it: its parts need
 * not end with a NUL inside their 32 bytes). FREQUENCY (0 on failure): requests GET, DECL,
 * replies GET, DECL, UNS. SET_FREQUENCY: GET request and reply only, other
 * messages are left alone. SET_LISTID: requests GET, PUT, DECL, CANC,
 * replies GET, PUT, DECL, CANC, UNS. */
DUNAX_API char *DUNAX_SERVER_DEVICE(DUNAX_MESSAGE *msg, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API DUNAX_ADDRESS *DUNAX_SERVER_RECEIVER(DUNAX_MESSAGE *msg, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_SERVER_FREQUENCY(DUNAX_MESSAGE *msg, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_SET_FREQUENCY(DUNAX_MESSAGE *msg, int32_t frequency) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_SET_LISTID(DUNAX_MESSAGE *msg, int32_t listId, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Tag-template accessors (tags counted as above). DATATYPE: the tag's type
 * (1-7) and in *length the item's length (a scalar) or one instance's data
 * size (a STRUCT); -1 on failure with (8, 8029) over the cause: (8, 8009)
 * index beyond the tags, (8, 8010) no members, (8, 8012) no length output,
 * (8, 8013) no template, (8, 8014) a STRUCT that cannot be sized; or alone
 * for a type outside 1-7. DEVICE_DATATYPE: the tag's dtype, the same codes
 * but 8012. */
DUNAX_API int32_t DUNAX_SERVER_DATATYPE(const DUNAX_TEMPLATE_ITEM *tagTemplate, int32_t index,
                                        int32_t *length, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_SERVER_DEVICE_DATATYPE(const DUNAX_TEMPLATE_ITEM *tagTemplate, int32_t index,
                                               DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* One entry per tag: the type (-1 outside 1-7) and length as DATATYPE gives
 * them. (8, 8062) no lengths, (8, 8063) no template, (8, 8064) no types,
 * (8, 8065) no members, (8, 8066) a STRUCT that cannot be sized. */
DUNAX_API void DUNAX_SERVER_DATATYPES(const DUNAX_TEMPLATE_ITEM *tagTemplate, int32_t *types,
                                      int32_t *lengths, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* One dtype per tag. (8, 8067) no template, (8, 8068) no array, (8, 8069) no
 * members, (8, 8070) a STRUCT that cannot be sized. */
DUNAX_API void DUNAX_SERVER_DEVICE_DATATYPES(const DUNAX_TEMPLATE_ITEM *tagTemplate, int32_t *dtypes,
                                             DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Per tag its STRUCT item, or NULL for a scalar tag; returns the number of
 * STRUCT tags. (8, 8105) no template, (8, 8106) no array, (8, 8065),
 * (8, 8066) as DATATYPES. */
DUNAX_API int32_t DUNAX_SERVER_STRUCTURES(const DUNAX_TEMPLATE_ITEM *tagTemplate,
                                          const DUNAX_TEMPLATE_ITEM **items, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* ---- PUT bodies ---------------------------------------------------------------- */

/* Output types of a PUT, one LONG per tag. */
enum {
    DUNAX_OPTYPE_GOOD = 0, DUNAX_OPTYPE_NAN = 1, DUNAX_OPTYPE_NO_OUT = 2, DUNAX_OPTYPE_SUSPECT = 3,
    DUNAX_OPTYPE_POSINF = 4, DUNAX_OPTYPE_NEGINF = 5, DUNAX_OPTYPE_BAD = 6
};

/* Takes a PUT request apart. Every out argument may be absent. device,
 * tagTemplate, values and tagNames point into the message (device is a
 * 32-byte field, not necessarily NUL-terminated); optypes and intids point at
 * copies in the calling thread that live until its next PUT request parse
 * (intids NULL when intidFlag is 0). Fails with (8, 8016) when msg is missing
 * or not a PUT request, (8, 8015) over the cause when its body does not hold
 * together, (8, 8006) when the copies cannot be made; a failed parse writes
 * no out argument and leaves the thread's previous copies alone. */
DUNAX_API void DUNAX_SERVER_PARSE_PUTREQ(const DUNAX_MESSAGE *msg, int32_t *intidFlag, int32_t *accessType,
                                         int32_t *listId, const char **device, int32_t *unit, int32_t *numTags,
                                         const DUNAX_TEMPLATE_ITEM **tagTemplate, const void **values,
                                         const int32_t **optypes, const int32_t **intids,
                                         const char **tagNames, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds the reply to a PUT request in the calling thread's PUT reply slot,
 * copying replyStatus (80 bytes), numTags tag statuses and numTags
 * timestamps; an ASYNC reply also echoes the request's tag template,
 * values, identifiers, names and output types. *reply receives the slot as
 * DUNAX_SERVER_BLD_GETREPLY describes ((8, 8019), (8, 8020)). */
DUNAX_API void DUNAX_SERVER_BLD_PUTREPLY(const DUNAX_MESSAGE *request, const DUNAX_ERRBLK *replyStatus,
                                         const DUNAX_TAG_STATUS *tagStatus, const DUNAX_TIMESTAMP *timestamps,
                                         DUNAX_MESSAGE **reply, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a PUT reply apart. Note the order: listId comes before accessType.
 * replyStatus, device, tagTemplate, values and tagNames point into the
 * message; tagStatus, timestamps, intids and optypes point at copies in the
 * calling thread that live until its next PUT reply parse. tagTemplate,
 * values, intids, tagNames and optypes are NULL unless the reply is ASYNC
 * (intids also needs intidFlag). (8, 8018) missing or not a PUT reply,
 * (8, 8017) over the cause when the body does not hold together, (8, 8006)
 * out of memory; a failed parse writes no out argument. */
DUNAX_API void DUNAX_SERVER_PARSE_PUTREP(const DUNAX_MESSAGE *msg, const DUNAX_ERRBLK **replyStatus,
                                         int32_t *intidFlag, int32_t *listId, int32_t *accessType,
                                         const char **device, int32_t *unit, int32_t *numTags,
                                         const DUNAX_TEMPLATE_ITEM **tagTemplate, const int32_t **intids,
                                         const char **tagNames, const void **values,
                                         const DUNAX_TAG_STATUS **tagStatus, const DUNAX_TIMESTAMP **timestamps,
                                         const int32_t **optypes, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- DECLARE, unsolicited data and CANCEL bodies -------------------------------- */

/* Takes a DECLARE request apart. Every pointer points into the message:
 * device (32 bytes, not necessarily NUL-terminated), the tag template,
 * numTags deadbands, the receiver address (64 bytes; its parts need not end
 * with a NUL inside their 32 bytes), the identifiers (NULL when intidFlag is
 * 0) and the names. (8, 8016) missing or not a DECLARE request, (8, 8015)
 * over the cause when its body does not hold together. */
DUNAX_API void DUNAX_SERVER_PARSE_DECLREQ(const DUNAX_MESSAGE *msg, int32_t *intidFlag, int32_t *accessType,
                                          int32_t *listId, const char **device, int32_t *unit, int32_t *numTags,
                                          int32_t *frequency, const DUNAX_TEMPLATE_ITEM **tagTemplate,
                                          const DUNAX_DEADBAND **deadbands, const DUNAX_ADDRESS **receiver,
                                          const int32_t **intids, const char **tagNames, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds the reply to a DECLARE request in the thread's DECLARE reply slot
 * from replyStatus and numTags tag statuses; an ASYNC reply also echoes the
 * tag template, identifiers, names and deadbands. Slot rule and codes as
 * DUNAX_SERVER_BLD_GETREPLY. */
DUNAX_API void DUNAX_SERVER_BLD_DECLREPLY(const DUNAX_MESSAGE *request, const DUNAX_ERRBLK *replyStatus,
                                          const DUNAX_TAG_STATUS *tagStatus, DUNAX_MESSAGE **reply,
                                          DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a DECLARE reply apart. tagStatus and intids point into the message;
 * deadbands points at a copy in the thread that lives until its next
 * DECLARE reply parse. tagTemplate, intids, tagNames and deadbands are NULL
 * unless the reply is ASYNC. (8, 8018), (8, 8017), (8, 8006). */
DUNAX_API void DUNAX_SERVER_PARSE_DECLREP(const DUNAX_MESSAGE *msg, const DUNAX_ERRBLK **replyStatus,
                                          int32_t *intidFlag, int32_t *accessType, int32_t *listId,
                                          const char **device, int32_t *unit, int32_t *numTags, int32_t *frequency,
                                          const DUNAX_TEMPLATE_ITEM **tagTemplate, const int32_t **intids,
                                          const char **tagNames, const DUNAX_TAG_STATUS **tagStatus,
                                          const DUNAX_DEADBAND **deadbands, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds an unsolicited data message (laid out as an ASYNC GET reply, with a
 * cleared replyStatus, accessType 1, intidFlag 1 exactly when intids is
 * given, a fresh transaction number) in the thread's slot for it. It goes to
 * replyDest from servers of kind 1 and 4, else to msgDest; at most 31
 * characters of each address part and of device are taken. Slot rule and
 * codes as DUNAX_SERVER_BLD_GETREPLY ((8, 8003) when the tag template does
 * not describe numTags tags). */
DUNAX_API void DUNAX_SERVER_BLD_UNSREPLY(const DUNAX_ADDRESS *msgSrc, const DUNAX_ADDRESS *msgDest,
                                         const DUNAX_ADDRESS *reqSrc, const DUNAX_ADDRESS *replyDest,
                                         const char *device, int32_t unit, int32_t listId, int32_t frequency,
                                         int32_t numTags, const char *tagNames, const int32_t *intids,
                                         const DUNAX_TEMPLATE_ITEM *tagTemplate, const void *values,
                                         const DUNAX_TAG_STATUS *tagStatus, const DUNAX_TIMESTAMP *timestamps,
                                         DUNAX_MESSAGE **message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes an unsolicited data message apart. tagStatus, timestamps and
 * intids point at copies in the thread that live until its next UNS parse;
 * the rest points into the message. (8, 8018) missing or not UNS, (8, 8017)
 * over the cause when the body does not hold together (a tag count beyond
 * what the message holds included), (8, 8006); a failed parse writes no out
 * argument and leaves the previous copies alone. */
DUNAX_API void DUNAX_SERVER_PARSE_UNSREP(const DUNAX_MESSAGE *msg, const DUNAX_ERRBLK **replyStatus,
                                         int32_t *intidFlag, int32_t *accessType, int32_t *listId,
                                         const char **device, int32_t *unit, int32_t *numTags, int32_t *frequency,
                                         const DUNAX_TEMPLATE_ITEM **tagTemplate, const int32_t **intids,
                                         const char **tagNames, const void **values,
                                         const DUNAX_TAG_STATUS **tagStatus, const DUNAX_TIMESTAMP **timestamps,
                                         DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a CANCEL request apart; every pointer points into the message
 * (intids NULL when intidFlag is 0). (8, 8016), (8, 8015). */
DUNAX_API void DUNAX_SERVER_PARSE_CANCREQ(const DUNAX_MESSAGE *msg, int32_t *intidFlag, int32_t *accessType,
                                          int32_t *listId, const char **device, int32_t *unit, int32_t *numTags,
                                          const int32_t **intids, const char **tagNames, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds the reply to a CANCEL request in the thread's CANCEL reply slot
 * from replyStatus and numTags tag statuses; an ASYNC reply also echoes the
 * identifiers and names. Slot rule and codes as DUNAX_SERVER_BLD_GETREPLY. */
DUNAX_API void DUNAX_SERVER_BLD_CANCREPLY(const DUNAX_MESSAGE *request, const DUNAX_ERRBLK *replyStatus,
                                          const DUNAX_TAG_STATUS *tagStatus, DUNAX_MESSAGE **reply,
                                          DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a CANCEL reply apart; nothing is copied. intids and tagNames are
 * NULL unless the reply is ASYNC. (8, 8018), (8, 8017). */
DUNAX_API void DUNAX_SERVER_PARSE_CANCREP(const DUNAX_MESSAGE *msg, const DUNAX_ERRBLK **replyStatus,
                                          int32_t *intidFlag, int32_t *accessType, int32_t *listId,
                                          const char **device, int32_t *unit, int32_t *numTags,
                                          const int32_t **intids, const char **tagNames,
                                          const DUNAX_TAG_STATUS **tagStatus, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- History bodies ------------------------------------------------------------ */

/* Takes a history request apart; every pointer points into the message
 * (intids NULL when intidFlag is 0; valueCounts, startTimes and endTimes
 * numTags each). (8, 8016) missing or not a history request, (8, 8015) over
 * the cause when its body does not hold together. */
DUNAX_API void DUNAX_SERVER_PARSE_GETHISTREQ(const DUNAX_MESSAGE *msg, int32_t *intidFlag, int32_t *accessType,
                                             const char **device, int32_t *unit, int32_t *numTags,
                                             const DUNAX_TEMPLATE_ITEM **tagTemplate, const int32_t **intids,
                                             const char **tagNames, const int32_t **valueCounts,
                                             const DUNAX_TIMESTAMP **startTimes, const DUNAX_TIMESTAMP **endTimes,
                                             DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds the reply to a history request in the thread's history reply
 * slot. valueCounts holds the number of values delivered per tag (N in
 * all); values are every value of every tag as the request's tag template
 * scaled to those counts describes them (a scalar member's tags one after
 * the other, all values of a tag together), with N tag statuses and N
 * timestamps. An ASYNC reply also carries the scaled template, the
 * identifiers and the names. Slot rule as DUNAX_SERVER_BLD_GETREPLY;
 * (8, 8045) over (8, 8046) when the counts do not fit the template (a
 * negative count included). */
DUNAX_API void DUNAX_SERVER_BLD_GETHISTREPLY(const DUNAX_MESSAGE *request, const DUNAX_ERRBLK *replyStatus,
                                             const void *values, const DUNAX_TAG_STATUS *tagStatus,
                                             const DUNAX_TIMESTAMP *timestamps, const int32_t *valueCounts,
                                             const DUNAX_TIMESTAMP *startTimes, const DUNAX_TIMESTAMP *endTimes,
                                             DUNAX_MESSAGE **reply, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a history reply apart. valueCounts, startTimes, endTimes,
 * tagStatus, timestamps and intids point at copies in the thread that live
 * until its next history reply parse; the rest points into the message.
 * tagTemplate (the scaled one), intids and tagNames are NULL unless the
 * reply is ASYNC. (8, 8018), (8, 8017) over the cause when the body does not
 * hold together (a negative count, or more values than it holds, included),
 * (8, 8006); a failed parse writes no out argument. */
DUNAX_API void DUNAX_SERVER_PARSE_GETHISTREP(const DUNAX_MESSAGE *msg, const DUNAX_ERRBLK **replyStatus,
                                             int32_t *intidFlag, int32_t *accessType, const char **device,
                                             int32_t *unit, int32_t *numTags,
                                             const DUNAX_TEMPLATE_ITEM **tagTemplate, const int32_t **intids,
                                             const char **tagNames, const int32_t **valueCounts,
                                             const DUNAX_TIMESTAMP **startTimes, const DUNAX_TIMESTAMP **endTimes,
                                             const void **values, const DUNAX_TAG_STATUS **tagStatus,
                                             const DUNAX_TIMESTAMP **timestamps, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Template messages, stop and server-status bodies ---------------------------- */

/* A device server's status as the server-status notification carries it.
 * A name of 32 characters fills its field without a NUL; readers bound
 * every name by its 32 bytes. */
typedef struct DUNAX_UADEVICE_STATUS {
    char firstName[32];
    char secondName[32];
    int32_t status;
} DUNAX_UADEVICE_STATUS;
DUNAX_STATIC_ASSERT(sizeof(DUNAX_UADEVICE_STATUS) == 68, "server status record is 68 bytes");

/* Builds a notification (transaction type MSG) from this server to dest
 * whose template is (STRUCT, 1, 1) followed by the sender's template tpl
 * (whose item 0 is taken with a count of 1) and whose data is the bytes tpl
 * describes, copied from data. The message is the thread's (valid until its
 * next BLD_TPL_MSG) and *msg receives it. (8, 8003) over the cause when tpl
 * cannot be sized, (8, 8057) dest, msg or data missing, (8, 8005) and
 * (8, 8019) the message cannot be sized, (8, 8020) out of memory (the slot
 * is then empty). */
DUNAX_API void DUNAX_SERVER_BLD_TPL_MSG(int32_t priority, const DUNAX_ADDRESS *dest,
                                        const DUNAX_TEMPLATE_ITEM *tpl, const void *data, DUNAX_MESSAGE **msg,
                                        DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Takes a template message apart: its priority, a copy of msgSrc, the
 * sender's template (the items after the wrapping one, at offset 304), the
 * data length and a pointer to the data inside the message. The types are
 * not checked. (8, 8060) an argument missing, or a message whose template
 * area holds no sender's template or does not fit msgSize; (8, 8061) this
 * program has no server name. */
DUNAX_API void DUNAX_SERVER_PARSE_TPL_MSG(const DUNAX_MESSAGE *msg, int32_t *priority, DUNAX_ADDRESS *src,
                                          const DUNAX_TEMPLATE_ITEM **tpl, uint32_t *length, const void **data,
                                          DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Take a STOPGET / STOPPUT notification apart: listId, a pointer to the
 * 32-byte device field inside the message (not necessarily NUL-terminated)
 * and unit. (8, 8016) missing or of another kind, (8, 8015) a body shorter
 * than 40 bytes; nothing is written on failure. */
DUNAX_API void DUNAX_SERVER_PARSE_STOPGETREQ(const DUNAX_MESSAGE *msg, int32_t *listId, const char **device,
                                             int32_t *unit, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_PARSE_STOPPUTREQ(const DUNAX_MESSAGE *msg, int32_t *listId, const char **device,
                                             int32_t *unit, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds a server-status notification (408 bytes, transaction type 35)
 * from own to dest carrying the record. *msg must be NULL or a message an
 * earlier call of this function or of BLD_UADEVICESTATUSREPLY put there:
 * it is freed first and *msg receives the new one, which belongs to the
 * caller's pointer until it is passed in again. (4, 4083) out of memory,
 * (4, 4084) an argument missing. */
DUNAX_API void DUNAX_SERVER_BLD_UADEVICE_STATUS(DUNAX_MESSAGE **msg, const DUNAX_ADDRESS *own,
                                                const DUNAX_ADDRESS *dest, const DUNAX_UADEVICE_STATUS *record,
                                                DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Builds the reply to a server-status request, addressed to the request's
 * replyDest whatever the server kind: only the status block to send when it
 * reports a failure (template of 4 items), else that block and the record's
 * status (6 items). *msg as for BLD_UADEVICE_STATUS. (8, 8019) the request,
 * the block or the record missing; (8, 8020) out of memory. */
DUNAX_API void DUNAX_SERVER_BLD_UADEVICESTATUSREPLY(const DUNAX_MESSAGE *request, const DUNAX_ERRBLK *status,
                                                    const DUNAX_UADEVICE_STATUS *record, DUNAX_MESSAGE **msg,
                                                    DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Error text and message log -------------------------------------------- */

/* Error text. The texts come from the error definition files of the
 * definitions directory ($DUNAXDEF), loaded once when the message log
 * starts. Each entry of a block becomes one line: "\nDUNAX_<FACILITY>_<ID>,
 * <text>", "\nSystem Error, errno=<n> <text>" for facility 1, "\nWNT
 * Error=<n> <text>" for facility 121. Unknown pairs read "Unknown error: <n>"
 * or "Facility: <f>, Error: <n>". */

/* Formats every entry of blk, from entry 0 up to the first whose code is -1,
 * newest first. The text belongs to the calling thread and stays valid until
 * its next FMTBLK; it is stored into *out and returned. caller must have
 * fewer than 32 characters. Codes in status: (5, 5300) bad caller name,
 * (5, 5304) blk absent, (5, 5305) out absent, (5, 5302) out of memory; on
 * these the previous text (or NULL) is handed out. With status absent only
 * the previous text is handed out. */
DUNAX_API char *DUNAX_ERR_FMTBLK(const char *caller, const DUNAX_ERRBLK *blk, char **out,
                                 DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
DUNAX_API char *DUNAX_SERVER_FMTBLK(const char *caller, const DUNAX_ERRBLK *blk, char **out,
                                    DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
/* Formats count tag statuses, each by its (facility, driver) pair, one line
 * each in order. The text belongs to the calling thread until its next
 * FMTSTS. (5, 5400) bad caller name, (5, 5404) statuses absent, (5, 5405)
 * out absent, (5, 5402) out of memory. */
DUNAX_API char *DUNAX_SERVER_FMTSTS(const char *caller, int32_t count,
                                    const DUNAX_TAG_STATUS *statuses, char **out,
                                    DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;

/* Message log: "DUNAX_MSG.LOG" in the log directory ($DUNAXLOG), shared by
 * every program of the node, rotated into "DUNAX_MSG_BACKUP.LOG" when it
 * grows past "DUNAXMaxLogSizeMB" megabytes (registry, at least 1). Every
 * record begins "\n<dd-MON-yyyy hh:mm:ss.mmm>, Logged by <program> on node
 * <node>:". A record that cannot get the node-wide log lock within 5 seconds
 * is dropped. Nothing is done when status is absent. */

/* Writes text as one record ("\n" then the text), unless it contains "from
 * DUNAXMANAGER". (5, 5100) caller absent or 32 characters or longer;
 * (1, errno) then (5, 5105) when the log cannot be opened. */
DUNAX_API void DUNAX_SERVER_LOGMSG(const char *caller, const char *text, DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
/* Writes the text of blk's entries (as FMTBLK, at most 2047 characters) as
 * one record. (5, 5200) bad caller name, (5, 5204) blk absent. */
DUNAX_API void DUNAX_SERVER_LOGBLK(const char *caller, const DUNAX_ERRBLK *blk,
                                   DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
/* As DUNAX_SERVER_LOGBLK with leading (may be absent) written before the
 * entries. Returns 0. */
DUNAX_API int32_t DUNAX_SERVER_LOGBLK_EX(const char *caller, const DUNAX_ERRBLK *blk,
                                         const char *leading, DUNAX_ERRBLK *status) DUNAX_NOEXCEPT;
/* Re-reads the debug trace level: "DUNAXDebugTraceLevel" under
 * SOFTWARE\Corvane\DUNAX, or 0 when missing or when "DisableDUNAXDebugTrace"
 * (read once per process) is non-zero. */
DUNAX_API void DUNAX_LOAD_DEBUG_TRACE_LEVEL(void) DUNAX_NOEXCEPT;
/* The debug trace level, loaded on first use. */
DUNAX_API int32_t DUNAX_DEBUG_TRACE_LEVEL(void) DUNAX_NOEXCEPT;

/* The node name of this machine, as every record and address carries it:
 * the first line of "dunax_nodename.txt" in the definitions directory, else
 * the host name; upper case, at most 31 characters, determined once per
 * process. length is the size of buffer, room for the NUL included. 0, or
 * -1 when no name is found or it does not fit (buffer untouched). */
DUNAX_API int32_t DUNAX_GETHOSTNAME(char *buffer, int32_t length) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_SERVER_GETHOSTNAME(char *buffer, int32_t length) DUNAX_NOEXCEPT;

/* ---- Sockets, connections and framed messages -------------------------------- */

/* Sockets are int32 handles; -1 is none. Time-outs are tenths of a second,
 * 0 or less meaning no limit (200000000 tenths); waits handed to
 * DUNAX_SOCK_SELECT and DUNAX_CONN_POLL are microseconds in 64 bits. */
enum {
    DUNAX_MAX_SOCKETS = 128,      /* connection table positions; 0 is the listener */
    DUNAX_SOCK_WAIT_READ = 0,     /* DUNAX_SOCK_SELECT kinds */
    DUNAX_SOCK_WAIT_WRITE = 1,
    DUNAX_SOCK_FIONBIO = 1        /* DUNAX_SOCK_IOCTL: *arg non-zero = non-blocking */
};

/* A program version: major.minor.revision.build. This library is 17.0.0.266. */
typedef struct DUNAX_VERSION {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
} DUNAX_VERSION;

/* An IPv4 socket address as the socket layer hands it out: port and address
 * in network byte order. */
typedef struct DUNAX_SOCKADDR_IN {
    int16_t sin_family; /* 2 = IPv4 */
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
} DUNAX_SOCKADDR_IN;

/* One entry of the connection table. The send lock is the library's own: in
 * copies handed out sendMutex is NULL. */
typedef struct DUNAX_CONNECTION {
    char node[DUNAX_NAME_LEN];    /* peer node, empty until known */
    char service[DUNAX_NAME_LEN]; /* peer service, empty until known */
    int32_t socket;               /* -1 when the entry is free */
    int32_t peerFormat;           /* platformCode of the peer's first message, -1 until then */
    DUNAX_VERSION peerVersion;    /* learnt in the CONNECT exchange */
    int64_t versionTime;          /* when peerVersion was learnt, seconds since 1970 */
    DUNAX_MUTEX sendMutex;
} DUNAX_CONNECTION;

DUNAX_STATIC_ASSERT(sizeof(DUNAX_VERSION) == 16, "version is 16 bytes");
DUNAX_STATIC_ASSERT(sizeof(DUNAX_SOCKADDR_IN) == 16, "IPv4 socket address is 16 bytes");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_CONNECTION, socket) == 64, "connection socket");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_CONNECTION, peerVersion) == 72, "connection version");
DUNAX_STATIC_ASSERT(offsetof(DUNAX_CONNECTION, versionTime) == 88, "connection version time");

/* Socket layer. Each call clears blk on entry and pushes, newest first, its
 * own (2, code) above the system error (1, errno) on failure. */

/* Starts the network layer once per process: 0, or -1 when it cannot. */
DUNAX_API int32_t dunax_init_winsock(void) DUNAX_NOEXCEPT;
/* Creates an IPv4 TCP socket with keep-alive, address reuse and 64000-byte
 * buffers, and the address it is to connect to (node given) or listen on
 * (node NULL): the node's first address and the service's port from the
 * services file. 0, or -1 with the socket closed. */
DUNAX_API int32_t DUNAX_SOCK_CREATE(const char *node, const char *service, int32_t *sock,
                                    DUNAX_SOCKADDR_IN *addr, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* A socket listening on the service's port (backlog 5), or -1. */
DUNAX_API int32_t DUNAX_SOCK_LISTEN(const char *service, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* A non-blocking socket connected to service on node, or -1. */
DUNAX_API int32_t DUNAX_SOCK_CONNECT(const char *node, const char *service, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Accepts one waiting connection as a non-blocking socket, or -1; (2, 2043)
 * alone means that none was waiting. */
DUNAX_API int32_t DUNAX_SOCK_ACCEPT(int32_t listener, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Only DUNAX_SOCK_FIONBIO: switches sock to non-blocking (*arg != 0) or
 * blocking. 0, or -1 with (1, errno). */
DUNAX_API int32_t DUNAX_SOCK_IOCTL(int32_t sock, int32_t command, uint32_t *arg, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Waits up to wait_us microseconds (negative: no limit) until some of the
 * count (at most 128) sockets are ready for reading (kind 0) or writing
 * (kind 1); entries of -1 are skipped. ready[i] is socks[i] when ready, else
 * -1. Returns the number ready, 0 on time-out, -1 on failure. */
DUNAX_API int32_t DUNAX_SOCK_SELECT(int32_t kind, int32_t count, const int32_t *socks,
                                    int64_t wait_us, int32_t *ready, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* blocking != 0: reads exactly n bytes, failing when the peer sends nothing
 * for timeout tenths (2084) or closes (2085); each chunk restarts the clock.
 * blocking == 0: one peek that does not wait. */
DUNAX_API void DUNAX_SOCK_READ(int32_t sock, int32_t n, void *buf, int32_t timeout,
                               int32_t blocking, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Writes n bytes, failing when the peer takes nothing for timeout tenths
 * (2105) or is found closed (2106). */
DUNAX_API void DUNAX_SOCK_WRITE(int32_t sock, int32_t n, const void *buf, int32_t timeout,
                                DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Collects the message headers that are whole on the sockets of mask (128
 * entries indexed like the connection table, -1 = not used; position 0, the
 * listener, is waited on but never read), waiting up to timeout tenths
 * (at most 20000) when none is pending. Headers come in network order, one
 * per position in position order, with their socket and the millisecond
 * clock reading at which they became whole. A header that arrives in pieces
 * is kept and completed by later calls. The outputs hold 128 entries. */
DUNAX_API void DUNAX_SOCK_READ_HEADERS(const int32_t *mask, int32_t timeout, int32_t *count,
                                       int32_t *socks, DUNAX_MSG_HEADER *headers,
                                       uint32_t *read_times, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Closes sock (nothing for -1) and drops any header kept for it; blk may be
 * NULL. */
DUNAX_API void DUNAX_SOCK_CLOSE(int32_t sock, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Stops the network layer and releases the calling thread's transport block. */
DUNAX_API void DUNAX_SOCK_CLEANUP(void) DUNAX_NOEXCEPT;

/* Connection table. */

/* 128: the positions of the connection table and the most sockets in one wait. */
DUNAX_API int32_t DUNAX_CORE_MAX_SOCKETS(void) DUNAX_NOEXCEPT;
/* Starts the transport; server != 0 also opens the listener of service.
 * Nothing happens when it is started already. */
DUNAX_API void DUNAX_CONN_INIT(const char *service, int32_t server, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Closes every connection and the listener and stops the transport; blk may
 * be NULL. */
DUNAX_API void DUNAX_CONN_EXIT(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Finds the entry of (node, service), or with both NULL the entry of sock.
 * With create != 0 and names given, connects when there is none; with only
 * the service given, accepts one waiting connection. Returns the position
 * (*found 1 when it existed or was accepted, 0 when made now), -1 when the
 * table is full or the connection failed, -2 when not found and not made. */
DUNAX_API int32_t DUNAX_CONN_LOOKUP(const char *node, const char *service, int32_t sock,
                                    int32_t create, int32_t *found, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Closes the connection found as by DUNAX_CONN_LOOKUP and frees its entry;
 * names (may be NULL) gets its node and service. The position, or negative
 * when nothing matched. */
DUNAX_API int32_t DUNAX_CONN_CLOSE(const char *node, const char *service, int32_t sock,
                                   DUNAX_ADDRESS *names, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Accepts at most one waiting connection on the listener of service (made on
 * first use); (3, 3024) when none was waiting. */
DUNAX_API void DUNAX_CONN_ACCEPT(const char *service, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Closes the connection of (node, service), or with both NULL or empty every
 * connection but the listener. */
DUNAX_API void DUNAX_CONN_DISCONNECT(const char *node, const char *service, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Waits up to wait_us microseconds for traffic on every connection and the
 * listener (addr NULL) or on the connection of addr. *count gets the number
 * of ready connections (a message already read in with an earlier one
 * counts); returns 1 when a connection waits on the listener. */
DUNAX_API int32_t DUNAX_CONN_POLL(const DUNAX_ADDRESS *addr, int64_t wait_us, int32_t *count,
                                  DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Writes the connection table to the message log. */
DUNAX_API void DUNAX_CONN_PRINT(void) DUNAX_NOEXCEPT;
/* Opens (or finds) the connection to service on node. When it is new and
 * own (this program's address) is given, exchanges CONNECT messages with the
 * peer to learn its version. Returns 1 when the connection existed, 0
 * otherwise; on failure the connection is closed. */
DUNAX_API int32_t DUNAX_CONN_OPEN(const DUNAX_ADDRESS *own, const char *node, const char *service,
                                  DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Stores version (when not NULL) and time (when not -1) in the entry of
 * (node, service), or with both NULL of sock. The position, or -1. */
DUNAX_API int32_t DUNAX_CONN_SET_PEER_VERSION(const char *node, const char *service, int32_t sock,
                                              const DUNAX_VERSION *version, int64_t time,
                                              DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Copies the peer version and its time from the entry found as by the
 * setter, or, with a node, no service and a socket other than -1, from the
 * first entry of that node. The position, or -1. */
DUNAX_API int32_t DUNAX_CONN_GET_PEER_VERSION(const char *node, const char *service, int32_t sock,
                                              DUNAX_VERSION *version, int64_t *time,
                                              DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Clears *version and copies the four version numbers the first connected
 * peer on node announced; returns that connection's position or -1. */
DUNAX_API int32_t DUNAX_SERVER_NodeDUNAXVersion(const char *node, DUNAX_VERSION *version) DUNAX_NOEXCEPT;

/* Framed messages. */

/* Sends msg (machine order; never changed) on the open connection to
 * (node, service) with a write time-out in tenths. A failed write closes the
 * connection (3066). */
DUNAX_API void DUNAX_SEND_MSG(const char *node, const char *service, int32_t timeout,
                              const DUNAX_MESSAGE *msg, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Receives the next message from (node, service), or with both NULL from
 * any connection, waiting select_timeout tenths for a header and reading the
 * rest with read_timeout. *msg points into the calling thread's receive
 * buffer, valid until the thread's next receive; *size is its length.
 * Returns the address (node, service) of the connection it came from, in
 * the calling thread's block and valid until its next receive. When several
 * messages are ready the lowest priority comes first. */
DUNAX_API const DUNAX_ADDRESS *DUNAX_RECEIVE_MSG(const char *node, const char *service,
                                                 int32_t select_timeout, int32_t read_timeout,
                                                 uint32_t *size, DUNAX_MESSAGE **msg,
                                                 DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* ---- Server runtime ------------------------------------------------------ */

/* Results of DUNAX_GetProductVersionFromFileName other than a version. */
#define DUNAX_E_FAIL 0x80004005u        /* the file carries no version */
#define DUNAX_E_OUTOFMEMORY 0x8007000Eu

/* Starts a device server (kind 1 or 4), a store-and-forward process (2) or
 * another server under the service `service` (fewer than 32 characters):
 * the shared library start-up in server mode (which opens the listener of
 * the service), the server identity, kind, queue limit ("DUNAXQueueLimit")
 * and the mutex of the receive queues. `address` must carry a non-empty
 * service part on entry; on success it holds the server identity (node and
 * service, upper case). Codes: (8, 8125) bad service name, (8, 8126) bad
 * address buffer, (8, 8007) the start-up failed (its codes below),
 * (8, 8071) the thread's server context, (8, 8120) the queue mutex (start-up
 * goes on). Call once, in the main thread, before any other server call. */
DUNAX_API void DUNAX_SERVER_INIT(int32_t kind, const char *service, DUNAX_ADDRESS *address,
                                 DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Ends the calling thread's contexts ((8, 8072)), disconnects the devices
 * used, closes every connection and the listener, destroys the queue mutex
 * ((8, 8121)). The identity, name and kind keep their values; the queues
 * keep their messages. */
DUNAX_API void DUNAX_SERVER_EXIT(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sets up / releases the calling thread's per-thread blocks; every further
 * thread that uses the library calls these. (8, 8030): out of memory. */
DUNAX_API void DUNAX_SERVER_INIT_THREAD(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_EXIT_THREAD(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Stores a thread stack size (nothing in the library reads it); returns it. */
DUNAX_API uint32_t DUNAX_SERVER_SET_THREAD_STACK(uint32_t size) DUNAX_NOEXCEPT;
/* 0: the optional limit on msgSize in the send header check is off. */
DUNAX_API int32_t IsMessageSizeCheckEnabled(void) DUNAX_NOEXCEPT;
/* Copies the server identity (all zero before DUNAX_SERVER_INIT) into the
 * 64-byte buffer and returns the buffer. */
DUNAX_API DUNAX_ADDRESS *DUNAX_DAL_IDENTITY(DUNAX_ADDRESS *buffer) DUNAX_NOEXCEPT;
/* Gives a process that sends as a server without DUNAX_SERVER_INIT an
 * identity: takes `address` only while the identity is empty and both parts
 * of `address` are non-empty; otherwise does nothing. */
DUNAX_API void DUNAX_DAL_SET_IDENTITY(const DUNAX_ADDRESS *address) DUNAX_NOEXCEPT;
/* Reads the file version of the file at `path` (for libdunax.so: the
 * version note it carries, 17.0.0.266). Each given out argument receives
 * its part; the result packs major (at most 127) in bits 31..24 and minor,
 * third and build (at most 255 each) below: 17.0.0.266 gives 0x110000FF.
 * DUNAX_E_FAIL when the file has no version (out arguments untouched),
 * DUNAX_E_OUTOFMEMORY when it cannot be read for lack of memory. */
DUNAX_API uint32_t DUNAX_GetProductVersionFromFileName(const char *path, int32_t *major,
                                                       int32_t *minor, int32_t *third,
                                                       int32_t *build) DUNAX_NOEXCEPT;

/* Receives. Time-outs are tenths of a second, 0 for no limit. What arrives
 * is sorted into three queues (replies, requests, and messages matching the
 * receive-from pattern); CONNECT and PING messages are dropped. The message
 * handed out belongs to the library and stays valid until the next call of
 * the same operation; one thread at a time receives. */

/* Reads everything that is ready (waiting up to `timeout` for the first
 * message) and hands out the oldest queued reply, else the oldest request.
 * Returns its size, or 0 with *message null when none came (a time-out is no
 * failure: the block is then clear). 3093 and 3113 may stay in the block
 * beside a message handed out. */
DUNAX_API int32_t DUNAX_SERVER_RECEIVE(int32_t timeout, DUNAX_MESSAGE **message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* As DUNAX_SERVER_RECEIVE, but any receive failure other than a time-out
 * ends the call (result 0, failure in the block), and *source is pointed at
 * the connection the last message came from (left alone when no receive took
 * place). */
DUNAX_API int32_t DUNAX_SERVER_RECEIVE2(int32_t timeout, DUNAX_ADDRESS **source,
                                        DUNAX_MESSAGE **message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Receives one message only from the connection of `address`, bypassing the
 * queues; the message lies in the thread's receive buffer. Returns its size,
 * 0 when nothing came, -1 on failure ((8, 8026) over the transport's code,
 * 3081 when there is no such connection). */
DUNAX_API int32_t DUNAX_SERVER_RECEIVE_FROM(const DUNAX_ADDRESS *address, int32_t timeout,
                                            DUNAX_MESSAGE **message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Waits, up to `timeout` per message, for a message from `address` of type
 * *msg_type, transaction *trans_type and data size *data_size, queuing
 * everything else for the other receives; hands out the oldest entry of the
 * receive-from queue and returns its size, or 0. */
DUNAX_API int32_t DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(const DUNAX_ADDRESS *address,
                                                       const int32_t *msg_type,
                                                       const int32_t *trans_type,
                                                       const int32_t *data_size, int32_t timeout,
                                                       DUNAX_MESSAGE **message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sends `message` to its msgDest after checking its header ((8, 8076) and a
 * text in the message log when the header is bad). Requests and
 * notifications open the connection when needed; replies of kinds other
 * than 2 go over the requester's existing connection. Before a send, input
 * pending from the destination is read and queued, so that two processes
 * sending to each other never both block. The caller's message is not
 * changed. */
DUNAX_API void DUNAX_SERVER_SEND(int32_t timeout, const DUNAX_MESSAGE *message, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Polls every connection without waiting. 1 when a client waits at the
 * listener (*count = ready sockets) or a request or reply is queued
 * (*count = 1); else 0 with *count = connections that have input. */
DUNAX_API int32_t DUNAX_SERVER_POLL(int32_t *count, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* 1 when the connection of `address` has input within `wait_us`
 * microseconds; 0 otherwise and when there is no such connection. The first
 * argument is not used. */
DUNAX_API int32_t DUNAX_SERVER_POLL_FROM(int32_t unused, const DUNAX_ADDRESS *address,
                                         int32_t wait_us, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* With all four arguments given, sets and enables the receive-from filter
 * (messages of that type, transaction, source and data size go to the
 * receive-from queue) and returns 1; with any missing, disables it and
 * returns 0. */
DUNAX_API int32_t DUNAX_SERVER_ENABLE_RECEIVE_FROM_QUEUE_ENTRY(const DUNAX_ADDRESS *address,
                                                               const int32_t *msg_type,
                                                               const int32_t *trans_type,
                                                               const int32_t *data_size) DUNAX_NOEXCEPT;
/* Queues a copy of `size` bytes of `message` on the receive-from queue;
 * 1 when queued, 0 when refused (written to the message log). */
DUNAX_API int32_t DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY(const DUNAX_MESSAGE *message,
                                                            int32_t size) DUNAX_NOEXCEPT;

/* Service control. Node and service names are texts of at most 31
 * characters. */

/* Sends a SHUT notification to the service (no reply is awaited).
 * (8, 8040) node missing, (8, 8041) service missing, (8, 8042) no
 * connection, (8, 8043) the send failed. */
DUNAX_API void DUNAX_SERVER_SHUTDOWN(const char *node, const char *service, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Opens a connection to the service ((8, 8083)) and sends it a header-only
 * CONNECT ((8, 8082)); the connection stays open. (8, 8080), (8, 8081):
 * node, service missing. */
DUNAX_API void DUNAX_SERVER_CONNECT_SERVICE(const char *node, const char *service,
                                            DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sends a DISCONNECT notification to the service and closes the
 * connection. (8, 8080), (8, 8081): node, service missing. */
DUNAX_API void DUNAX_SERVER_DISCONNECT_SERVICE(const char *node, const char *service,
                                               DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Sends `length` bytes of `data` as a generic message from `own` to `dest`
 * and, with `wait` set, waits up to `timeout` for the reply with the same
 * transaction number, whose data is handed out in *reply_data and
 * *reply_length (valid until the thread's next receive). *trans_num, when
 * given and non-zero, is the number to use; it is left as it was otherwise.
 * (4, 4083) memory, (4, 4084) template, (8, 8042) connection, (4, 4085)
 * send, (4, 4086) time-out, (4, 4087) receive, (4, 4088) bad signature. */
DUNAX_API void DUNAX_SERVER_SEND_MESSAGE(const DUNAX_ADDRESS *own, const DUNAX_ADDRESS *dest,
                                         int32_t timeout, const void *data, uint32_t length,
                                         int32_t *trans_num, int32_t wait, void **reply_data,
                                         uint32_t *reply_length, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Accepts one client waiting at the listener: 1 when accepted; 0 with a
 * clear block when nobody waits; 0 with (8, 8024) on failure. */
DUNAX_API int32_t DUNAX_SERVER_ACCEPT(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Finds the first logical device whose DLGP service is `service` (without
 * regard to case) and copies its name, upper case, into the 32-byte
 * `device`. (8, 8122) arguments missing, (8, 8123) the logical devices file
 * cannot be opened, (8, 8124) no such device. */
DUNAX_API void DUNAX_SERVER_GETDEVICE(const char *service, char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Waits; both pass through a 32-bit microsecond count, so the longest wait
 * is 4294 seconds (longer ones are cut to it; negative ones do not wait). */
DUNAX_API void DUNAX_SERVER_SLEEP(int32_t seconds) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_SERVER_MSLEEP(int32_t milliseconds) DUNAX_NOEXCEPT;
/* The interface version text, the same as DUNAX_CLIENT_VERSION ("V12.0"). */
DUNAX_API const char *DUNAX_SERVER_VERSION(void) DUNAX_NOEXCEPT;

/* ---- PUT permission ---------------------------------------------------------- */

/* 1 when this server accepts PUT requests, 0 when not. Decided once, at the
 * first PUT request a server of kind 1 or 4 receives, whatever service it is
 * addressed to: from the PUT-operations file of the server name (see
 * DUNAX_MGMT_ReadPutsOperationsConf in dunax_mgmt.h); a missing file allows
 * PUTs, any other failure of the reading forbids them for the life of the
 * process. Servers of other kinds accept every PUT. The message log gets
 * "Initialization, ..." once and "PUT request message rejected from ..." for
 * every refused request. The receives drop refused PUT requests. */
DUNAX_API int32_t isServerAllowedToPuts(const DUNAX_MESSAGE *message) DUNAX_NOEXCEPT;
/* The no-write mode: 0 (off); nothing in the library switches it on. */
DUNAX_API int32_t ObtainNoWriteMode(void) DUNAX_NOEXCEPT;

DUNAX_END_DECLS

#endif /* DUNAX_SERVER_H */
