// Playlist classification and resolution on arbitrary bytes.
//
// Input layout: an optional address of the playlist, then a NUL byte, then the response body.
// Without a NUL byte the whole input is the body. The address is a fixed one unless the input
// gives a valid http or https address (a reply's final address is always such an address).

#include "klplaylistformat.h"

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

void checkStreams(const KLPlaylistStreams &streams)
{
    for (auto it = streams.cbegin(); it != streams.cend(); ++it) {
        check(it.key() != 0);
        check(!it.value().isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QUrl url(QStringLiteral("https://user:pass@cdn.example:8443/a/b/master.m3u8?token=1"));
    QByteArray body = input;
    const qsizetype nul = input.indexOf('\0');
    if (nul >= 0) {
        const QUrl given(QString::fromUtf8(input.left(nul)), QUrl::TolerantMode);
        if (given.isValid() && !given.host().isEmpty() &&
            (given.scheme() == QLatin1String("http") || given.scheme() == QLatin1String("https")))
            url = given;
        body = input.mid(nul + 1);
    }

    const KLPlaylist::PlaylistType type = KLPlaylistFormat::typeFromData(body);
    check(type != KLPlaylist::UnknowPlaylist);
    // What decides the type of a short response decides it the same way for a longer one.
    if (type == KLPlaylist::HlsMasterPlaylist)
        check(KLPlaylistFormat::typeFromData(body + "\n#EXT-X-TARGETDURATION:1\n") == type);

    const KLPlaylistStreams master = KLPlaylistFormat::hlsMasterStreams(body, url);
    checkStreams(master);
    // Every variant is a line of its own: there are never more variants than lines.
    check(master.size() <= body.count('\n'));

    checkStreams(KLPlaylistFormat::jsonStreams(body));

    // An ICY answer is known by its status line; its bitrate is one header value, never more.
    QByteArray icyBitrate = "unset";
    if (KLPlaylistFormat::isIcyStreamHead(body, &icyBitrate))
        check(body.startsWith("ICY 200") && !icyBitrate.contains('\n') && icyBitrate != "unset");
    else
        check(icyBitrate == "unset");

    // A single stream is the address itself, under a bitrate above 0.
    for (const KLPlaylistStreams &single : {KLPlaylistFormat::hlsMediaStreams(body, url),
                                            KLPlaylistFormat::plainStreams(body.left(64), url)}) {
        check(single.size() == 1 && single.cbegin().key() != 0 && single.cbegin().value() == url);
    }
    return 0;
}
