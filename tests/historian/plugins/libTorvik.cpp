// A test historian: the programming interface of dunax/dunax_historian.h
// over an in-memory record store, with HVTEST_* calls for the tests to set
// it up and look inside. Built as libTorvik.so; libTorvik_partial.cpp
// builds it without one entry point.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "dunax/dunax_historian.h"

// C linkage keeps the names unmangled, so that dlsym finds them by their plain names; default
// visibility exports them even from a build that hides its symbols.
#define HV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// All errors are negative and ids start at 1, so HVTEST_Define and HVTEST_Create can return either
// one in a single int32_t. That leaves 0 free to mean "no record".
constexpr int32_t kNotFound = -2, kBadArgument = -3, kTooLong = -5, kNoSession = -9, kExists = -11;
// The one length of every field: FieldInfo and DataSpec report it, and ReadValues and WriteValues
// refuse any other size.
constexpr int32_t kFieldLength = 40;

// Definitions and the records made from them share this type, one id sequence and one set of
// names. A definition fills fields and leaves values empty; a record carries the id of its
// definition and finds its field names there.
struct Record {
    std::string name;
    int32_t definition = 0;  // 0: this record is a definition
    bool usable = false;
    std::vector<std::string> fields;           // a definition's field names
    std::map<int32_t, std::string> values;     // field id -> database value
};

// Guards all the g_ variables below. Entry points that touch them take it once at their start, and
// the _locked helpers and field_of expect it to be held. It is not recursive, so an entry point
// that holds it must not call another one that locks.
std::mutex g_mu;
// The order by id matters: HVAPI_NextRecordOfDefinition walks on from any id with upper_bound.
std::map<int32_t, Record> g_records;
// Filled by HVTEST_AddReference only; creating a record or writing a value adds nothing here.
std::map<int32_t, std::set<int32_t>> g_references;  // record -> referrers
// The id the next definition or record gets. A delete does not give an id back; only HVTEST_Reset
// starts again at 1.
int32_t g_next = 1;
int g_sessions = 0;
bool g_session_fails = false;
int32_t g_coop_enabled = 0;
int32_t g_switch = 1;
// Lets a test prove that a change was written while the switch was off: the switch itself only
// shows how it was left.
int g_writes_with_switch_on = 0;

// Compares names exactly, upper and lower case included, and gives 0 when there is none.
int32_t find_locked(const std::string& name) {
    for (const auto& [id, r] : g_records)
        if (r.name == name) return id;
    return 0;
}

// The pointer is good while the lock is held and the record is not erased; adding other records to
// a std::map does not move it.
Record* rec_locked(int32_t id) {
    auto it = g_records.find(id);
    return it == g_records.end() ? nullptr : &it->second;
}

// Field ids: the definition's id * 100 + the field's place + 1.
int32_t field_id(int32_t def, size_t place) { return def * 100 + static_cast<int32_t>(place) + 1; }

// Takes a field id apart again. If definition 3 has two fields, its records accept 301 and 302;
// 300 and 303 name no place, and 401 belongs to another definition. A definition has no fields of
// its own here, because no record has id 0.
bool field_of(const Record& r, int32_t field) {
    const Record* d = rec_locked(r.definition);
    return d && field / 100 == r.definition && field % 100 >= 1 &&
           static_cast<size_t>(field % 100) <= d->fields.size();
}

// Gives the new id or kExists. Empty pieces are dropped before places are counted, so "A,,B" makes
// two fields, with places 0 and 1.
int32_t define_locked(const std::string& name, const std::string& fields) {
    if (find_locked(name)) return kExists;
    Record d;
    d.name = name;
    std::stringstream ss(fields);
    std::string f;
    while (std::getline(ss, f, ','))
        if (!f.empty()) d.fields.push_back(f);
    g_records[g_next] = d;
    return g_next++;
}

int32_t create_locked(int32_t def, const std::string& name, int32_t* id) {
    const Record* d = rec_locked(def);
    // A record cannot serve as a definition, which keeps the store two levels deep. These checks
    // come before the one for duplicates, and the id is written only on success.
    if (!d || d->definition != 0 || name.empty() || name.size() > 32) return kBadArgument;
    if (find_locked(name)) return kExists;
    Record r;
    r.name = name;
    r.definition = def;
    g_records[g_next] = r;
    *id = g_next++;
    return 0;
}

}  // namespace

// ---- what the tests use -------------------------------------------------------

HV_EXPORT void HVTEST_Reset() {
    // Every g_ variable but the lock is set back here; a new one has to be added, or its value
    // would pass from one test to the next.
    std::lock_guard lk(g_mu);
    g_records.clear();
    g_references.clear();
    g_next = 1;
    g_sessions = 0;
    g_session_fails = false;
    g_coop_enabled = 0;
    g_switch = 1;
    g_writes_with_switch_on = 0;
}
HV_EXPORT int32_t HVTEST_Define(const char* name, const char* fields) {
    std::lock_guard lk(g_mu);
    return define_locked(name, fields);
}
HV_EXPORT int32_t HVTEST_Create(const char* def_name, const char* name) {
    std::lock_guard lk(g_mu);
    int32_t id = 0;
    // An unknown definition name becomes id 0, which create_locked refuses with kBadArgument.
    const int32_t rc = create_locked(find_locked(def_name), name, &id);
    return rc == 0 ? id : rc;
}
HV_EXPORT void HVTEST_AddReference(const char* from, const char* to) {
    std::lock_guard lk(g_mu);
    // Kept under the record referred to, because HVAPI_NextReference asks who refers to a given
    // record.
    g_references[find_locked(to)].insert(find_locked(from));
}
HV_EXPORT int HVTEST_Sessions() {
    std::lock_guard lk(g_mu);
    // Counts the sessions started since the last reset; HVAPI_SessionEnd does not lower it.
    return g_sessions;
}
HV_EXPORT void HVTEST_FailSession(int fail) {
    std::lock_guard lk(g_mu);
    g_session_fails = fail != 0;
}
HV_EXPORT void HVTEST_SetCooperative(int32_t enabled) {
    std::lock_guard lk(g_mu);
    g_coop_enabled = enabled;
}
HV_EXPORT int32_t HVTEST_Switch() {
    std::lock_guard lk(g_mu);
    return g_switch;
}
HV_EXPORT int HVTEST_WritesWithSwitchOn() {
    std::lock_guard lk(g_mu);
    return g_writes_with_switch_on;
}
// The value of a field as characters ("" when unset).
HV_EXPORT int32_t HVTEST_Value(const char* record, const char* field, char* out, int32_t size) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(find_locked(record));
    // Returns before out is touched. Past this point out holds at least an empty string, also when
    // the field turns out to be unknown.
    if (!r || size <= 0) return kNotFound;
    const Record* d = rec_locked(r->definition);
    out[0] = '\0';
    for (size_t i = 0; d && i < d->fields.size(); ++i) {
        if (d->fields[i] != field) continue;
        auto it = r->values.find(field_id(r->definition, i));
        // Stored values are 40 bytes long, so the padding is cut before the copy: "NODE1" with 35
        // blanks comes back as "NODE1". An unset field succeeds with an empty string.
        std::string v = it == r->values.end() ? "" : it->second;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        std::snprintf(out, static_cast<size_t>(size), "%s", v.c_str());
        return 0;
    }
    return kNotFound;
}
HV_EXPORT int HVTEST_Usable(const char* record) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(find_locked(record));
    return r && r->usable ? 1 : 0;
}

// ---- the interface ----------------------------------------------------------------

HV_EXPORT int32_t HVAPI_SessionStart(const char*) {
    std::lock_guard lk(g_mu);
    // A refused start is not counted as a session.
    if (g_session_fails) return kNoSession;
    ++g_sessions;
    return 0;
}
HV_EXPORT int32_t HVAPI_SessionEnd() { return 0; }
HV_EXPORT int32_t HVAPI_DbMapped() { return 1; }
HV_EXPORT int32_t HVAPI_ErrorText(int32_t code, char* text, int32_t size) {
    if (!text || size <= 0) return kBadArgument;
    std::snprintf(text, static_cast<size_t>(size), "test historian error %d", code);
    return 0;
}
HV_EXPORT int32_t HVAPI_NameToRecord(const char* name, DUNAX_HV_RECID* record) {
    std::lock_guard lk(g_mu);
    *record = name ? find_locked(name) : 0;
    // An unknown name has set the output to 0 as well, so both the result and the id tell of it.
    return *record ? 0 : kNotFound;
}
HV_EXPORT int32_t HVAPI_RecordToName(DUNAX_HV_RECID record, char* name, int32_t size) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(record);
    if (!r) return kNotFound;
    // Equal is already too long, since the ending zero needs a byte: a name of 8 characters needs
    // a size of 9.
    if (static_cast<int32_t>(r->name.size()) >= size) return kTooLong;
    std::memcpy(name, r->name.c_str(), r->name.size() + 1);
    return 0;
}
// Splits at the first dot. "R" gives the record and field 0, "R.F" gives both. With a known record
// and an unknown field the result is kNotFound, but the record id is still set.
HV_EXPORT int32_t HVAPI_NameDecode(const char* text, DUNAX_HV_RECID* record, DUNAX_HV_FIELDID* field) {
    std::lock_guard lk(g_mu);
    const std::string s(text ? text : "");
    // Without a dot this is npos, and substr(0, npos) below takes the whole text as the record
    // name.
    const size_t dot = s.find('.');
    *record = find_locked(s.substr(0, dot));
    *field = 0;
    const Record* r = rec_locked(*record);
    if (!r) return kNotFound;
    if (dot == std::string::npos) return 0;
    const Record* d = rec_locked(r->definition);
    for (size_t i = 0; d && i < d->fields.size(); ++i)
        if (d->fields[i] == s.substr(dot + 1)) *field = field_id(r->definition, i);
    return *field ? 0 : kNotFound;
}
// For a definition the call succeeds and gives 0, which is how a caller can tell one from a
// record.
HV_EXPORT int32_t HVAPI_DefinitionOfRecord(DUNAX_HV_RECID record, DUNAX_HV_RECID* definition) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(record);
    if (!r) return kNotFound;
    *definition = r->definition;
    return 0;
}
// Answers 1 or 0 for yes or no. Unlike most calls here, 0 is not success.
HV_EXPORT int32_t HVAPI_RecordValid(DUNAX_HV_RECID record) {
    std::lock_guard lk(g_mu);
    return rec_locked(record) ? 1 : 0;
}
HV_EXPORT int32_t HVAPI_RecordUsableValid(DUNAX_HV_RECID record) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(record);
    return r && r->usable ? 1 : 0;
}
HV_EXPORT int32_t HVAPI_RecordCreate(DUNAX_HV_RECID definition, const char* name, DUNAX_HV_RECID* record) {
    std::lock_guard lk(g_mu);
    return create_locked(definition, name ? name : "", record);
}
HV_EXPORT int32_t HVAPI_RecordDelete(DUNAX_HV_RECID record) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(record);
    if (!r) return kNotFound;
    if (r->usable) return kBadArgument;  // made unusable first
    g_records.erase(record);
    // Being referred to does not prevent the delete; a caller that cares has to ask
    // HVAPI_NextReference first.
    g_references.erase(record);
    return 0;
}
HV_EXPORT int32_t HVAPI_RecordMakeUsable(DUNAX_HV_RECID record) {
    std::lock_guard lk(g_mu);
    Record* r = rec_locked(record);
    if (!r) return kNotFound;
    r->usable = true;
    return 0;
}
HV_EXPORT int32_t HVAPI_RecordMakeUnusable(DUNAX_HV_RECID record) {
    std::lock_guard lk(g_mu);
    Record* r = rec_locked(record);
    if (!r) return kNotFound;
    r->usable = false;
    return 0;
}
// Shows the next id without reserving it, so two calls in a row give the same one until something
// is created. The definition passed in plays no part.
HV_EXPORT int32_t HVAPI_NextFreeRecord(DUNAX_HV_RECID, DUNAX_HV_RECID* record) {
    std::lock_guard lk(g_mu);
    *record = g_next;
    return 0;
}
// A cursor: pass 0 first and then the id last returned, until next comes back as 0. The end of the
// walk is not an error. Definition 0 matches nothing, as it would otherwise list the definitions
// themselves.
HV_EXPORT int32_t HVAPI_NextRecordOfDefinition(DUNAX_HV_RECID definition, DUNAX_HV_RECID after,
                                               DUNAX_HV_RECID* next) {
    std::lock_guard lk(g_mu);
    *next = 0;
    // Starts strictly after the given id, which need not exist any more, so a walk can go on after
    // deleting the record it just visited.
    for (auto it = g_records.upper_bound(after); it != g_records.end(); ++it)
        if (it->second.definition == definition && definition != 0) {
            *next = it->first;
            break;
        }
    return 0;
}
// The same kind of cursor over the referrers, in rising id order because the set is sorted. An
// unknown record is an error here, not an empty walk.
HV_EXPORT int32_t HVAPI_NextReference(DUNAX_HV_RECID record, DUNAX_HV_RECID after, DUNAX_HV_RECID* referrer) {
    std::lock_guard lk(g_mu);
    *referrer = 0;
    if (!rec_locked(record)) return kNotFound;
    // A record nobody refers to gets an empty set here, and the search below ends at once.
    const auto& refs = g_references[record];
    auto it = refs.upper_bound(after);
    if (it != refs.end()) *referrer = *it;
    return 0;
}
// There are no folders in this store: root and next are 0, so a walk ends at once, while insert
// and remove succeed without effect.
HV_EXPORT int32_t HVAPI_FolderRoot(DUNAX_HV_RECID* root) {
    *root = 0;
    return 0;
}
HV_EXPORT int32_t HVAPI_FolderNext(DUNAX_HV_RECID, DUNAX_HV_RECID, DUNAX_HV_RECID* next) {
    *next = 0;
    return 0;
}
HV_EXPORT int32_t HVAPI_FolderInsert(DUNAX_HV_RECID, DUNAX_HV_RECID) { return 0; }
HV_EXPORT int32_t HVAPI_FolderRemove(DUNAX_HV_RECID, DUNAX_HV_RECID) { return 0; }
HV_EXPORT int32_t HVAPI_ReadValues(DUNAX_HV_RECID record, DUNAX_HV_FIELDID field, void* buffer, int32_t size) {
    std::lock_guard lk(g_mu);
    const Record* r = rec_locked(record);
    if (!r || !field_of(*r, field)) return kNotFound;
    if (size != kFieldLength) return kBadArgument;
    auto it = r->values.find(field);
    // An unset field reads as 40 blanks and not as an error. Stored values are exactly 40 bytes,
    // so the copy below never reads past the end.
    std::string v = it == r->values.end() ? std::string(kFieldLength, ' ') : it->second;
    std::memcpy(buffer, v.data(), kFieldLength);
    return 0;
}
HV_EXPORT int32_t HVAPI_WriteValues(DUNAX_HV_RECID record, DUNAX_HV_FIELDID field, const void* buffer,
                                    int32_t size) {
    std::lock_guard lk(g_mu);
    Record* r = rec_locked(record);
    if (!r || !field_of(*r, field)) return kNotFound;
    if (size != kFieldLength) return kBadArgument;
    // Refused writes have returned above, so only accepted ones are counted.
    if (g_switch) ++g_writes_with_switch_on;
    // The explicit length keeps zero bytes inside the value, which numbers from the conversion
    // calls contain.
    r->values[field] = std::string(static_cast<const char*>(buffer), kFieldLength);
    return 0;
}
// This store has no repeated values, so the three occurrence calls refuse whatever they are given.
HV_EXPORT int32_t HVAPI_ReadOccurrences(DUNAX_HV_RECID, DUNAX_HV_FIELDID, int32_t, int32_t, void*, int32_t) {
    return kBadArgument;
}
HV_EXPORT int32_t HVAPI_WriteOccurrences(DUNAX_HV_RECID, DUNAX_HV_FIELDID, int32_t, int32_t, const void*,
                                         int32_t) {
    return kBadArgument;
}
HV_EXPORT int32_t HVAPI_DeleteOccurrences(DUNAX_HV_RECID, DUNAX_HV_FIELDID, int32_t, int32_t) {
    return kBadArgument;
}
HV_EXPORT int32_t HVAPI_FieldInfo(DUNAX_HV_RECID definition, const char* field_name, DUNAX_HV_FIELDID* field,
                                  int32_t* length) {
    std::lock_guard lk(g_mu);
    const Record* d = rec_locked(definition);
    // Only the id of a definition will do; a record's id is answered with kNotFound. The outputs
    // are written only when the field is found: the first field of definition 3 gives 301 and
    // length 40.
    if (!d || d->definition != 0 || !field_name) return kNotFound;
    for (size_t i = 0; i < d->fields.size(); ++i)
        if (d->fields[i] == field_name) {
            *field = field_id(definition, i);
            *length = kFieldLength;
            return 0;
        }
    return kNotFound;
}
#ifndef HVTEST_WITHOUT_FIELD_COMPARE
// Gives 0 for any two fields without looking at them. What counts is that the name exists:
// libTorvik_partial.cpp leaves it out.
HV_EXPORT int32_t HVAPI_FieldCompare(DUNAX_HV_RECID, DUNAX_HV_FIELDID, DUNAX_HV_RECID, DUNAX_HV_FIELDID,
                                     int32_t* result) {
    *result = 0;
    return 0;
}
#endif
// The same answer for every field, known or not.
HV_EXPORT int32_t HVAPI_DataSpec(DUNAX_HV_RECID, DUNAX_HV_FIELDID, int32_t* type, int32_t* length) {
    *type = 1;
    *length = kFieldLength;
    return 0;
}

namespace {
// memcpy serves because the buffer need not be aligned for T. Only a buffer that is too short is
// refused; bytes after the number are ignored, so an int16_t uses the first two of 40.
template <class T>
int32_t to_number(const void* value, int32_t size, T* out) {
    if (size < static_cast<int32_t>(sizeof(T))) return kBadArgument;
    std::memcpy(out, value, sizeof(T));
    return 0;
}
// Clears the whole buffer before the number goes in, so nothing old stays behind it: an int32_t in
// a 40-byte field is followed by 36 zero bytes.
template <class T>
int32_t from_number(T in, void* value, int32_t size) {
    if (size < static_cast<int32_t>(sizeof(T))) return kBadArgument;
    std::memset(value, 0, static_cast<size_t>(size));
    std::memcpy(value, &in, sizeof(T));
    return 0;
}
}  // namespace

// A template cannot have C linkage, so each type gets a plain function, and T follows from its
// number argument.
HV_EXPORT int32_t HVAPI_ToShort(const void* v, int32_t s, int16_t* o) { return to_number(v, s, o); }
HV_EXPORT int32_t HVAPI_FromShort(int16_t i, void* v, int32_t s) { return from_number(i, v, s); }
HV_EXPORT int32_t HVAPI_ToLong(const void* v, int32_t s, int32_t* o) { return to_number(v, s, o); }
HV_EXPORT int32_t HVAPI_FromLong(int32_t i, void* v, int32_t s) { return from_number(i, v, s); }
HV_EXPORT int32_t HVAPI_ToRecordId(const void* v, int32_t s, DUNAX_HV_RECID* o) { return to_number(v, s, o); }
HV_EXPORT int32_t HVAPI_FromRecordId(DUNAX_HV_RECID i, void* v, int32_t s) { return from_number(i, v, s); }
HV_EXPORT int32_t HVAPI_ToFieldId(const void* v, int32_t s, DUNAX_HV_FIELDID* o) { return to_number(v, s, o); }
HV_EXPORT int32_t HVAPI_FromFieldId(DUNAX_HV_FIELDID i, void* v, int32_t s) { return from_number(i, v, s); }
HV_EXPORT int32_t HVAPI_ToChars(const void* value, int32_t size, char* out, int32_t out_size) {
    // The ending zero needs one byte more than the value: 40 bytes need an output of at least 41.
    // Trailing blanks are kept.
    if (size < 0 || out_size <= size) return kTooLong;
    std::memcpy(out, value, static_cast<size_t>(size));
    out[size] = '\0';
    return 0;
}
HV_EXPORT int32_t HVAPI_FromChars(const char* in, void* value, int32_t size) {
    const size_t n = std::strlen(in);
    if (n > static_cast<size_t>(size)) return kTooLong;
    // Blanks first, then the text over them. A text of exactly the field's size fits and leaves no
    // ending zero.
    std::memset(value, ' ', static_cast<size_t>(size));
    std::memcpy(value, in, n);
    return 0;
}
HV_EXPORT int32_t HVAPI_SpaceFill(char* buffer, int32_t size) {
    std::memset(buffer, ' ', static_cast<size_t>(size));
    return 0;
}
HV_EXPORT int32_t HVAPI_BlankBuffer(void* value, int32_t size) {
    std::memset(value, ' ', static_cast<size_t>(size));
    return 0;
}
HV_EXPORT int32_t HVAPI_CooperativeEnabled() {
    std::lock_guard lk(g_mu);
    return g_coop_enabled;
}
HV_EXPORT int32_t HVAPI_CooperativeSwitch(int32_t on) {
    std::lock_guard lk(g_mu);
    // The setting before the call is returned, so that a caller can put it back afterwards.
    const int32_t before = g_switch;
    g_switch = on ? 1 : 0;
    return before;
}

// Every entry point has the type the header gives it.
#define HVTEST_SAME_TYPE(role) \
    static_assert(std::is_same_v<decltype(&HVAPI_##role), DUNAX_HVAPI_##role##_fn>, #role);
// dlsym checks no types, so a signature that differs from the header has to fail here, at compile
// time. FieldCompare stands under the same condition as its definition.
HVTEST_SAME_TYPE(SessionStart)
HVTEST_SAME_TYPE(SessionEnd)
HVTEST_SAME_TYPE(DbMapped)
HVTEST_SAME_TYPE(ErrorText)
HVTEST_SAME_TYPE(NameToRecord)
HVTEST_SAME_TYPE(RecordToName)
HVTEST_SAME_TYPE(NameDecode)
HVTEST_SAME_TYPE(DefinitionOfRecord)
HVTEST_SAME_TYPE(RecordValid)
HVTEST_SAME_TYPE(RecordUsableValid)
HVTEST_SAME_TYPE(RecordCreate)
HVTEST_SAME_TYPE(RecordDelete)
HVTEST_SAME_TYPE(RecordMakeUsable)
HVTEST_SAME_TYPE(RecordMakeUnusable)
HVTEST_SAME_TYPE(NextFreeRecord)
HVTEST_SAME_TYPE(NextRecordOfDefinition)
HVTEST_SAME_TYPE(NextReference)
HVTEST_SAME_TYPE(FolderRoot)
HVTEST_SAME_TYPE(FolderNext)
HVTEST_SAME_TYPE(FolderInsert)
HVTEST_SAME_TYPE(FolderRemove)
HVTEST_SAME_TYPE(ReadValues)
HVTEST_SAME_TYPE(WriteValues)
HVTEST_SAME_TYPE(ReadOccurrences)
HVTEST_SAME_TYPE(WriteOccurrences)
HVTEST_SAME_TYPE(DeleteOccurrences)
HVTEST_SAME_TYPE(FieldInfo)
HVTEST_SAME_TYPE(DataSpec)
HVTEST_SAME_TYPE(ToShort)
HVTEST_SAME_TYPE(FromShort)
HVTEST_SAME_TYPE(ToLong)
HVTEST_SAME_TYPE(FromLong)
HVTEST_SAME_TYPE(ToRecordId)
HVTEST_SAME_TYPE(FromRecordId)
HVTEST_SAME_TYPE(ToFieldId)
HVTEST_SAME_TYPE(FromFieldId)
HVTEST_SAME_TYPE(ToChars)
HVTEST_SAME_TYPE(FromChars)
HVTEST_SAME_TYPE(SpaceFill)
HVTEST_SAME_TYPE(BlankBuffer)
HVTEST_SAME_TYPE(CooperativeEnabled)
HVTEST_SAME_TYPE(CooperativeSwitch)
#ifndef HVTEST_WITHOUT_FIELD_COMPARE
HVTEST_SAME_TYPE(FieldCompare)
#endif
