#include "peer/log_peer.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

namespace {

std::atomic<int> g_level{DLNA_LOG_QUIET};
std::atomic<int> g_style{DLNA_LOG_STYLE_PLAIN};
std::mutex g_sink_mutex;
dlna_log_sink g_sink = nullptr;
void* g_sink_arg = nullptr;
// A sink is set: every line is formatted for it. Without one, a line that
// the level hides is not formatted at all.
std::atomic<bool> g_sink_set{false};

bool level_shows(int priority) {
    switch (g_level.load(std::memory_order_relaxed)) {
        case DLNA_LOG_DEBUG:
            return true;
        case DLNA_LOG_INFO:
            return priority >= DLNA_LOG_PRIO_INFO;
        default:
            return priority >= DLNA_LOG_PRIO_ERROR;
    }
}

char priority_letter(int priority) {
    switch (priority) {
        case DLNA_LOG_PRIO_VERBOSE:
            return 'V';
        case DLNA_LOG_PRIO_DEBUG:
            return 'D';
        case DLNA_LOG_PRIO_INFO:
            return 'I';
        case DLNA_LOG_PRIO_WARN:
            return 'W';
        default:
            return 'E';
    }
}

// The journal's priorities (syslog's): err, warning, info, debug.
char journal_digit(int priority) {
    switch (priority) {
        case DLNA_LOG_PRIO_VERBOSE:
        case DLNA_LOG_PRIO_DEBUG:
            return '7';
        case DLNA_LOG_PRIO_INFO:
            return '6';
        case DLNA_LOG_PRIO_WARN:
            return '4';
        default:
            return '3';
    }
}

// What goes in front of the tag: "I ", "<6>" or "2027-01-05 02:04:23.123 I ".
size_t line_prefix(int priority, char* out, size_t size) {
    int style = g_style.load(std::memory_order_relaxed);
    if (style == DLNA_LOG_STYLE_JOURNAL)
        return static_cast<size_t>(std::snprintf(out, size, "<%c>", journal_digit(priority)));
    size_t n = 0;
    if (style == DLNA_LOG_STYLE_TIME) {
        timeval now{};
        gettimeofday(&now, nullptr);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        n = strftime(out, size, "%Y-%m-%d %H:%M:%S", &local);
        n += static_cast<size_t>(
            std::snprintf(out + n, size - n, ".%03ld ", static_cast<long>(now.tv_usec / 1000)));
    }
    n += static_cast<size_t>(std::snprintf(out + n, size - n, "%c ", priority_letter(priority)));
    return n;
}

// The module path of a source file as the system names it: the path in the
// tree (the build makes __FILE__ relative) without the extension.
std::string_view module_path(const char* file) {
    std::string_view path(file);
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
        path = path.substr(0, dot);
    return path;
}

// Heap storage for a message longer than the stack buffer, freed in one place.
struct heap_text {
    char* p = nullptr;
    ~heap_text() { std::free(p); }
};

}  // namespace

namespace {

// The last problems, oldest first, for dlna_log_recent_problems.
std::mutex g_recent_mutex;
std::deque<std::string> g_recent;

void recent_add(const char* tag, const char* text) noexcept {
    try {
        std::lock_guard<std::mutex> hold(g_recent_mutex);
        if (g_recent.size() == DLNA_LOG_RECENT_MAX) g_recent.pop_front();
        g_recent.push_back(std::string(tag) + ": " + text);
    } catch (...) {
        // A problem that cannot be kept is still logged.
    }
}

int log_line(int priority, const char* tag, const char* format, va_list args, bool always) {
    bool problem = priority >= DLNA_LOG_PRIO_WARN;
    if (!always && !problem && !g_sink_set.load(std::memory_order_acquire) && !level_shows(priority))
        return 0;
    // Built without anything that can throw: this is called through C entry
    // points. Room for the tag, the priority letter and the line end is kept
    // in front of and behind the text, so one write() sends the whole line.
    char small[1024];
    heap_text big;
    char prefix[40];
    size_t prefix_len = line_prefix(priority, prefix, sizeof prefix);
    size_t tag_len = std::strlen(tag);
    size_t head = prefix_len + tag_len + 2;  // prefix tag ": "
    if (head + 2 > sizeof small) return 0;
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small + head, sizeof small - head - 1, format, copy);
    va_end(copy);
    if (n < 0) return 0;
    char* line = small;
    if (head + static_cast<size_t>(n) + 2 > sizeof small) {
        big.p = static_cast<char*>(std::malloc(head + static_cast<size_t>(n) + 2));
        if (!big.p) return 0;
        line = big.p;
        std::vsnprintf(line + head, static_cast<size_t>(n) + 1, format, args);
    }
    char* text = line + head;
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    text[len] = '\0';
    if (problem) recent_add(tag, text);

    {
        std::lock_guard<std::mutex> hold(g_sink_mutex);
        if (g_sink) {
            g_sink(priority, tag, text, g_sink_arg);
            return 0;
        }
    }
    if (!always && !level_shows(priority)) return 0;
    std::memcpy(line, prefix, prefix_len);
    std::memcpy(line + prefix_len, tag, tag_len);
    line[prefix_len + tag_len] = ':';
    line[prefix_len + tag_len + 1] = ' ';
    text[len] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, head + len + 1);
    (void)ignored;
    return 0;
}

}  // namespace

int dlna_log_vprint(int priority, const char* tag, const char* format, va_list args) {
    return log_line(priority, tag, format, args, false);
}

int dlna_log_print_always(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_line(priority, tag, format, args, true);
    va_end(args);
    return 0;
}

int dlna_log_print(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    dlna_log_vprint(priority, tag, format, args);
    va_end(args);
    return 0;
}

int dlna_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    dlna_log_vprint(DLNA_LOG_PRIO_DEBUG, DLNA_LOG_TAG, format, args);
    va_end(args);
    return 0;
}

void dlna_log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

void dlna_log_set_style(int style) { g_style.store(style, std::memory_order_relaxed); }

int dlna_log_get_level(void) { return g_level.load(std::memory_order_relaxed); }

std::vector<std::string> dlna_log_recent_problems() {
    std::lock_guard<std::mutex> hold(g_recent_mutex);
    return {g_recent.begin(), g_recent.end()};
}

void dlna_log_set_sink(dlna_log_sink sink, void* arg) {
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    g_sink = sink;
    g_sink_arg = arg;
    g_sink_set.store(sink != nullptr, std::memory_order_release);
}

void dlna_stop(const char* file, const char* function, int line) {
    std::string_view path = module_path(file);
    // The stop line must reach stderr whatever the verbosity or sink.
    dlna_log_set_sink(nullptr, nullptr);
    dlna_log_set_level(DLNA_LOG_DEBUG);
    dlna_printf("Stop at %.*s api=%s, line = %d\n", static_cast<int>(path.size()), path.data(), function,
                line);
    std::abort();
}
