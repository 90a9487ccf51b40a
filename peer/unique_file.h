// Owner of one open file of the porting layer: closes it exactly once, when
// the owner goes out of scope or is reset, so no error path leaks a stream.
#pragma once

#include <utility>

#include "peer/file_peer.h"

class unique_file {
public:
    unique_file() = default;
    explicit unique_file(dlna_file file) : file_(file) {}
    ~unique_file() { reset(); }

    unique_file(const unique_file&) = delete;
    unique_file& operator=(const unique_file&) = delete;
    unique_file(unique_file&& other) noexcept : file_(other.release()) {}
    unique_file& operator=(unique_file&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    dlna_file get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    // Gives the file up without closing it.
    dlna_file release() { return std::exchange(file_, nullptr); }

    // Closes the file held (if any) and takes file; the result of that close
    // (0 when there was none), since a failed close can lose written data.
    int reset(dlna_file file = nullptr) {
        dlna_file old = std::exchange(file_, file);
        return old && old != file ? dlnaFileClosePeer(old) : 0;
    }

private:
    dlna_file file_ = nullptr;
};
