# Writes the manual page of one program from packaging/manual.roff.
# Usage: awk -v program=NAME -v programs="NAME..." -v version=VERSION \
#            -v output=NAME.1 -f man-page.awk manual.roff
# A block between the lines '.\" {{ NAME...' and '.\" }}' goes only into the
# pages of the programs it names; every other line goes into all of them.
# @PROGRAM@ and @VERSION@ become the program's name and the version.
# A block naming anything but one of the programs is an error.
BEGIN {
  inside = 0; keep = 1; status = 0
  split(programs, list, " ")
  for (i in list) known[list[i]] = 1
}
/^\.\\" \{\{ / {
  if (inside) { print FILENAME ":" FNR ": a block inside a block" > "/dev/stderr"; status = 1; exit }
  inside = 1; keep = 0
  for (i = 3; i <= NF; i++) {
    if (!($i in known)) { print FILENAME ":" FNR ": no program " $i > "/dev/stderr"; status = 1; exit }
    if ($i == program) keep = 1
  }
  next
}
/^\.\\" \}\}$/ {
  if (!inside) { print FILENAME ":" FNR ": a block end with no block" > "/dev/stderr"; status = 1; exit }
  inside = 0; keep = 1
  next
}
keep {
  gsub(/@PROGRAM@/, program)
  gsub(/@VERSION@/, version)
  print > output
}
END {
  if (!status && inside) { print FILENAME ": a block is not ended" > "/dev/stderr"; status = 1 }
  exit status
}
