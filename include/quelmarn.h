/*
 * quelmarn: communication and utility functions for host applications.
 *
 * This header is the contract of the library's functions: the 70 of the
 * library it replaces (ordinals 1 to 70) and those added since (ordinals
 * above 70). It is read in this order:
 *
 *   1. Conventions        results, buffers, texts, handles, host arguments
 *   2. Threads            which calls may run on which threads, and the
 *                         library's own background threads
 *   3. Platforms          Linux, and the DLL under wine
 *   4. Result codes       one enum per family (generated from api/codes.tsv;
 *                         docs/codes.md has the same table with the Chinese
 *                         texts)
 *   5. The functions, by family: serial port, parallel port, plain UDP,
 *      datagram channels (TB_), TCP message server (TS_) and client (TC_),
 *      plain TCP client, ICMP echo, FTP client (FTP_), the two ciphers,
 *      GB2312 / UTF-8, host identity and utilities.
 *
 * Each function's block says what its arguments are, how much room each
 * output buffer needs, every result (by the constant names of section 4),
 * what it does with the caller's buffers, whether and how long it blocks,
 * and what differs between the platforms.
 *
 * ==== 1. Conventions ====
 *
 * Results. Every function returns a signed int unless its declaration says
 * otherwise (Encrypt, Decrypt and Ping return a one-byte QM_BOOL; TimeDelay
 * returns nothing; the three text-cipher functions return a char pointer).
 * A positive result is success: 1, a handle, or a count. 0 means "nothing
 * within the allowed time" where a function says so. A negative result is a
 * code of the function's family (section 4). The TB_ and FTP_ families also
 * give positive states (TB 70 to 79, 121, 122; FTP 113 to 120): a start on
 * a busy channel or session returns its state, and the status queries
 * report them. TB_GetErrMsg, TCP_GetErrMsg and FTP_GetErrMsg write the
 * Chinese text of a code of their family; a code without a text is written
 * as its decimal number. Codes of families without a text function have
 * their meaning in section 4 only.
 *
 * Handles. Every handle is an int that an opening call returned: a socket
 * (TB_, TS_, TC_, FTP_, UDP, plain TCP) or the system's handle of a port.
 * A handle that no open returned, or one already closed, gives the family's
 * invalid-handle code (QM_TB_ERR_BAD_HANDLE, QM_TCP_ERR_BAD_SERVER,
 * QM_TCP_ERR_BAD_CONNECTION, QM_FTP_ERR_BAD_HANDLE) and changes nothing.
 * The port, UDP and plain TCP functions keep no table: their handle goes to
 * the system as it is, and the system's failure is the result. A closed
 * handle's number may be given to a later open, as the system reuses it.
 *
 * Handles stay int in the 64-bit DLL too. A Windows socket (SOCKET) and a
 * port's HANDLE are pointer-sized there, but they are kernel handles, which
 * 64-bit Windows keeps 32 bits wide so that 32-bit and 64-bit processes can
 * share them: only the low 32 bits are significant, and a 32-bit value is
 * widened by sign extension. The library returns those 32 bits and widens
 * an int it is given that way; a host may hand one of its handles to the
 * system the same way ((SOCKET)(INT_PTR)handle). On Linux a handle is a
 * file descriptor, an int already.
 *
 * Output buffers belong to the caller and carry no size: each function
 * states how many bytes it may write, and never writes more. Buffers that
 * receive an address need 16 bytes (dotted IPv4 text and its terminator).
 * Unless a function says otherwise, an output is written only on success.
 * The library never allocates memory that the caller must free; the texts
 * of tenpt_1106, tdypt_1106 and tjm2_1106 belong to the library.
 *
 * Texts are zero-terminated 8-bit strings in the process's ANSI code page,
 * which on the systems served is GB2312 (code page 936); the library's own
 * texts are GB2312. Data arguments with a length are bytes, any value.
 *
 * Host arguments (a local address, a server, a peer) are a host name or a
 * dotted IPv4 address; the first IPv4 address of the name is used. A null
 * host is refused like a name that does not resolve. Ports are ints of
 * which the low 16 bits are used; the TB_, TS_ and TC_ opens refuse ports
 * above 32767 (QM_TB_ERR_PORT_OUT_OF_RANGE, QM_TCP_ERR_PORT_OUT_OF_RANGE),
 * and TB_OpenSocket also negative ones.
 * Time-outs and waits are in milliseconds unless the argument name ends in
 * _us (microseconds).
 *
 * Failures are reported through the result only. No function throws, shows
 * a window, writes to the console or logs errors; the datagram channels
 * keep a trace log only when it is switched on (TB_OpenSocket).
 *
 * Version: quelmarn_version.h, included below, gives the version of the
 * library this header belongs to (QUELMARN_VERSION_MAJOR, _MINOR, _PATCH,
 * _STRING and _NUMBER); CHANGELOG.md says what each version changed.
 *
 * Calling conventions (32-bit Windows): every function is __stdcall except
 * GB2312ToUTF_8, which is __cdecl. The DLL exports the plain names with the
 * ordinals of src/frame/quelmarn.def (1 to 70, alphabetical, for the
 * original library's functions; 79 and 80 for GB18030ToUTF_8 and
 * UTF_8ToGB18030), except
 * GetLocalIP, which is exported only under the name MSVC gives it in C++,
 * "?GetLocalIP@@YGHPAD@Z" (see its declaration). 64-bit Windows (x64) has
 * one calling convention, which QM_CALL and QM_CDECL both name there: the
 * x64 DLL exports every function under its plain name with the same
 * ordinals, and GetLocalIP also under "?GetLocalIP@@YAHPEAD@Z", at the
 * same ordinal. On Linux the functions have the C calling convention and
 * plain names, and nothing else is exported.
 *
 * ==== 2. Threads ====
 *
 * Every function runs in the caller's thread and returns when its work is
 * done, except the file transfers (TB_StartSend, TB_StartRev, FTP_DownLoad,
 * FTP_UpLoad), which hand the work to a worker thread and return at once.
 *
 * Rules for the caller:
 *  - One datagram channel, one TCP client connection and one FTP session
 *    must not be used from two threads at once. While a channel's or a
 *    session's file transfer runs, only the status query and the halt
 *    (TB_QueryStatus, TB_Halt; FTP_QueryStatus, FTP_Halt) and the close
 *    (TB_CloseSocket, FTP_CloseConnect, which halt first) may be called on
 *    it, from any thread; every other start or exchange returns the busy
 *    state, and an FTP command on that session is not allowed.
 *  - A datagram send (TB_SendShortMsg) waits for the acknowledgement of the
 *    reader on the other side (TB_ReadShortMsg): both ends in one process
 *    need two threads.
 *  - The functions of one TCP server may be called from several threads:
 *    the library serialises its calls on the server, but no call holds the
 *    server while it waits on a socket, so reads of different connections
 *    wait side by side, and its accept and detection threads work beside
 *    them (a host that reads in a tight loop keeps out neither). A
 *    connection's data should be read by one thread, or the bytes of one
 *    message may go to two readers.
 *  - Different channels, servers, connections and sessions may be used
 *    from different threads at the same time.
 *  - Functions without a session (UDP, plain TCP, the ports, Ping, the
 *    ciphers, the conversions, the host queries, the text functions) keep
 *    no state and may run on any number of threads at once; calls on one
 *    socket or port handle are not serialised (a UDP socket may be read on
 *    one thread while another writes to it).
 *
 * The library's own threads; each is started by a call of the host:
 *  - Drain thread, one per datagram channel (from its first exchange to
 *    its close): reads the socket between exchanges, from the end of each
 *    TB_SendShortMsg and TB_ReadShortMsg to the channel's next exchange or
 *    start, which takes the socket back at once. Late copies,
 *    acknowledgements and messages of senders of the original kind are
 *    dropped, as such senders expect; a message of a sender of this
 *    library that passes its checksum test is kept for the next
 *    TB_ReadShortMsg, and a copy of one already delivered is acknowledged
 *    again (see TB_ReadShortMsg and docs/datagram-messages.md).
 *  - File worker, one per datagram transfer: started by TB_StartSend or
 *    TB_StartRev; ends at the transfer's final state, or when TB_Halt or
 *    TB_CloseSocket halts it (they wait for it to end).
 *  - Accept thread and detection thread, one each per TCP server: started
 *    by TS_StartAccept; the first accepts connections as they arrive, the
 *    second pings all peers at once, 100 ms after each round, and drops the
 *    silent ones (TS_OpenTcpServer); both end within about a second of
 *    TS_CloseTcpServer.
 *  - Link detection, one per TCP client connection: started by
 *    TC_StartDect; pings the server every 100 ms and closes a silent link;
 *    ends when the link is closed (by it, a failure or TC_CloseConn).
 *  - Probe drain (Linux only), one for the process while TS_ and TC_
 *    connections exist: takes a stream's data off its socket as each link
 *    probe arrives and keeps it (up to 256 KiB per connection) for the
 *    host's next reads (TS_OpenTcpServer).
 *  - FTP worker, one per transfer: started by FTP_DownLoad or FTP_UpLoad;
 *    ends at the transfer's end, or when FTP_Halt or FTP_CloseConnect halts
 *    it (they wait for it to end).
 *
 * The closes that do not wait (TS_CloseTcpServer, TC_CloseConn) leave the
 * record to the thread until it ends; nothing of a closed server or
 * connection is touched by it afterwards. Unloading the library while a
 * thread runs is not allowed: close everything first.
 *
 * ==== 3. Platforms ====
 *
 * Linux (libquelmarn.so.1):
 *  - The ANSI code page of the conversions is always code page 936 (GB2312
 *    and its extension, from the library's own tables), whatever the
 *    locale.
 *  - Starting and releasing the socket library does nothing; socket errors
 *    are reported with the Windows Sockets numbers (family wsa), so that
 *    results are the same on both systems.
 *  - Serial and parallel ports are device paths (/dev/ttyS0, /dev/ttyUSB0,
 *    a pseudo-terminal /dev/pts/N, /dev/lp0). An open takes an exclusive
 *    lock on the device, so a second open through this library fails, and
 *    a terminal is put in raw byte mode.
 *  - Ping needs the right to send ICMP echo (root, CAP_NET_RAW, or the
 *    process's group inside net.ipv4.ping_group_range; see Ping). Without
 *    it, Ping returns 0 for every host, and the TCP server's and client's
 *    liveness threads watch each connection with TCP keep-alive instead
 *    (see TS_OpenTcpServer).
 *  - Socket waits are timed to the microsecond (ppoll); on Windows, as its
 *    select times them.
 *  - The host name resolves as /etc/hosts and the name service say: on
 *    Debian often to 127.0.1.1. GetLocalIP gives that address, and the FTP
 *    client announces it for its data connections.
 *  - The datagram trace switch is read from the file that the environment
 *    variable QUELMARN_WIN_INI names (default /etc/quelmarn/win.ini); the
 *    trace files go where TB_OpenSocket says.
 *  - GetLocalSerialID asks /dev/sdX or /dev/hdX through the SCSI generic or
 *    IDE identity ioctls: it needs read access to the device, and for the
 *    ATA pass-through usually root (CAP_SYS_RAWIO).
 *
 * The DLL under wine (quelmarn.dll, 32-bit under wine, 64-bit under wine64):
 *  - GB2312 conversion uses the process's ANSI code page: run the host in a
 *    Chinese locale (LANG=zh_CN.GB2312) so that it is 936, whose tables the
 *    library carries; under another code page the system's conversions of
 *    that code page are used.
 *  - wine resolves the machine's own name to its network address, not to
 *    loopback: GetLocalIP and the FTP client's data connections use that
 *    address.
 *  - Sockets live in the wineserver of the prefix; a host in a network
 *    namespace needs a wineserver started in that namespace.
 *  - COMn and LPTn are wine's dosdevices links to Linux devices; the serial
 *    and parallel rules of Linux apply to the device behind them.
 *  - Ping's raw socket, and wine's echo service behind it, need the ICMP
 *    rights described for Linux, for the wine server; without them Ping
 *    gives 0 and liveness is by keep-alive, which wine hands to Linux in
 *    whole seconds with Linux's nine probes: a vanished peer is dropped
 *    about 10 s after it was last heard.
 *
 * Windows (quelmarn.dll):
 *  - Ping uses a raw ICMP socket where the process may open one (an
 *    administrator's), else the system's echo service (iphlpapi's
 *    IcmpSendEcho2), which needs no rights, with the same result and
 *    waits; the TCP server's and client's liveness use the same path.
 */
#ifndef QUELMARN_H_
#define QUELMARN_H_

/* QUELMARN_VERSION_MAJOR, _MINOR, _PATCH, _STRING and _NUMBER. */
#include "quelmarn_version.h"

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

/* Name under which GetLocalIP is exported on Windows, for GetProcAddress:
 * the name MSVC gives it in C++ (the x64 DLL also has the plain name). */
#if defined(_WIN64)
#define QM_GETLOCALIP_EXPORT_NAME "?GetLocalIP@@YAHPEAD@Z"
#else
#define QM_GETLOCALIP_EXPORT_NAME "?GetLocalIP@@YGHPAD@Z"
#endif

/* ==== 4. Result codes ==== */

/* BEGIN CODES: generated by api/generate.py from api/codes.tsv; edit the table. */
/* One enum per family of codes; the values are those the functions
 * return. docs/codes.md lists them with their Chinese texts. */

/* tb: Datagram channels: result codes and exchange states (texts: TB_GetErrMsg). */
enum qm_tb_code {
  QM_TB_ERR_PEER_UNREACHABLE           = -62, /* TB_SendShortMsg, TB_StartSend: the peer host does not resolve to an IPv4 address. */
  QM_TB_ERR_BAD_LOCAL_ADDRESS          = -61, /* TB_OpenSocket: the local host does not resolve to an IPv4 address. */
  QM_TB_ERR_BAD_ADDRESS                = -60, /* Invalid address (text only: no export returns it). */
  QM_TB_ERR_DATA_PACKET_EMPTY          = -57, /* Data packet empty (text only: no export returns it). */
  QM_TB_ERR_DATA_NUMBER_MISMATCH       = -56, /* Data packet number mismatch (text only: no export returns it). */
  QM_TB_ERR_DATA_PORT_MISMATCH         = -54, /* Data packet port mismatch (text only: no export returns it). */
  QM_TB_ERR_DATA_ADDRESS_MISMATCH      = -53, /* Data packet address mismatch (text only: no export returns it). */
  QM_TB_ERR_DATA_KIND_MISMATCH         = -52, /* Data packet kind mismatch (text only: no export returns it). */
  QM_TB_ERR_DATA_CHECKSUM_FAILED       = -51, /* Received data packet failed its checksum (text only: no export returns it). */
  QM_TB_ERR_ACK_EMPTY                  = -47, /* Acknowledgement empty (text only: no export returns it). */
  QM_TB_ERR_ACK_NUMBER_MISMATCH        = -46, /* Acknowledgement number mismatch (text only: no export returns it). */
  QM_TB_ERR_ACK_PORT_MISMATCH          = -44, /* Acknowledgement port mismatch (text only: no export returns it). */
  QM_TB_ERR_ACK_ADDRESS_MISMATCH       = -43, /* Acknowledgement address mismatch (text only: no export returns it). */
  QM_TB_ERR_ACK_KIND_MISMATCH          = -42, /* Acknowledgement kind mismatch (text only: no export returns it). */
  QM_TB_ERR_PEER_CHECKSUM_FAILED       = -41, /* The peer answered that our packet failed its checksum test (TB_SendShortMsg; a file sender's final state). */
  QM_TB_ERR_PORT_OUT_OF_RANGE          = -35, /* TB_OpenSocket: the local port is above 32767. */
  QM_TB_ERR_SOCKET_CLOSE_FAILED        = -34, /* Socket close failed (text only: no export returns it). */
  QM_TB_ERR_SOCKET_WRITE_FAILED        = -33, /* Socket write failed (text only: no export returns it). */
  QM_TB_ERR_SOCKET_READ_FAILED         = -32, /* Socket read failed (text only: no export returns it). */
  QM_TB_ERR_SOCKET_OPEN_FAILED         = -31, /* TB_OpenSocket: the UDP socket cannot be created or bound (address not local, or port taken). */
  QM_TB_ERR_BAD_HANDLE                 = -25, /* No open channel has this socket handle; nothing was done. */
  QM_TB_ERR_UNREAD_DATA                = -24, /* Data received as a string not yet read (text only: no export returns it). */
  QM_TB_ERR_PORT_BUSY                  = -23, /* Port busy (text only: no export returns it). */
  QM_TB_ERR_ALREADY_OPEN               = -22, /* TB_OpenSocket: a channel on this local host text (ignoring case) and port is open already. */
  QM_TB_ERR_LIBRARY_IN_USE             = -21, /* Library in use (text only: no export returns it). */
  QM_TB_ERR_FILE_TOO_LARGE             = -15, /* TB_StartSend: the size is above 2147483647 bytes; or a sender's final state: the file needs more than 65535 blocks at the channel's packet size (a block number has 16 bits) and its receiver did not offer numbers that wrap; no block was sent. */
  QM_TB_ERR_PATH_TOO_LONG              = -14, /* TB_StartSend, TB_StartRev: the file path has 1024 characters or more. */
  QM_TB_ERR_BAD_PACKET_SIZE            = -13, /* TB_OpenSocket: the packet size is above 8000, or 0 or less. */
  QM_TB_ERR_FILE_EMPTY                 = -12, /* TB_StartSend: the file is empty or its size is unknown. */
  QM_TB_ERR_MESSAGE_TOO_LONG           = -11, /* TB_SendShortMsg: the length is negative or above the channel's packet size; nothing was sent. */
  QM_TB_ERR_FILE_WRITE_FAILED          = -5, /* A file receiver's final state: a block could not be written (the file is deleted). */
  QM_TB_ERR_FILE_READ_FAILED           = -4, /* A file sender's final state: a block could not be read whole (the file shrank). */
  QM_TB_ERR_FILE_SEEK_FAILED           = -3, /* TB_StartSend: the file's end cannot be sought. */
  QM_TB_ERR_FILE_CLOSE_FAILED          = -2, /* TB_StartSend: the file cannot be closed after measuring it. */
  QM_TB_ERR_FILE_OPEN_FAILED           = -1, /* TB_StartSend: the file cannot be opened; a final state: the sender cannot open or the receiver cannot create the file. */
  QM_TB_STATE_IDLE                     = 70, /* State: idle, no exchange (also after a read that found no message, and after a final state was reported). */
  QM_TB_STATE_TRANSFERRING             = 71, /* State: a send is running, or a reception has begun; busy (returned by a start or exchange on a busy channel). */
  QM_TB_STATE_SEND_FAILED              = 72, /* A packet, or the acknowledgement of a received one, could not be sent; TB_StartSend: no worker thread could be started. */
  QM_TB_STATE_RECEIVE_FAILED           = 73, /* TB_StartRev: the worker thread could not be started. */
  QM_TB_STATE_TIMED_OUT                = 74, /* No acknowledgement within the attempts and time-out, or a receiver got no packet within the time-out. */
  QM_TB_STATE_HALTED                   = 75, /* The transfer was halted, by this side or by the peer (a terminate reply). */
  QM_TB_STATE_RECEIVE_BUFFER_TOO_SMALL = 76, /* The peer answered 76 (its receive buffer too small); the send failed. */
  QM_TB_STATE_SEND_BUFFER_TOO_SMALL    = 77, /* Send buffer too small (text only: no export returns it). */
  QM_TB_STATE_SUCCEEDED                = 78, /* State: the exchange ended successfully (message acknowledged or delivered, file complete). */
  QM_TB_STATE_READY                    = 79, /* State: a read or a reception waits for its first packet; busy (returned by a start or exchange). */
  QM_TB_STATE_CHECKSUM_FAILED          = 121, /* A received message or block failed its checksum test; the sender was told. */
  QM_TB_STATE_LENGTH_WRONG             = 122  /* A received packet's length disagreed (unchecksummed text form), or a file description or block did not fit. */
};

/* tcp: TCP message server and client (texts: TCP_GetErrMsg). */
enum qm_tcp_code {
  QM_TCP_ERR_LOCAL_UNREACHABLE  = -16, /* TS_OpenTcpServer: the local host does not resolve to an IPv4 address. */
  QM_TCP_ERR_BAD_LOCAL_ADDRESS  = -17, /* Invalid local address (text only: no export returns it). */
  QM_TCP_ERR_SERVER_UNREACHABLE = -18, /* TC_ConnToServer: the server host does not resolve to an IPv4 address. */
  QM_TCP_ERR_SOCKET             = -32, /* Socket error (text only: no export returns it). */
  QM_TCP_ERR_SOCKET_OPEN_FAILED = -33, /* TS_OpenTcpServer, TC_ConnToServer: the socket cannot be created. */
  QM_TCP_ERR_PORT_IN_USE        = -34, /* TS_OpenTcpServer: a server on this local host text (ignoring case) and port is open already. */
  QM_TCP_ERR_BIND_FAILED        = -35, /* TS_OpenTcpServer: the socket cannot be bound (address not local, or port taken). */
  QM_TCP_ERR_CONNECTION_BROKEN  = -36, /* The connection is broken: the peer closed it or a send or receive failed; it was closed and removed. */
  QM_TCP_ERR_RECEIVE_FAILED     = -37, /* Receive failed (text only: no export returns it). */
  QM_TCP_ERR_SEND_FAILED        = -38, /* TS_SendMsg: the data send took no bytes (e.g. length 0); the probe byte went out. */
  QM_TCP_ERR_LISTEN_FAILED      = -39, /* TS_OpenTcpServer: the socket cannot listen. */
  QM_TCP_ERR_CONNECT_FAILED     = -40, /* TC_ConnToServer: the connection was refused or failed, or its probe byte could not be sent. */
  QM_TCP_ERR_BAD_SERVER         = -48, /* No open server has this listening handle; nothing was done. */
  QM_TCP_ERR_BAD_CONNECTION     = -49, /* No connection has this handle (on that server; or the link was closed); nothing was done. */
  QM_TCP_ERR_PORT_OUT_OF_RANGE  = -81  /* TS_OpenTcpServer, TC_ConnToServer: the port is above 32767. */
};

/* ftp: FTP client: the library's codes, minus the server's reply code, and transfer states (texts: FTP_GetErrMsg). */
enum qm_ftp_code {
  QM_FTP_REPLY_553                = -553, /* The server answered 553: file name not allowed. */
  QM_FTP_REPLY_552                = -552, /* The server answered 552: storage allocation exceeded. */
  QM_FTP_REPLY_551                = -551, /* The server answered 551: page type unknown. */
  QM_FTP_REPLY_550                = -550, /* The server answered 550: the file or directory does not exist or is not accessible. */
  QM_FTP_REPLY_532                = -532, /* The server answered 532: storing files needs an account. */
  QM_FTP_REPLY_530                = -530, /* The server answered 530: not logged in (login refused). */
  QM_FTP_REPLY_504                = -504, /* The server answered 504: command not implemented for that parameter. */
  QM_FTP_REPLY_503                = -503, /* The server answered 503: bad sequence of commands. */
  QM_FTP_REPLY_502                = -502, /* The server answered 502: command not implemented. */
  QM_FTP_REPLY_501                = -501, /* The server answered 501: syntax error in parameters or arguments. */
  QM_FTP_REPLY_500                = -500, /* The server answered 500 (syntax error, command unknown), or the library refused an argument with CR or LF or too long for a command line; nothing was sent. */
  QM_FTP_REPLY_452                = -452, /* The server answered 452: insufficient storage, file unavailable. */
  QM_FTP_REPLY_451                = -451, /* The server answered 451: local error in processing. */
  QM_FTP_REPLY_426                = -426, /* The server answered 426: connection closed, transfer aborted. */
  QM_FTP_REPLY_425                = -425, /* The server answered 425: cannot open the data connection. */
  QM_FTP_REPLY_421                = -421, /* The server answered 421: service not available, control connection closing. */
  QM_FTP_REPLY_350                = -350, /* The server answered 350 (pending further information) where another code was required. */
  QM_FTP_REPLY_332                = -332, /* The server answered 332 (an account is needed for login) where another code was required. */
  QM_FTP_REPLY_331                = -331, /* The server answered 331 (user name accepted, password needed) where another code was required. */
  QM_FTP_REPLY_257                = -257, /* The server answered 257 (path created or current) where another code was required. */
  QM_FTP_REPLY_250                = -250, /* The server answered 250 (file action done) where another code was required. */
  QM_FTP_REPLY_230                = -230, /* The server answered 230 (logged in) where another code was required, e.g. at USER: the login expects 331 first. */
  QM_FTP_REPLY_227                = -227, /* The server answered 227 (entering passive mode) where another code was required. */
  QM_FTP_REPLY_226                = -226, /* The server answered 226 (transfer complete) where another code was required. */
  QM_FTP_REPLY_225                = -225, /* The server answered 225 where another code was required. */
  QM_FTP_REPLY_221                = -221, /* The server answered 221 (closing the control connection) where another code was required. */
  QM_FTP_REPLY_220                = -220, /* The server answered 220 (service ready) where another code was required. */
  QM_FTP_REPLY_213                = -213, /* The server answered 213 (file status) where another code was required. */
  QM_FTP_REPLY_211                = -211, /* The server answered 211 (system status) where another code was required. */
  QM_FTP_REPLY_202                = -202, /* The server answered 202 (command not implemented, superfluous). */
  QM_FTP_REPLY_200                = -200, /* The server answered 200 (command okay) where another code was required, e.g. to CDUP, which needs 250. */
  QM_FTP_REPLY_150                = -150, /* The server answered 150 (opening the data connection) and its completion reply did not follow in time. */
  QM_FTP_REPLY_125                = -125, /* The server answered 125 (data connection open, transfer starting) where another code was required. */
  QM_FTP_ERR_NOTHING_TO_SEND      = -38, /* The data to send is empty (text only: no export returns it). */
  QM_FTP_ERR_NO_REPLY             = -37, /* No whole reply within its bounds (30 s to begin, 10 s and 64 KiB to end), or the server closed the control connection (also mid-transfer); FTP_DownLoad: the remote file's size is 0 or unknown. */
  QM_FTP_ERR_BAD_HANDLE           = -36, /* No open session has this handle; nothing was done. */
  QM_FTP_ERR_BAD_PASSWORD         = -33, /* Wrong password (text only: no export returns it; a refused login is -530). */
  QM_FTP_ERR_BAD_USER             = -32, /* Wrong user name (text only: no export returns it). */
  QM_FTP_ERR_HOST_UNREACHABLE     = -27, /* FTP_ConnectToServer: the host does not resolve to an IPv4 address. */
  QM_FTP_ERR_LISTEN_FAILED        = -26, /* The data listener cannot listen, or the server opened no data connection for a download or upload within 30 s. */
  QM_FTP_ERR_BIND_FAILED          = -25, /* The data listener cannot be bound to the local address and its port. */
  QM_FTP_ERR_SOCKET_ALREADY_OPEN  = -24, /* Socket already open (text only: no export returns it). */
  QM_FTP_ERR_ACCEPT_FAILED        = -23, /* FTP_GetList: the server opened no data connection within 30 s. */
  QM_FTP_ERR_SEND_FAILED          = -22, /* A command line, or an upload's data, could not be sent (connection lost). */
  QM_FTP_ERR_CONNECT_FAILED       = -21, /* FTP_ConnectToServer, FTP_ConnectToServerEx: the connection to the server's port could not be made; FTP_ConnectToServerEx also for a port outside 1 to 65535, and a passive data connection that cannot be made. */
  QM_FTP_ERR_SOCKET_WRITE_FAILED  = -20, /* Socket write failed (text only: no export returns it). */
  QM_FTP_ERR_SOCKET_CLOSE_FAILED  = -19, /* Socket close failed (text only: no export returns it). */
  QM_FTP_ERR_SOCKET_CREATE_FAILED = -18, /* The control socket or a data listener cannot be created. */
  QM_FTP_ERR_NO_SOCKET_LIBRARY    = -17, /* FTP_ConnectToServer: the socket library cannot be started. */
  QM_FTP_ERR_FILE_WRITE_FAILED    = -5, /* A download's final state: the local file cannot be created or written. */
  QM_FTP_ERR_FILE_READ_FAILED     = -4, /* An upload's final state: the local file could not be read in full. */
  QM_FTP_ERR_FILE_SEEK_FAILED     = -3, /* The local file cannot be positioned (size measured, or read on). */
  QM_FTP_ERR_FILE_CLOSE_FAILED    = -2, /* FTP_UpLoad: the local file cannot be closed after measuring it. */
  QM_FTP_ERR_FILE_OPEN_FAILED     = -1, /* FTP_UpLoad: the local file cannot be opened; FTP_GetList: the listing's data connection broke. */
  QM_FTP_ERR_NOT_A_REPLY          = 0, /* A reply did not begin with a number (or PORT got no reply); FTP_UpLoad: the local file is empty. */
  QM_FTP_STATE_IDLE               = 113, /* State: no transfer, or the last one was reported or halted. */
  QM_FTP_STATE_TRANSFERRING       = 114, /* State: data is moving; busy (returned by a start while a transfer runs). */
  QM_FTP_STATE_CONNECTED          = 115, /* State text only: never set by a transfer. */
  QM_FTP_STATE_FAILED             = 116, /* State: the data connection ended or broke before the announced size, or brought more (a failed download's file is removed); also FTP_DownLoad, FTP_UpLoad: no worker thread could be started. */
  QM_FTP_STATE_HALTED             = 117, /* State: the worker saw the halt request (visible while FTP_Halt runs). */
  QM_FTP_STATE_SUCCEEDED          = 118, /* State: every announced byte was transferred (set once the last is in; a completion reply other than 226 still turns it into minus that code). */
  QM_FTP_STATE_REQUESTING         = 120  /* State: a download is setting up its data connection; busy (returned by a start). */
};

/* resolve: Host lookup codes passed through unchanged. */
enum qm_resolve_code {
  QM_RESOLVE_ERR_NULL_HOST     = -11, /* The host argument is a null pointer. */
  QM_RESOLVE_ERR_LOOKUP_FAILED = -12, /* The host name lookup failed: no such host, or no name service. */
  QM_RESOLVE_ERR_NO_ADDRESS    = -13, /* The host name has no IPv4 address. */
  QM_RESOLVE_ERR_FORMAT_FAILED = -14  /* The address could not be written as dotted text. */
};

/* udp_open: OpenUdpSocket. */
enum qm_udp_open_code {
  QM_UDP_OPEN_ERR_PORT_ZERO   = -1, /* OpenUdpSocket: the port's low 16 bits are 0. */
  QM_UDP_OPEN_ERR_NO_SOCKET   = -2, /* OpenUdpSocket: the socket cannot be created. */
  QM_UDP_OPEN_ERR_BIND_FAILED = -3  /* OpenUdpSocket: the socket cannot be bound (address not local, or port taken). */
};

/* udp_write: WriteUdpSocket. */
enum qm_udp_write_code {
  QM_UDP_WRITE_ERR_PORT_ZERO   = -1, /* WriteUdpSocket: the port's low 16 bits are 0; nothing was sent. */
  QM_UDP_WRITE_ERR_BAD_LENGTH  = -2, /* WriteUdpSocket: the length is 0 or negative; nothing was sent. */
  QM_UDP_WRITE_ERR_SEND_FAILED = -4, /* WriteUdpSocket: the send failed or sent nothing (e.g. a datagram too large, no route, bad handle). */
  QM_UDP_WRITE_ERR_SENT_LARGE  = -9  /* WriteUdpSocket: more than 10000 bytes went out in one datagram (it was sent). */
};

/* udp_read: ReadUdpSocket. */
enum qm_udp_read_code {
  QM_UDP_READ_ERR_NOT_SOCKET = -1  /* ReadUdpSocket: the handle is not a socket (closed or never opened). */
};

/* udp_close: CloseUdpSocket. */
enum qm_udp_close_code {
  QM_UDP_CLOSE_ERR_FAILED = -1  /* CloseUdpSocket: the close failed (e.g. not a socket). */
};

/* plain_connect: ConnectToServer. */
enum qm_plain_connect_code {
  QM_PLAIN_CONNECT_ERR_NO_SOCKET = -1, /* ConnectToServer: the socket cannot be created. */
  QM_PLAIN_CONNECT_ERR_FAILED    = -2  /* ConnectToServer: the connection was refused or failed. */
};

/* plain_write: WriteTcpClient. */
enum qm_plain_write_code {
  QM_PLAIN_WRITE_ERR_BAD_LENGTH = -1, /* WriteTcpClient: the length is 0 or less, or above 8192; nothing was sent. */
  QM_PLAIN_WRITE_ERR_FAILED     = -2  /* WriteTcpClient: handle 0, or the send failed or timed out. */
};

/* plain_read: ReadTcpClient. */
enum qm_plain_read_code {
  QM_PLAIN_READ_ERR_PEER_CLOSED = -1, /* ReadTcpClient: the peer closed the connection. */
  QM_PLAIN_READ_ERR_FAILED      = -2  /* ReadTcpClient: the receive failed. */
};

/* plain_close: CloseTcpSocket. */
enum qm_plain_close_code {
  QM_PLAIN_CLOSE_ERR_FAILED = -1  /* CloseTcpSocket: the close failed (e.g. not a socket). */
};

/* serial: Serial port. */
enum qm_serial_code {
  QM_SERIAL_ERR_FAILED           = -1, /* OpenComm, OpenCommEx: the port cannot be opened or set up (for OpenCommEx also a setting the device refuses); ReadComm, CloseComm: handle 0; WriteComm: handle 0, negative count, or failed write. */
  QM_SERIAL_ERR_READ_FAILED      = -2, /* ReadComm, ReadCommEx: the read failed (e.g. a handle that is not an open port). */
  QM_SERIAL_ERR_ARGUMENT         = -3, /* ListComm, OpenCommEx, ReadCommEx: an argument is out of its range (a setting, a size, a time-out); nothing was opened or read. */
  QM_SERIAL_ERR_TIMEOUT          = -4, /* ReadCommEx: no byte arrived within the time-out. */
  QM_SERIAL_ERR_GONE             = -5, /* ReadCommEx: the device has gone (an unplugged USB adapter, a hung-up line); close the handle and open the port again once it is back. */
  QM_SERIAL_ERR_BUFFER_TOO_SMALL = -6  /* ListComm: the list does not fit in the buffer (call with a null buffer for its length); nothing was written but a zero byte. */
};

/* parallel: Parallel port. */
enum qm_parallel_code {
  QM_PARALLEL_ERR_FAILED = -1  /* OpenLpt: the port cannot be opened or set up; WriteLpt: no byte moved; CloseLpt: handle 0. */
};

/* disk: Disk serial number. */
enum qm_disk_code {
  QM_DISK_OTHER_PLATFORM      = 0, /* GetLocalSerialID: the platform offers no means to ask the drive; nothing was done. */
  QM_DISK_ERR_OPEN_FAILED     = -1, /* GetLocalSerialID: no such drive, or its device cannot be opened (e.g. no rights). */
  QM_DISK_ERR_NO_SMART        = -2, /* GetLocalSerialID: the drive's SMART version request failed (no SMART interface). */
  QM_DISK_ERR_NO_IDENTIFY     = -3, /* GetLocalSerialID: the drive does not support IDENTIFY DEVICE. */
  QM_DISK_ERR_REFUSED         = -4, /* GetLocalSerialID: the drive was refused by its capability bit; no IDENTIFY was sent. */
  QM_DISK_ERR_IDENTIFY_FAILED = -5, /* GetLocalSerialID: the IDENTIFY DEVICE request failed. */
  QM_DISK_ERR_WIN32S          = -9  /* GetLocalSerialID: the platform is Win32s. */
};

/* local_ip: Local IPv4 addresses. */
enum qm_local_ip_code {
  QM_LOCAL_IP_ERR_NO_HOST_NAME = -1, /* GetLocalIP, GetLocalIPAddress: the local host name cannot be read (on Windows: socket library not started). */
  QM_LOCAL_IP_ERR_NOT_RESOLVED = -2  /* GetLocalIP, GetLocalIPAddress: the local host name has no IPv4 address. */
};

/* local_mac: Network adapter addresses. */
enum qm_local_mac_code {
  QM_LOCAL_MAC_ERR_ENUMERATE_FAILED = -1, /* GetLocalMac: the adapters cannot be listed. */
  QM_LOCAL_MAC_ERR_ADAPTER_FAILED   = -2  /* GetLocalMac: one adapter did not answer its reset or status request; nothing was written. */
};

/* wsa: Minus a Windows Sockets error code, as TS_ReadMsg, TC_SendMsg and TC_ReadMsg pass it on. */
enum qm_wsa_code {
  QM_WSA_ERR_EINTR           = -10004, /* Minus the socket error WSAEINTR (10004): the call was interrupted. */
  QM_WSA_ERR_EBADF           = -10009, /* Minus the socket error WSAEBADF (10009): bad file handle. */
  QM_WSA_ERR_EACCES          = -10013, /* Minus the socket error WSAEACCES (10013): permission denied. */
  QM_WSA_ERR_EFAULT          = -10014, /* Minus the socket error WSAEFAULT (10014): a bad address was passed. */
  QM_WSA_ERR_EINVAL          = -10022, /* Minus the socket error WSAEINVAL (10022): invalid argument. */
  QM_WSA_ERR_EMFILE          = -10024, /* Minus the socket error WSAEMFILE (10024): too many open sockets or files. */
  QM_WSA_ERR_EWOULDBLOCK     = -10035, /* Minus the socket error WSAEWOULDBLOCK (10035): the operation would block. */
  QM_WSA_ERR_EINPROGRESS     = -10036, /* Minus the socket error WSAEINPROGRESS (10036): an operation is in progress. */
  QM_WSA_ERR_EALREADY        = -10037, /* Minus the socket error WSAEALREADY (10037): an operation is already in progress. */
  QM_WSA_ERR_ENOTSOCK        = -10038, /* Minus the socket error WSAENOTSOCK (10038): the handle is not a socket. */
  QM_WSA_ERR_EMSGSIZE        = -10040, /* Minus the socket error WSAEMSGSIZE (10040): the message is too long. */
  QM_WSA_ERR_EPROTONOSUPPORT = -10043, /* Minus the socket error WSAEPROTONOSUPPORT (10043): the protocol is not supported. */
  QM_WSA_ERR_EOPNOTSUPP      = -10045, /* Minus the socket error WSAEOPNOTSUPP (10045): the operation is not supported. */
  QM_WSA_ERR_EAFNOSUPPORT    = -10047, /* Minus the socket error WSAEAFNOSUPPORT (10047): the address family is not supported. */
  QM_WSA_ERR_EADDRINUSE      = -10048, /* Minus the socket error WSAEADDRINUSE (10048): the address is in use. */
  QM_WSA_ERR_EADDRNOTAVAIL   = -10049, /* Minus the socket error WSAEADDRNOTAVAIL (10049): the address is not available on this machine. */
  QM_WSA_ERR_ENETDOWN        = -10050, /* Minus the socket error WSAENETDOWN (10050): the network is down. */
  QM_WSA_ERR_ENETUNREACH     = -10051, /* Minus the socket error WSAENETUNREACH (10051): the network is unreachable. */
  QM_WSA_ERR_ECONNABORTED    = -10053, /* Minus the socket error WSAECONNABORTED (10053): the connection was aborted on this side. */
  QM_WSA_ERR_ECONNRESET      = -10054, /* Minus the socket error WSAECONNRESET (10054): the peer reset the connection. */
  QM_WSA_ERR_ENOBUFS         = -10055, /* Minus the socket error WSAENOBUFS (10055): no buffer space (or memory) available. */
  QM_WSA_ERR_EISCONN         = -10056, /* Minus the socket error WSAEISCONN (10056): the socket is already connected. */
  QM_WSA_ERR_ENOTCONN        = -10057, /* Minus the socket error WSAENOTCONN (10057): the socket is not connected. */
  QM_WSA_ERR_ESHUTDOWN       = -10058, /* Minus the socket error WSAESHUTDOWN (10058): the socket has been shut down. */
  QM_WSA_ERR_ETIMEDOUT       = -10060, /* Minus the socket error WSAETIMEDOUT (10060): the operation timed out. */
  QM_WSA_ERR_ECONNREFUSED    = -10061, /* Minus the socket error WSAECONNREFUSED (10061): the connection was refused. */
  QM_WSA_ERR_EHOSTUNREACH    = -10065, /* Minus the socket error WSAEHOSTUNREACH (10065): the host is unreachable. */
  QM_WSA_ERR_NOTINITIALISED  = -10093, /* Minus the socket error WSANOTINITIALISED (10093): the socket library was not started. */
  QM_WSA_ERR_SYSCALLFAILURE  = -10107  /* Minus the socket error WSASYSCALLFAILURE (10107): a system call failed for another reason. */
};

/* text: GB18030 and standard UTF-8 conversion. */
enum qm_text_code {
  QM_TEXT_ERR_OUTPUT_TOO_SMALL = -91, /* GB18030ToUTF_8, UTF_8ToGB18030: the converted text and its terminator do not fit in output_size bytes; output holds an empty text. A null output gives the size needed. */
  QM_TEXT_ERR_INVALID_INPUT    = -92, /* GB18030ToUTF_8, UTF_8ToGB18030: the input holds a byte sequence that is no character of its encoding, and on_invalid refuses it (QM_TEXT_REFUSE_INVALID); output holds an empty text. */
  QM_TEXT_ERR_BAD_ARGUMENT     = -93  /* GB18030ToUTF_8, UTF_8ToGB18030: a null input, a negative output_size, or an on_invalid other than QM_TEXT_REFUSE_INVALID and QM_TEXT_REPLACE_INVALID. */
};
/* END CODES */

#ifdef __cplusplus
extern "C" {
#endif

/* ==== 5. Functions ==== */

/* ---- Serial port (family serial) -------------------------------------
 * The handle is the system's handle of the port (Linux: a file
 * descriptor); 0 is never a valid handle. The library keeps no table.
 */

/* OpenComm: opens an existing serial device for reading and writing, not
 * shared.
 *   port_name   "COM1" ... on Windows ("COM10" and above are opened as
 *               "\\.\COM10", which the name may also be); a device path
 *               on Linux
 *   baud_rate   bits per second, set as given
 * Sets 8 data bits, no parity, one stop bit, binary mode, DTR and RTS
 * raised, 4096-byte driver queues, and the time-outs of ReadComm and
 * WriteComm below.
 * Returns the handle, or QM_SERIAL_ERR_FAILED (no such device, already
 * open, or a setting refused), with nothing left open.
 * Blocks: no. */
QM_API int QM_CALL OpenComm(const char *port_name, int baud_rate);

/* ReadComm: reads what arrives, up to 1024 bytes.
 *   buffer   1025 bytes: the data, then a zero byte, always written (at
 *            buffer[0] when nothing was read, also for handle 0)
 * Returns the count (0 to 1024), QM_SERIAL_ERR_FAILED for handle 0,
 * QM_SERIAL_ERR_READ_FAILED when the read fails (e.g. a closed handle).
 * Blocks: until 1024 bytes have come, more than 1 ms passes between two
 * bytes once one came, or 2050 ms in all (then 0). */
QM_API int QM_CALL ReadComm(int handle, char *buffer);

/* WriteComm: discards unsent output and unread input (bytes that arrived
 * and were not read are lost), then writes count bytes of data.
 * Returns the count written (0 for count 0), or QM_SERIAL_ERR_FAILED
 * (handle 0, a negative count, a failed write).
 * Blocks: until the bytes are out, at most twice the time they take on the
 * line (20000 / baud_rate ms a byte, rounded up, at least 1 ms) plus 5000
 * ms; at that bound it returns the count written so far. */
QM_API int QM_CALL WriteComm(int handle, const char *data, int count);

/* CloseComm: closes the port. Returns 1, or QM_SERIAL_ERR_FAILED for
 * handle 0. Blocks: no. */
QM_API int QM_CALL CloseComm(int handle);

/* Line settings of OpenCommEx: the values of the Windows DCB fields. */
enum qm_serial_parity {
  QM_PARITY_NONE = 0,
  QM_PARITY_ODD = 1,
  QM_PARITY_EVEN = 2,
  QM_PARITY_MARK = 3,
  QM_PARITY_SPACE = 4
};
enum qm_serial_stop_bits {
  QM_STOPBITS_1 = 0,
  QM_STOPBITS_1_5 = 1, /* 5 data bits only (Linux, as the UARTs do) */
  QM_STOPBITS_2 = 2    /* 6 to 8 data bits on Linux */
};
enum qm_serial_flow {
  QM_FLOW_NONE = 0,
  QM_FLOW_RTSCTS = 1, /* hardware handshake: CTS holds output, RTS signals room */
  QM_FLOW_XONXOFF = 2 /* software: XON (0x11) and XOFF (0x13) in both directions */
};

/* ListComm: the serial ports the system knows, one line each:
 *   NAME TAB STABLE TAB DESCRIPTION TAB IDS CR LF
 *   NAME          what OpenComm and OpenCommEx take: COM3 (Windows),
 *                 /dev/ttyUSB0 (Linux)
 *   STABLE        Linux: the /dev/serial/by-id link of the device, which
 *                 keeps its name across plugging and reboots; else empty
 *   DESCRIPTION   the device's name (Windows: its friendly name; Linux:
 *                 the USB maker and product, or the driver)
 *   IDS           USB vendor and product id, "0403:6001" (lower-case
 *                 hex), or empty when the port is not on USB
 * Windows lists the Ports device class (SetupAPI) and the COMn names of
 * the device namespace that no class lists (virtual ports, wine's
 * dosdevices); Linux lists the /sys/class/tty entries that have a device
 * behind them, leaving out 8250 slots without a UART.
 *   buffer   receives the lines and a zero byte; NULL asks for the length
 *   size     the buffer's size in bytes
 * Returns the length of the list (without the zero byte; 0: no ports),
 * also with a NULL buffer; QM_SERIAL_ERR_BUFFER_TOO_SMALL when the list
 * and its zero byte do not fit (only a zero byte is written, at buffer[0],
 * when size is 1 or more); QM_SERIAL_ERR_ARGUMENT for a negative size.
 * A port may come or go between two calls: leave the buffer some room.
 * Blocks: no (reads the system's device lists). */
QM_API int QM_CALL ListComm(char *buffer, int size);

/* OpenCommEx: OpenComm with the line's frame, flow control and the read
 * time-outs chosen by the host.
 *   port_name    as OpenComm
 *   baud_rate    above 0
 *   data_bits    5 to 8
 *   parity       QM_PARITY_*; parity is sent and received, and a byte
 *                with a parity error is delivered as it came
 *   stop_bits    QM_STOPBITS_*
 *   flow         QM_FLOW_*
 *   interval_ms  0 to 3600000: a read ends once more than this passes
 *                between two bytes (0: no such bound)
 *   total_ms     1 to 3600000: ReadComm's bound for its whole read
 * DTR is raised, and RTS too unless it carries the handshake. The driver
 * queues and write time-outs are those of OpenComm. Modbus RTU's default
 * line, 19200 8E1: OpenCommEx(name, 19200, 8, QM_PARITY_EVEN,
 * QM_STOPBITS_1, QM_FLOW_NONE, 2, 1000).
 * Returns a handle for ReadComm, ReadCommEx, WriteComm and CloseComm;
 * QM_SERIAL_ERR_ARGUMENT (nothing opened) or QM_SERIAL_ERR_FAILED (no
 * such device, already open, or a setting the device refuses), with
 * nothing left open.
 * Blocks: no. */
QM_API int QM_CALL OpenCommEx(const char *port_name, int baud_rate, int data_bits, int parity,
                              int stop_bits, int flow, int interval_ms, int total_ms);

/* ReadCommEx: reads up to size bytes, waiting at most timeout_ms.
 *   buffer       size bytes; only the bytes read are written (no zero
 *                byte: the data may hold zeros)
 *   size         1 to 1048576
 *   timeout_ms   0 to 3600000; 0 takes what has already arrived
 * The read also ends when the handle's interval passes between two bytes
 * (1 ms for a handle of OpenComm, interval_ms for one of OpenCommEx).
 * Returns the count read (1 to size; fewer at the time-out);
 * QM_SERIAL_ERR_TIMEOUT when no byte came; QM_SERIAL_ERR_GONE when the
 * device has gone (unplugged, or the line hung up: on Linux end of file
 * or EIO, on Windows the driver's failure after a removal), which a
 * silent line never gives; QM_SERIAL_ERR_FAILED for handle 0;
 * QM_SERIAL_ERR_ARGUMENT; QM_SERIAL_ERR_READ_FAILED for another failure.
 * A device that goes may take the bytes still queued with it.
 * Blocks: up to timeout_ms. */
QM_API int QM_CALL ReadCommEx(int handle, char *buffer, int size, int timeout_ms);

/* ---- Parallel port (family parallel) ---------------------------------
 * As the serial port: the system's handle, no table.
 */

/* OpenLpt: opens an existing device ("LPT1"; on Linux a device path), not
 * shared, sets the time-outs below and discards what was queued.
 * Returns the handle, or QM_PARALLEL_ERR_FAILED with nothing left open.
 * Blocks: no. */
QM_API int QM_CALL OpenLpt(const char *port_name);

/* ReadLpt: reads what arrives, up to 100 bytes.
 *   buffer   101 bytes: the data, then a zero byte, always written
 * Returns the count, 0 to 100. A failed read (also handle 0 or a closed
 * handle) is not told apart from one that found nothing: 0.
 * Blocks: until 100 bytes have come, more than 100 ms pass between two
 * bytes, or 350 ms in all. */
QM_API int QM_CALL ReadLpt(int handle, char *buffer);

/* WriteLpt: writes count bytes of data.
 * Returns the count written, or QM_PARALLEL_ERR_FAILED when no byte moved
 * (count 0 or negative, handle 0, a failed write).
 * Blocks: at most count + 2000 ms. */
QM_API int QM_CALL WriteLpt(int handle, const char *data, int count);

/* CloseLpt: closes the port. Returns 1, or QM_PARALLEL_ERR_FAILED for
 * handle 0. Blocks: no. */
QM_API int QM_CALL CloseLpt(int handle);

/* ---- Plain UDP sockets (families udp_open, udp_write, udp_read,
 * udp_close, resolve) -------------------------------------------------
 * A bare UDP socket in the host's hands; the library keeps no table. The
 * datagram channels (TB_) are built on these four functions.
 */

/* OpenUdpSocket: binds a UDP socket to a local address and port.
 *   local_host   name or dotted address of a local interface
 *   timeout_ms   bounds every send and receive on the socket (0 means 100)
 * Starts the socket library once (released by CloseUdpSocket).
 * Returns the socket handle, or QM_UDP_OPEN_ERR_PORT_ZERO (port's low 16
 * bits are 0), a QM_RESOLVE_ERR_ code (the local host does not resolve),
 * QM_UDP_OPEN_ERR_NO_SOCKET, QM_UDP_OPEN_ERR_BIND_FAILED (the address is
 * not local, or the port is taken); a failed open leaves nothing open.
 * Blocks: for the name lookup only. */
QM_API int QM_CALL OpenUdpSocket(const char *local_host, int local_port, int timeout_ms);

/* WriteUdpSocket: sends length bytes of data as one datagram.
 * Resolves peer_host on every call (pass dotted text to avoid a lookup).
 * Returns the count sent, or QM_UDP_WRITE_ERR_PORT_ZERO,
 * QM_UDP_WRITE_ERR_BAD_LENGTH (length 0 or negative), a QM_RESOLVE_ERR_
 * code, QM_UDP_WRITE_ERR_SEND_FAILED (e.g. too large for a datagram, no
 * route, a closed handle), QM_UDP_WRITE_ERR_SENT_LARGE (more than 10000
 * bytes went out: the datagram was sent).
 * Blocks: at most the socket's time-out, when the system's send buffer is
 * full. */
QM_API int QM_CALL WriteUdpSocket(int socket, const char *peer_host, int peer_port,
                                  const char *data, int length);

/* ReadUdpSocket: receives one datagram, cut to 40960 bytes.
 *   sender_addr   16 bytes: the sender's dotted address
 *   sender_port   the sender's port (as a signed short: above 32767 it
 *                 reads negative; take it as unsigned)
 *   data          40961 bytes: the datagram, then a zero byte
 * Returns the count; 0 when nothing arrived within the socket's time-out
 * (or an empty datagram, or another receive error), with sender_addr[0]
 * and data[0] set to 0 and sender_port untouched;
 * QM_UDP_READ_ERR_NOT_SOCKET when the handle is not a socket.
 * Blocks: at most the socket's time-out. */
QM_API int QM_CALL ReadUdpSocket(int socket, char *sender_addr, short *sender_port, char *data);

/* CloseUdpSocket: closes the socket and releases one start of the socket
 * library, whatever the close reported. Returns 1, or
 * QM_UDP_CLOSE_ERR_FAILED. Blocks: no. */
QM_API int QM_CALL CloseUdpSocket(int socket);

/* ---- Datagram channels (TB_; family tb) -------------------------------
 * A channel is a bound UDP endpoint that carries, one at a time, short
 * messages (TB_SendShortMsg / TB_ReadShortMsg) and files (TB_StartSend /
 * TB_StartRev), each packet checksummed and confirmed by an
 * acknowledgement. Both ends of an exchange must use the same wire form
 * and checksum width (TB_OpenSocket); in the binary form a datagram's
 * length field says how many of its data bytes count, and bytes after them
 * are ignored. The channel's state (QM_TB_STATE_)
 * tells what it is doing; while it is QM_TB_STATE_TRANSFERRING or
 * QM_TB_STATE_READY it is busy, and every start or exchange on it returns
 * that state and does nothing else.
 */

/* TB_OpenSocket: opens a channel.
 *   local_host       name or dotted address of a local interface
 *   local_port       at most 32767
 *   packet_size      data bytes per packet, 1 to 8000: the longest message
 *                    it sends, and the block size of the files it sends
 *   attempts         sends of each packet before giving up: 0, 1 or 2 give
 *                    that many, any other value that value plus one, at
 *                    most 65535 (0 sends nothing, and a read then
 *                    acknowledges nothing; a negative value is taken as its
 *                    16 bits plus one: -1 gives 0)
 *   ack_timeout_ms   the wait for each acknowledgement before a packet is
 *                    sent again. A file receiver waits for the next block
 *                    attempts x ack_timeout_ms + ack_timeout_ms / 2 + 100 ms
 *                    (as long as a sender of these settings keeps trying).
 *                    0 waits not at all; a negative value waits without
 *                    limit: a send to a silent peer never returns, and a
 *                    receiver never gives up. Use a positive value.
 *   checksum_width   16 for CRC-16/MODBUS, any other value CRC-32
 *   encoding         "utf-8" (any case) for the text wire form, whose data
 *                    travel as UTF-8 and must be text; any other name, or
 *                    null, for the binary form; "unicode" opens a channel
 *                    that cannot send or receive
 * Packet size on real networks: a datagram is a 20-byte header (28 in the
 * text form) and the data; one above the path's MTU (1472 data bytes of
 * UDP on Ethernet) is cut into IP fragments, and losing any one fragment
 * loses the whole block, so 8000-byte blocks multiply a link's loss by
 * six. Between hosts of a real network use 1400 or less (1380 in the text
 * form, more for texts that grow as UTF-8); 8000 suits loopback and links
 * that lose nothing.
 * Returns the socket handle, or QM_TB_ERR_PORT_OUT_OF_RANGE (above 32767,
 * or negative),
 * QM_TB_ERR_ALREADY_OPEN (a channel with this local host text, compared
 * ignoring case, and port is open), QM_TB_ERR_BAD_PACKET_SIZE,
 * QM_TB_ERR_BAD_LOCAL_ADDRESS, QM_TB_ERR_SOCKET_OPEN_FAILED, in that order
 * of checks; a failed open leaves nothing open.
 * Trace log: on when win.ini holds, in section quelmarn, the key "trace
 * log" in Chinese (GB2312 bytes B8 FA D7 D9 C8 D5 D6 BE) with the value
 * "yes" in Chinese (CA C7); read at each open. On Windows the file is
 * C:\WINDOWS\win.ini; on Linux the file that QUELMARN_WIN_INI names
 * (default /etc/quelmarn/win.ini), where the key and value may also be
 * UTF-8. The trace goes to a "log" folder beside the host's executable:
 * log/MM-DD/<port>_send.txt and <port>_rev.txt, lines ending in CR LF. On
 * Linux the folder named by QUELMARN_LOG_DIR takes the place of "log";
 * without it, when "log" cannot be made or written beside the executable
 * (an installed program), the files go to $XDG_STATE_HOME/quelmarn/log, or
 * ~/.local/state/quelmarn/log. docs/trace-log.md describes the files and
 * their lines.
 * Blocks: for the name lookup only. */
QM_API int QM_CALL TB_OpenSocket(const char *local_host, int local_port, int packet_size,
                                 int attempts, int ack_timeout_ms, int checksum_width,
                                 const char *encoding);

/* TB_CloseSocket: stops the drain thread (at once, as every exchange
 * does), halts a file transfer as TB_Halt does, closes the socket and
 * forgets the channel.
 * Returns 1, or QM_TB_ERR_BAD_HANDLE (also for a second close).
 * Blocks: for the halt, a few milliseconds. */
QM_API int QM_CALL TB_CloseSocket(int socket);

/* TB_GetErrMsg: the GB2312 text of a code or state of this family, or the
 * code as a decimal number when it has none.
 *   text   33 bytes
 * Returns 1. Blocks: no. */
QM_API int QM_CALL TB_GetErrMsg(int code, char *text);

/* TB_SendShortMsg: sends one message of length bytes to a peer channel and
 * waits for its acknowledgement, sending it again after each
 * ack_timeout_ms without one, up to the attempt count. The reader must be
 * in TB_ReadShortMsg, or call it within the time-out (section 2).
 * Returns 1 when acknowledged, or:
 *   QM_TB_ERR_BAD_HANDLE, QM_TB_ERR_MESSAGE_TOO_LONG (length negative or
 *   above the packet size; nothing sent), QM_TB_STATE_TRANSFERRING or
 *   QM_TB_STATE_READY (busy; nothing done), QM_TB_ERR_PEER_UNREACHABLE,
 *   QM_TB_STATE_SEND_FAILED (no send succeeded), QM_TB_STATE_TIMED_OUT (no
 *   acknowledgement after every attempt), QM_TB_ERR_PEER_CHECKSUM_FAILED
 *   (the reader's checksum test failed; no further attempt),
 *   QM_TB_STATE_HALTED or QM_TB_STATE_RECEIVE_BUFFER_TOO_SMALL (the peer
 *   answered so). With 0 attempts nothing is sent and the result is the
 *   channel's last result (0 on a fresh channel).
 * Afterwards the channel's state is QM_TB_STATE_SUCCEEDED or the failure.
 * Toward a reader of the original kind (one that pauses half a second at
 * the start of each exchange and drops what arrives between its reads),
 * the send keeps that kind's pace: a message that follows another exchange
 * on this channel, or the first one of a channel reopened on an endpoint
 * just closed, goes out half a second after the call, as such a sender's
 * did, so that it lands after the reader's pause. Toward a reader of this
 * library, which said so in its acknowledgement, every message goes out
 * at once: back-to-back messages between two ends of this library cost a
 * round trip each. Each copy carries in its number field, which readers of
 * the original kind ignore, that it comes from this library and how long
 * the sender still waits for it (docs/datagram-messages.md). Serials are
 * drawn from a generator seeded once per process from the system's random
 * source: they follow no clock, and no serial of the last 1024 messages of
 * the process comes again.
 * Blocks: up to attempts x (ack_timeout_ms + about 12 ms), and the half
 * second of the pace toward a reader of the original kind. */
QM_API int QM_CALL TB_SendShortMsg(int socket, const char *peer_host, int peer_port,
                                   const char *data, int length);

/* TB_ReadShortMsg: waits up to wait_ms for a message, checks it, hands it
 * over and acknowledges it, with "1" followed by this library's offer
 * ("1~qm:msg"), which every sender reads as 1. What happens to a message
 * depends on its sender:
 *  - A sender of the original kind (number field 0): of its messages
 *    already queued the last one is taken; one that arrives between reads
 *    is dropped, as such a sender expects (it paces its messages for it);
 *    no copy filter applies, since such a sender may send the same text
 *    with the same serial again (its serials repeat when it reopens within
 *    a second).
 *  - A sender of this library (docs/datagram-messages.md): its messages
 *    that arrive between reads are kept, in order, for the next reads,
 *    which take them as queued (even with wait_ms 0), but only while the
 *    sender still waits for the acknowledgement; a copy of a message
 *    delivered lately (same sender, serial and data, late, reordered or
 *    among other senders' messages) is not delivered again but
 *    acknowledged again, so that a sender whose acknowledgement was lost
 *    learns of the delivery.
 *   sender_addr   16 bytes: the sender's address ("" until one is taken)
 *   sender_port   the sender's port (0 until one is taken)
 *   data          room for the sender's packet size (at most 8000 bytes):
 *                 the message bytes, no terminator added
 *   length        the message's length
 *   wait_ms       how long to wait; 0 takes only a message kept since the
 *                 last exchange (or queued already), a negative wait lasts
 *                 until a message comes
 * Returns 1 (the outputs hold the message), 0 (none within the wait), or
 *   QM_TB_ERR_BAD_HANDLE, QM_TB_STATE_TRANSFERRING or QM_TB_STATE_READY
 *   (busy), QM_TB_STATE_CHECKSUM_FAILED (the sender was told and returns
 *   QM_TB_ERR_PEER_CHECKSUM_FAILED), QM_TB_STATE_LENGTH_WRONG (a text-form
 *   message without checksum whose length disagreed), QM_TB_STATE_SEND_FAILED
 *   (the message was good, but no acknowledgement could be sent; the
 *   outputs hold it).
 * Afterwards the state is QM_TB_STATE_SUCCEEDED, QM_TB_STATE_IDLE (nothing
 * read) or the failure.
 * Blocks: up to wait_ms (once a message is held, only for what is queued
 * already). */
QM_API int QM_CALL TB_ReadShortMsg(int socket, char *sender_addr, short *sender_port,
                                   char *data, short *length, int wait_ms);

/* TB_StartSend: starts sending a file to a peer channel that has called
 * TB_StartRev, in a worker thread: a description (the size as decimal text)
 * and then blocks of the channel's packet size, each acknowledged before
 * the next goes (stop-and-wait, with the attempts and time-out of the
 * channel). The file is read only. In the text form ("utf-8") a block ends
 * a byte before the packet size when its last byte would be the first of a
 * double-byte character, so that GB2312 text goes through whole at any
 * packet size of 2 or more (receivers take blocks of any length).
 *   file_path   fewer than 1024 characters
 * Returns 1 when the worker started, or QM_TB_ERR_BAD_HANDLE,
 * QM_TB_ERR_PEER_UNREACHABLE, QM_TB_STATE_TRANSFERRING or QM_TB_STATE_READY
 * (busy), QM_TB_ERR_PATH_TOO_LONG, QM_TB_ERR_FILE_OPEN_FAILED,
 * QM_TB_ERR_FILE_SEEK_FAILED, QM_TB_ERR_FILE_CLOSE_FAILED,
 * QM_TB_ERR_FILE_EMPTY (empty, or its size unknown),
 * QM_TB_ERR_FILE_TOO_LARGE (the size is above 2147483647 bytes; it has no
 * text: TB_GetErrMsg writes "-15"), QM_TB_STATE_SEND_FAILED (no thread).
 * Every refusal comes before anything is sent and leaves the channel idle.
 * Window and large files: a receiver of this library offers, in its
 * acknowledgement of the description, a window and block numbers that
 * wrap (65535 is followed by 1). To such a receiver up to the channel's
 * window (TB_SetWindow) of blocks go unacknowledged; it acknowledges
 * cumulatively and drops a block that does not come next; when the oldest
 * block has no acknowledgement within ack_timeout_ms, it and those after
 * it go again, up to the attempt count. Any other receiver gets
 * stop-and-wait. A file of more than 65535 blocks at the channel's packet
 * size (at packet size 8000, above 524280000 bytes; in the text form
 * counted as the file is cut, by the worker) goes only with numbers that
 * wrap: to a receiver that does not offer them the worker sends the
 * description and ends with QM_TB_ERR_FILE_TOO_LARGE before any block.
 * The start returns at once for every file.
 * On loss: the sender sends a packet again only when its acknowledgement
 * has not come within ack_timeout_ms, up to the attempt count; copies and
 * stale acknowledgements (the link copied them, or they are late) are
 * ignored, never taken as a reason to send again.
 * Follow the transfer with TB_QueryStatus; its final state is
 * QM_TB_STATE_SUCCEEDED when every block was acknowledged, else
 * QM_TB_STATE_SEND_FAILED, QM_TB_STATE_TIMED_OUT, QM_TB_STATE_HALTED,
 * QM_TB_ERR_PEER_CHECKSUM_FAILED, QM_TB_ERR_FILE_OPEN_FAILED or
 * QM_TB_ERR_FILE_READ_FAILED (the file shrank).
 * Blocks: no. */
QM_API int QM_CALL TB_StartSend(int socket, const char *peer_host, int peer_port,
                                const char *file_path);

/* TB_SetWindow: how many blocks a file send from this channel keeps in
 * flight, unacknowledged, when its receiver is one of this library and
 * offers a window in its acknowledgement of the description (a receiver
 * of the original kind never does: it gets one block at a time, as
 * always). 1 is stop-and-wait; the default is 64. Below 1 counts as 1,
 * above 1024 as 1024. It applies to sends started afterwards.
 * Returns the window set (1 to 1024), or QM_TB_ERR_BAD_HANDLE.
 * Blocks: no. */
QM_API int QM_CALL TB_SetWindow(int socket, int window);

/* TB_StartRev: starts receiving a file in a worker thread. The worker waits
 * without limit for a sender's description; the file is created (emptied
 * if it exists) when it arrives, written block by block, and deleted when
 * the reception does not succeed. Only the description's sender is
 * listened to afterwards. On loss: a copy of the block just stored (its
 * acknowledgement was lost) is acknowledged again and not written again;
 * the receiver waits for the next block as long as a sender with its own
 * settings keeps trying (see ack_timeout_ms); after the last block it
 * reports success at once and, in the background, answers copies of the
 * last block for that long too, until the next exchange on the channel
 * (or TB_Halt, TB_CloseSocket) takes the channel. A description again from
 * the sender restarts the file before any block, with a new serial, or
 * with another size; with the same serial and size after blocks it is
 * answered, and block 1 next starts the file again (a sender that starts
 * over), while the next block of the file goes on (it was a late copy).
 * A packet numbered 0 after block 65535 is a sender whose block numbers
 * wrapped: it ends the reception with QM_TB_STATE_LENGTH_WRONG, a
 * terminate reply and no file, never with a truncated file.
 *   file_path   fewer than 1024 characters
 * Returns 1 when the worker started, or QM_TB_ERR_BAD_HANDLE,
 * QM_TB_STATE_TRANSFERRING or QM_TB_STATE_READY (busy),
 * QM_TB_ERR_PATH_TOO_LONG, QM_TB_STATE_RECEIVE_FAILED (no thread).
 * The final state is QM_TB_STATE_SUCCEEDED when the announced size was
 * written and closed, else QM_TB_STATE_TIMED_OUT (no block within the
 * wait above of the last one), QM_TB_STATE_SEND_FAILED,
 * QM_TB_STATE_CHECKSUM_FAILED, QM_TB_STATE_LENGTH_WRONG (a description or
 * block that does not fit the announced size, or numbers that wrapped),
 * QM_TB_STATE_HALTED (TB_Halt on this side, or the sender's terminate
 * reply: a sender that was halted says so, and the reception ends at once
 * rather than at its time-out), QM_TB_ERR_FILE_OPEN_FAILED (the file
 * cannot be created) or QM_TB_ERR_FILE_WRITE_FAILED.
 * Blocks: no. */
QM_API int QM_CALL TB_StartRev(int socket, const char *file_path);

/* TB_QueryStatus: the current exchange of the channel.
 *   peer_addr    16 bytes: the other end's address ("" when none)
 *   peer_port    its port
 *   percent      bytes done x 100 / total, rounded down (99 until the last
 *                byte is done); 0 when no file is under way
 *   state        the channel's state, or a failure code (negative)
 *   elapsed_ms   milliseconds since the transfer started; 0 when idle
 * A final state (anything but idle, transferring and ready) is reported
 * once: the call then resets the channel to QM_TB_STATE_IDLE. Call it
 * after a transfer has ended so that the next start finds the channel
 * idle; a start also clears a final state that was not read.
 * Returns 1, or QM_TB_ERR_BAD_HANDLE.
 * Blocks: no (when it resets the channel, it waits for the ending worker's
 * last step). */
QM_API int QM_CALL TB_QueryStatus(int socket, char *peer_addr, short *peer_port,
                                  int *percent, int *state, int *elapsed_ms);

/* TB_Halt: halts a file transfer: the worker sends the peer a terminate
 * reply and ends; a halted receiver deletes its file. The channel is idle
 * afterwards (the halt is not reported as a state). Without a transfer it
 * does nothing.
 * Returns 1, or QM_TB_ERR_BAD_HANDLE.
 * Blocks: until the worker has ended, a few milliseconds. */
QM_API int QM_CALL TB_Halt(int socket);

/* ---- TCP message server (TS_; family tcp, and wsa) ---------------------
 * A server listens on a local address and port; its accept thread takes
 * the connections as they arrive, and the host collects them with
 * TS_AcceptConn. Data travel as raw bytes, without framing: a read returns
 * what has arrived.
 *
 * Liveness: 100 ms after each round the detection thread pings all peers
 * at once, on one ICMP socket: each distinct peer address gets up to four
 * echo requests (sequences 0 to 3, each awaited up to 150 ms, sent to all
 * that have not answered yet together), and replies count by sender,
 * identifier and sequence. A round lasts about as long as one silent
 * peer's four tries, however many are silent, so a connection whose host
 * stops answering ICMP echo, whatever its TCP connection does, is dropped
 * within about 1.4 s (the round under way, the pause, its own four tries;
 * in the tests, of 1000 peers of which 100 fall silent, all 100 are gone
 * within 0.7 s on Linux and 0.9 s in the DLL under wine). The silent ones
 * of a round leave the list in list order. An echo reply to any try of
 * the round counts, so a peer whose echo takes up to about 0.6 s stays.
 *
 * Without the right to send echo at all (Ping of 127.0.0.1 gives 0; on
 * Linux no CAP_NET_RAW and no group inside net.ipv4.ping_group_range, see
 * Ping), the round does not take every peer for silent: it has the system
 * watch each connection with TCP keep-alive (probes after 1 s without a
 * word from the peer, given up when one goes unanswered for 1 s, and sent
 * data given up after 2 s without acknowledgement) and drops the
 * connections that the system gave up. A connection that works stays
 * whether or not its host answers echo; one whose peer vanished is dropped
 * about 2 s after the peer was last heard (1.6 s after it vanished in the
 * tests; about 10 s under wine). The probes are plain TCP that every peer
 * answers; nothing changes in the byte stream.
 *
 * Probe bytes: ahead of every message the sender puts one urgent
 * (out-of-band) byte "~", the link probe, which receivers that do not ask
 * for urgent data do not see, but the receiving system keeps only one
 * urgent mark per stream, so a probe whose mark the reader has not passed
 * when the next arrives becomes part of the data. On Linux the library
 * takes each stream's data off the socket as each probe arrives (a thread
 * of its own while TS_ and TC_ connections exist, holding up to 256 KiB
 * per connection for the host's reads), so a reader slower than its peer
 * still gets the data without the probes when messages come apart (in the
 * tests: 0 to 10 probes in the data of 1000 messages a millisecond apart,
 * read every 20 ms, where reads alone would let about 950 through). Probes
 * that arrive closer together than that thread wakes (messages sent back
 * to back), or while 256 KiB wait unread, still show in the data (about
 * 2990 of 3000 back to back). The DLL does not take data ahead of the
 * host: under wine the same reader sees about 945 of 1000 paced probes and
 * 2997 of 3000 back to back. The data itself is never lost or reordered.
 */

/* TS_OpenTcpServer: opens a listening socket.
 *   local_host     name or dotted address of a local interface
 *   port           at most 32767
 *   backlog        the system's listen backlog
 *   read_wait_us   how long TS_ReadMsg waits for data, in microseconds
 *                  (on Linux to the microsecond; in the DLL as Windows'
 *                  select times it); above 1000 it becomes 100; 0 or
 *                  negative: no wait
 * Returns the listening handle, or QM_TCP_ERR_PORT_OUT_OF_RANGE,
 * QM_TCP_ERR_PORT_IN_USE (a server with this local host text, compared
 * ignoring case and not resolved, and port is open), QM_TCP_ERR_LOCAL_UNREACHABLE,
 * QM_TCP_ERR_SOCKET_OPEN_FAILED, QM_TCP_ERR_BIND_FAILED,
 * QM_TCP_ERR_LISTEN_FAILED; a failed open leaves nothing open.
 * Connections wait in the backlog until TS_StartAccept.
 * Blocks: for the name lookup only. */
QM_API int QM_CALL TS_OpenTcpServer(const char *local_host, int port, int backlog,
                                    int read_wait_us);

/* TS_StartAccept: starts the server's accept and detection threads (once;
 * a second call does nothing). Returns 1, or QM_TCP_ERR_BAD_SERVER.
 * Blocks: no. */
QM_API int QM_CALL TS_StartAccept(int server);

/* TS_AcceptConn: reports the oldest accepted connection not reported yet.
 *   connection   its handle, or 0 when there is none
 *   peer_addr    16 bytes: the peer's address (untouched when none)
 *   peer_port    the peer's port (untouched when none)
 * Returns 1 (one connection reported), 0 (none new), or
 * QM_TCP_ERR_BAD_SERVER. Connections dropped before they were reported are
 * never reported. Blocks: no. */
QM_API int QM_CALL TS_AcceptConn(int server, int *connection, char *peer_addr,
                                 short *peer_port);

/* TS_GetConnSessions: lists the server's connections, one line each in the
 * order of acceptance: the handle in decimal, a space, the peer's address,
 * a space, the peer's port, CR LF.
 *   list   34 bytes per connection plus one; "" when there are none
 * Returns 1, or QM_TCP_ERR_BAD_SERVER. Blocks: no. */
QM_API int QM_CALL TS_GetConnSessions(int server, char *list);

/* TS_ReadMsg: reads what has arrived on a connection: takes what has
 * already arrived at once, and waits the server's read wait only when
 * nothing has.
 *   buffer          buffer_length bytes; at most buffer_length - 1 are
 *                   written, no terminator added
 *   buffer_length   1 or less reads nothing and returns 0
 * Returns the count, 0 (nothing within the read wait), or
 * QM_TCP_ERR_BAD_SERVER, QM_TCP_ERR_BAD_CONNECTION,
 * QM_TCP_ERR_CONNECTION_BROKEN (the peer closed it, or the receive failed:
 * the connection is closed and removed), or minus a socket error (family
 * wsa) when the wait itself fails.
 * Blocks: up to the server's read wait. */
QM_API int QM_CALL TS_ReadMsg(int server, int connection, char *buffer, int buffer_length);

/* TS_SendMsg: sends the probe byte, then length bytes of data in one send
 * on the connection's non-blocking socket.
 * Returns the count the system took (may be less than length when its
 * buffer is nearly full), or QM_TCP_ERR_BAD_SERVER,
 * QM_TCP_ERR_BAD_CONNECTION, QM_TCP_ERR_SEND_FAILED (no data bytes taken,
 * e.g. length 0: the probe went out), QM_TCP_ERR_CONNECTION_BROKEN (the
 * probe or the send failed, also with a full buffer: the connection is
 * closed and removed).
 * Blocks: no. */
QM_API int QM_CALL TS_SendMsg(int server, int connection, const char *data, int length);

/* TS_CloseTcpConn: closes a connection and removes it. Returns 1, or
 * QM_TCP_ERR_BAD_SERVER, QM_TCP_ERR_BAD_CONNECTION. Blocks: no. */
QM_API int QM_CALL TS_CloseTcpConn(int server, int connection);

/* TS_CloseTcpServer: tells the threads to stop, closes every connection
 * and the listening socket, and forgets the server. The threads end by
 * themselves within about a second (section 2). The listening socket is
 * closed only after the accept thread has left its wait, so no client can
 * connect once the call returns.
 * Returns 1, or QM_TCP_ERR_BAD_SERVER. Blocks: until the accept thread,
 * woken at once, has left its wait (microseconds; at most 1 s). */
QM_API int QM_CALL TS_CloseTcpServer(int server);

/* ---- TCP message client (TC_; family tcp, and wsa) ---------------------
 * A connection to a TCP server (any server; typically a TS_ one), known by
 * its socket handle. Raw bytes, no framing; the probe byte "~" goes out as
 * urgent data once after connecting and before every message. Read waits,
 * the probe bytes and the rights for link detection are as for the server
 * (above, and Ping). Link detection (TC_StartDect) pings the server's host
 * every 100 ms and closes the link when it stops answering (a late reply
 * to an earlier try of the ping counts); without ICMP rights it watches
 * the link with TCP keep-alive as the server does and closes it when the
 * system gives it up, about 2 s after the server was last heard. A handle
 * whose link was closed (by a
 * failure, the detection or the peer) gives QM_TCP_ERR_BAD_CONNECTION from
 * every later call.
 */

/* TC_ConnToServer: connects to a server.
 *   read_wait_us   how long TC_ReadMsg waits for data, in microseconds
 *                  (stored as given; 0 or negative: no wait)
 * Every call makes a new connection, also to the same server.
 * Returns the connection's handle, or QM_TCP_ERR_PORT_OUT_OF_RANGE,
 * QM_TCP_ERR_SERVER_UNREACHABLE, QM_TCP_ERR_SOCKET_OPEN_FAILED,
 * QM_TCP_ERR_CONNECT_FAILED; a failed connect leaves nothing open.
 * Blocks: for the name lookup and the connect (the system's connect
 * time-out when the server does not answer). */
QM_API int QM_CALL TC_ConnToServer(const char *server_host, int port, int read_wait_us);

/* TC_StartDect: starts link detection on the connection (once; a second
 * call does nothing).
 * Returns the connection's position in the library's table of connections
 * (0 or more: 0 is success too), or QM_TCP_ERR_BAD_CONNECTION.
 * Blocks: no. */
QM_API int QM_CALL TC_StartDect(int connection);

/* TC_SendMsg: sends the probe byte, then length bytes of data (a blocking
 * send: all of it, unless it fails).
 * Returns the count sent, 0 for length 0 or less (the probe went out), or
 * QM_TCP_ERR_BAD_CONNECTION, QM_TCP_ERR_CONNECTION_BROKEN (the probe found
 * the connection reset: the link stays open; or the send found it so: the
 * link is closed), or minus a socket error (family wsa; the link stays
 * open).
 * Blocks: until the system has taken the data. */
QM_API int QM_CALL TC_SendMsg(int connection, const char *data, int length);

/* TC_ReadMsg: reads what has arrived: takes what has already arrived at
 * once, and waits the connection's read wait (to the microsecond on Linux)
 * only when nothing has.
 *   buffer          buffer_length bytes; at most buffer_length - 1 are
 *                   written, no terminator added
 *   buffer_length   1 or less reads nothing and returns 0
 * Returns the count, 0 (nothing within the read wait), or
 * QM_TCP_ERR_BAD_CONNECTION, QM_TCP_ERR_CONNECTION_BROKEN (the peer closed
 * or the receive failed: the link is closed), or minus a socket error
 * (family wsa) when the wait fails.
 * Blocks: up to the connection's read wait. */
QM_API int QM_CALL TC_ReadMsg(int connection, char *buffer, int buffer_length);

/* TC_CloseConn: closes the link and forgets the connection. The detection
 * thread ends by itself at its next look.
 * Returns 1, or QM_TCP_ERR_BAD_CONNECTION. Blocks: no. */
QM_API int QM_CALL TC_CloseConn(int connection);

/* ---- Plain TCP client (families plain_connect, plain_write, plain_read,
 * plain_close, resolve) -----------------------------------------------
 * A bare connected socket in the host's hands; no table, no framing. An
 * urgent byte "1" goes out ahead of every write. The library keeps nothing
 * for these sockets, so it takes no data ahead of the host: reading a
 * message server's messages slowly, the host may see their "~" probes in
 * the data (TS_OpenTcpServer).
 */

/* ConnectToServer: connects to a server; timeout_ms then bounds every send
 * and receive on the socket (not the connect). Starts the socket library
 * once (released by CloseTcpSocket).
 * Returns the socket handle, or a QM_RESOLVE_ERR_ code,
 * QM_PLAIN_CONNECT_ERR_NO_SOCKET, QM_PLAIN_CONNECT_ERR_FAILED; a failed
 * connect leaves nothing open.
 * Blocks: for the name lookup and the connect (the system's connect
 * time-out when the server does not answer). */
QM_API int QM_CALL ConnectToServer(const char *server_host, int port, int timeout_ms);

/* WriteTcpClient: sends the urgent byte, then length bytes (1 to 8192).
 * Returns the count sent, or QM_PLAIN_WRITE_ERR_BAD_LENGTH (nothing sent,
 * not even the urgent byte), QM_PLAIN_WRITE_ERR_FAILED (handle 0, or the
 * send failed or timed out).
 * Blocks: up to the socket's time-out. */
QM_API int QM_CALL WriteTcpClient(int socket, const char *data, int length);

/* ReadTcpClient: reads up to 8192 bytes.
 *   buffer   8193 bytes: the data; a zero byte is written at buffer[8192]
 *            (not after the data) when something was read
 * Returns the count, 0 (nothing within 100 microseconds, or the wait
 * failed, e.g. a closed handle), QM_PLAIN_READ_ERR_PEER_CLOSED,
 * QM_PLAIN_READ_ERR_FAILED.
 * Blocks: 100 microseconds at most (to the microsecond on Linux). */
QM_API int QM_CALL ReadTcpClient(int socket, char *buffer);

/* CloseTcpSocket: closes the socket and releases one start of the socket
 * library. Returns 1, or QM_PLAIN_CLOSE_ERR_FAILED. Blocks: no. */
QM_API int QM_CALL CloseTcpSocket(int socket);

/* TCP_GetErrMsg: the GB2312 text of a code of the TCP families (tcp), or
 * the code as a decimal number (the plain client's and wsa codes have no
 * text).
 *   text   20 bytes
 * Returns 1. Blocks: no. */
QM_API int QM_CALL TCP_GetErrMsg(int code, char *text);

/* ---- ICMP echo ---------------------------------------------------------*/

/* Ping: whether a host answers ICMP echo: up to four echo requests, each
 * waiting up to 100 ms to go out and 150 ms for a reply, which must come
 * from that host and carry the call's identifier and the sequence of a
 * try sent so far (a reply to the first try that arrives during the third
 * counts: a host whose echo takes up to about 0.6 s answers).
 * Returns 1 when a reply came; 0 otherwise, also when the host does not
 * resolve or the process may not send ICMP echo.
 * On Linux an echo socket needs one of:
 *  - a raw ICMP socket: root, or the capability CAP_NET_RAW
 *    (setcap cap_net_raw+ep on the host's executable);
 *  - an ICMP datagram socket: the process's group (its effective or a
 *    supplementary group) inside the sysctl net.ipv4.ping_group_range,
 *    whose default "1 0" admits no group (for example
 *    sysctl -w net.ipv4.ping_group_range="0 2147483647").
 * Without either, Ping gives 0 for every host, even 127.0.0.1, and the
 * TCP server's and TC_StartDect's liveness use TCP keep-alive instead (see
 * TS_OpenTcpServer). A host can tell that case apart cheaply: a Ping of
 * 127.0.0.1 gives 0 only when the process cannot send echo requests at
 * all (or the system is set to ignore them).
 * On Windows a raw socket needs an administrator; without one Ping asks
 * the system's echo service (iphlpapi), which needs no rights. Under wine
 * both are the Linux system's, and the Linux rights apply to the wine
 * server.
 * Blocks: up to about one second for a host that does not answer. */
QM_API QM_BOOL QM_CALL Ping(const char *host);

/* ---- FTP client (FTP_; family ftp) -------------------------------------
 * A session is a logged-in control connection to an FTP server on port 21,
 * known by its socket handle. Every command is one line; its reply is
 * judged by its code against the one code the command needs, and any other
 * code gives minus that code (e.g. -550 for a file that does not exist; 0
 * when a reply does not begin with a number). Listings and transfers use
 * active mode: the client listens on its own address (GetLocalIP's;
 * section 3) on ports 5000 to 9999, taken in turn, and announces it with
 * PORT; only the server's address may connect. Downloads and uploads run
 * in a worker thread, one at a time per session, followed with
 * FTP_QueryStatus.
 *
 * Replies are read as RFC 959 frames them: a reply ends at its last line
 * (one "ddd text" line, or the "ddd " line that closes a "ddd-" block), and
 * the call goes on as soon as it is whole; a reply that arrives in pieces
 * is one reply, and two replies that arrive together are two. Bounds of
 * every reply: it must begin within 30 s, end within 10 s of its first byte
 * and take at most 64 KiB; else the step fails with QM_FTP_ERR_NO_REPLY (as
 * it does when the server closes the connection). A reply that came unasked
 * between two calls is dropped before the next command, except a 421
 * (service closing), which is that command's answer (nothing is sent).
 * Only the first 1023 bytes of a reply are kept (its code, and the path of
 * a 257, are at its start).
 *
 * Texts that would change or overflow a command line (CR or LF inside, a
 * null pointer, a line of more than 1023 bytes with its CR LF) are refused
 * with QM_FTP_REPLY_500 before anything is sent.
 *
 * The commands' results: 1, or QM_FTP_ERR_BAD_HANDLE, QM_FTP_REPLY_500 (an
 * argument refused), QM_FTP_ERR_SEND_FAILED, QM_FTP_ERR_NO_REPLY, minus the
 * reply code, QM_FTP_ERR_NOT_A_REPLY. Each blocks for its replies (within
 * the bounds above).
 */

/* Data-connection modes and options of FTP_ConnectToServerEx. */
enum qm_ftp_mode {
  QM_FTP_MODE_ACTIVE = 0,   /* PORT: the server connects to this host. */
  QM_FTP_MODE_PASSIVE = 1,  /* EPSV, then PASV: this host connects to the server. */
  QM_FTP_OPTION_UTF8 = 2    /* Names in UTF-8 when the server offers UTF8. */
};

/* FTP_ConnectToServer: connects to port 21 of host and logs in (the
 * greeting must be 220, USER 331, PASS 230).
 * Returns the session's handle, or QM_FTP_REPLY_500 (user or password
 * refused as a command line), QM_FTP_ERR_NO_SOCKET_LIBRARY,
 * QM_FTP_ERR_SOCKET_CREATE_FAILED, QM_FTP_ERR_HOST_UNREACHABLE,
 * QM_FTP_ERR_CONNECT_FAILED, QM_FTP_ERR_SEND_FAILED, QM_FTP_ERR_NO_REPLY,
 * minus the refused step's code (e.g. QM_FTP_REPLY_530 for a refused
 * login; QM_FTP_REPLY_230 when the server logs the user in at USER), or
 * QM_FTP_ERR_NOT_A_REPLY; a failed connect leaves no session and no
 * connection.
 * Blocks: for the lookup, the connect and three replies. */
QM_API int QM_CALL FTP_ConnectToServer(const char *host, const char *user, const char *password);

/* FTP_ConnectToServerEx: connects to port of host and logs in as
 * FTP_ConnectToServer does, with a data-connection mode and options.
 *   port   1 to 65535 (21 is the usual one)
 *   mode   QM_FTP_MODE_ACTIVE (0): PORT, the server connects to this host,
 *          as every session of FTP_ConnectToServer; QM_FTP_MODE_PASSIVE
 *          (1): EPSV, and after a refusal or a 229 that names no port,
 *          PASV; this host connects to the port the server names, always
 *          at the address of the control connection (the address in a 227
 *          is not used). Either may be joined by QM_FTP_OPTION_UTF8 (2):
 *          after the login FEAT, and when the server offers UTF8,
 *          OPTS UTF8 ON (a refusal of it does not matter: a server that
 *          lists UTF8 names its files in UTF-8); then file and folder names are
 *          sent in UTF-8 (converted from GB2312) and FTP_GetCurrentDir and
 *          FTP_GetList convert the server's UTF-8 back to GB2312. A server
 *          that does not offer it gets the names as they are.
 * Every other FTP_ export works on the session as on one of
 * FTP_ConnectToServer. Passive data connections fail with
 * QM_FTP_ERR_CONNECT_FAILED when the server's port cannot be reached
 * within 30 s, minus the PASV reply code when both are refused, and
 * minus 227 for a 227 that names no valid port.
 * Returns the session's handle, or the results of FTP_ConnectToServer, or
 * QM_FTP_ERR_CONNECT_FAILED (also a port outside 1 to 65535),
 * QM_FTP_REPLY_500 (a mode with other bits).
 * Blocks: for the lookup, the connect and three (with the option five)
 * replies. */
QM_API int QM_CALL FTP_ConnectToServerEx(const char *host, int port, const char *user,
                                         const char *password, int mode);

/* FTP_GetLastReply: the last reply the server gave on the session (to a
 * command of the host or of a transfer), whole: every line as it came,
 * with its line ends, up to 65536 bytes.
 *   reply   size bytes: at most size - 1 bytes of the reply and a zero
 *           byte; nothing is written when size is 0 or less or reply is
 *           null
 * Session 0 names the calling thread's last connect (FTP_ConnectToServer
 * or FTP_ConnectToServerEx): the reply that made it fail (a refused
 * login's 530), empty when it failed before any reply or succeeded.
 * Returns the reply's whole length (more than size - 1 when it was cut;
 * 0 before the first reply), or QM_FTP_ERR_BAD_HANDLE.
 * Blocks: no. */
QM_API int QM_CALL FTP_GetLastReply(int session, char *reply, int size);

/* FTP_CloseConnect: halts a transfer as FTP_Halt does, says QUIT (waiting
 * at most 1 s for the answer, which is not judged), closes the connection
 * and forgets the session. Of several closes of one session at once (from
 * different threads), one does this; the others return
 * QM_FTP_ERR_BAD_HANDLE at once.
 * Returns 1, or QM_FTP_ERR_BAD_HANDLE. Blocks: for the halt and up to 1 s. */
QM_API int QM_CALL FTP_CloseConnect(int session);

/* FTP_GetCurrentDir: PWD (257).
 *   directory   994 bytes: the text between the 257 reply's first pair of
 *               double quotes (a doubled quote in it stands for one); from
 *               a reply without quotes, its text from the sixth character
 *               without the last 25 ("" for a reply of 30 characters or
 *               fewer); cut to 993 characters
 * Results: those of the commands (above). */
QM_API int QM_CALL FTP_GetCurrentDir(int session, char *directory);

/* FTP_ChangeDir: CWD directory (250), then PWD (257), whose text is not
 * returned. Results: those of the commands. */
QM_API int QM_CALL FTP_ChangeDir(int session, const char *directory);

/* FTP_CDUP: CDUP (250), then PWD (257); a server that answers CDUP with 200
 * gives QM_FTP_REPLY_200. Results: those of the commands. */
QM_API int QM_CALL FTP_CDUP(int session);

/* FTP_CreateFileFolder: MKD directory (257), then PWD (257). Results: those
 * of the commands. */
QM_API int QM_CALL FTP_CreateFileFolder(int session, const char *directory);

/* FTP_DelFileFolder: RMD directory (250). Results: those of the commands. */
QM_API int QM_CALL FTP_DelFileFolder(int session, const char *directory);

/* FTP_DelFile: DELE file_name (250). Results: those of the commands. */
QM_API int QM_CALL FTP_DelFile(int session, const char *file_name);

/* FTP_ChangeFileFolder: RNFR old_name (350), then RNTO new_name (250):
 * renames or moves a file or folder. Results: those of the commands. */
QM_API int QM_CALL FTP_ChangeFileFolder(int session, const char *old_name, const char *new_name);

/* FTP_ChangeName: the same operation as FTP_ChangeFileFolder. */
QM_API int QM_CALL FTP_ChangeName(int session, const char *old_name, const char *new_name);

/* FTP_GetList: LIST of the current directory, in the caller's thread.
 *   listing   4097 bytes: the listing's first 4096 bytes, unparsed, then a
 *             zero byte
 * The whole listing is read, whatever its size, while the server's replies
 * come: the data connection is accepted as soon as the server opens it.
 * Returns the count written (0 for an empty directory, 4096 when the
 * listing was longer and was cut there), or (listing untouched)
 * QM_FTP_ERR_BAD_HANDLE, QM_FTP_ERR_SOCKET_CREATE_FAILED,
 * QM_FTP_ERR_BIND_FAILED, QM_FTP_ERR_LISTEN_FAILED (the local listener),
 * QM_FTP_ERR_NOT_A_REPLY (PORT unanswered), QM_FTP_ERR_SEND_FAILED,
 * QM_FTP_ERR_NO_REPLY, minus the code of a PORT, LIST or completion reply
 * other than 200, 150 or 125, and 226; QM_FTP_REPLY_150 (or
 * QM_FTP_REPLY_125) when the completion does not come within its bounds or
 * the data stops for 30 s with both connections open;
 * QM_FTP_ERR_ACCEPT_FAILED (no data connection within 30 s);
 * QM_FTP_ERR_FILE_OPEN_FAILED (the data connection broke, and the
 * completion came all the same).
 * Must not run while a transfer runs on the session.
 * Blocks: for the replies and the listing's data, each within its bound. */
QM_API int QM_CALL FTP_GetList(int session, char *listing);

/* FTP_DownLoad: asks SIZE remote_name (213; after a 550 it asks again in
 * binary mode, TYPE I, as some servers refuse SIZE in ASCII mode) and
 * starts the download into local_path in a worker thread: TYPE I, PORT
 * (passive sessions: EPSV or PASV, see FTP_ConnectToServerEx), RETR (150,
 * 125 or 226), the data, the final reply (226).
 *   block_kb   receive block in kilobytes; 0 or less means 50
 * Returns 1 when the worker started, or QM_FTP_STATE_TRANSFERRING or
 * QM_FTP_STATE_REQUESTING (a transfer of the session is under way: it is
 * left alone), QM_FTP_ERR_BAD_HANDLE, QM_FTP_REPLY_500 (a name that does
 * not fit), QM_FTP_ERR_SEND_FAILED, QM_FTP_ERR_NO_REPLY (also a size of 0),
 * minus the SIZE reply code (e.g. QM_FTP_REPLY_550), QM_FTP_STATE_FAILED
 * (no thread).
 * States (FTP_QueryStatus): QM_FTP_STATE_REQUESTING until the data
 * connection is open, QM_FTP_STATE_TRANSFERRING while the file is written,
 * then one final state:
 *   QM_FTP_STATE_SUCCEEDED   every announced byte came (set as soon as the
 *                            last one is in; a completion reply other than
 *                            226 still turns it into minus that code; no
 *                            completion at all leaves it)
 *   QM_FTP_STATE_FAILED      the data connection ended or broke before the
 *                            announced size, or brought more (only the
 *                            announced bytes are written; the percent never
 *                            passes 100)
 *   QM_FTP_STATE_HALTED      halted (seen by a query while FTP_Halt runs)
 *   QM_FTP_ERR_FILE_WRITE_FAILED, QM_FTP_ERR_LISTEN_FAILED (no data
 *   connection within 30 s), QM_FTP_ERR_NO_REPLY (the control connection
 *   closed), or minus the code of a refusing or aborting reply (e.g.
 *   QM_FTP_REPLY_550, QM_FTP_REPLY_426), which ends the transfer as soon as
 *   it arrives.
 * A server that stalls with both connections open keeps the state
 * QM_FTP_STATE_TRANSFERRING until FTP_Halt.
 * On disk: the local file is created (or truncated) when the data
 * connection opens (passive: when the server has answered RETR); a
 * download that ends short of the announced size (or with more data than
 * announced) removes it, one that has every announced byte keeps it
 * whatever the final reply says, a halted one keeps the bytes received so
 * far, and one that fails before its data connection opens leaves an
 * existing file untouched.
 * Blocks: for one or three replies. */
QM_API int QM_CALL FTP_DownLoad(int session, int block_kb, const char *remote_name,
                                const char *local_path);

/* FTP_UpLoad: measures local_path and starts the upload to remote_name in a
 * worker thread: TYPE I, PORT (passive sessions: EPSV or PASV), STOR (150
 * or 125), the data, the final reply (226).
 * Returns 1 when the worker started, or QM_FTP_STATE_TRANSFERRING or
 * QM_FTP_STATE_REQUESTING (busy), QM_FTP_ERR_BAD_HANDLE, QM_FTP_REPLY_500,
 * QM_FTP_ERR_FILE_OPEN_FAILED, QM_FTP_ERR_FILE_SEEK_FAILED or
 * QM_FTP_ERR_FILE_CLOSE_FAILED (the file cannot be opened or measured),
 * QM_FTP_ERR_NOT_A_REPLY (the file is empty: 0), QM_FTP_STATE_FAILED (no
 * thread).
 * States: QM_FTP_STATE_TRANSFERRING from the start, then
 * QM_FTP_STATE_SUCCEEDED once every byte has gone (the completion reply
 * then decides: minus its code when it is not 226, QM_FTP_ERR_NO_REPLY
 * when none comes), QM_FTP_STATE_HALTED, QM_FTP_ERR_FILE_SEEK_FAILED or
 * QM_FTP_ERR_FILE_READ_FAILED (the local file could not be read),
 * QM_FTP_ERR_SEND_FAILED (the data connection broke, or minus the server's
 * code for it), QM_FTP_ERR_LISTEN_FAILED (no data connection within 30 s),
 * QM_FTP_ERR_NO_REPLY (the control connection closed), or minus the code
 * of a reply that refuses (e.g. a refused STOR) or breaks off the transfer,
 * at once. The progress advances in steps of 51200 bytes.
 * Blocks: no (the file is measured). */
QM_API int QM_CALL FTP_UpLoad(int session, const char *local_path, const char *remote_name);

/* FTP_ResumeDownLoad: FTP_DownLoad that goes on from the end of an
 * existing local_path: SIZE, then in the worker TYPE I, the data
 * connection, REST with the local file's size (350), RETR; the data is
 * appended to the file. A missing local file starts from 0; one as long as
 * the remote file succeeds at once without a transfer.
 * Returns those of FTP_DownLoad, and QM_FTP_ERR_FILE_SEEK_FAILED when the
 * local file is longer than the remote one (or cannot be measured).
 * States: those of FTP_DownLoad, with minus the REST reply code when the
 * server refuses to resume; the percent counts the whole file. The local
 * file is never removed: what came stays for the next resume.
 * Blocks: for one or three replies. */
QM_API int QM_CALL FTP_ResumeDownLoad(int session, int block_kb, const char *remote_name,
                                      const char *local_path);

/* FTP_ResumeUpLoad: FTP_UpLoad that goes on from the size of the server's
 * remote_name: TYPE I and SIZE (213; a 550 counts as size 0) before the
 * worker starts, then APPE with the rest of local_path (STOR when the
 * server has nothing). A server file as long as the local one succeeds at
 * once without a transfer.
 * Returns those of FTP_UpLoad, and QM_FTP_ERR_SEND_FAILED,
 * QM_FTP_ERR_NO_REPLY, minus the SIZE reply code other than 550, or
 * QM_FTP_ERR_FILE_SEEK_FAILED when the server's file is longer than the
 * local one.
 * States: those of FTP_UpLoad; the percent counts the whole file.
 * Blocks: for two replies. */
QM_API int QM_CALL FTP_ResumeUpLoad(int session, const char *local_path, const char *remote_name);

/* FTP_QueryStatus: the session's transfer.
 *   percent      bytes done x 100 / total (0 to 100), exact for any size; 0
 *                before a size is known
 *   state        QM_FTP_STATE_ value, or the failure code of a transfer
 *   elapsed_ms   milliseconds since the transfer started; 0 when none
 * Each final state is reported once, then the record reads
 * QM_FTP_STATE_IDLE with 0 and 0. A final state is reported only when it
 * is final: a query that finds one while the worker still reads the
 * server's last word waits for it (at most the reply bounds). While
 * FTP_Halt is waiting for the worker, a query from another thread reports
 * QM_FTP_STATE_HALTED (the halt then resets the record).
 * Returns 1, or QM_FTP_ERR_BAD_HANDLE.
 * Blocks: only while an ending worker reads its final reply. */
QM_API int QM_CALL FTP_QueryStatus(int session, int *percent, int *state, int *elapsed_ms);

/* FTP_Halt: stops the session's transfer, waits for its worker (it looks at
 * the halt every 20 ms and gives the server's word on the broken transfer
 * 0.5 s) and resets the record to QM_FTP_STATE_IDLE. A halted download
 * keeps the bytes received so far.
 * Returns 1 (also without a transfer), or QM_FTP_ERR_BAD_HANDLE.
 * Blocks: up to about 0.5 s. */
QM_API int QM_CALL FTP_Halt(int session);

/* FTP_GetErrMsg: the GB2312 text of a code or state of this family,
 * including minus the common reply codes, or the code as a decimal number.
 *   text   51 bytes
 * Returns 1. Blocks: no. */
QM_API int QM_CALL FTP_GetErrMsg(int code, char *text);

/* ---- DES string cipher -------------------------------------------------
 * DES in electronic-codebook mode with a bit order of its own (its cipher
 * bytes differ from standard DES), deterministic: the same text and key
 * always give the same cipher text. Cipher texts are zero-terminated byte
 * strings in one of two forms; for n cipher bytes (8 for each block of 8
 * text bytes) both take n + 3 bytes with the terminator:
 *  - when no cipher byte is zero: 0x01 0x01, the cipher bytes, 0x00.
 *    Decrypt also reads this form with lists: byte 0 is 1 + the entries of
 *    list A, byte 1 is 1 + the entries of list B, then list A and list B
 *    (1-based positions of the cipher bytes that are 0xFF and 0xFE
 *    respectively, one byte each), then the cipher bytes.
 *  - when a cipher byte is zero: 0xFF, then the n cipher bytes read as one
 *    big-endian number and written as n + 1 digits in base 255, most
 *    significant first, digit d as the byte d + 1; then 0x00. Decrypt
 *    reads every cipher text that starts with 0xFF in this form.
 * Every text of up to 1016 bytes is carried whole by one of them.
 */

/* Encrypt: encrypts plain_text under key.
 *   key      0 to 7 characters (padded with zero bytes to 8)
 *   output   the text length rounded up to 8, plus 3 bytes (at most 1019)
 * Returns true with the cipher text in output (an empty output for an
 * empty text); false for a null text or key (output[0] set to 0), a key of
 * 8 characters or more, or a text longer than 1016 bytes (output
 * untouched). Blocks: no. */
QM_API QM_BOOL QM_CALL Encrypt(const char *plain_text, char *output, const char *key);

/* Decrypt: decrypts a cipher text of either form.
 *   key      its first 8 bytes are used (shorter keys padded with zeros)
 *   output   the number of cipher bytes rounded up to 8, plus 1 (at most
 *            1025): the plain text, zero-terminated
 * Returns true with the plain text (an empty output for a null or empty
 * cipher text); false for a null key, a cipher text of 3 bytes or fewer, a
 * malformed one, or one of more than 1023 cipher bytes (output untouched).
 * A wrong key gives true and bytes that are not the text.
 * Blocks: no. */
QM_API QM_BOOL QM_CALL Decrypt(const char *cipher_text, char *output, const char *key);

/* ---- Text stream cipher ------------------------------------------------
 * RC4's key schedule and keystream over a state of 100 elements (169 for
 * tjm2_1106) instead of 256; the cipher bytes travel as upper-case
 * hexadecimal text. Each call returns a new zero-terminated text that the
 * library allocates and never frees or reuses: it stays valid for the life
 * of the process, and must not be freed by the caller. An error gives an
 * empty text. Blocks: no.
 */

/* tenpt_1106: the hex text (two characters per byte) of plain_text
 * enciphered under key. A null or empty text or a null key give ""; an
 * empty key gives a copy of the text. */
QM_API char *QM_CALL tenpt_1106(const char *plain_text, const char *key);
/* tdypt_1106: the plain text of a hex text that tenpt_1106 wrote. A null,
 * empty or odd-length hex text, one with a character other than 0-9 and
 * A-F, or a null key give ""; an empty key gives a copy of the hex text. A
 * deciphered text with a zero byte (a wrong key) ends there. */
QM_API char *QM_CALL tdypt_1106(const char *hex_text, const char *key);
/* tjm2_1106: as tdypt_1106, for texts enciphered with a state of 169. */
QM_API char *QM_CALL tjm2_1106(const char *hex_text, const char *key);

/* ---- GB2312 / UTF-8 ----------------------------------------------------
 * Every non-ASCII character takes exactly three UTF-8 bytes, also below
 * U+0800 (the middle dot is E0 82 B7), as the library's peers write it;
 * text converted one way comes back byte for byte. Neither function fails.
 */

/* GB2312ToUTF_8 (__cdecl): converts zero-terminated GB2312 text.
 *   output   1.5 times the input length, plus 4 bytes
 * A byte pair that is not a GB2312 character becomes U+FFFD.
 * Returns the bytes written before the terminator. Blocks: no. */
QM_API int QM_CDECL GB2312ToUTF_8(char *output, const char *input);

/* UTF_8ToGB2312: converts zero-terminated UTF-8 text.
 *   output   the input length plus 1 byte
 * A character the code page does not hold, and a cut or stray sequence,
 * becomes "?", unless Windows maps the character to a near one (its best
 * fit: U+00B2 becomes "2"), which both systems then write.
 * Returns the bytes written before the terminator. Blocks: no. */
QM_API int QM_CALL UTF_8ToGB2312(char *output, const char *input);

/* ---- GB18030 / standard UTF-8 (family text) ------------------------------
 * GB18030 with its one-, two- and four-byte forms holds the whole of
 * Unicode, characters beyond the Basic Multilingual Plane too (U+20BB7 is
 * 95 34 B2 35), with the mapping of GB 18030-2022; the UTF-8 is standard
 * (RFC 3629): the shortest form of each character, no surrogates, nothing
 * beyond U+10FFFF (the middle dot U+00B7, GB18030 A1 A4, is C2 B7).
 * Converting one way and back gives the same bytes for every valid input.
 * Use these for new data and for any peer or program that expects standard
 * UTF-8; GB2312ToUTF_8 and UTF_8ToGB2312 above stay for peers and data of
 * the original library, whose three-byte form standard decoders refuse.
 *
 * Both take the output buffer and its size in bytes, the zero-terminated
 * input, and what an invalid input gives:
 *   QM_TEXT_REFUSE_INVALID    the call fails with QM_TEXT_ERR_INVALID_INPUT
 *   QM_TEXT_REPLACE_INVALID   each invalid sequence becomes U+FFFD
 *                             (UTF-8 EF BF BD, GB18030 84 31 A4 37): in
 *                             UTF-8 one per maximal part of a broken
 *                             sequence, as Unicode recommends; in GB18030
 *                             one per lone or broken lead byte (the bytes
 *                             after it are read again) and one per
 *                             four-byte sequence beyond U+10FFFF.
 * Invalid GB18030: the bytes 80 and FF, a lead byte 81-FE not followed by a
 * trail byte (40-7E, 80-FE) or by digit, lead, digit, and a four-byte
 * sequence that is no code point (84 31 A5 30 to 8F 39 FE 39, and above
 * E3 32 9A 35). Invalid UTF-8: anything but the shortest forms of the
 * code points, surrogates excluded.
 *
 * Returns the length of the converted text, which is written zero-terminated
 * (output_size must be at least that plus 1), or:
 *   QM_TEXT_ERR_OUTPUT_TOO_SMALL  the text and its terminator do not fit;
 *                                 nothing is written past output_size bytes
 *   QM_TEXT_ERR_INVALID_INPUT     refused, as above
 *   QM_TEXT_ERR_BAD_ARGUMENT      a null input, a negative output_size or
 *                                 another on_invalid
 * and then output holds the empty text when output_size is at least 1.
 * With a null output (output_size is then ignored) nothing is written and
 * the result is the length the text would take, as snprintf gives it: call
 * again with a buffer of that plus 1 byte. Room that always suffices: twice
 * the input length plus 1 for GB18030ToUTF_8 (three times with
 * QM_TEXT_REPLACE_INVALID), twice plus 1 for UTF_8ToGB18030 (four times
 * with QM_TEXT_REPLACE_INVALID). Blocks: no. */
#define QM_TEXT_REFUSE_INVALID 0
#define QM_TEXT_REPLACE_INVALID 1

/* GB18030ToUTF_8: zero-terminated GB18030 text to standard UTF-8. */
QM_API int QM_CALL GB18030ToUTF_8(char *output, int output_size, const char *input, int on_invalid);

/* UTF_8ToGB18030: zero-terminated standard UTF-8 text to GB18030. */
QM_API int QM_CALL UTF_8ToGB18030(char *output, int output_size, const char *input, int on_invalid);

/* ---- Host identity and utilities (families local_ip, local_mac, disk) --*/

/* GetCPUID: the processor signature (CPUID leaf 1, EAX) and leaf 3's EDX and
 * ECX, as 24 upper-case hexadecimal characters (what processors without a
 * serial number report for leaf 3 is written as it is).
 *   output   24 bytes; no terminator is written
 * Returns 1. Blocks: no. */
QM_API int QM_CALL GetCPUID(char *output);

/* GetLocalIPAddress: every IPv4 address the local host name resolves to,
 * in the order the resolver lists them (on Linux too: the order of the
 * hosts file or of the name server's answer, not sorted by destination
 * rules), joined by ';' and zero-terminated (at most 10000 bytes).
 *   output   16 bytes per address
 * Returns the count, or QM_LOCAL_IP_ERR_NO_HOST_NAME,
 * QM_LOCAL_IP_ERR_NOT_RESOLVED (output untouched). On Windows the socket
 * library must have been started by the host or by an open of this
 * library. Blocks: for the name lookup. */
QM_API int QM_CALL GetLocalIPAddress(char *output);

/* GetLocalMac: the distinct adapter addresses ("00:1A:2B:3C:4D:5E", upper
 * case) joined by ';'; no terminator is written. Every adapter but the
 * last that the system lists is asked (Windows: NetBIOS adapter numbers;
 * Linux: interfaces with a six-byte hardware address by index, loopback
 * last).
 *   output   18 bytes per adapter
 * Returns the count (0: nothing written), QM_LOCAL_MAC_ERR_ENUMERATE_FAILED,
 * QM_LOCAL_MAC_ERR_ADAPTER_FAILED (nothing written).
 * Blocks: no (Windows: NetBIOS resets). */
QM_API int QM_CALL GetLocalMac(char *output);

/* GetLocalSerialID: the serial number of ATA drive `drive` (0 is the
 * first; on Linux /dev/sdX or /dev/hdX) from its IDENTIFY DEVICE data, as
 * the drive reports it, padded with its spaces.
 *   output   20 bytes, written only on success; no terminator
 * Returns 1, or QM_DISK_ERR_OPEN_FAILED, QM_DISK_ERR_NO_SMART,
 * QM_DISK_ERR_NO_IDENTIFY, QM_DISK_ERR_REFUSED,
 * QM_DISK_ERR_IDENTIFY_FAILED, QM_DISK_ERR_WIN32S, QM_DISK_OTHER_PLATFORM.
 * Blocks: for the drive's answer. */
QM_API int QM_CALL GetLocalSerialID(int drive, char *output);

/* TimeDelay: suspends the calling thread for the given milliseconds; 0 or a
 * negative count returns at once. */
QM_API void QM_CALL TimeDelay(int milliseconds);

/* ErrBeep: sounds a tone on the system speaker (Linux: the console's tone
 * generator) and returns when it has ended.
 * Returns non-zero when it was sounded, 0 when not (no speaker or no right
 * to it, a frequency outside 37 to 32767 Hz on Linux, a negative duration).
 * Blocks: for duration_ms. */
QM_API int QM_CALL ErrBeep(int frequency_hz, int duration_ms);

#ifdef __cplusplus
}
#endif

/* GetLocalIP: the first IPv4 address the local host name resolves to, in
 * the resolver's order (the first that GetLocalIPAddress lists).
 *   output   16 bytes (untouched on failure)
 * Returns 0 (success), QM_LOCAL_IP_ERR_NO_HOST_NAME or
 * QM_LOCAL_IP_ERR_NOT_RESOLVED. On Windows the socket library must have
 * been started, as for GetLocalIPAddress. Blocks: for the name lookup.
 *
 * On Windows it is exported only as "?GetLocalIP@@YGHPAD@Z", the name MSVC
 * gives int __stdcall GetLocalIP(char *) in C++. MSVC C++ hosts link to it
 * through this declaration; GCC hosts (C or C++) link to it through the
 * import library, which maps GetLocalIP@4 to that export. MSVC C hosts
 * declare int __stdcall GetLocalIP(char *output) themselves and link
 * quelmarn.lib, which binds _GetLocalIP@4 to that export, or take it with
 * GetProcAddress(module, QM_GETLOCALIP_EXPORT_NAME).
 *
 * The x64 DLL exports it under its plain name as well, and every host (C
 * or C++, MSVC or GCC) links to that through this declaration; MSVC C++
 * code that declares int GetLocalIP(char *) itself links to its C++ name,
 * "?GetLocalIP@@YAHPEAD@Z", which both import libraries hold too. */
#if defined(_WIN32) && defined(_MSC_VER) && !defined(_WIN64)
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
