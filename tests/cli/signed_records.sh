#!/usr/bin/env bash
# The records keep the signer: the local record and the site record hold the key ID of the
# trusted key that signed each update's image (none when no key was configured). Records of
# the previous version take the column: a local record as a reader finds it (read as it is)
# and as a writer opens it (migrated), and a site record of schema version 1 on a real
# PostgreSQL server, whose rows stay as they were, moves to version 2.
source "$(dirname "$0")/cli-lib.sh"
source "$UPDATER_SOURCE_DIR/tests/support/postgres-lib.sh"

command -v minisign >/dev/null || fail "minisign is not installed (tools/install-deps.sh test installs it)"

KEYS="$WORK/keys"
USER_KEYS="$HOME/.config/vyn-device-updater/trusted-keys"
mkdir -p "$KEYS" "$USER_KEYS"
minisign -G -W -p "$KEYS/maker.pub" -s "$KEYS/maker.key" >/dev/null
MAKER_ID="$(head -1 "$KEYS/maker.pub" | sed -n 's/^untrusted comment: minisign public key \([0-9A-F]\{1,16\}\)$/\1/p')"
[ -n "$MAKER_ID" ] || fail "minisign wrote no key ID"
minisign -S -s "$KEYS/maker.key" -m "$IMAGE" -t "release 1.2.0" >/dev/null

# --- A local record of the previous version: the updates table without signer_key_id.
export VYN_UPDATER_HISTORY="$WORK/history.sqlite"
python3 - "$VYN_UPDATER_HISTORY" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE updates (id INTEGER PRIMARY KEY AUTOINCREMENT, started TEXT NOT NULL, ended TEXT,"
           " host TEXT, user TEXT, front_end TEXT, program_version TEXT, device_ids TEXT, manufacturer TEXT,"
           " product TEXT, serial TEXT, path TEXT, version_before TEXT, image_path TEXT, image_product TEXT,"
           " image_version TEXT, image_sha256 TEXT, payload_bytes INTEGER, blocks INTEGER, blocks_written INTEGER,"
           " outcome TEXT NOT NULL, duration_ms INTEGER, pid INTEGER, boot_id TEXT, process_start INTEGER)")
db.execute("INSERT INTO updates (started, ended, serial, outcome, blocks, blocks_written) VALUES"
           " ('2024-05-01T08:00:00.000Z', '2024-05-01T08:01:00.000Z', 'OLD-1', 'success', 50, 50)")
db.commit()
PY
sim "present=no" history --json
expect_status 0 "history of a record of the previous version"
[ "$(jq -r '.updates[0].serial + " " + (.updates[0].signerKeyId | tostring)' "$OUT")" = "OLD-1 null" ] \
    || fail "the previous version's row is not read as it is"

# --- The site record of schema version 1, as its programs made it, with one of their rows.
pg_init
SITE="$PG_CONNINFO"
pg_sql "CREATE TABLE vyn_updater_schema (version integer NOT NULL);
        INSERT INTO vyn_updater_schema VALUES (1);
        CREATE TABLE vyn_updates (station_id text NOT NULL, local_id bigint NOT NULL,
            started timestamptz NOT NULL, ended timestamptz, host text, user_name text, front_end text,
            program_version text, device_ids text, manufacturer text, product text, serial text, path text,
            version_before text, image_path text, image_product text, image_version text, image_sha256 text,
            payload_bytes bigint, blocks integer, blocks_written integer, outcome text NOT NULL, duration_ms bigint,
            pid integer, boot_id text, process_start bigint, received timestamptz NOT NULL DEFAULT now(),
            interrupted boolean NOT NULL DEFAULT false, PRIMARY KEY (station_id, local_id));
        CREATE INDEX vyn_updates_by_serial ON vyn_updates (serial, started);
        CREATE INDEX vyn_updates_by_time ON vyn_updates (started);
        INSERT INTO vyn_updates (station_id, local_id, started, ended, serial, outcome, blocks, blocks_written)
            VALUES ('0ld5tat10n', 7, '2024-05-01 08:00Z', '2024-05-01 08:01Z', 'V1-ROW', 'success', 50, 50);" >/dev/null

# A signed image written with its key trusted: the record (now migrated) and the site keep its signer.
cp "$KEYS/maker.pub" "$USER_KEYS/"
sim "writeDelayUs=0;version=1.0.0;serial=SIGNED" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "a signed image, recorded locally and on the site"
! grep -q "site record" "$ERR" || fail "the site record of version 1 was not written: $(cat "$ERR")"

# Without a trusted key the image is not checked, and no signer is kept.
rm "$USER_KEYS/maker.pub"
sim "writeDelayUs=0;version=1.0.0;serial=UNCHECKED" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "an image written without trusted keys"

sim "present=no" history --json
expect_status 0 "history after the migration"
[ "$(jq -r '[.updates[] | .serial + "=" + (.signerKeyId | tostring)] | sort | join(" ")' "$OUT")" \
  = "OLD-1=null SIGNED=$MAKER_ID UNCHECKED=null" ] || fail "the local record's signers: $(jq -c '[.updates[] | [.serial, .signerKeyId]]' "$OUT")"
sim "present=no" history
grep -q "signed by $MAKER_ID" "$OUT" || fail "history does not show the signer"

# The site: version 2, the column added, the old row as it was, each row of the local record
# (the one of the previous version too) with its signer.
[ "$(pg_sql "SELECT max(version) FROM vyn_updater_schema")" = 2 ] || fail "the site's schema did not move to version 2"
[ "$(pg_sql "SELECT data_type FROM information_schema.columns WHERE table_name = 'vyn_updates' AND column_name = 'signer_key_id'")" = text ] \
    || fail "the site's table has no signer_key_id"
[ "$(pg_sql "SELECT serial || '=' || coalesce (signer_key_id, 'none') FROM vyn_updates ORDER BY serial" | tr '\n' ' ')" \
  = "OLD-1=none SIGNED=$MAKER_ID UNCHECKED=none V1-ROW=none " ] || fail "the site's signers: $(pg_sql "SELECT serial, signer_key_id FROM vyn_updates")"
[ "$(pg_sql "SELECT outcome || ' ' || blocks_written FROM vyn_updates WHERE serial = 'V1-ROW'")" = "success 50" ] \
    || fail "the row of version 1 changed"
sim "present=no" history --site-record "$SITE" --serial SIGNED --json
[ "$(jq -r '.updates[0].signerKeyId' "$OUT")" = "$MAKER_ID" ] || fail "history --site-record does not show the signer"

# A second station of this version finds the schema as it is: no second migration, no error.
VYN_UPDATER_HISTORY="$WORK/station-b.sqlite" sim "writeDelayUs=0;version=1.0.0;serial=B" flash "$IMAGE" --yes --site-record "$SITE"
expect_status 0 "a second station on the migrated site"
! grep -q "site record" "$ERR" || fail "the migrated site record was not written: $(cat "$ERR")"
[ "$(pg_sql "SELECT count(*) FROM vyn_updater_schema WHERE version = 2")" = 1 ] || fail "version 2 was recorded more than once"

echo "PASS"
