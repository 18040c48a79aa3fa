#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the export and import tables of TSRASTER.DLL and TSKERNEL.DLL as
# `objdump -p` prints them, and the module's identification text.
# Usage: check_tables.sh OBJDUMP TSRASTER.DLL TSKERNEL.DLL
set -eu
objdump=$1 raster=$2 kernel=$3
failed=0

# Prints one line per fact of a DLL's tables:
#   export-dll NAME | export-base N | export-slots N | export ORDINAL NAME-or--
#   import DLL #ORDINAL | import DLL NAME
tables() {
  "$objdump" -p "$1" | awk '
    function hex(s,   i, n) {
      n = 0
      s = tolower(s)
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    /^The Export Tables/ { part = "export"; next }
    /^The Import Tables/ { part = "import"; next }
    /^PE File Base Relocations|^The Function Table|^The Data Directory|^Characteristics/ { part = "" }
    part == "export" && /^Name[ \t]/ { print "export-dll " $NF }
    part == "export" && /^Ordinal Base/ { base = $NF + 0; print "export-base " base }
    part == "export" && /^\tExport Address Table[ \t]+[0-9a-fA-F]+$/ && !slots { slots = 1; print "export-slots " hex($NF) }
    part == "export" && /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    part == "export" && /\+base\[/ {
      line = $0
      sub(/.*\+base\[ */, "", line)
      sub(/\].*/, "", line)
      filled[line + 0] = 1
    }
    part == "export" && names && /^\t\[ *[0-9]+\] / {
      line = $0
      sub(/^\t\[ */, "", line)
      index_in_table = line + 0
      sub(/^[0-9]+\] /, "", line)
      named[index_in_table + base] = line
    }
    part == "import" && /^\tDLL Name: / { dll = $NF }
    part == "import" && dll != "" && /^\t[0-9a-fA-F]+\t/ {
      if (length($1) == 8 && substr($1, 1, 1) == "8") print "import " dll " #" $2
      else print "import " dll " " $3
    }
    END {
      for (o in filled) print "export " o " " ((o in named) ? named[o] : "-")
      for (o in named) if (!(o in filled)) print "export " o " " named[o] " (no address)"
    }' | sort -u
}

# expect TITLE WANT HAVE: compares two fact lists, printing both on a mismatch.
expect() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"
    scratch=$(mktemp -d)
    printf '%s\n' "$2" > "$scratch/want"
    printf '%s\n' "$3" > "$scratch/have"
    diff -u "$scratch/want" "$scratch/have" | sed -e '1s/.*/--- want/' -e '2s/.*/+++ have/' || true
    rm -r "$scratch"
    failed=1
  fi
}

# The DLLs that are not TSKERNEL.DLL must all be system DLLs.
system_only() {
  others=$(printf '%s\n' "$2" | awk '$1 == "import" && toupper($2) != "TSKERNEL.DLL" { print toupper($2) }' | sort -u)
  bad=$(printf '%s\n' "$others" | grep -v -x -E 'KERNEL32\.DLL|MSVCRT\.DLL|USER32\.DLL|ADVAPI32\.DLL|NTDLL\.DLL' || true)
  if [ -z "$bad" ]; then
    echo "ok: $1 imports otherwise only system DLLs:" $others
  else
    echo "FAIL: $1 imports from non-system DLLs:" $bad
    failed=1
  fi
}

r=$(tables "$raster")
k=$(tables "$kernel")

expect "TSRASTER.DLL exports: ordinals 1 to 102, four filled and named" "\
export 1 DllMain
export 100 fltInfo
export 101 fltLoad
export 102 fltSave
export-base 1
export-dll TSRASTER.dll
export-slots 102" "$(printf '%s\n' "$r" | grep '^export' | sort)"

expect "TSRASTER.DLL imports from TSKERNEL.DLL: nine services, by ordinal only" "\
import TSKERNEL.DLL #134
import TSKERNEL.DLL #163
import TSKERNEL.DLL #174
import TSKERNEL.DLL #179
import TSKERNEL.DLL #188
import TSKERNEL.DLL #189
import TSKERNEL.DLL #190
import TSKERNEL.DLL #191
import TSKERNEL.DLL #192" "$(printf '%s\n' "$r" | awk 'toupper($2) == "TSKERNEL.DLL"' | sort)"
system_only TSRASTER.DLL "$r"

expect "TSKERNEL.DLL exports: the services without names, the extras with" "\
export 134 -
export 163 -
export 174 -
export 179 -
export 188 -
export 189 -
export 190 -
export 191 -
export 192 -
export 200 krnPaletteEntries
export 201 krnFreePalette
export-base 134
export-dll TSKERNEL.DLL
export-slots 68" "$(printf '%s\n' "$k" | grep '^export' | sort)"
system_only TSKERNEL.DLL "$k"

if grep -q -a -F "TSRASTER Sun Raster filter for the Tessel imaging toolkit" "$raster"; then
  echo "ok: TSRASTER.DLL carries its identification text"
else
  echo "FAIL: no identification text in TSRASTER.DLL"
  failed=1
fi

exit $failed
