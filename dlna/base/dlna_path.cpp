/*
 * Normalizes an absolute path purely as text, segment by segment, without consulting the file
 * system.
 */
#include "dlna/base/dlna_path.h"

#include <algorithm>

#include "peer/log_peer.h"

// absolute must not view out's own text, which is cleared before the first segment is read.
bool dlna_path_resolve(std::string_view absolute, std::string* out) {
    DLNA_REQUIRE(out && !absolute.empty() && absolute.front() == '/');
    // The segments kept so far are out itself: ".." drops its last one.
    out->clear();
    std::string_view rest = absolute;
    while (!rest.empty()) {
        rest.remove_prefix(1);
        size_t end = std::min(rest.find('/'), rest.size());
        std::string_view segment = rest.substr(0, end);
        rest.remove_prefix(end);
        if (segment == "..") {
            if (out->empty()) return false;
            // A nonempty out starts with '/', so rfind succeeds: "/a/b" becomes "/a", and "/a"
            // becomes empty.
            out->resize(out->rfind('/'));
        } else if (!segment.empty() && segment != ".") {
            out->append("/").append(segment);
        }
    }
    if (out->empty()) out->assign(1, '/');
    return true;
}
