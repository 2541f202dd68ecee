import QtQuick
import QtTest
import Vellacast

TestCase {
    id: testCase

    name: "MainView"
    when: windowShown
    width: 720
    height: 540

    Component {
        id: viewComponent

        VCMainView {
            anchors.fill: parent
        }
    }

    Component {
        id: indicatorComponent

        VCIndicator {}
    }

    Component {
        id: levelComponent

        VCLevelIndicatorItem {
            width: 100
            height: 30
        }
    }

    Component {
        id: meterWindowComponent

        Window {
            width: 120
            height: 40

            VCLevelIndicatorItem {
                width: 100
                height: 30
            }
        }
    }

    SignalSpy {
        id: viewSpy
    }

    SignalSpy {
        id: frameSpy
    }

    function init() {
        VCHub.reset()
    }

    // TestCase itself is never visible; what is tested goes straight into the window.
    function create(component, properties) {
        const object = createTemporaryObject(component, testCase.Window.window.contentItem,
                                             properties || {})
        verify(object)
        return object
    }

    function row(view, index) {
        const list = findChild(view, "sourceList")
        list.forceLayout()
        const item = list.itemAtIndex(index)
        verify(item, "no row " + index)
        return item
    }

    function test_formatDuration_data() {
        return [
            { tag: "0 ms", ms: 0, text: "0h 0min 0sec" },
            { tag: "999 ms", ms: 999, text: "0h 0min 0sec" },
            { tag: "1 h 2 min 3 s", ms: 3723000, text: "1h 2min 3sec" },
            { tag: "1 d 1 h 1 min 1 s", ms: 90061000, text: "1d 1h 1min 1sec" },
            { tag: "negative", ms: -5000, text: "0h 0min 5sec" },
            { tag: "23 h 59 min 59.999 s", ms: 86399999, text: "23h 59min 59sec" },
            { tag: "40 days", ms: 40 * 86400000, text: "40d 0h 0min 0sec" }
        ]
    }

    function test_formatDuration(data) {
        const indicator = create(indicatorComponent)
        compare(indicator.formatDuration(data.ms), data.text)
    }

    function test_indicatorLamp() {
        const indicator = create(indicatorComponent, { text: "Sound", inactiveColor: "gray" })
        const lamp = indicator.children[0]
        compare(lamp.width, 12)
        verify(Qt.colorEqual(lamp.color, "gray"))
        indicator.isActive = true
        verify(Qt.colorEqual(lamp.color, "green"))
    }

    function test_displayAddress_data() {
        return [
            { tag: "empty", address: "", shown: "" },
            { tag: "service credentials",
              address: "http://12:f00d@stream.example.org:8000/live.mp3", shown: "http://stream.example.org:8000/live.mp3" },
            { tag: "user name only",
              address: "https://user@stream.example.org/live", shown: "https://stream.example.org/live" },
            { tag: "password only",
              address: "https://:secret@stream.example.org/live", shown: "https://stream.example.org/live" },
            { tag: "no credentials",
              address: "https://stream.example.org/live?x=1", shown: "https://stream.example.org/live?x=1" },
            { tag: "at-sign in the path stays",
              address: "https://7:s@stream.example.org/a@b", shown: "https://stream.example.org/a@b" },
            { tag: "not an address", address: "not an address", shown: "" }
        ]
    }

    function test_displayAddress(data) {
        VCHub.appendSource({ streamUrl: data.address })
        const view = create(viewComponent)
        const item = row(view, 0)
        compare(item.displayAddress(data.address), data.shown)
        compare(findChild(item, "addressField").text, data.shown)
        verify(findChild(item, "addressField").visible)
        verify(!findChild(item, "recordDeviceComboBox").visible)
    }

    function test_recordDeviceIndex_data() {
        const devices = [{ name: "Microphone", streamUrl: "record:0" },
                         { name: "Line in", streamUrl: "record:1" }]
        return [
            { tag: "second device", devices: devices, address: "record:1", index: 1 },
            { tag: "percent-encoded", devices: devices, address: "record%3A0", index: 0 },
            { tag: "unknown device", devices: devices, address: "record:5", index: -1 },
            { tag: "no devices", devices: [], address: "record:0", index: -1 },
            { tag: "malformed escape", devices: devices, address: "record:%E0%A4%A", index: -1 }
        ]
    }

    function test_recordDeviceIndex(data) {
        VCHub.appendSource({})
        const view = create(viewComponent)
        compare(row(view, 0).recordDeviceIndex(data.devices, data.address), data.index)
    }

    function test_recordDeviceSelection() {
        VCHub.recordDevices = [{ name: "Microphone", streamUrl: "record:0" },
                               { name: "Line in", streamUrl: "record:1" }]
        VCHub.appendSource({ streamUrl: "https://stream.example.org/live" })
        VCHub.appendSource({ streamUrl: "record:1", isRecordDevice: true })
        const view = create(viewComponent)
        const item = row(view, 1)
        const comboBox = findChild(item, "recordDeviceComboBox")
        verify(comboBox.visible)
        verify(!findChild(item, "addressField").visible)
        compare(comboBox.currentIndex, 1)
        compare(comboBox.displayText, "Line in")

        // An address that matches no device keeps the selection.
        VCHub.sources.setProperty(1, "streamUrl", "record:7")
        compare(comboBox.currentIndex, 1)
        VCHub.sources.setProperty(1, "streamUrl", "record:0")
        compare(comboBox.currentIndex, 0)

        // A new device list is looked up again.
        VCHub.recordDevices = [{ name: "USB", streamUrl: "record:2" },
                               { name: "Microphone", streamUrl: "record:0" }]
        compare(comboBox.currentIndex, 1)

        comboBox.activated(0)
        compare(VCHub.callsNamed("play"), [[1, "record:2"]])
    }

    function test_lamps() {
        VCHub.appendSource({ streamUrl: "https://stream.example.org/live",
                             isActive: true,
                             activityDurationMs: 5000,
                             isConnected: false,
                             connectionDurationMs: 61000,
                             isSilentSound: false,
                             soundDurationMs: 3600000 })
        const view = create(viewComponent)
        const item = row(view, 0)
        const playing = findChild(item, "playingIndicator")
        const connection = findChild(item, "connectionIndicator")
        const sound = findChild(item, "soundIndicator")
        compare(playing.text, "Playing 0h 0min 5sec")
        verify(playing.isActive)
        compare(connection.text, "Disconnected 0h 1min 1sec")
        verify(!connection.isActive)
        verify(Qt.colorEqual(connection.inactiveColor, "red"))
        compare(sound.text, "Sound 1h 0min 0sec")
        verify(sound.isActive)

        VCHub.sources.set(0, { isActive: false, isConnected: true, isSilentSound: true })
        compare(playing.text, "Not playing 0h 0min 5sec")
        verify(Qt.colorEqual(playing.inactiveColor, "gray"))
        compare(connection.text, "Conected 0h 1min 1sec")
        compare(sound.text, "Silent 1h 0min 0sec")
        verify(!sound.isActive)
    }

    // A held-back source that plays but is not heard tells when it may be heard again, counted
    // down in whole seconds; heard (no other source) or disconnected, its lamp reads as ever.
    function test_heldBack_data() {
        return [
            { tag: "not held back", held: false, connected: true, active: false, remainingMs: 0,
              text: "Not playing 0h 0min 7sec", color: "gray" },
            { tag: "25 s left", held: true, connected: true, active: false, remainingMs: 25000,
              text: "Back in 0h 0min 25sec", color: "#e08000" },
            { tag: "a part of a second", held: true, connected: true, active: false,
              remainingMs: 24001, text: "Back in 0h 0min 25sec", color: "#e08000" },
            { tag: "the last moment", held: true, connected: true, active: false, remainingMs: 1,
              text: "Back in 0h 0min 1sec", color: "#e08000" },
            { tag: "a long hold", held: true, connected: true, active: false, remainingMs: 300000,
              text: "Back in 0h 5min 0sec", color: "#e08000" },
            { tag: "heard, no other source", held: true, connected: true, active: true,
              remainingMs: 25000, text: "Playing 0h 0min 7sec", color: "gray" },
            { tag: "disconnected", held: true, connected: false, active: false,
              remainingMs: 30000, text: "Not playing 0h 0min 7sec", color: "gray" }
        ]
    }

    function test_heldBack(data) {
        VCHub.appendSource({ isActive: data.active, activityDurationMs: 7000,
                             isConnected: data.connected, isHeldBack: data.held,
                             heldBackRemainingMs: data.remainingMs })
        const view = create(viewComponent)
        const playing = findChild(row(view, 0), "playingIndicator")
        compare(playing.text, data.text)
        verify(Qt.colorEqual(playing.inactiveColor, data.color))
    }

    function test_volumeWrittenBack_data() {
        return [
            { tag: "1.0", stored: 1.0, shown: 100, written: 1.0 },
            { tag: "0.333", stored: 0.333, shown: 33, written: 0.33 },
            { tag: "above 2.0", stored: 2.5, shown: 200, written: 2.0 },
            { tag: "negative", stored: -1, shown: 0, written: 0 }
        ]
    }

    function test_volumeWrittenBack(data) {
        VCHub.appendSource({ volumeLevel: data.stored })
        VCHub.appendSource({ volumeLevel: data.stored })
        const view = create(viewComponent)
        compare(findChild(row(view, 0), "volumeSpinBox").value, data.shown)
        tryCompare(VCHub.sources.get(0), "volumeLevel", data.written)
        tryCompare(VCHub.sources.get(1), "volumeLevel", data.written)
    }

    function test_volumeTyped() {
        VCHub.appendSource({ volumeLevel: 1.0 })
        const view = create(viewComponent)
        const spinBox = findChild(row(view, 0), "volumeSpinBox")
        spinBox.contentItem.forceActiveFocus()
        spinBox.contentItem.selectAll()
        keyClick(Qt.Key_Delete)
        keyClick("1")
        keyClick("5")
        keyClick("0")
        keyClick(Qt.Key_Return)
        tryCompare(VCHub.sources.get(0), "volumeLevel", 1.5)
        keyClick(Qt.Key_Up)
        tryCompare(VCHub.sources.get(0), "volumeLevel", 1.51)
        VCHub.sources.setProperty(0, "volumeLevel", 0.5)
        compare(spinBox.value, 50)
    }

    function test_reorderButtons_data() {
        return [
            { tag: "single row", rows: 1, up: [false], down: [false] },
            { tag: "three rows", rows: 3, up: [false, true, true], down: [true, true, false] }
        ]
    }

    function test_reorderButtons(data) {
        for (let i = 0; i < data.rows; ++i)
            VCHub.appendSource({ streamUrl: "https://stream.example.org/" + i })
        const view = create(viewComponent)
        for (let i = 0; i < data.rows; ++i) {
            compare(findChild(row(view, i), "upButton").enabled, data.up[i], "up " + i)
            compare(findChild(row(view, i), "downButton").enabled, data.down[i], "down " + i)
        }
        if (data.rows > 1) {
            mouseClick(findChild(row(view, 1), "upButton"))
            mouseClick(findChild(row(view, 1), "downButton"))
            compare(VCHub.callsNamed("moveSource"), [[1, 0], [1, 2]])
        }
        VCHub.appendSource({})
        compare(findChild(row(view, data.rows - 1), "downButton").enabled, true)
    }

    function test_restart() {
        VCHub.appendSource({})
        VCHub.appendSource({})
        const view = create(viewComponent)
        const button = findChild(row(view, 1), "restartButton")
        compare(button.text, "\u23F5")
        mouseClick(button)
        compare(VCHub.callsNamed("restart"), [[1]])
        verify(button.activeFocus)
    }

    function test_deleteOnlyRecordingSources() {
        VCHub.appendSource({ streamUrl: "https://stream.example.org/live" })
        VCHub.appendSource({ streamUrl: "record:0", isRecordDevice: true })
        const view = create(viewComponent)
        verify(!findChild(row(view, 0), "deleteButton").enabled)
        const deleteButton = findChild(row(view, 1), "deleteButton")
        verify(deleteButton.enabled)
        const dialog = findChild(view, "deleteDialog")
        compare(dialog.title, "Delete source")
        compare(dialog.informationText, "Are you sure?")

        mouseClick(deleteButton)
        tryCompare(dialog, "opened", true)
        compare(view.deleteSourceIndex, 1)
        dialog.reject()
        compare(VCHub.callsNamed("deleteSource"), [])
        mouseClick(deleteButton)
        tryCompare(dialog, "opened", true)
        dialog.accept()
        compare(VCHub.callsNamed("deleteSource"), [[1]])
    }

    function test_outputDeviceDropDown() {
        VCHub.outputDevices = ["Default device", "Speakers", "Headphones"]
        VCHub.outputDeviceIndex = 2
        const view = create(viewComponent)
        const list = findChild(view, "sourceList")
        const comboBox = findChild(list.headerItem, "outputDeviceComboBox")
        compare(comboBox.count, 3)
        compare(comboBox.currentIndex, 2)
        VCHub.outputDeviceIndex = 1
        compare(comboBox.currentIndex, 1)
        comboBox.activated(0)
        compare(VCHub.outputDeviceIndex, 0)
    }

    function test_leftColumnButtons_data() {
        return [
            { tag: "logout", button: "logoutButton", signal: "logoutRequested" },
            { tag: "silence detection settings",
              button: "silenceSettingsButton", signal: "silenceDetectionSettingsRequested" },
            { tag: "about", button: "aboutButton", signal: "aboutRequested" }
        ]
    }

    function test_leftColumnButtons(data) {
        const view = create(viewComponent)
        viewSpy.target = view
        viewSpy.signalName = data.signal
        viewSpy.clear()
        mouseClick(findChild(view, data.button))
        compare(viewSpy.count, 1)
        mouseClick(findChild(view, "addRecordSourceButton"))
        compare(VCHub.callsNamed("addNewRecordSource").length, 1)
    }

    function test_logoFallback() {
        ignoreWarning(new RegExp("Cannot open: file:///nonexistent/logo.png"))
        VCHub.clientUser.stationLogoUrl = "file:///nonexistent/logo.png"
        const view = create(viewComponent)
        const stationLogo = findChild(view, "stationLogo")
        tryCompare(stationLogo, "status", Image.Error)
        compare(findChild(view, "appLogo").opacity, 1)
        compare(stationLogo.opacity, 0)
    }

    function test_levelBar_data() {
        return [
            { tag: "half, active",
              avgLevel: 0.5, active: true, silentByLevel: false, stalled: false, width: 49, color: "#0064fa" },
            { tag: "inactive",
              avgLevel: 0.25, active: false, silentByLevel: false, stalled: false, width: 24.5, color: "gray" },
            { tag: "above 1.0 fills",
              avgLevel: 1.7, active: true, silentByLevel: false, stalled: false, width: 98, color: "#0064fa" },
            { tag: "silent by level",
              avgLevel: 0.001, active: true, silentByLevel: true, stalled: false, width: 0.098, color: "red" },
            { tag: "silent but stalled",
              avgLevel: 0, active: false, silentByLevel: true, stalled: true, width: 0, color: "gray" },
            { tag: "not a number",
              avgLevel: NaN, active: true, silentByLevel: false, stalled: false, width: 0, color: "#0064fa" }
        ]
    }

    function test_levelBar(data) {
        const level = create(levelComponent, { avgLevel: data.avgLevel,
                                               isActive: data.active,
                                               isSilentSoundByLevel: data.silentByLevel,
                                               isStalled: data.stalled,
                                               isConnected: true })
        const bar = findChild(level, "levelBar")
        compare(bar.x, 1)
        compare(bar.height, 28)
        fuzzyCompare(bar.width, data.width, 0.0001)
        verify(Qt.colorEqual(bar.color, data.color), "bar colour " + bar.color)
    }

    function test_levelText_data() {
        return [
            { tag: "connected", connected: true, db: -12.345, silent: false, text: "-12.35 dB" },
            { tag: "connected and silent",
              connected: true, db: -60, silent: true, text: "-60.00 dB" },
            { tag: "minus infinity", connected: true, db: -Infinity, silent: true, text: "" },
            { tag: "disconnected", connected: false, db: -12, silent: false, text: "-12.00 dB" }
        ]
    }

    function test_levelText(data) {
        const level = create(levelComponent, { avgLevelDb: data.db,
                                               isSilentSoundByLevel: data.silent,
                                               isConnected: data.connected })
        const label = findChild(level, "levelLabel")
        const progress = findChild(level, "connectingBar")
        compare(label.text, data.text)
        compare(label.visible, data.connected)
        compare(progress.visible, !data.connected)
        verify(progress.indeterminate)
        compare(label.font.bold, data.silent)
        verify(Qt.colorEqual(label.color, data.silent ? "red" : "black"))
    }

    Timer {
        id: levelTimer

        property Item meter

        interval: 250
        repeat: true
        onTriggered: meter.avgLevel = meter.avgLevel > 0.5 ? 0.3 : 0.6
    }

    // A meter waiting for its source moves a few times a second; beside a meter whose level
    // changes four times a second it moves in the frames drawn for that meter, so the window
    // is drawn no more often than for the levels alone.
    function test_connectingBarSteps_data() {
        return [
            { tag: "alone", beside: false },
            { tag: "beside a playing meter", beside: true }
        ]
    }

    function test_connectingBarSteps(data) {
        const level = create(levelComponent, { isConnected: false })
        if (data.beside) {
            levelTimer.meter = create(levelComponent, { y: 40, isConnected: true, avgLevel: 0.3 })
            levelTimer.start()
        }
        waitForRendering(level)
        viewSpy.target = findChild(level, "connectingSegment")
        viewSpy.signalName = "xChanged"
        viewSpy.clear()
        frameSpy.target = testCase.Window.window
        frameSpy.signalName = "frameSwapped"
        frameSpy.clear()
        wait(1000)
        levelTimer.stop()
        const frames = frameSpy.count
        verify(viewSpy.count >= 1, "the segment moved " + viewSpy.count + " times in a second")
        verify(frames <= 5, frames + " frames in a second")
        verify(VCMeterClock.running)
        level.isConnected = true
        verify(!VCMeterClock.running)
    }

    function test_clockStopsUnseen_data() {
        return [
            { tag: "hidden", hide: window => window.hide() },
            { tag: "minimised", hide: window => window.showMinimized() },
            { tag: "meter deleted", hide: window => window.contentItem.children[0].destroy() }
        ]
    }

    function test_clockStopsUnseen(data) {
        const window = createTemporaryObject(meterWindowComponent, testCase)
        window.show()
        tryVerify(() => VCMeterClock.running)
        data.hide(window)
        tryVerify(() => !VCMeterClock.running)
    }
}
