#!/usr/bin/env bash
# Signed images: key pairs and signatures made by the real minisign at test time. With no
# trusted key an image is written as ever; with trusted keys (the system's folder, the user's,
# --trusted-key) only an image a trusted key signed is written, and every other one is refused
# before any device is opened, each with its own reason: no signature, a damaged one, an
# unknown key (named), one that does not match the file, an altered trusted comment. Two keys
# are trusted at once, and removing a key's file revokes it. info shows the signature.
source "$(dirname "$0")/cli-lib.sh"

command -v minisign >/dev/null || fail "minisign is not installed (tools/install-deps.sh test installs it)"

KEYS="$WORK/keys"
SYSTEM_KEYS="$VYN_UPDATER_TRUSTED_KEYS_FOLDER"
USER_KEYS="$HOME/.config/vyn-device-updater/trusted-keys"
mkdir -p "$KEYS" "$SYSTEM_KEYS" "$USER_KEYS"
DUMP="$WORK/flash.bin"
DEVICE="version=1.0.3;writeDelayUs=0;flashDump=$DUMP"

# new_key NAME: a key pair without a password; its ID (as minisign prints it) in NAME_ID.
new_key() {
    minisign -G -W -p "$KEYS/$1.pub" -s "$KEYS/$1.key" >/dev/null
    local id
    id="$(head -1 "$KEYS/$1.pub" | sed -n 's/^untrusted comment: minisign public key \([0-9A-F]\{1,16\}\)$/\1/p')"
    [ -n "$id" ] || fail "minisign wrote no key ID for $1"
    printf -v "${1}_ID" '%s' "$id"
}

# sign KEY FILE [SIGFILE]: FILE.minisig (or SIGFILE) with a trusted comment.
sign() {
    minisign -S -s "$KEYS/$1.key" -m "$2" -x "${3:-$2.minisig}" -t "release 1.2.0 for line 3" >/dev/null
}

new_key alpha
new_key beta
new_key stranger

# Each image is its own file, so each signature case stands alone.
image_for() {
    local image="$WORK/$1.bin"
    cp "$IMAGE" "$image"
    echo "$image"
}

# flash_json IMAGE ARGS...: flash with --json; the fail event's reason in REASON.
flash_json() {
    rm -f "$DUMP"
    sim "$DEVICE" flash "$@" --yes --json
    REASON="$(jq -r 'select(.event == "fail") | .reason' "$OUT" | head -1)"
}

# --- No trusted key: as before, whatever the signature.
unsigned="$(image_for unsigned)"
flash_json "$unsigned"
expect_status 0 "no trusted key, an unsigned image"
same_file "$DUMP" "$PAYLOAD" "no trusted key, an unsigned image"
rm -f "$DUMP"
sim "$DEVICE" flash "$unsigned" --yes --verbose
grep -q "^Signature: not checked (no trusted key is configured)" "$OUT" || fail "no trusted key: the image is not shown as unchecked"

# --- The refusals, one per reason, with alpha trusted in the user's folder.
cp "$KEYS/alpha.pub" "$USER_KEYS/alpha.pub"

damaged="$(image_for damaged)";     sign alpha "$damaged"; sed -i '2s/^..../AAAA/' "$damaged.minisig"
truncated="$(image_for truncated)"; sign alpha "$truncated"; head -2 "$truncated.minisig" >"$truncated.tmp" && mv "$truncated.tmp" "$truncated.minisig"
legacy="$(image_for legacy)";       minisign -S -l -s "$KEYS/alpha.key" -m "$legacy" -t "legacy" >/dev/null
oversized="$(image_for oversized)"; sign alpha "$oversized"; head -c 5000 /dev/zero | tr '\0' 'x' >>"$oversized.minisig"
unknown="$(image_for unknown)";     sign stranger "$unknown"
wrongfile="$(image_for wrongfile)"; "$MAKE_FIRMWARE_IMAGE" "$WORK/other.bin" version=1.3.0 payloadBytes=27000 >/dev/null
                                    sign alpha "$WORK/other.bin" "$wrongfile.minisig"
comment="$(image_for comment)";     sign alpha "$comment"; sed -i '3s/line 3/line 4/' "$comment.minisig"

# image | reason | what the message must say
while IFS='|' read -r image reason says; do
    flash_json "$image"
    expect_status 3 "$reason"
    [ "$REASON" = "$reason" ] || fail "$(basename "$image"): reason \"$REASON\", expected \"$reason\""
    grep -q -- "$says" "$ERR" || fail "$(basename "$image"): the message does not say \"$says\""
    [ ! -e "$DUMP" ] || fail "$(basename "$image"): the device was written"
    # Refused before any device was opened: no device line either.
    ! jq -e 'select(.event == "device")' "$OUT" >/dev/null || fail "$(basename "$image"): a device was looked at"
done <<CASES
$unsigned|notSigned|has no signature
$damaged|signatureDamaged|signature file is damaged
$truncated|signatureDamaged|signature file is damaged
$legacy|signatureDamaged|legacy signature
$oversized|signatureDamaged|larger than the 4096 bytes
$unknown|unknownSigner|signed by key $stranger_ID, which is not trusted
$wrongfile|signatureMismatch|does not match the file
$comment|signatureCommentAltered|trusted comment of the image's signature was changed
CASES

# --- A signed image with its key trusted is written, and says who signed it; the record keeps the signer.
signed="$(image_for signed)"; sign alpha "$signed"
rm -f "$DUMP"
sim "$DEVICE" flash "$signed" --yes
expect_status 0 "an image signed by a trusted key"
same_file "$DUMP" "$PAYLOAD" "an image signed by a trusted key"
grep -q "^Signature: signed by $alpha_ID (a trusted key); trusted comment: \"release 1.2.0 for line 3\"" "$OUT" \
    || fail "flash does not say who signed the image"

# --- Two trusted keys at once (the system's folder and the user's): both are written.
cp "$KEYS/beta.pub" "$SYSTEM_KEYS/beta.pub"
by_beta="$(image_for by-beta)"; sign beta "$by_beta"
for image in "$signed" "$by_beta"; do
    flash_json "$image"
    expect_status 0 "two trusted keys: $(basename "$image")"
    same_file "$DUMP" "$PAYLOAD" "two trusted keys: $(basename "$image")"
done

# --- Removing a key's file revokes it: alpha's image is then refused, beta's still written.
rm "$USER_KEYS/alpha.pub"
flash_json "$signed"
expect_status 3 "alpha's key removed"
[ "$REASON" = unknownSigner ] || fail "alpha's key removed: reason \"$REASON\""
grep -q "$alpha_ID" "$ERR" || fail "alpha's key removed: the key ID is not named"
[ ! -e "$DUMP" ] || fail "alpha's key removed: the device was written"

# --trusted-key trusts a key for one run.
flash_json "$signed" --trusted-key "$KEYS/alpha.pub"
expect_status 0 "--trusted-key"
same_file "$DUMP" "$PAYLOAD" "--trusted-key"

# --- Standard input: --signature names the signature, and is needed once keys are trusted.
rm -f "$DUMP"
set +e
VYN_SIMULATED_DEVICE="$DEVICE" timeout 60 "$VYN_DFU_SIMULATED" flash - --yes --signature "$by_beta.minisig" <"$by_beta" >"$OUT" 2>"$ERR"
STATUS=$?
set -e
expect_status 0 "standard input with --signature"
same_file "$DUMP" "$PAYLOAD" "standard input with --signature"
rm -f "$DUMP"
set +e
VYN_SIMULATED_DEVICE="$DEVICE" timeout 60 "$VYN_DFU_SIMULATED" flash - --yes <"$by_beta" >"$WORK/out2" 2>"$WORK/err2"
STATUS2=$?
set -e
[ "$STATUS2" -eq 2 ] || fail "standard input without --signature: status $STATUS2, expected 2"
[ ! -s "$DUMP" ] || fail "standard input without --signature: the device was written"
grep -q "give --signature FILE" "$WORK/err2" || fail "standard input without --signature: not said why"

# A damaged key file in a folder trusts nothing, yet signatures stay required.
rm "$SYSTEM_KEYS/beta.pub"
echo "not a key" >"$SYSTEM_KEYS/broken.pub"
flash_json "$unsigned"
expect_status 3 "only a damaged key file"
[ "$REASON" = notSigned ] || fail "only a damaged key file: reason \"$REASON\""
grep -q "trusts nothing" "$ERR" || fail "the damaged key file is not said"
rm "$SYSTEM_KEYS/broken.pub"

# --trusted-key that is no key is a usage error.
sim "$DEVICE" flash "$signed" --yes --trusted-key "$unsigned"
expect_status 2 "--trusted-key of a file that is no key"

# --- info: the key ID, whether it is trusted, and the trusted comment escaped.
minisign -S -s "$KEYS/alpha.key" -m "$signed" -t "$(printf 'evil \033]0;title\007 \xe2\x80\xae')" >/dev/null
sim "" info "$signed"
expect_status 0 "info of a signed image, key not trusted"
grep -q "^Signature:       by key $alpha_ID, not trusted" "$OUT" || fail "info: an untrusted signer is not shown"
grep -qF 'evil \x1b]0;title\x07 \u202e' "$OUT" || fail "info: the trusted comment is not escaped"
! grep -q $'\033' "$OUT" || fail "info: an escape character reached the terminal"
sim "" info "$signed" --trusted-key "$KEYS/alpha.pub" --json
expect_status 0 "info --json of a signed image"
jq -e --arg id "$alpha_ID" '.signature.keyId == $id and .signature.trusted and .signature.valid and .signature.state == "valid"' "$OUT" >/dev/null \
    || fail "info --json: the signature keys are wrong"
sim "" info "$comment" --trusted-key "$KEYS/alpha.pub" --json
jq -e '.signature.state == "commentAltered" and (.signature.valid | not)' "$OUT" >/dev/null || fail "info --json: an altered comment is not said"

echo "PASS"
