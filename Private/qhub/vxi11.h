// VXI-11 and the portmapper: ONC-RPC records (RFC 1831 record marking over
// TCP) arriving on any HTTP server connection whose first byte is 0x80.
// The portmapper's GETPORT names the VXI-11 core channel's port; create_link
// finds a device by serial or logical name, device_write turns SCPI-like
// text into a request of the device's /api tree that the HTTP server
// performs with its answer captured, device_read returns that answer and
// destroy_link only answers.
//
// There is no link record: the link id carries the device's ProxySlot in
// its high 16 bits, and the captured answer stays in the request slot.
//
// VXI-11 carries no authentication, so while a user password is set links
// are refused, and while only an admin password is set writes that change
// an attribute are refused.
//
// Threads: main thread only, inside the HTTP server's poll.
#pragma once

#include "httpsupport/httpreq.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t VXI_CORE_PROGRAM = 395183;
constexpr uint32_t VXI_CORE_VERSION = 1;
constexpr uint32_t PMAP_PROGRAM = 100000;
constexpr uint32_t PMAP_VERSION = 2;
constexpr uint32_t PMAP_PROC_GETPORT = 3;
constexpr uint32_t PMAP_PROTO_TCP = 6;
constexpr uint32_t VXI_PORT = 4445;         // the core and abort channel, answered by GETPORT
constexpr uint32_t VXI_MAX_RECV_SIZE = 184; // told to the client by create_link
constexpr uint32_t VXI_RECORD_MAX = 196;    // largest record accepted after its mark
constexpr size_t VXI_RECORD_WORDS = (VXI_RECORD_MAX + 4) / 4;
constexpr uint32_t VXI_RECORD_MIN = 40; // xid .. verifier length, after the mark
constexpr int VXI_CONVERTED_WORDS = 16; // words turned to host order

enum VxiProcedure : uint32_t {
    VXI_CREATE_LINK = 10,
    VXI_DEVICE_WRITE = 11,
    VXI_DEVICE_READ = 12,
    VXI_DESTROY_LINK = 23,
};

// VXI-11 error codes used in replies.
enum VxiError : uint32_t {
    VXI_OK = 0,
    VXI_ERR_NOT_ACCESSIBLE = 3,
    VXI_ERR_INVALID_LINK = 4,
    VXI_ERR_PARAMETER = 5,
    VXI_ERR_INVALID_ADDRESS = 21,
};
constexpr uint32_t VXI_REASON_END = 4;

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

// One record of the slot's stream: 0 when it waits for more bytes or has
// answered; -1 when the call is refused (logged with its words; the server
// ends the connection); a positive length when device_write has put a
// request path into req->text (req->rest, req->proxySlot set) for the
// server to perform on that device with its answer captured.
int vxiRpcDispatch(HttpReq *req);

// The device request of a device_write: answers the write, then builds the
// path in req->text. words holds the record (host order for the first 16).
// The path's length, or 0 when nothing is to be performed.
int vxiScpiToPath(HttpReq *req, uint32_t *words);

// The path of an SCPI-like text (n bytes, no line ends): "*IDN?" names
// the serial number, other '*' commands nothing (0); "a:b" becomes
// "/api/a/b", "a:b?" the same, and "a:b v" the write "/api/a/b?b=v ".
// The length written into out (NUL-terminated), 0 for nothing, or -1 when
// the path does not fit in size bytes.
int vxiBuildPath(const char *data, size_t n, char *out, size_t size);

// Completes the reply header in words (xid kept from the call) and writes
// words 0 to 7 + further to the slot's stream in network order. length is
// the reply's length after its mark minus the 28 header bytes.
void vxiRpcReply(HttpReq *req, uint32_t *words, int further, uint32_t length, uint32_t first);
