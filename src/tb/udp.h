// Bare UDP endpoints: the four UDP exports, which the datagram channel also
// uses for every packet it sends and receives.
#ifndef QM_TB_UDP_H_
#define QM_TB_UDP_H_

#include <cstdint>

#include "platform/net.h"

namespace qm::udp {

// Largest datagram a read delivers; longer ones are cut to this size.
constexpr int kMaxDatagram = 40960;
// A send of more than this many bytes is reported as -9 (it has gone out).
constexpr int kLargeDatagram = 10000;

enum Code : int {
  kPortZero = -1,     // open and write: the port's low 16 bits are 0
  kNoSocket = -2,     // open: the socket cannot be created
  kBadLength = -2,    // write: length 0 or negative
  kBindFailed = -3,   // open
  kSendFailed = -4,   // write: the send reported 0 bytes or an error
  kSentLarge = -9,    // write: more than kLargeDatagram bytes went out
  kNotSocket = -1,    // read: the handle is not a socket
  kCloseFailed = -1,  // close
};

// Binds a socket to the resolved local host and port with send and receive
// time-outs of timeout_ms (0 means 100). Returns the handle, or a code (the
// -11..-14 of the host lookup pass through). A failed open leaves nothing
// open and releases its start of the socket library.
int Open(const char* local_host, int port, int timeout_ms);

// Sends one datagram; returns the byte count or a code.
int Write(int socket, const char* peer_host, int peer_port, const char* data, int length);
// The same to an address already resolved.
int WriteTo(int socket, const net::Ipv4& to, std::uint16_t port, const char* data, int length);

// Receives one datagram within the socket's time-out.
// REQUIRES: sender_addr holds 16 bytes; data holds kMaxDatagram + 1.
// Returns the count (a zero byte follows the data), 0 when nothing arrived
// or on any other failure, kNotSocket when the handle is not a socket.
// When nothing was delivered and `error` is given, it receives the socket
// error (kWsaEtimedout after waiting out the time-out; 0 for an empty
// datagram).
int Read(int socket, char* sender_addr, short* sender_port, char* data, int* error = nullptr);

// Closes the socket and releases one start of the socket library.
int Close(int socket);

}  // namespace qm::udp

#endif  // QM_TB_UDP_H_
