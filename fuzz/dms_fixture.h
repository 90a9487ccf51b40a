// The whole media server of a fuzz target, made once per process: the
// shipped descriptions, a small folder of real media files scanned into the
// content tree, the ContentDirectory and ConnectionManager, the GENA server
// and the HTTP server, all on the process's loop and its worker thread. The
// network side is never started: no interface is scanned, no SSDP socket is
// opened and nothing listens on a port of the machine. Each input is one
// connection handed to the server's accept path; the answer is read until the server closes or a
// deadline passes, then whatever the input left (connections, GENA
// subscriptions) is ended, so inputs do not see each other.
//
// The connection is a socket pair that the server takes for one from
// 127.0.0.1 on no interface: a thousand inputs a second over TCP would fill
// the loopback's ports with closed connections, and a callback on such a
// connection is never allowed, so no NOTIFY can leave the process.
#pragma once

#define TEST_SUPPORT_NO_GTEST
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/device/description.h"
#include "dlna/dms/dms.h"
#include "dlna/dms/dms_cds.h"
#include "dlna/gena/gena_server.h"
#include "dlna/http/http_server.h"
#include "dlna/http/http_session.h"
#include "dlna/upnp/upnp_server.h"
#include "dlna/xml/sxml.h"
#include "peer/progress_peer.h"
#include "peer/unique_fd.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace dms_fuzz {

namespace fs = std::filesystem;

constexpr const char* UDN = "uuid:4d696e69-444c-164e-9d41-001122334455";

class server {
public:
    server() {
        fs::path source(DLNA_SOURCE_DIR);
        fs::create_directories(dir / "xml");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "upload");
        std::string description = test_support::read_file((source / "data/dms.xml").string());
        size_t p = description.find(UPNP_UDN_PLACEHOLDER);
        if (p == std::string::npos) std::abort();
        description.replace(p, std::string(UPNP_UDN_PLACEHOLDER).size(), UDN);
        dir.write("xml/dms.xml", description);
        for (const char* name : {"ContentDirectory.xml", "ConnectionManager.xml"})
            fs::copy_file(source / "data" / name, dir / "xml" / name);
        // A few files of each kind, one folder deep.
        fs::path media = source / "tests/media/fixtures";
        for (auto [from, to] :
             {std::pair{"apic.mp3", "lib/a.mp3"}, std::pair{"photo_64x48.jpg", "lib/p.jpg"},
              std::pair{"covr.m4a", "lib/sub/c.m4a"}, std::pair{"tiny_cover.jpg", "lib/sub/t.jpg"},
              std::pair{"small_pal.mpg", "lib/sub/v.mpg"}}) {
            fs::create_directories((dir / to).parent_path());
            fs::copy_file(media / from, dir / to);
        }
        dir.write("lib/list.m3u", "a.mp3\nsub/c.m4a\n");

        loop = _net_get_access_progress();
        _net_start_access_progress();
        settings.upload_dir = upload_dir.c_str();
        settings.repair_path = repair_path.c_str();
        {
            progress_lock lock(loop);
            dms_server = dms_alloc_with(loop, 0, (dir / "config").c_str(), (dir / "xml").c_str(), "dms.xml",
                                        0, &settings);
            if (!dms_server) std::abort();
            contents_manager* manager =
                reinterpret_cast<dms_cds*>(dms_server->services[DMS_SERVICE_CDS])->manager;
            if (contents_manager_publish(manager, lib.c_str()) != 1 ||
                contents_manager_append_dir_to_usr(manager) != 1)
                std::abort();
        }
        // The scan takes the loop's lock itself.
        for (dms_service* s : dms_server->services) s->start(s);
        progress_lock lock(loop);
        upnp_server* core = dms_server->server;
        // What the start does, without the interface scanner.
        if (upnp_config_read(core, core->desc_dir, core->desc_file) != 0) std::abort();
        sXML* udn = sXML_getFirstElementByTagName(core->description, "UDN");
        core->udn = udn->value;
        core->device.udn = core->udn;
        core->devices = sXML_getElementsByTagName(core->description, "device");
        core->service_lists = sXML_getElementsByTagName(core->description, "serviceList");
        core->device.devices = core->devices;
        core->device.service_lists = core->service_lists;
        if (http_server_init(&core->http, core->desc_dir, core->desc_file, core->description) != 0 ||
            gena_server_start(core->gena_server) != 0)
            std::abort();
    }

    // Sends the bytes on a new connection, half-closes it and returns what
    // came back.
    // half_close: the client shuts its sending side once all is sent, so that
    // a request cut short ends at once instead of at the deadline.
    std::string exchange(const uint8_t* data, size_t size, bool half_close = true) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        unique_fd client(pair[0]);
        int fd = pair[1];
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) std::abort();
        {
            progress_lock lock(loop);
            upnp_server* core = dms_server->server;
            dlna_inet_addr from{DLNA_INET_IPV4, {127, 0, 0, 1}};
            http_session* session =
                http_session_accept(core->http_master, fd, &from, upnp_server_receiver_callback, core,
                                    http_server_reader_header_process);
            if (!session) std::abort();
            session->if_index = -1;
            http_receiver_start(session);
        }
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        size_t sent = 0;
        bool half_closed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (half_close && sent == size && !half_closed) {
                shutdown(client.get(), SHUT_WR);
                half_closed = true;
            }
            pollfd p{client.get(), static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (p.revents & POLLOUT) {
                ssize_t n = send(client.get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    sent = size;  // the server has closed: it reads no more
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[16384];
                ssize_t n = recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
                if (n > 0 && answer.size() < ANSWER_KEPT) answer.append(buffer, static_cast<size_t>(n));
            }
        }
        end_everything();
        return answer;
    }

    event_manager* loop = nullptr;
    dms* dms_server = nullptr;

private:
    static constexpr size_t ANSWER_KEPT = 1u << 20;

    // Connections the input left open (it stopped in the middle of a
    // request, or the deadline passed) and every subscription it made.
    void end_everything() {
        progress_lock lock(loop);
        upnp_server* core = dms_server->server;
        vector* sessions = core->http_master->sessions;
        for (int32_t i = 0; i < sessions->count; ++i)
            if (sessions->items[i]) http_session_cancel(static_cast<http_session*>(sessions->items[i]));
        gena_server_stop(core->gena_server);
    }

    test_support::temp_dir dir{"dms-fuzz"};
    std::string lib = (dir / "lib").string();
    std::string upload_dir = (dir / "upload").string();
    std::string repair_path = (dir / "repair.mpg").string();
    contents_settings settings{};
};

}  // namespace dms_fuzz
