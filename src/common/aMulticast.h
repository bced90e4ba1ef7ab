#pragma once
// One IPv4 UDP multicast socket: a receiver bound to a group port, or a
// sender aimed at the group and port. Both join the group on the given
// interface, send with a TTL of 1 and loop their own datagrams back, and a
// receive waits at most one second.
//
// Address reuse is off, so a second receiver on a port fails to be created:
// creating a receiver is also the test of whether a port is free, which is
// how link servers claim a request port and searches find them.
#include <cstddef>
#include <cstdint>

#define aMULTICAST_CHECK ((uint16_t)0x3CA5)

// Modes of a handle.
#define aMULTICAST_RECEIVER 0
#define aMULTICAST_SENDER 1

// Results below zero of send, receive and destroy.
#define aMULTICAST_ERROR (-1)        // the system call failed, or the receive timed out
#define aMULTICAST_NULL_HANDLE (-2)  // no (valid) handle
#define aMULTICAST_WRONG_MODE (-3)   // a send on a receiver or a receive on a sender

// Bound of one receive, in milliseconds.
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

typedef struct aMulticast aMulticast;
typedef aMulticast* aMulticastRef;

// New handle on the interface (IPv4, network order; 0 or 127.0.0.1 mean
// 127.0.0.1) for the group (IPv4, network order) and port. Null when an
// address does not resolve, the port is taken (receiver), a socket option is
// refused, the mode is unknown or memory is short.
aMulticastRef aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, int port, int mode);
// Sends one datagram to the group; the bytes sent, or a negative result above.
int aMulticast_Send(aMulticastRef handle, const void* data, size_t length);
// Receives one datagram of at most `size` bytes; its length, or a negative
// result above (aMULTICAST_ERROR after one second without a datagram).
int aMulticast_Receive(aMulticastRef handle, void* buffer, size_t size);
// Closes and frees the handle and clears *handle; 0, or aMULTICAST_NULL_HANDLE
// when there is nothing to destroy.
int aMulticast_Destroy(aMulticastRef* handle);
