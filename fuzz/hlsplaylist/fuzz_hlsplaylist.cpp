// HLS media playlist reading on arbitrary bytes.
//
// Input layout: an optional address of the playlist, then a NUL byte, then the body. Without a
// NUL byte the whole input is the body. The address is a fixed one unless the input gives a
// valid http or https address (a reply's final address is always such an address).

#include "klhlsmediaplaylist.h"

#include <QByteArray>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QUrl url(QStringLiteral("https://user:pass@cdn.example:8443/live/v1/index.m3u8?token=1"));
    QByteArray body = input;
    const qsizetype nul = input.indexOf('\0');
    if (nul >= 0) {
        const QUrl given(QString::fromUtf8(input.left(nul)), QUrl::TolerantMode);
        if (given.isValid() && !given.host().isEmpty() &&
            (given.scheme() == QLatin1String("http") || given.scheme() == QLatin1String("https")))
            url = given;
        body = input.mid(nul + 1);
    }

    const KLHlsMediaPlaylist playlist = KLHlsMediaPlaylist::parse(body, url, 64000);
    check(playlist.reloadIntervalMs > 100);
    // Every segment has an "#EXTINF:" line and an address line of its own.
    check(playlist.chunks.size() <= body.count("#EXTINF:"));
    for (auto it = playlist.chunks.cbegin(); it != playlist.chunks.cend(); ++it) {
        check(it.key() == it->sequence);
        check(it->duration > 0);
        check(it->bitrate == 64000);
        check(it->url.scheme() == QLatin1String("http") ||
              it->url.scheme() == QLatin1String("https"));
        // Addresses never carry a line end.
        check(!it->url.toString().contains(QLatin1Char('\r')));
        check(!it->isDownloaded && it->readPosition == 0 && it->data.isEmpty());
    }
    return 0;
}
