#!/usr/bin/env bash
# The Chinese font is found through fontconfig wherever its configuration puts it: with a
# configuration that knows only a private folder holding a renamed copy of a Chinese font
# (the Debian font folders hidden from the lookup), the window opens in Traditional Chinese
# and draws its text from that copy.
source "$(dirname "$0")/e2e-lib.sh"

debian_font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$debian_font" ] || fail "no $debian_font: install fonts-wqy-microhei (tools/install-deps.sh)"

private_font="$WORK/private-fonts/private-cjk.ttc"
mkdir -p "$WORK/private-fonts" "$WORK/font-cache"
cp "$debian_font" "$private_font"
cat >"$WORK/fonts.conf" <<CONF
<?xml version="1.0"?>
<fontconfig>
  <dir>$WORK/private-fonts</dir>
  <cachedir>$WORK/font-cache</cachedir>
</fontconfig>
CONF
export FONTCONFIG_FILE="$WORK/fonts.conf"

# Start in Traditional Chinese: the settings file holds the code in 32 bytes.
mkdir -p "$(dirname "$(settings_file)")"
{ printf 'zh-TW'; head -c 27 /dev/zero; } >"$(settings_file)"

start_x
start_app "$UPDATER_APP" private-font
wid="$(wait_window "$WINDOW_TITLE" 30)" || fail "no window"
geometry "$wid"
read -r x y w h <<<"$(step_area)"
wait_text step-zh-TW 20 "$x" "$y" "$w" "$h" chi_tra 'DFU.*(設|備|模|式)' || fail "no Traditional Chinese text drawn"
read -r x y w h <<<"$(status_area)"
wait_text status-zh-TW 5 "$x" "$y" "$w" "$h" chi_tra '(設|備|找|到)' || fail "no Traditional Chinese status drawn"

# The typeface reads its glyphs from the file it was opened from, as it draws them.
files="$(ls -l "/proc/$APP_PID/fd/" | sed -n 's/.* -> //p'; sed -n 's/^[^/]*//p' "/proc/$APP_PID/maps")"
echo "$files" | grep -qxF "$private_font" || fail "the text is not drawn from the private font copy"
if echo "$files" | grep -E '/usr/share/fonts/.*(wqy|[Cc][Jj][Kk]|Droid|[Ss]im[Ss]un)'; then
    fail "a Chinese font at a Debian path is in use"
fi

click "$(close_button_x)" "$(close_button_y)"
wait_exit "$APP_PID" 15 || fail "the program did not end"
log "ok"
