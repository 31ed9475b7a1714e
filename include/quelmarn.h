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

/* ---- TCP message server (TS_) ---- */
QM_API int QM_CALL TS_OpenTcpServer(const char *local_host, int port, int backlog,
                                    int read_wait_us);
QM_API int QM_CALL TS_StartAccept(int server);
/* peer_addr needs 16 bytes. */
QM_API int QM_CALL TS_AcceptConn(int server, int *connection, char *peer_addr,
                                 short *peer_port);
/* list needs 34 bytes per connection plus one. */
QM_API int QM_CALL TS_GetConnSessions(int server, char *list);
QM_API int QM_CALL TS_ReadMsg(int server, int connection, char *buffer, int buffer_length);
QM_API int QM_CALL TS_SendMsg(int server, int connection, const char *data, int length);
QM_API int QM_CALL TS_CloseTcpConn(int server, int connection);
QM_API int QM_CALL TS_CloseTcpServer(int server);

/* ---- TCP message client (TC_) ---- */
QM_API int QM_CALL TC_ConnToServer(const char *server_host, int port, int read_wait_us);
/* Returns the connection's position in the client table (0 or more). */
QM_API int QM_CALL TC_StartDect(int connection);
QM_API int QM_CALL TC_SendMsg(int connection, const char *data, int length);
QM_API int QM_CALL TC_ReadMsg(int connection, char *buffer, int buffer_length);
QM_API int QM_CALL TC_CloseConn(int connection);

/* ---- Plain TCP client ---- */
QM_API int QM_CALL ConnectToServer(const char *server_host, int port, int timeout_ms);
QM_API int QM_CALL WriteTcpClient(int socket, const char *data, int length);
/* buffer needs 8193 bytes. */
QM_API int QM_CALL ReadTcpClient(int socket, char *buffer);
QM_API int QM_CALL CloseTcpSocket(int socket);
/* Texts of the TCP families; text needs 20 bytes. Returns 1. */
QM_API int QM_CALL TCP_GetErrMsg(int code, char *text);

/* ---- ICMP echo ---- */
QM_API QM_BOOL QM_CALL Ping(const char *host);

/* ---- FTP client (FTP_) ----
 * An active-mode client of a server on port 21; the session handle is the
 * value FTP_ConnectToServer returned. Results are 1 (or a count, a handle)
 * on success, minus the server's reply code when a reply carried another
 * code than the step needs (e.g. -530, -550), 0 when a reply did not begin
 * with a number, or a code of FTP_GetErrMsg's table.
 *
 * Replies are read as RFC 959 frames them: a reply ends at its last line
 * (one "ddd text" line, or the "ddd " line that closes a "ddd-" block), and
 * the call goes on as soon as it is whole; a reply that arrives in pieces
 * is one reply, and two replies that arrive together are two. Bounds of
 * every reply: it must begin within 30 s, end within 10 s of its first
 * byte and take at most 64 KiB; else the step fails with -37 (as it does
 * when the server closes the connection). A reply that came unasked
 * between two calls is dropped before the next command, except a 421
 * (service closing), which is that command's answer (nothing is sent).
 * Only the first 1023 bytes of a reply are kept (its code, and the path of
 * a 257, are at its start).
 *
 * Texts that would change or overflow a command line (CR or LF inside, a
 * null pointer, a line of more than 1023 bytes with its CR LF) are refused
 * with -500 before anything is sent. */
/* Connects to port 21 of host (a name or dotted IPv4 text) and logs in
 * (USER, then PASS). Returns the session handle, -27 (host not resolved),
 * -21 (no connection), -22/-37, or minus the refused step's code (a server
 * that logs the user in at USER gives -230). A failed connect leaves no
 * session and no connection. */
QM_API int QM_CALL FTP_ConnectToServer(const char *host, const char *user, const char *password);
/* Halts a transfer as FTP_Halt does, says QUIT (waiting at most 1 s for
 * the answer), closes the connection and forgets the session. Returns 1,
 * or -36 for an unknown handle. */
QM_API int QM_CALL FTP_CloseConnect(int session);
/* PWD: writes the current directory (the text between the 257 reply's
 * first pair of double quotes, a doubled quote standing for one; at most
 * 993 bytes and a terminator) into directory, which needs 994 bytes. */
QM_API int QM_CALL FTP_GetCurrentDir(int session, char *directory);
/* CWD, then PWD (which must answer 257; its text is not returned). */
QM_API int QM_CALL FTP_ChangeDir(int session, const char *directory);
/* CDUP (which must answer 250), then PWD. */
QM_API int QM_CALL FTP_CDUP(int session);
/* MKD, then PWD. */
QM_API int QM_CALL FTP_CreateFileFolder(int session, const char *directory);
/* RMD. */
QM_API int QM_CALL FTP_DelFileFolder(int session, const char *directory);
/* DELE. */
QM_API int QM_CALL FTP_DelFile(int session, const char *file_name);
/* RNFR, then RNTO; FTP_ChangeName is the same operation. */
QM_API int QM_CALL FTP_ChangeFileFolder(int session, const char *old_name, const char *new_name);
QM_API int QM_CALL FTP_ChangeName(int session, const char *old_name, const char *new_name);
/* LIST of the current directory, in the caller's thread. listing needs
 * 4097 bytes: it receives the listing's first 4096 bytes and a terminator,
 * unparsed; the result is their count (0 for an empty directory, 4096 when
 * the listing was longer and was cut there). The whole listing is read,
 * whatever its size, while the server's replies come: the data connection
 * is accepted as soon as the server opens it. Failures (listing untouched):
 * minus the code of a PORT, LIST or completion reply other than
 * 200/150/125/226; -150 (or -125) when the completion does not come within
 * its bounds or the data stops for 30 s with both connections open; -23
 * when the server opens no data connection within 30 s; -1 when the data
 * connection broke (and the completion came all the same); -18/-25/-26
 * when the local listener cannot be made. */
QM_API int QM_CALL FTP_GetList(int session, char *listing);
/* Starts downloading remote_name to local_path in a worker thread, in
 * blocks of block_kb kilobytes (51200 bytes for 0). SIZE must announce a
 * size above 0 (-37 otherwise, minus its code when refused); then returns 1
 * and the worker sends TYPE I, PORT and RETR. Returns 114 or 120 while a
 * transfer of the session is under way, -500 for a name that does not fit.
 *
 * States (FTP_QueryStatus): 120 until the data connection is open, 114
 * while the file is written, then one final state:
 *   118  every announced byte came (set as soon as the last one is in; a
 *        completion reply other than 226 still turns it into minus that
 *        code; no completion at all leaves it 118)
 *   116  the data connection ended or broke before the announced size, or
 *        brought more (only the announced bytes are written; the percent
 *        never passes 100)
 *   117  halted
 *   -5   the local file could not be written; -26 the server opened no data
 *        connection within 30 s; -37 the control connection closed; minus
 *        the code of a refusing or aborting reply (e.g. -550, -426), which
 *        ends the transfer as soon as it arrives.
 * A server that stalls with both connections open keeps the state 114
 * until FTP_Halt. On disk: the local file is created (or truncated) when
 * the data connection opens; a download that ends in any failure removes
 * it, a halted one keeps the bytes received so far, and one that fails
 * before its data connection opens leaves an existing file untouched. */
QM_API int QM_CALL FTP_DownLoad(int session, int block_kb, const char *remote_name,
                                const char *local_path);
/* Starts uploading local_path as remote_name in a worker thread (TYPE I,
 * PORT, STOR). Returns 1; 0 for an empty local file, -1 when it cannot be
 * opened (-2/-3 when it cannot be measured); 114 or 120 while a transfer is
 * under way; -500 for a name that does not fit. States: 114 from the start,
 * then 118 once every byte has gone (the completion reply then decides:
 * minus its code when it is not 226, -37 when none comes), 117 halted, -3/-4
 * the local file could not be read, -22 the data connection broke (or
 * minus the server's code for it), -26 no data connection within 30 s,
 * -37 the control connection closed, or minus the code of a reply that
 * refuses (e.g. a refused STOR) or breaks off the transfer, at once. The
 * progress advances in steps of 51200 bytes. */
QM_API int QM_CALL FTP_UpLoad(int session, const char *local_path, const char *remote_name);
/* Writes the transfer's percent (0-100), state and milliseconds since the
 * transfer started; returns 1 (-36 for an unknown handle). Each final state
 * is reported once, then the record reads 113 with 0 and 0. A final state
 * is reported only when it is final: a query that finds one while the
 * worker still reads the server's last word waits for it (at most the
 * reply bounds). While FTP_Halt is waiting for the worker, a query from
 * another thread reports 117 (the halt then resets the record). */
QM_API int QM_CALL FTP_QueryStatus(int session, int *percent, int *state, int *elapsed_ms);
/* Stops the session's transfer, waits for its worker (it looks at the halt
 * every 20 ms and gives the server's word on the broken transfer 0.5 s),
 * and resets the record to 113. Returns 1, also without a transfer. */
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
/* Writes all local IPv4 addresses joined by ';'. Returns the count, or -1/-2. */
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
 * bytes). Returns 0, -1 (host name unreadable) or -2 (name not resolved).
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
