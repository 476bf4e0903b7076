#!/usr/bin/env bash
# Cross-builds the native Windows program tagmend.exe and the unit tests with mingw-w64,
# runs every unit test under Wine, and checks tagmend.exe end to end against the Linux
# sandbox of the service on loopback. The Linux build directory (default: build) provides
# tagmend-sandbox and tagmend-sandbox-launcher. Skips, with a message, only when the Windows
# toolchain or Wine cannot be installed.
#
# The build is scripts/build-windows.sh; the private Wine prefix is build-win/wineprefix.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/tools.sh
root=$PWD
linux_build=${1:-build}
win=$root/build-win
jobs=${TAGMEND_JOBS:-2}
max_exe_bytes=$((5 * 1024 * 1024))
mkdir -p "$win"

# Unit tests that cannot run under Windows, each with its reason. Tests of POSIX-only rules
# have Windows twins in tests/**/*_win.cpp.
excluded=(
  # Windows file names cannot hold a double quote.
  SubmitOnlineTest.UploadsOneFilePartWithItsExactLength
  # The expected message is spelt with "/"; Windows joins the temporary name with "\".
  DownloadTest.FailsInAMissingDirectoryWithTheFileSystemError
  # A Windows command line holds at most 32767 characters; the test passes 200 KiB.
  TagmendProgram.SurvivesHostileArguments
  # Runs the program under a POSIX shell's file-size limit.
  Faults.DiskFullWhileTheTemporaryFileIsWritten
  # Wine's GenerateConsoleCtrlEvent reaches no other process (ERROR_INVALID_HANDLE); the
  # end-to-end check below delivers Ctrl+C through Wine's own console events instead.
  ConsoleInterrupt.CtrlBreakDuringADownloadLeavesNoTemporaryFile
)

# --- The cross build and the packaged program ---------------------------------------------
set +e
scripts/build-windows.sh --tests
built=$?
set -e
if [ "$built" = 3 ]; then
  skip_stage "Windows build and tests" \
    "the mingw-w64 toolchain or Wine cannot be installed on this machine (see build-win/deps.log)"
  exit 0
fi
[ "$built" = 0 ] || exit "$built"
cmake --build "$linux_build" -j"$jobs" --target tagmend-sandbox tagmend-sandbox-launcher \
  tagmend-make-pdf >/dev/null

exe=$win/tagmend.exe
size=$(stat -c %s "$exe")
echo "build-win/tagmend.exe: $size bytes"
if [ "$size" -gt "$max_exe_bytes" ]; then
  echo "tagmend.exe is larger than 5 MB" >&2
  exit 1
fi
# Only DLLs that every Windows system has, in the program and in the unit tests, which link
# SQLite and qpdf already.
. scripts/lib/windows_imports.sh
for program in "$exe" "$win/tagmend/tagmend_tests.exe"; do
  foreign=$(foreign_dlls "$program" | tr '\n' ' ')
  if [ -n "$foreign" ]; then
    echo "${program##*/} imports DLLs that are not system DLLs: $foreign" >&2
    exit 1
  fi
done
# Of those, only DLLs of the KnownDLLs list, which Windows takes from System32 alone, are
# imported for the program's start; the other system DLLs are loaded from System32 when
# first used.
known_dlls=" kernel32.dll msvcrt.dll shell32.dll ws2_32.dll user32.dll advapi32.dll ole32.dll "
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
  if [[ "$known_dlls" != *" $lower "* ]]; then
    echo "tagmend.exe imports $dll at its start, which is not on the KnownDLLs list" >&2
    exit 1
  fi
done

# --- Wine ------------------------------------------------------------------------------
# Wine's helper processes inherit the streams they are given and may keep a pipe open long
# after the program ends, so every wine command here reads and writes only files.
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# What Wine keeps outside its prefix (menu entries, icons, caches) goes to a home of the
# build's own, as does everything else started here; the Windows programs' profile folders
# (USERPROFILE, APPDATA, LOCALAPPDATA) are the prefix's.
. scripts/lib/home.sh
private_home "$win/home"
work=$(mktemp -d)
. scripts/lib/servers.sh
cleanup() {
  stop_servers
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -f "$WINEPREFIX/dosdevices/n:"
  rm -rf "$work"
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix"
  wineboot -i </dev/null >/dev/null 2>&1
fi
# N: is a drive that Windows takes for a mapped network share: a folder of these checks with
# the drive type "network", which Wine reads when its server starts.
mkdir -p "$work/share"
ln -sfn "$work/share" "$WINEPREFIX/dosdevices/n:"
wine reg add 'HKLM\Software\Wine\Drives' /v n: /d network /f </dev/null >/dev/null 2>&1
wineserver -k </dev/null >/dev/null 2>&1 || true
# One server for every wine command below, started with no stream to hold; one that
# wineboot left running serves as well (wineserver then exits with status 2).
wineserver -p </dev/null >/dev/null 2>&1 || [ $? = 2 ]
# Wine gives the files whose Unix names begin with a dot the hidden attribute; Windows shows
# them like any other ("._name" included).
wine reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f </dev/null >/dev/null 2>&1

# The text as a JSON string.
json_text() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
# The Windows form of a Linux path; wine's output goes through a file, never a pipe.
winpath() {
  winepath -w "$1" </dev/null >"$work/winpath" 2>/dev/null
  tr -d '\r\n' <"$work/winpath"
}

# --- Unit tests under Wine ---------------------------------------------------------------
start_server "$work/launcher.out" "$linux_build/tagmend-sandbox-launcher"
filter=-$(IFS=:; echo "${excluded[*]}")
echo "running the unit tests under Wine (${#excluded[@]} excluded)"
set +e
TAGMEND_TEST_LAUNCHER=$started_url wine "$win/tagmend/tagmend_tests.exe" --gtest_brief=1 \
  --gtest_filter="$filter" </dev/null >"$work/unit.raw" 2>&1
unit_rc=$?
set -e
# The test program's C runtime writes its report in text mode, with CR LF.
tr -d '\r' <"$work/unit.raw" >"$work/unit.log"
grep -v "^Running main()" "$work/unit.log" | tail -n 60
# The brief report names each failed test on a line of its own and ends with the number that
# ran and the number that passed, but, unlike the full report, with no count of failures.
unit_ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$work/unit.log")
unit_passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' "$work/unit.log")
unit_skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?\./\1/p' "$work/unit.log")
unit_failed=$(grep -c '^\[  FAILED  \] [A-Za-z_]' "$work/unit.log" || true)
if [ -n "$unit_ran" ]; then
  counted=$((unit_ran - ${unit_passed:-0} - ${unit_skipped:-0}))
  [ "$counted" -le "$unit_failed" ] || unit_failed=$counted
fi
# A program that failed without naming a test (it crashed, or ended before its report) counts
# as one failure more.
if [ "$unit_rc" != 0 ] && [ "$unit_failed" = 0 ]; then
  if [ -n "$unit_ran" ]; then when="after"; else when="before"; fi
  echo "the unit tests ended with exit status $unit_rc $when their report, naming no failed test"
  unit_failed=1
fi

# --- End to end: tagmend.exe against the sandbox over HTTPS ------------------------------
# Adds a certificate to the trusted authorities of the Wine prefix (its registry's Root
# store): a serialized certificate property, ID 32, holding the DER bytes.
trust_in_wine() {
  local pem=$1 reg=$work/trust.reg
  local thumb der_len hex
  thumb=$(openssl x509 -in "$pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)
  der_len=$(openssl x509 -in "$pem" -outform DER | wc -c)
  hex=$(openssl x509 -in "$pem" -outform DER | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /,/g')
  {
    printf 'REGEDIT4\n\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\n' "$thumb"
    printf '"Blob"=hex:20,00,00,00,01,00,00,00,%02x,%02x,%02x,%02x,%s\n' $((der_len & 255)) \
      $(((der_len >> 8) & 255)) $(((der_len >> 16) & 255)) $(((der_len >> 24) & 255)) "$hex"
  } >"$reg"
  wine regedit /S "$(winpath "$reg")" </dev/null >/dev/null 2>&1
}

make_certs "$work/trusted"
make_certs "$work/untrusted"
trust_in_wine "$work/trusted/ca.pem"
key=e2e-key-7c1d
# Wine refuses certificates for IP addresses, so the sandbox is reached as "localhost". Idle
# connections stay open: a pause of a run, however long a busy machine makes it, finds its
# connection.
start_server "$work/sandbox.out" "$linux_build/tagmend-sandbox" --port 0 --host localhost \
  --job-ms 0 --keep-alive-s 3600 --api-key "$key" --cert "$work/trusted/server.pem" \
  --key "$work/trusted/server.key"
api=$started_url/api/v1
sandbox_url=$started_url
start_server "$work/stranger.out" "$linux_build/tagmend-sandbox" --port 0 --host localhost \
  --job-ms 0 --keep-alive-s 3600 --api-key "$key" --cert "$work/untrusted/server.pem" \
  --key "$work/untrusted/server.key"
stranger=$started_url/api/v1

# Runs tagmend.exe with standard input from $work/in; leaves $out, $err and $rc.
: >"$work/in"
run() {
  set +e
  wine "$exe" "$@" <"$work/in" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
e2e_passed=0
e2e_failed=0
# Evaluates the condition text in this shell.
check() {
  local name=$1
  if eval "$2"; then
    e2e_passed=$((e2e_passed + 1))
    echo "ok   $name"
  else
    e2e_failed=$((e2e_failed + 1))
    echo "FAIL $name (exit $rc)"
    echo "  stdout: $(head -c 600 "$work/out")"
    echo "  stderr: $(head -c 600 "$work/err")"
  fi
}
contains() { [[ "$1" == *"$2"* ]]; }
no_cr() { ! grep -q $'\r' "$work/out" "$work/err"; }

echo "end-to-end checks of tagmend.exe under Wine"
# The ledger of paid jobs lives in the prefix, which outlives a run: each run starts without.
wine cmd /c 'echo %LOCALAPPDATA%' </dev/null >"$work/local" 2>/dev/null
winepath -u "$(tr -d '\r\n' <"$work/local")" </dev/null >"$work/localdir" 2>/dev/null
ledger="$(cat "$work/localdir")/tagmend/ledger.db"
rm -rf "$(dirname "$ledger")"
# So does the Credential Manager, which may hold the key of the sandbox's address.
probe=$win/tagmend/tagmend_probe.exe
credential="tagmend:$api"
wine "$probe" delete-credential "$credential" </dev/null >/dev/null 2>&1 || true
run version
check "version" '[ "$rc" = 0 ] && [ "$out" = "$("$linux_build/tagmend" version)" ] && no_cr'

unset TAGMEND_API_KEY TAGMEND_API_URL
run status J1
check "failure line" '[ "$rc" = 1 ] && [ -z "$out" ] &&
  [ "$err" = "tagmend: set TAGMEND_API_KEY to your organization API key" ]'

run --key "$key" --api-url "$api" status "a/b"
check "local check before the service" '[ "$rc" = 1 ] && [ "$err" = "tagmend: invalid job ID" ]'

# The key and the address come from %USERPROFILE%\.tagmend.yaml.
wine cmd /c 'echo %USERPROFILE%' </dev/null >"$work/profile" 2>/dev/null
winepath -u "$(tr -d '\r\n' <"$work/profile")" </dev/null >"$work/home" 2>/dev/null
home=$(cat "$work/home")
printf 'api_key: %s\nbase_url: %s\n' "$key" "$api" >"$home/.tagmend.yaml"
chmod 600 "$home/.tagmend.yaml"
run usage
check "usage with the key from %USERPROFILE%\\.tagmend.yaml" '[ "$rc" = 0 ] &&
  contains "$out" "\"available_documents\": 110" && no_cr'
# A file others may write counts for nothing, and says so once.
chmod 666 "$home/.tagmend.yaml"
run usage
check "a configuration file others may write is ignored with one line" '[ "$rc" = 1 ] &&
  [ "$err" = "tagmend: ignoring $(winpath "$home")\\.tagmend.yaml: other accounts may write to it
tagmend: set TAGMEND_API_KEY to your organization API key" ]'
rm -f "$home/.tagmend.yaml"

# The key in the Windows Credential Manager: tagmend login keeps it as the generic credential
# tagmend:URL, its password the key in UTF-16 as cmdkey keeps one, and the next run takes it
# before a key that %USERPROFILE%\.tagmend.yaml still holds, which login names in a note.
# Runs the probe as run runs tagmend.exe.
run_probe() {
  local program=$exe
  exe=$probe
  run "$@"
  exe=$program
}
printf 'api_key: wrong-key-1\n' >"$home/.tagmend.yaml"
printf '%s\n' "$key" >"$work/in"
run --api-url "$api" login --key-stdin
: >"$work/in"
check "login keeps the key in the Credential Manager and names the file's key" '[ "$rc" = 0 ] &&
  contains "$out" "\"credential\": \"$credential\"" && ! contains "$out" "config_file" &&
  contains "$out" ".tagmend.yaml still holds a key" && ! contains "$out$err" "$key" &&
  [ "$(cat "$home/.tagmend.yaml")" = "api_key: wrong-key-1" ]'
wine "$probe" read-credential "$credential" </dev/null >"$work/credential" 2>/dev/null || true
check "... as a generic credential whose password is the key" \
  '[ "$(tr -d "\r" <"$work/credential")" = "api-key
$key" ]'
run --api-url "$api" usage
check "the next run takes the key from the credential, before the file's" '[ "$rc" = 0 ] &&
  contains "$out" "\"available_documents\""'
run --api-url "$api" config
check "tagmend config names the credential as the key's source" '[ "$rc" = 0 ] &&
  contains "$out" "\"source\": \"Windows Credential Manager ($credential)\""'
wine "$probe" write-credential "$credential" someone wrong-key-2 </dev/null >/dev/null 2>&1
run --api-url "$api" usage
check "a key of the credential that the service refuses is named by it" '[ "$rc" = 1 ] &&
  [[ "$err" == *"; the service refused the key in the Windows Credential Manager ($credential)" ]]'
wine "$probe" write-credential "$credential" someone "$key" </dev/null >/dev/null 2>&1
run --api-url "$api" usage
check "a credential written as cmdkey /generic writes one is taken" '[ "$rc" = 0 ]'
wine "$probe" delete-credential "$credential" </dev/null >/dev/null 2>&1 || true
rm -f "$home/.tagmend.yaml"

# Windows PowerShell 5.1 puts a UTF-8 byte order mark before what it pipes: echo KEY | tagmend
# login --key-stdin. The mark is no part of the key the credential keeps.
printf '\xEF\xBB\xBF%s\r\n' "$key" >"$work/in"
TAGMEND_API_URL=$api run login --key-stdin
: >"$work/in"
wine "$probe" read-credential "$credential" </dev/null >"$work/credential" 2>/dev/null || true
check "login --key-stdin after a byte order mark keeps the key without it" '[ "$rc" = 0 ] &&
  contains "$out" "\"status\": \"saved\"" &&
  [ "$(tr -d "\r" <"$work/credential" | tail -n 1)" = "$key" ] &&
  [ -z "$(find "$home" -maxdepth 1 -name ".tagmend-*")" ]'
wine "$probe" delete-credential "$credential" </dev/null >/dev/null 2>&1 || true


# TAGMEND_API_KEY_FILE: a file holding the key alone, which only the account may read (Wine
# takes a file's access list from its Unix mode: 0600 lets only the user and SYSTEM in).
printf '%s\n' "$key" >"$work/key.txt"
chmod 600 "$work/key.txt"
key_file=$(winpath "$work/key.txt")
TAGMEND_API_KEY_FILE=$key_file run --api-url "$api" usage
check "the key from the file TAGMEND_API_KEY_FILE names" '[ "$rc" = 0 ] &&
  contains "$out" "\"available_documents\""'
chmod 644 "$work/key.txt"
TAGMEND_API_KEY_FILE=$key_file run --api-url "$api" usage
check "a key file that others may read is refused with one line" '[ "$rc" = 1 ] && [ -z "$out" ] &&
  [ "$err" = "tagmend: TAGMEND_API_KEY_FILE: $key_file is open to Everyone, so its key is not used; let only your account, SYSTEM and Administrators read it" ]'

export TAGMEND_API_KEY=$key TAGMEND_API_URL=$api
docs="$work/Dokumente für Prüfung"
mkdir -p "$docs/batch"
cp samples/report.pdf "$docs/bericht-übersicht.pdf"

# A DLL planted beside the program under the name of system DLLs it uses that are not on the
# KnownDLLs list, with Wine told to prefer a DLL found there to its own (native first): the
# program takes each from System32, at its start and in a fix, which hashes the file and speaks
# HTTP. The probe, a program that does not restrict where DLLs come from, loads the planted
# one: the plant would work. iphlpapi.dll is left out: Wine's own winhttp.dll loads it when
# first used by a search that ignores the process's restriction to System32 (Windows' system
# DLLs take their own dependencies from System32), so Wine cannot show it.
planted=$work/planted
mkdir -p "$planted"
cp "$exe" "$win/tagmend/tagmend_probe.exe" "$planted/"
for dll in winhttp bcrypt mpr; do cp "$win/tagmend/planted/winhttp.dll" "$planted/$dll.dll"; done
# A content of its own: the ledger would otherwise lead later fixes of the sample to this job.
{ cat samples/report.pdf; printf '%% planted\n'; } >"$planted/report.pdf"
marker=$planted/planted-dll-ran.txt
unplanted_exe=$exe
exe=$planted/tagmend.exe
native_first="mscoree,mshtml=;winhttp,bcrypt,mpr=n,b"
WINEDLLOVERRIDES=$native_first run version
check "a planted DLL is not loaded at the start" '[ "$rc" = 0 ] && [ ! -e "$marker" ]'
WINEDLLOVERRIDES=$native_first run "$(winpath "$planted/report.pdf")"
check "nor by a fix, which speaks HTTP" '[ "$rc" = 0 ] &&
  contains "$out" "\"status\": \"completed\"" && [ ! -e "$marker" ]'
exe=$planted/tagmend_probe.exe
WINEDLLOVERRIDES=$native_first run load winhttp.dll
check "a program that does not restrict its search loads the planted DLL" '[ "$rc" = 0 ] &&
  [ -s "$marker" ]'
exe=$unplanted_exe
run "$(winpath "$docs/bericht-übersicht.pdf")"
check "fix of a PDF with a non-ASCII name" '[ "$rc" = 0 ] &&
  contains "$out" "\"status\": \"completed\"" && contains "$out" "bericht-übersicht_fixed.pdf" &&
  [ "$(head -c 5 "$docs/bericht-übersicht_fixed.pdf" 2>/dev/null)" = "%PDF-" ]'

run submit "$(winpath "$docs/bericht-übersicht.pdf")"
job=$(sed -n 's/.*"job_id": "\([^"]*\)".*/\1/p' "$work/out")
run status "$job"
check "submit and status" '[ "$rc" = 0 ] && [ -n "$job" ] && contains "$out" "\"job_id\": \"$job\""'

run download "$job" "$(winpath "$docs/download.pdf")"
check "download to a new file" '[ "$rc" = 0 ] && contains "$out" "\"credit_returned\": false" &&
  [ "$(head -c 5 "$docs/download.pdf" 2>/dev/null)" = "%PDF-" ] &&
  [ -z "$(find "$docs" -name ".tagmend-*")" ]'
run download "$job" "$(winpath "$docs/download.pdf")"
check "download never overwrites" '[ "$rc" = 1 ] && contains "$err" "file exists"'

cp samples/report.pdf "$docs/batch/b.pdf"
cp samples/report.pdf "$docs/batch/a.pdf"
run batch "$(winpath "$docs/batch")"
check "batch of a directory, in name order" '[ "$rc" = 0 ] &&
  [ "$(grep -c "\"status\": \"completed\"" "$work/out")" = 2 ] &&
  [ -f "$docs/batch/a_fixed.pdf" ] && [ -f "$docs/batch/b_fixed.pdf" ] &&
  [ "$(grep -o "[ab]_fixed.pdf" "$work/out" | tr "\n" " ")" = "a_fixed.pdf b_fixed.pdf " ]'

# Batch takes what the user sees: not the files with the hidden or the system attribute,
# which dir and Explorer leave out, nor an AppleDouble file (macOS's "._name" on a shared
# drive, never a PDF).
mkdir -p "$docs/seen"
for name in visible hidden system; do cp samples/report.pdf "$docs/seen/$name.pdf"; done
printf '\000\005\026\007\000\002\000\000Mac OS X        ' >"$docs/seen/._visible.pdf"
wine attrib +h "$(winpath "$docs/seen/hidden.pdf")" </dev/null >/dev/null 2>&1
wine attrib +s "$(winpath "$docs/seen/system.pdf")" </dev/null >/dev/null 2>&1
run batch "$(winpath "$docs/seen")"
check "batch leaves out hidden, system and AppleDouble files" '[ "$rc" = 0 ] &&
  [ "$(grep -c "\"status\": \"completed\"" "$work/out")" = 1 ] &&
  contains "$out" "visible_fixed.pdf\"" && ! contains "$out" "._visible" &&
  [ "$(cd "$docs/seen" && ls -A *_fixed.pdf)" = visible_fixed.pdf ]'

# Files in flight at once, the ledger of paid jobs under %LOCALAPPDATA%\tagmend, and its lock
# between two runs at once: one upload per content, whatever the runs.
uploads() {
  curl -sk "$sandbox_url/_sandbox/requests" |
    grep -o '"method":"POST","target":"/api/v1/jobs"' | wc -l
}

# The local check with qpdf linked into tagmend.exe: what the service cannot take is refused
# with nothing sent, what it can is sent, and check reads a folder without a key.
mkdir -p "$docs/checked"
"$linux_build/tagmend-make-pdf" --pages 26 "$docs/checked/long.pdf"
"$linux_build/tagmend-make-pdf" --scan --pages 2 "$docs/checked/scan.pdf"
printf '%%PDF-1.7\n%% nothing more\n%%%%EOF\n' >"$docs/checked/broken.pdf"
before=$(uploads)
for name in long broken; do
  run "$(winpath "$docs/checked/$name.pdf")"
  refusals+="$err"$'\n'
done
check "PDFs the service cannot take are refused before anything is sent" '[ "$rc" = 1 ] &&
  [ "$refusals" = "tagmend: PDF has 26 pages; the service takes at most 25
tagmend: not a readable PDF: broken.pdf: unable to find trailer dictionary while recovering damaged file
" ] && [ "$(uploads)" = "$before" ]'
TAGMEND_API_KEY= run check "$(winpath "$docs/checked")"
check "check reads a folder of PDFs without a key" '[ "$rc" = 0 ] &&
  contains "$out" "\"pages\": 26" && contains "$out" "\"text_layer\": false" && no_cr'
run --no-check "$(winpath "$docs/checked/long.pdf")"
check "--no-check leaves a long PDF to the service, which refuses it" '[ "$rc" = 1 ] &&
  contains "$err" "422" && [ "$(uploads)" = "$((before + 1))" ]'
rm -rf "$docs/checked"
mkdir -p "$docs/parallel"
for name in a b c d e f; do
  { cat samples/report.pdf; printf '%% parallel %s\n' "$name"; } >"$docs/parallel/$name.pdf"
done
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
run batch --parallel 4 "$(winpath "$docs/parallel")"
check "batch --parallel 4: every file, the records in name order" '[ "$rc" = 0 ] &&
  [ "$(grep -o "[a-f]_fixed.pdf" "$work/out" | tr "\n" " ")" = \
    "a_fixed.pdf b_fixed.pdf c_fixed.pdf d_fixed.pdf e_fixed.pdf f_fixed.pdf " ] &&
  [ "$(uploads)" = 6 ] && [ -z "$err" ]'
run jobs
check "the ledger under %LOCALAPPDATA%\\tagmend names each job, its input and its output" \
  '[ -f "$ledger" ] && [ "$rc" = 0 ] &&
  [ "$(grep "\"input\": " "$work/out" | grep -c "parallel")" = 6 ] &&
  [ "$(grep "\"output\": " "$work/out" | grep "parallel" | grep -c "_fixed.pdf")" = 6 ] &&
  ! grep -aq "$key" "$ledger" "$ledger-wal" 2>/dev/null'
run batch --parallel 4 "$(winpath "$docs/parallel")"
check "a second batch skips the finished files and sends nothing" '[ "$rc" = 0 ] &&
  [ "$(grep -c "\"status\": \"skipped\"" "$work/out")" = 6 ] && [ "$(uploads)" = 6 ]'
# An account whose environment lacks LOCALAPPDATA and USERPROFILE: the folders Windows names
# for them hold the same ledger, and the configuration file is looked for in the profile.
run_probe without LOCALAPPDATA,USERPROFILE "$(winpath "$exe")" jobs
check "without LOCALAPPDATA the ledger is the one in Windows' local application data folder" \
  '[ "$rc" = 0 ] && [ "$(grep -c "\"input\": .*parallel" "$work/out")" = 6 ] && [ -z "$err" ]'
run_probe without LOCALAPPDATA,USERPROFILE "$(winpath "$exe")" config
check "... which tagmend config shows, with the profile's configuration file" '[ "$rc" = 0 ] &&
  contains "$out" "$(json_text "$(winpath "$ledger")")" &&
  contains "$out" "$(json_text "$(winpath "$home/.tagmend.yaml")")"'
rm -f "$docs/parallel/"*_fixed.pdf
run "$(winpath "$docs/parallel/a.pdf")"
check "a fix whose output is gone downloads its earlier job again" '[ "$rc" = 0 ] &&
  contains "$out" "\"resumed\": true" && [ "$(uploads)" = 6 ] &&
  [ -f "$docs/parallel/a_fixed.pdf" ]'
mkdir -p "$docs/together"
for name in p q r s t; do
  { cat samples/report.pdf; printf '%% together %s\n' "$name"; } >"$docs/together/$name.pdf"
done
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
set +e
wine "$exe" batch --parallel 2 "$(winpath "$docs/together")" <"$work/in" >"$work/one.out" \
  2>"$work/one.err" &
first=$!
wine "$exe" batch "$(winpath "$docs/together")" <"$work/in" >"$work/two.out" 2>"$work/two.err"
second_rc=$?
wait "$first"
first_rc=$?
set -e
rc="$first_rc/$second_rc"
check "two batches at once send each content once (the claims of the ledger's lock)" \
  '[ "$rc" = 0/0 ] && [ "$(uploads)" = 5 ] &&
  [ "$(cd "$docs/together" && ls *_fixed.pdf | wc -l)" = 5 ]'

# A team ledger needs PostgreSQL's libpq.dll from the Path, which the Wine prefix has not:
# nothing is sent, and one line says why.
mkdir -p "$docs/team"
{ cat samples/report.pdf; printf '%% team\n'; } >"$docs/team/t.pdf"
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
TAGMEND_LEDGER=postgresql://tagmend@127.0.0.1:1/tagmend run batch "$(winpath "$docs/team")"
libpq_line="tagmend: the team ledger needs PostgreSQL's client library, libpq.dll, on the Path; \
no file is sent until it can be used, since a run without it could pay twice for a document"
check "a team ledger without libpq.dll on the Path sends nothing and says so in one line" \
  '[ "$rc" = 1 ] && [ "$(uploads)" = 0 ] && [ "$(head -n 1 "$work/err")" = "$libpq_line" ] &&
  contains "$out" "\"status\": \"refused\"" && [ ! -f "$docs/team/t_fixed.pdf" ]'

# The quote that Windows' argument rule leaves of "C:\My Scans\" ends the directory.
mkdir -p "$docs/My Scans"
cp samples/report.pdf "$docs/My Scans/scan.pdf"
run batch "$(winpath "$docs/My Scans")\""
check "batch of \"DIR\\\" reads the directory it names" '[ "$rc" = 0 ] &&
  contains "$out" "My Scans\\\\scan_fixed.pdf\"" && [ -f "$docs/My Scans/scan_fixed.pdf" ]'

# "D:\Scans 2027\" --dry-run, as "Copy as path" and tab completion end a folder: the argument
# rule joins the flag to the folder; the program reads the two apart.
mkdir -p "$docs/Scans 2027"
cp samples/report.pdf "$docs/Scans 2027/plan.pdf"
run batch "$(winpath "$docs/Scans 2027")\" --dry-run"
check "batch \"DIR\\\" --dry-run reads the folder and the flag apart" '[ "$rc" = 0 ] &&
  contains "$out" "plan.pdf" && [ "$(ls -A "$docs/Scans 2027")" = plan.pdf ]'

# cmd.exe expands no pattern: the program answers one before it opens or sends anything.
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
set +e
(cd "$docs/Scans 2027" && exec wine "$exe" "*.pdf" <"$work/in" >"$work/out" 2>"$work/err")
rc=$?
set -e
err=$(cat "$work/err")
check "a wildcard is answered before anything is sent" '[ "$rc" = 1 ] &&
  [ "$err" = "tagmend: tagmend does not expand wildcards; to fix every PDF of a folder use tagmend batch FOLDER" ] &&
  [ "$(curl -sk "$sandbox_url/_sandbox/requests")" = "[]" ]'

# Outputs are named after the file Windows opens: the long name of an 8.3 short name, without
# the dots and spaces Windows drops from a name's end.
mkdir -p "$docs/names"
cp samples/report.pdf "$docs/names/LongReportName2024.pdf"
cp samples/report.pdf "$docs/names/report.pdf"
winepath -s "$(winpath "$docs/names/LongReportName2024.pdf")" </dev/null >"$work/short" 2>/dev/null
short=$(tr -d '\r\n' <"$work/short")
run "$short"
check "fix of an 8.3 short name (${short##*\\}) writes LongReportName2024_fixed.pdf" \
  '[ "$rc" = 0 ] && [ "${short##*\\}" != LongReportName2024.pdf ] &&
  contains "$out" "\\\\LongReportName2024_fixed.pdf\"" &&
  [ "$(cd "$docs/names" && ls -A *_fixed.pdf)" = LongReportName2024_fixed.pdf ]'
run "$(winpath "$docs/names")\\report.pdf. "
check "fix of \"report.pdf. \" writes report_fixed.pdf" '[ "$rc" = 0 ] &&
  contains "$out" "names\\\\report_fixed.pdf\"" && [ -f "$docs/names/report_fixed.pdf" ] &&
  [ "$(ls -A "$docs/names" | wc -l)" = 4 ]'

# A name whose review outcome would not fit (255 characters) is refused before the upload, as
# one whose accepted outcome would not.
review_stem=$(printf 'r%.0s' $(seq 240))
cp samples/report.pdf "$docs/names/$review_stem.pdf"
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
run "$(winpath "$docs/names")\\$review_stem.pdf"
check "a review outcome's name over 255 characters is refused before the upload" '[ "$rc" = 1 ] &&
  [[ "$err" == "tagmend: open "*"\\${review_stem}_needs-review.pdf: "*"; nothing was submitted" ]] &&
  [ "$(curl -sk "$sandbox_url/_sandbox/requests")" = "[]" ] &&
  [ "$(ls -A "$docs/names" | wc -l)" = 5 ]'

# A bare drive is the drive's current directory: "batch Z:" run inside a folder fixes that
# folder's PDFs, and names its outputs "Z:name".
mkdir -p "$docs/relative"
cp samples/report.pdf "$docs/relative/c.pdf"
drive=$(winpath "$docs/relative" | cut -c1-2)
set +e
(cd "$docs/relative" && exec wine "$exe" batch "$drive" <"$work/in" >"$work/out" 2>"$work/err")
rc=$?
set -e
out=$(cat "$work/out")
check "batch $drive works on the current directory of $drive" '[ "$rc" = 0 ] &&
  contains "$out" "\"output\": \"${drive}c_fixed.pdf\"" && [ -f "$docs/relative/c_fixed.pdf" ]'

# Device and verbatim paths: the temporary file goes beside the output, and the output is
# written under the name given.
mkdir -p "$docs/device"
for prefix in '\\.\' '\\?\'; do
  rm -f "$docs/device/"*
  run download "$job" "$prefix$(winpath "$docs/device/download.pdf")"
  check "download to a path that begins with $prefix" '[ "$rc" = 0 ] &&
    [ "$(head -c 5 "$docs/device/download.pdf" 2>/dev/null)" = "%PDF-" ] &&
    [ -z "$(find "$docs/device" -name ".tagmend-*")" ]'
  cp samples/report.pdf "$docs/device/report.pdf"
  run "$prefix$(winpath "$docs/device/report.pdf")"
  check "fix of a PDF whose path begins with $prefix" '[ "$rc" = 0 ] &&
    contains "$out" "report_fixed.pdf" &&
    [ "$(head -c 5 "$docs/device/report_fixed.pdf" 2>/dev/null)" = "%PDF-" ]'
done

# Paths longer than 260 characters (MAX_PATH): the fix, a download and a batch, the temporary
# file inside the long directory included.
# winepath cuts its answers at 260 characters: the Windows form is built here.
long=$docs/long
long_win=$(winpath "$long")
for i in 1 2 3 4 5 6; do
  long=$long/ein-ordner-mit-einem-recht-langen-namen-nummer-$i
  long_win=$long_win\\ein-ordner-mit-einem-recht-langen-namen-nummer-$i
done
mkdir -p "$long/batch"
cp samples/report.pdf "$long/report.pdf"
cp samples/report.pdf "$long/batch/a.pdf"
run "$long_win\report.pdf"
check "fix of a PDF whose path has more than 260 characters (${#long_win})" '[ "$rc" = 0 ] &&
  [ ${#long_win} -gt 260 ] && [ "$(head -c 5 "$long/report_fixed.pdf" 2>/dev/null)" = "%PDF-" ]'
run download "$job" "$long_win\download.pdf"
check "download to a path of more than 260 characters" '[ "$rc" = 0 ] &&
  [ "$(head -c 5 "$long/download.pdf" 2>/dev/null)" = "%PDF-" ] &&
  [ -z "$(find "$long" -name ".tagmend-*")" ]'
run batch "$long_win\batch"
check "batch of a directory whose path has more than 260 characters" '[ "$rc" = 0 ] &&
  [ -f "$long/batch/a_fixed.pdf" ] && contains "$out" "\"status\": \"completed\""'

# A tree with long paths and names of other scripts, fixed into an output tree on another drive
# (the prefix's C: rather than the Z: of the sources), under the sources' own names.
tree=$long/Baum
mkdir -p "$tree/2019/Protokolle" "$tree/2020/Haushalt/Q1 Unterlagen" "$tree/2020/日本語"
for name in "2019/Protokolle/a.pdf" "2020/Haushalt/Q1 Unterlagen/b.pdf" "2020/日本語/c.pdf" \
  "top.pdf"; do
  { cat samples/report.pdf; printf '%% tree %s\n' "$name"; } >"$tree/$name"
done
published_win='C:\tagmend-published'
published_dir="$WINEPREFIX/drive_c/tagmend-published"
rm -rf "$published_dir"
run batch --recursive --output-dir "$published_win" "$long_win\Baum"
check "a tree with long paths and non-ASCII names into an output tree on another drive" \
  '[ "$rc" = 0 ] && [ -f "$published_dir/top.pdf" ] &&
  [ -f "$published_dir/2019/Protokolle/a.pdf" ] &&
  [ -f "$published_dir/2020/Haushalt/Q1 Unterlagen/b.pdf" ] &&
  [ -f "$published_dir/2020/日本語/c.pdf" ] &&
  [ "$(grep -c "\"status\": \"completed\"" "$work/out")" = 4 ] &&
  contains "$out" "\"input\": \"2020\\\\日本語\\\\c.pdf\""'

# Windows's name rules in a batch folder: a device's name is refused before it is opened, and
# names one only in letter case (which a case-sensitive folder or share holds) are refused,
# each naming the other, before anything is sent.
mkdir -p "$docs/rules"
cp samples/report.pdf "$docs/rules/CON.pdf"
{ cat samples/report.pdf; echo "% lower"; } >"$docs/rules/same.pdf"
{ cat samples/report.pdf; echo "% upper"; } >"$docs/rules/SAME.PDF"
{ cat samples/report.pdf; echo "% fine"; } >"$docs/rules/zfine.pdf"
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
run batch "$(winpath "$docs/rules")"
check "a batch refuses device names and names one only in letter case, sending only the rest" \
  '[ "$rc" = 1 ] && [ "$(grep -c "\"status\": \"refused\"" "$work/out")" = 3 ] &&
  contains "$out" "CON.pdf is the name of a device" && [ "$(uploads)" = 1 ] &&
  [ -f "$docs/rules/zfine_fixed.pdf" ]'

# A short output name in a deep current directory (238 characters): the temporary file beside
# it passes 260 characters only once its name is made absolute.
deep=$work/deep
deep_win=$(winpath "$work")\\deep
while [ $((238 - ${#deep_win})) -gt 62 ]; do
  segment=$(printf '%060d' 0 | tr 0 d)
  deep=$deep/$segment
  deep_win=$deep_win\\$segment
done
segment=$(printf "%0$((238 - ${#deep_win} - 1))d" 0 | tr 0 e)
deep=$deep/$segment
deep_win=$deep_win\\$segment
mkdir -p "$deep"
set +e
(cd "$deep" && exec wine "$exe" download "$job" out.pdf <"$work/in" >"$work/out" 2>"$work/err")
rc=$?
set -e
check "download to a short name in a current directory of ${#deep_win} characters" '[ "$rc" = 0 ] &&
  [ ${#deep_win} = 238 ] && [ "$(head -c 5 "$deep/out.pdf" 2>/dev/null)" = "%PDF-" ] &&
  [ -z "$(find "$deep" -name ".tagmend-*")" ]'

# Run from a script, the program never waits for a key, and writes nothing more.
run version
check "no key prompt when not started from Explorer" '[ "$rc" = 0 ] && [ -z "$err" ]'

TAGMEND_API_URL=$stranger run usage
check "a certificate from an unknown authority is refused" '[ "$rc" = 1 ] &&
  contains "$err" "tagmend: Get \"$stranger/usage\": "'

# Through a real HTTP proxy on loopback: one tunnel (CONNECT) for the whole fix, and the key
# never in what the proxy logged.
. tests/proxy/tinyproxy.sh
rc=
if start_tinyproxy "$work"; then
  server_pids+=("$proxy_pid")
  sandbox_port=${api%/api/v1}
  sandbox_port=${sandbox_port##*:}
  cp samples/report.pdf "$docs/proxied.pdf"
  HTTPS_PROXY=http://127.0.0.1:$proxy_port run "$(winpath "$docs/proxied.pdf")"
  check "fix over HTTPS through a real proxy, one tunnel" '[ "$rc" = 0 ] &&
    contains "$out" "\"status\": \"completed\"" &&
    [ "$(grep -c "CONNECT localhost:$sandbox_port " "$proxy_log")" = 1 ]'
  check "the key never reaches the proxy" '! grep -qF "$key" "$proxy_log"'
else
  check "a real proxy (tinyproxy) starts" false
fi

# The proxy of the Windows settings, as "Use a proxy server" entered by hand writes it: the
# binary DefaultConnectionSettings of the user's Internet Settings (version, counter, flags
# 3 = direct or proxy, then the proxy, the bypass list and the setup script's address, each a
# length and its bytes). With no argument, the settings are removed again.
system_proxy() {
  local reg=$work/proxy.reg key='HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
  if [ -z "${1:-}" ]; then
    printf 'REGEDIT4\n\n[%s]\n"DefaultConnectionSettings"=-\n' "$key" >"$reg"
  else
    local n=${#1} hex
    hex=$(printf '%s' "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /,/g')
    printf 'REGEDIT4\n\n[%s]\n"DefaultConnectionSettings"=hex:46,00,00,00,00,00,00,00,03,00,00,00,%02x,00,00,00,%s,00,00,00,00,00,00,00,00\n' \
      "$key" "$n" "$hex" >"$reg"
  fi
  wine regedit /S "$(winpath "$reg")" </dev/null >/dev/null 2>&1
}

# With no proxy variable, the proxy of the Windows settings carries the run; NO_PROXY still
# sends it past.
if [ -n "${proxy_pid:-}" ]; then
  system_proxy "127.0.0.1:$proxy_port"
  tunnels_before=$(grep -c "CONNECT localhost:$sandbox_port " "$proxy_log" || true)
  run usage
  check "the proxy of the Windows settings when no variable names one" '[ "$rc" = 0 ] &&
    contains "$out" "available_documents" &&
    [ "$(grep -c "CONNECT localhost:$sandbox_port " "$proxy_log")" = $((tunnels_before + 1)) ]'
  NO_PROXY=localhost run usage
  check "NO_PROXY goes past the proxy of the Windows settings" '[ "$rc" = 0 ] &&
    [ "$(grep -c "CONNECT localhost:$sandbox_port " "$proxy_log")" = $((tunnels_before + 1)) ]'
  system_proxy
fi

# The machine's WinHTTP proxy, as "netsh winhttp set proxy" stores it (set by the probe), comes
# last: after the variables and the user's settings, before going direct. Two relays tell the
# routes apart: the user's (the first tinyproxy) and the machine's (a second one).
machine_proxy() {
  wine "$win/tagmend/tagmend_probe.exe" default-proxy "$@" </dev/null >/dev/null 2>&1
}
tunnels() { grep -c "CONNECT localhost:$sandbox_port " "$1" || true; }
user_relay=${proxy_port:-}
user_log=${proxy_log:-}
user_relay_pid=${proxy_pid:-}
rc=
mkdir -p "$work/machine-relay"
if [ -n "$user_relay" ] && start_tinyproxy "$work/machine-relay"; then
  server_pids+=("$proxy_pid")
  machine_relay=$proxy_port
  machine_log=$proxy_log
  proxy_port=$user_relay proxy_log=$user_log proxy_pid=$user_relay_pid
  routes() { echo "$(tunnels "$user_log") $(tunnels "$machine_log")"; }
  machine_proxy "127.0.0.1:$machine_relay"
  before=$(routes)
  run usage
  read -r user_before machine_before <<<"$before"
  check "the machine's proxy when neither a variable nor the user's settings name one" \
    '[ "$rc" = 0 ] && [ "$(routes)" = "$user_before $((machine_before + 1))" ]'
  system_proxy "127.0.0.1:$user_relay"
  run usage
  check "the user's settings come before the machine's proxy" '[ "$rc" = 0 ] &&
    [ "$(routes)" = "$((user_before + 1)) $((machine_before + 1))" ]'
  system_proxy
  HTTPS_PROXY=http://127.0.0.1:$user_relay run usage
  check "a variable comes before the machine's proxy" '[ "$rc" = 0 ] &&
    [ "$(routes)" = "$((user_before + 2)) $((machine_before + 1))" ]'
  NO_PROXY=localhost run usage
  check "NO_PROXY goes past the machine's proxy" '[ "$rc" = 0 ] &&
    [ "$(routes)" = "$((user_before + 2)) $((machine_before + 1))" ]'
  machine_proxy "127.0.0.1:$machine_relay" "localhost"
  run usage
  check "the machine's bypass list goes past it" '[ "$rc" = 0 ] &&
    [ "$(routes)" = "$((user_before + 2)) $((machine_before + 1))" ]'
  machine_proxy 127.0.0.1:9
  run usage
  check "a machine's proxy that refuses the connection is named in the same words" '[ "$rc" = 1 ] &&
    [[ "$err" == "tagmend: Get \"$api/usage\": Failed to connect to 127.0.0.1 port 9 after "*" ms: Couldn'"'"'t connect to server" ]]'
  machine_proxy
  run usage
  check "without any proxy the request goes direct" '[ "$rc" = 0 ] &&
    [ "$(routes)" = "$((user_before + 2)) $((machine_before + 1))" ]'
else
  check "a second relay (tinyproxy) starts" false
fi

# A proxy that cannot be resolved or reached is named, from a variable or from the Windows
# settings, in the words of the libcurl build (compared with the Linux program's line, the time
# it took aside).
same_as_linux() {
  local linux_err
  linux_err=$(env "$@" "$linux_build/tagmend" usage 2>&1 >/dev/null || true)
  [ "$(sed -E 's/after [0-9]+ ms/after N ms/' <<<"$err")" = \
    "$(sed -E 's/after [0-9]+ ms/after N ms/' <<<"$linux_err")" ]
}
unreachable=127.0.0.1:9
HTTPS_PROXY=http://proxy.invalid:8080 run usage
check "a proxy that does not resolve is named" '[ "$rc" = 1 ] &&
  [ "$err" = "tagmend: Get \"$api/usage\": Could not resolve proxy: proxy.invalid" ] &&
  same_as_linux HTTPS_PROXY=http://proxy.invalid:8080'
HTTPS_PROXY=http://$unreachable run usage
check "a proxy that refuses the connection is named" '[ "$rc" = 1 ] &&
  [[ "$err" == "tagmend: Get \"$api/usage\": Failed to connect to 127.0.0.1 port 9 after "*" ms: Couldn'"'"'t connect to server" ]] &&
  same_as_linux HTTPS_PROXY=http://$unreachable'
system_proxy "proxy.invalid:8080"
run usage
check "a proxy of the Windows settings that does not resolve is named" '[ "$rc" = 1 ] &&
  [ "$err" = "tagmend: Get \"$api/usage\": Could not resolve proxy: proxy.invalid" ]'
system_proxy "$unreachable"
run usage
check "a proxy of the Windows settings that refuses the connection is named" '[ "$rc" = 1 ] &&
  [[ "$err" == "tagmend: Get \"$api/usage\": Failed to connect to 127.0.0.1 port 9 after "*" ms: Couldn'"'"'t connect to server" ]]'
system_proxy

# A proxy that wants a sign-in (Debian's squid, Basic or NTLM with any account): its 407 is
# the proxy's refusal, credentials in the proxy URL sign in with Basic, and the proxy of the
# Windows settings is offered the logged-on user's account through NTLM. Over plain HTTP to a
# loopback sandbox: Wine's WinHTTP reads no status from a proxy's reply to CONNECT (it starts
# TLS over a 407 and fails the handshake) and signs in to no tunnel, where Windows reports the
# 407 like any reply; the refused tunnel is checked with libcurl (tests/proxy/auth.sh).
. tests/proxy/squid.sh
rc=
if start_squid "$work"; then
  server_pids+=("$squid_pid")
  squid_address=127.0.0.1:$squid_port
  start_server "$work/plain.out" "$linux_build/tagmend-sandbox" --port 0 --job-ms 0 \
    --keep-alive-s 3600 --api-key "$key"
  # By name: Wine's WinHTTP sends a plain-HTTP request to a proxy in origin form when the proxy
  # and the server have the same host name.
  plain_api=http://localhost:${started_url##*:}/api/v1
  refused="tagmend: Get \"$plain_api/usage\": proxy authentication required by $squid_address"
  HTTP_PROXY=http://$squid_address TAGMEND_API_URL=$plain_api run usage
  check "a proxy's 407 is the proxy's refusal, naming it" '[ "$rc" = 1 ] && [ -z "$out" ] &&
    [ "$err" = "$refused" ]'
  HTTP_PROXY="http://alice:s3cr%40t@$squid_address" TAGMEND_API_URL=$plain_api run usage
  check "credentials in the proxy URL sign in with Basic" '[ "$rc" = 0 ] &&
    contains "$out" "available_documents" && grep -q " alice " "$squid_log" &&
    ! grep -qF "s3cr" "$work/out" "$work/err"'
  system_proxy "$squid_address"
  TAGMEND_API_URL=$plain_api run usage
  if command -v ntlm_auth >/dev/null 2>&1; then
    check "the logged-on user signs in to the proxy of the Windows settings with NTLM" \
      '[ "$rc" = 0 ] && contains "$out" "available_documents"'
  else
    # Wine's NTLM goes through Samba's ntlm_auth (winbind), which this machine lacks: the
    # sign-in as the logged-on user fails, and the run ends with the proxy's refusal.
    echo "note: no ntlm_auth (Samba winbind): Wine cannot sign in with NTLM here"
    check "a proxy of the Windows settings that refuses the sign-in is named" '[ "$rc" = 1 ] &&
      [ "$err" = "$refused" ]'
  fi
  system_proxy
else
  check "a proxy that wants a sign-in (squid) starts" false
fi

cat >"$work/in" <<MESSAGES
{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_pdf_usage","arguments":{}}}
{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_pdf_job","arguments":{"job_id":"$job"}}}
MESSAGES
# Windows PowerShell 5.1 puts a UTF-8 byte order mark before what it pipes.
printf '\xEF\xBB\xBF' | cat - "$work/in" >"$work/in.bom"
mv "$work/in.bom" "$work/in"
run mcp-serve
check "MCP session over standard streams, after a byte order mark" '[ "$rc" = 0 ] && [ "$(wc -l <"$work/out")" = 4 ] &&
  no_cr && contains "$out" "\"protocolVersion\":\"2025-11-25\"" &&
  contains "$out" "\"submit_pdf\"" && contains "$out" "available_documents" &&
  contains "$out" "$job"'
: >"$work/in"

# The tool server refuses device names and outputs whose names end in a dot or a space, in
# every form, before it opens or creates anything (opening COM1 can block or act on a port);
# an ordinary name beside them is written.
tools_dir=$docs/tools
mkdir -p "$tools_dir"
T=$(winpath "$tools_dir")
device="must name a file, not a device such as CON, NUL or COM1"
refusals=(
  "download_pdf|output_path|$T\\aux|output_path $device"
  "download_pdf|output_path|\\\\?\\$T\\aux|output_path $device"
  "download_pdf|output_path|$T\\COM1.pdf|output_path $device"
  "download_pdf|output_path|$T\\nul.txt|output_path $device"
  "download_pdf|output_path|$T\\CONIN\$|output_path $device"
  "download_pdf|output_path|\\\\?\\$T\\o.pdf.|output_path must not end in a dot or a space"
  "download_pdf|output_path|$T\\o.pdf.|output_path must not end in a dot or a space"
  "download_pdf|output_path|$T\\o.pdf |output_path must not end in a dot or a space"
  "submit_pdf|file_path|$T\\COM1.pdf|file_path $device"
  "submit_pdf|file_path|\\\\?\\$T\\nul|file_path $device"
)
call_line() {
  local id=$1 tool=$2 name=$3 value=$4 extra=
  [ "$tool" = download_pdf ] && extra=",\"job_id\":\"$job\""
  printf '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":{"%s":%s%s}}}\n' \
    "$id" "$tool" "$name" "$(json_text "$value")" "$extra"
}
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  id=2
  for refusal in "${refusals[@]}"; do
    IFS='|' read -r tool name value _ <<<"$refusal"
    call_line "$id" "$tool" "$name" "$value"
    id=$((id + 1))
  done
  call_line "$id" download_pdf output_path "$T\\ok.pdf"
} >"$work/in"
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
run mcp-serve
refused_as_said=1
id=2
for refusal in "${refusals[@]}"; do
  IFS='|' read -r tool name value message <<<"$refusal"
  reply=$(grep "\"id\":$id," "$work/out" || true)
  if [[ "$reply" != *'"isError":true'* || "$reply" != *"\"text\":\"$message\""* ]]; then
    echo "  $tool $value: $reply"
    refused_as_said=
  fi
  id=$((id + 1))
done
check "the tool server refuses device names and dropped name ends, creating nothing" \
  '[ "$rc" = 0 ] && [ -n "$refused_as_said" ] && [ "$(ls -A "$tools_dir")" = ok.pdf ] &&
  [ "$(curl -sk "$sandbox_url/_sandbox/requests" | grep -o "\"target\"" | wc -l)" = 2 ]'
: >"$work/in"

# A path on the mapped network drive N: is refused by the tool server as the share's own name
# is, before anything is opened or created; the command line takes it. (Wine names no share
# behind the drive, WNetGetConnectionW fails, so the refusal cannot show a UNC form.)
{ cat samples/report.pdf; printf '%% on a share\n'; } >"$work/share/shared.pdf"
wine "$probe" drive-type N: </dev/null >"$work/drive" 2>/dev/null || true
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  call_line 2 submit_pdf file_path 'N:\shared.pdf'
  call_line 3 download_pdf output_path 'N:\out.pdf'
  call_line 4 download_pdf output_path '\\?\N:\out.pdf'
} >"$work/in"
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
run mcp-serve
not_local="must be a local path, not a network or device path"
check "the tool server refuses paths on a mapped network drive (drive type $(tr -d '\r\n' <"$work/drive"))" \
  '[ "$rc" = 0 ] && [ "$(tr -d "\r\n" <"$work/drive")" = 4 ] &&
  [ "$(grep -c "\"isError\":true" "$work/out")" = 3 ] &&
  contains "$out" "\"text\":\"file_path $not_local\"" &&
  contains "$out" "\"text\":\"output_path $not_local\"" &&
  [ "$(ls -A "$work/share")" = shared.pdf ] &&
  [ "$(curl -sk "$sandbox_url/_sandbox/requests")" = "[]" ]'
: >"$work/in"
run 'N:\shared.pdf'
check "the command line takes a file on the mapped drive" '[ "$rc" = 0 ] &&
  [ -f "$work/share/shared_fixed.pdf" ]'
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  call_line 2 submit_pdf file_path 'N:\shared.pdf'
} >"$work/in"
run mcp-serve 'N:\'
check "the tool server reaches the mapped drive where its folders name it" '[ "$rc" = 0 ] &&
  ! contains "$out" "\"isError\":true" && contains "$out" "job_id"'
: >"$work/in"

# Ctrl+C during a download and during the wait for a job: Wine turns SIGINT into the
# console's Ctrl+C event, which ends the transfer or the wait at once; the run then removes
# its temporary file and ends with one line, exit status 130.
curl -sk -X POST "$sandbox_url/_sandbox/script" -d '[{"method":"GET","path":"/api/v1/jobs/J1",
  "body":"{\"job_id\":\"J1\",\"status\":\"completed\"}"},{"method":"GET",
  "path":"/api/v1/jobs/J1/pdf","body_bytes":1000,"stall_ms":60000}]' >/dev/null
mkdir -p "$docs/interrupted"
(cd "$docs/interrupted" && exec wine "$exe" download J1 out.pdf </dev/null >"$work/out" 2>"$work/err") &
interrupted=$!
for _ in $(seq 2400); do
  [ -n "$(find "$docs/interrupted" -name '.tagmend-*')" ] && break
  sleep 0.05
done
started_download=$(find "$docs/interrupted" -name '.tagmend-*' | wc -l)
kill -INT "$interrupted" 2>/dev/null || true
rc=0
wait "$interrupted" || rc=$?
err=$(cat "$work/err")
check "Ctrl+C during a download names the job and leaves no temporary file" '[ "$started_download" = 1 ] &&
  [ "$rc" = 130 ] && [ -z "$(ls -A "$docs/interrupted")" ] &&
  [ "$err" = "tagmend: interrupted; job J1 stays at the service; resume with tagmend download J1 OUTPUT.pdf" ]'

mkdir -p "$docs/waiting"
curl -sk -X DELETE "$sandbox_url/_sandbox/requests" >/dev/null
{ cat samples/report.pdf; printf '%% waiting\n'; } >"$docs/waiting/scan-stuck.pdf"
(cd "$docs/waiting" && exec wine "$exe" scan-stuck.pdf </dev/null >"$work/out" 2>"$work/err") &
waiting=$!
stuck=
for _ in $(seq 2400); do
  stuck=$(curl -sk "$sandbox_url/_sandbox/requests" |
    grep -o '"target":"/api/v1/jobs/job_[0-9a-f]*"' | head -n 1 | sed 's/.*jobs\///; s/"$//' ||
    true)
  [ -n "$stuck" ] && break
  sleep 0.05
done
kill -INT "$waiting" 2>/dev/null || true
rc=0
wait "$waiting" || rc=$?
err=$(cat "$work/err")
check "Ctrl+C during the wait names the job" '[ -n "$stuck" ] && [ "$rc" = 130 ] &&
  [ "$err" = "tagmend: interrupted; job $stuck continues at the service; resume with tagmend status $stuck" ]'

# Ctrl+C once the upload went out in full: the reply is awaited a few seconds, and the line
# names the job it made.
curl -sk -X POST "$sandbox_url/_sandbox/reset" >/dev/null
curl -sk -X POST "$sandbox_url/_sandbox/script" -d '{"method":"POST","path":"/api/v1/jobs",
  "status":202,"stall_ms":1500,"body":"{\"job_id\":\"J9\",\"status\":\"queued\"}"}' >/dev/null
mkdir -p "$docs/replying"
# A content of its own: the ledger holds the earlier runs' jobs for samples/report.pdf.
{ cat samples/report.pdf; printf '%% replying\n'; } >"$docs/replying/report.pdf"
(cd "$docs/replying" && exec wine "$exe" report.pdf </dev/null >"$work/out" 2>"$work/err") &
replying=$!
uploaded=
for _ in $(seq 2400); do
  uploaded=$(curl -sk "$sandbox_url/_sandbox/requests" | grep -o '"method":"POST"' || true)
  [ -n "$uploaded" ] && break
  sleep 0.05
done
kill -INT "$replying" 2>/dev/null || true
rc=0
wait "$replying" || rc=$?
err=$(cat "$work/err")
check "Ctrl+C after the upload waits for the reply and names the job" '[ -n "$uploaded" ] &&
  [ "$rc" = 130 ] &&
  [ "$err" = "tagmend: interrupted; job J9 continues at the service; resume with tagmend status J9" ]'

# The tool server ended by Ctrl+C exits with status 130, as a shell reports an interrupted
# program, once it has answered what it was sent.
mkfifo "$work/serve.in"
(exec wine "$exe" mcp-serve <"$work/serve.in" >"$work/out" 2>"$work/err") &
serving=$!
exec 7>"$work/serve.in"
echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}' >&7
answered=
for _ in $(seq 600); do
  grep -q '"id":1' "$work/out" && answered=1 && break
  sleep 0.05
done
kill -INT "$serving" 2>/dev/null || true
rc=0
wait "$serving" || rc=$?
exec 7>&-
check "mcp-serve ended by Ctrl+C exits 130" '[ -n "$answered" ] && [ "$rc" = 130 ]'

# An older version's ledger of JSON Lines is imported once and kept beside.
rm -rf "$(dirname "$ledger")"
mkdir -p "$(dirname "$ledger")"
printf '%s\n' \
  '{"time":"2026-05-01T10:00:00Z","base_url":"https://old.test/api/v1","job_id":"JOLD","input":"C:\\old\\a.pdf","size":10,"sha256":"'"$(printf 'a%.0s' $(seq 64))"'","event":"submitted"}' \
  >"$(dirname "$ledger")/ledger.jsonl"
run jobs
check "an old ledger of JSON Lines is imported once and kept beside" '[ "$rc" = 0 ] &&
  contains "$out" "\"job_id\": \"JOLD\"" && [ -f "$ledger" ] &&
  [ -f "$(dirname "$ledger")/ledger.jsonl.imported" ] &&
  [ ! -e "$(dirname "$ledger")/ledger.jsonl" ]'

# The report of a tree with non-ASCII names, in its three forms, byte for byte what the Linux
# build writes apart from the path separators (and the page's time): nothing of it was sent,
# one file is empty and one has an output tagmend did not write.
report_tree=$work/report-tree
mkdir -p "$report_tree/sub/Übersicht"
printf '%%PDF-1.4 été\n%%%%EOF\n' >"$report_tree/Été 日本.pdf"
printf '%%PDF-1.4 a\n%%%%EOF\n' >"$report_tree/sub/Übersicht/naïve, notes.pdf"
printf '%%PDF-1.4 b\n%%%%EOF\n' >"$report_tree/sub/b.pdf"
printf 'not by tagmend' >"$report_tree/sub/b_fixed.pdf"
: >"$report_tree/empty.pdf"
report_same=yes
linux_tagmend=$(realpath "$linux_build/tagmend")
for format in json csv html; do
  (cd "$report_tree" && env XDG_STATE_HOME="$work/linux-state" HOME="$work" \
    "$linux_tagmend" report --recursive --format "$format" . >"$work/report-linux" 2>&1) ||
    report_same="no: the Linux build failed ($format)"
  cd "$report_tree"
  run report --recursive --format "$format" .
  cd "$root"
  [ "$rc" = 0 ] || report_same="no: tagmend.exe failed ($format)"
  # JSON writes a backslash as two.
  if [ "$format" = json ]; then
    sed 's|\\\\|/|g' "$work/out" >"$work/report-windows"
  else
    sed 's|\\|/|g' "$work/out" >"$work/report-windows"
  fi
  if [ "$format" = html ]; then
    sed -i 's/stood at [0-9TZ:-]*/stood at TIME/' "$work/report-windows" "$work/report-linux"
  fi
  cmp -s "$work/report-linux" "$work/report-windows" ||
    report_same="no: the $format forms differ: $(diff "$work/report-linux" "$work/report-windows" | head -c 400 || true)"
done
check "the report of a tree with non-ASCII names is the Linux build's, byte for byte" \
  '[ "$report_same" = yes ] || { echo "  $report_same"; false; }'

echo "windows unit tests: ${unit_passed:-0} passed, ${unit_failed:-0} failed (exit $unit_rc)"
echo "windows end to end: $e2e_passed passed, $e2e_failed failed"
total_passed=$((${unit_passed:-0} + e2e_passed))
total_failed=$((${unit_failed:-0} + e2e_failed))
echo "windows: $total_passed passed, $total_failed failed"
[ "$unit_rc" = 0 ] && [ "$e2e_failed" = 0 ]
