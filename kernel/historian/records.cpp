/*
 * Keeps I/O device records and the cooperative setting in the historian's database, through the
 * entry points of Api. A device is one main record plus task records and, when redundant, two
 * fault records, all with names built from the device's name; setting writes them in that order
 * and deleting removes them with the main record last. The helpers throw HvError at the first
 * historian call that fails. The device functions turn it into codes on blk, the cooperative ones
 * return it as their result. A session must be open first, which each public operation sees to
 * itself.
 */
#include "kernel/historian/records.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/message_log.h"
#include "kernel/historian/api.h"
#include "kernel/historian/tasks.h"
#include "kernel/mgmt/launch.h"

namespace dunax::historian {

namespace {

constexpr const char* kDeviceDef = "IODeviceRecDef";
constexpr const char* kTaskDef = "IOExternalTskDef";
constexpr const char* kFaultDef = "IOExternalFTDef";
constexpr const char* kCoopDef = "CooperativeDef";
constexpr const char* kCoopRecord = "CooperativeInfo";
// Lengths reported by the historian are accepted from 1 to 1024; anything else is refused before a
// buffer is allocated from it.
constexpr int32_t kFieldMax = 1024;

// Shared by all threads, so the warning in cooperative_status is logged once per process.
std::atomic<bool> g_warned{false};

// A historian call that failed: its code, kept to be reported.
struct HvError {
    // The historian's own code, or one chosen here, such as -1, when the calls succeed but their
    // answer cannot be used.
    int32_t code;
};

// Stops a run of calls at its first failure. Nothing here undoes the calls that came before it.
void check(int32_t rc) {
    if (rc != 0) throw HvError{rc};
}

// 0 means no such record. A look-up that fails for another reason gives 0 too, so callers cannot
// tell the two apart.
DUNAX_HV_RECID find(const Api& a, const std::string& name) {
    DUNAX_HV_RECID id = 0;
    if (a.name_to_record(name.c_str(), &id) != 0) return 0;
    return id;
}

// Definitions are found by name like records. A missing one is an error, because no record can be
// created or read without it.
DUNAX_HV_RECID definition(const Api& a, const char* name) {
    const DUNAX_HV_RECID d = find(a, name);
    if (d == 0) throw HvError{-1};
    return d;
}

// The record of definition def named name, created when missing.
DUNAX_HV_RECID ensure(const Api& a, DUNAX_HV_RECID def, const std::string& name) {
    DUNAX_HV_RECID id = find(a, name);
    if (id != 0) {
        DUNAX_HV_RECID d = 0;
        check(a.definition_of(id, &d));
        // A record of that name under another definition is refused instead of being overwritten
        // with fields it may not have.
        if (d != def) throw HvError{-1};
        return id;
    }
    // The new record still has to be made usable; callers do that after writing its fields.
    check(a.record_create(def, name.c_str(), &id));
    return id;
}

DUNAX_HV_FIELDID field(const Api& a, DUNAX_HV_RECID def, const char* name, int32_t* len) {
    DUNAX_HV_FIELDID f = 0;
    check(a.field_info(def, name, &f, len));
    if (*len <= 0 || *len > kFieldMax) throw HvError{-1};
    return f;
}

// The value is laid out in a buffer of exactly the field's length, as the definition gives it, and
// written in one piece.
void write_text(const Api& a, DUNAX_HV_RECID def, DUNAX_HV_RECID rec, const char* name, const std::string& v) {
    int32_t len = 0;
    const DUNAX_HV_FIELDID f = field(a, def, name, &len);
    std::vector<char> buf(static_cast<size_t>(len));
    // The vector starts as zero bytes, so the buffer is blanked before the text is put in.
    check(a.blank_buffer(buf.data(), len));
    check(a.from_chars(v.c_str(), buf.data(), len));
    check(a.write_values(rec, f, buf.data(), len));
}

// The reverse of write_text. Trailing spaces are taken for padding and removed, so a value that
// ended in spaces does not come back with them.
std::string read_text(const Api& a, DUNAX_HV_RECID def, DUNAX_HV_RECID rec, const char* name) {
    int32_t len = 0;
    const DUNAX_HV_FIELDID f = field(a, def, name, &len);
    std::vector<char> buf(static_cast<size_t>(len));
    check(a.read_values(rec, f, buf.data(), len));
    // One byte longer than the field: a field of 31 bytes gets 32, and the last is set to NUL
    // whatever the conversion wrote.
    std::vector<char> out(static_cast<size_t>(len) + 1, '\0');
    check(a.to_chars(buf.data(), len, out.data(), len + 1));
    out.back() = '\0';
    std::string s(out.data());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void write_long(const Api& a, DUNAX_HV_RECID def, DUNAX_HV_RECID rec, const char* name, int32_t v) {
    int32_t len = 0;
    const DUNAX_HV_FIELDID f = field(a, def, name, &len);
    std::vector<char> buf(static_cast<size_t>(len));
    check(a.from_long(v, buf.data(), len));
    check(a.write_values(rec, f, buf.data(), len));
}

// The field's length comes from the definition, not from the size of int32_t; to_long converts the
// stored form.
int32_t read_long(const Api& a, DUNAX_HV_RECID def, DUNAX_HV_RECID rec, const char* name) {
    int32_t len = 0;
    const DUNAX_HV_FIELDID f = field(a, def, name, &len);
    std::vector<char> buf(static_cast<size_t>(len));
    check(a.read_values(rec, f, buf.data(), len));
    int32_t v = 0;
    check(a.to_long(buf.data(), len, &v));
    return v;
}

// A name field of the record: trimmed, upper-cased, at most 31 characters
// (may be empty when optional).
std::optional<std::string> name_of(const char* field, bool required) {
    // Bounded by the array, since a caller's name may fill it without a NUL.
    std::string s(field, strnlen(field, DUNAX_NAME_LEN));
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Null stands for a refused name and an empty string for an optional one left out. "  pump1 "
    // is trimmed to "pump1" before device_name checks it, and spaces alone count as empty.
    if (s.empty()) {
        if (required) return std::nullopt;
        return s;
    }
    return device_name(s.c_str());
}

// Clears the whole array first and copies at most one byte less than its size, so the result is
// NUL-terminated and leaves no old bytes behind.
void copy_name(char (&out)[DUNAX_NAME_LEN], const std::string& s) {
    std::memset(out, 0, DUNAX_NAME_LEN);
    std::memcpy(out, s.data(), std::min(s.size(), size_t{DUNAX_NAME_LEN - 1}));
}

// Anything other than Y or y, a zero byte included, counts as "N".
const char* yn(char c) { return c == 'Y' || c == 'y' ? "Y" : "N"; }

struct TaskRecord {
    const char* prefix;
    const char* kind;
};
// The order must match wanted[] in set_io_device, which is indexed alongside it. For device PUMP1
// the second entry gives the record TSK_A_PUMP1. delete_io_device builds its names from the same
// table.
constexpr TaskRecord kTaskRecords[4] = {{"TSK_M_", "M"}, {"TSK_A_", "A"}, {"TSK_U_", "U"}, {"TSK_H_", "H"}};

// The historian's code and text go to the message log only; blk receives the two general codes
// whether or not a text was found.
void report(const HvError& e, DUNAX_ERRBLK* blk) {
    char text[256] = {};
    if (error_text(e.code, text, sizeof text))
        log::messagef(app_name().c_str(), "Historian error %d: %s\n", e.code, text);
    push(blk, err::HISTORIAN_ERROR_CODE);
    push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
}

const Api* open_api(DUNAX_ERRBLK* blk) {
    if (!session_open()) {
        push(blk, err::HISTORIAN_NOT_LOADED);
        push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
        return nullptr;
    }
    // Not null here, because session_open answers true only after a successful load.
    return api();
}

}  // namespace

bool set_io_device(const DUNAX_HIST_IODEVICE& in, bool v2, DUNAX_ERRBLK* blk) noexcept {
    try {
        // All names are checked before the session is touched, so a bad one leaves the database as
        // it was.
        const auto dev = name_of(in.device, true);
        const auto node = name_of(in.node, true);
        const auto service = name_of(in.service, true);
        const auto hnode = name_of(in.histNode, false);
        const auto hservice = name_of(in.histService, false);
        // Redundancy makes the secondary node and service required. With v2 and no redundancy they
        // may be empty but are still checked and stored; without v2 they are stored empty.
        const bool redundant = v2 && (in.redundant == 'Y' || in.redundant == 'y');
        const auto snode = v2 ? name_of(in.secNode, redundant) : std::optional<std::string>("");
        const auto sservice = v2 ? name_of(in.secService, redundant) : std::optional<std::string>("");
        const auto changeover = v2 ? name_of(in.changeoverTask, false) : std::optional<std::string>("");
        if (!dev || !node || !service || !hnode || !hservice || !snode || !sservice || !changeover) {
            push(blk, err::HISTORIAN_BAD_DEVICE_NAME);
            push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
            return false;
        }
        const Api* a = open_api(blk);
        if (!a) return false;
        try {
            const DUNAX_HV_RECID ddef = definition(*a, kDeviceDef);
            // An existing record of this device is updated in place, so the call serves both for
            // adding and for changing.
            const DUNAX_HV_RECID rec = ensure(*a, ddef, *dev);
            write_text(*a, ddef, rec, "NODE", *node);
            write_text(*a, ddef, rec, "SERVICE", *service);
            write_text(*a, ddef, rec, "HIST_NODE", *hnode);
            write_text(*a, ddef, rec, "HIST_SERVICE", *hservice);
            write_text(*a, ddef, rec, "ASYNC", yn(in.asyncTask));
            write_text(*a, ddef, rec, "UNSOL", yn(in.unsolTask));
            write_text(*a, ddef, rec, "HISTORY", yn(in.historyTask));
            write_text(*a, ddef, rec, "REDUNDANT", redundant ? "Y" : "N");
            write_text(*a, ddef, rec, "SEC_NODE", *snode);
            write_text(*a, ddef, rec, "SEC_SERVICE", *sservice);
            write_text(*a, ddef, rec, "CHANGEOVER", *changeover);
            // Done once the fields are written, so the record is not offered for use half filled.
            check(a->make_usable(rec));

            const DUNAX_HV_RECID tdef = definition(*a, kTaskDef);
            // The M task belongs to every device; the others follow their flags. With asyncTask
            // 'y' and the other two 'N', only TSK_M_ and TSK_A_ records are written.
            const bool wanted[4] = {true, *yn(in.asyncTask) == 'Y', *yn(in.unsolTask) == 'Y',
                                    *yn(in.historyTask) == 'Y'};
            for (int i = 0; i < 4; ++i) {
                if (!wanted[i]) continue;
                const std::string task = kTaskRecords[i].prefix + *dev;
                const DUNAX_HV_RECID t = ensure(*a, tdef, task);
                write_text(*a, tdef, t, "DEVICE", *dev);
                write_text(*a, tdef, t, "TASK", task);
                write_text(*a, tdef, t, "KIND", kTaskRecords[i].kind);
                check(a->make_usable(t));
            }
            if (redundant) {
                const DUNAX_HV_RECID fdef = definition(*a, kFaultDef);
                struct Side {
                    const char* role;
                    std::string node, service;
                };
                // Device PUMP1 gets PUMP1_PRI with the primary node and service and PUMP1_SEC with
                // the secondary ones. delete_io_device relies on these two suffixes.
                for (const Side& side : {Side{"PRI", *node, *service}, Side{"SEC", *snode, *sservice}}) {
                    const DUNAX_HV_RECID f = ensure(*a, fdef, *dev + "_" + side.role);
                    write_text(*a, fdef, f, "DEVICE", *dev);
                    write_text(*a, fdef, f, "ROLE", side.role);
                    write_text(*a, fdef, f, "NODE", side.node);
                    write_text(*a, fdef, f, "SERVICE", side.service);
                    check(a->make_usable(f));
                }
            }
        } catch (const HvError& e) {
            // Caught inside the outer try, which would otherwise report a historian failure as
            // lack of memory.
            report(e, blk);
            return false;
        }
        // The tasks: created by the management service, then started; their
        // failures are in the message log and leave the record as written.
        DUNAX_ERRBLK sb = cleared_block();
        // A block of its own keeps a failed send out of blk, since the call still answers true.
        if (!send_create_tasks(dev->c_str(), *yn(in.historyTask) == 'Y', &sb)) {
            log::messagef(app_name().c_str(), "CreateTasks for device [%s] could not be sent\n", dev->c_str());
            log::block(app_name().c_str(), &sb);
        }
        start_device_tasks(dev->c_str(), nullptr, *yn(in.historyTask) == 'Y');
        return true;
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
        return false;
    }
}

bool get_io_device(const char* device, DUNAX_HIST_IODEVICE* out, DUNAX_ERRBLK* blk) noexcept {
    try {
        const auto dev = device_name(device);
        if (!dev || !out) {
            push(blk, err::HISTORIAN_BAD_DEVICE_NAME);
            return false;
        }
        const Api* a = open_api(blk);
        if (!a) return false;
        try {
            const DUNAX_HV_RECID ddef = definition(*a, kDeviceDef);
            const DUNAX_HV_RECID rec = find(*a, *dev);
            // No record is an ordinary answer, so nothing is pushed. The same holds below when the
            // name belongs to a record of another definition.
            if (rec == 0) return false;
            DUNAX_HV_RECID d = 0;
            check(a->definition_of(rec, &d));
            if (d != ddef) return false;
            // Filled locally and copied to *out at the end, so a read that fails halfway leaves
            // the caller's record unchanged.
            DUNAX_HIST_IODEVICE r{};
            copy_name(r.device, *dev);
            copy_name(r.node, read_text(*a, ddef, rec, "NODE"));
            copy_name(r.service, read_text(*a, ddef, rec, "SERVICE"));
            copy_name(r.histNode, read_text(*a, ddef, rec, "HIST_NODE"));
            copy_name(r.histService, read_text(*a, ddef, rec, "HIST_SERVICE"));
            // Only a stored "Y" counts as yes; an empty or different text reads as 'N'.
            r.asyncTask = read_text(*a, ddef, rec, "ASYNC") == "Y" ? 'Y' : 'N';
            r.unsolTask = read_text(*a, ddef, rec, "UNSOL") == "Y" ? 'Y' : 'N';
            r.historyTask = read_text(*a, ddef, rec, "HISTORY") == "Y" ? 'Y' : 'N';
            r.redundant = read_text(*a, ddef, rec, "REDUNDANT") == "Y" ? 'Y' : 'N';
            copy_name(r.secNode, read_text(*a, ddef, rec, "SEC_NODE"));
            copy_name(r.secService, read_text(*a, ddef, rec, "SEC_SERVICE"));
            copy_name(r.changeoverTask, read_text(*a, ddef, rec, "CHANGEOVER"));
            *out = r;
            return true;
        } catch (const HvError& e) {
            report(e, blk);
            return false;
        }
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        return false;
    }
}

bool delete_io_device(const char* device, DUNAX_ERRBLK* blk) noexcept {
    try {
        const auto dev = device_name(device);
        if (!dev) {
            push(blk, err::HISTORIAN_BAD_DEVICE_NAME);
            push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
            return false;
        }
        const Api* a = open_api(blk);
        if (!a) return false;
        try {
            const DUNAX_HV_RECID rec = find(*a, *dev);
            if (rec == 0) return false;
            DUNAX_HV_RECID referrer = 0;
            // A nonzero answer means another record still points at this one. The test comes
            // before the tasks and records are touched, so a refused delete changes nothing.
            check(a->next_reference(rec, 0, &referrer));
            if (referrer != 0) {
                log::messagef(app_name().c_str(), "cannot delete record [%s], it has references.", dev->c_str());
                push(blk, err::HISTORIAN_RECORD_REFERENCED);
                push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
                return false;
            }
            delete_device_tasks(dev->c_str());
            // The device comes last of the seven names. If a step before it fails, its record is
            // still there, and a repeated call finds it and carries on with what is left.
            std::vector<std::string> names;
            for (const TaskRecord& t : kTaskRecords) names.push_back(t.prefix + *dev);
            names.push_back(*dev + "_PRI");
            names.push_back(*dev + "_SEC");
            names.push_back(*dev);
            for (const std::string& n : names) {
                const DUNAX_HV_RECID r = find(*a, n);
                // Optional records, such as those for tasks that were not wanted, are simply
                // absent.
                if (r == 0) continue;
                // Taken out of use before it is deleted, the reverse of the write, where a record
                // is made usable last.
                check(a->make_unusable(r));
                check(a->record_delete(r));
            }
            return true;
        } catch (const HvError& e) {
            report(e, blk);
            return false;
        }
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        push(blk, err::HISTDEV_RECORD_UPDATE_FAILED);
        return false;
    }
}

// Without a session the three outputs are left alone. After a historian error they are still
// written, with the values found up to that point and 0 for the rest.
int32_t get_cooperative(int32_t* enabled, int32_t* consistent, int32_t* status) noexcept {
    try {
        int32_t e = 0, c = 0, s = 0;
        if (!session_open()) return kNotLoaded;
        const Api& a = *api();
        int32_t rc = 0;
        try {
            e = a.cooperative_enabled() == 1 ? 1 : 0;
            const DUNAX_HV_RECID def = find(a, kCoopDef);
            const DUNAX_HV_RECID rec = find(a, kCoopRecord);
            if (def != 0 && rec != 0) {
                DUNAX_HV_RECID d = 0;
                check(a.definition_of(rec, &d));
                // Consistent means that both records exist and the second is of the first's
                // definition. STATUS is read only then, so otherwise status stays 0.
                c = d == def ? 1 : 0;
                if (c) s = read_long(a, def, rec, "STATUS");
            }
        } catch (const HvError& err) {
            rc = err.code;
        }
        if (enabled) *enabled = e;
        if (consistent) *consistent = c;
        if (status) *status = s;
        return rc;
    } catch (...) {
        return kNotLoaded;
    }
}

int32_t set_cooperative(int32_t status) noexcept {
    try {
        if (!session_open()) return kNotLoaded;
        const Api& a = *api();
        // Switches cooperative mode off for the write and keeps the earlier setting; a negative
        // answer is an error code and ends the call.
        const int32_t before = a.cooperative_switch(0);
        if (before < 0) return before;
        int32_t rc = 0;
        try {
            DUNAX_HV_RECID def = find(a, kCoopDef);
            // The first use in a database has no definition yet, so it is loaded from a file that
            // lies beside the historian's tools.
            if (def == 0) {
                int32_t kind = 0, in_cluster = 0;
                const std::string tool = mgmt::halvern_code_directory(&kind, &in_cluster, nullptr, nullptr, nullptr);
                const size_t slash = tool.rfind('/');
                if (kind == 0 || slash == std::string::npos) throw HvError{kCodeFolderUnknown};
                // Keeps the slash: a tool at "/a/bin/tool" gives "/a/bin/", to which the file name
                // is added.
                const std::string folder = tool.substr(0, slash + 1);
                const std::string logfile = dirs::log_dir() + "cooperative_rld.log";
                check(a.record_loader((folder + "cooperative.rld").c_str(), logfile.c_str()));
                // Looked up again because the loader's result is only a code, not the new record's
                // id.
                def = find(a, kCoopDef);
                if (def == 0) throw HvError{-1};
            }
            DUNAX_HV_RECID rec = find(a, kCoopRecord);
            if (rec == 0) check(a.record_create(def, kCoopRecord, &rec));
            DUNAX_HV_RECID d = 0;
            check(a.definition_of(rec, &d));
            // The name is taken by a record of another definition, which gets its own code, and
            // its fields are not written.
            if (d != def) throw HvError{kRecordsApart};
            write_long(a, def, rec, "STATUS", status);
        } catch (const HvError& err) {
            rc = err.code;
        }
        // HvError is caught above, so the earlier setting is put back after a failed historian
        // call as well as after a success.
        a.cooperative_switch(before);
        return rc;
    } catch (...) {
        return kNotLoaded;
    }
}

// 0 covers an error, a disabled mode and inconsistent records alike; STATUS is passed on only when
// the mode is enabled and the records agree.
int32_t cooperative_status() noexcept {
    int32_t enabled = 0, consistent = 0, status = 0;
    if (get_cooperative(&enabled, &consistent, &status) != 0 || !enabled) return 0;
    if (!consistent) {
        // exchange returns the old value, so of several threads arriving together just one logs
        // the warning.
        if (!g_warned.exchange(true))
            log::message(app_name().c_str(),
                         "Warning, cooperative DB flag set but w/incorrect records configuration.  Puts will be "
                         "allowed\n");
        return 0;
    }
    return status;
}

// Lets a test see the warning again in the same process.
void testing_reset_cooperative_warning() noexcept { g_warned.store(false); }

}  // namespace dunax::historian
