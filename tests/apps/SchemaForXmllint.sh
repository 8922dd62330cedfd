#!/usr/bin/env bash
# scripts/jdf-schema-for-xmllint makes, from the CIP4 JDF schema as published, the very xmllint
# form the tests validate against, which xmllint compiles where it refuses the published one.
# Exit 77 (skipped) without the schema.
#   SchemaForXmllint.sh SCRIPT SCHEMA_DIR WORK_DIR
set -euo pipefail
script=$1 schema=${MERVALOX_JDF_SCHEMA_DIR:-$2} work=$3
fail() {
  echo "$*" >&2
  exit 1
}
[ -f "$schema/JDF.xsd" ] && [ -f "$schema/xmllint/JDF.xsd" ] || {
  echo "no JDF schema as published beside its xmllint form at $schema; skipped"
  exit 77
}
rm -rf "$work"
mkdir -p "$work/published"
cp "$schema"/*.xsd "$work/published/"
"$script" "$work/published" "$work/made" >/dev/null
for xsd in "$schema"/xmllint/*.xsd; do
  cmp "$xsd" "$work/made/xmllint/$(basename "$xsd")" || fail "the script's $(basename "$xsd") differs from $xsd"
done
[ "$(ls "$work/published")" = "$(ls "$schema"/*.xsd | xargs -n1 basename)" ] || fail "the script changed the published files"
if command -v xmllint >/dev/null; then
  echo '<JDF xmlns="http://www.CIP4.org/JDFSchema_1_1"/>' >"$work/ticket.jdf"
  status=0
  xmllint --noout --schema "$work/published/JDF.xsd" "$work/ticket.jdf" 2>/dev/null || status=$?
  [ "$status" -eq 5 ] || fail "xmllint compiled the published schema (status $status): the xmllint form may be needless now"
  status=0
  xmllint --noout --schema "$work/made/xmllint/JDF.xsd" "$work/ticket.jdf" 2>/dev/null || status=$?
  [ "$status" -eq 3 ] || fail "xmllint did not compile the script's form and find the empty JDF invalid (status $status)"
fi
echo "jdf-schema-for-xmllint makes the xmllint form of the published schema"
