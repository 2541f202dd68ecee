#include "enginetest.h"
#include "filelogging.h"
#include "klbass.h"
#include "klplayer.h"
#include "tonesamples.h"
#include "vcclientuser.h"
#include "vcfailovernotifier.h"
#include "vchub.h"
#include "vcsource.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

// The hub's rules on real sources whose players are never started (their state is set through
// the sources' own update slots), so every case is exact and quick.
class TestHub : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void failover_data();
    void failover();
    void failoverIsToldWithItsReason();
    void failoverFollowsSourceSignals();
    void failoverHoldsBackALostSource();
    void startupOrder_data();
    void startupOrder();
    void loudnessMatchMultipliesTheVolume();
    void ownStopsAreNoLoss();
    void streamsFromService();
    void duplicateStreamsFromService();
    void serviceAnswerIsBounded();
    void duplicateSavedSourcesKeepTheLast();
    void incompleteLoginIsIgnored_data();
    void incompleteLoginIsIgnored();
    void settingsRoundTripIsPrivate();
    void invalidSavedAddressIsDropped();
    void outputDeviceIndexFallsBack();
    void logsStoreDaysCleansAtOnce();
    void addRecordSourceWithoutDevices();
    void moveAndDeleteValidateIndexes();
    void changedUserNameDeletesAllSources();
    void deviceFailureRestartsTheEngineOnce();

private:
    VCHub *makeHub(const QStringList &savedAddresses = {});
    void setState(VCSource *source, bool connected, bool silent);
    void logIn(int userId, const QString &sid, const QStringList &streams);
    QStringList savedAddresses() const;

    QTemporaryDir m_dir;
    QString m_previousDir;
    VCHub *m_hub = nullptr;
};

void TestHub::initTestCase()
{
    // Nothing in these tests may reach a real service or make a sound.
    qputenv("VELLACAST_SERVICE_URL", "http://127.0.0.1:9");
    m_previousDir = QDir::currentPath();
}

void TestHub::init()
{
    QDir(m_dir.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_dir.path()));
    QVERIFY(QDir::setCurrent(m_dir.path()));
}

void TestHub::cleanup()
{
    delete m_hub;
    m_hub = nullptr;
    QDir::setCurrent(m_previousDir);
}

VCHub *TestHub::makeHub(const QStringList &addresses)
{
    {
        QSettings settings(QStringLiteral("vellacast.ini"), QSettings::IniFormat);
        // "No sound": the engine needs no hardware.
        settings.setValue("outputDeviceIndex", 1);
        settings.beginWriteArray("sources", int(addresses.size()));
        for (int i = 0; i < addresses.size(); ++i) {
            settings.setArrayIndex(i);
            settings.setValue("streamUrl", addresses.at(i));
            settings.setValue("volumeLevel", 0.5 + i);
        }
        settings.endArray();
    }
    m_hub = new VCHub;
    return m_hub;
}

void TestHub::setState(VCSource *source, bool connected, bool silent)
{
    QMetaObject::invokeMethod(source, "updateIsPlaying", Q_ARG(bool, connected));
    QMetaObject::invokeMethod(source, "updateIsStalled", Q_ARG(bool, false));
    QMetaObject::invokeMethod(source, "updateIsSilentSound", Q_ARG(bool, silent));
    QTRY_COMPARE(source->isConnected(), connected || source->isRecordDevice());
}

void TestHub::failoverIsToldWithItsReason()
{
    makeHub({"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"});
    // Every change is told at once; a source that lost its connection is heard again at once.
    VCFailoverNotifier notifier;
    notifier.follow(m_hub);
    notifier.setIntervalMs(1);
    m_hub->setFailbackHoldMs(0);
    QSignalSpy told(&notifier, &VCFailoverNotifier::notify);
    VCSource *a = m_hub->sources()->at(0);
    VCSource *b = m_hub->sources()->at(1);
    const auto last = [&told] {
        return told.constLast().at(0).toString() + QLatin1Char('|') +
               told.constLast().at(1).toString();
    };
    // The first source heard is no failover, nor is the one ahead that starts a moment later.
    setState(b, true, false);
    setState(a, true, false);
    QTRY_VERIFY(a->isActive());
    QCOMPARE(told.count(), 0);

    setState(a, true, true);
    QTRY_COMPARE(told.count(), 1);
    QCOMPARE(last(), "Now on air: 2. http://127.0.0.1:9/b|1. http://127.0.0.1:9/a went silent.");
    setState(a, true, false);
    QTRY_COMPARE(told.count(), 2);
    QCOMPARE(last(), "Now on air: 1. http://127.0.0.1:9/a|1. http://127.0.0.1:9/a came back.");
    QMetaObject::invokeMethod(a, "updateIsStalled", Q_ARG(bool, true));
    QTRY_COMPARE(told.count(), 3);
    QCOMPARE(last(), "Now on air: 2. http://127.0.0.1:9/b|1. http://127.0.0.1:9/a stalled.");
    setState(a, true, false);
    QTRY_COMPARE(told.count(), 4);
    setState(a, false, false);
    QTRY_COMPARE(told.count(), 5);
    QCOMPARE(last(), "Now on air: 2. http://127.0.0.1:9/b|1. http://127.0.0.1:9/a disconnected.");

    // What the operator does is no failover: moving the heard source down.
    setState(a, true, false);
    QTRY_COMPARE(told.count(), 6);
    m_hub->moveSource(0, 1);
    QVERIFY(b->isActive());
    setState(b, false, false);
    QTRY_COMPARE(told.count(), 7);
    QCOMPARE(last(), "Now on air: 2. http://127.0.0.1:9/a|1. http://127.0.0.1:9/b disconnected.");
    // Nothing can be heard, but only while a source is meant to play: these were never started.
    setState(a, false, false);
    QTRY_VERIFY(b->isActive());
    QCOMPARE(told.count(), 7);
}

void TestHub::logIn(int userId, const QString &sid, const QStringList &streams)
{
    VCClientUser *client = m_hub->clientUser();
    QJsonArray array;
    for (const QString &stream : streams)
        array.append(QJsonObject{{"streamUrl", stream}});
    QMetaObject::invokeMethod(client, "updateSid", Q_ARG(QString, sid));
    QMetaObject::invokeMethod(client, "updateUserId", Q_ARG(int, userId));
    QMetaObject::invokeMethod(client, "updateStreams", Q_ARG(QJsonArray, array));
    QMetaObject::invokeMethod(client, "updateIsLoggedIn", Q_ARG(bool, true));
}

QStringList TestHub::savedAddresses() const
{
    m_hub->settings()->sync();
    QSettings settings(QStringLiteral("vellacast.ini"), QSettings::IniFormat);
    QStringList addresses;
    const int size = settings.beginReadArray("sources");
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        addresses.append(settings.value("streamUrl").toString());
    }
    settings.endArray();
    return addresses;
}

void TestHub::failover_data()
{
    // Per source: connected, silent. Result: the index of the one active source.
    QTest::addColumn<QList<bool>>("connected");
    QTest::addColumn<QList<bool>>("silent");
    QTest::addColumn<int>("active");

    QTest::newRow("first connected with sound")
        << QList<bool>{true, true, false} << QList<bool>{true, false, true} << 1;
    QTest::newRow("all silent: first connected")
        << QList<bool>{false, true, true} << QList<bool>{true, true, true} << 1;
    QTest::newRow("none connected: first")
        << QList<bool>{false, false, false} << QList<bool>{false, false, false} << 0;
    QTest::newRow("the first is fine")
        << QList<bool>{true, true, true} << QList<bool>{false, false, false} << 0;
}

void TestHub::failover()
{
    QFETCH(QList<bool>, connected);
    QFETCH(QList<bool>, silent);
    QFETCH(int, active);

    makeHub({"http://127.0.0.1:9/s0", "http://127.0.0.1:9/s1", "http://127.0.0.1:9/s2"});
    VCHub::SourceList *sources = m_hub->sources();
    QCOMPARE(sources->count(), 3);
    for (int i = 0; i < 3; ++i)
        setState(sources->at(i), connected.at(i), silent.at(i));
    m_hub->updateSourcesActivity();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(sources->at(i)->isActive(), i == active);
}

void TestHub::failoverFollowsSourceSignals()
{
    makeHub({"http://127.0.0.1:9/s0", "http://127.0.0.1:9/s1", "http://127.0.0.1:9/s2"});
    VCHub::SourceList *sources = m_hub->sources();
    QVERIFY(sources->at(0)->isActive()); // nobody connected: the first
    setState(sources->at(0), true, true);
    setState(sources->at(1), true, false);
    QTRY_VERIFY(sources->at(1)->isActive());
    QVERIFY(!sources->at(0)->isActive());
    // S1 turns silent: back to the first connected source.
    QMetaObject::invokeMethod(sources->at(1), "updateIsSilentSound", Q_ARG(bool, true));
    QTRY_VERIFY(sources->at(0)->isActive());
    QVERIFY(!sources->at(1)->isActive());
    QVERIFY(!sources->at(2)->isActive());
}

void TestHub::failoverHoldsBackALostSource()
{
    makeHub({"http://127.0.0.1:9/s0", "http://127.0.0.1:9/s1", "http://127.0.0.1:9/s2"});
    VCHub::SourceList *sources = m_hub->sources();
    VCSource *s0 = sources->at(0);
    VCSource *s1 = sources->at(1);
    VCSource *s2 = sources->at(2);
    m_hub->setFailbackHoldMs(60000);
    setState(s0, true, false);
    setState(s1, true, false);
    setState(s2, true, true);
    QTRY_VERIFY(s0->isActive());

    // The heard source drops: the next is heard, and the dropped one is held back when it
    // plays again. A drop behind the heard source holds nothing.
    setState(s2, false, true);
    setState(s0, false, false);
    QTRY_VERIFY(s1->isActive());
    setState(s0, true, false);
    setState(s2, true, true);
    QVERIFY(s0->isHeldBack());
    QVERIFY(!s2->isHeldBack());
    QVERIFY(s0->heldBackRemainingMs() > 55000 && s0->heldBackRemainingMs() <= 60000);
    m_hub->updateSourcesActivity();
    QVERIFY(s1->isActive());

    // No other source with sound: the held-back one is heard at once rather than silence.
    setState(s1, false, false);
    QTRY_VERIFY(s0->isActive());
    QVERIFY(s1->isHeldBack()); // it was heard when it dropped

    // Holding off: held-back sources count at once.
    setState(s1, true, false);
    m_hub->setFailbackHoldMs(0);
    QVERIFY(!s0->isHeldBack());
    QCOMPARE(s0->heldBackRemainingMs(), 0);
    QTRY_VERIFY(s0->isActive());

    // A short hold ends by itself and the source is heard again. The hold may already be over
    // when a slow (sanitizer) run gets here, so its start and end are read from the signals.
    m_hub->setFailbackHoldMs(300);
    QSignalSpy heldBack(s0, &VCSource::isHeldBackChanged);
    setState(s0, false, false);
    QTRY_VERIFY(s1->isActive());
    setState(s0, true, false);
    QTRY_VERIFY_WITH_TIMEOUT(s0->isActive(), 5000);
    QVERIFY(!s0->isHeldBack());
    QCOMPARE(heldBack.count(), 2);
    QCOMPARE(heldBack.at(0).at(0).toBool(), true);
    QCOMPARE(heldBack.at(1).at(0).toBool(), false);
}

void TestHub::startupOrder_data()
{
    // Sources A (first in order) and B start together; each step is followed by the source
    // that is active then. B must never be active where the last column says so.
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("active");
    QTest::addColumn<bool>("bEverActive");

    QTest::newRow("A connects after B")
        << 60000 << QStringList{"start", "b connects", "a connects"} << "a a a" << false;
    QTest::newRow("A fails after B connects")
        << 60000 << QStringList{"start", "b connects", "a fails"} << "a a b" << true;
    QTest::newRow("A never answers within the grace")
        << 300 << QStringList{"start", "b connects", "grace passes"} << "a a b" << true;
    QTest::newRow("a source already heard is kept")
        << 60000 << QStringList{"start", "a fails", "b connects", "a starts", "a connects"}
        << "a a b b a" << true;
    QTest::newRow("no grace: the first to connect")
        << 0 << QStringList{"start", "b connects", "a connects"} << "a b a" << true;
}

void TestHub::startupOrder()
{
    QFETCH(int, graceMs);
    QFETCH(QStringList, steps);
    QFETCH(QString, active);
    QFETCH(bool, bEverActive);

    makeHub({"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"});
    m_hub->setStartupGraceMs(graceMs);
    VCSource *a = m_hub->sources()->at(0);
    VCSource *b = m_hub->sources()->at(1);
    QSignalSpy bActive(b, &VCSource::isActiveChanged);
    const QStringList expected = active.split(QLatin1Char(' '));
    QCOMPARE(expected.size(), steps.size());
    for (int i = 0; i < steps.size(); ++i) {
        const QString &step = steps.at(i);
        if (step == "start") {
            // What play() does before its player starts, without a player that connects.
            for (VCSource *source : {a, b})
                QMetaObject::invokeMethod(source, "updateIsStarting", Q_ARG(bool, graceMs > 0));
        } else if (step == "a starts") {
            QMetaObject::invokeMethod(a, "updateIsStarting", Q_ARG(bool, true));
        } else if (step == "a connects") {
            setState(a, true, true);
        } else if (step == "b connects") {
            setState(b, true, true);
        } else if (step == "a fails") {
            // The player's own failure report.
            emit a->playerForTesting()->error(QStringLiteral("Connection refused"));
            QTRY_VERIFY(!a->isStarting());
        } else if (step == "grace passes") {
            QTRY_VERIFY(!a->isStarting());
        }
        // Every update the step queued has run.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        VCSource *expectedSource = expected.at(i) == "a" ? a : b;
        QTRY_VERIFY2(expectedSource->isActive(), qPrintable(step));
        QCOMPARE(a->isActive() + b->isActive(), 1);
    }
    QCOMPARE(!bActive.isEmpty(), bEverActive);
}

// The volume that the source's player was last told, read on the player's thread.
double playerVolume(VCSource *source)
{
    double volume = -1;
    QMetaObject::invokeMethod(
        source->playerForTesting(), [&] { volume = source->playerForTesting()->volume(); },
        Qt::BlockingQueuedConnection);
    return volume;
}

void TestHub::loudnessMatchMultipliesTheVolume()
{
    makeHub({"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"}); // volume levels 0.5 and 1.5
    VCSource *a = m_hub->sources()->at(0);
    VCSource *b = m_hub->sources()->at(1);
    setState(a, true, false);
    setState(b, true, false);
    QTRY_VERIFY(a->isActive());
    const auto measure = [](VCSource *source, double lufs) {
        QMetaObject::invokeMethod(source, "updateLoudnessLufs", Q_ARG(double, lufs));
    };
    // Off (the default): the gain is exactly the volume level, whatever is measured.
    QVERIFY(!m_hub->loudnessMatch());
    measure(a, -35);
    measure(b, -11);
    QCOMPARE(a->loudnessLufs(), -35.0);
    QVERIFY(a->loudnessGain() == 1.0);
    QTRY_VERIFY(playerVolume(a) == 0.5);
    QCOMPARE(playerVolume(b), 0.0);

    // On: the heard source is brought up to the target (at most +12 dB), and the unheard one
    // is settled at once, so that it goes on air at its matched volume.
    m_hub->setLoudnessMatch(true);
    QCOMPARE(a->loudnessGain(), std::pow(10.0, 12.0 / 20));
    QCOMPARE(b->loudnessGain(), std::pow(10.0, -12.0 / 20));
    QTRY_COMPARE(playerVolume(a), 0.5 * std::pow(10.0, 12.0 / 20));
    QCOMPARE(playerVolume(b), 0.0);
    // Silence does not move the gain.
    measure(a, -std::numeric_limits<double>::infinity());
    QCOMPARE(a->loudnessGain(), std::pow(10.0, 12.0 / 20));
    setState(a, false, false);
    QTRY_VERIFY(b->isActive());
    QTRY_COMPARE(playerVolume(b), 1.5 * std::pow(10.0, -12.0 / 20));
    // A new target moves every gain.
    m_hub->setLoudnessTargetLufs(-20);
    QCOMPARE(b->loudnessGain(), std::pow(10.0, -9.0 / 20));

    // Off again: exactly the volume level.
    m_hub->setLoudnessMatch(false);
    QVERIFY(b->loudnessGain() == 1.0);
    QTRY_VERIFY(playerVolume(b) == 1.5);
}

void TestHub::ownStopsAreNoLoss()
{
    makeHub({"http://127.0.0.1:9/s0"});
    VCSource *source = m_hub->sources()->at(0);
    QSignalSpy losses(source, &VCSource::connectionLost);
    setState(source, true, false);
    // A stop, a restart or a play of ours disconnects the source on purpose.
    source->stop();
    setState(source, false, false);
    setState(source, true, false);
    source->restart();
    setState(source, false, false);
    // The restart really starts the player (its address refuses): stop it and take its last
    // news, so that nothing it reports late races the steps below.
    source->stopSync();
    QCoreApplication::processEvents();
    QCOMPARE(losses.count(), 0);
    QVERIFY(!source->isHeldBack());
    // Once it plays again, a drop is a loss.
    setState(source, true, false);
    setState(source, false, false);
    QCOMPARE(losses.count(), 1);
    QVERIFY(source->isHeldBack());
}

void TestHub::streamsFromService()
{
    makeHub({"http://7:old@127.0.0.1:9/a", "record:1", "http://7:old@127.0.0.1:9/c"});
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("^Deleting a source \"KLPlayer #\\d+ "
                                            "http://127.0.0.1:9/c\" that was not received"));
    logIn(7, "new", {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"});
    // A new source has its address from the start: a report sent now names every source.
    QCOMPARE(m_hub->sources()->at(2)->streamUrl(), QUrl("http://7:new@127.0.0.1:9/b"));

    const QStringList expected{"http://7:new@127.0.0.1:9/a", "record:1",
                               "http://7:new@127.0.0.1:9/b"};
    QTRY_COMPARE(savedAddresses(), expected);
    VCHub::SourceList *sources = m_hub->sources();
    QCOMPARE(sources->count(), 3);
    QVERIFY(sources->at(1)->isRecordDevice());
}

void TestHub::duplicateStreamsFromService()
{
    makeHub();
    QTest::ignoreMessage(QtDebugMsg, "Duplicate streamUrl from client user "
                                     "\"http://127.0.0.1:9/a\" was skipped");
    logIn(3, "sid", {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b", "http://x:y@127.0.0.1:9/a"});
    QTRY_COMPARE(savedAddresses(),
                 (QStringList{"http://3:sid@127.0.0.1:9/a", "http://3:sid@127.0.0.1:9/b"}));
}

// A hostile or broken answer can neither make the backup play local files nor start a thread
// per listed stream without end.
void TestHub::serviceAnswerIsBounded()
{
    makeHub();
    QStringList streams{"file:///home/op/jingle.mp3", "/home/op/news.mp3", "record:0"};
    for (int i = 0; i < VCHub::maxServiceSources + 3; ++i)
        streams.append(QStringLiteral("http://127.0.0.1:9/s%1").arg(i));
    for (const char *skipped : {"file:///home/op/jingle.mp3", "/home/op/news.mp3", "record:0"}) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Stream url \"%1\" from the "
                                                                     "server is not an http or "
                                                                     "https address, skipped")
                                                          .arg(skipped)));
    }
    QTest::ignoreMessage(QtWarningMsg, "The server listed 3 streams beyond 64 sources, skipped");
    logIn(3, "sid", streams);
    QTRY_COMPARE(m_hub->sources()->count(), VCHub::maxServiceSources);
    QTRY_COMPARE(m_hub->sources()->at(0)->streamUrl(), QUrl("http://3:sid@127.0.0.1:9/s0"));
    QTRY_COMPARE(m_hub->sources()->at(63)->streamUrl(), QUrl("http://3:sid@127.0.0.1:9/s63"));
}

void TestHub::duplicateSavedSourcesKeepTheLast()
{
    makeHub({"http://1:one@127.0.0.1:9/a", "http://2:two@127.0.0.1:9/a"});
    VCSource *last = m_hub->sources()->at(1);
    logIn(2, "two", {"http://127.0.0.1:9/a"});
    QTRY_COMPARE(m_hub->sources()->count(), 1);
    QCOMPARE(m_hub->sources()->at(0), last);
    QCOMPARE(savedAddresses(), QStringList{"http://2:two@127.0.0.1:9/a"});
}

void TestHub::incompleteLoginIsIgnored_data()
{
    QTest::addColumn<int>("userId");
    QTest::addColumn<QString>("sid");
    QTest::addColumn<QStringList>("streams");

    QTest::newRow("no user id") << 0 << "sid" << QStringList{"http://127.0.0.1:9/a"};
    QTest::newRow("no session id") << 3 << "" << QStringList{"http://127.0.0.1:9/a"};
    QTest::newRow("no streams") << 3 << "sid" << QStringList{};
    QTest::newRow("nothing playable")
        << 3 << "sid" << QStringList{"file:///home/op/jingle.mp3", "ftp://127.0.0.1/a"};
}

// The sources go on as they are; the service's answer runs them at once.
void TestHub::incompleteLoginIsIgnored()
{
    QFETCH(int, userId);
    QFETCH(QString, sid);
    QFETCH(QStringList, streams);
    makeHub({"http://127.0.0.1:9/keep"});
    for (const QString &stream : std::as_const(streams)) {
        if (!stream.startsWith(QLatin1String("http")))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Stream url .* skipped$"));
    }
    logIn(userId, sid, streams);
    QCOMPARE(m_hub->sources()->count(), 1);
    QCOMPARE(m_hub->sources()->at(0)->streamUrl(), QUrl("http://127.0.0.1:9/keep"));
    QCOMPARE(savedAddresses(), QStringList{"http://127.0.0.1:9/keep"});
}

void TestHub::settingsRoundTripIsPrivate()
{
    makeHub({"http://5:secret@127.0.0.1:9/a"});
    const auto isPrivate = [] {
        const QFile::Permissions permissions = QFile::permissions("vellacast.ini");
        return (permissions & 0x0077) == 0 && (permissions & QFile::ReadOwner) &&
               (permissions & QFile::WriteOwner);
    };
    QVERIFY(isPrivate());
    m_hub->sources()->at(0)->setVolumeLevel(1.5);
    const auto savedVolume = [this] {
        m_hub->settings()->sync();
        return QSettings(QStringLiteral("vellacast.ini"), QSettings::IniFormat)
            .value("sources/1/volumeLevel")
            .toDouble();
    };
    QTRY_COMPARE(savedVolume(), 1.5);
    QCOMPARE(savedAddresses(), QStringList{"http://5:secret@127.0.0.1:9/a"});
    QSettings settings(QStringLiteral("vellacast.ini"), QSettings::IniFormat);
    QCOMPARE(settings.value("sources/size").toInt(), 1);
    QVERIFY(isPrivate());
}

void TestHub::invalidSavedAddressIsDropped()
{
    QTest::ignoreMessage(QtWarningMsg, "Stream url \"\" from config is not valid");
    makeHub({"http://127.0.0.1:9/a", "", "http://127.0.0.1:9/b"});
    QCOMPARE(m_hub->sources()->count(), 2);
    QCOMPARE(m_hub->sources()->at(1)->volumeLevel(), 2.5);
    m_hub->saveSourcesStreamsToSettings();
    QCOMPARE(savedAddresses(), (QStringList{"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"}));
}

void TestHub::outputDeviceIndexFallsBack()
{
    makeHub();
    const QStringList devices = m_hub->outputDevices();
    QVERIFY(devices.size() >= 2); // "Default device" and the engine's "No sound" at least
    QCOMPARE(devices.first(), QStringLiteral("Default device"));
    QCOMPARE(m_hub->outputDeviceIndex(), 1);
    QCOMPARE(KLBass::outputDevice.load(), 0);

    const int invalid = int(devices.size()) + 3;
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(QStringLiteral("New output device index %1 is not valid").arg(invalid)));
    m_hub->setOutputDeviceIndex(invalid);
    QCOMPARE(m_hub->outputDeviceIndex(), 1);
    QCOMPARE(KLBass::outputDevice.load(), 0);
    QCOMPARE(m_hub->settings()->value("outputDeviceIndex").toInt(), 1);
}

void TestHub::logsStoreDaysCleansAtOnce()
{
    const QDate today = QDate::currentDate();
    const auto logName = [](const QDate &date) {
        return QStringLiteral("vellacast_%1.log").arg(date.toString("dd.MM.yyyy"));
    };
    for (int age : {3, 7, 10})
        QFile(logName(today.addDays(-age))).open(QIODevice::WriteOnly);
    // The clean-up removes files of the installed log name only.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    installFileLogging(QStringLiteral("vellacast"));
    makeHub();
    QVERIFY(QFile::exists(logName(today.addDays(-10)))); // 30 days by default
    m_hub->setLogsStoreDays(7);
    QCOMPARE(m_hub->settings()->value("logsStoreDays").toInt(), 7);
    QVERIFY(QFile::exists(logName(today.addDays(-3))));
    QVERIFY(!QFile::exists(logName(today.addDays(-7))));
    QVERIFY(!QFile::exists(logName(today.addDays(-10))));
    qInstallMessageHandler(testHandler);
}

void TestHub::addRecordSourceWithoutDevices()
{
    makeHub();
    if (!m_hub->recordDevices().isEmpty())
        QSKIP("this machine has recording devices");
    m_hub->addNewRecordSource();
    QCOMPARE(m_hub->sources()->count(), 0);
}

void TestHub::moveAndDeleteValidateIndexes()
{
    makeHub({"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"});
    QTest::ignoreMessage(QtWarningMsg, "Move source index from 2 is not valid");
    m_hub->moveSource(2, 1);
    QTest::ignoreMessage(QtWarningMsg, "Move source index to -1 is not valid");
    m_hub->moveSource(0, -1);
    QTest::ignoreMessage(QtWarningMsg, "Delete source index 5 is not valid");
    m_hub->deleteSource(5);
    QTest::ignoreMessage(QtWarningMsg, "Play source index from 2 is not valid");
    m_hub->play(2);
    QTest::ignoreMessage(QtWarningMsg, "Restart source index from -1 is not valid");
    m_hub->restart(-1);

    m_hub->moveSource(0, 1);
    QCOMPARE(savedAddresses(), (QStringList{"http://127.0.0.1:9/b", "http://127.0.0.1:9/a"}));
    QPointer<VCSource> deleted = m_hub->sources()->at(0);
    m_hub->deleteSource(0);
    QCOMPARE(savedAddresses(), QStringList{"http://127.0.0.1:9/a"});
    QTRY_VERIFY(!deleted);
    QVERIFY(m_hub->sources()->at(0)->isActive());
}

void TestHub::changedUserNameDeletesAllSources()
{
    makeHub({"http://127.0.0.1:9/a", "record:0"});
    m_hub->clientUser()->setUsername("someone else");
    QCOMPARE(m_hub->sources()->count(), 0);
    QCOMPARE(savedAddresses(), QStringList());
    // Nothing of the deleted rows stays in the file.
    QSettings settings(QStringLiteral("vellacast.ini"), QSettings::IniFormat);
    settings.beginGroup("sources");
    QCOMPARE(settings.childGroups(), QStringList());
}

void TestHub::deviceFailureRestartsTheEngineOnce()
{
    QVERIFY(writeToneWav(QStringLiteral("tone.wav"), 20));
    const QString tone =
        QUrl::fromLocalFile(QDir::current().absoluteFilePath("tone.wav")).toString();
    makeHub({tone, tone + QStringLiteral("?stopped")});
    m_hub->setRestartDelayForTesting(2500);
    VCSource *source = m_hub->sources()->at(0);
    source->play();
    // A source stopped on purpose (as a logout stops them all) is not started by the restart.
    VCSource *stopped = m_hub->sources()->at(1);
    stopped->stop();
    QTRY_VERIFY_WITH_TIMEOUT(source->isPlaying(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(source->level() > 0, 5000); // its audio reaches the device

    // Every restart plays each source again with an empty address.
    int restarts = 0;
    const QMetaObject::Connection counting =
        connect(source, &VCSource::isPlayingChanged, this, [&](bool playing) {
            if (playing)
                ++restarts;
        });
    QVERIFY(EngineTest_FailDevice());
    QTRY_VERIFY(!source->isPlaying()); // the failure has reached the source and the hub
    // A second failure within the delay starts it again: the restart comes a whole delay after
    // the second report, not after the first (that would be about 1.7 s after the second).
    // The engine plays on its stand-in now, which does not fail again: the second report comes
    // as another source's would.
    QTest::qWait(800);
    QCOMPARE(restarts, 0);
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    emit source->deviceFailure();
    QTRY_VERIFY_WITH_TIMEOUT(restarts == 1, 10000);
    // The timer may fire up to 5 % early (a coarse timer); 2.2 s still tells the two apart.
    QVERIFY2(sinceSecond.elapsed() >= 2200, qPrintable(QString::number(sinceSecond.elapsed())));
    QVERIFY(source->isPlaying());
    QVERIFY(!stopped->shouldPlay());
    QTest::qWait(600);
    QCOMPARE(restarts, 1);
    disconnect(counting);
}

QTEST_MAIN(TestHub)
#include "tst_vchub.moc"
