// The writing side of a connection over real loopback TCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "dlna/http/http_parser.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "dlna/http/http_session_internal.h"
#include "peer/log_peer.h"
#include "peer/net_peer.h"
#include "tests/http/http_session_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using http_test::bytes_pattern;
using http_test::recv_until;
using http_test::send_all;
using http_test::session_test;

// A temporary directory with files (sparse ones too), removed afterwards.
class temp_dir {
public:
    std::string path() const { return dir_.str(); }
    std::string file(const std::string& name, const std::string& data, uint64_t at = 0, uint64_t size = 0) {
        std::string p = (dir_ / name).string();
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        if (size) {
            EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        }
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), (off_t)at), (ssize_t)data.size());
        close(fd);
        return p;
    }

private:
    test_support::temp_dir dir_{"http-writer-test"};
};

struct selection {
    http_file_selection sel{};
    selection(const std::string& path, uint64_t start, uint64_t length) {
        sbuf_add_str(&sel.path, path.c_str());
        sel.start_offset = dlna_uint64_make(start);
        sel.length = dlna_uint64_make(length);
    }
    ~selection() { sbuf_free_buffer(&sel.path); }
};

http_message request(int32_t method) {
    http_message m{};
    m.is_request = 1;
    m.method = method;
    return m;
}

std::string chunk(const std::string& data) {
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    return line + data + "\r\n";
}

class WriterTest : public session_test {
protected:
    // Queues a sender with the given header; body set up by f (under the lock).
    template <class F>
    void queue(const std::string& header, uint32_t flags, F f) {
        with_session([&](http_session* s) {
            http_sender* snd = http_sender_get(s);
            ASSERT_TRUE(snd);
            sbuf_add_str(&snd->header, header.c_str());
            snd->flags |= flags;
            f(s, snd);
            http_sender_add(s, snd);
        });
    }
    void queue(const std::string& header, uint32_t flags) {
        queue(header, flags, [](http_session*, http_sender*) {});
    }
    void queue_file(const std::string& header, uint32_t flags, const std::string& path, uint64_t start,
                    uint64_t length, int32_t method = HTTP_METHOD_GET) {
        selection sel(path, start, length);
        http_message m = request(method);
        queue(header, flags, [&](http_session* s, http_sender* snd) {
            ASSERT_EQ(http_sender_file_open(s, &m, snd, &sel.sel), 0);
        });
    }
};

TEST_F(WriterTest, ChunkedFileGoesOutInPiecesOfTheBufferSize) {
    temp_dir dir;
    std::string data = bytes_pattern(300000);
    std::string path = dir.file("a.bin", data);
    std::string header = "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
    queue_file(header, HTTP_SENDER_CHUNKED, path, 0, data.size());
    std::string expect = header + chunk(data.substr(0, 131072)) + chunk(data.substr(131072, 131072)) +
                         chunk(data.substr(262144)) + "0\r\n\r\n";
    ASSERT_EQ(data.size() - 262144, 37856u);
    std::string got = recv_until(client, expect.size());
    EXPECT_TRUE(got == expect) << "got " << got.size() << " bytes";
    // The sender is done and freed; the connection stays open.
    ASSERT_TRUE(wait_for([&] {
        bool idle = false;
        with_session([&](http_session* s) { idle = s->senders.count == 0; });
        return idle;
    }));
    EXPECT_TRUE(session);
}

// A byte range beyond 4 GiB of a sparse file is sent from the right offset.
TEST_F(WriterTest, RangeAboveFourGibibytesArrivesExactly) {
    temp_dir dir;
    const uint64_t at = (1ull << 32) + 12345;
    std::string data = bytes_pattern(300001, 7);
    std::string path = dir.file("sparse.bin", data, at, at + data.size() + 4096);
    std::string header = "HTTP/1.1 206 Partial Content\r\nCONTENT-LENGTH: 300001\r\n\r\n";
    queue_file(header, 0, path, at, data.size());
    std::string got = recv_until(client, header.size() + data.size());
    EXPECT_TRUE(got == header + data) << "got " << got.size() << " bytes";
}

// Ranges of one file on one connection, plain and chunked, come from the
// descriptor the first one opened, each from its own offset; another file
// replaces the kept one, and the connection's end closes it.
TEST_F(WriterTest, RangesOfOneFileShareOneOpenFile) {
    temp_dir dir;
    std::string data = bytes_pattern(400000, 5);
    std::string path = dir.file("r.bin", data);
    std::string other = dir.file("o.bin", "other");
    std::string header = "HTTP/1.1 206 Partial Content\r\n\r\n";
    dlna_file first = nullptr;
    auto kept = [&] {
        dlna_file file = nullptr;
        EXPECT_TRUE(wait_for([&] {
            with_session([&](http_session* s) { file = s->senders.count == 0 ? s->kept_file : nullptr; });
            return file != nullptr;
        }));
        return file;
    };
    struct step {
        uint64_t start, length;
        uint32_t flags;
    };
    for (step st : {step{300000, 100000, 0}, step{10, 70000, 0}, step{200000, 150000, HTTP_SENDER_CHUNKED}}) {
        queue_file(header, st.flags, path, st.start, st.length);
        std::string body = data.substr(st.start, st.length);
        std::string expect = header;
        if (st.flags & HTTP_SENDER_CHUNKED)
            expect += chunk(body.substr(0, 131072)) + chunk(body.substr(131072)) + "0\r\n\r\n";
        else
            expect += body;
        std::string got = recv_until(client, expect.size());
        EXPECT_TRUE(got == expect) << "range at " << st.start << ": got " << got.size() << " bytes";
        dlna_file file = kept();
        if (!first) first = file;
        EXPECT_EQ(file, first);
    }
    queue_file(header, 0, other, 0, 5);
    EXPECT_EQ(recv_until(client, header.size() + 5), header + "other");
    kept();
    with_session([&](http_session* s) { EXPECT_STREQ(s->kept_path, other.c_str()); });
}

// Senders go out strictly in queue order, each whole; a sender that asks to
// close the connection ends it after its last byte.
TEST_F(WriterTest, QueuedResponsesArriveWholeAndInOrder) {
    temp_dir dir;
    std::string data = bytes_pattern(200000, 3);
    std::string path = dir.file("b.bin", data);
    std::vector<uint32_t> done;
    auto on_done = [](void* arg, uint32_t value) {
        static_cast<std::vector<uint32_t>*>(arg)->push_back(value);
    };
    std::string h1 = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 11\r\n\r\n";
    std::string h2 = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 200000\r\n\r\n";
    std::string h3 = "HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH: 0\r\n\r\n";
    queue(h1, HTTP_SENDER_TEXT, [&](http_session*, http_sender* s) {
        sbuf_add_str(&s->text, "hello world");
        s->done_callback = on_done;
        s->done_arg = &done;
        s->done_value = 1;
    });
    queue_file(h2, 0, path, 0, data.size());
    queue(h3, HTTP_SENDER_CLOSE, [&](http_session*, http_sender* s) {
        s->done_callback = on_done;
        s->done_arg = &done;
        s->done_value = 3;
    });
    std::string got = recv_until(client);
    EXPECT_TRUE(got == h1 + "hello world" + h2 + data + h3) << "got " << got.size() << " bytes";
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    EXPECT_EQ(done, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(event_codes(), std::vector<int>{HTTP_EVENT_CLOSED});
}

TEST_F(WriterTest, HeadRequestSendsTheHeaderOnly) {
    temp_dir dir;
    std::string path = dir.file("c.bin", bytes_pattern(5000));
    std::string header = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5000\r\n\r\n";
    queue_file(header, HTTP_SENDER_CLOSE, path, 0, 5000, HTTP_METHOD_HEAD);
    EXPECT_EQ(recv_until(client), header);
}

// A shared text goes out as the body of every sender that holds it, a
// slice of it for a range; for HEAD only the header goes out. The text
// lives until the last sender that holds it is done.
TEST_F(WriterTest, SharedTextBodyAndHead) {
    std::string text = "<?xml version=\"1.0\"?><root/>";
    sbuf b;
    sbuf_init(&b);
    sbuf_add_str(&b, text.c_str());
    http_shared_text* shared = http_shared_text_make(&b);
    ASSERT_TRUE(shared);
    EXPECT_EQ(b.buf, nullptr);  // the storage moved into the shared text
    std::string header = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(text.size()) + "\r\n\r\n";
    std::string part = "HTTP/1.1 206 Partial Content\r\nCONTENT-LENGTH: 4\r\n\r\n";
    http_message get = request(HTTP_METHOD_GET);
    http_message head = request(HTTP_METHOD_HEAD);
    // Held across the three, so that none is written (and lets its
    // reference go) before the count is read.
    lock();
    queue(header, 0, [&](http_session*, http_sender* snd) {
        http_sender_text_open(&get, snd, shared, 0, (uint32_t)text.size());
    });
    queue(part, 0, [&](http_session*, http_sender* snd) { http_sender_text_open(&get, snd, shared, 2, 4); });
    queue(header, 0, [&](http_session*, http_sender* snd) {
        http_sender_text_open(&head, snd, shared, 0, (uint32_t)text.size());
        EXPECT_FALSE(snd->flags & HTTP_SENDER_SHARED);
    });
    EXPECT_EQ(shared->refs, 3u);
    http_shared_text_release(shared);  // the senders hold their own
    unlock();
    std::string expect = header + text + part + text.substr(2, 4) + header;
    EXPECT_EQ(recv_until(client, expect.size()), expect);
}

// A file body is opened only when its response's turn comes, so responses
// waiting behind a slow one hold no descriptors; one that cannot be opened
// then answers 403 in place of its own header.
TEST_F(WriterTest, FileBodiesOpenWhenTheirTurnComes) {
    temp_dir dir;
    std::string big = bytes_pattern(8 * 1024 * 1024, 5);
    std::string big_path = dir.file("big.bin", big);
    std::string small_path = dir.file("small.bin", "small");
    std::string h_big = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(big.size()) + "\r\n\r\n";
    std::string h_small = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n";
    queue_file(h_big, 0, big_path, 0, big.size());
    const int waiting = 50;
    for (int i = 0; i < waiting; i++) queue_file(h_small, 0, small_path, 0, 5);
    queue_file(h_small, 0, dir.path() + "/missing.bin", 0, 5);
    auto open_files = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec);
            if (!ec && target.string().rfind(dir.path(), 0) == 0) n++;
        }
        return n;
    };
    // The client reads nothing yet: the big body fills the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(open_files(), 1);
    std::string expect = h_big + big;
    for (int i = 0; i < waiting; i++) expect += h_small + "small";
    std::string got = recv_until(client, expect.size());
    EXPECT_TRUE(got == expect) << "got " << got.size() << " bytes";
    std::string refused = recv_until(client, 12);
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 403");
}

// An empty file body is complete at once, chunked or not.
TEST_F(WriterTest, EmptyFileBodyFinishes) {
    temp_dir dir;
    std::string path = dir.file("empty.bin", "");
    std::string h1 = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n";
    std::string h2 = "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
    queue_file(h1, 0, path, 0, 0);
    queue_file(h2, HTTP_SENDER_CHUNKED | HTTP_SENDER_CLOSE, path, 0, 0);
    EXPECT_EQ(recv_until(client), h1 + h2 + "0\r\n\r\n");
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
}

TEST_F(WriterTest, FileShorterThanAnnouncedIsAnError) {
    temp_dir dir;
    std::string data = bytes_pattern(1000);
    std::string path = dir.file("short.bin", data);
    std::string header = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5000\r\n\r\n";
    queue_file(header, 0, path, 0, 5000);
    EXPECT_EQ(recv_until(client), header + data);
    ASSERT_TRUE(wait_event(HTTP_EVENT_ERROR));
    EXPECT_EQ(event_codes(), std::vector<int>{HTTP_EVENT_ERROR});
}

TEST_F(WriterTest, PeerClosingWhileSendingEndsTheConnection) {
    temp_dir dir;
    std::string data = bytes_pattern(16 * 1024 * 1024);
    std::string path = dir.file("big.bin", data);
    queue_file("HTTP/1.1 200 OK\r\n\r\n", 0, path, 0, data.size());
    EXPECT_EQ(recv_until(client, 100000).size(), 100000u);
    close(client);
    client = -1;
    ASSERT_TRUE(wait_for([&] { return !snapshot().empty(); }));
    int e = snapshot().front().event;
    EXPECT_TRUE(e == HTTP_EVENT_CLOSED || e == HTTP_EVENT_ERROR) << e;
}

// A callback body: the owner supplies data on SEND and after each SENT
// until it has nothing more.
class CallbackWriterTest : public WriterTest {
protected:
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_SEND || event == HTTP_EVENT_SENT) {
            if (pieces < 3) {
                std::string piece = "piece" + std::to_string(pieces++) + ";";
                EXPECT_EQ(http_writer_add(s, piece.data(), (uint32_t)piece.size()), piece.size());
            }
        }
        return WriterTest::on_event(s, r, event);
    }
    int pieces = 0;
};

TEST_F(CallbackWriterTest, OwnerSuppliesDataUntilItHasNoMore) {
    queue("HTTP/1.1 200 OK\r\n\r\n", HTTP_SENDER_CALLBACK | HTTP_SENDER_CLOSE);
    EXPECT_EQ(recv_until(client), "HTTP/1.1 200 OK\r\n\r\npiece0;piece1;piece2;");
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    EXPECT_EQ(event_codes(), (std::vector<int>{HTTP_EVENT_SEND, HTTP_EVENT_SENT, HTTP_EVENT_SENT,
                                               HTTP_EVENT_SENT, HTTP_EVENT_CLOSED}));
}

// A stand-in live source: nothing at first, then one buffer, then nothing.
struct fake_live {
    static inline std::atomic<int> fetches{0}, releases{0}, closes{0};
    static inline std::string data = "live-bytes";
    static int open(void** channel) {
        *channel = &data;
        return 0;
    }
    static int close(void*) { return ++closes, 0; }
    static int fetch(void*, const uint8_t** d, uint32_t* n) {
        if (++fetches != 2) return -1;
        *d = reinterpret_cast<const uint8_t*>(data.data());
        *n = (uint32_t)data.size();
        return 0;
    }
    static int rel(void*) { return ++releases, 0; }
};

TEST_F(WriterTest, LiveStreamWithoutDataIsPolledEverySecond) {
    static const http_live_ops ops{fake_live::open, fake_live::close, fake_live::fetch, fake_live::rel};
    http_live_ops_set(&ops);
    http_file_selection sel{};
    sel.flags = HTTP_SEL_LIVE;
    http_message m = request(HTTP_METHOD_GET);
    std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    auto t0 = std::chrono::steady_clock::now();
    queue(header, 0, [&](http_session* s, http_sender* snd) {
        ASSERT_EQ(http_sender_file_open(s, &m, snd, &sel), 0);
        EXPECT_EQ(snd->flags & (HTTP_SENDER_FILE | HTTP_SENDER_LIVE), HTTP_SENDER_FILE | HTTP_SENDER_LIVE);
    });
    EXPECT_EQ(recv_until(client, header.size() + fake_live::data.size()), header + fake_live::data);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    // Released once written; polled again after that.
    ASSERT_TRUE(wait_for([] { return fake_live::releases.load() == 1 && fake_live::fetches.load() >= 3; }));
    with_session([](http_session* s) { http_session_cancel(s); });
    session = nullptr;
    EXPECT_EQ(fake_live::closes.load(), 1);
    http_live_ops_set(nullptr);
}

// The few live channels: a reader that takes no bytes for the session
// timeout is ended and its channel closed; without a free channel the
// request is answered 503 with the time to try again.
struct endless_live {
    static inline std::atomic<int> opens{0}, closes{0};
    static inline bool refuse = false;
    static inline std::string data = std::string(65536, 'v');
    static int open(void** channel) {
        if (refuse) return -1;
        *channel = &data;
        return ++opens, 0;
    }
    static int close(void*) { return ++closes, 0; }
    static int fetch(void*, const uint8_t** d, uint32_t* n) {
        *d = reinterpret_cast<const uint8_t*>(data.data());
        *n = (uint32_t)data.size();
        return 0;
    }
    static int rel(void*) { return 0; }
};

TEST_F(WriterTest, LiveReaderThatTakesNothingIsEndedAndAFullSourceIs503) {
    static const http_live_ops ops{endless_live::open, endless_live::close, endless_live::fetch,
                                   endless_live::rel};
    http_live_ops_set(&ops);
    http_file_selection sel{};
    sel.flags = HTTP_SEL_LIVE;
    http_message m = request(HTTP_METHOD_GET);
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    with_session([](http_session* s) { http_session_timeout_set(s, 1); });
    queue("HTTP/1.1 200 OK\r\n\r\n", 0,
          [&](http_session* s, http_sender* snd) { ASSERT_EQ(http_sender_file_open(s, &m, snd, &sel), 0); });
    EXPECT_TRUE(wait_event(HTTP_EVENT_ERROR));
    EXPECT_EQ(endless_live::opens.load(), 1);
    EXPECT_EQ(endless_live::closes.load(), 1);

    TearDown();
    SetUp();
    endless_live::refuse = true;
    queue("HTTP/1.1 200 OK\r\n\r\n", HTTP_SENDER_CLOSE,
          [&](http_session* s, http_sender* snd) { ASSERT_EQ(http_sender_file_open(s, &m, snd, &sel), 0); });
    std::string answer = recv_until(client);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503");
    EXPECT_NE(answer.find("RETRY-AFTER: 10\r\n"), std::string::npos) << answer;
    endless_live::refuse = false;
    http_live_ops_set(nullptr);
}

// A client connection connects without blocking and then sends.
TEST_F(WriterTest, AsyncConnectSendsOrReportsTheFailure) {
    int l = -1;
    uint16_t port = 0;
    http_test::bound_socket(&l, &port);
    dlna_inet_addr addr{};
    dlna_inet_aton("127.0.0.1", &addr);

    // Nobody listens yet: the connection fails.
    with_session([](http_session* s) { http_session_cancel(s); });
    auto connect_client = [&] {
        lock();
        int32_t sock = dlnaTCPOpenPeer(0);
        session = http_session_alloc(master, sock, on_event_thunk, this, nullptr);
        session->flags |= HTTP_SESSION_CLIENT;
        http_sender* snd = http_sender_get(session);
        sbuf_add_str(&snd->header, "GET / HTTP/1.1\r\nHOST: x\r\n\r\n");
        session->senders.append(snd);
        int rc = dlnaTCPConnectPeer(sock, &addr, port);
        if (rc == 0)
            http_sender_start(session);
        else if (rc == -2)
            http_session_async_connect(session);
        unlock();
        return rc;
    };
    int rc = connect_client();
    if (rc == -2) {
        ASSERT_TRUE(wait_event(HTTP_EVENT_ERROR));
    } else {
        EXPECT_EQ(rc, -1);
        with_session([](http_session* s) { http_session_cancel(s); });
        session = nullptr;
    }

    ASSERT_EQ(listen(l, 1), 0);
    rc = connect_client();
    ASSERT_NE(rc, -1);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(recv_until(a, 27), "GET / HTTP/1.1\r\nHOST: x\r\n\r\n");
    // Reading of the response starts once the request is out.
    ASSERT_TRUE(wait_for([&] {
        bool reading = false;
        with_session([&](http_session* s) { reading = s->reader.read_entry.pending(); });
        return reading;
    }));
    close(a);
    close(l);
}

// A last answer the closer cannot take (its threads cannot start: no
// descriptor is left for them) leaves the connection as it was: still read
// by the loop, so the next request is still taken.
TEST_F(WriterTest, RefusedHandOverLeavesTheConnectionWatched) {
    start_reading();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> spent;
    int probe = dup(client);
    ASSERT_GE(probe, 0);
    spent.push_back(probe);
    rlimit low = limit;
    low.rlim_cur = static_cast<rlim_t>(probe) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(client)) >= 0;) spent.push_back(fd);
    bool taken = true, reading = false;
    with_session([&](http_session* s) {
        taken = http_session_hand_over(s, "x", 1);
        reading = s->reader.read_entry.pending();
    });
    for (int fd : spent) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(reading);
    send_all(client, "GET /next HTTP/1.1\r\nHOST: a\r\n\r\n");
    EXPECT_TRUE(wait_event(HTTP_EVENT_COMPLETE));
}

// A client that ends its sending side right after its requests still gets
// every response queued for them; the connection closes after the last.
class HalfCloseTest : public WriterTest {
protected:
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_COMPLETE) {
            std::string p = s->reader.parser.path;
            http_sender* snd = http_sender_get(s);
            if (p == "/big") {
                sbuf_add_str(&snd->header, big_header.c_str());
                selection sel(big_path, 0, big.size());
                http_message m = request(HTTP_METHOD_GET);
                EXPECT_EQ(http_sender_file_open(s, &m, snd, &sel.sel), 0);
            } else {
                sbuf_add_str(&snd->header, small.c_str());
            }
            http_sender_add(s, snd);
        }
        return WriterTest::on_event(s, r, event);
    }
    temp_dir dir;
    std::string big = bytes_pattern(16 * 1024 * 1024, 11);
    std::string big_path = dir.file("big.bin", big);
    std::string big_header = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(big.size()) + "\r\n\r\n";
    std::string small = "HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH: 0\r\n\r\n";
};

TEST_F(HalfCloseTest, ResponsesStillArriveWhole) {
    start_reading();
    send_all(client, "GET /big HTTP/1.1\r\nHOST: a\r\n\r\nGET /small HTTP/1.1\r\nHOST: a\r\n\r\n");
    shutdown(client, SHUT_WR);
    std::string got = recv_until(client);
    EXPECT_TRUE(got == big_header + big + small) << "got " << got.size() << " bytes";
    ASSERT_TRUE(wait_event(HTTP_EVENT_CLOSED));
    EXPECT_EQ(event_codes(), (std::vector<int>{HTTP_EVENT_COMPLETE, HTTP_EVENT_COMPLETE, HTTP_EVENT_CLOSED}));
}

}  // namespace

// A peer that pipelines requests without reading the responses: the
// connection stops reading while a bounded number of responses waits, and
// once the peer reads, every response arrives.
class UnreadResponsesTest : public WriterTest {
protected:
    int32_t on_event(http_session* s, http_receiver* r, int event) override {
        if (event == HTTP_EVENT_COMPLETE) {
            http_sender* snd = http_sender_get(s);
            sbuf_add_str(&snd->header, header.c_str());
            sbuf_add(&snd->text, body.data(), (uint32_t)body.size());
            snd->flags |= HTTP_SENDER_TEXT;
            http_sender_add(s, snd);
            completes++;
            most_queued = std::max(most_queued, s->senders.count);
        }
        return WriterTest::on_event(s, r, event);
    }
    std::string header = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2048\r\n\r\n";
    std::string body = bytes_pattern(2048, 13);
    std::atomic<int> completes{0};
    int32_t most_queued = 0;
};

TEST_F(UnreadResponsesTest, ReadingWaitsForTheWriter) {
    const int requests = 20000;
    const std::string one = "GET /n HTTP/1.1\r\nHOST: a\r\n\r\n";
    std::string wire;
    for (int i = 0; i < requests; i++) wire += one;
    start_reading();
    std::thread peer([&] { send_all(client, wire); });
    // Reading stops before all requests are taken (the responses would
    // need 40 MB of socket buffers).
    ASSERT_TRUE(wait_for([&] {
        bool held = false;
        with_session(
            [&](http_session* s) { held = !s->reader.read_entry.pending() && s->senders.count > 0; });
        return held || completes.load() == requests;
    }));
    EXPECT_LT(completes.load(), requests);
    // Parsing stops at the queue's bound, also inside one read of the buffer.
    with_session([&](http_session*) { EXPECT_LE(most_queued, HTTP_SENDERS_MAX); });
    std::string one_response = header + body;
    std::string got = recv_until(client, one_response.size() * requests);
    peer.join();
    EXPECT_EQ(got.size(), one_response.size() * requests);
    EXPECT_EQ(completes.load(), requests);
    EXPECT_TRUE(got.substr(0, one_response.size()) == one_response);
}
