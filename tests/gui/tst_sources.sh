#!/usr/bin/env bash
# Source rows of the real program in Russian, with a private sound server: the volume box both
# ways, reordering and its ends, delete only for recording sources, "Add recording source" with
# the virtual microphone, and the output device drop-down.
# Usage: tst_sources.sh PATH-TO-vellacast PATH-TO-vellacast-devservice
GUI_APP=$1
service=$2
source "$(dirname "$0")/harness.sh"

main_title='Веллакаст - Vellacast Demo FM Riverton'
# Window coordinates (720x540); rows are 120 apart.
row=120
volume_box=(585 163)
up_button=(685 103)
down_button=(685 163)
delete_button=(485 163)
add_record_source=(100 422)
output_devices=(512 30)
# Popup entries of the output device drop-down, 40 apart below the box.
output_entry_x=400
output_entry_y0=70
confirmation_yes=(309 308)
tray_output_y=661
tray_submenu_x=1000
tray_submenu_y0=661
corner=(715 535)
undimmed='^255,255,255$'
dimmed='^(1[0-9][0-9]|[0-9]{1,2}),'

gui_start_pulse
# The microphone hears what the null output plays: a tone, for the recording source's meter.
pactl unload-module module-null-source || fail "no null input to replace"
pactl load-module module-remap-source source_name=vmic master=vsink.monitor \
  source_properties=device.description=VirtualMic >/dev/null || fail "no remapped input"
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=120 -ac 2 -ar 44100 \
  -f s16le "$GUI_WORKDIR/tone.raw" || fail "no tone file"
pacat --playback --raw --format=s16le --rate=44100 --channels=2 --device=vsink \
  "$GUI_WORKDIR/tone.raw" </dev/null >/dev/null 2>&1 &
GUI_PIDS+=($!)
gui_start_display
gui_start_service "$service"
cat >"$GUI_WORKDIR/vellacast.ini" <<INI
[General]
language=ru
outputDeviceIndex=1
username=demo

[sources]
1\\streamUrl=$GUI_SERVICE_URL/stream/1.mp3
1\\volumeLevel=0.333
2\\streamUrl=$GUI_SERVICE_URL/stream/2.mp3
2\\volumeLevel=2.5
3\\streamUrl=$GUI_SERVICE_URL/stream/3.mp3
3\\volumeLevel=1
size=3
INI
gui_start_app LANGUAGE=en VELLACAST_SERVICE_URL="$GUI_SERVICE_URL"
window=$(gui_wait_title 'Веллакаст' 60)
gui_screenshot login-ru

echo "== the rows' volume boxes round a stored 0.333 to 0.33 and limit 2.5 to 2"
gui_wait_cond 10 "0.333 was not stored back as 0.33" gui_ini '^1\\volumeLevel=0\.33$'
gui_wait_cond 10 "2.5 was not stored back as 2" gui_ini '^2\\volumeLevel=2$'

xdotool type --delay 20 demo
xdotool key Return
window=$(gui_wait_title "$main_title" 30)
gui_wait_cond 20 "the stored rows did not get the session's credentials" \
  gui_ini '^3\\streamUrl=http://[0-9]+:[0-9a-f]+@127\.0\.0\.1:[0-9]+/stream/3\.mp3$'
gui_ini '^size=3$' >/dev/null || fail "the login changed the number of rows"
gui_screenshot main-ru
# The output device box's text ("No sound"), told apart from other device names by its width.
device_text=(360 15 250 30)
device_width=$(gui_ink_width main-ru "${device_text[@]}")

echo "== typing 150 into the volume box stores 1.5"
gui_click "$window" "${volume_box[@]}"
xdotool key ctrl+a
xdotool type --delay 20 150
xdotool key Return
gui_wait_cond 5 "150 % was not stored as 1.5" gui_ini '^1\\volumeLevel=1\.5$'

echo "== up on the first row and down on the last do nothing; down on row 1 moves it"
gui_click "$window" "${up_button[@]}"
gui_click "$window" "${down_button[0]}" $((down_button[1] + 2 * row))
gui_click "$window" "${down_button[@]}"
gui_wait_log 'Move source .* from 0 to 1' 5
gui_log_has 'Move source .* from (0 to -1|2 to 3)' && fail "a disabled reorder button moved a row"
gui_wait_cond 5 "the moved row was not stored" gui_ini '^2\\streamUrl=.*/stream/1\.mp3$'
gui_ini '^2\\volumeLevel=1\.5$' >/dev/null || fail "the volume did not move with its row"
gui_click "$window" "${up_button[0]}" $((up_button[1] + row))
gui_wait_cond 5 "up on row 2 did not move it back" gui_ini '^1\\streamUrl=.*/stream/1\.mp3$'

echo "== a stream's delete button does nothing"
gui_click "$window" "${delete_button[@]}"
gui_screenshot stream-delete-clicked
[[ "$(gui_pixel stream-delete-clicked "${corner[@]}")" =~ $undimmed ]] || fail "a stream's delete asked"

echo "== 'Add recording source' adds the virtual microphone; its delete asks and removes it"
gui_click "$window" "${add_record_source[@]}"
gui_wait_cond 10 "no recording source stored" gui_ini '^4\\streamUrl=record:[0-9]+$'
gui_wait_log 'New source .* created' 5
gui_wait_cond 10 "the recording source does not play" gui_log_has 'start playing "?record:'
gui_wait_log 'Source "[^"]* record:[0-9]+" isConnected changed to true' 10
gui_log_has 'Playback start error' && fail "a source failed to start"
# The row shows the recording device drop-down (gray) instead of an address field (white).
gui_wait_pixel main-record-source-ru 300 $((95 + 3 * row)) '^224,224,224$' 5
# It hears the tone: the level bar fills the meter's left end, and after the silence
# detection's 5 s of sound it counts as sounding.
gui_wait_pixel main-record-source-ru 519 $((103 + 3 * row)) '^(1[0-9]{2}|[0-9]{1,2}),' 10
gui_wait_log 'Source "[^"]* record:[0-9]+" isSilentSound changed to false' 15
gui_screenshot main-record-source-ru
gui_click "$window" "${delete_button[0]}" $((delete_button[1] + 3 * row))
gui_wait_pixel delete-confirmation-ru "${corner[@]}" "$dimmed"
gui_click "$window" "${confirmation_yes[@]}"
gui_wait_cond 5 "the recording source stayed" gui_ini '^size=3$'
gui_wait_log 'Delete source .* at index 3' 5

echo "== the output device drop-down lists the engine's devices and selects one"
gui_click "$window" "${output_devices[@]}"
gui_wait_pixel output-devices-ru $output_entry_x $((output_entry_y0 + 3 * 40 + 15)) "$undimmed" 5
gui_click "$window" $output_entry_x $((output_entry_y0 + 3 * 40))
gui_wait_cond 5 "the chosen device was not stored" gui_ini '^outputDeviceIndex=3$'
gui_wait_log 'Output device changed to "VirtualSink" index 3' 5
device_width=$(gui_wait_ink_change output-device-chosen-ru "$device_width" "${device_text[@]}")

echo "== the tray's output device submenu marks the choice and changes it; the box follows"
# The submenu opens to the left of the menu, one entry per device, 22 apart.
gui_tray_menu_open
xdotool mousemove 1150 $tray_output_y
gui_wait_pixel tray-output-submenu-ru $tray_submenu_x $((tray_submenu_y0 + 3 * 22)) "$undimmed" 5
gui_screenshot tray-output-submenu-ru
xdotool mousemove $tray_submenu_x $tray_output_y mousemove $tray_submenu_x $((tray_submenu_y0 + 2 * 22)) click 1
gui_wait_cond 5 "the tray's choice was not stored" gui_ini '^outputDeviceIndex=2$'
gui_wait_log 'Output device changed to "Default" index 2' 5
gui_wait_ink_change output-device-from-tray-ru "$device_width" "${device_text[@]}" >/dev/null

echo "== the dialogs and the tray menu in Russian"
gui_click "$window" 100 510
gui_wait_pixel about-dialog-ru "${corner[@]}" "$dimmed"
xdotool key Escape
gui_wait_pixel sources-no-dialog "${corner[@]}" "$undimmed" 3
gui_click "$window" 100 466
gui_wait_pixel silence-settings-dialog-ru "${corner[@]}" "$dimmed"
xdotool key Escape
gui_wait_pixel sources-no-dialog "${corner[@]}" "$undimmed" 3
gui_close "$window"
gui_wait_pixel keep-running-dialog-ru "${corner[@]}" "$dimmed"
xdotool key Escape
gui_wait_pixel sources-no-dialog "${corner[@]}" "$undimmed" 3
gui_tray_menu_open tray-menu-ru
gui_tray_menu_close
gui_click "$window" 100 266
gui_wait_pixel logout-confirmation-ru "${corner[@]}" "$dimmed"
gui_click "$window" "${confirmation_yes[@]}"
gui_wait_title 'Веллакаст' 10 >/dev/null

echo "PASS"
