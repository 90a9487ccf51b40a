// SSDP server costs: building one announcement text, answering an ssdp:all
// search (five datagrams to a searcher on 127.0.0.1, unicast only), and
// dropping a malformed datagram.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "dlna/ssdp/ssdp_server.h"
#include "peer/memory_peer.h"
#include "tests/ssdp/ssdp_device.h"

namespace {

// A server whose unicast socket and searcher are on 127.0.0.1; nothing is
// multicast.
struct bench_server {
    // Members are initialised in declaration order, and the order matters: server is built from
    // device, and record is looked up in server for the interface of device.
    ssdp_test_device device{SSDP_TEST_DESCRIPTION, "lo", "127.0.0.1", 8, 2869};
    ssdp_server* server = ssdp_server_alloc(&device.upnp, nullptr);
    ssdp_server_if* record = ssdp_server_if_get(server, &device.ifp);
    // Nonblocking, because handle reads until the queue is empty and would otherwise hang on its
    // last recv.
    int searcher = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    uint16_t searcher_port = 0;
    dlna_inet_addr from{};

    bench_server() {
        ssdp_server_if_desc_url(record, &device.address.address);
        server->sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the kernel choose. The port is read back and kept in host byte
        // order as the address that answers go to.
        bind(searcher, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(searcher, reinterpret_cast<sockaddr*>(&a), &len);
        searcher_port = ntohs(a.sin_port);
        dlna_inet_aton("127.0.0.1", &from);
    }
    ~bench_server() {
        // The socket was put into the server by this struct, so it is closed here. The field is
        // set to -1 before ssdp_server_free so that no closed descriptor number stays in the
        // server.
        close(server->sock);
        server->sock = -1;
        ssdp_server_free(server);
        close(searcher);
    }

    // Handles one datagram and returns the number of answers received. The
    // answer budget is refilled first: this measures the answering, not the
    // per-second limit.
    int handle(const std::string& text) {
        server->answers_total = 0;
        for (ssdp_answer_budget& b : server->answer_budgets) b.sent = 0;
        // The length passed includes the terminating NUL, hence size() + 1.
        ssdp_server_packet_parse(record, text.c_str(), static_cast<int32_t>(text.size() + 1), &from,
                                 searcher_port);
        char buf[2048];
        // The loop counts datagrams until recv fails on the empty queue. It also leaves the
        // searcher drained, so the next call does not count answers of this one.
        int n = 0;
        while (recv(searcher, buf, sizeof buf, 0) > 0) ++n;
        return n;
    }
};

// Each round pays for both building and freeing the text, which belongs to the caller.
void BM_BuildAlive(benchmark::State& state) {
    for (auto _ : state) {
        char* text = ssdp_build(SSDP_KIND_ALIVE, "urn:schemas-upnp-org:service:ContentDirectory:1",
                                "uuid:4d696e69-444c-164e-9d41-001122334455::urn:schemas-upnp-org:service:"
                                "ContentDirectory:1",
                                "http://192.168.1.10:2869/dms.xml", 1800);
        benchmark::DoNotOptimize(text);
        xfree(0, text);
    }
}
BENCHMARK(BM_BuildAlive);

// Answers are summed over all rounds and divided by the iterations, so 500 answers in 100 rounds
// are reported as 5. A value below the expected number shows that answers were lost or held back.
void BM_AnswerSearchAll(benchmark::State& state) {
    bench_server b;
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
        "ST: ssdp:all\r\nUSER-AGENT: bench/1.0 UPnP/1.0\r\n\r\n";
    int answers = 0;
    for (auto _ : state) answers += b.handle(search);
    // An item is one search, not one datagram sent in reply.
    state.SetItemsProcessed(state.iterations());
    state.counters["answers_per_search"] =
        benchmark::Counter(static_cast<double>(answers) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AnswerSearchAll);

// Unlike the search above, this one names another HOST and has no MX or ST line. The measured time
// still includes resetting the budgets and one recv that finds the queue empty.
void BM_DropMalformed(benchmark::State& state) {
    bench_server b;
    const std::string junk = "M-SEARCH * HTTP/1.1\r\nHOST: 10.0.0.1:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(b.handle(junk));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DropMalformed);

}  // namespace

BENCHMARK_MAIN();
