/*
 * Builds the scan and status lines and decides when they are logged. host_progress::tick compares
 * the scan number and elapsed time it is given with what it remembers from earlier calls, so
 * repeated calls neither flood the log nor repeat a summary.
 */
#include "host/progress.h"

#include <cstdarg>
#include <cstdio>

#include "peer/log_peer.h"

namespace {

constexpr const char* TAG = "dmsd";

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // Longer results are cut to 1023 characters, which a deep folder path can reach.
    char text[1024];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

double seconds(const dms_scan_progress& p) { return p.elapsed_ms / 1000.0; }

}  // namespace

std::string host_progress_line(const dms_scan_progress& p) {
    double s = seconds(p);
    // 150 files read in 6000 ms give 25.0 files/s; the test avoids dividing by zero at the start.
    return format("scanning: %u files seen, %u indexed (%.1f files/s), in %s", p.seen, p.read,
                  s > 0 ? p.read / s : 0.0, p.folder[0] ? p.folder : "?");
}

std::string host_summary_line(const dms_scan_progress& p) {
    return format(
        "scan done in %.1f s: %u files: %u audio, %u video, %u image, %u other, %u skipped, %u unchanged",
        seconds(p), p.seen, p.audio, p.video, p.image, p.other, p.skipped, p.unchanged);
}

std::string host_status_line(const dms_status& s, const dms_scan_progress& p) {
    std::string line =
        format("status: %u items, %u clients connected, %u streams active", s.items, s.clients, s.streams);
    if (p.running) line += "; " + host_progress_line(p);
    return line;
}

void host_progress::tick(const dms_scan_progress& p, uint64_t now_ms) {
    if (p.running) {
        if (p.elapsed_ms < HOST_PROGRESS_EVERY_MS) return;
        // A scan not yet reported gets its first line regardless of when the previous scan's was
        // logged.
        if (reported_ == p.scans && now_ms - last_line_ms_ < HOST_PROGRESS_EVERY_MS) return;
        reported_ = p.scans;
        last_line_ms_ = now_ms;
        dlna_log_print_always(DLNA_LOG_PRIO_INFO, TAG, "%s", host_progress_line(p).c_str());
        return;
    }
    // Also returns before any scan, when both are 0.
    if (p.scans == summarised_) return;
    bool first = summarised_ == 0;
    // Set even if nothing is logged, so a quiet scan is judged once.
    summarised_ = p.scans;
    // The periodic rescan that finds nothing new stays quiet.
    bool worth =
        (first && p.seen > 0) || p.read > 0 || reported_ == p.scans || p.elapsed_ms >= HOST_PROGRESS_EVERY_MS;
    if (worth) dlna_log_print_always(DLNA_LOG_PRIO_INFO, TAG, "%s", host_summary_line(p).c_str());
}
