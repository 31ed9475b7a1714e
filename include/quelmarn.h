/*
 * quelmarn: communication and utility functions for host applications.
 *
 * Conventions that hold for every function below:
 *  - Results are signed int: positive is success (1, a handle or a count),
 *    0 means "nothing within the allowed time" where a family says so,
 *    negative values are codes of the family's table (see the *_GetErrMsg
 *    functions for their texts).
 *  - Output buffers belong to the caller and carry no size; each function
 *    documents how much room it needs and never writes more.
 *  - Texts are zero-terminated 8-bit strings in the process's ANSI code page
 *    (GB2312 on the systems served); the library's own texts are GB2312.
 *  - No function throws, shows a window or logs errors.
 *
 * Calling conventions (32-bit Windows): every function is __stdcall except
 * GB2312ToUTF_8, which is __cdecl. GetLocalIP is exported only under its
 * decorated name "?GetLocalIP@@YGHPAD@Z" (see its declaration). On other
 * systems the functions have the platform's C calling convention and plain
 * names.
 */
#ifndef QUELMARN_H_
#define QUELMARN_H_

#if defined(_WIN32)
#define QM_CALL __stdcall
#define QM_CDECL __cdecl
#define QM_API
#else
#define QM_CALL
#define QM_CDECL
#if defined(QUELMARN_BUILDING_LIBRARY)
#define QM_API __attribute__((visibility("default")))
#else
#define QM_API
#endif
#endif

/* One-byte truth value returned by Encrypt, Decrypt and Ping (1 or 0). */
#ifdef __cplusplus
typedef bool QM_BOOL;
#else
typedef unsigned char QM_BOOL;
#endif

/* Name under which GetLocalIP is exported on Windows, for GetProcAddress. */
#define QM_GETLOCALIP_EXPORT_NAME "?GetLocalIP@@YGHPAD@Z"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Serial port: handle from OpenComm; 0 is never a valid handle. ---- */
/* Opens an existing serial device by name (e.g. "COM1"; on Linux a device
 * path such as "/dev/ttyS0"), not shared: a second open of an open port
 * fails. Sets 8 data bits, no parity, one stop bit at baud_rate, binary
 * mode, DTR and RTS raised, 4096-byte queues and the time-outs below.
 * Returns the port handle, or -1 with nothing left open. */
QM_API int QM_CALL OpenComm(const char *port_name, int baud_rate);
/* Reads up to 1024 bytes; buffer needs 1025 bytes (a zero byte always
 * follows the data). The read ends at 1024 bytes, when more than 1 ms
 * passes between two bytes, or after 2050 ms in all (then 0).
 * Returns the count, -1 for handle 0, -2 when the read fails. */
QM_API int QM_CALL ReadComm(int handle, char *buffer);
/* Discards unsent output and unread input, then writes count bytes.
 * A write is bounded at twice the time the bytes take on the line
 * (20000 / baud_rate ms a byte, rounded up, at least 1 ms) plus 5000 ms;
 * at that bound it returns the bytes written so far.
 * Returns the count written (0 for count 0), or -1 (handle 0, a negative
 * count, a failed write). */
QM_API int QM_CALL WriteComm(int handle, const char *data, int count);
/* Returns 1, or -1 for handle 0. */
QM_API int QM_CALL CloseComm(int handle);

/* ---- Parallel port ---- */
/* Opens an existing device by name (e.g. "LPT1"), not shared, sets its
 * time-outs and discards what was queued. Returns the port handle, or -1
 * with nothing left open. */
QM_API int QM_CALL OpenLpt(const char *port_name);
/* Reads up to 100 bytes; buffer needs 101 bytes (a zero byte always
 * follows the data). The read ends at 100 bytes, when more than 100 ms
 * pass between two bytes, or after 350 ms in all.
 * Returns the count (0 also when the read failed). */
QM_API int QM_CALL ReadLpt(int handle, char *buffer);
/* Writes count bytes, within count + 2000 ms. Returns the count written,
 * or -1 when no byte moved (count 0 or negative, handle 0, a failed
 * write). */
QM_API int QM_CALL WriteLpt(int handle, const char *data, int count);
/* Returns 1, or -1 for handle 0. */
QM_API int QM_CALL CloseLpt(int handle);

/* ---- Plain UDP sockets ---- */
/* Binds a UDP socket to a local host and port; timeout_ms (0 means 100)
 * bounds sends and receives. Returns the socket handle, -1 port 0,
 * -11..-14 the local host does not resolve, -2 no socket, -3 bind failed. */
QM_API int QM_CALL OpenUdpSocket(const char *local_host, int local_port, int timeout_ms);
/* Sends one datagram. Returns the byte count, -1 port 0, -2 length <= 0,
 * -11..-14 the peer does not resolve, -4 send failed, -9 more than 10000
 * bytes went out in one datagram. */
QM_API int QM_CALL WriteUdpSocket(int socket, const char *peer_host, int peer_port,
                                  const char *data, int length);
/* Receives one datagram (cut to 40960 bytes) within the socket's time-out.
 * sender_addr needs 16 bytes; data needs 40961 (a zero byte follows the
 * data). Returns the count, 0 when nothing arrived, -1 when the handle is
 * not a socket. */
QM_API int QM_CALL ReadUdpSocket(int socket, char *sender_addr, short *sender_port, char *data);
/* Closes the socket. Returns 1, or -1 when the close failed. */
QM_API int QM_CALL CloseUdpSocket(int socket);

/* ---- Datagram channels (TB_) ---- */
/* Opens a channel on a local host and port (at most 32767). packet_size:
 * data bytes per packet, 1 to 8000. attempts: 0, 1 or 2 sends of a packet,
 * any other value that value plus one. ack_timeout_ms: the wait for an
 * acknowledgement, also the receiver's idle limit. checksum_width: 16 for
 * CRC-16/MODBUS, anything else CRC-32. encoding: "utf-8" for the text wire
 * form, else the binary form ("unicode" opens, but cannot send or receive).
 * Returns the socket handle, or -35 port above 32767, -22 the host and port
 * are open already, -13 bad packet_size, -61 the local host does not
 * resolve, -31 the socket cannot be opened.
 * The trace log (files in a "log" folder beside the host's executable) is
 * on when win.ini holds, in section quelmarn, the key "trace log" in
 * Chinese (GB2312 bytes B8 FA D7 D9 C8 D5 D6 BE) with the value "yes" in
 * Chinese (CA C7): on Windows C:\WINDOWS\win.ini, on Linux the file
 * named by the environment variable QUELMARN_WIN_INI (default
 * /etc/quelmarn/win.ini), where the key and value may also be UTF-8. */
QM_API int QM_CALL TB_OpenSocket(const char *local_host, int local_port, int packet_size,
                                 int attempts, int ack_timeout_ms, int checksum_width,
                                 const char *encoding);
/* Stops the channel's threads, closes it. Returns 1, or -25. */
QM_API int QM_CALL TB_CloseSocket(int socket);
/* The GB2312 text of a TB_ code or state, or the code as a decimal number;
 * text needs 33 bytes. Returns 1. */
QM_API int QM_CALL TB_GetErrMsg(int code, char *text);
/* Sends one message and waits for its acknowledgement, sending again on
 * time-out up to the attempt count. Returns 1, or -25, -11 (longer than the
 * packet size), 71/79 (busy), -62 (peer does not resolve), 72, 74, 75, 76,
 * -41 (the peer's checksum test failed). */
QM_API int QM_CALL TB_SendShortMsg(int socket, const char *peer_host, int peer_port,
                                   const char *data, int length);
/* Waits up to wait_ms for a message, checks and acknowledges it. sender_addr
 * needs 16 bytes; data needs room for the sender's packet size (no
 * terminator is added). Returns 1, 0 (none), -25, 71/79, 121 (checksum),
 * 122 (length), 72 (no acknowledgement could be sent). */
QM_API int QM_CALL TB_ReadShortMsg(int socket, char *sender_addr, short *sender_port,
                                   char *data, short *length, int wait_ms);
/* Starts sending a file in a worker thread. Returns 1, or -25, -62, 71/79,
 * -14 (path of 1024 characters or more), -1, -3, -2 (open, seek, close),
 * -12 (empty, or larger than 2147483647 bytes). */
QM_API int QM_CALL TB_StartSend(int socket, const char *peer_host, int peer_port,
                                const char *file_path);
/* Starts receiving a file in a worker thread; the file is created when the
 * sender's description arrives and deleted when the reception fails.
 * Returns 1, or -25, 71/79, -14. */
QM_API int QM_CALL TB_StartRev(int socket, const char *file_path);
/* The current exchange: peer, percent done, state, milliseconds since its
 * start. A final state is reported once; the channel is idle afterwards.
 * peer_addr needs 16 bytes. Returns 1 or -25. */
QM_API int QM_CALL TB_QueryStatus(int socket, char *peer_addr, short *peer_port,
                                  int *percent, int *state, int *elapsed_ms);
/* Halts a file transfer and waits for its worker to end. Returns 1 or -25. */
QM_API int QM_CALL TB_Halt(int socket);

/* ---- TCP message server (TS_) ----
 * Read waits are in microseconds and last what was asked: on Linux to the
 * microsecond (ppoll); in the DLL as Windows' select times them.
 * No call holds a server while it waits on a socket: reads of different
 * connections wait side by side, and a host that reads in a tight loop
 * keeps out neither the accept thread (a connection is taken as it
 * arrives) nor the detection thread.
 * Liveness: 100 ms after each round the detection thread pings all peers
 * at once, on one ICMP socket: each distinct peer address gets up to four
 * echo requests (sequences 0 to 3, each awaited up to 150 ms, sent to all
 * that have not answered yet together), and replies count by sender,
 * identifier and sequence. A round lasts about as long as one silent
 * peer's four tries, however many are silent, so a peer that stops
 * answering is dropped within about 1.4 s (the round under way, the
 * pause, its own four tries; in the tests, of
 * 1000 peers of which 100 fall silent, all 100 are gone within 0.7 s on
 * Linux and 0.9 s in the DLL under wine). The silent ones of a round leave
 * the list in list order. See Ping for the rights this needs on Linux.
 * Probe bytes: ahead of every message the sender puts one urgent byte "~",
 * and the receiving system keeps only one urgent mark per stream, so a
 * probe whose mark the reader has not passed when the next arrives becomes
 * part of the data. On Linux the library takes each stream's data off the
 * socket as each probe arrives (a thread of its own while TS_ and TC_
 * connections exist, holding up to 256 KiB per connection for the host's
 * reads), so a reader slower than its peer still gets the data without
 * the probes when messages come apart (in the tests: 0 to 10 probes in
 * the data of 1000 messages a millisecond apart, read every 20 ms, where
 * reads alone would let about 950 through). Probes that arrive closer
 * together than that thread wakes (messages sent back to back), or while
 * 256 KiB wait unread, still show in the data (about 2990
 * of 3000 back to back). The DLL does not take data ahead of the host:
 * under wine the same reader sees about 945 of 1000 paced probes and 2997
 * of 3000 back to back. The data itself is never lost or reordered. */
QM_API int QM_CALL TS_OpenTcpServer(const char *local_host, int port, int backlog,
                                    int read_wait_us);
QM_API int QM_CALL TS_StartAccept(int server);
/* peer_addr needs 16 bytes. */
QM_API int QM_CALL TS_AcceptConn(int server, int *connection, char *peer_addr,
                                 short *peer_port);
/* list needs 34 bytes per connection plus one. */
QM_API int QM_CALL TS_GetConnSessions(int server, char *list);
/* Takes what has already arrived at once; waits the server's read wait
 * only when nothing has. */
QM_API int QM_CALL TS_ReadMsg(int server, int connection, char *buffer, int buffer_length);
QM_API int QM_CALL TS_SendMsg(int server, int connection, const char *data, int length);
QM_API int QM_CALL TS_CloseTcpConn(int server, int connection);
QM_API int QM_CALL TS_CloseTcpServer(int server);

/* ---- TCP message client (TC_) ----
 * Read waits, the probe bytes and the rights for link detection as for the
 * server (above, and Ping): a read takes what has arrived at once and waits
 * the connection's read wait, to the microsecond on Linux, only when
 * nothing has. */
QM_API int QM_CALL TC_ConnToServer(const char *server_host, int port, int read_wait_us);
/* Returns the connection's position in the client table (0 or more). */
QM_API int QM_CALL TC_StartDect(int connection);
QM_API int QM_CALL TC_SendMsg(int connection, const char *data, int length);
QM_API int QM_CALL TC_ReadMsg(int connection, char *buffer, int buffer_length);
QM_API int QM_CALL TC_CloseConn(int connection);

/* ---- Plain TCP client ----
 * ReadTcpClient waits 100 microseconds (to the microsecond on Linux). The
 * library keeps nothing for these sockets, so it takes no data ahead of
 * the host: reading a message server's messages slowly, the host may see
 * their "~" probes in the data (see TS_ above). */
QM_API int QM_CALL ConnectToServer(const char *server_host, int port, int timeout_ms);
QM_API int QM_CALL WriteTcpClient(int socket, const char *data, int length);
/* buffer needs 8193 bytes. */
QM_API int QM_CALL ReadTcpClient(int socket, char *buffer);
QM_API int QM_CALL CloseTcpSocket(int socket);
/* Texts of the TCP families; text needs 20 bytes. Returns 1. */
QM_API int QM_CALL TCP_GetErrMsg(int code, char *text);

/* ---- ICMP echo ----
 * Ping: 1 when host answers one of up to four echo requests (150 ms each),
 * else 0.
 * On Linux an echo socket needs one of:
 *  - a raw ICMP socket: root, or the capability CAP_NET_RAW
 *    (setcap cap_net_raw+ep on the host's executable);
 *  - an ICMP datagram socket: the process's group (its effective or a
 *    supplementary group) inside the sysctl net.ipv4.ping_group_range,
 *    whose default "1 0" admits no group (for example
 *    sysctl -w net.ipv4.ping_group_range="0 2147483647").
 * Without either, Ping gives 0 for every host, even 127.0.0.1; the TCP
 * server then drops every connection at its first liveness round after
 * accepting it, and TC_StartDect's thread closes the link at once. A host
 * can tell that case apart cheaply: a Ping of 127.0.0.1 gives 0 only when
 * the process cannot send echo requests at all (or the system is set to
 * ignore them). Under wine the DLL's raw socket is the system's, and the
 * same rights apply. */
QM_API QM_BOOL QM_CALL Ping(const char *host);

/* ---- FTP client (FTP_) ---- *//* ---- FTP client (FTP_) ---- */
QM_API int QM_CALL FTP_ConnectToServer(const char *host, const char *user, const char *password);
QM_API int QM_CALL FTP_CloseConnect(int session);
/* directory needs 994 bytes. */
QM_API int QM_CALL FTP_GetCurrentDir(int session, char *directory);
QM_API int QM_CALL FTP_ChangeDir(int session, const char *directory);
QM_API int QM_CALL FTP_CDUP(int session);
QM_API int QM_CALL FTP_CreateFileFolder(int session, const char *directory);
QM_API int QM_CALL FTP_DelFileFolder(int session, const char *directory);
QM_API int QM_CALL FTP_DelFile(int session, const char *file_name);
QM_API int QM_CALL FTP_ChangeFileFolder(int session, const char *old_name, const char *new_name);
QM_API int QM_CALL FTP_ChangeName(int session, const char *old_name, const char *new_name);
/* listing needs 4097 bytes. */
QM_API int QM_CALL FTP_GetList(int session, char *listing);
QM_API int QM_CALL FTP_DownLoad(int session, int block_kb, const char *remote_name,
                                const char *local_path);
QM_API int QM_CALL FTP_UpLoad(int session, const char *local_path, const char *remote_name);
QM_API int QM_CALL FTP_QueryStatus(int session, int *percent, int *state, int *elapsed_ms);
QM_API int QM_CALL FTP_Halt(int session);
/* text needs 51 bytes. Returns 1. */
QM_API int QM_CALL FTP_GetErrMsg(int code, char *text);

/* ---- DES string cipher ----
 * Cipher texts are zero-terminated byte strings in one of two forms; for n
 * cipher bytes (8 for each block of 8 text bytes) both take n + 3 bytes
 * with the terminator:
 *  - when no cipher byte is zero: 0x01 0x01, the cipher bytes, 0x00.
 *    Decrypt also reads this form with lists: byte 0 is 1 + the entries of
 *    list A, byte 1 is 1 + the entries of list B, then list A and list B
 *    (1-based positions of the cipher bytes that are 0xFF and 0xFE
 *    respectively, one byte each), then the cipher bytes.
 *  - when a cipher byte is zero: 0xFF, then the n cipher bytes read as one
 *    big-endian number and written as n + 1 digits in base 255, most
 *    significant first, digit d as the byte d + 1; then 0x00. Decrypt
 *    reads every cipher text that starts with 0xFF in this form.
 * Every text of up to 1016 bytes is carried whole by one of them. */
/* Keys of 0 to 7 characters; texts of up to 1016 bytes (longer ones give
 * false with output untouched). output needs the text length rounded up to
 * 8, plus 3 bytes (at most 1019). */
QM_API QM_BOOL QM_CALL Encrypt(const char *plain_text, char *output, const char *key);
/* Uses the first 8 bytes of the key. Cipher texts that carry more than 1023
 * cipher bytes give false with output untouched. output needs the number of
 * cipher bytes rounded up to 8, plus 1 byte (at most 1025). */
QM_API QM_BOOL QM_CALL Decrypt(const char *cipher_text, char *output, const char *key);

/* ---- Text stream cipher: results are allocated by the library and stay
 * valid for the life of the process. ---- */
QM_API char *QM_CALL tenpt_1106(const char *plain_text, const char *key);
QM_API char *QM_CALL tdypt_1106(const char *hex_text, const char *key);
QM_API char *QM_CALL tjm2_1106(const char *hex_text, const char *key);

/* ---- GB2312 / UTF-8 ---- */
/* output needs 1.5 times the input length plus 4 bytes. __cdecl. */
QM_API int QM_CDECL GB2312ToUTF_8(char *output, const char *input);
/* output needs the input length plus 1 byte. */
QM_API int QM_CALL UTF_8ToGB2312(char *output, const char *input);

/* ---- Host identity and utilities ---- */
/* Writes exactly 24 characters, no terminator. Returns 1. */
QM_API int QM_CALL GetCPUID(char *output);
/* Writes all local IPv4 addresses joined by ';', in the order the resolver
 * lists them for the local host name (on Linux too: the order of the hosts
 * file or of the name server's answer, not sorted by destination rules).
 * Returns the count, or -1/-2. */
QM_API int QM_CALL GetLocalIPAddress(char *output);
/* Writes the distinct adapter addresses ("00:1A:2B:3C:4D:5E") joined by
 * ';', no terminator; output needs 18 bytes per adapter. Every adapter but
 * the last that the system lists is asked (Windows: NetBIOS adapter
 * numbers; Linux: interfaces with a six-byte hardware address by index,
 * loopback last). Returns the count (0: nothing written), -1 when the
 * adapters cannot be listed, -2 when one does not answer (nothing
 * written). */
QM_API int QM_CALL GetLocalMac(char *output);
/* The serial number of ATA drive `drive` (0 is the first; on Linux
 * /dev/sdX or /dev/hdX). Writes exactly 20 characters, no terminator, only
 * on success (1). Otherwise: -1 no such device, -2 no SMART interface,
 * -3 no IDENTIFY support, -4 drive refused by its capability bit, -5 the
 * IDENTIFY request failed, -9 Win32s, 0 any other platform. */
QM_API int QM_CALL GetLocalSerialID(int drive, char *output);
/* Suspends the calling thread; 0 or a negative count returns at once. */
QM_API void QM_CALL TimeDelay(int milliseconds);
/* Sounds a tone on the system speaker (Linux: the console's tone
 * generator) and returns when it has ended: non-zero when it was sounded,
 * 0 when not (no speaker, a frequency outside 37 to 32767 Hz on Linux, a
 * negative duration). */
QM_API int QM_CALL ErrBeep(int frequency_hz, int duration_ms);

#ifdef __cplusplus
}
#endif

/* GetLocalIP: the first IPv4 address of the local host into output (16
 * bytes), first in the resolver's order as GetLocalIPAddress lists them.
 * Returns 0, -1 (host name unreadable) or -2 (name not resolved).
 *
 * On Windows it is exported only as "?GetLocalIP@@YGHPAD@Z", the name MSVC
 * gives int __stdcall GetLocalIP(char *) in C++. MSVC C++ hosts link to it
 * through this declaration; GCC hosts (C or C++) link to it through the
 * import library, which maps GetLocalIP@4 to that export; MSVC C hosts take
 * it with GetProcAddress(module, QM_GETLOCALIP_EXPORT_NAME). */
#if defined(_WIN32) && defined(_MSC_VER)
#ifdef __cplusplus
int __stdcall GetLocalIP(char *output);
#endif
#else
#ifdef __cplusplus
extern "C" {
#endif
QM_API int QM_CALL GetLocalIP(char *output);
#ifdef __cplusplus
}
#endif
#endif

#endif /* QUELMARN_H_ */
