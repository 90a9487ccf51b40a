// A connection against a real HTTP client: curl downloads a chunked file
// body and uploads a chunked body, over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "tests/http/http_session_harness.h"

// Runs the installed curl program against a session served by the harness's worker thread and
// compares files byte for byte. The fixture drops the connection the base class made and listens
// on a loopback port instead. A test fills in download or upload, starts curl on a second thread,
// and calls serve() to accept it as the session. From then on the worker drives on_event, which
// attaches the upload file at the header and answers at completion. Joining curl's thread comes
// before the checks, since that yields its exit status and the finished output file.
extern char** environ;

namespace {

using http_test::bytes_pattern;
using http_test::read_file;
using http_test::session_test;

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    // The stream is flushed and closed on return, so curl can read the whole file at once.
    f << data;
}

// curl with the given arguments; its exit status.
int run_curl(std::vector<std::string> args) {
    // No shell is involved, so the asterisk reaches curl as is and turns off proxies for every
    // host. The 20 second cap bounds the join in the tests.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "20", "--noproxy", "*"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The pointers refer into args, which must not change from here on; the list has to end in
    // null.
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A curl killed by a signal gives -1, like a failed spawn, so neither can pass for exit status
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The connection under test is the one curl opens to a listening socket.
class CurlTest : public session_test {
protected:
    void SetUp() override {
        session_test::SetUp();
        with_session([](http_session* s) { http_session_cancel(s); });
        session = nullptr;
        uint16_t port = 0;
        http_test::bound_socket(&listener, &port);
        ASSERT_EQ(listen(listener, 1), 0);
        url = "http://127.0.0.1:" + std::to_string(port);
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char t[] = "/tmp/http_curl_test_XXXXXX";
        dir = mkdtemp(t);
    }
    void TearDown() override {
        // Ends the session first, so the worker is done with the files before they are removed.
        // rmdir needs an empty directory, hence the list kept by path().
        session_test::TearDown();
        close(listener);
        for (auto& f : files) std::remove(f.c_str());
        rmdir(dir.c_str());
    }

    std::string path(const std::string& name) {
        files.push_back(dir + "/" + name);
        return files.back();
    }

    // Accepts curl's connection as the session and starts reading.
    void serve() {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        lock();
        session = http_session_alloc(master, fd, on_event_thunk, this, on_header_thunk);
        http_receiver_start(session);
        unlock();
    }

    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_HEADER && upload) {
            EXPECT_EQ(http_receiver_file_prepare(r, &upload->sel), 0);
        }
        if (event == HTTP_EVENT_COMPLETE) respond(s);
        // Comes last because the base handler ends the session on CLOSED and ERROR.
        return session_test::on_event(s, r, event);
    }

    // GET: the download file, chunked; the upload: an empty 200.
    void respond(http_session* s) {
        http_sender* snd = http_sender_get(s);
        snd->flags |= HTTP_SENDER_CLOSE;
        if (download) {
            sbuf_add_str(&snd->header, "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n");
            snd->flags |= HTTP_SENDER_CHUNKED;
            http_message* m = &s->reader.parser;
            EXPECT_EQ(http_sender_file_open(s, m, snd, &download->sel), 0);
        } else {
            sbuf_add_str(&snd->header, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n");
        }
        http_sender_add(s, snd);
    }

    struct selection {
        http_file_selection sel{};
        selection(const std::string& p, uint64_t length) {
            sbuf_add_str(&sel.path, p.c_str());
            sel.length = dlna_uint64_make(length);
        }
        ~selection() { sbuf_free_buffer(&sel.path); }
    };

    int listener = -1;
    std::string url, dir;
    std::vector<std::string> files;
    // Owned here, so that they go after the connection (TearDown): the
    // worker reads them while it serves.
    std::optional<selection> download;
    std::optional<selection> upload;
};

TEST_F(CurlTest, DownloadsAChunkedFileBody) {
    std::string data = bytes_pattern(1000000, 5);
    std::string src = path("src.bin"), out = path("out.bin");
    write_file(src, data);
    download.emplace(src, data.size());
    int status = -1;
    std::thread client([&] { status = run_curl({"-o", out, url + "/media"}); });
    serve();
    client.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(read_file(out) == data);
}

TEST_F(CurlTest, UploadsAChunkedBodyIntoAFile) {
    std::string data = bytes_pattern(700000, 9);
    std::string src = path("src.bin"), dst = path("dst.bin");
    write_file(src, data);
    write_file(dst, "");
    upload.emplace(dst, 0);
    int status = -1;
    std::thread client([&] {
        // -T alone would send a PUT with a length; the header makes curl chunk the body. The empty
        // Expect stops it waiting for an interim 100, which respond() never sends.
        status = run_curl({"-o", "/dev/null", "-X", "POST", "-H", "Transfer-Encoding: chunked", "-H",
                           "Expect:", "-T", src, url + "/upload"});
    });
    serve();
    client.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(read_file(dst) == data);
}

}  // namespace
