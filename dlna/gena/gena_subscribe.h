// One subscription and the table of its states; internal to GENA and its
// tests.
#pragma once

#include <cstdint>

#include "dlna/base/sbuf.h"
#include "dlna/http/uri.h"
#include "peer/progress_peer.h"

struct gena_server;
struct service;
struct http_client;

constexpr uint32_t GENA_SID_SIZE = 44;  // "uuid:", 36 and the NUL, rounded up
constexpr uint32_t GENA_SID_MAX = 41;   // longer SID headers match no subscription

// Events of GENA_FSM.
constexpr int32_t GENA_EVENT_SEND = 0;
constexpr int32_t GENA_EVENT_EXPIRY = 1;
constexpr int32_t GENA_EVENT_CLOSED = 2;

struct gena_subscribe {
    gena_subscribe* next;
    gena_subscribe* prev;
    gena_server* server;
    ::service* service;
    int32_t state;  // of GENA_FSM
    char sid[GENA_SID_SIZE];
    uint32_t events_sent;
    int32_t seq;      // SEQ of the next event
    int32_t timeout;  // granted seconds
    url_list callbacks;
    http_client* client;  // connection of the last NOTIFY, or null
    event_slot expiry_timer;
    int32_t initial_sent;  // the last event built was the initial one
    // Names the subscription in callbacks that may outlive it (the answer's
    // completion): never 0, never reused while the server lives.
    uint32_t id;
    event_slot removal_timer;  // the deferred removal after UNSUBSCRIBE
    event_slot initial_timer;  // the initial event, due a moment after the answer
    // The NOTIFY being delivered, behind its request line and HOST line: it
    // is kept until written, so that a URL found unreachable only after the
    // connect began can be replaced by the next one.
    sbuf event;
    int32_t callback_index;  // URL of callbacks the NOTIFY goes to
    int32_t delivered;       // the NOTIFY request has been written
    // Whether the subscription came on an accepted connection (it then
    // counts against its client's share), and the client's address, the only
    // one from which it may be renewed or cancelled.
    int32_t from_client;
    dlna_inet_addr client_address;
};

typedef int32_t (*gena_fsm_handler)(gena_subscribe* subscription);
struct gena_fsm_entry {
    gena_fsm_handler handler;
    int32_t next_state;  // 1: unchanged
};
extern const gena_fsm_entry GENA_FSM[2][3];

// Runs the table for one event.
void gena_event_manager(gena_subscribe* subscription, int32_t event);
// The subscription with that id, or null.
gena_subscribe* gena_subscribe_find(gena_server* server, uint32_t id);
void gena_subscribe_free(gena_subscribe* subscription);
// The granted timeout of a TIMEOUT header value (null: no header).
int32_t gena_timeout_get(const char* value);
