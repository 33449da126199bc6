// The TLS wrapper: generated credentials checked with openssl, loading
// texts, the client role against openssl s_server, and the TLS read rules.
#include "net_support.h"
#include "platform/os_host.h"
#include "qapi/qsocket.h"
#include "qapi/qssl.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nettest;

namespace {

std::string sh(const std::string &command)
{
    std::string out;
    run(command + " 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The subjectAltName entries of a certificate as "DNS:name" and
// "IP:address" (addresses in their usual text form), in order.
std::vector<std::string> altNames(const std::string &cert)
{
    std::string text = sh("openssl x509 -in " + cert + " -noout -ext subjectAltName | tail -1 | sed 's/^ *//'");
    std::vector<std::string> names;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(", ", at);
        std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 2;
        const std::string ip = "IP Address:";
        if (entry.rfind(ip, 0) == 0) {
            std::string addr = entry.substr(ip.size());
            unsigned char bytes[16];
            char canonical[INET6_ADDRSTRLEN] = "?";
            int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
            if (inet_pton(family, addr.c_str(), bytes) == 1)
                inet_ntop(family, bytes, canonical, sizeof canonical);
            entry = "IP:" + std::string(canonical);
        }
        names.push_back(entry);
    }
    return names;
}

// The machine's host name as the certificate names it ("" for localhost).
std::vector<std::string> fixedAltNames()
{
    char host[256] = "";
    osGetHostName(host, sizeof host);
    std::vector<std::string> names;
    if (strcmp(host, "localhost") != 0)
        names.push_back("DNS:" + std::string(host));
    for (const char *n : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"})
        names.push_back(n);
    return names;
}

} // namespace

TEST(TlsCredentials, GeneratedKeyAndCertificateAsOpensslSeesThem)
{
    // Alone with loopback, the certificate names no interface address.
    bool isolated = enterFreshNetns();
    ASSERT_EQ(qTlsStartup(nullptr), 0);
    TempDir d;
    std::string key = d.file("k.pem");
    std::string cert = d.file("c.pem");
    EXPECT_EQ(qTlsFileMissing(key.c_str()), 1);
    char err[256] = "";
    ASSERT_EQ(qTlsGenerateKeyFile(key.c_str(), err), 0) << err;
    ASSERT_EQ(qTlsGenerateCertFile(key.c_str(), cert.c_str(), err), 0) << err;

    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sh("head -1 " + key), "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(sh("openssl rsa -in " + key + " -noout -text | head -1"), "Private-Key: (4096 bit, 2 primes)");
    std::string names = sh("openssl x509 -in " + cert + " -noout -subject -issuer");
    EXPECT_EQ(names, "subject=C = CH, ST = Some-State, O = Tessaline\nissuer=C = CH, ST = Some-State, O = Tessaline");
    std::string bc = sh("openssl x509 -in " + cert + " -noout -ext basicConstraints");
    EXPECT_NE(bc.find("critical"), std::string::npos) << bc;
    EXPECT_NE(bc.find("CA:TRUE"), std::string::npos) << bc;
    // The subject key identifier is the SHA-1 of the DER public key.
    std::string ski =
        sh("openssl x509 -in " + cert + " -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :' | tr A-F a-f");
    std::string sha =
        sh("openssl rsa -in " + key + " -RSAPublicKey_out -outform DER 2>/dev/null | sha1sum | cut -d' ' -f1");
    EXPECT_EQ(ski, sha);
    std::string span = sh("s=$(date -d \"$(openssl x509 -in " + cert +
                          " -noout -startdate | cut -d= -f2)\" +%s); e=$(date -d \"$(openssl x509 -in " + cert +
                          " -noout -enddate | cut -d= -f2)\" +%s); echo $((e-s))");
    EXPECT_EQ(span, "31536000");
    std::string serial = sh("openssl x509 -in " + cert + " -noout -serial | cut -d= -f2");
    EXPECT_LE(serial.size(), 40u) << serial; // at most 20 octets
    EXPECT_EQ(sh("openssl verify -CAfile " + cert + " " + cert), cert + ": OK");
    // Clients that check host names find the machine's name and the
    // loopback names, and nothing else.
    char host[256] = "";
    ASSERT_EQ(osGetHostName(host, sizeof host), 0);
    std::string dns = strcmp(host, "localhost") == 0 ? "" : "DNS:" + std::string(host) + ", ";
    std::string fixed = dns + "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1";
    std::string san = sh("openssl x509 -in " + cert + " -noout -ext subjectAltName | tail -1 | sed 's/^ *//'");
    if (isolated)
        EXPECT_EQ(san, fixed);
    else
        EXPECT_EQ(san.rfind(fixed, 0), 0u) << san;
    for (std::string check : {"-verify_hostname " + std::string(host), std::string("-verify_hostname localhost"),
                              std::string("-verify_ip 127.0.0.1"), std::string("-verify_ip ::1")})
        EXPECT_EQ(sh("openssl verify -CAfile " + cert + " " + check + " " + cert), cert + ": OK") << check;
    EXPECT_NE(sh("openssl verify -CAfile " + cert + " -verify_hostname other.example " + cert), cert + ": OK");

    // A second start finds both and keeps them.
    std::string before = readFile(key);
    EXPECT_EQ(qTlsFileMissing(key.c_str()), 0);
    EXPECT_EQ(qTlsGenerateKeyFile(key.c_str(), err), QERR_IO);
    EXPECT_EQ(readFile(key), before);
    EXPECT_EQ(qTlsLoadCredentials(cert.c_str(), key.c_str(), err), 0) << err;
    // No temporary files are left beside them.
    EXPECT_EQ(sh("ls " + d.path() + " | wc -l"), "2");
}

TEST(TlsCredentials, LoadingFailuresAndTheirTexts)
{
    TlsFixture fx = tlsFixture();
    TempDir d;
    std::string garbage = d.file("garbage.pem");
    run("printf 'hello world\\n' > " + garbage);
    std::string folder = d.file("folder");
    mkdir(folder.c_str(), 0700);
    struct Case {
        const char *what;
        std::string cert, key;
        std::string text; // expected text, or its start when it ends with '*'
    } cases[] = {
        {"missing key", fx.cert, d.file("none.pem"), "Private key file does not exist! (qssl:329)"},
        {"missing certificate", d.file("none.pem"), fx.key, "SSL certificate file does not exist! (qssl:347)"},
        {"garbage key", fx.cert, garbage, "qssl:336:PK - Invalid key tag or value"},
        {"garbage certificate", garbage, fx.key, "qssl:353:*"},
        // Something at the key's path that cannot be read is an error, and it
        // is not a missing file: nothing would replace it.
        {"unreadable key", fx.cert, folder, "qssl:336:PK - Read/write of file failed"},
        {"certificate path names a folder", folder, fx.key, "qssl:353:X509 - Read/write of file failed"},
    };
    for (const Case &c : cases) {
        char err[256] = "";
        EXPECT_EQ(qTlsLoadCredentials(c.cert.c_str(), c.key.c_str(), err), QERR_TLS) << c.what;
        if (c.text.back() == '*')
            EXPECT_EQ(std::string(err).rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << c.what << ": " << err;
        else
            EXPECT_STREQ(err, c.text.c_str()) << c.what;
    }
    EXPECT_EQ(qTlsFileMissing(folder.c_str()), 0);
    EXPECT_EQ(qTlsLoadCredentials(fx.cert.c_str(), fx.key.c_str(), nullptr), 0);
}

TEST(TlsClient, VerifiesTheServerAgainstTheBundleAndTheHostName)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    installLogContext();
    ASSERT_EQ(qTlsStartup(nullptr), 0);
    TestPki pki;
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    Process trusted("openssl s_server -accept 4601 -cert " + pki.file("srv.pem") + " -key " + pki.file("srv.key") +
                    " -rev");
    Process untrusted("openssl s_server -accept 4602 -cert " + pki.file("self.pem") + " -key " + pki.file("self.key") +
                      " -rev");
    ASSERT_TRUE(waitListening(4601, 5000));
    ASSERT_TRUE(waitListening(4602, 5000));
    qIpAddress local = ipv4(127, 0, 0, 1);

    qSocket *s = nullptr;
    char err[256] = "";
    ASSERT_EQ(qSocketOpen(&s, &local, 4601, 1, 2000, "localhost", err), 0) << err;
    ASSERT_EQ(s->secure, 1);
    const char line[] = "hello tls\n";
    int n = 0;
    for (int i = 0; i < 50 && n == 0; i++, usleep(10000))
        n = qSocketWrite(s, line, sizeof line - 1, err);
    EXPECT_EQ(n, int(sizeof line - 1)) << err;
    std::string got;
    for (int i = 0; i < 200 && got.size() < 10; i++) {
        char buf[64];
        int r = qSocketRead(s, buf, sizeof buf, err);
        ASSERT_GE(r, 0) << err;
        got.append(buf, size_t(r));
        usleep(10000);
    }
    EXPECT_EQ(got, "slt olleh\n");
    qSocketClose(s);

    struct Case {
        const char *what;
        uint16_t port;
        const char *host;
        const char *reason;
    } refused[] = {
        {"certificate from no trusted CA", 4602, "localhost",
         "SSL:The certificate is not correctly signed by the trusted CA"},
        {"trusted certificate for another name", 4601, "other.example",
         "SSL:The certificate Common Name (CN) does not match"},
    };
    for (const Case &c : refused) {
        s = reinterpret_cast<qSocket *>(1);
        err[0] = 0;
        EXPECT_EQ(qSocketOpen(&s, &local, c.port, 1, 2000, c.host, err), QERR_TLS) << c.what;
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << c.what << ": " << err;
    }
    unsetenv("SSL_CERT_FILE");
}

TEST(TlsClient, ServersOfferingOnlyOldVersionsWeakKeyExchangesOrSmallCurvesAreRefused)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    installLogContext();
    ASSERT_EQ(qTlsStartup(nullptr), 0);
    TestPki pki;
    // An RSA certificate of the same CA beside the EC one, for the RSA key
    // exchanges.
    std::string d = pki.dir.path();
    ASSERT_EQ(run("cd " + d +
                  " && openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=localhost "
                  ">/dev/null 2>&1 && openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out rsa.pem -days 2 -extfile ext >/dev/null 2>&1"),
              0);
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    // openssl's own security level would refuse some offers itself.
    const std::string weak = " -cipher DEFAULT@SECLEVEL=0";
    struct Case {
        const char *what;
        std::string options;
        bool accepted;
    } cases[] = {
        {"TLS 1.1 only", " -tls1_1" + weak, false},
        {"TLS 1.0 only", " -tls1" + weak, false},
        {"static RSA key exchange only", " -tls1_2 -cipher AES128-SHA:@SECLEVEL=0", false},
        {"a 224-bit curve only", " -tls1_2 -groups secp224r1" + weak, false},
        {"a 192-bit curve only", " -tls1_2 -groups secp192r1" + weak, false},
        {"ECDHE-ECDSA on P-256", " -tls1_2 -groups P-256", true},
        {"ECDHE-RSA on X25519", " -tls1_2 -groups X25519", true},
    };
    uint16_t port = 4610;
    for (const Case &c : cases) {
        bool rsa = c.options.find("AES128-SHA") != std::string::npos || c.options.find("X25519") != std::string::npos;
        std::string cert = rsa ? "rsa" : "srv";
        Process server("openssl s_server -accept " + std::to_string(port) + " -cert " +
                       pki.file((cert + ".pem").c_str()) + " -key " + pki.file((cert + ".key").c_str()) + c.options +
                       " -rev");
        ASSERT_TRUE(waitListening(port, 5000)) << c.what;
        qIpAddress local = ipv4(127, 0, 0, 1);
        qSocket *s = nullptr;
        char err[256] = "";
        int rc = qSocketOpen(&s, &local, port, 1, 2000, "localhost", err);
        if (c.accepted) {
            EXPECT_EQ(rc, 0) << c.what << ": " << err;
        } else {
            EXPECT_EQ(rc, QERR_TLS) << c.what;
            // Refused in the handshake, not for the certificate.
            EXPECT_EQ(std::string(err).find("SSL:The certificate"), std::string::npos) << c.what << ": " << err;
        }
        if (s)
            qSocketClose(s);
        port++;
    }
    unsetenv("SSL_CERT_FILE");
}

TEST(TlsRead, BytesBeforeTheCloseNotifyComeFirstThenEndOfData)
{
    installLogContext();
    TlsFixture fx = tlsFixture();
    char err[256] = "";
    ASSERT_EQ(qTlsLoadCredentials(fx.cert.c_str(), fx.key.c_str(), err), 0) << err;
    // The hub's own certificate is self-signed with CA:TRUE: it can be its
    // own trust anchor (and has no name to check).
    setenv("SSL_CERT_FILE", fx.cert.c_str(), 1);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    listen(lfd, 1);
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    int serverResult = -100;
    std::thread server([&] {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        qTlsSession *t = qTlsSessionCreate(fd, true, nullptr);
        char e[256];
        serverResult = qTlsHandshake(t, e);
        if (serverResult == 0)
            serverResult = qTlsSend(t, "bye", 3, e);
        qTlsSessionClose(t); // sends the close-notify
    });
    qIpAddress local = ipv4(127, 0, 0, 1);
    qSocket *s = nullptr;
    EXPECT_EQ(qSocketOpen(&s, &local, ntohs(sin.sin_port), 1, 2000, nullptr, err), 0) << err;
    server.join();
    close(lfd);
    ASSERT_EQ(serverResult, 3);
    ASSERT_NE(s, nullptr);
    usleep(50000);
    char buf[16];
    EXPECT_EQ(qSocketRead(s, buf, sizeof buf, err), 3);
    EXPECT_EQ(std::string(buf, 3), "bye");
    EXPECT_EQ(qSocketRead(s, buf, sizeof buf, err), QERR_END_OF_DATA);
    EXPECT_STREQ(err, "No more data (qssl:640)");
    qSocketClose(s);
    unsetenv("SSL_CERT_FILE");
}

namespace {

// A certificate for a throwaway EC key: signed by the TestPki's CA, or
// self-signed when pki is null; san "" for none.
std::string makeCert(const TempDir &dir, const char *name, const std::string &subject, const std::string &san,
                     const TestPki *pki)
{
    std::string d = dir.path();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string ext = san.empty() ? "" : " -extfile " + d + "/" + name + ".ext";
    std::string script =
        "cd " + d + " && printf '" + (san.empty() ? "" : "subjectAltName=" + san) + "\\n' > " + name + ".ext && ";
    if (pki)
        script += "openssl req" + ec + "-keyout " + name + ".key -out " + name + ".csr -subj " + subject +
                  " && openssl x509 -req -in " + name + ".csr -CA " + pki->file("ca.pem") + " -CAkey " +
                  pki->file("ca.key") + " -CAcreateserial -out " + name + ".pem -days 2" + ext;
    else
        script += "openssl req -x509" + ec + "-keyout " + name + ".key -out " + name + ".pem -subj " + subject +
                  " -days 2" + (san.empty() ? "" : " -addext subjectAltName=" + san);
    EXPECT_EQ(run("(" + script + ") >/dev/null 2>&1"), 0) << script;
    return dir.file((std::string(name) + ".pem").c_str());
}

} // namespace

TEST(TlsClient, AnAddressIsMatchedAgainstTheCertificatesAddressEntries)
{
    TlsFixture fx = tlsFixture(); // the hub's own generated certificate
    TempDir dir;
    struct Cert {
        std::string path;
        std::vector<std::pair<const char *, int>> hosts; // host, qTlsCertMatchesIp's answer
    } certs[] = {
        {fx.cert, {{"127.0.0.1", 1}, {"::1", 1}, {"[::1]", 1}, {"127.0.0.2", 0}, {"localhost", -1}}},
        {makeCert(dir, "both", "/CN=lab", "IP:10.9.8.7,DNS:lab.example,IP:fd00::7", nullptr),
         {{"10.9.8.7", 1},
          {"fd00::7", 1},
          {"fd00:0:0::7", 1},
          {"[fd00::7]", 1},
          {"10.9.8.8", 0},
          {"127.0.0.1", 0},
          {"::1", 0},
          {"::ffff:10.9.8.7", 0},
          {"lab.example", -1}}},
        // A name entry is no address entry, whatever the subject says.
        {makeCert(dir, "dns", "/CN=127.0.0.1", "DNS:localhost,DNS:127.0.0.1", nullptr), {{"127.0.0.1", 0}, {"::1", 0}}},
        // Without any subjectAltName the subject's common name still counts.
        {makeCert(dir, "cn", "/CN=127.0.0.1", "", nullptr), {{"127.0.0.1", 1}, {"127.0.0.10", 0}, {"::1", 0}}},
    };
    for (const Cert &c : certs) {
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        ASSERT_EQ(mbedtls_x509_crt_parse_file(&crt, c.path.c_str()), 0) << c.path;
        for (const auto &[host, want] : c.hosts)
            EXPECT_EQ(qTlsCertMatchesIp(&crt, host), want) << c.path << " " << host;
        mbedtls_x509_crt_free(&crt);
    }
}

TEST(TlsClient, AnAddressHostIsVerifiedByItsAddressEntriesAndTheChain)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    installLogContext();
    ASSERT_EQ(qTlsStartup(nullptr), 0);
    TestPki pki;
    TempDir dir;
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    std::string lab = makeCert(dir, "lab", "/CN=lab", "IP:127.0.0.1,IP:::1", &pki);
    std::string other = makeCert(dir, "other", "/CN=127.0.0.1", "IP:10.9.8.7,IP:fd00::7", &pki);
    std::string self = makeCert(dir, "self", "/CN=lab", "IP:127.0.0.1,IP:::1", nullptr);
    auto server = [&](const std::string &cert, int port, bool v6) {
        std::string key = cert.substr(0, cert.size() - 4) + ".key";
        return std::make_unique<Process>("openssl s_server " + std::string(v6 ? "-6 " : "-4 ") + "-accept " +
                                         std::to_string(port) + " -cert " + cert + " -key " + key + " -rev");
    };
    auto labV4 = server(lab, 4611, false), labV6 = server(lab, 4612, true);
    auto otherV4 = server(other, 4613, false), otherV6 = server(other, 4614, true);
    auto dnsOnly = server(pki.file("srv.pem"), 4615, false), selfV4 = server(self, 4616, false);
    qIpAddress v4 = ipv4(127, 0, 0, 1), v6 = ipv6Loopback();
    for (uint16_t port : {4611, 4613, 4615, 4616})
        ASSERT_TRUE(waitListening(port, 5000)) << port;
    for (uint16_t port : {4612, 4614}) {
        qSocketFd fd = Q_INVALID_SOCKET;
        for (int i = 0; i < 100 && qTcpConnect(&fd, &v6, port, 200, nullptr) != 0; i++)
            usleep(50000);
        ASSERT_GE(fd, 0) << port;
        close(fd);
    }

    // An address is not a name: its failure says which check failed.
    const char *mismatch =
        "SSL:The certificate IP address does not match with the expected address (IP address mismatch)\n";
    const char *nameMismatch = "Common Name (CN)";
    const char *unsigned_ = "SSL:The certificate is not correctly signed by the trusted CA";
    struct Case {
        const char *what;
        uint16_t port;
        const qIpAddress *addr;
        const char *host;
        const char *reason; // null: accepted
    } cases[] = {
        {"IPv4 entry", 4611, &v4, "127.0.0.1", nullptr},
        {"IPv6 entry", 4612, &v6, "::1", nullptr},
        {"IPv6 entry, host in brackets", 4612, &v6, "[::1]", nullptr},
        {"other IPv4 addresses only (and the address as common name)", 4613, &v4, "127.0.0.1", mismatch},
        {"other IPv6 addresses only", 4614, &v6, "::1", mismatch},
        {"DNS names only", 4615, &v4, "127.0.0.1", mismatch},
        {"matching entry, but from no trusted CA", 4616, &v4, "127.0.0.1", unsigned_},
        {"names still checked as names", 4615, &v4, "localhost", nullptr},
    };
    for (const Case &c : cases) {
        qSocket *s = nullptr;
        char err[256] = "";
        int rc = qSocketOpen(&s, c.addr, c.port, 1, 2000, c.host, err);
        if (!c.reason) {
            EXPECT_EQ(rc, 0) << c.what << ": " << err;
        } else {
            EXPECT_EQ(rc, QERR_TLS) << c.what;
            EXPECT_EQ(s, nullptr) << c.what;
            EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << c.what << ": " << err;
            if (c.reason == unsigned_) {
                EXPECT_EQ(std::string(err).find(mismatch), std::string::npos) << c.what << ": " << err;
            }
            EXPECT_EQ(std::string(err).find(nameMismatch), std::string::npos) << c.what << ": " << err;
        }
        qSocketClose(s);
    }
    unsetenv("SSL_CERT_FILE");
}

TEST(TlsCredentials, TheGeneratedCertificateNamesTheInterfaceAddresses)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    // Two interfaces, one address on both; a link-local address (added by
    // the kernel to a link that is up); another loopback address.
    ASSERT_EQ(run("ip link add d0 type veth peer name d1 && ip link set d0 up && "
                  "ip link set d1 up && ip addr add 10.66.0.7/24 dev d0 && ip addr add 10.66.0.8/24 dev d0 && "
                  "ip addr add fd00:66::7/64 dev d0 nodad && ip addr add 192.168.66.1/24 dev d1 && "
                  "ip addr add 10.66.0.7/32 dev d1 && ip addr add fe80::66/64 dev d1 nodad && "
                  "ip addr add 127.0.0.2/8 dev lo"),
              0);
    TlsFixture fx = tlsFixture();
    TempDir d;
    std::string cert = d.file("c.pem");
    char err[256] = "";
    ASSERT_EQ(qTlsGenerateCertFile(fx.key.c_str(), cert.c_str(), err), 0) << err;

    std::vector<std::string> names = altNames(cert), fixed = fixedAltNames();
    ASSERT_GE(names.size(), fixed.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(fixed.size())), fixed);
    std::vector<std::string> rest(names.begin() + long(fixed.size()), names.end());
    // IPv4 first, each address once, no link-local or loopback one.
    std::vector<std::string> v4(rest.begin(), rest.begin() + std::min(rest.size(), size_t(3))), v6;
    std::sort(v4.begin(), v4.end());
    EXPECT_EQ(v4, (std::vector<std::string>{"IP:10.66.0.7", "IP:10.66.0.8", "IP:192.168.66.1"})) << sh("ip addr");
    if (rest.size() > 3)
        v6.assign(rest.begin() + 3, rest.end());
    EXPECT_EQ(v6, std::vector<std::string>{"IP:fd00:66::7"}) << sh("ip addr");

    // A client trusting it reaches the hub at those addresses.
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&crt, cert.c_str()), 0);
    for (const char *host : {"10.66.0.7", "10.66.0.8", "192.168.66.1", "fd00:66::7", "[fd00:66::7]", "127.0.0.1"})
        EXPECT_EQ(qTlsCertMatchesIp(&crt, host), 1) << host;
    for (const char *host : {"10.66.0.9", "fe80::66", "127.0.0.2"})
        EXPECT_EQ(qTlsCertMatchesIp(&crt, host), 0) << host;
    mbedtls_x509_crt_free(&crt);
    EXPECT_EQ(sh("openssl verify -CAfile " + cert + " -verify_ip 10.66.0.7 " + cert), cert + ": OK");
}

TEST(TlsCredentials, ManyAddressesAreBoundedAndTheCertificateStaysWhole)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    // The longest host name Linux allows, so that every byte of room counts.
    std::string host(64, 'h');
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
    ASSERT_EQ(sethostname(host.data(), host.size()), 0);
    std::string batch = "link add d0 type veth peer name d1\nlink set d0 up\n";
    for (int i = 1; i <= 20; i++)
        batch += "addr add 10.67.0." + std::to_string(i) + "/24 dev d0\n";
    for (int i = 1; i <= 40; i++)
        batch += "addr add fd00:67::" + std::to_string(i) + "/64 dev d0 nodad\n";
    ASSERT_EQ(run("printf '" + batch + "' | ip -batch -"), 0);
    TlsFixture fx = tlsFixture();
    TempDir d;
    std::string cert = d.file("c.pem");
    char err[256] = "";
    ASSERT_EQ(qTlsGenerateCertFile(fx.key.c_str(), cert.c_str(), err), 0) << err;
    EXPECT_EQ(qTlsLoadCredentials(cert.c_str(), fx.key.c_str(), err), 0) << err;
    EXPECT_EQ(sh("openssl verify -CAfile " + cert + " " + cert), cert + ": OK");

    std::vector<std::string> names = altNames(cert);
    ASSERT_EQ(names.size(), 4u + 32u);
    EXPECT_EQ(names[0], "DNS:" + host);
    size_t v4 = 0, v6 = 0;
    for (size_t i = 4; i < names.size(); i++) {
        bool isV6 = names[i].find(':', 3) != std::string::npos;
        (isV6 ? v6 : v4)++;
        EXPECT_TRUE(isV6 || v6 == 0) << "IPv4 after IPv6: " << names[i];
    }
    // Every IPv4 address, then as many IPv6 ones as the bound leaves.
    EXPECT_EQ(v4, 20u);
    EXPECT_EQ(v6, 12u);
}
