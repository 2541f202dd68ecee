// Now-playing description and identifier parsing on arbitrary bytes.
//
// Input layout: an optional meta address, then a NUL byte, then the response body. Without a
// NUL byte the whole input is the body and the meta address is a fixed one with credentials.

#include "klmetadataupdater.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Without a network access manager: an identifier change only logs that nothing was fetched.
class Updater : public KLMetadataUpdater
{
public:
    Updater()
        : KLMetadataUpdater(nullptr)
    {}
    using KLMetadataUpdater::metaIdJsonParse;
    using KLMetadataUpdater::metaJsonParse;
};

QCoreApplication *application()
{
    static int argc = 1;
    static char name[] = "fuzz-metadata";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return new QCoreApplication(argc, argv);
    }();
    return app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    application();
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QUrl metaUrl(QStringLiteral("https://user:pass@meta.example:8443/api/now/meta.json?s=1"));
    QByteArray body = input;
    const qsizetype nul = input.indexOf('\0');
    if (nul >= 0) {
        metaUrl = QUrl(QString::fromUtf8(input.left(nul)), QUrl::TolerantMode);
        body = input.mid(nul + 1);
    }

    Updater updater;
    updater.setMetaUrl(metaUrl);
    const bool parsed = updater.metaJsonParse(body, false);
    check(parsed == QJsonDocument::fromJson(body).isObject());
    if (parsed) {
        // A relative cover stays on the meta address's host, with its credentials (a cover
        // behind the same authentication loads).
        const QString coverText =
            QJsonDocument::fromJson(body).object().value(QLatin1String("cover")).toString();
        const QUrl cover = updater.coverUrl();
        const QUrl given(coverText, QUrl::TolerantMode);
        if (metaUrl.isValid() && !given.isEmpty() && given.isRelative()) {
            check(cover.userInfo() == metaUrl.userInfo() && cover.host() == metaUrl.host());
            check(updater.json().value(QLatin1String("cover")).toString() == cover.toString());
        }

        // The silent path gives the same state as the signalling one.
        Updater silent;
        silent.setMetaUrl(metaUrl);
        check(silent.metaJsonParse(body, true));
        check(silent.metaJson() == updater.metaJson());
    }
    check(QJsonDocument::fromJson(updater.metaJson().toUtf8()).isObject());
    check(updater.metaIdJsonParse(body) == parsed);

    const QString excerpt = KLMetadataUpdater::logExcerpt(body);
    check(excerpt.size() <= KLMetadataUpdater::logExcerptSize * 4);
    for (const QChar c : excerpt)
        check(c.unicode() >= 0x20 && !(c.unicode() >= 0x7f && c.unicode() < 0xa0));
    return 0;
}
