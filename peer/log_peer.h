// The log layer. Every line of the system goes through dlna_printf, which
// writes at priority debug under the tag "DLNA_DEBUG"; the host picks the
// verbosity that reaches stderr. Tests may install a sink to read the lines.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "peer/dlna_export.h"

// Priorities: the numbers of the Android log's priorities (ANDROID_LOG_VERBOSE
// is 2 ... ANDROID_LOG_ERROR is 6), so a line keeps its priority there.
constexpr int DLNA_LOG_PRIO_VERBOSE = 2;
constexpr int DLNA_LOG_PRIO_DEBUG = 3;
constexpr int DLNA_LOG_PRIO_INFO = 4;
constexpr int DLNA_LOG_PRIO_WARN = 5;
constexpr int DLNA_LOG_PRIO_ERROR = 6;

constexpr const char* DLNA_LOG_TAG = "DLNA_DEBUG";

// Verbosity of the stderr writer: quiet shows errors only, info adds the
// host's own messages, debug shows every line of the system.
enum dlna_log_level : int {
    DLNA_LOG_QUIET = 0,
    DLNA_LOG_INFO = 1,
    DLNA_LOG_DEBUG = 2,
};

// How the stderr writer frames a line. Plain: "I tag: text". Time: the local
// date and time to the millisecond in front, for a terminal or a file.
// Journal: the journal's priority prefix ("<3>" error ... "<7>" debug) in
// place of the letter and no time, which the journal adds itself.
enum dlna_log_style : int {
    DLNA_LOG_STYLE_PLAIN = 0,
    DLNA_LOG_STYLE_TIME = 1,
    DLNA_LOG_STYLE_JOURNAL = 2,
};

// A sink receives one message: its priority, its tag and its text with the
// trailing line end removed.
typedef void (*dlna_log_sink)(int priority, const char* tag, const char* text, void* arg);

DLNA_EXPORT int dlna_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
DLNA_EXPORT int dlna_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
DLNA_EXPORT int dlna_log_vprint(int priority, const char* tag, const char* format, va_list args);
// A line that reaches stderr whatever the verbosity, for what a user of the
// default verbosity needs to see that is no error: a long scan's progress,
// its summary, a status line asked for by a signal.
DLNA_EXPORT int dlna_log_print_always(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

DLNA_EXPORT void dlna_log_set_level(int level);
DLNA_EXPORT void dlna_log_set_style(int style);
DLNA_EXPORT int dlna_log_get_level(void);
// Replaces the stderr writer with a sink (null restores stderr). The sink sees
// every message whatever the level.
DLNA_EXPORT void dlna_log_set_sink(dlna_log_sink sink, void* arg);

// How many warnings and errors dlna_log_recent_problems keeps.
constexpr unsigned DLNA_LOG_RECENT_MAX = 8;
// The last warnings and errors, oldest first, each "TAG: text" (kept
// whatever the verbosity or sink), for a status display.
std::vector<std::string> dlna_log_recent_problems();

// Precondition violation: logs "Stop at <module> api=<function>, line = <n>"
// and ends the process. Never used for bad input from the network or a file.
[[noreturn]] void dlna_stop(const char* file, const char* function, int line);

#define DLNA_REQUIRE(cond)                                    \
    do {                                                      \
        if (!(cond)) dlna_stop(__FILE__, __func__, __LINE__); \
    } while (0)
