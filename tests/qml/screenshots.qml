import QtQuick
import QtTest
import Vellacast

// Renders the window, its views and each dialog with sample data and saves them as PNG files
// (screenshotDirectory and screenshotLanguage come from the test program).
TestCase {
    id: testCase

    name: "Screenshots"
    when: windowShown

    Component {
        id: windowComponent

        VCApplicationWindow {}
    }

    Component {
        id: metersComponent

        Column {
            padding: 10
            spacing: 6

            Repeater {
                // Active, inactive, silent with a high threshold and connecting, at about -9 dB.
                model: [{ isActive: true, isSilentSoundByLevel: false, isConnected: true },
                        { isActive: false, isSilentSoundByLevel: false, isConnected: true },
                        { isActive: true, isSilentSoundByLevel: true, isConnected: true },
                        { isActive: false, isSilentSoundByLevel: false, isConnected: false }]

                VCLevelIndicatorItem {
                    required property var modelData

                    width: 120
                    height: 30
                    avgLevel: 0.336
                    avgLevelDb: -9.45
                    isActive: modelData.isActive
                    isSilentSoundByLevel: modelData.isSilentSoundByLevel
                    isConnected: modelData.isConnected
                }
            }
        }
    }

    function save(window, name) {
        waitForRendering(window.contentItem)
        wait(100)
        const path = screenshotDirectory + "/qml-" + name + "-" + screenshotLanguage + ".png"
        grabImage(window.contentItem).save(path)
    }

    function showDialog(window, name, shot) {
        const dialog = findChild(window, name) || findChild(findChild(window, "mainView"), name)
        dialog.open()
        tryCompare(dialog, "opened", true)
        save(window, shot)
        dialog.close()
        tryCompare(dialog, "visible", false)
    }

    function fillHub() {
        VCHub.reset()
        VCHub.clientUser.username = "demo"
        VCHub.clientUser.newVersion = "1.2.0"
        VCHub.clientUser.newVersionUrl = "https://service.example.org/playerBuild/vellacast-1.2.0.exe"
        VCHub.outputDevices = ["Default device", "Virtual sink"]
        VCHub.recordDevices = [{ name: "Virtual microphone", streamUrl: "record:0" }]
        VCHub.appendSource({ streamUrl: "https://17:5e55101d@stream.example.org/radio-one/high.mp3",
                             isActive: true,
                             activityDurationMs: 3723000,
                             isPlaying: true,
                             isConnected: true,
                             connectionDurationMs: 3725000,
                             avgLevel: 0.62,
                             avgLevelDb: -4.15,
                             isSilentSound: false,
                             soundDurationMs: 3600000,
                             isSilentSoundByLevel: false })
        VCHub.appendSource({ streamUrl: "https://17:5e55101d@backup.example.org/radio-one.aac",
                             volumeLevel: 1.5,
                             activityDurationMs: 3723000,
                             isPlaying: true,
                             isConnected: true,
                             connectionDurationMs: 90061000,
                             avgLevel: 0.0012,
                             avgLevelDb: -58.42,
                             isSilentSound: true,
                             soundDurationMs: 12000,
                             isSilentSoundByLevel: true,
                             isHeldBack: true,
                             heldBackRemainingMs: 24500 })
        VCHub.appendSource({ streamUrl: "record:0",
                             isRecordDevice: true,
                             volumeLevel: 0.8,
                             activityDurationMs: 3723000,
                             isConnected: false,
                             connectionDurationMs: 5000 })
    }

    function test_views() {
        fillHub()
        const window = createTemporaryObject(windowComponent, testCase)
        verify(window)
        save(window, "login")
        findChild(window, "loginView").showMessage(qsTranslate("VCLoginView", "Password required"))
        save(window, "login-message")
        showDialog(window, "aboutDialog", "about")

        VCHub.clientUser.stationName = "Radio One"
        VCHub.clientUser.city = "Oslo"
        VCHub.clientUser.isLoggedIn = true
        save(window, "main")
        showDialog(window, "silenceDetectionSettingsDialog", "silence-detection-settings")
        showDialog(window, "keepRunningDialog", "keep-running")
        showDialog(window, "logoutDialog", "logout")
        showDialog(window, "quitDialog", "quit")
        showDialog(window, "deleteDialog", "delete-source")
        window.width = window.minimumWidth
        window.height = window.minimumHeight
        save(window, "main-smallest")
    }

    function test_levelMeters() {
        const meters = createTemporaryObject(metersComponent, testCase.Window.window.contentItem)
        waitForRendering(meters)
        grabImage(meters).save(screenshotDirectory + "/qml-level-meters-" + screenshotLanguage + ".png")
    }
}
