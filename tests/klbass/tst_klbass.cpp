// The engine wrapper: error texts, the address-and-headers string of internet streams, the
// option getters and setters, and the log lines of init/free in the wrong stage.

#include "klbass.h"
#include "kllogging.h"

#include <bass.h>

#include <QRegularExpression>
#include <QTest>

class tst_KLBass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void errorCodeToString_data();
    void errorCodeToString();
    void errorMessageIsTheCallingThreadsCode();
    void formatStreamUrl_data();
    void formatStreamUrl();
    void initTwiceAndFreeWithoutInitLogNothing();
    void configInitSetsNetworkOptions();
    void settersAndGetters();
};

void tst_KLBass::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    KLBass::outputDevice = 0; // "No sound": no hardware needed
}

void tst_KLBass::cleanupTestCase()
{
    BASS_Free();
}

void tst_KLBass::errorCodeToString_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("-1") << -1 << "BASS_ERROR_UNKNOWN - some other mystery problem";
    QTest::newRow("0") << 0 << "BASS_OK - all is OK";
    QTest::newRow("1") << 1 << "BASS_ERROR_MEM - memory error";
    QTest::newRow("5") << 5 << "BASS_ERROR_HANDLE - invalid handle";
    QTest::newRow("10") << 10 << "BASS_ERROR_SSL - SSL/HTTPS support isn't available";
    QTest::newRow("11 gap") << 11 << "UNKNOW_BASS_ERROR_CODE - unknow bass error code number 11";
    QTest::newRow("14") << 14 << "BASS_ERROR_ALREADY - already initialized/paused/whatever";
    QTest::newRow("26 gap") << 26 << "UNKNOW_BASS_ERROR_CODE - unknow bass error code number 26";
    QTest::newRow("40") << 40 << "BASS_ERROR_TIMEOUT - connection timedout";
    QTest::newRow("47 last") << 47 << "BASS_ERROR_UNSTREAMABLE - unstreamable file";
    QTest::newRow("48 past the end")
        << 48 << "UNKNOW_BASS_ERROR_CODE - unknow bass error code number 48";
    QTest::newRow("-5 keeps its sign")
        << -5 << "UNKNOW_BASS_ERROR_CODE - unknow bass error code number -5";
}

void tst_KLBass::errorCodeToString()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(KLBass::errorCodeToString(code), text);
}

void tst_KLBass::errorMessageIsTheCallingThreadsCode()
{
    QVERIFY(!BASS_ChannelPlay(0, FALSE));
    QCOMPARE(KLBass::errorMessage(), QStringLiteral("BASS_ERROR_HANDLE - invalid handle"));
}

void tst_KLBass::formatStreamUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("referer");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("utm");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("user id and agent")
        << QUrl("http://radio.example/live") << "Agent/1"
        << ""
        << "42"
        << "" << QByteArray("http://radio.example/live?hssuid=42\r\nUser-Agent: Agent/1\r\n");
    QTest::newRow("hssuid twice is replaced by one, last")
        << QUrl("http://radio.example/live?hssuid=1&a=b&hssuid=2") << ""
        << ""
        << "7"
        << "" << QByteArray("http://radio.example/live?a=b&hssuid=7\r\n");
    QTest::newRow("empty user id keeps the items")
        << QUrl("http://radio.example/live?hssuid=1&hssuid=2") << ""
        << ""
        << ""
        << "" << QByteArray("http://radio.example/live?hssuid=1&hssuid=2\r\n");
    QTest::newRow("utm mark is the referer when none is given")
        << QUrl("http://radio.example/live") << ""
        << ""
        << ""
        << "mark" << QByteArray("http://radio.example/live?radioquorvia=mark\r\nReferer: mark\r\n");
    QTest::newRow("referer wins over the utm mark")
        << QUrl("http://radio.example/live?radioquorvia=old") << ""
        << "https://site.example/"
        << ""
        << "mark"
        << QByteArray("http://radio.example/live?radioquorvia=mark\r\n"
                      "Referer: https://site.example/\r\n");
    QTest::newRow("no referer at all")
        << QUrl("http://radio.example/live") << "A"
        << ""
        << ""
        << "" << QByteArray("http://radio.example/live\r\nUser-Agent: A\r\n");
    QTest::newRow("user and password: kept and sent as Basic")
        << QUrl("http://17:s%20id@radio.example/live") << ""
        << ""
        << ""
        << ""
        << QByteArray("http://17:s id@radio.example/live\r\n"
                      "Authorization: Basic MTc6cyBpZA==\r\n");
    QTest::newRow("user name alone")
        << QUrl("http://17@radio.example/live") << ""
        << ""
        << ""
        << "" << QByteArray("http://17@radio.example/live\r\nAuthorization: Basic MTc=\r\n");
    QTest::newRow("nothing added still ends with CR LF")
        << QUrl("https://radio.example/a.mp3") << ""
        << ""
        << ""
        << "" << QByteArray("https://radio.example/a.mp3\r\n");
    QTest::newRow("all headers in order")
        << QUrl("http://u:p@radio.example/live?x=1") << "Ag"
        << "Ref"
        << "5"
        << "m"
        << QByteArray("http://u:p@radio.example/live?x=1&hssuid=5&radioquorvia=m\r\n"
                      "User-Agent: Ag\r\nReferer: Ref\r\nAuthorization: Basic dTpw\r\n");
}

void tst_KLBass::formatStreamUrl()
{
    QFETCH(QUrl, url);
    QFETCH(QString, agent);
    QFETCH(QString, referer);
    QFETCH(QString, userId);
    QFETCH(QString, utm);
    QFETCH(QByteArray, expected);
    QCOMPARE(KLBass::formatStreamUrl(url, agent, referer, userId, utm), expected);
}

void tst_KLBass::initTwiceAndFreeWithoutInitLogNothing()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    KLBass::free(); // not open: nothing logged
    KLBass::init();
    QCOMPARE(BASS_GetDevice(), DWORD(0));
    KLBass::init(); // already open: nothing logged
    KLBass::free();
    KLBass::free();
    QCOMPARE(BASS_GetDevice(), DWORD(-1));

    // A device that does not exist is a critical line with the error text.
    KLBass::outputDevice = 999;
    QTest::ignoreMessage(QtCriticalMsg,
                         "Can not initialize BASS device \"BASS_ERROR_DEVICE - illegal device "
                         "number\"");
    KLBass::init();
    KLBass::outputDevice = 0;
}

void tst_KLBass::configInitSetsNetworkOptions()
{
    BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 0);
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 0);
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    KLBass::configInit(); // both add-ons are available: no warning
    QCOMPARE(KLBass::readTimeoutMs(), 10000);
    QCOMPARE(BASS_GetConfig(BASS_CONFIG_NET_PLAYLIST), DWORD(2));
}

void tst_KLBass::settersAndGetters()
{
    QTest::ignoreMessage(QtDebugMsg, "Update bass net agent \"Vellacast/1.0\"");
    KLBass::setNetAgent(QStringLiteral("Vellacast/1.0"));
    QCOMPARE(KLBass::netAgent(), QStringLiteral("Vellacast/1.0"));
    QTest::ignoreMessage(QtDebugMsg, "Update bass net buffer 7000");
    KLBass::setNetBuffer(7000);
    QCOMPARE(KLBass::netBuffer(), 7000u);
    QTest::ignoreMessage(QtDebugMsg, "Update bass net prebuf 50");
    KLBass::setNetPrebuf(50);
    QCOMPARE(KLBass::netPrebuf(), 50u);
    QTest::ignoreMessage(QtDebugMsg, "Update bass net prebuf wait false");
    KLBass::setNetPrebufWait(false);
    QCOMPARE(KLBass::netPrebufWait(), false);
    QTest::ignoreMessage(QtDebugMsg, "Update bass net read timeout 3000");
    KLBass::setReadTimeoutMs(3000);
    QCOMPARE(KLBass::readTimeoutMs(), 3000);
    QTest::ignoreMessage(QtDebugMsg, "Update bass net timeout 4000");
    KLBass::setTimeoutMs(4000);
    QCOMPARE(KLBass::timeoutMs(), 4000);
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    KLBass::setVerifyNetSize(98304); // no debug line
    QCOMPARE(KLBass::verifyNetSize(), 98304u);
}

QTEST_GUILESS_MAIN(tst_KLBass)
#include "tst_klbass.moc"
