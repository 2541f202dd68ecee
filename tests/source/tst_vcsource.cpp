#include "klplayer.h"
#include "vchub.h"
#include "vcsource.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

// Counts log lines that contain each of some texts, from any thread.
class LogCounter
{
public:
    explicit LogCounter(QStringList texts)
        : m_texts(std::move(texts))
        , m_counts(m_texts.size(), 0)
    {
        s_current = this;
        m_previous = qInstallMessageHandler(handler);
    }
    ~LogCounter()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    int count(int text = 0) const
    {
        QMutexLocker locker(&m_mutex);
        return m_counts.at(text);
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &line)
    {
        LogCounter *self = s_current;
        if (!self)
            return;
        {
            QMutexLocker locker(&self->m_mutex);
            for (int i = 0; i < self->m_texts.size(); ++i) {
                if (line.contains(self->m_texts.at(i)))
                    ++self->m_counts[i];
            }
        }
        if (self->m_previous)
            self->m_previous(type, context, line);
    }

    static inline LogCounter *s_current = nullptr;
    QStringList m_texts;
    QList<int> m_counts;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
};

} // namespace

// One source's monitoring rules, driven through its own update slots; the player is real but
// plays nothing unless a test starts it.
class TestSource : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void silenceByLevelAndHysteresis();
    void averageAlwaysDividesByThirty();
    void averageFallsWhenTheLevelStaysPut();
    void volumeFollowsActivity();
    void recordingDeviceIsAlwaysConnected();
    void namesCarryNoCredentials();
    void stuckCheckRestartsOnlyWhenMeantToPlay();

private:
    void setLevelDb(double db)
    {
        QMetaObject::invokeMethod(m_source, "updateLevelDb", Q_ARG(double, db));
    }

    QTemporaryDir m_dir;
    QString m_previousDir;
    VCHub *m_hub = nullptr;
    VCSource *m_source = nullptr;
};

void TestSource::initTestCase()
{
    qputenv("VELLACAST_SERVICE_URL", "http://127.0.0.1:9");
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    QSettings(QStringLiteral("vellacast.ini"), QSettings::IniFormat)
        .setValue("outputDeviceIndex", 1);
    m_hub = new VCHub;
    // Delays long enough that the checks below keep their margins on a loaded machine.
    m_hub->setSilenceDetectionStartMs(2000);
    m_hub->setSilenceDetectionEndMs(2000);
}

void TestSource::cleanupTestCase()
{
    delete m_hub;
    QDir::setCurrent(m_previousDir);
}

void TestSource::init()
{
    m_source = new VCSource(m_hub, QUrl("http://7:secret@127.0.0.1:9/stream"), 1.0, m_hub);
}

void TestSource::cleanup()
{
    delete m_source;
    m_source = nullptr;
}

void TestSource::silenceByLevelAndHysteresis()
{
    QVERIFY(m_source->isSilentSound());
    setLevelDb(-50); // equal to the threshold: silent
    QVERIFY(m_source->isSilentSoundByLevel());

    // The sound counts once it has lasted the end delay (2 s), not earlier. The clocks start
    // before the level changes, so that they never run short of the source's own.
    QElapsedTimer clock;
    clock.start();
    setLevelDb(-49.9);
    QVERIFY(!m_source->isSilentSoundByLevel());
    QTRY_VERIFY_WITH_TIMEOUT(!m_source->isSilentSound(), 8000);
    QVERIFY2(clock.elapsed() >= 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(m_source->soundByLevelDurationMs() >= 2000);

    clock.start();
    setLevelDb(-80);
    QVERIFY(m_source->isSilentSoundByLevel());
    QTest::qWait(500);
    QVERIFY(!m_source->isSilentSound());
    // A short return of sound starts the count again: the silence counts 2 s after the second
    // drop, not 2 s after the first (about 1.5 s after the second).
    const qint64 firstDropMs = clock.restart();
    setLevelDb(-20);
    setLevelDb(-80);
    QTRY_VERIFY_WITH_TIMEOUT(m_source->isSilentSound(), 8000);
    QVERIFY2(clock.elapsed() >= 2000, qPrintable(QStringLiteral("%1 ms after the second drop, "
                                                                "%2 ms after the first")
                                                     .arg(clock.elapsed())
                                                     .arg(clock.elapsed() + firstDropMs)));

    // A new threshold applies at once.
    setLevelDb(-60);
    m_hub->setSilenceDetectionLevelDb(-70);
    QVERIFY(!m_source->isSilentSoundByLevel());
    m_hub->setSilenceDetectionLevelDb(-50);
}

void TestSource::averageAlwaysDividesByThirty()
{
    m_source->setVolumeLevel(0.5);
    for (int i = 1; i <= 10; ++i)
        QMetaObject::invokeMethod(m_source, "updateLevel", Q_ARG(double, 0.1 * i));
    // (0.1 + … + 1.0) × 0.5 / 30
    QCOMPARE(m_source->avgLevel(), 5.5 * 0.5 / 30);
    QVERIFY(qFuzzyCompare(m_source->avgLevelDb(), 20 * std::log10(5.5 * 0.5 / 30)));

    // 40 changes alternating 0.2 / 0.4: the last 30 samples are 15 of each.
    for (int i = 0; i < 40; ++i)
        QMetaObject::invokeMethod(m_source, "updateLevel", Q_ARG(double, i % 2 ? 0.4 : 0.2));
    QVERIFY(qAbs(m_source->avgLevel() - (15 * 0.2 + 15 * 0.4) * 0.5 / 30) < 1e-12);
}

void TestSource::averageFallsWhenTheLevelStaysPut()
{
    for (int i = 0; i < 30; ++i)
        QMetaObject::invokeMethod(m_source, "updateLevel", Q_ARG(double, i % 2 ? 0.5 : 0.4));
    QMetaObject::invokeMethod(m_source, "updateLevel", Q_ARG(double, 0.0));
    const double before = m_source->avgLevel();
    QVERIFY(before > 0.4);
    // The stream went silent and its level sends no more changes: the monitor keeps sampling.
    QTRY_VERIFY_WITH_TIMEOUT(m_source->avgLevel() < before - 0.03, 5000);
}

void TestSource::volumeFollowsActivity()
{
    // The player's own change signal tells what volume the source gave it (a new source's
    // first 0 may still be on its way, so only the latest value counts).
    QList<double> volumes;
    connect(m_source->playerForTesting(), &KLPlayer::volumeChanged, this,
            [&](double volume) { volumes.append(volume); });
    const auto latest = [&] { return volumes.isEmpty() ? -1.0 : volumes.last(); };
    m_source->setVolumeLevel(0.8); // inactive: the player stays silent
    m_source->setIsActive(true);
    QTRY_COMPARE(latest(), 0.8);
    QVERIFY(!volumes.mid(0, volumes.size() - 1).contains(0.8));
    m_source->setVolumeLevel(1.5);
    QTRY_COMPARE(latest(), 1.5);
    m_source->setIsActive(false);
    QTRY_COMPARE(latest(), 0.0);
    const qsizetype changes = volumes.size();
    m_source->setVolumeLevel(1.2);
    QTest::qWait(100);
    QCOMPARE(volumes.size(), changes);
}

void TestSource::recordingDeviceIsAlwaysConnected()
{
    VCSource record(m_hub, QUrl("record:1"), 1.0);
    QVERIFY(record.isRecordDevice());
    QVERIFY(record.isConnected());
    QVERIFY(!record.isPlaying());
    QVERIFY(!m_source->isConnected());
}

void TestSource::namesCarryNoCredentials()
{
    QVERIFY(m_source->sourceName().startsWith("KLPlayer #"));
    QVERIFY(m_source->sourceName().endsWith(" http://127.0.0.1:9/stream"));
    QVERIFY(!m_source->sourceName().contains("secret"));
}

void TestSource::stuckCheckRestartsOnlyWhenMeantToPlay()
{
    m_source->setStuckIntervalForTesting(300);
    enum { Stuck, Start };
    LogCounter log({QStringLiteral("was stuck, restarting"), QStringLiteral("start playing")});

    // Never started: a constant level is expected.
    QTest::qWait(700);
    QCOMPARE(log.count(Stuck), 0);

    // Meant to play but nothing changes (nothing listens on the port): restarted.
    m_source->play();
    QTRY_VERIFY_WITH_TIMEOUT(log.count(Stuck) >= 1, 3000);

    // Stopped on purpose (a logout): left alone.
    m_source->stop();
    const int before = log.count(Stuck);
    QTest::qWait(900);
    QCOMPARE(log.count(Stuck), before);
    // Every start logged its line: the first play and each stuck restart.
    QCOMPARE(log.count(Start), before + 1);

    // So does a restart asked for by the operator.
    m_source->restart();
    QTRY_COMPARE(log.count(Start), before + 2);
    m_source->stop();
}

QTEST_MAIN(TestSource)
#include "tst_vcsource.moc"
