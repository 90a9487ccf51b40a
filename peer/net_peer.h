// IPv4 sockets of the porting layer: TCP for the HTTP server and client, UDP
// unicast and multicast for SSDP. Sockets are plain descriptors, made
// non-blocking, and system errors fold into three results: done (a count or
// 0), would block, failed. Ports travel in host order.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

// An IP address as every layer passes it.
struct dlna_inet_addr {
    uint32_t type;     // DLNA_INET_IPV4 or DLNA_INET_IPV6 (refused, never produced)
    uint8_t bytes[4];  // network order
};

constexpr uint32_t DLNA_INET_IPV4 = 0;
constexpr uint32_t DLNA_INET_IPV6 = 1;

constexpr int DLNA_NET_FAIL = -1;
constexpr int DLNA_NET_WOULDBLOCK = -2;

// Options of dlnaUDPSetOptionPeer.
constexpr int DLNA_UDP_OPTION_MULTICAST_TTL = 0;

// Room for "aa:bb:cc:dd:ee:ff" and its NUL.
constexpr int DLNA_MAC_TEXT_SIZE = 18;

// Also ignores SIGPIPE (see dlnaNetIgnoreBrokenPipePeer).
DLNA_EXPORT int dlnaNetInitializePeer(void);
// Sets SIGPIPE to be ignored, once per process, when its action is still the
// default: a write to a peer that has gone then fails with EPIPE instead of
// ending the process (sendfile has no MSG_NOSIGNAL). An application's own
// handler is left in place. Programs the server starts get the default back.
DLNA_EXPORT void dlnaNetIgnoreBrokenPipePeer(void);
DLNA_EXPORT int dlnaNetFinalizePeer(void);

DLNA_EXPORT int32_t dlnaTCPOpenPeer(uint32_t type);
// A socket to listen on; the connections it accepts send without delay.
DLNA_EXPORT int32_t dlnaTCPServerOpenPeer(uint32_t type);
DLNA_EXPORT int dlnaTCPBindPeer(int32_t sock, const dlna_inet_addr* addr, uint16_t port);
DLNA_EXPORT int dlnaTCPListenPeer(int32_t sock, int backlog);
// The accepted socket is non-blocking and close-on-exec, and has the options
// of its listening socket (no send delay, from dlnaTCPServerOpenPeer). DLNA_NET_WOULDBLOCK
// when no connection is waiting, DLNA_NET_FAIL on any other failure.
DLNA_EXPORT int32_t dlnaTCPAcceptPeer(int32_t sock, dlna_inet_addr* addr, uint16_t* port);
DLNA_EXPORT int dlnaTCPConnectPeer(int32_t sock, const dlna_inet_addr* addr, uint16_t port);
// 1 connected, 0 the connection failed, -1 the state cannot be read.
DLNA_EXPORT int dlnaTCPIsConnectedPeer(int32_t sock);
// 0 from a read means the peer closed the connection.
DLNA_EXPORT int32_t dlnaTCPReadPeer(int32_t sock, void* buf, uint32_t len);
DLNA_EXPORT int32_t dlnaTCPWritePeer(int32_t sock, const void* buf, uint32_t len);
// The same, with more data to follow at once (a header before its file), so
// that the kernel sends them in shared segments.
DLNA_EXPORT int32_t dlnaTCPWriteMorePeer(int32_t sock, const void* buf, uint32_t len);
DLNA_EXPORT int dlnaTCPGetLocalAddrPortPeer(int32_t sock, dlna_inet_addr* addr, uint16_t* port);
DLNA_EXPORT int dlnaTCPGetRemoteAddrPortPeer(int32_t sock, dlna_inet_addr* addr, uint16_t* port);
DLNA_EXPORT int dlnaTCPClosePeer(int32_t sock);
// Ends the sending side after what was written (the peer reads an end of
// data); reading goes on. 0, or DLNA_NET_FAIL.
DLNA_EXPORT int dlnaTCPShutdownPeer(int32_t sock);
// The process's current limit of open descriptors (INT32_MAX when unlimited).
DLNA_EXPORT int32_t dlnaDescriptorLimitPeer(void);
DLNA_EXPORT int dlnaTCPCanReadWritePeer(int32_t sock, int direction);

DLNA_EXPORT int32_t dlnaUDPOpenPeer(uint32_t type);
DLNA_EXPORT int dlnaUDPBindPeer(int32_t sock, const dlna_inet_addr* addr, uint16_t port);
DLNA_EXPORT int32_t dlnaUDPSendToPeer(int32_t sock, const void* buf, uint32_t len, const dlna_inet_addr* addr,
                                      uint16_t port);
DLNA_EXPORT int32_t dlnaUDPRecvFromPeer(int32_t sock, void* buf, uint32_t len, dlna_inet_addr* addr,
                                        uint16_t* port);
DLNA_EXPORT int dlnaUDPSetOptionPeer(int32_t sock, int option, int value);
DLNA_EXPORT int dlnaUDPClosePeer(int32_t sock);
DLNA_EXPORT int dlnaUDPCanReadWritePeer(int32_t sock, int direction);

// Join and leave log a failure and return 0 regardless.
DLNA_EXPORT int dlnaMulticastJoinPeer(int32_t sock, const dlna_inet_addr* group,
                                      const dlna_inet_addr* if_addr, uint32_t if_index);
DLNA_EXPORT int dlnaMulticastLeavePeer(int32_t sock, const dlna_inet_addr* group,
                                       const dlna_inet_addr* if_addr, uint32_t if_index);
// Multicasts of the socket leave through the interface with this address.
DLNA_EXPORT int dlnaMulticastInterfacePeer(int32_t sock, const dlna_inet_addr* if_addr, uint32_t if_index);

// 1 when the text is a dotted IPv4 address, else 0.
// 1 when text is an IP literal (IPv4 dotted quad, or IPv6 without brackets)
// of one of this host's interfaces, else 0.
DLNA_EXPORT int dlnaNetIsLocalAddressPeer(const char* text);
// The machine's host name into buffer (size bytes, NUL-terminated): 0, or -1.
DLNA_EXPORT int dlnaNetHostNamePeer(char* buffer, uint32_t size);

DLNA_EXPORT int dlna_inet_aton(const char* text, dlna_inet_addr* addr);
// Dotted text in a buffer that the next call overwrites.
DLNA_EXPORT const char* dlna_inet_ntoa(dlna_inet_addr addr);
// The hardware address of a neighbour as "aa:bb:cc:dd:ee:ff", from the
// kernel's neighbour table; an empty text when it is not known. Returns 0.
DLNA_EXPORT int dlna_inet_iptomac(const dlna_inet_addr* addr, char* mac);
