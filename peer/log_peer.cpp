#include "peer/log_peer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::atomic<int> g_level{DLNA_LOG_QUIET};
std::mutex g_sink_mutex;
dlna_log_sink g_sink = nullptr;
void* g_sink_arg = nullptr;

bool level_shows(int priority) {
    switch (g_level.load(std::memory_order_relaxed)) {
    case DLNA_LOG_DEBUG: return true;
    case DLNA_LOG_INFO: return priority >= DLNA_LOG_PRIO_INFO;
    default: return priority >= DLNA_LOG_PRIO_ERROR;
    }
}

char priority_letter(int priority) {
    switch (priority) {
    case DLNA_LOG_PRIO_VERBOSE: return 'V';
    case DLNA_LOG_PRIO_DEBUG: return 'D';
    case DLNA_LOG_PRIO_INFO: return 'I';
    case DLNA_LOG_PRIO_WARN: return 'W';
    default: return 'E';
    }
}

// The module path of a source file as the system names it: the path in the
// tree (the build makes __FILE__ relative) without the extension.
std::string module_path(const char* file) {
    std::string_view path(file);
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
        path = path.substr(0, dot);
    return std::string(path);
}

}  // namespace

int dlna_log_vprint(int priority, const char* tag, const char* format, va_list args) {
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return 0;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

    {
        std::lock_guard<std::mutex> hold(g_sink_mutex);
        if (g_sink) {
            g_sink(priority, tag, text.c_str(), g_sink_arg);
            return 0;
        }
    }
    if (!level_shows(priority)) return 0;
    // One write per message keeps lines of different threads apart.
    std::string line;
    line.reserve(text.size() + std::strlen(tag) + 8);
    line += priority_letter(priority);
    line += ' ';
    line += tag;
    line += ": ";
    line += text;
    line += '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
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

int dlna_log_get_level(void) { return g_level.load(std::memory_order_relaxed); }

void dlna_log_set_sink(dlna_log_sink sink, void* arg) {
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    g_sink = sink;
    g_sink_arg = arg;
}

void dlna_stop(const char* file, const char* function, int line) {
    std::string path = module_path(file);
    // The stop line must reach stderr whatever the verbosity or sink.
    dlna_log_set_sink(nullptr, nullptr);
    dlna_log_set_level(DLNA_LOG_DEBUG);
    dlna_printf("Stop at %s api=%s, line = %d\n", path.c_str(), function, line);
    std::abort();
}
