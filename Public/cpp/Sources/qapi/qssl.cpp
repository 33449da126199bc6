#include "qapi/qssl.h"
#include "qapi/qlimits.h"

#include "platform/os_file.h"

#include "platform/os_clock.h"
#include "platform/os_host.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

static_assert(Q_TLS_ERR_TIMEOUT == MBEDTLS_ERR_SSL_TIMEOUT);

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const TAG = "qssl";

// Lines named in this module's error texts.
enum : int {
    LINE_KEY_SETUP = 108,
    LINE_KEY_GENERATE = 113,
    LINE_CERT_PEM = 151,
    LINE_CERT_KEY = 193,
    LINE_CERT_SERIAL = 200,
    LINE_CERT_SUBJECT = 217,
    LINE_CERT_ISSUER = 221,
    LINE_CERT_SERIAL_SET = 227,
    LINE_CERT_VALIDITY = 239,
    LINE_CERT_CONSTRAINTS = 243,
    LINE_CERT_KEY_ID = 247,
    LINE_CERT_ALT_NAMES = 251,
    LINE_SEED = 306,
    LINE_NO_KEY_FILE = 329,
    LINE_LOAD_KEY = 336,
    LINE_NO_CERT_FILE = 347,
    LINE_LOAD_CERT = 353,
    LINE_SEND_HOOK = 384,
    LINE_RECV_HOOK = 407,
    LINE_HANDSHAKE = 422,
    LINE_CONFIG = 467,
    LINE_OWN_CERT = 481,
    LINE_SETUP = 494,
    LINE_SEND = 623,
    LINE_RECV = 650,
};

constexpr size_t KEY_PEM_SIZE = 16000;
constexpr size_t CERT_PEM_SIZE = 4096;
constexpr int RSA_BITS = 4096;
constexpr int RSA_EXPONENT = 65537;
constexpr const char *CERT_COUNTRY = "CH";
constexpr const char *CERT_STATE = "Some-State";
constexpr const char *CERT_COMPANY = "Tessaline";
constexpr const char *SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
// GeneralName tags of a subjectAltName entry.
constexpr unsigned char ALT_DNS = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
constexpr unsigned char ALT_IP = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
// The verify line of a certificate that does not list the address it was
// reached by, worded like the library's own lines (and openssl's reason).
constexpr const char ADDRESS_MISMATCH_TEXT[] =
    "SSL:The certificate IP address does not match with the expected address (IP address mismatch)\n";

// What either role offers and accepts: TLS 1.2 or later (RFC 8996), key
// exchange with forward secrecy only, and curves of 256 bits or more. AEAD
// ciphers come first; the CBC ones stay after them for older TLS 1.2 peers.
// The hub's own certificate is RSA, so its server role negotiates the
// ECDHE-RSA suites; peers of the client role may hold either key type.
const int TLS_SUITES[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
    0,
};
const mbedtls_ecp_group_id TLS_CURVES[] = {
    MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SECP384R1,
    MBEDTLS_ECP_DP_SECP521R1,  MBEDTLS_ECP_DP_NONE,
};

struct TrustChain {
    std::string path;
    mbedtls_x509_crt chain;
};

// Process-wide state, from qTlsStartup to qTlsStop. The key and the own
// chain are written only by the loader, before any session uses them.
struct TlsState {
    bool started = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509_crt ownChain;
    mbedtls_x509_crt emptyTrust;
    std::mutex trustLock;
    // Every bundle ever loaded stays until the stop: sessions keep pointers.
    std::vector<TrustChain *> trust;
};

// Never destroyed: threads that are never stopped (the network server) may
// still hold sessions while the process exits.
TlsState &tls = *new TlsState;

__attribute__((format(printf, 4, 5))) int formatPlain(int code, char *errbuf, int line, const char *format, ...)
{
    char text[Q_ERRMSG_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return qApiFormatError(code, errbuf, text, TAG, line);
}

enum FileCheck { FILE_MISSING, FILE_NOT_REGULAR, FILE_OK };

// mbedtls sizes its buffer from the file's length; a folder or a device
// would give it a nonsense length, so only regular files reach it.
FileCheck checkFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FILE_MISSING;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? FILE_OK : FILE_NOT_REGULAR;
}

// The client role's trust list: the bundle named by $SSL_CERT_FILE, else
// the system's, parsed once per path.
mbedtls_x509_crt *trustChain()
{
    const char *env = getenv("SSL_CERT_FILE");
    std::string path = env && *env ? env : SYSTEM_CA_BUNDLE;
    std::lock_guard<std::mutex> guard(tls.trustLock);
    for (TrustChain *t : tls.trust)
        if (t->path == path)
            return &t->chain;
    auto *t = new TrustChain{path, {}};
    mbedtls_x509_crt_init(&t->chain);
    int rc = checkFile(path.c_str()) == FILE_OK ? mbedtls_x509_crt_parse_file(&t->chain, path.c_str())
                                                : MBEDTLS_ERR_X509_FILE_IO_ERROR;
    if (rc < 0) {
        char err[Q_ERRMSG_SIZE];
        qTlsFormatError(__LINE__, rc, err);
        dbglogf(TAG, __LINE__, "Unable to load CA bundle %s (%s)\n", path.c_str(), err);
    }
    tls.trust.push_back(t);
    return &t->chain;
}

void releaseContexts(qTlsSession *s)
{
    if (s->ssl) {
        mbedtls_ssl_free(s->ssl);
        delete s->ssl;
        s->ssl = nullptr;
    }
    if (s->config) {
        mbedtls_ssl_config_free(s->config);
        delete s->config;
        s->config = nullptr;
    }
    s->pendingWrite = 0;
}

// The address an IP literal names (IPv4, IPv6, IPv6 in brackets), in
// network order: its length (4 or 16), or 0 when host is a name.
size_t ipLiteral(const char *host, unsigned char out[16])
{
    char text[64];
    size_t n = strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        host++;
        n -= 2;
    }
    if (n == 0 || n >= sizeof text)
        return 0;
    memcpy(text, host, n);
    text[n] = 0;
    if (inet_pton(AF_INET, text, out) == 1)
        return 4;
    if (inet_pton(AF_INET6, text, out) == 1)
        return 16;
    return 0;
}

bool asn1Tag(unsigned char **p, const unsigned char *end, size_t *len, int tag)
{
    return mbedtls_asn1_get_tag(p, end, len, tag) == 0;
}

// 1 when an iPAddress entry of a subjectAltName value (GeneralNames)
// equals ip, else 0.
int generalNamesHoldIp(unsigned char *p, const unsigned char *end, const unsigned char *ip, size_t ipLen)
{
    size_t len;
    if (!asn1Tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) || len > size_t(end - p))
        return 0;
    end = p + len;
    while (p < end) {
        unsigned char tag = *p++;
        if (mbedtls_asn1_get_len(&p, end, &len) != 0)
            return 0;
        if (tag == ALT_IP && len == ipLen && memcmp(p, ip, len) == 0)
            return 1;
        p += len;
    }
    return 0;
}

// mbedtls 2.28 keeps only the dNSName entries of a subjectAltName, so its
// iPAddress entries are read here from the certificate's extensions.
int altNamesHoldIp(const mbedtls_x509_crt *crt, const unsigned char *ip, size_t ipLen)
{
    unsigned char *p = crt->v3_ext.p;
    if (!p || crt->v3_ext.len == 0)
        return 0;
    const unsigned char *end = p + crt->v3_ext.len;
    size_t len;
    if (!asn1Tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) || len > size_t(end - p))
        return 0;
    end = p + len;
    while (p < end) {
        if (!asn1Tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE))
            return 0;
        unsigned char *extEnd = p + len;
        mbedtls_x509_buf oid{};
        if (!asn1Tag(&p, extEnd, &oid.len, MBEDTLS_ASN1_OID))
            return 0;
        oid.p = p;
        p += oid.len;
        int critical = 0;
        if (p < extEnd && *p == MBEDTLS_ASN1_BOOLEAN && mbedtls_asn1_get_bool(&p, extEnd, &critical) != 0)
            return 0;
        if (!asn1Tag(&p, extEnd, &len, MBEDTLS_ASN1_OCTET_STRING))
            return 0;
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) == 0)
            return generalNamesHoldIp(p, p + len, ip, ipLen);
        p = extEnd;
    }
    return 0;
}

// A certificate without any subjectAltName may name its address as its
// common name; mbedtls matched an address against it, and such
// certificates stay accepted.
int commonNameIs(const mbedtls_x509_crt *crt, const char *text)
{
    size_t n = strlen(text);
    for (const mbedtls_x509_name *name = &crt->subject; name; name = name->next)
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0 && name->val.len == n &&
            memcmp(name->val.p, text, n) == 0)
            return 1;
    return 0;
}

// After the handshake: is the peer's certificate acceptable for the role?
int checkVerification(qTlsSession *s, char *errbuf)
{
    uint32_t flags = mbedtls_ssl_get_verify_result(s->ssl);
    bool server = (s->flags & Q_TLS_SERVER) != 0;
    // For an address mbedtls checked the chain alone (qTlsHandshakeStart):
    // the certificate's address entries stand for the name check, and a
    // failure says so rather than blaming a host name that was never given.
    bool addressMismatch = false;
    if (!server && flags != uint32_t(-1) && s->hostName[0]) {
        const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(s->ssl);
        addressMismatch = peer && qTlsCertMatchesIp(peer, s->hostName) == 0;
    }
    if (!addressMismatch && (flags == 0 || (server && flags == MBEDTLS_X509_BADCERT_SKIP_VERIFY)))
        return 0;
    if (errbuf) {
        errbuf[0] = 0;
        size_t used = 0;
        if (addressMismatch) {
            qStrCopy(errbuf, Q_ERRMSG_SIZE, ADDRESS_MISMATCH_TEXT);
            used = strlen(errbuf);
        }
        if (flags != 0 && mbedtls_x509_crt_verify_info(errbuf + used, Q_ERRMSG_SIZE - used, "SSL:", flags) < 0 &&
            !errbuf[used])
            qStrFormat(errbuf + used, Q_ERRMSG_SIZE - used, "SSL:certificate verification failed (%08X)\n", flags);
    }
    return QERR_TLS;
}

bool makeUtcText(time_t t, char *out, size_t size)
{
    tm parts{};
    if (!gmtime_r(&t, &parts))
        return false;
    return strftime(out, size, "%Y%m%d%H%M%S", &parts) == 14;
}

// The names a client may reach the hub by, for the certificate's
// subjectAltName: the machine's host name, the loopback names, then the
// addresses its interfaces carry when the certificate is made (a hub on a
// lab network is mostly reached by one of those). A client that checks
// host names and addresses (against these entries only, never the subject)
// can then accept the certificate once its user trusts it.
//
// Room: a host name of at most 255 bytes, the three loopback entries and
// MAX_CERT_ADDRESSES addresses of 16 bytes (18 with their header) stay
// within ALT_NAMES_SIZE; a certificate with all of them and a 4096-bit key
// is about 2.4 KB of DER, within CERT_PEM_SIZE as PEM. Addresses that no
// longer fit are left out.
constexpr size_t MAX_CERT_ADDRESSES = 32;
constexpr size_t ALT_NAMES_SIZE = 1024;
constexpr size_t MAX_HOST_NAME = 255;
constexpr size_t IPV4_LEN = 4;
constexpr size_t IPV6_LEN = 16;
constexpr char LOOPBACK_NAME[] = "localhost";
constexpr unsigned char LOOPBACK_V4[IPV4_LEN] = {127, 0, 0, 1};
constexpr unsigned char LOOPBACK_V6[IPV6_LEN] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// A SEQUENCE's tag and a length of up to 65535.
constexpr size_t SEQUENCE_HEADER_MAX = 4;

struct CertAddress {
    unsigned char bytes[IPV6_LEN];
    size_t len;
};

// A host name that can stand as a dNSName entry: printable ASCII without
// blanks, and not the loopback name the list has anyway.
bool usableHostName(const char *name)
{
    size_t n = strnlen(name, MAX_HOST_NAME + 1);
    if (n == 0 || n > MAX_HOST_NAME || strcasecmp(name, LOOPBACK_NAME) == 0)
        return false;
    for (const char *c = name; *c; c++)
        if (*c <= ' ' || *c >= 0x7F)
            return false;
    return true;
}

// fe80::/10: reachable only with its zone (fe80::1%eth0), which neither a
// URL's host as read here nor an iPAddress entry can carry, and the same
// address may stand on several links.
bool linkLocalV6(const unsigned char *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

bool listed(const CertAddress *list, size_t count, const unsigned char *bytes, size_t len)
{
    for (size_t i = 0; i < count; i++)
        if (list[i].len == len && memcmp(list[i].bytes, bytes, len) == 0)
            return true;
    return false;
}

// One address of an interface, when it belongs in the certificate.
bool certAddress(const ifaddrs *ifa, int family, CertAddress *out)
{
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != family || (ifa->ifa_flags & IFF_LOOPBACK))
        return false;
    if (family == AF_INET) {
        memcpy(out->bytes, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr, IPV4_LEN);
        out->len = IPV4_LEN;
        return memcmp(out->bytes, LOOPBACK_V4, IPV4_LEN) != 0;
    }
    memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr, IPV6_LEN);
    out->len = IPV6_LEN;
    return !linkLocalV6(out->bytes) && memcmp(out->bytes, LOOPBACK_V6, IPV6_LEN) != 0;
}

// The machine's interface addresses, IPv4 before IPv6 (a lab network is
// mostly reached by IPv4 when the list is cut), each once: their count, at
// most max. None when the system cannot list them: the certificate still
// names the host and the loopback addresses.
size_t ownAddresses(CertAddress *out, size_t max)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    size_t count = 0;
    for (int family : {AF_INET, AF_INET6})
        for (const ifaddrs *ifa = list; ifa && count < max; ifa = ifa->ifa_next)
            if (certAddress(ifa, family, &out[count]) && !listed(out, count, out[count].bytes, out[count].len))
                count++;
    freeifaddrs(list);
    return count;
}

// Writes one GeneralName in front of *p (DER is written backwards).
// Bytes written, or a negative mbedtls code.
int writeAltName(unsigned char **p, unsigned char *start, unsigned char tag, const void *data, size_t len)
{
    int a = mbedtls_asn1_write_raw_buffer(p, start, static_cast<const unsigned char *>(data), len);
    if (a < 0)
        return a;
    int b = mbedtls_asn1_write_len(p, start, len);
    if (b < 0)
        return b;
    int c = mbedtls_asn1_write_tag(p, start, tag);
    if (c < 0)
        return c;
    return a + b + c;
}

// The DER size of a GeneralName holding len bytes (len < 65536).
size_t altNameSize(size_t len) { return 1 + (len < 0x80 ? 1 : len < 0x100 ? 2 : 3) + len; }

// The extension's value (a SEQUENCE of GeneralName) at the end of buf;
// *out points at it. Addresses that would not fit in size are left out.
// Its length, or a negative mbedtls code.
int writeAltNames(unsigned char *buf, size_t size, const char *hostName, const CertAddress *addrs, size_t addrCount,
                  unsigned char **out)
{
    struct Entry {
        unsigned char tag;
        const void *data;
        size_t len;
    } entries[4 + MAX_CERT_ADDRESSES];
    size_t count = 0;
    if (usableHostName(hostName))
        entries[count++] = {ALT_DNS, hostName, strlen(hostName)};
    entries[count++] = {ALT_DNS, LOOPBACK_NAME, sizeof LOOPBACK_NAME - 1};
    entries[count++] = {ALT_IP, LOOPBACK_V4, sizeof LOOPBACK_V4};
    entries[count++] = {ALT_IP, LOOPBACK_V6, sizeof LOOPBACK_V6};
    size_t used = SEQUENCE_HEADER_MAX;
    for (size_t i = 0; i < count; i++)
        used += altNameSize(entries[i].len);
    for (size_t i = 0; i < addrCount && i < MAX_CERT_ADDRESSES; i++) {
        if (used + altNameSize(addrs[i].len) > size)
            break;
        used += altNameSize(addrs[i].len);
        entries[count++] = {ALT_IP, addrs[i].bytes, addrs[i].len};
    }
    unsigned char *p = buf + size;
    int total = 0;
    // DER is written backwards: the last entry first.
    for (size_t i = count; i-- > 0;) {
        int n = writeAltName(&p, buf, entries[i].tag, entries[i].data, entries[i].len);
        if (n < 0)
            return n;
        total += n;
    }
    int a = mbedtls_asn1_write_len(&p, buf, size_t(total));
    if (a < 0)
        return a;
    int b = mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    if (b < 0)
        return b;
    *out = p;
    return total + a + b;
}

int setAltNames(mbedtls_x509write_cert *crt)
{
    char hostName[MAX_HOST_NAME + 1];
    if (osGetHostName(hostName, sizeof hostName) != 0)
        hostName[0] = 0;
    hostName[sizeof hostName - 1] = 0;
    CertAddress addrs[MAX_CERT_ADDRESSES];
    size_t addrCount = ownAddresses(addrs, MAX_CERT_ADDRESSES);
    unsigned char buf[ALT_NAMES_SIZE];
    unsigned char *value = nullptr;
    int len = writeAltNames(buf, sizeof buf, hostName, addrs, addrCount, &value);
    if (len < 0)
        return len;
    return mbedtls_x509write_crt_set_extension(crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                               MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, value, size_t(len));
}

} // namespace

// ---------------------------------------------------------------- start and stop

int qTlsStartup(char *errbuf)
{
    if (tls.started)
        return 0;
    // Debian's mbedtls is built with its own pthread mutexes; the random
    // generator and entropy pool lock themselves with them.
    mbedtls_pk_init(&tls.key);
    mbedtls_x509_crt_init(&tls.ownChain);
    mbedtls_x509_crt_init(&tls.emptyTrust);
    mbedtls_ctr_drbg_init(&tls.drbg);
    // The pool starts with the system's random source (32 bytes, strong)
    // and the high-resolution counter (4 bytes, weak).
    mbedtls_entropy_init(&tls.entropy);
    int rc = mbedtls_ctr_drbg_seed(&tls.drbg, mbedtls_entropy_func, &tls.entropy, nullptr, 0);
    if (rc != 0) {
        mbedtls_ctr_drbg_free(&tls.drbg);
        mbedtls_entropy_free(&tls.entropy);
        mbedtls_x509_crt_free(&tls.emptyTrust);
        mbedtls_x509_crt_free(&tls.ownChain);
        mbedtls_pk_free(&tls.key);
        return qTlsFormatError(LINE_SEED, rc, errbuf);
    }
    tls.started = true;
    return 0;
}

void qTlsStop()
{
    if (!tls.started)
        return;
    {
        std::lock_guard<std::mutex> guard(tls.trustLock);
        for (TrustChain *t : tls.trust) {
            mbedtls_x509_crt_free(&t->chain);
            delete t;
        }
        tls.trust.clear();
    }
    mbedtls_x509_crt_free(&tls.emptyTrust);
    mbedtls_x509_crt_free(&tls.ownChain);
    mbedtls_pk_free(&tls.key);
    mbedtls_ctr_drbg_free(&tls.drbg);
    mbedtls_entropy_free(&tls.entropy);
    tls.started = false;
}

// ---------------------------------------------------------------- key and certificate

int qTlsFileMissing(const char *path)
{
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT ? 1 : 0;
}

int qTlsGenerateKeyFile(const char *path, char *errbuf)
{
    if (!tls.started)
        return qTlsFormatError(LINE_KEY_SETUP, MBEDTLS_ERR_PK_BAD_INPUT_DATA, errbuf);
    if (!qTlsFileMissing(path))
        return formatPlain(QERR_IO, errbuf, __LINE__, "Unable to save private key to file %s", path);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (rc != 0) {
        mbedtls_pk_free(&pk);
        return qTlsFormatError(LINE_KEY_SETUP, rc, errbuf);
    }
    rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &tls.drbg, RSA_BITS, RSA_EXPONENT);
    if (rc != 0) {
        mbedtls_pk_free(&pk);
        return qTlsFormatError(LINE_KEY_GENERATE, rc, errbuf);
    }
    std::vector<unsigned char> pem(KEY_PEM_SIZE, 0);
    rc = mbedtls_pk_write_key_pem(&pk, pem.data(), pem.size());
    mbedtls_pk_free(&pk);
    if (rc != 0) {
        mbedtls_platform_zeroize(pem.data(), pem.size());
        return qTlsFormatError(LINE_KEY_GENERATE, rc, errbuf);
    }
    int w = osWriteFileAtomic(path, pem.data(), strlen(reinterpret_cast<char *>(pem.data())), 0600);
    mbedtls_platform_zeroize(pem.data(), pem.size());
    if (w == -1)
        return formatPlain(QERR_IO, errbuf, __LINE__, "Unable to save private key to file %s", path);
    if (w != 0)
        return formatPlain(QERR_IO, errbuf, __LINE__, "Unable to write private in file %s", path);
    return 0;
}

int qTlsGenerateCertFile(const char *keyPath, const char *certPath, char *errbuf)
{
    if (!tls.started)
        return qTlsFormatError(LINE_CERT_KEY, MBEDTLS_ERR_X509_BAD_INPUT_DATA, errbuf);
    mbedtls_pk_context key;
    mbedtls_x509write_cert crt;
    mbedtls_mpi serial;
    mbedtls_pk_init(&key);
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi_init(&serial);
    std::vector<unsigned char> pem(CERT_PEM_SIZE, 0);
    int line = 0;
    int rc =
        checkFile(keyPath) == FILE_OK ? mbedtls_pk_parse_keyfile(&key, keyPath, nullptr) : MBEDTLS_ERR_PK_FILE_IO_ERROR;
    if (rc != 0)
        line = LINE_CERT_KEY;
    unsigned char sn[20];
    if (!line) {
        rc = mbedtls_ctr_drbg_random(&tls.drbg, sn, sizeof sn);
        // A clear top bit keeps the positive DER integer within 20 octets.
        sn[0] &= 0x7F;
        sn[0] |= 0x01;
        if (rc == 0)
            rc = mbedtls_mpi_read_binary(&serial, sn, sizeof sn);
        if (rc != 0)
            line = LINE_CERT_SERIAL;
    }
    char name[128];
    snprintf(name, sizeof name, "C=%s,ST=%s,O=%s", CERT_COUNTRY, CERT_STATE, CERT_COMPANY);
    if (!line) {
        mbedtls_x509write_crt_set_subject_key(&crt, &key);
        mbedtls_x509write_crt_set_issuer_key(&crt, &key);
        if ((rc = mbedtls_x509write_crt_set_subject_name(&crt, name)) != 0)
            line = LINE_CERT_SUBJECT;
        else if ((rc = mbedtls_x509write_crt_set_issuer_name(&crt, name)) != 0)
            line = LINE_CERT_ISSUER;
    }
    if (!line) {
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        if ((rc = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0)
            line = LINE_CERT_SERIAL_SET;
    }
    if (!line) {
        time_t now = time_t(osWallClockMs() / 1000);
        char notBefore[32];
        char notAfter[32];
        if (!makeUtcText(now, notBefore, sizeof notBefore) ||
            !makeUtcText(now + CERT_VALIDITY_S, notAfter, sizeof notAfter))
            rc = MBEDTLS_ERR_X509_BAD_INPUT_DATA;
        else
            rc = mbedtls_x509write_crt_set_validity(&crt, notBefore, notAfter);
        if (rc != 0)
            line = LINE_CERT_VALIDITY;
    }
    if (!line && (rc = mbedtls_x509write_crt_set_basic_constraints(&crt, 1, -1)) != 0)
        line = LINE_CERT_CONSTRAINTS;
    if (!line && (rc = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0)
        line = LINE_CERT_KEY_ID;
    if (!line && (rc = setAltNames(&crt)) != 0)
        line = LINE_CERT_ALT_NAMES;
    if (!line &&
        (rc = mbedtls_x509write_crt_pem(&crt, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &tls.drbg)) != 0)
        line = LINE_CERT_PEM;
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&key);
    if (line)
        return qTlsFormatError(line, rc, errbuf);
    int w = osWriteFileAtomic(certPath, pem.data(), strlen(reinterpret_cast<char *>(pem.data())), 0644);
    if (w == -1)
        return formatPlain(QERR_IO, errbuf, __LINE__, "Unable to save certificate in file %s", certPath);
    if (w != 0)
        return formatPlain(QERR_IO, errbuf, __LINE__, "Unable to write certificate in file %s", certPath);
    return 0;
}

int qTlsLoadCredentials(const char *certPath, const char *keyPath, char *errbuf)
{
    if (!tls.started)
        return qTlsFormatError(LINE_LOAD_KEY, MBEDTLS_ERR_PK_BAD_INPUT_DATA, errbuf);
    if (keyPath) {
        FileCheck check = checkFile(keyPath);
        if (check == FILE_MISSING)
            return qApiFormatError(QERR_TLS, errbuf, "Private key file does not exist!", TAG, LINE_NO_KEY_FILE);
        mbedtls_pk_free(&tls.key);
        mbedtls_pk_init(&tls.key);
        int rc = check == FILE_OK ? mbedtls_pk_parse_keyfile(&tls.key, keyPath, nullptr) : MBEDTLS_ERR_PK_FILE_IO_ERROR;
        if (rc != 0)
            return qTlsFormatError(LINE_LOAD_KEY, rc, errbuf);
    } else {
        mbedtls_pk_free(&tls.key);
        mbedtls_pk_init(&tls.key);
    }
    mbedtls_x509_crt_free(&tls.ownChain);
    mbedtls_x509_crt_init(&tls.ownChain);
    if (!certPath)
        return 0;
    FileCheck check = checkFile(certPath);
    if (check == FILE_MISSING)
        return qApiFormatError(QERR_TLS, errbuf, "SSL certificate file does not exist!", TAG, LINE_NO_CERT_FILE);
    int rc = check == FILE_OK ? mbedtls_x509_crt_parse_file(&tls.ownChain, certPath) : MBEDTLS_ERR_X509_FILE_IO_ERROR;
    if (rc != 0)
        return qTlsFormatError(LINE_LOAD_CERT, rc, errbuf);
    return 0;
}

// ---------------------------------------------------------------- sessions

qTlsSession *qTlsSessionCreate(qSocketFd socket, bool serverRole, const char *hostName)
{
    auto *s = new qTlsSession{};
    s->socket = socket;
    s->flags = serverRole ? uint32_t(Q_TLS_SERVER) : 0u;
    if (hostName)
        qStrCopy(s->hostName, sizeof s->hostName, hostName);
    return s;
}

void qTlsSessionClose(qTlsSession *s)
{
    if (!s)
        return;
    // One attempt at telling the peer; a full socket is not waited for.
    if (s->ssl && (s->flags & Q_TLS_ESTABLISHED) && !(s->flags & Q_TLS_PEER_CLOSED))
        mbedtls_ssl_close_notify(s->ssl);
    if (s->socket >= 0)
        close(s->socket);
    releaseContexts(s);
    delete s;
}

int qTlsHandshakeStart(qTlsSession *s, char *errbuf)
{
    releaseContexts(s);
    if (!tls.started)
        return qTlsFormatError(LINE_CONFIG, MBEDTLS_ERR_SSL_BAD_INPUT_DATA, errbuf);
    bool server = (s->flags & Q_TLS_SERVER) != 0;
    s->config = new mbedtls_ssl_config;
    mbedtls_ssl_config_init(s->config);
    int rc = mbedtls_ssl_config_defaults(s->config, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                         MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        releaseContexts(s);
        return qTlsFormatError(LINE_CONFIG, rc, errbuf);
    }
    mbedtls_ssl_conf_rng(s->config, mbedtls_ctr_drbg_random, &tls.drbg);
    mbedtls_ssl_conf_min_version(s->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(s->config, TLS_SUITES);
    mbedtls_ssl_conf_curves(s->config, TLS_CURVES);
    if (server) {
        mbedtls_ssl_conf_ca_chain(s->config, &tls.emptyTrust, nullptr);
        rc = mbedtls_ssl_conf_own_cert(s->config, &tls.ownChain, &tls.key);
        if (rc != 0) {
            releaseContexts(s);
            return qTlsFormatError(LINE_OWN_CERT, rc, errbuf);
        }
    } else {
        // Checked after the handshake, so that the reasons can be reported.
        mbedtls_ssl_conf_ca_chain(s->config, trustChain(), nullptr);
        mbedtls_ssl_conf_authmode(s->config, MBEDTLS_SSL_VERIFY_OPTIONAL);
    }
    s->ssl = new mbedtls_ssl_context;
    mbedtls_ssl_init(s->ssl);
    rc = mbedtls_ssl_setup(s->ssl, s->config);
    // An address is neither sent as SNI (RFC 6066 allows names only) nor
    // given to mbedtls, which would match it against the DNS names: the
    // chain is checked alone and the address after the handshake.
    unsigned char ip[16];
    if (rc == 0 && !server && s->hostName[0] && !ipLiteral(s->hostName, ip))
        rc = mbedtls_ssl_set_hostname(s->ssl, s->hostName);
    if (rc != 0) {
        releaseContexts(s);
        return qTlsFormatError(LINE_SETUP, rc, errbuf);
    }
    mbedtls_ssl_set_bio(s->ssl, s, qTlsSendCallback, qTlsRecvCallback, nullptr);
    return 0;
}

int qTlsHandshakeStep(qTlsSession *s, char *errbuf)
{
    if (!s->ssl)
        return qTlsFormatError(LINE_HANDSHAKE, MBEDTLS_ERR_SSL_BAD_INPUT_DATA, errbuf);
    int rc = mbedtls_ssl_handshake(s->ssl);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ)
        return Q_TLS_WANT_READ;
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return Q_TLS_WANT_WRITE;
    if (rc != 0) {
        qTlsFormatError(LINE_HANDSHAKE, rc, errbuf);
        releaseContexts(s);
        return QERR_TLS;
    }
    if (checkVerification(s, errbuf) != 0) {
        releaseContexts(s);
        return QERR_TLS;
    }
    s->flags |= Q_TLS_ESTABLISHED;
    return 0;
}

int qTlsHandshake(qTlsSession *s, char *errbuf)
{
    int rc = qTlsHandshakeStart(s, errbuf);
    if (rc != 0)
        return rc;
    uint64_t deadline = osMonotonicMs() + Q_TLS_HANDSHAKE_TIMEOUT_MS;
    for (;;) {
        rc = qTlsHandshakeStep(s, errbuf);
        if (rc <= 0)
            return rc;
        uint64_t now = osMonotonicMs();
        if (now >= deadline) {
            releaseContexts(s);
            return qTlsFormatError(LINE_HANDSHAKE, MBEDTLS_ERR_SSL_TIMEOUT, errbuf);
        }
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, s->socket, rc == Q_TLS_WANT_READ ? OS_POLL_READ : OS_POLL_WRITE);
        // Short waits: the deadline above is on the clock a test may move.
        uint64_t left = deadline - now;
        osPollWait(&set, int(left < 200 ? left : 200));
    }
}

int qTlsSend(qTlsSession *s, const void *data, uint32_t len, char *errbuf)
{
    if (!s->ssl)
        return qTlsFormatError(LINE_SEND, MBEDTLS_ERR_SSL_BAD_INPUT_DATA, errbuf);
    if (len == 0)
        return 0;
    // After a want-write mbedtls holds an encrypted record of the earlier
    // call and must be given the same length again.
    if (s->pendingWrite && len > s->pendingWrite)
        len = s->pendingWrite;
    int rc = mbedtls_ssl_write(s->ssl, static_cast<const unsigned char *>(data), len);
    if (rc > 0) {
        s->pendingWrite = 0;
        return rc;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        s->pendingWrite = len;
        return 0;
    }
    return qTlsFormatError(LINE_SEND, rc, errbuf);
}

int qTlsRecv(qTlsSession *s, void *buf, uint32_t size, char *errbuf)
{
    if (!s->ssl)
        return qTlsFormatError(LINE_RECV, MBEDTLS_ERR_SSL_BAD_INPUT_DATA, errbuf);
    if (size == 0)
        return 0;
    int rc = mbedtls_ssl_read(s->ssl, static_cast<unsigned char *>(buf), size);
    if (rc > 0)
        return rc;
    // A transport closed without a close-notify ends the session as well.
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) {
        s->flags |= Q_TLS_PEER_CLOSED;
        return QERR_END_OF_DATA;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return 0;
    return qTlsFormatError(LINE_RECV, rc, errbuf);
}

int qTlsCertMatchesIp(const mbedtls_x509_crt *crt, const char *host)
{
    unsigned char ip[16];
    size_t len = ipLiteral(host, ip);
    if (!len)
        return -1;
    if (altNamesHoldIp(crt, ip, len))
        return 1;
    if (crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME)
        return 0;
    char text[64];
    size_t n = strlen(host);
    bool bracketed = n >= 2 && host[0] == '[';
    qStrCopy(text, sizeof text, host + (bracketed ? 1 : 0));
    if (bracketed)
        text[strlen(text) - 1] = 0;
    return commonNameIs(crt, text);
}

int qTlsPending(const qTlsSession *s) { return s && s->ssl ? mbedtls_ssl_check_pending(s->ssl) : 0; }

int qTlsFormatError(int line, int code, char *errbuf)
{
    if (!errbuf)
        return QERR_TLS;
    char text[Q_ERRMSG_SIZE];
    mbedtls_strerror(code, text, sizeof text);
    if (snprintf(errbuf, Q_ERRMSG_SIZE, "%s:%d:%s", TAG, line, text) < 0) // a long text is cut
        errbuf[0] = 0;
    return QERR_TLS;
}

// ---------------------------------------------------------------- transport hooks

int qTlsSendCallback(void *session, const unsigned char *data, size_t len)
{
    auto *s = static_cast<qTlsSession *>(session);
    char err[Q_ERRMSG_SIZE];
    int n = qTcpSendSome(s->socket, data, uint32_t(len), err);
    if (n > 0)
        return n;
    if (n == 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    dbglogf(TAG, LINE_SEND_HOOK, "Unable to send encrypted data(%s)\n", err);
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int qTlsRecvCallback(void *session, unsigned char *buf, size_t size)
{
    auto *s = static_cast<qTlsSession *>(session);
    char err[Q_ERRMSG_SIZE];
    int n = qTcpRecv(s->socket, buf, uint32_t(size), err);
    if (n > 0)
        return n;
    if (n == QERR_END_OF_DATA)
        return 0;
    if (n == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    dbglogf(TAG, LINE_RECV_HOOK, "Unable to read encrypted data(%s)\n", err);
    return MBEDTLS_ERR_NET_RECV_FAILED;
}
