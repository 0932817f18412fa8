#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Addresses of outside services that the environment may override for a run (a stand-in server, a staging
// service): only over the secure scheme, or the plain one to this machine, so no variable can send keys,
// audio or text in the clear across a network.
namespace ServiceAddress {

// The host as QUrl gives it: "localhost", 127.0.0.0/8, ::1 or an IPv4 loopback address mapped into IPv6.
bool isLoopbackHost(const QString& host);

// `value` as a URL when it has a host and its scheme is `secure`, or `plain` with a loopback host; none for
// anything else, an empty value included.
std::optional<QUrl> accepted(const QString& value, const QString& secure, const QString& plain);

// accepted() of the environment variable `name`.
std::optional<QUrl> fromEnvironment(const char* name, const QString& secure, const QString& plain);

} // namespace ServiceAddress
