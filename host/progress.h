// The scan's progress and summary lines and the status line, at every
// verbosity: a long scan says every few seconds how far it is, and each
// scan that read files (or took long) ends with a summary by class.
#pragma once

#include <cstdint>
#include <string>

#include "dlna/dms/dms_content_api.h"

// A scan says how far it is once it has run this long, and again as often.
constexpr uint64_t HOST_PROGRESS_EVERY_MS = 5000;

std::string host_progress_line(const dms_scan_progress& p);
std::string host_summary_line(const dms_scan_progress& p);
std::string host_status_line(const dms_status& s, const dms_scan_progress& p);

// Follows the scans between calls; tick about every second.
class host_progress {
public:
    // Logs what is due: a progress line, or the summary of a scan that ended.
    void tick(const dms_scan_progress& p, uint64_t now_ms);

private:
    uint32_t summarised_ = 0;  // scans whose end was handled
    uint32_t reported_ = 0;    // the scan that has had a progress line
    uint64_t last_line_ms_ = 0;
};
