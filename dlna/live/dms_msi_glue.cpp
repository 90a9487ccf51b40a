#include "dlna/live/dms_msi_glue.h"

#include <cstring>
#include <mutex>

#include "dlna/http/http_session.h"
#include "dlna/live/cvt_pb_ctrl.h"
#include "peer/dlist.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/time_peer.h"

namespace {

struct msi_state {
    dlist<dms_msi_slice> free_list;  // slices ready to be written
    dlist<dms_msi_slice> data_list;  // slices holding stream data, oldest first
    uint32_t next_seq = 0;
    dms_msi_channel channels[DMS_MSI_CHANNELS] = {};
    uint32_t pb_handle = 0;
    int32_t enabled = 0;
};

msi_state g_msi;
// The lists, the sequence numbers, the slices' reader counts and the
// channels. The platform's writer holds it for one piece (select, copy,
// append), a reader for one fetch or release; nobody holds it while sending,
// so the writer never waits on the network.
std::mutex g_ring;
// Opening and closing channels and the platform connection. Never held by
// the writer, so closing the platform connection may wait for the writer's
// thread to end.
std::recursive_mutex g_life;

const dms_msi_platform g_default_platform = {ICvtPb_Ctrl_Open, ICvtPb_Ctrl_Close};
const dms_msi_platform* g_platform = &g_default_platform;

bool in_a_list(const dms_msi_slice* s) {
    return s->prev || s->next || g_msi.data_list.head == s || g_msi.free_list.head == s;
}

// The slice at a position of data_list, counted from its head.
dms_msi_slice* data_at(int32_t position) {
    if (position < 0) position = 0;
    if (position >= g_msi.data_list.count) position = g_msi.data_list.count - 1;
    dms_msi_slice* s;
    if (position <= g_msi.data_list.count / 2) {
        s = g_msi.data_list.head;
        for (int32_t i = 0; i < position; ++i) s = s->next;
    } else {
        s = g_msi.data_list.tail;
        for (int32_t i = g_msi.data_list.count - 1; i > position; --i) s = s->prev;
    }
    return s;
}

void free_list_slices(dlist<dms_msi_slice>* list) {
    while (dms_msi_slice* s = list->pop_front()) xfree(MEM_LIVE, s);
}

// Under g_ring. Slices taken from the ring while being sent are reachable
// only through their channels: they are freed here too, once each, and every
// channel forgets its slice.
void buf_free_locked() {
    for (auto& ch : g_msi.channels) {
        dms_msi_slice* s = ch.slice;
        if (s && !in_a_list(s)) {
            for (auto& other : g_msi.channels)
                if (other.slice == s) other.slice = nullptr;
            xfree(MEM_LIVE, s);
        }
        ch.slice = nullptr;
        ch.held = 0;
    }
    free_list_slices(&g_msi.free_list);
    free_list_slices(&g_msi.data_list);
}

// Under g_ring.
int buf_select_locked(dms_msi_slice** out) {
    if (!g_msi.free_list.empty()) {
        *out = g_msi.free_list.pop_front();
        return 0;
    }
    while (dms_msi_slice* s = g_msi.data_list.pop_front()) {
        if (s->readers == 0) {
            *out = s;
            return 0;
        }
        // Its reader gives it back to free_list when done.
        dlna_printf("[DMS]disconnect the node being used\n");
    }
    dlna_printf("[DMS]Stream is disabled.\n");
    return -1;
}

// Under g_ring.
int buf_rel_locked(dms_msi_channel* ch) {
    dms_msi_slice* s = ch->slice;
    if (!s || !ch->held || s->readers == 0) {
        dlna_printf("[DMS][%p]%s %d what's wrong?(%p)\n", static_cast<void*>(ch), __func__, __LINE__,
                    static_cast<void*>(s));
        return -1;
    }
    if (s->readers > DMS_MSI_CHANNELS)
        dlna_printf("[DMS]semaphore exception!(%d > %d)\n", static_cast<int>(s->readers),
                    static_cast<int>(DMS_MSI_CHANNELS));
    --s->readers;
    ch->held = 0;
    if (s->readers == 0 && !in_a_list(s)) {
        g_msi.free_list.append(s);
        dlna_printf("[DMS]recycle memory slice\n");
    }
    return 0;
}

dms_msi_channel* channel_of(void* handle) {
    for (auto& ch : g_msi.channels)
        if (&ch == handle) return &ch;
    return nullptr;
}

}  // namespace

void dms_msi_platform_set(const dms_msi_platform* platform) {
    std::lock_guard life(g_life);
    g_platform = platform ? platform : &g_default_platform;
}

int dms_msi_init(void) {
    std::lock_guard life(g_life);
    if (g_msi.pb_handle) {
        dlna_printf("[DMS]Already Inited\n");
        return 0;
    }
    uint32_t handle = 0;
    int result = g_platform->open(&handle, 1, 1, "MSI_EXT");
    if (result != 0) {
        dlna_printf("[DMS]%s %d (%d)\n", __func__, __LINE__, result);
        handle = 0;
    }
    {
        std::lock_guard ring(g_ring);
        g_msi.pb_handle = handle;
    }
    return result != 0 ? -1 : 0;
}

int dms_msi_deinit(void) {
    std::lock_guard life(g_life);
    if (g_msi.pb_handle) {
        int result = g_platform->close(g_msi.pb_handle);
        if (result != 0) dlna_printf("[DMS]%s %d (%d)\n", __func__, __LINE__, result);
        std::lock_guard ring(g_ring);
        g_msi.pb_handle = 0;
    }
    return 0;
}

int dms_msi_buf_alloc(void) {
    std::lock_guard ring(g_ring);
    buf_free_locked();
    // Short of memory the ring is simply smaller: the writer recycles sooner.
    for (uint32_t i = 0; i < DMS_MSI_SLICES; ++i) {
        auto* s = static_cast<dms_msi_slice*>(xmalloc(MEM_LIVE, sizeof(dms_msi_slice), __LINE__, __FILE__));
        if (!s) break;
        s->length = 0;
        s->seq = 0;
        s->readers = 0;
        g_msi.free_list.append(s);
    }
    return 0;
}

void dms_msi_buf_free(void) {
    std::lock_guard ring(g_ring);
    buf_free_locked();
}

int dms_msi_enable(int32_t on) {
    std::lock_guard life(g_life);
    on = on ? 1 : 0;
    if (on == g_msi.enabled) {
        dlna_printf("[DMS]%s %d\n", __func__, __LINE__);
        return 0;
    }
    dlna_timeval start{}, end{};
    dlna_timeval_get(&start);
    if (on) {
        // The slices come first, so that the platform's first pieces find
        // room as soon as the connection is open.
        dms_msi_buf_alloc();
        if (dms_msi_init() != 0) {
            dms_msi_buf_free();
            dlna_printf("[DMS]%s %d msi init failed.\n", __func__, __LINE__);
            return -1;
        }
        std::lock_guard ring(g_ring);
        g_msi.enabled = 1;
    } else {
        {
            std::lock_guard ring(g_ring);
            g_msi.enabled = 0;
        }
        // The platform's writer has stopped once the connection is closed;
        // only then do the slices go.
        dms_msi_deinit();
        dms_msi_buf_free();
    }
    dlna_timeval_get(&end);
    dlna_printf("[DMS]delta:(%d, %d) -> (%d, %d)\n", static_cast<int>(start.sec),
                static_cast<int>(start.usec), static_cast<int>(end.sec), static_cast<int>(end.usec));
    return 0;
}

int dms_msi_buf_write(const void* data, uint32_t length) {
    if (!data && length) return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length) {
        uint32_t piece = length < DMS_MSI_SLICE_SIZE ? length : DMS_MSI_SLICE_SIZE;
        std::lock_guard ring(g_ring);
        dms_msi_slice* s = nullptr;
        if (buf_select_locked(&s) != 0) {
            dlna_printf("[DMS]%s %d\n", __func__, __LINE__);
            return -1;
        }
        memcpy(s->data, bytes, piece);
        s->length = piece;
        s->seq = g_msi.next_seq++;
        g_msi.data_list.append(s);
        bytes += piece;
        length -= piece;
    }
    return 0;
}

namespace {

// Channels in use; called with g_ring held.
uint32_t channels_held() {
    uint32_t n = 0;
    for (const auto& c : g_msi.channels) n += c.in_use ? 1 : 0;
    return n;
}

}  // namespace

int dms_msi_stream_open(void** channel) {
    if (!channel) return -1;
    std::lock_guard life(g_life);
    dms_msi_channel* ch = nullptr;
    {
        std::lock_guard ring(g_ring);
        for (uint32_t i = 0; i < DMS_MSI_CHANNELS && !ch; ++i) {
            if (g_msi.channels[i].in_use) continue;
            ch = &g_msi.channels[i];
            *ch = dms_msi_channel{1, 0, nullptr, 0};
            dlna_printf("[DMS]channel index is %d (%p)\n", static_cast<int>(i), static_cast<void*>(ch));
        }
        dlna_printf("[DMS]live channels held: %u of %u\n", channels_held(), DMS_MSI_CHANNELS);
    }
    if (!ch) {
        dlna_printf("[DMS]No channel is available.\n");
        return -1;
    }
    if (dms_msi_enable(1) != 0) {
        dlna_printf("[DMS]%s %d. msi stream open faild\n", __func__, __LINE__);
        std::lock_guard ring(g_ring);
        ch->in_use = 0;
        return -1;
    }
    *channel = ch;
    return 0;
}

int dms_msi_stream_close(void* channel) {
    std::lock_guard life(g_life);
    bool last;
    {
        std::lock_guard ring(g_ring);
        dms_msi_channel* ch = channel_of(channel);
        if (!ch) {
            dlna_printf("[DMS]invalid channel handle to close\n");
            return -1;
        }
        if (ch->held) buf_rel_locked(ch);
        *ch = dms_msi_channel{};
        uint32_t held = channels_held();
        dlna_printf("[DMS]live channels held: %u of %u\n", held, DMS_MSI_CHANNELS);
        last = held == 0;
    }
    if (last) dms_msi_enable(0);
    return 0;
}

int dms_msi_buf_fetch(void* channel, const uint8_t** data, uint32_t* length) {
    auto* ch = static_cast<dms_msi_channel*>(channel);
    if (!ch) {
        dlna_printf("[DMS]%s Invalid handle\n", __func__);
        return -1;
    }
    DLNA_REQUIRE(data && length);
    std::lock_guard ring(g_ring);
    dlist<dms_msi_slice>& list = g_msi.data_list;
    if (list.empty()) {
        dlna_printf("[DMS][%p]no data to read\n", channel);
        *length = 0;
        return -1;
    }
    dms_msi_slice* pick;
    if (!ch->slice && ch->seq == 0) {
        if (list.count < DMS_MSI_HEAD_START_MAX) {
            pick = list.head;
            dlna_printf("[DMS][%p]new connection read from head\n", channel);
        } else {
            pick = data_at(list.count - DMS_MSI_EDGE_DISTANCE);
            dlna_printf("[DMS][%p]new connection read from end\n", channel);
        }
    } else {
        uint32_t head = list.head->seq;
        uint32_t tail = list.tail->seq;
        uint32_t seq = ch->seq;
        if (seq == tail) return -1;
        bool wrapped = tail < head;
        bool lost = wrapped ? (seq < head && seq >= tail) : (seq < head || seq > tail);
        if (lost) {
            pick = data_at(list.count - DMS_MSI_EDGE_DISTANCE);
            if (wrapped)
                dlna_printf("[DMS][%p]Skip 2[%d, %d](%d->%d).\n", channel, static_cast<int>(head),
                            static_cast<int>(tail), static_cast<int>(seq), static_cast<int>(pick->seq));
            else
                dlna_printf("[DMS][%p]Skip 1[%d,%d](%d->%d).\n", channel, static_cast<int>(head),
                            static_cast<int>(tail), static_cast<int>(seq), static_cast<int>(pick->seq));
        } else if (ch->slice && ch->slice->seq == seq) {
            // Not lost, so the slice is still in the data list (a slice
            // leaves it only at the head, and is rewritten with a new number).
            pick = ch->slice->next;
        } else {
            // The data list holds consecutive sequence numbers from its head.
            pick = data_at(static_cast<int32_t>(seq + 1 - head));
        }
    }
    *data = pick->data;
    *length = pick->length;
    ch->slice = pick;
    ch->seq = pick->seq;
    ch->held = 1;
    ++pick->readers;
    return 0;
}

int dms_msi_buf_rel(void* channel) {
    auto* ch = static_cast<dms_msi_channel*>(channel);
    if (!ch) {
        dlna_printf("[DMS]%s %d\n", __func__, __LINE__);
        return -1;
    }
    std::lock_guard ring(g_ring);
    return buf_rel_locked(ch);
}

void dms_msi_install(void) {
    static const http_live_ops ops = {dms_msi_stream_open, dms_msi_stream_close, dms_msi_buf_fetch,
                                      dms_msi_buf_rel};
    http_live_ops_set(&ops);
}

int dms_msi_available(void) { return cvt_pb_ctrl_source_ready(); }

void dms_msi_stats_get(dms_msi_stats* out) {
    DLNA_REQUIRE(out);
    std::lock_guard ring(g_ring);
    out->free_count = g_msi.free_list.count;
    out->data_count = g_msi.data_list.count;
    out->next_seq = g_msi.next_seq;
    out->enabled = g_msi.enabled;
    out->pb_handle = g_msi.pb_handle;
}
