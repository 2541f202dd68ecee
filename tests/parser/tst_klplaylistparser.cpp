#include "klicyprobe.h"
#include "klnetworkaccessmanager.h"
#include "klplayerinterface.h"
#include "klplaylistformat.h"
#include "klplaylistparser.h"
#include "loopbackhttpserver.h"

#include <QAtomicInteger>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Streams = KLPlaylistStreams;

namespace {

// A player for the parser: its name and its network access manager.
class ParserTestPlayer : public QObject, public KLPlayerInterface
{
public:
    QObject *playerObject() override { return this; }
    QString playerName() const override { return QStringLiteral("KLPlayer #7"); }
    KLNetworkAccessManager *nam() const override { return manager; }
    HSTREAM stream() const override { return 0; }
    uint bitrateByCoef(double) const override { return 0; }
    QUrl streamByBitrate(uint) const override { return {}; }

    KLNetworkAccessManager *manager = nullptr;
};

// Trusts the loopback servers' test certificate.
class TestManager : public KLNetworkAccessManager
{
public:
    using KLNetworkAccessManager::KLNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override
    {
        QNetworkRequest trusting(request);
        trusting.setSslConfiguration(LoopbackHttpServer::clientSslConfiguration());
        return KLNetworkAccessManager::createRequest(op, trusting, outgoingData);
    }
};

Streams streams(std::initializer_list<std::pair<uint, const char *>> entries)
{
    Streams result;
    for (const auto &[bitrate, address] : entries)
        result.insert(bitrate, QUrl(QString::fromUtf8(address)));
    return result;
}

QByteArray masterPlaylist(int variants, const QByteArray &lineEnd = "\n")
{
    QByteArray text = "#EXTM3U" + lineEnd;
    for (int i = 1; i <= variants; ++i) {
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(i * 1000) +
                ",CODECS=\"mp4a.40.2\"" + lineEnd + "v" + QByteArray::number(i) + "/index.m3u8" +
                lineEnd;
    }
    return text;
}

QByteArray sineFiller(qint64 tick)
{
    return QByteArray(1024, char('A' + tick % 26));
}

} // namespace

Q_DECLARE_METATYPE(KLPlaylistParser::PlaylistType)

class tst_KLPlaylistParser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void typeFromData_data();
    void typeFromData();
    void masterStreams_data();
    void masterStreams();
    void jsonStreams_data();
    void jsonStreams();
    void plainAndMediaStreams();

    void pushAndRecordAreNotFetched_data();
    void pushAndRecordAreNotFetched();
    void responses_data();
    void responses();
    void remoteListsNameNetworkAddressesOnly_data();
    void remoteListsNameNetworkAddressesOnly();
    void audioStreamIsCutOffAtOnce();
    void masterResolvedAgainstRedirectedAddress();
    void oversizedMasterFails();
    void largeStreamsAndFilesAreNotRefused();
    void masterOverTimeLimitFails();
    void failuresLogWithoutCredentials_data();
    void failuresLogWithoutCredentials();
    void insecureRedirectIsRefused();
    void answersWithoutHttpStatus_data();
    void answersWithoutHttpStatus();
    void icyProbeKeepsCredentialsToTheirHost();
    void abortAndReplace();
    void withoutPlayerOrManagerNothingHappens();

private:
    // Parses url and waits for the result; false if none came.
    bool parseAndWait(const QUrl &url, Streams *result, bool *isHls, int timeoutMs = 5000);

    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<ParserTestPlayer> m_player;
    KLPlaylistParser *m_parser = nullptr;
};

void tst_KLPlaylistParser::initTestCase()
{
    qRegisterMetaType<KLPlaylistStreams>("KLPlaylistStreams");
}

void tst_KLPlaylistParser::init()
{
    m_server = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_server->listen());
    m_player = std::make_unique<ParserTestPlayer>();
    m_player->manager = new TestManager(m_player.get());
    m_parser = new KLPlaylistParser(m_player.get());
    QCOMPARE(m_parser->parent(), m_player.get());
}

void tst_KLPlaylistParser::cleanup()
{
    // Replies that the parser released may still wait for their deletion here: the player
    // and its manager go with them.
    m_player.reset();
    m_server.reset();
}

bool tst_KLPlaylistParser::parseAndWait(const QUrl &url, Streams *result, bool *isHls,
                                        int timeoutMs)
{
    QSignalSpy finished(m_parser, &KLPlaylistParser::parsingFinished);
    m_parser->parse(url);
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return false;
    if (finished.size() != 1 || m_parser->isProcessing())
        return false;
    *result = finished.first().at(0).value<Streams>();
    *isHls = finished.first().at(1).toBool();
    return true;
}

void tst_KLPlaylistParser::typeFromData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<KLPlaylistParser::PlaylistType>("type");

    QTest::newRow("json list") << QByteArray(R"([{"streamUrl":"http://a/1","bandwidth":64000}])")
                               << KLPlaylistParser::BassMasterPlaylist;
    QTest::newRow("json wins over m3u")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:\n\"streamUrl\": \"bandwidth\":")
        << KLPlaylistParser::BassMasterPlaylist;
    QTest::newRow("json with a blank before the colon")
        << QByteArray(R"([{"streamUrl" : "http://a/1", "bandwidth" : 1}])")
        << KLPlaylistParser::BassPlaylist;
    QTest::newRow("master") << masterPlaylist(1) << KLPlaylistParser::HlsMasterPlaylist;
    QTest::newRow("media") << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n")
                           << KLPlaylistParser::HlsPlaylist;
    QTest::newRow("master wins over media")
        << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-STREAM-INF:BANDWIDTH=1\n")
        << KLPlaylistParser::HlsMasterPlaylist;
    QTest::newRow("plain extended m3u")
        << QByteArray("#EXTM3U\n#EXTINF:-1,Radio\nhttp://a/stream\n")
        << KLPlaylistParser::BassPlaylist;
    QTest::newRow("byte order mark before the header")
        << QByteArray("\xEF\xBB\xBF") + masterPlaylist(2) << KLPlaylistParser::BassPlaylist;
    QTest::newRow("lower-case header")
        << QByteArray("#extm3u\n#EXT-X-TARGETDURATION:10\n") << KLPlaylistParser::BassPlaylist;
    QTest::newRow("pls") << QByteArray("[playlist]\nFile1=http://a/s\n")
                         << KLPlaylistParser::BassPlaylist;
    QTest::newRow("mp3 frames") << QByteArray("\xFF\xFB\x90\x64\x00\x00", 6)
                                << KLPlaylistParser::BassPlaylist;
    QTest::newRow("empty") << QByteArray() << KLPlaylistParser::BassPlaylist;
}

void tst_KLPlaylistParser::typeFromData()
{
    QFETCH(QByteArray, data);
    QFETCH(KLPlaylistParser::PlaylistType, type);
    QCOMPARE(KLPlaylistFormat::typeFromData(data), type);
}

void tst_KLPlaylistParser::masterStreams_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QUrl>("finalUrl");
    QTest::addColumn<Streams>("expected");

    const QUrl master(QStringLiteral("https://u:p@cdn.example:8443/a/b/master.m3u8?token=1"));

    QTest::newRow("relative variant")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nlow/index.m3u8\n") << master
        << streams({{64000, "https://u:p@cdn.example:8443/a/b/low/index.m3u8"}});
    QTest::newRow("variant with its own query")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nlow.m3u8?x=2\n") << master
        << streams({{64000, "https://u:p@cdn.example:8443/a/b/low.m3u8?x=2"}});
    QTest::newRow("absolute path")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n/x/y.m3u8\n") << master
        << streams({{64000, "https://u:p@cdn.example:8443/x/y.m3u8"}});
    QTest::newRow("absolute address")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nhttp://other.example/z.m3u8\n")
        << master << streams({{64000, "http://other.example/z.m3u8"}});
    QTest::newRow("scheme-relative address")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n//other.example/z.m3u8\n")
        << master << streams({{64000, "https://other.example/z.m3u8"}});
    QTest::newRow("master at the root")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nlow.m3u8\n")
        << QUrl(QStringLiteral("http://h")) << streams({{64000, "http://h/low.m3u8"}});
    QTest::newRow("last BANDWIDTH on the line wins")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000\n"
                      "hi.m3u8\n")
        << master << streams({{1000000, "https://u:p@cdn.example:8443/a/b/hi.m3u8"}});
    QTest::newRow("equal bandwidths are both kept")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\na.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=64000\nb.m3u8\n")
        << master
        << streams({{64000, "https://u:p@cdn.example:8443/a/b/a.m3u8"},
                    {64000, "https://u:p@cdn.example:8443/a/b/b.m3u8"}});
    QTest::newRow("unterminated last variant is lost")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\na.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=128000\nb.m3u8")
        << master << streams({{64000, "https://u:p@cdn.example:8443/a/b/a.m3u8"}});
    QTest::newRow("zero bandwidth is skipped")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=0\na.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=96000\nb.m3u8\n")
        << master << streams({{96000, "https://u:p@cdn.example:8443/a/b/b.m3u8"}});
    QTest::newRow("bandwidth beyond 32 bits is skipped")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=99999999999\na.m3u8\n") << master
        << Streams();
    QTest::newRow("CR LF line ends")
        << masterPlaylist(2, "\r\n") << QUrl(QStringLiteral("http://h/m/master.m3u8"))
        << streams({{1000, "http://h/m/v1/index.m3u8"}, {2000, "http://h/m/v2/index.m3u8"}});
    QTest::newRow("no variants") << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:\n") << master
                                 << Streams();
}

void tst_KLPlaylistParser::masterStreams()
{
    QFETCH(QByteArray, data);
    QFETCH(QUrl, finalUrl);
    QFETCH(Streams, expected);
    const Streams result = KLPlaylistFormat::hlsMasterStreams(data, finalUrl);
    QCOMPARE(result, expected);
    // Variants of one bitrate keep their document order.
    for (uint bitrate : expected.uniqueKeys()) {
        QList<QUrl> values = result.values(bitrate);
        QList<QUrl> wanted = expected.values(bitrate);
        std::sort(values.begin(), values.end(), [](auto &a, auto &b) { return a < b; });
        std::sort(wanted.begin(), wanted.end(), [](auto &a, auto &b) { return a < b; });
        QCOMPARE(values, wanted);
    }
}

void tst_KLPlaylistParser::jsonStreams_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<Streams>("expected");

    QTest::newRow("two streams") << QByteArray(
                                        R"([{"streamUrl":"http://a/64","bandwidth":64000},)"
                                        R"({"streamUrl":"http://a/128","bandwidth":128000}])")
                                 << streams({{64000, "http://a/64"}, {128000, "http://a/128"}});
    QTest::newRow("unusable entries are skipped")
        << QByteArray(R"([{"streamUrl":"http://a/0","bandwidth":0},)"
                      R"({"streamUrl":"","bandwidth":64000},)"
                      R"({"streamUrl":"http://a/none"},)"
                      R"({"streamUrl":"http://a/text","bandwidth":"64000"},)"
                      R"({"streamUrl":"http://a/neg","bandwidth":-64000},)"
                      R"(7,)"
                      R"({"streamUrl":"http://a/ok","bandwidth":32000}])")
        << streams({{32000, "http://a/ok"}});
    QTest::newRow("an object, not an array")
        << QByteArray(R"({"streamUrl":"http://a/64","bandwidth":64000})") << Streams();
    QTest::newRow("broken json") << QByteArray(R"([{"streamUrl":"http://a/64","bandwidth":)")
                                 << Streams();
}

void tst_KLPlaylistParser::jsonStreams()
{
    QFETCH(QByteArray, data);
    QFETCH(Streams, expected);
    QCOMPARE(KLPlaylistFormat::jsonStreams(data), expected);
}

void tst_KLPlaylistParser::plainAndMediaStreams()
{
    const QUrl url(QStringLiteral("http://h/s"));
    QCOMPARE(KLPlaylistFormat::plainStreams("128", url), streams({{128000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::plainStreams("128,128", url), streams({{128000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::plainStreams("", url), streams({{64000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::plainStreams("0", url), streams({{64000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::plainStreams("99999999", url), streams({{64000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::hlsMediaStreams("#EXTM3U\n#BANDWIDTH:96000\n", url),
             streams({{96000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::hlsMediaStreams("#EXTM3U\n#BANDWIDTH:0\n", url),
             streams({{64000, "http://h/s"}}));
    QCOMPARE(KLPlaylistFormat::hlsMediaStreams("#EXTM3U\n", url), streams({{64000, "http://h/s"}}));
}

void tst_KLPlaylistParser::pushAndRecordAreNotFetched_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("push") << QStringLiteral("push:feed");
    QTest::newRow("record") << QStringLiteral("record:0");
}

void tst_KLPlaylistParser::pushAndRecordAreNotFetched()
{
    QFETCH(QString, address);
    QSignalSpy processing(m_parser, &KLPlaylistParser::isProcessingChanged);
    QSignalSpy finished(m_parser, &KLPlaylistParser::parsingFinished);
    m_parser->parse(QUrl(address));
    // Answered at once, from inside parse().
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).value<Streams>(), Streams());
    QCOMPARE(finished.first().at(1).toBool(), false);
    QCOMPARE(processing.size(), 0);
    QTest::qWait(50);
    QCOMPARE(m_server->requests().size(), 0);
}

void tst_KLPlaylistParser::responses_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("icyBr");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Streams>("expected");
    QTest::addColumn<bool>("isHls");

    // "URL" in an expected address stands for the address that was parsed.
    const QByteArray master = masterPlaylist(40); // well above the classification size
    QVERIFY(master.size() > KLPlaylistParser::classificationSize);
    Streams masterStreams;
    for (int i = 1; i <= 40; ++i)
        masterStreams.insert(i * 1000, QUrl(QStringLiteral("URL/v%1/index.m3u8").arg(i)));

    QTest::newRow("audio with icy-br")
        << QByteArray("audio/mpeg") << QByteArray("128") << QByteArray(4096, 'x')
        << streams({{128000, "URL"}}) << false;
    QTest::newRow("audio without icy-br")
        << QByteArray("audio/mpeg") << QByteArray() << QByteArray(4096, 'x')
        << streams({{64000, "URL"}}) << false;
    QTest::newRow("audio/x-mpegurl is a stream, its body unread")
        << QByteArray("audio/x-mpegurl") << QByteArray() << master << streams({{64000, "URL"}})
        << false;
    QTest::newRow("text is a stream")
        << QByteArray("text/plain") << QByteArray() << master << streams({{64000, "URL"}}) << false;
    QTest::newRow("master by content type, read to the end")
        << QByteArray("application/vnd.apple.mpegurl") << QByteArray() << master << masterStreams
        << true;
    QTest::newRow("master, upper-case content type")
        << QByteArray("Audio/MpegURL") << QByteArray() << master << masterStreams << true;
    QTest::newRow("small master without content type")
        << QByteArray() << QByteArray() << masterPlaylist(2)
        << streams({{1000, "URL/v1/index.m3u8"}, {2000, "URL/v2/index.m3u8"}}) << true;
    QTest::newRow("media playlist")
        << QByteArray("application/x-mpegurl") << QByteArray()
        << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#BANDWIDTH:96000\n") +
               QByteArray(2000, '\n')
        << streams({{96000, "URL/live.m3u8"}}) << true;
    QTest::newRow("json list") << QByteArray("application/json") << QByteArray()
                               << QByteArray(R"([{"streamUrl":"http://a/64","bandwidth":64000},)"
                                             R"({"streamUrl":"http://a/128","bandwidth":128000}])")
                               << streams({{64000, "http://a/64"}, {128000, "http://a/128"}})
                               << false;
    QTest::newRow("pls body without content type")
        << QByteArray() << QByteArray("56") << QByteArray("[playlist]\nFile1=http://a/s\n")
        << streams({{56000, "URL"}}) << false;
    QTest::newRow("empty body") << QByteArray() << QByteArray("128") << QByteArray() << Streams()
                                << false;
}

void tst_KLPlaylistParser::responses()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, icyBr);
    QFETCH(QByteArray, body);
    QFETCH(Streams, expected);
    QFETCH(bool, isHls);

    LoopbackHttpHeaders headers;
    if (!contentType.isEmpty())
        headers.append({"Content-Type", contentType});
    if (!icyBr.isEmpty())
        headers.append({"icy-br", icyBr});
    m_server->serve(QStringLiteral("/dir/live.m3u8"), 200, body, headers);

    const QUrl url = m_server->url(QStringLiteral("/dir/live.m3u8"));
    const QString dir = m_server->url(QStringLiteral("/dir")).toString();
    Streams wanted;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QString address = it.value().toString();
        if (address == QLatin1String("URL"))
            address = url.toString();
        else if (address == QLatin1String("URL/live.m3u8"))
            address = url.toString();
        else
            address.replace(QLatin1String("URL"), dir);
        wanted.insert(it.key(), QUrl(address));
    }

    QSignalSpy processing(m_parser, &KLPlaylistParser::isProcessingChanged);
    Streams result;
    bool resultIsHls = !isHls;
    QVERIFY(parseAndWait(url, &result, &resultIsHls));
    QCOMPARE(result, wanted);
    QCOMPARE(resultIsHls, isHls);
    QCOMPARE(processing.size(), 2);
    QCOMPARE(processing.at(0).at(0).toBool(), true);
    QCOMPARE(processing.at(1).at(0).toBool(), false);
}

void tst_KLPlaylistParser::audioStreamIsCutOffAtOnce()
{
    // An endless audio stream, and one without a content type (decided by its first bytes).
    for (const QByteArray &contentType : {QByteArray("audio/mpeg"), QByteArray()}) {
        QAtomicInteger<qint64> pieces = 0;
        QPointer<LoopbackHttpExchange> exchange;
        m_server->route(QStringLiteral("/stream"), [&](LoopbackHttpExchange &ex) {
            exchange = &ex;
            LoopbackHttpHeaders headers{{"icy-br", "192"}};
            if (!contentType.isEmpty())
                headers.append({"Content-Type", contentType});
            ex.writeHead(200, headers);
            ex.stream(
                [&](qint64 tick) {
                    pieces.fetchAndAddOrdered(1);
                    return sineFiller(tick);
                },
                10);
        });
        Streams result;
        bool isHls = true;
        QVERIFY(parseAndWait(m_server->url(QStringLiteral("/stream")), &result, &isHls));
        QCOMPARE(result, (Streams{{192000, m_server->url(QStringLiteral("/stream"))}}));
        QCOMPARE(isHls, false);
        // The client went away: the server stops writing after a few pieces.
        QTRY_VERIFY(!exchange || !exchange->isClientConnected());
        const qint64 written = pieces.loadAcquire();
        QTest::qWait(200);
        QVERIFY2(pieces.loadAcquire() <= written + 1, qPrintable(QString::number(written)));
        QVERIFY2(written < 10, qPrintable(QString::number(written)));
    }
}

void tst_KLPlaylistParser::masterResolvedAgainstRedirectedAddress()
{
    m_server->route(QStringLiteral("/start"), [this](LoopbackHttpExchange &ex) {
        ex.redirect(302, m_server->url(QStringLiteral("/a/b/master.m3u8?session=9")));
    });
    m_server->serve(QStringLiteral("/a/b/master.m3u8"), 200,
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nlow/index.m3u8\n"
                    "#EXT-X-STREAM-INF:BANDWIDTH=128000\n/x/y.m3u8\n",
                    {{"Content-Type", "application/vnd.apple.mpegurl"}});

    Streams result;
    bool isHls = false;
    QVERIFY(parseAndWait(m_server->url(QStringLiteral("/start?first=1")), &result, &isHls));
    QVERIFY(isHls);
    // The master's query is not passed on to its variants.
    QCOMPARE(result, (Streams{{64000, m_server->url(QStringLiteral("/a/b/low/index.m3u8"))},
                              {128000, m_server->url(QStringLiteral("/x/y.m3u8"))}}));
}

void tst_KLPlaylistParser::oversizedMasterFails()
{
    // A master playlist that never ends would otherwise be buffered without bound.
    QByteArray head = masterPlaylist(3);
    m_server->route(QStringLiteral("/huge.m3u8"), [head](LoopbackHttpExchange &ex) {
        ex.writeHead(200, {{"Content-Type", "application/vnd.apple.mpegurl"}});
        ex.write(head);
        ex.stream([](qint64) { return QByteArray(64 * 1024, '#') + '\n'; }, 1);
    });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\"KLPlayer #7\" Playlist parser error "
                                                          "\".*/huge.m3u8\" Playlist is larger "
                                                          "than 1048576 bytes$"));
    Streams result;
    bool isHls = true;
    QVERIFY(parseAndWait(m_server->url(QStringLiteral("/huge.m3u8")), &result, &isHls));
    QCOMPARE(result, Streams());
    QCOMPARE(isHls, false);
}

void tst_KLPlaylistParser::largeStreamsAndFilesAreNotRefused()
{
    // The bound is for master lists only: a 2 MiB audio file, announced by its length, over
    // HTTP and on disk, is a plain stream.
    const QByteArray audio = QByteArray(2 * 1024 * 1024, '\x55');
    m_server->serve(QStringLiteral("/big.mp3"), 200, audio,
                    {{"Content-Type", "application/octet-stream"}});
    Streams result;
    bool isHls = true;
    QVERIFY(parseAndWait(m_server->url(QStringLiteral("/big.mp3")), &result, &isHls));
    QCOMPARE(result, streams({{64000, qPrintable(m_server->url("/big.mp3").toString())}}));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.wav"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("RIFF" + audio);
    file.close();
    const QUrl local = QUrl::fromLocalFile(path);
    QVERIFY(parseAndWait(local, &result, &isHls));
    QCOMPARE(result, streams({{64000, qPrintable(local.toString())}}));
    QCOMPARE(isHls, false);
}

void tst_KLPlaylistParser::remoteListsNameNetworkAddressesOnly_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kept");

    QTest::newRow("json list")
        << QByteArray("application/json")
        << QByteArray(R"([{"streamUrl":"file:///home/op/jingle.mp3","bandwidth":64000},)"
                      R"({"streamUrl":"/home/op/news.mp3","bandwidth":96000},)"
                      R"({"streamUrl":"record:0","bandwidth":48000},)"
                      R"({"streamUrl":"ftp://u:pw@a/x.mp3","bandwidth":32000},)"
                      R"({"streamUrl":"https://a/128","bandwidth":128000}])")
        << "https://a/128";
    QTest::newRow("master playlist")
        << QByteArray("application/vnd.apple.mpegurl")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nfile:///home/op/a.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=96000\nftp://u:pw@a/x.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttp://a/128.m3u8\n")
        << "http://a/128.m3u8";
}

void tst_KLPlaylistParser::remoteListsNameNetworkAddressesOnly()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, kept);

    m_server->serve(QStringLiteral("/list"), 200, body, {{"Content-Type", contentType}});
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(R"(^"KLPlayer #7" Playlist parser skipped \d entries )"
                                            R"(that are not http or https addresses, first )"
                                            R"("[^@"]*"$)"));
    Streams result;
    bool isHls = false;
    QVERIFY(parseAndWait(m_server->url(QStringLiteral("/list")), &result, &isHls));
    QCOMPARE(result, streams({{128000, kept.toUtf8().constData()}}));
}

void tst_KLPlaylistParser::masterOverTimeLimitFails()
{
    // The manager cuts a master playlist off at its time limit: the variants read so far are
    // not the list.
    m_player->manager->setTimeoutMs(300);
    const QByteArray master = masterPlaylist(40);
    m_server->route(QStringLiteral("/slow.m3u8"), [master](LoopbackHttpExchange &ex) {
        ex.writeHead(200, {{"Content-Type", "application/vnd.apple.mpegurl"}});
        ex.write(master);
        ex.pause(5000);
        ex.close();
    });
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^\"KLPlayer #7\" Playlist parser error "
                                            "\".*/slow.m3u8\" .* Code: "
                                            "QNetworkReply::OperationCanceledError$"));
    Streams result;
    bool isHls = true;
    QVERIFY(parseAndWait(m_server->url(QStringLiteral("/slow.m3u8")), &result, &isHls));
    QCOMPARE(result, Streams());
    QCOMPARE(isHls, false);
}

void tst_KLPlaylistParser::failuresLogWithoutCredentials_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("code");
    QTest::newRow("not found") << false << QStringLiteral("ContentNotFoundError");
    QTest::newRow("forbidden") << false << QStringLiteral("ContentAccessDenied");
    QTest::newRow("connection refused") << true << QStringLiteral("ConnectionRefusedError");
}

void tst_KLPlaylistParser::failuresLogWithoutCredentials()
{
    QFETCH(bool, refused);
    QFETCH(QString, code);

    m_server->serve(QStringLiteral("/forbidden.m3u8"), 403, "expired session");
    const QString path = code == QLatin1String("ContentAccessDenied")
                             ? QStringLiteral("/forbidden.m3u8")
                             : QStringLiteral("/missing.m3u8");
    QUrl url = m_server->url(path);
    if (refused) {
        // A port that nobody listens on.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url.setPort(probe.serverPort());
        probe.close();
    }
    url.setUserName(QStringLiteral("listener"));
    url.setPassword(QStringLiteral("secret-session"));

    // Qt's own error text names the whole address: no part of the credentials may be left.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral("^(?!.*(listener|secret-session))\"KLPlayer #7\" "
                                          "Playlist parser error \"http://127.0.0.1:\\d+%1\" "
                                          ".* Code: QNetworkReply::%2$")
                               .arg(QRegularExpression::escape(path), code)));
    Streams result;
    bool isHls = true;
    QVERIFY(parseAndWait(url, &result, &isHls));
    QCOMPARE(result, Streams());
    QCOMPARE(isHls, false);
    if (!refused)
        QCOMPARE(m_server->requestCount(path), 1);
}

void tst_KLPlaylistParser::insecureRedirectIsRefused()
{
    LoopbackHttpServer tlsServer(LoopbackHttpServer::Tls);
    QVERIFY(tlsServer.listen());
    const QUrl plain = m_server->url(QStringLiteral("/plain.m3u8"));
    m_server->serve(QStringLiteral("/plain.m3u8"), 200, masterPlaylist(2),
                    {{"Content-Type", "application/vnd.apple.mpegurl"}});
    tlsServer.route(QStringLiteral("/secure.m3u8"),
                    [plain](LoopbackHttpExchange &ex) { ex.redirect(302, plain); });
    tlsServer.serve(QStringLiteral("/ok.m3u8"), 200, masterPlaylist(1),
                    {{"Content-Type", "application/vnd.apple.mpegurl"}});

    // Over TLS itself the playlist is read (the certificate is verified against the test CA).
    Streams result;
    bool isHls = false;
    QVERIFY(parseAndWait(tlsServer.url(QStringLiteral("/ok.m3u8")), &result, &isHls));
    QCOMPARE(result.size(), 1);
    QCOMPARE(result.value(1000).scheme(), QStringLiteral("https"));

    // Refused alike when the address carries credentials (the manager follows those redirects
    // itself).
    for (const QString &userInfo : {QString(), QStringLiteral("7:sid")}) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Playlist parser error .* Code: "
                                                "QNetworkReply::InsecureRedirectError$"));
        QUrl secure = tlsServer.url(QStringLiteral("/secure.m3u8"));
        secure.setUserInfo(userInfo);
        QVERIFY(parseAndWait(secure, &result, &isHls));
        QCOMPARE(result, Streams());
        QCOMPARE(m_server->requestCount(QStringLiteral("/plain.m3u8")), 0);
    }
}

void tst_KLPlaylistParser::answersWithoutHttpStatus_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("icyBr");
    QTest::addColumn<uint>("bitrate"); // 0: the parse fails

    QTest::newRow("ICY 200 with icy-br")
        << false << QByteArray("ICY 200 OK") << QByteArray("128") << 128000u;
    QTest::newRow("ICY 200 over TLS, no icy-br")
        << true << QByteArray("ICY 200 OK") << QByteArray() << 64000u;
    QTest::newRow("ICY error status")
        << false << QByteArray("ICY 401 Unauthorized") << QByteArray("128") << 0u;
    QTest::newRow("closed without a byte") << false << QByteArray() << QByteArray() << 0u;
}

void tst_KLPlaylistParser::answersWithoutHttpStatus()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, icyBr);
    QFETCH(uint, bitrate);

    LoopbackHttpServer server(tls ? LoopbackHttpServer::Tls : LoopbackHttpServer::NoOption);
    QVERIFY(server.listen());
    server.route(QStringLiteral("/radio"), [=](LoopbackHttpExchange &ex) {
        if (statusLine.isEmpty()) {
            ex.close();
            return;
        }
        ex.writeStatusLine(statusLine);
        LoopbackHttpHeaders headers{{"content-type", "audio/mpeg"}, {"icy-metaint", "8192"}};
        if (!icyBr.isEmpty())
            headers.append({"icy-br", icyBr});
        ex.writeHeaders(headers);
        ex.stream(sineFiller, 10);
    });
    QUrl url = server.url(QStringLiteral("/radio"));
    url.setUserName(QStringLiteral("listener"));
    url.setPassword(QStringLiteral("secret-session"));

    if (bitrate == 0) {
        // Every other answer fails as any broken connection does.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^\"KLPlayer #7\" Playlist parser error \"https?://127.0.0.1:"
                                 "\\d+/radio\" .* Code: QNetworkReply::RemoteHostClosedError$")));
    }
    Streams result;
    bool isHls = true;
    QVERIFY(parseAndWait(url, &result, &isHls));
    QCOMPARE(isHls, false);
    QCOMPARE(result, bitrate ? Streams({{bitrate, url}}) : Streams());

    // The server's first bytes were read with the request that Qt sent: same identity, same
    // credentials.
    const QList<LoopbackHttpRequest> requests = server.requests(QStringLiteral("/radio"));
    QVERIFY(requests.size() >= 2);
    for (const QByteArray name : {"Authorization", "User-Agent"}) {
        QVERIFY(!requests.first().header(name).isEmpty());
        QCOMPARE(requests.last().header(name), requests.first().header(name));
    }
}

void tst_KLPlaylistParser::icyProbeKeepsCredentialsToTheirHost()
{
    QNetworkRequest request(QUrl(QStringLiteral("http://radio.example/live")));
    request.setRawHeader("Authorization", "Basic bGlzdGVuZXI6c2VjcmV0");
    request.setRawHeader("User-Agent", "KelvanePlayer/8");
    request.setRawHeader("Referer", "http://station.example/\r\nX-Injected: 1");

    const QByteArray same =
        KLIcyProbe::requestText(request, QUrl(QStringLiteral("http://radio.example:80/live?a=1")));
    QVERIFY(same.startsWith("GET /live?a=1 HTTP/1.1\r\nHost: radio.example:80\r\n"));
    QVERIFY(same.contains("\r\nAuthorization: Basic bGlzdGVuZXI6c2VjcmV0\r\n"));
    QVERIFY(same.contains("\r\nUser-Agent: KelvanePlayer/8\r\n"));
    QVERIFY(!same.contains("X-Injected"));
    QVERIFY(same.endsWith("\r\nConnection: close\r\n\r\n"));

    // After a redirect to another host, port or scheme the credentials stay behind.
    for (const char *other : {"http://other.example/live", "http://radio.example:8000/live",
                              "https://radio.example/live"}) {
        const QByteArray text = KLIcyProbe::requestText(request, QUrl(QString::fromLatin1(other)));
        QVERIFY2(!text.contains("Authorization"), other);
        QVERIFY(text.contains("User-Agent: KelvanePlayer/8"));
    }
}

void tst_KLPlaylistParser::abortAndReplace()
{
    m_server->route(QStringLiteral("/slow"), [](LoopbackHttpExchange &ex) {
        ex.writeHead(200, {{"Content-Type", "application/vnd.apple.mpegurl"}});
        ex.write("#EXTM3U\n");
        ex.pause(3000);
        ex.close();
    });
    m_server->serve(QStringLiteral("/fast"), 200, "aac", {{"Content-Type", "audio/aac"}});

    QSignalSpy finished(m_parser, &KLPlaylistParser::parsingFinished);
    QSignalSpy processing(m_parser, &KLPlaylistParser::isProcessingChanged);

    // abort(): back to idle at once, no result ever.
    m_parser->parse(m_server->url(QStringLiteral("/slow")));
    QVERIFY(m_parser->isProcessing());
    QTRY_COMPARE(m_server->requestCount(QStringLiteral("/slow")), 1);
    m_parser->abort();
    QVERIFY(!m_parser->isProcessing());
    QCOMPARE(processing.size(), 2);
    m_parser->abort();
    QCOMPARE(processing.size(), 2);

    // A new parse replaces a running one; only the new one answers.
    m_parser->parse(m_server->url(QStringLiteral("/slow")));
    QTRY_COMPARE(m_server->requestCount(QStringLiteral("/slow")), 2);
    m_parser->parse(m_server->url(QStringLiteral("/fast")));
    QVERIFY(m_parser->isProcessing());
    QTRY_COMPARE(finished.size(), 1);
    QTest::qWait(300);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).value<Streams>(),
             (Streams{{64000, m_server->url(QStringLiteral("/fast"))}}));
    QVERIFY(!m_parser->isProcessing());
}

void tst_KLPlaylistParser::withoutPlayerOrManagerNothingHappens()
{
    m_server->serve(QStringLiteral("/s"), 200, {}, {{"Content-Type", "audio/aac"}});

    ParserTestPlayer noManager;
    auto *parser = new KLPlaylistParser(&noManager);
    QSignalSpy finished(parser, &KLPlaylistParser::parsingFinished);
    parser->parse(m_server->url(QStringLiteral("/s")));
    parser->parse(QUrl(QStringLiteral("record:0")));
    QVERIFY(!parser->isProcessing());

    // A parser whose player is gone (the parser was taken away from it first).
    auto player = std::make_unique<ParserTestPlayer>();
    player->manager = m_player->manager;
    auto orphan = std::make_unique<KLPlaylistParser>(player.get());
    orphan->setParent(nullptr);
    player.reset();
    QSignalSpy orphanFinished(orphan.get(), &KLPlaylistParser::parsingFinished);
    orphan->parse(QUrl(QStringLiteral("push:x")));
    orphan->parse(m_server->url(QStringLiteral("/s")));
    QVERIFY(!orphan->isProcessing());

    QTest::qWait(100);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(orphanFinished.size(), 0);
    QCOMPARE(m_server->requests().size(), 0);
}

QTEST_MAIN(tst_KLPlaylistParser)
#include "tst_klplaylistparser.moc"
