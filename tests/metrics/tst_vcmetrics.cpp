// The monitoring endpoint's rules (address labels, health, listen addresses, what a request is
// answered) and its real listener on loopback.

#include "vcmetrics.h"
#include "vcmetricsserver.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

class TestVCMetrics : public QObject
{
    Q_OBJECT

private slots:
    void addressLabel_data();
    void addressLabel();
    void health_data();
    void health();
    void parseAddress_data();
    void parseAddress();
    void answer_data();
    void answer();
    void listener();
};

void TestVCMetrics::addressLabel_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("label");
    QTest::newRow("stream with user id and session")
        << "http://42:s3cr3t-sid@radio.example:8000/live.mp3?x=1"
        << "http://radio.example:8000/live.mp3?x=1";
    QTest::newRow("user name only") << "https://42@radio.example/a"
                                    << "https://radio.example/a";
    QTest::newRow("no credentials") << "http://radio.example/a"
                                    << "http://radio.example/a";
    QTest::newRow("recording device by name") << "record:1"
                                              << "Line In";
    QTest::newRow("recording device gone") << "record:7"
                                           << "record:7";
}

void TestVCMetrics::addressLabel()
{
    QFETCH(QString, url);
    QFETCH(QString, label);
    const QJsonArray devices{
        QJsonObject{{QStringLiteral("name"), QStringLiteral("Mic")},
                    {QStringLiteral("streamUrl"), QStringLiteral("record:0")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("Line In")},
                    {QStringLiteral("streamUrl"), QStringLiteral("record:1")}}};
    QCOMPARE(VCMetrics::addressLabel(QUrl(url), devices), label);
}

void TestVCMetrics::health_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("device");
    QTest::addColumn<bool>("heard");
    QTest::addColumn<bool>("healthy");
    QTest::addColumn<QString>("reason");
    QTest::newRow("on air") << true << true << true << true << "ok";
    // A saved session plays before (or without) the service's answer: on air all the same.
    QTest::newRow("on air, service not answered") << false << true << true << true << "ok";
    QTest::newRow("nothing heard") << true << true << false << false << "no source heard";
    QTest::newRow("logged out") << false << true << false << false << "not logged in";
    QTest::newRow("no device") << true << false << true << false << "no output device";
    QTest::newRow("no device, logged out")
        << false << false << false << false << "no output device";
}

void TestVCMetrics::health()
{
    QFETCH(bool, loggedIn);
    QFETCH(bool, device);
    QFETCH(bool, heard);
    QFETCH(bool, healthy);
    QFETCH(QString, reason);
    const VCMetrics::Health health = VCMetrics::healthOf(loggedIn, device, heard);
    QCOMPARE(health.isHealthy, healthy);
    QCOMPARE(health.reason, reason);
}

void TestVCMetrics::parseAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("valid");
    QTest::newRow("port only") << "9465"
                               << "127.0.0.1" << 9465 << true << true;
    QTest::newRow("loopback") << " 127.0.0.1:9465 "
                              << "127.0.0.1" << 9465 << true << true;
    QTest::newRow("localhost") << "localhost:9"
                               << "127.0.0.1" << 9 << true << true;
    QTest::newRow("any address") << "0.0.0.0:9465"
                                 << "0.0.0.0" << 9465 << false << true;
    QTest::newRow("private address") << "10.1.2.3:80"
                                     << "10.1.2.3" << 80 << false << true;
    QTest::newRow("IPv6 loopback") << "[::1]:9465"
                                   << "::1" << 9465 << true << true;
    QTest::newRow("IPv6 any") << "[::]:1"
                              << "::" << 1 << false << true;
    QTest::newRow("IPv6 without brackets") << "::1:9465"
                                           << "" << 0 << true << false;
    QTest::newRow("host name") << "monitor.example:9465"
                               << "" << 0 << true << false;
    QTest::newRow("port too big") << "127.0.0.1:65536"
                                  << "" << 0 << true << false;
    QTest::newRow("no port") << "127.0.0.1:"
                             << "" << 0 << true << false;
    QTest::newRow("open bracket") << "[::1"
                                  << "" << 0 << true << false;
}

void TestVCMetrics::parseAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, loopback);
    QFETCH(bool, valid);
    const VCMetricsServer::Address address = VCMetricsServer::parseAddress(text);
    QCOMPARE(address.error.isEmpty(), valid);
    if (!valid)
        return;
    QCOMPARE(address.host, host);
    QCOMPARE(int(address.port), port);
    QCOMPARE(address.isLoopback, loopback);
}

void TestVCMetrics::answer_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    const QByteArray none;
    const QByteArray token = "t0k3n";
    QTest::newRow("health, no token") << QByteArray("GET") << QByteArray("/healthz") << none << none
                                      << 503 << QByteArray("no source heard\n");
    QTest::newRow("status") << QByteArray("GET") << QByteArray("/status.json") << none << none
                            << 200 << QByteArray("{\"a\":1}");
    QTest::newRow("metrics go to the exposer")
        << QByteArray("GET") << QByteArray("/metrics") << none << none << 0 << QByteArray();
    QTest::newRow("unknown page") << QByteArray("GET") << QByteArray("/") << none << none << 404
                                  << QByteArray("not found\n");
    QTest::newRow("post") << QByteArray("POST") << QByteArray("/healthz") << none << none << 405
                          << QByteArray("method not allowed\n");
    QTest::newRow("token, none sent") << QByteArray("GET") << QByteArray("/metrics") << none
                                      << token << 401 << QByteArray("unauthorized\n");
    QTest::newRow("token, wrong") << QByteArray("GET") << QByteArray("/healthz")
                                  << QByteArray("Bearer t0k3m") << token << 401
                                  << QByteArray("unauthorized\n");
    QTest::newRow("token, prefix of it")
        << QByteArray("GET") << QByteArray("/healthz") << QByteArray("Bearer t0k3") << token << 401
        << QByteArray("unauthorized\n");
    QTest::newRow("token, basic") << QByteArray("GET") << QByteArray("/healthz")
                                  << QByteArray("Basic dDBrM246") << token << 401
                                  << QByteArray("unauthorized\n");
    QTest::newRow("token, bare") << QByteArray("GET") << QByteArray("/healthz") << token << token
                                 << 401 << QByteArray("unauthorized\n");
    QTest::newRow("token, right") << QByteArray("GET") << QByteArray("/metrics")
                                  << QByteArray("Bearer t0k3n") << token << 0 << QByteArray();
    QTest::newRow("token, scheme in lower case")
        << QByteArray("HEAD") << QByteArray("/healthz") << QByteArray("bearer t0k3n") << token
        << 503 << QByteArray("no source heard\n");
    QTest::newRow("token before method") << QByteArray("DELETE") << QByteArray("/metrics") << none
                                         << token << 401 << QByteArray("unauthorized\n");
}

void TestVCMetrics::answer()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    VCMetricsServer::Pages pages;
    pages.healthStatus = 503;
    pages.healthText = "no source heard";
    pages.statusJson = "{\"a\":1}";
    const VCMetricsServer::Answer answer =
        VCMetricsServer::answer({method, path, authorization}, token, pages);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
}

// The real listener: the exposer serves the registry, the pages come from setPages(), a token
// keeps out requests without it.
void TestVCMetrics::listener()
{
    auto registry = std::make_shared<prometheus::Registry>();
    prometheus::BuildCounter()
        .Name("vellacast_test_events_total")
        .Help("Events.")
        .Register(*registry)
        .Add({{"reason", "x"}})
        .Increment(3);
    VCMetricsServer server;
    QString error;
    QVERIFY(!server.start(VCMetricsServer::parseAddress(QStringLiteral("0.0.0.0:0")), QString(),
                          registry, &error));
    QVERIFY(error.contains(QLatin1String("metricsToken")));
    QVERIFY2(server.start(VCMetricsServer::parseAddress(QStringLiteral("127.0.0.1:0")),
                          QStringLiteral("t0k3n"), registry, &error),
             qPrintable(error));
    QVERIFY(server.port() != 0);
    VCMetricsServer::Pages pages;
    pages.healthStatus = 200;
    pages.healthText = "ok";
    server.setPages(pages);

    QNetworkAccessManager nam;
    const auto get = [&](const QString &path, const QByteArray &authorization, int *status) {
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path)));
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        QNetworkReply *reply = nam.get(request);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    };
    int status = 0;
    get(QStringLiteral("/metrics"), QByteArray(), &status);
    QCOMPARE(status, 401);
    QByteArray body = get(QStringLiteral("/metrics"), "Bearer t0k3n", &status);
    QCOMPARE(status, 200);
    QVERIFY2(body.contains("vellacast_test_events_total{reason=\"x\"} 3"), body.constData());
    body = get(QStringLiteral("/healthz"), "Bearer t0k3n", &status);
    QCOMPARE(status, 200);
    QCOMPARE(body, QByteArray("ok\n"));
    pages.healthStatus = 503;
    pages.healthText = "no output device";
    server.setPages(pages);
    body = get(QStringLiteral("/healthz"), "Bearer t0k3n", &status);
    QCOMPARE(status, 503);
    QCOMPARE(body, QByteArray("no output device\n"));
}

QTEST_GUILESS_MAIN(TestVCMetrics)
#include "tst_vcmetrics.moc"
