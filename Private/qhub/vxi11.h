// VXI-11 and the portmapper: ONC-RPC records (RFC 5531 record marking over
// TCP, a record's fragments joined) arriving on any HTTP server connection
// whose first byte is a record mark's (0x80, or 0x00 for a first fragment).
// The portmapper's GETPORT names the VXI-11 core channel's port; create_link
// finds a device by serial or logical name, device_write turns SCPI-like
// text into a request of the device's /api tree that the HTTP server
// performs with its answer captured, device_read returns that answer and
// destroy_link only answers.
//
// Each connection keeps a small table of its links: the link id names an
// entry (ids are never given twice on a connection), and the entry the
// device's ProxySlot with that slot's generation when the link was made,
// so a link whose device left answers "invalid link" for good, whatever
// device takes the slot next (the same one plugged back included). A
// connection that holds a live link keeps its slot as long as the link
// lives (lab scripts poll every few minutes): when links and streams hold
// all the slots they may, a newcomer's create_link is refused instead.
//
// A message is the device_write records up to the one with END, run once
// as one request of the device; a message that could not become a request
// path (too long, or several commands joined by ';') is refused at its
// END. The request's answer is captured in the request slot and goes out
// over as many device_reads as it takes, END on its last byte; a request
// that failed (the device gone, busy, refusing, cut short, or an answer
// longer than the capture) fails the read with a VXI-11 error instead,
// never as data. While the device works, the connection's records are
// still read: a device_read waits for the answer at most its io_timeout
// (then "I/O timeout", and the answer is dropped when it comes), and a
// next message waits for the request to end.
//
// Calls the hub does not serve are answered as ONC-RPC servers answer them
// (RFC 5531: a wrong version, program or procedure, each with its log
// line) and the connection stays; the VXI-11 operations it does not
// support answer "operation not supported". Only calls it cannot read (not
// a call, credentials, lengths past the record) end the connection.
//
// VXI-11 carries no authentication, so while a user password is set links
// are refused, and while only an admin password is set writes that change
// an attribute are refused.
//
// Threads: main thread only, inside the HTTP server's poll.
#pragma once

#include "httpsupport/httpreq.h"
#include "qhub/routing.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t VXI_CORE_PROGRAM = 395183;
constexpr uint32_t VXI_CORE_VERSION = 1;
constexpr uint32_t VXI_ABORT_PROGRAM = 395184; // the abort channel, on the same port
constexpr uint32_t PMAP_PROGRAM = 100000;
constexpr uint32_t PMAP_VERSION = 2;
constexpr uint32_t PMAP_PROC_GETPORT = 3;
// rpcbind versions 3 and 4 of the same program: their procedure 3 is
// GETADDR, the address as a universal address text.
constexpr uint32_t RPCB_VERSION_LAST = 4;
constexpr uint32_t RPCB_PROC_GETADDR = 3;
constexpr uint32_t PMAP_PROTO_TCP = 6;
constexpr uint32_t VXI_PORT = 4445; // the core and abort channel, answered by GETPORT
// Largest record taken whole after its mark: a device_write of the most
// data a message may hold (its header and arguments take 60 bytes). A
// write of more (up to VXI_MAX_RECV_SIZE, which the link offers, or
// beyond) is refused in words and its bytes dropped as they come.
constexpr uint32_t VXI_RECORD_MAX = 60 + VXI_MESSAGE_MAX;
// Most answer bytes one device_read reply carries.
constexpr uint32_t VXI_READ_PIECE = 1024;
constexpr size_t VXI_RECORD_WORDS = (VXI_RECORD_MAX + 4) / 4;
constexpr uint32_t VXI_RECORD_MIN = 40; // xid .. verifier length, after the mark
constexpr int VXI_CONVERTED_WORDS = 16; // words turned to host order

constexpr uint32_t RPC_PROC_NULL = 0; // every program's ping

enum VxiProcedure : uint32_t {
    VXI_DEVICE_ABORT = 1, // of the abort program
    VXI_CREATE_LINK = 10,
    VXI_DEVICE_WRITE = 11,
    VXI_DEVICE_READ = 12,
    VXI_READ_STB = 13,
    VXI_DEVICE_TRIGGER = 14,
    VXI_DEVICE_CLEAR = 15,
    VXI_DEVICE_REMOTE = 16,
    VXI_DEVICE_LOCAL = 17,
    VXI_DEVICE_LOCK = 18,
    VXI_DEVICE_UNLOCK = 19,
    VXI_ENABLE_SRQ = 20,
    VXI_DEVICE_DOCMD = 22,
    VXI_DESTROY_LINK = 23,
    VXI_CREATE_INTR_CHAN = 25,
    VXI_DESTROY_INTR_CHAN = 26,
};

// VXI-11 error codes used in replies.
enum VxiError : uint32_t {
    VXI_OK = 0,
    VXI_ERR_NOT_ACCESSIBLE = 3,
    VXI_ERR_INVALID_LINK = 4,
    VXI_ERR_PARAMETER = 5,
    VXI_ERR_NOT_SUPPORTED = 8,
    VXI_ERR_OUT_OF_RESOURCES = 9,
    VXI_ERR_IO_TIMEOUT = 15,
    VXI_ERR_IO = 17,
    VXI_ERR_INVALID_ADDRESS = 21,
};
// device_read reasons (bits).
// CHR (2) is never said: answers are not searched for a termination
// character, and a read that asked for none must not stop at one.
constexpr uint32_t VXI_REASON_REQCNT = 1; // the size asked for is reached
constexpr uint32_t VXI_REASON_END = 4;    // the answer's last byte

// Accept states of an RPC reply (RFC 5531).
enum RpcAcceptStat : uint32_t {
    RPC_SUCCESS = 0,
    RPC_PROG_UNAVAIL = 1,
    RPC_PROG_MISMATCH = 2,
    RPC_PROC_UNAVAIL = 3,
};

// device_write flags.
constexpr uint32_t VXI_FLAG_END = 8; // the record ends the message

// Index of the call words (host order after the record is taken).
enum VxiWord : int {
    W_MARK = 0,
    W_XID = 1,
    W_TYPE = 2,
    W_RPCVERS = 3,
    W_PROG = 4,
    W_VERS = 5,
    W_PROC = 6,
    W_CRED_FLAVOR = 7,
    W_CRED_LEN = 8,
    W_VERF_FLAVOR = 9,
    W_VERF_LEN = 10,
    W_ARG0 = 11,
};

// Plugs vxiRpcDispatch into the HTTP server's hooks.
void vxiInstallHttpHooks();

// One record of the slot's stream, between device requests; with
// REQ_F_CAPTURE set, first the end of the device request that just ran
// (its answer is kept for the reads, or dropped when its reader gave up).
// 0 when it waits for more bytes or has answered; -1 when the call cannot
// be read (logged with its words; the server ends the connection); a
// positive length when a message has put a request path into req->text
// (req->rest, req->proxySlot, req->proxyGeneration set) for the server to
// perform on that device with its answer captured.
int vxiRpcDispatch(HttpReq *req);

// The connection's records while its device request runs (the relay calls
// it each step): a device_read waits for the answer until its io_timeout
// and is then answered "I/O timeout"; a message completed meanwhile waits
// for the request to end. 0, or -1 when a call cannot be read (the
// connection is to end).
int vxiServeDuringRequest(HttpReq *req);

// The main loop's wait, cut to the nearest device_read's time-out.
uint32_t vxiWaitMs(uint32_t most);

// Whether the slot's connection holds a link whose device is still there:
// such a session has no idle limit and never gives way to a newcomer
// (a newcomer's create_link is refused instead, when the slots cannot
// take another such session).
bool vxiHoldsLink(const HttpReq *req);

// The VXI-11 error a device_read gets for the end of its message's
// request: 0 for the device's whole success answer; the link's device
// gone (4), the device busy past the request's limit (15), any other
// failure, the device's own refusal or an answer longer than the capture
// (17).
uint32_t vxiAnswerError(bool linkLive, int status, bool whole, bool cut);

// The path of an SCPI-like text (n bytes, no line ends): "*IDN?" names
// the serial number, other '*' commands nothing (0); "a:b" becomes
// "/api/a/b", "a:b?" the same, and "a:b v" the write "/api/a/b?b=v ",
// the value (all after the first blank) one value whatever it holds:
// each byte but letters, digits and "-_.~" as %XX.
// The length written into out (NUL-terminated), 0 for nothing, or -1 when
// the path does not fit in size bytes.
int vxiBuildPath(const char *data, size_t n, char *out, size_t size);

// Completes the reply header of a successful call in words (xid kept from
// the call) and writes words 0 to 7 + further to the slot's stream in
// network order, and the bytes after them up to length. length is the
// reply's length after its mark minus the 28 header bytes.
void vxiRpcReply(HttpReq *req, uint32_t *words, int further, uint32_t length, uint32_t first);
