#!/bin/sh
# Checks a ticket jdf-encode.exe wrote against the CIP4 JDF schema, as the demo does: valid, and
# every rRef names a resource. Exit 77 (skipped) without the schema. $MERVALOX_JDF_SCHEMA_DIR, when
# set, names the schema's directory instead of SCHEMA_DIR, as for the other tests.
#   check-ticket.sh XMLLINT TICKET SCHEMA_DIR
set -eu
xmllint=$1 ticket=$2 schema=${MERVALOX_JDF_SCHEMA_DIR:-$3}/xmllint/JDF.xsd
[ -f "$ticket" ] || { echo "no ticket at $ticket: the test that writes it failed" >&2; exit 1; }
[ -f "$schema" ] || { echo "no JDF schema at $schema; skipped"; exit 77; }
"$xmllint" --noout --schema "$schema" "$ticket"
unresolved=$("$xmllint" --xpath 'count(//*[@rRef][not(@rRef = //@ID)])' "$ticket")
[ "$unresolved" = 0 ] || { echo "$unresolved rRef(s) in $ticket name no resource" >&2; exit 1; }
