// Every attribute value reader over any NUL-terminated text held in a
// buffer of exactly its size: nothing may read past the zero, and the
// returned positions stay inside the text.
#include "httpsupport/parsers.h"
#include "qapi/qapi.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    strcpy(hubSerialNumber, "NODEHBR2-0123456789");
    std::unique_ptr<char[]> buf(new char[size + 1]);
    memcpy(buf.get(), data, size);
    buf[size] = 0;
    const char *t = buf.get();
    const char *end = t + strlen(t);

    ParseUint(t);
    ParseInt(t);
    ScheduleRecord s;
    ParseSchedule(t, &s);
    static const char *const names[] = {"POST", "GET", "PUT"};
    const EnumTable table{3, names};
    int e = ParseEnum(t, &table);
    check(e >= 0 && e < 3);
    qIpAddress a;
    const char *p = ParseIPv4(t, &a);
    check(p >= t && p <= end);
    p = ParseIPv6(t, &a);
    check(p >= t && p <= end);
    IpConfig cfg;
    ParseIpConfig(t, &cfg);
    const CredentialHash *h = SetPasswordHash("admin", t);
    check(h->length == 0 || h->length == 16);
    CallbackCredentials cred;
    ParseCallbackCredentials(t, &cred);
    check(cred.user == t && cred.userLength <= 31 && cred.userLength <= size_t(end - t));
    return 0;
}
