#pragma once

#include "klplayerglobal.h"

#include <QString>
#include <QUrl>

// Stream addresses carry the listener's user id and session id as user name and password.
// Everything that prints an address or an error text (Qt's own texts name the whole request
// address) passes it through redacted() first, and requests send the credentials only to the
// origin that the address names.
namespace KLCredentials {

// The text without the user info of any address in it ("scheme://user:password@host" becomes
// "scheme://host") and cut at its first line break: what follows a line break in an address
// or an error text is request header lines (the engine's address string carries its
// Authorization header that way).
KELVANEPLAYER_EXPORT QString redacted(const QString &text);
// The address without user name and password, as text.
KELVANEPLAYER_EXPORT QString redacted(const QUrl &url);

// True when both addresses have the same scheme, host and port (default ports filled in).
KELVANEPLAYER_EXPORT bool isSameOrigin(const QUrl &a, const QUrl &b);

} // namespace KLCredentials
