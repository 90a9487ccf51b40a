/*
 * Applies scanner reports to lists of interface and address records and notifies the manager's
 * callbacks of the transitions. upnp_netif_callback copies a report, arms an event for it and
 * queues it on pending; upnp_netif_event later applies it by kind and frees it. The lookups walk
 * the same lists and return pointers into them, so a result lasts only until that record is
 * deleted. Callbacks start out null and a null one is skipped, so they must be filled in before
 * the first report is handled, or its notifications are lost.
 */
#include "dlna/device/upnp_interface.h"

#include <cstring>

#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/netif_iphelper.h"
#include "peer/progress_peer.h"

// One scanner report waiting for the worker thread.
struct upnp_if_netif_event {
    upnp_if_netif_event* next;
    upnp_if_netif_event* prev;
    int kind;  // UPNP_NETIF_*
    upnp_if_manager* manager;
    // Cancelled if the manager is freed first, because the armed event carries a pointer to this
    // report.
    event_slot entry;    // the posted event
    netif_if interface;  // interface kinds, with owned name and description
    netif_address address;
};

namespace {

// interface_add stores these predicates in each record's function pointers. The comparison with 0
// turns a bit into 0 or 1: a set flag 0x40 gives 1, not 64.
int is_up(const upnp_if* i) { return (i->flags & UPNP_IF_UP) != 0; }
int is_multicast(const upnp_if* i) { return (i->flags & UPNP_IF_MULTICAST) != 0; }
int is_upnp_up(const upnp_if* i) { return (i->flags & UPNP_IF_UPNP_UP) != 0; }
int is_upnp_running(const upnp_if* i) { return (i->flags & UPNP_IF_UPNP_RUNNING) != 0; }
int is_loopback(const upnp_if* i) { return (i->flags & UPNP_IF_LOOPBACK) != 0; }
int is_broadcast(const upnp_if* i) { return (i->flags & UPNP_IF_BROADCAST) != 0; }
int is_pointopoint(const upnp_if* i) { return (i->flags & UPNP_IF_POINTOPOINT) != 0; }
int32_t address_count(const upnp_if* i) {
    int32_t n = 0;
    for (upnp_if_address* a = i->addresses.head; a; a = a->next) ++n;
    return n;
}
upnp_if_address* primary_address(const upnp_if* i) { return i->addresses.head; }
int address_is_linklocal(const upnp_if_address* a) {
    return a->address.bytes[0] == 169 && a->address.bytes[1] == 254;
}
// address_add keeps routable addresses ahead of link-local ones, so the first match also marks
// where the routable part of the list ends.
upnp_if_address* linklocal_address(const upnp_if* i) {
    for (upnp_if_address* a = i->addresses.head; a; a = a->next)
        if (address_is_linklocal(a)) return a;
    return nullptr;
}
int address_is_primary(const upnp_if_address* a) { return a->interface->addresses.head == a; }

bool same_address(const dlna_inet_addr& a, const dlna_inet_addr& b) {
    return memcmp(a.bytes, b.bytes, 4) == 0;
}

// The system bits from the scanner's flags.
uint32_t system_flags(uint32_t scanner) {
    // Translated bit by bit, so scanner bits without a counterpart here are dropped.
    uint32_t flags = 0;
    if (scanner & NETIF_FLAG_UP) flags |= UPNP_IF_UP;
    if (scanner & NETIF_FLAG_MULTICAST) flags |= UPNP_IF_MULTICAST;
    if (scanner & NETIF_FLAG_LOOPBACK) flags |= UPNP_IF_LOOPBACK;
    if (scanner & NETIF_FLAG_BROADCAST) flags |= UPNP_IF_BROADCAST;
    if (scanner & NETIF_FLAG_POINTOPOINT) flags |= UPNP_IF_POINTOPOINT;
    return flags;
}

// Replaces the system bits and keeps the two the server core owns. With flags 0xD (up, UPnP
// wanted, SSDP running) and a scanner that reports only multicast, 0xD & ~0x73 leaves 0xC, and
// adding 0x2 gives 0xE.
void set_system_flags(upnp_if* i, uint32_t scanner) {
    i->flags = (i->flags & ~UPNP_IF_SYSTEM_FLAGS) | system_flags(scanner);
}

// Used for transitions found while handling reports; the callback's result is dropped, unlike in
// upnp_if_up and its siblings, which return it.
void call(upnp_if_callback callback, upnp_if* i) {
    if (callback) callback(i->manager, i);
}
void call(upnp_if_address_callback callback, upnp_if_address* a) {
    if (callback) callback(a->interface->manager, a);
}

// Null comes back both for null text and for a failed copy; a caller that must tell them apart
// checks the source too.
char* copy(const char* text) { return text ? xstrdup(MEM_INTERFACE, text, __LINE__, __FILE__) : nullptr; }

// Makes no callbacks and does not touch the manager's list, so the interface must be unlinked
// first.
void interface_free(upnp_if* i) {
    while (upnp_if_address* a = i->addresses.pop_front()) xfree(MEM_INTERFACE, a);
    xfree(MEM_INTERFACE, i->name);
    xfree(MEM_INTERFACE, i->description);
    xfree(MEM_INTERFACE, i);
}

// The index identifies an interface. A repeated report updates only the flags of the existing
// record; its name, description and hardware address stay as first reported.
void interface_add(upnp_if_manager* manager, const netif_if& record) {
    if (upnp_if* existing = upnp_if_lookup(manager, record.index)) {
        // Read before the flags are overwritten, so that the callbacks fire on a change only: a
        // second report of an interface that is still up calls neither.
        bool was_up = is_up(existing);
        set_system_flags(existing, record.flags);
        if (!was_up && is_up(existing)) call(manager->if_up, existing);
        if (was_up && !is_up(existing)) call(manager->if_down, existing);
        return;
    }
    auto* i = static_cast<upnp_if*>(xcalloc(MEM_INTERFACE, sizeof(upnp_if), __LINE__, __FILE__));
    if (!i) return;
    i->manager = manager;
    i->index = record.index;
    i->is_up = is_up;
    i->is_multicast = is_multicast;
    i->is_upnp_up = is_upnp_up;
    i->is_upnp_running = is_upnp_running;
    i->is_loopback = is_loopback;
    i->is_broadcast = is_broadcast;
    i->is_pointopoint = is_pointopoint;
    i->address_count = address_count;
    i->primary_address = primary_address;
    i->linklocal_address = linklocal_address;
    // The record needs its own copies, because upnp_netif_event frees the report's strings right
    // after this.
    i->name = copy(record.name);
    i->description = copy(record.description);
    memcpy(i->hw_address, record.hw_address, sizeof(i->hw_address));
    set_system_flags(i, record.flags);
    // Linked before the callbacks run, so a lookup made from if_add or if_up already finds it.
    manager->interfaces.append(i);
    call(manager->if_add, i);
    if (is_up(i)) call(manager->if_up, i);
}

// The callbacks run in the reverse order of creation, down before delete, while the record is
// still linked and complete. Its addresses are then freed with it without address_down calls, so
// if_down and if_delete are the last notice of them.
void interface_delete(upnp_if* i) {
    upnp_if_manager* manager = i->manager;
    if (is_up(i)) call(manager->if_down, i);
    call(manager->if_delete, i);
    manager->interfaces.remove(i);
    interface_free(i);
}

upnp_if_address* address_find(upnp_if* i, const netif_address& record) {
    for (upnp_if_address* a = i->addresses.head; a; a = a->next)
        if (a->prefix == record.prefix && same_address(a->address, record.address)) return a;
    return nullptr;
}

void address_add(upnp_if* i, const netif_address& record) {
    // 0.0.0.0 is no address; refused before it could displace a primary.
    static constexpr uint8_t any[4] = {};
    // A repeated report ends here, so it cannot trigger a second address_up.
    if (address_find(i, record) || memcmp(record.address.bytes, any, 4) == 0) return;
    auto* a =
        static_cast<upnp_if_address*>(xcalloc(MEM_INTERFACE, sizeof(upnp_if_address), __LINE__, __FILE__));
    if (!a) return;
    a->interface = i;
    a->prefix = record.prefix;
    a->address = record.address;
    a->is_primary = address_is_primary;
    a->is_linklocal = address_is_linklocal;
    // Looked up before the new address is linked, so this is an older entry or null, never the new
    // one.
    upnp_if_address* linklocal = i->linklocal_address(i);
    if (address_is_linklocal(a)) {
        // At the end of the list it becomes primary only if the list was empty.
        i->addresses.append(a);
    } else {
        // A routable address displaces a link-local one as primary.
        if (is_up(i) && linklocal && address_is_primary(linklocal)) call(i->manager->address_down, linklocal);
        i->addresses.insert_before(linklocal ? linklocal : i->addresses.head, a);
    }
    // Addresses that do not become primary, or that arrive while the interface is down, are stored
    // without a call.
    if (is_up(i) && address_is_primary(a)) call(i->manager->address_up, a);
}

void address_delete(upnp_if* i, const netif_address& record) {
    upnp_if_address* a = address_find(i, record);
    if (!a) return;
    // Saved now, because after the removal the record can no longer be compared with the list
    // head.
    bool was_primary = address_is_primary(a);
    // Called while the address is still linked, so its is_primary still holds inside the callback.
    if (is_up(i) && was_primary) call(i->manager->address_down, a);
    i->addresses.remove(a);
    xfree(MEM_INTERFACE, a);
    if (was_primary && is_up(i) && i->addresses.head) call(i->manager->address_up, i->addresses.head);
}

void netif_event_free(upnp_if_netif_event* report) {
    xfree(MEM_INTERFACE, report->interface.name);
    xfree(MEM_INTERFACE, report->interface.description);
    xfree(MEM_INTERFACE, report);
}

// The posted event: the report reaches the records on the worker thread.
void upnp_netif_event(void* arg) {
    auto* report = static_cast<upnp_if_netif_event*>(arg);
    upnp_if_manager* manager = report->manager;
    // This range check is what lets the default branch below stand for UPNP_NETIF_ADDRESS_DELETE
    // alone.
    DLNA_REQUIRE(report->kind >= UPNP_NETIF_IF_ADD && report->kind <= UPNP_NETIF_ADDRESS_DELETE);
    report->entry.fired();
    switch (report->kind) {
        case UPNP_NETIF_IF_ADD:
            interface_add(manager, report->interface);
            break;
        // A delete or address report for an index without a record is ignored.
        case UPNP_NETIF_IF_DELETE:
            if (upnp_if* i = upnp_if_lookup(manager, report->interface.index)) interface_delete(i);
            break;
        case UPNP_NETIF_ADDRESS_ADD:
            if (upnp_if* i = upnp_if_lookup(manager, report->address.index)) address_add(i, report->address);
            break;
        default:
            if (upnp_if* i = upnp_if_lookup(manager, report->address.index))
                address_delete(i, report->address);
            break;
    }
    // The manager is used again after the callbacks have run, so none of them may free it.
    manager->pending.remove(report);
    netif_event_free(report);
}

}  // namespace

upnp_if_manager* upnp_if_manager_alloc(event_manager* progress, upnp_server* server) {
    DLNA_REQUIRE(progress && server);
    auto* manager =
        static_cast<upnp_if_manager*>(xcalloc(MEM_INTERFACE, sizeof(upnp_if_manager), __LINE__, __FILE__));
    if (!manager) return nullptr;
    manager->progress = progress;
    manager->server = server;
    return manager;
}

// Pending events are cancelled before their reports are freed, or they would fire with dangling
// pointers. Deleting the interfaces still calls if_down and if_delete, so whatever those callbacks
// use must still exist.
void upnp_if_manager_free(upnp_if_manager* manager) {
    if (!manager) return;
    while (upnp_if_netif_event* report = manager->pending.pop_front()) {
        report->entry.cancel(manager->progress);
        netif_event_free(report);
    }
    upnp_if_delete_all(manager);
    xfree(MEM_INTERFACE, manager);
}

int upnp_netif_callback(int kind, void* context, const void* record) {
    auto* manager = static_cast<upnp_if_manager*>(context);
    DLNA_REQUIRE(manager && record);
    if (kind < UPNP_NETIF_IF_ADD || kind > UPNP_NETIF_ADDRESS_DELETE) return -1;
    // Held across arming and appending, since the event handler expects to find its report on
    // pending.
    progress_lock lock(manager->progress);
    int result = -1;
    auto* report = static_cast<upnp_if_netif_event*>(
        xcalloc(MEM_INTERFACE, sizeof(upnp_if_netif_event), __LINE__, __FILE__));
    if (report) {
        report->kind = kind;
        report->manager = manager;
        bool copied = true;
        if (kind == UPNP_NETIF_IF_ADD || kind == UPNP_NETIF_IF_DELETE) {
            const auto* i = static_cast<const netif_if*>(record);
            // This also copies the scanner's string pointers; the next two lines replace both, so
            // netif_event_free never frees memory the scanner owns.
            report->interface = *i;
            report->interface.name = copy(i->name);
            report->interface.description = copy(i->description);
            // A null copy counts as a failure only where the source text was not null.
            copied =
                (report->interface.name || !i->name) && (report->interface.description || !i->description);
        } else {
            report->address = *static_cast<const netif_address*>(record);
        }
        // The event is not armed for a half-copied report. On either failure the report is on no
        // list and can be freed directly.
        if (copied && report->entry.arm_event(manager->progress, upnp_netif_event, report)) {
            manager->pending.append(report);
            result = 0;
        } else {
            netif_event_free(report);
        }
    }
    return result;
}

upnp_if* upnp_if_lookup(upnp_if_manager* manager, uint32_t index) {
    DLNA_REQUIRE(manager);
    for (upnp_if* i = manager->interfaces.head; i; i = i->next)
        if (i->index == index) return i;
    return nullptr;
}

upnp_if* upnp_if_lookup_by_address(upnp_if_manager* manager, const dlna_inet_addr* address) {
    DLNA_REQUIRE(manager && address);
    for (upnp_if* i = manager->interfaces.head; i; i = i->next)
        for (upnp_if_address* a = i->addresses.head; a; a = a->next)
            if (same_address(a->address, *address)) return i;
    return nullptr;
}

upnp_if* upnp_if_lookup_by_socket(upnp_if_manager* manager, int32_t socket) {
    DLNA_REQUIRE(manager);
    dlna_inet_addr remote{};
    dlna_inet_addr local{};
    // Both queries write a port here; its value is not used.
    uint16_t port = 0;
    if (dlnaTCPGetRemoteAddrPortPeer(socket, &remote, &port) != 0 ||
        dlnaTCPGetLocalAddrPortPeer(socket, &local, &port) != 0)
        return nullptr;
    return upnp_if_lookup_by_ends(manager, &remote, &local);
}

upnp_if* upnp_if_lookup_by_ends(upnp_if_manager* manager, const dlna_inet_addr* remote,
                                const dlna_inet_addr* local) {
    DLNA_REQUIRE(manager && remote && local);
    // A client on this host reaches us through no interface of ours.
    if (upnp_if_lookup_by_address(manager, remote)) return nullptr;
    return upnp_if_lookup_by_address(manager, local);
}

dlna_inet_addr upnp_if_apply_mask(const dlna_inet_addr* address, uint8_t prefix) {
    DLNA_REQUIRE(address);
    static constexpr uint8_t masks[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    dlna_inet_addr masked = *address;
    // Nothing to clear from 32 on, and the index below would run past the fourth byte.
    if (prefix >= 32) return masked;
    int at = prefix / 8;
    masked.bytes[at] &= masks[prefix % 8];
    for (int k = at + 1; k < 4; ++k) masked.bytes[k] = 0;
    return masked;
}

upnp_if* upnp_if_lookup_by_dest(upnp_if_manager* manager, const dlna_inet_addr* address) {
    DLNA_REQUIRE(manager && address);
    for (upnp_if* i = manager->interfaces.head; i; i = i->next) {
        upnp_if_address* primary = i->primary_address(i);
        if (!primary) continue;
        if (same_address(upnp_if_apply_mask(&primary->address, primary->prefix),
                         upnp_if_apply_mask(address, primary->prefix)))
            return i;
    }
    return nullptr;
}

// Null both for an unknown index and for an interface without addresses.
upnp_if_address* upnp_if_primary_address_by_ifindex(upnp_if_manager* manager, uint32_t index) {
    upnp_if* i = upnp_if_lookup(manager, index);
    return i ? i->primary_address(i) : nullptr;
}

// Only runs the callback and returns its result, or 0 without one; the UPNP_IF_UP flag is neither
// tested nor changed.
int upnp_if_up(upnp_if* upnp_if) {
    DLNA_REQUIRE(upnp_if);
    return upnp_if->manager->if_up ? upnp_if->manager->if_up(upnp_if->manager, upnp_if) : 0;
}

int upnp_if_down(upnp_if* upnp_if) {
    DLNA_REQUIRE(upnp_if);
    return upnp_if->manager->if_down ? upnp_if->manager->if_down(upnp_if->manager, upnp_if) : 0;
}

// Does not check that the address is primary or its interface up; that is left to the caller.
int upnp_if_address_up(upnp_if_address* address) {
    DLNA_REQUIRE(address);
    upnp_if_manager* manager = address->interface->manager;
    return manager->address_up ? manager->address_up(manager, address) : 0;
}

int upnp_if_address_down(upnp_if_address* address) {
    DLNA_REQUIRE(address);
    upnp_if_manager* manager = address->interface->manager;
    return manager->address_down ? manager->address_down(manager, address) : 0;
}

// The head is read afresh on each pass, because interface_delete unlinks and frees it.
void upnp_if_delete_all(upnp_if_manager* manager) {
    DLNA_REQUIRE(manager);
    while (manager->interfaces.head) interface_delete(manager->interfaces.head);
}
