/*
 * Decides whether an overriding service address may be used. The environment reader passes its
 * value to the acceptance check, which consults the loopback test only for the plain scheme.
 */
#include "base/ServiceAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ServiceAddress {

// Parsed here rather than with QHostAddress, which alone would make the program load Qt Network and the
// Kerberos libraries under it.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    // Characters outside Latin-1 become question marks here, so such a host fails both parses
    // below.
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.constData(), &v6) == 1) {
        // Byte 12 is the first octet of the embedded IPv4 address, as in ::ffff:127.0.0.1.
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

std::optional<QUrl> accepted(const QString& value, const QString& secure, const QString& plain) {
    if (value.isEmpty()) {
        return std::nullopt;
    }
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    if (url.scheme() == secure || (url.scheme() == plain && isLoopbackHost(url.host()))) {
        return url;
    }
    return std::nullopt;
}

std::optional<QUrl> fromEnvironment(const char* name, const QString& secure, const QString& plain) {
    return accepted(qEnvironmentVariable(name), secure, plain);
}

} // namespace ServiceAddress
