// dunax_cli monitor DEVICE TAG[:TYPE]...
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"
#include "tag_list.h"

namespace cli {

// Subscribes to a set of tags and prints the updates the device server sends until the user, a
// count, a time limit or repeated read errors end it. The order is fixed: open a Session, connect
// the device, declare the subscription, install the signal handlers, loop, cancel. The loop waits
// in short reads so that it can test its end conditions between them. Each accepted update is
// acknowledged and then printed tag by tag, or as a batch of records for json and csv. The exit
// status gathers what went wrong on the way.
extern const char kMonitorUsage[] =
    "usage: dunax_cli monitor [options] DEVICE TAG[:TYPE]...\n"
    "\n"
    "Subscribes to the tags of the logical device DEVICE and prints every update\n"
    "the device sends, one line per tag (name, value, status, time), acknowledging\n"
    "each, until Ctrl-C, --count updates or --seconds have passed. A tag reports\n"
    "a new value once it moved more than --deadband (default 0: any change). On\n"
    "the way out the subscription is cancelled. With --format json or csv, one\n"
    "record per tag and update as for get. Exit status 3 when an update carried\n"
    "a bad tag status.\n"
    "\n"
    "example:\n"
    "  dunax_cli monitor --count 5 REACTOR3 FIC101.PV:REAL LIC310.PV:REAL\n";

namespace {

// Set by the signal handler and polled by the loop. The handler does nothing else, because
// printing or calling the client library is not allowed inside a signal handler.
std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted = true; }

constexpr int32_t kReadTenths = 5;  // each wait, so that Ctrl-C is seen soon

}  // namespace

int run_monitor(const Options& opt, const std::vector<std::string>& args) {
    std::vector<TagArg> tags;
    if (args.size() < 2) {
        std::fputs(kMonitorUsage, stderr);
        return kExitUsage;
    }
    if (!parse_tag_args(args, 1, opt, false, &tags)) return kExitUsage;
    const std::string& device = args[0];
    const TagList list = make_tag_list(tags);
    // One deadband for each tag, all with the same absolute value, so the order of tags within the
    // list does not matter for this array.
    const std::vector<DUNAX_DEADBAND> bands(tags.size(),
                                            DUNAX_DEADBAND{DUNAX_DEADBAND_ABS, static_cast<float>(opt.deadband)});

    // Opened after the arguments have been checked, so wrong usage never causes a connection. It
    // lasts until the function returns and thus still covers the cancel request at the end.
    Session session(opt);
    if (!session.ok()) return kExitFailed;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_CONNECT(device.c_str(), &blk);  // READ reads from registered devices
    if (blk.code[0] > 0) {
        print_failure("connecting " + device, blk);
        std::fprintf(stderr, "dunax_cli: %s\n", device_context(device).c_str());
        return kExitFailed;
    }
    DUNAX_TAG_STATUS* declared = nullptr;
    DUNAX_CLIENT_DECLARE(DUNAX_ACCESS_SYNC, opt.priority, request_timeout(opt), nullptr, nullptr, device.c_str(),
                         opt.unit, 0, opt.list_id, static_cast<uint32_t>(tags.size()), list.names.data(), nullptr,
                         list.tpl.data(), bands.data(), &declared, &blk);
    if (blk.code[0] > 0) {
        print_failure("subscribing to " + device, blk);
        return kExitFailed;
    }
    int status = kExitOk;
    // A tag the device refused is reported but does not stop the monitoring of the others; it
    // makes the exit status kExitBadTag. The answer has its own order, so tag i is found through
    // list.position[i].
    for (size_t i = 0; i < tags.size(); ++i) {
        if (declared[list.position[i]].status == 0) continue;
        std::fprintf(stderr, "dunax_cli: %s: %s\n", tags[i].name.c_str(),
                     status_text(declared[list.position[i]]).c_str());
        status = kExitBadTag;
    }
    // ACK goes to the source of a message: the device server.
    DUNAX_DEVICE_ENTRY entry;
    DUNAX_CLIENT_GET_DEVCON(device.c_str(), &entry, &blk);
    DUNAX_MESSAGE ack_to{};
    ack_to.header.msgSrc = entry.process[DUNAX_SVC_DLGP];

    // From here on Ctrl-C ends the loop instead of the process, so the subscription still gets
    // cancelled. The flags stay 0, without SA_RESTART, so that a blocking system call can be
    // interrupted.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // opt.seconds may have a fraction, such as 2.5, so it is converted from a double to the
    // clock's own ticks. With 0 this is simply now, and the loop does not look at it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(opt.seconds));
    size_t longest = 0;
    for (const TagArg& t : tags) longest = std::max(longest, t.name.size());
    int updates = 0, failures = 0;
    while (!g_interrupted && (opt.count == 0 || updates < opt.count) &&
           (opt.seconds == 0 || std::chrono::steady_clock::now() < until)) {
        // Declared inside the loop so that the pointers are null again before every read; the null
        // tests below then speak about this read and not an earlier one.
        int32_t tt = 0, unit = 0, list_id = 0, ntags = 0, freq = 0;
        char *dev = nullptr, *names = nullptr;
        int32_t *intids = nullptr, *optypes = nullptr;
        DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        void *values = nullptr, *deadbands = nullptr;
        DUNAX_TAG_STATUS* st = nullptr;
        DUNAX_TIMESTAMP* ts = nullptr;
        DUNAX_CLIENT_READ(kReadTenths, &tt, &dev, &unit, &list_id, &ntags, &freq, &names, &intids, &tpl, &values,
                          &st, &ts, &optypes, &deadbands, &blk);
        if (blk.code[0] > 0) {
            if (blk.code[0] == 4418) continue;  // nothing within this wait
            print_failure("reading updates", blk);
            // Three errors end the loop unless an accepted update comes between them. A wait
            // without data does not reset the count.
            if (++failures >= 3) {
                status = kExitFailed;
                break;
            }
            continue;
        }
        // Messages of another type or for another list are passed over: they are neither
        // acknowledged nor counted towards --count.
        if (tt != DUNAX_TT_UNS || list_id != opt.list_id || !values || !st || !ts) continue;
        failures = 0;
        ++updates;
        DUNAX_CLIENT_ACKMSG(&ack_to, &blk);
        // The update carries the tags that are still subscribed, by name.
        std::vector<Record> records;
        // names is one block of equal slots, whose width is the length of the first name plus its
        // zero byte. With a first name of 9 characters, the names start at 0, 10 and 20.
        const size_t width = ntags > 0 ? std::strlen(names) + 1 : 0;
        size_t at = 0;
        for (int32_t p = 0; p < ntags; ++p) {
            const std::string name(names + static_cast<size_t>(p) * width);
            auto it = std::find_if(tags.begin(), tags.end(), [&](const TagArg& t) { return t.name == name; });
            // The type asked for on the command line decides how the value is shown; a name not
            // found there falls back to the template. The template entry for tag p is p + 1, not
            // p.
            const DataType type = it != tags.end() ? it->type : DataType{tpl[p + 1].type, tpl[p + 1].length};
            const auto* v = static_cast<const uint8_t*>(values) + at;
            // Values lie one after another without gaps, so the offset grows by the template's
            // length: lengths 4, 8 and 4 give offsets 0, 4 and 12.
            at += static_cast<size_t>(tpl[p + 1].length);
            // Stays set once a bad status was seen, even if later updates are good.
            if (st[p].status != 0) status = kExitBadTag;
            if (opt.format != Format::Text) {
                records.push_back(tag_record(name, type, v, st[p], ts[p]));
                continue;
            }
            std::printf("%-*s  %s  %-4s  %s\n", static_cast<int>(longest), name.c_str(), value_text(type, v).c_str(),
                        status_text(st[p]).c_str(), time_text(ts[p]).c_str());
        }
        if (opt.format != Format::Text) print_records(opt.format, records);
        // Standard output to a pipe or file is buffered in blocks; without the flush a reader
        // would see updates late.
        std::fflush(stdout);
    }
    // Reached from every way out of the loop, read errors included. The cancel names the same
    // unit, list identifier and tags as the declaration.
    DUNAX_TAG_STATUS* cancelled = nullptr;
    DUNAX_CLIENT_CANCEL(DUNAX_ACCESS_SYNC, opt.priority, request_timeout(opt), nullptr, device.c_str(), opt.unit,
                        opt.list_id, static_cast<uint32_t>(tags.size()), list.names.data(), nullptr, &cancelled, &blk);
    if (blk.code[0] > 0) {
        print_failure("cancelling the subscription", blk);
        // A failed cancel changes only a clean result, so an earlier kExitBadTag is still
        // reported.
        if (status == kExitOk) status = kExitFailed;
    }
    return status;
}

}  // namespace cli
