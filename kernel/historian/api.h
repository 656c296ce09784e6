// The historian's programming interface, loaded at run time: the three
// libraries from the common folder and every entry point by role. Loaded
// once per process; the libraries are never unloaded, so the entry points
// stay valid for every thread that holds them.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_historian.h"
#include "kernel/foundation/status.h"

namespace dunax::historian {

// X(role, member, code): the entry points in their look-up order; the last
// one lives in the third library.
#define DX_HVAPI_ENTRIES(X)                                        \
    X(SessionStart, session_start, HISTAPI_NO_SESSION_START)       \
    X(SessionEnd, session_end, HISTAPI_NO_SESSION_END)             \
    X(DbMapped, db_mapped, HISTAPI_NO_DB_MAPPED)                   \
    X(ErrorText, error_text, HISTAPI_NO_ERROR_TEXT)                \
    X(NameToRecord, name_to_record, HISTAPI_NO_NAME_TO_RECORD)     \
    X(RecordToName, record_to_name, HISTAPI_NO_RECORD_TO_NAME)     \
    X(NameDecode, name_decode, HISTAPI_NO_NAME_DECODE)             \
    X(DefinitionOfRecord, definition_of, HISTAPI_NO_DEFINITION_OF_RECORD) \
    X(RecordValid, record_valid, HISTAPI_NO_RECORD_VALID)          \
    X(RecordUsableValid, record_usable_valid, HISTAPI_NO_RECORD_USABLE_VALID) \
    X(RecordCreate, record_create, HISTAPI_NO_RECORD_CREATE)       \
    X(RecordDelete, record_delete, HISTAPI_NO_RECORD_DELETE)       \
    X(RecordMakeUsable, make_usable, HISTAPI_NO_RECORD_MAKE_USABLE) \
    X(RecordMakeUnusable, make_unusable, HISTAPI_NO_RECORD_MAKE_UNUSABLE) \
    X(NextFreeRecord, next_free, HISTAPI_NO_NEXT_FREE_RECORD)      \
    X(NextRecordOfDefinition, next_of_definition, HISTAPI_NO_NEXT_RECORD_OF_DEFINITION) \
    X(NextReference, next_reference, HISTAPI_NO_NEXT_REFERENCE)    \
    X(FolderRoot, folder_root, HISTAPI_NO_FOLDER_ROOT)             \
    X(FolderNext, folder_next, HISTAPI_NO_FOLDER_NEXT)             \
    X(FolderInsert, folder_insert, HISTAPI_NO_FOLDER_INSERT)       \
    X(FolderRemove, folder_remove, HISTAPI_NO_FOLDER_REMOVE)       \
    X(ReadValues, read_values, HISTAPI_NO_READ_VALUES)             \
    X(WriteValues, write_values, HISTAPI_NO_WRITE_VALUES)          \
    X(ReadOccurrences, read_occurrences, HISTAPI_NO_READ_OCCURRENCES) \
    X(WriteOccurrences, write_occurrences, HISTAPI_NO_WRITE_OCCURRENCES) \
    X(DeleteOccurrences, delete_occurrences, HISTAPI_NO_DELETE_OCCURRENCES) \
    X(FieldInfo, field_info, HISTAPI_NO_FIELD_INFO)                \
    X(FieldCompare, field_compare, HISTAPI_NO_FIELD_COMPARE)       \
    X(DataSpec, data_spec, HISTAPI_NO_DATA_SPEC)                   \
    X(ToShort, to_short, HISTAPI_NO_TO_SHORT)                      \
    X(FromShort, from_short, HISTAPI_NO_FROM_SHORT)                \
    X(ToLong, to_long, HISTAPI_NO_TO_LONG)                         \
    X(FromLong, from_long, HISTAPI_NO_FROM_LONG)                   \
    X(ToRecordId, to_record_id, HISTAPI_NO_TO_RECORD_ID)           \
    X(FromRecordId, from_record_id, HISTAPI_NO_FROM_RECORD_ID)     \
    X(ToFieldId, to_field_id, HISTAPI_NO_TO_FIELD_ID)              \
    X(FromFieldId, from_field_id, HISTAPI_NO_FROM_FIELD_ID)        \
    X(ToChars, to_chars, HISTAPI_NO_TO_CHARS)                      \
    X(FromChars, from_chars, HISTAPI_NO_FROM_CHARS)                \
    X(SpaceFill, space_fill, HISTAPI_NO_SPACE_FILL)                \
    X(BlankBuffer, blank_buffer, HISTAPI_NO_BLANK_BUFFER)          \
    X(CooperativeEnabled, cooperative_enabled, HISTAPI_NO_COOPERATIVE_ENABLED) \
    X(CooperativeSwitch, cooperative_switch, HISTAPI_NO_COOPERATIVE_SWITCH) \
    X(RecordLoader, record_loader, HISTAPI_NO_RECORD_LOADER)

struct Api {
#define DX_MEMBER(role, member, code) DUNAX_HVAPI_##role##_fn member = nullptr;
    DX_HVAPI_ENTRIES(DX_MEMBER)
#undef DX_MEMBER
};

// The three library files, in load order.
inline constexpr const char* kLibraryFiles[3] = {"libquarnel.so", "libTorvik.so", "libHalvern_api.so"};

// Tries the load the first time (later calls answer the first result).
// True when every library and entry point was found; the failure's codes
// are pushed on blk (may be null) on every call that answers false.
bool load(DUNAX_ERRBLK* blk) noexcept;
// The loaded entry points, or null while the load has not succeeded.
const Api* api() noexcept;
// True after a load attempt that failed.
bool load_failed() noexcept;
// The folder the libraries are looked for in (with its final '/').
std::string library_folder();

// The database session: opened by the first call after a successful load
// (true while it is open); closed at the library's exit.
bool session_open() noexcept;
void end_session() noexcept;

// The historian's error text of code; false when not loaded.
bool error_text(int32_t code, char* text, int32_t size) noexcept;

// For tests only: forget the load attempt and the session (the libraries
// themselves stay loaded).
void testing_reset() noexcept;

}  // namespace dunax::historian
